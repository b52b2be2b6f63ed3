/*
 * Decodes several fixed binary layouts of recognition templates, detections, faces, landmark
 * detections and search regions into the library's own objects. The records carry no tags or
 * lengths of their own, so each reader must consume exactly the bytes of its record or everything
 * after it is misread. Counts go through read_count, which tests them against the bytes left using
 * the smallest size a record can have. The functions that take a path open the file themselves and
 * build on the ones that take a reader, which leave the stream just past what they read.
 */
#include "core/general/io/legacy/legacy_readers.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/detection/models/detection_model_manager.hpp"
#include "core/general/exception.hpp"

namespace legacy_io {

namespace {

// The smallest number of bytes each record can take, for testing a count against what remains.
constexpr std::int64_t detection_record_bytes = 32;
// One skipped byte and two byte ranges, each with two 4-byte bounds: 17 bytes when both ranges are
// empty.
constexpr std::int64_t precode_entry_bytes = 1 + 2 * 8;
// Model index, three single bytes and the precode count: 11 bytes for a template without precodes.
constexpr std::int64_t template_record_bytes = 4 + 3 + 4;
// A yaw sector number followed by a detection.
constexpr std::int64_t yaw_entry_bytes = 4 + detection_record_bytes;
// A detection followed by four bytes that are skipped.
constexpr std::int64_t landmark_entry_bytes = detection_record_bytes + 4;
// The main detection and the count of yaw entries, which may be zero.
constexpr std::int64_t plain_face_bytes = detection_record_bytes + 4;
// Adds the landmark count that follows the yaw entries.
constexpr std::int64_t landmark_face_bytes = plain_face_bytes + 4;
// Eight skipped bytes, two flags and one more skipped byte; a zero flag has no template list
// behind it.
constexpr std::int64_t template_face_bytes = 8 + 1 + 1 + 1;
// Serves both for a list, which is at least its entry count, and for an entry, which is at least
// its presence flag.
constexpr std::int64_t list_entry_bytes = 4;
// Three numbers that name the landmark model, then six for levels and corners.
constexpr std::int64_t region_record_bytes = 9 * 4;

// Model indices start at 0 and serve as array positions, hence one more than the last index.
constexpr int landmark_model_count = Detection_Model_Manager::LAST_MULTI_POSE_LANDMARK_MODEL + 1;

std::int32_t read_int(IO::Reader& reader) {
    std::int32_t value;
    reader.raw_read(&value, sizeof value);
    return value;
}

unsigned char read_byte(IO::Reader& reader) {
    unsigned char value;
    reader.raw_read(&value, 1);
    return value;
}

// bytes must not exceed the 8 of the scratch buffer; the callers pass 1, 4 or 8.
void skip(IO::Reader& reader, int bytes) {
    unsigned char scratch[8];
    reader.raw_read(scratch, bytes);
}

// A count of records of at least record_bytes each: negative is malformed, more than the bytes left can
// hold fails as the stream's short read.
int read_count(IO::Reader& reader, std::int64_t record_bytes, char const* function) {
    std::int32_t const count = read_int(reader);
    if (count < 0) VMK_RAISE_IN(ERR_IO_ERROR, function, ("negative count " + std::to_string(count)).c_str());
    // The product is formed in 64 bits, so no count can overflow it: 100 detections ask for 3200
    // bytes. Passing the test only proves room for the smallest records, and longer ones can still
    // end in a short read.
    IO::require_available(reader, count * record_bytes);
    return count;
}

// Both bounds are inclusive: 0 to 9 is ten bytes, 0 to -1 is empty, and 5 to 2 gives -2 and is
// malformed. The size is computed in 64 bits because the full span of two 32-bit bounds does not
// fit in 32.
Array<unsigned char> read_ranged_byte_array(IO::Reader& reader) {
    std::int32_t const first = read_int(reader);
    std::int32_t const last = read_int(reader);
    std::int64_t const size = std::int64_t(last) - first + 1;
    if (size == 0) return Array<unsigned char>();
    if (size < 0) {
        std::string const detail = "byte range " + std::to_string(first) + " to " + std::to_string(last);
        VMK_RAISE_IN(ERR_IO_ERROR, "read_precode", detail.c_str());
    }
    // Comes before the limit below, so an overlong range in a short file fails as a short read.
    // The limit then applies only when the bytes are really there, since the array and raw_read
    // take an int.
    IO::require_available(reader, size);
    if (size > std::numeric_limits<int>::max())
        VMK_RAISE_IN(ERR_IO_ERROR, "read_precode", "byte range too long");
    Array<unsigned char> bytes(static_cast<int>(size));
    reader.raw_read(bytes.data(), static_cast<int>(size));
    return bytes;
}

// Roll codes 0, 1, 2 stand for rolls 0, 7 and -7 degrees.
int roll_of_code(std::int32_t code, char const* function) {
    switch (code) {
    case 0:
        return 0;
    case 1:
        return 7;
    case 2:
        return -7;
    default:
        VMK_RAISE_IN(ERR_IO_ERROR, function, ("roll code " + std::to_string(code)).c_str());
    }
}

// Yaw sector, roll code and landmark number, as the landmark model index they name. A combination that
// names no model is malformed data, refused before the model manager (which treats it as a fault of the
// library's own) is asked.
int read_landmark_model(IO::Reader& reader, char const* function) {
    std::int32_t const sector = read_int(reader);
    int const roll = roll_of_code(read_int(reader), function);
    std::int32_t const landmark = read_int(reader);
    // Tested before the landmark, because the landmark limit is looked up by sector.
    if (sector < 0 || sector >= Object::yaw_sector_count)
        VMK_RAISE_IN(ERR_IO_ERROR, function, ("yaw sector " + std::to_string(sector)).c_str());
    if (landmark < 0 || landmark >= Detection_Model_Manager::get_num_landmarks_for_yaw_sector(sector)) {
        std::string const detail =
            "landmark " + std::to_string(landmark) + " of yaw sector " + std::to_string(sector);
        VMK_RAISE_IN(ERR_IO_ERROR, function, detail.c_str());
    }
    // The arguments go sector, landmark, roll, while the stream holds sector, roll, landmark.
    return Detection_Model_Manager::get_model_for_permutation(sector, landmark, roll);
}

// Reads the part that files with and without landmarks have in common: the main detection, then a
// counted list of detections by yaw sector.
Object read_plain_face(IO::Reader& reader, char const* function) {
    Object face;
    face.detection = read_detected_object(reader);
    int const entries = read_count(reader, yaw_entry_bytes, function);
    for (int i = 0; i < entries; ++i) {
        std::int32_t const sector = read_int(reader);
        // The sector is used as an index just below, so it must be in range first.
        if (sector < 0 || sector >= Object::yaw_sector_count)
            VMK_RAISE_IN(ERR_IO_ERROR, function, ("yaw sector " + std::to_string(sector)).c_str());
        // If a sector occurs twice, the later detection replaces the earlier one.
        face.detection_by_yaw[sector] = read_detected_object(reader);
    }
    return face;
}

// The frame shared by the face files: open, read the count, then call read_face once per record.
// face_bytes is the smallest record, and read_face has to consume one whole record, as nothing
// marks where the next begins.
template <class Read_Face>
Array_List<Object> read_faces(std::string const& path, std::int64_t face_bytes, char const* function,
                              Read_Face const& read_face) {
    IO::File_Reader reader(path.c_str());
    int const count = read_count(reader, face_bytes, function);
    Array_List<Object> faces;
    for (int i = 0; i < count; ++i)
        faces.append(read_face(reader));
    return faces;
}

} // namespace

// The ordering range is stored ahead of the magnitude range, so these two reads cannot be swapped.
Integer_Tree_6::precode_t read_precode(IO::Reader& reader) {
    Integer_Tree_6::precode_t precode;
    precode.ordering = read_ranged_byte_array(reader);
    precode.magnitude = read_ranged_byte_array(reader);
    return precode;
}

// Layout: model index, reflection byte, argument byte, a skipped byte, the precode count, then the
// precodes, each preceded by one skipped byte.
Recognition_Template read_template(IO::Reader& reader) {
    static char const* const model_names[] = {
        "face.face.y0-y0-22-b-N",   "face.face.y0-yp18-25-N",   "face.face.yp18-yp18-25-N",
        "face.face.yn18-yp18-25-N", "face.face.yn30-yp30-25-N", "face.face.yn18-yp30-25-N",
        "face.face.y0-yp30-25-N",   "face.face.yp18-yp30-25-N", "face.face.yp30-yp30-25-N",
    };
    constexpr int model_count = sizeof model_names / sizeof model_names[0];

    std::int32_t const model_index = read_int(reader);
    unsigned char const is_reflected = read_byte(reader);
    unsigned char const argument_code = read_byte(reader);
    skip(reader, 1);
    int const count = read_count(reader, precode_entry_bytes, "read_template");
    Array<Integer_Tree_6::precode_t> precodes(count);
    for (int i = 0; i < count; ++i) {
        skip(reader, 1);
        precodes[i] = read_precode(reader);
    }
    // The record is consumed whole before it is judged, so that a caller may read on past it.
    if (argument_code > 2)
        VMK_RAISE(ERR_UNIMPLEMENTED, ("argument code " + std::to_string(argument_code)).c_str());
    // The stored index counts from 1: 1 picks the first name and 9 the last, while 0 and 10 raise.
    if (model_index < 1 || model_index > model_count)
        VMK_RAISE(ERR_UNIMPLEMENTED, ("model index " + std::to_string(model_index)).c_str());

    Recognition_Template t;
    t.precodes = precodes;
    t.model = model_names[model_index - 1];
    // Stored codes 0, 1 and 2 become the enumeration values 1, 2 and 3.
    t.argument = Template_Argument(argument_code + 1);
    t.is_reflected = is_reflected != 0;
    return t;
}

// A template that raises ends the whole list: the ones already read are dropped with it, and the
// stream stays where the failure left it.
Array_List<Recognition_Template> read_template_list(IO::Reader& reader) {
    int const count = read_count(reader, template_record_bytes, "read_template_list");
    Array_List<Recognition_Template> list;
    for (int i = 0; i < count; ++i)
        list.append(read_template(reader));
    return list;
}

// The record is eight floats, 32 bytes, read in one call; the order of the assignments below is
// the stored order.
Detected_Object read_detected_object(IO::Reader& reader) {
    float fields[8];
    reader.raw_read(fields, sizeof fields);
    Detected_Object d;
    d.x = fields[0];
    d.y = fields[1];
    d.yaw = fields[2];
    d.pitch = fields[3];
    d.roll = fields[4];
    d.scale_factor = fields[5];
    d.confidence = fields[6];
    d.log_likelihood = fields[7];
    // The window size is not part of the record, so it comes from the class constants.
    d.width = Detected_Object::window_width;
    d.height = Detected_Object::window_height;
    // The record holds no model name either. read_array_detected_object_array replaces this one
    // when its file names the models.
    d.set_model_name("unspecified-from_file");
    return d;
}

Array_List<Detected_Object> read_detected_object_array(std::string const& path) {
    IO::File_Reader reader(path.c_str());
    int const count = read_count(reader, detection_record_bytes, "read_detected_object_array");
    Array_List<Detected_Object> list;
    for (int i = 0; i < count; ++i)
        list.append(read_detected_object(reader));
    return list;
}

Array_List<Object> read_object_array(std::string const& path) {
    // Passed down so that errors raised in the shared helpers carry the name of this function.
    char const* const function = "read_object_array";
    return read_faces(path, plain_face_bytes, function,
                      [&](IO::Reader& reader) { return read_plain_face(reader, function); });
}

Array_List<Object> read_object_array_with_landmarks(std::string const& path) {
    char const* const function = "read_object_array_with_landmarks";
    return read_faces(path, landmark_face_bytes, function, [&](IO::Reader& reader) {
        Object face = read_plain_face(reader, function);
        int const count = read_count(reader, landmark_entry_bytes, function);
        for (int i = 0; i < count; ++i) {
            face.landmarks.append(read_detected_object(reader));
            // These four bytes are not kept, but leaving them unread would shift every later
            // field.
            skip(reader, 4);
        }
        return face;
    });
}

// Both template sets of a record end up in one list, the first set ahead of the second. No
// detection is read here, so only the templates of each face are filled from the file.
Array_List<Object> read_object_array_with_templates(std::string const& path, std::int32_t template_type) {
    return read_faces(path, template_face_bytes, "read_object_array_with_templates", [&](IO::Reader& reader) {
        skip(reader, 8);
        Array_List<Recognition_Template> templates;
        for (int set = 0; set < 2; ++set) {
            // A zero flag means that not even a count follows for this set.
            if (read_byte(reader) == 0) continue;
            for (Recognition_Template const& t : read_template_list(reader))
                templates.append(t);
        }
        skip(reader, 1);
        Object face;
        face.set_templates(templates, template_type);
        return face;
    });
}

Array<Array_List<Detected_Object>> read_array_detected_object_array(std::string const& path) {
    char const* const function = "read_array_detected_object_array";
    IO::File_Reader reader(path.c_str());
    // Only the value 1 marks a file whose lists each start with a landmark model; any other value
    // is read as the unnamed form.
    bool const named = read_int(reader) == 1;
    // A named list takes at least 16 bytes, three model numbers and its entry count; an unnamed
    // one takes the 4 of its count.
    int const count = read_count(reader, named ? 3 * 4 + list_entry_bytes : list_entry_bytes, function);
    Array<Array_List<Detected_Object>> lists(count);
    for (int i = 0; i < count; ++i) {
        std::string name;
        if (named)
            name = Detection_Model_Manager::multi_pose_landmark_model_to_full_string(
                read_landmark_model(reader, function));
        int const entries = read_count(reader, list_entry_bytes, function);
        for (int j = 0; j < entries; ++j) {
            // An entry without a detection is its flag alone. A default object is appended for it
            // so that later entries keep their positions in the list.
            if (read_int(reader) != 1) {
                lists[i].append(Detected_Object());
                continue;
            }
            Detected_Object d = read_detected_object(reader);
            // The regrouping below compares this name, so it must be set before the detection is
            // appended.
            if (named) d.set_model_name(name);
            lists[i].append(d);
        }
    }
    // Unnamed lists are returned in file order, as many as the file counts.
    if (!named) return lists;

    // One position per landmark model; a list lands where its first detection's model name says, the last
    // such list read winning.
    Array<Array_List<Detected_Object>> by_model(landmark_model_count);
    // The result has one position per model, however many lists the file held. Empty lists are
    // passed over, and a model that no list matches keeps an empty one.
    for (int m = 0; m < landmark_model_count; ++m) {
        std::string const name = Detection_Model_Manager::multi_pose_landmark_model_to_full_string(m);
        for (Array_List<Detected_Object> const& list : lists)
            if (list.count() > 0 && list[0].model_name == name) by_model[m] = list;
    }
    return by_model;
}

// Regions come back sorted by landmark model, but the model index itself is used only for sorting
// and is not returned.
Array_List<Pyramid_Search_Region> read_pyramid_search_region_array(std::string const& path) {
    char const* const function = "read_pyramid_search_region_array";
    IO::File_Reader reader(path.c_str());
    int const count = read_count(reader, region_record_bytes, function);
    std::vector<std::pair<int, Pyramid_Search_Region>> read;
    read.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        int const model = read_landmark_model(reader, function);
        // Start level, end level, then the first corner and the last corner, each as x and y.
        std::int32_t fields[6];
        reader.raw_read(fields, sizeof fields);
        Pyramid_Search_Region region(0, 4);
        region.set_start_level(fields[0]);
        region.set_end_level(fields[1]);
        // Widths and heights are 32-bit: extreme corners wrap as the stored form's arithmetic did.
        auto const extent = [](std::int32_t first, std::int32_t last) {
            // Both ends count: 10 to 19 gives 10. The subtraction is done in 64 bits to avoid
            // signed overflow; the widest span, -2147483648 to 2147483647, makes 4294967296 and
            // wraps to 0.
            return static_cast<int>(static_cast<std::uint32_t>(std::int64_t(last) - first + 1));
        };
        region.set_region(Rect_Generic<int>{fields[2], fields[3], extent(fields[2], fields[4]),
                                            extent(fields[3], fields[5])});
        read.emplace_back(model, region);
    }
    // The sort must be stable, so that regions of one model keep their order from the file.
    std::stable_sort(read.begin(), read.end(),
                     [](auto const& a, auto const& b) { return a.first < b.first; });
    Array_List<Pyramid_Search_Region> regions;
    for (auto const& entry : read)
        regions.append(entry.second);
    return regions;
}

} // namespace legacy_io
