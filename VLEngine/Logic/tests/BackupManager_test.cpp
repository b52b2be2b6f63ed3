// Online backup against the stand-in backup server (tools/backup_server, Debian's python3, written apart
// from comm): the session, hold tokens and idle shutdown, the manager's endpoints and retries, and the
// upload pass end to end. The stand-in checks every uploaded byte against its offered hash and journals
// each call; stored fragments are decrypted with the openssl CLI under the plaintext hashes that python's
// sqlite3 reads from the library (tools/backup_server/fragments.py), and compared with the photo files.

#include "backup_test_support.hpp"
#include "library_session_fixture.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/UserConfig.hpp"
#include "Logic/BackupConnection.hpp"
#include "Logic/BackupManager.hpp"
#include "comm/event_pool.hpp"
#include "dba/transaction.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

namespace backup_manager_test_cases {

namespace {

using account_test::fixture;
using backup_test::closed_port;
using backup_test::pattern_bytes;
using backup_test::run_ok;
using backup_test::standin;
using backup_test::text;
using backup_test::tool;
using Logic::BackupManager;
using Logic::BackupSettings;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

long long integer(json::object const& o, char const* key) {
    return o[json::string(key)].get_safe<long long>(-1);
}

// The shared quick settings with a shorter authentication wait and the product's call time-out.
BackupSettings quick_settings() {
    BackupSettings s = backup_test::quick_settings();
    s.authentication_wait = 2s;
    s.call_timeout = BackupSettings().call_timeout;
    return s;
}

class Backup : public testing::Test {
  protected:
    void SetUp() override {
        static bool const event_threads = [] {
            comm::global_event_pool().pool().start_threads(1);
            return true;
        }();
        (void)event_threads;
        Data::RuntimeSettings::set(Data::RuntimeSettings::server_ca, fixture("ca.pem"));
        store_client_identity();
        library_ = db_.folder() / "Library";
        fs::create_directories(library_);
        Data::LibDB::create(library_);
    }
    void TearDown() override {
        Data::LibDB::close();
        using S = Data::RuntimeSettings;
        S::erase(S::backup);
        S::erase(S::backup_test);
        S::erase(S::server_ca);
    }

    void store_client_identity() { backup_test::store_client_identity(db_.folder()); }

    dba::db_sqlite library_db() const { return dba::db_sqlite(*Data::LibDB::current()); }

    void sql(std::string const& text) {
        auto const db = library_db();
        dba::unique_transaction t(db);
        t.read_handle().exec(text);
        t.commit();
    }

    std::string query(std::string const& text) {
        std::string out;
        for (auto const& row : library_session_fixture::row_texts(library_db(), text))
            out += row + "\n";
        return out;
    }

    void set_library_value(std::string const& key, json::value const& v) {
        auto const db = library_db();
        dba::unique_transaction t(db);
        Data::Lib::Config(db).setValue(key, v);
        t.commit();
    }

    json::value library_value(std::string const& key) {
        auto const db = library_db();
        dba::shared_transaction t(db);
        return Data::Lib::Config(db).getValue(key, json::value());
    }

    // A photo file in the library folder with its row; returns its id.
    int add_photo(std::string const& name, std::string const& bytes) {
        fs::path const file = library_ / name;
        std::ofstream(file, std::ios::binary) << bytes;
        std::string hash = run_ok({"/usr/bin/python3", tool("photo_fixture.py"), "tiger", file.string()});
        while (!hash.empty() && hash.back() == '\n')
            hash.pop_back();
        int const id = ++photos_;
        sql("INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, image_date, "
            "present, add_date) VALUES (" +
            std::to_string(id) + ", " + std::to_string(bytes.size()) + ", '" + hash + "', 10, 10, " +
            "'20200101T000000', 1, '20200101T000000')");
        sql("INSERT INTO image_files (file_path, imageid) VALUES ('" + name + "', " + std::to_string(id) +
            ")");
        files_[id] = file;
        return id;
    }

    // The fragments of a file as the independent reading gives them.
    std::vector<json::object> expected_fragments(int id) {
        std::string const out =
            run_ok({"/usr/bin/python3", tool("backup_server/fragments.py"), "expect", files_[id].string()});
        std::vector<json::object> frags;
        json::value const decoded = json::decode_json(json::string(out));
        json::array const list = decoded.get<json::object>()[json::string("fragments")].get<json::array>();
        for (auto const& f : list)
            frags.push_back(f.get<json::object>());
        return frags;
    }

    // "imageid ok" per photo when every photo's stored fragments decrypt and join to its file.
    std::string verify_store(standin const& s) {
        return run_ok({"/usr/bin/python3", tool("backup_server/fragments.py"), "verify", library_.string(),
                       s.store().string()});
    }

