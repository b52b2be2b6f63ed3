// Face pictures: the face's box cut out of its photo, served from the table while the face's serial
// number holds, written back by a background job that checks the serial number again.

#include <gtest/gtest.h>

#include <string>

#include "Data/Lib_ExtractedFaces.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "PicturesTestSupport.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace {

using Data::Lib::ExtractedFaces;
using Data::Lib::FaceId;
using pictures_test::fs::path;

// Checks how a face's picture is cut from its photo, handed to the caller and kept in the table. A
// fetch returns its picture at once while the row is written later by a job, so tests that fetch
// poll the stored serial number before reading the stored bytes. Other tests run the job directly
// or recut inside their own transaction, where no waiting is needed. Pictures are saved as files
// in the library's directory so that they can be compared with a region of the photo. Photo 1, 320
// x 240, is the source of all faces.
struct FacePictures : ::testing::Test {
    pictures_test::library_with_photos photos;
    dba::db_sqlite& db = photos.lib.db;
    path photo = photos.add_photo(1, 320, 240);

    // A face of photo 1; a box of "NULL" leaves the face without one.
    void add_face(long long id, std::string const& box, std::string const& rotation, int serial = 1) {
        // The box text is pasted in as four SQL values: centre x, centre y, width, height. A face
        // without a box therefore needs four NULLs, not one.
        lib_test::exec(db, "INSERT INTO faces(faceid, imageid, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate, "
                           "serial_number) VALUES (" +
                               std::to_string(id) + ", 1, " + box + ", " + rotation + ", " +
                               std::to_string(serial) + ");");
    }
    stdx::binary get(long long id, json::object const& options = {}) {
        return ExtractedFaces(db).get_face(FaceId(id), options);
    }
    long long stored_serial(long long id) {
        dba::shared_transaction t(db);
        ExtractedFaces f(db);
        // Minus one means that the face has no stored row, which keeps it apart from a stored
        // serial number of 0.
        return dba::query(dba::select(f.serial_number), f.faceid == FaceId(id))
                   ? static_cast<long long>(f.serial_number.get())
                   : -1;
    }
    stdx::binary stored(long long id) {
        dba::shared_transaction t(db);
        ExtractedFaces f(db);
        return dba::query(dba::select(f.extracted_face), f.faceid == FaceId(id)) ? f.extracted_face.get()
                                                                                 : stdx::binary();
    }
    path save(std::string const& name, stdx::binary const& b) {
        path const p = photos.lib.dir.path() / name;
        pictures_test::write_binary(p, b);
        return p;
    }
};

// The picture shows the box turned upright (a null rotation cuts unrotated), within 200 x 200; the job
// stores it with the picture's size on the face.
TEST_F(FacePictures, CutFromThePhotoAndStored) {
    struct row {
        char const* what;
        char const* box;
        char const* rotation;
        char const* region; // the upright region of the photo that the picture shows
        int turns;
        int width, height;
    };
    // Regions follow from the box centre: 160, 120, 80, 60 starts at 160 - 40 = 120 and 120 - 30 =
    // 90. Under a quarter turn the sides swap, so the region is 60 x 80 from 130, 80 while the
    // picture stays 80 x 60. The 300 x 200 box shrinks by two thirds to 200 x 133.
    row const rows[] = {
        {"null rotation", "160, 120, 80, 60", "NULL", "120 90 80 60", 0, 80, 60},
        {"no rotation", "100, 100, 40, 50", "0", "80 75 40 50", 0, 40, 50},
        // Stored clockwise: the cut turns the region back, a quarter turn counter-clockwise.
        {"quarter turn", "160, 120, 80, 60", "90", "130 80 60 80", 3, 80, 60},
        {"larger than 200", "160, 120, 300, 200", "0", "10 20 300 200", 0, 200, 133},
    };
    long long id = 0;
    for (row const& r : rows) {
        // A new id per row gives each case a face with nothing stored yet, so the wait below
        // cannot be satisfied by an earlier case.
        add_face(++id, r.box, r.rotation);
        stdx::binary const served = get(id);
        auto const c = pictures_test::compare(save("face.jpg", served), photo, r.turns, r.region);
        EXPECT_EQ(c.width, r.width) << r.what;
        EXPECT_EQ(c.height, r.height) << r.what;
        // JPEG loses detail, so the pixels are held to a minimum likeness instead of equality.
        EXPECT_GE(c.psnr, 30.0) << r.what;
        EXPECT_EQ(pictures_test::picture_check({"quality", save("q.jpg", served).string()}), "85\n")
            << r.what;
        // The job writes the row after the fetch has returned. Without this wait the checks below
        // could read an empty picture or null sizes, hence the assertion that ends the test.
        ASSERT_TRUE(pictures_test::eventually([&] { return stored_serial(id) == 1; })) << r.what;
        EXPECT_TRUE(stored(id) == served) << r.what;
        EXPECT_EQ(lib_test::scalar(db, "SELECT face_width FROM faces WHERE faceid = " + std::to_string(id)),
                  r.width);
        EXPECT_EQ(lib_test::scalar(db, "SELECT face_height FROM faces WHERE faceid = " + std::to_string(id)),
                  r.height);
    }
}

