#pragma once
// The function objects behind the point mapping of image_transformation.hpp: they walk an edit list's
// entries as json objects. The arithmetic keeps the single and double precision steps of the stored
// coordinates, so that points map exactly as they always have.

#include "json/value.hpp"

#include <opencv2/core/types_c.h>

#include <boost/iterator/transform_iterator.hpp>

#include <cmath>
#include <utility>

namespace cvext::detail {

// Presents an element of the edit list as an object; any other kind raises json::bad_get.
struct as_object {
    json::object const& operator()(json::value const& v) const { return v.get<json::object>(); }
};

using object_iterator = boost::transform_iterator<as_object, json::array::const_iterator>;

inline object_iterator begin_objects(json::array const& a) {
    return object_iterator(a.begin(), as_object());
}
inline object_iterator end_objects(json::array const& a) {
    return object_iterator(a.end(), as_object());
}

// The kind of an edit: the first of these keys the entry has.
enum class edit_kind { rotate, rcrop, mirror, rgb_filter, points, unrecognized };

edit_kind kind_of(json::object const& entry);
// The value under the entry's key of that kind.
json::value const& edit_value(json::object const& entry, edit_kind kind);

// A crop entry's numbers: elements 0 to 3 must be integers (json::bad_get otherwise), truncated to 32
// bits; the angle is element 4 read as a real, 0 when absent. `valid` is false for fewer than 4
// elements (no effect).
struct crop_entry {
    bool valid = false;
    int cx = 0, cy = 0, width = 0, height = 0;
    double angle = 0;
};
crop_entry read_crop(json::value const& v);

int normalized_rotation_of(json::value const& v);

template <class Iter> struct point_on_processed {
    Iter begin;
    Iter end;
    CvSize size;

    // The point carried through the entries from begin up to, not including, stop.
    CvPoint compute(CvPoint point, Iter stop) const {
        int x = point.x, y = point.y;
        int w = size.width, h = size.height;
        for (Iter it = begin; it != stop; ++it) {
            json::object const& entry = *it;
            edit_kind const kind = kind_of(entry);
            if (kind == edit_kind::rotate) {
                switch (normalized_rotation_of(edit_value(entry, kind))) {
                case 90: {
                    int const nx = h - 1 - y;
                    y = x;
                    x = nx;
                    std::swap(w, h);
                    break;
                }
                case 180:
                    x = w - 1 - x;
                    y = h - 1 - y;
                    break;
                case 270: {
                    int const nx = y;
                    y = w - 1 - x;
                    x = nx;
                    std::swap(w, h);
                    break;
                }
                default:
                    break;
                }
            } else if (kind == edit_kind::rcrop) {
                crop_entry const crop = read_crop(edit_value(entry, kind));
                if (!crop.valid) continue;
                CvPoint const c = compute(cvPoint(crop.cx, crop.cy), it);
                int const dx = x - c.x, dy = y - c.y;
                w = crop.width;
                h = crop.height;
                float const t = static_cast<float>(crop.angle * 0.017453292519943295);
                float const k = std::cos(t), s = std::sin(t);
                float const fdx = static_cast<float>(dx), fdy = static_cast<float>(dy);
                float const rx = k * fdx - s * fdy;
                float const ry = s * fdx + k * fdy;
                x = static_cast<int>(std::nearbyint(static_cast<double>(rx) + w * 0.5));
                y = static_cast<int>(std::nearbyint(static_cast<double>(ry) + h * 0.5));
            } else if (kind == edit_kind::mirror) {
                if (edit_value(entry, kind).to_boolean()) x = w - 1 - x;
            }
        }
        return cvPoint(x, y);
    }
};

template <class Iter> struct point_on_original {
    Iter begin;
    Iter end;
    CvSize size;

    // The point p of the picture after the entries from `it` on, on the picture of size s before them.
    CvPoint2D32f compute(CvPoint2D32f const& p, CvSize const& s, Iter it) const {
        if (it == end) return p;
        json::object const& entry = *it;
        Iter next = it;
        ++next;
        edit_kind const kind = kind_of(entry);
        if (kind == edit_kind::rotate) {
            switch (normalized_rotation_of(edit_value(entry, kind))) {
            case 90: {
                CvPoint2D32f const q = compute(p, cvSize(s.height, s.width), next);
                return cvPoint2D32f(q.y, static_cast<float>(s.height - 1) - q.x);
            }
            case 180: {
                CvPoint2D32f const q = compute(p, s, next);
                return cvPoint2D32f(static_cast<float>(s.width - 1) - q.x,
                                    static_cast<float>(s.height - 1) - q.y);
            }
            case 270: {
                CvPoint2D32f const q = compute(p, cvSize(s.height, s.width), next);
                return cvPoint2D32f(static_cast<float>(s.width - 1) - q.y, q.x);
            }
            default:
                return compute(p, s, next);
            }
        }
        if (kind == edit_kind::rcrop) {
            crop_entry const crop = read_crop(edit_value(entry, kind));
            if (!crop.valid) return compute(p, s, next);
            CvPoint const c =
                point_on_processed<Iter>{begin, it, size}.compute(cvPoint(crop.cx, crop.cy), it);
            CvPoint2D32f const q = compute(p, cvSize(crop.width, crop.height), next);
            float const dx = static_cast<float>(q.x - crop.width * 0.5);
            float const dy = static_cast<float>(q.y - crop.height * 0.5);
            float const t = static_cast<float>(crop.angle * -0.017453292519943295);
            float const k = std::cos(t), sn = std::sin(t);
            return cvPoint2D32f(dx * k - dy * sn + static_cast<float>(c.x),
                                dx * sn + dy * k + static_cast<float>(c.y));
        }
        if (kind == edit_kind::mirror && edit_value(entry, kind).to_boolean()) {
            CvPoint2D32f const q = compute(p, s, next);
            return cvPoint2D32f(static_cast<float>(s.width) - q.x - 1.0f, q.y);
        }
        return compute(p, s, next);
    }

    CvPoint operator()(CvPoint const& point) const {
        CvPoint2D32f const r =
            compute(cvPoint2D32f(static_cast<float>(point.x), static_cast<float>(point.y)), size, begin);
        return cvPoint(static_cast<int>(std::nearbyint(r.x)), static_cast<int>(std::nearbyint(r.y)));
    }
};

} // namespace cvext::detail
