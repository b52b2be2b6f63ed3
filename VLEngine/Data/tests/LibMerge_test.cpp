// Merging a restored library into the open one, on small libraries made by the engine. Results are read
// from the closed destination file with the sqlite3 CLI.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Data/LibDB.hpp"
#include "Data/LibMerge.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_Groups.hpp"
#include "DataTestSupport.hpp"
#include "LibTestSupport.hpp"
#include "applog/assert.hpp"
#include "dba/transaction.hpp"
#include "test_support.hpp"

namespace lib_merge_test {

using data_test::failure_of;
using lib_test::exec;

void set_version(dba::db_sqlite const& db, int version) {
    dba::unique_transaction t(db);
    db.set_user_version(version);
    t.commit();
}

// Two open libraries stamped with the same version, so a merge between them is accepted unless a
// test changes one version afterwards. The setup rows go in before a test can take a dump, so they
// stand on both sides of a before and after comparison.
struct merge_pair {
    lib_test::library dest;
    lib_test::library src;
    std::vector<json::value> reports;

    merge_pair() {
        for (auto* l : {&dest, &src}) {
            exec(l->db, "INSERT INTO config_vars VALUES ('db/soft_delete_count', '0')");
            set_version(l->db, Data::LibDB::version);
        }
    }
    // The callback appends each status to reports and nothing clears the list, so a second merge
    // on the same pair adds its statuses behind those of the first.
    void merge() {
        Data::merge_library_databases(dest.db, src.db,
                                      [this](json::value const& v) { reports.push_back(v); });
    }
    // The CLI's answer on the closed destination; the library is opened again afterwards.
    std::string dest_query(std::string const& sql) {
        // The connection is closed first so that the CLI reads what has reached the file, not what
        // one connection sees. Whatever belongs to the connection alone, such as a TEMP trigger,
        // is gone after the reopen.
        dest.close();
        std::string out = dest.cli("library", sql);
        dest.reopen();
        return out;
    }
    std::string dest_dump() { return dest_query(".dump"); }
};

// Builds one INSERT statement. The hash is quoted here, but backup, parent, caption and date_orig
// are pasted in as SQL text, so a string needs its own quotes ("'cap'") and the default gives a
// real NULL. For example photo(2, "B", false, "3") is a row with present 0, backup_flag 3 and no
// parent.
std::string photo(int id, std::string const& hash, bool present, char const* backup = "NULL",
                  char const* parent = "NULL", char const* caption = "NULL", char const* date_orig = "NULL") {
    return "INSERT INTO images(imageid, parentid, file_size, file_hash, image_width, image_height, "
           "image_date,"
           " image_date_orig, caption, add_date, present, backup_flag, processed) VALUES (" +
           std::to_string(id) + ", " + parent + ", 10, '" + hash + "', 4, 3, '20100101T000000', " +
           date_orig + ", " + caption + ", '20200101T000000', " + (present ? "1" : "0") + ", " + backup +
           ", 2);";
}

// The position in this list is the "complete" number sent with the text. Counting starts at 0, so
// a total of 9 goes with ten reports, the last of them 9 of 9.
std::vector<std::string> const step_texts = {
    "reading source tables", "merging photos",      "merging groups", "setting person thumbnails",
    "setting person ids",    "setting not persons", "merging albums", "setting album thumbnails",
    "commit changes",        "merge complete"};

TEST(LibMerge, EmptySourceReportsEveryStepAndWritesNothing) {
    merge_pair m;
    std::string const before = m.dest_dump();
    m.merge();
    // An ASSERT, because the loop below indexes step_texts by report number and must not run past
    // its ten entries.
    ASSERT_EQ(m.reports.size(), 10u);
    for (std::size_t i = 0; i < m.reports.size(); ++i) {
        json::object o = m.reports[i].get<json::object>();
        // Together with the four lookups below, the size check rules out extra keys in a status.
        EXPECT_EQ(o.size(), 4u);
        EXPECT_EQ(o[json::string("action")], json::value("LibraryDatabaseMerge"));
        EXPECT_EQ(o[json::string("total")], json::value(9LL));
        EXPECT_EQ(o[json::string("complete")], json::value(static_cast<long long>(i)));
        EXPECT_EQ(o[json::string("step")], json::value(step_texts[i]));
    }
    // The dump is the SQL text of the schema and the rows, so one comparison covers every table,
    // including ones the merge has no reason to touch.
    EXPECT_EQ(m.dest_dump(), before);
}

TEST(LibMerge, VersionMismatchIsRefusedBeforeAnything) {
    struct version_case {
        int dest, src;
    };
    // One case has the newer destination and the other the newer source, so the versions must be
    // equal; being older or newer on either side is no excuse.
    for (auto const& c : {version_case{31, 30}, version_case{30, 31}}) {
        merge_pair m;
        // Gives the source something to copy; with an empty source the unchanged dump below would
        // prove nothing.
        exec(m.src.db, photo(1, "A", true));
        set_version(m.dest.db, c.dest);
        set_version(m.src.db, c.src);
        std::string const before = m.dest_dump();
        bool asserted = false;
        // The refusal arrives as a thrown assertion_failure. Another kind of exception is not
        // caught here and fails the test. The empty report list then shows that the check comes
        // before the first status.
        try {
            m.merge();
        } catch (applog::assertion_failure const&) {
            asserted = true;
        }
        EXPECT_TRUE(asserted) << c.dest << " and " << c.src;
        EXPECT_TRUE(m.reports.empty());
        EXPECT_EQ(m.dest_dump(), before);
    }
}

// Outside a call the statuses go nowhere and the merge is the same.
TEST(LibMerge, WithoutStatusChannel) {
    merge_pair m;
    exec(m.src.db, photo(1, "A", true));
    Data::merge_library_databases(m.dest.db, m.src.db);
    // The photo is present in the source, but its file is not in the destination: the new row has
    // present 0 and restore_flag 2.
    EXPECT_EQ(m.dest_query("SELECT file_hash, present, restore_flag FROM images"), "A|0|2");
}

// A failure while albums merge takes back the photos, faces and persons written before it.
TEST(LibMerge, FailureInAlbumStepRollsEverythingBack) {
    merge_pair m;
    // One row for each kind of data written ahead of the albums, plus a fixed album with one
    // photo, so the trigger below fires only after photos, persons and faces have been merged.
    exec(m.src.db, photo(1, "A", true) +
                       "INSERT INTO persons(personid, first_name) VALUES (1, 'Ann');"
                       "INSERT INTO external_persons VALUES ('vl:ann', 1, 1);"
                       "INSERT INTO faces(faceid, imageid, personid) VALUES (1, 1, 1);"
                       "INSERT INTO albums(albumid, album_type, album_name) VALUES (1, 'fixed', 'Box');"
                       "INSERT INTO album_images(albumid, imageid) VALUES (1, 1);");
    // Must be taken before the trigger is created: dest_dump closes and reopens the connection,
    // and a TEMP trigger does not outlive its connection.
    std::string const before = m.dest_dump();
    // Being TEMP, the trigger is kept out of the library file and cannot show up in the second
    // dump. RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the
    // earlier rows disappear only if the merge rolls back as a whole.
    exec(m.dest.db, "CREATE TEMP TRIGGER fail_album_images BEFORE INSERT ON main.album_images "
                    "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    EXPECT_NE(failure_of([&] { m.merge(); }).find("injected failure"), std::string::npos);
    // Seven reports are numbers 0 to 6, and number 6 is "merging albums". This pins the failure to
    // that step and not to an earlier one, where there would be less to roll back.
    ASSERT_EQ(m.reports.size(), 7u);
    json::object last = m.reports.back().get<json::object>();
    EXPECT_EQ(last[json::string("step")], json::value("merging albums"));
    EXPECT_EQ(m.dest_dump(), before);
}

// Photos match by hash and persons by their local id again; groups and multi-membership albums are made
// again, event albums are not given a second photo.
TEST(LibMerge, MergingTwice) {
    merge_pair m;
    exec(m.src.db, photo(1, "A", true) + photo(2, "B", false, "3") +
                       "INSERT INTO persons(personid, first_name) VALUES (1, 'Ann');"
                       "INSERT INTO external_persons VALUES ('vl:ann', 1, 1);"
                       "INSERT INTO faces(faceid, imageid, personid) VALUES (1, 1, 1);"
                       "INSERT INTO groups(groupid, group_name) VALUES (1, 'Family');"
                       "INSERT INTO person_groups VALUES (1, 1);"
                       "INSERT INTO albums(albumid, album_type, album_name) VALUES (1, 'fixed', 'Box'),"
                       " (2, 'event', 'Trip');"
                       "INSERT INTO album_images(albumid, imageid) VALUES (1, 1), (2, 1), (2, 2);");
    m.merge();
    m.merge();
    EXPECT_EQ(m.dest_query("SELECT file_hash FROM images ORDER BY file_hash"), "A\nB");
    EXPECT_EQ(m.dest_query("SELECT count(*) FROM faces"), "1");
    EXPECT_EQ(m.dest_query("SELECT first_name, externalid, local_flag FROM persons JOIN external_persons "
                           "USING (personid)"),
              "Ann|vl:ann|1");
    // Grouping by groupid and not by name keeps the two Family groups apart, each with its one
    // member; grouped by name they would show as one line with count 2.
    EXPECT_EQ(
        m.dest_query("SELECT group_name, count(personid) FROM groups JOIN person_groups USING (groupid) "
                     "GROUP BY groupid"),
        "Family|1\nFamily|1");
    // The event album has the lowest id although it is number 2 in the source, so event albums are
    // created ahead of fixed ones. The second merge adds another Box, while Trip still has its two
    // photos.
    EXPECT_EQ(m.dest_query("SELECT album_type, album_name, count(imageid) FROM albums JOIN album_images "
                           "USING (albumid) GROUP BY albumid ORDER BY albumid"),
              "event|Trip|2\nfixed|Box|1\nfixed|Box|1");
}

} // namespace lib_merge_test

namespace lib_merge_test {

// One pair of libraries that shows the rules of every table at once.
//
// Destination: photos 1 "A" (present, backed up, a face of person 1), 2 "B" (missing, three faces
// without persons), 3 "C" (a file, two faces without persons, in the event album 1); persons 1 (local id
// "vl:p10"), 2 ("fb:1", "fb:3") and 3 ("fb:2").
std::string const scenario_dest =
    photo(1, "A", true, "3") + photo(2, "B", false) + photo(3, "C", true) +
    "INSERT INTO image_fragments VALUES (1, 0, 5, 'dA', 'eA', NULL);"
    "INSERT INTO image_files VALUES ('pics/c.jpg', '20100101T000000', 3);"
    "INSERT INTO persons(personid, first_name) VALUES (1, 'Dee'), (2, 'Two'), (3, 'Three');"
    "INSERT INTO external_persons VALUES ('vl:p10', 1, 1), ('vl:d2', 2, 1), ('fb:1', 2, NULL),"
    " ('fb:3', 2, NULL), ('vl:d3', 3, 1), ('fb:2', 3, NULL);"
    "INSERT INTO faces(faceid, imageid, personid) VALUES (1, 1, 1), (2, 2, NULL), (3, 2, NULL),"
    " (4, 2, NULL), (5, 3, NULL), (6, 3, NULL);"
    "INSERT INTO albums(albumid, album_type, album_name) VALUES (1, 'event', 'DE');"
    "INSERT INTO album_images(albumid, imageid) VALUES (1, 3);";

// Source: the same three photos (2 present, with a caption, an original date, fragments 0, 2 and 5 and
// a face of the person matched by local id), photos left out (4) or merged as a parent (6), photos
// known only from backup with restore lists on later fragments (7) or none (8), a photo with a missing
// parent (9); persons matched by local id (10), ambiguous (11), deleted (12), matched by other ids (13),
// referred to by nothing (14), only by an outside id (15), with a thumbnail chosen by hand (16); a
// membership and an album parent whose rows are deleted.
std::string const scenario_src =
    photo(1, "A", true, "3") + photo(2, "B", true, "NULL", "NULL", "'cap'", "'20090101T000000'") +
    photo(3, "C", true) + photo(4, "D", false) + photo(5, "E", true, "NULL", "6") + photo(6, "F", false) +
    photo(7, "G", false, "3") + photo(8, "H", false, "3") + photo(9, "I", true, "NULL", "99") +
    "INSERT INTO image_files VALUES ('pics/b.jpg', '20100505T101010', 2), ('pics/e.jpg', NULL, 5);"
    "INSERT INTO image_fragments VALUES (1, 0, 5, 'sA', 'x', NULL), (2, 0, 5, 'sB0', 'x', NULL),"
    " (2, 2, 5, 'sB2', 'x', '[\"r2\"]'), (2, 5, 5, 'sB5', 'x', NULL), (5, 0, 5, 'sE0', 'x', NULL),"
    " (7, 0, 5, 'sG0', 'x', NULL), (7, 2, 5, 'sG2', 'x', '[\"g2\"]'), (7, 5, 5, 'sG5', 'x', '[\"g5\"]'),"
    " (8, 0, 5, 'sH0', 'x', NULL);"
    "INSERT INTO persons(personid, first_name, thumbid, thumb_auto) VALUES (10, 'Other', NULL, 1),"
    " (11, 'Amb', NULL, 1), (12, 'Gone', NULL, 1), (13, 'Match', NULL, 1), (14, 'Nobody', NULL, 1),"
    " (15, 'Tw', NULL, 1), (16, 'Hand', NULL, 0);"
    "INSERT INTO external_persons VALUES ('vl:p10', 10, 1), ('vl:p11', 11, 1), ('fb:1', 11, NULL),"
    " ('fb:2', 11, 0), ('vl:p13', 13, 1), ('fb:3', 13, NULL), ('vl:p14', 14, 1), ('vl:p15', 15, 1),"
    " ('tw:9', 15, NULL), ('vl:p16', 16, 1);"
    "INSERT INTO faces(faceid, imageid, personid, tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h,"
    " serial_number) VALUES (1, 1, 10, 1, 2, NULL, NULL, NULL, NULL, 0), (2, 1, NULL, NULL, NULL, NULL,"
    " NULL, NULL, NULL, 0), (3, 2, 10, 3, 4, 10, 20, 30, 40, 0), (4, 2, NULL, NULL, NULL, NULL, NULL, NULL,"
    " NULL, 0), (5, 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0), (6, 3, NULL, NULL, NULL, NULL,"
    " NULL, NULL, NULL, 0), (7, 4, 16, NULL, NULL, NULL, NULL, NULL, NULL, 0), (8, 5, 11, NULL, NULL,"
    " NULL, NULL, NULL, NULL, 0), (9, 5, 12, NULL, NULL, NULL, NULL, NULL, NULL, 0), (10, 5, 16, NULL,"
    " NULL, NULL, NULL, NULL, NULL, 0);"
    "UPDATE persons SET thumbid = 10 WHERE personid = 16; UPDATE persons SET _df = 1 WHERE personid = 12;"
    "INSERT INTO groups(groupid, group_name) VALUES (1, 'Family'), (2, NULL), (3, 'Empty'), (9, 'Gone');"
    "INSERT INTO person_groups VALUES (1, 10), (1, 14), (2, 11), (3, 14), (9, 10);"
    "UPDATE groups SET _df = 1 WHERE groupid = 9;"
    "INSERT INTO not_persons VALUES (1, 11), (4, 13);"
    "INSERT INTO albums(albumid, album_parentid, album_type, album_name, thumbid, thumb_auto, _df) VALUES"
    " (77, NULL, 'fixed', 'Gone', NULL, 1, 1);"
    "INSERT INTO albums(albumid, album_parentid, album_type, album_name, thumbid, thumb_auto) VALUES"
    " (1, NULL, 'event', 'E1', NULL, 1), (2, NULL, 'event', 'E2', NULL, 1), (3, NULL, 'fixed', 'Parent',"
    " NULL, 1), (4, 3, 'fixed', 'Child', NULL, 1), (5, NULL, 'keyword', 'K', 3, 0), (6, 77, 'fixed',"
    " 'Orphan', NULL, 1), (7, NULL, 'event', 'E3', NULL, 1);"
    "INSERT INTO album_images(albumid, imageid) VALUES (1, 2), (1, 5), (2, 4), (2, 5), (4, 9), (5, 3),"
    " (6, 3), (7, 3);";

// SetUp runs anew for each test, so every test below looks at its own freshly merged pair. The
// tests read the same result table by table and do not depend on each other's order.
struct MergeScenario : ::testing::Test {
    merge_pair m;
    std::vector<std::string> warnings;

