// Rescaling, halving, doubling and rotated windows, with scipy as the independent resampling reference.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/image_transformation/image_scaler.hpp"
#include "core/image_transformation/tests/npy.hpp"
#include "core/image_transformation/tests/test_images.hpp"

namespace {

using namespace test_images;
using Point = Point_Generic<float>;
namespace fs = std::filesystem;

float const nan_value = std::numeric_limits<float>::quiet_NaN();
float const infinity = std::numeric_limits<float>::infinity();

TEST(ImageScaler, Regions) {
    // A region is scaled by rounding its first coordinate up and its last one down, so the result
    // holds just the whole positions inside the scaled span. Here the columns 0..9 become 0..6.75,
    // which gives 0..6 and a width of 7.
    EXPECT_EQ(Rect::scale({0, 0, 10, 10}, 0.75f), (Rect{0, 0, 7, 7}));
    EXPECT_EQ(Rect::scale({1, 1, 10, 10}, 0.5f), (Rect{1, 1, 5, 5}));
    // Negative starts show that the first coordinate is rounded up and not away from zero: -7.5
    // gives -7 and -4.5 gives -4. The last column 4 becomes 6, so the width is 6 + 7 + 1 = 14.
    EXPECT_EQ(Rect::scale({-5, -3, 10, 10}, 1.5f), (Rect{-7, -4, 14, 14}));
    // Halving keeps the positions whose double lies in the input. Columns 1..10 give 1..5, because
    // column 0 would need input column 0; rows 0..4 give 0..2.
    EXPECT_EQ(Image_Scaler::downsampled_region({1, 0, 10, 5}), (Rect{1, 0, 5, 3}));
    // Doubling adds positions between neighbours but none after the last, so n elements become 2n
    // - 1: columns 3..7 become 6..14, which is 9, and rows 4..9 become 8..18, which is 11.
    EXPECT_EQ(Image_Scaler::upsampled_region({3, 4, 5, 6}), (Rect{6, 8, 9, 11}));
}

TEST(ImageScaler, ScaleFactorRange) {
    Image_Scaler const scaler(2, 1);
    Rect const region{0, 0, 20, 20};
    Float_Matrix const in = smooth_image(region, 1);
    struct factor_case {
        float factor;
        bool accepted;
    };
    // The range is open at both ends: 0.5 and 2 are refused while 0.501 and 1.999 are accepted. A
    // caller that needs exactly a half or a double goes through downsample or upsample.
    factor_case const cases[] = {{2.0f, false},  {0.5f, false},  {nan_value, false}, {infinity, false},
                                 {-1.0f, false}, {1.999f, true}, {0.501f, true}};
    for (factor_case const& c : cases) {
        // Columns 0..19 times 0.6 end at 11.4, so every case gets the same 12 x 12 output. The
        // fill of -5 reveals a write made before the factor was checked.
        Float_Matrix out = filled(Rect::intersect(region, Rect::scale(region, 0.6f)), -5.0f);
        raised const r = raised_by([&] { scaler.scale(in, c.factor, out); });
        if (c.accepted) {
            EXPECT_EQ(r.code, 0) << "factor " << c.factor << ": " << r.message;
            EXPECT_NO_THROW(scaler.scale(in, c.factor)) << "factor " << c.factor;
        } else {
            EXPECT_EQ(r.code, ERR_UNIMPLEMENTED) << "factor " << c.factor;
            EXPECT_TRUE(r.names("scale")) << r.message;
            EXPECT_EQ(out(0, 0), -5.0f) << "factor " << c.factor << ": nothing is written";
        }
    }
    // Factor 1 is no plain copy: scale smooths the input first for this factor too, and resampling
    // at whole positions then leaves the smoothed values as they are.
    Float_Matrix smoothed(region), same(region);
    scaler.smoothing_filter().apply(in, smoothed);
    scaler.scale(in, 1.0f, same);
    expect_same_matrix<float>(smoothed, same, "factor 1 gives the smoothed input");
}

// Independent uniform values 0..255, so that an element taken from a wrong neighbour shows.
Float_Matrix noise_image(Rect const& region, unsigned seed) {
    // A seed fixes the whole image, so a failing comparison comes back on the next run and two
    // calls with the same region and seed agree.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(0.0f, 255.0f);
    Float_Matrix m(region);
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x)
            m(y, x) = value(rng);
    return m;
}

