// "photos" and "photoSummary" on a library of 100,000 photos (5,000 albums, one chain 1,000 deep,
// 2,000 persons, a face on every other photo), through a local interface session, against the same
// SELECT prepared once through the SQLite C API and read column by column.
// range(0): "requestedDetails" 0 or 2; range(1): 0 no query, 1 a branch + hidden + date query, 2 a
// two-word text query. Items are photos listed. The library runs in exclusive locking mode, so the
// session benchmarks open it and close it again before the raw statements read the file.

#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "Data/LibDB.hpp"
#include "Data/LibSchema.hpp"
#include "Logic/LocalUI.hpp"
#include "comm/event_pool.hpp"
#include "comm/service_pool.hpp"
#include "db_bench_support.hpp"
#include "library_bench_support.hpp"
#include "json/json_decoder.hpp"

namespace {

// Builds a synthetic photo library once per process, then times the same listing by two routes:
// calls dispatched through a session on the opened library, and a hand-written SELECT stepped over
// the database file. Both routes take the same two range arguments, so the JSON queries and the
// SQL conditions must stay in step index by index. The session benchmarks build the file before
// opening the library and drop session and library before closing it, which lets a later benchmark
// reach the file. A third benchmark times the summary call and has no raw counterpart.
constexpr int chain = 1000;
constexpr int albums = 5000;
constexpr int photos = 100000;
constexpr int persons = 2000;
// The branch of the query: the last 100 albums of the chain and whatever hangs below them.
constexpr int branch_root = 900;

// The text query searches for two of these words, so "beach" and "party" must stay in the list.
// The generator picks an index from 0 to 7, so a change in the number of words needs a change
// there too.
char const* const words[] = {"beach", "party", "snow", "family", "summer", "garden", "city", "lake"};

using library_bench::exec;

// The constructor does the whole build: schema through the library's own code, rows through a
// plain SQLite handle, then the branch ids read back from the stored tree. folder is initialised
// from dir.path, so dir must stay declared before it.
struct library_file {
    db_bench::bench_dir dir;
    std::filesystem::path folder = dir.path / "Library";
    std::string branch; // the album ids of the branch, comma-separated

