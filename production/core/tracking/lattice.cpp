/*
 * Links the faces of a video over time: each lattice object sits both in the list of its frame and
 * in the list of its track, and points back to the two. A caller adds a frame, then extends,
 * continues or starts tracks, which put their objects into the newest frame, and then completes
 * the tracks that have gone stale. Completed tracks move to a list of their own until they are
 * cleared or discarded, after which empty frames are dropped from the front. The back pointers are
 * plain addresses, so frames and tracks must stay in their list nodes while objects refer to them.
 */
#include "core/tracking/lattice.hpp"

#include <cmath>
#include <iostream>

#include "core/general/exception.hpp"

namespace {

// The motion model's observation of a tracked face: x, y and the scale level; the extra channels 0.
Motion_Model::values_t observation_of(Tracked_Object const& tracked) {
    // The braces set all channels to 0, and the first three are then overwritten. The scale enters
    // as a logarithmic level, so growing and shrinking by the same factor are steps of equal size.
    Motion_Model::values_t values{};
    values[0] = tracked.x;
    values[1] = tracked.y;
    values[2] = scale_level_of(tracked.scale_factor);
    return values;
}

// The forgetting factors for x and y, for the scale level and for the extra channels.
struct forgetting_t {
    float xy;
    float scale;
    float extra;
};

forgetting_t forgetting_of(Tracker::cutoff_params_t const& cutoff) {
    return {cutoff.motion_factors[1], cutoff.motion_factors[3], cutoff.motion_factors[5]};
}

// The face record's form ends its own last line.
void print_object_lines(std::ostream& os, Lattice_Object_List const& objects) {
    for (auto it = objects.begin(); it != objects.end(); ++it)
        os << "object " << (*it)->id << ": " << (*it)->object;
}

} // namespace

// Four levels make one doubling: a factor of 1 gives 0, 2 gives 4 and 8 gives 12. The factor must
// be above 0 for the logarithm to be finite.
float scale_level_of(float scale_factor) {
    return static_cast<float>(4.0 * std::log(static_cast<double>(scale_factor)) / std::log(2.0));
}

// The inverse of scale_level_of(): level 4 gives 2, and level 2 gives about 1.414.
float scale_factor_of(float level) {
    return std::pow(2.0f, level / 4.0f);
}

// Returns right after the erase, as the iterator is no longer valid then. An unknown id changes
// nothing, and the object's entry in its track is not touched.
void Lattice_Frame::remove_object(std::uint32_t object_id) {
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        if ((*it)->id == object_id) {
            objects.erase(it);
            return;
        }
    }
}

Lattice::~Lattice() {
    while (!completed_tracks.empty())
        completed_tracks.pop_front();
    while (!active_tracks.empty())
        active_tracks.pop_front();
    while (!frames.empty())
        frames.pop_front();
}

// Both id counters start again at 0, so ids handed out before this call will be used again for new
// tracks and objects.
void Lattice::clear() {
    while (!completed_tracks.empty())
        completed_tracks.pop_front();
    while (!active_tracks.empty())
        active_tracks.pop_front();
    while (!frames.empty())
        frames.pop_front();
    next_track_id = 0;
    next_object_id = 0;
}

void Lattice::add_frame(std::uint32_t frame_number) {
    frames.push_back(Lattice_Frame(frame_number));
}

Array_List<std::uint32_t> Lattice::get_active_track_ids() const {
    Array_List<std::uint32_t> ids;
    for (auto it = active_tracks.begin(); it != active_tracks.end(); ++it)
        ids.append(it->id);
    return ids;
}

// The heads come from the frame before the newest, so add_frame() must already have been called
// for the current picture. With fewer than two frames there are none.
Array_List<Lattice::object_pointer> Lattice::get_track_heads(bool live_only) const {
    Array_List<object_pointer> heads;
    if (frames.size() < 2) return heads;
    Lattice_Frame const& previous = frames.tail()->prev->value;
    Array_List<std::uint32_t> const ids = get_active_track_ids();
    for (auto it = previous.objects.begin(); it != previous.objects.end(); ++it) {
        // Without live_only every object is taken and the search is skipped, so its track pointer
        // is not read. With it, the object's track must be among the active ones.
        bool take = !live_only;
        for (int i = 0; !take && i < ids.count(); ++i)
            take = ids[i] == (*it)->track->id;
        if (take) heads.append(*it);
    }
    return heads;
}