// An output element depends only on its position and the input, so every output region gives each of
// its elements the bits of the whole output: regions starting at each column of an eight-column step
// and narrower than, as wide as and wider than one step, ending anywhere up to the input's last column
// (factors near 1/2 read the most input columns per step).
TEST(ImageScaler, ScaleGivesAnElementTheSameBitsInEveryOutputRegion) {
    Image_Scaler const scaler(2, 1);
    // The last region is narrower than one step of eight after scaling: columns 5..13 at 0.5001
    // become 3..6, four in all. The middle one has negative coordinates, where truncation and
    // floor differ.
    Rect const in_regions[] = {{0, 0, 61, 7}, {-23, -4, 50, 6}, {5, 3, 9, 5}};
    float const factors[] = {0.5001f, 0.51f, float(std::pow(2.0, -0.75)), 0.8409f, 1.19f, 1.999f};
    for (Rect const& in_region : in_regions) {
        Float_Matrix const in = noise_image(in_region, 7);
        for (float const factor : factors) {
            Float_Matrix const whole = scaler.scale(in, factor);
            Rect const all = whole.get_rect();
            // Nine starts cover each offset within a step of eight and the first column of the
            // next step. The second condition ends the loop early for outputs narrower than that,
            // which would otherwise give empty parts.
            for (int start = 0; start < 9 && start < all.width; ++start)
                for (int width : {1, 3, 7, 8, 9, 16, 17, all.width}) {
                    // The intersection cuts the part at the last output column. A width of 17
                    // starting at the last column but one becomes a width of 2, so short
                    // remainders are tested right at the edge of the input.
                    Rect const part = Rect::intersect(all, Rect{all.x + start, all.y, width, all.height});
                    Float_Matrix out(part);
                    // This overload takes the region to compute from out itself, so a part is
                    // calculated on its own and not cut from a full result.
                    scaler.scale(in, factor, out);
                    expect_same_matrix<float>(Float_Matrix(whole, part), out,
                                              "factor " + std::to_string(factor) + " columns from " +
                                                  std::to_string(part.x) + " width " +
                                                  std::to_string(part.width));
                }
        }
    }
}

// scale is the smoothing filter followed by scale_smoothed, and the two steps made by hand must
// give identical bits. Callers can therefore smooth an image once and reuse it for several
// factors, as the inner loop does.
TEST(ImageScaler, ScaleSmoothedGivesTheBitsOfScale) {
    Image_Scaler const scaler(2, 1);
    // The 3 x 3 region is the smallest case: at 0.501 columns 4..6 become 2.004..3.006 and rows
    // 2..4 become 1.002..2.004, which leaves a single element at column 3, row 2.
    Rect const in_regions[] = {{0, 0, 40, 30}, {-31, -20, 37, 11}, {4, 2, 3, 3}};
    float const factors[] = {0.501f, 0.8409f, 1.0f, 1.5f, 1.999f};
    for (Rect const& in_region : in_regions) {
        Float_Matrix const in = noise_image(in_region, 11);
        Float_Matrix smoothed(in_region);
        scaler.smoothing_filter().apply(in, smoothed);
        for (float const factor : factors) {
            Float_Matrix const expected = scaler.scale(in, factor);
            Float_Matrix got = filled(expected.get_rect(), -5.0f);
            scaler.scale_smoothed(smoothed, factor, got);
            expect_same_matrix<float>(expected, got, "factor " + std::to_string(factor));
        }
    }
    Float_Matrix const in = noise_image({0, 0, 20, 20}, 12);
    // scale_smoothed can be called directly, so it has to refuse the same open range as scale and
    // do so before it writes to out.
    for (float const factor : {0.5f, 2.0f, nan_value}) {
        Float_Matrix out = filled({0, 0, 10, 10}, -5.0f);
        raised const r = raised_by([&] { scaler.scale_smoothed(in, factor, out); });
        EXPECT_EQ(r.code, ERR_UNIMPLEMENTED) << "factor " << factor;
        EXPECT_EQ(out(0, 0), -5.0f) << "factor " << factor << ": nothing is written";
    }
}

