// Lighting correction: the documented cases with their exact values, the neutral factors of empty and
// all-zero regions, and random patches and linear systems against numpy (tools/visimark/
// lighting_reference.py).

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/image_transformation/filter/filter_5.hpp"
#include "core/image_transformation/lighting_correction.hpp"

namespace lighting_correction_test_cases {

namespace {

using Rect = Rect_Generic<int>;
using namespace lighting_correction;

// The loops run over the matrix's own coordinates up to and including y_end() and x_end(), so a
// region with a negative origin, such as (-3, 2), is filled like one at (0, 0).
Float_Matrix filled(Rect const& region, float value) {
    Float_Matrix m(region);
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x)
            m(y, x) = value;
    return m;
}

// The number of a type and the number in its name part ways at 5, which is called
// "global_correction_8". The values 7 and -1 lie just outside the named range 0 to 6 and must give
// a printable name rather than an error, because the failure messages of the next test print names
// too.
TEST(LightingCorrection, TypeNames) {
    struct name_case {
        int type;
        char const* name;
    };
    name_case const cases[] = {
        {0, "no_correction"},
        {1, "global_correction_1"},
        {2, "global_correction_2"},
        {3, "global_correction_3"},
        {4, "global_correction_4"},
        {5, "global_correction_8"},
        {6, "lp_ratio_4"},
        {7, "unknown"},
        {-1, "unknown"},
    };
    for (auto const& c : cases)
        EXPECT_STREQ(lighting_correction_type_name(c.type), c.name) << "type " << c.type;
}

// Each type that can return 1 is tested on both sides of its switch. For type 3 the first px with
// index 1 is an eighth of the window's width (24 / 8 = 3, 32 / 8 = 4); for type 4 the first such
// py is an eighth of its height (40 / 8 = 5, 24 / 8 = 3). The coordinate that should not matter is
// often set to 9, so that mixing up px and py gives the wrong index.
TEST(LightingCorrection, ChooseIndex) {
    struct index_case {
        int type;
        Rect window;
        int px, py;
        int expected;
    };
    Rect const square{0, 0, 24, 24};
    // Width and height differ here, so a limit taken from the wrong side shows: type 3 switches at
    // 4 and type 4 at 5.
    Rect const tall{0, 0, 32, 40};
    index_case const cases[] = {
        {no_correction, square, 9, 9, 0},       {global_correction_2, square, 9, 9, 0},
        {global_correction_1, square, 2, 0, 0}, {global_correction_1, square, 3, 0, 1},
        {global_correction_3, square, 2, 9, 0}, {global_correction_3, square, 3, 0, 1},
        {global_correction_3, tall, 3, 0, 0},   {global_correction_3, tall, 4, 0, 1},
        {global_correction_4, tall, 9, 4, 0},   {global_correction_4, tall, 0, 5, 1},
        {global_correction_4, square, 9, 2, 0}, {global_correction_4, square, 0, 3, 1},
    };
    for (auto const& c : cases)
        EXPECT_EQ(choose_lighting_correction_index(c.type, c.window, c.px, c.py), c.expected)
            << lighting_correction_type_name(c.type) << " at (" << c.px << ", " << c.py << ") in a "
            << c.window.width << " x " << c.window.height << " window";

    // Types 5 and 6 have names but no index, and 7 has neither; all three must raise the same
    // error.
    for (int type : {5, 6, 7}) {
        try {
            choose_lighting_correction_index(type, square, 0, 0);
            // Reached only when the call returns. Without this line a call that stopped throwing
            // would pass unnoticed, since the checks in the catch block would not run.
            ADD_FAILURE() << "type " << type << " gave an index";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED) << "type " << type;
            // The message has to name the function that refused, not just carry the right code.
            EXPECT_NE(std::string(e.what()).find("choose_lighting_correction_index()"), std::string::npos)
                << e.what();
        }
    }
}

