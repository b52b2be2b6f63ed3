// Images: lazily built representations, their flags, the conversions and their failures.

#include <cstring>
#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/types/image.hpp"

namespace {

// Fills a plane with seed + 7 * row + 3 * column, kept to the low 8 bits. Row and column are the
// region's own coordinates, not offsets from its corner, so tests can work out a sample directly:
// seed 0 at row 3, column 2 gives 27.
Byte_Matrix byte_plane(Rect_Generic<int> region, int seed) {
    Byte_Matrix m(region);
    // y_end() and x_end() are the last valid indices, hence the <= in both loops.
    for (int r = m.y_start(); r <= m.y_end(); ++r)
        for (int c = m.x_start(); c <= m.x_end(); ++c)
            m(r, c) = static_cast<unsigned char>(seed + 7 * r + 3 * c);
    return m;
}

// The planes get seeds 0, 40, 80, so they differ at the same position and a mixed-up plane order
// is noticed. The constructor argument only reserves room; the planes are counted as they are
// appended.
Image::byte_channel_list byte_list(int planes, Rect_Generic<int> region) {
    Image::byte_channel_list list(planes);
    for (int p = 0; p < planes; ++p)
        list.append(byte_plane(region, 40 * p));
    return list;
}

// Expected validity flags, indexed by the colour space value: 0 is GRAY, 1 is RGB, 2 is YUV.
// Members left out of an initializer are false, so a test names only the flags it expects to be
// set.
struct flags {
    bool byte[3];
    bool fl[3];
};

// Checks all six flags, so a representation built as an unexpected side effect fails the test just
// like a missing one.
void expect_flags(Image const& image, flags const& want, std::string const& where) {
    for (int cs = 0; cs < 3; ++cs) {
        EXPECT_EQ(image.is_byte_valid(Color_Space(cs)), want.byte[cs]) << where << ": byte flag of " << cs;
        EXPECT_EQ(image.is_float_valid(Color_Space(cs)), want.fl[cs]) << where << ": float flag of " << cs;
    }
}

// Passes only if the call raises an Exception with this code whose message names the given
// function. Matching "in function name()" separates a failure in the intended place from one with
// the same code raised elsewhere.
void expect_raises(auto&& call, int code, std::string const& function, std::string const& where) {
    try {
        call();
        ADD_FAILURE() << where << ": expected error code " << code << ", nothing was raised";
    } catch (Exception const& e) {
        EXPECT_EQ(e.code(), code) << where << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find("in function " + function + "()"), std::string::npos)
            << where << ": " << e.what();
    }
}

TEST(Image, the_primary_list_is_handed_back_itself_and_sets_no_other_flag) {
    for (Color_Space cs : {GRAY, RGB, YUV}) {
        Image::byte_channel_list list = byte_list(Image::num_channels(cs), {0, 0, 4, 3});
        auto image = Image::from_byte_channels(list, cs);
        Image::byte_channel_list got = image->get_byte_channels(cs);
        // Equal buffers mean that the image hands out the list it was given, not a copy with equal
        // contents.
        EXPECT_EQ(got.buffer(), list.buffer()) << "colour space " << cs;
        flags want{};
        want.byte[cs] = true;
        expect_flags(*image, want, "after get_byte_channels of the primary");
    }
}

TEST(Image, float_gray_of_a_byte_yuv_image_is_the_y_plane) {
    Image::byte_channel_list list = byte_list(3, {0, 0, 5, 4});
    auto image = Image::from_byte_channels(list, YUV);
    Image::channel_list gray = image->get_float_channels(GRAY);
    // This has to be an ASSERT, because the loop below indexes plane 0 and must not run on an
    // empty list.
    ASSERT_EQ(gray.count(), 1);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(gray[0](r, c), float(list[0](r, c))) << "at (" << c << ", " << r << ")";
    // Three flags are set: byte YUV is the primary, float gray was asked for, and byte gray was
    // built on the way as the step between them.
    expect_flags(*image, flags{{true, false, true}, {true, false, false}}, "after float gray");
    // The Y plane is shared by the gray byte list, not copied.
    EXPECT_EQ(image->get_byte_channels(GRAY)[0].data(), list[0].data());
    // A second request hands out the same planes.
    EXPECT_EQ(image->get_float_channels(GRAY).buffer(), gray.buffer());
}

