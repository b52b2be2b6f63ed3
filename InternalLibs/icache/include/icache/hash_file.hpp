#pragma once

// The Tiger digest of a whole file, read in 8192-byte pieces.

#include <cstdint>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>

namespace icache {

// The 24-byte digest and the number of bytes read, at full width (a file of 4 GiB or more is counted
// whole, so callers can compare the count with the file's size). Throws std::runtime_error
// "file not found" when the file cannot be opened for reading, "error reading file" when a read fails
// before the end, and the stream's failure exception on a hard stream failure.
std::pair<std::string, std::uint64_t> hash_file(boost::filesystem::path const& path);

} // namespace icache
