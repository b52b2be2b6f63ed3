/*
 * Converts face records to and from nested dictionaries, prints them, and manages their thumbnail
 * and templates. Reading and writing are mirror images built on the dictionary forms of the
 * detections, the tracked object and the templates, so a key added to one side has to be added to
 * the other. The array functions wrap the single-record conversion under one "objects" key. The
 * thumbnail is made once from an image and the detection, then kept until it is removed. The id
 * decides whether the templates may still be replaced.
 */
#include "core/detection/object.hpp"

#include <ostream>
#include <string>

#include "core/detection/pose_determination.hpp"
#include "core/general/exception.hpp"
#include "core/types/image.hpp"
#include "core/types/image_raw_io.hpp"

namespace {

Array<Data_Dictionary> detections_to_array(Array_List<Detected_Object> const& list) {
    Array<Data_Dictionary> entries(list.count());
    for (int i = 0; i < list.count(); ++i)
        entries[i] = list[i].to_data_dictionary();
    return entries;
}

// Releases a raw image record however the encoding ends.
struct raw_image_guard {
    // The guard owns the record and frees it exactly once, so it must not be copied: two guards on
    // one record would free it twice.
    vmk_raw_image_type raw;
    ~raw_image_guard() { vmk_raw_image_free(raw); }
};

} // namespace

Object::Object(Data_Dictionary const& dictionary) {
    // One temporary serves two keys, and entries below serves three. A missing key raises, so no
    // field is filled from what an earlier key left behind.
    Data_Dictionary nested;
    dictionary.get("detection", nested);
    detection = Detected_Object(nested);
    dictionary.get("tracked_object", nested);
    tracked_object = Tracked_Object(nested);

    Array<Data_Dictionary> entries;
    dictionary.get("landmarks", entries);
    for (int i = 0; i < entries.size(); ++i)
        landmarks.append(Detected_Object(entries[i]));

    int flag = 0;
    dictionary.get("used_landmark_pose_determination", flag);
    used_landmark_pose_determination = flag != 0;

    dictionary.get("detection_by_yaw", entries);
    // Face dictionaries come from databases and flat data: a sixth sector has nowhere to go.
    if (entries.size() > yaw_sector_count) VMK_RAISE(ERR_IO_ERROR, "detection_by_yaw");
    // Fewer than five entries are accepted, and the sectors without one keep their default
    // detection.
    for (int i = 0; i < entries.size(); ++i)
        detection_by_yaw[i] = Detected_Object(entries[i]);

    // An empty byte array stands for a face without a thumbnail, since has_thumbnail looks only at
    // the data size.
    Array<unsigned char> bytes;
    dictionary.get("thumbnail", bytes);
    thumbnail.set_data(bytes.data(), bytes.size());

    dictionary.get("templates", entries);
    for (int i = 0; i < entries.size(); ++i)
        templates.append(Recognition_Template(entries[i]));

    dictionary.get("string", string);
    dictionary.get("id", id);

    // The type is stored as text and turned back into its number here. An unknown text raises out
    // of the constructor, so no half-read face reaches the caller.
    std::string type_text;
    dictionary.get("template_type", type_text);
    template_type = from_string(type_text);
}

Data_Dictionary Object::to_data_dictionary() const {
    Data_Dictionary d;
    d.set("detection", detection.to_data_dictionary());
    d.set("tracked_object", tracked_object.to_data_dictionary());
    // Empty sectors are written too, because the position in the array is the only record of which
    // sector an entry belongs to.
    Array<Data_Dictionary> sectors(yaw_sector_count);
    for (int i = 0; i < yaw_sector_count; ++i)
        sectors[i] = detection_by_yaw[i].to_data_dictionary();
    d.set("detection_by_yaw", sectors);
    d.set("landmarks", detections_to_array(landmarks));
    d.set("used_landmark_pose_determination", used_landmark_pose_determination ? 1 : 0);
    // The bytes are copied one by one into a new array, so the dictionary does not depend on the
    // thumbnail's own buffer.
    Array<unsigned char> bytes(thumbnail.data_size());
    for (int i = 0; i < thumbnail.data_size(); ++i)
        bytes[i] = thumbnail.data()[i];
    d.set("thumbnail", bytes);
    // template_type is a plain integer and may hold a value outside the enumeration. to_string
    // then raises and the partly filled dictionary is dropped.
    d.set("template_type", to_string(static_cast<Recognition_Template_Type>(template_type)));
    Array<Data_Dictionary> entries(templates.count());
    for (int i = 0; i < templates.count(); ++i)
        entries[i] = templates[i].to_data_dictionary();
    d.set("templates", entries);
    d.set("string", string);
    d.set("id", int(id));
    return d;
}

