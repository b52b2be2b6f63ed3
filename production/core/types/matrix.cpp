/*
 * Converts whole matrices between float and byte elements, always into a new block over the same
 * row and column ranges. Both float-to-byte forms share one loop and differ only in the function
 * applied to each element: one wraps around, the other clamps.
 */
#include "core/types/matrix.hpp"

#include <cstdint>

namespace {

// v + 0.5 truncated toward zero, its low 8 bits kept. The truncation saturates at the 64-bit limits, so a
// value far outside the byte range still gives a defined result.
unsigned char rounded_low_byte(float v) {
    // For example, 300.2 becomes 300 and gives 44, and -3.0 becomes -2 and gives 254. NaN is the
    // only value unequal to itself and gives 0.
    double const r = double(v) + 0.5;
    std::int64_t t;
    if (!(r == r))
        t = 0;
    else if (r >= 9.2e18)
        t = INT64_MAX;
    else if (r <= -9.2e18)
        t = INT64_MIN;
    else
        t = static_cast<std::int64_t>(r);
    return static_cast<unsigned char>(static_cast<std::uint64_t>(t) & 0xff);
}

unsigned char clamped_byte(float v) {
    if (v < 0.1) return 0;
    if (v >= 254.9) return 255;
    return static_cast<unsigned char>(static_cast<int>(v + 0.5));
}

template <class F> Byte_Matrix convert_to_bytes(Float_Matrix const& m, F convert) {
    Byte_Matrix out(m.get_rect());
    for (int r = m.y_start(); r <= m.y_end(); ++r) {
        float const* src = m.row(r);
        unsigned char* dst = out.row(r);
        for (int c = m.x_start(); c <= m.x_end(); ++c)
            dst[c] = convert(src[c]);
    }
    return out;
}

} // namespace

Byte_Matrix Float_Matrix::to_byte_matrix() const {
    return convert_to_bytes(*this, rounded_low_byte);
}

Byte_Matrix Float_Matrix::to_byte_matrix_clamped() const {
    return convert_to_bytes(*this, clamped_byte);
}

Float_Matrix Byte_Matrix::to_float_matrix() const {
    Float_Matrix out(get_rect());
    int const first = y_start(), last = y_end(), x0 = x_start(), x1 = x_end();
#pragma omp parallel for schedule(static)
    // Rows can run in parallel because each iteration writes only its own row of a block allocated
    // beforehand.
    for (int r = first; r <= last; ++r) {
        unsigned char const* src = row(r);
        float* dst = out.row(r);
        for (int c = x0; c <= x1; ++c)
            dst[c] = float(src[c]);
    }
    return out;
}
