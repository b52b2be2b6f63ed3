#pragma once
// Time texts of the server links: a library or user setting that holds an ISO basic UTC date
// ("20261201T101010"), and the "hh:mm:ss" form of the waits the log lines give.

#include "RegConnectionInternal.hpp"

#include "json/value.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace Logic::time_texts {

// The time of a stored value that is exactly such a text; empty for any other value.
inline std::optional<std::chrono::system_clock::time_point> stored_iso_basic(json::value const& v) {
    if (!v.is_type<json::string>()) return std::nullopt;
    std::string const text = v.get<json::string>().str();
    if (text.size() != 15) return std::nullopt;
    return reg_detail::parse_iso_basic(text);
}

// Whole hours (any number of digits, at least two), minutes and seconds.
inline std::string hh_mm_ss(std::chrono::milliseconds d) {
    long long const s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

} // namespace Logic::time_texts
