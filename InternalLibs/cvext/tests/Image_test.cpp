/*
 * Checks image decoding, JPEG encoding, metadata transfer and codec locking by comparing the
 * library's results with those of external tools such as djpeg, PIL, exiftool, exiv2 and
 * ImageMagick. The decoder tests share one fixture directory, set once before the suite's first
 * test, and a manifest there pairs encoded files with raw reference pixels and a tolerance.
 * Encoder tests go the other way: they build a picture in memory, save it and let an independent
 * decoder read it back. Error cases run through a helper that turns an exception into its message,
 * so success and failure are compared as text. The codec switches stay on for the rest of the
 * process, which makes the order inside the locking test significant.
 */
#include "cvext/Image.hpp"
#include "cvext/codec_locks.hpp"
#include "cvext/image_transformation.hpp"
#include "test_support.hpp"
#include "../src/pixel_pool.hpp"

#include <exiv2/error.hpp>
#include <opencv2/core/core_c.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace image_test_cases {
namespace {

using namespace cvext_test;

namespace {

// Catches cvException and nothing else, so an exception of another type leaves the helper and
// fails the test. The marker returned on success lets a caller compare one string whether or not
// it expects an error.
std::string error_of(std::function<void()> const& f) {
    try {
        f();
    } catch (cvException const& e) {
        return e.what();
    }
    return "<no error>";
}

// The decoder fixtures, written once per test process.
class DecoderFixtures : public ::testing::Test {
  protected:
    // GoogleTest runs this once before the first test of the suite, without a fixture object, so
    // the directory has to be a static member.
    static void SetUpTestSuite() { dir = shared_fixtures("decoders"); }
    static fs::path fixture(std::string const& name) { return dir / name; }

    // One whitespace-separated record of manifest.txt. The tolerance is the largest difference
    // allowed for a single sample, with 0 asking for identical pixels.
    struct manifest_entry {
        std::string name, file, reference;
        int tolerance;
    };
    static std::vector<manifest_entry> manifest() {
        std::ifstream in((dir / "manifest.txt").string());
        std::vector<manifest_entry> entries;
        manifest_entry e;
        // Reading stops at the first incomplete record or at the end of the file. A manifest that
        // can't be opened gives an empty list rather than an error, so a caller that loops over it
        // must check the count itself.
        while (in >> e.name >> e.file >> e.reference >> e.tolerance)
            entries.push_back(e);
        return entries;
    }

    static fs::path dir;
};

fs::path DecoderFixtures::dir;

TEST_F(DecoderFixtures, LoadChoosesTheDecoderByContentThenByName) {
    std::string const jpeg = read_file(fixture("baseline.jpg"));
    std::string const tiff = read_file(fixture("rgb.tif"));
    // Recognised leading bytes win over the file name: JPEG data named .png still goes to the JPEG
    // decoder. With unrecognised bytes the extension decides, in any letter case for .TIFF, and
    // other names fall through to JPEG. The signatures are built with an explicit length because
    // they contain a zero byte; without it "MM\0*" would end after two characters. A null
    // decoder_line skips the log check, as for the three-byte file that fails while being read.
    struct row {
        char const* name;
        std::string bytes;
        char const* decoder_line; // a log line the chosen decoder writes
        char const* error;        // nullptr: decodes
    } const rows[] = {
        {"jpeg_named.png", jpeg, "Image::LoadJPEG: ", nullptr},
        {"tiff_named.jpg", tiff, "Image::LoadTIFF: ", nullptr},
        {"motorola.jpg", std::string("MM\0*", 4) + std::string(60, '\0'),
         "Image::LoadTIFF: ", "failed to open file"},
        {"intel.png", std::string("II*\0", 4) + std::string(60, '\0'),
         "Image::LoadTIFF: ", "failed to open file"},
        {"picture.bmp", "BM" + std::string(60, '\x01'), "Image::Load: BMP file detected",
         "jpeg decompress failed"},
        {"short.jpg", "abc", nullptr, "image read failed"},
        {"unknown.TIFF", std::string(64, 'x'), "Image::LoadTIFF: ", "failed to open file"},
        {"unknown.gif", std::string(64, 'x'), "Image::LoadJPEG: ", "jpeg decompress failed"},
        {"unknown", std::string(64, 'x'), "Image::LoadJPEG: ", "jpeg decompress failed"},
    };
    scratch_dir files("by_content");
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(files / r.name, r.bytes);
        // A fresh capture for each row keeps a line written for an earlier file from satisfying
        // this row's check.
        captured_log log;
        std::string const error = error_of([&] {
            Image image = Image::Load(files / r.name);
            EXPECT_TRUE(image.pixels);
            // Loading leaves the metadata containers empty; read_metadata fills them in a separate
            // step.
            EXPECT_EQ(image.exif_data.count(), 0u);
        });
        EXPECT_EQ(error, r.error ? r.error : "<no error>");
        if (r.decoder_line) {
            EXPECT_FALSE(log.sink->lines_with(r.decoder_line).empty())
                << "expected a line " << r.decoder_line;
        }
    }
    // A file that can't be opened gives a different message from one that opens but is too short,
    // as in the "short.jpg" row.
    EXPECT_EQ(error_of([&] { Image::Load(files / "missing.jpg"); }), "image open failed");

