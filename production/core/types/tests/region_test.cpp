// Rectangles, pyramid search regions and sub-sampled regions.

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/types/pyramid_search_region.hpp"
#include "core/types/rect.hpp"

namespace {

using Rect = Rect_Generic<int>;

template <class T> std::string text(T const& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

TEST(Rect, Operations) {
    // The default rectangle has width and height -1, not 0, which keeps it distinct from a
    // zero-sized rectangle at the origin.
    EXPECT_EQ(Rect{}, (Rect{0, 0, -1, -1}));
    EXPECT_EQ(Point_Generic<float>{}, (Point_Generic<float>{0, 0}));

    EXPECT_EQ(Rect::intersect({0, 0, 10, 10}, {5, 5, 10, 10}), (Rect{5, 5, 5, 5}));
    EXPECT_EQ(Rect::intersect({0, 0, 0, 10}, {0, 0, 10, 10}), Rect{}) << "an empty first rectangle";
    // The left edge is max(0, 10) = 10 and the right edge min(5, 15) = 5, so the width comes out
    // negative. Callers must test for width or height <= 0 instead of comparing with the default
    // rectangle.
    EXPECT_LE(Rect::intersect({0, 0, 5, 5}, {10, 10, 5, 5}).width, 0) << "disjoint rectangles";
    // The second rectangle's right edge is 0 + -1 = -1, so the width is min(5, -1) - 0 = -1 from
    // plain arithmetic, without an early return.
    EXPECT_EQ(Rect::intersect({0, 0, 5, 5}, {0, 0, -1, -1}).width, -1) << "only the first is tested";
    // The union spans x from 0 to max(2, 6) = 6 and y from -3 to max(2, -2) = 2, hence the size 6
    // x 5.
    EXPECT_EQ(Rect::bounding_union({0, 0, 2, 2}, {5, -3, 1, 1}), (Rect{0, -3, 6, 5}));
    // The amounts are added to the edges, so a positive one moves the left or top edge inwards and
    // a negative one the right or bottom: 10 - 1 - 1 = 8 and 8 - 1 - 1 = 6.
    EXPECT_EQ(Rect::shrink({0, 0, 10, 8}, 1, 1, -1, -1), (Rect{1, 1, 8, 6}));

    // The last argument asks for strict containment: with it an equal rectangle is refused, and
    // one inset by a pixel on all four sides passes.
    EXPECT_TRUE(Rect::contains({0, 0, 10, 10}, {0, 0, 10, 10}, false));
    EXPECT_FALSE(Rect::contains({0, 0, 10, 10}, {0, 0, 10, 10}, true));
    EXPECT_TRUE(Rect::contains({0, 0, 10, 10}, {1, 1, 8, 8}, true));

    // The bands above and below take the full width, those at the sides only the inner rectangle's
    // rows, so no corner is counted twice. The areas 30 + 10 + 20 + 20 and the inner 20 add up to
    // the outer 100.
    auto const bands = Rect::split_outside({0, 0, 10, 10}, {2, 3, 4, 5});
    EXPECT_EQ(bands.above, (Rect{0, 0, 10, 3}));
    EXPECT_EQ(bands.left, (Rect{0, 3, 2, 5}));
    EXPECT_EQ(bands.right, (Rect{6, 3, 4, 5}));
    EXPECT_EQ(bands.below, (Rect{0, 8, 10, 2}));
}

TEST(Rect, SubsampledRegions) {
    struct range_case {
        // Both ends are inclusive. The phase picks the even (0) or odd (1) positions, and the
        // result is the range of their halved indexes. From 3 to 10, phase 0 keeps 4, 6, 8, 10 and
        // gives 2 to 5; phase 1 keeps 3, 5, 7, 9 and gives 1 to 4. Halving rounds down for
        // negatives too: -3 at phase 1 becomes -2, where truncation would give -1.
        std::pair<int, int> range;
        int phase;
        std::pair<int, int> expected;
    };
    range_case const cases[] = {
        {{3, 10}, 0, {2, 5}},
        {{3, 10}, 1, {1, 4}},
        {{-3, -1}, 1, {-2, -1}},
        {{-3, -1}, 0, {-1, -1}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(subsample_range(c.range, c.phase), c.expected)
            << "(" << c.range.first << ", " << c.range.second << ") phase " << c.phase;

    // Position 0 is even, so phase 1 finds nothing to keep and both sizes become 0.
    Rect const one = Rect::subsample({0, 0, 1, 1}, 1, 1);
    EXPECT_EQ(one.width, 0);
    EXPECT_EQ(one.height, 0);
    EXPECT_EQ(Rect::subsample_x({3, 7, 8, 9}, 0), (Rect{2, 7, 4, 9}));
    // Rows 3 to 10 at phase 1 keep 3, 5, 7, 9, which become rows 1 to 4; x and width pass through
    // unchanged.
    EXPECT_EQ(Rect::subsample_y({7, 3, 9, 8}, 1), (Rect{7, 1, 9, 4}));
    EXPECT_EQ(Rect::subsample({3, 3, 8, 8}, 0, 1), (Rect{2, 1, 4, 4}));
}

TEST(PyramidSearchRegion, ExamplesPrintAndConvert) {
    Pyramid_Search_Region fresh(0, 4);
    // The constructor takes the start level first and lpo second. An open end level and an unset
    // region both print as a star.
    EXPECT_EQ(text(fresh), "[ lpo: 4  levels: 0->*  region: * ]");
    EXPECT_FALSE(fresh.has_region());
    EXPECT_FALSE(fresh.has_level_limits());
    EXPECT_FALSE(fresh.is_set());

    Pyramid_Search_Region set(2, 4);
    set.set_region({10, 20, 30, 40});
    set.set_end_level(9);
    EXPECT_TRUE(set.is_set());
    // The printed br corner is the last pixel inside: 10 + 30 - 1 = 39 and 20 + 40 - 1 = 59.
    EXPECT_EQ(
        text(set),
        "[ lpo: 4  levels: 2->9  region: level: 0, region: {tl: (10, 20), br: (39, 59), size: (30 x 40)} ]");

    struct level_case {
        Rect region;
        // The scale between levels is 2 to the power (level - target) / lpo, applied to the first
        // and last pixel. Pixels 10 to 29 from level 4 to 0 double to 20 and 58, so the size is
        // 39, not 40. From 0 to 4 they halve to 5 and 14.5: the outer form rounds the end up to 15
        // (size 11), the inner form down to 14 (size 10). A start of 11 halves to 5.5, which goes
        // to 5 for outer and 6 for inner.
        int level, target;
        bool inner;
        Rect expected;
    };
    level_case const cases[] = {
        {{10, 10, 20, 20}, 4, 0, false, {20, 20, 39, 39}}, {{10, 10, 20, 20}, 4, 0, true, {20, 20, 39, 39}},
        {{10, 10, 20, 20}, 0, 4, false, {5, 5, 11, 11}},   {{10, 10, 20, 20}, 0, 4, true, {5, 5, 10, 10}},
        {{11, 11, 20, 20}, 0, 4, true, {6, 6, 10, 10}},    {{11, 11, 20, 20}, 0, 4, false, {5, 5, 11, 11}},
        {{11, 11, 20, 20}, 3, 3, true, {11, 11, 20, 20}},
    };
    for (auto const& c : cases) {
        Level_Region const r{c.region, c.level, 4};
        Level_Region const out = r.to_level(c.target, c.inner);
        EXPECT_EQ(out.region, c.expected)
            << text(r) << " to " << c.target << (c.inner ? " inner" : " outer") << " gave " << text(out);
        EXPECT_EQ(out.level, c.target);
        EXPECT_EQ(out.lpo, 4);
    }

    // Far outside the 32-bit range: the conversions saturate.
    Level_Region const huge{unbounded_region, 0, 1};
    // With lpo 1 one level is a factor of 2, so 40 levels multiply coordinates by 2 to the 40th.
    // The result has to stop at the smallest int, not wrap to an arbitrary position.
    Level_Region const up = huge.to_level(-40, false);
    EXPECT_EQ(up.region.x, std::numeric_limits<int>::min());
}

TEST(PyramidSearchRegion, MergeKeepsTheWiderLimits) {
    Pyramid_Search_Region a(3, 4), b(1, 4);
    b.set_end_level(7);
    a.merge(b);
    EXPECT_EQ(a.start_level(), 1);
    // An open end is held as 99999999, so taking the larger end keeps it open although b stops at
    // 7.
    EXPECT_EQ(a.end_level(), 99999999);
    EXPECT_FALSE(a.has_region()) << "merging with the unbounded region stays unbounded";

    Pyramid_Search_Region c(0, 4), d(0, 4);
    c.set_region({0, 0, 10, 10});
    d.set_region({20, -5, 5, 5});
    c.set_end_level(3);
    d.set_end_level(5);
    c.merge(d);
    EXPECT_EQ(c.end_level(), 5);
    // The regions are joined by their bounding box: x from 0 to 25 and y from -5 to 10. The gap
    // between them becomes part of the search.
    EXPECT_EQ(c.level_region().region, (Rect{0, -5, 25, 15}));
}

TEST(PyramidSearchRegion, RestrictAgreesWithNumpy) {
    // The first two rows of fields set up the search region; image, ww, wh, a and b are the
    // arguments of restrict. The failure messages pair a with the start level and b with the end
    // level.
    struct restrict_case {
        int lpo, start, end;
        Rect image;
        int ww, wh;
        float a, b;
    };
    std::vector<restrict_case> const cases = {
        {4, 0, 99999999, {0, 0, 640, 480}, 24, 24, 0.0f, 1.0f},
        {4, 0, 99999999, {0, 0, 640, 480}, 24, 24, 0.1f, 1.0f},
        {4, 0, 99999999, {0, 0, 640, 480}, 24, 24, 0.05f, 0.5f},
        {3, 2, 10, {0, 0, 1920, 1080}, 20, 24, 0.02f, 0.9f},
        {5, 0, 99999999, {0, 0, 100, 3000}, 32, 40, 0.3f, 0.31f},
        {4, 7, 99999999, {0, 0, 37, 41}, 24, 24, 0.0f, 1.0f},
        {2, 0, 99999999, {0, 0, 4000, 3000}, 19, 23, 0.013f, 0.77f},
        {6, 1, 99999999, {5, 5, 333, 777}, 21, 17, 0.25f, 0.999f},
    };
    std::string input;
    for (auto const& c : cases) {
        char line[200];
        // Nine digits carry a and b over exactly, so both sides compute from the same floats. Only
        // the image's size is sent, not its offset, since the script answers with levels alone.
        std::snprintf(line, sizeof line, "%d %d %d %d %d %d %d %.9g %.9g\n", c.lpo, c.start, c.end,
                      c.image.width, c.image.height, c.ww, c.wh, double(c.a), double(c.b));
        input += line;
    }
    // The cases become the format string of the shell's printf inside single quotes. That works
    // because the lines hold only numbers, spaces and newlines; a quote or percent sign in them
    // would change the command.
    std::string const cmd = "printf '" + input + "' | /usr/bin/python3 " + std::string(VL_SOURCE_DIR) +
                            "/tools/visimark/region_reference.py";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    for (auto const& c : cases) {
        int start = 0, end = 0;
        // The script has to answer with one pair of levels per case, in input order. A short or
        // garbled answer ends the test here, because later pairs could not be matched to their
        // cases.
        ASSERT_EQ(std::fscanf(pipe, "%d %d", &start, &end), 2) << cmd;
        Pyramid_Search_Region r(c.start, c.lpo);
        r.set_end_level(c.end);
        // The region starts left of the image and is wider than all the images in the list, so the
        // clipping has work to do: for 640 x 480 it leaves x 0, y 3, width 640, height 200.
        r.set_region({-10, 3, 5000, 200});
        r.restrict(c.image, c.ww, c.wh, c.a, c.b);
        EXPECT_EQ(r.start_level(), start) << text(r) << " a=" << c.a;
        EXPECT_EQ(r.end_level(), end) << text(r) << " b=" << c.b;
        EXPECT_EQ(r.level_region().region, Rect::intersect({-10, 3, 5000, 200}, c.image));
        EXPECT_EQ(r.level_region().level, 0);
    }
    // pclose waits for the pipeline and returns its status, so a script that prints all its
    // answers and then fails is still noticed.
    EXPECT_EQ(::pclose(pipe), 0);

    Pyramid_Search_Region empty(0, 4);
    // A region of zero width ends as the default rectangle, the same answer intersect gives for an
    // empty first argument.
    empty.set_region({5, 5, 0, 10});
    empty.restrict({0, 0, 100, 100}, 10, 10, 0.0f, 1.0f);
    EXPECT_EQ(empty.level_region().region, Rect{});
}

} // namespace