// A 24 x 32 patch at origin (-3, 2) whose type-1 halves hold the given values.
Float_Matrix contrast_patch(std::function<float(int row, int column)> value) {
    // The surrounding 200 differs from the values the tests put in the halves, so a computation
    // that reads one row or column too far gets a different spread and fails.
    Float_Matrix m = filled(Rect{-3, 2, 24, 32}, 200.0f);
    // The 17 rows and 14 columns start 10 rows and 5 columns in from the origin, which puts them
    // at y 12 to 28 and x 2 to 15. Columns c 0 to 6 form the left half and 7 to 13 the right one.
    // The callbacks receive r and c counted from the block's corner, not image coordinates.
    for (int r = 0; r < 17; ++r)
        for (int c = 0; c < 14; ++c)
            m(2 + 10 + r, -3 + 5 + c) = value(r, c);
    return m;
}

// Values of one 7 x 17 half with mean 100, for which the type-1 spread sqrt(0.5 + variance) is s.
float spread_value(float s, int r, int c) {
    // Solves the spread formula for the variance: values at 100 plus or minus d have variance d *
    // d, so d = sqrt(s * s - 0.5). For s = 24 that is sqrt(575.5), about 23.99. s * s must be at
    // least 0.5, otherwise the root is NaN.
    float const deviation = std::sqrt(s * s - 0.5f);
    // Seven is odd, so the sign alternates along a row and also carries on from the end of one row
    // to the start of the next.
    return 100.0f + (((r * 7 + c) % 2 == 0) ? deviation : -deviation);
}

