// The face methods, called in process on a local session over a new library whose rows are written by
// raw SQL: assignments and not-a-person marks with the rows they leave, the face events they post after
// their commits, and the geometry of drawn and moved faces against tools/face_geometry_ref.py, a
// reference written apart from the engine's mapping.

#include "library_session_fixture.hpp"
#include "session_test_support.hpp"
#include "test_support.hpp"

#include "Data/Lib_FacesEvents.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "comm/event_pool.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ui_faces_test {

namespace fs = std::filesystem;
using session_test::at;
using session_test::text_of;

std::string P(long long n) {
    return std::to_string(n * 16 + 9);
}
std::string F(long long n) {
    return std::to_string(n * 16 + 7);
}
std::string I(long long n) {
    return std::to_string(n * 16 + 5);
}
long long face_of(json::value const& id) {
    return (id.get<long long>() - 7) / 16;
}

// Every row of every table of the library's main database, for the checks that a refused call leaves
// them as they were.
std::string all_rows(library_session_fixture::library_session& f) {
    std::string out;
    for (std::string const& table : library_session_fixture::row_texts(
             f.db, "SELECT name FROM main.sqlite_master WHERE type = 'table' AND "
                   "name NOT LIKE 'sqlite_%' ORDER BY name"))
        out += table + ":\n" + f.rows("SELECT * FROM main.\"" + table + "\" ORDER BY 1, 2");
    return out;
}

bool contains(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

// Photo 1 (1000 x 800) holds faces 1 and 2 without person, 3 and 4 of person 3 (N), 5 and 7 of person
// 2 (B, thumbnail 5), a manual tag 6 and a detected face 8 with eyes of person 1 (A, thumbnail 8).
// Faces 1 and 2 have candidates; only person 4 (S, without faces) scores above the threshold, for face 1.
struct faces_library : library_session_fixture::library_session {
    faces_library() {
        exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
             "add_date,"
             " serial_number, processed, present) VALUES"
             " (1, 10, 'h1', 1000, 800, '20200101T000000', '20200101T000000', 1, 2, 1),"
             " (9, 10, 'h9', 100, 100, '20200101T000000', '20200101T000000', 1, 0, 1);"
             "INSERT INTO persons(personid, first_name, thumbid, thumb_auto, dirty_sem) VALUES"
             " (1, 'A', NULL, 1, 1), (2, 'B', NULL, 1, 1), (3, 'N', NULL, 1, 1), (4, 'S', NULL, 1, 1);"
             "INSERT INTO faces(faceid, imageid, personid, dirty_sem, bbox_x, bbox_y, bbox_w, bbox_h, "
             "bbox_rotate,"
             " left_eye_x, left_eye_y, right_eye_x, right_eye_y) VALUES"
             " (1, 1, NULL, 0, 100, 100, 40, 40, 0, NULL, NULL, NULL, NULL),"
             " (2, 1, NULL, 0, 200, 100, 40, 40, 0, NULL, NULL, NULL, NULL),"
             " (3, 1, 3, 0, 300, 100, 40, 40, 0, NULL, NULL, NULL, NULL),"
             " (4, 1, 3, 0, 400, 100, 40, 40, 0, NULL, NULL, NULL, NULL),"
             " (5, 1, 2, 0, 500, 100, 40, 40, 0, NULL, NULL, NULL, NULL),"
             " (6, 1, 1, NULL, 600, 100, 40, 40, 0, NULL, NULL, NULL, NULL),"
             " (7, 1, 2, 0, 700, 100, 40, 40, 0, NULL, NULL, NULL, NULL),"
             " (8, 1, 1, 0, 500, 400, 100, 100, 0, 480, 390, 520, 390);"
             "INSERT INTO face_suspects(faceid, personid, vmk_score) VALUES (1, 1, 0.9), (1, 4, 1.5), (2, 3, "
             "0.95),"
             " (2, 1, 0.8);"
             "UPDATE persons SET thumbid = CASE personid WHEN 1 THEN 8 WHEN 2 THEN 5 WHEN 3 THEN 3 END;");
    }
};

