// Detections: the shift rule, window corners against OpenCV's rotated rectangles, the boundary polygon,
// the quality score, model names and categories, the pitch refusals, the upright crop against OpenCV's
// affine warp, the dictionary and DATA forms, the printed line and the yaw sectors.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/detection/detected_object.hpp"
#include "core/detection/model_category.hpp"
#include "core/detection/pose_determination.hpp"
#include "core/general/exception.hpp"
#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/memory_io.hpp"
#include "reference.hpp"

namespace {

using point = Point_Generic<float>;

// A detection built here holds just position, scale, yaw and roll. The remaining members keep
// their defaults, among them confidence 0, pitch 0, category 0 and a width and height of -1.
Detected_Object at(float x, float y, float scale, float yaw = 0.0f, float roll = 0.0f) {
    Detected_Object d;
    d.x = x, d.y = y, d.scale_factor = scale, d.yaw = yaw, d.roll = roll;
    return d;
}

// The message of what the call raises. A compiler cache that rewrites source paths relative to the build
// folder leaves "../" steps before the path below the project root; they are dropped.
std::string message_of(auto call) {
    try {
        call();
    } catch (Exception const& e) {
        // Messages end in the pattern "in function f() at path:line", so the path starts four
        // characters after the first " at ". The loop strips repeated steps: " at
        // ../../production/x.cpp:5" becomes " at production/x.cpp:5". Without this the exact
        // comparisons below would depend on where the build folder lies.
        std::string text = e.what();
        auto const at = text.find(" at ");
        if (at != std::string::npos)
            while (text.compare(at + 4, 3, "../") == 0)
                text.erase(at + 4, 3);
        return text;
    }
    // Reached when the call returns normally. An exception of another type is not caught above and
    // leaves through this helper, so the test fails by itself.
    return "nothing raised";
}

TEST(DetectedObject, ShiftFractionFollowsTheYawAndRollRules) {
    struct shift_case {
        float yaw, roll, k;
    };
    // With roll 0 the expected k is -0.6 x yaw / 90: yaw 70 gives -0.466667 and yaw -30 gives 0.2.
    // A roll of 5 at yaw 70 halves that to -0.233333. Negating both angles negates k, as the pairs
    // (55, -10) and (-55, 10) show.
    shift_case const cases[] = {
        {90, 0, -0.6f},      {-30, 0, 0.2f},       {55, -10, -0.264815f}, {70, 5, -0.233333f},
        {70, 0, -0.466667f}, {-55, 10, 0.264815f}, {0, 0, 0.0f},
    };
    for (auto const& c : cases) {
        point const f = at(0, 0, 1, c.yaw, c.roll).get_shift_fraction();
        EXPECT_NEAR(f.x, c.k, 1e-6) << "yaw " << c.yaw << " roll " << c.roll;
        // The vertical fraction does not depend on the pose, so it is compared exactly in each
        // case.
        EXPECT_EQ(f.y, 0.05f);
    }
    // The fractions count in windows of 32 x 40 times the scale. At scale 3 the height is 120, so
    // y moves by 0.05 x 120 = 6, from 20 to 26, while x stays because yaw 0 gives k = 0.
    point const p = at(10, 20, 3).get_shifted_position();
    EXPECT_FLOAT_EQ(p.x, 10.0f);
    EXPECT_FLOAT_EQ(p.y, 26.0f);
    // 32 x 1.5 = 48 and 40 x 1.5 = 60. The object's own width and height are still -1 here, so the
    // size cannot come from them.
    point const w = at(0, 0, 1.5f).get_window_size();
    EXPECT_EQ(w.x, 48.0f);
    EXPECT_EQ(w.y, 60.0f);
}

TEST(DetectedObject, VerticesAreTheCornersOfOpenCvsRotatedRectangle) {
    // Half of 32 x 40 is 16 x 20, hence 84 to 116 and 80 to 120. This case also fixes the corner
    // order: top left, top right, bottom right, bottom left, with y growing downwards. Code that
    // indexes the corners relies on it.
    Array<point> const upright = at(100, 100, 1).to_vertices(32, 40);
    point const expected[4] = {{84, 80}, {116, 80}, {116, 120}, {84, 120}};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(upright[i], expected[i]) << "corner " << i;

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> roll(-180, 180), scale(0.25f, 6.0f), pos(-50, 200);
    for (int n = 0; n < 200; ++n) {
        // C++ leaves open the order in which these arguments draw from the generator, so another
        // compiler may build other boxes. That does no harm, since both sides are computed from
        // the same d.
        Detected_Object const d = at(pos(rng), pos(rng), scale(rng), 0, roll(rng));
        Array<point> const ours = d.to_vertices(32, 40);
        cv::Point2f theirs[4];
        // OpenCV's angle turns clockwise in an image whose y axis points down. A positive roll
        // turns the other way, so the sign is flipped.
        cv::RotatedRect({d.x, d.y}, {32 * d.scale_factor, 40 * d.scale_factor}, -d.roll).points(theirs);
        for (int i = 0; i < 4; ++i) {
            // OpenCV starts its corner list at a different corner, so ours are looked up among the
            // four instead of being compared by index.
            bool found = false;
            for (auto const& t : theirs)
                found = found || (std::fabs(t.x - ours[i].x) < 1e-4f && std::fabs(t.y - ours[i].y) < 1e-4f);
            EXPECT_TRUE(found) << "corner " << i << " (" << ours[i].x << ", " << ours[i].y << ") of roll "
                               << d.roll << " scale " << d.scale_factor << " is no corner of OpenCV's box";
        }
    }
}

TEST(DetectedObject, BoundaryGetsAPointedSideOnlyForTurnedFaces) {
    struct boundary_case {
        float yaw, extent;
        int points;
    };
    // Yaw 4.99 and extent 0.0019 each keep the polygon at four points, although the other value in
    // the row would allow a fifth. A negative extent also leaves four, and the sign of the yaw has
    // no influence on the count.
    boundary_case const cases[] = {
        {0, 0.5f, 4},  {4.99f, 0.5f, 4}, {30, 0.0019f, 4}, {30, -1, 4},
        {30, 0.5f, 5}, {-30, 0.5f, 5},   {80, 3, 5},
    };
    for (auto const& c : cases) {
        Detected_Object const d = at(200, 200, 2, c.yaw);
        // The style flag changes the polygon's measures but not its number of points, so both
        // styles must give the same count.
        EXPECT_EQ(d.get_boundary(false, c.extent).size(), c.points)
            << "yaw " << c.yaw << " extent " << c.extent;
        EXPECT_EQ(d.get_boundary(true, c.extent).size(), c.points)
            << "yaw " << c.yaw << " extent " << c.extent;
    }

    // At |yaw| 30, s = sqrt(25 / 70); the fifth point lies (0.5 + s v) W from the centre line on the side of
    // the yaw's sign, v = 0.25 and W the polygon's top width.
    double const s = std::sqrt(25.0 / 70.0);
    // Checks the constant that the rest of the test builds on: 25 / 70 = 0.357143, whose root is
    // 0.597614.
    EXPECT_NEAR(s, 0.597614, 1e-6);
    for (float yaw : {30.0f, -30.0f}) {
        Array<point> const b = at(200, 200, 1, yaw).get_boundary(false, 0.5f);
        // The points run clockwise from the top left. For a positive yaw the tip comes between top
        // right (1) and bottom right (3), so it has index 2. For a negative yaw it follows the
        // bottom left (3) and closes the polygon as index 4.
        int const tip = yaw > 0 ? 2 : 4;
        int const near_corner = yaw > 0 ? 0 : 1; // the corner on the other side stays where it was
        // The corner on the tip's side is drawn in by s x 0.25 = 0.1494 of the top width, so the
        // visible edge is 0.8506 W. Dividing by that factor gives back the full W, and half of it
        // from the unmoved corner gives the centre line.
        float const top_width = std::fabs(b[1].x - b[0].x) / float(1.0 - s * 0.25);
        float const mid_x = yaw > 0 ? b[0].x + top_width / 2 : b[1].x - top_width / 2;
        // With the numbers above the tip must lie (0.5 + 0.1494) W = 0.6494 W from the centre
        // line, which is outside the 0.5 W where the plain edge would be.
        float const expected = float(yaw > 0 ? 1 : -1) * float(0.5 + s * 0.25) * top_width;
        EXPECT_NEAR(b[tip].x - mid_x, expected, 1e-3) << "yaw " << yaw;
        EXPECT_TRUE(yaw > 0 ? b[tip].x > b[near_corner].x : b[tip].x < b[near_corner].x);
    }
}

// Random positions, scales, yaws, rolls, both styles and profile extents against the rules written apart
// in double precision.
TEST(DetectedObject, BoundaryAgreesWithTheReference) {
    std::mt19937 rng(21103);
    std::uniform_real_distribution<float> pos(0, 300), scale(0.5f, 4), yaw(-90, 90), roll(-40, 40),
        extent(-0.5f, 2.5f);
    std::vector<Detected_Object> cases;
    std::vector<std::pair<bool, float>> options;
    std::ostringstream input;
    for (int n = 0; n < 300; ++n) {
        // A tenth of the cases are exactly frontal, a value that a continuous random draw would
        // hardly hit.
        Detected_Object d = at(pos(rng), pos(rng), scale(rng), n % 10 == 0 ? 0.0f : yaw(rng), roll(rng));
        if (n % 7 == 0) d.roll = 0;
        // This line must come last because it overrides the two before it: n = 77 first gets roll
        // 0 and then ends with yaw 70 and roll -8.
        if (n % 11 == 0) d.yaw = 70, d.roll = -8; // the second shift rule
        bool const style = n % 2 == 1;
        float const e = n % 5 == 0 ? 0.5f : extent(rng);
        cases.push_back(d);
        options.emplace_back(style, e);
        // One line per case with seven values in the order x, y, scale, yaw, roll, style, extent.
        // The script depends on that order, so a change here needs the same change in boundary.py.
        input << detection_test::exact(d.x) << " " << detection_test::exact(d.y) << " "
              << detection_test::exact(d.scale_factor) << " " << detection_test::exact(d.yaw) << " "
              << detection_test::exact(d.roll) << " " << (style ? 1 : 0) << " " << detection_test::exact(e)
              << "\n";
    }
    detection_test::temp_folder folder;
    // The stream is a temporary that is destroyed at the end of this statement. That flushes and
    // closes the file before the script opens it.
    std::ofstream(folder.file("cases.txt")) << input.str();
    detection_test::run_result const ref =
        detection_test::run_reference("boundary.py", {folder.file("cases.txt")});
    ASSERT_EQ(ref.status, 0);
    std::istringstream lines(ref.out);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "the reference stopped at case " << n;
        // The reference answers with one line per case, holding x and y of the points in turn. A
        // four-point polygon thus gives eight numbers and a five-point one gives ten.
        std::istringstream numbers(line);
        std::vector<float> expected;
        for (float v; numbers >> v;)
            expected.push_back(v);
        Array<point> const ours = cases[n].get_boundary(options[n].first, options[n].second);
        // Has to be a fatal check, because the loop below indexes the expected values by our point
        // count.
        ASSERT_EQ(std::size_t(ours.size()) * 2, expected.size()) << "case " << n;
        for (int i = 0; i < ours.size(); ++i) {
            EXPECT_NEAR(ours[i].x, expected[std::size_t(2 * i)], 1e-4) << "case " << n << " point " << i;
            EXPECT_NEAR(ours[i].y, expected[std::size_t(2 * i + 1)], 1e-4) << "case " << n << " point " << i;
        }
    }
}

