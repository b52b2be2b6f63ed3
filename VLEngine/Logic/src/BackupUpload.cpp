// The backup pass of a backup connection: the photos as encrypted fragments, then the library database.

#include "TimeTexts.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Keys.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFragments.hpp"
#include "Data/TableNames.hpp"
#include "Logic/BackupConnection.hpp"
#include "Logic/Notifier.hpp"
#include "applog/logger.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "json/print.hpp"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <optional>

namespace Logic {

using applog::log_level;
using Data::Lib::Images;
using Data::Lib::ImagesFragments;
namespace lib_keys = Data::Lib::ConfigKeys;

namespace {

// One call carries at most this many bytes of a transfer.
constexpr std::uint64_t backup_chunk_size = 16384;

json::string const bk_hash("hash");
json::string const bk_handle("handle");
// The key "data" works in both directions: in an uploadChunk request it holds the bytes, in a
// startUploadImage reply the handle itself, and in a startUploadLibrary reply an object that
// contains the handle.
json::string const bk_data("data");
json::string const bk_complete("complete");
json::string const bk_code("code");
json::string const bk_error("error");

// A failed reply: logged with the handler's words; true when the handler stops.
bool backup_failed(json::object const& reply) {
    // A reply without a usable code reads as -1 and counts as a failure; only a 0 lets the handler
    // go on. The handlers return on true without making a new call, which ends the chain of
    // uploads.
    long long const code = reply[bk_code].get_safe<long long>(-1);
    if (code == 0) return false;
    APPLOG(log_level::warning) << "backup: upload call failed (" << code << ") "
                               << reply[bk_error].get_safe<json::string>(json::string()).str();
    return true;
}

} // namespace

// ---- records

BackupConnection::image_struct::image_struct(hold_token h, Data::Lib::ImageId i, json::array f)
    : hold(std::move(h)), id(i), fragments(std::move(f)) {
    // Element 0 is read without a check, so the list must hold at least one fragment;
    // upload_next_image drops empty lists before it builds a record.
    json::object const& first = fragments[0].get<json::object>();
    data = first[json::string(Keys::ciphertext)].get<json::binary>();
    hash = first[json::string(Keys::cipherhash)].get<json::string>().str();
}

// Moves the record to its next fragment, or returns false after the last one. Clearing the handle
// matters as much as resetting the byte count: upload_image_handler takes a null handle to mean
// that the reply answers startUploadImage and not uploadChunk.
bool BackupConnection::image_struct::next_fragment() {
    if (++current >= fragments.size()) return false;
    json::object const& f = fragments[current].get<json::object>();
    data = f[json::string(Keys::ciphertext)].get<json::binary>();
    hash = f[json::string(Keys::cipherhash)].get<json::string>().str();
    bytes_sent = 0;
    handle = json::value();
    return true;
}

// Replaces the photo's fragment rows in one transaction, so the old rows are not lost if an insert
// fails. The rows also take a photo out of the first pass's selection, so this must run only after
// its last fragment has been dealt with.
void BackupConnection::image_struct::commit_fragments(dba::db_sqlite const& db) {
    dba::unique_transaction t(db);
    ImagesFragments old(db);
    old.deleteWhere(old.imageid == id);
    // Inserted with bound values on the transaction's handle rather than through the table object, whose
    // statement log would print every plaintext hash, and a plaintext hash is its fragment's key.
    auto const& handle = t.read_handle();
    std::string const sql =
        "INSERT INTO " + Data::Lib::TableNames::ImagesFragments +
        " (imageid, frag_num, frag_size, frag_hash, enc_hash) VALUES (?1, ?2, ?3, ?4, ?5)";
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        json::object const& f = fragments[i].get<json::object>();
        sqlite::stmt const insert = handle.prepare(sql);
        sqlite::bind_int64(insert, 1, static_cast<std::int64_t>(id.value()));
        // Fragments are numbered from 0 in list order. The size stored with them is that of the
        // plaintext, not of the bytes uploaded.
        sqlite::bind_int64(insert, 2, static_cast<std::int64_t>(i));
        sqlite::bind_int64(
            insert, 3,
            static_cast<std::int64_t>(f[json::string(Keys::plaintext)].get<json::binary>().size()));
        sqlite::bind_text(insert, 4, f[json::string(Keys::plainhash)].get<json::string>().str());
        sqlite::bind_text(insert, 5, f[json::string(Keys::cipherhash)].get<json::string>().str());
        handle.execDML(insert);
    }
    // The rows went in through the raw handle, so the transaction is told explicitly which table
    // changed, before it commits.
    t.table_modified(old);
    t.commit();
    APPLOG(log_level::debug) << "backup: recorded " << fragments.size() << " fragments of photo "
                             << id.value();
}

