// Image views between OpenCV pictures and raw image records, and the rotated crop of a face box.

#include <gtest/gtest.h>

#include <opencv2/core/core_c.h>

#include <boost/make_shared.hpp>

#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "applog/assert.hpp"
#include "test_support.hpp"
#include "vmk/errors.hpp"
#include "vmk/faces.hpp"
#include "vmk/image_views.hpp"

namespace {

// A picture of width x height with `channels` 8-bit samples, filled by f(x, y, k).
template <class F>
boost::shared_ptr<IplImage> make_picture(int width, int height, int channels, F f, int depth = IPL_DEPTH_8U) {
    // cvReleaseImage takes the address of a pointer and clears it, so the deleter passes the
    // address of its own parameter. The picture must go back through OpenCV, not through delete.
    boost::shared_ptr<IplImage> image(cvCreateImage(cvSize(width, height), depth, channels),
                                      [](IplImage* p) { cvReleaseImage(&p); });
    // Only 8-bit pictures are filled, since the addressing below counts one byte per sample. At
    // other depths f is not called and the pixels stay unset.
    if (depth == IPL_DEPTH_8U)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int k = 0; k < channels; ++k)
                    reinterpret_cast<unsigned char*>(image->imageData +
                                                     y * image->widthStep)[x * channels + k] =
                        static_cast<unsigned char>(f(x, y, k));
    return image;
}

// Rows are found through bytes_per_line, so padding is skipped; `bytes` is the size of one pixel
// and k the sample within it.
unsigned char at(vmk_raw_image_type const& r, int x, int y, int k, int bytes) {
    return r.data[y * r.bytes_per_line + x * bytes + k];
}

std::string hex_bits(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::ostringstream o;
    o << std::hex << bits;
    return o.str();
}

// Each byte gives two lower-case digits, high half first, so 10 becomes 0a. This is the format of
// Python's bytes.hex(), with which the results are compared.
std::string hex_of(unsigned char const* p, std::size_t n) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

TEST(RawImageFromIplImage, SharesThePixelsOfOneAndThreeChannelPictures) {
    struct row {
        int channels;
        int32_t color_space;
    };
    for (row const r : {row{1, VMK_RAW_IMAGE_GRAY}, row{3, VMK_RAW_IMAGE_BGR}}) {
        // Width 5 makes OpenCV pad the rows, so bytes_per_line must come from widthStep.
        auto picture =
            make_picture(5, 3, r.channels, [](int x, int y, int k) { return 10 * y + x + 100 * k; });
        // The address and the step are noted while the picture is still held. Finding the same
        // address in the view later proves that the pixels were shared, not copied.
        char const* pixels = picture->imageData;
        int const step = picture->widthStep;
        vmk::const_raw_image_ptr raw = vmk::raw_image_from_iplimage(picture);
        // The caller's reference goes away first; the view keeps the picture alive.
        picture.reset();
        EXPECT_EQ(raw->color_space, r.color_space);
        EXPECT_EQ(raw->width, 5);
        EXPECT_EQ(raw->height, 3);
        EXPECT_EQ(raw->bytes_per_line, step);
        EXPECT_EQ(reinterpret_cast<char const*>(raw->data), pixels);
        // The last pixel of the last row has 10 * 2 + 4 = 24 in channel 0 and 224 in channel 2,
        // which still fits a byte.
        EXPECT_EQ(at(*raw, 4, 2, r.channels - 1, r.channels), 24 + 100 * (r.channels - 1));
    }
}

// The two refusals differ in kind: a wrong channel count throws raw_image_error with code 2 and
// logs a line, while a wrong depth fails an assertion whose text quotes the condition.
TEST(RawImageFromIplImage, RefusesOtherChannelCountsAndDepths) {
    db_test::captured_log log;
    auto four = make_picture(2, 2, 4, [](int, int, int) { return 1; });
    try {
        vmk::raw_image_from_iplimage(four);
        FAIL() << "a four-channel picture was accepted";
    } catch (vmk::raw_image_error const& e) {
        EXPECT_EQ(e.code(), 2);
        EXPECT_STREQ(e.what(), vmk_raw_image_error_message(2));
    }
    EXPECT_EQ(log.sink->lines_with("ERROR: invalid number of channels: 4").size(), 1u);

    // One channel is a valid count, so only the depth can cause this refusal.
    auto deep = make_picture(
        2, 2, 1, [](int, int, int) { return 0; }, IPL_DEPTH_16U);
    try {
        vmk::raw_image_from_iplimage(deep);
        FAIL() << "a 16-bit picture was accepted";
    } catch (applog::assertion_failure const& e) {
        EXPECT_NE(std::string(e.what()).find("ipl->depth == IPL_DEPTH_8U"), std::string::npos) << e.what();
    }
}

