#pragma once
// Steps of the restriction rules that the walks call with what they already know of an entry.

#include <filesystem>

namespace fsmon::detail {

// Step of fsmon::is_restricted_file for a file known to be neither hidden nor a symbolic link: whether
// it is a master copy inside a package whose edited version exists (logged when it is).
bool is_master_with_edit(std::filesystem::path const& root, std::filesystem::path const& rel);

} // namespace fsmon::detail
