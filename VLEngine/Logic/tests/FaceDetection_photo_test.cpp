// Detection of one photo and the detection workers, on the real face library with the generator's
// models: the stored rows are read back with SQL, the geometry of kept faces is worked out by hand.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "FaceDetectionDetail.hpp"
#include "Logic/ApplicationBase.hpp"
#include "Logic/FaceDetection.hpp"
#include "Logic/Notifier.hpp"
#include "applog/assert.hpp"
#include "cvext/Image.hpp"
#include "cvext/image_transformation.hpp"
#include "library_session_fixture.hpp"
#include "vmk/context.hpp"
#include "json/json_decoder.hpp"

#include <opencv2/core/core_c.h>

namespace face_detection_photo_test_cases {

namespace {

namespace fs = std::filesystem;
using Data::Lib::ImageId;
using Logic::FaceDetection;
namespace fd = Logic::face_detection;

std::string models(std::string const& preset) {
    char const* root = std::getenv("FACEGEN_MODELS");
    return std::string(root ? root : "") + "/" + preset;
}

// A complete models folder: a preset's detection folder and a frontal recognition model, which the
// detection settings' template extraction needs.
struct preset_models {
    session_test::temp_folder dir;
    explicit preset_models(std::string const& preset) {
        fs::create_directory_symlink(models(preset) + "/detection", dir.path() / "detection");
        fs::path const description = dir.path() / "recognition.json";
        std::ofstream(description)
            << R"({"models": [{"name": "face.face.y0-y0-22-b-N", "family": "pattern"}]})";
        db_test::run_result const r =
            db_test::run({"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/facegen/recognition.py",
                          "describe", description.string(), dir.path().string()},
                         "", true);
        EXPECT_EQ(r.status, 0) << r.out;
    }
    std::string path() const { return dir.path().string(); }
};

// Detection models that never fire.
struct never_models : preset_models {
    never_models() : preset_models("never") {}
};

// Draws the generator's faces ("facegen photo", faces "ID@X,Y,SCALE") into a PNG photo.
db_test::run_result draw_faces(fs::path const& file, int width, int height,
                               std::vector<std::string> const& faces, int seed) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(VL_SOURCE_DIR) + "/tools/facegen/facegen.py",
                                  "photo",
                                  "--out",
                                  file.string(),
                                  "--size",
                                  std::to_string(width) + "x" + std::to_string(height),
                                  "--format",
                                  "png",
                                  "--seed",
                                  std::to_string(seed)};
    for (std::string const& face : faces) {
        argv.push_back("--face");
        argv.push_back(face);
    }
    return db_test::run(argv, "", true);
}

json::array edits(std::string const& text) {
    return json::decode_json(json::string(text)).get<json::array>();
}

// Log lines kept in memory; a test waits until enough lines hold a text.
class waiting_sink : public applog::filter_sink {
  public:
    waiting_sink() : filter_sink(applog::log_level::debug) {}
    void write(std::string const& text, bool partial, bool) override {
        if (partial) return;
        std::lock_guard<std::mutex> g(mutex_);
        text_ += text;
        changed_.notify_all();
    }
    std::size_t count(std::string const& part) const {
        std::lock_guard<std::mutex> g(mutex_);
        return count_locked(part);
    }
    // True when `n` lines hold `part`; false after a minute without them (the test then fails).
    bool wait_for(std::string const& part, std::size_t n = 1) {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, std::chrono::minutes(1), [&] { return count_locked(part) >= n; });
    }
    std::string text() const {
        std::lock_guard<std::mutex> g(mutex_);
        return text_;
    }

  private:
    std::size_t count_locked(std::string const& part) const {
        std::size_t n = 0;
        for (std::size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + 1))
            ++n;
        return n;
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

struct detection_library : library_session_fixture::library_session {
    std::shared_ptr<waiting_sink> sink = std::make_shared<waiting_sink>();

    detection_library() { applog::register_sink(sink); }
    ~detection_library() {
        fd::set_detection_hook({});
        applog::remove_sink(sink);
    }

    // A PNG photo of the given size as image `id`, with its file row and edits.
    fs::path add_photo(int id, int width, int height, std::string const& manipulations = "[]",
                       int processed = 0) {
        fs::path const file = folder.path() / ("photo_" + std::to_string(id) + ".png");
        db_test::run_result const r =
            db_test::run({"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/photo_fixture.py", "png",
                          file.string(), std::to_string(width), std::to_string(height), std::to_string(id)},
                         "", true);
        EXPECT_EQ(r.status, 0) << r.out;
        add_rows(id, file, width, height, manipulations, processed);
        return file;
    }

    // A PNG photo of the generator's face drawing ("facegen photo", faces "ID@X,Y,SCALE") as image `id`.
    fs::path add_drawing(int id, int width, int height, std::string const& face) {
        fs::path const file = folder.path() / ("drawing_" + std::to_string(id) + ".png");
        db_test::run_result const r = draw_faces(file, width, height, {face}, id);
        EXPECT_EQ(r.status, 0) << r.out;
        add_rows(id, file, width, height, "[]", 0);
        return file;
    }

    void add_rows(int id, fs::path const& file, int width, int height, std::string const& manipulations,
                  int processed) {
        exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
             "add_date, serial_number, processed, present, manipulations) VALUES (" +
             std::to_string(id) + ", " + std::to_string(fs::file_size(file)) + ", '" +
             Data::Lib::file_hash(boost::filesystem::path(file.string())) + "', " + std::to_string(width) +
             ", " + std::to_string(height) + ", '20200101T000000', '20200101T000000', 1, " +
             std::to_string(processed) + ", 1, '" + manipulations + "');" +
             "INSERT INTO image_files(file_path, imageid) VALUES ('" + file.string() + "', " +
             std::to_string(id) + ");");
    }
};

TEST(FaceDetectionRotation, QuarterTurnOfTheFirstRotateEntry) {
    struct row {
        char const* manipulations;
        char const* rotation;
    };
    row const cases[] = {
        {R"([])", R"([])"},
        {R"([{"rotate": -90}])", R"([{"rotate":270}])"},
        {R"([{"rotate": 360}])", R"([])"},
        {R"([{"rotate": 44}])", R"([])"},
        {R"([{"rotate": 45}])", R"([{"rotate":90}])"},
        {R"([{"rotate": 180}, {"rotate": 90}])", R"([{"rotate":180}])"},
        {R"([{"rcrop": [1, 2, 3, 4, 5]}, {"rotate": 270}])", R"([{"rotate":270}])"},
        {R"([{"rcrop": [1, 2, 3, 4, 5]}])", R"([])"},
    };
    for (row const& c : cases)
        EXPECT_EQ(fd::rotation_manipulations(edits(c.manipulations)), edits(c.rotation))
            << "manipulations " << c.manipulations;
}