    // A big-endian TIFF (written by ImageMagick) under a name that says nothing decodes as TIFF.
    ASSERT_EQ(run({"convert", fixture("rgb.tif").string(), "-define", "tiff:endian=msb",
                   "TIFF:" + (files / "motorola.dat").string()}),
              0);
    // Makes sure the converter really wrote a big-endian header. With a little-endian file the
    // comparison below could pass without touching the case it is meant for.
    ASSERT_EQ(read_file(files / "motorola.dat").substr(0, 4), std::string("MM\0*", 4));
    EXPECT_EQ(max_difference(raw_of(*Image::Load(files / "motorola.dat").pixels),
                             read_raw(fixture("rgb_tiff.ref"))),
              0);
    captured_log log;
    Image::Load(fixture("baseline.jpg"));
    // The log shows the first bytes in hex. ff d8 is the JPEG start-of-image marker and ff e0 the
    // APP0 marker that opens a JFIF header.
    EXPECT_FALSE(log.sink->lines_with("Image::Load: header ff d8 ff e0").empty());
}

TEST_F(DecoderFixtures, DecodedPixelsEqualIndependentDecoders) {
    auto const entries = manifest();
    // Guards against a missing or shortened manifest, with which the loop would check little or
    // nothing and still pass.
    ASSERT_GE(entries.size(), 12u);
    for (auto const& e : entries) {
        SCOPED_TRACE(e.name);
        raw_picture const expected = read_raw(fixture(e.reference));
        Image const image = Image::Load(fixture(e.file));
        ASSERT_TRUE(image.pixels);
        raw_picture const got = raw_of(*image.pixels);
        int const difference = max_difference(got, expected);
        // A negative difference would slip under the upper bound on the next line, so it is
        // rejected first, with both pictures' descriptions in the message.
        EXPECT_GE(difference, 0) << "expected " << describe(expected) << ", got " << describe(got);
        EXPECT_LE(difference, e.tolerance) << "largest sample difference " << difference;
    }
}

// Both entry points must give identical samples, so the allowed difference is zero even though
// JPEG is lossy: the same bytes are decoded twice.
TEST_F(DecoderFixtures, JpegFromMemoryEqualsJpegFromFile) {
    for (char const* name : {"baseline.jpg", "progressive.jpg", "grey.jpg", "cmyk.jpg"}) {
        SCOPED_TRACE(name);
        std::string const bytes = read_file(fixture(name));
        Image const from_memory = Image::LoadJPEGData(bytes.data(), bytes.size());
        Image const from_file = Image::LoadJPEG(fixture(name));
        EXPECT_EQ(max_difference(raw_of(*from_memory.pixels), raw_of(*from_file.pixels)), 0);
    }
}

TEST_F(DecoderFixtures, SizeProbes) {
    CvSize const size = Image::SizeJPEG(fixture("large.jpg"));
    EXPECT_EQ(size.width, 4000);
    EXPECT_EQ(size.height, 3000);
    CvSize const png = cvSizePNGImage(fixture("rgba16.png"));
    EXPECT_EQ(png.width, 29);
    EXPECT_EQ(png.height, 19);
    // The probe reports 100000 x 100000 for a file that Image::Load rejects with an allocation
    // error, so finding the size must not depend on a buffer for the pixels.
    CvSize const tiff = cvSizeTIFFImage(fixture("huge.tif"));
    EXPECT_EQ(tiff.width, 100000);
    EXPECT_EQ(tiff.height, 100000);
    EXPECT_EQ(error_of([&] { Image::SizeJPEG(fixture("rgb.tif")); }), "jpeg decompress failed");
    EXPECT_EQ(error_of([&] { cvSizePNGImage(fixture("missing.png")); }), "failed to open file");
}

// Damaged files either decode or fail with one of the decoders' own errors; nothing reads or writes
// out of bounds (the sanitizer build checks that).
TEST_F(DecoderFixtures, DamagedFilesDecodeOrFailCleanly) {
    // Messages a damaged file may fail with. Errors raised inside OpenCV have varying texts and
    // are recognised further down by the words " in function ".
    std::set<std::string> const expected_errors = {"jpeg decompress failed", "error reading png",
                                                   "failed to allocate image buffer",
                                                   "failed to access raster data", "failed to open file"};
    scratch_dir damaged("damaged");
    // The fixed seed gives the same sequence of random numbers on every run, so a failure can be
    // repeated.
    std::mt19937 random(42);
    int decoded = 0, failed = 0;
    for (auto const& e : manifest()) {
        std::string const bytes = read_file(fixture(e.file));
        std::vector<std::string> variants;
        // Cuts range from the early part of a file to its last byte. A file of 800 bytes is
        // shortened to 100, 266, 400 and 799 bytes.
        for (std::size_t cut : {bytes.size() / 8, bytes.size() / 3, bytes.size() / 2, bytes.size() - 1})
            variants.push_back(bytes.substr(0, cut));
        // With the four cuts this makes 28 variants per file, numbered 0 to 3 for cuts and 4 to 27
        // for flipped bits. Each flipped copy gets three single-bit changes; two may hit the same
        // bit and undo each other, but the third then remains, so the copy differs from the
        // original.
        for (int i = 0; i < 24; ++i) {
            std::string flipped = bytes;
            // Half the flips land in the first 200 bytes, where the headers are.
            std::size_t const span = i % 2 ? std::min<std::size_t>(200, bytes.size()) : bytes.size();
            for (int k = 0; k < 3; ++k)
                flipped[random() % span] ^= static_cast<char>(1u << (random() % 8));
            variants.push_back(flipped);
        }
        for (std::size_t v = 0; v < variants.size(); ++v) {
            // The original extension is kept because the loader falls back on the name when the
            // damage has destroyed the signature. The variant number in the name tells which
            // damage caused a failure.
            fs::path const path =
                damaged / (e.name + "_" + std::to_string(v) + fs::path(e.file).extension().string());
            write_file(path, variants[v]);
            // Captured per variant so that the PNG check below sees the messages of this decode
            // alone.
            captured_log log;
            try {
                Image const image = Image::Load(path);
                ++decoded;
            } catch (cvException const& x) {
                ++failed;
                std::string const what = x.what();
                // OpenCV refuses sizes a damaged header can claim (through the error handler).
                bool const opencv = what.find(" in function ") != std::string::npos;
                EXPECT_TRUE(expected_errors.count(what) || opencv) << path << ": " << what;
                // The exception text for PNG is generic, so the detail has to be found in the log.
                if (what == "error reading png") {
                    EXPECT_FALSE(log.sink->lines_with("PNG error: ").empty()) << path;
                }
            }
        }
    }
    // Both outcomes must occur. If every variant decoded, the damage would be missing its target;
    // if every one failed, the loader might be rejecting everything.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(failed, 0);
    // An undamaged file can also be too large to decode, and has to end in an ordinary error.
    EXPECT_EQ(error_of([&] { Image::Load(fixture("huge.tif")); }), "failed to allocate image buffer");
}

// Data that ends inside the compressed scan still gives a picture of the full 37 x 23 size. Forty
// bytes are a different matter: the tables and frame header that precede the scan don't fit in
// them, so there is no picture to complete and the decode fails.
TEST_F(DecoderFixtures, JpegInMemoryCutInTheScanEndsAsComplete) {
    std::string const bytes = read_file(fixture("baseline.jpg"));
    Image const image = Image::LoadJPEGData(bytes.data(), bytes.size() * 2 / 3);
    ASSERT_TRUE(image.pixels);
    EXPECT_EQ(image.pixels->width, 37);
    EXPECT_EQ(image.pixels->height, 23);
    EXPECT_EQ(error_of([&] { Image::LoadJPEGData(bytes.data(), 40); }), "jpeg decompress failed");
}

// A four-component JPEG must come out with three channels, and without the log line about limiting
// components. The channel count alone wouldn't tell a conversion from a dropped fourth component.
TEST_F(DecoderFixtures, CmykIsConvertedNotTruncated) {
    captured_log log;
    Image const image = Image::Load(fixture("cmyk.jpg"));
    EXPECT_EQ(image.pixels->nChannels, 3);
    EXPECT_TRUE(log.sink->lines_with("limiting components").empty());
}

// ---- encoder

boost::shared_ptr<IplImage> gradient(int width, int height, int channels) {
    boost::shared_ptr<IplImage> image = cvCreateSharedImage(width, height, 8, channels);
    for (int y = 0; y < height; ++y) {
        // Rows are addressed through widthStep because a row may end in padding bytes, which width
        // * channels would not count.
        auto* row = reinterpret_cast<unsigned char*>(image->imageData) + std::size_t(y) * image->widthStep;
        // The width must be at least 2, since the formula divides by width - 1. For 61 x 45 with
        // three channels the largest value is 120 + 80 + 44 = 244, which fits a byte; in taller
        // pictures the sum wraps modulo 256. The offset of 40 between channels makes swapped
        // colours show up.
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                row[x * channels + c] = static_cast<unsigned char>(x * 120 / (width - 1) + c * 40 + y);
    }
    return image;
}

// PIL's mode and size of a file, as "<mode> <width> <height>".
std::string pil_describe(fs::path const& path) {
    std::string out;
    // PIL reads pixel data lazily, so load() is needed to make it decode the whole picture and not
    // just the header. The exit status is not checked here: if the script fails before printing,
    // the result doesn't match the description the caller expects.
    run({"/usr/bin/python3", "-c",
         "import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
         "print(im.mode, *im.size)",
         path.string()},
        &out);
    return out.substr(0, out.find('\n'));
}

// djpeg's decoding in the engine's layout.
raw_picture djpeg(fs::path const& path) {
    std::string pnm;
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and so can't appear
    // in a function that returns one.
    EXPECT_EQ(run({"djpeg", "-pnm", path.string()}, &pnm), 0);
    std::istringstream in(pnm);
    std::string magic;
    raw_picture p;
    int maxval;
    in >> magic >> p.width >> p.height >> maxval;
    // Extraction of maxval stops in front of the single whitespace byte that ends the PNM header.
    // Without consuming it every sample would be shifted by one byte.
    in.get();
    // P6 is binary colour with three samples per pixel; anything else is taken as grey with one.
    p.channels = magic == "P6" ? 3 : 1;
    p.bytes.resize(std::size_t(p.width) * p.height * p.channels);
    in.read(reinterpret_cast<char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
    // PNM stores red first while the engine stores blue first, so the outer two samples of each
    // pixel change places.
    if (p.channels == 3)
        for (std::size_t i = 0; i + 2 < p.bytes.size(); i += 3)
            std::swap(p.bytes[i], p.bytes[i + 2]);
    return p;
}

// Expects a non-empty first picture and a second one with at least as many bytes, since only the
// first one's size bounds the loop. The encoder test compares the descriptions of both pictures
// before calling it.
double mean_difference(raw_picture const& a, raw_picture const& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.bytes.size(); ++i)
        sum += std::abs(int(a.bytes[i]) - int(b.bytes[i]));
    return sum / double(a.bytes.size());
}

TEST(JpegEncoder, OutputReadsBackInIndependentDecoders) {
    scratch_dir dir("encoder");
    struct row {
        char const* name;
        int channels;
        char const* pil_mode;
    } const rows[] = {{"colour.jpg", 3, "RGB"}, {"grey.jpg", 1, "L"}};
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // Neither 61 nor 45 is a multiple of 8, the side of a JPEG block, so the encoder also has
        // to fill partial blocks at the right and bottom edges.
        Image const image(gradient(61, 45, r.channels));
        image.SaveJPEG(dir / r.name, 85);
        EXPECT_EQ(pil_describe(dir / r.name), std::string(r.pil_mode) + " 61 45");
        raw_picture const back = djpeg(dir / r.name);
        // This has to stop the test on a mismatch, because the mean below walks both buffers by
        // the size of the first.
        ASSERT_EQ(describe(back), describe(raw_of(*image.pixels)));
        // Quality 85 on a smooth picture: well within a few levels on average.
        EXPECT_LT(mean_difference(back, raw_of(*image.pixels)), 3.0);

        json::binary const data = image.SaveJPEGData(85);
        EXPECT_EQ(std::string(reinterpret_cast<char const*>(data.data()), data.size()),
                  read_file(dir / r.name))
            << "the memory and file encoders write the same bytes";
    }
}

