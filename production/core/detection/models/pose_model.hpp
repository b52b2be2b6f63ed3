#pragma once

// The run-time form of a pose record: the object names of the detectors it combines (position k is
// detector k of every matrix and input k of the two face regressions), its three regressions counted from
// 0, and copies of its three pair tables. It reads no file, shares no storage with its record and never
// changes after construction; copies share their storage.
//
// For a detection at (x, y) with scale factor s by detector i, detector j's detection of the same face is
// expected at (x + s dx, y + s dy) with scale factor s * scale_offsets(i, j), where (dx, dy) =
// positional_offsets(i, j).

#include <iosfwd>
#include <string>

#include "core/detection/models/pose_model_meta_data.hpp"
#include "core/detection/models/pose_regression_model.hpp"
#include "core/types/array.hpp"
#include "core/types/matrix.hpp"
#include "core/types/rect.hpp"

class Pose_Model {
  public:
    explicit Pose_Model(Pose_Model_Meta_Data const& record);
    Pose_Model(Pose_Model const&) = default;
    Pose_Model& operator=(Pose_Model const&) = default;
    virtual ~Pose_Model();

    Array<std::string> detector_names; // name + "." + version per detector
    Float_Matrix average_overlap_ratio;
    Pose_Regression_Model face_roll_regression;
    Pose_Regression_Model face_yaw_regression;
    Pose_Regression_Model landmark_yaw_regression;
    Matrix<Point_Generic<float>> positional_offsets;
    Float_Matrix scale_offsets;
    std::string full_name; // the record's object name, "pose-y-r.4" or "pose-y-r.5"
};

// The full name, the detectors, the three tables (elements right-aligned in 10 characters) and the three
// regressions.
std::ostream& operator<<(std::ostream& os, Pose_Model const& model);
