// The json form of a face: geometry as stored, eyes in the face image, label point, box and corners on
// the photo as the user sees it; keys only for the columns a query selected. The written text is read
// back by Python's json module.

#include <gtest/gtest.h>

#include <string>

#include "Data/Lib_FacesImages.hpp"
#include "FacesTestSupport.hpp"
#include "test_support.hpp"
#include "json/encode.hpp"

namespace face_details_test_cases {

namespace {

using lib_test::exec;

using Data::Lib::FaceId;
using Data::Lib::FacesImages;

std::string text_of(json::value const& v) {
    return std::string(json::encode_json(v));
}

struct FaceDetails : ::testing::Test, faces_test::fixture {
    // Faces (on photo 1 unless said): 1 box centre (100, 100) 60 x 80, no label point; 2 box 50 x 50
    // at (100, 100), face image 100 x 100, eyes (90, 95) and (110, 95); 3 eyes NULL, face size set;
    // 4 like 1 on photo 3, which is not present; 5 a zero-sized box with eyes; 6 box turned by 10
    // degrees with a label point, on photo 2 whose edits turn it a quarter.
    void SetUp() override {
        exec(lib.db,
             "UPDATE images SET manipulations = '[{\"rotate\":90}]' WHERE imageid = 2;"
             "INSERT INTO faces(faceid, imageid, personid, tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h,"
             " bbox_rotate, left_eye_x, left_eye_y, right_eye_x, right_eye_y, face_width, face_height,"
             " serial_number) VALUES"
             " (1, 1, 1, NULL, NULL, 100, 100, 60, 80, 0.0, NULL, NULL, NULL, NULL, NULL, NULL, 2),"
             " (2, 1, NULL, NULL, NULL, 100, 100, 50, 50, 0.0, 90.0, 95.0, 110.0, 95.0, 100, 100, 0),"
             " (3, 1, NULL, 7, 8, 100, 100, 50, 50, NULL, NULL, NULL, NULL, NULL, 100, 100, 0),"
             " (4, 3, NULL, NULL, NULL, 100, 100, 60, 80, 0.0, 1.5, 2.5, 3.5, 4.5, 10, 10, 0),"
             " (5, 1, NULL, NULL, NULL, 100, 100, 0, 50, 0.0, 90.0, 95.0, 110.0, 95.0, 100, 100, 0),"
             " (6, 2, NULL, 20, 30, 100, 100, 40, 40, 10.0, NULL, NULL, NULL, NULL, NULL, NULL, 1);");
    }
    json::object details(long long face, int flags, bool integer_ids = true) {
        dba::shared_transaction t(lib.db);
        FacesImages fi(lib.db);
        EXPECT_EQ(dba::query(fi.face_details_columns(flags), fi.faceid == FaceId(face)), 1u);
        return fi.compute_face_details(integer_ids);
    }
    static std::string key(json::object const& o, char const* k) {
        auto it = o.find(json::string(k));
        return it == o.end() ? "absent" : text_of(it->second);
    }
};

TEST_F(FaceDetails, StoredAndShownGeometry) {
    struct row {
        long long face;
        char const* key;
        char const* want;
    };
    row const rows[] = {
        {1, "FaceId", "23"},
        {1, "ImageId", "21"},
        {1, "PersonId", "25"},
        {1, "SN", "2"},
        {1, "RawTag", "[110,60]"},
        {1, "ImageTag", "[110,60]"},
        {1, "ImageTopLeft", "[70,60]"},
        {1, "ImageTopRight", "[130,60]"},
        {1, "ImageBottomLeft", "[70,140]"},
        {1, "ImageBottomRight", "[130,140]"},
        {1, "RawBox", "[100,100,60,80,0]"},
        {1, "ImageBox", "[100,100,60,80,0]"},
        {1, "FaceDimensions", "null"},
        {1, "FaceLeftEye", "absent"},
        {1, "ImageLeftEye", "null"},
        {2, "FaceDimensions", "[100,100]"},
        {2, "FaceLeftEye", "[30,40]"},
        {2, "FaceRightEye", "[70,40]"},
        {2, "ImageLeftEye", "[90,95]"},
        {2, "PersonId", "null"},
        {3, "FaceLeftEye", "null"},
        {3, "FaceRightEye", "null"},
        {3, "ImageLeftEye", "null"},
        {3, "RawTag", "[7,8]"},
        {3, "RawBox", "[100,100,50,50,0]"},
        {4, "ImageId", "null"},
        {4, "RawTag", "absent"},
        {4, "RawBox", "absent"},
        {4, "ImageTopLeft", "absent"},
        {4, "ImageLeftEye", "absent"},
        {4, "FaceDimensions", "[10,10]"},
        {5, "FaceDimensions", "[100,100]"},
        {5, "FaceLeftEye", "null"},
        {5, "FaceRightEye", "null"},
        {6, "RawBox", "[100,100,40,40,10]"},
    };
    // The JSON writer writes a whole real without ".0": the kinds are checked on the values.
    for (row const& c : rows)
        EXPECT_EQ(key(details(c.face, 3), c.key), c.want) << "face " << c.face << " key " << c.key;
    json::object const one = details(1, 3), two = details(2, 3);
    json::array const& raw_box = one[json::string("RawBox")].get<json::array>();
    EXPECT_TRUE(raw_box[3].is_type<long long>() && raw_box[4].is_type<double>())
        << "four integers and a real";
    json::array const& eye = two[json::string("FaceLeftEye")].get<json::array>();
    EXPECT_TRUE(eye[0].is_type<double>() && eye[1].is_type<double>());
    json::array const& image_eye = two[json::string("ImageLeftEye")].get<json::array>();
    EXPECT_TRUE(image_eye[0].is_type<long long>());
    // The box on the edited photo turns with the photo's own edits.
    json::object const turned = details(6, 3);
    json::array const& box = turned[json::string("ImageBox")].get<json::array>();
    ASSERT_EQ(box.size(), 5u);
    EXPECT_EQ(box[4], json::value(100.0));
    EXPECT_EQ(box[2], json::value(40));
}

// Keys come only with the columns selected; flags 0 or below select the five base columns.
TEST_F(FaceDetails, KeysFollowTheSelectedColumns) {
    for (int flags : {0, -1}) {
        json::object const o = details(1, flags);
        EXPECT_EQ(o.size(), 3u) << "FaceId, ImageId and PersonId only";
        EXPECT_EQ(key(o, "RawBox"), "absent");
        EXPECT_EQ(key(o, "ImageTopLeft"), "absent");
    }
    json::object const eyes_only = details(1, 2);
    EXPECT_EQ(key(eyes_only, "ImageBox"), "absent");
    EXPECT_EQ(key(eyes_only, "FaceDimensions"), "null");
    EXPECT_EQ(key(eyes_only, "ImageLeftEye"), "null");
    json::object const run_form = details(1, 0, false);
    EXPECT_EQ(key(run_form, "FaceId"), text_of(FaceId::to_json(FaceId(1))));
}

TEST_F(FaceDetails, CornersOnTheEditedPhoto) {
    FacesImages fi(lib.db);
    CvPoint tl = cvPoint(-1, -1), tr = tl, bl = tl, br = tl;
    ASSERT_EQ(dba::query(fi.face_details_columns(1), fi.faceid == FaceId(1)), 1u);
    EXPECT_TRUE(fi.processed_corners(json::array(), tl, tr, bl, br));
    EXPECT_EQ(text_of(Data::Lib::json_value(tl)) + text_of(Data::Lib::json_value(br)), "[70,60][130,140]");
    exec(lib.db, "UPDATE faces SET bbox_w = NULL WHERE faceid = 1;");
    tl = cvPoint(-1, -1);
    ASSERT_EQ(dba::query(fi.face_details_columns(1), fi.faceid == FaceId(1)), 1u);
    EXPECT_FALSE(fi.processed_corners(json::array(), tl, tr, bl, br));
    EXPECT_EQ(tl.x, -1) << "outputs untouched";
}

// Python's json module reads the written text back to the same numbers.
TEST_F(FaceDetails, PythonReadsTheText) {
    json::array all{json::value(details(1, 3)), json::value(details(2, 3)),
                    Data::Lib::json_value(cvPoint2D32f(0.1f, 2.0f)), Data::Lib::json_value(cvSize(640, 480))};
    std::string const text = text_of(json::value(all));
    EXPECT_NE(text.find("[0.10000000149011612,2]"), std::string::npos) << text;
    json::array const& point = all[2].get<json::array>();
    EXPECT_TRUE(point[0].is_type<double>() && point[1].is_type<double>()) << "reals, the float widened";
    auto const r = db_test::run(
        {"python3", "-c",
         "import json, sys\n"
         "a = json.load(sys.stdin)\n"
         "assert a[0]['RawTag'] == [110, 60], a[0]\n"
         "assert a[0]['RawBox'] == [100, 100, 60, 80, 0.0]\n"
         "assert a[0]['ImageBottomRight'] == [130, 140]\n"
         "assert a[1]['FaceLeftEye'] == [30.0, 40.0] and a[1]['FaceDimensions'] == [100, 100]\n"
         "assert a[2] == [0.10000000149011612, 2.0] and a[2][0] == float.fromhex('0x1.99999ap-4')\n"
         "assert a[3] == [640, 480]\n"
         "print('ok')\n"},
        text, true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "ok\n");
}

} // namespace

} // namespace face_details_test_cases
