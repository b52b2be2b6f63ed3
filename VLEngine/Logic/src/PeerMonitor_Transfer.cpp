// Photo transfers between engines: the exchange of what is wanted and served, the scheduling of the
// downloads per engine, and the block and thumbnail downloaders.

#include "Logic/detail/PeerTransfer.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/Lib_Transfers.hpp"
#include "Data/Lib_TransfersCurrent.hpp"
#include "Data/Lib_TransfersImages.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "Data/UserViews.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "icache/hash_file.hpp"
#include "icache/tiger.hpp"
#include "json/print.hpp"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <cassert>
#include <stdexcept>
#include <system_error>

// The transfer unit's own views of the library.

// "temp.transfers_current" with the photo of each row.
class TransfersCurrentImages : public Data::Lib::TransfersCurrent, public dba::inner_join<Data::Lib::Images> {
  public:
    // Both joined tables have an imageid column, so the plain name would be ambiguous. The
    // reference member settles it in favour of the transfer row's column.
    explicit TransfersCurrentImages(dba::db_sqlite const& db)
        : TransfersCurrent(db), dba::inner_join<Data::Lib::Images>(db), imageid(TransfersCurrent::imageid) {
        Images::ON(TransfersCurrent::imageid == Images::imageid);
    }
    dba::column<Data::Lib::ImageId, dba::not_null | dba::const_column>& imageid;
};

// The transfer rows with what each engine asked of the same account has of them.
class TransfersCurrentWithTransfers : public Data::Lib::Transfers,
                                      public dba::inner_join<Data::Lib::TransfersCurrent> {
  public:
    explicit TransfersCurrentWithTransfers(dba::db_sqlite const& db)
        : Transfers(db), dba::inner_join<Data::Lib::TransfersCurrent>(db) {
        // Matches on account and photo, not on engine. If one account is online with two engines
        // and both were asked for photo 7, its single transfer row appears twice, once per engine.
        TransfersCurrent::ON(Transfers::transfer_peerid == TransfersCurrent::accountid &&
                             Transfers::transfer_imageid == TransfersCurrent::imageid);
    }
};

// The same with the photos.
class TransfersCurrentWithTransfersImages : public TransfersCurrentWithTransfers,
                                            public dba::inner_join<Data::Lib::Images> {
  public:
    // The name imageid stays ambiguous in this view, so queries on it have to write
    // TransfersCurrent::imageid.
    explicit TransfersCurrentWithTransfersImages(dba::db_sqlite const& db)
        : TransfersCurrentWithTransfers(db), dba::inner_join<Data::Lib::Images>(db) {
        Images::ON(Transfers::transfer_imageid == Images::imageid);
    }
};

namespace Logic {

using applog::log_level;
using Data::Lib::ImageId;
using Data::Lib::Transfers;

namespace {

json::string pt_key(char const* k) {
    return json::string(k);
}

// The distinct strings of a message's "hashes"; anything else in it is left out.
std::set<std::string> pt_hashes(json::object const& message) {
    // A set, so a hash named twice in a message is requested or served once, and the result is in
    // a fixed order.
    std::set<std::string> out;
    auto it = message.find(json::string("hashes"));
    if (it == message.end()) return out;
    auto const* list = it->second.get_if<json::array>();
    if (!list) return out;
    for (auto const& v : *list)
        if (auto const* s = v.get_if<json::string>()) out.insert(s->str());
    return out;
}

std::string pt_text(json::value const& v) {
    return v.get_safe<json::string>(json::string()).str();
}

// A reply's "code" as a number; -1 when it is absent or no integer.
long long pt_reply_code(json::object const& reply) {
    auto it = reply.find(json::string("code"));
    if (it == reply.end()) return -1;
    return it->second.get_safe<long long>(-1);
}

// Returns a copy. A pointer taken into it with get_if is valid only while the caller keeps that
// copy in a variable.
json::value pt_reply_member(json::object const& reply, char const* key) {
    auto it = reply.find(json::string(key));
    return it == reply.end() ? json::value() : it->second;
}

// Put before a value in a log line, it shortens long texts and lists and prints bytes as a fixed
// word, so a block of photo data does not end up in the log.
struct pt_log_format {};
std::ostream& operator<<(std::ostream& os, pt_log_format) {
    return os << json::max_length(128) << json::max_items(3) << json::binary_text("BINARY");
}

// Whether the library that owns the connection is still open.
bool pt_library_open(dba::db_sqlite const& db) {
    try {
        // Called for its exception alone: it throws comm::handle_error when no open library
        // belongs to the connection.
        Data::LibDB::folder_of(db);
        return true;
    } catch (comm::handle_error const&) {
        return false;
    }
}

std::filesystem::path pt_transfer_folder(std::filesystem::path const& library) {
    return library / Identity::library_data_folder / "transfer";
}

// The first free import name in the library root: name.jpg, then name_0.jpg, name_1.jpg, ...
std::filesystem::path pt_import_path(std::filesystem::path const& root, std::string const& name) {
    // Looks at the link itself and not at its target, so a symbolic link that points nowhere still
    // counts as a taken name.
    auto const free = [](std::filesystem::path const& p) {
        std::error_code ec;
        return !std::filesystem::exists(std::filesystem::symlink_status(p, ec));
    };
    std::filesystem::path p = root / (name + ".jpg");
    for (unsigned long n = 0; !free(p); ++n)
        p = root / (name + "_" + std::to_string(n) + ".jpg");
    return p;
}

// Progress of an image's download from one engine.
void pt_write_progress(dba::db_sqlite const& db, std::string const& engine, ImageId image,
                       std::uint64_t bytes, std::uint64_t total) {
    dba::unique_transaction t(db);
    Data::Lib::TransfersCurrent tc(db);
    tc.transfer_bytes.set(static_cast<unsigned long>(bytes));
    tc.transfer_total.set(static_cast<unsigned long>(total));
    // If the row was deleted meanwhile, for instance by a new request to that engine, the update
    // matches nothing and the progress is simply lost.
    tc.updateWhere(tc.engineid == engine && tc.imageid == image);
    t.commit();
}

// The row of an image no longer offered by that engine.
void pt_make_unavailable(dba::db_sqlite const& db, std::string const& engine, ImageId image,
                         bool clear_counts) {
    dba::unique_transaction t(db);
    Data::Lib::TransfersCurrent tc(db);
    // The choice of downloads asks for available rows, so this engine is not tried again for the
    // photo until another transfer_reply from it sets the flag.
    tc.available.set(false);
    if (clear_counts) {
        tc.transfer_bytes.set_null();
        tc.transfer_total.set_null();
    }
    tc.updateWhere(tc.engineid == engine && tc.imageid == image);
    t.commit();
}

} // namespace

// ---- the downloaders

PeerMonitor::photo_downloader::photo_downloader(boost::weak_ptr<PeerMonitor> m, dba::db_sqlite d,
                                                ImageId image, std::filesystem::path p, std::string hash,
                                                std::uint64_t size)
    : monitor(std::move(m)), db(std::move(d)), image_id(image), path(std::move(p)),
      file_hash(std::move(hash)), file_size(size) {
    // Truncates, so a new downloader starts at offset 0 even if an older partial file has the same
    // name. Resuming works only through a downloader still held in memory.
    stream.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!stream) throw std::runtime_error("failed to create destination file");
}

