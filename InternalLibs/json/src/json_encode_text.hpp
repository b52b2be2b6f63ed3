#pragma once

// What the push and pull JSON encoders write alike: the test for a piece that needs escaping, the
// escaped text of a piece, the text of a scalar, and the prefetch of the next elements' storage.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <boost/blank.hpp>

#include "json/encode.hpp"
#include "json/number.hpp"
#include "json/value.hpp"

namespace json::detail {

// Whether a piece holds a byte below 0x20, a quotation mark or a backslash. Eight bytes at a time: a
// word has such a byte exactly when one of the three byte tests below leaves a high bit set.
inline bool needs_escape(char const* p, std::size_t n) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        std::uint64_t const control = (w - ones * 0x20) & ~w;
        std::uint64_t const q = w ^ (ones * '"');
        std::uint64_t const quote = (q - ones) & ~q;
        std::uint64_t const b = w ^ (ones * '\\');
        std::uint64_t const backslash = (b - ones) & ~b;
        if ((control | quote | backslash) & highs) return true;
    }
    for (; i < n; ++i) {
        unsigned char const c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == '"' || c == '\\') return true;
    }
    return false;
}

// Starts loading the storage of a value's text or elements: strings, arrays and objects each live in a
// heap block of their own, and asking for the next few while the current one is written lets those
// loads overlap instead of following one another.
inline void prefetch(json::value const& v) noexcept {
    switch (v.kind()) {
    case kind::string:
        __builtin_prefetch(&v.get_if<json::string>()->str());
        break;
    case kind::array:
        __builtin_prefetch(&v.get_if<json::array>()->base());
        break;
    case kind::object:
        __builtin_prefetch(v.get_if<json::object>()->storage());
        break;
    default:
        break;
    }
}

// The same for the key and value of an object member.
inline void prefetch(json::object::value_type const& m) noexcept {
    __builtin_prefetch(&m.first.str());
    prefetch(m.second);
}

// Elements this far ahead are asked for while one is written.
inline constexpr std::ptrdiff_t prefetch_distance = 2;

inline json::string escaped(json::string const& piece) {
    std::string out;
    out.reserve(piece.size() * 11 / 10 + 1);
    detail::escape(out, piece.data(), piece.size());
    return json::string(std::move(out));
}

// The text of a string piece or key: the piece itself, or the piece escaped whole.
inline json::string piece_text(json::string&& piece) {
    if (!needs_escape(piece.data(), piece.size())) return std::move(piece);
    return escaped(piece);
}

inline std::size_t scalar_text(char* out, boost::blank) {
    std::memcpy(out, "null", 4);
    return 4;
}
inline std::size_t scalar_text(char* out, bool b) {
    std::memcpy(out, b ? "true" : "false", b ? 4 : 5);
    return b ? 4 : 5;
}
inline std::size_t scalar_text(char* out, long long i) {
    return format_integer(i, out);
}
inline std::size_t scalar_text(char* out, double d) {
    return format_real(d, out);
}

} // namespace json::detail
