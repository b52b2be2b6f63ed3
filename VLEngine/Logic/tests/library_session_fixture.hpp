#pragma once
// The fixture of the interface tests that run in process: a new library made current in a temporary
// folder with a user database beside it, a local and a remote interface session (the remote one under a
// parent that records what it relays), a capture of the log, and raw SQL on the library's connection.
// A test's own fixture derives from it, puts its rows in and then opens the sessions. Beside it, what the
// tests that run a library worker share: the event thread, the user database and quick monitor settings.

#include "Logic/FaceDetection.hpp"
#include "Logic/LocalUI.hpp"
#include "Logic/RemoteUI.hpp"
#include "session_test_support.hpp"
#include "test_support.hpp"

#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "applog/sink.hpp"
#include "comm/event_pool.hpp"
#include "comm/id_string.hpp"
#include "comm/service_pool.hpp"
#include "dba/transaction.hpp"
#include "fsmon/change_notifier.hpp"
#include "sqlite/db.hpp"
#include "json/json_decoder.hpp"

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace library_session_fixture {

// One thread for the global event pool, started once for the whole test program: connections close and
// library events are delivered on it.
inline void start_event_threads() {
    static std::once_flag once;
    std::call_once(once, [] { comm::global_event_pool().pool().start_threads(1); });
}

// A detection service with its queue, pause and statuses but no worker thread: the tests of the rest of
// the engine queue photos without detection competing with them for the processor.
inline boost::shared_ptr<Logic::FaceDetection> queue_only_detection(unsigned workers = 1) {
    Logic::FaceDetection::settings s;
    s.start_workers = false;
    return Logic::FaceDetection::start(workers, s);
}

// The user database in `dir`/user, with the thumbnail folder `dir`/thumbs.
inline void create_user_database(std::filesystem::path const& dir) {
    Data::RuntimeSettings::set(Data::RuntimeSettings::user_directory, dir / "user");
    Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, dir / "thumbs");
    Data::UserDB::create();
}

// Settings under which a library's monitor reports a change within a tenth of a second and gives an
// empty file two looks 50 ms apart, for the tests that run a library worker.
inline fsmon::notifier_settings quick_monitor_settings() {
    fsmon::notifier_settings quick;
    quick.latency = std::chrono::milliseconds(100);
    quick.empty_file_pause = std::chrono::milliseconds(50);
    quick.empty_file_attempts = 2;
    return quick;
}

// The rows of a statement on a connection, each as its "|"-separated column texts; NULL reads as
// `null_text`.
inline std::vector<std::string> row_texts(dba::db_sqlite const& db, std::string const& sql,
                                          char const* null_text = "-") {
    dba::shared_transaction t(db);
    sqlite::stmt s = t.read_handle().prepare(sql);
    std::vector<std::string> out;
    while (sqlite::step(s)) {
        std::string row;
        for (int i = 0; i < sqlite::column_count(s); ++i) {
            if (i) row += "|";
            std::string cell = null_text;
            if (!sqlite::column_is_null(s, i)) sqlite::column_text(cell, s, i);
            row += cell;
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Raw SQL on a connection in its own transaction; the album tree cache is dropped, since the layer did
// not see the change.
inline void exec_sql(dba::db_sqlite db, std::string const& sql) {
    dba::unique_transaction t(db);
    t.read_handle().exec(sql);
    if (auto cache = db.get_data_ptr<Data::Lib::Albums::cache_type>()) cache->invalidate();
    t.commit();
}

// The log lines at or above a level between start() and stop() (or the end of the object). The sink owns
// the lines it keeps: a logger on another thread that took the sink before its removal still writes into
// memory the sink holds, never into an object of the test that has gone.
class log_capture {
  public:
    explicit log_capture(applog::log_level level) : sink(std::make_shared<db_test::capture_sink>(level)) {}
    ~log_capture() { stop(); }
    log_capture(log_capture const&) = delete;
    log_capture& operator=(log_capture const&) = delete;

    void start() { applog::register_sink(sink); }
    void stop() { applog::remove_sink(sink); }
    // Every line kept so far, in order, each with its own line end.
    std::string text() const {
        std::string all;
        for (auto const& l : sink->lines())
            all += l;
        return all;
    }
    void clear() { sink->clear(); }

    std::shared_ptr<db_test::capture_sink> const sink;
};

// A library made current for the length of a test. The constructor makes the folder, the user database
// and the library; the derived fixture adds its rows and then calls open_sessions().
struct library_session {
    session_test::temp_folder folder;
    boost::shared_ptr<Data::LibDB> lib;
    dba::db_sqlite db;
    boost::shared_ptr<Logic::LocalUI> local;
    boost::shared_ptr<session_test::recording_parent> parent =
        boost::make_shared<session_test::recording_parent>();
    boost::shared_ptr<Logic::RemoteUI> remote;
    log_capture log;

    explicit library_session(applog::log_level log_level = applog::log_level::debug) : log(log_level) {
        comm::local_id_string = "VLEngine/test";
        create_user_database(folder.path());
        std::filesystem::create_directories(folder.path() / "lib");
        Data::LibDB::close(); // a failed test before may have left its library current
        lib = Data::LibDB::create(folder.path() / "lib");
        db = dba::db_sqlite(*lib);
    }
    ~library_session() {
        log.stop();
        local.reset();
        remote.reset();
        db = dba::db_sqlite();
        lib.reset();
        Data::LibDB::close();
        Data::UserDB::close();
    }
    library_session(library_session const&) = delete;
    library_session& operator=(library_session const&) = delete;

    // The local and the remote session, then the log capture, so that the log holds what the test does.
    void open_sessions() {
        local = boost::static_pointer_cast<Logic::LocalUI>(Logic::LocalUI::create({}, {}));
        remote = Logic::RemoteUI::create(parent);
        log.start();
    }

    void exec(std::string const& sql) { exec_sql(db, sql); }
    // Rows of a statement, "|"-separated columns, one line per row; NULL reads as "-".
    std::string rows(std::string const& sql) {
        std::string out;
        for (auto const& row : row_texts(db, sql))
            out += row + "\n";
        return out;
    }
    // The code and text of a call on the local session's failure, or code 0 with the result as JSON.
    std::pair<int, std::string> call(std::string const& method, std::string const& args = "{}") {
        return session_test::run(*local, method, args);
    }
    // The result of a call that must succeed.
    json::value ok(std::string const& method, std::string const& args = "{}") {
        return session_test::ok(*local, method, args);
    }
    // Replays an undo record through "undo".
    void undo(json::value const& record) {
        auto const [code, text] = call("undo", R"({"handle":)" + session_test::text_of(record) + "}");
        EXPECT_EQ(code, 0) << text;
    }
    std::string logged() const { return log.text(); }
};

} // namespace library_session_fixture
