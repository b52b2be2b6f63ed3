// Face recognition's loading and clustering on a library of 20,000 unidentified labelled faces (10 labels,
// 10 faces on each of 2,000 photos, each face in a cluster of its own):
//   LoadUnidentified        load_unidentified_work, built in a shared transaction and run on the job:
//                           faces per second, and rss_mb, the process's resident memory with the faces
//                           loaded (from /proc/self/statm)
//   LoadRawReference        the same faces read by one SQL statement through SQLite's C interface on the
//                           same connection, each template given to vmk_unflatten_face (and freed)
//   ClusterOnePhoto         update_clusters_work for one new photo of one face among the 20,000 loaded
//                           (the walk ends after 1,000 offers); constructor and run, without the write
// and the suggestions of a second library: 2,000 unidentified faces (200 photos of 10) against 50 persons
// of 20 faces each (one cluster of 20 per person), person p of label p mod 10, face f of label f mod 10:
//   UpdateFaces             update_faces_work for the 2,000 faces, constructor and run, without the write:
//                           comparisons (face against person) per second
//   UpdateFacesReference    the same 100,000 comparisons made with the face library's C calls directly, on
//                           galleries built the same way: per face and person the face's face count and
//                           subject, the person gallery's subject, the comparison, the subject score, the
//                           gallery's face count and the score correction when the score counts

#include <benchmark/benchmark.h>

#include "FaceRecognitionWork.hpp"
#include "bench_rows.hpp"
#include "labelled_faces.hpp"
#include "library_bench_support.hpp"

#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "vmk/errors.hpp"
#include "vmk/score_correction.hpp"

#include <sqlite3.h>

#include <boost/make_shared.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using internal = Logic::FaceRecognition::internal;

// Label 10 is on no face of the library: the new photo's face matches none of the clusters offered.
constexpr int label_count = 10;
// The library uses labels 0 to 9, so 10 is the first free one. description() sizes its table from
// this value, 11 rows by 11, so the two must change together.
constexpr int lone_label = 10;
constexpr long long photos = 2000;
// With labels taken as faceid mod 10, ten faces a photo puts each label on every photo once: photo
// 1 holds faces 1 to 10, with labels 1 to 9 and 0.
constexpr long long faces_per_photo = 10;
constexpr long long face_count = photos * faces_per_photo;