TEST(IplImageFromRawImage, DescribesTheRawPixelsAndKeepsThemAlive) {
    auto picture = make_picture(7, 4, 3, [](int x, int y, int k) { return x + 7 * y + 50 * k; });
    // A 5 x 2 box centred on (3.5, 2) starts exactly at source pixel (1, 1). Its value there is 1
    // + 7 = 8 in channel 0 and 108 in channel 2, as read back below.
    vmk::raw_image_ptr crop =
        vmk::crop_rotated_box(*vmk::raw_image_from_iplimage(picture), {3.5f, 2.0f}, {5, 2}, 0);
    unsigned char const* data = crop->data;
    ConstIplImage view = vmk::iplimage_from_raw_image(crop);
    crop.reset();
    // OpenCV's C functions recognise an IplImage by this size field, so cvGet2D depends on it.
    EXPECT_EQ(view->nSize, static_cast<int>(sizeof(IplImage)));
    EXPECT_EQ(view->nChannels, 3);
    EXPECT_EQ(view->depth, IPL_DEPTH_8U);
    EXPECT_EQ(view->width, 5);
    EXPECT_EQ(view->height, 2);
    // Five pixels of three bytes take 15 bytes, rounded up to a multiple of four: 16. Two such
    // rows make the image size of 32.
    EXPECT_EQ(view->widthStep, 16);
    EXPECT_EQ(view->imageSize, 32);
    EXPECT_EQ(view->origin, 0);
    EXPECT_EQ(view->roi, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned char const*>(view->imageData), data);
    // OpenCV reads the view as the crop: output pixel (0, 0) averages source columns 1 and row 1.
    CvScalar const px = cvGet2D(view.get(), 0, 0);
    EXPECT_EQ(px.val[0], 8);
    EXPECT_EQ(px.val[2], 108);

    auto grey = make_picture(3, 3, 1, [](int x, int, int) { return x; });
    ConstIplImage grey_view = vmk::iplimage_from_raw_image(
        vmk::crop_rotated_box(*vmk::raw_image_from_iplimage(grey), {1.5f, 1.5f}, {3, 3}, 0));
    EXPECT_EQ(grey_view->nChannels, 1);
    EXPECT_EQ(grey_view->widthStep, 4);
}

// Colour space 1 (red, green, blue) is converted in place to 2 before the view is made; its bytes are
// then PIL's channel swap of the original. A grey picture is viewed as it is.
TEST(IplImageFromRawImage, ConvertsColourToBlueGreenRedInPlace) {
    db_test::temp_dir dir;
    int const width = 5, height = 3;
    boost::shared_ptr<vmk_raw_image_type> raw = vmk::raw_image_create(width, height, VMK_RAW_IMAGE_RGB);
    std::string original;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x) {
            // Here x counts samples, not pixels, so neighbouring channels differ by 17 and a swap
            // is visible. The cast wraps large values: the last sample, 345, is stored as 89.
            raw->data[y * raw->bytes_per_line + x] = static_cast<unsigned char>(17 * x + 53 * y + 1);
            original += static_cast<char>(raw->data[y * raw->bytes_per_line + x]);
        }
    ConstIplImage view = vmk::iplimage_from_raw_image(raw);
    EXPECT_EQ(raw->color_space, VMK_RAW_IMAGE_BGR);
    EXPECT_EQ(view->nChannels, 3);
    // The address is read after the call, because the conversion may give the record another
    // buffer.
    EXPECT_EQ(reinterpret_cast<unsigned char const*>(view->imageData), raw->data);
    // Rows are joined without their padding, 15 bytes each, since PIL's frombytes expects tightly
    // packed rows.
    std::string converted;
    for (int y = 0; y < height; ++y)
        converted.append(reinterpret_cast<char const*>(raw->data + y * raw->bytes_per_line), width * 3);
    // The program writes its hexadecimal digits without a newline, so the output can be compared
    // as a whole.
    std::string const program = "import sys\nfrom PIL import Image\n"
                                "r, g, b = Image.frombytes('RGB', (5, 3), sys.stdin.buffer.read()).split()\n"
                                "sys.stdout.write(Image.merge('RGB', (b, g, r)).tobytes().hex())\n";
    db_test::run_result const r = db_test::run({"/usr/bin/python3", "-c", program}, original);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(hex_of(reinterpret_cast<unsigned char const*>(converted.data()), converted.size()), r.out);

    boost::shared_ptr<vmk_raw_image_type> grey = vmk::raw_image_create(4, 2, VMK_RAW_IMAGE_GRAY);
    // Noted before the view is made, to show that a grey picture keeps its buffer.
    unsigned char const* grey_pixels = grey->data;
    ConstIplImage grey_view = vmk::iplimage_from_raw_image(grey);
    EXPECT_EQ(grey_view->nChannels, 1);
    EXPECT_EQ(grey->color_space, VMK_RAW_IMAGE_GRAY);
    EXPECT_EQ(grey->data, grey_pixels);
}

