#include "core/image_transformation/image_scaler.hpp"
#include "core/image_transformation/cpu_features.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "core/general/exception.hpp"
#include "core/image_transformation/scratch_matrix.hpp"
#include "core/types/ranged_array.hpp"

namespace {

using Rect = Rect_Generic<int>;

// The value stored for an interpolated sum: rounded to single precision, or for bytes truncated toward
// zero with the low eight bits kept. Byte sums are weighted means of bytes, so they lie within 0..255.
inline void store(float& dst, double sum) {
    dst = static_cast<float>(sum);
}
inline void store(unsigned char& dst, double sum) {
    dst = static_cast<unsigned char>(static_cast<int>(sum));
}

inline constexpr float out_of_input_value = 127.0f;
inline constexpr float edge_margin = 0.01f;

struct fine_grid {
    int halvings;
    Rect region;
    Point_Generic<float> target;
};

bool finite(float v) {
    return std::isfinite(v);
}

// The supersampling of rotate_and_scale, with the argument checks that keep every later conversion and
// region doubling defined.
fine_grid plan_rotate_and_scale(Point_Generic<float> centre, float angle, Point_Generic<float> scale,
                                Point_Generic<float> target, Rect const& out) {
    float const mean = (scale.x + scale.y) * 0.5f;
    if (!(finite(scale.x) && scale.x > 0 && finite(scale.y) && scale.y > 0 && finite(mean) && mean > 0))
        VMK_RAISE_IN(ERR_UNIMPLEMENTED, "rotate_and_scale", "the scale is not finite and positive");
    if (!(finite(centre.x) && finite(centre.y) && finite(target.x) && finite(target.y) && finite(angle)))
        VMK_RAISE_IN(ERR_UNIMPLEMENTED, "rotate_and_scale", "the centre, target or angle is not finite");

    double const octaves = std::log(1.0 / double(mean)) / std::log(2.0) - 0.01;
    constexpr int max_halvings = 31;
    auto const too_small = [] {
        VMK_RAISE_IN(ERR_UNIMPLEMENTED, "rotate_and_scale",
                     "the scale is too small for the coordinate range");
    };
    if (octaves >= max_halvings + 1) too_small();
    int const halvings = octaves < 0 ? 0 : static_cast<int>(octaves);

    std::int64_t x0 = out.x, x1 = out.last_x(), y0 = out.y, y1 = out.last_y();
    Point_Generic<float> t = target;
    constexpr std::int64_t lowest = std::numeric_limits<int>::min(),
                           highest = std::numeric_limits<int>::max();
    for (int i = 0; i < halvings; ++i) {
        x0 = 2 * x0 - 3;
        x1 = 2 * x1 + 3;
        y0 = 2 * y0 - 3;
        y1 = 2 * y1 + 3;
        t = {2 * t.x, 2 * t.y};
        if (x0 < lowest || y0 < lowest || x1 > highest || y1 > highest || x1 - x0 + 1 > highest ||
            y1 - y0 + 1 > highest || !finite(t.x) || !finite(t.y))
            too_small();
    }
    return fine_grid{halvings, Rect::from_corners(int(x0), int(y0), int(x1), int(y1)), t};
}

// The bilinear sample of one position inside the input (the scalar form, which the vector rows follow).
template <class T> inline void rotated_sample(Matrix<T> const& input, float px, float py, T& dst) {
    // Floor, not truncation: inputs may lie at negative coordinates, where truncation would take the
    // neighbour on the wrong side and could reach past the input's last column or row.
    int const xi = static_cast<int>(std::floor(px));
    int const yi = static_cast<int>(std::floor(py));
    float const fx = px - float(xi), fy = py - float(yi);
    float const K = fy * fx;
    double const w00 = ((1.0 - double(fy)) - double(fx)) + double(K);
    T const* r0 = input.row(yi);
    T const* r1 = input.row(yi + 1);
    double sum = w00 * double(float(r0[xi]));
    sum += double((fy - K) * float(r1[xi]));
    sum += double(K * float(r1[xi + 1]));
    sum += double((fx - K) * float(r0[xi + 1]));
    store(dst, sum);
}

// Four of the double-precision sums of rotated_sample.
__attribute__((target("avx2"), always_inline)) inline __m256d rotated_half(__m128 fx, __m128 fy, __m128 K,
                                                                          __m128 a00, __m128 p10, __m128 p11,
                                                                          __m128 p01) {
    __m256d const w00 = _mm256_add_pd(
        _mm256_sub_pd(_mm256_sub_pd(_mm256_set1_pd(1.0), _mm256_cvtps_pd(fy)), _mm256_cvtps_pd(fx)),
        _mm256_cvtps_pd(K));
    __m256d sum = _mm256_mul_pd(w00, _mm256_cvtps_pd(a00));
    sum = _mm256_add_pd(sum, _mm256_cvtps_pd(p10));
    sum = _mm256_add_pd(sum, _mm256_cvtps_pd(p11));
    return _mm256_add_pd(sum, _mm256_cvtps_pd(p01));
}

// Eight samples of the bilinear weights and sums of rotated_sample in the same precisions and order.
// a00 .. a11 are the four neighbours as floats; inside marks the positions that take a sample.
__attribute__((target("avx2"), always_inline)) inline void rotated_sums(__m256 px, __m256 py, __m256 xf, __m256 yf, __m256 a00,
                                                         __m256 a10, __m256 a11, __m256 a01, __m256d& low,
                                                         __m256d& high) {
    __m256 const fx = _mm256_sub_ps(px, xf), fy = _mm256_sub_ps(py, yf);
    __m256 const K = _mm256_mul_ps(fy, fx);
    __m256 const p10 = _mm256_mul_ps(_mm256_sub_ps(fy, K), a10);
    __m256 const p11 = _mm256_mul_ps(K, a11);
    __m256 const p01 = _mm256_mul_ps(_mm256_sub_ps(fx, K), a01);
    low = rotated_half(_mm256_castps256_ps128(fx), _mm256_castps256_ps128(fy), _mm256_castps256_ps128(K),
                       _mm256_castps256_ps128(a00), _mm256_castps256_ps128(p10), _mm256_castps256_ps128(p11),
                       _mm256_castps256_ps128(p01));
    high = rotated_half(_mm256_extractf128_ps(fx, 1), _mm256_extractf128_ps(fy, 1), _mm256_extractf128_ps(K, 1),
                        _mm256_extractf128_ps(a00, 1), _mm256_extractf128_ps(p10, 1),
                        _mm256_extractf128_ps(p11, 1), _mm256_extractf128_ps(p01, 1));
}

// Where the gathers of a row reach: element offsets from the input's first element, in 32 bits.
struct rotated_input {
    void const* base;
    int stride;
    int x_start, y_start;
};

// Positions [0, count) of one row (px, py given per position); returns the first position it left.
__attribute__((target("avx2"))) int rotated_row_avx2(rotated_input const& in, float const* pxs, float const* pys,
                                                     int count, float lo_x, float hi_x, float lo_y, float hi_y,
                                                     float* dst) {
    float const* base = static_cast<float const*>(in.base);
    __m256i const stride = _mm256_set1_epi32(in.stride);
    __m256i const x_start = _mm256_set1_epi32(in.x_start), y_start = _mm256_set1_epi32(in.y_start);
    __m256 const outside = _mm256_set1_ps(out_of_input_value);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256 const px = _mm256_loadu_ps(pxs + i), py = _mm256_loadu_ps(pys + i);
        __m256 const inside =
            _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(px, _mm256_set1_ps(lo_x), _CMP_GT_OQ),
                                        _mm256_cmp_ps(px, _mm256_set1_ps(hi_x), _CMP_LT_OQ)),
                          _mm256_and_ps(_mm256_cmp_ps(py, _mm256_set1_ps(lo_y), _CMP_GT_OQ),
                                        _mm256_cmp_ps(py, _mm256_set1_ps(hi_y), _CMP_LT_OQ)));
        int const mask = _mm256_movemask_ps(inside);
        if (mask == 0) {
            _mm256_storeu_ps(dst + i, outside);
            continue;
        }
        __m256 const xf = _mm256_floor_ps(px), yf = _mm256_floor_ps(py);
        __m256i const zero = _mm256_setzero_si256();
        __m256i const xi = _mm256_blendv_epi8(zero, _mm256_cvttps_epi32(xf), _mm256_castps_si256(inside));
        __m256i const yi = _mm256_blendv_epi8(zero, _mm256_cvttps_epi32(yf), _mm256_castps_si256(inside));
        __m256i const at = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(yi, y_start), stride),
                                            _mm256_sub_epi32(xi, x_start));
        __m256i const below = _mm256_add_epi32(at, stride);
        __m256i const one = _mm256_set1_epi32(1);
        __m256 const none = _mm256_setzero_ps();
        __m256 const a00 = _mm256_mask_i32gather_ps(none, base, at, inside, 4);
        __m256 const a10 = _mm256_mask_i32gather_ps(none, base, below, inside, 4);
        __m256 const a11 = _mm256_mask_i32gather_ps(none, base, _mm256_add_epi32(below, one), inside, 4);
        __m256 const a01 = _mm256_mask_i32gather_ps(none, base, _mm256_add_epi32(at, one), inside, 4);
        __m256d low, high;
        rotated_sums(px, py, xf, yf, a00, a10, a11, a01, low, high);
        __m256 const sums = _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
        _mm256_storeu_ps(dst + i, _mm256_blendv_ps(outside, sums, inside));
    }
    return i;
}