BackupConnection::libdb_struct::libdb_struct(hold_token h, json::object const& snapshot)
    : hold(std::move(h)), data(snapshot[json::string(Keys::ciphertext)].get<json::binary>()),
      hash(snapshot[json::string(Keys::cipherhash)].get<json::string>().str()) {}

// ---- photo upload

void BackupConnection::start_backup(hold_token const& hold) {
    {
        // Reading the last date needs no write access, so the transaction becomes a unique one
        // only when a pass is due.
        dba::upgrade_transaction t(db_);
        json::value const last =
            Data::Lib::Config(db_).getValue(lib_keys::backup_last_date_local, json::value());
        // Both differences are tested so that a date far in the future cannot hold back the
        // backup. With an interval of 24 hours, a date 3 hours old or 3 hours ahead ends the call,
        // while one 48 hours ahead fails the second test and the pass starts. A value that yields
        // no date starts the pass too.
        if (auto const when = time_texts::stored_iso_basic(last)) {
            auto const now = std::chrono::time_point_cast<std::chrono::seconds>(settings_.now());
            if (now - *when < settings_.pass_interval && *when - now < settings_.pass_interval) return;
        }
        dba::unique_transaction u(t);
        // Photos marked backed_up go back to backup_started until the library offer of this pass
        // is accepted; other flags stay as they are.
        Images w(db_);
        w.backup_flag_.set(Images::backup_started);
        w.updateWhere(w.backup_flag_ == Images::backed_up);
        u.commit();
    }
    upload_next_image(hold, std::nullopt);
}

// Starts the upload of one photo and returns; the replies drive the rest, and next_image_fragment
// calls back here when the photo is done. Without ids it selects present photos that have no
// fragment rows, with ids the present photos of that set. When no upload can be started, it goes
// on to the library.
void BackupConnection::upload_next_image(hold_token const& hold, std::optional<id_set> ids) {
    if (shutdown_) {
        APPLOG(log_level::info) << "backup: connection shutdown";
        return;
    }
    bool started = false;
    try {
        dba::shared_transaction t(db_);
        Images images(db_);
        ImagesFragments fragments(db_);
        dba::sql_boolean const condition =
            ids ? (images.present && images.imageid.in(*ids))
                : (images.present && !images.imageid.in(dba::subquery(dba::select(fragments.imageid))));
        unsigned const n = images.queryWhere(condition);
        Notifier::SetCounter(t, "BackupStatus", 1);
        Notifier::SetCounter(t, "ImagesToBackup", n);
        // The loop ends at the first call sent, so a chain uploads one photo at a time.
        for (images.set_row(0); images.current_row() < n && !started; ++images) {
            Data::Lib::ImageId const id = images.imageid.get();
            // Erased before encryption is tried, so a photo that fails is not picked from the set
            // again. With ids {4, 7, 9} and 4 found first, the record carries {7, 9} to the next
            // call. An emptied set still has a value, which keeps the later steps in the pass for
            // missing photos.
            if (ids) ids->erase(id);
            try {
                json::array fragments_of = images.encrypt_image();
                if (fragments_of.empty()) {
                    APPLOG(log_level::warning) << "backup: zero length encrypted image";
                    continue;
                }
                auto rec = boost::make_shared<image_struct>(hold, id, std::move(fragments_of));
                if (ids) rec->missing = *ids;
                json::object args;
                args[bk_hash] = json::value(json::string(rec->hash));
                // The callback owns a shared pointer to the connection and one to the record, so
                // both outlive this function until the reply has been handled.
                auto self = shared_from_this();
                call_async(
                    "startUploadImage", args,
                    [self, rec](json::object const& reply) { self->upload_image_handler(reply, rec, false); },
                    log_level::info);
                // Set only after call_async has returned: if the call throws, the loop tries the
                // next photo.
                started = true;
            } catch (std::exception const& e) {
                APPLOG(log_level::warning) << "backup: " << e.what();
            }
        }
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << "backup: " << e.what();
    }
    // The shared transaction has ended here, before upload_library opens its own. An empty set
    // tells it that the pass for missing photos is over; nullopt marks the first offer.
    if (!started)
        upload_library(hold,
                       ids ? std::optional<std::set<std::string>>(std::set<std::string>()) : std::nullopt);
}

