// The library-wide methods, called in process on a local session: undoable deletion by id, lists of
// calls applied all at once or not at all, and the merge of a second library made beside the open one,
// checked row by row against the source file as the sqlite3 CLI reads it.

#include "library_session_fixture.hpp"
#include "session_test_support.hpp"
#include "test_support.hpp"

#include "Data/Lib_FacesEvents.hpp"
#include "Data/Lib_PersonsEvents.hpp"
#include "comm/event_pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace ui_library_test {

namespace fs = std::filesystem;
using session_test::at;
using session_test::text_of;

// Packs a row id and its kind into one number: the row id times 16 plus a tag below 16, which is 3
// for albums, so album 1 is 19 and album 2 is 35. The four helpers below differ only in the tag,
// so the same row id gives a different number for each kind.
std::string A(long long n) {
    return std::to_string(n * 16 + 3);
}
std::string I(long long n) {
    // Photos carry the tag 5: photo 1 is 21. The deletion calls below refuse this kind.
    return std::to_string(n * 16 + 5);
}
std::string F(long long n) {
    // Faces carry the tag 7: face 3 is 55.
    return std::to_string(n * 16 + 7);
}
std::string P(long long n) {
    // Persons carry the tag 9: person 1 is 25.
    return std::to_string(n * 16 + 9);
}
std::string G(long long n) {
    // Groups carry the tag 11: group 1 is 27. The literal 1595 in the "updateLibrary" cases is
    // group 99 in this form, a group that no fixture creates.
    return std::to_string(n * 16 + 11);
}

