// Detection through the exported calls over the generator's "pattern" models, whose head and landmark
// models fire at one place of the "square" scene and nowhere in a flat grey picture: serial detection,
// landmarks on request, batch detection with its queue order, the results callback and its failures, and
// the mode and feature refusals. Records lent to callbacks are the library's to release; the leak checker
// of the test build watches them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/detection/threaded/detection_job_hook.hpp"
#include "core/detection/threaded/offline_face_detector.hpp"
#include "core/detection/threaded/online_face_detector.hpp"
#include "shared_internals.hpp"

namespace fs = std::filesystem;

namespace {

// An unset variable gives an empty path, which SetUp turns into a skipped test and TearDown into
// an early return.
std::string models_dir() {
    char const* dir = std::getenv("FACEGEN_MODELS");
    return dir ? dir : "";
}

// A grey PGM file as a raw image of colour space 0.
vmk_raw_image_type read_pgm(std::string const& path) {
    // Binary mode matters because the pixel bytes after the header may look like line ends, which
    // a text stream may translate on some platforms.
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    // The extraction of the maximum stops before the single whitespace byte that ends the header.
    // It is consumed here; otherwise each pixel would be shifted by one.
    in.get();
    vmk_raw_image_type raw{};
    EXPECT_EQ(vmk_raw_image_create(&raw, width, height, 0), 0) << path;
    // Rows are read one at a time because the file packs them by width, while the buffer steps by
    // bytes_per_line, which may be larger. The caller has to free the returned buffer.
    for (int y = 0; y < height; ++y) {
        in.read(reinterpret_cast<char*>(raw.data + y * raw.bytes_per_line), width);
    }
    return raw;
}

// The square scene pasted at each offset on a grey canvas.
vmk_image_struct* canvas_with_squares(int width, int height,
                                      std::vector<std::pair<int, int>> const& offsets) {
    vmk_raw_image_type const square = read_pgm(models_dir() + "/scenes/square.pgm");
    vmk_raw_image_type canvas{};
    EXPECT_EQ(vmk_raw_image_create(&canvas, width, height, 0), 0);
    // The fill covers width bytes of each row and leaves any padding up to bytes_per_line alone.
    for (int y = 0; y < height; ++y) {
        std::fill(canvas.data + y * canvas.bytes_per_line, canvas.data + y * canvas.bytes_per_line + width,
                  128);
    }
    // Nothing is clipped, so every offset plus the scene's size must fit the canvas. For a scene
    // of 128 x 128, the offset {220, 60} ends at column 348 and row 188, inside a canvas of 400 x
    // 200. Where copies overlap, the later one wins.
    for (auto const& [dx, dy] : offsets) {
        for (int y = 0; y < square.height; ++y) {
            std::copy(square.data + y * square.bytes_per_line,
                      square.data + y * square.bytes_per_line + square.width,
                      canvas.data + (y + dy) * canvas.bytes_per_line + dx);
        }
    }
    // The image handle passes to the caller, who frees it with vmk_free_image; the two raw buffers
    // are done with here.
    vmk_image_struct* image = nullptr;
    EXPECT_EQ(vmk_create_image(canvas, &image), 0);
    vmk_raw_image_free(canvas);
    vmk_raw_image_free(square);
    return image;
}

vmk_image_struct* square_image() {
    return canvas_with_squares(128, 128, {{0, 0}});
}
// With no offsets the canvas stays at the value 128 throughout, so there is no edge for a model to
// respond to.
vmk_image_struct* blank_image() {
    return canvas_with_squares(128, 128, {});
}

// The pattern preset's face and head models beside the landmark models of "always", which find every
// landmark anywhere.
class DetectionCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        if (models_dir().empty()) {
            GTEST_SKIP() << "FACEGEN_MODELS is not set";
        }
        // The process id keeps test processes that run at the same time out of each other's
        // folder. Tests in one process share the name, so each must remove the folder, or making
        // the links would fail in the next.
        folder_ = fs::temp_directory_path() / ("vmk_detection_test_" + std::to_string(::getpid()));
        fs::create_directories(folder_ / "detection");
        fs::path const pattern = fs::path(models_dir()) / "pattern" / "detection";
        // Models are linked rather than copied, which lets one folder mix families from two
        // presets.
        for (char const* family : {"yaw_roll_face_detectors.2", "yaw_roll_face_detectors.3"}) {
            fs::create_directory_symlink(pattern / family, folder_ / "detection" / family);
        }
        fs::create_directory_symlink(fs::path(models_dir()) / "always" / "detection" /
                                         "multi_pose_face_landmark_detectors.3",
                                     folder_ / "detection" / "multi_pose_face_landmark_detectors.3");
        // The library is initialised after the folder is complete. A failed assertion here keeps
        // the test body from running.
        ASSERT_EQ(vmk_initialize_sdk(folder_.c_str()), 0);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp has skipped, so the same condition is tested
        // again: there is no initialised library and no folder to remove.
        if (models_dir().empty()) {
            return;
        }
        EXPECT_EQ(vmk_finalize_sdk(), 0);
        // The library is finalised before its model folder goes. remove_all deletes the links
        // themselves and leaves the model directories they point to.
        fs::remove_all(folder_);
    }

    // The change is a plain function pointer, so a lambda passed here must not capture anything.
    // It runs after detection has been enabled and may override that too.
    vmk_context_struct* context_with(void (*change)(vmk_settings_type&)) {
        vmk_settings_type settings = vmk_get_default_settings();
        settings.detection_enabled = 1;
        change(settings);
        vmk_context_struct* context = nullptr;
        EXPECT_EQ(vmk_initialize_context(settings, &context), 0);
        return context;
    }

    fs::path folder_;
};

