// Raw image records to and from images, and the PGM dump read back by PIL.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/types/image.hpp"
#include "core/types/image_raw_io.hpp"

namespace image_raw_io_test_cases {

namespace {

namespace fs = std::filesystem;

// Ties a raw record to a scope, so the pixel memory is freed even when an ASSERT leaves the test
// early. Do not copy an owner: both destructors would pass the same record to vmk_raw_image_free.
struct raw_owner {
    vmk_raw_image_type raw;
    explicit raw_owner(vmk_raw_image_type r) : raw(r) {}
    ~raw_owner() { vmk_raw_image_free(raw); }
};

// Flattens an Exception into one string, the code, a space and then the message, so a test can
// check the code as a prefix and search the rest for the function name. Exceptions of other types
// pass through to gtest.
std::string error_of(auto&& call) {
    try {
        call();
    } catch (Exception const& e) {
        return std::to_string(e.code()) + " " + e.what();
    }
    return "nothing raised";
}

TEST(Raw_Image_Read, layouts_become_planes) {
    // Code 0 with padded rows: the padding (0xEE) is never read.
    std::vector<unsigned char> gray = {1, 2, 3, 0xEE, 4, 5, 6, 0xEE};
    // The record's fields are data, width, height, bytes per line and layout code. Here a row has
    // 3 samples but takes 4 bytes, so row 1 starts at byte 4.
    auto g = image_raw_io::read_from_raw_image({gray.data(), 3, 2, 4, 0});
    ASSERT_EQ(g->color_space(), GRAY);
    Byte_Matrix gp = g->get_byte_channels(GRAY)[0];
    EXPECT_EQ(gp.get_rect(), (Rect_Generic<int>{0, 0, 3, 2}));
    std::vector<int> got;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            got.push_back(gp(r, c));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6}));

    // Code 4, 2 x 1: Y, U, V interleaved.
    std::vector<unsigned char> yuv = {10, 20, 30, 40, 50, 60};
    auto y = image_raw_io::read_from_raw_image({yuv.data(), 2, 1, 6, 4});
    ASSERT_EQ(y->color_space(), YUV);
    Image::byte_channel_list planes = y->get_byte_channels(YUV);
    // Sample x of plane p is byte 3 * x + p of the record: plane 1, column 1 is byte 4, which
    // holds 50.
    int const want[3][2] = {{10, 40}, {20, 50}, {30, 60}};
    for (int p = 0; p < 3; ++p)
        for (int x = 0; x < 2; ++x)
            EXPECT_EQ(planes[p](0, x), want[p][x]) << "plane " << p << " column " << x;
}

TEST(Raw_Image_Read, colour_layouts_are_read_through_a_converted_copy) {
    // Code 2 (B, G, R) with a padded row; a pure gray pixel gives Y = level, U = V = 128.
    std::vector<unsigned char> bgr = {90, 90, 90, 0, 0, 255, 7, 7, 7, 7};
    // The copy covers all ten bytes, so the later comparison also catches a write into the four
    // padding bytes.
    std::vector<unsigned char> const before = bgr;
    vmk_raw_image_type const raw{bgr.data(), 2, 1, 10, 2};
    auto image = image_raw_io::read_from_raw_image(raw);
    EXPECT_EQ(bgr, before) << "the caller's bytes changed";
    ASSERT_EQ(image->color_space(), YUV);
    Image::byte_channel_list planes = image->get_byte_channels(YUV);
    EXPECT_EQ(planes[0](0, 0), 90);
    EXPECT_EQ(planes[1](0, 0), 128);
    EXPECT_EQ(planes[2](0, 0), 128);
    // Pure red: Y = 76, Cb = 85, Cr = 255 (JPEG's full-range formulas, rounded).
    EXPECT_EQ(planes[0](0, 1), 76);
    // Cb of pure red is 128 - 0.1687 x 255 = 84.97, which rounds to 85.
    EXPECT_EQ(planes[1](0, 1), 85);
    // Cr comes to 128 + 0.5 x 255 = 255.5. It has to stop at 255, since rounding up to 256 would
    // wrap to 0 in a byte.
    EXPECT_EQ(planes[2](0, 1), 255);
}

TEST(Raw_Image_Read, unknown_codes_and_failed_copies) {
    unsigned char pixel[4] = {};
    for (int code : {5, -1}) {
        // The record is otherwise valid, one pixel with four bytes behind it, so the layout code
        // is the only reason to refuse it.
        std::string const e = error_of([&] { image_raw_io::read_from_raw_image({pixel, 1, 1, 4, code}); });
        // With a start position of 0, rfind can match only at the very beginning. The space after
        // the digit keeps a code such as 25 from passing as 2.
        EXPECT_EQ(e.rfind("2 ", 0), 0u) << "code " << code << ": " << e;
        EXPECT_NE(e.find("read_from_raw_image()"), std::string::npos) << e;
    }
    // A colour record the raw-image library refuses to copy (no data) fails cleanly.
    std::string const e = error_of([&] { image_raw_io::read_from_raw_image({nullptr, 2, 2, 6, 2}); });
    EXPECT_EQ(e.rfind("5 ", 0), 0u) << e;
    EXPECT_NE(e.find("read_from_raw_image()"), std::string::npos) << e;
}