// Needs at least one frame. The object enters both lists or neither: if the frame's list cannot
// take it, it is removed from the track again before the exception goes on.
Lattice::object_pointer Lattice::append_object(Object const& face, Lattice_Track& track) {
    Lattice_Frame& newest = frames.tail()->value;
    object_pointer const made(new Lattice_Object(face, next_object_id, &newest, &track));
    track.objects.push_back(made);
    try {
        newest.objects.push_back(made);
    } catch (...) {
        track.objects.erase(List_Iterator<object_pointer>(track.objects.tail()));
        throw;
    }
    // The counter moves on after both insertions have succeeded, so a failed call uses up no
    // object id.
    ++next_object_id;
    made->object.tracked_object.track_id = static_cast<std::int32_t>(track.id);
    made->object.tracked_object.frame_number = static_cast<std::int32_t>(newest.frame_number);
    return made;
}

void Lattice::start_track(Object const& face, Tracker::settings_t settings) {
    if (frames.empty()) VMK_RAISE(ERR_UNSUPPORTED_USE, "a track started in a lattice without frames");
    active_tracks.push_back(Lattice_Track(next_track_id));
    Lattice_Track& track = active_tracks.tail()->value;
    // Counted at once, so a start that fails further down leaves a gap in the track ids and no id
    // is given out twice.
    ++next_track_id;
    Lattice_Frame& newest = frames.tail()->value;
    object_pointer made;
    try {
        made.reset(new Lattice_Object(face, next_object_id, &newest, &track));
        newest.objects.push_back(made);
        track.objects.push_back(made);
    } catch (...) {
        // The exception may come from before or after the insertion into the frame, so the last
        // entry is removed only if it is this very object.
        if (made && !newest.objects.empty() && newest.objects.tail()->value == made)
            newest.objects.erase(List_Iterator<object_pointer>(newest.objects.tail()));
        active_tracks.erase(track_iterator(active_tracks.tail()));
        throw;
    }
    ++next_object_id;
    Tracked_Object& tracked = made->object.tracked_object;
    tracked.track_id = static_cast<std::int32_t>(track.id);
    tracked.frame_number = static_cast<std::int32_t>(newest.frame_number);

    Tracker::cutoff_params_t const& cutoff = settings.cutoff_params;
    if (cutoff.use_extended_motion_model) {
        // The extended model is not supported: the new track and its object are unlinked again, so the
        // lattice holds no track without a trajectory.
        newest.objects.erase(List_Iterator<object_pointer>(newest.objects.tail()));
        active_tracks.erase(track_iterator(active_tracks.tail()));
        throw ERR_UNIMPLEMENTED;
    }
    // The first observation sets up the motion state, weighted by the confidence plus the offset.
    // The track's state is then brought up to date before its confidence values are copied into
    // the record.
    track.motion.initialize(observation_of(tracked), tracked.confidence + cutoff.confidence_offset, false);
    update_track_state(track, cutoff);
    tracked.track_confidence = track.motion.mean_information;
    tracked.confidence_level = track.confidence_level;
}

