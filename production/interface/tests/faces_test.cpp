// Images and face records through the exported calls: raw images in and out, face figures against a float32
// replay of the stated formulas, landmarks, outlines, thumbnails and crops of a picture with a known
// pattern, and the free-text string.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/detection/model_category.hpp"
#include "python_reference.hpp"
#include "shared_internals.hpp"

namespace fs = std::filesystem;

namespace {

using sdk_test::run_python;

// A raw image of the colour space, every byte from the pattern function of (x, y, byte within pixel).
template <class Pattern>
vmk_raw_image_type make_raw(int width, int height, int color_space, Pattern pattern) {
    vmk_raw_image_type raw{};
    // ASSERT_EQ only compiles in functions returning void, so a failed creation is recorded here
    // and the loop below still runs.
    EXPECT_EQ(vmk_raw_image_create(&raw, width, height, color_space), 0);
    // Integer division drops any row padding shorter than the width: a row of 9 three-byte pixels
    // padded to 28 bytes still gives 3.
    int const bytes = raw.bytes_per_line / width;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int b = 0; b < bytes; ++b) {
                raw.data[y * raw.bytes_per_line + x * bytes + b] =
                    static_cast<unsigned char>(pattern(x, y, b));
            }
        }
    }
    // The caller owns the pixel buffer and has to release it with vmk_raw_image_free.
    return raw;
}

// Copies the rows without their padding, so two images with different row lengths compare equal
// when their pixels do. Space 0 has one byte per pixel, space 3 has four and the others three.
std::vector<unsigned char> pixels_of(vmk_raw_image_type const& raw) {
    std::vector<unsigned char> out;
    int const row_bytes = raw.color_space == 0 ? raw.width : raw.width * (raw.color_space == 3 ? 4 : 3);
    for (int y = 0; y < raw.height; ++y) {
        out.insert(out.end(), raw.data + y * raw.bytes_per_line,
                   raw.data + y * raw.bytes_per_line + row_bytes);
    }
    return out;
}

// The mean of the first byte of each pixel over a column range of a raw image.
double column_mean(vmk_raw_image_type const& raw, int first, int last) {
    // Covers spaces 0 and 4, the ones the thumbnail and crop tests pass in; a four-byte pixel
    // would be stepped through wrongly.
    int const bytes = raw.color_space == 0 ? 1 : 3;
    double sum = 0;
    int count = 0;
    for (int y = 0; y < raw.height; ++y) {
        // Both ends of the range count, so first must not exceed last, or the division below is 0
        // by 0.
        for (int x = first; x <= last; ++x) {
            sum += raw.data[y * raw.bytes_per_line + x * bytes];
            ++count;
        }
    }
    return sum / count;
}

// The same mean over a range of rows, both ends included, across the full width.
double row_mean(vmk_raw_image_type const& raw, int first, int last) {
    int const bytes = raw.color_space == 0 ? 1 : 3;
    double sum = 0;
    int count = 0;
    for (int y = first; y <= last; ++y) {
        for (int x = 0; x < raw.width; ++x) {
            sum += raw.data[y * raw.bytes_per_line + x * bytes];
            ++count;
        }
    }
    return sum / count;
}

TEST(Images, GreyComesBackUnchangedAndColourAsSpaceFour) {
    // Neighbouring pixels differ by 7, rows by 13 and bytes within a pixel by 50, so a swapped
    // channel or a shifted row shows up. The remainder keeps values in a byte: x 8, y 4, b 3 gives
    // 258, stored as 2.
    auto pattern = [](int x, int y, int b) { return (x * 7 + y * 13 + b * 50) % 256; };
    for (int space = 0; space <= 4; ++space) {
        vmk_raw_image_type raw = make_raw(9, 5, space, pattern);
        vmk_image_struct* image = nullptr;
        ASSERT_EQ(vmk_create_image(raw, &image), 0) << "space " << space;
        vmk_raw_image_type back{};
        ASSERT_EQ(vmk_image_to_raw_image(image, &back), 0) << "space " << space;
        // The raw-image library's own conversion of the same pixels is the reference.
        vmk_raw_image_type expected{};
        // The conversion below rewrites its argument, so it works on a copy and raw keeps its own
        // colour space.
        ASSERT_EQ(vmk_raw_image_copy(&expected, raw), 0);
        if (space != 0) {
            ASSERT_EQ(vmk_raw_image_convert(&expected, 4), 0);
        }
        EXPECT_EQ(back.color_space, space == 0 ? 0 : 4) << "space " << space;
        EXPECT_EQ(back.width, 9);
        EXPECT_EQ(back.height, 5);
        // Compared through pixels_of, because the two images may pad their rows differently.
        EXPECT_EQ(pixels_of(back), pixels_of(expected)) << "space " << space;
        vmk_raw_image_free(expected);
        vmk_raw_image_free(back);
        vmk_raw_image_free(raw);
        vmk_free_image(image);
    }
}

