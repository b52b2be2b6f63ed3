// Track merging: which pairs of confirmed live tracks merge (spans, gap, scale, distance, confident ends,
// the switch), a chain of three fragments in one pass, and what the surviving track holds afterwards: the
// earlier id on every object in frame order, the later track's state, and the best pictures of both.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattice_invariants.hpp"
#include "lattice_support.hpp"

namespace track_merging_test_cases {

using lattice_test::check_invariants;

// One fragment: frames first..first+count-1, all at one window, each object of the given level (or of
// the levels listed, head first).
struct fragment_t {
    // With the later fragments in these tests the last frame used is 44 (40 plus 5 minus 1),
    // inside the sixty frames the fixture lays down.
    std::uint32_t first;
    std::uint32_t count;
    float x = 100.0f;
    float y = 100.0f;
    float scale = 1.0f;
    // May be shorter than count: objects past its end get level 2, so an empty list gives a
    // fragment confident from head to tail.
    std::vector<int> levels = {};
    bool confirmed = true;
};

struct merge_fixture {
    Lattice lattice;

    // Frames 0 to 59 exist before a fragment is placed, so a later fragment can be added ahead of
    // an earlier one.
    merge_fixture() {
        for (std::uint32_t n = 0; n < 60; ++n)
            lattice.add_frame(n);
    }
    // The returned reference points into active_tracks and stays in use while further fragments
    // are added. After update_tracks it may be stale, because a merge takes one of the two tracks
    // out of the list; read the list again instead.
    Lattice_Track& add(fragment_t const& f) {
        // Ids follow the order of the add calls, starting at 0, not the order of the frames. The
        // ids expected in the tests rest on this.
        lattice.active_tracks.push_back(Lattice_Track(lattice.next_track_id++));
        Lattice_Track& track = lattice.active_tracks.tail()->value;
        track.confirmed = f.confirmed;
        track.weight_reached = track.information_reached = f.confirmed;
        for (std::uint32_t i = 0; i < f.count; ++i) {
            int const level = i < f.levels.size() ? f.levels[i] : 2;
            auto const o = lattice_test::place(lattice, track, level, f.first + i);
            Tracked_Object& t = o->object.tracked_object;
            t.x = f.x;
            t.y = f.y;
            t.scale_factor = f.scale;
            // The width sets the unit of distance: with 32 pixels at scale 1, half a face is 16
            // pixels, so x = 116 against 100 lies on the limit and y = 116.5 just past it.
            t.width = 32;
        }
        return track;
    }
    // Ids come in list order and are not sorted, so a comparison also checks the places of the
    // tracks that remain.
    std::vector<std::uint32_t> ids() const {
        std::vector<std::uint32_t> out;
        for (auto it = lattice.active_tracks.begin(); it != lattice.active_tracks.end(); ++it)
            out.push_back(it->id);
        return out;
    }
};

// The limits are chosen so that cases can meet them exactly: a gap of 10 is last frame 5 followed
// by first frame 15, and 0.5 is 16 pixels of a 32-pixel face.
Tracker::settings_t merge_settings() {
    Tracker::settings_t s = lattice_test::quick_settings();
    s.merge_params = {false, 10, 0.5f, 4.0f};
    s.cutoff_params.keep_unconfirmed_heads = true;
    s.cutoff_params.keep_unconfirmed_tails = false;
    s.instance_params.num_visual_instances = 3;
    return s;
}

TEST(Track_Merging, WhichPairsMerge) {
    struct case_t {
        char const* name;
        fragment_t a;
        fragment_t b;
        bool keep_heads;
        bool keep_tails;
        bool disabled;
        bool merges;
    };
    // Its last frame is 5. A second fragment starting at 5 therefore shares a frame, 6 is
    // adjacent, 15 is ten frames on and 16 is eleven.
    fragment_t const a{0, 6};
    // The two rows with a fragment of level 1 objects both set keep_tails, so the head flag alone
    // decides between them: without it the later fragment offers no first end to measure from.
    case_t const cases[] = {
        {"overlapping spans", a, {5, 6}, true, false, false, false},
        {"adjacent spans", a, {6, 6}, true, false, false, true},
        {"a gap of exactly max_merge_gap", a, {15, 6}, true, false, false, true},
        {"one frame more", a, {16, 6}, true, false, false, false},
        {"scale factors 1 and 2", a, {6, 6, 100, 100, 2.0f}, true, false, false, true},
        {"scale factors 1 and 2.1", a, {6, 6, 100, 100, 2.1f}, true, false, false, false},
        {"half a face apart", a, {6, 6, 116, 100}, true, false, false, true},
        {"a little more", a, {6, 6, 100, 116.5f}, true, false, false, false},
        {"no confident first end without keep_unconfirmed_heads",
         a,
         {6, 6, 100, 100, 1.0f, {1, 1, 1, 1, 1, 1}},
         false,
         true,
         false,
         false},
        {"the head taken with keep_unconfirmed_heads",
         a,
         {6, 6, 100, 100, 1.0f, {1, 1, 1, 1, 1, 1}},
         true,
         true,
         false,
         true},
        {"the later track unconfirmed", a, {6, 6, 100, 100, 1.0f, {}, false}, true, false, false, false},
        {"merging_disabled", a, {6, 6}, true, false, true, false},
        {"the later track listed first", {12, 6}, a, true, false, false, true},
    };
    for (case_t const& c : cases) {
        // A new lattice for each case makes c.a track 0 and c.b track 1 again.
        merge_fixture f;
        f.add(c.a);
        f.add(c.b);
        Tracker::settings_t s = merge_settings();
        s.cutoff_params.keep_unconfirmed_heads = c.keep_heads;
        s.cutoff_params.keep_unconfirmed_tails = c.keep_tails;
        s.merge_params.merging_disabled = c.disabled;
        f.lattice.update_tracks(s);
        // The earlier fragment keeps its id: track 0, or track 1 when the later one was listed first.
        std::uint32_t const earlier = c.a.first <= c.b.first ? 0u : 1u;
        // A merge shows as one id left in the list. For fragments listed as 12 and then 0, the
        // survivor is id 1, though it was added second.
        std::vector<std::uint32_t> const expected =
            c.merges ? std::vector<std::uint32_t>{earlier} : std::vector<std::uint32_t>{0, 1};
        EXPECT_EQ(f.ids(), expected) << c.name;
        EXPECT_EQ(check_invariants(f.lattice), "") << c.name;
    }
}

// In time the chain is track 1 (frames 0 to 4), track 2 (10 to 14), track 0 (20 to 24). Neighbours
// are 6 frames apart, but 4 to 20 is 16, over the limit of 10, so the outer two can join only
// through the middle one.
TEST(Track_Merging, ThreeFragmentsBecomeOneTrackInOnePass) {
    merge_fixture f;
    f.add({20, 5, 104, 100});
    f.add({0, 5, 100, 100});
    f.add({10, 5, 102, 100});
    f.add({40, 5, 400, 300}); // far away: stays alone
    f.lattice.update_tracks(merge_settings());
    EXPECT_EQ(f.ids(), (std::vector<std::uint32_t>{1, 3}));
    Lattice_Track const& merged = f.lattice.active_tracks.head()->value;
    // Three times five: with level 2 throughout, no end is trimmed.
    EXPECT_EQ(merged.objects.size(), 15u);
    EXPECT_EQ(check_invariants(f.lattice), "");
}

TEST(Track_Merging, TheSurvivorHoldsBothInFrameOrderWithTheLaterState) {
    merge_fixture f;
    Lattice_Track& a = f.add({0, 5, 100, 100, 1.0f, {2, 2, 3, 2, 1}});
    Lattice_Track& b = f.add({7, 5, 101, 100, 1.0f, {1, 2, 2, 3, 2}});
    // The two tracks get different values so that the checks tell a sum (4 + 3 = 7) from a value
    // taken over from the later track.
    a.confirmed_frames = 4;
    a.high_weight = true;
    b.confirmed_frames = 3;
    b.missed_frames = 2;
    b.confidence_level = 1;
    b.motion.mean_information = 321.0f;
    b.motion.last_weight = 0.5f;
    for (float q : {1.0f, 4.0f}) {
        Visual_Instance v;
        v.quality = q;
        a.visual_instances.append(v);
    }
    for (float q : {3.0f, 2.0f, 5.0f}) {
        Visual_Instance v;
        v.quality = q;
        b.visual_instances.append(v);
    }
    Tracker::settings_t s = merge_settings();
    // merge_settings keeps unconfirmed heads, which would leave the later track's level 1 object
    // at frame 7 in place. The tail flag is already off there.
    s.cutoff_params.keep_unconfirmed_heads = false;
    f.lattice.update_tracks(s);
    ASSERT_EQ(f.ids(), (std::vector<std::uint32_t>{0}));
    Lattice_Track const& m = f.lattice.active_tracks.head()->value;
    // A's trailing level 1 and B's leading level 1 are trimmed from the tracks and their frames.
    std::vector<std::int32_t> frames;
    for (auto it = m.objects.begin(); it != m.objects.end(); ++it) {
        frames.push_back((*it)->object.tracked_object.frame_number);
        EXPECT_EQ((*it)->object.tracked_object.track_id, 0);
    }
    EXPECT_EQ(frames, (std::vector<std::int32_t>{0, 1, 2, 3, 8, 9, 10, 11}));
    // Four steps from the head reach frame 4 because the fixture added the frames in order from 0.
    EXPECT_TRUE(f.lattice.frames.head()->next->next->next->next->value.objects.empty()) << "frame 4";
    EXPECT_EQ(m.confirmed_frames, 7);
    EXPECT_EQ(m.missed_frames, 2);
    EXPECT_EQ(m.confidence_level, 1);
    EXPECT_EQ(m.motion.mean_information, 321.0f);
    EXPECT_EQ(m.motion.last_weight, 0.5f);
    EXPECT_TRUE(m.high_weight);
    std::vector<float> qualities;
    for (Visual_Instance const& v : m.visual_instances)
        qualities.push_back(v.quality);
    // The pool is 1, 4, 3, 2 and 5; the limit of three from merge_settings cuts off 2 and 1.
    EXPECT_EQ(qualities, (std::vector<float>{5.0f, 4.0f, 3.0f}));
    EXPECT_EQ(check_invariants(f.lattice), "");
}

TEST(Track_Merging, VisualInstancesKeepTheBestOfBoth) {
    struct case_t {
        std::vector<float> a;
        std::vector<float> b;
        int n;
        std::vector<float> expected;
    };
    // Equal qualities are both kept (2, 2, 1), a limit of 0 empties the list, and an earlier track
    // without pictures takes those of the later one.
    case_t const cases[] = {
        {{1.0f}, {2.0f}, 3, {2.0f, 1.0f}},
        {{1.0f, 6.0f}, {2.0f, 5.0f}, 3, {6.0f, 5.0f, 2.0f}},
        {{1.0f, 2.0f}, {2.0f}, 3, {2.0f, 2.0f, 1.0f}},
        {{1.0f, 2.0f}, {3.0f, 4.0f}, 0, {}},
        {{}, {3.0f, 4.0f}, 2, {4.0f, 3.0f}},
    };
    for (case_t const& c : cases) {
        merge_fixture f;
        Lattice_Track& a = f.add({0, 1});
        Lattice_Track& b = f.add({2, 1});
        for (float q : c.a) {
            Visual_Instance v;
            v.quality = q;
            a.visual_instances.append(v);
        }
        for (float q : c.b) {
            Visual_Instance v;
            v.quality = q;
            b.visual_instances.append(v);
        }
        Tracker::settings_t s = merge_settings();
        s.instance_params.num_visual_instances = c.n;
        // With exactly two tracks, begin is the earlier and tail the later. The result is written
        // into the first one's own list, which is why a is read below.
        Lattice::merge_visual_instances(f.lattice.active_tracks.begin(),
                                        Lattice::track_iterator(f.lattice.active_tracks.tail()), s);
        std::vector<float> got;
        for (Visual_Instance const& v : a.visual_instances)
            got.push_back(v.quality);
        EXPECT_EQ(got, c.expected) << "n " << c.n << ", " << c.a.size() << " and " << c.b.size()
                                   << " pictures";
    }
}

} // namespace track_merging_test_cases
