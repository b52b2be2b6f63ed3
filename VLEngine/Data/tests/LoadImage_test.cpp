// Decoded pictures of a photo's files: which file load_image takes, and what it logs on the way.

#include <gtest/gtest.h>

#include <opencv2/core/core_c.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem/operations.hpp>

#include "Data/Lib_ImagesFiles.hpp"
#include "LibTestSupport.hpp"
#include "cvext/Image.hpp"

namespace load_image_test_cases {

namespace {

namespace fs = std::filesystem;
using Data::Lib::ImageId;
using Data::Lib::ImagesFiles;

// Binary mode keeps the length of the string equal to the size of the file on disk, which SetUp
// relies on when it stores content.size() as the photo's file_size. A file that cannot be opened
// reads as an empty string.
std::string read_bytes(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncating matters because the cases reuse the names case_a and case_b. The stream is closed on
// return, so no late flush can disturb a modification time set afterwards.
void write_bytes(fs::path const& p, std::string const& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void set_mtime(fs::path const& p, std::time_t t) {
    boost::filesystem::last_write_time(boost::filesystem::path(p.string()), t);
}

struct LoadImage : ::testing::Test {
    // Must stay ahead of photos, whose initializer reads the folder of lib.
    lib_test::library lib;
    fs::path photos = lib.dir.path() / "photos";
    std::string content;
    std::string hash;

    void SetUp() override {
        fs::create_directories(photos);
        // A 40 x 30 JPEG whose pixels grow to the right, so that a decoded copy is recognisable.
        boost::shared_ptr<IplImage> pixels = cvCreateSharedImage(40, 30, IPL_DEPTH_8U, 3);
        // Rows are reached through widthStep because an IplImage may pad them. The largest value
        // is 119 * 2 = 238, so nothing wraps in a byte.
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40 * 3; ++x)
                reinterpret_cast<unsigned char*>(pixels->imageData + y * pixels->widthStep)[x] =
                    static_cast<unsigned char>(x * 2);
        Image(pixels).SaveJPEG(boost::filesystem::path((photos / "master.jpg").string()), 90);
        // Size and hash are taken from the encoded file, not from the pixels, since load_image is
        // given both to recognise the photo's files.
        content = read_bytes(photos / "master.jpg");
        hash = Data::Lib::file_hash(boost::filesystem::path((photos / "master.jpg").string()));
        lib_test::exec(lib.db, "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
                               "image_date, add_date) VALUES (1, " +
                                   std::to_string(content.size()) + ", '" + hash +
                                   "', 40, 30, '20200101T000000', '20200101T000000');");
    }
    // Without a stored time file_date is left unset, which is the undated case. The commit ends
    // the write before loaded_width opens its shared transaction.
    void add_row(fs::path const& p, std::optional<std::time_t> stored) {
        dba::unique_transaction t(lib.db);
        ImagesFiles f(lib.db);
        f.file_path.set(boost::filesystem::path(p.string()));
        if (stored) f.file_date.set(boost::posix_time::from_time_t(*stored));
        f.imageid.set(ImageId(1));
        f.insert();
        t.commit();
    }
    // Asks for the size and hash of the master whatever the rows hold. 0 means that no picture
    // came back, as the real one is 40 wide.
    int loaded_width() {
        dba::shared_transaction t(lib.db);
        Image const image = ImagesFiles(lib.db).load_image(ImageId(1), content.size(), hash);
        return image.pixels ? image.pixels->width : 0;
    }
};

TEST_F(LoadImage, ChoosesTheFirstFileThatStillHoldsThePhoto) {
    struct file {
        std::string name;
        std::string bytes;
        std::time_t on_disk;
        std::optional<std::time_t> stored;
    };
    // Flipping bits of the middle byte keeps the size, so only the hash can tell this file from
    // the photo.
    std::string changed = content;
    changed[changed.size() / 2] ^= 0x55;
    // Right size, wrong content. Its row stores the same time as the disk, 500 and 500, so it gets
    // past the checks and fails only in the decoder.
    std::string garbage(content.size(), 'x');
    struct row {
        char const* what;
        std::vector<file> files;
        int width;
        char const* warning; // a WARNING line expected, or none at all
    };
    std::vector<row> const rows = {
        {"no file rows", {}, 0, nullptr},
        {"size mismatch is skipped silently",
         {{"a", content + "!", 100, 100}, {"b", content, 200, 200}},
         40,
         nullptr},
        {"touched file is accepted after hashing", {{"a", content, 300, 250}}, 40, nullptr},
        {"undated file is accepted after hashing", {{"a", content, 300, std::nullopt}}, 40, nullptr},
        {"changed bytes of the same size are refused", {{"a", changed, 400, 350}}, 0, nullptr},
        {"undecodable file is logged and the next one tried",
         {{"a", garbage, 500, 500}, {"b", content, 600, 600}},
         40,
         "exception while loading image: "},
    };
    for (row const& r : rows) {
        // Only rows make a file a candidate: master.jpg lies in the folder throughout, yet the
        // first case expects 0.
        lib_test::exec(lib.db, "DELETE FROM image_files;");
        for (file const& f : r.files) {
            fs::path const p = photos / (std::string("case_") + f.name);
            write_bytes(p, f.bytes);
            // Has to follow the write, which would otherwise set the time to now.
            set_mtime(p, f.on_disk);
            add_row(p, f.stored);
        }
        db_test::captured_log log;
        EXPECT_EQ(loaded_width(), r.width) << r.what;
        auto const warnings = log.sink->lines_with("WARNING");
        if (r.warning) {
            // The decoder's own complaint may come first.
            auto const lines = log.sink->lines_with(std::string("WARNING: ") + r.warning);
            EXPECT_EQ(lines.size(), 1u) << r.what;
        } else {
            EXPECT_TRUE(warnings.empty()) << r.what << ": " << (warnings.empty() ? "" : warnings[0]);
        }
    }
}

TEST_F(LoadImage, ReducedDecodingTellsTheFullSize) {
    // An undated row, so the file has to pass by its hash.
    add_row(photos / "master.jpg", std::nullopt);
    dba::shared_transaction t(lib.db);
    // A quarter of 40 x 30 is 10 x 7.5, hence the request for 10 x 8. full_size must still report
    // the dimensions before reduction.
    loaded_image const loaded =
        ImagesFiles(lib.db).load_image(ImageId(1), content.size(), hash, image_size{10, 8});
    ASSERT_TRUE(loaded.image.pixels);
    EXPECT_EQ(loaded.image.pixels->width, 10);
    EXPECT_EQ(loaded.image.pixels->height, 8);
    EXPECT_EQ(loaded.full_size.width, 40);
    EXPECT_EQ(loaded.full_size.height, 30);
}

} // namespace

} // namespace load_image_test_cases
