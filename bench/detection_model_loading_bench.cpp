// Loading all 87 detection models of the generator's bench preset (trained-cascade sizes) from
// full_model.bin and from the older pair, beside a raw baseline that maps each full_model.bin and walks
// its header without building anything (also once reading each feature's first coefficient record, the
// least any loader reads of the data section); and copying a loaded model set 1,000 times.
//
// The model folders are generated once into the build tree (bench/facegen_bench_models) with Debian's
// Python: tools/facegen/facegen.py detection --default bench --layout full|legacy.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "core/detection/models/detection_model.hpp"
#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/models/detection_model_meta_data.hpp"
#include "core/general/io/memory_io.hpp"

namespace {

std::string const root = std::string(VL_BINARY_DIR) + "/bench/facegen_bench_models";

std::string const& models_folder(char const* layout) {
    static std::string const full = root + "/full";
    static std::string const legacy = root + "/legacy";
    std::string const& folder = std::string(layout) == "full" ? full : legacy;
    struct stat st;
    if (stat((folder + "/manifest.json").c_str(), &st) != 0) {
        std::string const command = "/usr/bin/python3 " VL_SOURCE_DIR
                                    "/tools/facegen/facegen.py detection --default bench "
                                    "--layout " +
                                    std::string(layout) + " --out " + folder + " > /dev/null";
        if (std::system(command.c_str()) != 0) std::abort();
    }
    return folder;
}

void load_all(benchmark::State& state, char const* layout) {
    std::string const& folder = models_folder(layout);
    auto const& registry = Detection_Model_Meta_Data::registry();
    std::int64_t features = 0;
    for (auto _ : state) {
        features = 0;
        for (Detection_Model_Meta_Data const* record : registry) {
            Detection_Model const model(*record, folder, "detection");
            for (int s = model.stages.start(); s <= model.stages.end(); ++s)
                features += model.stages[s].features.size();
            benchmark::DoNotOptimize(model.stages.data());
        }
    }
    state.counters["features"] = double(features);
    state.counters["models"] = double(registry.count());
}

void BM_load_full_model_bin(benchmark::State& state) {
    load_all(state, "full");
}
BENCHMARK(BM_load_full_model_bin)->Unit(benchmark::kMillisecond);

void BM_load_older_pair(benchmark::State& state) {
    load_all(state, "legacy");
}
BENCHMARK(BM_load_older_pair)->Unit(benchmark::kMillisecond);

// Maps each file and follows its header from front to back. With `touch_coefficients`, it also reads the
// first coefficient record of every feature in the data section, as any loader must (the records lie
// after each feature's table cells, so they are spread over the whole file).
void raw_walk(benchmark::State& state, bool touch_coefficients) {
    std::string const& folder = models_folder("full");
    std::vector<std::string> paths;
    for (Detection_Model_Meta_Data const* r : Detection_Model_Meta_Data::registry())
        paths.push_back(folder + "/detection/" + r->family + "/" + r->name + "." + r->version +
                        "/full_model.bin");
    std::int64_t words = 0;
    for (auto _ : state) {
        for (std::string const& path : paths) {
            Mapped_Memory_Reader reader(path);
            std::int32_t const* p = reinterpret_cast<std::int32_t const*>(reader.data());
            std::int32_t const* const end = p + std::int32_t(p[1]) / 4;
            unsigned char const* const data = reader.data() + p[1];
            p += 2;
            int const stages = *p++;
            for (int s = 0; s < stages && p < end; ++s) {
                int const features = *p++;
                for (int f = 0; f < features && p < end; ++f) {
                    std::int64_t const cells = std::int64_t(p[2] - p[0] + 1) * (p[3] - p[1] + 1);
                    p += 6 + cells;
                    int const type = p[1];
                    p += 4 + 4 + 2 + 2; // id, type, offsets, coefficient, weights, coefficients
                    int const coefficients = p[-2];
                    if (touch_coefficients && coefficients > 0) words += data[p[-1]];
                    if (type == 0) {
                        p += 2 + 2 * coefficients;
                    } else if (type == 1) {
                        p += 2;
                        p += 1 + 2 * p[0];
                        p += 1 + 2 * p[0];
                    } else {
                        p += 1 + 2 + 5 + 2 + 2 + 2;
                    }
                }
            }
            words += end - p;
        }
    }
    benchmark::DoNotOptimize(words);
}

void BM_raw_header_walk(benchmark::State& state) {
    raw_walk(state, false);
}
BENCHMARK(BM_raw_header_walk)->Unit(benchmark::kMillisecond);

void BM_raw_walk_touching_coefficients(benchmark::State& state) {
    raw_walk(state, true);
}
BENCHMARK(BM_raw_walk_touching_coefficients)->Unit(benchmark::kMillisecond);

void BM_copy_model_set_1000_times(benchmark::State& state) {
    Detection_Model_Manager& manager = Detection_Model_Manager::instance(".", "detection");
    manager.set_models_directory(models_folder("full"));
    Detection_Model_Set const set = manager.get_models(Detection_Model_Manager::GROUP_LANDMARKS);
    for (auto _ : state)
        for (int i = 0; i < 1000; ++i) {
            Detection_Model_Set copy = set;
            benchmark::DoNotOptimize(copy.models.data());
        }
}
BENCHMARK(BM_copy_model_set_1000_times)->Unit(benchmark::kMicrosecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
VL_BENCH_ROW("load full_model.bin", "BM_load_full_model_bin", "BM_raw_header_walk", "time", "within 3");
VL_BENCH_ROW("load full_model.bin vs walk touching data", "BM_load_full_model_bin", "BM_raw_walk_touching_coefficients", "time", "");
VL_BENCH_ROW("load older pair", "BM_load_older_pair", "BM_raw_header_walk", "time", "");
VL_BENCH_ROW("copy model set 1,000 times", "BM_copy_model_set_1000_times", "", "time", "");

BENCHMARK_MAIN();
