/*
 * Maps an OpenCV point, size or rectangle onto a tuple of columns and back. The wrapper holds just
 * the tuple and forwards each call to Ops: the type_ops specialisation for T supplies the
 * conversion, and its composite_ops base supplies the NULL and availability tests. Columns are
 * matched to fields by tuple position alone, so two int columns passed in the wrong order still
 * compile and swap their values.
 */
#pragma once

// Composite values over OpenCV's C records: one value kept in two or four ordinary columns. Kept apart
// from the common headers so that OpenCV reaches only the tables that store geometry.
//
//     dba::column<int> x{this, "bbox_x"}, y{this, "bbox_y"}, w{this, "bbox_w"}, h{this, "bbox_h"};
//     dba::composite_column<boost::tuple<dba::column<int>&, dba::column<int>&, dba::column<int>&,
//                                        dba::column<int>&>, CvRect> bbox{boost::tie(x, y, w, h)};

#include <boost/optional.hpp>
#include <boost/tuple/tuple.hpp>
#include <opencv2/core/types_c.h>

#include "dba/column.hpp"

namespace dba {

// Any column NULL makes the whole value NULL; setting NULL sets every column NULL.
template <class Tuple, class T, class Ops = type_ops<T>> class composite_value {
  public:
    // With boost::tie the tuple holds references, so the columns must outlive this object; in a
    // table class, declare them before it.
    explicit composite_value(Tuple columns) : columns_(columns) {}

    // The NULL test must come first, because from_columns reads every column without checking. For
    // a CvPoint with x = 3 and y NULL the result is none, not a point with a made-up y.
    // Availability is not tested here; is_available() answers that separately.
    boost::optional<T> get_optional() const {
        if (is_null()) return boost::none;
        return Ops::from_columns(columns_);
    }
    operator boost::optional<T>() const { return get_optional(); }
    void set(boost::optional<T> const& v) {
        if (v)
            Ops::to_columns(columns_, *v);
        else
            Ops::set_null(columns_);
    }
    bool is_available() const { return Ops::all_available(columns_); }
    bool is_null() const { return Ops::any_null(columns_); }

  private:
    Tuple columns_;
};

template <class Tuple, class T, class Ops = type_ops<T>>
class composite_column : public composite_value<Tuple, T, Ops> {
  public:
    using composite_value<Tuple, T, Ops>::composite_value;
};

namespace detail {
// Only the number of types in C matters: it sets how many leading tuple elements are visited. The
// types themselves are not compared with the columns.
template <class... C> struct composite_ops {
    template <class Tuple> static bool any_null(Tuple const& t) {
        return any_null_at(t, std::make_index_sequence<sizeof...(C)>());
    }
    template <class Tuple> static bool all_available(Tuple const& t) {
        return all_available_at(t, std::make_index_sequence<sizeof...(C)>());
    }
    // The tuple is const, but that does not extend to columns held by reference, so they can still
    // be changed through it.
    template <class Tuple> static void set_null(Tuple const& t) {
        set_null_at(t, std::make_index_sequence<sizeof...(C)>());
    }

  private:
    template <class Tuple, std::size_t... I>
    static bool any_null_at(Tuple const& t, std::index_sequence<I...>) {
        return (boost::get<I>(t).is_null() || ...);
    }
    template <class Tuple, std::size_t... I>
    static bool all_available_at(Tuple const& t, std::index_sequence<I...>) {
        return (boost::get<I>(t).value().is_available() && ...);
    }
    template <class Tuple, std::size_t... I>
    static void set_null_at(Tuple const& t, std::index_sequence<I...>) {
        (boost::get<I>(t).set_null(), ...);
    }
};
} // namespace detail

template <> struct type_ops<CvPoint> : detail::composite_ops<int, int> {
    template <class Tuple> static void to_columns(Tuple const& t, CvPoint const& v) {
        boost::get<0>(t).set(v.x);
        boost::get<1>(t).set(v.y);
    }
    template <class Tuple> static CvPoint from_columns(Tuple const& t) {
        return cvPoint(boost::get<0>(t).get(), boost::get<1>(t).get());
    }
};

// cvPoint2D32f takes doubles and narrows them to float; values read from float columns survive
// that unchanged.
template <> struct type_ops<CvPoint2D32f> : detail::composite_ops<float, float> {
    template <class Tuple> static void to_columns(Tuple const& t, CvPoint2D32f const& v) {
        boost::get<0>(t).set(v.x);
        boost::get<1>(t).set(v.y);
    }
    template <class Tuple> static CvPoint2D32f from_columns(Tuple const& t) {
        return cvPoint2D32f(boost::get<0>(t).get(), boost::get<1>(t).get());
    }
};

template <> struct type_ops<CvSize> : detail::composite_ops<int, int> {
    template <class Tuple> static void to_columns(Tuple const& t, CvSize const& v) {
        boost::get<0>(t).set(v.width);
        boost::get<1>(t).set(v.height);
    }
    template <class Tuple> static CvSize from_columns(Tuple const& t) {
        return cvSize(boost::get<0>(t).get(), boost::get<1>(t).get());
    }
};

// The last two columns hold width and height, not the opposite corner: a rectangle at (3, 4)
// reaching to (13, 24) is stored as 3, 4, 10, 20.
template <> struct type_ops<CvRect> : detail::composite_ops<int, int, int, int> {
    template <class Tuple> static void to_columns(Tuple const& t, CvRect const& v) {
        boost::get<0>(t).set(v.x);
        boost::get<1>(t).set(v.y);
        boost::get<2>(t).set(v.width);
        boost::get<3>(t).set(v.height);
    }
    template <class Tuple> static CvRect from_columns(Tuple const& t) {
        return cvRect(boost::get<0>(t).get(), boost::get<1>(t).get(), boost::get<2>(t).get(),
                      boost::get<3>(t).get());
    }
};

} // namespace dba
