// The stored form of a track list: tracks with their summaries, faces and frame images, the source name,
// the first frame and the number of faces of every frame. Reading checks the stored counts against each
// other before anything is allocated from them.

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/detection/object.hpp"
#include "flat_data.hpp"
#include "recognition_objects.hpp"

namespace {

// Both conversions use these keys by index, so their order ties each key to its field; a
// reordering would misread forms stored earlier.
constexpr char const* summary_int_keys[] = {"track_id", "start_frame_number", "stop_frame_number"};
// Entry k names the field that summary_floats returns for the same k: index 4 is "min_dim_width"
// here and the address of min_dim_width there. A key added, removed or moved needs the same change
// in that table, and the two loops over 13 entries need the new count.
constexpr char const* summary_float_keys[] = {
    "start_position_x", "start_position_y", "stop_position_x", "stop_position_y", "min_dim_width",
    "min_dim_height",   "max_dim_width",    "max_dim_height",  "avg_dim_width",   "avg_dim_height",
    "min_confidence",   "max_confidence",   "avg_confidence"};

// The float fields of a summary in record order.
float* summary_floats(vmk_track_summary_type& s, int k) {
    // The table holds addresses inside s, so it is built anew on each call and the returned
    // pointer is good only while s lives. The index is not checked and must lie in 0 to 12.
    float* const fields[] = {&s.start_position_x, &s.start_position_y, &s.stop_position_x, &s.stop_position_y,
                             &s.min_dim_width,    &s.min_dim_height,   &s.max_dim_width,   &s.max_dim_height,
                             &s.avg_dim_width,    &s.avg_dim_height,   &s.min_confidence,  &s.max_confidence,
                             &s.avg_confidence};
    return fields[k];
}

// The summary is taken by value because summary_floats needs a modifiable record, although this
// direction merely reads through the pointer.
Data_Dictionary track_summary_to_data_dictionary(vmk_track_summary_type summary) {
    Data_Dictionary d;
    d.set(summary_int_keys[0], int(summary.track_id));
    d.set(summary_int_keys[1], int(summary.start_frame_number));
    d.set(summary_int_keys[2], int(summary.stop_frame_number));
    for (int k = 0; k < 13; ++k)
        d.set(summary_float_keys[k], *summary_floats(summary, k));
    return d;
}

// Integers pass through an int and are converted on assignment, while floats are written straight
// into the record through the pointers of summary_floats.
vmk_track_summary_type track_summary_from_data_dictionary(Data_Dictionary const& d) {
    vmk_track_summary_type summary{};
    int value = 0;
    d.get(summary_int_keys[0], value);
    summary.track_id = value;
    d.get(summary_int_keys[1], value);
    summary.start_frame_number = value;
    d.get(summary_int_keys[2], value);
    summary.stop_frame_number = value;
    for (int k = 0; k < 13; ++k)
        d.get(summary_float_keys[k], *summary_floats(summary, k));
    return summary;
}

// An image without data is stored with an empty "data" and its other fields.
Data_Dictionary raw_image_to_data_dictionary(vmk_raw_image_type const& image) {
    Data_Dictionary d;
    // The product is formed in 64 bits so that the range check sees its true value: 50000 rows of
    // 50000 bytes give 2500000000, above the int limit of 2147483647, and are refused before the
    // cast to int below.
    std::int64_t const bytes = image.data == nullptr ? 0 : std::int64_t(image.height) * image.bytes_per_line;
    if (bytes < 0 || bytes > std::numeric_limits<int>::max()) {
        VMK_RAISE(SDK_INVALID_RAW_IMAGE);
    }
    d.set("data", Array<unsigned char>::view(image.data, int(bytes)));
    d.set("width", int(image.width));
    d.set("height", int(image.height));
    d.set("bytes_per_line", int(image.bytes_per_line));
    d.set("color_space", int(image.color_space));
    return d;
}

// A stored image whose "data" is empty comes back without data; otherwise a new buffer of the stored size
// must take exactly the stored bytes (buffers made here lay their rows back to back).
void raw_image_from_data_dictionary(Data_Dictionary const& d, vmk_raw_image_type& image) {
    Array<unsigned char> data;
    int width = 0, height = 0, color_space = 0;
    d.get("data", data);
    d.get("width", width);
    d.get("height", height);
    d.get("color_space", color_space);
    // The size of the data decides this case, not width or height. The stored bytes_per_line is
    // kept here because no new buffer is made that would supply one.
    if (data.size() == 0) {
        int bytes_per_line = 0;
        d.get("bytes_per_line", bytes_per_line);
        image = vmk_raw_image_type{nullptr, width, height, bytes_per_line, color_space};
        return;
    }
    // With data present the stored bytes_per_line is not read: the new buffer brings its own, and
    // the size check below decides whether the stored bytes fit.
    vmk_raw_image_type made{nullptr, -1, -1, 0, 0};
    if (vmk_raw_image_create(&made, width, height, color_space) != 0) {
        VMK_RAISE(SDK_INVALID_TRACK_LIST);
    }
    // This equality keeps the copy below inside both buffers: a new buffer of 4 rows with 10 bytes
    // per line accepts 40 stored bytes and refuses 39 or 41.
    if (std::int64_t(made.height) * made.bytes_per_line != data.size()) {
        // The buffer still belongs to this function, because image is assigned last, so it must be
        // freed before raising.
        vmk_raw_image_free(made);
        VMK_RAISE(SDK_INVALID_TRACK_LIST);
    }
    std::memcpy(made.data, data.data(), std::size_t(data.size()));
    image = made;
}

// Counting and placing in track_list_from_form both take the frame number from here, so a face
// lands in the list it was counted for.
int frame_of(Object const& face) {
    return face.tracked_object.frame_number;
}

} // namespace