void Lattice::extend_track(std::uint32_t track_id, Object const& face, Tracker::settings_t settings) {
    track_iterator found = active_tracks.begin();
    while (found != active_tracks.end() && found->id != track_id)
        ++found;
    // An id that is not active is ignored, and nothing is added to the frame.
    if (found == active_tracks.end()) return;
    Lattice_Track& track = *found;
    object_pointer const made = append_object(face, track);

    Tracker::cutoff_params_t const& cutoff = settings.cutoff_params;
    if (cutoff.use_extended_motion_model) throw ERR_UNIMPLEMENTED;

    Tracked_Object& tracked = made->object.tracked_object;
    forgetting_t const f = forgetting_of(cutoff);
    track.motion.update(observation_of(tracked), tracked.confidence + cutoff.confidence_offset, f.xy, f.scale,
                        f.extra, false);
    // The measured position and scale have served as the observation and are now replaced by the
    // motion model's filtered values, so the track stores the smoothed path. The third channel
    // holds a level and is converted back to a factor.
    tracked.x = track.motion.channels[0].coefficients[0];
    tracked.y = track.motion.channels[1].coefficients[0];
    tracked.scale_factor = scale_factor_of(track.motion.channels[2].coefficients[0]);
    // Reset before update_track_state() runs, so that the state is judged with the track seen in
    // this frame.
    track.missed_frames = 0;
    update_track_state(track, cutoff);
    tracked.track_confidence = track.motion.mean_information;
    tracked.confidence_level = track.confidence_level;
    // If the update has ended the track, the new object is taken out again. It was added last, so
    // it is the tail of both lists.
    if (track.ended) {
        track.objects.erase(List_Iterator<object_pointer>(track.objects.tail()));
        Lattice_Object_List& in_frame = frames.tail()->value.objects;
        in_frame.erase(List_Iterator<object_pointer>(in_frame.tail()));
    }
}

// Carries a track over a frame in which its face was not found, by adding an object at the
// predicted position. Tracks that are unconfirmed, or confirmed for fewer than min_coast_length
// frames, get none.
void Lattice::continue_track(object_pointer const& head, Tracker::settings_t settings) {
    if (!head || frames.empty()) return;
    Lattice_Track& track = *head->track;
    Tracker::cutoff_params_t const& cutoff = settings.cutoff_params;
    if (!track.confirmed || track.confirmed_frames < cutoff.min_coast_length) return;

    // The copy shares the channels' storage: the channels move on, the certainty of the last update stays.
    forgetting_t const f = forgetting_of(cutoff);
    Motion_Model ahead = track.motion;
    ahead.advance(f.xy, f.scale, f.extra, cutoff.use_extended_motion_model, 1.0f);

    // Counted before the state update, which may end the track because of it; an ended track gets
    // no predicted object.
    ++track.missed_frames;
    update_track_state(track, cutoff);
    if (track.ended) return;

    // Takes over just the detection and the tracking values of the head; the rest of the record,
    // such as landmarks and templates, stays at its defaults.
    Object predicted;
    predicted.detection = head->object.detection;
    predicted.tracked_object = head->object.tracked_object;
    Tracked_Object& tracked = predicted.tracked_object;
    tracked.frame_number = static_cast<std::int32_t>(frames.tail()->value.frame_number);
    tracked.x = track.motion.channels[0].coefficients[0];
    tracked.y = track.motion.channels[1].coefficients[0];
    tracked.scale_factor = scale_factor_of(track.motion.channels[2].coefficients[0]);
    // Chosen so that the confidence plus the offset comes to 0.01: an offset of 2 gives -1.99.
    tracked.confidence = 0.01f - cutoff.confidence_offset;
    tracked.track_confidence = track.motion.mean_information;
    tracked.confidence_level = track.confidence_level;
    append_object(predicted, track);
}

// Moves stale tracks, or all of them when final is set, from the active to the completed list and
// finishes them there. Without frames there is no newest number to measure a gap from, so nothing
// happens.
void Lattice::complete_tracks(bool final, Tracker::settings_t settings) {
    if (frames.empty()) return;
    std::uint32_t const newest = frames.tail()->value.frame_number;
    std::uint32_t const max_gap = static_cast<std::uint32_t>(settings.lattice_params.max_frame_gap);
    track_iterator it = active_tracks.begin();
    while (it != active_tracks.end()) {
        track_iterator const current = it;
        // Advanced before the splice, because afterwards current belongs to the completed list and
        // stepping on from it would leave the active one.
        ++it;
        Lattice_Track& track = *current;
        // An active track always holds an object; one that does not is stale.
        bool const stale =
            track.objects.empty() || newest - track.objects.tail()->value->frame->frame_number > max_gap;
        if (!final && !stale) continue;
        // The splice moves the node without copying it, so the reference track and the objects'
        // back pointers remain valid. The track is then the last completed one, which is where the
        // next line removes it if finish_track() returns true.
        completed_tracks.splice(completed_tracks.end(), active_tracks, current);
        if (finish_track(track, settings)) completed_tracks.erase(track_iterator(completed_tracks.tail()));
    }
    if (settings.lattice_params.unimplemented_completion_option) throw ERR_UNIMPLEMENTED;
    if (settings.discard_completed_tracks) {
        while (!completed_tracks.empty()) {
            // The objects are released while the track still exists, since popping it destroys the
            // list that names them.
            release_track_objects(completed_tracks.head()->value);
            completed_tracks.pop_front();
        }
        prune_empty_frames();
    }
}