// A crop keeps its rows in a buffer of the raw-image library's kind, so converting it replaces the
// buffer and the release frees the new one (the sanitizer build checks both).
TEST(IplImageFromRawImage, ViewsACropOfAColourSourceAfterItsConversion) {
    for (int32_t const color_space : {VMK_RAW_IMAGE_RGB, VMK_RAW_IMAGE_BGRA, VMK_RAW_IMAGE_YCBCR}) {
        boost::shared_ptr<vmk_raw_image_type> source = vmk::raw_image_create(9, 7, color_space);
        // Four bytes a pixel apply only to the colour space with an alpha sample; the other two in
        // the list use three.
        int const bytes = color_space == VMK_RAW_IMAGE_BGRA ? 4 : 3;
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 9 * bytes; ++x)
                source->data[y * source->bytes_per_line + x] = static_cast<unsigned char>(x * 7 + y);
        vmk::raw_image_ptr crop = vmk::crop_rotated_box(*source, {4.5f, 3.5f}, {5, 3}, 20);
        ConstIplImage view = vmk::iplimage_from_raw_image(crop);
        EXPECT_EQ(crop->color_space, VMK_RAW_IMAGE_BGR) << color_space;
        EXPECT_EQ(view->nChannels, 3) << color_space;
        EXPECT_EQ(view->width, 5) << color_space;
        EXPECT_EQ(reinterpret_cast<unsigned char const*>(view->imageData), crop->data) << color_space;
        // cvGet2D takes the row first, so (2, 4) is the last pixel of the 5 x 3 view. The value
        // hardly matters: the read itself touches the buffer after the caller's reference is gone.
        crop.reset();
        // The view keeps the converted crop alive.
        EXPECT_GE(cvGet2D(view.get(), 2, 4).val[0], 0) << color_space;
    }
}

// Source for the edge cases: grey 4 x 4, column 0 at 200, every other pixel 10.
vmk_raw_image_type const& edge_source() {
    // The pixels must be static and initialised before the record, which keeps only a pointer to
    // them.
    static std::vector<unsigned char> pixels = [] {
        std::vector<unsigned char> p(16, 10);
        for (int y = 0; y < 4; ++y)
            p[y * 4] = 200;
        return p;
    }();
    static vmk_raw_image_type const raw{pixels.data(), 4, 4, 4, VMK_RAW_IMAGE_GRAY};
    return raw;
}

