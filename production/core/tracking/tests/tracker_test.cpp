// The tracker's contract with the face detectors: the frame size fixed by the first frame, the count of
// tracked frames, the newest frame's faces and the threshold taken from the settings.

#include "core/tracking/tracker.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/types/image.hpp"

namespace {

boost::shared_ptr<Image> blank_image(int width, int height) {
    Float_Matrix m(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            m(y, x) = 0.0f;
    return Image::from_float_matrix(m);
}

Tracker::frame_t frame_of(int number, int width, int height, std::vector<float> const& confidences = {}) {
    Array_List<Object> faces;
    for (float c : confidences) {
        Object face;
        face.detection.confidence = c;
        faces.append(face);
    }
    Tracker::frame_t frame;
    frame.frame_number = number;
    frame.objects = faces.to_array();
    frame.image = blank_image(width, height);
    return frame;
}

TEST(Tracker, SettingsGiveTheThresholdAndTheMotionModelIsForcedOff) {
    Tracker::settings_t settings;
    EXPECT_FLOAT_EQ(Tracker(settings).detection_threshold(), 0.7f - 1.0f);
    settings.cutoff_params.min_weight = 0.5f;
    settings.cutoff_params.confidence_offset = 2.0f;
    ASSERT_TRUE(settings.cutoff_params.use_extended_motion_model);
    Tracker tracker(settings);
    EXPECT_FLOAT_EQ(tracker.detection_threshold(), -1.5f);
    EXPECT_FALSE(tracker.settings().cutoff_params.use_extended_motion_model);
    EXPECT_EQ(tracker.next_frame_number(), 0);
}

// A frame of another size fails in whichever per-frame operation sees it, at that operation's line, and
// changes nothing: the next frame of the first size is accepted.
TEST(Tracker, FrameSizeIsFixedByTheFirstFrame) {
    struct case_t {
        char const* name;
        int width, height;
        bool through_pre_process;
        char const* site;
    };
    case_t const cases[] = {
        {"wider in pre_process", 33, 24, true, "pre_process() at"},
        {"taller in pre_process", 32, 25, true, "pre_process() at"},
        {"wider in track_objects", 31, 24, false, "track_objects() at"},
        {"taller in track_objects", 32, 23, false, "track_objects() at"},
    };
    for (case_t const& c : cases) {
        Tracker tracker{Tracker::settings_t()};
        Tracker::frame_t first = frame_of(0, 32, 24, {1.0f});
        tracker.pre_process(first);
        tracker.track_objects(first);
        Tracker::frame_t other = frame_of(1, c.width, c.height, {2.0f});
        try {
            if (c.through_pre_process)
                tracker.pre_process(other);
            else
                tracker.track_objects(other);
            ADD_FAILURE() << c.name << ": no error";
        } catch (Exception const& e) {
            std::string const what = e.what();
            EXPECT_EQ(e.code(), ERR_INCONSISTENT_IMAGE_DIMENSIONS) << c.name;
            EXPECT_NE(what.find(c.site), std::string::npos) << c.name << ": " << what;
            std::string const line = c.through_pre_process ? ":69" : ":90";
            EXPECT_NE(what.find("tracker.cpp" + line), std::string::npos) << c.name << ": " << what;
        }
        EXPECT_EQ(tracker.next_frame_number(), 1) << c.name;
        EXPECT_EQ(tracker.get_latest_frame_objects().size(), 1) << c.name;
        Tracker::frame_t next = frame_of(1, 32, 24);
        tracker.pre_process(next);
        tracker.track_objects(next);
        EXPECT_EQ(tracker.next_frame_number(), 2) << c.name;
    }
}

TEST(Tracker, TheNewestFrameIsHandedOutAndNoTrackIsCompleted) {
    Tracker tracker{Tracker::settings_t()};
    Tracker::frame_t frame = frame_of(0, 16, 16, {1.0f, 0.2f});
    tracker.pre_process(frame);
    EXPECT_EQ(frame.shot_boundary_score, -99999.0f);
    tracker.track_objects(frame);
    Array<Object> const latest = tracker.get_latest_frame_objects();
    ASSERT_EQ(latest.size(), 2);
    EXPECT_EQ(latest[0].detection.confidence, 1.0f);
    EXPECT_EQ(latest[1].detection.confidence, 0.2f);

    Tracker::frame_t empty = frame_of(1, 16, 16);
    tracker.track_objects(empty);
    EXPECT_EQ(tracker.get_latest_frame_objects().size(), 0);
    EXPECT_EQ(tracker.next_frame_number(), 2);

    tracker.finalize_tracks();
    EXPECT_EQ(tracker.get_completed_tracks().size(), 0);
    tracker.clear_completed_tracks();
    EXPECT_EQ(tracker.get_completed_tracks().size(), 0);
}

} // namespace
