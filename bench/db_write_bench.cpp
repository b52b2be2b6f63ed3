// Writes of 100,000 six-column rows through a declared table, beside the same rows written with the
// SQLite C API on the same schema: typed inserts in one unique transaction, one-row unique transactions
// inside a deferred commit, and keyed updates. The raw anchors are a statement prepared once and reused
// (the limit), the same with the time text made by hand instead of by the date library's stream
// formatter (the limit without that formatter), and a statement prepared for every row. The argument 1 of
// the layer's cases registers an INFO file sink for the run, as the engine has without "debug".

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <sqlite3.h>

#include "applog/file_sink.hpp"
#include "applog/sink.hpp"
#include "db_bench_support.hpp"
#include "dba/column.hpp"
#include "dba/transaction.hpp"

namespace {

using db_bench::bench_dir;
using db_bench::items;
using db_bench::optional_sink;

constexpr int row_count = 100000;

std::string const blob_text(64, 'b');
boost::posix_time::ptime const when = boost::posix_time::from_iso_string("20240131T235959");

// A fresh database file with the table, per run.
struct data {
    bench_dir dir;
    std::string file = (dir.path / "w.db").string();
    dba::db_sqlite db{file, false};
    boost::shared_ptr<items> table = boost::make_shared<items>(db);
    data() {
        db.set_exclusive(true);
        db.register_table(table);
        dba::unique_transaction t(db);
        db.update_schema();
        t.commit();
    }
    void clear() {
        dba::unique_transaction t(db);
        t.read_handle().exec("DELETE FROM main.items;");
        t.commit();
    }
};

void set_row(items& t, int i, stdx::binary const& blob) {
    t.n.set(i * 7);
    t.f.set(static_cast<float>(i) * 0.5f);
    t.s.set("photo name " + std::to_string(i));
    t.t.set(when);
    t.b.set(blob);
}

void BM_DbaInsertOneTransaction(benchmark::State& state) {
    data d;
    optional_sink sink(state, d.dir.path);
    items t(d.db);
    stdx::binary const blob(blob_text);
    for (auto _ : state) {
        state.PauseTiming();
        d.clear();
        state.ResumeTiming();
        dba::unique_transaction tr(d.db);
        for (int i = 0; i < row_count; ++i) {
            set_row(t, i, blob);
            t.insert(&t.id);
        }
        tr.commit();
    }
    state.SetItemsProcessed(state.iterations() * row_count);
}

void BM_DbaInsertDeferred(benchmark::State& state) {
    data d;
    optional_sink sink(state, d.dir.path);
    items t(d.db);
    stdx::binary const blob(blob_text);
    for (auto _ : state) {
        state.PauseTiming();
        d.clear();
        state.ResumeTiming();
        dba::deferred_commit deferred(d.db);
        for (int i = 0; i < row_count; ++i) {
            dba::unique_transaction tr(d.db);
            set_row(t, i, blob);
            t.insert(&t.id);
            tr.commit();
        }
        deferred.commit();
    }
    state.SetItemsProcessed(state.iterations() * row_count);
}

void BM_DbaUpdateKeyed(benchmark::State& state) {
    data d;
    optional_sink sink(state, d.dir.path);
    items t(d.db);
    stdx::binary const blob(blob_text);
    {
        dba::unique_transaction tr(d.db);
        for (int i = 0; i < row_count; ++i) {
            set_row(t, i, blob);
            t.insert(&t.id);
        }
        tr.commit();
    }
    int round = 0;
    for (auto _ : state) {
        ++round;
        dba::unique_transaction tr(d.db);
        for (int i = 1; i <= row_count; ++i) {
            t.n.set(i + round);
            t.s.set("renamed " + std::to_string(i));
            t.updateWhere(t.id == static_cast<long long>(i));
        }
        tr.commit();
    }
    state.SetItemsProcessed(state.iterations() * row_count);
}

// The raw anchors run on their own connection in exclusive locking mode, as the layer's does.
struct raw_data {
    bench_dir dir;
    sqlite3* db = nullptr;
    raw_data() {
        sqlite3_open_v2((dir.path / "r.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr);
        sqlite3_exec(
            db,
            "PRAGMA page_size = 4096; PRAGMA locking_mode = EXCLUSIVE; CREATE TABLE items(id INTEGER "
            "PRIMARY KEY, n INTEGER, f FLOAT, s TEXT, t TEXT, b BLOB);",
            nullptr, nullptr, nullptr);
    }
    ~raw_data() { sqlite3_close(db); }
};

char const* const raw_insert = "INSERT INTO main.items (n,f,s,t,b) VALUES (?,?,?,?,?);";
char const* const raw_update = "UPDATE main.items SET n=?, s=? WHERE id = ?;";

// How the anchor makes the time column's text: through the date library's ISO formatter (a stream
// per row), or with snprintf from the date's fields, which costs a fraction of that.
enum class time_text { iso_formatter, by_hand };

std::string time_of(time_text how) {
    if (how == time_text::iso_formatter) return boost::posix_time::to_iso_string(when);
    auto const ymd = when.date().year_month_day();
    auto const day_time = when.time_of_day();
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", int(ymd.year), int(ymd.month), int(ymd.day),
                  int(day_time.hours()), int(day_time.minutes()), int(day_time.seconds()));
    return text;
}

void bind_row(sqlite3_stmt* s, int i, time_text how) {
    sqlite3_bind_int64(s, 1, i * 7);
    sqlite3_bind_double(s, 2, static_cast<float>(i) * 0.5f);
    std::string const text = "photo name " + std::to_string(i);
    sqlite3_bind_text(s, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    std::string const time = time_of(how);
    sqlite3_bind_text(s, 4, time.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 5, blob_text.data(), static_cast<int>(blob_text.size()), SQLITE_TRANSIENT);
}

void raw_inserts(raw_data& d, bool reuse, time_text how = time_text::iso_formatter) {
    sqlite3_exec(d.db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    if (reuse) sqlite3_prepare_v2(d.db, raw_insert, -1, &s, nullptr);
    for (int i = 0; i < row_count; ++i) {
        if (!reuse) sqlite3_prepare_v2(d.db, raw_insert, -1, &s, nullptr);
        bind_row(s, i, how);
        if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("insert failed");
        benchmark::DoNotOptimize(sqlite3_last_insert_rowid(d.db));
        if (reuse)
            sqlite3_reset(s);
        else
            sqlite3_finalize(s);
    }
    if (reuse) sqlite3_finalize(s);
    sqlite3_exec(d.db, "COMMIT;", nullptr, nullptr, nullptr);
}

// Argument 0: prepared per row; 1: prepared once; 2: prepared once, with the time text made by hand.
void BM_RawInsert(benchmark::State& state) {
    raw_data d;
    bool const reuse = state.range(0) >= 1;
    time_text const how = state.range(0) == 2 ? time_text::by_hand : time_text::iso_formatter;
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3_exec(d.db, "DELETE FROM items;", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        raw_inserts(d, reuse, how);
    }
    state.SetItemsProcessed(state.iterations() * row_count);
    state.SetLabel(!reuse                      ? "prepared per row"
                   : how == time_text::by_hand ? "prepared once, time text by hand"
                                               : "prepared once");
}

void BM_RawUpdateKeyed(benchmark::State& state) {
    raw_data d;
    bool const reuse = state.range(0) == 1;
    raw_inserts(d, true);
    int round = 0;
    for (auto _ : state) {
        ++round;
        sqlite3_exec(d.db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
        sqlite3_stmt* s = nullptr;
        if (reuse) sqlite3_prepare_v2(d.db, raw_update, -1, &s, nullptr);
        for (int i = 1; i <= row_count; ++i) {
            if (!reuse) sqlite3_prepare_v2(d.db, raw_update, -1, &s, nullptr);
            sqlite3_bind_int64(s, 1, i + round);
            std::string const text = "renamed " + std::to_string(i);
            sqlite3_bind_text(s, 2, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 3, i);
            if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("update failed");
            if (reuse)
                sqlite3_reset(s);
            else
                sqlite3_finalize(s);
        }
        if (reuse) sqlite3_finalize(s);
        sqlite3_exec(d.db, "COMMIT;", nullptr, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * row_count);
    state.SetLabel(reuse ? "prepared once" : "prepared per row");
}

BENCHMARK(BM_DbaInsertOneTransaction)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbaInsertDeferred)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The first round of updates shortens every text and later rounds rewrite texts of the same length,
// which costs less: the layer and the raw statements run the same three rounds.
BENCHMARK(BM_DbaUpdateKeyed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawInsert)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawUpdateKeyed)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
// The layer's argument 1: an INFO file sink registered. The raw insert's argument 1: prepared once, 2: the
// same with the time text made by hand, 0: prepared per row.
VL_BENCH_ROW("insert, one transaction", "BM_DbaInsertOneTransaction/0", "BM_RawInsert/1", "time", "within 1.3");
VL_BENCH_ROW("insert, one transaction, INFO sink", "BM_DbaInsertOneTransaction/1", "BM_DbaInsertOneTransaction/0", "time", "at least 0.8");
VL_BENCH_ROW("insert, deferred one-row", "BM_DbaInsertDeferred/0", "BM_RawInsert/1", "time", "within 1.3");
VL_BENCH_ROW("insert, deferred one-row, INFO sink", "BM_DbaInsertDeferred/1", "BM_DbaInsertDeferred/0", "time", "at least 0.8");
VL_BENCH_ROW("keyed update", "BM_DbaUpdateKeyed/0/iterations:3", "BM_RawUpdateKeyed/1/iterations:3", "time", "within 1.3");
VL_BENCH_ROW("keyed update, INFO sink", "BM_DbaUpdateKeyed/1/iterations:3", "BM_DbaUpdateKeyed/0/iterations:3", "time", "at least 0.8");
VL_BENCH_ROW("raw insert, time text by hand", "BM_RawInsert/2", "BM_RawInsert/1", "time", "");

BENCHMARK_MAIN();
