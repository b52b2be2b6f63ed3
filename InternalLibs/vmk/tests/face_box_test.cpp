// The face box of two eyes, the scaling of boxes and landmarks, and the point operators.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vmk/geometry.hpp"

namespace {

// Checks the face box computed from two eye points, the in-place scaling of boxes and landmarks,
// and the coordinate operators. Eye pairs go through from_eyes, which gathers three output
// arguments into one eye_box. The results are compared first with a worked table, then with a
// Python script that receives the same inputs as hexadecimal float bits. Exchanging bits instead
// of decimals keeps text rounding out of that second comparison, so single-bit differences show.
struct eye_box {
    vmk_coordinate_type centre, size;
    float angle;
};

eye_box from_eyes(vmk_coordinate_type e0, vmk_coordinate_type e1) {
    eye_box b{};
    vmk::face_box_from_eyes(b.centre, b.size, b.angle, e0, e1);
    return b;
}

// Comparing bits is stricter than comparing floats: 0 and -0 differ here although == calls them
// equal. The memcpy reads the representation without breaking the aliasing rules.
std::uint32_t bits_of(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// There is no zero padding, so the length varies: 1.0f gives 3f800000 and 0.0f gives 0. The words
// therefore need separators between them.
std::string float_hex(float v) {
    std::ostringstream o;
    o << std::hex << bits_of(v);
    return o.str();
}

TEST(FaceBoxFromEyes, KnownEyePairs) {
    struct row {
        char const* what;
        vmk_coordinate_type e0, e1;
        eye_box want;
    };
    // d = 10 for the level pairs: 31 x 38, the centre 1.2 from the midpoint along v.
    row const rows[] = {
        {"identical eyes", {7, 9}, {7, 9}, {{7, 9}, {1, 1}, 0}},
        {"less than a pixel apart", {10, 10}, {10.6f, 10.5f}, {{10.3f, 10.25f}, {1, 1}, 0}},
        {"level eyes", {40, 50}, {50, 50}, {{45, 51.2f}, {31, 38}, 0}},
        {"swapped eyes", {50, 50}, {40, 50}, {{45, 48.8f}, {31, 38}, -180}},
        // The second eye below the first on screen: u points down, the box is turned clockwise.
        {"second eye below", {40, 40}, {40, 50}, {{38.8f, 45}, {31, 38}, -90}},
    };
    // In the second row the distance is sqrt(0.36 + 0.25), about 0.78, so the box falls back to 1
    // x 1 at the midpoint with angle 0. Swapping level eyes reverses both axes, which moves the
    // centre from 50 + 1.2 to 50 - 1.2.
    for (row const& r : rows) {
        eye_box const got = from_eyes(r.e0, r.e1);
        EXPECT_FLOAT_EQ(got.centre.x, r.want.centre.x) << r.what;
        EXPECT_FLOAT_EQ(got.centre.y, r.want.centre.y) << r.what;
        EXPECT_FLOAT_EQ(got.size.x, r.want.size.x) << r.what;
        EXPECT_FLOAT_EQ(got.size.y, r.want.size.y) << r.what;
        EXPECT_FLOAT_EQ(got.angle, r.want.angle) << r.what;
    }
    // A NaN distance is not less than one pixel: the box carries the NaN.
    eye_box const nan_box = from_eyes({NAN, 1}, {2, 3});
    EXPECT_TRUE(std::isnan(nan_box.size.x));
}

// Random eye pairs against a numpy float32 transcription: equal bits, except that the angle may come
// from an arctangent one unit in the last place away (numpy's arctan2 and the C library's atan2f may
// round differently).
TEST(FaceBoxFromEyes, AgreesWithANumpyTranscription) {
    std::mt19937 gen(69);
    std::uniform_real_distribution<float> pos(-50, 2000), near(-1.5f, 1.5f);
    std::string input;
    std::vector<eye_box> boxes;
    for (int i = 0; i < 400; ++i) {
        vmk_coordinate_type const e0{pos(gen), pos(gen)};
        // Every fifth pair keeps the eyes within 1.5 of each other on both axes, because positions
        // drawn independently over about 2000 pixels would hardly ever reach the branch for
        // distances below one pixel.
        vmk_coordinate_type const e1 = i % 5 == 0 ? vmk_coordinate_type{e0.x + near(gen), e0.y + near(gen)}
                                                  : vmk_coordinate_type{pos(gen), pos(gen)};
        input +=
            float_hex(e0.x) + ' ' + float_hex(e0.y) + ' ' + float_hex(e1.x) + ' ' + float_hex(e1.y) + '\n';
        // Boxes are stored in the order of the input lines, so output line i belongs to pair i.
        boxes.push_back(from_eyes(e0, e1));
    }
    db_test::run_result const r = db_test::run(
        {"/usr/bin/python3", VL_SOURCE_DIR "/tools/visimark/face_box_reference.py"}, input, true);
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "the reference stopped at pair " << i;
        std::istringstream fields(line);
        // Each output line holds centre x, centre y, width, height, the angle in degrees and,
        // last, the arctangent in radians from which the neighbouring angles are derived below.
        std::uint32_t want[6];
        for (auto& w : want)
            fields >> std::hex >> w;
        eye_box const& b = boxes[i];
        EXPECT_EQ(bits_of(b.centre.x), want[0]) << "centre x of pair " << i;
        EXPECT_EQ(bits_of(b.centre.y), want[1]) << "centre y of pair " << i;
        EXPECT_EQ(bits_of(b.size.x), want[2]) << "width of pair " << i;
        EXPECT_EQ(bits_of(b.size.y), want[3]) << "height of pair " << i;
        bool angle_matches = bits_of(b.angle) == want[4];
        float turn;
        std::memcpy(&turn, &want[5], sizeof turn);
        // An arctangent never exceeds pi in size, so stepping towards -10 and 10 gives the float
        // just below and just above. Each is converted to negated degrees in double and then
        // rounded to float. A zero turn gets no such tolerance and must match exactly.
        for (float const near_turn : {std::nextafter(turn, -10.0f), std::nextafter(turn, 10.0f)})
            if (turn != 0 && bits_of(static_cast<float>(static_cast<double>(near_turn) *
                                                        -57.29577951308232)) == bits_of(b.angle))
                angle_matches = true;
        EXPECT_TRUE(angle_matches) << "angle of pair " << i << ": " << b.angle;
    }
}

TEST(FaceBoxScaling, BoxesAndLandmarksScaleTheirPositionsOnly) {
    vmk_face_attributes_type attributes{};
    attributes.position = {10, 20};
    attributes.width = 4;
    attributes.height = 6;
    attributes.confidence = 0.75f;
    attributes.num_landmarks = 2;
    // The returned reference must be the argument itself, so callers can chain the call but lose
    // the unscaled box.
    vmk_face_attributes_type& same = vmk::scale_box(attributes, 2.5f);
    EXPECT_EQ(&same, &attributes);
    EXPECT_FLOAT_EQ(attributes.position.x, 25);
    EXPECT_FLOAT_EQ(attributes.position.y, 50);
    EXPECT_FLOAT_EQ(attributes.width, 10);
    EXPECT_FLOAT_EQ(attributes.height, 15);
    EXPECT_FLOAT_EQ(attributes.confidence, 0.75f);
    EXPECT_EQ(attributes.num_landmarks, 2);

    vmk_landmark_type marks[] = {{0, {1, 2}}, {1, {3, 4}}, {8, {-5, 0.5f}}};
    // The list only points at marks, so the scaled positions are read back from the array.
    vmk_landmark_list_type list{3, marks};
    vmk::scale_landmarks(list, 2);
    int const categories[] = {0, 1, 8};
    vmk_coordinate_type const want[] = {{2, 4}, {6, 8}, {-10, 1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(marks[i].category, categories[i]) << i;
        EXPECT_FLOAT_EQ(marks[i].position.x, want[i].x) << i;
        EXPECT_FLOAT_EQ(marks[i].position.y, want[i].y) << i;
    }
}

TEST(CoordinateOperators, ComponentWise) {
    vmk_coordinate_type a{1.5f, -2};
    vmk_coordinate_type const b{0.5f, 6};
    vmk_coordinate_type const sum = a + b;
    vmk_coordinate_type const difference = a - b;
    vmk_coordinate_type const scaled = 2.0f * b;
    vmk_coordinate_type const divided = b / 0.5f;
    // This must follow the sum and the difference, which need the old value of a.
    a += b;
    struct row {
        char const* what;
        vmk_coordinate_type got, want;
    } const rows[] = {{"a + b", sum, {2, 4}},
                      {"a - b", difference, {1, -8}},
                      {"2 b", scaled, {1, 12}},
                      {"b / 0.5", divided, {1, 12}},
                      {"a += b", a, {2, 4}}};
    for (row const& r : rows) {
        EXPECT_FLOAT_EQ(r.got.x, r.want.x) << r.what;
        EXPECT_FLOAT_EQ(r.got.y, r.want.y) << r.what;
    }
    EXPECT_FLOAT_EQ(vmk::length({3, -4}), 5);
}

} // namespace
