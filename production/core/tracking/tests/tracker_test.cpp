// The tracker: the frame size fixed by the first frame, the count of tracked frames, the threshold taken
// from the settings, and scenarios of synthetic detections turned into tracks.

#include "core/tracking/tracker.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/types/image.hpp"

namespace {

// The matrix is built as (width, height) and indexed as (row, column). The samples are all zero,
// because these tests depend on the size of the picture and on the given faces, not on its
// content.
boost::shared_ptr<Image> blank_image(int width, int height) {
    Float_Matrix m(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            m(y, x) = 0.0f;
    return Image::from_float_matrix(m);
}

// Faces get a confidence and nothing else, which suits the tests of counting and sizes. Scenarios
// that need positions use input_of instead.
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
    // The cutoff is the minimum weight less the confidence offset: 0.7 - 1.0 = -0.3 by default,
    // and 0.5 - 2.0 = -1.5 with the values set below.
    EXPECT_FLOAT_EQ(Tracker(settings).get_detection_confidence_cutoff(), 0.7f - 1.0f);
    settings.cutoff_params.min_weight = 0.5f;
    settings.cutoff_params.confidence_offset = 2.0f;
    // Checks the starting point: if the default were already false, the later check that the
    // tracker turned the flag off would prove nothing.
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
    // Each case differs from the first frame by a single pixel in one dimension, above it for
    // pre_process and below it for track_objects, so a tolerance or a one-sided comparison would
    // be noticed.
    case_t const cases[] = {
        {"wider in pre_process", 33, 24, true, "pre_process() at"},
        {"taller in pre_process", 32, 25, true, "pre_process() at"},
        {"wider in track_objects", 31, 24, false, "track_objects() at"},
        {"taller in track_objects", 32, 23, false, "track_objects() at"},
    };
    for (case_t const& c : cases) {
        // A new tracker for each case, because the first frame fixes the size for the rest of its
        // life or until a reset.
        Tracker tracker{Tracker::settings_t()};
        Tracker::frame_input_t first = frame_of(0, 32, 24, {1.0f});
        tracker.pre_process(first);
        tracker.track_objects(first);
        Tracker::frame_input_t other = frame_of(1, c.width, c.height, {2.0f});
        try {
            // The frame goes straight to the operation under test. track_objects must therefore
            // make its own size check and cannot count on pre_process having run.
            if (c.through_pre_process)
                tracker.pre_process(other);
            else
                tracker.track_objects(other);
            ADD_FAILURE() << c.name << ": no error";
        } catch (Exception const& e) {
            std::string const what = e.what();
            EXPECT_EQ(e.code(), ERR_INCONSISTENT_IMAGE_DIMENSIONS) << c.name;
            EXPECT_NE(what.find(c.site), std::string::npos) << c.name << ": " << what;
            // The message must carry the source position of the check that failed, which tells the
            // two checks apart. These values are tied to tracker.cpp: moving either check there,
            // even by adding text above it, means updating them here.
            std::string const line = c.through_pre_process ? ":69" : ":90";
            EXPECT_NE(what.find("tracker.cpp" + line), std::string::npos) << c.name << ": " << what;
        }
        // The refused frame is not counted, and one face is still held as the newest.
        EXPECT_EQ(tracker.num_frames_tracked(), 1) << c.name;
        EXPECT_EQ(tracker.get_latest_frame_objects().size(), 1) << c.name;
        // Reuses frame number 1, which the refused frame carried, so that number must not have
        // been used up.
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
    // The score keeps its preset value. With shot detection on, this field is what decides about a
    // cut.
    EXPECT_EQ(frame.shot_score, -99999.0f);
    tracker.track_objects(frame);
    // Both faces come back in the order they were given, with their confidences untouched.
    Array<Object> const latest = tracker.get_latest_frame_objects();
    ASSERT_EQ(latest.size(), 2);
    EXPECT_EQ(latest[0].detection.confidence, 1.0f);
    EXPECT_EQ(latest[1].detection.confidence, 0.2f);

    // A frame without faces still counts, and it replaces the previous one: the newest faces
    // become empty instead of staying at the last ones found. It also goes in without
    // pre-processing.
    Tracker::frame_input_t empty = frame_of(1, 16, 16);
    tracker.track_objects(empty);
    EXPECT_EQ(tracker.get_latest_frame_objects().size(), 0);
    EXPECT_EQ(tracker.num_frames_tracked(), 2);

    // One frame of faces followed by an empty one does not make a completed track. Clearing must
    // accept an empty list.
    tracker.finalize_tracks();
    EXPECT_EQ(tracker.get_completed_tracks().size(), 0);
    tracker.clear_completed_tracks();
    EXPECT_EQ(tracker.get_completed_tracks().size(), 0);
}

// Faces of a track with the given frame numbers and tracked yaws.
Array<Object> track_faces(std::vector<int> const& frames, std::vector<float> const& yaws) {
    // Both lists must have the same length, as yaws is read at each index of frames. The detection
    // keeps its default confidence, which the test below needs to count as usable.
    Array<Object> faces(static_cast<int>(frames.size()));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        faces[static_cast<int>(i)].tracked_object.frame_number = frames[i];
        faces[static_cast<int>(i)].tracked_object.yaw = yaws[i];
    }
    return faces;
}

TEST(DispersedFaces, PicksTheMostFrontalThenTheFarthestInTime) {
    // Accepts each face, for the check at the end where only yaw should decide.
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
    // In the first case yaw 2 at frame 4 is nearest to frontal. Frame 9 is then farthest from it,
    // 5 against 4 for frame 0. For the third pick each frame counts by its distance to the nearest
    // pick so far: frame 0 has 4, frames 6 and 7 only 2. With 4 and 9 unusable, frame 5 leads (yaw
    // -5), then 0, then 8 at distance 3.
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
        // The result holds positions in the array, not frame numbers. They coincide for the ten
        // frames but not for 3, 5, 8, so the frame numbers are looked up before comparing.
        Array<int> const picks = dispersed_faces::pick(faces, c.max_count, usable);
        std::vector<int> got;
        std::vector<int> positions(picks.begin(), picks.end());
        for (int p : positions)
            got.push_back(faces[p].tracked_object.frame_number);
        EXPECT_EQ(got, c.picked_frames) << c.what;
        // Sorting brings equal positions together for adjacent_find. It must come after the frame
        // numbers are collected, because it destroys the pick order.
        std::sort(positions.begin(), positions.end());
        EXPECT_EQ(std::adjacent_find(positions.begin(), positions.end()), positions.end())
            << c.what << ": a face picked twice";
    }
    // The first pick is by yaw: the face with yaw 1 comes first among the repeated frames.
    Array<Object> const same_frame = track_faces({2, 2, 2}, {5, 1, 3});
    // The table compares frame numbers, which are all 2 here, so only the position can show which
    // of the three faces was chosen.
    EXPECT_EQ(dispersed_faces::pick(same_frame, 1, every_face)[0], 1);
}

} // namespace

