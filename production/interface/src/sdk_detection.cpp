// Detection calls of the C interface: serial and batch detection, the batch detector's results callback,
// completed tracks and dispersed faces of tracks.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/detection/threaded/offline_face_detector.hpp"
#include "core/detection/threaded/online_face_detector.hpp"
#include "shared_internals.hpp"

namespace {

// vmk_initialize_context makes at most one detector per context, so a missing serial detector
// means batch mode, or detection switched off. The calls check for detection first, which leaves
// the mode as the reason reported here.
Online_Face_Detector& serial_detector_of(sdk_context_t& context) {
    if (!context.serial_detector) {
        VMK_RAISE(SDK_REQUIRES_SERIAL_MODE_DETECTION);
    }
    return *context.serial_detector;
}

Offline_Face_Detector& batch_detector_of(sdk_context_t& context) {
    if (!context.batch_detector) {
        VMK_RAISE(SDK_REQUIRES_BATCH_MODE_DETECTION);
    }
    return *context.batch_detector;
}

// The tracking detector of a context: the batch one when present, else the serial one. A tracking context
// always has one; its absence is a fault of the library, reported instead of ending the process.
Combined_Face_Detector& tracking_detector_of(sdk_context_t& context) {
    if (context.batch_detector) {
        return *context.batch_detector;
    }
    if (context.serial_detector) {
        return *context.serial_detector;
    }
    VMK_RAISE(ERR_FATAL, "a tracking context holds no detector");
}

// Lends the caller's function a new image handle and a face list of copies for one frame; both are
// released when it returns.
std::int32_t deliver_frame(sdk_context_t const& context, std::int32_t frame_number,
                           boost::shared_ptr<Image> const& image, Array<Object> const& faces) {
    auto const handle = std::make_unique<vmk_image_struct>();
    handle->image = image;
    vmk_face_list_type list{};
    // If this throws, the guard below does not exist yet, and nothing has been passed to the
    // caller's function.
    to_face_list(faces, &list);
    struct list_guard_t {
        vmk_face_list_type& list;
        ~list_guard_t() { release_face_list(list); }
    } const guard{list};
    // The result is taken before the guard releases the list and the handle goes, so the function
    // must copy whatever it wants to keep. The pointer is not tested here: only contexts with a
    // callback may reach this.
    return context.settings.results_callback(frame_number, handle.get(), list);
}

} // namespace

// Receives each finished frame from the batch detector; argument must be the sdk_context_t the
// detector belongs to. Without tracking, frames go out strictly by number. If frame 2 arrives
// first, it is stored and 0 returned; frame 0 is then delivered at once and next_frame becomes 1;
// when frame 1 arrives, its thread delivers both 1 and 2.
std::int32_t results_callback_trampoline(std::int32_t frame_number, boost::shared_ptr<Image> const& image,
                                         Array<Object> const& faces, void* argument) {
    auto* context = static_cast<sdk_context_t*>(argument);
    // With tracking the detector hands frames over in order already, one at a time.
    if (context->settings.tracking_enabled != 0) {
        return deliver_frame(*context, frame_number, image, faces);
    }
    // Without tracking, detection threads finish frames in any order: a frame waits for the earlier ones.
    callback_order_t& order = context->callback_order;
    // Held through the deliveries as well, so the caller's function runs for one frame at a time
    // and no thread can slip a later frame in between.
    std::lock_guard lock(order.mutex);
    order.waiting[frame_number] = callback_order_t::frame_t{image, faces};
    std::int32_t result = 0;
    // Looks up next_frame afresh on each pass and stops at the first gap. The frame just stored
    // may itself stay behind.
    for (auto next = order.waiting.find(order.next_frame); next != order.waiting.end();
         next = order.waiting.find(order.next_frame)) {
        // Copied out before the erase, which destroys the map's entry. The erase and the count
        // come before the delivery, so a delivery that throws does not leave the same frame to be
        // delivered again.
        callback_order_t::frame_t const frame = next->second;
        order.waiting.erase(next);
        std::int32_t const number = order.next_frame++;
        std::int32_t const frame_result = deliver_frame(*context, number, frame.image, frame.faces);
        // Keeps the first non-zero result while still delivering the rest: results 0, 7 and 3
        // return 7. A thread may thus return the result of a frame other than its own.
        result = result != 0 ? result : frame_result;
    }
    return result;
}