    library_file() {
        comm::global_event_pool().pool().start_threads(1);
        std::filesystem::path const data = folder / "Vellumo Data";
        std::filesystem::create_directories(data);
        {
            // The schema alone, on a connection that closes with this block (a library opened as the
            // current one keeps its file locked while its idle work may run).
            dba::db_sqlite db(boost::filesystem::path((data / "library.db").string()), false);
            Data::Lib::attach_side_databases(db, data);
            Data::Lib::register_tables(db, false);
            Data::Lib::create_schema(db);
        }
        sqlite3* h = nullptr;
        sqlite3_open((folder / "Vellumo Data" / "library.db").string().c_str(), &h);
        // The fixed seed gives the same rows on each run with the same standard library.
        // Statements below draw at most one random value each, so the data does not depend on the
        // order in which operands are evaluated.
        std::mt19937 rng(5000);
        auto const pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        auto const word = [&] { return std::string(words[pick(0, 7)]); };
        // One transaction spans the inserts; without it SQLite would commit after each of the
        // several hundred thousand statements.
        exec(h, "BEGIN;");
        for (int a = 1; a <= albums; ++a) {
            // Album 1 is a root and albums 2 to 1000 hang under their predecessor, which makes the
            // chain. Above that, odd ids are roots and even ids get a random chain album: 1001 has
            // no parent, 1002 has one from 1 to 1000. A parent's id is thus lower than its
            // child's, so the parent row already exists.
            std::string const parent = a == 1       ? "NULL"
                                       : a <= chain ? std::to_string(a - 1)
                                       : a % 2      ? "NULL"
                                                    : std::to_string(pick(1, chain));
            exec(h, "INSERT INTO albums(albumid, album_parentid, album_name) VALUES (" + std::to_string(a) +
                        ", " + parent + ", '" + word() + " " + std::to_string(a) + "');");
        }
        for (int p = 1; p <= persons; ++p)
            exec(h, "INSERT INTO persons(personid, first_name, last_name) VALUES (" + std::to_string(p) +
                        ", '" + word() + "', 'n" + std::to_string(p) + "');");
        for (int g = 1; g <= 20; ++g) {
            exec(h, "INSERT INTO groups(groupid, group_name) VALUES (" + std::to_string(g) + ", '" + word() +
                        "');");
            // The same person can be drawn twice for a group. OR IGNORE drops the repeat, so a
            // group may end with fewer than 10 members.
            for (int k = 0; k < 10; ++k)
                exec(h, "INSERT OR IGNORE INTO person_groups(groupid, personid) VALUES (" +
                            std::to_string(g) + ", " + std::to_string(pick(1, persons)) + ");");
        }
        // Columns follow from the id by remainders. Photo 10 gets the date 20000101T100010,
        // precision 3, a caption (10 % 5 is 0) and hidden 1. The time part runs from 100000 to
        // 149999, always six digits, so dates compare correctly as text.
        for (int i = 1; i <= photos; ++i) {
            std::string const id = std::to_string(i);
            exec(h,
                 "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
                 "image_date_precision, caption, add_date, present, hidden) VALUES (" +
                     id + ", 1, 'h" + id + "', 40, 30, '" + std::to_string(1990 + i % 30) + "0101T" +
                     std::to_string(100000 + i % 50000) + "', " + std::to_string(i % 7) + ", " +
                     (i % 5 ? "NULL" : "'" + word() + "'") + ", '20200101T000000', 1, " +
                     (i % 10 ? "0" : "1") + ");");
            exec(h, "INSERT INTO image_files(file_path, imageid) VALUES ('" + std::to_string(i % 30) + "/" +
                        word() + id + ".jpg', " + id + ");");
            // No column list is given, so the values rely on the column order of album_images. The
            // last value reaches 25,600,000, well within int.
            exec(h, "INSERT INTO album_images VALUES (" + std::to_string(pick(1, albums)) + ", " + id + ", " +
                        std::to_string(i * 256) + ");");
            if (i % 2 == 0)
                exec(h, "INSERT INTO faces(faceid, imageid, personid) VALUES (" + id + ", " + id + ", " +
                            std::to_string(pick(1, persons)) + ");");
        }
        exec(h, "COMMIT;");
        // The schema is the current one: opening the library upgrades nothing.
        exec(h, "PRAGMA user_version = " + std::to_string(Data::LibDB::version) + ";");
        // Walks down from branch_root: each round adds the albums whose parent was found before,
        // and UNION discards ids already seen. The result starts 900,901 and runs through 1000,
        // followed by the even albums that were attached to one of those.
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(h,
                           "WITH RECURSIVE b(id) AS (SELECT ?1 UNION SELECT albumid FROM albums, b WHERE "
                           "album_parentid = b.id) SELECT id FROM b ORDER BY id",
                           -1, &s, nullptr);
        sqlite3_bind_int(s, 1, branch_root);
        while (sqlite3_step(s) == SQLITE_ROW)
            branch += (branch.empty() ? "" : ",") + std::to_string(sqlite3_column_int(s, 0));
        sqlite3_finalize(s);
        sqlite3_close(h);
    }
};

// The first caller pays for the build and later callers get the same object. Call it before
// opening the library, because the build writes through connections of its own.
library_file& file() {
    static library_file f;
    return f;
}

// Indexed by range(1), in the order raw_statement numbers its queries. The 900 in the second entry
// must equal branch_root, or the two sides would list different photos.
char const* const query_json[] = {
    "null",
    R"([{"branchid":{"a":900}},{"hidden":false},{"date":{"begin":"19950101T000000","end":"20150101T000000"}}])",
    R"([{"text":"beach party"}])",
};

// The SQL of one word of the text condition, written out as the evaluator builds it.
std::string word_condition(std::string const& w) {
    std::string const p = "'%" + w + "%'";
    return "(imageid IN (SELECT imageid FROM album_images WHERE albumid IN (SELECT albumid FROM albums WHERE "
           "_df IS NULL AND album_name LIKE " +
           p + ")) OR caption LIKE " + p +
           " OR imageid IN (SELECT imageid FROM image_files WHERE file_path LIKE " + p +
           ") OR imageid IN (SELECT imageid FROM faces WHERE _df IS NULL AND personid IN (SELECT personid "
           "FROM "
           "persons WHERE _df IS NULL AND (first_name LIKE " +
           p + " OR last_name LIKE " + p +
           " OR personid IN (SELECT personid FROM person_groups WHERE groupid IN (SELECT groupid FROM groups "
           "WHERE _df IS NULL AND group_name LIKE " +
           p + "))))))";
}

// The date test is half-open on text: the years 1995 to 2014 pass, which is 20 of the 30
// generated, while 20150101T100025 sorts after the end. A NULL hidden counts as visible. The two
// words are joined by AND, so one may match a caption and the other a file path.
std::string raw_statement(int level, int query) {
    std::string sql = level == 0 ? "SELECT imageid, present FROM images WHERE present=1"
                                 : "SELECT * FROM images WHERE present=1";
    if (query == 1)
        sql += " AND imageid IN (SELECT imageid FROM album_images WHERE albumid IN (" + file().branch +
               ")) AND (hidden IS NULL OR NOT hidden=1) AND image_date >= '19950101T000000' AND image_date < "
               "'20150101T000000'";
    if (query == 2) sql += " AND " + word_condition("beach") + " AND " + word_condition("party");
    return sql + " ORDER BY image_date, image_date_precision, image_date_orig";
}

json::object args_of(std::string const& text) {
    return json::decode_json(json::string(text)).get<json::object>();
}

void BM_PhotosSession(benchmark::State& state) {
    file();
    auto lib = Data::LibDB::open(file().folder, true);
    boost::shared_ptr<Logic::LocalUI> session(new Logic::LocalUI, Logic::LocalUI::deleter());
    // Decoded before the loop, so parsing the request is not timed. For ranges 2 and 2 the text is
    // {"requestedDetails":2,"Query":[{"text":"beach party"}]}.
    json::object const args =
        args_of(std::string(R"({"requestedDetails":)") + std::to_string(state.range(0)) + R"(,"Query":)" +
                query_json[state.range(1)] + "}");
    std::size_t listed = 0;
    for (auto _ : state) {
        json::value const v = session->dispatch_call(json::string("photos"), args, {}).to_value();
        listed = v.get<json::array>().size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["photos"] = static_cast<double>(listed);
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * listed));
    // The session goes first, then this function's hold on the library, and only then is the
    // library closed.
    session.reset();
    lib.reset();
    Data::LibDB::close();
}
BENCHMARK(BM_PhotosSession)->ArgsProduct({{0, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

void BM_PhotosRawStatement(benchmark::State& state) {
    sqlite3* h = nullptr;
    sqlite3_open_v2((file().folder / "Vellumo Data" / "library.db").string().c_str(), &h,
                    SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    std::string const sql = raw_statement(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    // Prepared once outside the loop, so compiling the SQL is not part of the time. A statement
    // that fails to compile is reported as a skipped case, and the handle is closed on that path
    // as well.
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(h));
        sqlite3_close(h);
        return;
    }
    std::size_t listed = 0;
    for (auto _ : state) {
        // Rewinds the statement so that each iteration runs the query from its first row; listed
        // restarts with it and ends as the count of one pass.
        sqlite3_reset(s);
        listed = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            int const n = sqlite3_column_count(s);
            for (int c = 0; c < n; ++c) {
                // Fetches each value, as a reader of the rows would, instead of only stepping over
                // them. Non-text columns are read as integers, and NULL comes back as 0.
                if (sqlite3_column_type(s, c) == SQLITE_TEXT)
                    benchmark::DoNotOptimize(sqlite3_column_text(s, c));
                else
                    benchmark::DoNotOptimize(sqlite3_column_int64(s, c));
            }
            ++listed;
        }
    }
    state.counters["photos"] = static_cast<double>(listed);
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * listed));
    sqlite3_finalize(s);
    sqlite3_close(h);
}
BENCHMARK(BM_PhotosRawStatement)->ArgsProduct({{0, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

void BM_PhotoSummary(benchmark::State& state) {
    file();
    auto lib = Data::LibDB::open(file().folder, true);
    boost::shared_ptr<Logic::LocalUI> session(new Logic::LocalUI, Logic::LocalUI::deleter());
    json::object const args = args_of(R"({"NumBins":100,"DateBins":3})");
    for (auto _ : state)
        benchmark::DoNotOptimize(session->dispatch_call(json::string("photoSummary"), args, {}).to_value());
    // Items are the whole library of 100,000 photos per call, not the size of the answer.
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * photos));
    session.reset();
    lib.reset();
    Data::LibDB::close();
}
BENCHMARK(BM_PhotoSummary)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
// Arguments: requestedDetails, then 0 no query, 1 branch + hidden + date, 2 two-word text.
VL_BENCH_ROW("photos, details 0, query", "BM_PhotosSession/0/*", "BM_PhotosRawStatement/0/*", "time", "within 1.5");
// The trailing wildcard covers the three query cases, so each session case is set against the raw
// statement with the same arguments.
VL_BENCH_ROW("photos, details 2, query", "BM_PhotosSession/2/*", "BM_PhotosRawStatement/2/*", "time", "within 3");
VL_BENCH_ROW("photoSummary, 100 bins", "BM_PhotoSummary", "", "time", "");

BENCHMARK_MAIN();
