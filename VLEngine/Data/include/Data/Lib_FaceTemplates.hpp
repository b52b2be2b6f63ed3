#pragma once
// "templates.face_templates": the face library's flat face of each detected face, kept as opaque bytes.

#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "stdext/binary.hpp"

namespace Data::Lib {

class FaceTemplates : public dba::table {
  public:
    explicit FaceTemplates(dba::db_sqlite const& db);

    dba::column<FaceId, dba::not_null | dba::const_column> faceid{this, "faceid"};
    dba::column<stdx::binary, dba::not_null> vmk_template{this, "vmk_template"};

    std::vector<column_base*> primaryKey() override { return {&faceid}; }
};

} // namespace Data::Lib
