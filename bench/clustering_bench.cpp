// Subject-level work on 500 subjects: clustering a subject score matrix (and one of 4,000) (planted groups of similar
// subjects among unrelated ones, a few must-not-link marks) and one ranked list over the candidates'
// best-pairs means; and copying the surviving cells of a 5000-face self matrix after one face is added.
// Beside the clustering, scipy.cluster.hierarchy.linkage (average) of the same matrix as distances
// (30 - score, the self score), timed inside Debian's /usr/bin/python3 and reported as manual time.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "core/clustering/clusterer.hpp"
#include "core/recognition/src/matrix_update.hpp"
#include "core/recognition/src/subject_scores.hpp"
#include "core/types/sparse_matrix.hpp"

namespace {

Sparse_Matrix subject_matrix(int n) {
    std::mt19937 rng(500);
    Sparse_Matrix m({0, n - 1}, {0, n - 1}, true, -1.5001f, -1.4999f, -1.5f);
    std::uniform_real_distribution<float> unrelated(-3.0f, 0.2f), related(0.5f, 6.0f);
    for (int i = 0; i < n; ++i) {
        m.set_value(i, i, 30.0f);
        for (int j = i + 1; j < n; ++j) {
            bool const same_group = i / 4 == j / 4;
            float v = same_group ? related(rng) : unrelated(rng);
            if (rng() % 200 == 0) v = -30.0f;
            m.set_value(i, j, v);
        }
    }
    return m;
}

void cluster_subjects(benchmark::State& state, int n) {
    Sparse_Matrix const m = subject_matrix(n);
    Clusterer const clusterer(10, -0.5f);
    for (auto _ : state)
        benchmark::DoNotOptimize(clusterer.cluster(m));
}

void scipy_linkage(benchmark::State& state, int n) {
    Sparse_Matrix const m = subject_matrix(n);
    namespace fs = std::filesystem;
    fs::path const dir = fs::temp_directory_path() / ("vl_clustering_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<float> dense(std::size_t(n) * std::size_t(n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            dense[std::size_t(i) * std::size_t(n) + std::size_t(j)] = m.get_value(std::min(i, j), std::max(i, j));
    std::ofstream(dir / "scores.bin", std::ios::binary)
        .write(reinterpret_cast<char const*>(dense.data()), std::streamsize(dense.size() * sizeof(float)));
    std::ofstream(dir / "linkage.py")
        << "import time, numpy, scipy.cluster.hierarchy as h, scipy.spatial.distance as d\n"
           "s = numpy.fromfile('"
        << (dir / "scores.bin").string() << "', dtype=numpy.float32).reshape(" << n << ", " << n
        << ").astype(numpy.float64)\n"
           "numpy.fill_diagonal(s, 30.0)\n"
           "v = d.squareform(30.0 - s, checks=False)\n"
           "t = time.perf_counter(); h.linkage(v, method='average'); t = time.perf_counter() - t\n"
           "open('"
        << (dir / "seconds.txt").string() << "', 'w').write(repr(t))\n";
    std::string const command = "/usr/bin/python3 " + (dir / "linkage.py").string();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("scipy is not available to /usr/bin/python3");
            break;
        }
        double seconds = 0;
        std::ifstream(dir / "seconds.txt") >> seconds;
        state.SetIterationTime(seconds);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

void Cluster_500_Subjects(benchmark::State& state) {
    cluster_subjects(state, 500);
}
BENCHMARK(Cluster_500_Subjects)->Unit(benchmark::kMillisecond);
void Scipy_Linkage_500_Subjects(benchmark::State& state) {
    scipy_linkage(state, 500);
}
BENCHMARK(Scipy_Linkage_500_Subjects)->Unit(benchmark::kMillisecond)->UseManualTime();
void Cluster_4000_Subjects(benchmark::State& state) {
    cluster_subjects(state, 4000);
}
BENCHMARK(Cluster_4000_Subjects)->Unit(benchmark::kMillisecond);
void Scipy_Linkage_4000_Subjects(benchmark::State& state) {
    scipy_linkage(state, 4000);
}
BENCHMARK(Scipy_Linkage_4000_Subjects)->Unit(benchmark::kMillisecond)->UseManualTime();

// One query subject of 5 faces against 500 target subjects of 5 faces: 25 pair values each.
void Ranked_List_500_Subjects(benchmark::State& state) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> score(-4.0f, 8.0f);
    std::vector<float> values(500 * 25);
    for (float& v : values)
        v = score(rng);
    Array<int> ids(500);
    for (int k = 0; k < 500; ++k)
        ids[k] = k;
    for (auto _ : state) {
        Array<float> candidates(500);
        for (int k = 0; k < 500; ++k) {
            subject_scores::best_pairs b(5, 5);
            for (int p = 0; p < 25; ++p)
                b.add(values[k * 25 + p]);
            candidates[k] = b.mean();
        }
        Array<int> out_ids;
        Array<float> out_scores;
        subject_scores::rank(ids, candidates, 50, -100.0f, out_ids, out_scores);
        benchmark::DoNotOptimize(out_ids.data());
    }
}
BENCHMARK(Ranked_List_500_Subjects)->Unit(benchmark::kMicrosecond);

// The surviving cells of a self matrix of 5000 faces (about a fifth of the pairs stored) copied into the
// matrix for 5001 faces.
void Copy_Surviving_Self_5000(benchmark::State& state) {
    int const n = 5000;
    std::mt19937 rng(9);
    Sparse_Matrix old = matrix_update::new_score_matrix(n, n, true);
    std::uniform_real_distribution<float> score(-4.0f, 8.0f);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j)
            if (rng() % 5 == 0) old.set_value(i, j, score(rng));
    Array<int> ids(n), next(n + 1);
    for (int k = 0; k < n; ++k)
        ids[k] = next[k] = k;
    next[n] = n;
    for (auto _ : state) {
        Sparse_Matrix fresh = matrix_update::new_score_matrix(n + 1, n + 1, true);
        benchmark::DoNotOptimize(matrix_update::copy_surviving(old, ids, ids, next, next, fresh));
    }
}
BENCHMARK(Copy_Surviving_Self_5000)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
VL_BENCH_ROW("cluster 500 subjects vs scipy linkage", "Cluster_500_Subjects", "Scipy_Linkage_500_Subjects", "time", "within 3");
VL_BENCH_ROW("cluster 4,000 subjects vs scipy linkage", "Cluster_4000_Subjects", "Scipy_Linkage_4000_Subjects", "time", "within 3");
VL_BENCH_ROW("ranked list of 500 subjects", "Ranked_List_500_Subjects", "", "time", "");
VL_BENCH_ROW("copy surviving cells, 5,000 faces", "Copy_Surviving_Self_5000", "", "time", "");

BENCHMARK_MAIN();