void serial(vmk_settings_type& s) {
    s.use_serial_face_detection = 1;
}

// The positions keep the order of the list, which the comparison with the detector's own order
// relies on.
std::vector<std::pair<float, float>> positions_of(vmk_face_list_type const& list) {
    std::vector<std::pair<float, float>> out;
    for (int i = 0; i < list.length; ++i) {
        out.emplace_back(face_of(list.faces[i])->detection.x, face_of(list.faces[i])->detection.y);
    }
    return out;
}

TEST_F(DetectionCalls, SerialDetectionFindsThePlantedFacesInTheDetectorsOrder) {
    vmk_context_struct* context = context_with(serial);
    vmk_image_struct* one = square_image();
    vmk_face_list_type faces{};
    ASSERT_EQ(vmk_detect_faces(context, one, &faces), 0);
    ASSERT_EQ(faces.length, 1);
    // The window covers columns 52 to 75 and rows 44 to 75, whose means are 63.5 and 59.5; that is
    // where the half pixel below comes from. The measured position is kept as the reference for
    // the moved copies.
    float const x = face_of(faces.faces[0])->detection.x, y = face_of(faces.faces[0])->detection.y;
    // The generator plants the scene's face window at (52, 44), 24 x 32 pixels: its centre.
    EXPECT_NEAR(x, 52 + 12 - 0.5, 1.0);
    EXPECT_NEAR(y, 44 + 16 - 0.5, 1.0);
    vmk_free_face_list(faces);

    // Two copies of the scene: a face at each, moved with it.
    vmk_image_struct* two = canvas_with_squares(400, 200, {{0, 0}, {220, 60}});
    ASSERT_EQ(vmk_detect_faces(context, two, &faces), 0);
    auto got = positions_of(faces);
    // Pairs sort by x first, so the face of the unmoved copy comes first whatever order the
    // detector gave. The sort works on a copy of the positions and leaves the list as it is for
    // the order check.
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), 2u);
    // The expected values build on the first measurement, not on the nominal centre, so the
    // tolerance can be far tighter than one pixel. The moved face should be near 283.5, 119.5.
    EXPECT_NEAR(got[0].first, x, 1e-3);
    EXPECT_NEAR(got[0].second, y, 1e-3);
    EXPECT_NEAR(got[1].first, x + 220, 1e-3);
    EXPECT_NEAR(got[1].second, y + 60, 1e-3);
    // The order is the detector's own.
    Array<Object> const direct =
        reinterpret_cast<sdk_context_t*>(context)->serial_detector->detect_faces(two->image);
    // Equal lengths are asserted first because the loop indexes both sequences with the same i.
    ASSERT_EQ(direct.size(), faces.length);
    for (int i = 0; i < direct.size(); ++i) {
        // The floats are compared exactly: both runs use the same detector on the same image, so
        // even a small difference would mean another order or another calculation.
        EXPECT_EQ(positions_of(faces)[i], std::make_pair(direct[i].detection.x, direct[i].detection.y));
    }
    vmk_free_face_list(faces);

    vmk_image_struct* blank = blank_image();
    // The record still holds the freed list's length and pointer, so it is cleared before being
    // used again.
    faces = vmk_face_list_type{};
    ASSERT_EQ(vmk_detect_faces(context, blank, &faces), 0);
    EXPECT_EQ(faces.length, 0);
    EXPECT_EQ(faces.faces, nullptr);
    vmk_free_image(one);
    vmk_free_image(two);
    vmk_free_image(blank);
}