TEST(CropRotatedBox, EdgeCases) {
    struct row {
        char const* what;
        vmk_coordinate_type centre, size;
        float angle;
        int width, height, bytes_per_line;
        std::vector<unsigned char> first_row;
        bool warning;
    };
    // Each first_row covers the full padded row of four bytes. A pixel averages four samples half
    // a pixel apart, and a sample outside the picture counts as 128, so the last row gives (2 *
    // 128 + 2 * 200) / 4 = 164.
    row const rows[] = {
        {"box wholly outside", {50, 60}, {3, 2}, 30, 3, 2, 4, {128, 128, 128, 128}, true},
        {"width 0.5 gives one column", {2, 2}, {0.5f, 1}, 0, 1, 1, 4, {10, 128, 128, 128}, false},
        // Every sample lies in (-1, 0) x [2, 3): truncation reads column 0.
        {"samples between -1 and 0", {0.1f, 2.5f}, {1, 1}, 0, 1, 1, 4, {200, 128, 128, 128}, false},
        {"centre left of the picture", {-0.2f, 2.5f}, {1, 1}, 0, 1, 1, 4, {200, 128, 128, 128}, true},
        // Two samples at x = -1.1 lie outside (128), two at -0.6 read column 0 (200).
        {"samples from -1 downwards", {-0.6f, 2.5f}, {1, 1}, 0, 1, 1, 4, {164, 128, 128, 128}, true},
    };
    for (row const& r : rows) {
        // A new log for each row keeps a warning from one box out of the count of the next.
        db_test::captured_log log;
        vmk::raw_image_ptr crop = vmk::crop_rotated_box(edge_source(), r.centre, r.size, r.angle);
        EXPECT_EQ(crop->width, r.width) << r.what;
        EXPECT_EQ(crop->height, r.height) << r.what;
        EXPECT_EQ(crop->bytes_per_line, r.bytes_per_line) << r.what;
        EXPECT_EQ(crop->color_space, VMK_RAW_IMAGE_GRAY) << r.what;
        EXPECT_EQ(std::vector<unsigned char>(crop->data, crop->data + r.bytes_per_line), r.first_row)
            << r.what;
        // Only the box wholly outside starts with 128. For that one the loop checks every byte of
        // both rows, padding included.
        for (int i = 0; i < crop->height * crop->bytes_per_line && r.first_row[0] == 128; ++i)
            ASSERT_EQ(crop->data[i], 128) << r.what << " at byte " << i;
        // The warning depends on the centre alone: at x = -0.2 it appears although every sample
        // still reads column 0.
        EXPECT_EQ(log.sink->lines_with("WARNING: bounding box center outside image").size(),
                  r.warning ? 1u : 0u)
            << r.what;
    }
    db_test::captured_log log;
    vmk::crop_rotated_box(edge_source(), {50, 60}, {1, 1}, 0);
    EXPECT_EQ(log.sink->lines_with("WARNING: bounding box center outside image (50,60)").size(), 1u);
}

TEST(CropRotatedBox, FiveColumnsOfThreeBytesMakeRowsOfSixteen) {
    // Values are chosen so that no last sample can equal the fill of 128: in channel 2 it averages
    // about 154.5 in the first row and 8 more in each following one.
    auto picture = make_picture(8, 8, 3, [](int x, int y, int k) { return 1 + x + 8 * y + 64 * k; });
    vmk::raw_image_ptr crop =
        vmk::crop_rotated_box(*vmk::raw_image_from_iplimage(picture), {4, 4}, {5, 3}, 0);
    // This has to stop the test on failure, because the offsets below assume rows of 16 bytes.
    ASSERT_EQ(crop->bytes_per_line, 16);
    for (int y = 0; y < crop->height; ++y) {
        EXPECT_EQ(crop->data[y * 16 + 15], 128) << "padding of row " << y;
        EXPECT_NE(crop->data[y * 16 + 14], 128) << "last sample of row " << y;
    }
}

TEST(CropRotatedBox, RefusesBadSizesAndColourSpaces) {
    struct row {
        char const* what;
        vmk_coordinate_type size;
        int32_t color_space;
        char const* message;
    };
    // A width of 0.4 is refused while 0.5 in the edge cases gives one column, so the limit lies
    // between them. NaN must be refused too, though it compares false with everything.
    row const rows[] = {
        {"width 0.4", {0.4f, 3}, VMK_RAW_IMAGE_GRAY, "invalid dimensions"},
        {"height 0", {3, 0}, VMK_RAW_IMAGE_GRAY, "invalid dimensions"},
        {"negative width", {-5, 3}, VMK_RAW_IMAGE_GRAY, "invalid dimensions"},
        {"NaN height",
         {3, std::numeric_limits<float>::quiet_NaN()},
         VMK_RAW_IMAGE_GRAY,
         "invalid dimensions"},
        {"colour space 5", {3, 3}, 5, "invalid color space"},
        {"colour space -1", {3, 3}, -1, "invalid color space"},
    };
    // Four rows of 16 bytes have room for four pixels of up to four bytes each.
    std::vector<unsigned char> pixels(64, 0);
    for (row const& r : rows) {
        db_test::captured_log log;
        vmk_raw_image_type const source{pixels.data(), 4, 4, 16, r.color_space};
        try {
            // The centre lies inside the picture, so only the size or the colour space can be at
            // fault.
            vmk::crop_rotated_box(source, {2, 2}, r.size, 0);
            ADD_FAILURE() << r.what << ": accepted";
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), r.message) << r.what;
        }
        if (std::string(r.message) == "invalid color space") {
            EXPECT_EQ(
                log.sink->lines_with("ERROR: invalid color space: " + std::to_string(r.color_space)).size(),
                1u)
                << r.what;
        }
    }
}

