#pragma once

// The detection models one detector searches with, with one enabled flag per model and the group's pose
// model. The set owns neither the models nor the pose model (they live in the model manager's cache);
// copies share the model list, the flags and the enabled-model cache, so set_enabled through one copy is
// seen by all of them.
//
// The first model (entry 0, whatever its flag) gives the low-pass codes, the wavelet, the samplings and
// the normalisation; the windows and the wavelet level count come from the enabled models.

#include <iosfwd>
#include <utility>

#include "core/detection/models/detection_model.hpp"
#include "core/detection/models/pose_model.hpp"
#include "core/types/array.hpp"

class Detection_Model_Set {
  public:
    Detection_Model_Set() = default;
    // Every flag true.
    Detection_Model_Set(Array<Detection_Model const*> const& models, Pose_Model const* pose_model, int group);

    // (width, height): the smallest (largest) of each over the enabled models; (-1, -1) when none is.
    std::pair<int, int> get_min_window() const;
    std::pair<int, int> get_max_window() const;
    int get_initial_lpf() const;
    int get_down_lpf() const;
    int get_wavelet_type() const;
    int get_unnormalized_sampling() const;
    int get_normalized_sampling() const;
    int get_normalization() const;
    int get_max_wavelet_levels() const;

    // The enabled models in model order, built on the first call after construction or set_enabled. The
    // search calls it once before its parallel loops, which then only read the cache.
    Array<Detection_Model const*> const& get_models();
    // Copies one flag per model from flags (in place, so every copy sees them) and drops the cache. A
    // shorter flag array is refused with ERR_UNIMPLEMENTED from "set_enabled" and changes nothing.
    void set_enabled(Array<bool> const& flags);

    Array<Detection_Model const*> models;
    Array<Detection_Model const*> enabled_models;
    Array<bool> enabled;
    Pose_Model const* pose_model = nullptr;
    int group = 0;
};

// The "model_group_info:" description: windows, filters, samplings, the enabled models and the pose model.
std::ostream& operator<<(std::ostream& os, Detection_Model_Set& set);
