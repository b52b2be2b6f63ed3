// Recognition building blocks:
//   ClusterCore/<n>        the clustering core (threshold 3, 20 faces per cluster) on a numpy table of
//                          normal scores; counter scipy_ms is scipy's minimum_spanning_tree on the negated
//                          scores of the same table, timed through /usr/bin/python3 in the same run, and
//                          peak_rss_mb the process's peak resident size after the runs
//   ParallelJobRoundTrip   an empty job through a runner of one worker, caller to caller
//   ClusterGallery         vmk::cluster_and_trim_gallery (threshold 3, 20 faces per cluster) on the real
//                          library for 2,000 labelled faces, 200 of each of 10 labels; peak_rss_mb as
//                          above (the process's peak, so run the row alone for its own figure)
//   FaceToPerson           compare_face_to_person of one labelled face against a person of 5 clusters of
//                          4 faces; FaceToPersonDirect makes the same vmk_compare_galleries,
//                          vmk_get_subject_similarity_score and vmk_get_num_faces calls directly, and its
//                          counter ratio is the wrapped time over the direct one in alternating blocks
//                          (goal: at most 1.1); the wrapped path also reads both subject id lists and
//                          corrects each score

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "FaceRecognitionInternal.hpp"
#include "ParallelJob.hpp"
#include "clustering_core.hpp"
#include "labelled_faces.hpp"

#include "vmk/clustering.hpp"

#include <boost/make_shared.hpp>

#include <fcntl.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs the scipy helper; returns its printed seconds.
double make_table(unsigned n, std::string const& file) {
    std::string const out = file + ".time";
    std::vector<std::string> args{"/usr/bin/python3", VL_SOURCE_DIR "/bench/recognition_blocks_scipy.py",
                                  std::to_string(n), "7", file};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the scipy helper failed\n");
        std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    double seconds = 0;
    std::ifstream(out) >> seconds;
    return seconds;
}

