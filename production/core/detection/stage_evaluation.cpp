#include "core/detection/stage_evaluation.hpp"
#include "core/image_transformation/cpu_features.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "core/general/exception.hpp"
#include "core/image_transformation/wavelets.hpp"
#include "core/types/pyramid_search_region.hpp"

namespace {

// ---------------------------------------------------------------------------------------------------------
// Band access

// One band matrix as the kernels read it: origin, stride and inclusive ranges.
struct band_t {
    float const* origin = nullptr;
    std::ptrdiff_t stride = 0;
    int x0 = 0, x1 = -1, y0 = 0, y1 = -1;

    bool empty() const { return x1 < x0 || y1 < y0; }
    bool contains(std::int64_t u0, std::int64_t u1, std::int64_t v0, std::int64_t v1) const {
        return !empty() && u0 >= x0 && u1 <= x1 && v0 >= y0 && v1 <= y1;
    }
};

band_t band_of(Wavelet_Transform const& transform, int level, int band, char const* function) {
    if (level < 1 || level > transform.num_levels || level > int(transform.levels.size()) || band < 0 ||
        band > 3)
        raise_exception(ERR_UNIMPLEMENTED, function, __FILE__, __LINE__,
                        "a coefficient's level or band lies outside the transform");
    Wavelet_Level const& l = transform.levels[std::size_t(level - 1)];
    Float_Matrix const* const bands[4] = {&l.hh, &l.hl, &l.lh, &l.ll};
    Float_Matrix const& m = *bands[band];
    return band_t{m.origin(), m.stride(), m.x_start(), m.x_end(), m.y_start(), m.y_end()};
}

// The coefficient at (u, v); with Clamp the position is first brought inside the band's ranges, and an
// empty band reads as 0.
template <bool Clamp> inline float read(band_t const& b, std::int64_t u, std::int64_t v) {
    if constexpr (Clamp) {
        if (b.empty()) return 0.0f;
        u = std::clamp<std::int64_t>(u, b.x0, b.x1);
        v = std::clamp<std::int64_t>(v, b.y0, b.y1);
    }
    return b.origin[std::ptrdiff_t(u) + std::ptrdiff_t(v) * b.stride];
}

// The bounding box of the positions of a candidate set; empty sets give an empty box.
struct box_t {
    std::int64_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;
    bool empty() const { return x1 < x0 || y1 < y0; }
};

box_t bounding_box(Array<Candidate> const& candidates) {
    box_t b;
    if (candidates.size() == 0) return b;
    b.x0 = b.x1 = candidates[0].x;
    b.y0 = b.y1 = candidates[0].y;
    for (Candidate const& c : candidates) {
        b.x0 = std::min<std::int64_t>(b.x0, c.x), b.x1 = std::max<std::int64_t>(b.x1, c.x);
        b.y0 = std::min<std::int64_t>(b.y0, c.y), b.y1 = std::max<std::int64_t>(b.y1, c.y);
    }
    return b;
}

// The coefficients of one feature, copied out before a candidate loop.
template <int N> struct coefficients_t {
    band_t band[N];
    int dx[N], dy[N], step[N];
    float weight[N];
    int slot = 0;

    // Whether every read over the box (position x step + offset) stays inside its band; a step of any
    // sign maps the box's ends to the ends of the read range.
    bool inside(box_t const& box) const {
        for (int i = 0; i < N; ++i) {
            std::int64_t const ua = box.x0 * step[i] + dx[i], ub = box.x1 * step[i] + dx[i];
            std::int64_t const va = box.y0 * step[i] + dy[i], vb = box.y1 * step[i] + dy[i];
            if (!band[i].contains(std::min(ua, ub), std::max(ua, ub), std::min(va, vb), std::max(va, vb)))
                return false;
        }
        return true;
    }
};

template <int N>
coefficients_t<N> copy_coefficients(feature_view_t const& f, Wavelet_Transform const& transform,
                                    char const* function) {
    coefficients_t<N> c;
    for (int i = 0; i < N; ++i) {
        wavelet_extraction_t const& e = f.extractions[i];
        c.band[i] = band_of(transform, e.level, e.band, function);
        c.dx[i] = e.offset.x, c.dy[i] = e.offset.y;
        c.step[i] = 1;
        c.weight[i] = e.weight;
    }
    c.slot = f.extractions[0].lighting_index == 1 ? 1 : 0;
    return c;
}

// 2^exponent as a position step; exponents outside 0 to 30 come only from a set and a transform that do
// not belong together.
int position_step(int exponent, char const* function) {
    if (exponent < 0 || exponent > 30)
        raise_exception(ERR_UNIMPLEMENTED, function, __FILE__, __LINE__,
                        "the candidate resolution does not fit the transform's sampling");
    return 1 << exponent;
}

// ---------------------------------------------------------------------------------------------------------
// Quantizing

// The first k with v < t[k], or m: a value equal to a threshold lands in the upper bin, NaN in the last.
template <int M> inline int bin_of(float v, float const* t) {
    for (int k = 0; k < M; ++k)
        if (v < t[k]) return k;
    return M;
}
inline int bin_of(float v, float const* t, int m) {
    for (int k = 0; k < m; ++k)
        if (v < t[k]) return k;
    return m;
}

// The first m values of a list (fewer when it is shorter), copied out.
template <int M> struct thresholds_t {
    float t[M] = {};
    int count = 0;
};
template <int M> thresholds_t<M> copy_thresholds(Array<Array<float>> const& lists, int index) {
    thresholds_t<M> out;
    if (index >= lists.size()) return out;
    Array<float> const& list = lists[index];
    out.count = std::min(M, list.size());
    for (int k = 0; k < out.count; ++k)
        out.t[k] = list[k];
    return out;
}
template <int M> inline int bin_of(float v, thresholds_t<M> const& t) {
    return t.count == M ? bin_of<M>(v, t.t) : bin_of(v, t.t, t.count);
}

// The table a later-stage feature indexes: the cell at the first column and row.
float const* feature_table(feature_view_t const& f) {
    return f.log_likelihood(f.position_range.y, f.position_range.x).origin();
}

// ---------------------------------------------------------------------------------------------------------
// Sorting networks

using comparator_t = std::pair<std::uint8_t, std::uint8_t>;

// Batcher's merge exchange for n elements, in the order of its passes.
template <int N> constexpr int merge_exchange_count() {
    int t = 0;
    while ((1 << t) < N)
        ++t;
    int count = 0;
    for (int p = 1 << (t - 1); p > 0; p /= 2) {
        int q = 1 << (t - 1), r = 0, d = p;
        while (true) {
            for (int i = 0; i < N - d; ++i)
                if ((i & p) == r) ++count;
            if (q == p) break;
            d = q - p, q /= 2, r = p;
        }
    }
    return count;
}

template <int N> constexpr auto merge_exchange() {
    std::array<comparator_t, merge_exchange_count<N>()> out{};
    int t = 0;
    while ((1 << t) < N)
        ++t;
    int count = 0;
    for (int p = 1 << (t - 1); p > 0; p /= 2) {
        int q = 1 << (t - 1), r = 0, d = p;
        while (true) {
            for (int i = 0; i < N - d; ++i)
                if ((i & p) == r)
                    out[std::size_t(count++)] = comparator_t(std::uint8_t(i), std::uint8_t(i + d));
            if (q == p) break;
            d = q - p, q /= 2, r = p;
        }
    }
    return out;
}

constexpr auto network_8 = merge_exchange<8>();
constexpr auto network_20 = merge_exchange<20>();
constexpr comparator_t network_10[] = {
    {4, 9}, {3, 8}, {2, 7}, {1, 6}, {0, 5}, {1, 4}, {6, 9}, {0, 3}, {5, 8}, {0, 2},
    {3, 6}, {7, 9}, {0, 1}, {2, 4}, {5, 7}, {8, 9}, {1, 2}, {4, 6}, {7, 8}, {3, 5},
    {2, 5}, {6, 8}, {1, 3}, {4, 7}, {2, 3}, {6, 7}, {3, 4}, {5, 6}, {4, 5},
};
constexpr comparator_t network_16[] = {
    {0, 1},   {2, 3},   {4, 5},   {6, 7},   {8, 9},  {10, 11}, {12, 13}, {14, 15}, {0, 2},  {4, 6},
    {8, 10},  {12, 14}, {1, 3},   {5, 7},   {9, 11}, {13, 15}, {0, 4},   {8, 12},  {1, 5},  {9, 13},
    {2, 6},   {10, 14}, {3, 7},   {11, 15}, {0, 8},  {1, 9},   {2, 10},  {3, 11},  {4, 12}, {5, 13},
    {6, 14},  {7, 15},  {5, 10},  {6, 9},   {3, 12}, {13, 14}, {7, 11},  {1, 2},   {4, 8},  {1, 4},
    {7, 13},  {2, 8},   {11, 14}, {5, 6},   {9, 10}, {2, 4},   {11, 13}, {3, 8},   {7, 12}, {6, 8},
    {10, 12}, {3, 5},   {7, 9},   {3, 4},   {5, 6},  {7, 8},   {9, 10},  {11, 12}, {6, 7},  {8, 9},
};

// Magnitudes as the unsigned integers of their bit patterns (sign bit clear), with their index.
struct ranked_t {
    std::uint32_t bits;
    int index;
};

template <class Network> inline void run_network(ranked_t* r, Network const& network) {
    for (comparator_t const& c : network)
        if (r[c.second].bits > r[c.first].bits) std::swap(r[c.first], r[c.second]);
}

template <int N> inline void sort_ranked(ranked_t* r) {
    if constexpr (N == 8)
        run_network(r, network_8);
    else if constexpr (N == 10)
        run_network(r, network_10);
    else if constexpr (N == 16)
        run_network(r, network_16);
    else
        run_network(r, network_20);
}

template <int N> void sort_pairs(magnitude_pair_t* pairs) {
    ranked_t r[N];
    for (int i = 0; i < N; ++i)
        r[i] = {std::bit_cast<std::uint32_t>(pairs[i].first), i};
    sort_ranked<N>(r);
    magnitude_pair_t sorted[N];
    for (int i = 0; i < N; ++i)
        sorted[i] = pairs[r[i].index];
    std::copy(sorted, sorted + N, pairs);
}

// ---------------------------------------------------------------------------------------------------------
// Candidate blocks
//
// The projected and tree kernels score candidates in blocks of L, one candidate per vector lane. Every sum
// still adds its terms in the one-candidate order within its own lane, and products and sums are separate
// single-precision operations, so a block's results equal those of a loop over single candidates bit for
// bit, whatever L is. Blocks of 4 lanes fit the x86-64 baseline; blocks of 8 run where the processor
// has AVX2 (wide_blocks).

template <int L> struct lanes_t {
    typedef float floats __attribute__((vector_size(L * sizeof(float))));
    typedef std::int32_t ints __attribute__((vector_size(L * sizeof(std::int32_t))));
};

// Steps are powers of two in practice: those divide by an arithmetic shift, which rounds down as well.
inline std::int64_t floor_div(std::int64_t a, std::int64_t d) {
    if (d > 0 && std::has_single_bit(std::uint64_t(d))) return a >> std::countr_zero(std::uint64_t(d));
    std::int64_t const q = a / d;
    return q * d != a && a < 0 ? q - 1 : q;
}

// The positions (x, y) at which every read of the coefficients, (x step + dx, y step + dy), stays inside
// its band; steps are positive.
template <int N> box_t safe_positions(coefficients_t<N> const& c) {
    box_t b{std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), std::numeric_limits<int>::min(),
            std::numeric_limits<int>::max()};
    for (int i = 0; i < N; ++i) {
        band_t const& band = c.band[i];
        if (band.empty()) return box_t{};
        std::int64_t const step = c.step[i];
        b.x0 = std::max(b.x0, -floor_div(-(std::int64_t(band.x0) - c.dx[i]), step));
        b.x1 = std::min(b.x1, floor_div(std::int64_t(band.x1) - c.dx[i], step));
        b.y0 = std::max(b.y0, -floor_div(-(std::int64_t(band.y0) - c.dy[i]), step));
        b.y1 = std::min(b.y1, floor_div(std::int64_t(band.y1) - c.dy[i], step));
    }
    return b;
}

