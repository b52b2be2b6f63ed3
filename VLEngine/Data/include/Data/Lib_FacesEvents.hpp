#pragma once
// The data events of face changes. Each is built inside the unique transaction that makes the change
// and posted to the process-wide event pool only after the outermost commit (never after a rollback);
// every subscriber gets its own copy on the pool's threads. A subscriber that reads the database opens
// its own transaction on `db`.

#include <set>

#include "Data/Ids.hpp"
#include "dba/db_sqlite.hpp"

namespace Data::Lib {

// Faces that had no person were given one.
struct FacesAssigned {
    FacesAssigned(dba::db_sqlite const& db, std::set<FaceId> const& face_ids, PersonId const& person_id)
        : db(db), face_ids(face_ids), person_id(person_id) {}

    dba::db_sqlite db;
    std::set<FaceId> face_ids;
    PersonId person_id;
};

// Faces were deleted (the set may name faces that had no live row).
struct FacesDeleted {
    FacesDeleted(dba::db_sqlite const& db, std::set<FaceId> const& face_ids) : db(db), face_ids(face_ids) {}

    dba::db_sqlite db;
    std::set<FaceId> face_ids;
};

// Registers the event to be posted after the outermost commit of the current unique transaction on
// `db` (dba::logic_error "must be in unique transaction" outside one).
void post_after_commit(dba::db_sqlite const& db, FacesAssigned const& event);
void post_after_commit(dba::db_sqlite const& db, FacesDeleted const& event);

} // namespace Data::Lib