    std::string all_ok() const {
        std::string out;
        for (auto const& [id, file] : files_)
            out += std::to_string(id) + " ok\n";
        return out;
    }

    std::string fixture_file(char const* name) {
        static std::string const dir = [] {
            std::string const d = std::string(VL_BINARY_DIR) + "/backup_layouts";
            run_ok({"/usr/bin/python3", tool("backup_server/fragments.py"), "layouts", d});
            return d;
        }();
        return account_test::read_text(dir + "/" + name);
    }

    std::string a_file(std::size_t size) {
        std::string const path = (db_.folder() / "a.bin").string();
        run_ok(
            {"/usr/bin/python3", tool("backup_server/fragments.py"), "find_a", path, std::to_string(size)});
        return account_test::read_text(path);
    }

    // The photos of the pass: JPEG layouts, one non-JPEG file per size rule, and a file whose fragment's
    // cipher hash begins with "a".
    void add_pass_photos() {
        add_photo("jpeg862.jpg", fixture_file("jpeg862.jpg"));
        add_photo("jpeg164.jpg", fixture_file("jpeg164.jpg"));
        add_photo("bigapp1.jpg", fixture_file("bigapp1.jpg"));
        add_photo("ff.jpg", fixture_file("ff.jpg"));
        big_ = add_photo("big.png", pattern_bytes(39990, 1));     // a 40000-byte ciphertext
        exact_ = add_photo("exact.tif", pattern_bytes(16370, 2)); // a 16384-byte ciphertext
        a_ = add_photo("a.bin", a_file(3000));
    }

    // The sqlite3 CLI's dump of a copy of a database file, without what only the server's acceptance of
    // an offer writes into the library after its snapshot: the photos' flags and the four keys.
    std::string dump_without_acceptance(fs::path const& file) {
        fs::path const copy = db_.folder() / ("dump" + std::to_string(++dumps_) + ".db");
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        std::string keys;
        for (std::string const& k :
             {Data::Lib::ConfigKeys::db_guid, Data::Lib::ConfigKeys::backup_last_id,
              Data::Lib::ConfigKeys::backup_last_date_server, Data::Lib::ConfigKeys::backup_last_date_local})
            keys += (keys.empty() ? "'" : ", '") + k + "'";
        run_ok({"/usr/bin/sqlite3", copy.string(),
                "UPDATE images SET backup_flag = NULL; DELETE FROM config_vars WHERE name IN (" + keys + ");"});
        return run_ok({"/usr/bin/sqlite3", copy.string(), ".dump"});
    }
    fs::path library_file() const { return library_ / Identity::library_data_folder / "library.db"; }
    fs::path stored_library_file(standin const& s) const {
        fs::path last;
        for (auto const& e : s.events("stored"))
            if (text(e, "kind") == "library") last = s.store() / "libraries" / (text(e, "id") + ".db");
        return last;
    }

    bool wait_for_stored_libraries(standin const& s, std::size_t n) {
        return s.wait_until([n](standin const& st) { return st.stored_libraries() >= n; });
    }

    static std::string backup_text(std::chrono::system_clock::time_point t) {
        std::time_t const sec = std::chrono::system_clock::to_time_t(t);
        std::tm tm{};
        ::gmtime_r(&sec, &tm);
        char out[32];
        std::strftime(out, sizeof out, "%Y%m%dT%H%M%S", &tm);
        return out;
    }
    static std::string backup_now_text() { return backup_text(std::chrono::system_clock::now()); }
    static std::chrono::system_clock::time_point backup_parse(json::value const& v) {
        std::string const t = v.get<json::string>().str();
        std::tm tm{};
        tm.tm_year = std::stoi(t.substr(0, 4)) - 1900;
        tm.tm_mon = std::stoi(t.substr(4, 2)) - 1;
        tm.tm_mday = std::stoi(t.substr(6, 2));
        tm.tm_hour = std::stoi(t.substr(9, 2));
        tm.tm_min = std::stoi(t.substr(11, 2));
        tm.tm_sec = std::stoi(t.substr(13, 2));
        return std::chrono::system_clock::from_time_t(::timegm(&tm));
    }

    account_test::captured_log log;
    account_test::user_db db_;

