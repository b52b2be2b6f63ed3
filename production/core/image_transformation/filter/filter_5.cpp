/*
 * Computes weighted sums of five neighbouring elements, along a row or down a column, with
 * coefficients taken from a small fixed table. The constructor copies one table row into the
 * coefficients that the base class holds, and each pass reads them back into a local array its
 * threads share read-only. Within an output row one column index is handed from the widest stage
 * to the narrower ones, each resuming where the last stopped.
 */
#include "core/image_transformation/filter/filter_5.hpp"
#include "core/image_transformation/cpu_features.hpp"

#include <cstdint>

#include <immintrin.h>

#include "core/general/exception.hpp"

float const filter_5_kernels[filter_5_kernel_count][5] = {
    {0.0f, 0.0f, 1.0f, 0.0f, 0.0f},
    {0.0003f, 0.1065f, 0.7866f, 0.1065f, 0.0003f},
    {0.0103f, 0.2076f, 0.5642f, 0.2076f, 0.0103f},
    {0.0545f, 0.2442f, 0.4026f, 0.2442f, 0.0545f},
    {0.1117f, 0.2365f, 0.3036f, 0.2365f, 0.1117f},
};

namespace {

// Runs before the table is indexed, so a negative or too large index raises instead of reading
// outside filter_5_kernels.
int checked_index(int kernel_index) {
    if (kernel_index < 0 || kernel_index >= filter_5_kernel_count)
        VMK_RAISE_IN(ERR_UNIMPLEMENTED, "Filter_5", "kernel index outside 0 to 4");
    return kernel_index;
}

bool aligned_16(float const* p) {
    return (reinterpret_cast<std::uintptr_t>(p) & 15u) == 0;
}

// The five products added to 0 in ascending offset order, as Filter's serial passes add them; the vector
// steps below use the same order, so both give the same bits.
inline float five_taps(float a, float b, float c, float d, float e, float const* k) {
    // Starting from +0 is part of the result: if all five products are -0, the sum is still +0, as
    // in the vector forms.
    float s = 0.0f;
    s += a * k[0];
    s += b * k[1];
    s += c * k[2];
    s += d * k[3];
    s += e * k[4];
    return s;
}

struct broadcast_kernel {
    explicit broadcast_kernel(float const* k)
        : c0(_mm_set1_ps(k[0])), c1(_mm_set1_ps(k[1])), c2(_mm_set1_ps(k[2])), c3(_mm_set1_ps(k[3])),
          c4(_mm_set1_ps(k[4])) {}

    __m128 sum(__m128 a, __m128 b, __m128 c, __m128 d, __m128 e) const {
        // Multiply and add stay separate steps, each rounding as in five_taps; a fused
        // multiply-add would round once and could change the last bit.
        __m128 s = _mm_setzero_ps();
        s = _mm_add_ps(s, _mm_mul_ps(a, c0));
        s = _mm_add_ps(s, _mm_mul_ps(b, c1));
        s = _mm_add_ps(s, _mm_mul_ps(c, c2));
        s = _mm_add_ps(s, _mm_mul_ps(d, c3));
        s = _mm_add_ps(s, _mm_mul_ps(e, c4));
        return s;
    }

    __m128 c0, c1, c2, c3, c4;
};

// Eight outputs per step of the five-tap sum, in the same order as five_taps.
struct broadcast_kernel_8 {
    // Needs AVX2 like the row functions that use it, so it may be reached only after
    // cpu_has_avx2() has returned true.
    __attribute__((target("avx2"))) explicit broadcast_kernel_8(float const* k)
        : c0(_mm256_set1_ps(k[0])), c1(_mm256_set1_ps(k[1])), c2(_mm256_set1_ps(k[2])),
          c3(_mm256_set1_ps(k[3])), c4(_mm256_set1_ps(k[4])) {}

    __attribute__((target("avx2"))) __m256 sum(__m256 a, __m256 b, __m256 c, __m256 d, __m256 e) const {
        __m256 s = _mm256_setzero_ps();
        s = _mm256_add_ps(s, _mm256_mul_ps(a, c0));
        s = _mm256_add_ps(s, _mm256_mul_ps(b, c1));
        s = _mm256_add_ps(s, _mm256_mul_ps(c, c2));
        s = _mm256_add_ps(s, _mm256_mul_ps(d, c3));
        s = _mm256_add_ps(s, _mm256_mul_ps(e, c4));
        return s;
    }

