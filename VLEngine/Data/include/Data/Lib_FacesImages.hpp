#pragma once
// Faces with the photos they are in: "main.faces" (live rows only) inner-joined with "main.images" on
// "imageid". Each row carries the face's and the photo's columns; the face's own columns are reached
// through Faces:: where both sides have one ("serial_number").
//
// The json form of a face describes the current row: its ids and serial number, the eyes inside the
// face image cut out of the box, and the label point, box, corners and eyes both as stored (pixels of
// the unedited photo) and moved onto the photo as the user sees it after its edits. A key appears only
// when the query selected the columns it needs.
//
//     Data::Lib::FacesImages fi(db);
//     dba::query(fi.face_details_columns(3), fi.faceid == id);
//     json::object details = fi.compute_face_details(false);

#include <opencv2/core/types_c.h>

#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Images.hpp"
#include "dba/query.hpp"
#include "json/value.hpp"

namespace Data::Lib {

class FacesImages_base : public Faces, public dba::inner_join<Images> {
  public:
    explicit FacesImages_base(dba::db_sqlite const& db);

    // The face's "imageid" (both sides have one).
    dba::column<ImageId, dba::not_null | dba::const_column>& imageid;
};

class FacesImages : public FacesImages_base {
  public:
    explicit FacesImages(dba::db_sqlite const& db) : FacesImages_base(db) {}

    // The columns the json form and the metadata export need: the ids, "present" and "image_date"
    // always; with flags > 0 the serial number and eyes; bit 0 adds the photo size, its edits, the label
    // point and the box; bit 1 the face image size.
    dba::select_set face_details_columns(int flags) const;

    // The corners of the current row's box (turned by its rotation) on the edited photo; false, with the
    // outputs untouched, when the row has no box or the photo size was not selected.
    bool processed_corners(json::array const& edits, CvPoint& top_left, CvPoint& top_right,
                           CvPoint& bottom_left, CvPoint& bottom_right) const;

    // The json form of the current row, with the photo's own edits; ids as tagged integers when
    // `integer_ids`, else in the run's id form.
    json::object compute_face_details(bool integer_ids) const;
};

// The json form of the current row of `row` for the face `face`. An empty `edits` is replaced by the
// row's edits (an empty list when it has none).
json::object face_details_of_row(FacesImages const& row, FaceId const& face, bool integer_ids,
                                 json::array& edits);

// [width, height] and [x, y] as json integers; [x, y] of a float point as json reals.
json::value json_value(CvSize const& size);
json::value json_value(CvPoint const& point);
json::value json_value(CvPoint2D32f const& point);

} // namespace Data::Lib
