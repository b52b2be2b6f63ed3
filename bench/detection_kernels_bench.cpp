// The cascade stage kernels on one 640 x 480 pyramid level (positions or candidates per second) and the
// arbitrator on 20 000 hits. Synthetic features, of the shapes the search evaluates: a first stage of
// one and of three coefficients over a 6 x 8 table grid, and later-stage features of 3 (weighted and raw),
// 8 and 16 coefficients over every resolution-2 position of the level. Model stages: every stage of the
// frontal face model of the generator's bench preset (trained-cascade sizes), loaded by the model manager;
// the folder is generated once into the build tree (bench/facegen_bench_models/full, shared with the
// loading benchmark) with Debian's Python: tools/facegen/facegen.py detection --default bench.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "core/detection/arbitrator.hpp"
#include "core/detection/model_views.hpp"
#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/stage_evaluation.hpp"
#include "core/types/pyramid_search_region.hpp"

namespace {

// The fixed seed repeats the same sequence in each run of the program, but all helpers draw from
// this one generator. The data a benchmark gets therefore depends on which calls came before it,
// so filtering or reordering benchmarks changes it.
std::mt19937 rng(105);

float uniform(float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng);
}

Float_Matrix const& level_image() {
    static Float_Matrix const image = [] {
        // The constructor takes width then height, while elements are addressed as (y, x). The
        // waves swing by at most 60 and the noise by 20 around 128, so values stay within about 48
        // to 208.
        Float_Matrix m(640, 480);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                m(y, x) = 128.0f + 60.0f * std::sin(float(x) * 0.05f) * std::cos(float(y) * 0.07f) +
                          uniform(-20, 20);
        return m;
    }();
    return image;
}

// The level's transform in a stage's sampling.
Wavelet_Transform const& level_transform(int sampling = CRITICAL_SAMPLING) {
    // Each sampling is transformed once and then kept. Inserting into a std::map leaves existing
    // elements in place, so a reference returned earlier stays valid when another sampling is
    // added; BM_model_stage holds one across a second call.
    static std::map<int, Wavelet_Transform> transforms;
    auto found = transforms.find(sampling);
    if (found == transforms.end()) {
        found = transforms.emplace(sampling, Wavelet_Transform()).first;
        found->second.create(level_image(), SYMMETRIC_4_4, sampling, 2);
    }
    return found->second;
}

// Makes a threshold list by drawing n values and sorting them. The n sorted thresholds divide the
// axis into n + 1 bins, which is what the table sizes in the callers are based on.
Array<float> ascending(int n, float lo, float hi) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (float& x : v)
        x = uniform(lo, hi);
    std::sort(v.begin(), v.end());
    Array<float> a(n);
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

// Builds one random score table per cell of the range, each indexed from lo to hi with both ends
// included. The cells are addressed by the range's own coordinates, so a range need not start at
// 0.
Matrix<Ranged_Array<float>> tables(Rect_Generic<int> const& range, int lo, int hi) {
    Matrix<Ranged_Array<float>> m(range);
    for (int y = range.y; y < range.y + range.height; ++y)
        for (int x = range.x; x < range.x + range.width; ++x) {
            Ranged_Array<float> t(lo, hi);
            for (int i = lo; i <= hi; ++i)
                t[i] = uniform(-1, 1);
            m(y, x) = t;
        }
    return m;
}

Array<wavelet_extraction_t> extractions(int n, bool first_stage) {
    Array<wavelet_extraction_t> a(n);
    for (wavelet_extraction_t& e : a) {
        e.weight = uniform(0.5f, 1.5f);
        e.level = std::uniform_int_distribution<int>(1, 2)(rng);
        e.band = std::uniform_int_distribution<int>(0, 3)(rng);
        e.offset = {std::uniform_int_distribution<int>(0, 5)(rng),
                    std::uniform_int_distribution<int>(0, 5)(rng)};
        // In a critically sampled transform a level-1 band has twice as many positions along each
        // axis as a level-2 band. A first-stage coefficient on level 1 therefore steps by 2 for
        // each step on the level-2 grid, and the others step by 1.
        e.position_scale = first_stage && e.level == 1 ? 2 : 1;
        if (!first_stage) e.level = 2; // critically sampled level-2 grid = the resolution-2 grid
    }
    return a;
}