TEST(Images, RowLengthsAreTestedAtTheirLimit) {
    // Indexed by colour space, so the order of the entries matters: only space 3 takes four bytes.
    static constexpr int bytes_per_pixel[5] = {1, 3, 3, 4, 3};
    for (int space = 0; space <= 4; ++space) {
        vmk_raw_image_type raw = make_raw(6, 2, space, [](int, int, int) { return 100; });
        vmk_image_struct* image = nullptr;
        // Sets the shortest row that still holds six pixels, 24 bytes in space 3. Every byte is
        // 100, so the changed row length cannot alter the picture's content.
        raw.bytes_per_line = 6 * bytes_per_pixel[space];
        EXPECT_EQ(vmk_create_image(raw, &image), 0) << "space " << space << " at the limit";
        vmk_free_image(image);
        // Cleared because the old pointer is already freed; otherwise the null check after the
        // failing call would test a stale value.
        image = nullptr;
        raw.bytes_per_line -= 1;
        EXPECT_EQ(vmk_create_image(raw, &image), 73) << "space " << space << " one byte short";
        EXPECT_EQ(image, nullptr);
        // Undoes the one-byte cut so that the record is consistent again when it is released.
        raw.bytes_per_line += 1;
        vmk_raw_image_free(raw);
    }
}

TEST(Images, BadRecordsAndDestinations) {
    vmk_raw_image_type raw = make_raw(4, 4, 0, [](int, int, int) { return 1; });
    vmk_image_struct* image = nullptr;
    struct case_t {
        char const* what;
        int color_space;
        bool null_data;
        vmk_error_type expected;
    };
    static constexpr case_t cases[] = {
        {"colour space 5", 5, false, 72}, {"colour space -1", -1, false, 72}, {"no data", 0, true, 73}};
    for (case_t const& c : cases) {
        // A shallow copy that shares raw's buffer. Only raw is released at the end, so clearing
        // the pointer in the copy loses nothing.
        vmk_raw_image_type bad = raw;
        bad.color_space = c.color_space;
        if (c.null_data) {
            bad.data = nullptr;
        }
        EXPECT_EQ(vmk_create_image(bad, &image), c.expected) << c.what;
    }
    EXPECT_EQ(vmk_create_image(raw, nullptr), 11);
    EXPECT_EQ(vmk_image_to_raw_image(nullptr, nullptr), 11) << "the destination comes first";
    // Starts with a junk non-null address, so the null check below proves that the failing call
    // cleared the record. The address must never be read or released.
    vmk_raw_image_type out{reinterpret_cast<unsigned char*>(0x1), 1, 1, 1, 0};
    EXPECT_EQ(vmk_image_to_raw_image(nullptr, &out), 6);
    EXPECT_EQ(out.data, nullptr);
    vmk_raw_image_free(raw);
}