// Large decodes take their buffers from the pool: one released serves the next decode of its size, one
// still in use is never handed out twice, and the pixels are djpeg's every time. Odd sizes give a row
// step with padding, which the pooled buffer keeps.
TEST(JpegDecoder, LargeDecodesReuseReleasedBuffers) {
    scratch_dir dir("pool");
    int const width = 2047, height = 1501; // 9.2 MB of samples, above the pool's threshold
    Image(gradient(width, height, 3)).SaveJPEG(dir / "large.jpg", 90);
    raw_picture const expected = djpeg(dir / "large.jpg");
    // Allocated directly and not by a decode, this picture provides the row step and byte size
    // that a decoded one must match. A row holds 2047 * 3 = 6141 bytes before padding.
    boost::shared_ptr<IplImage> const plain = cvCreateSharedImage(width, height, 8, 3);

    void const* first_data = nullptr;
    {
        Image const first = Image::LoadJPEG(dir / "large.jpg");
        first_data = first.pixels->imageData;
        EXPECT_EQ(first.pixels->widthStep, plain->widthStep);
        EXPECT_EQ(first.pixels->imageSize, plain->imageSize);
        EXPECT_EQ(max_difference(raw_of(*first.pixels), expected), 0);
        // The first picture is still alive here, so its buffer can't be reused and the second
        // decode needs another one.
        Image const second = Image::LoadJPEG(dir / "large.jpg");
        EXPECT_NE(static_cast<void const*>(second.pixels->imageData), first_data)
            << "a buffer in use is not handed out again";
        EXPECT_EQ(max_difference(raw_of(*second.pixels), expected), 0);
    }
    // Both pictures were destroyed at the end of the scope above, so the pool must now hold at
    // least one buffer of this size, yet stay within its limit.
    EXPECT_GE(cvext::detail::pooled_bytes(), std::size_t(plain->imageSize));
    EXPECT_LE(cvext::detail::pooled_bytes(), cvext::detail::held_limit);
    std::string const bytes = read_file(dir / "large.jpg");
    {
        // Decoding from memory must give correct pixels as well when released buffers are waiting
        // in the pool, with no trace of the earlier contents.
        Image const again = Image::LoadJPEGData(bytes.data(), bytes.size());
        EXPECT_EQ(max_difference(raw_of(*again.pixels), expected), 0);
    }
    {
        Image const reused = Image::LoadJPEG(dir / "large.jpg");
        // Two buffers of this size were released earlier. With one of them drawn for the live
        // picture, the bytes left in the pool must stay below two buffers' worth.
        EXPECT_TRUE(cvext::detail::pooled_bytes() < std::size_t(2) * std::size_t(plain->imageSize));
        EXPECT_EQ(max_difference(raw_of(*reused.pixels), expected), 0);
    }
}

