#pragma once

// The compiled-in description of a pose model: the detectors it combines and the numbers that turn their
// detections of one face into a yaw and a roll. The catalogue holds two records, "pose-y-r" version "4"
// (the 15 face detectors) and version "5" (the 15 head detectors), built while the library loads and
// registered in Pose_Model_Meta_Data::registry as the last step of their building. Nothing writes to a
// record afterwards; it lives until process exit.
//
// Indices in the regression blocks count from 1. Matrices cover rows and columns 0 .. n - 1, n being the
// number of detectors: row i, column j concerns a window found by detector i and the window detector j
// reports for the same face.

#include <string>

#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/matrix.hpp"
#include "core/types/rect.hpp"

struct Pose_Model_Meta_Data {
    // One combined detector; name + "." + version is its catalogue object name.
    struct detector_name_t {
        std::string name;
        std::string version;
    };

    // One pose regression over an input vector f:
    //   num = sum parameters[k] * f[numerator_indices[k]]
    //   den = sum f[numerator_indices[k]] + sum parameters[n + k] * f[denominator_indices[k]]
    //         + sum f[constant_indices[k]]
    // the result is default_value when |den| <= denominator_constant, else
    // num / (den + denominator_constant) clamped to [min_value, max_value].
    struct regression_meta_data_t {
        Array<int> constant_indices;
        float default_value = 0.0f;
        float denominator_constant = 0.0f;
        Array<int> denominator_indices;
        float max_value = 0.0f;
        float min_value = 0.0f;
        Array<int> numerator_indices;
        Array<float> parameters; // one per numerator index, then one per denominator index
    };

    Pose_Model_Meta_Data();
    ~Pose_Model_Meta_Data();
    Pose_Model_Meta_Data(Pose_Model_Meta_Data const&) = delete;
    Pose_Model_Meta_Data& operator=(Pose_Model_Meta_Data const&) = delete;

    std::string name;
    std::string version;
    std::string family;
    Array<detector_name_t> detector_names;
    // Overlap ratio per ordered pair of detectors, between 0 and 1.
    Float_Matrix average_overlap_ratio;
    regression_meta_data_t face_roll_regression;    // degrees, from the detectors' confidences
    regression_meta_data_t face_yaw_regression;     // degrees, from the detectors' confidences
    regression_meta_data_t landmark_yaw_regression; // degrees, from five landmark values
    // Where detector j's window lies relative to detector i's, in units of detector i's scale factor.
    Matrix<Point_Generic<float>> positional_offsets;
    // Detector j's scale factor divided by detector i's.
    Float_Matrix scale_offsets;

    // The process-wide list of registered pose records, made empty on first use and released at exit.
    static Array_List<Pose_Model_Meta_Data*>& registry();

    // The registered record whose name + "." + version equals object_name byte for byte. No match throws
    // ERR_UNIMPLEMENTED from "from_object_name".
    static Pose_Model_Meta_Data& from_object_name(std::string const& object_name);
};
