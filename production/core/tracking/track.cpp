/*
 * Turns face pictures into JPEG thumbnails and converts tracks and their pictures to and from
 * nested dictionaries. Writing goes from the outside in: a track list asks each track, which asks
 * its faces and pictures, and each level wraps its entries under one key. Reading takes the same
 * keys in the same nesting, so a key changed on one side must change on the other. An error at any
 * level passes out through all of them, and no partly read list is returned.
 */
#include "core/tracking/track.hpp"

#include <algorithm>
#include <ostream>

#include "core/general/exception.hpp"
#include "core/types/image.hpp"
#include "core/types/image_raw_io.hpp"

namespace {

// Releases a raw image however the compression ends.
struct raw_image_release {
    vmk_raw_image_type raw;
    ~raw_image_release() { vmk_raw_image_free(raw); }
};

} // namespace

// The picture_quality here is the ranking score and has no effect on the compression, which uses
// the fixed jpeg_quality.
Visual_Instance::Visual_Instance(boost::shared_ptr<Image> const& picture, float picture_quality,
                                 std::int32_t frame)
    : quality(picture_quality), frame_number(frame) {
    // The guard must exist before compress runs, because its destructor is what frees the raw
    // image when compress throws.
    raw_image_release const raw{image_raw_io::write_to_raw_image(picture)};
    thumbnail.compress(raw.raw, jpeg_quality);
}

Visual_Instance::Visual_Instance(Data_Dictionary const& dictionary) {
    Array<unsigned char> bytes;
    dictionary.get("thumbnail", bytes);
    dictionary.get("quality", quality);
    dictionary.get("frame_number", frame_number);
    thumbnail.set_data(bytes.data(), bytes.size());
}

Data_Dictionary Visual_Instance::to_data_dictionary() const {
    // The bytes go into a new array, so the dictionary does not share the thumbnail's own buffer.
    Array<unsigned char> bytes(thumbnail.data_size());
    std::copy(thumbnail.data(), thumbnail.data() + thumbnail.data_size(), bytes.data());
    Data_Dictionary d;
    d.set("thumbnail", bytes);
    d.set("quality", quality);
    d.set("frame_number", int(frame_number));
    return d;
}

Data_Dictionary Visual_Instance::array_to_data_dictionary(Array<Visual_Instance> const& instances) {
    // An empty list still writes its key, with an empty array, because reading requires the key to
    // be present.
    Array<Data_Dictionary> entries(instances.size());
    for (int i = 0; i < instances.size(); ++i)
        entries[i] = instances[i].to_data_dictionary();
    Data_Dictionary d;
    d.set("visual_instances", entries);
    return d;
}

Array<Visual_Instance> Visual_Instance::array_from_data_dictionary(Data_Dictionary const& dictionary) {
    Array<Data_Dictionary> entries;
    dictionary.get("visual_instances", entries);
    // Filled by append in entry order; if an entry fails to read, the exception drops the list
    // built so far.
    Array_List<Visual_Instance> list(entries.size());
    for (Data_Dictionary const& entry : entries)
        list.append(Visual_Instance(entry));
    return list.to_array();
}

std::ostream& operator<<(std::ostream& os, Visual_Instance const& instance) {
    return os << "Frame " << instance.frame_number << " / Quality " << instance.quality;
}

Track::Track(std::int32_t track_id) : id(track_id) {}

Track::Track(Data_Dictionary const& dictionary) {
    dictionary.get("id", id);
    Data_Dictionary faces;
    dictionary.get("object_array", faces);
    // The faces come back as a list and need to_array, while the pictures below are already
    // returned as an Array.
    objects = Object::array_from_data_dictionary(faces).to_array();
    Data_Dictionary instances;
    dictionary.get("visual_instance_array", instances);
    visual_instances = Visual_Instance::array_from_data_dictionary(instances);
}

Data_Dictionary Track::to_data_dictionary() const {
    Data_Dictionary d;
    d.set("id", int(id));
    d.set("object_array", Object::array_to_data_dictionary(objects));
    d.set("visual_instance_array", Visual_Instance::array_to_data_dictionary(visual_instances));
    return d;
}

Data_Dictionary Track::array_to_data_dictionary(Array<Track> const& tracks) {
    Array<Data_Dictionary> entries(tracks.size());
    for (int i = 0; i < tracks.size(); ++i)
        entries[i] = tracks[i].to_data_dictionary();
    Data_Dictionary d;
    d.set("tracks", entries);
    return d;
}

Data_Dictionary Track::array_to_data_dictionary(boost::shared_ptr<Array<Track> const> const& tracks) {
    // Checked before the dereference below, so a null pointer gives an error and not undefined
    // behaviour; an empty list is valid and passes.
    if (!tracks) VMK_RAISE(ERR_UNSUPPORTED_USE, "no track list");
    return array_to_data_dictionary(*tracks);
}

Array<Track> Track::array_from_data_dictionary(Data_Dictionary const& dictionary) {
    Array<Data_Dictionary> entries;
    dictionary.get("tracks", entries);
    Array_List<Track> list(entries.size());
    for (Data_Dictionary const& entry : entries)
        list.append(Track(entry));
    return list.to_array();
}
