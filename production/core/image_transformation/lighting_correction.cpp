#include "core/image_transformation/lighting_correction.hpp"

#include <cmath>
#include <tuple>
#include <utility>

#include "core/general/exception.hpp"

using Rect = Rect_Generic<int>;

char const* lighting_correction_type_name(int type) {
    switch (type) {
    case no_correction:
        return "no_correction";
    case global_correction_1:
        return "global_correction_1";
    case global_correction_2:
        return "global_correction_2";
    case global_correction_3:
        return "global_correction_3";
    case global_correction_4:
        return "global_correction_4";
    case global_correction_8:
        return "global_correction_8";
    case lp_ratio_4:
        return "lp_ratio_4";
    default:
        return "unknown";
    }
}

namespace lighting_correction {

namespace {

// Maxima start here, so no brightness factor exceeds 255 / 64.
constexpr float maxima_floor = 64.0f;
constexpr float full_scale_value = 255.0f;

// The fixed region of type 1, relative to the window origin.
constexpr int contrast_first_row = 10;
constexpr int contrast_last_row = 26;
constexpr int contrast_left_column = 5;
constexpr int contrast_right_column = 12;
constexpr int contrast_half_width = 7;
constexpr float contrast_reciprocal_count = 0.008403362f; // 1 / (7 * 17)
constexpr float contrast_threshold = 12.0f;
constexpr float contrast_low_gain = 3.0f;
constexpr float contrast_target = 36.0f;

// Targets of the least-squares gains of type 8.
constexpr float deviation_target = 15.0f;
constexpr float mean_target = 130.0f;

constexpr float low_pass_shift = 3.0f;

constexpr double contrast_scale_numerator = 0.0172;
constexpr double contrast_scale_epsilon = 5e-7;

// The last column (row) of the left (top) part: the window's midpoint, truncating toward zero.
int midpoint(int start, int length) {
    return (2 * start + length - 1) / 2;
}

float contrast_gain(Float_Matrix const& image, int x, int y) {
    float sum = 0.0f;
    float squares = 0.0f;
    for (int row = y + contrast_first_row; row <= y + contrast_last_row; ++row) {
        float const* p = image.row(row) + x;
        for (int c = 0; c < contrast_half_width; ++c) {
            float const v = p[c];
            sum += v;
            squares += v * v;
        }
    }
    float const m = sum * contrast_reciprocal_count;
    float const q = squares * contrast_reciprocal_count;
    float const s = std::sqrt((0.5f - m * m) + q);
    return s < contrast_threshold ? contrast_low_gain : contrast_target / s;
}

// The two maxima of a region split by a predicate on (column, row) relative to the window origin.
template <class First_Part>
correction_t split_brightness(Float_Matrix const& image, int x, int y, Rect const& region, First_Part first) {
    float maxima[2] = {maxima_floor, maxima_floor};
    for (int j = region.y; j <= region.last_y(); ++j) {
        float const* p = image.row(y + j) + x;
        for (int i = region.x; i <= region.last_x(); ++i) {
            float& m = maxima[first(i, j) ? 0 : 1];
            if (p[i] > m) m = p[i];
        }
    }
    return correction_t{{full_scale_value / maxima[0], full_scale_value / maxima[1]}};
}

// The mean m and the mean absolute deviation d of the columns x0..x1 over the rows of region.
std::pair<float, float> mean_and_deviation(Float_Matrix const& image, int x0, int x1, Rect const& region) {
    float const count = float(x1 - x0 + 1) * float(region.height);
    float sum = 0.0f;
    for (int j = region.y; j <= region.last_y(); ++j)
        for (int i = x0; i <= x1; ++i)
            sum += image(j, i);
    float const m = sum / count;
    float deviation = 0.0f;
    for (int j = region.y; j <= region.last_y(); ++j)
        for (int i = x0; i <= x1; ++i)
            deviation += std::fabs(image(j, i) - m);
    return {m, deviation / count};
}

struct region_moments {
    float count;
    float mean;
    float mean_square;
};

region_moments moments(Float_Matrix const& image, Rect const& region) {
    float const count = float(region.width) * float(region.height);
    float sum = 0.0f;
    float squares = 0.0f;
    for (int j = region.y; j <= region.last_y(); ++j)
        for (int i = region.x; i <= region.last_x(); ++i) {
            float const v = image(j, i);
            sum += v;
            squares += v * v;
        }
    return {count, sum / count, squares / count};
}

template <class Op> void for_each_element(Float_Matrix const& image, Op op) {
    for (int j = image.y_start(); j <= image.y_end(); ++j) {
        float* p = image.row(j);
        for (int i = image.x_start(); i <= image.x_end(); ++i)
            op(p[i], j, i);
    }
}

} // namespace

int choose_lighting_correction_index(int type, Rect const& window, int px, int py) {
    switch (type) {
    case no_correction:
    case global_correction_2:
        return 0;
    case global_correction_1:
        return px > 2 ? 1 : 0;
    case global_correction_3:
        return midpoint(window.x, window.width) / 4 < px ? 1 : 0;
    case global_correction_4:
        return midpoint(window.y, window.height) / 4 < py ? 1 : 0;
    default:
        VMK_RAISE(ERR_UNIMPLEMENTED, lighting_correction_type_name(type));
    }
}

correction_t compute_global_correction_1(Float_Matrix const& image, int x, int y) {
    return correction_t{{contrast_gain(image, x + contrast_left_column, y),
                         contrast_gain(image, x + contrast_right_column, y)}};
}

correction_t compute_global_correction_2(Float_Matrix const& image, int x, int y, Rect const& region) {
    correction_t const c = split_brightness(image, x, y, region, [](int, int) { return true; });
    return correction_t{{c.value[0], c.value[0]}};
}

correction_t compute_global_correction_3(Float_Matrix const& image, int x, int y, Rect const& window,
                                         Rect const& region) {
    int const last_left = midpoint(window.x, window.width);
    return split_brightness(image, x, y, region, [=](int i, int) { return i <= last_left; });
}

correction_t compute_global_correction_4(Float_Matrix const& image, int x, int y, Rect const& window,
                                         Rect const& region) {
    int const last_top = midpoint(window.y, window.height);
    return split_brightness(image, x, y, region, [=](int, int j) { return j <= last_top; });
}

correction_t compute_global_correction_8(Float_Matrix const& image, Rect const& region) {
    int const half = region.width / 2;
    // Columns of the two halves; an empty half keeps the neutral gain.
    std::pair<int, int> const halves[2] = {{region.x, region.x + half - 1},
                                           {region.x + half, region.x + region.width - 1}};
    float d[2] = {0.0f, 0.0f};
    float m[2] = {0.0f, 0.0f};
    bool defined[2];
    for (int h = 0; h < 2; ++h) {
        bool const present = halves[h].second >= halves[h].first && region.height > 0;
        if (present)
            std::tie(m[h], d[h]) = mean_and_deviation(image, halves[h].first, halves[h].second, region);
        // A half whose values are all 0 makes its column of the system zero: its gain is undefined.
        defined[h] = present && d[h] * d[h] + m[h] * m[h] != 0.0f;
    }

    // Rows (d_left, 0), (m_left, 0), (0, d_right), (0, m_right) against (15, 130, 15, 130). An undefined
    // half gets the equation g = 1 instead, so that its zero column cannot spoil the other half's gain.
    Float_Matrix a(2, 4);
    Array<float> b(4);
    for (int h = 0; h < 2; ++h) {
        int const r = 2 * h;
        a(r, h) = defined[h] ? d[h] : 1.0f;
        a(r + 1, h) = defined[h] ? m[h] : 0.0f;
        a(r, 1 - h) = 0.0f;
        a(r + 1, 1 - h) = 0.0f;
        b[r] = defined[h] ? deviation_target : 1.0f;
        b[r + 1] = defined[h] ? mean_target : 0.0f;
    }
    Array<float> const g = solve_least_squares(a, b);
    return correction_t{{g[0], g[1]}};
}

void divide_by_low_pass(Float_Matrix const& image, Filter const& filter) {
    for_each_element(image, [](float& v, int, int) { v += low_pass_shift; });
    Float_Matrix low(image.get_rect());
    filter.apply(image, low);
    for_each_element(image, [&](float& v, int j, int i) { v /= low(j, i); });
}

void subtract_region_mean(Float_Matrix const& image, Rect const& region) {
    if (region.is_empty()) return;
    float const mean = moments(image, region).mean;
    for_each_element(image, [=](float& v, int, int) { v -= mean; });
}

void apply_lp_ratio(Float_Matrix const& image, std::shared_ptr<Filter> const& filter, Rect const& region) {
    divide_by_low_pass(image, *filter);
    subtract_region_mean(image, region);
}

correction_t contrast_scale(Float_Matrix const& image, Rect const& region) {
    if (region.is_empty()) return correction_t{};
    region_moments const r = moments(image, region);
    float const variance = std::fabs(r.mean_square - r.mean * r.mean);
    float const root = float(std::sqrt(double(variance) + contrast_scale_epsilon));
    float const s = float(contrast_scale_numerator / double(root));
    return correction_t{{s, s}};
}

Array<float> solve_least_squares(Float_Matrix const& a, Array<float> const& b) {
    int const rows = a.height();
    int const columns = a.width();
    Float_Matrix normal(columns, columns);
    Array<float> rhs(columns);
    for (int i = 0; i < columns; ++i) {
        for (int k = 0; k < columns; ++k) {
            float sum = 0.0f;
            for (int r = 0; r < rows; ++r)
                sum += a(r, i) * a(r, k);
            normal(i, k) = sum;
        }
        float sum = 0.0f;
        for (int r = 0; r < rows; ++r)
            sum += a(r, i) * b[r];
        rhs[i] = sum;
    }
    return solve_linear_system(normal, rhs);
}

Array<float> solve_linear_system(Float_Matrix const& n_in, Array<float> const& v_in) {
    int const n = n_in.width();
    Float_Matrix m = n_in.clone();
    Array<float> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = v_in[i];

    for (int k = 0; k < n; ++k) {
        int pivot = k;
        for (int r = k + 1; r < n; ++r)
            if (std::fabs(m(r, k)) > std::fabs(m(pivot, k))) pivot = r;
        if (pivot != k) {
            for (int j = k; j < n; ++j)
                std::swap(m(k, j), m(pivot, j));
            std::swap(v[k], v[pivot]);
        }
        for (int r = k + 1; r < n; ++r) {
            float const f = m(r, k) / m(k, k);
            for (int j = k + 1; j < n; ++j)
                m(r, j) -= f * m(k, j);
            v[r] -= f * v[k];
        }
    }

    Array<float> x(n);
    for (int i = n - 1; i >= 0; --i) {
        float rest = v[i];
        for (int j = i + 1; j < n; ++j)
            rest -= m(i, j) * x[j];
        x[i] = rest / m(i, i);
    }
    return x;
}

} // namespace lighting_correction
