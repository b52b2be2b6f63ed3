#pragma once
// "main.persons": the persons of the library. A person's thumbnail is a face or, chosen by the user, a
// JPEG image. "dirty_sem" counts changes of the person's faces that recognition has not seen yet.
// Deletes are soft, and the library's "db/soft_delete_count" follows the marked rows. Besides its row id
// a person carries external ids ("main.external_persons"), one of them flagged as this library's own.
//
// Writes need a unique transaction on the table's connection; the operations that take an undo record
// record there what takes them back, and PersonsDeleted is posted only after the outermost commit.

#include <set>
#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/UndoState.hpp"
#include "dba/column.hpp"
#include "dba/undo_table.hpp"
#include "stdext/binary.hpp"
#include "json/value.hpp"

namespace Data::Lib {

class PersonsBase : public dba::undo_table {
  public:
    explicit PersonsBase(dba::db_sqlite const& db);

    dba::column<PersonId, dba::not_null | dba::const_column> personid{this, "personid"};
    dba::column<std::string> first_name{this, "first_name"};
    dba::column<std::string> last_name{this, "last_name"};
    dba::column<FaceId> thumbid{this, "thumbid"};
    dba::column<stdx::binary> thumb_jpeg{this, "thumb_jpeg"};
    dba::column<bool, dba::not_null> thumb_auto{this, "thumb_auto", "0"};
    dba::column<unsigned int, dba::not_null | dba::indexed> dirty_sem{this, "dirty_sem", "1"};
    dba::column<unsigned int, dba::not_null> serial_number{this, "serial_number", "0"};

    std::vector<column_base*> primaryKey() override { return {&personid}; }
    // A person's faces that take no part in recognition go with the person for good: they are
    // soft-deleted and purged as soon as the transaction ends, so this part cannot be undone.
    void deletePreHook(dba::sql_boolean const& condition) override;
    void undeletePostHook(std::set<long long> const&) override {}
    void deletedRowsChanged(long count) override;
    deleted_rows_function deletedRowsFunction() override;

    // Row operations: the live row with that id loaded (0 or 1 rows); writes of the set values.
    unsigned queryRow(PersonId const& id);
    // To the row whose id the object holds; dba::logic_error "cannot update with primary key set" when
    // a value was assigned to "personid".
    unsigned updateRow();
    unsigned updateRow(PersonId const& id);
    delete_handle deleteRow(PersonId const& id) const;

    // A new local external id: "vl:" and the engine's base32 text of 20 random bytes (21 characters).
    // Readers treat external ids as opaque text.
    static std::string make_local_external_id();
    // Inserts the person from the set values ("personid" then holds the new id) with the external id,
    // flagged as the library's own; an external id that exists already fails the insert.
    void insert_with_external_id(std::string const& external_id);
    void add_local_external_id();

    // Records the person's deletion, to run when the record is replayed (undoing a creation).
    void record_delete_person(undo_state::record& r, PersonId const& person);
    // Undo operations.
    static delete_handle delete_person(dba::db_sqlite const& db, json::value const& person);
    static void undelete_persons(dba::db_sqlite const& db, delete_handle const& handle);
    // [person, [external id, ...]]: inserts the ids for the person (unflagged), skipping ids that exist.
    static void insert_externals(dba::db_sqlite const& db, json::value const& argument);
    // [person, [external id, ...]]: moves the ids to the person; the first is flagged when the person
    // has no flagged id left.
    static void update_externals(dba::db_sqlite const& db, json::value const& argument);
    // [person, [face, ...]]: gives the faces to the person.
    static void update_faces(dba::db_sqlite const& db, json::value const& argument);

    // The live persons whose first or last name, or a live group of whom, matches the LIKE pattern.
    dba::sql_query name_match_query(std::string const& pattern) const;

    // Keeps the thumbnail on one of the person's own faces, preferring faces on present photos that take
    // part in recognition; a manual JPEG or a manual face the person still has stays. Leaves the
    // person's row loaded. False when the person has no live row or the thumbnail stays by rule.
    bool auto_select_thumbnail(PersonId const& person);

    // Deletes the persons with undo: faces in recognition lose their person, the others are deleted,
    // candidate rows and unflagged external ids go (the candidates for good).
    void deletePersons(undo_state::record& r, std::set<PersonId> const& persons);
    // Moves the sources' faces and external ids to the destination and deletes the sources, with undo.
    // With single_facebook_id the destination keeps at most one "facebook:" id.
    void mergePersons(undo_state::record& r, PersonId const& dest_person,
                      std::set<PersonId> const& src_persons, bool single_facebook_id);
};

class Persons : public PersonsBase {
  public:
    explicit Persons(dba::db_sqlite const& db) : PersonsBase(db) {}
    // The subquery of the "personid" of the persons whose first name or last name matches the LIKE
    // pattern, or who belong to a group whose name matches it.
    dba::sql_query name_like(std::string const& pattern) const { return name_match_query(pattern); }
};

} // namespace Data::Lib