// The byte form: each neighbour pair of a row comes from one 32-bit gather (the row above from its left
// element on, the row below ending at its right element), so that no gather reaches outside the rows
// the pair lies in or between.
__attribute__((target("avx2"))) int rotated_row_avx2(rotated_input const& in, float const* pxs, float const* pys,
                                                     int count, float lo_x, float hi_x, float lo_y, float hi_y,
                                                     unsigned char* dst) {
    int const* base = static_cast<int const*>(in.base);
    __m256i const stride = _mm256_set1_epi32(in.stride);
    __m256i const x_start = _mm256_set1_epi32(in.x_start), y_start = _mm256_set1_epi32(in.y_start);
    __m256i const bytes = _mm256_set1_epi32(0xff);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256 const px = _mm256_loadu_ps(pxs + i), py = _mm256_loadu_ps(pys + i);
        __m256 const inside =
            _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(px, _mm256_set1_ps(lo_x), _CMP_GT_OQ),
                                        _mm256_cmp_ps(px, _mm256_set1_ps(hi_x), _CMP_LT_OQ)),
                          _mm256_and_ps(_mm256_cmp_ps(py, _mm256_set1_ps(lo_y), _CMP_GT_OQ),
                                        _mm256_cmp_ps(py, _mm256_set1_ps(hi_y), _CMP_LT_OQ)));
        int const mask = _mm256_movemask_ps(inside);
        __m256i result = _mm256_set1_epi32(int(out_of_input_value));
        if (mask != 0) {
            __m256 const xf = _mm256_floor_ps(px), yf = _mm256_floor_ps(py);
            __m256i const zero = _mm256_setzero_si256();
            __m256i const xi = _mm256_blendv_epi8(zero, _mm256_cvttps_epi32(xf), _mm256_castps_si256(inside));
            __m256i const yi = _mm256_blendv_epi8(zero, _mm256_cvttps_epi32(yf), _mm256_castps_si256(inside));
            __m256i const at = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(yi, y_start), stride),
                                                _mm256_sub_epi32(xi, x_start));
            __m256i const below = _mm256_sub_epi32(_mm256_add_epi32(at, stride), _mm256_set1_epi32(2));
            __m256i const m = _mm256_castps_si256(inside);
            __m256i const above_pair = _mm256_mask_i32gather_epi32(zero, base, at, m, 1);
            __m256i const below_pair = _mm256_mask_i32gather_epi32(zero, base, below, m, 1);
            __m256 const a00 = _mm256_cvtepi32_ps(_mm256_and_si256(above_pair, bytes));
            __m256 const a01 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(above_pair, 8), bytes));
            __m256 const a10 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(below_pair, 16), bytes));
            __m256 const a11 = _mm256_cvtepi32_ps(_mm256_srli_epi32(below_pair, 24));
            __m256d low, high;
            rotated_sums(px, py, xf, yf, a00, a10, a11, a01, low, high);
            __m256i const values = _mm256_set_m128i(_mm256_cvttpd_epi32(high), _mm256_cvttpd_epi32(low));
            result = _mm256_blendv_epi8(result, _mm256_and_si256(values, bytes), m);
        }
        // Eight 32-bit values to eight bytes.
        __m128i const packed16 =
            _mm_packus_epi32(_mm256_castsi256_si128(result), _mm256_extracti128_si256(result, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(packed16, packed16));
    }
    return i;
}