TEST(DetectedObject, BoundaryOfAnUprightFrontalFaceIsTheShiftedShrunkWindow) {
    // Style 0: shrink 0.95 about the centre, keep the height, move down by 0.05 of it.
    Array<point> const b = at(100, 100, 1).get_boundary(false, 0);
    // 32 x 0.95 = 30.4 gives 15.2 to either side of 100. The height becomes 40 x 0.95 = 38 and the
    // centre moves to 100 + 0.05 x 38 = 101.9, so y runs from 82.9 to 120.9.
    point const expected[4] = {{84.8f, 82.9f}, {115.2f, 82.9f}, {115.2f, 120.9f}, {84.8f, 120.9f}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(b[i].x, expected[i].x, 1e-4) << "point " << i;
        EXPECT_NEAR(b[i].y, expected[i].y, 1e-4) << "point " << i;
    }
    // Style 1, frontal: shrink 0.8, height cut to 0.8, moved down by 0.15 of the height.
    Array<point> const c = at(100, 100, 1).get_boundary(true, 0);
    EXPECT_NEAR(c[0].x, 87.2f, 1e-4);
    EXPECT_NEAR(c[1].x, 112.8f, 1e-4);
    // The shrink takes the height from 40 to 32 and the cut takes it to 25.6. The centre then lies
    // at 100 + 0.15 x 25.6 = 103.84.
    float const h = 32.0f * 0.8f;
    EXPECT_NEAR(c[3].y - c[0].y, h, 1e-4);
    EXPECT_NEAR((c[0].y + c[3].y) / 2, 100.0f + 0.15f * h, 1e-4);
}

