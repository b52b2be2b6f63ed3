// Album record trees read in process from a new library with a small fixed selection: the structure of
// the tree, the photo, face and person records, the reader's failures, the nodes' own removals and the
// album depth limit of the writer.

#include "Logic/AlbumRecord.hpp"
#include "Logic/LocalUI.hpp"
#include "library_session_fixture.hpp"
#include "session_test_support.hpp"

#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "applog/assert.hpp"
#include "comm/id_string.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "json/json_decoder.hpp"

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <string>
#include <vector>

namespace album_records_test {

using session_test::text_of;

std::string album_int(long long n) {
    return std::to_string(n * 16 + 3);
}
std::string image_int(long long n) {
    return std::to_string(n * 16 + 5);
}

// Albums: 1 fixed A, 2 fixed B below A, 3 fixed C below B, 4 event E, 5 fixed Empty below A.
// Photos 1 to 5 have files; photo 6 lies in A without a file. Photo 1 carries every column and a
// thumbnail; photo 2 has three faces: face 1 complete with a face picture, face 2 without tag_y, one
// eye coordinate and the box rotation, face 3 of the same person as face 1.
char const* const records_sql =
    "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
    " (1, NULL, 'fixed', 'A'), (2, 1, 'fixed', 'B'), (3, 2, 'fixed', 'C'), (4, NULL, 'event', 'E'),"
    " (5, 1, 'fixed', 'Empty');"
    "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
    " image_date_orig, image_date_precision, caption, manipulations, add_date, present, hidden) VALUES"
    " (1, 5000000000, 'h1', 640, 480, '20200102T030405', '20190101T000000', 3, 'cap',"
    "  '[{\"op\":\"rotate\"}]', '20200101T000000', 1, 1),"
    " (2, 2, 'h2', 1, 1, '20200601T000000', NULL, 0, NULL, NULL, '20200101T000000', 1, 0),"
    " (3, 3, 'h3', 1, 1, '20200601T000000', NULL, 0, NULL, NULL, '20200101T000000', 1, 0),"
    " (4, 4, 'h4', 1, 1, '20200601T000000', NULL, 0, NULL, NULL, '20200101T000000', 1, 0),"
    " (5, 5, 'h5', 1, 1, '20200601T000000', NULL, 0, NULL, NULL, '20200101T000000', 1, 0),"
    " (6, 6, 'h6', 1, 1, '20200601T000000', NULL, 0, NULL, NULL, '20200101T000000', 1, 0);"
    "INSERT INTO image_files(file_path, imageid) VALUES ('1.jpg', 1), ('2.jpg', 2), ('3.jpg', 3),"
    " ('4.jpg', 4), ('5.jpg', 5);"
    "INSERT INTO album_images(albumid, imageid) VALUES (1, 1), (1, 6), (2, 2), (3, 3), (4, 4);"
    "INSERT INTO images.image_thumbnails(imageid, serial_number, image_thumbnail) VALUES (1, 0, x'FFD8FF');"
    "INSERT INTO persons(personid, first_name, last_name) VALUES (1, 'Ada', 'Lovelace');"
    "INSERT INTO external_persons(externalid, personid, local_flag) VALUES ('x:b', 1, 1), ('x:a', 1, 0);"
    "INSERT INTO faces(faceid, imageid, personid, tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate,"
    " left_eye_x, left_eye_y, right_eye_x, right_eye_y) VALUES"
    " (1, 2, 1, 10, 20, 100, 110, 50, 60, 12.5, 1.5, 2.5, 3.5, 4.5),"
    " (2, 2, NULL, 5, NULL, 1, 2, 3, 4, NULL, NULL, 2.5, 3.5, 4.5),"
    " (3, 2, 1, NULL, NULL, NULL, 2, 3, 4, 1.0, 1.5, 2.5, 3.5, 4.5);"
    "INSERT INTO faces.face_extracted(faceid, serial_number, extracted_face) VALUES (1, 0, x'FFD8FE');";

struct records_fixture : library_session_fixture::library_session {
    records_fixture() {
        exec(records_sql);
        open_sessions();
    }

