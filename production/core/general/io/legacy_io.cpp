#include "core/general/io/legacy_io.hpp"

#include <cstdint>
#include <limits>

#include "core/general/exception.hpp"

namespace legacy_io {

Float_Matrix read_float_matrix(IO::Reader& reader) {
    std::int32_t bounds[4];
    reader.raw_read(bounds, sizeof bounds);
    std::int64_t const x1 = bounds[0], y1 = bounds[1], x2 = bounds[2], y2 = bounds[3];
    std::int64_t const width = x2 - x1 + 1, height = y2 - y1 + 1;
    if (width <= 0 || height <= 0) return Float_Matrix();
    // Each side is at most 2^32, so the product of the two can pass the 64-bit range: a count that large
    // is announced as more bytes than any stream holds.
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    bool const beyond = width > largest / std::int64_t(sizeof(float)) / height;
    std::int64_t const samples = beyond ? largest : width * height;
    IO::require_available(reader, beyond ? largest : samples * std::int64_t(sizeof(float)));
    if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max() ||
        samples > std::numeric_limits<int>::max() / std::int64_t(sizeof(float)))
        VMK_RAISE(ERR_IO_ERROR, "matrix too large");
    Float_Matrix m(Rect_Generic<int>{bounds[0], bounds[1], int(width), int(height)});
    reader.raw_read(m.data(), static_cast<int>(samples * std::int64_t(sizeof(float))));
    return m;
}

Float_Matrix read_float_matrix(std::string const& path) {
    IO::File_Reader reader(path.c_str());
    return read_float_matrix(reader);
}

} // namespace legacy_io
