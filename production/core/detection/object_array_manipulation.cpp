/*
 * Reorders, joins and converts lists of detections and faces through file-local templates. Sorting
 * works on a private copy, made by sorted_list for lists and by copy_of for arrays, while the
 * quality ranking pairs each face with a score computed before the sort. Both concatenate
 * overloads forward to joined. No state is shared, so the functions can be called in any order.
 */
#include "core/detection/object_array_manipulation.hpp"

#include <algorithm>

namespace object_array_manipulation {

namespace {

// std::sort works in place, so the deep copy has to come first: sorting storage shared with the
// input would reorder the caller's list. less must be a strict ordering that gives false for equal
// keys.
template <class T, class Less> Array_List<T> sorted_list(Array_List<T> const& input, Less less) {
    Array_List<T> copy = input.deep_copy();
    std::sort(copy.begin(), copy.end(), less);
    return copy;
}

template <class T> Array<T> copy_of(Array<T> const& input) {
    Array<T> copy(input.size());
    for (int i = 0; i < input.size(); ++i)
        copy[i] = input[i];
    return copy;
}

// Empty inner lists add nothing: {a, b}, {} and {c} give a, b, c.
template <class T> Array_List<T> joined(Array<Array_List<T>> const& lists) {
    Array_List<T> result;
    for (int l = 0; l < lists.size(); ++l)
        for (T const& element : lists[l])
            result.append(element);
    return result;
}

} // namespace

Array<Object> sort_by_quality(Array<Object> const& faces, float max_abs_yaw) {
    Array<object_with_quality_t> ranked(faces.size());
    for (int i = 0; i < faces.size(); ++i) {
        ranked[i].face = faces[i];
        Object const& face = faces[i];
        // The cast gives both branches the same type, so the reference binds to the detection
        // inside the face and no temporary is made.
        Detected_Object const& scored = face.tracked_object.track_id != -1
                                            ? static_cast<Detected_Object const&>(face.tracked_object)
                                            : face.detection;
        ranked[i].quality = compute_quality(scored, {.max_abs_yaw = max_abs_yaw,
                                                     .use_yaw_limit = true,
                                                     .min_size_level = 2.0f,
                                                     .size_weight = 0.8f,
                                                     .min_confidence = 1.0f,
                                                     .confidence_weight = 0.2f});
    }
    // Swapping the operands gives descending order while the comparison stays strict, as std::sort
    // requires. The scores are already stored, so comparing two faces recomputes nothing.
    std::sort(
        ranked.data(), ranked.data() + ranked.size(),
        [](object_with_quality_t const& a, object_with_quality_t const& b) { return b.quality < a.quality; });
    Array<Object> result(faces.size());
    for (int i = 0; i < faces.size(); ++i)
        result[i] = ranked[i].face;
    return result;
}

Array_List<Detected_Object> sort_by_scale_factor(Array_List<Detected_Object> const& detections) {
    return sorted_list(detections, [](Detected_Object const& a, Detected_Object const& b) {
        return a.scale_factor < b.scale_factor;
    });
}

Array_List<Detected_Object> sort_by_confidence(Array_List<Detected_Object> const& detections) {
    return sorted_list(detections, [](Detected_Object const& a, Detected_Object const& b) {
        return b.confidence < a.confidence;
    });
}

Array<Object> sort_by_confidence(Array<Object> const& faces) {
    Array<Object> copy = copy_of(faces);
    std::sort(copy.data(), copy.data() + copy.size(), [](Object const& a, Object const& b) {
        return b.detection.confidence < a.detection.confidence;
    });
    return copy;
}

Array_List<Detected_Object> concatenate(Array<Array_List<Detected_Object>> const& lists) {
    return joined(lists);
}

Array_List<Object> concatenate(Array<Array_List<Object>> const& lists) {
    return joined(lists);
}

Array_List<Object> to_objects(Array_List<Detected_Object> const& detections) {
    Array_List<Object> faces(detections.count());
    for (Detected_Object const& d : detections) {
        Object face;
        face.detection = d;
        faces.append(face);
    }
    return faces;
}

// Everything but the detection is dropped, so to_objects cannot rebuild the original faces from
// the result.
Array_List<Detected_Object> to_detected_objects(Array_List<Object> const& faces) {
    Array_List<Detected_Object> detections(faces.count());
    for (Object const& face : faces)
        detections.append(face.detection);
    return detections;
}

} // namespace object_array_manipulation
