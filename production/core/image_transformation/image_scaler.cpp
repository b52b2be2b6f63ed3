#include "core/image_transformation/image_scaler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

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
    int const first_col = region.x, last_col = region.last_x();

#pragma omp parallel for schedule(static)
    for (int y = first_row; y <= last_row; ++y) {
        float const v = (float(y) + (-t.y)) * ky;
        float px = (S * v) + (centre.x + C * k0);
        float py = (C * v) + (centre.y - S * k0);
        T* dst = fine.row(y);
        for (int x = first_col; x <= last_col; ++x) {
            px += step_x;
            py += step_y;
            // Written as the inside test, so that a position that is not a number also counts as outside.
            if (!(px > lo_x && px < hi_x && py > lo_y && py < hi_y)) {
                dst[x] = static_cast<T>(out_of_input_value);
                continue;
            }
            // Floor, not truncation: inputs may lie at negative coordinates, where truncation would take
            // the neighbour on the wrong side and could reach past the input's last column or row.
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
            store(dst[x], sum);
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

} // namespace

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
    for (int y = out.y; y <= out.last_y(); ++y) {
        int const yi = row(y), yi1 = std::min(yi + 1, in.last_y());
        float const fy = fraction[y];
        float const* r0 = smoothed.row(yi);
        float const* r1 = smoothed.row(yi1);
        float* dst = output.row(y);
        for (int x = out.x; x <= out.last_x(); ++x) {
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
