// Receiving photo mail from the photo-mail service engine: the runs of listing, copying, fetching,
// storing and deleting.
//
// A run is one chain of asynchronous calls on one link: each reply function starts at most one further
// call, so the downloader of a run is used by one reply function at a time. The downloader is shared by
// the reply functions that wait; when the last one lets go, its destruction callback starts the next run
// if the run ended while still marked active (a lost connection, an exception in a reply function), or
// logs the end otherwise.
//
// Nothing half-received becomes a row: a file is written and recorded only once all its bytes are there
// and check out against the stored hash and, once decrypted, against the plain hash; a mail is stored
// only when every file it names is recorded; the service deletes only mails whose rows are committed.

#include "Logic/PeerMonitor.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/Lib_QuiverlyEmails.hpp"
#include "Data/Lib_QuiverlyEmailsFiles.hpp"
#include "Data/Lib_QuiverlyFiles.hpp"
#include "Data/Lib_QuiverlyThumbnails.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/ssl.hpp"
#include "cvext/Image.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "icache/tiger.hpp"
#include "json/amf3.hpp"
#include "json/print.hpp"

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace Logic {

using applog::log_level;

// Carries one photo-mail run from listing to deletion. A listing reply stores the mails it can
// complete and then asks for one file; the block replies collect that file, record it and list
// again, so each new listing picks up what the last download made possible. When no file is left
// to ask for, the stored mails are deleted at the service and the run is marked inactive. The
// monitor's m_quiverly_active and m_quiverly_pending are shared with other threads and are touched
// under m_quiverly_mutex, while the fields here need no lock because one reply function uses them
// at a time.
struct PeerMonitor::quiverly_downloader {
    // Weak, so a waiting call does not keep the monitor alive; the bookkeeping functions do
    // nothing once it is gone.
    boost::weak_ptr<PeerMonitor> monitor;
    std::string engine_id;
    peer_link handle;
    // Stored hashes already asked for in this run, whether or not the download worked. This is
    // what ends the cycle of listing and fetching when a file keeps failing.
    std::set<std::string> requested;
    // The hash under which the decrypted photo is recorded. It equals stored_hash when the service
    // holds the file unencrypted, and block_handler then skips the decryption.
    std::string plain_hash;
    std::string stored_hash;
    std::uint32_t stored_size = 0;
    // The bytes of the current file so far. Its length is also the offset of the next block, so it
    // must be empty before another file is started.
    std::string received;

    // The handler owns a share of the downloader, so the run lives exactly as long as some call
    // can still answer. If a call is dropped without a reply, its handler is destroyed and the
    // destruction callback takes over.
    struct list_handler {
        boost::shared_ptr<quiverly_downloader> d;
        void operator()(json::object const& reply) const;
    };
    struct block_handler {
        boost::shared_ptr<quiverly_downloader> d;
        void operator()(json::object const& reply) const;
    };

    // Run-level bookkeeping of the monitor, each under the receiver's mutex.
    void clear_active() const;
    // Unlike clear_active, this also remembers the engine, so that quiverly_check can start the
    // run anew later.
    void wait_for_library() const;
    // The downloader is passed in as a shared pointer because the new handler must hold a share of
    // it; a plain this would let the run end while the call is out.
    void list_again(boost::shared_ptr<quiverly_downloader> const& self) const;
    void request_block(boost::shared_ptr<quiverly_downloader> const& self) const;
};

// The destruction callback of a downloader. It keeps its own copy of the engine id because the
// downloader's fields are gone by the time it runs.
struct PeerMonitor::quiverly_reconnect {
    boost::weak_ptr<PeerMonitor> monitor;
    std::string engine_id;
    void operator()() const;
};

namespace {

// The size asked for with every block, also for the last one, where fewer bytes remain.
std::size_t constexpr qm_block_size = 16384;

json::string qm_key(char const* k) {
    return json::string(k);
}

// Returns a reference into the object, or to one shared null value when the name is absent. The
// object must outlive the reference, so a caller that keeps it beyond one statement needs the
// object in a named variable.
json::value const& qm_member(json::object const& o, char const* name) {
    static json::value const null_value;
    auto it = o.find(json::string(name));
    return it == o.end() ? null_value : it->second;
}

json::object qm_object(json::value const& v) {
    return v.get_safe<json::object>(json::object());
}

std::string qm_text(json::value const& v) {
    return v.get_safe<json::string>(json::string()).str();
}

// The fallback also covers a value of another type, so a reply whose code is a text reads as -1
// and is handled as an error.
long long qm_integer(json::value const& v, long long fallback) {
    return v.get_safe<long long>(fallback);
}

// A value that is a binary, or a text holding its Base64 form; empty for anything else.
std::optional<stdx::binary> qm_bytes(json::value const& v) {
    if (v.is_type<json::binary>()) return v.get<json::binary>();
    if (v.is_type<json::string>()) return v.to_binary();
    return std::nullopt;
}

json::object const& qm_empty_args() {
    static json::object const empty;
    return empty;
}

// The receiver's state of the monitor whose run is being started on this thread: a downloader of that
// run released here (the start's own call failing at once) must not wait for the receiver's mutex, which
// this thread holds.
struct qm_starting {
    PeerMonitor const* monitor = nullptr;
    bool run_ended = false;
};
// Per thread, because a downloader released on another thread while a start is under way must take
// the ordinary path and wait for the mutex.
thread_local qm_starting qm_start;

// Receiving is off unless the setting is stored as the boolean true; an absent value or one of
// another type counts as off.
bool qm_enabled() {
    auto const db = Data::UserDB::get();
    dba::shared_transaction t(*db, dba::transaction_log::quiet);
    Data::User::Config config(*db);
    json::value const v = config.getValue(Data::User::ConfigKeys::remote_quiverly_enabled, json::value());
    return v.is_type<bool>() && v.get<bool>();
}

std::filesystem::path qm_folder(dba::db_sqlite const& lib) {
    std::filesystem::path const folder =
        Data::LibDB::folder_of(lib) / Identity::library_data_folder / "quiverly";
    std::error_code ec;
    // Creates the last folder level only and ignores errors. If the folder cannot be made,
    // qm_write fails afterwards and reports it there.
    std::filesystem::create_directory(folder, ec);
    return folder;
}

// Writes the bytes to a file made anew; false when the stream failed or the file's size on disk differs.
bool qm_write(std::filesystem::path const& path, void const* bytes, std::size_t n) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(static_cast<char const*>(bytes), static_cast<std::streamsize>(n));
        out.flush();
        if (!out) return false;
    }
    // Asked only after the inner block has closed the stream, so the size is that of the finished
    // file.
    auto const size = std::filesystem::file_size(path, ec);
    return !ec && size == n;
}

