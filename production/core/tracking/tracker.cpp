#include "core/tracking/tracker.hpp"

#include "core/general/exception.hpp"
#include "core/types/array_list.hpp"
#include "core/types/image.hpp"

Tracker::Tracker(settings_t const& settings) : settings_(settings) {
    settings_.cutoff_params.use_extended_motion_model = false;
}

Tracker::~Tracker() = default;

void Tracker::check_frame_size(frame_t const& frame, char const* function, int line) {
    int const width = frame.image->width();
    int const height = frame.image->height();
    if (image_width_ == -1 || image_height_ == -1) {
        image_width_ = width;
        image_height_ = height;
        return;
    }
    if (width != image_width_ || height != image_height_)
        ::raise_exception(ERR_INCONSISTENT_IMAGE_DIMENSIONS, function, __FILE__, line);
}

void Tracker::pre_process(frame_t& frame) {
    check_frame_size(frame, "pre_process", 69);
}

void Tracker::track_objects(frame_t& frame) {
    check_frame_size(frame, "track_objects", 90);
    ++num_frames_tracked_;
    float const cutoff = detection_threshold();
    Array_List<Object> trackable;
    for (Object const& face : frame.objects) {
        // A NaN confidence fails the comparison and is not kept.
        if (!(face.detection.confidence >= cutoff)) continue;
        Object copy = face;
        copy.tracked_object = Tracked_Object();
        static_cast<Detected_Object&>(copy.tracked_object) = face.detection;
        trackable.append(copy);
    }
    latest_frame_objects_ = trackable.to_array();
}

void Tracker::clear_completed_tracks() {
    completed_tracks_ = Array<Track>();
}

void Tracker::finalize_tracks() {}

void Tracker::reset() {
    image_width_ = -1;
    image_height_ = -1;
    num_frames_tracked_ = 0;
    latest_frame_objects_ = Array<Object>();
    completed_tracks_ = Array<Track>();
}

float Tracker::detection_threshold() const {
    return settings_.cutoff_params.min_weight - settings_.cutoff_params.confidence_offset;
}