TEST(Images, SizeFromPixelsAgreesBitForBitWithAFloat32Replay) {
    // 0 drives the logarithm to minus infinity, 12 lies next to the point where the size crosses
    // zero, and the last is the largest 32-bit signed count.
    static constexpr std::int32_t counts[] = {0, 12, 100, 1000, 1 << 20, 2147483647};
    std::ostringstream input;
    std::vector<float> got;
    for (std::int32_t count : counts) {
        float size = 0;
        ASSERT_EQ(vmk_get_size_from_pixels(count, &size), 0) << count;
        got.push_back(size);
        // All counts go to one Python run, one per line, so the answers come back in the order of
        // counts.
        input << count << "\n";
    }
    // The product in double narrowed to float32, the logarithm in float32, the factor in double. The float32
    // logarithm is the double one rounded: numpy's own float32 logarithm takes a vector path on processors
    // with AVX-512 that can miss the nearest float by one unit, so it would make the reference depend on the
    // machine.
    std::string const script = R"(
import math
import sys
import numpy as np
for line in sys.stdin:
    product = np.float32(np.float64(int(line)) * 2.69 * 0.03125)
    logarithm = np.float32(math.log10(product) if product > 0 else -math.inf)
    print(np.float32(13.288 * np.float64(logarithm)).view(np.uint32))
)";
    std::istringstream lines(run_python(script, input.str()));
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::uint32_t want = 0, bits = 0;
        ASSERT_TRUE(lines >> want) << "reference line " << i;
        // Compares bit patterns, which the script prints as unsigned integers, so a difference of
        // a single unit in the last place fails. The memcpy reads the bits without breaking the
        // aliasing rules.
        std::memcpy(&bits, &got[i], sizeof bits);
        EXPECT_EQ(bits, want) << counts[i] << " pixels give " << got[i];
    }
    // A count of zero is accepted and gives minus infinity rather than an error code.
    EXPECT_TRUE(std::isinf(got[0]) && got[0] < 0);
    // Starts away from zero, so a call that wrote nothing would fail the check below.
    float near_zero = 1;
    ASSERT_EQ(vmk_get_size_from_pixels(12, &near_zero), 0);
    // Traced by hand: 12 * 2.69 * 0.03125 is 1.00875, its decimal logarithm about 0.0038, and
    // times 13.288 that is about 0.05.
    EXPECT_NEAR(near_zero, 0.0f, 0.1f) << "about 11.9 pixels give about 0";
    EXPECT_EQ(vmk_get_size_from_pixels(-1, &near_zero), 70);
    EXPECT_EQ(vmk_get_size_from_pixels(-1, nullptr), 70) << "the count comes first";
    EXPECT_EQ(vmk_get_size_from_pixels(5, nullptr), 11);
}

// A face record at (x, y) with the given pose and scale.
Object face_at(float x, float y, float scale, float yaw, float roll) {
    Object face;
    face.detection.x = x;
    face.detection.y = y;
    face.detection.scale_factor = scale;
    // The window is stored unscaled. Reported sizes multiply it by the scale, so at scale 2 this
    // face measures 64 x 80.
    face.detection.width = 32;
    face.detection.height = 40;
    face.detection.yaw = yaw;
    face.detection.roll = roll;
    face.detection.confidence = 2.5f;
    return face;
}

TEST(FaceAttributes, ShiftedPositionsAgreeWithAFloat32Replay) {
    struct pose_t {
        float yaw;
        float roll;
    };
    // The poses cover each branch of the script's factor k. 70 with roll 12 takes 0.3, while 70
    // with roll 0 stays at 0.6. Only 58 with roll -9 lands on the slope: 8 + 9 is 17, less 10 is
    // 7, so k is 0.6 - 7/30, about 0.367, and x moves from 101.25 to about 88.02. 55 with roll -4
    // reaches just 9, so the reduction is clamped to none.
    static constexpr pose_t poses[] = {{0, 0},   {55, -4}, {-55, 4},  {55, 4},  {70, 0},
                                       {70, 12}, {-70, 0}, {-70, -7}, {58, -9}, {-65, 20}};
    std::ostringstream input;
    // Nine significant digits carry any float32 through text unchanged, so the script starts from
    // exactly the same poses.
    input.precision(9);
    std::vector<vmk_face_attributes_type> got;
    for (pose_t const& pose : poses) {
        Object face = face_at(101.25f, 77.5f, 1.75f, pose.yaw, pose.roll);
        vmk_face_attributes_type attributes{};
        ASSERT_EQ(vmk_get_face_attributes(handle_of(&face), &attributes), 0);
        got.push_back(attributes);
        input << pose.yaw << " " << pose.roll << "\n";
    }
    std::string const script = R"(
import sys
import numpy as np
f = np.float32
x, y, s, W, H = f(101.25), f(77.5), f(1.75), f(32), f(40)
for line in sys.stdin:
    yaw, roll = (f(v) for v in line.split())
    if abs(yaw) > 60 and roll != 0:
        k = f(0.3)
    elif (yaw > 50 and roll < 0) or (yaw < -50 and roll > 0):
        k = f(0.6) - max(f(0), min(abs(yaw) - f(50) + abs(roll), f(19)) - f(10)) / f(30)
    else:
        k = f(0.6)
    print(repr(float(x + (yaw / f(-90)) * k * W * s)), repr(float(y + f(0.05) * H * s)))
)";
    std::istringstream lines(run_python(script, input.str()));
    for (std::size_t i = 0; i < got.size(); ++i) {
        double want_x = 0, want_y = 0;
        ASSERT_TRUE(lines >> want_x >> want_y) << "reference line " << i;
        // Near 100 adjacent float32 values lie about 0.000008 apart, so the tolerance allows a few
        // rounding steps from a different order of operations but no wrong branch.
        EXPECT_NEAR(got[i].position.x, want_x, 1e-4) << "yaw " << poses[i].yaw << " roll " << poses[i].roll;
        // The vertical shift does not depend on the pose: 0.05 * 40 * 1.75 is 3.5, so y is 81 for
        // all of them.
        EXPECT_NEAR(got[i].position.y, want_y, 1e-4) << "yaw " << poses[i].yaw << " roll " << poses[i].roll;
    }
}

