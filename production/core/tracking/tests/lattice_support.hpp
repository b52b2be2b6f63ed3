#pragma once

// What the lattice tests share: faces made from a few numbers, settings whose thresholds a short scenario
// reaches, and lattice state placed directly (an object of a given confidence level in the newest frame).

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "core/tracking/lattice.hpp"

namespace lattice_test {

// A face whose detection and tracked window agree: a 32 x 40 window at (x, y).
inline Object make_face(float x, float y, float scale, float confidence, float yaw = 0.0f) {
    Object face;
    Detected_Object& d = face.detection;
    d.x = x;
    d.y = y;
    d.scale_factor = scale;
    d.confidence = confidence;
    d.yaw = yaw;
    d.width = Detected_Object::window_width;
    d.height = Detected_Object::window_height;
    d.model_category = 1;
    face.tracked_object = Tracked_Object(d);
    return face;
}

// The extended motion model off (as the tracker keeps it), a confirmation within two frames of weight 2
// (confidence 1 with the offset 1), and neither smoothing nor merging nor pictures unless a test asks.
inline Tracker::settings_t quick_settings() {
    Tracker::settings_t s;
    Tracker::cutoff_params_t& c = s.cutoff_params;
    c.use_extended_motion_model = false;
    c.confidence_offset = 1.0f;
    c.confirm_threshold_1 = 1.25f;
    c.confirm_threshold_2 = 40.0f;
    c.end_threshold_1 = 0.7f;
    c.end_threshold_2 = 30.0f;
    c.high_confidence_threshold = 1.9f;
    c.max_missed_frames = 3;
    c.min_coast_length = 2;
    s.smoothing_params.smoothing_disabled = true;
    s.merge_params.merging_disabled = true;
    s.instance_params.num_visual_instances = 0;
    s.lattice_params.max_frame_gap = 150;
    return s;
}

// The held frame of that number; a new newest frame when none is held.
inline Lattice_Frame& frame_numbered(Lattice& lattice, std::uint32_t number) {
    for (auto it = lattice.frames.begin(); it != lattice.frames.end(); ++it)
        if (it->frame_number == number) return *it;
    lattice.add_frame(number);
    return lattice.frames.tail()->value;
}

// An object of the given level in the frame of that number, appended to the track and the frame.
inline boost::shared_ptr<Lattice_Object> place(Lattice& lattice, Lattice_Track& track, int level,
                                               std::uint32_t number, float x = 0.0f) {
    Lattice_Frame& frame = frame_numbered(lattice, number);
    boost::shared_ptr<Lattice_Object> const made(
        new Lattice_Object(make_face(x, 0.0f, 1.0f, 1.0f), lattice.next_object_id++, &frame, &track));
    Tracked_Object& t = made->object.tracked_object;
    t.confidence_level = level;
    t.track_id = static_cast<std::int32_t>(track.id);
    t.frame_number = static_cast<std::int32_t>(frame.frame_number);
    frame.objects.push_back(made);
    track.objects.push_back(made);
    return made;
}

// A new active track holding one object per level, one frame each, frames numbered from first_frame.
inline Lattice_Track& track_of_levels(Lattice& lattice, std::initializer_list<int> levels,
                                      std::uint32_t first_frame, float first_x = 0.0f) {
    lattice.active_tracks.push_back(Lattice_Track(lattice.next_track_id++));
    Lattice_Track& track = lattice.active_tracks.tail()->value;
    std::uint32_t frame = first_frame;
    float x = first_x;
    for (int level : levels) {
        place(lattice, track, level, frame, x);
        ++frame;
        x += 1.0f;
    }
    return track;
}

} // namespace lattice_test