TEST_F(FacePictures, OlderPicturesAreCutAgainAndScaledCopiesLeaveTheTable) {
    // The face is at serial number 2 while the stored row is at 1, so its single byte must not be
    // served.
    add_face(1, "160, 120, 80, 60", "0", 2);
    lib_test::exec(db, "INSERT INTO face_extracted(faceid, serial_number, extracted_face, version) "
                       "VALUES (1, 1, x'00', NULL);");
    json::object options;
    // Half of the box's width: 80 x 60 becomes 40 x 30.
    options[json::string("MaxWidth")] = json::value(40);
    stdx::binary const scaled = get(1, options);
    auto const c = pictures_test::compare(save("scaled.jpg", scaled), photo, 0, "120 90 80 60");
    EXPECT_EQ(c.width, 40);
    EXPECT_EQ(c.height, 30);
    EXPECT_GE(c.psnr, 30.0);
    EXPECT_EQ(pictures_test::picture_check({"quality", save("scaled_q.jpg", scaled).string()}), "85\n");
    // The old row already answers 1, so the wait is for 2, the face's current number.
    ASSERT_TRUE(pictures_test::eventually([&] { return stored_serial(1) == 2; }));
    // The caller got 40 pixels, but the table must hold the full 80, or later fetches without a
    // limit would get the small copy.
    EXPECT_EQ(pictures_test::compare(save("stored.jpg", stored(1)), photo, 0, "120 90 80 60").width, 80);
    EXPECT_EQ(lib_test::scalar(db, "SELECT version FROM face_extracted WHERE faceid = 1"), 2);
    // The stored picture now serves without the photo.
    pictures_test::fs::remove(photo);
    EXPECT_TRUE(get(1) == stored(1));
}