// Without detections every face of the photo is reconciled: faces without person go with their pictures
// and templates, named faces with eyes become boxes from their eyes, the rest stay.
TEST(FaceDetectionPhoto, BlankPhotoReconcilesTheExistingFaces) {
    detection_library lib;
    never_models const m;
    vmk::set_models_path(m.path().c_str());
    fs::path const file = lib.add_photo(1, 400, 300);
    lib.exec("INSERT INTO persons(personid, first_name, thumbid, thumb_auto, dirty_sem) VALUES (1, 'A', "
             "NULL, 1, 5);"
             "INSERT INTO faces(faceid, imageid, personid, serial_number, bbox_x, bbox_y, bbox_w, bbox_h,"
             " bbox_rotate, left_eye_x, left_eye_y, right_eye_x, right_eye_y, tag_x, tag_y, dirty_sem) VALUES"
             " (1, 1, NULL, 0, 50, 50, 20, 20, 0, NULL, NULL, NULL, NULL, NULL, NULL, 1),"
             " (2, 1, 1, 3, 120, 105, 10, 10, 0, 100, 100, 140, 100, NULL, NULL, 1),"
             " (3, 1, 1, 0, 380, 55, 10, 10, 0, 390, 50, 430, 50, NULL, NULL, 1),"
             " (4, 1, 1, 2, 200, 200, 30, 30, 10, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
             " (5, 1, 1, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
             "INSERT INTO faces.face_extracted(faceid, serial_number, extracted_face, version) VALUES"
             " (1, 0, x'00', 2), (2, 3, x'00', 2);"
             "INSERT INTO templates.face_templates(faceid, vmk_template) VALUES (1, x'01'), (2, x'02');");
    Image const photo = Image::Load(boost::filesystem::path(file.string()));
    bool stored = false;
    {
        vmk::context_type const context = fd::make_detection_context();
        stored = fd::do_face_detection(ImageId(1), photo.pixels, cvSize(400, 300), json::array(),
                                       lib.db.state, context);
    }
    EXPECT_TRUE(stored);
    std::string const log = lib.sink->text();
    for (char const* line : {"do_face_detection: 0 faces found", "do_face_detection: 0 templates extracted",
                             "downgrading detected face 2", "downgrading detected face 3",
                             "face 5 is invalid", "do_face_detection: commit", "do_face_detection: done"})
        EXPECT_NE(log.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << log;
    EXPECT_EQ(log.find("do_face_detection: scaling image"), std::string::npos) << "120000 pixels stay";
    // Eyes 40 apart: the eye box is 124 x 152 with its centre 4.8 below their midpoint; stored 1.2 times,
    // truncated. Face 3's centre (410) lies past the right edge and is stored at 399.
    EXPECT_EQ(lib.rows("SELECT faceid, personid, serial_number, bbox_x, bbox_y, bbox_w, bbox_h, "
                       "bbox_rotate = 0, left_eye_x, right_eye_y, dirty_sem FROM faces ORDER BY faceid"),
              "2|1|4|120|105|148|182|1|-|-|-\n"
              "3|1|1|399|55|148|182|1|-|-|-\n"
              "4|1|2|200|200|30|30|0|-|-|-\n"
              "5|1|0|-|-|-|-|-|-|-|-\n");
    EXPECT_EQ(lib.rows("SELECT faceid FROM faces.face_extracted UNION ALL SELECT faceid FROM "
                       "templates.face_templates"),
              "2\n2\n")
        << "the rows of the deleted face go, those of the kept face stay";
    EXPECT_EQ(lib.rows("SELECT processed FROM images WHERE imageid = 1"), "2\n");
    EXPECT_EQ(lib.rows("SELECT dirty_sem, thumbid IN (2, 3, 4, 5) FROM persons"), "5|1\n")
        << "no face came through the eye path; the person gets a thumbnail face";
}

// A photo whose images row goes while it is held between detection and storage stores nothing.
TEST(FaceDetectionPhoto, MissingImageRowRollsTheWholePhotoBack) {
    detection_library lib;
    never_models const m;
    vmk::set_models_path(m.path().c_str());
    fs::path const file = lib.add_photo(1, 64, 48);
    lib.exec("INSERT INTO faces(faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h) VALUES"
             " (1, 1, NULL, 10, 10, 5, 5);");
    Image const photo = Image::Load(boost::filesystem::path(file.string()));
    std::string before;
    fd::set_detection_hook([&](ImageId const&) {
        lib.exec("DELETE FROM images WHERE imageid = 1;");
        before = lib.rows("SELECT * FROM faces") + lib.rows("SELECT faceid FROM faces.face_extracted");
    });
    vmk::context_type const context = fd::make_detection_context();
    EXPECT_THROW(
        fd::do_face_detection(ImageId(1), photo.pixels, cvSize(64, 48), json::array(), lib.db.state, context),
        applog::assertion_failure);
    EXPECT_NE(lib.sink->text().find("!\"database failure\""), std::string::npos) << lib.sink->text();
    EXPECT_EQ(lib.rows("SELECT * FROM faces") + lib.rows("SELECT faceid FROM faces.face_extracted"), before)
        << "no face row changed and no face picture was stored";
}

// A photo turned while it is held between detection and storage is not stored; the worker queues it
// again at the front and detects it with its new turn.
TEST(FaceDetectionWorkers, PhotoTurnedDuringDetectionIsDetectedAgain) {
    detection_library lib;
    lib.add_photo(1, 64, 48);
    FaceDetection::settings s;
    never_models const m;
    s.models_path = m.path();
    s.exception_sleep = std::chrono::milliseconds(1);
    int held = 0;
    fd::set_detection_hook([&](ImageId const&) {
        if (held++ == 0)
            lib.exec(R"(UPDATE images SET manipulations = '[{"rotate": 90}]' WHERE imageid = 1;)");
    });
    auto const detection = FaceDetection::start(1, s);
    detection->queue_image(ImageId(1), lib.db);
    ASSERT_TRUE(lib.sink->wait_for("FaceDetection[1] finished", 2)) << lib.sink->text();
    detection->stop();
    std::string const log = lib.sink->text();
    EXPECT_EQ(lib.sink->count("FaceDetection[1] image modified, re-queueing"), 1u) << log;
    EXPECT_EQ(lib.sink->count("FaceDetection[1] processing started"), 2u) << log;
    EXPECT_EQ(lib.rows("SELECT processed FROM images UNION ALL SELECT imageid FROM image_thumbnails"),
              "2\n1\n");
    EXPECT_EQ(lib.sink->count("FaceDetection: thread interrupted"), 1u) << log;
}

// The database thumbnail that the worker stores, of an upright photo and of one with edits beyond its
// turn, is the picture that the library renders for the photo from its file with every edit.
TEST(FaceDetectionWorkers, DatabaseThumbnailIsTheLibrarysRenderingOfThePhoto) {
    detection_library lib;
    lib.add_photo(1, 400, 300);
    lib.add_photo(2, 400, 300, R"([{"mirror": true}, {"rotate": 90}])");
    FaceDetection::settings s;
    never_models const m;
    s.models_path = m.path();
    auto const detection = FaceDetection::start(1, s);
    detection->queue_image(ImageId(1), lib.db);
    detection->queue_image(ImageId(2), lib.db);
    ASSERT_TRUE(lib.sink->wait_for("] finished", 2)) << lib.sink->text();
    detection->stop();
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        std::string const stored = lib.rows(
            "SELECT hex(image_thumbnail) FROM image_thumbnails WHERE imageid = " + std::to_string(id));
        lib.exec("DELETE FROM image_thumbnails WHERE imageid = " + std::to_string(id));
        stdx::binary const rendered = Data::Lib::ImagesThumbnails::get_thumbnail(lib.db, ImageId(id), {});
        std::string hex;
        static char const digits[] = "0123456789ABCDEF";
        for (std::size_t i = 0; i < rendered.size(); ++i) {
            unsigned char const c = static_cast<unsigned char>(rendered.data()[i]);
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        EXPECT_EQ(stored, hex + "\n");
    }
}

// Photos that cannot be worked drop out with their warning; workers log under their numbered module.
TEST(FaceDetectionWorkers, PhotosThatCannotBeWorkedDropOut) {
    detection_library lib;
    lib.add_photo(1, 64, 48);
    lib.add_photo(2, 64, 48, "[]", 2);
    FaceDetection::settings s;
    never_models const m;
    s.models_path = m.path();
    s.exception_sleep = std::chrono::milliseconds(1);
    // The worker's own niceness, as the kernel reports it for the calling thread (field 19 of its stat).
    std::atomic<int> nice{0};
    fd::set_detection_hook([&](ImageId const&) {
        std::ifstream stat("/proc/thread-self/stat");
        std::string const text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int n = 3; n <= 19 && fields >> field; ++n) {
        }
        nice = std::stoi(field);
    });
    auto const detection = FaceDetection::start(2, s);
    detection->queue_image(ImageId(3), lib.db);
    detection->queue_image(ImageId(2), lib.db);
    detection->queue_image(ImageId(1), lib.db);
    {
        dba::db_sqlite closed;
        closed.open(typeid(FaceDetection));
        detection->queue_image(ImageId(4), closed);
    }
    ASSERT_TRUE(lib.sink->wait_for("FaceDetection[1] finished")) << lib.sink->text();
    ASSERT_TRUE(lib.sink->wait_for("FaceDetection[3] image record not found")) << lib.sink->text();
    ASSERT_TRUE(lib.sink->wait_for("FaceDetection[2] image already processed")) << lib.sink->text();
    ASSERT_TRUE(lib.sink->wait_for("FaceDetection[4] database has been closed")) << lib.sink->text();
    detection->stop();
    std::string const log = lib.sink->text();
    EXPECT_EQ(lib.sink->count("FaceDetection: thread interrupted"), 2u) << log;
    std::set<std::string> modules;
    for (std::size_t at = log.find(" FACEDET"); at != std::string::npos; at = log.find(" FACEDET", at + 1))
        modules.insert(log.substr(at + 1, log.find(' ', at + 1) - at - 1));
    EXPECT_EQ(modules.size(), 2u) << "each worker logs under a numbered FACEDET module of its own";
    EXPECT_EQ(nice.load(), 19) << "workers run at the lowest priority";
    EXPECT_EQ(lib.rows("SELECT imageid, processed FROM images ORDER BY imageid"), "1|2\n2|2\n");
    EXPECT_EQ(detection->queue_status().first, 0u);
}