TEST(FaceAttributes, SizesTracksAndTheCurrentDetection) {
    struct case_t {
        float scale;
        float size;
    };
    // Each doubling of the scale adds 4 to the size, with scale 1 as the zero point.
    for (case_t const c : {case_t{1.0f, 0.0f}, case_t{2.0f, 4.0f}, case_t{4.0f, 8.0f}}) {
        Object face = face_at(50, 50, c.scale, 0, 0);
        vmk_face_attributes_type a{};
        ASSERT_EQ(vmk_get_face_attributes(handle_of(&face), &a), 0);
        EXPECT_FLOAT_EQ(a.size, c.size) << "scale " << c.scale;
        EXPECT_FLOAT_EQ(a.width, 32 * c.scale);
        EXPECT_FLOAT_EQ(a.height, 40 * c.scale);
        // A face without a track reports -1 for the frame, the track and the confidence level, not
        // 0, which could be a real value.
        EXPECT_EQ(a.frame_number, -1);
        EXPECT_EQ(a.track_id, -1);
        EXPECT_EQ(a.confidence_level, -1);
        EXPECT_EQ(a.num_landmarks, 0);
        EXPECT_EQ(a.has_thumbnail, 0);
        EXPECT_FLOAT_EQ(a.confidence, 2.5f);
    }
    // A tracked face takes its geometry from the tracked detection.
    Object tracked = face_at(50, 50, 1, 0, 0);
    // The cast assigns only the Detected_Object part of the tracked object; the tracking fields
    // are set separately below.
    static_cast<Detected_Object&>(tracked.tracked_object) = face_at(200, 120, 2, 10, 0).detection;
    tracked.tracked_object.track_id = 4;
    tracked.tracked_object.frame_number = 17;
    tracked.tracked_object.confidence_level = 2;
    vmk_face_attributes_type a{};
    ASSERT_EQ(vmk_get_face_attributes(handle_of(&tracked), &a), 0);
    EXPECT_EQ(a.track_id, 4);
    EXPECT_EQ(a.frame_number, 17);
    EXPECT_EQ(a.confidence_level, 2);
    EXPECT_FLOAT_EQ(a.width, 64);
    EXPECT_FLOAT_EQ(a.yaw, 10);
    // 120 + 4 gives 124. The face's own detection, at y 50 and scale 1, would give 52, so the two
    // sources cannot be confused.
    EXPECT_FLOAT_EQ(a.position.y, 120 + 0.05f * 40 * 2);

    EXPECT_EQ(vmk_get_face_attributes(nullptr, nullptr), 11);
    // With a valid destination the null face is reported; the line above shows that the
    // destination is tested first.
    EXPECT_EQ(vmk_get_face_attributes(nullptr, &a), 7);
    // The record is written before its check: a window of width 0 fails with the width's code.
    Object flat = face_at(50, 50, 1, 0, 0);
    flat.detection.width = 0;
    EXPECT_EQ(vmk_get_face_attributes(handle_of(&flat), &a), 65);
    EXPECT_EQ(a.width, 0.0f);
}

Detected_Object landmark(int category, float x, float y) {
    Detected_Object d;
    d.model_category = category;
    d.x = x;
    d.y = y;
    return d;
}