TEST(JpegEncoder, BlueStaysBlue) {
    scratch_dir dir("blue");
    boost::shared_ptr<IplImage> blue = cvCreateSharedImage(33, 17, 8, 3);
    // The engine's channel order is blue, green, red, so the first scalar component is blue.
    cvSet(blue.get(), cvScalar(255, 0, 0, 0));
    Image(blue).SaveJPEG(dir / "blue.jpg", 85);
    raw_picture const back = djpeg(dir / "blue.jpg");
    ASSERT_EQ(back.channels, 3);
    // Samples the middle pixel, column 16 of row 8: (8 * 33 + 16) * 3 = 840 is its blue byte and
    // 842 its red byte. Had the encoder taken the input as red first, the two values would come
    // back exchanged.
    int const b = back.bytes[std::size_t(8 * 33 + 16) * 3], r = back.bytes[std::size_t(8 * 33 + 16) * 3 + 2];
    EXPECT_GE(b, 250) << "blue";
    EXPECT_LE(r, 5) << "red";
}

TEST(JpegEncoder, RefusedPicturesAndFailedEncodesLeaveNoFile) {
    scratch_dir dir("refused");
    Image const deep(cvCreateSharedImage(8, 8, IPL_DEPTH_16U, 3));
    Image const four(cvCreateSharedImage(8, 8, 8, 4));
    // libjpeg refuses a side longer than 65500 pixels after the file was opened.
    Image const too_wide(cvCreateSharedImage(70000, 1, 8, 1));
    // The depth check has its own message in each of the two save functions, while the channel
    // check and libjpeg's failure read the same for both, hence two columns.
    struct row {
        Image const* image;
        char const* file_error;
        char const* memory_error;
    } const rows[] = {
        {&deep, "Image::SaveJPEG: invalid image depth", "cvSaveSharedJPEGImage: invalid image depth"},
        {&four, "jpeg_save_image: invalid nChannels (must be 1 or 3)",
         "jpeg_save_image: invalid nChannels (must be 1 or 3)"},
        {&too_wide, "jpeg compress failed", "jpeg compress failed"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.file_error);
        EXPECT_EQ(error_of([&] { r.image->SaveJPEG(dir / "out.jpg", 85); }), r.file_error);
        // Matters most for the too-wide picture, whose output file already exists when libjpeg
        // gives up and must be removed again.
        EXPECT_FALSE(fs::exists(dir / "out.jpg"));
        EXPECT_EQ(error_of([&] { r.image->SaveJPEGData(85); }), r.memory_error);
    }
    Image const fine(gradient(8, 8, 3));
    // A missing parent folder is reported as an error and not created.
    EXPECT_EQ(error_of([&] { fine.SaveJPEG(dir / "no such folder" / "out.jpg", 85); }),
              "failed to open file");
}

