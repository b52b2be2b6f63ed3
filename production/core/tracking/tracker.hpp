#pragma once

// The video face tracker as the face detectors hold it. Built from the tracking settings record, it fixes
// the frame size on the first frame and, per frame, links the trackable faces to the live tracks where
// their motion models expect them (object matching), starts tracks from the faces left over, lets the
// unmatched confirmed tracks coast, ends every live track at a shot cut, captures pictures of confirmed
// faces and merges fragments of one face's track. Completed tracks stay held until cleared.
//
// num_frames_tracked counts the track_objects calls since construction or reset, failed ones after the
// size check included: with frames numbered 0, 1, 2 ... it is the number of the frame expected next.
//
// The tracker has no lock: its owner serialises every call.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "core/detection/object.hpp"
#include "core/tracking/track.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"

class Lattice;
class Lattice_Object;
class Shot_Boundary;

namespace dispersed_faces {

// The choice of get_dispersed_objects over the faces for which usable holds: positions into objects, in
// pick order (not sorted).
template <class Usable> Array<int> pick(Array<Object> const& objects, int max_count, Usable const& usable);

} // namespace dispersed_faces

class Tracker {
  public:
    // How the pictures of a track's face are scored and kept; num_visual_instances 0 turns capture off.
    struct instance_params_t {
        float min_scale_level = -4.0f;
        float scale_weight = 0.5f;
        float min_instance_weight = 0.0f;
        float confidence_weight = 0.5f;
        bool limit_yaw = false;
        float max_yaw = 180.0f;
        std::int32_t num_visual_instances = 0;
    };
    // Whether a completed track survives its completion, and how many frames a live track may lie back.
    struct lattice_params_t {
        bool accept_long_or_confident = false;
        std::int32_t min_track_length = 3;
        bool unimplemented_completion_option = false;
        std::int32_t max_frame_gap = 150;
    };
    // Thresholds of matching, confirmation and termination; chosen whole by the public tracking cutoff.
    struct cutoff_params_t {
        float confidence_offset = 1.0f;
        float motion_factors[6] = {0.75f, 0.8660254f, 0.75f, 0.8660254f, 0.75f, 0.8660254f};
        bool use_extended_motion_model = true;
        float confirm_threshold_1 = 1.25f;
        float confirm_threshold_2 = 750.0f;
        float end_threshold_1 = 0.7f;
        float end_threshold_2 = 200.0f;
        float min_weight = 0.7f;
        float high_confidence_threshold = 2.0f;
        float min_overlap = 0.3f;
        float max_yaw_difference = 60.0f;
        float spare_value = 0.0f;
        float max_scale_difference = 4.0f;
        bool weight_by_confidence = true;
        std::int32_t min_coast_length = 2;
        std::int32_t max_missed_frames = 3;
        bool keep_unconfirmed_heads = true;
        bool keep_unconfirmed_tails = false;
    };
    struct smoothing_channel_t {
        bool disabled = false;
        std::int32_t radius = 0;
        float edge_weight = 0.0f;
        float centre_weight = 0.0f;
        float ramp = 0.0f;
    };
    // A context's record before its tracking settings are applied holds only the first switch; the
    // channels stay at their zero values.
    struct smoothing_params_t {
        bool smoothing_disabled = true;
        smoothing_channel_t pose_smoothing;
        smoothing_channel_t scale_smoothing;
        smoothing_channel_t position_smoothing;
    };
    // The pass that joins fragments of one face's track.
    struct merge_params_t {
        bool merging_disabled = false;
        std::int32_t max_merge_gap = 100;
        float max_merge_distance = 0.5f;
        float max_merge_scale_difference = 4.0f;
    };
    // The tracking settings; the defaults are those of a context before its tracking settings apply.
    struct settings_t {
        float shot_boundary_threshold = 0.0f;
        bool use_shot_boundary = true;
        bool discard_completed_tracks = false;
        instance_params_t instance_params;
        lattice_params_t lattice_params;
        cutoff_params_t cutoff_params;
        smoothing_params_t smoothing_params;
        merge_params_t merge_params;
    };

    // One frame as the tracker takes it; copies share the image and the face storage.
    struct frame_input_t {
        std::int32_t frame_number = 0;
        Array<Object> objects;
        boost::shared_ptr<Image> image;
        // Left as the caller sets it unless pre-processing scores the frame (shot detection on).
        float shot_score = -99999.0f;
    };

