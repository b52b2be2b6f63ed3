/*
 * Computes the bands in two passes of one shared 4-tap step, first down the rows into low and high
 * intermediates, then along the columns of each. Every level routine settles its output region
 * before filtering, so the inner loops run without border checks. The create method chooses a
 * level routine by sampling kind and feeds each level's ll to the next, so levels must be filled
 * in order. The reference path gets its bands from Filter objects instead, and the legacy path
 * reads them from a file. The direct routines keep their intermediates in per-thread blocks that
 * outlive the call.
 */
#include "core/image_transformation/wavelet_transform.hpp"
#include "core/image_transformation/cpu_features.hpp"

#include <algorithm>
#include <cstdint>
#include <ostream>

#include <immintrin.h>

#include "core/general/exception.hpp"
#include "core/general/io/io.hpp"
#include "core/general/io/legacy_io.hpp"
#include "core/image_transformation/scratch_matrix.hpp"

namespace {

using Rect = Rect_Generic<int>;

// Offsets -1..2 of the four taps.
constexpr std::pair<int, int> four_tap_range{-1, 2};
constexpr float three = 3.0f;

// A region whose negative width or height becomes 0: small inputs give empty bands at their place.
Rect clamp_empty(Rect r) {
    return Rect{r.x, r.y, std::max(r.width, 0), std::max(r.height, 0)};
}
// Clamping first lets callers pass bounds whose width or height came out negative.
Float_Matrix new_matrix(Rect const& r) {
    return Float_Matrix(clamp_empty(r));
}

// All four bands get the same region, which lets the callers fill them from one pair of row and
// column ranges.
void resize_bands(Wavelet_Level& out, Rect const& region) {
    Rect const r = clamp_empty(region);
    out.ll.resize(r);
    out.lh.resize(r);
    out.hl.resize(r);
    out.hh.resize(r);
}

// The low-pass and high-pass outputs of the 4-tap step at p from s(p - 1), s(p), s(p + 1), s(p + 2).
inline void four_tap_step(float before, float at, float next, float after, float& low, float& high) {
    // The two half sums serve both outputs: low weighs the samples 1, 3, 3, 1 and high weighs them
    // -1, -3, 3, 1. Samples 1, 2, 3, 4 give o = 13 and t = 7, so low = 20 and high = 6. A constant
    // 5 gives 40 and 0.
    float const o = three * next + after;
    float const t = three * at + before;
    low = o + t;
    high = o - t;
}

// The 4-tap steps of one row at positions p..last (taps s[p - 1]..s[p + 2]), eight at a time with the same
// operations in the same order as four_tap_step; returns the first position it left.
__attribute__((target("avx2"))) int four_tap_row_avx2(float const* s, float* low, float* high, int p,
                                                      int last) {
    __m256 const three_v = _mm256_set1_ps(three);
    // A block starts only when all eight outputs fit, so the furthest read is s[last + 2], the
    // same as the scalar step needs at last. With p = 1 and last = 20, blocks start at 1 and 9,
    // and 17 is returned for the caller to finish 17..20.
    for (; p + 7 <= last; p += 8) {
        // Unaligned loads are required: the four loads start one float apart, so they cannot all
        // be aligned.
        __m256 const o =
            _mm256_add_ps(_mm256_mul_ps(three_v, _mm256_loadu_ps(s + p + 1)), _mm256_loadu_ps(s + p + 2));
        __m256 const t =
            _mm256_add_ps(_mm256_mul_ps(three_v, _mm256_loadu_ps(s + p)), _mm256_loadu_ps(s + p - 1));
        // The outputs are indexed by the same absolute p as the input, so low and high must be row
        // pointers on the grid of s.
        _mm256_storeu_ps(low + p, _mm256_add_ps(o, t));
        _mm256_storeu_ps(high + p, _mm256_sub_ps(o, t));
    }
    return p;
}

// Writes out(2i + row_parity, 2j + column_parity) = in(i, j) for the positions that fall inside out.
void place_component(Float_Matrix const& in, Float_Matrix const& out, int row_parity, int column_parity) {
    // An empty component contributes nothing, and its rows are never asked for.
    if (in.get_rect().is_empty()) return;
    // The smallest i with 2i + parity >= start is ceil((start - parity) / 2); the largest with
    // 2i + parity <= end is floor((end - parity) / 2). Shifts round toward minus infinity.
    auto const first = [](int start, int parity) { return (start - parity + 1) >> 1; };
    // Negative coordinates are why these are shifts: for end -3 and parity 0 the shift gives -2,
    // placing the sample at -4, inside the range, while division would give -1 and place it at -2,
    // past the end. For end 8 and parity 1 it gives 3, which lands on 7.
    auto const last = [](int end, int parity) { return (end - parity) >> 1; };
    int const i0 = std::max(in.y_start(), first(out.y_start(), row_parity));
    int const i1 = std::min(in.y_end(), last(out.y_end(), row_parity));
    int const j0 = std::max(in.x_start(), first(out.x_start(), column_parity));
    int const j1 = std::min(in.x_end(), last(out.x_end(), column_parity));
    for (int i = i0; i <= i1; ++i) {
        float const* src = in.row(i);
        // The matrix is const here, yet its row pointer is writable: const covers the matrix
        // object and not its samples.
        float* dst = out.row(2 * i + row_parity);
        for (int j = j0; j <= j1; ++j)
            dst[2 * j + column_parity] = src[j];
    }
}

// Prints only the geometry, no samples. The end coordinates are inclusive, hence the + 1 in the
// sizes: x from 1 to 3 is 3 wide.
void print_band(std::ostream& os, char const* label, Float_Matrix const& m) {
    os << label << "{tl: "
       << "(" << m.x_start() << ", " << m.y_start() << ")"
       << ", br: "
       << "(" << m.x_end() << ", " << m.y_end() << ")"
       << ", size: "
       << "(" << (m.x_end() - m.x_start() + 1) << " x " << (m.y_end() - m.y_start() + 1) << ")"
       << "}" << '\n';
}

void print_level(std::ostream& os, int number, Wavelet_Level const& level) {
    os << "   wavelet L" << number << ": " << '\n';
    print_band(os, "     LL: ", level.ll);
    print_band(os, "     LH: ", level.lh);
    print_band(os, "     HL: ", level.hl);
    print_band(os, "     HH: ", level.hh);
}

} // namespace

