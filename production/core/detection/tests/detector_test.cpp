// The wavelet pyramid, the pyramid search and the detector over the generator's models (FACEGEN_MODELS):
// preset "pattern", whose frontal roll-zero model fires at one window of the "square" scene, and preset
// "always", whose models fire everywhere with one constant confidence each, so which positions fire
// depends only on the level structure.

#include "core/detection/detector.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/pyramid_searcher.hpp"
#include "core/detection/wavelet_pyramid.hpp"

namespace {

using Rect = Rect_Generic<int>;
using Detections = Array_List<Detected_Object>;

std::string models_dir() {
    // getenv() gives null for an unset variable, and a std::string must not be built from null.
    // The empty string is what the fixture tests for.
    char const* dir = std::getenv("FACEGEN_MODELS");
    return dir ? dir : "";
}

Detection_Model_Set face_models(char const* preset) {
    Detection_Model_Manager& manager =
        Detection_Model_Manager::instance(models_dir() + "/" + preset, "detection");
    // The manager is reached through instance() and may still hold another preset from an earlier
    // test. Clearing it and setting the directory again before get_models() makes this preset take
    // effect.
    manager.clear_models();
    manager.set_models_directory(models_dir() + "/" + preset);
    return manager.get_models(Detection_Model_Manager::GROUP_FACE);
}

Byte_Matrix read_pgm_bytes(std::string const& path) {
    // Reads a binary PGM with one byte per pixel. The header must hold its four fields without
    // comment lines, since the extraction below would fail on them.
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    // Takes the one whitespace character after the maximum. Skipping more would swallow first
    // pixels whose value happens to be that of a blank or a line break.
    in.get();
    Byte_Matrix m(width, height);
    // Read row by row through row(y), because the rows of the matrix need not follow each other
    // without gaps.
    for (int y = 0; y < height; ++y)
        in.read(reinterpret_cast<char*>(m.row(y)), width);
    return m;
}

boost::shared_ptr<Image> read_pgm(std::string const& path) {
    Image::byte_channel_list planes;
    planes.append(read_pgm_bytes(path));
    return Image::from_byte_channels(planes, GRAY);
}

boost::shared_ptr<Image> square_scene() {
    return read_pgm(models_dir() + "/scenes/square.pgm");
}

boost::shared_ptr<Image> random_image(int width, int height, unsigned seed) {
    Float_Matrix m(width, height);
    // The fixed seed gives the same image on each run of a build, and different seeds give the
    // tests distinct images of equal size.
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            m(y, x) = float(std::uniform_int_distribution<int>(0, 255)(rng));
    return Image::from_float_matrix(m);
}

std::string describe(Detected_Object const& d) {
    std::ostringstream o;
    o << d;
    return o.str();
}

// Every field the face list carries, as text, for exact comparisons.
std::string describe(Array_List<Object> const& faces) {
    std::ostringstream o;
    o.precision(9);
    for (Object const& f : faces) {
        o << describe(f.detection);
        for (Detected_Object const& d : f.detection_by_yaw)
            o << "  " << describe(d);
    }
    return o.str();
}

class DetectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp() keeps the test body from running, so no test tries to load models from
        // a path without its root.
        if (models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    }
};

