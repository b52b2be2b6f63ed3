// Photo and library restore against the stand-in backup server, the backup interface methods, and the
// rules by which a restored photo file is saved: never outside the library folder, never over an
// existing file, never half-written under a photo's name. Restored files are compared byte for byte
// with the originals, and the stand-in's journal shows every download call.

#include "LibraryDetail.hpp"
#include "backup_test_support.hpp"
#include "library_session_fixture.hpp"

#include "Data/Identity.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/BackupConnection.hpp"
#include "Logic/BackupManager.hpp"
#include "Logic/Library.hpp"
#include "Logic/LocalUI.hpp"
#include "Logic/RemoteUI.hpp"
#include "dba/transaction.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace backup_restore_test_cases {

namespace {

using account_test::fixture;
using backup_test::pattern_bytes;
using backup_test::run_ok;
using backup_test::standin;
using backup_test::text;
using Logic::BackupManager;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(fs::path const& p, std::string const& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Every file and link below `root` (folders only through what they hold), outside "Vellumo Data".
std::set<std::string> tree(fs::path const& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == Identity::library_data_folder) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_directory() || it->is_symlink()) out.insert(it->path().lexically_relative(root).string());
    }
    return out;
}

long long peak_memory_kb() {
    std::istringstream in(read_file("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}

std::string one_row(dba::db_sqlite const& db, std::string const& sql) {
    auto const rows = library_session_fixture::row_texts(db, sql);
    return rows.empty() ? "" : rows.front();
}

// Polls the library until the query gives `expected`; false after a minute (a failed test).
bool wait_for_row(std::function<dba::db_sqlite()> const& db, std::string const& sql,
                  std::string const& expected) {
    auto const end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        if (one_row(db(), sql) == expected) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// ---- saving: targets, collisions and refused paths, without a network

class RestoreSave : public testing::Test {
  protected:
    void SetUp() override {
        library_session_fixture::start_event_threads();
        Data::LibDB::close();
    }
    void TearDown() override { Data::LibDB::close(); }

    account_test::captured_log log;
    account_test::user_db user_;
};

TEST_F(RestoreSave, TargetsCollisionsAndRefusedPaths) {
    struct row {
        char const* name;
        char const* targets;                        // the restore_files array
        std::function<void(fs::path const&)> setup; // given the row's root; the library is root/lib
        std::set<std::string> files;                // everything below root afterwards
        char const* warning;                        // expected WARNING, or empty
    };
    auto const with_outside = [](fs::path const& root) { write_file(root / "outside" / "keep.txt", "k"); };
    std::string const abs_target = "ABS"; // replaced by an absolute path inside the row's root
    row const rows[] = {
        {"no targets", "[]", with_outside, {"lib/restore_7.jpg", "outside/keep.txt"}, ""},
        {"two targets",
         R"([{"path": "x/one.jpg"}, {"path": "two.jpg"}])",
         with_outside,
         {"lib/x/one.jpg", "lib/two.jpg", "outside/keep.txt"},
         ""},
        {"name when path is null",
         R"([{"path": null, "name": "n.jpg"}])",
         with_outside,
         {"lib/n.jpg", "outside/keep.txt"},
         ""},
        {"path as components",
         R"([{"path": ["p", "q", "r.jpg"]}])",
         with_outside,
         {"lib/p/q/r.jpg", "outside/keep.txt"},
         ""},
        {"a file where the folder goes",
         R"([{"path": "a/b.jpg"}])",
         [&](fs::path const& root) {
             with_outside(root);
             write_file(root / "lib" / "a", "file");
         },
         {"lib/a", "lib/a-0/b.jpg", "outside/keep.txt"},
         ""},
        {"the file exists",
         R"([{"path": "a/b.jpg"}])",
         [&](fs::path const& root) {
             with_outside(root);
             write_file(root / "lib" / "a" / "b.jpg", "old");
         },
         {"lib/a/b.jpg", "lib/a/b-0.jpg", "outside/keep.txt"},
         ""},
        {"its temporary file exists",
         R"([{"path": "a/b.jpg"}])",
         [&](fs::path const& root) {
             with_outside(root);
             write_file(root / "lib" / "a" / "b.jpg.tmp", "old");
         },
         {"lib/a/b.jpg.tmp", "lib/a/b-0.jpg", "outside/keep.txt"},
         ""},
        {"absolute",
         R"([{"path": "ABS"}])",
         with_outside,
         {"lib/abs.jpg", "outside/keep.txt"},
         "backup: refusing restore path: /"},
        {"parent",
         R"([{"path": "../x.jpg"}])",
         with_outside,
         {"lib/x.jpg", "outside/keep.txt"},
         "backup: refusing restore path: ../x.jpg"},
        {"parent in a component",
         R"([{"path": ["a", "../../x.jpg"]}])",
         with_outside,
         {"lib/x.jpg", "outside/keep.txt"},
         "backup: refusing restore path: "},
        {"slash in a component",
         R"([{"path": ["a/b", "c.jpg"]}])",
         with_outside,
         {"lib/c.jpg", "outside/keep.txt"},
         "backup: refusing restore path: "},
        {"empty",
         R"([{"path": ""}])",
         with_outside,
         {"lib/restore_7.jpg", "outside/keep.txt"},
         "backup: refusing restore path: "},
        {"a folder that links outside",
         R"([{"path": "link/x.jpg"}])",
         [&](fs::path const& root) {
             with_outside(root);
             fs::create_directory_symlink(root / "outside", root / "lib" / "link");
         },
         {"lib/link", "lib/link-0/x.jpg", "outside/keep.txt"},
         ""},
    };
    std::string const content = "PHOTO BYTES";
    int n = 0;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        fs::path const root = user_.folder() / ("row" + std::to_string(n++));
        fs::create_directories(root / "lib");
        Data::LibDB::close();
        auto lib = Data::LibDB::create(root / "lib");
        r.setup(root);
        std::string targets = r.targets;
        if (auto at = targets.find(abs_target); at != std::string::npos)
            targets.replace(at, abs_target.size(), (root / "outside" / "abs.jpg").string());

        Logic::BackupConnectionStatus status;
        auto c = Logic::BackupConnection::create(status, dba::db_sqlite(*lib), false);
        Logic::BackupConnection::download_struct rec(boost::make_shared<boost::shared_ptr<void>>(),
                                                     Data::Lib::ImageId(7));
        rec.targets = json::decode_json(json::string(targets)).get<json::array>();
        for (std::string const& piece : {content.substr(0, 5), content.substr(5)}) {
            json::object f;
            f[json::string("plaintext")] = json::value(json::binary(piece));
            rec.fragments.push_back(f);
        }
        std::size_t const warnings = log.sink->count("backup: refusing restore path: ");
        c->save_downloaded_image(rec);
        EXPECT_EQ(tree(root), r.files);
        for (auto const& f : r.files) {
            if (f.rfind("lib/", 0) == 0 && fs::is_regular_file(root / f) &&
                fs::path(f).extension() == ".jpg" && read_file(root / f) != "old") {
                EXPECT_EQ(read_file(root / f), content) << f;
            }
        }
        EXPECT_EQ(log.sink->count("backup: refusing restore path: "), warnings + (*r.warning ? 1 : 0));
        if (*r.warning) {
            EXPECT_GE(log.sink->count(r.warning), 1u) << log.sink->all();
        }
        c.reset();
        lib.reset();
    }
}

// The target's date becomes the file's modification time; a date that does not parse fails the save
// after the temporary file was written, and leaves nothing behind.
TEST_F(RestoreSave, ModificationTimeAndFailedSave) {
    fs::path const root = user_.folder() / "dates";
    fs::create_directories(root / "lib");
    auto lib = Data::LibDB::create(root / "lib");
    Logic::BackupConnectionStatus status;
    auto c = Logic::BackupConnection::create(status, dba::db_sqlite(*lib), false);
    auto save = [&](char const* targets) {
        Logic::BackupConnection::download_struct rec(boost::make_shared<boost::shared_ptr<void>>(),
                                                     Data::Lib::ImageId(3));
        rec.targets = json::decode_json(json::string(targets)).get<json::array>();
        json::object f;
        f[json::string("plaintext")] = json::value(json::binary(std::string("dated")));
        rec.fragments.push_back(f);
        c->save_downloaded_image(rec);
    };
    save(R"([{"path": "d.jpg", "date": "20200102T030405"}])");
    struct stat st {};
    ASSERT_EQ(::stat((root / "lib" / "d.jpg").c_str(), &st), 0);
    std::tm tm{};
    tm.tm_year = 120;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    EXPECT_EQ(st.st_mtim.tv_sec, ::timegm(&tm));
    EXPECT_THROW(save(R"([{"path": "bad.jpg", "date": "not a date"}])"), std::exception);
    EXPECT_EQ(tree(root), (std::set<std::string>{"lib/d.jpg"}));
}

// ---- against the stand-in

class Restore : public testing::Test {
  protected:
    void SetUp() override {
        library_session_fixture::start_event_threads();
        Data::LibDB::close();
        Data::RuntimeSettings::set(Data::RuntimeSettings::server_ca, fixture("ca.pem"));
        backup_test::store_client_identity(user_.folder());
        server_ = std::make_unique<standin>(user_.folder() / "server");
        ASSERT_GT(server_->port(), 0);
        Data::RuntimeSettings::set(Data::RuntimeSettings::backup, server_->endpoint());
        detection_ = library_session_fixture::queue_only_detection();
        Logic::Library::detail::set_monitor_settings(library_session_fixture::quick_monitor_settings());
    }
    void TearDown() override {
        local_.reset();
        remote_.reset();
        Logic::Library::closeLibrary();
        Data::LibDB::close();
        Logic::Library::setBackupAvailableForTests(false);
        using S = Data::RuntimeSettings;
        S::erase(S::backup);
        S::erase(S::server_ca);
    }

    void open_library(fs::path const& folder, bool create) {
        fs::create_directories(folder);
        if (create)
            Logic::Library::createLibrary(folder, detection_).reset();
        else
            Logic::Library::openLibrary(folder, detection_).reset();
        library_ = folder;
        local_ = boost::static_pointer_cast<Logic::LocalUI>(Logic::LocalUI::create({}, {}));
        remote_ = Logic::RemoteUI::create(parent_);
    }
    dba::db_sqlite db() const { return dba::db_sqlite(*Data::LibDB::current()); }
    std::string sql(std::string const& q) const { return one_row(db(), q); }
    bool wait_sql(std::string const& q, std::string const& expected) const {
        return wait_for_row([this] { return db(); }, q, expected);
    }

    // The code and text of a failure, or 0 and the result; statuses go to `statuses` when given.
    std::pair<int, std::string> call(comm::state& session, std::string const& method, std::string const& args,
                                     std::function<void(json::value const&)> const& statuses = {}) {
        try {
            comm::state::status_function f;
            if (statuses)
                f = [statuses](json::value const& v) {
                    statuses(v);
                    return true;
                };
            json::value_puller p =
                session.dispatch_call(json::string(method), session_test::args_of(args), f);
            return {0, session_test::text_of(p.to_value())};
        } catch (comm::exception const& e) {
            return {static_cast<int>(e.code()), e.what()};
        }
    }
    std::pair<int, std::string> call(std::string const& method, std::string const& args = "{}") {
        return call(*local_, method, args);
    }
    std::string ids(std::set<Data::Lib::ImageId> const& s) const {
        return session_test::text_of(json::value(local_->encode_id_array(s)));
    }

    // A photo file moved into the library whole; its bytes.
    std::string photo(std::string const& rel, std::string const& kind, int seed) {
        fs::path const staged = user_.folder() / ("staged_" + std::to_string(seed) + "." + kind);
        run_ok({"/usr/bin/python3", backup_test::tool("photo_fixture.py"), kind, staged.string(), "40", "30",
                std::to_string(seed)});
        fs::create_directories((library_ / rel).parent_path());
        fs::rename(staged, library_ / rel);
        return read_file(library_ / rel);
    }
    Data::Lib::ImageId id_of(std::string const& rel) const {
        return Data::Lib::ImageId(
            std::stoll(sql("SELECT imageid FROM image_files WHERE file_path = '" + rel + "'")));
    }

    account_test::captured_log log;
    account_test::user_db user_;
    std::unique_ptr<standin> server_;
    boost::shared_ptr<Logic::FaceDetection> detection_;
    fs::path library_;
    boost::shared_ptr<Logic::LocalUI> local_;
    boost::shared_ptr<session_test::recording_parent> parent_ =
        boost::make_shared<session_test::recording_parent>();
    boost::shared_ptr<Logic::RemoteUI> remote_;
};

// Without the availability switch: the user's setting is kept, the methods that need the server fail
// with "backup not enabled" (restorePhotos before it reads its arguments), "unrestorePhotos" works,
// arguments of the wrong type get the value layer's error, and a remote session may call none of them.
TEST_F(Restore, InterfaceWithoutBackup) {
    open_library(user_.folder() / "A", true);
    struct row {
        char const* method;
        char const* args;
        int code;           // 0: success
        char const* result; // the reply, or a part of the error text
    };
    row const rows[] = {
        {"getBackupConfig", "{}", 0, R"({"Enabled":false})"},
        {"setBackupConfig", R"({"Enabled":true})", 0, R"({"Enabled":true})"},
        {"getBackupConfig", "{}", 0, R"({"Enabled":true})"},
        {"setBackupConfig", "{}", 0, R"({"Enabled":true})"},
        {"setBackupConfig", R"({"Enabled":1})", 0, R"({"Enabled":false})"},
        {"getBackupConfig", "{}", 0, R"({"Enabled":false})"},
        {"getBackupInstances", "{}", -1, "backup not enabled"},
        {"restoreLibraryAndMerge", R"({"id":"lib-1"})", -1, "backup not enabled"},
        {"restorePhotos", R"({"ImageIds":[]})", -1, "backup not enabled"},
        {"restorePhotos", R"({"ImageIds":"x"})", -1, "backup not enabled"},
        {"unrestorePhotos", R"({"ImageIds":[]})", 0, "[]"},
        {"unrestorePhotos", "{}", -1, ""},
        {"unrestorePhotos", R"({"ImageIds":"x"})", -1, ""},
        {"unrestorePhotos", R"({"ImageIds":["x"]})", -1, ""},
    };
    for (auto const& r : rows) {
        auto const [code, out] = call(r.method, r.args);
        if (r.code == 0) {
            EXPECT_EQ(code, 0) << r.method << " " << r.args << ": " << out;
            EXPECT_EQ(out, r.result) << r.method << " " << r.args;
        } else {
            EXPECT_NE(code, 0) << r.method << " " << r.args << ": " << out;
            EXPECT_NE(out.find(r.result), std::string::npos) << r.method << " " << r.args << ": " << out;
            if (!*r.result) {
                EXPECT_EQ(out.find("backup not enabled"), std::string::npos) << out;
            }
        }
    }
    for (char const* method : {"getBackupConfig", "setBackupConfig", "getBackupInstances",
                               "restoreLibraryAndMerge", "restorePhotos", "unrestorePhotos"}) {
        auto const [code, out] = call(*remote_, method, "{}");
        EXPECT_NE(code, 0) << method << ": " << out;
        EXPECT_EQ(out.find("backup not enabled"), std::string::npos) << method << ": " << out;
    }
    // The stored value as the sqlite3 CLI reads it once the engine's connection has closed.
    local_.reset();
    remote_.reset();
    Logic::Library::closeLibrary();
    Data::UserDB::close();
    EXPECT_EQ(user_.query("SELECT val FROM config_vars WHERE name = 'backup/enabled'"), "false\n");
}

// "restorePhotos" and "unrestorePhotos" over a library of eight photos whose rows sqlite3 sets before the
// library opens, one call per row, with the availability switch off and on. A photo is marked only when
// it is named, absent, backed up and not already marked (a flag without a value counts as not marked);
// an unmark needs no connection; replies are the ids changed, ascending, whatever order the call names
// them in. While the switch is on, the first run sits on a stalled download of photo 2, so the marks of
// the rows stay as the calls leave them; a restore run on a live idle connection then shows that a call
// which marks nothing still starts one.
TEST_F(Restore, MarksTable) {
    fs::path const folder = user_.folder() / "M";
    fs::create_directories(folder);
    // Photo 2 is the only one the server holds: a backup pass uploads it before the other rows exist.
    std::string const bytes = pattern_bytes(300, 21);
    {
        auto lib = Data::LibDB::create(folder);
        dba::db_sqlite const ldb(*lib);
        write_file(folder / "s.bin", bytes);
        std::string hash = run_ok(
            {"/usr/bin/python3", backup_test::tool("photo_fixture.py"), "tiger", (folder / "s.bin").string()});
        while (!hash.empty() && hash.back() == '\n')
            hash.pop_back();
        library_session_fixture::exec_sql(
            ldb, "INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, image_date, "
                 "present, add_date) VALUES (2, 300, '" +
                     hash + "', 10, 10, '20200101T000000', 1, '20200101T000000')");
        library_session_fixture::exec_sql(ldb,
                                          "INSERT INTO image_files (file_path, imageid) VALUES ('s.bin', 2)");
        auto m = BackupManager::create(ldb, backup_test::quick_settings());
        ASSERT_TRUE(server_->wait_until([](standin const& s) { return s.stored_libraries() >= 1; }))
            << log.sink->all();
        ASSERT_TRUE(log.sink->wait_for("backup: work complete")) << log.sink->all();
    }
    Data::LibDB::close();
    fs::remove(folder / "s.bin");
    std::string const file = (folder / Identity::library_data_folder / Identity::library_db_file).string();
    // imageid, present, backup_flag, restore_flag
    // The CLI waits out the lock of the idle ANALYZE that a closing library may still be running.
    run_ok({"/usr/bin/sqlite3", "-cmd", ".timeout 30000", file,
            "DELETE FROM image_files; UPDATE images SET present = 0, restore_flag = 0 WHERE imageid = 2;"
            "INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, image_date, present, "
            "add_date, backup_flag, restore_flag) VALUES "
            "(3, 1, 'h3', 10, 10, '20200101T000000', 0, '20200101T000000', 3, 0),"
            "(9, 1, 'h9', 10, 10, '20200101T000000', 0, '20200101T000000', 1, NULL),"
            "(10, 1, 'h10', 10, 10, '20200101T000000', 0, '20200101T000000', 2, 1),"
            "(12, 1, 'h12', 10, 10, '20200101T000000', 1, '20200101T000000', 3, 0),"
            "(20, 1, 'h20', 10, 10, '20200101T000000', 0, '20200101T000000', 0, 0),"
            "(31, 1, 'h31', 10, 10, '20200101T000000', 0, '20200101T000000', NULL, NULL),"
            "(40, 1, 'h40', 10, 10, '20200101T000000', 0, '20200101T000000', 3, 0);"});
    open_library(folder, false);
    std::string const flags_query = "SELECT group_concat(coalesce(restore_flag, '-'), '') FROM (SELECT "
                                    "restore_flag FROM images ORDER BY imageid)";
    auto const id_set = [](std::vector<int> const& v) {
        std::set<Data::Lib::ImageId> out;
        for (int i : v)
            out.insert(Data::Lib::ImageId(i));
        return out;
    };
    // The last value of "ImagesToRestore" the library reported; the counter is sent only when it
    // changes, and it was already 0 (no photo waiting) when the library opened if no line says so.
    auto const counter = [this] {
        std::string const all = log.sink->all();
        std::string const key = "SetCounter: ImagesToRestore(";
        std::size_t const at = all.rfind(key);
        return at == std::string::npos ? 0 : std::stoi(all.substr(at + key.size()));
    };
    bool available = false;
    auto const set_available = [&](bool on) {
        if (on == available) return;
        available = on;
        Logic::Library::setBackupAvailableForTests(on, backup_test::quick_settings());
        ASSERT_EQ(call("setBackupConfig", "{}").first, 0);
    };
    ASSERT_TRUE(server_->control(R"({"download_fault": {"kind": "stall"}})"));

    struct row {
        bool available;
        char const* method;
        std::string image_ids; // the "ImageIds" member as JSON, or empty for none
        std::vector<int> named;
        char const* error; // part of the error text, or null for success
        std::vector<int> reply;
        char const* flags; // restore_flag of photos 2 3 9 10 12 20 31 40, "-" for no value
        int counter;
    };
    std::vector<int> const all_but_40 = {31, 20, 12, 10, 9, 3, 2};
    std::vector<row> const rows = {
        {false, "restorePhotos", "", {2, 3, 9}, "backup not enabled", {}, "00-100-0", 0},
        {false, "restorePhotos", R"("x")", {}, "backup not enabled", {}, "00-100-0", 0},
        {false, "unrestorePhotos", "", {2, 3}, nullptr, {}, "00-100-0", 0},
        {true, "restorePhotos", "{}", {}, "", {}, "00-100-0", 0},
        {true, "restorePhotos", R"("x")", {}, "", {}, "00-100-0", 0},
        {true, "restorePhotos", "", all_but_40, nullptr, {2, 3, 9, 10}, "222200-0", 4},
        {true, "restorePhotos", "", all_but_40, nullptr, {}, "222200-0", 4},
        {true, "restorePhotos", "", {40, 3}, nullptr, {40}, "222200-2", 5},
        {true, "unrestorePhotos", "", {3, 12, 20, 31}, nullptr, {3}, "202200-2", 4},
        {false, "unrestorePhotos", "", {40, 10, 9}, nullptr, {9, 10, 40}, "200000-0", 1},
        {false, "unrestorePhotos", "{}", {}, "", {}, "200000-0", 1},
        {false, "unrestorePhotos", R"(["x"])", {}, "", {}, "200000-0", 1},
        {false, "restorePhotos", "", {3}, "backup not enabled", {}, "200000-0", 1},
        {false, "unrestorePhotos", "", {2}, nullptr, {2}, "000000-0", 0},
    };
    std::size_t const chunks_before = server_->calls("downloadChunk").size();
    for (auto const& r : rows) {
        std::string const image_ids = r.image_ids.empty() ? ids(id_set(r.named)) : r.image_ids;
        std::string const args = r.image_ids == "{}" ? "{}" : R"({"ImageIds":)" + image_ids + "}";
        SCOPED_TRACE(std::string(r.available ? "available: " : "not available: ") + r.method + " " + args);
        set_available(r.available);
        auto const [code, out] = call(r.method, args);
        if (r.error) {
            EXPECT_NE(code, 0) << out;
            EXPECT_NE(out.find(r.error), std::string::npos) << out;
            if (!*r.error) {
                EXPECT_EQ(out.find("backup not enabled"), std::string::npos) << out;
            }
        } else {
            EXPECT_EQ(code, 0) << out;
            EXPECT_EQ(out, ids(id_set(r.reply)));
        }
        EXPECT_EQ(sql(flags_query), r.flags);
        EXPECT_EQ(counter(), r.counter);
    }
    // The marks stayed as the calls left them because the first run sat on its stalled download.
    EXPECT_EQ(server_->calls("downloadChunk").size(), chunks_before + 1);
    // Dropping the manager ended that run's connection too, so that it no longer holds the library: every
    // connection made so far is gone.
    EXPECT_EQ(log.sink->count("backup: connection destructed"),
              log.sink->count("backup: authenticated -- starting work"));

    // Marks left by something other than "restorePhotos" (as a library merge leaves them) on a live
    // connection that has no run: the call marks nothing and starts the run that restores photo 2 and
    // fails photo 3, which the server does not hold.
    set_available(true);
    {
        BackupManager::connection_type const c = Logic::Library::getBackupServerConnection();
        ASSERT_TRUE(c) << log.sink->all();
        // Its reply comes after the authentication's own restore run has looked for marks and found none.
        ASSERT_NO_THROW(c.call("getLibraryInstances", json::object()));
        library_session_fixture::exec_sql(db(), "UPDATE images SET restore_flag = 2 WHERE imageid IN (2, 3)");
        std::size_t const starts = server_->calls("startDownloadImage").size();
        auto const [code, out] = call("restorePhotos", R"({"ImageIds":)" + ids(id_set({2, 3})) + "}");
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(out, "[]");
        ASSERT_TRUE(wait_sql(flags_query, "010000-0")) << log.sink->all();
        EXPECT_EQ(server_->calls("startDownloadImage").size(), starts + 1);
        EXPECT_EQ(log.sink->count("backup: no fragments for image to restore: 3"), 1u);
        EXPECT_EQ(read_file(folder / "restore_2.jpg"), bytes);
    }
    local_.reset();
    remote_.reset();
    Logic::Library::closeLibrary();
    Data::LibDB::close();
    // The CLI waits for the lock of a write that a closing thread of the engine may still be finishing.
    EXPECT_EQ(run_ok({"/usr/bin/sqlite3", "-cmd", ".timeout 30000", file,
                      "SELECT imageid, present, coalesce(backup_flag, '-'), coalesce(restore_flag, '-') "
                      "FROM images ORDER BY imageid"}),
              "2|0|3|0\n3|0|3|1\n9|0|1|0\n10|0|2|0\n12|1|3|0\n20|0|0|0\n31|0|-|-\n40|0|3|0\n");
}

// End to end: a library backed up by a pass, a lost photo brought back by "restorePhotos", and then the
// whole library restored into a new, empty library: every photo at its relative path, byte-identical,
// with its file date, and found again by the library worker.
TEST_F(Restore, BackupLoseRestoreAndLibraryRestore) {
    Logic::Library::setBackupAvailableForTests(true, backup_test::quick_settings());
    open_library(user_.folder() / "A", true);
    std::map<std::string, std::string> originals;
    originals["a/x.jpg"] = photo("a/x.jpg", "jpeg", 1);
    originals["b/c/y.png"] = photo("b/c/y.png", "png", 2);
    originals["z.tif"] = photo("z.tif", "tiff", 3);
    ASSERT_TRUE(wait_sql("SELECT count(*) FROM images WHERE present", "3"));
    std::map<std::string, std::int64_t> dates;
    for (auto const& [rel, bytes] : originals) {
        struct stat st {};
        ::stat((library_ / rel).c_str(), &st);
        dates[rel] = st.st_mtim.tv_sec;
    }

    ASSERT_EQ(call("setBackupConfig", R"({"Enabled":true})").second, R"({"Enabled":true})");
    ASSERT_TRUE(server_->wait_until([](standin const& s) { return s.stored_libraries() >= 1; }))
        << log.sink->all();
    ASSERT_TRUE(log.sink->wait_for("backup: work complete")) << log.sink->all();

    // One photo lost; the present one is not eligible.
    Data::Lib::ImageId const lost = id_of("a/x.jpg");
    Data::Lib::ImageId const kept = id_of("z.tif");
    fs::remove(library_ / "a/x.jpg");
    ASSERT_TRUE(wait_sql("SELECT present FROM images WHERE imageid = " + std::to_string(lost.value()), "0"));
    std::string const request = "{\"ImageIds\":" + ids({lost, kept}) + "}";
    auto const [code, marked] = call("restorePhotos", request);
    ASSERT_EQ(code, 0) << marked;
    EXPECT_EQ(marked, ids({lost}));
    // The photo comes back at its path (the worker kept the lost file as the photo's restore target), with
    // its file date, and the worker finds it.
    ASSERT_TRUE(wait_sql(
        "SELECT present || restore_flag FROM images WHERE imageid = " + std::to_string(lost.value()), "10"))
        << log.sink->all();
    EXPECT_EQ(read_file(library_ / "a/x.jpg"), originals["a/x.jpg"])
        << testing::PrintToString(tree(library_));
    {
        struct stat st {};
        ::stat((library_ / "a/x.jpg").c_str(), &st);
        EXPECT_EQ(st.st_mtim.tv_sec, dates["a/x.jpg"]);
    }
    EXPECT_EQ(tree(library_), (std::set<std::string>{"a/x.jpg", "b/c/y.png", "z.tif"}));
    EXPECT_GE(log.sink->count("SetCounter: ImagesToRestore(1)"), 1u);
    auto const again = call("restorePhotos", request);
    EXPECT_EQ(again.second, "[]");

    // The library restored into an empty one.
    Logic::Library::closeLibrary();
    Data::LibDB::close();
    open_library(user_.folder() / "B", true);
    ASSERT_EQ(call("setBackupConfig", "{}").second, R"({"Enabled":true})");
    auto const [list_code, list] = call("getBackupInstances");
    ASSERT_EQ(list_code, 0) << list;
    json::array const instances = json::decode_json(json::string(list)).get<json::array>();
    ASSERT_EQ(instances.size(), 1u) << list;
    std::string const instance = text(instances[0].get<json::object>(), "id");
    std::vector<json::object> statuses;
    std::set<std::string> temporary_modes;
    fs::path const data_folder = library_ / Identity::library_data_folder;
    auto const [restore_code, restored] =
        call(*local_, "restoreLibraryAndMerge", R"({"id":")" + instance + R"("})", [&](json::value const& v) {
            statuses.push_back(v.get<json::object>());
            if (text(statuses.back(), "action") == "LibraryDatabaseMerge")
                for (auto const& e : fs::directory_iterator(data_folder))
                    if (e.path().filename().string().rfind("lib-", 0) == 0) {
                        struct stat st {};
                        ::stat(e.path().c_str(), &st);
                        char mode[8];
                        std::snprintf(mode, sizeof mode, "%o", st.st_mode & 0777);
                        temporary_modes.insert(e.path().filename().string().size() == 23 ? mode : "bad name");
                    }
        });
    ASSERT_EQ(restore_code, 0) << restored << log.sink->all();
    EXPECT_EQ(restored, "null");
    EXPECT_EQ(temporary_modes, std::set<std::string>{"600"});
    for (auto const& e : fs::directory_iterator(data_folder))
        EXPECT_NE(e.path().filename().string().rfind("lib-", 0), 0u) << e.path();
    ASSERT_GE(statuses.size(), 12u);
    EXPECT_EQ(text(statuses.front(), "step"), "downloading");
    EXPECT_EQ(statuses.front()[json::string("complete")], json::value(0));
    std::size_t merge_statuses = 0;
    for (auto const& s : statuses)
        if (text(s, "action") == "LibraryDatabaseMerge") ++merge_statuses;
    EXPECT_EQ(merge_statuses, 10u);
    auto const done = std::find_if(statuses.begin(), statuses.end(), [](json::object const& s) {
        return text(s, "step") == "download complete";
    });
    ASSERT_NE(done, statuses.end());
    EXPECT_EQ((*done)[json::string("localizationId")], json::value(111));

    ASSERT_TRUE(wait_sql("SELECT count(*) FROM images WHERE present AND restore_flag = 0", "3"))
        << log.sink->all();
    for (auto const& [rel, bytes] : originals) {
        EXPECT_EQ(read_file(library_ / rel), bytes) << rel;
        struct stat st {};
        ::stat((library_ / rel).c_str(), &st);
        EXPECT_EQ(st.st_mtim.tv_sec, dates[rel]) << rel;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM images"), "3");
    EXPECT_GE(log.sink->count("SetCounter: ImagesToRestore(0)"), 1u);
}

// Download faults, one photo at a time through a manager of the test's own: each fault ends that photo
// with "restore_flag" 1 and its log line, without a loop or a large allocation; a clean download writes
// the photo; a fragment of 65536 bytes takes one chunk and one of 65552 bytes two.
TEST_F(Restore, DownloadFaults) {
    fs::path const folder = user_.folder() / "F";
    fs::create_directories(folder);
    auto lib = Data::LibDB::create(folder);
    dba::db_sqlite const ldb(*lib);
    auto exec = [&](std::string const& q) { library_session_fixture::exec_sql(ldb, q); };
    struct file_row {
        int id;
        std::string name;
        std::string bytes;
    };
    std::vector<file_row> const files = {
        {1, "exact.bin", pattern_bytes(65520, 1)}, // one 65536-byte ciphertext
        {2, "big.bin", pattern_bytes(65540, 2)},   // one 65552-byte ciphertext
        {3, "nofrag.bin", pattern_bytes(100, 3)},
    };
    for (auto const& f : files) {
        write_file(folder / f.name, f.bytes);
        std::string hash = run_ok(
            {"/usr/bin/python3", backup_test::tool("photo_fixture.py"), "tiger", (folder / f.name).string()});
        while (!hash.empty() && hash.back() == '\n')
            hash.pop_back();
        exec("INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, image_date, "
             "present, "
             "add_date) VALUES (" +
             std::to_string(f.id) + ", " + std::to_string(f.bytes.size()) + ", '" + hash +
             "', 10, 10, '20200101T000000', 1, '20200101T000000')");
        exec("INSERT INTO image_files (file_path, imageid) VALUES ('" + f.name + "', " +
             std::to_string(f.id) + ")");
    }
    auto m = BackupManager::create(ldb, backup_test::quick_settings());
    ASSERT_TRUE(server_->wait_until([](standin const& s) { return s.stored_libraries() >= 1; }))
        << log.sink->all();
    ASSERT_TRUE(log.sink->wait_for("backup: work complete")) << log.sink->all();
    exec("DELETE FROM image_fragments WHERE imageid = 3");

    struct row {
        int id;
        char const* control; // empty: none
        char const* flag;
        char const* line;
        char const* chunks; // the "offset/complete" of the photo's downloadChunk calls, when checked
    };
    row const rows[] = {
        {1, "", "0", "backup: save_downloaded_image() done", "0c "},
        {2, "", "0", "backup: save_downloaded_image() done", "0 65536c "},
        {2, R"({"download_fault": {"kind": "short"}})", "1",
         "backup: decrypt failed after fetching fragment: 2", ""},
        {2, R"({"error_on": {"method": "startDownloadImage", "nth": 1, "code": 8}})", "1",
         "backup: download call failed (8) stand-in error", ""},
        {2, R"({"error_on": {"method": "downloadChunk", "nth": 2, "code": 8}})", "1",
         "backup: download call failed (8) stand-in error", ""},
        {2, R"({"download_fault": {"kind": "null_handle"}})", "1",
         "backup: download call returned null handle", ""},
        {2, R"({"download_fault": {"kind": "no_size"}})", "1", "backup: download call returned null handle",
         ""},
        {2, R"({"download_fault": {"kind": "text_size"}})", "1", "backup: download call returned null handle",
         ""},
        {2, R"({"download_fault": {"kind": "flip"}})", "1",
         "backup: decrypt failed after fetching fragment: 2", ""},
        {2, R"({"download_fault": {"kind": "empty"}})", "1", "backup: invalid chunk from server for image: 2",
         ""},
        {2, R"({"download_fault": {"kind": "overlong"}})", "1",
         "backup: invalid chunk from server for image: 2", ""},
        {2, R"({"download_fault": {"kind": "huge"}})", "1", "backup: invalid chunk from server for image: 2",
         ""},
        {3, "", "1", "backup: no fragments for image to restore: 3", ""},
    };
    long long const peak_before = peak_memory_kb();
    for (auto const& r : rows) {
        SCOPED_TRACE(std::to_string(r.id) + " " + r.control);
        fs::path const written = folder / ("restore_" + std::to_string(r.id) + ".jpg");
        fs::remove(written);
        if (*r.control) {
            ASSERT_TRUE(server_->control(r.control));
        }
        std::size_t const lines = log.sink->count(r.line);
        std::size_t const chunk_calls = server_->calls("downloadChunk").size();
        exec("UPDATE images SET present = 0, restore_flag = 2 WHERE imageid = " + std::to_string(r.id));
        {
            auto c = m->get_connection();
            ASSERT_TRUE(c) << log.sink->all();
            c.restore_images();
        }
        ASSERT_TRUE(wait_for_row([&] { return ldb; },
                                 "SELECT restore_flag FROM images WHERE imageid = " + std::to_string(r.id),
                                 r.flag))
            << log.sink->all();
        EXPECT_TRUE(log.sink->wait_for(r.line, lines + 1)) << log.sink->all();
        if (std::string(r.flag) == "0") {
            EXPECT_EQ(read_file(written), files[static_cast<std::size_t>(r.id - 1)].bytes);
        } else {
            EXPECT_FALSE(fs::exists(written));
        }
        if (*r.chunks) {
            std::string seen;
            auto const all = server_->calls("downloadChunk");
            for (std::size_t i = chunk_calls; i < all.size(); ++i)
                seen += std::to_string(all[i][json::string("offset")].get_safe<long long>(-1)) +
                        (all[i][json::string("complete")].to_boolean() ? "c " : " ");
            EXPECT_EQ(seen, r.chunks);
        }
        exec("UPDATE images SET present = 1, restore_flag = 0 WHERE imageid = " + std::to_string(r.id));
    }
    EXPECT_LT(peak_memory_kb() - peak_before, 100 * 1024);
    for (auto const& f : fs::directory_iterator(folder))
        EXPECT_NE(f.path().extension(), ".tmp") << f.path();
    m.reset();
}

// A restore run cut off at each of its download calls in turn: the stand-in drops the connection when
// the n-th call arrives. The photos before the cut are written, the one in progress keeps its mark and
// leaves no file, partial or temporary, behind; the next run brings the rest back, one file per photo
// at its own path.
TEST_F(Restore, InterruptedAtEachDownloadCall) {
    fs::path const folder = user_.folder() / "I";
    fs::create_directories(folder);
    auto lib = Data::LibDB::create(folder);
    dba::db_sqlite const ldb(*lib);
    auto exec = [&](std::string const& q) { library_session_fixture::exec_sql(ldb, q); };
    struct file_row {
        int id;
        std::string path;
        std::string bytes;
        int calls; // download calls of its run: "startDownloadImage" and one "downloadChunk" per chunk
    };
    std::vector<file_row> const files = {
        {1, "s/one.bin", pattern_bytes(100, 11), 2},
        {2, "s/t/two.bin", pattern_bytes(65540, 12), 3}, // two chunks
        {3, "three.bin", pattern_bytes(300, 13), 2},
    };
    for (auto const& f : files) {
        write_file(folder / f.path, f.bytes);
        std::string hash = run_ok(
            {"/usr/bin/python3", backup_test::tool("photo_fixture.py"), "tiger", (folder / f.path).string()});
        while (!hash.empty() && hash.back() == '\n')
            hash.pop_back();
        exec("INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, image_date, "
             "present, add_date) VALUES (" +
             std::to_string(f.id) + ", " + std::to_string(f.bytes.size()) + ", '" + hash +
             "', 10, 10, '20200101T000000', 1, '20200101T000000')");
        exec("INSERT INTO image_files (file_path, imageid) VALUES ('" + f.path + "', " +
             std::to_string(f.id) + ")");
    }
    auto m = BackupManager::create(ldb, backup_test::quick_settings());
    ASSERT_TRUE(server_->wait_until([](standin const& s) { return s.stored_libraries() >= 1; }))
        << log.sink->all();
    ASSERT_TRUE(log.sink->wait_for("backup: work complete")) << log.sink->all();
    for (auto const& f : files)
        exec("UPDATE image_fragments SET restore_files = '[{\"path\": \"" + f.path +
             "\", \"date\": \"20200102T030405\"}]' WHERE imageid = " + std::to_string(f.id));
    std::set<std::string> all_files;
    for (auto const& f : files)
        all_files.insert(f.path);
    std::string const flags_query = "SELECT group_concat(restore_flag, '') FROM (SELECT restore_flag FROM "
                                    "images ORDER BY imageid)";

    // A new connection starts a run as soon as it is authenticated (its pass is skipped: the last one lies
    // within the hour), so the stand-in's count of calls starts with "authenticate".
    auto const run = [&](int drop_at) {
        if (drop_at > 0 && !server_->control(R"({"drop_after_calls": )" + std::to_string(drop_at + 1) + "}"))
            return false;
        auto c = m->get_connection();
        if (!c) return false;
        c.restore_images();
        c.release();
        return true;
    };
    // The pass's connection is gone before the first run.
    ASSERT_TRUE(log.sink->wait_for("backup: connection destructed")) << log.sink->all();
    auto const cuts = [&] {
        std::size_t n = 0;
        for (auto const& e : server_->events("drop"))
            if (text(e, "why") == "calls") ++n;
        return n;
    };
    int const calls = files[0].calls + files[1].calls + files[2].calls;
    for (int drop_at = 1; drop_at <= calls; ++drop_at) {
        SCOPED_TRACE("dropped at download call " + std::to_string(drop_at));
        for (auto const& f : files)
            fs::remove(folder / f.path);
        exec("UPDATE images SET present = 0, restore_flag = 2");
        // Each run starts on a connection of its own once the one before it has gone.
        std::size_t const ends = log.sink->count("backup: connection destructed");
        std::size_t const cut = cuts();
        ASSERT_TRUE(run(drop_at)) << log.sink->all();
        ASSERT_TRUE(server_->wait_until([&](standin const&) { return cuts() > cut; }));
        ASSERT_TRUE(log.sink->wait_for("backup: connection destructed", ends + 1)) << log.sink->all();

        // The photo in progress at the cut and those after it keep their marks.
        std::string flags;
        std::set<std::string> written;
        int before = 0;
        for (auto const& f : files) {
            bool const done = drop_at > before + f.calls;
            before += f.calls;
            flags += done ? "0" : "2";
            if (done) written.insert(f.path);
        }
        EXPECT_EQ(one_row(ldb, flags_query), flags);
        EXPECT_EQ(tree(folder), written);
        for (auto const& f : files)
            if (written.count(f.path)) {
                EXPECT_EQ(read_file(folder / f.path), f.bytes) << f.path;
            }

        ASSERT_TRUE(run(0)) << log.sink->all();
        ASSERT_TRUE(wait_for_row([&] { return ldb; }, flags_query, "000")) << log.sink->all();
        ASSERT_TRUE(log.sink->wait_for("backup: connection destructed", ends + 2)) << log.sink->all();
        EXPECT_EQ(tree(folder), all_files);
        for (auto const& f : files) {
            EXPECT_EQ(read_file(folder / f.path), f.bytes) << f.path;
            struct stat st {};
            ::stat((folder / f.path).c_str(), &st);
            EXPECT_EQ(st.st_mtim.tv_sec, 1577934245) << f.path; // 2020-01-02 03:04:05 UTC
        }
    }
    EXPECT_EQ(cuts(), static_cast<std::size_t>(calls));
    m.reset();
}

// Instances kept by older versions of the engine: each is brought to the current version after its
// download and merged into an empty library. Its photos that are present or backed up (the rows the
// merge takes, read with python3's sqlite3 from the instance itself) arrive marked for restore, and no
// temporary file stays.
TEST_F(Restore, OlderLibraryVersionsRestoreAfterTheirUpgrade) {
    Logic::BackupSettings settings = backup_test::quick_settings();
    settings.first_attempt = 1h;
    Logic::Library::setBackupAvailableForTests(true, settings);
    // The photos a merge takes: present (a photo with a file row: the upgrade puts stored flags that
    // disagree right) or backed up, and the parents of those, transitively.
    std::string const source_query =
        "import sqlite3, sys\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "cols = [r[1] for r in db.execute('PRAGMA table_info(images)')]\n"
        "parent = 'parentid' if 'parentid' in cols else 'NULL'\n"
        "rows = {i: (p, h) for i, p, h in db.execute('SELECT imageid, ' + parent + ', file_hash FROM "
        "images')}\n"
        "todo = [i for (i,) in db.execute('SELECT imageid FROM image_files')]\n"
        "if 'backup_flag' in cols:\n"
        "    todo += [i for (i,) in db.execute('SELECT imageid FROM images WHERE backup_flag > 0')]\n"
        "taken = set()\n"
        "while todo:\n"
        "    i = todo.pop()\n"
        "    if i in rows and i not in taken:\n"
        "        taken.add(i)\n"
        "        todo.append(rows[i][0])\n"
        "print(' '.join(sorted(rows[i][1] for i in taken)))\n";
    for (char const* kind : {"12", "20", "22", "28", "30"}) {
        SCOPED_TRACE(std::string("version ") + kind);
        fs::path const old = user_.folder() / (std::string("old") + kind);
        run_ok({"/usr/bin/python3", backup_test::tool("gen_old_library.py"), kind, old.string()});
        fs::path const instance = old / Identity::library_data_folder / "library.db";
        std::string const expected = run_ok({"/usr/bin/python3", "-c", source_query, instance.string()});
        std::string const id = std::string("old-") + kind;
        ASSERT_TRUE(server_->control(R"({"put_library": {"id": ")" + id + R"(", "file": ")" +
                                     instance.string() + R"("}})"));

        open_library(user_.folder() / (std::string("into") + kind), true);
        ASSERT_EQ(call("setBackupConfig", R"({"Enabled":true})").second, R"({"Enabled":true})");
        std::size_t merge_statuses = 0;
        auto const [code, out] =
            call(*local_, "restoreLibraryAndMerge", R"({"id":")" + id + R"("})", [&](json::value const& v) {
                if (text(v.get<json::object>(), "action") == "LibraryDatabaseMerge") ++merge_statuses;
            });
        EXPECT_EQ(code, 0) << out << log.sink->all();
        EXPECT_EQ(out, "null");
        EXPECT_EQ(merge_statuses, 10u);
        std::string got;
        for (auto const& r :
             library_session_fixture::row_texts(db(), "SELECT group_concat(file_hash, ' ') FROM (SELECT "
                                                      "file_hash FROM images ORDER BY file_hash)"))
            got += r;
        got += "\n";
        EXPECT_EQ(got, expected);
        // No fragments came with them: each waits (2) or its run already failed it (1); none is present.
        EXPECT_EQ(sql("SELECT count(*) FROM images WHERE present OR restore_flag NOT IN (1, 2)"), "0");
        for (auto const& e : fs::directory_iterator(library_ / Identity::library_data_folder))
            EXPECT_NE(e.path().filename().string().rfind("lib-", 0), 0u) << e.path();
        local_.reset();
        remote_.reset();
        Logic::Library::closeLibrary();
        Data::LibDB::close();
    }
}

// Library downloads that go wrong, each on the open library: the statuses of the transfer, the error of
// the call, no temporary file left in the data folder, and the open library's rows unchanged.
TEST_F(Restore, LibraryRestoreFaults) {
    Logic::BackupSettings settings = backup_test::quick_settings();
    settings.first_attempt = 1h;
    settings.call_timeout = 1s;
    Logic::Library::setBackupAvailableForTests(true, settings);
    open_library(user_.folder() / "L", true);
    photo("p.jpg", "jpeg", 9);
    ASSERT_TRUE(wait_sql("SELECT count(*) FROM images WHERE present", "1"));
    ASSERT_EQ(call("setBackupConfig", R"({"Enabled":true})").second, R"({"Enabled":true})");
    fs::path const scratch = user_.folder() / "instances";
    write_file(scratch / "damaged.db", pattern_bytes(65536, 4));
    write_file(scratch / "empty.db", "");
    ASSERT_TRUE(server_->control(R"({"put_library": {"id": "damaged", "file": ")" +
                                 (scratch / "damaged.db").string() + R"("}})"));
    ASSERT_TRUE(server_->control(R"({"put_library": {"id": "empty", "file": ")" +
                                 (scratch / "empty.db").string() + R"("}})"));
    // The background pass of the connection may back the photo up meanwhile (its flag and fragment rows); the
    // rest stays.
    std::string const rows_query = "SELECT imageid, file_hash, present, restore_flag, (SELECT count(*) FROM "
                                   "image_files), (SELECT count(*) "
                                   "FROM albums) FROM images ORDER BY imageid";
    auto const before = library_session_fixture::row_texts(db(), rows_query);

    struct row {
        char const* args;
        char const* control;
        char const* error;    // a part of the error text
        char const* statuses; // step and complete of each download status
    };
    row const rows[] = {
        {R"({"id":"damaged"})", "", "restored library is damaged",
         "downloading 0, download complete 65536, "},
        {R"({"id":"empty"})", "", "null", "download complete 0, "}, // an empty database merges nothing
        {R"({"id":5})", "", "", ""},
        {R"({"id":"damaged"})", R"({"download_fault": {"kind": "null_handle"}})", "null handle from server",
         ""},
        {R"({"id":"damaged"})", R"({"download_fault": {"kind": "text_size"}})", "", ""},
        {R"({"id":"damaged"})", R"({"download_fault": {"kind": "empty"}})", "invalid chunk from server",
         "downloading 0, "},
        {R"({"id":"damaged"})", R"({"download_fault": {"kind": "overlong"}})", "invalid chunk from server",
         "downloading 0, "},
        {R"({"id":"damaged"})", R"({"download_fault": {"kind": "huge"}})", "invalid chunk from server",
         "downloading 0, downloading 65536, "},
        {R"({"id":"damaged"})", R"({"download_fault": {"kind": "stall"}})", "", "downloading 0, "},
        {R"({"id":"unknown"})", "", "no such library", ""},
    };
    fs::path const data_folder = library_ / Identity::library_data_folder;
    for (auto const& r : rows) {
        SCOPED_TRACE(std::string(r.args) + " " + r.control);
        if (*r.control) {
            ASSERT_TRUE(server_->control(r.control));
        }
        std::string statuses;
        auto const [code, out] = call(*local_, "restoreLibraryAndMerge", r.args, [&](json::value const& v) {
            json::object const& o = v.get<json::object>();
            if (text(o, "action") == "LibraryInstanceDownload")
                statuses += text(o, "step") + " " +
                            std::to_string(o[json::string("complete")].get_safe<long long>(-1)) + ", ";
        });
        if (std::string(r.error) == "null") {
            EXPECT_EQ(out, "null");
        } else {
            EXPECT_NE(code, 0) << out;
            EXPECT_NE(out.find(r.error), std::string::npos) << out;
        }
        EXPECT_EQ(statuses, r.statuses);
        for (auto const& e : fs::directory_iterator(data_folder))
            EXPECT_NE(e.path().filename().string().rfind("lib-", 0), 0u) << e.path();
        EXPECT_EQ(library_session_fixture::row_texts(db(), rows_query), before);
    }
    EXPECT_TRUE(server_->calls("startDownloadLibrary").size() == std::size(rows) - 1);
}