TEST(ImageScaler, DownsampleUsesTheHalvingFilter) {
    Image_Scaler const scaler(2, 1);
    // The odd starts and the negative column check the rounding of the halved region: columns
    // -3..17 give -1..8 and rows 1..16 give 1..8, a result of 10 x 8.
    Rect const region{-3, 1, 21, 16};
    Float_Matrix const in = smooth_image(region, 2);
    Float_Matrix const half = scaler.downsample(in);
    Float_Matrix expected(Image_Scaler::downsampled_region(region));
    // The expected values come from a filter built here with parameter 2, apart from the scaler.
    // Changing the scaler's halving filter or its first argument without this one breaks the
    // equality.
    Filter_5(2).downsample_apply(in, expected);
    expect_same_matrix<float>(expected, half, "downsample");
}

TEST(ImageScaler, Upsample) {
    Image_Scaler const scaler(2, 1);
    // Powers of two make each mean below exact in float, for example (1 + 4 + 2 + 8) / 4 = 3.75,
    // so the results can be compared without a tolerance. As all four differ, a swapped neighbour
    // also shows.
    float const a = 1, b = 2, c = 4, d = 8;
    for (Point const origin : {Point{0, 0}, Point{-1, -1}, Point{-3, 2}}) {
        Rect const region{int(origin.x), int(origin.y), 2, 2};
        Float_Matrix in(region);
        in(region.y, region.x) = a;
        in(region.y, region.x + 1) = b;
        in(region.y + 1, region.x) = c;
        in(region.y + 1, region.x + 1) = d;
        Float_Matrix const out = scaler.upsample(in);
        ASSERT_EQ(out.get_rect(), (Rect{2 * region.x, 2 * region.y, 3, 3}));
        // Even offsets from the start hold the input elements themselves, odd offsets on one axis
        // the mean of two neighbours, and the centre the mean of all four.
        float const expected[3][3] = {
            {a, (a + b) / 2, b}, {(a + c) / 2, (a + c + b + d) / 4, (b + d) / 2}, {c, (c + d) / 2, d}};
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(out(out.y_start() + y, out.x_start() + x), expected[y][x])
                    << "origin (" << origin.x << ", " << origin.y << ") " << where(y, x);
    }
}

TEST(ImageScaler, RotateAndScaleIdentityAndBorders) {
    Image_Scaler const scaler(2, 1);
    Rect const region{-4, 2, 30, 20};
    Float_Matrix const in = smooth_image(region, 3);
    Byte_Matrix const bytes = smooth_bytes(region, 3);
    Point const centre{5, 10}, target{3, 4};
    // With angle 0 and scale 1 the output position (x, y) reads the source at (x + 2, y + 6),
    // since target (3, 4) lands on centre (5, 10). Output columns -10..29 read -8..31 while the
    // input has -4..25, so the window overhangs the input on all four sides.
    Float_Matrix out(Rect{-10, -8, 40, 30});
    Byte_Matrix byte_out(out.get_rect());
    scaler.rotate_and_scale(in, centre, 0.0f, Point{1, 1}, target, out);
    scaler.rotate_and_scale(bytes, centre, 0.0f, Point{1, 1}, target, byte_out);
    for (int y = out.y_start(); y <= out.y_end(); ++y)
        for (int x = out.x_start(); x <= out.x_end(); ++x) {
            int const sx = int(centre.x) + x - int(target.x), sy = int(centre.y) + y - int(target.y);
            // Whole source positions on the input's first or last column or row lie within 0.01 of it.
            bool const inside =
                sx > region.x && sx < region.last_x() && sy > region.y && sy < region.last_y();
            // The comparisons above are strict, so the outermost rows and columns of the input
            // count as outside: output column -6 reads source column -4 and must give the fill
            // value 127. Inside, whole positions return the input element exactly.
            EXPECT_EQ(out(y, x), inside ? in(sy, sx) : 127.0f) << where(y, x);
            EXPECT_EQ(int(byte_out(y, x)), inside ? int(bytes(sy, sx)) : 127) << "8-bit " << where(y, x);
        }
}

