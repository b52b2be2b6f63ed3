#pragma once
// "faces.face_extracted": the JPEG cut out of each face's box, valid while its serial number equals the
// face's.

#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "stdext/binary.hpp"
#include "json/value.hpp"

struct _IplImage;
typedef struct _IplImage IplImage;

namespace Data::Lib {

class FacesImages;

class ExtractedFaces : public dba::table {
  public:
    explicit ExtractedFaces(dba::db_sqlite const& db);

    dba::column<FaceId, dba::not_null | dba::const_column> faceid{this, "faceid"};
    dba::column<unsigned int, dba::not_null> serial_number{this, "serial_number"};
    dba::column<stdx::binary, dba::not_null> extracted_face{this, "extracted_face"};
    // 2 on rows this engine cuts; NULL on copied rows.
    dba::column<unsigned int> version{this, "version"};

    std::vector<column_base*> primaryKey() override { return {&faceid}; }

    // Face pictures: the face's box cut upright out of its photo, within 200 x 200 pixels, stored as
    // JPEG at quality 85 with version 2.

    // The face's picture: the stored one while its serial number is the face's, else cut from the photo
    // and written back later by a commit_face job on the event pool (this call never writes). Non-empty
    // options ("MaxWidth", ...) give a scaled copy at quality 85. Throws comm::not_found_error "face not
    // found" and the errors of cut_face.
    stdx::binary get_face(FaceId face, json::object const& options);
    // Stores the picture, scaled to 200 x 200, with the face's picture size and serial number, inside the
    // caller's unique transaction; comm::not_found_error "face not found" when the face has no live row.
    void save_face(FaceId face, unsigned serial_number, boost::shared_ptr<IplImage const> const& picture);
    // Cuts the face again from its photo and stores it, inside the caller's unique transaction.
    void recut_face(FaceId face);
    // The picture of the row's face box (turned back by its rotation) within 200 x 200. Throws
    // std::runtime_error "no bounding box available for face", "failed to load image" or "face
    // processing failure".
    static boost::shared_ptr<IplImage const> cut_face(FacesImages const& row);
    // Updates the face's row with the values set on this object; the number of rows changed.
    unsigned updateRow(FaceId face);

    // Writes a cut picture in a unique transaction of its own, unless the face's serial number moved on
    // meanwhile. The job holds its connection weakly: a library closed before the job runs is neither
    // written nor kept open.
    struct commit_face {
        boost::weak_ptr<dba::db_sqlite::connection> db;
        FaceId face;
        unsigned serial_number = 0;
        unsigned version = 0;
        stdx::binary jpeg;
        int width = 0;
        int height = 0;
        void operator()() const;
    };
};

} // namespace Data::Lib
