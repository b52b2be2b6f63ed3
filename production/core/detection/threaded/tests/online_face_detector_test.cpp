// The serial detector over the generator's "pattern" models: the threshold, the frame count, the track
// operations and the thread counts.

#include "core/detection/threaded/online_face_detector.hpp"

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/detection/threaded/tests/detector_test_support.hpp"
#include "core/general/exception.hpp"

namespace {

using detector_test::blank;
using detector_test::scene;
using detector_test::settings_for;
using detector_test::settings_with_landmarks;
using detector_test::two_faces;
using settings_t = Combined_Face_Detector::settings_t;

// Expected error texts are built from this path plus a line number, so moving the throwing
// statements in that source file changes what these tests look for.
std::string const source = "production/core/detection/threaded/online_face_detector.cpp:";

class OnlineFaceDetector : public detector_test::with_models {};

// A face exactly at the threshold is dropped; with tracking the tracker's threshold replaces the
// caller's; every image advances the frame number, one without faces too.
TEST_F(OnlineFaceDetector, ThresholdsAndFrameNumbers) {
    boost::shared_ptr<Image> const square = scene("square");
    // Declared outside the block because it must outlive the probe detector, which is gone before
    // the cases start.
    float confidence = 0.0f;
    {
        // A first run measures the score the model really gives this scene, so the cases below are
        // set relative to it and hold no fixed score that would go stale when the model or the
        // scene changes.
        Online_Face_Detector probe(settings_for("pattern"));
        Array<Object> const faces = probe.detect_faces(square);
        ASSERT_EQ(faces.size(), 1);
        confidence = faces[0].detection.confidence;
    }
    struct case_t {
        char const* name;
        float user_threshold;
        bool tracking;
        int faces;
    };
    // nextafter toward -1e9 yields the largest float below the measured score. Together with the
    // equal case this pins the comparison as strict: one float step below keeps the face, the
    // score itself drops it.
    case_t const cases[] = {
        {"threshold just below the face", std::nextafter(confidence, -1e9f), false, 1},
        {"threshold equal to the face", confidence, false, 0},
        {"threshold above the face", confidence + 1.0f, false, 0},
        {"tracking ignores the caller's threshold", confidence + 1.0f, true, 1},
    };
    for (case_t const& c : cases) {
        settings_t settings = settings_for("pattern");
        settings.detection_parameters.user_threshold = c.user_threshold;
        settings.tracking_enabled = c.tracking;
        // Each case gets a fresh detector, so the frame number starts over and the two calls below
        // must read 1 and then 2.
        Online_Face_Detector detector(settings);
        EXPECT_EQ(detector.detect_faces(square).size(), c.faces) << c.name;
        EXPECT_EQ(detector.frame_number, 1) << c.name;
        // A second image without a face must return an empty list and still advance the frame
        // number, with and without tracking.
        EXPECT_EQ(detector.detect_faces(c.tracking ? blank(128, 128) : blank(40, 40)).size(), 0) << c.name;
        EXPECT_EQ(detector.frame_number, 2) << c.name;
    }
}

TEST_F(OnlineFaceDetector, TrackOperationsNeedTracking) {
    Online_Face_Detector untracked(settings_for("pattern"));
    struct case_t {
        char const* name;
        std::function<void()> call;
        std::string site;
    };
    case_t const cases[] = {
        {"finalize", [&] { untracked.finalize_tracks(); }, "finalize_tracks() at " + source + "100"},
        {"completed tracks", [&] { untracked.get_completed_tracks(); },
         "get_completed_tracks() at " + source + "108"},
    };
    for (case_t const& c : cases) {
        try {
            c.call();
            // Reached only if the call returned normally. ADD_FAILURE records the miss and lets
            // the loop go on to the next case.
            ADD_FAILURE() << c.name << ": no error";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), ERR_UNSUPPORTED_USE) << c.name;
            // The message must hold the method name together with its source position, so an error
            // with the right code raised from another place fails here.
            EXPECT_NE(std::string(e.what()).find(c.site), std::string::npos) << c.name << ": " << e.what();
        }
    }

    settings_t settings = settings_for("pattern");
    settings.tracking_enabled = true;
    Online_Face_Detector tracked(settings);
    // One frame with a face followed by finalize_tracks leaves no completed track. Asking twice
    // checks that the first request does not change the second answer.
    tracked.detect_faces(scene("square"));
    tracked.finalize_tracks();
    EXPECT_EQ(tracked.get_completed_tracks().size(), 0);
    EXPECT_EQ(tracked.get_completed_tracks().size(), 0);
}