// Reads offset, so the caller must hold the mutex, as attach_peer and the reply function do.
json::object PeerMonitor::photo_downloader::block_args() const {
    json::object args;
    args[pt_key("FileHash")] = json::value(file_hash);
    args[pt_key("Offset")] = json::value(static_cast<long long>(offset));
    args[pt_key("Size")] = json::value(static_cast<long long>(block_size));
    return args;
}

void PeerMonitor::photo_downloader::attach_peer(boost::shared_ptr<photo_downloader> const& d,
                                                peer_info const& p) {
    boost::shared_ptr<peer_info> attached;
    json::object args;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // A new peer_info for each attachment. Replies compare this pointer, so an answer to a
        // request sent before a pause is told apart from one sent after it, even if the engine is
        // the same.
        attached = boost::make_shared<peer_info>(p);
        d->peer = attached;
        args = d->block_args();
    }
    // Called after the mutex is released, since the reply function takes the same mutex.
    attached->handle.call("getPhotoBlock", args, request{d, attached});
}

// Pauses the download. A reply still on its way finds its peer gone and writes nothing, while file
// and offset stay for a later attach_peer.
void PeerMonitor::photo_downloader::detach_peer() {
    std::lock_guard<std::mutex> lock(mutex);
    peer.reset();
}

boost::shared_ptr<PeerMonitor::photo_downloader::peer_info> PeerMonitor::photo_downloader::get_peer() {
    std::lock_guard<std::mutex> lock(mutex);
    return peer;
}

std::uint64_t PeerMonitor::photo_downloader::bytes_written() {
    std::lock_guard<std::mutex> lock(mutex);
    return offset;
}