std::string qm_tiger(void const* data, std::size_t n) {
    tiger_ctx ctx;
    tiger_init(ctx);
    auto const* p = static_cast<unsigned char const*>(data);
    // tiger_update takes a 32-bit length, so larger data is fed in pieces of 1 GiB. For 2.5 GiB
    // the loop runs three times, with 1, 1 and 0.5 GiB; for no data it does not run and the hash
    // is that of empty input.
    std::size_t constexpr piece = std::size_t(1) << 30;
    while (n > 0) {
        std::size_t const k = std::min(n, piece);
        tiger_update(ctx, p, static_cast<std::uint32_t>(k));
        p += k;
        n -= k;
    }
    return tiger_base64(tiger_final(ctx));
}

// Scales to fit 200 by 200 and returns JPEG bytes. Failures to load or scale leave as exceptions,
// which the caller turns into a file recorded without a thumbnail.
stdx::binary qm_thumbnail(std::filesystem::path const& path) {
    Image image = Image::Load(boost::filesystem::path(path.string()));
    json::object request;
    request[qm_key("MaxWidth")] = json::value(200LL);
    request[qm_key("MaxHeight")] = json::value(200LL);
    scale_image(image, request);
    return image.SaveJPEGData(70);
}

// What the listing keeps of each wanted file: where the service holds it.
struct qm_stored {
    std::string hash;
    std::uint32_t size = 0;
};

} // namespace