// The engine preset's recognition folder beside the detection folder of one of the generator's corrupt
// cases, whose broken model the face library refuses.
struct damaged_models {
    session_test::temp_folder dir;
    explicit damaged_models(std::string const& corrupt_case) {
        fs::create_directory_symlink(models("corrupt/" + corrupt_case) + "/detection",
                                     dir.path() / "detection");
        fs::create_directory_symlink(models("engine") + "/recognition", dir.path() / "recognition");
    }
    std::string path() const { return dir.path().string(); }
};

// A context that cannot be made fails each photo, which keeps its flag; after its (short) sleep the
// worker takes the next photo. An idle worker gives its context up.
TEST(FaceDetectionWorkers, FailedContextKeepsTheFlagAndIdleContextIsReleased) {
    detection_library lib;
    for (int id = 1; id <= 3; ++id)
        lib.add_photo(id, 64, 48);
    FaceDetection::settings s;
    s.idle_release = std::chrono::milliseconds(20);
    s.idle_wait = std::chrono::milliseconds(10);
    s.exception_sleep = std::chrono::milliseconds(1);
    {
        // A head model of the group that a context loads at once is missing: no context can be made.
        damaged_models const damaged("folder_group3_fifth_missing");
        s.models_path = damaged.path();
        auto const detection = FaceDetection::start(1, s);
        detection->queue_image(ImageId(1), lib.db);
        detection->queue_image(ImageId(2), lib.db);
        ASSERT_TRUE(lib.sink->wait_for("FaceDetection: exception: ", 2)) << lib.sink->text();
        detection->stop();
    }
    std::string const log = lib.sink->text();
    EXPECT_EQ(lib.sink->count("] processing started"), 2u) << "the worker went on to the second photo";
    EXPECT_NE(log.find("FaceDetection: exception: Invalid models path"), std::string::npos) << log;
    EXPECT_EQ(lib.rows("SELECT imageid, processed FROM images WHERE imageid < 3 ORDER BY imageid"),
              "1|0\n2|0\n");
    never_models const m;
    s.models_path = m.path();
    auto const detection = FaceDetection::start(1, s);
    detection->queue_image(ImageId(3), lib.db);
    ASSERT_TRUE(lib.sink->wait_for("FaceDetection: releasing detection context")) << lib.sink->text();
    detection->stop();
    EXPECT_EQ(lib.rows("SELECT processed FROM images WHERE imageid = 3"), "2\n");
}