// Weighted: weight x correction x coefficient, in that order; otherwise the plain coefficient.
template <int L, int N, bool Clamp, bool Weighted>
inline void gather_lanes(Array<Candidate> const& cs, corrections_t const& corrections, int n0, int live,
                         coefficients_t<N> const& c, float (&raw)[N][L]) {
    for (int l = 0; l < live; ++l) {
        Candidate const& cand = cs[n0 + l];
        for (int i = 0; i < N; ++i) {
            float const sample = read<Clamp>(c.band[i], std::int64_t(cand.x) * c.step[i] + c.dx[i],
                                             std::int64_t(cand.y) * c.step[i] + c.dy[i]);
            if constexpr (Weighted)
                raw[i][l] = c.weight[i] * corrections[n0 + l].value[c.slot] * sample;
            else
                raw[i][l] = sample;
        }
    }
}

// Whether the vector gather may read the coefficients: for every position of the safe box, the read
// offset from a band's origin, (x step + dx) + (y step + dy) stride, and every intermediate of its
// computation fits a 32-bit lane. Positions of the box read inside the band, so x step + dx and
// y step + dy lie within the band's columns and rows, and x step, y step within those widened by |dx|
// and |dy|.
template <int N> bool gather_fits(coefficients_t<N> const& c) {
    constexpr std::int64_t small = std::int64_t(1) << 20;
    constexpr std::int64_t lane = std::numeric_limits<std::int32_t>::max();
    for (int i = 0; i < N; ++i) {
        band_t const& b = c.band[i];
        std::int64_t const u = std::max(std::abs(std::int64_t(b.x0)), std::abs(std::int64_t(b.x1)));
        std::int64_t const v = std::max(std::abs(std::int64_t(b.y0)), std::abs(std::int64_t(b.y1)));
        std::int64_t const dx = std::abs(std::int64_t(c.dx[i])), dy = std::abs(std::int64_t(c.dy[i]));
        std::int64_t const stride = std::abs(std::int64_t(b.stride));
        if (b.empty() || u > small || v > small || dx > small || dy > small || stride > small ||
            c.step[i] < 1 || c.step[i] > 1024 || u + v * stride > lane)
            return false;
    }
    return true;
}

static_assert(sizeof(Candidate) == 4 * sizeof(std::int32_t) && offsetof(Candidate, x) == 0 &&
              offsetof(Candidate, y) == sizeof(std::int32_t));
static_assert(sizeof(lighting_correction::correction_t) == 2 * sizeof(float));

// The positions of the 8 candidates from n0 on, as two vectors of x and y.
__attribute__((target("avx2"))) inline void block_positions_8(Array<Candidate> const& cs, int n0, __m256i& xs,
                                                              __m256i& ys) {
    // Each load holds two candidates (x, y, score, resolution); the unpacks leave x and y in the lane order
    // 0 2 4 6 1 3 5 7, which the permutes put back.
    __m256i const* const at = reinterpret_cast<__m256i const*>(&cs[n0]);
    __m256i const ab = _mm256_unpacklo_epi32(_mm256_loadu_si256(at), _mm256_loadu_si256(at + 1));
    __m256i const cd = _mm256_unpacklo_epi32(_mm256_loadu_si256(at + 2), _mm256_loadu_si256(at + 3));
    __m256i const order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    xs = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(ab, cd), order);
    ys = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(ab, cd), order);
}

// The positions of the first `live` candidates from n0 on (1 to 8); idle lanes repeat the first.
__attribute__((target("avx2"))) inline void partial_positions_8(Array<Candidate> const& cs, int n0, int live,
                                                                __m256i& xs, __m256i& ys) {
    alignas(32) std::int32_t x[8], y[8];
    for (int l = 0; l < 8; ++l) {
        Candidate const& cand = cs[n0 + (l < live ? l : 0)];
        x[l] = cand.x, y[l] = cand.y;
    }
    xs = _mm256_load_si256(reinterpret_cast<__m256i const*>(x));
    ys = _mm256_load_si256(reinterpret_cast<__m256i const*>(y));
}

// The correction factors in `slot` (0 or 1) of the first `live` candidates from n0 on; idle lanes hold 0.
__attribute__((target("avx2"))) inline __m256 block_corrections_8(corrections_t const& corrections, int n0,
                                                                  int live, int slot) {
    if (live < 8) {
        alignas(32) float f[8];
        for (int l = 0; l < 8; ++l)
            f[l] = l < live ? corrections[n0 + l].value[slot] : 0.0f;
        return _mm256_load_ps(f);
    }
    // Each load holds both factors of four candidates; per 128-bit half the shuffle takes the slot's factors
    // of two candidates from each load (lane order 0 1 4 5 2 3 6 7), and the permute puts the pairs back.
    float const* const at = &corrections[n0].value[0];
    __m256 const a = _mm256_loadu_ps(at), b = _mm256_loadu_ps(at + 8);
    __m256 const picked = slot == 1 ? _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))
                                    : _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(picked), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Whether all 8 positions lie in the box (whose ends may lie beyond the 32-bit range).
__attribute__((target("avx2"))) inline bool inside_8(__m256i xs, __m256i ys, box_t const& box) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
    if (box.x0 > highest || box.x1 < lowest || box.y0 > highest || box.y1 < lowest) return false;
    __m256i const x0 = _mm256_set1_epi32(std::int32_t(std::max(box.x0, lowest)));
    __m256i const x1 = _mm256_set1_epi32(std::int32_t(std::min(box.x1, highest)));
    __m256i const y0 = _mm256_set1_epi32(std::int32_t(std::max(box.y0, lowest)));
    __m256i const y1 = _mm256_set1_epi32(std::int32_t(std::min(box.y1, highest)));
    __m256i const out =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(x0, xs), _mm256_cmpgt_epi32(xs, x1)),
                        _mm256_or_si256(_mm256_cmpgt_epi32(y0, ys), _mm256_cmpgt_epi32(ys, y1)));
    return _mm256_testz_si256(out, out) != 0;
}

// Whether every position lies within 2^20 of the origin: then x step + dx and y step + dy, with the steps
// and offsets gather_fits admits, fit a 32-bit lane, and so does a clamped read's offset.
__attribute__((target("avx2"))) inline bool near_8(__m256i xs, __m256i ys) {
    __m256i const high = _mm256_set1_epi32(1 << 20), low = _mm256_set1_epi32(-(1 << 20));
    __m256i const out =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(xs, high), _mm256_cmpgt_epi32(low, xs)),
                        _mm256_or_si256(_mm256_cmpgt_epi32(ys, high), _mm256_cmpgt_epi32(low, ys)));
    return _mm256_testz_si256(out, out) != 0;
}

// Per lane, the element offset of coefficient i in its band: (x * step + dx) + (y * step + dy) * stride,
// with Clamp the read position first brought inside the band's ranges, as read<true> does.
template <int N, bool Clamp = false>
__attribute__((target("avx2"))) inline __m256i coefficient_offsets_8(__m256i xs, __m256i ys,
                                                                     coefficients_t<N> const& c, int i) {
    band_t const& b = c.band[i];
    __m256i const step = _mm256_set1_epi32(c.step[i]);
    __m256i u = _mm256_add_epi32(_mm256_mullo_epi32(xs, step), _mm256_set1_epi32(c.dx[i]));
    __m256i v = _mm256_add_epi32(_mm256_mullo_epi32(ys, step), _mm256_set1_epi32(c.dy[i]));
    if constexpr (Clamp) {
        u = _mm256_min_epi32(_mm256_max_epi32(u, _mm256_set1_epi32(b.x0)), _mm256_set1_epi32(b.x1));
        v = _mm256_min_epi32(_mm256_max_epi32(v, _mm256_set1_epi32(b.y0)), _mm256_set1_epi32(b.y1));
    }
    return _mm256_add_epi32(u, _mm256_mullo_epi32(v, _mm256_set1_epi32(int(b.stride))));
}

// gather_lanes for the first `live` of the 8 candidates at (xs, ys) by vector gathers: the same
// coefficients, and per lane the same two products in the same order; idle lanes hold 0. Without Clamp
// every position lies in the safe box; with it, every read position is first brought inside its band's
// ranges, as read<true> does (positions near_8, bands not empty: gather_fits holds).
template <int N, bool Weighted, bool Clamp>
__attribute__((target("avx2"))) inline void
gather_lanes_8(__m256i xs, __m256i ys, corrections_t const& corrections, int n0, int live,
               coefficients_t<N> const& c, typename lanes_t<8>::floats (&w)[N]) {
    __m256 corr = _mm256_setzero_ps();
    if constexpr (Weighted) corr = block_corrections_8(corrections, n0, live, c.slot);
    for (int i = 0; i < N; ++i) {
        __m256i const offsets = coefficient_offsets_8<N, Clamp>(xs, ys, c, i);
        __m256 const sample = _mm256_i32gather_ps(c.band[i].origin, offsets, 4);
        if constexpr (Weighted)
            w[i] = typename lanes_t<8>::floats(
                _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(c.weight[i]), corr), sample));
        else
            w[i] = typename lanes_t<8>::floats(sample);
    }
    if (live < 8) {
        // Idle lanes read the first candidate's coefficients; their products may be NaN (a weight of inf
        // times a factor of 0), so they are cleared.
        __m256 const keep = _mm256_castsi256_ps(
            _mm256_cmpgt_epi32(_mm256_set1_epi32(live), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
        for (int i = 0; i < N; ++i)
            w[i] = typename lanes_t<8>::floats(_mm256_and_ps(__m256(w[i]), keep));
    }
}

// Cache hints for every coefficient read of the 8 candidates from n0 on, at the addresses the gathers
// compute. Hints never fault and read nothing, so an address off a band is harmless.
template <int N>
__attribute__((target("avx2"))) inline void prefetch_lanes_8(Array<Candidate> const& cs, int n0,
                                                             coefficients_t<N> const& c) {
    __m256i xs, ys;
    block_positions_8(cs, n0, xs, ys);
    for (int i = 0; i < N; ++i) {
        alignas(32) std::int32_t o[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(o), coefficient_offsets_8(xs, ys, c, i));
        std::uintptr_t const origin = reinterpret_cast<std::uintptr_t>(c.band[i].origin);
        for (int l = 0; l < 8; ++l)
            _mm_prefetch(reinterpret_cast<char const*>(origin + std::uintptr_t(std::intptr_t(o[l]) * 4)),
                         _MM_HINT_T0);
    }
}

// Whether a band of the feature is larger than a core's second-level cache (512 KB on the machines the
// search is tuned on): only then do the reads of one block miss often enough for the hints to pay.
template <int N> bool large_bands(coefficients_t<N> const& c) {
    constexpr std::int64_t large = std::int64_t(512) * 1024;
    for (int i = 0; i < N; ++i) {
        band_t const& b = c.band[i];
        if (!b.empty() &&
            std::int64_t(b.y1 - b.y0 + 1) * std::abs(std::int64_t(b.stride)) * std::int64_t(sizeof(float)) >
                large)
            return true;
    }
    return false;
}

// The weighted, corrected coefficients of the candidates n0 .. n0 + live - 1, one vector per
// coefficient (plain ones unless Weighted); idle lanes hold 0. A block whose positions all lie in `safe`
// reads without clamping. Blocks of 8 lanes read by vector gathers wherever the offsets fit a lane
// (`fits`, positions near_8), partial and clamped blocks included; the rest read lane by lane.
template <int L, int N, bool Weighted = true>
inline void gather_block(Array<Candidate> const& cs, corrections_t const& corrections, int n0, int live,
                         coefficients_t<N> const& c, box_t const& safe, bool fits,
                         typename lanes_t<L>::floats (&w)[N]) {
    if constexpr (L == 8) {
        if (fits) {
            __m256i xs, ys;
            if (live == L)
                block_positions_8(cs, n0, xs, ys);
            else
                partial_positions_8(cs, n0, live, xs, ys);
            if (inside_8(xs, ys, safe))
                return gather_lanes_8<N, Weighted, false>(xs, ys, corrections, n0, live, c, w);
            if (near_8(xs, ys)) return gather_lanes_8<N, Weighted, true>(xs, ys, corrections, n0, live, c, w);
        }
    }
    alignas(sizeof(w[0])) float raw[N][L];
    bool inside = true;
    for (int l = 0; l < live; ++l) {
        Candidate const& cand = cs[n0 + l];
        inside = inside && cand.x >= safe.x0 && cand.x <= safe.x1 && cand.y >= safe.y0 && cand.y <= safe.y1;
    }
    if (live < L)
        for (int i = 0; i < N; ++i)
            std::fill(raw[i], raw[i] + L, 0.0f);
    if (inside)
        gather_lanes<L, N, false, Weighted>(cs, corrections, n0, live, c, raw);
    else
        gather_lanes<L, N, true, Weighted>(cs, corrections, n0, live, c, raw);
    for (int i = 0; i < N; ++i)
        std::memcpy(&w[i], raw[i], sizeof(w[i]));
}

// Adds factor times the lanes' bins of v against the first `count` thresholds: the first k with
// v < t[k], or count; a value equal to a threshold lands in the upper bin, NaN in the last.
template <int L>
inline void add_bins(typename lanes_t<L>::ints& sum, int factor, typename lanes_t<L>::floats const& v,
                     float const* t, int count) {
    using ints = typename lanes_t<L>::ints;
    ints bin = ints{} + count;
    for (int k = count - 1; k >= 0; --k) {
        ints const below = v < t[k];
        bin = (below & k) | (~below & bin);
    }
    sum = sum + factor * bin;
}

// One compare-exchange of a network run on every lane at once: a later magnitude that is strictly larger
// moves forward with its index. Magnitudes are never negative, so the forward one is the larger of the two
// and the later one the smaller.
template <int L>
inline void exchange_lanes(typename lanes_t<L>::ints* bits, typename lanes_t<L>::ints* index, int first,
                           int second) {
    using ints = typename lanes_t<L>::ints;
    ints const a = bits[first], b = bits[second];
    ints const ia = index[first], ib = index[second];
    ints const larger = b > a;
    bits[first] = larger ? b : a;
    bits[second] = larger ? a : b;
    index[first] = larger ? ib : ia;
    index[second] = larger ? ia : ib;
}

// The whole network written out, so that every exchange works on fixed places.
template <int L, auto const& Network, std::size_t... K>
inline void run_network(typename lanes_t<L>::ints* bits, typename lanes_t<L>::ints* index,
                        std::index_sequence<K...>) {
    (exchange_lanes<L>(bits, index, Network[K].first, Network[K].second), ...);
}

template <int L, auto const& Network>
inline void run_network(typename lanes_t<L>::ints* bits, typename lanes_t<L>::ints* index) {
    run_network<L, Network>(bits, index, std::make_index_sequence<std::size(Network)>());
}

template <int L, int N>
inline void sort_lanes(typename lanes_t<L>::ints* bits, typename lanes_t<L>::ints* index) {
    if constexpr (N == 8)
        run_network<L, network_8>(bits, index);
    else if constexpr (N == 10)
        run_network<L, network_10>(bits, index);
    else if constexpr (N == 16)
        run_network<L, network_16>(bits, index);
    else
        run_network<L, network_20>(bits, index);
}

// The lanes of a mask (all bits set or clear per lane) as one bit each.
__attribute__((target("avx2"))) inline unsigned lane_bits_8(typename lanes_t<8>::ints mask) {
    return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(__m256i(mask))));
}
inline unsigned lane_bits_4(typename lanes_t<4>::ints mask) {
    return unsigned(_mm_movemask_ps(_mm_castsi128_ps(__m128i(mask))));
}
// Whether the mask is set on every lane below `live` (the lanes from `live` on are idle).
template <int L> inline bool set_on_live_lanes(typename lanes_t<L>::ints mask, int live) {
    unsigned const wanted = (1u << live) - 1u;
    if constexpr (L == 8)
        return (lane_bits_8(mask) & wanted) == wanted;
    else
        return (lane_bits_4(mask) & wanted) == wanted;
}