    fs::path library_;
    int photos_ = 0;
    int dumps_ = 0;
    int big_ = 0, exact_ = 0, a_ = 0;
    std::map<int, fs::path> files_;
};

// ---- the upload pass

// One background connection backs up every photo and the library: every stored ciphertext is the
// independent encryption of the independent cut, decrypts back to the file, is recorded with the
// reference sizes and hashes, and the library's keys and flags follow the stand-in's acceptance.
TEST_F(Backup, UploadPassEndToEnd) {
    standin s(db_.folder());
    ASSERT_GT(s.port(), 0);
    add_pass_photos();
    Data::RuntimeSettings::set(Data::RuntimeSettings::backup, s.endpoint());
    auto m = BackupManager::create(library_db(), quick_settings());
    ASSERT_TRUE(wait_for_stored_libraries(s, 1)) << log.sink->all();
    ASSERT_TRUE(log.sink->wait_for("backup: work complete")) << log.sink->all();
    ASSERT_TRUE(log.sink->wait_for("backup: idle connection shutdown in 0.1 seconds")) << log.sink->all();

    // Fragment rows: the reference sizes and hashes, numbered from 0 in file order.
    std::set<std::string> all_hashes;
    for (auto const& [id, file] : files_) {
        std::string expected;
        int n = 0;
        for (auto const& f : expected_fragments(id)) {
            expected += std::to_string(n++) + "|" + std::to_string(integer(f, "size")) + "|" +
                        text(f, "plainhash") + "|" + text(f, "cipherhash") + "\n";
            all_hashes.insert(text(f, "cipherhash"));
        }
        EXPECT_EQ(
            query("SELECT frag_num, frag_size, frag_hash, enc_hash FROM image_fragments WHERE imageid = " +
                  std::to_string(id) + " ORDER BY frag_num"),
            expected)
            << file;
    }

    // Each fragment completed once; chunks of 16384 with "complete" only on the last.
    std::multiset<std::string> stored;
    for (auto const& e : s.events("stored"))
        if (text(e, "kind") == "image") stored.insert(text(e, "hash"));
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), all_hashes);
    EXPECT_EQ(stored.size(), all_hashes.size());
    std::string const big_hash = text(expected_fragments(big_)[0], "cipherhash");
    std::string const exact_hash = text(expected_fragments(exact_)[0], "cipherhash");
    std::map<long long, std::string> chunks_by_handle;
    for (auto const& c : s.calls()) {
        if (text(c, "method") == "uploadChunk")
            chunks_by_handle[integer(c, "handle")] += std::to_string(integer(c, "data_size")) +
                                                      (c[json::string("complete")].to_boolean() ? "c " : " ");
    }
    std::set<std::string> patterns;
    for (auto const& [h, p] : chunks_by_handle)
        patterns.insert(p);
    EXPECT_TRUE(patterns.count("16384 16384 7232c ")) << big_hash;
    EXPECT_TRUE(patterns.count("16384c ")) << exact_hash;

    // The counters as the notifier recorded them: photos, accepted, uploaded; photos counting down.
    std::string statuses, to_backup;
    for (auto const& l : log.sink->lines_with("SetCounter: "))
        for (char const* name : {"BackupStatus(", "ImagesToBackup("})
            if (auto at = l.find(name); at != std::string::npos) {
                std::string const value =
                    l.substr(at + std::strlen(name), l.find(')', at) - at - std::strlen(name));
                (name[0] == 'B' ? statuses : to_backup) += value + " ";
            }
    EXPECT_EQ(statuses, "1 2 3 ");
    EXPECT_EQ(to_backup, "7 6 5 4 3 2 1 0 1 0 ");

    // The "a" fragment: skipped on the first pass, reported missing, sent on the pass for missing photos.
    std::string const a_hash = text(expected_fragments(a_)[0], "cipherhash");
    ASSERT_EQ(a_hash[0], 'a');
    auto const offers = s.events("offer");
    ASSERT_EQ(offers.size(), 2u) << log.sink->all();
    EXPECT_EQ(text(offers[0], "result"), "rejected");
    json::array just_a;
    just_a.push_back(json::value(json::string(a_hash)));
    EXPECT_EQ(offers[0][json::string("missing")], json::value(just_a));
    EXPECT_EQ(text(offers[1], "result"), "accepted");

    // The offer lists the distinct cipher hashes in ascending order, and its hash is that of the bytes.
    auto const library_calls = s.calls("startUploadLibrary");
    ASSERT_EQ(library_calls.size(), 2u);
    json::array expected_images;
    for (auto const& h : all_hashes)
        expected_images.push_back(json::value(json::string(h)));
    EXPECT_EQ(library_calls[1][json::string("images")], json::value(expected_images));
    auto const stored_library = s.events("stored").back();
    EXPECT_EQ(text(stored_library, "kind"), "library");
    EXPECT_EQ(text(library_calls[1], "hash"), text(stored_library, "hash"));

    m.reset();
    std::string const whole_log = log.sink->all();
    for (auto const& [id, file] : files_)
        for (auto const& f : expected_fragments(id)) {
            auto const lines = log.sink->lines_with(text(f, "plainhash"));
            EXPECT_TRUE(lines.empty()) << file << ": " << lines.front();
        }
    EXPECT_EQ(whole_log.find("PRIVATE KEY"), std::string::npos);

