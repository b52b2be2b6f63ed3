#include "core/image_transformation/batch_lighting_correction.hpp"

#include <cstdint>

#include "core/general/exception.hpp"

using Rect = Rect_Generic<int>;

namespace lighting_correction {

namespace {

constexpr float brightness_floor = 64.0f;
constexpr float full_scale = 255.0f;

// The elements global_correction_1 reads, relative to the window origin: rows 10 to 26, columns 5 to 18.
constexpr Rect correction_1_reach{5, 10, 14, 17};

// Four lanes of maxima. A lane keeps its value unless an element is greater, as the general loop does, so
// a NaN element never wins and the result does not depend on how elements are grouped into lanes.
using lanes = float __attribute__((vector_size(16)));
constexpr std::uintptr_t lane_bytes = 16;

inline float lanes_max(lanes m) {
    float best = m[0];
    for (int i = 1; i < 4; ++i)
        if (m[i] > best) best = m[i];
    return best;
}

// The maximum of the floor and every element of rows Y .. Y + H - 1, columns X .. X + W - 1 of the window
// at (x, y). Each row is scanned with scalar maxima up to its first 16-byte-aligned element, then four
// elements at a time, then scalar after the last full group of four.
template <int X, int Y, int W, int H> float fixed_region_max(Float_Matrix const& image, int x, int y) {
    lanes m = {brightness_floor, brightness_floor, brightness_floor, brightness_floor};
    float scalar = brightness_floor;
#pragma GCC unroll 32
    for (int j = 0; j < H; ++j) {
        float const* p = image.row(y + Y + j) + x + X;
        float const* const end = p + W;
        while (p < end && (reinterpret_cast<std::uintptr_t>(p) % lane_bytes) != 0) {
            if (*p > scalar) scalar = *p;
            ++p;
        }
        for (; end - p >= 4; p += 4) {
            lanes const v = *reinterpret_cast<lanes const*>(p);
            m = v > m ? v : m;
        }
        for (; p < end; ++p)
            if (*p > scalar) scalar = *p;
    }
    float const vector_max = lanes_max(m);
    return vector_max > scalar ? vector_max : scalar;
}

template <int X, int Y, int W, int H> correction_t fixed_correction(Float_Matrix const& image, int x, int y) {
    float const f = full_scale / fixed_region_max<X, Y, W, H>(image, x, y);
    return correction_t{{f, f}};
}

// Whether every element the correction reads lies inside the window plus one column and one row, which
// is what the fit test of a candidate window guarantees to lie inside the image.
bool reads_inside_window(int type, Rect const& window, Rect const& region) {
    Rect reach;
    switch (type) {
    case global_correction_1:
        reach = correction_1_reach;
        break;
    case global_correction_2:
    case global_correction_3:
    case global_correction_4:
        if (region.is_empty()) return true;
        reach = region;
        break;
    default:
        return true;
    }
    return reach.x >= 0 && reach.y >= 0 && reach.last_x() <= window.width && reach.last_y() <= window.height;
}

} // namespace

namespace detail {

bool fixed_region_correction_2(Float_Matrix const& image, int x, int y, Rect const& region,
                               correction_t& out) {
    if (region == Rect{0, 0, 24, 24})
        out = fixed_correction<0, 0, 24, 24>(image, x, y);
    else if (region == Rect{9, 11, 12, 22})
        out = fixed_correction<9, 11, 12, 22>(image, x, y);
    else if (region == Rect{11, 11, 12, 22})
        out = fixed_correction<11, 11, 12, 22>(image, x, y);
    else if (region == Rect{11, 18, 10, 15})
        out = fixed_correction<11, 18, 10, 15>(image, x, y);
    else if (region == Rect{12, 12, 8, 11})
        out = fixed_correction<12, 12, 8, 11>(image, x, y);
    else if (region == Rect{13, 11, 12, 22})
        out = fixed_correction<13, 11, 12, 22>(image, x, y);
    else
        return false;
    return true;
}

correction_t correction_values(Float_Matrix const& image, int x, int y, int type, Rect const& window,
                               Rect const& region) {
    switch (type) {
    case no_correction:
        return correction_t{};
    case global_correction_1:
        return compute_global_correction_1(image, x, y);
    case global_correction_2: {
        correction_t fixed;
        if (fixed_region_correction_2(image, x, y, region, fixed)) return fixed;
        return compute_global_correction_2(image, x, y, region);
    }
    case global_correction_3:
        return compute_global_correction_3(image, x, y, window, region);
    case global_correction_4:
        return compute_global_correction_4(image, x, y, window, region);
    default:
        VMK_RAISE_IN(ERR_UNIMPLEMENTED, "compute_correction_values", lighting_correction_type_name(type));
    }
}

Array<correction_t> candidate_correction_values(Float_Matrix const& image, Array<Candidate> const& candidates,
                                                int type, Rect const& window, Rect const& region) {
    Array<correction_t> result(candidates.size());
    bool const readable = reads_inside_window(type, window, region);
    for (int i = 0; i < candidates.size(); ++i) {
        Candidate const& c = candidates[i];
        // 64-bit origins: a window far outside the image fails the test instead of wrapping into it.
        std::int64_t const scale = std::int64_t(1) << c.resolution;
        std::int64_t const x = std::int64_t(c.x) * scale;
        std::int64_t const y = std::int64_t(c.y) * scale;
        bool const fits = x >= image.x_start() && y >= image.y_start() && x + window.width <= image.x_end() &&
                          y + window.height <= image.y_end();
        result[i] = fits && readable ? correction_values(image, int(x), int(y), type, window, region)
                                     : correction_t{};
    }
    return result;
}

} // namespace detail

} // namespace lighting_correction
