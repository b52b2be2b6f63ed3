#include "core/image_transformation/normalized_wavelet_transform.hpp"
#include "core/image_transformation/cpu_features.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/general/exception.hpp"
#include "core/image_transformation/scratch_matrix.hpp"

namespace {

using Rect = Rect_Generic<int>;

// Written once by the context set-up before any normalisation reads it; relaxed access suffices.
std::atomic<float> scale_of_pair_measure{0.5f};

constexpr float ninth = 1.0f / 9.0f;

// The grid minus a one-sample border; empty (width or height 0) for fewer than three rows or columns.
Rect interior_of(Rect const& grid) {
    Rect const r = Rect::shrink(grid, 1, 1, -1, -1);
    return Rect{r.x, r.y, std::max(r.width, 0), std::max(r.height, 0)};
}

float block_magnitude(Float_Matrix const& b, int r, int c) {
    float sum = 0.0f;
    for (int y = r - 1; y <= r + 1; ++y)
        for (int x = c - 1; x <= c + 1; ++x)
            sum += std::fabs(b(y, x));
    return sum;
}

float block_pair_magnitude(Float_Matrix const& hl, Float_Matrix const& lh, int r, int c) {
    float sum = 0.0f;
    for (int y = r - 1; y <= r + 1; ++y)
        for (int x = c - 1; x <= c + 1; ++x)
            sum += std::fabs(hl(y, x)) + std::fabs(lh(y, x));
    return sum;
}

// Sum of f(source) over the 3 x 3 block around every position of target's row r, keeping three column
// sums and adding one new column per step; emit(c, block_sum) receives each block.
template <class Magnitude, class Emit>
void row_of_block_sums(Float_Matrix const& source, int r, int c0, int c1, Magnitude magnitude, Emit emit) {
    auto const column = [&](int c) {
        return (magnitude(source(r - 1, c)) + magnitude(source(r, c))) + magnitude(source(r + 1, c));
    };
    float left = column(c0 - 1), middle = column(c0);
    for (int c = c0; c <= c1; ++c) {
        float const right = column(c + 1);
        emit(c, (left + middle) + right);
        left = middle;
        middle = right;
    }
}

float absolute(float v) {
    return std::fabs(v);
}
float same(float v) {
    return v;
}

// normalize1_wavelet over positions c0 .. c0 + L * blocks - 1 of row r, L positions at once: each lane
// adds its nine magnitudes in the order of block_magnitude and block_pair_magnitude and divides as the
// one-position form does, so every output is the same float. (Vectors pass by reference only, so that the
// helpers' calling convention is the same with and without AVX.)
template <int L> struct normalize1_lanes {
    typedef float floats __attribute__((vector_size(4 * L)));
    typedef std::int32_t ints __attribute__((vector_size(4 * L)));

    static void add_magnitude(floats& sum, float const* p) {
        ints bits;
        std::memcpy(&bits, p, sizeof bits);
        bits &= std::numeric_limits<std::int32_t>::max();
        floats v;
        std::memcpy(&v, &bits, sizeof v);
        sum += v;
    }
    static void add_pair_magnitude(floats& sum, float const* p, float const* q) {
        floats a = {}, b = {};
        add_magnitude(a, p);
        add_magnitude(b, q);
        sum += a + b;
    }
    // v where keep is set, 0 elsewhere.
    static void store_where(float* p, ints const& keep, floats const& v) {
        ints bits;
        std::memcpy(&bits, &v, sizeof bits);
        bits &= keep;
        std::memcpy(p, &bits, sizeof bits);
    }
    static void row(Wavelet_Level const& in, Float_Matrix const& ll_out, Float_Matrix const& hh_out,
                    Float_Matrix const& hl_out, Float_Matrix const& lh_out, int r, int c0, int blocks,
                    float ll_threshold, float hh_threshold, float pair_threshold, float scale, bool skip_ll) {
        floats const zero = {};
        floats const ll_t = zero + ll_threshold, hh_t = zero + hh_threshold, pair_t = zero + pair_threshold;
        for (int c = c0; c < c0 + blocks * L; c += L) {
            floats v;
            if (!skip_ll) {
                floats m = {};
                for (int y = r - 1; y <= r + 1; ++y)
                    for (int x = -1; x <= 1; ++x)
                        add_magnitude(m, in.ll.row(y) + c + x);
                m *= ninth;
                std::memcpy(&v, in.ll.row(r) + c, sizeof v);
                store_where(ll_out.row(r) + c, !(ll_t > m), v / m - 1.0f);
            }
            floats m = {};
            for (int y = r - 1; y <= r + 1; ++y)
                for (int x = -1; x <= 1; ++x)
                    add_magnitude(m, in.hh.row(y) + c + x);
            m *= ninth;
            std::memcpy(&v, in.hh.row(r) + c, sizeof v);
            store_where(hh_out.row(r) + c, !(hh_t > m), v / m);
            floats q = {};
            for (int y = r - 1; y <= r + 1; ++y)
                for (int x = -1; x <= 1; ++x)
                    add_pair_magnitude(q, in.hl.row(y) + c + x, in.lh.row(y) + c + x);
            q *= scale;
            ints const keep = !(pair_t > q);
            std::memcpy(&v, in.hl.row(r) + c, sizeof v);
            store_where(hl_out.row(r) + c, keep, v / q);
            std::memcpy(&v, in.lh.row(r) + c, sizeof v);
            store_where(lh_out.row(r) + c, keep, v / q);
        }
    }
};

__attribute__((target("avx2"), flatten)) void
normalize1_row_wide(Wavelet_Level const& in, Float_Matrix const& ll_out, Float_Matrix const& hh_out,
                    Float_Matrix const& hl_out, Float_Matrix const& lh_out, int r, int c0, int blocks,
                    float ll_threshold, float hh_threshold, float pair_threshold, float scale, bool skip_ll) {
    normalize1_lanes<8>::row(in, ll_out, hh_out, hl_out, lh_out, r, c0, blocks, ll_threshold, hh_threshold,
                             pair_threshold, scale, skip_ll);
}

} // namespace

