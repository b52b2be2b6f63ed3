#include "core/image_transformation/filter/filter.hpp"
#include "core/image_transformation/cpu_features.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>

#include <immintrin.h>

#include "core/general/exception.hpp"
#include "core/image_transformation/scratch_matrix.hpp"

namespace {

using Rect = Rect_Generic<int>;

bool is_empty(Rect const& r) {
    return r.width <= 0 || r.height <= 0;
}

template <class T> void copy_common(Matrix<T> const& src, Matrix<T> const& dst) {
    if (dst.width() <= 0 || dst.height() <= 0) return;
    int const y0 = std::max(src.y_start(), dst.y_start()), y1 = std::min(src.y_end(), dst.y_end());
    int const x0 = std::max(src.x_start(), dst.x_start()), x1 = std::min(src.x_end(), dst.x_end());
    if (x1 < x0) return;
    for (int y = y0; y <= y1; ++y)
        std::copy(src.row(y) + x0, src.row(y) + x1 + 1, dst.row(y) + x0);
}

// The conversion of a byte pass's single-precision sum: truncation toward zero, low eight bits kept.
inline unsigned char low_byte(float sum) {
    return static_cast<unsigned char>(static_cast<int>(sum));
}
inline float low_byte_identity(float sum) {
    return sum;
}

// One row of the horizontal halving pass: out[i] = the five-tap sum at column x0 + 2i, for the even
// columns x0..x1 (taps reach x - 2..x + 2). Sums add to 0 in ascending offset order.
template <class T, class Store>
void halve_row(T const* src, T* out, int x0, int x1, float const* c, Store store) {
    for (int x = x0; x <= x1; x += 2, ++out) {
        float s = 0.0f;
        for (int k = 0; k < 5; ++k)
            s += float(src[x - 2 + k]) * c[k];
        *out = store(s);
    }
}

// Eight even samples from at on: the in-lane shuffle leaves their 64-bit pairs in the order 0, 2, 1, 3.
__attribute__((target("avx2"), always_inline)) inline __m256 even_samples_8(float const* at) {
    __m256 const mixed =
        _mm256_shuffle_ps(_mm256_loadu_ps(at), _mm256_loadu_ps(at + 8), _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Eight outputs per step from the even samples of two unaligned loads per tap, added in the scalar loop's
// order; returns the first column it left, with out advanced past the outputs. The last step reads up to
// x + 17, which the taps of its last output (x + 14) plus one sample cover only when x + 15 <= x1.
__attribute__((target("avx2"))) int halve_row_avx2(float const* src, float*& out, int x0, int x1,
                                                   float const* c) {
    __m256 const k0 = _mm256_set1_ps(c[0]), k1 = _mm256_set1_ps(c[1]), k2 = _mm256_set1_ps(c[2]),
                 k3 = _mm256_set1_ps(c[3]), k4 = _mm256_set1_ps(c[4]);
    float* o = out;
    int x = x0;
    for (; x + 15 <= x1; x += 16, o += 8) {
        __m256 s = _mm256_setzero_ps();
        s = _mm256_add_ps(s, _mm256_mul_ps(even_samples_8(src + x - 2), k0));
        s = _mm256_add_ps(s, _mm256_mul_ps(even_samples_8(src + x - 1), k1));
        s = _mm256_add_ps(s, _mm256_mul_ps(even_samples_8(src + x), k2));
        s = _mm256_add_ps(s, _mm256_mul_ps(even_samples_8(src + x + 1), k3));
        s = _mm256_add_ps(s, _mm256_mul_ps(even_samples_8(src + x + 2), k4));
        _mm256_storeu_ps(o, s);
    }
    out = o;
    return x;
}

// The float form takes four outputs per step from the even samples of two unaligned loads per tap; the
// products are added in the same order, so the bits equal the scalar loop's.
void halve_row(float const* src, float* out, int x0, int x1, float const* c, float (*store)(float)) {
    __m128 const k0 = _mm_set1_ps(c[0]), k1 = _mm_set1_ps(c[1]), k2 = _mm_set1_ps(c[2]),
                 k3 = _mm_set1_ps(c[3]), k4 = _mm_set1_ps(c[4]);
    auto const evens = [src](int at) {
        return _mm_shuffle_ps(_mm_loadu_ps(src + at), _mm_loadu_ps(src + at + 4), _MM_SHUFFLE(2, 0, 2, 0));
    };
    int x = x0;
    if (cpu_has_avx2()) x = halve_row_avx2(src, out, x0, x1, c);
    // The last step reads up to x + 9, which the taps of the last output (x + 6) plus one sample cover
    // only when x + 7 <= x1.
    for (; x + 7 <= x1; x += 8, out += 4) {
        __m128 s = _mm_setzero_ps();
        s = _mm_add_ps(s, _mm_mul_ps(evens(x - 2), k0));
        s = _mm_add_ps(s, _mm_mul_ps(evens(x - 1), k1));
        s = _mm_add_ps(s, _mm_mul_ps(evens(x), k2));
        s = _mm_add_ps(s, _mm_mul_ps(evens(x + 1), k3));
        s = _mm_add_ps(s, _mm_mul_ps(evens(x + 2), k4));
        _mm_storeu_ps(out, s);
    }
    halve_row<float>(src, out, x, x1, c, store);
}

// One row of the vertical halving pass over packed columns p0..p1 of five rows.
template <class T, class Store>
void filter_packed_rows(T const* const* rows, T* out, int p0, int p1, float const* c, Store store) {
    for (int p = p0; p <= p1; ++p, ++out) {
        float s = 0.0f;
        for (int k = 0; k < 5; ++k)
            s += float(rows[k][p]) * c[k];
        *out = store(s);
    }
}

// Eight packed columns per step; returns the first column it left, with out advanced past the outputs.
__attribute__((target("avx2"))) int packed_rows_avx2(float const* const* rows, float*& out, int p0, int p1,
                                                     float const* c) {
    __m256 const k0 = _mm256_set1_ps(c[0]), k1 = _mm256_set1_ps(c[1]), k2 = _mm256_set1_ps(c[2]),
                 k3 = _mm256_set1_ps(c[3]), k4 = _mm256_set1_ps(c[4]);
    float* o = out;
    int p = p0;
    for (; p + 7 <= p1; p += 8, o += 8) {
        __m256 s = _mm256_setzero_ps();
        s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(rows[0] + p), k0));
        s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(rows[1] + p), k1));
        s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(rows[2] + p), k2));
        s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(rows[3] + p), k3));
        s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(rows[4] + p), k4));
        _mm256_storeu_ps(o, s);
    }
    out = o;
    return p;
}