// One image handle submitted to two detections at once (two serial contexts on two threads): a request for
// planes that the other detection is building waits on the image's lock, and both find the face. The
// image's own test shows the race that the lock prevents.
TEST_F(DetectionCalls, OneHandleDetectedOnTwoThreadsAtOnce) {
    vmk_context_struct* contexts[2] = {context_with(serial), context_with(serial)};
    // Each round takes a fresh image, because planes built in one round would already be there in
    // the next and the two detections would no longer compete for them.
    for (int round = 0; round < 8; ++round) {
        vmk_image_struct* const image = square_image();
        // The latch lets neither thread go on until both have arrived, which brings the two calls
        // as close together as possible.
        std::latch start(2);
        // The starting values of -1 match neither expected result, so a call that left its slot
        // unwritten would show up.
        int found[2] = {-1, -1};
        vmk_error_type codes[2] = {-1, -1};
        auto detect = [&](int k) {
            vmk_face_list_type faces{};
            start.arrive_and_wait();
            codes[k] = vmk_detect_faces(contexts[k], image, &faces);
            found[k] = faces.length;
            vmk_free_face_list(faces);
        };
        std::thread other(detect, 1);
        detect(0);
        // Each thread writes its own index of the two arrays, and they are read after the join, so
        // they need no lock of their own.
        other.join();
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(codes[k], 0) << "round " << round << ", thread " << k;
            EXPECT_EQ(found[k], 1) << "round " << round << ", thread " << k;
        }
        vmk_free_image(image);
    }
    for (vmk_context_struct* c : contexts)
        EXPECT_EQ(vmk_finalize_context(c), 0);
}

TEST_F(DetectionCalls, LandmarksOnRequestOnce) {
    vmk_context_struct* context = context_with([](vmk_settings_type& s) {
        s.use_serial_face_detection = 1;
        s.landmarks_enabled = 1;
        // Landmarks are enabled but left to an explicit call, so detection returns the face with
        // none, as the count of 0 below confirms.
        s.manual_landmarks = 1;
    });
    vmk_image_struct* image = square_image();
    vmk_face_list_type faces{};
    ASSERT_EQ(vmk_detect_faces(context, image, &faces), 0);
    ASSERT_EQ(faces.length, 1);
    vmk_face_struct* face = faces.faces[0];
    EXPECT_EQ(face_of(face)->landmarks.count(), 0);
    // The call takes the address of the handle, so it could replace it. The next check pins down
    // that it fills the existing face instead, which keeps the entry in the list valid.
    ASSERT_EQ(vmk_detect_face_landmarks(context, image, &face), 0);
    EXPECT_EQ(face, faces.faces[0]) << "the handle stays";
    int const found = face_of(face)->landmarks.count();
    EXPECT_GE(found, 3);
    // A face that already has landmarks is refused with 119, and the count after it shows that the
    // refusal changed nothing.
    EXPECT_EQ(vmk_detect_face_landmarks(context, image, &face), 119);
    EXPECT_EQ(face_of(face)->landmarks.count(), found);
    // The face is checked before the context; then the context's landmarks.
    vmk_face_struct* null_face = nullptr;
    // Both arguments are wrong here, so the result 7 shows which check comes first. With a valid
    // face, the null context gives 1.
    EXPECT_EQ(vmk_detect_face_landmarks(nullptr, image, &null_face), 7);
    EXPECT_EQ(vmk_detect_face_landmarks(nullptr, image, nullptr), 7);
    EXPECT_EQ(vmk_detect_face_landmarks(nullptr, image, &face), 1);
    vmk_context_struct* without = context_with(serial);
    // The face has landmarks by now, so 95 instead of 119 shows that the context's setting is
    // checked before the face's state.
    EXPECT_EQ(vmk_detect_face_landmarks(without, image, &face), 95);
    vmk_free_face_list(faces);
    vmk_free_image(image);
}