// Works on the objects of the newest frame, so a confirmed track without an object there is passed
// over.
void Lattice::capture_visual_instances(boost::shared_ptr<Image> const& image, Tracker::settings_t settings) {
    if (frames.empty()) return;
    Lattice_Object_List const& objects = frames.tail()->value.objects;
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        if ((*it)->track->confirmed) capture_visual_instance(*(*it)->track, image, settings);
    }
}

Array<Lattice::object_pointer> Lattice::get_latest_lattice_objects() const {
    if (frames.empty()) return Array<object_pointer>();
    Lattice_Object_List const& objects = frames.tail()->value.objects;
    Array<object_pointer> latest(static_cast<int>(objects.size()));
    int i = 0;
    for (auto it = objects.begin(); it != objects.end(); ++it)
        latest[i++] = *it;
    return latest;
}

// Keeps the order of get_latest_lattice_objects(), so the same index means the same face in both
// results.
Array<Object> Lattice::get_latest_frame_objects() const {
    Array<object_pointer> const latest = get_latest_lattice_objects();
    Array<Object> faces(latest.size());
    for (int i = 0; i < latest.size(); ++i)
        faces[i] = latest[i]->object;
    return faces;
}

// Builds separate records and leaves the lattice as it is, so the same tracks are returned again
// until they are cleared or discarded.
Array<Track> Lattice::get_completed_tracks() const {
    Array<Track> tracks(static_cast<int>(completed_tracks.size()));
    int i = 0;
    for (auto it = completed_tracks.begin(); it != completed_tracks.end(); ++it, ++i) {
        Track entry(-1);
        entry.id = static_cast<std::int32_t>(it->id);
        entry.objects = Array<Object>(static_cast<int>(it->objects.size()));
        int k = 0;
        for (auto o = it->objects.begin(); o != it->objects.end(); ++o)
            entry.objects[k++] = (*o)->object;
        entry.visual_instances = Array<Visual_Instance>(it->visual_instances.count());
        for (int v = 0; v < it->visual_instances.count(); ++v)
            entry.visual_instances[v] = it->visual_instances[v];
        tracks[i] = entry;
    }
    return tracks;
}

void Lattice::clear_completed_tracks() {
    while (!completed_tracks.empty()) {
        release_track_objects(completed_tracks.head()->value);
        completed_tracks.pop_front();
    }
    prune_empty_frames();
}

// Stops at the first frame that still has objects, so an empty frame behind it stays. If all
// frames are empty the newest goes too, and start_track() then raises until add_frame() is called.
void Lattice::prune_empty_frames() {
    while (!frames.empty() && frames.head()->value.objects.empty())
        frames.pop_front();
}

void Lattice::print_frames(std::ostream& os) const {
    for (auto it = frames.begin(); it != frames.end(); ++it) {
        os << "frame " << it->frame_number << ": \n";
        print_object_lines(os, it->objects);
    }
}

void Lattice::print_active_tracks(std::ostream& os) const {
    for (auto it = active_tracks.begin(); it != active_tracks.end(); ++it) {
        os << "track " << it->id << ": \n";
        print_object_lines(os, it->objects);
    }
}

void Lattice::print_completed_tracks(std::ostream& os) const {
    for (auto it = completed_tracks.begin(); it != completed_tracks.end(); ++it) {
        os << "track " << it->id << ": \n";
        print_object_lines(os, it->objects);
    }
}

void Lattice::print_frames() const {
    print_frames(std::cout);
}

void Lattice::print_active_tracks() const {
    print_active_tracks(std::cout);
}

void Lattice::print_completed_tracks() const {
    print_completed_tracks(std::cout);
}
