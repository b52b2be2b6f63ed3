// The image pyramid: which level each level is made from, the valid and data rectangles of every level
// (against tools/detection_ref/pyramid_rects.py), the level contents against direct computations, the
// edge fill, and the lazy computation with storage reuse. The model set is built from copies of one
// generator model (preset "always") with the windows and filter rows each case needs.

#include "core/detection/image_pyramid.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/models/detection_model_meta_data.hpp"
#include "core/detection/tests/reference.hpp"
#include "core/image_transformation/filter/filter_5.hpp"
#include "core/image_transformation/image_scaler.hpp"

namespace image_pyramid_test_cases {

namespace {

using Rect = Rect_Generic<int>;

// An unset variable and an empty one both give the empty string, which SetUp takes as the sign to
// skip.
std::string models_dir() {
    char const* dir = std::getenv("FACEGEN_MODELS");
    return dir ? dir : "";
}

// A model set of copies of one loaded model with the given windows; the first copy carries the filter
// rows.
class model_set_fixture {
  public:
    // Every window becomes its own copy of the base model. Width, height and both filter rows are
    // overwritten in each copy, so the values the loaded model held for them play no part in the
    // tests.
    model_set_fixture(std::vector<std::pair<int, int>> const& windows, int initial_lpf, int down_lpf) {
        Detection_Model const base(
            *Detection_Model_Meta_Data::from_object_name("face-y0-yi60-p0-pi45-r0-ri30.3"),
            models_dir() + "/always", "detection");
        Array<Detection_Model const*> list(int(windows.size()));
        for (std::size_t i = 0; i < windows.size(); ++i) {
            auto m = std::make_unique<Detection_Model>(base);
            m->window_width = windows[i].first;
            m->window_height = windows[i].second;
            m->initial_lpf = initial_lpf;
            m->down_lpf = down_lpf;
            // list holds plain pointers, while models_ owns the copies. The pointer has to be
            // taken before the move, and it stays valid when models_ grows, because the vector
            // then moves the unique_ptrs and not the models.
            list[int(i)] = m.get();
            models_.push_back(std::move(m));
        }
        set = Detection_Model_Set(list, nullptr, 2);
    }
    Detection_Model_Set set;