void BackupConnection::upload_image_handler(json::object const& reply,
                                            boost::shared_ptr<image_struct> const& rec, bool complete) {
    // Handles replies to both calls: with a null handle the reply answers startUploadImage,
    // otherwise uploadChunk, where complete tells whether that chunk was the last of its fragment.
    if (backup_failed(reply)) return;
    if (shutdown_) {
        APPLOG(log_level::info) << "backup: connection shutdown";
        return;
    }
    // The lock stays held through the calls below, which change the record's handle, data and byte
    // count, so they must not take it again.
    boostx::mutex<image_struct>::scoped_lock lock(rec->mutex);
    if (rec->handle.is_null()) {
        json::value const data = reply[bk_data];
        // On the first pass a fragment whose cipher hash begins with "a" is recorded but not sent; the
        // library offer lists it, and the pass for missing photos sends it.
        bool const skipped = data.is_null() || (!rec->missing && !rec->hash.empty() && rec->hash[0] == 'a');
        // Null data leaves no handle to send chunks with. The fragment is passed over but still
        // gets its row when the photo is recorded.
        if (skipped) {
            next_image_fragment(rec);
            return;
        }
        rec->handle = data;
        send_image_chunk(rec);
        return;
    }
    if (complete)
        next_image_fragment(rec);
    else
        send_image_chunk(rec);
}

// Sends the next piece of the fragment. For 40000 bytes the pieces are 16384, 16384 and 7232, and
// the third brings bytes_sent to 40000 and sets complete. An empty fragment goes out as one empty
// piece that is already complete.
void BackupConnection::send_image_chunk(boost::shared_ptr<image_struct> const& rec) {
    std::uint64_t const n = std::min<std::uint64_t>(backup_chunk_size, rec->data.size() - rec->bytes_sent);
    json::binary piece(rec->data, static_cast<std::size_t>(rec->bytes_sent), static_cast<std::size_t>(n));
    // The count advances before the call goes out, so the handler of its reply finds the record at
    // the following piece.
    rec->bytes_sent += n;
    bool const complete = rec->bytes_sent == rec->data.size();
    json::object args;
    args[bk_handle] = rec->handle;
    args[bk_data] = json::value(std::move(piece));
    args[bk_complete] = json::value(complete);
    auto self = shared_from_this();
    call_async(
        "uploadChunk", args,
        [self, rec, complete](json::object const& reply) {
            self->upload_image_handler(reply, rec, complete);
        },
        complete ? log_level::info : log_level::debug);
}

void BackupConnection::next_image_fragment(boost::shared_ptr<image_struct> const& rec) {
    if (rec->next_fragment()) {
        json::object args;
        args[bk_hash] = json::value(json::string(rec->hash));
        auto self = shared_from_this();
        call_async(
            "startUploadImage", args,
            [self, rec](json::object const& reply) { self->upload_image_handler(reply, rec, false); },
            log_level::info);
        return;
    }
    // The rows must be written before the next selection, or the first pass would find the same
    // photo again. The remaining ids travel on unchanged, with or without a value.
    rec->commit_fragments(db_);
    upload_next_image(rec->hold, rec->missing);
}

// ---- library database upload

void BackupConnection::upload_library(hold_token const& hold, std::optional<std::set<std::string>> missing) {
    if (shutdown_) {
        APPLOG(log_level::info) << "backup: connection shutdown";
        return;
    }
    try {
        dba::shared_transaction t(db_);
        auto const lib = Data::LibDB::current();
        auto rec = boost::make_shared<libdb_struct>(hold, lib->backup_database());
        // The argument has three states: nullopt is the first offer, an empty set the offer after
        // missing photos were sent again, and a filled set an offer that leaves those hashes out.
        // The last two set retry, which decides how a rejection is answered.
        rec->retry = missing.has_value();
        Images images(db_);
        ImagesFragments fragments(db_);
        std::set<std::string> list =
            dba::query_set(fragments.enc_hash,
                           fragments.imageid.in(dba::subquery(dba::select(images.imageid), images.present)));
        // The ids are read in the same transaction as the hashes, so a photo imported before the
        // reply arrives is not marked as backed up.
        rec->present_ids = dba::query_set(images.imageid, images.present);
        if (missing) {
            // If the list is {h1, h2, h3} and h2 is missing, the offer names h1 and h3, and the
            // photo that owns h2 goes into missing_ids to be flagged as incomplete later.
            for (auto const& h : *missing)
                list.erase(h);
            rec->missing_ids = dba::query_set(fragments.imageid, fragments.enc_hash.in(*missing));
        }
        Data::Lib::Config config(db_);
        json::array hashes;
        for (auto const& h : list)
            hashes.push_back(json::value(json::string(h)));
        json::object args;
        args[bk_hash] = json::value(json::string(rec->hash));
        args[json::string("guid")] = config.getValue(lib_keys::db_guid, json::value());
        args[json::string("last_id")] = config.getValue(lib_keys::backup_last_id, json::value());
        args[json::string("images")] = json::value(std::move(hashes));
        args[json::string("description")] = config.getValue(lib_keys::db_description, json::value());
        auto self = shared_from_this();
        call_async(
            "startUploadLibrary", args,
            [self, rec](json::object const& reply) { self->upload_database_handler(reply, rec, false); },
            log_level::info);
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << "backup: " << e.what();
    }
}

