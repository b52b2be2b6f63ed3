// Usage data and library statistics on the account connection.

#include "Logic/RegConnection.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/Lib_PersonsGroups.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "RegConnectionInternal.hpp"
#include "applog/logger.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace Logic {

using applog::log_level;
namespace keys = Data::User::ConfigKeys;

namespace {

// Only logs a refusal. report_stats() stores the date without waiting for this reply, so a refused
// report is not repeated before the next window.
void usage_data_reply(json::object const& reply) {
    if (!reg_detail::reply_ok(reply)) reg_detail::log_failed("setUsageData", reply);
}
void library_stats_reply(json::object const& reply) {
    if (!reg_detail::reply_ok(reply)) reg_detail::log_failed("setLibraryStats", reply);
}

} // namespace

// Sends both reports unless the last stored date is less than 12 hours away, measured on the
// server's clock so that a wrong local clock has no effect. Without a server date nothing is sent
// and the stored date stays as it was.
void RegConnection::report_stats(hold_token const& token) {
    json::value const date = server_date();
    if (date.is_null()) {
        APPLOG(log_level::error) << "RegConnection::report_stats() server date not available";
        return;
    }
    auto const db = Data::UserDB::get();
    json::value const last = Data::User::Config(*db).getValue(keys::reg_last_stats_date, json::value());
    // No stored date means nothing was recorded yet, so the reports go out without a time check.
    if (!last.is_null()) {
        auto const since = reg_detail::server_time(date) - reg_detail::server_time(last);
        // The window reaches both ways. With a last date of 08:00, 19:59 returns here and 20:00
        // sends. A stored date 13 hours in the future gives -13 hours, which also sends and is
        // then overwritten, so such a date cannot block the reports until it is reached.
        if (since > -std::chrono::hours(12) && since < std::chrono::hours(12)) return;
    }
    send_usage_data(token);
    send_library_stats(token);
    // Written after both sends: an exception from either of them leaves the old date, and the next
    // call tries again. Having no open library is not such an exception, so the date advances then
    // too.
    dba::unique_transaction t(*db);
    Data::User::Config(*db).setValue(keys::reg_last_stats_date, date);
    t.commit();
}

void RegConnection::send_usage_data(hold_token const&) {
    json::object values;
    {
        // The inner scope releases the user database before the call is issued; `values` is what
        // outlives it.
        auto const db = Data::UserDB::get();
        values = Data::User::Config(*db).getValues(keys::usage_prefix);
    }
    // Without stored usage values there is nothing to report and no call is made.
    if (values.empty()) return;
    call_async("setUsageData", values, &usage_data_reply, log_level::info);
    APPLOG(log_level::debug) << "RegConnection: setUsageData call issued";
}

