/*
 * Looks up configuration keys in a table of entries, by exact text or, for internal entries,
 * ignoring ASCII letter case.
 */
#include "ConfigKeysDetail.hpp"

namespace Data::detail {

namespace {
char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

config_key_info const* find_exact(std::vector<config_key_info> const& table, std::string_view key) noexcept {
    for (auto const& e : table)
        if (*e.key == key) return &e;
    return nullptr;
}

bool is_internal_key(std::vector<config_key_info> const& table, std::string_view key) noexcept {
    for (auto const& e : table) {
        if (!e.internal()) continue;
        // Only a prefix entry matches longer keys: an internal "backup/" covers "Backup/x".
        // Entries of the other kinds, suffixes included, must equal the whole key.
        if (e.kind == config_key_kind::prefix ? istarts_with(key, *e.key) : iequals(key, *e.key)) return true;
    }
    return false;
}

} // namespace Data::detail
