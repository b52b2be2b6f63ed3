// A tracked face's overlap polygon and the window offset against numpy (tools/tracking_ref/polygon_check.py).

#include "core/detection/tracked_object.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

#include "core/general/exception.hpp"

namespace {

using tracking_test::run;
using tracking_test::temp_dir;

using point = Point_Generic<float>;

// Each number is preceded by a space, so points can be appended straight after a case's leading
// fields. The caller ends the line.
void write_points(std::ostream& out, Array<point> const& points) {
    for (point const& p : points)
        out << " " << p.x << " " << p.y;
}

// The reference's exit status; its messages name the failing cases.
int check(std::string const& cases) {
    // Both signs of failure count: any output is reported here with its text, and the exit status
    // is left for the caller to check.
    int status = 0;
    std::string const out =
        run(tracking_test::python + tracking_test::reference_dir + "polygon_check.py " + cases, status);
    EXPECT_EQ(out, "");
    return status;
}

TEST(Tracked_Object, PolygonIsTheTurnedWindowForEveryCaller) {
    temp_dir dir;
    std::ofstream out(dir / "cases.txt");
    // Nine significant digits are enough to restore any float exactly, so the script works on the
    // same values as the code under test.
    out << std::setprecision(9);
    int cases = 0;
    for (float scale : {0.5f, 1.0f, 1.75f, 3.0f})
        for (float roll : {-45.0f, -20.0f, 0.0f, 7.5f, 45.0f})
            for (float yaw : {-30.0f, 0.0f, 30.0f}) {
                Detected_Object detection;
                // The position changes with scale and roll, so each case has its own centre: scale
                // 0.5 and roll -45 give (125.25, 125.5).
                detection.x = 120.25f + 10.0f * scale;
                detection.y = 80.5f - roll;
                detection.scale_factor = scale;
                detection.roll = roll;
                detection.yaw = yaw;
                Tracked_Object const face(detection);
                // The factor -1 asks for the plain corners. With yaw at -30 or 30 a larger factor
                // could give five points, as BoundaryRoutineThresholds shows.
                Array<point> const polygon = face.get_polygon(-1.0f);
                ASSERT_EQ(polygon.size(), 4) << "scale " << scale << " roll " << roll << " yaw " << yaw;
                out << "polygon " << detection.x << " " << detection.y << " " << scale << " " << roll << " "
                    << yaw;
                write_points(out, polygon);
                out << "\n";
                ++cases;
            }
    // Closing flushes the stream; the script would otherwise read a truncated list of cases.
    out.close();
    // 4 scales x 5 rolls x 3 yaws. Guards against a loop that writes fewer cases, which the script
    // alone might accept.
    EXPECT_EQ(cases, 60);
    EXPECT_EQ(check(dir / "cases.txt"), 0);
}

TEST(Tracked_Object, PolygonOfAPitchedFaceIsUnimplemented) {
    Tracked_Object face;
    face.scale_factor = 1.0f;
    face.pitch = 5.0f;
    try {
        face.get_polygon(-1.0f);
        ADD_FAILURE() << "a polygon for pitch 5, expected ERR_UNIMPLEMENTED";
    } catch (Exception const& e) {
        EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
        // The message has to name to_vertices(), so the refusal must come from that routine and
        // not from another step that gives the same code.
        EXPECT_NE(std::string(e.what()).find("to_vertices()"), std::string::npos) << e.what();
    }
}

// The boundary routine returns the corners themselves below its thresholds and five points above them.
TEST(Tracked_Object, BoundaryRoutineThresholds) {
    Detected_Object detection;
    detection.x = 50.0f;
    detection.y = 60.0f;
    detection.scale_factor = 2.0f;
    Array<point> const corners = detection.to_vertices(24, 32);
    struct case_t {
        float yaw, factor;
        int points;
    };
    // The yaw limit is 5 degrees on either side and belongs to the upper range: 4.9 gives four
    // points, 5.0 gives five. A factor of 0.001 is still too small even at yaw 30, while 0.5 is
    // enough.
    case_t const cases[] = {{30.0f, -1.0f, 4}, {30.0f, 0.001f, 4}, {4.9f, 1.0f, 4}, {-4.9f, 2.0f, 4},
                            {30.0f, 0.5f, 5},  {-30.0f, 3.0f, 5},  {5.0f, 1.0f, 5}};
    for (case_t const& c : cases) {
        Array<point> const out = Detected_Object::boundary_from_vertices(corners, c.yaw, c.factor);
        EXPECT_EQ(out.size(), c.points) << "yaw " << c.yaw << " factor " << c.factor;
        if (c.points == 4) {
            // The same data pointer means that the corners come back as a shared array. A caller
            // that writes into the result also changes the corners it passed in.
            EXPECT_EQ(out.data(), corners.data()) << "yaw " << c.yaw << " factor " << c.factor;
        }
    }
}

TEST(Offset_Polygon, MovesAlongTheOutlinesOwnAxes) {
    temp_dir dir;
    std::ofstream out(dir / "cases.txt");
    out << std::setprecision(9);
    for (float roll : {-60.0f, 0.0f, 33.0f})
        for (float scale : {0.75f, 2.5f}) {
            Detected_Object detection;
            detection.x = 200.0f;
            detection.y = 150.0f;
            detection.scale_factor = scale;
            detection.roll = roll;
            Array<point> const outline = detection.to_vertices(32, 40);
            // The first element names std::pair to settle the element type; the bare braces after
            // it have no type of their own.
            for (auto [dx, dy] : {std::pair{0.0, 0.0}, {0.25, 0.0}, {0.0, -0.5}, {-0.3, 0.05}}) {
                Array<point> const moved = offset_polygon(outline, dx, dy);
                // A zero offset must return the corners unchanged to the last bit, so it is
                // compared here with exact equality as well as being sent to the script.
                if (dx == 0.0 && dy == 0.0)
                    for (int i = 0; i < 4; ++i) {
                        EXPECT_EQ(moved[i].x, outline[i].x);
                        EXPECT_EQ(moved[i].y, outline[i].y);
                    }
                // One case per line: the offset, the four corners before and the four after, 18
                // numbers in all. Three rolls, two scales and four offsets make 24 cases.
                out << "offset " << dx << " " << dy;
                write_points(out, outline);
                write_points(out, moved);
                out << "\n";
            }
        }
    out.close();
    EXPECT_EQ(check(dir / "cases.txt"), 0);
}

} // namespace
