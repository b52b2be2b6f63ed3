#include "core/image_transformation/batch_lighting_correction.hpp"
#include "core/image_transformation/cpu_features.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/general/exception.hpp"

using Rect = Rect_Generic<int>;

namespace lighting_correction {

namespace {

constexpr float brightness_floor = 64.0f;
constexpr float full_scale = 255.0f;

// The elements global_correction_1 reads, relative to the window origin: rows 10 to 26, columns 5 to 18.
constexpr Rect correction_1_reach{5, 10, 14, 17};

// The maximum of `floor` and the elements of rows y0 .. y1, columns x0 .. x1 of the image, L elements of a
// row at a time. A row of at least L elements is covered by loads of L that may overlap at its end; a
// narrower one by lanes of L / 2 down to 4, then one element at a time. An element joins a lane only when
// it is greater than the lane's value, as in the general loop, so a NaN never wins and the maximum is the
// same float whatever the grouping.
template <int L> struct max_lanes {
    typedef float floats __attribute__((vector_size(4 * L)));

    static void fold(floats& m, float const* p) {
        floats v;
        std::memcpy(&v, p, sizeof v);
        m = v > m ? v : m;
    }

    static float region(Float_Matrix const& image, int x0, int x1, int y0, int y1, float floor) {
        int const width = x1 - x0 + 1;
        if (width < L) {
            if constexpr (L > 4) return max_lanes<L / 2>::region(image, x0, x1, y0, y1, floor);
            float best = floor;
            for (int y = y0; y <= y1; ++y) {
                float const* const p = image.row(y);
                for (int x = x0; x <= x1; ++x)
                    if (p[x] > best) best = p[x];
            }
            return best;
        }
        floats m = floats{} + floor;
        for (int y = y0; y <= y1; ++y) {
            float const* const p = image.row(y) + x0;
            for (int i = 0; i + L < width; i += L)
                fold(m, p + i);
            fold(m, p + width - L);
        }
        float lanes[L];
        std::memcpy(lanes, &m, sizeof lanes);
        float best = floor;
        for (float const v : lanes)
            if (v > best) best = v;
        return best;
    }
};

__attribute__((target("avx2"), flatten)) float region_max_wide(Float_Matrix const& image, int x0, int x1,
                                                               int y0, int y1) {
    return max_lanes<8>::region(image, x0, x1, y0, y1, brightness_floor);
}

// The maximum of the floor and the elements of B's columns x0 .. x1 and rows y0 .. y1 (relative to the
// window at (x, y)).
float region_max(Float_Matrix const& image, int x, int y, int x0, int x1, int y0, int y1) {
    if (cpu_has_avx2()) return region_max_wide(image, x + x0, x + x1, y + y0, y + y1);
    return max_lanes<4>::region(image, x + x0, x + x1, y + y0, y + y1, brightness_floor);
}

// global_correction_2 and 3 as the maxima of B, or of its columns up to and after the last column of
// the window's left half.
correction_t brightness_2(Float_Matrix const& image, int x, int y, Rect const& region) {
    float const f =
        full_scale / region_max(image, x, y, region.x, region.last_x(), region.y, region.last_y());
    return correction_t{{f, f}};
}

correction_t brightness_3(Float_Matrix const& image, int x, int y, Rect const& window, Rect const& region) {
    // The last column of the left half: the window's midpoint, truncating toward zero.
    int const last_left = (2 * window.x + window.width - 1) / 2;
    float const left =
        region_max(image, x, y, region.x, std::min(region.last_x(), last_left), region.y, region.last_y());
    float const right = region_max(image, x, y, std::max(region.x, last_left + 1), region.last_x(), region.y,
                                   region.last_y());
    return correction_t{{full_scale / left, full_scale / right}};
}

// The maximum of the floor and every element of rows Y .. Y + H - 1, columns X .. X + W - 1 of the window
// at (x, y), with the loops laid out for the region's size.
template <int X, int Y, int W, int H>
__attribute__((target("avx2"), flatten)) float fixed_region_max_wide(Float_Matrix const& image, int x,
                                                                     int y) {
    return max_lanes<8>::region(image, x + X, x + X + W - 1, y + Y, y + Y + H - 1, brightness_floor);
}

template <int X, int Y, int W, int H> correction_t fixed_correction(Float_Matrix const& image, int x, int y) {
    float const m = cpu_has_avx2() ? fixed_region_max_wide<X, Y, W, H>(image, x, y)
                                 : max_lanes<4>::region(image, x + X, x + X + W - 1, y + Y, y + Y + H - 1,
                                                        brightness_floor);
    float const f = full_scale / m;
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
        return brightness_2(image, x, y, region);
    }
    case global_correction_3:
        return brightness_3(image, x, y, window, region);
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
