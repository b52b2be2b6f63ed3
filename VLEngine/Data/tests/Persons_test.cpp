// Persons: rows and external ids, the name search, thumbnails chosen among the person's own faces,
// deletion and merges with their undo.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Persons.hpp"
#include "DataTestSupport.hpp"
#include "FacesTestSupport.hpp"
#include "dba/query.hpp"
#include "test_support.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"

namespace persons_test_cases {

namespace {

using data_test::failure_of;
using lib_test::exec;

using Data::Lib::FaceId;
using Data::Lib::Faces;
using Data::Lib::PersonId;
using Data::Lib::Persons;

// sql() joins columns with commas and rows with spaces and writes NULL as "-". So "vl:a,1,1
// vl:b,2,-" is a flagged id of person 1 and an unflagged one of person 2.
struct PersonRows : ::testing::Test, faces_test::fixture {
    std::string externals() const {
        return sql("SELECT externalid, personid, local_flag FROM external_persons ORDER BY externalid");
    }
    // Calls an undo operation directly with its decoded JSON argument, in a transaction of its
    // own, without an undo record.
    void run(void (*op)(dba::db_sqlite const&, json::value const&), char const* argument) {
        dba::unique_transaction t(lib.db);
        op(lib.db, json::decode_json(json::string(argument)));
        t.commit();
    }
};

TEST_F(PersonRows, LocalIdsAndNewPersons) {
    std::string const a = Persons::make_local_external_id(), b = Persons::make_local_external_id();
    EXPECT_TRUE(std::regex_match(a, std::regex("vl:[a-z2-7]+"))) << a;
    EXPECT_NE(a, b);
    dba::unique_transaction t(lib.db);
    Persons p(lib.db);
    p.first_name.set(std::string("Ann"));
    // Inserts the person as well as the id, so personid can be read right after it; the fixture's
    // persons are 1 to 3, and the new one is 4.
    p.add_local_external_id();
    PersonId const id = p.personid.get();
    EXPECT_EQ(id, PersonId(4));
    t.commit();
    EXPECT_EQ(sql("SELECT first_name, dirty_sem, serial_number, thumb_auto FROM persons WHERE personid = 4"),
              "Ann,1,0,0");
    // regex_match must cover the whole text, so this also proves that there is a single external
    // id, flagged and carried by person 4.
    EXPECT_TRUE(std::regex_match(externals(), std::regex("vl:[a-z2-7]+,4,1"))) << externals();
    // Cuts the id out of "id,4,1" to offer it to a second person.
    std::string const carried = externals().substr(0, externals().find(','));
    dba::unique_transaction again(lib.db);
    Persons q(lib.db);
    q.first_name.set(std::string("Copy"));
    EXPECT_NE(failure_of([&] { q.insert_with_external_id(carried); }), "none")
        << "an external id carried already fails the insert";
}

TEST_F(PersonRows, RowUpdates) {
    dba::unique_transaction t(lib.db);
    Persons p(lib.db);
    ASSERT_EQ(p.queryRow(PersonId(2)), 1u);
    p.last_name.set(std::string("Quinn"));
    EXPECT_EQ(p.updateRow(), 1u);
    // The key counts as set even when it is given the value it already has.
    p.personid.set(PersonId(2));
    EXPECT_EQ(failure_of([&] { p.updateRow(); }), "cannot update with primary key set");
    // w loads no row: updateRow(id) writes the first name set here, and the last name stays NULL.
    Persons w(lib.db);
    w.first_name.set(std::string("Rae"));
    EXPECT_EQ(w.updateRow(PersonId(3)), 1u);
    t.commit();
    EXPECT_EQ(sql("SELECT personid, first_name, ifnull(last_name, '-') FROM persons ORDER BY personid"),
              "1,p,- 2,q,Quinn 3,Rae,-");
}

// External ids restored by undo: moves flag the first id only when the person has no flagged id;
// inserts skip ids another person carries, with one warning each.
TEST_F(PersonRows, ExternalIdUndoOperations) {
    exec(lib.db,
         "INSERT INTO external_persons VALUES ('vl:a', 1, 1), ('vl:b', 2, NULL), ('facebook:1', 2, NULL),"
         " ('vl:c', 3, 1);");
    // p = 25, q = 41, r = 57.
    run(&Persons::update_externals, "[41,[]]");
    EXPECT_EQ(externals(), "facebook:1,2,- vl:a,1,1 vl:b,2,- vl:c,3,1") << "an empty list changes nothing";
    // Person 1 already has vl:a flagged, so neither of the ids it receives becomes flagged.
    run(&Persons::update_externals, "[25,[\"vl:b\",\"facebook:1\"]]");
    EXPECT_EQ(externals(), "facebook:1,1,- vl:a,1,1 vl:b,1,- vl:c,3,1") << "p keeps its one flagged id";
    // Person 2 has lost both its ids by now and so has no flagged one. The order of the list
    // decides: vl:b comes first in the argument and is flagged, although facebook:1 sorts before
    // it.
    run(&Persons::update_externals, "[41,[\"vl:b\",\"facebook:1\"]]");
    EXPECT_EQ(externals(), "facebook:1,2,- vl:a,1,1 vl:b,2,1 vl:c,3,1") << "q had none: the first is flagged";
    db_test::captured_log log;
    run(&Persons::insert_externals, "[25,[\"vl:c\",\"facebook:2\",\"vl:d\"]]");
    // vl:c stays with person 3, and the ids after it are still inserted: one refused id does not
    // end the list.
    EXPECT_EQ(externals(), "facebook:1,2,- facebook:2,1,- vl:a,1,1 vl:b,2,1 vl:c,3,1 vl:d,1,-");
    auto const warnings = log.sink->lines_with("failed to insert external id");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("undelete person 1 failed to insert external id: vl:c"), std::string::npos)
        << warnings[0];
}

// The name search: own first or last name, or the name of a live group, for live persons only.
TEST_F(PersonRows, NameMatch) {
    // "ann" is in Joanna, in Hannover and in Tanners, the group of person 3. Person 4's group does
    // not match, person 5's group Banners is marked deleted, and person 6, Annette, would match by
    // name and by group but is deleted itself.
    exec(lib.db, "UPDATE persons SET first_name = 'Joanna' WHERE personid = 1;"
                 "UPDATE persons SET first_name = 'Bo', last_name = 'Hannover' WHERE personid = 2;"
                 "UPDATE persons SET first_name = 'Cy', last_name = 'Dee' WHERE personid = 3;"
                 "INSERT INTO persons(personid, first_name) VALUES (4, 'Di'), (5, 'Ed'), (6, 'Annette');"
                 "INSERT INTO groups(groupid, group_name) VALUES (1, 'Tanners'), (2, 'Others');"
                 "INSERT INTO groups(groupid, group_name, _df) VALUES (3, 'Banners', 1);"
                 "INSERT INTO person_groups VALUES (1, 3), (2, 4), (3, 5), (1, 6);"
                 "UPDATE persons SET _df = 1 WHERE personid = 6;");
    Persons p(lib.db);
    Persons outer(lib.db);
    dba::shared_transaction t(lib.db);
    std::set<PersonId> const found =
        dba::query_set(outer.personid, outer.personid.in(p.name_match_query("%ann%")));
    EXPECT_EQ(found, (std::set<PersonId>{PersonId(1), PersonId(2), PersonId(3)}));
}

struct Thumbnails : ::testing::Test, faces_test::fixture {
    // Faces of p (person 1) in database order: on the photos named, with the recognition counters given.
    void faces_of_p(std::string const& values) {
        // Each tuple in values is face, photo, person and dirty_sem. The thumbnail columns are
        // reset too, so the cases do not depend on one another, and serial_number starts at 0 so
        // that a 1 afterwards shows a write.
        exec(lib.db,
             "DELETE FROM faces; UPDATE persons SET thumbid = NULL, thumb_jpeg = NULL, thumb_auto = 1,"
             " serial_number = 0;"
             "INSERT INTO faces(faceid, imageid, personid, dirty_sem) VALUES " +
                 values + ";");
    }
    bool choose(long long person) {
        dba::unique_transaction t(lib.db);
        bool const result = Persons(lib.db).auto_select_thumbnail(PersonId(person));
        t.commit();
        return result;
    }
};

// Photo 3 is not present; NULL counters take no part in recognition.
TEST_F(Thumbnails, ChoiceAmongTheFaces) {
    // after holds thumbid, thumb_auto and serial_number. result is false where a manual choice
    // stays, but it is true even where nothing is written, so a write is told by the serial number
    // and not by the result.
    struct row {
        char const* name;
        char const* faces;
        char const* before;
        bool result;
        char const* after;
    };
    // In the first case face 1 is on a photo that is not present and face 2 has no counter, so
    // face 3 wins, coming before face 4. In the third, face 2 has a counter but no present photo;
    // of faces 1 and 3, both without a counter, the last is taken. A manual face holds while it
    // belongs to the person: face 2, given to person 2, loses its place to face 1.
    row const rows[] = {
        {"first face in recognition on a present photo",
         "(1, 3, 1, 0), (2, 1, 1, NULL), (3, 2, 1, 0), (4, 2, 1, 0)", "", true, "3,1,1"},
        {"only photos not present: the first face", "(1, 3, 1, 0), (2, 3, 1, 0)", "", true, "1,1,1"},
        {"none in recognition: the last face on a present photo",
         "(1, 1, 1, NULL), (2, 3, 1, 0), (3, 2, 1, NULL)", "", true, "3,1,1"},
        {"a manual JPEG stays", "(1, 1, 1, 0)",
         "UPDATE persons SET thumb_auto = 0, thumb_jpeg = X'FF' WHERE personid = 1", false, "-,0,0"},
        {"a manual face the person still has stays", "(1, 1, 1, 0), (2, 1, 1, 0)",
         "UPDATE persons SET thumb_auto = 0, thumbid = 2 WHERE personid = 1", false, "2,0,0"},
        {"a manual face given to somebody else is replaced", "(1, 1, 1, 0), (2, 1, 2, 0)",
         "UPDATE persons SET thumb_auto = 0, thumbid = 2 WHERE personid = 1", true, "1,1,1"},
        {"no faces and no thumbnail: nothing written", "(1, 1, 2, 0)", "", true, "-,1,0"},
        {"no faces and a thumbnail face that is gone: cleared", "(1, 1, 2, 0)",
         "UPDATE persons SET thumbid = 1 WHERE personid = 1", true, "-,1,1"},
    };
    for (row const& c : rows) {
        SCOPED_TRACE(c.name);
        faces_of_p(c.faces);
        if (*c.before) exec(lib.db, c.before);
        EXPECT_EQ(choose(1), c.result);
        EXPECT_EQ(sql("SELECT thumbid, thumb_auto, serial_number FROM persons WHERE personid = 1"), c.after);
    }
    EXPECT_FALSE(choose(99)) << "no live row";
}

// Edits go through act(), which returns the undo record, and undo_all() takes them back. In the
// texts of faces() and persons() a "-" in the _df place means a live row.
struct PersonEdits : ::testing::Test, faces_test::fixture {
    // p: faces 1 (recognition) and 2 (none), external ids vl:p (flagged) and facebook:p;
    // q: face 3, ids vl:q (flagged), facebook:q; r: face 4, ids vl:r (flagged), facebook:r.
    // Face 5 (nobody's) suggests p.
    void SetUp() override {
        // Face 5 has two candidates, p at 2.0 and q at 1.5, so it has a next one when p goes; face
        // 3, already q's, has a candidate row for p as well.
        exec(lib.db, "INSERT INTO faces(faceid, imageid, personid, dirty_sem, suspectid, suspect_conf) VALUES"
                     " (1, 1, 1, 0, NULL, NULL), (2, 1, 1, NULL, NULL, NULL), (3, 2, 2, 0, NULL, NULL),"
                     " (4, 2, 3, 0, NULL, NULL), (5, 3, NULL, 0, 1, 2.0);"
                     "INSERT INTO face_suspects VALUES (5, 1, 2.0), (5, 2, 1.5), (3, 1, 1.25);"
                     "INSERT INTO external_persons VALUES ('vl:p', 1, 1), ('facebook:p', 1, NULL),"
                     " ('vl:q', 2, 1), ('facebook:q', 2, NULL), ('vl:r', 3, 1), ('facebook:r', 3, NULL);"
                     "UPDATE persons SET thumbid = 1 WHERE personid = 1;"
                     "UPDATE persons SET thumbid = 3 WHERE personid = 2;"
                     "UPDATE persons SET thumbid = 4 WHERE personid = 3;");
    }
    std::string externals() const {
        return sql(
            "SELECT externalid, personid, ifnull(local_flag, '-') FROM external_persons ORDER BY externalid");
    }
    std::string faces() const {
        return sql("SELECT faceid, ifnull(personid, '-'), ifnull(_df, '-'), ifnull(dirty_sem, '-'),"
                   " ifnull(suspectid, '-') FROM faces ORDER BY faceid");
    }
    std::string persons() const {
        return sql("SELECT personid, ifnull(_df, '-'), dirty_sem, ifnull(thumbid, '-') FROM persons ORDER BY "
                   "personid");
    }
};

// Deleting p: its face in recognition stays without person, the other is deleted with undo, its
// candidate rows and unflagged ids go; the undo brings back all but the candidate rows.
TEST_F(PersonEdits, DeletingAPersonAndUndoing) {
    std::string const ids_before = externals();
    act([&](auto& r) { Persons(lib.db).deletePersons(r, {PersonId(1)}); });
    // Face 1 loses its person and its counter goes from 0 to 1; face 2, whose counter is NULL, is
    // marked deleted and keeps person 1. Face 5 now suggests q, its remaining candidate.
    EXPECT_EQ(faces(), "1,-,-,1,- 2,1,1,-,- 3,2,-,0,- 4,3,-,0,- 5,-,-,0,2");
    EXPECT_EQ(sql("SELECT faceid, personid FROM face_suspects ORDER BY faceid"), "5,2");
    // The flagged vl:p stays with the deleted person, while facebook:p leaves the table and has to
    // come back through the undo.
    EXPECT_EQ(externals(), "facebook:q,2,- facebook:r,3,- vl:p,1,1 vl:q,2,1 vl:r,3,1");
    EXPECT_EQ(persons(), "1,1,1,1 2,-,0,3 3,-,0,4");
    // Two rows were marked: face 2 and person 1.
    EXPECT_EQ(sql("SELECT val FROM config_vars WHERE name = 'db/soft_delete_count'"), "2");
    undo_all();
    // Owners and marks are back, but face 1's counter stays at 1 and face 5 still suggests q,
    // since p's candidate rows are not restored.
    EXPECT_EQ(faces(), "1,1,-,1,- 2,1,-,-,- 3,2,-,0,- 4,3,-,0,- 5,-,-,0,2");
    EXPECT_EQ(externals(), ids_before);
    EXPECT_EQ(sql("SELECT count(*) FROM face_suspects"), "1") << "candidate rows stay gone";
    // The restored face 2 became p's thumbnail while face 1 still had no person.
    EXPECT_EQ(persons(), "1,-,2,2 2,-,0,3 3,-,0,4");
}

// record_delete_person deletes nothing; replaying it deletes the person, its candidate rows, and gives
// the faces that suggested it their next candidate.
TEST_F(PersonEdits, RecordedDeletionRunsOnReplay) {
    json::value const record = act([&](auto& r) { Persons(lib.db).record_delete_person(r, PersonId(1)); });
    EXPECT_EQ(persons(), "1,-,0,1 2,-,0,3 3,-,0,4");
    // The work is done here: p is marked, its candidate rows for faces 5 and 3 go, and face 5
    // takes q with 1.5 from the row that is left.
    state.execute(record);
    EXPECT_EQ(sql("SELECT personid, _df FROM persons WHERE personid = 1"), "1,1");
    EXPECT_EQ(sql("SELECT faceid, personid FROM face_suspects ORDER BY faceid"), "5,2");
    EXPECT_EQ(sql("SELECT suspectid, suspect_conf FROM faces WHERE faceid = 5"), "2,1.5");
}

// Merging p and q into r: faces and ids move; with single_facebook_id r takes p's Facebook id (the
// lower person) and q's is dropped; undo puts everything back.
TEST_F(PersonEdits, MergeKeepingOneFacebookIdAndUndoing) {
    // r starts without a Facebook id, so it can take one from the merged persons.
    exec(lib.db, "DELETE FROM external_persons WHERE externalid = 'facebook:r';");
    std::string const ids_before = externals(), faces_before = faces();
    act([&](auto& r) { Persons(lib.db).mergePersons(r, PersonId(3), {PersonId(1), PersonId(2)}, true); });
    // vl:p and vl:q move but lose their flag, so vl:r remains r's one flagged id.
    EXPECT_EQ(externals(), "facebook:p,3,- vl:p,3,- vl:q,3,- vl:r,3,1");
    EXPECT_EQ(faces(), "1,3,-,0,- 2,3,-,-,- 3,3,-,0,- 4,3,-,0,- 5,-,-,0,1");
    // The merged persons are marked deleted and keep their thumbnail ids; the counters of all
    // three persons go from 0 to 1.
    EXPECT_EQ(persons(), "1,1,1,1 2,1,1,3 3,-,1,4");
    undo_all();
    // The text includes the flags, so facebook:q must be back in the table and vl:p and vl:q
    // flagged again.
    EXPECT_EQ(externals(), ids_before);
    EXPECT_EQ(sql("SELECT faceid, personid FROM faces ORDER BY faceid"), "1,1 2,1 3,2 4,3 5,-");
    EXPECT_EQ(sql("SELECT personid, ifnull(_df, '-') FROM persons ORDER BY personid"), "1,- 2,- 3,-");
}

TEST_F(PersonEdits, MergeMovingEveryIdAndUndoing) {
    std::string const ids_before = externals();
    act([&](auto& r) { Persons(lib.db).mergePersons(r, PersonId(3), {PersonId(1), PersonId(2)}, false); });
    // Without the single-id rule r ends up with three Facebook ids, its own among them, and vl:r
    // is still the one flagged id.
    EXPECT_EQ(externals(), "facebook:p,3,- facebook:q,3,- facebook:r,3,- vl:p,3,- vl:q,3,- vl:r,3,1");
    undo_all();
    EXPECT_EQ(externals(), ids_before);
}

TEST_F(PersonEdits, MergeRefusalsAndNothingToMerge) {
    std::string const before = persons() + faces();
    // The destination must not be among the persons merged into it; the error text holds the
    // check's expression.
    EXPECT_NE(failure_of([&] {
                  act([&](auto& r) { Persons(lib.db).mergePersons(r, PersonId(1), {PersonId(1)}, true); });
              }).find("src_persons.count(dest_person) == 0"),
              std::string::npos);
    // An empty set is not an error: the record comes back with an empty list of operations.
    json::value const record = act([&](auto& r) { Persons(lib.db).mergePersons(r, PersonId(1), {}, true); });
    EXPECT_EQ(std::string(json::encode_json(record.get<json::object>()[json::string("ops")])), "[]");
    EXPECT_EQ(persons() + faces(), before);
}

} // namespace

} // namespace persons_test_cases