// The assignment methods, each case on a library of its own: refused calls leave every row as it was
// (also those that fail after their first writes); the others leave the rows the query shows.
TEST(Faces, AssignmentCases) {
    struct {
        char const* method;
        std::string args;
        char const* error; // empty: the call succeeds
        char const* query;
        char const* rows;
        char const* before = "";
    } const cases[] = {
        {"assignFaces", R"({"FaceIds": [], "PersonId": )" + P(99) + "}", "person not found", "", ""},
        {"assignFaces", R"({"FaceIds": [)" + F(1) + "," + F(6) + R"(], "PersonId": null})",
         "face not found or is manual tag", "", ""},
        {"assignPersonToFaces", R"({"FaceIds": [)" + F(1) + "," + F(99) + R"(], "PersonId": )" + P(1) + "}",
         "face not found", "", ""},
        {"assignPersonToFaces", R"({"FaceIds": [)" + F(6) + R"(]})", "face not found or is manual tag", "",
         ""},
        {"setNotPerson", R"({"PersonId": )" + P(3) + R"(, "FaceIds": [)" + F(6) + "]}",
         "face not found or is manual tag", "", ""},
        {"unsetNotPerson", R"({"PersonId": )" + P(99) + R"(, "FaceIds": []})", "person not found", "", ""},
        // No "PersonId" and no names: a new person without a name, with a local external id.
        {"assignFaces", R"({"FaceIds": [)" + F(1) + "]}", "",
         "SELECT p.first_name IS NULL, p.last_name IS NULL, e.externalid GLOB 'vl:*', p.personid > 3 FROM "
         "faces f"
         " JOIN persons p ON p.personid = f.personid JOIN external_persons e ON e.personid = p.personid"
         " WHERE f.faceid = 1",
         "1|1|1|1\n"},
        // N's faces lose N; every face then without a person is marked; B's face keeps B, unmarked.
        {"assignFaces",
         R"({"FaceIds": [)" + F(1) + "," + F(3) + "," + F(5) + R"(], "NotPersonId": )" + P(3) + "}", "",
         "SELECT 'f', faceid, personid FROM faces WHERE faceid IN (1, 3, 5) UNION ALL "
         "SELECT 'n', faceid, personid FROM not_persons ORDER BY 1, 2",
         "f|1|-\nf|3|-\nf|5|2\nn|1|3\nn|3|3\n"},
        // A repeated id works; B's thumbnail face moves to A and B gets its other face.
        {"assignPersonToFaces", R"({"FaceIds": [)" + F(5) + "," + F(5) + R"(], "PersonId": )" + P(1) + "}",
         "",
         "SELECT personid, thumbid FROM persons WHERE personid = 2 UNION ALL "
         "SELECT faceid, personid FROM faces WHERE faceid = 5",
         "2|7\n5|1\n"},
        // A person whose last faces move away keeps its row; the candidates of moved faces go.
        {"assignPersonToFaces",
         R"({"FaceIds": [)" + F(5) + "," + F(7) + "," + F(2) + R"(], "PersonId": )" + P(3) + "}", "",
         "SELECT 'p', personid, _df FROM persons WHERE personid = 2 UNION ALL "
         "SELECT 's', faceid, personid FROM face_suspects ORDER BY 1, 2",
         "p|2|-\ns|1|1\ns|1|4\n"},
        // Without a person the faces lose theirs and keep their suggestions.
        {"assignPersonToFaces", R"({"FaceIds": [)" + F(3) + "," + F(4) + R"(], "PersonId": null})", "",
         "SELECT faceid, personid, dirty_sem FROM faces WHERE faceid IN (3, 4) UNION ALL "
         "SELECT personid, thumbid, dirty_sem FROM persons WHERE personid = 3",
         "3|-|1\n4|-|1\n3|-|2\n"},
        // A face of another person is left alone, an unassigned face is marked.
        {"setNotPerson", R"({"PersonId": )" + P(2) + R"(, "FaceIds": [)" + F(3) + "," + F(1) + "]}", "",
         "SELECT 'f', faceid, personid FROM faces WHERE faceid IN (1, 3) UNION ALL "
         "SELECT 'n', faceid, personid FROM not_persons ORDER BY 1, 2",
         "f|1|-\nf|3|3\nn|1|2\n"},
        // The person's own face loses it and is marked.
        {"setNotPerson", R"({"PersonId": )" + P(2) + R"(, "FaceIds": [)" + F(5) + "]}", "",
         "SELECT 'f', faceid, personid FROM faces WHERE faceid = 5 UNION ALL "
         "SELECT 'n', faceid, personid FROM not_persons UNION ALL "
         "SELECT 'p', thumbid, dirty_sem FROM persons WHERE personid = 2 ORDER BY 1, 2",
         "f|5|-\nn|5|2\np|7|2\n"},
        // Faces without a mark only get their suggestions computed again.
        {"unsetNotPerson", R"({"PersonId": )" + P(1) + R"(, "FaceIds": [)" + F(1) + "]}", "",
         "SELECT 'f', faceid, suspectid FROM faces WHERE faceid = 1 UNION ALL "
         "SELECT 'n', count(*), 0 FROM not_persons",
         "f|1|4\nn|0|0\n", "UPDATE faces SET suspectid = 3 WHERE faceid = 1"},
        // A mark taken back lets the person be suggested again.
        {"unsetNotPerson", R"({"PersonId": )" + P(4) + R"(, "FaceIds": [)" + F(1) + "]}", "",
         "SELECT 'f', faceid, suspectid FROM faces WHERE faceid = 1 UNION ALL "
         "SELECT 'n', faceid, personid FROM not_persons ORDER BY 1, 2",
         "f|1|4\nn|2|4\n", "INSERT INTO not_persons(faceid, personid) VALUES (1, 4), (2, 4)"},
    };
    for (auto const& c : cases) {
        faces_library f;
        if (*c.before) f.exec(c.before);
        f.open_sessions();
        std::string const before = all_rows(f);
        auto const [code, text] = f.call(c.method, c.args);
        if (*c.error) {
            EXPECT_TRUE(code != 0 && contains(text, c.error)) << c.method << " " << c.args << ": " << text;
            EXPECT_EQ(all_rows(f), before) << c.method << " " << c.args;
            continue;
        }
        EXPECT_EQ(code, 0) << c.method << " " << c.args << ": " << text;
        EXPECT_EQ(f.rows(c.query), c.rows) << c.method << " " << c.args;
    }
}

