/*
 * Keeps the part of an image pyramid to be searched: a range of levels and a rectangle held in
 * level 0 coordinates. Moving a rectangle by lpo levels changes its scale by a factor of two.
 * Merging widens the range and rectangle to cover two searches, whereas restricting cuts them down
 * to what an image, a window size and two size fractions allow. Results are saturated to 32 bits,
 * with most intermediate sums formed in 64 bits.
 */
#include "core/types/pyramid_search_region.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

namespace {

// A float or double converted to int, saturating at the 32-bit limits; NaN gives 0.
int saturate(double v) {
    // NaN must be caught first: it fails both limit comparisons, and casting it to int is
    // undefined.
    if (std::isnan(v)) return 0;
    if (v >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

int saturate(std::int64_t v) {
    return static_cast<int>(
        std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// floor(lpo x ln(width x fraction / window) / ln 2 + 0.5): the quotient in single precision, the
// logarithms in double precision, the product and the division rounded to single precision.
int level_of_size(int lpo, int width, float fraction, int window) {
    // With lpo 4, width 640, fraction 0.5 and window 80, the quotient is 4, its base-2 logarithm
    // is 2 and the level is 8. A quotient of zero has a logarithm of minus infinity, which
    // saturates to the lowest int for a positive lpo.
    float const quotient = float(width) * fraction / float(window);
    float const product = static_cast<float>(double(lpo) * std::log(double(quotient)));
    float const scaled = static_cast<float>(double(product) / std::log(2.0));
    return saturate(std::floor(double(scaled) + 0.5));
}

} // namespace

Level_Region Level_Region::to_level(int target, bool inner) const {
    if (target == level) return *this;
    // Higher levels are smaller: going from level 0 to level 4 with lpo 4 gives a factor of 0.5.
    float const f = std::pow(2.0f, (float(level) - float(target)) / float(lpo));
    auto axis = [&](int start, int size, int& out_start, int& out_size) {
        float const s = float(start) * f;
        // The last index is scaled rather than the size, so both ends can be rounded separately.
        // With factor 0.5, start 3 and size 6 scale to 1.5 and 4.0: the inner form gives 2 to 4,
        // size 3, and the outer form 1 to 4, size 4.
        float const e = float(std::int64_t(start) + size - 1) * f;
        std::int64_t const s2 = saturate(inner ? std::ceil(s) : std::floor(s));
        std::int64_t const e2 = saturate(inner ? std::floor(e) : std::ceil(e));
        out_start = static_cast<int>(s2);
        // An inner region can vanish: start 3 and size 1 at factor 0.5 round to start 2 and end 1,
        // which gives size 0.
        out_size = saturate(e2 - s2 + 1);
    };
    Level_Region result{region, target, lpo};
    axis(region.x, region.width, result.region.x, result.region.width);
    axis(region.y, region.height, result.region.y, result.region.height);
    return result;
}

std::ostream& operator<<(std::ostream& os, Level_Region const& r) {
    return os << "level: " << r.level << ", region: {tl: (" << r.region.x << ", " << r.region.y << "), br: ("
              << r.region.last_x() << ", " << r.region.last_y() << "), size: (" << r.region.width << " x "
              << r.region.height << ")}";
}

Pyramid_Search_Region::Pyramid_Search_Region(int start_level, int lpo)
    : level_region_{unbounded_region, 0, lpo}, start_level_(start_level), lpo_(lpo),
      end_level_(no_level_limit), end_lpo_(lpo) {}

void Pyramid_Search_Region::set_end_level(int level) {
    end_level_ = level;
    end_lpo_ = lpo_;
}

// The start and end levels keep their numbers, so they stand for other scales afterwards. The
// rectangle needs no change because level 0 is full size for any lpo.
void Pyramid_Search_Region::set_lpo(int value) {
    lpo_ = value;
    end_lpo_ = value;
    level_region_.lpo = value;
}

void Pyramid_Search_Region::set_region(Rect_Generic<int> const& rect) {
    level_region_ = Level_Region{rect, 0, lpo_};
}

void Pyramid_Search_Region::merge(Pyramid_Search_Region const& other) {
    start_level_ = std::min(start_level_, other.start_level_);
    // The end lpo is renewed only when the other end is taken over; otherwise it stays with the
    // end it was set for.
    if (other.end_level_ > end_level_) {
        end_level_ = other.end_level_;
        end_lpo_ = lpo_;
    }
    Rect_Generic<int> const& a = level_region_.region;
    Rect_Generic<int> const& b = other.level_region_.region;
    std::int64_t const x1 = std::min(a.x, b.x), y1 = std::min(a.y, b.y);
    // The sums are formed in 64 bits because start plus width can pass the int range. Columns 0 to
    // 9 merged with 20 to 24 give 0 to 24, width 25, so the gap is covered too.
    std::int64_t const x2 = std::max(std::int64_t(a.x) + a.width, std::int64_t(b.x) + b.width) - 1;
    std::int64_t const y2 = std::max(std::int64_t(a.y) + a.height, std::int64_t(b.y) + b.height) - 1;
    // The references a and b may point into this member, so the new value is built completely
    // before it is assigned.
    level_region_ = Level_Region{
        Rect_Generic<int>{int(x1), int(y1), saturate(x2 - x1 + 1), saturate(y2 - y1 + 1)}, 0, lpo_};
}

void Pyramid_Search_Region::restrict(Rect_Generic<int> const& image, int window_width, int window_height,
                                     float a, float b) {
    Rect_Generic<int> const& r = level_region_.region;
    Rect_Generic<int> clipped{};
    // An empty region becomes the zero rectangle. Rectangles that do not overlap give a width or
    // height of zero or less, which this test treats as empty on a later call.
    if (r.width > 0 && r.height > 0) {
        std::int64_t const x1 = std::max(r.x, image.x), y1 = std::max(r.y, image.y);
        std::int64_t const x2 =
            std::min(std::int64_t(r.x) + r.width, std::int64_t(image.x) + image.width) - 1;
        std::int64_t const y2 =
            std::min(std::int64_t(r.y) + r.height, std::int64_t(image.y) + image.height) - 1;
        clipped = Rect_Generic<int>{int(x1), int(y1), saturate(x2 - x1 + 1), saturate(y2 - y1 + 1)};
    }
    level_region_ = Level_Region{clipped, 0, lpo_};

    // One level's step in natural logarithm, ln 2 / lpo, so dividing by it counts the levels until
    // the image shrinks to the window. With lpo 4, an image of 700 x 480 and a window of 80 x 80,
    // the counts are 12 and 10; the smaller plus 2 caps the end at 12.
    float const step = static_cast<float>(std::log(std::pow(2.0, 1.0 / lpo_)));
    float const qx = float(image.width) / float(window_width);
    float const qy = float(image.height) / float(window_height);
    int const nx = saturate(std::floor(std::log(qx) / step));
    int const ny = saturate(std::floor(std::log(qy) / step));
    end_level_ = saturate(std::min<std::int64_t>(end_level_, std::int64_t(std::min(nx, ny)) + 2));
    end_lpo_ = lpo_;

    // The fractions can only narrow the range: a raises the start and b lowers the end. Values of
    // a at or below 0 and of b from 1 upward change nothing, and both levels are computed from the
    // width alone.
    if (a > 0) start_level_ = std::max(start_level_, level_of_size(lpo_, image.width, a, window_width));
    if (b < 1.0f) {
        end_level_ = std::min(end_level_, level_of_size(lpo_, image.width, b, window_width));
        end_lpo_ = lpo_;
    }
}

std::ostream& operator<<(std::ostream& os, Pyramid_Search_Region const& r) {
    os << "[ lpo: " << r.get_lpo() << "  levels: " << r.start_level() << "->";
    // An open end or a missing region prints as a star, as in "[ lpo: 4  levels: 0->*  region: *
    // ]".
    if (r.end_level() == no_level_limit)
        os << "*";
    else
        os << r.end_level();
    if (r.has_region())
        os << "  region: " << r.level_region();
    else
        os << "  region: *";
    return os << " ]";
}
