// The face views and face pictures, called in process on a local session over a new library whose rows
// are written by raw SQL: kinds and ranks, the cluster locks of a session across calls, face counts,
// face and person pictures decoded by PIL, the persons waiting for review and the suspect threshold as
// the sqlite3 CLI reads it from the closed file.

#include "library_session_fixture.hpp"
#include "session_test_support.hpp"
#include "test_support.hpp"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace ui_face_views_test {

using session_test::at;
using session_test::text_of;

std::string F(long long n) {
    return std::to_string(n * 16 + 7);
}
std::string P(long long n) {
    return std::to_string(n * 16 + 9);
}
long long face_of(json::value const& id) {
    return (id.get<long long>() - 7) / 16;
}

bool contains(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

std::size_t occurrences(std::string const& text, std::string const& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The face numbers of a reply, in order; a face with "ClusterId" is marked with a trailing "c".
std::string faces_of(json::value const& reply) {
    std::string out;
    for (json::value const& o : reply.get<json::array>()) {
        json::object const& d = o.get<json::object>();
        if (!out.empty()) out += " ";
        out += std::to_string(face_of(at(d, "FaceId")));
        if (d.find(json::string("ClusterId")) != d.end()) out += "c";
    }
    return out;
}

// Photos 1 (2020, present), 2 (2021, present, hidden) and 3 (2019, file missing). Persons 1 "Ann Zed",
// 2 "bob Young", 3 unnamed, 4 "Sue" (suggested only). Faces:
//   1, 2: unknown, cluster 10, photo 1       3: unknown, cluster 11 alone, photo 2
//   4: suspect 4 (score 1.5), photo 1         5: person 1, photo 1       6: person 2, photo 3 (missing)
//   7: manual tag of person 3, photo 1        8: unknown, photo 3 (missing)
//   9: suspect 4 (score 2.5), photo 2         10: manual tag of person 1, photo 3 (missing)
struct views_library : library_session_fixture::library_session {
    views_library() {
        exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
             "add_date,"
             " processed, present, hidden) VALUES"
             " (1, 10, 'h1', 1000, 800, '20200101T000000', '20200101T000000', 2, 1, 0),"
             " (2, 10, 'h2', 1000, 800, '20210101T000000', '20200101T000000', 2, 1, 1),"
             " (3, 10, 'h3', 1000, 800, '20190101T000000', '20200101T000000', 2, 0, 0);"
             "INSERT INTO persons(personid, first_name, last_name, thumb_auto, dirty_sem) VALUES"
             " (1, 'Ann', 'Zed', 1, 1), (2, 'bob', 'Young', 1, 1), (3, NULL, NULL, 1, 1), (4, 'Sue', NULL, "
             "1, 1);"
             "INSERT INTO face_clusters(clusterid, face_count) VALUES (10, 2), (11, 1);"
             "INSERT INTO faces(faceid, imageid, personid, suspectid, suspect_conf, clusterid, dirty_sem) "
             "VALUES"
             " (1, 1, NULL, NULL, NULL, 10, 0), (2, 1, NULL, NULL, NULL, 10, 0), (3, 2, NULL, NULL, NULL, "
             "11, 0),"
             " (4, 1, NULL, 4, 1.5, NULL, 0), (5, 1, 1, NULL, NULL, NULL, 0), (6, 3, 2, NULL, NULL, NULL, 0),"
             " (7, 1, 3, NULL, NULL, NULL, NULL), (8, 3, NULL, NULL, NULL, NULL, 0),"
             " (9, 2, NULL, 4, 2.5, NULL, 0), (10, 3, 1, NULL, NULL, NULL, NULL);");
        open_sessions();
    }
    std::string view(std::string const& args) { return faces_of(ok("getFaceDetails", args)); }
    // The faces of a view as a sorted list, for views whose order is not defined.
    std::string view_set(std::string const& args) {
        std::vector<std::string> parts;
        std::string const text = view(args);
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find(' ', start);
            if (end == std::string::npos) end = text.size();
            parts.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        std::sort(parts.begin(), parts.end(),
                  [](std::string const& a, std::string const& b) { return std::stoll(a) < std::stoll(b); });
        std::string out;
        for (auto const& p : parts)
            out += (out.empty() ? "" : " ") + p;
        return out;
    }
};

// Kinds, ranks, selections and orders; each case says which faces come, in order where the order is
// defined by the keys.
TEST(FaceDetails, KindsSelectionsAndOrders) {
    views_library f;
    struct {
        std::string args;
        char const* faces;
        bool ordered;
    } const cases[] = {
        // Every face of a present photo, and the person (not manual) faces of missing photos; the
        // single-face cluster 11 loses its "ClusterId".
        {"{}", "1c 2c 3 4 5 6 7 9", false},
        {R"({"FaceTypes": ["person", "x", "unknown"], "Order": ["type", "cluster"]})", "5 6 1c 2c 3", true},
        {R"({"FaceTypes": ["manual"]})", "7", false},
        // Repeated names keep their later position: person 3, suspect 1.
        {R"({"FaceTypes": ["person", "suspect", "person"], "Order": ["type", "confidence", "personid"]})",
         "9 4 5 6", true},
        {R"({"FaceTypes": []})", "", true},
        {R"({"PersonIds": [)" + P(4) + "," + P(1) + "]}", "4 5 9", false},
        {R"({"PersonIds": [)" + P(1) + R"(], "FaceTypes": ["manual", "unknown"]})", "", false},
        {R"({"FaceIds": [)" + F(8) + "," + F(6) + "," + F(1) + "]}", "1 6", false},
        // A photo query leaves out person faces of missing photos.
        {R"({"Query": [{"hidden": false}], "FaceTypes": ["person", "unknown"]})", "1c 2c 5", false},
        {R"({"Query": [{"personid": )" + P(1) + "}]}", "1c 2c 4 5 7", false},
        {R"({"Order": ["-lastname", "imagedate"], "FaceTypes": ["person", "manual"]})", "7 5 6", true},
        {R"({"Order": ["firstname", "-imagedate"], "FaceTypes": ["person", "manual", "suspect"]})",
         "5 9 4 6 7", true},
        {R"({"Order": ["nosuch", "-confidence"], "FaceTypes": ["suspect"]})", "4 9", true},
    };
    for (auto const& c : cases) {
        f.log.clear();
        std::string const got = c.ordered ? f.view(c.args) : f.view_set(c.args);
        EXPECT_EQ(got, c.faces) << c.args;
    }
    f.log.clear();
    f.view(R"({"FaceTypes": ["person", "x", "unknown"]})");
    EXPECT_EQ(occurrences(f.logged(), "getFaceDetails: invalid face type 'x'"), 1u) << f.logged();
    f.view(R"({"Order": ["-nosuch"]})");
    EXPECT_TRUE(contains(f.logged(), "getFaceDetails: invalid ordering '-nosuch'")) << f.logged();
}

// The details of each kind: "SuspectIds" on unknown and suspect faces, "ImageId" null on a missing photo,
// "SN" and eyes only with "Details".
TEST(FaceDetails, DetailsByKind) {
    views_library f;
    json::value const reply = f.ok("getFaceDetails", R"({"FaceIds": [)" + F(4) + "," + F(6) + "]}");
    std::string const text = text_of(reply);
    EXPECT_TRUE(contains(text, R"("SuspectIds":[)" + P(4) + "]")) << text;
    EXPECT_TRUE(contains(text, R"("ImageId":null,"PersonId":)" + P(2))) << text;
    EXPECT_FALSE(contains(text, "SN")) << text;
    std::string const detailed =
        text_of(f.ok("getFaceDetails", R"({"FaceIds": [)" + F(1) + R"(], "Details": 2})"));
    EXPECT_TRUE(contains(detailed, R"("SN":0)")) << detailed;
    EXPECT_TRUE(contains(detailed, R"("FaceDimensions":null)")) << detailed;
    EXPECT_TRUE(contains(detailed, R"("SuspectIds":[])")) << detailed;
    // A remote session gets the run's id form for the suggested person.
    auto const [code, remote] = session_test::run(*f.remote, "getFaceDetails", R"({"FaceIds": [["f", 4]]})");
    EXPECT_EQ(code, 0) << remote;
    EXPECT_FALSE(contains(remote, P(4))) << remote;
    // Wrong types fail the call.
    for (char const* args : {R"({"Details": "1"})", R"({"FaceTypes": "person"})", R"({"Order": "type"})",
                             R"({"Query": {}})", R"({"FaceTypes": [1]})"})
        EXPECT_NE(f.call("getFaceDetails", args).first, 0) << args;
}

// Cluster locks: placed clusters keep their order when their sizes change, new clusters follow them; a
// single-face cluster keeps "ClusterId" only before the lock point; empty id lists touch no lock; the
// eleventh key drops the least recently used one.
TEST(FaceDetails, ClusterLocks) {
    views_library f;
    f.exec("DELETE FROM faces; INSERT INTO face_clusters(clusterid) VALUES (100), (101), (102), (103);"
           "INSERT INTO faces(faceid, imageid, clusterid, dirty_sem) VALUES"
           " (11, 1, 100, 0), (12, 1, 100, 0), (13, 1, 101, 0), (14, 1, 101, 0), (15, 1, 101, 0),"
           " (16, 1, 102, 0), (17, 1, NULL, 0);");
    std::string const locked = R"({"FaceTypes": ["unknown"], "Order": ["cluster"], "ClusterLock": "k"})";
    EXPECT_EQ(f.view(locked), "13c 14c 15c 11c 12c 16 17");
    f.exec("INSERT INTO faces(faceid, imageid, clusterid, dirty_sem) VALUES"
           " (18, 1, 100, 0), (19, 1, 100, 0), (20, 1, 100, 0), (21, 1, 103, 0), (22, 1, 103, 0), (23, 1, "
           "102, 0);");
    EXPECT_EQ(f.view(locked), "13c 14c 15c 11c 12c 18c 19c 20c 16c 23c 21c 22c 17");
    // Without the lock the sizes decide alone.
    EXPECT_EQ(f.view(R"({"FaceTypes": ["unknown"], "Order": ["cluster"]})"),
              "11c 12c 18c 19c 20c 13c 14c 15c 16c 23c 21c 22c 17");

    // A single-face cluster before the lock point keeps its cluster, after it loses it.
    f.exec("DELETE FROM faces; INSERT INTO faces(faceid, imageid, clusterid, dirty_sem) VALUES"
           " (31, 3, 100, 0), (32, 1, 101, 0), (33, 1, 101, 0), (34, 1, 102, 0);"
           "UPDATE images SET present = 1 WHERE imageid = 3");
    EXPECT_EQ(f.view(R"({"Order": ["imagedate", "cluster"], "ClusterLock": "single"})"), "31c 32c 33c 34");
    EXPECT_EQ(f.view(R"({"Order": ["imagedate", "cluster"]})"), "31 32c 33c 34");

    // "k", "single" and eight more keys make ten locks; "k" was used least recently.
    f.log.clear();
    for (int i = 0; i < 8; ++i)
        f.view(R"({"FaceTypes": [], "ClusterLock": )" + std::to_string(i) + "}");
    EXPECT_FALSE(contains(f.logged(), "erasing cluster lock")) << f.logged();
    // Empty id lists end the call before the lock: "k" stays the oldest.
    EXPECT_EQ(f.view(R"({"FaceIds": [], "ClusterLock": "k"})"), "");
    EXPECT_EQ(f.view(R"({"PersonIds": [], "ClusterLock": "k"})"), "");
    f.view(R"({"FaceTypes": [], "ClusterLock": {"new": 1}})");
    EXPECT_TRUE(contains(f.logged(), R"(erasing cluster lock: "k")")) << f.logged();
    EXPECT_EQ(occurrences(f.logged(), "erasing cluster lock"), 1u) << f.logged();
}

// About 2,000 faces of every kind and a hundred random calls, replayed in order by an independent reading
// of the rules (tools/face_details_oracle.py), which also keeps the session's cluster locks across calls.
TEST(FaceDetails, AgreesWithOracle) {
    std::string const tool = std::string(VL_SOURCE_DIR) + "/tools/face_details_oracle.py";
    for (char const* seed : {"1", "2"}) {
        library_session_fixture::library_session f(applog::log_level::info);
        db_test::run_result const generated = db_test::run({"/usr/bin/python3", tool, "gen", seed});
        ASSERT_EQ(generated.status, 0) << generated.out;
        json::object const library = json::decode_json(json::string(generated.out)).get<json::object>();
        std::string sql;
        for (json::value const& statement : at(library, "sql").get<json::array>())
            sql += statement.get<json::string>().str() + ";\n";
        f.exec(sql);
        f.open_sessions();
        json::array results;
        for (json::value const& call : at(library, "calls").get<json::array>()) {
            json::array const& c = call.get<json::array>();
            std::string const method = c[0].get<json::string>().str();
            auto const [code, reply] = f.call(method, text_of(c[1]));
            ASSERT_EQ(code, 0) << method << " " << text_of(c[1]) << ": " << reply;
            results.push_back(json::value(json::array{c[0], c[1], json::decode_json(json::string(reply))}));
        }
        std::filesystem::path const results_file = f.folder.path() / "results.json";
        {
            std::FILE* out = std::fopen(results_file.c_str(), "w");
            ASSERT_TRUE(out);
            std::string const text = text_of(json::value(results));
            std::fwrite(text.data(), 1, text.size(), out);
            std::fclose(out);
        }
        // The oracle reads a copy: the open library keeps its file locked, and every commit is in it.
        std::filesystem::path const copy = f.folder.path() / "copy.db";
        std::filesystem::copy_file(f.folder.path() / "lib" / "Vellumo Data" / "library.db", copy);
        db_test::run_result const checked =
            db_test::run({"/usr/bin/python3", tool, "check", copy.string(), results_file.string()});
        EXPECT_EQ(checked.status, 0) << "seed " << seed << ":\n" << checked.out;
    }
}

// Counts by kind, split by "Hidden".
TEST(FaceCounts, ItemsAndHidden) {
    views_library f;
    std::string const items = R"("Items": ["faces", "unknown", "suspect", "confirmed", "manual", "other"])";
    struct {
        std::string hidden;
        char const* reply;
    } const cases[] = {
        // unknown 1, 2, 3; suspect 4, 9; confirmed 5, 6; manual 7.
        {"", "[8,3,2,2,1,null]"},
        {R"(, "Hidden": false)", "[6,2,1,2,1,null]"},
        {R"(, "Hidden": true)", "[2,1,1,0,0,null]"},
        {R"(, "Hidden": null)", "[8,3,2,2,1,null]"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(text_of(f.ok("facesCounts", "{" + items + c.hidden + "}")), c.reply) << c.hidden;
    for (char const* args : {R"({"Items": ["faces"], "Hidden": 1})", R"({})", R"({"Items": "faces"})"})
        EXPECT_NE(f.call("facesCounts", args).first, 0) << args;
}

TEST(FaceDetails, SetEyeCoordinatesAlwaysFails) {
    views_library f;
    auto const [code, text] = f.call("setEyeCoordinates", "{}");
    EXPECT_NE(code, 0);
    EXPECT_TRUE(contains(text, "cannot set eye coordinates with visimark")) << text;
    auto const [remote_code, remote_text] = session_test::run(*f.remote, "setEyeCoordinates", "{}");
    EXPECT_EQ(remote_code, 2) << remote_text;
}

// ----- pictures, review and the threshold

// PIL's view of a JPEG: "width height".
std::string jpeg_size(json::binary const& jpeg) {
    db_test::run_result const r = db_test::run(
        {"/usr/bin/python3", "-c",
         "import sys, io; from PIL import Image; im = Image.open(io.BytesIO(sys.stdin.buffer.read())); "
         "im.load(); print(im.format, im.size[0], im.size[1])"},
        std::string(jpeg.begin(), jpeg.end()));
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

// A reply as the handler gives it, without the JSON text's base64 for bytes.
json::object picture(library_session_fixture::library_session& f, std::string const& args) {
    return f.local->dispatch_call(json::string("getFace"), session_test::args_of(args), {})
        .to_value()
        .get<json::object>();
}

struct pictures_library : views_library {
    pictures_library() {
        // Face 5's stored picture (serial 0), 60 x 40; person 3 has a stored thumbnail, person 2 none.
        db_test::run_result const r =
            db_test::run({"/usr/bin/python3", "-c",
                          "import sys, io; from PIL import Image; b = io.BytesIO(); "
                          "Image.new('RGB', (60, 40), (200, 30, 30)).save(b, 'JPEG'); "
                          "sys.stdout.write(b.getvalue().hex())"});
        EXPECT_EQ(r.status, 0) << r.out;
        hex = r.out;
        exec("INSERT INTO faces.face_extracted(faceid, serial_number, extracted_face) VALUES (5, 0, x'" +
             hex +
             "');"
             "UPDATE persons SET thumbid = 5 WHERE personid = 1;"
             "UPDATE persons SET thumb_jpeg = x'" +
             hex + "' WHERE personid = 3;");
    }
    std::string hex;
};

TEST(FacePictures, FaceAndPersonPictures) {
    pictures_library f;
    struct {
        std::string args;
        char const* size; // empty: the call fails with `error`
        char const* error = "";
    } const cases[] = {
        {R"({"FaceId": )" + F(5) + "}", "JPEG 60 40\n"},
        {R"({"FaceId": )" + F(5) + R"(, "PersonId": )" + P(99) + "}", "JPEG 60 40\n"},
        {R"({"FaceId": )" + F(5) + R"(, "Width": null})", "JPEG 60 40\n"},
        {R"({"FaceId": )" + F(5) + R"(, "MaxWidth": 30})", "JPEG 30 20\n"},
        {R"({"PersonId": )" + P(1) + R"(, "MaxWidth": 30})", "JPEG 30 20\n"},
        {R"({"PersonId": )" + P(3) + R"(, "MaxWidth": 10})", "JPEG 60 40\n"},
        {R"({"PersonId": )" + P(2) + "}", "", "thumbnail for person not found"},
        {R"({"PersonId": )" + P(99) + "}", "", "person not found"},
        {R"({"FaceId": )" + F(99) + "}", "", "face not found"},
        // A null "FaceId" still names the face: the id parser refuses it.
        {R"({"FaceId": null, "PersonId": )" + P(1) + "}", "", "null"},
        {"{}", "", "must provide either FaceId or PersonId"},
    };
    for (auto const& c : cases) {
        auto const [code, text] = f.call("getFace", c.args);
        if (!*c.size) {
            EXPECT_NE(code, 0) << c.args;
            EXPECT_TRUE(contains(text, c.error)) << c.args << ": " << text;
            continue;
        }
        ASSERT_EQ(code, 0) << c.args << ": " << text;
        json::object const reply = picture(f, c.args);
        EXPECT_EQ(text_of(at(reply, "Content-Type")), R"("image/jpeg")");
        EXPECT_EQ(text_of(at(reply, "Cache-Control")), R"("max-age=36000, public")");
        json::binary const jpeg = at(reply, "Content").get<json::binary>();
        EXPECT_EQ(at(reply, "Content-Length").get<long long>(), static_cast<long long>(jpeg.size()));
        EXPECT_EQ(jpeg_size(jpeg), c.size) << c.args;
    }
    // The stored thumbnail goes out byte for byte.
    json::object const stored = picture(f, R"({"PersonId": )" + P(3) + R"(, "MaxWidth": 10})");
    json::binary const jpeg = at(stored, "Content").get<json::binary>();
    std::string hex;
    for (unsigned char b : jpeg) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    EXPECT_EQ(hex, f.hex);
}

TEST(FaceReview, UnreviewedIdentities) {
    views_library f;
    f.exec("UPDATE faces SET suspectid = 2, suspect_conf = 1 WHERE faceid = 1");
    EXPECT_EQ(text_of(f.ok("getUnreviewedIdentities")), "[" + P(2) + "," + P(4) + "]");
    f.exec("UPDATE faces SET suspectid = NULL");
    EXPECT_EQ(text_of(f.ok("getUnreviewedIdentities")), "[]");
    EXPECT_EQ(session_test::run(*f.remote, "getUnreviewedIdentities", "{}").first, 0);
}

// The threshold as the sqlite3 CLI reads the closed file: what is stored and which suggestions stay.
TEST(FaceReview, RecognitionParameters) {
    struct {
        char const* args;
        char const* stored;      // the stored threshold, "-" when none
        char const* suggestions; // faceid|suspectid|suspect_conf of the faces with a suggestion
    } const cases[] = {
        {R"({"SuspectThreshold": 1.005})", "-", "4|4|1.5\n9|4|2.5\n"},
        {R"({"SuspectThreshold": "2"})", "-", "4|4|1.5\n9|4|2.5\n"},
        {R"({})", "-", "4|4|1.5\n9|4|2.5\n"},
        {R"({"SuspectThreshold": 10})", "10", ""},
        {R"({"SuspectThreshold": 2})", "2", "9|4|2.5\n"},
        // Lowered below every score: faces without a suggestion get their best candidate.
        {R"({"SuspectThreshold": -3})", "0", "1|2|0.5\n4|4|1.5\n9|4|2.5\n"},
    };
    for (auto const& c : cases) {
        std::filesystem::path file;
        {
            views_library f;
            f.exec("INSERT INTO face_suspects(faceid, personid, vmk_score) VALUES (1, 2, 0.5), (4, 4, 1.5), "
                   "(9, 4, 2.5)");
            json::value const status =
                f.local->dispatch_call(json::string("getRecognitionStatus"), {}, {}).to_value();
            EXPECT_EQ(text_of(status),
                      R"({"SuspectThreshold":1,"SuspectThresholdDefault":1,"SuspectThresholdMax":4,)"
                      R"("SuspectThresholdMin":0})");
            for (char const* key : {"SuspectThreshold", "SuspectThresholdDefault"})
                EXPECT_EQ(at(status.get<json::object>(), key).kind(), json::kind::real) << key;
            EXPECT_EQ(text_of(f.ok("setRecognitionParameters", c.args)), "null") << c.args;
            file = f.folder.path() / "lib" / "Vellumo Data" / "library.db";
            std::filesystem::path const keep =
                f.folder.path().parent_path() / (f.folder.path().filename().string() + "-threshold.db");
            f.local.reset();
            f.remote.reset();
            f.db = dba::db_sqlite();
            f.lib.reset();
            Data::LibDB::close();
            std::filesystem::copy_file(file, keep, std::filesystem::copy_options::overwrite_existing);
            file = keep;
        }
        std::string const stored =
            db_test::cli(file.string(), "SELECT coalesce((SELECT val FROM config_vars WHERE name = "
                                        "'recognition/suspect_threshold'), '-');");
        EXPECT_EQ(stored, c.stored) << c.args;
        std::string suggestions =
            db_test::cli(file.string(), "SELECT faceid, suspectid, suspect_conf FROM faces "
                                        "WHERE suspectid IS NOT NULL ORDER BY faceid;");
        if (!suggestions.empty()) suggestions += "\n";
        EXPECT_EQ(suggestions, c.suggestions) << c.args;
        std::filesystem::remove(file);
    }
}

} // namespace ui_face_views_test