// "assignFaces" replies an undo record; "undo" with it brings back the persons of the faces and the live
// persons. The candidates of faces given to a person go for good, as the data layer deletes them; the others
// stay.
TEST(Faces, AssignFacesUndo) {
    faces_library f;
    f.open_sessions();
    // Suggestions and thumbnails are computed again on both ways, so they are left out.
    std::string const restored =
        "SELECT 'f', faceid, personid, clusterid, _df FROM faces "
        "UNION ALL SELECT 'p', personid, first_name, 0, 0 FROM persons WHERE _df IS NULL "
        "ORDER BY 1, 2, 3";
    std::string const candidates = "SELECT faceid, personid, vmk_score FROM face_suspects ORDER BY 1, 2";
    struct {
        std::string args;
        char const* candidates_after;
    } const cases[] = {
        {R"({"FaceIds": [)" + F(3) + "," + F(5) + R"(], "PersonId": null})",
         "1|1|0.9\n1|4|1.5\n2|1|0.8\n2|3|0.95\n"},
        {R"({"FaceIds": [)" + F(1) + "," + F(3) + R"(], "NotPersonId": )" + P(3) + "}",
         "1|1|0.9\n1|4|1.5\n2|1|0.8\n2|3|0.95\n"},
        {R"({"FaceIds": [)" + F(2) + "," + F(3) + R"(], "FirstName": "New"})", "1|1|0.9\n1|4|1.5\n"},
        {R"({"FaceIds": [)" + F(1) + "," + F(3) + "," + F(4) + R"(], "PersonId": )" + P(2) + "}", ""},
    };
    for (auto const& c : cases) {
        std::string const before = f.rows(restored);
        json::value const record = f.ok("assignFaces", c.args);
        ASSERT_TRUE(record.is_type<json::object>()) << text_of(record);
        EXPECT_NE(f.rows(restored), before) << c.args;
        f.undo(record);
        EXPECT_EQ(f.rows(restored), before) << c.args;
        EXPECT_EQ(f.rows(candidates), c.candidates_after) << c.args;
        EXPECT_EQ(f.rows("SELECT count(*) FROM not_persons"), "0\n") << c.args;
    }
    // The counts follow the assignment.
    f.ok("assignFaces",
         R"({"FaceIds": [)" + F(1) + "," + F(2) + "," + F(3) + R"(], "PersonId": )" + P(1) + "}");
    json::value const listed = f.ok("people", R"({"PersonIds": [)" + P(1) + R"(], "requestedDetails": 2})");
    EXPECT_EQ(text_of(at(listed.get<json::array>()[0].get<json::object>(), "ConfirmedCount")), "4");
}