    __m256 c0, c1, c2, c3, c4;
};

// Columns x0..x1 of one row of each pass, eight at a time; both return the first column they left.
__attribute__((target("avx2"))) int horizontal_row_avx2(float const* src, float* dst, int x0, int x1,
                                                        float const* k) {
    broadcast_kernel_8 const v(k);
    int x = x0;
    // x1 is inclusive, so a block needs x + 7 <= x1. With x0 = 0 and x1 = 18, blocks start at 0
    // and 8 and 16 is returned. The loads span src[x - 2] to src[x + 9], never past x1 + 2.
    for (; x + 7 <= x1; x += 8)
        _mm256_storeu_ps(dst + x, v.sum(_mm256_loadu_ps(src + x - 2), _mm256_loadu_ps(src + x - 1),
                                        _mm256_loadu_ps(src + x), _mm256_loadu_ps(src + x + 1),
                                        _mm256_loadu_ps(src + x + 2)));
    return x;
}

// r holds the input rows at offsets -2 to 2 in that order, matching k[0] to k[4]; no column
// outside x0..x1 is read.
__attribute__((target("avx2"))) int vertical_row_avx2(float const* const* r, float* dst, int x0, int x1,
                                                      float const* k) {
    broadcast_kernel_8 const v(k);
    int x = x0;
    for (; x + 7 <= x1; x += 8)
        _mm256_storeu_ps(dst + x, v.sum(_mm256_loadu_ps(r[0] + x), _mm256_loadu_ps(r[1] + x),
                                        _mm256_loadu_ps(r[2] + x), _mm256_loadu_ps(r[3] + x),
                                        _mm256_loadu_ps(r[4] + x)));
    return x;
}

} // namespace

Filter_5::Filter_5(int kernel_index) : Filter(-2, 2, UNSUPPORTED_COPY_INPUT, FILTER_BOTH) {
    float const* row = filter_5_kernels[checked_index(kernel_index)];
    // Coefficients are indexed by offset and table rows from 0, hence the shift: offset -2 takes
    // row[0], offset 2 takes row[4].
    for (int k = -2; k <= 2; ++k)
        (*this)[k] = row[k + 2];
}

Filter_5::~Filter_5() = default;

// The input must cover the output's rows and two more columns on each side. Input and output must
// not share storage, because later sums would read elements already overwritten.
void Filter_5::apply_horizontal(Float_Matrix const& input, Float_Matrix const& output) const {
    float const k[5] = {(*this)[-2], (*this)[-1], (*this)[0], (*this)[1], (*this)[2]};
    broadcast_kernel const v(k);
    int const x0 = output.x_start(), x1 = output.x_end();
    int const y0 = output.y_start(), y1 = output.y_end();
    bool const wide = cpu_has_avx2();
#pragma omp parallel for schedule(static)
    for (int y = y0; y <= y1; ++y) {
        float const* src = input.row(y);
        float* dst = output.row(y);
        int x = x0;
        if (wide) x = horizontal_row_avx2(src, dst, x0, x1, k);
        // _mm_store_ps faults on an address that is not a multiple of 16. A float pointer 4 bytes
        // past such a multiple takes three single steps here; the blocks of four that follow
        // advance 16 bytes each and stay aligned.
        for (; x <= x1 && !aligned_16(dst + x); ++x)
            dst[x] = five_taps(src[x - 2], src[x - 1], src[x], src[x + 1], src[x + 2], k);
        for (; x + 3 <= x1; x += 4) {
            __m128 const s =
                v.sum(_mm_loadu_ps(src + x - 2), _mm_loadu_ps(src + x - 1), _mm_loadu_ps(src + x),
                      _mm_loadu_ps(src + x + 1), _mm_loadu_ps(src + x + 2));
            _mm_store_ps(dst + x, s);
        }
        // At most three columns remain here.
        for (; x <= x1; ++x)
            dst[x] = five_taps(src[x - 2], src[x - 1], src[x], src[x + 1], src[x + 2], k);
    }
}

// The input must cover the output's columns and two more rows above and below. Separate storage
// matters here too: threads write rows that others may still be reading as neighbours.
void Filter_5::apply_vertical(Float_Matrix const& input, Float_Matrix const& output) const {
    float const k[5] = {(*this)[-2], (*this)[-1], (*this)[0], (*this)[1], (*this)[2]};
    broadcast_kernel const v(k);
    int const x0 = output.x_start(), x1 = output.x_end();
    int const y0 = output.y_start(), y1 = output.y_end();
    bool const wide = cpu_has_avx2();
#pragma omp parallel for schedule(static)
    for (int y = y0; y <= y1; ++y) {
        float const* r0 = input.row(y - 2);
        float const* r1 = input.row(y - 1);
        float const* r2 = input.row(y);
        float const* r3 = input.row(y + 1);
        float const* r4 = input.row(y + 2);
        float* dst = output.row(y);
        int x = x0;
        if (wide) {
            float const* const rows[5] = {r0, r1, r2, r3, r4};
            x = vertical_row_avx2(rows, dst, x0, x1, k);
        }
        for (; x <= x1 && !aligned_16(dst + x); ++x)
            dst[x] = five_taps(r0[x], r1[x], r2[x], r3[x], r4[x], k);
        for (; x + 3 <= x1; x += 4) {
            __m128 const s = v.sum(_mm_loadu_ps(r0 + x), _mm_loadu_ps(r1 + x), _mm_loadu_ps(r2 + x),
                                   _mm_loadu_ps(r3 + x), _mm_loadu_ps(r4 + x));
            _mm_store_ps(dst + x, s);
        }
        for (; x <= x1; ++x)
            dst[x] = five_taps(r0[x], r1[x], r2[x], r3[x], r4[x], k);
    }
}