void PeerMonitor::photo_downloader::erase_file() {
    std::lock_guard<std::mutex> lock(mutex);
    // The peer must be detached first; otherwise a reply could still write to the file being
    // removed.
    APPLOG_ASSERT(!peer);
    // Closed before the removal, because Windows does not delete a file that is still open for
    // writing.
    stream.close();
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// Works in two halves. Under the downloader's mutex it checks the reply, writes the block and
// settles the outcome; after releasing it, it calls the monitor. The split matters because the
// monitor locks m_mutex first and a downloader's mutex inside it, so calling it with this mutex
// held could deadlock.
void PeerMonitor::photo_downloader::request::operator()(json::object const& reply) const {
    auto d = downloader.lock();
    if (!d) {
        APPLOG(log_level::info) << "photo_downloader: object gone";
        return;
    }
    enum class outcome { next, complete, error, failed };
    outcome result = outcome::next;
    boost::shared_ptr<PeerMonitor> m;
    boost::shared_ptr<peer_info> p;
    json::object next_args;
    std::uint64_t offset = 0;
    {
        std::unique_lock<std::mutex> lock(d->mutex);
        p = peer.lock();
        // Ignores the answer if the download was paused or given to another engine after the
        // request went out.
        if (!p || p != d->peer) {
            APPLOG(log_level::info) << "photo_downloader: peer gone";
            return;
        }
        m = d->monitor.lock();
        if (!m) {
            APPLOG(log_level::info) << "photo_downloader: monitor gone";
            return;
        }
        long long const code = pt_reply_code(reply);
        // Kept in a variable because block points into it.
        json::value const data = pt_reply_member(reply, "data");
        json::binary const* block = data.get_if<json::binary>();
        if (code != 0) {
            APPLOG(log_level::warning) << "photo_downloader: peer returned error (" << code << ") "
                                       << pt_log_format() << pt_reply_member(reply, "error");
            result = outcome::error;
        } else if (!block) {
            // What an owner that no longer serves this peer answers ([]), or any other non-bytes value.
            APPLOG(log_level::warning)
                << "photo_downloader: peer returned no block: " << pt_log_format() << data;
            result = outcome::error;
        } else if (block->size() == 0 && d->offset < d->file_size) {
            // Bytes are still due, and asking again at the same offset could go on forever, so
            // this counts as the engine's error.
            APPLOG(log_level::warning) << "photo_downloader: peer returned an empty block at " << d->offset;
            result = outcome::error;
        } else if (block->size() > d->file_size - d->offset) {
            // The test also keeps offset from passing file_size, without which the subtraction
            // would wrap around. With 100000 bytes expected and 98304 written, a block of 1696
            // bytes is accepted and one of 1697 is refused.
            APPLOG(log_level::warning) << "photo_downloader: peer returned " << block->size() << " bytes at "
                                       << d->offset << " of " << d->file_size;
            result = outcome::error;
        } else {
            // Written through at once: a failed write shows at its own block, and the file holds what
            // the offset says. A download paused after its last block is resumed at the end, where the
            // owner answers with no bytes and the stream is closed already.
            if (block->size() > 0) {
                d->stream.write(reinterpret_cast<char const*>(block->data()),
                                static_cast<std::streamsize>(block->size()));
                d->stream.flush();
            }
            if (!d->stream) {
                // The local disk is at fault here, not the engine, so the transfer itself is
                // marked failed instead of being tried with another engine.
                result = outcome::failed;
            } else {
                // Moves on only after a successful write, so a resumed download asks for exactly
                // the first byte not yet in the file.
                d->offset += block->size();
                offset = d->offset;
                if (d->offset < d->file_size) {
                    next_args = d->block_args();
                } else {
                    // Closing a stream that is closed already would set its fail bit and turn a
                    // complete file into a failed one. The state is read after closing because the
                    // last buffered bytes can fail there.
                    if (d->stream.is_open()) d->stream.close();
                    result = d->stream.fail() ? outcome::failed : outcome::complete;
                }
            }
        }
    }
    // On a peer pool thread: a failure is logged here.
    try {
        switch (result) {
        case outcome::error:
            m->download_error(d);
            return;
        case outcome::failed:
            m->download_failed(d);
            return;
        case outcome::next:
            // Uses the copy of the offset made under the lock, since the download may be changed
            // by another thread by now.
            pt_write_progress(d->db, p->engine_id, d->image_id, offset, d->file_size);
            // The next request carries the same peer_info, so a pause that happened in between
            // makes its reply void.
            p->handle.call("getPhotoBlock", next_args, request{d, p});
            return;
        case outcome::complete:
            pt_write_progress(d->db, p->engine_id, d->image_id, offset, d->file_size);
            m->download_complete(d);
            return;
        }
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "photo_downloader: " << e.what();
    }
}

void PeerMonitor::thumb_download::operator()(json::object const& reply) const {
    auto m = monitor.lock();
    if (!m) {
        APPLOG(log_level::info) << "thumb_download: monitor gone";
        return;
    }
    long long const code = pt_reply_code(reply);
    if (code != 0) {
        APPLOG(log_level::warning) << "thumb_download: peer returned error (" << code << ") "
                                   << pt_log_format() << pt_reply_member(reply, "error");
        // The engine is still marked busy at this point; thumb_failed hands it to download_next,
        // which gives it other work or frees it.
        m->thumb_failed(db, engine_id, image_id);
        return;
    }
    json::value const data = pt_reply_member(reply, "data");
    // Stays empty if data is no object, has no Content, or holds something other than bytes there;
    // one test below covers these cases.
    json::binary content;
    if (auto const* o = data.get_if<json::object>()) {
        auto it = o->find(json::string("Content"));
        if (it != o->end()) content = it->second.get_safe<json::binary>(json::binary());
    }
    if (content.size() == 0) {
        APPLOG(log_level::warning) << "thumb_download: peer returned no thumbnail: " << pt_log_format()
                                   << data;
        m->thumb_failed(db, engine_id, image_id);
        return;
    }
    try {
        dba::unique_transaction t(db);
        Data::Lib::Images images(db);
        // The photo's row may have been deleted while the thumbnail was on its way; then nothing
        // is stored.
        if (images.queryRow(image_id) != 0) {
            // With serial number 4 on the photo, the thumbnail is stored with 5 and the photo then
            // raised to 5. If a thumbnail is there already, the insert is ignored and the photo
            // keeps 4.
            unsigned const serial = images.serial_number.get() + 1;
            Data::Lib::ImagesThumbnails thumbs(db);
            thumbs.imageid.set(image_id);
            thumbs.serial_number.set(serial);
            thumbs.image_thumbnail.set(content);
            if (thumbs.insertOrIgnore()) {
                Data::Lib::Images row(db);
                row.serial_number.set(serial);
                row.updateRow(image_id);
            }
        }
        t.commit();
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "thumb_download: " << e.what();
        // The row has to become unavailable, or download_next would choose the same thumbnail
        // again right away.
        m->thumb_failed(db, engine_id, image_id);
        return;
    }
    // A separate block, because the thumbnail is stored by now: a failure to start the next
    // download must not mark this photo as unavailable.
    try {
        monitor_lock lock(m->m_mutex);
        m->download_next(lock, db, engine_id);
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "thumb_download: next download not started: " << e.what();
    }
}

// ---- the exchange

std::string PeerMonitor::file_name_from_hash(std::string const& hash) {
    // Hashes are Base64 text and can hold characters such as the slash that file names do not
    // allow. Each character outside letters and digits becomes x, so aB+9/= gives aBx9xx, with the
    // length unchanged.
    std::string name = hash;
    for (char& c : name) {
        bool const ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ascii_alnum) c = 'x';
    }
    return name;
}

// Sends one message to the engines in ids through the relay. The hashes travel as a list of texts,
// which pt_hashes reads back on the other side.
void PeerMonitor::send_transfer_message(char const* type, json::array const& ids,
                                        std::set<std::string> const& hashes) {
    json::array list;
    for (auto const& h : hashes)
        list.push_back(json::value(h));
    json::object message;
    message[pt_key("type")] = json::value(type);
    message[pt_key("hashes")] = json::value(std::move(list));
    json::object args;
    args[pt_key("ids")] = json::value(ids);
    args[pt_key("from")] = json::value(json::array());
    args[pt_key("message")] = json::value(std::move(message));
    relay_call("notify_once", args);
}

