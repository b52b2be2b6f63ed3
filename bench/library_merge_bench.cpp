// Merging a restored library of 20,000 photos (one fragment each), 40,000 faces, 500 persons and 2,000
// albums of every type into a library of 20,000 photos that shares half of them by hash:
// - the merge through Data::merge_library_databases;
// - against copying the same rows with INSERT ... SELECT from the attached source in the sqlite3 CLI
//   (one transaction, no matching rule beyond the hash, no hooks).
// Each iteration starts from fresh copies of both files; the copy is not timed. Items are source photos.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "Data/LibDB.hpp"
#include "Data/LibMerge.hpp"
#include "Data/LibSchema.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"
#include "library_bench_support.hpp"

// Times library merges on generated SQLite files. files() builds one source and one destination on
// first use, and BM_Merge and BM_CliCopy share them; each iteration overwrites the work folder
// with the destination, so it starts from the filled state and not from the previous result. The
// source is read in place. BM_Merge works through two library handles in this process, while
// BM_CliCopy hands the same work file to a sqlite3 child process, so those handles must be closed
// by then. BM_MergeAlbumChain builds separate folders for each depth and takes nothing from
// files().
extern char** environ;

namespace {

constexpr int photos = 20000;
constexpr int faces_per_photo = 2;
constexpr int persons = 500;
// This is the source's album count; fill gives the destination a tenth of it, 200.
constexpr int albums = 2000;

using library_bench::exec;
using library_bench::open_library;

// Fills one library file; the source's photos are hashes 0..19,999, the destination's 10,000..29,999.
void fill(std::filesystem::path const& data, bool source) {
    // Nothing below creates a table: opening the library once and closing it has to leave
    // library.db with its schema before the plain SQLite handle inserts rows.
    open_library(data).reset();
    sqlite3* h = nullptr;
    sqlite3_open((data / "library.db").string().c_str(), &h);
    // Fixed seeds make repeated runs of one build produce the same rows, and the two different
    // seeds give source and destination different album trees and face assignments.
    std::mt19937 rng(source ? 1 : 2);
    auto const pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Photo i gets the hash 'h' plus first_hash + i, with i starting at 1. The source therefore
    // holds h1 to h20000 and the destination h10001 to h30000, so h10001 to h20000, or 10,000
    // photos, are in both. Changing this offset changes how much of the merge is matching and how
    // much is inserting.
    int const first_hash = source ? 0 : photos / 2;
    // One transaction spans all the inserts up to the COMMIT; without it SQLite would commit after
    // every statement, and filling would take far longer.
    exec(h, "BEGIN; PRAGMA user_version = " + std::to_string(Data::LibDB::version) + ";");
    // Both files use person ids 1 to 500, but the external ids end in s or d, as in 'vl:7s' and
    // 'vl:7d', so no external id occurs in both files.
    for (int p = 1; p <= persons; ++p)
        exec(h, "INSERT INTO persons(personid, first_name, thumb_auto) VALUES (" + std::to_string(p) +
                    ", 'P', 1);"
                    "INSERT INTO external_persons VALUES ('vl:" +
                    std::to_string(p) + (source ? "s" : "d") + "', " + std::to_string(p) + ", 1);");
    char const* types[] = {"event", "place", "keyword", "fixed"};
    int const album_count = source ? albums : albums / 10;
    // About one album in three gets a parent, drawn from the ids below its own. That keeps the
    // tree free of cycles and means the parent row already exists; album 1 has no lower id and
    // stays at the top.
    for (int a = 1; a <= album_count; ++a)
        exec(h, "INSERT INTO albums(albumid, album_parentid, album_type, album_name, thumb_auto) VALUES (" +
                    std::to_string(a) + ", " +
                    (a > 1 && pick(0, 2) == 0 ? std::to_string(pick(1, a - 1)) : "NULL") + ", '" +
                    types[pick(0, 3)] + "', 'A', 1);");
    int face = 0;
    // The same image ids occur in both files with different hashes: id 1 is h1 in the source and
    // h10001 in the destination. Ids can therefore not be carried over as they are, and photos
    // have to be matched by file_hash.
    for (int i = 1; i <= photos; ++i) {
        std::string const id = std::to_string(i);
        exec(h, "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
                "add_date,"
                " present, processed, backup_flag) VALUES (" +
                    id + ", 100, 'h" + std::to_string(first_hash + i) +
                    "', 4, 3, '20100101T000000', '20200101T000000', " + (source ? "1, 2, 3" : "0, 2, NULL") +
                    ");"
                    "INSERT INTO image_fragments VALUES (" +
                    id + ", 0, 100, 'f" + id +
                    "', 'e', NULL);"
                    "INSERT INTO album_images VALUES (" +
                    std::to_string(pick(1, album_count)) + ", " + id + ", NULL);");
        // Face ids count on across photos, so photo 1 has faces 1 and 2 and photo 2 has faces 3
        // and 4. About half the faces get a random person and the others NULL, which covers both
        // named and unnamed faces.
        for (int f = 0; f < faces_per_photo; ++f)
            exec(h, "INSERT INTO faces(faceid, imageid, personid, tag_x, tag_y) VALUES (" +
                        std::to_string(++face) + ", " + id + ", " +
                        (pick(0, 1) ? std::to_string(pick(1, persons)) : "NULL") + ", 1, 2);");
    }
    exec(h, "COMMIT;");
    sqlite3_close(h);
}

// Owns the folders that BM_Merge and BM_CliCopy share. dir must stay the first member, because the
// paths after it are initialised from dir.path in order of declaration.
struct library_files {
    db_bench::bench_dir dir;
    std::filesystem::path src = dir.path / "src" / "Vellumo Data";
    std::filesystem::path dest = dir.path / "dest" / "Vellumo Data";
    std::filesystem::path work = dir.path / "work" / "Vellumo Data";

