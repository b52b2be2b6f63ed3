#pragma once

// Size arithmetic on counts and lengths read from stored data. A file may hold any 32-bit values, and
// their products reach past the signed 64-bit range (two ranges of 2^32 cells times 4 bytes), where a
// plain product is undefined and a wrapped one passes any bound. Every reader forms its sizes here: a
// product that does not fit gives nothing, which the reader refuses like any size beyond its data.

#include <cstdint>
#include <optional>

namespace checked_size {

inline std::optional<std::int64_t> product(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline std::optional<std::int64_t> product(std::int64_t a, std::int64_t b, std::int64_t c) {
    std::optional<std::int64_t> const ab = product(a, b);
    return ab ? product(*ab, c) : std::nullopt;
}

inline std::optional<std::int64_t> sum(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Whether a size is known and at most available: a size that overflowed never fits.
inline bool fits(std::optional<std::int64_t> size, std::int64_t available) {
    return size && *size <= available;
}

// The number of elements in an inclusive index range first .. last of 32-bit indices (last = first - 1
// gives 0, anything lower a negative count); never overflows.
inline std::int64_t range_count(std::int32_t first, std::int32_t last) {
    return std::int64_t(last) - first + 1;
}

} // namespace checked_size