TEST(OpenCvErrors, BecomeCvExceptionWithTheSourceLocation) {
    // A null array is a cheap way to make OpenCV raise an error of its own, which has to arrive as
    // a cvException.
    std::string const message = error_of([] { cvGetSize(nullptr); });
    EXPECT_NE(message.find(" in function "), std::string::npos) << message;
    EXPECT_NE(message.find("("), std::string::npos) << message;
    // "..., <source file>(<line>)"
    auto const open = message.rfind('(');
    ASSERT_NE(open, std::string::npos);
    EXPECT_EQ(message.back(), ')') << message;
    // Takes the text between the last parenthesis and the closing one. For "a.cpp(12)" the length
    // is 9 and open is 5, so 9 - 5 - 2 = 2 characters remain: "12".
    std::string const line = message.substr(open + 1, message.size() - open - 2);
    // Needed separately, because all_of is true for an empty range.
    EXPECT_FALSE(line.empty());
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), ::isdigit)) << message;
    EXPECT_NE(message.substr(0, open).rfind(".cpp"), std::string::npos) << message;
    EXPECT_EQ(message.find(cvErrorStr(CV_StsBadArg)), 0u) << message;
}

// Switches cannot be turned off again, so one test walks through them in order.
TEST_F(DecoderFixtures, CodecLocksAreSeparateAndSerialiseTheirCodec) {
    // The order JPEG, PNG, TIFF is the order in which the expected lock lines are listed in the
    // steps below.
    auto decode_all = [&] {
        Image::Load(fixture("baseline.jpg"));
        Image::Load(fixture("grey.png"));
        Image::Load(fixture("rgb.tif"));
    };
    {
        captured_log log;
        decode_all();
        // Holds as long as nothing earlier in the same process has switched a codec lock on.
        EXPECT_TRUE(log.sink->lines_with("lock aquired").empty());
    }
    enable_jpeg_locking();
    {
        captured_log log;
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 5; ++i)
                    Image::LoadJPEG(fixture("progressive.jpg"));
            });
        for (auto& t : threads)
            t.join();
        // With the lock each decode runs alone: lock, open, done, never interleaved.
        std::vector<std::string> sequence;
        // The order of lines in the shared log stands for the order of events across both threads.
        // The spelling "aquired" is what the library logs and must be matched as it is.
        for (auto const& l : log.sink->lines()) {
            if (l.find("Image::LoadJPEG: lock aquired") != std::string::npos) sequence.push_back("lock");
            if (l.find("Image::LoadJPEG: open") != std::string::npos) sequence.push_back("open");
            if (l.find("jpeg_load_image: done") != std::string::npos) sequence.push_back("done");
        }
        // Two threads times five decodes times three lines. The exact count also keeps the index i
        // + 2 below within range.
        ASSERT_EQ(sequence.size(), 30u);
        for (std::size_t i = 0; i < sequence.size(); i += 3) {
            EXPECT_EQ(sequence[i], "lock") << i;
            EXPECT_EQ(sequence[i + 1], "open") << i;
            EXPECT_EQ(sequence[i + 2], "done") << i;
        }
    }
    // The first step has no switch to throw, as the JPEG lock is already on from the block above.
    // Each later step adds one codec and must leave the others as they were.
    struct step {
        void (*enable)();
        std::vector<std::string> locked;
    } const steps[] = {
        {nullptr, {"Image::LoadJPEG: lock aquired"}},
        {enable_png_locking, {"Image::LoadJPEG: lock aquired", "Image::LoadPNG: lock aquired"}},
        {enable_tiff_locking,
         {"Image::LoadJPEG: lock aquired", "Image::LoadPNG: lock aquired", "Image::LoadTIFF: lock aquired"}},
    };
    for (auto const& s : steps) {
        if (s.enable) s.enable();
        captured_log log;
        decode_all();
        std::vector<std::string> got;
        // Drops whatever the logger puts in front of the message, so that whole lines can be
        // compared.
        for (auto const& l : log.sink->lines_with("lock aquired"))
            got.push_back(l.substr(l.find("Image::Load")));
        // Removes trailing newlines. If a string held nothing else, npos + 1 would wrap to 0 and
        // clear it.
        for (auto& g : got)
            g.erase(g.find_last_not_of("\n") + 1);
        EXPECT_EQ(got, s.locked);
    }
}

} // namespace