TEST_F(DetectionCalls, ModesAndFeaturesAreRefusedInTheirOrder) {
    vmk_context_struct* serial_context = context_with(serial);
    // The empty change leaves the default mode, which is the batch one: serial detection on this
    // context is refused below with 101.
    vmk_context_struct* batch_context = context_with([](vmk_settings_type&) {});
    vmk_context_struct* tracking_context = context_with([](vmk_settings_type& s) { s.tracking_enabled = 1; });
    vmk_context_struct* nothing = nullptr;
    // The default settings are passed unchanged, so this context has no detection and its calls
    // are refused with 94.
    ASSERT_EQ(vmk_initialize_context(vmk_get_default_settings(), &nothing), 0);
    vmk_image_struct* image = blank_image();
    vmk_face_list_type faces{};
    vmk_image_results_list_type results{};
    // Any value other than -1 would do: the check for -1 further down then proves that the refused
    // call wrote to it.
    std::int32_t frame = 5;

    // Context and output are both null, and 11 shows that the output is checked first. With an
    // output given, the null context is reported as 1.
    EXPECT_EQ(vmk_detect_faces(nullptr, image, nullptr), 11);
    EXPECT_EQ(vmk_detect_faces(nullptr, image, &faces), 1);
    // A refused call still writes its output: length -1 and a null pointer, which differs from the
    // length 0 of a detection that found nothing.
    EXPECT_EQ(faces.length, -1);
    EXPECT_EQ(faces.faces, nullptr);
    EXPECT_EQ(vmk_detect_faces(batch_context, image, &faces), 101);
    EXPECT_EQ(vmk_detect_faces(nothing, image, &faces), 94);
    EXPECT_EQ(vmk_detect_faces(serial_context, nullptr, &faces), 6);
    EXPECT_EQ(vmk_add_image_to_detection_queue(serial_context, image), 102);
    EXPECT_EQ(vmk_add_image_to_detection_queue(nothing, image), 94);
    EXPECT_EQ(vmk_add_image_to_detection_queue(batch_context, nullptr), 6);
    EXPECT_EQ(vmk_get_detection_results(nullptr, nullptr), 11);
    EXPECT_EQ(vmk_get_detection_results(serial_context, &results), 102);
    EXPECT_EQ(results.length, -1);
    // Tracking is looked at before the mode.
    EXPECT_EQ(vmk_get_detection_results(tracking_context, &results), 100);
    EXPECT_EQ(vmk_get_latest_frame_results(batch_context, nullptr, &frame), 11);
    EXPECT_EQ(vmk_get_latest_frame_results(batch_context, &faces, nullptr), 11);
    EXPECT_EQ(vmk_get_latest_frame_results(batch_context, &faces, &frame), 96);
    EXPECT_EQ(frame, -1);
    // Before any frame: nothing, and frame -1.
    faces = vmk_face_list_type{};
    EXPECT_EQ(vmk_get_latest_frame_results(tracking_context, &faces, &frame), 0);
    EXPECT_EQ(faces.length, 0);
    EXPECT_EQ(frame, -1);
    EXPECT_EQ(vmk_finalize_tracks(batch_context), 96);
    // This context has neither detection nor tracking, so 94 rather than 96 shows that detection
    // is checked first.
    EXPECT_EQ(vmk_finalize_tracks(nothing), 94);
    vmk_track_list_type tracks{};
    EXPECT_EQ(vmk_get_completed_tracks(tracking_context, nullptr), 11);
    EXPECT_EQ(vmk_get_completed_tracks(batch_context, &tracks), 96);
    EXPECT_EQ(tracks.num_tracks, -1);
    // Finished tracks are thrown away under this setting, so asking for them is refused with 30,
    // while finalising them still succeeds.
    vmk_context_struct* discarding = context_with([](vmk_settings_type& s) {
        s.tracking_enabled = 1;
        s.discard_completed_tracks = 1;
    });
    EXPECT_EQ(vmk_get_completed_tracks(discarding, &tracks), 30);
    EXPECT_EQ(tracks.num_tracks, -1);
    EXPECT_EQ(tracks.tracks, nullptr);
    EXPECT_EQ(vmk_finalize_tracks(discarding), 0);

    // No completed track: an empty list.
    for (vmk_context_struct* context : {tracking_context, context_with([](vmk_settings_type& s) {
                                            s.tracking_enabled = 1;
                                            s.use_serial_face_detection = 1;
                                        })}) {
        // The same expectations hold for tracking in batch mode and in serial mode, the latter
        // with a context made in the loop's own list.
        EXPECT_EQ(vmk_finalize_tracks(context), 0);
        ASSERT_EQ(vmk_get_completed_tracks(context, &tracks), 0);
        EXPECT_EQ(tracks.num_tracks, 0);
        EXPECT_EQ(tracks.tracks, nullptr);
        EXPECT_EQ(tracks.start_frame, 0);
        EXPECT_EQ(tracks.num_frames, 0);
        EXPECT_EQ(tracks.faces_per_frame, nullptr);
        vmk_free_track_list(tracks);
    }
    vmk_free_image(image);
}