// The input must not be a band of out, because the bands are resized before the input rows are
// read.
void critically_sampled_4_4(Float_Matrix const& input, Wavelet_Level& out) {
    Rect const in = input.get_rect();
    // Rows whose taps fit, reduced to the even ones and halved; then the same for the columns.
    Rect const q = clamp_empty(Rect::subsample_y(supported_region(in, FILTER_VERTICAL, four_tap_range), 0));
    // The columns are derived from q, which still has the full input width, so b depends on both
    // passes. For input rows 0..9 the taps fit at rows 1..7; the even ones 2, 4, 6 become k =
    // 1..3, and the last of them reads rows 5..8.
    Rect const b = clamp_empty(Rect::subsample_x(supported_region(q, FILTER_HORIZONTAL, four_tap_range), 0));
    resize_bands(out, b);
    if (q.is_empty() || b.is_empty()) return;

    // The vertical pass's outputs, in blocks the calling thread keeps from one call to the next; the
    // passes' threads reach them through these references.
    thread_local Float_Matrix v_low_block, v_high_block;
    Float_Matrix& v_low = v_low_block;
    Float_Matrix& v_high = v_high_block;
    reuse_or_allocate(v_low, q);
    reuse_or_allocate(v_high, q);
    // Each iteration writes only row k of the two intermediates and only reads the input, so the
    // rows can be shared among threads without locking.
    int const q_rows0 = q.y, q_rows1 = q.last_y(), q_cols0 = q.x, q_cols1 = q.last_x();
#pragma omp parallel for schedule(static)
    for (int k = q_rows0; k <= q_rows1; ++k) {
        // Output row k stands for input row 2k, so its taps are rows 2k - 1 to 2k + 2; q admits
        // only those k for which all four exist.
        float const* s0 = input.row(2 * k - 1);
        float const* s1 = input.row(2 * k);
        float const* s2 = input.row(2 * k + 1);
        float const* s3 = input.row(2 * k + 2);
        float* low = v_low.row(k);
        float* high = v_high.row(k);
        for (int x = q_cols0; x <= q_cols1; ++x)
            four_tap_step(s0[x], s1[x], s2[x], s3[x], low[x], high[x]);
    }

    // The vertical loop must be complete before this pass, which reads its rows; the end of the
    // parallel loop waits for all its threads. Here too an iteration writes only its own row of
    // the two bands.
    int const b_rows0 = b.y, b_rows1 = b.last_y(), b_cols0 = b.x, b_cols1 = b.last_x();
    auto const horizontal = [&](Float_Matrix const& v, Float_Matrix const& low_band,
                                Float_Matrix const& high_band) {
#pragma omp parallel for schedule(static)
        for (int k = b_rows0; k <= b_rows1; ++k) {
            float const* s = v.row(k);
            float* low = low_band.row(k);
            float* high = high_band.row(k);
            for (int m = b_cols0; m <= b_cols1; ++m)
                four_tap_step(s[2 * m - 1], s[2 * m], s[2 * m + 1], s[2 * m + 2], low[m], high[m]);
        }
    };
    // The intermediate fixes the first letter of the band name and this pass the second, so v_low
    // gives ll and lh, and v_high gives hl and hh.
    horizontal(v_low, out.ll, out.lh);
    horizontal(v_high, out.hl, out.hh);
}