void filter_packed_rows(float const* const* rows, float* out, int p0, int p1, float const* c,
                        float (*store)(float)) {
    __m128 const k0 = _mm_set1_ps(c[0]), k1 = _mm_set1_ps(c[1]), k2 = _mm_set1_ps(c[2]),
                 k3 = _mm_set1_ps(c[3]), k4 = _mm_set1_ps(c[4]);
    int p = p0;
    if (cpu_has_avx2()) p = packed_rows_avx2(rows, out, p0, p1, c);
    for (; p + 3 <= p1; p += 4, out += 4) {
        __m128 s = _mm_setzero_ps();
        s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(rows[0] + p), k0));
        s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(rows[1] + p), k1));
        s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(rows[2] + p), k2));
        s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(rows[3] + p), k3));
        s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(rows[4] + p), k4));
        _mm_storeu_ps(out, s);
    }
    filter_packed_rows<float>(rows, out, p, p1, c, store);
}

std::atomic<bool> byte_halving_vector_path{true};

// Byte forms of the two steps above: bytes widen to 32-bit integers and then to floats, the sums are
// formed as in the scalar loop, truncated toward zero, and their low eight bits are kept.
inline __m128 widen4(__m128i bytes_in_low_lanes) {
    __m128i const zero = _mm_setzero_si128();
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(bytes_in_low_lanes, zero));
}

inline void store4(unsigned char* out, __m128 sum) {
    __m128i const low_eight = _mm_and_si128(_mm_cvttps_epi32(sum), _mm_set1_epi32(0xff));
    __m128i const words = _mm_packs_epi32(low_eight, _mm_setzero_si128());
    int const packed = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(out, &packed, 4);
}

