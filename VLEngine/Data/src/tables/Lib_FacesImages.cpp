/*
 * Joins faces to their photos and turns the current joined row into JSON. A caller selects columns
 * with face_details_columns, runs the query and then asks for the details, where the keys written
 * depend on which columns the row carries and which of them are NULL. Positions are stored in raw
 * photo pixels; point_to_processed maps them onto the edited photo, using the raw size and the
 * edit list. It takes integer points, so float corners and eyes are converted first, and a value
 * that does not fit an int is given up instead of being cast.
 */
#include "Data/Lib_FacesImages.hpp"

#include <climits>
#include <cmath>

#include <boost/optional.hpp>

#include "Data/Keys.hpp"
#include "cvext/image_transformation.hpp"
#include "vmk/geometry.hpp"

namespace Data::Lib {

// Both tables have an imageid, so the member is bound to the one of Faces. A face without a
// matching photo row drops out of the inner join.
FacesImages_base::FacesImages_base(dba::db_sqlite const& db)
    : Faces(db), dba::inner_join<Images>(db), imageid(Faces::imageid) {
    Images::ON(Faces::imageid == Images::imageid);
}

json::value json_value(CvSize const& size) {
    return json::value(json::array{json::value(size.width), json::value(size.height)});
}

json::value json_value(CvPoint const& point) {
    return json::value(json::array{json::value(point.x), json::value(point.y)});
}

json::value json_value(CvPoint2D32f const& point) {
    return json::value(json::array{json::value(point.x), json::value(point.y)});
}

namespace {

template <class Column> bool carries(Column const& c) {
    return c.value().is_available();
}

// Rounding half to even, for a finite value inside the int range only.
boost::optional<int> rounded(float v) {
    // As a float INT_MAX becomes 2147483648, one above the int range, hence the >=. INT_MIN is
    // exact as a float and is let through.
    if (!std::isfinite(v) || v < static_cast<float>(INT_MIN) || v >= static_cast<float>(INT_MAX))
        return boost::none;
    return static_cast<int>(std::lrint(v));
}

// Cuts towards zero: 2.9 gives 2 and -2.9 gives -2. INT_MIN itself is refused here, unlike in
// rounded().
boost::optional<int> truncated(float v) {
    if (!std::isfinite(v) || v <= static_cast<float>(INT_MIN) || v >= static_cast<float>(INT_MAX))
        return boost::none;
    return static_cast<int>(v);
}

struct float_corners {
    vmk_coordinate_type tl, tr, bl, br;
};

// The box of the current row turned by its rotation r about its centre (the helper takes -r).
float_corners box_corners(Faces const& f) {
    // Needs a carried box that is not NULL, which both callers test first. bbox_x and bbox_y are
    // the centre, not a corner.
    vmk_coordinate_type const centre{static_cast<float>(f.bbox_x.get()), static_cast<float>(f.bbox_y.get())};
    vmk_coordinate_type const size{static_cast<float>(f.bbox_w.get()), static_cast<float>(f.bbox_h.get())};
    // A NULL rotation counts as an upright box.
    float const r = f.bbox_rotate.get_value_or(0.0f);
    float_corners k{};
    vmk::rotated_box_corners(k.tl, k.tr, k.bl, k.br, centre, size, -r);
    return k;
}

boost::optional<CvPoint> integer_point(vmk_coordinate_type p) {
    boost::optional<int> const x = rounded(p.x), y = rounded(p.y);
    if (!x || !y) return boost::none;
    return cvPoint(*x, *y);
}

// Tells only that the columns were selected; the box may still be NULL, so callers test that
// separately.
bool carries_box(Faces const& f) {
    return f.bbox.is_available() && carries(f.bbox_rotate);
}

} // namespace

// Zero or negative flags give the ids, presence and date alone; any positive value adds the eyes
// and serial number. Bit 1 adds the photo size, edits, tag and box, bit 2 the size of the face
// image. With flags 2 alone the rotation is not selected, so face_details_of_row has no usable box
// and writes null for the eyes in the face image; that needs 3.
dba::select_set FacesImages::face_details_columns(int flags) const {
    dba::select_set s(Faces::faceid, imageid, Faces::personid, Images::present, Images::image_date);
    if (flags <= 0) return s;
    for (auto const* c : {&left_eye_x, &left_eye_y, &right_eye_x, &right_eye_y})
        s.insert(*c);
    s.insert(Faces::serial_number);
    if (flags & 1) {
        s.insert(image_width);
        s.insert(image_height);
        s.insert(manipulations);
        for (auto const* c : {&tag_x, &tag_y, &bbox_x, &bbox_y, &bbox_w, &bbox_h})
            s.insert(*c);
        s.insert(bbox_rotate);
    }
    if (flags & 2) {
        s.insert(face_width);
        s.insert(face_height);
    }
    return s;
}

// Uses the caller's edit list, not the manipulations of the row. The four corners are checked
// before the first output is written, so on false the arguments keep their old values.
bool FacesImages::processed_corners(json::array const& edits, CvPoint& top_left, CvPoint& top_right,
                                    CvPoint& bottom_left, CvPoint& bottom_right) const {
    if (!carries_box(*this) || bbox.is_null() || !carries(image_width) || !carries(image_height))
        return false;
    float_corners const k = box_corners(*this);
    boost::optional<CvPoint> const tl = integer_point(k.tl), tr = integer_point(k.tr),
                                   bl = integer_point(k.bl), br = integer_point(k.br);
    if (!tl || !tr || !bl || !br) return false;
    CvSize const size = cvSize(image_width.get(), image_height.get());
    top_left = point_to_processed(*tl, size, edits);
    top_right = point_to_processed(*tr, size, edits);
    bottom_left = point_to_processed(*bl, size, edits);
    bottom_right = point_to_processed(*br, size, edits);
    return true;
}

// The empty list makes face_details_of_row take the edits from the row itself.
json::object FacesImages::compute_face_details(bool integer_ids) const {
    json::array edits;
    return face_details_of_row(*this, Faces::faceid.get(), integer_ids, edits);
}

// The edit list goes in and out: an empty one is filled from the row, a filled one is used in
// place of the row's own edits. A caller that keeps the array for a row of another photo must
// empty it first, or the earlier photo's edits are applied. The face id comes from the argument,
// not from the row.
json::object face_details_of_row(FacesImages const& row, FaceId const& face, bool integer_ids,
                                 json::array& edits) {
    Faces const& f = row;
    Images const& image = row;
    auto const id = [integer_ids](auto const& v) {
        using id_type = std::remove_cvref_t<decltype(v)>;
        return integer_ids ? v.as_integer() : id_type::to_json(v);
    };
    json::object out;
    out[Keys::FaceId] = id(face);
    if (carries(f.imageid) && carries(image.present))
        out[Keys::ImageId] = image.present.get() ? id(f.imageid.get()) : json::value();
    if (carries(f.personid))
        out[Keys::PersonId] = f.personid.is_null() ? json::value() : id(f.personid.get());
    if (carries(f.serial_number))
        out[Keys::SN] = f.serial_number.is_null() ? json::value() : json::value(f.serial_number.get());

    // The eyes in the face image cut out of the box.
    if (f.face_size.is_available()) {
        if (f.face_size.is_null()) {
            out[Keys::FaceDimensions] = json::value();
        } else {
            CvSize const face_size = *f.face_size.get_optional();
            out[Keys::FaceDimensions] = json_value(face_size);
            // Null stands until both eyes are computed; a single usable eye is not reported.
            out[Keys::FaceLeftEye] = json::value();
            out[Keys::FaceRightEye] = json::value();
            // Zero box sides are excluded because the scales below divide by them.
            bool const usable = f.left_eye.is_available() && f.right_eye.is_available() && carries_box(f) &&
                                !f.left_eye.is_null() && !f.right_eye.is_null() && !f.bbox.is_null() &&
                                f.bbox_w.get() != 0 && f.bbox_h.get() != 0;
            if (usable) {
                vmk_coordinate_type const centre{static_cast<float>(f.bbox_x.get()),
                                                 static_cast<float>(f.bbox_y.get())};
                vmk_coordinate_type const box{static_cast<float>(f.bbox_w.get()),
                                              static_cast<float>(f.bbox_h.get())};
                float const r = f.bbox_rotate.get_value_or(0.0f);
                // Face image pixels per box pixel: a face image 100 wide cut from a box 50 wide
                // gives 2, so an eye 10 into the box lands at 20.
                float const sx = static_cast<float>(face_size.width) / box.x;
                float const sy = static_cast<float>(face_size.height) / box.y;
                auto const in_face = [&](CvPoint2D32f p) -> boost::optional<CvPoint2D32f> {
                    vmk_coordinate_type const q = vmk::to_box_coordinates({p.x, p.y}, centre, box, -r);
                    CvPoint2D32f const scaled = cvPoint2D32f(sx * q.x, sy * q.y);
                    if (!std::isfinite(scaled.x) || !std::isfinite(scaled.y)) return boost::none;
                    return scaled;
                };
                boost::optional<CvPoint2D32f> const left = in_face(*f.left_eye.get_optional());
                boost::optional<CvPoint2D32f> const right = in_face(*f.right_eye.get_optional());
                if (left && right) {
                    out[Keys::FaceLeftEye] = json_value(*left);
                    out[Keys::FaceRightEye] = json_value(*right);
                }
            }
        }
    }
    // This null is provisional: if the box corners can be computed below, a point on the top edge
    // replaces it.
    if (f.tag.is_available() && f.tag.is_null()) out[Keys::ImageTag] = json::value();
    if (f.bbox.is_available() && f.bbox.is_null()) {
        for (auto const* key : {&Keys::ImageBox, &Keys::ImageTopLeft, &Keys::ImageTopRight,
                                &Keys::ImageBottomLeft, &Keys::ImageBottomRight})
            out[*key] = json::value();
    }
    bool const carries_eyes = f.left_eye.is_available() && f.right_eye.is_available();
    // One missing eye makes both keys null.
    if (carries_eyes && (f.left_eye.is_null() || f.right_eye.is_null())) {
        out[Keys::ImageLeftEye] = json::value();
        out[Keys::ImageRightEye] = json::value();
    }

    // The photo as the user sees it.
    if (!carries(f.imageid) || !carries(image.present) || !carries(image.manipulations) ||
        !carries(image.image_width) || !carries(image.image_height) || !image.present.get())
        return out;
    // Reached only for a present photo whose size and edits were selected; otherwise the raw and
    // on-photo keys are left out.
    if (edits.empty() && !image.manipulations.is_null()) edits = image.manipulations.get();
    CvSize const size = cvSize(image.image_width.get(), image.image_height.get());
    auto const on_photo = [&](CvPoint p) { return point_to_processed(p, size, edits); };

    if (f.tag.is_available() && !f.tag.is_null()) {
        CvPoint const tag = *f.tag.get_optional();
        out[Keys::ImageTag] = json_value(on_photo(tag));
        out[Keys::RawTag] = json_value(tag);
    }
    if (carries_box(f) && !f.bbox.is_null()) {
        float const r = f.bbox_rotate.get_value_or(0.0f);
        int const w = f.bbox_w.get(), h = f.bbox_h.get();
        out[Keys::RawBox] = json::value(json::array{json::value(f.bbox_x.get()), json::value(f.bbox_y.get()),
                                                    json::value(w), json::value(h), json::value(r)});
        CvPoint const centre = on_photo(*f.bbox_pos.get_optional());
        // The centre moves with the edits, but width and height stay those of the raw box. The
        // turn of the photo shows up in the angle alone.
        out[Keys::ImageBox] =
            json::value(json::array{json::value(centre.x), json::value(centre.y), json::value(w),
                                    json::value(h), json::value(r + total_rotation(size, edits))});
        float_corners const k = box_corners(f);
        boost::optional<CvPoint> const tl = integer_point(k.tl), tr = integer_point(k.tr),
                                       bl = integer_point(k.bl), br = integer_point(k.br);
        // The four corners are written together or not at all.
        if (tl && tr && bl && br) {
            CvPoint const tl2 = on_photo(*tl), tr2 = on_photo(*tr);
            out[Keys::ImageTopLeft] = json_value(tl2);
            out[Keys::ImageTopRight] = json_value(tr2);
            out[Keys::ImageBottomLeft] = json_value(on_photo(*bl));
            out[Keys::ImageBottomRight] = json_value(on_photo(*br));
            if (f.tag.is_available() && f.tag.is_null()) {
                // Two thirds along the top edge from the top-left corner.
                boost::optional<int> const x = rounded((k.tl.x + 2 * k.tr.x) / 3);
                boost::optional<int> const y = rounded((k.tl.y + 2 * k.tr.y) / 3);
                if (x && y) out[Keys::RawTag] = json_value(cvPoint(*x, *y));
                // Works on the mapped integer corners and drops the fraction, whereas the raw tag
                // is rounded from floats. With x values 10 and 41 the sum is 92: this gives 30,
                // the rounded form 31.
                out[Keys::ImageTag] = json_value(cvPoint((tl2.x + 2 * tr2.x) / 3, (tl2.y + 2 * tr2.y) / 3));
            }
        }
    }
    if (carries_eyes && !f.left_eye.is_null() && !f.right_eye.is_null()) {
        // Eyes are truncated, not rounded like the corners, before they are mapped. If either
        // fails, neither key is written.
        auto const eye = [&](CvPoint2D32f p) -> boost::optional<CvPoint> {
            boost::optional<int> const x = truncated(p.x), y = truncated(p.y);
            if (!x || !y) return boost::none;
            return on_photo(cvPoint(*x, *y));
        };
        boost::optional<CvPoint> const left = eye(*f.left_eye.get_optional());
        boost::optional<CvPoint> const right = eye(*f.right_eye.get_optional());
        if (left && right) {
            out[Keys::ImageLeftEye] = json_value(*left);
            out[Keys::ImageRightEye] = json_value(*right);
        }
    }
    return out;
}

} // namespace Data::Lib
