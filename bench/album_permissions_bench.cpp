// Album sharing rules on a library of 5,000 albums (a random tree) and 100,000 photos in albums, with
// 1,000 rule rows for 200 peers in 20 groups:
// - the first lookup of a viewer (computed from the rules and the tree), against the cached lookup;
// - the number of photos a viewer may see, counted through the allowImage condition, against the same
//   restriction written by hand as one statement prepared and run through the SQLite C API.
// Items are lookups or counts.

#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "Data/LibSchema.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_Images.hpp"
#include "db_bench_support.hpp"
#include "library_bench_support.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace {

using Data::Lib::AlbumsPermissions;

// These sizes also bound the random draws below and the viewer index n % peers. counted_viewer()
// reads index 7, so peers must stay at 8 or more.
constexpr int albums = 5000;
constexpr int photos = 100000;
constexpr int peers = 200;
constexpr int groups = 20;
constexpr int rules = 1000;

using library_bench::exec;
using library_bench::open_library;

struct viewer {
    std::string entity;
    std::set<std::string> groups;
};

// The library file and its viewers, made once per run.
struct library_file {
    // Must stay declared before data, whose initializer reads dir.path; members are initialized in
    // declaration order.
    db_bench::bench_dir dir;
    std::filesystem::path data = dir.path / "Vellumo Data";
    std::string table;
    std::vector<viewer> viewers;

    library_file() {
        std::filesystem::create_directories(data);
        {
            // The engine creates the schema and the rules table here. The inner scope ends its
            // transaction and connection object before the raw handle below starts its bulk write.
            dba::db_sqlite db = open_library(data);
            dba::unique_transaction t(db);
            table = Data::Lib::Config(db).ensureAlbumPermissionsTable("acct");
            t.commit();
        }
        sqlite3* h = nullptr;
        sqlite3_open((data / "library.db").string().c_str(), &h);
        // The fixed seed makes the generator repeat its sequence on every run, so results of
        // different runs describe the same data. Both bounds of pick are inclusive.
        std::mt19937 rng(121);
        auto const pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        // One transaction around all inserts; otherwise SQLite would commit each of the several
        // hundred thousand statements on its own.
        exec(h, "BEGIN;");
        for (int a = 1; a <= albums; ++a) {
            // Album 1 is top level without a draw, because pick(1, 0) would be an invalid range.
            // Later albums are top level in about 10 of 100 cases and otherwise take a lower id as
            // parent, so the parent already exists and no cycle can form.
            bool const top = a == 1 || pick(1, 100) <= 10;
            exec(h, "INSERT INTO albums(albumid, album_parentid, album_name) VALUES (" + std::to_string(a) + ", " +
                        (top ? "NULL" : std::to_string(pick(1, a - 1))) + ", 'a');");
        }
        for (int i = 1; i <= photos; ++i) {
            exec(h, "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
                    "add_date, present, hidden) VALUES (" +
                        std::to_string(i) + ", 1, 'h" + std::to_string(i) +
                        "', 1, 1, '20200101T000000', '20200101T000000', 1, 0);");
            // The count is drawn once, in the loop's initializer. If the second draw hits the same
            // album, OR IGNORE drops the duplicate and the photo stays in one album.
            for (int n = pick(1, 2); n > 0; --n)
                exec(h, "INSERT OR IGNORE INTO album_images(albumid, imageid) VALUES (" +
                            std::to_string(pick(1, albums)) + ", " + std::to_string(i) + ");");
        }
        for (int p = 0; p < peers; ++p) {
            viewer v{"peer-" + std::to_string(p), {}};
            // Up to two draws; the set merges equal ones, so a viewer ends with zero, one or two
            // groups.
            for (int n = pick(0, 2); n > 0; --n)
                v.groups.insert("#g" + std::to_string(pick(0, groups - 1)));
            viewers.push_back(v);
        }
        // This row, with neither album nor entity, is the first of the rules, so the loop below
        // starts at 1 and adds the other 999.
        exec(h, "INSERT INTO " + table + " VALUES (NULL, NULL, NULL, 1);");
        for (int r = 1; r < rules; ++r) {
            // who runs from 0 to 220: 0 gives NULL, 1 to 200 give peer-0 to peer-199, and 201 to
            // 220 give #g0 to #g19. For example, 205 becomes '#g4'. The spelling must match the
            // viewers' entity and group strings above.
            int const who = pick(0, peers + groups);
            std::string const entity = who == 0          ? "NULL"
                                       : who <= peers    ? "'peer-" + std::to_string(who - 1) + "'"
                                                         : "'#g" + std::to_string(who - peers - 1) + "'";
            exec(h, "INSERT INTO " + table + " VALUES (NULL, " + std::to_string(pick(1, albums)) + ", " + entity +
                        ", " + std::to_string(pick(1, 2)) + ");");
        }
        exec(h, "COMMIT;");
        sqlite3_close(h);
    }
};

// Built on the first call. Each benchmark calls it before its timed loop, so creating the library
// is never measured.
library_file& file() {
    static library_file f;
    return f;
}