// Eight bytes from eight float sums, as store4 does it for four.
__attribute__((target("avx2"), always_inline)) inline void store8(unsigned char* out, __m256 sum) {
    __m256i const low_eight = _mm256_and_si256(_mm256_cvttps_epi32(sum), _mm256_set1_epi32(0xff));
    __m128i const words =
        _mm_packs_epi32(_mm256_castsi256_si128(low_eight), _mm256_extracti128_si256(low_eight, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

// Bytes at, at + 2, ..., at + 14 as eight floats.
__attribute__((target("avx2"), always_inline)) inline __m256 even_bytes_8(unsigned char const* at) {
    __m128i const sixteen = _mm_loadu_si128(reinterpret_cast<__m128i const*>(at));
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_and_si128(sixteen, _mm_set1_epi16(0x00ff))));
}

// Eight byte outputs per step, the sums formed as in the scalar loop; returns the first column it left,
// with out advanced past the outputs. The last step reads up to x + 17, as the float form's does.
__attribute__((target("avx2"))) int halve_row_avx2(unsigned char const* src, unsigned char*& out, int x0,
                                                   int x1, float const* c) {
    __m256 const k0 = _mm256_set1_ps(c[0]), k1 = _mm256_set1_ps(c[1]), k2 = _mm256_set1_ps(c[2]),
                 k3 = _mm256_set1_ps(c[3]), k4 = _mm256_set1_ps(c[4]);
    unsigned char* o = out;
    int x = x0;
    for (; x + 15 <= x1; x += 16, o += 8) {
        __m256 s = _mm256_setzero_ps();
        s = _mm256_add_ps(s, _mm256_mul_ps(even_bytes_8(src + x - 2), k0));
        s = _mm256_add_ps(s, _mm256_mul_ps(even_bytes_8(src + x - 1), k1));
        s = _mm256_add_ps(s, _mm256_mul_ps(even_bytes_8(src + x), k2));
        s = _mm256_add_ps(s, _mm256_mul_ps(even_bytes_8(src + x + 1), k3));
        s = _mm256_add_ps(s, _mm256_mul_ps(even_bytes_8(src + x + 2), k4));
        store8(o, s);
    }
    out = o;
    return x;
}

// Eight packed byte columns per step; returns the first column it left, with out advanced past them.
__attribute__((target("avx2"))) int packed_rows_avx2(unsigned char const* const* rows, unsigned char*& out,
                                                     int p0, int p1, float const* c) {
    __m256 const k0 = _mm256_set1_ps(c[0]), k1 = _mm256_set1_ps(c[1]), k2 = _mm256_set1_ps(c[2]),
                 k3 = _mm256_set1_ps(c[3]), k4 = _mm256_set1_ps(c[4]);
    unsigned char* o = out;
    int p = p0;
    for (; p + 7 <= p1; p += 8, o += 8) {
        __m256 s = _mm256_setzero_ps();
        __m256 v[5];
        for (int k = 0; k < 5; ++k)
            v[k] = _mm256_cvtepi32_ps(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(rows[k] + p))));
        s = _mm256_add_ps(s, _mm256_mul_ps(v[0], k0));
        s = _mm256_add_ps(s, _mm256_mul_ps(v[1], k1));
        s = _mm256_add_ps(s, _mm256_mul_ps(v[2], k2));
        s = _mm256_add_ps(s, _mm256_mul_ps(v[3], k3));
        s = _mm256_add_ps(s, _mm256_mul_ps(v[4], k4));
        store8(o, s);
    }
    out = o;
    return p;
}

void halve_row(unsigned char const* src, unsigned char* out, int x0, int x1, float const* c,
               unsigned char (*store)(float)) {
    __m128 const k0 = _mm_set1_ps(c[0]), k1 = _mm_set1_ps(c[1]), k2 = _mm_set1_ps(c[2]),
                 k3 = _mm_set1_ps(c[3]), k4 = _mm_set1_ps(c[4]);
    __m128i const low_bytes = _mm_set1_epi16(0x00ff);
    // Bytes at, at + 2, at + 4, at + 6 as four floats.
    auto const evens = [&](int at) {
        __m128i const eight = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(src + at));
        return widen4(_mm_and_si128(eight, low_bytes));
    };
    int x = x0;
    if (cpu_has_avx2() && byte_halving_vector_path.load(std::memory_order_relaxed))
        x = halve_row_avx2(src, out, x0, x1, c);
    for (; x + 7 <= x1; x += 8, out += 4) {
        __m128 s = _mm_setzero_ps();
        s = _mm_add_ps(s, _mm_mul_ps(evens(x - 2), k0));
        s = _mm_add_ps(s, _mm_mul_ps(evens(x - 1), k1));
        s = _mm_add_ps(s, _mm_mul_ps(evens(x), k2));
        s = _mm_add_ps(s, _mm_mul_ps(evens(x + 1), k3));
        s = _mm_add_ps(s, _mm_mul_ps(evens(x + 2), k4));
        store4(out, s);
    }
    halve_row<unsigned char>(src, out, x, x1, c, store);
}