    void SetUp() override {
        exec(m.dest.db, scenario_dest);
        exec(m.src.db, scenario_src);
        // Capturing starts after both libraries are filled, so the warnings come from the merge
        // alone.
        db_test::captured_log log;
        m.merge();
        // Keeps the text from the prefix up to the last character that is not a newline, dropping
        // whatever the logger puts in front. In "X lib_merge: foo\n" the prefix starts at 2 and
        // the last kept character is at 15, which gives a length of 15 + 1 - 2 = 14.
        for (auto const& line : log.sink->lines_with("lib_merge: "))
            warnings.push_back(line.substr(line.find("lib_merge: "),
                                           line.find_last_not_of('\n') + 1 - line.find("lib_merge: ")));
    }
};

TEST_F(MergeScenario, Photos) {
    EXPECT_EQ(
        m.dest_query("SELECT imageid, ifnull(parentid, '-'), file_hash, present, ifnull(restore_flag, '-'),"
                     " ifnull(caption, '-'), ifnull(image_date_orig, '-'), processed FROM images"
                     " ORDER BY imageid"),
        "1|-|A|1|-|-|-|2\n"
        "2|-|B|0|2|cap|20090101T000000|1\n"
        "3|-|C|1|-|-|-|2\n"
        "4|5|E|0|2|-|-|2\n"
        "5|-|F|0|-|-|-|2\n"
        "6|-|G|0|-|-|-|2\n"
        "7|-|H|0|-|-|-|2\n"
        "8|-|I|0|2|-|-|2");
}

// Fragment numbers are closed up: 0, 2, 5 become 0, 1, 2. The restore list ends up on fragment 0.
// Where the source has a file (B, E) it is that file's path and date, and B's own list "r2" is not
// used; without a file the first list found is taken, so G gets "g2" and not "g5". The json_type
// column separates a JSON null date (E) from no date at all (G). A keeps the destination's
// fragment.
TEST_F(MergeScenario, FragmentsAndRestoreLists) {
    EXPECT_EQ(m.dest_query("SELECT imageid, frag_num, frag_hash, json_array_length(restore_files),"
                           " json_extract(restore_files, '$[0].path'), json_type(restore_files, '$[0].date'),"
                           " json_extract(restore_files, '$[0].date'), CASE json_type(restore_files, '$[0]') "
                           "WHEN 'text' THEN json_extract(restore_files, '$[0]') END"
                           " FROM image_fragments ORDER BY imageid, frag_num"),
              "1|0|dA|||||\n"
              "2|0|sB0|1|pics/b.jpg|text|20100505T101010|\n"
              "2|1|sB2|||||\n"
              "2|2|sB5|||||\n"
              "4|0|sE0|1|pics/e.jpg|null||\n"
              "6|0|sG0|1||||g2\n"
              "6|1|sG2|||||\n"
              "6|2|sG5|||||\n"
              "7|0|sH0|||||");
}

// A and C keep their faces, and A's face does not take the source's tag. B's faces 2, 3 and 4,
// which had no persons, are replaced by the source's two, numbered from 7. Source face 9 belonged
// to the deleted person 12, so it arrives as face 10 without a person. Source face 7 lies on the
// dropped photo D and is not copied.
TEST_F(MergeScenario, Faces) {
    EXPECT_EQ(m.dest_query("SELECT faceid, imageid, ifnull(personid, '-'), ifnull(tag_x, '-'),"
                           " ifnull(bbox_w, '-'), _df IS NULL FROM faces ORDER BY faceid"),
              "1|1|1|-|-|1\n"
              "5|3|-|-|-|1\n"
              "6|3|-|-|-|1\n"
              "7|2|1|3|30|1\n"
              "8|2|-|-|-|1\n"
              "9|4|4|-|-|1\n"
              "10|4|-|-|-|1\n"
              "11|4|5|-|-|1");
}

// Person 10 is Dee through the local id and 13 is Two through fb:3; both keep the destination's
// name. The ids of 11 point to two different persons (fb:1 to 2, fb:2 to 3), so neither is chosen
// and Amb becomes person 4. Nobody is not created, since group memberships alone do not bring a
// person over.
TEST_F(MergeScenario, PersonsAndExternalIds) {
    EXPECT_EQ(m.dest_query("SELECT personid, first_name FROM persons ORDER BY personid"),
              "1|Dee\n2|Two\n3|Three\n4|Amb\n5|Hand\n6|Tw");
    // The thumbnail is a face id and has to be translated: source face 10 became face 11.
    // thumb_auto stays 0, so the choice made by hand survives.
    EXPECT_EQ(m.dest_query("SELECT thumbid, thumb_auto FROM persons WHERE personid = 5"), "11|0");
    // Ids already owned in the destination stay with their owner, so Amb gets vl:p11 but not fb:1
    // or fb:2. The local id of a person matched in another way, vl:p13, is not added.
    EXPECT_EQ(m.dest_query("SELECT externalid, personid, ifnull(local_flag, '-') FROM external_persons"
                           " ORDER BY externalid"),
              "fb:1|2|-\nfb:2|3|-\nfb:3|2|-\ntw:9|6|-\nvl:d2|2|1\nvl:d3|3|1\nvl:p10|1|1\nvl:p11|4|1\n"
              "vl:p15|6|1\nvl:p16|5|1");
}

// Members are translated to destination ids: 10 to 1 and 11 to 4. Person 14 was not created, so
// Family loses that member, and the group Empty, which had no other, is not made. A group without
// a name is kept.
TEST_F(MergeScenario, GroupsAndMarks) {
    EXPECT_EQ(m.dest_query("SELECT groupid, ifnull(group_name, '(null)') FROM groups ORDER BY groupid"),
              "1|Family\n2|(null)");
    EXPECT_EQ(m.dest_query("SELECT groupid, personid FROM person_groups ORDER BY groupid"), "1|1\n2|4");
    // Source face 4 became 8 and person 13 became 2. The mark on source face 1 is not carried
    // over, because photo A kept the destination's own face.
    EXPECT_EQ(m.dest_query("SELECT faceid, personid FROM not_persons"), "8|2");
}

// A photo already in an event album is not put in a second one. C is in DE, so E3 has nothing
// left; E2 has only the dropped D and photo E, which E1 already took, so neither album is made. K
// and Orphan still take C, as the rule is for events only. Parent has no photos and exists because
// Child refers to it. Orphan's parent 77 is deleted, so its link becomes NULL.
TEST_F(MergeScenario, Albums) {
    EXPECT_EQ(
        m.dest_query("SELECT albumid, ifnull(album_parentid, '-'), album_type, album_name FROM albums"
                     " ORDER BY albumid"),
        "1|-|event|DE\n2|-|event|E1\n3|-|keyword|K\n4|5|fixed|Child\n5|-|fixed|Parent\n6|-|fixed|Orphan");
    // Source photo 3 is C, which is also photo 3 in the destination, and the hand-made choice is
    // kept through thumb_auto 0.
    EXPECT_EQ(m.dest_query("SELECT thumbid, thumb_auto FROM albums WHERE albumid = 3"), "3|0");
    EXPECT_EQ(m.dest_query("SELECT albumid, imageid FROM album_images ORDER BY albumid, imageid"),
              "1|3\n2|2\n2|4\n3|3\n4|8\n6|3");
}

// Compares order as well as text. The causes are person 12, parent 99, group 9, the three outside
// ids the destination already owns, and album 77. fb:3 is reported although it is the id that
// matched its person. Leaving out photo D or person 14 is not worth a warning.
TEST_F(MergeScenario, Warnings) {
    std::vector<std::string> const expected = {
        "lib_merge: source person not found",       "lib_merge: source image parent not found",
        "lib_merge: source group not found",        "lib_merge: conflict on external id fb:1",
        "lib_merge: conflict on external id fb:2",  "lib_merge: conflict on external id fb:3",
        "lib_merge: source album parent not found",
    };
    EXPECT_EQ(warnings, expected);
}

} // namespace lib_merge_test

namespace lib_merge_test {

// Parent chains come from the downloaded file: a photo chain 100,000 deep is followed without deep
// recursion, every link written; album chains are followed the same way.
TEST(LibMerge, LongParentChains) {
    constexpr int photo_depth = 100000;
    constexpr int album_depth = 300;
    merge_pair m;
    // Row i points to i + 1, and the CASE without ELSE leaves the last parent NULL. Only photo 1
    // is present and only album 1 has a photo, so the other rows can reach the destination solely
    // by following the links from the first one.
    exec(m.src.db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(photo_depth) +
             ") INSERT INTO images(imageid, parentid, file_size, file_hash, image_width, image_height, "
             "image_date,"
             " add_date, present, processed) SELECT i, CASE WHEN i < " +
             std::to_string(photo_depth) +
             " THEN i + 1 END, 1, 'h' || i, 1, 1, '20100101T000000', '20200101T000000', i = 1, 2 FROM n;"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(album_depth) +
             ") INSERT INTO albums(albumid, album_type, album_name) SELECT i, 'fixed', 'a' || i FROM n;"
             "UPDATE albums SET album_parentid = albumid + 1 WHERE albumid < " +
             std::to_string(album_depth) +
             ";"
             "INSERT INTO album_images(albumid, imageid) VALUES (1, 1);");
    m.merge();
    // Every photo but the last has the next one as its parent, compared through the hashes.
    EXPECT_EQ(m.dest_query(
                  "SELECT count(*), sum(p.file_hash = 'h' || (CAST(substr(c.file_hash, 2) AS INTEGER) + 1))"
                  " FROM images c JOIN images p ON p.imageid = c.parentid"),
              std::to_string(photo_depth - 1) + "|" + std::to_string(photo_depth - 1));
    // The destination gives out its own ids, so the order is checked through the names: substr
    // from 2 cuts off the letter, and a7 must have a8 as its parent. Of 300 albums 299 have a
    // parent.
    EXPECT_EQ(m.dest_query("SELECT count(*) FROM albums c JOIN albums p ON p.albumid = c.album_parentid"
                           " WHERE p.album_name = 'a' || (CAST(substr(c.album_name, 2) AS INTEGER) + 1)"),
              std::to_string(album_depth - 1));
}

} // namespace lib_merge_test

namespace lib_merge_test {

// One generated library: photos with hashes "h<first_hash + i - 1>", files, fragments, faces, persons,
// groups, marks and albums of every type, parents pointing anywhere in the source.
struct generator {
    // A reference, so both generators draw from one sequence and the content of the second library
    // depends on what the first one drew. A draw added or removed in sql() changes everything
    // generated after it.
    std::mt19937& rng;
    bool source;
    int first_hash;
    // Numbers the faces through tag_x. A library has at most 600 faces, so a start of 1 and one of
    // 100001 never meet, and a face can be recognised after the merge has given it another id.
    int next_tag;
    // Both ends are included, and lo must not exceed hi; callers guard the cases where the upper
    // end could be 0.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(int percent) { return pick(1, 100) <= percent; }

