#pragma once
// What the library last knew of a folder tree, handed to fsmon::monitor::diff_tree.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace fsmon {

// Folder path relative to the root (the root itself is the empty path) -> file name -> (size in bytes,
// last modification time in whole seconds since the epoch). Sizes keep their full width, so a file of
// 4 GiB or more matches its stored size.
using tree_state =
    std::map<std::filesystem::path, std::map<std::string, std::pair<std::uint64_t, std::time_t>>>;

} // namespace fsmon
