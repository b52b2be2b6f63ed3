#pragma once

// A face's detection as video tracking placed it: the detection plus the track it belongs to. A track id
// of -1 means the face belongs to no track; face records then score and place the face by their own
// detection.
//
// Copies are full value copies.

#include <cstdint>
#include <iosfwd>

#include "core/detection/detected_object.hpp"

class Tracked_Object : public Detected_Object {
  public:
    Tracked_Object() = default;
    // Every field of the detection, the tracking fields at their defaults: a fresh place in no track yet.
    explicit Tracked_Object(Detected_Object const& detection);
    // The detection's keys, then "track_id", "track_confidence", "confidence_level" and "frame_number";
    // every key is required (ERR_KEY_NOT_FOUND, ERR_INVALID_VALUE_TYPE from the dictionary).
    explicit Tracked_Object(Data_Dictionary const& dictionary);
    Tracked_Object(Tracked_Object const&) = default;
    Tracked_Object& operator=(Tracked_Object const&) = default;
    ~Tracked_Object() override = default;

    // The detection's keys, then "track_id" INT, "track_confidence" FLOAT, "confidence_level" INT and
    // "frame_number" INT.
    Data_Dictionary to_data_dictionary() const override;

    // The outline by which two tracked faces are overlapped: the 24 x 32 window at scale_factor, centred on
    // (x, y) and turned by the roll (to_vertices), passed through boundary_from_vertices with the yaw and
    // the factor. For a factor below 0.002 (trackers pass -1) it is the turned rectangle itself. A pitch
    // other than 0 raises ERR_UNIMPLEMENTED from "to_vertices".
    Array<Point_Generic<float>> get_polygon(float profile_extent) const;

    static constexpr int polygon_width = 24;
    static constexpr int polygon_height = 32;

    std::int32_t track_id = -1;
    float track_confidence = -1.0f;
    std::int32_t confidence_level = 0;
    std::int32_t frame_number = -1;
};

// "tracked_object [ track_id: .. confidence: .. confidence_level: .. frame_number: .. ", the detection's
// own line, then "]" and a line end on a line of its own.
std::ostream& operator<<(std::ostream& os, Tracked_Object const& object);