TEST(FaceLandmarks, CategoriesAndOrder) {
    Object face = face_at(50, 50, 1, 0, 0);
    // Appended out of category order on purpose, so that a list sorted by category would be
    // noticed.
    face.landmarks.append(landmark(CATEGORY_NOSE_BASE, 3, 4));
    face.landmarks.append(landmark(CATEGORY_LEFT_EYE, 1, 2));
    face.landmarks.append(landmark(CATEGORY_RIGHT_LOWER_CHEEK, 5, 6));
    vmk_landmark_list_type list{};
    ASSERT_EQ(vmk_get_face_landmarks(handle_of(&face), &list), 0);
    ASSERT_EQ(list.length, 3);
    int const categories[3] = {list.landmarks[0].category, list.landmarks[1].category,
                               list.landmarks[2].category};
    // The list keeps the order of appending; sorted, it would read 0, 2, 8.
    EXPECT_EQ(std::vector<int>(categories, categories + 3), (std::vector<int>{2, 0, 8}));
    EXPECT_EQ(list.landmarks[1].position.x, 1.0f);
    EXPECT_EQ(list.landmarks[1].position.y, 2.0f);
    vmk_free_landmark_list(list);

    // A landmark of no public category fails and leaves nothing to release.
    face.landmarks.append(landmark(CATEGORY_FACE, 0, 0));
    vmk_landmark_list_type bad{};
    EXPECT_EQ(vmk_get_face_landmarks(handle_of(&face), &bad), 82);
    EXPECT_EQ(bad.landmarks, nullptr);

    Object bare = face_at(50, 50, 1, 0, 0);
    // Prefilled with a junk length and address, to show that an empty result overwrites both and
    // still counts as success.
    vmk_landmark_list_type none{7, reinterpret_cast<vmk_landmark_type*>(0x1)};
    ASSERT_EQ(vmk_get_face_landmarks(handle_of(&bare), &none), 0);
    EXPECT_EQ(none.length, 0);
    EXPECT_EQ(none.landmarks, nullptr);
    EXPECT_EQ(vmk_get_face_landmarks(nullptr, nullptr), 11);
}

TEST(FaceBoundary, StylesAndPitch) {
    Object face = face_at(80, 60, 1.5f, 30, 10);
    for (int style : {0, 1}) {
        vmk_polygon_type polygon{};
        ASSERT_EQ(vmk_get_face_boundary(handle_of(&face), style, &polygon), 0) << "style " << style;
        // The expected outline comes from the detection's own method, so this checks that the call
        // passes the outline and the style on, not the geometry itself. Style 1 maps to true and
        // style 0 to false.
        Array<Point_Generic<float>> const expected = face.detection.get_boundary(style == 1, 0.5f);
        ASSERT_EQ(polygon.num_vertices, expected.size());
        EXPECT_GE(polygon.num_vertices, 4);
        for (int i = 0; i < expected.size(); ++i) {
            // Exact equality is intended: both sides come from the same computation.
            EXPECT_EQ(polygon.vertices[i].x, expected[i].x);
            EXPECT_EQ(polygon.vertices[i].y, expected[i].y);
        }
        vmk_free_polygon(polygon);
    }
    vmk_polygon_type polygon{};
    EXPECT_EQ(vmk_get_face_boundary(handle_of(&face), 2, &polygon), 64);
    // Any outline request for this face now fails, even with a style that worked above, and the
    // polygon stays empty.
    face.detection.pitch = 5;
    EXPECT_EQ(vmk_get_face_boundary(handle_of(&face), 0, &polygon), 130);
    EXPECT_EQ(polygon.vertices, nullptr);
    EXPECT_EQ(polygon.num_vertices, 0);
    // The face and the style are wrong here as well, so code 11 shows that the destination is
    // tested before both.
    EXPECT_EQ(vmk_get_face_boundary(nullptr, 9, nullptr), 11);
}