TEST(ImageScaler, RotateAndScaleQuarterHalvesOnce) {
    Image_Scaler const scaler(2, 1);
    Rect const region{0, 0, 64, 64};
    Float_Matrix const in = smooth_image(region, 4);
    Rect const window{0, 0, 10, 10};
    Float_Matrix out(window);
    // The window and target are chosen in output pixels. One output step is four source pixels
    // here, so position 0 reads around source 30 - 5 * 4 = 10 on both axes, well inside the input.
    Point const centre{30, 30}, target{5, 5};
    scaler.rotate_and_scale(in, centre, 0.0f, Point{0.25f, 0.25f}, target, out);
    // Once at scale 0.5 over [2 x0 - 3, 2 x1 + 3], then halved with the halving filter.
    Rect const fine_region = Rect::from_corners(-3, -3, 21, 21);
    Float_Matrix fine(fine_region);
    // The finer grid has two steps for each output step, so both the scale and the target double:
    // fine position 2p reads 30 + (2p - 10) * 2, the same source as 30 + (p - 5) * 4 for output
    // position p.
    scaler.rotate_and_scale(in, centre, 0.0f, Point{0.5f, 0.5f}, Point{10, 10}, fine);
    Float_Matrix half(Image_Scaler::downsampled_region(fine_region));
    Filter_5(2).downsample_apply(fine, half);
    // Halving -3..21 gives -1..10, one more than the window on each side, so the window is cut out
    // before comparing. The margin of 3 is what lets position 9 read its five fine neighbours
    // 16..20 and position 0 read -2..2.
    expect_same_matrix<float>(Float_Matrix(half, window), out, "quarter scale");
}

// The vector rows of rotate_and_scale against its scalar rows, bit for bit: random inputs of odd sizes
// (some as views into a wider block, some at negative coordinates, noise and values in the full byte
// range), angles, scales from below a quarter to above one, and targets that put part of the window
// outside the input.
TEST(ImageScaler, RotateAndScaleVectorRowsGiveTheScalarBits) {
    Image_Scaler const scaler(2, 1);
    std::mt19937 rng(96);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int round = 0; round < 60; ++round) {
        int const w = 2 + int(rng() % 45), h = 2 + int(rng() % 37);
        // The draws stand in braces, where C++ evaluates them from left to right. In a
        // parenthesised call their order would be unspecified, and the same seed could give
        // different rounds with another compiler.
        Rect const region{int(rng() % 9) - 4, int(rng() % 9) - 4, w, h};
        bool const as_view = rng() % 2 == 0;
        // A view has three extra columns on its left, four on its right and a row above and below.
        // Its rows are therefore not adjacent in memory, and a vector read that used an element
        // beyond the view would pick up noise and change the result.
        Rect const block = as_view ? Rect{region.x - 3, region.y - 1, w + 7, h + 2} : region;
        Float_Matrix float_block(block);
        Byte_Matrix byte_block(block);
        for (int y = block.y; y <= block.last_y(); ++y)
            for (int x = block.x; x <= block.last_x(); ++x) {
                // The values run from -20 to 280, past the byte range at both ends, so a float
                // path that clamped to 0..255 would be noticed.
                float_block(y, x) = unit(rng) * 300.0f - 20.0f;
                byte_block(y, x) = static_cast<unsigned char>(rng());
            }
        Float_Matrix const in = as_view ? Float_Matrix(float_block, region) : float_block;
        Byte_Matrix const bytes = as_view ? Byte_Matrix(byte_block, region) : byte_block;
        float const angle = unit(rng) * 360.0f - 180.0f;
        Point const scale{0.2f + unit(rng) * 1.3f, 0.2f + unit(rng) * 1.3f};
        Point const centre{float(region.x) + unit(rng) * float(w), float(region.y) + unit(rng) * float(h)};
        // Widths from 1 to 29 include windows too narrow for a full vector step and ones that end
        // in a remainder.
        Rect const window{int(rng() % 5) - 2, int(rng() % 5) - 2, 1 + int(rng() % 29), 1 + int(rng() % 23)};
        Point const target{unit(rng) * 30.0f - 5.0f, unit(rng) * 30.0f - 5.0f};
        std::string const what = "round " + std::to_string(round);

        Float_Matrix scalar(window), vector(window);
        Byte_Matrix byte_scalar(window), byte_vector(window);
        // The switch is not part of the scaler and stays set until the next call, so it must be
        // changed between the two pairs of calls; otherwise a path would be compared with itself.
        // Each round ends with it on, which is how later tests in the same process find it.
        set_rotation_vector_path(false);
        scaler.rotate_and_scale(in, centre, angle, scale, target, scalar);
        scaler.rotate_and_scale(bytes, centre, angle, scale, target, byte_scalar);
        set_rotation_vector_path(true);
        scaler.rotate_and_scale(in, centre, angle, scale, target, vector);
        scaler.rotate_and_scale(bytes, centre, angle, scale, target, byte_vector);
        expect_same_matrix(scalar, vector, what);
        expect_same_matrix(byte_scalar, byte_vector, what + " 8-bit");
    }
}