// The first K places of the network's order on every lane, by one pass that inserts each magnitude into a
// descending list of the K + 1 largest. Where the K + 1 largest magnitudes all differ, each of the first K
// is unique among all N, so the places hold what any sorting network gives them; only then is the result
// kept (true). Lanes from `live` on are idle and not checked.
template <int L, int N, int K>
inline bool select_lanes(typename lanes_t<L>::ints const* bits, typename lanes_t<L>::ints* index, int live) {
    using ints = typename lanes_t<L>::ints;
    static_assert(K >= 1 && K < N);
    ints top[K + 1];
    top[0] = bits[0];
    index[0] = ints{};
    for (int m = 1; m <= K; ++m)
        top[m] = ints{} - 1; // below every magnitude
    for (int m = 1; m < K; ++m)
        index[m] = ints{};
    for (int j = 1; j < N; ++j) {
        ints const x = bits[j];
        ints larger[K];
        for (int m = 0; m < K; ++m)
            larger[m] = x > top[m];
        for (int m = K; m >= 1; --m) {
            ints const capped = x < top[m - 1] ? x : top[m - 1];
            top[m] = capped > top[m] ? capped : top[m];
        }
        top[0] = x > top[0] ? x : top[0];
        for (int m = K - 1; m >= 1; --m)
            index[m] = larger[m - 1] ? index[m - 1] : larger[m] ? ints{} + j : index[m];
        index[0] = larger[0] ? ints{} + j : index[0];
    }
    ints distinct = top[0] > top[1];
    for (int m = 1; m < K; ++m)
        distinct = distinct & (top[m] > top[m + 1]);
    return set_on_live_lanes<L>(distinct, live);
}

bool wide_blocks_allowed = true;

bool wide_blocks() {
    return cpu_has_avx2() && wide_blocks_allowed;
}

// ---------------------------------------------------------------------------------------------------------
// First stage

Rect_Generic<int> to_rect(std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1) {
    auto const fit = [](std::int64_t v) {
        return int(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min() / 2,
                                            std::numeric_limits<int>::max() / 2));
    };
    return Rect_Generic<int>{fit(x0), fit(y0), fit(x1 - x0 + 1), fit(y1 - y0 + 1)};
}

// The window sums of a whole row of positions at once: the terms reach each position's sum in the
// one-position order (table rows, then columns), while the sums of neighbouring positions advance side by
// side instead of waiting on one another.
template <int L>
inline void sum_window_rows(Byte_Matrix const& codes, float const* const* origins, int wt, int ht,
                            Float_Matrix const& scores) {
    using floats = typename lanes_t<L>::floats;
    int const x0 = scores.x_start(), x1 = scores.x_end();
    for (int y = scores.y_start(); y <= scores.y_end(); ++y) {
        float* const out = scores.row(y);
        int x = x0;
        for (; x + L - 1 <= x1; x += L) {
            floats sum = {};
            for (int j = 0; j < ht; ++j) {
                unsigned char const* const code = codes.row(y + j) + x;
                float const* const* const row = origins + std::size_t(j) * std::size_t(wt);
                for (int k = 0; k < wt; ++k) {
                    float const* const table = row[k];
                    floats term;
                    for (int l = 0; l < L; ++l)
                        term[l] = table[code[k + l]];
                    sum = sum + term;
                }
            }
            std::memcpy(out + x, &sum, sizeof sum);
        }
        for (; x <= x1; ++x) {
            float sum = 0.0f;
            for (int j = 0; j < ht; ++j) {
                unsigned char const* const code = codes.row(y + j) + x;
                float const* const* const row = origins + std::size_t(j) * std::size_t(wt);
                for (int k = 0; k < wt; ++k)
                    sum += row[k][code[k]];
            }
            out[x] = sum;
        }
    }
}

template <int L>
__attribute__((target("avx2"), flatten)) void sum_window_rows_wide(Byte_Matrix const& codes,
                                                                   float const* const* origins, int wt,
                                                                   int ht, Float_Matrix const& scores) {
    sum_window_rows<L>(codes, origins, wt, ht, scores);
}

// The largest code of the grid.
unsigned char largest_code(Byte_Matrix const& codes) {
    unsigned char largest = 0;
    for (int y = codes.y_start(); y <= codes.y_end(); ++y) {
        unsigned char const* const row = codes.row(y);
        for (int x = codes.x_start(); x <= codes.x_end(); ++x)
            largest = std::max(largest, row[x]);
    }
    return largest;
}

// The term of one table cell held in two registers (16 entries) for the codes of eight positions.
__attribute__((target("avx2"), always_inline)) inline __m256 small_code_term(__m256 low, __m256 high,
                                                                             unsigned char const* code) {
    __m256i const index = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(code)));
    // Bit 3 of the code, moved to the sign bit, picks the upper eight entries.
    __m256 const upper = _mm256_castsi256_ps(_mm256_slli_epi32(index, 28));
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(low, index), _mm256_permutevar8x32_ps(high, index),
                            upper);
}

// Adds the terms of G neighbouring cells of one table row (cells k .. k + G - 1), in that order, to a row of
// sums.
template <int G>
__attribute__((target("avx2"))) inline void
add_small_code_terms(float* out, int width, unsigned char const* code, float const* tables) {
    __m256 low[G], high[G];
    for (int g = 0; g < G; ++g)
        low[g] = _mm256_loadu_ps(tables + 16 * g), high[g] = _mm256_loadu_ps(tables + 16 * g + 8);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256 sum = _mm256_loadu_ps(out + x);
        for (int g = 0; g < G; ++g)
            sum = _mm256_add_ps(sum, small_code_term(low[g], high[g], code + g + x));
        _mm256_storeu_ps(out + x, sum);
    }
    for (; x < width; ++x)
        for (int g = 0; g < G; ++g)
            out[x] += tables[16 * g + code[g + x]];
}

// Codes below 16: every table cell lives in two registers (16 entries, copied from `small_tables`, 16 per
// cell in the order of the origins), and the terms of up to four cells of a table row are added to a whole
// row of sums before the next cells', so each sum still takes its terms in the one-position order (table
// rows, then columns).
__attribute__((target("avx2"))) void sum_window_rows_small_codes(Byte_Matrix const& codes,
                                                                 float const* small_tables, int wt, int ht,
                                                                 Float_Matrix const& scores) {
    int const x0 = scores.x_start(), width = scores.x_end() - scores.x_start() + 1;
    for (int y = scores.y_start(); y <= scores.y_end(); ++y) {
        float* const out = scores.row(y) + x0;
        std::fill(out, out + width, 0.0f);
        for (int j = 0; j < ht; ++j) {
            unsigned char const* const code_row = codes.row(y + j) + x0;
            for (int k = 0; k < wt; k += 4) {
                float const* const tables = small_tables + std::size_t(j * wt + k) * 16;
                switch (std::min(wt - k, 4)) {
                case 4:
                    add_small_code_terms<4>(out, width, code_row + k, tables);
                    break;
                case 3:
                    add_small_code_terms<3>(out, width, code_row + k, tables);
                    break;
                case 2:
                    add_small_code_terms<2>(out, width, code_row + k, tables);
                    break;
                default:
                    add_small_code_terms<1>(out, width, code_row + k, tables);
                    break;
                }
            }
        }
    }
}