normalization_thresholds get_normalization_thresholds(int wavelet_type, int level) {
    if (wavelet_type != SYMMETRIC_4_4) VMK_RAISE(ERR_UNIMPLEMENTED, "unknown wavelet type");
    switch (level) {
    case 1:
        return normalization_thresholds{6e11f, 30.0f, 60.0f};
    case 2:
        return normalization_thresholds{600.0f, 600.0f, 1800.0f};
    default:
        VMK_RAISE(ERR_UNIMPLEMENTED, "only levels 1 and 2 are normalised");
    }
}

float normalization_scale() {
    return scale_of_pair_measure.load(std::memory_order_relaxed);
}

void Normalized_Wavelet_Transform::set_normalization_scale(float factor) {
    scale_of_pair_measure.store(normalization_scale() / factor, std::memory_order_relaxed);
}

void Normalized_Wavelet_Transform::create_from(Wavelet_Transform const& source, int normalized_sampling,
                                               int normalization_kind) {
    sampling = normalized_sampling;
    if (normalized_sampling != CRITICAL_SAMPLING)
        VMK_RAISE(ERR_UNIMPLEMENTED, "normalised transforms are critically sampled");
    // Overcomplete levels are decimated into blocks the calling thread keeps from one call to the next;
    // the source itself is never written. first and second hold the levels to normalise.
    thread_local std::array<Wavelet_Level, 3> decimated;
    Wavelet_Level first = source.levels[0], second = source.levels[1];
    switch (source.sampling) {
    case CRITICAL_SAMPLING:
        break;
    case L2_OVERCOMPLETE:
        decimate_level(second, decimated[1]);
        second = decimated[1];
        break;
    case FULL_OVERCOMPLETE:
        decimate_level(first, decimated[0]);
        first = decimated[0];
        decimate_level(second, decimated[1]);
        decimate_level(decimated[1], decimated[2]);
        second = decimated[2];
        break;
    default:
        VMK_RAISE(ERR_UNIMPLEMENTED, "the source transform is not filled");
    }
    normalization_thresholds const t1 = get_normalization_thresholds(source.wavelet_type, 1);
    normalization_thresholds const t2 = get_normalization_thresholds(source.wavelet_type, 2);
    normalize_wavelet(first, normalization_kind, levels[0], t1.ll, t1.hh, t1.pair, true);
    normalize_wavelet(second, normalization_kind, levels[1], t2.ll, t2.hh, t2.pair, false);
}

void normalize_wavelet(Wavelet_Level const& source, int normalization_kind, Wavelet_Level& target,
                       float ll_threshold, float hh_threshold, float pair_threshold, bool skip_ll) {
    switch (normalization_kind) {
    case 1:
        normalize1_wavelet(source, target, ll_threshold, hh_threshold, pair_threshold, skip_ll);
        return;
    case 2:
        normalize2_wavelet(source, target, ll_threshold, hh_threshold, pair_threshold, skip_ll);
        return;
    default:
        VMK_RAISE(ERR_UNIMPLEMENTED, "unknown normalisation kind");
    }
}

