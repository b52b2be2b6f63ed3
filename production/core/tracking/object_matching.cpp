/*
 * Turns tracks and faces into comparable records and pairs them at the least total cost. Both list
 * builders check the settings first and then reduce each window to a polygon, a scale level, a
 * weight and a yaw; tracks use the predicted window, faces their own. match_objects orders the
 * polygons, fills a matrix through match_cost, hands it to Assignment_Solver and filters the
 * answer. The ordering has to come before the costs, since match_cost relies on it.
 */
#include "core/tracking/object_matching.hpp"

#include <cmath>
#include <vector>

#include "core/detection/polygon.hpp"
#include "core/general/exception.hpp"
#include "core/tracking/full_matrix.hpp"
#include "core/tracking/lattice.hpp"
#include "core/types/array_list.hpp"
#include "core/types/assignment_solver.hpp"

namespace {

// Intersections smaller than this count as no overlap.
constexpr float least_overlap_area = 0.00001f;

// -0.0 compares equal to 0.0 and is accepted; a NaN compares unequal and is refused.
void check_spare_value(Tracker::cutoff_params_t const& cutoff_params) {
    if (!(cutoff_params.spare_value == 0.0f)) throw ERR_UNIMPLEMENTED;
}

std::vector<Point_Generic<float>> polygon_of(Tracked_Object const& window) {
    Array<Point_Generic<float>> const outline = window.get_polygon(-1.0f);
    return std::vector<Point_Generic<float>>(outline.begin(), outline.end());
}

} // namespace

Tracker::object_match_t make_track_match(Object const& object, Lattice_Track const& track,
                                         float confidence_offset) {
    // The prediction goes into a local window, so the head keeps its own position and scale; yaw
    // and confidence are not predicted and come from the head.
    Tracked_Object window = object.tracked_object;
    // t = 1 is the frame after the one the model last took or advanced through: the frame being matched.
    float const px = track.motion.channels[0].predict(1.0f);
    float const py = track.motion.channels[1].predict(1.0f);
    float const level = track.motion.channels[2].predict(1.0f);
    window.x = px;
    window.y = py;
    window.scale_factor = scale_factor_of(level);
    Tracker::object_match_t record;
    // The outline is taken after the move, so that it lies at the predicted place and scale.
    record.polygon = polygon_of(window);
    record.scale_level = level;
    record.weight = window.confidence + confidence_offset;
    record.yaw = window.yaw;
    return record;
}

Tracker::object_match_t make_detection_match(Object const& object, float confidence_offset) {
    Tracked_Object const& window = object.tracked_object;
    Tracker::object_match_t record;
    record.polygon = polygon_of(window);
    record.scale_level = scale_level_of(window.scale_factor);
    record.weight = window.confidence + confidence_offset;
    record.yaw = window.yaw;
    return record;
}

Array<Tracker::object_match_t> make_track_match_list(Tracker::cutoff_params_t cutoff_params,
                                                     Array<boost::shared_ptr<Lattice_Object>> heads) {
    check_spare_value(cutoff_params);
    Array<Tracker::object_match_t> records(heads.size());
    for (int i = 0; i < heads.size(); ++i) {
        // Each head must be non-null and have a track, because both pointers are followed
        // directly.
        Lattice_Object const& head = *heads[i];
        records[i] = make_track_match(head.object, *head.track, cutoff_params.confidence_offset);
        records[i].object = head.object;
    }
    return records;
}

Array<Tracker::object_match_t> make_detection_match_list(Tracker::cutoff_params_t cutoff_params,
                                                         Array<Object> objects) {
    check_spare_value(cutoff_params);
    Array_List<Tracker::object_match_t> records;
    for (int j = 0; j < objects.size(); ++j) {
        records.append(make_detection_match(objects[j], cutoff_params.confidence_offset));
        records[records.count() - 1].object = objects[j];
    }
    return records.to_array();
}

float match_cost(Tracker::object_match_t const& track, Tracker::object_match_t const& face, float min_overlap,
                 bool weight_by_confidence, float max_scale_difference, float max_yaw_difference) {
    // The negated less-than also forbids a pair whose scale level is NaN. A difference equal to
    // the limit is refused, so a limit of 0 rules out each pair.
    if (!(std::fabs(face.scale_level - track.scale_level) < max_scale_difference))
        return forbidden_match_cost;
    float const shared = polygon::area(polygon::intersection(track.polygon, face.polygon));
    float ratio = 0.0f;
    // A negligible intersection leaves the ratio at 0 and skips the division, which would be 0 / 0
    // for two empty polygons.
    if (!(std::fabs(shared) < least_overlap_area)) {
        // Two windows of area 100 that share 50 give 50 / (100 - 50 + 100) = 1/3, so s is about
        // 0.577.
        ratio = shared / (polygon::area(track.polygon) - shared + polygon::area(face.polygon));
        // A negative ratio would turn the square root into NaN.
        if (ratio < 0.0f) ratio = 0.0f;
    }
    float const s = std::sqrt(ratio);
    // The limit applies to the root, not to the ratio: 0.5 asks for an intersection over union of
    // 0.25. A limit of 0 lets disjoint windows through at cost 0, which still passes
    // match_cost_limit.
    if (min_overlap > s) return forbidden_match_cost;
    // Unlike the scale test, a difference equal to the limit is allowed here.
    if (std::fabs(face.yaw - track.yaw) > max_yaw_difference) return forbidden_match_cost;
    // Unless both weights are positive, the plain overlap cost stands. With s = 0.5 and weights 4
    // and 9 the cost is -0.5 * 6 = -3, so confident pairs outweigh merely well-placed ones.
    if (weight_by_confidence && track.weight > 0.0f && face.weight > 0.0f)
        return -s * std::sqrt(track.weight * face.weight);
    return -s;
}

void match_objects(Array<Tracker::object_match_t> const& tracks, Array<Tracker::object_match_t> const& faces,
                   Array<int> const& rows, Array<int> const& cols, float min_overlap,
                   bool weight_by_confidence, float max_scale_difference, float max_yaw_difference) {
    // These loops write through the const arrays into the caller's records, whose polygons keep
    // the new order afterwards.
    for (Tracker::object_match_t& record : tracks)
        polygon::sort_by_angle(record.polygon);
    for (Tracker::object_match_t& record : faces)
        polygon::sort_by_angle(record.polygon);
    int const n = tracks.size();
    int const m = faces.size();
    Full_Matrix costs(n, m);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j)
            costs.set_value(i, j,
                            match_cost(tracks[i], faces[j], min_overlap, weight_by_confidence,
                                       max_scale_difference, max_yaw_difference));
    // The solver writes as many entries as the larger side; the caller's arrays have n and m.
    int const side = std::max(n, m);
    Array<int> row_result(side);
    Array<int> col_result(side);
    Assignment_Solver::solve(costs, row_result, col_result, false);
    for (int i = 0; i < n; ++i) {
        int const j = row_result[i];
        // A full assignment may have to include forbidden pairs. Their cost of 1 lies above the
        // limit of 0.5 and allowed costs are at most 0, so this test separates the two.
        rows[i] = (j >= 0 && Assignment_Solver::cost(costs, i, j, false) <= match_cost_limit) ? j : -1;
    }
    for (int j = 0; j < m; ++j) {
        int const i = col_result[j];
        // The same test on the column side drops the same pairs, which keeps cols in step with
        // rows.
        cols[j] = (i >= 0 && Assignment_Solver::cost(costs, i, j, false) <= match_cost_limit) ? i : -1;
    }
}
