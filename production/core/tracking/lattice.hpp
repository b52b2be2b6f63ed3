#pragma once

// The frame lattice: the tracker's memory of the recent frames of a video, the faces placed in them and the
// tracks that link those faces across frames.
//
// Every face placed in the lattice is a Lattice_Object held by shared pointer in two lists at once: the
// objects of its frame and the objects of its track. The object names both through plain back references.
// The operations keep four invariants:
//   - every object is in exactly one frame's objects and exactly one track's objects, and names them;
//   - within a track, objects are in increasing frame order, at most one per frame;
//   - a frame leaves only from the head of frames, and only when it holds no object;
//   - every track in active_tracks holds at least one object.
// Frames and tracks live by value inside the nodes of their lists and are only relinked, never copied or
// moved in memory, so the back references stay valid for a node's whole life.
//
// A scale level is 4 log2(scale_factor): 4.0 is one octave. Levels are computed in double precision and
// stored as float; all other arithmetic is single precision.
//
// For a setting that the lattice does not support (use_extended_motion_model, the completion option
// unimplemented_completion_option) the operations throw the bare error_code_t value ERR_UNIMPLEMENTED,
// not an Exception. The tracker never sets either.
//
// Nothing here locks anything: a lattice is used by one thread at a time.

#include <cstdint>
#include <iosfwd>

#include <boost/shared_ptr.hpp>

#include "core/detection/object.hpp"
#include "core/tracking/linked_list.hpp"
#include "core/tracking/motion_model.hpp"
#include "core/tracking/track.hpp"
#include "core/tracking/tracker.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/ranged_array.hpp"

class Image;
class Lattice_Object;
class Lattice_Track;

using Lattice_Object_List = Linked_List<boost::shared_ptr<Lattice_Object>>;

// One video frame and the faces placed in it, in the order they were added.
class Lattice_Frame {
  public:
    explicit Lattice_Frame(std::uint32_t number) : frame_number(number) {}
    virtual ~Lattice_Frame() = default;

    // Erases the first object with that id; an id that is not there changes nothing. The object lives on
    // while its track holds it.
    void remove_object(std::uint32_t object_id);

    std::uint32_t frame_number;
    Lattice_Object_List objects;
};

// One track: its faces oldest first, its trajectory and its state. The state fields are those of
// update_track_state; confidence_level is set by the first state update.
class Lattice_Track {
  public:
    explicit Lattice_Track(std::uint32_t track_id) : id(track_id) {}
    virtual ~Lattice_Track() = default;

    std::uint32_t id;
    Lattice_Object_List objects;
    Motion_Model motion;
    std::int32_t missed_frames = 0;
    std::int32_t confirmed_frames = 0;
    bool confirmed = false;
    std::int32_t confidence_level = 0;
    bool weight_reached = false;
    bool information_reached = false;
    bool high_weight = false;
    bool ended = false;
    Array_List<Visual_Instance> visual_instances;
};

// One face in one frame of one track: a full copy of the face record, whose tracked_object carries the
// tracking results (track_id, frame_number, the filtered geometry, track_confidence, confidence_level).
class Lattice_Object {
  public:
    Lattice_Object(Object const& face, std::uint32_t object_id, Lattice_Frame* in_frame,
                   Lattice_Track* in_track)
        : object(face), id(object_id), frame(in_frame), track(in_track) {}
    virtual ~Lattice_Object() = default;

    Object object;
    std::uint32_t id;
    Lattice_Frame* frame;
    Lattice_Track* track;
};

class Lattice {
  public:
    using object_pointer = boost::shared_ptr<Lattice_Object>;
    using track_iterator = List_Iterator<Lattice_Track>;

    Lattice() = default;
    // Completed tracks first, then active tracks, then frames.
    virtual ~Lattice();
    Lattice(Lattice const&) = delete;
    Lattice& operator=(Lattice const&) = delete;

    // Empties the three lists and sets both counters to 0.
    void clear();