    EXPECT_EQ(library_value(Data::Lib::ConfigKeys::db_guid),
              json::value(json::string(text(stored_library, "guid"))));
    EXPECT_EQ(library_value(Data::Lib::ConfigKeys::backup_last_id),
              json::value(json::string(text(stored_library, "id"))));
    EXPECT_EQ(library_value(Data::Lib::ConfigKeys::backup_last_date_server),
              json::value(json::string(text(stored_library, "date"))));
    EXPECT_EQ(library_value(Data::Lib::ConfigKeys::backup_last_date_local).get<json::string>().size(), 15u);
    EXPECT_EQ(query("SELECT DISTINCT backup_flag FROM images"), "3\n");

    // The stored library is the library as it was offered: its fragment rows are the library's.
    std::string const stored_file = (s.store() / "libraries" / (text(stored_library, "id") + ".db")).string();
    EXPECT_EQ(run_ok({"/usr/bin/sqlite3", stored_file,
                      "SELECT imageid, frag_num, enc_hash FROM image_fragments ORDER BY 1, 2"}),
              query("SELECT imageid, frag_num, enc_hash FROM image_fragments ORDER BY 1, 2"));

    // The photos' fragments, decrypted under the recorded plaintext hashes, join to their files.
    Data::LibDB::close();
    EXPECT_EQ(verify_store(s), all_ok());
    // The stored library is the whole library as it was offered.
    EXPECT_EQ(dump_without_acceptance(stored_file), dump_without_acceptance(library_file()));
}

// ---- the session and the manager

