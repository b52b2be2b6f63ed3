/*
 * Checks the constructor of the detectors' common base: which settings it refuses and in what
 * order, what it copies, and which defaults a fresh settings record holds. A minimal subclass
 * makes the base constructible, and the tests then read its fields directly. No model is loaded,
 * so these tests need no model folder. Refusals are compared as whole message texts, including the
 * source line number, which tells the checks apart because they share one error code.
 */
#include "core/detection/threaded/combined_face_detector.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"

namespace {

// The base alone, as either detector mode builds it.
class Base_Only : public Combined_Face_Detector {
  public:
    explicit Base_Only(settings_t const& settings) : Combined_Face_Detector(settings) {}
    // The tests only construct the object and read its state, so both overrides are empty.
    void finalize_tracks() override {}
    Array<Track> get_completed_tracks() override { return {}; }
};

// Builds the complete message expected for one refusal. The comparison is exact, so a change to
// the error's wording, function name, path or reported line in the base must be matched here.
std::string refusal(int line) {
    return "error 'ERR_UNSUPPORTED_USE' (code=10) occured in function Combined_Face_Detector() at "
           "production/core/detection/threaded/combined_face_detector.cpp:" +
           std::to_string(line);
}

TEST(CombinedFaceDetector, RefusesTheCombinationsThatCannotWorkInOrder) {
    using settings_t = Combined_Face_Detector::settings_t;
    struct case_t {
        char const* name;
        std::function<void(settings_t&)> change;
        std::string expected; // empty: accepted
    };
    case_t const cases[] = {
        {"the default record", [](settings_t&) {}, ""},
        {"best face only without landmarks", [](settings_t& s) { s.detect_best_face_only = true; },
         refusal(32)},
        {"best face only with landmarks",
         [](settings_t& s) {
             s.detect_best_face_only = true;
             s.landmark_parameters.enabled = true;
         },
         ""},
        {"best face only without landmarks, everything else valid",
         [](settings_t& s) {
             s.detect_best_face_only = true;
             // Neither automatic landmarks nor a higher thread count stands in for
             // landmark_parameters.enabled: the refusal is the same as in the plain case.
             s.automatic_landmarks = true;
             s.num_detection_threads = 4;
         },
         refusal(32)},
        {"extraction without landmarks, with tracking: landmarks first",
         [](settings_t& s) {
             // This record breaks two rules at once, extraction without landmarks (36) and
             // extraction with tracking (40). Expecting 36 pins the order of the checks. The
             // recognizer type is 0 by default, which leaves extraction off.
             s.extraction_recognizer_type = 3;
             s.tracking_enabled = true;
         },
         refusal(36)},
        {"extraction with landmarks and tracking",
         [](settings_t& s) {
             // Landmarks are enabled here so that the check at 36 passes and the one at 40 is
             // reached.
             s.extraction_recognizer_type = 2;
             s.landmark_parameters.enabled = true;
             s.tracking_enabled = true;
         },
         refusal(40)},
        {"extraction with landmarks",
         [](settings_t& s) {
             s.extraction_recognizer_type = 2;
             s.landmark_parameters.enabled = true;
         },
         ""},
        {"tracking alone", [](settings_t& s) { s.tracking_enabled = true; }, ""},
    };
    for (auto const& c : cases) {
        // A fresh record for each case keeps one case's changes out of the next.
        settings_t settings;
        c.change(settings);
        // Stays empty when the constructor accepts the settings, which matches the empty expected
        // text of those cases.
        std::string got;
        try {
            Base_Only detector(settings);
        } catch (Exception const& e) {
            got = e.what();
            // A compiler cache that rewrites source paths leaves "../" steps before the project path.
            auto const at = got.find(" at ");
            // Skips the four characters of " at " and removes one "../" per pass at the same
            // position, so " at ../../production" becomes " at production" after two passes.
            // Without " at " in the message the loop does not run.
            while (at != std::string::npos && got.compare(at + 4, 3, "../") == 0)
                got.erase(at + 4, 3);
            EXPECT_EQ(e.code(), ERR_UNSUPPORTED_USE) << c.name;
        }
        // Stands outside the handler so that a refusal that fails to come is caught as well: got
        // is then empty while expected is not.
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(CombinedFaceDetector, CopiesTheSettingsAndTrackingReplacesTheThreshold) {
    Combined_Face_Detector::settings_t settings;
    // The values checked for copying differ from the defaults (threshold 0, one thread, no
    // automatic landmarks, max_yaw 18), so a field left uncopied shows up.
    settings.detection_parameters.user_threshold = 2.5f;
    settings.num_detection_threads = 3;
    settings.automatic_landmarks = true;
    settings.landmark_parameters.max_yaw = 36.0f;
    settings.tracking_settings.cutoff_params.min_weight = 0.25f;
    settings.tracking_settings.cutoff_params.confidence_offset = 1.5f;
    {
        Base_Only detector(settings);
        EXPECT_EQ(detector.detection_parameters.user_threshold, 2.5f);
        EXPECT_EQ(detector.num_detection_threads, 3);
        EXPECT_TRUE(detector.automatic_landmarks);
        EXPECT_FALSE(detector.tracking_enabled);
        EXPECT_EQ(detector.landmark_parameters.max_yaw, 36.0f);
        EXPECT_EQ(detector.frame_number, 0);
        // The base leaves the three arrays empty; a derived detector fills them, as
        // Online_Face_Detector does with one entry each.
        EXPECT_EQ(detector.detectors.size(), 0);
        EXPECT_EQ(detector.landmark_detectors.size(), 0);
        EXPECT_EQ(detector.template_extractors.size(), 0);
        // The tracker exists without tracking and is built from the record.
        EXPECT_EQ(detector.tracker.get_detection_confidence_cutoff(), 0.25f - 1.5f);
    }
    // The same record again with only tracking added: the threshold of 2.5 that was kept above now
    // gives way to min_weight minus confidence_offset, 0.25 - 1.5 = -1.25. These values are exact
    // in binary floating point, so plain equality holds.
    settings.tracking_enabled = true;
    Base_Only detector(settings);
    EXPECT_EQ(detector.detection_parameters.user_threshold, 0.25f - 1.5f);
}

// Pins the defaults one by one, without building a detector. The cases above start from this
// record and rely on it being accepted, so a changed default can alter their outcome too.
TEST(CombinedFaceDetector, TheDefaultRecordIsAContextsRecordBeforeItsSettings) {
    Combined_Face_Detector::settings_t const s;
    EXPECT_EQ(s.num_detection_threads, 1);
    EXPECT_EQ(s.image_queue_size, 40);
    EXPECT_EQ(s.models_directory, "../../../models");
    EXPECT_EQ(s.detection_model_category, 3);
    EXPECT_EQ(s.landmark_model_category, 0);
    EXPECT_FALSE(s.detect_best_face_only);
    EXPECT_FALSE(s.automatic_landmarks);
    EXPECT_EQ(s.landmark_parameters.max_yaw, 18.0f);
    EXPECT_EQ(s.landmark_parameters.min_confidence, 0.0f);
    EXPECT_EQ(s.landmark_parameters.num_threads, 0);
    EXPECT_FALSE(s.landmark_parameters.enabled);
    EXPECT_FALSE(s.landmark_parameters.use_landmark_pose_determination);
    EXPECT_FALSE(s.tracking_enabled);
    EXPECT_TRUE(s.tracking_settings.use_shot_boundary);
    EXPECT_EQ(s.tracking_settings.shot_boundary_threshold, 0.0f);
    EXPECT_EQ(s.results_callback, nullptr);
    EXPECT_EQ(s.extraction_recognizer_type, 0);
    // Exact equality works for 5.99 because the expected value is a float literal; a double
    // literal would differ after rounding.
    EXPECT_EQ(s.extraction_parameters.yaw_tolerance, 5.99f);
    EXPECT_EQ(s.extraction_parameters.thread_count, 0);
    EXPECT_EQ(s.extraction_parameters.reserved, 0);
    EXPECT_FALSE(s.extraction_parameters.extract_thumbnails);
    EXPECT_EQ(s.detection_parameters.user_threshold, 0.0f);
    EXPECT_TRUE(s.detection_parameters.use_arbitation);
}

} // namespace