TEST(ImageScaler, RotateAndScaleRefusesArgumentsBeforeWriting) {
    Image_Scaler const scaler(2, 1);
    Float_Matrix const in = smooth_image({0, 0, 16, 16}, 5);
    float const huge = std::numeric_limits<float>::max();
    struct bad_case {
        Point centre;
        float angle;
        Point scale;
        Point target;
        char const* what;
    };
    // Finite arguments can be refused too. The two huge scales each pass a finiteness test, but
    // their float sum is infinite. With 1e-12, a step of one output pixel is 1e12 source pixels.
    // With 1e-9, about 29 doublings are needed to reach a half; growing by 2x + 3 each time, the
    // last position 3 would become 6 * 2^29 - 3, about 3.2e9, above the 32-bit limit of about
    // 2.1e9.
    bad_case const cases[] = {
        {{8, 8}, 0, {0, 1}, {0, 0}, "zero scale"},
        {{8, 8}, 0, {-1, 1}, {0, 0}, "negative scale"},
        {{8, 8}, 0, {nan_value, 1}, {0, 0}, "scale not a number"},
        {{8, 8}, 0, {1, infinity}, {0, 0}, "infinite scale"},
        {{8, 8}, 0, {huge, huge}, {0, 0}, "mean scale overflows"},
        {{nan_value, 8}, 0, {1, 1}, {0, 0}, "centre not a number"},
        {{8, 8}, 0, {1, 1}, {infinity, 0}, "infinite target"},
        {{8, 8}, nan_value, {1, 1}, {0, 0}, "angle not a number"},
        {{8, 8}, 0, {1e-12f, 1e-12f}, {0, 0}, "scale too small for the coordinate range"},
        {{8, 8}, 0, {1e-9f, 1e-9f}, {0, 0}, "supersampled region beyond 32 bits"},
    };
    for (bad_case const& c : cases) {
        Float_Matrix out = filled({0, 0, 4, 4}, -3.0f);
        Byte_Matrix byte_out(Rect{0, 0, 4, 4});
        // One known element is enough as a marker here: it must still be 9 after the refusal. The
        // input bytes below need no values, as the call is expected to fail on its arguments.
        byte_out(0, 0) = 9;
        raised r = raised_by([&] { scaler.rotate_and_scale(in, c.centre, c.angle, c.scale, c.target, out); });
        EXPECT_EQ(r.code, ERR_UNIMPLEMENTED) << c.what;
        EXPECT_TRUE(r.names("rotate_and_scale")) << c.what << ": " << r.message;
        EXPECT_EQ(out(0, 0), -3.0f) << c.what << ": nothing is written";
        Byte_Matrix bytes(Rect{0, 0, 16, 16});
        r = raised_by(
            [&] { scaler.rotate_and_scale(bytes, c.centre, c.angle, c.scale, c.target, byte_out); });
        EXPECT_EQ(r.code, ERR_UNIMPLEMENTED) << "8-bit " << c.what;
        EXPECT_EQ(int(byte_out(0, 0)), 9) << "8-bit " << c.what;
    }
}

TEST(ImageScaler, SameBitsWithOneTwoAndFourThreads) {
    Image_Scaler const scaler(2, 1);
    Rect const region{-20, 7, 150, 120};
    Float_Matrix const in = smooth_image(region, 6);
    Byte_Matrix const bytes = smooth_bytes(region, 6);
    expect_thread_independent<float>([&] { return Matrix<float>(scaler.scale(in, 0.8409f)); }, "scale");
    // At scale 0.3 the window's corners lie about 104 source pixels from the centre, so part of
    // the window falls outside the input, and the fill value is covered as well as interpolation.
    for (float s : {1.0f, 0.3f}) {
        expect_thread_independent<float>(
            [&] {
                // The output is created inside the lambda, so each thread count writes a matrix of
                // its own and no result can carry over from an earlier run.
                Float_Matrix out(Rect{0, 0, 48, 40});
                scaler.rotate_and_scale(in, Point{50, 60}, 30.0f, Point{s, s}, Point{24, 20}, out);
                return Matrix<float>(out);
            },
            "rotate_and_scale");
        expect_thread_independent<unsigned char>(
            [&] {
                Byte_Matrix out(Rect{0, 0, 48, 40});
                scaler.rotate_and_scale(bytes, Point{50, 60}, 30.0f, Point{s, s}, Point{24, 20}, out);
                return Matrix<unsigned char>(out);
            },
            "8-bit rotate_and_scale");
    }
}

