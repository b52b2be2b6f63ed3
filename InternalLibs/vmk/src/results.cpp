/*
 * Releases the library-owned memory of the result records when their holders are destroyed. Each
 * destructor hands its own record to the matching library call, and only if a pointer in it is
 * set, so a holder that was never filled makes no call. The pointers must therefore be null or own
 * their memory.
 */
#include "vmk/results.hpp"

#include "applog/logger.hpp"

namespace vmk {

landmark_list_internal::~landmark_list_internal() {
    if (landmarks != nullptr) vmk_free_landmark_list(*this);
}

polygon_internal::~polygon_internal() {
    if (vertices != nullptr) vmk_free_polygon(*this);
}

string_internal::~string_internal() {
    if (chars != nullptr) vmk_free_string(*this);
}

id_list_internal::~id_list_internal() {
    if (ids != nullptr) vmk_free_id_list(*this);
}

cluster_list_internal::~cluster_list_internal() {
    if (clusters != nullptr) vmk_free_cluster_list(*this);
}

image_results_list_internal::~image_results_list_internal() {
    if (results != nullptr) vmk_free_image_results_list(*this);
}

score_list_internal::~score_list_internal() {
    // Either array alone is enough to need the release, so both are tested.
    if (scores != nullptr || ids != nullptr) vmk_free_score_list(*this);
}

// A list without faces may still carry a source name of its own.
face_list_internal::~face_list_internal() {
    if (faces != nullptr) {
        APPLOG(applog::log_level::trace) << "vmk_free_face_list";
        vmk_free_face_list(*this);
    } else if (source_name.chars != nullptr) {
        vmk_free_face_list(*this);
    }
}

dispersed_results_internal::~dispersed_results_internal() {
    if (frame_numbers != nullptr || face_indices != nullptr || track_indices != nullptr)
        vmk_free_dispersed_results(*this);
}

// A list of no tracks may still hold frames and a source name.
track_list_internal::~track_list_internal() {
    if (tracks != nullptr || faces_per_frame != nullptr || source_name.chars != nullptr)
        vmk_free_track_list(*this);
}

raw_image_internal::~raw_image_internal() {
    // When crop_rotated_box fails to allocate pixels, data is null and nothing is released here.
    // Pixels borrowed from an IplImage sit in another holder and do not reach this destructor.
    if (data != nullptr) vmk_raw_image_free(*this);
}

} // namespace vmk
