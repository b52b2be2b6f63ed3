// One-row unique transactions inside a deferred commit, flat and nested three deep, beside the same
// statements on the SQLite C API (SAVEPOINT, INSERT, RELEASE inside one BEGIN IMMEDIATE ... COMMIT) on
// the same file; and shared transactions opened by four threads at once. The argument 1 registers an
// INFO file sink for the run, as the engine has without "debug".

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <sqlite3.h>

#include "applog/file_sink.hpp"
#include "applog/logger.hpp"
#include "applog/sink.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"

namespace {

using db_bench::bench_dir;
using db_bench::optional_sink;

constexpr int rows_per_commit = 1000;

dba::db_sqlite make_db(std::filesystem::path const& file) {
    dba::db_sqlite db(file.string(), false);
    dba::unique_transaction t(db);
    t.read_handle().exec("CREATE TABLE t(x INTEGER)");
    t.commit();
    return db;
}

void BM_DbaUniqueInDeferred(benchmark::State& state) {
    bench_dir dir;
    optional_sink sink(state, dir.path);
    dba::db_sqlite db = make_db(dir.path / "dba.db");
    int64_t n = 0;
    auto batch = std::make_unique<dba::deferred_commit>(db);
    for (auto _ : state) {
        dba::unique_transaction t(db);
        t.read_handle().exec("INSERT INTO t VALUES(1)");
        t.commit();
        if (++n % rows_per_commit == 0) {
            batch.reset();
            batch = std::make_unique<dba::deferred_commit>(db);
        }
    }
    batch.reset();
}
BENCHMARK(BM_DbaUniqueInDeferred)->Arg(0)->Arg(1);

void BM_DbaNestedInDeferred(benchmark::State& state) {
    bench_dir dir;
    optional_sink sink(state, dir.path);
    dba::db_sqlite db = make_db(dir.path / "dba.db");
    int64_t n = 0;
    auto batch = std::make_unique<dba::deferred_commit>(db);
    for (auto _ : state) {
        dba::unique_transaction outer(db);
        {
            dba::unique_transaction middle(db);
            {
                dba::unique_transaction inner(db);
                inner.read_handle().exec("INSERT INTO t VALUES(1)");
                inner.commit();
            }
            middle.commit();
        }
        outer.commit();
        if (++n % rows_per_commit == 0) {
            batch.reset();
            batch = std::make_unique<dba::deferred_commit>(db);
        }
    }
    batch.reset();
}
BENCHMARK(BM_DbaNestedInDeferred)->Arg(0)->Arg(1);

// The same statements on the C API.
void exec(sqlite3* db, char const* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
}

void raw_loop(benchmark::State& state, int depth) {
    bench_dir dir;
    dba::db_sqlite setup = make_db(dir.path / "raw.db");
    setup.reset();
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir.path / "raw.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    exec(db, "PRAGMA page_size = 4096; PRAGMA recursive_triggers = ON;");
    unsigned counter = 0;
    int64_t n = 0;
    exec(db, "BEGIN IMMEDIATE;");
    for (auto _ : state) {
        std::string names[3];
        for (int level = 0; level < depth; ++level) {
            names[level] = "tr_" + std::to_string(++counter);
            exec(db, ("SAVEPOINT " + names[level] + ";").c_str());
        }
        exec(db, "INSERT INTO t VALUES(1)");
        for (int level = depth - 1; level >= 0; --level)
            exec(db, ("RELEASE " + names[level] + ";").c_str());
        if (++n % rows_per_commit == 0) exec(db, "COMMIT; BEGIN IMMEDIATE;");
    }
    exec(db, "COMMIT;");
    sqlite3_close(db);
}

void BM_RawUnique(benchmark::State& state) {
    raw_loop(state, 1);
}
BENCHMARK(BM_RawUnique);

void BM_RawNested(benchmark::State& state) {
    raw_loop(state, 3);
}
BENCHMARK(BM_RawNested);

// What one log line that no sink takes costs: the layer writes about ten per unique transaction.
void BM_LogLineNotTaken(benchmark::State& state) {
    for (auto _ : state)
        APPLOG(applog::log_level::debug) << "not taken";
}
BENCHMARK(BM_LogLineNotTaken);

// Four threads open shared transactions at once and read one row each time.
dba::db_sqlite shared_db;
std::unique_ptr<bench_dir> shared_dir;

void BM_DbaSharedFourThreads(benchmark::State& state) {
    if (state.thread_index() == 0) {
        shared_dir = std::make_unique<bench_dir>();
        shared_db = make_db(shared_dir->path / "shared.db");
        dba::unique_transaction t(shared_db);
        t.read_handle().exec("INSERT INTO t VALUES(1)");
        t.commit();
    }
    for (auto _ : state) {
        dba::shared_transaction t(shared_db);
        auto s = t.read_handle().prepare("SELECT x FROM t LIMIT 1");
        benchmark::DoNotOptimize(sqlite::step(s));
    }
    if (state.thread_index() == 0) {
        shared_db.reset();
        shared_dir.reset();
    }
}
BENCHMARK(BM_DbaSharedFourThreads)->Threads(4)->UseRealTime();

} // namespace

// The rows of bench/run.sh's table.
// Argument 1: an INFO file sink registered.
VL_BENCH_ROW("unique in deferred", "BM_DbaUniqueInDeferred/0", "BM_RawUnique", "time", "within 1.3");
VL_BENCH_ROW("unique in deferred, INFO sink", "BM_DbaUniqueInDeferred/1", "BM_RawUnique", "time", "");
VL_BENCH_ROW("nested three deep", "BM_DbaNestedInDeferred/0", "BM_RawNested", "time", "within 1.3");
VL_BENCH_ROW("nested three deep, INFO sink", "BM_DbaNestedInDeferred/1", "BM_RawNested", "time", "");
VL_BENCH_ROW("shared, four threads", "BM_DbaSharedFourThreads/threads:4", "", "time", "");

BENCHMARK_MAIN();