// Whether the vector rows may take the input: its element offsets fit 32 bits, and for bytes the rows
// lie one after the other at least a row apart (a pair's gather reads up to two elements past its pair).
template <class T> bool rotated_vector_input(Matrix<T> const& input) {
    if (input.width() < 4 || input.height() < 2 || input.stride() < input.width()) return false;
    double const span = (double(input.height()) + 1) * double(input.stride()) + double(input.width());
    return span < double(std::numeric_limits<int>::max()) / 4;
}

std::atomic<bool> rotation_vector_path{true};

template <class T>
void fill_rotated(Matrix<T> const& input, Point_Generic<float> centre, float angle,
                  Point_Generic<float> scale, fine_grid const& grid, Matrix<T> const& fine) {
    double const power = std::pow(2.0, grid.halvings);
    float const kx = static_cast<float>(1.0 / (power * double(scale.x)));
    float const ky = static_cast<float>(1.0 / (power * double(scale.y)));
    float const pi = static_cast<float>(3.14159265358979323846);
    double const b = -double(pi * angle) / 180.0;
    float const C = static_cast<float>(std::cos(b));
    float const S = static_cast<float>(std::sin(b));
    float const step_x = C * kx, step_y = -S * kx;

    float const lo_x = float(input.x_start()) + edge_margin, hi_x = float(input.x_end()) - edge_margin;
    float const lo_y = float(input.y_start()) + edge_margin, hi_y = float(input.y_end()) - edge_margin;
    Rect const region = grid.region;
    Point_Generic<float> const t = grid.target;
    float const k0 = ((-t.x) + float(region.x - 1)) * kx;
    int const first_row = region.y, last_row = region.last_y();
    int const first_col = region.x;
    int const count = region.width;
    bool const wide = cpu_has_avx2() && rotation_vector_path.load(std::memory_order_relaxed) &&
                      rotated_vector_input(input);
    rotated_input in{nullptr, input.stride(), input.x_start(), input.y_start()};
    if (wide) in.base = input.row(input.y_start()) + input.x_start();

#pragma omp parallel
    {
        // The positions of a row, stepped one after the other as the scalar loop steps them.
        std::vector<float> pxs(wide ? std::size_t(count) : 0), pys(wide ? std::size_t(count) : 0);
#pragma omp for schedule(static)
        for (int y = first_row; y <= last_row; ++y) {
            float const v = (float(y) + (-t.y)) * ky;
            float px = (S * v) + (centre.x + C * k0);
            float py = (C * v) + (centre.y - S * k0);
            T* dst = fine.row(y) + first_col;
            int done = 0;
            if (wide) {
                for (int i = 0; i < count; ++i) {
                    px += step_x;
                    py += step_y;
                    pxs[std::size_t(i)] = px;
                    pys[std::size_t(i)] = py;
                }
                done = rotated_row_avx2(in, pxs.data(), pys.data(), count, lo_x, hi_x, lo_y, hi_y, dst);
            }
            for (int i = done; i < count; ++i) {
                if (wide) {
                    px = pxs[std::size_t(i)];
                    py = pys[std::size_t(i)];
                } else {
                    px += step_x;
                    py += step_y;
                }
                // Written as the inside test, so that a position that is not a number also counts as
                // outside.
                if (!(px > lo_x && px < hi_x && py > lo_y && py < hi_y)) {
                    dst[i] = static_cast<T>(out_of_input_value);
                    continue;
                }
                rotated_sample(input, px, py, dst[i]);
            }
        }
    }
}