// Codes below 16, looked up as bytes: every table cell's 16 entries are split into four planes of 16 bytes
// (byte b of each entry, both 128-bit halves alike), a byte shuffle looks up one plane for 32 positions at
// once, and unpacking the four planes rebuilds the entries. The sums of 32 positions stay in registers
// while every cell adds its term in the one-position order (table rows, then columns); unpacking leaves
// positions 0-3 and 16-19 in the first register, 4-7 and 20-23 in the second and so on, which the stores
// undo. Rows of at least 32 positions.
__attribute__((target("avx2"))) void sum_window_rows_byte_planes(Byte_Matrix const& codes,
                                                                 float const* small_tables, int wt, int ht,
                                                                 Float_Matrix const& scores) {
    std::size_t const cells = std::size_t(wt) * std::size_t(ht);
    std::vector<unsigned char> planes(cells * 4 * 32);
    for (std::size_t cell = 0; cell < cells; ++cell)
        for (int q = 0; q < 16; ++q) {
            unsigned char bytes[4];
            std::memcpy(bytes, small_tables + cell * 16 + std::size_t(q), 4);
            for (int b = 0; b < 4; ++b)
                planes[(cell * 4 + std::size_t(b)) * 32 + std::size_t(q)] =
                    planes[(cell * 4 + std::size_t(b)) * 32 + 16 + std::size_t(q)] = bytes[b];
        }
    int const x0 = scores.x_start(), width = scores.x_end() - scores.x_start() + 1;
    for (int y = scores.y_start(); y <= scores.y_end(); ++y) {
        float* const out = scores.row(y) + x0;
        for (int block = 0; block < width; block += 32) {
            // The row's last block ends at its last position, writing a few sums again.
            int const x = std::min(block, width - 32);
            __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
            for (int j = 0; j < ht; ++j) {
                unsigned char const* const code = codes.row(y + j) + x0 + x;
                unsigned char const* const plane = planes.data() + std::size_t(j) * std::size_t(wt) * 128;
                for (int k = 0; k < wt; ++k) {
                    __m256i const c = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(code + k));
                    __m256i const* const p = reinterpret_cast<__m256i const*>(plane + std::size_t(k) * 128);
                    __m256i const p0 = _mm256_shuffle_epi8(_mm256_loadu_si256(p), c);
                    __m256i const p1 = _mm256_shuffle_epi8(_mm256_loadu_si256(p + 1), c);
                    __m256i const p2 = _mm256_shuffle_epi8(_mm256_loadu_si256(p + 2), c);
                    __m256i const p3 = _mm256_shuffle_epi8(_mm256_loadu_si256(p + 3), c);
                    __m256i const lo01 = _mm256_unpacklo_epi8(p0, p1), hi01 = _mm256_unpackhi_epi8(p0, p1);
                    __m256i const lo23 = _mm256_unpacklo_epi8(p2, p3), hi23 = _mm256_unpackhi_epi8(p2, p3);
                    s0 = _mm256_add_ps(s0, _mm256_castsi256_ps(_mm256_unpacklo_epi16(lo01, lo23)));
                    s1 = _mm256_add_ps(s1, _mm256_castsi256_ps(_mm256_unpackhi_epi16(lo01, lo23)));
                    s2 = _mm256_add_ps(s2, _mm256_castsi256_ps(_mm256_unpacklo_epi16(hi01, hi23)));
                    s3 = _mm256_add_ps(s3, _mm256_castsi256_ps(_mm256_unpackhi_epi16(hi01, hi23)));
                }
            }
            _mm256_storeu_ps(out + x, _mm256_permute2f128_ps(s0, s1, 0x20));
            _mm256_storeu_ps(out + x + 8, _mm256_permute2f128_ps(s2, s3, 0x20));
            _mm256_storeu_ps(out + x + 16, _mm256_permute2f128_ps(s0, s1, 0x31));
            _mm256_storeu_ps(out + x + 24, _mm256_permute2f128_ps(s2, s3, 0x31));
        }
    }
}

template <bool Clamp>
void scalar_codes(coefficients_t<1> const& c, thresholds_t<12> const& t, Byte_Matrix const& codes) {
    for (int y = codes.y_start(); y <= codes.y_end(); ++y) {
        unsigned char* const out = codes.row(y);
        for (int x = codes.x_start(); x <= codes.x_end(); ++x) {
            float const v = read<Clamp>(c.band[0], std::int64_t(c.dx[0]) + std::int64_t(c.step[0]) * x,
                                        std::int64_t(c.dy[0]) + std::int64_t(c.step[0]) * y);
            out[x] = static_cast<unsigned char>(1 + bin_of(v, t));
        }
    }
}

// scalar_codes without clamping, L cells of a row at once: each cell's bin is the first threshold above its
// coefficient, as for one cell alone.
template <int L>
inline void scalar_code_rows(coefficients_t<1> const& c, thresholds_t<12> const& t,
                             Byte_Matrix const& codes) {
    using floats = typename lanes_t<L>::floats;
    using ints = typename lanes_t<L>::ints;
    band_t const& b = c.band[0];
    std::ptrdiff_t const step = c.step[0];
    int const x0 = codes.x_start(), x1 = codes.x_end();
    for (int y = codes.y_start(); y <= codes.y_end(); ++y) {
        // The row's first cell, so that every read stays inside the band.
        float const* const source =
            b.origin + ((std::ptrdiff_t(c.dy[0]) + step * y) * b.stride + c.dx[0] + step * x0);
        unsigned char* const out = codes.row(y);
        int x = x0;
        for (; x + L - 1 <= x1; x += L) {
            floats v;
            if (step == 1)
                std::memcpy(&v, source + (x - x0), sizeof v);
            else
                for (int l = 0; l < L; ++l)
                    v[l] = source[step * (x - x0 + l)];
            ints bin = ints{};
            add_bins<L>(bin, 1, v, t.t, t.count);
            for (int l = 0; l < L; ++l)
                out[x + l] = static_cast<unsigned char>(1 + bin[l]);
        }
        for (; x <= x1; ++x)
            out[x] = static_cast<unsigned char>(1 + bin_of(source[step * (x - x0)], t));
    }
}

// scalar_code_rows<8> for a full list of 12 thresholds: the thresholds stay in registers and the scan is
// unrolled (the same tests, from the last threshold down, so each bin is still the first threshold above
// its coefficient), and the eight codes are packed into one 8-byte store.
__attribute__((target("avx2"), always_inline)) inline void
scalar_code_rows_12(coefficients_t<1> const& c, thresholds_t<12> const& t, Byte_Matrix const& codes) {
    band_t const& b = c.band[0];
    std::ptrdiff_t const step = c.step[0];
    int const x0 = codes.x_start(), x1 = codes.x_end();
    __m256 thresholds[12];
    for (int k = 0; k < 12; ++k)
        thresholds[k] = _mm256_set1_ps(t.t[k]);
    __m256i const first_bytes = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
    for (int y = codes.y_start(); y <= codes.y_end(); ++y) {
        // The row's first cell, so that every read stays inside the band.
        float const* const source =
            b.origin + ((std::ptrdiff_t(c.dy[0]) + step * y) * b.stride + c.dx[0] + step * x0);
        unsigned char* const out = codes.row(y);
        int x = x0;
        for (; x + 7 <= x1; x += 8) {
            __m256 v;
            if (step == 1) {
                v = _mm256_loadu_ps(source + (x - x0));
            } else {
                float lanes[8];
                for (int l = 0; l < 8; ++l)
                    lanes[l] = source[step * (x - x0 + l)];
                v = _mm256_loadu_ps(lanes);
            }
            __m256i bin = _mm256_set1_epi32(12);
            for (int k = 11; k >= 0; --k) {
                __m256 const below = _mm256_cmp_ps(v, thresholds[k], _CMP_LT_OQ);
                bin = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(bin),
                                                           _mm256_castsi256_ps(_mm256_set1_epi32(k)), below));
            }
            __m256i const code = _mm256_add_epi32(bin, _mm256_set1_epi32(1));
            // Codes 1 .. 13: both packs keep them; each 128-bit half then holds four in its first bytes.
            __m256i const bytes =
                _mm256_packus_epi16(_mm256_packus_epi32(code, code), _mm256_setzero_si256());
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x),
                             _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, first_bytes)));
        }
        for (; x <= x1; ++x)
            out[x] = static_cast<unsigned char>(1 + bin_of(source[step * (x - x0)], t));
    }
}

__attribute__((target("avx2"), flatten)) void
scalar_code_rows_wide(coefficients_t<1> const& c, thresholds_t<12> const& t, Byte_Matrix const& codes) {
    if (t.count == 12)
        scalar_code_rows_12(c, t, codes);
    else
        scalar_code_rows<8>(c, t, codes);
}

template <bool Clamp>
void scalar_codes_3(coefficients_t<3> const& c, thresholds_t<4> const (&t)[3], Byte_Matrix const& codes) {
    for (int y = codes.y_start(); y <= codes.y_end(); ++y) {
        unsigned char* const out = codes.row(y);
        for (int x = codes.x_start(); x <= codes.x_end(); ++x) {
            int q[3];
            for (int i = 0; i < 3; ++i)
                q[i] = bin_of(read<Clamp>(c.band[i], std::int64_t(c.dx[i]) + std::int64_t(c.step[i]) * x,
                                          std::int64_t(c.dy[i]) + std::int64_t(c.step[i]) * y),
                              t[i]);
            out[x] = static_cast<unsigned char>(1 + q[0] + 5 * q[1] + 25 * q[2]);
        }
    }
}

// The code grid's cells as the box of positions the codes read at.
box_t box_of(Byte_Matrix const& codes) {
    return box_t{codes.x_start(), codes.x_end(), codes.y_start(), codes.y_end()};
}

template <int N>
coefficients_t<N> first_stage_coefficients(feature_view_t const& f, Wavelet_Transform const& transform,
                                           char const* function) {
    coefficients_t<N> c = copy_coefficients<N>(f, transform, function);
    for (int i = 0; i < N; ++i)
        c.step[i] = f.extractions[i].position_scale;
    return c;
}

// ---------------------------------------------------------------------------------------------------------
// Feature kernels

template <bool Clamp>
void scalar_scores(Array<Candidate> const& cs, coefficients_t<1> const& c, thresholds_t<12> const& t,
                   float const* table, corrections_t const& corrections) {
    for (int n = 0; n < cs.size(); ++n) {
        Candidate& cand = cs[n];
        float const v =
            c.weight[0] * corrections[n].value[c.slot] *
            read<Clamp>(c.band[0], std::int64_t(cand.x) + c.dx[0], std::int64_t(cand.y) + c.dy[0]);
        cand.score += table[1 + bin_of(v, t)];
    }
}

// Whether the first `count` thresholds ascend (ties allowed, no NaN between two of them): then the first k
// with v < t[k] is count less the number of thresholds above v, which compares with all of them at once.
inline bool ascending(float const* t, int count) {
    for (int k = 1; k < count; ++k)
        if (!(t[k - 1] <= t[k])) return false;
    return true;
}

// add_bins for M ascending thresholds: M less the thresholds above v, counted as the sum of the comparison
// masks (-1 each); a value equal to a threshold lands in the upper bin, NaN in the last.
template <int L, int M>
inline void add_ascending_bins(typename lanes_t<L>::ints& sum, int factor,
                               typename lanes_t<L>::floats const& v, float const* t) {
    using ints = typename lanes_t<L>::ints;
    ints even = ints{} + M, odd = ints{};
    for (int k = 0; k + 1 < M; k += 2) {
        even = even + ints(v < t[k]);
        odd = odd + ints(v < t[k + 1]);
    }
    if constexpr (M % 2 == 1) even = even + ints(v < t[M - 1]);
    sum = sum + factor * (even + odd);
}

// scalar_scores in blocks of 8 candidates, compiled for AVX2: per candidate the same product, read clamped
// where scalar_scores<true> would clamp, the same bin and the same addition.
__attribute__((target("avx2"), flatten)) void
scalar_scores_wide(Array<Candidate> const& cs, coefficients_t<1> const& c, thresholds_t<12> const& t,
                   float const* table, corrections_t const& corrections) {
    using floats = typename lanes_t<8>::floats;
    using ints = typename lanes_t<8>::ints;
    box_t const safe = safe_positions(c);
    bool const fits = gather_fits(c);
    bool const sorted = t.count == 12 && ascending(t.t, 12);
    int const count = cs.size();
    for (int n0 = 0; n0 < count; n0 += 8) {
        int const live = std::min(8, count - n0);
        floats w[1];
        gather_block<8, 1>(cs, corrections, n0, live, c, safe, fits, w);
        ints cell = ints{} + 1;
        if (sorted)
            add_ascending_bins<8, 12>(cell, 1, w[0], t.t);
        else
            add_bins<8>(cell, 1, w[0], t.t, t.count);
        for (int l = 0; l < live; ++l)
            cs[n0 + l].score += table[cell[l]];
    }
}

struct projection_rows_t {
    float row[3][20] = {};
};

template <int N> projection_rows_t copy_projections(feature_view_t const& f) {
    projection_rows_t p;
    for (int k = 0; k < 3 && k < f.projections.size(); ++k)
        for (int i = 0; i < N && i < f.projections[k].size(); ++i)
            p.row[k][i] = f.projections[k][i];
    return p;
}