// ---- entry points

void PeerMonitor::quiverly_available(json::array const& ids, json::object const&) {
    bool from_service = false;
    for (auto const& id : ids)
        from_service = from_service || qm_text(id) == Identity::photo_mail_engine_id;
    if (!from_service) {
        APPLOG(log_level::warning) << "quiverly: received notification from unknown peer";
        return;
    }
    if (!qm_enabled()) {
        APPLOG(log_level::info) << "quiverly: disabled by user setting";
        return;
    }
    quiverly_lock lock(m_quiverly_mutex);
    if (m_quiverly_active) {
        APPLOG(log_level::debug) << "quiverly: already active";
        return;
    }
    quiverly_connect(lock, qm_text(ids.front()));
}

// Picks up a run that wait_for_library put off. Without a pending engine, or with a run already
// active, it does nothing.
void PeerMonitor::quiverly_check() {
    if (!qm_enabled()) {
        APPLOG(log_level::info) << "quiverly: disabled by user setting";
        return;
    }
    quiverly_lock lock(m_quiverly_mutex);
    if (!m_quiverly_active && !m_quiverly_pending.empty()) quiverly_connect(lock, m_quiverly_pending);
}

// The caller passes m_quiverly_mutex locked and gets it back unlocked. The loop repeats only when
// the run just started has already ended on this thread.
void PeerMonitor::quiverly_connect(quiverly_lock& lock, std::string const& engine) {
    std::string const engine_id = engine; // the argument may be m_quiverly_pending itself
    for (;;) {
        peer_link link = get_peer_link(engine_id, false);
        if (!link) {
            APPLOG(log_level::warning) << "quiverly: failed to connect (is PeerManager running?)";
            break;
        }
        auto d = boostx::managed_object_constructor::construct<quiverly_downloader>();
        d->monitor = shared_from_this();
        d->engine_id = engine_id;
        d->handle = link;
        // From here on the release of the last share calls quiverly_reconnect, so the callback is
        // in place before the first call can fail.
        m_quiverly_downloader.assign(d, quiverly_reconnect{shared_from_this(), engine_id});
        // Marks this thread as the starter. If the call below drops its handler at once, the
        // callback sets run_ended instead of locking the mutex a second time, which would block
        // forever.
        qm_start = {this, false};
        try {
            // The local share is moved into the handler. Were a copy kept here, the downloader
            // would outlive a call that failed at once, and run_ended would be read too early.
            link.call("emailsAvailable", qm_empty_args(), quiverly_downloader::list_handler{std::move(d)});
        } catch (std::exception const& e) {
            qm_start = {};
            APPLOG(log_level::warning) << "quiverly: emailsAvailable failed: " << e.what();
            m_quiverly_active = false;
            m_quiverly_pending.clear();
            break;
        }
        bool const ended = qm_start.run_ended;
        qm_start = {};
        // Set after the call, yet it cannot overwrite the end of a fast run: a reply on another
        // thread needs the mutex to clear the flag, and it is held until the unlock below.
        m_quiverly_active = true;
        m_quiverly_pending.clear();
        // The run's last reply function let go on this thread before the start returned, leaving the
        // run active: its new run starts here, as the callback would have started it.
        if (!ended) break;
    }
    lock.unlock();
}

void PeerMonitor::quiverly_reconnect::operator()() const {
    auto const m = monitor.lock();
    if (!m) return;
    // The run ended inside quiverly_connect on this same thread. That function holds the mutex and
    // repeats its loop when it sees the flag.
    if (qm_start.monitor == m.get()) {
        qm_start.run_ended = true;
        return;
    }
    quiverly_lock lock(m->m_quiverly_mutex);
    // A newer run is under way already: this downloader was replaced while it went.
    if (m->m_quiverly_downloader.lock()) return;
    if (m->m_quiverly_active)
        m->quiverly_connect(lock, engine_id);
    else
        APPLOG(log_level::info) << "quiverly: complete";
}

// ---- the downloader's bookkeeping

