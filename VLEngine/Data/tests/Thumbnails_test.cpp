// Photo thumbnails: rendered from the photo with its edits, served from the table while the photo's
// serial number holds, written back by a background job that checks the serial number again.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Data/Lib_ImagesThumbnails.hpp"
#include "PicturesTestSupport.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace {

using Data::Lib::ImageId;
using Data::Lib::ImagesThumbnails;
using pictures_test::fs::path;

struct ImageThumbnails : ::testing::Test {
    pictures_test::library_with_photos photos;
    dba::db_sqlite& db = photos.lib.db;

    stdx::binary get(long long id, json::object const& options = {}) {
        return ImagesThumbnails(db).get_thumbnail(ImageId(id), options);
    }
    // The stored thumbnail's serial number, -1 without a row.
    long long stored_serial(long long id) {
        dba::shared_transaction t(db);
        ImagesThumbnails th(db);
        return dba::query(dba::select(th.serial_number), th.imageid == ImageId(id))
                   ? static_cast<long long>(th.serial_number.get())
                   : -1;
    }
    stdx::binary stored(long long id) {
        dba::shared_transaction t(db);
        ImagesThumbnails th(db);
        return dba::query(dba::select(th.image_thumbnail), th.imageid == ImageId(id))
                   ? th.image_thumbnail.get()
                   : stdx::binary();
    }
    path save(std::string const& name, stdx::binary const& b) {
        path const p = photos.lib.dir.path() / name;
        pictures_test::write_binary(p, b);
        return p;
    }
};

// The rendering shows the photo with its edits, within 200 x 200; the job stores exactly what was served,
// and from then on the table serves it without the photo's file.
TEST_F(ImageThumbnails, RenderedWithTheEditsStoredAndServedFromTheTable) {
    struct row {
        char const* edits;
        int turns;
        int width, height;
    };
    row const rows[] = {
        {"", 0, 200, 150},
        {"[{\"rotate\":90}]", 1, 150, 200},
        {"[{\"rotate\":180}]", 2, 200, 150},
    };
    long long id = 1;
    for (row const& r : rows) {
        path const photo = photos.add_photo(++id, 320, 240, r.edits);
        stdx::binary const served = get(id);
        auto const c = pictures_test::compare(save("served.jpg", served), photo, r.turns);
        EXPECT_EQ(c.width, r.width) << r.edits;
        EXPECT_EQ(c.height, r.height) << r.edits;
        EXPECT_GE(c.psnr, 30.0) << r.edits;
        EXPECT_EQ(pictures_test::picture_check({"quality", save("q.jpg", served).string()}), "85\n");
        ASSERT_TRUE(pictures_test::eventually([&] { return stored_serial(id) == 1; })) << r.edits;
        EXPECT_TRUE(stored(id) == served) << r.edits;
        pictures_test::fs::remove(photo);
        EXPECT_TRUE(get(id) == served) << r.edits;
    }
}

// A stored thumbnail of an older serial number is rendered again and replaced by the job.
TEST_F(ImageThumbnails, AnOlderThumbnailIsRenderedAgainAndReplaced) {
    photos.add_photo(1, 64, 48);
    lib_test::exec(db, "INSERT INTO image_thumbnails(imageid, serial_number, image_thumbnail, version) "
                       "VALUES (1, 0, x'00', NULL);");
    stdx::binary const served = get(1);
    ASSERT_GT(served.size(), 1u);
    ASSERT_TRUE(pictures_test::eventually([&] { return stored_serial(1) == 1; }));
    EXPECT_TRUE(stored(1) == served);
    EXPECT_EQ(lib_test::scalar(db, "SELECT version FROM image_thumbnails WHERE imageid = 1"), 2);
}

TEST_F(ImageThumbnails, ScaledCopiesLeaveTheStoredThumbnail) {
    path const photo = photos.add_photo(1, 320, 240);
    json::object options;
    options[json::string("MaxWidth")] = json::value(64);
    // Once rendered from the photo, once scaled from the stored thumbnail.
    for (int round = 0; round < 2; ++round) {
        stdx::binary const scaled = get(1, options);
        path const p = save("scaled.jpg", scaled);
        auto const c = pictures_test::compare(p, photo, 0);
        EXPECT_EQ(c.width, 64) << round;
        EXPECT_EQ(c.height, 48) << round;
        EXPECT_GE(c.psnr, 30.0) << round;
        EXPECT_EQ(pictures_test::picture_check({"quality", p.string()}), "80\n") << round;
        ASSERT_TRUE(pictures_test::eventually([&] { return stored_serial(1) == 1; }));
    }
    auto const c = pictures_test::compare(save("stored.jpg", stored(1)), photo, 0);
    EXPECT_EQ(c.width, 200);
    EXPECT_EQ(c.height, 150);
}

TEST_F(ImageThumbnails, MissingPhotosAndFiles) {
    photos.add_photo(1, 64, 48);
    pictures_test::fs::remove(photos.photos / "photo_1.jpg");
    try {
        get(1);
        ADD_FAILURE() << "a photo without files was rendered";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "image file not available");
    }
    try {
        get(99);
        ADD_FAILURE() << "an unknown photo was rendered";
    } catch (comm::not_found_error const& e) {
        EXPECT_NE(std::string(e.what()).find("image not found"), std::string::npos) << e.what();
    }
    dba::unique_transaction t(db);
    EXPECT_THROW(ImagesThumbnails(db).rerender_thumbnail(ImageId(1)), std::runtime_error);
}

