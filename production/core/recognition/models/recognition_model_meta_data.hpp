#pragma once

// The built-in catalogue of the nine recognition models: for each, its name (also its folder name and the
// model name its templates carry), the yaw categories of its two compared faces, whether either face is
// mirrored, whether the two are interchangeable, the final score map, and per stage the rejection
// threshold, the weight and each face's extraction recipe.
//
// The records are built during static initialisation, before any caller runs, and only read afterwards;
// from_name needs no lock. Every argument block has lists of its own.

#include <cstdint>
#include <string>

#include "core/types/array_list.hpp"
#include "core/types/rect.hpp"

struct Recognition_Model_Meta_Data {
    // One stage's extraction recipe for one face.
    struct argument_meta_data_t {
        std::int32_t extraction_type = 0; // 0 is the only kind
        std::int32_t wavelet_type = 0;
        std::int32_t num_levels = 0;                       // wavelet levels; entries of level_weights used
        Array_List<Point_Generic<float>> reference_points; // where the landmarks should fall, in order
        Array_List<float> centre_weights;                  // one per landmark
        Array_List<float> scale_weights;
        Array_List<float> rotation_weights;
        float scale_factor = 0.0f;
        float offset_x = 0.0f;
        float offset_y = 0.0f;
        std::int32_t scaler_filter = 0;
        std::int32_t lighting_type = 0; // 5 or 6
        Rect_Generic<int> lighting_window;
        Rect_Generic<int> alignment_window;
        Rect_Generic<int> feature_region;
        float level_weights[10] = {};
    };

    struct stage_meta_data_t {
        float rejection_threshold = 0.0f;
        float score_weight = 0.0f;
        argument_meta_data_t arguments[2]; // object 1, object 2
    };

    std::string name;         // "face.face." and the variant
    float score_scale = 0.0f; // final score = score_scale x accumulated score - score_offset
    float score_offset = 0.0f;
    float rejected_score = 0.0f;
    std::int32_t yaw_categories[2] = {0, 0}; // 0 "Y-30" to 4 "Y+30", object 1 then object 2
    bool reflected[2] = {false, false};
    bool is_symmetric = false;
    std::int32_t num_stages = 0;
    Array_List<stage_meta_data_t> stages;

    // The record whose name equals name exactly; an unknown name raises ERR_UNIMPLEMENTED in "from_name".
    // The pointer stays valid for the life of the library.
    static Recognition_Model_Meta_Data const* from_name(std::string const& name);
    // The registry, in registration order; created empty on first use (once, whatever the threads).
    static Array_List<Recognition_Model_Meta_Data*>& get_catalogue();
    static void add_to_catalogue(Recognition_Model_Meta_Data* record);
};