TEST(DetectedObject, QualityRanksBySizeAndConfidenceAndRejectsWithMinusOne) {
    Detected_Object d = at(0, 0, 2);
    d.confidence = 1.5f;
    // The expected score is 0.8 x sqrt(2) + 0.2 x 1.5 = 1.131371 + 0.3.
    EXPECT_NEAR(object_array_manipulation::compute_quality(d, 90, true, 2.0f, 0.8f, 1.0f, 0.2f, 0.0f),
                1.431371, 1e-6);
    // The two calls differ in the flag alone: with it set, yaw 40 is turned down at a limit of 40,
    // and without it the same object gets a positive score.
    d.yaw = 40;
    EXPECT_EQ(object_array_manipulation::compute_quality(d, 40, true, 2.0f, 0.8f, 1.0f, 0.2f, 0.0f), -1.0f);
    EXPECT_GT(object_array_manipulation::compute_quality(d, 40, false, 2.0f, 0.8f, 1.0f, 0.2f, 0.0f), 0.0f);
    EXPECT_EQ(
        object_array_manipulation::compute_quality(at(0, 0, 1), 90, false, 2.0f, 0.8f, 0.0f, 0.2f, 0.0f),
        -1.0f);
    d.confidence = 0.5f;
    // Confidence 0.5 fails against 1.0. Raising just the last argument from 0 to 0.6 in the next
    // call is enough to have the object accepted.
    EXPECT_EQ(object_array_manipulation::compute_quality(d, 90, false, 2.0f, 0.8f, 1.0f, 0.2f, 0.0f), -1.0f);
    EXPECT_GT(object_array_manipulation::compute_quality(d, 90, false, 2.0f, 0.8f, 1.0f, 0.2f, 0.6f), 0.0f);
}