Data_Dictionary track_list_form(vmk_track_list_type const& list) {
    // A null faces_per_frame is accepted when there are no frames, since the loop over the counts
    // then reads nothing.
    if (list.num_frames < 0 || (list.num_frames > 0 && list.faces_per_frame == nullptr)) {
        VMK_RAISE(SDK_INVALID_TRACK_LIST);
    }
    Array<Data_Dictionary> tracks(list.num_tracks);
    for (int t = 0; t < list.num_tracks; ++t) {
        vmk_track_type const& track = list.tracks[t];
        // The faces are gathered as pointers to the track's own objects, which must stay alive
        // until array_to_data_dictionary has read them.
        Array<Object const*> faces(track.tracked_faces.length);
        for (int k = 0; k < faces.size(); ++k)
            faces[k] = face_of(track.tracked_faces.faces[k]);
        Array<Data_Dictionary> instances(track.num_visual_instances);
        for (int v = 0; v < instances.size(); ++v) {
            instances[v].set("frame_number", int(track.visual_instances[v].frame_number));
            instances[v].set("image", raw_image_to_data_dictionary(track.visual_instances[v].image));
        }
        tracks[t].set("summary", track_summary_to_data_dictionary(track.summary));
        tracks[t].set("tracked_faces", Object::array_to_data_dictionary(faces.size(), faces.data()));
        tracks[t].set("visual_instances", instances);
    }
    // Just the length of each per-frame list is stored. Its faces are already in the tracks, and
    // the reader sorts them into frames again by their frame numbers.
    Array<int> counts(list.num_frames);
    for (int k = 0; k < counts.size(); ++k)
        counts[k] = list.faces_per_frame[k].length;
    Data_Dictionary form;
    // An empty source name leaves the key out, which is why the reader asks for it with contains.
    if (list.source_name.length > 0) {
        form.set("source_name", source_name_text(list.source_name, SDK_INVALID_TRACK_LIST));
    }
    form.set("track_list", tracks);
    form.set("start_frame", int(list.start_frame));
    form.set("faces_per_frame", counts);
    return with_sdk_version(std::move(form));
}