    std::string snapshot() {
        return rows("SELECT albumid, _df, album_parentid, album_name FROM albums ORDER BY 1") +
               rows("SELECT albumid, imageid FROM album_images ORDER BY 1, 2");
    }
    boost::shared_ptr<Logic::album_record> read(Data::undo_state::record& r, std::string const& args) {
        return local->read_albums(r, session_test::args_of(args));
    }
};

// The tree as text: a node's name (root: "*"), its photo numbers in brackets, its children in braces.
std::string shape(Logic::album_record const& node) {
    auto const name = node.album.find(json::string("Name"));
    std::string out = name == node.album.end() ? "*" : name->second.get<json::string>().str();
    out += "[";
    bool first = true;
    for (auto const& [key, image] : node.images) {
        if (!first) out += ",";
        first = false;
        out += std::to_string(Data::Lib::ImageId(key).value());
    }
    out += "]";
    if (!node.children.empty()) {
        out += "{";
        first = true;
        for (auto const& [key, child] : node.children) {
            if (!first) out += ",";
            first = false;
            out += shape(*child);
        }
        out += "}";
    }
    return out;
}

json::value decoded(std::string const& text) {
    return json::decode_json(json::string(text));
}

TEST(AlbumRecords, TreeShapes) {
    struct {
        std::string args;
        std::string shape;
    } const cases[] = {
        {"{}", "*[]"},
        // A listed descendant also hangs below its parent; the photo without a file is in no node, the
        // album without photos still has its node.
        {R"({"AlbumIds":[)" + album_int(1) + "," + album_int(3) + "]}", "*[]{A[1]{B[2]{C[3]},Empty[]},C[3]}"},
        {R"({"AlbumIds":[)" + album_int(2) + "]}", "*[]{B[2]{C[3]}}"},
        // Loose photos: one without an image row is skipped; photo 6 has a row but no file.
        {R"({"ImageIds":[)" + image_int(5) + "," + image_int(99) + "," + image_int(6) + "]}", "*[5,6]"},
        {R"({"AlbumIds":[)" + album_int(99) + "]}", "*[]"},
        {R"({"ImageIds":5})", "*[]"},
        {R"({"AlbumIds":null,"ImageIds":null})", "*[]"},
        {R"({"AlbumIds":[)" + album_int(4) + R"(],"ImageIds":[)" + image_int(1) + "]}", "*[1]{E[4]}"},
    };
    records_fixture f;
    for (auto const& c : cases) {
        Data::undo_state::record r(f.local->undo_store());
        auto const root = f.read(r, c.args);
        EXPECT_EQ(shape(*root), c.shape) << c.args;
    }
}

TEST(AlbumRecords, EveryNodeIsALibraryNodeOnTheCallersRecord) {
    records_fixture f;
    Data::undo_state::record r(f.local->undo_store());
    auto const root = f.read(r, R"({"AlbumIds":[)" + album_int(1) + "]}");
    std::vector<Logic::album_record const*> pending{root.get()};
    int nodes = 0;
    while (!pending.empty()) {
        auto const* node = pending.back();
        pending.pop_back();
        auto const* lib = dynamic_cast<Logic::UI::lib_album_record const*>(node);
        ASSERT_NE(lib, nullptr);
        EXPECT_EQ(&lib->record, &r);
        EXPECT_FALSE(lib->db != f.db);
        ++nodes;
        for (auto const& [key, child] : node->children) {
            EXPECT_EQ(Data::Lib::AlbumId(key).as_integer(), child->album[json::string("AlbumId")]);
            pending.push_back(child.get());
        }
    }
    EXPECT_EQ(nodes, 5);
    EXPECT_TRUE(root->album.empty());
}

TEST(AlbumRecords, PhotoRecordCarriesTheStoredColumns) {
    records_fixture f;
    Data::undo_state::record r(f.local->undo_store());
    auto const root = f.read(r, R"({"ImageIds":[)" + image_int(1) + "," + image_int(3) + "]}");
    ASSERT_EQ(root->images.size(), 2U);
    json::object one = root->images.begin()->second;
    // The thumbnail is the stored JPEG's bytes.
    auto const thumbnail = one.find(json::string("Thumbnail"));
    ASSERT_NE(thumbnail, one.end());
    json::binary const& bytes = thumbnail->second.get<json::binary>();
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size()), "\xFF\xD8\xFF");
    one.erase(json::string("Thumbnail"));
    // The size keeps its full width; dates are the stored texts.
    json::value const expected_one = decoded(
        R"({"FileHash":"h1","FileSize":5000000000,"Width":640,"Height":480,"Hidden":true,"Caption":"cap",)"
        R"("Manipulations":[{"op":"rotate"}],"ImageDate":"20200102T030405",)"
        R"("OriginalImageDate":"20190101T000000","DatePrecision":3})");
    EXPECT_TRUE(json::value(one) == expected_one) << text_of(json::value(one));
    // Without thumbnail and faces the keys are absent; null columns are null.
    json::value const expected_three = decoded(
        R"({"FileHash":"h3","FileSize":3,"Width":1,"Height":1,"Hidden":false,"Caption":null,)"
        R"("Manipulations":null,"ImageDate":"20200601T000000","OriginalImageDate":null,"DatePrecision":0})");
    json::value const three(std::next(root->images.begin())->second);
    EXPECT_TRUE(three == expected_three) << text_of(three);
}

