// Photos rendered for a request: the target size, the cache key (against a Python computation with
// libgcrypt's Tiger), what is served from the cache and what is refused before anything is rendered.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Data/Lib_Images.hpp"
#include "Data/RuntimeSettings.hpp"
#include "PicturesTestSupport.hpp"
#include "dba/transaction.hpp"
#include "json/json_decoder.hpp"

namespace {

using Data::Lib::ImageId;
using Data::Lib::Images;
using pictures_test::fs::path;

json::object request_of(std::string const& text) {
    return json::decode_json(text).get<json::object>();
}

struct Rendering : ::testing::Test {
    pictures_test::library_with_photos photos;
    dba::db_sqlite& db = photos.lib.db;
    path cache = photos.lib.dir.path() / "thumbs";

    void SetUp() override {
        pictures_test::fs::create_directories(cache);
        Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, cache);
    }
    path render(long long id, std::string const& request) {
        Images images(db);
        {
            dba::shared_transaction t(db);
            EXPECT_EQ(images.queryRow(ImageId(id)), 1u);
        }
        return path(images.processImage(request_of(request)).string());
    }
    std::size_t cached_files() const {
        std::size_t n = 0;
        for (auto const& e : pictures_test::fs::directory_iterator(cache))
            n += e.is_regular_file();
        return n;
    }
};

TEST_F(Rendering, SizesFollowTheLimitsAfterTheEdits) {
    struct row {
        int width, height;
        char const* stored_edits;
        char const* request;
        int turns;
        int want_width, want_height;
    };
    row const rows[] = {
        {1600, 1200, "", R"({"MaxWidth": 800})", 0, 800, 600},
        {600, 400, "", R"({"MaxWidth": 800, "MaxHeight": 800})", 0, 600, 400},
        {1000, 333, "", R"({"MaxWidth": 300})", 0, 300, 100},
        {600, 400, "", R"({"MaxHeight": 100})", 0, 150, 100},
        {600, 400, "", R"({})", 0, 600, 400},
        // A stored quarter turn swaps the sides before the limits apply.
        {600, 400, R"([{"rotate":90}])", R"({"MaxWidth": 200})", 1, 200, 300},
        // Stored edits win over the request's.
        {600, 400, R"([{"rotate":90}])", R"({"MaxWidth": 200, "Manipulations": [{"rotate":180}]})", 1, 200,
         300},
        // Without stored edits the request's apply.
        {600, 400, "", R"({"MaxWidth": 200, "Manipulations": [{"rotate":180}]})", 2, 200, 133},
    };
    long long id = 0;
    for (row const& r : rows) {
        path const photo = photos.add_photo(++id, r.width, r.height, r.stored_edits);
        path const rendered = render(id, r.request);
        auto const c = pictures_test::compare(rendered, photo, r.turns);
        EXPECT_EQ(c.width, r.want_width) << r.request;
        EXPECT_EQ(c.height, r.want_height) << r.request;
        EXPECT_GE(c.psnr, 30.0) << r.request;
    }
}

// The key is the id padded to 8 digits and 8 characters of the base-36 text of the request's digest,
// a leading digit turned into a letter; renderings of one key are made once.
TEST_F(Rendering, KeysEqualAnIndependentComputation) {
    photos.add_photo(1234, 64, 48, R"([{"rotate":90}])");
    photos.lib.close();
    std::string const hash = photos.lib.cli("library", "SELECT file_hash FROM images WHERE imageid = 1234");
    photos.lib.reopen();
    std::string input;
    std::vector<std::string> keys;
    for (int q = 1; q <= 40; ++q) {
        path const p = render(1234, R"({"MaxWidth": 24, "JPEGQuality": )" + std::to_string(q) + "}");
        keys.push_back(p.stem().string());
        EXPECT_EQ(p.parent_path(), cache);
        input += "1234\t24x32 q" + std::to_string(q) + " \t[{\"rotate\":90}]\t0\t" + hash + "\n";
    }
    // No quality in the key text when the request has none (or a quality that is not an integer).
    keys.push_back(render(1234, R"({"MaxWidth": 24})").stem().string());
    input += "1234\t24x32 \t[{\"rotate\":90}]\t0\t" + hash + "\n";
    keys.push_back(render(1234, R"({"MaxWidth": 24, "JPEGQuality": "high"})").stem().string());
    input += "1234\t24x32 \t[{\"rotate\":90}]\t0\t" + hash + "\n";
    db_test::run_result const r =
        db_test::run({"/usr/bin/python3", pictures_test::tool("picture_check.py"), "keys"}, input, true);
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    bool saw_seven = false;
    for (std::string const& key : keys) {
        std::string want, first;
        ASSERT_TRUE(lines >> want >> first);
        EXPECT_EQ(key, want);
        EXPECT_EQ(key.substr(0, 8), "00001234");
        EXPECT_TRUE(key[8] >= 'a' && key[8] <= 'z') << key;
        saw_seven = saw_seven || first == "7";
        if (first == "7") {
            EXPECT_EQ(key[8], 'h') << key;
        }
    }
    EXPECT_TRUE(saw_seven) << "no request of the table gave a digest starting with 7";
    EXPECT_EQ(keys[40], keys[41]);
}