// What the event pool delivers of face assignments, each as "person:faces" with whether the faces were
// already committed to that person when the subscriber looked.
class assigned_recorder {
  public:
    void add(Data::Lib::FacesAssigned const& e) {
        std::string faces;
        for (auto const& id : e.face_ids)
            faces += (faces.empty() ? "" : ",") + std::to_string(id.value());
        std::string const committed = library_session_fixture::row_texts(
            e.db, "SELECT count(*) = " + std::to_string(e.face_ids.size()) + " FROM faces WHERE personid = " +
                      std::to_string(e.person_id.value()) + " AND faceid IN (" + faces + ")")[0];
        std::lock_guard<std::mutex> g(mutex_);
        seen_.push_back(std::to_string(e.person_id.value()) + ":" + faces +
                        (committed == "1" ? " committed" : ""));
        changed_.notify_all();
    }
    // Waits (a generous bound, not a timing check) for n deliveries.
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock<std::mutex> g(mutex_);
        changed_.wait_for(g, std::chrono::seconds(30), [&] { return seen_.size() >= n; });
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

// Events come after the commit, only for faces that had no person; moves between persons and failed
// calls post nothing, so the first delivery is that of the last call.
TEST(Faces, AssignedEventsAfterCommit) {
    library_session_fixture::start_event_threads();
    faces_library f;
    f.open_sessions();
    assigned_recorder seen;
    boost::shared_ptr<void const> const subscription =
        comm::global_event_pool().register_callback<Data::Lib::FacesAssigned>(
            [&seen](Data::Lib::FacesAssigned const& e) { seen.add(e); });
    f.ok("assignPersonToFaces", R"({"FaceIds": [)" + F(7) + R"(], "PersonId": )" + P(1) + "}");
    f.ok("assignFaces", R"({"FaceIds": [)" + F(7) + R"(], "PersonId": )" + P(3) + "}");
    EXPECT_NE(f.call("assignPersonToFaces",
                     R"({"FaceIds": [)" + F(2) + "," + F(99) + R"(], "PersonId": )" + P(1) + "}")
                  .first,
              0);
    f.ok("assignPersonToFaces", R"({"FaceIds": [)" + F(1) + "," + F(3) + R"(], "PersonId": )" + P(1) + "}");
    EXPECT_EQ(seen.wait_for(1), (std::vector<std::string>{"1:1 committed"}));
    f.ok("assignFaces", R"({"FaceIds": [)" + F(2) + "," + F(3) + R"(], "PersonId": )" + P(2) + "}");
    EXPECT_EQ(seen.wait_for(2), (std::vector<std::string>{"1:1 committed", "2:2 committed"}));
}

// ----- geometry ------------------------------------------------------------------------------------------

// Photos with real files: 10 (1000 x 800) and 11 (50 x 50) unedited, 12-14 (400 x 300) turned by 90, 180
// and 270 degrees, 15 with a rotated crop, 16 turned and then cropped.
struct geometry_library : faces_library {
    struct photo {
        long long id;
        int width, height;
        char const* edits;
    };
    static constexpr photo photos[] = {
        {10, 1000, 800, "[]"},
        {11, 50, 50, "[]"},
        {12, 400, 300, R"([{"rotate": 90}])"},
        {13, 400, 300, R"([{"rotate": 180}])"},
        {14, 400, 300, R"([{"rotate": 270}])"},
        {15, 400, 300, R"([{"rcrop": [200, 150, 160, 120, 30]}])"},
        {16, 400, 300, R"([{"rotate": 90}, {"rcrop": [150, 200, 120, 90, 15]}])"},
    };
    geometry_library() {
        for (photo const& p : photos) {
            fs::path const file = folder.path() / ("photo_" + std::to_string(p.id) + ".jpg");
            db_test::run_result const r = db_test::run(
                {"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/photo_fixture.py", "jpeg",
                 file.string(), std::to_string(p.width), std::to_string(p.height), std::to_string(p.id)},
                "", true);
            EXPECT_EQ(r.status, 0) << r.out;
            exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
                 "add_date, serial_number, processed, present, manipulations) VALUES (" +
                 std::to_string(p.id) + ", " + std::to_string(fs::file_size(file)) + ", '" +
                 Data::Lib::file_hash(boost::filesystem::path(file.string())) + "', " +
                 std::to_string(p.width) + ", " + std::to_string(p.height) +
                 ", '20200101T000000', '20200101T000000', 1, 2, 1, '" + p.edits +
                 "');"
                 "INSERT INTO image_files(file_path, imageid) VALUES ('" +
                 file.string() + "', " + std::to_string(p.id) + ");");
        }
    }
};

