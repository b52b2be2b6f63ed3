#pragma once

// Records of a recognition model that other units read.

#include "core/types/array_list.hpp"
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