TEST_F(Rendering, EmbeddingRendersOnEveryCallAndKeysFollowTheFile) {
    photos.add_photo(1, 64, 48);
    photos.add_photo(2, 64, 48);
    db_test::captured_log log;
    path const plain = render(1, R"({"MaxWidth": 32})");
    path const again = render(1, R"({"MaxWidth": 32})");
    path const embedded = render(1, R"({"MaxWidth": 32, "EmbedMetadata": true})");
    render(1, R"({"MaxWidth": 32, "EmbedMetadata": true})");
    path const other_file = render(2, R"({"MaxWidth": 32})");
    EXPECT_EQ(plain, again);
    EXPECT_NE(plain, embedded);
    EXPECT_NE(plain.stem().string().substr(8), other_file.stem().string().substr(8));
    // Three renderings of the plain key and the other photo's: one each; the embedded one twice.
    EXPECT_EQ(log.sink->lines_with("produceImage saving").size(), 4u);
}

TEST_F(Rendering, AMissingFileFailsButEarlierRenderingsAreServed) {
    path const photo = photos.add_photo(1, 64, 48);
    path const earlier = render(1, R"({"MaxWidth": 32})");
    pictures_test::fs::remove(photo);
    EXPECT_EQ(render(1, R"({"MaxWidth": 32})"), earlier);
    try {
        render(1, R"({"MaxWidth": 16})");
        ADD_FAILURE() << "a photo without its file was rendered";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "path to image not found");
    }
}

TEST_F(Rendering, DebugFacesOnAPhotoWithoutFacesDrawsNothing) {
    path const photo = photos.add_photo(1, 64, 48);
    db_test::captured_log log;
    auto const c = pictures_test::compare(render(1, R"({"debug_faces": true})"), photo, 0);
    EXPECT_EQ(c.width, 64);
    EXPECT_GE(c.psnr, 30.0);
    EXPECT_TRUE(log.sink->lines_with("face: ").empty());
}

// With a face, the markers are drawn: the rendering differs from the plain one.
TEST_F(Rendering, DebugFacesDrawsTheMarkersOfAFace) {
    path const photo = photos.add_photo(1, 64, 48);
    // The face's points on the photo are given only for a photo that is present.
    lib_test::exec(db, "UPDATE images SET present = 1 WHERE imageid = 1;"
                       "INSERT INTO faces(faceid, imageid, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate) "
                       "VALUES (1, 1, 32, 24, 20, 16, 0);");
    db_test::captured_log log;
    // "debug_faces" is not part of the key: the marked rendering gets a key of its own through its quality.
    auto const plain = pictures_test::compare(render(1, R"({})"), photo, 0);
    auto const marked =
        pictures_test::compare(render(1, R"({"debug_faces": true, "JPEGQuality": 94})"), photo, 0);
    EXPECT_EQ(marked.width, 64);
    EXPECT_LT(marked.psnr, plain.psnr - 1.0) << "no marker changed the picture";
    EXPECT_EQ(log.sink->lines_with("face: ").size(), 1u);
}

// Limits below 1, a row of unknown size and request crops far larger than the photo are refused
// before anything reaches the cache.
TEST_F(Rendering, RefusalsComeBeforeAnyRendering) {
    photos.add_photo(1, 64, 48);
    photos.add_photo(2, 64, 48);
    lib_test::exec(db, "UPDATE images SET image_width = 0 WHERE imageid = 2;");
    struct row {
        long long id;
        char const* request;
    };
    row const rows[] = {
        {1, R"({"MaxWidth": 0})"},
        {1, R"({"MaxHeight": -3})"},
        {1, R"({"MaxWidth": 10, "MaxHeight": 0})"},
        {2, R"({"MaxWidth": 10})"},
        {1, R"({"Manipulations": [{"rcrop": [32, 24, 129, 10, 0]}]})"},
        {1, R"({"Manipulations": [{"rcrop": [32, 24, 10, 100000000, 0]}]})"},
    };
    for (row const& r : rows)
        EXPECT_THROW(render(r.id, r.request), std::invalid_argument) << r.request;
    EXPECT_EQ(cached_files(), 0u);
    // A crop of twice the larger side is still accepted, and a side the limits round to 0 keeps a pixel.
    EXPECT_NO_THROW(render(1, R"({"Manipulations": [{"rcrop": [32, 24, 128, 10, 0]}]})"));
    path const flat = photos.add_photo(3, 64, 10);
    auto const c = pictures_test::compare(render(3, R"({"MaxWidth": 1})"), flat, 0);
    EXPECT_EQ(c.width, 1);
    EXPECT_EQ(c.height, 1);
}

} // namespace