// One stored face as "tag_x,tag_y|bbox_x,bbox_y,bbox_w,bbox_h,bbox_rotate" (4 decimals), NULL as "-".
std::string stored_face(faces_library& f, long long face) {
    return f.rows(
        "SELECT coalesce(tag_x, '-') || ',' || coalesce(tag_y, '-') || '|' || coalesce(bbox_x, '-') || ',' "
        "|| coalesce(bbox_y, '-') || ',' || coalesce(bbox_w, '-') || ',' || coalesce(bbox_h, '-') || ',' || "
        "CASE WHEN bbox_rotate IS NULL THEN '-' ELSE printf('%.4f', bbox_rotate + 0.0) END FROM faces WHERE "
        "faceid = " +
        std::to_string(face));
}

// The reference's answers to a list of cases.
json::array reference(json::array const& cases) {
    db_test::run_result const r =
        db_test::run({"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/face_geometry_ref.py"},
                     text_of(json::value(cases)));
    EXPECT_EQ(r.status, 0) << r.out;
    return json::decode_json(json::string(r.out)).get<json::array>();
}

json::value ref_case(char const* op, geometry_library::photo const& p, json::array args) {
    json::object o;
    o[json::string("op")] = json::value(op);
    o[json::string("size")] = json::value(json::array{json::value(p.width), json::value(p.height)});
    o[json::string("edits")] = json::decode_json(json::string(p.edits));
    o[json::string("args")] = json::value(std::move(args));
    return json::value(std::move(o));
}

std::string ints(json::value const& v, std::size_t n) {
    std::string out;
    json::array const& a = v.get<json::array>();
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? "," : "") + std::to_string(a[i].get<long long>());
    return out;
}

std::string real(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", v + 0.0);
    return text;
}

