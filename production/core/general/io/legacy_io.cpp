#include "core/general/io/legacy_io.hpp"

#include <cstdint>
#include <limits>

#include "core/general/exception.hpp"
#include "core/general/io/checked_size.hpp"

namespace legacy_io {

Float_Matrix read_float_matrix(IO::Reader& reader) {
    std::int32_t bounds[4];
    reader.raw_read(bounds, sizeof bounds);
    std::int64_t const x1 = bounds[0], y1 = bounds[1], x2 = bounds[2], y2 = bounds[3];
    std::int64_t const width = x2 - x1 + 1, height = y2 - y1 + 1;
    if (width <= 0 || height <= 0) return Float_Matrix();
    // Each side is at most 2^32, so the product of the two can pass the 64-bit range: a size that large
    // fails as one beyond the data does.
    std::optional<std::int64_t> const bytes = checked_size::product(width, height, sizeof(float));
    IO::require_available(reader, bytes);
    if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max() ||
        *bytes > std::numeric_limits<int>::max())
        VMK_RAISE(ERR_IO_ERROR, "matrix too large");
    Float_Matrix m(Rect_Generic<int>{bounds[0], bounds[1], int(width), int(height)});
    reader.raw_read(m.data(), static_cast<int>(*bytes));
    return m;
}

Float_Matrix read_float_matrix(std::string const& path) {
    IO::File_Reader reader(path.c_str());
    return read_float_matrix(reader);
}

} // namespace legacy_io
