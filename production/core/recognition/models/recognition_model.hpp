#pragma once

// A recognition model: compares a face seen at one yaw category (its first face, m_object1) with a face
// seen at another (m_object2) through a cascade of stages of quantizer-tree features, read from the model's
// folder, with the catalogue's thresholds, weights, score map and each face's extraction recipe per stage.
//
// Models are built once by the model manager and then only read, by any number of threads.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "core/recognition/models/recognition_model_meta_data.hpp"
#include "core/recognition/models/recognition_model_reader.hpp"
#include "core/recognition/recognition-types.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/matrix.hpp"
#include "core/types/rect.hpp"

// Where a face's landmarks should fall and how much each one counts when a face is cut out for a
// template: the landmark alignment reads it, the model owns it. Every list has one entry per landmark, in
// the face's landmark order.
struct landmark_alignment_t {
    Array_List<Point_Generic<float>> reference_points;
    Array_List<float> centre_weights;   // for the centre
    Array_List<float> scale_weights;    // for the scale
    Array_List<float> rotation_weights; // for the angle
    float scale_factor = 1.0f;          // multiplies the scale
    // The centre relative to the reference points' weighted centre, in reference units.
    float offset_x = 0.0f;
    float offset_y = 0.0f;
};

class Recognition_Model {
  public:
    // One stage's extraction recipe for one face: copies of the catalogue's argument block.
    struct stage_metadata_t {
        std::int32_t extraction_type = 0;
        std::int32_t wavelet_type = 0;
        std::int32_t num_levels = 0;
        std::int32_t lighting_type = 0;
        Rect_Generic<int> lighting_window;
        std::int32_t scaler_filter = 0;
        Rect_Generic<int> alignment_window;
        Rect_Generic<int> feature_region;
        Array_List<Point_Generic<float>> reference_points; // shared with the catalogue
        Array_List<float> centre_weights;
        Array_List<float> scale_weights;
        Array_List<float> rotation_weights;
        float scale_factor = 0.0f;
        float offset_x = 0.0f;
        float offset_y = 0.0f;
        Array<float> level_weights; // num_levels values
        // The same points, weights, factor and offsets as the landmark alignment reads them.
        landmark_alignment_t alignment;
    };

    struct object_t {
        Array_List<stage_metadata_t> stage_metadata; // one per stage
        std::int32_t yaw_category = 0;
        bool reflected = false; // the extractor mirrors the face when a template's flag differs
    };

    // Loads the features from models_directory/subdirectory/<name>/full_model.bin, or, when that file is
    // missing or refused (any of the library's Exceptions), from feature_log_likelihood.bin beside it; the
    // older file's errors propagate. A file is refused when its stage count differs from the catalogue's or
    // its features break what extraction relies on (the older file then raises ERR_IO_ERROR in
    // "Recognition_Model").
    Recognition_Model(Recognition_Model_Meta_Data const& meta, std::string const& models_directory,
                      std::string const& subdirectory);
    virtual ~Recognition_Model();
    Recognition_Model(Recognition_Model const&) = delete;
    Recognition_Model& operator=(Recognition_Model const&) = delete;

    // Bit 0: the yaw lies in m_object1's category interval widened by the tolerance on both sides (ends
    // included); bit 1 the same for m_object2. A NaN yaw sets neither.
    int arguments_for_yaw(float yaw, float tolerance) const;

    // Fills scores over its y (row) and x (column) ranges with the score of row template y against column
    // template x, indices absolute. With upper_triangle_only only cells with x > y are computed (the others
    // end as 0). Templates must come from this model: one precode per stage, each at least as long as the
    // stage's features read (the recognizer sees to it); nothing is checked here.
    void compare_templates(Array<Recognition_Template> const& rows,
                           Array<Recognition_Template> const& columns, Float_Matrix const& scores,
                           bool upper_triangle_only, bool early_exit) const;

    Recognition_Model_Reader reader; // keeps the mapped file alive
    std::string name;
    object_t m_object1;
    object_t m_object2;
    bool symmetric = false;
    Recognition_Stage_List features;
    Array<float> stage_weights;
    Array<float> stage_thresholds;
    float score_scale = 0.0f;
    float score_offset = 0.0f;
    float rejected_score = 0.0f;
    float rejected_marker = -99999.8984375f;
};

// "<name> ( m_object1 <category> / m_object2 <category> )", no end of line.
std::ostream& operator<<(std::ostream& os, Recognition_Model const& model);

// Values of the stage's coefficient list that extraction gathers for a recipe of three wavelet levels
// over feature_region (1920 for the catalogue's 40 x 48 region).
int stage_coefficient_count(Rect_Generic<int> const& feature_region);

// Most products and components of one feature that extraction works with.
inline constexpr int max_feature_products = 45;
inline constexpr int max_feature_components = 12;