namespace {

// The open library, or nothing with the log line of the caller's kind.
boost::shared_ptr<Data::LibDB> pt_open_library(bool with_reason) {
    try {
        // Only the error for a closed library is turned into an empty result; other exceptions
        // pass to the caller.
        return Data::LibDB::current();
    } catch (comm::handle_error const& e) {
        if (with_reason)
            APPLOG(log_level::info) << "library not open (" << e.what() << ")";
        else
            APPLOG(log_level::info) << "library not open";
        return {};
    }
}

} // namespace

void PeerMonitor::request_transfers(std::string const& engine, Data::User::PeerId const& peer) {
    auto const lib = pt_open_library(false);
    if (!lib) return;
    dba::db_sqlite const db(*lib);
    {
        // The set of known connections lets the commit listener be added once per connection,
        // however often this runs; a second listener would start each transfer pass twice.
        monitor_lock lock(m_mutex);
        if (m_transfer_connections.insert(weak_db(db.state)).second)
            db.add_commit_listener(lib_commit_transfer(shared_from_this()));
    }
    send_transfer_request(engine, peer, db);
}

void PeerMonitor::watch_transfers() {
    // Downloads of a library that is no longer open end here: their files stay where they are, their
    // rows as they are, and their engines are free for the library now open.
    {
        monitor_lock lock(m_mutex);
        // Collected first, because drop_downloader erases from the map this loop walks.
        std::vector<ImageId> stale;
        for (auto const& [image, d] : m_transfer_downloaders)
            if (!pt_library_open(d->db)) stale.push_back(image);
        for (auto const& image : stale)
            drop_downloader(lock, image);
    }
    auto const lib = pt_open_library(false);
    if (!lib) return;
    dba::db_sqlite const db(*lib);
    {
        monitor_lock lock(m_mutex);
        if (m_transfer_connections.insert(weak_db(db.state)).second)
            db.add_commit_listener(lib_commit_transfer(shared_from_this()));
    }
    // Runs after m_mutex is released and asks the online engines for whatever they have not been
    // asked for yet.
    sync_transfers(db);
}

// Starts over with one engine: its old rows go, new ones are made for the photos its account still
// owes, and the request is sent after the commit.
void PeerMonitor::send_transfer_request(std::string const& engine, Data::User::PeerId const&,
                                        dba::db_sqlite const& db) {
    APPLOG(log_level::debug) << "PeerMonitor::send_transfer_request()";
    std::string account;
    {
        auto const udb = Data::UserDB::get();
        dba::db_sqlite const user(*udb);
        dba::shared_transaction t(user);
        Data::User::PeersEnginesWithPeers pe(user);
        // An engine without an account is refused too, since waiting transfers are found by
        // account.
        if (dba::query(dba::select(pe.account_id), pe.engineid == engine) == 0 || pe.account_id.is_null()) {
            APPLOG(log_level::warning) << "PeerMonitor: engine not online: " << engine;
            return;
        }
        account = pe.account_id.get();
    }
    std::set<std::string> wanted;
    {
        dba::unique_transaction t(db);
        Data::Lib::TransfersCurrent old_rows(db);
        // Earlier offers of this engine no longer count. The new rows are not yet available, so
        // nothing is fetched from it until its reply arrives.
        old_rows.deleteWhere(old_rows.engineid == engine);
        Data::Lib::TransfersImages ti(db);
        dba::query(dba::select(ti.imageid, ti.file_hash),
                   ti.transfer_peerid == account && ti.transfer_state_ == Transfers::waiting && !ti.present);
        std::set<ImageId> images;
        for (; ti.current_row() < ti.rows(); ++ti) {
            images.insert(ti.imageid.get());
            wanted.insert(ti.file_hash.get());
        }
        for (auto const& image : images) {
            Data::Lib::TransfersCurrent row(db);
            row.imageid.set(image);
            row.engineid.set(engine);
            row.accountid.set(account);
            // Each photo gets one row for this engine; a row that exists already is left as it is.
            row.insertOrIgnore();
        }
        t.commit();
    }
    // The removal of the old rows is committed even when nothing is wanted any more.
    if (wanted.empty()) return;
    send_transfer_message("transfer_request", json::array{json::value(engine)}, wanted);
}