// Drops the connection's cached answers of the table, as a commit that changed it does.
void forget(dba::db_sqlite const& db) {
    AlbumsPermissions::cache_commit_handler(db, {"main." + file().table});
}

void BM_LookupComputed(benchmark::State& state) {
    dba::db_sqlite db = open_library(file().data);
    dba::shared_transaction t(db);
    AlbumsPermissions perms(db, file().table);
    std::size_t n = 0;
    for (auto _ : state) {
        // Clearing the cache and picking the viewer stay off the clock. Without forget, a viewer's
        // answer would be computed only once, and from pass 201 on, when the viewers repeat, the
        // loop would measure cached lookups.
        state.PauseTiming();
        forget(db);
        viewer const& v = file().viewers[n++ % peers];
        state.ResumeTiming();
        benchmark::DoNotOptimize(perms.lookup_permissions(v.entity, v.groups).albums.size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupComputed)->Unit(benchmark::kMillisecond);

void BM_LookupCached(benchmark::State& state) {
    dba::db_sqlite db = open_library(file().data);
    dba::shared_transaction t(db);
    AlbumsPermissions perms(db, file().table);
    // Asks for every viewer once before timing, on the same connection the loop uses, so that the
    // timed passes find remembered answers.
    for (auto const& v : file().viewers)
        perms.lookup_permissions(v.entity, v.groups);
    std::size_t n = 0;
    for (auto _ : state) {
        viewer const& v = file().viewers[n++ % peers];
        benchmark::DoNotOptimize(perms.lookup_permissions(v.entity, v.groups).albums.size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupCached)->Unit(benchmark::kMicrosecond);

// Both photo counts use this one viewer, so their times and their "photos" counters can be
// compared.
viewer const& counted_viewer() {
    return file().viewers[7];
}

void BM_PhotoCountAllowImage(benchmark::State& state) {
    dba::db_sqlite db = open_library(file().data);
    dba::shared_transaction t(db);
    AlbumsPermissions perms(db, file().table);
    viewer const& v = counted_viewer();
    // The lookup is computed once before; the count is what is measured.
    perms.lookup_permissions(v.entity, v.groups);
    int count = 0;
    for (auto _ : state) {
        // The table object and the condition are rebuilt in every pass, so their cost is part of
        // the measured time, as preparing the statement is in the hand-written version.
        Data::Lib::Images images(db);
        count = dba::count(dba::select(images.imageid), perms.allowImage(images.imageid, v.entity, v.groups));
        benchmark::DoNotOptimize(count);
    }
    state.counters["photos"] = count;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PhotoCountAllowImage)->Unit(benchmark::kMillisecond);

void BM_PhotoCountHandWritten(benchmark::State& state) {
    // The album list comes from the engine once; the statement around it is written here.
    AlbumsPermissions::permission_list list;
    {
        dba::db_sqlite db = open_library(file().data);
        dba::shared_transaction t(db);
        // The result is assigned to the outer list, so it outlives the engine's connection, which
        // ends with this block.
        list = AlbumsPermissions(db, file().table).lookup_permissions(counted_viewer().entity, counted_viewer().groups);
    }
    // Joins the ids with commas: albums 3 and 8 give "3,8". An empty list gives "IN ()", which
    // SQLite accepts: IN then matches nothing and NOT IN matches everything.
    std::string ids;
    for (auto const& a : list.albums)
        ids += (ids.empty() ? "" : ",") + std::to_string(a.value());
    // An allow list counts photos in at least one listed album. Otherwise the list holds
    // exclusions, and a photo counts if at least one of its albums is unlisted and has a NULL _df,
    // even when another of its albums is listed. The outer IN counts a photo in two matching
    // albums once.
    std::string const sql =
        list.is_allow_list
            ? "SELECT count(*) FROM images WHERE imageid IN (SELECT imageid FROM album_images WHERE albumid IN (" +
                  ids + "))"
            : "SELECT count(*) FROM images WHERE imageid IN (SELECT imageid FROM album_images WHERE albumid NOT IN (" +
                  ids + ") AND albumid IN (SELECT albumid FROM albums WHERE _df IS NULL))";
    sqlite3* h = nullptr;
    sqlite3_open_v2((file().data / "library.db").string().c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    long long count = 0;
    for (auto _ : state) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr);
        if (sqlite3_step(s) == SQLITE_ROW) count = sqlite3_column_int64(s, 0);
        // Finalized in every pass so that the next one prepares again; sqlite3_close would also
        // refuse to close a handle that still has open statements.
        sqlite3_finalize(s);
        benchmark::DoNotOptimize(count);
    }
    sqlite3_close(h);
    state.counters["photos"] = static_cast<double>(count);
    // Shows which of the two statements above was timed.
    state.counters["allow_list"] = list.is_allow_list ? 1 : 0;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PhotoCountHandWritten)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("cached lookup vs computed", "BM_LookupCached", "BM_LookupComputed", "items_per_second", "at least 100");
// The rows refer to the benchmarks by name in strings, so renaming a function means changing its
// row too.
VL_BENCH_ROW("photo count", "BM_PhotoCountAllowImage", "BM_PhotoCountHandWritten", "time", "within 1.5");

BENCHMARK_MAIN();