template <class T>
void rotate_and_scale_any(Filter_5 const& halving_filter, Matrix<T> const& input, Point_Generic<float> centre,
                          float angle, Point_Generic<float> scale, Point_Generic<float> target,
                          Matrix<T> const& output) {
    fine_grid const grid = plan_rotate_and_scale(centre, angle, scale, target, output.get_rect());
    if (output.get_rect().is_empty()) return;
    if (grid.halvings == 0) {
        fill_rotated(input, centre, angle, scale, grid, output);
        return;
    }
    Matrix<T> fine(grid.region);
    fill_rotated(input, centre, angle, scale, grid, fine);
    // Each halving maps [2 x0 - 3, 2 x1 + 3] back to [x0 - 1, x1 + 1]: after the last one the fine image
    // covers the output with a margin of one element.
    Matrix<T> half(grid.region);
    for (int i = 0; i < grid.halvings; ++i) {
        half.resize(Image_Scaler::downsampled_region(fine.get_rect()));
        halving_filter.downsample_apply(fine, half);
        std::swap(fine, half);
    }
    copy_common_region(fine, output);
}

// The bilinear sums of scale, four outputs per double-precision step: the weights and products are
// formed in the same precisions and added in the same order as the scalar loop of scale, so the bits are
// the same.
__attribute__((target("avx2"))) __m128 bilinear_half(__m128 fx, __m128 k, __m128 a0, __m128 p1, __m128 p2,
                                                     __m128 p3, __m256d one_minus_fy) {
    __m256d const w00 = _mm256_add_pd(_mm256_sub_pd(one_minus_fy, _mm256_cvtps_pd(fx)), _mm256_cvtps_pd(k));
    __m256d sum = _mm256_mul_pd(w00, _mm256_cvtps_pd(a0));
    sum = _mm256_add_pd(sum, _mm256_cvtps_pd(p1));
    sum = _mm256_add_pd(sum, _mm256_cvtps_pd(p2));
    sum = _mm256_add_pd(sum, _mm256_cvtps_pd(p3));
    return _mm256_cvtpd_ps(sum);
}

