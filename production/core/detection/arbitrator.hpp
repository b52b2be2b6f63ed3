#pragma once

// The Arbitrator turns the raw hits of one detection model into one detection per object. A search fires
// many times around each face, at neighbouring positions of one level and at neighbouring levels; the
// arbitration drops hits at or below the threshold, strikes out the weaker of every two overlapping hits
// (one peak per cluster), moves each peak twice to the weighted mean position and scale of the hits
// around it, and thins the moved peaks once more by scale.
//
// Every operation reads x, y, log_likelihood and scale_factor and carries the other fields along; the
// window is the model's (the width and height its detections carry), and the threshold the model's
// confidence offset (the log-likelihood of confidence 0). Results are new lists of full copies; inputs are
// never changed. The object holds four constants and no state, so one arbitrator serves any number of
// threads.

#include "core/detection/detected_object.hpp"
#include "core/types/array_list.hpp"

class Arbitrator {
  public:
    // The search uses 1.0, 3.5, 0.5 and 1.5.
    Arbitrator(float peak_radius_factor, float peak_scale_range, float merge_distance_factor,
               float merge_scale_ratio);
    virtual ~Arbitrator() = default;

    // merge_detections, then sort_and_remove_overlaps: ascending scale_factor order (equal scales in no
    // defined order).
    Array_List<Detected_Object> arbitrate(Array_List<Detected_Object> const& detections, int width,
                                          int height, float threshold) const;
    // The hits strictly above the threshold, their peaks, and two weighted mean shifts of the peaks over
    // all of those hits.
    Array_List<Detected_Object> merge_detections(Array_List<Detected_Object> const& detections, int width,
                                                 int height, float threshold) const;
    // The detections that no overlapping, stronger (or equally strong and later) detection of a scale
    // within peak_scale_range strikes out, in input order. Two detections overlap when their squared
    // centre distance is strictly below (R x peak_radius_factor x scale of the later one)^2, R being
    // (width + height) / 4 in integers. The scale window assumes ascending scales.
    Array_List<Detected_Object> remove_overlaps(Array_List<Detected_Object> const& detections, int width,
                                                int height) const;
    // One entry per centre that accepted a member, in centre order: the centre with the log-likelihood
    // weighted (weight log_likelihood - threshold) mean x, y and scale_factor of the members whose nearest
    // centre it is, within merge_distance_factor (normalised by the smaller scale) and within the scale
    // ratios 1 / merge_scale_ratio and merge_scale_ratio, all strict.
    Array_List<Detected_Object> move_to_weighted_means(Array_List<Detected_Object> const& centres,
                                                       Array_List<Detected_Object> const& members, int width,
                                                       int height, float threshold) const;
    // A copy sorted ascending by scale_factor, then remove_overlaps.
    Array_List<Detected_Object> sort_and_remove_overlaps(Array_List<Detected_Object> const& detections,
                                                         int width, int height) const;

    float const peak_radius_factor;
    float const peak_scale_range;
    float const merge_distance_factor;
    float const merge_scale_ratio;
};
