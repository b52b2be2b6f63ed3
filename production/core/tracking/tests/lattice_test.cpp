// The frame lattice driven through its operations as the tracker drives it: one face's track against an
// oracle built on the motion model oracle (tools/tracking_ref/lattice_oracle.py) for its confirmation,
// coasting and ending; heads, completion, hand-out and clearing; the bare ERR_UNIMPLEMENTED paths; and
// random scenarios of 10,000 frames. The invariant walker runs after every operation.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattice_invariants.hpp"
#include "lattice_support.hpp"
#include "test_support.hpp"

namespace lattice_test_cases {

using lattice_test::check_invariants;
using lattice_test::make_face;
using lattice_test::quick_settings;

// A lattice with the numbers of the frames added to it, so that the walker also checks that frames left
// only from the head.
struct driven_lattice {
    Lattice lattice;
    std::vector<std::uint32_t> added;

    // Frames have to be added through this method, not on the lattice directly. The walker lines
    // the held frames up with the newest entries of added: with 0, 1, 2, 3 added and one frame
    // held, k starts at 4 - 1 = 3 and that frame must be number 3.
    void add_frame(std::uint32_t number) {
        lattice.add_frame(number);
        added.push_back(number);
    }
    // Gives an empty string when all invariants hold, so tests compare it with "" and a failure
    // prints the faults themselves.
    std::string faults() const { return check_invariants(lattice, &added); }
};

// Keeps the order of the list, so a comparison with expected ids checks the order of the objects
// as well as which ones are there.
std::vector<std::uint32_t> ids_of(Array_List<Lattice::object_pointer> const& objects) {
    std::vector<std::uint32_t> ids;
    for (Lattice::object_pointer const& o : objects)
        ids.push_back(o->id);
    return ids;
}

// One frame of one face: its window, or no face.
struct frame_t {
    // False by default, so a value-initialised frame_t is a frame without a face, which is what
    // miss() returns.
    bool face = false;
    float x = 0.0f, y = 0.0f, scale = 1.0f, confidence = 0.0f;
};

frame_t face_at(float x, float y, float scale, float confidence) {
    return {true, x, y, scale, confidence};
}
frame_t miss() {
    return {};
}

// Plays each case through the lattice and records inputs and results as text, then lets the Python
// oracle judge the whole record through its exit status. The order within a frame matters: add the
// frame, fetch the heads, extend, start or coast, complete, then read the newest objects.
TEST(Lattice, OneFacesTrackFollowsTheMotionModelOracle) {
    struct case_t {
        char const* name;
        std::vector<frame_t> frames;
    };
    // Six confident windows drifting right and up while growing; the last, k = 5, is at (115,
    // 72.5) with scale 1.25.
    std::vector<frame_t> moving;
    for (int k = 0; k < 6; ++k)
        moving.push_back(face_at(100.0f + 3.0f * k, 80.0f - 1.5f * k, 1.0f + 0.05f * k, 1.0f));
    // Takes the head by value because it appends to it and returns it, so moving and misses stay
    // unchanged for the other cases and calls can be nested.
    auto then = [](std::vector<frame_t> head, std::vector<frame_t> const& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // Seven misses in a row go well past the max_missed_frames of 3 in quick_settings.
    std::vector<frame_t> const misses(7, miss());
    // Close to where the moving face stops, but with confidence -0.95: adding the offset of 1
    // leaves 0.05, far under the end_threshold_1 of 0.7.
    std::vector<frame_t> weak;
    for (int k = 0; k < 8; ++k)
        weak.push_back(face_at(120.0f, 70.0f, 1.3f, -0.95f));
    // In unconfirmed_unmatched the miss gives the unconfirmed track no object, so the next face
    // finds no head and starts another track. In coast_and_return the two misses stay within the
    // limit of 3, so the returning face can still find a coasted head.
    case_t const cases[] = {
        {"confirm_coast_end", then(moving, misses)},
        {"unconfirmed_unmatched",
         {face_at(50, 50, 1, 0.0f), miss(), face_at(52, 50, 1, 0.0f), face_at(54, 51, 1, 0.1f)}},
        {"extension_ends", then(moving, weak)},
        {"coast_and_return",
         then(then(moving, {miss(), miss()}), {face_at(125, 70, 1.3f, 1.0f), face_at(128, 69, 1.3f, 1.0f)})},
        {"ended_then_new",
         then(then(moving, misses), {face_at(10, 10, 2.0f, 1.0f), face_at(11, 10, 2.0f, 1.0f)})},
    };
    Tracker::settings_t const s = quick_settings();
    Tracker::cutoff_params_t const& c = s.cutoff_params;
    std::ostringstream file;
    // The oracle reads its thresholds from this line instead of holding its own copy, so a change
    // in quick_settings reaches both sides. The values are told apart by position only, and their
    // order must match what the script reads.
    file << "settings " << c.confidence_offset << ' ' << c.motion_factors[1] << ' ' << c.motion_factors[3]
         << ' ' << c.confirm_threshold_1 << ' ' << c.confirm_threshold_2 << ' ' << c.end_threshold_1 << ' '
         << c.end_threshold_2 << ' ' << c.high_confidence_threshold << ' ' << c.max_missed_frames << ' '
         << c.min_coast_length << '\n';
    // Nine significant digits let a float be read back exactly. Set after the settings line, which
    // keeps the default of six, so that 0.7f is written there as 0.7 and not as 0.699999988.
    file.precision(9);
    for (case_t const& k : cases) {
        // A fresh lattice for each case, so track ids, object ids and frame numbers start from 0
        // again.
        driven_lattice d;
        file << "case " << k.name << '\n';
        std::uint32_t number = 0;
        for (frame_t const& f : k.frames) {
            // Must come before get_track_heads, which looks at the frame before the newest one.
            d.add_frame(number++);
            // True asks for the heads of active tracks only; a completed track cannot be extended
            // or coasted here.
            Array_List<Lattice::object_pointer> const heads = d.lattice.get_track_heads(true);
            if (f.face) {
                Object const face = make_face(f.x, f.y, f.scale, f.confidence);
                // One face per frame gives at most one live head, so the first one is enough.
                if (heads.count() > 0)
                    d.lattice.extend_track(heads[0]->track->id, face, s);
                else
                    d.lattice.start_track(face, s);
                file << "face " << f.x << ' ' << f.y << ' ' << f.scale << ' ' << f.confidence << '\n';
            } else {
                for (Lattice::object_pointer const& head : heads)
                    d.lattice.continue_track(head, s);
                file << "miss\n";
            }
            // The longest case has 15 frames, far below the max_frame_gap of 150, so the gap rule
            // completes nothing in this test.
            d.lattice.complete_tracks(false, s);
            ASSERT_EQ(d.faults(), "") << k.name << ", frame " << number - 1;
            // Empty when the face's track neither matched nor coasted in this frame; the oracle is
            // told so with "got none", which keeps one result line per frame.
            Array<Lattice::object_pointer> const latest = d.lattice.get_latest_lattice_objects();
            ASSERT_LE(latest.size(), 1) << k.name;
            if (latest.size() == 0) {
                file << "got none\n";
                continue;
            }
            Lattice_Object const& o = *latest[0];
            Tracked_Object const& t = o.object.tracked_object;
            // Written after complete_tracks, so the record shows the state the tracker would see
            // at the end of the frame. As in the settings line, position alone tells the fields
            // apart.
            file << "got " << t.track_id << ' ' << t.x << ' ' << t.y << ' ' << t.scale_factor << ' '
                 << t.confidence << ' ' << t.track_confidence << ' ' << t.confidence_level << ' '
                 << o.track->missed_frames << '\n';
        }
    }
    tracking_test::temp_dir dir;
    {
        // The inner block closes the stream, so the file is completely written before the script
        // opens it.
        std::ofstream out(dir / "cases.txt");
        out << file.str();
    }
    int status = 0;
    std::string const out = tracking_test::run(tracking_test::python + tracking_test::reference_dir +
                                                   "lattice_oracle.py " + (dir / "cases.txt"),
                                               status);
    EXPECT_EQ(status, 0) << out;
}

TEST(Lattice, TrackHeadsAreTheObjectsOfTheFrameBeforeTheNewest) {
    Tracker::settings_t s = quick_settings();
    // With acceptance on and a minimum length of 1, the one-object tracks completed below are kept
    // for collection instead of being dropped.
    s.lattice_params.accept_long_or_confident = true;
    s.lattice_params.min_track_length = 1;
    driven_lattice d;
    EXPECT_EQ(d.lattice.get_track_heads(false).count(), 0) << "no frame";
    d.add_frame(0);
    d.lattice.start_track(make_face(10, 10, 1, 0), s);
    d.lattice.start_track(make_face(90, 10, 1, 0), s);
    EXPECT_EQ(d.lattice.get_track_heads(false).count(), 0) << "one frame";
    // Both tracks complete and stay for collection; a third starts in the same frame.
    d.lattice.complete_tracks(true, s);
    d.lattice.start_track(make_face(50, 50, 1, 0), s);
    d.add_frame(1);
    // Objects 0 and 1 belong to completed tracks and object 2 to an active one. All three lie in
    // frame 0, now the frame before the newest, so false returns them all and true leaves only
    // object 2.
    EXPECT_EQ(ids_of(d.lattice.get_track_heads(false)), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(ids_of(d.lattice.get_track_heads(true)), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(d.faults(), "");
    EXPECT_EQ(d.lattice.get_latest_frame_objects().size(), 0) << "right after add_frame";
    // A lattice without frames must answer with empty lists, not read a missing newest frame.
    Lattice empty;
    EXPECT_EQ(empty.get_latest_frame_objects().size(), 0);
    EXPECT_EQ(empty.get_latest_lattice_objects().size(), 0);
}

// A track completes once the newest frame is more than max_frame_gap past its last object: at
// frame 13 the gap is 13 - 10 = 3 and it stays, at 14 it is 4 and it goes. Going back from 10 to 5
// is expected to complete it too; in 32-bit unsigned arithmetic 5 - 10 is 4294967291. Under
// discard no frame remains, since no track is left that needs one.
TEST(Lattice, CompletionAtTheFrameGapAtFinalAndUnderDiscard) {
    struct case_t {
        char const* name;
        std::vector<std::uint32_t> later_frames;
        bool final;
        bool discard;
        std::uint32_t active;
        std::uint32_t completed;
        std::uint32_t frames_held;
    };
    // A track in frame 10 with max_frame_gap 3.
    case_t const cases[] = {
        {"gap equal to the limit", {11, 12, 13}, false, false, 1, 0, 4},
        {"gap above the limit", {11, 12, 13, 14}, false, false, 0, 1, 5},
        {"final", {11}, true, false, 0, 1, 2},
        {"gap above the limit, discarded", {11, 12, 13, 14}, false, true, 0, 0, 0},
        {"frame numbers going backwards", {5}, false, false, 0, 1, 2},
        {"a repeated frame number", {10}, false, false, 1, 0, 2},
    };
    for (case_t const& c : cases) {
        Tracker::settings_t s = quick_settings();
        s.lattice_params.max_frame_gap = 3;
        s.lattice_params.accept_long_or_confident = true;
        s.lattice_params.min_track_length = 1;
        s.discard_completed_tracks = c.discard;
        driven_lattice d;
        d.add_frame(10);
        d.lattice.start_track(make_face(10, 10, 1, 0), s);
        // Completion runs after each added frame, as in the tracker, so the limit is tested at
        // every step and not just at the last number.
        for (std::uint32_t n : c.later_frames) {
            d.add_frame(n);
            d.lattice.complete_tracks(false, s);
        }
        if (c.final) d.lattice.complete_tracks(true, s);
        EXPECT_EQ(d.lattice.active_tracks.size(), c.active) << c.name;
        EXPECT_EQ(d.lattice.completed_tracks.size(), c.completed) << c.name;
        EXPECT_EQ(d.lattice.get_num_frames(), c.frames_held) << c.name;
        EXPECT_EQ(d.faults(), "") << c.name;
    }
    // With no frame held nothing happens.
    Lattice empty;
    empty.complete_tracks(true, quick_settings());
    EXPECT_EQ(empty.completed_tracks.size(), 0u);
}

TEST(Lattice, CompletedTracksAreHandedOutAsCopiesUntilCleared) {
    Tracker::settings_t s = quick_settings();
    s.lattice_params.accept_long_or_confident = true;
    // Two objects are needed for a track to be kept: tracks 0 and 1 have two each, track 2 has
    // one.
    s.lattice_params.min_track_length = 2;
    driven_lattice d;
    // Track 0 in frames 0 and 1, track 1 in frames 1 and 2, track 2 in frame 3 only (too short: dropped).
    d.add_frame(0);
    d.lattice.start_track(make_face(10, 10, 1, 0), s);
    d.add_frame(1);
    d.lattice.extend_track(0, make_face(11, 10, 1, 0), s);
    d.lattice.start_track(make_face(80, 10, 1, 0), s);
    d.add_frame(2);
    d.lattice.extend_track(1, make_face(81, 10, 1, 0), s);
    // The head of the active list is track 0, the first one started; its picture must turn up in
    // the copy of track 0 and not in that of track 1.
    d.lattice.active_tracks.head()->value.visual_instances.append(Visual_Instance());
    d.lattice.active_tracks.head()->value.visual_instances[0].quality = 4.5f;
    d.add_frame(3);
    d.lattice.start_track(make_face(40, 40, 1, 0), s);
    d.lattice.complete_tracks(true, s);
    ASSERT_EQ(d.faults(), "");
    ASSERT_EQ(d.lattice.completed_tracks.size(), 2u);

    // The second round shows that collecting does not empty the list: the tracks stay until
    // clear_completed_tracks.
    for (int round = 0; round < 2; ++round) {
        // The Array is const, but its elements can still be written, which the change to x at the
        // end of the round uses.
        Array<Track> const tracks = d.lattice.get_completed_tracks();
        ASSERT_EQ(tracks.size(), 2) << "round " << round;
        EXPECT_EQ(tracks[0].id, 0);
        EXPECT_EQ(tracks[1].id, 1);
        ASSERT_EQ(tracks[0].objects.size(), 2);
        EXPECT_EQ(tracks[0].objects[0].tracked_object.frame_number, 0);
        EXPECT_EQ(tracks[0].objects[1].tracked_object.frame_number, 1);
        EXPECT_EQ(tracks[0].objects[1].tracked_object.track_id, 0);
        ASSERT_EQ(tracks[0].visual_instances.size(), 1);
        EXPECT_EQ(tracks[0].visual_instances[0].quality, 4.5f);
        EXPECT_EQ(tracks[1].visual_instances.size(), 0);
        // A copy: changing it leaves the lattice as it was.
        tracks[0].objects[0].tracked_object.x = -1.0f;
    }
    // Still the 10 the track started with, although both rounds wrote -1 into their copies.
    EXPECT_EQ(d.lattice.completed_tracks.head()->value.objects.head()->value->object.tracked_object.x, 10.0f);

    // A live track in frame 3 keeps frame 3; the frames before it go with the cleared tracks.
    d.lattice.start_track(make_face(60, 60, 1, 0), s);
    d.lattice.clear_completed_tracks();
    EXPECT_EQ(d.lattice.completed_tracks.size(), 0u);
    EXPECT_EQ(d.lattice.get_num_frames(), 1u);
    EXPECT_EQ(d.lattice.frames.head()->value.frame_number, 3u);
    EXPECT_EQ(d.faults(), "");
}

TEST(Lattice, AnExtensionThatEndsItsTrackLeavesNoObject) {
    Tracker::settings_t s = quick_settings();
    // Confirmed at the start; any later weight below 0.7 ends the track.
    s.cutoff_params.confirm_threshold_2 = 10.0f;
    // So high that the accumulated value cannot keep the track alive; the weight of the new face
    // alone decides.
    s.cutoff_params.end_threshold_2 = 1e9f;
    driven_lattice d;
    d.add_frame(0);
    d.lattice.start_track(make_face(10, 10, 1, 1.0f), s);
    ASSERT_TRUE(d.lattice.active_tracks.head()->value.confirmed);
    d.add_frame(1);
    // The weight is -0.5 + 1 = 0.5, below end_threshold_1. The new object has to be taken out of
    // both the track and the frame again; left in just one, it would be reported by the walker.
    d.lattice.extend_track(0, make_face(11, 10, 1, -0.5f), s);
    Lattice_Track const& track = d.lattice.active_tracks.head()->value;
    // The ended track stays in the active list, as complete_tracks has not run yet.
    EXPECT_TRUE(track.ended);
    EXPECT_EQ(track.objects.size(), 1u);
    EXPECT_EQ(d.lattice.frames.tail()->value.objects.size(), 0u);
    // The removed object has used up id 1, so the next object gets id 2. Ids are not handed out
    // again, which keeps them unique.
    EXPECT_EQ(d.lattice.next_object_id, 2u);
    EXPECT_EQ(d.faults(), "");
    d.lattice.start_track(make_face(50, 10, 1, 1.0f), s);
    EXPECT_EQ(d.lattice.frames.tail()->value.objects.head()->value->id, 2u);
    // An ended track is no head.
    d.add_frame(2);
    EXPECT_EQ(ids_of(d.lattice.get_track_heads(true)), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(d.faults(), "");
}

// Only a confirmed track with at least min_coast_length confirmed frames coasts; any other head's track
// keeps its counters and gets no object.
TEST(Lattice, HeadsThatMayNotCoastAreLeftUntouched) {
    struct case_t {
        char const* name;
        float confirm_threshold_2;
        std::int32_t min_coast_length;
        bool coasts;
    };
    case_t const cases[] = {
        {"unconfirmed", 1e9f, 2, false},
        {"confirmed, one confirmed frame of two", 10.0f, 2, false},
        {"confirmed, one confirmed frame of one", 10.0f, 1, true},
    };
    // Confidence 1 with offset 1 gives weight 2, so the threshold of 10 confirms the track at its
    // start, while 1e9 is out of reach.
    for (case_t const& c : cases) {
        Tracker::settings_t s = quick_settings();
        s.cutoff_params.confirm_threshold_2 = c.confirm_threshold_2;
        s.cutoff_params.min_coast_length = c.min_coast_length;
        driven_lattice d;
        d.add_frame(0);
        d.lattice.start_track(make_face(10, 10, 1, 1.0f), s);
        d.add_frame(1);
        Array_List<Lattice::object_pointer> const heads = d.lattice.get_track_heads(true);
        ASSERT_EQ(heads.count(), 1) << c.name;
        d.lattice.continue_track(heads[0], s);
        Lattice_Track const& track = d.lattice.active_tracks.head()->value;
        EXPECT_EQ(track.missed_frames, c.coasts ? 1 : 0) << c.name;
        // A coasted frame counts as confirmed: 1 from the start plus 1 makes 2. Without coasting
        // the count stays at 1 for a confirmed track and 0 for an unconfirmed one; the 100 merely
        // separates the thresholds 10 and 1e9.
        EXPECT_EQ(track.confirmed_frames, c.coasts ? 2 : (c.confirm_threshold_2 < 100.0f ? 1 : 0)) << c.name;
        EXPECT_EQ(d.lattice.frames.tail()->value.objects.size(), c.coasts ? 1u : 0u) << c.name;
        EXPECT_EQ(d.faults(), "") << c.name;
    }
}

TEST(Lattice, ClearEmptiesEverythingAndRestartsTheCounters) {
    Tracker::settings_t s = quick_settings();
    s.lattice_params.accept_long_or_confident = true;
    s.lattice_params.min_track_length = 1;
    Lattice lattice;
    lattice.add_frame(0);
    lattice.start_track(make_face(10, 10, 1, 1.0f), s);
    lattice.complete_tracks(true, s);
    lattice.add_frame(1);
    lattice.start_track(make_face(20, 10, 1, 1.0f), s);
    // At this point there is one completed track, one active track and two frames, so clear has
    // something to empty in each list.
    lattice.clear();
    EXPECT_EQ(lattice.get_num_frames(), 0u);
    EXPECT_EQ(lattice.active_tracks.size(), 0u);
    EXPECT_EQ(lattice.completed_tracks.size(), 0u);
    EXPECT_EQ(lattice.next_track_id, 0u);
    EXPECT_EQ(lattice.next_object_id, 0u);
    lattice.add_frame(5);
    lattice.start_track(make_face(20, 10, 1, 1.0f), s);
    EXPECT_EQ(lattice.frames.tail()->value.objects.head()->value->object.tracked_object.track_id, 0);
    // Called without a list of added frames, so the check that frames left only from the head is
    // skipped.
    EXPECT_EQ(check_invariants(lattice), "");
}

TEST(Lattice, AnUnknownTrackIdChangesNothing) {
    Tracker::settings_t const s = quick_settings();
    driven_lattice d;
    d.add_frame(0);
    d.lattice.start_track(make_face(10, 10, 1, 1.0f), s);
    d.add_frame(1);
    // The listings before and after are compared as text, which covers the empty newest frame as
    // well as the track; the object counter is checked separately below.
    std::ostringstream before;
    d.lattice.print_frames(before);
    d.lattice.print_active_tracks(before);
    d.lattice.extend_track(99, make_face(11, 10, 1, 1.0f), s);
    std::ostringstream after;
    d.lattice.print_frames(after);
    d.lattice.print_active_tracks(after);
    EXPECT_EQ(after.str(), before.str());
    EXPECT_EQ(d.lattice.next_object_id, 1u);
    EXPECT_EQ(d.faults(), "");
}

TEST(Lattice, ListingsNameFramesTracksAndObjectsWithTheFaceRecordsForm) {
    Tracker::settings_t const s = quick_settings();
    Lattice lattice;
    lattice.add_frame(3);
    lattice.start_track(make_face(10, 10, 1, 1.0f), s);
    // Taken from the lattice, not from the face passed in, because start_track fills in the track
    // id and frame number of the stored object.
    Object const& face = lattice.frames.head()->value.objects.head()->value->object;
    std::ostringstream record;
    record << face;
    std::ostringstream frames, active, completed;
    lattice.print_frames(frames);
    lattice.print_active_tracks(active);
    EXPECT_EQ(frames.str(), "frame 3: \nobject 0: " + record.str());
    EXPECT_EQ(active.str(), "track 0: \nobject 0: " + record.str());
    lattice.print_completed_tracks(completed);
    EXPECT_EQ(completed.str(), "");
}

// What a lattice holds, in a form to compare before and after a failed operation.
std::string state_of(Lattice const& lattice) {
    // Holds frames and tracks but not the id counters, which may differ after a failed operation
    // and are checked on their own.
    std::ostringstream os;
    lattice.print_frames(os);
    lattice.print_active_tracks(os);
    lattice.print_completed_tracks(os);
    return os.str();
}

// Returns the code as a number, or nullopt when the body does not throw. Only a thrown
// error_code_t value is caught; another exception type passes through and fails the test.
template <class Body> std::optional<int> bare_code_of(Body&& body) {
    try {
        body();
    } catch (error_code_t const code) {
        return static_cast<int>(code);
    }
    return std::nullopt;
}

TEST(Lattice, UnsupportedSettingsThrowTheBareUnimplementedCode) {
    Tracker::settings_t s = quick_settings();
    Tracker::settings_t extended = s;
    extended.cutoff_params.use_extended_motion_model = true;

    // start_track undoes what it linked; the counters stay raised.
    {
        driven_lattice d;
        d.add_frame(0);
        d.lattice.start_track(make_face(10, 10, 1, 1.0f), s);
        std::string const before = state_of(d.lattice);
        // Both counters go from 1 to 2 although the second track is gone again, so id 1 is skipped
        // in each; the text state must be the same as before the call.
        EXPECT_EQ(bare_code_of([&] { d.lattice.start_track(make_face(50, 10, 1, 1.0f), extended); }), 2);
        EXPECT_EQ(state_of(d.lattice), before);
        EXPECT_EQ(d.lattice.active_tracks.size(), 1u);
        EXPECT_EQ(d.lattice.next_track_id, 2u);
        EXPECT_EQ(d.lattice.next_object_id, 2u);
        EXPECT_EQ(d.faults(), "");
    }
    // extend_track has linked the new object when it throws.
    {
        driven_lattice d;
        d.add_frame(0);
        d.lattice.start_track(make_face(10, 10, 1, 1.0f), s);
        d.add_frame(1);
        // Unlike start_track, nothing is undone here: the track keeps both objects, and the
        // lattice still has to satisfy the invariants in that state.
        EXPECT_EQ(bare_code_of([&] { d.lattice.extend_track(0, make_face(11, 10, 1, 1.0f), extended); }), 2);
        EXPECT_EQ(d.lattice.active_tracks.head()->value.objects.size(), 2u);
        EXPECT_EQ(d.lattice.next_object_id, 2u);
        EXPECT_EQ(d.faults(), "");
    }
    // complete_tracks throws after its moves and before the discard.
    {
        Tracker::settings_t option = s;
        option.lattice_params.unimplemented_completion_option = true;
        option.lattice_params.accept_long_or_confident = true;
        option.lattice_params.min_track_length = 1;
        // Discarding is switched on to show where the throw happens: the completed track and its
        // frame are still there afterwards, so the discard did not run.
        option.discard_completed_tracks = true;
        driven_lattice d;
        d.add_frame(0);
        d.lattice.start_track(make_face(10, 10, 1, 1.0f), s);
        EXPECT_EQ(bare_code_of([&] { d.lattice.complete_tracks(true, option); }), 2);
        EXPECT_EQ(d.lattice.active_tracks.size(), 0u);
        EXPECT_EQ(d.lattice.completed_tracks.size(), 1u);
        EXPECT_EQ(d.lattice.get_num_frames(), 1u);
        EXPECT_EQ(d.faults(), "");
    }
}

// Faces that appear, move, vanish and return: each person keeps to its track while its track has a head in
// the frame before, and starts a new one otherwise; unmatched heads coast. After every frame the walker
// runs and the frames held stay within max_frame_gap plus the longest live span plus one.
void run_random_scenario(bool discard, unsigned seed) {
    Tracker::settings_t s = quick_settings();
    s.discard_completed_tracks = discard;
    // The merge gap of 10 set below is smaller than this 12, so a track that lost its face can
    // still be active when a newer one is considered for merging with it.
    s.lattice_params.max_frame_gap = 12;
    s.lattice_params.min_track_length = 3;
    s.merge_params.merging_disabled = false;
    s.merge_params.max_merge_gap = 10;
    s.smoothing_params.smoothing_disabled = false;
    s.smoothing_params.pose_smoothing = {false, 2, 1.0f, 1.0f, 1.0f};
    s.smoothing_params.scale_smoothing = {false, 2, 1.0f, 1.0f, 1.0f};
    s.smoothing_params.position_smoothing = {false, 2, 1.0f, 1.0f, 1.0f};
    // The fixed seed makes a failing frame come up again when the same binary is run again.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // The track is the id last given to this person, or -1 for none; 64 bits hold that marker
    // beside the full range of 32-bit ids.
    struct person_t {
        float x, y, scale;
        int frames_left;
        bool visible;
        std::int64_t track = -1;
    };
    auto new_person = [&] {
        // Positions within 600 by 400, scales from 0.7 to 1.7 and lifetimes from 20 to about 219
        // frames. The track is left out and so starts at -1.
        return person_t{unit(random) * 600.0f, unit(random) * 400.0f, 0.7f + unit(random),
                        20 + static_cast<int>(unit(random) * 200.0f), true};
    };
    std::vector<person_t> people{new_person(), new_person(), new_person()};
    driven_lattice d;
    std::uint64_t handed_out = 0;
    std::uint64_t coasting = 0;
    std::uint64_t merges = 0;
    for (std::uint32_t frame = 0; frame < 10000; ++frame) {
        d.add_frame(frame);
        Array_List<Lattice::object_pointer> const heads = d.lattice.get_track_heads(true);
        // Heads by track id. Matched ones are erased as the people are handled, so what remains
        // afterwards are the tracks to coast.
        std::map<std::uint32_t, Lattice::object_pointer> by_track;
        for (Lattice::object_pointer const& h : heads)
            by_track[h->track->id] = h;
        for (person_t& p : people) {
            // The replacement has no track, so it starts a new one, and the head of the person who
            // left stays in the map and coasts.
            if (--p.frames_left <= 0) p = new_person();
            // A change with a chance of 5% per frame, so a person stays visible or hidden for
            // about 20 frames on average. Hidden people keep moving and return at a shifted
            // position.
            if (unit(random) < 0.05f) p.visible = !p.visible;
            p.x += (unit(random) - 0.5f) * 4.0f;
            p.y += (unit(random) - 0.5f) * 4.0f;
            if (!p.visible) continue;
            // Confidence runs from -0.3 to 1.2, which with the offset of 1 gives weights from 0.7
            // to 2.2; yaw stays within 10 either way.
            Object const face =
                make_face(p.x, p.y, p.scale, unit(random) * 1.5f - 0.3f, (unit(random) - 0.5f) * 20.0f);
            // The sign is tested before the cast, as -1 would otherwise become the valid-looking
            // id 4294967295. A track that ended or went without an object in the last frame has no
            // entry, so its person starts a new one.
            auto const h = p.track >= 0 ? by_track.find(static_cast<std::uint32_t>(p.track)) : by_track.end();
            if (h != by_track.end()) {
                d.lattice.extend_track(h->first, face, s);
                // Without this the track would also be coasted below and get a second object in
                // the same frame. It comes after the last use of h, which it invalidates.
                by_track.erase(h);
            } else {
                // Read before start_track, which gives this id to the new track and raises the
                // counter.
                p.track = d.lattice.next_track_id;
                d.lattice.start_track(face, s);
            }
        }
        for (auto const& [id, head] : by_track)
            d.lattice.continue_track(head, s);
        // Coasted objects are recognised by their exact confidence, 0.01 - 1 = -0.99. Detected
        // faces here do not go below about -0.3, so they cannot be mistaken for one.
        for (Lattice::object_pointer const& o : d.lattice.get_latest_lattice_objects())
            coasting += o->object.tracked_object.confidence == 0.01f - s.cutoff_params.confidence_offset;
        d.lattice.complete_tracks(false, s);
        // Counted after completion and before update_tracks, so the drop in active tracks comes
        // from merging and not from completed tracks.
        std::uint32_t const before_merge = d.lattice.active_tracks.size();
        d.lattice.update_tracks(s);
        merges += before_merge - d.lattice.active_tracks.size();
        if (!discard) {
            handed_out += static_cast<std::uint64_t>(d.lattice.get_completed_tracks().size());
            d.lattice.clear_completed_tracks();
        }
        std::string const faults = d.faults();
        // A failed ASSERT leaves just this function, which is enough because the tests calling it
        // do nothing afterwards.
        ASSERT_EQ(faults, "") << "frame " << frame;
        std::uint32_t longest = 0;
        // Reads the head and tail of each active track without a test for empty; the walker has
        // just established that none is empty.
        for (auto t = d.lattice.active_tracks.begin(); t != d.lattice.active_tracks.end(); ++t)
            longest = std::max(longest, t->objects.tail()->value->frame->frame_number -
                                            t->objects.head()->value->frame->frame_number);
        // The oldest held frame is needed by some active track, whose last object is at most 12
        // frames old, so the held numbers span at most 12 plus the longest track; the 1 counts
        // both ends. With a longest span of 30 at most 43 frames may be held.
        ASSERT_LE(d.lattice.get_num_frames(),
                  static_cast<std::uint32_t>(s.lattice_params.max_frame_gap) + longest + 1)
            << "frame " << frame;
    }
    // The scenario reaches every path it is meant to exercise.
    EXPECT_GT(coasting, 0u);
    EXPECT_GT(merges, 0u);
    // Under discard nothing is collected, so the count stays 0 by design.
    if (!discard) {
        EXPECT_GT(handed_out, 0u);
    }
    // Final completion leaves no active track, and clearing then releases the remaining frames.
    // Under discard the clearing finds no track left, and the result must be the same.
    d.lattice.complete_tracks(true, s);
    d.lattice.clear_completed_tracks();
    EXPECT_EQ(d.lattice.get_num_frames(), 0u);
}

TEST(Lattice_Ownership, RandomScenarioWithDiscard) {
    // Here complete_tracks drops finished tracks and their frames itself, so frames must be
    // released without any help from the caller.
    run_random_scenario(true, 91);
}

TEST(Lattice_Ownership, RandomScenarioWithCollectionEveryFrame) {
    // Here the caller collects and clears after each frame, so the release of frames depends on
    // clear_completed_tracks.
    run_random_scenario(false, 19);
}

} // namespace lattice_test_cases