void normalize1_wavelet(Wavelet_Level const& source, Wavelet_Level& target, float ll_threshold,
                        float hh_threshold, float pair_threshold, bool skip_ll) {
    // Local copies keep the source alive while the target's bands are replaced (they may be one level);
    // holding them also makes a target band that shares a block with the source take a new block.
    Wavelet_Level const in = source;
    Rect const interior = interior_of(in.hh.get_rect());
    if (!skip_ll) reuse_or_allocate(target.ll, interior);
    reuse_or_allocate(target.hh, interior);
    reuse_or_allocate(target.hl, interior);
    reuse_or_allocate(target.lh, interior);
    Float_Matrix const ll_out = target.ll, hh_out = target.hh, hl_out = target.hl, lh_out = target.lh;
    float const scale = normalization_scale();
    if (!interior.is_empty()) {
        bool const wide = cpu_has_avx2();
        int const lanes = wide ? 8 : 4;
        int const blocks = interior.width / lanes;
        for (int r = interior.y; r <= interior.last_y(); ++r) {
            if (wide)
                normalize1_row_wide(in, ll_out, hh_out, hl_out, lh_out, r, interior.x, blocks, ll_threshold,
                                    hh_threshold, pair_threshold, scale, skip_ll);
            else
                normalize1_lanes<4>::row(in, ll_out, hh_out, hl_out, lh_out, r, interior.x, blocks,
                                         ll_threshold, hh_threshold, pair_threshold, scale, skip_ll);
            for (int c = interior.x + blocks * lanes; c <= interior.last_x(); ++c) {
                if (!skip_ll) {
                    float const m = block_magnitude(in.ll, r, c) * ninth;
                    ll_out(r, c) = ll_threshold > m ? 0.0f : in.ll(r, c) / m - 1.0f;
                }
                float const m = block_magnitude(in.hh, r, c) * ninth;
                hh_out(r, c) = hh_threshold > m ? 0.0f : in.hh(r, c) / m;
                float const q = block_pair_magnitude(in.hl, in.lh, r, c) * scale;
                if (pair_threshold > q) {
                    hl_out(r, c) = 0.0f;
                    lh_out(r, c) = 0.0f;
                } else {
                    hl_out(r, c) = in.hl(r, c) / q;
                    lh_out(r, c) = in.lh(r, c) / q;
                }
            }
        }
    }
}

void normalize2_matrix(Float_Matrix const& source, Float_Matrix const& target, float threshold) {
    if (target.get_rect().is_empty()) return;
    int const r0 = target.y_start(), r1 = target.y_end(), c0 = target.x_start(), c1 = target.x_end();
#pragma omp parallel for schedule(static)
    for (int r = r0; r <= r1; ++r) {
        float* dst = target.row(r);
        float const* src = source.row(r);
        row_of_block_sums(source, r, c0, c1, absolute,
                          [&](int c, float sum) { dst[c] = src[c] / (sum * ninth + threshold); });
    }
}

void normalize2_wavelet(Wavelet_Level const& source, Wavelet_Level& target, float ll_threshold,
                        float hh_threshold, float pair_threshold, bool skip_ll) {
    Wavelet_Level const in = source;
    Rect const grid = in.hh.get_rect();
    Rect const interior = interior_of(grid);
    if (!skip_ll) reuse_or_allocate(target.ll, interior);
    reuse_or_allocate(target.hh, interior);
    reuse_or_allocate(target.hl, interior);
    reuse_or_allocate(target.lh, interior);
    Float_Matrix const hl_out = target.hl, lh_out = target.lh;
    if (!skip_ll) normalize2_matrix(in.ll, target.ll, ll_threshold);
    normalize2_matrix(in.hh, target.hh, hh_threshold);

    if (!interior.is_empty()) {
        float const scale = normalization_scale();
        // The pair magnitudes of the whole grid, in a block the calling thread keeps from one call to the
        // next; the loops' threads reach it through this reference (the name of a thread-local object
        // would give each thread its own).
        thread_local Float_Matrix pair_block;
        Float_Matrix& pair = pair_block;
        reuse_or_allocate(pair, grid);
        int const g0 = grid.y, g1 = grid.last_y(), gc0 = grid.x, gc1 = grid.last_x();
#pragma omp parallel for schedule(static)
        for (int r = g0; r <= g1; ++r) {
            float const* hl = in.hl.row(r);
            float const* lh = in.lh.row(r);
            float* dst = pair.row(r);
            for (int c = gc0; c <= gc1; ++c)
                dst[c] = std::fabs(hl[c]) + std::fabs(lh[c]);
        }
        int const r0 = interior.y, r1 = interior.last_y(), c0 = interior.x, c1 = interior.last_x();
#pragma omp parallel for schedule(static)
        for (int r = r0; r <= r1; ++r) {
            float const* hl = in.hl.row(r);
            float const* lh = in.lh.row(r);
            float* hl_dst = hl_out.row(r);
            float* lh_dst = lh_out.row(r);
            row_of_block_sums(pair, r, c0, c1, same, [&](int c, float sum) {
                float const q = sum * scale + pair_threshold;
                hl_dst[c] = hl[c] / q;
                lh_dst[c] = lh[c] / q;
            });
        }
    }
}