// Random boxes over pictures of 1, 3 and 4 bytes a pixel (with padded rows) equal, byte for byte, a
// Python transcription of the sampling in single precision.
TEST(CropRotatedBox, AgreesWithAnIndependentTranscription) {
    db_test::temp_dir dir;
    std::mt19937 gen(31);
    std::uniform_int_distribution<int> level(0, 255);
    // Centres reach beyond the 37 x 29 picture on every side, so some boxes hang over an edge or
    // miss it. Lengths start at 0.3 so that refused sizes occur as well.
    std::uniform_real_distribution<float> pos(-8, 48), len(0.3f, 26), deg(-400, 400);
    for (int32_t const color_space : {VMK_RAW_IMAGE_GRAY, VMK_RAW_IMAGE_BGR, VMK_RAW_IMAGE_BGRA}) {
        int const bytes = color_space == VMK_RAW_IMAGE_GRAY ? 1 : color_space == VMK_RAW_IMAGE_BGRA ? 4 : 3;
        // Five extra bytes a row give lines of 42, 116 and 153 bytes. Code that took the line
        // length from the width would read shifted rows.
        int const width = 37, height = 29, line = width * bytes + 5;
        std::vector<unsigned char> pixels(static_cast<std::size_t>(line) * height);
        for (auto& p : pixels)
            p = static_cast<unsigned char>(level(gen));
        vmk_raw_image_type const source{pixels.data(), width, height, line, color_space};
        std::string const source_file = dir.file("source_" + std::to_string(color_space));
        {
            std::ostringstream head;
            // The script gets one text line with the layout, followed directly by the raw bytes.
            // Binary mode keeps byte values that look like line ends unchanged.
            head << width << ' ' << height << ' ' << line << ' ' << color_space << '\n';
            std::string const bytes_text(pixels.begin(), pixels.end());
            std::FILE* f = std::fopen(source_file.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fputs(head.str().c_str(), f);
            std::fwrite(bytes_text.data(), 1, bytes_text.size(), f);
            std::fclose(f);
        }
        std::string input;
        std::vector<std::string> expected;
        for (int i = 0; i < 40; ++i) {
            vmk_coordinate_type const centre{pos(gen), pos(gen)}, size{len(gen), len(gen)};
            // Of the 40 boxes, five are upright and five are turned by exactly 90 degrees, cases a
            // random angle would practically never hit.
            float const angle = i % 8 == 0 ? 0.0f : i % 8 == 1 ? 90.0f : deg(gen);
            input += hex_bits(centre.x) + ' ' + hex_bits(centre.y) + ' ' + hex_bits(size.x) + ' ' +
                     hex_bits(size.y) + ' ' + hex_bits(angle) + '\n';
            try {
                vmk::raw_image_ptr crop = vmk::crop_rotated_box(source, centre, size, angle);
                // The text holds width, height, line length and then every byte of the crop, so
                // the padding is compared too.
                expected.push_back(
                    std::to_string(crop->width) + ' ' + std::to_string(crop->height) + ' ' +
                    std::to_string(crop->bytes_per_line) + ' ' +
                    hex_of(crop->data, static_cast<std::size_t>(crop->height) * crop->bytes_per_line));
            } catch (std::invalid_argument const&) {
                // A refused box still adds an entry, which keeps entry i matched to output line i.
                expected.push_back("error");
            }
        }
        db_test::run_result const r = db_test::run(
            {"/usr/bin/python3", VL_SOURCE_DIR "/tools/visimark/rotated_crop_reference.py", source_file},
            input, true);
        ASSERT_EQ(r.status, 0) << r.out;
        std::istringstream lines(r.out);
        std::string got;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Stopping here avoids comparing the remaining boxes with a stale line when the output
            // is short.
            ASSERT_TRUE(std::getline(lines, got)) << "reference stopped at box " << i;
            EXPECT_EQ(got, expected[i]) << "colour space " << color_space << ", box " << i;
        }
    }
}

} // namespace
