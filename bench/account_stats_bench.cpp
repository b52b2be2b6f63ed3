// The sixteen library counts that the account link reports ("setLibraryStats") on a library of 100,000
// photos (a tenth without files, a twentieth hidden), 300,000 faces of every kind, 5,000 persons in 60
// groups (10 of them deleted) and 500 albums (50 deleted) holding 150,000 album entries, against the same
// sixteen counts written as hand-made SQL through the SQLite C API on the library's own connection (its
// "album_images" keeps SQLite from looking up the key once per pair of its two IN lists, as the engine's
// does). Items are counts made.

#include <benchmark/benchmark.h>

#include "Data/LibDB.hpp"
#include "RegConnectionInternal.hpp"
#include "bench_rows.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"
#include "library_bench_support.hpp"
#include "sqlite/db.hpp"

#include <sqlite3.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>

namespace {

// Measures one engine function against plain SQL by running both over the same generated database.
// The first call of lib() builds that database from one long SQL script, and both benchmarks then
// only read it, so either can run first or alone. The raw side runs its queries one by one through
// single() inside a shared transaction, and after its timed loop checks every number against the
// engine's. A change to the rows or to a query therefore has to keep the two sides in agreement,
// or the raw benchmark reports an error.
constexpr int photos = 100000;
constexpr int faces = 300000;
constexpr int persons = 5000;
constexpr int groups = 60;
constexpr int albums = 500;
constexpr int album_entries = 150000;

// The members' order matters: they are destroyed in reverse, so this handle to the database is
// released before the folder that holds it.
struct library {
    db_bench::bench_dir dir;
    boost::shared_ptr<Data::LibDB> lib;

    library() {
        lib = library_bench::make_library(dir.path);
        // The fixed seed repeats the same random sequence on each run, so timings of different
        // runs refer to the same rows.
        std::mt19937 rng(29);
        auto const pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        auto const n = [](long long v) { return std::to_string(v); };
        std::string sql =
            "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
            " add_date, present, hidden) VALUES ";
        // Photo 10 is absent but visible, photo 20 is absent and hidden, photo 21 is present and
        // visible. Every hidden photo is thus also an absent one.
        for (int i = 1; i <= photos; ++i)
            sql += (i > 1 ? ",(" : "(") + n(i) + "," + n(pick(1000, 9000000)) + ",'h" + n(i) +
                   "',100,100,'20200101T000000','20200101T000000'," + (i % 10 ? "1," : "0,") +
                   (i % 20 ? "0)" : "1)");
        sql += ";INSERT INTO image_files(file_path, imageid) VALUES ";
        bool first = true;
        // Skips the same multiples of ten that were marked absent above, so the flag and the file
        // rows agree. Photos 1, 51, 101 and so on get a second path, which gives 90,000 photos
        // with files but 92,000 file rows; this separates the distinct count from the plain one.
        for (int i = 1; i <= photos; ++i) {
            if (i % 10 == 0) continue;
            sql += (first ? "('/p/" : ",('/p/") + n(i) + ".jpg'," + n(i) + ")";
            first = false;
            if (i % 50 == 1) sql += ",('/q/" + n(i) + ".jpg'," + n(i) + ")";
        }
        sql += ";INSERT INTO albums(albumid, album_type, album_name) VALUES ";
        for (int a = 1; a <= albums; ++a)
            sql += (a > 1 ? ",(" : "(") + n(a) + ",'fixed','a" + n(a) + "')";
        sql += ";UPDATE albums SET _df = 1 WHERE albumid % 10 = 0";
        // Random pairs can repeat. OR IGNORE drops a row that would break a uniqueness constraint
        // instead of failing the script, so the stored entries can be fewer than the pairs
        // generated.
        sql += ";INSERT OR IGNORE INTO album_images(albumid, imageid) VALUES ";
        for (int e = 1; e <= album_entries; ++e)
            sql += (e > 1 ? ",(" : "(") + n(pick(1, albums)) + "," + n(pick(1, photos)) + ")";
        sql += ";INSERT INTO persons(personid, first_name, thumb_auto) VALUES ";
        for (int p = 1; p <= persons; ++p)
            sql += (p > 1 ? ",(" : "(") + n(p) + ",'p" + n(p) + "',1)";
        sql += ";INSERT INTO groups(groupid, group_name, thumb_auto, serial_number) VALUES ";
        for (int g = 1; g <= groups; ++g)
            sql += (g > 1 ? ",(" : "(") + n(g) + ",'g" + n(g) + "',1,0)";
        // Marks groups 6, 12, up to 60 as deleted, leaving 50; their memberships are still
        // inserted below, so the counts have to filter them out.
        sql += ";UPDATE groups SET _df = 1 WHERE groupid % 6 = 0";
        sql += ";INSERT OR IGNORE INTO person_groups(groupid, personid) VALUES ";
        for (int m = 1; m <= persons * 3 / 2; ++m)
            sql += (m > 1 ? ",(" : "(") + n(pick(1, groups)) + "," + n(pick(1, persons)) + ")";
        sql += ";INSERT INTO faces(faceid, imageid, personid, suspectid, dirty_sem) VALUES ";
        for (int f = 1; f <= faces; ++f) {
            // Ten equally likely kinds: 0 to 4 have a person and a dirty_sem of 0, 5 has a person
            // and a NULL dirty_sem, 6 to 8 have only a suspect, 9 has neither. About half the
            // faces thus count as confirmed, a tenth as manual and four tenths as unknown.
            int const kind = pick(0, 9);
            std::string const person = n(pick(1, persons));
            std::string row = kind < 5    ? person + ",NULL,0"
                              : kind == 5 ? person + ",NULL,NULL"
                              : kind < 9  ? "NULL," + person + ",0"
                                          : "NULL,NULL,0";
            sql += (f > 1 ? ",(" : "(") + n(f) + "," + n(pick(1, photos)) + "," + row + ")";
        }
        dba::unique_transaction t(*lib);
        t.read_handle().exec(sql + ";");
        t.commit();
    }
};

library& lib() {
    static library l;
    return l;
}

void BM_library_stats(benchmark::State& state) {
    lib(); // the library is built outside the timed part
    json::object counts;
    for (auto _ : state) {
        counts = Logic::reg_detail::library_counts(*lib().lib);
        benchmark::DoNotOptimize(counts);
    }
    if (counts.size() != 16) state.SkipWithError("not sixteen counts");
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * 16);
}
BENCHMARK(BM_library_stats)->Unit(benchmark::kMillisecond);

