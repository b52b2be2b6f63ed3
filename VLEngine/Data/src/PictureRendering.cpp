/*
 * Loads a photo at a size that suits a target box and shrinks pictures into such a box. The edit
 * list decides how loading goes: an edit that crops or draws markers forces a full decode,
 * otherwise the loader is asked for a reduced picture.
 */
#include "PictureRendering.hpp"

#include <algorithm>

#include <opencv2/core/core_c.h>

#include "Data/Lib_ImagesFiles.hpp"
#include "cvext/image_transformation.hpp"

namespace Data::Lib::picture_rendering {

bool allows_reduced_decoding(json::array const& edits) {
    for (json::value const& entry : edits) {
        // An entry that is no object has neither key, so it does not stand in the way.
        if (!entry.is_type<json::object>()) continue;
        json::object const& o = entry.get<json::object>();
        if (o.contains(json::string("rcrop")) || o.contains(json::string("points"))) return false;
    }
    return true;
}

Image load_for_box(dba::db_sqlite const& db, ImageId id, unsigned long size, std::string const& hash,
                   json::array const& edits, int max_width, int max_height, image_size* full_size) {
    ImagesFiles files(db);
    if (allows_reduced_decoding(edits)) {
        // A square of the longer side covers the box whichever way the edits turn the picture.
        int const side = std::max(max_width, max_height);
        loaded_image loaded = files.load_image(id, size, hash, image_size{side, side});
        if (full_size) *full_size = loaded.full_size;
        return std::move(loaded.image);
    }
    Image image = files.load_image(id, size, hash);
    // A full decode gives the full-scale size directly. Without pixels, full_size keeps what the
    // caller put there.
    if (full_size && image.pixels) *full_size = image_size{image.pixels->width, image.pixels->height};
    return image;
}

void scale_to_box(Image& image, int max_width, int max_height) {
    json::object limits;
    limits[json::string("MaxWidth")] = json::value(max_width);
    limits[json::string("MaxHeight")] = json::value(max_height);
    scale_image(image, limits);
}

} // namespace Data::Lib::picture_rendering
