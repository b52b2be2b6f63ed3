#pragma once
// "main.not_persons": the persons the user said a face is not.

#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"

namespace Data::Lib {

class NotPersons : public dba::table {
  public:
    explicit NotPersons(dba::db_sqlite const& db);

    dba::column<FaceId, dba::not_null | dba::const_column> faceid{this, "faceid"};
    dba::column<PersonId, dba::not_null | dba::const_column> personid{this, "personid"};

    std::vector<column_base*> primaryKey() override { return {&faceid, &personid}; }
};

} // namespace Data::Lib