// Three coefficients, raw (Weighted false: plain samples) or weighted by weight and correction, in blocks
// of L candidates: each projection sums its three products from the first, each bin is the first
// threshold above the value, as for one candidate alone.
template <int L, bool Weighted>
inline void projected_scores_3(Array<Candidate> const& cs, coefficients_t<3> const& c,
                               projection_rows_t const& p, thresholds_t<4> const (&t)[3], float const* table,
                               corrections_t const& corrections) {
    using floats = typename lanes_t<L>::floats;
    using ints = typename lanes_t<L>::ints;
    box_t const safe = safe_positions(c);
    bool const fits = gather_fits(c);
    bool const hint = L == 8 && fits && large_bands(c);
    int const count = cs.size();
    for (int n0 = 0; n0 < count; n0 += L) {
        int const live = std::min(L, count - n0);
        floats v[3];
        gather_block<L, 3, Weighted>(cs, corrections, n0, live, c, safe, fits, v);
        if constexpr (L == 8) {
            if (hint && n0 + 2 * L <= count) prefetch_lanes_8<3>(cs, n0 + L, c);
        }
        ints cell = ints{} + 1;
        int const factor[3] = {1, 5, 25};
        for (int k = 0; k < 3; ++k) {
            floats const projected = p.row[k][0] * v[0] + p.row[k][1] * v[1] + p.row[k][2] * v[2];
            add_bins<L>(cell, factor[k], projected, t[k].t, t[k].count);
        }
        for (int l = 0; l < live; ++l)
            cs[n0 + l].score += table[cell[l]];
    }
}

template <int L, int N>
inline void projected_scores_n(Array<Candidate> const& cs, coefficients_t<N> const& c,
                               projection_rows_t const& p, thresholds_t<6> const (&t)[3],
                               float const* residual, int residual_count, float const* table,
                               corrections_t const& corrections) {
    using floats = typename lanes_t<L>::floats;
    using ints = typename lanes_t<L>::ints;
    box_t const safe = safe_positions(c);
    bool const fits = gather_fits(c);
    bool const hint = L == 8 && fits && large_bands(c);
    int const count = cs.size();
    for (int n0 = 0; n0 < count; n0 += L) {
        int const live = std::min(L, count - n0);
        floats v[N];
        gather_block<L, N>(cs, corrections, n0, live, c, safe, fits, v);
        if constexpr (L == 8) {
            if (hint && n0 + 2 * L <= count) prefetch_lanes_8<N>(cs, n0 + L, c);
        }
        floats proj[3] = {}, energy = {};
        for (int i = 0; i < N; ++i) {
            for (int k = 0; k < 3; ++k)
                proj[k] = proj[k] + p.row[k][i] * v[i];
            energy = energy + v[i] * v[i];
        }
        floats const e = energy - (proj[0] * proj[0] + proj[1] * proj[1] + proj[2] * proj[2]);
        ints cell = ints{} + 1;
        add_bins<L>(cell, 1, proj[0], t[0].t, t[0].count);
        add_bins<L>(cell, 7, proj[1], t[1].t, t[1].count);
        add_bins<L>(cell, 49, proj[2], t[2].t, t[2].count);
        add_bins<L>(cell, 343, e, residual, residual_count);
        for (int l = 0; l < live; ++l)
            cs[n0 + l].score += table[cell[l]];
    }
}

// The projections the tree kernel sums side by side (the accumulators it keeps in registers).
template <int N> constexpr int projection_group = N % 4 == 0 ? 4 : 5;

template <int N> struct tree_t {
    float means[N] = {}, scales[N] = {};
    float projection[N][N] = {};
    bool normalize = false;
    it2_node_t const* nodes = nullptr;
    // The places of the rank order the walk can read: 1 + the largest rank a node reachable from the root
    // tests (0 when the root is a leaf), at most N.
    int ranks = N;
    // Set when the root is a code node on rank 0 whose children name at most one group of projections:
    // `order` lists the projections those children can match first (`children` of them), then the others
    // by falling row length, and `projection` holds its rows in that order.
    bool ends_early = false;
    int children = 0;
    int order[N] = {};
};

