// The library database: folders, current library, idle ANALYZE, the backup copy, and the upgrade of
// libraries that tools/gen_old_library.py writes in older layouts. Files are checked with the sqlite3
// CLI and python3 once the library is closed (the connection holds an exclusive lock while open).

#include "Data/LibDB.hpp"

#include <gtest/gtest.h>

#include "DataTestSupport.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/make_shared.hpp>

#include "Data/Lib_Config.hpp"
#include "comm/call_context.hpp"
#include "comm/event_pool.hpp"
#include "comm/exception.hpp"
#include "comm/service_pool.hpp"
#include "comm/state.hpp"
#include "dba/transaction.hpp"
#include "test_support.hpp"
#include "json/print.hpp"

namespace {

namespace fs = std::filesystem;
using Data::LibDB;

// Every library_folder calls this, so call_once keeps the global pool from being started more than
// once in the process. The idle timer and the clean-up after a cancelled wait run on these two
// threads.
void start_event_threads() {
    static std::once_flag once;
    std::call_once(once, [] { comm::global_event_pool().pool().start_threads(2); });
}

using data_test::failure_of;
using data_test::file_bytes;

// Waits until every handle on the library's connection has gone and its files are free. A cancelled
// ANALYZE wait lets go of its copy on an EVENT thread, which then closes the SQLite handles while this
// thread already sees the connection gone.
void release(boost::shared_ptr<LibDB>& lib) {
    // Both values are read while lib still holds the library, since lib is reset below. The weak
    // pointer lets the loop see the connection die without keeping it alive.
    boost::weak_ptr<dba::db_sqlite::connection> const connection = lib->state;
    fs::path const data = lib->base_path() / "Vellumo Data";
    bool is_current = false;
    // LibDB::current() throws handle_error when nothing is open, which here just means this
    // library is not the current one. Comparing the pointers matters when two libraries are open:
    // releasing the one that is not current must not close the other.
    try {
        is_current = LibDB::current() == lib;
    } catch (comm::handle_error const&) {
    }
    if (is_current) LibDB::close();
    lib.reset();
    // At most 1000 polls of 10 ms, so about 10 seconds before the test gives up.
    for (int i = 0; i < 1000 && !connection.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A fatal assertion in a helper returns from the helper only. The calling test goes on after
    // it, with the failure recorded.
    ASSERT_TRUE(connection.expired()) << "the library connection is still open";
    for (auto const& e : fs::directory_iterator(data)) {
        if (e.path().extension() != ".db") continue;
        bool free = false;
        // Reading schema_version makes the sqlite3 process take a read lock, so it exits with an
        // error while another handle holds the file exclusively. Status 0 therefore shows the file
        // can be used by the CLI. Each file gets up to 500 tries.
        for (int i = 0; i < 500 && !free; ++i) {
            free = db_test::run({"sqlite3", "-batch", e.path().string(), "PRAGMA schema_version;"}, "", true)
                       .status == 0;
            if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(free) << e.path() << " is still locked";
    }
}

// A temporary photo folder for one test. The member order matters: folder is built from dir, so
// dir must come first. On destruction the body closes the current library before dir is destroyed.
struct library_folder {
    db_test::temp_dir dir;
    fs::path folder = dir.path() / "Photos";
    // Makes the photo folder but not the data folder in it, so a fresh object stands for a place
    // without a library. FolderErrors depends on that.
    library_folder() {
        start_event_threads();
        fs::create_directories(folder);
    }
    // Covers tests that a fatal assertion ended before they released their library, so the next
    // test does not start with one still current. A destructor must not let an exception out,
    // hence the empty catch.
    ~library_folder() {
        try {
            LibDB::close();
        } catch (...) {
        }
    }
    fs::path data() const { return folder / "Vellumo Data"; }
    std::string file(std::string const& name) const { return (data() / name).string(); }
    // Runs SQL through the sqlite3 CLI on one database of the data folder. Release the library
    // first, because its connection locks the files. With merge_errors set, tests compare the
    // output to an empty string to prove that the SQL raised no error.
    std::string cli(std::string const& name, std::string const& sql, bool merge_errors = false) const {
        return db_test::cli(file(name), sql, merge_errors);
    }
    // Replaces the whole folder, including the one the constructor made, with a library written by
    // the script. The kind is usually the old version number, sometimes with a suffix such as
    // "31-no-images".
    void generate(std::string const& kind) const {
        fs::remove_all(folder);
        auto const r =
            db_test::run({"python3", VL_SOURCE_DIR "/tools/gen_old_library.py", kind, folder.string()});
        ASSERT_EQ(r.status, 0) << "gen_old_library.py " << kind;
    }
    // Every file of the data folder with its bytes.
    std::map<std::string, std::string> snapshot() const {
        // The map is keyed by file name, so comparing two snapshots finds added, removed and
        // altered files at once. Sub-folders are not walked into.
        std::map<std::string, std::string> out;
        for (auto const& e : fs::directory_iterator(data()))
            out[e.path().filename().string()] = file_bytes(e.path());
        return out;
    }
};

// Runs `f` as the handler of an interface call and returns the statuses it sent.
class recording_context : public comm::call_context::internal {
  public:
    json::value id() const override { return json::value(1); }
    // The value is turned into a stored json::value at once, in both overloads, so the tests can
    // look at the statuses after the call has ended.
    bool status(json::value_puller const& value) override {
        statuses.push_back(value.to_value());
        return true;
    }
    bool status(json::value_pusher const& value) override {
        statuses.push_back(value.to_value());
        return true;
    }
    // Replies are dropped: the bodies run by in_call hand their results out through captured
    // references instead.
    void reply(json::value_puller const&) override {}
    void reply(json::value_pusher const&) override {}
    // The text stays empty when the call succeeds, which is why tests compare the error with "".
    void error(comm::exception const& e) override { error_text = e.what(); }
    std::vector<json::value> statuses;
    std::string error_text;
};

// An endpoint that answers any method name with the same handler, which runs body and replies with
// a null value. The name and arguments given to process_call therefore do not choose what runs.
class call_endpoint : public comm::state {
  public:
    std::function<void()> body;
    method_handler lookup_method(json::string const&, json::object const&) override {
        return [this](comm::state&, json::object const&) {
            body();
            return json::value_puller(json::value());
        };
    }
};

struct call_result {
    std::vector<json::value> statuses;
    std::string error;
};

// Runs body inside an interface call, so that status messages sent by LibDB reach a
// recording_context. The results are read as soon as process_call returns, and the lambda holds
// body by reference, so both rely on the handler having finished by then.
call_result in_call(std::function<void()> body) {
    auto endpoint = boost::make_shared<call_endpoint>();
    endpoint->body = [&] {
        try {
            body();
        } catch (std::exception const& e) {
            // Whatever std::exception the body throws goes on as a handle_error with the same
            // text, so call_result::error can be compared with the message regardless of the
            // original type.
            throw comm::handle_error(e.what());
        }
    };
    auto context = boost::make_shared<recording_context>();
    comm::call_context c(context);
    endpoint->process_call(json::string("openLibrary"), json::object(), c);
    return {context->statuses, context->error_text};
}

// Returns a copy of the value, or a null value when the key is absent, so a lookup does not need
// its own check.
json::value member(json::object const& o, char const* key) {
    auto it = o.find(json::string(key));
    return it == o.end() ? json::value() : it->second;
}

// "complete step" of each status, and the "total" they carry.
std::string steps_of(std::vector<json::value> const& statuses) {
    // Two statuses with complete 1 and 33 and steps "upgrade schema" and "correcting invariants"
    // give "1 upgrade schema, 33 correcting invariants". No statuses give an empty string.
    std::string out;
    for (auto const& s : statuses) {
        json::object const& o = s.get<json::object>();
        if (!out.empty()) out += ", ";
        out += std::to_string(member(o, "complete").get<long long>()) + " " +
               member(o, "step").get<json::string>().str();
    }
    return out;
}

// Reads the total from the first status only, and gives -1 when there are no statuses or the first
// has no total. It also checks the action name on the way, as a non-fatal expectation.
long long total_of(std::vector<json::value> const& statuses) {
    if (statuses.empty()) return -1;
    auto const& o = statuses.front().get<json::object>();
    EXPECT_EQ(member(o, "action").get<json::string>().str(), "LibraryDatabaseUpgrade");
    auto it = o.find(json::string("total"));
    return it == o.end() ? -1 : it->second.get<long long>();
}

// Uses the CLI, so the library must have been released before. A damaged file makes
// integrity_check print its findings instead of "ok", and these then show up in the failure
// message.
void expect_intact(library_folder const& f, std::vector<std::string> const& files) {
    for (auto const& name : files)
        EXPECT_EQ(f.cli(name, "PRAGMA integrity_check;"), "ok") << name;
}

std::vector<std::string> const all_files = {"library.db", "faces.db", "templates.db", "images.db",
                                            "quiverly.db"};

// Each case must fail with its own message, which tells the checks apart: an empty path, a base
// folder that does not exist, and an existing base folder without a library in it.
TEST(LibDB, FolderErrors) {
    library_folder f;
    struct error_case {
        char const* name;
        std::function<void()> call;
        char const* expected;
    };
    error_case const cases[] = {
        {"open, empty path", [] { LibDB::open(fs::path(), true); }, "invalid base path"},
        {"create, empty path", [] { LibDB::create(fs::path()); }, "invalid base path"},
        {"open, no folder", [&] { LibDB::open(f.folder / "none", true); }, "base path directory not found"},
        {"create, no folder", [&] { LibDB::create(f.folder / "none"); }, "base path directory not found"},
        {"open, no data folder", [&] { LibDB::open(f.folder, true); }, "library not found"},
        {"open_file, missing", [&] { LibDB::open_file(f.data() / "library.db"); }, "library not found"},
        {"current, none", [] { LibDB::current(); }, "library not open"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(failure_of(c.call), c.expected) << c.name;
    // The table compares only the message text. The type matters too, because release() catches
    // exactly handle_error to learn that nothing is current.
    EXPECT_THROW(LibDB::current(), comm::handle_error);
    // None of the failed calls, create included, may leave a data folder behind.
    EXPECT_FALSE(fs::exists(f.data()));
    LibDB::close(); // nothing current: does nothing
}

TEST(LibDB, CreateMakesFiveFilesAtTheCurrentVersion) {
    library_folder f;
    boost::shared_ptr<LibDB> lib;
    // Runs as an interface call because the progress statuses go to the calling context. The
    // library pointer comes out through the capture.
    auto const r = in_call([&] { lib = LibDB::create(f.folder); });
    ASSERT_EQ(r.error, "");
    // A new library passes through the upgrade path too. The count jumps from 1 to 33 because the
    // data steps for older libraries report nothing here, while their share stays in the total of
    // 37. There is no "backup old database" step, as no old file exists.
    EXPECT_EQ(steps_of(r.statuses), "1 upgrade schema, 33 correcting invariants, 34 cleanup deleted records, "
                                    "35 commit changes, 37 upgrade complete");
    EXPECT_EQ(total_of(r.statuses), 37);
    EXPECT_EQ(LibDB::current(), lib);
    // A second create must refuse the folder, not replace the library in it.
    EXPECT_EQ(failure_of([&] { LibDB::create(f.folder); }), "library exists");
    // From here on the files are read by other processes, which needs the connection gone.
    release(lib);
    EXPECT_EQ(failure_of([] { LibDB::current(); }), "library not open");
    for (auto const& name : all_files)
        EXPECT_TRUE(fs::exists(f.data() / name)) << name;
    EXPECT_EQ(f.cli("library.db", "PRAGMA user_version;"), "31");
    expect_intact(f, all_files);
    auto const schema = db_test::run(
        {"python3", VL_SOURCE_DIR "/tools/library_schema/check.py", f.data().string()}, "", true);
    EXPECT_EQ(schema.status, 0) << schema.out;

    // A current library takes the short path: no status, no copy, the version kept.
    db_test::captured_log log;
    auto const again = in_call([&] { lib = LibDB::open(f.folder, true); });
    ASSERT_EQ(again.error, "");
    EXPECT_TRUE(again.statuses.empty()) << steps_of(again.statuses);
    EXPECT_EQ(log.sink->lines_with("LibDB: version 31").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("LibDB: upgrading").size(), 0u);
    EXPECT_EQ(log.sink->lines_with("LibDB[\"" + f.folder.string() + "\"] open started").size(), 1u);
    // The text searched for contains a line break, so one captured log entry can span several
    // lines and lines_with matches against the whole entry.
    EXPECT_EQ(log.sink->lines_with("LibDB: sqlite pragmas\n  auto_vacuum: ").size(), 1u);
    release(lib);
    EXPECT_EQ(f.cli("library.db", "PRAGMA user_version;"), "31");
}

// A thread that took the current library keeps a working object while another thread closes it.
TEST(LibDB, CloseWhileInUse) {
    library_folder f;
    auto lib = LibDB::create(f.folder);
    boost::weak_ptr<dba::db_sqlite::connection> const connection = lib->state;
    // Drops the test's own pointer, so the library is held only by LibDB itself and by the thread
    // that asks for it below.
    lib.reset();
    // These two flags fix the order: the thread opens its transaction and sets reading, this
    // thread closes the library and sets closed, and only then does the thread run its query.
    std::atomic<bool> reading{false}, closed{false};
    std::string counted;
    std::thread user([&] {
        auto const current = LibDB::current();
        dba::shared_transaction t(*current, true);
        reading = true;
        while (!closed)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The statement is prepared and run after LibDB::close() has returned, inside a
        // transaction begun before it. A new library has no images, so the count is 0; had the
        // step returned no row, counted would stay empty and the test would fail.
        sqlite::stmt s = t.read_handle().prepare("SELECT count(*) FROM main.images;");
        if (sqlite::step(s)) counted = std::to_string(sqlite::column_int64(s, 0));
        EXPECT_EQ(current->base_path(), f.folder);
    });
    while (!reading)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    LibDB::close();
    closed = true;
    // Joining first makes it valid to read counted here, since it is a plain string written by the
    // other thread. It also means the thread's pointer to the library has gone before the wait for
    // the connection.
    user.join();
    EXPECT_EQ(counted, "0");
    EXPECT_EQ(failure_of([] { LibDB::current(); }), "library not open");
    for (int i = 0; i < 1000 && !connection.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(connection.expired());
}

TEST(LibDB, FormerDataFolderIsRenamed) {
    library_folder f;
    auto lib = LibDB::create(f.folder);
    release(lib);
    // Renaming the data folder of a closed, current library stands in for a library kept under the
    // former folder name.
    fs::rename(f.data(), f.folder / ".vellumo");
    lib = LibDB::open(f.folder, true);
    EXPECT_TRUE(fs::exists(f.data() / "library.db"));
    EXPECT_FALSE(fs::exists(f.folder / ".vellumo"));
    release(lib);

    // Creating where only ".vellumo" exists renames it and opens the library in it.
    fs::rename(f.data(), f.folder / ".vellumo");
    db_test::captured_log log;
    lib = LibDB::create(f.folder);
    // This log entry is what opening an existing library at the current version gives, as in the
    // creation test. Together with the vanished ".vellumo" it shows that the old files were taken
    // over.
    EXPECT_EQ(log.sink->lines_with("LibDB: version 31").size(), 1u);
    EXPECT_FALSE(fs::exists(f.folder / ".vellumo"));
    release(lib);
}

// Two libraries can be open at once, but only the first becomes the current one. LibDB::close()
// then acts on that one and leaves the second working.
TEST(LibDB, SecondOpenLeavesTheFirstCurrent) {
    library_folder first, second;
    auto a = LibDB::create(first.folder);
    auto b = LibDB::create(second.folder);
    EXPECT_EQ(LibDB::current(), a);
    EXPECT_NE(a, b);
    EXPECT_TRUE(b->table_exists("main", "faces"));
    EXPECT_EQ(b->base_path(), second.folder);
    LibDB::close();
    EXPECT_EQ(failure_of([] { LibDB::current(); }), "library not open");
    // The closed library is no longer usable through its object; the other one still is.
    EXPECT_FALSE(*a);
    EXPECT_TRUE(b->table_exists("main", "images"));
    // Taken before b->reset(), which makes the object give up its connection; afterwards there
    // would be nothing to watch.
    boost::weak_ptr<dba::db_sqlite::connection> const connection = b->state;
    b->reset();
    b.reset();
    a.reset();
    // Gives the handles up to 10 seconds to go before the temporary folders are removed. No
    // expectation follows it.
    for (int i = 0; i < 1000 && !connection.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ----- idle ANALYZE ------------------------------------------------------------------------------------

// Sets a short idle period for the test and puts the usual one back afterwards.
struct short_idle_period {
    // The period is a static setting of LibDB and so is shared by all tests in the process. Create
    // this object before opening the library under test, so that the new period is in place when
    // the idle wait starts.
    explicit short_idle_period(int ms) { LibDB::set_idle_analyze_period(std::chrono::milliseconds(ms)); }
    ~short_idle_period() { LibDB::set_idle_analyze_period(std::chrono::milliseconds(30000)); }
};

// Polls the captured log every 10 ms for an entry containing part, so the default of 20 seconds
// means 2000 polls. Returns false on time-out and leaves it to the caller to fail the test.
bool wait_for_line(db_test::captured_log const& log, std::string const& part, int seconds = 20) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (!log.sink->lines_with(part).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(LibDBAnalyze, RunsWhenIdle) {
    library_folder f;
    auto lib = LibDB::create(f.folder);
    release(lib);
    // Set only after the library has been created and released, so that the short period applies
    // to the openings below and not to the creating one.
    short_idle_period period(50);
    {
        db_test::captured_log log;
        // The second argument decides about the idle ANALYZE: with false it runs once the database
        // has been idle, with true, as in the second block, it does not run at all.
        lib = LibDB::open(f.folder, false);
        ASSERT_TRUE(wait_for_line(log, "DB ANALYZE done"));
        auto const lines = log.sink->lines();
        auto const start = std::find_if(lines.begin(), lines.end(), [](std::string const& l) {
            return l.find("DB ANALYZE start") != l.npos;
        });
        ASSERT_NE(start, lines.end());
        EXPECT_GE(log.sink->lines_with("ANALYZE faces").size(), 1u);
        release(lib);
    }
    {
        // A fresh log, so entries from the first opening cannot be mistaken for entries of this
        // one.
        db_test::captured_log log;
        lib = LibDB::open(f.folder, true);
        // 300 ms is six times the idle period of 50 ms, long enough for an ANALYZE to have started
        // if one were going to.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(log.sink->lines_with("DB ANALYZE").empty());
        release(lib);
    }
}

TEST(LibDBAnalyze, WaitsWhileStatementsRun) {
    library_folder f;
    auto lib = LibDB::create(f.folder);
    release(lib);
    short_idle_period period(100);
    db_test::captured_log log;
    lib = LibDB::open(f.folder, false);
    std::atomic<bool> stop{false};
    // Starts a new read transaction about every millisecond, far more often than the idle period
    // of 100 ms, so the database does not count as idle while this thread runs.
    std::thread busy([&] {
        while (!stop) {
            dba::shared_transaction t(*lib, true);
            sqlite::stmt s = t.read_handle().prepare("SELECT count(*) FROM main.images;");
            sqlite::step(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The result is kept and checked only after the join. A fatal assertion here would leave the
    // function with a thread still joinable, and destroying such a std::thread ends the process.
    bool const waited = wait_for_line(log, "DB ANALYZE waiting for idle database");
    stop = true;
    busy.join();
    EXPECT_TRUE(waited);
    ASSERT_TRUE(wait_for_line(log, "DB ANALYZE done"));
    // No index is analysed twice in one opening.
    std::map<std::string, int> analysed;
    // Counts the entries by their text from "]: ANALYZE " on, so whatever stands before it does
    // not make equal statements look different. Entries with "(done)" are left out, as they would
    // count the same statement a second time.
    for (auto const& l : log.sink->lines_with("ANALYZE ")) {
        auto const at = l.find("]: ANALYZE ");
        if (at != l.npos && l.find("(done)") == l.npos) ++analysed[l.substr(at)];
    }
    // Without this check the loop below would also pass on an empty map.
    EXPECT_FALSE(analysed.empty());
    for (auto const& [line, n] : analysed)
        EXPECT_EQ(n, 1) << line;
    release(lib);
}

TEST(LibDBAnalyze, CloseCancelsTheWait) {
    library_folder f;
    auto lib = LibDB::create(f.folder);
    release(lib);
    // With a period of 60 seconds the timer cannot run out during the test, so only the closing of
    // the library can end the wait.
    short_idle_period period(60000);
    db_test::captured_log log;
    lib = LibDB::open(f.folder, false);
    release(lib);
    auto const timer = log.sink->lines_with("LibDB: (timer) ");
    ASSERT_EQ(timer.size(), 1u);
    // On Linux error 125 is ECANCELED, the code with which a cancelled timer wait completes. The
    // handler must run with it once and must not start an ANALYZE.
    EXPECT_NE(timer.front().find("system:125"), std::string::npos) << timer.front();
    EXPECT_TRUE(log.sink->lines_with("DB ANALYZE").empty());
}

// ----- backup copy -------------------------------------------------------------------------------------

TEST(LibDBBackup, CopiesTheOpenLibraryAfterWrites) {
    library_folder f;
    auto lib = LibDB::create(f.folder);
    {
        // The block ends the write transaction before the backup starts on another thread. The
        // inserted row is the mark looked for in the copy; its value includes the double quotes,
        // so these are expected back as well.
        dba::unique_transaction t(*lib);
        auto& h = lib->current_write_handle();
        h.exec("INSERT INTO main.config_vars (name, val) VALUES ('test/backup', '\"kept\"');");
        t.commit();
    }
    auto copy = std::async(std::launch::async, [&] { return lib->backup_database(); });
    ASSERT_EQ(copy.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the backup does not end";
    json::object const out = copy.get();
    // The bytes are written out unchanged below and opened by the sqlite3 CLI, so this value must
    // be a complete, readable SQLite file.
    json::binary const bytes = member(out, "ciphertext").get<json::binary>();
    std::string const hash = member(out, "cipherhash").get<json::string>().str();
    release(lib);
    // The backup must not leave a temporary file in the data folder.
    for (auto const& e : fs::directory_iterator(f.data()))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    fs::path const saved = f.dir.path() / "copy.db";
    {
        // The inner block closes the stream, which flushes it before the CLI reads the file.
        std::ofstream o(saved, std::ios::binary);
        o.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_EQ(db_test::cli(saved.string(), "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(db_test::cli(saved.string(), "SELECT val FROM config_vars WHERE name = 'test/backup';"),
              "\"kept\"");
    // Works out the hash independently: the first 24 of the 32 bytes of the SHA-256 digest, in
    // base64. 24 bytes give 24 / 3 * 4 = 32 characters without padding, the size checked below.
    // The script prints no newline, so the strings compare directly.
    auto const py =
        db_test::run({"python3", "-c",
                      "import base64,hashlib,sys;"
                      "print(base64.b64encode(hashlib.sha256(open(sys.argv[1],'rb').read()).digest()[:24])"
                      ".decode(),end='')",
                      saved.string()});
    EXPECT_EQ(hash, py.out);
    EXPECT_EQ(hash.size(), 32u);
}

// ----- upgrade -------------------------------------------------------------------------------------------

TEST(LibDBUpgrade, Version22) {
    library_folder f;
    f.generate("22");
    // Read before the first open, so that it can be compared with the copy the upgrade makes under
    // the name of the old version.
    std::string const before = file_bytes(f.data() / "library.db");
    boost::shared_ptr<LibDB> lib;
    db_test::captured_log log;
    auto const r = in_call([&] { lib = LibDB::open(f.folder, true); });
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(
        steps_of(r.statuses),
        "0 backup old database, 1 upgrade schema, 2 adjusting face bounding boxes, 8 delete v4.x visimark "
        "templates, 11 correcting invariants, 12 cleanup deleted records, 13 commit changes, 15 upgrade "
        "complete");
    EXPECT_EQ(total_of(r.statuses), 15);
    EXPECT_EQ(log.sink->lines_with("LibDB: upgrading from version 22 to version 31").size(), 1u);
    release(lib);
    EXPECT_EQ(file_bytes(f.data() / "library-22.db"), before) << "the copy differs from the old file";
    EXPECT_EQ(f.cli("library.db", "PRAGMA user_version;"), "31");
    expect_intact(f, all_files);

    // Boxes move from corner to centre; a quarter turn of the photo swaps width and height.
    struct box_case {
        int faceid;
        char const* expected; // x|y|w|h|bbox_rotate
    };
    // A centre of 13|24 with a size of 6|8 covers 10 to 16 across and 20 to 28 down. Faces 2 and 6
    // keep that centre and only have the two sizes exchanged, so the swap must not shift the box.
    box_case const boxes[] = {
        {1, "13|24|6|8|"},       // never edited
        {2, "13|24|8|6|-90.0"},  // rotate 90
        {3, "13|24|6|8|-45.0"},  // crop turned 45 degrees: no swap
        {4, "13|24|6|8|-135.0"}, // 135 degrees: no swap
        {5, "13|24|6|8|"},       // an empty edit list
        {6, "13|24|8|6|-270.0"}, // rotate -90 counts as 270, brought to 90: swap
        {7, "||||"},             // no box
    };
    // The CLI puts a bar between columns and prints NULL as nothing. Five columns therefore give
    // "||||" for a face without a box, and the bar at the end of "13|24|6|8|" means there is no
    // rotation.
    for (auto const& b : boxes)
        EXPECT_EQ(f.cli("library.db",
                        "SELECT bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate FROM faces WHERE faceid = " +
                            std::to_string(b.faceid) + ";"),
                  b.expected)
            << "face " << b.faceid;
    EXPECT_EQ(f.cli("library.db", "SELECT group_concat(processed) FROM images;"), "1,1,1,1,1,1");
    EXPECT_EQ(f.cli("library.db", "SELECT count(*) FROM faces WHERE dirty_sem IS NOT NULL;"), "0");
    EXPECT_EQ(f.cli("templates.db", "SELECT count(*) FROM face_templates;"), "0");
    // Presence follows the file rows; child albums take their parent's type; deleted rows are purged.
    EXPECT_EQ(f.cli("library.db", "SELECT group_concat(imageid || ':' || present) FROM images;"),
              "1:1,2:1,3:0,4:0,5:0,6:0");
    EXPECT_EQ(f.cli("library.db", "SELECT group_concat(albumid || ':' || album_type) FROM albums;"),
              "1:event,2:event,3:event");
    EXPECT_EQ(f.cli("library.db", "SELECT group_concat(personid) FROM persons;"), "1");
    // The purge sets the counter back to 0, so that the next opening of the now current library
    // can skip the clean-up; see CleanupOnTheShortPath.
    EXPECT_EQ(f.cli("library.db", "SELECT val FROM config_vars WHERE name = 'db/soft_delete_count';"), "0");
    EXPECT_EQ(f.cli("library.db", "SELECT group_concat(faceid || ':' || personid) FROM not_persons;"), "2:1");
    // The side databases have their tables.
    EXPECT_EQ(f.cli("quiverly.db", "SELECT count(*) FROM sqlite_master WHERE name = 'quiverly_emails';"),
              "1");
}

TEST(LibDBUpgrade, LaterVersions) {
    struct version_case {
        char const* kind;
        char const* steps;
        long long total;
        char const* templates; // rows of templates.face_templates afterwards
    };
    // Neither list has the bounding box step, since only older libraries need it. Version 28 still
    // loses its old templates and ends with 0 rows, while version 30 skips that step and keeps its
    // 6.
    version_case const cases[] = {
        {"28",
         "0 backup old database, 1 upgrade schema, 2 delete v4.x visimark templates, 5 correcting "
         "invariants, 6 "
         "cleanup deleted records, 7 commit changes, 9 upgrade complete",
         9, "0"},
        {"30",
         "0 backup old database, 1 upgrade schema, 3 correcting invariants, 4 cleanup deleted records, 5 "
         "commit "
         "changes, 7 upgrade complete",
         7, "6"},
    };
    for (auto const& c : cases) {
        // A new folder for each case, so that no file or open library carries over to the next
        // one.
        library_folder f;
        f.generate(c.kind);
        boost::shared_ptr<LibDB> lib;
        auto const r = in_call([&] { lib = LibDB::open(f.folder, true); });
        ASSERT_EQ(r.error, "") << c.kind;
        EXPECT_EQ(steps_of(r.statuses), c.steps) << c.kind;
        EXPECT_EQ(total_of(r.statuses), c.total) << c.kind;
        release(lib);
        EXPECT_EQ(f.cli("library.db", "PRAGMA user_version;"), "31") << c.kind;
        expect_intact(f, all_files);
        // Boxes of these versions are stored by their centre already.
        EXPECT_EQ(f.cli("library.db",
                        "SELECT DISTINCT bbox_x || ',' || bbox_y FROM faces WHERE bbox_x IS NOT NULL;"),
                  "13,24")
            << c.kind;
        EXPECT_EQ(f.cli("templates.db", "SELECT count(*) FROM face_templates;"), c.templates) << c.kind;
        // The copy is named after the version the library had before, not the one it has now.
        EXPECT_TRUE(fs::exists(f.data() / (std::string("library-") + c.kind + ".db"))) << c.kind;
    }
}

TEST(LibDBUpgrade, CurrentLibraryWithoutASideFile) {
    struct side_case {
        char const* kind;
        char const* file;
        char const* table;
    };
    // These libraries already say version 31 but lack one side database, so the version number
    // alone must not send them down the short path.
    side_case const cases[] = {
        {"31-no-images", "images.db", "image_thumbnails"},
        {"31-no-templates", "templates.db", "face_templates"},
    };
    for (auto const& c : cases) {
        library_folder f;
        f.generate(c.kind);
        boost::shared_ptr<LibDB> lib;
        auto const r = in_call([&] { lib = LibDB::open(f.folder, true); });
        ASSERT_EQ(r.error, "") << c.kind;
        // Only the schema and invariant steps are reported. The last count is 2 although the
        // announced total is 6, so a full count is no sign of success here.
        EXPECT_EQ(steps_of(r.statuses), "1 upgrade schema, 2 correcting invariants") << c.kind;
        EXPECT_EQ(total_of(r.statuses), 6) << c.kind;
        release(lib);
        EXPECT_EQ(
            f.cli(c.file, std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + c.table + "';"),
            "1")
            << c.kind;
        EXPECT_EQ(f.cli("library.db", "PRAGMA user_version;"), "31") << c.kind;
        // The version does not change, so no copy is made.
        EXPECT_FALSE(fs::exists(f.data() / "library-31.db")) << c.kind;
        expect_intact(f, all_files);
    }
}

TEST(LibDBUpgrade, RefusedLibrariesStayAsTheyWere) {
    struct refused_case {
        char const* kind;
        char const* error;
        char const* copy; // a copy that must not exist afterwards
    };
    refused_case const cases[] = {
        {"32", "library version is too new (we cannot handle it)", "library-32.db"},
    };
    for (auto const& c : cases) {
        library_folder f;
        f.generate(c.kind);
        auto const before = f.snapshot();
        // The version is checked before anything is written: the open fails, no library becomes
        // current, and no backup copy of the refused file appears.
        EXPECT_EQ(failure_of([&] { LibDB::open(f.folder, true); }), c.error) << c.kind;
        EXPECT_EQ(failure_of([] { LibDB::current(); }), "library not open") << c.kind;
        // The connection of the failed open is gone with its object.
        auto after = f.snapshot();
        // Attaching creates missing side files empty; nothing else may change.
        for (auto it = after.begin(); it != after.end();)
            it = (!before.count(it->first) && it->second.empty()) ? after.erase(it) : std::next(it);
        EXPECT_TRUE(after == before) << c.kind << ": files changed";
        EXPECT_FALSE(fs::exists(f.data() / c.copy)) << c.kind;
    }
}

TEST(LibDBUpgrade, InvariantViolationChangesNothing) {
    library_folder f;
    f.generate("22-two-local-ids");
    std::string const before = file_bytes(f.data() / "library.db");
    db_test::captured_log log;
    EXPECT_EQ(failure_of([&] { LibDB::open(f.folder, true); }), "library database invariant violation");
    EXPECT_EQ(log.sink->lines_with("LibDB: invariant violation").size(), 1u);
    // The upgrade is rolled back as a whole, so the main file keeps its exact bytes and its
    // version 22. The copy was made before the failing check and stays.
    EXPECT_EQ(file_bytes(f.data() / "library.db"), before);
    EXPECT_EQ(file_bytes(f.data() / "library-22.db"), before);
    EXPECT_EQ(f.cli("library.db", "PRAGMA user_version;"), "22");
    // A second attempt keeps the first copy: it holds the file as it was before any attempt.
    {
        // Marks the existing copy by appending to it. If the second attempt wrote the copy again,
        // the mark would be gone and the comparison at the end of the test would fail.
        std::ofstream mark(f.data() / "library-22.db", std::ios::binary | std::ios::app);
        mark << "first copy";
    }
    EXPECT_EQ(failure_of([&] { LibDB::open(f.folder, true); }), "library database invariant violation");
    EXPECT_EQ(file_bytes(f.data() / "library-22.db"), before + "first copy");
}

TEST(LibDBUpgrade, StandAloneFile) {
    library_folder f;
    f.generate("22");
    fs::path const file = f.data() / "library.db";
    {
        db_test::captured_log log;
        // Opens one file without the side databases, which is why the templates table is not
        // found. The block destroys db before the CLI reads the file.
        dba::db_sqlite db = LibDB::open_file(file);
        EXPECT_EQ(db.get_user_version(), 31);
        EXPECT_FALSE(db.find_table("templates.face_templates"));
        EXPECT_TRUE(db.find_table("main.faces"));
    }
    // A stand-alone file is upgraded in place without a copy, unlike a library opened from its
    // folder.
    EXPECT_FALSE(fs::exists(f.data() / "library-22.db"));
    // Face 2 belongs to a photo turned by 90 degrees, so "8x6" shows that the bounding box step
    // ran here as well.
    EXPECT_EQ(db_test::cli(file.string(), "SELECT bbox_w || 'x' || bbox_h FROM faces WHERE faceid = 2;"),
              "8x6");
    EXPECT_EQ(db_test::cli(file.string(), "PRAGMA integrity_check;"), "ok");

    // A current library file on its own: nothing attached to look for side tables in.
    library_folder current;
    auto lib = LibDB::create(current.folder);
    release(lib);
    fs::path const copy = f.dir.path() / "current.db";
    fs::copy_file(current.data() / "library.db", copy);
    {
        boost::shared_ptr<dba::db_sqlite> db;
        // The object is made inside the call but must outlive it, hence the pointer. It is
        // destroyed at the end of the block, before the file is checked with the CLI.
        auto const r = in_call([&] { db = boost::make_shared<dba::db_sqlite>(LibDB::open_file(copy)); });
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(steps_of(r.statuses), "1 upgrade schema, 2 correcting invariants");
        EXPECT_EQ(db->get_user_version(), 31);
    }
    EXPECT_EQ(db_test::cli(copy.string(), "PRAGMA integrity_check;"), "ok");
    EXPECT_FALSE(fs::exists(f.dir.path() / "library-31.db"));
}

// A file written while album-permission rows were set to NULL with their album gets cascading
// triggers from any open, the short path included.
TEST(LibDBUpgrade, OpeningRenewsTheAlbumTriggers) {
    library_folder f;
    auto lib = LibDB::create(f.folder);
    std::string table;
    {
        dba::unique_transaction t(*lib);
        // Creates the permissions table for one account and returns its name, which the trigger
        // texts below are built from.
        table = Data::Lib::Config(*lib).ensureAlbumPermissionsTable("account-1");
        t.commit();
    }
    release(lib);
    std::string const cascade = "DELETE FROM " + table + " WHERE albumid = OLD.albumid;";
    std::string const set_null = "UPDATE " + table + " SET albumid = NULL WHERE albumid = OLD.albumid;";
    std::string const name = f.cli(
        "library.db", "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'albums' AND sql "
                      "LIKE '%DELETE FROM " +
                          table + " %';");
    ASSERT_FALSE(name.empty()) << "no cascading delete trigger on albums";
    std::string sql = f.cli("library.db", "SELECT sql FROM sqlite_master WHERE name = '" + name + "';");
    // Swaps one statement in the trigger's own SQL and leaves the rest and its name alone. If the
    // text were not found, replace would throw std::out_of_range and end the test.
    sql.replace(sql.find(cascade), cascade.size(), set_null);
    ASSERT_EQ(f.cli("library.db", "DROP TRIGGER " + name + "; " + sql + ";", true), "");
    // Confirms that the file really is in the older state before it is opened; otherwise the final
    // check would prove nothing.
    ASSERT_EQ(f.cli("library.db", "SELECT count(*) FROM sqlite_master WHERE sql LIKE '%" + cascade + "%';"),
              "0");

    // The file still says version 31, so this opening has no version upgrade to do, and the
    // triggers must be renewed all the same.
    lib = LibDB::open(f.folder, true);
    release(lib);
    // Deleting the album must take its permission row with it. With the trigger put in above, the
    // row would stay with a NULL albumid and the count would be 1.
    EXPECT_EQ(
        f.cli(
            "library.db",
            "INSERT INTO albums (albumid, album_name) VALUES (7, 'x'); INSERT INTO " + table +
                " (albumid, permission) VALUES (7, 1); DELETE FROM albums WHERE albumid = 7; SELECT count(*) "
                "FROM " +
                table + ";",
            true),
        "0");
}

// On a current library the clean-up runs while "db/soft_delete_count" is not 0; a missing or non-integer
// value counts as 1.
TEST(LibDBUpgrade, CleanupOnTheShortPath) {
    library_folder f;
    auto lib = LibDB::create(f.folder);
    release(lib);
    struct count_case {
        char const* stored; // SQL of the value, or nullptr for no row
        char const* albums; // albums left after one open
    };
    // A stored 0 skips the clean-up, so album 2 stays although it is marked deleted. No row, the
    // JSON string "many" and 3 all lead to the clean-up, which leaves only album 1.
    count_case const cases[] = {{"'0'", "1,2"}, {nullptr, "1"}, {"'\"many\"'", "1"}, {"'3'", "1"}};
    for (auto const& c : cases) {
        std::string const stored = c.stored ? c.stored : "missing";
        // All cases share one library, so each starts by emptying the albums and removing the
        // counter. Album 2 has _df set to 1, which marks it as deleted.
        std::string sql =
            "DELETE FROM albums; DELETE FROM config_vars WHERE name = 'db/soft_delete_count'; INSERT "
            "INTO albums (albumid, album_name) VALUES (1, 'kept'); INSERT INTO albums (_df, albumid, "
            "album_name) VALUES (1, 2, 'deleted');";
        if (c.stored)
            sql += std::string(" INSERT INTO config_vars (name, val) VALUES ('db/soft_delete_count', ") +
                   c.stored + ");";
        ASSERT_EQ(f.cli("library.db", sql, true), "") << stored;
        lib = LibDB::open(f.folder, true);
        release(lib);
        EXPECT_EQ(f.cli("library.db", "SELECT group_concat(albumid) FROM albums;"), c.albums) << stored;
        // Checked only where the clean-up ran. In the case without a row it must also create the
        // counter, or every later opening would clean up again.
        if (std::string(c.albums) == "1") {
            EXPECT_EQ(f.cli("library.db", "SELECT val FROM config_vars WHERE name = 'db/soft_delete_count';"),
                      "0")
                << stored;
        }
    }
}

TEST(LibDBUpgrade, AlbumTypeCycleEnds) {
    library_folder f;
    auto lib = LibDB::create(f.folder);
    release(lib);
    // Two albums that are each other's parent, of different types, in a library one version behind.
    EXPECT_EQ(
        f.cli(
            "library.db",
            "INSERT INTO albums (albumid, album_parentid, album_type, album_name) VALUES (1, NULL, 'event', "
            "'a'); INSERT INTO albums (albumid, album_parentid, album_type, album_name) VALUES (2, 1, "
            "'place', "
            "'b'); UPDATE albums SET album_parentid = 2 WHERE albumid = 1; PRAGMA user_version = 30;",
            true),
        "");
    // Version 30 was set above so that this opening runs the upgrade. It gives child albums the
    // type of their parent, and following these two from parent to parent would never end without
    // a stop.
    db_test::captured_log log;
    lib = LibDB::open(f.folder, true);
    // The cycle is reported once and does not make the upgrade fail: the version still reaches 31.
    EXPECT_EQ(log.sink->lines_with("LibDB: album parent cycle").size(), 1u);
    release(lib);
    EXPECT_EQ(f.cli("library.db", "PRAGMA user_version;"), "31");
}

// Libraries of the older eras carry one content (tools/gen_old_library.py): photos 7 and 8 without a
// date below version 6, faces 5 and 8 without a person or both eyes, face JPEGs in the faces table at
// version 2, Facebook ids in a persons column below 11 (person 3 repeats person 1's), extracted faces in
// the main file at 10 and 12, no local external ids below 19.
TEST(LibDBUpgrade, OlderEras) {
    struct era_case {
        char const* kind;
        char const* steps;
        long long total;
        bool copied;           // "library-<v>.db" made before the upgrade
        char const* faces;     // face ids afterwards
        char const* processed; // imageid:processed
        char const* external;  // the non-local external ids, externalid:personid
        char const* extracted; // faces.face_extracted, faceid:serial_number:length
        bool compacted;        // the old extracted faces left the main file, which was compacted
    };
    char const* const all_faces = "1,2,3,4,5,6,7,8";
    char const* const all_processed = "1:1,2:1,3:1,4:1,5:1,6:1,7:1,8:1";
    // Two rows for three persons: person 3 has the same id as person 1, and person 1 keeps it.
    char const* const facebook = "facebook:100001:1,facebook:100002:2";
    // The gaps between the counts are the shares of the steps. One count before "upgrade complete"
    // belongs to compacting even when it does not run: version 20 goes from 15 to 17, while
    // version 12 reports it as 24 between 23 and 25. Version 2 is the only case upgraded without a
    // copy.
    era_case const cases[] = {
        {"2",
         "1 upgrade schema, 3 correcting invariants, 4 moving faces, 5 setting image dates, 7 selecting "
         "thumbnails for albums, 10 adjust external person ids, 15 setting dates for albums, 18 setting guid "
         "on people, 20 selecting thumbnails for groups, 22 adjusting face bounding boxes, 28 delete v4.x "
         "visimark templates, 31 correcting invariants, 32 cleanup deleted records, 33 commit changes, 35 "
         "upgrade complete",
         35, false, "1,2,3,4,6,7", "1:1,2:1,3:1,4:0,5:1,6:1,7:1,8:1", facebook,
         "1:0:100000,2:0:100000,3:0:100000,6:0:100000", false},
        {"3",
         "0 backup old database, 1 upgrade schema, 2 correcting invariants, 4 setting image dates, 6 "
         "selecting thumbnails for albums, 9 adjust external person ids, 14 setting dates for albums, 17 "
         "setting guid on people, 19 selecting thumbnails for groups, 21 adjusting face bounding boxes, 27 "
         "delete v4.x visimark templates, 30 correcting invariants, 31 cleanup deleted records, 32 commit "
         "changes, 34 upgrade complete",
         34, true, "1,2,3,4,6,7", "1:1,2:1,3:1,4:0,5:1,6:1,7:1,8:1", facebook, "", false},
        {"10",
         "0 backup old database, 1 upgrade schema, 2 adjust external person ids, 4 move faces, 7 setting "
         "dates for albums, 10 setting guid on people, 12 selecting thumbnails for groups, 14 adjusting face "
         "bounding boxes, 20 delete v4.x visimark templates, 23 correcting invariants, 24 cleanup deleted "
         "records, 25 commit changes, 26 compacting database, 27 upgrade complete",
         27, true, all_faces, all_processed, facebook, "1:0:100000,3:0:100000", true},
        {"12",
         "0 backup old database, 1 upgrade schema, 2 move faces, 5 setting dates for albums, 8 setting guid "
         "on people, 10 selecting thumbnails for groups, 12 adjusting face bounding boxes, 18 delete v4.x "
         "visimark templates, 21 correcting invariants, 22 cleanup deleted records, 23 commit changes, 24 "
         "compacting database, 25 upgrade complete",
         25, true, all_faces, all_processed, facebook, "1:0:100000,3:0:100000", true},
        {"20",
         "0 backup old database, 1 upgrade schema, 2 selecting thumbnails for groups, 4 adjusting face "
         "bounding boxes, 10 delete v4.x visimark templates, 13 correcting invariants, 14 cleanup deleted "
         "records, 15 commit changes, 17 upgrade complete",
         17, true, all_faces, all_processed, facebook, "", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string("version ") + c.kind);
        library_folder f;
        f.generate(c.kind);
        std::string const copy = std::string("library-") + c.kind + ".db";
        boost::shared_ptr<LibDB> lib;
        db_test::captured_log log;
        auto const r = in_call([&] { lib = LibDB::open(f.folder, true); });
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(steps_of(r.statuses), c.steps);
        EXPECT_EQ(total_of(r.statuses), c.total);
        EXPECT_EQ(log.sink->lines_with("LibDB: moving faces and prototypes to new tables").size(),
                  std::string(c.kind) == "2" ? 1u : 0u);
        // SQLite cannot run VACUUM inside a transaction, which is why the compacting step comes
        // after "commit changes" in the expected steps.
        EXPECT_EQ(log.sink->lines_with("DB EXEC VACUUM").size(), c.compacted ? 1u : 0u);
        EXPECT_EQ(log.sink->lines_with("DB EXEC DROP TABLE main.face_extracted").size(),
                  c.compacted ? 1u : 0u);
        // The moves log their statement and its row count.
        std::size_t const moved = std::count(c.extracted, c.extracted + std::strlen(c.extracted), ':') / 2;
        // The number of moved rows comes from the expected text, where each entry has two colons:
        // "1:0:100000,3:0:100000" has four, so two rows. An empty text means no move, and then the
        // statement must not be logged.
        EXPECT_EQ(log.sink->lines_with("DB EXEC INSERT INTO faces.face_extracted").size(), moved ? 1u : 0u);
        if (moved) {
            EXPECT_EQ(log.sink->lines_with("DB " + std::to_string(moved) + " rows affected").size(), 1u);
        }
        release(lib);
        EXPECT_EQ(f.cli("library.db", "PRAGMA user_version;"), "31");
        expect_intact(f, all_files);
        EXPECT_EQ(fs::exists(f.data() / copy), c.copied);

        // Faces without a person and without both eyes are gone below version 4; photos with faces
        // count as processed, the rest takes the default.
        EXPECT_EQ(
            f.cli("library.db", "SELECT group_concat(faceid) FROM (SELECT faceid FROM faces ORDER BY 1);"),
            c.faces);
        EXPECT_EQ(f.cli("library.db", "SELECT group_concat(imageid || ':' || processed) FROM images;"),
                  c.processed);
        // Photos without a date take the date they were added.
        EXPECT_EQ(f.cli("library.db", "SELECT image_date || ' ' || image_date_precision FROM images WHERE "
                                      "imageid IN (7, 8) ORDER BY imageid;"),
                  "20110101T000000 0\n20110202T000000 0");
        EXPECT_EQ(f.cli("library.db", "SELECT count(*) FROM images WHERE image_date IS NULL;"), "0");

        // External ids: the Facebook ids of live persons, each once; one local id for every person.
        EXPECT_EQ(f.cli("library.db",
                        "SELECT group_concat(externalid || ':' || personid) FROM (SELECT * FROM "
                        "external_persons WHERE local_flag IS NOT 1 ORDER BY externalid);"),
                  c.external);
        EXPECT_EQ(f.cli("library.db", "SELECT group_concat(personid || ':' || (SELECT count(*) FROM "
                                      "external_persons e WHERE e.personid = p.personid AND e.local_flag = "
                                      "1)) FROM persons p;"),
                  "1:1,2:1,3:1");
        // Below version 19 the upgrade makes the local ids itself: "vl:" and 21 characters from
        // a-z and 2-7, one for each of the three persons. GLOB matches the whole value and minds
        // case, so a longer or upper-case id would not count.
        if (std::atoi(c.kind) < 19) {
            EXPECT_EQ(f.cli("library.db",
                            "SELECT count(*) FROM external_persons WHERE local_flag = 1 AND "
                            "externalid GLOB 'vl:[a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7]"
                            "[a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7]"
                            "[a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7]';"),
                      "3");
        }
        // The second insert of the shared id is refused and logged, and the upgrade goes on. From
        // version 11 on the ids no longer come from the persons column, so nothing is logged.
        EXPECT_EQ(log.sink->lines_with("LibDB: failed to insert facebook id: 100001").size(),
                  std::atoi(c.kind) < 11 ? 1u : 0u);

        // Extracted faces: in their own database at serial 0, with the bytes the old layout held.
        EXPECT_EQ(f.cli("faces.db",
                        "SELECT group_concat(faceid || ':' || serial_number || ':' || "
                        "length(extracted_face)) FROM (SELECT * FROM face_extracted ORDER BY faceid);"),
                  c.extracted);
        // Builds the expected bytes in SQL: FFD8, then the face id repeated to the end. For face 3
        // with 100000 bytes that is FFD8 followed by 99998 times 03. The query counts rows that
        // differ, so 0 means every blob arrived whole and under its own face.
        EXPECT_EQ(f.cli("faces.db",
                        "SELECT count(*) FROM face_extracted WHERE hex(extracted_face) <> 'FFD8' || "
                        "replace(hex(zeroblob(length(extracted_face) - 2)), '00', printf('%02X', "
                        "faceid));"),
                  "0");
        EXPECT_EQ(f.cli("library.db", "SELECT count(*) FROM sqlite_master WHERE name = 'face_extracted';"),
                  "0");
        // Version 2 kept the images in the faces table itself, so after the move these columns
        // must be empty or the data would be held twice.
        if (std::string(c.kind) == "2") {
            EXPECT_EQ(f.cli("library.db",
                            "SELECT count(*) FROM faces WHERE face_jpeg IS NOT NULL OR prototype IS "
                            "NOT NULL;"),
                      "0");
        }
        // Group thumbnails: the present, visible photo with the most faces of the members, the newer of
        // two equal ones (photo 2 over photo 1 for Family); none for groups without faces.
        EXPECT_EQ(f.cli("library.db", "SELECT group_concat(groupid || ':' || ifnull(thumbid, '') || ':' || "
                                      "thumb_auto) FROM groups;"),
                  "1:2:1,2::0,3::0");
        // Album dates and thumbnails, group thumbnails: as the python3 oracle computes them from the photos.
        auto const oracle =
            db_test::run({"python3", VL_SOURCE_DIR "/tools/library_summaries.py", f.file("library.db")});
        // The script's output goes into the failure message, as the exit status alone would not
        // tell which value differs.
        EXPECT_EQ(oracle.status, 0) << oracle.out;
        if (c.compacted) {
            // VACUUM rebuilds the file without free pages. Two faces of 100000 bytes each were
            // moved out, so the file must be more than 200000 bytes smaller than the copy made
            // before the upgrade.
            EXPECT_EQ(f.cli("library.db", "PRAGMA freelist_count;"), "0");
            EXPECT_LT(fs::file_size(f.data() / "library.db") + 200000, fs::file_size(f.data() / copy))
                << "the main file did not shrink by the extracted faces";
        }
    }
}

// A stand-alone file has no faces database: its old extracted faces and face JPEGs stay where they are,
// and the rest of the upgrade runs.
TEST(LibDBUpgrade, StandAloneOldFiles) {
    struct stand_alone_case {
        char const* kind;
        char const* kept; // the count of what stays in the main file
        char const* warning;
    };
    // For version 2 the failed copy is logged as a warning and the upgrade continues. Version 12
    // names no warning, so the log is not checked for it.
    stand_alone_case const cases[] = {
        {"2", "SELECT count(*) FROM faces WHERE face_jpeg IS NOT NULL;",
         "LibDB: exception while doing extracted face and prototype copy: "},
        {"12", "SELECT count(*) FROM face_extracted;", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string("version ") + c.kind);
        library_folder f;
        f.generate(c.kind);
        fs::path const file = f.data() / "library.db";
        std::string const kept = db_test::cli(file.string(), c.kept);
        // Makes sure there is something to keep; with a count of 0 the comparison after the
        // upgrade would hold trivially.
        ASSERT_EQ(kept, "4");
        {
            db_test::captured_log log;
            dba::db_sqlite db = LibDB::open_file(file);
            EXPECT_EQ(db.get_user_version(), 31);
            if (c.warning) {
                EXPECT_EQ(log.sink->lines_with(c.warning).size(), 1u);
            }
        }
        EXPECT_EQ(db_test::cli(file.string(), c.kept), kept);
        EXPECT_EQ(db_test::cli(file.string(), "PRAGMA integrity_check;"), "ok");
        // Counts the persons that do not have exactly one local external id. A result of 0 shows
        // that the steps after the skipped move were carried out.
        EXPECT_EQ(db_test::cli(file.string(), "SELECT count(*) FROM persons p WHERE (SELECT count(*) FROM "
                                              "external_persons e WHERE e.personid = p.personid AND "
                                              "e.local_flag = 1) <> 1;"),
                  "0");
    }
}

// A data step that must not fail ends the upgrade: moving extracted faces onto rows that the faces
// database already holds rolls everything back.
TEST(LibDBUpgrade, FailedDataStepChangesNothing) {
    library_folder f;
    // In a version 12 library the upgrade moves the extracted faces 1 and 3 into faces.db. The row
    // for face 1 put there next makes that insert break the primary key.
    f.generate("12");
    ASSERT_EQ(
        f.cli("faces.db",
              "CREATE TABLE face_extracted (faceid INTEGER PRIMARY KEY, serial_number INTEGER, "
              "extracted_face BLOB, version INTEGER); INSERT INTO face_extracted VALUES (1, 0, x'00', 2);",
              true),
        "");
    // Taken after the conflicting row was added, so that faces.db too is compared with its state
    // just before the open.
    auto const before = f.snapshot();
    std::string const error = failure_of([&] { LibDB::open(f.folder, true); });
    EXPECT_NE(error.find("SQLITE_CONSTRAINT"), std::string::npos) << error;
    auto const after = f.snapshot();
    // The copy is made before the data steps and is not removed by the rollback. The loop below
    // goes over the earlier files only, so this extra file does not count as a change.
    EXPECT_TRUE(after.count("library-12.db"));
    for (auto const& [name, bytes] : before)
        EXPECT_TRUE(after.count(name) && after.at(name) == bytes) << name << " changed";
    // The rows to be moved are still in the main file, so a later attempt would find all of them.
    EXPECT_EQ(f.cli("library.db", "SELECT count(*) FROM face_extracted;"), "4");
}

} // namespace