void BackupConnection::upload_database_handler(json::object const& reply,
                                               boost::shared_ptr<libdb_struct> const& rec, bool complete) {
    if (backup_failed(reply)) return;
    if (shutdown_) {
        APPLOG(log_level::info) << "backup: connection shutdown";
        return;
    }
    boostx::mutex<libdb_struct>::scoped_lock lock(rec->mutex);
    // The handle is set only once the offer has been accepted, so a reply that finds one belongs
    // to a chunk.
    if (!rec->handle.is_null()) {
        if (complete)
            library_complete(rec);
        else
            send_library_chunk(rec);
        return;
    }
    json::value const data = reply[bk_data];
    if (!data.is_type<json::object>()) {
        APPLOG(log_level::warning) << "backup: upload database failed: " << data;
        return;
    }
    json::object const& d = data.get<json::object>();
    // An object without a handle is a rejection that names the cipher hashes the server lacks.
    // Without such names there is nothing to send again, and the pass ends.
    if (d[bk_handle].is_null()) {
        APPLOG(log_level::warning) << "backup: database upload rejected: " << data;
        std::set<std::string> missing;
        for (auto const& v : d[json::string("missing")].get<json::array>())
            missing.insert(v.get<json::string>().str());
        if (missing.empty()) {
            APPLOG(log_level::warning) << "backup: unexpected server response (no missing images)";
            return;
        }
        // After a retry the missing photos are not uploaded once more; the library is offered
        // without their hashes instead.
        if (rec->retry) {
            upload_library(rec->hold, std::move(missing));
            return;
        }
        // On the first rejection the hashes are turned back into photo ids, since whole photos are
        // encrypted and sent again. The block closes its transaction before upload_next_image
        // opens another.
        id_set ids;
        {
            dba::shared_transaction t(db_);
            ImagesFragments fragments(db_);
            ids = dba::query_set(fragments.imageid, fragments.enc_hash.in(missing));
        }
        if (ids.empty()) {
            APPLOG(log_level::warning) << "backup: missing photos not found";
            return;
        }
        upload_next_image(rec->hold, std::move(ids));
        return;
    }
    {
        dba::unique_transaction t(db_);
        Notifier::SetCounter(t, "BackupStatus", 2);
        Images present(db_);
        // The order matters: the present photos are marked first, then the incomplete ones
        // overwritten. With present_ids {1, 2, 3} and missing_ids {2}, photos 1 and 3 end as
        // backed_up and 2 as uploaded_incomplete.
        present.backup_flag_.set(Images::backed_up);
        present.updateWhere(present.imageid.in(rec->present_ids));
        if (!rec->missing_ids.empty()) {
            Images incomplete(db_);
            incomplete.backup_flag_.set(Images::uploaded_incomplete);
            incomplete.updateWhere(incomplete.imageid.in(rec->missing_ids));
        }
        t.commit();
    }
    // The reply is kept because library_complete needs its guid, id and date after the last chunk.
    rec->reply = d;
    rec->handle = d[bk_handle];
    send_library_chunk(rec);
}

// Cuts the snapshot as send_image_chunk does a fragment, but its replies go to
// upload_database_handler.
void BackupConnection::send_library_chunk(boost::shared_ptr<libdb_struct> const& rec) {
    std::uint64_t const n = std::min<std::uint64_t>(backup_chunk_size, rec->data.size() - rec->bytes_sent);
    json::binary piece(rec->data, static_cast<std::size_t>(rec->bytes_sent), static_cast<std::size_t>(n));
    rec->bytes_sent += n;
    bool const complete = rec->bytes_sent == rec->data.size();
    json::object args;
    args[bk_handle] = rec->handle;
    args[bk_data] = json::value(std::move(piece));
    args[bk_complete] = json::value(complete);
    auto self = shared_from_this();
    call_async(
        "uploadChunk", args,
        [self, rec, complete](json::object const& reply) {
            self->upload_database_handler(reply, rec, complete);
        },
        complete ? log_level::info : log_level::debug);
}

// Runs after the reply to the last chunk. The local date is written here and nowhere earlier in
// the pass, so a pass that breaks off does not make start_backup wait out the interval. The guid
// and id are sent with the next library offer.
void BackupConnection::library_complete(boost::shared_ptr<libdb_struct> const& rec) {
    std::string const now = reg_detail::iso_basic(settings_.now());
    dba::unique_transaction t(db_);
    Data::Lib::Config config(db_);
    config.setValue(lib_keys::db_guid, reg_detail::member(rec->reply, "guid"));
    config.setValue(lib_keys::backup_last_id, reg_detail::member(rec->reply, "id"));
    config.setValue(lib_keys::backup_last_date_server, reg_detail::member(rec->reply, "date"));
    config.setValue(lib_keys::backup_last_date_local, json::value(json::string(now)));
    t.commit();
    Notifier::SetCounter(t, "BackupStatus", 3);
}

} // namespace Logic