namespace reg_detail {

// The sixteen counts, each one COUNT query in one read transaction; F is the photos whose file is present.
json::object library_counts(dba::db_sqlite const& lib) {
    using namespace Data::Lib;
    // The one transaction matters for figures built from several queries: a write between two
    // counts could otherwise make a difference such as `entries - without_file` wrong.
    dba::shared_transaction t(lib);
    auto const n = [](int v) { return json::value(static_cast<long long>(v)); };
    json::object out;

    ImagesFiles present(lib);
    dba::sql_query const F = dba::subquery(dba::select(present.imageid));
    Albums live_albums(lib);
    // The album, group and person id lists restrict the link tables below, so that a link row
    // counts only while its owner can still be selected from its own table.
    dba::sql_query const album_ids = dba::subquery(dba::select(live_albums.albumid));
    Groups live_groups(lib);
    dba::sql_query const group_ids = dba::subquery(dba::select(live_groups.groupid));
    Persons live_persons(lib);
    dba::sql_query const person_ids = dba::subquery(dba::select(live_persons.personid));

    Albums albums(lib);
    out[json::string("album_total")] = n(dba::count(dba::select(albums.albumid)));
    {
        // The entries of live albums less those of photos without a file: with both IN lists in one
        // condition SQLite walks the key (albumid, imageid) once per pair of the two lists.
        AlbumsImages ai(lib);
        // With 10 entries in live albums, 3 of them for photos outside F, the result is 10 - 3 =
        // 7. Both counts need the same album condition, or the difference loses its meaning.
        int const entries = dba::count(dba::select(ai.albumid), ai.albumid.in(album_ids));
        int const without_file =
            dba::count(dba::select(ai.albumid), ai.albumid.in(album_ids) && ai.imageid.notIn(F));
        out[json::string("album_images")] = n(entries - without_file);
    }
    {
        // A photo held only by albums outside `album_ids` counts as not in an album.
        AlbumsImages in_album(lib);
        ImagesFiles files(lib);
        out[json::string("image_not_in_album")] =
            n(dba::count(dba::distinct(files.imageid),
                         files.imageid.notIn(
                             dba::subquery(dba::select(in_album.imageid), in_album.albumid.in(album_ids)))));
        // Distinct ids against plain rows: a photo with two file rows adds 1 to image_unique and 2
        // to image_files.
        out[json::string("image_unique")] = n(dba::count(dba::distinct(files.imageid)));
        out[json::string("image_files")] = n(dba::count(dba::select(files.imageid)));
    }
    {
        Images images(lib);
        out[json::string("image_offline")] =
            n(dba::count(dba::select(images.imageid), images.imageid.notIn(F)));
        // Hidden photos count only while their file is present; a hidden photo without a file
        // appears in image_offline alone.
        out[json::string("image_hidden")] =
            n(dba::count(dba::select(images.imageid), images.imageid.in(F) && images.hidden));
        // One addend per present photo, at full width: equal sizes of two photos both count.
        dba::aggregate<long long, dba::aggregate_sum> total(images.file_size);
        // The sum is read as the first element of the result set, and an empty set is reported as
        // 0.
        auto const sums = dba::query_set(total, images.imageid.in(F));
        out[json::string("image_size")] = json::value(sums.empty() ? 0LL : *sums.begin());
    }
    {
        FacesImages f(lib);
        out[json::string("face_unknown")] =
            n(dba::count(dba::select(f.faceid), f.imageid.in(F) && f.personid.isNull()));
        // This does not look at personid, so a face with neither a person nor a dirty_sem value is
        // counted both here and in face_unknown.
        out[json::string("face_manual")] =
            n(dba::count(dba::select(f.faceid), f.imageid.in(F) && f.dirty_sem.isNull()));
        // Covers present and absent photos alike, and the next count is a part of it: 5 confirmed
        // faces, 2 of them in photos outside F, give 5 and 2, not 3 and 2.
        out[json::string("face_confirmed")] =
            n(dba::count(dba::select(f.faceid), f.personid.isNotNull() && f.dirty_sem.isNotNull()));
        out[json::string("face_confirmed_offline")] = n(dba::count(
            dba::select(f.faceid), f.imageid.notIn(F) && f.personid.isNotNull() && f.dirty_sem.isNotNull()));
    }
    {
        Persons persons(lib);
        PersonsGroups grouped(lib);
        out[json::string("person_total")] = n(dba::count(dba::select(persons.personid)));
        // A membership in a group outside `group_ids` does not count, so a person with only such
        // memberships is reported as not in a group.
        out[json::string("person_not_in_group")] =
            n(dba::count(dba::select(persons.personid),
                         persons.personid.notIn(
                             dba::subquery(dba::select(grouped.personid), grouped.groupid.in(group_ids)))));
    }
    {
        Groups groups(lib);
        out[json::string("group_total")] = n(dba::count(dba::select(groups.groupid)));
        PersonsGroups pg(lib);
        // Counts memberships, not people: one person in two live groups adds 2. Both ends of the
        // link must still exist.
        out[json::string("group_persons")] =
            n(dba::count(dba::select(pg.groupid), pg.groupid.in(group_ids) && pg.personid.in(person_ids)));
    }
    return out;
}

} // namespace reg_detail

// Having no open library is an expected state here: it is logged as a warning and the method
// returns normally.
void RegConnection::send_library_stats(hold_token const&) {
    boost::shared_ptr<Data::LibDB> library;
    try {
        library = Data::LibDB::current();
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << "RegConnection: library stats not reported since library not open ("
                                   << e.what() << ")";
        return;
    }
    // The counts are complete, and their read transaction is over, before the call is issued,
    // because arguments are evaluated first.
    call_async("setLibraryStats", reg_detail::library_counts(*library), &library_stats_reply,
               log_level::info);
    APPLOG(log_level::debug) << "RegConnection: setLibraryStats call issued";
}

} // namespace Logic
