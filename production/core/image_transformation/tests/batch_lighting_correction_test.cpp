// Batch lighting correction: the fit test at its limits, the neutral factors of windows that do not fit
// and of stages that would read outside the window, the unsupported types, the six unrolled maxima
// against the general rule bit for bit, and single bright pixels that show which elements a region reads.

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/image_transformation/batch_lighting_correction.hpp"

namespace batch_lighting_correction_test_cases {

namespace {

using Rect = Rect_Generic<int>;
using namespace lighting_correction;

struct test_stage {
    Rect region;
    int lighting_correction;
    Rect correction_region;
};

Float_Matrix filled(Rect const& region, float value) {
    Float_Matrix m(region);
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x)
            m(y, x) = value;
    return m;
}

// Values from -50 to 400 over the rectangle, with about one element in `one_in` NaN and as many infinite, to
// test the comparisons.
Float_Matrix noisy_image(std::mt19937& rng, Rect const& rect, int one_in) {
    std::uniform_real_distribution<float> value(-50.0f, 400.0f);
    std::uniform_int_distribution<int> coin(0, one_in - 1);
    Float_Matrix image(rect);
    for (int y = image.y_start(); y <= image.y_end(); ++y)
        for (int x = image.x_start(); x <= image.x_end(); ++x) {
            int const k = coin(rng);
            image(y, x) = k == 0   ? std::numeric_limits<float>::quiet_NaN()
                          : k == 1 ? std::numeric_limits<float>::infinity()
                                   : value(rng);
        }
    return image;
}

Array<Candidate> candidates(std::vector<Candidate> const& list) {
    Array<Candidate> a(int(list.size()));
    for (int i = 0; i < a.size(); ++i)
        a[i] = list[i];
    return a;
}

bool neutral(correction_t const& c) {
    return c.value[0] == 1.0f && c.value[1] == 1.0f;
}

std::string text(correction_t const& c) {
    return "{" + std::to_string(c.value[0]) + ", " + std::to_string(c.value[1]) + "}";
}

Rect const window_24{0, 0, 24, 24};
Rect const window_32x40{0, 0, 32, 40};

// The six regions with unrolled loops and the four other type-2 regions of the catalogue.
Rect const unrolled_regions[] = {{0, 0, 24, 24},   {9, 11, 12, 22}, {11, 11, 12, 22},
                                 {11, 18, 10, 15}, {12, 12, 8, 11}, {13, 11, 12, 22}};
Rect const other_catalogue_regions[] = {
    {10, 10, 12, 12}, {11, 14, 10, 19}, {11, 15, 12, 18}, {11, 16, 12, 17}};

TEST(BatchLightingCorrection, EmptyCandidateListGivesEmptyResultForEveryType) {
    Float_Matrix const image = filled(Rect{0, 0, 40, 40}, 100.0f);
    for (int type : {0, 2, 5, 6, 99}) {
        test_stage const stage{window_24, type, window_24};
        Array<correction_t> const result =
            compute_candidate_correction_values(image, Array<Candidate>(0), stage);
        EXPECT_EQ(result.size(), 0) << "type " << type;
    }
}

TEST(BatchLightingCorrection, UnsupportedTypeThrowsOnlyForAFittingWindow) {
    Float_Matrix const image = filled(Rect{0, 0, 40, 40}, 100.0f);
    for (int type : {int(global_correction_8), int(lp_ratio_4), 7, -1}) {
        test_stage const stage{window_24, type, window_24};
        // Right of, below and left of the image: none fits.
        Array<Candidate> const outside = candidates({{20, 0, 0.0f, 0}, {0, 20, 0.0f, 0}, {-1, 0, 0.0f, 0}});
        Array<correction_t> const result = compute_candidate_correction_values(image, outside, stage);
        ASSERT_EQ(result.size(), 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(neutral(result[i]))
                << "type " << type << " candidate " << i << ": " << text(result[i]);

        Array<Candidate> const one_fits = candidates({{20, 0, 0.0f, 0}, {2, 2, 0.0f, 0}});
        try {
            compute_candidate_correction_values(image, one_fits, stage);
            ADD_FAILURE() << "type " << type << " corrected a fitting window";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
            EXPECT_NE(std::string(e.what()).find("in function compute_correction_values()"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(BatchLightingCorrection, FitTestAtItsLimits) {
    // The image covers columns 5 .. 44 and rows 7 .. 56; every element is 200, so a corrected window gets
    // 255 / 200 and a neutral one 1.
    Rect const image_region{5, 7, 40, 50};
    Float_Matrix const image = filled(image_region, 200.0f);
    int const x_end = image.x_end();
    int const y_end = image.y_end();
    struct fit_case {
        int x, y;
        bool corrected;
        char const* what;
    };
    fit_case const cases[] = {
        {x_end - 24, 10, true, "one spare column right of the window"},
        {x_end - 23, 10, false, "last column on x_end"},
        {10, y_end - 24, true, "one spare row below the window"},
        {10, y_end - 23, false, "last row on y_end"},
        {5, 7, true, "start at x_start and y_start"},
        {4, 10, false, "start left of x_start"},
        {10, 6, false, "start above y_start"},
    };
    test_stage const stage{window_24, global_correction_2, window_24};
    for (auto const& c : cases) {
        Array<correction_t> const r =
            compute_candidate_correction_values(image, candidates({{c.x, c.y, 0, 0}}), stage);
        float const expected = c.corrected ? 255.0f / 200.0f : 1.0f;
        EXPECT_EQ(r[0].value[0], expected) << c.what << " at (" << c.x << ", " << c.y << ")";
        EXPECT_EQ(r[0].value[1], expected) << c.what;
    }
}

TEST(BatchLightingCorrection, ResolutionScalesTheOrigin) {
    // x 3, y 4 at resolution 2 starts at (12, 16): a bright element at the region's first element there
    // sets the factor; the same element one step off does not.
    Float_Matrix image = filled(Rect{0, 0, 64, 64}, 10.0f);
    Rect const region{9, 11, 12, 22};
    test_stage const stage{window_32x40, global_correction_2, region};
    image(16 + region.y, 12 + region.x) = 250.0f;
    Array<correction_t> const r =
        compute_candidate_correction_values(image, candidates({{3, 4, 0.0f, 2}}), stage);
    EXPECT_EQ(r[0].value[0], 255.0f / 250.0f) << text(r[0]);
    Array<correction_t> const shifted =
        compute_candidate_correction_values(image, candidates({{3, 5, 0.0f, 2}}), stage);
    EXPECT_EQ(shifted[0].value[0], 255.0f / 64.0f) << text(shifted[0]);
}

TEST(BatchLightingCorrection, BatchEntriesEqualTheSingleWindowForms) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(0.0f, 255.0f);
    Float_Matrix image(Rect{0, 0, 70, 80});
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 70; ++x)
            image(y, x) = value(rng);
    Array<Candidate> const list =
        candidates({{0, 0, 0, 0}, {3, 5, 0, 0}, {1, 2, 0, 1}, {7, 9, 0, 2}, {30, 30, 0, 0}});
    Rect const region{9, 11, 12, 22};
    struct type_case {
        int type;
        correction_t (*single)(Float_Matrix const&, int, int, Rect const&, Rect const&);
    };
    type_case const cases[] = {
        {global_correction_1, [](Float_Matrix const& m, int x, int y, Rect const&,
                                 Rect const&) { return compute_global_correction_1(m, x, y); }},
        {global_correction_2, [](Float_Matrix const& m, int x, int y, Rect const&,
                                 Rect const& b) { return compute_global_correction_2(m, x, y, b); }},
        {global_correction_3, compute_global_correction_3},
        {global_correction_4, compute_global_correction_4},
    };
    for (auto const& c : cases) {
        test_stage const stage{window_32x40, c.type, region};
        Array<correction_t> const r = compute_candidate_correction_values(image, list, stage);
        for (int i = 0; i < list.size(); ++i) {
            int const x = list[i].x << list[i].resolution;
            int const y = list[i].y << list[i].resolution;
            bool const fits = x + 32 <= image.x_end() && y + 40 <= image.y_end();
            correction_t const expected = fits ? c.single(image, x, y, window_32x40, region) : correction_t{};
            EXPECT_EQ(r[i].value[0], expected.value[0]) << "type " << c.type << " candidate " << i;
            EXPECT_EQ(r[i].value[1], expected.value[1]) << "type " << c.type << " candidate " << i;
        }
    }
}

TEST(BatchLightingCorrection, UnrolledRegionsEqualTheGeneralRuleBitForBit) {
    std::mt19937 rng(11);
    // Odd widths and starts put rows at every alignment; NaNs and infinities test the comparisons.
    for (int width : {37, 40, 41, 43}) {
        Float_Matrix const image = noisy_image(rng, Rect{3, 1, width, 45}, 10);
        for (Rect const& region : unrolled_regions)
            for (int oy = 1; oy <= 3; ++oy)
                for (int ox = 3; ox <= 7; ++ox) {
                    correction_t fixed;
                    ASSERT_TRUE(detail::fixed_region_correction_2(image, ox, oy, region, fixed));
                    correction_t const general = compute_global_correction_2(image, ox, oy, region);
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(fixed.value[0]),
                              std::bit_cast<std::uint32_t>(general.value[0]))
                        << "region {" << region.x << ", " << region.y << ", " << region.width << ", "
                        << region.height << "} at (" << ox << ", " << oy << ") width " << width;
                    EXPECT_EQ(fixed.value[0], fixed.value[1]);
                }
    }
    correction_t untouched;
    EXPECT_FALSE(detail::fixed_region_correction_2(filled(Rect{0, 0, 40, 40}, 1.0f), 0, 0,
                                                   Rect{10, 10, 12, 12}, untouched));
}

// Types 2 and 3 over regions B of every width from 1 to 20 (narrower than, as wide as and wider than the
// groups of elements compared together) and type 3 split at every column of B, on an image with NaNs and
// infinities: every batch entry equals the single-window form bit for bit.
TEST(BatchLightingCorrection, MaximaOfEveryRegionWidthAndSplitEqualTheSingleWindowForms) {
    std::mt19937 rng(13);
    Float_Matrix const image = noisy_image(rng, Rect{0, 0, 53, 37}, 16);
    // Origins at every alignment; the window fits the image at each.
    Array<Candidate> const list =
        candidates({{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 3, 0, 0}, {3, 2, 0, 0}, {5, 4, 0, 0}});
    int compared = 0;
    for (int width = 1; width <= 20; ++width)
        for (int const bx : {0, 1, 3})
            for (int const height : {1, 2, 5}) {
                Rect const region{bx, 2, width, height};
                // Window starts from -24 to 24 move the last column of its left half from -12 to 35, so that
                // type 3 splits B before its first column, after each of its columns and after its last.
                for (int wx = -24; wx <= 24; ++wx) {
                    Rect const window{wx, 0, 24, 20};
                    for (int const type : {global_correction_2, global_correction_3}) {
                        if (type == global_correction_2 && wx != 0) continue;
                        test_stage const stage{window, type, region};
                        Array<correction_t> const r = compute_candidate_correction_values(image, list, stage);
                        for (int i = 0; i < list.size(); ++i) {
                            int const x = list[i].x, y = list[i].y;
                            correction_t const expected =
                                type == global_correction_2
                                    ? compute_global_correction_2(image, x, y, region)
                                    : compute_global_correction_3(image, x, y, window, region);
                            for (int v = 0; v < 2; ++v)
                                EXPECT_EQ(std::bit_cast<std::uint32_t>(r[i].value[v]),
                                          std::bit_cast<std::uint32_t>(expected.value[v]))
                                    << "type " << type << " B {" << bx << ", 2, " << width << ", " << height
                                    << "} window x " << wx << " at (" << x << ", " << y << ") value " << v
                                    << ": expected " << text(expected) << ", got " << text(r[i]);
                            ++compared;
                        }
                    }
                }
            }
    EXPECT_EQ(compared, 20 * 3 * 3 * 50 * 5);
}

TEST(BatchLightingCorrection, BrightPixelSweepFindsExactlyTheRegionsElements) {
    // One bright element at each place of a dark image in turn: the factor changes exactly where the
    // element lies inside B.
    Rect const image_region{0, 0, 40, 48};
    int const ox = 3, oy = 2;
    std::vector<Rect> regions(std::begin(unrolled_regions), std::end(unrolled_regions));
    regions.insert(regions.end(), std::begin(other_catalogue_regions), std::end(other_catalogue_regions));
    for (Rect const& region : regions) {
        test_stage const stage{window_32x40, global_correction_2, region};
        Float_Matrix image = filled(image_region, 10.0f);
        int changed = 0;
        int outside = 0;
        for (int y = 0; y < image_region.height; ++y)
            for (int x = 0; x < image_region.width; ++x) {
                image(y, x) = 255.0f;
                correction_t const c = compute_correction_values(image, ox, oy, stage);
                image(y, x) = 10.0f;
                if (c.value[0] == 1.0f) {
                    ++changed;
                    int const i = x - ox, j = y - oy;
                    if (i < region.x || i > region.last_x() || j < region.y || j > region.last_y()) ++outside;
                }
            }
        EXPECT_EQ(changed, region.width * region.height) << "region {" << region.x << ", " << region.y << ", "
                                                         << region.width << ", " << region.height << "}";
        EXPECT_EQ(outside, 0);
    }
    // The counts the catalogue's four other regions must come to.
    int const expected_counts[] = {144, 190, 216, 204};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(other_catalogue_regions[i].width * other_catalogue_regions[i].height, expected_counts[i]);
}

TEST(BatchLightingCorrection, StageReachingOutsideTheWindowGetsNeutralFactors) {
    // The image's storage is exactly the window plus one column and one row, so a read beyond it is a
    // heap overflow under AddressSanitizer.
    Float_Matrix const image = filled(Rect{0, 0, 17, 17}, 200.0f);
    Rect const small_window{0, 0, 16, 16};
    struct reach_case {
        int type;
        Rect region;
        bool corrected;
        char const* what;
    };
    reach_case const cases[] = {
        {global_correction_1, small_window, false, "type 1 reads columns to 18 and rows to 26"},
        {global_correction_2, Rect{0, 0, 18, 10}, false, "B two columns beyond the window"},
        {global_correction_3, Rect{0, 0, 10, 18}, false, "B two rows beyond the window"},
        {global_correction_4, Rect{-1, 0, 10, 10}, false, "B left of the window"},
        {global_correction_2, Rect{0, 0, 17, 17}, true, "B on the window plus one"},
        {global_correction_3, Rect{4, 4, 8, 8}, true, "B inside the window"},
    };
    for (auto const& c : cases) {
        test_stage const stage{small_window, c.type, c.region};
        Array<correction_t> const r =
            compute_candidate_correction_values(image, candidates({{0, 0, 0, 0}}), stage);
        if (c.corrected)
            EXPECT_EQ(r[0].value[0], 255.0f / 200.0f) << c.what;
        else
            EXPECT_TRUE(neutral(r[0])) << c.what << ": " << text(r[0]);
    }
}

} // namespace

} // namespace batch_lighting_correction_test_cases