// Returns the first column of the first row. The result stays 0 without a row, and SQLite also
// reads a NULL as 0, which is what sum() gives over no rows. When preparing fails, no statement
// exists to finalize before the throw.
long long single(sqlite3* db, char const* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    long long v = 0;
    if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
}

// These fragments are pasted into the queries by joining adjacent string literals. F_ may list a
// photo twice, which doesn't matter inside IN.
#define F_ "SELECT imageid FROM image_files"
#define A_ "SELECT albumid FROM albums WHERE _df IS NULL"
#define G_ "SELECT groupid FROM groups WHERE _df IS NULL"
#define P_ "SELECT personid FROM persons WHERE _df IS NULL"
// Ends inside its WHERE clause, so further conditions must be added with AND and use the aliases f
// and i.
#define FI_ "faces f JOIN images i ON i.imageid = f.imageid WHERE f._df IS NULL"

// The keys must match the engine's names exactly, since the benchmark below looks each of them up
// in the engine's reply.
std::map<std::string, long long> raw_counts(sqlite3* db) {
    std::map<std::string, long long> out;
    out["album_total"] = single(db, "SELECT count(*) FROM albums WHERE _df IS NULL");
    out["album_images"] =
        single(db, "SELECT count(*) FROM album_images WHERE albumid IN (" A_ ") AND +imageid IN (" F_ ")");
    // Entries of deleted albums don't count: a photo whose only album is number 10 is still
    // reported as in no album.
    out["image_not_in_album"] =
        single(db, "SELECT count(DISTINCT imageid) FROM image_files WHERE imageid NOT IN "
                   "(SELECT imageid FROM album_images WHERE albumid IN (" A_ "))");
    out["image_unique"] = single(db, "SELECT count(DISTINCT imageid) FROM image_files");
    out["image_files"] = single(db, "SELECT count(*) FROM image_files");
    out["image_offline"] = single(db, "SELECT count(*) FROM images WHERE imageid NOT IN (" F_ ")");
    out["image_hidden"] = single(db, "SELECT count(*) FROM images WHERE imageid IN (" F_ ") AND hidden");
    out["image_size"] = single(db, "SELECT sum(file_size) FROM images WHERE imageid IN (" F_ ")");
    out["face_unknown"] =
        single(db, "SELECT count(*) FROM " FI_ " AND f.imageid IN (" F_ ") AND f.personid IS NULL");
    out["face_manual"] =
        single(db, "SELECT count(*) FROM " FI_ " AND f.imageid IN (" F_ ") AND f.dirty_sem IS NULL");
    // Has no file condition, unlike the two face counts above, so a confirmed face on photo 10 is
    // counted here and again in the offline count below.
    out["face_confirmed"] =
        single(db, "SELECT count(*) FROM " FI_ " AND f.personid IS NOT NULL AND f.dirty_sem IS NOT NULL");
    out["face_confirmed_offline"] = single(db, "SELECT count(*) FROM " FI_ " AND f.imageid NOT IN (" F_
                                               ") AND f.personid IS NOT NULL AND f.dirty_sem IS NOT NULL");
    out["person_total"] = single(db, "SELECT count(*) FROM persons WHERE _df IS NULL");
    out["person_not_in_group"] =
        single(db, "SELECT count(*) FROM persons WHERE _df IS NULL AND personid NOT IN "
                   "(SELECT personid FROM person_groups WHERE groupid IN (" G_ "))");
    out["group_total"] = single(db, "SELECT count(*) FROM groups WHERE _df IS NULL");
    out["group_persons"] =
        single(db, "SELECT count(*) FROM person_groups WHERE groupid IN (" G_ ") AND personid IN (" P_ ")");
    return out;
}

void BM_library_stats_raw_sql(benchmark::State& state) {
    dba::db_sqlite const db(*lib().lib);
    std::map<std::string, long long> counts;
    for (auto _ : state) {
        // One transaction spans all the counts of an iteration, and opening and closing it is part
        // of the measured time.
        dba::shared_transaction t(db);
        counts = raw_counts(sqlite::detail::sqlite3(t.read_handle().db));
        benchmark::DoNotOptimize(counts);
    }
    // The engine's counts are the same numbers.
    json::object const engine = Logic::reg_detail::library_counts(*lib().lib);
    // Walks only the raw keys, so an additional engine key would go unnoticed here; the size check
    // in the other benchmark covers that.
    for (auto const& [key, value] : counts)
        if (engine[json::string(key)] != json::value(value))
            state.SkipWithError(("count differs: " + key).c_str());
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * 16);
}
BENCHMARK(BM_library_stats_raw_sql)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("library statistics, 16 counts", "BM_library_stats", "BM_library_stats_raw_sql", "time",
             "within 1.5");

BENCHMARK_MAIN();