void PeerMonitor::sync_transfers(dba::db_sqlite const& db) {
    APPLOG(log_level::debug) << "PeerMonitor::sync_transfers()";
    // A photo that is in the library is not fetched again: rows still waiting for it are done. This
    // covers a file moved in just before a crash and a photo that arrived by other means; the second
    // pass that the commit starts finds nothing to change.
    {
        dba::unique_transaction t(db);
        Transfers tr(db);
        Data::Lib::Images images(db);
        tr.transfer_state_.set(Transfers::done);
        tr.updateWhere(tr.transfer_state_ == Transfers::waiting &&
                       tr.transfer_imageid.in(dba::subquery(dba::select(images.imageid), images.present)));
        t.commit();
    }
    // Maps each engine to its account. Several engines can share an account, and each of them is
    // asked separately.
    std::map<std::string, std::string> account_of;
    {
        auto const udb = Data::UserDB::get();
        dba::db_sqlite const user(*udb);
        dba::shared_transaction t(user);
        Data::User::PeersLibrariesWithPeers pl(user);
        account_of = dba::query_map(pl.engineid, pl.account_id);
    }
    std::set<std::string> accounts;
    for (auto const& [engine, account] : account_of)
        accounts.insert(account);
    // Filled inside the transaction and sent after it.
    std::vector<std::pair<std::string, std::set<std::string>>> requests;
    {
        dba::unique_transaction t(db);
        std::map<std::string, std::set<std::string>> wanted;
        {
            Data::Lib::TransfersImages ti(db);
            dba::query(dba::select(ti.transfer_peerid, ti.file_hash),
                       ti.transfer_peerid.in(accounts) && ti.transfer_state_ == Transfers::waiting &&
                           !ti.present);
            for (; ti.current_row() < ti.rows(); ++ti)
                wanted[ti.transfer_peerid.get()].insert(ti.file_hash.get());
        }
        // What each engine has a row for already, whether or not it offered the photo. Such hashes
        // are not requested again, so repeated passes do not repeat the messages.
        std::map<std::string, std::set<std::string>> asked;
        {
            TransfersCurrentImages tc(db);
            std::set<std::string> engines;
            for (auto const& [engine, account] : account_of)
                engines.insert(engine);
            dba::query(dba::select(tc.engineid, tc.file_hash), tc.engineid.in(engines) && !tc.present);
            for (; tc.current_row() < tc.rows(); ++tc)
                asked[tc.engineid.get()].insert(tc.file_hash.get());
        }
        // If an account owes h1, h2 and h3 and its first engine was asked for h1, that engine gets
        // rows and a request for h2 and h3. A second engine of the account that was asked for
        // nothing gets all three.
        for (auto const& [engine, account] : account_of) {
            auto const w = wanted.find(account);
            if (w == wanted.end()) continue;
            std::set<std::string> missing;
            auto const& already = asked[engine];
            for (auto const& h : w->second)
                if (!already.count(h)) missing.insert(h);
            if (missing.empty()) continue;
            Data::Lib::Images images(db);
            std::set<ImageId> const ids =
                dba::query_set(images.imageid, images.file_hash.in(missing) && !images.present);
            for (auto const& image : ids) {
                Data::Lib::TransfersCurrent row(db);
                row.imageid.set(image);
                row.engineid.set(engine);
                row.accountid.set(account);
                row.insertOrIgnore();
            }
            requests.emplace_back(engine, std::move(missing));
        }
        t.commit();
    }
    // Asked only once the rows that the replies mark are committed.
    for (auto const& [engine, hashes] : requests)
        send_transfer_message("transfer_request", json::array{json::value(engine)}, hashes);
}

// The serving side. It finds out who asks, reduces the wanted hashes to those this peer may have,
// and answers with these only.
void PeerMonitor::handle_transfer_request(json::array const& ids, json::object const& message) {
    std::set<std::string> const wanted = pt_hashes(message);
    if (wanted.empty()) return;
    if (ids.empty()) {
        APPLOG(log_level::warning) << "PeerMonitor: invalid engine id";
        return;
    }
    std::string const engine = pt_text(ids.front());
    std::string peer_account;
    std::set<std::string> groups;
    std::string my_account;
    {
        auto const udb = Data::UserDB::get();
        dba::db_sqlite const user(*udb);
        dba::shared_transaction t(user);
        Data::User::PeersEnginesWithPeers pe(user);
        if (dba::query(dba::select(pe.peerid, pe.account_id, pe.peer_state_), pe.engineid == engine) == 0) {
            APPLOG(log_level::warning) << "PeerMonitor: engine not online: " << engine;
            return;
        }
        // Only an active peer is served, as in its library sessions.
        if (pe.peer_state_.get() != Data::User::Peers::active) {
            APPLOG(log_level::info) << "PeerMonitor: transfer request from a peer that is not active: "
                                    << engine;
            return;
        }
        Data::User::PeerId const peer = pe.peerid.get();
        // The account may be absent; it then stays empty and is passed on to the permission test
        // like that, together with the groups.
        if (!pe.account_id.is_null()) peer_account = pe.account_id.get();
        Data::User::PeersGroupsWithGroups g(user);
        groups = dba::query_set(g.group_guid, g.PeersGroups::peerid == peer);
        my_account = pt_text(
            Data::User::Config(user).getValue(Data::User::ConfigKeys::reg_user_account_id, json::value()));
    }
    // The sharing switch and the permission table are both looked up by this account, so without
    // it nothing can be decided and nothing is served.
    if (my_account.empty()) {
        APPLOG(log_level::warning) << "PeerMonitor: my account id not known";
        return;
    }
    auto const lib = pt_open_library(true);
    if (!lib) return;
    dba::db_sqlite const db(*lib);
    std::set<std::string> served;
    {
        dba::shared_transaction t(db);
        Data::Lib::Config config(db);
        // Sharing counts as off when the setting is absent or is no boolean.
        bool const sharing =
            config.getAccountValue(my_account, Data::Lib::ConfigKeys::sharing_enable_suffix, json::value())
                .get_safe<bool>(false);
        std::string const table = config.getAccountString(my_account);
        if (!sharing || table.empty()) {
            APPLOG(log_level::info) << "library not shared";
            return;
        }
        Data::Lib::AlbumsPermissions perms(db, table);
        Data::Lib::Images images(db);
        // A photo must be asked for, present, not hidden and allowed for the account or its
        // groups. The other hashes are dropped without telling the peer which they were.
        served = dba::query_set(images.file_hash, images.file_hash.in(wanted) && images.present &&
                                                      !images.hidden &&
                                                      perms.allowImage(images.imageid, peer_account, groups));
    }
    // No answer is sent when nothing can be served; the asking side's rows then just stay
    // unavailable.
    if (served.empty()) return;
    send_transfer_message("transfer_reply", ids, served);
}

