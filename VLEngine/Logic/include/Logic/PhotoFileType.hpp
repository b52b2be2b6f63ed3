#pragma once
// The media type of a stored photo file, for the deliveries that send a file as it is.

#include <filesystem>
#include <string>

namespace Logic {

// The media type of a file by its first bytes (image/jpeg, image/png, image/tiff, image/bmp); a file of
// no known signature, or one that cannot be read, counts as a JPEG.
std::string type_by_signature(std::filesystem::path const& path);

} // namespace Logic