TEST(DetectedObject, ModelNameSetsTheCategoryFromItsPrefix) {
    struct name_case {
        char const* name;
        int category;
    };
    // The dash belongs to the prefix, as plain "face" gives 0, and the match is case sensitive, as
    // "Face-arbitrated" shows. What follows the dash is free. A prefix that is not known, such as
    // "pose-", also gives 0.
    name_case const cases[] = {
        {"face-arbitrated", 2},
        {"head-y0-yi45-p0-pi45-r0-ri30.4a", 2},
        {"nose_bridge-yp90-yi45-p0-pi45-r0-ri20.2d_n2", 10},
        {"face", 0},
        {"unspecified-x", 1},
        {"pose-y-r.5", 0},
        {"Face-arbitrated", 0},
    };
    for (auto const& c : cases) {
        Detected_Object d;
        // Starts from a value that no row expects, so a result of 0 proves that set_model_name()
        // wrote the category and did not just leave it alone.
        d.model_category = 7;
        d.set_model_name(c.name);
        EXPECT_EQ(d.model_category, c.category) << c.name;
        EXPECT_EQ(d.model_name, c.name);
    }
    for (int category = 0; category <= 11; ++category)
        EXPECT_EQ(string_to_model_category(model_category_to_string(category)), category);
    // These names are C strings, so they are compared by content. Numbers outside 0 to 11 share
    // the name "invalid" with category 0, which means that such a number does not survive a round
    // trip through its name.
    EXPECT_STREQ(model_category_to_string(12), "invalid");
    EXPECT_STREQ(model_category_to_string(-1), "invalid");
}