TEST(Raw_Image_Write, gray_yuv_and_offset_images) {
    // The rectangle is x, y, width, height, so the columns run from 8 to 10 and the rows from 4 to
    // 5.
    Byte_Matrix plane(Rect_Generic<int>{8, 4, 3, 2});
    // Samples are 10 * row + column: 48, 49, 50 in row 4 and 58, 59, 60 in row 5. All six differ,
    // so a wrong offset shows up.
    for (int r = 4; r <= 5; ++r)
        for (int c = 8; c <= 10; ++c)
            plane(r, c) = static_cast<unsigned char>(10 * r + c);
    Image::byte_channel_list list(1);
    list.append(plane);
    auto gray = Image::from_byte_channels(list, GRAY);

    raw_owner g(image_raw_io::write_to_raw_image(gray));
    EXPECT_EQ(g.raw.color_space, 0);
    EXPECT_EQ(g.raw.width, 3);
    EXPECT_EQ(g.raw.height, 2);
    // Written rows are packed without padding, which is why the last pixel below is found at byte
    // 3 + 2.
    EXPECT_EQ(g.raw.bytes_per_line, 3);
    EXPECT_EQ(g.raw.data[0], 48) << "first pixel is the sample at (8, 4)";
    EXPECT_EQ(g.raw.data[3 + 2], 60) << "last pixel is the sample at (10, 5)";

    // A gray image through to_yuv: Cb = Cr = 128 everywhere.
    raw_owner y(image_raw_io::to_yuv(gray));
    EXPECT_EQ(y.raw.color_space, 4);
    EXPECT_EQ(y.raw.bytes_per_line, 9);
    // One index can run through both rows because neither record has padding. Pixel 4, for
    // example, is byte 4 of the gray record and bytes 12 to 14 of the YUV one.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(y.raw.data[3 * i], g.raw.data[i]) << "pixel " << i;
        EXPECT_EQ(y.raw.data[3 * i + 1], 128) << "pixel " << i;
        EXPECT_EQ(y.raw.data[3 * i + 2], 128) << "pixel " << i;
    }

    // A YUV image written and read back.
    std::vector<unsigned char> bytes(4 * 3 * 3);
    // The 36 bytes count from 0 to 35 without a repeat, so any swapped channel, pixel or row
    // changes the result.
    std::iota(bytes.begin(), bytes.end(), 0);
    auto yuv = image_raw_io::read_from_raw_image({bytes.data(), 4, 3, 12, 4});
    raw_owner w(image_raw_io::write_to_raw_image(yuv));
    EXPECT_EQ(w.raw.color_space, 4);
    EXPECT_EQ(std::vector<unsigned char>(w.raw.data, w.raw.data + bytes.size()), bytes);

    // RGB images are not written.
    Image::byte_channel_list rgb(3);
    for (int p = 0; p < 3; ++p)
        rgb.append(plane);
    // Building the RGB image also happens inside the call, so the check on the function name below
    // is what proves that the writer refused it.
    std::string const e =
        error_of([&] { image_raw_io::write_to_raw_image(Image::from_byte_channels(rgb, RGB)); });
    EXPECT_EQ(e.rfind("2 ", 0), 0u) << e;
    EXPECT_NE(e.find("write_to_raw_image()"), std::string::npos) << e;
}

TEST(Raw_Image_Write, pgm_dump_opens_in_pil_as_the_same_picture) {
    // mkdtemp replaces the X characters in place, so it needs a writable string rather than a
    // literal.
    std::string dir_template = (fs::temp_directory_path() / "vmk_pgm_XXXXXX").string();
    fs::path const dir = ::mkdtemp(dir_template.data());
    // This constructor takes width and then height, the same order as the two numbers in the PGM
    // header.
    Byte_Matrix plane(100, 50);
    for (int r = 0; r < 50; ++r)
        for (int c = 0; c < 100; ++c)
            plane(r, c) = static_cast<unsigned char>((r * 5 + c * 3) & 0xFF);
    Image::byte_channel_list list(1);
    list.append(plane);
    image_raw_io::write_pgm((dir / "dump").string(), Image::from_byte_channels(list, GRAY));

    std::ifstream in(dir / "dump.pgm", std::ios::binary);
    // Stream buffer iterators deliver the bytes unformatted; formatted reading would skip samples
    // that happen to equal whitespace. The extra parentheses keep the line from being parsed as a
    // function declaration.
    std::string const content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string const header = "P5\n100 50\n255\n";
    // The header is 14 bytes and the samples are 100 x 50 = 5000, so the file must have exactly
    // 5014 bytes.
    ASSERT_EQ(content.size(), header.size() + 5000);
    EXPECT_EQ(content.substr(0, header.size()), header);

    // The script recomputes the fill formula with x as the column and y as the row, so it must
    // change together with the loop above. At x = 99, y = 49 both give 542 & 255 = 30. A failed
    // assert makes Python exit with a nonzero status.
    std::string const command =
        "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "assert im.mode == 'L' and im.size == (100, 50), (im.mode, im.size); "
        "px = im.load(); "
        "bad = [(x, y) for y in range(50) for x in range(100) if px[x, y] != (y * 5 + x * 3) & 255]; "
        "assert not bad, bad[:5]\" " +
        (dir / "dump.pgm").string();
    EXPECT_EQ(std::system(command.c_str()), 0) << "PIL did not read the dump as the same picture";
    fs::remove_all(dir);
}

} // namespace

} // namespace image_raw_io_test_cases
