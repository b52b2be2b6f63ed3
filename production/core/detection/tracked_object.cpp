/*
 * Converts a tracked face to and from a dictionary, builds its outline and prints it, in each case
 * letting the detection base do its own part and adding the tracking fields.
 */
#include "core/detection/tracked_object.hpp"

#include <ostream>

Tracked_Object::Tracked_Object(Detected_Object const& detection) : Detected_Object(detection) {}

Tracked_Object::Tracked_Object(Data_Dictionary const& dictionary) : Detected_Object(dictionary) {
    dictionary.get("track_id", track_id);
    dictionary.get("track_confidence", track_confidence);
    dictionary.get("confidence_level", confidence_level);
    dictionary.get("frame_number", frame_number);
}

Data_Dictionary Tracked_Object::to_data_dictionary() const {
    // The key names set here must match those the dictionary constructor reads, or a saved object
    // can't be loaded again.
    Data_Dictionary d = Detected_Object::to_data_dictionary();
    d.set("track_id", int(track_id));
    d.set("track_confidence", track_confidence);
    d.set("confidence_level", int(confidence_level));
    d.set("frame_number", int(frame_number));
    return d;
}

Array<Point_Generic<float>> Tracked_Object::get_polygon(float profile_extent) const {
    return boundary_from_vertices(to_vertices(polygon_width, polygon_height), yaw, profile_extent);
}

// The cast to the base selects the detection's own operator; without it this operator would call
// itself without end.
std::ostream& operator<<(std::ostream& os, Tracked_Object const& object) {
    os << "tracked_object ["
       << " track_id: " << object.track_id << " confidence: " << object.track_confidence
       << " confidence_level: " << object.confidence_level << " frame_number: " << object.frame_number << " "
       << static_cast<Detected_Object const&>(object) << "]" << std::endl;
    return os;
}