TEST(DetectedObject, NonZeroPitchStopsOnlyTheGeometryThatNeedsAnUprightFace) {
    Detected_Object d = at(50, 50, 1);
    d.pitch = 5;
    // The expected text includes the source line of the raise, so moving code in
    // detected_object.cpp means updating the number here and in the crop case below.
    std::string const vertices = message_of([&] { d.to_vertices(32, 40); });
    EXPECT_EQ(vertices, "error 'ERR_UNIMPLEMENTED' (code=2) occured in function to_vertices() at "
                        "production/core/detection/detected_object.cpp:72");
    // The text is identical down to function and line, which shows that the boundary has no pitch
    // check of its own in front but gets the error from to_vertices().
    EXPECT_EQ(message_of([&] { d.get_boundary(false, 0); }), vertices);
    Array_List<Byte_Matrix> planes;
    planes.append(Byte_Matrix(16, 16));
    EXPECT_EQ(message_of([&] { d.scaled_and_rotated_image(planes, 0.125f, true, -1, 60); }),
              "error 'ERR_UNIMPLEMENTED' (code=2) occured in function scaled_and_rotated_image() at "
              "production/core/detection/detected_object.cpp:251");
    // NaN compares unequal to zero, so it counts as a non-zero pitch and is refused in the same
    // way.
    d.pitch = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(message_of([&] { d.to_vertices(32, 40); }), vertices);
    d.pitch = 5;
    // The shift and the window size work from position, scale, yaw and roll, so a pitch does not
    // stop them: 50 + 0.05 x 40 = 52.
    EXPECT_FLOAT_EQ(d.get_shifted_position().y, 52.0f);
    EXPECT_EQ(d.get_window_size().x, 32.0f);
    d.confidence = 2;
    EXPECT_GT(object_array_manipulation::compute_quality(d, 90, false, -1, 1, 0, 1, 0), 0.0f);
}

TEST(DetectedObject, NonFiniteFieldsNeverReachAnIntegerConversion) {
    float const nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    Array_List<Byte_Matrix> planes;
    planes.append(Byte_Matrix(16, 16));
    // Converting NaN, infinity or a float beyond the range of int to an integer is undefined
    // behaviour in C++. 1e30 is finite but far too large for a pixel size, so it needs the same
    // refusal as the other two.
    for (float scale : {nan, inf, 1e30f}) {
        Detected_Object const d = at(8, 8, scale, nan, nan);
        (void)d.get_shift_fraction();
        (void)d.get_boundary(true, 0.5f);
        (void)object_array_manipulation::compute_quality(d, 10, true, 0, 1, 0, 1, 0);
        // Pitch is 0 here, so the error cannot come from the pitch check. The message must name
        // the crop function itself, which shows that it refuses before it computes a size.
        std::string const m = message_of([&] { d.scaled_and_rotated_image(planes, 0, true, -1, -1); });
        EXPECT_NE(m.find("ERR_UNIMPLEMENTED"), std::string::npos) << "scale " << scale << ": " << m;
        EXPECT_NE(m.find("scaled_and_rotated_image()"), std::string::npos) << m;
    }
}