void PeerMonitor::handle_transfer_reply(json::array const& ids, json::object const& message) {
    std::set<std::string> const served = pt_hashes(message);
    if (served.empty()) return;
    if (ids.empty()) {
        APPLOG(log_level::warning) << "PeerMonitor: invalid engine id";
        return;
    }
    std::string const engine = pt_text(ids.front());
    {
        auto const udb = Data::UserDB::get();
        Data::User::PeersEngines pe(*udb);
        if (dba::count(dba::select(pe.engineid), pe.engineid == engine) == 0) {
            APPLOG(log_level::warning) << "PeerMonitor: engine not online: " << engine;
            return;
        }
    }
    auto const lib = pt_open_library(true);
    if (!lib) return;
    dba::db_sqlite const db(*lib);
    {
        dba::unique_transaction t(db);
        Data::Lib::Images images(db);
        Data::Lib::TransfersCurrent tc(db);
        // Marks rows that exist for this engine and makes no new ones, so hashes that were not
        // asked for have no effect.
        tc.available.set(true);
        tc.updateWhere(tc.engineid == engine && tc.imageid.in(dba::subquery(dba::select(images.imageid),
                                                                            images.file_hash.in(served))));
        t.commit();
    }
    // The offers are committed by now, so the pass can see them and start on this engine if it is
    // idle.
    download_sync(db);
}

bool PeerMonitor::lib_commit_transfer::operator()(dba::db_sqlite const& db,
                                                  std::set<std::string> const& tables) const {
    auto m = monitor.lock();
    // False is returned only when the monitor is gone.
    if (!m) return false;
    // The pass is posted and not run here, because commits also happen with m_mutex held, as in
    // download_complete, and the pass locks that mutex itself. Changes to the temporary table of
    // offers do not start a pass.
    if (tables.count("main.transfers") && m->m_strand)
        boost::asio::post(*m->m_strand, lib_sync_transfer(db, monitor));
    return true;
}

void PeerMonitor::lib_sync_transfer::operator()() const {
    auto m = monitor.lock();
    if (!m) return;
    // On the link's strand: a failure is logged here, never thrown into the I/O thread.
    try {
        // First the rows are brought up to date and engines asked, then downloads are paused or
        // started from the result.
        m->sync_transfers(db);
        m->download_sync(db);
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "PeerMonitor: transfer pass failed: " << e.what();
    }
}

// ---- the downloads

void PeerMonitor::drop_downloader(monitor_lock& lock, ImageId const& image) {
    // The caller must hold m_mutex, which guards the three transfer collections changed here. The
    // partial file is left on disk.
    APPLOG_ASSERT(lock);
    auto dt = m_transfer_downloaders.find(image);
    if (dt != m_transfer_downloaders.end()) {
        // Detached before it is erased, because a reply function may hold its own share of the
        // downloader and would otherwise go on writing.
        dt->second->detach_peer();
        m_transfer_downloaders.erase(dt);
    }
    // A paused download has no entry here, so its former engine, possibly busy with something
    // else, is left alone.
    auto at = m_transfer_active.engine_of.find(image);
    if (at != m_transfer_active.engine_of.end()) {
        m_transfer_engines.erase(at->second);
        m_transfer_active.erase_image(image);
    }
}

// Pauses or ends running downloads that are no longer wanted, then gives work to each engine that
// has something to offer and is not busy.
void PeerMonitor::download_sync(dba::db_sqlite const& db) {
    // m_mutex comes before the library transaction, as in download_complete.
    monitor_lock lock(m_mutex);
    dba::shared_transaction t(db);
    APPLOG(log_level::debug) << "pause or cancel existing downloads";
    std::set<ImageId> active;
    for (auto const& [image, engine] : m_transfer_active.engine_of) {
        auto const dt = m_transfer_downloaders.find(image);
        // Downloads of another library's connection are not this pass's to judge.
        if (dt != m_transfer_downloaders.end() && !(dt->second->db != db)) active.insert(image);
    }
    if (!active.empty()) {
        TransfersCurrentWithTransfersImages v(db);
        dba::query(dba::select(v.TransfersCurrent::imageid, v.engineid, v.present, v.transfer_state_),
                   v.TransfersCurrent::imageid.in(active));
        for (; v.current_row() < v.rows(); ++v) {
            ImageId const image = v.TransfersCurrent::imageid.get();
            std::string const engine = v.engineid.get();
            auto const at = m_transfer_active.engine_of.find(image);
            // The view has a row for each engine asked for the photo; only the row of the engine
            // that is sending it decides here.
            if (at == m_transfer_active.engine_of.end() || at->second != engine) continue;
            bool const present = v.present.get();
            // Still absent and still waiting, so the download runs on.
            if (!present && v.transfer_state_.get() == Transfers::waiting) continue;
            auto const dt = m_transfer_downloaders.find(image);
            APPLOG_ASSERT(dt != m_transfer_downloaders.end());
            dt->second->detach_peer();
            // A photo that has arrived by other means needs no partial file. One whose transfer
            // merely left the waiting state keeps its file and downloader, and can be resumed if
            // it is set to waiting again.
            if (present) {
                dt->second->erase_file();
                m_transfer_downloaders.erase(dt);
            }
            m_transfer_active.erase_image(image);
            m_transfer_engines.erase(engine);
        }
    }
    APPLOG(log_level::debug) << "start transfers for idle engines";
    std::set<std::string> idle;
    {
        TransfersCurrentWithTransfersImages v(db);
        idle = dba::query_set(v.engineid, v.engineid.notIn(m_transfer_engines) && v.available && !v.present &&
                                              v.transfer_state_ == Transfers::waiting);
    }
    for (auto const& engine : idle) {
        try {
            download_next(lock, db, engine);
        } catch (std::exception const& e) {
            // The engine is free again; the others wait for the next pass.
            APPLOG(log_level::error) << "PeerMonitor: download from " << engine
                                     << " not started: " << e.what();
            break;
        }
    }
    APPLOG(log_level::debug) << "PeerMonitor::download_sync() done";
}

