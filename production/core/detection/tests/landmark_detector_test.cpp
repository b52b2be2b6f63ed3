// The landmark detector: its extents table, its geometry and combination rules (against
// tools/detection_ref/landmarks.py, which follows the rules in numpy float32 and cv2), and its flow over the
// generator's landmark models (FACEGEN_MODELS): preset "always", whose models fire at every position, and
// preset "pattern", whose frontal roll-zero eye and nose models fire on the dots of the "square" scene.

#include "core/detection/landmark_detector.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/object_array_manipulation.hpp"
#include "core/detection/pose_determination.hpp"
#include "core/general/exception.hpp"
#include "core/types/image.hpp"
#include "reference.hpp"

namespace landmark_detector_test_cases {

namespace {

using Detections = Array_List<Detected_Object>;
using detection_test::exact;

// An unset variable gives an empty string, since building a std::string from the null pointer
// would be undefined. Tests that need the models test for empty() and skip before they put a path
// together.
std::string models_dir() {
    char const* dir = std::getenv("FACEGEN_MODELS");
    return dir ? dir : "";
}

// Clears the manager and sets its directory again on every call, so the caller gets the preset it
// names even where instance() hands back an object that an earlier test pointed at another preset.
// A reference obtained earlier may therefore see its models change.
Detection_Model_Manager& manager_for(std::string const& preset) {
    Detection_Model_Manager& manager =
        Detection_Model_Manager::instance(models_dir() + "/" + preset, "detection");
    manager.clear_models();
    manager.set_models_directory(models_dir() + "/" + preset);
    return manager;
}

// Expects a binary PGM with one byte per pixel and no comment lines in its header, because the
// three numbers are read directly with the stream operator. Rows are read one at a time through
// row(y), so nothing here depends on how the matrix lays its rows out in memory.
boost::shared_ptr<Image> read_pgm(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    // Consumes the single whitespace byte that ends the header. Without it that byte would become
    // the first pixel and every row would be shifted by one.
    in.get();
    Byte_Matrix m(width, height);
    for (int y = 0; y < height; ++y)
        in.read(reinterpret_cast<char*>(m.row(y)), width);
    Image::byte_channel_list planes;
    planes.append(m);
    return Image::from_byte_channels(planes, GRAY);
}

// Adds a fixed texture of 0 to 22 to the base value, so the image is not constant and is the same
// on every run. With value 90, pixel x=2, y=1 gets 90 + (14 + 13) % 23 = 94.
boost::shared_ptr<Image> flat_image(int width, int height, float value) {
    Float_Matrix m(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            m(y, x) = value + float((x * 7 + y * 13) % 23);
    return Image::from_float_matrix(m);
}

// Returns the text of the raised Exception, or a fixed phrase when the call returns normally, so a
// comparison fails with readable output in either case. Other exception types pass through to the
// test framework.
std::string message_of(std::function<void()> const& call) {
    try {
        call();
    } catch (Exception const& e) {
        // The message holds a source path whose leading "../" parts depend on where the build ran.
        // They are erased one by one behind the first " at ", so " at ../../production/x" becomes
        // " at production/x" and the expected text holds for different build directories.
        std::string text = e.what();
        auto const at = text.find(" at ");
        if (at != std::string::npos)
            while (text.compare(at + 4, 3, "../") == 0)
                text.erase(at + 4, 3);
        return text;
    }
    return "nothing raised";
}

// Writes the four bytes in memory order, so 1.0f reads 0000803f on a little-endian machine.
// Comparing these strings tells apart values that differ in the last bit, and also 0 from -0,
// which a comparison with == would not.
std::string bits(float v) {
    unsigned char b[4];
    std::memcpy(b, &v, 4);
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    return text;
}

// Builds one raw search hit. The window of 12, yaw 5 and roll 7 are marks: the combination test
// uses them to tell a whole copy of a hit, which keeps them, from a newly built mean, which does
// not.
Detected_Object hit(float x, float y, float confidence, float scale, char const* name) {
    Detected_Object d;
    d.x = x, d.y = y, d.confidence = confidence, d.log_likelihood = confidence, d.scale_factor = scale;
    d.width = 12, d.height = 12, d.yaw = 5, d.roll = 7;
    d.set_model_name(name);
    return d;
}

// Builds an already combined landmark with just the fields the boost test needs: the category says
// which feature it is, and yaw, window and scale stay at their defaults.
Detected_Object landmark(int category, float x, float y, float confidence) {
    Detected_Object d;
    d.model_category = category, d.x = x, d.y = y, d.confidence = confidence;
    return d;
}

// A face at (cx, cy) with a detection of scale s in each listed sector, at the face centre.
Object face_at(float cx, float cy, float s, float yaw, std::vector<int> const& sectors, float roll = 0.0f) {
    Object face;
    face.detection.x = cx, face.detection.y = cy, face.detection.scale_factor = s;
    face.detection.yaw = yaw, face.detection.roll = roll, face.detection.confidence = 1.0f;
    face.detection.set_model_name("face-arbitrated");
    // Sectors that are not listed keep a default entry and so count as not detected; the category
    // 2 set here is what marks a detection. The roll goes to the face alone and not to these
    // entries, which the boost test relies on when it expects their roll to be 0.
    for (int k : sectors) {
        Detected_Object& d = face.detection_by_yaw[k];
        d.model_category = 2, d.x = cx, d.y = cy, d.scale_factor = s, d.yaw = yaw;
    }
    return face;
}

// Turns a list of sector numbers into the five flags the detector takes. Numbers must lie in 0 to
// 4, as they index the array directly; duplicates do no harm.
Array<bool> flags(std::vector<int> const& set) {
    Array<bool> f(5);
    f.fill(false);
    for (int k : set)
        f[k] = true;
    return f;
}

// --- The extents table ---

TEST(LandmarkParameters, TheTableIsBitEqualToItsDecimals) {
    Landmark_Parameters const table;
    ASSERT_EQ(table.num_sectors(), 5);
    // Landmarks per sector, 19 in all. With three roll variants of each this gives the 57 models
    // that the mask tests and the flow tests count on.
    int const sizes[] = {5, 3, 3, 3, 5};
    std::ostringstream ours;
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(table.sector(k).count(), sizes[k]) << "sector " << k;
        for (int j = 0; j < table.sector(k).count(); ++j) {
            auto const& e = table.sector(k)[j];
            // The line format has to match the reference's output character for character, since
            // the two texts are compared as wholes below. A new field or another separator must be
            // changed on both sides.
            ours << k << ' ' << j << ' ' << bits(e.x) << ' ' << bits(e.y) << ' ' << bits(e.width) << ' '
                 << bits(e.height) << ' ' << bits(e.min_scale_ratio) << ' ' << bits(e.max_scale_ratio)
                 << '\n';
        }
    }
    detection_test::run_result const r = detection_test::run_reference("landmarks.py", {"extents"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(ours.str(), r.out);
    // The profile cheeks are sought above the face's own scale.
    for (int k : {0, 4})
        for (int j : {1, 2})
            EXPECT_GT(table.sector(k)[j].max_scale_ratio, 1.0f) << k << ' ' << j;
}

// --- Geometry ---

TEST(LandmarkDetector, SearchRegionsFollowTheRoundingRules) {
    // The worked region: frontal sector, scale 2, no offset, the left eye.
    Landmark_Parameters const table;
    Pyramid_Search_Region const worked =
        Landmark_Detector::search_region_for_landmark(2.0f, {0.0f, 0.0f}, table.sector(2)[0]);
    EXPECT_EQ(worked.level_region().region, (Rect_Generic<int>{7, -2, 7, 8}));
    EXPECT_EQ(worked.start_level(), -2);
    EXPECT_EQ(worked.end_level(), 2);
    EXPECT_EQ(worked.get_lpo(), 4);

    // Every extent at scales and offsets that put halves and small levels in play, against the reference.
    char const* cases[] = {"2 0 0",        "1 0 0",  "0.5 0 0", "0.25 -3.5 2.5", "1.4142135 7.25 -1.5",
                           "3.7 0.5 -0.5", "0.1 0 0"};
    detection_test::temp_folder folder;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the reference program opens the file. A named stream still open at that point could leave
    // the file incomplete.
    std::ofstream(folder.file("cases.txt")) << [&] {
        std::string all;
        for (char const* c : cases)
            all += std::string(c) + "\n";
        return all;
    }();
    std::ostringstream ours;
    // Both sides start from the same decimal strings: the reference reads them from the file, and
    // here they are parsed again into floats. One line is written per case, sector and landmark,
    // nested in that order, which the reference must follow too.
    for (char const* c : cases) {
        std::istringstream in(c);
        float s, ox, oy;
        in >> s >> ox >> oy;
        for (int k = 0; k < 5; ++k)
            for (int j = 0; j < table.sector(k).count(); ++j) {
                Pyramid_Search_Region const r =
                    Landmark_Detector::search_region_for_landmark(s, {ox, oy}, table.sector(k)[j]);
                auto const& rect = r.level_region().region;
                ours << k << ' ' << j << ' ' << r.start_level() << ' ' << r.end_level() << ' ' << rect.x
                     << ' ' << rect.y << ' ' << rect.width << ' ' << rect.height << '\n';
            }
    }
    detection_test::run_result const r =
        detection_test::run_reference("landmarks.py", {"regions", folder.file("cases.txt")});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(ours.str(), r.out);
}

// The list of regions runs parallel to the enabled models: sectors in ascending order, then
// landmarks, then three equal regions for the roll variants. Two sectors of three landmarks give 2
// * 3 * 3 = 18 entries, and sector 3, landmark 1, variant 2 is found at 9 + 3 * 1 + 2 = 14.
TEST(LandmarkDetector, RegionsFollowTheModelOrderThreeTimesEach) {
    Landmark_Parameters const table;
    Object face = face_at(50, 60, 1.0f, 0.0f, {1, 3});
    face.detection_by_yaw[3].x = 53.0f; // the sector's own detection lies off the face centre
    face.detection_by_yaw[3].scale_factor = 2.0f;
    Array_List<Pyramid_Search_Region> const regions =
        Landmark_Detector::build_search_regions(table, flags({1, 3}), face);
    ASSERT_EQ(regions.count(), 18);
    for (int j = 0; j < 3; ++j)
        for (int r = 0; r < 3; ++r) {
            auto const expected1 =
                Landmark_Detector::search_region_for_landmark(1.0f, {0, 0}, table.sector(1)[j]);
            // Sector 3 is searched from its own detection: the offset is 53 - 50 = 3 pixels in x,
            // and the scale is that detection's 2, not the face's 1. Sector 1 sits on the face
            // centre and so has no offset.
            auto const expected3 =
                Landmark_Detector::search_region_for_landmark(2.0f, {3, 0}, table.sector(3)[j]);
            EXPECT_EQ(regions[3 * j + r].level_region().region, expected1.level_region().region);
            EXPECT_EQ(regions[9 + 3 * j + r].level_region().region, expected3.level_region().region);
            EXPECT_EQ(regions[9 + 3 * j + r].end_level(), expected3.end_level());
        }
}

TEST(LandmarkDetector, SectorsMasksAndListIndexes) {
    Landmark_Detector::parameters_t plain;
    Landmark_Detector::parameters_t pose;
    pose.use_landmark_pose_determination = true;
    struct case_t {
        char const* name;
        float yaw;
        std::vector<int> detected;
        Landmark_Detector::parameters_t parameters;
        std::vector<int> searched;
    };
    // Without pose determination at most the sector of the face's yaw is searched, and then only
    // if it has a detection. A yaw of 20 belongs to sector 3, so a detection in sector 2 does not
    // stand in for it and nothing is searched. With pose determination the yaw plays no part in
    // the choice.
    case_t const cases[] = {
        {"frontal face, own sector detected", 0.0f, {1, 2, 3}, plain, {2}},
        {"own sector without a detection", 20.0f, {2}, plain, {}},
        {"yaw -12 belongs to the frontal sector", -12.0f, {1, 2}, plain, {2}},
        {"yaw just below -36", -36.5f, {0, 1}, plain, {0}},
        {"pose determination searches every detected sector", 0.0f, {0, 2, 4}, pose, {0, 2, 4}},
        {"pose determination with nothing detected", 0.0f, {}, pose, {}},
    };
    for (auto const& c : cases) {
        Array<bool> const got =
            Landmark_Detector::select_yaw_sectors(face_at(0, 0, 1, c.yaw, c.detected), c.parameters);
        Array<bool> const expected = flags(c.searched);
        // An assertion rather than an expectation, because the loop below indexes five entries and
        // must not run on a shorter array.
        ASSERT_EQ(got.size(), 5) << c.name;
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(got[k], expected[k]) << c.name << ", sector " << k;
    }

    // Masks: the three roll variants of every landmark of the flagged sectors, from 0, 15, 24, 33, 42.
    struct mask_case_t {
        std::vector<int> sectors;
        std::vector<std::pair<int, int>> ranges; // [first, last] model indexes set
    };
    // A sector's first model is three times the number of landmarks in the sectors before it.
    // Sector 3 starts at 3 * (5 + 3 + 3) = 33 and has 3 * 3 models, hence 33 to 41. Both ends of a
    // range are included.
    mask_case_t const masks[] = {
        {{}, {}},
        {{0}, {{0, 14}}},
        {{2}, {{24, 32}}},
        {{4}, {{42, 56}}},
        {{1, 3}, {{15, 23}, {33, 41}}},
        {{0, 1, 2, 3, 4}, {{0, 56}}},
    };
    for (auto const& m : masks) {
        Array<bool> const mask = Landmark_Detector::get_model_mask(flags(m.sectors));
        ASSERT_EQ(mask.size(), 57);
        for (int i = 0; i < 57; ++i) {
            bool expected = false;
            for (auto const& [first, last] : m.ranges)
                expected = expected || (i >= first && i <= last);
            EXPECT_EQ(mask[i], expected) << "model " << i << " with " << m.sectors.size() << " sectors";
        }
    }

    // A list is found by counting the enabled models before it.
    struct index_case_t {
        std::vector<int> sectors;
        int k, j, expected;
    };
    // The index refers to the compacted results, which hold lists for enabled models alone, and
    // not to the model number. With sectors 0 and 2 enabled, landmark 1 of sector 2 follows the 15
    // lists of sector 0 and the 3 of landmark 0, giving 18, while its first model is number 27.
    index_case_t const indexes[] = {
        {{2}, 2, 0, 0}, {{2}, 2, 2, 6}, {{0, 2}, 2, 1, 18}, {{0, 1, 2, 3, 4}, 4, 4, 54}, {{1, 4}, 4, 0, 9},
    };
    for (auto const& c : indexes)
        EXPECT_EQ(Landmark_Detector::get_model_indices(c.k, c.j, flags(c.sectors)), c.expected)
            << "sector " << c.k << " landmark " << c.j;
}

TEST(LandmarkDetector, PoolingTakesTheThreeRollVariantsAndTreatsMissingListsAsEmpty) {
    // Nine lists are what a search of sector 2 alone yields. Each list's single hit carries the
    // list number as its x, so the pooled x values show both which lists were joined and in which
    // order: landmark 2 must hold 6, 7 and 8.
    Array<Array_List<Detected_Object>> results(9);
    for (int m = 0; m < 9; ++m)
        results[m].append(hit(float(m), 0, 1, 1, "left_eye-y0"));
    Array<Array_List<Detected_Object>> const pooled =
        Landmark_Detector::group_detections_by_landmark(results, flags({2}), 2);
    ASSERT_EQ(pooled.size(), 3);
    for (int j = 0; j < 3; ++j) {
        ASSERT_EQ(pooled[j].count(), 3);
        for (int r = 0; r < 3; ++r)
            EXPECT_EQ(pooled[j][r].x, float(3 * j + r));
    }
    // The search found nothing to search (no lists at all).
    Array<Array_List<Detected_Object>> const none = Landmark_Detector::group_detections_by_landmark(
        Array<Array_List<Detected_Object>>(0), flags({0, 2}), 2);
    ASSERT_EQ(none.size(), 3);
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(none[j].count(), 0);
}

TEST(LandmarkDetector, RotationToTheImageAgreesWithTheReference) {
    struct case_t {
        float roll, cx, cy, x, y;
    };
    case_t const cases[] = {{0, 10, 20, 3, -4}, {14.04f, 100, 50, 10, 0},   {-30, 64.5f, 59.5f, -12, 25},
                            {90, 0, 0, 1, 2},   {-7.5f, 300, 200, 60, -26}, {179, 5, 5, -60, 70}};
    detection_test::temp_folder folder;
    {
        // The surrounding block closes this stream, so the file is complete before the reference
        // program reads it.
        std::ofstream out(folder.file("cases.txt"));
        for (auto const& c : cases)
            out << exact(c.roll) << ' ' << exact(c.cx) << ' ' << exact(c.cy) << ' ' << exact(c.x) << ' '
                << exact(c.y) << '\n';
    }
    detection_test::run_result const r =
        detection_test::run_reference("landmarks.py", {"rotate", folder.file("cases.txt")});
    ASSERT_EQ(r.status, 0);
    std::istringstream expected(r.out);
    // The reference answers one line per case in file order, so each pass must read exactly one
    // pair from the stream; skipping a case here would shift the pairs of all later ones.
    for (auto const& c : cases) {
        Array<Array_List<Detected_Object>> lists(1);
        lists[0].append(hit(c.x, c.y, 1, 1, "left_eye-y0"));
        Landmark_Detector::rotate_to_image(lists, c.roll, {c.cx, c.cy});
        double ex = 0, ey = 0;
        expected >> ex >> ey;
        // The points are compared with a small tolerance because sines and cosines from two
        // libraries need not agree in the last bits. The confidence, which rotation must leave
        // alone, is compared exactly.
        EXPECT_NEAR(lists[0][0].x, ex, 1e-4) << "roll " << c.roll;
        EXPECT_NEAR(lists[0][0].y, ey, 1e-4) << "roll " << c.roll;
        EXPECT_EQ(lists[0][0].confidence, 1.0f);
    }
}

TEST(LandmarkDetector, TheFacePatchIsTheUprightFaceResampled) {
    if (models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    std::string const scene = models_dir() + "/scenes/square.pgm";
    boost::shared_ptr<Image> const image = read_pgm(scene);
    struct case_t {
        float cx, cy, roll, s;
        // The expected rectangle is in patch coordinates, whose origin is the face centre. It
        // spans 30 times the scale to either side, 13 times above and 35 times below, rounded
        // outwards. At scale 1.5, y runs from -19.5 to 52.5, which becomes -20 to 53 and so 74
        // rows; x runs from -45 to 45 and gives 91 columns.
        int x0, y0, width, height;
    };
    // Scale 2: x from -60 to 60, y from -26 to 70.
    case_t const cases[] = {{63.5f, 59.5f, 0.0f, 2.0f, -60, -26, 121, 97},
                            {63.5f, 59.5f, 14.0f, 1.0f, -30, -13, 61, 49},
                            {40.25f, 70.75f, -25.0f, 1.5f, -45, -20, 91, 74}};
    for (auto const& c : cases) {
        Object face = face_at(c.cx, c.cy, c.s, 0.0f, {2}, c.roll);
        // The angle is the face's roll with its sign reversed, so that the rotation undoes the
        // roll and the patch shows the face upright.
        boost::shared_ptr<Image> const patch =
            Landmark_Detector::extract_face_region(image, face, flags({2}), -c.roll);
        Float_Matrix const m = patch->get_float_channels(GRAY)[0];
        ASSERT_EQ(m.get_rect(), (Rect_Generic<int>{c.x0, c.y0, c.width, c.height})) << "scale " << c.s;

        detection_test::temp_folder folder;
        std::ofstream(folder.file("case.txt")) << scene << ' ' << exact(c.cx) << ' ' << exact(c.cy) << ' '
                                               << exact(c.roll) << ' ' << exact(c.s) << '\n';
        detection_test::run_result const r =
            detection_test::run_reference("landmarks.py", {"patch", folder.file("case.txt")});
        ASSERT_EQ(r.status, 0);
        std::istringstream in(r.out);
        int x0, y0, width, height;
        in >> x0 >> y0 >> width >> height;
        ASSERT_EQ((Rect_Generic<int>{x0, y0, width, height}), m.get_rect());
        double sum = 0;
        // The matrix is addressed in its own coordinates, which start at negative values, so the
        // loops run from x0 and y0 and not from 0. The reference lists its pixels row by row in
        // the same order.
        for (int y = y0; y < y0 + height; ++y)
            for (int x = x0; x < x0 + width; ++x) {
                double v = 0;
                in >> v;
                sum += std::fabs(v - m(y, x));
            }
        // The mean is held under two grey levels instead of asking for equal pixels, as the two
        // resamplers may round and interpolate differently. Single pixels may differ by more, for
        // instance at the edge of a dot.
        EXPECT_LT(sum / (width * height), 2.0) << "mean difference, roll " << c.roll;
    }
}

// --- Combination ---

TEST(LandmarkDetector, CombinationModes) {
    struct case_t {
        char const* name;
        int mode;
        float min_confidence;
        std::vector<std::vector<Detected_Object>> lists;
    };
    // Mode 1 forms a weighted mean of a landmark's hits and mode 0 takes the best one. In both
    // modes a hit takes part only if its confidence is strictly above the threshold, so 0.5
    // against 0.5 is dropped and a landmark may end up with no hit at all.
    case_t const cases[] = {
        {"the worked weighted mean",
         1,
         0.0f,
         {{hit(10, 20, 1, 1, "left_eye-y0-r0"), hit(14, 24, 3, 4, "left_eye-y0-rp7")}}},
        {"weighted mean: at the threshold takes no part, the name is the first hit's",
         1,
         1.0f,
         {{hit(10, 20, 1, 1, "nose_base-y0-rn7"), hit(14, 24, 3, 4, "nose_base-y0-r0"),
           hit(2, 2, 0.5f, 2, "x")},
          {hit(1, 1, 0.5f, 1, "right_eye-y0")},
          {}}},
        {"best: ties keep the first, the threshold is strict",
         0,
         0.5f,
         {{hit(1, 1, 2, 1, "left_eye-a"), hit(2, 2, 2, 2, "left_eye-b"), hit(3, 3, 1, 3, "left_eye-c")},
          {hit(5, 5, 0.5f, 1, "right_eye-a")},
          {hit(7, 7, 0.75f, 1.5f, "eye_nose-a"), hit(8, 8, 0.5f, 1, "eye_nose-b")}}},
        {"many hits in single precision",
         1,
         -1.0f,
         {{hit(10.1f, 20.2f, 0.3f, 1.1f, "left_upper_cheek-a"), hit(11.7f, 19.9f, 2.9f, 0.9f, "b"),
           hit(9.3f, 21.4f, -0.5f, 1.3f, "c"), hit(10.9f, 22.2f, 1.7f, 1.05f, "d")}}},
    };
    for (auto const& c : cases) {
        Array<Array_List<Detected_Object>> pooled(int(c.lists.size()));
        std::ostringstream json;
        // The case is written as JSON for the reference while the same hits are appended to the
        // pooled lists, so both sides work on one set of data. Model names go in without escaping
        // and must therefore contain no quotes or backslashes.
        json << "{\"mode\": " << c.mode << ", \"min_confidence\": " << exact(c.min_confidence)
             << ", \"lists\": [";
        for (std::size_t i = 0; i < c.lists.size(); ++i) {
            json << (i ? ", [" : "[");
            for (std::size_t n = 0; n < c.lists[i].size(); ++n) {
                Detected_Object const& d = c.lists[i][n];
                pooled[int(i)].append(d);
                json << (n ? ", " : "") << "[" << exact(d.x) << ", " << exact(d.y) << ", "
                     << exact(d.confidence) << ", " << exact(d.scale_factor) << ", \"" << d.model_name
                     << "\"]";
            }
            json << "]";
        }
        json << "]}";
        detection_test::temp_folder folder;
        std::ofstream(folder.file("case.json")) << json.str();
        detection_test::run_result const r =
            detection_test::run_reference("landmarks.py", {"combine", folder.file("case.json")});
        ASSERT_EQ(r.status, 0) << c.name;

        Array<Detected_Object> const got =
            Landmark_Detector::combine_landmarks(pooled, c.min_confidence, c.mode);
        ASSERT_EQ(got.size(), int(c.lists.size())) << c.name;
        std::ostringstream ours;
        for (int i = 0; i < got.size(); ++i) {
            Detected_Object const& d = got[i];
            // The result keeps one entry per input list, and category 0 marks a landmark that no
            // hit supported. It is printed as a placeholder line, so the lines of the two outputs
            // still correspond.
            if (d.model_category == 0) {
                ours << "- 0 0 0 0\n";
                continue;
            }
            // Only the part of the name before the first dash is compared, since the rest depends
            // on the mode: a mean ends in "-arbitrated" while the best hit keeps the name of its
            // model.
            ours << d.model_name.substr(0, d.model_name.find('-')) << ' ' << exact(d.x) << ' ' << exact(d.y)
                 << ' ' << exact(d.scale_factor) << ' ' << exact(d.confidence) << '\n';
        }
        EXPECT_EQ(ours.str(), r.out) << c.name;
    }

    // The worked values, and what a combined landmark carries.
    Array<Array_List<Detected_Object>> pooled(1);
    // With threshold 0 the confidences 1 and 3 act as weights: x is (10 * 1 + 14 * 3) / 4 = 13 and
    // y is (20 * 1 + 24 * 3) / 4 = 23.
    pooled[0].append(hit(10, 20, 1, 1, "nose_base-y0-r0"));
    pooled[0].append(hit(14, 24, 3, 4, "nose_base-y0-rp7"));
    Detected_Object const mean = Landmark_Detector::combine_landmarks(pooled, 0.0f, 1)[0];
    EXPECT_FLOAT_EQ(mean.x, 13.0f);
    EXPECT_FLOAT_EQ(mean.y, 23.0f);
    // Scales are averaged in the logarithm, that is, geometrically: 1 with weight 1 and 4 with
    // weight 3 give 4 to the power 3/4, about 2.83, where a plain mean would give 3.25.
    EXPECT_NEAR(mean.scale_factor, std::pow(4.0, 0.75), 1e-5);
    // The confidence is the highest among the hits and not their weighted mean, which would be
    // 2.5.
    EXPECT_EQ(mean.confidence, 3.0f);
    EXPECT_EQ(mean.log_likelihood, 3.0f);
    EXPECT_EQ(mean.model_name, "nose_base-arbitrated");
    EXPECT_EQ(mean.model_category, 5);
    // A mean belongs to no single search window, so the window, pose and source model of the hits
    // are not carried over, although both hits had a window of 12, yaw 5 and roll 7.
    EXPECT_EQ(mean.width, -1);
    EXPECT_EQ(mean.height, -1);
    EXPECT_EQ(mean.yaw, 0.0f);
    EXPECT_EQ(mean.roll, 0.0f);
    EXPECT_EQ(mean.source_model, nullptr);
    // The best hit is a whole copy: its own name, window and pose.
    Detected_Object const best = Landmark_Detector::combine_landmarks(pooled, 0.0f, 0)[0];
    EXPECT_EQ(best.model_name, "nose_base-y0-rp7");
    EXPECT_EQ(best.width, 12);
    EXPECT_EQ(best.roll, 7.0f);

    // A mode other than 0 and 1 raises an error. The expected text contains the position of the
    // raise in the detector's source, so an edit above that place there means this string has to
    // be updated as well.
    EXPECT_EQ(message_of([&] { Landmark_Detector::combine_landmarks(pooled, 0.0f, 2); }),
              "error 'ERR_UNIMPLEMENTED' (code=2) occured in function combine_landmarks() at "
              "production/core/detection/landmark_detector.cpp:571");
}

TEST(LandmarkDetector, ConvincingLandmarksBoostTheFaceAndTheEyesGiveItsRoll) {
    // The mean is exactly the float threshold when every landmark has it.
    struct case_t {
        char const* name;
        float yaw;
        std::vector<Detected_Object> landmarks;
        // The amount added to confidence and log likelihood. It takes a complete set of the
        // sector's landmarks as well as a sufficient mean: the profile with four landmarks gets
        // nothing even at confidence 5, and neither does the frontal face that lacks an eye at
        // confidence 3.
        float boost;
        // Whether the eyes replace the face's roll. In these cases that happens for the convincing
        // frontal face alone; the half profile has both eyes and gets the boost, but keeps its
        // roll.
        bool rolls;
    };
    float const t = 0.88f;
    // The largest float smaller than 0.88f. Together with the case at exactly 0.88f it pins the
    // comparison as inclusive, down to a single step of float precision.
    float const below = std::nextafter(0.88f, 0.0f);
    float const p = 1.23f;
    case_t const cases[] = {
        {"frontal, three at exactly 0.88",
         0.0f,
         {landmark(3, 120, 100, t), landmark(4, 80, 110, t), landmark(5, 100, 130, t)},
         1.21f,
         true},
        {"frontal, three just below",
         0.0f,
         {landmark(3, 120, 100, below), landmark(4, 80, 110, below), landmark(5, 100, 130, below)},
         0.0f,
         false},
        {"frontal without the left eye",
         5.0f,
         {landmark(4, 80, 110, 3), landmark(5, 100, 130, 3)},
         0.0f,
         false},
        {"half profile, eyes in the other order",
         20.0f,
         {landmark(4, 80, 110, 1), landmark(3, 120, 100, 1), landmark(5, 100, 130, 1)},
         1.21f,
         false},
        {"profile, five at exactly 1.23",
         -50.0f,
         {landmark(3, 1, 1, p), landmark(6, 2, 2, p), landmark(7, 3, 3, p), landmark(10, 4, 4, p),
          landmark(11, 5, 5, p)},
         1.09f,
         false},
        {"profile, four",
         50.0f,
         {landmark(4, 1, 1, 5), landmark(8, 2, 2, 5), landmark(9, 3, 3, 5), landmark(10, 4, 4, 5)},
         0.0f,
         false},
        {"no landmarks", 0.0f, {}, 0.0f, false},
    };
    for (auto const& c : cases) {
        // A track id of -1 means the face is not tracked, and its tracked values must then stay as
        // they are. With a real id they receive the same boost as the detection.
        for (int track : {-1, 4}) {
            Object face = face_at(100, 100, 1, c.yaw, {2});
            face.detection.confidence = 2.0f;
            face.detection.log_likelihood = 2.5f;
            face.detection.roll = 3.0f;
            face.tracked_object.track_id = track;
            face.tracked_object.confidence = 0.5f;
            face.tracked_object.log_likelihood = 0.25f;
            std::ostringstream json;
            // The confidence 2.0 written here must stay equal to the one given to the face above,
            // or the reference would describe a different face.
            json << "{\"yaw\": " << exact(c.yaw) << ", \"confidence\": 2.0, \"landmarks\": [";
            for (std::size_t i = 0; i < c.landmarks.size(); ++i) {
                Detected_Object const& l = c.landmarks[i];
                face.landmarks.append(l);
                json << (i ? ", " : "") << "[\""
                     << Detection_Model_Manager::model_category_to_string(l.model_category) << "\", "
                     << exact(l.x) << ", " << exact(l.y) << ", " << exact(l.confidence) << "]";
            }
            json << "]}";
            Landmark_Detector::update_face_from_landmarks(face);

            EXPECT_EQ(face.detection.confidence, 2.0f + c.boost) << c.name;
            EXPECT_EQ(face.detection.log_likelihood, 2.5f + c.boost) << c.name;
            float const tracked = track == -1 ? 0.0f : c.boost;
            EXPECT_EQ(face.tracked_object.confidence, 0.5f + tracked) << c.name << ", track " << track;
            EXPECT_EQ(face.tracked_object.log_likelihood, 0.25f + tracked) << c.name << ", track " << track;
            // The JSON does not contain the track id, so one run of the reference per case is
            // enough. The checks of the roll and of the sector entries below are therefore made on
            // the untracked pass.
            if (track != -1) continue;
            detection_test::temp_folder folder;
            std::ofstream(folder.file("face.json")) << json.str();
            detection_test::run_result const r =
                detection_test::run_reference("landmarks.py", {"boost", folder.file("face.json")});
            ASSERT_EQ(r.status, 0);
            std::string const reference = r.out;
            // The offset 8 is the length of the searched key with its quotes, colon and space.
            // std::stod then reads the number and stops at whatever follows it.
            std::string const roll_text = reference.substr(reference.find("\"roll\": ") + 8);
            if (c.rolls) {
                // The roll is the negated angle of the line from the right eye to the left. Here
                // that is -atan2(100 - 110, 120 - 80) = -atan2(-10, 40), or about +14.04 degrees;
                // image y grows downwards, so a higher left eye gives a positive roll.
                double const expected = std::stod(roll_text);
                EXPECT_NEAR(face.detection.roll, expected, 1e-5) << c.name;
                // The worked roll: left eye (120, 100), right eye (80, 110).
                EXPECT_NEAR(face.detection.roll, 14.036243, 1e-4) << c.name;
            } else {
                EXPECT_EQ(roll_text.substr(0, 4), "null") << c.name;
                EXPECT_EQ(face.detection.roll, 3.0f) << c.name;
            }
            EXPECT_EQ(face.detection_by_yaw[2].roll, 0.0f) << "the sector entries keep their roll";
        }
    }
}

// --- The flow over generated models ---

class LandmarkFlow : public ::testing::Test {
  protected:
    // A skip raised in SetUp also keeps the test body from running, so the tests of this fixture
    // need no check of their own.
    void SetUp() override {
        if (models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    }
    // Goes through manager_for, so each call clears the manager and loads the landmark group of
    // the given preset anew.
    static Detection_Model_Set landmark_models(char const* preset) {
        return manager_for(preset).get_models(Detection_Model_Manager::GROUP_LANDMARKS);
    }
};

int enabled_count(Detection_Model_Set const& set) {
    int n = 0;
    for (int i = 0; i < set.enabled.size(); ++i)
        n += set.enabled[i] ? 1 : 0;
    return n;
}

TEST_F(LandmarkFlow, CasesOverModelsThatFireEverywhere) {
    Landmark_Detector detector(landmark_models("always"));
    ASSERT_EQ(detector.model_set.enabled.size(), 57);
    boost::shared_ptr<Image> const image = flat_image(240, 200, 90.0f);
    Landmark_Detector::parameters_t parameters;
    // The limit applies to the absolute yaw and is inclusive: 18 is still searched, while -18.5
    // leaves the face untouched.
    parameters.max_yaw = 18.0f;

    struct case_t {
        char const* name;
        std::function<Object()> face;
        std::function<void(Landmark_Detector::parameters_t&)> change;
        // The value -2 means that the number of landmarks is not checked, as the comparison below
        // is made for counts of 0 and more. The flags and whatever landmarks were found are still
        // checked.
        int landmarks; // -1: the face is left exactly as it was
        int enabled;   // the model flags afterwards, -1 when not reached
        bool pose_flag;
    };
    case_t const cases[] = {
        {"frontal face inside the image", [] { return face_at(120, 90, 1.5f, 0.0f, {2}); }, [](auto&) {}, 3,
         9, false},
        {"|yaw| equal to max_yaw is searched", [] { return face_at(120, 90, 1.5f, 18.0f, {3}); },
         [](auto&) {}, 3, 9, false},
        {"|yaw| beyond max_yaw is untouched", [] { return face_at(120, 90, 1.5f, -18.5f, {1}); },
         [](auto&) {}, -1, -1, false},
        {"own sector without a detection is untouched",
         [] {
             return face_at(120, 90, 1.5f, 0.0f, {1, 3});
         },
         [](auto&) {}, -1, -1, false},
        {"profile sector", [] { return face_at(120, 90, 1.0f, 60.0f, {4}); },
         [](auto& p) { p.max_yaw = 90.0f; }, 5, 15, false},
        {"a sector detection so far off that no region meets the patch: no landmarks, the flag written",
         [] {
             Object face = face_at(120, 90, 1.0f, 0.0f, {2});
             // The detection lies 4880 pixels from the face centre, so its offset moves all
             // regions far outside the patch. The search still counts as done: the mask is set to
             // 9 models and the pose flag is written, but there are no landmarks.
             face.detection_by_yaw[2].x = 5000.0f;
             return face;
         },
         [](auto&) {}, 0, 9, false},
        {"a face far outside the image", [] { return face_at(-500, -400, 1.0f, 0.0f, {2}); }, [](auto&) {},
         -2, 9, false},
        {"a patch across the image's corner", [] { return face_at(2, 3, 1.0f, 0.0f, {2}); }, [](auto&) {}, -2,
         9, false},
    };
    for (auto const& c : cases) {
        Landmark_Detector::parameters_t p = parameters;
        c.change(p);
        // The detector keeps its model flags between calls, so they are all switched on before
        // each case. Otherwise the cases that expect 57 untouched flags would see the mask left by
        // the case before.
        detector.model_set.set_enabled([] {
            Array<bool> all(57);
            all.fill(true);
            return all;
        }());
        Object face = c.face();
        face.used_landmark_pose_determination =
            !p.use_landmark_pose_determination; // shows whether it is written
        Object const before = face;
        detector.detect_landmarks(image, p, face);
        if (c.landmarks == -1) {
            EXPECT_EQ(face.landmarks.count(), 0) << c.name;
            EXPECT_EQ(face.used_landmark_pose_determination, before.used_landmark_pose_determination)
                << c.name;
            EXPECT_EQ(face.detection.confidence, before.detection.confidence) << c.name;
            EXPECT_EQ(enabled_count(detector.model_set), 57) << c.name << ": the flags are not touched";
            continue;
        }
        if (c.landmarks >= 0) {
            EXPECT_EQ(face.landmarks.count(), c.landmarks) << c.name;
        }
        EXPECT_EQ(face.used_landmark_pose_determination, c.pose_flag) << c.name;
        // Three roll variants per landmark of the searched sector: 9 for a sector with three
        // landmarks and 15 for a profile with five.
        EXPECT_EQ(enabled_count(detector.model_set), c.enabled) << c.name;
        // The distance bound below follows from the patch, which reaches 30 times the sector's
        // scale to either side. The factor 31 leaves a little room: at scale 1.5 the patch ends at
        // 45 and the bound is 46.5.
        for (int i = 0; i < face.landmarks.count(); ++i) {
            Detected_Object const& l = face.landmarks[i];
            EXPECT_NE(l.model_category, 0) << c.name;
            EXPECT_EQ(l.model_name.substr(l.model_name.find('-')), "-arbitrated") << c.name;
            // Landmarks lie inside the patch around the face.
            EXPECT_LT(std::fabs(l.x - face.detection.x),
                      31 * face.detection_by_yaw[pose_determination::yaw_sector_from_yaw(face.detection.yaw)]
                               .scale_factor)
                << c.name;
        }
    }

    // A face that has landmarks: error 29, landmarks and flag kept, the thread count not touched.
    Object face = face_at(120, 90, 1.5f, 0.0f, {2});
    detector.detect_landmarks(image, parameters, face);
    ASSERT_EQ(face.landmarks.count(), 3);
    // Set to the opposite of what the second call asks for, so that a flag written before the
    // error is raised would show.
    face.used_landmark_pose_determination = true;
    Landmark_Detector::parameters_t again = parameters;
    again.use_landmark_pose_determination = false;
    EXPECT_EQ(message_of([&] { detector.detect_landmarks(image, again, face); }),
              "error 'ERR_ALREADY_HAS_LANDMARKS' (code=29) occured in function detect_landmarks() at "
              "production/core/detection/landmark_detector.cpp:69");
    EXPECT_EQ(face.landmarks.count(), 3);
    EXPECT_TRUE(face.used_landmark_pose_determination);
}

TEST_F(LandmarkFlow, PoseDeterminationSearchesEverySectorAndRewritesTheYaws) {
    Landmark_Detector detector(landmark_models("always"));
    boost::shared_ptr<Image> const image = flat_image(240, 200, 90.0f);
    Landmark_Detector::parameters_t p;
    p.use_landmark_pose_determination = true;
    // The limit is applied to the estimated yaw as well: 90 lets the landmarks be stored, while 0
    // makes the detector drop them after the pose has been found.
    for (float max_yaw : {90.0f, 0.0f}) {
        p.max_yaw = max_yaw;
        Object face = face_at(120, 90, 1.0f, 3.0f, {0, 1, 2, 3, 4});
        detector.detect_landmarks(image, p, face);
        EXPECT_EQ(enabled_count(detector.model_set), 57);
        EXPECT_TRUE(face.used_landmark_pose_determination);
        float const yaw = face.detection.yaw;
        EXPECT_NE(yaw, 3.0f) << "the estimate replaces the search's yaw";
        // With the limit 0 the estimate lies beyond it: no landmark is stored, yet the flag is written.
        if (max_yaw == 0.0f) {
            // The limit is inclusive, so an estimate of exactly 0 would still be within it and the
            // branch for a yaw beyond the limit would go untested.
            EXPECT_NE(yaw, 0.0f);
        }
        for (Detected_Object const& d : face.detection_by_yaw)
            EXPECT_EQ(d.yaw, yaw) << "every sector takes the estimate";
        // The expected number depends on the sector of the new yaw and not on that of the 3
        // degrees the face began with: five landmarks for the profile sectors 0 and 4, three for
        // the others.
        if (std::fabs(yaw) <= max_yaw) {
            int const sector = pose_determination::yaw_sector_from_yaw(yaw);
            EXPECT_EQ(face.landmarks.count(),
                      Detection_Model_Manager::get_num_landmarks_for_yaw_sector(sector));
        } else {
            EXPECT_EQ(face.landmarks.count(), 0) << "yaw " << yaw << " beyond " << max_yaw;
        }
    }
}

TEST_F(LandmarkFlow, ThePatternFaceGetsItsEyesAndNose) {
    Landmark_Detector detector(landmark_models("pattern"));
    boost::shared_ptr<Image> const image = read_pgm(models_dir() + "/scenes/square.pgm");
    // A face whose frontal extents at scale 1.6 hold the three windows at which the models fire, its centre
    // on whole pixels a multiple of 4 apart from the scene's grid, so the patch repeats the scene exactly.
    Object face = face_at(64.0f, 56.0f, 1.6f, 0.0f, {2});
    Landmark_Detector::parameters_t p;
    detector.detect_landmarks(image, p, face);
    ASSERT_EQ(face.landmarks.count(), 3);
    // Left eye, right eye and nose base, in the order of the frontal sector's landmarks.
    int const categories[] = {3, 4, 5};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(face.landmarks[i].model_category, categories[i]);
    // The subject's left eye lies on the image's right, above the nose.
    EXPECT_GT(face.landmarks[0].x, face.detection.x);
    EXPECT_LT(face.landmarks[1].x, face.detection.x);
    EXPECT_GT(face.landmarks[2].y, face.landmarks[0].y);
    EXPECT_FALSE(face.used_landmark_pose_determination);
    // Convincing frontal landmarks: the boost, and the roll from the eyes.
    EXPECT_EQ(face.detection.confidence, 1.0f + 1.21f);
    // The same rule as in the worked roll: the angle from the right eye to the left, in degrees,
    // with its sign reversed because image y grows downwards.
    double const roll =
        std::atan2(face.landmarks[0].y - face.landmarks[1].y, face.landmarks[0].x - face.landmarks[1].x) *
        -180.0 / 3.14159265358979;
    EXPECT_NEAR(face.detection.roll, roll, 1e-4);

    // The left eye's dot painted over: the list closes the gap, and there is neither boost nor roll.
    Byte_Matrix plane = image->get_byte_channels(GRAY)[0];
    // The pixels go into a matrix of their own, so that painting does not alter the image used
    // above. The loops rely on the scene being 128 by 128, and the half-open ranges replace the 4
    // by 4 block from x=68, y=52 to x=71, y=55.
    Byte_Matrix copy(plane.get_rect());
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            copy.row(y)[x] = (x >= 68 && x < 72 && y >= 52 && y < 56) ? 224 : plane.row(y)[x];
    Image::byte_channel_list planes;
    planes.append(copy);
    // A new face is needed, as the detector raises an error for one that already has landmarks.
    Object one_eyed = face_at(64.0f, 56.0f, 1.6f, 0.0f, {2});
    one_eyed.detection.roll = 0.0f;
    detector.detect_landmarks(Image::from_byte_channels(planes, GRAY), p, one_eyed);
    // The nose model's lighting normalisation reaches the painted dot as well: the right eye alone stays,
    // first in the list.
    ASSERT_EQ(one_eyed.landmarks.count(), 1);
    // The right eye now stands at index 0, where the left eye stood before. A position in the list
    // does not identify a landmark, so callers have to look at its category.
    EXPECT_EQ(one_eyed.landmarks[0].model_category, 4);
    EXPECT_EQ(one_eyed.detection.confidence, 1.0f);
    EXPECT_EQ(one_eyed.detection.roll, 0.0f);
}

} // namespace

} // namespace landmark_detector_test_cases
