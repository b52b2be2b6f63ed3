#pragma once

// One stage of a detection model's cascade: its features in build order and its settings, copied from the
// catalogue's stage record. Stage 1 keeps each feature with its whole table (the search evaluates it
// densely); every later stage splits each table into one feature per cell, rows outer and columns inner,
// so that a candidate reads exactly one cell per feature. Immutable; copies share the features.

#include <iosfwd>
#include <string>

#include "core/detection/models/detection_feature.hpp"
#include "core/detection/models/detection_model_meta_data.hpp"
#include "core/detection/models/model_io.hpp"
#include "core/types/array.hpp"
#include "core/types/rect.hpp"

class Stage_Model {
  public:
    // An empty stage: no features; the detection model fills its stage array with these first.
    Stage_Model() = default;
    // sampling: the model's sampling of the stage's kind (normalised or plain). Feature failures pass
    // unchanged. With a non-empty context (the model's folder), every feature is also checked as the
    // search will read it (check_searchable), and descriptors and tables of unequal counts are refused;
    // both fail with ERR_IO_ERROR naming the folder, the stage and the feature.
    Stage_Model(Detection_Model_Meta_Data::stage_meta_data_t const& meta,
                Array<model_io::detection_feature_t> const& descriptors,
                Array<model_io::log_likelihood_table> const& tables, int sampling,
                std::string const& context = std::string());

    Array<Detection_Feature> features;
    int number = 0;
    bool normalized = false;
    int normalization = 0;
    int sampling = 0;
    int wavelet_levels = 0;
    float ll_threshold = 0.0f;
    float ll_scale = 0.0f;
    Rect_Generic<int> region;
    int lighting_correction = 0;
    Rect_Generic<int> correction_region;
};

// "stage <number>: <sampling name>(norm)|(unnorm)  <count> feature(s)  lc: <correction name>", no line end.
std::ostream& operator<<(std::ostream& os, Stage_Model const& stage);