// A context with nothing enabled: enough for the face calls that only need a live context.
class FaceCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        // The SDK has to be initialised before a context can be made. The model directory does not
        // exist, yet initialisation succeeds, so these tests need no model files.
        ASSERT_EQ(vmk_initialize_sdk("/nonexistent-models"), 0);
        ASSERT_EQ(vmk_initialize_context(vmk_get_default_settings(), &context), 0);
    }
    void TearDown() override {
        // Tests that make no picture arrive here with a null image. The picture goes before the
        // SDK is shut down.
        vmk_free_image(image);
        vmk_finalize_sdk();
    }

    // A grey picture of 240 x 200 whose left half (x < 120) is dark and right half bright; with
    // horizontal set, the top half (y < 100) is dark and the bottom bright.
    void make_pattern_image(bool horizontal = false, int color_space = 0) {
        // The byte index is ignored, so all bytes of a pixel are equal and column_mean, which
        // reads just the first, works for colour pictures whatever their channel order.
        vmk_raw_image_type raw = make_raw(240, 200, color_space, [&](int x, int y, int) {
            return (horizontal ? y < 100 : x < 120) ? 30 : 220;
        });
        ASSERT_EQ(vmk_create_image(raw, &image), 0);
        // The picture outlives the raw buffer it was made from. Call this helper once per test,
        // since a second call would overwrite the pointer that TearDown releases.
        vmk_raw_image_free(raw);
    }

    // A frontal face whose shifted centre is the picture's centre (120, 100), 64 x 80 at scale 2.
    Object centred_face(float roll = 0) { return face_at(120, 100 - 0.05f * 40 * 2, 2, 0, roll); }

    vmk_context_struct* context = nullptr;
    // Set by make_pattern_image and released in TearDown, so tests must not free it themselves.
    vmk_image_struct* image = nullptr;
};

TEST_F(FaceCalls, ThumbnailsShowThePatternAndAreKeptUntilRemoved) {
    make_pattern_image();
    // The detection sits at y 96, and the shift of 0.05 * 40 * 2 = 4 brings the centre to 100, on
    // the picture's middle.
    Object face = centred_face();
    vmk_face_struct* handle = handle_of(&face);
    ASSERT_EQ(vmk_extract_face_thumbnail(context, image, &handle), 0);
    vmk_raw_image_type thumbnail{};
    ASSERT_EQ(vmk_get_face_thumbnail(context, handle, &thumbnail), 0);
    // 48 x 60 keeps the 4 to 5 proportion of the 64 x 80 window.
    EXPECT_EQ(thumbnail.height, 60);
    EXPECT_EQ(thumbnail.width, 48);
    EXPECT_EQ(thumbnail.color_space, 0);
    // The brightness edge falls at column 24. The two ranges stay four columns clear of it, and
    // the limits of 60 and 190 leave room for blending around the values 30 and 220.
    EXPECT_LT(column_mean(thumbnail, 0, 19), 60.0);
    EXPECT_GT(column_mean(thumbnail, 28, 47), 190.0);
    vmk_raw_image_free(thumbnail);

    // A second cut keeps the first thumbnail, even from another picture.
    unsigned char const* const first_bytes = face.thumbnail.data();
    vmk_image_struct* other = nullptr;
    vmk_raw_image_type blank = make_raw(240, 200, 0, [](int, int, int) { return 0; });
    ASSERT_EQ(vmk_create_image(blank, &other), 0);
    vmk_raw_image_free(blank);
    ASSERT_EQ(vmk_extract_face_thumbnail(context, other, &handle), 0);
    EXPECT_EQ(face.thumbnail.data(), first_bytes);
    vmk_free_image(other);

    vmk_face_attributes_type a{};
    ASSERT_EQ(vmk_get_face_attributes(handle, &a), 0);
    EXPECT_EQ(a.has_thumbnail, 1);
    EXPECT_EQ(vmk_remove_face_thumbnail(context, &handle), 0);
    ASSERT_EQ(vmk_get_face_attributes(handle, &a), 0);
    EXPECT_EQ(a.has_thumbnail, 0);
    // Removing a thumbnail that is already gone is an error, not a silent success.
    EXPECT_EQ(vmk_remove_face_thumbnail(context, &handle), 85);
    vmk_raw_image_type none{reinterpret_cast<unsigned char*>(0x1), 1, 1, 1, 0};
    EXPECT_EQ(vmk_get_face_thumbnail(context, handle, &none), 85);
    EXPECT_EQ(none.data, nullptr);
}