void filter_packed_rows(unsigned char const* const* rows, unsigned char* out, int p0, int p1, float const* c,
                        unsigned char (*store)(float)) {
    __m128 const k0 = _mm_set1_ps(c[0]), k1 = _mm_set1_ps(c[1]), k2 = _mm_set1_ps(c[2]),
                 k3 = _mm_set1_ps(c[3]), k4 = _mm_set1_ps(c[4]);
    __m128i const zero = _mm_setzero_si128();
    auto const four = [&](unsigned char const* at) {
        int bytes;
        std::memcpy(&bytes, at, 4);
        return widen4(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero));
    };
    int p = p0;
    if (cpu_has_avx2() && byte_halving_vector_path.load(std::memory_order_relaxed))
        p = packed_rows_avx2(rows, out, p0, p1, c);
    for (; p + 3 <= p1; p += 4, out += 4) {
        __m128 s = _mm_setzero_ps();
        s = _mm_add_ps(s, _mm_mul_ps(four(rows[0] + p), k0));
        s = _mm_add_ps(s, _mm_mul_ps(four(rows[1] + p), k1));
        s = _mm_add_ps(s, _mm_mul_ps(four(rows[2] + p), k2));
        s = _mm_add_ps(s, _mm_mul_ps(four(rows[3] + p), k3));
        s = _mm_add_ps(s, _mm_mul_ps(four(rows[4] + p), k4));
        store4(out, s);
    }
    filter_packed_rows<unsigned char>(rows, out, p, p1, c, store);
}

// The shared body of both forms of downsample_apply. T is the element type; store converts a sum.
template <class T, class Store>
void downsample_passes(Filter const& filter, Matrix<T> const& input, Matrix<T> const& output, Store store) {
    float const c[5] = {filter[-2], filter[-1], filter[0], filter[1], filter[2]};
    Rect const in = input.get_rect();
    Rect const supported = Rect::intersect(in, filter.supported_region(in, filter.direction()));
    Rect const horizontal = Rect::intersect(in, filter.supported_region(in, FILTER_HORIZONTAL));

    if (!is_empty(horizontal) && !is_empty(supported)) {
        // Even samples of each row of the horizontal region, packed from its first even column on.
        // In a block the calling thread keeps from one call to the next; the passes' threads reach it
        // through this reference.
        thread_local Matrix<T> packed_block;
        Matrix<T>& packed = packed_block;
        reuse_or_allocate(packed, horizontal);
        int const hx0 = horizontal.x + (horizontal.x & 1);
        int const hx1 = horizontal.last_x();
        int const hy0 = horizontal.y, hy1 = horizontal.last_y();
#pragma omp parallel for schedule(static)
        for (int y = hy0; y <= hy1; ++y) {
            T const* src = input.row(y);
            T* dst = packed.row(y);
            halve_row(src, dst + hx0, hx0, hx1, c, store);
        }

        int const sx0 = supported.x + (supported.x & 1), sx1 = supported.last_x();
        int const sy0 = supported.y + (supported.y & 1), sy1 = supported.last_y();
        int const first_packed = hx0 + (sx0 - hx0) / 2;
        int const row_count = sy1 >= sy0 ? (sy1 - sy0) / 2 + 1 : 0;
#pragma omp parallel for schedule(static)
        for (int i = 0; i < row_count; ++i) {
            int const y = sy0 + 2 * i;
            T const* r0 = packed.row(y - 2);
            T const* r1 = packed.row(y - 1);
            T const* r2 = packed.row(y);
            T const* r3 = packed.row(y + 1);
            T const* r4 = packed.row(y + 2);
            T* dst = output.row(y >> 1);
            T const* rows[5] = {r0, r1, r2, r3, r4};
            filter_packed_rows(rows, dst + (sx0 >> 1), first_packed, first_packed + (sx1 - sx0) / 2, c,
                               store);
        }
    }

    if (filter.unsupported_values() == UNSUPPORTED_OMIT) return;
    // The even positions of the input outside the supported region are copied. Each strip is kept inside
    // the input, so an input smaller than the taps is copied whole.
    auto const strips = Rect::split_outside(in, supported);
    for (Rect strip : {strips.above, strips.left, strips.right, strips.below}) {
        strip = Rect::intersect(strip, in);
        if (is_empty(strip)) continue;
        int const x0 = strip.x + (strip.x & 1), y0 = strip.y + (strip.y & 1);
        for (int y = y0; y <= strip.last_y(); y += 2)
            for (int x = x0; x <= strip.last_x(); x += 2)
                output(y >> 1, x >> 1) = input(y, x);
    }
}

} // namespace

