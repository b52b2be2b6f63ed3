// The face library's readers of stored data on any bytes: the first byte chooses the reader ("DATA"
// dictionaries, or one of the legacy readers of matrices, precodes, templates, detections, faces,
// landmark lists and search regions), the rest is what it reads, from memory or from a file. Each refuses
// with the library's own error or reads; a dictionary read is written again, and what is written reads
// back with the same number of entries.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/legacy/legacy_readers.hpp"
#include "core/general/io/legacy_io.hpp"
#include "core/general/io/memory_io.hpp"
#include "face_common.hpp"

namespace {

void dictionary_round_trip(std::uint8_t const* data, int size) {
    Data_Dictionary first;
    Memory_Reader in(data, size);
    if (fuzz::refused([&] { read_dictionary(first, in); })) return;
    Memory_Writer out(true);
    if (fuzz::refused([&] { write_dictionary(first, out); }))
        return; // a type code without a value (0 is refused on reading; above 9 has no value bytes)
    Data_Dictionary second;
    Memory_Reader again(out.buffer(), int(out.size()));
    if (fuzz::refused([&] { read_dictionary(second, again); }))
        fuzz::fault("a written dictionary is refused");
    if (second.count() != first.count()) fuzz::fault("a written dictionary reads back another entry count");
    if (again.remaining() != 0) fuzz::fault("a written dictionary reads back shorter than it was written");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    std::uint8_t const* const body = data + 1;
    int const length = int(size - 1);
    std::string const path = fuzz::scratch_folder() + "/stored.bin";
    Memory_Reader in(body, length);
    switch (data[0] % 10) {
    case 0:
        dictionary_round_trip(body, length);
        break;
    case 1:
        fuzz::refused([&] { legacy_io::read_float_matrix(in); });
        break;
    case 2:
        fuzz::refused([&] { legacy_io::read_precode(in); });
        break;
    case 3:
        fuzz::refused([&] { legacy_io::read_template_list(in); });
        break;
    case 4:
        fuzz::write_file(path, body, length);
        fuzz::refused([&] { legacy_io::read_detected_object_array(path); });
        break;
    case 5:
        fuzz::write_file(path, body, length);
        fuzz::refused([&] { legacy_io::read_object_array(path); });
        break;
    case 6:
        fuzz::write_file(path, body, length);
        fuzz::refused([&] { legacy_io::read_object_array_with_landmarks(path); });
        break;
    case 7:
        fuzz::write_file(path, body, length);
        fuzz::refused([&] { legacy_io::read_object_array_with_templates(path, 1); });
        break;
    case 8:
        fuzz::write_file(path, body, length);
        fuzz::refused([&] { legacy_io::read_array_detected_object_array(path); });
        break;
    default:
        fuzz::write_file(path, body, length);
        fuzz::refused([&] { legacy_io::read_pyramid_search_region_array(path); });
        break;
    }
    return 0;
}
