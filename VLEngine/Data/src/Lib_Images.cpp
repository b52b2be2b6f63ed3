/*
 * Reads and updates photo rows, finds a photo's file on disk and removes data computed from
 * photos. record_purge_derived_data stores the ids as a JSON array next to the purge function, and
 * purge_derived_data turns such an array back into ids when it is run with a transaction.
 */
#include "Data/Lib_Images.hpp"

#include "Data/Lib_ExtractedFaces.hpp"
#include "Data/Lib_FaceTemplates.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/TableNames.hpp"
#include "UpdateRow.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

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

// Uses the id, size and hash of the current row, so these columns must have been loaded first.
boost::filesystem::path Images::get_file_path() const {
    return ImagesFiles(connection()).find_file(imageid.get(), file_size.get(), file_hash.get());
}

void Images::purge_derived_data(dba::unique_transaction const& t, json::value const& ids) {
    dba::db_sqlite const db = t.db();
    std::set<ImageId> const requested = ImageId::from_array(ids);
    if (requested.empty()) return;
    Images images(db);
    // Only photos marked present are purged; the derived rows of the others stay.
    std::set<ImageId> const present_ids =
        dba::query_set(images.imageid, images.imageid.in(requested) && images.present);
    if (present_ids.empty()) return;
    Faces faces(db);
    // The Faces rows themselves are left in place, so the same subquery can pick the rows for both
    // deletes below.
    dba::sql_query const face_ids = dba::subquery(dba::select(faces.faceid), faces.imageid.in(present_ids));
    FaceTemplates templates(db);
    templates.deleteWhere(templates.faceid.in(face_ids));
    ExtractedFaces extracted(db);
    extracted.deleteWhere(extracted.faceid.in(face_ids));
    ImagesThumbnails thumbnails(db);
    thumbnails.deleteWhere(thumbnails.imageid.in(present_ids));
}

void Images::record_purge_derived_data(undo_state::record& r, std::set<ImageId> const& ids) const {
    r.record_op(connection(), json::value(as_integer_array(ids.begin(), ids.end())),
                &Images::purge_derived_data);
}

void Images::record_purge_derived_data(undo_state::record& r, ImageId const& id) const {
    std::set<ImageId> const one{id};
    record_purge_derived_data(r, one);
}

} // namespace Data::Lib
