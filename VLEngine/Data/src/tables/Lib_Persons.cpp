/*
 * Creates, deletes and merges persons together with their faces, external ids and thumbnails.
 * deletePersons and mergePersons read what is about to change, write the change, and give the undo
 * record the old state as JSON with the static function that restores it. For faces and external
 * ids that argument is [person, [items]]. The person rows are deleted last, through a handle that
 * undelete_persons takes back. Neither method opens a transaction itself, so its steps stand or
 * fall together only inside one the caller holds.
 */
#include "Data/Lib_Persons.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "Data/Lib_ExternalPersons.hpp"
#include "Data/Lib_FaceCandidates.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_FacesEvents.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_PersonsEvents.hpp"
#include "Data/Lib_PersonsGroups.hpp"
#include "Data/TableNames.hpp"
#include "SoftDeleteCount.hpp"
#include "UpdateRow.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/ssl.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {

namespace {

using applog::log_level;

std::string const facebook_pattern("facebook:%");

// Raises the counter within the UPDATE, without reading it first: 3 becomes 4, and NULL stays
// NULL, since NULL + 1 is NULL in SQL.
dba::sql_number person_dirty_plus_one(dba::sql_number const& column) {
    return column + dba::sql_number(1);
}

// [person, [strings]] of an undo argument, read whole before anything is written.
struct person_and_ids {
    PersonId person;
    std::vector<std::string> ids;
};

// The caller checks the shape, so that a failure names the undo operation.
person_and_ids read_person_and_ids(json::array const& arr) {
    person_and_ids out{PersonId(arr[0]), {}};
    for (json::value const& s : arr[1].get<json::array>())
        out.ids.emplace_back(s.get<json::string>());
    return out;
}

// Builds the argument that the undo functions take apart: person 7 with faces 3 and 4 gives [7,
// [3, 4]].
json::value person_entry(PersonId const& person, json::array items) {
    return json::value(json::array{person.as_integer(), json::value(std::move(items))});
}

json::array string_array(std::vector<std::string> const& ids) {
    json::array out;
    for (std::string const& id : ids)
        out.push_back(json::value(id));
    return out;
}

} // namespace

PersonsBase::PersonsBase(dba::db_sqlite const& db) : dba::undo_table(TableNames::PersonsBase, "_df", db) {}

// Deletes the faces of the persons about to go, except those with a dirty_sem. mergePersons has
// moved the sources' faces to the destination before its delete, so none of them are caught here.
void PersonsBase::deletePreHook(dba::sql_boolean const& condition) {
    dba::db_sqlite const db = connection();
    dba::sql_query const deleted = dba::subquery(dba::select(personid), condition);
    Faces f(db);
    // The handle goes at once, so these faces are purged when the transaction ends.
    f.deleteWhere(f.personid.in(deleted) && f.dirty_sem.isNull());
}

void PersonsBase::deletedRowsChanged(long count) {
    detail::count_soft_deletes(*this, count);
}

dba::undo_table::deleted_rows_function PersonsBase::deletedRowsFunction() {
    return detail::soft_delete_count_function();
}

unsigned PersonsBase::queryRow(PersonId const& id) {
    return queryWhere(personid == id);
}

unsigned PersonsBase::updateRow() {
    return static_cast<unsigned>(detail::update_current_row(*this, personid));
}

unsigned PersonsBase::updateRow(PersonId const& id) {
    return updateWhere(personid == id);
}

dba::undo_table::delete_handle PersonsBase::deleteRow(PersonId const& id) const {
    Persons w(connection());
    return w.deleteWhere(w.personid == id);
}

// 20 random bytes are 160 bits, and base32 carries 5 bits per character, so 32 characters follow
// the "vl:".
std::string PersonsBase::make_local_external_id() {
    return "vl:" + comm::ssl::bin_to_base32(comm::ssl::random_bytes(20));
}

// insert(&personid) fills personid with the new row's key, which the external id row needs, so the
// person goes in first. deletePersons leaves ids with this local_flag in place.
void PersonsBase::insert_with_external_id(std::string const& external_id) {
    insert(&personid);
    ExternalPersons e(connection());
    e.externalid.set(external_id);
    e.personid.set(personid.get());
    e.local_flag.set(true);
    e.insert();
}

void PersonsBase::add_local_external_id() {
    insert_with_external_id(make_local_external_id());
}

void PersonsBase::record_delete_person(undo_state::record& r, PersonId const& person) {
    r.record_op_with_hold(connection(), person.as_integer(), &PersonsBase::delete_person);
}