// Random points inside and outside each photo: each method stores what the reference computes, clamped
// where the method clamps.
TEST(Faces, GeometryAgainstReference) {
    geometry_library f;
    f.open_sessions();
    std::uint32_t state = 12345;
    auto const next = [&state](int low, int high) {
        state = state * 1664525u + 1013904223u;
        return low + static_cast<int>((state >> 8) % static_cast<std::uint32_t>(high - low + 1));
    };
    struct call {
        std::string method, args;
        long long face = 0; // 0: the face the reply names
        std::string tag_op, box_op;
        json::array tag_args, box_args;
        std::size_t photo = 0;
    };
    std::vector<call> calls;
    json::array cases;
    for (std::size_t n = 0; n < std::size(geometry_library::photos); ++n) {
        auto const& p = geometry_library::photos[n];
        int const w = p.edits[1] == ']' ? p.width : 420, h = p.edits[1] == ']' ? p.height : 420;
        for (int k = 0; k < 3; ++k) {
            int const x = next(-60, w + 60), y = next(-60, h + 60);
            int const bx = next(-40, w + 20), by = next(-40, h + 20), bw = next(1, 200), bh = next(1, 200);
            int const angle = next(-500, 800);
            std::string const tag = "[" + std::to_string(x) + ", " + std::to_string(y) + "]";
            std::string const bbox = "[" + std::to_string(bx) + ", " + std::to_string(by) + ", " +
                                     std::to_string(bw) + ", " + std::to_string(bh) + "]";
            std::string const box = "[" + std::to_string(bx) + ", " + std::to_string(by) + ", " +
                                    std::to_string(bw) + ", " + std::to_string(bh) + ", " +
                                    std::to_string(angle) + "]";
            json::array const tag_args{json::value(x), json::value(y)};
            json::array const corner_args{json::value(bx), json::value(by), json::value(bw), json::value(bh)};
            json::array const centre_args{json::value(bx), json::value(by), json::value(bw), json::value(bh),
                                          json::value(angle)};
            calls.push_back({"newFace",
                             R"({"ImageId": )" + I(p.id) + R"(, "PersonId": )" + P(1) + R"(, "Tag": )" + tag +
                                 R"(, "Box": )" + box + "}",
                             0, "clamped", "centre", tag_args, centre_args, n});
            calls.push_back({"addPersonToPhoto",
                             R"({"ImageId": )" + I(p.id) + R"(, "PersonId": )" + P(1) + R"(, "Tag": )" + tag +
                                 R"(, "BBox": )" + bbox + "}",
                             0, "unclamped", "corner", tag_args, corner_args, n});
            // Faces 1 and 2 (no eyes) moved onto this photo for the edits of existing faces.
            calls.push_back({"editFace",
                             R"({"FaceId": )" + F(1) + R"(, "Tag": )" + tag + R"(, "Box": )" + box + "}", 1,
                             "clamped", "centre", tag_args, centre_args, n});
            calls.push_back({"updateTagPosition",
                             R"({"FaceId": )" + F(2) + R"(, "Tag": )" + tag + R"(, "BBox": )" + bbox + "}", 2,
                             "unclamped", "corner", tag_args, corner_args, n});
        }
    }
    for (call const& c : calls) {
        auto const& p = geometry_library::photos[c.photo];
        cases.push_back(ref_case(c.tag_op.c_str(), p, c.tag_args));
        if (c.box_op == "centre") {
            cases.push_back(ref_case("clamped", p, json::array{c.box_args[0], c.box_args[1]}));
            cases.push_back(ref_case("angle", p, json::array{c.box_args[4]}));
        } else {
            cases.push_back(ref_case("corner", p, c.box_args));
        }
    }
    json::array const expected = reference(cases);
    std::size_t at_case = 0;
    for (call const& c : calls) {
        auto const& p = geometry_library::photos[c.photo];
        if (c.face) f.exec("UPDATE faces SET imageid = " + std::to_string(p.id) + " WHERE faceid IN (1, 2)");
        auto const [code, text] = f.call(c.method, c.args);
        ASSERT_EQ(code, 0) << c.method << " " << c.args << ": " << text;
        long long const face =
            c.face ? c.face
                   : face_of(at(json::decode_json(json::string(text)).get<json::object>(), "FaceId"));
        std::string want = ints(expected[at_case++], 2) + "|";
        if (c.box_op == "centre") {
            want += ints(expected[at_case++], 2) + "," + std::to_string(c.box_args[2].get<long long>()) +
                    "," + std::to_string(c.box_args[3].get<long long>()) + ",";
            want += real(expected[at_case++].to_real());
        } else {
            json::value const& b = expected[at_case++];
            want += ints(b, 4) + "," + real(b.get<json::array>()[4].to_real());
        }
        EXPECT_EQ(stored_face(f, face), want + "\n") << c.method << " " << c.args << " on photo " << p.id;
    }
}