void PeerMonitor::quiverly_downloader::clear_active() const {
    if (auto const m = monitor.lock()) {
        quiverly_lock lock(m->m_quiverly_mutex);
        m->m_quiverly_active = false;
    }
}

void PeerMonitor::quiverly_downloader::wait_for_library() const {
    if (auto const m = monitor.lock()) {
        quiverly_lock lock(m->m_quiverly_mutex);
        m->m_quiverly_pending = engine_id;
        m->m_quiverly_active = false;
    }
}

void PeerMonitor::quiverly_downloader::list_again(boost::shared_ptr<quiverly_downloader> const& self) const {
    // Uses the same link and the same downloader, so the requested set carries over and a file is
    // not asked for twice.
    handle.call("emailsAvailable", qm_empty_args(), list_handler{self});
}

void PeerMonitor::quiverly_downloader::request_block(
    boost::shared_ptr<quiverly_downloader> const& self) const {
    // A stored file of 40000 bytes is asked for at offsets 0, 16384 and 32768, each time with size
    // 16384; the last block then has 7232 bytes to give.
    json::object args;
    args[qm_key("hash")] = json::value(stored_hash);
    args[qm_key("offset")] = json::value(static_cast<long long>(received.size()));
    args[qm_key("size")] = json::value(static_cast<long long>(qm_block_size));
    handle.call("fileGetBlock", args, block_handler{self});
}

// ---- the listing

