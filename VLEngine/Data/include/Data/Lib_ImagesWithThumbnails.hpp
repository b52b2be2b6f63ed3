#pragma once
// Photos with their stored thumbnail: "main.images" inner-joined with "images.image_thumbnails" on the
// photo id and the serial number, so a photo is a row only while its thumbnail was made from its current
// state. The photo's own "imageid" and "serial_number" are reached through the references below.

#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

class ImagesWithThumbnails : public Images, public dba::inner_join<ImagesThumbnails> {
  public:
    explicit ImagesWithThumbnails(dba::db_sqlite const& db);

    // The photo's columns (both sides have one of each name).
    dba::column<ImageId, dba::not_null | dba::const_column>& imageid;
    dba::column<unsigned int, dba::not_null>& serial_number;
};

} // namespace Data::Lib
