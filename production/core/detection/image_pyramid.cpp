/*
 * Computes the scaled copies of one image on demand and keeps their buffers for later searches.
 * prepare fixes the level range and clears the computed flags; a getter then calls compute_level,
 * which recursively computes the source level, back to level 0, and halves, doubles or rescales
 * it. Each level carries three rectangles along this path: the part handed to callers, the part
 * computed from image data, and the whole image's extent at that scale. Elements outside the data
 * are filled before the level counts as computed.
 */
#include "core/detection/image_pyramid.hpp"

#include <algorithm>
#include <cmath>

namespace {

using Rect = Rect_Generic<int>;

// Row 0 of the filter table for a set without models.
int initial_row(Detection_Model_Set const* models) {
    return models ? models->get_initial_lpf() : 0;
}
int down_row(Detection_Model_Set const* models) {
    return models ? models->get_down_lpf() : 0;
}

template <class T> bool covers(Ranged_Array<T> const& a, int first, int last) {
    // A wider existing range is accepted too, so a search over fewer levels keeps the arrays and
    // their buffers.
    return a.start() <= first && a.end() >= last;
}

} // namespace

Image_Pyramid::Image_Pyramid(Detection_Model_Set const* models)
    : models_(models), filter_(boost::shared_ptr<Filter_5>(new Filter_5(initial_row(models)))),
      scaler_(down_row(models), 1) {}

Image_Pyramid::~Image_Pyramid() = default;

Rect_Generic<int> Image_Pyramid::add_margins(Rect_Generic<int> const& r) const {
    auto const [w, h] = models_->get_max_window();
    // With a largest window 20 wide, a rectangle 100 wide gains 23 on the left and 26 on the
    // right, 149 in all.
    int const left = w / 2 + 13, top = h / 2 + 13, right = w / 2 + 16, bottom = h / 2 + 16;
    return Rect{r.x - left, r.y - top, r.width + left + right, r.height + top + bottom};
}

Rect_Generic<int> Image_Pyramid::remove_margins(Rect_Generic<int> const& r) const {
    auto const [w, h] = models_->get_max_window();
    // These must match the amounts in add_margins, because compute_level and get_level_interior
    // rely on taking off exactly what was added.
    int const left = w / 2 + 13, top = h / 2 + 13, right = w / 2 + 16, bottom = h / 2 + 16;
    return Rect{r.x + left, r.y + top, r.width - left - right, r.height - top - bottom};
}

void Image_Pyramid::prepare(boost::shared_ptr<Image> const& image, detection_parameters_t const& parameters) {
    Pyramid_Search_Region region = parameters.search_region;
    if (!region.is_set()) {
        auto const [w, h] = models_->get_min_window();
        region.restrict(image->get_rect(), w, h, 0.0f, 1.0f);
    }
    int const lo = region.start_level(), hi = region.end_level();
    // Every positive level is computed from level 0, so level 0 is always in the range.
    if (hi < lo) {
        first_ = 0;
        last_ = 0;
    } else if (lo >= 1) {
        first_ = 0;
        last_ = hi;
    } else {
        first_ = lo;
        last_ = std::max(hi, 0);
    }
    if (!covers(levels, first_, last_)) levels = Ranged_Array<Float_Matrix>(first_, last_);
    if (!covers(computed, first_, last_)) computed = Ranged_Array<bool>(first_, last_);
    if (!covers(level_rects, first_, last_)) level_rects = Ranged_Array<Rect>(first_, last_);
    if (!covers(data_rects_, first_, last_)) data_rects_ = Ranged_Array<Rect>(first_, last_);
    if (!covers(footprints_, first_, last_)) footprints_ = Ranged_Array<Rect>(first_, last_);
    // Reused arrays still hold the flags of the previous image.
    computed.fill(false);
    // Level numbers repeat from image to image, so without this reset compute_level could take the
    // previous image's smoothed source for the new one's.
    smoothed_level_ = no_level;
    image_ = image;
    region_ = region;
}

void Image_Pyramid::release_image() {
    // Level 0 is read from this image, so it has to be computed before the release.
    image_.reset();
}

