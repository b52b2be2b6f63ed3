#pragma once

// Object: the face record, everything known about one face and what the C interface hands out as a face.
// Detectors return lists of them, pose determination fills the detections by yaw sector, the landmark
// detector adds landmarks, template extraction adds templates, galleries keep them under their ids and
// video tracking attaches the tracked detection.
//
// Copies (construction and assignment alike) copy the detections, the flag, the tracked object, the
// template type, the string, the id and the named values by value; landmarks, templates and the thumbnail
// bytes are shared, so a landmark appended through one copy is seen through every other.
//
// A face record carries no lock: several threads may read one, writes (including to the shared lists)
// need the caller's exclusion.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "core/detection/detected_object.hpp"
#include "core/detection/tracked_object.hpp"
#include "core/general/io/data_dictionary.hpp"
#include "core/recognition/recognition-types.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/compressed_image.hpp"

class Image;

class Object {
  public:
    static constexpr int yaw_sector_count = 5;

    Object() = default;
    // Reads "detection", "tracked_object", "landmarks", "used_landmark_pose_determination" (true when not
    // 0), "detection_by_yaw" (entry i fills sector i), "thumbnail", "templates", "string", "id" and
    // "template_type", in that order. Every key is required: ERR_KEY_NOT_FOUND, ERR_INVALID_VALUE_TYPE
    // from the dictionary, ERR_UNIMPLEMENTED for a template type text that names no type. Only five yaw
    // sectors exist: more than five "detection_by_yaw" entries raise ERR_IO_ERROR naming the key.
    explicit Object(Data_Dictionary const& dictionary);
    Object(Object const&) = default;
    Object& operator=(Object const&) = default;
    virtual ~Object() = default;

    // The keys above in the order "detection", "tracked_object", "detection_by_yaw" (always five entries),
    // "landmarks", "used_landmark_pose_determination" (0 or 1), "thumbnail", "template_type" (its text;
    // ERR_UNIMPLEMENTED for a value outside the types), "templates", "string", "id".
    Data_Dictionary to_data_dictionary() const;

    // {"objects": one face dictionary per face, in order}. The last form takes count references, the way
    // galleries keep their faces.
    static Data_Dictionary array_to_data_dictionary(Array<Object> const& objects);
    static Data_Dictionary array_to_data_dictionary(Array_List<Object> const& objects);
    static Data_Dictionary array_to_data_dictionary(int count, Object const* const* objects);
    // A new list, its capacity the number of entries of "objects", each face built from its entry. Any
    // failure propagates and no list is returned.
    static Array_List<Object> array_from_data_dictionary(Data_Dictionary const& dictionary);

    // Makes the 48 x 60 JPEG thumbnail (quality 85) of the upright face cut from the image by detection,
    // in the image's current colour space, unless the face already has one. A pitch other than 0 or a
    // colour space the raw image conversion or the encoder does not take raises ERR_UNIMPLEMENTED.
    void extract_thumbnail(boost::shared_ptr<Image> const& image);
    // Drops the thumbnail; copies that share the old bytes keep them.
    void remove_thumbnail();
    bool has_thumbnail() const { return thumbnail.data_size() > 0; }

    // The face's templates become the list (shared, not copied) and its template type the type. A face
    // enrolled in a gallery (id other than -1) keeps its templates: ERR_CANNOT_MODIFY_TEMPLATES, nothing
    // changed.
    void set_templates(Array_List<Recognition_Template> const& list, std::int32_t type);

    // True when landmarks hold at least one left eye (category 3), right eye (4) and nose base (5).
    bool can_use_landmark_pose_determination() const;

    Detected_Object detection;
    Detected_Object detection_by_yaw[yaw_sector_count];
    Array_List<Detected_Object> landmarks;
    bool used_landmark_pose_determination = false;
    Tracked_Object tracked_object;
    Compressed_Image thumbnail;
    std::int32_t template_type = TEMPLATE_TYPE_NONE;
    Array_List<Recognition_Template> templates;
    std::string string;
    std::int32_t id = -1;
    // Kept with the record; never serialised or printed.
    std::map<std::string, std::int32_t> named_values;
};

// "Object", then "Detection: " and the detection's line, one "  Landmark <i>: " line per landmark, one
// "Yaw <sector>: " line per non-empty sector, the tracked object when its category is not 0,
// "Thumbnail: <yes>|<no>", "Recognition Template Type: <text>", "Recognition Templates: <n>", each
// template after three blanks, and "String: <string>". A template type outside the types raises
// ERR_UNIMPLEMENTED once the lines before it are written.
std::ostream& operator<<(std::ostream& os, Object const& object);