void set_byte_halving_vector_path(bool enabled) {
    byte_halving_vector_path.store(enabled, std::memory_order_relaxed);
}

Rect_Generic<int> supported_region(Rect_Generic<int> const& region, int direction,
                                   std::pair<int, int> range) {
    Rect r = region;
    auto const shrink = [&](int& start, int& size) {
        if (range.first < 0) {
            start -= range.first;
            size += range.first;
        }
        if (range.second > 0) size -= range.second;
    };
    if (direction == FILTER_HORIZONTAL || direction == FILTER_BOTH) shrink(r.x, r.width);
    if (direction == FILTER_VERTICAL || direction == FILTER_BOTH) shrink(r.y, r.height);
    return r;
}

Filter::Filter(int first, int last, int unsupported_values, int direction)
    : kernel_(first, last), unsupported_values_(unsupported_values), direction_(direction) {}

Filter::Filter(std::pair<int, int> range, int unsupported_values, int direction)
    : Filter(range.first, range.second, unsupported_values, direction) {}

Filter::~Filter() = default;

Rect_Generic<int> Filter::supported_region(Rect_Generic<int> const& region, int direction) const {
    return ::supported_region(region, direction, range());
}

Rect_Generic<int> Filter::output_bounds(Rect_Generic<int> const& region) const {
    return output_bounds(region, direction_);
}

Rect_Generic<int> Filter::output_bounds(Rect_Generic<int> const& region, int direction) const {
    switch (unsupported_values_) {
    case UNSUPPORTED_OMIT:
        return supported_region(region, direction);
    case UNSUPPORTED_COPY_INPUT:
    case UNSUPPORTED_ZERO:
    case UNSUPPORTED_NEAREST:
        return region;
    default:
        VMK_RAISE(ERR_UNIMPLEMENTED, "unsupported value mode");
    }
}

void Filter::apply(Float_Matrix const& input, Float_Matrix const& output) const {
    Rect const in = input.get_rect();
    Rect const out = output.get_rect();
    Rect const target = Rect::intersect(out, supported_region(in, direction_));
    if (!is_empty(target)) {
        if (direction_ == FILTER_HORIZONTAL) {
            apply_horizontal(input, Float_Matrix(output, target));
        } else if (direction_ == FILTER_VERTICAL) {
            apply_vertical(input, Float_Matrix(output, target));
        } else {
            // The intermediate holds the output's columns that the horizontal taps support and exactly
            // the rows that the vertical taps of the target reach, so the vertical pass never reads an
            // unwritten row, whatever the output's rows.
            Rect const columns = Rect::intersect(out, supported_region(in, FILTER_HORIZONTAL));
            auto const [first, last] = range();
            Rect const rows_needed =
                Rect::from_corners(columns.x, target.y + std::min(first, 0), columns.last_x(),
                                   target.last_y() + std::max(last, 0));
            // A block the calling thread keeps from one call to the next; the passes' threads reach it
            // through this reference.
            thread_local Float_Matrix temporary_block;
            Float_Matrix& temporary = temporary_block;
            reuse_or_allocate(temporary,
                              Rect::intersect(rows_needed, Rect{columns.x, in.y, columns.width, in.height}));
            apply_horizontal(input, temporary);
            apply_vertical(temporary, Float_Matrix(output, target));
        }
    }
    if (unsupported_values_ != UNSUPPORTED_OMIT) assign_unsupported_values(input, output, direction_);
}

