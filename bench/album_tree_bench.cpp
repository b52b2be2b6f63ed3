// The album tree cache and the album queries on a library of 5,000 albums (one chain 1,000 deep, the
// rest wide) and 100,000 photos in albums:
// - building the tree, and the descendants and ancestors of every album from the tree (first walk,
//   remembered answer through the table object, remembered answer on the held cache) against a recursive
//   CTE prepared once through the SQLite C API on the same file;
// - one album's photo list in album order through AlbumsImagesWithImages against the same SELECT
//   prepared directly;
// - the refresh of 1,000 scheduled albums (with their ancestors) before one commit.
// Items are albums asked (tree and CTE), photos read (lists) or albums refreshed.

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "Data/LibSchema.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "db_bench_support.hpp"
#include "library_bench_support.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace {

using Data::Lib::AlbumId;
using Data::Lib::Albums;

constexpr int chain = 1000;
constexpr int albums = 5000;
constexpr int photos = 100000;
// The album whose photo list is read: a wide album with 2,000 photos of its own.
constexpr int listed_album = 4000;
constexpr int listed_photos = 2000;

using library_bench::exec;
using library_bench::open_library;

// The library file, made once per run.
struct library_file {
    db_bench::bench_dir dir;
    std::filesystem::path data = dir.path / "Vellumo Data";

    library_file() {
        std::filesystem::create_directories(data);
        open_library(data).reset();
        sqlite3* h = nullptr;
        sqlite3_open((data / "library.db").string().c_str(), &h);
        std::mt19937 rng(5000);
        auto const pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        exec(h, "BEGIN;");
        for (int a = 1; a <= albums; ++a) {
            // 1..1000 a chain; the rest half top level, half below a random album of the chain.
            std::string const parent = a == 1       ? "NULL"
                                       : a <= chain ? std::to_string(a - 1)
                                       : a % 2      ? "NULL"
                                                    : std::to_string(pick(1, chain));
            exec(h, "INSERT INTO albums(albumid, album_parentid, album_name) VALUES (" + std::to_string(a) +
                        ", " + parent + ", 'a" + std::to_string(a) + "');");
        }
        for (int i = 1; i <= photos; ++i) {
            exec(h,
                 "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
                 "add_date, present, hidden) VALUES (" +
                     std::to_string(i) + ", 1, 'h" + std::to_string(i) + "', 1, 1, '" +
                     std::to_string(1990 + i % 30) + "0101T" + std::to_string(100000 + i % 50000) +
                     "', '20200101T000000', 1, " + (i % 10 == 0 ? "1" : "0") + ");");
            int album = i <= listed_photos ? listed_album : pick(1, albums);
            if (i > listed_photos && album == listed_album) ++album;
            exec(h, "INSERT INTO album_images VALUES (" + std::to_string(album) + ", " + std::to_string(i) +
                        ", " + (i % 3 ? std::to_string(i * 256) : "NULL") + ");");
        }
        exec(h, "COMMIT;");
        sqlite3_close(h);
    }
};

library_file& file() {
    static library_file f;
    return f;
}

void BM_TreeBuild(benchmark::State& state) {
    dba::db_sqlite db = open_library(file().data);
    for (auto _ : state) {
        dba::shared_transaction t(db);
        auto cache = Albums(db).get_cache();
        cache->invalidate();
        cache->populate(db);
        benchmark::DoNotOptimize(cache->relation.get());
    }
    state.SetItemsProcessed(state.iterations() * albums);
}
BENCHMARK(BM_TreeBuild)->Unit(benchmark::kMillisecond);

