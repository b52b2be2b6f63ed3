// The tracker's contract with the face detectors: the frame size fixed by the first frame, the count of
// tracked frames, the newest frame's faces and the threshold taken from the settings.

#include "core/tracking/tracker.hpp"

#include <algorithm>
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

Tracker::frame_input_t frame_of(int number, int width, int height,
                                std::vector<float> const& confidences = {}) {
    Array_List<Object> faces;
    for (float c : confidences) {
        Object face;
        face.detection.confidence = c;
        faces.append(face);
    }
    Tracker::frame_input_t frame;
    frame.frame_number = number;
    frame.objects = faces.to_array();
    frame.image = blank_image(width, height);
    return frame;
}

TEST(Tracker, SettingsGiveTheThresholdAndTheMotionModelIsForcedOff) {
    Tracker::settings_t settings;
    EXPECT_FLOAT_EQ(Tracker(settings).get_detection_confidence_cutoff(), 0.7f - 1.0f);
    settings.cutoff_params.min_weight = 0.5f;
    settings.cutoff_params.confidence_offset = 2.0f;
    ASSERT_TRUE(settings.cutoff_params.use_extended_motion_model);
    Tracker tracker(settings);
    EXPECT_FLOAT_EQ(tracker.get_detection_confidence_cutoff(), -1.5f);
    EXPECT_FALSE(tracker.settings().cutoff_params.use_extended_motion_model);
    EXPECT_EQ(tracker.num_frames_tracked(), 0);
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
        Tracker::frame_input_t first = frame_of(0, 32, 24, {1.0f});
        tracker.pre_process(first);
        tracker.track_objects(first);
        Tracker::frame_input_t other = frame_of(1, c.width, c.height, {2.0f});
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
        EXPECT_EQ(tracker.num_frames_tracked(), 1) << c.name;
        EXPECT_EQ(tracker.get_latest_frame_objects().size(), 1) << c.name;
        Tracker::frame_input_t next = frame_of(1, 32, 24);
        tracker.pre_process(next);
        tracker.track_objects(next);
        EXPECT_EQ(tracker.num_frames_tracked(), 2) << c.name;
    }
}

// With shot detection off pre-processing only checks the size.
TEST(Tracker, TheNewestFrameIsHandedOut) {
    Tracker::settings_t settings;
    settings.use_shot_boundary = false;
    Tracker tracker{settings};
    Tracker::frame_input_t frame = frame_of(0, 16, 16, {1.0f, 0.2f});
    tracker.pre_process(frame);
    EXPECT_EQ(frame.shot_score, -99999.0f);
    tracker.track_objects(frame);
    Array<Object> const latest = tracker.get_latest_frame_objects();
    ASSERT_EQ(latest.size(), 2);
    EXPECT_EQ(latest[0].detection.confidence, 1.0f);
    EXPECT_EQ(latest[1].detection.confidence, 0.2f);

    Tracker::frame_input_t empty = frame_of(1, 16, 16);
    tracker.track_objects(empty);
    EXPECT_EQ(tracker.get_latest_frame_objects().size(), 0);
    EXPECT_EQ(tracker.num_frames_tracked(), 2);

    tracker.finalize_tracks();
    EXPECT_EQ(tracker.get_completed_tracks().size(), 0);
    tracker.clear_completed_tracks();
    EXPECT_EQ(tracker.get_completed_tracks().size(), 0);
}

// Faces of a track with the given frame numbers and tracked yaws.
Array<Object> track_faces(std::vector<int> const& frames, std::vector<float> const& yaws) {
    Array<Object> faces(static_cast<int>(frames.size()));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        faces[static_cast<int>(i)].tracked_object.frame_number = frames[i];
        faces[static_cast<int>(i)].tracked_object.yaw = yaws[i];
    }
    return faces;
}

TEST(DispersedFaces, PicksTheMostFrontalThenTheFarthestInTime) {
    auto const every_face = [](Object const&) { return true; };
    // Marked unusable by a confidence of -1.
    auto const usable = [](Object const& face) { return face.detection.confidence >= 0.0f; };
    std::vector<int> const ten_frames = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<float> const frontal_at_4 = {30, 25, 20, -10, 2, -5, 12, 18, 22, 40};
    struct case_t {
        char const* what;
        std::vector<int> frames;
        std::vector<float> yaws;
        std::vector<int> unusable;
        int max_count;
        std::vector<int> picked_frames; // in pick order
    };
    case_t const cases[] = {
        {"three of ten", ten_frames, frontal_at_4, {}, 3, {4, 9, 0}},
        {"one", ten_frames, frontal_at_4, {}, 1, {4}},
        {"more than there are", {3, 5, 8}, {10, -3, 7}, {}, 5, {5, 8, 3}},
        {"equal yaws: the earlier first", {0, 5, 9}, {-4, 4, 9}, {}, 1, {0}},
        {"unusable faces are skipped", ten_frames, frontal_at_4, {4, 9}, 3, {5, 0, 8}},
        {"none usable", {0, 1}, {0, 0}, {0, 1}, 2, {}},
        {"repeated frames never repeat a face", {2, 2, 2}, {5, 1, 3}, {}, 3, {2, 2, 2}},
    };
    for (case_t const& c : cases) {
        Array<Object> faces = track_faces(c.frames, c.yaws);
        for (int i : c.unusable)
            faces[i].detection.confidence = -1.0f;
        Array<int> const picks = dispersed_faces::pick(faces, c.max_count, usable);
        std::vector<int> got;
        std::vector<int> positions(picks.begin(), picks.end());
        for (int p : positions)
            got.push_back(faces[p].tracked_object.frame_number);
        EXPECT_EQ(got, c.picked_frames) << c.what;
        std::sort(positions.begin(), positions.end());
        EXPECT_EQ(std::adjacent_find(positions.begin(), positions.end()), positions.end())
            << c.what << ": a face picked twice";
    }
    // The first pick is by yaw: the face with yaw 1 comes first among the repeated frames.
    Array<Object> const same_frame = track_faces({2, 2, 2}, {5, 1, 3});
    EXPECT_EQ(dispersed_faces::pick(same_frame, 1, every_face)[0], 1);
}

} // namespace