TEST_F(FaceCalls, ColourThumbnailsComeBackInSpaceFour) {
    make_pattern_image(false, 2);
    Object face = centred_face();
    vmk_face_struct* handle = handle_of(&face);
    ASSERT_EQ(vmk_extract_face_thumbnail(context, image, &handle), 0);
    vmk_raw_image_type thumbnail{};
    ASSERT_EQ(vmk_get_face_thumbnail(context, handle, &thumbnail), 0);
    // The picture was made in space 2, so the thumbnail does not keep the space of its source.
    EXPECT_EQ(thumbnail.color_space, 4);
    EXPECT_LT(column_mean(thumbnail, 0, 19), 60.0);
    EXPECT_GT(column_mean(thumbnail, 28, 47), 190.0);
    vmk_raw_image_free(thumbnail);
}

TEST_F(FaceCalls, ArgumentOrderOfTheThumbnailAndStringCalls) {
    make_pattern_image();
    Object face = centred_face();
    vmk_face_struct* handle = handle_of(&face);
    vmk_face_struct* null_face = nullptr;
    EXPECT_EQ(vmk_get_face_thumbnail(nullptr, nullptr, nullptr), 11) << "destination before the context";
    vmk_raw_image_type raw{};
    EXPECT_EQ(vmk_get_face_thumbnail(nullptr, handle, &raw), 1);
    // Image and face pointer are both null, and the image's code wins.
    EXPECT_EQ(vmk_extract_face_thumbnail(context, nullptr, nullptr), 6);
    EXPECT_EQ(vmk_extract_face_thumbnail(context, image, nullptr), 11);
    // A pointer to a null handle is told apart from a null pointer: 7 here, 11 above.
    EXPECT_EQ(vmk_extract_face_thumbnail(context, image, &null_face), 7);
    EXPECT_EQ(vmk_remove_face_landmarks(nullptr, nullptr), 1);
    EXPECT_EQ(vmk_remove_face_landmarks(context, nullptr), 11);
    EXPECT_EQ(vmk_remove_face_landmarks(context, &null_face), 7);
    EXPECT_EQ(vmk_set_face_string(context, &handle, nullptr), 16);
    // The text is null too, so the face is tested before the text.
    EXPECT_EQ(vmk_set_face_string(context, &null_face, nullptr), 7);
    vmk_string_type string{};
    EXPECT_EQ(vmk_get_face_string(context, handle, nullptr), 11);
    EXPECT_EQ(vmk_get_face_string(nullptr, handle, &string), 1);
    EXPECT_EQ(string.chars, nullptr);
}

TEST_F(FaceCalls, StringsAndLandmarkRemoval) {
    Object face = centred_face();
    face.landmarks.append(landmark(CATEGORY_LEFT_EYE, 1, 1));
    Object copy = face; // shares the landmark list
    vmk_face_struct* handle = handle_of(&face);
    vmk_string_type string{};
    ASSERT_EQ(vmk_get_face_string(context, handle, &string), 0);
    // A face without a string yields an allocated empty string rather than null, and it still has
    // to be released.
    EXPECT_EQ(string.length, 0);
    ASSERT_NE(string.chars, nullptr);
    EXPECT_EQ(string.chars[0], '\0');
    vmk_free_string(string);
    ASSERT_EQ(vmk_set_face_string(context, &handle, "Anna & \"Ben\""), 0);
    ASSERT_EQ(vmk_get_face_string(context, handle, &string), 0);
    // Quotes and the ampersand come back as given, without escaping.
    EXPECT_STREQ(string.chars, "Anna & \"Ben\"");
    // The length leaves out the terminating zero: 4 letters, 3 for the spaced ampersand and 5 for
    // the quoted name.
    EXPECT_EQ(string.length, 12);
    vmk_free_string(string);

    ASSERT_EQ(vmk_remove_face_landmarks(context, &handle), 0);
    vmk_face_attributes_type a{};
    ASSERT_EQ(vmk_get_face_attributes(handle, &a), 0);
    EXPECT_EQ(a.num_landmarks, 0);
    // Removal must give the face a list of its own; emptying the shared one would also strip the
    // copy.
    EXPECT_EQ(copy.landmarks.count(), 1) << "other holders keep the old list";
}