// Authentication outcomes, one connection each: a good session idles out and leaves the manager
// inactive (each expiry only sleeps, an interface call still connects); refusals, bad parameters, a
// server that never finishes TLS and a server the engine does not trust give no connection.
TEST_F(Backup, SessionScenarios) {
    struct row {
        char const* name;
        char const* control;
        bool trust;
        bool connects;
        std::vector<char const*> lines;
    };
    row const rows[] = {
        {"authenticates",
         R"({"call_version": true})",
         true,
         true,
         {"backup: authenticated -- starting work", "backup: work complete",
          "backup: idle connection shutdown in 0.1 seconds", "backup: idle connection shutdown"}},
        {"refused",
         R"({"auth": "fail"})",
         true,
         false,
         {"backup: authenticate call failed (3) authentication refused", "backup: connection shutdown",
          "BackupManager::get_connection() failed"}},
        {"bad parameters",
         R"({"auth": "bad_data"})",
         true,
         false,
         {"backup: authenticate call failed (0) ", "BackupManager::get_connection() failed"}},
        {"TLS never finishes",
         R"({"stall_tls": true})",
         true,
         false,
         {"backup: no authentication within 0.5 seconds", "BackupManager::get_connection() failed"}},
        {"untrusted server", "{}", false, false, {"BackupManager::get_connection() failed"}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        account_test::captured_log case_log;
        standin s(db_.folder() / r.name);
        ASSERT_TRUE(s.control(r.control));
        if (!r.trust) Data::RuntimeSettings::erase(Data::RuntimeSettings::server_ca);
        // Within the hour of the last backup: the connection has no pass to run.
        set_library_value(Data::Lib::ConfigKeys::backup_last_date_local,
                          json::value(json::string(backup_now_text())));
        Data::RuntimeSettings::set(Data::RuntimeSettings::backup, s.endpoint());
        BackupSettings settings = quick_settings();
        settings.authentication_wait = 500ms;
        if (r.connects) {
            settings.retry = 50ms;
            auto m = BackupManager::create(library_db(), settings);
            ASSERT_TRUE(case_log.sink->wait_for("sleeping for 1 hour", 2)) << case_log.sink->all();
            EXPECT_EQ(s.events("tls").size(), 1u);
            // An interface call still connects, and its release arms the interface idle time.
            {
                auto c = m->get_connection();
                ASSERT_TRUE(c);
                auto again = m->get_connection();
                EXPECT_EQ(again.connection, c.connection);
                EXPECT_EQ(again.hold, c.hold);
            }
            ASSERT_TRUE(case_log.sink->wait_for("backup: idle connection shutdown in 0.2 seconds"));
            EXPECT_EQ(s.events("tls").size(), 2u);
            m.reset();
            auto const auth = s.calls("authenticate");
            ASSERT_FALSE(auth.empty());
            json::object const args = auth[0][json::string("args")].get<json::object>();
            json::array typed_agent;
            typed_agent.push_back(json::value(json::string("str")));
            typed_agent.push_back(json::value(json::string(Identity::user_agent())));
            EXPECT_EQ(args[json::string("idString")], json::value(typed_agent));
            EXPECT_EQ(text(s.events("first_bytes")[0], "hex").substr(0, 2), "78");
            auto const replies = s.events("engine_reply");
            ASSERT_FALSE(replies.empty());
            EXPECT_EQ(integer(replies[0], "code"), 2);
            EXPECT_TRUE(s.calls("startUploadImage").empty());
        } else {
            settings.first_attempt = 1h;
            auto m = BackupManager::create(library_db(), settings);
            EXPECT_FALSE(m->get_connection());
            m.reset();
            if (!r.trust) {
                EXPECT_TRUE(s.calls("authenticate").empty());
            }
            Data::RuntimeSettings::set(Data::RuntimeSettings::server_ca, fixture("ca.pem"));
        }
        for (char const* line : r.lines)
            EXPECT_GE(case_log.sink->count(line), 1u) << line << "\n" << case_log.sink->all();
        EXPECT_EQ(case_log.sink->count("decoding certificate and private key"), 1u);
    }
}

// The manager's timer fires on the BACKUP thread while an interface caller waits for a new connection's
// authentication: the caller does not hold the manager lock during its wait, so the timer handler runs
// and the authentication reply that follows it on the same thread reaches the caller.
TEST_F(Backup, TimerDuringTheInterfaceWait) {
    standin s(db_.folder());
    ASSERT_TRUE(s.control(R"({"auth_delay": 0.6})"));
    set_library_value(Data::Lib::ConfigKeys::backup_last_date_local,
                      json::value(json::string(backup_now_text())));
    Data::RuntimeSettings::set(Data::RuntimeSettings::backup, s.endpoint());
    BackupSettings settings = quick_settings();
    settings.first_attempt = 200ms;
    settings.authentication_wait = 30s;
    auto m = BackupManager::create(library_db(), settings);
    auto c = m->get_connection();
    ASSERT_TRUE(c) << log.sink->all();
    EXPECT_EQ(s.events("tls").size(), 1u);
    EXPECT_EQ(log.sink->count("BackupManager: connecting to server"), 1u);
    c.release();
    ASSERT_TRUE(log.sink->wait_for("backup: idle connection shutdown in 0.2 seconds"));
}

// A one-way signal between two threads; wait() gives false after a minute (a failed test, not a timing
// check).
class gate {
  public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        condition_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_for(lock, 60s, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
};

// A manager handler on the BACKUP thread, held before the manager lock until an interface caller has
// made a new connection and waits for its authentication: the handler then takes the lock while the
// caller waits, changes nothing, and the authentication that follows it on the same thread reaches the
// caller.
TEST_F(Backup, HandlersWhileAnInterfaceCallerWaits) {
    struct row {
        char const* point; // the handler held
        std::size_t connections;
        char const* line; // the handler's line; empty: none
    };
    row const rows[] = {
        {"timer", 1, ""},
        {"disconnect", 2, "new connection already active"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.point);
        account_test::captured_log case_log;
        standin s(db_.folder() / r.point);
        // Within the hour of the last backup: a connection has no pass to run.
        set_library_value(Data::Lib::ConfigKeys::backup_last_date_local,
                          json::value(json::string(backup_now_text())));
        Data::RuntimeSettings::set(Data::RuntimeSettings::backup, s.endpoint());
        gate handler_held, caller_waits;
        std::atomic<int> reached{0};
        BackupSettings settings = quick_settings();
        settings.authentication_wait = 30s;
        settings.hook = [&, point = std::string(r.point)](std::string_view at) {
            if (at == "wait") caller_waits.open();
            if (at == point && reached++ == 0) {
                handler_held.open();
                EXPECT_TRUE(caller_waits.wait());
            }
        };
        auto m = BackupManager::create(library_db(), settings);
        ASSERT_TRUE(handler_held.wait()) << case_log.sink->all();
        auto c = m->get_connection();
        ASSERT_TRUE(c) << case_log.sink->all();
        EXPECT_EQ(case_log.sink->count("BackupManager: connecting to server"), r.connections);
        EXPECT_EQ(s.events("tls").size(), r.connections);
        if (*r.line) {
            EXPECT_EQ(case_log.sink->count(r.line), 1u) << case_log.sink->all();
        }
        EXPECT_EQ(case_log.sink->count("sleeping for 01:00:00"), 0u);
        EXPECT_EQ(case_log.sink->count("BackupManager: not active"), 0u);
        c.release();
        m.reset();
        EXPECT_EQ(case_log.sink->count("BackupManager::stop() done."), 1u);
    }
}

// stop() while a manager handler on the BACKUP thread wants the lock: the handler reaches the lock only
// after stop() holds it, and stop() joins the thread without it, so the handler runs, finds the manager
// shut down and arms nothing, and the join ends.
TEST_F(Backup, StopWhileAHandlerWantsTheLock) {
    struct row {
        char const* point;
        char const* line;
        std::size_t connections;
    };
    row const rows[] = {
        {"timer", "BackupManager: not active", 0},
        {"disconnect", "manager is shutdown", 1},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.point);
        account_test::captured_log case_log;
        standin s(db_.folder() / r.point);
        set_library_value(Data::Lib::ConfigKeys::backup_last_date_local,
                          json::value(json::string(backup_now_text())));
        Data::RuntimeSettings::set(Data::RuntimeSettings::backup, s.endpoint());
        gate handler_held, stop_locked;
        std::atomic<int> reached{0};
        BackupSettings settings = quick_settings();
        settings.hook = [&, point = std::string(r.point)](std::string_view at) {
            if (at == "stop") stop_locked.open();
            if (at == point && reached++ == 0) {
                handler_held.open();
                EXPECT_TRUE(stop_locked.wait());
            }
        };
        auto m = BackupManager::create(library_db(), settings);
        ASSERT_TRUE(handler_held.wait()) << case_log.sink->all();
        m.reset();
        std::string const all = case_log.sink->all();
        EXPECT_EQ(case_log.sink->count(r.line), 1u) << all;
        EXPECT_EQ(case_log.sink->count("BackupManager: connecting to server"), r.connections) << all;
        EXPECT_EQ(case_log.sink->count("sleeping for 01:00:00"), 0u) << all;
        EXPECT_EQ(case_log.sink->count("BackupManager::stop() join"), 1u) << all;
        EXPECT_EQ(case_log.sink->count("BackupManager::stop() done."), 1u) << all;
        EXPECT_LT(all.find("BackupManager::stop()"), all.find(r.line)) << all;
    }
}

// An idle expiry whose handler is already on its way when an interface caller takes a hold: the
// connection stays open ("hold outstanding"), serves the caller, and the release arms the interface
// idle time.
TEST_F(Backup, HoldOutstandingAtAnIdleExpiry) {
    standin s(db_.folder());
    set_library_value(Data::Lib::ConfigKeys::backup_last_date_local,
                      json::value(json::string(backup_now_text())));
    Data::RuntimeSettings::set(Data::RuntimeSettings::backup, s.endpoint());
    gate expired, held;
    std::atomic<int> reached{0};
    BackupSettings settings = quick_settings();
    settings.hook = [&](std::string_view at) {
        if (at == "idle" && reached++ == 0) {
            expired.open();
            EXPECT_TRUE(held.wait());
        }
    };
    auto m = BackupManager::create(library_db(), settings);
    ASSERT_TRUE(expired.wait()) << log.sink->all();
    auto c = m->get_connection();
    held.open();
    ASSERT_TRUE(c) << log.sink->all();
    ASSERT_TRUE(log.sink->wait_for("backup: hold outstanding (no shutdown)")) << log.sink->all();
    EXPECT_EQ(log.sink->count("backup: cancel idle timer"), 1u);
    // Still open: the held connection answers a call.
    EXPECT_NO_THROW(c.call("getLibraryInstances", json::object())) << log.sink->all();
    EXPECT_EQ(log.sink->count("backup: idle connection shutdown in"), 1u);
    c.release();
    ASSERT_TRUE(log.sink->wait_for("backup: idle connection shutdown in 0.2 seconds")) << log.sink->all();
    ASSERT_TRUE(log.sink->wait_for("sleeping for 01:00:00")) << log.sink->all();
    EXPECT_EQ(s.events("tls").size(), 1u);
    m.reset();
}

// The endpoint of the options, and a "backup-test" port that is not a number.
TEST_F(Backup, Endpoints) {
    using S = Data::RuntimeSettings;
    struct row {
        char const* backup; // empty: not given
        bool test;
        char const* host;
        char const* port; // empty: construction fails
    };
    std::string const built_in_host = Identity::default_endpoint(Identity::server_role::backup).host;
    row const rows[] = {
        {"example.test", false, "example.test", "8301"},
        {"a:b:9000", false, "a:b", "9000"},
        {"", true, "", "8311"},
        {"h:9000", true, "h", "9010"},
        {"h:x", true, "h", ""},
    };
    for (auto const& r : rows) {
        S::erase(S::backup);
        S::erase(S::backup_test);
        if (*r.backup) S::set(S::backup, std::string(r.backup));
        if (r.test) S::set(S::backup_test, true);
        BackupSettings settings; // the built-in endpoint
        settings.first_attempt = 1h;
        if (!*r.port) {
            EXPECT_THROW(BackupManager::create(library_db(), settings), std::invalid_argument) << r.backup;
            continue;
        }
        auto const m = BackupManager::create(library_db(), settings);
        EXPECT_EQ(m->host(), *r.host ? std::string(r.host) : built_in_host) << r.backup;
        EXPECT_EQ(m->port(), r.port) << r.backup;
    }
}

// An endpoint the option gave holds: after eleven refused connections in a row and more, the manager
// still tries only that port, never its built-in endpoint (here another refusing loopback port).
TEST_F(Backup, OptionEndpointHoldsAfterElevenFailures) {
    BackupSettings settings = quick_settings();
    settings.retry = 5ms;
    std::string const chosen = "localhost:" + std::to_string(closed_port());
    Data::RuntimeSettings::set(Data::RuntimeSettings::backup, chosen);
    auto m = BackupManager::create(library_db(), settings);
    ASSERT_TRUE(log.sink->wait_for("connecting to server " + chosen, 13)) << log.sink->all();
    EXPECT_EQ(m->host() + ":" + m->port(), chosen);
    m.reset();
    EXPECT_EQ(log.sink->count("connecting to server " + settings.default_host + ":" + settings.default_port),
              0u);
    EXPECT_EQ(log.sink->count("BackupManager::stop() join"), 1u);
    EXPECT_EQ(log.sink->count("BackupManager::stop() done."), 1u);
}

// ---- the library offer and its rejections

// After a complete pass: the stand-in forgets a fragment, or rejects an offer with an empty, unknown
// or malformed list; each later pass ends as the rules say, and nothing stored is lost.
TEST_F(Backup, MissingFragments) {
    standin s(db_.folder());
    int const one = add_photo("jpeg862.jpg", fixture_file("jpeg862.jpg"));
    int const two = add_photo("two.png", pattern_bytes(5000, 3));
    Data::RuntimeSettings::set(Data::RuntimeSettings::backup, s.endpoint());
    // One background connection that runs a pass, until `wait_line` has been logged once more and the
    // connection has gone idle.
    auto run_pass = [&](std::string const& wait_line) {
        set_library_value(Data::Lib::ConfigKeys::backup_last_date_local, json::value());
        std::size_t const lines = log.sink->count(wait_line);
        std::size_t const idle = log.sink->count("backup: idle connection shutdown in");
        auto m = BackupManager::create(library_db(), quick_settings());
        EXPECT_TRUE(log.sink->wait_for(wait_line, lines + 1)) << log.sink->all();
        EXPECT_TRUE(log.sink->wait_for("backup: idle connection shutdown in", idle + 1)) << log.sink->all();
    };
    run_pass("backup: work complete");
    ASSERT_EQ(s.stored_libraries(), 1u);
    std::string const lost = text(expected_fragments(one)[1], "cipherhash");

    // A forgotten fragment: that photo is sent again (its other fragments are answered null) and the
    // second offer is accepted.
    ASSERT_TRUE(s.control(R"({"forget": ")" + lost + R"("})"));
    run_pass("BackupStatus(3)");
    EXPECT_EQ(s.stored_libraries(), 2u);
    EXPECT_EQ(query("SELECT imageid, backup_flag FROM images ORDER BY 1"), "1|3\n2|3\n");

    // Forgotten again before the second offer: a third offer leaves it out, and its photo is flagged 1.
    ASSERT_TRUE(s.control(R"({"forget": ")" + lost + R"(", "forget_at_offer": {"offer": 2, "hash": ")" +
                          lost + R"("}})"));
    run_pass("BackupStatus(3)");
    EXPECT_EQ(s.stored_libraries(), 3u);
    auto const offers = s.calls("startUploadLibrary");
    json::array const last_images = offers.back()[json::string("images")].get<json::array>();
    EXPECT_EQ(std::count(last_images.begin(), last_images.end(), json::value(json::string(lost))), 0);
    EXPECT_EQ(query("SELECT imageid, backup_flag FROM images ORDER BY 1"),
              std::to_string(one) + "|1\n" + std::to_string(two) + "|3\n");

    struct row {
        char const* reject;
        char const* line;
    };
    row const rows[] = {
        {R"({"missing": []})", "backup: unexpected server response (no missing images)"},
        {R"({"missing": ["bm90IGEga25vd24gaGFzaCBhdCBhbGwh"]})", "backup: missing photos not found"},
        {R"({})", "exception in reply handler: "},
        {R"({"missing": "x"})", "exception in reply handler: "},
    };
    for (auto const& r : rows) {
        ASSERT_TRUE(
            s.control(std::string(R"({"forget": ")") + lost + R"(", "reject_next": )" + r.reject + "}"));
        run_pass(r.line);
        EXPECT_EQ(s.stored_libraries(), 3u) << r.reject;
    }
}