// Works like the critically sampled level but keeps every position, so output p is centred on
// input p and not on 2p. As there, the input must not be a band of out.
void overcomplete_4_4(Float_Matrix const& input, Wavelet_Level& out) {
    Rect const in = input.get_rect();
    Rect const v = clamp_empty(supported_region(in, FILTER_VERTICAL, four_tap_range));
    Rect const b = clamp_empty(supported_region(v, FILTER_HORIZONTAL, four_tap_range));
    resize_bands(out, b);
    if (v.is_empty() || b.is_empty()) return;

    // In blocks the calling thread keeps from one call to the next.
    thread_local Float_Matrix v_low, v_high;
    reuse_or_allocate(v_low, v);
    reuse_or_allocate(v_high, v);
    for (int p = v.y; p <= v.last_y(); ++p) {
        float const* s0 = input.row(p - 1);
        float const* s1 = input.row(p);
        float const* s2 = input.row(p + 1);
        float const* s3 = input.row(p + 2);
        float* low = v_low.row(p);
        float* high = v_high.row(p);
        for (int x = v.x; x <= v.last_x(); ++x)
            four_tap_step(s0[x], s1[x], s2[x], s3[x], low[x], high[x]);
    }
    // The processor is asked at run time because the eight-wide routine is built for AVX2 whatever
    // the rest targets; without it the scalar loop below does the whole row.
    bool const wide = cpu_has_avx2();
    for (int p = b.y; p <= b.last_y(); ++p) {
        float const* l = v_low.row(p);
        float const* h = v_high.row(p);
        float* ll = out.ll.row(p);
        float* lh = out.lh.row(p);
        float* hl = out.hl.row(p);
        float* hh = out.hh.row(p);
        int q = b.x;
        if (wide) {
            q = four_tap_row_avx2(l, ll, lh, b.x, b.last_x());
            // The returned position can be dropped: it depends only on the range, which is the
            // same as in the call above, so q already holds it for both rows.
            four_tap_row_avx2(h, hl, hh, b.x, b.last_x());
        }
        for (; q <= b.last_x(); ++q) {
            four_tap_step(l[q - 1], l[q], l[q + 1], l[q + 2], ll[q], lh[q]);
            four_tap_step(h[q - 1], h[q], h[q + 1], h[q + 2], hl[q], hh[q]);
        }
    }
}