// The callback takes column then row, while the matrix is indexed row then column. Results are cut
// to a byte.
Byte_Matrix filled(int w, int h, auto value) {
    Byte_Matrix m(w, h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            m(r, c) = static_cast<unsigned char>(value(c, r));
    return m;
}

TEST(DetectedObject, ThumbnailCropsAre48By60WhateverTheScale) {
    Byte_Matrix const plane = filled(400, 400, [](int c, int r) { return (c * 3 + r * 5) % 256; });
    for (float scale : {0.7f, 1.0f, 3.3f}) {
        for (int count : {1, 3}) {
            Array_List<Byte_Matrix> planes;
            for (int i = 0; i < count; ++i)
                planes.append(plane);
            Detected_Object d = at(200, 190, scale, 10, 15);
            // A size of -1 is worked out from the other one by the 32 : 40 window shape: 60 x 32 /
            // 40 = 48. The scale decides how much of the image is read, not how large the output
            // is.
            Array_List<Byte_Matrix> const out = d.scaled_and_rotated_image(planes, 0.125f, true, -1, 60);
            ASSERT_EQ(out.count(), count);
            for (Byte_Matrix const& p : out) {
                EXPECT_EQ(p.get_rect(), (Rect_Generic<int>{0, 0, 48, 60})) << "scale " << scale;
            }
        }
    }
    // Without an output size the planes are the crop: 32 x 40 x s x 1.125, rounded.
    Array_List<Byte_Matrix> planes;
    planes.append(plane);
    Array_List<Byte_Matrix> const own =
        at(200, 200, 2.0f).scaled_and_rotated_image(planes, 0.125f, true, 0, 0);
    EXPECT_EQ(own[0].get_rect(), (Rect_Generic<int>{0, 0, 72, 90}));
}

// A bright disc with a dark marker above its centre, rolled: the crop shows the marker upright, and the
// whole crop agrees with OpenCV's affine warp of the same geometry. Both shapes have smooth profiles, so
// that the two interpolations differ little.
TEST(DetectedObject, UprightCropAgreesWithOpenCvsWarp) {
    float const cx = 160, cy = 150, roll = 25, scale = 3;
    // The marker offset (0, -30) is turned by a = -25 degrees. With sin(a) = -0.4226 and cos(a) =
    // 0.9063 it lands near (147.3, 122.8), up and to the left of the centre.
    double const a = -roll * M_PI / 180.0;
    // The marker sits 30 pixels above the centre in the face's own frame; in the image it turns by -roll.
    double const mx = cx - std::sin(a) * -30.0, my = cy + std::cos(a) * -30.0;
    Byte_Matrix const plane = filled(320, 300, [&](int c, int r) {
        double const dc = std::hypot(c - cx, r - cy), dm = std::hypot(c - mx, r - my);
        // At the marker the disc contributes 160 x exp(-0.25) = 124.6, so the value is 60 + 124.6
        // - 150, about 35. That is darker than the background of 60, which lets the search for the
        // darkest pixel find the marker.
        double const v = 60 + 160 * std::exp(-(dc / 60) * (dc / 60)) - 150 * std::exp(-(dm / 5) * (dm / 5));
        return int(std::clamp(v, 0.0, 255.0));
    });
    Array_List<Byte_Matrix> planes;
    planes.append(plane);
    // The shift moves the centre down by 40 x 3 x 0.05 = 6, so the detection is placed at y = 144
    // to end at 150.
    Detected_Object d = at(cx, cy - 40 * scale * 0.05f, scale, 0, roll); // so the shifted centre is (cx, cy)
    Array_List<Byte_Matrix> const out = d.scaled_and_rotated_image(planes, 0.125f, true, -1, 60);
    Byte_Matrix const crop = out[0];
    ASSERT_EQ(crop.get_rect(), (Rect_Generic<int>{0, 0, 48, 60}));

    // The crop is 40 x 3 x 1.125 = 135 source pixels high, which makes s = 60 / 135 = 0.444 output
    // pixels per source pixel.
    float const crop_h = 40 * scale * 1.125f, s = 60.0f / crop_h;
    // Pixel centres have whole coordinates, so the middle of 48 columns is 23.5 and that of 60
    // rows is 29.5.
    float const ox = (48.0f - 1) / 2, oy = (60.0f - 1) / 2;
    // Destination (x, y) reads the source at c + R(a)((x - ox) / s, (y - oy) / s).
    cv::Mat const m = (cv::Mat_<double>(2, 3) << std::cos(a) / s, -std::sin(a) / s,
                       cx - (std::cos(a) * ox - std::sin(a) * oy) / s, std::sin(a) / s, std::cos(a) / s,
                       cy - (std::sin(a) * ox + std::cos(a) * oy) / s);
    // This header shares the plane's memory without copying it, so the plane must outlive it. The
    // stride is passed because rows may be longer than 320 bytes.
    cv::Mat const src(300, 320, CV_8U, plane.origin(), std::size_t(plane.stride()));
    cv::Mat theirs;
    // The matrix already maps output to source, and the inverse flag keeps OpenCV from inverting
    // it again. The turned crop stays inside the 320 x 300 image, so the border value does not
    // enter the result.
    cv::warpAffine(src, theirs, m, cv::Size(48, 60), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar(127));
    double total = 0;
    for (int r = 0; r < 60; ++r)
        for (int c = 0; c < 48; ++c)
            total += std::abs(int(crop(r, c)) - int(theirs.at<unsigned char>(r, c)));
    EXPECT_LT(total / (48 * 60), 2.0) << "mean absolute difference to OpenCV's warp";

    // The marker lands upright, 30 x s pixels above the crop's centre.
    int darkest_c = 0, darkest_r = 0;
    for (int r = 0; r < 60; ++r)
        for (int c = 0; c < 48; ++c)
            if (crop(r, c) < crop(darkest_r, darkest_c)) darkest_c = c, darkest_r = r;
    // The expected row is 29.5 - 30 x 0.444 = 16.2. The tolerance of one pixel is needed because
    // the true column, 23.5, lies between two pixels.
    EXPECT_NEAR(darkest_c, ox, 1.0);
    EXPECT_NEAR(darkest_r, oy - 30 * s, 1.0);
}

Detected_Object every_field_set() {
    Detected_Object d;
    // The scale has no short decimal or binary form, so a loss of digits on the way through a
    // dictionary would show in the exact comparison.
    d.x = 12.5f, d.y = -3.25f, d.confidence = 0.875f, d.log_likelihood = 17.0f, d.scale_factor = 1.6817929f;
    d.width = 32, d.height = 40, d.yaw = -45.5f, d.pitch = 0.0f, d.roll = 7.25f;
    d.set_model_name("nose_bridge-yp90-yi45-p0-pi45-r0-ri20.2d_n2");
    // No Detection_Model lives at this address, so the pointer must not be followed. It serves as
    // a non-null value that a round trip has to drop.
    d.source_model = reinterpret_cast<Detection_Model const*>(&d);
    return d;
}

// Compares the twelve values that a dictionary holds, exactly and without tolerance. The source
// model is left out because it does not survive the trip.
void expect_same_fields(Detected_Object const& a, Detected_Object const& b) {
    EXPECT_EQ(a.model_category, b.model_category);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.confidence, b.confidence);
    EXPECT_EQ(a.log_likelihood, b.log_likelihood);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.scale_factor, b.scale_factor);
    EXPECT_EQ(a.model_name, b.model_name);
    EXPECT_EQ(a.yaw, b.yaw);
    EXPECT_EQ(a.pitch, b.pitch);
    EXPECT_EQ(a.roll, b.roll);
}

