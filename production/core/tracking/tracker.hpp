#pragma once

// Tracker: follows faces through the frames of one video. The face detectors call pre_process with each
// frame before they search it and track_objects with its faces after, and collect the tracked faces of
// the newest frame and the completed tracks.
//
// This tracker keeps the contract that the detectors rely on and nothing more: the frame size fixed by
// the first frame and checked on every later one, the count of tracked frames (the number of the frame it
// expects next), the newest frame's trackable faces with a fresh tracked detection each (track id -1: in
// no track), and no completed track. It links no faces into tracks and scores no shot boundaries.
//
// No lock: every call on one tracker is serialised by its owner.

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "core/detection/object.hpp"
#include "core/tracking/track.hpp"
#include "core/types/array.hpp"

class Image;

class Tracker {
  public:
    // Thresholds of matching, confirmation and termination, chosen as a whole from a preset row.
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

    struct instance_params_t {
        float min_scale_level = -4.0f;
        float scale_weight = 0.5f;
        float min_instance_weight = 0.0f;
        float confidence_weight = 0.5f;
        bool limit_yaw = false;
        float max_yaw = 180.0f;
        std::int32_t num_visual_instances = 0;
    };

    struct lattice_params_t {
        bool accept_long_or_confident = false;
        std::int32_t min_track_length = 3;
        bool unimplemented_completion_option = false;
        std::int32_t max_frame_gap = 150;
    };

    struct smoothing_channel_t {
        bool disabled = false;
        std::int32_t radius = 0;
        float edge_weight = 1.0f;
        float centre_weight = 1.0f;
        float ramp = 1.0f;
    };

    struct smoothing_params_t {
        bool smoothing_disabled = true;
        smoothing_channel_t pose_smoothing;
        smoothing_channel_t scale_smoothing;
        smoothing_channel_t position_smoothing;
    };

    struct merge_params_t {
        bool merging_disabled = false;
        std::int32_t max_merge_gap = 100;
        float max_merge_distance = 0.5f;
        float max_merge_scale_difference = 4.0f;
    };

    // The tracking settings; the defaults are those of a context made from default settings.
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

    // One frame on its way into the tracker. Copies share the image and the face storage.
    struct frame_t {
        std::int32_t frame_number = 0;
        Array<Object> objects;
        boost::shared_ptr<Image> image;
        float shot_boundary_score = -99999.0f;
    };

    // Copies the settings with the extended motion model forced off.
    explicit Tracker(settings_t const& settings);
    Tracker(Tracker const&) = delete;
    Tracker& operator=(Tracker const&) = delete;
    virtual ~Tracker();

    // Fixes the frame size on the first frame; a frame of another size raises
    // ERR_INCONSISTENT_IMAGE_DIMENSIONS and changes nothing. The shot-boundary score stays as given.
    void pre_process(frame_t& frame);
    // The same size check, then counts the frame and makes its trackable faces (detection confidence at
    // least detection_threshold, NaN never) the newest frame's faces, each with a fresh tracked detection.
    void track_objects(frame_t& frame);

    Array<Object> get_latest_frame_objects() const { return latest_frame_objects_; }
    // The completed tracks not yet cleared, shared.
    Array<Track> get_completed_tracks() const { return completed_tracks_; }
    void clear_completed_tracks();
    // Ends every live track.
    void finalize_tracks();
    // Back to the constructed state, settings kept.
    void reset();

    // min_weight - confidence_offset: the least detection confidence that can be tracked. With tracking
    // on, the detectors keep faces strictly above it.
    float detection_threshold() const;
    float get_detection_confidence_cutoff() const { return detection_threshold(); }

    // The number of frames tracked so far: the number of the frame expected next.
    std::int32_t get_next_frame_number() const { return num_frames_tracked_; }
    settings_t const& get_settings() const { return settings_; }

  private:
    void check_frame_size(frame_t const& frame, char const* function, int line);

    settings_t settings_;
    std::int32_t image_width_ = -1;
    std::int32_t image_height_ = -1;
    std::int32_t num_frames_tracked_ = 0;
    Array<Object> latest_frame_objects_;
    Array<Track> completed_tracks_;
};