// Per lane l, p[index[l]][l].
__attribute__((target("avx2"))) inline void pick_lanes_8(typename lanes_t<8>::floats const* p,
                                                         typename lanes_t<8>::ints const& index,
                                                         typename lanes_t<8>::floats& out) {
    __m256i const at =
        _mm256_add_epi32(_mm256_slli_epi32(__m256i(index), 3), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    out = typename lanes_t<8>::floats(_mm256_i32gather_ps(reinterpret_cast<float const*>(p), at, 4));
}
template <int L>
inline void pick_lanes(typename lanes_t<L>::floats const* p, typename lanes_t<L>::ints const& index,
                       typename lanes_t<L>::floats& out) {
    if constexpr (L == 8) {
        pick_lanes_8(p, index, out);
    } else {
        for (int l = 0; l < L; ++l)
            out[l] = p[index[l]][l];
    }
}

// The root's test on every lane of a block at once (the root is the same node for all of them): per lane
// the child the walk goes on to, or -1 when it ends at the root with the root's value (a leaf root, or a
// code node without a child for the lane's code). The first child whose code matches is taken, as the
// walk scans them in order.
template <int L, int N>
inline void root_children(it2_node_t const* nodes, typename lanes_t<L>::ints const* ranked,
                          typename lanes_t<L>::floats const* p, typename lanes_t<L>::ints& next) {
    using ints = typename lanes_t<L>::ints;
    using floats = typename lanes_t<L>::floats;
    it2_node_t const& root = nodes[0];
    next = ints{} - 1;
    if (root.type == 0) return;
    ints const index = ranked[root.rank];
    floats value;
    pick_lanes<L>(p, index, value);
    int const first = root.child_offset;
    if (root.type == 1) {
        ints const code = index + ((value < 0.0f) & N);
        for (int k = root.child_count - 1; k >= 0; --k)
            next = code == int(nodes[first + k].code) ? ints{} + (first + k) : next;
        return;
    }
    floats const magnitude = floats(ints(value) & 0x7fffffff);
    next = first - (root.threshold <= magnitude);
}

// How many leading places of the rank order the kernel selects: the tree's places (at least 1) when they
// are 1 or 2, where one pass over the magnitudes costs less than the whole network for every N here;
// otherwise 0, the whole network.
template <int N> int rank_selection(tree_t<N> const& tree) {
    return tree.ranks <= 2 ? std::max(tree.ranks, 1) : 0;
}

// acc + a b per lane with one rounding. The projections' sums have no fixed rounding: a fused step can
// change a sum's last bit, which changes the walk only where two magnitudes, a magnitude and a threshold,
// or a sum and zero lie within that bit of each other.
__attribute__((target("avx2,fma"))) inline void fused_lanes_8(typename lanes_t<8>::floats& acc, float a,
                                                              typename lanes_t<8>::floats const& b) {
    acc = typename lanes_t<8>::floats(_mm256_fmadd_ps(_mm256_set1_ps(a), __m256(b), __m256(acc)));
}

// Projections j0 .. j0 + G - 1 of the rows into out: G sums side by side, each adding its terms from
// coefficient 0 up as a sum of its own would; G accumulators stay in registers.
template <int L, int N, bool Fused>
inline void project_group(float const (*rows)[N], int j0, typename lanes_t<L>::floats const* w,
                          typename lanes_t<L>::floats* out) {
    constexpr int G = projection_group<N>;
    static_assert(N % G == 0);
    typename lanes_t<L>::floats acc[G] = {};
    for (int i = 0; i < N; ++i)
        for (int k = 0; k < G; ++k)
            if constexpr (Fused)
                fused_lanes_8(acc[k], rows[j0 + k][i], w[i]);
            else
                acc[k] = acc[k] + rows[j0 + k][i] * w[i];
    for (int k = 0; k < G; ++k)
        out[k] = acc[k];
}

// For a tree that ends early: the projections group by group in the tree's order, the root children's
// first, until every live lane has one outside the children's with a larger magnitude (compared as the rank
// order compares them). Such a lane's rank 0 holds a projection no child can match, so its walk ends at the
// root with the root's value; then true, leaving p unset. Otherwise false, with every projection in p.
template <int L, int N, bool Fused>
inline bool project_until_root_ends(tree_t<N> const& tree, typename lanes_t<L>::floats const* w, int live,
                                    typename lanes_t<L>::floats* p) {
    using floats = typename lanes_t<L>::floats;
    using ints = typename lanes_t<L>::ints;
    constexpr int G = projection_group<N>;
    floats q[N];
    // Children fit the first group; with none, no magnitude (never negative) lies below -1.
    project_group<L, N, Fused>(tree.projection, 0, w, q);
    ints largest = ints{} - 1;
    for (int j = 0; j < G && j < tree.children; ++j) {
        ints const magnitude = ints(q[j]) & 0x7fffffff;
        largest = magnitude > largest ? magnitude : largest;
    }
    ints beyond = ints{};
    for (int j0 = 0;;) {
        for (int j = j0; j < j0 + G; ++j)
            beyond |= (ints(q[j]) & 0x7fffffff) > largest;
        if (set_on_live_lanes<L>(beyond, live)) return true;
        j0 += G;
        if (j0 == N) break;
        project_group<L, N, Fused>(tree.projection, j0, w, q + j0);
    }
    for (int j = 0; j < N; ++j)
        p[tree.order[j]] = q[j];
    return false;
}

// With K above 0 only the first K places of the rank order are made (the tree reads no others), falling
// back to the whole network for a block where ties among the K + 1 largest magnitudes leave their order to
// the network.
template <int L, int N, int K = 0, bool Fused = false>
inline void tree_scores(Array<Candidate> const& cs, coefficients_t<N> const& c, tree_t<N> const& tree,
                        float const* table, corrections_t const& corrections) {
    using floats = typename lanes_t<L>::floats;
    using ints = typename lanes_t<L>::ints;
    box_t const safe = safe_positions(c);
    bool const fits = gather_fits(c);
    bool const hint = L == 8 && fits && large_bands(c);
    int const count = cs.size();
    for (int n0 = 0; n0 < count; n0 += L) {
        int const live = std::min(L, count - n0);
        floats w[N];
        gather_block<L, N>(cs, corrections, n0, live, c, safe, fits, w);
        if constexpr (L == 8) {
            if (hint && n0 + 2 * L <= count) prefetch_lanes_8<N>(cs, n0 + L, c);
        }
        if (tree.normalize)
            for (int i = 0; i < N; ++i)
                w[i] = (w[i] - tree.means[i]) * tree.scales[i];
        floats p[N];
        if (tree.ends_early) {
            if (project_until_root_ends<L, N, Fused>(tree, w, live, p)) {
                float const term = table[tree.nodes[0].value];
                for (int l = 0; l < live; ++l)
                    cs[n0 + l].score += term;
                continue;
            }
        } else {
            for (int j0 = 0; j0 < N; j0 += projection_group<N>)
                project_group<L, N, Fused>(tree.projection, j0, w, p + j0);
        }
        ints bits[N], ranked[N];
        for (int j = 0; j < N; ++j)
            // The magnitude's bit pattern: the sign bit cleared, as fabs does.
            bits[j] = ints(p[j]) & 0x7fffffff;
        bool selected = false;
        if constexpr (K > 0) selected = select_lanes<L, N, K>(bits, ranked, live);
        if (!selected) {
            for (int j = 0; j < N; ++j)
                ranked[j] = ints{} + j;
            sort_lanes<L, N>(bits, ranked);
        }

        // Each lane walks on from the child its root test chose.
        ints start;
        root_children<L, N>(tree.nodes, ranked, p, start);
        for (int l = 0; l < live; ++l) {
            int node = start[l];
            int result = tree.nodes[0].value;
            while (node >= 0) {
                it2_node_t const& nd = tree.nodes[node];
                if (nd.type == 0) {
                    result = nd.value;
                    break;
                }
                int const idx = ranked[nd.rank][l];
                float const value = p[idx][l];
                if (nd.type == 1) {
                    int const code = value < 0.0f ? idx + N : idx;
                    int const first = node + nd.child_offset;
                    int next = -1;
                    for (int k = 0; k < nd.child_count; ++k)
                        if (tree.nodes[first + k].code == code) {
                            next = first + k;
                            break;
                        }
                    if (next < 0) {
                        result = nd.value;
                        break;
                    }
                    node = next;
                } else {
                    node += nd.child_offset + (nd.threshold <= std::fabs(value) ? 1 : 0);
                }
            }
            cs[n0 + l].score += table[result];
        }
    }
}

// The same kernels on blocks of 8 lanes, compiled for AVX2 with everything they call inlined; called only
// where the processor has it.
template <int N>
__attribute__((target("avx2"), flatten)) void
projected_scores_n_wide(Array<Candidate> const& cs, coefficients_t<N> const& c, projection_rows_t const& p,
                        thresholds_t<6> const (&t)[3], float const* residual, int residual_count,
                        float const* table, corrections_t const& corrections) {
    projected_scores_n<8, N>(cs, c, p, t, residual, residual_count, table, corrections);
}

template <int N, int K>
__attribute__((target("avx2"), flatten)) void
tree_scores_wide(Array<Candidate> const& cs, coefficients_t<N> const& c, tree_t<N> const& tree,
                 float const* table, corrections_t const& corrections) {
    tree_scores<8, N, K>(cs, c, tree, table, corrections);
}
template <int N, int K>
__attribute__((target("avx2,fma"), flatten)) void
tree_scores_fused(Array<Candidate> const& cs, coefficients_t<N> const& c, tree_t<N> const& tree,
                  float const* table, corrections_t const& corrections) {
    tree_scores<8, N, K, true>(cs, c, tree, table, corrections);
}
bool fused_blocks() {
    return cpu_has_fma() && wide_blocks();
}

template <bool Weighted>
__attribute__((target("avx2"), flatten)) void
projected_scores_3_wide(Array<Candidate> const& cs, coefficients_t<3> const& c, projection_rows_t const& p,
                        thresholds_t<4> const (&t)[3], float const* table, corrections_t const& corrections) {
    projected_scores_3<8, Weighted>(cs, c, p, t, table, corrections);
}

// ---------------------------------------------------------------------------------------------------------
// Kernel records
//
// Everything a kernel reads of a feature besides the transform and the candidates, in the kernel's own
// layout: made once per feature of a prepared stage (into its block), or on the spot for a view.

template <int N> struct coefficient_record_t {
    int level[N], band[N], dx[N], dy[N];
    float weight[N];
    int slot = 0;
};

template <int N> coefficient_record_t<N> coefficient_record(feature_view_t const& f) {
    coefficient_record_t<N> r;
    for (int i = 0; i < N; ++i) {
        wavelet_extraction_t const& e = f.extractions[i];
        r.level[i] = e.level, r.band[i] = e.band;
        r.dx[i] = e.offset.x, r.dy[i] = e.offset.y;
        r.weight[i] = e.weight;
    }
    r.slot = f.extractions[0].lighting_index == 1 ? 1 : 0;
    return r;
}

// The record's coefficients on the transform's bands, steps 1.
template <int N>
coefficients_t<N> bind_coefficients(coefficient_record_t<N> const& r, Wavelet_Transform const& transform,
                                    char const* function) {
    coefficients_t<N> c;
    for (int i = 0; i < N; ++i) {
        c.band[i] = band_of(transform, r.level[i], r.band[i], function);
        c.dx[i] = r.dx[i], c.dy[i] = r.dy[i];
        c.step[i] = 1;
        c.weight[i] = r.weight[i];
    }
    c.slot = r.slot;
    return c;
}

struct scalar_record_t {
    coefficient_record_t<1> c;
    thresholds_t<12> t;
    float const* table = nullptr;
};

struct projected_3_record_t {
    coefficient_record_t<3> c;
    projection_rows_t p;
    thresholds_t<4> t[3];
    float const* table = nullptr;
};

template <int N> struct projected_record_t {
    coefficient_record_t<N> c;
    projection_rows_t p;
    thresholds_t<6> t[3];
    float residual[64] = {};
    int residual_count = 0;
    float const* table = nullptr;
};

template <int N> struct tree_record_t {
    coefficient_record_t<N> c;
    tree_t<N> tree;
    float const* table = nullptr;
};

// The record builders read only features with at least N coefficients; tree records point at the view's
// nodes, which a prepared stage replaces with its own copy.
scalar_record_t make_scalar_record(feature_view_t const& f) {
    return scalar_record_t{coefficient_record<1>(f), copy_thresholds<12>(f.thresholds, 0), feature_table(f)};
}

projected_3_record_t make_projected_3_record(feature_view_t const& f) {
    projected_3_record_t r;
    r.c = coefficient_record<3>(f);
    r.p = copy_projections<3>(f);
    for (int k = 0; k < 3; ++k)
        r.t[k] = copy_thresholds<4>(f.thresholds, k);
    r.table = feature_table(f);
    return r;
}

template <int N> void fill_projected_record(feature_view_t const& f, projected_record_t<N>& r) {
    r.c = coefficient_record<N>(f);
    r.p = copy_projections<N>(f);
    for (int k = 0; k < 3; ++k)
        r.t[k] = copy_thresholds<6>(f.thresholds, k);
    if (f.thresholds.size() > 0) {
        Array<float> const& last = f.thresholds[f.thresholds.size() - 1];
        r.residual_count = std::min(last.size(), 64);
        std::copy(last.begin(), last.begin() + r.residual_count, r.residual);
    }
    r.table = feature_table(f);
}

// 1 + the largest rank an inner node reachable from the root tests, at most N; 0 when the root is a leaf.
// A tree whose walk could leave its node list (which model loading refuses) counts as reading every place.
template <int N> int tested_ranks(Array<it2_node_t> const& nodes) {
    int const count = nodes.size();
    if (count == 0) return N;
    std::vector<bool> seen(std::size_t(count), false);
    std::vector<int> pending{0};
    int ranks = 0;
    while (!pending.empty()) {
        int const i = pending.back();
        pending.pop_back();
        if (seen[std::size_t(i)]) continue;
        seen[std::size_t(i)] = true;
        it2_node_t const& node = nodes[i];
        if (node.type == 0) continue;
        ranks = std::max(ranks, int(node.rank) + 1);
        int const first = i + node.child_offset;
        int const children = node.type == 1 ? node.child_count : 2;
        for (int k = 0; k < children; ++k) {
            if (first + k >= count) return N;
            pending.push_back(first + k);
        }
    }
    return std::min(ranks, N);
}

// A root code node on rank 0 matches a child by the code of the rank-0 projection (its index, plus N when
// negative); a projection whose index no child code names can never lead below the root. The tree ends
// early when those the children name fit one group of projections. The others follow longest row first:
// those tend to give the larger magnitudes that let a block end sooner.
template <int N> void set_early_end(Array<it2_node_t> const& nodes, tree_t<N>& tree) {
    tree.ends_early = false;
    if (nodes.size() == 0) return;
    it2_node_t const& root = nodes[0];
    if (root.type != 1 || root.rank != 0 || root.child_offset + root.child_count > nodes.size()) return;
    bool named[N] = {};
    for (int k = 0; k < root.child_count; ++k) {
        int const code = nodes[root.child_offset + k].code;
        if (code < 2 * N) named[code % N] = true;
    }
    int children = 0;
    for (int j = 0; j < N; ++j)
        if (named[j]) tree.order[children++] = j;
    if (children > projection_group<N>) return;
    double length[N] = {};
    for (int j = 0; j < N; ++j) {
        for (int i = 0; i < N; ++i)
            length[j] += double(tree.projection[j][i]) * double(tree.projection[j][i]);
        if (!(length[j] >= 0.0)) length[j] = 0.0; // NaN rows: any place keeps the order strict
    }
    int next = children;
    for (int j = 0; j < N; ++j)
        if (!named[j]) tree.order[next++] = j;
    std::stable_sort(tree.order + children, tree.order + N,
                     [&](int a, int b) { return length[a] > length[b]; });
    float rows[N][N];
    std::copy(&tree.projection[0][0], &tree.projection[0][0] + N * N, &rows[0][0]);
    for (int j = 0; j < N; ++j)
        std::copy(rows[tree.order[j]], rows[tree.order[j]] + N, tree.projection[j]);
    tree.children = children;
    tree.ends_early = true;
}

template <int N> void fill_tree_record(feature_view_t const& f, tree_record_t<N>& r) {
    r.c = coefficient_record<N>(f);
    r.tree.normalize = f.normalize;
    if (r.tree.normalize)
        for (int i = 0; i < N; ++i)
            r.tree.means[i] = f.means[i], r.tree.scales[i] = f.scales[i];
    for (int j = 0; j < N; ++j)
        for (int i = 0; i < N; ++i)
            r.tree.projection[j][i] = f.projection(f.projection.y_start() + j, f.projection.x_start() + i);
    r.tree.nodes = f.nodes.data();
    r.tree.ranks = tested_ranks<N>(f.nodes);
    r.table = feature_table(f);
    set_early_end(f.nodes, r.tree);
}

// ---------------------------------------------------------------------------------------------------------
// Kernels on records

void run_scalar(Candidate_Set& set, scalar_record_t const& r, Wavelet_Transform const& transform,
                corrections_t const& corrections) {
    coefficients_t<1> const c = bind_coefficients(r.c, transform, "add_scalar_feature_scores");
    if (wide_blocks())
        scalar_scores_wide(set.candidates, c, r.t, r.table, corrections);
    else if (c.inside(bounding_box(set.candidates)))
        scalar_scores<false>(set.candidates, c, r.t, r.table, corrections);
    else
        scalar_scores<true>(set.candidates, c, r.t, r.table, corrections);
}

// Raw (plain coefficients at x 2^(r - get_resolution) + offset) when not Weighted.
template <bool Weighted>
void run_projected_3(Candidate_Set& set, projected_3_record_t const& r, Wavelet_Transform const& transform,
                     corrections_t const& corrections, char const* function) {
    coefficients_t<3> c = bind_coefficients(r.c, transform, function);
    if constexpr (Weighted) {
        int const step = position_step(set.resolution + transform.sampling - 3, function);
        for (int i = 0; i < 3; ++i)
            c.step[i] = step;
    } else {
        for (int i = 0; i < 3; ++i)
            c.step[i] =
                position_step(set.resolution - get_resolution(transform.sampling, r.c.level[i]), function);
    }
    if (wide_blocks())
        projected_scores_3_wide<Weighted>(set.candidates, c, r.p, r.t, r.table, corrections);
    else
        projected_scores_3<4, Weighted>(set.candidates, c, r.p, r.t, r.table, corrections);
}

template <int N>
void run_projected_n(Candidate_Set& set, projected_record_t<N> const& r, Wavelet_Transform const& transform,
                     corrections_t const& corrections, char const* function) {
    coefficients_t<N> c = bind_coefficients(r.c, transform, function);
    int const step = position_step(set.resolution + transform.sampling - 3, function);
    for (int i = 0; i < N; ++i)
        c.step[i] = step;
    if (wide_blocks())
        projected_scores_n_wide<N>(set.candidates, c, r.p, r.t, r.residual, r.residual_count, r.table,
                                   corrections);
    else
        projected_scores_n<4, N>(set.candidates, c, r.p, r.t, r.residual, r.residual_count, r.table,
                                 corrections);
}

// The tree kernel on the widest blocks the processor takes: fused 8-lane blocks, plain 8-lane ones, or 4.
template <int N, int K>
void tree_scores_on_blocks(Array<Candidate> const& cs, coefficients_t<N> const& c, tree_t<N> const& tree,
                           float const* table, corrections_t const& corrections) {
    if (fused_blocks()) return tree_scores_fused<N, K>(cs, c, tree, table, corrections);
    if (wide_blocks()) return tree_scores_wide<N, K>(cs, c, tree, table, corrections);
    tree_scores<4, N, K>(cs, c, tree, table, corrections);
}

template <int N>
void run_tree(Candidate_Set& set, tree_record_t<N> const& r, Wavelet_Transform const& transform,
              corrections_t const& corrections, char const* function) {
    coefficients_t<N> const c = bind_coefficients(r.c, transform, function);
    switch (rank_selection(r.tree)) {
    case 1:
        return tree_scores_on_blocks<N, 1>(set.candidates, c, r.tree, r.table, corrections);
    case 2:
        return tree_scores_on_blocks<N, 2>(set.candidates, c, r.tree, r.table, corrections);
    default:
        return tree_scores_on_blocks<N, 0>(set.candidates, c, r.tree, r.table, corrections);
    }
}

template <int N>
void add_projected_n(Candidate_Set& set, feature_view_t const& f, Wavelet_Transform const& transform,
                     corrections_t const& corrections, char const* function) {
    if (f.extractions.size() < N) return;
    projected_record_t<N> r;
    fill_projected_record<N>(f, r);
    run_projected_n<N>(set, r, transform, corrections, function);
}

template <int N>
void add_tree(Candidate_Set& set, feature_view_t const& f, Wavelet_Transform const& transform,
              corrections_t const& corrections, char const* function) {
    if (f.extractions.size() < N) return;
    tree_record_t<N> r;
    fill_tree_record<N>(f, r);
    run_tree<N>(set, r, transform, corrections, function);
}

} // namespace