// Removes the person's candidate rows first, so that update_suspects, run on the faces that have
// this person as suspect, no longer meets them. The argument is the bare personid, not a pair.
dba::undo_table::delete_handle PersonsBase::delete_person(dba::db_sqlite const& db,
                                                          json::value const& argument) {
    PersonId const person(argument);
    FaceSuspects s(db);
    s.deleteWhere(s.personid == person);
    Faces q(db);
    Faces(db).update_suspects(dba::query_set(q.faceid, q.suspectid == person));
    return Persons(db).deleteRow(person);
}

void PersonsBase::undelete_persons(dba::db_sqlite const& db, delete_handle const& handle) {
    Persons(db).undelete(handle);
}

// Puts deleted ids back. One that cannot go in, such as an id in use again by now, is skipped with
// a warning and the others still follow. local_flag is not set here.
void PersonsBase::insert_externals(dba::db_sqlite const& db, json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(arr.size() == 2);
    person_and_ids const a = read_person_and_ids(arr);
    for (std::string const& id : a.ids) {
        ExternalPersons e(db);
        e.personid.set(a.person);
        e.externalid.set(id);
        if (e.insertOrIgnore() == 0)
            APPLOG(log_level::warning)
                << "undelete person " << a.person.value() << " failed to insert external id: " << id;
    }
}

// Gives moved ids back to their former person, then restores the flag that mergePersons cleared.
// With ids [a, b] and no flagged row for the person, a gets the flag; if the person has a flagged
// row, nothing more is written.
void PersonsBase::update_externals(dba::db_sqlite const& db, json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(arr.size() == 2);
    person_and_ids const a = read_person_and_ids(arr);
    // ids.front() below needs at least one element.
    if (a.ids.empty()) return;
    ExternalPersons e(db);
    e.personid.set(a.person);
    e.updateWhere(e.externalid.in(a.ids));
    if (dba::count(dba::select(e.externalid), e.personid == a.person && e.local_flag) != 0) return;
    // The callers list the flagged id first, so the flag returns to the id that had it.
    e.personid.set(a.person);
    e.local_flag.set(true);
    e.updateWhere(e.externalid == a.ids.front() && e.personid == a.person);
}

void PersonsBase::update_faces(dba::db_sqlite const& db, json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(arr.size() == 2);
    PersonId const person(arr[0]);
    std::set<FaceId> const faces = FaceId::from_array(arr[1]);
    Faces q(db);
    // Read before the update overwrites personid, after which the former owners could not be
    // found. Their counters and thumbnails need renewing too, as a face they lose may be the one
    // their thumbnail shows.
    std::set<PersonId> const previous = dba::query_set(q.personid, q.faceid.in(faces));
    Faces w(db);
    w.personid.set(person);
    w.suspectid.set_null();
    w.clusterid.set_null();
    w.updateWhere(w.faceid.in(faces));
    post_after_commit(db, FacesAssigned(db, faces, person));
    Persons p(db);
    p.dirty_sem.value().set_expression(person_dirty_plus_one(p.dirty_sem));
    p.updateWhere(p.personid == person || p.personid.in(previous));
    for (PersonId const& o : previous)
        Persons(db).auto_select_thumbnail(o);
    Persons(db).auto_select_thumbnail(person);
}

// Builds the query without running it: a person matches by first name, last name or membership in
// a group whose name matches. The pattern goes to LIKE unchanged, so wildcards come from the
// caller: "Ann%" finds names beginning with Ann.
dba::sql_query PersonsBase::name_match_query(std::string const& pattern) const {
    dba::db_sqlite const db = connection();
    Groups g(db);
    PersonsGroups pg(db);
    dba::sql_query const groups = dba::subquery(dba::select(g.groupid), g.group_name.like(pattern));
    dba::sql_query const members = dba::subquery(dba::select(pg.personid), pg.groupid.in(groups));
    return dba::subquery(dba::select(personid),
                         (first_name.like(pattern) || last_name.like(pattern)) || personid.in(members));
}