    library_files() {
        for (auto const& p : {src, dest, work})
            std::filesystem::create_directories(p);
        fill(src, true);
        fill(dest, false);
    }
    // A fresh copy of the destination's files in `work`.
    void reset_work() const {
        // No connection to the work library may be open here, since its database file is
        // overwritten in place.
        for (auto const& e : std::filesystem::directory_iterator(dest))
            std::filesystem::copy_file(e.path(), work / e.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
    }
};

// The static is built on the first call. Both callers make that call before their timing loop, so
// the slow filling is not measured, and either benchmark can run alone.
library_files& files() {
    static library_files f;
    return f;
}

// Only the merge call is timed; copying, opening and closing happen while the clock is paused.
void BM_Merge(benchmark::State& state) {
    library_files& f = files();
    for (auto _ : state) {
        state.PauseTiming();
        f.reset_work();
        dba::db_sqlite dest = open_library(f.work);
        dba::db_sqlite src = open_library(f.src);
        state.ResumeTiming();
        // The callback discards the values it is given, so handling them adds nothing to the time.
        Data::merge_library_databases(dest, src, [](json::value const&) {});
        state.PauseTiming();
        // Both handles are closed before the next iteration overwrites the work files, and before
        // BM_CliCopy lets another process open the same databases.
        dest.reset();
        src.reset();
        // The clock has to be running again when the iteration ends, because the benchmark library
        // stops it itself after the last one.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * photos);
}
BENCHMARK(BM_Merge)->Unit(benchmark::kSecond)->Iterations(2);

// A source whose albums form one chain, each album below the next one, the deepest holding the one
// photo, merged into an empty library. Items are albums; the time grows with the chain's length as the
// album tree and the refresh of the chain's dates and thumbnails allow.
void BM_MergeAlbumChain(benchmark::State& state) {
    int const depth = static_cast<int>(state.range(0));
    db_bench::bench_dir dir;
    std::filesystem::path const src = dir.path / "src" / "Vellumo Data";
    std::filesystem::path const dest = dir.path / "dest" / "Vellumo Data";
    std::filesystem::path const work = dir.path / "work" / "Vellumo Data";
    for (auto const& p : {src, dest, work})
        std::filesystem::create_directories(p);
    open_library(src).reset();
    open_library(dest).reset();
    std::string const version = "PRAGMA user_version = " + std::to_string(Data::LibDB::version) + ";";
    // Both files get the version stamp that fill writes for the other benchmarks; the destination
    // gets no rows at all.
    for (auto const& p : {src, dest}) {
        sqlite3* h = nullptr;
        sqlite3_open((p / "library.db").string().c_str(), &h);
        exec(h, version);
        sqlite3_close(h);
    }
    {
        sqlite3* h = nullptr;
        sqlite3_open((src / "library.db").string().c_str(), &h);
        std::string const n = std::to_string(depth);
        // The recursive query yields the ids 1 to depth, and the albums are first inserted without
        // parents. The UPDATE then points each one at the next higher id, when all the rows exist.
        // With a depth of 4 the links are 1 to 2, 2 to 3 and 3 to 4; album 4 keeps a NULL parent
        // and is the top, and album 1, at the bottom, holds the photo.
        exec(h, "BEGIN;"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    n +
                    ") INSERT INTO albums(albumid, album_type, album_name, thumb_auto)"
                    " SELECT i, 'fixed', 'a' || i, 1 FROM n;"
                    "UPDATE albums SET album_parentid = albumid + 1 WHERE albumid < " +
                    n +
                    ";"
                    "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
                    " add_date, present, processed) VALUES (1, 1, 'h1', 1, 1, '20100101T000000',"
                    " '20200101T000000', 1, 2);"
                    "INSERT INTO album_images(albumid, imageid) VALUES (1, 1);"
                    "COMMIT;");
        sqlite3_close(h);
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Copying the empty destination over the work files keeps a further iteration from merging
        // into a library that already has the chain.
        for (auto const& e : std::filesystem::directory_iterator(dest))
            std::filesystem::copy_file(e.path(), work / e.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
        dba::db_sqlite d = open_library(work);
        dba::db_sqlite s = open_library(src);
        state.ResumeTiming();
        Data::merge_library_databases(d, s, [](json::value const&) {});
        state.PauseTiming();
        d.reset();
        s.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * depth);
}
// Each depth is four times the one before, so a merge that is linear in the chain's length takes
// about four times as long at each step, and a quadratic one about sixteen times.
BENCHMARK(BM_MergeAlbumChain)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1000)->Arg(4000)->Arg(16000);

// Finds the program through PATH and waits for it to end. Returns its exit status, or -1 when it
// could not be started or was ended by a signal, so that only 0 means success.
int run_cli(std::vector<std::string> const& argv) {
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the argument list by this null pointer. The other entries
    // point into argv's strings, which outlive the call.
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The rows a merge writes, copied by the CLI: new photos with their fragments and faces, the persons and
// external ids, the albums and their photos.
std::string const cli_copy =
    "BEGIN;"
    "CREATE TEMP TABLE new_images AS SELECT imageid AS old, NULL AS new FROM s.images"
    " WHERE file_hash NOT IN (SELECT file_hash FROM main.images);"
    "INSERT INTO main.images(file_size, file_hash, image_width, image_height, image_date, add_date, "
    "processed,"
    " backup_flag, restore_flag) SELECT file_size, file_hash, image_width, image_height, image_date, "
    "add_date,"
    " processed, backup_flag, 2 FROM s.images WHERE imageid IN (SELECT old FROM new_images);"
    "UPDATE new_images SET new = (SELECT m.imageid FROM main.images m JOIN s.images o ON o.file_hash = "
    "m.file_hash"
    " WHERE o.imageid = new_images.old);"
    "INSERT INTO main.image_fragments SELECT n.new, f.frag_num, f.frag_size, f.frag_hash, f.enc_hash,"
    " f.restore_files FROM s.image_fragments f JOIN new_images n ON n.old = f.imageid;"
    "CREATE TEMP TABLE new_persons AS SELECT personid AS old, personid + (SELECT max(personid) FROM "
    "main.persons)"
    " AS new FROM s.persons;"
    "INSERT INTO main.persons(personid, first_name, thumb_auto) SELECT n.new, p.first_name, 1 FROM s.persons "
    "p"
    " JOIN new_persons n ON n.old = p.personid;"
    "INSERT INTO main.external_persons SELECT e.externalid, n.new, e.local_flag FROM s.external_persons e"
    " JOIN new_persons n ON n.old = e.personid;"
    "INSERT INTO main.faces(imageid, personid, tag_x, tag_y) SELECT n.new, p.new, f.tag_x, f.tag_y"
    " FROM s.faces f JOIN new_images n ON n.old = f.imageid LEFT JOIN new_persons p ON p.old = f.personid;"
    "CREATE TEMP TABLE new_albums AS SELECT albumid AS old, albumid + (SELECT max(albumid) FROM main.albums)"
    " AS new FROM s.albums;"
    "INSERT INTO main.albums(albumid, album_type, album_name) SELECT n.new, a.album_type, a.album_name"
    " FROM s.albums a JOIN new_albums n ON n.old = a.albumid;"
    "UPDATE main.albums SET album_parentid = (SELECT p.new FROM s.albums a JOIN new_albums n ON n.old = "
    "a.albumid"
    " JOIN new_albums p ON p.old = a.album_parentid WHERE n.new = main.albums.albumid)"
    " WHERE albumid IN (SELECT new FROM new_albums);"
    "INSERT OR IGNORE INTO main.album_images(albumid, imageid) SELECT a.new, i.new FROM s.album_images c"
    " JOIN new_albums a ON a.old = c.albumid JOIN new_images i ON i.old = c.imageid;"
    "COMMIT;";

// The time covers the whole child process, including its start and the opening and attaching of
// the databases, whereas BM_Merge opens its libraries off the clock.
void BM_CliCopy(benchmark::State& state) {
    library_files& f = files();
    // cli_copy reads the source through the schema name s, so this statement has to come first.
    // The copy shifts person and album ids past the destination's highest: with 500 persons and
    // 200 albums there, source person 1 becomes 501 and source album 1 becomes 201. Photos get
    // fresh ids, looked up again by hash.
    std::string const attach = "ATTACH '" + (f.src / "library.db").string() + "' AS s;";
    for (auto _ : state) {
        state.PauseTiming();
        f.reset_work();
        state.ResumeTiming();
        // The SQL travels as a single argument with no shell in between, so its quotes and spaces
        // need no escaping.
        if (run_cli({"sqlite3", "-batch", (f.work / "library.db").string(), attach + cli_copy}) != 0)
            state.SkipWithError("sqlite3 failed");
    }
    state.SetItemsProcessed(state.iterations() * photos);
}
BENCHMARK(BM_CliCopy)->Unit(benchmark::kSecond)->Iterations(2);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("merge 20,000 photos", "BM_Merge", "BM_CliCopy", "time", "within 5");
// The benchmark library appends the argument to the name, as in BM_MergeAlbumChain/1000, and the
// star stands for that part.
VL_BENCH_ROW("merge album chain, depth", "BM_MergeAlbumChain/*", "", "time", "");

// Benchmarks run in the order they are registered, so in a full run BM_Merge is the one that
// builds the shared files.
BENCHMARK_MAIN();
