// "copy": copies or moves albums (each with its sub-albums) and loose photos to a destination by reading
// them into an album record tree and writing the tree there. Source and destination are each taken from
// the session's library access, so the handler works for two databases: the two connections are locked
// in their fixed order, the destination commits first, and a failed commit of the source's deletions
// undoes the destination's committed work again.

#include "Logic/AlbumRecord.hpp"

#include "Args.hpp"
#include "Logic/UI.hpp"

#include "Data/AlbumPolicies.hpp"

#include "applog/logger.hpp"
#include "dba/transaction.hpp"

#include <optional>
#include <stdexcept>

namespace Logic {

using arguments::arg;

json::value UI::copy(json::object const& args) {
    json::object const& source = arg(args, "Source").get<json::object>();
    json::object const& destination = arg(args, "Destination").get<json::object>();

    // Without albums to take from the source there is nothing to move: a copy, whatever "MovePolicy" says.
    Data::Lib::move_policy moves = Data::Lib::move_policy::copy;
    json::value const& album_ids = arg(source, "AlbumIds");
    if (album_ids.is_type<json::array>() && !album_ids.get<json::array>().empty())
        moves = Data::Lib::parse_move_policy(arg(source, "MovePolicy"), Data::Lib::policy_range::exact);

    dba::db_sqlite const source_db = library_db();
    dba::db_sqlite const destination_db = library_db();

    // The smaller connection is locked first, so that two copies in opposite directions between the same
    // two databases cannot wait for each other. With one database every source change of a move runs in
    // the destination's unique transaction.
    std::optional<dba::unique_transaction> destination_t;
    if (!(source_db < destination_db)) destination_t.emplace(destination_db);
    std::optional<dba::unique_transaction> source_write;
    std::optional<dba::shared_transaction> source_read;
    if (source_db != destination_db) {
        if (moves != Data::Lib::move_policy::copy)
            source_write.emplace(source_db);
        else
            source_read.emplace(source_db);
    }

    Data::undo_state::record source_record(undo_store());
    boost::shared_ptr<album_record> const tree = read_albums(source_record, source);

    if (!destination_t) destination_t.emplace(destination_db);
    Data::undo_state::record destination_record(undo_store());
    unsigned const not_copied = write_albums(destination_record, *destination_t, destination, tree,
                                             static_cast<int>(Data::Lib::to_integer(moves)));
    json::object reply;
    reply[json::string("ImagesNotCopied")] = json::value(not_copied);

    destination_t->commit();
    if (source_write) {
        try {
            source_write->commit();
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::error)
                << "failed to commit delete of source during move (" << e.what() << ")";
            source_write.reset();
            // The destination's work is undone; should that fail too, the commit's failure still ends the
            // call, and the undo's own failure is in the log.
            try {
                undo_store().execute(destination_record.to_json());
            } catch (std::exception const& undo_error) {
                APPLOG(applog::log_level::error)
                    << "undo of the destination failed (" << undo_error.what() << ")";
            }
            throw;
        }
    }
    source_read.reset();

    if (source_record.empty()) reply[json::string("undo")] = destination_record.to_json();
    return json::value(std::move(reply));
}

} // namespace Logic
