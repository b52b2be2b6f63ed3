// Cutting, storing and serving of the faces' pictures.

#include <stdexcept>
#include <string>

#include <opencv2/core/core_c.h>

#include "Data/Lib_ExtractedFaces.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "PictureRendering.hpp"
#include "applog/logger.hpp"
#include "comm/event_pool.hpp"
#include "comm/exception.hpp"
#include "comm/service_pool.hpp"
#include "cvext/Image.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "vmk/errors.hpp"
#include "vmk/image_views.hpp"

namespace Data::Lib {

namespace {

// Written beside each stored picture, by save_face as well as by commit_face.
constexpr unsigned face_picture_version = 2;
constexpr int face_picture_quality = 85;

// Reads the face's row with its photo; false when the face has no live row.
bool query_face_row(FacesImages& row, FaceId face) {
    return dba::query(dba::select(row.bbox_x, row.bbox_y, row.bbox_w, row.bbox_h, row.bbox_rotate,
                                  row.Faces::serial_number, row.imageid, row.file_size, row.file_hash),
                      row.faceid == face) > 0;
}

} // namespace

unsigned ExtractedFaces::updateRow(FaceId face) {
    return updateWhere(faceid == face);
}

// Loads the face's photo, crops the rotated box out of it and scales the crop to the thumbnail
// box. The result is never null: a missing box, an unreadable photo or a failed crop throws.
boost::shared_ptr<IplImage const> ExtractedFaces::cut_face(FacesImages const& row) {
    if (row.bbox_x.is_null() || row.bbox_y.is_null() || row.bbox_w.is_null() || row.bbox_h.is_null())
        throw std::runtime_error("no bounding box available for face");
    Image photo =
        ImagesFiles(row.connection()).load_image(row.imageid.get(), row.file_size.get(), row.file_hash.get());
    if (!photo.pixels) throw std::runtime_error("failed to load image");
    // bbox_x and bbox_y are the middle of the box, not its corner.
    vmk_coordinate_type const centre{static_cast<float>(row.bbox_x.get()),
                                     static_cast<float>(row.bbox_y.get())};
    vmk_coordinate_type const size{static_cast<float>(row.bbox_w.get()),
                                   static_cast<float>(row.bbox_h.get())};
    // A null rotation counts as upright. The crop takes the angle with the opposite sign, so a
    // stored 15 is passed as -15.
    float const rotation = row.bbox_rotate.is_null() ? 0.0f : row.bbox_rotate.get();
    vmk::raw_image_ptr cut;
    // Both kinds of exception become the same runtime_error, so callers meet one kind of failure
    // whatever the crop objected to.
    try {
        cut = vmk::crop_rotated_box(*vmk::raw_image_from_iplimage(photo.pixels), centre, size, -rotation);
    } catch (std::invalid_argument const&) {
        throw std::runtime_error("face processing failure");
    } catch (vmk::exception const&) {
        throw std::runtime_error("face processing failure");
    }
    if (!cut) throw std::runtime_error("face processing failure");
    Image picture(vmk::iplimage_from_raw_image(cut));
    picture_rendering::scale_to_box(picture, picture_rendering::thumbnail_side,
                                    picture_rendering::thumbnail_side);
    return picture.pixels;
}

// Serves the stored picture when it is current; otherwise cuts a new one, returns it at once and
// leaves the storing to a pool task, since only a shared transaction is held here.
stdx::binary ExtractedFaces::get_face(FaceId face, json::object const& options) {
    dba::db_sqlite const db = connection();
    dba::shared_transaction t(db);
    Faces faces(db);
    stdx::binary result;
    // A stored picture counts only while its serial number equals the face's. Faces::edit_box
    // raises the face's number, so after a change from 3 to 4 the picture stored under 3 is passed
    // over and a new one is cut.
    if (dba::query(dba::select(extracted_face),
                   faceid == face && serial_number.in(dba::subquery(dba::select(faces.serial_number),
                                                                    faces.faceid == face))) > 0) {
        result = extracted_face.get();
    } else {
        FacesImages row(db);
        if (!query_face_row(row, face)) throw comm::not_found_error("face not found");
        Image picture(cut_face(row));
        result = picture.SaveJPEGData(face_picture_quality);
        // The task carries the serial number read with the box, so that it can tell later whether
        // the face has changed in the meantime.
        comm::global_event_pool().pool().post(commit_face{db.state, face, row.Faces::serial_number.get(),
                                                          face_picture_version, result, picture.pixels->width,
                                                          picture.pixels->height});
    }
    // Without options the stored bytes go out as they are, with no second JPEG encoding. Scaling
    // works on a decoded copy, so the picture that is stored or queued keeps its thumbnail size.
    if (options.empty()) return result;
    Image scaled = Image::LoadJPEGData(result.data(), result.size());
    scale_image(scaled, options);
    return scaled.SaveJPEGData(face_picture_quality);
}

// Stores a given picture under the given serial number. The number goes into the face's row and
// the picture's row alike, because get_face serves the picture only while the two agree.
void ExtractedFaces::save_face(FaceId face, unsigned serial,
                               boost::shared_ptr<IplImage const> const& picture) {
    Image scaled(picture);
    picture_rendering::scale_to_box(scaled, picture_rendering::thumbnail_side,
                                    picture_rendering::thumbnail_side);
    stdx::binary const jpeg = scaled.SaveJPEGData(face_picture_quality);
    Faces faces(connection());
    faces.face_width.set(scaled.pixels->width);
    faces.face_height.set(scaled.pixels->height);
    faces.serial_number.set(serial);
    // Anything but one updated row means that there is no such face; throwing here keeps a picture
    // without a face from being written.
    if (faces.updateWhere(faces.faceid == face) != 1) throw comm::not_found_error("face not found");
    serial_number.set(serial);
    extracted_face.set(jpeg);
    version.set(face_picture_version);
    if (updateRow(face) != 0) return;
    // There was no row to update, so one is inserted, with the face id added to the values.
    faceid.set(face);
    serial_number.set(serial);
    extracted_face.set(jpeg);
    version.set(face_picture_version);
    insert();
}

// Cuts and stores the picture in the caller's thread, whether or not a current one exists; unlike
// get_face, it does not look at the stored picture.
void ExtractedFaces::recut_face(FaceId face) {
    FacesImages row(connection());
    if (!query_face_row(row, face)) throw comm::not_found_error("face not found");
    save_face(face, row.Faces::serial_number.get(), cut_face(row));
}

// Runs in the pool after get_face has already answered, so no caller is left to take an error:
// each failure is logged and the picture dropped. The next get_face then cuts it again.
void ExtractedFaces::commit_face::operator()() const {
    try {
        // The task does not keep the database open by itself; if the connection is gone by now,
        // there is nothing to save to.
        boost::shared_ptr<dba::db_sqlite::connection> const held = db.lock();
        if (!held) {
            APPLOG(applog::log_level::warning) << "ExtractedFaces: not saving face " << face.value();
            return;
        }
        dba::db_sqlite const connection(held);
        // The serial number check and the writes share one exclusive transaction, so the face's
        // box cannot change between them.
        dba::unique_transaction t(connection);
        Faces faces(connection);
        // A picture cut for serial number 3 is dropped when the face is now at 4, as it shows the
        // old box.
        if (dba::query(dba::select(faces.serial_number), faces.faceid == face) == 0 ||
            faces.serial_number.get() != serial_number) {
            APPLOG(applog::log_level::warning) << "ExtractedFaces: not saving face " << face.value();
            return;
        }
        Faces sizes(connection);
        sizes.face_width.set(width);
        sizes.face_height.set(height);
        sizes.updateWhere(sizes.faceid == face);
        ExtractedFaces pictures(connection);
        pictures.serial_number.set(serial_number);
        pictures.version.set(version);
        pictures.extracted_face.set(jpeg);
        if (pictures.updateRow(face) == 0) {
            pictures.faceid.set(face);
            pictures.serial_number.set(serial_number);
            pictures.version.set(version);
            pictures.extracted_face.set(jpeg);
            if (pictures.insertOrIgnore() == 0)
                APPLOG(applog::log_level::warning) << "ExtractedFaces: failed to save face " << face.value();
        }
        // The early returns above leave without a commit; they have written nothing by then.
        t.commit();
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::warning)
            << "ExtractedFaces: saving face " << face.value() << " failed: " << e.what();
    }
}

} // namespace Data::Lib
