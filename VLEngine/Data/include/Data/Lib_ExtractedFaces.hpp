#pragma once
// "faces.face_extracted": the JPEG cut out of each face's box, valid while its serial number equals the
// face's.

#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "stdext/binary.hpp"

namespace Data::Lib {

class ExtractedFaces : public dba::table {
  public:
    explicit ExtractedFaces(dba::db_sqlite const& db);

    dba::column<FaceId, dba::not_null | dba::const_column> faceid{this, "faceid"};
    dba::column<unsigned int, dba::not_null> serial_number{this, "serial_number"};
    dba::column<stdx::binary, dba::not_null> extracted_face{this, "extracted_face"};
    // 2 on rows this engine cuts; NULL on copied rows.
    dba::column<unsigned int> version{this, "version"};

    std::vector<column_base*> primaryKey() override { return {&faceid}; }
};

} // namespace Data::Lib
