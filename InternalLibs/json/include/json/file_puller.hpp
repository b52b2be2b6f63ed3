#pragma once

// A file on disk as a byte puller that reads one chunk per pull, only when the consumer asks for it, so
// a file of any size passes on as the byte content of a message without being held in memory. The
// puller announces the file's size before the first piece.

#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/optional.hpp>

#include "json/puller.hpp"

namespace json {

// The piece source of a file puller. Copies share one open file.
class file_reader {
  public:
    // Opens the file; "file not found" when it cannot be opened, the file-system error when its size
    // cannot be taken.
    file_reader(std::filesystem::path const& path, std::uint32_t chunk_size);

    // The next piece (at most one chunk), or nothing once the announced size has been read. A file that
    // ended before that size fails with "unexpected end of file (<read>/<size> bytes)".
    boost::optional<json::binary> operator()();

    std::uint64_t file_size() const;

  private:
    struct internal;
    std::shared_ptr<internal> state;
};

// A byte puller over the file at path, read chunk_size bytes at a time. The file is opened by this
// call, so a missing file is reported here ("file not found").
json::binary_puller pull_file(std::filesystem::path const& path, std::uint32_t chunk_size);

} // namespace json
