// The array difference that paged arrays and live queries send instead of whole windows: 100,000
// elements (photo-id-like integers, and objects like photo rows) with 10 changes (insertions, deletions,
// a moved element), against a plain comparison of the two arrays, the least any difference must cost.

#include "json/array_delta.hpp"

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"

#include <random>
#include <vector>

namespace {

json::value element(long long i, bool rows) {
    if (!rows) return json::value(i * 16 + 5);
    json::object o;
    o[json::string("ImageId")] = json::value(i * 16 + 5);
    o[json::string("Hidden")] = json::value(false);
    return json::value(std::move(o));
}

struct pair_of_arrays {
    json::array before;
    json::array after;
};

pair_of_arrays make_pair_of_arrays(std::size_t n, bool rows) {
    std::vector<json::value> v;
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(element(static_cast<long long>(i), rows));
    pair_of_arrays p;
    p.before = json::array(v.begin(), v.end());
    std::mt19937 rng(7);
    for (int k = 0; k < 4; ++k)
        v.insert(v.begin() + static_cast<long>(rng() % v.size()),
                 element(static_cast<long long>(n + k), rows));
    for (int k = 0; k < 4; ++k)
        v.erase(v.begin() + static_cast<long>(rng() % v.size()));
    json::value const moved = v[10];
    v.erase(v.begin() + 10);
    v.insert(v.begin() + static_cast<long>(v.size() / 2), moved);
    p.after = json::array(v.begin(), v.end());
    return p;
}

void BM_array_delta(benchmark::State& state) {
    auto const p = make_pair_of_arrays(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        json::array d = json::array_delta(p.before.begin(), p.before.end(), p.after.begin(), p.after.end());
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_array_delta)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

void BM_plain_comparison(benchmark::State& state) {
    auto const p = make_pair_of_arrays(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        std::size_t same = 0;
        std::size_t const n = std::min(p.before.size(), p.after.size());
        for (std::size_t i = 0; i < n; ++i)
            same += p.before[i] == p.after[i];
        benchmark::DoNotOptimize(same);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_plain_comparison)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
// Arguments: elements, 0 integers or 1 objects.
VL_BENCH_ROW("array delta vs plain comparison", "BM_array_delta/*", "BM_plain_comparison/*", "time", "");

BENCHMARK_MAIN();
