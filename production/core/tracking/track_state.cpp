/*
 * Decides when a track is confirmed, when it ends and whether it is kept, and supplies the list
 * helpers that merging shares. update_track_state turns the motion model's weight and information
 * into latched flags and a confidence level from 0 to 3. finish_track later reads those flags to
 * keep or release the track. Trimming and the end searches treat objects of level 2 or 3 as
 * confident, and an object taken off a track here is also removed from its frame, so the two stay
 * in step.
 */
#include <algorithm>

#include "core/tracking/lattice.hpp"

namespace {

bool is_confident_level(Lattice_Object const& object) {
    std::int32_t const level = object.object.tracked_object.confidence_level;
    return level == 2 || level == 3;
}

} // namespace

void update_track_state(Lattice_Track& track, Tracker::cutoff_params_t cutoff) {
    float const w = track.motion.last_weight;
    float const m = track.motion.mean_information;
    if (!track.confirmed) {
        // The two thresholds latch separately and need not be met in the same frame: with the
        // defaults, weight 1.25 in one frame and information 750 two frames later confirm the
        // track in the later one.
        if (w >= cutoff.confirm_threshold_1) track.weight_reached = true;
        if (m >= cutoff.confirm_threshold_2) track.information_reached = true;
        if (track.weight_reached && track.information_reached) {
            track.confirmed = true;
            track.confirmed_frames = 1;
        }
    } else if (w < cutoff.end_threshold_1 && m < cutoff.end_threshold_2) {
        // A confirmed track ends on weak evidence only if both values are low; one strong value
        // keeps it alive until the miss limit below.
        track.ended = true;
    } else if (track.missed_frames > cutoff.max_missed_frames) {
        track.ended = true;
    } else {
        ++track.confirmed_frames;
    }
    // Tested after the confirmation step, so the confirming frame can itself set the flag. Nothing
    // in this function clears it again.
    if (track.confirmed && w >= cutoff.high_confidence_threshold) track.high_weight = true;

    int level = 0;
    if (track.weight_reached && track.information_reached)
        level = track.high_weight ? 3 : 2;
    else if (track.weight_reached || track.information_reached)
        level = 1;
    // A missed frame overrides the flags: a track at level 3 reports 1 while it coasts and returns
    // to 3 once missed_frames is back at zero.
    track.confidence_level = track.missed_frames > 0 ? 1 : level;
}

// Returns true if the track was discarded and its objects released, false if it is kept. Without
// accept_long_or_confident a track must be both long enough and confident; with it either is
// enough, but a track that is merely long is kept untrimmed and unsmoothed. Length is counted
// before trimming, so a kept track can end up shorter than the minimum.
bool finish_track(Lattice_Track& track, Tracker::settings_t settings) {
    Tracker::lattice_params_t const& lattice = settings.lattice_params;
    Tracker::cutoff_params_t const& cutoff = settings.cutoff_params;
    bool const long_enough = track.objects.size() >= static_cast<std::uint32_t>(lattice.min_track_length);
    bool const confident = track.weight_reached && track.information_reached && track.high_weight;
    if (!long_enough && !lattice.accept_long_or_confident) {
        release_track_objects(track);
        return true;
    }
    if (confident) {
        if (!cutoff.keep_unconfirmed_tails) trim_track_tail(track);
        if (!cutoff.keep_unconfirmed_heads) trim_track_head(track);
        if (!settings.smoothing_params.smoothing_disabled) smooth_track(track, settings.smoothing_params);
        sort_visual_instances(track);
        return false;
    }
    if (lattice.accept_long_or_confident && long_enough) {
        sort_visual_instances(track);
        return false;
    }
    release_track_objects(track);
    return true;
}

void trim_track_tail(Lattice_Track& track) {
    while (!track.objects.empty()) {
        // The shared pointer is copied so that the object outlives its removal from the frame and
        // the list.
        boost::shared_ptr<Lattice_Object> const last = track.objects.tail()->value;
        // Stops at the first confident object from the end: levels 2, 1, 3, 1 become 2, 1, 3, and
        // the weak object inside stays.
        if (is_confident_level(*last)) return;
        last->frame->remove_object(last->id);
        track.objects.erase(List_Iterator<boost::shared_ptr<Lattice_Object>>(track.objects.tail()));
    }
}

void trim_track_head(Lattice_Track& track) {
    while (!track.objects.empty()) {
        boost::shared_ptr<Lattice_Object> const first = track.objects.head()->value;
        if (is_confident_level(*first)) return;
        first->frame->remove_object(first->id);
        track.objects.pop_front();
    }
}

bool tracks_overlap(Lattice_Track const& a, Lattice_Track const& b) {
    std::uint32_t const a1 = a.objects.head()->value->frame->frame_number;
    std::uint32_t const a2 = a.objects.tail()->value->frame->frame_number;
    std::uint32_t const b1 = b.objects.head()->value->frame->frame_number;
    std::uint32_t const b2 = b.objects.tail()->value->frame->frame_number;
    auto const within = [](std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
        return lo <= v && v <= hi;
    };
    // Bounds are inclusive, so ranges 1 to 10 and 10 to 20 overlap. Testing the ends both ways
    // also catches one range lying wholly inside the other, such as 5 to 6 in 1 to 10.
    return within(a1, b1, b2) || within(a2, b1, b2) || within(b1, a1, a2) || within(b2, a1, a2);
}

// With take_end set the head is returned whatever its level, matching a merge that leaves heads
// untrimmed. A null result means an empty track or no confident object.
boost::shared_ptr<Lattice_Object> first_confident_object(Lattice_Track const& track, bool take_end) {
    if (take_end)
        return track.objects.empty() ? boost::shared_ptr<Lattice_Object>() : track.objects.head()->value;
    for (auto it = track.objects.begin(); it != track.objects.end(); ++it) {
        if (is_confident_level(**it)) return *it;
    }
    return boost::shared_ptr<Lattice_Object>();
}

boost::shared_ptr<Lattice_Object> last_confident_object(Lattice_Track const& track, bool take_end) {
    if (take_end)
        return track.objects.empty() ? boost::shared_ptr<Lattice_Object>() : track.objects.tail()->value;
    for (auto it = track.objects.rbegin(); it != track.objects.rend(); ++it) {
        if (is_confident_level(**it)) return *it;
    }
    return boost::shared_ptr<Lattice_Object>();
}

void release_track_objects(Lattice_Track& track) {
    while (!track.objects.empty()) {
        boost::shared_ptr<Lattice_Object> const first = track.objects.head()->value;
        first->frame->remove_object(first->id);
        track.objects.pop_front();
    }
}

void sort_visual_instances(Lattice_Track& track) {
    // Best quality first, the order that merge_visual_instances relies on. Pictures of equal
    // quality may come out in any order.
    std::sort(track.visual_instances.begin(), track.visual_instances.end(), visual_instance_quality_greater);
}

bool visual_instance_quality_greater(Visual_Instance const& a, Visual_Instance const& b) {
    // Has to stay a strict comparison: std::sort requires that equal elements are not ordered
    // before each other.
    return a.quality > b.quality;
}