// ---- scipy references (tools/visimark/resample_reference.py) ----

struct reference_region {
    // This is where the reference samples lie. When halvings is not 0 it is the larger, finer
    // region before halving, not the output window.
    Rect region;
    int halvings = 0;
};

// A search instead of a parser, enough for flat integer values: it finds the first quoted key and
// reads the number after the next colon. From "x": -3, "y": 2 it gets -3, because stoi skips the
// blank and stops at the comma. The quotes keep "x" from matching inside a longer key. A missing
// key gives 0.
int json_int(std::string const& text, char const* key) {
    std::size_t const at = text.find(std::string("\"") + key + "\"");
    if (at == std::string::npos) return 0;
    return std::stoi(text.substr(text.find(':', at) + 1));
}

reference_region read_region(std::string const& json_path) {
    std::ifstream in(json_path);
    // The extra parentheses around the first iterator are needed; without them the line would
    // declare a function. A file that cannot be opened gives an empty text and so an all-zero
    // region.
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return reference_region{
        Rect{json_int(text, "x"), json_int(text, "y"), json_int(text, "width"), json_int(text, "height")},
        json_int(text, "halvings")};
}

class Scipy : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's files.
        // Tests within one process share the name, which works because they run in turn and
        // TearDown removes the directory after each.
        dir_ = (fs::temp_directory_path() / ("vmk_resample_" + std::to_string(::getpid()))).string();
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(std::string const& name) const { return dir_ + "/" + name; }

    // Runs every queued job in one interpreter.
    void run(std::vector<std::string> const& jobs) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the interpreter starts reading. A named stream would have to be closed explicitly
        // first.
        std::ofstream(path("jobs.txt")) << [&] {
            std::string all;
            for (std::string const& j : jobs)
                all += j + "\n";
            return all;
        }();
        std::string const command = "/usr/bin/python3 " + std::string(VL_SOURCE_DIR) +
                                    "/tools/visimark/resample_reference.py batch " + path("jobs.txt");
        // ASSERT_EQ returns from the function it stands in, which must therefore return void; it
        // ends run and not the test that called it.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::string dir_;
};

// Nine significant digits bring a float back unchanged, so the reference works with the very same
// factor. 0.51f is written as 0.50999999, where std::to_string would give 0.510000, a different
// value.
std::string number(float v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", double(v));
    return text;
}

