// Rendering, storing and serving of the photos' thumbnails.

#include <stdexcept>
#include <string>

#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "PictureRendering.hpp"
#include "applog/logger.hpp"
#include "comm/event_pool.hpp"
#include "comm/exception.hpp"
#include "comm/service_pool.hpp"
#include "cvext/Image.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {

namespace {

// Written to each row saved here; the lookup in get_thumbnail goes by the serial number, not by
// this.
constexpr unsigned thumbnail_version = 2;
constexpr int stored_quality = 85;
constexpr int rescaled_quality = 80;

// The photo's row and its edited picture, as get_thumbnail and rerender_thumbnail render it.
struct rendered_photo {
    // Read together with the edits that the picture was rendered from, so that a later save can
    // tell whether the photo has changed since.
    unsigned serial_number = 0;
    Image picture;
};

// Throws not_found_error when the photo has no row and runtime_error when no picture could be
// loaded. Scaling to the thumbnail box is left to the caller.
rendered_photo render_photo(dba::db_sqlite const& db, ImageId id) {
    Images images(db);
    if (dba::query(
            dba::select(images.serial_number, images.file_size, images.file_hash, images.manipulations),
            images.imageid == id) == 0)
        throw comm::not_found_error("image not found");
    json::array const edits = images.manipulations.is_null() ? json::array() : images.manipulations.get();
    rendered_photo r;
    r.serial_number = images.serial_number.get();
    r.picture =
        picture_rendering::load_for_box(db, id, images.file_size.get(), images.file_hash.get(), edits,
                                        picture_rendering::thumbnail_side, picture_rendering::thumbnail_side);
    if (!r.picture.pixels) throw std::runtime_error("image file not available");
    apply_manipulations(r.picture, edits);
    return r;
}

} // namespace

unsigned ImagesThumbnails::updateRow(ImageId id) {
    return updateWhere(imageid == id);
}

// Returns the stored JPEG when there is a current one; otherwise renders the photo and leaves the
// saving to a pool task. With options, the thumbnail is scaled again and encoded at the lower
// quality, and that result is not stored.
stdx::binary ImagesThumbnails::get_thumbnail(ImageId id, json::object const& options) {
    dba::db_sqlite const db = connection();
    dba::shared_transaction t(db);
    Images images(db);
    stdx::binary stored;
    Image picture;
    // The subquery yields the photo's present serial number, so a thumbnail saved under another
    // number counts as absent and is rendered anew.
    if (dba::query(dba::select(image_thumbnail),
                   imageid == id && serial_number.in(dba::subquery(dba::select(images.serial_number),
                                                                   images.imageid == id))) > 0) {
        stored = image_thumbnail.get();
    } else {
        rendered_photo r = render_photo(db, id);
        picture = std::move(r.picture);
        picture_rendering::scale_to_box(picture, picture_rendering::thumbnail_side,
                                        picture_rendering::thumbnail_side);
        stored = picture.SaveJPEGData(stored_quality);
        // This transaction is a shared one, so the write goes to a task that opens its own unique
        // transaction.
        comm::global_event_pool().pool().post(
            commit_thumbnail{db.state, id, r.serial_number, thumbnail_version, stored});
    }
    if (options.empty()) return stored;
    // After a render the picture is still in memory; only a stored thumbnail has to be decoded.
    if (!picture.pixels) picture = Image::LoadJPEGData(stored.data(), stored.size());
    scale_image(picture, options);
    return picture.SaveJPEGData(rescaled_quality);
}

// Scales a copy, so the caller's picture stays as it is, then updates the photo's row or inserts
// one when no row was updated.
void ImagesThumbnails::save_thumbnail(ImageId id, unsigned serial, Image const& picture) {
    Image scaled = picture;
    picture_rendering::scale_to_box(scaled, picture_rendering::thumbnail_side,
                                    picture_rendering::thumbnail_side);
    stdx::binary const jpeg = scaled.SaveJPEGData(stored_quality);
    serial_number.set(serial);
    image_thumbnail.set(jpeg);
    version.set(thumbnail_version);
    if (updateRow(id) != 0) return;
    imageid.set(id);
    serial_number.set(serial);
    image_thumbnail.set(jpeg);
    version.set(thumbnail_version);
    insert();
}

// Renders and saves within the call, unlike get_thumbnail, so errors from either step reach the
// caller.
void ImagesThumbnails::rerender_thumbnail(ImageId id) {
    rendered_photo r = render_photo(connection(), id);
    save_thumbnail(id, r.serial_number, r.picture);
}

// Runs on the event pool, apart from the get_thumbnail call that posted it, so exceptions are
// logged here instead of being passed on.
void ImagesThumbnails::commit_thumbnail::operator()() const {
    try {
        // The task does not keep the connection alive: if it is gone by now, the thumbnail is
        // dropped.
        boost::shared_ptr<dba::db_sqlite::connection> const held = db.lock();
        if (!held) {
            APPLOG(applog::log_level::warning) << "ImageThumbnails: not saving image " << id.value();
            return;
        }
        dba::db_sqlite const connection(held);
        dba::unique_transaction t(connection);
        Images images(connection);
        // The photo may have been deleted or edited since the render. A picture rendered at serial
        // number 4 is out of date once the row says 5, and is not saved.
        if (dba::query(dba::select(images.serial_number), images.imageid == id) == 0 ||
            images.serial_number.get() != serial_number) {
            APPLOG(applog::log_level::warning) << "ImageThumbnails: not saving image " << id.value();
            return;
        }
        ImagesThumbnails thumbnails(connection);
        thumbnails.serial_number.set(serial_number);
        thumbnails.version.set(version);
        thumbnails.image_thumbnail.set(jpeg);
        // No updated row means that the photo has no thumbnail row yet, so one is inserted with
        // the id added.
        if (thumbnails.updateRow(id) == 0) {
            thumbnails.imageid.set(id);
            thumbnails.serial_number.set(serial_number);
            thumbnails.version.set(version);
            thumbnails.image_thumbnail.set(jpeg);
            if (thumbnails.insertOrIgnore() == 0)
                APPLOG(applog::log_level::warning) << "ImageThumbnails: failed to save image " << id.value();
        }
        t.commit();
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::warning)
            << "ImageThumbnails: saving image " << id.value() << " failed: " << e.what();
    }
}

} // namespace Data::Lib
