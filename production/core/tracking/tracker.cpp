#include "core/tracking/tracker.hpp"

#include "core/general/exception.hpp"
#include "core/types/image.hpp"

Tracker::Tracker(settings_t const& settings) : settings_(settings) {
    // The extended motion model is not supported; the tracker's copy always has it off.
    settings_.cutoff_params.use_extended_motion_model = false;
}

Tracker::~Tracker() = default;

void Tracker::check_frame_size(frame_t const& frame, char const* function, int line) {
    if (!frame.image) VMK_RAISE_IN(ERR_UNSUPPORTED_USE, function, "a frame without an image");
    int const width = frame.image->width();
    int const height = frame.image->height();
    if (image_width_ == -1 || image_height_ == -1) {
        image_width_ = width;
        image_height_ = height;
        return;
    }
    if (width != image_width_ || height != image_height_)
        raise_exception(ERR_INCONSISTENT_IMAGE_DIMENSIONS, function, __FILE__, line);
}

void Tracker::pre_process(frame_t& frame) {
    check_frame_size(frame, "pre_process", 69);
}

void Tracker::track_objects(frame_t& frame) {
    check_frame_size(frame, "track_objects", 90);
    ++num_frames_tracked_;
    latest_objects_ = frame.objects;
}

Array<Object> Tracker::get_latest_frame_objects() const {
    return latest_objects_;
}

Array<Track> Tracker::get_completed_tracks() const {
    return completed_tracks_;
}

void Tracker::clear_completed_tracks() {
    completed_tracks_ = Array<Track>();
}

void Tracker::finalize_tracks() {}

float Tracker::detection_threshold() const {
    return settings_.cutoff_params.min_weight - settings_.cutoff_params.confidence_offset;
}
