#pragma once
// "main.external_persons": outside ids of persons ("vl:" ids of this and other libraries, ids of other
// services). Each person has one local id ("local_flag" set), which this table object never deletes.

#include <set>
#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/UndoState.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"

namespace Data::Lib {

class ExternalPersons : public dba::table {
  public:
    explicit ExternalPersons(dba::db_sqlite const& db);

    dba::column<std::string, dba::not_null | dba::const_column> externalid{this, "externalid"};
    dba::column<PersonId, dba::not_null> personid{this, "personid"};
    dba::column<bool> local_flag{this, "local_flag"};

    std::vector<column_base*> primaryKey() override { return {&externalid}; }
    // Refuses, with comm::data_error "cannot delete local external id", a delete that would remove a
    // row whose "local_flag" is set. A purged person's ids still go through the reference triggers.
    void deletePreHook(dba::sql_boolean const& condition) override;

    // Writes the values set on the columns to the row whose "externalid" the current row holds; the
    // number of rows changed (0 or 1). Needs a unique transaction.
    int updateRow();

    // Gives the person each id that belongs to nobody yet (ids of other persons are skipped, not
    // moved) and records the removal of exactly those, also when there are none; the number added.
    // Needs a unique transaction.
    std::size_t insert_ids(undo_state::record& r, PersonId const& person, std::set<std::string> const& ids);
    // Undo operation: [person id as an integer, [external id, ...]]; deletes those ids of that person.
    static void delete_ids(dba::db_sqlite const& db, json::value const& argument);
};

} // namespace Data::Lib