TEST(AlbumRecords, FaceRecordsFollowTheirColumns) {
    records_fixture f;
    Data::undo_state::record r(f.local->undo_store());
    auto const root = f.read(r, R"({"ImageIds":[)" + image_int(2) + "]}");
    ASSERT_EQ(root->images.size(), 1U);
    json::array faces = root->images.begin()->second[json::string("Faces")].get<json::array>();
    ASSERT_EQ(faces.size(), 3U);
    std::string const person = R"({"FirstName":"Ada","LastName":"Lovelace","ExternalIds":["x:a","x:b"]})";
    json::array const expected = {
        // Face 2: tag_y, one eye coordinate and the rotation are NULL.
        decoded(R"({"Box":[1,2,3,4,0.0]})"),
        // Face 3: its box lacks bbox_x; the same person as face 1, in an equal object.
        decoded(R"({"LeftEye":[1.5,2.5],"RightEye":[3.5,4.5],"Person":)" + person + "}"),
        decoded(R"({"Tag":[10,20],"LeftEye":[1.5,2.5],"RightEye":[3.5,4.5],"Box":[100,110,50,60,12.5],)"
                R"("Person":)" +
                person + "}"),
    };
    // Face 1's picture is set apart before the comparison.
    std::vector<std::string> pictures;
    for (auto& face : faces) {
        json::object o = face.get<json::object>();
        if (auto it = o.find(json::string("Thumbnail")); it != o.end()) {
            json::binary const& b = it->second.get<json::binary>();
            pictures.emplace_back(reinterpret_cast<char const*>(b.data()), b.size());
            o.erase(json::string("Thumbnail"));
        }
        face = json::value(o);
    }
    std::sort(faces.begin(), faces.end());
    json::array sorted_expected = expected;
    std::sort(sorted_expected.begin(), sorted_expected.end());
    ASSERT_EQ(faces.size(), sorted_expected.size());
    for (std::size_t i = 0; i < faces.size(); ++i)
        EXPECT_TRUE(faces[i] == sorted_expected[i])
            << text_of(faces[i]) << " vs " << text_of(sorted_expected[i]);
    EXPECT_EQ(pictures, std::vector<std::string>{"\xFF\xD8\xFE"});
}

TEST(AlbumRecords, ReadFailures) {
    struct {
        char const* sql;
        std::string args;
        std::string expected;
    } const cases[] = {
        {"", R"({"AlbumIds":5})", "json::bad_get"},
        {"", R"({"ImageIds":["x"]})", "invalid id"},
        {"INSERT INTO persons(personid, first_name) VALUES (2, 'NoId');"
         "INSERT INTO faces(faceid, imageid, personid) VALUES (9, 5, 2);",
         R"({"ImageIds":[)" + image_int(5) + "]}", "it != person_external_map.end()"},
        {"INSERT INTO persons(_df, personid, first_name) VALUES (1, 3, 'Gone');"
         "INSERT INTO external_persons(externalid, personid) VALUES ('x:gone', 3);"
         "INSERT INTO faces(faceid, imageid, personid) VALUES (9, 5, 3);",
         R"({"ImageIds":[)" + image_int(5) + "]}", "it != person_map.end()"},
    };
    for (auto const& c : cases) {
        records_fixture f;
        if (*c.sql) f.exec(c.sql);
        Data::undo_state::record r(f.local->undo_store());
        try {
            f.read(r, c.args);
            ADD_FAILURE() << c.args << ": read without failure";
        } catch (std::exception const& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
                << c.args << ": " << e.what();
        }
    }
}