TEST_F(FaceCalls, CropSizesAndRules) {
    make_pattern_image();
    Object face = centred_face();
    vmk_face_struct* handle = handle_of(&face);
    struct case_t {
        char const* what;
        int width;
        int height;
        // A relative change of the window's size: -0.5 turns 64 x 80 into 32 x 40. At -1 nothing
        // would be left, and the call refuses it.
        float padding;
        int rotate;
        vmk_error_type expected;
        int out_width;
        int out_height;
    };
    // A width or height of 0 or -1 leaves that side open. With one side given, the other follows
    // the window's proportion: width 32 gives 80 * 32 / 64 = 40, height 160 gives 64 * 160 / 80 =
    // 128. Giving both is refused.
    static constexpr case_t cases[] = {
        {"native size, upright window", -1, 0, 0.0f, 1, 0, 64, 80},
        {"padding -0.5 halves the region", -1, -1, -0.5f, 1, 0, 32, 40},
        {"width given, height follows", 32, -1, 0.0f, 1, 0, 32, 40},
        {"height given, width follows", 0, 160, 0.0f, 1, 0, 128, 160},
        {"both given", 100, 100, 0.0f, 1, 67, 0, 0},
        {"width below -1", -2, 0, 0.0f, 1, 65, 0, 0},
        {"height below -1", 0, -2, 0.0f, 1, 66, 0, 0},
        {"padding -1", -1, -1, -1.0f, 1, 68, 0, 0},
    };
    for (case_t const& c : cases) {
        vmk_raw_image_type out{};
        vmk_error_type const got =
            vmk_crop_face_from_image(context, image, handle, c.width, c.height, c.padding, c.rotate, &out);
        EXPECT_EQ(got, c.expected) << c.what;
        // A failed crop has no pixels to measure or release.
        if (got != 0) {
            continue;
        }
        EXPECT_EQ(out.width, c.out_width) << c.what;
        EXPECT_EQ(out.height, c.out_height) << c.what;
        EXPECT_EQ(out.color_space, 0) << c.what;
        // Leaves out two columns on each side of the edge: at width 32 the ranges are 0 to 13 and
        // 18 to 31.
        EXPECT_LT(column_mean(out, 0, out.width / 2 - 3), 60.0) << c.what;
        EXPECT_GT(column_mean(out, out.width / 2 + 2, out.width - 1), 190.0) << c.what;
        vmk_raw_image_free(out);
    }
    EXPECT_EQ(vmk_crop_face_from_image(context, image, handle, -1, -1, 0.0f, 1, nullptr), 11);
    // NaN compares false with everything, so a plain comparison against -1 would not catch it. The
    // code also shows that the padding is tested before the destination.
    EXPECT_EQ(vmk_crop_face_from_image(context, image, handle, -1, -1, std::nanf(""), 1, nullptr), 68);
    face.detection.pitch = 3;
    vmk_raw_image_type out{};
    EXPECT_EQ(vmk_crop_face_from_image(context, image, handle, -1, -1, 0.0f, 1, &out), 130);
    EXPECT_EQ(out.data, nullptr);
}

TEST_F(FaceCalls, ARotatedCropOfARolledFaceComesBackUpright) {
    // The face lies on its side: what is left to right in the face runs top to bottom in the picture.
    make_pattern_image(true);
    // The two directions put the dark half on opposite sides of the crop, which is why the checks
    // below use absolute differences.
    for (float roll : {90.0f, -90.0f}) {
        Object face = centred_face(roll);
        vmk_raw_image_type upright{};
        ASSERT_EQ(vmk_crop_face_from_image(context, image, handle_of(&face), -1, -1, 0.0f, 1, &upright), 0);
        // The size is that of the upright window, 64 x 80, although on its side the face covers 80
        // x 64 in the picture.
        EXPECT_EQ(upright.width, 64) << "roll " << roll;
        EXPECT_EQ(upright.height, 80) << "roll " << roll;
        // Six columns on each side of the edge at column 32 are left out.
        double const left = column_mean(upright, 0, 25), right = column_mean(upright, 38, 63);
        // Fully separated halves differ by 220 - 30 = 190.
        EXPECT_GT(std::fabs(left - right), 150.0) << "roll " << roll << ": the split runs top to bottom";
        // Each row crosses both halves and averages about 125, so top and bottom nearly agree.
        // Without the turn they would differ by about 190.
        EXPECT_LT(std::fabs(row_mean(upright, 0, 30) - row_mean(upright, 49, 79)), 20.0) << "roll " << roll;
        vmk_raw_image_free(upright);
    }
}

} // namespace
