// Face suggestions and the json form of faces on a library of 50,000 faces on 5,000 photos, 500
// persons and 20 candidates per face (1,000,000 candidate rows), made once per run through the SQLite C
// API. Each measurement has a raw counterpart on a copy of the same files:
// - Suggestions: Faces::update_suspects over every face, inside a unique transaction that is rolled
//   back, against the same statements (the ordered candidate SELECT with its exclusions, one keyed
//   UPDATE per face, one UPDATE of the faces left) prepared through the C API, also rolled back;
// - FaceDetails: the query of FacesImages::face_details_columns(3) for 10,000 faces and
//   compute_face_details of every row, against stepping the same SELECT and reading every column.

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <sqlite3.h>

#include "Data/LibSchema.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "db_bench_support.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace {

constexpr int photo_count = 5000;
// Ten faces a photo. fill() divides the two counts as integers, so this should stay a multiple of
// photo_count.
constexpr int face_count = 50000;
constexpr int person_count = 500;
// Goes with the step of 25 in fill(): 20 * 25 = 500 covers the persons exactly once, so no face
// gets the same candidate twice.
constexpr int candidates_per_face = 20;
constexpr int detail_rows = 10000;

// Never defined further or created; it only makes the transaction_mutex type below one of this
// benchmark's own.
struct library_tag {};

