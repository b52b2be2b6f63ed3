// Separable filters, the five-tap Gaussian with its vector passes, halving and common-region copies.

#include <algorithm>
#include <random>
#include <cmath>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/image_transformation/filter/filter.hpp"
#include "core/image_transformation/filter/filter_5.hpp"
#include "core/image_transformation/tests/test_images.hpp"

namespace {

using namespace test_images;

// Regions at positive, zero and negative origins.
Rect const origins[] = {{0, 0, 37, 29}, {5, 3, 40, 31}, {-7, -12, 33, 26}};

// Kernel 0 must hand back its input over the whole region, while kernel 2 may change only elements
// whose five taps fit in both directions. The three origins, one of them negative, show that
// nothing relies on coordinates starting at 0.
TEST(Filter, Filter5IdentityAndTwoElementBorder) {
    for (Rect const& region : origins) {
        Float_Matrix const in = smooth_image(region, 1);
        Float_Matrix identity(region);
        Filter_5(0).apply(in, identity);
        expect_same_matrix<float>(in, identity, "kernel 0 reproduces its input");

        Float_Matrix out(region);
        Filter_5(2).apply(in, out);
        // The taps reach two elements to each side, so columns 0 to 36 leave 2 to 34 inside, and
        // rows 0 to 28 leave 2 to 26.
        Rect const inner = Rect::shrink(region, 2, 2, -2, -2);
        for (int y = region.y; y <= region.last_y(); ++y)
            for (int x = region.x; x <= region.last_x(); ++x) {
                bool const border = !Rect::contains(inner, Rect{x, y, 1, 1}, false);
                if (border)
                    EXPECT_EQ(out(y, x), in(y, x)) << "the border keeps the input " << where(y, x);
                else
                    EXPECT_NE(out(y, x), in(y, x)) << "inside is filtered " << where(y, x);
            }
    }
}

TEST(Filter, InputNarrowerThanTheTaps) {
    struct narrow_case {
        Rect region;
        char const* what;
    };
    // Five taps use up four elements of each extent, so four columns leave a supported width of 0
    // and a single element leaves -3. Code that loops over the supported region has to accept zero
    // and negative sizes.
    narrow_case const cases[] = {
        {{3, 2, 4, 9}, "four columns"},
        {{-3, 2, 9, 4}, "four rows"},
        {{0, 0, 1, 1}, "one element"},
        {{0, 0, 2, 3}, "two by three"},
    };
    for (narrow_case const& c : cases) {
        Filter_5 const f(3);
        EXPECT_TRUE(f.supported_region(c.region, FILTER_BOTH).width <= 0 ||
                    f.supported_region(c.region, FILTER_BOTH).height <= 0)
            << c.what;
        Float_Matrix const in = smooth_image(c.region, 2);
        Float_Matrix out = filled(c.region, -1.0f);
        f.apply(in, out);
        expect_same_matrix<float>(in, out, std::string(c.what) + ": copied unfiltered");

        // With every tap at 1 the filter has no special kernel to fall back on. The output matrix
        // still holds the input copied by the previous apply, so the 0 checked below has to come
        // from the fill mode.
        Filter zero(-2, 2, UNSUPPORTED_ZERO, FILTER_BOTH);
        for (int k = -2; k <= 2; ++k)
            zero[k] = 1.0f;
        zero.apply(in, out);
        EXPECT_EQ(out(c.region.y, c.region.x), 0.0f) << c.what;
        Float_Matrix const half_in = in;
        // The halved matrix holds the even positions of the region in halved coordinates: columns
        // 3 to 6 contain 4 and 6, which become 2 and 3. No sample has all its taps here, so each
        // one is a plain copy of the input at twice its position.
        Float_Matrix half(Rect::subsample(c.region, 0, 0));
        f.downsample_apply(half_in, half);
        for (int y = half.y_start(); y <= half.y_end(); ++y)
            for (int x = half.x_start(); x <= half.x_end(); ++x)
                EXPECT_EQ(half(y, x), in(2 * y, 2 * x)) << c.what << " halved " << where(y, x);
    }
}

TEST(Filter, NearestModeFillsCornersAndStrips) {
    Rect const region{0, 0, 12, 10};
    Float_Matrix const in = smooth_image(region, 3);
    // This uses the same coefficients as Filter_5(2), but the nearest mode fills the border from
    // filtered results instead of copying the input.
    Filter nearest(-2, 2, UNSUPPORTED_NEAREST, FILTER_BOTH);
    for (int k = -2; k <= 2; ++k)
        nearest[k] = filter_5_kernels[2][k + 2];
    Float_Matrix out(region);
    nearest.apply(in, out);
    // Twelve columns and ten rows lose two on each side, which leaves columns 2 to 9 and rows 2 to
    // 7. The checks below take their source positions from these limits.
    Rect const s = nearest.supported_region(region, FILTER_BOTH);
    ASSERT_EQ(s, (Rect{2, 2, 8, 6}));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            EXPECT_EQ(out(y, x), out(2, 2)) << "top-left corner " << where(y, x);
    for (int x = s.x; x <= s.last_x(); ++x)
        EXPECT_EQ(out(0, x), out(2, x)) << "top strip takes its column's first supported row";
    // The last supported element is row 7, column 9, so the far corner repeats that one.
    EXPECT_EQ(out(9, 11), out(7, 9)) << "bottom-right corner";
    EXPECT_EQ(out(4, 0), out(4, 2)) << "left strip takes its row's first supported column";
}

TEST(Filter, OutputBoundsAndUnsupportedModes) {
    // This range is lopsided: one tap before the element and two after it. The start moves by 1
    // and the extent shrinks by 3, so 10 x 8 becomes 7 x 5; a horizontal pass alone leaves the
    // rows as they are.
    Filter wavelet(-1, 2, UNSUPPORTED_OMIT, FILTER_BOTH);
    EXPECT_EQ(wavelet.output_bounds({0, 0, 10, 8}), (Rect{1, 1, 7, 5}));
    EXPECT_EQ(wavelet.output_bounds({0, 0, 10, 8}, FILTER_HORIZONTAL), (Rect{1, 0, 7, 8}));
    // Offsets 1 to 3 need nothing before the element, so the first row stays 0 and three rows are
    // lost at the end: 8 becomes 5.
    EXPECT_EQ(supported_region({0, 0, 10, 8}, FILTER_VERTICAL, {1, 3}), (Rect{0, 0, 10, 5}))
        << "a range wholly right of 0 moves only the far edge";
    // Filter_5 fills its border with the input, so its output covers the whole input region even
    // though only one column of this 5 x 6 region has all its taps.
    EXPECT_EQ(Filter_5(1).output_bounds({3, 4, 5, 6}), (Rect{3, 4, 5, 6}));

    Float_Matrix const in = smooth_image({0, 0, 8, 8}, 4);
    Float_Matrix out = filled({0, 0, 8, 8}, 42.0f);
    // Mode 7 is not a handled mode. The constructor accepts it, and the error comes only from the
    // methods that have to act on the mode.
    Filter bad_mode(-2, 2, 7, FILTER_BOTH);
    raised r = raised_by([&] { bad_mode.output_bounds({0, 0, 8, 8}); });
    EXPECT_EQ(r.code, ERR_UNIMPLEMENTED);
    EXPECT_TRUE(r.names("output_bounds")) << r.message;
    r = raised_by([&] { bad_mode.assign_unsupported_values(in, out, FILTER_BOTH); });
    EXPECT_EQ(r.code, ERR_UNIMPLEMENTED);
    EXPECT_TRUE(r.names("assign_unsupported_values")) << r.message;
    // The omit mode defines no border values, so asking for them is an error rather than a silent
    // no-op. The 42 in the output shows that both failed calls threw before writing.
    Filter omit(-2, 2, UNSUPPORTED_OMIT, FILTER_BOTH);
    EXPECT_EQ(raised_by([&] { omit.assign_unsupported_values(in, out, FILTER_BOTH); }).code,
              ERR_UNIMPLEMENTED);
    EXPECT_EQ(out(0, 0), 42.0f) << "nothing is written";

    EXPECT_EQ(raised_by([] { Filter_5 f(5); }).code, ERR_UNIMPLEMENTED) << "kernel index outside the table";
    Float_Matrix half(Rect::subsample({0, 0, 8, 8}, 0, 0));
    r = raised_by([&] { wavelet.downsample_apply(in, half); });
    EXPECT_EQ(r.code, ERR_UNIMPLEMENTED) << "halving reads five taps";
    EXPECT_TRUE(r.names("downsample_apply")) << r.message;
}

TEST(Filter, DownsampleApplyColumnsOneToTen) {
    // Columns 1 to 10 start at an odd position and end at an even one, so the kept columns are 2,
    // 4, 6, 8 and 10, stored as 1 to 5.
    Rect const region{1, 0, 10, 9};
    Float_Matrix const in = smooth_image(region, 5);
    Filter_5 const f(2);
    Float_Matrix half(Rect::subsample(region, 0, 0));
    ASSERT_EQ(half.get_rect(), (Rect{1, 0, 5, 5}));
    f.downsample_apply(in, half);
    Float_Matrix full(region);
    f.apply(in, full);
    for (int j = 0; j <= 4; ++j) {
        // All taps fit in full columns 3 to 8, so halved columns 2 to 4 (full 4, 6 and 8) are
        // filtered, while 1 and 5 (full 2 and 10) keep the input. In rows 0 and 4 the full result
        // is itself a copy, so the comparison holds there too.
        for (int i = 2; i <= 4; ++i)
            EXPECT_TRUE(same_bits(half(j, i), full(2 * j, 2 * i))) << "filtered column " << i << " row " << j;
        for (int i : {1, 5})
            EXPECT_EQ(half(j, i), in(2 * j, 2 * i)) << "copied column " << i << " row " << j;
    }
}

// Halving must give exactly what filtering everything and then keeping the even positions gives. A
// change to the order of the additions in one of the two paths can break this through rounding
// alone.
TEST(Filter, DownsampleEqualsApplyAtEvenPositionsBitForBit) {
    for (Rect const& region : origins)
        for (int k = 0; k < filter_5_kernel_count; ++k) {
            Float_Matrix const in = smooth_image(region, 10 + k);
            Filter_5 const f(k);
            Float_Matrix full(region);
            f.apply(in, full);
            Float_Matrix half(Rect::subsample(region, 0, 0));
            f.downsample_apply(in, half);
            Float_Matrix expected(half.get_rect());
            for (int y = half.y_start(); y <= half.y_end(); ++y)
                for (int x = half.x_start(); x <= half.x_end(); ++x)
                    expected(y, x) = full(2 * y, 2 * x);
            expect_same_matrix<float>(expected, half, "kernel " + std::to_string(k));
        }
}

// Each pass drops the fraction of its sum. A sum just short of 2 becomes 1 after the horizontal
// pass, and one just short of 1 becomes 0 after the vertical pass, so a uniform 2 ends as 0
// wherever it is filtered.
TEST(Filter, ByteHalvingTruncates) {
    Rect const region{0, 0, 12, 12};
    Byte_Matrix uniform(region);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x)
            uniform(y, x) = 2;
    Byte_Matrix half(Rect::subsample(region, 0, 0));
    Filter_5(2).downsample_apply(uniform, half);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            // Full positions 2 to 9 have all their taps; the even ones among them, 2 to 8, are
            // halved positions 1 to 4. The outer ring is copied and keeps its 2.
            bool const supported = x >= 1 && x <= 4 && y >= 1 && y <= 4;
            EXPECT_EQ(int(half(y, x)), supported ? 0 : 2) << where(y, x);
        }
}