Data_Dictionary Object::array_to_data_dictionary(Array<Object> const& objects) {
    Array<Data_Dictionary> entries(objects.size());
    for (int i = 0; i < objects.size(); ++i)
        entries[i] = objects[i].to_data_dictionary();
    Data_Dictionary d;
    d.set("objects", entries);
    return d;
}

Data_Dictionary Object::array_to_data_dictionary(Array_List<Object> const& objects) {
    return array_to_data_dictionary(objects.to_array());
}

// Each of the count pointers is dereferenced without a test, so none may be null. A count of 0
// gives an empty "objects" array.
Data_Dictionary Object::array_to_data_dictionary(int count, Object const* const* objects) {
    Array<Data_Dictionary> entries(count);
    for (int i = 0; i < count; ++i)
        entries[i] = objects[i]->to_data_dictionary();
    Data_Dictionary d;
    d.set("objects", entries);
    return d;
}

Array_List<Object> Object::array_from_data_dictionary(Data_Dictionary const& dictionary) {
    Array<Data_Dictionary> entries;
    dictionary.get("objects", entries);
    Array_List<Object> list(entries.size());
    for (int i = 0; i < entries.size(); ++i)
        list.append(Object(entries[i]));
    return list;
}

void Object::extract_thumbnail(boost::shared_ptr<Image> const& image) {
    // An existing thumbnail is kept even if the image or the detection has changed; call
    // remove_thumbnail first to get a new one.
    if (has_thumbnail()) return;
    Color_Space const space = image->color_space();
    // The planes are read in the image's own colour space, and the same space is used to
    // reassemble the face, so the colours are not converted on the way.
    Image::byte_channel_list const planes = image->get_byte_channels(space);
    // Width 0 is derived from the height: the upright face comes out 48 x 60.
    Image::byte_channel_list const cropped = detection.scaled_and_rotated_image(planes, 0.125f, true, 0, 60);
    boost::shared_ptr<Image> const face = Image::from_byte_channels(cropped, space);
    // The guard takes the raw record before compression starts, so the record is released even if
    // the encoder raises.
    raw_image_guard raw{image_raw_io::write_to_raw_image(face)};
    thumbnail.compress(raw.raw, Compressed_Image::default_quality);
}

void Object::remove_thumbnail() {
    // Assigns a new empty object instead of clearing the old one in place, which would also empty
    // the bytes seen by other copies of the face.
    thumbnail = Compressed_Image();
}

void Object::set_templates(Array_List<Recognition_Template> const& list, std::int32_t type) {
    // Tested ahead of both assignments, so a refused call leaves list and type as they were and
    // still matching each other.
    if (id != -1) VMK_RAISE(ERR_CANNOT_MODIFY_TEMPLATES, ("face id " + std::to_string(id)).c_str());
    templates = list;
    template_type = type;
}

// The three flags only ever go from false to true in one pass, so the order of the landmarks,
// duplicates and other categories make no difference. An empty list gives false.
bool Object::can_use_landmark_pose_determination() const {
    bool left_eye = false, right_eye = false, nose_base = false;
    for (Detected_Object const& landmark : landmarks) {
        left_eye = left_eye || landmark.model_category == 3;
        right_eye = right_eye || landmark.model_category == 4;
        nose_base = nose_base || landmark.model_category == 5;
    }
    return left_eye && right_eye && nose_base;
}

std::ostream& operator<<(std::ostream& os, Object const& object) {
    os << "Object" << std::endl;
    os << "Detection: " << object.detection;
    for (int i = 0; i < object.landmarks.count(); ++i)
        os << "  Landmark " << i << ": " << object.landmarks[i];
    // Category 0 marks a sector that was never filled, and such sectors are skipped. The label
    // comes from the sector index, so the printed names stay right when some are missing.
    for (int i = 0; i < Object::yaw_sector_count; ++i)
        if (object.detection_by_yaw[i].model_category != 0)
            os << "Yaw " << pose_determination::yaw_sector_to_padded_string(i) << ": "
               << object.detection_by_yaw[i];
    if (object.tracked_object.model_category != 0) os << "Tracked Object: " << object.tracked_object;
    os << "Thumbnail: " << (object.has_thumbnail() ? "<yes>" : "<no>") << std::endl;
    os << "Recognition Template Type: "
       << to_string(static_cast<Recognition_Template_Type>(object.template_type)) << std::endl;
    os << "Recognition Templates: " << object.templates.count() << std::endl;
    for (Recognition_Template const& t : object.templates)
        os << "   " << t;
    os << "String: " << object.string << std::endl;
    return os;
}