    // A window of a live track as expected in the frame being matched, or of a detection in it, in the
    // one form in which both are compared. The record owns its polygon and its face record.
    struct object_match_t {
        object_match_t() = default;
        object_match_t(object_match_t const&) = default;
        // Field by field: the polygon by vector assignment (its block reused when large enough), the three
        // floats, then the face record.
        object_match_t& operator=(object_match_t const& other) {
            if (this == &other) return *this;
            polygon = other.polygon;
            scale_level = other.scale_level;
            weight = other.weight;
            yaw = other.yaw;
            object = other.object;
            return *this;
        }
        ~object_match_t() = default;

        std::vector<Point_Generic<float>> polygon;
        // 4 log2(scale_factor).
        float scale_level = 0.0f;
        // Confidence plus the confidence offset.
        float weight = 0.0f;
        float yaw = 0.0f;
        Object object;
    };

    explicit Tracker(settings_t const& settings);
    virtual ~Tracker();
    Tracker(Tracker const&) = delete;
    Tracker& operator=(Tracker const&) = delete;

    // The size check (a frame of another width or height than the first raises
    // ERR_INCONSISTENT_IMAGE_DIMENSIONS and changes nothing), then, with shot detection on, the frame's
    // normalised shot score into frame.shot_score.
    void pre_process(frame_input_t& frame);
    // The size check, then the frame is counted, a shot score above the threshold completes every live
    // track, and the frame's trackable faces extend, start or let coast the tracks. A failure after the
    // size check leaves the frame counted and the lattice as far as it got.
    void track_objects(frame_input_t& frame);
    // Copies of the newest frame's faces, each with its tracked object: the continued tracks in the order
    // of their heads, then the new tracks in the order of the frame's faces.
    Array<Object> get_latest_frame_objects() const;
    // Copies of the completed tracks; they stay held until clear_completed_tracks.
    Array<Track> get_completed_tracks() const;
    void clear_completed_tracks();
    // Completes every live track.
    void finalize_tracks();
    // The constructed state but for the settings: no frames, no tracks, no frame size.
    void reset();

    // The least detection confidence that can be tracked: min_weight minus confidence_offset.
    float get_detection_confidence_cutoff() const;
    std::int32_t num_frames_tracked() const { return num_frames_tracked_; }
    settings_t const& settings() const { return settings_; }

  private:
    void check_frame_size(frame_input_t const& frame, char const* function, int line);
    void link_objects(Array<Object> const& objects);
    void match_to_tracks(Array<boost::shared_ptr<Lattice_Object>> const& heads,
                         Array<Object> const& candidates);

    std::unique_ptr<Lattice> lattice_;
    settings_t settings_;
    boost::shared_ptr<Shot_Boundary> shot_boundary_;
    int image_width_ = -1;
    int image_height_ = -1;
    std::int32_t num_frames_tracked_ = 0;
};

// The faces whose detection confidence is at least cutoff (an undefined confidence never is), in order,
// each a copy whose tracked object is made afresh from its detection. The faces given are not changed.
Array<Object> select_trackable_objects(Array<Object> const& objects, float cutoff);

template <class Usable>
Array<int> dispersed_faces::pick(Array<Object> const& objects, int max_count, Usable const& usable) {
    Array_List<int> candidates;
    for (int i = 0; i < objects.size(); ++i) {
        if (usable(objects[i])) candidates.append(i);
    }
    int const count = std::min(max_count, candidates.count());
    if (count <= 0) return Array<int>();
    Array<int> picks(count);
    Array<bool> picked(candidates.count());
    picked.fill(false);
    // First: the smallest absolute yaw, the earliest of equals.
    int first = 0;
    for (int c = 1; c < candidates.count(); ++c) {
        if (std::fabs(objects[candidates[c]].tracked_object.yaw) <
            std::fabs(objects[candidates[first]].tracked_object.yaw))
            first = c;
    }
    picks[0] = candidates[first];
    picked[first] = true;
    // Then: the largest distance in frames to the faces picked so far. Faces already picked never compete,
    // so a list with repeated frame numbers still yields distinct faces.
    for (int p = 1; p < count; ++p) {
        int best = -1;
        long long best_distance = -1;
        for (int c = 0; c < candidates.count(); ++c) {
            if (picked[c]) continue;
            long long const frame = objects[candidates[c]].tracked_object.frame_number;
            long long nearest = -1;
            for (int q = 0; q < p; ++q) {
                long long const d = std::llabs(frame - objects[picks[q]].tracked_object.frame_number);
                if (nearest < 0 || d < nearest) nearest = d;
            }
            if (nearest > best_distance) {
                best_distance = nearest;
                best = c;
            }
        }
        picks[p] = candidates[best];
        picked[best] = true;
    }
    return picks;
}