// The hour rule: a pass within an hour of the last completed one (either way) sends nothing and
// changes no flag; at exactly an hour it runs.
TEST_F(Backup, HourRule) {
    standin s(db_.folder());
    add_photo("two.png", pattern_bytes(500, 4));
    Data::RuntimeSettings::set(Data::RuntimeSettings::backup, s.endpoint());
    {
        auto m = BackupManager::create(library_db(), quick_settings());
        ASSERT_TRUE(wait_for_stored_libraries(s, 1)) << log.sink->all();
        ASSERT_TRUE(log.sink->wait_for("backup: idle connection shutdown in"));
    }
    auto const last = backup_parse(library_value(Data::Lib::ConfigKeys::backup_last_date_local));
    struct row {
        std::chrono::seconds offset;
        bool runs;
    };
    std::size_t passes = 1;
    for (row const r : {row{3599s, false}, row{-3599s, false}, row{3600s, true}}) {
        BackupSettings settings = quick_settings();
        settings.clock = [t = last + r.offset] { return t; };
        std::size_t const sessions = s.events("tls").size();
        auto m = BackupManager::create(library_db(), settings);
        ASSERT_TRUE(log.sink->wait_for("backup: work complete", sessions + 1)) << log.sink->all();
        if (r.runs) ++passes;
        EXPECT_TRUE(wait_for_stored_libraries(s, passes));
        EXPECT_EQ(s.stored_libraries(), passes) << r.offset.count();
        EXPECT_EQ(query("SELECT backup_flag FROM images"), "3\n");
        set_library_value(Data::Lib::ConfigKeys::backup_last_date_local,
                          json::value(json::string(backup_text(last))));
    }
}

