/*
 * Drives the tracking of faces from frame to frame. A frame may first pass through pre_process for
 * its shot score; track_objects then ends the live tracks at a cut, opens the frame in the
 * lattice, links faces to tracks, captures pictures and merges fragments. The lattice holds the
 * tracks, while this class keeps the settings, the fixed frame size and the frame count. Frames go
 * in one by one in order, and finalize_tracks completes what is still live at the end.
 */
#include "core/tracking/tracker.hpp"

#include <algorithm>

#include "core/general/exception.hpp"
#include "core/recognition/template_extractor.hpp"
#include "core/tracking/lattice.hpp"
#include "core/tracking/object_matching.hpp"
#include "core/tracking/shot_boundary.hpp"
#include "core/types/image.hpp"

Array<Object> Track::get_dispersed_objects(Array<Object> const& objects, int max_count,
                                           Template_Extractor const& extractor) {
    // The picks are positions into objects in order of choice. If no face is recognizable or
    // max_count is zero or less, the list is empty and so is the result.
    Array<int> picks = dispersed_faces::pick(
        objects, max_count, [&](Object const& face) { return extractor.is_recognizable_object(face); });
    // Frame order; faces of one frame keep their pick order.
    std::stable_sort(picks.begin(), picks.end(), [&](int a, int b) {
        return objects[a].tracked_object.frame_number < objects[b].tracked_object.frame_number;
    });
    Array<Object> chosen(picks.size());
    for (int i = 0; i < picks.size(); ++i)
        chosen[i] = objects[picks[i]];
    return chosen;
}

Array<Object> Track::get_dispersed_objects(int max_count, Template_Extractor const& extractor) const {
    return get_dispersed_objects(objects, max_count, extractor);
}

namespace {

// Shot detection over YUV block histograms, a window of 15 distances and a threshold of 6 times their mean.
constexpr int shot_color_space = 2;
constexpr int shot_window_length = 15;
constexpr float shot_factor = 6.0f;

// Line numbers reported with a size mismatch; they are fixed values and don't follow edits to the
// code.
constexpr int pre_process_line = 69;
constexpr int track_objects_line = 90;

} // namespace

Tracker::Tracker(settings_t const& settings) : lattice_(new Lattice()), settings_(settings) {
    // The extended motion model is not supported; the tracker's copy always has it off.
    settings_.cutoff_params.use_extended_motion_model = false;
    shot_boundary_.reset(new Histogram_Shot_Boundary(shot_color_space, shot_window_length, shot_factor));
}

// Defined here, where Lattice is a complete type: the header only declares it, and the unique_ptr
// could not delete it there.
Tracker::~Tracker() {
    shot_boundary_.reset();
    lattice_.reset();
}

void Tracker::check_frame_size(frame_input_t const& frame, char const* function, int line) {
    if (!frame.image) VMK_RAISE_IN(ERR_UNSUPPORTED_USE, function, "a frame without an image");
    int const width = frame.image->width();
    int const height = frame.image->height();
    // A size of -1 means no frame has been seen since construction or reset. Whichever of
    // pre_process and track_objects comes first fixes the size for both.
    if (image_width_ == -1 || image_height_ == -1) {
        image_width_ = width;
        image_height_ = height;
        return;
    }
    if (width != image_width_ || height != image_height_)
        raise_exception(ERR_INCONSISTENT_IMAGE_DIMENSIONS, function, __FILE__, line);
}

void Tracker::pre_process(frame_input_t& frame) {
    check_frame_size(frame, "pre_process", pre_process_line);
    if (!settings_.use_shot_boundary) return;
    float const strength = shot_boundary_->process_frame(*frame.image, true);
    frame.shot_score = shot_boundary_->normalize_score(strength);
}

void Tracker::track_objects(frame_input_t& frame) {
    check_frame_size(frame, "track_objects", track_objects_line);
    // Counted after the size check, so a frame refused there leaves the count as it was.
    ++num_frames_tracked_;
    // A cut ends every live track before this frame's faces are seen, so no track crosses it.
    if (settings_.use_shot_boundary && frame.shot_score > settings_.shot_boundary_threshold)
        lattice_->complete_tracks(true, settings_);
    // Has to come before linking, which puts this frame's faces into the lattice. Pictures are
    // captured after linking, when the tracks' newest objects are known, and merging comes last so
    // that it can combine them.
    lattice_->add_frame(static_cast<std::uint32_t>(frame.frame_number));
    link_objects(frame.objects);
    if (settings_.instance_params.num_visual_instances > 0)
        lattice_->capture_visual_instances(frame.image, settings_);
    lattice_->update_tracks(settings_);
}