// The elements at offsets idx (0 to 15) of the sixteen elements low then high; upper marks the offsets of
// 8 or more.
__attribute__((target("avx2"), always_inline)) inline __m256 pick_16(__m256 low, __m256 high, __m256i idx,
                                                                     __m256 upper) {
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(low, idx), _mm256_permutevar8x32_ps(high, idx), upper);
}

// Columns [0, count) of one output row of scale, eight at a time; returns the first column it left. A
// block whose eight left and right columns lie within 16 elements of its first left column, all of them
// inside the input (last column last_x), takes its elements from two loads per row; others gather them.
__attribute__((target("avx2"))) int bilinear_row_avx2(float const* r0, float const* r1, float fy,
                                                      int const* left, int const* right,
                                                      float const* fraction, float* dst, int count,
                                                      int last_x) {
    __m256 const fyv = _mm256_set1_ps(fy);
    __m256d const one_minus_fy = _mm256_set1_pd(1.0 - double(fy));
    __m256i const seven = _mm256_set1_epi32(7);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256 const fx = _mm256_loadu_ps(fraction + i);
        __m256 const k = _mm256_mul_ps(fyv, fx);
        __m256i const xl = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(left + i));
        __m256i const xr = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(right + i));
        int const base = left[i];
        __m256 a0, a1, b0, b1;
        if (right[i + 7] - base <= 15 && base <= last_x - 15) {
            __m256i const base_v = _mm256_set1_epi32(base);
            __m256i const ol = _mm256_sub_epi32(xl, base_v), orr = _mm256_sub_epi32(xr, base_v);
            __m256 const ul = _mm256_castsi256_ps(_mm256_cmpgt_epi32(ol, seven));
            __m256 const ur = _mm256_castsi256_ps(_mm256_cmpgt_epi32(orr, seven));
            __m256 const r0_low = _mm256_loadu_ps(r0 + base), r0_high = _mm256_loadu_ps(r0 + base + 8);
            __m256 const r1_low = _mm256_loadu_ps(r1 + base), r1_high = _mm256_loadu_ps(r1 + base + 8);
            a0 = pick_16(r0_low, r0_high, ol, ul);
            a1 = pick_16(r0_low, r0_high, orr, ur);
            b0 = pick_16(r1_low, r1_high, ol, ul);
            b1 = pick_16(r1_low, r1_high, orr, ur);
        } else {
            a0 = _mm256_i32gather_ps(r0, xl, 4);
            a1 = _mm256_i32gather_ps(r0, xr, 4);
            b0 = _mm256_i32gather_ps(r1, xl, 4);
            b1 = _mm256_i32gather_ps(r1, xr, 4);
        }
        __m256 const p1 = _mm256_mul_ps(_mm256_sub_ps(fx, k), a1);
        __m256 const p2 = _mm256_mul_ps(_mm256_sub_ps(fyv, k), b0);
        __m256 const p3 = _mm256_mul_ps(k, b1);
        __m128 const low = bilinear_half(
            _mm256_castps256_ps128(fx), _mm256_castps256_ps128(k), _mm256_castps256_ps128(a0),
            _mm256_castps256_ps128(p1), _mm256_castps256_ps128(p2), _mm256_castps256_ps128(p3), one_minus_fy);
        __m128 const high =
            bilinear_half(_mm256_extractf128_ps(fx, 1), _mm256_extractf128_ps(k, 1),
                          _mm256_extractf128_ps(a0, 1), _mm256_extractf128_ps(p1, 1),
                          _mm256_extractf128_ps(p2, 1), _mm256_extractf128_ps(p3, 1), one_minus_fy);
        _mm256_storeu_ps(dst + i, _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1));
    }
    return i;
}

