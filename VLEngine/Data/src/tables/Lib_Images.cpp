/*
 * Handles photo rows: it writes them as JSON and keeps the data that depends on them in step. The
 * hooks for updates and deletions find the affected photos by the statement's condition and
 * schedule their albums and groups for a refresh. The record functions store a list of photo ids
 * in an undo record together with a static function, which later receives the list and a
 * transaction. That function first narrows the list to photos present at that moment, then deletes
 * dependent rows ahead of the rows they refer to.
 */
#include "Data/Lib_Images.hpp"

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_ExtractedFaces.hpp"
#include "Data/Lib_FaceTemplates.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/TableNames.hpp"
#include "UpdateRow.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <opencv2/core/types_c.h>

namespace Data::Lib {

Images::Images(dba::db_sqlite const& db) : dba::table(TableNames::Images, db) {}

unsigned Images::queryRow(ImageId const& id) {
    return queryWhere(imageid == id);
}

unsigned Images::updateRow(ImageId const& id) {
    return updateWhere(imageid == id);
}

unsigned Images::updateRow() {
    return static_cast<unsigned>(detail::update_current_row(*this, imageid));
}

namespace {

// The albums holding the photos of the subquery, and the groups showing one of them.
void schedule_summaries(dba::db_sqlite const& db, dba::sql_query const& photos, bool groups_without_albums) {
    // The subquery is evaluated here, so it must run before the change: an update that sets
    // present to false would no longer match a condition asking for present photos.
    AlbumsImages ai(db);
    std::set<AlbumId> const albums = dba::query_set(ai.albumid, ai.imageid.in(photos));
    // With the flag set, groups are looked up even for photos that are in no album.
    if (albums.empty() && !groups_without_albums) return;
    Albums(db).schedule_refresh(albums, false);
    Groups g(db);
    // Finds groups by their current thumbnail, not by the persons shown on the photos.
    g.schedule_refresh(dba::query_set(g.groupid, g.thumbid.in(photos)));
}

// True if the pending statement writes the column, be it a plain value or an SQL expression.
bool assigned(dba::detail::column_base const& c) {
    auto const& v = c.value_base();
    return v.is_set() || v.is_set_expression();
}

} // namespace

void Images::updatePreHook(dba::sql_boolean const& condition) {
    // Other columns, such as the caption, do not affect the summaries, so writing only those
    // schedules nothing.
    if (!assigned(present) && !assigned(hidden) && !assigned(image_date) && !assigned(image_date_precision) &&
        !assigned(image_date_orig))
        return;
    schedule_summaries(connection(), dba::subquery(dba::select(imageid), condition), true);
}

void Images::deletePreHook(dba::sql_boolean const& condition) {
    // Read through this object's query base without loading rows.
    std::set<ImageId> const ids = dba::query_set(imageid, condition);
    if (ids.empty()) return;
    // The thumbnails are found by the ids read above, while the photo rows still exist; the
    // scheduling below runs the condition again and needs those rows too.
    ImagesThumbnails thumbnails(connection());
    thumbnails.deleteWhere(thumbnails.imageid.in(ids));
    // Groups are scheduled only when an album holds one of the photos.
    schedule_summaries(connection(), dba::subquery(dba::select(imageid), condition), false);
}

namespace {

// The keys of the details, made once: a listing writes them for every photo.
struct detail_keys {
    json::string const image_id{"ImageId"}, hidden{"Hidden"}, processed{"Processed"}, restore{"Restore"},
        backup{"Backup"}, image_date{"ImageDate"}, original_image_date{"OriginalImageDate"},
        date_precision{"DatePrecision"}, serial_number{"SN"}, add_date{"AddDate"}, caption{"Caption"},
        file_size{"FileSize"}, file_hash{"FileHash"}, raw_width{"RawWidth"}, raw_height{"RawHeight"},
        width{"Width"}, height{"Height"}, manipulations{"Manipulations"};
};

detail_keys const& keys() {
    static detail_keys const k;
    return k;
}

} // namespace

json::object Images::compute_image_details(bool integer_ids) const {
    json::object out;
    detail_keys const& k = keys();
    auto const put = [&out](json::string const& key, json::value v) { out[key] = std::move(v); };
    // A key is written only when the last query carried its column.
    auto const carried = [](dba::detail::column_base const& c) { return c.value_base().is_available(); };
    // Read without the test used for the other columns, so the query has to select imageid.
    ImageId const id = imageid.get();
    put(k.image_id, integer_ids ? id.as_integer() : ImageId::to_json(id));
    auto const text_or_null = [](auto const& c) {
        return c.is_null() ? json::value() : json::value(json::string(c.value().raw_get()));
    };
    // Stored rows may hold NULL in these columns: "Hidden" is then null and "Processed" false.
    if (carried(hidden)) put(k.hidden, hidden.is_null() ? json::value() : json::value(hidden.get()));
    if (carried(processed))
        put(k.processed, json::value(!processed.is_null() && processed.get() != unprocessed));
    // Written only when set: a missing key can mean NULL, no_restore or a column that was not
    // selected. The backup flag below works the same way, with 0 as its unset value.
    if (carried(restore_flag_) && !restore_flag_.is_null() && restore_flag_.get() != no_restore)
        put(k.restore, json::value(static_cast<long long>(restore_flag_.get())));
    if (carried(backup_flag_) && !backup_flag_.is_null() && static_cast<int>(backup_flag_.get()) != 0)
        put(k.backup, json::value(static_cast<long long>(backup_flag_.get())));
    if (carried(image_date)) put(k.image_date, text_or_null(image_date));
    if (carried(image_date_orig)) put(k.original_image_date, text_or_null(image_date_orig));
    if (carried(image_date_precision))
        put(k.date_precision, image_date_precision.is_null()
                                  ? json::value()
                                  : json::value(static_cast<long long>(image_date_precision.get())));
    if (carried(serial_number))
        put(k.serial_number, serial_number.is_null()
                                 ? json::value()
                                 : json::value(static_cast<long long>(serial_number.get())));
    if (carried(add_date)) put(k.add_date, text_or_null(add_date));
    if (carried(caption))
        put(k.caption, caption.is_null() ? json::value() : json::value(json::string(caption.get())));
    if (carried(file_size)) put(k.file_size, json::value(static_cast<long long>(file_size.get())));
    if (carried(file_hash)) put(k.file_hash, json::value(json::string(file_hash.get())));
    // The raw size needs both columns. The size after the edits also needs the manipulations
    // column, so a query without it yields RawWidth and RawHeight but neither Width nor Height.
    if (carried(image_width) && carried(image_height)) {
        int const w = image_width.get(), h = image_height.get();
        put(k.raw_width, json::value(static_cast<long long>(w)));
        put(k.raw_height, json::value(static_cast<long long>(h)));
        if (carried(manipulations)) {
            // NULL means no edits and is written as an empty array, not as null.
            json::array const edits = manipulations.is_null() ? json::array() : manipulations.get();
            CvSize const size = processed_size(cvSize(w, h), edits);
            put(k.width, json::value(static_cast<long long>(size.width)));
            put(k.height, json::value(static_cast<long long>(size.height)));
            put(k.manipulations, json::value(edits));
        }
    }
    return out;
}

boost::filesystem::path Images::get_file_path() const {
    // The current row must carry the id, size and hash, as all three go into the search.
    return ImagesFiles(connection()).find_file(imageid.get(), file_size.get(), file_hash.get());
}

namespace {

// The photos of a recorded id list that are present now: a replayed record leaves a photo that is not
// present (not yet copied in) alone.
std::set<ImageId> present_among(dba::db_sqlite const& db, json::value const& ids) {
    // The recorded list may be old by the time it is used, so presence is looked up now and not
    // taken from the record.
    std::set<ImageId> const requested = ImageId::from_array(ids);
    if (requested.empty()) return {};
    Images images(db);
    return dba::query_set(images.imageid, images.imageid.in(requested) && images.present);
}

} // namespace

// Deletes the templates, extracted faces and thumbnails of the photos but keeps the photo and face
// rows themselves.
void Images::purge_derived_data(dba::unique_transaction const& t, json::value const& ids) {
    dba::db_sqlite const db = t.db();
    std::set<ImageId> const present_ids = present_among(db, ids);
    if (present_ids.empty()) return;
    Faces faces(db);
    // Can stay a subquery shared by both deletions, because neither removes a row from Faces and
    // it keeps giving the same ids.
    dba::sql_query const face_ids = dba::subquery(dba::select(faces.faceid), faces.imageid.in(present_ids));
    FaceTemplates templates(db);
    templates.deleteWhere(templates.faceid.in(face_ids));
    ExtractedFaces extracted(db);
    extracted.deleteWhere(extracted.faceid.in(face_ids));
    ImagesThumbnails thumbnails(db);
    thumbnails.deleteWhere(thumbnails.imageid.in(present_ids));
}

void Images::record_purge_derived_data(undo_state::record& r, std::set<ImageId> const& ids) const {
    // Nothing is deleted at this point. The ids are stored as an integer array, the form in which
    // purge_derived_data hands them to ImageId::from_array.
    r.record_op(connection(), json::value(as_integer_array(ids.begin(), ids.end())),
                &Images::purge_derived_data);
}

void Images::record_purge_derived_data(undo_state::record& r, ImageId const& id) const {
    std::set<ImageId> const one{id};
    record_purge_derived_data(r, one);
}

// Goes further than purge_derived_data: the face rows and the photo rows are removed as well. If
// none of the listed photos is present, nothing is touched.
void Images::remove_images(dba::unique_transaction const& t, json::value const& ids) {
    dba::db_sqlite const db = t.db();
    std::set<ImageId> const present_ids = present_among(db, ids);
    if (present_ids.empty()) return;
    Faces faces(db);
    // Loaded into a set so that the three deletions below work on the same faces.
    std::set<FaceId> const face_ids = dba::query_set(faces.faceid, faces.imageid.in(present_ids));
    if (!face_ids.empty()) {
        FaceTemplates templates(db);
        // Templates and extracted faces refer to a face by its id, so they go before the face
        // rows.
        templates.deleteWhere(templates.faceid.in(face_ids));
        ExtractedFaces extracted(db);
        extracted.deleteWhere(extracted.faceid.in(face_ids));
        // For good: the photos they belong to go too.
        Faces doomed(db);
        // The qualified name calls the deleteWhere of dba::table directly, passing over any
        // version a class nearer to Faces provides.
        doomed.dba::table::deleteWhere(doomed.faceid.in(face_ids));
    }
    Images doomed(db);
    // Photo rows go last, after the faces that point to them. Thumbnails are not handled in this
    // function; deletePreHook takes care of them.
    doomed.deleteWhere(doomed.imageid.in(present_ids));
}

void Images::record_remove_images(undo_state::record& r, std::set<ImageId> const& ids) const {
    // Only records the removal, with the ids in the same array form as record_purge_derived_data.
    r.record_op(connection(), json::value(as_integer_array(ids.begin(), ids.end())), &Images::remove_images);
}

} // namespace Data::Lib
