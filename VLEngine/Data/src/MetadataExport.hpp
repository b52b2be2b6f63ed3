#pragma once
// The library's metadata written into rendered copies of a photo: the caption and the date into Exif, and
// the caption, the date, the albums, the people and their face regions into XMP. The exports only add to
// and change the data they are given; entries read from the source file stay. The XMP prefix "vl" must be
// registered (Image::register_namespace) before the XMP export runs.

#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <exiv2/exif.hpp>
#include <exiv2/xmp_exiv2.hpp>

#include "Data/Ids.hpp"
#include "dba/db_sqlite.hpp"

namespace Data::Lib {

// The date to the given precision (1 year ... 6 second; 0 and above 6 as 6), "2010:05:06 14:03:09" in
// Exif style, "2010-05-06 14:03:09" otherwise.
std::string format_metadata_date(boost::posix_time::ptime const& date, unsigned precision, bool exif_style);

// The caption as "Exif.Photo.UserComment" (with an explicit Unicode character set) and the date as
// "Exif.Image.DateTime" and "Exif.Photo.DateTimeOriginal". comm::not_found_error "image not found" for
// an unknown photo; Exiv2 errors become std::runtime_error.
void export_exif_metadata(dba::db_sqlite const& db, ImageId id, Exiv2::ExifData& exif);

// Caption, date, albums ("Xmp.vl.albums"), people ("Xmp.vl.faces") and face regions (Microsoft Photo
// and MWG region schemas). Errors as export_exif_metadata; a malformed external person id is logged at
// WARNING and skipped.
void export_xmp_metadata(dba::db_sqlite const& db, ImageId id, Exiv2::XmpData& xmp);

} // namespace Data::Lib