void PeerMonitor::quiverly_downloader::list_handler::operator()(json::object const& reply) const {
    quiverly_downloader& dl = *d;
    long long const code = qm_integer(qm_member(reply, "code"), -1);
    if (code != 0) {
        APPLOG(log_level::warning) << "quiverly: emailsAvailable returned " << code << " ("
                                   << json::value(qm_member(reply, "error")) << ")";
        // Code 10 leaves the run active, so the release of this downloader starts a new run. Other
        // errors end it here, and the callback merely logs.
        if (code != 10) dl.clear_active();
        return;
    }
    json::array items = qm_member(reply, "data").get_safe<json::array>(json::array());
    std::set<json::value> ids;
    for (auto& item : items) {
        // Each item is turned into an object first, so the later get calls cannot meet another
        // type. An item that was none becomes empty, has no id and is passed over.
        item = json::value(qm_object(item));
        json::value const& id = qm_member(item.get<json::object>(), "id");
        if (!id.is_null()) ids.insert(id);
    }
    if (ids.empty()) {
        dl.clear_active();
        return;
    }

    auto const udb = Data::UserDB::get();
    // The user database is needed for the sender links only; its transaction ends before the
    // decrypting and file work starts.
    std::optional<dba::shared_transaction> user_t(std::in_place, *udb);
    boost::shared_ptr<Data::LibDB> lib_ptr;
    try {
        lib_ptr = Data::LibDB::current();
    } catch (std::exception const& e) {
        APPLOG(log_level::info) << "quiverly: library not open (" << e.what() << ")";
        user_t.reset();
        dl.wait_for_library();
        return;
    }
    dba::db_sqlite const lib(*lib_ptr);
    // Held while the listing is worked through, and raised to a writing transaction for each photo
    // or mail. It is released before the run goes on to a download.
    std::optional<dba::upgrade_transaction> lib_t(std::in_place, lib);

    std::set<json::value> known;
    {
        Data::Lib::QuiverlyEmails e(lib);
        known = dba::query_set(e.email_hash, e.email_hash.in(ids));
    }
    // The new items, by their position in the listing.
    std::vector<std::size_t> fresh;
    std::set<std::string> accounts;
    for (std::size_t i = 0; i < items.size(); ++i) {
        json::object const& item = items[i].get<json::object>();
        json::value const& id = qm_member(item, "id");
        // Mails already stored are not read again, but their ids stay in the set and are thus
        // included in the deletion at the end.
        if (id.is_null() || known.count(id)) continue;
        fresh.push_back(i);
        std::string const from = qm_text(qm_member(qm_object(qm_member(item, "header")), "from_account"));
        if (!from.empty()) accounts.insert(from);
    }
    std::map<std::string, std::string> links;
    {
        Data::User::Peers p(*udb);
        links = dba::query_map(p.account_id, p.link_id, p.account_id.in(accounts));
    }
    user_t.reset();

    // For an encrypted file with plain hash P and stored hash S of 5016 bytes, wanted holds P and
    // stored_of maps P to S and 5016. Without readable metadata both hashes are S.
    std::set<std::string> wanted;
    std::map<std::string, qm_stored> stored_of;
    std::vector<std::size_t> readable;
    for (std::size_t const i : fresh) {
        json::object item = items[i].get<json::object>();
        json::object const header = qm_object(qm_member(item, "header"));
        std::string const from = qm_text(qm_member(header, "from_account"));
        // Refers into header, which is why header is a named copy that lives through this pass of
        // the loop.
        json::value const& sealed = qm_member(header, "meta_link");
        std::optional<stdx::binary> meta_key;
        if (!from.empty() && (sealed.is_type<json::string>() || sealed.is_type<json::binary>())) {
            APPLOG(log_level::info) << "quiverly: from account " << from;
            auto const link = links.find(from);
            if (link == links.end()) {
                APPLOG(log_level::warning) << "quiverly: decryption key (link) for account not available";
                // A mail that cannot be opened is left out of readable. It is neither stored nor
                // fetched, so the final deletion does not name it and the service still lists it
                // next time.
                continue;
            }
            try {
                // Two steps of keys: the link id shared with the sender opens meta_link, and the
                // 16-byte key found there opens the metadata of each file of this mail.
                stdx::binary const link_key = comm::ssl::md5_to_bin(link->second);
                stdx::binary const sealed_bytes = *qm_bytes(sealed);
                stdx::binary key =
                    comm::ssl::decrypt_fragment(sealed_bytes.data(), sealed_bytes.size(), link_key);
                if (key.size() != 16) {
                    APPLOG(log_level::warning) << "quiverly: failed to decrypt meta_link";
                    continue;
                }
                APPLOG(log_level::info) << "quiverly: meta_key available";
                meta_key = std::move(key);
            } catch (std::exception const& e) {
                APPLOG(log_level::warning) << "quiverly: exception while decrypting meta_link: " << e.what();
                continue;
            }
        }
        json::array files = qm_member(item, "files").get_safe<json::array>(json::array());
        for (auto& f : files) {
            json::object entry = qm_object(f);
            json::object meta;
            if (meta_key) {
                json::value const& sealed_meta = qm_member(entry, "meta");
                if (sealed_meta.is_type<json::string>() || sealed_meta.is_type<json::binary>()) {
                    try {
                        stdx::binary const bytes = *qm_bytes(sealed_meta);
                        stdx::binary const plain =
                            comm::ssl::decrypt_fragment(bytes.data(), bytes.size(), *meta_key);
                        meta = json::decode(plain).get<json::object>();
                        APPLOG(log_level::info)
                            << "quiverly: meta " << json::indent("  ") << json::value(meta);
                    } catch (std::exception const& e) {
                        APPLOG(log_level::warning)
                            << "quiverly: exception while decrypting meta: " << e.what();
                        // Bad metadata costs only this file its plain hash; the entry's own hash
                        // and size are used below instead.
                        meta = json::object();
                    }
                }
            }
            std::string plain_hash = qm_text(qm_member(meta, "hash"));
            long long plain_size = qm_integer(qm_member(meta, "size"), 0);
            if (plain_hash.empty() || plain_size <= 0) {
                plain_hash = qm_text(qm_member(entry, "hash"));
                plain_size = qm_integer(qm_member(entry, "size"), 0);
            }
            std::string const stored_hash = qm_text(qm_member(entry, "hash"));
            long long const stored_size = qm_integer(qm_member(entry, "size"), 0);
            // The stored size must fit in 32 bits because it is narrowed two lines down. An entry
            // refused here is not fetched, and if it does carry a hash that is not recorded, its
            // mail stays incomplete.
            if (!plain_hash.empty() && plain_size > 0 && !stored_hash.empty() && stored_size > 0 &&
                stored_size <= 0xFFFFFFFFLL) {
                wanted.insert(plain_hash);
                stored_of[plain_hash] = {stored_hash, static_cast<std::uint32_t>(stored_size)};
            }
            // The list keeps the decrypted metadata where it has a hash, because the steps below
            // compare with the plain hashes of recorded files and store this object with the mail.
            if (!qm_member(meta, "hash").is_null())
                f = json::value(std::move(meta));
            else
                f = json::value(std::move(entry));
        }
        item[qm_key("files")] = json::value(std::move(files));
        items[i] = json::value(std::move(item));
        readable.push_back(i);
    }
    APPLOG(log_level::debug) << "files_available: " << wanted.size();

    // Photos the library holds already are copied from it, never fetched.
    {
        Data::Lib::Images im(lib);
        Data::Lib::QuiverlyFiles have_files(lib);
        dba::query(dba::select_set(im),
                   im.present && im.file_hash.in(wanted) &&
                       im.file_hash.notIn(dba::subquery(dba::select(have_files.file_hash))));
        struct copy_row {
            Data::Lib::ImageId id;
            unsigned long size;
            std::string hash;
        };
        // The rows are read out completely before the loop, which runs other statements and writes
        // to the same library.
        std::vector<copy_row> rows;
        for (; im.current_row() < im.rows(); ++im)
            rows.push_back({im.imageid.get(), im.file_size.get(), im.file_hash.get()});
        for (auto const& row : rows) {
            json::binary const bytes = Data::Lib::ImagesFiles(lib).loadFile(row.id, row.size, row.hash);
            // A photo that cannot be copied is not an error: it gets no row, is therefore still
            // wanted below, and is fetched from the service.
            if (bytes.size() == 0) continue;
            stdx::binary thumbnail;
            try {
                thumbnail = Data::Lib::ImagesThumbnails(lib).get_thumbnail(row.id, json::object());
            } catch (std::exception const& e) {
                APPLOG(log_level::warning)
                    << "quiverly: no thumbnail of image " << row.hash << ": " << e.what();
                continue;
            }
            if (thumbnail.size() == 0) continue;
            std::filesystem::path const folder = qm_folder(lib);
            std::string const name = Data::Lib::QuiverlyFiles::file_name(row.hash);
            // The copy is written under a temporary name and moved at the end, so the final name
            // does not show a half-written photo.
            std::filesystem::path const temporary = folder / (name + ".tmp");
            if (!qm_write(temporary, bytes.data(), bytes.size())) {
                APPLOG(log_level::warning) << "quiverly: error while writing to: " << temporary.string();
                // The library transaction is released first, then the run is ended. The deletion
                // is not reached, so the mails stay at the service.
                lib_t.reset();
                dl.clear_active();
                return;
            }
            dba::unique_transaction w(*lib_t);
            Data::Lib::QuiverlyFiles qf(lib);
            qf.file_hash.set(row.hash);
            qf.file_size.set(row.size);
            qf.insert();
            Data::Lib::QuiverlyThumbnails qt(lib);
            qt.file_hash.set(row.hash);
            qt.file_thumbnail.set(thumbnail);
            qt.insertOrIgnore();
            APPLOG(log_level::debug) << "quiverly: image " << row.hash << " copied from library to "
                                     << (folder / name).string();
            std::error_code ec;
            std::filesystem::remove(folder / name, ec);
            // The move comes before the commit and throws on failure, so the two rows are not
            // committed for a photo that is not in place.
            std::filesystem::rename(temporary, folder / name);
            w.commit();
        }
    }

    // Mails whose files are all present are stored, each in a transaction of its own.
    std::set<std::string> have;
    {
        Data::Lib::QuiverlyFiles qf(lib);
        have = dba::query_set(qf.file_hash);
    }
    for (std::size_t const i : readable) {
        json::object const& item = items[i].get<json::object>();
        json::array const files = qm_member(item, "files").get_safe<json::array>(json::array());
        // A mail is complete when each file that has a hash is recorded. With files P1 and P2 and
        // only P1 recorded it waits; a mail without files is complete at once.
        bool complete = true;
        for (auto const& f : files) {
            std::string const hash = qm_text(qm_member(qm_object(f), "hash"));
            if (!hash.empty() && !have.count(hash)) complete = false;
        }
        if (!complete) continue;
        json::object const header = qm_object(qm_member(item, "header"));
        // Seconds since the epoch. An absent or non-positive value gives the present time in UTC.
        long long const udate = qm_integer(qm_member(header, "udate"), 0);
        boost::posix_time::ptime const at =
            udate > 0 ? boost::posix_time::from_time_t(static_cast<std::time_t>(udate))
                      : boost::posix_time::second_clock::universal_time();
        // A mail that fails to insert does not stop the others. It has no row afterwards, so it is
        // not named in the deletion.
        try {
            dba::unique_transaction w(*lib_t);
            Data::Lib::QuiverlyEmails e(lib);
            e.email_hash.set(qm_member(item, "id"));
            e.header.set(header);
            e.date_received.set(at);
            // Fills emailid with the key of the new row, which the file rows below refer to.
            e.insert(&e.emailid);
            Data::Lib::EmailId const email = e.emailid.get();
            for (auto const& f : files) {
                json::object const entry = qm_object(f);
                std::string const hash = qm_text(qm_member(entry, "hash"));
                if (hash.empty()) continue;
                Data::Lib::QuiverlyEmailsFiles ef(lib);
                ef.emailid.set(email);
                ef.file_hash.set(hash);
                ef.file_metadata.set(entry);
                ef.insert();
            }
            w.commit();
        } catch (std::exception const& e) {
            APPLOG(log_level::warning)
                << "quiverly: exception while inserting email " << json::value(qm_member(item, "id")) << ": "
                << e.what() << " (ignored)";
        }
    }

    // The next file to fetch, in ascending order of plain hash; each is requested once per run.
    for (std::string const& plain : wanted) {
        if (have.count(plain)) continue;
        qm_stored const& where = stored_of.at(plain);
        // If A and B are wanted and the download of A fails, the next listing still finds A
        // unrecorded but already requested, and moves on to B. A gets another chance in a later
        // run.
        if (dl.requested.count(where.hash)) continue;
        dl.requested.insert(where.hash);
        dl.plain_hash = plain;
        dl.stored_hash = where.hash;
        dl.stored_size = where.size;
        APPLOG_ASSERT(dl.stored_size > 0);
        dl.received.clear();
        // No library transaction stays open while blocks travel.
        lib_t.reset();
        dl.request_block(d);
        return;
    }

    // Asks the table again instead of using the listing, so mails that are unreadable, incomplete
    // or failed to insert are left at the service. The list can be empty; the call is made all the
    // same.
    json::array deleted;
    {
        Data::Lib::QuiverlyEmails e(lib);
        for (auto const& id : dba::query_set(e.email_hash, e.email_hash.in(ids)))
            deleted.push_back(id);
    }
    json::object args;
    args[qm_key("ids")] = json::value(std::move(deleted));
    // The reply is not waited for, and the handler holds no share of the downloader, so the run
    // ends when this function returns.
    dl.handle.call("emailsDelete", args, &PeerMonitor::dummy_handler);
    lib_t.reset();
    // Both values change under one lock, so another thread cannot see the run ended while its
    // engine still looks pending.
    if (auto const m = dl.monitor.lock()) {
        quiverly_lock lock(m->m_quiverly_mutex);
        m->m_quiverly_pending.clear();
        m->m_quiverly_active = false;
    }
}