// Taps two apart all share the parity of their position, so within one parity component they are
// neighbours. Position 5 needs 3, 5, 7 and 9, which are entries 1 to 4 of the odd component,
// exactly the taps of its entry 2.
void overcomplete_4_4_dilated(Float_Matrix const& input, Wavelet_Level& out) {
    Rect const in = input.get_rect();
    // Each parity component needs three samples along each axis.
    constexpr int min_samples = 6;
    if (in.width < min_samples || in.height < min_samples) {
        // Two samples are lost before and four after, hence the start + 2 and the size - 6. A
        // width of 5 gives -1, which resize_bands turns into 0.
        resize_bands(out, Rect{in.x + 2, in.y + 2, in.width - min_samples, in.height - min_samples});
        return;
    }
    // (x parity, y parity): (0, 0), (0, 1), (1, 0), (1, 1).
    constexpr int parities[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    // The order of the parities matters: parts 0 to 3 become a, b, c and d of
    // interleave_polyphase, so part 1, with even x and odd y, has to be the one for odd rows and
    // even columns.
    Wavelet_Level parts[4];
    for (int i = 0; i < 4; ++i) {
        int const xp = parities[i][0], yp = parities[i][1];
        Float_Matrix component(Rect::subsample(in, xp, yp));
        extract_polyphase(input, component, xp, yp);
        overcomplete_4_4(component, parts[i]);
    }
    interleave_polyphase(parts[0].ll, parts[1].ll, parts[2].ll, parts[3].ll, out.ll);
    interleave_polyphase(parts[0].lh, parts[1].lh, parts[2].lh, parts[3].lh, out.lh);
    interleave_polyphase(parts[0].hl, parts[1].hl, parts[2].hl, parts[3].hl, out.hl);
    interleave_polyphase(parts[0].hh, parts[1].hh, parts[2].hh, parts[3].hh, out.hh);
}

void interleave_polyphase(Float_Matrix const& a, Float_Matrix const& b, Float_Matrix const& c,
                          Float_Matrix const& d, Float_Matrix& out) {
    if (a.get_rect().is_empty() || d.get_rect().is_empty()) {
        out.resize(clamp_empty(Rect{2 * a.x_start(), 2 * a.y_start(), 0, 0}));
        return;
    }
    // Looking at a and d is enough for the extent, since a has the even rows and columns and d the
    // odd ones. If both cover x 1..2, a lands on 2 and 4, d on 3 and 5, and the merged range is
    // 2..5.
    int const x0 = std::min(2 * a.x_start(), 2 * d.x_start() + 1),
              x1 = std::max(2 * a.x_end(), 2 * d.x_end() + 1);
    int const y0 = std::min(2 * a.y_start(), 2 * d.y_start() + 1),
              y1 = std::max(2 * a.y_end(), 2 * d.y_end() + 1);
    out.resize(Rect::from_corners(x0, y0, x1, y1));
    place_component(a, out, 0, 0);
    // The row parity comes first here, while extract_polyphase takes the x parity first; swapping
    // them would exchange b and c.
    place_component(b, out, 1, 0);
    place_component(c, out, 0, 1);
    place_component(d, out, 1, 1);
}

void extract_polyphase(Float_Matrix const& source, Float_Matrix const& destination, int x_parity,
                       int y_parity) {
    // The destination's region drives the loop, so the caller must size it such that every 2i +
    // y_parity and 2j + x_parity lies inside the source.
    for (int i = destination.y_start(); i <= destination.y_end(); ++i) {
        float const* src = source.row(2 * i + y_parity);
        float* dst = destination.row(i);
        for (int j = destination.x_start(); j <= destination.x_end(); ++j)
            dst[j] = src[2 * j + x_parity];
    }
}

void decimate_level(Wavelet_Level const& in, Wavelet_Level& out) {
    // A band over x 1..7 keeps positions 2, 4 and 6, stored at 1..3 of the half-resolution grid.
    auto const decimate = [](Float_Matrix const& band, Float_Matrix& result) {
        Float_Matrix const source = band; // in and out may be one level
        Rect const region = source.get_rect();
        if (region.is_empty()) {
            result = Float_Matrix();
            result.resize(clamp_empty(Rect::subsample(region, 0, 0)));
            return;
        }
        // The result's own block when nothing else holds it (source does when they are one band).
        reuse_or_allocate(result, clamp_empty(Rect::subsample(region, 0, 0)));
        extract_polyphase(source, result, 0, 0);
    };
    decimate(in.ll, out.ll);
    decimate(in.hl, out.hl);
    decimate(in.lh, out.lh);
    decimate(in.hh, out.hh);
}

void overcomplete_using_filters(Float_Matrix const& input, Filter const& lpf, Filter const& hpf,
                                Wavelet_Level& out) {
    // Works on a copy because set_direction changes the filter, and each of the two filters is
    // needed in both directions.
    auto const along = [](Filter const& f, int direction) {
        Filter copy = f;
        copy.set_direction(direction);
        return copy;
    };
    Filter const x_lpf = along(lpf, FILTER_HORIZONTAL), x_hpf = along(hpf, FILTER_HORIZONTAL);
    Filter const y_lpf = along(lpf, FILTER_VERTICAL), y_hpf = along(hpf, FILTER_VERTICAL);
    auto const filtered = [](Filter const& f, Float_Matrix const& in) {
        Float_Matrix result = new_matrix(f.output_bounds(in.get_rect()));
        f.apply(in, result);
        return result;
    };
    Float_Matrix const x_low = filtered(x_lpf, input);
    Float_Matrix const x_high = filtered(x_hpf, input);
    // The x pass is already done, so the y filter chosen here supplies the first letter of the
    // band and the x intermediate the second.
    out.ll = filtered(y_lpf, x_low);
    out.lh = filtered(y_lpf, x_high);
    out.hl = filtered(y_hpf, x_low);
    out.hh = filtered(y_hpf, x_high);
}

void critically_sampled_using_filters(Float_Matrix const& input, Filter lpf, Filter hpf, Wavelet_Level& out) {
    Wavelet_Level full;
    overcomplete_using_filters(input, lpf, hpf, full);
    decimate_level(full, out);
}

Wavelet_Transform::Wavelet_Transform() = default;
Wavelet_Transform::~Wavelet_Transform() = default;

void Wavelet_Transform::reset(int level_count) {
    num_levels = level_count;
    levels = std::array<Wavelet_Level, 3>{};
}

void Wavelet_Transform::keep_two_levels() {
    // The early return keeps the bands of levels 1 and 2, so a repeated two-level fill can reuse
    // their storage. It relies on levels[2] being empty whenever num_levels is 2, which reset and
    // this method both maintain.
    if (num_levels == 2) return;
    num_levels = 2;
    levels[2] = Wavelet_Level{};
}

void Wavelet_Transform::create(Float_Matrix const& image, int type, int sampling_kind, int level_count) {
    wavelet_type = type;
    sampling = sampling_kind;
    switch (sampling_kind) {
    case SAMPLING_NONE:
        reset(2);
        return;
    case CRITICAL_SAMPLING:
        if (level_count == 2) {
            keep_two_levels();
            critically_sampled_4_4(image, levels[0]);
            critically_sampled_4_4(levels[0].ll, levels[1]);
        } else if (level_count == 3) {
            // Unlike the two-level case this starts from fresh bands, and it sets num_levels to 3
            // so that printing includes the third level.
            reset(3);
            critically_sampled_4_4(image, levels[0]);
            // Each level sees the ll of the one before, which is not rescaled: a constant image
            // grows by 8 * 8 = 64 per level, so by 262144 after three.
            critically_sampled_4_4(levels[0].ll, levels[1]);
            critically_sampled_4_4(levels[1].ll, levels[2]);
        } else {
            VMK_RAISE(ERR_UNIMPLEMENTED, "critical sampling takes 2 or 3 levels");
        }
        return;
    case L2_OVERCOMPLETE:
        keep_two_levels();
        critically_sampled_4_4(image, levels[0]);
        // Level 1 is already halved, so adjacent taps suffice here and level 2 stays on the
        // half-resolution grid.
        overcomplete_4_4(levels[0].ll, levels[1]);
        return;
    case FULL_OVERCOMPLETE:
        keep_two_levels();
        overcomplete_4_4(image, levels[0]);
        // Level 1 was not decimated, so the taps must lie two apart to span the same image
        // distance as they do on a halved level.
        overcomplete_4_4_dilated(levels[0].ll, levels[1]);
        return;
    default:
        VMK_RAISE(ERR_UNIMPLEMENTED, "unknown sampling kind");
    }
}

void Wavelet_Transform::create_using_reference(Float_Matrix const& image, int type, int sampling_kind) {
    wavelet_type = type;
    sampling = sampling_kind;
    // The filters are fetched before the sampling kind is examined, so even SAMPLING_NONE goes
    // through both lookups.
    Filter const lpf = get_lpf(type);
    Filter const hpf = get_hpf(type);
    switch (sampling_kind) {
    case SAMPLING_NONE:
        reset(2);
        return;
    case CRITICAL_SAMPLING:
        keep_two_levels();
        critically_sampled_using_filters(image, lpf, hpf, levels[0]);
        critically_sampled_using_filters(levels[0].ll, lpf, hpf, levels[1]);
        return;
    case L2_OVERCOMPLETE:
        keep_two_levels();
        critically_sampled_using_filters(image, lpf, hpf, levels[0]);
        overcomplete_using_filters(levels[0].ll, lpf, hpf, levels[1]);
        return;
    default:
        VMK_RAISE(ERR_UNIMPLEMENTED, "sampling kind without a reference form");
    }
}

void Wavelet_Transform::legacy_create_from_file(std::string const& path) {
    IO::File_Reader reader(path.c_str());
    std::uint8_t code = 0;
    reader.raw_read(&code, 1);
    constexpr int sampling_of_code[] = {CRITICAL_SAMPLING, L2_OVERCOMPLETE, FULL_OVERCOMPLETE};
    // This check has to precede the lookup, as the table has only three entries, and the first
    // assignment, so that a rejected code leaves the transform as it was.
    if (code > 2) VMK_RAISE(ERR_UNIMPLEMENTED, "unknown sampling code in the legacy wavelet file");
    sampling = sampling_of_code[code];
    // No wavelet type is read from the file, so the type is set here.
    wavelet_type = SYMMETRIC_4_4;
    keep_two_levels();
    for (Wavelet_Level* level : {&levels[0], &levels[1]}) {
        // The reads must stay in this sequence, which is not the order of the members in
        // Wavelet_Level, because each one continues where the last stopped.
        level->ll = legacy_io::read_float_matrix(reader);
        level->lh = legacy_io::read_float_matrix(reader);
        level->hl = legacy_io::read_float_matrix(reader);
        level->hh = legacy_io::read_float_matrix(reader);
    }
}

bool Wavelet_Transform::is_valid() const {
    Float_Matrix const& hh = levels[0].hh;
    // Zero passes on purpose of the comparison: an image too small for the taps leaves empty
    // bands, and the transform still counts as filled.
    return hh.width() >= 0 && hh.height() >= 0;
}

std::ostream& operator<<(std::ostream& os, Wavelet_Transform const& transform) {
    os << " {wavelet transform, sampling=" << sampling_kind_name(transform.sampling) << "}" << '\n';
    print_level(os, 1, transform.levels[0]);
    print_level(os, 2, transform.levels[1]);
    // Levels 1 and 2 are printed whatever they hold; the third appears only when num_levels says
    // it was filled.
    if (transform.num_levels == 3) print_level(os, 3, transform.levels[2]);
    return os;
}
