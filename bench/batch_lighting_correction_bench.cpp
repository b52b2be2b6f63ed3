// Lighting-correction factors of 10,000 candidate windows of one detection stage on a 640 x 480 image:
// the batch with the frontal face detector's stage 4 (global_correction_1) and with a global_correction_2
// stage over {9, 11, 12, 22} (unrolled maxima), beside the same maxima taken by cv::minMaxLoc per window
// and by the general loop per window.

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <opencv2/core.hpp>

#include "core/detection/models/detection_model_meta_data.hpp"
#include "core/image_transformation/batch_lighting_correction.hpp"

namespace {

using Rect = Rect_Generic<int>;
using Stage = Detection_Model_Meta_Data::stage_meta_data_t;

constexpr int image_width = 640;
constexpr int image_height = 480;
constexpr int candidate_count = 10000;
Rect const region{9, 11, 12, 22};

struct fixture {
    Float_Matrix image;
    cv::Mat cv_image;
    Array<Candidate> candidates;
};

fixture const& data() {
    static fixture const f = [] {
        fixture f;
        f.image = Float_Matrix(Rect{0, 0, image_width, image_height});
        f.cv_image = cv::Mat(image_height, image_width, CV_32F);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(0.0f, 255.0f);
        for (int y = 0; y < image_height; ++y)
            for (int x = 0; x < image_width; ++x) {
                float const v = noise(rng);
                f.image(y, x) = v;
                f.cv_image.at<float>(y, x) = v;
            }
        // Windows of 32 x 40 with a spare column and row, so that every candidate is corrected.
        std::uniform_int_distribution<int> xs(0, image_width - 34), ys(0, image_height - 42);
        f.candidates = Array<Candidate>(candidate_count);
        for (int i = 0; i < candidate_count; ++i)
            f.candidates[i] = Candidate{xs(rng), ys(rng), 0.0f, 0};
        return f;
    }();
    return f;
}

Stage type_2_stage() {
    Stage s;
    s.region = Rect{0, 0, 32, 40};
    s.lighting_correction = global_correction_2;
    s.correction_region = region;
    return s;
}

void BM_batch_type_1_face_row_1_stage_4(benchmark::State& state) {
    fixture const& f = data();
    Stage const stage =
        Detection_Model_Meta_Data::from_object_name("face-y0-yi60-p0-pi45-r0-ri30.3")->stages[3];
    for (auto _ : state)
        benchmark::DoNotOptimize(
            lighting_correction::compute_candidate_correction_values(f.image, f.candidates, stage));
    state.SetItemsProcessed(state.iterations() * candidate_count);
}
BENCHMARK(BM_batch_type_1_face_row_1_stage_4);

void BM_batch_type_2_unrolled(benchmark::State& state) {
    fixture const& f = data();
    Stage const stage = type_2_stage();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            lighting_correction::compute_candidate_correction_values(f.image, f.candidates, stage));
    state.SetItemsProcessed(state.iterations() * candidate_count);
}
BENCHMARK(BM_batch_type_2_unrolled);

void BM_type_2_general_loop(benchmark::State& state) {
    fixture const& f = data();
    std::vector<lighting_correction::correction_t> out(candidate_count);
    for (auto _ : state) {
        for (int i = 0; i < candidate_count; ++i)
            out[i] = lighting_correction::compute_global_correction_2(f.image, f.candidates[i].x,
                                                                      f.candidates[i].y, region);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * candidate_count);
}
BENCHMARK(BM_type_2_general_loop);

void BM_type_2_cv_minMaxLoc(benchmark::State& state) {
    fixture const& f = data();
    std::vector<lighting_correction::correction_t> out(candidate_count);
    for (auto _ : state) {
        for (int i = 0; i < candidate_count; ++i) {
            cv::Rect const r(f.candidates[i].x + region.x, f.candidates[i].y + region.y, region.width,
                             region.height);
            double max_value = 0.0;
            cv::minMaxLoc(f.cv_image(r), nullptr, &max_value);
            float const factor = 255.0f / std::max(64.0f, float(max_value));
            out[i] = lighting_correction::correction_t{{factor, factor}};
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * candidate_count);
}
BENCHMARK(BM_type_2_cv_minMaxLoc);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
VL_BENCH_ROW("type 2 unrolled vs cv::minMaxLoc", "BM_batch_type_2_unrolled", "BM_type_2_cv_minMaxLoc", "items_per_second", "");
VL_BENCH_ROW("type 2 unrolled vs general loop", "BM_batch_type_2_unrolled", "BM_type_2_general_loop", "items_per_second", "");
VL_BENCH_ROW("type 1, face stage 4", "BM_batch_type_1_face_row_1_stage_4", "", "items_per_second", "");

BENCHMARK_MAIN();