  private:
    std::vector<std::unique_ptr<Detection_Model>> models_;
};

// The seed makes the pixels repeatable, and another seed gives another image of the same size.
// Pixels are whole numbers from 0 to 255, addressed row first as m(y, x).
boost::shared_ptr<Image> random_image(int width, int height, unsigned seed) {
    Float_Matrix m(width, height);
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            m(y, x) = float(std::uniform_int_distribution<int>(0, 255)(rng));
    return Image::from_float_matrix(m);
}

// lpo is the number of levels per octave. With 4, level k has the scale 2^(-k/4), so level 4 is
// half size and level -4 double size. max_level is handed on as it is and may lie below min_level,
// a case the tests below use.
detection_parameters_t parameters_for(Rect const& region, int min_level, int max_level, int lpo = 4) {
    detection_parameters_t p;
    p.search_region = Pyramid_Search_Region(min_level, lpo);
    p.search_region.set_region(region);
    p.search_region.set_end_level(max_level);
    return p;
}

class ImagePyramid : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no fixture tries to load a
        // model without a directory.
        if (models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    }
};

TEST_F(ImagePyramid, SourceLevelTable) {
    model_set_fixture const fixture({{24, 32}}, 1, 1);
    struct source_case {
        int min_level;
        int level;
        int source;
    };
    // For a positive level k the source is k - 4 if that is not below min_level, otherwise the
    // largest multiple of 4 below k. With min_level 6, level 10 comes from 6, but level 9 would
    // need 5 and so comes from 8, and level 8 comes from 4. For a negative level it is k + 4, but
    // at most 0: -5 comes from -1 and -2 from 0. The table also asks for levels outside the
    // searched range.
    std::vector<source_case> const cases = {
        {0, 4, 0},  {0, 5, 1},  {0, 2, 0},  {0, 1, 0},   {0, 8, 4},   {0, 7, 3},
        {0, -4, 0}, {0, -2, 0}, {6, 6, 4},  {6, 9, 8},   {6, 10, 6},  {6, 7, 4},
        {6, 8, 4},  {6, 11, 7}, {6, 12, 8}, {0, -5, -1}, {0, -8, -4}, {0, -9, -5},
    };
    for (source_case const& c : cases) {
        Image_Pyramid pyramid(&fixture.set);
        pyramid.prepare(random_image(64, 48, 1), parameters_for({0, 0, 64, 48}, c.min_level, 12));
        EXPECT_EQ(pyramid.get_source_level(c.level), c.source)
            << "level " << c.level << " with min_level " << c.min_level;
    }
}

TEST_F(ImagePyramid, RectanglesMatchTheReference) {
    struct rect_case {
        int width, height;
        Rect region;
        int min_level, max_level;
    };
    // Some regions lie inside the image, and one sticks out of it: {-20, 90, 100, 60} in a 160 x
    // 120 image passes the left edge by 20 columns and the bottom by 30 rows, as 90 + 60 = 150.
    // The pair 5, 3 has its last level below the first.
    std::vector<rect_case> const cases = {
        {101, 77, {0, 0, 101, 77}, 0, 6},      {160, 120, {0, 0, 160, 120}, -4, 9},
        {333, 251, {0, 0, 333, 251}, 0, 13},   {333, 251, {40, 30, 200, 150}, 2, 9},
        {160, 120, {-20, 90, 100, 60}, 0, 5},  {101, 77, {0, 0, 101, 77}, 5, 3},
        {160, 120, {10, 10, 120, 100}, -3, 4}, {333, 251, {0, 0, 333, 251}, 6, 12},
        {101, 77, {0, 0, 101, 77}, -9, 2},
    };
    std::vector<std::pair<int, int>> const windows = {{24, 32}, {32, 40}};
    model_set_fixture const fixture(windows, 1, 1);
    detection_test::temp_folder folder;
    std::string const path = folder.file("cases.txt");
    {
        // The inner scope closes the file, so that all cases are on disk when the script reads
        // them.
        std::ofstream out(path);
        // The 4, 32 and 40 that end each line repeat the default lpo of parameters_for and the
        // larger of the two windows, so a change there has to be made here as well.
        for (rect_case const& c : cases)
            out << c.width << ' ' << c.height << ' ' << c.region.x << ' ' << c.region.y << ' '
                << c.region.width << ' ' << c.region.height << ' ' << c.min_level << ' ' << c.max_level
                << " 4 32 40\n";
    }
    detection_test::run_result const r = detection_test::run_reference("pyramid_rects.py", {path});
    ASSERT_EQ(r.status, 0) << r.out;
    // One run of the script answers all cases, and its output is consumed in the order they were
    // written: the word case with the first and last level, then nine numbers for each level.
    std::istringstream expected(r.out);
    for (rect_case const& c : cases) {
        SCOPED_TRACE("image " + std::to_string(c.width) + " x " + std::to_string(c.height) + ", levels " +
                     std::to_string(c.min_level) + ".." + std::to_string(c.max_level));
        Image_Pyramid pyramid(&fixture.set);
        pyramid.prepare(random_image(c.width, c.height, 2),
                        parameters_for(c.region, c.min_level, c.max_level));
        // The tests here ask for the data rectangle of a level only once that level has been
        // computed; this call does it for all levels at once.
        pyramid.compute_all_levels();
        std::string word;
        int first = 0, last = 0;
        // If the output ends early, word stays empty and the assertion below stops the test.
        expected >> word >> first >> last;
        ASSERT_EQ(word, "case");
        EXPECT_EQ(pyramid.first_level(), first);
        EXPECT_EQ(pyramid.last_level(), last);
        for (int k = first; k <= last; ++k) {
            int level = 0;
            Rect v, d;
            expected >> level >> v.x >> v.y >> v.width >> v.height >> d.x >> d.y >> d.width >> d.height;
            // This guards the position in the stream. Once it is off, all later numbers would be
            // read into the wrong fields, so the test ends here, whereas a wrong rectangle is only
            // recorded and the loop goes on.
            ASSERT_EQ(level, k);
            Rect const got_v = pyramid.valid_rect(k), got_d = pyramid.data_rect(k);
            EXPECT_EQ(got_v, v) << "V[" << k << "]: expected {" << v.x << ", " << v.y << ", " << v.width
                                << ", " << v.height << "}, got {" << got_v.x << ", " << got_v.y << ", "
                                << got_v.width << ", " << got_v.height << "}";
            EXPECT_EQ(got_d, d) << "D[" << k << "]: expected {" << d.x << ", " << d.y << ", " << d.width
                                << ", " << d.height << "}, got {" << got_d.x << ", " << got_d.y << ", "
                                << got_d.width << ", " << got_d.height << "}";
        }
    }
}

// Sum over the 5 x 5 taps of a separable kernel in double precision.
double correlate(Float_Matrix const& m, float const* taps, int x, int y) {
    double sum = 0;
    for (int j = -2; j <= 2; ++j)
        for (int i = -2; i <= 2; ++i)
            sum += double(taps[j + 2]) * double(taps[i + 2]) * double(m(y + j, x + i));
    return sum;
}

// Every element of m outside data must equal the element at its coordinates clamped into data.
void expect_edge_fill(Float_Matrix const& m, Rect const& data, char const* what) {
    // Inside data the clamped coordinates are the element's own, so only the margin is really
    // tested. For data {0, 0, 97, 71}, element (100, -2) has to equal (96, 0). bad counts
    // mismatches only, and the first three are reported, so that a wrong margin does not flood the
    // log. data must not be empty, since clamp needs its lower bound not to exceed the upper.
    int bad = 0;
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x) {
            int const cx = std::clamp(x, data.x, data.last_x()), cy = std::clamp(y, data.y, data.last_y());
            if (m(y, x) != m(cy, cx) && bad++ < 3)
                ADD_FAILURE() << what << ": element (" << x << ", " << y << ") holds " << m(y, x)
                              << ", expected the value " << m(cy, cx) << " of (" << cx << ", " << cy << ")";
        }
}

