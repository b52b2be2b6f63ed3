#pragma once

// Free functions over lists of detections and face records: the quality ranking that picks the best faces
// first, the orders by scale and confidence, and the joins and conversions between the two kinds of list.
// Every function returns a new container of copies and leaves its input alone. The sorts are unstable:
// elements with equal keys come out in no defined order.

#include "core/detection/detected_object.hpp"
#include "core/detection/object.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"

namespace object_array_manipulation {

// One face and its rank; quality -1 means compute_quality rejected the face.
struct object_with_quality_t {
    Object face;
    float quality = 0.0f;
};

// Every face, highest quality first. A face in a track (track_id not -1) is scored on its tracked object,
// any other on its detection, with the yaw limit on at max_abs_yaw, size level 2 weighted 0.8 and
// confidence 1 weighted 0.2. Rejected faces stay, after every face of higher quality.
Array<Object> sort_by_quality(Array<Object> const& faces, float max_abs_yaw);
// scale_factor ascending.
Array_List<Detected_Object> sort_by_scale_factor(Array_List<Detected_Object> const& detections);
// confidence descending.
Array_List<Detected_Object> sort_by_confidence(Array_List<Detected_Object> const& detections);
// The confidence of each face's detection, descending.
Array<Object> sort_by_confidence(Array<Object> const& faces);

// Every element of list 0 in order, then of list 1, and so on.
Array_List<Detected_Object> concatenate(Array<Array_List<Detected_Object>> const& lists);
Array_List<Object> concatenate(Array<Array_List<Object>> const& lists);

// Entry i is a default face record whose detection is detection i.
Array_List<Object> to_objects(Array_List<Detected_Object> const& detections);
// Entry i is face i's detection.
Array_List<Detected_Object> to_detected_objects(Array_List<Object> const& faces);

} // namespace object_array_manipulation
