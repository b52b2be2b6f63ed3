#pragma once
// Faces with the photos they are in: "main.faces" (live rows only) inner-joined with "main.images" on
// "imageid". Each row carries the face's and the photo's columns.

#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Images.hpp"
#include "dba/query.hpp"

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
};

} // namespace Data::Lib
