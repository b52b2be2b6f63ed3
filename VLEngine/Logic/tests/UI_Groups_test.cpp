// The person group methods, called in process on a local session over a new library written by raw SQL:
// the group list and counts, creation, renaming, thumbnails and membership changes, with the automatic
// thumbnails that "main.groups" holds after each commit checked by tools/library_summaries.py, which
// recomputes them from the stored rows.

#include "library_session_fixture.hpp"
#include "session_test_support.hpp"
#include "test_support.hpp"

#include <filesystem>
#include <string>

namespace ui_groups_test {

using session_test::at;
using session_test::text_of;

std::string P(long long n) {
    return std::to_string(n * 16 + 9);
}
std::string G(long long n) {
    return std::to_string(n * 16 + 11);
}
std::string I(long long n) {
    return std::to_string(n * 16 + 5);
}

bool contains(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

// Photos 1 (2020) and 2 (2021) are present with files, photo 3 has no file. Persons 1 to 3; person 1 has
// a face on photo 1, person 2 two faces on photo 2. Groups 1 "beta" (persons 1, 2; manual thumbnail
// photo 1), 2 "Alpha" (person 3; automatic, none), 3 "alpha2" (no member).
struct groups_library : library_session_fixture::library_session {
    groups_library() {
        exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
             "add_date,"
             " processed, present) VALUES"
             " (1, 10, 'h1', 100, 100, '20200101T000000', '20200101T000000', 2, 1),"
             " (2, 10, 'h2', 100, 100, '20210101T000000', '20200101T000000', 2, 1),"
             " (3, 10, 'h3', 100, 100, '20210101T000000', '20200101T000000', 2, 1);"
             "INSERT INTO image_files(file_path, imageid) VALUES ('/x/1.jpg', 1), ('/x/2.jpg', 2);"
             "INSERT INTO persons(personid, first_name, thumb_auto) VALUES (1, 'A', 1), (2, 'B', 1), (3, "
             "'C', 1);"
             "INSERT INTO faces(faceid, imageid, personid, dirty_sem) VALUES (1, 1, 1, 0), (2, 2, 2, 0),"
             " (3, 2, 2, 0);"
             "INSERT INTO groups(groupid, group_name, thumbid, thumb_auto, serial_number) VALUES"
             " (1, 'beta', 1, 0, 4), (2, 'Alpha', NULL, 1, 0), (3, 'alpha2', NULL, 1, 0);"
             "INSERT INTO person_groups(groupid, personid) VALUES (1, 1), (1, 2), (2, 3);");
        open_sessions();
    }
    std::string library_file() const {
        return (folder.path() / "lib" / "Vellumo Data" / "library.db").string();
    }
    // tools/library_summaries.py on the library file: "ok ..." when every stored thumbnail is as computed.
    // It reads a copy: the open library keeps its file locked, and every commit is in it.
    std::string summaries() const {
        std::filesystem::path const copy = folder.path() / "copy.db";
        std::filesystem::copy_file(library_file(), copy, std::filesystem::copy_options::overwrite_existing);
        db_test::run_result const r = db_test::run(
            {"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/library_summaries.py", copy.string()});
        return r.out;
    }
    std::string group_rows() {
        return rows("SELECT groupid, group_name, thumbid, thumb_auto, serial_number, _df "
                    "FROM groups ORDER BY groupid");
    }
    std::string members() { return rows("SELECT groupid, personid FROM person_groups ORDER BY 1, 2"); }
};

TEST(Groups, ListsAndCounts) {
    groups_library f;
    struct {
        std::string args;
        char const* reply;
    } const cases[] = {
        {R"({"GroupIds": [)" + G(1) + "]}",
         R"([{"GroupId":27,"Name":"beta","PersonCount":2,"PersonIds":[25,41],"SN":4,"ThumbnailAuto":false,)"
         R"("ThumbnailId":21}])"},
        {R"({"GroupIds": [)" + G(1) + R"(], "requestedDetails": 2})",
         R"([{"GroupId":27,"Name":"beta","PersonCount":2,"SN":4,"ThumbnailAuto":false,"ThumbnailId":21}])"},
        {R"({"GroupIds": [)" + G(3) + R"(], "requestedDetails": 2})",
         R"([{"GroupId":59,"Name":"alpha2","PersonCount":0,"SN":0,"ThumbnailAuto":true,"ThumbnailId":null}])"},
        {R"({"GroupIds": [)" + G(3) + R"(], "requestedDetails": 1})",
         R"([{"GroupId":59,"Name":"alpha2","SN":0,"ThumbnailAuto":true,"ThumbnailId":null}])"},
        {R"({"GroupIds": [)" + G(3) + R"(], "requestedDetails": 0})",
         R"([{"GroupId":59,"Name":"alpha2","SN":0,"ThumbnailAuto":true,"ThumbnailId":null}])"},
        {R"({"GroupIds": []})", "[]"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(text_of(f.ok("groups", c.args)), c.reply) << c.args;

    auto names = [&](std::string const& args) {
        std::string out;
        json::value const reply = f.ok("groups", args);
        for (json::value const& g : reply.get<json::array>())
            out += text_of(at(g.get<json::object>(), "Name")) + " ";
        return out;
    };
    EXPECT_EQ(names(R"({"Order": ["name"], "requestedDetails": 0})"), R"("Alpha" "alpha2" "beta" )");
    EXPECT_EQ(names(R"({"Order": ["-name"]})"), R"("beta" "alpha2" "Alpha" )");
    f.log.clear();
    f.ok("groups", R"({"Order": ["-size"]})");
    EXPECT_TRUE(contains(f.logged(), "groups: invalid ordering '-size'")) << f.logged();
    EXPECT_NE(f.call("groups", R"({"requestedDetails": "2"})").first, 0);

    EXPECT_EQ(text_of(f.ok("groupsCounts", R"({"Items": ["groups", "people"]})")), "[3,null]");
    f.exec("UPDATE groups SET _df = 1 WHERE groupid = 3");
    EXPECT_EQ(text_of(f.ok("groupsCounts", R"({"Items": ["groups"]})")), "[2]");
    EXPECT_NE(f.call("groupsCounts", "{}").first, 0);
}

TEST(Groups, NewRenameAndThumbnail) {
    groups_library f;
    json::value const id = f.ok("newGroup", R"({"Name": "new"})");
    EXPECT_EQ(
        text_of(f.ok("groups", R"({"GroupIds": [)" + text_of(id) + "]}")),
        R"([{"GroupId":)" + text_of(id) +
            R"(,"Name":"new","PersonCount":0,"PersonIds":[],"SN":0,"ThumbnailAuto":false,"ThumbnailId":null}])");
    EXPECT_NE(f.call("newGroup", "{}").first, 0);
    EXPECT_EQ(text_of(f.ok("renameGroup", R"({"GroupId": )" + G(3) + R"(, "Name": "gamma"})")), "null");
    auto const [code, text] = f.call("renameGroup", R"({"GroupId": )" + G(9) + R"(, "Name": "x"})");
    EXPECT_EQ(text, "group not found");
    EXPECT_NE(code, 0);

    // Each case on the group rows as the previous case left them.
    struct {
        std::string args;
        char const* reply; // empty: the call fails with `error`
        char const* group; // the group's row afterwards
        char const* error = "";
    } const cases[] = {
        // The same manual photo: the serial number stays.
        {R"({"GroupId": )" + G(1) + R"(, "ThumbnailId": )" + I(1) + "}", "21", "1|beta|1|0|4|-\n"},
        {R"({"GroupId": )" + G(1) + R"(, "ThumbnailId": )" + I(2) + "}", "21", "1|beta|2|0|5|-\n"},
        {R"({"GroupId": )" + G(1) + R"(, "ThumbnailId": )" + I(3) + "}", "", "1|beta|2|0|5|-\n",
         "image not found"},
        {R"({"GroupId": )" + G(9) + R"(, "ThumbnailId": )" + I(1) + "}", "", "1|beta|2|0|5|-\n",
         "group not found"},
        // Back to automatic: photo 2 shows the most faces of the members.
        {R"({"GroupId": )" + G(1) + "}", "37", "1|beta|2|1|5|-\n"},
        {R"({"GroupId": )" + G(1) + "}", "null", "1|beta|2|1|5|-\n"},
        // A manual choice over an automatic one replies null.
        {R"({"GroupId": )" + G(1) + R"(, "ThumbnailId": )" + I(1) + "}", "null", "1|beta|1|0|6|-\n"},
    };
    for (auto const& c : cases) {
        auto const [call_code, reply] = f.call("setGroupThumbnail", c.args);
        if (!*c.reply) {
            EXPECT_NE(call_code, 0) << c.args;
            EXPECT_EQ(reply, c.error) << c.args;
        } else {
            EXPECT_EQ(call_code, 0) << c.args << ": " << reply;
            EXPECT_EQ(reply, c.reply) << c.args;
        }
        EXPECT_EQ(f.rows("SELECT groupid, group_name, thumbid, thumb_auto, serial_number, _df FROM groups "
                         "WHERE groupid = 1"),
                  c.group)
            << c.args;
        EXPECT_EQ(f.summaries().substr(0, 2), "ok") << c.args << ": " << f.summaries();
    }
}

// Membership changes, each case on the rows the previous case left; after every commit the automatic
// thumbnails are what the stored rows give.
TEST(Groups, Membership) {
    groups_library f;
    struct {
        char const* method;
        std::string args;
        char const* reply; // a prefix of the reply, or of the error text when `fails`
        char const* members;
        bool fails = false;
    } const cases[] = {
        // A new group by name; unknown persons are skipped.
        {"addPersonsToGroup",
         R"({"Name": "new", "PersonIds": [)" + P(2) + "," + P(99) + R"(], "PersonId": )" + P(3) + "}",
         R"({"GroupId":75,"PersonIds":[41,57]})", "1|1\n1|2\n2|3\n4|2\n4|3\n"},
        {"addPersonsToGroup", R"({"GroupId": )" + G(9) + R"(, "PersonId": )" + P(1) + "}", "group not found",
         "1|1\n1|2\n2|3\n4|2\n4|3\n", true},
        {"addPersonToGroup", R"({"GroupId": )" + G(1) + R"(, "PersonIds": [)" + P(1) + "," + P(2) + "]}",
         R"({"GroupId":27,"PersonIds":[]})", "1|1\n1|2\n2|3\n4|2\n4|3\n"},
        {"addPersonsToGroup", R"({"GroupId": )" + G(3) + R"(, "PersonIds": [)" + P(1) + "]}",
         R"({"GroupId":59,"PersonIds":[25]})", "1|1\n1|2\n2|3\n3|1\n4|2\n4|3\n"},
        {"removePersonsFromGroup",
         R"({"GroupId": )" + G(4) + R"(, "PersonIds": [)" + P(1) + "," + P(2) + "]}", "[41]",
         "1|1\n1|2\n2|3\n3|1\n4|3\n"},
        {"removePersonFromGroup", R"({"GroupId": )" + G(4) + "}", "[]", "1|1\n1|2\n2|3\n3|1\n4|3\n"},
        {"removePersonsFromGroup", R"({"GroupId": )" + G(9) + R"(, "PersonId": )" + P(1) + "}",
         "group not found", "1|1\n1|2\n2|3\n3|1\n4|3\n", true},
        // Person 1 is in both groups and stays in both; person 2 moves.
        {"movePersonsBetweenGroups",
         R"({"FromGroupId": )" + G(1) + R"(, "ToGroupId": )" + G(3) + R"(, "PersonIds": [)" + P(1) + "," +
             P(2) + "]}",
         "[41]", "1|1\n2|3\n3|1\n3|2\n4|3\n"},
        {"movePersonBetweenGroups",
         R"({"FromGroupId": )" + G(3) + R"(, "ToGroupId": )" + G(3) + R"(, "PersonId": )" + P(1) + "}", "[]",
         "1|1\n2|3\n3|1\n3|2\n4|3\n"},
        {"movePersonsBetweenGroups",
         R"({"FromGroupId": )" + G(3) + R"(, "ToGroupId": )" + G(9) + R"(, "PersonId": )" + P(1) + "}",
         "group not found", "1|1\n2|3\n3|1\n3|2\n4|3\n", true},
        {"movePersonsBetweenGroups",
         R"({"FromGroupId": )" + G(3) + R"(, "ToGroupId": )" + G(2) + R"(, "PersonIds": [)" + P(1) + "," +
             P(2) + "]}",
         "[25,41]", "1|1\n2|1\n2|2\n2|3\n4|3\n"},
    };
    for (auto const& c : cases) {
        auto const [code, reply] = f.call(c.method, c.args);
        if (c.fails)
            EXPECT_NE(code, 0) << c.method << " " << c.args;
        else
            EXPECT_EQ(code, 0) << c.method << " " << c.args << ": " << reply;
        EXPECT_EQ(reply.substr(0, std::string(c.reply).size()), c.reply) << c.method << " " << c.args;
        EXPECT_EQ(f.members(), c.members) << c.method << " " << c.args;
        EXPECT_EQ(f.summaries().substr(0, 2), "ok") << c.method << " " << c.args << ": " << f.summaries();
    }
    // The failed creation left no group behind.
    EXPECT_EQ(f.rows("SELECT count(*) FROM groups"), "4\n");
}

} // namespace ui_groups_test