TEST_F(ImagePyramid, LevelContentsFollowTheFilterAndTheScaler) {
    model_set_fixture const fixture({{24, 32}}, 1, 2);
    boost::shared_ptr<Image> const image = random_image(97, 71, 3);
    Float_Matrix const plane = image->get_float_channels(GRAY)[0];
    Image_Pyramid pyramid(&fixture.set);
    pyramid.prepare(image, parameters_for({0, 0, 97, 71}, -4, 6));

    // Level 0: the image filtered with row 1 wherever the taps fit; outside the image, the nearest element.
    Float_Matrix const level0 = pyramid.get_level_matrix(0);
    // The taps reach two elements to each side, so in a 97 x 71 image they fit for x from 2 to 94
    // and y from 2 to 68. The tolerance allows for the reference being summed in double.
    for (int y = 2; y < 69; ++y)
        for (int x = 2; x < 95; ++x)
            ASSERT_NEAR(level0(y, x), correlate(plane, filter_5_kernels[1], x, y), 1e-4)
                << "level 0 at (" << x << ", " << y << ")";
    EXPECT_EQ(pyramid.data_rect(0), (Rect{0, 0, 97, 71}));
    expect_edge_fill(level0, pyramid.data_rect(0), "level 0");

    // Level 4: level 0 filtered with the scaler's halving row (2) and kept at even coordinates.
    Float_Matrix const level4 = pyramid.get_level_matrix(4);
    // Element x reads level 0 columns 2x - 2 to 2x + 2. x = 1 starts at column 0 and x = 46 ends
    // at column 94, so the reference never touches the margin of level 0.
    for (int y = 1; y < 34; ++y)
        for (int x = 1; x < 47; ++x)
            ASSERT_NEAR(level4(y, x), correlate(level0, filter_5_kernels[2], 2 * x, 2 * y), 1e-3)
                << "level 4 at (" << x << ", " << y << ")";
    expect_edge_fill(level4, pyramid.data_rect(4), "level 4");

    // Level 2 and level -4 are the scaler's own work on level 0's image part, bit for bit.
    Image_Scaler const scaler(2, 1);
    // Cuts level 0 down to its image part, so the filled margin does not enter the scaler's
    // result.
    Float_Matrix const source(level0, Rect{0, 0, 97, 71});
    Float_Matrix const level2 = pyramid.get_level_matrix(2);
    // Level 2 is half an octave down: 2^(-2/4), about 0.707.
    Float_Matrix const expected2 = scaler.scale(source, std::pow(2.0f, -0.5f));
    Rect const d2 = pyramid.data_rect(2);
    EXPECT_EQ(d2, expected2.get_rect());
    for (int y = d2.y; y <= d2.last_y(); ++y)
        for (int x = d2.x; x <= d2.last_x(); ++x)
            ASSERT_EQ(level2(y, x), expected2(y, x)) << "level 2 at (" << x << ", " << y << ")";
    expect_edge_fill(level2, d2, "level 2");

    Float_Matrix const level_m4 = pyramid.get_level_matrix(-4);
    Float_Matrix const expected_m4 = scaler.upsample(source);
    Rect const dm4 = pyramid.data_rect(-4);
    // An enlarged level holds only that part of the doubled image that falls into its valid
    // rectangle, so the expected rectangle is the intersection of the two.
    EXPECT_EQ(dm4, Rect::intersect(expected_m4.get_rect(), pyramid.valid_rect(-4)));
    for (int y = dm4.y; y <= dm4.last_y(); ++y)
        for (int x = dm4.x; x <= dm4.last_x(); ++x)
            ASSERT_EQ(level_m4(y, x), expected_m4(y, x)) << "level -4 at (" << x << ", " << y << ")";
    expect_edge_fill(level_m4, dm4, "level -4");

    // More than an octave larger than the image: the doubling of the level one octave smaller.
    Image_Pyramid deep(&fixture.set);
    // With four levels per octave, -6 is made from -6 + 4 = -2, which is itself scaled from level
    // 0.
    deep.prepare(image, parameters_for({0, 0, 97, 71}, -6, 2));
    Float_Matrix const level_m2 = deep.get_level_matrix(-2);
    Float_Matrix const level_m6 = deep.get_level_matrix(-6);
    // As above, the source is cut to its data rectangle first, so that its edge fill is not
    // doubled along with it.
    Float_Matrix const expected_m6 = scaler.upsample(Float_Matrix(level_m2, deep.data_rect(-2)));
    Rect const dm6 = deep.data_rect(-6);
    EXPECT_EQ(dm6, Rect::intersect(expected_m6.get_rect(), deep.valid_rect(-6)));
    for (int y = dm6.y; y <= dm6.last_y(); ++y)
        for (int x = dm6.x; x <= dm6.last_x(); ++x)
            ASSERT_EQ(level_m6(y, x), expected_m6(y, x)) << "level -6 at (" << x << ", " << y << ")";

    // The view get_level hands out covers exactly the valid rectangle.
    EXPECT_EQ(pyramid.get_level(2).get_rect(), pyramid.valid_rect(2));
}