namespace {

// exiftool learns the engine's XMP namespace from a configuration file.
std::string exiftool_config(std::string const& uri) {
    // The result is Perl source: it declares the vl group with a single writable string tag,
    // AlbumName, and ends in the true value customary for a loaded Perl file. The namespace URI is
    // inserted unescaped between single quotes, so it must not contain one.
    return "%Image::ExifTool::UserDefined = (\n"
           "    'Image::ExifTool::XMP::Main' => {\n"
           "        vl => { SubDirectory => { TagTable => 'Image::ExifTool::UserDefined::vl' } },\n"
           "    },\n"
           ");\n"
           "%Image::ExifTool::UserDefined::vl = (\n"
           "    GROUPS => { 0 => 'XMP', 1 => 'XMP-vl', 2 => 'Image' },\n"
           "    NAMESPACE => { 'vl' => '" +
           uri +
           "' },\n"
           "    WRITABLE => 'string',\n"
           "    AlbumName => { },\n"
           ");\n"
           "1;\n";
}

// `exiv2 -pa` of a file, sorted, without the entries that only locate Exif sub-directories.
std::vector<std::string> exiv2_entries(fs::path const& path) {
    std::string out;
    EXPECT_EQ(run({"exiv2", "-pa", path.string()}, &out), 0) << path;
    std::vector<std::string> entries;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The key is the text before the first space; a line without a space is taken whole.
        std::string const key = line.substr(0, line.find(' '));
        // These tags hold offsets within the metadata, which can change when it is written into
        // another file even though nothing of substance differs.
        if (key == "Exif.Image.ExifTag" || key == "Exif.Image.GPSTag" ||
            key == "Exif.Photo.InteroperabilityTag")
            continue;
        entries.push_back(line);
    }
    // The XMP toolkit may serialise the properties in another order.
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace

TEST_F(DecoderFixtures, MetadataSurvivesReadAndWriteIntoANewJpeg) {
    scratch_dir dir("metadata");
    fs::path const source = dir / "source.jpg";
    // Works on a copy because exiftool rewrites the file in place, and the fixture is shared with
    // other tests.
    copy_bytes(fixture("baseline.jpg"), source);
    write_file(dir / "vl.config", exiftool_config(vellumo_xmp_namespace()));
    // The # after Orientation passes the raw number 6 instead of exiftool's descriptive text.
    ASSERT_EQ(run({"exiftool", "-config", (dir / "vl.config").string(), "-q", "-overwrite_original",
                   "-DateTimeOriginal=2021:03:04 05:06:07", "-Orientation#=6", "-Make=Acme",
                   "-UserComment=a comment", "-XMP-dc:Title=A title", "-XMP-dc:Subject=one",
                   "-XMP-dc:Subject=two", "-XMP-vl:AlbumName=Holidays", source.string()}),
              0);

    Image const decoded = Image::Load(source);
    EXPECT_EQ(decoded.exif_data.count(), 0u);
    EXPECT_EQ(decoded.xmp_data.count(), 0u);

    Image image = decoded;
    image.read_metadata(source.string());
    EXPECT_GT(image.exif_data.count(), 0u);
    EXPECT_GT(image.xmp_data.count(), 0u);

    fs::path const copy = dir / "copy.jpg";
    // The file must exist before its metadata can be written, so saving the pixels comes first.
    image.SaveJPEG(copy, 85);
    image.write_metadata(copy.string());

    std::vector<std::string> const expected = exiv2_entries(source);
    EXPECT_EQ(exiv2_entries(copy), expected);
    // Two empty lists would also be equal, so a minimum number of entries is required.
    EXPECT_GE(expected.size(), 10u);
    for (char const* key : {"Exif.Photo.DateTimeOriginal", "Exif.Image.Orientation", "Exif.Image.Make",
                            "Exif.Photo.UserComment", "Xmp.dc.title", "Xmp.dc.subject", "Xmp.vl.AlbumName"}) {
        // Calling rfind with position 0 tests for a prefix. The added space makes the key match as
        // a whole, so a longer key that merely begins the same way doesn't count.
        EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](std::string const& l) {
            return l.rfind(std::string(key) + " ", 0) == 0;
        })) << key;
    }
    std::string shown;
    run({"exiftool", "-config", (dir / "vl.config").string(), "-XMP-vl:all", copy.string()}, &shown);
    EXPECT_NE(shown.find("Holidays"), std::string::npos) << shown;

    // Several threads read and write XMP at once (the toolkit is set up with a lock).
    std::vector<std::thread> threads;
    // All threads read the same source, but each writes to a copy of its own, so the files don't
    // conflict and what they share is the XMP toolkit. The index t is captured by value because
    // the loop changes it while threads are running.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            fs::path const mine = dir / ("thread" + std::to_string(t) + ".jpg");
            fs::copy_file(copy, mine);
            for (int i = 0; i < 10; ++i) {
                Image each;
                each.read_metadata(source.string());
                each.write_metadata(mine.string());
            }
        });
    for (auto& t : threads)
        t.join();
    // Writing the same metadata ten times over must leave the entries as they were, neither
    // duplicated nor lost.
    EXPECT_EQ(exiv2_entries(dir / "thread3.jpg"), expected);

    // Exiv2's own errors pass through.
    EXPECT_THROW(image.read_metadata((dir / "missing.jpg").string()), Exiv2::AnyError);
}