// The bilinear step of scale over a smoothed input, neither region empty and factor within (0.5, 2).
void interpolate_smoothed(Float_Matrix const& smoothed, float factor, Float_Matrix const& output) {
    Rect const in = smoothed.get_rect();
    Rect const out = output.get_rect();
    // One table of floor and fraction of i / factor serves both axes.
    int const lo = std::min(out.y, out.x), hi = std::max(out.last_y(), out.last_x());
    Ranged_Array<int> whole(lo, hi);
    Ranged_Array<float> fraction(lo, hi);
    for (int i = lo; i <= hi; ++i) {
        float const p = float(i) / factor;
        float const n = std::floor(p);
        whole[i] = static_cast<int>(n);
        fraction[i] = p - n;
    }
    // Indexes are kept inside the input: a position on its last column or row takes the neighbour beyond
    // with weight 0, which is then the same element.
    auto const column = [&](int i) { return std::clamp(whole[i], in.x, in.last_x()); };
    auto const row = [&](int i) { return std::clamp(whole[i], in.y, in.last_y()); };
    Ranged_Array<int> x_left(out.x, out.last_x()), x_right(out.x, out.last_x());
    for (int x = out.x; x <= out.last_x(); ++x) {
        x_left[x] = column(x);
        x_right[x] = std::min(x_left[x] + 1, in.last_x());
    }
    bool const wide = cpu_has_avx2();
    for (int y = out.y; y <= out.last_y(); ++y) {
        int const yi = row(y), yi1 = std::min(yi + 1, in.last_y());
        float const fy = fraction[y];
        float const* r0 = smoothed.row(yi);
        float const* r1 = smoothed.row(yi1);
        float* dst = output.row(y);
        int x = out.x;
        if (wide)
            x += bilinear_row_avx2(r0, r1, fy, &x_left[out.x], &x_right[out.x], &fraction[out.x], dst + out.x,
                                   out.width, in.last_x());
        for (; x <= out.last_x(); ++x) {
            int const xi = x_left[x], xi1 = x_right[x];
            float const fx = fraction[x];
            float const K = fy * fx;
            double const w00 = ((1.0 - double(fy)) - double(fx)) + double(K);
            double sum = w00 * double(r0[xi]);
            sum += double((fx - K) * r0[xi1]);
            sum += double((fy - K) * r1[xi]);
            sum += double(K * r1[xi1]);
            dst[x] = static_cast<float>(sum);
        }
    }
}

} // namespace

void set_rotation_vector_path(bool enabled) {
    rotation_vector_path.store(enabled, std::memory_order_relaxed);
}

Image_Scaler::Image_Scaler(int downsample_kernel, int smoothing_kernel)
    : downsample_filter_(std::make_shared<Filter_5>(downsample_kernel)),
      smoothing_filter_(std::make_shared<Filter_5>(smoothing_kernel)) {}

Image_Scaler::~Image_Scaler() = default;

