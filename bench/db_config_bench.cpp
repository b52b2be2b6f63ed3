// 100,000 reads of one configuration key: through the user and the library configuration stores,
// answered from their per-connection caches after the first read, beside the same SELECT prepared once
// through the SQLite C API on a copy of the file and stepped for every read (the value decoded from its
// JSON text as the stores' is). The argument 1 registers an INFO file sink for the run. Also the opening
// and closing of a current library of 100,000 photos, which takes the upgrade's short path.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "library_bench_support.hpp"
#include <sqlite3.h>

#include "Data/LibDB.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "applog/file_sink.hpp"
#include "applog/sink.hpp"
#include "comm/event_pool.hpp"
#include "comm/service_pool.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"
#include "json/json_decoder.hpp"

namespace {

using db_bench::bench_dir;

constexpr int read_count = 100000;

struct user_database {
    bench_dir dir;
    boost::shared_ptr<Data::UserDB> db;
    user_database() {
        db = library_bench::make_user_database(dir.path);
        dba::unique_transaction t(*db);
        Data::User::Config(*db).setValue("sharing/enabled", json::value(true));
        t.commit();
    }
    ~user_database() { Data::UserDB::close(); }
};

void BM_ConfigCachedRead(benchmark::State& state) {
    user_database u;
    std::shared_ptr<applog::file_sink> sink;
    if (state.range(0) == 1) sink = applog::make_file_sink(u.dir.path, "vle", 10, applog::log_level::info);
    Data::User::Config c(*u.db);
    for (auto _ : state)
        for (int i = 0; i < read_count; ++i)
            benchmark::DoNotOptimize(c.getValue("sharing/enabled", json::value()));
    if (sink) applog::remove_sink(sink);
    state.SetItemsProcessed(state.iterations() * read_count);
}

// A library made once per run and filled with photo and file rows through the SQLite C API while closed.
struct photo_library {
    static constexpr int photos = 100000;
    bench_dir dir;
    std::filesystem::path folder = dir.path / "Photos";
    photo_library() {
        // The cancelled ANALYZE wait of the created library completes on an EVENT thread.
        comm::global_event_pool().pool().start_threads(1);
        std::filesystem::create_directories(folder);
        {
            auto lib = Data::LibDB::create(folder);
            dba::unique_transaction t(*lib);
            Data::Lib::Config(*lib).setValue("db/description", json::value(json::string("bench")));
            t.commit();
            Data::LibDB::close();
        }
        wait_closed();
        std::string const file = (folder / "Vellumo Data" / "library.db").string();
        sqlite3* db = nullptr;
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        sqlite3_stmt* image = nullptr;
        sqlite3_stmt* path = nullptr;
        sqlite3_prepare_v2(
            db,
            "INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, image_date, "
            "add_date, present) VALUES (?, 100000, ?, 4000, 3000, '20200101T120000', "
            "'20200102T000000', 1);",
            -1, &image, nullptr);
        sqlite3_prepare_v2(
            db, "INSERT INTO image_files (file_path, file_date, imageid) VALUES (?, '20200101T120000', ?);",
            -1, &path, nullptr);
        for (int i = 1; i <= photos; ++i) {
            std::string const number = std::to_string(i);
            std::string hash = "h";
            hash += number;
            std::string name = "/photos/";
            name += number;
            name += ".jpg";
            sqlite3_bind_int(image, 1, i);
            sqlite3_bind_text(image, 2, hash.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(path, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(path, 2, i);
            if (sqlite3_step(image) != SQLITE_DONE || sqlite3_step(path) != SQLITE_DONE)
                throw std::runtime_error(sqlite3_errmsg(db));
            sqlite3_reset(image);
            sqlite3_reset(path);
        }
        sqlite3_finalize(image);
        sqlite3_finalize(path);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // The idle ANALYZE wait of a created library holds the connection until its cancellation completes
    // on an EVENT thread; the folder is reopened only once the file is free.
    void wait_closed() const {
        std::string const file = (folder / "Vellumo Data" / "library.db").string();
        for (int i = 0; i < 1000; ++i) {
            sqlite3* db = nullptr;
            sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
            int const rc = sqlite3_exec(db, "PRAGMA schema_version;", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            if (rc == SQLITE_OK) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("library stays locked");
    }
    static photo_library& get() {
        static photo_library library;
        return library;
    }
};

void BM_LibraryOpenShortPath(benchmark::State& state) {
    photo_library& l = photo_library::get();
    db_bench::optional_sink sink(state, l.dir.path);
    for (auto _ : state) {
        auto lib = Data::LibDB::open(l.folder, true);
        Data::LibDB::close();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LibraryConfigCachedRead(benchmark::State& state) {
    photo_library& l = photo_library::get();
    db_bench::optional_sink sink(state, l.dir.path);
    auto lib = Data::LibDB::open(l.folder, true);
    Data::Lib::Config c(*lib);
    for (auto _ : state)
        for (int i = 0; i < read_count; ++i)
            benchmark::DoNotOptimize(c.getValue("db/description", json::value()));
    Data::LibDB::close();
    state.SetItemsProcessed(state.iterations() * read_count);
}

void BM_RawSelectRead(benchmark::State& state) {
    bench_dir dir;
    std::string const file = (dir.path / "raw.db").string();
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE config_vars(name TEXT PRIMARY KEY, val TEXT); INSERT INTO config_vars "
                 "VALUES ('sharing/enabled', 'true');",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT DISTINCT val FROM main.config_vars WHERE name = ?;", -1, &s, nullptr);
    for (auto _ : state)
        for (int i = 0; i < read_count; ++i) {
            sqlite3_reset(s);
            sqlite3_bind_text(s, 1, "sharing/enabled", -1, SQLITE_STATIC);
            if (sqlite3_step(s) != SQLITE_ROW) throw std::runtime_error("no row");
            std::string const text(reinterpret_cast<char const*>(sqlite3_column_text(s, 0)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
            benchmark::DoNotOptimize(json::decode_json(text.data(), text.size()));
        }
    sqlite3_finalize(s);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * read_count);
}

BENCHMARK(BM_ConfigCachedRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSelectRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryConfigCachedRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryOpenShortPath)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
// Argument 1: an INFO file sink registered.
VL_BENCH_ROW("user config cached read", "BM_ConfigCachedRead/0", "BM_RawSelectRead", "time", "at least 10");
VL_BENCH_ROW("user config cached read, INFO sink", "BM_ConfigCachedRead/1", "BM_RawSelectRead", "time", "");
VL_BENCH_ROW("library config cached read", "BM_LibraryConfigCachedRead/0", "BM_RawSelectRead", "time", "at least 10");
VL_BENCH_ROW("library config cached read, INFO sink", "BM_LibraryConfigCachedRead/1", "BM_RawSelectRead", "time", "");
VL_BENCH_ROW("open 100,000-photo library, INFO sink", "BM_LibraryOpenShortPath/*", "", "time", "");

BENCHMARK_MAIN();