// Results are computed and jobs queued for all cases first, then one interpreter run produces the
// references, and the comparison follows. This avoids starting Python and loading scipy once per
// case.
TEST_F(Scipy, ScaleMatchesMapCoordinates) {
    Image_Scaler const scaler(2, 1);
    Rect const origins[] = {{0, 0, 70, 60}, {13, 9, 64, 57}, {-31, -20, 66, 61}};
    float const factors[] = {0.51f, float(std::pow(2.0, -0.25)), 1.19f, 1.9f};
    std::vector<std::string> jobs;
    struct expected_case {
        std::string name;
        Float_Matrix result;
    };
    std::vector<expected_case> cases;
    for (int o = 0; o < 3; ++o) {
        Float_Matrix const in = smooth_image(origins[o], 40 + o);
        std::string const image = path("scale_in_" + std::to_string(o) + ".npy");
        npy::save(image, in);
        for (int f = 0; f < 4; ++f) {
            Float_Matrix const out = scaler.scale(in, factors[f]);
            std::string const name = path("scale_" + std::to_string(o) + "_" + std::to_string(f));
            Rect const r = out.get_rect();
            // An .npy file stores a shape but no position, so the job line carries the input's
            // origin and the output region. The field order is a contract with the script, and the
            // literal 1 repeats the scaler's second argument.
            jobs.push_back("scale " + image + " " + std::to_string(origins[o].x) + " " +
                           std::to_string(origins[o].y) + " " + name + " " + number(factors[f]) + " 1 " +
                           std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) +
                           " " + std::to_string(r.height));
            cases.push_back({name, out});
        }
    }
    run(jobs);
    for (expected_case const& c : cases) {
        reference_region const ref = read_region(c.name + ".json");
        // The region has to agree before any element is read, because the loaded matrix is indexed
        // by the reference's coordinates and the result by its own.
        ASSERT_EQ(ref.region, c.result.get_rect()) << c.name;
        Matrix<double> const expected = npy::load_doubles(c.name + ".npy", ref.region);
        // The count rises for each element beyond the tolerance, but just the first five are
        // reported, so that a wholly wrong image does not flood the log.
        int failures = 0;
        for (int y = expected.y_start(); y <= expected.y_end(); ++y)
            for (int x = expected.x_start(); x <= expected.x_end(); ++x)
                if (std::fabs(expected(y, x) - c.result(y, x)) > 1e-3 && failures++ < 5)
                    ADD_FAILURE() << c.name << " " << where(y, x) << ": scipy " << expected(y, x) << ", got "
                                  << c.result(y, x);
    }
}

// Halves a double reference with the tested float halving: the rotated window's halvings are compared
// against the reference taken on the supersampled region.
Float_Matrix to_float(Matrix<double> const& m) {
    // The region is kept along with the values, since halving works on absolute even positions:
    // the same samples at a start shifted by one would give other results.
    Float_Matrix f(m.get_rect());
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x)
            f(y, x) = float(m(y, x));
    return f;
}

// A half-resolution position depends on the 5 x 5 fine positions around its even position.
Matrix<double> spread_near(Matrix<double> const& near) {
    // Nonzero marks stay attached to everything they influence. A mark at fine column 7 reaches
    // half columns 3 (which reads 4..8) and 4 (6..10); one at column 8 reaches 3, 4 and 5.
    Matrix<double> half(Image_Scaler::downsampled_region(near.get_rect()));
    for (int y = half.y_start(); y <= half.y_end(); ++y)
        for (int x = half.x_start(); x <= half.x_end(); ++x) {
            double any = 0;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    int const fy = 2 * y + dy, fx = 2 * x + dx;
                    // At the border some of the 25 positions do not exist and are skipped, so
                    // missing neighbours add no mark.
                    if (fy >= near.y_start() && fy <= near.y_end() && fx >= near.x_start() &&
                        fx <= near.x_end())
                        any = std::max(any, near(fy, fx));
                }
            half(y, x) = any;
        }
    return half;
}