// Each case holds a closure instead of a result, so the correction is computed inside the checking
// loop next to its name. The type-1 numbers follow 36 / spread with a ceiling of 3: spread 24
// gives 1.5, and a flat half with spread sqrt(0.5) would give about 51 and is held at 3. The
// type-2 to type-4 numbers follow 255 / maximum, with 64 as the smallest divisor.
TEST(LightingCorrection, DocumentedValues) {
    struct value_case {
        char const* name;
        std::function<correction_t()> compute;
        float expected[2];
        // Relative to the expected value; 0 demands exact equality.
        float tolerance;
    };
    Float_Matrix const low = filled(Rect{0, 0, 30, 30}, 64.0f);
    // clone() gives bright elements of its own, so the 255 written next does not reach low, which
    // another case still needs at 64.
    Float_Matrix bright = low.clone();
    bright(20, 7) = 255.0f;
    Float_Matrix left_only = filled(Rect{0, 0, 30, 30}, 10.0f);
    // Element (3, 3) lies in both the left and the top half of the 24 x 24 window, so one matrix
    // serves the type-3 and the type-4 cases.
    left_only(3, 3) = 255.0f;
    // The left five columns stay at 65, half of 130, so their factor is exactly 2. The loop below
    // gives the right five columns a slope, so that their deviation counts as well.
    Float_Matrix halves = filled(Rect{0, 0, 10, 4}, 65.0f);
    for (int y = 0; y < 4; ++y)
        for (int x = 5; x < 10; ++x)
            halves(y, x) = float(10 * x + y);
    Float_Matrix const zeros = filled(Rect{0, 0, 8, 8}, 0.0f);
    // The alternating halves hold 119 values: 60 above and 59 below the mean, so their variance is
    // slightly below the one intended; the spreads 12 and 24 are checked at the resulting tolerance.
    value_case const cases[] = {
        {"type 1, flat patch",
         [] { return compute_global_correction_1(contrast_patch([](int, int) { return 90.0f; }), -3, 2); },
         {3.0f, 3.0f},
         0.0f},
        {"type 1, spread 24 on the left, flat right",
         [] {
             // 36 / 24 = 1.5 on the left, while the flat right half stays at the ceiling.
             return compute_global_correction_1(
                 contrast_patch([](int r, int c) { return c < 7 ? spread_value(24.0f, r, c) : 90.0f; }), -3,
                 2);
         },
         {1.5f, 3.0f},
         1e-3f},
        {"type 1, spread just above 12 on the right",
         [] {
             // A spread of 12 is where 36 / spread reaches 3. With 12.01 the result is about
             // 2.9975, just under the ceiling, which shows that the limit does not set in early. c
             // - 7 makes the right half's columns count from 0 as spread_value expects.
             return compute_global_correction_1(
                 contrast_patch([](int r, int c) { return c < 7 ? 0.0f : spread_value(12.01f, r, c - 7); }),
                 -3, 2);
         },
         {3.0f, 36.0f / 12.01f},
         2e-3f},
        {"type 2, values up to 64",
         [&] {
             // The maximum is 64, so the factor is 255 / 64 = 3.984375, which a float holds
             // exactly. The 24 x 24 area placed at (1, 1) ends at 24 and stays inside the 30 x 30
             // matrix.
             return compute_global_correction_2(low, 1, 1, Rect{0, 0, 24, 24});
         },
         {3.984375f, 3.984375f},
         0.0f},
        {"type 2, region holding 255",
         [&] {
             // One element at 255 is enough to bring both values down to 255 / 255 = 1.
             return compute_global_correction_2(bright, 1, 1, Rect{0, 0, 24, 24});
         },
         {1.0f, 1.0f},
         0.0f},
        {"type 3, region on the left only",
         [&] {
             // The region covers x 0 to 11, so the left half sees the 255 and gets 1. No part of
             // the region lies in the right half, which gets 255 / 64 as if its maximum were 64.
             return compute_global_correction_3(left_only, 0, 0, Rect{0, 0, 24, 24}, Rect{0, 0, 12, 24});
         },
         {1.0f, 255.0f / 64.0f},
         0.0f},
        {"type 3, empty region",
         [&] {
             // The matrix still holds its 255, but an empty region selects no element, so both
             // halves fall back to 255 / 64.
             return compute_global_correction_3(left_only, 0, 0, Rect{0, 0, 24, 24}, Rect{});
         },
         {255.0f / 64.0f, 255.0f / 64.0f},
         0.0f},
        {"type 4, region on the top only",
         [&] {
             return compute_global_correction_4(left_only, 0, 0, Rect{0, 0, 24, 24}, Rect{0, 0, 24, 12});
         },
         {1.0f, 255.0f / 64.0f},
         0.0f},
        {"type 8, left half all 65",
         [&] {
             // The expected numbers follow (15 d + 130 m) / (d * d + m * m), the least-squares
             // factor that brings the mean absolute deviation d towards 15 and the mean m towards
             // 130. On the left d = 0 and m = 65 give 130 / 65 = 2; on the right d = 12.2 and m =
             // 71.5 give about 1.80.
             return compute_global_correction_8(halves, Rect{0, 0, 10, 4});
         },
         // Right half: 10 x + y over columns 5..9 and rows 0..3: m = 71.5, d = (20 + 10 + 1 + 10 + 20) / 5.
         {2.0f, float((15.0 * 12.2 + 130.0 * 71.5) / (12.2 * 12.2 + 71.5 * 71.5))},
         1e-6f},
        {"type 8, all-zero half keeps 1.0",
         [&] {
             Float_Matrix m = halves.clone();
             // With d = 0 and m = 0 the formula would be 0 / 0, so this half has to keep the
             // neutral factor while the right half is still computed as before.
             for (int y = 0; y < 4; ++y)
                 for (int x = 0; x < 5; ++x)
                     m(y, x) = 0.0f;
             return compute_global_correction_8(m, Rect{0, 0, 10, 4});
         },
         {1.0f, float((15.0 * 12.2 + 130.0 * 71.5) / (12.2 * 12.2 + 71.5 * 71.5))},
         1e-6f},
        {"type 8, one column: empty left half",
         [&] {
             // Half of a width of 1 rounds down to 0, so the single column belongs to the right
             // half. It holds 65 and gives 2, and the empty left half keeps 1.
             return compute_global_correction_8(halves, Rect{0, 0, 1, 4});
         },
         {1.0f, 2.0f},
         0.0f},
        {"type 8, empty region",
         [&] { return compute_global_correction_8(halves, Rect{}); },
         {1.0f, 1.0f},
         0.0f},
        {"contrast scale of zeros",
         [&] {
             // Zeros and no elements at all are different cases: an all-zero region still yields a
             // finite scale, while an empty one yields the neutral 1.
             return contrast_scale(zeros, Rect{1, 1, 5, 5});
         },
         {24.324472f, 24.324472f},
         0.0f},
        {"contrast scale of an empty region",
         [&] { return contrast_scale(zeros, Rect{}); },
         {1.0f, 1.0f},
         0.0f},
    };
    for (auto const& c : cases) {
        correction_t const got = c.compute();
        for (int i = 0; i < 2; ++i) {
            // A division by zero inside a correction would show up as an infinity or a NaN; this
            // check names it as such before the comparison with the expected number.
            EXPECT_TRUE(std::isfinite(got.value[i])) << c.name << ": value[" << i << "] = " << got.value[i];
            EXPECT_NEAR(got.value[i], c.expected[i], c.tolerance * std::fabs(c.expected[i]))
                << c.name << ": value[" << i << "]";
        }
    }
}

