// Receiving photo mail, in process: the monitor's runs against a scripted photo-mail service behind the
// monitor's link source, on a library of the library session fixture. The service answers on a thread
// of its own, as a peer connection does, and tells the test when the chain of calls has stopped.

#include "library_session_fixture.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/Keys.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_QuiverlyFiles.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/PeerMonitor.hpp"
#include "comm/ssl.hpp"
#include "cvext/Image.hpp"
#include "icache/tiger.hpp"
#include "json/amf3.hpp"
#include "json/json_encoder.hpp"

#include <gtest/gtest.h>
#include <opencv2/core/core_c.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peer_monitor_quiverly_test {

namespace {

namespace fs = std::filesystem;
using Data::Lib::Images;

json::string key(char const* k) {
    return json::string(k);
}

std::string text(json::value const& v) {
    return v.get_safe<json::string>(json::string()).str();
}

std::string tiger_text(std::string const& bytes) {
    tiger_ctx ctx;
    tiger_init(ctx);
    tiger_update(ctx, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return tiger_base64(tiger_final(ctx));
}

std::string as_string(stdx::binary const& b) {
    return std::string(reinterpret_cast<char const*>(b.data()), b.size());
}

// A JPEG of the size and grey level.
std::string jpeg(int width, int height, int level) {
    boost::shared_ptr<IplImage> img = cvCreateSharedImage(width, height, 8, 3);
    cvSet(img.get(), cvScalarAll(level));
    return as_string(Image(img).SaveJPEGData(85));
}

// A photo as the sender makes it: the whole file encrypted under its own hash, its meta document sealed
// with the mail's key.
struct sent_file {
    std::string plain, plain_hash, cipher, cipher_hash;
    json::object entry;
};

sent_file seal_file(std::string const& plain, stdx::binary const& meta_key, json::object meta = {}) {
    sent_file s;
    s.plain = plain;
    json::object f;
    f[json::string(Keys::plaintext)] = json::value(json::binary(plain));
    Images::encrypt_whole(f);
    s.plain_hash = text(f[json::string(Keys::plainhash)]);
    s.cipher = as_string(f[json::string(Keys::ciphertext)].get<json::binary>());
    s.cipher_hash = text(f[json::string(Keys::cipherhash)]);
    meta[key("hash")] = json::value(s.plain_hash);
    meta[key("size")] = json::value(static_cast<long long>(plain.size()));
    stdx::binary const amf = json::encode_amf3(json::value(meta));
    s.entry[key("hash")] = json::value(s.cipher_hash);
    s.entry[key("size")] = json::value(static_cast<long long>(s.cipher.size()));
    s.entry[key("meta")] = json::value(comm::ssl::encrypt_fragment(amf.data(), amf.size(), meta_key));
    return s;
}

stdx::binary seal_key(stdx::binary const& meta_key, std::string const& link_id) {
    return comm::ssl::encrypt_fragment(meta_key.data(), meta_key.size(), comm::ssl::md5_to_bin(link_id));
}

// The photo-mail service as the receiver sees it: mails waiting for this account, stored files by their
// stored hash, every call in order. Replies go out on the service's own thread.
class scripted_service {
  public:
    struct call_record {
        std::string method;
        json::object args;
    };

    scripted_service() : worker_([this] { loop(); }) {}
    ~scripted_service() {
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }

    Logic::PeerMonitor::peer_link link() {
        Logic::PeerMonitor::peer_link l;
        l.call = [this](std::string const& method, json::object const& args,
                        boost::function<void(json::object const&)> handler) {
            if (throw_at_once) throw std::runtime_error("connection refused at once");
            std::lock_guard<std::mutex> lk(m_);
            calls_.push_back({method, args});
            queue_.push_back({method, args, std::move(handler)});
            cv_.notify_all();
        };
        return l;
    }

    void add_mail(json::value const& id, json::object header, json::array files) {
        std::lock_guard<std::mutex> lk(m_);
        json::object item;
        item[key("id")] = id;
        item[key("header")] = json::value(std::move(header));
        item[key("files")] = json::value(std::move(files));
        mails_.push_back(json::value(std::move(item)));
    }
    void add_raw_item(json::value const& item) {
        std::lock_guard<std::mutex> lk(m_);
        mails_.push_back(item);
    }
    void put_file(std::string const& hash, std::string const& bytes) {
        std::lock_guard<std::mutex> lk(m_);
        files_[hash] = bytes;
    }

    // Waits until no call is outstanding and the last reply function has let go.
    bool wait_idle() {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(60), [this] { return queue_.empty() && !busy_; });
    }

    std::vector<call_record> calls() {
        std::lock_guard<std::mutex> lk(m_);
        return calls_;
    }
    std::vector<std::string> methods() {
        std::vector<std::string> out;
        for (auto const& c : calls())
            out.push_back(c.method);
        return out;
    }
    void clear_calls() {
        std::lock_guard<std::mutex> lk(m_);
        calls_.clear();
    }
    std::size_t mails_left() {
        std::lock_guard<std::mutex> lk(m_);
        return mails_.size();
    }

    // Scripts: the code that the next listings answer (one per listing, then success), a block answered
    // empty, a listing answered with this data instead of the mails, the deletes ignored.
    std::deque<long long> listing_codes;
    bool empty_blocks = false;
    std::optional<json::value> listing_data;
    bool ignore_deletes = false;
    bool throw_at_once = false;
    // Runs on the service's thread before it answers a block request.
    std::function<void()> before_block;

  private:
    struct pending {
        std::string method;
        json::object args;
        boost::function<void(json::object const&)> handler;
    };

    json::object answer(pending const& p) {
        json::object reply;
        reply[key("code")] = json::value(0LL);
        if (p.method == "emailsAvailable") {
            if (!listing_codes.empty()) {
                long long const code = listing_codes.front();
                listing_codes.pop_front();
                if (code != 0) {
                    reply[key("code")] = json::value(code);
                    reply[key("error")] = json::value("scripted");
                    return reply;
                }
            }
            reply[key("data")] = listing_data ? *listing_data : json::value(mails_);
        } else if (p.method == "fileGetBlock") {
            std::string const hash = text(p.args[key("hash")]);
            long long const offset = p.args[key("offset")].get<long long>();
            long long const size = p.args[key("size")].get<long long>();
            auto it = files_.find(hash);
            if (it == files_.end()) {
                reply[key("code")] = json::value(404LL);
                reply[key("error")] = json::value("no such file");
                return reply;
            }
            std::string block = empty_blocks ? std::string() : it->second.substr(offset, size);
            reply[key("data")] = json::value(json::binary(block));
        } else if (p.method == "emailsDelete") {
            if (!ignore_deletes) {
                std::set<json::value> ids;
                for (auto const& id : p.args[key("ids")].get<json::array>())
                    ids.insert(id);
                json::array left;
                for (auto const& m : mails_)
                    if (!m.is_type<json::object>() || !ids.count(m.get<json::object>()[key("id")]))
                        left.push_back(m);
                mails_ = std::move(left);
            }
            reply[key("data")] = json::value();
        }
        return reply;
    }

    void loop() {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
            if (stop_ && queue_.empty()) return;
            pending p = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            if (p.method == "fileGetBlock" && before_block) {
                lk.unlock();
                before_block();
                lk.lock();
            }
            json::object const reply = answer(p);
            lk.unlock();
            p.handler(reply);
            p = pending(); // the reply function lets go here, which may end the run
            lk.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<pending> queue_;
    std::vector<call_record> calls_;
    json::array mails_;
    std::map<std::string, std::string> files_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread worker_;
};

struct mail_monitor : Logic::PeerMonitor {};

struct quiverly_fixture : library_session_fixture::library_session {
    scripted_service service;
    boost::shared_ptr<Logic::PeerMonitor> monitor{new mail_monitor};
    dba::db_sqlite user;
    stdx::binary meta_key = comm::ssl::random_bytes(16);
    std::string const link_id = "link-of-ann-and-me";

    quiverly_fixture() {
        library_session_fixture::start_event_threads();
        user = *Data::UserDB::get();
        user_sql("INSERT INTO peers(peerid, account_id, link_id, link_hash, peer_state) VALUES "
                 "(1, 'acct-ann', '" +
                 link_id + "', 'H1', 0)");
        set_enabled(json::value(true));
        Logic::PeerMonitor::set_peer_link_source([this](std::string const& engine, bool) {
            engines.push_back(engine);
            return service.link();
        });
        log.start();
    }
    ~quiverly_fixture() {
        Logic::PeerMonitor::set_peer_link_source({});
        monitor.reset();
        user = dba::db_sqlite();
    }

    void user_sql(std::string const& sql) {
        dba::unique_transaction t(user);
        t.read_handle().exec(sql);
        t.commit();
    }
    void set_enabled(json::value const& v) {
        dba::unique_transaction t(user);
        Data::User::Config(user).setValue(Data::User::ConfigKeys::remote_quiverly_enabled, v);
        t.commit();
    }

    json::object header(std::string const& from = "acct-ann", long long udate = 1600000000) {
        json::object h;
        h[key("from_account")] = json::value(from);
        h[key("meta_link")] = json::value(seal_key(meta_key, link_id));
        h[key("udate")] = json::value(udate);
        return h;
    }
    // Puts the mail at the service, with its files stored as sent.
    void mail(std::string const& id, std::vector<sent_file> const& files, json::object const& h) {
        json::array entries;
        for (auto const& f : files) {
            entries.push_back(json::value(f.entry));
            service.put_file(f.cipher_hash, f.cipher);
        }
        service.add_mail(json::value(id), h, std::move(entries));
    }
    void mail(std::string const& id, std::vector<sent_file> const& files) { mail(id, files, header()); }

    // A notice from the service, and the run it starts until its chain of calls stops.
    void notice() {
        json::array ids;
        ids.push_back(json::value(Identity::photo_mail_engine_id));
        monitor->quiverly_available(ids, json::object());
        ASSERT_TRUE(service.wait_idle());
    }

    fs::path folder_path() const { return library_session::folder.path(); }
    fs::path folder() const { return folder_path() / "lib" / Identity::library_data_folder / "quiverly"; }
    std::string stored(std::string const& plain_hash) const {
        std::ifstream in(folder() / Data::Lib::QuiverlyFiles::file_name(plain_hash), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string count(std::string const& table) { return rows("SELECT count(*) FROM " + table); }

    std::vector<std::string> engines;
};

} // namespace

// A mail with two photos: each is fetched block by block (16400 encrypted bytes take two blocks), checked,
// decrypted and written under the engine's name of its plain hash with a thumbnail; the mail is stored
// with its decrypted meta documents, and only then deleted at the service.
TEST(PeerMonitorQuiverly, ReceivesStoresAndThenDeletes) {
    quiverly_fixture f;
    std::string big = jpeg(160, 120, 90);
    json::object meta;
    meta[key("caption")] = json::value("at the lake");
    sent_file const a = seal_file(big, f.meta_key, meta);
    sent_file const b = seal_file(jpeg(40, 300, 200), f.meta_key);
    f.mail("mail-1", {a, b});
    f.notice();

    EXPECT_EQ(f.stored(a.plain_hash), a.plain);
    EXPECT_EQ(f.stored(b.plain_hash), b.plain);
    EXPECT_EQ(f.rows("SELECT email_hash, date_received FROM quiverly_emails"),
              "\"mail-1\"|20200913T122640\n");
    std::string const ab = a.plain_hash < b.plain_hash ? a.plain_hash : b.plain_hash;
    EXPECT_EQ(f.count("quiverly_email_files"), "2\n");
    EXPECT_NE(
        f.rows("SELECT file_metadata FROM quiverly_email_files WHERE file_hash = '" + a.plain_hash + "'")
            .find("at the lake"),
        std::string::npos);
    EXPECT_EQ(
        f.rows("SELECT file_size, file_state FROM quiverly_files WHERE file_hash = '" + a.plain_hash + "'"),
        std::to_string(a.plain.size()) + "|1\n");
    // Thumbnails within 200 x 200.
    for (auto const* s : {&a, &b}) {
        std::string const thumb = f.rows(
            "SELECT hex(file_thumbnail) FROM quiverly_thumbs WHERE file_hash = '" + s->plain_hash + "'");
        ASSERT_FALSE(thumb.empty());
    }
    {
        dba::shared_transaction t(f.db);
        sqlite::stmt s = t.read_handle().prepare("SELECT file_thumbnail FROM quiverly_thumbs");
        while (sqlite::step(s)) {
            std::string blob;
            sqlite::column_text(blob, s, 0);
            Image const img = Image::LoadJPEGData(blob.data(), blob.size());
            EXPECT_LE(img.pixels->width, 200);
            EXPECT_LE(img.pixels->height, 200);
        }
    }

    // The calls: list, the first file's blocks from offset 0, list, the next file, list, delete last.
    std::vector<std::string> offsets;
    for (auto const& c : f.service.calls())
        offsets.push_back(c.method == "fileGetBlock"
                              ? c.method + "@" + std::to_string(c.args[key("offset")].get<long long>())
                              : c.method);
    std::size_t const first_blocks = (ab == a.plain_hash ? a : b).cipher.size() > 16384 ? 2 : 1;
    std::size_t const second_blocks = (ab == a.plain_hash ? b : a).cipher.size() > 16384 ? 2 : 1;
    std::vector<std::string> expected{"emailsAvailable"};
    for (std::size_t i = 0; i < first_blocks; ++i)
        expected.push_back("fileGetBlock@" + std::to_string(i * 16384));
    expected.push_back("emailsAvailable");
    for (std::size_t i = 0; i < second_blocks; ++i)
        expected.push_back("fileGetBlock@" + std::to_string(i * 16384));
    expected.push_back("emailsAvailable");
    expected.push_back("emailsDelete");
    EXPECT_EQ(offsets, expected);
    EXPECT_EQ(session_test::text_of(f.service.calls().back().args[key("ids")]), R"(["mail-1"])");
    EXPECT_EQ(f.service.mails_left(), 0u);
    EXPECT_NE(f.logged().find("quiverly: complete"), std::string::npos);
    EXPECT_EQ(f.engines, std::vector<std::string>{Identity::photo_mail_engine_id});
}

// Two mails that share a photo fetch it once and are both stored; a mail whose stored file does not hash
// right stays at the service and is stored by a later run once the service holds the right bytes.
TEST(PeerMonitorQuiverly, SharedFilesOnceAndBadFilesStay) {
    quiverly_fixture f;
    sent_file const shared = seal_file(jpeg(30, 20, 60), f.meta_key);
    sent_file const bad = seal_file(jpeg(20, 30, 160), f.meta_key);
    f.mail("m1", {shared});
    f.mail("m2", {shared});
    f.mail("m3", {bad});
    std::string flipped = bad.cipher;
    flipped[5] = static_cast<char>(flipped[5] ^ 1);
    f.service.put_file(bad.cipher_hash, flipped);
    f.notice();

    int fetched_shared = 0;
    for (auto const& c : f.service.calls())
        if (c.method == "fileGetBlock" && text(c.args[key("hash")]) == shared.cipher_hash &&
            c.args[key("offset")].get<long long>() == 0)
            ++fetched_shared;
    EXPECT_EQ(fetched_shared, 1);
    EXPECT_EQ(f.rows("SELECT email_hash FROM quiverly_emails ORDER BY 1"), "\"m1\"\n\"m2\"\n");
    EXPECT_NE(f.logged().find("quiverly: incorrect hash: expected " + bad.cipher_hash), std::string::npos);
    EXPECT_EQ(session_test::text_of(f.service.calls().back().args[key("ids")]), R"(["m1","m2"])");
    EXPECT_EQ(f.service.mails_left(), 1u);
    EXPECT_FALSE(fs::exists(f.folder() / Data::Lib::QuiverlyFiles::file_name(bad.plain_hash)));

    f.service.put_file(bad.cipher_hash, bad.cipher);
    f.notice();
    EXPECT_EQ(f.rows("SELECT email_hash FROM quiverly_emails ORDER BY 1"), "\"m1\"\n\"m2\"\n\"m3\"\n");
    EXPECT_EQ(f.stored(bad.plain_hash), bad.plain);
    EXPECT_EQ(f.service.mails_left(), 0u);
    EXPECT_EQ(f.count("quiverly_files"), "2\n");
}

// What the service may answer wrongly, as a table: each case ends the run with nothing half-received
// stored and the mail left at the service.
TEST(PeerMonitorQuiverly, BadRepliesStoreNothing) {
    struct row {
        char const* name;
        std::function<void(quiverly_fixture&, sent_file const&)> script;
        char const* logged;
        bool mail_stays;
    };
    row const rows[] = {
        {"listing not an array",
         [](quiverly_fixture& f, sent_file const&) { f.service.listing_data = json::value("nonsense"); }, "",
         true},
        {"items that are not objects",
         [](quiverly_fixture& f, sent_file const&) {
             json::array a;
             a.push_back(json::value(7LL));
             a.push_back(json::value());
             f.service.listing_data = json::value(a);
         },
         "", true},
        {"sender without a peer row",
         [](quiverly_fixture& f, sent_file const& s) { f.mail("x", {s}, f.header("acct-stranger")); },
         "quiverly: decryption key (link) for account not available", true},
        {"sealed key that does not open",
         [](quiverly_fixture& f, sent_file const& s) {
             json::object h = f.header();
             h[key("meta_link")] = json::value(json::binary(std::string(32, 'z')));
             f.mail("x", {s}, h);
         },
         "meta_link", true},
        {"empty blocks",
         [](quiverly_fixture& f, sent_file const& s) {
             f.service.empty_blocks = true;
             f.mail("x", {s});
         },
         "quiverly: fileGetBlock returned no data", true},
        {"listing error",
         [](quiverly_fixture& f, sent_file const& s) {
             f.service.listing_codes = {3};
             f.mail("x", {s});
         },
         "quiverly: emailsAvailable returned 3", true},
        {"file unknown to the service",
         [](quiverly_fixture& f, sent_file const& s) {
             json::array entries;
             entries.push_back(json::value(s.entry));
             f.service.add_mail(json::value("x"), f.header(), entries);
         },
         "quiverly: fileGetBlock returned 404", true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        quiverly_fixture f;
        sent_file const s = seal_file(jpeg(16, 16, 100), f.meta_key);
        r.script(f, s);
        f.notice();
        EXPECT_EQ(f.count("quiverly_emails"), "0\n");
        EXPECT_EQ(f.count("quiverly_files"), "0\n");
        EXPECT_NE(f.logged().find(r.logged), std::string::npos) << f.logged();
        if (r.mail_stays && !f.service.listing_data) {
            EXPECT_EQ(f.service.mails_left(), 1u);
        }
        for (auto const& c : f.service.calls()) {
            if (c.method == "emailsDelete") {
                EXPECT_EQ(session_test::text_of(c.args[key("ids")]), "[]");
            }
        }
    }
}

// A meta document that does not open leaves the entry without meta: the file is kept as the service
// stored it, under its stored hash.
TEST(PeerMonitorQuiverly, EntryWithoutMetaKeptAsStored) {
    quiverly_fixture f;
    sent_file s = seal_file(jpeg(16, 16, 30), f.meta_key);
    s.entry[key("meta")] = json::value(json::binary(std::string(48, 'q')));
    f.mail("m", {s});
    f.notice();
    EXPECT_NE(f.logged().find("quiverly: exception while decrypting meta: "), std::string::npos);
    EXPECT_EQ(f.stored(s.cipher_hash), s.cipher);
    EXPECT_EQ(f.rows("SELECT file_hash FROM quiverly_email_files"), s.cipher_hash + "\n");
    EXPECT_EQ(f.rows("SELECT file_state FROM quiverly_files"), "2\n"); // ciphertext is no image
}

// The start of runs: the setting, the sender, a run while one is going, a lost connection, the library.
TEST(PeerMonitorQuiverly, RunsStartAsTheNoticesAndLibrarySay) {
    {
        quiverly_fixture f;
        f.set_enabled(json::value(false));
        f.notice();
        EXPECT_TRUE(f.service.calls().empty());
        EXPECT_NE(f.logged().find("quiverly: disabled by user setting"), std::string::npos);
    }
    {
        quiverly_fixture f;
        json::array ids;
        ids.push_back(json::value("0123456789012345678901234567890123456789"));
        f.monitor->quiverly_available(ids, json::object());
        EXPECT_TRUE(f.service.calls().empty());
        EXPECT_NE(f.logged().find("quiverly: received notification from unknown peer"), std::string::npos);
    }
    {
        // The service id at a later position: the run goes to the first id.
        quiverly_fixture f;
        json::array ids;
        ids.push_back(json::value("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
        ids.push_back(json::value(Identity::photo_mail_engine_id));
        f.monitor->quiverly_available(ids, json::object());
        ASSERT_TRUE(f.service.wait_idle());
        EXPECT_EQ(f.engines, std::vector<std::string>{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"});
    }
    {
        // Code 10: a new run at once.
        quiverly_fixture f;
        f.service.listing_codes = {10};
        f.mail("m", {seal_file(jpeg(8, 8, 1), f.meta_key)});
        f.notice();
        EXPECT_EQ(f.engines.size(), 2u);
        EXPECT_EQ(f.count("quiverly_emails"), "1\n");
    }
    {
        // No library: the run waits, and a library change resumes it.
        quiverly_fixture f;
        f.mail("m", {seal_file(jpeg(8, 8, 1), f.meta_key)});
        f.db = dba::db_sqlite();
        f.lib.reset();
        Data::LibDB::close();
        f.notice();
        EXPECT_NE(f.logged().find("quiverly: library not open"), std::string::npos);
        EXPECT_EQ(f.service.methods(), std::vector<std::string>{"emailsAvailable"});
        f.lib = Data::LibDB::open(f.folder_path() / "lib", true);
        f.db = dba::db_sqlite(*f.lib);
        f.monitor->quiverly_check();
        ASSERT_TRUE(f.service.wait_idle());
        EXPECT_EQ(f.count("quiverly_emails"), "1\n");
        EXPECT_EQ(f.service.mails_left(), 0u);
    }
    {
        // The listing call failing at once: one WARNING, back to idle, and the next notice runs.
        quiverly_fixture f;
        f.service.throw_at_once = true;
        f.notice();
        EXPECT_NE(f.logged().find("quiverly: emailsAvailable failed: connection refused at once"),
                  std::string::npos);
        f.service.throw_at_once = false;
        f.mail("m", {seal_file(jpeg(8, 8, 1), f.meta_key)});
        f.notice();
        EXPECT_EQ(f.count("quiverly_emails"), "1\n");
    }
}

// Mails stored in a run whose delete never reached the service come back in the next listing: they are
// not stored again, and the delete names them.
TEST(PeerMonitorQuiverly, StoredMailsAreNeverStoredTwice) {
    quiverly_fixture f;
    sent_file const s = seal_file(jpeg(24, 24, 77), f.meta_key);
    f.mail("m", {s});
    f.service.ignore_deletes = true;
    f.notice();
    EXPECT_EQ(f.service.mails_left(), 1u);
    f.service.ignore_deletes = false;
    f.service.clear_calls();
    f.notice();
    EXPECT_EQ(f.service.methods(), (std::vector<std::string>{"emailsAvailable", "emailsDelete"}));
    EXPECT_EQ(f.count("quiverly_emails"), "1\n");
    EXPECT_EQ(f.count("quiverly_email_files"), "1\n");
    EXPECT_EQ(f.service.mails_left(), 0u);
}

// A photo the library holds already is copied from its file, with the library's thumbnail, and never
// fetched.
TEST(PeerMonitorQuiverly, LibraryPhotosAreCopied) {
    quiverly_fixture f;
    std::string const photo = jpeg(50, 40, 120);
    std::string const hash = tiger_text(photo);
    std::ofstream(f.folder_path() / "lib" / "held.jpg", std::ios::binary) << photo;
    f.exec(
        "INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, image_date, present, "
        "add_date) VALUES (1, " +
        std::to_string(photo.size()) + ", '" + hash +
        "', 50, 40, '20200101T000000', 1, '20200101T000000');"
        "INSERT INTO image_files (file_path, imageid) VALUES ('held.jpg', 1);"
        "INSERT INTO image_thumbnails (imageid, serial_number, image_thumbnail, version) VALUES "
        "(1, 0, X'FFD8FFD9', 2);");
    sent_file const s = seal_file(photo, f.meta_key);
    f.mail("m", {s});
    f.notice();
    for (auto const& c : f.service.calls()) {
        EXPECT_NE(c.method, "fileGetBlock");
    }
    EXPECT_EQ(f.stored(hash), photo);
    EXPECT_FALSE(fs::exists(f.folder() / (Data::Lib::QuiverlyFiles::file_name(hash) + ".tmp")));
    EXPECT_EQ(f.rows("SELECT hex(file_thumbnail) FROM quiverly_thumbs"), "FFD8FFD9\n");
    EXPECT_EQ(f.count("quiverly_emails"), "1\n");
}

// A library closed while a file is being fetched: the bytes are dropped and the run waits; once a library
// is open again the file is fetched anew from offset 0 and the mail is stored once.
TEST(PeerMonitorQuiverly, LibraryClosedDuringAFetch) {
    quiverly_fixture f;
    sent_file const s = seal_file(jpeg(120, 120, 40), f.meta_key);
    f.mail("m", {s});
    bool closed = false;
    f.service.before_block = [&] {
        if (closed) return;
        closed = true;
        f.db = dba::db_sqlite();
        f.lib.reset();
        Data::LibDB::close();
    };
    f.notice();
    EXPECT_NE(f.logged().find("quiverly: library not open"), std::string::npos);
    EXPECT_EQ(f.service.mails_left(), 1u);
    f.lib = Data::LibDB::open(f.folder_path() / "lib", true);
    f.db = dba::db_sqlite(*f.lib);
    f.service.clear_calls();
    f.monitor->quiverly_check();
    ASSERT_TRUE(f.service.wait_idle());
    std::vector<std::string> const methods = f.service.methods();
    ASSERT_GE(methods.size(), 2u);
    EXPECT_EQ(methods[1], "fileGetBlock");
    EXPECT_EQ(f.service.calls()[1].args[key("offset")].get<long long>(), 0);
    EXPECT_EQ(f.stored(s.plain_hash), s.plain);
    EXPECT_EQ(f.count("quiverly_emails"), "1\n");
    EXPECT_EQ(f.service.mails_left(), 0u);
}

} // namespace peer_monitor_quiverly_test