// A tracking context without a detector cannot be made through the interface; should one exist, the track
// calls report a fatal error instead of ending the process.
TEST_F(DetectionCalls, ATrackingContextWithoutDetectorReportsAFatalError) {
    vmk_context_struct* context = context_with([](vmk_settings_type& s) { s.tracking_enabled = 1; });
    // The handle is cast to the internal record to take the detector away after a regular start,
    // since the settings offer no way to get there.
    reinterpret_cast<sdk_context_t*>(context)->batch_detector.reset();
    EXPECT_EQ(vmk_finalize_tracks(context), 129);
    vmk_track_list_type tracks{};
    EXPECT_EQ(vmk_get_completed_tracks(context, &tracks), 129);
    // The fatal path follows the same rule as the ordinary refusals and marks the output with -1.
    EXPECT_EQ(tracks.num_tracks, -1);
}

TEST_F(DetectionCalls, BatchResultsComeInQueueOrder) {
    vmk_context_struct* context = context_with([](vmk_settings_type& s) {
        // Twelve pictures go through four workers and a queue size of four, so frames may finish
        // out of order and the result has to be put back into queue order.
        s.num_detection_threads = 4;
        s.image_queue_size = 4;
    });
    // Squares at even frames, blank pictures at odd ones; each image handle is freed once queued.
    for (int i = 0; i < 12; ++i) {
        vmk_image_struct* image = i % 2 == 0 ? square_image() : blank_image();
        ASSERT_EQ(vmk_add_image_to_detection_queue(context, image), 0);
        vmk_free_image(image);
    }
    vmk_image_results_list_type results{};
    ASSERT_EQ(vmk_get_detection_results(context, &results), 0);
    ASSERT_EQ(results.length, 12);
    for (int i = 0; i < 12; ++i) {
        // Faces alternate 1, 0, 1, 0, so a swap of two neighbouring entries would be noticed.
        EXPECT_EQ(results.results[i].length, i % 2 == 0 ? 1 : 0) << "entry " << i;
        // A frame without faces has a null pointer, not an empty array.
        EXPECT_EQ(results.results[i].faces == nullptr, i % 2 != 0) << "entry " << i;
    }
    vmk_free_image_results_list(results);
    // Collecting takes the results out, so a second call with nothing queued in between returns an
    // empty list, not the same twelve.
    ASSERT_EQ(vmk_get_detection_results(context, &results), 0);
    EXPECT_EQ(results.length, 0);
    EXPECT_EQ(results.results, nullptr);
}

// What the results callback saw, and what it answers.
struct callback_log_t {
    std::mutex mutex;
    std::vector<int> frames;
    std::vector<int> face_counts;
    std::vector<std::thread::id> threads;
    // Frame numbers start at 0, so -1 matches no frame and lets each callback succeed.
    int fail_frame = -1;
    bool image_was_given = true;
};
// The log is global because the callback receives no pointer of the caller's own through which a
// test could pass one.
callback_log_t callback_log;

std::int32_t record_frame(std::int32_t frame_number, vmk_image_struct* image, vmk_face_list_type faces) {
    // The callback runs on detection threads while the test thread may touch the log, so each
    // access goes through the mutex.
    std::lock_guard lock(callback_log.mutex);
    callback_log.frames.push_back(frame_number);
    callback_log.face_counts.push_back(faces.length);
    callback_log.threads.push_back(std::this_thread::get_id());
    vmk_raw_image_type raw{};
    // The results are joined over all frames: one failed conversion keeps the flag false until the
    // next reset, and later images are then not converted at all.
    callback_log.image_was_given = callback_log.image_was_given && vmk_image_to_raw_image(image, &raw) == 0;
    vmk_raw_image_free(raw);
    // A non-zero return tells the library that the callback failed, which here happens for the
    // chosen frame alone.
    return frame_number == callback_log.fail_frame ? 1 : 0;
}