TEST_F(DetectorTest, ThePatternWindowBecomesOneFrontalFace) {
    Detector detector(face_models("pattern"));
    Array_List<Object> const faces = detector.search_image(square_scene(), detection_parameters_t());
    ASSERT_EQ(faces.count(), 1);
    Detected_Object const& d = faces[0].detection;
    // The window whose top-left pixel is (52, 44) at level 0, 24 x 32: centre (52 + 11.5, 44 + 15.5).
    EXPECT_NEAR(d.x, 63.5f, 1e-4f);
    EXPECT_NEAR(d.y, 59.5f, 1e-4f);
    // Level 0 has scale 1, since the scale of a level is 2 to the power of level / 4.
    EXPECT_EQ(d.scale_factor, 1.0f);
    EXPECT_EQ(d.model_name, "face-arbitrated");
    // Index 2 is the middle yaw sector, which covers -12 up to 12 degrees.
    EXPECT_EQ(faces[0].detection_by_yaw[2].model_category, 2) << "the frontal sector holds the detection";
    EXPECT_FALSE(faces[0].has_thumbnail());

    // Without per-model arbitration the frontal model's raw list holds the nine positions of the refined
    // grid around that window, all at level 0.
    detection_parameters_t p;
    p.use_arbitation = false;
    auto const [w, h] = detector.model_set.get_min_window();
    // These steps repeat by hand what a search needs, and their order matters: restrict() fits the
    // region to the image and the smallest model window, build() uses that region, and the
    // searcher reads the pyramid that was built.
    p.search_region.restrict(Rect{0, 0, 128, 128}, w, h, 0.0f, 1.0f);
    detector.wavelet_pyramid.build(square_scene(), p.search_region);
    Array<Detections> const raw = detector.searcher.search(detector.wavelet_pyramid, p);
    // One list per model, in the order of model_set.models, also for models that find nothing.
    ASSERT_EQ(raw.size(), 15);
    for (int m = 0; m < raw.size(); ++m) {
        bool const frontal = detector.model_set.models[m]->object_name == "face-y0-yi60-p0-pi45-r0-ri30.3";
        ASSERT_EQ(raw[m].count(), frontal ? 9 : 0) << detector.model_set.models[m]->object_name;
    }
    // Index 7 is the frontal model, the one whose list the loop above found to hold nine hits.
    // They lie at most 2 pixels from the final centre in either direction.
    for (Detected_Object const& r : raw[7]) {
        EXPECT_EQ(r.scale_factor, 1.0f);
        EXPECT_LE(std::abs(r.x - 63.5f), 2.0f);
        EXPECT_LE(std::abs(r.y - 59.5f), 2.0f);
    }
}

TEST_F(DetectorTest, ThumbnailsThreadsAndStorageReuse) {
    Detector detector(face_models("pattern"));
    detection_parameters_t p;
    std::string reference;
    // The value 0 must come first, because its result is the reference for the other thread
    // counts. Equal text means that the order of the faces does not depend on the threads either.
    for (int threads : {0, 1, 2, 8}) {
        p.num_threads = threads;
        std::string const got = describe(detector.search_image(square_scene(), p));
        if (threads == 0)
            reference = got;
        else
            EXPECT_EQ(got, reference) << "num_threads " << threads << " changed the faces";
    }
    // The counter is read after the four searches above and must not move for a new image of the
    // same 128 x 128 size. The content differs, so what is reused is the memory and not the
    // result.
    long const allocations = detector.wavelet_pyramid.image_pyramid().statistics().level_allocations;
    EXPECT_GT(allocations, 0);
    detector.search_image(random_image(128, 128, 9), p);
    EXPECT_EQ(detector.wavelet_pyramid.image_pyramid().statistics().level_allocations, allocations)
        << "an image of the same size reuses the level storage";

    // The default settings leave the thumbnail out, as the first test shows, so it has to be asked
    // for.
    p.extract_thumbnails = true;
    Array_List<Object> const faces = detector.search_image(square_scene(), p);
    ASSERT_EQ(faces.count(), 1);
    EXPECT_TRUE(faces[0].has_thumbnail());
}

TEST_F(DetectorTest, ARegionOutsideTheImageFindsNothingAndBuildsNoPyramid) {
    Detector detector(face_models("pattern"));
    detection_parameters_t p;
    // The scene is 128 x 128, so a region starting at 500 shares no pixel with it.
    p.search_region.set_region(Rect{500, 500, 50, 50});
    EXPECT_EQ(detector.search_image(square_scene(), p).count(), 0);
    // The detector is new, so counters of zero prove that the search returned before any level or
    // transform was computed.
    EXPECT_EQ(detector.wavelet_pyramid.image_pyramid().statistics().level_computations, 0);
    EXPECT_EQ(detector.wavelet_pyramid.transform_computations(), 0);
}