// Returns false when the person is missing or the current thumbnail stays. True does not prove a
// write: it is also returned when there is neither a face nor a thumbid to clear. The query loads
// the row into this object, replacing the values it held.
bool PersonsBase::auto_select_thumbnail(PersonId const& person) {
    dba::db_sqlite const db = connection();
    if (dba::query(dba::select(personid, thumbid, thumb_jpeg, thumb_auto, serial_number),
                   personid == person) == 0)
        return false;
    if (thumbid.is_null()) {
        // A JPEG the user chose stays whatever happens to the faces.
        if (!thumb_auto.get_value_or(false) && !thumb_jpeg.is_null()) return false;
    } else {
        Faces f(db);
        if (dba::count(dba::select(f.faceid), f.personid == person && f.faceid == thumbid.get()) != 0)
            return false;
    }
    // The first face on a present photo that takes part in recognition; else the last face on a present
    // photo; else the first face.
    boost::optional<FaceId> candidate;
    {
        FacesImages fi(db);
        unsigned const rows =
            dba::query(dba::select(fi.faceid, fi.present, fi.dirty_sem), fi.personid == person);
        for (fi.set_row(0); fi.current_row() < rows; ++fi) {
            bool const present = fi.present.get_value_or(false);
            // Take faces A (photo absent), B (present, dirty_sem NULL) and C (present, dirty_sem
            // set), in that order: A is taken for want of another, B replaces it, C replaces B and
            // ends the loop. Without C the result is B.
            if (!candidate || present) candidate = fi.faceid.get();
            if (present && !fi.dirty_sem.is_null()) break;
        }
    }
    if (!candidate && thumbid.is_null()) return true;
    unsigned int const next_serial = serial_number.get_value_or(0) + 1;
    dba::unique_transaction t(db);
    // Without a candidate, thumbid still refers to a face that is no longer the person's, so it is
    // cleared.
    if (candidate)
        thumbid.set(*candidate);
    else
        thumbid.set_null();
    thumb_auto.set(true);
    serial_number.set(next_serial);
    if (updateRow() != 1) APPLOG_ASSERT(!"database failure");
    t.commit();
    return true;
}

// Faces with a dirty_sem are detached first, so the delete of the remaining faces does not touch
// them. What undo needs is read before each write, because the write removes the link to the
// person.
void PersonsBase::deletePersons(undo_state::record& r, std::set<PersonId> const& persons) {
    if (persons.empty()) return;
    dba::db_sqlite const db = connection();
    // Faces in recognition stay, without person.
    std::map<PersonId, json::array> recognised;
    {
        Faces q(db);
        unsigned const rows =
            dba::query(dba::select(q.faceid, q.personid), q.personid.in(persons) && q.dirty_sem.isNotNull());
        for (q.set_row(0); q.current_row() < rows; ++q)
            recognised[q.personid.get()].push_back(q.faceid.get().as_integer());
        Faces w(db);
        w.personid.set_null();
        w.dirty_sem.value().set_expression(person_dirty_plus_one(w.dirty_sem));
        w.updateWhere(w.personid.in(persons) && w.dirty_sem.isNotNull());
    }
    for (auto& [person, faces] : recognised)
        r.record_op(db, person_entry(person, std::move(faces)), &PersonsBase::update_faces);
    {
        Faces q(db);
        Faces(db).delete_faces(r, dba::query_set(q.faceid, q.personid.in(persons) && q.dirty_sem.isNull()));
    }
    {
        // Candidate rows go for good; undo does not bring them back.
        FaceSuspects s(db);
        s.deleteWhere(s.personid.in(persons));
        Faces q(db);
        Faces(db).update_suspects(dba::query_set(q.faceid, q.suspectid.in(persons)));
    }
    {
        // Flagged ids stay in the table. The NULL test is needed because NOT NULL is NULL in SQL,
        // which would leave such rows out. The query and the delete each build the condition from
        // their own table object.
        auto const unflagged = [&](ExternalPersons& e) {
            return e.personid.in(persons) && (e.local_flag.isNull() || !e.local_flag);
        };
        ExternalPersons e(db);
        dba::sql_boolean const which = unflagged(e);
        unsigned const rows = dba::query(dba::select(e.externalid, e.personid), which);
        std::map<PersonId, std::vector<std::string>> ids;
        for (e.set_row(0); e.current_row() < rows; ++e)
            ids[e.personid.get()].push_back(e.externalid.get());
        ExternalPersons d(db);
        d.deleteWhere(unflagged(d));
        for (auto const& [person, list] : ids)
            r.record_op(db, person_entry(person, string_array(list)), &PersonsBase::insert_externals);
    }
    {
        Persons w(db);
        w.dirty_sem.value().set_expression(person_dirty_plus_one(w.dirty_sem));
        w.updateWhere(w.personid.in(persons));
    }
    Persons d(db);
    r.add_operation(db, d.deleteWhere(d.personid.in(persons)), &PersonsBase::undelete_persons);
    post_after_commit(db, PersonsDeleted(db, persons));
}

