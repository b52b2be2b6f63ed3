// Recognition quantizer trees and model files on a full-size synthetic model written by the generator
// (tools/facegen/recognition.py: the equality "lookup" family, 60 features per stage, 4 ordering and 2
// magnitude codes, 12 components), over 256 random templates:
//   Quantize_Full         one walk per feature and template pair, pair sequences interleaved per walk
//   Quantize_Specialised  one walk per feature and column template on trees specialised for one row
//                         template, the columns' symbols gathered once (code offset added)
//   Build                 the specialisation of every feature's tree for one row template
//   Load_Mapped, Load_Fallback   full_model.bin by mmap_read against feature_log_likelihood.bin by read
// Files go to $TMPDIR (or /tmp); the generator runs once per process.

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/recognition/models/recognition_model_reader.hpp"

namespace {

constexpr int template_count = 256;
// Half the size of the symbol alphabet: templates() draws from 2 * 12 = 24 values and splits them
// into two runs of 12.
constexpr int components = 12;
constexpr char model_name[] = "face.face.y0-y0-22-b-N";

// The process id in the path keeps benchmark processes that run at the same time out of each
// other's files. The string is built on the first call and stays fixed, so the cleanup at exit
// names the same folder that was written.
std::string const& output_folder() {
    static std::string const out = [] {
        char const* tmp = std::getenv("TMPDIR");
        return std::string(tmp ? tmp : "/tmp") + "/vmk_recognition_bench." + std::to_string(::getpid());
    }();
    return out;
}

// The first call writes the description, runs the generator and registers the cleanup; later calls
// only return the path. Failure of either command aborts the process, so callers can rely on a
// finished model.
std::string const& model_folder() {
    static std::string const folder = [] {
        std::string const& out = output_folder();
        std::string const description = out + ".json";
        std::string const write =
            "mkdir -p " + out + " && echo '{\"models\": [{\"name\": \"" + model_name +
            "\", \"family\": \"lookup\", \"size\": \"full-size\", \"equality\": true}]}' > " + description;
        std::string const run = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/recognition.py describe " +
                                description + " " + out;
        if (std::system(write.c_str()) != 0 || std::system(run.c_str()) != 0) std::abort();
        // The lambda captures nothing because atexit takes a plain function pointer, so it asks
        // output_folder() again. That static was completed before this registration, and exit work
        // runs in reverse order, so the string still exists when the handler runs.
        std::atexit([] {
            std::string const clean = "rm -rf " + output_folder() + " " + output_folder() + ".json";
            if (std::system(clean.c_str()) != 0) return;
        });
        return out + "/recognition/" + model_name;
    }();
    return folder;
}

// Keeps the reader alive as long as the stages it returned. Members are destroyed in reverse
// order, so the stages go before the reader; keep this declaration order.
struct model_t {
    Recognition_Model_Reader reader;
    Recognition_Stage_List stages;
};

model_t const& model() {
    static model_t const m = [] {
        model_t r;
        r.stages = r.reader.mmap_read((model_folder() + "/full_model.bin").c_str());
        return r;
    }();
    return m;
}

// Stage 0's precodes of random templates: symbols 1..12 and 25..36, magnitudes 0..255.
struct templates_t {
    // Bytes per template, summed over the features of stage 0: with 60 features of 4 and 2 codes,
    // 240 and 120.
    int ordering_length = 0, magnitude_length = 0;
    // Indexed by template, then by byte. The codes of all features lie end to end in stage order,
    // so users must step through the features in that order and advance by each one's code counts.
    std::vector<std::vector<unsigned char>> ordering, magnitude;
};

templates_t const& templates() {
    static templates_t const t = [] {
        templates_t r;
        for (Recognition_Feature const& f : model().stages[0]) {
            r.ordering_length += f.sides[0].num_ordering_codes;
            r.magnitude_length += f.sides[0].num_magnitude_codes;
        }
        // A fixed seed, so repeated runs walk the trees with the same templates.
        std::mt19937 rng(47);
        std::uniform_int_distribution<int> symbol(0, 2 * components - 1), byte(0, 255);
        for (int i = 0; i < template_count; ++i) {
            std::vector<unsigned char> o(r.ordering_length), m(r.magnitude_length);
            for (unsigned char& s : o) {
                int const k = symbol(rng);
                // Maps 0..11 to 1..12 and 12..23 to 25..36: k = 11 gives 12, k = 12 gives 25.
                s = static_cast<unsigned char>(k < components ? k + 1 : k + 1 + components);
            }
            for (unsigned char& v : m)
                v = static_cast<unsigned char>(byte(rng));
            r.ordering.push_back(o);
            r.magnitude.push_back(m);
        }
        return r;
    }();
    return t;
}

// Each iteration scores one row template against all 256 columns, which is 256 * 60 = 15,360 walks
// on the full model.
void Quantize_Full(benchmark::State& state) {
    Recognition_Stage const& stage = model().stages[0];
    templates_t const& t = templates();
    // Room for 16 codes of each kind per feature, since every code takes two bytes, one for the
    // row and one for the column. A model with more codes per feature needs larger buffers.
    unsigned char ordering[32], magnitude[32];
    std::int64_t walks = 0;
    unsigned sum = 0;
    int row = 0;
    for (auto _ : state) {
        for (int col = 0; col < template_count; ++col) {
            int o = 0, m = 0;
            for (Recognition_Feature const& f : stage) {
                Recognition_Feature::side_t const& s = f.sides[0];
                for (int j = 0; j < s.num_ordering_codes; ++j) {
                    // Even positions hold the row's code and odd ones the column's, so 4 ordering
                    // codes fill 8 bytes. Only the column's symbol is shifted by the code offset;
                    // magnitudes go in unchanged.
                    ordering[2 * j] = t.ordering[row][o + j];
                    ordering[2 * j + 1] = static_cast<unsigned char>(t.ordering[col][o + j] + s.code_offset);
                }
                for (int j = 0; j < s.num_magnitude_codes; ++j) {
                    magnitude[2 * j] = t.magnitude[row][m + j];
                    magnitude[2 * j + 1] = t.magnitude[col][m + j];
                }
                // The sum gives every walk a visible use, so the compiler cannot drop it; being
                // unsigned, it may wrap harmlessly.
                sum += f.tree.quantize(magnitude, ordering);
                o += s.num_ordering_codes;
                m += s.num_magnitude_codes;
            }
        }
        walks += std::int64_t(template_count) * stage.size();
        row = (row + 1) % template_count;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(walks);
}
BENCHMARK(Quantize_Full);

// Specialising and gathering happen before the timed loop, so only the walks are measured; Build
// times the specialisation. Row template 0 serves throughout.
void Quantize_Specialised(benchmark::State& state) {
    Recognition_Stage const& stage = model().stages[0];
    templates_t const& t = templates();
    int const features = stage.size();
    std::vector<Integer_Tree_6> specialised(static_cast<std::size_t>(features));
    // Per feature, every column's symbols (code offset added) and magnitudes, column after column.
    std::vector<std::vector<unsigned char>> gathered_o(static_cast<std::size_t>(features)),
        gathered_m(static_cast<std::size_t>(features));
    int o = 0, m = 0;
    for (int k = 0; k < features; ++k) {
        Recognition_Feature::side_t const& s = stage[k].sides[0];
        // The row's symbols go in without the code offset, just as Quantize_Full passes them.
        specialised[std::size_t(k)].build(stage[k].tree, t.magnitude[0].data() + m, t.ordering[0].data() + o);
        for (int col = 0; col < template_count; ++col) {
            for (int j = 0; j < s.num_ordering_codes; ++j)
                gathered_o[std::size_t(k)].push_back(
                    static_cast<unsigned char>(t.ordering[col][o + j] + s.code_offset));
            for (int j = 0; j < s.num_magnitude_codes; ++j)
                gathered_m[std::size_t(k)].push_back(t.magnitude[col][m + j]);
        }
        o += s.num_ordering_codes;
        m += s.num_magnitude_codes;
    }
    std::int64_t walks = 0;
    unsigned sum = 0;
    for (auto _ : state) {
        // Features are the outer loop here, the reverse of Quantize_Full, so one small tree serves
        // all 256 columns before the next is touched.
        for (int k = 0; k < features; ++k) {
            Recognition_Feature::side_t const& s = stage[k].sides[0];
            Integer_Tree_6 const& tree = specialised[std::size_t(k)];
            unsigned char const* co = gathered_o[std::size_t(k)].data();
            unsigned char const* cm = gathered_m[std::size_t(k)].data();
            // Column col starts at col times the feature's code count: with 4 ordering codes,
            // column 10 begins at byte 40.
            for (int col = 0; col < template_count; ++col)
                sum += tree.quantize(cm + col * s.num_magnitude_codes, co + col * s.num_ordering_codes);
        }
        walks += std::int64_t(template_count) * features;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(walks);
}
BENCHMARK(Quantize_Specialised);

// One iteration specialises every tree of stage 0 for one row template, and the next iteration
// takes the next row. Items are builds, not walks.
void Build(benchmark::State& state) {
    Recognition_Stage const& stage = model().stages[0];
    templates_t const& t = templates();
    Integer_Tree_6 specialised;
    std::int64_t builds = 0;
    int row = 0;
    for (auto _ : state) {
        int o = 0, m = 0;
        for (Recognition_Feature const& f : stage) {
            specialised.build(f.tree, t.magnitude[row].data() + m, t.ordering[row].data() + o);
            // Exposes the nodes to the optimiser, since nothing else reads the tree before the
            // next build replaces it.
            benchmark::DoNotOptimize(specialised.nodes.data());
            o += f.sides[0].num_ordering_codes;
            m += f.sides[0].num_magnitude_codes;
        }
        builds += stage.size();
        row = (row + 1) % template_count;
    }
    state.SetItemsProcessed(builds);
}
BENCHMARK(Build);

void Load_Mapped(benchmark::State& state) {
    // Resolved before the loop, so that the generator's run is not timed.
    std::string const path = model_folder() + "/full_model.bin";
    for (auto _ : state) {
        // A new reader each time, so an iteration covers its construction, the load and its
        // destruction.
        Recognition_Model_Reader r;
        benchmark::DoNotOptimize(r.mmap_read(path.c_str()).size());
    }
}
BENCHMARK(Load_Mapped)->Unit(benchmark::kMicrosecond);

void Load_Fallback(benchmark::State& state) {
    std::string const path = model_folder() + "/feature_log_likelihood.bin";
    for (auto _ : state) {
        Recognition_Model_Reader r;
        benchmark::DoNotOptimize(r.read(path.c_str()).size());
    }
}
BENCHMARK(Load_Fallback)->Unit(benchmark::kMicrosecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
// Both benchmarks do 15,360 walks per iteration, so their plain times compare directly.
VL_BENCH_ROW("quantize, specialised vs full walk", "Quantize_Specialised", "Quantize_Full", "time", "");
VL_BENCH_ROW("specialise trees for one template", "Build", "", "time", "");
VL_BENCH_ROW("load, mapped vs read", "Load_Mapped", "Load_Fallback", "time", "");

BENCHMARK_MAIN();