// The log outlives each test and each context, so it must be reset before a context is made that
// reports to it; otherwise frames of an earlier run would be counted.
void reset_callback_log(int fail_frame) {
    std::lock_guard lock(callback_log.mutex);
    callback_log.frames.clear();
    callback_log.face_counts.clear();
    callback_log.threads.clear();
    callback_log.fail_frame = fail_frame;
    callback_log.image_was_given = true;
}

void tracking_with_callback(vmk_settings_type& s) {
    s.num_detection_threads = 4;
    s.image_queue_size = 4;
    s.tracking_enabled = 1;
    s.results_callback = &record_frame;
}

void batch_with_callback(vmk_settings_type& s) {
    s.num_detection_threads = 4;
    s.image_queue_size = 4;
    s.results_callback = &record_frame;
}

TEST_F(DetectionCalls, TheCallbackSeesEveryFrameInOrderOnWorkerThreads) {
    for (bool const tracking : {false, true}) {
        reset_callback_log(-1);
        vmk_context_struct* context = context_with(tracking ? tracking_with_callback : batch_with_callback);
        // The second round reuses the context, which shows whether numbering goes on or starts
        // again once the first round has been finalised or collected.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 12; ++i) {
                vmk_image_struct* image = i % 3 == 0 ? square_image() : blank_image();
                ASSERT_EQ(vmk_add_image_to_detection_queue(context, image), 0);
                vmk_free_image(image);
            }
            if (tracking) {
                // The tests read the log after this call returns and expect all queued frames in
                // it, as they do after collecting in the other branch.
                ASSERT_EQ(vmk_finalize_tracks(context), 0);
            } else {
                // Collecting starts the frame numbers again at 0.
                vmk_image_results_list_type results{};
                ASSERT_EQ(vmk_get_detection_results(context, &results), 0);
                EXPECT_EQ(results.length, 12);
                vmk_free_image_results_list(results);
            }
        }
        // The log's lock is not held while calling the detector, whose tracker lock the callback runs under.
        std::unique_lock lock(callback_log.mutex);
        std::vector<int> expected_frames, expected_faces;
        for (int i = 0; i < 24; ++i) {
            // With tracking the numbers run from 0 to 23; without it they run twice from 0 to 11,
            // so i = 13 is frame 13 or frame 1. The face pattern needs no such split, because 12
            // is a multiple of 3.
            expected_frames.push_back(tracking ? i : i % 12);
            expected_faces.push_back(i % 3 == 0 ? 1 : 0);
        }
        EXPECT_EQ(callback_log.frames, expected_frames) << (tracking ? "tracking" : "no tracking");
        if (tracking) {
            // The tracked faces: each square frame's face, and in a blank frame at most the prediction of
            // a confirmed track coasting through it.
            ASSERT_EQ(callback_log.face_counts.size(), expected_faces.size());
            for (std::size_t i = 0; i < expected_faces.size(); ++i)
                EXPECT_TRUE(expected_faces[i] == 1 ? callback_log.face_counts[i] == 1
                                                   : callback_log.face_counts[i] <= 1)
                    << "frame " << i << ": " << callback_log.face_counts[i] << " faces";
        } else {
            EXPECT_EQ(callback_log.face_counts, expected_faces) << "no tracking";
        }
        for (std::thread::id const& id : callback_log.threads) {
            EXPECT_NE(id, std::this_thread::get_id()) << "the callback runs on a detection thread";
        }
        EXPECT_TRUE(callback_log.image_was_given);
        lock.unlock();
        if (tracking) {
            vmk_face_list_type faces{};
            std::int32_t frame = -1;
            ASSERT_EQ(vmk_get_latest_frame_results(context, &faces, &frame), 0);
            // Finalising tracks has not reset the latest frame: 24 pictures were queued, and the
            // last has number 23.
            EXPECT_EQ(frame, 23);
            vmk_free_face_list(faces);
        }
        EXPECT_EQ(vmk_finalize_context(context), 0);
    }
}