// The region only decides which mean is taken. The subtraction covers the whole matrix, so one
// element inside the region and two outside it would not be enough to sum; the sum runs over the
// region and the corners are checked separately.
TEST(LightingCorrection, SubtractRegionMeanChangesTheWholeRange) {
    Float_Matrix m(Rect{-2, 3, 9, 7});
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x)
            m(y, x) = float(3 * x + 7 * y);
    // The subtraction works in place, so the old values have to be kept in separate storage.
    Float_Matrix const before = m.clone();
    Rect const r{0, 4, 4, 3};
    subtract_region_mean(m, r);
    double sum = 0;
    for (int y = r.y; y <= r.last_y(); ++y)
        for (int x = r.x; x <= r.last_x(); ++x)
            sum += m(y, x);
    // The region has 4 * 3 = 12 elements. Their new mean is zero only up to float rounding, hence
    // the small tolerance.
    EXPECT_NEAR(sum / 12.0, 0.0, 1e-5);
    // The region's mean is 3 * 1.5 + 7 * 5 = 39.5; it leaves every element, inside R or not.
    EXPECT_FLOAT_EQ(m(3, -2), before(3, -2) - 39.5f);
    // Together with (3, -2) this checks the first and the last element of the matrix, both outside
    // the region.
    EXPECT_FLOAT_EQ(m(9, 6), before(9, 6) - 39.5f);

    // An empty region has no mean, and 0 / 0 would turn every element into NaN. The call has to
    // leave the matrix alone, and before stays separate for the comparison.
    Float_Matrix const untouched = before.clone();
    subtract_region_mean(untouched, Rect{});
    EXPECT_EQ(untouched(5, 1), before(5, 1)) << "an empty region subtracted something";
}

TEST(LightingCorrection, DivideByLowPassLeavesOneInTheBorder) {
    Rect const region{-3, -1, 12, 10};
    Float_Matrix m(region);
    // Adding 256 before the second remainder keeps the value in 0 to 255 for negative coordinates:
    // at x = -3, y = -1 the sum is -117, the first remainder is -117 and the result is 139.
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x)
            m(y, x) = float(((x * 37 + y * 11 + 5) % 256 + 256) % 256);
    Float_Matrix const original = m.clone();
    divide_by_low_pass(m, Filter_5(3));
    int interior_not_one = 0;
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x) {
            // The border is two elements wide, the reach of a five-tap filter on either side of
            // its centre. In this 12 x 10 region the interior is x -1 to 6 and y 1 to 6.
            bool const border =
                x < region.x + 2 || x > region.last_x() - 2 || y < region.y + 2 || y > region.last_y() - 2;
            if (border)
                EXPECT_EQ(m(y, x), 1.0f) << "border element (" << x << ", " << y << ")";
            else if (m(y, x) != 1.0f)
                ++interior_not_one;
        }
    // A single interior ratio may happen to be exactly 1, so only one differing element is
    // required.
    EXPECT_GT(interior_not_one, 0) << "the interior was not filtered";

    // apply_lp_ratio is the two steps in turn.
    Float_Matrix both = original.clone();
    apply_lp_ratio(both, std::make_shared<Filter_5>(3), Rect{0, 1, 4, 4});
    // The order matters: the mean is taken from the ratios, not from the original values. Both
    // paths do the same arithmetic, so they are compared exactly.
    Float_Matrix steps = original.clone();
    divide_by_low_pass(steps, Filter_5(3));
    subtract_region_mean(steps, Rect{0, 1, 4, 4});
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x)
            ASSERT_EQ(both(y, x), steps(y, x)) << "(" << x << ", " << y << ")";
}

