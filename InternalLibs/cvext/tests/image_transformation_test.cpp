/*
 * Checks picture edits, scaling requests and the mapping of points between an original photo and
 * its edited form. Requests are written as JSON text: an array is a list of edits applied in
 * order, an object a scaling request. Synthetic pictures give each sample a value computed from
 * its position, so a test can tell where an output pixel came from. The table of exact cases is
 * backed by random pictures whose results were computed by numpy and OpenCV's Python binding. The
 * mapping tests first compare fixed coordinates, then edit a picture with a single marked pixel
 * and look for it where the mapping says it is.
 */
#include "cvext/image_transformation.hpp"

#include "cvext/Image.hpp"
#include "test_support.hpp"
#include "json/json_decoder.hpp"

#include <opencv2/core/core_c.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

using namespace cvext_test;

namespace {

json::value parse(std::string const& text) {
    return json::decode_json(json::string(text));
}

// For edit lists; text that decodes to something other than an array makes get throw.
json::array list(std::string const& text) {
    return parse(text).get<json::array>();
}

// Neighbours differ by 7 across, 13 down and 50 between channels, so a shifted, turned or
// recoloured result shows up. Values wrap at 256: sample(40, 35, 0) is 280 + 455 = 735, stored as
// 223.
unsigned char sample(int x, int y, int c) {
    return static_cast<unsigned char>((x * 7 + y * 13 + c * 50) % 256);
}

// A picture whose samples tell where they come from.
boost::shared_ptr<IplImage> numbered(int width, int height, int channels) {
    boost::shared_ptr<IplImage> image = cvCreateSharedImage(width, height, 8, channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                reinterpret_cast<unsigned char*>(
                    image->imageData)[std::size_t(y) * image->widthStep + x * channels + c] = sample(x, y, c);
    return image;
}

boost::shared_ptr<IplImage> filled(int width, int height, int channels, double value) {
    boost::shared_ptr<IplImage> image = cvCreateSharedImage(width, height, 8, channels);
    cvSet(image.get(), cvScalarAll(value));
    return image;
}

// Reads without a bounds check, so the coordinates must lie inside the picture. Channels are in
// blue, green, red order, which makes c = 2 red in a colour picture.
unsigned char at(IplImage const& image, int x, int y, int c = 0) {
    return reinterpret_cast<unsigned char const*>(
        image.imageData)[std::size_t(y) * image.widthStep + x * image.nChannels + c];
}

std::string size_of(IplImage const& image) {
    return std::to_string(image.width) + "x" + std::to_string(image.height) + "x" +
           std::to_string(image.nChannels);
}

bool same_pixels(IplImage const& a, IplImage const& b) {
    return max_difference(raw_of(a), raw_of(b)) == 0;
}

// What an edit or a scaling request must give, or the error it must raise.
struct edit_case {
    char const* name;
    // A factory and not a finished picture, so each case gets a new one when its turn comes.
    std::function<boost::shared_ptr<IplImage>()> input;
    std::string request; // a json array for apply_manipulations, an object for scale_image
    std::string size;    // expected "<w>x<h>x<c>", empty when an error is expected
    std::function<void(IplImage const& in, IplImage const& out)> check;
    // Defaults to empty so that rows expecting success can leave it out. The value "opencv" is a
    // marker and not a message: it accepts any text that contains " in function ".
    std::string error = {};
};

// Returns an empty string on success and otherwise the error text. The request is parsed outside
// the try block, so a typing mistake in a test's JSON escapes as an exception instead of passing
// for an expected error.
std::string run_case(edit_case const& c, Image& image) {
    json::value const request = parse(c.request);
    try {
        // The JSON type of the request selects the function under test, so the table needs no
        // column for it.
        if (request.is_type<json::array>())
            apply_manipulations(image, request.get<json::array>());
        else
            scale_image(image, request.get<json::object>());
    } catch (json::bad_get const&) {
        // A wrong JSON type is reported under a fixed name, which keeps the table independent of
        // the exception's own wording.
        return "json::bad_get";
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}

TEST(Edits, EdgeCasesWithExactValues) {
    auto const none = [](IplImage const&, IplImage const&) {};
    auto const unchanged = [](IplImage const& in, IplImage const& out) { EXPECT_TRUE(same_pixels(in, out)); };
    // Sizes keep the aspect ratio unless both sides are given. For 400 x 300 with Width 100 and
    // MaxHeight 50, the width alone would give 100 x 75; the height limit then reduces it to 67 x
    // 50, with 66.7 rounded up. Values of the wrong type, such as a real crop size, are errors,
    // whereas a crop with three elements, a turn by 45 degrees and an unknown entry leave the
    // picture as it is.
    edit_case const cases[] = {
        {"quarter turn", [] { return numbered(4, 2, 3); }, R"([{"rotate": 90}])", "2x4x3",
         [](IplImage const& in, IplImage const& out) {
             // The turn is clockwise: 4 x 2 becomes 2 x 4, and the input's corner (0, 0) moves to
             // (1, 0).
             for (int c = 0; c < 3; ++c)
                 EXPECT_EQ(at(out, 1, 0, c), at(in, 0, 0, c))
                     << "top-right of the result is the input's top-left";
         }},
        {"45 degrees do nothing", [] { return numbered(4, 2, 3); }, R"([{"rotate": 45}])", "4x2x3",
         unchanged},
        {"text rotation", [] { return numbered(4, 2, 1); }, R"([{"rotate": "180"}])", "4x2x1",
         [](IplImage const& in, IplImage const& out) { EXPECT_EQ(at(out, 3, 1), at(in, 0, 0)); }},
        {"mirror twice", [] { return numbered(5, 3, 3); }, R"([{"mirror": true}, {"mirror": true}])", "5x3x3",
         unchanged},
        {"mirror \"0\" is false", [] { return numbered(5, 3, 3); }, R"([{"mirror": "0"}])", "5x3x3",
         unchanged},
        {"crop without resampling", [] { return numbered(100, 80, 3); }, R"([{"rcrop": [50, 40, 20, 10]}])",
         "20x10x3",
         [](IplImage const& in, IplImage const& out) {
             // A crop names its centre and size. With centre (50, 40) and size 20 x 10 it starts
             // at (50 - 10, 40 - 5) = (40, 35), and the samples must be copied exactly.
             for (int y = 0; y < 10; ++y)
                 for (int x = 0; x < 20; ++x)
                     for (int c = 0; c < 3; ++c)
                         ASSERT_EQ(at(out, x, y, c), at(in, 40 + x, 35 + y, c)) << x << "," << y;
         }},
        {"crop past the corner is white", [] { return filled(10, 10, 1, 0); }, R"([{"rcrop": [0, 0, 6, 6]}])",
         "6x6x1",
         [](IplImage const&, IplImage const& out) {
             // A 6 x 6 crop around (0, 0) starts at (-3, -3). Its first pixel lies outside the
             // picture and is filled with white, while its last one is the black input pixel (2,
             // 2).
             EXPECT_EQ(at(out, 0, 0), 255);
             EXPECT_EQ(at(out, 5, 5), 0);
         }},
        {"crop of zero width", [] { return numbered(20, 20, 3); }, R"([{"rcrop": [10, 10, 0, 5]}])", "", none,
         "invalid crop dimensions"},
        {"crop of three elements", [] { return numbered(20, 20, 3); }, R"([{"rcrop": [10, 10, 5]}])",
         "20x20x3", unchanged},
        {"crop with a real size", [] { return numbered(20, 20, 3); }, R"([{"rcrop": [10, 10, 5.0, 5]}])", "",
         none, "json::bad_get"},
        {"crop outside the picture", [] { return numbered(20, 20, 3); }, R"([{"rcrop": [500, 500, 5, 5]}])",
         "", none, "opencv"},
        {"identity filter", [] { return numbered(9, 7, 3); },
         R"([{"rgbFilter": {"m": [1,0,0,0,0, 0,1,0,0,0, 0,0,1,0,0, 0,0,0,1,0]}}])", "9x7x3", unchanged},
        {"half a level rounds to even", [] { return numbered(9, 7, 3); },
         R"([{"rgbFilter": {"m": [1,0,0,0,0.5, 0,1,0,0,0, 0,0,1,0,0, 0,0,0,1,0]}}])", "9x7x3",
         [](IplImage const& in, IplImage const& out) {
             for (int y = 0; y < 7; ++y)
                 for (int x = 0; x < 9; ++x) {
                     // The filter's first row acts on red, which is stored as channel 2.
                     int const red = at(in, x, y, 2);
                     // Adding 0.5 puts each value midway between two integers, and the even one is
                     // taken: 101.5 becomes 102 and 102.5 also becomes 102. The largest red sample
                     // here is 56 + 78 + 100 = 234, so the result can't reach the upper limit of a
                     // byte.
                     EXPECT_EQ(at(out, x, y, 2), red % 2 ? red + 1 : red) << x << "," << y;
                     EXPECT_EQ(at(out, x, y, 0), at(in, x, y, 0));
                 }
         }},
        {"filter makes grey colour", [] { return numbered(9, 7, 1); },
         R"([{"rgbFilter": {"m": [1,0,0,0,0, 0,1,0,0,0, 0,0,1,0,0, 0,0,0,1,0]}}])", "9x7x3",
         [](IplImage const& in, IplImage const& out) {
             // A grey input is spread over three equal channels before the filter, so the identity
             // matrix changes the channel count but no value.
             for (int c = 0; c < 3; ++c)
                 EXPECT_EQ(at(out, 4, 3, c), at(in, 4, 3));
         }},
        {"filter of 19 numbers", [] { return numbered(9, 7, 3); },
         R"([{"rgbFilter": {"m": [1,0,0,0,0, 0,1,0,0,0, 0,0,1,0,0, 0,0,0,1]}}])", "", none,
         "incorrect filter size"},
        {"point on the border is skipped", [] { return filled(11, 11, 1, 0); },
         R"([{"points": [[0, 5, 1]]}])", "11x11x1", unchanged},
        {"square, circle and cyan circle", [] { return filled(21, 11, 3, 0); },
         R"([{"points": [[5, 5, 0], [10, 5, 1], [15, 5, 2], [5, 5, 3]]}])", "21x11x3",
         [](IplImage const&, IplImage const& out) {
             // The shapes are outlines: the drawn pixels lie around the point while the point
             // itself stays black.
             EXPECT_EQ(at(out, 4, 4), 255);  // square corner
             EXPECT_EQ(at(out, 5, 5), 0);    // square centre (the unknown kind drew nothing)
             EXPECT_EQ(at(out, 10, 3), 255); // top of the circle
             EXPECT_EQ(at(out, 10, 5), 0);
             EXPECT_EQ(at(out, 15, 3, 0), 255); // cyan: blue, green, no red
             EXPECT_EQ(at(out, 15, 3, 1), 255);
             EXPECT_EQ(at(out, 15, 3, 2), 0);
         }},
        {"unknown entry", [] { return numbered(5, 3, 3); }, R"([{"sharpen": 1}])", "5x3x3", unchanged},
        {"entry that is not an object", [] { return numbered(5, 3, 3); }, R"([{"rotate": 90}, 7])", "", none,
         "json::bad_get"},
        {"fits a box: small stays", [] { return numbered(150, 100, 3); },
         R"({"MaxWidth": 200, "MaxHeight": 200})", "150x100x3", unchanged},
        {"fits a box: large shrinks", [] { return numbered(400, 300, 3); },
         R"({"MaxWidth": 200, "MaxHeight": 200})", "200x150x3", none},
        {"fills a box", [] { return numbered(400, 300, 3); }, R"({"Width": 100, "Height": 100})", "100x100x3",
         [](IplImage const& in, IplImage const& out) {
             // Builds the expected picture by a second route. The shared pointer gets a deleter
             // that does nothing because the picture belongs to the test loop; an ordinary deleter
             // would free it while still in use. The clone gives the scaling its own pixels to
             // work on.
             Image scaled{boost::shared_ptr<IplImage const>(
                 cvCloneSharedImage(boost::shared_ptr<IplImage const>(&in, [](IplImage const*) {})))};
             // To cover 100 x 100, a 400 x 300 picture is scaled to a height of 100 and a width of
             // 133. The 33 surplus columns are cut on both sides, so output column x comes from
             // column x + 16.
             scaled.scale_image(133, 100);
             for (int y = 0; y < 100; ++y)
                 for (int x = 0; x < 100; ++x)
                     ASSERT_EQ(at(out, x, y, 1), at(*scaled.pixels, x + 16, y, 1)) << x << "," << y;
         }},
        {"width alone", [] { return numbered(400, 300, 1); }, R"({"Width": 100})", "100x75x1", none},
        {"width with a height limit", [] { return numbered(400, 300, 1); },
         R"({"Width": 100, "MaxHeight": 50})", "67x50x1", none},
        {"null counts as absent", [] { return numbered(400, 300, 1); }, R"({"Width": null, "MaxWidth": 40})",
         "40x30x1", none},
        {"height scales up", [] { return numbered(40, 30, 1); }, R"({"Height": 60})", "80x60x1", none},
        {"real width", [] { return numbered(40, 30, 1); }, R"({"Width": 1.5})", "", none, "json::bad_get"},
        {"zero width", [] { return numbered(40, 30, 1); }, R"({"Width": 0})", "", none,
         "invalid scaling request: Width must be at least 1"},
        {"negative height limit", [] { return numbered(40, 30, 1); }, R"({"MaxHeight": -5})", "", none,
         "invalid scaling request: MaxHeight must be at least 1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        boost::shared_ptr<IplImage const> const input = c.input();
        Image image(input);
        std::string const error = run_case(c, image);
        // An empty expected size marks a row that must fail.
        if (c.size.empty()) {
            if (c.error == "opencv")
                EXPECT_NE(error.find(" in function "), std::string::npos) << error;
            else
                EXPECT_EQ(error, c.error);
            // Compares pointers, not contents: after an error the image must still refer to the
            // very same buffer. This covers lists that fail midway too, such as a valid quarter
            // turn followed by the number 7, whose first edit must not remain.
            EXPECT_EQ(image.pixels, input) << "a failed edit keeps the pixels";
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(size_of(*image.pixels), c.size);
        c.check(*input, *image.pixels);
    }
}

TEST(Edits, LogLines) {
    captured_log log;
    Image image(numbered(11, 11, 3));
    // Mixes a point of unknown kind, a point on the border and an unknown entry, so one call
    // produces all the messages checked below.
    apply_manipulations(image, list(R"([{"points": [[5, 5, 3], [0, 5, 1]]}, {"sharpen": 1}])"));
    // The count covers every point in the list, including the one that is then refused.
    EXPECT_EQ(log.sink->lines_with("apply_points: 2 points").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("invalid point").size(), 1u);
    // The point at 5,5 is logged as added even though its kind, 3, draws nothing.
    EXPECT_EQ(log.sink->lines_with("adding point: 5,5").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("unrecognized transformation: ").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("apply_manipulations: ").size(), 1u);
}

TEST(Edits, RotationNormalisation) {
    // Angles go to the nearest quarter turn, with halves to the even multiple of 90, and are then
    // brought into the range from 0 to 270. So 45 is half a turn step and gives 0, 135 is 1.5
    // steps and gives 180, 225 is 2.5 steps and gives 180 as well, and 450 is five steps, which
    // equals 90. Numbers given as text are accepted.
    struct row {
        char const* value;
        int expected;
    } const rows[] = {{"-90", 270},   {"45", 0}, {"135", 180},  {"225", 180}, {"450", 90},
                      {"\"90\"", 90}, {"0", 0},  {"-180", 180}, {"89.9", 90}, {"-45", 0}};
    for (auto const& r : rows)
        EXPECT_EQ(normalized_rotation(parse(r.value)), r.expected) << r.value;
}

// Random pictures of odd sizes against what numpy and OpenCV's Python binding compute.
TEST(Edits, AgreeWithNumpyAndOpenCv) {
    scratch_dir dir("edits");
    // Must run before the manifest is opened, because it puts the files into the scratch
    // directory.
    make_fixtures("edits", dir.path());
    std::ifstream manifest((dir / "manifest.txt").string());
    std::string name, kind;
    int tolerance, cases = 0;
    // Each record names three files by extension: the raw input, the expected output and the JSON
    // request.
    while (manifest >> name >> kind >> tolerance) {
        SCOPED_TRACE(name);
        ++cases;
        raw_picture const input = read_raw(dir / (name + ".in"));
        raw_picture const expected = read_raw(dir / (name + ".out"));
        json::value const request = parse(read_file(dir / (name + ".json")));
        Image image(buffer_of(input));
        // The kind must agree with the JSON type in the request file, since a mismatch makes get
        // throw.
        if (kind == "edit")
            apply_manipulations(image, request.get<json::array>());
        else
            scale_image(image, request.get<json::object>());
        raw_picture const got = raw_of(*image.pixels);
        int const difference = max_difference(got, expected);
        // Checked first because a negative result would also pass the tolerance test below.
        EXPECT_GE(difference, 0) << "expected " << describe(expected) << ", got " << describe(got);
        EXPECT_LE(difference, tolerance);
    }
    // The exact number catches a manifest that is empty or breaks off early.
    EXPECT_EQ(cases, 24);
}

// ---- point mapping

TEST(PointMapping, EdgeCases) {
    // For a photo of 100 x 80, a quarter turn sends (x, y) to (79 - y, x), a half turn to (99 - x,
    // 79 - y), and mirroring to (99 - x, y). The crop around (50, 40) subtracts its offset (40,
    // 35), so (0, 0) becomes (-40, -35): points outside the crop are neither clamped nor refused.
    // Filters, drawn points and a crop with too few elements leave coordinates alone.
    struct row {
        char const* edits;
        CvPoint original;
        CvPoint processed;
        bool round_trip;
    } const rows[] = {
        {R"([{"rotate": 90}])", {0, 0}, {79, 0}, true},
        {R"([{"rotate": 180}])", {10, 20}, {89, 59}, true},
        {R"([{"rotate": 270}])", {10, 20}, {20, 89}, true},
        {R"([{"mirror": true}])", {10, 20}, {89, 20}, true},
        {R"([{"mirror": false}])", {10, 20}, {10, 20}, true},
        {R"([{"rcrop": [50, 40, 20, 10]}])", {50, 40}, {10, 5}, true},
        {R"([{"rcrop": [50, 40, 20, 10]}])", {0, 0}, {-40, -35}, true},
        {R"([{"rotate": 90}, {"rcrop": [50, 40, 20, 10, 30]}])", {50, 40}, {10, 5}, true},
        {R"([{"rgbFilter": {"m": []}}, {"points": [[1, 1, 1]]}, {"rcrop": [1, 2]}])",
         {10, 20},
         {10, 20},
         true},
    };
    CvSize const photo = cvSize(100, 80);
    for (auto const& r : rows) {
        SCOPED_TRACE(std::string(r.edits) + " at " + std::to_string(r.original.x) + "," +
                     std::to_string(r.original.y));
        json::array const edits = list(r.edits);
        CvPoint const forward = point_to_processed(r.original, photo, edits);
        EXPECT_EQ(forward.x, r.processed.x);
        EXPECT_EQ(forward.y, r.processed.y);
        if (!r.round_trip) continue;
        // Starts from the expected processed point and not from the computed one, so the inverse
        // is tested on its own.
        CvPoint const back = point_to_original(r.processed, photo, edits);
        EXPECT_EQ(back.x, r.original.x);
        EXPECT_EQ(back.y, r.original.y);
    }
}

TEST(PointMapping, SizesAndRotations) {
    CvSize const photo = cvSize(100, 80);
    // In the second row the photo goes from 100 x 80 to 80 x 100, is cropped to 3 x 4 and turned
    // to 4 x 3. The angles add up without being reduced to a full circle: 90 + 12.5 + 270 = 372.5,
    // with -90 counted as 270.
    struct row {
        char const* edits;
        int width, height;
        float rotation;
    } const rows[] = {
        {R"([{"rotate": 90}])", 80, 100, 90},
        {R"([{"rotate": 90}, {"rcrop": [1, 2, 3, 4, 12.5]}, {"rotate": -90}])", 4, 3, 372.5f},
        {R"([{"rcrop": [1, 2, 3, 4]}])", 3, 4, 0},
        {R"([{"mirror": true}, {"rgbFilter": {"m": []}}, {"points": []}])", 100, 80, 0},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.edits);
        CvSize const size = processed_size(photo, list(r.edits));
        EXPECT_EQ(size.width, r.width);
        EXPECT_EQ(size.height, r.height);
        EXPECT_EQ(total_rotation(photo, list(r.edits)), r.rotation);
    }
    // Malformed lists are errors even when just a size or a point is asked for and no pixels are
    // involved.
    EXPECT_THROW(processed_size(photo, list(R"([3])")), json::bad_get);
    EXPECT_THROW(point_to_processed(cvPoint(1, 1), photo, list(R"([{"rcrop": ["a", 2, 3, 4]}])")),
                 json::bad_get);
}

// The mapping agrees with the pixels the edits produce: a marked pixel lands where the mapping says.
// Crops of even sizes only: for an odd size the mapping adds half the size and rounds half to even,
// so it can be one pixel off the crop's whole-pixel offset (stored face positions rely on that
// arithmetic).
TEST(PointMapping, FollowsThePixels) {
    // Edits apply in order. In the third list, (20, 49) in a 90 x 70 picture is mirrored to (69,
    // 49) and turned to (20, 20); the crop starts at (17, 12), which leaves (3, 8).
    char const* const lists[] = {
        R"([{"rotate": 90}])",
        R"([{"rotate": 270}, {"mirror": true}])",
        R"([{"mirror": 1}, {"rotate": 180}, {"rcrop": [30, 20, 26, 16]}])",
        R"([{"rotate": 90}, {"rcrop": [40, 30, 30, 20]}, {"rotate": -90}])",
    };
    std::mt19937 random(5);
    for (char const* text : lists) {
        SCOPED_TRACE(text);
        json::array const edits = list(text);
        for (int i = 0; i < 20; ++i) {
            // Keeps x within 10 to 69 and y within 10 to 49, inside the 90 x 70 picture.
            CvPoint const p = cvPoint(int(random() % 60) + 10, int(random() % 40) + 10);
            boost::shared_ptr<IplImage> marked = filled(90, 70, 1, 0);
            reinterpret_cast<unsigned char*>(marked->imageData)[std::size_t(p.y) * marked->widthStep + p.x] =
                255;
            Image image{boost::shared_ptr<IplImage const>(marked)};
            apply_manipulations(image, edits);
            CvPoint const q = point_to_processed(p, cvSize(90, 70), edits);
            CvSize const size = processed_size(cvSize(90, 70), edits);
            // The predicted size must match before the point is looked up, because the bounds
            // check below relies on it while the lookup reads the real picture.
            ASSERT_EQ(image.pixels->width, size.width);
            ASSERT_EQ(image.pixels->height, size.height);
            // A crop may remove the marked pixel. The mapping then gives a position outside the
            // result, where there is nothing to read.
            if (q.x < 0 || q.y < 0 || q.x >= size.width || q.y >= size.height) continue;
            EXPECT_EQ(at(*image.pixels, q.x, q.y), 255) << p.x << "," << p.y << " -> " << q.x << "," << q.y;
            CvPoint const back = point_to_original(q, cvSize(90, 70), edits);
            EXPECT_EQ(back.x, p.x);
            EXPECT_EQ(back.y, p.y);
        }
    }
}

} // namespace
