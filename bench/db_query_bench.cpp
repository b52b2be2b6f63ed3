// A whole-table query of 100,000 rows with six columns (id, integer, float, text, time, blob) through a
// declared table: loading the rows, and loading them then reading every value through the cursor;
// beside it the same rows stepped and read with the SQLite C API on the same file, converted into the
// same value types. The argument 1 registers an INFO file sink for the run, as the engine has without
// "debug".

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <boost/date_time/posix_time/posix_time.hpp>
#include <sqlite3.h>

#include "applog/file_sink.hpp"
#include "applog/sink.hpp"
#include "db_bench_support.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace {

using db_bench::bench_dir;
using db_bench::items;
using db_bench::optional_sink;

constexpr int row_count = 100000;

// The shared database file, filled once.
struct data {
    // Members are built in this order: file takes its path from dir, and db opens file. They are
    // destroyed in reverse, so the database goes before its directory.
    bench_dir dir;
    std::string file = (dir.path / "q.db").string();
    dba::db_sqlite db{file, false};
    data() {
        dba::unique_transaction t(db);
        t.read_handle().exec(
            "CREATE TABLE items(id INTEGER PRIMARY KEY, n INTEGER, f FLOAT, s TEXT, t TEXT, b BLOB)");
        sqlite::stmt s = t.read_handle().prepare("INSERT INTO items VALUES(?, ?, ?, ?, ?, ?)");
        std::string const blob(64, 'b');
        for (int i = 0; i < row_count; ++i) {
            // One prepared statement serves every row. SQLite refuses to bind to a statement that
            // is still part-way through an execution, so the reset stands before the binds.
            sqlite::reset(s, true);
            sqlite::bind_int64(s, 1, i + 1);
            sqlite::bind_int64(s, 2, i * 7);
            sqlite::bind_double(s, 3, i * 0.5);
            sqlite::bind_text(s, 4, "photo name " + std::to_string(i));
            // 10 + i % 50 stays within 10 to 59, always two digits and a valid seconds field: i =
            // 0 gives 20240131T235910, i = 49 ends in 59 and i = 50 starts again at 10.
            sqlite::bind_text(s, 5, "20240131T2359" + std::to_string(10 + i % 50));
            sqlite::bind_blob(s, 6, blob.data(), static_cast<int>(blob.size()));
            t.read_handle().execDML(s);
        }
        t.commit();
    }
};

// Built on the first call and kept until the program exits. The benchmarks call it ahead of their
// timed loops, so creating and filling the file is not measured.
data& shared_data() {
    static data d;
    return d;
}

void BM_DbaQueryLoad(benchmark::State& state) {
    data& d = shared_data();
    optional_sink sink(state, d.dir.path);
    items t(d.db);
    for (auto _ : state)
        benchmark::DoNotOptimize(dba::query(t));
    state.SetItemsProcessed(state.iterations() * row_count);
}

void BM_DbaQueryLoadAndRead(benchmark::State& state) {
    data& d = shared_data();
    optional_sink sink(state, d.dir.path);
    items t(d.db);
    for (auto _ : state) {
        long long sum = 0;
        dba::query(t);
        // The loop does not rewind the table itself. It relies on each query leaving the cursor at
        // the first row; otherwise later iterations would read nothing.
        for (; t.current_row() < t.rows(); ++t) {
            // Every column goes into the sum, so no read can be dropped as unused. The row made
            // from i = 2 adds 3 + 14 + 1 + 12 + 12 + 64 = 106.
            sum += t.id.get() + t.n.get() + static_cast<long long>(t.f.get()) + t.s.get().size() +
                   t.t.get().time_of_day().seconds() + t.b.get().size();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * row_count);
}

void BM_RawQueryLoadAndRead(benchmark::State& state) {
    // This must come before the open below: a read-only connection does not create a missing file,
    // and the rows have to be committed by then.
    data& d = shared_data();
    sqlite3* db = nullptr;
    sqlite3_open_v2(d.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    for (auto _ : state) {
        long long sum = 0;
        sqlite3_stmt* s = nullptr;
        // Preparing inside the loop makes it part of the measured time. The column order here
        // fixes the indexes 0 to 5 used below; result columns count from 0, bound parameters from
        // 1.
        sqlite3_prepare_v2(db, "SELECT id, n, f, s, t, b FROM main.items;", -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) {
            long long const id = sqlite3_column_int64(s, 0);
            int const n = sqlite3_column_int(s, 1);
            float const f = static_cast<float>(sqlite3_column_double(s, 2));
            // SQLite owns the returned pointer and may invalidate it at the next step, so the
            // bytes are copied into a string, as are the time and the blob.
            std::string const text(reinterpret_cast<char const*>(sqlite3_column_text(s, 3)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(s, 3)));
            std::string const time(reinterpret_cast<char const*>(sqlite3_column_text(s, 4)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(s, 4)));
            boost::posix_time::ptime const when = boost::posix_time::from_iso_string(time);
            stdx::binary const blob(sqlite3_column_blob(s, 5),
                                    static_cast<std::size_t>(sqlite3_column_bytes(s, 5)));
            sum +=
                id + n + static_cast<long long>(f) + text.size() + when.time_of_day().seconds() + blob.size();
        }
        // Finalizing in each iteration also lets the close after the loop succeed, since
        // sqlite3_close refuses while a statement is still open.
        sqlite3_finalize(s);
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * row_count);
}

BENCHMARK(BM_DbaQueryLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbaQueryLoadAndRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The function ignores its argument; Arg(0) only gives the benchmark the name ending in /0 that
// the rows below refer to.
BENCHMARK(BM_RawQueryLoadAndRead)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
// Argument 1: an INFO file sink registered.
VL_BENCH_ROW("100,000 rows load and read", "BM_DbaQueryLoadAndRead/0", "BM_RawQueryLoadAndRead/0", "time", "within 1.3");
VL_BENCH_ROW("100,000 rows load and read, INFO sink", "BM_DbaQueryLoadAndRead/1", "BM_RawQueryLoadAndRead/0", "time", "");
// The reference also reads every value, so this row sets loading alone against loading plus
// reading.
VL_BENCH_ROW("100,000 rows load only", "BM_DbaQueryLoad/0", "BM_RawQueryLoadAndRead/0", "time", "");

BENCHMARK_MAIN();