namespace tracker_scenarios {

// A face at (x, y) of scale 1 with the given confidence; a new tracked object as detectors leave it.
struct face_t {
    float x, y, confidence;
};
// The default score lies far below the threshold of 0.5 in scenario_settings, so a planned frame
// does not cut unless it sets a score itself.
struct frame_plan_t {
    std::vector<face_t> faces;
    float shot_score = -99999.0f;
};
// A completed track by its id and the frame numbers of its first and last faces.
struct span_t {
    int id, first, last;
    // Allows whole vectors of spans to be compared in a single expectation.
    bool operator==(span_t const&) const = default;
};
// Used by the test library when a comparison fails, so that it prints spans as {id, first, last}
// and not as raw bytes.
std::ostream& operator<<(std::ostream& os, span_t const& s) {
    return os << "{" << s.id << ", " << s.first << ", " << s.last << "}";
}

// Turns a plan into tracker input. The tracked objects of the faces stay at their defaults, so
// track ids and frame numbers seen afterwards were set by the tracker.
Tracker::frame_input_t input_of(int number, frame_plan_t const& plan) {
    Array<Object> faces(static_cast<int>(plan.faces.size()));
    for (std::size_t i = 0; i < plan.faces.size(); ++i) {
        Object& face = faces[static_cast<int>(i)];
        Detected_Object& d = face.detection;
        d.x = plan.faces[i].x;
        d.y = plan.faces[i].y;
        d.scale_factor = 1.0f;
        d.confidence = plan.faces[i].confidence;
        // At scale 1 a face is as large as the detector's window.
        d.width = Detected_Object::window_width;
        d.height = Detected_Object::window_height;
        d.model_category = 1;
    }
    Tracker::frame_input_t frame;
    frame.frame_number = number;
    frame.objects = faces;
    frame.image = blank_image(160, 120);
    // The planned score goes in directly. The scenarios call track_objects without pre_process, so
    // the planned value is the one that the cut is decided on.
    frame.shot_score = plan.shot_score;
    return frame;
}

// Settings whose confirmation a face of confidence 1 reaches in a few frames; shots cut above 0.5.
Tracker::settings_t scenario_settings() {
    // The two lowered thresholds let short sequences confirm a track, which keeps the scenarios
    // down to a handful of frames.
    Tracker::settings_t s;
    Tracker::cutoff_params_t& c = s.cutoff_params;
    c.confirm_threshold_2 = 40.0f;
    c.end_threshold_2 = 30.0f;
    s.shot_boundary_threshold = 0.5f;
    // Smoothing and merging are off so that the ids and spans come from the tracking step alone
    // and can be worked out by hand.
    s.smoothing_params.smoothing_disabled = true;
    s.merge_params.merging_disabled = true;
    // Goes with the short sequences: the shortest track that a scenario expects to be kept has
    // four frames.
    s.lattice_params.min_track_length = 3;
    return s;
}

std::vector<frame_plan_t> repeat(frame_plan_t const& f, int n) {
    return std::vector<frame_plan_t>(static_cast<std::size_t>(n), f);
}
// The first list is taken by value and extended, so the operands stay unchanged and plans can be
// chained in one expression.
std::vector<frame_plan_t> operator+(std::vector<frame_plan_t> a, std::vector<frame_plan_t> const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// A face moving 2 pixels per frame from x0 for n frames.
std::vector<frame_plan_t> moving(float x0, float y, int n, float confidence = 1.0f) {
    // Five frames from x0 = 40 put the face at 40, 42, 44, 46 and 48. The shot scenarios go on at
    // 50 and then 52, so the path itself has no break and only the score can split the track.
    std::vector<frame_plan_t> frames;
    for (int k = 0; k < n; ++k)
        frames.push_back({{{x0 + 2.0f * k, y, confidence}}});
    return frames;
}

TEST(TrackerScenarios, FramesBecomeTracks) {
    frame_plan_t const nobody{};
    struct case_t {
        char const* what;
        std::vector<frame_plan_t> frames;
        // A plain function pointer, so the adjusting lambdas in the table may not capture
        // anything.
        void (*adjust)(Tracker::settings_t&);
        // The track ids of the newest frame's faces, in their order; then the tracks completed by
        // finalize_tracks after the last frame (kept ones), by id and span.
        std::vector<int> latest_ids;
        std::vector<span_t> completed;
    };
    auto const none = [](Tracker::settings_t&) {};
    // The default cutoff is -0.3: confidence -0.9 or -0.31 starts no track, while -0.4 does once a
    // minimum weight of 0.5 lowers it to -0.5. In the coasting case the newest frame, 6, still
    // shows track 0, but the completed span ends at 5, the last frame with a detection. Scores cut
    // only above 0.5: 0.5 leaves one track over frames 0 to 8, and 0.51 splits it into 0 to 4 and
    // 5 to 8, frame 5 opening the new track.
    case_t const cases[] = {
        {"the first frame starts one track per trackable face",
         {{{{40, 40, 1.0f}, {100, 40, 1.0f}, {100, 90, -0.9f}}}},
         none,
         {0, 1},
         {}},
        {"a confirmed track coasts through a frame without faces",
         moving(40, 40, 6) + repeat(nobody, 1),
         none,
         {0},
         {{0, 0, 5}}},
        {"an unconfirmed track stops without faces", moving(40, 40, 1) + repeat(nobody, 1), none, {}, {}},
        {"a face below the cutoff never reaches the lattice", {{{{40, 40, -0.31f}}}}, none, {}, {}},
        {"a NaN confidence is not tracked", {{{{40, 40, std::nanf("")}, {100, 40, 1.0f}}}}, none, {0}, {}},
        {"a negative cutoff tracks slightly negative confidences",
         {{{{40, 40, -0.4f}}}},
         [](Tracker::settings_t& s) { s.cutoff_params.min_weight = 0.5f; },
         {0},
         {}},
        {"a shot score at the threshold does not cut",
         moving(40, 40, 5) + std::vector<frame_plan_t>{{{{50, 40, 1.0f}}, 0.5f}} + moving(52, 40, 3),
         none,
         {0},
         {{0, 0, 8}}},
        {"a shot score above the threshold completes every live track first",
         moving(40, 40, 5) + std::vector<frame_plan_t>{{{{50, 40, 1.0f}}, 0.51f}} + moving(52, 40, 3),
         none,
         {1},
         {{0, 0, 4}, {1, 5, 8}}},
        {"with shot detection off a high score cuts nothing",
         moving(40, 40, 5) + std::vector<frame_plan_t>{{{{50, 40, 1.0f}}, 100.0f}} + moving(52, 40, 3),
         [](Tracker::settings_t& s) { s.use_shot_boundary = false; },
         {0},
         {{0, 0, 8}}},
        {"continued tracks come first, then new ones in the faces' order",
         moving(40, 40, 3) + std::vector<frame_plan_t>{{{{120, 90, 1.0f}, {46, 40, 1.0f}, {120, 20, 1.0f}}}},
         none,
         {0, 1, 2},
         {{0, 0, 3}}},
        {"an extended motion model is forced off and tracks still extend",
         moving(40, 40, 5),
         [](Tracker::settings_t& s) { s.cutoff_params.use_extended_motion_model = true; },
         {0},
         {{0, 0, 4}}},
        {"two faces on separate paths keep their tracks",
         [] {
             // The faces move towards each other in x, from 40 and 110 to 50 and 100, on rows 40
             // and 80.
             std::vector<frame_plan_t> f;
             for (int k = 0; k < 6; ++k)
                 f.push_back({{{40.0f + 2 * k, 40, 1.0f}, {110.0f - 2 * k, 80, 1.0f}}});
             return f;
         }(),
         none,
         {0, 1},
         {{0, 0, 5}, {1, 0, 5}}},
    };
    for (case_t const& c : cases) {
        Tracker::settings_t settings = scenario_settings();
        // The adjustment must come before the tracker is built, since it is constructed from these
        // settings.
        c.adjust(settings);
        Tracker tracker(settings);
        for (std::size_t k = 0; k < c.frames.size(); ++k) {
            Tracker::frame_input_t frame = input_of(static_cast<int>(k), c.frames[k]);
            tracker.track_objects(frame);
        }
        // Read before finalize_tracks, as the expected ids describe the state right after the last
        // frame.
        std::vector<int> latest;
        for (Object const& face : tracker.get_latest_frame_objects())
            latest.push_back(face.tracked_object.track_id);
        EXPECT_EQ(latest, c.latest_ids) << c.what;
        EXPECT_EQ(tracker.num_frames_tracked(), static_cast<int>(c.frames.size())) << c.what;
        tracker.finalize_tracks();
        std::vector<span_t> completed;
        // The span is read from the first and the last face, which assumes that a completed track
        // has at least one face and keeps its faces in time order.
        for (Track const& t : tracker.get_completed_tracks())
            completed.push_back({t.id, t.objects[0].tracked_object.frame_number,
                                 t.objects[t.objects.size() - 1].tracked_object.frame_number});
        // Sorted by id, so the order in which tracks complete is not part of what is tested.
        std::sort(completed.begin(), completed.end(),
                  [](span_t const& a, span_t const& b) { return a.id < b.id; });
        EXPECT_EQ(completed, c.completed) << c.what;
    }
}

// Completed tracks stay held until cleared; finalising without live tracks completes nothing; with
// pictures off none is kept, with pictures on a confirmed track keeps some.
TEST(TrackerScenarios, CompletedTracksAndPictures) {
    // Zero turns pictures off. Two is only a request: the test expects at least one picture, not
    // exactly two.
    for (int instances : {0, 2}) {
        Tracker::settings_t settings = scenario_settings();
        settings.instance_params.num_visual_instances = instances;
        Tracker tracker(settings);
        std::vector<frame_plan_t> const frames = moving(60, 60, 6);
        for (std::size_t k = 0; k < frames.size(); ++k) {
            Tracker::frame_input_t frame = input_of(static_cast<int>(k), frames[k]);
            tracker.track_objects(frame);
        }
        tracker.finalize_tracks();
        // Asks twice, because handing out the completed tracks must not remove them; only
        // clear_completed_tracks does.
        Array<Track> const first = tracker.get_completed_tracks();
        Array<Track> const second = tracker.get_completed_tracks();
        ASSERT_EQ(first.size(), 1) << instances;
        ASSERT_EQ(second.size(), 1) << instances;
        // The two results are compared through their printed dictionaries, which covers the faces
        // and instances without listing the fields.
        std::ostringstream a, b;
        a << first[0].to_data_dictionary();
        b << second[0].to_data_dictionary();
        EXPECT_EQ(a.str(), b.str()) << instances;
        if (instances == 0)
            EXPECT_EQ(first[0].visual_instances.size(), 0);
        else
            EXPECT_GT(first[0].visual_instances.size(), 0);
        // Finalising again after the clear must not bring the same track back: it was completed
        // once and is no longer live.
        tracker.clear_completed_tracks();
        tracker.finalize_tracks();
        EXPECT_EQ(tracker.get_completed_tracks().size(), 0) << instances;
    }
}

// reset: no frames, no tracks and no frame size, the settings kept.
TEST(TrackerScenarios, ResetReturnsToTheConstructedState) {
    Tracker::settings_t settings = scenario_settings();
    Tracker tracker(settings);
    // The track is still live when reset is called, with no finalising before it. The checks below
    // expect it to be dropped, not moved to the completed ones.
    std::vector<frame_plan_t> const frames = moving(60, 60, 4);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        Tracker::frame_input_t frame = input_of(static_cast<int>(k), frames[k]);
        tracker.track_objects(frame);
    }
    tracker.reset();
    EXPECT_EQ(tracker.num_frames_tracked(), 0);
    EXPECT_EQ(tracker.get_latest_frame_objects().size(), 0);
    EXPECT_EQ(tracker.get_completed_tracks().size(), 0);
    // The value from scenario_settings must still be there, as reset clears the tracking state and
    // not the configuration.
    EXPECT_EQ(tracker.settings().shot_boundary_threshold, 0.5f);
    Tracker::frame_input_t other = input_of(0, {{{10, 10, 1.0f}}});
    // Half the earlier size in each dimension. Without the reset this frame would be refused with
    // ERR_INCONSISTENT_IMAGE_DIMENSIONS, so its acceptance shows that the fixed size was
    // forgotten.
    other.image = blank_image(80, 60);
    tracker.pre_process(other);
    tracker.track_objects(other);
    Array<Object> const latest = tracker.get_latest_frame_objects();
    ASSERT_EQ(latest.size(), 1);
    EXPECT_EQ(latest[0].tracked_object.track_id, 0) << "track ids start again";
    // Frame numbering starts from 0 again as well, along with the track ids.
    EXPECT_EQ(latest[0].tracked_object.frame_number, 0);
}

} // namespace tracker_scenarios
