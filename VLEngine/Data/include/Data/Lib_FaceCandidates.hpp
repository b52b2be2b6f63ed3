#pragma once
// "main.face_suspects": the recognition score of each candidate person for a face.

#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"

namespace Data::Lib {

class FaceSuspects : public dba::table {
  public:
    explicit FaceSuspects(dba::db_sqlite const& db);

    dba::column<FaceId, dba::not_null | dba::const_column> faceid{this, "faceid"};
    dba::column<PersonId, dba::not_null | dba::const_column> personid{this, "personid"};
    dba::column<float, dba::not_null> vmk_score{this, "vmk_score"};

    std::vector<column_base*> primaryKey() override { return {&faceid, &personid}; }
};

} // namespace Data::Lib
