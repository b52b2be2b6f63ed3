// The 4-tap wavelet transforms: band ranges, known values, the decimation identity, failures, the text
// form, the legacy file, and OpenCV's separable filtering as the independent reference.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/image_transformation/tests/test_images.hpp"
#include "core/image_transformation/wavelet_transform.hpp"

namespace {

using namespace test_images;
namespace fs = std::filesystem;

Rect const square64{0, 0, 64, 64};

std::string text(Wavelet_Transform const& t) {
    std::ostringstream os;
    os << t;
    return os.str();
}

// Pointers into l, which must outlive them. The order matches band_names and is not the member
// order of Wavelet_Level, whose initialiser below runs hh, hl, lh, ll.
std::vector<Float_Matrix const*> bands(Wavelet_Level const& l) {
    return {&l.ll, &l.lh, &l.hl, &l.hh};
}
char const* const band_names[] = {"ll", "lh", "hl", "hh"};

// Undilated, element m of a band with step s reads input samples s*m - 1 to s*m + 2 and exists
// only if all four are present. For input 0..63 and step 2 that gives m = 1..30, then 1..14 and
// 1..6 on the next levels. Step 1 on 1..30 gives 2..28, which is 27 wide. Dilated taps read m - 2
// to m + 4, so 1..61 gives 3..57, which is 55 wide.
TEST(WaveletTransform, BandRanges) {
    struct range_case {
        int sampling;
        int levels;
        Rect level1, level2, level3;
    };
    Rect const none{};
    // The overcomplete cases with 7 and 0 levels expect the same two levels as a request for 2:
    // the count does not matter for these kinds.
    range_case const cases[] = {
        {CRITICAL_SAMPLING, 2, {1, 1, 30, 30}, {1, 1, 14, 14}, none},
        {CRITICAL_SAMPLING, 3, {1, 1, 30, 30}, {1, 1, 14, 14}, {1, 1, 6, 6}},
        {L2_OVERCOMPLETE, 2, {1, 1, 30, 30}, {2, 2, 27, 27}, none},
        {L2_OVERCOMPLETE, 7, {1, 1, 30, 30}, {2, 2, 27, 27}, none},
        {FULL_OVERCOMPLETE, 2, {1, 1, 61, 61}, {3, 3, 55, 55}, none},
        {FULL_OVERCOMPLETE, 0, {1, 1, 61, 61}, {3, 3, 55, 55}, none},
    };
    Float_Matrix const image = smooth_image(square64, 1);
    for (range_case const& c : cases) {
        Wavelet_Transform t;
        t.create(image, SYMMETRIC_4_4, c.sampling, c.levels);
        Rect const expected[3] = {c.level1, c.level2, c.level3};
        for (int level = 0; level < 3; ++level)
            for (int b = 0; b < 4; ++b)
                EXPECT_EQ(bands(t.levels[level])[b]->get_rect(), expected[level])
                    << sampling_kind_name(c.sampling) << " " << c.levels << " levels: level " << level + 1
                    << " " << band_names[b];
        EXPECT_TRUE(t.is_valid());
    }

    Wavelet_Level level;
    // A negative odd origin checks the rounding of the bounds. Columns are -3..12, so 2m - 1 >= -3
    // gives m = -1 and 2m + 2 <= 12 gives m = 5.
    critically_sampled_4_4(smooth_image({-3, 0, 16, 8}, 2), level);
    EXPECT_EQ(level.ll.x_start(), -1);
    EXPECT_EQ(level.ll.x_end(), 5);
}

// A size computed as input minus taps would go negative here, for example 2 - 3 = -1 columns at
// step 1, so the bands must stop at zero. The five by five input still yields one critically
// sampled element at level 1, and the empty input then arises at level 2.
TEST(WaveletTransform, InputsSmallerThanTheTapsGiveEmptyBands) {
    struct small_case {
        Rect region;
        char const* what;
    };
    small_case const cases[] = {{{0, 0, 2, 40}, "two columns"},
                                {{5, -3, 40, 1}, "one row"},
                                {{0, 0, 3, 3}, "three by three"},
                                {{-2, -2, 5, 5}, "five by five"}};
    for (small_case const& c : cases) {
        Float_Matrix const in = smooth_image(c.region, 3);
        for (int sampling : {CRITICAL_SAMPLING, L2_OVERCOMPLETE, FULL_OVERCOMPLETE}) {
            Wavelet_Transform t;
            t.create(in, SYMMETRIC_4_4, sampling, 3);
            for (int level = 0; level < t.num_levels; ++level)
                for (Float_Matrix const* band : bands(t.levels[level])) {
                    EXPECT_GE(band->width(), 0) << c.what;
                    EXPECT_GE(band->height(), 0) << c.what;
                }
        }
        // Dilated taps span 3 * 2 + 1 = 7 samples, and each of these inputs is shorter than that
        // in at least one direction.
        Wavelet_Level dilated;
        overcomplete_4_4_dilated(in, dilated);
        EXPECT_TRUE(dilated.ll.width() == 0 || dilated.ll.height() == 0) << c.what << " dilated";
    }
}

TEST(WaveletTransform, ConstantAndRampValues) {
    float const v = 3.5f;
    Float_Matrix const constant = filled(square64, v);
    for (int sampling : {CRITICAL_SAMPLING, L2_OVERCOMPLETE, FULL_OVERCOMPLETE}) {
        Wavelet_Transform t;
        t.create(constant, SYMMETRIC_4_4, sampling, 2);
        // The low-pass taps 1, 3, 3, 1 sum to 8, so one level scales a constant by 8 * 8 = 64 and
        // two levels by 4096. The high-pass taps -1, -3, 3, 1 sum to 0. The values, up to 4096 *
        // 3.5 = 14336, are exact in float, which permits ASSERT_EQ.
        float const expected[2][4] = {{64 * v, 0, 0, 0}, {4096 * v, 0, 0, 0}};
        for (int level = 0; level < 2; ++level)
            for (int b = 0; b < 4; ++b) {
                Float_Matrix const& band = *bands(t.levels[level])[b];
                for (int y = band.y_start(); y <= band.y_end(); ++y)
                    for (int x = band.x_start(); x <= band.x_end(); ++x)
                        ASSERT_EQ(band(y, x), expected[level][b])
                            << sampling_kind_name(sampling) << " level " << level + 1 << " " << band_names[b]
                            << " " << where(y, x);
            }
    }

    // A ramp in x separates lh from hl, which a constant cannot do. The samples 2m - 1 to 2m + 2
    // give 6 under the high-pass taps and 16m + 4 under the low-pass taps. The low pass in y
    // multiplies both by 8, giving 48 and 128m + 32, while the high pass in y cancels equal rows.
    Float_Matrix ramp(square64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            ramp(y, x) = float(x);
    Wavelet_Level level;
    critically_sampled_4_4(ramp, level);
    for (int k = level.ll.y_start(); k <= level.ll.y_end(); ++k)
        for (int m = level.ll.x_start(); m <= level.ll.x_end(); ++m) {
            ASSERT_EQ(level.lh(k, m), 48.0f) << where(k, m);
            ASSERT_EQ(level.hl(k, m), 0.0f) << where(k, m);
            ASSERT_EQ(level.hh(k, m), 0.0f) << where(k, m);
            ASSERT_EQ(level.ll(k, m), 128.0f * m + 32.0f) << where(k, m);
        }
}

// The comparison is bit for bit, so both routines must add up their terms with the same rounding.
// The regions with odd and negative origins check that decimation picks elements by absolute
// position, not by distance from the band's first element.
TEST(WaveletTransform, DecimatedOvercompleteEqualsCriticalSampling) {
    for (Rect const& region : {square64, Rect{-7, 3, 41, 30}, Rect{5, -9, 30, 33}}) {
        Float_Matrix const in = smooth_image(region, 4);
        Wavelet_Level over, decimated, critical;
        overcomplete_4_4(in, over);
        decimate_level(over, decimated);
        critically_sampled_4_4(in, critical);
        for (int b = 0; b < 4; ++b)
            expect_same_matrix<float>(*bands(critical)[b], *bands(decimated)[b], band_names[b]);
        // Source and destination are the same object here, so no element may be overwritten before
        // it has been read.
        decimate_level(over, over);
        expect_same_matrix<float>(critical.hh, over.hh, "decimated in place");
    }
}

// An overcomplete band element depends only on its position and the input, so inputs cut to start at
// each column of an eight-column step and to be narrower than, as wide as and wider than one step give
// each element the bits of the whole input's bands.
TEST(WaveletTransform, OvercompleteElementsHaveTheSameBitsInEveryInputRegion) {
    Rect const whole_region{-9, 2, 40, 7};
    Float_Matrix const in = smooth_image(whole_region, 8);
    Wavelet_Level whole;
    overcomplete_4_4(in, whole);
    // Width 4 is the narrowest input that gives a band column, and the seven rows give four band
    // rows. The starts 0 to 8 cover each offset within a step of eight and the first one of the
    // next step.
    for (int start = 0; start < 9; ++start)
        for (int width = 4; width <= whole_region.width - start; ++width) {
            Wavelet_Level part;
            overcomplete_4_4(Float_Matrix(in, Rect{whole_region.x + start, whole_region.y, width, 7}), part);
            for (int b = 0; b < 4; ++b) {
                Float_Matrix const& got = *bands(part)[b];
                // The whole band is cut to the region of got, so this checks values only; the
                // extents are covered by BandRanges.
                expect_same_matrix<float>(Float_Matrix(*bands(whole)[b], got.get_rect()), got,
                                          std::string(band_names[b]) + " from column " +
                                              std::to_string(start) + " width " + std::to_string(width));
            }
        }
}

// Checks the two sides of block sharing: while a copy holds the blocks, decimation must write
// elsewhere, and once out is the sole holder it must reuse them.
TEST(WaveletTransform, DecimationWritesOwnBlocksAndLeavesCopiesAlone) {
    Float_Matrix const first = smooth_image(square64, 5), second = smooth_image(square64, 6);
    Float_Matrix const small = smooth_image(Rect{-7, 3, 41, 30}, 7);
    Wavelet_Level over, out;
    overcomplete_4_4(first, over);
    decimate_level(over, out);
    Wavelet_Level const held = out; // shares out's blocks
    Wavelet_Level critical;
    critically_sampled_4_4(first, critical);
    // Cloned because critical is refilled below, and the expected values must not depend on its
    // storage. The initialisers follow the member order hh, hl, lh, ll.
    Wavelet_Level const first_critical{critical.hh.clone(), critical.hl.clone(), critical.lh.clone(),
                                       critical.ll.clone()};

    overcomplete_4_4(second, over);
    // held still shares the blocks of out at this point, so writing in place would change held as
    // well.
    decimate_level(over, out);
    critically_sampled_4_4(second, critical);
    for (int b = 0; b < 4; ++b) {
        expect_same_matrix<float>(*bands(first_critical)[b], *bands(held)[b],
                                  std::string("a copy keeps its values: ") + band_names[b]);
        expect_same_matrix<float>(*bands(critical)[b], *bands(out)[b],
                                  std::string("decimated beside a copy: ") + band_names[b]);
    }

    // out is now the only holder of its blocks: later decimations of any size write into them.
    float* const block = out.hh.data();
    // The small input goes first: its hh band has 19 x 14 = 266 samples against 900 for the square
    // one. The return to 900 then shows that shrinking the region did not give up the capacity of
    // the block.
    for (Float_Matrix const* in : {&small, &first}) {
        overcomplete_4_4(*in, over);
        decimate_level(over, out);
        critically_sampled_4_4(*in, critical);
        for (int b = 0; b < 4; ++b)
            expect_same_matrix<float>(*bands(critical)[b], *bands(out)[b],
                                      std::string("decimated in place: ") + band_names[b]);
        EXPECT_EQ(out.hh.data(), block) << "a block large enough is kept";
    }
}

// Reuses one transform across several fills, so the order matters: each check depends on what the
// previous fill left behind.
TEST(WaveletTransform, NoneTypesLevelCountsAndTextForm) {
    Float_Matrix const image = smooth_image(square64, 5);
    Wavelet_Transform t;
    EXPECT_FALSE(t.is_valid());
    t.create(image, SYMMETRIC_4_4, CRITICAL_SAMPLING, 3);
    EXPECT_EQ(t.num_levels, 3);
    std::string const three = text(t);
    EXPECT_NE(three.find("   wavelet L3: \n     LL: {tl: (1, 1), br: (6, 6), size: (6 x 6)}\n"),
              std::string::npos)
        << three;

    // A two-level fill after a three-level one leaves no third level behind.
    t.create(image, SYMMETRIC_4_4, L2_OVERCOMPLETE, 3);
    // Three levels were requested, but this sampling kind has two. Capacity 0 shows that the third
    // level's storage was let go, not merely that its region is empty.
    EXPECT_EQ(t.num_levels, 2);
    EXPECT_EQ(t.levels[2].ll.capacity(), 0);
    EXPECT_EQ(text(t).find("L3"), std::string::npos);

    // SAMPLING_NONE is accepted without an exception and leaves the transform invalid, with two
    // levels of empty bands in the text form.
    t.create(image, SYMMETRIC_4_4, SAMPLING_NONE, 2);
    EXPECT_FALSE(t.is_valid());
    // The printed corner is tl + size - 1, so a size of -1 from 0 gives -2.
    std::string const empty_band = "{tl: (0, 0), br: (-2, -2), size: (-1 x -1)}\n";
    std::string expected = " {wavelet transform, sampling=none}\n";
    for (int level : {1, 2}) {
        expected += "   wavelet L" + std::to_string(level) + ": \n";
        for (char const* label : {"     LL: ", "     LH: ", "     HL: ", "     HH: "})
            expected += label + empty_band;
    }
    EXPECT_EQ(text(t), expected);

    // Type 1 still computes the only wavelet; the reference form asks for its filters and fails.
    Wavelet_Transform typed;
    typed.create(image, 1, CRITICAL_SAMPLING, 2);
    EXPECT_EQ(typed.wavelet_type, 1);
    EXPECT_TRUE(typed.is_valid());
    // The function name pins down where the error arises: an unknown type fails while its low-pass
    // filter is fetched, whereas full overcomplete sampling with a known type is refused by
    // create_using_reference itself.
    raised r = raised_by([&] { typed.create_using_reference(image, 1, CRITICAL_SAMPLING); });
    EXPECT_EQ(r.code, ERR_UNIMPLEMENTED);
    EXPECT_TRUE(r.names("get_lpf")) << r.message;
    EXPECT_TRUE(raised_by([] { get_hpf(1); }).names("get_hpf"));
    r = raised_by([&] { typed.create_using_reference(image, SYMMETRIC_4_4, FULL_OVERCOMPLETE); });
    EXPECT_TRUE(r.names("create_using_reference")) << r.message;

    struct failing_case {
        int sampling, levels;
    };
    // Critical sampling takes 2 or 3 levels, so 1 and 4 are just outside; 4 and -1 are just
    // outside the sampling kinds 0 to 3. Each case starts from a valid fill so that there are
    // bands to preserve.
    for (failing_case const c :
         {failing_case{CRITICAL_SAMPLING, 1}, {CRITICAL_SAMPLING, 4}, {4, 2}, {-1, 2}}) {
        Wavelet_Transform f;
        f.create(image, SYMMETRIC_4_4, CRITICAL_SAMPLING, 2);
        Rect const before = f.levels[0].ll.get_rect();
        r = raised_by([&] { f.create(image, SYMMETRIC_4_4, c.sampling, c.levels); });
        EXPECT_EQ(r.code, ERR_UNIMPLEMENTED) << c.sampling << "/" << c.levels;
        EXPECT_TRUE(r.names("create")) << r.message;
        // After a failed create, sampling holds the rejected value while the bands are still those
        // of the previous fill, so the two no longer describe each other.
        EXPECT_EQ(f.sampling, c.sampling) << "stored before failing";
        EXPECT_EQ(f.levels[0].ll.get_rect(), before) << "bands unchanged";
    }

    EXPECT_STREQ(sampling_kind_name(0), "none");
    EXPECT_STREQ(sampling_kind_name(3), "full_overcomplete");
    EXPECT_STREQ(sampling_kind_name(9), "unknown");
    EXPECT_STREQ(wavelet_type_name(0), "SYMMETRIC_4_4");
    EXPECT_STREQ(wavelet_type_name(2), "UNKNOWN");
}

// ---- OpenCV as the reference ----

// Band of `kind` (y filter, x filter) computed by cv::sepFilter2D from input, sampled on the band's grid:
// step 2 for critical sampling, 1 when undecimated; spacing 2 spreads the taps two samples apart.
float largest_magnitude(Float_Matrix const& m) {
    // Starting at 1 keeps the tolerance above zero for a band that is empty or all zero.
    float largest = 1;
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x)
            largest = std::max(largest, std::fabs(m(y, x)));
    return largest;
}

// Both sides round every partial sum to single precision, and the partial sums of a high-pass band are as
// large as those of its level's low-pass band: the tolerance is 1e-6 of the level's largest magnitude,
// which is that of its ll band.
void expect_band_like_opencv(Float_Matrix const& input, Float_Matrix const& band, bool y_high, bool x_high,
                             int step, int spacing, float level_largest, std::string const& what) {
    // sepFilter2D correlates and does not flip its kernels, so the taps are given in reading
    // order. Reversing the high-pass taps would change the sign of the band.
    float const low[4] = {1, 3, 3, 1}, high[4] = {-1, -3, 3, 1};
    // Spacing 2 makes a kernel of 7 with the taps at 0, 2, 4 and 6 and zeros between them.
    int const taps = 3 * spacing + 1;
    cv::Mat kx = cv::Mat::zeros(1, taps, CV_32F), ky = cv::Mat::zeros(taps, 1, CV_32F);
    for (int i = 0; i < 4; ++i) {
        kx.at<float>(0, i * spacing) = x_high ? high[i] : low[i];
        ky.at<float>(i * spacing, 0) = y_high ? high[i] : low[i];
    }
    cv::Mat filtered;
    // The anchor lies on the second tap, so the output at p covers p - spacing to p + 2 * spacing,
    // as the band elements do. The border mode has no effect on the samples compared as long as
    // the band leaves out positions whose taps would cross the edge.
    cv::sepFilter2D(to_mat(input), filtered, CV_32F, kx, ky, cv::Point(spacing, spacing), 0,
                    cv::BORDER_CONSTANT);
    int failures = 0;
    for (int y = band.y_start(); y <= band.y_end(); ++y)
        for (int x = band.x_start(); x <= band.x_end(); ++x) {
            // step * x is a position in input coordinates, and subtracting the origin turns it
            // into a Mat index. With input starting at -25 and step 2, the first band column is
            // -12, so the index is -24 + 25 = 1. A band range that is too wide would index outside
            // the Mat.
            float const e = filtered.at<float>(step * y - input.y_start(), step * x - input.x_start());
            if (std::fabs(e - band(y, x)) > 1e-6f * level_largest && failures++ < 5)
                ADD_FAILURE() << what << " " << where(y, x) << ": OpenCV " << e << ", got " << band(y, x);
        }
}

void expect_level_like_opencv(Float_Matrix const& input, Wavelet_Level const& level, int step, int spacing,
                              std::string const& what) {
    float const largest = largest_magnitude(level.ll);
    // The band name gives the y filter first: lh is low in y and high in x.
    expect_band_like_opencv(input, level.ll, false, false, step, spacing, largest, what + " ll");
    expect_band_like_opencv(input, level.lh, false, true, step, spacing, largest, what + " lh");
    expect_band_like_opencv(input, level.hl, true, false, step, spacing, largest, what + " hl");
    expect_band_like_opencv(input, level.hh, true, true, step, spacing, largest, what + " hh");
}

TEST(WaveletTransform, BandsMatchOpenCv) {
    for (Rect const& region : {square64, Rect{11, 6, 70, 53}, Rect{-25, -16, 61, 66}}) {
        Float_Matrix const image = smooth_image(region, 6);
        std::string const at = "origin (" + std::to_string(region.x) + ", " + std::to_string(region.y) + ")";
        Wavelet_Transform t;
        t.create(image, SYMMETRIC_4_4, CRITICAL_SAMPLING, 3);
        expect_level_like_opencv(image, t.levels[0], 2, 1, at + " critical L1");
        // Level 2 is filtered from the library's own level 1 ll band, not from OpenCV's, so
        // rounding differences do not add up from level to level.
        expect_level_like_opencv(t.levels[0].ll, t.levels[1], 2, 1, at + " critical L2");
        expect_level_like_opencv(t.levels[1].ll, t.levels[2], 2, 1, at + " critical L3");

        t.create(image, SYMMETRIC_4_4, L2_OVERCOMPLETE, 2);
        expect_level_like_opencv(image, t.levels[0], 2, 1, at + " l2 L1");
        // Level 1 is already decimated by two here, and level 2 then keeps every position: step 1
        // with adjacent taps.
        expect_level_like_opencv(t.levels[0].ll, t.levels[1], 1, 1, at + " l2 L2");

        t.create(image, SYMMETRIC_4_4, FULL_OVERCOMPLETE, 2);
        expect_level_like_opencv(image, t.levels[0], 1, 1, at + " full L1");
        // Level 1 keeps all positions in this kind, so the taps of level 2 are spread two apart to
        // span the same stretch of the image as after decimation.
        expect_level_like_opencv(t.levels[0].ll, t.levels[1], 1, 2, at + " full L2");

        // Full overcomplete sampling is left out because create_using_reference throws for it.
        for (int sampling : {CRITICAL_SAMPLING, L2_OVERCOMPLETE}) {
            Wavelet_Transform hand, reference;
            hand.create(image, SYMMETRIC_4_4, sampling, 2);
            reference.create_using_reference(image, SYMMETRIC_4_4, sampling);
            for (int level = 0; level < 2; ++level)
                for (int b = 0; b < 4; ++b) {
                    Float_Matrix const& h = *bands(hand.levels[level])[b];
                    Float_Matrix const& r = *bands(reference.levels[level])[b];
                    ASSERT_EQ(h.get_rect(), r.get_rect()) << band_names[b];
                    // The reference computes its own level 1, so at level 2 the difference also
                    // contains what level 1 contributed.
                    float const largest = largest_magnitude(hand.levels[level].ll);
                    for (int y = h.y_start(); y <= h.y_end(); ++y)
                        for (int x = h.x_start(); x <= h.x_end(); ++x)
                            ASSERT_NEAR(h(y, x), r(y, x), 1e-6f * largest)
                                << at << " reference " << sampling_kind_name(sampling) << " level "
                                << level + 1 << " " << band_names[b] << " " << where(y, x);
                }
        }
    }
}

TEST(WaveletTransform, SameBitsWithOneTwoAndFourThreads) {
    Float_Matrix const image = smooth_image({-9, 4, 133, 101}, 7);
    // The transform is rebuilt inside the lambda so that levels 1 and 2 are both computed under
    // the thread count being tested. Level 2 is the one compared because a differing bit in level
    // 1 ll can also show up there.
    for (int b = 0; b < 4; ++b)
        expect_thread_independent<float>(
            [&] {
                Wavelet_Transform t;
                t.create(image, SYMMETRIC_4_4, CRITICAL_SAMPLING, 3);
                return Matrix<float>(*bands(t.levels[1])[b]);
            },
            std::string("critical level 2 ") + band_names[b]);
}

// ---- the legacy wavelet file ----

class LegacyWaveletFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = (fs::temp_directory_path() / ("vmk_legacy_wavelet_" + std::to_string(::getpid()))).string();
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write_with_python(int code) {
        std::string const out = dir_ + "/wavelet_" + std::to_string(code) + ".bin";
        std::string const command = "/usr/bin/python3 " + std::string(VL_SOURCE_DIR) +
                                    "/tools/visimark/legacy_wavelet.py " + out + " " + std::to_string(code);
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns a string.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return out;
    }