// The frontal pattern model with its confidence offset moved so that its hit has confidence c; the face
// then has c - 1.4505.
TEST_F(DetectorTest, PoseThresholdIsUserThresholdMinus121ButNotBelowMinusOne) {
    Detection_Model_Set const base = face_models("pattern");
    struct threshold_case {
        float hit_confidence;
        float user_threshold;
        int faces;
    };
    // The limit is the larger of user threshold - 1.21 and -1.0. For user threshold 1 that is
    // -0.21. For 0 it would be -1.21, and the last row shows the floor: a face at -1.1505 lies
    // above -1.21 but is still dropped.
    std::vector<threshold_case> const cases = {
        {0.85f, 0.0f, 1}, // face -0.6005 against -1.0
        {0.85f, 1.0f, 0}, // against -0.21
        {1.30f, 1.0f, 1}, // face -0.1505 against -0.21
        {0.30f, 0.0f, 0}, // face -1.1505 against -1.0
    };
    for (threshold_case const& c : cases) {
        Array<Detection_Model const*> list(base.models.size());
        // Owns the altered model while the list and the detector hold its plain address. It is
        // declared before the detector, so it is destroyed after it.
        std::unique_ptr<Detection_Model> changed;
        for (int i = 0; i < list.size(); ++i) {
            list[i] = base.models[i];
            if (base.models[i]->object_name != "face-y0-yi60-p0-pi45-r0-ri30.3") continue;
            // The change is made on a copy, which leaves the base set as it was for the next case.
            changed = std::make_unique<Detection_Model>(*base.models[i]);
            changed->confidence_scale = 1.0f;
            // With a scale of 1 the offset alone sets the result: for c = 0.85 it is 405.39, which
            // leaves 0.85 of the pattern's response of 406.24.
            changed->confidence_offset = 406.24f - c.hit_confidence;
            list[i] = changed.get();
        }
        Detector detector(Detection_Model_Set(list, base.pose_model, base.group));
        detection_parameters_t p;
        // Set far below the hit confidences in the table, so that this earlier threshold drops
        // none of them and the pose threshold alone decides.
        p.pre_pose_threshold = -10.0f;
        p.user_threshold = c.user_threshold;
        Array_List<Object> const faces = detector.search_image(square_scene(), p);
        EXPECT_EQ(faces.count(), c.faces)
            << "hit confidence " << c.hit_confidence << ", user threshold " << c.user_threshold;
    }
}