    // Appends an empty frame; numbers are accepted in any order and may repeat.
    void add_frame(std::uint32_t frame_number);
    // The objects of the frame before the newest, in that frame's order; with live_only, only those whose
    // track is active. Empty with fewer than two frames.
    Array_List<object_pointer> get_track_heads(bool live_only) const;
    Array_List<std::uint32_t> get_active_track_ids() const;

    // Opens a new track for the face in the newest frame (the lattice must hold a frame). With
    // use_extended_motion_model set it throws ERR_UNIMPLEMENTED after undoing what it linked: the object
    // leaves the frame and the track leaves active_tracks; both counters stay raised.
    void start_track(Object const& face, Tracker::settings_t settings);
    // The face matched the active track with that id in the newest frame; an unknown id changes nothing.
    // When the state rule ends the track, the new face is taken out again (its id stays used). With
    // use_extended_motion_model set it throws ERR_UNIMPLEMENTED after linking the new object and before
    // the motion model is touched.
    void extend_track(std::uint32_t track_id, Object const& face, Tracker::settings_t settings);
    // The head's track got no face in the newest frame: a confirmed track with at least min_coast_length
    // confirmed frames coasts on its prediction, with a predicted face of weight 0.01, until the state rule
    // ends it. Any other track is left untouched.
    void continue_track(object_pointer const& head, Tracker::settings_t settings);
    // Retires every active track (final) or those whose last face lies more than max_frame_gap frames
    // before the newest (the difference taken modulo 2^32), finishing each and destroying the rejected
    // ones. With discard_completed_tracks set the completed tracks are then released and the leading empty
    // frames pruned; otherwise they stay until clear_completed_tracks. With unimplemented_completion_option
    // set it throws ERR_UNIMPLEMENTED after the retirement and before the discard.
    void complete_tracks(bool final, Tracker::settings_t settings);
    // Offers the frame to every confirmed track present in the newest frame.
    void capture_visual_instances(boost::shared_ptr<Image> const& image, Tracker::settings_t settings);

    // The merge pass: folds a confirmed later track into a confirmed earlier one when their spans do not
    // overlap and their facing confident ends meet in time, place and size. Restarts from the head after
    // every merge, so a chain of fragments becomes one track in one pass.
    void update_tracks(Tracker::settings_t settings);
    // The confident ends of both tracks into the four slots (a slot is empty when the track has no such
    // end); swaps the pairs and returns true when track 2 starts before track 1.
    static bool find_facing_ends(Lattice_Track const& track_1, Lattice_Track const& track_2,
                                 object_pointer& first_1, object_pointer& first_2, object_pointer& last_1,
                                 object_pointer& last_2, bool keep_unconfirmed_heads,
                                 bool keep_unconfirmed_tails);
    // Folds later into earlier (which keeps its id and takes the later track's trajectory and state),
    // erases later from active_tracks and sets both iterators to the head of active_tracks.
    void merge_tracks(track_iterator& earlier, track_iterator& later, Tracker::settings_t settings);
    // The earlier track keeps the best num_visual_instances pictures of both, in quality order.
    static void merge_visual_instances(track_iterator const& earlier, track_iterator const& later,
                                       Tracker::settings_t settings);

    // Copies of the newest frame's face records, in that frame's order; empty without frames.
    Array<Object> get_latest_frame_objects() const;
    Array<object_pointer> get_latest_lattice_objects() const;
    // One track per completed track, copies of its faces and pictures; the lattice does not change.
    Array<Track> get_completed_tracks() const;
    // Releases every completed track, then prunes the leading empty frames.
    void clear_completed_tracks();
    void prune_empty_frames();
    std::uint32_t get_num_frames() const { return frames.size(); }

    // "frame <n>: " per frame with "object <id>: <face record>" per object; "track <id>: " per track with
    // the same object lines. On the standard output unless a stream is given.
    void print_frames() const;
    void print_active_tracks() const;
    void print_completed_tracks() const;
    void print_frames(std::ostream& os) const;
    void print_active_tracks(std::ostream& os) const;
    void print_completed_tracks(std::ostream& os) const;

