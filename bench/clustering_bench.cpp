// Subject-level work on 500 subjects: clustering a subject score matrix (planted groups of similar
// subjects among unrelated ones, a few must-not-link marks) and one ranked list over the candidates'
// best-pairs means; and copying the surviving cells of a 5000-face self matrix after one face is added.

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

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

void Cluster_500_Subjects(benchmark::State& state) {
    Sparse_Matrix const m = subject_matrix(500);
    Clusterer const clusterer(10, -0.5f);
    for (auto _ : state)
        benchmark::DoNotOptimize(clusterer.cluster(m));
}
BENCHMARK(Cluster_500_Subjects)->Unit(benchmark::kMillisecond);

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

BENCHMARK_MAIN();