// The square scene twice: at twice its size on the left, where the pattern model finds it at a high
// level H, and at its own size over the flat right part of the large copy, where it fires again at the
// bottom of the pyramid. The early stop keeps the descent from reaching the small copy.
TEST_F(DetectorTest, EarlyStopEndsTheDescentBelowTheLevelOfThePatternSquare) {
    Byte_Matrix const square = read_pgm_bytes(models_dir() + "/scenes/square.pgm");
    int const side = square.width();
    // For a scene of side 128 the canvas is 320 x 256. The doubled scene fills columns 0 to 255 by
    // repeating each pixel in a 2 x 2 block.
    Float_Matrix m(2 * side + side / 2, 2 * side);
    for (int y = 0; y < 2 * side; ++y)
        for (int x = 0; x < 2 * side; ++x)
            m(y, x) = float(square(y / 2, x / 2));
    // Overwrites the columns from 192 on, and with them the right quarter of the large copy. The
    // small copy takes the upper 128 rows, where x - 192 runs from 0 to 127, and the rest becomes
    // flat grey.
    for (int y = 0; y < 2 * side; ++y)
        for (int x = 3 * side / 2; x < m.width(); ++x)
            m(y, x) = y < side ? float(square(y, x - 3 * side / 2)) : 128.0f;
    boost::shared_ptr<Image> const image = Image::from_float_matrix(m);

    Detector detector(face_models("pattern"));
    // The settings are taken by value because the search changes them, so a caller can pass the
    // same object again.
    auto const raw_search = [&](detection_parameters_t p) {
        p.use_arbitation = false;
        auto const [w, h] = detector.model_set.get_min_window();
        p.search_region.restrict(image->get_rect(), w, h, 0.0f, 1.0f);
        detector.wavelet_pyramid.build(image, p.search_region);
        return detector.searcher.search(detector.wavelet_pyramid, p);
    };
    auto const level_of = [](Detected_Object const& d) {
        // Inverts scale = 2^(level / 4): a scale of 2 gives level 4. Rounding takes up the float
        // error of the stored scale.
        return int(std::lround(4.0 * std::log2(d.scale_factor)));
    };

    // Without the early stop: the best confidence of each level, and the lowest level that fires.
    std::map<int, float> best;
    for (Detections const& list : raw_search(detection_parameters_t()))
        for (Detected_Object const& d : list) {
            // try_emplace() leaves an existing entry alone, so a level seen before has to be
            // raised to the larger confidence here.
            auto const [it, fresh] = best.try_emplace(level_of(d), d.confidence);
            if (!fresh) it->second = std::max(it->second, d.confidence);
        }
    ASSERT_FALSE(best.empty()) << "the pattern model finds nothing";
    // The map is sorted by level, so its first entry is the lowest level with a hit and its last
    // one the highest. The search descends from high levels to low ones and thus meets the last
    // entry first.
    int const lowest_without = best.begin()->first;
    int const high = best.rbegin()->first; // H: the first level of the descent with a hit
    float const strongest = best.rbegin()->second;
    float overall = strongest;
    for (auto const& [level, confidence] : best)
        overall = std::max(overall, confidence);
    // The cases below look at H, H - 1 and H - 2, so the small copy must fire at H - 3 or lower.
    // Otherwise a stop after two more levels could not be told from no stop.
    ASSERT_GE(high - lowest_without, 3)
        << "the two copies fire at levels " << lowest_without << " and " << high;
    for (int level = high - 2; level < high; ++level)
        ASSERT_EQ(best.count(level), 0u) << "level " << level << " fires";

    // Levels H - 1 and H - 2 hold no hit of their own, so with tdsc_levels 2 the lowest hit left is H's.
    struct tdsc_case {
        char const* what;
        float threshold;
        int levels;
        int lowest; // the lowest level expected to fire
    };
    // A threshold 0.5 below the best hit at H is passed there and ends the descent. The last row
    // uses the best confidence of the whole search as threshold: the comparison is strict, so
    // equality stops nothing and the small copy is reached.
    std::vector<tdsc_case> const cases = {
        {"tdsc_levels 0 stops at H", strongest - 0.5f, 0, high},
        {"tdsc_levels 2 leaves nothing below H - 2", strongest - 0.5f, 2, high},
        {"a best confidence equal to the threshold does not stop", overall, 0, lowest_without},
    };
    for (tdsc_case const& c : cases) {
        detection_parameters_t p;
        p.use_tdsc = true;
        p.tdsc_threshold = c.threshold;
        p.tdsc_levels = c.levels;
        // A start value above any real level, so a search that finds nothing fails the comparison
        // instead of passing by chance.
        int lowest = 1 << 30;
        for (Detections const& list : raw_search(p))
            for (Detected_Object const& d : list)
                lowest = std::min(lowest, level_of(d));
        EXPECT_EQ(lowest, c.lowest) << c.what << ": H " << high << ", best confidence at H " << strongest;
    }
}

// Preset "always" on a small image: the levels each model's raw list reaches.
class AlwaysSearch : public DetectorTest {
  protected:
    Array<Detections> raw_search(Detector& detector, detection_parameters_t p) {
        p.use_arbitation = false;
        auto const [w, h] = detector.model_set.get_min_window();
        p.search_region.restrict(image_->get_rect(), w, h, 0.0f, 1.0f);
        // The pyramid is built anew for each search from the restricted region, so searches with
        // different settings do not share computed levels.
        detector.wavelet_pyramid.build(image_, p.search_region);
        return detector.searcher.search(detector.wavelet_pyramid, p);
    }
    static int level_of(Detected_Object const& d) {
        return int(std::lround(4.0 * std::log2(d.scale_factor)));
    }
    // Created with the fixture object, before SetUp() runs. It needs no model files, so it also
    // works when the test is then skipped.
    boost::shared_ptr<Image> image_ = random_image(80, 72, 11);
};

