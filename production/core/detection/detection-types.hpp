#pragma once

// The detection record of a context, the pruning levels of its face search and the tracker's parameter
// presets that the public tracking settings choose from. The record is the detectors' own settings record:
// a context fills one and each detector receives a copy.

#include "core/detection/detection_parameters.hpp"
#include "core/detection/threaded/combined_face_detector.hpp"
#include "core/general/exception.hpp"
#include "core/tracking/tracker.hpp"

using Detection_Parameters = Combined_Face_Detector::settings_t;

// Levels 0 (no pruning, the record's defaults) to 7 (the most aggressive); any other level raises
// ERR_UNIMPLEMENTED. Each level fixes the levels per octave, the early stop and the coarse-to-fine pass.
inline void set_search_pruning_aggressiveness(detection_parameters_t& parameters, int level) {
    struct level_t {
        int levels_per_octave;
        bool use_tdsc;
        float tdsc_threshold;
        int tdsc_levels;
        bool use_c2f;
        int c2f_levels;
        int c2f_radius;
    };
    static constexpr level_t levels[] = {
        {4, false, 3.0f, 5, false, 1, 8}, {4, false, 3.0f, 5, true, 1, 8}, {4, true, 3.0f, 5, true, 1, 8},
        {4, true, 3.0f, 4, true, 1, 8},   {4, true, 2.0f, 4, true, 1, 8},  {3, true, 2.0f, 3, true, 3, 12},
        {3, true, 2.0f, 3, true, 1, 8},   {2, true, 2.0f, 2, true, 1, 8},
    };
    if (level < 0 || level > 7) {
        VMK_RAISE_IN(ERR_UNIMPLEMENTED, "set_search_pruning_aggressiveness");
    }
    level_t const& chosen = levels[level];
    parameters.search_region.set_lpo(chosen.levels_per_octave);
    parameters.use_tdsc = chosen.use_tdsc;
    parameters.tdsc_threshold = chosen.tdsc_threshold;
    parameters.tdsc_levels = chosen.tdsc_levels;
    parameters.use_c2f = chosen.use_c2f;
    parameters.c2f_levels = chosen.c2f_levels;
    parameters.c2f_radius = chosen.c2f_radius;
}

// The tracker's parameter blocks by preset number. Only the numbers the context asks for have a meaning;
// an unknown number gives the first preset of the block (the last block: everything off).
namespace tracking_presets {

inline Tracker::instance_params_t instance_params(int preset) {
    Tracker::instance_params_t block; // preset 0
    if (preset >= 1 && preset <= 3) {
        block.limit_yaw = true;
        block.max_yaw = 18.0f + 6.0f * static_cast<float>(preset - 1);
    } else if (preset >= 4 && preset <= 8) {
        static constexpr float weights[5][2] = {
            {1.0f, 0.0f}, {0.8f, 0.2f}, {0.5f, 0.5f}, {0.2f, 0.8f}, {0.0f, 1.0f}};
        block.scale_weight = weights[preset - 4][0];
        block.confidence_weight = weights[preset - 4][1];
    }
    return block;
}

inline Tracker::lattice_params_t lattice_params(int preset) {
    Tracker::lattice_params_t block; // preset 0
    if (preset == 1) {
        block.max_frame_gap = 0;
    } else if (preset == 2) {
        block.unimplemented_completion_option = true;
    }
    return block;
}

inline Tracker::cutoff_params_t cutoff_params(int preset) {
    Tracker::cutoff_params_t block; // presets 0 and 1
    auto set_thresholds = [&block](float c1, float c2, float e1, float e2, float weight, float high) {
        block.confirm_threshold_1 = c1;
        block.confirm_threshold_2 = c2;
        block.end_threshold_1 = e1;
        block.end_threshold_2 = e2;
        block.min_weight = weight;
        block.high_confidence_threshold = high;
    };
    if (preset >= 2 && preset <= 6) {
        set_thresholds(1.0f, 200.0f, 0.5f, 100.0f, 0.5f, 1.5f);
        block.confidence_offset = 1.0f + 0.25f * static_cast<float>(preset - 2);
    } else if (preset >= 7 && preset <= 11) {
        set_thresholds(1.5f, 750.0f, 0.7f, 200.0f, 0.7f, 2.5f);
        block.confidence_offset = 1.0f - 0.25f * static_cast<float>(preset - 7);
    }
    return block;
}

inline Tracker::smoothing_params_t smoothing_params(int preset) {
    Tracker::smoothing_params_t block; // presets 0 and 4: only the first switch, on
    if (preset >= 1 && preset <= 3) {
        static constexpr int radii[3][3] = {{3, 3, 1}, {5, 5, 2}, {15, 15, 2}};
        Tracker::smoothing_channel_t* channels[3] = {&block.pose_smoothing, &block.scale_smoothing,
                                                     &block.position_smoothing};
        block.smoothing_disabled = false;
        for (int i = 0; i < 3; ++i) {
            *channels[i] = Tracker::smoothing_channel_t{false, radii[preset - 1][i], 1.0f, 1.0f, 1.0f};
        }
    }
    return block;
}

inline Tracker::merge_params_t merge_params(int preset) {
    if (preset == 0) {
        return {true, 0, 0.0f, 0.0f};
    }
    if (preset == 1) {
        return {false, 100, 0.5f, 4.0f};
    }
    return {false, 0, 0.0f, 0.0f};
}

} // namespace tracking_presets
