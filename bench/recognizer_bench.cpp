// Similarity-matrix comparisons per second (template pairs scored per second) of the recognizer on the
// full-size synthetic frontal model of the generator (the equality "lookup" family: 3 stages of 60
// features, 4 ordering and 2 magnitude codes each), over random templates:
//   Self/N            a self comparison of N faces (N x (N - 1) / 2 pairs)
//   QueryTarget/Q/T   Q query faces against T target faces
// each with 1 thread and with every core, early exit on (the catalogue's thresholds) and off. Anchors in
// the same run:
//   Numpy_OneHot      the same feature sums as BLAS products of one-hot encodings (tools/facegen)
//   Memory_Limit      read bandwidth of all cores divided by one column template's precode bytes: the
//                     pairs per second that reading the templates alone allows (rows counted as cached)
// Files go to $TMPDIR (or /tmp).

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/recognition/recognizer.hpp"
#include "core/types/sparse_matrix.hpp"
#include "recognition_bench_support.hpp"

namespace {

using recognition_bench::all_cores;
using recognition_bench::model;
using recognition_bench::model_name;
using recognition_bench::output_folder;
using recognition_bench::precode_bytes;

Array<Recognizer::face_templates_t> faces(int n, unsigned seed) {
    std::mt19937 rng(seed);
    Array<Recognizer::face_templates_t> out(n);
    for (int i = 0; i < n; ++i) {
        Recognition_Template t;
        t.model = model_name;
        t.argument = ARG_EITHER;
        t.precodes = Array<Integer_Tree_6::precode_t>(model().features.size());
        for (int s = 0; s < model().features.size(); ++s) {
            int o = 0, m = 0;
            for (Recognition_Feature const& f : model().features[s]) {
                o += f.sides[0].num_ordering_codes;
                m += f.sides[0].num_magnitude_codes;
            }
            t.precodes[s].ordering = Array<unsigned char>(o);
            t.precodes[s].magnitude = Array<unsigned char>(m);
            for (unsigned char& v : t.precodes[s].ordering) {
                int const k = int(rng() % 24);
                v = static_cast<unsigned char>(k < 12 ? k + 1 : k + 13);
            }
            for (unsigned char& v : t.precodes[s].magnitude)
                v = static_cast<unsigned char>(rng());
        }
        out[i].append(t);
    }
    return out;
}

Recognition_Model_Group group() {
    Array<Recognition_Model const*> one(1);
    one[0] = &model();
    return Recognition_Model_Group(one, TEMPLATE_TYPE_FRONTAL_22_B);
}

// args: faces (query), target faces (0: self), threads (0: all cores), early exit.
void Compare(benchmark::State& state) {
    int const n_query = int(state.range(0));
    int const n_target = int(state.range(1));
    bool const is_self = n_target == 0;
    int const threads = state.range(2) == 0 ? all_cores() : int(state.range(2));
    bool const early = state.range(3) != 0;
    Recognizer const recognizer(group(), threads, false);
    Array<Recognizer::face_templates_t> const query = faces(n_query, 1);
    Array<Recognizer::face_templates_t> const target = is_self ? query : faces(n_target, 2);
    int const columns = is_self ? n_query : n_target;
    double pairs = 0;
    for (auto _ : state) {
        Sparse_Matrix scores({0, columns - 1}, {0, n_query - 1}, is_self, -1.5001f, -1.4999f, -1.5f);
        recognizer.compute_similarity_scores(query, target, scores, is_self, early);
        pairs += is_self ? double(n_query) * (n_query - 1) / 2 : double(n_query) * n_target;
    }
    state.counters["pairs_per_second"] = benchmark::Counter(pairs, benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
}
BENCHMARK(Compare)
    ->ArgNames({"query", "target", "threads", "early"})
    ->ArgsProduct({{1000}, {0}, {1, 0}, {1, 0}})
    ->ArgsProduct({{5000}, {0}, {0}, {1, 0}})
    ->ArgsProduct({{200}, {5000}, {1, 2, 4, 0}, {1, 0}})
    ->ArgsProduct({{1000}, {5000}, {0}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void Numpy_OneHot(benchmark::State& state) {
    model();
    std::string const command = "/usr/bin/python3 " VL_SOURCE_DIR
                                "/tools/facegen/recognition_bench_anchor.py " +
                                output_folder() + "/recognition/" + model_name + "/facegen.json " +
                                std::to_string(state.range(0)) + " " + std::to_string(state.range(1));
    double rate = 0;
    for (auto _ : state) {
        FILE* p = ::popen(command.c_str(), "r");
        if (!p || std::fscanf(p, "pairs_per_second %lf", &rate) != 1)
            state.SkipWithError("numpy anchor failed");
        if (p) ::pclose(p);
    }
    state.counters["pairs_per_second"] = rate;
}
BENCHMARK(Numpy_OneHot)->Args({1000, 1000})->Args({1000, 5000})->Iterations(1)->Unit(benchmark::kMillisecond);

void Memory_Limit(benchmark::State& state) {
    double const bandwidth = recognition_bench::read_bandwidth(state);
    state.counters["read_bytes_per_second"] = bandwidth;
    state.counters["template_bytes"] = precode_bytes();
    state.counters["pairs_per_second_limit"] = bandwidth / precode_bytes();
}
BENCHMARK(Memory_Limit)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
// Against the pairs per second that reading the templates at all cores' bandwidth allows (Memory_Limit).
VL_BENCH_ROW("self 5,000, all cores, early exit", "Compare/query:5000/target:0/threads:0/early:1", "Memory_Limit", "pairs_per_second:pairs_per_second_limit", "at least 0.25");
VL_BENCH_ROW("1,000 x 5,000, all cores, early exit", "Compare/query:1000/target:5000/threads:0/early:1", "Memory_Limit", "pairs_per_second:pairs_per_second_limit", "at least 0.25");
VL_BENCH_ROW("1,000 x 5,000, all cores, vs numpy", "Compare/query:1000/target:5000/threads:0/early:1", "Numpy_OneHot/1000/5000", "pairs_per_second", "");
VL_BENCH_ROW("self 1,000, all cores, vs numpy", "Compare/query:1000/target:0/threads:0/early:1", "Numpy_OneHot/1000/1000", "pairs_per_second", "");
VL_BENCH_ROW("200 x 5,000, threads", "Compare/query:200/target:5000/threads:*/early:1", "", "pairs_per_second", "");

BENCHMARK_MAIN();