// Frame 0 is held at the start of its job until frames 1 to 3 have finished and wait in the adapter: the
// caller's function still sees 0, 1, 2, 3.
TEST_F(DetectionCalls, FramesFinishedEarlyWaitForTheEarlierOnes) {
    reset_callback_log(-1);
    vmk_context_struct* context = context_with(batch_with_callback);
    auto* record = reinterpret_cast<sdk_context_t*>(context);
    // The hook takes a plain function and a pointer, so the record travels through that pointer
    // and call turns it back into a hold_t.
    struct hold_t {
        sdk_context_t* record;
        static void call(std::int32_t frame_number, int, void* self) {
            // Other frames pass at once. Were they held too, none would reach the waiting list and
            // frame 0 would not be let go.
            if (frame_number != 0) {
                return;
            }
            callback_order_t& order = static_cast<hold_t*>(self)->record->callback_order;
            for (;;) {
                {
                    // The lock lasts for one look at the list. It is released before yielding,
                    // because the workers need the same mutex to add their finished frames.
                    std::lock_guard lock(order.mutex);
                    // Three waiting entries are frames 1, 2 and 3. This loop has no time limit, so
                    // at least one other worker must be free to finish them; the callback settings
                    // provide four.
                    if (order.waiting.size() >= 3) {
                        return;
                    }
                }
                std::this_thread::yield();
            }
        }
    } hold{record};
    // The hook is set before the first picture is queued, as frame 0 could otherwise start its job
    // without being held.
    detection_job_hook::set(&hold_t::call, &hold);
    for (int i = 0; i < 4; ++i) {
        vmk_image_struct* image = square_image();
        ASSERT_EQ(vmk_add_image_to_detection_queue(context, image), 0);
        vmk_free_image(image);
    }
    vmk_image_results_list_type results{};
    ASSERT_EQ(vmk_get_detection_results(context, &results), 0);
    // Collecting has succeeded by now, so frame 0 is through the hook. It must be removed before
    // the test ends, because it points to a local object.
    detection_job_hook::set(nullptr, nullptr);
    vmk_free_image_results_list(results);
    std::lock_guard lock(callback_log.mutex);
    EXPECT_EQ(callback_log.frames, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(DetectionCalls, ACallbackFailureIsReportedByTheNextCall) {
    // Each value names the call that has to report the failure. Collecting is tried without
    // tracking, the other two with it.
    enum class reporter { collect, finalize, queue };
    struct case_t {
        char const* what;
        reporter by;
        bool tracking;
    };
    for (case_t const c :
         {case_t{"collecting", reporter::collect, false},
          case_t{"finalising tracks", reporter::finalize, true}, case_t{"queueing", reporter::queue, true}}) {
        // The callback is told to fail at frame 0, the first picture queued for each new context.
        reset_callback_log(0);
        vmk_context_struct* context =
            context_with(c.tracking ? tracking_with_callback : [](vmk_settings_type& s) {
                s.num_detection_threads = 4;
                s.image_queue_size = 4;
                s.results_callback = &record_frame;
            });
        vmk_image_struct* image = square_image();
        // Queueing frame 0 itself succeeds, because its callback runs later on a worker; the
        // failure can surface in a following call at the earliest.
        ASSERT_EQ(vmk_add_image_to_detection_queue(context, image), 0);
        vmk_error_type code = 0;
        if (c.by == reporter::collect) {
            vmk_image_results_list_type results{};
            code = vmk_get_detection_results(context, &results);
            // No partial results are handed out: the output is marked with -1 as after a refusal.
            EXPECT_EQ(results.length, -1) << c.what;
        } else if (c.by == reporter::finalize) {
            code = vmk_finalize_tracks(context);
        } else {
            // A full queue makes each call wait for a worker: the failure of frame 0 reaches one of them.
            // Every frame is an image of its own: an image builds its planes on first use, unlocked.
            for (int i = 0; i < 64 && code == 0; ++i) {
                // The loop ends with the first call that reports an error. Its limit of 64
                // pictures turns a failure that is not reported into a failed check of the code
                // instead of an endless test.
                vmk_image_struct* another = square_image();
                code = vmk_add_image_to_detection_queue(context, another);
                vmk_free_image(another);
            }
        }
        EXPECT_EQ(code, 120) << c.what;
        vmk_free_image(image);
        // The failure has been reported once already, and finalising the context does not report
        // it again but returns 0.
        EXPECT_EQ(vmk_finalize_context(context), 0);
    }
}

} // namespace
