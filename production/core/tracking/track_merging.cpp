/*
 * Joins confirmed live tracks that look like pieces of one face's path. update_tracks scans pairs,
 * skips those whose frame ranges overlap, takes the facing ends from find_facing_ends and lets
 * ends_meet compare them in time, scale and position. An accepted pair goes to merge_tracks, which
 * folds the later track into the earlier, pictures included, and erases the later. Both loop
 * iterators come back reset, so the scan starts again over the shortened list.
 */
#include <cmath>

#include "core/tracking/lattice.hpp"

namespace {

std::uint32_t frame_of(boost::shared_ptr<Lattice_Object> const& object) {
    return object->frame->frame_number;
}

// 4 log2(scale_factor) with the logarithm of the factor in single precision and ln 2 in double.
float merge_scale_level(float scale_factor) {
    // Doubling the factor adds four levels: factors 1 and 2 give 0 and 4, so the default
    // difference limit of 4 admits a face about twice as large.
    return static_cast<float>(4.0 * static_cast<double>(std::log(scale_factor)) / std::log(2.0));
}

// Whether the later track's first end S continues the earlier track's last end E.
bool ends_meet(Tracked_Object const& e, std::uint32_t e_frame, Tracked_Object const& s, std::uint32_t s_frame,
               Tracker::merge_params_t const& merge) {
    // The unsigned difference is read as signed, so an s before e would give a negative gap and
    // pass. update_tracks rules that out first by its overlap test and the ordering of the pair.
    std::int32_t const gap = static_cast<std::int32_t>(s_frame - e_frame);
    if (!(gap <= merge.max_merge_gap)) return false;
    float const scale_difference =
        std::fabs(merge_scale_level(s.scale_factor) - merge_scale_level(e.scale_factor));
    // The negated comparison also refuses a NaN difference.
    if (!(scale_difference <= merge.max_merge_scale_difference)) return false;
    double const dx = static_cast<double>(e.x) - static_cast<double>(s.x);
    double const dy = static_cast<double>(e.y) - static_cast<double>(s.y);
    float const d = static_cast<float>(std::sqrt(dx * dx + dy * dy));
    // Distance is measured in mean scaled face widths: widths of 100 and 140 give w = 120, so a
    // distance of 60 yields 0.5, which the default limit still accepts.
    float const w =
        0.5f * (e.scale_factor * static_cast<float>(e.width) + s.scale_factor * static_cast<float>(s.width));
    return d / w <= merge.max_merge_distance;
}

} // namespace

bool Lattice::find_facing_ends(Lattice_Track const& track_1, Lattice_Track const& track_2,
                               object_pointer& first_1, object_pointer& first_2, object_pointer& last_1,
                               object_pointer& last_2, bool keep_unconfirmed_heads,
                               bool keep_unconfirmed_tails) {
    first_1 = first_confident_object(track_1, keep_unconfirmed_heads);
    first_2 = first_confident_object(track_2, keep_unconfirmed_heads);
    last_1 = last_confident_object(track_1, keep_unconfirmed_tails);
    last_2 = last_confident_object(track_2, keep_unconfirmed_tails);
    // Both pairs swap together, so last_1 and first_2 face each other across the gap; the result
    // tells the caller which iterator is the earlier. With a null first object nothing is swapped,
    // and the caller skips the pair.
    if (first_1 && first_2 && frame_of(first_1) > frame_of(first_2)) {
        first_1.swap(first_2);
        last_1.swap(last_2);
        return true;
    }
    return false;
}