int Image_Pyramid::get_source_level(int k) const {
    int const n = region_.get_lpo();
    int const m = region_.start_level();
    // The scaler changes a resolution by less than a factor of 2 in one step, so a level more than one
    // octave larger than the image is the doubling of the level one octave smaller.
    if (k < -n) return k + n;
    if (k < n) return 0;
    // Multiples of n are plain halvings of the level one octave before: with n = 4, level 4 comes
    // from 0 and level 8 from 4.
    if (k % n == 0) return k - n;
    // With n = 4 and m = 6, level 9 comes from 8, because level 5 lies below the searched range
    // and would be computed just for it. Level 10 comes from 6, which is in the range.
    if (k - m < n) return n * (k / n);
    return k - n;
}

float Image_Pyramid::level_factor(int from, int to) const {
    // With 4 levels per octave, going from level 0 to 4 gives 0.5, and from 4 to 0 gives 2.
    return std::pow(2.0f, float(from - to) / float(region_.get_lpo()));
}

Float_Matrix Image_Pyramid::crop_base_image(Float_Matrix const& plane) const {
    int const m = region_.end_level();
    // Margins are a fixed number of pixels at each level, so they reach furthest into the image at
    // the last one: with 4 levels per octave, 13 pixels at level 8 are 52 at level 0.
    Rect const at_max = Rect::scale(region_.level_region().region, level_factor(0, m));
    Rect const back = Rect::scale(add_margins(at_max), level_factor(m, 0));
    return Float_Matrix(plane, Rect::intersect(back, plane.get_rect()));
}

Float_Matrix Image_Pyramid::get_scaled_source(int g) const {
    // Leaves out the elements beyond the image's edge, so repeated values are not filtered into
    // the next level as if they were image data.
    return Float_Matrix(levels[g], Rect::intersect(levels[g].get_rect(), footprints_[g]));
}

void Image_Pyramid::resize_level(int k, Rect_Generic<int> const& rect) {
    Float_Matrix& m = levels[k];
    // Tested before resize, which may change the capacity. The product is taken in 64 bits so that
    // a large rectangle cannot overflow int.
    if (std::int64_t(m.capacity()) < std::int64_t(rect.width) * rect.height) ++statistics_.level_allocations;
    m.resize(rect);
}

void Image_Pyramid::compute_level(int k) {
    // Several levels can share one source; this test has it computed once per search.
    if (computed[k]) return;
    int const n = region_.get_lpo();
    Rect data, valid, footprint;
    if (k == 0) {
        Float_Matrix const plane = image_->get_float_channels(image_->color_space())[0];
        Rect const& region = region_.level_region().region;
        Float_Matrix const input = plane.get_rect() == region ? plane : crop_base_image(plane);
        data = filter_->output_bounds(input.get_rect());
        // The valid rectangle may reach past the image, since it is not clipped to the plane;
        // fill_outside supplies those elements.
        valid = add_margins(filter_->output_bounds(region));
        footprint = plane.get_rect();
        // The matrix must hold both rectangles, because data can extend beyond the valid part and
        // later levels read it as their source.
        resize_level(0, data.is_empty() ? valid : Rect::bounding_union(data, valid));
        if (!data.is_empty()) filter_->apply(input, Float_Matrix(levels[0], data));
    } else {
        int const g = get_source_level(k);
        // Must come first: the source's matrix and rectangles are read below.
        compute_level(g);
        Float_Matrix const source = get_scaled_source(g);
        if (k - g == n) {
            data = Image_Scaler::downsampled_region(source.get_rect());
            // The margins are the same pixel count at each level, so they are taken off before
            // scaling and added again afterwards.
            valid = add_margins(Image_Scaler::downsampled_region(remove_margins(level_rects[g])));
            footprint = Image_Scaler::downsampled_region(footprints_[g]);
            resize_level(k, data.is_empty() ? valid : Rect::bounding_union(data, valid));
            if (!data.is_empty())
                scaler_.downsample_filter().downsample_apply(source, Float_Matrix(levels[k], data));
        } else {
            float const s = level_factor(g, k);
            data = Rect::scale(source.get_rect(), s);
            valid = add_margins(Rect::scale(remove_margins(level_rects[g]), s));
            footprint = Rect::scale(footprints_[g], s);
            // Clipping keeps an enlarged level from growing with the whole source when only a
            // small region is searched.
            if (k < 0) data = Rect::intersect(data, valid);
            resize_level(k, data.is_empty() ? valid : Rect::bounding_union(data, valid));
            if (!data.is_empty()) {
                if (k == g - n)
                    scaler_.upsample(source, Float_Matrix(levels[k], data));
                else {
                    // The levels scaled from one source share its smoothing.
                    if (smoothed_level_ != g || smoothed_source_.get_rect() != source.get_rect()) {
                        // With 4 levels per octave and a search from level 0, levels 1, 2 and 3
                        // all come from level 0, so asking for them in turn smooths it once.
                        smoothed_source_.resize(source.get_rect());
                        scaler_.smoothing_filter().apply(source, smoothed_source_);
                        smoothed_level_ = g;
                    }
                    scaler_.scale_smoothed(smoothed_source_, s, Float_Matrix(levels[k], data));
                }
            }
        }
    }
    level_rects[k] = valid;
    data_rects_[k] = data;
    footprints_[k] = footprint;
    ++statistics_.level_computations;
    // Reads data_rects_[k], so the rectangles are stored first. The flag is set last, so a level
    // whose computation throws stays marked as not computed.
    fill_outside(k);
    computed[k] = true;
}