// Builds a stage with a single feature, for n of 1 or 3. One coefficient gets 12 thresholds and so
// 13 bins; three get 4 thresholds each, so 5 bins each and 5 * 5 * 5 = 125 combinations. The table
// bounds below must follow these counts.
first_stage_view_t first_stage(int n) {
    first_stage_view_t s;
    s.feature_count = 1;
    s.feature.extractions = extractions(n, true);
    Array<Array<float>> lists(n == 1 ? 1 : 3);
    for (auto& l : lists)
        l = ascending(n == 1 ? 12 : 4, -200, 200);
    s.feature.thresholds = lists;
    // The 6 x 8 cells match the 24 x 32 region at 4 pixels per cell, so the two have to change
    // together.
    s.feature.position_range = {0, 0, 6, 8};
    s.feature.log_likelihood = tables(s.feature.position_range, 1, n == 1 ? 13 : 125);
    s.region = {0, 0, 24, 32};
    // Table values lie between -1 and 1, far below this threshold, so the random draws do not
    // influence how a position compares with it.
    s.ll_threshold = 1e9f;
    return s;
}

// Builds a feature for one of the two quantizers, filling only the fields of the chosen kind. The
// raw flag matters in the projected scalar case alone.
feature_view_t later_feature(int kind, int n, bool raw = false) {
    feature_view_t f;
    f.quantizer_type = static_cast<quantizer_kind_t>(kind);
    f.extractions = extractions(n, false);
    // A single cell means that one table serves every position.
    f.position_range = {0, 0, 1, 1};
    if (kind == PROJECTED_SCALAR_QUANTIZER) {
        // Only the first weight is set to exactly 1; the other extractions keep their random
        // weights. This is all that sets the raw variant apart from the weighted one.
        if (raw) f.extractions[0].weight = 1.0f;
        Array<Array<float>> lists(3), rows(3);
        for (int k = 0; k < 3; ++k) {
            lists[k] = ascending(4, -300, 300);
            // Each of the three lists is paired with a row of n projection weights. Four
            // thresholds per list again give 125 combinations, hence the table from 1 to 125.
            rows[k] = Array<float>(n);
            for (float& w : rows[k])
                w = uniform(-1, 1);
        }
        f.thresholds = lists;
        f.projections = rows;
        f.log_likelihood = tables(f.position_range, 1, 125);
    } else {
        std::vector<it2_node_t> nodes;
        // A full threshold tree of depth 5 over the first ranks.
        for (int i = 0; i < 63; ++i) {
            it2_node_t node;
            // The 63 nodes are 31 inner nodes followed by 32 leaves, in level order.
            bool const leaf = i >= 31;
            node.type = leaf ? 0 : 2;
            // The remainder keeps the rank below the number of coefficients: with n = 8, node 8
            // uses rank 0 again.
            node.rank = std::uint8_t(i % n);
            // Leaves carry the values 31 to 62, all inside the table built below for 0 to 63.
            node.value = std::uint16_t(i);
            // The offset is relative to the node. In level order the children of node i are 2i + 1
            // and 2i + 2, so the first lies i + 1 further on: node 3 leads to 7 and 8, and node 30
            // to 61 and 62, the last two.
            node.child_offset = std::uint16_t(leaf ? 0 : i + 1);
            node.threshold = uniform(0, 200);
            nodes.push_back(node);
        }
        f.nodes = Array<it2_node_t>(int(nodes.size()));
        std::copy(nodes.begin(), nodes.end(), f.nodes.begin());
        f.normalize = true;
        f.means = Array<float>(n);
        f.scales = Array<float>(n);
        for (int i = 0; i < n; ++i)
            f.means[i] = uniform(-10, 10), f.scales[i] = uniform(0.5f, 2);
        // The projection is a full n x n matrix, so its entries grow with the square of n: 64 for
        // 8 coefficients and 256 for 16.
        f.projection = Float_Matrix(Rect_Generic<int>{0, 0, n, n});
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                f.projection(j, i) = uniform(-1, 1);
        f.log_likelihood = tables(f.position_range, 0, 63);
    }
    return f;
}

// Lists the positions row by row. Synthetic offsets reach at most 5, so requiring x + 6 and y + 6
// not to pass the last position keeps every coefficient read inside the grid.
Candidate_Set every_position() {
    Rect_Generic<int> const ll = level_transform().levels[1].ll.get_rect();
    Array_List<Candidate> list(0);
    for (int y = ll.y; y + 6 <= ll.last_y(); ++y)
        for (int x = ll.x; x + 6 <= ll.last_x(); ++x)
            list.append(Candidate{x, y, 0.0f, 2});
    return Candidate_Set(list, 2);
}