void Lattice::update_tracks(Tracker::settings_t settings) {
    Tracker::merge_params_t const& merge = settings.merge_params;
    Tracker::cutoff_params_t const& cutoff = settings.cutoff_params;
    if (merge.merging_disabled) return;
    for (track_iterator outer = active_tracks.begin(); outer != active_tracks.end(); ++outer) {
        for (track_iterator inner = outer; ++inner != active_tracks.end();) {
            Lattice_Track const& t1 = *outer;
            Lattice_Track const& t2 = *inner;
            if (!t1.confirmed || !t2.confirmed) continue;
            // Reads the head and tail of both object lists, so neither may be empty here.
            if (tracks_overlap(t1, t2)) continue;
            object_pointer first_1, first_2, last_1, last_2;
            bool const swapped =
                find_facing_ends(t1, t2, first_1, first_2, last_1, last_2, cutoff.keep_unconfirmed_heads,
                                 cutoff.keep_unconfirmed_tails);
            if (!first_1 || !first_2 || !last_1 || !last_2) continue;
            // After the swap the first pair belongs to the earlier track.
            object_pointer const& e = last_1;
            object_pointer const& s = first_2;
            if (!ends_meet(e->object.tracked_object, frame_of(e), s->object.tracked_object, frame_of(s),
                           merge))
                continue;
            // Has to stay the last step of the body: afterwards t1 or t2 refers to an erased
            // track.
            if (swapped)
                merge_tracks(inner, outer, settings);
            else
                merge_tracks(outer, inner, settings);
        }
    }
}

void Lattice::merge_tracks(track_iterator& earlier, track_iterator& later, Tracker::settings_t settings) {
    Lattice_Track& a = *earlier;
    Lattice_Track& b = *later;
    Tracker::cutoff_params_t const& cutoff = settings.cutoff_params;
    // Drops the same ends that find_facing_ends passed over, so the joined list runs directly from
    // the one compared object to the other.
    if (!cutoff.keep_unconfirmed_tails) trim_track_tail(a);
    if (!cutoff.keep_unconfirmed_heads) trim_track_head(b);
    // The objects hold a plain pointer to their track, which would dangle once b is erased.
    for (auto it = b.objects.begin(); it != b.objects.end(); ++it) {
        (*it)->track = &a;
        (*it)->object.tracked_object.track_id = static_cast<std::int32_t>(a.id);
    }
    // The joined track goes on from its newest frame, so its current state comes from b, while
    // confirmed frames add up and a reached flag holds if either piece had it.
    a.motion = b.motion;
    a.missed_frames = b.missed_frames;
    a.confirmed_frames += b.confirmed_frames;
    a.confidence_level = b.confidence_level;
    a.confirmed = b.confirmed;
    a.ended = b.ended;
    a.weight_reached = a.weight_reached || b.weight_reached;
    a.information_reached = a.information_reached || b.information_reached;
    a.high_weight = a.high_weight || b.high_weight;
    merge_visual_instances(earlier, later, settings);
    if (!b.objects.empty()) a.objects.splice(a.objects.end(), b.objects);
    active_tracks.erase(later);
    // The erased iterator can't be advanced. Starting over also compares the grown track with
    // tracks already passed, and it ends because each merge removes one track.
    earlier = active_tracks.begin();
    later = active_tracks.begin();
}

void Lattice::merge_visual_instances(track_iterator const& earlier, track_iterator const& later,
                                     Tracker::settings_t settings) {
    Lattice_Track& a = *earlier;
    Lattice_Track& b = *later;
    int const n = settings.instance_params.num_visual_instances;
    int const count_a = a.visual_instances.count();
    int const count_b = b.visual_instances.count();
    if (count_a + count_b < n) {
        for (int j = 0; j < count_b; ++j)
            a.visual_instances.append(b.visual_instances[j]);
        sort_visual_instances(a);
        return;
    }
    sort_visual_instances(a);
    sort_visual_instances(b);
    // Takes the better front picture of the two sorted lists until n are held, a's first on a tie.
    // With n = 3, qualities 0.9, 0.4 in a and 0.8, 0.5 in b give 0.9, 0.8, 0.5.
    Array_List<Visual_Instance> merged(n > 0 ? n : 0);
    int i = 0;
    int j = 0;
    while (merged.count() < n && (i < count_a || j < count_b)) {
        if (i < count_a && (j >= count_b || a.visual_instances[i].quality >= b.visual_instances[j].quality))
            merged.append(a.visual_instances[i++]);
        else
            merged.append(b.visual_instances[j++]);
    }
    a.visual_instances = merged;
}
