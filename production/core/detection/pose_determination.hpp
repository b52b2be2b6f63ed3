#pragma once

// Pose determination's shared vocabulary: the five yaw sectors into which the multi-pose detectors divide
// the turn of a head. Face records keep one detection per sector, pose determination merges detections
// sector by sector, and the landmark detector searches and stores landmarks per sector.

#include <cstdint>
#include <string>
#include <vector>

#include "core/detection/detected_object.hpp"
#include "core/detection/object.hpp"
#include "core/general/exception.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/rect.hpp"

class Pose_Model;
class Pose_Regression_Model;

namespace pose_determination {

// Stored as a 32-bit integer. Negative yaw belongs to the "yn" sectors.
enum yaw_sector_t : std::int32_t {
    YN90 = 0, // below -36 degrees
    YN45 = 1, // -36 up to but not including -12
    Y0 = 2,   // -12 up to but not including 12
    YP45 = 3, // 12 up to but not including 36
    YP90 = 4, // 36 and above
};

// The sector of a yaw in degrees; every test is strict, so a NaN yaw falls in YP90.
inline yaw_sector_t yaw_sector_from_yaw(float yaw) {
    if (yaw < -36.0f) return YN90;
    if (yaw < -12.0f) return YN45;
    if (yaw < 12.0f) return Y0;
    if (yaw < 36.0f) return YP45;
    return YP90;
}

// The four-character name: "YN90", "YN45", "Y0  ", "YP45", "YP90". Any other value is a broken invariant
// (ERR_FATAL): the library only makes sectors 0 to 4.
inline char const* yaw_sector_to_padded_string(int sector) {
    switch (static_cast<yaw_sector_t>(sector)) {
    case YN90:
        return "YN90";
    case YN45:
        return "YN45";
    case Y0:
        return "Y0  ";
    case YP45:
        return "YP45";
    case YP90:
        return "YP90";
    }
    // Messages name this line of the header.
    raise_exception(ERR_FATAL, "yaw_sector_to_padded_string", __FILE__, 83);
}

// The working tables of one arbitration, rebuilt from the pose model on every call.
struct parameters_t {
    int frontal_detector = -1;             // the "y0" detector with roll code "r0"
    Array<yaw_sector_t> detector_sectors;  // by detector index
    Array<int> sector_reference_detectors; // per sector, its "r0" detector; -1 until found
    Array<char> has_sector;                // by detector index: 0 when the name matches no yaw code
};

// Turns the per-detector detection lists (list i from the pose model's detector i) into faces, strongest
// first and none below min_confidence: representatives are picked by aligned overlap, each gathers at most
// one detection per detector of a compatible sector, and the group's confidence-weighted position, scale,
// yaw and roll make the face; sectors with weight above 1e-5 get their own entry. A detection of a
// detector the pose model does not list, or whose name has no yaw code, takes no part; a group whose
// weight is not above 0 makes no face.
Array_List<Object> arbitrate(Array<Array_List<Detected_Object>> const& detections, Pose_Model const& model,
                             float min_confidence);
// The yaw from per-sector landmark scores through the landmark yaw regression; unsearched sectors score 0.
float yaw_from_landmarks(Array<Array<Detected_Object>> const& landmarks, Pose_Model const& model,
                         Array<bool> const& searched);
// Sum of confidences of found landmarks (category not 0); for sectors 0, 2 and 4 divided by the number of
// entries.
float landmark_sector_score(Array<Detected_Object> const& landmarks, int sector);

// The sectors and reference detectors from the detector names. A model without a "y0"/"r0" detector, or a
// sector without an "r0" detector, is a broken model (ERR_FATAL).
parameters_t initialize_parameters(Pose_Model const& model);
// The first detector whose name equals the given one; -1 when none does.
int detector_index(Pose_Model const& model, std::string const& name);
// Sectors differing by at most 2; false for a first sector outside 0..4.
bool sectors_compatible(int a, int b);
// The square of half side 10 x scale_factor about (x, y).
std::vector<Point_Generic<float>> detection_square(Detected_Object const& d);
// Intersection over union of the two detection squares; 0 below an intersection of 1e-5.
float square_overlap(Detected_Object const& a, Detected_Object const& b);
// The square overlap of a moved into b's detector frame and b; 0 when either detector is not in the model.
float aligned_overlap(Pose_Model const& model, Detected_Object const& a, Detected_Object const& b);
// d (of detector k) as detector r would see it.
void to_reference_detector(Pose_Model const& model, int k, Detected_Object const& d, int r,
                           Point_Generic<float>& position, float& scale);
float evaluate_regression(Array<float> const& features, Pose_Regression_Model const& regression);
// Greedy removal, strongest first: drops elements below min_confidence, then every later element that
// overlaps a kept one by more than the threshold.
Array_List<Detected_Object> remove_overlapping_detections(Array_List<Detected_Object> const& detections,
                                                          Pose_Model const& model, float threshold,
                                                          float min_confidence, bool aligned);
Array_List<Object> remove_overlapping_faces(Array<Object> const& faces, Pose_Model const& model,
                                            float threshold, float min_confidence, bool aligned);

} // namespace pose_determination