// Decoding a JPEG at 1/2, 1/4 or 1/8 for a picture that is shrunk anyway gives nearly what the full
// decode gives; ImageMagick measures the difference.
TEST_F(DecoderFixtures, ReducedScaleDecodingForShrunkPictures) {
    scratch_dir dir("reduced");
    fs::path const photo = dir / "photo.jpg";
    ASSERT_EQ(run({"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/image_fixtures.py", "photo",
                   photo.string(), "1600", "1200"}),
              0);
    // A photo of 1600 x 1200 fitted into this box becomes 200 x 150.
    json::object fit;
    fit[json::string("MaxWidth")] = 200;
    fit[json::string("MaxHeight")] = 200;

    Image full = Image::Load(photo);
    scale_image(full, fit);
    write_pnm(dir / "full.ppm", *full.pixels);

    // The decoder must choose the strongest reduction that still covers the needed size on both
    // sides. 200 x 150 is exactly 1/8; a width of 201 needs 1/4, or 400 x 300; 401 needs 1/2, or
    // 800 x 600; and 1000 is more than 800, so the photo is decoded in full.
    struct row {
        image_size needed;
        int decoded_width, decoded_height;
    } const rows[] = {
        {{200, 150}, 200, 150}, {{201, 150}, 400, 300}, {{401, 10}, 800, 600}, {{1000, 10}, 1600, 1200}};
    for (auto const& r : rows) {
        SCOPED_TRACE(r.decoded_width);
        loaded_image reduced = Image::Load(photo, r.needed);
        EXPECT_EQ(reduced.full_size.width, 1600);
        EXPECT_EQ(reduced.full_size.height, 1200);
        EXPECT_EQ(reduced.image.pixels->width, r.decoded_width);
        EXPECT_EQ(reduced.image.pixels->height, r.decoded_height);
        scale_image(reduced.image, fit);
        write_pnm(dir / "reduced.ppm", *reduced.image.pixels);
        std::string psnr;
        // The exit status is ignored, since compare also reports pictures that merely differ
        // through a non-zero status.
        run({"compare", "-metric", "PSNR", (dir / "reduced.ppm").string(), (dir / "full.ppm").string(),
             "null:"},
            &psnr, true);
        // Identical pictures have an infinite ratio, replaced here by a large finite number.
        // Output without a leading number becomes 0 and fails the check below.
        double const db = psnr.find("inf") != std::string::npos ? 1000 : std::atof(psnr.c_str());
        EXPECT_GE(db, 35.0) << psnr;
    }

    // PNG and TIFF decode whole and tell their size.
    loaded_image const png = Image::Load(fixture("grey.png"), image_size{5, 5});
    EXPECT_EQ(png.full_size.width, 37);
    EXPECT_EQ(png.image.pixels->width, 37);
    loaded_image const tiff = Image::Load(fixture("rgb.tif"), image_size{5, 5});
    EXPECT_EQ(tiff.full_size.height, 23);
    EXPECT_EQ(tiff.image.pixels->height, 23);
}

} // namespace
} // namespace image_test_cases