    std::string sql() {
        constexpr int photos = 200;
        int const persons = source ? 30 : 20;
        std::string s;
        for (int p = 1; p <= persons; ++p) {
            std::string const id = std::to_string(p);
            s += "INSERT INTO persons(personid, first_name, thumb_auto) VALUES (" + id + ", 'P" + id +
                 "', 1);";
            std::vector<std::string> ids;
            // The persons are laid out so that each way of matching occurs. Source 1 to 8 share
            // the local id of a destination person, and 9 to 14 share one outside id. 15 to 18
            // hold ids of two different persons: 15 has x:1 and y:5, 18 has x:4 and y:8. 19 to 24
            // have an outside id unknown to the destination, and 25 to 30 nothing but their own
            // local id.
            if (!source) {
                ids = {"vl:d" + id};
                if (p <= 15) ids.insert(ids.end(), {"x:" + id, "y:" + id});
            } else if (p <= 8) {
                ids = {"vl:d" + id};
            } else if (p <= 14) {
                ids = {"vl:s" + id, "x:" + id};
            } else if (p <= 18) {
                ids = {"vl:s" + id, "x:" + std::to_string(p - 14), "y:" + std::to_string(p - 10)};
            } else if (p <= 24) {
                ids = {"vl:s" + id, "z:" + id};
            } else {
                ids = {"vl:s" + id};
            }
            // The first id in each list is the local one and is the only one to get local_flag 1.
            for (std::size_t k = 0; k < ids.size(); ++k)
                s += "INSERT INTO external_persons VALUES ('" + ids[k] + "', " + id + ", " +
                     (k == 0 ? "1" : "NULL") + ");";
        }
        std::vector<std::pair<int, int>> faces; // face, person (0: none)
        int face_id = 0;
        for (int i = 1; i <= photos; ++i) {
            std::string const id = std::to_string(i);
            char const* backup[] = {"NULL", "0", "3"};
            char const* captions[] = {"NULL", "''", "'c'"};
            // The range runs 5 past the last photo, so some parents do not exist; others may point
            // forwards, to the photo itself or into a loop. Because of the short circuit the
            // destination draws no number here.
            std::string const parent = source && chance(15) ? std::to_string(pick(1, photos + 5)) : "NULL";
            // The seconds 10 + i % 50 stay between 10 and 59, so the time keeps two digits: source
            // photo 7 gets 20100201T000017. Source captions have 's' appended, which leaves NULL
            // as NULL but turns '' into 's' and 'c' into 'cs', so the two libraries differ in text
            // wherever both have a caption.
            s += "INSERT INTO images(imageid, parentid, file_size, file_hash, image_width, image_height, "
                 "image_date,"
                 " image_date_precision, image_date_orig, caption, add_date, present, hidden, processed,"
                 " manipulations, backup_flag) VALUES (" +
                 id + ", " + parent + ", " + std::to_string(pick(1, 99999)) + ", 'h" +
                 std::to_string(first_hash + i - 1) + "', 4, 3, '2010" + (source ? "02" : "01") + "01T0000" +
                 std::to_string(10 + i % 50) + "', 3, " + (chance(40) ? "'20090101T000000'" : "NULL") + ", " +
                 captions[pick(0, 2)] + (source ? "||'s'" : "") + ", '20200101T000000', " +
                 (chance(60) ? "1" : "0") + ", " + (chance(10) ? "1" : "0") + ", 2, " +
                 (chance(20) ? "'[{\"rotate\":90}]'" : "NULL") + ", " + backup[pick(0, 2)] + ");";
            if (chance(50))
                s += "INSERT INTO image_files VALUES ('f" + id + ".jpg', " +
                     (chance(15) ? std::string("NULL")
                                 : "'20110101T0000" + std::to_string(10 + i % 50) + "'") +
                     ", " + id + ");";
            // Starting at -1 and stepping by 1 to 3 gives rising numbers without duplicates, but
            // with gaps and not necessarily from 0; steps 1 and 3 give fragments 0 and 3. The hash
            // ends in s or d, which shows later whose fragment was kept.
            int frag = -1;
            for (int n = pick(0, 3); n > 0; --n) {
                frag += pick(1, 3);
                s += "INSERT INTO image_fragments VALUES (" + id + ", " + std::to_string(frag) + ", 7, 'fh" +
                     id + "_" + std::to_string(frag) + (source ? "s" : "d") + "', 'e', " +
                     (chance(30) ? "'[\"r" + id + "_" + std::to_string(frag) + "\"]'" : std::string("NULL")) +
                     ");";
            }
            for (int n = pick(0, 3); n > 0; --n) {
                int const person = chance(50) ? pick(1, persons) : 0;
                faces.emplace_back(++face_id, person);
                s += "INSERT INTO faces(faceid, imageid, personid, tag_x, tag_y, serial_number) VALUES (" +
                     std::to_string(face_id) + ", " + id + ", " + (person ? std::to_string(person) : "NULL") +
                     ", " + std::to_string(next_tag++) + ", 1, " + (chance(10) ? "1" : "0") + ");";
            }
        }
        // Runs after the photos because it needs the list of faces. Every fourth source person
        // gets the last of their faces as a thumbnail chosen by hand; a person without faces
        // leaves thumb at 0 and keeps the automatic setting.
        for (int p = 1; p <= persons; ++p) {
            int thumb = 0;
            if (source && p % 4 == 0)
                for (auto const& [face, person] : faces)
                    if (person == p) thumb = face;
            if (thumb)
                s += "UPDATE persons SET thumbid = " + std::to_string(thumb) +
                     ", thumb_auto = 0 WHERE personid = " + std::to_string(p) + ";";
        }
        int const groups = source ? 5 : 2;
        for (int g = 1; g <= groups; ++g) {
            s += "INSERT INTO groups(groupid, group_name) VALUES (" + std::to_string(g) + ", " +
                 (g == 5 ? std::string("NULL") : "'G" + std::to_string(g) + "'") + ");";
            // The same person may be drawn twice, hence OR IGNORE; a group ends up with one to
            // three members.
            for (int n = 0; n < 3; ++n)
                s += "INSERT OR IGNORE INTO person_groups VALUES (" + std::to_string(g) + ", " +
                     std::to_string(pick(1, persons)) + ");";
        }
        // Without any faces pick(1, face_id) would have an empty range, so marks are skipped.
        if (source && face_id > 0)
            for (int n = 0; n < 30; ++n)
                s += "INSERT OR IGNORE INTO not_persons VALUES (" + std::to_string(pick(1, face_id)) + ", " +
                     std::to_string(pick(1, persons)) + ");";
        char const* types[] = {"event", "place", "keyword", "fixed"};
        int const albums = source ? 30 : 10;
        for (int a = 1; a <= albums; ++a) {
            // A parent is picked among the albums before this one, so generated album chains hold
            // no loops; those have a test of their own. The a > 1 test keeps pick away from the
            // empty range 1 to 0.
            std::string const parent = a > 1 && chance(40) ? std::to_string(pick(1, a - 1)) : "NULL";
            bool const hand = chance(20);
            s += "INSERT INTO albums(albumid, album_parentid, album_type, album_name, thumbid, thumb_auto) "
                 "VALUES (" +
                 std::to_string(a) + ", " + parent + ", '" + types[pick(0, 3)] + "', 'A" +
                 std::to_string(pick(1, 20)) + "', " +
                 (hand ? std::to_string(pick(1, photos)) + ", 0" : std::string("NULL, 1")) + ");";
        }
        for (int i = 1; i <= photos; ++i)
            for (int n = pick(0, 2); n > 0; --n)
                s += "INSERT OR IGNORE INTO album_images VALUES (" + std::to_string(pick(1, albums)) + ", " +
                     std::to_string(i) + ", " +
                     (chance(50) ? std::to_string(pick(1, 1000)) : std::string("NULL")) + ");";
        return s;
    }
};

std::string tool(char const* name) {
    return std::string(VL_SOURCE_DIR) + "/tools/" + name;
}

// Two generated libraries that share half of their photos by hash, merged; an independent python3
// program predicts the destination from the two files before and compares it with the one after, and
// the album and group summaries of the result follow their own rule.
TEST(LibMerge, GeneratedLibrariesAgreeWithPython) {
    // The fixed seed makes a failure repeatable with the same two libraries.
    std::mt19937 rng(20261217);
    merge_pair m;
    exec(m.dest.db, generator{rng, false, 0, 1}.sql());
    // The destination has hashes h0 to h199 and the source h100 to h299, so h100 to h199 are the
    // 100 photos they share.
    exec(m.src.db, generator{rng, true, 100, 100001}.sql());
    {
        // The generated SQL leaves the destination's album dates and automatic thumbnails unset.
        // They are computed before the copy is made, so the merge starts from finished summaries
        // and the check at the end tests what the merge did to them.
        dba::unique_transaction t(m.dest.db);
        Data::Lib::Albums a(m.dest.db);
        a.update_all_dates();
        a.update_all_thumbnails();
        Data::Lib::Groups(m.dest.db).update_all_thumbnails();
        t.commit();
    }
    std::filesystem::path const before = m.dest.dir.path() / "before.db";
    // Closed for the copy so that the file holds the complete state, then opened again because the
    // merge needs the connection.
    m.dest.close();
    std::filesystem::copy_file(m.dest.data / "library.db", before);
    m.dest.reopen();
    m.merge();
    // Both connections are closed before the external programs open the files, so they read the
    // finished result.
    m.dest.close();
    m.src.close();
    std::string const dest_file = (m.dest.data / "library.db").string();
    std::string const out = db_test::run({"python3", tool("library_merge_oracle.py"), before.string(),
                                          (m.src.data / "library.db").string(), dest_file},
                                         "", true)
                                .out;
    // rfind with position 0 can match only at the start, so the output has to begin with "ok ";
    // otherwise the whole output is shown as the reason.
    EXPECT_EQ(out.rfind("ok ", 0), 0u) << out;
    std::string const summaries =
        db_test::run({"python3", tool("library_summaries.py"), dest_file}, "", true).out;
    EXPECT_EQ(summaries.rfind("ok ", 0), 0u) << summaries;
    m.dest.reopen();
    m.src.reopen();
}

} // namespace lib_merge_test

namespace lib_merge_test {

// A loop in the source's parent links ends at the row created first: each row gets the row of its
// source parent, and nothing is created twice.
TEST(LibMerge, ParentLoopsEndAtTheRowCreatedFirst) {
    merge_pair m;
    // The loops are closed by UPDATE once both rows exist. Photo 2 is not present and has no
    // backup, and album 2 has no photos, so each is reached only as a parent.
    exec(m.src.db,
         photo(1, "A", true) + photo(2, "B", false) +
             "UPDATE images SET parentid = 2 WHERE imageid = 1; UPDATE images SET parentid = 1 WHERE "
             "imageid = 2;"
             "INSERT INTO albums(albumid, album_type, album_name) VALUES (1, 'fixed', 'a1'),"
             " (2, 'fixed', 'a2');"
             "UPDATE albums SET album_parentid = 2 WHERE albumid = 1;"
             "UPDATE albums SET album_parentid = 1 WHERE albumid = 2;"
             "INSERT INTO album_images(albumid, imageid) VALUES (1, 1);");
    m.merge();
    // A is created first as row 1 and its parent B as row 2. B's parent is A again, which already
    // has a row, so the link goes to row 1 and the walk stops. Two lines show that both links are
    // set and no third row was made.
    EXPECT_EQ(m.dest_query("SELECT c.imageid, c.file_hash, p.file_hash FROM images c JOIN images p"
                           " ON p.imageid = c.parentid ORDER BY c.imageid"),
              "1|A|B\n2|B|A");
    EXPECT_EQ(m.dest_query("SELECT c.albumid, c.album_name, p.album_name FROM albums c JOIN albums p"
                           " ON p.albumid = c.album_parentid ORDER BY c.albumid"),
              "1|a1|a2\n2|a2|a1");
}

} // namespace lib_merge_test
