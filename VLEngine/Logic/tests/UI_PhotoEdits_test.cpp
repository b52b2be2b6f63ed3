// The photo edit methods, called in process on a local session over a new library whose photo 1 has a
// file drawn by PIL, and over a running library worker where the face-detection queue matters. Stored
// rows are read back through the library's connection and, for the serial numbers, with the sqlite3 CLI
// on the closed files.

#include "Logic/FaceDetection.hpp"
#include "Logic/Library.hpp"
#include "Logic/LocalUI.hpp"
#include "Logic/RemoteUI.hpp"
#include "library_session_fixture.hpp"
#include "session_test_support.hpp"

#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "LibraryDetail.hpp"
#include "comm/event_pool.hpp"
#include "comm/id_string.hpp"
#include "comm/service_pool.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "test_support.hpp"

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using session_test::args_of;
using session_test::text_of;

std::string const edit_picture_tool = std::string(VL_SOURCE_DIR) + "/tools/picture_check.py";

// The tagged integer of a photo (n * 16 + 5) on the local session.
std::string photo_id(long long n) {
    return std::to_string(n * 16 + 5);
}

// Runs tools/picture_check.py with Debian's Python; its output, the test failing on an error.
std::string edit_picture_check(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", edit_picture_tool});
    db_test::run_result const r = db_test::run(args, "", true);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

// Rows of a statement on a connection: "|"-separated columns, rows joined by ";", NULL as "-".
std::string edit_rows(dba::db_sqlite const& db, std::string const& sql) {
    std::string out;
    for (auto const& row : library_session_fixture::row_texts(db, sql)) {
        if (!out.empty()) out += ";";
        out += row;
    }
    return out;
}

// Waits, up to a minute, until the condition holds.
bool edit_eventually(std::function<bool()> const& condition) {
    for (int i = 0; i < 600; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// Photos 1..4 dated 2020-0n-01, none hidden, without caption; photo 1 (400 x 300, serial number 1) has
// its file, the others have none. Albums 1 and 2 and group 1 show photo 1, album 3 and group 2 photo 2.
struct edit_library : library_session_fixture::library_session {
    fs::path photo_file = folder.path() / "photo_1.jpg";

    edit_library() : library_session(applog::log_level::trace) {
        edit_picture_check({"photo", photo_file.string(), "400", "300", "1"});
        std::string const hash = Data::Lib::file_hash(boost::filesystem::path(photo_file.string()));
        exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
             "add_date, present, serial_number) VALUES"
             " (1, " +
             std::to_string(fs::file_size(photo_file)) + ", '" + hash +
             "', 400, 300, '20200101T000000', '20200101T000000', 1, 1),"
             " (2, 1, 'h2', 1, 1, '20200201T000000', '20200101T000000', 1, 4),"
             " (3, 1, 'h3', 1, 1, '20200301T000000', '20200101T000000', 1, 0),"
             " (4, 1, 'h4', 1, 1, '20200401T000000', '20200101T000000', 1, 0);"
             "INSERT INTO image_files(file_path, imageid) VALUES ('" +
             photo_file.string() + "', 1), ('b/2.jpg', 2), ('b/3.jpg', 3), ('b/4.jpg', 4);");
        exec("INSERT INTO albums(albumid, album_type, album_name, thumbid, thumb_auto, serial_number) VALUES"
             " (1, 'fixed', 'One', 1, 0, 7), (2, 'fixed', 'Two', 1, 0, 0), (3, 'fixed', 'Three', 2, 0, 3);"
             "INSERT INTO album_images(albumid, imageid) VALUES (1, 1), (2, 1), (3, 2);"
             "INSERT INTO groups(groupid, group_name, thumbid, thumb_auto, serial_number) VALUES"
             " (1, 'Family', 1, 0, 5), (2, 'Friends', 2, 0, 9);");
        open_sessions();
    }

    // Rows joined by ";" rather than ended by a line end, as the edit tests write them.
    std::string rows(std::string const& sql) { return edit_rows(db, sql); }
    // The reply as a value, so that an integer and a real stay apart.
    json::value reply(std::string const& method, std::string const& args) {
        return local->dispatch_call(json::string(method), args_of(args), {}).to_value();
    }
    // The stored thumbnail's serial number and size in bytes, "-" without one.
    std::string thumbnail(long long id) {
        return rows("SELECT serial_number || '|' || length(image_thumbnail) FROM images.image_thumbnails "
                    "WHERE imageid = " +
                    std::to_string(id));
    }
    // What a failed edit must leave as it was.
    std::string photo_state() {
        return rows("SELECT imageid, manipulations, serial_number, processed FROM images ORDER BY 1") + " " +
               rows("SELECT imageid, serial_number FROM images.image_thumbnails ORDER BY 1") + " " +
               rows("SELECT albumid, serial_number FROM albums ORDER BY 1") + " " +
               rows("SELECT groupid, serial_number FROM groups ORDER BY 1");
    }
    // The closed library's answer through the sqlite3 CLI, once the connection has let go of its lock.
    std::string cli_after_close(std::string const& sql) {
        library_session_fixture::start_event_threads(); // the connection closes on an event thread
        local.reset();
        remote.reset();
        db = dba::db_sqlite();
        lib.reset();
        Data::LibDB::close();
        fs::path const data = folder.path() / "lib" / "Vellumo Data";
        std::string const text = "ATTACH '" + (data / "images.db").string() + "' AS images; " + sql;
        std::string out;
        edit_eventually([&] {
            out = db_test::cli((data / "library.db").string(), text);
            return !out.empty();
        });
        return out;
    }
};

// ----- "setPhotoManipulation" ----------------------------------------------------------------------------

// The stored list before, the arguments besides "ImageId", and the list replied and stored after. A
// real written as "0.0" must come back a real: the crop angle is always written as one.
TEST(PhotoEdits, EditListsAreStoredInNormalForm) {
    struct row {
        char const* before;
        char const* args;
        char const* after;
    };
    row const rows[] = {
        // The bulk rotation: absolute, rounded to a quarter turn (45 down, above 45 up), within a turn.
        {"NULL", R"("Manipulation":"rotate","Parameters":-90)", R"([{"rotate":270}])"},
        {"NULL", R"("Manipulation":"rotate","Parameters":100)", R"([{"rotate":90}])"},
        {"NULL", R"("Manipulation":"rotate","Parameters":135)", R"([{"rotate":90}])"},
        {"NULL", R"("Manipulation":"rotate","Parameters":136)", R"([{"rotate":180}])"},
        {"NULL", R"("Manipulation":"rotate","Parameters":"-180.7")", R"([{"rotate":180}])"},
        {R"('[{"rotate":90}]')", R"("Manipulation":"rotate","Parameters":360)", "[]"},
        {R"('[{"rotate":90}]')", R"("Manipulation":"rotate","Parameters":null)", "[]"},
        {R"('[{"rotate":90}]')", R"("Manipulation":"rotate")", "[]"},
        // A quarter turn on top of what is stored.
        {R"('[{"rotate":270}]')", R"("Rotate":90)", "[]"},
        {R"('[{"rotate":90}]')", R"("Rotate":90)", R"([{"rotate":180}])"},
        {R"('[{"rotate":89.6}]')", "", R"([{"rotate":90}])"},
        // The crop: four values gain the angle 0, fewer remove it, angles beyond 45 turn the photo.
        {"NULL", R"("Manipulation":"rcrop","Parameters":[200,150,100,80])",
         R"([{"rcrop":[200,150,100,80,0.0]}])"},
        {R"('[{"rotate":90},{"rcrop":[1,2,3,4,5]}]')", R"("Manipulation":"rcrop","Parameters":[200,150,100])",
         R"([{"rotate":90}])"},
        {R"('[{"rcrop":[1,2,3,4,5]}]')", R"("Manipulation":"rcrop","Parameters":null)", "[]"},
        {R"('[{"rotate":90}]')", R"("Manipulation":"rcrop","Parameters":[200,150,100,80,50])",
         R"([{"rotate":180},{"rcrop":[200,150,100,80,-40.0]}])"},
        {"NULL", R"("Manipulation":"rcrop","Parameters":[200,150,100,80,-50])",
         R"([{"rotate":270},{"rcrop":[200,150,100,80,40.0]}])"},
        {"NULL", R"("Manipulation":"rcrop","Parameters":[200,150,100,80,45])",
         R"([{"rcrop":[200,150,100,80,45.0]}])"},
        {"NULL", R"("Manipulation":"rcrop","Parameters":[200,150,100,80,-45])",
         R"([{"rcrop":[200,150,100,80,-45.0]}])"},
        // 11111111 quarter turns leave 10 degrees and three quarters.
        {"NULL", R"("Manipulation":"rcrop","Parameters":[200,150,100,80,1000000000])",
         R"([{"rotate":270},{"rcrop":[200,150,100,80,10.0]}])"},
        {R"('[{"rcrop":[150,100,300,200,0]}]')", R"("Rotate":-90)",
         R"([{"rotate":270},{"rcrop":[150,100,200,300,0.0]}])"},
        // Other entries: replaced in place (their other keys dropped), appended, removed.
        {R"('[{"mirror":1},{"rgbFilter":[1,2,3]},{"points":[]}]')",
         R"("Manipulation":"rgbFilter","Parameters":[4,5,6])",
         R"([{"mirror":1},{"rgbFilter":[4,5,6]},{"points":[]}])"},
        {R"('[{"mirror":1}]')", R"("Manipulation":"rgbFilter","Parameters":[4,5,6])",
         R"([{"mirror":1},{"rgbFilter":[4,5,6]}])"},
        {R"('[{"mirror":1},{"rgbFilter":[1,2,3]},{"points":[]}]')",
         R"("Manipulation":"rgbFilter","Parameters":null)", R"([{"mirror":1},{"points":[]}])"},
        {R"('[{"mirror":1}]')", R"("Manipulation":"rgbFilter")", R"([{"mirror":1}])"},
        {R"('[{"mirror":1,"extra":2},{"mirror":3}]')", R"("Manipulation":"mirror","Parameters":0)",
         R"([{"mirror":0},{"mirror":3}])"},
        // Any stored list comes back in the normal order, whatever the call changes.
        {R"('[{"mirror":1},{"rcrop":[200,150,100,80]},{"rotate":-90}]')", R"("Manipulation":"")",
         R"([{"rotate":270},{"rcrop":[200,150,100,80,0.0]},{"mirror":1}])"},
    };
    edit_library f;
    for (row const& r : rows) {
        f.exec(std::string("UPDATE images SET manipulations = ") + r.before + " WHERE imageid = 1");
        std::string const args = R"({"ImageId":)" + photo_id(1) + (*r.args ? "," : "") + r.args + "}";
        json::value got;
        try {
            got = f.reply("setPhotoManipulation", args);
        } catch (std::exception const& e) {
            ADD_FAILURE() << r.before << " " << args << ": " << e.what();
            continue;
        }
        json::value const expected = json::decode_json(json::string(r.after));
        EXPECT_TRUE(got == expected) << r.before << " " << args << ": expected " << r.after << ", got "
                                     << text_of(got);
        EXPECT_EQ(f.rows("SELECT manipulations FROM images WHERE imageid = 1"), text_of(got)) << args;
    }
}

// Every serial number that shows the photo rises by one; the stored thumbnail carries the photo's new
// number and shows the photo turned.
TEST(PhotoEdits, ManipulationRaisesSerialNumbersAndRebuildsTheThumbnail) {
    edit_library f;
    EXPECT_EQ(f.thumbnail(1), "");
    EXPECT_EQ(f.call("setPhotoManipulation",
                     R"({"ImageId":)" + photo_id(1) + R"(,"Manipulation":"rotate","Parameters":90})"),
              std::make_pair(0, std::string(R"([{"rotate":90}])")));
    stdx::binary stored;
    {
        dba::shared_transaction t(f.db);
        Data::Lib::ImagesThumbnails th(f.db);
        ASSERT_EQ(dba::query(dba::select(th.image_thumbnail), th.imageid == Data::Lib::ImageId(1)), 1u);
        stored = th.image_thumbnail.get();
    }
    fs::path const saved = f.folder.path() / "stored.jpg";
    {
        std::ofstream out(saved, std::ios::binary);
        out.write(reinterpret_cast<char const*>(stored.data()), static_cast<std::streamsize>(stored.size()));
    }
    std::istringstream reading(edit_picture_check({"compare", saved.string(), f.photo_file.string(), "1"}));
    int width = 0, height = 0;
    double psnr = 0;
    reading >> width >> height >> psnr;
    EXPECT_EQ(width, 150);
    EXPECT_EQ(height, 200);
    EXPECT_GE(psnr, 30.0);

    EXPECT_EQ(f.cli_after_close("SELECT 'image', imageid, serial_number FROM images ORDER BY 2;"
                                "SELECT 'thumbnail', imageid, serial_number FROM images.image_thumbnails;"
                                "SELECT 'album', albumid, serial_number FROM albums ORDER BY 2;"
                                "SELECT 'group', groupid, serial_number FROM groups ORDER BY 2;"),
              "image|1|2\nimage|2|4\nimage|3|0\nimage|4|0\n"
              "thumbnail|1|2\n"
              "album|1|8\nalbum|2|1\nalbum|3|3\n"
              "group|1|6\ngroup|2|9");
}

// A failing edit keeps nothing: no list, serial number or thumbnail. Values that no angle arithmetic
// could use fail before anything is written.
TEST(PhotoEdits, FailedManipulationsChangeNothing) {
    struct row {
        char const* before;
        std::string args;
        int code;
        char const* message;
    };
    std::string const photo = R"({"ImageId":)" + photo_id(1);
    row const rows[] = {
        {"NULL", photo + R"(,"Rotate":45})", 5, "invalid Rotate argument"},
        {"NULL", photo + R"(,"Rotate":180})", 5, "invalid Rotate argument"},
        {"NULL", photo + R"(,"Manipulation":"rotate","Parameters":-1e18})", 5, "invalid rotation"},
        {"NULL", photo + R"(,"Manipulation":"rotate","Parameters":"nan"})", 5, "invalid rotation"},
        {"NULL", photo + R"(,"Manipulation":"rotate","Parameters":"inf"})", 5, "invalid rotation"},
        {R"('[{"rotate":1e300}]')", photo + "}", 5, "invalid rotation"},
        {"NULL", photo + R"(,"Manipulation":"rcrop","Parameters":[200,150,100,80,1e300]})", 5,
         "invalid crop angle"},
        {"NULL", photo + R"(,"Manipulation":"rcrop","Parameters":[200,150,100,80,"nan"]})", 5,
         "invalid crop angle"},
        {R"('[{"rcrop":[200,150,100,80,-3e9]}]')", photo + "}", 5, "invalid crop angle"},
        {"NULL", R"({"ImageId":)" + photo_id(99) + "}", 9, "image not found"},
        // Photo 2 has no file, so its thumbnail cannot be rebuilt.
        {"NULL", R"({"ImageId":)" + photo_id(2) + R"(,"Manipulation":"rotate","Parameters":90})", 6,
         "image file not available"},
    };
    edit_library f;
    for (row const& r : rows) {
        f.exec(std::string("UPDATE images SET manipulations = ") + r.before + " WHERE imageid = 1");
        std::string const before = f.photo_state();
        auto const [code, text] = f.call("setPhotoManipulation", r.args);
        EXPECT_EQ(code, r.code) << r.args << ": " << text;
        EXPECT_NE(text.find(r.message), std::string::npos)
            << r.args << ": expected " << r.message << ", got " << text;
        EXPECT_EQ(f.photo_state(), before) << r.args;
    }
}

// ----- dates, captions, hidden marks -------------------------------------------------------------------

TEST(PhotoEdits, SetPhotoDateKeepsTheFirstOriginalDate) {
    edit_library f;
    std::string const dates = "SELECT image_date, image_date_precision, image_date_orig FROM images "
                              "WHERE imageid IN (1, 2) ORDER BY imageid";
    struct row {
        std::string args;
        std::pair<int, std::string> reply;
        char const* after;
    };
    row const rows[] = {
        {R"({"ImageIds":[)" + photo_id(1) + R"(],"ImageDate":"20210315"})",
         {0, "null"},
         "20210315T000000|3|20200101T000000;20200201T000000|0|-"},
        {R"({"ImageIds":[)" + photo_id(1) + "," + photo_id(1) + R"(],"ImageDate":"2022"})",
         {0, "null"},
         "20220101T000000|1|20200101T000000;20200201T000000|0|-"},
        {R"({"ImageIds":[)" + photo_id(1) + "," + photo_id(2) +
             R"(],"ImageDate":"20230405T060708","DatePrecision":9})",
         {0, "null"},
         "20230405T060708|6|20200101T000000;20230405T060708|6|20200201T000000"},
        // One unknown photo among three changes none of them.
        {R"({"ImageIds":[)" + photo_id(1) + "," + photo_id(99) + "," + photo_id(2) +
             R"(],"ImageDate":"1999"})",
         {9, "image not found"},
         "20230405T060708|6|20200101T000000;20230405T060708|6|20200201T000000"},
        {R"({"ImageIds":[],"ImageDate":"1999"})",
         {0, "null"},
         "20230405T060708|6|20200101T000000;20230405T060708|6|20200201T000000"},
    };
    for (row const& r : rows) {
        EXPECT_EQ(f.call("setPhotoDate", r.args), r.reply) << r.args;
        EXPECT_EQ(f.rows(dates), r.after) << r.args;
    }
    // The date is read before the list, so an empty list does not excuse an unreadable date.
    auto const [code, text] = f.call("setPhotoDate", R"({"ImageIds":[],"ImageDate":"1999031"})");
    EXPECT_NE(code, 0);
    EXPECT_NE(text.find("invalid date format"), std::string::npos) << text;
}

TEST(PhotoEdits, CaptionsAndHiddenMarks) {
    edit_library f;
    std::string const state = "SELECT imageid, caption, hidden FROM images ORDER BY imageid";
    struct row {
        char const* method;
        std::string args;
        int code;
        char const* reply;
        char const* after;
    };
    row const rows[] = {
        {"editPhotoCaption", R"({"ImageId":)" + photo_id(2) + R"(,"Caption":"At the beach"})", 0, "null",
         "1|-|0;2|At the beach|0;3|-|0;4|-|0"},
        {"editPhotoCaption", R"({"ImageId":)" + photo_id(2) + R"(,"Caption":null})", 0, "null",
         "1|-|0;2|-|0;3|-|0;4|-|0"},
        {"editPhotoCaption", R"({"ImageId":)" + photo_id(2) + "}", 5, "Caption not specified",
         "1|-|0;2|-|0;3|-|0;4|-|0"},
        {"editPhotoCaption", R"({"ImageId":)" + photo_id(99) + R"(,"Caption":"x"})", 9, "image not found",
         "1|-|0;2|-|0;3|-|0;4|-|0"},
        {"setHidden",
         R"({"ImageIds":[)" + photo_id(1) + "," + photo_id(2) + R"(],"ImageId":)" + photo_id(3) +
             R"(,"Hidden":true})",
         0, "null", "1|-|1;2|-|1;3|-|1;4|-|0"},
        {"setHidden", R"({"ImageIds":[)" + photo_id(1) + "," + photo_id(99) + R"(],"Hidden":false})", 9,
         "image not found", "1|-|1;2|-|1;3|-|1;4|-|0"},
        {"setHidden", R"({"ImageIds":null,"ImageId":)" + photo_id(2) + R"(,"Hidden":false})", 0, "null",
         "1|-|1;2|-|0;3|-|1;4|-|0"},
        {"setHidden", R"({"Hidden":false})", 0, "null", "1|-|1;2|-|0;3|-|1;4|-|0"},
    };
    for (row const& r : rows) {
        auto const [code, text] = f.call(r.method, r.args);
        EXPECT_EQ(code, r.code) << r.method << " " << r.args << ": " << text;
        EXPECT_NE(text.find(r.reply), std::string::npos) << r.method << " " << r.args << ": " << text;
        EXPECT_EQ(f.rows(state), r.after) << r.method << " " << r.args;
    }
    // A missing "Hidden" is a type error even when no photo is named.
    EXPECT_NE(f.call("setHidden", "{}").first, 0);
}

// Only "duplicateImages" answers a remote session; the writers are the local interface's.
TEST(PhotoEdits, DuplicateImagesAnswersNullToAnySession) {
    edit_library f;
    EXPECT_EQ(session_test::run(*f.remote, "duplicateImages", "{}"), std::make_pair(0, std::string("null")));
    EXPECT_EQ(f.log.sink->lines_with("Start getDuplicateImages() ").size(), 1u);
    EXPECT_EQ(f.log.sink->lines_with("End getDuplicateImages()").size(), 1u);
    for (char const* method :
         {"setPhotoDate", "editPhotoCaption", "setHidden", "setPhotoManipulation", "queuePhotosForDetection"})
        EXPECT_EQ(session_test::run(*f.remote, method, "{}"),
                  std::make_pair(2, std::string("method not found")))
            << method;
}

// ----- the face-detection queue ------------------------------------------------------------------------

// A running library worker with a detection queue that nothing works off, and photos a..d in its folder.
class PhotoEditsWithWorker : public testing::Test {
  protected:
    void SetUp() override {
        library_session_fixture::start_event_threads();
        library_session_fixture::create_user_database(dir.path());
        fsmon::notifier_settings fast;
        fast.latency = std::chrono::milliseconds(100);
        Logic::Library::detail::set_monitor_settings(fast);
        detection = library_session_fixture::queue_only_detection();
        fs::create_directories(library);
        Data::LibDB::close();
        Logic::Library::createLibrary(library, detection).reset();
        for (char const* name : {"a", "b", "c", "d"}) {
            fs::path const staged = dir.path() / (std::string(name) + ".jpg");
            edit_picture_check({"photo", staged.string(), "64", "48", std::to_string(name[0])});
            fs::rename(staged, library / (std::string(name) + ".jpg"));
        }
        db = *Data::LibDB::current();
        ASSERT_TRUE(edit_eventually([&] { return sql("SELECT count(*) FROM images WHERE present") == "4"; }));
        local = boost::static_pointer_cast<Logic::LocalUI>(Logic::LocalUI::create({}, {}));
    }
    void TearDown() override {
        local.reset();
        db = dba::db_sqlite();
        Logic::Library::closeLibrary();
        detection.reset();
        Data::UserDB::close();
    }

    std::string sql(std::string const& q) { return edit_rows(db, q); }
    long long id_of(char const* name) {
        return std::stoll(
            sql(std::string("SELECT imageid FROM image_files WHERE file_path = '") + name + ".jpg'"));
    }
    std::string tagged(char const* name) { return std::to_string(id_of(name) * 16 + 5); }
    std::string processed(char const* name) {
        return sql("SELECT processed FROM images WHERE imageid = " + std::to_string(id_of(name)));
    }
    long long front() {
        auto const queued = detection->queued_images();
        return queued.empty() ? -1 : queued.front().value();
    }

    db_test::temp_dir dir;
    fs::path library = dir.path() / "lib";
    boost::shared_ptr<Logic::FaceDetection> detection;
    dba::db_sqlite db;
    boost::shared_ptr<Logic::LocalUI> local;
    db_test::captured_log log;
};

// Photo a: detected, no faces; b: detected, one face; c: not yet detected; d: not yet detected but
// missing. Only c is moved to the front of the queue, with its INFO line.
TEST_F(PhotoEditsWithWorker, QueueForDetectionMovesOnlyWaitingPresentPhotos) {
    library_session_fixture::exec_sql(
        db, "UPDATE images SET processed = 2 WHERE imageid IN (" + std::to_string(id_of("a")) + ", " +
                std::to_string(id_of("b")) +
                "); UPDATE images SET present = 0 WHERE imageid = " + std::to_string(id_of("d")) +
                "; INSERT INTO faces(faceid, imageid) VALUES (1, " + std::to_string(id_of("b")) + ");");
    log.sink->clear();
    EXPECT_EQ(session_test::run(*local, "queuePhotosForDetection",
                                R"({"ImageIds":[)" + tagged("a") + "," + tagged("b") + "," + tagged("c") +
                                    "," + tagged("d") + R"(,)" + photo_id(999) + "]}"),
              std::make_pair(0, std::string("null")));
    auto const lines =
        log.sink->lines_with("queuePhotosForDetection: increasing face detection priority for image ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("priority for image " + std::to_string(id_of("c"))), std::string::npos)
        << lines[0];
    EXPECT_EQ(front(), id_of("c"));

    // Detected photos only: nothing is logged.
    log.sink->clear();
    EXPECT_EQ(session_test::run(*local, "queuePhotosForDetection",
                                R"({"ImageIds":[)" + tagged("a") + "," + tagged("b") + "]}"),
              std::make_pair(0, std::string("null")));
    EXPECT_TRUE(log.sink->lines_with("increasing face detection priority").empty());
}

// A turn sends a detected photo without faces back to detection, at the front of the queue; a photo
// with faces, an undetected one and an edit that does not turn keep their state.
TEST_F(PhotoEditsWithWorker, TurningAPhotoWithoutFacesDetectsItAgain) {
    library_session_fixture::exec_sql(
        db, "UPDATE images SET processed = 2 WHERE imageid IN (" + std::to_string(id_of("a")) + ", " +
                std::to_string(id_of("b")) + ", " + std::to_string(id_of("d")) +
                "); INSERT INTO faces(faceid, imageid) VALUES (1, " + std::to_string(id_of("b")) + ");");
    struct row {
        char const* photo;
        char const* args;
        char const* processed;
        char const* front;
    };
    row const rows[] = {
        {"b", R"("Manipulation":"rotate","Parameters":90)", "2", nullptr},
        {"c", R"("Rotate":90)", "0", nullptr},
        {"d", R"("Manipulation":"mirror","Parameters":true)", "2", nullptr},
        {"a", R"("Rotate":-90)", "0", "a"},
    };
    for (row const& r : rows) {
        long long const before = front();
        auto const [code, text] = session_test::run(*local, "setPhotoManipulation",
                                                    R"({"ImageId":)" + tagged(r.photo) + "," + r.args + "}");
        EXPECT_EQ(code, 0) << r.photo << ": " << text;
        EXPECT_EQ(processed(r.photo), r.processed) << r.photo;
        EXPECT_EQ(front(), r.front ? id_of(r.front) : before) << r.photo;
    }
}

} // namespace
