#pragma once
// "main.not_persons": the persons the user said a face is not. Such a person is never the face's
// suggestion.

#include <set>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/UndoState.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "json/value.hpp"

namespace Data::Lib {

class NotPersons : public dba::table {
  public:
    explicit NotPersons(dba::db_sqlite const& db);

    dba::column<FaceId, dba::not_null | dba::const_column> faceid{this, "faceid"};
    dba::column<PersonId, dba::not_null | dba::const_column> personid{this, "personid"};

    std::vector<column_base*> primaryKey() override { return {&faceid, &personid}; }

    // Marks the faces that have no person as not being `person` (existing marks stay), refreshes their
    // suggestions and records the removal of the marks of those faces. Needs a unique transaction.
    void insert_records(undo_state::record& r, PersonId const& person, std::set<FaceId> const& faces);
    // The undo operation: [person, [face, ...]] removes those marks and refreshes the suggestions.
    static void delete_records(dba::db_sqlite const& db, json::value const& args);
};

} // namespace Data::Lib