Array<Object> select_trackable_objects(Array<Object> const& objects, float cutoff) {
    Array_List<Object> kept;
    for (Object const& face : objects) {
        // A NaN confidence fails this comparison and is not kept.
        if (!(face.detection.confidence >= cutoff)) continue;
        kept.append(face);
        // The face was copied by the append, so the fresh tracked object replaces the one in the
        // copy and leaves the caller's face alone.
        kept[kept.count() - 1].tracked_object = Tracked_Object(face.detection);
    }
    return kept.to_array();
}

void Tracker::link_objects(Array<Object> const& objects) {
    // Heads are taken before any track is started, so a face of this frame can't be matched to a
    // track begun in the same frame.
    Array<boost::shared_ptr<Lattice_Object>> const heads = lattice_->get_track_heads(true).to_array();
    Array<Object> const candidates = select_trackable_objects(objects, get_detection_confidence_cutoff());
    // With either side empty there is nothing to match: faces alone start tracks, and heads alone
    // coast.
    if (heads.size() == 0) {
        for (Object const& face : candidates)
            lattice_->start_track(face, settings_);
    } else if (candidates.size() == 0) {
        for (boost::shared_ptr<Lattice_Object> const& head : heads)
            lattice_->continue_track(head, settings_);
    } else {
        match_to_tracks(heads, candidates);
    }
    lattice_->complete_tracks(false, settings_);
}

void Tracker::match_to_tracks(Array<boost::shared_ptr<Lattice_Object>> const& heads,
                              Array<Object> const& candidates) {
    cutoff_params_t const& c = settings_.cutoff_params;
    Array<object_match_t> const track_list = make_track_match_list(c, heads);
    Array<object_match_t> const detection_list = make_detection_match_list(c, candidates);
    // rows holds for each head the index of its detection, cols for each detection its track,
    // negative where unmatched. With two heads and three detections, rows 2, -1 and cols -1, -1, 0
    // extend head 0 with detection 2, let head 1 coast and start tracks from detections 0 and 1.
    Array<int> rows(track_list.size());
    Array<int> cols(detection_list.size());
    match_objects(track_list, detection_list, rows, cols, c.min_overlap, c.weight_by_confidence,
                  c.max_scale_difference, c.max_yaw_difference);
    // Indexes rows by head, so make_track_match_list has to return one entry per head in the same
    // order.
    for (int i = 0; i < heads.size(); ++i) {
        if (rows[i] >= 0)
            lattice_->extend_track(heads[i]->track->id, detection_list[rows[i]].object, settings_);
        else
            lattice_->continue_track(heads[i], settings_);
    }
    for (int j = 0; j < detection_list.size(); ++j)
        if (cols[j] < 0) lattice_->start_track(detection_list[j].object, settings_);
}

Array<Object> Tracker::get_latest_frame_objects() const {
    return lattice_->get_latest_frame_objects();
}

Array<Track> Tracker::get_completed_tracks() const {
    return lattice_->get_completed_tracks();
}

void Tracker::clear_completed_tracks() {
    lattice_->clear_completed_tracks();
}

void Tracker::finalize_tracks() {
    // The same forced completion as at a shot cut; call it after the last frame, before collecting
    // the completed tracks.
    lattice_->complete_tracks(true, settings_);
}

void Tracker::reset() {
    lattice_->clear();
    shot_boundary_->reset();
    // Forgetting the size lets the next video have other dimensions.
    image_width_ = -1;
    image_height_ = -1;
    num_frames_tracked_ = 0;
}

float Tracker::get_detection_confidence_cutoff() const {
    // A match weight is confidence plus offset, so this is the confidence at which that weight
    // reaches min_weight. The defaults give 0.7 - 1.0, about -0.3.
    return settings_.cutoff_params.min_weight - settings_.cutoff_params.confidence_offset;
}
