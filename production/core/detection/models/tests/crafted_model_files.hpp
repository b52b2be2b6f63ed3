#pragma once

// Model files written byte by byte for the tests of the readers' size checks: each holds counts whose
// sizes pass the signed 64-bit range or whose loops would run far past the data.

#include <cstdint>
#include <string>

namespace crafted_model_files {

inline void put32(std::string& out, std::int32_t v) {
    auto const u = static_cast<std::uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((u >> shift) & 0xff);
}

inline void put8(std::string& out, std::uint8_t v) {
    out += static_cast<char>(v);
}

// full_model.bin of 42 bytes: one stage of one feature whose table covers columns 84 .. 2054815745 and
// rows -16777216 .. 2054847098. Its cell count fits 64 bits; four bytes per cell do not.
inline std::string full_model_with_oversized_table() {
    std::string f;
    put32(f, 7837621);                                                   // magic
    put32(f, 42);                                                        // data offset: the end of the file
    put32(f, 1);                                                         // stages
    put32(f, 1);                                                         // features
    for (std::int32_t v : {84, -16777216, 2054815745, 2054847098, 0, 1}) // c0 r0 c1 r1 lo hi
        put32(f, v);
    f += std::string(2, '\0');
    return f;
}

// full_model.bin of one tree feature whose projection covers columns 0 .. 2^31 - 1 and rows -2^31 ..
// 2^31 - 1: 2^63 cells, beyond the signed 64-bit range.
inline std::string full_model_with_oversized_projection() {
    std::string f;
    put32(f, 7837621);
    put32(f, 0); // data offset, set below
    put32(f, 1);
    put32(f, 1);
    for (std::int32_t v : {0, 0, -1, -1, 0, -1}) // an empty table
        put32(f, v);
    for (std::int32_t v : {0, 6, 0, 0}) // id, quantizer type 6, x and y offsets
        put32(f, v);
    f += std::string(16, '\0'); // the feature's coefficient
    for (int i = 0; i < 4; ++i) // weights and coefficients: count 0, offset 0
        put32(f, 0);
    f += std::string(4, '\0'); // normalize, project, two tree flags
    put32(f, 0);               // tree values
    put32(f, 0);
    for (std::int32_t v : {0, INT32_MIN, INT32_MAX, INT32_MAX, 0}) // projection c0 r0 c1 r1, offset
        put32(f, v);
    for (int i = 0; i < 6; ++i) // means, scales, tree nodes
        put32(f, 0);
    std::string size;
    put32(size, std::int32_t(f.size()));
    f.replace(4, 4, size);
    return f;
}

} // namespace crafted_model_files