void Filter::assign_unsupported_values(Float_Matrix const& input, Float_Matrix const& output,
                                       int direction) const {
    int const mode = unsupported_values_;
    if (mode != UNSUPPORTED_COPY_INPUT && mode != UNSUPPORTED_ZERO && mode != UNSUPPORTED_NEAREST)
        VMK_RAISE(ERR_UNIMPLEMENTED, "unsupported value mode");
    Rect const in = input.get_rect();
    Rect const out = output.get_rect();
    Rect const s = supported_region(in, direction);
    auto const strips = Rect::split_outside(out, s);
    // The nearest supported value is read from the output, so only supported positions it holds count.
    Rect const source = Rect::intersect(s, out);
    for (Rect strip : {strips.above, strips.left, strips.right, strips.below}) {
        // Strips stay inside the output even when the supported region reaches beyond it.
        strip = Rect::intersect(strip, out);
        if (is_empty(strip)) continue;
        switch (mode) {
        case UNSUPPORTED_COPY_INPUT: {
            Rect const readable = Rect::intersect(strip, in);
            if (!is_empty(readable)) copy_common_region(Float_Matrix(input, readable), output);
            break;
        }
        case UNSUPPORTED_ZERO:
            for (int y = strip.y; y <= strip.last_y(); ++y)
                std::fill(output.row(y) + strip.x, output.row(y) + strip.last_x() + 1, 0.0f);
            break;
        case UNSUPPORTED_NEAREST:
            // Without a supported position there is no nearest value: the strip keeps its values.
            if (is_empty(source)) break;
            for (int y = strip.y; y <= strip.last_y(); ++y) {
                int const sy = std::clamp(y, source.y, source.last_y());
                for (int x = strip.x; x <= strip.last_x(); ++x)
                    output(y, x) = output(sy, std::clamp(x, source.x, source.last_x()));
            }
            break;
        }
    }
}

void Filter::downsample_apply(Float_Matrix const& input, Float_Matrix const& output) const {
    require_five_taps_both_ways();
    downsample_passes<float>(*this, input, output, low_byte_identity);
}

void Filter::downsample_apply(Byte_Matrix const& input, Byte_Matrix const& output) const {
    require_five_taps_both_ways();
    downsample_passes<unsigned char>(*this, input, output, low_byte);
}

// The halving passes read the taps at offsets -2..2 and both axes' supported rows and columns: another
// kernel would be read outside its coefficients, and another direction outside the input.
void Filter::require_five_taps_both_ways() const {
    if (range() != std::pair<int, int>{-2, 2} || direction_ != FILTER_BOTH)
        VMK_RAISE_IN(ERR_UNIMPLEMENTED, "downsample_apply", "only five taps over [-2, 2] along both axes");
}

void Filter::apply_horizontal(Float_Matrix const& input, Float_Matrix const& output) const {
    auto const [first, last] = range();
    for (int y = output.y_start(); y <= output.y_end(); ++y) {
        float const* src = input.row(y);
        float* dst = output.row(y);
        for (int x = output.x_start(); x <= output.x_end(); ++x) {
            float sum = 0.0f;
            for (int k = first; k <= last; ++k)
                sum += src[x + k] * kernel_[k];
            dst[x] = sum;
        }
    }
}

void Filter::apply_vertical(Float_Matrix const& input, Float_Matrix const& output) const {
    auto const [first, last] = range();
    for (int y = output.y_start(); y <= output.y_end(); ++y) {
        float* dst = output.row(y);
        for (int x = output.x_start(); x <= output.x_end(); ++x) {
            float sum = 0.0f;
            for (int k = first; k <= last; ++k)
                sum += input(y + k, x) * kernel_[k];
            dst[x] = sum;
        }
    }
}

void copy_common_region(Float_Matrix const& source, Float_Matrix const& destination) {
    copy_common<float>(source, destination);
}

void copy_common_region(Byte_Matrix const& source, Byte_Matrix const& destination) {
    copy_common<unsigned char>(source, destination);
}

std::ostream& operator<<(std::ostream& os, Filter const& filter) {
    auto const [first, last] = filter.range();
    os << "range: "
       << "[" << first << " -> " << last << "]"
       << ", data: "
       << "[";
    for (int k = first; k <= last; ++k) {
        if (k != first) os << ", ";
        os << filter[k];
    }
    return os << "]";
}