// In the first case row 0 is the pivot and elimination leaves 0 * x1 = 2 - 1, so x1 is +inf and x0
// is -inf. In the second case row 1 is the pivot and leaves 0 * x1 = 1 - 1.5, so x1 is -inf and x0
// is +inf. Choosing the other row would flip both signs in either case.
TEST(LightingCorrection, PivotSearchKeepsTheFirstOfEqualMaxima) {
    struct pivot_case {
        char const* name;
        float n[2][2];
        float v[2];
        float expected[2];
    };
    float const inf = std::numeric_limits<float>::infinity();
    // Singular systems: the sign of the infinities shows which row was the pivot.
    pivot_case const cases[] = {
        {"equal magnitudes keep row 0", {{1, 1}, {1, 1}}, {1, 2}, {-inf, inf}},
        {"a strictly larger one is taken", {{1, 1}, {2, 2}}, {1, 3}, {inf, -inf}},
    };
    for (auto const& c : cases) {
        Float_Matrix n(2, 2);
        Array<float> v(2);
        for (int r = 0; r < 2; ++r) {
            v[r] = c.v[r];
            for (int k = 0; k < 2; ++k)
                n(r, k) = c.n[r][k];
        }
        Array<float> const x = solve_linear_system(n, v);
        EXPECT_EQ(x[0], c.expected[0]) << c.name;
        EXPECT_EQ(x[1], c.expected[1]) << c.name;
        // Elimination and row swaps would overwrite the last row, so its last entries show whether
        // the solver worked on a copy.
        EXPECT_EQ(n(1, 1), c.n[1][1]) << c.name << ": the caller's matrix changed";
        EXPECT_EQ(v[1], c.v[1]) << c.name << ": the caller's vector changed";
    }
}

// ---- against numpy ----

struct patch {
    Float_Matrix image;
    // Reads the origin and the size first, then the elements row by row into a matrix with that
    // origin. The stream is left at the next field of the line.
    static patch read(std::istream& in) {
        int ox, oy, w, h;
        in >> ox >> oy >> w >> h;
        patch p{Float_Matrix(Rect{ox, oy, w, h})};
        for (int y = oy; y < oy + h; ++y)
            for (int x = ox; x < ox + w; ++x)
                in >> p.image(y, x);
        return p;
    }
};

Rect read_rect(std::istream& in) {
    Rect r;
    in >> r.x >> r.y >> r.width >> r.height;
    return r;
}

// The reference numbers are kept in double so that reading them adds no float rounding. A line
// that is too short sets the stream's fail state, which the caller checks once the line has been
// handled.
std::vector<double> read_values(std::istream& in, int n) {
    std::vector<double> v(n);
    for (double& x : v)
        in >> x;
    return v;
}

void expect_relative(correction_t const& got, std::vector<double> const& expected, double tolerance,
                     std::string const& what) {
    // The loop follows expected's length, so expected must not hold more than the two values of a
    // correction_t.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(got.value[i], expected[i], tolerance * std::fabs(expected[i]))
            << what << ", value[" << i << "]";
}

