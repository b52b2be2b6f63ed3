/*
 * Tells a photo's media type from its first eight bytes, and answers JPEG when no signature
 * matches or the file cannot be read.
 */
#include "Logic/PhotoFileType.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>

namespace Logic {

std::string type_by_signature(std::filesystem::path const& path) {
    static char const* const jpeg_type = "image/jpeg";
    std::array<unsigned char, 8> head{};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // A short read fails the stream, so gcount supplies the length; a file of 3 bytes can match
    // JPEG but not the 8-byte PNG signature.
    std::size_t const got =
        in ? head.size() : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
    auto starts = [&](std::initializer_list<unsigned char> sig) {
        return got >= sig.size() && std::equal(sig.begin(), sig.end(), head.begin());
    };
    if (starts({0xFF, 0xD8, 0xFF})) return jpeg_type;
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
    if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A})) return "image/tiff";
    if (starts({'B', 'M'})) return "image/bmp";
    return jpeg_type;
}

} // namespace Logic