// Gives an engine its next piece of work: a thumbnail, else a paused file, else a new one. The
// caller holds m_mutex. On normal return the engine is in m_transfer_engines exactly when a
// request to it is out.
void PeerMonitor::download_next(monitor_lock& lock, dba::db_sqlite const& db, std::string const& engine) {
    APPLOG_ASSERT(lock);
    if (!pt_library_open(db)) {
        // Nothing more is fetched for a closed library.
        m_transfer_engines.erase(engine);
        return;
    }
    dba::shared_transaction t(db);
    TransfersCurrentWithTransfersImages v(db);
    dba::sql_boolean const candidate =
        v.engineid == engine && v.available && !v.present && v.transfer_state_ == Transfers::waiting;

    // Thumbnails first.
    {
        Data::Lib::ImagesThumbnails thumbs(db);
        // The first row is taken, so thumbnails come in order of photo id. A photo whose thumbnail
        // failed is unavailable by now and does not come up again.
        if (dba::query(dba::select(v.TransfersCurrent::imageid, v.file_hash),
                       candidate &&
                           v.TransfersCurrent::imageid.notIn(dba::subquery(dba::select(thumbs.imageid))),
                       dba::order(v.TransfersCurrent::imageid)) > 0) {
            ImageId const image = v.TransfersCurrent::imageid.get();
            std::string const hash = v.file_hash.get();
            if (peer_link const handle = get_peer_link(engine, false)) {
                json::object args;
                args[pt_key("FileHash")] = json::value(hash);
                // Marks the engine busy. The photo is not entered in m_transfer_active, which
                // holds file downloads only.
                m_transfer_engines.insert(engine);
                handle.call("getThumbnail", args, thumb_download(shared_from_this(), db, engine, image));
                return;
            }
        }
    }

    // Then files, a paused one before a new one.
    std::set<ImageId> busy;
    // Photos being fetched from another engine are left out, so a file has one source at a time.
    for (auto const& [image, e] : m_transfer_active.engine_of)
        busy.insert(image);
    if (dba::query(dba::select(v.TransfersCurrent::imageid, v.accountid, v.file_hash, v.file_size),
                   candidate && v.TransfersCurrent::imageid.notIn(busy),
                   dba::order(v.TransfersCurrent::imageid)) == 0) {
        m_transfer_engines.erase(engine);
        return;
    }
    struct candidate_row {
        ImageId image;
        std::string account;
        std::string hash;
        std::uint64_t size;
    };
    // Copied out so that the chosen row can be pointed to; the vector must not change after that.
    std::vector<candidate_row> rows;
    for (; v.current_row() < v.rows(); ++v)
        rows.push_back(
            {v.TransfersCurrent::imageid.get(), v.accountid.get(), v.file_hash.get(), v.file_size.get()});

    // Paused downloads of this connection; those of another library's connection are dropped.
    boost::shared_ptr<photo_downloader> paused;
    candidate_row const* chosen = nullptr;
    // With photos 3, 5 and 8 on offer and a paused download of 5, the engine resumes 5; with none
    // paused it starts 3. A downloader found here is a paused one, because the running ones were
    // excluded by the query.
    for (auto const& row : rows) {
        auto const dt = m_transfer_downloaders.find(row.image);
        if (dt == m_transfer_downloaders.end()) continue;
        // Photo ids belong to one library, so the same id on another connection can mean a
        // different photo.
        if (dt->second->db != db) {
            drop_downloader(lock, row.image);
            continue;
        }
        paused = dt->second;
        chosen = &row;
        break;
    }
    peer_link const handle = get_peer_link(engine, false);
    if (!handle) {
        // Nobody to fetch from: a paused download stays as it is, and no new one is made.
        m_transfer_engines.erase(engine);
        return;
    }
    if (!paused) {
        chosen = &rows.front();
        try {
            std::filesystem::path const folder = pt_transfer_folder(Data::LibDB::folder_of(db));
            // An error is ignored here; if the folder is not usable, the constructor below fails
            // to create its file and throws.
            std::error_code ec;
            std::filesystem::create_directory(folder, ec);
            paused = boost::make_shared<photo_downloader>(shared_from_this(), db, chosen->image,
                                                          folder / file_name_from_hash(chosen->hash),
                                                          chosen->hash, chosen->size);
        } catch (...) {
            // The engine must not stay marked busy with no request out, or no later pass would
            // give it work.
            m_transfer_engines.erase(engine);
            throw;
        }
        m_transfer_downloaders[chosen->image] = paused;
    }
    // Recorded before the request goes out, so the photo and the engine count as taken from then
    // on.
    m_transfer_active.insert(chosen->image, engine);
    m_transfer_engines.insert(engine);
    // For a paused download the first request starts at the offset it had reached, whichever
    // engine sent the earlier part.
    photo_downloader::attach_peer(paused, {chosen->account, engine, handle});
}