// The engine preset's models with one model folder taken from the "never" preset, so that a face
// lacks that landmark (symbolic links to the generated folders).
struct engine_models_without {
    session_test::temp_folder dir;
    explicit engine_models_without(std::string const& model) {
        fs::path const engine = models("engine");
        for (auto const& family : fs::directory_iterator(engine / "detection")) {
            fs::path const to = dir.path() / "detection" / family.path().filename();
            fs::create_directories(to);
            for (auto const& m : fs::directory_iterator(family.path())) {
                fs::path const name = m.path().filename();
                fs::create_directory_symlink(name == model ? fs::path(models("never")) / "detection" /
                                                                 family.path().filename() / name
                                                           : m.path(),
                                             to / name);
            }
        }
        fs::create_directory_symlink(engine / "recognition", dir.path() / "recognition");
    }
    std::string path() const { return dir.path().string(); }
};

bool detect(detection_library& lib, fs::path const& file, int width, int height) {
    Image const photo = Image::Load(boost::filesystem::path(file.string()));
    vmk::context_type const context = fd::make_detection_context();
    return fd::do_face_detection(ImageId(1), photo.pixels, cvSize(width, height), json::array(), lib.db.state,
                                 context);
}

// With the engine's models the drawing is found with its eyes, nose base and template. A named face
// whose eyes lie on it is taken over (id, person and serial number kept, eyes and picture renewed), and
// its existing template row gets the new bytes; the unnamed face goes with its rows.
TEST(FaceDetectionPhoto, NamedFaceIsTakenOverAndItsTemplateReplaced) {
    detection_library lib;
    vmk::set_models_path(models("engine").c_str());
    fs::path const file = lib.add_drawing(1, 480, 360, "0@160,150,2");
    lib.exec("INSERT INTO persons(personid, first_name, thumbid, thumb_auto, dirty_sem) VALUES (1, 'A', "
             "NULL, 1, 5);"
             "INSERT INTO faces(faceid, imageid, personid, serial_number, bbox_x, bbox_y, bbox_w, bbox_h,"
             " bbox_rotate, left_eye_x, left_eye_y, right_eye_x, right_eye_y, dirty_sem) VALUES"
             " (1, 1, 1, 3, 160, 155, 80, 100, 0, 148, 152, 172, 152, NULL),"
             " (2, 1, NULL, 0, 400, 60, 20, 20, 0, NULL, NULL, NULL, NULL, 1);"
             "INSERT INTO faces.face_extracted(faceid, serial_number, extracted_face, version) VALUES"
             " (1, 3, x'00', 2), (2, 0, x'00', 2);"
             "INSERT INTO templates.face_templates(faceid, vmk_template) VALUES (1, x'01'), (2, x'02');");
    EXPECT_TRUE(detect(lib, file, 480, 360));
    std::string const log = lib.sink->text();
    for (char const* line : {"do_face_detection: 1 faces found", "do_face_detection: 1 templates extracted",
                             "do_face_detection: done"})
        EXPECT_NE(log.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << log;
    // The drawn eyes lie at (149.5, 151.5) and (171.5, 151.5): the box of found eyes lies near their
    // midpoint, a little below it.
    EXPECT_EQ(
        lib.rows("SELECT faceid, personid, serial_number, dirty_sem, abs(bbox_x - 160) < 10, "
                 "abs(bbox_y - 154) < 10, left_eye_x < right_eye_x, abs(left_eye_x - 150) < 10 FROM faces"),
        "1|1|3|1|1|1|1|1\n");
    EXPECT_EQ(lib.rows("SELECT faceid, length(vmk_template) > 100 FROM templates.face_templates"), "1|1\n")
        << "the taken-over face's template row holds the new template";
    EXPECT_EQ(lib.rows("SELECT faceid, serial_number, version, length(extracted_face) > 100 FROM "
                       "faces.face_extracted"),
              "1|3|2|1\n");
    EXPECT_EQ(lib.rows("SELECT processed FROM images"), "2\n");
    EXPECT_EQ(lib.rows("SELECT dirty_sem, thumbid FROM persons"), "6|1\n");
}

// Two drawings 70 pixels apart, found at about (150, 150) and (218, 151), each circle about 70 across.
// The named face between them goes to the nearer detection and the other becomes a new face without
// person; of the named faces in the first circle only the nearest is taken: the farther one with eyes
// is downgraded to the box of its eyes (person kept), the one without eyes stays as it is.
TEST(FaceDetectionPhoto, NamedFacesGoToTheNearestDetection) {
    detection_library lib;
    vmk::set_models_path(models("engine").c_str());
    fs::path const file = lib.add_drawing(1, 480, 360, "0@150,150,2");
    lib.exec("INSERT INTO persons(personid, first_name, thumbid, thumb_auto, dirty_sem) VALUES"
             " (1, 'A', NULL, 1, 5), (2, 'B', NULL, 1, 7);"
             "INSERT INTO faces(faceid, imageid, personid, serial_number, bbox_x, bbox_y, bbox_w, bbox_h,"
             " bbox_rotate, left_eye_x, left_eye_y, right_eye_x, right_eye_y, dirty_sem) VALUES"
             " (1, 1, 1, 0, 175, 152, 60, 70, 0, 165, 150, 185, 150, 1),"
             " (2, 1, 1, 0, 110, 152, 60, 70, 0, 100, 150, 120, 150, 1),"
             " (3, 1, 2, 4, 105, 160, 30, 30, 5, NULL, NULL, NULL, NULL, NULL);"
             "UPDATE persons SET thumbid = personid * 2 - 1;");
    // The second drawing goes into the same file: add_drawing writes one face per photo.
    db_test::run_result const r = draw_faces(file, 480, 360, {"0@150,150,2", "1@220,150,2"}, 1);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(detect(lib, file, 480, 360));
    std::string const log = lib.sink->text();
    for (char const* line : {"do_face_detection: 2 faces found", "do_face_detection: 2 templates extracted",
                             "downgrading detected face 2"})
        EXPECT_NE(log.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << log;
    EXPECT_EQ(log.find("downgrading detected face 3"), std::string::npos) << log;
    // Face 2's eyes are 20 apart: their box is 62 x 76 with its centre 2.4 below their midpoint, stored
    // 1.2 times and truncated.
    EXPECT_EQ(lib.rows("SELECT faceid, personid, serial_number, dirty_sem, abs(bbox_x - 150) < 10, "
                       "left_eye_x IS NOT NULL FROM faces WHERE faceid = 1"),
              "1|1|0|1|1|1\n");
    EXPECT_EQ(
        lib.rows("SELECT faceid, personid, serial_number, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate = 0, "
                 "left_eye_x, dirty_sem FROM faces WHERE faceid IN (2, 3) ORDER BY faceid"),
        "2|1|1|110|152|74|91|1|-|-\n"
        "3|2|4|105|160|30|30|0|-|-\n");
    EXPECT_EQ(lib.rows("SELECT personid, serial_number, abs(bbox_x - 220) < 10, dirty_sem FROM faces "
                       "WHERE faceid > 3"),
              "-|0|1|1\n");
    EXPECT_EQ(lib.rows("SELECT personid, dirty_sem FROM persons ORDER BY personid"), "1|6\n2|7\n");
}

// Without the nose-base model the face has its eyes but no template; without the right-eye model it has
// only the category-0 eye. Either way it takes the attribute path (1.3 times the detection's size, no
// eyes, no template row), and still gets its picture.
TEST(FaceDetectionPhoto, FacesWithoutTemplateOrBothEyesTakeTheAttributePath) {
    for (char const* missing :
         {"nose_base-y0-yi45-p0-pi45-r0-ri20.2d_n2", "right_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2"}) {
        SCOPED_TRACE(missing);
        detection_library lib;
        engine_models_without const m(missing);
        vmk::set_models_path(m.path().c_str());
        fs::path const file = lib.add_drawing(1, 480, 360, "0@160,150,2");
        EXPECT_TRUE(detect(lib, file, 480, 360));
        std::string const log = lib.sink->text();
        EXPECT_NE(log.find("do_face_detection: 1 faces found"), std::string::npos) << log;
        // The head window of the drawing's scale is 64 x 80.
        EXPECT_EQ(
            lib.rows("SELECT personid, serial_number, dirty_sem, left_eye_x, right_eye_y, bbox_rotate = 0, "
                     "abs(bbox_x - 160) < 10, abs(bbox_y - 150) < 10, bbox_w BETWEEN 70 AND 110, "
                     "bbox_h BETWEEN 90 AND 135 FROM faces"),
            "-|0|-|-|-|1|1|1|1|1\n");
        EXPECT_EQ(lib.rows("SELECT count(*) FROM templates.face_templates"), "0\n");
        EXPECT_EQ(lib.rows("SELECT count(*) FROM faces.face_extracted"), "1\n");
    }
}

// Reconciliation of a photo whose drawing is found, with named faces set up around it: face 1 lies on
// the drawing, face 2 has no eyes and lies off it, face 3's eyes put its centre past the right edge,
// face 4 has no geometry at all, face 5 has no person. Each row changes what the detection can do.
TEST(FaceDetectionPhoto, ReconciliationWithADetection) {
    struct row {
        char const* name;
        char const* missing; // a landmark model taken from the "never" preset, or ""
        bool break_row;      // the images row goes while the photo is held before storage
        char const* faces;
        char const* persons;
        char const* side_rows;
    };
    char const* const setup =
        "INSERT INTO persons(personid, first_name, thumbid, thumb_auto, dirty_sem) VALUES"
        " (1, 'A', NULL, 1, 5), (2, 'B', NULL, 1, 7), (3, 'C', NULL, 1, 9);"
        "INSERT INTO faces(faceid, imageid, personid, serial_number, bbox_x, bbox_y, bbox_w, bbox_h,"
        " bbox_rotate, left_eye_x, left_eye_y, right_eye_x, right_eye_y, tag_x, tag_y, dirty_sem) VALUES"
        " (1, 1, 1, 3, 160, 155, 80, 100, 0, 148, 152, 172, 152, NULL, NULL, NULL),"
        " (2, 1, 2, 1, 400, 60, 20, 20, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
        " (3, 1, 3, 0, 470, 300, 10, 10, 0, 500, 300, 540, 300, NULL, NULL, 1),"
        " (4, 1, 3, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
        " (5, 1, NULL, 0, 50, 300, 20, 20, 0, NULL, NULL, NULL, NULL, NULL, NULL, 1);"
        "INSERT INTO faces.face_extracted(faceid, serial_number, extracted_face, version) VALUES"
        " (1, 3, x'00', 2), (5, 0, x'00', 2);"
        "INSERT INTO templates.face_templates(faceid, vmk_template) VALUES (1, x'01'), (5, x'05');"
        "UPDATE persons SET thumbid = 3 WHERE personid = 3;";
    char const* const faces_sql =
        "SELECT faceid, personid, serial_number, dirty_sem, left_eye_x IS NOT NULL, bbox_x, bbox_y, bbox_w, "
        "bbox_h, bbox_rotate = 0 FROM faces WHERE faceid <> 1 ORDER BY faceid";
    char const* const persons_sql = "SELECT personid, dirty_sem, thumbid FROM persons ORDER BY personid";
    char const* const side_sql =
        "SELECT 'picture', faceid, serial_number, length(extracted_face) > 100 FROM faces.face_extracted "
        "UNION ALL SELECT 'template', faceid, NULL, length(vmk_template) > 100 FROM templates.face_templates "
        "ORDER BY 1, 2";
    // Face 3's eyes are 40 apart: its box is 124 x 152 with its centre 4.8 below their midpoint (520,
    // 300), stored 1.2 times with x at the photo's last column.
    char const* const kept = "2|2|1|-|0|400|60|20|20|1\n"
                             "3|3|1|-|0|479|305|148|182|1\n"
                             "4|3|0|-|0|-|-|-|-|-\n";
    row const cases[] = {
        {"eye path: the person of the renewed face gains one, persons without thumbnail get one", "", false,
         kept, "1|6|1\n2|7|2\n3|9|3\n", "picture|1|3|1\ntemplate|1|-|1\n"},
        // The attribute path writes no template: the taken-over face keeps the row it had.
        {"attribute path: no template, the person's counter stays", "nose_base-y0-yi45-p0-pi45-r0-ri20.2d_n2",
         false, kept, "1|5|1\n2|7|2\n3|9|3\n", "picture|1|3|1\ntemplate|1|-|0\n"},
        {"database failure: nothing of the photo is stored", "", true, "", "", ""},
    };
    for (row const& c : cases) {
        SCOPED_TRACE(c.name);
        detection_library lib;
        std::unique_ptr<engine_models_without> const m =
            *c.missing ? std::make_unique<engine_models_without>(c.missing) : nullptr;
        vmk::set_models_path(m ? m->path().c_str() : models("engine").c_str());
        fs::path const file = lib.add_drawing(1, 480, 360, "0@160,150,2");
        lib.exec(setup);
        auto snapshot = [&] {
            return lib.rows("SELECT count(*) FROM faces") + lib.rows(faces_sql) + lib.rows(persons_sql) +
                   lib.rows(side_sql);
        };
        std::string held;
        if (c.break_row)
            fd::set_detection_hook([&](ImageId const&) {
                lib.exec("DELETE FROM images WHERE imageid = 1;");
                held = snapshot();
            });
        vmk::context_type const context = fd::make_detection_context();
        if (c.break_row) {
            // The images row takes the photo's faces with it, so the detection's face can only be
            // inserted, and that insert fails on the photo that is gone: the photo's work is undone.
            EXPECT_ANY_THROW(fd::do_face_detection(ImageId(1),
                                                   Image::Load(boost::filesystem::path(file.string())).pixels,
                                                   cvSize(480, 360), json::array(), lib.db.state, context));
            EXPECT_EQ(lib.sink->text().find("do_face_detection: commit"), std::string::npos);
            EXPECT_EQ(snapshot(), held) << "nothing of the photo is stored";
            continue;
        } else {
            EXPECT_TRUE(detect(lib, file, 480, 360));
            std::string const log = lib.sink->text();
            for (char const* line : {"do_face_detection: 1 faces found", "face 4 is invalid",
                                     "downgrading detected face 3", "do_face_detection: done"})
                EXPECT_NE(log.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << log;
            EXPECT_EQ(log.find("downgrading detected face 2"), std::string::npos) << log;
            EXPECT_EQ(lib.rows("SELECT personid, serial_number, left_eye_x IS NOT NULL, dirty_sem FROM faces "
                               "WHERE faceid = 1"),
                      *c.missing ? "1|3|0|-\n" : "1|3|1|1\n")
                << "face 1 is taken over";
            EXPECT_EQ(lib.rows("SELECT processed FROM images"), "2\n");
        }
        EXPECT_EQ(lib.rows(faces_sql), c.faces);
        EXPECT_EQ(lib.rows(persons_sql), c.persons);
        EXPECT_EQ(lib.rows(side_sql), c.side_rows);
    }
}

// Detection of a photo as the worker hands it over: turned by its rotation edit, with the unedited size.
bool detect_turned(detection_library& lib, ImageId const& id, fs::path const& file, std::string const& edit) {
    Image photo = Image::Load(boost::filesystem::path(file.string()));
    CvSize const unedited = cvSize(photo.pixels->width, photo.pixels->height);
    json::array const rotation = fd::rotation_manipulations(edits(edit));
    apply_manipulations(photo, rotation);
    vmk::context_type const context = fd::make_detection_context();
    return fd::do_face_detection(id, photo.pixels, unedited, rotation, lib.db.state, context);
}

// The stored columns of every face of a photo equal, bit for bit, those that python works out from what
// the face library reports through ctypes on the same turned (and, for a large photo, shrunk) pixels.
TEST(FaceDetectionPhoto, StoredGeometryEqualsTheReferenceComputation) {
    struct row {
        char const* edit;
        int turn;
        int width, height; // upright, once the edit is applied
        char const* face;
        char const* logged; // a line the detection must log, or ""
    };
    row const cases[] = {
        {"[]", 0, 320, 240, "0@120,110,2", ""},
        {R"([{"rotate": 90}])", 90, 320, 240, "0@120,110,2", ""},
        {R"([{"rotate": 180}])", 180, 320, 240, "0@120,110,2", ""},
        {R"([{"rotate": 270}])", 270, 320, 240, "0@120,110,2", ""},
        {"[]", 0, 4000, 3000, "1@2000,1500,4.7842",
         "do_face_detection: scaling image from 4000x3000 to 1672x1254"},
    };
    char const* sdk = std::getenv("VMK_SDK_LIBRARY");
    ASSERT_NE(sdk, nullptr);
    char const* preload = std::getenv("VMK_PYTHON_PRELOAD");
    int id = 0;
    for (row const& c : cases) {
        SCOPED_TRACE(std::string(c.edit) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        detection_library lib;
        vmk::set_models_path(models("engine").c_str());
        ++id;
        // The drawing is upright once the edit is applied: the file holds it turned back.
        fs::path const file = lib.folder.path() / ("turned_" + std::to_string(id) + ".png");
        db_test::run_result const drawn = draw_faces(file, c.width, c.height, {c.face}, id);
        ASSERT_EQ(drawn.status, 0) << drawn.out;
        db_test::run_result const turned =
            db_test::run({"/usr/bin/python3", "-c",
                          "import sys\nfrom PIL import Image\nturn = {0: None, 90: Image.ROTATE_90, 180: "
                          "Image.ROTATE_180, "
                          "270: Image.ROTATE_270}[int(sys.argv[2])]\nif turn is not None:\n"
                          "    Image.open(sys.argv[1]).transpose(turn).save(sys.argv[1], 'PNG')\n",
                          file.string(), std::to_string(c.turn)},
                         "", true);
        ASSERT_EQ(turned.status, 0) << turned.out;
        bool const quarter = c.turn == 90 || c.turn == 270;
        lib.add_rows(id, file, quarter ? c.height : c.width, quarter ? c.width : c.height, c.edit, 0);
        EXPECT_TRUE(detect_turned(lib, ImageId(id), file, c.edit));
        std::string const log = lib.sink->text();
        for (std::string const& line :
             {std::string("do_face_detection: 1 faces found"),
              std::string("do_face_detection: 1 templates extracted"), std::string(c.logged)})
            EXPECT_NE(log.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << log;
        if (!*c.logged) {
            EXPECT_EQ(log.find("do_face_detection: scaling image"), std::string::npos) << log;
        }
        EXPECT_EQ(lib.rows("SELECT processed FROM images"), "2\n");
        EXPECT_EQ(lib.rows("SELECT count(*) FROM templates.face_templates"), "1\n");
        EXPECT_EQ(lib.rows("SELECT serial_number, version FROM faces.face_extracted"), "0|2\n");
        std::vector<std::string> argv{"/usr/bin/env"};
        if (preload && *preload) {
            argv.push_back(std::string("LD_PRELOAD=") + preload);
            argv.push_back("ASAN_OPTIONS=detect_leaks=0");
        }
        for (std::string const& a : {std::string("/usr/bin/python3"),
                                     std::string(VL_SOURCE_DIR) + "/tools/face_detection_geometry_check.py",
                                     std::string(sdk), models("engine"), file.string(), std::string(c.edit)})
            argv.push_back(a);
        // The stored rows go to the check as text: a REAL column's 15 digits name its float32 value exactly.
        db_test::run_result const r = db_test::run(
            argv,
            lib.rows("SELECT bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate, left_eye_x, left_eye_y, "
                     "right_eye_x, right_eye_y, dirty_sem, serial_number FROM faces WHERE imageid = " +
                     std::to_string(id)),
            true);
        EXPECT_EQ(r.status, 0) << r.out;
        // The face picture against the crop cut by a transcription from the same box, and the template
        // unflattened by the face library and read by an independent reader of its flat form.
        argv[argv.size() - 5] = std::string(VL_SOURCE_DIR) + "/tools/face_picture_check.py";
        db_test::run_result const pictures = db_test::run(
            argv,
            lib.rows("SELECT f.bbox_x, f.bbox_y, f.face_width, f.face_height, e.serial_number, e.version, "
                     "hex(e.extracted_face), hex(t.vmk_template) FROM faces f "
                     "LEFT JOIN faces.face_extracted e ON e.faceid = f.faceid "
                     "LEFT JOIN templates.face_templates t ON t.faceid = f.faceid WHERE f.imageid = " +
                     std::to_string(id)),
            true);
        EXPECT_EQ(pictures.status, 0) << pictures.out;
    }
}

} // namespace

} // namespace face_detection_photo_test_cases

namespace face_detection_pause_test_cases {

namespace {

using Data::Lib::ImageId;
using face_detection_photo_test_cases::detection_library;
using face_detection_photo_test_cases::never_models;
using Logic::FaceDetection;
namespace fd = Logic::face_detection;

// An application whose face detection is a real service with one worker on models that find nothing.
class detection_app : public Logic::ApplicationBase {
  public:
    FaceDetection::settings settings;

  protected:
    void startFaceDetection() override { face_detection = FaceDetection::start(1, settings); }
    void mainLoop(unsigned short) override {}
};

struct pause_library : detection_library {
    never_models models;
    boost::shared_ptr<detection_app> app = boost::make_shared<detection_app>();
    pause_library() {
        app->settings.models_path = models.path();
        Logic::ApplicationBase::instance() = app;
        open_sessions();
    }
    ~pause_library() {
        if (auto detection = Logic::ApplicationBase::get_face_detection()) detection->stop();
        Logic::ApplicationBase::instance().reset();
    }
    boost::shared_ptr<FaceDetection> detection() { return Logic::ApplicationBase::get_face_detection(); }
};

TEST(FaceDetectionPause, SessionPauseAndResume) {
    pause_library lib;
    EXPECT_EQ(session_test::text_of(lib.ok("getEngineStatus")), "1");
    // Monitoring: nothing queued.
    lib.ok("pauseProcessing");
    EXPECT_TRUE(lib.detection()->is_paused());
    EXPECT_EQ(Logic::Notifier::GetStatus("EngineStatus"), 0);
    EXPECT_EQ(session_test::text_of(lib.ok("getEngineStatus")), "0");
    lib.ok("pauseProcessing");
    lib.ok("resumeProcessing");
    EXPECT_FALSE(lib.detection()->is_paused());
    EXPECT_EQ(Logic::Notifier::GetStatus("EngineStatus"), 1);
    EXPECT_EQ(session_test::text_of(lib.ok("getEngineStatus")), "1");
    lib.ok("resumeProcessing");
    std::string const log = lib.sink->text();
    std::size_t at = 0;
    for (char const* line : {"Engine monitoring -> Engine Idle", "Engine already in Idle state",
                             "Engine Idle -> Monitoring", "Engine already in Monitoring State"}) {
        std::size_t const found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << "expected \"" << line << "\" in order in\n" << log;
        if (found != std::string::npos) at = found;
    }
}

TEST(FaceDetectionPause, APauseHeldElsewhereIsNotJoined) {
    pause_library lib;
    boost::shared_ptr<void> worker_pause = lib.detection()->pause();
    lib.ok("pauseProcessing");
    EXPECT_NE(lib.sink->text().find("Engine already in Idle state"), std::string::npos) << lib.sink->text();
    worker_pause.reset();
    EXPECT_FALSE(lib.detection()->is_paused()) << "the session took no token of its own";
}

TEST(FaceDetectionPause, PhotoInWorkGivesProcessingAndTheSessionsEndReleasesItsPause) {
    pause_library lib;
    lib.add_photo(1, 64, 48);
    std::latch held(1), release(1);
    fd::set_detection_hook([&](ImageId const&) {
        held.count_down();
        release.wait();
    });
    lib.detection()->queue_image(ImageId(1), lib.db);
    held.wait();
    lib.ok("pauseProcessing");
    lib.ok("resumeProcessing");
    EXPECT_EQ(Logic::Notifier::GetStatus("EngineStatus"), 2) << "a photo is in work";
    lib.ok("pauseProcessing");
    std::string const log = lib.sink->text();
    EXPECT_NE(log.find("Engine Processing -> Engine Idle"), std::string::npos) << log;
    EXPECT_NE(log.find("Engine Idle -> Processing"), std::string::npos) << log;
    EXPECT_TRUE(lib.detection()->is_paused());
    lib.local.reset();
    EXPECT_FALSE(lib.detection()->is_paused()) << "the session's end releases its pause";
    release.count_down();
    ASSERT_TRUE(lib.sink->wait_for("FaceDetection[1] finished")) << lib.sink->text();
}

} // namespace

} // namespace face_detection_pause_test_cases

namespace face_detection_takeover_test_cases {

namespace {

using Data::Lib::ImageId;
using face_detection_photo_test_cases::detection_library;
using face_detection_photo_test_cases::preset_models;
namespace fd = Logic::face_detection;
namespace fs = std::filesystem;

// Detection models that fire everywhere, with the frontal recognition model; their detections come
// without eye landmarks.
struct always_models : preset_models {
    always_models() : preset_models("always") {}
};

// A detection without eyes is stored through its attributes: no eyes, no template, dirty_sem NULL, a
// face picture of serial number 0. Named, the face is taken over by the next detection of its photo:
// same id, person and serial number, and the person is not marked for recognition.
TEST(FaceDetectionTakeover, AttributePathAndTakeOverOfANamedFace) {
    detection_library lib;
    always_models const m;
    vmk::set_models_path(m.path().c_str());
    fs::path const file = lib.add_photo(1, 96, 96);
    Image const photo = Image::Load(boost::filesystem::path(file.string()));
    auto detect = [&] {
        vmk::context_type const context = fd::make_detection_context();
        return fd::do_face_detection(ImageId(1), photo.pixels, cvSize(96, 96), json::array(), lib.db.state,
                                     context);
    };
    ASSERT_TRUE(detect());
    EXPECT_EQ(lib.rows("SELECT count(*), count(left_eye_x), count(dirty_sem), min(serial_number) FROM faces"),
              "1|0|0|0\n");
    EXPECT_EQ(lib.rows("SELECT count(*) FROM templates.face_templates"), "0\n");
    EXPECT_EQ(lib.rows("SELECT e.serial_number, e.version, f.face_width > 0 AND f.face_width <= 200 FROM "
                       "faces.face_extracted e JOIN faces f USING (faceid)"),
              "0|2|1\n");
    EXPECT_EQ(lib.rows("SELECT processed, (SELECT count(*) FROM image_thumbnails) FROM images"), "2|0\n")
        << "the database thumbnail is the worker's step, not the detection's";
    lib.exec("INSERT INTO persons(personid, first_name, thumbid, thumb_auto, dirty_sem) VALUES (1, 'A', "
             "NULL, 1, 0);"
             "UPDATE faces SET personid = 1, serial_number = 7;"
             "UPDATE images SET processed = 1;");
    std::string const ids = lib.rows("SELECT faceid FROM faces");
    ASSERT_TRUE(detect());
    EXPECT_EQ(lib.rows("SELECT faceid FROM faces"), ids) << "the named face is taken over";
    EXPECT_EQ(lib.rows("SELECT personid, serial_number FROM faces"), "1|7\n");
    EXPECT_EQ(lib.rows("SELECT serial_number FROM faces.face_extracted"), "7\n");
    EXPECT_EQ(lib.rows("SELECT dirty_sem, thumbid IS NOT NULL FROM persons"), "0|1\n");
    EXPECT_EQ(lib.rows("SELECT processed FROM images"), "2\n");
}

} // namespace

} // namespace face_detection_takeover_test_cases

namespace face_detection_queue_worker_test_cases {

namespace {

using Data::Lib::ImageId;
using face_detection_photo_test_cases::detection_library;
using face_detection_photo_test_cases::never_models;
using Logic::FaceDetection;
namespace fd = Logic::face_detection;

// Of A then B queued first, B is worked first.
TEST(FaceDetectionQueueWorkers, TheLaterFrontRequestRunsFirst) {
    detection_library lib;
    lib.add_photo(1, 32, 32);
    lib.add_photo(2, 32, 32);
    never_models const m;
    FaceDetection::settings s;
    s.models_path = m.path();
    std::mutex order_mutex;
    std::vector<long long> order;
    fd::set_detection_hook([&](ImageId const& id) {
        std::lock_guard<std::mutex> g(order_mutex);
        order.push_back(id.value());
    });
    auto const detection = FaceDetection::start(1, s);
    boost::shared_ptr<void> pause = detection->pause();
    detection->queue_image_first(ImageId(1), lib.db);
    detection->queue_image_first(ImageId(2), lib.db);
    pause.reset();
    ASSERT_TRUE(lib.sink->wait_for("] finished", 2)) << lib.sink->text();
    detection->stop();
    std::lock_guard<std::mutex> g(order_mutex);
    EXPECT_EQ(order, (std::vector<long long>{2, 1}));
}

// With 2 workers busy, a third photo publishes "ImagesInQueue" 3; each finished photo publishes what
// remains.
TEST(FaceDetectionQueueWorkers, QueueSizeIsPublishedAboveTheWorkerCount) {
    detection_library lib;
    for (int id = 1; id <= 3; ++id)
        lib.add_photo(id, 32, 32);
    never_models const m;
    FaceDetection::settings s;
    s.models_path = m.path();
    std::latch both_held(2), release(1);
    std::atomic<int> seen{0};
    fd::set_detection_hook([&](ImageId const&) {
        if (seen++ < 2) {
            both_held.count_down();
            release.wait();
        }
    });
    auto const detection = FaceDetection::start(2, s);
    detection->queue_image(ImageId(1), lib.db);
    detection->queue_image(ImageId(2), lib.db);
    both_held.wait();
    EXPECT_EQ(lib.sink->count("SetStatus: ImagesInQueue(2)"), 0u) << "two photos for two workers";
    detection->queue_image(ImageId(3), lib.db);
    release.count_down();
    ASSERT_TRUE(lib.sink->wait_for("] finished", 3)) << lib.sink->text();
    ASSERT_TRUE(lib.sink->wait_for("SetStatus: ImagesInQueue(0)")) << lib.sink->text();
    detection->stop();
    std::string const log = lib.sink->text();
    std::size_t const three = log.find("SetStatus: ImagesInQueue(3)");
    std::size_t const two = log.find("SetStatus: ImagesInQueue(2)");
    std::size_t const one = log.find("SetStatus: ImagesInQueue(1)");
    std::size_t const zero = log.rfind("SetStatus: ImagesInQueue(0)");
    EXPECT_TRUE(three < two && two < one && one < zero) << log;
    EXPECT_EQ(lib.rows("SELECT count(*) FROM images WHERE processed = 2"), "3\n");
}

// Pauses and resumes from two threads at once while two workers work photos, then a stop from a thread
// of its own: every photo is worked once, and each worker ends on its interruption. The storm is what a
// thread sanitizer build of this test looks at.
TEST(FaceDetectionQueueWorkers, PauseStormsAndAStopFromAnotherThread) {
    detection_library lib;
    constexpr int photos = 6;
    for (int id = 1; id <= photos; ++id)
        lib.add_photo(id, 32, 32);
    never_models const m;
    FaceDetection::settings s;
    s.models_path = m.path();
    auto const detection = FaceDetection::start(2, s);
    std::latch storms_started(2);
    auto storm = [&] {
        storms_started.count_down();
        for (int i = 0; i < 200; ++i) {
            boost::shared_ptr<void> token = detection->pause();
            EXPECT_TRUE(detection->is_paused());
            (void)detection->queue_status();
        }
    };
    std::thread a(storm), b(storm);
    storms_started.wait();
    for (int id = 1; id <= photos; ++id)
        detection->queue_image(ImageId(id), lib.db);
    a.join();
    b.join();
    ASSERT_TRUE(lib.sink->wait_for("] finished", photos)) << lib.sink->text();
    std::thread stopper([&] { detection->stop(); });
    stopper.join();
    EXPECT_EQ(lib.sink->count("FaceDetection: thread interrupted"), 2u) << lib.sink->text();
    EXPECT_EQ(lib.sink->count("] processing started"), static_cast<std::size_t>(photos));
    EXPECT_EQ(lib.rows("SELECT count(*) FROM images WHERE processed = 2"), std::to_string(photos) + "\n");
    EXPECT_EQ(detection->queue_status(), (std::pair<unsigned, float>(0, 0)));
}

} // namespace

} // namespace face_detection_queue_worker_test_cases