TEST_F(FacePictures, FailuresOfCutting) {
    add_face(1, "NULL, NULL, NULL, NULL", "NULL");
    add_face(2, "160, 120, 80, 60", "0");
    struct row {
        long long face;
        char const* message;
    };
    // Face 1 exists without a box; face 3 was never added. The messages are searched for as parts
    // of the text, so more text around them is accepted.
    row const rows[] = {{1, "no bounding box available for face"}, {3, "face not found"}};
    for (row const& r : rows) {
        try {
            get(r.face);
            // Reached when the fetch returns normally; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << r.message << ": a picture came back";
        } catch (std::exception const& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(get(3), comm::not_found_error);
    // Face 2 has a good box and has not been fetched before, so no stored picture can stand in for
    // the removed photo.
    pictures_test::fs::remove(photo);
    try {
        get(2);
        ADD_FAILURE() << "a face of a photo without files was cut";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "failed to load image");
    }
}

TEST_F(FacePictures, TheJobChecksTheSerialNumber) {
    add_face(1, "160, 120, 80, 60", "0");
    unsigned char const first[] = {1, 2, 3}, second[] = {4, 5};
    struct row {
        char const* what;
        unsigned serial;
        stdx::binary jpeg;
        int width;
        long long stored_serial;
        char const* warning;
    };
    // The face's serial number is 1 throughout. The rows build on each other and must keep their
    // order: 0 is refused and leaves no row, the first 1 inserts, the second 1 replaces the bytes
    // and the width.
    row const rows[] = {
        {"serial number moved on", 0, stdx::binary(first, 3), 11, -1, "ExtractedFaces: not saving face 1"},
        {"first job inserts", 1, stdx::binary(first, 3), 12, 1, nullptr},
        {"second job updates the first one's row", 1, stdx::binary(second, 2), 13, 1, nullptr},
    };
    for (row const& r : rows) {
        // A fresh log for each row keeps the warning of the refused job out of the later counts.
        db_test::captured_log log;
        // The job runs right here on the test's thread, so its result can be read without polling.
        // The bytes are no real picture; the job stores them as given.
        ExtractedFaces::commit_face{db.state, FaceId(1), r.serial, 2, r.jpeg, r.width, 7}();
        EXPECT_EQ(stored_serial(1), r.stored_serial) << r.what;
        // The refused job leaves no row, so there are no bytes to compare.
        if (r.stored_serial >= 0) {
            EXPECT_TRUE(stored(1) == r.jpeg) << r.what;
            EXPECT_EQ(lib_test::scalar(db, "SELECT face_width FROM faces WHERE faceid = 1"), r.width)
                << r.what;
        }
        EXPECT_EQ(log.sink->lines_with("WARNING").size(), r.warning ? 1u : 0u) << r.what;
        if (r.warning) {
            EXPECT_EQ(log.sink->lines_with(r.warning).size(), 1u) << r.what;
        }
    }
    // Two successful jobs still leave a single row, as the second one updated it.
    EXPECT_EQ(lib_test::scalar(db, "SELECT count(*) FROM face_extracted"), 1);
}

TEST_F(FacePictures, AJobAfterTheLibraryClosedWritesNothing) {
    add_face(1, "160, 120, 80, 60", "0");
    unsigned char const bytes[] = {1, 2, 3};
    // The job is built while the library is open and matches the face's serial number, so the
    // closed library is what stops it.
    ExtractedFaces::commit_face job{db.state, FaceId(1), 1, 2, stdx::binary(bytes, 3), 10, 10};
    photos.lib.close();
    db_test::captured_log log;
    job();
    EXPECT_EQ(log.sink->lines_with("ExtractedFaces: not saving face 1").size(), 1u);
    // Reading the table needs an open library again; minus one shows that the job left nothing
    // behind.
    photos.lib.reopen();
    EXPECT_EQ(stored_serial(1), -1);
}

TEST_F(FacePictures, RecutAndSaveWriteInTheCallersTransaction) {
    add_face(1, "160, 120, 80, 60", "0", 5);
    {
        // The block ends this transaction before the reads below open their own. The serial number
        // is then checked without a wait, since the recut wrote inside the transaction just
        // committed.
        dba::unique_transaction t(db);
        ExtractedFaces(db).recut_face(FaceId(1));
        t.commit();
    }
    EXPECT_EQ(stored_serial(1), 5);
    EXPECT_EQ(lib_test::scalar(db, "SELECT face_width FROM faces WHERE faceid = 1"), 80);
    dba::unique_transaction t(db);
    // Face 9 does not exist. This second transaction is never committed.
    EXPECT_THROW(ExtractedFaces(db).recut_face(FaceId(9)), comm::not_found_error);
}

} // namespace