void Image_Pyramid::fill_outside(int k) {
    Float_Matrix const& m = levels[k];
    Rect const& data = data_rects_[k];
    if (data.is_empty()) {
        // No image data reaches this level: it holds zeros rather than uninitialised memory.
        for (int y = m.y_start(); y <= m.y_end(); ++y)
            std::fill(m.row(y) + m.x_start(), m.row(y) + m.x_end() + 1, 0.0f);
        return;
    }
    // The leading :: is needed because the member function of the same name hides the free one.
    if (!Rect::contains(data, m.get_rect(), false)) ::fill_outside(m, data);
}

void Image_Pyramid::compute_all_levels() {
    // The order is free, as compute_level brings in the sources a level needs.
    for (int k = first_; k <= last_; ++k)
        compute_level(k);
}

Float_Matrix Image_Pyramid::get_level(int k) {
    compute_level(k);
    // The view shares the level's buffer, so one kept into the next search can see its contents
    // replaced.
    return Float_Matrix(levels[k], level_rects[k]);
}

Float_Matrix Image_Pyramid::get_level_matrix(int k) {
    compute_level(k);
    return levels[k];
}

Float_Matrix Image_Pyramid::get_level_interior(int k) {
    compute_level(k);
    return Float_Matrix(levels[k], remove_margins(level_rects[k]));
}

void fill_outside(Float_Matrix const& m, Rect_Generic<int> const& data) {
    int const x0 = data.x, x1 = data.last_x(), y0 = data.y, y1 = data.last_y();
    // Rows of the data first, left and right of it; then the rows above and below copy the nearest of
    // those rows whole.
    for (int y = y0; y <= y1; ++y) {
        float* row = m.row(y);
        // With data in columns 2 to 5 of a matrix spanning 0 to 7, columns 0 and 1 take the value
        // of column 2, and columns 6 and 7 that of column 5.
        std::fill(row + m.x_start(), row + x0, row[x0]);
        std::fill(row + x1 + 1, row + m.x_end() + 1, row[x1]);
    }
    int const width = m.width();
    // Row y0 is already filled to its full width, so the corners receive the data's nearest corner
    // element.
    for (int y = m.y_start(); y < y0; ++y)
        std::copy(m.row(y0) + m.x_start(), m.row(y0) + m.x_start() + width, m.row(y) + m.x_start());
    for (int y = y1 + 1; y <= m.y_end(); ++y)
        std::copy(m.row(y1) + m.x_start(), m.row(y1) + m.x_start() + width, m.row(y) + m.x_start());
}
