/*
 * Wraps the face library's galleries, similarity matrices, gallery groups and flat byte buffers as
 * counted pointers and stdx::binary ranges. Readers take a const pointer and pass the bare handle;
 * calls that may change a gallery or matrix take a non-const pointer and give the library the
 * address of a scoped guard's handle. Galleries are filled first, then compared or clustered, and
 * scores, best matches and ranked lists are read from the matrix. The flatten and unflatten
 * functions turn objects into bytes and back. Outputs are used only after check_result has seen
 * the call's code.
 */
#include "vmk/galleries.hpp"

#include "reference_guards.hpp"

#include "holder_record.hpp"

#include <boost/make_shared.hpp>

#include <limits>
#include <memory>
#include <stdexcept>

namespace vmk {

namespace {

// The library's buffer, released by vmk_free_flat_data when the last copy of the range goes.
stdx::binary binary_of(vmk_flat_data_type const& flat) {
    // The deleter is made from the whole record, not from the data pointer alone. No bytes are
    // copied here: the returned range points into the library's own buffer.
    stdx::binary::owner_type owner(flat.data, free_flat_data(flat));
    // A negative length would become a huge size in the cast, so it counts as empty: -1 gives 0,
    // while 16 gives 16. The buffer has its owner in either case and is released in the same way.
    return stdx::binary(std::move(owner), static_cast<std::size_t>(flat.length < 0 ? 0 : flat.length));
}

// The range lent to the library as its record; a range the record's length cannot hold is refused
// rather than cut short.
vmk_flat_data_type record_of_binary(stdx::binary const& b) {
    // The limit is 2147483647 bytes; at one byte more, the cast to int32_t below could not keep
    // the value. What leaves here is a std::length_error and not a vmk::error, so a caller that
    // catches only the library's errors does not see it.
    if (b.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("flat data longer than the face library takes");
    // The record only borrows the bytes: it has no deleter, and the binary must outlive the call
    // that receives it. The const_cast is needed because the record's data pointer is not const;
    // the functions here pass such a record only as input to unflatten and write calls.
    return vmk_flat_data_type{static_cast<int32_t>(b.size()), const_cast<unsigned char*>(b.data())};
}

gallery_ptr owned_gallery(vmk_gallery_struct* gallery) {
    // Creating, reading and unflattening a gallery all end here, so their results share one
    // deleter type. A handle may pass through once only, since a second separate owner would free
    // the same gallery again.
    return gallery_ptr(gallery, free_gallery(vmk_free_gallery));
}

} // namespace

gallery_ptr create_gallery(context_type const& context) {
    // Null until the library sets it. When the check throws, owned_gallery has not run, so there
    // is no owner and no free call for a gallery that was not made.
    vmk_gallery_struct* gallery = nullptr;
    check_result(vmk_create_gallery(context.get(), &gallery), "\tvmk_create_gallery(context.get(),&gallery)");
    return owned_gallery(gallery);
}

gallery_ptr read_gallery(context_type const& context, char const* file_name) {
    vmk_gallery_struct* gallery = nullptr;
    check_result(vmk_read_gallery(context.get(), file_name, &gallery),
                 "\tvmk_read_gallery(context.get(),file_name,&gallery)");
    return owned_gallery(gallery);
}

gallery_ptr unflatten_gallery(context_type const& context, stdx::binary const& flat_data) {
    // The size test inside record_of_binary runs first, so an oversized range leaves before there
    // is a gallery to clean up. fd points into flat_data, which has to stay alive and unchanged
    // until the library call returns.
    vmk_flat_data_type const fd = record_of_binary(flat_data);
    vmk_gallery_struct* gallery = nullptr;
    check_result(vmk_unflatten_gallery(context.get(), fd, &gallery),
                 "\tvmk_unflatten_gallery(context.get(),fd,&gallery)");
    return owned_gallery(gallery);
}

void write_gallery(context_type const& context, char const* file_name, gallery_ptr const& gallery) {
    check_result(vmk_write_gallery(context.get(), file_name, gallery.get()),
                 "\tvmk_write_gallery(context.get(),file_name,gallery.get())");
}

stdx::binary flatten_gallery(context_type const& context, gallery_ptr const& gallery) {
    // Starts as an empty record for the library to fill. The buffer gets its owner only in
    // binary_of, so nothing that can throw belongs between a passed check and that call, or the
    // buffer would be lost. The other functions that return a stdx::binary keep the same order.
    vmk_flat_data_type flat{0, nullptr};
    check_result(vmk_flatten_gallery(context.get(), gallery.get(), &flat),
                 "\tvmk_flatten_gallery(context.get(),gallery.get(),&flat)");
    return binary_of(flat);
}

int32_t get_num_faces(context_type const& context, gallery_ptr const& gallery) {
    // A returned 0 is the library's own answer; a failed call ends in an exception instead.
    int32_t result = 0;
    check_result(vmk_get_num_faces(context.get(), gallery.get(), &result),
                 "\tvmk_get_num_faces(context.get(),gallery.get(),&result)");
    return result;
}

int32_t get_face_subject_id(context_type const& context, gallery_ptr const& gallery, int32_t face_id) {
    int32_t result = 0;
    check_result(vmk_get_face_subject_id(context.get(), gallery.get(), face_id, &result),
                 "\tvmk_get_face_subject_id(context.get(),gallery.get(),face_id,&result)");
    return result;
}

boost::shared_ptr<vmk_id_list_type> get_face_id_list(context_type const& context,
                                                     gallery_ptr const& gallery) {
    // The ids keep the order in which the library gives them, as nothing here sorts or filters the
    // list. Code that works with positions in the list must keep using this same list, because a
    // position has no meaning without it.
    auto ptr = boost::make_shared<id_list_internal>();
    check_result(vmk_get_face_id_list(context.get(), gallery.get(), ptr.get()),
                 "\tvmk_get_face_id_list(context.get(),gallery.get(),ptr.get())");
    return detail::record_of<vmk_id_list_type>(ptr);
}

boost::shared_ptr<vmk_id_list_type> get_subject_id_list(context_type const& context,
                                                        gallery_ptr const& gallery) {
    auto ptr = boost::make_shared<id_list_internal>();
    check_result(vmk_get_subject_id_list(context.get(), gallery.get(), ptr.get()),
                 "\tvmk_get_subject_id_list(context.get(),gallery.get(),ptr.get())");
    return detail::record_of<vmk_id_list_type>(ptr);
}

boost::shared_ptr<vmk_id_list_type>
get_face_id_list_for_subject(context_type const& context, gallery_ptr const& gallery, int32_t subject_id) {
    auto ptr = boost::make_shared<id_list_internal>();
    check_result(vmk_get_face_id_list_for_subject(context.get(), gallery.get(), subject_id, ptr.get()),
                 "\tvmk_get_face_id_list_for_subject( context.get(),gallery.get(),subject_id,ptr.get())");
    return detail::record_of<vmk_id_list_type>(ptr);
}

boost::shared_ptr<vmk_id_list_type> get_representative_faces_for_subjects(context_type const& context,
                                                                          gallery_ptr const& gallery,
                                                                          int32_t num_representative_faces) {
    // The result is a plain id list that does not say which subject a face stands for;
    // get_face_subject_id looks that up for one face id. The gallery is only read here, in
    // contrast to trim_subjects_to_representative_faces.
    auto ptr = boost::make_shared<id_list_internal>();
    check_result(vmk_get_representative_faces_for_subjects(context.get(), gallery.get(),
                                                           num_representative_faces, ptr.get()),
                 "\tvmk_get_representative_faces_for_subjects( "
                 "context.get(),gallery.get(),num_representative_faces,ptr.get())");
    return detail::record_of<vmk_id_list_type>(ptr);
}

boost::shared_ptr<vmk_id_list_type> get_subject_diffs(context_type const& context, gallery_ptr const& gallery,
                                                      int32_t subject_id) {
    auto ptr = boost::make_shared<id_list_internal>();
    check_result(vmk_get_subject_diffs(context.get(), gallery.get(), subject_id, ptr.get()),
                 "\tvmk_get_subject_diffs( context.get(),gallery.get(),subject_id,ptr.get())");
    return detail::record_of<vmk_id_list_type>(ptr);
}

boost::shared_ptr<vmk_string_type> get_gallery_string(context_type const& context,
                                                      gallery_ptr const& gallery) {
    auto ptr = boost::make_shared<string_internal>();
    check_result(vmk_get_gallery_string(context.get(), gallery.get(), ptr.get()),
                 "\tvmk_get_gallery_string(context.get(),gallery.get(),ptr.get())");
    return detail::record_of<vmk_string_type>(ptr);
}

boost::shared_ptr<vmk_string_type> get_subject_string(context_type const& context, gallery_ptr const& gallery,
                                                      int32_t subject_id) {
    auto ptr = boost::make_shared<string_internal>();
    check_result(vmk_get_subject_string(context.get(), gallery.get(), subject_id, ptr.get()),
                 "\tvmk_get_subject_string( context.get(),gallery.get(),subject_id,ptr.get())");
    return detail::record_of<vmk_string_type>(ptr);
}

// The subject id comes before the face id here, while change_face_subject_id takes the face id
// first. Both are int32_t, so the compiler does not notice a swap. Adding face 12 to subject 3
// passes 3, 12; moving it to subject 4 afterwards passes 12, 4.
void add_face(context_type const& context, gallery_ptr& gallery, vmk_face_struct* face, int32_t subject_id,
              int32_t face_id) {
    // The library wants the address of a handle and may store another one there, which a
    // gallery_ptr cannot offer directly; guard.handle is that address. The guard must be built
    // before the call and lives until the function returns or the check throws, so its destructor
    // runs on both ways out. The call text writes "ref" for this address. The other changing calls
    // below follow the same pattern.
    scoped_gallery_ref guard(gallery);
    check_result(vmk_add_face(context.get(), &guard.handle, face, subject_id, face_id),
                 "\tvmk_add_face(context.get(),ref,face,subject_id,face_id)");
}

void remove_face(context_type const& context, gallery_ptr& gallery, int32_t face_id) {
    scoped_gallery_ref guard(gallery);
    check_result(vmk_remove_face(context.get(), &guard.handle, face_id),
                 "\tvmk_remove_face(context.get(),ref,face_id)");
}

void remove_subject(context_type const& context, gallery_ptr& gallery, int32_t subject_id) {
    scoped_gallery_ref guard(gallery);
    check_result(vmk_remove_subject(context.get(), &guard.handle, subject_id),
                 "\tvmk_remove_subject(context.get(),ref,subject_id)");
}

// The two ids are passed on in the order given. Read the subject list again after the merge
// instead of assuming which id remains.
void merge_subjects(context_type const& context, gallery_ptr& gallery, int32_t subject_id_1,
                    int32_t subject_id_2) {
    scoped_gallery_ref guard(gallery);
    check_result(vmk_merge_subjects(context.get(), &guard.handle, subject_id_1, subject_id_2),
                 "\tvmk_merge_subjects(context.get(),ref,subject_id_1,subject_id_2)");
}

void change_face_subject_id(context_type const& context, gallery_ptr& gallery, int32_t face_id,
                            int32_t new_subject_id) {
    scoped_gallery_ref guard(gallery);
    check_result(vmk_change_face_subject_id(context.get(), &guard.handle, face_id, new_subject_id),
                 "\tvmk_change_face_subject_id(context.get(),ref,face_id,new_subject_id)");
}

// Names a subject by its id, where change_face_subject_id above names a single face. The argument
// types are the same, so picking the wrong one of the two still compiles.
void change_subject_id(context_type const& context, gallery_ptr& gallery, int32_t old_subject_id,
                       int32_t new_subject_id) {
    scoped_gallery_ref guard(gallery);
    check_result(vmk_change_subject_id(context.get(), &guard.handle, old_subject_id, new_subject_id),
                 "\tvmk_change_subject_id(context.get(),ref,old_subject_id,new_subject_id)");
}

// Works on a pair of subject ids, as clear_subject_diff does, while get_subject_diffs asks with
// one id and returns a list.
void set_subject_diff(context_type const& context, gallery_ptr& gallery, int32_t subject_id_1,
                      int32_t subject_id_2) {
    scoped_gallery_ref guard(gallery);
    check_result(vmk_set_subject_diff(context.get(), &guard.handle, subject_id_1, subject_id_2),
                 "\tvmk_set_subject_diff(context.get(),ref,subject_id_1,subject_id_2)");
}

void clear_subject_diff(context_type const& context, gallery_ptr& gallery, int32_t subject_id_1,
                        int32_t subject_id_2) {
    scoped_gallery_ref guard(gallery);
    check_result(vmk_clear_subject_diff(context.get(), &guard.handle, subject_id_1, subject_id_2),
                 "\tvmk_clear_subject_diff(context.get(),ref,subject_id_1,subject_id_2)");
}

// Takes no ids and so addresses the gallery as a whole; use clear_subject_diff for a single pair.
void clear_all_subject_diffs(context_type const& context, gallery_ptr& gallery) {
    scoped_gallery_ref guard(gallery);
    check_result(vmk_clear_all_subject_diffs(context.get(), &guard.handle),
                 "\tvmk_clear_all_subject_diffs(context.get(),ref)");
}

void set_subject_string(context_type const& context, gallery_ptr& gallery, int32_t subject_id,
                        char const* str) {
    scoped_gallery_ref guard(gallery);
    check_result(vmk_set_subject_string(context.get(), &guard.handle, subject_id, str),
                 "\tvmk_set_subject_string(context.get(),ref,subject_id,str)");
}

void set_gallery_string(context_type const& context, gallery_ptr& gallery, char const* str) {
    scoped_gallery_ref guard(gallery);
    check_result(vmk_set_gallery_string(context.get(), &guard.handle, str),
                 "\tvmk_set_gallery_string(context.get(),ref,str)");
}

// Changes the gallery itself. To learn the representative faces and keep the gallery as it is,
// call get_representative_faces_for_subjects.
void trim_subjects_to_representative_faces(context_type const& context, gallery_ptr& gallery,
                                           int32_t num_representative_faces) {
    scoped_gallery_ref guard(gallery);
    check_result(
        vmk_trim_subjects_to_representative_faces(context.get(), &guard.handle, num_representative_faces),
        "\tvmk_trim_subjects_to_representative_faces( context.get(),ref,num_representative_faces)");
}

boost::shared_ptr<vmk_cluster_list_type> cluster_gallery(context_type const& context, gallery_ptr& gallery,
                                                         int32_t clustering_aggressiveness) {
    // Declared outside the block so that the filled holder outlives the guard.
    boost::shared_ptr<cluster_list_internal> ptr;
    {
        // The gallery goes through a guard although the result is a cluster list, because the
        // library takes the address of its handle here too. The guard comes before the holder: if
        // make_shared throws, unwinding still runs the guard's destructor.
        scoped_gallery_ref guard(gallery);
        ptr = boost::make_shared<cluster_list_internal>();
        check_result(vmk_cluster_gallery(context.get(), &guard.handle, clustering_aggressiveness, ptr.get()),
                     "\tvmk_cluster_gallery( context.get(),ref,clustering_aggressiveness,ptr.get())");
    }
    // Reached only after the guard has ended, so the caller's gallery pointer is no longer under
    // the guard when the result is converted.
    return detail::record_of<vmk_cluster_list_type>(ptr);
}

similarity_matrix_ptr compare_galleries(context_type const& context, gallery_ptr const& query_gallery,
                                        gallery_ptr const& target_gallery) {
    vmk_similarity_matrix_struct* matrix = nullptr;
    check_result(vmk_compare_galleries(context.get(), query_gallery.get(), target_gallery.get(), &matrix),
                 "\tvmk_compare_galleries( context.get(),query_gallery.get(),target_gallery.get(),&matrix)");
    // The caller owns this matrix, and it is freed when the last copy of the pointer goes. The
    // pointer from get_self_similarity_matrix_reference has the same type but gives back a
    // reference instead.
    return similarity_matrix_ptr(matrix, free_similarity_matrix(vmk_free_similarity_matrix));
}

similarity_matrix_ptr get_self_similarity_matrix_reference(context_type const& context,
                                                           gallery_ptr const& gallery) {
    // The library returns the address of a slot that holds the matrix handle, hence the double
    // pointer. What has to be given back is the slot, through
    // vmk_release_similarity_matrix_reference; this wrapper does not free the matrix.
    vmk_similarity_matrix_struct** ref = nullptr;
    check_result(vmk_get_self_similarity_matrix_reference(context.get(), gallery.get(), &ref),
                 "\tvmk_get_self_similarity_matrix_reference( context.get(), gallery.get(), &ref)");
    // Owns the slot before it is read. Should the shared_ptr fail to allocate its count, its
    // constructor calls the release function on ref itself, so the reference is not lost.
    boost::shared_ptr<vmk_similarity_matrix_struct*> const owned(ref,
                                                                 vmk_release_similarity_matrix_reference);
    // Points at the matrix but shares the count of owned, so the slot is released when the last
    // copy of the returned pointer goes. *ref is read once, here: the pointer keeps that handle
    // value.
    return similarity_matrix_ptr(owned, *ref);
}

std::pair<gallery_ptr, gallery_ptr> get_gallery_references(context_type const& context,
                                                           similarity_matrix_ptr const& similarity_matrix) {
    vmk_gallery_struct** r1 = nullptr;
    vmk_gallery_struct** r2 = nullptr;
    check_result(vmk_get_gallery_references(context.get(), similarity_matrix.get(), &r1, &r2),
                 "\tvmk_get_gallery_references( context.get(), similarity_matrix.get(), &r1, &r2)");
    // The second reference is owned before anything can fail, so that neither is lost.
    boost::shared_ptr<vmk_gallery_struct*> second;
    try {
        // If this constructor throws, it has already called the release function on r2. The
        // handler therefore releases r1 alone; releasing r2 there as well would do it twice.
        second = boost::shared_ptr<vmk_gallery_struct*>(r2, vmk_release_gallery_reference);
    } catch (...) {
        vmk_release_gallery_reference(r1);
        throw;
    }
    // No handler is needed any more: if this constructor throws, it releases r1 itself, and
    // unwinding destroys second, which releases r2.
    boost::shared_ptr<vmk_gallery_struct*> const first(r1, vmk_release_gallery_reference);
    // The order of the pair is that of the library's two outputs. Each pointer shares the count of
    // its own slot, so a caller can drop one gallery and go on using the other.
    return {gallery_ptr(first, *r1), gallery_ptr(second, *r2)};
}

// Takes face ids, not positions. The clustering code asks for scores by position, so a caller
// serving it must map each position through the id list first: with the ids 7, 12 and 30, the pair
// of positions 0 and 2 is asked for as faces 7 and 30.
float get_face_similarity_score(context_type const& context, similarity_matrix_ptr const& similarity_matrix,
                                int32_t query_face_id, int32_t target_face_id) {
    float result = 0;
    check_result(vmk_get_face_similarity_score(context.get(), similarity_matrix.get(), query_face_id,
                                               target_face_id, &result),
                 "\tvmk_get_face_similarity_score( context.get(),similarity_matrix.get(), "
                 "query_face_id,target_face_id,&result)");
    return result;
}

// Takes subject ids. A face id has the same type and would be accepted by the compiler, so keep
// the two kinds apart at the call site.
float get_subject_similarity_score(context_type const& context,
                                   similarity_matrix_ptr const& similarity_matrix, int32_t query_subject_id,
                                   int32_t target_subject_id) {
    float result = 0;
    check_result(vmk_get_subject_similarity_score(context.get(), similarity_matrix.get(), query_subject_id,
                                                  target_subject_id, &result),
                 "\tvmk_get_subject_similarity_score( context.get(),similarity_matrix.get(), "
                 "query_subject_id,target_subject_id,&result)");
    return result;
}

bool is_transitive_matching_enabled(context_type const& context,
                                    similarity_matrix_ptr const& similarity_matrix) {
    int32_t result = 0;
    check_result(vmk_is_transitive_matching_enabled(context.get(), similarity_matrix.get(), &result),
                 "\tvmk_is_transitive_matching_enabled( context.get(),similarity_matrix.get(),&result)");
    // The library's number becomes a bool here: 0 is false and any other value is true.
    return result != 0;
}

void enable_transitive_matching(context_type const& context, similarity_matrix_ptr& similarity_matrix) {
    // The matrix counterpart of the gallery guard: the library gets the address of guard.handle
    // and not the caller's pointer, and the guard ends on return as well as on a throw. This is
    // why these three functions need a non-const similarity_matrix_ptr.
    scoped_similarity_matrix_ref guard(similarity_matrix);
    check_result(vmk_enable_transitive_matching(context.get(), &guard.handle),
                 "\tvmk_enable_transitive_matching(context.get(),ref)");
}

void disable_transitive_matching(context_type const& context, similarity_matrix_ptr& similarity_matrix) {
    scoped_similarity_matrix_ref guard(similarity_matrix);
    check_result(vmk_disable_transitive_matching(context.get(), &guard.handle),
                 "\tvmk_disable_transitive_matching(context.get(),ref)");
}

void update_similarity_scores(context_type const& context, similarity_matrix_ptr& similarity_matrix) {
    scoped_similarity_matrix_ref guard(similarity_matrix);
    check_result(vmk_update_similarity_scores(context.get(), &guard.handle),
                 "\tvmk_update_similarity_scores(context.get(),ref)");
}

boost::shared_ptr<vmk_score_list_type>
get_best_matching_subjects(context_type const& context, similarity_matrix_ptr const& similarity_matrix,
                           vmk_id_list_type const& query_subject_ids, bool queries_are_unique) {
    auto ptr = boost::make_shared<score_list_internal>();
    // The library takes the flag as a number, so the bool is written out as 1 or 0. The scores
    // come from the matrix, while the id list just says which subjects to ask about.
    check_result(vmk_get_best_matching_subjects(context.get(), similarity_matrix.get(), query_subject_ids,
                                                queries_are_unique ? 1 : 0, ptr.get()),
                 "\tvmk_get_best_matching_subjects( context.get(),similarity_matrix.get(), "
                 "query_subject_ids,queries_are_unique,ptr.get())");
    return detail::record_of<vmk_score_list_type>(ptr);
}

boost::shared_ptr<vmk_score_list_type> get_best_matching_subjects_for_clusters(
    context_type const& context, similarity_matrix_ptr const& similarity_matrix,
    vmk_cluster_list_type const& query_clusters, bool queries_are_unique) {
    // Asks with clusters where the function above asks with subject ids. The list that
    // cluster_gallery returns has the fitting type and is passed by dereferencing its pointer.
    auto ptr = boost::make_shared<score_list_internal>();
    check_result(vmk_get_best_matching_subjects_for_clusters(context.get(), similarity_matrix.get(),
                                                             query_clusters, queries_are_unique ? 1 : 0,
                                                             ptr.get()),
                 "\tvmk_get_best_matching_subjects_for_clusters( context.get(),similarity_matrix.get(), "
                 "query_clusters,queries_are_unique,ptr.get())");
    return detail::record_of<vmk_score_list_type>(ptr);
}

boost::shared_ptr<vmk_score_list_type> get_ranked_subject_list(context_type const& context,
                                                               similarity_matrix_ptr const& similarity_matrix,
                                                               int32_t subject_id, int32_t max_list_length,
                                                               float threshold) {
    auto ptr = boost::make_shared<score_list_internal>();
    // Both limits are left to the library and nothing is filtered afterwards. The list may hold
    // fewer entries than max_list_length, so a caller must loop over the length in the returned
    // record.
    check_result(vmk_get_ranked_subject_list(context.get(), similarity_matrix.get(), subject_id,
                                             max_list_length, threshold, ptr.get()),
                 "\tvmk_get_ranked_subject_list( context.get(),similarity_matrix.get(), "
                 "subject_id,max_list_length,threshold,ptr.get())");
    return detail::record_of<vmk_score_list_type>(ptr);
}

void write_similarity_matrix(context_type const& context, char const* file_name,
                             similarity_matrix_ptr const& similarity_matrix) {
    check_result(vmk_write_similarity_matrix(context.get(), file_name, similarity_matrix.get()),
                 "\tvmk_write_similarity_matrix( context.get(),file_name,similarity_matrix.get())");
}

stdx::binary flatten_similarity_matrix(context_type const& context,
                                       similarity_matrix_ptr const& similarity_matrix) {
    vmk_flat_data_type flat{0, nullptr};
    check_result(vmk_flatten_similarity_matrix(context.get(), similarity_matrix.get(), &flat),
                 "\tvmk_flatten_similarity_matrix(context.get(),similarity_matrix.get(),&flat)");
    return binary_of(flat);
}

gallery_group_ptr read_gallery_group(context_type const& context, char const* file_name) {
    vmk_gallery_group_struct* gallery_group = nullptr;
    check_result(vmk_read_gallery_group(context.get(), file_name, &gallery_group),
                 "\tvmk_read_gallery_group(context.get(),file_name,&gallery_group)");
    // The deleter is the plain library function, as for images, and not a deleter object as for
    // galleries. The functions here only read, write and flatten groups, and none of them passes
    // the address of a group handle for change.
    return gallery_group_ptr(gallery_group, vmk_free_gallery_group);
}

gallery_group_ptr unflatten_gallery_group(context_type const& context, stdx::binary const& flat_data) {
    // As with galleries, an oversized range is refused before the library is called, and the
    // record only borrows the bytes of flat_data.
    vmk_flat_data_type const fd = record_of_binary(flat_data);
    vmk_gallery_group_struct* gallery_group = nullptr;
    check_result(vmk_unflatten_gallery_group(context.get(), fd, &gallery_group),
                 "\tvmk_unflatten_gallery_group(context.get(),fd,&gallery_group)");
    return gallery_group_ptr(gallery_group, vmk_free_gallery_group);
}

void write_gallery_group(context_type const& context, char const* file_name,
                         gallery_group_ptr const& gallery_group) {
    check_result(vmk_write_gallery_group(context.get(), file_name, gallery_group.get()),
                 "\tvmk_write_gallery_group(context.get(),file_name,gallery_group.get())");
}

stdx::binary flatten_gallery_group(context_type const& context, gallery_group_ptr const& gallery_group) {
    vmk_flat_data_type flat{0, nullptr};
    check_result(vmk_flatten_gallery_group(context.get(), gallery_group.get(), &flat),
                 "\tvmk_flatten_gallery_group(context.get(),gallery_group.get(),&flat)");
    return binary_of(flat);
}

stdx::binary create_flat_data(int32_t length) {
    vmk_flat_data_type flat{0, nullptr};
    // Needs no context. The length goes to the library unchecked, and the size of the returned
    // range is taken from the record the library filled, not from the argument.
    check_result(vmk_create_flat_data(length, &flat), "\tvmk_create_flat_data(length,&flat)");
    return binary_of(flat);
}

// Returns the bytes without saying what they hold. It is up to the caller to pass them to the
// unflatten function for the right kind of object.
stdx::binary read_flat_data(context_type const& context, char const* file_name) {
    vmk_flat_data_type flat{0, nullptr};
    check_result(vmk_read_flat_data(context.get(), file_name, &flat),
                 "\tvmk_read_flat_data(context.get(),file_name,&flat)");
    return binary_of(flat);
}

void write_flat_data(context_type const& context, char const* file_name, stdx::binary const& flat_data) {
    // Any stdx::binary will do, whether or not the library allocated it, since the record is only
    // lent for the call. The size limit of record_of_binary applies here too.
    vmk_flat_data_type const fd = record_of_binary(flat_data);
    check_result(vmk_write_flat_data(context.get(), file_name, fd),
                 "\tvmk_write_flat_data(context.get(),file_name,fd)");
}

stdx::binary flatten_face(context_type const& context, vmk_face_struct* face) {
    // The face is borrowed: it is neither freed nor replaced here, and the returned range has a
    // buffer and an owner of its own.
    vmk_flat_data_type flat{0, nullptr};
    check_result(vmk_flatten_face(context.get(), face, &flat),
                 "\tvmk_flatten_face(context.get(),face,&flat)");
    return binary_of(flat);
}

face_ptr unflatten_face(context_type const& context, stdx::binary const& flat_data) {
    vmk_flat_data_type const fd = record_of_binary(flat_data);
    vmk_face_struct* face = nullptr;
    check_result(vmk_unflatten_face(context.get(), fd, &face),
                 "\tvmk_unflatten_face(context.get(),fd,&face)");
    // The face was made for this call, so the result owns it and frees it when the last copy goes.
    // Functions that take a bare vmk_face_struct* only borrow it through get(), so the face_ptr
    // must be kept for as long as they use it.
    return face_ptr(face, free_face(vmk_free_face));
}

stdx::binary flatten_face_list(context_type const& context, vmk_face_list_type const& face_list) {
    vmk_flat_data_type flat{0, nullptr};
    check_result(vmk_flatten_face_list(context.get(), face_list, &flat),
                 "\tvmk_flatten_face_list(context.get(),face_list,&flat)");
    return binary_of(flat);
}

boost::shared_ptr<vmk_face_list_type> unflatten_face_list(context_type const& context,
                                                          stdx::binary const& flat_data) {
    // Comes before the holder is made, so a range that is too long costs no allocation and leaves
    // nothing to undo.
    vmk_flat_data_type const fd = record_of_binary(flat_data);
    auto ptr = boost::make_shared<face_list_internal>();
    check_result(vmk_unflatten_face_list(context.get(), fd, ptr.get()),
                 "\tvmk_unflatten_face_list(context.get(),fd,ptr.get())");
    return detail::record_of<vmk_face_list_type>(ptr);
}

stdx::binary flatten_track_list(context_type const& context, vmk_track_list_type const& track_list) {
    vmk_flat_data_type flat{0, nullptr};
    check_result(vmk_flatten_track_list(context.get(), track_list, &flat),
                 "\tvmk_flatten_track_list(context.get(),track_list,&flat)");
    return binary_of(flat);
}

boost::shared_ptr<vmk_track_list_type> unflatten_track_list(context_type const& context,
                                                            stdx::binary const& flat_data) {
    vmk_flat_data_type const fd = record_of_binary(flat_data);
    // The holder exists before the library writes the tracks, so a throw from the check drops it
    // together with ptr.
    auto ptr = boost::make_shared<track_list_internal>();
    check_result(vmk_unflatten_track_list(context.get(), fd, ptr.get()),
                 "\tvmk_unflatten_track_list(context.get(),fd,ptr.get())");
    return detail::record_of<vmk_track_list_type>(ptr);
}

boost::shared_ptr<vmk_id_list_type> create_id_list(int32_t length) {
    // The function writes no ids itself; the caller sets them before using the list, for example
    // as the query of get_best_matching_subjects.
    auto ptr = boost::make_shared<id_list_internal>();
    check_result(vmk_create_id_list(length, ptr.get()), "\tvmk_create_id_list(length,ptr.get())");
    return detail::record_of<vmk_id_list_type>(ptr);
}

} // namespace vmk
