// Divisive normalisation of wavelet levels, with numpy (tools/visimark/normalization_reference.py) as the
// independent reference.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/image_transformation/normalized_wavelet_transform.hpp"
#include "core/image_transformation/tests/npy.hpp"
#include "core/image_transformation/tests/test_images.hpp"

namespace normalized_wavelet_transform_test_cases {

namespace {

using namespace test_images;
namespace fs = std::filesystem;

// The order has to match band_names, because the tests use one index for both and start at 1 to
// leave out ll. The pointers lead into l, so the level must outlive the returned vector.
std::vector<Float_Matrix const*> bands(Wavelet_Level const& l) {
    return {&l.ll, &l.lh, &l.hl, &l.hh};
}
char const* const band_names[] = {"ll", "lh", "hl", "hh"};

// Each transform has two levels, which is why the loops over levels in these tests stop at 2.
Wavelet_Transform transform_of(Float_Matrix const& image, int sampling) {
    Wavelet_Transform t;
    t.create(image, SYMMETRIC_4_4, sampling, 2);
    return t;
}

// The result is critically sampled whatever the source's sampling is, so the expected regions come
// from a critical transform of the same image. A 3 x 3 neighbourhood around each output needs one
// sample on every side, hence the shrinking by one.
TEST(NormalizedWaveletTransform, RegionsAndSmallGrids) {
    Float_Matrix const image = smooth_image({-6, 3, 64, 50}, 1);
    for (int sampling : {CRITICAL_SAMPLING, L2_OVERCOMPLETE, FULL_OVERCOMPLETE})
        for (int kind : {1, 2}) {
            Wavelet_Transform const source = transform_of(image, sampling);
            Wavelet_Transform critical = transform_of(image, CRITICAL_SAMPLING);
            Normalized_Wavelet_Transform n;
            n.create_from(source, CRITICAL_SAMPLING, kind);
            EXPECT_EQ(n.sampling, CRITICAL_SAMPLING);
            // A capacity of 0 means more than an empty region: no storage was set aside for this
            // band.
            EXPECT_EQ(n.levels[0].ll.capacity(), 0) << "level 1 ll stays empty";
            for (int level = 0; level < 2; ++level)
                for (int b = level == 0 ? 1 : 0; b < 4; ++b)
                    EXPECT_EQ(bands(n.levels[level])[b]->get_rect(),
                              Rect::shrink(critical.levels[level].hh.get_rect(), 1, 1, -1, -1))
                        << sampling_kind_name(sampling) << " kind " << kind << " level " << level + 1 << " "
                        << band_names[b] << ": one sample in, in the source's coordinates";
        }

    // Level 2 of a 13-row image has two rows; of a 7-column one, one column.
    for (Rect const& small : {Rect{0, 0, 40, 13}, Rect{3, 3, 7, 40}})
        for (int kind : {1, 2}) {
            // With only two rows or one column, no position has neighbours on both sides. The
            // create call must then produce empty bands instead of failing or reading outside the
            // source.
            Normalized_Wavelet_Transform n;
            n.create_from(transform_of(smooth_image(small, 2), CRITICAL_SAMPLING), CRITICAL_SAMPLING, kind);
            for (Float_Matrix const* band : bands(n.levels[1]))
                EXPECT_TRUE(band->width() == 0 || band->height() == 0) << "kind " << kind;
        }
}

// The detail bands of a constant image must come out as exact zeros for both kinds. Kind 1 returns
// 0 below its threshold, and kind 2 divides by a sum that includes the threshold, so zero
// neighbourhoods cause no 0 / 0.
TEST(NormalizedWaveletTransform, ConstantAndZeroBands) {
    Float_Matrix const constant = filled({0, 0, 64, 64}, 3.5f);
    for (int kind : {1, 2}) {
        Normalized_Wavelet_Transform n;
        n.create_from(transform_of(constant, CRITICAL_SAMPLING), CRITICAL_SAMPLING, kind);
        for (int level = 0; level < 2; ++level)
            for (int b = 1; b < 4; ++b) {
                Float_Matrix const& band = *bands(n.levels[level])[b];
                for (int y = band.y_start(); y <= band.y_end(); ++y)
                    for (int x = band.x_start(); x <= band.x_end(); ++x)
                        ASSERT_EQ(band(y, x), 0.0f)
                            << "kind " << kind << " zero " << band_names[b] << where(y, x);
            }
        // Only kind 1 subtracts 1 from the ll ratio, so only there does a constant ll become 0.
        if (kind != 1) continue;
        Float_Matrix const& ll = n.levels[1].ll;
        // An empty ll would make the loop below pass without checking anything.
        ASSERT_GT(ll.width(), 0);
        for (int y = ll.y_start(); y <= ll.y_end(); ++y)
            for (int x = ll.x_start(); x <= ll.x_end(); ++x)
                ASSERT_NEAR(ll(y, x), 0.0f, 1e-6f) << "a constant ll is its own mean" << where(y, x);
    }
}

TEST(NormalizedWaveletTransform, OvercompleteSourcesAreLeftUntouched) {
    Float_Matrix const image = smooth_image({0, 0, 48, 48}, 3);
    for (int sampling : {L2_OVERCOMPLETE, FULL_OVERCOMPLETE}) {
        Wavelet_Transform const source = transform_of(image, sampling);
        // A second transform of the same image is used because a plain copy of source could share
        // its blocks and would then change along with it.
        Wavelet_Transform const copy = transform_of(image, sampling);
        Normalized_Wavelet_Transform n;
        n.create_from(source, CRITICAL_SAMPLING, 2);
        EXPECT_EQ(source.sampling, sampling);
        for (int level = 0; level < 2; ++level)
            for (int b = 0; b < 4; ++b)
                expect_same_matrix<float>(*bands(copy.levels[level])[b], *bands(source.levels[level])[b],
                                          std::string(sampling_kind_name(sampling)) + " source " +
                                              band_names[b]);
    }
}

// Each case fails for a different reason: the target sampling, a source that was never filled, a
// wavelet type without thresholds, and an unknown kind. The last two are raised by functions
// deeper down, yet n must still keep its blocks, so nothing may be replaced before these checks
// have passed.
TEST(NormalizedWaveletTransform, FailuresReplaceNoBand) {
    Float_Matrix const image = smooth_image({0, 0, 40, 40}, 4);
    Wavelet_Transform const good = transform_of(image, CRITICAL_SAMPLING);
    Wavelet_Transform unfilled;
    Wavelet_Transform typed;
    typed.create(image, 1, CRITICAL_SAMPLING, 2);
    struct failing_case {
        Wavelet_Transform const* source;
        int sampling;
        int kind;
        // The function whose name the error message has to contain.
        char const* function;
    };
    failing_case const cases[] = {
        {&good, L2_OVERCOMPLETE, 1, "create_from"},
        {&unfilled, CRITICAL_SAMPLING, 1, "create_from"},
        {&typed, CRITICAL_SAMPLING, 1, "get_normalization_thresholds"},
        {&good, CRITICAL_SAMPLING, 3, "normalize_wavelet"},
    };
    for (failing_case const& c : cases) {
        Normalized_Wavelet_Transform n;
        // n starts out with valid bands, so that there is something to lose when the second
        // create_from fails.
        n.create_from(good, CRITICAL_SAMPLING, 2);
        std::vector<float*> before;
        for (int level = 0; level < 2; ++level)
            for (Float_Matrix const* band : bands(n.levels[level]))
                before.push_back(band->data());
        raised const r = raised_by([&] { n.create_from(*c.source, c.sampling, c.kind); });
        EXPECT_EQ(r.code, ERR_UNIMPLEMENTED) << c.function;
        EXPECT_TRUE(r.names(c.function)) << r.message;
        // i runs through before in the order in which it was filled, so both loops have to visit
        // levels and bands alike.
        std::size_t i = 0;
        for (int level = 0; level < 2; ++level)
            for (Float_Matrix const* band : bands(n.levels[level]))
                EXPECT_EQ(band->data(), before[i++]) << c.function << ": no band is replaced";
    }
    // The threshold lookup also has to refuse on its own when called directly, not only through
    // create_from.
    EXPECT_EQ(raised_by([] { get_normalization_thresholds(SYMMETRIC_4_4, 3); }).code, ERR_UNIMPLEMENTED);
}

// Expects every normalised band of got (level 1 ll excepted) to hold expected's bits over the same region.
void expect_same_bands(Normalized_Wavelet_Transform const& expected, Normalized_Wavelet_Transform const& got,
                       std::string const& what) {
    // Level 1 starts at band 1 because its ll is left empty by create_from.
    for (int level = 0; level < 2; ++level)
        for (int b = level == 0 ? 1 : 0; b < 4; ++b)
            expect_same_matrix<float>(*bands(expected.levels[level])[b], *bands(got.levels[level])[b],
                                      what + " level " + std::to_string(level + 1) + " " + band_names[b]);
}

// Kind 1 on grids whose interior rows are 1 to 21 positions long (shorter than, as long as and longer than
// the blocks of positions normalised together, with partial blocks at each row's end), with zeros, NaNs,
// infinities and values around every threshold: each output equals the one-position rule of the header
// (nine magnitudes added row by row in single precision) bit for bit.
TEST(NormalizedWaveletTransform, Kind1RowsOfEveryLengthFollowTheOnePositionRule) {
    // The fixed seed gives the same samples on every run, so a failing width can be reproduced.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(-400.0f, 400.0f);
    std::uniform_int_distribution<int> coin(0, 19);
    float const nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    float const ll_t = 600.0f, hh_t = 30.0f, pair_t = 60.0f, scale = normalization_scale();
    auto const sample = [&] {
        // Of the 20 equally likely draws, one each gives NaN, +inf and -inf, three give zero,
        // three a value within 4 of zero and eleven a value from the full range.
        int const k = coin(rng);
        return k == 0   ? nan
               : k == 1 ? inf
               : k == 2 ? -inf
               : k < 6  ? 0.0f
               : k < 9  ? value(rng) * 0.01f
                        : value(rng);
    };
    // The interior is two columns narrower than the grid, so widths 3 to 23 give rows of 1 to 21
    // outputs. With a height of 4 there are two interior rows, so a mistake in moving on to the
    // next row shows as well.
    for (int width = 3; width <= 23; ++width)
        for (bool const skip_ll : {false, true}) {
            Rect const grid{-2, 3, width, 4};
            Wavelet_Level source;
            for (Float_Matrix* band : {&source.ll, &source.lh, &source.hl, &source.hh}) {
                *band = Float_Matrix(grid);
                for (int y = grid.y; y <= grid.last_y(); ++y)
                    for (int x = grid.x; x <= grid.last_x(); ++x)
                        (*band)(y, x) = sample();
            }
            Wavelet_Level target;
            normalize1_wavelet(source, target, ll_t, hh_t, pair_t, skip_ll);
            // Restates the neighbourhood sum in plain form. Float addition is not associative, so
            // the row-by-row order is part of the expected result. With a second band the two
            // magnitudes of a position are added to each other first and then to the sum; another
            // grouping could differ in the last bit.
            auto const nine = [&](Float_Matrix const& b, Float_Matrix const* second, int r, int c) {
                float sum = 0.0f;
                for (int y = r - 1; y <= r + 1; ++y)
                    for (int x = c - 1; x <= c + 1; ++x)
                        sum += second ? std::fabs(b(y, x)) + std::fabs((*second)(y, x)) : std::fabs(b(y, x));
                return sum;
            };
            // Comparing bits tells -0 from +0, which matters here: a negative sample divided by an
            // infinite mean gives -0. NaNs count as equal whatever their bits are, since their
            // payload is not part of the rule.
            auto const same = [](float a, float b) {
                return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) ||
                       (a != a && b != b);
            };
            for (int r = grid.y + 1; r < grid.last_y(); ++r)
                for (int c = grid.x + 1; c < grid.last_x(); ++c) {
                    std::string const at = "width " + std::to_string(width) + where(r, c);
                    if (!skip_ll) {
                        // The sum is multiplied by the float 1 / 9. Dividing by 9 can round
                        // differently and would break the bit-for-bit comparison.
                        float const m = nine(source.ll, nullptr, r, c) * (1.0f / 9.0f);
                        // The comparison has to be written this way round. For a NaN mean, ll_t >
                        // m is false, so the division runs and the NaN reaches the output; testing
                        // m >= ll_t instead would turn it into 0. A mean equal to the threshold is
                        // divided too.
                        float const e = ll_t > m ? 0.0f : source.ll(r, c) / m - 1.0f;
                        EXPECT_TRUE(same(target.ll(r, c), e))
                            << "ll " << at << ": expected " << e << ", got " << target.ll(r, c);
                    }
                    float const m = nine(source.hh, nullptr, r, c) * (1.0f / 9.0f);
                    float const e = hh_t > m ? 0.0f : source.hh(r, c) / m;
                    EXPECT_TRUE(same(target.hh(r, c), e))
                        << "hh " << at << ": expected " << e << ", got " << target.hh(r, c);
                    // hl and lh share one divisor, built from the 18 magnitudes of both bands, so
                    // either both are zeroed by the threshold or neither is.
                    float const q = nine(source.hl, &source.lh, r, c) * scale;
                    float const hl = pair_t > q ? 0.0f : source.hl(r, c) / q;
                    float const lh = pair_t > q ? 0.0f : source.lh(r, c) / q;
                    EXPECT_TRUE(same(target.hl(r, c), hl))
                        << "hl " << at << ": expected " << hl << ", got " << target.hl(r, c);
                    EXPECT_TRUE(same(target.lh(r, c), lh))
                        << "lh " << at << ": expected " << lh << ", got " << target.lh(r, c);
                }
        }
}

// Covers the two ways a refill can treat storage. While a copy shares the blocks, n has to take
// new ones so that the copy keeps its values; once n is the only holder, it reuses them.
TEST(NormalizedWaveletTransform, RefillsWriteOwnBandsInPlaceAndLeaveCopiesAlone) {
    Wavelet_Transform const a = transform_of(smooth_image({0, 0, 64, 48}, 7), CRITICAL_SAMPLING);
    Wavelet_Transform const b = transform_of(smooth_image({0, 0, 64, 48}, 8), CRITICAL_SAMPLING);
    Wavelet_Transform const small = transform_of(smooth_image({5, -3, 40, 30}, 9), CRITICAL_SAMPLING);
    for (int kind : {1, 2}) {
        std::string const k = "kind " + std::to_string(kind);
        // Builds the expected result in an object that has never been filled, so no earlier
        // contents or block sizes can affect it.
        auto const fresh = [kind](Wavelet_Transform const& source) {
            Normalized_Wavelet_Transform n;
            n.create_from(source, CRITICAL_SAMPLING, kind);
            return n;
        };
        Normalized_Wavelet_Transform n = fresh(a);
        Normalized_Wavelet_Transform const held = n; // shares n's blocks
        n.create_from(b, CRITICAL_SAMPLING, kind);
        expect_same_bands(fresh(a), held, k + ": a copy taken before the refill keeps its values");
        expect_same_bands(fresh(b), n, k + ": refill while a copy holds the blocks");

        // n is now the only holder of its blocks: refills of any size write into them.
        float* const block = n.levels[1].hh.data();
        // The smaller source comes before b on purpose: the block must keep its full capacity
        // while it holds the small band, so that b fits again at the same address.
        for (Wavelet_Transform const* source : {&a, &small, &b}) {
            n.create_from(*source, CRITICAL_SAMPLING, kind);
            expect_same_bands(fresh(*source), n, k + ": refill in place");
            EXPECT_EQ(n.levels[1].hh.data(), block) << k << ": a block large enough is kept";
        }

        // Source and target one level: every value is computed from the source as it was.
        Wavelet_Level level = a.levels[1];
        // The copied level may share its blocks with a, so each band is cloned before it is
        // overwritten.
        for (Float_Matrix* band : {&level.ll, &level.lh, &level.hl, &level.hh})
            *band = band->clone();
        // The braces list the bands from hh to ll, the reverse of the order used by bands(). A
        // swap here would feed the wrong band to the separate run.
        Wavelet_Level const original{level.hh.clone(), level.hl.clone(), level.lh.clone(), level.ll.clone()};
        Wavelet_Level separate;
        normalize_wavelet(original, kind, separate, 600.0f, 600.0f, 1800.0f, false);
        // Each output needs the neighbours of its position, some of which an in-place run may
        // already have overwritten. The result must equal that of the run with a separate target,
        // including ll.
        normalize_wavelet(level, kind, level, 600.0f, 600.0f, 1800.0f, false);
        for (int i = 0; i < 4; ++i)
            expect_same_matrix<float>(*bands(separate)[i], *bands(level)[i],
                                      k + ": normalised in place, " + band_names[i]);
    }
}

// Runs in a child process: divides the scale and checks that kind 2 uses it; exits 0 when it does.
[[noreturn]] void divide_scale_and_check() {
    // Each check has its own exit code, so the reported status tells which step failed: 1 for the
    // starting scale, 2 for the division and 3 for the normalised value.
    if (normalization_scale() != 0.5f) std::_Exit(1);
    // The argument is a divisor, not the new scale: 0.5 / 4 = 0.125.
    Normalized_Wavelet_Transform::set_normalization_scale(4.0f);
    if (normalization_scale() != 0.125f) std::_Exit(2);
    Wavelet_Transform const source = transform_of(smooth_image({0, 0, 48, 48}, 5), CRITICAL_SAMPLING);
    Normalized_Wavelet_Transform n;
    n.create_from(source, CRITICAL_SAMPLING, 2);
    Wavelet_Level const& l = source.levels[1];
    // Two samples in from the edge is inside the output, whose region starts one sample in and
    // uses the source's coordinates.
    int const r = l.hh.y_start() + 2;
    int const c = l.hh.x_start() + 2;
    float sum = 0;
    for (int y = r - 1; y <= r + 1; ++y)
        for (int x = c - 1; x <= c + 1; ++x)
            sum += std::fabs(l.hl(y, x)) + std::fabs(l.lh(y, x));
    // Kind 2 adds the threshold to the scaled sum instead of comparing with it. For a sum of 400
    // the divisor is 400 * 0.125 + 1800 = 1850; with the undivided scale it would be 2000, so an
    // ignored change shows up.
    float const expected = l.hl(r, c) / (sum * 0.125f + 1800.0f);
    // _Exit ends the child at once, without running destructors or exit handlers that could wait
    // for other threads.
    std::_Exit(std::fabs(n.levels[1].hl(r, c) - expected) <= 1e-6f * std::fabs(expected) ? 0 : 3);
}

TEST(NormalizedWaveletTransform, ScaleIsDividedOncePerProcess) {
    // The scale is process-wide: the change happens in a child process of its own, started afresh (a
    // plain fork would inherit the OpenMP runtime's threads as dead copies and wait for them forever).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child only; its exit status is all that comes back to this
    // process.
    EXPECT_EXIT(divide_scale_and_check(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(normalization_scale(), 0.5f) << "this process keeps its scale";
}

// The helper compares one matrix per call, so the level-2 bands are checked one at a time, each
// with a fresh normalisation.
TEST(NormalizedWaveletTransform, SameBitsWithOneTwoAndFourThreads) {
    Wavelet_Transform const source = transform_of(smooth_image({-3, -8, 150, 120}, 6), CRITICAL_SAMPLING);
    for (int b = 0; b < 4; ++b)
        expect_thread_independent<float>(
            [&] {
                Normalized_Wavelet_Transform n;
                n.create_from(source, CRITICAL_SAMPLING, 2);
                // Returned by value because n, which owns the band, ends with the lambda.
                return Matrix<float>(*bands(n.levels[1])[b]);
            },
            std::string("kind 2 level 2 ") + band_names[b]);
}

TEST(NormalizedWaveletTransform, MatchesNumpy) {
    // The process id keeps test runs at the same time from writing into each other's directories.
    std::string const root =
        (fs::temp_directory_path() / ("vmk_normalize_" + std::to_string(::getpid()))).string();
    Rect const origins[] = {{0, 0, 96, 80}, {-17, -9, 90, 84}};
    for (int o = 0; o < 2; ++o) {
        // Larger values make every threshold matter somewhere.
        Float_Matrix image = smooth_image(origins[o], 7 + o);
        // The remainder is 0 for negative multiples of 7 as well, so the tripled diagonals
        // continue across the negative origin of the second image.
        for (int y = image.y_start(); y <= image.y_end(); ++y)
            for (int x = image.x_start(); x <= image.x_end(); ++x)
                image(y, x) *= ((x + y) % 7 == 0) ? 3.0f : 1.0f;
        for (int sampling : {CRITICAL_SAMPLING, L2_OVERCOMPLETE, FULL_OVERCOMPLETE}) {
            std::string const dir = root + "/" + std::to_string(o) + "_" + std::to_string(sampling);
            fs::create_directories(dir);
            Wavelet_Transform const source = transform_of(image, sampling);
            // The array files are written without the band's origin, so the coordinates go into a
            // text file, one line per band.
            std::ofstream origins_file(dir + "/origins.txt");
            for (int level = 0; level < 2; ++level)
                for (int b = 0; b < 4; ++b) {
                    std::string const name = "L" + std::to_string(level + 1) + "_" + band_names[b];
                    Float_Matrix const& band = *bands(source.levels[level])[b];
                    npy::save(dir + "/" + name + ".npy", band);
                    origins_file << name << " " << band.x_start() << " " << band.y_start() << "\n";
                }
            // Closing writes out the buffered lines before the script, a separate process, opens
            // the file.
            origins_file.close();
            std::ostringstream command;
            // The script gets the scale in use from this process, so the two sides cannot drift
            // apart if the scale changes.
            command << "/usr/bin/python3 " << VL_SOURCE_DIR << "/tools/visimark/normalization_reference.py "
                    << dir << " " << sampling << " 1,2 " << normalization_scale();
            ASSERT_EQ(std::system(command.str().c_str()), 0) << command.str();
            for (int kind : {1, 2}) {
                Normalized_Wavelet_Transform n;
                n.create_from(source, CRITICAL_SAMPLING, kind);
                std::ifstream regions(dir + "/out_" + std::to_string(kind) + ".txt");
                std::string name;
                int x, y, w, h, compared = 0;
                while (regions >> name >> x >> y >> w >> h) {
                    // A name such as "L2_hl" is taken apart here: '2' - '1' gives level index 1,
                    // and the text from position 3, "hl", gives band index 2.
                    int const level = name[1] - '1';
                    std::string const band_name = name.substr(3);
                    int const b = int(std::find(std::begin(band_names), std::end(band_names), band_name) -
                                      std::begin(band_names));
                    Float_Matrix const& got = *bands(n.levels[level])[b];
                    std::string const what = std::string(sampling_kind_name(sampling)) + " kind " +
                                             std::to_string(kind) + " " + name;
                    // The regions have to agree before anything is loaded, because the reference
                    // arrays are read over got's region.
                    ASSERT_EQ(got.get_rect(), (Rect{x, y, w, h})) << what;
                    std::string const out = dir + "/out_" + std::to_string(kind) + "_" + name;
                    Matrix<double> const expected = npy::load_doubles(out + ".npy", got.get_rect());
                    Matrix<double> const near = npy::load_doubles(out + "_near.npy", got.get_rect());
                    int failures = 0;
                    for (int r = got.y_start(); r <= got.y_end(); ++r)
                        for (int c = got.x_start(); c <= got.x_end(); ++c) {
                            double const e = expected(r, c);
                            // Positions marked by the reference are left out. Kind 1 jumps from
                            // zero to the full ratio at its threshold, so close to it the float
                            // code and the reference could rightly end up on different sides.
                            if (near(r, c) != 0) continue;
                            ++compared;
                            // Kind 1 subtracts one from the ll ratio: its rounding is relative to the ratio.
                            double const size = (kind == 1 && b == 0) ? std::fabs(e + 1) : std::fabs(e);
                            // The floor of 1e-3 keeps the allowed error at 1e-8 or more when the
                            // expected value is near zero. For a kind-1 ll value of 0.0002 the
                            // size is 1.0002, so the limit is about 1e-5. The counter goes up only
                            // on a mismatch, and at most five are printed per band.
                            if (std::fabs(e - got(r, c)) > 1e-5 * std::max(size, 1e-3) && failures++ < 5)
                                ADD_FAILURE()
                                    << what << " " << where(r, c) << ": numpy " << e << ", got " << got(r, c);
                        }
                }
                // Guards against an empty region list, or one where nearly every position is
                // marked, passing without real comparisons.
                EXPECT_GT(compared, 1000) << sampling_kind_name(sampling) << " kind " << kind;
            }
        }
    }
    // Reached only when no ASSERT has ended the test early; after such a failure the directory
    // stays and its files can be inspected.
    fs::remove_all(root);
}

} // namespace

} // namespace normalized_wavelet_transform_test_cases
