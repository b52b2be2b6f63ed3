// A session of face and person edits, every record replayed backwards, the session ended and the
// library closed: Python compares every table of every database file with a copy taken before, row by
// row by primary key, and finds only the differences that the edits are allowed to leave behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_NotPersons.hpp"
#include "Data/Lib_Persons.hpp"
#include "FacesTestSupport.hpp"
#include "dba/query.hpp"
#include "test_support.hpp"

namespace faces_round_trip_test_cases {

namespace {

using lib_test::exec;

using Data::Lib::FaceId;
using Data::Lib::Faces;
using Data::Lib::NotPersons;
using Data::Lib::PersonId;
using Data::Lib::Persons;

// Prints "<file>:<table>.<column>" for every changed cell and "<file>:<table>:added" or ":removed" for
// rows present on one side only, sorted and unique.
char const* const compare_script = R"(
import sqlite3, sys
before, after = sys.argv[1], sys.argv[2]
out = set()
for name in ('library', 'faces', 'templates', 'images', 'quiverly'):
    a = sqlite3.connect(f'{before}/{name}.db')
    b = sqlite3.connect(f'{after}/{name}.db')
    tables = [r[0] for r in a.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
    after_tables = {r[0] for r in b.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    for t in tables:
        if t not in after_tables:
            out.add(f'{name}:{t}:table removed')
            continue
        info = a.execute(f'PRAGMA table_info("{t}")').fetchall()
        columns = [c[1] for c in info]
        key = [c[1] for c in sorted(info, key=lambda c: c[5]) if c[5] > 0] or ['rowid']
        def rows(db):
            cols = ', '.join(f'"{c}"' for c in key + columns)
            return {r[:len(key)]: r[len(key):] for r in db.execute(f'SELECT {cols} FROM "{t}"')}
        ra, rb = rows(a), rows(b)
        for k in ra.keys() - rb.keys():
            out.add(f'{name}:{t}:removed')
        for k in rb.keys() - ra.keys():
            out.add(f'{name}:{t}:added')
        for k in ra.keys() & rb.keys():
            for c, x, y in zip(columns, ra[k], rb[k]):
                if x != y:
                    out.add(f'{name}:{t}.{c}')
print('\n'.join(sorted(out)))
)";

// Splits the script's output into a set of lines. When nothing differs the script still prints one
// bare newline, which getline returns as an empty line; dropping it leaves an empty set instead of
// a set holding "".
std::set<std::string> lines_of(std::string const& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

// The rows are chosen so that the edits overlap. Face 2 has an extracted image and a template, is
// assigned, loses its person again, gets a mark and is deleted; face 6 has a NULL dirty_sem; faces
// 4, 1, 6 and 7 are the thumbnails of persons 1 to 4.
TEST(FacesRoundTrip, EditsUndoneLeaveOnlyTheAllowedDifferences) {
    faces_test::fixture f;
    exec(f.lib.db,
         "INSERT INTO persons(personid, first_name, dirty_sem, serial_number, thumb_auto) VALUES (4, 's', 0, "
         "0, 1);"
         "INSERT INTO external_persons VALUES ('vl:p', 1, 1), ('vl:q', 2, 1), ('facebook:q', 2, NULL),"
         " ('vl:r', 3, 1), ('facebook:r', 3, NULL), ('vl:s', 4, 1), ('facebook:s', 4, NULL);"
         "INSERT INTO face_clusters(clusterid) VALUES (1), (2);"
         "INSERT INTO faces(faceid, imageid, personid, suspectid, suspect_conf, clusterid, dirty_sem, tag_x,"
         " tag_y, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate, serial_number) VALUES"
         " (1, 1, 2, NULL, NULL, 1, 0, NULL, NULL, 50, 50, 20, 20, 0.0, 0),"
         " (2, 1, NULL, 3, 1.5, 1, 0, NULL, NULL, 80, 50, 20, 20, 0.0, 0),"
         " (3, 2, NULL, NULL, NULL, 2, 0, 5, 5, 50, 50, 20, 20, 0.0, 1),"
         " (4, 2, 1, NULL, NULL, NULL, 0, NULL, NULL, 90, 50, 20, 20, 0.0, 0),"
         " (5, 1, NULL, 1, 2.0, 2, 0, NULL, NULL, 120, 50, 20, 20, 0.0, 0),"
         " (6, 2, 3, NULL, NULL, NULL, NULL, NULL, NULL, 150, 50, 20, 20, 0.0, 0),"
         " (7, 1, 4, NULL, NULL, NULL, 0, 10, 12, 180, 50, 24, 26, 5.0, 2),"
         " (8, 2, 3, NULL, NULL, NULL, 0, NULL, NULL, 210, 50, 20, 20, 0.0, 0);"
         "INSERT INTO face_suspects VALUES (2, 3, 1.5), (5, 1, 2.0), (5, 2, 1.25), (3, 1, 1.75), (8, 2, 1.5);"
         "INSERT INTO faces.face_extracted(faceid, serial_number, extracted_face) VALUES (2, 0, X'02'),"
         " (6, 0, X'06');"
         "INSERT INTO templates.face_templates(faceid, vmk_template) VALUES (2, X'02'), (6, X'06');"
         "INSERT INTO groups(groupid, group_name) VALUES (1, 'family');"
         "INSERT INTO person_groups VALUES (1, 1), (1, 3);"
         "UPDATE persons SET thumbid = 4 WHERE personid = 1; UPDATE persons SET thumbid = 1 WHERE personid = "
         "2;"
         "UPDATE persons SET thumbid = 6 WHERE personid = 3; UPDATE persons SET thumbid = 7 WHERE personid = "
         "4;");
    {
        // The groups' thumbnails as their rule has them before the session.
        dba::unique_transaction t(f.lib.db);
        // Has to run before the copy is taken. The edits make the groups choose again, and
        // groups.thumbid is not among the allowed differences, so a choice first made during the
        // session would show up as an unexpected one.
        Data::Lib::Groups(f.lib.db).update_all_thumbnails();
        t.commit();
    }
    // The files are copied while the library is closed, because a copy of a SQLite database in use
    // can miss changes that are still in its journal.
    f.lib.close();
    std::filesystem::path const before = f.lib.dir.path() / "before";
    std::filesystem::copy(f.lib.data, before, std::filesystem::copy_options::recursive);
    f.lib.reopen();
    {
        // This session is used instead of the fixture's own state because it ends with the block,
        // before the library closes. The fixture's state would live until the end of the test.
        Data::undo_state session;
        std::vector<json::value> done;
        // One edit in its own record and transaction. The JSON is taken after the commit. The
        // callback returns void because the ASSERT in on_face needs a function without a result.
        auto const act = [&](std::function<void(Data::undo_state::record&)> const& edit) {
            Data::undo_state::record r(session);
            dba::unique_transaction t(f.lib.db);
            edit(r);
            t.commit();
            return r.to_json();
        };
        dba::db_sqlite const& db = f.lib.db;
        done.push_back(act([&](auto& r) {
            Faces(db).assign_person(r, PersonId(1), {FaceId(2), FaceId(3)});
        }));
        done.push_back(act([&](auto& r) {
            Faces(db).assign_person(r, PersonId(3), {FaceId(1), FaceId(5)});
        }));
        // Face 4 is person 1's thumbnail, and face 2 got person 1 from the first edit. This record
        // therefore depends on that one: it gives face 2 back to person 1, and the first record
        // then takes that person away again.
        done.push_back(act([&](auto& r) {
            Faces(db).assign_person(r, boost::none, {FaceId(4), FaceId(2)});
        }));
        // By now face 2 has no person and can be marked, while face 8 belongs to person 3 and is
        // passed over.
        done.push_back(act([&](auto& r) {
            NotPersons(db).insert_records(r, PersonId(2), {FaceId(2), FaceId(8)});
        }));
        // A deletion restored within the session, then one kept until the replay.
        session.execute(act([&](auto& r) { Faces(db).delete_faces(r, {FaceId(6)}); }));
        // Both faces stay soft-deleted while the edits below run, so person 3 is deleted while its
        // face 8 is already gone. The extracted image and template of face 2 must outlast this
        // too, as the script also compares the side databases.
        done.push_back(act([&](auto& r) { Faces(db).delete_faces(r, {FaceId(2), FaceId(8)}); }));
        // Loads the face first, since the tag and box edits work on the row that the object holds.
        auto const on_face = [&](long long id,
                                 std::function<void(Faces&, Data::undo_state::record&)> const& edit) {
            return act([&](auto& r) {
                Faces row(db);
                ASSERT_EQ(row.queryWhere(row.faceid == FaceId(id)), 1u);
                edit(row, r);
            });
        };
        done.push_back(on_face(7, [](Faces& row, auto& r) { row.edit_tag(r, cvPoint(1, 2)); }));
        // The record keeps the old serial number 2 along with the old box, so undoing it brings
        // the number back too. That is why faces.serial_number is missing from the allowed
        // differences.
        done.push_back(
            on_face(7, [](Faces& row, auto& r) { row.edit_box(r, cvRect(181, 52, 30, 30), 12.5f); }));
        done.push_back(on_face(3, [](Faces& row, auto& r) { row.edit_tag(r, boost::none); }));
        done.push_back(on_face(1, [](Faces& row, auto& r) { row.edit_box(r, boost::none, 0.0f); }));
        // Person 3 now has faces 1, 5 and 6. Face 6, with its NULL dirty_sem, must come back with
        // its side rows, since no removed row of the faces, extracted images or templates is
        // allowed.
        done.push_back(act([&](auto& r) { Persons(db).deletePersons(r, {PersonId(3)}); }));
        // The two merges pass different values of the last argument, so both paths are replayed.
        // Persons 2 and 4 bring external ids with them, whose local_flag may differ afterwards.
        done.push_back(act([&](auto& r) { Persons(db).mergePersons(r, PersonId(1), {PersonId(2)}, true); }));
        done.push_back(act([&](auto& r) { Persons(db).mergePersons(r, PersonId(1), {PersonId(4)}, false); }));
        // Last edit first. Replayed forwards, the first record would clear face 2 and the third
        // would then give it back to person 1, although it started with nobody.
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            session.execute(*it);
    }
    f.lib.close();
    auto const r =
        db_test::run({"python3", "-c", compare_script, before.string(), f.lib.data.string()}, "", true);
    // A script that stopped halfway would leave output that is no full list of differences, so its
    // status is checked before the output is read.
    ASSERT_EQ(r.status, 0) << r.out;
    // An upper bound: an entry that does not turn up is no failure. Columns such as faces.personid
    // and groups.thumbid are left out on purpose, and so are added rows of every table, so a
    // leftover mark in not_persons would be reported.
    std::set<std::string> const allowed{
        // Faces: the change counter, and what an assignment clears.
        "library:faces.dirty_sem", "library:faces.suspectid", "library:faces.suspect_conf",
        "library:faces.clusterid", "library:face_clusters.face_count",
        // Persons: counters and the thumbnail choice.
        "library:persons.dirty_sem", "library:persons.serial_number", "library:persons.thumbid",
        "library:persons.thumb_auto",
        // Candidate rows removed by assignment and person deletion; flags of moved external ids.
        "library:face_suspects:removed", "library:external_persons.local_flag",
        // Person groups choose their thumbnail again when faces change persons: the choice comes back,
        // its version number and automatic flag move on.
        "library:groups.serial_number", "library:groups.thumb_auto"};
    // Checked in both directions. If the two directories were equal, for instance because the
    // edits never reached the files, the first loop would pass on an empty set and the second
    // would fail.
    std::set<std::string> const found = lines_of(r.out);
    for (std::string const& d : found)
        EXPECT_TRUE(allowed.count(d)) << "unexpected difference " << d;
    // The comparison sees the changes the edits must leave.
    for (char const* d :
         {"library:faces.dirty_sem", "library:persons.dirty_sem", "library:face_suspects:removed"})
        EXPECT_TRUE(found.count(d)) << "missing difference " << d;
}

} // namespace

} // namespace faces_round_trip_test_cases
