#include "core/tracking/tracker.hpp"

#include <algorithm>

#include "core/general/exception.hpp"
#include "core/recognition/template_extractor.hpp"
#include "core/types/image.hpp"

Array<Object> Track::get_dispersed_objects(Array<Object> const& objects, int max_count,
                                           Template_Extractor const& extractor) {
    Array<int> picks = dispersed_faces::pick(
        objects, max_count, [&](Object const& face) { return extractor.is_recognizable_object(face); });
    // Frame order; faces of one frame keep their pick order.
    std::stable_sort(picks.begin(), picks.end(), [&](int a, int b) {
        return objects[a].tracked_object.frame_number < objects[b].tracked_object.frame_number;
    });
    Array<Object> chosen(picks.size());
    for (int i = 0; i < picks.size(); ++i)
        chosen[i] = objects[picks[i]];
    return chosen;
}

Array<Object> Track::get_dispersed_objects(int max_count, Template_Extractor const& extractor) const {
    return get_dispersed_objects(objects, max_count, extractor);
}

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
