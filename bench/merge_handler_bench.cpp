// "mergeLibrary" on a local session, merging a library of 5,000 photos, 15,000 faces (three a photo, the
// first naming one of 500 persons, so that every photo is copied) with their face pictures and
// templates, and 500 persons with a local external id each, into an empty library; against copying the
// same rows with INSERT ... SELECT from the attached source files in one transaction through the SQLite
// C API, into a fresh copy of the same empty library. Every row is made by SQL. The destination is
// emptied again between iterations, untimed. Items are source photos.

#include <benchmark/benchmark.h>

#include "Data/LibDB.hpp"
#include "Logic/LocalUI.hpp"
#include "bench_rows.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"
#include "library_bench_support.hpp"
#include "session_call.hpp"
#include "sqlite/db.hpp"
#include "json/json_decoder.hpp"

#include <boost/pointer_cast.hpp>

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

constexpr int photos = 5000;
constexpr int faces_per_photo = 3;
constexpr int faces = photos * faces_per_photo;
constexpr int persons = 500;

std::string const source_sql =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(persons) +
    ") INSERT INTO persons(personid, first_name, last_name, thumb_auto) SELECT i, 'first ' || i, 'last ' || "
    "i,"
    " 1 FROM n;"
    "INSERT INTO external_persons(externalid, personid, local_flag) SELECT 'vl:source' || personid, personid,"
    " 1 FROM persons;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
    std::to_string(photos) +
    ") INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
    " image_date_precision, add_date, present, processed, manipulations) SELECT i, 1000 + i, 'h' || i, 4000,"
    " 3000, '20200101T000000', 3, '20200101T000000', 1, 2, CASE WHEN i % 4 = 0 THEN '[{\"rotate\":90}]'"
    " END FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
    std::to_string(faces) +
    ") INSERT INTO faces(faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate, left_eye_x,"
    " left_eye_y, right_eye_x, right_eye_y, face_width, face_height, dirty_sem) SELECT i, (i - 1) / " +
    std::to_string(faces_per_photo) + " + 1, CASE WHEN i % " + std::to_string(faces_per_photo) +
    " = 1 THEN i % " + std::to_string(persons) +
    " + 1 END, 300 + i % 10 * 300, 500, 200, 240, 7.5, 260 + i % 10 * 300, 470.5, 340 + i % 10 * 300,"
    " 468.25, 100, 120, 1 FROM n;"
    "INSERT INTO faces.face_extracted(faceid, serial_number, extracted_face, version) SELECT faceid, 0,"
    " randomblob(2000), 2 FROM faces;"
    "INSERT INTO templates.face_templates(faceid, vmk_template) SELECT faceid, randomblob(512) FROM faces;";

// What a merge writes, in the order the handler writes it.
char const* const emptying_sql = "DELETE FROM faces.face_extracted; DELETE FROM templates.face_templates;"
                                 " DELETE FROM faces; DELETE FROM images; DELETE FROM external_persons;"
                                 " DELETE FROM persons;";

struct libraries {
    db_bench::bench_dir dir;
    std::filesystem::path source = dir.path / "source";
    std::filesystem::path empty = dir.path / "empty";
    std::filesystem::path work = dir.path / "work";
    boost::shared_ptr<Data::LibDB> lib;
    boost::shared_ptr<Logic::LocalUI> session;

    libraries() {
        library_bench::make_user_database(dir.path);
        for (auto const& p : {source, empty, work, dir.path / "lib"})
            std::filesystem::create_directories(p);
        // The destination first: the first library made is the session's.
        lib = Data::LibDB::create(dir.path / "lib");
        // The other two are made on connections of their own, closed when they go, as the merge opens
        // the source itself and the copy reads it.
        for (auto const& folder : {source, empty}) {
            std::filesystem::create_directories(data(folder));
            dba::db_sqlite db = library_bench::open_library(data(folder));
            dba::unique_transaction t(db);
            t.read_handle().exec("PRAGMA user_version = " + std::to_string(Data::LibDB::version) + ";" +
                                 (folder == source ? source_sql : std::string()));
            t.commit();
        }
        session = boost::static_pointer_cast<Logic::LocalUI>(Logic::LocalUI::create({}, {}));
    }

    static std::filesystem::path data(std::filesystem::path const& folder) { return folder / "Vellumo Data"; }

    void empty_destination() const {
        dba::unique_transaction t(*lib);
        t.read_handle().exec(emptying_sql);
        t.commit();
    }

    // A fresh copy of the empty library's files in `work`.
    void reset_work() const {
        std::filesystem::create_directories(data(work));
        for (auto const& e : std::filesystem::directory_iterator(data(empty)))
            if (e.is_regular_file())
                std::filesystem::copy_file(e.path(), data(work) / e.path().filename(),
                                           std::filesystem::copy_options::overwrite_existing);
    }
};

libraries& libs() {
    static libraries l;
    return l;
}