void BM_first_stage(benchmark::State& state) {
    first_stage_view_t const s = first_stage(int(state.range(0)));
    Wavelet_Transform const& t = level_transform();
    // Takes the same region and bounds as the evaluation in the loop, so that the item count is
    // the number of positions scanned and not the size of the whole grid.
    Rect_Generic<int> const scan =
        first_stage_scan_rect(t.levels[1].ll.get_rect(), s.region, unbounded_region);
    for (auto _ : state)
        benchmark::DoNotOptimize(evaluate_first_stage(s, t, unbounded_region));
    state.SetItemsProcessed(state.iterations() * std::int64_t(scan.width) * scan.height);
    state.SetLabel("positions");
}
BENCHMARK(BM_first_stage)->Arg(1)->Arg(3);

void BM_feature_kernel(benchmark::State& state) {
    int const n = int(state.range(0));
    bool const raw = state.range(1) != 0;
    // The coefficient count also picks the quantizer: 3 means projected scalar, 8 and 16 mean the
    // integer tree. That is why only 3 is registered with the raw flag.
    feature_view_t const f =
        later_feature(n == 3 ? PROJECTED_SCALAR_QUANTIZER : INTEGER_TREE_2_QUANTIZER, n, raw);
    // The set is built once and nothing restores it between iterations, so whatever the kernel
    // changes in it carries over to the next one.
    Candidate_Set set = every_position();
    corrections_t corrections(set.candidates.size());
    for (auto& c : corrections)
        c.value[0] = c.value[1] = 1.0f;
    for (auto _ : state)
        add_feature_scores(set, f, level_transform(), corrections);
    state.SetItemsProcessed(state.iterations() * set.candidates.size());
    state.SetLabel(raw ? "candidates, raw path" : "candidates");
}
BENCHMARK(BM_feature_kernel)->Args({3, 0})->Args({3, 1})->Args({8, 0})->Args({16, 0});

// Generates the model folder if needed and loads the model on the first call only; later calls
// return the same object. Callers fetch it before their timed loops, so neither step is measured.
Detection_Model const& bench_model() {
    static Detection_Model const* const model = [] {
        std::string const folder = std::string(VL_BINARY_DIR) + "/bench/facegen_bench_models/full";
        struct stat st;
        // The manifest alone decides whether the folder counts as present. After a change to the
        // generator, the folder has to be removed for new models to be made.
        if (stat((folder + "/manifest.json").c_str(), &st) != 0) {
            // VL_SOURCE_DIR is joined to its neighbours by literal concatenation, so it must be
            // defined as a string literal. Only standard output is discarded; the generator's
            // error messages still appear.
            std::string const command = "/usr/bin/python3 " VL_SOURCE_DIR
                                        "/tools/facegen/facegen.py detection --default bench --layout full "
                                        "--out " +
                                        folder + " > /dev/null";
            if (std::system(command.c_str()) != 0) std::abort();
        }
        return Detection_Model_Manager::instance(folder, "detection")
            .get_model("face-y0-yi60-p0-pi45-r0-ri30.3");
    }();
    return *model;
}

// Stage 1 of the model at every position of the level (every position passes: each cell adds 1.0).
void BM_model_first_stage(benchmark::State& state) {
    // The view is made once, outside the loop, so only the evaluation is timed. The transform must
    // use the stage's own sampling, unlike the synthetic case, which takes the default.
    first_stage_view_t const s = make_first_stage_view(bench_model().stages[1]);
    Wavelet_Transform const& t = level_transform(s.sampling);
    Rect_Generic<int> const scan =
        first_stage_scan_rect(t.levels[1].ll.get_rect(), s.region, unbounded_region);
    for (auto _ : state)
        benchmark::DoNotOptimize(evaluate_first_stage(s, t, unbounded_region));
    state.SetItemsProcessed(state.iterations() * std::int64_t(scan.width) * scan.height);
    state.SetLabel("positions");
}
BENCHMARK(BM_model_first_stage);