// Accepts SQLITE_DONE and SQLITE_ROW as well as SQLITE_OK, so the result of sqlite3_step can be
// passed in directly. Other codes throw with the connection's current message, so call it right
// after the call it checks.
void check(int rc, sqlite3* db, char const* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void exec(sqlite3* db, char const* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// Opens the library and its side databases, then registers the tables and creates the schema.
// face_library calls it twice on one folder, first when it is empty and again when it holds the
// rows.
dba::db_sqlite open_layer(std::filesystem::path const& data) {
    dba::db_sqlite db(boost::filesystem::path((data / "library.db").string()), false,
                      typeid(dba::db_sqlite::transaction_mutex<library_tag>));
    Data::Lib::attach_side_databases(db, data);
    Data::Lib::register_tables(db, false);
    Data::Lib::create_schema(db);
    return db;
}

// Two copies of one library: "layer" for the engine's tables, "raw" for the C API.
struct face_library {
    db_bench::bench_dir dir;
    std::filesystem::path layer = dir.path / "layer";
    std::filesystem::path raw = dir.path / "raw";
    dba::db_sqlite db;

    // The order matters: the schema is created, the rows are written through the C API, the folder
    // is copied, and only then is the lasting connection opened, so both copies start with the
    // same content.
    face_library() {
        std::filesystem::create_directories(layer);
        // The returned connection is dropped at the end of this statement, so it is gone before
        // fill() opens the same file.
        open_layer(layer);
        fill((layer / "library.db").string());
        std::filesystem::copy(layer, raw, std::filesystem::copy_options::recursive);
        db = open_layer(layer);
    }

    static void fill(std::string const& file) {
        sqlite3* db = nullptr;
        check(sqlite3_open(file.c_str(), &db), db, "open");
        // One transaction for all rows. Otherwise each of the more than one million INSERTs would
        // be committed by itself.
        exec(db, "BEGIN");
        // A fixed seed repeats the same persons and scores on every run, so results can be
        // compared.
        std::mt19937 gen(17);
        std::uniform_real_distribution<float> score(0.0f, 3.0f);
        std::uniform_int_distribution<int> person(1, person_count);
        sqlite3_stmt* s = nullptr;
        check(
            sqlite3_prepare_v2(db,
                               "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height,"
                               " image_date, add_date, present, manipulations) VALUES (?, 1, ?, 4000, 3000,"
                               " '20200101T000000', '20200101T000000', ?, ?)",
                               -1, &s, nullptr),
            db, "images");
        for (int i = 1; i <= photo_count; ++i) {
            std::string const hash = "h" + std::to_string(i);
            sqlite3_bind_int(s, 1, i);
            // SQLite has to copy this text, because hash is destroyed at the end of each turn. The
            // literals bound below live as long as the program and need no copy.
            sqlite3_bind_text(s, 2, hash.c_str(), -1, SQLITE_TRANSIENT);
            // Every tenth photo is marked as not present, 500 of the 5,000, and every fourth
            // carries a rotation, 1,250 in all.
            sqlite3_bind_int(s, 3, i % 10 != 0);
            sqlite3_bind_text(s, 4, i % 4 == 0 ? "[{\"rotate\":90}]" : "[]", -1, SQLITE_STATIC);
            check(sqlite3_step(s), db, "image row");
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        check(sqlite3_prepare_v2(db, "INSERT INTO persons(personid, first_name) VALUES (?, 'x')", -1, &s,
                                 nullptr),
              db, "persons");
        for (int i = 1; i <= person_count; ++i) {
            sqlite3_bind_int(s, 1, i);
            check(sqlite3_step(s), db, "person row");
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        check(sqlite3_prepare_v2(
                  db,
                  "INSERT INTO faces(faceid, imageid, personid, tag_x, tag_y, bbox_x, bbox_y, bbox_w,"
                  " bbox_h, bbox_rotate, left_eye_x, left_eye_y, right_eye_x, right_eye_y,"
                  " face_width, face_height, dirty_sem, serial_number) VALUES (?, ?, ?, NULL, NULL,"
                  " ?, 500, 200, 240, 7.5, ?, 470.5, ?, 468.25, 100, 120, 1, 0)",
                  -1, &s, nullptr),
              db, "faces");
        for (int i = 1; i <= face_count; ++i) {
            sqlite3_bind_int(s, 1, i);
            // Integer division: faces 1 to 10 go to photo 1, face 11 to photo 2 and face 50,000 to
            // photo 5,000.
            sqlite3_bind_int(s, 2, (i - 1) / (face_count / photo_count) + 1);
            // Every fifth face gets a person, which leaves 40,000 without one. The NULL has to be
            // bound explicitly, because sqlite3_reset keeps the bindings and the next face would
            // otherwise inherit the person.
            if (i % 5 == 0)
                sqlite3_bind_int(s, 3, person(gen));
            else
                sqlite3_bind_null(s, 3);
            // Spreads the faces of a photo from x = 300 to 3,000, with the eyes 40.5 to each side:
            // face 1 has x = 600 and its eyes at 559.5 and 640.5.
            int const x = 300 + (i % 10) * 300;
            sqlite3_bind_int(s, 4, x);
            sqlite3_bind_double(s, 5, x - 40.5);
            sqlite3_bind_double(s, 6, x + 40.5);
            check(sqlite3_step(s), db, "face row");
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        check(sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO face_suspects VALUES (?, ?, ?)", -1, &s, nullptr),
              db, "candidates");
        for (int i = 1; i <= face_count; ++i) {
            for (int k = 0; k < candidates_per_face; ++k) {
                sqlite3_bind_int(s, 1, i);
                // Face 1 gets persons 8, 33, 58 and so on up to 483. A twenty-first candidate
                // would wrap round to 8 again.
                sqlite3_bind_int(s, 2, (i * 7 + k * 25) % person_count + 1);
                // Scores are spread evenly from 0 to 3, so about two thirds reach the 1 that the
                // SELECT in BM_Suggestions_Raw asks for.
                sqlite3_bind_double(s, 3, score(gen));
                check(sqlite3_step(s), db, "candidate row");
                sqlite3_reset(s);
            }
        }
        sqlite3_finalize(s);
        exec(db, "COMMIT");
        // Every statement is finalized by now; sqlite3_close would otherwise return SQLITE_BUSY
        // and leave the connection open. The files are copied after this.
        sqlite3_close(db);
    }
};

// The first benchmark to run builds the library here, before its timed loop.
face_library& library() {
    static face_library lib;
    return lib;
}

void BM_Suggestions_Layer(benchmark::State& state) {
    face_library& lib = library();
    std::set<Data::Lib::FaceId> all;
    for (int i = 1; i <= face_count; ++i)
        all.insert(Data::Lib::FaceId(i));
    for (auto _ : state) {
        dba::unique_transaction t(lib.db);
        benchmark::DoNotOptimize(Data::Lib::Faces(lib.db).update_suspects(all));
        // Puts the faces back, so each iteration starts from the same rows. The rollback is part
        // of the measured time.
        t.rollback();
    }
    state.SetItemsProcessed(state.iterations() * face_count);
}

// The statements update_suspects runs, written by hand.
void BM_Suggestions_Raw(benchmark::State& state) {
    face_library& lib = library();
    sqlite3* db = nullptr;
    check(sqlite3_open((lib.raw / "library.db").string().c_str(), &db), db, "open");
    // Makes the list "1,2,3" up to 50,000 once, outside the timed loop.
    std::string ids;
    for (int i = 1; i <= face_count; ++i)
        ids += (i > 1 ? "," : "") + std::to_string(i);
    // Leaves out persons already named on the same photo and persons listed for the face in
    // not_persons, then sorts the rest by score over all faces together. The first row met for a
    // face is therefore its best candidate.
    std::string const select =
        "SELECT s.faceid, s.personid, s.vmk_score FROM face_suspects s WHERE s.faceid IN (" + ids +
        ") AND s.personid NOT IN (SELECT f2.personid FROM faces f2 WHERE f2._df IS NULL AND f2.imageid IN"
        " (SELECT f1.imageid FROM faces f1 WHERE f1._df IS NULL AND f1.faceid = s.faceid) AND f2.personid IS"
        " NOT NULL) AND s.personid NOT IN (SELECT n.personid FROM not_persons n WHERE n.faceid = s.faceid)"
        " AND s.vmk_score >= 1 ORDER BY s.vmk_score DESC";
    for (auto _ : state) {
        // Takes the write lock at the start and not at the first UPDATE.
        exec(db, "BEGIN IMMEDIATE");
        sqlite3_stmt* q = nullptr;
        sqlite3_stmt* u = nullptr;
        // Prepared in every iteration, so parsing the long id list counts in the time.
        check(sqlite3_prepare_v2(db, select.c_str(), -1, &q, nullptr), db, "select");
        check(sqlite3_prepare_v2(
                  db,
                  "UPDATE faces SET suspectid = ?, suspect_conf = ? WHERE _df IS NULL AND faceid = ?"
                  " AND personid IS NULL",
                  -1, &u, nullptr),
              db, "update");
        // The faces that have no suggestion yet. What is left after the loop had no candidate that
        // passed.
        std::set<long long> remaining;
        for (int i = 1; i <= face_count; ++i)
            remaining.insert(i);
        while (sqlite3_step(q) == SQLITE_ROW) {
            long long const face = sqlite3_column_int64(q, 0);
            // erase returns 0 once the face has been served, so lower scores are skipped: with
            // rows of 2.9 and 1.4 for one face, only 2.9 is written. The UPDATE sets two columns
            // that the open SELECT does not read, so it cannot change the rows still to come.
            if (remaining.erase(face) == 0) continue;
            sqlite3_bind_int64(u, 1, sqlite3_column_int64(q, 1));
            sqlite3_bind_double(u, 2, sqlite3_column_double(q, 2));
            sqlite3_bind_int64(u, 3, face);
            check(sqlite3_step(u), db, "update step");
            sqlite3_reset(u);
        }
        sqlite3_finalize(q);
        sqlite3_finalize(u);
        std::string rest;
        for (long long id : remaining)
            rest += (rest.empty() ? "" : ",") + std::to_string(id);
        // Clears any earlier suggestion of the faces left over, in a single statement; with none
        // left it is skipped.
        if (!rest.empty())
            exec(db,
                 ("UPDATE faces SET suspectid = NULL, suspect_conf = NULL WHERE _df IS NULL AND faceid IN (" +
                  rest + ")")
                     .c_str());
        exec(db, "ROLLBACK");
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * face_count);
}

void BM_FaceDetails_Layer(benchmark::State& state) {
    face_library& lib = library();
    for (auto _ : state) {
        dba::shared_transaction t(lib.db);
        Data::Lib::FacesImages fi(lib.db);
        // Ids start at 1, so the strict bound of 10,001 selects the 10,000 faces that the item
        // count below assumes.
        unsigned const rows = dba::query(fi.face_details_columns(3),
                                         fi.faceid.isNotNull() &&
                                             fi.faceid < dba::sql_key_type<dba::type_ops<Data::Lib::FaceId>>(
                                                             Data::Lib::FaceId(detail_rows + 1)));
        // The query returns the number of rows, and fi is then moved through them by hand,
        // starting from row 0.
        for (fi.set_row(0); fi.current_row() < rows; ++fi)
            benchmark::DoNotOptimize(fi.compute_face_details(true));
    }
    state.SetItemsProcessed(state.iterations() * detail_rows);
}

void BM_FaceDetails_Raw(benchmark::State& state) {
    face_library& lib = library();
    sqlite3* db = nullptr;
    check(sqlite3_open((lib.raw / "library.db").string().c_str(), &db), db, "open");
    char const* const select =
        "SELECT f.faceid, f.imageid, f.personid, i.present, i.image_date, f.left_eye_x, f.left_eye_y,"
        " f.right_eye_x, f.right_eye_y, f.serial_number, i.image_width, i.image_height, i.manipulations,"
        " f.tag_x, f.tag_y, f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h, f.bbox_rotate, f.face_width, "
        "f.face_height"
        " FROM faces f JOIN images i ON f.imageid = i.imageid WHERE f._df IS NULL AND f.faceid < ?";
    for (auto _ : state) {
        sqlite3_stmt* q = nullptr;
        check(sqlite3_prepare_v2(db, select, -1, &q, nullptr), db, "select");
        // The same strict bound as in the layer benchmark, so both read the same faces.
        sqlite3_bind_int(q, 1, detail_rows + 1);
        // Adding up every value gives the column reads a result that is used, which keeps them
        // from being optimised away.
        double sum = 0;
        while (sqlite3_step(q) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(q); ++c) {
                // Reads each column by its stored type. NULL columns, such as the tags and the
                // person of most faces, go to the default and add nothing.
                switch (sqlite3_column_type(q, c)) {
                case SQLITE_INTEGER:
                    sum += static_cast<double>(sqlite3_column_int64(q, c));
                    break;
                case SQLITE_FLOAT:
                    sum += sqlite3_column_double(q, c);
                    break;
                case SQLITE_TEXT:
                    sum += sqlite3_column_bytes(q, c);
                    benchmark::DoNotOptimize(sqlite3_column_text(q, c));
                    break;
                default:
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(sum);
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * detail_rows);
}

// The two suggestion benchmarks are fixed at three iterations; for the detail benchmarks the
// library chooses the count itself.
BENCHMARK(BM_Suggestions_Layer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Suggestions_Raw)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FaceDetails_Layer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceDetails_Raw)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("update_suspects, 50,000 faces", "BM_Suggestions_Layer", "BM_Suggestions_Raw", "time", "within 3");
// The names are plain strings and have to follow any renaming of the functions above.
VL_BENCH_ROW("face details, 10,000 rows", "BM_FaceDetails_Layer", "BM_FaceDetails_Raw", "time", "within 3");

BENCHMARK_MAIN();