TEST_F(AlwaysSearch, EarlyStopSearchesOnlyTheLevelsBelowTheHitThatItAllows) {
    Detector detector(face_models("always"));
    detection_parameters_t p;
    Array<Detections> const all = raw_search(detector, p);
    // Read after the first search, since the pyramid has no levels for this image before it is
    // built.
    int const last = detector.wavelet_pyramid.last_level();
    float best = -1e30f;
    for (Detections const& list : all)
        for (Detected_Object const& d : list)
            best = std::max(best, d.confidence);
    // Needed so that last - 2 is above 0 and the second case differs from a search that runs to
    // the bottom.
    ASSERT_GT(last, 2);

    struct tdsc_case {
        float threshold;
        int levels;
        int lowest; // lowest level expected in the lists
    };
    // The best model fires at the top level, so a threshold of best - 1 is passed at once: 0
    // further levels end at last and 2 end at last - 2. A threshold equal to best does not stop
    // the search, and an allowance of 99 levels ends at level 0.
    std::vector<tdsc_case> const cases = {
        {best - 1.0f, 0, last},
        {best - 1.0f, 2, last - 2},
        {best, 0, 0},
        {best - 1.0f, 99, 0},
    };
    for (tdsc_case const& c : cases) {
        p.use_tdsc = true;
        p.tdsc_threshold = c.threshold;
        p.tdsc_levels = c.levels;
        int lowest = 1 << 30;
        for (Detections const& list : raw_search(detector, p))
            for (Detected_Object const& d : list)
                lowest = std::min(lowest, level_of(d));
        EXPECT_EQ(lowest, c.lowest) << "threshold " << c.threshold << " (best " << best << "), tdsc_levels "
                                    << c.levels;
    }
}

TEST_F(AlwaysSearch, CoarseToFineRunsTheOtherModelsOnlyNearTheCoarseHits) {
    Detector detector(face_models("always"));
    detection_parameters_t p;
    p.use_c2f = true;
    p.c2f_levels = 1;
    p.c2f_radius = 2;
    Array<Detections> const raw = raw_search(detector, p);
    Array<Detection_Model const*> const& models = detector.model_set.get_models();

    // The refinement squares the coarse hits give.
    Pyramid_Searcher::level_table_t table(models.size());
    int const first = detector.wavelet_pyramid.first_level(), last = detector.wavelet_pyramid.last_level();
    for (int m = 0; m < models.size(); ++m) {
        // The table is indexed by model and then by level. Models that are not coarse also get
        // their range but stay empty, as in the state after the coarse pass.
        table[m] = Ranged_Array<Detections>(first, last);
        if (!models[m]->is_zero_roll_detector) continue;
        for (Detected_Object const& d : raw[m])
            table[m][level_of(d)].append(d);
    }
    // Calls the searcher's own function with the settings of the search, so the squares are the
    // ones the second pass should have been held to.
    Pyramid_Searcher::region_table_t const squares =
        Pyramid_Searcher::build_refinement_regions(models, table, p.c2f_levels, p.c2f_radius, 4);
    int refined = 0;
    for (int m = 0; m < models.size(); ++m) {
        if (models[m]->is_zero_roll_detector) {
            EXPECT_GT(raw[m].count(), 0) << "every coarse model fires";
            continue;
        }
        for (Detected_Object const& d : raw[m]) {
            int const L = level_of(d);
            // Turns image coordinates into pixels of level L: at level 4 the factor is 0.5, so an
            // x of 40 becomes 20.
            float const f = std::pow(2.0f, -float(L) / 4.0f);
            // The window centre in level pixels lies in one of the level's squares, widened by what the first
            // stage allows around a region (3 pixels, up to 3 more from its 4-pixel grid, half a pixel
            // between the window's centre and the model's) and the 2 pixels of the refined grid.
            float const x = d.x * f, y = d.y * f;
            bool inside = false;
            // The allowances add up to 3 + 3 + 0.5 + 2 = 8.5 pixels, rounded up to 9.
            for (Rect const& r : squares[L])
                inside = inside || (x >= float(r.x) - 9.0f && x <= float(r.last_x()) + 9.0f &&
                                    y >= float(r.y) - 9.0f && y <= float(r.last_y()) + 9.0f);
            EXPECT_TRUE(inside) << models[m]->object_name << " fired outside the refinement squares at level "
                                << L << ": " << describe(d);
            ++refined;
        }
    }
    // Without this check the test would also pass if the second pass found nothing at all, as the
    // loop above would have nothing to look at.
    EXPECT_GT(refined, 0) << "the non-coarse models fire inside the squares";
    p.use_c2f = false;
    int everywhere = 0;
    Array<Detections> const plain = raw_search(detector, p);
    for (int m = 0; m < models.size(); ++m)
        if (!models[m]->is_zero_roll_detector) everywhere += plain[m].count();
    // Shows that the pass really limits the search: the same models on the same image must give
    // more hits without it.
    EXPECT_LT(refined, everywhere) << "without the pass the same models fire everywhere";
}