// An empty part is found in every text, so a case must have a non-empty expected error for this
// check to mean anything.
bool contains(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

// Albums 1 and its child 2; photo 1; persons 1 and 2; faces 1, 2 (person 1) and 3 (person 2); groups 1, 2.
struct deletion_library : library_session_fixture::library_session {
    // The rows are written before the sessions open. Person 1 has two faces, so deleting one
    // leaves the other to observe; person 2 has only face 3; album 2 lies below album 1 to show
    // that a deletion reaches the child.
    deletion_library() {
        library_session_fixture::start_event_threads();
        exec(
            "INSERT INTO albums(albumid, album_parentid, album_name) VALUES (1, NULL, 'a'), (2, 1, 'b');"
            "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
            "add_date,"
            " processed, present) VALUES (1, 10, 'h1', 100, 100, '20200101T000000', '20200101T000000', 2, 1);"
            "INSERT INTO persons(personid, first_name, thumb_auto) VALUES (1, 'A', 1), (2, 'B', 1);"
            "INSERT INTO faces(faceid, imageid, personid, dirty_sem) VALUES (1, 1, 1, 0), (2, 1, 1, 0),"
            " (3, 1, 2, 0);"
            "INSERT INTO groups(groupid, group_name) VALUES (1, 'g1'), (2, 'g2');");
        open_sessions();
    }
    // The live ids of each kind: "a:.. f:.. p:.. g:..".
    std::string live() {
        // A row counts as live while its _df is NULL, so deleted rows that are still stored do not
        // show. The inner ORDER BY hands the ids to group_concat in ascending order, and coalesce
        // turns its NULL for no rows into an empty string: with both albums deleted the first line
        // is "a:".
        return rows(
            "SELECT 'a:' || coalesce(group_concat(albumid), '') FROM (SELECT albumid FROM albums WHERE "
            "_df IS NULL ORDER BY 1) UNION ALL "
            "SELECT 'f:' || coalesce(group_concat(faceid), '') FROM (SELECT faceid FROM faces WHERE _df IS "
            "NULL ORDER BY 1) UNION ALL "
            "SELECT 'p:' || coalesce(group_concat(personid), '') FROM (SELECT personid FROM persons WHERE "
            "_df IS NULL ORDER BY 1) UNION ALL "
            "SELECT 'g:' || coalesce(group_concat(groupid), '') FROM (SELECT groupid FROM groups WHERE _df "
            "IS NULL ORDER BY 1)");
    }
};

// The tag inside an id decides what is deleted, not the method or argument name: "deleteAlbum"
// with face 3 (55) deletes that face, and "deleteFaces" with album 1 and group 2 deletes both,
// plus album 2 below album 1. An id given twice counts once. One photo id or unreadable id refuses
// the whole call, so the valid group and face named beside it stay.
TEST(Deletion, IdsByTheirOwnKind) {
    std::string const all = "a:1,2\nf:1,2,3\np:1,2\ng:1,2\n";
    struct {
        char const* method;
        std::string args;
        char const* error; // empty: succeeds
        // What live() returns after the call; for a refused call this is the starting state.
        char const* after;
    } const cases[] = {
        {"deleteItems", "{}", "", "a:1,2\nf:1,2,3\np:1,2\ng:1,2\n"},
        {"deleteAlbum", R"({"AlbumId": )" + F(3) + "}", "", "a:1,2\nf:1,2\np:1,2\ng:1,2\n"},
        {"deleteFaces", R"({"FaceIds": [)" + A(1) + "," + G(2) + "]}", "", "a:\nf:1,2,3\np:1,2\ng:1\n"},
        {"deleteFace", R"({"FaceId": )" + F(1) + R"(, "FaceIds": [)" + F(1) + "]}", "",
         "a:1,2\nf:2,3\np:1,2\ng:1,2\n"},
        // The person's face goes first; its other face, in recognition, stays without a person.
        {"deletePersons", R"({"PersonId": )" + P(1) + R"(, "FaceIds": [)" + F(1) + "]}", "",
         "a:1,2\nf:2,3\np:2\ng:1,2\n"},
        {"deleteGroups", R"({"GroupId": )" + G(1) + R"(, "ItemIds": [)" + F(1) + "," + I(1) + "]}",
         "invalid item id", "a:1,2\nf:1,2,3\np:1,2\ng:1,2\n"},
        {"deleteItems", R"({"ItemId": "x"})", "invalid item id", "a:1,2\nf:1,2,3\np:1,2\ng:1,2\n"},
    };
    // Each case gets a library of its own, as a deletion would otherwise change the starting state
    // of the next case.
    for (auto const& c : cases) {
        deletion_library f;
        ASSERT_EQ(f.live(), all);
        auto const [code, text] = f.call(c.method, c.args);
        if (*c.error) {
            EXPECT_NE(code, 0) << c.args;
            EXPECT_TRUE(contains(text, c.error)) << c.args << ": " << text;
        } else {
            EXPECT_EQ(code, 0) << c.args << ": " << text;
        }
        EXPECT_EQ(f.live(), c.after) << c.method << " " << c.args;
        // A call that names nothing succeeds and still answers with a record, one whose list of
        // operations is empty.
        if (!*c.error && std::string(c.args) == "{}") {
            EXPECT_EQ(text, R"({"db":0,"ops":[]})");
        }
    }
}

// The reply of a deletion is the handle that undoes it, so it is passed back as received. Deleting
// faces 1 and 3 leaves person 2 without a face but still live, hence "p:1,2" in the state between.
TEST(Deletion, UndeleteBringsRowsBack) {
    deletion_library f;
    std::string const all = f.live();
    json::value const faces = f.ok("deleteFaces", R"({"FaceIds": [)" + F(1) + "," + F(3) + "]}");
    json::value const groups = f.ok("deleteGroups", R"({"GroupIds": [)" + G(1) + "," + G(2) + "]}");
    EXPECT_EQ(f.live(), "a:1,2\nf:2\np:1,2\ng:\n");
    // The handles are independent: each brings back just its own rows. The argument is accepted
    // both as "Handle" and, in the next call, as "handle".
    EXPECT_EQ(f.call("undeleteGroups", R"({"Handle": )" + text_of(groups) + "}").first, 0);
    EXPECT_EQ(f.call("undeleteFaces", R"({"handle": )" + text_of(faces) + "}").first, 0);
    EXPECT_EQ(f.live(), all);
}

// The events of a deletion arrive once it has committed, and a refused deletion posts none.
TEST(Deletion, EventsAfterCommit) {
    // The mutex, condition variable and list are declared before the subscriptions whose callbacks
    // refer to them. Locals are destroyed in reverse order, so the subscription handles are
    // released while that state still exists.
    deletion_library f;
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::string> seen;
    // Runs inside the event callback and looks at the database that the event itself names. It
    // counts those of the event's ids that are still live: 0 means the deletion is visible by
    // then, and only in that case is " committed" appended. A premature event would thus be
    // recorded without the suffix and fail the final comparison.
    auto record = [&](std::string const& what, dba::db_sqlite const& db, std::string const& table,
                      std::string const& key, std::string const& ids) {
        std::string const committed = library_session_fixture::row_texts(
            db, "SELECT count(*) FROM " + table + " WHERE _df IS NULL AND " + key + " IN (" + ids + ")")[0];
        // The query above runs before the lock is taken; the lock covers the list alone, which the
        // test reads from its own thread.
        std::lock_guard<std::mutex> g(m);
        seen.push_back(what + ":" + ids + (committed == "0" ? " committed" : ""));
        changed.notify_all();
    };
    // The comma-separated text serves twice, as the IN list of the query and as part of the
    // recorded entry.
    auto join = [](auto const& ids) {
        std::string out;
        for (auto const& id : ids)
            out += (out.empty() ? "" : ",") + std::to_string(id.value());
        return out;
    };
    // The returned handle is kept in a local for the length of the test, so the subscription is
    // still held when the deletions below run.
    boost::shared_ptr<void const> const faces_sub =
        comm::global_event_pool().register_callback<Data::Lib::FacesDeleted>(
            [&](Data::Lib::FacesDeleted const& e) {
                record("faces", e.db, "faces", "faceid", join(e.face_ids));
            });
    boost::shared_ptr<void const> const persons_sub =
        comm::global_event_pool().register_callback<Data::Lib::PersonsDeleted>(
            [&](Data::Lib::PersonsDeleted const& e) {
                record("persons", e.db, "persons", "personid", join(e.person_ids));
            });
    // Face 2 is a valid target, but the photo id beside it refuses the call. An event posted
    // regardless would put an entry for face 2 into the list and break the comparison at the end.
    EXPECT_NE(f.call("deleteItems", R"({"FaceId": )" + F(2) + R"(, "ItemIds": [)" + I(1) + "]}").first, 0);
    f.ok("deleteItems", R"({"FaceId": )" + F(3) + R"(, "PersonId": )" + P(2) + "}");
    std::unique_lock<std::mutex> g(m);
    // The predicate is checked before any waiting, so events that arrived earlier are not missed.
    // If the 30 seconds run out, the result shows up as a shorter list in the comparison below.
    changed.wait_for(g, std::chrono::seconds(30), [&] { return seen.size() >= 2; });
    // The two events may be recorded in either order; sorting makes the comparison independent of
    // it.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"faces:3 committed", "persons:2 committed"}));
}

// ----- "updateLibrary"

TEST(UpdateLibrary, AllOrNothing) {
    // One library serves all the cases, which works because the failing ones must leave "g1,g2"
    // behind. The case that renames a group comes last, since it changes the state for good.
    deletion_library f;
    // A group left over from a failed list would appear here as a third name.
    auto groups = [&] { return f.rows("SELECT group_concat(group_name) FROM groups WHERE _df IS NULL"); };
    // The fourth case nests a list: n3 is created outside, n4 inside, then renaming group 99
    // fails, and both new groups must be gone. The fifth shows how replies nest: the rename gives
    // null, "groupsCounts" gives [2], the inner list wraps it as [[2]], and the outer list yields
    // [null,[[2]]].
    struct {
        std::string updates;
        // The value "bad" is a marker: the call has to fail, but its message is not compared.
        char const* error; // empty: succeeds with `reply`
        char const* reply;
        char const* groups;
    } const cases[] = {
        {"[]", "", "[]", "g1,g2\n"},
        {R"([{"method": "newGroup", "args": {"Name": "n1"}}, {"method": "nosuch", "args": {}}])",
         "method 'nosuch' was not found", "", "g1,g2\n"},
        {R"([{"method": "newGroup", "args": {"Name": "n2"}}, {"method": "newGroup"}])", "bad", "", "g1,g2\n"},
        {R"([{"method": "newGroup", "args": {"Name": "n3"}}, {"method": "updateLibrary", "args": {"updates": [)"
         R"({"method": "newGroup", "args": {"Name": "n4"}}, {"method": "renameGroup", "args": {"GroupId": 1595, "Name": "x"}}]}}])",
         "group not found", "", "g1,g2\n"},
        {R"([{"method": "renameGroup", "args": {"GroupId": )" + G(1) +
             R"(, "Name": "r1"}}, {"method": "updateLibrary", "args": {"updates": [)"
             R"({"method": "groupsCounts", "args": {"Items": ["groups"]}}]}}])",
         "", "[null,[[2]]]", "r1,g2\n"},
    };
    for (auto const& c : cases) {
        auto const [code, text] = f.call("updateLibrary", R"({"updates": )" + c.updates + "}");
        if (*c.error) {
            EXPECT_NE(code, 0) << c.updates;
            if (std::string(c.error) != "bad") {
                EXPECT_TRUE(contains(text, c.error)) << c.updates << ": " << text;
            }
        } else {
            EXPECT_EQ(code, 0) << c.updates << ": " << text;
            EXPECT_EQ(text, c.reply) << c.updates;
        }
        EXPECT_EQ(groups(), c.groups) << c.updates;
    }
    // A missing list is an error, unlike the empty list in the first case, which succeeds with
    // "[]".
    EXPECT_NE(f.call("updateLibrary", "{}").first, 0);
    // A replayed call keeps the local-only rule of its session.
    auto const [remote_code, remote_text] =
        session_test::run(*f.remote, "updateLibrary", R"({"updates": [{"method": "groups", "args": {}}]})");
    EXPECT_EQ(remote_code, 2) << remote_text;
}

// ----- "mergeLibrary"

// The source: photos hA (faces 1 of Ann with eyes, 2 without person or eyes), hB (face 3 of Bob), hC
// (face 4, no person: not copied) and hD (face 5 of Ann; the open library has hD). Persons Ann (local
// "vl:AAA", "facebook:1"), Bob ("vl:BBB", "vedezo:x", which the open library's Dan has), Cy ("vl:CCC")
// and a deleted Del. Face pictures of faces 1 and 3, templates of faces 1 and 2.
struct merge_library : library_session_fixture::library_session {
    merge_library() {
        // The open library overlaps the source in two ways: photo hD has the same hash but another
        // size (10 here, 14 there), and Dan shares the name "vedezo:x" with the source's Bob. The
        // sizes tell whether the existing photo row was kept or overwritten.
        exec(
            "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
            "add_date,"
            " processed, present) VALUES (1, 10, 'hD', 100, 100, '20200101T000000', '20200101T000000', 2, 1);"
            "INSERT INTO persons(personid, first_name, thumb_auto) VALUES (1, 'Dan', 1);"
            "INSERT INTO external_persons(externalid, personid, local_flag) VALUES ('vl:DDD', 1, 1),"
            " ('vedezo:x', 1, NULL);");
        library_session_fixture::start_event_threads();
        source_folder = folder.path() / "source";
        fs::create_directories(source_folder);
        {
            // The inner scope drops this handle to the source before the merge has to open the
            // same folder.
            boost::shared_ptr<Data::LibDB> const source = Data::LibDB::create(source_folder);
            // Many values are set away from what the merge is expected to store, so that a plain
            // copy would be noticed: hidden 1, a caption, picture serial number 4, dirty_sem 7 and
            // 2, and a suspect for face 2.
            library_session_fixture::exec_sql(
                *source,
                "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
                " image_date_precision, image_date_orig, add_date, processed, present, hidden, caption,"
                " manipulations) VALUES"
                " (1, 11, 'hA', 640, 480, '20100101T101010', 3, '20090101T000000', '20150101T000000', 2, 1, "
                "1,"
                "  'cap', '[{\"rotate\":90}]'),"
                " (2, 12, 'hB', 320, 240, '20110101T000000', 0, NULL, '20150101T000000', 1, 1, 0, NULL, "
                "NULL),"
                " (3, 13, 'hC', 320, 240, '20110101T000000', 0, NULL, '20150101T000000', 2, 1, 0, NULL, "
                "NULL),"
                " (4, 14, 'hD', 320, 240, '20110101T000000', 0, NULL, '20150101T000000', 2, 1, 0, NULL, "
                "NULL);"
                "INSERT INTO persons(personid, first_name, last_name, thumb_auto, _df) VALUES"
                " (1, 'Ann', 'Ä', 1, NULL), (2, 'Bob', NULL, 1, NULL), (3, 'Cy', '', 1, NULL), (4, 'Del', "
                "NULL, 1, 1);"
                "INSERT INTO external_persons(externalid, personid, local_flag) VALUES ('vl:AAA', 1, 1),"
                " ('facebook:1', 1, NULL), ('vl:BBB', 2, 1), ('vedezo:x', 2, NULL), ('vl:CCC', 3, 1),"
                " ('vl:EEE', 4, 1);"
                "INSERT INTO faces(faceid, imageid, personid, suspectid, clusterid, tag_x, tag_y, bbox_x, "
                "bbox_y,"
                " bbox_w, bbox_h, bbox_rotate, left_eye_x, left_eye_y, right_eye_x, right_eye_y, face_width,"
                " face_height, dirty_sem) VALUES"
                " (1, 1, 1, NULL, NULL, 5, 6, 100, 110, 40, 50, 12.5, 90.5, 100.25, 110.75, 100.5, 80, 90, "
                "7),"
                " (2, 1, NULL, 3, NULL, NULL, NULL, 200, 210, 30, 30, 0, NULL, NULL, NULL, NULL, NULL, NULL, "
                "0),"
                " (3, 2, 2, NULL, NULL, NULL, NULL, 50, 60, 20, 20, -3, 45, 55, 52, 55, 20, 20, 2),"
                " (4, 3, NULL, NULL, NULL, NULL, NULL, 10, 10, 5, 5, 0, 1, 1, 2, 1, 5, 5, 0),"
                " (5, 4, 1, NULL, NULL, NULL, NULL, 10, 10, 5, 5, 0, 1, 1, 2, 1, 5, 5, 0);"
                "INSERT INTO faces.face_extracted(faceid, serial_number, extracted_face, version) VALUES"
                " (1, 4, x'ffd8aa01', 2), (3, 0, x'ffd8bb03', 2), (4, 0, x'ffd8cc04', 2);"
                "INSERT INTO templates.face_templates(faceid, vmk_template) VALUES (1, x'0101'), (2, "
                "x'0202'),"
                " (4, x'0404');");
        }
        // The source's idle timer holds its connection until the cancelled wait has run on the event
        // thread; a job queued behind it tells when it has, and the file is free.
        std::promise<void> released;
        comm::global_event_pool().pool().post([&released] { released.set_value(); });
        released.get_future().wait();
        open_sessions();
    }
    // Returns the reply text, which is the record that undo() takes once decoded. The check is an
    // EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
    std::string merge() {
        auto const [code, text] =
            call("mergeLibrary", R"({"BasePath": ")" + source_folder.string() + R"("})");
        EXPECT_EQ(code, 0) << text;
        return text;
    }
    // What the merge adds, in the order of the source's ids.
    std::string persons() {
        // Gives one line for each external name, so a person with two names appears twice. The
        // GLOB leaves out names with seven or more characters after "vl:"; the short ones of the
        // fixtures, such as "vl:AAA", stay and can be compared literally.
        return rows("SELECT p.personid, p.first_name, coalesce(p.last_name, '-'), e.externalid, "
                    "coalesce(e.local_flag, '-')"
                    " FROM persons p JOIN external_persons e ON e.personid = p.personid WHERE p._df IS NULL"
                    " AND e.externalid NOT GLOB 'vl:???????*' ORDER BY 1, 4");
    }
    std::string images() {
        // For add_date only its being set is compared, not its value.
        return rows("SELECT imageid, file_size, file_hash, image_width, image_height, image_date, "
                    "image_date_precision,"
                    " image_date_orig, processed, manipulations, present, hidden, caption, serial_number,"
                    " add_date IS NOT NULL FROM images ORDER BY 1");
    }
    std::string faces() {
        // The photo is shown by its hash rather than its id, so each line tells which source photo
        // the face belongs to, whatever id the copy received.
        return rows(
            "SELECT f.faceid, i.file_hash, f.personid, f.suspectid, f.clusterid, f.tag_x, f.tag_y, f.bbox_x,"
            " f.bbox_y, f.bbox_w, f.bbox_h, f.bbox_rotate, f.left_eye_x, f.left_eye_y, f.right_eye_x,"
            " f.right_eye_y, f.face_width, f.face_height, f.dirty_sem FROM faces f JOIN images i"
            " ON i.imageid = f.imageid WHERE f._df IS NULL ORDER BY 1");
    }
    std::string pictures() {
        // Reads both attached databases without joining them to the faces, so a picture or
        // template whose face is gone would still be listed. The two zeros pad the template rows
        // to the five columns that UNION ALL needs, and 't' sorts before 'x'.
        return rows("SELECT 'x', faceid, serial_number, hex(extracted_face), coalesce(version, '-') FROM "
                    "faces.face_extracted UNION ALL SELECT 't', faceid, hex(vmk_template), 0, 0 FROM "
                    "templates.face_templates ORDER BY 1, 2");
    }
    fs::path source_folder;
};

// New rows continue after the existing ones: hA and hB become photos 2 and 3, Ann and Cy persons 2
// and 3. The order of the stages matters: the second merge needs the copies in place, and the undo
// then uses the record of the first merge.
TEST(MergeLibrary, CopiesPersonsPhotosFacesPicturesAndTemplates) {
    merge_library f;
    std::string const reply = f.merge();
    // Dan's new names come from the source; Bob is Dan (settled by "vedezo:x"), Del was deleted.
    EXPECT_EQ(f.persons(), "1|Dan|-|vedezo:x|-\n1|Dan|-|vl:DDD|1\n"
                           "2|Ann|Ä|facebook:1|-\n2|Ann|Ä|vl:AAA|-\n"
                           "3|Cy||vl:CCC|-\n");
    // Of the three local names, persons() shows only Dan's "vl:DDD". The other two are longer ones
    // for the created persons, whose names from the source, "vl:AAA" and "vl:CCC", arrive without
    // the local flag.
    EXPECT_EQ(f.rows("SELECT count(*) FROM external_persons WHERE local_flag = 1 AND externalid GLOB 'vl:*'"),
              "3\n");
    // Dates, precision, processed and manipulations are carried over for hA, while its caption is
    // dropped and hidden and present become 0. Photo hD keeps size 10, so the existing row was
    // left alone.
    EXPECT_EQ(f.images(), "1|10|hD|100|100|20200101T000000|0|-|2|-|1|0|-|0|1\n"
                          "2|11|hA|640|480|20100101T101010|3|20090101T000000|2|[{\"rotate\":90}]|0|0|-|0|1\n"
                          "3|12|hB|320|240|20110101T000000|0|-|1|-|0|0|-|0|1\n");
    // Person ids are translated: face 1 goes from Ann's 1 to her new 2, face 3 from Bob's 2 to
    // Dan's 1. The suspect of face 2 is not carried over, and dirty_sem is set anew: 1 for the two
    // faces with a person and eyes, NULL for face 2.
    EXPECT_EQ(f.faces(), "1|hA|2|-|-|5|6|100|110|40|50|12.5|90.5|100.25|110.75|100.5|80|90|1\n"
                         "2|hA|-|-|-|-|-|200|210|30|30|0.0|-|-|-|-|-|-|-\n"
                         "3|hB|1|-|-|-|-|50|60|20|20|-3.0|45.0|55.0|52.0|55.0|20|20|1\n");
    // The picture bytes are copied, but the serial number starts at 0 and the version is left
    // NULL. Face 4 is absent from both lists because its photo hC was not copied.
    EXPECT_EQ(f.pictures(), "t|1|0101|0|0\nt|2|0202|0|0\nx|1|0|FFD8AA01|-\nx|3|0|FFD8BB03|-\n");
    // The photo removal comes first (recorded last), then the two person removals.
    json::object const record = json::decode_json(json::string(reply)).get<json::object>();
    json::array const& ops = at(record, "ops").get<json::array>();
    // One photo removal plus one removal each for Ann and Cy. The check is fatal because ops[0] is
    // read next, where the photo ids 2 and 3 appear as 37 and 53.
    ASSERT_EQ(ops.size(), 3u) << reply;
    EXPECT_TRUE(contains(text_of(ops[0]), "[" + I(2) + "," + I(3) + "]")) << reply;

    // A second merge creates nothing; its record holds only the empty photo removal.
    std::string const persons = f.persons(), images = f.images(), faces = f.faces();
    json::object const again = json::decode_json(json::string(f.merge())).get<json::object>();
    EXPECT_EQ(at(again, "ops").get<json::array>().size(), 1u);
    EXPECT_TRUE(contains(text_of(at(again, "ops")), "[]")) << text_of(at(again, "ops"));
    EXPECT_EQ(f.persons(), persons);
    EXPECT_EQ(f.images(), images);
    EXPECT_EQ(f.faces(), faces);

    // Replayed once the copies are present: they go with their faces, pictures and templates, and the
    // created persons go too.
    f.exec("UPDATE images SET present = 1");
    f.undo(json::decode_json(json::string(reply)));
    EXPECT_EQ(f.persons(), "1|Dan|-|vedezo:x|-\n1|Dan|-|vl:DDD|1\n");
    EXPECT_EQ(f.rows("SELECT imageid, file_hash FROM images"), "1|hD\n");
    EXPECT_EQ(f.faces(), "");
    EXPECT_EQ(f.pictures(), "");
}

// Replayed at once, the copies are not present yet: only the persons go.
TEST(MergeLibrary, UndoAtOnceKeepsThePhotos) {
    merge_library f;
    std::string const reply = f.merge();
    // Taken after the merge, so it includes the two copies that the undo is expected to leave in
    // place.
    std::string const images = f.images();
    f.undo(json::decode_json(json::string(reply)));
    EXPECT_EQ(f.persons(), "1|Dan|-|vedezo:x|-\n1|Dan|-|vl:DDD|1\n");
    EXPECT_EQ(f.images(), images);
}

// A failure halfway (a trigger that refuses the third face) leaves every row as it was.
TEST(MergeLibrary, FailureLeavesTheLibraryAsItWas) {
    merge_library f;
    // Dumps each table of the main database, with the table list read from the schema so that a
    // new table is covered without a change here; pictures() adds the two attached databases.
    // ORDER BY 1, 2 gives a stable order and requires at least two columns in each table.
    auto everything = [&] {
        std::string out;
        for (std::string const& table : library_session_fixture::row_texts(
                 f.db,
                 "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                 "ORDER BY name"))
            out += table + ":\n" + f.rows("SELECT * FROM main.\"" + table + "\" ORDER BY 1, 2");
        return out + f.pictures();
    };
    // The library starts without faces, so two inserts pass and the third finds a count of 2 and
    // aborts. ABORT undoes only the failing statement; the earlier rows disappear only if the
    // merge rolls back its whole transaction.
    f.exec("CREATE TRIGGER refuse_faces BEFORE INSERT ON faces WHEN (SELECT count(*) FROM faces) >= 2 BEGIN "
           "SELECT RAISE(ABORT, 'no more faces'); END");
    std::string const before = everything();
    auto const [code, text] =
        f.call("mergeLibrary", R"({"BasePath": ")" + f.source_folder.string() + R"("})");
    EXPECT_NE(code, 0);
    EXPECT_TRUE(contains(text, "no more faces")) << text;
    EXPECT_EQ(everything(), before);
}

// The open library itself, directly or through a symbolic link, is refused before anything is opened,
// and the session goes on answering.
TEST(MergeLibrary, RefusesTheOpenLibrary) {
    merge_library f;
    fs::path const link = f.folder.path() / "link";
    fs::create_directory_symlink(f.folder.path() / "lib", link);
    // With a trailing separator too (a merge into itself would wait on the open library's own lock).
    for (fs::path const& p : {f.folder.path() / "lib", link, f.folder.path() / "lib" / ".." / "lib",
                              fs::path(f.folder.path() / "lib") += "/", fs::path(link) += "/"}) {
        // All five spellings lead to the same folder: directly, through the link, by way of "..",
        // and the first two again with a trailing separator. Comparing the path texts alone would
        // not catch them.
        auto const [code, text] = f.call("mergeLibrary", R"({"BasePath": ")" + p.string() + R"("})");
        EXPECT_TRUE(contains(text, "cannot merge a library into itself")) << p << ": " << text;
        EXPECT_NE(code, 0);
    }
    EXPECT_EQ(f.call("version", R"({"protocolVersion": 1})").first, 0);
    for (char const* args : {R"({})", R"({"BasePath": 5})"})
        EXPECT_NE(f.call("mergeLibrary", args).first, 0) << args;
    // A well-formed path to a folder that does not exist fails with a message of its own, distinct
    // from the refusals above.
    auto const [code, text] =
        f.call("mergeLibrary", R"({"BasePath": ")" + (f.folder.path() / "nosuch").string() + R"("})");
    EXPECT_NE(code, 0);
    EXPECT_TRUE(contains(text, "not found")) << text;
}

// A source of version 28 (tools/gen_old_library.py) is brought up to date by its opening and merged.
TEST(MergeLibrary, OlderSourceIsUpgradedFirst) {
    library_session_fixture::start_event_threads();
    // The plain session is used because the source comes from a script here; the open library has
    // no rows of its own, so the results below stem from the merge.
    library_session_fixture::library_session f;
    fs::path const old = f.folder.path() / "old";
    db_test::run_result const made = db_test::run(
        {"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/gen_old_library.py", "28", old.string()});
    // Fatal, since without the generated source none of the later checks would mean anything.
    ASSERT_EQ(made.status, 0) << made.out;
    f.open_sessions();
    auto const [code, text] = f.call("mergeLibrary", R"({"BasePath": ")" + old.string() + R"("})");
    ASSERT_EQ(code, 0) << text;
    EXPECT_EQ(f.rows("SELECT p.first_name, e.externalid, coalesce(e.local_flag, '-') FROM persons p JOIN "
                     "external_persons e ON e.personid = p.personid WHERE e.externalid GLOB 'vl:A*'"),
              "Ada|vl:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA|-\n");
    // count(f.personid) skips NULL, so "hash02|2|1" means two faces of which one has a person.
    EXPECT_EQ(f.rows("SELECT i.file_hash, count(f.faceid), count(f.personid) FROM images i JOIN faces f ON "
                     "f.imageid = i.imageid GROUP BY 1 ORDER BY 1"),
              "hash01|1|1\nhash02|2|1\n");
    EXPECT_EQ(f.rows("SELECT count(*) FROM faces.face_extracted UNION ALL SELECT count(*) FROM "
                     "templates.face_templates"),
              "2\n0\n"); // the upgrade drops the templates of the old recognition library
    // Read by the CLI from the source's own file: the upgrade is written there, so merging an
    // older library changes it on disk.
    EXPECT_EQ(db_test::cli((old / "Vellumo Data" / "library.db").string(), "PRAGMA user_version;"), "31");
}

} // namespace ui_library_test
