// The kernels' records filled from a loaded generator model (tools/facegen, preset "always": every
// stage-1 table cell holds 1.0). Runs only where the detection models are part of the tree and the
// generator's folders are given in FACEGEN_MODELS.

#include "core/detection/model_views.hpp"

#ifdef VL_DETECTION_MODEL_VIEWS

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/detection/models/detection_model_meta_data.hpp"
#include "core/types/pyramid_search_region.hpp"

namespace {

std::string models_dir() {
    char const* dir = std::getenv("FACEGEN_MODELS");
    return dir ? dir : "";
}

TEST(ModelViews, FirstStageOfALoadedModelKeepsScoresStrictlyAboveItsThreshold) {
    if (models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    std::string const key = "face-y0-yi60-p0-pi45-r0-ri30.3";
    Detection_Model const model(*Detection_Model_Meta_Data::from_object_name(key), models_dir() + "/always",
                                "detection");
    Float_Matrix image(200, 160);
    std::mt19937 rng(3);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 200; ++x)
            image(y, x) = float(std::uniform_int_distribution<int>(0, 255)(rng));
    Wavelet_Transform transform;
    transform.create(image, SYMMETRIC_4_4, CRITICAL_SAMPLING, 2);

    first_stage_view_t stage = make_first_stage_view(model.stages[1]);
    ASSERT_GE(stage.feature_count, 1);
    int const cells = stage.feature.log_likelihood.width() * stage.feature.log_likelihood.height();
    Rect_Generic<int> const scan =
        first_stage_scan_rect(transform.levels[1].ll.get_rect(), stage.region, unbounded_region);
    ASSERT_FALSE(scan.is_empty());

    stage.ll_threshold = float(cells); // every score equals it: none passes
    EXPECT_EQ(evaluate_first_stage(stage, transform, unbounded_region).candidates.size(), 0);
    stage.ll_threshold = float(cells) - 0.5f;
    Candidate_Set const all = evaluate_first_stage(stage, transform, unbounded_region);
    ASSERT_EQ(all.candidates.size(), scan.width * scan.height);
    EXPECT_EQ(all.candidates[0].score, float(cells));

    Array_List<Detected_Object> const detections = candidates_to_detections(all, model, 0, 4);
    ASSERT_EQ(detections.count(), all.candidates.size());
    EXPECT_EQ(detections[0].model_name, key);
    EXPECT_EQ(detections[0].model_category, 2);
    EXPECT_EQ(detections[0].source_model, &model);
    EXPECT_EQ(detections[0].width, model.window_width);
}

} // namespace

#endif
