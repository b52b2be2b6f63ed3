#pragma once

// Object matching: the live tracks at the windows their motion models expect in the frame being matched,
// and that frame's trackable faces, become match records (Tracker::object_match_t), and a minimum-cost
// assignment pairs them by window overlap, scale and yaw.
//
// The record lists keep their inputs' order: record i of a list stands for input i, and the assignment's
// results refer to these indices. A non-zero (or undefined) spare_value is a setting that the matching
// does not support: both list builders then throw the bare error_code_t value ERR_UNIMPLEMENTED, not an
// Exception, before building anything.

#include <boost/shared_ptr.hpp>

#include "core/detection/object.hpp"
#include "core/tracking/tracker.hpp"
#include "core/types/array.hpp"

class Lattice_Object;
class Lattice_Track;

// The cost of a pair that must not be matched; every allowed pair costs 0 or less.
constexpr float forbidden_match_cost = 1.0f;
// An assigned pair whose cost is above this is dropped on both sides.
constexpr float match_cost_limit = 0.5f;

// The head's window moved to its track's predictions for the next frame (x, y and scale level at t = 1);
// weight = confidence + offset, yaw of the head. The record's object is left default.
Tracker::object_match_t make_track_match(Object const& object, Lattice_Track const& track,
                                         float confidence_offset);
// The face's own window; scale_level 4 log2(scale_factor) in double precision. The object is left default.
Tracker::object_match_t make_detection_match(Object const& object, float confidence_offset);

// One record per head (each holding a copy of the head's face record), in the heads' order.
Array<Tracker::object_match_t> make_track_match_list(Tracker::cutoff_params_t cutoff_params,
                                                     Array<boost::shared_ptr<Lattice_Object>> heads);
// One record per face (each holding a copy of the face), in the faces' order.
Array<Tracker::object_match_t> make_detection_match_list(Tracker::cutoff_params_t cutoff_params,
                                                         Array<Object> objects);

// The cost of one pair: forbidden_match_cost unless |scale difference| < max_scale_difference, the square
// root s of the windows' intersection over union is at least min_overlap and |yaw difference| is at most
// max_yaw_difference; otherwise -s, times sqrt(w_track w_face) when weight_by_confidence is set and both
// weights are positive. Both polygons must already be in angular order.
float match_cost(Tracker::object_match_t const& track, Tracker::object_match_t const& face, float min_overlap,
                 bool weight_by_confidence, float max_scale_difference, float max_yaw_difference);

// Puts every polygon in angular order (in place), fills the n x m cost matrix, solves the minimum-cost
// assignment and drops every pair whose cost is above match_cost_limit. rows[i] becomes the face matched
// to track i or -1, cols[j] the track matched to face j or -1. Both lists hold at least one record; rows
// and cols have their sizes.
void match_objects(Array<Tracker::object_match_t> const& tracks, Array<Tracker::object_match_t> const& faces,
                   Array<int> const& rows, Array<int> const& cols, float min_overlap,
                   bool weight_by_confidence, float max_scale_difference, float max_yaw_difference);