TEST_F(Scipy, RotateAndScaleMatchesMapCoordinates) {
    Image_Scaler const scaler(2, 1);
    Rect const origins[] = {{0, 0, 90, 80}, {17, 5, 84, 77}, {-40, -33, 88, 80}};
    float const angles[] = {0.0f, 17.0f, -90.0f, 135.0f};
    float const scales[] = {1.0f, 0.6f, 0.3f, 0.1f};
    Rect const window{-3, 2, 26, 22};
    Point const target{10.5f, 12.25f};
    struct rotated_case {
        std::string name;
        Float_Matrix result;
        Byte_Matrix byte_result;
        Byte_Matrix byte_input;
        int halvings_expected;
    };
    std::vector<rotated_case> cases;
    std::vector<std::string> jobs;
    for (int o = 0; o < 3; ++o) {
        Float_Matrix const in = smooth_image(origins[o], 60 + o);
        Byte_Matrix const bytes = smooth_bytes(origins[o], 60 + o);
        std::string const image = path("rot_in_" + std::to_string(o) + ".npy");
        std::string const byte_image = path("rot_bytes_" + std::to_string(o) + ".npy");
        npy::save(image, in);
        npy::save(byte_image, bytes);
        Point const centre{origins[o].x + 41.3f, origins[o].y + 37.8f};
        for (float angle : angles)
            for (float s : scales) {
                // The vertical scale is a tenth larger than the horizontal one, so exchanged axes,
                // or a single scale used for both, would show in the comparison.
                Point const scale{s, s * 1.1f};
                Float_Matrix out(window);
                Byte_Matrix byte_out(window);
                scaler.rotate_and_scale(in, centre, angle, scale, target, out);
                scaler.rotate_and_scale(bytes, centre, angle, scale, target, byte_out);
                // The number of cases so far serves as the file name. It is unique because each
                // pass appends one case at its end; the float and byte references of a case differ
                // by the "_bytes" suffix.
                std::string const name = path("rot_" + std::to_string(cases.size()));
                std::string const args =
                    " " + std::to_string(origins[o].x) + " " + std::to_string(origins[o].y) + " ";
                std::string const params = " " + number(centre.x) + " " + number(centre.y) + " " +
                                           number(angle) + " " + number(scale.x) + " " + number(scale.y) +
                                           " " + number(target.x) + " " + number(target.y) + " " +
                                           std::to_string(window.x) + " " + std::to_string(window.y) + " " +
                                           std::to_string(window.width) + " " + std::to_string(window.height);
                jobs.push_back("rotate " + image + args + name + params);
                jobs.push_back("rotate " + byte_image + args + name + "_bytes" + params);
                cases.push_back({name, out, byte_out, bytes, 0});
            }
    }
    run(jobs);
    Filter_5 const halving(2);
    for (rotated_case const& c : cases) {
        reference_region const ref = read_region(c.name + ".json");
        Matrix<double> reference = npy::load_doubles(c.name + ".npy", ref.region);
        Matrix<double> near = npy::load_doubles(c.name + "_near.npy", ref.region);
        Float_Matrix expected = to_float(reference);
        // Values and marks are halved in step, so they keep covering the same region and can both
        // be indexed with the window's coordinates afterwards.
        for (int i = 0; i < ref.halvings; ++i) {
            Float_Matrix half(Image_Scaler::downsampled_region(expected.get_rect()));
            halving.downsample_apply(expected, half);
            expected = half;
            near = spread_near(near);
        }
        int failures = 0, interpolated = 0;
        for (int y = window.y; y <= window.last_y(); ++y)
            for (int x = window.x; x <= window.last_x(); ++x) {
                // Elements with a nonzero mark are left out of both the comparison and the count
                // below.
                if (near(y, x) != 0) continue;
                interpolated += expected(y, x) != 127.0f;
                if (std::fabs(expected(y, x) - c.result(y, x)) > 0.02f && failures++ < 5)
                    ADD_FAILURE() << c.name << " (" << ref.halvings << " halvings) " << where(y, x)
                                  << ": scipy " << expected(y, x) << ", got " << c.result(y, x);
            }
        // The window has 26 * 22 = 572 elements, so more than 143 must be compared against
        // something other than the fill value. Without this, a reference made up of fill or marked
        // elements would pass without testing interpolation.
        EXPECT_GT(interpolated, window.width * window.height / 4)
            << c.name << ": the window lies mostly inside";

        // The byte references are compared just for cases without halving, where they lie directly
        // on the window.
        if (ref.halvings != 0) continue;
        // The 8-bit form truncates the interpolated value: the floor of the float64 reference, give or take
        // one only where that value lies within 1e-3 of a whole number.
        reference_region const byte_ref = read_region(c.name + "_bytes.json");
        Matrix<double> const byte_reference = npy::load_doubles(c.name + "_bytes.npy", byte_ref.region);
        Matrix<double> const byte_near = npy::load_doubles(c.name + "_bytes_near.npy", byte_ref.region);
        failures = 0;
        for (int y = window.y; y <= window.last_y(); ++y)
            for (int x = window.x; x <= window.last_x(); ++x) {
                double const v = byte_reference(y, x);
                int const floor_value = int(std::floor(v));
                int const got = c.byte_result(y, x);
                // For v = 99.9996 the floor is 99, yet float rounding may reach 100, so both are
                // accepted. For v = 99.5 it must be 99, which would expose rounding to nearest in
                // place of truncation.
                bool const near_whole = std::fabs(v - std::round(v)) < 1e-3;
                bool const ok = got == floor_value || (near_whole && std::abs(got - floor_value) <= 1);
                if (byte_near(y, x) == 0 && !ok && failures++ < 5)
                    ADD_FAILURE() << c.name << " 8-bit " << where(y, x) << ": scipy " << v << ", got " << got;
            }
    }
}

} // namespace