void BM_ClusterCore(benchmark::State& state) {
    unsigned const n = static_cast<unsigned>(state.range(0));
    std::string const file =
        std::string(VL_BINARY_DIR) + "/bench/recognition_blocks_" + std::to_string(n) + ".f32";
    double const scipy_seconds = make_table(n, file);
    std::vector<float> upper(static_cast<std::size_t>(n) * (n - 1) / 2);
    std::ifstream(file, std::ios::binary)
        .read(reinterpret_cast<char*>(upper.data()),
              static_cast<std::streamsize>(upper.size() * sizeof(float)));
    std::vector<std::size_t> row_start(n);
    for (std::size_t i = 0, at = 0; i < n; ++i) {
        row_start[i] = at - (i + 1); // index of (i, j) is row_start[i] + j
        at += n - 1 - i;
    }
    std::vector<int32_t> ids(n);
    for (unsigned i = 0; i < n; ++i)
        ids[i] = static_cast<int32_t>(i);
    vmk::detail::pair_score_source source;
    source.face_ids = [&] {
        auto list = boost::make_shared<vmk_id_list_type>();
        list->length = static_cast<int32_t>(n);
        list->ids = ids.data();
        return boost::shared_ptr<vmk_id_list_type>(list);
    };
    source.open_scores = [&]() -> vmk::detail::pair_score_fn {
        return [&](std::uint32_t i, std::uint32_t j, float& score) -> vmk_error_type {
            score = upper[row_start[i] + j];
            return 0;
        };
    };
    for (auto _ : state) {
        auto list = vmk::detail::cluster_and_trim(source, 3.0f, 20);
        benchmark::DoNotOptimize(list->num_clusters);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["scipy_ms"] = scipy_seconds * 1000.0;
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::remove(file.c_str());
    std::remove((file + ".time").c_str());
}
BENCHMARK(BM_ClusterCore)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

struct empty_work {
    void operator()(unsigned) {}
};

void BM_ParallelJobRoundTrip(benchmark::State& state) {
    Logic::parallel_job job(1, "FACEREC");
    auto const work = boost::make_shared<empty_work>();
    for (auto _ : state)
        job.run_ptr(work);
}
BENCHMARK(BM_ParallelJobRoundTrip)->Unit(benchmark::kMicrosecond);

using internal = Logic::FaceRecognition::internal;

// The generator's detection presets and scenes that the labelled faces are detected with, written once
// per run.
std::string const& facegen_models() {
    static std::string const dir = [] {
        char const* tmp = std::getenv("TMPDIR");
        std::string const out =
            std::string(tmp ? tmp : "/tmp") + "/vl_recognition_blocks." + std::to_string(::getpid());
        for (std::string const command : {"preset pattern", "preset always", "scenes"}) {
            std::string const folder = command.substr(command.rfind(' ') + 1);
            std::string const run = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/facegen.py " + command +
                                    " --out " + out + "/" + folder + " > /dev/null";
            if (std::system(run.c_str()) != 0) std::abort();
        }
        std::atexit([] {
            std::string const clean = "rm -rf " + facegen_models();
            if (std::system(clean.c_str()) != 0) return;
        });
        return out;
    }();
    return dir;
}

// `labels` labels scoring `within` inside a label and `between` across, label 0 against label l (l > 0)
// scoring row0[l] when given.
std::string labels_description(int labels, double within, double between, std::vector<double> const& row0) {
    std::ostringstream o;
    o << "{\"labels\": " << labels << ", \"scores\": [";
    for (int i = 0; i < labels; ++i) {
        o << (i ? "," : "") << '[';
        for (int j = 0; j < labels; ++j) {
            double s = i == j ? within : between;
            if (i != j && (i == 0 || j == 0) && static_cast<std::size_t>(i + j) < row0.size())
                s = row0[i + j];
            o << (j ? "," : "") << s;
        }
        o << ']';
    }
    o << "]}";
    return o.str();
}

vmk_test::labelled_faces const& faces_of(std::string const& description) {
    static std::map<std::string, std::unique_ptr<vmk_test::labelled_faces>> made;
    auto& slot = made[description];
    if (!slot) {
        setenv("FACEGEN_MODELS", facegen_models().c_str(), 1);
        slot = std::make_unique<vmk_test::labelled_faces>(description);
        if (!slot->error().empty()) {
            std::fprintf(stderr, "labelled faces: %s\n", slot->error().c_str());
            std::abort();
        }
    }
    vmk::set_models_path(slot->models().c_str());
    return *slot;
}

void BM_ClusterGallery(benchmark::State& state) {
    constexpr int labels = 10;
    constexpr int per_label = 200;
    vmk_test::labelled_faces const& faces = faces_of(labels_description(labels, 10.0, -3.0, {}));
    vmk::context_type const context = internal::create_recognition_context();
    vmk::gallery_ptr gallery = vmk::create_gallery(context);
    for (int label = 0; label < labels; ++label) {
        vmk::face_ptr const face = vmk::unflatten_face(context, faces.face(label));
        for (int k = 0; k < per_label; ++k)
            vmk::add_face(context, gallery, face.get(), 1, label * per_label + k);
    }
    for (auto _ : state) {
        auto list = vmk::cluster_and_trim_gallery(context, gallery, 3.0f, 20);
        if (list->num_clusters != labels) {
            state.SkipWithError("the clusters are not the labels");
            break;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["faces"] = vmk::get_num_faces(context, gallery);
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ClusterGallery)->Unit(benchmark::kMillisecond)->Iterations(3);

// Label 0 is the query; labels 1 to 5 are the person's clusters, 4 faces each.
struct face_to_person_case {
    static constexpr int clusters = 5;
    static constexpr int faces_per_cluster = 4;

    face_to_person_case() {
        vmk_test::labelled_faces const& faces =
            faces_of(labels_description(clusters + 1, 10.0, -3.0, {0.0, 1.0, 2.0, 4.0, -1.0, 0.5}));
        context = internal::create_recognition_context();
        face.gal = vmk::create_gallery(context);
        vmk::face_ptr const q = vmk::unflatten_face(context, faces.face(0));
        vmk::add_face(context, face.gal, q.get(), internal::negated_low_32(1), internal::low_32(1));
        std::map<Data::Lib::FaceId, stdx::binary> templates;
        for (int c = 0; c < clusters; ++c)
            for (int k = 0; k < faces_per_cluster; ++k)
                templates[Data::Lib::FaceId(100 + c * faces_per_cluster + k)] = faces.face(c + 1);
        internal::create_person_record(person, context, Data::Lib::PersonId(9), templates);
    }

    vmk::context_type context;
    internal::face_record face;
    internal::person_record person;
};

face_to_person_case& face_to_person() {
    static face_to_person_case c;
    return c;
}

// The same calls that compare_face_to_person makes on the C interface, the ids known beforehand; false
// when one fails.
bool face_to_person_direct(face_to_person_case const& c, std::vector<vmk_gallery_struct*> const& targets) {
    vmk_context_struct* const context = c.context.get();
    vmk_gallery_struct* const query = c.face.gal.get();
    int32_t const query_subject = internal::negated_low_32(1);
    int32_t const target_subject = internal::low_32(9);
    float best = -1.0f;
    for (vmk_gallery_struct* target : targets) {
        vmk_similarity_matrix_struct* matrix = nullptr;
        float score = 0;
        int32_t n = 0;
        if (vmk_compare_galleries(context, query, target, &matrix) != 0) return false;
        vmk_error_type const code =
            vmk_get_subject_similarity_score(context, matrix, query_subject, target_subject, &score);
        vmk_free_similarity_matrix(matrix);
        if (code != 0 || vmk_get_num_faces(context, target, &n) != 0) return false;
        if (best < score) best = score;
    }
    benchmark::DoNotOptimize(best);
    return true;
}

std::vector<vmk_gallery_struct*> targets_of(face_to_person_case const& c) {
    std::vector<vmk_gallery_struct*> targets;
    for (auto const& [key, gallery] : c.person.clusters)
        targets.push_back(gallery.get());
    return targets;
}

void BM_FaceToPerson(benchmark::State& state) {
    face_to_person_case& c = face_to_person();
    if (c.person.clusters.size() != face_to_person_case::clusters) {
        state.SkipWithError("the person's clusters are not the labels");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(internal::compare_face_to_person(c.face, c.person, c.context));
}
BENCHMARK(BM_FaceToPerson)->Unit(benchmark::kMicrosecond);

// The counter ratio is the wrapped time over the direct one, measured in alternating blocks of 100 calls
// each (200 blocks of each after the timed runs), so that a change in the machine's load reaches both
// alike.
void BM_FaceToPersonDirect(benchmark::State& state) {
    face_to_person_case& c = face_to_person();
    std::vector<vmk_gallery_struct*> const targets = targets_of(c);
    for (auto _ : state) {
        if (!face_to_person_direct(c, targets)) {
            state.SkipWithError("a direct call failed");
            return;
        }
    }
    using clock = std::chrono::steady_clock;
    clock::duration wrapped{};
    clock::duration direct{};
    for (int block = 0; block < 200; ++block) {
        auto const t0 = clock::now();
        for (int k = 0; k < 100; ++k)
            benchmark::DoNotOptimize(internal::compare_face_to_person(c.face, c.person, c.context));
        auto const t1 = clock::now();
        for (int k = 0; k < 100; ++k)
            face_to_person_direct(c, targets);
        auto const t2 = clock::now();
        wrapped += t1 - t0;
        direct += t2 - t1;
    }
    state.counters["ratio"] =
        std::chrono::duration<double>(wrapped).count() / std::chrono::duration<double>(direct).count();
}
BENCHMARK(BM_FaceToPersonDirect)->Unit(benchmark::kMicrosecond);

} // namespace

// The rows of bench/run.sh's table.
// scipy's minimum_spanning_tree time is a counter (ms) of the same result.
VL_BENCH_ROW("cluster core vs scipy MST, faces", "BM_ClusterCore/*", "BM_ClusterCore/*", "time:scipy_ms", "within 2");
VL_BENCH_ROW("compare_face_to_person", "BM_FaceToPerson", "BM_FaceToPersonDirect", "time", "within 1.1");
VL_BENCH_ROW("cluster_and_trim_gallery, 2,000 faces", "BM_ClusterGallery", "", "time", "");
VL_BENCH_ROW("parallel job round trip", "BM_ParallelJobRoundTrip", "", "time", "");

BENCHMARK_MAIN();