void Image_Scaler::scale(Float_Matrix const& input, float factor, Float_Matrix const& output) const {
    // Written as the accepted range, so that a factor that is not a number fails too.
    if (!(factor > 0.5f && factor < 2.0f)) VMK_RAISE(ERR_UNIMPLEMENTED, "the factor lies outside (0.5, 2)");
    if (factor == 1.0f) {
        smoothing_filter_->apply(input, output);
        return;
    }
    Rect const in = input.get_rect();
    Rect const out = output.get_rect();
    if (in.is_empty() || out.is_empty()) return;
    // A block the calling thread keeps from one call to the next.
    thread_local Float_Matrix smoothed_block;
    Float_Matrix& smoothed = smoothed_block;
    reuse_or_allocate(smoothed, in);
    smoothing_filter_->apply(input, smoothed);
    interpolate_smoothed(smoothed, factor, output);
}

void Image_Scaler::scale_smoothed(Float_Matrix const& smoothed, float factor,
                                  Float_Matrix const& output) const {
    if (!(factor > 0.5f && factor < 2.0f)) VMK_RAISE(ERR_UNIMPLEMENTED, "the factor lies outside (0.5, 2)");
    if (factor == 1.0f) {
        copy_common_region(smoothed, output);
        return;
    }
    if (smoothed.get_rect().is_empty() || output.get_rect().is_empty()) return;
    interpolate_smoothed(smoothed, factor, output);
}

Float_Matrix Image_Scaler::scale(Float_Matrix const& input, float factor) const {
    if (!(factor > 0.5f && factor < 2.0f)) VMK_RAISE(ERR_UNIMPLEMENTED, "the factor lies outside (0.5, 2)");
    Float_Matrix output(Rect::scale(input.get_rect(), factor));
    scale(input, factor, output);
    return output;
}

Rect_Generic<int> Image_Scaler::downsampled_region(Rect_Generic<int> const& region) {
    return Rect::subsample(region, 0, 0);
}

Float_Matrix Image_Scaler::downsample(Float_Matrix const& input) const {
    if (input.get_rect().is_empty()) return Float_Matrix();
    Float_Matrix output(downsampled_region(input.get_rect()));
    downsample_filter_->downsample_apply(input, output);
    return output;
}

Rect_Generic<int> Image_Scaler::upsampled_region(Rect_Generic<int> const& region) {
    return Rect{2 * region.x, 2 * region.y, 2 * region.width - 1, 2 * region.height - 1};
}

void Image_Scaler::upsample(Float_Matrix const& input, Float_Matrix const& output) const {
    for (int y = output.y_start(); y <= output.y_end(); ++y) {
        int const j = y >> 1;
        bool const odd_row = (y & 1) != 0;
        float* dst = output.row(y);
        float const* r0 = input.row(j);
        float const* r1 = input.row(j + 1);
        for (int x = output.x_start(); x <= output.x_end(); ++x) {
            int const i = x >> 1;
            bool const odd_column = (x & 1) != 0;
            if (!odd_row)
                dst[x] = odd_column ? (r0[i] + r0[i + 1]) * 0.5f : r0[i];
            else if (!odd_column)
                dst[x] = (r0[i] + r1[i]) * 0.5f;
            else
                dst[x] = (r0[i] + r1[i] + r0[i + 1] + r1[i + 1]) * 0.25f;
        }
    }
}

Float_Matrix Image_Scaler::upsample(Float_Matrix const& input) const {
    if (input.get_rect().is_empty()) return Float_Matrix();
    Float_Matrix output(upsampled_region(input.get_rect()));
    upsample(input, output);
    return output;
}

void Image_Scaler::rotate_and_scale(Float_Matrix const& input, Point_Generic<float> centre, float angle,
                                    Point_Generic<float> scale, Point_Generic<float> target,
                                    Float_Matrix const& output) const {
    rotate_and_scale_any<float>(*downsample_filter_, input, centre, angle, scale, target, output);
}

void Image_Scaler::rotate_and_scale(Byte_Matrix const& input, Point_Generic<float> centre, float angle,
                                    Point_Generic<float> scale, Point_Generic<float> target,
                                    Byte_Matrix const& output) const {
    rotate_and_scale_any<unsigned char>(*downsample_filter_, input, centre, angle, scale, target, output);
}