TEST_F(AlwaysSearch, RegionSearchLeavesAModelWithoutLevelsEmpty) {
    Detector detector(face_models("always"));
    Array_List<Pyramid_Search_Region> regions;
    // One region per model, matched by index, so the list needs as many entries as the set has
    // models.
    for (int m = 0; m < 15; ++m) {
        Pyramid_Search_Region r(0, 4);
        r.set_region(Rect{20, 20, 30, 30});
        // Model 3's levels lie above every level the image allows.
        r.set_end_level(m == 3 ? 50 : 2);
        // Levels 40 to 50 do not exist for an 80 x 72 image. The model must then get an empty list
        // in its place, so that the indices of the others do not move.
        if (m == 3) r.set_start_level(40);
        regions.append(r);
    }
    Array<Detections> const lists = detector.search_regions(image_, regions);
    ASSERT_EQ(lists.size(), 15);
    for (int m = 0; m < 15; ++m)
        EXPECT_EQ(lists[m].count() == 0, m == 3)
            << "model " << m << " has " << lists[m].count() << " detections";

    Array_List<Pyramid_Search_Region> outside;
    for (int m = 0; m < 15; ++m) {
        Pyramid_Search_Region r(0, 4);
        r.set_region(Rect{400, 400, 10, 10});
        r.set_end_level(2);
        outside.append(r);
    }
    // When no region meets the image the result has no lists at all, unlike the case above. A
    // caller has to check the size before indexing by model.
    EXPECT_EQ(detector.search_regions(image_, outside).size(), 0);
}

TEST(PyramidSearcher, MergeOverlappingRects) {
    struct merge_case {
        char const* name;
        std::vector<Rect> in;
        std::vector<Rect> out;
    };
    // Rectangles cover whole pixels: a box at 0 of width 5 ends at pixel 4, so one starting at 4
    // overlaps it and one starting at 5 does not. In the fourth case the spans 10 to 12 and 2 to
    // 10 join to 2 to 12, which then reaches the box from 0 to 2 and gives width 13.
    std::vector<merge_case> const cases = {
        {"one shared pixel merges", {{0, 0, 5, 5}, {4, 4, 5, 5}}, {{0, 0, 9, 9}}},
        {"touching edges stay apart", {{0, 0, 5, 5}, {5, 0, 5, 5}}, {{0, 0, 5, 5}, {5, 0, 5, 5}}},
        {"a grown box takes a later one", {{0, 0, 5, 5}, {20, 0, 5, 5}, {3, 0, 19, 2}}, {{0, 0, 25, 5}}},
        {"a later pass merges what the growth reaches",
         {{10, 0, 3, 3}, {0, 0, 3, 3}, {2, 0, 9, 1}},
         {{0, 0, 13, 3}}},
        {"empty rectangles are dropped", {{0, 0, 0, 5}, {1, 1, 2, 2}}, {{1, 1, 2, 2}}},
    };
    for (merge_case const& c : cases) {
        Array_List<Rect> list;
        for (Rect const& r : c.in)
            list.append(r);
        merge_overlapping_rects(list);
        std::vector<Rect> got(list.begin(), list.end());
        // The vectors are compared in order, so the position of the merged boxes in the list is
        // part of what is tested.
        EXPECT_EQ(got, c.out) << c.name;
    }
}