TEST(DetectedObject, DictionaryAndDataFormsKeepEveryFieldButTheModel) {
    for (Detected_Object const& original : {Detected_Object(), every_field_set()}) {
        Data_Dictionary const dict = original.to_data_dictionary();
        EXPECT_EQ(dict.count(), 12);
        std::string category;
        dict.get("model_category", category);
        // The category is stored by name and not by number, so renaming a category would make
        // stored dictionaries unreadable.
        EXPECT_EQ(category, original.model_category == 0 ? "invalid" : "nose_bridge");

        Detected_Object const back(dict);
        expect_same_fields(back, original);
        EXPECT_EQ(back.source_model, nullptr);

        // Second round trip, this time through bytes in memory, so that the DATA form is tested as
        // well as the dictionary itself.
        Memory_Writer writer(true);
        write_dictionary(dict, writer);
        Memory_Reader reader(writer.buffer(), int(writer.size()));
        Data_Dictionary read;
        read_dictionary(read, reader);
        expect_same_fields(Detected_Object(read), original);
    }
}

TEST(DetectedObject, DictionaryReadingFailsOnMissingMistypedAndUnknownValues) {
    struct failure_case {
        char const* what;
        void (*spoil)(Data_Dictionary&);
        int code;
    };
    // The codes tell the causes apart: 11 for a key that is absent, 13 for a value of another type
    // and 2 for an unknown category name. The float 3.0 is refused for width although it is a
    // whole number.
    failure_case const cases[] = {
        {"missing key", [](Data_Dictionary& d) { d.remove("roll"); }, 11},
        {"wrong type", [](Data_Dictionary& d) { d.set("width", 3.0f); }, 13},
        {"unknown category", [](Data_Dictionary& d) { d.set("model_category", std::string("head")); }, 2},
        {"capitalised category", [](Data_Dictionary& d) { d.set("model_category", std::string("Face")); }, 2},
    };
    for (auto const& c : cases) {
        // Each case spoils a fresh dictionary, so one kind of damage cannot hide another.
        Data_Dictionary d = every_field_set().to_data_dictionary();
        c.spoil(d);
        try {
            Detected_Object const o(d);
            ADD_FAILURE() << c.what << ": nothing raised";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), c.code) << c.what << ": " << e.what();
        }
    }
}