// The job writes only while the photo keeps the serial number it was rendered for, and inserts or
// updates the one row.
TEST_F(ImageThumbnails, TheJobChecksTheSerialNumber) {
    photos.add_photo(1, 64, 48);
    unsigned char const first[] = {1, 2, 3}, second[] = {4, 5};
    struct row {
        char const* what;
        unsigned serial;
        stdx::binary jpeg;
        long long stored_serial;
        char const* warning;
    };
    row const rows[] = {
        {"serial number moved on", 0, stdx::binary(first, 3), -1, "ImageThumbnails: not saving image 1"},
        {"first job inserts", 1, stdx::binary(first, 3), 1, nullptr},
        {"second job updates", 1, stdx::binary(second, 2), 1, nullptr},
    };
    for (row const& r : rows) {
        db_test::captured_log log;
        ImagesThumbnails::commit_thumbnail{db.state, ImageId(1), r.serial, 2, r.jpeg}();
        EXPECT_EQ(stored_serial(1), r.stored_serial) << r.what;
        if (r.stored_serial >= 0) {
            EXPECT_TRUE(stored(1) == r.jpeg) << r.what;
        }
        EXPECT_EQ(log.sink->lines_with("WARNING").size(), r.warning ? 1u : 0u) << r.what;
        if (r.warning) {
            EXPECT_EQ(log.sink->lines_with(r.warning).size(), 1u) << r.what;
        }
    }
    EXPECT_EQ(lib_test::scalar(db, "SELECT count(*) FROM image_thumbnails"), 1);
}

// A job that runs after its library was closed writes nothing and keeps no file open: the library opens
// again at once (in exclusive locking mode, a connection still open would refuse it).
TEST_F(ImageThumbnails, AJobAfterTheLibraryClosedWritesNothing) {
    photos.add_photo(1, 64, 48);
    unsigned char const bytes[] = {1, 2, 3};
    ImagesThumbnails::commit_thumbnail job{db.state, ImageId(1), 1, 2, stdx::binary(bytes, 3)};
    photos.lib.close();
    db_test::captured_log log;
    job();
    EXPECT_EQ(log.sink->lines_with("ImageThumbnails: not saving image 1").size(), 1u);
    photos.lib.reopen();
    EXPECT_EQ(stored_serial(1), -1);
}

TEST_F(ImageThumbnails, RerenderStoresInTheCallersTransaction) {
    path const photo = photos.add_photo(1, 320, 240, "[{\"rotate\":270}]");
    {
        dba::unique_transaction t(db);
        ImagesThumbnails(db).rerender_thumbnail(ImageId(1));
        t.commit();
    }
    EXPECT_EQ(stored_serial(1), 1);
    auto const c = pictures_test::compare(save("stored.jpg", stored(1)), photo, 3);
    EXPECT_EQ(c.width, 150);
    EXPECT_EQ(c.height, 200);
    EXPECT_GE(c.psnr, 30.0);
}

// The stored read runs on the SQLite handle of the caller's transaction: inside a unique transaction it
// sees the transaction's own write, and after a rollback the committed bytes again. Closing the library
// closes its kept statements too: it opens again at once.
TEST_F(ImageThumbnails, StoredReadsFollowTheTransactionAndCloseWithTheLibrary) {
    photos.add_photo(1, 64, 48);
    unsigned char const committed[] = {1, 2, 3}, written[] = {4, 5};
    ImagesThumbnails::commit_thumbnail{db.state, ImageId(1), 1, 2, stdx::binary(committed, 3)}();
    EXPECT_TRUE(get(1) == stdx::binary(committed, 3));
    {
        dba::unique_transaction t(db);
        t.read_handle().exec("UPDATE image_thumbnails SET image_thumbnail = x'0405' WHERE imageid = 1;");
        EXPECT_TRUE(ImagesThumbnails::get_thumbnail(db, ImageId(1), {}) == stdx::binary(written, 2));
        t.rollback();
    }
    EXPECT_TRUE(ImagesThumbnails::get_thumbnail(db, ImageId(1), {}) == stdx::binary(committed, 3));
    photos.lib.close();
    photos.lib.reopen();
    EXPECT_TRUE(get(1) == stdx::binary(committed, 3));
}

// Readers on several threads at once each get their photo's own bytes.
TEST_F(ImageThumbnails, ConcurrentStoredReads) {
    constexpr int photo_count = 4;
    for (int id = 1; id <= photo_count; ++id) {
        photos.add_photo(id, 64, 48);
        unsigned char const bytes[] = {static_cast<unsigned char>(id), 0xff};
        ImagesThumbnails::commit_thumbnail{db.state, ImageId(id), 1, 2, stdx::binary(bytes, 2)}();
    }
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < wrong.size(); ++r)
        readers.emplace_back([&, r] {
            for (int i = 0; i < 50; ++i) {
                int const id = 1 + static_cast<int>((r + static_cast<std::size_t>(i)) % photo_count);
                stdx::binary const b = ImagesThumbnails::get_thumbnail(db, ImageId(id), {});
                if (b.size() != 2 || b.data()[0] != id) ++wrong[r];
            }
        });
    for (auto& t : readers)
        t.join();
    for (std::size_t r = 0; r < wrong.size(); ++r)
        EXPECT_EQ(wrong[r], 0) << "reader " << r;
}

} // namespace
