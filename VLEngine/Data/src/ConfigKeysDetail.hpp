#pragma once

#include <string_view>
#include <vector>

#include "Data/ConfigKeys.hpp"

namespace Data::detail {

// ASCII comparison that ignores letter case.
bool iequals(std::string_view a, std::string_view b) noexcept;
bool istarts_with(std::string_view text, std::string_view prefix) noexcept;

// The entry whose key is exactly `key`, or null.
config_key_info const* find_exact(std::vector<config_key_info> const& table, std::string_view key) noexcept;

// Whether `key` equals an internal entry or begins with an internal prefix, letter case ignored.
bool is_internal_key(std::vector<config_key_info> const& table, std::string_view key) noexcept;

} // namespace Data::detail