// ---- the file download

void PeerMonitor::quiverly_downloader::block_handler::operator()(json::object const& reply) const {
    quiverly_downloader& dl = *d;
    long long const code = qm_integer(qm_member(reply, "code"), -1);
    if (code != 0) {
        APPLOG(log_level::warning) << "quiverly: fileGetBlock returned " << code << " ("
                                   << json::value(qm_member(reply, "error")) << ")";
        // The file is given up for this run: its hash stays in requested, and the new listing goes
        // on with the next one.
        dl.received.clear();
        dl.list_again(d);
        return;
    }
    std::optional<stdx::binary> block;
    try {
        // Turning a text into bytes can throw; a malformed text is handled like a reply without
        // data.
        block = qm_bytes(qm_member(reply, "data"));
    } catch (std::exception const&) {
        block.reset();
    }
    // An empty block must end the download, since the same offset would otherwise be asked for
    // again without end.
    if (!block || block->size() == 0) {
        APPLOG(log_level::warning) << "quiverly: fileGetBlock returned no data";
        dl.received.clear();
        dl.list_again(d);
        return;
    }
    dl.received.append(reinterpret_cast<char const*>(block->data()), block->size());
    // With 40000 bytes stored, the length goes 16384, 32768, 40000 and then falls through. Surplus
    // bytes also get past this test and are caught by the hash.
    if (dl.received.size() < dl.stored_size) {
        dl.request_block(d);
        return;
    }
    std::string bytes;
    // Takes the bytes out and leaves received empty, so the returns below need not clear it.
    bytes.swap(dl.received);
    if (qm_tiger(bytes.data(), bytes.size()) != dl.stored_hash) {
        APPLOG(log_level::warning) << "quiverly: incorrect hash: expected " << dl.stored_hash;
        dl.list_again(d);
        return;
    }
    stdx::binary plain;
    if (dl.stored_hash != dl.plain_hash) {
        try {
            plain = Data::Lib::Images::decrypt_fragment(stdx::binary(bytes), dl.plain_hash);
        } catch (std::exception const& e) {
            APPLOG(log_level::warning)
                << "quiverly: failed to decrypt file " << dl.stored_hash << " (" << e.what() << ")";
            dl.list_again(d);
            return;
        }
    } else {
        plain = stdx::binary(std::move(bytes));
    }
    boost::shared_ptr<Data::LibDB> lib_ptr;
    try {
        lib_ptr = Data::LibDB::current();
    } catch (std::exception const& e) {
        APPLOG(log_level::info) << "quiverly: library not open (" << e.what() << ")";
        // The library was closed during the download. The bytes are dropped, and the run started
        // later by quiverly_check fetches the file again.
        dl.wait_for_library();
        return;
    }
    dba::db_sqlite const lib(*lib_ptr);
    std::filesystem::path const path = qm_folder(lib) / Data::Lib::QuiverlyFiles::file_name(dl.plain_hash);
    APPLOG(log_level::debug) << "quiverly: writing " << path.string();
    // Written straight to the final name: until the row below is committed nothing counts the file
    // as present, and a further attempt removes it and writes it anew.
    if (!qm_write(path, plain.data(), plain.size())) {
        APPLOG(log_level::warning) << "quiverly: error while writing to: " << path.string();
        dl.list_again(d);
        return;
    }
    stdx::binary thumbnail;
    try {
        thumbnail = qm_thumbnail(path);
    } catch (boost::exception const& e) {
        APPLOG(log_level::warning) << "quiverly: failed to load image " << path.string() << ": "
                                   << boost::diagnostic_information(e);
        thumbnail = stdx::binary();
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << "quiverly: failed to load image " << path.string() << ": " << e.what();
        thumbnail = stdx::binary();
    }
    {
        // The file is on disk by now. Its row and its thumbnail are committed together, and a
        // photo that cannot be decoded is still recorded, with the state no_thumbnail, so that its
        // mail can be completed.
        dba::unique_transaction w(lib);
        Data::Lib::QuiverlyFiles qf(lib);
        qf.file_hash.set(dl.plain_hash);
        qf.file_size.set(plain.size());
        if (thumbnail.size() == 0) qf.file_state.set(Data::Lib::QuiverlyFiles::no_thumbnail);
        qf.insert();
        if (thumbnail.size() > 0) {
            Data::Lib::QuiverlyThumbnails qt(lib);
            qt.file_hash.set(dl.plain_hash);
            qt.file_thumbnail.set(thumbnail);
            qt.insertOrIgnore();
        }
        w.commit();
    }
    // The new listing finds this file recorded, stores the mails that waited for it and chooses
    // the next file.
    dl.list_again(d);
}

} // namespace Logic