// One later stage of the model: all its features over every resolution-2 position whose window lies in
// the level, brought to the stage's resolution as the search does. Items are candidates.
void BM_model_stage(benchmark::State& state) {
    Detection_Model const& model = bench_model();
    int const number = int(state.range(0));
    // end() is treated as the last valid stage number. The registered range is fixed at 2 to 5
    // whatever the model holds, so a missing stage is reported here; SkipWithError does not leave
    // the function, hence the return.
    if (number > model.stages.end()) {
        state.SkipWithError("the model has fewer stages");
        return;
    }
    Stage_Model const& stage = model.stages[number];
    std::vector<feature_view_t> features;
    // Totals the table positions of all features, for the label only.
    int cells = 0;
    for (int i = 0; i < stage.features.size(); ++i) {
        features.push_back(make_feature_view(stage.features[i]));
        cells += features.back().log_likelihood.width() * features.back().log_likelihood.height();
    }
    Wavelet_Transform const& t = level_transform(stage.sampling);
    // Candidates are laid out on the default critically sampled grid even when the stage uses
    // another sampling; the upsampling below then converts them.
    Rect_Generic<int> const ll = level_transform().levels[1].ll.get_rect();
    Array_List<Candidate> list(0);
    // Dividing by 4 turns pixels into resolution-2 cells: a 24-pixel window would take 6 cells,
    // the margin used in every_position.
    for (int y = ll.y; y + model.window_height / 4 <= ll.last_y(); ++y)
        for (int x = ll.x; x + model.window_width / 4 <= ll.last_x(); ++x)
            list.append(Candidate{x, y, 0.0f, 2});
    Candidate_Set set(list, 2);
    upsample_resolution(set, stage.sampling);
    // Sized after the upsampling, so that there is one entry for each candidate in the set the
    // kernels receive.
    corrections_t corrections(set.candidates.size());
    for (auto& c : corrections)
        c.value[0] = c.value[1] = 1.0f;
    for (auto _ : state)
        for (feature_view_t const& f : features)
            add_feature_scores(set, f, t, corrections);
    // A candidate counts once per iteration however many features the stage has, so the rate drops
    // as stages grow.
    state.SetItemsProcessed(state.iterations() * set.candidates.size());
    state.SetLabel(std::to_string(features.size()) + " features, " + std::to_string(cells) + " cells, " +
                   std::to_string(set.candidates.size()) + " candidates");
}
BENCHMARK(BM_model_stage)->DenseRange(2, 5)->Unit(benchmark::kMillisecond);

void BM_arbitrate(benchmark::State& state) {
    Array_List<Detected_Object> hits(0);
    // 20 000 hits: 400 faces seen at 10 levels, 5 hits each, in ascending scale order.
    std::vector<std::pair<float, float>> faces;
    for (int i = 0; i < 400; ++i)
        faces.emplace_back(uniform(0, 4000), uniform(0, 3000));
    for (int level = 0; level < 10; ++level) {
        // Four levels double the scale: level 0 gives 1, level 4 gives 2 and level 9 about 4.76.
        float const scale = std::exp2(float(level) / 4.0f);
        for (auto const& [x, y] : faces)
            for (int k = 0; k < 5; ++k) {
                Detected_Object d;
                // The scatter around a face grows with the scale, up to 4 at level 0 and up to 8
                // at level 4. Width and height stay 24 on every level; the size difference is
                // carried by scale_factor alone.
                d.x = x + uniform(-4, 4) * scale, d.y = y + uniform(-4, 4) * scale;
                d.log_likelihood = uniform(0, 10), d.scale_factor = scale;
                d.width = d.height = 24;
                d.set_model_name("face-y0-yi60-p0-pi45-r0-ri30.3");
                hits.append(d);
            }
    }
    Arbitrator const arbitrator(1.0f, 3.5f, 0.5f, 1.5f);
    for (auto _ : state)
        benchmark::DoNotOptimize(arbitrator.arbitrate(hits, 24, 24, 1.0f));
    state.SetItemsProcessed(state.iterations() * hits.count());
    state.SetLabel("hits");
}
BENCHMARK(BM_arbitrate)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
// No reference here: the side-by-side goal lies with the face detection benchmark.
VL_BENCH_ROW("first stage, coefficients", "BM_first_stage/*", "", "items_per_second", "");
VL_BENCH_ROW("feature kernel, coefficients/raw", "BM_feature_kernel/*", "", "items_per_second", "");
VL_BENCH_ROW("model first stage", "BM_model_first_stage", "", "items_per_second", "");
VL_BENCH_ROW("model stage", "BM_model_stage/*", "", "items_per_second", "");
VL_BENCH_ROW("arbitrate 20,000 hits", "BM_arbitrate", "", "time", "");

BENCHMARK_MAIN();
