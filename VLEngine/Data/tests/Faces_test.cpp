// Face edits and their undo: assignment, deletion, label points and boxes, not-a-person marks, and the
// choice of each face's suggested person under the threshold.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Data/Lib_Faces.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_NotPersons.hpp"
#include "Data/Lib_Persons.hpp"
#include "DataTestSupport.hpp"
#include "FacesTestSupport.hpp"
#include "dba/query.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"

namespace faces_test_cases {

namespace {

using data_test::failure_of;
using faces_test::face;
using faces_test::person;
using lib_test::exec;

using Data::Lib::FaceId;
using Data::Lib::Faces;
using Data::Lib::NotPersons;
using Data::Lib::PersonId;

std::string text_of(json::value const& v) {
    return std::string(json::encode_json(v));
}

// GoogleTest builds a new object for each test, so each one starts with its own library holding
// the base rows and an empty list of records. The fixture's members can be called directly in the
// test bodies.
struct FaceEdits : ::testing::Test, faces_test::fixture {};

// Three faces given to p: one was q's, two had nobody. The record gives the first back to q and takes
// the person of the other two away again.
TEST_F(FaceEdits, AssigningRecordsPreviousPersonsAndUndoes) {
    // Face 1 moves from q to p, while faces 2 and 3 start with nobody. The candidate rows name
    // both p and r, to show that assignment drops them whoever they name.
    exec(lib.db, "INSERT INTO face_clusters(clusterid, face_count) VALUES (1, 0);"
                 "INSERT INTO faces(faceid, imageid, personid, suspectid, clusterid, dirty_sem) VALUES"
                 " (1, 1, 2, NULL, 1, 0), (2, 1, NULL, 3, 1, 0), (3, 2, NULL, NULL, 1, 0);"
                 "INSERT INTO face_suspects VALUES (1, 1, 0.5), (2, 3, 0.9), (3, 3, 0.8), (2, 1, 0.4);");
    json::value const record = act([&](auto& r) {
        Faces(lib.db).assign_person(r, PersonId(1), {FaceId(1), FaceId(2), FaceId(3)});
    });
    // f1 = 23, f2 = 39, f3 = 55, q = 41 as tagged integers.
    EXPECT_EQ(text_of(only_argument(record)), "[[41,[23]],[null,[39,55]]]");
    // The suggestion of face 2 and the three cluster links are cleared by the assignment. The
    // faces' own dirty_sem stays 0, because it goes up when a face loses its person, not when it
    // gets one.
    EXPECT_EQ(sql("SELECT faceid, personid, suspectid, clusterid, dirty_sem FROM faces ORDER BY faceid"),
              "1,1,-,-,0 2,1,-,-,0 3,1,-,-,0");
    EXPECT_EQ(sql("SELECT count(*) FROM face_suspects"), "0");
    EXPECT_EQ(sql("SELECT face_count FROM face_clusters"), "0");
    // The counter goes up once per call and person, not once per face: p gains three faces and
    // stands at 1, as does q, which lost one. Person r stays at 0, although it was suggested for
    // face 2.
    EXPECT_EQ(sql("SELECT personid, dirty_sem, thumbid, serial_number FROM persons ORDER BY personid"),
              "1,1,1,1 2,1,-,0 3,0,-,0");
    undo_last();
    // dirty_sem goes up on the faces that lose their person; p's thumbnail face is gone, q takes f1.
    EXPECT_EQ(sql("SELECT faceid, personid, suspectid, clusterid, dirty_sem FROM faces ORDER BY faceid"),
              "1,2,-,-,0 2,-,-,-,1 3,-,-,-,1");
    // Both persons are touched a second time and reach 2. With no face left, p drops its thumbnail
    // and its serial number moves to 2; q gets face 1 as thumbnail and its first serial number
    // step.
    EXPECT_EQ(sql("SELECT personid, dirty_sem, thumbid, serial_number FROM persons ORDER BY personid"),
              "1,2,-,2 2,2,1,1 3,0,-,0");
}

// Assignments that change no face record the empty argument; what else moves follows the rules of
// assignment (the target's counter, cleared suggestions and candidates).
TEST_F(FaceEdits, AssignmentsThatChangeNoFace) {
    // The expected strings have the format of sql(): "faces" holds face, person, suggestion,
    // cluster and counter, "persons" holds person and counter, and "candidates" is the count of
    // rows left in face_suspects.
    struct row {
        char const* name;
        bool to_p;
        char const* faces;
        char const* persons;
        char const* candidates;
    };
    // In the first case the faces keep their person, yet p's counter rises to 1 and suggestions,
    // clusters and both candidate rows go. In the second case nothing is touched, and both
    // candidates stay.
    row const rows[] = {
        {"faces already p's", true, "1,1,-,-,0 2,1,-,-,0", "1,1 2,0 3,0", "0"},
        {"clearing faces without person", false, "1,-,3,1,0 2,-,3,1,0", "1,0 2,0 3,0", "2"},
    };
    for (row const& c : rows) {
        SCOPED_TRACE(c.name);
        // Both cases share one library, so rows and person counters are put back to their start.
        // The undo at the end of the loop also takes the case's record off the fixture's list.
        exec(lib.db, "DELETE FROM face_suspects; DELETE FROM faces; DELETE FROM face_clusters;"
                     "UPDATE persons SET dirty_sem = 0, thumbid = NULL, serial_number = 0;"
                     "INSERT INTO face_clusters(clusterid) VALUES (1);");
        exec(lib.db, c.to_p ? "INSERT INTO faces(faceid, imageid, personid, suspectid, clusterid, dirty_sem)"
                              " VALUES (1, 1, 1, 3, 1, 0), (2, 2, 1, 3, 1, 0);"
                            : "INSERT INTO faces(faceid, imageid, personid, suspectid, clusterid, dirty_sem)"
                              " VALUES (1, 1, NULL, 3, 1, 0), (2, 2, NULL, 3, 1, 0);");
        exec(lib.db, "INSERT INTO face_suspects VALUES (1, 3, 0.5), (2, 3, 0.5);");
        boost::optional<PersonId> const target =
            c.to_p ? boost::optional<PersonId>(PersonId(1)) : boost::none;
        json::value const record = act([&](auto& r) {
            Faces(lib.db).assign_person(r, target, {FaceId(1), FaceId(2)});
        });
        // The operation is recorded even though there is nothing to give back; only_argument
        // expects exactly one operation.
        EXPECT_EQ(text_of(only_argument(record)), "[]");
        EXPECT_EQ(sql("SELECT faceid, personid, suspectid, clusterid, dirty_sem FROM faces ORDER BY faceid"),
                  c.faces);
        EXPECT_EQ(sql("SELECT personid, dirty_sem FROM persons ORDER BY personid"), c.persons);
        EXPECT_EQ(sql("SELECT count(*) FROM face_suspects"), c.candidates);
        // Taken after the edit and not before it: the cleared suggestions and clusters are not
        // part of the record, so the undo has to leave the faces as the assignment made them.
        std::string const before = sql("SELECT * FROM faces ORDER BY faceid");
        undo_last();
        EXPECT_EQ(sql("SELECT * FROM faces ORDER BY faceid"), before) << "its undo changes nothing";
    }
}

// A face written with a person (insert or update) has that person's groups choose their thumbnail again
// before the commit; taking the person away schedules nothing.
TEST_F(FaceEdits, FacesGivenAPersonRefreshTheirGroups) {
    // Person p is in group 1 and q in group 2, so a refresh of one group can be told from a
    // refresh of the other.
    exec(lib.db,
         "INSERT INTO groups(groupid, group_name, thumb_auto) VALUES (1, 'family', 1), (2, 'work', 1);"
         "INSERT INTO person_groups VALUES (1, 1), (2, 2);"
         "INSERT INTO faces(faceid, imageid, personid, dirty_sem) VALUES (1, 2, NULL, 0);");
    auto const groups = [&] {
        return sql("SELECT groupid, thumbid, serial_number FROM groups ORDER BY groupid");
    };
    // A group's thumbid is a photo, not a face: face 1 lies on photo 2, so group 1 gets 2. Group 2
    // has no member in this edit and keeps serial number 0.
    act([&](auto& r) { Faces(lib.db).assign_person(r, PersonId(1), {FaceId(1)}); });
    EXPECT_EQ(groups(), "1,2,1 2,-,0");
    {
        dba::unique_transaction t(lib.db);
        // The second way to write a person: a plain insert through the row object, without an undo
        // record. The new face is on photo 1, and group 2 gets that photo as thumbnail.
        Faces w(lib.db);
        w.imageid.set(Data::Lib::ImageId(1));
        w.personid.set(PersonId(2));
        w.insert(&w.faceid);
        t.commit();
    }
    EXPECT_EQ(groups(), "1,2,1 2,1,1");
    // Group 1 still shows photo 2 with serial number 1, although p has no face left. A refresh
    // here would have changed the row.
    act([&](auto& r) { Faces(lib.db).assign_person(r, boost::none, {FaceId(1)}); });
    EXPECT_EQ(groups(), "1,2,1 2,1,1");
}

// Deleting a person's thumbnail face makes the person choose among the faces left; the undo restores
// the rows (the counter raised on unassigned faces stays raised).
TEST_F(FaceEdits, DeletionChoosesThumbnailsAgainAndUndoes) {
    // Face 1 is the thumbnail and has a person, face 2 is the one p can fall back to, and face 3
    // has nobody and a counter of 5, to show which deleted faces have it raised.
    exec(lib.db, "INSERT INTO faces(faceid, imageid, personid, dirty_sem) VALUES"
                 " (1, 1, 1, 0), (2, 1, 1, 0), (3, 2, NULL, 5);"
                 "INSERT INTO face_suspects VALUES (3, 2, 0.5);"
                 "UPDATE persons SET thumbid = 1 WHERE personid = 1;");
    // Face 99 does not exist. Its id is passed over without an error and adds nothing to the count
    // of soft-deleted rows below, which comes to 2.
    act([&](auto& r) { Faces(lib.db).delete_faces(r, {FaceId(1), FaceId(3), FaceId(99)}); });
    // The raw query sees the deleted rows, marked by 1 in _df. Only the face without a person has
    // its counter raised, from 5 to 6.
    EXPECT_EQ(sql("SELECT faceid, _df, dirty_sem FROM faces ORDER BY faceid"), "1,1,0 2,-,0 3,1,6");
    EXPECT_EQ(sql("SELECT thumbid, thumb_auto, serial_number FROM persons WHERE personid = 1"), "2,1,1");
    EXPECT_EQ(sql("SELECT val FROM config_vars WHERE name = 'db/soft_delete_count'"), "2");
    {
        // Reads through the layer, where only face 2 is left. The block ends the shared
        // transaction before the undo starts its own work.
        Faces f(lib.db);
        Data::Lib::FacesImages fi(lib.db);
        dba::shared_transaction t(lib.db);
        EXPECT_EQ(dba::query_set(f.faceid).size(), 1u) << "deleted faces drop out of every query";
        EXPECT_EQ(dba::query_set(fi.faceid).size(), 1u) << "and out of the view with their photos";
    }
    EXPECT_EQ(sql("SELECT count(*) FROM face_suspects WHERE faceid = 3"), "1")
        << "candidates stay until the purge";
    undo_last();
    EXPECT_EQ(sql("SELECT faceid, _df, dirty_sem FROM faces ORDER BY faceid"), "1,-,0 2,-,0 3,-,6");
    // The thumbnail chosen after the deletion stays: p keeps face 2 and serial number 1, even
    // though face 1 is back. The count of soft-deleted rows does return to 0.
    EXPECT_EQ(sql("SELECT thumbid, serial_number FROM persons WHERE personid = 1"), "2,1");
    EXPECT_EQ(sql("SELECT val FROM config_vars WHERE name = 'db/soft_delete_count'"), "0");
}

// When the undo state lets the deleted faces go they are purged: their extracted images and templates
// in the side databases go with them, and so do candidates and marks; the count falls back. A person
// deleted with faces outside recognition takes those faces for good at once.
TEST_F(FaceEdits, PurgeRemovesSideRowsAndLowersTheCount) {
    // Face 3 has a NULL dirty_sem and face 4 a 0, and both are person 3's, so one deletion shows
    // both outcomes. Face 2 is left alone throughout and shows that the purge takes no more than
    // it should.
    exec(lib.db, "INSERT INTO faces(faceid, imageid, personid, dirty_sem) VALUES"
                 " (1, 1, NULL, 0), (2, 1, NULL, 0), (3, 2, 3, NULL), (4, 2, 3, 0);"
                 "INSERT INTO face_suspects VALUES (1, 1, 0.5), (2, 1, 0.5);"
                 "INSERT INTO not_persons VALUES (1, 2);"
                 "UPDATE persons SET thumbid = 3 WHERE personid = 3;"
                 "INSERT INTO faces.face_extracted(faceid, serial_number, extracted_face) VALUES"
                 " (1, 0, X'01'), (2, 0, X'02'), (3, 0, X'03');"
                 "INSERT INTO templates.face_templates(faceid, vmk_template) VALUES (1, X'01'), (2, X'02'),"
                 " (4, X'04');");
    {
        // A session of its own, because its end is what the test is about: the purge comes when
        // the state lets go of the rows. The fixture's state would hold them until after the
        // checks.
        Data::undo_state session;
        // Declared outside the inner block so that person 3 stays soft-deleted after the commit.
        // The handle and the session both end with the outer block, which releases the person and
        // face 1.
        dba::undo_table::delete_handle person_handle;
        {
            Data::undo_state::record r(session);
            dba::unique_transaction t(lib.db);
            Faces(lib.db).delete_faces(r, {FaceId(1)});
            // Face 3 takes no part in recognition: it goes with its person for good, once the
            // transaction has ended.
            person_handle = Data::Lib::Persons(lib.db).deleteRow(PersonId(3));
            t.commit();
        }
        // Face 1 is still there, marked as deleted, because the session keeps it after its record
        // has ended. Face 3 is already gone for good, and face 4 is neither deleted nor marked.
        EXPECT_EQ(sql("SELECT faceid, _df FROM faces ORDER BY faceid"), "1,1 2,- 4,-");
        EXPECT_EQ(sql("SELECT thumbid, _df FROM persons WHERE personid = 3"), "-,1");
        // The two are face 1 and person 3. Face 3 no longer counts, since its row has been
        // removed.
        EXPECT_EQ(sql("SELECT val FROM config_vars WHERE name = 'db/soft_delete_count'"), "2");
    }
    EXPECT_EQ(sql("SELECT val FROM config_vars WHERE name = 'db/soft_delete_count'"), "0");
    // The library is closed first, so that the command line reads the side databases with no
    // connection of this test open on them.
    lib.close();
    // Face 1 went with the session and face 3 with its person, so of the three extracted images
    // that of face 2 is left. Among the templates, 1 is gone and those of 2 and 4 remain.
    EXPECT_EQ(lib.cli("faces", "SELECT faceid FROM face_extracted ORDER BY faceid;"), "2");
    EXPECT_EQ(lib.cli("templates", "SELECT faceid FROM face_templates ORDER BY faceid;"), "2\n4");
    // Face 4 outlives its person and has none afterwards. The candidate of face 2 stays, while the
    // candidate and the mark of face 1 went with it.
    EXPECT_EQ(lib.cli("library", "SELECT faceid, ifnull(personid, '-') FROM faces ORDER BY faceid;"
                                 "SELECT faceid FROM face_suspects;"
                                 "SELECT count(*) FROM not_persons;"
                                 "SELECT count(*) FROM persons WHERE personid = 3;"),
              "2|-\n4|-\n2\n0\n0");
}

// Three edits of one face, undone together. The face is p's thumbnail, so a box change also has to
// move p's serial number, by which the test tells the two counters apart.
TEST_F(FaceEdits, LabelPointAndBoxEditsUndo) {
    exec(lib.db, "INSERT INTO faces(faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate,"
                 " serial_number, dirty_sem) VALUES (1, 1, 1, 100, 100, 60, 80, 0.0, 3, 0);"
                 "UPDATE persons SET thumbid = 1 WHERE personid = 1;");
    std::string const before = sql("SELECT * FROM faces");
    // The row is loaded in the same transaction as the edit, and the ASSERT stops the edit when
    // the face is not found.
    auto const on_face = [&](std::function<void(Faces&, Data::undo_state::record&)> const& f) {
        return act([&](auto& r) {
            Faces row(lib.db);
            ASSERT_EQ(row.queryWhere(row.faceid == FaceId(1)), 1u);
            f(row, r);
        });
    };
    json::value const box = on_face([](Faces& f, auto& r) { f.edit_box(r, cvRect(110, 90, 50, 52), 15.5f); });
    // The argument is the state before the edit: face 1 as 23, its serial number 3, the box 100,
    // 100, 60, 80 and the angle 0. After the edit the serial number is 4.
    EXPECT_EQ(text_of(only_argument(box)), "[23,3,100,100,60,80,0]");
    EXPECT_TRUE(only_argument(box).get<json::array>()[6].is_type<double>()) << "the angle is a real";
    EXPECT_EQ(sql("SELECT bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate, serial_number FROM faces"),
              "110,90,50,52,15.5,4");
    EXPECT_EQ(sql("SELECT serial_number FROM persons WHERE personid = 1"), "1");
    json::value const tag = on_face([](Faces& f, auto& r) { f.edit_tag(r, cvPoint(5, 6)); });
    // A face without a label point records two nulls, so the undo clears the point instead of
    // setting one at 0, 0.
    EXPECT_EQ(text_of(only_argument(tag)), "[23,null,null]");
    EXPECT_EQ(sql("SELECT tag_x, tag_y FROM faces"), "5,6");
    // Without a box the angle passed along is ignored: 9.0 is given, yet bbox_rotate becomes NULL
    // with the four box columns. The serial number still moves, from 4 to 5.
    json::value const cleared = on_face([](Faces& f, auto& r) { f.edit_box(r, boost::none, 9.0f); });
    EXPECT_EQ(text_of(only_argument(cleared)), "[23,4,110,90,50,52,15.5]");
    EXPECT_EQ(sql("SELECT bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate, serial_number FROM faces"),
              "-,-,-,-,-,5");
    undo_all();
    // The face's own serial number goes back; the thumbnail person's moves on with every box change.
    EXPECT_EQ(sql("SELECT * FROM faces"), before);
    // Two box edits and their two undos make four steps. The label point edit and its undo add
    // none.
    EXPECT_EQ(sql("SELECT serial_number FROM persons WHERE personid = 1"), "4");
}

// Malformed undo arguments fail before anything is written, and the replay's transaction rolls back.
TEST_F(FaceEdits, MalformedUndoArgumentsChangeNothing) {
    exec(lib.db, "INSERT INTO faces(faceid, imageid, personid, tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h)"
                 " VALUES (1, 1, NULL, 1, 2, 10, 10, 4, 4), (2, 1, 2, 1, 2, 10, 10, 4, 4);"
                 "INSERT INTO not_persons VALUES (1, 1);");
    using op_type = void (*)(dba::db_sqlite const&, json::value const&);
    // The operations are called directly with a database and an argument, not through an undo
    // state, so arguments that no edit would record can be tried. "failure" is a part of the
    // expected message, such as the text of the failed size check.
    struct row {
        op_type op;
        char const* argument;
        char const* failure;
    };
    // f1 = 23, p = 25; -25 is a negative tagged person.
    row const rows[] = {
        {&Faces::update_tag, "[23,5]", "arr.size() == 3"},
        {&Faces::update_tag, "[-23,5,6]", "invalid id"},
        {&Faces::update_tag, "[23,\"5\",6]", "json::bad_get"},
        {&Faces::update_box, "[23,1,2,3,4,5]", "arr.size() == 7"},
        {&Faces::update_box, "[23,1,\"a\",3,4,5,null]", "json::bad_get"},
        {&Faces::update_person, "[[25,[23]],[null]]", "it->size() == 2"},
        {&Faces::update_person, "[[-25,[23]]]", "invalid id"},
        {&Faces::update_person, "[[25,[\"x\"]]]", "invalid id"},
        {&Faces::update_person, "{}", "json::bad_get"},
        {&NotPersons::delete_records, "[25]", "arr.size() == 2"},
        {&Data::Lib::PersonsBase::update_faces, "[25]", "arr.size() == 2"},
        {&Data::Lib::PersonsBase::insert_externals, "[25,[1]]", "json::bad_get"},
        {&Data::Lib::PersonsBase::update_externals, "[25,[\"a\"],3]", "arr.size() == 2"},
    };
    std::string const before = sql("SELECT * FROM faces") + sql("SELECT * FROM not_persons");
    for (row const& c : rows) {
        SCOPED_TRACE(c.argument);
        json::value const argument = json::decode_json(json::string(c.argument));
        // An operation that throws leaves before the commit, and the transaction's destructor then
        // rolls back whatever it had written.
        std::string const failure = failure_of([&] {
            dba::unique_transaction t(lib.db);
            c.op(lib.db, argument);
            t.commit();
        });
        EXPECT_NE(failure.find(c.failure), std::string::npos)
            << "expected " << c.failure << ", got " << failure;
        // This matters most for "[[25,[23]],[null]]": its first pair is well formed and would give
        // face 1 to p, and only the second pair is too short. Face 1 must still have nobody
        // afterwards.
        EXPECT_EQ(sql("SELECT * FROM faces") + sql("SELECT * FROM not_persons"), before);
    }
}

// Not-a-person marks only go on faces without person; undoing removes the marks of every face the
// call listed for that person, marks from before included.
TEST_F(FaceEdits, NotPersonMarksAndTheirUndo) {
    // Face 1 has two candidates, p at 2.0 and r at 1.5, face 2 has p alone at 1.25, and face 3 is
    // q's and so cannot be marked.
    exec(lib.db, "INSERT INTO faces(faceid, imageid, personid, suspectid, suspect_conf) VALUES"
                 " (1, 1, NULL, 1, 2.0), (2, 1, NULL, NULL, NULL), (3, 2, 2, NULL, NULL);"
                 "INSERT INTO face_suspects VALUES (1, 1, 2.0), (1, 3, 1.5), (2, 1, 1.25);");
    json::value const assigned_only =
        act([&](auto& r) { NotPersons(lib.db).insert_records(r, PersonId(1), {FaceId(3)}); });
    EXPECT_EQ(text_of(only_argument(assigned_only)), "[25,[]]");
    // Face 3 is left out of the record because it got no mark, so the undo has nothing to remove
    // for it.
    json::value const first = act([&](auto& r) {
        NotPersons(lib.db).insert_records(r, PersonId(1), {FaceId(1), FaceId(3)});
    });
    EXPECT_EQ(text_of(only_argument(first)), "[25,[23]]");
    EXPECT_EQ(sql("SELECT faceid, suspectid, suspect_conf FROM faces WHERE faceid = 1"), "1,3,1.5")
        << "the refused person gives way to the next candidate";
    // Face 1 already carries this mark, and the second call neither fails nor adds a second row.
    // Face 2 loses its single candidate p and is left without a suggestion.
    act([&](auto& r) { NotPersons(lib.db).insert_records(r, PersonId(1), {FaceId(1), FaceId(2)}); });
    EXPECT_EQ(sql("SELECT faceid, personid FROM not_persons ORDER BY faceid"), "1,1 2,1");
    EXPECT_EQ(sql("SELECT faceid, ifnull(suspectid, '-') FROM faces WHERE faceid = 2"), "2,-");
    undo_last();
    EXPECT_EQ(sql("SELECT count(*) FROM not_persons"), "0") << "the earlier mark of face 1 goes too";
    // The suggestions are worked out again from the candidates, not put back from the record. Face
    // 2 started with none and now gets p, as 1.25 is over the default threshold of 1.0.
    EXPECT_EQ(sql("SELECT faceid, suspectid, suspect_conf FROM faces WHERE faceid < 3 ORDER BY faceid"),
              "1,1,2.0 2,1,1.25");
}

// The suggestion of each face: its best candidate at or above the threshold that is no refused person
// and no person assigned on the same photo.
TEST_F(FaceEdits, SuggestionRules) {
    // "setup" is SQL run on top of the common rows, "faces" are the ids handed to update_suspects,
    // and "want" holds face, suggestion and score of just those faces.
    struct row {
        char const* name;
        char const* setup;
        std::set<FaceId> faces;
        char const* want;
    };
    // Photo 1 holds faces 1 (q's) to 3; photo 2 holds face 4.
    row const rows[] = {
        {"a person assigned on the same photo is no candidate",
         "INSERT INTO face_suspects VALUES (2, 2, 1.5);",
         {FaceId(2)},
         "2,-,-"},
        {"after that face loses its person the candidate is back",
         "INSERT INTO face_suspects VALUES (2, 2, 1.5); UPDATE faces SET personid = NULL WHERE faceid = 1;",
         {FaceId(2)},
         "2,2,1.5"},
        {"a refused person gives way",
         "INSERT INTO face_suspects VALUES (2, 1, 3.0), (2, 3, 1.25);"
         "INSERT INTO not_persons VALUES (2, 1);",
         {FaceId(2)},
         "2,3,1.25"},
        {"a score equal to the threshold qualifies",
         "INSERT INTO face_suspects VALUES (2, 1, 0.75), (4, 1, 0.5);"
         "INSERT INTO config_vars VALUES ('recognition/suspect_threshold', '0.75');",
         {FaceId(2), FaceId(4)},
         "2,1,0.75 4,-,-"},
        {"two faces of one photo may share a suggestion",
         "INSERT INTO face_suspects VALUES (2, 3, 2.0), (3, 3, 1.5);",
         {FaceId(2), FaceId(3)},
         "2,3,2.0 3,3,1.5"},
        {"a stored threshold that is no number counts as 1.0",
         "INSERT INTO face_suspects VALUES (2, 3, 0.9), (3, 3, 1.0);"
         "INSERT INTO config_vars VALUES ('recognition/suspect_threshold', '\"high\"');",
         {FaceId(2), FaceId(3)},
         "2,-,- 3,3,1.0"},
        {"an assigned face keeps what it had",
         "INSERT INTO face_suspects VALUES (1, 3, 2.0);",
         {FaceId(1)},
         "1,1,0.5"},
    };
    for (row const& c : rows) {
        SCOPED_TRACE(c.name);
        // A new connection: the threshold is set with raw SQL, past the settings cache.
        lib.close();
        lib.reopen();
        // The faces start with suggestion 1 at 0.5, a score below the default threshold and
        // without a candidate row behind it. So "-,-" proves that an old suggestion was cleared,
        // and "1,1,0.5" in the last case proves that the row was left alone.
        exec(lib.db, "DELETE FROM config_vars WHERE name = 'recognition/suspect_threshold';"
                     "DELETE FROM not_persons; DELETE FROM face_suspects; DELETE FROM faces;"
                     "INSERT INTO faces(faceid, imageid, personid, suspectid, suspect_conf) VALUES"
                     " (1, 1, 2, 1, 0.5), (2, 1, NULL, 1, 0.5), (3, 1, NULL, 1, 0.5), (4, 2, NULL, 1, 0.5);");
        exec(lib.db, c.setup);
        {
            dba::unique_transaction t(lib.db);
            // The result is true for a set that is not empty, even in the last case, where the
            // single face is assigned and its row does not change.
            EXPECT_TRUE(Faces(lib.db).update_suspects(c.faces));
            t.commit();
        }
        std::string ids;
        for (FaceId const& f : c.faces)
            ids += (ids.empty() ? "" : ",") + std::to_string(f.value());
        EXPECT_EQ(sql("SELECT faceid, suspectid, suspect_conf FROM faces WHERE faceid IN (" + ids +
                      ") ORDER BY faceid"),
                  c.want);
    }
    dba::unique_transaction t(lib.db);
    // With no ids there is no work, and the call reports that with false.
    EXPECT_FALSE(Faces(lib.db).update_suspects({})) << "an empty set reads and writes nothing";
}

// The threshold: changes under 0.01 count for nothing, values below 0 become 0, larger ones than the
// reported maximum are kept; raising drops suggestions below it, lowering refreshes faces without one.
TEST_F(FaceEdits, ThresholdChanges) {
    // The score 0.9921875 is 127/128, which a double holds exactly, so it can be compared as text.
    // It lies between 0.99 and the default 1.0, so that small step decides whether face 2 gets a
    // suggestion.
    exec(lib.db,
         "INSERT INTO faces(faceid, imageid, suspectid, suspect_conf) VALUES"
         " (1, 1, 1, 1.5), (2, 1, NULL, NULL), (3, 2, 3, 2.0);"
         "INSERT INTO face_suspects VALUES (1, 1, 1.5), (2, 3, 0.9921875), (2, 1, 0.5), (3, 3, 2.0);");
    auto const set_to = [&](json::value const& v) {
        dba::unique_transaction t(lib.db);
        json::object a;
        a[json::string("SuspectThreshold")] = v;
        Faces(lib.db).set_suspect_threshold(a);
        t.commit();
    };
    auto const stored = [&] {
        return sql("SELECT ifnull((SELECT val FROM config_vars WHERE name ="
                   " 'recognition/suspect_threshold'), 'none')");
    };
    auto const parameters = [&] {
        dba::shared_transaction t(lib.db);
        return Faces(lib.db).recognition_parameters();
    };
    // Read before anything is stored, so the current threshold is the default.
    json::object const reported = parameters();
    EXPECT_EQ(reported[json::string("SuspectThresholdMin")], json::value(0));
    EXPECT_EQ(reported[json::string("SuspectThresholdMax")], json::value(4));
    EXPECT_EQ(reported[json::string("SuspectThresholdDefault")], json::value(1.0));
    EXPECT_EQ(reported[json::string("SuspectThreshold")], json::value(1.0));
    // 0.995 is 0.005 away from 1.0, too little to count, so no row is written. The 0.99 further
    // down is far enough and is stored.
    set_to(json::value(0.995));
    EXPECT_EQ(stored(), "none");
    set_to(json::value("0.5"));
    EXPECT_EQ(stored(), "none") << "a value that is no number keeps the threshold";
    set_to(json::value(0.99));
    EXPECT_EQ(stored(), "0.99");
    // Lowering the threshold to 0.99 lets face 2 have r at 0.9921875. Its other candidate, p at
    // 0.5, is still too low, and the suggestions of faces 1 and 3 stay as they were.
    EXPECT_EQ(sql("SELECT faceid, suspectid, suspect_conf FROM faces ORDER BY faceid"),
              "1,1,1.5 2,3,0.9921875 3,3,2.0");
    // Face 2 falls below 1.5 and loses its suggestion, but its candidates stay, which is what lets
    // the next lowering bring it back.
    set_to(json::value(1.5));
    EXPECT_EQ(sql("SELECT faceid, suspectid, suspect_conf FROM faces ORDER BY faceid"),
              "1,1,1.5 2,-,- 3,3,2.0")
        << "raising to exactly a suggestion's score keeps it";
    // Stored as 0, so both candidates of face 2 now qualify; r wins over p with 0.9921875 against
    // 0.5.
    set_to(json::value(-2));
    EXPECT_EQ(stored(), "0");
    EXPECT_EQ(sql("SELECT faceid, suspectid FROM faces ORDER BY faceid"), "1,1 2,3 3,3");
    // The reported maximum of 4 is no limit here: 7 is stored and reported as it is, and since the
    // highest score is 2.0 no face keeps a suggestion.
    set_to(json::value(7));
    EXPECT_EQ(stored(), "7");
    EXPECT_EQ(sql("SELECT count(suspectid) FROM faces"), "0");
    EXPECT_EQ(parameters()[json::string("SuspectThreshold")].to_real(), 7.0);
}

} // namespace

} // namespace faces_test_cases