    Linked_List<Lattice_Frame> frames;
    Linked_List<Lattice_Track> active_tracks;
    Linked_List<Lattice_Track> completed_tracks;
    std::uint32_t next_track_id = 0;
    std::uint32_t next_object_id = 0;

  private:
    // A new object in the newest frame for the track, appended to the track's objects and to the frame's.
    object_pointer append_object(Object const& face, Lattice_Track& track);
};

// The scale level of a scale factor: 4 ln(s) / ln(2) in double precision, stored as float.
float scale_level_of(float scale_factor);
// 2 to the power level / 4, single precision.
float scale_factor_of(float level);

// Track state. After every change of a live track: sets weight_reached, information_reached, confirmed,
// high_weight and ended as the thresholds say (never clears one) and chooses the confidence level, 1 while
// the track misses frames.
void update_track_state(Lattice_Track& track, Tracker::cutoff_params_t cutoff);
// Whether a completed track is dropped (true; its objects have then left their frames). A confident track
// that stays is trimmed and smoothed; every track that stays has its pictures in quality order.
bool finish_track(Lattice_Track& track, Tracker::settings_t settings);
// Drop the trailing / leading objects of confidence level 0 or 1 from the track and from their frames.
void trim_track_tail(Lattice_Track& track);
void trim_track_head(Lattice_Track& track);
// Whether the frame spans of two non-empty tracks share a frame number.
bool tracks_overlap(Lattice_Track const& a, Lattice_Track const& b);
// The head (tail) object when take_end is set, else the first from the head (tail) of level 2 or 3, or
// empty.
boost::shared_ptr<Lattice_Object> first_confident_object(Lattice_Track const& track, bool take_end);
boost::shared_ptr<Lattice_Object> last_confident_object(Lattice_Track const& track, bool take_end);
// Takes every object out of its frame and out of the track.
void release_track_objects(Lattice_Track& track);

// Smoothing of a finished track: each face's pose, scale level and position become weighted moving
// averages over its neighbours in the track, windows cut at the ends and their weights renormalised. A
// negative radius counts as 0; a window whose weights sum to 0 leaves its value unchanged.
void smooth_track(Lattice_Track& track, Tracker::smoothing_params_t params);
// Weights for the offsets -r..r: centre_weight + (edge_weight - centre_weight) (|k| / r)^(1 / ramp); the
// single weight 1.0 for radius 0.
Ranged_Array<float> make_smoothing_kernel(Tracker::smoothing_channel_t channel);
void smooth_sequence(Array<float>& values, Ranged_Array<float> const& kernel, int radius);
// Averages the pose quaternions' components, converts them back to angles and sets every pitch to 0.
void smooth_pose(Lattice_Track& track, Tracker::smoothing_channel_t channel);

// Visual instances: the track's newest face is scored, and added while the track has room, or replaces
// the track's lowest picture (the first of equal lowest ones) when it scores strictly higher. A failure of
// the crop or the encoder passes out and leaves the track's pictures as they were.
void capture_visual_instance(Lattice_Track& track, boost::shared_ptr<Image> const& image,
                             Tracker::settings_t settings);
// The quality of the newest face, a tenth of it when less than 99 % of its outline enlarged by 1.682 lies
// inside the frame.
float capture_quality(Lattice_Track const& track, boost::shared_ptr<Image> const& image,
                      Tracker::settings_t settings);
// The newest face cropped upright with margin 0.1 at 64 pixels high, in the image's colour space.
boost::shared_ptr<Image> make_instance_image(Lattice_Track const& track,
                                             boost::shared_ptr<Image> const& image);
// Lengthens both long sides of a four-point outline (top-left, top-right, bottom-right, bottom-left) along
// the left side's direction so that their mean length grows by the factor.
void stretch_quad(Array<Point_Generic<float>>& outline, float factor);
void sort_visual_instances(Lattice_Track& track);
bool visual_instance_quality_greater(Visual_Instance const& a, Visual_Instance const& b);