// Each pass of the byte form against OpenCV's one-dimensional float filter of the previous pass,
// truncated toward zero. Sums within rounding of a whole number may truncate either way.
TEST(Filter, ByteHalvingMatchesOpenCv) {
    // Kernel 0 is left out because it yields whole numbers everywhere, which the check below would
    // treat as ambiguous and skip.
    for (Rect const& region : origins)
        for (int k = 1; k < filter_5_kernel_count; ++k) {
            Byte_Matrix const in = smooth_bytes(region, 20 + k);
            Byte_Matrix half(Rect::subsample(region, 0, 0));
            Filter_5(k).downsample_apply(in, half);

            cv::Mat src(in.height(), in.width(), CV_32F);
            for (int y = 0; y < in.height(); ++y)
                for (int x = 0; x < in.width(); ++x)
                    src.at<float>(y, x) = in(region.y + y, region.x + x);
            // cv::Mat takes a non-const pointer even for data that is only read; the filter call
            // does not write to its kernel.
            cv::Mat taps(1, 5, CV_32F, const_cast<float*>(filter_5_kernels[k]));
            cv::Mat one = cv::Mat::ones(1, 1, CV_32F);
            cv::Mat h, hv;
            // The 1 x 1 kernel of ones turns the separable filter into a single horizontal pass,
            // so that the result can be truncated before the vertical pass reads it.
            cv::sepFilter2D(src, h, CV_32F, taps, one, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
            auto const truncate = [](cv::Mat& m, cv::Mat& near_whole) {
                near_whole = cv::Mat::zeros(m.size(), CV_8U);
                for (int y = 0; y < m.rows; ++y)
                    for (int x = 0; x < m.cols; ++x) {
                        float& v = m.at<float>(y, x);
                        // The flag has to be set before the truncation removes the fraction. A sum
                        // of 2.99999 in one implementation and 3.00001 in the other truncates to 2
                        // and 3, though both are acceptable.
                        if (std::fabs(v - std::round(v)) < 1e-4f) near_whole.at<unsigned char>(y, x) = 1;
                        v = std::trunc(v);
                    }
            };
            cv::Mat h_near, hv_near;
            truncate(h, h_near);
            cv::sepFilter2D(h, hv, CV_32F, one, taps, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
            truncate(hv, hv_near);
            // A sample is ambiguous if its own vertical sum lies near a whole number, or if one of
            // the five horizontal results feeding it did, since that input may then differ by 1.
            auto const ambiguous_at = [&](int fy, int fx) {
                bool any = hv_near.at<unsigned char>(fy, fx) != 0;
                for (int dy = -2; dy <= 2; ++dy)
                    any = any || h_near.at<unsigned char>(fy + dy, fx) != 0;
                return any;
            };
            int differences = 0;
            for (int y = half.y_start() + 1; y <= half.y_end() - 1; ++y)
                for (int x = half.x_start() + 1; x <= half.x_end() - 1; ++x) {
                    // OpenCV counts from 0, so the region's origin is subtracted: with an origin
                    // of -7, halved column -2 is full column -4, which is matrix column 3.
                    int const fy = 2 * y - region.y, fx = 2 * x - region.x;
                    // This leaves out the copied border, and it also keeps the reads two rows up
                    // and down in ambiguous_at inside the matrix.
                    if (fy < 2 || fx < 2 || fy > region.height - 3 || fx > region.width - 3) continue;
                    int const expected = int(hv.at<float>(fy, fx));
                    bool const ambiguous = ambiguous_at(fy, fx);
                    // The counter advances only for real mismatches, so at most five are reported
                    // for each region and kernel.
                    if (int(half(y, x)) != expected && !ambiguous && differences++ < 5)
                        ADD_FAILURE() << "kernel " << k << " " << where(y, x) << ": expected " << expected
                                      << ", got " << int(half(y, x));
                }
        }
}

TEST(Filter, CopyCommonRegion) {
    Float_Matrix const src = filled({0, 0, 4, 4}, 1.0f);
    Float_Matrix dst = filled({10, 10, 4, 4}, 5.0f);
    copy_common_region(src, dst);
    expect_same_matrix<float>(filled({10, 10, 4, 4}, 5.0f), dst, "disjoint regions change nothing");

    // Source rows and columns 0 to 3 meet this matrix only in row 3, columns 2 and 3. Copying goes
    // by shared coordinates, not by position within each block.
    Float_Matrix overlap = filled({2, 3, 4, 4}, 5.0f);
    copy_common_region(src, overlap);
    for (int y = 3; y <= 6; ++y)
        for (int x = 2; x <= 5; ++x)
            EXPECT_EQ(overlap(y, x), (x <= 3 && y <= 3) ? 1.0f : 5.0f) << where(y, x);

    // These two regions share the single element (0, 0), which tests the smallest possible overlap
    // across negative coordinates.
    Byte_Matrix bytes_src(Rect{-2, -2, 3, 3}), bytes_dst(Rect{0, 0, 3, 3});
    for (int y = -2; y <= 0; ++y)
        for (int x = -2; x <= 0; ++x)
            bytes_src(y, x) = 9;
    for (int y = 0; y <= 2; ++y)
        for (int x = 0; x <= 2; ++x)
            bytes_dst(y, x) = 1;
    copy_common_region(bytes_src, bytes_dst);
    EXPECT_EQ(int(bytes_dst(0, 0)), 9);
    EXPECT_EQ(int(bytes_dst(0, 1)), 1);
    Byte_Matrix empty;
    copy_common_region(bytes_src, empty);
}

// The text form prints four decimals, so the taps shown are rounded and need not add up to exactly
// 1.
TEST(Filter, TextForm) {
    std::ostringstream os;
    os << Filter_5(1);
    EXPECT_EQ(os.str(), "range: [-2 -> 2], data: [0.0003, 0.1065, 0.7866, 0.1065, 0.0003]");
}

// Filter::apply of each Filter_5 against cv::sepFilter2D with the same five taps, on the supported region.
TEST(Filter, ApplyMatchesOpenCv) {
    for (Rect const& region : origins)
        for (int k = 0; k < filter_5_kernel_count; ++k) {
            Float_Matrix const in = smooth_image(region, 30 + k);
            Float_Matrix out(region);
            Filter_5(k).apply(in, out);
            cv::Mat taps(1, 5, CV_32F, const_cast<float*>(filter_5_kernels[k]));
            cv::Mat expected;
            // The replicated border differs from the copied one of Filter_5, but it reaches only
            // the outer two elements, which the loops below skip.
            cv::sepFilter2D(to_mat(in), expected, CV_32F, taps, taps.t(), cv::Point(-1, -1), 0,
                            cv::BORDER_REPLICATE);
            int failures = 0;
            for (int y = 2; y < region.height - 2; ++y)
                for (int x = 2; x < region.width - 2; ++x) {
                    float const e = expected.at<float>(y, x), g = out(region.y + y, region.x + x);
                    // The tolerance is relative with a floor: about 0.0002 for a value of 200, and
                    // 0.000001 for values below 1 in magnitude.
                    if (std::fabs(e - g) > 1e-6f * std::max(1.0f, std::fabs(e)) && failures++ < 5)
                        ADD_FAILURE() << "kernel " << k << " " << where(region.y + y, region.x + x)
                                      << ": OpenCV " << e << ", got " << g;
                }
        }
}

// The vector passes against the serial passes of a plain Filter with the same five coefficients, for
// widths 1 to 40 and every 16-byte alignment of the first output element.
TEST(Filter, VectorPassesEqualSerialPasses) {
    // Threads play no part here (they have their own test); one keeps the many small calls quick.
    int const threads = omp_get_max_threads();
    omp_set_num_threads(1);
    for (int k = 1; k < filter_5_kernel_count; ++k) {
        Filter_5 const vectorised(k);
        Filter plain(-2, 2, UNSUPPORTED_COPY_INPUT, FILTER_BOTH);
        for (int t = -2; t <= 2; ++t)
            plain[t] = vectorised[t];
        for (int width = 1; width <= 40; ++width) {
            // The input extends two elements beyond the output on every side, so each output
            // element has all its taps and the passes are compared without border handling.
            Rect const in_region{-2, -2, width + 4, 9};
            Float_Matrix const in = smooth_image(in_region, 100 + width);
            for (int shift = 0; shift < 4; ++shift) {
                Rect const out_region{0, 0, width, 5};
                // Rounding up to 16 bytes skips at most three floats and the shift adds at most
                // three more, so the twelve spare floats keep the view inside the vector.
                std::vector<float> a(4 + width * 5 + 8), b(a.size());
                float* const base_a = reinterpret_cast<float*>(
                    (reinterpret_cast<std::uintptr_t>(a.data()) + 15) & ~std::uintptr_t(15));
                float* const base_b = reinterpret_cast<float*>(
                    (reinterpret_cast<std::uintptr_t>(b.data()) + 15) & ~std::uintptr_t(15));
                Float_Matrix const va = Float_Matrix::view(base_a + shift, width, out_region);
                Float_Matrix const vb = Float_Matrix::view(base_b + shift, width, out_region);
                // Both passes read the original input rather than each other's output, so a
                // difference points to one pass. The stride equals the width, so widths that are
                // not multiples of 4 also change the alignment from row to row.
                vectorised.apply_horizontal(in, va);
                plain.Filter::apply_horizontal(in, vb);
                expect_same_matrix<float>(vb, va, "horizontal width " + std::to_string(width));
                vectorised.apply_vertical(in, va);
                plain.Filter::apply_vertical(in, vb);
                expect_same_matrix<float>(vb, va, "vertical width " + std::to_string(width));
            }
        }
    }
    omp_set_num_threads(threads);
}

// The eight-wide 8-bit halving steps against the four-wide ones, bit for bit: noise over the whole byte
// range, every kernel, widths around the steps' sizes, odd and negative origins and views into a wider
// block (every offset of the rows against the vector loads).
TEST(Filter, ByteHalvingEightWideEqualsFourWide) {
    int const threads = omp_get_max_threads();
    omp_set_num_threads(1);
    // The fixed seed gives the same sizes, origins and bytes on every run, so a failure can be
    // repeated.
    std::mt19937 rng(96);
    for (int k = 1; k < filter_5_kernel_count; ++k) {
        Filter_5 const f(k);
        // Steps of 3 from 1 to 61 reach every remainder modulo 8, so each possible length of
        // leftover after the eight-wide steps occurs.
        for (int width = 1; width <= 61; width += 3) {
            int const height = 5 + int(rng() % 14);
            Rect const region{int(rng() % 7) - 3, int(rng() % 7) - 3, width, height};
            int const pad = int(rng() % 5);
            // The padding makes the stride larger than the width, and it is filled with noise like
            // the rest of the block.
            Byte_Matrix block(Rect{region.x - pad, region.y, width + 2 * pad, height});
            for (int y = block.y_start(); y <= block.y_end(); ++y)
                for (int x = block.x_start(); x <= block.x_end(); ++x)
                    block(y, x) = static_cast<unsigned char>(rng());
            Byte_Matrix const in(block, region);
            Rect const half_region = Rect::subsample(region, 0, 0);
            Byte_Matrix four(half_region), eight(half_region);
            // The switch stays as last set, so it is set before each of the two calls; the final
            // call leaves the eight-wide path on for whatever runs next.
            set_byte_halving_vector_path(false);
            f.downsample_apply(in, four);
            set_byte_halving_vector_path(true);
            f.downsample_apply(in, eight);
            expect_same_matrix(four, eight, "kernel " + std::to_string(k) + " width " + std::to_string(width));
        }
    }
    omp_set_num_threads(threads);
}

TEST(Filter, SameBitsWithOneTwoAndFourThreads) {
    Rect const region{-5, 3, 97, 61};
    Float_Matrix const in = smooth_image(region, 7);
    Byte_Matrix const bytes = smooth_bytes(region, 8);
    Filter_5 const f(2);
    // Each run builds and returns its own output, so results from different thread counts never
    // share a matrix. The odd extents of 97 and 61 cannot be split evenly between two or four
    // threads.
    expect_thread_independent<float>(
        [&] {
            Float_Matrix out(region);
            f.apply(in, out);
            return out;
        },
        "apply");
    expect_thread_independent<float>(
        [&] {
            Float_Matrix out(Rect::subsample(region, 0, 0));
            f.downsample_apply(in, out);
            return out;
        },
        "float halving");
    expect_thread_independent<unsigned char>(
        [&] {
            Byte_Matrix out(Rect::subsample(region, 0, 0));
            f.downsample_apply(bytes, out);
            return out;
        },
        "byte halving");
}

} // namespace
