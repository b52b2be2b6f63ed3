#pragma once

// The Tiger digest of a whole file, read in 8192-byte pieces.

#include <cstdint>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>

namespace icache {

// The 24-byte digest and the number of bytes read (modulo 2 to the 32nd). Throws std::runtime_error
// "file not found" when the file cannot be opened for reading, "error reading file" when a read fails
// before the end, and the stream's failure exception on a hard stream failure.
std::pair<std::string, std::uint32_t> hash_file(boost::filesystem::path const& path);

} // namespace icache