TEST(AlbumRecords, NodesTakeTheirDataOutOfTheSource) {
    records_fixture f;
    std::string const before = f.snapshot();
    Data::undo_state::record r(f.local->undo_store());
    auto const root =
        f.read(r, R"({"AlbumIds":[)" + album_int(1) + R"(],"ImageIds":[)" + image_int(1) + "]}");
    {
        dba::unique_transaction t(f.db);
        // The root has no album: its removal writes nothing.
        root->remove_images({Data::Lib::ImageId::to_json(Data::Lib::ImageId(1))});
        EXPECT_TRUE(r.empty());
        auto const& a = root->children.begin()->second;
        a->remove_images({Data::Lib::ImageId::to_json(Data::Lib::ImageId(1))});
        a->delete_albums({Data::Lib::AlbumId::to_json(Data::Lib::AlbumId(2))});
        t.commit();
    }
    EXPECT_EQ(f.rows("SELECT albumid FROM albums WHERE _df IS NULL ORDER BY 1"), "1\n4\n5\n");
    EXPECT_EQ(f.rows("SELECT imageid FROM album_images WHERE albumid = 1 ORDER BY 1"), "6\n");
    f.local->undo_store().execute(r.to_json());
    EXPECT_EQ(f.snapshot(), before);
}

// The depth limit keeps its 64-bit value: 2^32 + 1 is that depth, not 1.
TEST(AlbumRecords, CopyDepthLimit) {
    struct {
        std::string max_depth;
        std::string albums; // destination albums below "Dest": name, parent name, photos
    } const cases[] = {
        {"1", "A|Dest|1,2,3\n"},
        {"2", "A|Dest|1\nB|A|2,3\n"},
        {"0", "A|Dest|1\nB|A|2\nC|B|3\n"},
        {"-3", "A|Dest|1\nB|A|2\nC|B|3\n"},
        {"null", "A|Dest|1\nB|A|2\nC|B|3\n"},
        {"4294967297", "A|Dest|1\nB|A|2\nC|B|3\n"},
        {"4294967296", "A|Dest|1\nB|A|2\nC|B|3\n"},
    };
    for (auto const& c : cases) {
        records_fixture f;
        auto const [code, text] = session_test::run(
            *f.local, "copy",
            R"({"Source":{"AlbumIds":[)" + album_int(1) +
                R"(]},"Destination":{"Name":"Dest","Type":"fixed","MaxDepth":)" + c.max_depth + "}}");
        ASSERT_EQ(code, 0) << c.max_depth << ": " << text;
        EXPECT_EQ(
            f.rows("SELECT a.album_name, p.album_name, (SELECT group_concat(imageid) FROM (SELECT imageid"
                   " FROM album_images WHERE albumid = a.albumid ORDER BY 1)) FROM albums a JOIN albums p"
                   " ON p.albumid = a.album_parentid WHERE a.albumid > 5 ORDER BY a.albumid"),
            c.albums)
            << "MaxDepth " << c.max_depth;
    }
}

} // namespace album_records_test

namespace album_records_test {

// A move under policy 1 never takes a photo out of its source album when no album would hold it after the
// move: an event album moved into its own event parent, or to the top level of events, keeps its photos
// and stays; so does an album without a name moved to the top level. Policy 2 moves regardless.
TEST(AlbumRecords, MoveKeepsPhotosThatNoAlbumWouldHold) {
    char const* const more_sql = "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
                                 " (6, NULL, 'event', 'D'), (7, 6, 'event', 'S'), (8, NULL, 'fixed', '');"
                                 "INSERT INTO album_images(albumid, imageid) VALUES (7, 5), (8, 3);";
    struct {
        std::string args;
        std::string rows; // album 7 and 8: alive, then their photos
        bool undo;
    } const cases[] = {
        {R"({"Source":{"AlbumIds":[)" + album_int(7) + R"(],"MovePolicy":1},"Destination":{"ParentId":)" +
             album_int(6) + "}}",
         "7|1\n8|1\n--\n7|5\n8|3\n", true},
        {R"({"Source":{"AlbumIds":[)" + album_int(7) + R"(],"MovePolicy":1},"Destination":{"Type":"event"}})",
         "7|1\n8|1\n--\n7|5\n8|3\n", true},
        {R"({"Source":{"AlbumIds":[)" + album_int(8) + R"(],"MovePolicy":1},"Destination":{"Type":"fixed"}})",
         "7|1\n8|1\n--\n7|5\n8|3\n", true},
        {R"({"Source":{"AlbumIds":[)" + album_int(7) + R"(],"MovePolicy":2},"Destination":{"ParentId":)" +
             album_int(6) + "}}",
         "7|0\n8|1\n--\n8|3\n", false},
    };
    for (auto const& c : cases) {
        records_fixture f;
        f.exec(more_sql);
        auto const [code, text] = session_test::run(*f.local, "copy", c.args);
        ASSERT_EQ(code, 0) << c.args << ": " << text;
        EXPECT_EQ(
            f.rows("SELECT albumid, _df IS NULL FROM albums WHERE albumid IN (7, 8) ORDER BY 1") + "--\n" +
                f.rows("SELECT albumid, imageid FROM album_images WHERE albumid IN (7, 8) ORDER BY 1, 2"),
            c.rows)
            << c.args;
        EXPECT_EQ(text.find("\"undo\"") != std::string::npos, c.undo) << c.args << ": " << text;
        EXPECT_EQ(f.rows("SELECT count(*) FROM albums WHERE albumid > 8 AND _df IS NULL"), "0\n") << c.args;
    }
}

} // namespace album_records_test

