#pragma once
// The machinery of photo import that its tests reach directly: the clock of the status limit and the
// file operations that place one photo.

#include <cstdint>
#include <filesystem>
#include <functional>

namespace Logic::photo_import {

// Seconds of UTC time; the status limit compares two readings. An empty function restores the system
// clock.
using clock_function = std::function<std::int64_t()>;
void set_clock(clock_function clock);
std::int64_t utc_seconds();

// Copies `from` to the new file `to`, which must not exist (std::filesystem::filesystem_error
// "copy_file" otherwise). With `flush` the copy reaches the disk before the call returns. A failed
// copy removes what it wrote of `to`.
void copy_new_file(std::filesystem::path const& from, std::filesystem::path const& to, bool flush);

// Renames `from` to `to`. Across file systems (EXDEV) it copies, flushes and only then removes the
// source: a failed copy leaves the source as it was and no partial target.
void move_file(std::filesystem::path const& from, std::filesystem::path const& to);

} // namespace Logic::photo_import