    std::string write_bytes(std::string const& name, std::string const& bytes) {
        std::string const out = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of the statement, so the file is closed
        // before its path is handed out. An existing file of that name is replaced.
        std::ofstream(out, std::ios::binary) << bytes;
        return out;
    }

    static std::string read_all(std::string const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The count includes the descriptor the directory iterator itself has open. That adds the same
    // one to each call, so counts may be compared but not read as absolute numbers.
    static int open_descriptors() {
        int n = 0;
        for ([[maybe_unused]] auto const& entry : fs::directory_iterator("/proc/self/fd"))
            ++n;
        return n;
    }

    std::string dir_;
};

// The regions the Python writer uses, in file order (level 1 ll, lh, hl, hh, level 2 ll, lh, hl, hh).
Rect const written_regions[8] = {Rect::from_corners(0, 0, 4, 3),   Rect::from_corners(-3, -2, 1, 2),
                                 Rect::from_corners(5, 7, 6, 9),   Rect::from_corners(-1, 0, 2, 0),
                                 Rect::from_corners(2, -4, 2, -4), Rect::from_corners(0, 0, 2, 2),
                                 Rect::from_corners(-6, 3, -4, 5), Rect::from_corners(1, 1, 3, 2)};

// Must stay in step with written_regions, because the tests pair the two by index.
std::vector<Float_Matrix const*> file_order(Wavelet_Transform const& t) {
    return {&t.levels[0].ll, &t.levels[0].lh, &t.levels[0].hl, &t.levels[0].hh,
            &t.levels[1].ll, &t.levels[1].lh, &t.levels[1].hl, &t.levels[1].hh};
}

TEST_F(LegacyWaveletFile, ReadsWhatPythonWrote) {
    int const sampling_of_code[] = {CRITICAL_SAMPLING, L2_OVERCOMPLETE, FULL_OVERCOMPLETE};
    for (int code = 0; code < 3; ++code) {
        Wavelet_Transform t;
        // Filled beforehand with another type and a third level, so the checks below show that
        // reading replaces the old state.
        t.create(smooth_image(square64, 8), 1, CRITICAL_SAMPLING, 3);
        t.legacy_create_from_file(write_with_python(code));
        EXPECT_EQ(t.sampling, sampling_of_code[code]);
        EXPECT_EQ(t.wavelet_type, SYMMETRIC_4_4);
        EXPECT_EQ(t.num_levels, 2) << "a two-level fill leaves no third level";
        auto const read = file_order(t);
        for (int b = 0; b < 8; ++b) {
            ASSERT_EQ(read[b]->get_rect(), written_regions[b]) << "matrix " << b;
            // The pattern encodes matrix, row and column, so a swapped band or axis shows in the
            // value. Matrix 1 at row -2, column -3 holds 1000 - 20 - 3 + 0.25 = 977.25, which
            // float represents exactly.
            for (int y = read[b]->y_start(); y <= read[b]->y_end(); ++y)
                for (int x = read[b]->x_start(); x <= read[b]->x_end(); ++x)
                    EXPECT_EQ((*read[b])(y, x), float(b * 1000 + y * 10 + x) + 0.25f)
                        << "matrix " << b << where(y, x);
        }
    }

    Wavelet_Transform untouched;
    std::string bytes = read_all(write_with_python(0));
    // The first byte is the sampling code; 0 to 2 are mapped above, so 3 is the first one without
    // a meaning. The rest of the file stays valid, which leaves the code as the only cause of the
    // failure.
    bytes[0] = 3;
    raised const r = raised_by([&] { untouched.legacy_create_from_file(write_bytes("code3.bin", bytes)); });
    EXPECT_EQ(r.code, ERR_UNIMPLEMENTED);
    EXPECT_TRUE(r.names("legacy_create_from_file")) << r.message;
    EXPECT_EQ(untouched.sampling, SAMPLING_NONE) << "nothing changes";
    EXPECT_EQ(untouched.wavelet_type, SYMMETRIC_4_4);
    EXPECT_EQ(raised_by([&] { untouched.legacy_create_from_file(dir_ + "/missing.bin"); }).code,
              ERR_READ_ERROR);
}

TEST_F(LegacyWaveletFile, CutAtEveryByte) {
    std::string const whole = read_all(write_with_python(1));
    // Byte offsets at which each matrix ends.
    std::vector<std::size_t> ends;
    // One byte of sampling code, then per matrix 16 bytes of corners and 4 per sample. Corners are
    // inclusive, so the first matrix is 5 x 4 and ends at 1 + 16 + 80 = 97, the second is 5 x 5
    // and ends at 213.
    std::size_t at = 1;
    for (Rect const& r : written_regions)
        ends.push_back(at += 16 + std::size_t(r.width) * r.height * 4);
    ASSERT_EQ(ends.back(), whole.size());
    // Taken before the loop because each read below ends in an exception, and the file has to be
    // closed on that path too.
    int const descriptors = open_descriptors();
    for (std::size_t length = 0; length < whole.size(); ++length) {
        std::string const path = write_bytes("cut.bin", whole.substr(0, length));
        Wavelet_Transform t;
        raised const r = raised_by([&] { t.legacy_create_from_file(path); });
        ASSERT_EQ(r.code, ERR_READ_ERROR) << "cut at " << length;
        EXPECT_TRUE(r.names("raw_read")) << r.message;
        // With no bytes at all, even the sampling code cannot be read. From one byte on, it is
        // stored before the matrices are attempted.
        if (length >= 1) {
            EXPECT_EQ(t.sampling, L2_OVERCOMPLETE) << "cut at " << length;
        }
        auto const read = file_order(t);
        for (int b = 0; b < 8; ++b) {
            // A failed read is not rolled back: matrices that were complete stay in t, while the
            // one that was cut and those after it own no storage.
            if (ends[b] <= length)
                EXPECT_EQ(read[b]->get_rect(), written_regions[b]) << "cut at " << length << ": matrix " << b;
            else
                EXPECT_EQ(read[b]->capacity(), 0) << "cut at " << length << ": matrix " << b << " not read";
        }
    }
    EXPECT_EQ(open_descriptors(), descriptors) << "every file is closed";
}

TEST_F(LegacyWaveletFile, OversizedHeadersFailWithoutAllocating) {
    // Copies the bytes in host order, which gives the file's little-endian form only on a
    // little-endian machine.
    auto const le = [](std::int32_t v) { return std::string(reinterpret_cast<char const*>(&v), 4); };
    struct header_case {
        std::int32_t x0, y0, x1, y1;
        char const* what;
    };
    // The sizes target different overflows. 65536 x 32768 is 2^31, one more than a signed 32-bit
    // count can hold. Sides of 2^32 wrap to 0 in 32 bits, and their product wraps to 0 in 64 bits.
    // The last case overflows the width alone, with a single row.
    header_case const cases[] = {
        {0, 0, 65535, 32767, "2^31 samples"},
        {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, "2^64 samples"},
        {INT32_MIN, 0, INT32_MAX, 0, "2^32 samples in one row"},
    };
    for (header_case const& c : cases) {
        // Only 64 bytes follow the corners, far fewer than each header claims. The failure must
        // come from raw_read as a read error; raised_by does not catch a std::bad_alloc from an
        // attempted allocation.
        std::string const bytes =
            std::string(1, '\0') + le(c.x0) + le(c.y0) + le(c.x1) + le(c.y1) + std::string(64, 'x');
        Wavelet_Transform t;
        raised const r = raised_by([&] { t.legacy_create_from_file(write_bytes("huge.bin", bytes)); });
        EXPECT_EQ(r.code, ERR_READ_ERROR) << c.what;
        EXPECT_TRUE(r.names("raw_read")) << c.what << ": " << r.message;
    }
}

} // namespace
