#pragma once

// The lattice's invariants, walked over its whole state: every object in exactly one frame and exactly one
// track, naming both; within a track increasing frame order, at most one object per frame, and the
// tracked object carrying its track's id and its frame's number; frames only removed from the head (given
// the numbers of the frames added, oldest first, the held frames are their newest ones); no empty active
// track; every list's size equal to its nodes. A frame taken out while it still held an object would leave
// that object naming a freed frame, which the sanitizer reports. The result is empty when all hold, else one
// line per fault.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/tracking/lattice.hpp"

namespace lattice_test {

template <class T> std::uint32_t count_nodes(Linked_List<T> const& list) {
    std::uint32_t n = 0;
    for (auto it = list.begin(); it != list.end(); ++it)
        ++n;
    return n;
}

inline std::string check_invariants(Lattice const& lattice,
                                    std::vector<std::uint32_t> const* added = nullptr) {
    std::ostringstream faults;
    if (added) {
        if (lattice.frames.size() > added->size()) faults << "more frames held than added\n";
        std::size_t k = added->size() - std::min<std::size_t>(added->size(), lattice.frames.size());
        for (auto f = lattice.frames.begin(); f != lattice.frames.end() && k < added->size(); ++f, ++k) {
            if (f->frame_number != (*added)[k])
                faults << "held frame " << f->frame_number << " where frame " << (*added)[k]
                       << " was added\n";
        }
    }
    // Object -> the frames and tracks that hold it.
    std::map<Lattice_Object const*, int> in_frames;
    std::map<Lattice_Object const*, int> in_tracks;

    if (count_nodes(lattice.frames) != lattice.frames.size())
        faults << "frames: size differs from its nodes\n";
    for (auto f = lattice.frames.begin(); f != lattice.frames.end(); ++f) {
        if (count_nodes(f->objects) != f->objects.size())
            faults << "frame " << f->frame_number << ": size differs from its nodes\n";
        for (auto o = f->objects.begin(); o != f->objects.end(); ++o) {
            Lattice_Object const* object = o->get();
            ++in_frames[object];
            if (object->frame != &*f)
                faults << "object " << object->id << " lies in frame " << f->frame_number
                       << " but names another\n";
        }
    }

    auto walk_tracks = [&](Linked_List<Lattice_Track> const& tracks, char const* which, bool active) {
        if (count_nodes(tracks) != tracks.size()) faults << which << ": size differs from its nodes\n";
        for (auto t = tracks.begin(); t != tracks.end(); ++t) {
            if (count_nodes(t->objects) != t->objects.size())
                faults << which << " track " << t->id << ": size differs from its nodes\n";
            if (active && t->objects.empty()) faults << "active track " << t->id << " holds no object\n";
            bool have_previous = false;
            std::uint32_t previous = 0;
            for (auto o = t->objects.begin(); o != t->objects.end(); ++o) {
                Lattice_Object const* object = o->get();
                ++in_tracks[object];
                if (object->track != &*t)
                    faults << "object " << object->id << " lies in track " << t->id << " but names another\n";
                if (object->object.tracked_object.track_id != static_cast<std::int32_t>(t->id))
                    faults << "object " << object->id << " carries track id "
                           << object->object.tracked_object.track_id << ", expected " << t->id << '\n';
                if (in_frames.count(object) == 0) continue; // reported below
                std::uint32_t const frame = object->frame->frame_number;
                if (object->object.tracked_object.frame_number != static_cast<std::int32_t>(frame))
                    faults << "object " << object->id << " carries frame number "
                           << object->object.tracked_object.frame_number << ", expected " << frame << '\n';
                if (have_previous && !(frame > previous))
                    faults << which << " track " << t->id << ": frame " << frame << " after frame "
                           << previous << '\n';
                have_previous = true;
                previous = frame;
            }
        }
    };
    walk_tracks(lattice.active_tracks, "active", true);
    walk_tracks(lattice.completed_tracks, "completed", false);

    for (auto const& [object, n] : in_frames) {
        if (n != 1) faults << "object " << object->id << " lies in " << n << " frames\n";
        auto const t = in_tracks.find(object);
        if (t == in_tracks.end()) faults << "object " << object->id << " lies in a frame but in no track\n";
    }
    for (auto const& [object, n] : in_tracks) {
        if (n != 1) faults << "object " << object->id << " lies in " << n << " tracks\n";
        if (in_frames.count(object) == 0)
            faults << "object " << object->id << " lies in a track but in no frame\n";
    }
    std::set<std::uint32_t> ids;
    for (auto const& [object, n] : in_frames) {
        if (!ids.insert(object->id).second) faults << "object id " << object->id << " used twice\n";
        if (object->id >= lattice.next_object_id)
            faults << "object id " << object->id << " not below the counter " << lattice.next_object_id
                   << '\n';
    }
    return faults.str();
}

} // namespace lattice_test