Rect_Generic<int> first_stage_scan_rect(Rect_Generic<int> const& t, Rect_Generic<int> const& w,
                                        Rect_Generic<int> const& r) {
    using i64 = std::int64_t;
    i64 const x0 = i64(t.x) - w.x / 4, x1 = i64(t.x) + t.width - 1 - (i64(w.x) + w.width - 1) / 4;
    i64 const y0 = i64(t.y) - w.y / 4, y1 = i64(t.y) + t.height - 1 - (i64(w.y) + w.height - 1) / 4;
    if (r == unbounded_region) return to_rect(x0, x1, y0, y1);
    if (x1 - x0 + 1 <= 0 || y1 - y0 + 1 <= 0) return Rect_Generic<int>{};
    i64 const cx = i64(r.x) - w.x - w.width / 2, cy = i64(r.y) - w.y - w.height / 2;
    return to_rect(std::max(x0, (cx - 3) / 4), std::min(x1, (cx + r.width + 2) / 4),
                   std::max(y0, (cy - 3) / 4), std::min(y1, (cy + r.height + 2) / 4));
}

void compute_scalar_codes(feature_view_t const& f, Wavelet_Transform const& transform,
                          Byte_Matrix const& codes) {
    coefficients_t<1> const c = first_stage_coefficients<1>(f, transform, "compute_scalar_codes");
    thresholds_t<12> const t = copy_thresholds<12>(f.thresholds, 0);
    if (!c.inside(box_of(codes)))
        scalar_codes<true>(c, t, codes);
    else if (wide_blocks())
        scalar_code_rows_wide(c, t, codes);
    else
        scalar_code_rows<4>(c, t, codes);
}

void compute_scalar_codes_3(feature_view_t const& f, Wavelet_Transform const& transform,
                            Byte_Matrix const& codes) {
    coefficients_t<3> const c = first_stage_coefficients<3>(f, transform, "compute_scalar_codes_3");
    thresholds_t<4> const t[3] = {copy_thresholds<4>(f.thresholds, 0), copy_thresholds<4>(f.thresholds, 1),
                                  copy_thresholds<4>(f.thresholds, 2)};
    if (c.inside(box_of(codes)))
        scalar_codes_3<false>(c, t, codes);
    else
        scalar_codes_3<true>(c, t, codes);
}

void sum_window_scores(Byte_Matrix const& codes, Matrix<Ranged_Array<float>> const& tables,
                       Float_Matrix const& scores) {
    int const wt = std::max(tables.width(), 0), ht = std::max(tables.height(), 0);
    std::vector<float const*> origins(std::size_t(wt) * std::size_t(ht));
    for (int j = 0; j < ht; ++j)
        for (int k = 0; k < wt; ++k)
            origins[std::size_t(j * wt + k)] = tables(tables.y_start() + j, tables.x_start() + k).origin();
    if (wide_blocks() && largest_code(codes) < 16) {
        // Entries a code below 16 can index; the others are never read.
        std::vector<float> small_tables(origins.size() * 16, 0.0f);
        for (int j = 0; j < ht; ++j)
            for (int k = 0; k < wt; ++k) {
                Ranged_Array<float> const& cell = tables(tables.y_start() + j, tables.x_start() + k);
                for (int q = std::max(cell.start(), 0); q <= std::min(cell.end(), 15); ++q)
                    small_tables[std::size_t(j * wt + k) * 16 + std::size_t(q)] = cell[q];
            }
        if (scores.x_end() - scores.x_start() + 1 >= 32)
            sum_window_rows_byte_planes(codes, small_tables.data(), wt, ht, scores);
        else
            sum_window_rows_small_codes(codes, small_tables.data(), wt, ht, scores);
    } else if (wide_blocks())
        sum_window_rows_wide<8>(codes, origins.data(), wt, ht, scores);
    else
        sum_window_rows<4>(codes, origins.data(), wt, ht, scores);
}

Array_List<Candidate> collect_candidates(Float_Matrix const& scores, float threshold) {
    Array_List<Candidate> out(2000);
    for (int y = scores.y_start(); y <= scores.y_end(); ++y) {
        float const* const row = scores.row(y);
        for (int x = scores.x_start(); x <= scores.x_end(); ++x)
            if (row[x] > threshold) out.append(Candidate{x, y, row[x], 2});
    }
    return out;
}

Candidate_Set evaluate_first_stage(first_stage_view_t const& stage, Wavelet_Transform const& transform,
                                   Rect_Generic<int> const& region) {
    feature_view_t const& f = stage.feature;
    int const n = f.extractions.size();
    if (stage.feature_count < 1) VMK_RAISE(ERR_UNIMPLEMENTED, "the first stage has no feature");
    if (stage.sampling != CRITICAL_SAMPLING)
        VMK_RAISE(ERR_UNIMPLEMENTED, "the first stage is not critically sampled");
    if (f.quantizer_type != SCALAR_QUANTIZER || (n != 1 && n != 3))
        VMK_RAISE(ERR_UNIMPLEMENTED, "the first feature is not a scalar feature of 1 or 3 coefficients");
    bool const lists_ok = n == 1 ? f.thresholds.size() >= 1 && f.thresholds[0].size() >= 12
                                 : f.thresholds.size() >= 3 && f.thresholds[0].size() >= 4 &&
                                       f.thresholds[1].size() >= 4 && f.thresholds[2].size() >= 4;
    if (!lists_ok) VMK_RAISE(ERR_UNIMPLEMENTED, "the first feature's threshold lists are too short");

    Rect_Generic<int> const scan =
        first_stage_scan_rect(transform.levels[1].ll.get_rect(), stage.region, region);
    if (scan.is_empty()) return Candidate_Set(Array_List<Candidate>(0), 2);

    Matrix<Ranged_Array<float>> const& tables = f.log_likelihood;
    int const wt = std::max(tables.width(), 1), ht = std::max(tables.height(), 1);
    Byte_Matrix const codes(Rect_Generic<int>{scan.x, scan.y, scan.width + wt - 1, scan.height + ht - 1});
    if (n == 1)
        compute_scalar_codes(f, transform, codes);
    else
        compute_scalar_codes_3(f, transform, codes);
    Float_Matrix const scores(scan);
    sum_window_scores(codes, tables, scores);
    return Candidate_Set(collect_candidates(scores, stage.ll_threshold), 2);
}

void add_scalar_feature_scores(Candidate_Set& set, feature_view_t const& f,
                               Wavelet_Transform const& transform, corrections_t const& corrections) {
    if (f.extractions.size() < 1) return;
    run_scalar(set, make_scalar_record(f), transform, corrections);
}

void add_projected_feature_scores_3(Candidate_Set& set, feature_view_t const& f,
                                    Wavelet_Transform const& transform, corrections_t const& corrections) {
    if (f.extractions.size() < 3) return;
    if (f.extractions[0].weight != 1.0f)
        return add_projected_feature_scores_3_weighted(set, f, transform, corrections);
    run_projected_3<false>(set, make_projected_3_record(f), transform, corrections,
                           "add_projected_feature_scores_3");
}

void add_projected_feature_scores_3_weighted(Candidate_Set& set, feature_view_t const& f,
                                             Wavelet_Transform const& transform,
                                             corrections_t const& corrections) {
    if (f.extractions.size() < 3) return;
    run_projected_3<true>(set, make_projected_3_record(f), transform, corrections,
                          "add_projected_feature_scores_3_weighted");
}

void add_projected_feature_scores_6(Candidate_Set& set, feature_view_t const& f,
                                    Wavelet_Transform const& transform, corrections_t const& corrections) {
    add_projected_n<6>(set, f, transform, corrections, "add_projected_feature_scores_6");
}
void add_projected_feature_scores_7(Candidate_Set& set, feature_view_t const& f,
                                    Wavelet_Transform const& transform, corrections_t const& corrections) {
    add_projected_n<7>(set, f, transform, corrections, "add_projected_feature_scores_7");
}
void add_projected_feature_scores_12(Candidate_Set& set, feature_view_t const& f,
                                     Wavelet_Transform const& transform, corrections_t const& corrections) {
    add_projected_n<12>(set, f, transform, corrections, "add_projected_feature_scores_12");
}
void add_projected_feature_scores_14(Candidate_Set& set, feature_view_t const& f,
                                     Wavelet_Transform const& transform, corrections_t const& corrections) {
    add_projected_n<14>(set, f, transform, corrections, "add_projected_feature_scores_14");
}
void add_tree_feature_scores_8(Candidate_Set& set, feature_view_t const& f,
                               Wavelet_Transform const& transform, corrections_t const& corrections) {
    add_tree<8>(set, f, transform, corrections, "add_tree_feature_scores_8");
}
void add_tree_feature_scores_10(Candidate_Set& set, feature_view_t const& f,
                                Wavelet_Transform const& transform, corrections_t const& corrections) {
    add_tree<10>(set, f, transform, corrections, "add_tree_feature_scores_10");
}
void add_tree_feature_scores_16(Candidate_Set& set, feature_view_t const& f,
                                Wavelet_Transform const& transform, corrections_t const& corrections) {
    add_tree<16>(set, f, transform, corrections, "add_tree_feature_scores_16");
}
void add_tree_feature_scores_20(Candidate_Set& set, feature_view_t const& f,
                                Wavelet_Transform const& transform, corrections_t const& corrections) {
    add_tree<20>(set, f, transform, corrections, "add_tree_feature_scores_20");
}

namespace {

using namespace stage_kernel;

// Which kernel scores a feature, by quantizer kind and coefficient count; every other shape has none and
// adds nothing. Scalar features take any count from 1; three projected coefficients take the raw kernel
// when the first weight is 1.
constexpr int any_count = 0;
struct kernel_shape_t {
    quantizer_kind_t kind;
    int coefficients;
    kernel_id kernel;
};
constexpr kernel_shape_t kernel_shapes[] = {
    {SCALAR_QUANTIZER, any_count, SCALAR_KERNEL},
    {PROJECTED_SCALAR_QUANTIZER, 3, PROJECTED_3_WEIGHTED_KERNEL},
    {PROJECTED_SCALAR_QUANTIZER, 6, PROJECTED_6_KERNEL},
    {PROJECTED_SCALAR_QUANTIZER, 7, PROJECTED_7_KERNEL},
    {PROJECTED_SCALAR_QUANTIZER, 12, PROJECTED_12_KERNEL},
    {PROJECTED_SCALAR_QUANTIZER, 14, PROJECTED_14_KERNEL},
    {INTEGER_TREE_2_QUANTIZER, 8, TREE_8_KERNEL},
    {INTEGER_TREE_2_QUANTIZER, 10, TREE_10_KERNEL},
    {INTEGER_TREE_2_QUANTIZER, 16, TREE_16_KERNEL},
    {INTEGER_TREE_2_QUANTIZER, 20, TREE_20_KERNEL},
};

kernel_id kernel_of(feature_view_t const& f) {
    int const n = f.extractions.size();
    for (kernel_shape_t const& shape : kernel_shapes) {
        if (shape.kind != f.quantizer_type) continue;
        if (shape.coefficients == any_count ? n < 1 : n != shape.coefficients) continue;
        if (shape.kernel == PROJECTED_3_WEIGHTED_KERNEL && f.extractions[0].weight == 1.0f)
            return PROJECTED_3_RAW_KERNEL;
        return shape.kernel;
    }
    return NO_KERNEL;
}

} // namespace

void add_feature_scores(Candidate_Set& set, feature_view_t const& f, Wavelet_Transform const& transform,
                        corrections_t const& corrections) {
    switch (kernel_of(f)) {
    case NO_KERNEL:
        return;
    case SCALAR_KERNEL:
        return add_scalar_feature_scores(set, f, transform, corrections);
    case PROJECTED_3_RAW_KERNEL:
    case PROJECTED_3_WEIGHTED_KERNEL:
        return add_projected_feature_scores_3(set, f, transform, corrections);
    case PROJECTED_6_KERNEL:
        return add_projected_feature_scores_6(set, f, transform, corrections);
    case PROJECTED_7_KERNEL:
        return add_projected_feature_scores_7(set, f, transform, corrections);
    case PROJECTED_12_KERNEL:
        return add_projected_feature_scores_12(set, f, transform, corrections);
    case PROJECTED_14_KERNEL:
        return add_projected_feature_scores_14(set, f, transform, corrections);
    case TREE_8_KERNEL:
        return add_tree_feature_scores_8(set, f, transform, corrections);
    case TREE_10_KERNEL:
        return add_tree_feature_scores_10(set, f, transform, corrections);
    case TREE_16_KERNEL:
        return add_tree_feature_scores_16(set, f, transform, corrections);
    case TREE_20_KERNEL:
        return add_tree_feature_scores_20(set, f, transform, corrections);
    }
}