// Every level of the first octave and the enlarged ones above -n are scaled from level 0: each is the
// scaler's own work on level 0's image part, bit for bit, in any order of asking, and after a new prepare
// with another image of the same size they come from that image.
TEST_F(ImagePyramid, LevelsScaledFromOneSourceMatchTheScalerInEverySearch) {
    model_set_fixture const fixture({{24, 32}}, 1, 2);
    Image_Pyramid pyramid(&fixture.set);
    detection_parameters_t const p = parameters_for({0, 0, 97, 71}, -3, 3);
    Image_Scaler const scaler(2, 1);
    // The same pyramid serves both images, so a level left over from the first search would fail
    // the exact comparison in the second.
    for (unsigned seed : {21u, 22u}) {
        pyramid.prepare(random_image(97, 71, seed), p);
        for (int k : {2, -1, 3, 1, -3, -2}) {
            Float_Matrix const level = pyramid.get_level_matrix(k);
            Float_Matrix const source(pyramid.get_level_matrix(0), Rect{0, 0, 97, 71});
            // The factor follows from the level: k = 3 gives 2^(-0.75), about 0.595, and k = -3
            // gives about 1.682. The result is then cut to the data rectangle, since an enlarged
            // level may hold less than the whole scaled image.
            Float_Matrix const whole = scaler.scale(source, std::pow(2.0f, -float(k) / 4.0f));
            Rect const d = pyramid.data_rect(k);
            Float_Matrix const expected(whole, d);
            for (int y = d.y; y <= d.last_y(); ++y)
                for (int x = d.x; x <= d.last_x(); ++x)
                    ASSERT_EQ(level(y, x), expected(y, x))
                        << "image " << seed << " level " << k << " at (" << x << ", " << y << ")";
        }
    }
}

