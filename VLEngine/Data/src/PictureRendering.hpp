#pragma once
// What the thumbnail, face picture and rendering services share: loading a photo for a picture of a
// known box, and scaling into a box.

#include <string>

#include "Data/Ids.hpp"
#include "cvext/Image.hpp"
#include "dba/db_sqlite.hpp"
#include "json/value.hpp"

namespace Data::Lib::picture_rendering {

// Thumbnails and face pictures fit in 200 x 200 pixels.
constexpr int thumbnail_side = 200;

// True when the edit list leaves the picture's scale alone: no entry crops ("rcrop") or draws markers
// ("points"), whose coordinates are pixels of the full-scale photo.
bool allows_reduced_decoding(json::array const& edits);

// The photo's picture through ImagesFiles::load_image, decoded at reduced scale when the edits allow
// it and the result is shrunk into max_width x max_height anyway (so it still covers that box in either
// orientation); full_size, when given, receives the picture's full-scale size. No pixels when no file of
// the photo can be read.
Image load_for_box(dba::db_sqlite const& db, ImageId id, unsigned long size, std::string const& hash,
                   json::array const& edits, int max_width, int max_height, image_size* full_size = nullptr);

// Shrinks the picture into max_width x max_height, keeping its proportions ("MaxWidth", "MaxHeight").
void scale_to_box(Image& image, int max_width, int max_height);

} // namespace Data::Lib::picture_rendering