void PeerMonitor::download_complete(boost::shared_ptr<photo_downloader> const& d) {
    // Fetched before m_mutex is taken; an empty result means the download was paused after its
    // last block was written.
    auto const p = d->get_peer();
    monitor_lock lock(m_mutex);
    auto const dt = m_transfer_downloaders.find(d->image_id);
    // Dropped or paused meanwhile: a resume of a complete file ends on its first reply.
    if (!p || dt == m_transfer_downloaders.end() || dt->second != d) return;
    std::string const engine = p->engine_id;
    bool hash_ok = false;
    try {
        // Reads the whole file back from disk, so the check covers what was really stored and not
        // just what was received.
        auto const digest = icache::hash_file(boost::filesystem::path(d->path.string()));
        hash_ok = tiger_base64(tiger_hash(digest.first)) == d->file_hash && digest.second == d->file_size;
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "PeerMonitor: downloaded file not readable: " << e.what();
    }
    if (!hash_ok) {
        APPLOG(log_level::warning) << "PeerMonitor: downloaded file has the wrong hash: " << d->file_hash;
        // The file is not trusted and this engine is not asked for it again, but another engine
        // that offers the photo can start it from the beginning. The engine itself goes on with
        // its other photos.
        pt_make_unavailable(d->db, engine, d->image_id, true);
        m_transfer_downloaders.erase(dt);
        // The erase above released the map's share of the downloader; d is still valid because the
        // reply function that called here holds its own.
        m_transfer_active.erase_image(d->image_id);
        download_next(lock, d->db, engine);
        return;
    }
    std::filesystem::path root;
    try {
        root = Data::LibDB::folder_of(d->db);
    } catch (comm::handle_error const&) {
        // Its library was closed: the file stays in that library's transfer folder, the rows as they are.
        APPLOG(log_level::info) << "PeerMonitor: library closed, download kept in " << d->path.string();
        drop_downloader(lock, d->image_id);
        return;
    }
    try {
        dba::unique_transaction t(d->db);
        std::filesystem::path const destination = pt_import_path(root, file_name_from_hash(d->file_hash));
        // Moved before the commit. If the move throws, the rows are not set to done; if the
        // program stops between the two, the transfer stays waiting and sync_transfers closes it
        // once the photo is in the library.
        std::filesystem::rename(d->path, destination);
        Transfers tr(d->db);
        tr.transfer_state_.set(Transfers::done);
        // Selects by photo alone, so transfers of the same photo from other accounts are done as
        // well.
        tr.updateWhere(tr.transfer_imageid == d->image_id);
        t.commit();
        APPLOG(log_level::info) << "PeerMonitor: transfer complete: " << destination.string();
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "PeerMonitor: transfer not moved into the library: " << e.what();
        // Frees the engine without giving it new work here; the downloaded file is left where it
        // is.
        drop_downloader(lock, d->image_id);
        return;
    }
    m_transfer_downloaders.erase(d->image_id);
    m_transfer_active.erase_image(d->image_id);
    // The engine is still marked busy, so a pass on another thread cannot have given it work in
    // the meantime.
    download_next(lock, d->db, engine);
}

// The answer to a local write error: the partial file is removed and the transfer marked failed,
// which takes the photo out of the choice for every engine.
void PeerMonitor::download_failed(boost::shared_ptr<photo_downloader> const& d) {
    auto const p = d->get_peer();
    monitor_lock lock(m_mutex);
    auto const dt = m_transfer_downloaders.find(d->image_id);
    if (dt == m_transfer_downloaders.end() || dt->second != d) return;
    APPLOG(log_level::error) << "PeerMonitor: writing " << d->path.string() << " failed";
    {
        std::error_code ec;
        std::filesystem::remove(d->path, ec);
    }
    {
        dba::unique_transaction t(d->db);
        Transfers tr(d->db);
        tr.transfer_state_.set(Transfers::failed);
        tr.updateWhere(tr.transfer_imageid == d->image_id);
        t.commit();
    }
    m_transfer_downloaders.erase(dt);
    m_transfer_active.erase_image(d->image_id);
    // Without a peer the download was paused meanwhile, and its engine was freed at that point.
    if (p) download_next(lock, d->db, p->engine_id);
}

// The answer to an error of the engine. The downloader keeps its bytes: if one engine fails at
// 50000 of 120000 bytes and another offers the photo, the second is asked from offset 50000.
void PeerMonitor::download_error(boost::shared_ptr<photo_downloader> const& d) {
    auto const p = d->get_peer();
    d->detach_peer();
    if (!p) return;
    {
        monitor_lock lock(m_mutex);
        pt_make_unavailable(d->db, p->engine_id, d->image_id, true);
        // By now the photo may have been given to another engine, whose entry must stay.
        auto const at = m_transfer_active.engine_of.find(d->image_id);
        if (at != m_transfer_active.engine_of.end() && at->second == p->engine_id)
            m_transfer_active.erase_image(d->image_id);
        m_transfer_engines.erase(p->engine_id);
    }
    // Called outside the block because it locks m_mutex itself. It can hand the photo to another
    // engine and this engine another photo.
    download_sync(d->db);
}

void PeerMonitor::thumb_failed(dba::db_sqlite const& db, std::string const& engine, ImageId const& image) {
    // On a peer pool thread: a failure is logged here.
    try {
        // The byte counts are kept, since a failed thumbnail says nothing about how much of the
        // file has been received.
        pt_make_unavailable(db, engine, image, false);
        monitor_lock lock(m_mutex);
        download_next(lock, db, engine);
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "thumb_download: " << e.what();
    }
}

// ---- for tests

std::set<std::string> PeerMonitor::transfer_engines() {
    // Returns a copy made under the lock, so the caller can look at it while downloads go on.
    monitor_lock lock(m_mutex);
    return m_transfer_engines;
}

std::map<ImageId, std::string> PeerMonitor::transfer_active() {
    monitor_lock lock(m_mutex);
    return m_transfer_active.engine_of;
}

boost::shared_ptr<PeerMonitor::photo_downloader> PeerMonitor::transfer_downloader(ImageId const& image) {
    // The caller gets its own share of the downloader, which stays valid after the monitor has
    // dropped it; the result is null if the photo has none.
    monitor_lock lock(m_mutex);
    auto const dt = m_transfer_downloaders.find(image);
    return dt == m_transfer_downloaders.end() ? nullptr : dt->second;
}

} // namespace Logic
