// JPEG thumbnails in memory: encoding and decoding checked against exiftool, ImageMagick, OpenCV and PIL,
// and decoding of cut and mutated streams.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/types/compressed_image.hpp"

namespace {

namespace fs = std::filesystem;

// Makes a fresh directory for one test and deletes it with its contents in the destructor, which
// also runs when an ASSERT leaves the test early.
struct temp_dir {
    fs::path path;
    temp_dir() {
        std::string t = (fs::temp_directory_path() / "vmk_jpeg_XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~temp_dir() { fs::remove_all(path); }
};

// Owns one raw image record and frees it on destruction. The default constructor invalidates the
// record first, so that an owner which never received pixels can be destroyed too. Copying is
// deleted because two owners would free the same pixels; functions can still return one, since a
// returned temporary is built directly in the caller's variable.
struct raw_owner {
    vmk_raw_image_type raw;
    raw_owner() { vmk_raw_image_invalidate(&raw); }
    explicit raw_owner(vmk_raw_image_type r) : raw(r) {}
    raw_owner(raw_owner const&) = delete;
    ~raw_owner() { vmk_raw_image_free(raw); }
};

// Runs the checking script with one of its modes and file arguments, and returns the status of
// std::system, which is 0 when the script succeeds. The arguments pass through the shell unquoted.
int run_check(std::string const& args) {
    std::string const command = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/visimark/jpeg_check.py " + args;
    return std::system(command.c_str());
}

void save(fs::path const& p, unsigned char const* data, std::size_t size) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<char const*>(data), std::streamsize(size));
}

// Copies the stream out, so that the bytes stay usable whatever later happens to the image.
std::vector<unsigned char> bytes_of(Compressed_Image const& image) {
    return std::vector<unsigned char>(image.data(), image.data() + image.data_size());
}

// Takes the bytes through a file because read_from_file is how these tests load a finished stream.
// Each call overwrites the same stream.jpg, which is fine as the image has been read before the
// function returns.
Compressed_Image from_bytes(std::vector<unsigned char> const& bytes, temp_dir const& dir) {
    fs::path const p = dir.path / "stream.jpg";
    save(p, bytes.data(), bytes.size());
    Compressed_Image image;
    image.read_from_file(p.string());
    return image;
}

// A 60 x 60 gray gradient, rows back to back.
raw_owner gradient_gray(int w, int h) {
    raw_owner r;
    EXPECT_EQ(vmk_raw_image_create(&r.raw, w, h, 0), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            r.raw.data[y * w + x] = static_cast<unsigned char>((x * 4 + y * 2) & 0xFF);
    // Moves the record into the returned owner and leaves an empty one in r. Without the exchange,
    // r's destructor would free the pixels just handed out.
    return raw_owner(std::exchange(r.raw, vmk_raw_image_type{}));
}

// Builds a code 4 image with three bytes per pixel, Y, Cb and Cr in turn, rows back to back. For
// the sizes used here nothing wraps: at 40 x 24 the largest Y is 40 + 117 + 23 = 180. The slow
// change keeps JPEG loss small enough for a tight comparison.
raw_owner smooth_ycc(int w, int h) {
    raw_owner r;
    EXPECT_EQ(vmk_raw_image_create(&r.raw, w, h, 4), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = r.raw.data + 3 * (y * w + x);
            p[0] = static_cast<unsigned char>(40 + 3 * x + y);
            p[1] = static_cast<unsigned char>(100 + x);
            p[2] = static_cast<unsigned char>(160 - y);
        }
    return raw_owner(std::exchange(r.raw, vmk_raw_image_type{}));
}

TEST(Compressed_Image, a_new_image_holds_no_picture) {
    Compressed_Image image;
    EXPECT_EQ(image.data_size(), 0);
    // Decompressing without a picture is allowed and reports it by a null data pointer, not by an
    // exception.
    raw_owner out(image.decompress());
    EXPECT_EQ(out.raw.data, nullptr);
}

TEST(Compressed_Image, gray_stream_agrees_with_exiftool_imagemagick_and_opencv) {
    temp_dir dir;
    raw_owner in = gradient_gray(60, 60);
    Compressed_Image image;
    image.compress(in.raw, Compressed_Image::default_quality);
    std::vector<unsigned char> const jpeg = bytes_of(image);
    // Stops here on a short stream, since the marker checks below index its first and last two
    // bytes. A JPEG stream starts with FF D8 and ends with FF D9.
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    // The upper limit is four bytes per pixel plus 1024 for headers, here 15424.
    EXPECT_LE(image.data_size(), 4 * 60 * 60 + 1024);

    raw_owner out(image.decompress());
    ASSERT_NE(out.raw.data, nullptr);
    EXPECT_EQ(out.raw.color_space, 0);
    EXPECT_EQ(out.raw.width, 60);
    EXPECT_EQ(out.raw.height, 60);
    image.write_to_file((dir.path / "gray.jpg").string());
    EXPECT_EQ(fs::file_size(dir.path / "gray.jpg"), jpeg.size());
    // The decoded samples are saved beside the JPEG, so the script can compare them with what
    // other decoders make of the same file.
    save(dir.path / "gray.raw", out.raw.data, 60 * 60);
    EXPECT_EQ(run_check("gray " + (dir.path / "gray.jpg").string() + " " + (dir.path / "gray.raw").string() +
                        " 60 60"),
              0);
}

TEST(Compressed_Image, ycc_round_trip_keeps_the_jpeg_samples) {
    temp_dir dir;
    // Neither 33 nor 17 is a multiple of 8, so the blocks at the right and bottom edges are only
    // partly filled by the picture.
    raw_owner in = smooth_ycc(33, 17);
    Compressed_Image image;
    image.compress(in.raw, Compressed_Image::default_quality);
    raw_owner out(image.decompress());
    ASSERT_NE(out.raw.data, nullptr);
    EXPECT_EQ(out.raw.color_space, 4);
    EXPECT_EQ(out.raw.width, 33);
    EXPECT_EQ(out.raw.height, 17);
    // 99 is 3 * 33, so rows have no padding. The flat loop and the saved raw file below rely on
    // that.
    EXPECT_EQ(out.raw.bytes_per_line, 99);
    // The samples are the encoded Y, Cb, Cr, close to what went in.
    int worst = 0;
    for (int i = 0; i < 33 * 17 * 3; ++i)
        worst = std::max(worst, std::abs(int(out.raw.data[i]) - int(in.raw.data[i])));
    // JPEG is lossy, so each sample may be off by up to 6. A conversion to RGB on the way would
    // move the samples much further.
    EXPECT_LE(worst, 6) << "decoded Y, Cb, Cr far from the encoded ones";
    image.write_to_file((dir.path / "ycc.jpg").string());
    save(dir.path / "ycc.raw", out.raw.data, 33 * 17 * 3);
    EXPECT_EQ(run_check("ycc " + (dir.path / "ycc.jpg").string() + " " + (dir.path / "ycc.raw").string() +
                        " 33 17"),
              0);
}

TEST(Compressed_Image, pil_streams_decode_by_their_component_count) {
    temp_dir dir;
    // The script writes the two files used below into the directory, so without it there is
    // nothing to read.
    ASSERT_EQ(run_check("pil " + dir.path.string()), 0);
    struct {
        char const* file;
        int code;
    } const cases[] = {{"colour.jpg", 4}, {"gray.jpg", 0}};
    // The colour space follows from the stream itself: the colour file must come back as code 4
    // and the gray one as code 0.
    for (auto const& c : cases) {
        Compressed_Image image;
        image.read_from_file((dir.path / c.file).string());
        EXPECT_EQ(std::uintmax_t(image.data_size()), fs::file_size(dir.path / c.file));
        raw_owner out(image.decompress());
        ASSERT_NE(out.raw.data, nullptr) << c.file;
        EXPECT_EQ(out.raw.color_space, c.code) << c.file;
        EXPECT_EQ(out.raw.width, 40) << c.file;
        EXPECT_EQ(out.raw.height, 24) << c.file;
    }
}

TEST(Compressed_Image, cut_and_mutated_streams_give_an_invalid_or_a_created_record) {
    temp_dir dir;
    raw_owner in = smooth_ycc(40, 24);
    Compressed_Image whole;
    whole.compress(in.raw, Compressed_Image::default_quality);
    std::vector<unsigned char> const jpeg = bytes_of(whole);

    // Cut after the frame header (the SOF0 segment): a created record of the header's size.
    std::size_t sof = 2;
    // Walks the segments, starting after the two-byte start marker. A segment is two marker bytes
    // and a big-endian length that counts its own two bytes, so the step is 2 plus the length:
    // length bytes 00 43 mean 67 and a step of 69.
    while (sof + 4 < jpeg.size() && !(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0))
        sof += 2 + (std::size_t(jpeg[sof + 2]) << 8 | jpeg[sof + 3]);
    // The walk also ends when the stream runs out, so this makes sure that a frame header was
    // really found.
    ASSERT_LT(sof + 4, jpeg.size());
    std::size_t const header_end = sof + 2 + (std::size_t(jpeg[sof + 2]) << 8 | jpeg[sof + 3]);
    {
        // The Huffman tables follow the frame header; cut after the scan header so decoding can start.
        std::size_t sos = header_end;
        while (sos + 4 < jpeg.size() && !(jpeg[sos] == 0xFF && jpeg[sos + 1] == 0xDA))
            sos += 2 + (std::size_t(jpeg[sos + 2]) << 8 | jpeg[sos + 3]);
        // Offset of the first byte after the scan header, where the compressed samples begin. The
        // cut stream has all its tables but no samples, and must still decode to a record of 40 x
        // 24.
        std::size_t const scan = sos + 2 + (std::size_t(jpeg[sos + 2]) << 8 | jpeg[sos + 3]);
        Compressed_Image cut = from_bytes(std::vector<unsigned char>(jpeg.begin(), jpeg.begin() + scan), dir);
        raw_owner out(cut.decompress());
        ASSERT_NE(out.raw.data, nullptr);
        EXPECT_EQ(out.raw.width, 40);
        EXPECT_EQ(out.raw.height, 24);
    }

    // Damaged input may give either a null record or a usable one with sensible size and code; the
    // pixel values are not checked. An exception escaping from decompress would fail the test.
    auto decode = [&](std::vector<unsigned char> const& bytes, std::string const& what) {
        Compressed_Image image = from_bytes(bytes, dir);
        raw_owner out(image.decompress());
        if (out.raw.data != nullptr) {
            EXPECT_GE(out.raw.width, 1) << what;
            EXPECT_GE(out.raw.height, 1) << what;
            EXPECT_TRUE(out.raw.color_space == 0 || out.raw.color_space == 4) << what;
        }
    };
    // Tries each proper prefix, from a single byte to the stream without its last byte, so cuts
    // fall inside markers, lengths, tables and samples.
    for (std::size_t n = 1; n < jpeg.size(); ++n)
        decode(std::vector<unsigned char>(jpeg.begin(), jpeg.begin() + n), "cut at " + std::to_string(n));
    // The fixed seed makes a round number in a failure message enough to find the same bytes
    // again.
    std::mt19937 rng(38);
    for (int round = 0; round < 300; ++round) {
        std::vector<unsigned char> bytes = jpeg;
        // One to four bytes are overwritten per round. The same position may be hit twice, or a
        // byte may receive the value it had.
        int const changes = 1 + int(rng() % 4);
        for (int k = 0; k < changes; ++k)
            bytes[rng() % bytes.size()] = static_cast<unsigned char>(rng());
        decode(bytes, "mutation round " + std::to_string(round));
    }
}

TEST(Compressed_Image, unsupported_codes_and_the_text_form) {
    raw_owner in = gradient_gray(8, 8);
    Compressed_Image image;
    // A successful compress comes first, so that the size of 0 checked later shows the failed call
    // dropped the earlier picture.
    image.compress(in.raw, Compressed_Image::default_quality);
    ASSERT_GT(image.data_size(), 0);
    // This record shares its pixels with in, which frees them. It is deliberately a plain record,
    // as a second raw_owner would free them again.
    vmk_raw_image_type bgr = in.raw;
    bgr.color_space = 2;
    try {
        image.compress(bgr, Compressed_Image::default_quality);
        ADD_FAILURE() << "compress of code 2 raised nothing";
    } catch (Exception const& e) {
        EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED) << e.what();
        EXPECT_NE(std::string(e.what()).find("in function compress()"), std::string::npos) << e.what();
    }
    EXPECT_EQ(image.data_size(), 0) << "a failed compress leaves no picture";
    raw_owner none(image.decompress());
    EXPECT_EQ(none.raw.data, nullptr);

    temp_dir dir;
    // These bytes are no JPEG; reading a file stores it as it is, and only decompress would look
    // inside. The temporary vector lives until the call to save has finished, so its data pointer
    // stays valid.
    save(dir.path / "x.jpg", std::vector<unsigned char>(2345, 0xAB).data(), 2345);
    image.read_from_file((dir.path / "x.jpg").string());
    std::ostringstream text;
    text << image;
    EXPECT_EQ(text.str(), "compressed_image.data_size() = 2345\n");
    // Copies share the bytes.
    Compressed_Image copy = image;
    EXPECT_EQ(copy.data(), image.data());
}

} // namespace