// The geometry cases of the methods, and their refusals, which change nothing.
TEST(Faces, GeometryCases) {
    geometry_library f;
    f.open_sessions();
    auto const new_face = [&](std::string const& args) {
        auto const [code, text] = f.call("newFace", args);
        EXPECT_EQ(code, 0) << args << ": " << text;
        return code == 0 ? face_of(at(json::decode_json(json::string(text)).get<json::object>(), "FaceId"))
                         : 0;
    };
    // The tag kept inside the photo; angles less the photo's turn, brought into -180 .. 360.
    EXPECT_EQ(stored_face(f, new_face(R"({"ImageId": )" + I(10) + R"(, "PersonId": )" + P(1) +
                                      R"(, "Tag": [5000, 5000]})")),
              "999,799|-,-,-,-,-\n");
    struct {
        long long photo;
        char const* box;
        char const* rotate;
    } const angles[] = {
        {12, "[100, 100, 50, 60]", "-90.0"},
        {12, "[100, 100, 50, 60, 30]", "-60.0"},
        {10, "[100, 100, 50, 60, -200]", "160.0"},
        {10, "[100, 100, 50, 60, 400]", "40.0"},
        {10, "[100, 100, 50, 60, -180]", "-180.0"},
        {10, "[100, 100, 50, 60, 360]", "360.0"},
        {10, "[100, 100, 50, 60, \"-540\"]", "-180.0"},
        {10, "[100, 100, 50, 60, 720.5]", "0.5"},
        {10, "[100, 100, -5, 60]", "0.0"},
    };
    for (auto const& a : angles) {
        long long const face = new_face(R"({"ImageId": )" + I(a.photo) + R"(, "PersonId": )" + P(1) +
                                        R"(, "Box": )" + a.box + "}");
        EXPECT_EQ(
            f.rows("SELECT printf('%.1f', bbox_rotate) FROM faces WHERE faceid = " + std::to_string(face)),
            std::string(a.rotate) + "\n")
            << a.box << " on photo " << a.photo;
    }
    // Without "PersonId" both ids come back, with it only the face.
    json::value const made =
        f.ok("newFace", R"({"ImageId": )" + I(10) + R"(, "Tag": [1, 1], "FirstName": "T"})");
    EXPECT_EQ(made.get<json::object>().size(), 2u) << text_of(made);
    EXPECT_EQ(
        f.rows(
            "SELECT first_name, f.dirty_sem IS NULL FROM persons p JOIN faces f ON f.personid = p.personid "
            "WHERE f.faceid = " +
            std::to_string(face_of(at(made.get<json::object>(), "FaceId")))),
        "T|1\n");

    // The corner form cut at the photo's edges.
    json::value const added = f.ok("addPersonToPhoto", R"({"ImageId": )" + I(11) + R"(, "PersonId": )" +
                                                           P(1) + R"(, "BBox": [-10, -10, 100, 100]})");
    EXPECT_EQ(stored_face(f, face_of(at(added.get<json::object>(), "FaceId"))), "-,-|25,25,50,50,0.0000\n");

    // "editFace": "Tag" [] clears the tag, no "Tag" key leaves it; a detected face with both eyes keeps
    // its centre.
    f.exec("UPDATE faces SET tag_x = 7, tag_y = 8, imageid = 10 WHERE faceid IN (1, 8)");
    f.ok("editFace", R"({"FaceId": )" + F(1) + R"(, "Box": [10, 10, 20, 20]})");
    EXPECT_EQ(stored_face(f, 1), "7,8|10,10,20,20,0.0000\n");
    f.ok("editFace", R"({"FaceId": )" + F(1) + R"(, "Tag": []})");
    EXPECT_EQ(stored_face(f, 1), "-,-|10,10,20,20,0.0000\n");
    f.ok("editFace", R"({"FaceId": )" + F(8) + R"(, "Box": [10, 10, 30, 30, 5]})");
    EXPECT_EQ(stored_face(f, 8), "7,8|500,400,30,30,5.0000\n");

    // "updateTagPosition" with only "BBox" raises the serial number, and the face picture carries it.
    std::string const serial = f.rows("SELECT serial_number + 1 FROM faces WHERE faceid = 1");
    f.ok("updateTagPosition", R"({"FaceId": )" + F(1) + R"(, "BBox": [100, 100, 60, 60]})");
    EXPECT_EQ(f.rows("SELECT serial_number FROM faces WHERE faceid = 1"), serial);
    EXPECT_EQ(f.rows("SELECT serial_number FROM faces.face_extracted WHERE faceid = 1"), serial);

    // Refusals, before or after writes, leave every row.
    struct {
        char const* method;
        std::string args;
        char const* error;
    } const refused[] = {
        {"editFace", R"({"FaceId": )" + F(1) + R"(, "Box": [10, 10, 0, 5]})", "invalid box dimensions"},
        {"editFace", R"({"FaceId": )" + F(1) + R"(, "Box": [10, 10]})", "invalid box"},
        {"editFace", R"({"FaceId": )" + F(1) + R"(, "Tag": [5]})", "invalid tag"},
        {"editFace", R"({"FaceId": )" + F(99) + "}", "face not found"},
        {"newFace", R"({"ImageId": )" + I(10) + R"(, "Tag": [5]})", "invalid tag"},
        {"newFace", R"({"ImageId": )" + I(10) + R"(, "Box": []})", "must specify tag or box"},
        {"newFace", R"({"ImageId": )" + I(9) + R"(, "Tag": [1, 1]})",
         "image not found or has not been processed"},
        {"newFace", R"({"ImageId": )" + I(10) + R"(, "PersonId": )" + P(99) + R"(, "Tag": [1, 1]})",
         "person not found"},
        {"addPersonToPhoto", R"({"ImageId": )" + I(9) + R"(, "PersonId": )" + P(1) + "}",
         "image not found or has not been processed"},
        {"addPersonToPhoto", R"({"ImageId": )" + I(10) + R"(, "Tag": [5]})", "invalid tag"},
        {"addPersonToPhoto", R"({"ImageId": )" + I(10) + R"(, "BBox": [1, 2, 3]})", "BBoxTuple.size() >= 4"},
        {"updateTagPosition", R"({"FaceId": )" + F(1) + R"(, "Tag": [5]})", "invalid tag"},
        {"updateTagPosition", R"({"FaceId": )" + F(1) + "}", "insert or update called with no values set"},
        {"updateTagPosition", R"({"FaceId": )" + F(99) + R"(, "Tag": [1, 1]})", "face not found"},
        {"updateTagPosition", R"({"FaceId": )" + F(1) + R"(, "BBox": [1, 2, 3]})", "BBoxTuple.size() >= 4"},
    };
    for (auto const& c : refused) {
        std::string const before = all_rows(f);
        auto const [code, text] = f.call(c.method, c.args);
        EXPECT_TRUE(code != 0 && contains(text, c.error)) << c.method << " " << c.args << ": " << text;
        EXPECT_EQ(all_rows(f), before) << c.method << " " << c.args;
    }
    // Angles that no whole number of turns brings into range fail at once.
    for (char const* angle : {R"("1e300")", R"("nan")", "1e10", R"("inf")", R"("-4294967296")", R"("12x")"}) {
        std::string const before = all_rows(f);
        for (std::string const& args :
             {R"({"ImageId": )" + I(10) + R"(, "PersonId": )" + P(1) + R"(, "Box": [10, 10, 5, 5, )" + angle +
                  "]}",
              R"({"ImageId": )" + I(10) + R"(, "Box": [10, 10, 5, 5, )" + angle + "]}"}) {
            auto const [code, text] = f.call("newFace", args);
            EXPECT_TRUE(code != 0 && contains(text, "invalid box angle")) << args << ": " << text;
        }
        auto const [code, text] =
            f.call("editFace", R"({"FaceId": )" + F(1) + R"(, "Box": [10, 10, 5, 5, )" + angle + "]}");
        EXPECT_TRUE(code != 0 && contains(text, "invalid box angle")) << angle << ": " << text;
        EXPECT_EQ(all_rows(f), before) << angle;
    }
    // The largest accepted angle is stored in range.
    long long const big = new_face(R"({"ImageId": )" + I(10) + R"(, "PersonId": )" + P(1) +
                                   R"(, "Box": [10, 10, 5, 5, "2147483648"]})");
    EXPECT_EQ(f.rows("SELECT bbox_rotate BETWEEN 0 AND 360 FROM faces WHERE faceid = " + std::to_string(big)),
              "1\n");
}

} // namespace ui_faces_test
