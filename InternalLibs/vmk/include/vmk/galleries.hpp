#pragma once
// Galleries, similarity matrices, gallery groups, clustering and flat data of the face library, one
// wrapper for each C function in the manner of vmk/faces.hpp. Flat data travels as stdx::binary: results
// share the library's buffer, arguments lend theirs, and no byte is copied.
//
// The members that edit a gallery or a similarity matrix take the caller's shared pointer, which must be
// its only owner (an assertion stops a shared one). When the library replaces the object during the edit,
// the pointer is re-seated on the new handle, also when the edit fails. Only galleries and matrices made
// by create_gallery, read_gallery, unflatten_gallery and compare_galleries can be re-seated; those reached
// through references are not edited in a way that replaces them.

#include "vmk/context.hpp"
#include "vmk/errors.hpp"
#include "vmk/results.hpp"

#include "stdext/binary.hpp"

#include <boost/shared_ptr.hpp>

#include <utility>

namespace vmk {

typedef boost::shared_ptr<vmk_gallery_struct> gallery_ptr;
typedef boost::shared_ptr<vmk_similarity_matrix_struct> similarity_matrix_ptr;
typedef boost::shared_ptr<vmk_gallery_group_struct> gallery_group_ptr;
typedef boost::shared_ptr<vmk_face_struct> face_ptr;

// Galleries.
gallery_ptr create_gallery(context_type const& context);
gallery_ptr read_gallery(context_type const& context, char const* file_name);
gallery_ptr unflatten_gallery(context_type const& context, stdx::binary const& flat_data);
void write_gallery(context_type const& context, char const* file_name, gallery_ptr const& gallery);
stdx::binary flatten_gallery(context_type const& context, gallery_ptr const& gallery);
int32_t get_num_faces(context_type const& context, gallery_ptr const& gallery);
int32_t get_face_subject_id(context_type const& context, gallery_ptr const& gallery, int32_t face_id);
boost::shared_ptr<vmk_id_list_type> get_face_id_list(context_type const& context, gallery_ptr const& gallery);
boost::shared_ptr<vmk_id_list_type> get_subject_id_list(context_type const& context,
                                                        gallery_ptr const& gallery);
boost::shared_ptr<vmk_id_list_type>
get_face_id_list_for_subject(context_type const& context, gallery_ptr const& gallery, int32_t subject_id);
boost::shared_ptr<vmk_id_list_type> get_representative_faces_for_subjects(context_type const& context,
                                                                          gallery_ptr const& gallery,
                                                                          int32_t num_representative_faces);
boost::shared_ptr<vmk_id_list_type> get_subject_diffs(context_type const& context, gallery_ptr const& gallery,
                                                      int32_t subject_id);
boost::shared_ptr<vmk_string_type> get_gallery_string(context_type const& context,
                                                      gallery_ptr const& gallery);
boost::shared_ptr<vmk_string_type> get_subject_string(context_type const& context, gallery_ptr const& gallery,
                                                      int32_t subject_id);

// Gallery edits.
void add_face(context_type const& context, gallery_ptr& gallery, vmk_face_struct* face, int32_t subject_id,
              int32_t face_id);
void remove_face(context_type const& context, gallery_ptr& gallery, int32_t face_id);
void remove_subject(context_type const& context, gallery_ptr& gallery, int32_t subject_id);
void merge_subjects(context_type const& context, gallery_ptr& gallery, int32_t subject_id_1,
                    int32_t subject_id_2);
void change_face_subject_id(context_type const& context, gallery_ptr& gallery, int32_t face_id,
                            int32_t new_subject_id);
void change_subject_id(context_type const& context, gallery_ptr& gallery, int32_t old_subject_id,
                       int32_t new_subject_id);
void set_subject_diff(context_type const& context, gallery_ptr& gallery, int32_t subject_id_1,
                      int32_t subject_id_2);
void clear_subject_diff(context_type const& context, gallery_ptr& gallery, int32_t subject_id_1,
                        int32_t subject_id_2);
void clear_all_subject_diffs(context_type const& context, gallery_ptr& gallery);
void set_subject_string(context_type const& context, gallery_ptr& gallery, int32_t subject_id,
                        char const* str);
void set_gallery_string(context_type const& context, gallery_ptr& gallery, char const* str);
void trim_subjects_to_representative_faces(context_type const& context, gallery_ptr& gallery,
                                           int32_t num_representative_faces);
// The list is handed out after the gallery's guard has ended.
boost::shared_ptr<vmk_cluster_list_type> cluster_gallery(context_type const& context, gallery_ptr& gallery,
                                                         int32_t clustering_aggressiveness);

// Similarity matrices. The two reference members hand out the object a reference designates when they
// return, owning the reference: the object stays its owner's.
similarity_matrix_ptr compare_galleries(context_type const& context, gallery_ptr const& query_gallery,
                                        gallery_ptr const& target_gallery);
similarity_matrix_ptr get_self_similarity_matrix_reference(context_type const& context,
                                                           gallery_ptr const& gallery);
std::pair<gallery_ptr, gallery_ptr> get_gallery_references(context_type const& context,
                                                           similarity_matrix_ptr const& similarity_matrix);
float get_face_similarity_score(context_type const& context, similarity_matrix_ptr const& similarity_matrix,
                                int32_t query_face_id, int32_t target_face_id);
float get_subject_similarity_score(context_type const& context,
                                   similarity_matrix_ptr const& similarity_matrix, int32_t query_subject_id,
                                   int32_t target_subject_id);
bool is_transitive_matching_enabled(context_type const& context,
                                    similarity_matrix_ptr const& similarity_matrix);
void enable_transitive_matching(context_type const& context, similarity_matrix_ptr& similarity_matrix);
void disable_transitive_matching(context_type const& context, similarity_matrix_ptr& similarity_matrix);
void update_similarity_scores(context_type const& context, similarity_matrix_ptr& similarity_matrix);
boost::shared_ptr<vmk_score_list_type>
get_best_matching_subjects(context_type const& context, similarity_matrix_ptr const& similarity_matrix,
                           vmk_id_list_type const& query_subject_ids, bool queries_are_unique);
boost::shared_ptr<vmk_score_list_type>
get_best_matching_subjects_for_clusters(context_type const& context,
                                        similarity_matrix_ptr const& similarity_matrix,
                                        vmk_cluster_list_type const& query_clusters, bool queries_are_unique);
boost::shared_ptr<vmk_score_list_type> get_ranked_subject_list(context_type const& context,
                                                               similarity_matrix_ptr const& similarity_matrix,
                                                               int32_t subject_id, int32_t max_list_length,
                                                               float threshold);
void write_similarity_matrix(context_type const& context, char const* file_name,
                             similarity_matrix_ptr const& similarity_matrix);
stdx::binary flatten_similarity_matrix(context_type const& context,
                                       similarity_matrix_ptr const& similarity_matrix);

// Gallery groups, flat data and lists.
gallery_group_ptr read_gallery_group(context_type const& context, char const* file_name);
gallery_group_ptr unflatten_gallery_group(context_type const& context, stdx::binary const& flat_data);
void write_gallery_group(context_type const& context, char const* file_name,
                         gallery_group_ptr const& gallery_group);
stdx::binary flatten_gallery_group(context_type const& context, gallery_group_ptr const& gallery_group);
stdx::binary create_flat_data(int32_t length);
stdx::binary read_flat_data(context_type const& context, char const* file_name);
void write_flat_data(context_type const& context, char const* file_name, stdx::binary const& flat_data);
stdx::binary flatten_face(context_type const& context, vmk_face_struct* face);
face_ptr unflatten_face(context_type const& context, stdx::binary const& flat_data);
stdx::binary flatten_face_list(context_type const& context, vmk_face_list_type const& face_list);
boost::shared_ptr<vmk_face_list_type> unflatten_face_list(context_type const& context,
                                                          stdx::binary const& flat_data);
stdx::binary flatten_track_list(context_type const& context, vmk_track_list_type const& track_list);
boost::shared_ptr<vmk_track_list_type> unflatten_track_list(context_type const& context,
                                                            stdx::binary const& flat_data);
boost::shared_ptr<vmk_id_list_type> create_id_list(int32_t length);

} // namespace vmk