namespace album_records_test {

// Albums 9 and 10 name each other as parent in the file: the reader follows the loop once and ends.
TEST(AlbumRecords, ReadEndsAtAStoredParentCycle) {
    records_fixture f;
    f.exec("INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
           " (9, NULL, 'fixed', 'Loop9'), (10, 9, 'fixed', 'Loop10');"
           "UPDATE albums SET album_parentid = 10 WHERE albumid = 9;"
           "INSERT INTO album_images(albumid, imageid) VALUES (9, 4), (10, 5);");
    Data::undo_state::record r(f.local->undo_store());
    auto const root = f.read(r, R"({"AlbumIds":[)" + album_int(9) + "]}");
    EXPECT_EQ(shape(*root), "*[]{Loop9[4]{Loop10[5]}}");
}

} // namespace album_records_test

namespace album_records_test {

// A node made by hand, for photos that the library does not have.
class hand_made_node : public Logic::album_record {
  public:
    using album_record::album_record;
    void delete_albums(std::set<json::value> const&) override {}
    void remove_images(std::set<json::value> const&) override {}
};

TEST(AlbumRecords, WriteFailures) {
    struct {
        std::string destination;
        std::string image; // the one photo record of the root
        std::string expected;
    } const cases[] = {
        {R"({"Name":"N","Type":"fixed"})", R"({"FileHash":"not in the library"})", "not implemented"},
        {R"({"Name":"N","Type":"fixed"})", R"({"FileHash":""})", "!hash.empty()"},
        {R"({"Name":"N","Type":"fixed"})", R"({"FileHash":7})", "json::bad_get"},
        {R"({"Name":"N","Type":"fixed"})", R"({})", "json::bad_get"},
        {R"({"Type":"Fixed"})", R"({"FileHash":"h1"})", "type not found"},
        {R"({})", R"({"FileHash":"h1"})", "album type not specified"},
        {R"({"ParentId":)" + album_int(99) + "}", R"({"FileHash":"h1"})", "album not found"},
        {R"({"Type":"fixed","ConflictPolicy":"1"})", R"({"FileHash":"h1"})", ""},
    };
    for (auto const& c : cases) {
        records_fixture f;
        std::string const before = f.snapshot();
        Logic::album_record::images_map images;
        images[Data::Lib::ImageId::to_json(Data::Lib::ImageId(1))] = decoded(c.image).get<json::object>();
        auto const root =
            boost::make_shared<hand_made_node>(json::object(), Logic::album_record::children_map(), images);
        Data::undo_state::record r(f.local->undo_store());
        try {
            dba::unique_transaction t(f.db);
            f.local->write_albums(r, t, decoded(c.destination).get<json::object>(), root, 0);
            t.commit();
            EXPECT_TRUE(c.expected.empty()) << c.destination << " " << c.image << ": no failure";
        } catch (std::exception const& e) {
            EXPECT_FALSE(c.expected.empty()) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
                << c.image << ": " << e.what();
            EXPECT_EQ(f.snapshot(), before) << c.destination << " " << c.image;
        }
    }
}

} // namespace album_records_test