void allow_wide_candidate_blocks(bool allowed) {
    wide_blocks_allowed = allowed;
}

void sort_by_magnitude_8(magnitude_pair_t* pairs) {
    sort_pairs<8>(pairs);
}
void sort_by_magnitude_10(magnitude_pair_t* pairs) {
    sort_pairs<10>(pairs);
}
void sort_by_magnitude_16(magnitude_pair_t* pairs) {
    sort_pairs<16>(pairs);
}
void sort_by_magnitude_20(magnitude_pair_t* pairs) {
    sort_pairs<20>(pairs);
}

namespace {

using namespace stage_kernel;

// Bytes of the feature's record in a prepared stage's block: the record, then a tree's nodes.
std::size_t record_bytes(kernel_id kernel, feature_view_t const& f) {
    std::size_t const nodes = std::size_t(f.nodes.size()) * sizeof(it2_node_t);
    switch (kernel) {
    case NO_KERNEL:
        return 0;
    case SCALAR_KERNEL:
        return sizeof(scalar_record_t);
    case PROJECTED_3_RAW_KERNEL:
    case PROJECTED_3_WEIGHTED_KERNEL:
        return sizeof(projected_3_record_t);
    case PROJECTED_6_KERNEL:
        return sizeof(projected_record_t<6>);
    case PROJECTED_7_KERNEL:
        return sizeof(projected_record_t<7>);
    case PROJECTED_12_KERNEL:
        return sizeof(projected_record_t<12>);
    case PROJECTED_14_KERNEL:
        return sizeof(projected_record_t<14>);
    case TREE_8_KERNEL:
        return sizeof(tree_record_t<8>) + nodes;
    case TREE_10_KERNEL:
        return sizeof(tree_record_t<10>) + nodes;
    case TREE_16_KERNEL:
        return sizeof(tree_record_t<16>) + nodes;
    case TREE_20_KERNEL:
        return sizeof(tree_record_t<20>) + nodes;
    }
    return 0;
}

template <int N> void place_projected(void* at, feature_view_t const& f) {
    fill_projected_record<N>(f, *new (at) projected_record_t<N>);
}

// The tree record with the nodes copied right behind it.
template <int N> void place_tree(void* at, feature_view_t const& f) {
    tree_record_t<N>* const r = new (at) tree_record_t<N>;
    fill_tree_record<N>(f, *r);
    it2_node_t* const nodes = reinterpret_cast<it2_node_t*>(reinterpret_cast<unsigned char*>(at) + sizeof *r);
    std::copy(f.nodes.begin(), f.nodes.end(), nodes);
    r->tree.nodes = nodes;
}

void place_record(kernel_id kernel, void* at, feature_view_t const& f) {
    switch (kernel) {
    case NO_KERNEL:
        return;
    case SCALAR_KERNEL:
        new (at) scalar_record_t(make_scalar_record(f));
        return;
    case PROJECTED_3_RAW_KERNEL:
    case PROJECTED_3_WEIGHTED_KERNEL:
        new (at) projected_3_record_t(make_projected_3_record(f));
        return;
    case PROJECTED_6_KERNEL:
        return place_projected<6>(at, f);
    case PROJECTED_7_KERNEL:
        return place_projected<7>(at, f);
    case PROJECTED_12_KERNEL:
        return place_projected<12>(at, f);
    case PROJECTED_14_KERNEL:
        return place_projected<14>(at, f);
    case TREE_8_KERNEL:
        return place_tree<8>(at, f);
    case TREE_10_KERNEL:
        return place_tree<10>(at, f);
    case TREE_16_KERNEL:
        return place_tree<16>(at, f);
    case TREE_20_KERNEL:
        return place_tree<20>(at, f);
    }
}

// The largest element of the cell the feature's kernel indexes; 0 without a kernel; NaN for a cell holding
// NaN or +inf.
float score_ceiling_of(kernel_id kernel, feature_view_t const& f) {
    if (kernel == NO_KERNEL) return 0.0f;
    Ranged_Array<float> const& cell = f.log_likelihood(f.position_range.y, f.position_range.x);
    float ceiling = -std::numeric_limits<float>::infinity();
    for (int i = cell.start(); i <= cell.end(); ++i) {
        float const v = cell[i];
        if (std::isnan(v) || v == std::numeric_limits<float>::infinity())
            return std::numeric_limits<float>::quiet_NaN();
        ceiling = std::max(ceiling, v);
    }
    return ceiling;
}

// The smallest element of that cell; 0 without a kernel; NaN for a cell holding NaN.
float score_floor_of(kernel_id kernel, feature_view_t const& f) {
    if (kernel == NO_KERNEL) return 0.0f;
    Ranged_Array<float> const& cell = f.log_likelihood(f.position_range.y, f.position_range.x);
    float floor = std::numeric_limits<float>::infinity();
    for (int i = cell.start(); i <= cell.end(); ++i) {
        float const v = cell[i];
        if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
        floor = std::min(floor, v);
    }
    return floor;
}

// Floats other than NaN in their order as integers: -inf lowest, +inf highest, both zeros at 0.
std::int32_t ordered_key(float v) {
    std::int32_t const bits = std::bit_cast<std::int32_t>(v);
    return bits < 0 ? -(bits & 0x7fffffff) : bits;
}
float from_ordered_key(std::int32_t key) {
    return key < 0 ? std::bit_cast<float>(std::uint32_t(-key) | 0x80000000u) : std::bit_cast<float>(key);
}

// The largest score s with s + add at most bound (add not NaN or +inf, bound not NaN). -inf always
// qualifies, as -inf + add is -inf; s + add grows with s, so the qualifying scores are a prefix of the
// float order.
float largest_score_below(float add, float bound) {
    auto const fits = [&](std::int32_t key) { return from_ordered_key(key) + add <= bound; };
    std::int32_t lo = ordered_key(-std::numeric_limits<float>::infinity());
    std::int32_t hi = ordered_key(std::numeric_limits<float>::infinity());
    if (fits(hi)) return from_ordered_key(hi);
    while (std::int64_t(hi) - lo > 1) { // fits(lo), !fits(hi)
        std::int32_t const mid = std::int32_t((std::int64_t(lo) + hi) / 2);
        if (fits(mid))
            lo = mid;
        else
            hi = mid;
    }
    return from_ordered_key(lo);
}

template <class R> R const& record_at(void const* at) {
    return *static_cast<R const*>(at);
}

} // namespace

prepared_stage_t::prepared_stage_t(std::vector<feature_view_t> features, float threshold)
    : features_(std::move(features)) {
    std::size_t const count = features_.size();
    entries_.resize(count);
    std::size_t lines = 0;
    for (std::size_t k = 0; k < count; ++k) {
        kernel_id const kernel = kernel_of(features_[k]);
        entries_[k] = entry_t{kernel, lines};
        lines += (record_bytes(kernel, features_[k]) + sizeof(line_t) - 1) / sizeof(line_t);
    }
    block_.resize(lines);
    ceilings_.resize(count);
    floors_.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        stage_kernel::kernel_id const kernel = entries_[k].kernel;
        place_record(kernel, block_.data() + entries_[k].line, features_[k]);
        ceilings_[k] = score_ceiling_of(kernel, features_[k]);
        floors_[k] = score_floor_of(kernel, features_[k]);
    }

    float const none = std::numeric_limits<float>::quiet_NaN();
    bounds_.assign(count, none);
    if (std::isnan(threshold) || threshold == -std::numeric_limits<float>::infinity()) return;
    // After the last feature: the scores the threshold drops.
    float bound = std::nextafter(threshold, -std::numeric_limits<float>::infinity());
    for (std::size_t k = count; k-- > 0;) {
        if (std::isnan(ceilings_[k])) break;
        bound = largest_score_below(ceilings_[k], bound);
        bounds_[k] = bound;
    }
}

void prepared_stage_t::add_scores(int k, Candidate_Set& set, Wavelet_Transform const& transform,
                                  corrections_t const& corrections) const {
    entry_t const& e = entries_[std::size_t(k)];
    void const* const at = block_.data() + e.line;
    switch (e.kernel) {
    case NO_KERNEL:
        return;
    case SCALAR_KERNEL:
        return run_scalar(set, record_at<scalar_record_t>(at), transform, corrections);
    case PROJECTED_3_RAW_KERNEL:
        return run_projected_3<false>(set, record_at<projected_3_record_t>(at), transform, corrections,
                                      "add_projected_feature_scores_3");
    case PROJECTED_3_WEIGHTED_KERNEL:
        return run_projected_3<true>(set, record_at<projected_3_record_t>(at), transform, corrections,
                                     "add_projected_feature_scores_3_weighted");
    case PROJECTED_6_KERNEL:
        return run_projected_n<6>(set, record_at<projected_record_t<6>>(at), transform, corrections,
                                  "add_projected_feature_scores_6");
    case PROJECTED_7_KERNEL:
        return run_projected_n<7>(set, record_at<projected_record_t<7>>(at), transform, corrections,
                                  "add_projected_feature_scores_7");
    case PROJECTED_12_KERNEL:
        return run_projected_n<12>(set, record_at<projected_record_t<12>>(at), transform, corrections,
                                   "add_projected_feature_scores_12");
    case PROJECTED_14_KERNEL:
        return run_projected_n<14>(set, record_at<projected_record_t<14>>(at), transform, corrections,
                                   "add_projected_feature_scores_14");
    case TREE_8_KERNEL:
        return run_tree<8>(set, record_at<tree_record_t<8>>(at), transform, corrections,
                           "add_tree_feature_scores_8");
    case TREE_10_KERNEL:
        return run_tree<10>(set, record_at<tree_record_t<10>>(at), transform, corrections,
                            "add_tree_feature_scores_10");
    case TREE_16_KERNEL:
        return run_tree<16>(set, record_at<tree_record_t<16>>(at), transform, corrections,
                            "add_tree_feature_scores_16");
    case TREE_20_KERNEL:
        return run_tree<20>(set, record_at<tree_record_t<20>>(at), transform, corrections,
                            "add_tree_feature_scores_20");
    }
}

namespace {

// The lowest score of count candidates other than NaN, +inf when there is none. A loop of its own keeps the
// running minimum in a register (inside the compaction loop it went through memory on every candidate).
__attribute__((noinline)) float lowest_of(Candidate const* candidates, int count) {
    float lowest = std::numeric_limits<float>::infinity();
    for (int n = 0; n < count; ++n)
        lowest = candidates[n].score < lowest ? candidates[n].score : lowest;
    return lowest;
}

} // namespace

float lowest_score(Candidate_Set const& set) {
    return lowest_of(set.candidates.data(), set.candidates.size());
}

float drop_candidates_at_most(Candidate_Set& set, corrections_t& corrections, float bound) {
    Array<Candidate> const& cs = set.candidates;
    int const count = cs.size();
    Candidate const* const from = cs.data();
    lighting_correction::correction_t const* const from_factors = corrections.data();
    int first = 0;
    while (first < count && !(from[first].score <= bound))
        ++first;
    if (first == count) return lowest_of(from, count);
    bool const in_place = cs.storage().use_count() == 1 && corrections.storage().use_count() == 1 &&
                          corrections.size() >= count;
    Array<Candidate> candidates = cs;
    corrections_t factors = corrections;
    if (!in_place) {
        int kept = first;
        for (int n = first + 1; n < count; ++n)
            kept += from[n].score <= bound ? 0 : 1;
        candidates = Array<Candidate>(kept);
        factors = corrections_t(kept);
        std::copy(from, from + first, candidates.data());
        std::copy(from_factors, from_factors + first, factors.data());
    }
    Candidate* const to = candidates.data();
    lighting_correction::correction_t* const to_factors = factors.data();
    int k = first;
    for (int n = first + 1; n < count; ++n)
        if (!(from[n].score <= bound)) {
            to[k] = from[n];
            to_factors[k] = from_factors[n];
            ++k;
        }
    set.candidates = Array<Candidate>(k, candidates.data(), candidates.storage());
    corrections = corrections_t(k, factors.data(), factors.storage());
    return lowest_of(to, k);
}
