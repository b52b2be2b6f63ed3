// Lattice elements and track state: a track's start with its counters, weight and scale channel; the
// lattice's own copy of the face; removal of an object from its frame; the state rule, completion,
// trimming, the overlap test and the confident ends as tables. The lattice's invariants are walked after
// every operation that changes it.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattice_invariants.hpp"
#include "lattice_support.hpp"

#include "core/general/exception.hpp"

namespace track_state_test_cases {

using lattice_test::check_invariants;
using lattice_test::make_face;
using lattice_test::place;
using lattice_test::quick_settings;
using lattice_test::track_of_levels;

// Reads the level stored in each object, head first, which is separate from the track's own
// confidence_level.
std::vector<int> levels_of(Lattice_Track const& track) {
    std::vector<int> levels;
    for (auto it = track.objects.begin(); it != track.objects.end(); ++it)
        levels.push_back((*it)->object.tracked_object.confidence_level);
    return levels;
}

// Serves the failure messages: levels 0 and 2 become "0 2 " with a trailing space.
std::string text_of(std::vector<int> const& values) {
    std::string s;
    for (int v : values)
        s += std::to_string(v) + " ";
    return s;
}

TEST(Lattice_Start, OpensATrackWithTheCountersAndTheWeightOfTheFace) {
    struct case_t {
        float scale;
        float confidence;
        float expected_scale_level;
    };
    // The scale channel does not hold the factor itself: factor 1 becomes 0 and factor 2 becomes
    // 4. The third row has a negative confidence, which the offset must lift above zero for the
    // checks below to work.
    case_t const cases[] = {{1.0f, 0.5f, 0.0f}, {2.0f, 0.5f, 4.0f}, {2.0f, -0.25f, 4.0f}};
    for (case_t const& c : cases) {
        Lattice lattice;
        // Different starting values for the two counters make a mix-up of track id and object id
        // visible.
        lattice.next_track_id = 7;
        lattice.next_object_id = 40;
        lattice.add_frame(12);
        Tracker::settings_t const s = quick_settings();
        lattice.start_track(make_face(30.0f, 40.0f, c.scale, c.confidence), s);

        ASSERT_EQ(lattice.active_tracks.size(), 1u);
        Lattice_Track const& track = lattice.active_tracks.tail()->value;
        EXPECT_EQ(track.id, 7u);
        ASSERT_EQ(track.objects.size(), 1u);
        Lattice_Object const& object = *track.objects.head()->value;
        EXPECT_EQ(object.id, 40u);
        ASSERT_EQ(lattice.frames.tail()->value.objects.size(), 1u);
        // Compares addresses: the frame and the track must hold the same object, not two equal
        // copies, or a change made through one would be missed by the other.
        EXPECT_EQ(lattice.frames.tail()->value.objects.tail()->value.get(), &object);
        EXPECT_EQ(lattice.next_track_id, 8u);
        EXPECT_EQ(lattice.next_object_id, 41u);
        Tracked_Object const& t = object.object.tracked_object;
        EXPECT_EQ(t.track_id, 7);
        EXPECT_EQ(t.frame_number, 12);
        float const w = c.confidence + s.cutoff_params.confidence_offset;
        EXPECT_EQ(track.motion.last_weight, w);
        EXPECT_EQ(t.track_confidence, track.motion.mean_information);
        // A single face gives an information of twice the cube of its weight, for example 0.25 for
        // a weight of 0.5. The tolerance scales with the same cube, so w must not be negative: a
        // negative tolerance could never be met.
        EXPECT_NEAR(t.track_confidence, 2.0f * w * w * w, 1e-5f * w * w * w) << "weight " << w;
        EXPECT_EQ(t.confidence_level, track.confidence_level);
        // Channel 2 carries the scale, while 0 and 1 carry x and y. Right after the start, the
        // first coefficient of each is the starting value.
        EXPECT_EQ(track.motion.channels[2].coefficients[0], c.expected_scale_level) << "scale " << c.scale;
        EXPECT_EQ(track.motion.channels[0].coefficients[0], 30.0f);
        EXPECT_EQ(track.motion.channels[1].coefficients[0], 40.0f);
        EXPECT_EQ(check_invariants(lattice), "");
    }
}

TEST(Lattice_Start, KeepsItsOwnCopyOfTheFace) {
    Lattice lattice;
    lattice.add_frame(0);
    {
        Object face = make_face(5.0f, 6.0f, 1.0f, 1.0f);
        face.string = "caller";
        lattice.start_track(face, quick_settings());
        // The caller's face is overwritten and then goes out of scope before the lattice is read,
        // so a lattice that kept a reference to it would not show the first values.
        face = make_face(99.0f, 99.0f, 3.0f, 0.0f);
        face.string = "replaced";
    }
    Object const& kept = lattice.frames.tail()->value.objects.head()->value->object;
    EXPECT_EQ(kept.string, "caller");
    EXPECT_EQ(kept.detection.x, 5.0f);
    EXPECT_EQ(kept.tracked_object.x, 5.0f);
}

// A track needs a frame to start in: without one the start is refused and nothing changes.
TEST(Lattice_Start, WithoutAFrameIsRefused) {
    Lattice lattice;
    // Stays 0 if nothing is thrown, which the comparison after the block then reports.
    int code = 0;
    try {
        lattice.start_track(make_face(1.0f, 1.0f, 1.0f, 1.0f), quick_settings());
    } catch (Exception const& e) {
        code = e.code();
    }
    EXPECT_EQ(code, ERR_UNSUPPORTED_USE);
    EXPECT_EQ(lattice.active_tracks.size(), 0u);
    // Both counters must stay where they were, so that a refused start uses up no id.
    EXPECT_EQ(lattice.next_track_id, 0u);
    EXPECT_EQ(lattice.next_object_id, 0u);
}

TEST(Lattice_Frame, RemoveObjectTakesOnlyThatIdOutOfTheFrame) {
    Lattice lattice;
    // An empty level list gives a track without objects; the loop below then fills it with object
    // ids 0, 1 and 2, all in frame 0.
    Lattice_Track& track = track_of_levels(lattice, {}, 0);
    lattice.add_frame(0);
    for (int i = 0; i < 3; ++i)
        place(lattice, track, 0, 0);
    Lattice_Frame& frame = lattice.frames.tail()->value;
    auto ids = [&] {
        std::vector<int> out;
        for (auto it = frame.objects.begin(); it != frame.objects.end(); ++it)
            out.push_back(static_cast<int>((*it)->id));
        return out;
    };
    struct case_t {
        std::uint32_t id;
        std::vector<int> expected;
    };
    // The rows act on the same frame one after another, so their order matters. Id 9 is unknown
    // and changes nothing, the second removal of 1 finds nothing left to take, and removing 0
    // leaves only 2.
    case_t const cases[] = {{9, {0, 1, 2}}, {1, {0, 2}}, {1, {0, 2}}, {0, {2}}};
    for (case_t const& c : cases) {
        frame.remove_object(c.id);
        EXPECT_EQ(ids(), c.expected) << "after removing " << c.id;
        EXPECT_EQ(frame.objects.size(), c.expected.size());
    }
    // The track still holds every object, and they live.
    EXPECT_EQ(track.objects.size(), 3u);
    // Object 1 has left the frame but can still be read here, because the track's shared pointer
    // keeps it alive.
    EXPECT_EQ(track.objects.head()->next->value->id, 1u);
    // The objects are now in the track only: that is a fault the walker names.
    EXPECT_NE(check_invariants(lattice), "");
}

// One update of the state rule: the weight and information the motion model reports, the missed frames,
// and what the track shows afterwards.
struct state_step_t {
    float weight;
    float information;
    int missed;
    bool confirmed;
    // Counts updates from the confirming one on, that one included. The update that ends the track
    // does not count: with missed frames 0 to 4 the count goes 1, 2, 3, 4, 4.
    int confirmed_frames;
    int level;
    bool ended;
};

// Confirming needs weight and information to have reached their thresholds, though not in the same
// update. Ending needs both to be below their end thresholds, or too many missed frames.
TEST(Track_State, ConfirmsLevelsAndEndsAsTheThresholdsSay) {
    Tracker::cutoff_params_t cutoff;
    cutoff.confirm_threshold_1 = 1.25f;
    cutoff.confirm_threshold_2 = 750.0f;
    cutoff.end_threshold_1 = 0.7f;
    cutoff.end_threshold_2 = 200.0f;
    // A weight of exactly 2.0 already counts as high and gives level 3 at confirmation.
    cutoff.high_confidence_threshold = 2.0f;
    // Three missed frames are still allowed; the fourth ends the track.
    cutoff.max_missed_frames = 3;
    // Comparisons with NaN are false, so a NaN neither reaches a confirm threshold nor falls below
    // an end threshold.
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct case_t {
        char const* name;
        std::vector<state_step_t> steps;
    };
    // A reached threshold is remembered: weight 1.3 with information 700 gives level 1, and the
    // next update confirms with 760 although the weight has dropped to 1.0. At the end thresholds,
    // 0.7 and 200 themselves still keep the track, while 0.69 with 199 ends it. A confirmed track
    // shows level 1 while frames are missed, and level 3, once reached, outlasts a weight of 0.9.
    case_t const cases[] = {
        {"both thresholds at once", {{1.3f, 800.0f, 0, true, 1, 2, false}}},
        {"weight first, information later",
         {{1.3f, 700.0f, 0, false, 0, 1, false}, {1.0f, 760.0f, 0, true, 1, 2, false}}},
        {"information first", {{1.0f, 800.0f, 0, false, 0, 1, false}, {1.0f, 800.0f, 0, false, 0, 1, false}}},
        {"neither", {{1.0f, 100.0f, 0, false, 0, 0, false}}},
        {"high weight at confirmation", {{2.0f, 800.0f, 0, true, 1, 3, false}}},
        {"weight exactly at the end threshold",
         {{1.3f, 800.0f, 0, true, 1, 2, false}, {0.7f, 100.0f, 0, true, 2, 2, false}}},
        {"both below the end thresholds",
         {{1.3f, 800.0f, 0, true, 1, 2, false}, {0.69f, 199.0f, 0, true, 1, 2, true}}},
        {"only the weight below",
         {{1.3f, 800.0f, 0, true, 1, 2, false}, {0.5f, 200.0f, 0, true, 2, 2, false}}},
        {"ending at missed frames 4, not 3",
         {{1.3f, 800.0f, 0, true, 1, 2, false},
          {1.3f, 800.0f, 1, true, 2, 1, false},
          {1.3f, 800.0f, 2, true, 3, 1, false},
          {1.3f, 800.0f, 3, true, 4, 1, false},
          {1.3f, 800.0f, 4, true, 4, 1, true}}},
        {"level 3 kept while the weight is low",
         {{2.5f, 800.0f, 0, true, 1, 3, false}, {0.9f, 800.0f, 0, true, 2, 3, false}}},
        {"a NaN weight reaches nothing", {{nan, 800.0f, 0, false, 0, 1, false}}},
        {"NaN ends nothing", {{1.3f, 800.0f, 0, true, 1, 2, false}, {nan, nan, 0, true, 2, 2, false}}},
    };
    for (case_t const& c : cases) {
        // One track lives through all steps of a case, since the rule depends on what earlier
        // updates left in it.
        Lattice_Track track(0);
        int n = 0;
        for (state_step_t const& step : c.steps) {
            // These three fields are the rule's input from outside the track state and are written
            // by hand here, so no motion model has to run.
            track.motion.last_weight = step.weight;
            track.motion.mean_information = step.information;
            track.missed_frames = step.missed;
            update_track_state(track, cutoff);
            ++n;
            EXPECT_EQ(track.confirmed, step.confirmed) << c.name << ", update " << n;
            EXPECT_EQ(track.confirmed_frames, step.confirmed_frames) << c.name << ", update " << n;
            EXPECT_EQ(track.confidence_level, step.level) << c.name << ", update " << n;
            EXPECT_EQ(track.ended, step.ended) << c.name << ", update " << n;
        }
    }
}

TEST(Track_State, FinishKeepsDropsTrimsAndSmoothsAsTheFlagsSay) {
    struct case_t {
        char const* name;
        std::initializer_list<int> levels;
        bool confident;
        // False demands a track that is both long and confident; true accepts either. With a
        // minimum length of 3, two confident objects pass only the or-rule, and so do ten weak
        // ones.
        bool accept_long_or_confident;
        bool dropped;
        std::vector<int> remaining_levels;
        bool smoothed;
    };
    // A dropped track loses all its objects. A weak track kept by the or-rule is neither trimmed
    // nor smoothed: its ten level 1 objects stay although both keep flags are off.
    case_t const cases[] = {
        {"confident, two objects, and-rule", {2, 3}, true, false, true, {}, false},
        {"weak, ten objects, and-rule", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, false, false, true, {}, false},
        {"confident, long, and-rule", {1, 2, 3, 2, 0}, true, false, false, {2, 3, 2}, true},
        {"confident, two objects, or-rule", {2, 3}, true, true, false, {2, 3}, true},
        {"weak, ten objects, or-rule",
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         false,
         true,
         false,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         false},
        {"weak, two objects, or-rule", {1, 1}, false, true, true, {}, false},
    };
    for (case_t const& c : cases) {
        Lattice lattice;
        Lattice_Track& track = track_of_levels(lattice, c.levels, 0);
        track.weight_reached = track.information_reached = track.high_weight = c.confident;
        // Positions 0, 10, 0, 10, ...: smoothing with radius 1 moves every one of them.
        int i = 0;
        for (auto it = track.objects.begin(); it != track.objects.end(); ++it, ++i)
            (*it)->object.tracked_object.x = (i % 2) * 10.0f;
        track.visual_instances.append(Visual_Instance());
        track.visual_instances.append(Visual_Instance());
        // The pictures go in with the worse one first, so finding 2.0 at the front afterwards
        // proves that finishing sorted them.
        track.visual_instances[0].quality = 1.0f;
        track.visual_instances[1].quality = 2.0f;

        Tracker::settings_t s = quick_settings();
        s.lattice_params.min_track_length = 3;
        s.lattice_params.accept_long_or_confident = c.accept_long_or_confident;
        s.cutoff_params.keep_unconfirmed_heads = false;
        s.cutoff_params.keep_unconfirmed_tails = false;
        s.smoothing_params.smoothing_disabled = false;
        // Pose and scale smoothing are off, so the x positions alone tell whether the track was
        // smoothed.
        s.smoothing_params.pose_smoothing.disabled = true;
        s.smoothing_params.scale_smoothing.disabled = true;
        s.smoothing_params.position_smoothing = {false, 1, 1.0f, 1.0f, 1.0f};

        bool const dropped = finish_track(track, s);
        EXPECT_EQ(dropped, c.dropped) << c.name;
        EXPECT_EQ(levels_of(track), c.remaining_levels) << c.name;
        // Counting over all frames catches objects that left the track but stayed behind in a
        // frame.
        std::uint32_t in_frames = 0;
        for (auto f = lattice.frames.begin(); f != lattice.frames.end(); ++f)
            in_frames += f->objects.size();
        EXPECT_EQ(in_frames, c.remaining_levels.size()) << c.name << ": objects left in frames";
        bool moved = false;
        for (auto it = track.objects.begin(); it != track.objects.end(); ++it) {
            float const x = (*it)->object.tracked_object.x;
            // Any x other than exactly 0 or 10 must come from smoothing. Levels 1, 2, 3, 2, 0 keep
            // positions 1 to 3 after trimming, so the averaging starts from 10, 0, 10. A dropped
            // track has no objects and counts as not moved.
            moved = moved || (x != 0.0f && x != 10.0f);
        }
        EXPECT_EQ(moved, c.smoothed) << c.name;
        if (!dropped) {
            EXPECT_EQ(track.visual_instances[0].quality, 2.0f) << c.name << ": pictures in quality order";
            EXPECT_EQ(check_invariants(lattice), "") << c.name;
        }
    }
}

TEST(Track_State, TrimmingDropsTheUnconfirmedEndsFromTrackAndFrames) {
    struct case_t {
        bool keep_heads;
        bool keep_tails;
        std::vector<int> expected;
    };
    // Trimming stops at the first object of level 2 or more: from the tail the two 1s go, from the
    // head the 0 goes, and the 2 and 3 stay in every row.
    case_t const cases[] = {{false, false, {2, 3}},
                            {true, false, {0, 2, 3}},
                            {false, true, {2, 3, 1, 1}},
                            {true, true, {0, 2, 3, 1, 1}}};
    for (case_t const& c : cases) {
        Lattice lattice;
        Lattice_Track& track = track_of_levels(lattice, {0, 2, 3, 1, 1}, 0);
        if (!c.keep_tails) trim_track_tail(track);
        if (!c.keep_heads) trim_track_head(track);
        EXPECT_EQ(levels_of(track), c.expected)
            << "heads kept " << c.keep_heads << ", tails kept " << c.keep_tails;
        EXPECT_EQ(check_invariants(lattice), "");
    }
    // A track of only unconfirmed objects empties.
    Lattice lattice;
    Lattice_Track& weak = track_of_levels(lattice, {1, 0, 1}, 0);
    // With no object of level 2 or more to stop at, trimming from the tail alone runs through the
    // whole track.
    trim_track_tail(weak);
    EXPECT_TRUE(weak.objects.empty());
    for (auto f = lattice.frames.begin(); f != lattice.frames.end(); ++f)
        EXPECT_TRUE(f->objects.empty());
}

TEST(Track_State, OverlapOfFrameSpans) {
    struct case_t {
        std::uint32_t a1, a2, b1, b2;
        bool expected;
    };
    // Both ends of a span belong to it: 10-20 and 20-30 overlap in frame 20, while 10-19 and 20-30
    // do not.
    case_t const cases[] = {
        {10, 20, 20, 30, true}, {10, 19, 20, 30, false}, {20, 30, 10, 19, false},
        {20, 30, 10, 20, true}, {5, 40, 10, 20, true},   {12, 14, 10, 20, true},
    };
    for (case_t const& c : cases) {
        Lattice lattice;
        Lattice_Track a(0);
        Lattice_Track b(1);
        // Placed in frame order, so that every frame is added after the ones before it.
        struct event_t {
            std::uint32_t frame;
            Lattice_Track* track;
        };
        // Each track gets objects at its two end frames and nowhere between. Spans 5-40 and 10-20
        // therefore overlap without a frame that holds objects of both, which shows that the test
        // looks at the ends of the spans.
        std::vector<event_t> events{{c.a1, &a}, {c.a2, &a}, {c.b1, &b}, {c.b2, &b}};
        std::stable_sort(events.begin(), events.end(),
                         [](event_t const& x, event_t const& y) { return x.frame < y.frame; });
        for (event_t const& e : events)
            place(lattice, *e.track, 2, e.frame);
        EXPECT_EQ(tracks_overlap(a, b), c.expected) << c.a1 << "-" << c.a2 << " with " << c.b1 << "-" << c.b2;
        // The answer must not depend on which track comes first.
        EXPECT_EQ(tracks_overlap(b, a), c.expected) << c.b1 << "-" << c.b2 << " with " << c.a1 << "-" << c.a2;
    }
}

TEST(Track_State, ConfidentEnds) {
    struct case_t {
        std::initializer_list<int> levels;
        // When true, the outermost object is taken whatever its level; when false, the search goes
        // inwards to the first object of level 2 or more. Levels 0, 2, 1, 3, 1 give positions 0
        // and 4, or 1 and 3.
        bool take_end;
        int first; // position of the first confident object, -1 for none
        int last;
    };
    case_t const cases[] = {
        {{0, 1, 1, 0}, false, -1, -1}, {{0, 1, 1, 0}, true, 0, 3}, {{0, 2, 1, 3, 1}, false, 1, 3},
        {{0, 2, 1, 3, 1}, true, 0, 4}, {{3}, false, 0, 0},
    };
    for (case_t const& c : cases) {
        Lattice lattice;
        Lattice_Track& track = track_of_levels(lattice, c.levels, 0);
        // Objects are told apart by address because levels repeat within a track. The track keeps
        // them alive while these plain pointers are in use.
        std::vector<Lattice_Object const*> at;
        for (auto it = track.objects.begin(); it != track.objects.end(); ++it)
            at.push_back(it->get());
        // A null pointer matches no entry and yields -1, the expected value when a track has no
        // confident object, as with levels 0, 1, 1, 0.
        auto position = [&](boost::shared_ptr<Lattice_Object> const& p) {
            for (std::size_t i = 0; i < at.size(); ++i)
                if (at[i] == p.get()) return static_cast<int>(i);
            return -1;
        };
        EXPECT_EQ(position(first_confident_object(track, c.take_end)), c.first) << text_of(levels_of(track));
        EXPECT_EQ(position(last_confident_object(track, c.take_end)), c.last) << text_of(levels_of(track));
    }
}

} // namespace track_state_test_cases
