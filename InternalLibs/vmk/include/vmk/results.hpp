#pragma once
// Ownership of everything the face library hands out. Every handle, list record, reference and flat data
// buffer leaves the wrappers owned by a shared pointer (flat data by a stdx::binary) whose deleter gives
// it back to the library's own release function exactly once, when the last copy goes, on that thread.
// Lists stay in the library's records and are read in place:
//
//     boost::shared_ptr<vmk_face_list_type> faces = vmk::detect_faces(context, image);
//     for (int i = 0; i < faces->length; ++i) use(faces->faces[i]);
//
// Images and gallery groups are released by vmk_free_image and vmk_free_gallery_group as deleters;
// faces, galleries and similarity matrices by the deleter objects below, which the gallery and matrix
// edits find again (boost::get_deleter) to take over a handle the library replaced.

#include "vmk_sdk.h"

#include <boost/function.hpp>

#include <utility>

namespace vmk {

namespace detail {

// Calls the release function with the handle while armed; a disarmed deleter releases nothing.
template <class Handle> class armed_deleter {
  public:
    using release_type = boost::function<void(Handle*)>;
    explicit armed_deleter(release_type release_function) : release(std::move(release_function)) {}
    void operator()(Handle* handle) const {
        if (armed) release(handle);
    }

    bool armed = true;
    release_type release;
};

} // namespace detail

class free_face : public detail::armed_deleter<vmk_face_struct> {
  public:
    using armed_deleter::armed_deleter;
};

class free_gallery : public detail::armed_deleter<vmk_gallery_struct> {
  public:
    using armed_deleter::armed_deleter;
};

class free_similarity_matrix : public detail::armed_deleter<vmk_similarity_matrix_struct> {
  public:
    using armed_deleter::armed_deleter;
};

// Is the flat data record it was made from; gives that record to vmk_free_flat_data when called.
class free_flat_data : public vmk_flat_data_type {
  public:
    explicit free_flat_data(vmk_flat_data_type const& flat) : vmk_flat_data_type(flat) {}
    void operator()(void const*) const { vmk_free_flat_data(*this); }
};

// List holders: the record, zero-filled at construction, given back to its release function at
// destruction when the library filled in its array. Made with boost::make_shared; not copyable.
#define VMK_LIST_HOLDER(holder, record)                                                                      \
    class holder : public record {                                                                           \
      public:                                                                                                \
        holder() : record{} {}                                                                               \
        ~holder();                                                                                           \
        holder(holder const&) = delete;                                                                      \
        holder& operator=(holder const&) = delete;                                                           \
    }

VMK_LIST_HOLDER(landmark_list_internal, vmk_landmark_list_type);
VMK_LIST_HOLDER(polygon_internal, vmk_polygon_type);
VMK_LIST_HOLDER(string_internal, vmk_string_type);
VMK_LIST_HOLDER(id_list_internal, vmk_id_list_type);
VMK_LIST_HOLDER(cluster_list_internal, vmk_cluster_list_type);
VMK_LIST_HOLDER(image_results_list_internal, vmk_image_results_list_type);
VMK_LIST_HOLDER(score_list_internal, vmk_score_list_type);
// Writes the TRACE line "vmk_free_face_list" when it releases a list that holds faces.
VMK_LIST_HOLDER(face_list_internal, vmk_face_list_type);
VMK_LIST_HOLDER(dispersed_results_internal, vmk_dispersed_results_type);
VMK_LIST_HOLDER(track_list_internal, vmk_track_list_type);
// Releases its pixels with vmk_raw_image_free.
VMK_LIST_HOLDER(raw_image_internal, vmk_raw_image_type);

#undef VMK_LIST_HOLDER

} // namespace vmk