// ---- interrupted passes

// The stand-in drops the connection at each call in turn, or answers it with an error; the next
// connection completes the pass, nothing is uploaded to completion twice, every photo keeps one set of
// rows from 0, and a photo whose file went is skipped with its log line.
TEST_F(Backup, InterruptedPassesResume) {
    standin s(db_.folder());
    add_photo("jpeg164.jpg", fixture_file("jpeg164.jpg"));
    add_photo("big.png", pattern_bytes(39990, 5));
    add_photo("small.tif", pattern_bytes(700, 6));
    int const gone = add_photo("gone.png", pattern_bytes(800, 7));
    fs::remove(files_[gone]);
    files_.erase(gone);
    Data::RuntimeSettings::set(Data::RuntimeSettings::backup, s.endpoint());
    std::vector<std::string> const controls = {
        R"({"drop_after_calls": 2})",
        R"({"drop_after_calls": 3})",
        R"({"drop_after_calls": 5})",
        R"({"drop_after_calls": 7})",
        R"({"drop_after_calls": 9})",
        R"({"drop_after_calls": 11})",
        R"({"drop_after_bytes": 20000})",
        R"({"error_on": {"method": "uploadChunk", "nth": 2, "code": 8}})",
        R"({"error_on": {"method": "startUploadImage", "nth": 3, "code": 9}})",
        R"({"error_on": {"method": "startUploadLibrary", "nth": 1, "code": 8}})",
    };
    std::size_t libraries = 0;
    for (auto const& c : controls) {
        SCOPED_TRACE(c);
        // A new fragment each round, so that every round has photo bytes to send.
        add_photo("round" + std::to_string(libraries) + ".png",
                  pattern_bytes(30000, 100 + static_cast<unsigned>(libraries)));
        set_library_value(Data::Lib::ConfigKeys::backup_last_date_local, json::value());
        ASSERT_TRUE(s.control(c));
        ++libraries;
        // A pass that ended on an error reply counts as complete work, so the manager then only sleeps;
        // a new manager makes the next attempt.
        for (int attempt = 0; attempt < 6 && s.stored_libraries() < libraries; ++attempt) {
            BackupSettings settings = quick_settings();
            settings.retry = 20ms;
            std::size_t const sleeps = log.sink->count("sleeping for 1 hour");
            auto m = BackupManager::create(library_db(), settings);
            ASSERT_TRUE(s.wait_until([&](standin const& st) {
                return st.stored_libraries() >= libraries || log.sink->count("sleeping for 1 hour") > sleeps;
            })) << log.sink->all();
        }
        ASSERT_EQ(s.stored_libraries(), libraries) << log.sink->all();
    }
    std::map<std::string, int> completed;
    for (auto const& e : s.events("stored"))
        if (text(e, "kind") == "image") ++completed[text(e, "hash")];
    for (auto const& [hash, n] : completed)
        EXPECT_EQ(n, 1) << hash;
    EXPECT_GE(log.sink->count("backup: image file not available"), 1u);
    EXPECT_EQ(query("SELECT count(*) FROM image_fragments WHERE imageid = " + std::to_string(gone)), "0\n");
    Data::LibDB::close();
    EXPECT_EQ(verify_store(s), all_ok());
    EXPECT_EQ(dump_without_acceptance(stored_library_file(s)), dump_without_acceptance(library_file()));
}

} // namespace

} // namespace backup_manager_test_cases