TEST(Image, gray_to_yuv_adds_one_shared_plane_of_128s_over_the_gray_region) {
    // Columns 8 to 13 and rows 4 to 6; a plane of 128s built at the origin would fail the
    // rectangle check below.
    Rect_Generic<int> const region{8, 4, 6, 3};
    Image::byte_channel_list list = byte_list(1, region);
    auto image = Image::from_byte_channels(list, GRAY);
    Image::byte_channel_list yuv = image->get_byte_channels(YUV);
    ASSERT_EQ(yuv.count(), 3);
    EXPECT_EQ(yuv[0].data(), list[0].data());
    // U and V are one and the same plane, so writing through either of them would change both.
    EXPECT_EQ(yuv[1].data(), yuv[2].data());
    EXPECT_EQ(yuv[1].get_rect(), region);
    EXPECT_EQ(yuv[1].stride(), region.width);
    for (int r = region.y; r <= region.last_y(); ++r)
        for (int c = region.x; c <= region.last_x(); ++c)
            EXPECT_EQ(yuv[1](r, c), 128) << "at (" << c << ", " << r << ")";
}

TEST(Image, float_to_byte_clamps_and_rounds) {
    // The inputs lie around the rounding and clamping limits. A half goes up, so 0.5 gives 1 where
    // rounding to even would give 0; -3 and 300 are held at 0 and 255.
    struct {
        float in;
        int out;
    } const cases[] = {{-3.0f, 0},    {0.09f, 0},     {0.1f, 0},     {0.49f, 0},   {0.5f, 1},
                       {254.4f, 254}, {254.89f, 255}, {254.9f, 255}, {300.0f, 255}};
    int const n = int(std::size(cases));
    Float_Matrix plane(n, 1);
    for (int i = 0; i < n; ++i)
        plane(0, i) = cases[i].in;
    auto image = Image::from_float_matrix(plane);
    // The image uses the caller's float plane directly, so the two share their samples.
    EXPECT_EQ(image->get_float_channels(GRAY)[0].data(), plane.data());
    Byte_Matrix bytes = image->get_byte_channels(GRAY)[0];
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(int(bytes(0, i)), cases[i].out) << "float " << cases[i].in;
    // Float gray is the primary here and byte gray is derived from it; no other colour space is
    // touched.
    expect_flags(*image, flags{{true, false, false}, {true, false, false}}, "after byte gray of float gray");
}

TEST(Image, conversions_from_or_to_rgb_fail_in_color_convert) {
    auto rgb = Image::from_byte_channels(byte_list(3, {0, 0, 2, 2}), RGB);
    auto gray = Image::from_byte_channels(byte_list(1, {0, 0, 2, 2}), GRAY);
    auto yuv = Image::from_byte_channels(byte_list(3, {0, 0, 2, 2}), YUV);
    // Both the byte and the float getters are tried, in both directions, and all four must end in
    // color_convert.
    expect_raises([&] { rgb->get_byte_channels(GRAY); }, ERR_UNIMPLEMENTED, "color_convert", "RGB to GRAY");
    expect_raises([&] { rgb->get_float_channels(YUV); }, ERR_UNIMPLEMENTED, "color_convert", "RGB to YUV");
    expect_raises([&] { gray->get_byte_channels(RGB); }, ERR_UNIMPLEMENTED, "color_convert", "GRAY to RGB");
    expect_raises([&] { yuv->get_float_channels(RGB); }, ERR_UNIMPLEMENTED, "color_convert", "YUV to RGB");
    // A failed preparation leaves its flag clear; the image still answers with its own planes.
    expect_flags(*rgb, flags{{false, true, false}, {}}, "RGB image after failures");
    EXPECT_EQ(rgb->get_byte_channels(RGB).count(), 3);
    // Going from byte to float inside RGB changes only the sample type and needs no colour
    // conversion, so it works even after the failures above.
    EXPECT_EQ(rgb->get_float_channels(RGB).count(), 3);
}

