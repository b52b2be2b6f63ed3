// Face recognition's loading and clustering on a library of 20,000 unidentified labelled faces (10 labels,
// 10 faces on each of 2,000 photos, each face in a cluster of its own):
//   LoadUnidentified        load_unidentified_work, built in a shared transaction and run on the job:
//                           faces per second, and rss_mb, the process's resident memory with the faces
//                           loaded (from /proc/self/statm)
//   ClusterOnePhoto         update_clusters_work for one new photo of one face among the 20,000 loaded
//                           (the walk ends after 1,000 offers); constructor and run, without the write

#include <benchmark/benchmark.h>

#include "FaceRecognitionWork.hpp"
#include "bench_rows.hpp"
#include "labelled_faces.hpp"
#include "library_bench_support.hpp"

#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "vmk/errors.hpp"

#include <boost/make_shared.hpp>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

using internal = Logic::FaceRecognition::internal;

// Label 10 is on no face of the library: the new photo's face matches none of the clusters offered.
constexpr int label_count = 10;
constexpr int lone_label = 10;
constexpr long long photos = 2000;
constexpr long long faces_per_photo = 10;
constexpr long long face_count = photos * faces_per_photo;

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

double rss_mb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A new library in a temporary folder, as the library worker opens one.
struct library {
    db_test::temp_dir dir;
    std::filesystem::path data = dir.path() / "Vellumo Data";
    dba::db_sqlite db;

    library() {
        std::filesystem::create_directories(data);
        db = library_bench::open_library(data);
    }
};

namespace lib_test {
void exec(dba::db_sqlite const& db, std::string const& sql) {
    dba::unique_transaction t(db);
    t.read_handle().exec(sql);
    t.commit();
}
} // namespace lib_test

struct setup {
    vmk_test::labelled_faces faces{description()};
    library lib;

    setup() {
        if (!faces.error().empty()) return;
        vmk::set_models_path(faces.models().c_str());
        std::ostringstream sql;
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
        for (int label = 0; label < label_count; ++label) {
            std::string const hex = hex_of(faces.face(label));
            lib_test::exec(lib.db,
                           "INSERT INTO templates.face_templates(faceid, vmk_template) SELECT faceid, X'" +
                               hex + "' FROM faces WHERE faceid % " + std::to_string(label_count) + " = " +
                               std::to_string(label));
        }
    }
};

setup& the_setup() {
    static setup* s = new setup;
    return *s;
}

boost::shared_ptr<internal> loaded_state(internal::worker_state& w) {
    Logic::FaceRecognition::settings s;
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
        state.PauseTiming();
        if (m->m_image_by_face.size() < static_cast<std::size_t>(face_count))
            state.SkipWithError("not every face was loaded");
        rss = rss_mb();
        state.ResumeTiming();
    }
    state.counters["faces_per_second"] =
        benchmark::Counter(static_cast<double>(face_count) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["rss_mb"] = rss;
}
BENCHMARK(BM_LoadUnidentified)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ClusterOnePhoto(benchmark::State& state) {
    setup& s = the_setup();
    if (!s.faces.error().empty()) {
        state.SkipWithError(s.faces.error().c_str());
        return;
    }
    lib_test::exec(s.lib.db,
                   "INSERT OR IGNORE INTO images(imageid, file_size, file_hash, image_width, "
                   "image_height, image_date, add_date, present) VALUES (999999, 11, 'new', 640, 480, "
                   "'20200101T000000', '20200101T000000', 1);"
                   "INSERT OR IGNORE INTO faces(faceid, imageid, dirty_sem, serial_number) VALUES "
                   "(999999, 999999, 0, 0);"
                   "INSERT OR IGNORE INTO templates.face_templates(faceid, vmk_template) VALUES "
                   "(999999, X'" +
                       hex_of(s.faces.face(lone_label)) + "')");
    internal::worker_state w;
    auto m = loaded_state(w);
    unsigned offers = 0;
    for (auto _ : state) {
        boost::shared_ptr<internal::update_clusters_work> work;
        {
            dba::upgrade_transaction t(s.lib.db);
            work.reset(new internal::update_clusters_work(*m, w, t, Data::Lib::ImageId(999999)));
        }
        w.job.run_ptr(work);
        offers = work->offers;
        state.PauseTiming();
        for (auto& entry : m->m_images[Data::Lib::ImageId(999999)].faces)
            entry.second.cluster.reset();
        state.ResumeTiming();
    }
    state.counters["offers"] = offers;
}
BENCHMARK(BM_ClusterOnePhoto)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

VL_BENCH_ROW("load_unidentified_work, 20,000 faces", "BM_LoadUnidentified", "", "faces_per_second", "");
VL_BENCH_ROW("resident memory with 20,000 faces loaded, MB", "BM_LoadUnidentified", "", "-rss_mb", "");
VL_BENCH_ROW("clustering one new photo among 20,000 faces", "BM_ClusterOnePhoto", "", "time", "");
BENCHMARK_MAIN();