// Norm-wise relative difference.
void expect_solution(Array<float> const& got, std::vector<double> const& expected, std::string const& what) {
    // All components share one tolerance, taken from the largest. For a solution of {100, 0.001}
    // each may be off by 0.01, so a small component left over from cancellation is not judged by
    // its own size.
    double largest = 0;
    for (double e : expected)
        largest = std::max(largest, std::fabs(e));
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(got[int(i)], expected[i], 1e-4 * largest) << what << ", x[" << i << "]";
}

// The reference script writes one case per line: a kind, the inputs and the expected numbers. Each
// branch must read its fields in exactly that order, since a skipped or extra field shifts
// everything after it.
TEST(LightingCorrection, AgreesWithNumpy) {
    std::string const out = std::string(VL_BINARY_DIR) + "/lighting_reference.txt";
    std::string const command = "/usr/bin/python3 " + std::string(VL_SOURCE_DIR) +
                                "/tools/visimark/lighting_reference.py 2024 " + out;
    // The test stops here if the script fails, because a file left by an earlier run could
    // otherwise be read as if it were new.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out);
    std::string line;
    int lines = 0;
    while (std::getline(file, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        std::string const what = "line " + std::to_string(++lines) + " (" + kind + ")";
        if (kind == "g1") {
            patch const p = patch::read(in);
            int x, y;
            in >> x >> y;
            // Only one argument reads from the stream, so the unspecified order in which arguments
            // are evaluated cannot mix up the fields.
            expect_relative(compute_global_correction_1(p.image, x, y), read_values(in, 2), 1e-5, what);
        } else if (kind == "g2" || kind == "g3" || kind == "g4") {
            patch const p = patch::read(in);
            int x, y;
            in >> x >> y;
            Rect window;
            // Lines of kind g2 carry no window. For the other two it comes before the region and
            // has to be read first.
            if (kind != "g2") window = read_rect(in);
            Rect const region = read_rect(in);
            correction_t const got = kind == "g2" ? compute_global_correction_2(p.image, x, y, region)
                                     : kind == "g3"
                                         ? compute_global_correction_3(p.image, x, y, window, region)
                                         : compute_global_correction_4(p.image, x, y, window, region);
            expect_relative(got, read_values(in, 2), 1e-6, what);
        } else if (kind == "g8") {
            patch const p = patch::read(in);
            Rect const region = read_rect(in);
            expect_relative(compute_global_correction_8(p.image, region), read_values(in, 2), 1e-5, what);
        } else if (kind == "cs") {
            patch const p = patch::read(in);
            Rect const region = read_rect(in);
            // The line holds a single number, which both values of the result must match.
            double const e = read_values(in, 1)[0];
            expect_relative(contrast_scale(p.image, region), {e, e}, 1e-5, what);
        } else if (kind == "lstsq") {
            int m, c;
            in >> m >> c;
            // The constructor takes width before height, here c columns and m rows, while elements
            // are addressed as (row, column).
            Float_Matrix a(c, m);
            for (int r = 0; r < m; ++r)
                for (int k = 0; k < c; ++k)
                    in >> a(r, k);
            Array<float> b(m);
            for (float& v : b)
                in >> v;
            // There are m equations but only c unknowns, so c numbers follow as the solution.
            expect_solution(solve_least_squares(a, b), read_values(in, c), what);
        } else if (kind == "solve") {
            int n;
            in >> n;
            Float_Matrix a(n, n);
            for (int r = 0; r < n; ++r)
                for (int k = 0; k < n; ++k)
                    in >> a(r, k);
            Array<float> b(n);
            for (float& v : b)
                in >> v;
            expect_solution(solve_linear_system(a, b), read_values(in, n), what);
        } else {
            ADD_FAILURE() << what << ": unknown case";
        }
        // Reaching the end of the line with the last number sets only the end-of-file state, so a
        // complete line passes; a missing or malformed number sets the fail state and ends the
        // test.
        ASSERT_FALSE(in.fail()) << what << ": unreadable";
    }
    // Without the count, an empty or cut-off reference file would pass with few or no comparisons.
    EXPECT_EQ(lines, 180);
}

} // namespace

} // namespace lighting_correction_test_cases