extern "C" {

// Runs on the calling thread's request and needs a serial context; a batch context gets
// SDK_REQUIRES_SERIAL_MODE_DETECTION.
VMK_SDK_API vmk_error_type vmk_detect_faces(vmk_context_struct* context, vmk_image_struct* image,
                                            vmk_face_list_type* faces) {
    if (faces == nullptr) {
        return null_destination_code;
    }
    // Marked empty before anything can fail, so the caller never finds stale pointers in the list
    // after an error. The other calls that fill a record do the same.
    mark_empty(*faces);
    return call_boundary([&] {
        sdk_context_t* checked = check_context(context, {.detection = true});
        check_image(image);
        Array<Object> const found = serial_detector_of(*checked).detect_faces(image->image);
        to_face_list(found, faces);
    });
}

// Works on the face behind the caller's handle; the handle itself is not replaced, so the caller
// goes on owning the same face.
VMK_SDK_API vmk_error_type vmk_detect_face_landmarks(vmk_context_struct* context, vmk_image_struct* image,
                                                     vmk_face_struct** face) {
    return call_boundary([&] {
        // A null address is passed on as a null face instead of being dereferenced. The face is
        // checked before the context, so its error is the one reported when both are bad.
        check_face(face == nullptr ? nullptr : *face);
        sdk_context_t* checked = check_context(context, {.detection = true, .landmarks = true});
        check_image(image);
        serial_detector_of(*checked).detect_landmarks(image->image, *face_of(*face));
    });
}

// Only queues the image; the faces come back through vmk_get_detection_results or, with tracking,
// through the latest-frame and completed-track calls.
VMK_SDK_API vmk_error_type vmk_add_image_to_detection_queue(vmk_context_struct* context,
                                                            vmk_image_struct* image) {
    return call_boundary([&] {
        sdk_context_t* checked = check_context(context, {.detection = true});
        check_image(image);
        batch_detector_of(*checked).add_image_to_queue(image->image);
    });
}

VMK_SDK_API vmk_error_type vmk_get_detection_results(vmk_context_struct* context,
                                                     vmk_image_results_list_type* results) {
    if (results == nullptr) {
        return null_destination_code;
    }
    mark_empty(*results);
    return call_boundary([&] {
        sdk_context_t* checked = check_context(context, {.detection = true});
        // With tracking on, results are fetched as tracks or as the latest frame instead.
        if (checked->settings.tracking_enabled != 0) {
            VMK_RAISE(SDK_REQUIRES_TRACKING_DISABLED);
        }
        // Must run before the lock is taken: it waits for the queued frames, and their threads
        // need the same mutex to deliver results in results_callback_trampoline.
        Array_List<Array<Object>> const per_image = batch_detector_of(*checked).get_all_frame_objects();
        {
            // Every queued frame is done and the next image is frame 0 again. A frame still waiting here
            // waits for one whose detection failed (already reported): it is dropped.
            std::lock_guard lock(checked->callback_order.mutex);
            checked->callback_order.next_frame = 0;
            checked->callback_order.waiting.clear();
        }
        to_image_results_list(per_image, results);
    });
}

// Both addresses are required. Needs a batch context with tracking, even though the other tracking
// calls accept a serial one.
VMK_SDK_API vmk_error_type vmk_get_latest_frame_results(vmk_context_struct* context,
                                                        vmk_face_list_type* faces, int32_t* frame_number) {
    if (faces == nullptr || frame_number == nullptr) {
        return null_destination_code;
    }
    *frame_number = -1;
    mark_empty(*faces);
    return call_boundary([&] {
        sdk_context_t* checked = check_context(context, {.detection = true, .tracking = true});
        // The detector writes the frame number here first. It reaches the caller only after the
        // faces have been copied, so a failed copy still leaves -1 outside.
        std::int32_t latest = -1;
        Array<Object> const found = batch_detector_of(*checked).get_latest_frame_results(latest);
        to_face_list(found, faces);
        *frame_number = latest;
    });
}

// Accepts a serial or a batch context, as does vmk_get_completed_tracks.
VMK_SDK_API vmk_error_type vmk_finalize_tracks(vmk_context_struct* context) {
    return call_boundary([&] {
        sdk_context_t* checked = check_context(context, {.detection = true, .tracking = true});
        tracking_detector_of(*checked).finalize_tracks();
    });
}

VMK_SDK_API vmk_error_type vmk_get_completed_tracks(vmk_context_struct* context,
                                                    vmk_track_list_type* track_list) {
    if (track_list == nullptr) {
        return null_destination_code;
    }
    track_list->num_tracks = -1;
    track_list->tracks = nullptr;
    return call_boundary([&] {
        sdk_context_t* checked = check_context(context, {.detection = true, .tracking = true});
        // Completed tracks are thrown away under this setting, so the call raises an error instead
        // of returning a list that would look like a video without tracks.
        if (checked->detection_parameters.tracking_settings.discard_completed_tracks) {
            VMK_RAISE(SDK_DISCARD_COMPLETED_TRACKS_MUST_BE_DISABLED);
        }
        Array<Track> const tracks = tracking_detector_of(*checked).get_completed_tracks();
        to_track_list(tracks, track_list);
    });
}

// Needs extraction as well as tracking, because the choice of faces uses the context's template
// extractor. The list receives copies, to be released apart from the track.
VMK_SDK_API vmk_error_type vmk_get_dispersed_faces_from_track(vmk_context_struct* context,
                                                              vmk_track_type track, int32_t max_num_faces,
                                                              vmk_face_list_type* faces) {
    if (faces == nullptr) {
        return null_destination_code;
    }
    mark_empty(*faces);
    return call_boundary([&] {
        sdk_context_t* checked = check_context(context, {.tracking = true, .extraction = true});
        check_track(track);
        if (max_num_faces < 1) {
            VMK_RAISE(SDK_INVALID_MAX_NUM_FACES);
        }
        Array<Object> const chosen = Track::get_dispersed_objects(
            to_object_array(track.tracked_faces), max_num_faces, *checked->template_extractor);
        to_face_list(chosen, faces);
    });
}

// Chooses faces in each track and reports where they stand in faces_per_frame, as three parallel
// arrays: entry i gives a frame number, the index in that frame's list, and the index of the
// track. No faces are copied out, so the result is useful only together with the track list it was
// made from.
VMK_SDK_API vmk_error_type vmk_get_dispersed_faces_from_track_list(vmk_context_struct* context,
                                                                   vmk_track_list_type track_list,
                                                                   int32_t max_num_faces_per_track,
                                                                   vmk_dispersed_results_type* results) {
    if (results == nullptr) {
        return null_destination_code;
    }
    mark_empty(*results);
    return call_boundary([&] {
        sdk_context_t* checked = check_context(context, {.tracking = true, .extraction = true});
        check_track_list(track_list);
        if (max_num_faces_per_track < 1) {
            VMK_RAISE(SDK_INVALID_MAX_NUM_FACES);
        }
        struct entry_t {
            std::int32_t frame_number;
            std::int32_t face_index;
            std::int32_t track_index;
        };
        std::vector<entry_t> entries;
        for (std::int32_t t = 0; t < track_list.num_tracks; ++t) {
            vmk_track_type const& track = track_list.tracks[t];
            Array<Object> const chosen = Track::get_dispersed_objects(
                to_object_array(track.tracked_faces), max_num_faces_per_track, *checked->template_extractor);
            for (Object const& face : chosen) {
                std::int32_t const frame = face.tracked_object.frame_number;
                // Widened before the subtraction so that extreme values cannot overflow. With
                // start_frame 100 and num_frames 50, frame 120 gives entry 20, while frames 99 and
                // 150 give -1 and 50 and are refused.
                long long const k = static_cast<long long>(frame) - track_list.start_frame;
                if (k < 0 || k >= track_list.num_frames || track_list.faces_per_frame == nullptr) {
                    VMK_RAISE(SDK_INVALID_TRACK_LIST, "no frame entry for a chosen face");
                }
                vmk_face_list_type const& entry = track_list.faces_per_frame[k];
                if (entry.length <= 0 || entry.faces == nullptr) {
                    VMK_RAISE(SDK_INVALID_TRACK_LIST, "an empty frame entry for a chosen face");
                }
                // The chosen face is a copy, so it cannot be found by address; the track id
                // identifies it within its frame. The search stops at the first match.
                std::int32_t found = -1;
                for (std::int32_t i = 0; i < entry.length && found < 0; ++i) {
                    check_face(entry.faces[i]);
                    if (face_of(entry.faces[i])->tracked_object.track_id == track.summary.track_id) {
                        found = i;
                    }
                }
                if (found < 0) {
                    VMK_RAISE(SDK_INVALID_TRACK_LIST, "the frame entry holds no face of the track");
                }
                // Stores the absolute frame number, not the offset k, so a reader of the result
                // must subtract start_frame again to index faces_per_frame.
                entries.push_back(entry_t{frame, found, t});
            }
        }
        // Turns the order by track into an order by frame: (frame 7, face 0) from track 0 and
        // (frame 5, face 1), (frame 5, face 0) from later tracks come out as 5/0, 5/1, 7/0.
        // Entries equal in both keep track order.
        std::stable_sort(entries.begin(), entries.end(), [](entry_t const& a, entry_t const& b) {
            return a.frame_number != b.frame_number ? a.frame_number < b.frame_number
                                                    : a.face_index < b.face_index;
        });
        auto const count = static_cast<std::int32_t>(entries.size());
        // Built aside, so the caller's record stays marked empty until everything has succeeded.
        vmk_dispersed_results_type made{};
        mark_empty(made);
        if (count > 0) {
            // Three separate allocations: if a later one throws, the earlier arrays are released
            // before the error goes on. mark_empty above has to come first, so that the release
            // meets no unset pointers.
            try {
                made.frame_numbers = new std::int32_t[entries.size()];
                made.face_indices = new std::int32_t[entries.size()];
                made.track_indices = new std::int32_t[entries.size()];
            } catch (...) {
                release_dispersed_results(made);
                throw;
            }
            for (std::size_t i = 0; i < entries.size(); ++i) {
                made.frame_numbers[i] = entries[i].frame_number;
                made.face_indices[i] = entries[i].face_index;
                made.track_indices[i] = entries[i].track_index;
            }
        }
        // Set last, also for a count of 0: a successful call that chose nothing has length 0 and
        // no arrays.
        made.length = count;
        *results = made;
    });
}

} // extern "C"