TEST(DetectedObject, PrintsOneLine) {
    Detected_Object d = every_field_set();
    std::ostringstream text;
    text << d;
    // The stream's default six digits turn 1.6817929 into 1.68179. The line break belongs to the
    // printed text.
    EXPECT_EQ(text.str(),
              "detected_object [(12.5, -3.25) pose: (y=-45.5, p=0, r=7.25) conf: 0.875 ll: 17 "
              "scale_factor: 1.68179 model_name: nose_bridge-yp90-yi45-p0-pi45-r0-ri20.2d_n2 window: "
              "(32 x 40) category: nose_bridge]\n");
    std::ostringstream empty;
    empty << Detected_Object();
    // An empty model name leaves two spaces before "window:", which a parser of this line has to
    // accept.
    EXPECT_EQ(empty.str(), "detected_object [(0, 0) pose: (y=0, p=0, r=0) conf: 0 ll: 0 scale_factor: 0 "
                           "model_name:  window: (-1 x -1) category: invalid]\n");
}

TEST(YawSectors, SectorBoundsAndNames) {
    struct sector_case {
        float yaw;
        int sector;
    };
    // The bounds are -36, -12, 12 and 36, and a yaw exactly on a bound belongs to the sector above
    // it: 11.99 gives 2, 12 gives 3.
    sector_case const cases[] = {{-90, 0},    {-36.01f, 0}, {-36, 1},    {-12.01f, 1}, {-12, 2},
                                 {11.99f, 2}, {12, 3},      {35.99f, 3}, {36, 4},      {90, 4}};
    for (auto const& c : cases)
        EXPECT_EQ(pose_determination::yaw_sector_from_yaw(c.yaw), c.sector) << "yaw " << c.yaw;
    // The names are padded to four characters, so "Y0" carries two trailing spaces.
    char const* const names[] = {"YN90", "YN45", "Y0  ", "YP45", "YP90"};
    for (int s = 0; s < 5; ++s)
        EXPECT_STREQ(pose_determination::yaw_sector_to_padded_string(s), names[s]);

    // Capturing has to start before the call, because a fatal error also prints its text to stderr
    // when it is raised.
    testing::internal::CaptureStderr();
    std::string const m = message_of([] { pose_determination::yaw_sector_to_padded_string(5); });
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m, "error 'ERR_FATAL' (code=9) occured in function yaw_sector_to_padded_string() at "
                 "production/core/detection/pose_determination.hpp:83");
    // The printed path may still carry the "../" steps that message_of() removes from the
    // exception's text, so just the start and the end are compared.
    EXPECT_TRUE(err.starts_with("FATAL: error 'ERR_FATAL' (code=9)") &&
                err.ends_with("pose_determination.hpp:83\n"))
        << err;
}

} // namespace