// Gives two lower-case digits per byte, high half first, so the byte 0x3f becomes "3f". The result
// goes between the quotes of an SQL X'...' literal, which needs an even number of digits. Empty
// input gives an empty string.
std::string hex_of(stdx::binary const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char const b = static_cast<unsigned char>(bytes.data()[i]);
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// Builds the square score table as json: 10 where the two labels are equal, -3 elsewhere. The two
// values lie on either side of the -1.4 limit that BM_UpdateFacesReference applies, so only pairs
// of one label are meant to count.
std::string description() {
    std::ostringstream o;
    o << "{\"labels\": " << lone_label + 1 << ", \"scores\": [";
    for (int i = 0; i <= lone_label; ++i) {
        o << (i ? "," : "") << '[';
        for (int j = 0; j <= lone_label; ++j)
            o << (j ? "," : "") << (i == j ? 10.0 : -3.0);
        o << ']';
    }
    o << "]}";
    return o.str();
}

// The first two numbers in statm are the total and the resident size in pages, so the second is
// multiplied by the page size. For example, 25,600 pages of 4,096 bytes give 100 MB. If the file
// cannot be opened the result is 0.
double rss_mb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        // A line that yields fewer than two numbers also gives 0 rather than a half-read value.
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A new library in a temporary folder, as the library worker opens one.
struct library {
    // The order of these members matters: data is built from dir, and members are destroyed in
    // reverse, so the connection goes before the folder object it lives in.
    db_test::temp_dir dir;
    std::filesystem::path data = dir.path() / "Vellumo Data";
    dba::db_sqlite db;

    library() {
        std::filesystem::create_directories(data);
        db = library_bench::open_library(data);
    }
};

namespace lib_test {
// Runs the whole string, which may hold several statements separated by semicolons, in one
// transaction of its own. insert_templates therefore commits once per label.
void exec(dba::db_sqlite const& db, std::string const& sql) {
    dba::unique_transaction t(db);
    t.read_handle().exec(sql);
    t.commit();
}
} // namespace lib_test

// The generator's presets that the labelled faces are made from, written once per run into a folder under
// $TMPDIR (or /tmp) removed at exit, unless FACEGEN_MODELS names a folder that holds them (as under ctest).
void ensure_facegen_models() {
    // Also ends every later call in the same process, because the first one sets the variable
    // itself at the end.
    if (std::getenv("FACEGEN_MODELS")) return;
    // Static, so that the exit handler below can use it without a capture: std::atexit takes a
    // plain function pointer, and a lambda with captures does not convert to one. The process id
    // keeps two runs at the same time apart.
    static std::string const out = [] {
        char const* tmp = std::getenv("TMPDIR");
        return std::string(tmp ? tmp : "/tmp") + "/vl_face_recognition_bench." + std::to_string(::getpid());
    }();
    for (std::string const command : {"preset pattern", "preset always", "scenes"}) {
        // The folder is the last word of the command: "preset always" gives "always". "scenes" has
        // no space, so rfind returns npos, adding 1 wraps to 0, and the whole word is taken.
        std::string const folder = command.substr(command.rfind(' ') + 1);
        std::string const run = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/facegen.py " + command +
                                " --out " + out + "/" + folder + " > /dev/null";
        // Without the presets no face can be made, so a generator that fails ends the run here.
        if (std::system(run.c_str()) != 0) std::abort();
    }
    std::atexit([] {
        std::string const clean = "rm -rf " + out;
        if (std::system(clean.c_str()) != 0) return;
    });
    // Set only after all three folders are written; labelled() builds its faces after this
    // returns.
    setenv("FACEGEN_MODELS", out.c_str(), 1);
}

// Built on the first call and never deleted, so references to it, such as the one in setup, stay
// valid to the end of the process. The models must be in place before the constructor runs.
// Callers look at error() before they use the faces.
vmk_test::labelled_faces const& labelled() {
    static vmk_test::labelled_faces* f = [] {
        ensure_facegen_models();
        return new vmk_test::labelled_faces(description());
    }();
    return *f;
}

// Gives each selected face the template of label faceid mod 10, so face 23 gets that of label 3.
// The second argument is an SQL condition on the faces table, "1" for every face. One INSERT per
// label covers all its faces, so the hex text is made ten times and not 20,000 times.
void insert_templates(dba::db_sqlite const& db, std::string const& faces_of_label) {
    for (int label = 0; label < label_count; ++label) {
        std::string const hex = hex_of(labelled().face(label));
        lib_test::exec(db, "INSERT INTO templates.face_templates(faceid, vmk_template) SELECT faceid, X'" +
                               hex + "' FROM faces WHERE " + faces_of_label + " AND faceid % " +
                               std::to_string(label_count) + " = " + std::to_string(label));
    }
}

// The 20,000-face library that the two loading benchmarks and BM_ClusterOnePhoto share. When the
// labelled faces report an error the constructor stops early and leaves the library without rows,
// so each benchmark tests faces.error() before it does anything else.
struct setup {
    vmk_test::labelled_faces const& faces = labelled();
    library lib;

    setup() {
        if (!faces.error().empty()) return;
        // Set before the first recognition context or worker state is made from this setup.
        vmk::set_models_path(faces.models().c_str());
        std::ostringstream sql;
        // Each recursive k counts from 1 to its limit and supplies the ids. Faces are selected
        // from face_clusters, so the clusters have to be inserted before them, and every face gets
        // the id of its own cluster. The photo is an integer division: face 10 gives 9 / 10 + 1 =
        // 1, face 11 gives 2, and face 20,000 gives 2,000.
        sql << "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < " << photos
            << ") INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
               "add_date, present) SELECT n, 11, 'h' || n, 640, 480, '20200101T000000', '20200101T000000', 1 "
               "FROM k;"
            << "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < " << face_count
            << ") INSERT INTO face_clusters(clusterid, face_count) SELECT n, 0 FROM k;"
            << "INSERT INTO faces(faceid, imageid, dirty_sem, serial_number, clusterid) SELECT clusterid, "
               "(clusterid - 1) / "
            << faces_per_photo << " + 1, 0, 0, clusterid FROM face_clusters;";
        lib_test::exec(lib.db, sql.str());
        // Comes after the faces, since the templates are inserted by a SELECT over that table.
        insert_templates(lib.db, "1");
    }
};

// One instance for the whole run, made by the first benchmark that asks for it and never deleted.
// Rows that one benchmark adds are therefore seen by those that run after it.
setup& the_setup() {
    static setup* s = new setup;
    return *s;
}

// Returns a new state with the library's unidentified faces loaded through w. The work is
// constructed while the shared transaction is open and run on the job after it has closed. The
// callers declare w before the returned state, so the state is released first.
boost::shared_ptr<internal> loaded_state(internal::worker_state& w) {
    Logic::FaceRecognition::settings s;
    // 20,001 is one more than the faces setup inserts, and equals the number present once
    // BM_ClusterOnePhoto has added its own.
    s.max_unknown_faces = static_cast<std::uint32_t>(face_count + 1);
    auto m = boost::make_shared<internal>(the_setup().lib.db, s);
    boost::shared_ptr<internal::load_unidentified_work> work;
    {
        dba::shared_transaction t(m->m_db);
        work.reset(new internal::load_unidentified_work(*m, w, t));
    }
    w.job.run_ptr(work);
    return m;
}

// Each iteration loads into a fresh worker state and a fresh internal. Both are destroyed at the
// end of the loop body, after the timer has resumed, so releasing the faces is part of the time,
// as vmk_free_face is in the reference.
void BM_LoadUnidentified(benchmark::State& state) {
    if (!the_setup().faces.error().empty()) {
        state.SkipWithError(the_setup().faces.error().c_str());
        return;
    }
    double rss = 0;
    for (auto _ : state) {
        internal::worker_state w;
        auto m = loaded_state(w);
        benchmark::DoNotOptimize(m->m_image_by_face.size());
        // The size check and the reading of /proc are kept out of the measured time.
        state.PauseTiming();
        if (m->m_image_by_face.size() < static_cast<std::size_t>(face_count))
            state.SkipWithError("not every face was loaded");
        // Taken while m still holds the faces. The counter shows the value of the last iteration.
        rss = rss_mb();
        state.ResumeTiming();
    }
    // A rate counter is divided by the elapsed time, so the total over all iterations is given: 3
    // iterations make 60,000 faces.
    state.counters["faces_per_second"] =
        benchmark::Counter(static_cast<double>(face_count) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["rss_mb"] = rss;
}
// UseRealTime makes the rate one per second of wall-clock time. The reference is registered with
// the same settings, which keeps the two rates comparable.
BENCHMARK(BM_LoadUnidentified)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The faces that load_unidentified_work takes, read with one statement on the library's own connection
// (the library holds its files exclusively) and unflattened one by one.
void BM_LoadRawReference(benchmark::State& state) {
    setup& s = the_setup();
    if (!s.faces.error().empty()) {
        state.SkipWithError(s.faces.error().c_str());
        return;
    }
    static char const sql[] =
        "SELECT f.faceid, f.imageid, f.clusterid, i.image_date, i.image_date_orig, t.vmk_template "
        "FROM main.faces f JOIN main.images i ON i.imageid = f.imageid "
        "JOIN templates.face_templates t ON t.faceid = f.faceid "
        "WHERE i.present AND f.dirty_sem = 0 AND f.personid IS NULL";
    // Declared outside the loop because the counter after it needs the value. It restarts at 0 in
    // each iteration and ends as the count of the last one.
    long long read = 0;
    for (auto _ : state) {
        // Made inside the loop, so creating and releasing the context is part of the measured
        // time.
        vmk::context_type const context = internal::create_recognition_context();
        dba::shared_transaction t(s.lib.db);
        ::sqlite3* const handle = sqlite::detail::sqlite3(t.read_handle().db);
        ::sqlite3_stmt* stmt = nullptr;
        if (::sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            state.SkipWithError(::sqlite3_errmsg(handle));
            return;
        }
        read = 0;
        bool failed = false;
        // A failing step ends the loop just as SQLITE_DONE does. The row count is compared with
        // face_count below, which reports a read that was cut short.
        while (::sqlite3_step(stmt) == SQLITE_ROW) {
            // The values are not used, so DoNotOptimize keeps the column reads from being dropped
            // as dead code.
            benchmark::DoNotOptimize(::sqlite3_column_int64(stmt, 0));
            benchmark::DoNotOptimize(::sqlite3_column_int64(stmt, 1));
            benchmark::DoNotOptimize(::sqlite3_column_int64(stmt, 2));
            benchmark::DoNotOptimize(::sqlite3_column_text(stmt, 3));
            benchmark::DoNotOptimize(::sqlite3_column_text(stmt, 4));
            // SQLite's order is the blob pointer first and its size second. The pointer is valid
            // only until the next step, so the face is unflattened and freed within the same turn.
            void const* const bytes = ::sqlite3_column_blob(stmt, 5);
            vmk_flat_data_type const flat{::sqlite3_column_bytes(stmt, 5),
                                          static_cast<unsigned char*>(const_cast<void*>(bytes))};
            vmk_face_struct* face = nullptr;
            if (vmk_unflatten_face(context.get(), flat, &face) != 0) failed = true;
            vmk_free_face(face);
            ++read;
        }
        ::sqlite3_finalize(stmt);
        state.PauseTiming();
        if (failed) state.SkipWithError("a template did not unflatten");
        // Needs exactly 20,000 rows. The extra face of BM_ClusterOnePhoto would make it 20,001, so
        // that benchmark has to stay registered after this one.
        if (read != face_count) state.SkipWithError(("read " + std::to_string(read) + " faces").c_str());
        state.ResumeTiming();
    }
    state.counters["faces_per_second"] = benchmark::Counter(
        static_cast<double>(read) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadRawReference)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Loads the library once, outside the timed loop, and then clusters the same new face again in
// every iteration. Only the construction of the work and its run are measured.
void BM_ClusterOnePhoto(benchmark::State& state) {
    setup& s = the_setup();
    if (!s.faces.error().empty()) {
        state.SkipWithError(s.faces.error().c_str());
        return;
    }
    // The iteration count is not fixed, so the benchmark library may call this function several
    // times; OR IGNORE lets the later calls find the rows already there. The id 999999 is clear of
    // the 20,000 in use. The face is given no clusterid, and its photo is inserted before it.
    lib_test::exec(s.lib.db,
                   "INSERT OR IGNORE INTO images(imageid, file_size, file_hash, image_width, "
                   "image_height, image_date, add_date, present) VALUES (999999, 11, 'new', 640, 480, "
                   "'20200101T000000', '20200101T000000', 1);"
                   "INSERT OR IGNORE INTO faces(faceid, imageid, dirty_sem, serial_number) VALUES "
                   "(999999, 999999, 0, 0);"
                   "INSERT OR IGNORE INTO templates.face_templates(faceid, vmk_template) VALUES "
                   "(999999, X'" +
                       hex_of(s.faces.face(lone_label)) + "')");
    // Declared outside the loop, because both the loaded state and the job are used again by every
    // iteration.
    internal::worker_state w;
    auto m = loaded_state(w);
    unsigned offers = 0;
    for (auto _ : state) {
        boost::shared_ptr<internal::update_clusters_work> work;
        {
            // The transaction covers the constructor only; it has ended before the job runs.
            dba::upgrade_transaction t(s.lib.db);
            work.reset(new internal::update_clusters_work(*m, w, t, Data::Lib::ImageId(999999)));
        }
        w.job.run_ptr(work);
        offers = work->offers;
        state.PauseTiming();
        // Takes the new face out of the cluster the run gave it, in memory only, so that the next
        // iteration again starts with an unclustered face. Without this, later iterations would
        // measure a different case.
        for (auto& entry : m->m_images[Data::Lib::ImageId(999999)].faces)
            entry.second.cluster.reset();
        state.ResumeTiming();
    }
    state.counters["offers"] = offers;
}
BENCHMARK(BM_ClusterOnePhoto)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- suggestions

constexpr long long update_faces = 2000;
// Also places the faces of persons, since one expression in update_setup gives the photo of every
// face.
constexpr long long update_faces_per_photo = 10;
// With person p of label p mod 10, each label belongs to 5 persons: label 3 to persons 3, 13, 23,
// 33 and 43.
constexpr long long person_count = 50;
constexpr long long faces_per_person = 20;

// Holds the second library and its loaded state for both suggestion benchmarks. After a failure
// error is not empty and m may still be null, so callers test error first.
struct update_setup {
    library lib;
    boost::shared_ptr<internal> m;
    internal::worker_state w;
    std::string error;

    update_setup() {
        if (!labelled().error().empty()) {
            error = labelled().error();
            return;
        }
        vmk::set_models_path(labelled().models().c_str());
        // 2,000 / 10 + 50 * 20 / 10 = 300 photos. This local hides the constant of the same name,
        // which counts the first library.
        long long const photos = update_faces / update_faces_per_photo + person_count * faces_per_person / 10;
        std::ostringstream sql;
        // Faces 1 to 2,000 match no WHEN, so their personid is NULL. After that every 20 ids make
        // a person: face 2,001 gives 0 / 20 + 1 = 1, face 2,021 gives 2 and face 3,000 gives 50.
        // Person 1 thus has ten faces on photo 201 and ten on photo 202.
        sql << "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < " << photos
            << ") INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
               "add_date, present) SELECT n, 11, 'h' || n, 640, 480, '20200101T000000', '20200101T000000', 1 "
               "FROM k;"
            << "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < " << person_count
            << ") INSERT INTO persons(personid, first_name, dirty_sem, serial_number, thumb_auto) "
               "SELECT n, 'p', 0, 0, 1 FROM k;"
            << "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < "
            << update_faces + person_count * faces_per_person
            << ") INSERT INTO faces(faceid, imageid, personid, dirty_sem, serial_number) SELECT n, (n - 1) / "
            << update_faces_per_photo << " + 1, CASE WHEN n > " << update_faces << " THEN (n - "
            << update_faces << " - 1) / " << faces_per_person << " + 1 END, 0, 0 FROM k;";
        lib_test::exec(lib.db, sql.str());
        // Unidentified face f has label f mod 10; every face of person p label p mod 10.
        insert_templates(lib.db, "personid IS NULL");
        // insert_templates picks the label by faceid, which would give the faces of one person ten
        // different labels. Here it goes by personid, so all 20 faces share one template and can
        // form a single cluster. Rows with a NULL personid do not match the condition.
        for (int label = 0; label < label_count; ++label)
            lib_test::exec(lib.db,
                           "INSERT INTO templates.face_templates(faceid, vmk_template) SELECT faceid, X'" +
                               hex_of(labelled().face(label)) + "' FROM faces WHERE personid % " +
                               std::to_string(label_count) + " = " + std::to_string(label));
        Logic::FaceRecognition::settings s;
        s.max_unknown_faces = static_cast<std::uint32_t>(update_faces + 1);
        m = boost::make_shared<internal>(lib.db, s);
        boost::shared_ptr<internal::load_people_work> people;
        boost::shared_ptr<internal::load_unidentified_work> faces;
        {
            // Both works are constructed in the same shared transaction, so they read one state of
            // the library, and run after it has closed, people first.
            dba::shared_transaction t(m->m_db);
            people.reset(new internal::load_people_work(*m, w, t));
            faces.reset(new internal::load_unidentified_work(*m, w, t));
        }
        w.job.run_ptr(people);
        w.job.run_ptr(faces);
        // Checks that everything arrived, because the rate below assumes 2,000 faces against 50
        // persons.
        if (m->m_persons.size() != static_cast<std::size_t>(person_count) ||
            m->m_image_by_face.size() != static_cast<std::size_t>(update_faces)) {
            error = "the library did not load";
            return;
        }
        // The reference keeps one gallery of 20 faces per person. A person split into several
        // clusters would need more comparisons than the 100,000 that both rates are computed from.
        for (auto const& [id, person] : m->m_persons)
            if (person.clusters.size() != 1 ||
                person.clusters.begin()->first.size() != static_cast<std::size_t>(faces_per_person))
                error = "person " + std::to_string(id.value()) + " is not one cluster of 20 faces";
    }
};

// Built once and never deleted. BM_UpdateFacesReference takes only the error from it and makes its
// own galleries.
update_setup& the_update_setup() {
    static update_setup* s = new update_setup;
    return *s;
}

void BM_UpdateFaces(benchmark::State& state) {
    update_setup& s = the_update_setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    std::size_t scored = 0;
    for (auto _ : state) {
        // Names every unidentified face, ids 1 to 2,000, each with the value 0. The map is built
        // anew inside the timed loop.
        std::map<Data::Lib::FaceId, unsigned> faces;
        for (long long id = 1; id <= update_faces; ++id)
            faces.emplace(Data::Lib::FaceId(id), 0u);
        boost::shared_ptr<internal::update_faces_work> work;
        {
            dba::upgrade_transaction t(s.lib.db);
            work.reset(new internal::update_faces_work(*s.m, s.w, t, faces));
        }
        s.w.job.run_ptr(work);
        // The check after the loop expects one entry per face, 2,000 in all, whereas the reference
        // counts pairs of face and person.
        scored = work->face_scores.size();
    }
    // Each face matches the persons of its label: 5 of the 50.
    if (scored != static_cast<std::size_t>(update_faces)) state.SkipWithError("not every face was scored");
    // One iteration stands for 2,000 * 50 = 100,000 comparisons.
    state.counters["comparisons_per_second"] = benchmark::Counter(
        static_cast<double>(update_faces * person_count) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UpdateFaces)->Unit(benchmark::kMillisecond)->UseRealTime();

// A gallery of the templates under one subject, built with the C calls.
vmk_gallery_struct* c_gallery(vmk_context_struct* context, std::vector<stdx::binary> const& templates,
                              std::int32_t subject, std::int32_t first_face_id) {
    // The finished gallery belongs to the caller, who releases it with vmk_free_gallery. Any
    // failing call aborts, so a returned gallery holds all the templates.
    vmk_gallery_struct* gallery = nullptr;
    if (vmk_create_gallery(context, &gallery) != 0) std::abort();
    std::int32_t face_id = first_face_id;
    for (stdx::binary const& bytes : templates) {
        // Only points at the bytes of the template and copies nothing. The cast is there because
        // the struct's pointer is not const.
        vmk_flat_data_type const flat{static_cast<std::int32_t>(bytes.size()),
                                      const_cast<unsigned char*>(bytes.data())};
        vmk_face_struct* face = nullptr;
        // The face is added only if it was unflattened. The gallery is passed by address, so the
        // call can change the pointer, and the current value is the one to use afterwards. Face
        // ids count up from first_face_id.
        if (vmk_unflatten_face(context, flat, &face) != 0 ||
            vmk_add_face(context, &gallery, face, subject, face_id++) != 0)
            std::abort();
        vmk_free_face(face);
    }
    return gallery;
}

// Aborts on an empty list, so ids.ids[0] is read only when there is an entry.
std::int32_t first_subject(vmk_context_struct* context, vmk_gallery_struct* gallery) {
    vmk_id_list_type ids{};
    if (vmk_get_subject_id_list(context, gallery, &ids) != 0 || ids.length < 1) std::abort();
    // Copied out before the list that holds it is freed.
    std::int32_t const id = ids.ids[0];
    vmk_free_id_list(ids);
    return id;
}

std::int32_t face_count_of(vmk_context_struct* context, vmk_gallery_struct* gallery) {
    std::int32_t n = 0;
    if (vmk_get_num_faces(context, gallery, &n) != 0) std::abort();
    return n;
}

// Builds all galleries before the loop, so only the comparisons are timed. Labels follow the same
// rule as in the library: id mod 10 for a face and p mod 10 for a person.
void BM_UpdateFacesReference(benchmark::State& state) {
    update_setup& s = the_update_setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    // Owns the context for the whole function. The galleries are freed at the end, before this
    // goes out of scope.
    vmk::context_type const owner = internal::create_recognition_context();
    vmk_context_struct* const context = owner.get();
    std::vector<vmk_gallery_struct*> faces, persons;
    for (long long id = 1; id <= update_faces; ++id)
        faces.push_back(c_gallery(context, {labelled().face(static_cast<int>(id % label_count))},
                                  internal::negated_low_32(id), internal::low_32(id)));
    for (long long p = 1; p <= person_count; ++p)
        persons.push_back(
            c_gallery(context,
                      std::vector<stdx::binary>(static_cast<std::size_t>(faces_per_person),
                                                labelled().face(static_cast<int>(p % label_count))),
                      internal::low_32(p), 0));
    // Holds positions in the two vectors and not ids: face 0 here is faceid 1.
    struct score {
        std::size_t face, person;
        float value;
    };
    std::vector<score> scores;
    for (auto _ : state) {
        scores.clear();
        for (std::size_t p = 0; p < persons.size(); ++p) {
            auto const compare = [&](std::size_t f) {
                // Always 1 for these galleries; the call is made because it is one of the calls
                // whose cost the reference counts.
                if (face_count_of(context, faces[f]) != 1) std::abort();
                std::int32_t const query = first_subject(context, faces[f]);
                // Starts below 0, so a pair whose raw score misses the limit is not stored by the
                // test for best >= 0 below.
                float best = -1.0f;
                std::int32_t const target = first_subject(context, persons[p]);
                vmk_similarity_matrix_struct* matrix = nullptr;
                if (vmk_compare_galleries(context, faces[f], persons[p], &matrix) != 0) std::abort();
                float raw = 0;
                if (vmk_get_subject_similarity_score(context, matrix, query, target, &raw) != 0) std::abort();
                // The comparison is made in double against -1.4. A score that passes is corrected
                // with the number of faces in the person's gallery, 20 here.
                if (static_cast<double>(raw) >= -1.4) {
                    float const c =
                        vmk::score_correction(raw, static_cast<unsigned>(face_count_of(context, persons[p])));
                    if (best < c) best = c;
                }
                vmk_free_similarity_matrix(matrix);
                if (best >= 0.0f) scores.push_back({f, p, best});
            };
            // Odd positions walk the faces backwards, so each person starts with the face at which
            // the previous one ended. The test f-- > 0 compares before it subtracts, so the
            // unsigned index runs from 1,999 down to 0 and never wraps inside the body.
            if (p % 2 == 0)
                for (std::size_t f = 0; f < faces.size(); ++f)
                    compare(f);
            else
                for (std::size_t f = faces.size(); f-- > 0;)
                    compare(f);
        }
    }
    // Each of the 2,000 faces matches the 5 persons of its label, which makes 2,000 * 50 / 10 =
    // 10,000 pairs. The vector is cleared in each iteration, so this checks the last one.
    if (scores.size() != static_cast<std::size_t>(update_faces * person_count / label_count))
        state.SkipWithError(("scored " + std::to_string(scores.size()) + " pairs").c_str());
    state.counters["comparisons_per_second"] = benchmark::Counter(
        static_cast<double>(update_faces * person_count) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    for (vmk_gallery_struct* g : faces)
        vmk_free_gallery(g);
    for (vmk_gallery_struct* g : persons)
        vmk_free_gallery(g);
}
BENCHMARK(BM_UpdateFacesReference)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// The strings have to match the benchmark functions and the counter key set above. The compiler
// does not check them, so a renamed function or counter must be changed here too.
VL_BENCH_ROW("load_unidentified_work, 20,000 faces", "BM_LoadUnidentified", "BM_LoadRawReference",
             "faces_per_second", "at least 0.8");
VL_BENCH_ROW("faces update, 2,000 faces against 50 persons", "BM_UpdateFaces", "BM_UpdateFacesReference",
             "comparisons_per_second", "at least 0.9");
// These two rows name no reference benchmark and give no target.
VL_BENCH_ROW("resident memory with 20,000 faces loaded, MB", "BM_LoadUnidentified", "", "-rss_mb", "");
VL_BENCH_ROW("clustering one new photo among 20,000 faces", "BM_ClusterOnePhoto", "", "time", "");
BENCHMARK_MAIN();