void BM_merge_handler(benchmark::State& state) {
    libraries& l = libs(); // the libraries are made outside the timed part
    // The folder is a temporary one of the benchmark: nothing in it needs escaping.
    std::string const args = R"({"BasePath":")" + l.source.string() + "\"}";
    for (auto _ : state) {
        state.PauseTiming();
        l.empty_destination();
        state.ResumeTiming();
        json::value const reply = bench_session::call(*l.session, "mergeLibrary", args);
        benchmark::DoNotOptimize(reply);
    }
    // The last merge's rows.
    dba::db_sqlite const db(*l.lib);
    dba::shared_transaction t(db);
    sqlite3* h = sqlite::detail::sqlite3(t.read_handle().db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h,
                       "SELECT (SELECT count(*) FROM images), (SELECT count(*) FROM faces), (SELECT count(*)"
                       " FROM faces.face_extracted), (SELECT count(*) FROM templates.face_templates), (SELECT"
                       " count(*) FROM persons)",
                       -1, &s, nullptr);
    if (sqlite3_step(s) != SQLITE_ROW || sqlite3_column_int(s, 0) != photos ||
        sqlite3_column_int(s, 1) != faces || sqlite3_column_int(s, 2) != faces ||
        sqlite3_column_int(s, 3) != faces || sqlite3_column_int(s, 4) != persons)
        state.SkipWithError("the merge did not copy every row");
    sqlite3_finalize(s);
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * photos);
}
BENCHMARK(BM_merge_handler)->Unit(benchmark::kMillisecond)->Iterations(3);

using library_bench::exec;

// The rows the merge writes: persons with a new local external id and the source's ids, the photos that
// a person's face names and whose hash is new, their faces, pictures and templates. The destination is
// empty, so the source's ids are kept.
std::string const copy_sql =
    "BEGIN;"
    "INSERT INTO main.persons(personid, first_name, last_name, thumb_auto) SELECT personid, first_name,"
    " last_name, 0 FROM s.persons;"
    "INSERT INTO main.external_persons(externalid, personid, local_flag) SELECT 'vl:destination' || personid,"
    " personid, 1 FROM s.persons;"
    "INSERT INTO main.external_persons(externalid, personid) SELECT externalid, personid FROM"
    " s.external_persons;"
    "INSERT INTO main.images(imageid, file_size, file_hash, image_width, image_height, image_date,"
    " image_date_precision, image_date_orig, processed, manipulations, add_date) SELECT imageid, file_size,"
    " file_hash, image_width, image_height, image_date, image_date_precision, image_date_orig, processed,"
    " manipulations, '20260101T000000' FROM s.images WHERE imageid IN (SELECT imageid FROM s.faces WHERE"
    " personid IS NOT NULL) AND file_hash NOT IN (SELECT file_hash FROM main.images);"
    "INSERT INTO main.faces(faceid, imageid, personid, tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h,"
    " bbox_rotate, left_eye_x, left_eye_y, right_eye_x, right_eye_y, face_width, face_height, dirty_sem)"
    " SELECT faceid, imageid, personid, tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate,"
    " left_eye_x, left_eye_y, right_eye_x, right_eye_y, face_width, face_height, CASE WHEN left_eye_x IS NOT"
    " NULL THEN 1 END FROM s.faces WHERE imageid IN (SELECT imageid FROM main.images);"
    "INSERT INTO faces.face_extracted(faceid, serial_number, extracted_face) SELECT faceid, 0, extracted_face"
    " FROM sf.face_extracted WHERE faceid IN (SELECT faceid FROM main.faces);"
    "INSERT INTO templates.face_templates(faceid, vmk_template) SELECT faceid, vmk_template FROM"
    " st.face_templates WHERE faceid IN (SELECT faceid FROM main.faces);"
    "COMMIT;";

void BM_merge_raw_sql(benchmark::State& state) {
    libraries& l = libs();
    std::filesystem::path const work = libraries::data(l.work);
    std::filesystem::path const source = libraries::data(l.source);
    std::string const attach = "ATTACH '" + (work / "faces.db").string() + "' AS faces; ATTACH '" +
                               (work / "templates.db").string() + "' AS templates; ATTACH '" +
                               (source / "library.db").string() + "' AS s; ATTACH '" +
                               (source / "faces.db").string() + "' AS sf; ATTACH '" +
                               (source / "templates.db").string() + "' AS st;";
    for (auto _ : state) {
        state.PauseTiming();
        l.reset_work();
        state.ResumeTiming();
        sqlite3* db = nullptr;
        if (sqlite3_open((work / "library.db").string().c_str(), &db) != SQLITE_OK) {
            state.SkipWithError("cannot open the copy");
            sqlite3_close(db);
            break;
        }
        try {
            exec(db, attach);
            exec(db, copy_sql);
        } catch (std::exception const& e) {
            state.SkipWithError(e.what());
        }
        sqlite3_close(db);
    }
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * photos);
}
BENCHMARK(BM_merge_raw_sql)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("mergeLibrary, 5,000 photos, 15,000 faces", "BM_merge_handler", "BM_merge_raw_sql", "time",
             "within 5");

BENCHMARK_MAIN();