// range(0): 0 first walks (answers forgotten each pass), 1 remembered answers through the table object
// (each a copy), 2 remembered answers on the held cache.
void BM_TreeEveryAlbum(benchmark::State& state) {
    dba::db_sqlite db = open_library(file().data);
    dba::shared_transaction t(db);
    Albums a(db);
    std::size_t total = 0;
    for (int id = 1; id <= albums; ++id)
        total += a.descendants(AlbumId(id)).size() + a.ancestors(AlbumId(id)).size();
    for (auto _ : state) {
        std::size_t n = 0;
        if (state.range(0) == 1) {
            for (int id = 1; id <= albums; ++id)
                n += a.descendants(AlbumId(id)).size() + a.ancestors(AlbumId(id)).size();
        } else {
            auto cache = a.get_cache();
            if (state.range(0) == 0) cache->invalidate_maps();
            for (int id = 1; id <= albums; ++id)
                n += Albums::descendants(*cache, AlbumId(id)).size() +
                     Albums::ancestors(*cache, AlbumId(id)).size();
        }
        if (n != total) state.SkipWithError("answers differ");
    }
    state.SetItemsProcessed(state.iterations() * albums);
    state.counters["ids"] = static_cast<double>(total);
}
BENCHMARK(BM_TreeEveryAlbum)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_CteEveryAlbum(benchmark::State& state) {
    sqlite3* h = nullptr;
    sqlite3_open_v2((file().data / "library.db").string().c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* down = nullptr;
    sqlite3_stmt* up = nullptr;
    sqlite3_prepare_v2(
        h,
        "WITH RECURSIVE d(id) AS (SELECT albumid FROM albums WHERE album_parentid = ?1 AND _df IS "
        "NULL UNION ALL SELECT a.albumid FROM albums a JOIN d ON a.album_parentid = d.id WHERE "
        "a._df IS NULL) SELECT id FROM d;",
        -1, &down, nullptr);
    sqlite3_prepare_v2(
        h,
        "WITH RECURSIVE u(id) AS (SELECT album_parentid FROM albums WHERE albumid = ?1 AND _df IS "
        "NULL UNION ALL SELECT a.album_parentid FROM albums a JOIN u ON a.albumid = u.id WHERE "
        "a._df IS NULL) SELECT id FROM u WHERE id IS NOT NULL;",
        -1, &up, nullptr);
    std::size_t total = 0;
    for (auto _ : state) {
        std::size_t n = 0;
        sqlite3_exec(h, "BEGIN;", nullptr, nullptr, nullptr);
        for (int id = 1; id <= albums; ++id)
            for (sqlite3_stmt* s : {down, up}) {
                sqlite3_bind_int64(s, 1, id);
                std::set<long long> answer;
                while (sqlite3_step(s) == SQLITE_ROW)
                    answer.insert(sqlite3_column_int64(s, 0));
                sqlite3_reset(s);
                n += answer.size();
            }
        sqlite3_exec(h, "COMMIT;", nullptr, nullptr, nullptr);
        total = n;
    }
    sqlite3_finalize(down);
    sqlite3_finalize(up);
    sqlite3_close(h);
    state.SetItemsProcessed(state.iterations() * albums);
    state.counters["ids"] = static_cast<double>(total);
}
BENCHMARK(BM_CteEveryAlbum)->Unit(benchmark::kMillisecond);

void BM_PhotoListLayer(benchmark::State& state) {
    dba::db_sqlite db = open_library(file().data);
    long long sum = 0;
    for (auto _ : state) {
        Data::Lib::AlbumsImagesWithImages v(db);
        unsigned const rows = dba::query(dba::select(v.imageid, v.image_date, v.image_date_precision,
                                                     v.image_date_orig, v.hidden, v.image_position),
                                         v.albumid == AlbumId(listed_album), v.order_in_album);
        for (v.set_row(0); v.current_row() < rows; ++v)
            sum += v.imageid.get().value() + (v.hidden.get() ? 1 : 0);
        if (rows != listed_photos) state.SkipWithError("wrong row count");
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * listed_photos);
}
BENCHMARK(BM_PhotoListLayer)->Unit(benchmark::kMillisecond);

// range(0): 0 prepared on every pass (as the layer does), 1 prepared once.
void BM_PhotoListRaw(benchmark::State& state) {
    sqlite3* h = nullptr;
    sqlite3_open_v2((file().data / "library.db").string().c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    char const* sql =
        "SELECT i.imageid, i.image_date, i.image_date_precision, i.image_date_orig, i.hidden, "
        "ai.image_position FROM images i JOIN album_images ai ON i.imageid = ai.imageid WHERE "
        "ai.albumid = ?1 ORDER BY ai.image_position DESC, i.image_date, i.image_date_precision, "
        "i.image_date_orig;";
    sqlite3_stmt* s = nullptr;
    long long sum = 0;
    for (auto _ : state) {
        if (!s) sqlite3_prepare_v2(h, sql, -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, listed_album);
        int rows = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string const date(reinterpret_cast<char const*>(sqlite3_column_text(s, 1)));
            benchmark::DoNotOptimize(date);
            sum += sqlite3_column_int64(s, 0) + sqlite3_column_int(s, 4);
            ++rows;
        }
        sqlite3_reset(s);
        if (state.range(0) == 0) {
            sqlite3_finalize(s);
            s = nullptr;
        }
        if (rows != listed_photos) state.SkipWithError("wrong row count");
    }
    sqlite3_finalize(s);
    sqlite3_close(h);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * listed_photos);
}
BENCHMARK(BM_PhotoListRaw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 1,000 albums scheduled (with their ancestors in the chain) and refreshed before one commit; the
// derived columns are cleared first, so every album is written, and the transaction is rolled back after.
void BM_RefreshScheduled(benchmark::State& state) {
    dba::db_sqlite db = open_library(file().data);
    std::mt19937 rng(1000);
    std::set<AlbumId> scheduled;
    while (scheduled.size() < 1000)
        scheduled.insert(AlbumId(std::uniform_int_distribution<int>(1, albums)(rng)));
    std::size_t refreshed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            dba::unique_transaction t(db);
            t.read_handle().exec("UPDATE albums SET date_first = NULL, date_median = NULL, date_last = NULL, "
                                 "thumbid = NULL;");
            Albums a(db);
            state.ResumeTiming();
            a.schedule_refresh(scheduled, false);
            refreshed = a.get_cache()->pending_refresh.size();
            a.update_albums_now();
            state.PauseTiming();
            t.rollback();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(refreshed));
    state.counters["albums"] = static_cast<double>(refreshed);
}
BENCHMARK(BM_RefreshScheduled)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("every album, first walk", "BM_TreeEveryAlbum/0", "BM_CteEveryAlbum", "time", "");
VL_BENCH_ROW("every album, remembered (table)", "BM_TreeEveryAlbum/1", "BM_CteEveryAlbum", "time", "at least 10");
VL_BENCH_ROW("every album, remembered (cache)", "BM_TreeEveryAlbum/2", "BM_CteEveryAlbum", "time", "at least 10");
VL_BENCH_ROW("tree build", "BM_TreeBuild", "", "time", "");
VL_BENCH_ROW("album photo list", "BM_PhotoListLayer", "BM_PhotoListRaw/0", "time", "within 1.5");
VL_BENCH_ROW("refresh 1,000 scheduled", "BM_RefreshScheduled", "", "time", "");

BENCHMARK_MAIN();
