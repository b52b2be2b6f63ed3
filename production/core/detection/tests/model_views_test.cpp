// The kernels' records filled from a loaded generator model (tools/facegen, preset "always": every
// stage-1 table cell holds 1.0). Runs where the generator's folders are given in FACEGEN_MODELS.

#include "core/detection/model_views.hpp"

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/models/detection_model_meta_data.hpp"
#include "core/detection/models/quantizers.hpp"
#include "core/image_transformation/wavelets.hpp"
#include "core/types/pyramid_search_region.hpp"

namespace model_views_test_cases {

namespace {

// Runs the detection kernels on random 200 x 160 images and checks their scores against values
// worked out independently. Each test loads a model from disk, turns its stages into views and
// evaluates them on a wavelet transform of the image. First-stage scoring scans positions and
// returns candidates, while later stages add feature scores to candidates that already exist. The
// transform must be made with the sampling of the stage under test, because offsets and steps
// refer to that grid. An empty result from this helper means the variable is unset or empty, and
// the tests then skip themselves.
std::string models_dir() {
    char const* dir = std::getenv("FACEGEN_MODELS");
    return dir ? dir : "";
}

TEST(ModelViews, FirstStageOfALoadedModelKeepsScoresStrictlyAboveItsThreshold) {
    if (models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    std::string const key = "face-y0-yi60-p0-pi45-r0-ri30.3";
    // The directory picks the preset: the same key loads other table contents from the "probe"
    // folder. The first argument is dereferenced at once, so the key has to be a name the metadata
    // parser accepts.
    Detection_Model const model(*Detection_Model_Meta_Data::from_object_name(key), models_dir() + "/always",
                                "detection");
    Float_Matrix image(200, 160);
    // The fixed seed gives the same image on every run with one standard library, so a failure can
    // be repeated.
    std::mt19937 rng(3);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 200; ++x)
            image(y, x) = float(std::uniform_int_distribution<int>(0, 255)(rng));
    Wavelet_Transform transform;
    transform.create(image, SYMMETRIC_4_4, CRITICAL_SAMPLING, 2);

    // Stages are numbered from 1, so index 1 is the first stage. The view is a local, changeable
    // record: the test overwrites its threshold below while the model stays const.
    first_stage_view_t stage = make_first_stage_view(model.stages[1]);
    ASSERT_GE(stage.feature_count, 1);
    // With 1.0 in every cell, a position's score is the number of cells, whatever the image holds.
    // A table of 6 by 4 cells would give 24 everywhere.
    int const cells = stage.feature.log_likelihood.width() * stage.feature.log_likelihood.height();
    // The scan rectangle holds the positions the first stage visits on the level 2 low-pass band
    // (levels counts from 0). Its area is the number of candidates expected when every position
    // passes.
    Rect_Generic<int> const scan =
        first_stage_scan_rect(transform.levels[1].ll.get_rect(), stage.region, unbounded_region);
    ASSERT_FALSE(scan.is_empty());

    stage.ll_threshold = float(cells); // every score equals it: none passes
    EXPECT_EQ(evaluate_first_stage(stage, transform, unbounded_region).candidates.size(), 0);
    // Scores are whole numbers, so half a unit below the common score lets every position through.
    stage.ll_threshold = float(cells) - 0.5f;
    Candidate_Set const all = evaluate_first_stage(stage, transform, unbounded_region);
    ASSERT_EQ(all.candidates.size(), scan.width * scan.height);
    // Exact comparison is sound here because adding 1.0 repeatedly is exact in a float up to 2^24.
    EXPECT_EQ(all.candidates[0].score, float(cells));

    Array_List<Detected_Object> const detections = candidates_to_detections(all, model, 0, 4);
    ASSERT_EQ(detections.count(), all.candidates.size());
    EXPECT_EQ(detections[0].model_name, key);
    EXPECT_EQ(detections[0].model_category, 2);
    // Detections carry a pointer to the model, not a copy, so the model has to outlive them.
    EXPECT_EQ(detections[0].source_model, &model);
    EXPECT_EQ(detections[0].width, model.window_width);
}

// Maps an extraction's level and band numbers to a coefficient matrix. Levels count from 1 and
// bands from 0 in the order hh, hl, lh, ll, so level 2 with band 3 is levels[1].ll. The result
// refers into the transform, which must stay alive while it is used.
Float_Matrix const& band_of(Wavelet_Transform const& t, int level, int band) {
    Wavelet_Level const& l = t.levels[std::size_t(level - 1)];
    Float_Matrix const* const bands[4] = {&l.hh, &l.hl, &l.lh, &l.ll};
    return *bands[band];
}

// The generator's "probe" preset: every later stage holds one feature of every shape the kernels
// evaluate, each with a table whose value at index q is q. The kernels' increments must be the quantized
// values that the model's own quantizers give for the same coefficient values.
TEST(ModelViews, KernelsAddTheQuantizedValuesOfTheModelsOwnQuantizers) {
    if (models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    Detection_Model const model(
        *Detection_Model_Meta_Data::from_object_name("face-y0-yi60-p0-pi45-r0-ri30.3"),
        models_dir() + "/probe", "detection");
    Float_Matrix image(200, 160);
    std::mt19937 rng(11);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 200; ++x)
            image(y, x) = float(std::uniform_int_distribution<int>(0, 255)(rng));

    int checked = 0;
    // end() is the last valid stage number, hence the inclusive comparison. Stage 1 is left out
    // because it goes through the first-stage view instead.
    for (int number = 2; number <= model.stages.end(); ++number) {
        Stage_Model const& stage = model.stages[number];
        // The expected values below include no lighting normalisation, so normalised stages cannot
        // be compared this way.
        if (stage.normalized) continue;
        int const s = stage.sampling;
        // Candidate resolution follows the sampling: 2 for critical, 1 for L2 overcomplete, 0
        // otherwise. Candidates and the set that holds them must be given the same value.
        int const r = s == CRITICAL_SAMPLING ? 2 : s == L2_OVERCOMPLETE ? 1 : 0;
        Wavelet_Transform transform;
        transform.create(image, SYMMETRIC_4_4, s, 2);
        Array_List<Candidate> list(0);
        // Rows 2, 5, 8 and columns 2, 4, 6, 8 give 12 candidates, kept off the border so that
        // offsets have some room.
        for (int y = 2; y <= 8; y += 3)
            for (int x = 2; x <= 8; x += 2)
                list.append(Candidate{x, y, 0.0f, r});
        // There is one correction record per candidate, matched by index. Its two values differ,
        // so reading the wrong lighting slot changes the result.
        corrections_t corrections(list.count());
        for (auto& c : corrections)
            c.value[0] = std::uniform_real_distribution<float>(0.5f, 1.5f)(rng),
            c.value[1] = std::uniform_real_distribution<float>(0.5f, 1.5f)(rng);

        for (int i = 0; i < stage.features.size(); ++i) {
            Detection_Feature const& f = stage.features[i];
            // Copying a list shares its buffer, and scoring adds to the candidates in place.
            // Without the deep copy, the scores of one feature would carry over into the next.
            Candidate_Set set(list.deep_copy(), r);
            add_feature_scores(set, make_feature_view(f), transform, corrections);
            int const n = f.extractions.size();
            int const kind = f.quantizer->get_type();
            // A projected scalar feature with three extractions and a first weight of exactly 1 is
            // expected to use plain samples, with neither weight nor lighting correction applied.
            bool const raw = kind == PROJECTED_SCALAR_QUANTIZER && n == 3 && f.extractions[0].weight == 1.0f;
            // The first extraction's lighting index serves for all extractions of the feature.
            int const slot = f.extractions[0].lighting_index;
            for (int c = 0; c < set.candidates.size(); ++c) {
                Candidate const& cand = set.candidates[c];
                std::vector<float> values(static_cast<std::size_t>(n));
                for (int k = 0; k < n; ++k) {
                    auto const& e = f.extractions[k];
                    // Scalar and tree features read at the candidate's own coordinates. Projected
                    // ones scale the coordinates by a power of two: in the raw case a candidate at
                    // resolution 2 read from a band at resolution 1 uses step 2, so x = 4 becomes
                    // column 8 before the offset.
                    int step = 1;
                    if (kind == PROJECTED_SCALAR_QUANTIZER)
                        step = raw ? 1 << (r - get_resolution(s, e.level)) : 1 << (r + s - 3);
                    float const sample = band_of(transform, e.level, e.band)(cand.y * step + e.offset.y,
                                                                             cand.x * step + e.offset.x);
                    values[std::size_t(k)] = raw ? sample : e.weight * corrections[c].value[slot] * sample;
                }
                int expected = 0;
                // The type tag decides the cast, and static_cast does not check it, so tag and
                // class must agree. The scalar quantizer is passed a count of 1 and the others all
                // n values.
                if (kind == SCALAR_QUANTIZER)
                    expected = static_cast<Scalar_Quantizer const&>(*f.quantizer).quantize(values.data(), 1);
                else if (kind == PROJECTED_SCALAR_QUANTIZER)
                    expected = static_cast<Projected_Scalar_Quantizer const&>(*f.quantizer)
                                   .quantize(values.data(), n);
                else
                    expected =
                        static_cast<Integer_Tree_2_Quantizer const&>(*f.quantizer).quantize(values.data(), n);
                // Candidates start at 0 and the table value at index q is q, so the score after
                // one feature is the quantized index itself.
                EXPECT_EQ(cand.score, float(expected)) << "stage " << number << " feature " << i << " kind "
                                                       << kind << " N " << n << " candidate " << c;
                ++checked;
            }
        }
    }
    // Guards against a run that passes because nothing was compared. At 12 candidates per feature,
    // at least 9 features must have been evaluated.
    EXPECT_GT(checked, 100);
}

// Both threshold rules on a model the manager loads (preset "always": every stage-1 cell adds 1.0, every
// later stage one 1 x 1 table of 64.0): a first-stage score equal to the stage's threshold is dropped, a
// later-stage score equal to its threshold is kept.
TEST(ModelViews, ManagerModelDropsStageOneScoresAtItsThresholdAndKeepsLaterScoresAtTheirs) {
    if (models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    Detection_Model_Manager& manager =
        Detection_Model_Manager::instance(models_dir() + "/always", "detection");
    manager.set_models_directory(models_dir() + "/always");
    std::string const key = "face-y0-yi60-p0-pi45-r0-ri30.3";
    Detection_Model const* const model = manager.get_model(key);
    ASSERT_NE(model, nullptr);
    // A repeated request must return the same object, since detections compare and keep model
    // addresses.
    EXPECT_EQ(manager.get_model(key), model);

    Float_Matrix image(200, 160);
    std::mt19937 rng(5);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 200; ++x)
            image(y, x) = float(std::uniform_int_distribution<int>(0, 255)(rng));

    // Stage 1: the score of every position is the number of table cells.
    Wavelet_Transform first;
    first.create(image, SYMMETRIC_4_4, CRITICAL_SAMPLING, 2);
    first_stage_view_t stage = make_first_stage_view(model->stages[1]);
    ASSERT_GE(stage.feature_count, 1);
    float const sum = float(stage.feature.log_likelihood.width() * stage.feature.log_likelihood.height());
    Rect_Generic<int> const scan =
        first_stage_scan_rect(first.levels[1].ll.get_rect(), stage.region, unbounded_region);
    ASSERT_FALSE(scan.is_empty());
    stage.ll_threshold = sum;
    EXPECT_EQ(evaluate_first_stage(stage, first, unbounded_region).candidates.size(), 0)
        << "a first-stage score equal to the threshold must not pass";
    // The largest float below the sum is the tightest threshold that a score equal to the sum can
    // still exceed.
    stage.ll_threshold = std::nextafter(sum, -1.0f);
    Candidate_Set const passed = evaluate_first_stage(stage, first, unbounded_region);
    ASSERT_EQ(passed.candidates.size(), scan.width * scan.height)
        << "every score lies just above the threshold";
    Array_List<Detected_Object> const detections = candidates_to_detections(passed, *model, 0, 4);
    ASSERT_EQ(detections.count(), passed.candidates.size());
    EXPECT_EQ(detections[0].source_model, model);

    // The first later stage the kernels evaluate without lighting normalisation: every candidate scores
    // the one table value, 64, and a threshold at exactly that score keeps them all.
    int number = 2;
    // The bound is tested first, so no stage past the end is read. If every later stage is
    // normalised, number ends one past the last and the assertion below stops the test.
    while (number <= model->stages.end() && model->stages[number].normalized)
        ++number;
    ASSERT_LE(number, model->stages.end()) << "no unnormalised later stage";
    Stage_Model const& later = model->stages[number];
    int const s = later.sampling;
    int const r = s == CRITICAL_SAMPLING ? 2 : s == L2_OVERCOMPLETE ? 1 : 0;
    Wavelet_Transform transform;
    transform.create(image, SYMMETRIC_4_4, s, 2);
    Array_List<Candidate> list(0);
    for (int y = 2; y <= 8; y += 2)
        for (int x = 2; x <= 8; x += 2)
            list.append(Candidate{x, y, 0.0f, r});
    corrections_t corrections(list.count());
    // Factors of 1 leave the samples unscaled. The score would not change anyway, because a 1 x 1
    // table has a single value to give.
    for (auto& c : corrections)
        c.value[0] = c.value[1] = 1.0f;
    Candidate_Set set(list.deep_copy(), r);
    // All features of the stage add into the same set, unlike the probe test, which scores each
    // feature on a fresh copy.
    for (int i = 0; i < later.features.size(); ++i)
        add_feature_scores(set, make_feature_view(later.features[i]), transform, corrections);
    ASSERT_GT(set.candidates.size(), 0);
    float const score = set.candidates[0].score;
    EXPECT_EQ(score, 64.0f);
    for (int c = 0; c < set.candidates.size(); ++c)
        EXPECT_EQ(set.candidates[c].score, score) << "candidate " << c;
    EXPECT_EQ(threshold_candidates(set, score).candidates.size(), set.candidates.size())
        << "a later-stage score equal to the threshold must pass";
    // The next float above 64 is already too high for every candidate, which together with the
    // check before it fixes the comparison as greater than or equal.
    EXPECT_EQ(threshold_candidates(set, std::nextafter(score, 128.0f)).candidates.size(), 0);
}

} // namespace

} // namespace model_views_test_cases