TEST_F(OnlineFaceDetector, MoreThanOneThreadRaisesTheSearchThreadCounts) {
    struct case_t {
        int detection_threads;
        int expected;
    };
    // Both search counts start at 3. With 1 or 0 detection threads they stay at 3; with 4 both
    // become 4.
    for (case_t const c : {case_t{1, 3}, case_t{0, 3}, case_t{4, 4}}) {
        settings_t settings = settings_for("pattern");
        settings.num_detection_threads = c.detection_threads;
        settings.detection_parameters.num_threads = 3;
        settings.landmark_parameters.num_threads = 3;
        Online_Face_Detector detector(settings);
        // No image has been passed in yet, so the counts must already be settled by the
        // constructor.
        EXPECT_EQ(detector.detection_parameters.num_threads, c.expected) << c.detection_threads << " threads";
        EXPECT_EQ(detector.landmark_parameters.num_threads, c.expected) << c.detection_threads << " threads";
    }
}

// With manual landmarks the faces come without them and detect_landmarks adds them once; the best-face mode
// returns at most one face, and none when no face gets both eyes and the nose.
TEST_F(OnlineFaceDetector, ManualLandmarksAndTheBestFace) {
    {
        settings_t settings = settings_with_landmarks("always");
        settings.automatic_landmarks = false;
        Online_Face_Detector detector(settings);
        boost::shared_ptr<Image> const image = scene("square");
        // Not const, because detect_landmarks writes the landmarks into the element itself.
        Array<Object> faces = detector.detect_faces(image);
        // ASSERT rather than EXPECT, since the lines below index faces[0] and must not run on an
        // empty list.
        ASSERT_EQ(faces.size(), 1);
        EXPECT_EQ(faces[0].landmarks.count(), 0);
        detector.detect_landmarks(image, faces[0]);
        EXPECT_GE(faces[0].landmarks.count(), 3);
        try {
            // The face now carries landmarks, so a repeated search has to be refused with its own
            // error code instead of adding to them or replacing them.
            detector.detect_landmarks(image, faces[0]);
            ADD_FAILURE() << "a second landmark search was accepted";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), ERR_ALREADY_HAS_LANDMARKS);
        }
    }
    struct case_t {
        char const* landmarks;
        bool best_face_only;
        int faces;
    };
    // The two-face scene gives 2 faces normally and 1 in best-face mode. With the "never" model
    // best-face mode gives 0: it does not fall back to a face without landmarks.
    for (case_t const c : {case_t{"always", false, 2}, case_t{"always", true, 1}, case_t{"never", true, 0}}) {
        settings_t settings = settings_with_landmarks(c.landmarks);
        settings.detect_best_face_only = c.best_face_only;
        Online_Face_Detector detector(settings);
        Array<Object> const faces = detector.detect_faces(two_faces());
        EXPECT_EQ(faces.size(), c.faces) << c.landmarks << (c.best_face_only ? ", best face only" : "");
        // When the list is empty, as the "never" case expects, this loop checks nothing and the
        // size check above carries the case.
        for (Object const& face : faces)
            EXPECT_TRUE(face.can_use_landmark_pose_determination()) << c.landmarks;
    }
}

} // namespace
