#pragma once

// The records in which the tracker reports what it found, and their dictionary forms:
//
//   track list                "tracks": DICTIONARY_ARRAY of track dictionaries
//   track                     "id" INT, "object_array" DICTIONARY, "visual_instance_array" DICTIONARY
//   "object_array"            "objects": DICTIONARY_ARRAY of face dictionaries (Object), each with its
//                             "tracked_object"
//   "visual_instance_array"   "visual_instances": DICTIONARY_ARRAY of visual instance dictionaries
//   visual instance           "thumbnail" BYTE_ARRAY (JPEG bytes), "quality" FLOAT, "frame_number" INT
//
// Every key is required when read: a missing one raises ERR_KEY_NOT_FOUND, one of another type
// ERR_INVALID_VALUE_TYPE, and nothing is returned.

#include <cstdint>
#include <iosfwd>

#include <boost/shared_ptr.hpp>

#include "core/detection/object.hpp"
#include "core/general/io/data_dictionary.hpp"
#include "core/types/array.hpp"
#include "core/types/compressed_image.hpp"

class Image;
class Template_Extractor;

// A JPEG picture of a tracked face taken from one frame, the score by which its track ranks its pictures
// (higher is better) and the frame it was taken from. Copies share the picture's bytes.
class Visual_Instance {
  public:
    static constexpr int jpeg_quality = 85;

    Visual_Instance() = default;
    // The picture (GRAY or YUV) as JPEG bytes of quality 85. A picture the conversion or the encoder
    // refuses raises that routine's error (ERR_UNIMPLEMENTED, ERR_IO_ERROR); the intermediate raw image is
    // released on every path.
    Visual_Instance(boost::shared_ptr<Image> const& picture, float quality, std::int32_t frame_number);
    explicit Visual_Instance(Data_Dictionary const& dictionary);
    virtual ~Visual_Instance() = default;

    Data_Dictionary to_data_dictionary() const;
    // {"visual_instances": one dictionary per instance, in list order}.
    static Data_Dictionary array_to_data_dictionary(Array<Visual_Instance> const& instances);
    // The instances of "visual_instances" in array order.
    static Array<Visual_Instance> array_from_data_dictionary(Data_Dictionary const& dictionary);

    Compressed_Image thumbnail;
    float quality = 0.0f;
    std::int32_t frame_number = -1;
};

// "Frame <frame_number> / Quality <quality>" in the stream's current number formats, no line end.
std::ostream& operator<<(std::ostream& os, Visual_Instance const& instance);

// One completed track: its id, its faces in frame order (at most one per frame, each with its tracked
// object; a frame the track coasted through holds its prediction) and its kept pictures. Copies share both
// arrays, so a face changed through one copy is changed for every copy. A default track has the id -1.
class Track {
  public:
    Track() = default;
    // The id and two new, empty arrays.
    explicit Track(std::int32_t id);
    explicit Track(Data_Dictionary const& dictionary);
    virtual ~Track() = default;

    Data_Dictionary to_data_dictionary() const;
    // {"tracks": one dictionary per track, in list order}.
    static Data_Dictionary array_to_data_dictionary(Array<Track> const& tracks);
    // The same for a list held by shared pointer; a null pointer raises ERR_UNSUPPORTED_USE.
    static Data_Dictionary array_to_data_dictionary(boost::shared_ptr<Array<Track> const> const& tracks);
    // The tracks of "tracks" in array order.
    static Array<Track> array_from_data_dictionary(Data_Dictionary const& dictionary);

    // At most max_count copies of the faces that the extractor can make templates of, spread over time:
    // first the one with the smallest absolute tracked yaw, then each time the one farthest in frames from
    // those already picked (the earliest of equals, never one picked before); sorted by frame number.
    // max_count must be at least 1. The faces passed in are not changed.
    static Array<Object> get_dispersed_objects(Array<Object> const& objects, int max_count,
                                               Template_Extractor const& extractor);
    Array<Object> get_dispersed_objects(int max_count, Template_Extractor const& extractor) const;

    std::int32_t id = -1;
    Array<Object> objects;
    Array<Visual_Instance> visual_instances;
};
