/*
 * Stores pairs of a person and a face that is not that person, and takes them back on undo.
 * insert_records writes the pairs and records delete_records with the argument [person, [faces]].
 * Both call Faces::update_suspects only after the pairs have changed, so that it works on the new
 * state.
 */
#include "Data/Lib_NotPersons.hpp"

#include "Data/Lib_Faces.hpp"
#include "Data/TableNames.hpp"
#include "applog/assert.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

NotPersons::NotPersons(dba::db_sqlite const& db) : dba::table(TableNames::NotPersons, db) {}

void NotPersons::delete_records(dba::db_sqlite const& db, json::value const& args) {
    json::array const& arr = args.get<json::array>();
    APPLOG_ASSERT(arr.size() == 2);
    PersonId const person(arr[0]);
    std::set<FaceId> const faces = FaceId::from_array(arr[1]);
    NotPersons d(db);
    d.deleteWhere(d.personid == person && d.faceid.in(faces));
    Faces(db).update_suspects(faces);
}

void NotPersons::insert_records(undo_state::record& r, PersonId const& person,
                                std::set<FaceId> const& faces) {
    dba::db_sqlite const db = connection();
    json::array undo{person.as_integer()};
    Faces f(db);
    // Faces assigned to somebody are not marked.
    std::set<FaceId> const unassigned = dba::query_set(f.faceid, f.faceid.in(faces) && f.personid.isNull());
    // Only the unassigned faces go into the undo argument: for person 9 and faces 4, 5 and 6, with
    // 5 assigned, it is [9, [4, 6]].
    undo.push_back(json::value(as_integer_array(unassigned.begin(), unassigned.end())));
    if (!unassigned.empty()) {
        // One INSERT OR IGNORE ... SELECT for the whole set.
        NotPersons w(db);
        w.faceid.value().set_expression(f.faceid);
        w.personid.set(person);
        w.insertWhere(f.faceid.in(unassigned));
    }
    f.update_suspects(unassigned);
    r.record_op(db, json::value(std::move(undo)), &NotPersons::delete_records);
}

} // namespace Data::Lib