TEST(Image, num_channels_and_unknown_colour_spaces) {
    EXPECT_EQ(Image::num_channels(GRAY), 1);
    EXPECT_EQ(Image::num_channels(RGB), 3);
    EXPECT_EQ(Image::num_channels(YUV), 3);
    // The valid values are 0 to 2, so 3 and -1 are the nearest ones outside on either side.
    for (int bad : {3, -1})
        expect_raises([&] { Image::num_channels(bad); }, ERR_UNIMPLEMENTED, "num_channels",
                      "num_channels of " + std::to_string(bad));
    EXPECT_STREQ(color_space_name(GRAY), "GRAY");
    EXPECT_STREQ(color_space_name(RGB), "RGB");
    EXPECT_STREQ(color_space_name(YUV), "YUV");
    // Unlike num_channels, the name lookup does not raise on an unknown value, so it can be used
    // while building an error message.
    EXPECT_STREQ(color_space_name(7), "unknown");
}

TEST(Image, extents_of_planes_that_start_away_from_the_origin) {
    auto image = Image::from_byte_channels(byte_list(1, {8, 4, 10, 6}), GRAY);
    EXPECT_EQ(image->get_rect(), (Rect_Generic<int>{8, 4, 10, 6}));
    EXPECT_EQ(image->width(), 10);
    EXPECT_EQ(image->height(), 6);
    // With only a float plane present, the extents have to come from that plane.
    auto from_float = Image::from_float_matrix(Float_Matrix(Rect_Generic<int>{3, 2, 5, 7}));
    EXPECT_EQ(from_float->get_rect(), (Rect_Generic<int>{3, 2, 5, 7}));
}

TEST(Image, invalidate_derived_rebuilds_on_the_next_request) {
    auto image = Image::from_byte_channels(byte_list(1, {0, 0, 3, 3}), GRAY);
    Image::channel_list first = image->get_float_channels(YUV);
    image->invalidate_derived();
    // Only the primary survives; byte gray is what everything else is rebuilt from.
    expect_flags(*image, flags{{true, false, false}, {}}, "after invalidate_derived");
    Image::channel_list second = image->get_float_channels(YUV);
    // The first list is still held here, so its storage cannot be reused for the second one.
    // Different addresses therefore prove a new build.
    EXPECT_NE(first.buffer(), second.buffer());
    EXPECT_EQ(second[1](2, 2), 128.0f);
}

// One image asked for the same missing representation by two threads at once (a handle submitted twice):
// it is built once, under the image's lock, and both get the same planes. Without the lock the two builds
// race on the image's lists (the sanitizer build reports it, or the threads get different planes).
TEST(Image, two_threads_asking_at_once_get_one_built_representation) {
    // A representation is built once per image, so every round needs a fresh image to give the
    // threads another chance to collide.
    for (int round = 0; round < 50; ++round) {
        boost::shared_ptr<Image> const image =
            Image::from_byte_channels(byte_list(1, Rect_Generic<int>{0, 0, 16, 12}), GRAY);
        // Neither thread passes the latch until both have arrived, which makes the two requests
        // overlap as closely as possible.
        std::latch start(2);
        Image::channel_list got[2];
        // Each thread writes only its own element of got, so the array needs no lock; the image is
        // the one object they contend for.
        auto ask = [&](int k) {
            start.arrive_and_wait();
            got[k] = image->get_float_channels(YUV);
        };
        std::thread other(ask, 1);
        ask(0);
        // Joining first makes the other thread's result complete and visible before the checks
        // read it.
        other.join();
        ASSERT_EQ(got[0].count(), 3) << "round " << round;
        ASSERT_EQ(got[1].count(), 3) << "round " << round;
        // Both results are still held, so two separate builds would have to show different plane
        // addresses.
        for (int p = 0; p < 3; ++p)
            ASSERT_EQ(got[0][p].data(), got[1][p].data()) << "round " << round << ", plane " << p;
        // Plane 0 has seed 0, so row 3, column 2 holds 21 + 6 = 27.
        EXPECT_EQ(got[0][0](3, 2), float(static_cast<unsigned char>(7 * 3 + 3 * 2)));
    }
}

} // namespace