TEST(PyramidSearcher, BestConfidenceOfAnEmptyLevel) {
    Pyramid_Searcher::level_table_t table(2);
    table[0] = Ranged_Array<Detections>(0, 3);
    table[1] = Ranged_Array<Detections>(0, 3);
    // -9999.9 is the answer for a level without detections, and also the lower bound of the
    // result: the confidence of -10000.5 below does not replace it.
    EXPECT_EQ(Pyramid_Searcher::best_confidence_at_level(table, 2), -9999.9f);
    Detected_Object d;
    d.confidence = -10000.5f;
    table[1][2].append(d);
    EXPECT_EQ(Pyramid_Searcher::best_confidence_at_level(table, 2), -9999.9f);
    d.confidence = 4.5f;
    table[0][2].append(d);
    // The maximum runs over the models: model 1 still holds its very low hit at this level, and
    // model 0 supplies the 4.5.
    EXPECT_EQ(Pyramid_Searcher::best_confidence_at_level(table, 2), 4.5f);
    EXPECT_EQ(Pyramid_Searcher::best_confidence_at_level(Pyramid_Searcher::level_table_t(0), 0), -9999.9f);
}

TEST_F(DetectorTest, WaveletPyramidComputesEachLevelOnceAndKeepsItsArrays) {
    Detection_Model_Set set = face_models("always");
    // The pyramid is given the address of the set, so the set is declared first and outlives it.
    Wavelet_Pyramid pyramid(&set);
    Pyramid_Search_Region region(0, 4);
    pyramid.build(random_image(96, 80, 12), region);
    EXPECT_TRUE(region.is_set()) << "an unset region is completed in place";
    // The requests below are for level 2, which must lie within the range that build() filled in.
    ASSERT_GE(region.end_level(), 3);
    EXPECT_EQ(pyramid.last_level(), region.end_level());

    Wavelet_Transform const& plain = pyramid.get_transform(2, false);
    EXPECT_EQ(pyramid.transform_computations(), 1);
    Wavelet_Transform const& normalized = pyramid.get_transform(2, true);
    // One computation yields both forms of a level, so asking for the second costs nothing. They
    // are still separate objects.
    EXPECT_EQ(pyramid.transform_computations(), 1) << "the plain request computed the normalised one too";
    EXPECT_TRUE(normalized.is_valid());
    EXPECT_NE(&plain, &normalized);
    EXPECT_EQ(&pyramid.get_transform(2, false), &plain);
    // Copied as a number because the reference will show the new image's values after the next
    // build. The indices start at y_start() and x_start(), which need not be 0.
    float const before = plain.levels[0].ll(plain.levels[0].ll.y_start(), plain.levels[0].ll.x_start());

    // A narrower range keeps the arrays and their transform objects, and clears every flag.
    Pyramid_Search_Region narrow(1, 4);
    narrow.set_region(Rect{0, 0, 96, 80});
    narrow.set_end_level(2);
    pyramid.build(random_image(96, 80, 13), narrow);
    Wavelet_Transform const& again = pyramid.get_transform(2, false);
    EXPECT_EQ(&again, &plain) << "the wider arrays are kept";
    // The counter goes on across builds: one computation for the first image and one for the
    // second, although the memory is the same.
    EXPECT_EQ(pyramid.transform_computations(), 2) << "the level is computed again for the new image";
    EXPECT_NE(again.levels[0].ll(again.levels[0].ll.y_start(), again.levels[0].ll.x_start()), before);

    std::ostringstream line;
    line << pyramid;
    // The range shown is the narrow one of the last build, 1 to 2, and not that of the larger
    // arrays kept underneath.
    EXPECT_EQ(line.str(), "[wavelet_pyramid] lpo=4  levels=[1 -> 2]  filter=SYMMETRIC_4_4  "
                          "sampling=l2_overcomplete  norm_sampling=critical_sampling\n");

    // last < first: no level, arrays re-made empty when the numbers lie outside the current range.
    Pyramid_Search_Region none(50, 4);
    none.set_region(Rect{0, 0, 96, 80});
    none.set_end_level(40);
    // An inverted range from 50 to 40 is accepted as an empty pyramid. A loop from first to last
    // level then simply does not run.
    pyramid.build(random_image(96, 80, 14), none);
    EXPECT_GT(pyramid.first_level(), pyramid.last_level());
}

} // namespace
