#pragma once

// Rect_Generic<T>: a rectangle {x, y, width, height}; its columns run from x to x + width - 1 and its rows
// from y to y + height - 1. A width or height below 1 means an empty rectangle; the default is the empty
// rectangle {0, 0, -1, -1}. Point_Generic<T>: a point {x, y}, (0, 0) by default.

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

template <class T> struct Point_Generic {
    T x = 0;
    T y = 0;

    friend bool operator==(Point_Generic const&, Point_Generic const&) = default;
};

// (start, end) of one axis of a sub-sampled region: phase 0 keeps the even indexes, phase 1 the odd ones,
// and index i of the full axis becomes i / 2. Halvings shift arithmetically (toward minus infinity).
inline std::pair<int, int> subsample_range(std::pair<int, int> range, int phase) {
    int const start = ((range.first & 1) != (phase & 1)) ? ((range.first + 1) >> 1) : (range.first >> 1);
    int const end = ((range.second & 1) != (phase & 1)) ? ((range.second - 1) >> 1) : (range.second >> 1);
    return {start, end};
}

template <class T> struct Rect_Generic {
    T x = 0;
    T y = 0;
    T width = -1;
    T height = -1;

    T last_x() const { return x + width - 1; }
    T last_y() const { return y + height - 1; }
    bool is_empty() const { return width <= 0 || height <= 0; }

    friend bool operator==(Rect_Generic const&, Rect_Generic const&) = default;

    // Larger starts, smaller ends; the empty rectangle when the first one is empty (the second one is not
    // tested). Disjoint rectangles give a width or height of 0 or less.
    static Rect_Generic intersect(Rect_Generic const& a, Rect_Generic const& b) {
        if (a.is_empty()) return Rect_Generic{};
        return from_corners(std::max(a.x, b.x), std::max(a.y, b.y), std::min(a.last_x(), b.last_x()),
                            std::min(a.last_y(), b.last_y()));
    }

    // Smaller starts, larger ends.
    static Rect_Generic bounding_union(Rect_Generic const& a, Rect_Generic const& b) {
        return from_corners(std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.last_x(), b.last_x()),
                            std::max(a.last_y(), b.last_y()));
    }

    // Moves the edges: x += left, y += top, width += right - left, height += bottom - top. (1, 1, -1, -1)
    // removes a one-pixel border.
    static Rect_Generic shrink(Rect_Generic const& r, T left, T top, T right, T bottom) {
        return Rect_Generic{r.x + left, r.y + top, r.width + right - left, r.height + bottom - top};
    }

    // Whether inner lies inside outer; strict asks for every edge to lie strictly inside.
    static bool contains(Rect_Generic const& outer, Rect_Generic const& inner, bool strict) {
        if (strict)
            return inner.x > outer.x && inner.y > outer.y && inner.last_x() < outer.last_x() &&
                   inner.last_y() < outer.last_y();
        return inner.x >= outer.x && inner.y >= outer.y && inner.last_x() <= outer.last_x() &&
               inner.last_y() <= outer.last_y();
    }

    // The four bands of outer outside inner: above (outer's full width), left and right (inner's rows),
    // below (outer's full width). A band may be empty.
    struct outside_bands {
        Rect_Generic above, left, right, below;
    };
    static outside_bands split_outside(Rect_Generic const& outer, Rect_Generic const& inner) {
        return outside_bands{
            Rect_Generic{outer.x, outer.y, outer.width, inner.y - outer.y},
            Rect_Generic{outer.x, inner.y, inner.x - outer.x, inner.height},
            Rect_Generic{inner.last_x() + 1, inner.y, outer.last_x() - inner.last_x(), inner.height},
            Rect_Generic{outer.x, inner.last_y() + 1, outer.width, outer.last_y() - inner.last_y()},
        };
    }

    // The region the rectangle occupies in a half-resolution sub-band (see subsample_range).
    static Rect_Generic subsample(Rect_Generic const& r, int x_phase, int y_phase) {
        return subsample_y(subsample_x(r, x_phase), y_phase);
    }
    static Rect_Generic subsample_x(Rect_Generic const& r, int phase) {
        auto const [s, e] = subsample_range({r.x, r.last_x()}, phase);
        return Rect_Generic{s, r.y, e - s + 1, r.height};
    }
    static Rect_Generic subsample_y(Rect_Generic const& r, int phase) {
        auto const [s, e] = subsample_range({r.y, r.last_y()}, phase);
        return Rect_Generic{r.x, s, r.width, e - s + 1};
    }

    // The grid positions whose preimage under factor lies within r: each coordinate is multiplied by the
    // factor in single precision, starts round up and last positions round down. The caller keeps the
    // products inside the coordinate range (the image scaler's factors lie between one half and two).
    static Rect_Generic scale(Rect_Generic const& r, float factor) {
        T const x1 = T(std::ceil(float(r.x) * factor)), y1 = T(std::ceil(float(r.y) * factor));
        T const x2 = T(std::floor(float(r.last_x()) * factor)),
                y2 = T(std::floor(float(r.last_y()) * factor));
        return from_corners(x1, y1, x2, y2);
    }

    static Rect_Generic from_corners(T x1, T y1, T x2, T y2) {
        return Rect_Generic{x1, y1, x2 - x1 + 1, y2 - y1 + 1};
    }
};
