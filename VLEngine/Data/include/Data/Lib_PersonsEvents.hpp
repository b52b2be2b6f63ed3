#pragma once
// The data event of persons deleted or merged away, posted to the process-wide event pool only after
// the outermost commit of the transaction that made the change. Its set is never empty.

#include <set>

#include "Data/Ids.hpp"
#include "dba/db_sqlite.hpp"

namespace Data::Lib {

struct PersonsDeleted {
    PersonsDeleted(dba::db_sqlite const& db, std::set<PersonId> const& person_ids)
        : db(db), person_ids(person_ids) {}

    dba::db_sqlite db;
    std::set<PersonId> person_ids;
};

void post_after_commit(dba::db_sqlite const& db, PersonsDeleted const& event);

} // namespace Data::Lib