// The computation count adds up over searches and is not reset by prepare: levels 0, 1 and 5 make
// 3 in the first search and 6 after the second. Asking for level 1 or 0 after level 5 adds
// nothing, because both were computed on the way.
TEST_F(ImagePyramid, LevelsAreComputedOncePerSearchAndStorageIsReused) {
    model_set_fixture const fixture({{24, 32}}, 1, 1);
    Image_Pyramid pyramid(&fixture.set);
    detection_parameters_t const p = parameters_for({0, 0, 120, 90}, 0, 8);
    pyramid.prepare(random_image(120, 90, 4), p);
    pyramid.get_level(5); // 5 from 1 from 0
    EXPECT_EQ(pyramid.statistics().level_computations, 3);
    pyramid.get_level(5);
    pyramid.get_level(1);
    EXPECT_EQ(pyramid.statistics().level_computations, 3) << "a level asked twice must be computed once";
    // The value is copied out as a float, because the next search writes into the same buffers.
    float const before = pyramid.get_level(0)(10, 10);
    long const allocations = pyramid.statistics().level_allocations;

    pyramid.prepare(random_image(120, 90, 5), p);
    float const after = pyramid.get_level(0)(10, 10);
    pyramid.get_level(5);
    EXPECT_EQ(pyramid.statistics().level_computations, 6) << "a new prepare computes the levels again";
    EXPECT_NE(before, after) << "level 0 must come from the new image";
    EXPECT_EQ(pyramid.statistics().level_allocations, allocations)
        << "same size: the level buffers are reused";
}

TEST_F(ImagePyramid, MaxLevelBelowMinLevelGivesTheSingleLevelZero) {
    model_set_fixture const fixture({{24, 32}}, 1, 1);
    Image_Pyramid pyramid(&fixture.set);
    // The result is level 0 and neither 5 nor 3, and computing all levels then does the work of
    // exactly one.
    pyramid.prepare(random_image(80, 60, 6), parameters_for({0, 0, 80, 60}, 5, 3));
    EXPECT_EQ(pyramid.first_level(), 0);
    EXPECT_EQ(pyramid.last_level(), 0);
    pyramid.compute_all_levels();
    EXPECT_EQ(pyramid.statistics().level_computations, 1);
}

TEST_F(ImagePyramid, AnUnsetRegionIsFittedToTheImage) {
    model_set_fixture const fixture({{24, 32}, {32, 40}}, 1, 1);
    Image_Pyramid pyramid(&fixture.set);
    detection_parameters_t const p; // unbounded rectangle, no last level
    pyramid.prepare(random_image(200, 150, 7), p);
    Pyramid_Search_Region expected(0, 4);
    // The smaller window, 24 x 32, is the one used to work out the expected last level.
    expected.restrict(Rect{0, 0, 200, 150}, 24, 32, 0.0f, 1.0f);
    EXPECT_EQ(pyramid.search_region().level_region().region, (Rect{0, 0, 200, 150}));
    EXPECT_EQ(pyramid.last_level(), expected.end_level());
    EXPECT_EQ(pyramid.get_level(0).get_rect(), pyramid.add_margins(Rect{0, 0, 200, 150}));
    // The margins are 29 columns on the left and 32 on the right, which make 61, and 33 rows above
    // and 36 below, which make 69. Level 0 has to cover the image together with these margins.
    EXPECT_EQ(pyramid.add_margins(Rect{0, 0, 200, 150}), (Rect{-29, -33, 200 + 61, 150 + 69}));
}

} // namespace

} // namespace image_pyramid_test_cases
