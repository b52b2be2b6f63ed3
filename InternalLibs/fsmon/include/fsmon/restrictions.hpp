#pragma once
// Where the library never looks: hidden names, symbolic links, the internals of a photo manager's
// library package (its picture folders excepted) and master copies inside such a package that have an
// edited version. Paths are relative to `root`. File-system errors other than a missing entry throw
// std::filesystem::filesystem_error.

#include <filesystem>

namespace fsmon {

// Whether a folder (or file) path lies where the library must not look. Only the direct children of a
// package are judged: the walks never descend into a restricted folder.
bool is_restricted(std::filesystem::path const& root, std::filesystem::path const& rel);

// Whether a file must be skipped: hidden, a symbolic link, or a master copy whose edited version exists.
bool is_restricted_file(std::filesystem::path const& root, std::filesystem::path const& rel);

// Whether `folder` is a library package of the older layout ("Data", "Originals", "Modified").
bool is_iphoto_library(std::filesystem::path const& folder);
// Whether `folder` is a library package of the newer layout ("Database", "Masters").
bool is_iphoto_library_new(std::filesystem::path const& folder);

// The relative path of the edited version of a master copy inside a package ("Originals" -> "Modified",
// "Masters" -> "Previews"), or the empty path when `rel` is no such master copy.
std::filesystem::path edited_version_path(std::filesystem::path const& root,
                                          std::filesystem::path const& rel);

} // namespace fsmon
