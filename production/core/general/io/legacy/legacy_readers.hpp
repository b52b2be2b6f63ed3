#pragma once

// Readers of the result files that earlier versions of the face library wrote: detections, faces with
// their detections by yaw, landmarks or recognition templates, landmark lists and search regions, read
// into today's types. The layouts have no header, version, padding or terminator: every number is a 4-byte
// little-endian integer or float, flags and codes marked as bytes are one byte, and the reader consumes
// exactly the fields of the layout. The float-matrix reader lives in core/general/io/legacy_io.hpp.
//
// The files come from outside, so every count and every byte range is tested against the bytes that
// remain before anything is allocated for it: a count or range reaching past the end fails as a short read
// of the stream does (ERR_READ_ERROR), a negative count or an inverted range raises ERR_IO_ERROR, and so do
// a roll code other than 0, 1 or 2, a yaw sector outside 0 to 4 and a landmark number outside its
// sector's landmarks (0 to 4 in sectors 0 and 4, 0 to 2 in the others). A reader that fails returns nothing
// and releases what it has read. Readers that take a path open it with IO::File_Reader (ERR_READ_ERROR when
// it cannot be opened) and close it however they end.

#include <cstdint>
#include <string>

#include "core/detection/detected_object.hpp"
#include "core/detection/object.hpp"
#include "core/general/io/io.hpp"
#include "core/recognition/models/integer_tree_6.hpp"
#include "core/recognition/recognition-types.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/pyramid_search_region.hpp"

namespace legacy_io {

// Ranged byte array ordering, then ranged byte array magnitude. A ranged byte array is int32 first index,
// int32 last index, then last - first + 1 bytes; last = first - 1 is the empty array, with no bytes.
Integer_Tree_6::precode_t read_precode(IO::Reader& reader);

// int32 model index (1 to 9), byte is_reflected, byte argument code (0, 1, 2 for arguments 1, 2, 3), one
// skipped byte, int32 precode count, then per precode one skipped byte and the precode. The whole record
// is read before it is judged: an argument code, then a model index, outside its range raises
// ERR_UNIMPLEMENTED in "read_template" with the reader past the record.
Recognition_Template read_template(IO::Reader& reader);
// int32 count, then that many template records.
Array_List<Recognition_Template> read_template_list(IO::Reader& reader);

// Floats x, y, yaw, pitch, roll, scale_factor, confidence, log_likelihood. The record holds no size: the
// detection is 32 x 40 with the model name "unspecified-from_file" (category 1).
Detected_Object read_detected_object(IO::Reader& reader);

// int32 count, then that many detection records.
Array_List<Detected_Object> read_detected_object_array(std::string const& path);

// int32 count, then per face its detection, int32 m and m times int32 yaw sector (0 to 4) and the
// detection of that sector.
Array_List<Object> read_object_array(std::string const& path);
// As read_object_array, each face followed by int32 L and L times a detection, appended to the face's
// landmarks, and four skipped bytes.
Array_List<Object> read_object_array_with_landmarks(std::string const& path);
// int32 count, then per face two skipped int32 values, two template sets (byte present; when not 0 a
// template list) and one skipped byte. The face gets both sets, first then second, and template_type;
// its detection keeps the default.
Array_List<Object> read_object_array_with_templates(std::string const& path, std::int32_t template_type);

// A landmark-list file: int32 mode, int32 list count, then per list (only in mode 1: int32 yaw sector,
// roll code, landmark number, which name the list's landmark model) int32 detection count and per
// detection int32 present, followed by a detection record when it is 1. An entry not present is a default
// detection (width and height -1, no model name). In mode 1 present detections take the list's model name.
// Mode 1 gives 57 lists, one per landmark model index: the last list read whose first detection carries
// that model's name, or an empty list. Any other mode gives the lists in file order.
Array<Array_List<Detected_Object>> read_array_detected_object_array(std::string const& path);

// int32 region count, then per region int32 yaw sector, roll code and landmark number (the landmark model
// index), start level, end level, first column, first row, last column, last row. Each region has 4 levels
// per octave. The regions come ordered by model index, in file order within one index.
Array_List<Pyramid_Search_Region> read_pyramid_search_region_array(std::string const& path);

} // namespace legacy_io