// ---- the upload pass on photos that the library worker imported

class BackupImported : public Restore {};

// Photos made by independent writers (PIL, exiftool's Exif tags and thumbnails) and imported by the
// worker: a background connection records every photo with the independent cut's sizes and hashes,
// sends each fragment once in chunks of 16384 bytes, holds back the fragment whose cipher hash begins
// with "a" until the server reports it missing, and every stored fragment decrypts back to its file.
TEST_F(BackupImported, UploadPass) {
    open_library(user_.folder() / "A", true);
    fs::path const staged = user_.folder() / "staged";
    run_ok({"/usr/bin/python3", backup_test::tool("backup_server/fragments.py"), "pass_photos",
            staged.string()});
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(staged))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 10u);
    for (auto const& n : names)
        fs::rename(staged / n, library_ / n);
    ASSERT_TRUE(wait_sql("SELECT count(*) FROM images WHERE present", std::to_string(names.size())))
        << log.sink->all();

    auto m = BackupManager::create(db(), backup_test::quick_settings());
    ASSERT_TRUE(server_->wait_until([](standin const& s) { return s.stored_libraries() >= 1; }))
        << log.sink->all();
    ASSERT_TRUE(log.sink->wait_for("backup: work complete")) << log.sink->all();
    m.reset();

    std::vector<std::string> args = {"/usr/bin/python3", backup_test::tool("backup_server/fragments.py"),
                                     "expect"};
    for (auto const& n : names)
        args.push_back((library_ / n).string());
    std::istringstream expected_lines(run_ok(args));
    std::set<std::string> all_hashes;
    std::string a_hash;
    for (auto const& n : names) {
        std::string line;
        std::getline(expected_lines, line);
        json::array const frags =
            json::decode_json(json::string(line)).get<json::object>()[json::string("fragments")].get<json::array>();
        std::string expected;
        int num = 0;
        for (auto const& v : frags) {
            json::object const f = v.get<json::object>();
            expected += std::to_string(num++) + "|" + std::to_string(f[json::string("size")].get<long long>()) +
                        "|" + text(f, "plainhash") + "|" + text(f, "cipherhash") + "\n";
            all_hashes.insert(text(f, "cipherhash"));
            if (n == "a.png") a_hash = text(f, "cipherhash");
        }
        std::string rows;
        for (auto const& r : library_session_fixture::row_texts(
                 db(), "SELECT f.frag_num, f.frag_size, f.frag_hash, f.enc_hash FROM image_fragments f JOIN "
                       "image_files i ON i.imageid = f.imageid WHERE i.file_path = '" +
                           n + "' ORDER BY f.frag_num"))
            rows += r + "\n";
        EXPECT_EQ(rows, expected) << n;
        if (n.rfind("exif", 0) == 0) {
            EXPECT_GE(num, 2) << n;
        }
    }
    EXPECT_EQ(sql("SELECT group_concat(DISTINCT backup_flag) FROM images WHERE present"), "3");

    // Each fragment completed once; chunks of 16384 bytes with "complete" on the last only.
    std::multiset<std::string> stored;
    for (auto const& e : server_->events("stored"))
        if (text(e, "kind") == "image") stored.insert(text(e, "hash"));
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), all_hashes);
    EXPECT_EQ(stored.size(), all_hashes.size());
    std::map<long long, std::string> chunks;
    for (auto const& c : server_->calls("uploadChunk"))
        chunks[c[json::string("handle")].get_safe<long long>(-1)] +=
            std::to_string(c[json::string("data_size")].get_safe<long long>(-1)) +
            (c[json::string("complete")].to_boolean() ? "c " : " ");
    std::set<std::string> patterns;
    for (auto const& [handle, p] : chunks)
        patterns.insert(p);
    EXPECT_TRUE(patterns.count("16384 16384 7232c ")) << testing::PrintToString(patterns);
    EXPECT_TRUE(patterns.count("16384c ")) << testing::PrintToString(patterns);

    // The "a" fragment: held back, reported missing by the first offer, sent before the second.
    ASSERT_EQ(a_hash.substr(0, 1), "a");
    auto const offers = server_->events("offer");
    ASSERT_EQ(offers.size(), 2u) << log.sink->all();
    EXPECT_EQ(text(offers[0], "result"), "rejected");
    json::array just_a;
    just_a.push_back(json::value(json::string(a_hash)));
    EXPECT_EQ(offers[0][json::string("missing")], json::value(just_a));
    EXPECT_EQ(text(offers[1], "result"), "accepted");

    std::string all_ok;
    for (auto const& id : library_session_fixture::row_texts(db(), "SELECT imageid FROM images ORDER BY 1"))
        all_ok += id + " ok\n";
    Logic::Library::closeLibrary();
    Data::LibDB::close();
    EXPECT_EQ(run_ok({"/usr/bin/python3", backup_test::tool("backup_server/fragments.py"), "verify",
                      library_.string(), server_->store().string()}),
              all_ok);
}

} // namespace

} // namespace backup_restore_test_cases