void track_list_from_form(Data_Dictionary const& form, vmk_track_list_type* list) {
    Array<Data_Dictionary> stored;
    form.get("track_list", stored);
    // Without tracks the result is the empty list, and the other stored fields are not looked at.
    if (stored.size() == 0) {
        *list = vmk_track_list_type{0, nullptr, {0, nullptr}, 0, 0, nullptr};
        return;
    }

    // The result is built in this local record and handed to the caller in the last statement, so
    // a failure on the way leaves *list as it was.
    vmk_track_list_type made{stored.size(), nullptr, {0, nullptr}, 0, 0, nullptr};
    auto release = [&made] { release_track_list(made); };
    try {
        made.tracks = new vmk_track_type[std::size_t(stored.size())];
        // Each track gets a defined state before any is filled. If reading track 1 of 3 raises,
        // release walks over tracks 1 and 2 without meeting uninitialised pointers or counts.
        for (int t = 0; t < stored.size(); ++t) {
            made.tracks[t] = vmk_track_type{};
            made.tracks[t].tracked_faces = vmk_face_list_type{-1, nullptr, {0, nullptr}};
            made.tracks[t].num_visual_instances = -1;
            made.tracks[t].visual_instances = nullptr;
        }
        for (int t = 0; t < stored.size(); ++t) {
            vmk_track_type& track = made.tracks[t];
            Data_Dictionary part;
            stored[t].get("summary", part);
            track.summary = track_summary_from_data_dictionary(part);
            // The dictionary is reused, so the summary's entries are dropped before the faces are
            // read into it.
            part.clear();
            stored[t].get("tracked_faces", part);
            Array_List<Object> const faces = Object::array_from_data_dictionary(part);
            to_face_list(faces.to_array(), &track.tracked_faces);
            Array<Data_Dictionary> instances;
            stored[t].get("visual_instances", instances);
            track.visual_instances = new vmk_visual_instance_type[std::size_t(instances.size())];
            // The count is set after the allocation, so it does not announce an array that failed
            // to be made.
            track.num_visual_instances = instances.size();
            // Every image starts with a null pointer before the first is read, because reading one
            // may raise while later entries are still untouched.
            for (int v = 0; v < instances.size(); ++v)
                track.visual_instances[v] = vmk_visual_instance_type{-1, {nullptr, -1, -1, 0, 0}};
            for (int v = 0; v < instances.size(); ++v) {
                int frame = 0;
                instances[v].get("frame_number", frame);
                track.visual_instances[v].frame_number = frame;
                Data_Dictionary image;
                instances[v].get("image", image);
                raw_image_from_data_dictionary(image, track.visual_instances[v].image);
            }
        }
        if (form.contains("source_name")) {
            std::string source_name;
            form.get("source_name", source_name);
            made.source_name = new_string(source_name);
        }
        int start_frame = 0;
        form.get("start_frame", start_frame);
        made.start_frame = start_frame;
        Array<int> counts;
        form.get("faces_per_frame", counts);

        // The stored counts must be exactly the tracked faces' frames before any per-frame list is made.
        std::vector<std::int64_t> tally(std::size_t(counts.size()), 0);
        for (int t = 0; t < made.num_tracks; ++t) {
            vmk_face_list_type const& faces = made.tracks[t].tracked_faces;
            for (int k = 0; k < faces.length; ++k) {
                // The subtraction is done in 64 bits: frame 2147483647 with start -1 gives
                // 2147483648, which would overflow an int.
                std::int64_t const slot = std::int64_t(frame_of(*face_of(faces.faces[k]))) - start_frame;
                if (slot < 0 || slot >= counts.size()) {
                    VMK_RAISE(SDK_INVALID_TRACK_LIST);
                }
                ++tally[std::size_t(slot)];
            }
        }
        // With start_frame 10 and faces at frames 10, 10 and 12, the counts must be 2, 0, 1.
        // Negative counts fail as well, since a tally is at least 0, so the allocations below get
        // valid sizes.
        for (int k = 0; k < counts.size(); ++k)
            if (counts[k] != tally[std::size_t(k)]) {
                VMK_RAISE(SDK_INVALID_TRACK_LIST);
            }

        made.faces_per_frame = new vmk_face_list_type[std::size_t(counts.size())];
        made.num_frames = counts.size();
        // All lists are made empty before any face array is allocated, so that release finds
        // defined pointers if an allocation throws.
        for (int k = 0; k < counts.size(); ++k)
            made.faces_per_frame[k] = vmk_face_list_type{0, nullptr, {0, nullptr}};
        for (int k = 0; k < counts.size(); ++k)
            if (counts[k] > 0) made.faces_per_frame[k].faces = new vmk_face_struct*[std::size_t(counts[k])];
        for (int t = 0; t < made.num_tracks; ++t) {
            vmk_face_list_type const& faces = made.tracks[t].tracked_faces;
            for (int k = 0; k < faces.length; ++k) {
                vmk_face_list_type& frame =
                    made.faces_per_frame[frame_of(*face_of(faces.faces[k])) - start_frame];
                // The length serves as the write position and ends at the checked count, so the
                // array is filled exactly. The entry is the same handle as in the track, not a
                // copy, so each face is reachable through two lists and must be destroyed once.
                // Within a frame, faces follow the order of the tracks.
                frame.faces[frame.length++] = faces.faces[k];
            }
        }
    } catch (...) {
        // Everything made so far hangs on the local record, so one release covers a failure at any
        // step before the exception goes on.
        release();
        throw;
    }
    *list = made;
}