// Moves faces and external ids to dest_person, then deletes the sources. The destination must not
// be among them, or it would be deleted as well.
void PersonsBase::mergePersons(undo_state::record& r, PersonId const& dest_person,
                               std::set<PersonId> const& src_persons, bool single_facebook_id) {
    APPLOG_ASSERT(src_persons.count(dest_person) == 0);
    if (src_persons.empty()) return;
    dba::db_sqlite const db = connection();

    std::map<PersonId, json::array> moved_faces;
    {
        Faces q(db);
        unsigned const rows = dba::query(dba::select(q.faceid, q.personid), q.personid.in(src_persons));
        for (q.set_row(0); q.current_row() < rows; ++q)
            moved_faces[q.personid.get()].push_back(q.faceid.get().as_integer());
        if (rows != 0) {
            Faces w(db);
            w.personid.set(dest_person);
            w.updateWhere(w.personid.in(src_persons));
        }
    }
    bool const faces_moved = !moved_faces.empty();
    for (auto& [person, faces] : moved_faces)
        r.record_op(db, person_entry(person, std::move(faces)), &PersonsBase::update_faces);

    auto const of_sources = [&](ExternalPersons& e) -> dba::sql_boolean {
        return e.personid.in(src_persons);
    };
    // Groups the ids by person, flagged id first: SQLite sorts NULL below other values, so
    // descending order puts it last. update_externals relies on this when it flags the first id.
    auto const by_person = [&](std::function<dba::sql_boolean(ExternalPersons&)> const& which) {
        ExternalPersons e(db);
        unsigned const rows = dba::query(dba::select(e.externalid, e.personid), which(e),
                                         dba::order(dba::order_element(e.local_flag, dba::order_desc)));
        std::map<PersonId, std::vector<std::string>> out;
        for (e.set_row(0); e.current_row() < rows; ++e)
            out[e.personid.get()].push_back(e.externalid.get());
        return out;
    };
    // Taken before any id moves, since afterwards personid names the destination.
    std::map<PersonId, std::vector<std::string>> const before = by_person(of_sources);
    // Facebook ids move only if the destination has none, and then from one source. If source 4
    // has facebook:a and source 5 has facebook:b, a moves when 4 comes first; b is left over,
    // deleted and recorded for insert_externals.
    if (single_facebook_id) {
        {
            ExternalPersons w(db);
            w.personid.set(dest_person);
            // Moved ids lose their flag, so they do not add a second flagged id to the
            // destination's own.
            w.local_flag.set_null();
            w.updateWhere(w.personid.in(src_persons) && w.externalid.notLike(facebook_pattern));
        }
        ExternalPersons has(db);
        if (dba::count(dba::select(has.externalid),
                       has.externalid.like(facebook_pattern) && has.personid == dest_person) == 0) {
            for (PersonId const& source : src_persons) {
                ExternalPersons e(db);
                if (dba::query(dba::select(e.externalid),
                               e.personid == source && e.externalid.like(facebook_pattern)) == 0)
                    continue;
                e.personid.set(dest_person);
                e.updateRow();
                break;
            }
        }
        std::map<PersonId, std::vector<std::string>> const left = by_person(of_sources);
        ExternalPersons d(db);
        d.deleteWhere(d.personid.in(src_persons));
        for (auto const& [person, list] : left)
            r.record_op(db, person_entry(person, string_array(list)), &PersonsBase::insert_externals);
    } else {
        ExternalPersons w(db);
        w.personid.set(dest_person);
        w.local_flag.set_null();
        w.updateWhere(w.personid.in(src_persons));
    }
    for (auto const& [person, list] : before)
        r.record_op(db, person_entry(person, string_array(list)), &PersonsBase::update_externals);
    {
        Persons w(db);
        w.dirty_sem.value().set_expression(person_dirty_plus_one(w.dirty_sem));
        w.updateWhere(w.personid == dest_person || w.personid.in(src_persons));
    }
    Persons d(db);
    r.add_operation(db, d.deleteWhere(d.personid.in(src_persons)), &PersonsBase::undelete_persons);
    post_after_commit(db, PersonsDeleted(db, src_persons));
    // Without moved faces the destination has neither lost nor gained a face to choose from.
    if (faces_moved) Persons(db).auto_select_thumbnail(dest_person);
}

} // namespace Data::Lib
