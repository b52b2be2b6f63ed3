#ifndef VMK_SDK_H
#define VMK_SDK_H
/* The face library's exported C interface: plain records and handles shared with its callers.
 *
 * Every call returns a vmk_error_type, 0 for success; vmk_error_message gives the text of a code. Handles
 * are opaque pointers. A reference to an object held inside another one (a face in a gallery, a gallery in
 * a group, a gallery's self matrix) is a pointer to a handle: calls that hand one out take the address of
 * the caller's reference variable, and calls that change an object take the address of a variable holding
 * its handle, so a reference may be passed directly.
 *
 * Records travel by value. Arrays inside a record handed out by the library belong to it until the record
 * goes back to its one release function. */

#include <stdint.h>

#include "vmk_raw_image.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VMK_SDK_API __attribute__((visibility("default")))
#else
#define VMK_SDK_API
#endif

/* 0 for success; any other value is a failure code. */
typedef int32_t vmk_error_type;

/* Handles. */
typedef struct vmk_context_struct vmk_context_struct;
typedef struct vmk_image_struct vmk_image_struct;
typedef struct vmk_face_struct vmk_face_struct;
typedef struct vmk_gallery_struct vmk_gallery_struct;
typedef struct vmk_similarity_matrix_struct vmk_similarity_matrix_struct;
typedef struct vmk_gallery_group_struct vmk_gallery_group_struct;
typedef struct vmk_file_reader_struct vmk_file_reader_struct;
typedef struct vmk_file_writer_struct vmk_file_writer_struct;

/* A point in pixels of an image: x to the right, y downwards, origin at the top-left pixel. A size
   travels in the same record, with x the width and y the height. */
typedef struct vmk_coordinate_type {
    float x;
    float y;
} vmk_coordinate_type;

/* A face's figures; track fields are -1 for a face in no track. */
typedef struct vmk_face_attributes_type {
    vmk_coordinate_type position;
    float width;
    float height;
    float yaw;
    float pitch;
    float roll;
    float size;
    float confidence;
    int32_t num_landmarks;
    int32_t has_thumbnail;
    int32_t frame_number;
    int32_t track_id;
    int32_t confidence_level;
} vmk_face_attributes_type;

/* length characters followed by a zero. */
typedef struct vmk_string_type {
    int32_t length;
    char* chars;
} vmk_string_type;

typedef struct vmk_id_list_type {
    int32_t length;
    int32_t* ids;
} vmk_id_list_type;

/* scores[i] belongs to ids[i]. */
typedef struct vmk_score_list_type {
    int32_t length;
    float* scores;
    int32_t* ids;
} vmk_score_list_type;

/* category: the facial part, 0 to 8. */
typedef struct vmk_landmark_type {
    int32_t category;
    vmk_coordinate_type position;
} vmk_landmark_type;

typedef struct vmk_landmark_list_type {
    int32_t length;
    vmk_landmark_type* landmarks;
} vmk_landmark_list_type;

typedef struct vmk_polygon_type {
    int32_t num_vertices;
    vmk_coordinate_type* vertices;
} vmk_polygon_type;

/* A list owns its faces. */
typedef struct vmk_face_list_type {
    int32_t length;
    vmk_face_struct** faces;
    vmk_string_type source_name;
} vmk_face_list_type;

/* One id list per cluster, none of them empty. */
typedef struct vmk_cluster_list_type {
    int32_t num_clusters;
    vmk_id_list_type* clusters;
} vmk_cluster_list_type;

/* Batch detection results: one face list per queued image, in queue order. */
typedef struct vmk_image_results_list_type {
    int32_t length;
    vmk_face_list_type* results;
} vmk_image_results_list_type;

/* Called by the batch detector with each finished frame; the image and the faces are lent for the call
   only. 0 lets detection go on; any other value is a failure. */
typedef int32_t (*vmk_results_callback_type)(int32_t frame_number, vmk_image_struct* image,
                                             vmk_face_list_type faces);

typedef struct vmk_track_summary_type {
    int32_t track_id;
    int32_t start_frame_number;
    int32_t stop_frame_number;
    float start_position_x;
    float start_position_y;
    float stop_position_x;
    float stop_position_y;
    float min_dim_width;
    float min_dim_height;
    float max_dim_width;
    float max_dim_height;
    float avg_dim_width;
    float avg_dim_height;
    float min_confidence;
    float max_confidence;
    float avg_confidence;
} vmk_track_summary_type;

/* A frame image kept for a track. */
typedef struct vmk_visual_instance_type {
    int32_t frame_number;
    vmk_raw_image_type image;
} vmk_visual_instance_type;

typedef struct vmk_track_type {
    vmk_track_summary_type summary;
    vmk_face_list_type tracked_faces;
    int32_t num_visual_instances;
    vmk_visual_instance_type* visual_instances;
} vmk_track_type;

/* The per-frame lists point at faces owned by the tracks. */
typedef struct vmk_track_list_type {
    int32_t num_tracks;
    vmk_track_type* tracks;
    vmk_string_type source_name;
    int32_t start_frame;
    int32_t num_frames;
    vmk_face_list_type* faces_per_frame;
} vmk_track_list_type;

/* Three parallel arrays of length entries. */
typedef struct vmk_dispersed_results_type {
    int32_t length;
    int32_t* frame_numbers;
    int32_t* face_indices;
    int32_t* track_indices;
} vmk_dispersed_results_type;

/* length meaningful bytes; data comes from malloc. */
typedef struct vmk_flat_data_type {
    int32_t length;
    unsigned char* data;
} vmk_flat_data_type;

/* A context's configuration, fixed at its creation. Switches are 0 (off) or anything else (on). */
typedef struct vmk_settings_type {
    int32_t detection_enabled;
    int32_t min_size;
    int32_t max_size;
    float adaptive_min_size;
    float adaptive_max_size;
    float detection_threshold;
    int32_t use_search_region;
    float search_region_min_x;
    float search_region_min_y;
    float search_region_max_x;
    float search_region_max_y;
    int32_t use_serial_face_detection;
    int32_t num_detection_threads;
    int32_t image_queue_size;
    int32_t search_pruning_aggressiveness;
    int32_t detect_best_face_only;
    int32_t extract_thumbnails;
    vmk_results_callback_type results_callback;
    int32_t landmarks_enabled;
    int32_t landmark_range;
    int32_t manual_landmarks;
    int32_t tracking_enabled;
    int32_t tracking_cutoff;
    int32_t num_visual_instances;
    int32_t discard_completed_tracks;
    int32_t use_shot_boundary_detection;
    float shot_boundary_threshold;
    int32_t extraction_enabled;
    int32_t comparison_enabled;
    int32_t recognizer;
    int32_t num_comparison_threads;
    int32_t automatic_extraction;
    int32_t automatic_thumbnail_extraction;
} vmk_settings_type;

/* The text of a code; "Invalid error code" for a number without one. Static text: never freed. */
VMK_SDK_API const char* vmk_error_message(vmk_error_type code);

/* "Visimark SDK 5.2.2"; static text, never freed. */
VMK_SDK_API const char* vmk_version(void);

/* Sets the models folder (read only when a context needs models). Once per set-up: 4 if already set up. */
VMK_SDK_API vmk_error_type vmk_initialize_sdk(const char* models_path);

/* Finalises every live context and forgets the loaded models; 0 also when not set up. */
VMK_SDK_API vmk_error_type vmk_finalize_sdk(void);

/* The defaults: a valid record that enables nothing. */
VMK_SDK_API vmk_settings_type vmk_get_default_settings(void);

/* A new context from checked settings in *context (null after any failure); released with
   vmk_finalize_context or by vmk_finalize_sdk. */
VMK_SDK_API vmk_error_type vmk_initialize_context(vmk_settings_type settings, vmk_context_struct** context);

/* Destroys the context; its handle is invalid afterwards. */
VMK_SDK_API vmk_error_type vmk_finalize_context(vmk_context_struct* context);

/* The settings record the context was made with, unchanged. */
VMK_SDK_API vmk_error_type vmk_get_settings(vmk_context_struct* context, vmk_settings_type* settings);

/* ---- Records and their release ----
 * Each record or handle the library hands out is released exactly once by its own function below, which
 * never fails and accepts the record's empty form (null arrays, a null handle). Records go back by value;
 * the caller's copy must not be used afterwards. A reference releases only its cell, never the object. */

/* A list of length ids (null for 0) for the caller to fill; released with vmk_free_id_list. 83 for a
   negative length, tested before the destination. */
VMK_SDK_API vmk_error_type vmk_create_id_list(int32_t length, vmk_id_list_type* id_list);
/* Replaces the list's source name by a copy of the text; the faces are untouched. 11 for a null list before
   anything else, 16 for a null text. */
VMK_SDK_API vmk_error_type vmk_add_source_to_face_list(vmk_face_list_type* face_list, const char* source);
VMK_SDK_API vmk_error_type vmk_add_source_to_track_list(vmk_track_list_type* track_list, const char* source);

VMK_SDK_API void vmk_free_string(vmk_string_type string);
VMK_SDK_API void vmk_free_id_list(vmk_id_list_type id_list);
VMK_SDK_API void vmk_free_score_list(vmk_score_list_type score_list);
VMK_SDK_API void vmk_free_landmark_list(vmk_landmark_list_type landmark_list);
VMK_SDK_API void vmk_free_polygon(vmk_polygon_type polygon);
VMK_SDK_API void vmk_free_cluster_list(vmk_cluster_list_type cluster_list);
/* Releases every face of the list, its source name and its array. */
VMK_SDK_API void vmk_free_face_list(vmk_face_list_type face_list);
VMK_SDK_API void vmk_free_image_results_list(vmk_image_results_list_type image_results_list);
/* Releases each face once (through its track), the visual instance images and every array. */
VMK_SDK_API void vmk_free_track_list(vmk_track_list_type track_list);
VMK_SDK_API void vmk_free_dispersed_results(vmk_dispersed_results_type dispersed_results);
/* data goes to free(). */
VMK_SDK_API void vmk_free_flat_data(vmk_flat_data_type flat_data);
/* Releases the handle's share of its image. */
VMK_SDK_API void vmk_free_image(vmk_image_struct* image);
VMK_SDK_API void vmk_free_face(vmk_face_struct* face);
VMK_SDK_API void vmk_free_gallery(vmk_gallery_struct* gallery);
/* Not the galleries it compares. */
VMK_SDK_API void vmk_free_similarity_matrix(vmk_similarity_matrix_struct* similarity_matrix);
VMK_SDK_API void vmk_release_face_reference(vmk_face_struct** face_reference);
VMK_SDK_API void vmk_release_gallery_reference(vmk_gallery_struct** gallery_reference);
VMK_SDK_API void vmk_release_similarity_matrix_reference(vmk_similarity_matrix_struct** matrix_reference);
/* Galleries: faces filed under caller-chosen face ids and subject ids. Every call needs a context with
   comparison enabled. A changing call takes the address of a variable holding the gallery handle (or a
   gallery reference); a reading call takes the handle. Lists and strings handed out are new and go back to
   vmk_free_id_list and vmk_free_string. */
VMK_SDK_API vmk_error_type vmk_create_gallery(vmk_context_struct* context, vmk_gallery_struct** gallery);
/* Files a copy of the face; the caller keeps its face. */
VMK_SDK_API vmk_error_type vmk_add_face(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                        vmk_face_struct* face, int32_t subject_id, int32_t face_id);
VMK_SDK_API vmk_error_type vmk_remove_face(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                           int32_t face_id);
VMK_SDK_API vmk_error_type vmk_remove_subject(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                              int32_t subject_id);
/* The faces of subject_id_2 join subject_id_1; equal ids change nothing. */
VMK_SDK_API vmk_error_type vmk_merge_subjects(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                              int32_t subject_id_1, int32_t subject_id_2);
VMK_SDK_API vmk_error_type vmk_change_face_subject_id(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                                      int32_t face_id, int32_t new_subject_id);
VMK_SDK_API vmk_error_type vmk_change_subject_id(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                                 int32_t old_subject_id, int32_t new_subject_id);
/* Marks two subjects as different people, or clears such marks. */
VMK_SDK_API vmk_error_type vmk_set_subject_diff(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                                int32_t subject_id_1, int32_t subject_id_2);
VMK_SDK_API vmk_error_type vmk_clear_subject_diff(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                                  int32_t subject_id_1, int32_t subject_id_2);
VMK_SDK_API vmk_error_type vmk_clear_all_subject_diffs(vmk_context_struct* context, vmk_gallery_struct** gallery);
VMK_SDK_API vmk_error_type vmk_set_subject_string(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                                  int32_t subject_id, const char* string);
VMK_SDK_API vmk_error_type vmk_set_gallery_string(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                                  const char* string);
VMK_SDK_API vmk_error_type vmk_get_num_faces(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                             int32_t* num_faces);
/* In the order of adding. */
VMK_SDK_API vmk_error_type vmk_get_face_id_list(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                                vmk_id_list_type* face_id_list);
/* A reference to the face inside the gallery, valid while the face stays there; released with
   vmk_release_face_reference. */
VMK_SDK_API vmk_error_type vmk_get_face_reference(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                                  int32_t face_id, vmk_face_struct*** face_reference);
VMK_SDK_API vmk_error_type vmk_get_face_subject_id(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                                   int32_t face_id, int32_t* subject_id);
VMK_SDK_API vmk_error_type vmk_get_subject_id_list(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                                   vmk_id_list_type* subject_id_list);
VMK_SDK_API vmk_error_type vmk_get_face_id_list_for_subject(vmk_context_struct* context,
                                                            vmk_gallery_struct* gallery, int32_t subject_id,
                                                            vmk_id_list_type* face_id_list);
VMK_SDK_API vmk_error_type vmk_get_subject_string(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                                  int32_t subject_id, vmk_string_type* string);
VMK_SDK_API vmk_error_type vmk_get_gallery_string(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                                  vmk_string_type* string);
VMK_SDK_API vmk_error_type vmk_get_subject_diffs(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                                 int32_t subject_id, vmk_id_list_type* subject_id_list);

/* Similarity matrices: scores between the faces of a query and a target gallery, or a gallery's self
   matrix. Scores handed out by these calls read 100.0 for a face or subject against itself, -100.0 for
   subjects marked different or no match, -500.0 where nothing could be compared; thresholds are compared
   with the scores before that replacement (30.0, -30.0, -31.0). A matrix refers to its galleries, which
   must outlive it. */
VMK_SDK_API vmk_error_type vmk_compare_galleries(vmk_context_struct* context, vmk_gallery_struct* query_gallery,
                                                 vmk_gallery_struct* target_gallery,
                                                 vmk_similarity_matrix_struct** similarity_matrix);
VMK_SDK_API vmk_error_type vmk_update_similarity_scores(vmk_context_struct* context,
                                                        vmk_similarity_matrix_struct** similarity_matrix);
/* The gallery's own matrix, brought up to date; released with vmk_release_similarity_matrix_reference. */
VMK_SDK_API vmk_error_type vmk_get_self_similarity_matrix_reference(
    vmk_context_struct* context, vmk_gallery_struct* gallery,
    vmk_similarity_matrix_struct*** similarity_matrix_reference);
/* Two distinct destinations; released with vmk_release_gallery_reference. */
VMK_SDK_API vmk_error_type vmk_get_gallery_references(vmk_context_struct* context,
                                                      vmk_similarity_matrix_struct* similarity_matrix,
                                                      vmk_gallery_struct*** query_gallery_reference,
                                                      vmk_gallery_struct*** target_gallery_reference);
VMK_SDK_API vmk_error_type vmk_get_face_similarity_score(vmk_context_struct* context,
                                                         vmk_similarity_matrix_struct* similarity_matrix,
                                                         int32_t query_face_id, int32_t target_face_id,
                                                         float* score);
/* The mean over every comparable pair of the two subjects' faces. */
VMK_SDK_API vmk_error_type vmk_get_subject_similarity_score(vmk_context_struct* context,
                                                            vmk_similarity_matrix_struct* similarity_matrix,
                                                            int32_t query_subject_id, int32_t target_subject_id,
                                                            float* score);
/* Target subjects best first, at most max_list_length, ending before the first score below threshold. */
VMK_SDK_API vmk_error_type vmk_get_ranked_subject_list(vmk_context_struct* context,
                                                       vmk_similarity_matrix_struct* similarity_matrix,
                                                       int32_t subject_id, int32_t max_list_length,
                                                       float threshold, vmk_score_list_type* score_list);
/* One target subject per query (id -1 for none); with queries_are_unique no target serves two queries. */
VMK_SDK_API vmk_error_type vmk_get_best_matching_subjects(vmk_context_struct* context,
                                                          vmk_similarity_matrix_struct* similarity_matrix,
                                                          vmk_id_list_type query_subject_ids,
                                                          int32_t queries_are_unique,
                                                          vmk_score_list_type* score_list);
VMK_SDK_API vmk_error_type vmk_get_best_matching_subjects_for_clusters(
    vmk_context_struct* context, vmk_similarity_matrix_struct* similarity_matrix,
    vmk_cluster_list_type query_clusters, int32_t queries_are_unique, vmk_score_list_type* score_list);
VMK_SDK_API vmk_error_type vmk_get_representative_faces_for_subjects(vmk_context_struct* context,
                                                                     vmk_gallery_struct* gallery,
                                                                     int32_t num_representative_faces,
                                                                     vmk_id_list_type* face_id_list);
/* Removes every face that is not among its subject's representatives. */
VMK_SDK_API vmk_error_type vmk_trim_subjects_to_representative_faces(vmk_context_struct* context,
                                                                     vmk_gallery_struct** gallery,
                                                                     int32_t num_representative_faces);
/* Clusters of subject ids proposed to be one person: aggressiveness 0 keeps every subject alone, 1 to 10
   join more and more; subjects marked different never share a cluster. A null cluster_list returns 11 before
   the context is looked at; the list reads num_clusters -1 until the call succeeds. Released with
   vmk_free_cluster_list. */
VMK_SDK_API vmk_error_type vmk_cluster_gallery(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                               int32_t clustering_aggressiveness,
                                               vmk_cluster_list_type* cluster_list);
VMK_SDK_API vmk_error_type vmk_enable_transitive_matching(vmk_context_struct* context,
                                                          vmk_similarity_matrix_struct** similarity_matrix);
VMK_SDK_API vmk_error_type vmk_disable_transitive_matching(vmk_context_struct* context,
                                                           vmk_similarity_matrix_struct** similarity_matrix);
VMK_SDK_API vmk_error_type vmk_is_transitive_matching_enabled(vmk_context_struct* context,
                                                              vmk_similarity_matrix_struct* similarity_matrix,
                                                              int32_t* enabled);

/* Gallery groups: several galleries clustered together in two levels. The group owns its galleries; its
   scores are handed out as the library keeps them (30.0 for the query subject and the subjects of a
   straggler cluster). Calls with an output test its address before anything else (11) and set it to its
   empty form (-1, null arrays, a null reference) first. */
VMK_SDK_API vmk_error_type vmk_create_gallery_group(vmk_context_struct* context,
                                                    vmk_gallery_group_struct** gallery_group);
/* On success the group owns the gallery and the handle behind gallery becomes null; on failure both stay
   as they were. */
VMK_SDK_API vmk_error_type vmk_move_gallery_to_gallery_group(vmk_context_struct* context,
                                                             vmk_gallery_group_struct** gallery_group,
                                                             vmk_gallery_struct** gallery, int32_t gallery_id);
/* Destroys the member; references to it must not be used afterwards. */
VMK_SDK_API vmk_error_type vmk_remove_gallery_from_gallery_group(vmk_context_struct* context,
                                                                 vmk_gallery_group_struct** gallery_group,
                                                                 int32_t gallery_id);
VMK_SDK_API vmk_error_type vmk_set_subject_diff_in_gallery_group(vmk_context_struct* context,
                                                                 vmk_gallery_group_struct** gallery_group,
                                                                 int32_t subject_id_1, int32_t subject_id_2);
VMK_SDK_API vmk_error_type vmk_clear_subject_diff_in_gallery_group(vmk_context_struct* context,
                                                                   vmk_gallery_group_struct** gallery_group,
                                                                   int32_t subject_id_1, int32_t subject_id_2);
VMK_SDK_API vmk_error_type vmk_clear_all_subject_diffs_in_gallery_group(vmk_context_struct* context,
                                                                        vmk_gallery_group_struct** gallery_group);
/* 1 and above. */
VMK_SDK_API vmk_error_type vmk_set_num_representative_faces(vmk_context_struct* context,
                                                            vmk_gallery_group_struct** gallery_group,
                                                            int32_t num_representative_faces);
/* 0 and above. */
VMK_SDK_API vmk_error_type vmk_set_straggler_cutoff(vmk_context_struct* context,
                                                    vmk_gallery_group_struct** gallery_group,
                                                    int32_t straggler_cutoff);
/* 0 to 10. */
VMK_SDK_API vmk_error_type vmk_set_level_1_clustering_aggressiveness(vmk_context_struct* context,
                                                                     vmk_gallery_group_struct** gallery_group,
                                                                     int32_t clustering_aggressiveness);
/* Clusters of subject ids across the member galleries (0 to 10); a group of one gallery clusters as that
   gallery does. No cluster is empty. Released with vmk_free_cluster_list. */
VMK_SDK_API vmk_error_type vmk_cluster_gallery_group(vmk_context_struct* context,
                                                     vmk_gallery_group_struct** gallery_group,
                                                     int32_t clustering_aggressiveness,
                                                     vmk_cluster_list_type* cluster_list);
VMK_SDK_API vmk_error_type vmk_get_num_galleries_in_gallery_group(vmk_context_struct* context,
                                                                  vmk_gallery_group_struct* gallery_group,
                                                                  int32_t* num_galleries);
/* In the order the galleries were moved in. */
VMK_SDK_API vmk_error_type vmk_get_gallery_id_list_from_gallery_group(vmk_context_struct* context,
                                                                      vmk_gallery_group_struct* gallery_group,
                                                                      vmk_id_list_type* gallery_id_list);
/* The member stays in the group; released with vmk_release_gallery_reference. */
VMK_SDK_API vmk_error_type vmk_get_gallery_reference_from_gallery_group(vmk_context_struct* context,
                                                                        vmk_gallery_group_struct* gallery_group,
                                                                        int32_t gallery_id,
                                                                        vmk_gallery_struct*** gallery_reference);
VMK_SDK_API vmk_error_type vmk_get_subject_diffs_from_gallery_group(vmk_context_struct* context,
                                                                    vmk_gallery_group_struct* gallery_group,
                                                                    int32_t subject_id,
                                                                    vmk_id_list_type* subject_id_list);
/* Pair k is (list 1 id k, list 2 id k), the smaller id in list 1. */
VMK_SDK_API vmk_error_type vmk_get_subject_diff_pairs_from_gallery_group(vmk_context_struct* context,
                                                                         vmk_gallery_group_struct* gallery_group,
                                                                         vmk_id_list_type* subject_id_list_1,
                                                                         vmk_id_list_type* subject_id_list_2);
VMK_SDK_API vmk_error_type vmk_get_num_representative_faces(vmk_context_struct* context,
                                                            vmk_gallery_group_struct* gallery_group,
                                                            int32_t* num_representative_faces);
VMK_SDK_API vmk_error_type vmk_get_straggler_cutoff(vmk_context_struct* context,
                                                    vmk_gallery_group_struct* gallery_group,
                                                    int32_t* straggler_cutoff);
/* The query subject first at 30.0; may hold max_list_length + 1 entries, or a whole straggler cluster. */
VMK_SDK_API vmk_error_type vmk_get_ranked_subject_list_from_gallery_group(vmk_context_struct* context,
                                                                          vmk_gallery_group_struct* gallery_group,
                                                                          int32_t subject_id, int32_t max_list_length,
                                                                          float threshold,
                                                                          vmk_score_list_type* score_list);
/* Destroys the group together with every gallery in it; a null handle does nothing. */
VMK_SDK_API void vmk_free_gallery_group(vmk_gallery_group_struct* gallery_group);

/* Flat data: faces, face lists, galleries, similarity matrices and gallery groups as bytes that callers
   store and hand back later (a stored format), and the files of galleries, matrices and groups, which hold
   exactly the bytes their flatten calls give. Flat data goes back to vmk_free_flat_data; what an unflatten
   or read call builds goes back to the object's own release (a matrix's two galleries included, which
   must outlive it). Corrupt stored data gives 86 (face), 87 (gallery), 88 (matrix) or 89 (group). A null
   file name gives 13 before any file is touched. */
/* length bytes from malloc, their content left to the caller; null data for length 0. */
VMK_SDK_API vmk_error_type vmk_create_flat_data(int32_t length, vmk_flat_data_type* flat_data);
VMK_SDK_API vmk_error_type vmk_flatten_face(vmk_context_struct* context, vmk_face_struct* face,
                                            vmk_flat_data_type* flat_data);
VMK_SDK_API vmk_error_type vmk_unflatten_face(vmk_context_struct* context, vmk_flat_data_type flat_data,
                                              vmk_face_struct** face);
/* A null flat_data returns 11 before the context is looked at; it reads length 0 until the call succeeds. */
VMK_SDK_API vmk_error_type vmk_flatten_face_list(vmk_context_struct* context, vmk_face_list_type face_list,
                                                 vmk_flat_data_type* flat_data);
/* A null face_list returns 11 before the context is looked at; it reads length 0 until the call succeeds. */
VMK_SDK_API vmk_error_type vmk_unflatten_face_list(vmk_context_struct* context, vmk_flat_data_type flat_data,
                                                   vmk_face_list_type* face_list);
/* Needs a context with tracking. A null flat_data returns 11 before the context is looked at; it reads
   length 0 until the call succeeds. Faces are stored once, in their tracks. */
VMK_SDK_API vmk_error_type vmk_flatten_track_list(vmk_context_struct* context, vmk_track_list_type track_list,
                                                  vmk_flat_data_type* flat_data);
/* Needs a context with tracking. A null track_list returns 11 before the context is looked at; it reads
   num_tracks -1 until the call succeeds. The per-frame lists point at the tracks' faces. Stored counts
   that do not match the faces give 80. */
VMK_SDK_API vmk_error_type vmk_unflatten_track_list(vmk_context_struct* context, vmk_flat_data_type flat_data,
                                                    vmk_track_list_type* track_list);
VMK_SDK_API vmk_error_type vmk_flatten_gallery(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                               vmk_flat_data_type* flat_data);
VMK_SDK_API vmk_error_type vmk_unflatten_gallery(vmk_context_struct* context, vmk_flat_data_type flat_data,
                                                 vmk_gallery_struct** gallery);
/* With both galleries; a gallery's self matrix is flattened with its gallery instead (113). */
VMK_SDK_API vmk_error_type vmk_flatten_similarity_matrix(vmk_context_struct* context,
                                                         vmk_similarity_matrix_struct* similarity_matrix,
                                                         vmk_flat_data_type* flat_data);
VMK_SDK_API vmk_error_type vmk_unflatten_similarity_matrix(vmk_context_struct* context, vmk_flat_data_type flat_data,
                                                           vmk_gallery_struct** query_gallery,
                                                           vmk_gallery_struct** target_gallery,
                                                           vmk_similarity_matrix_struct** similarity_matrix);
VMK_SDK_API vmk_error_type vmk_flatten_gallery_group(vmk_context_struct* context,
                                                     vmk_gallery_group_struct* gallery_group,
                                                     vmk_flat_data_type* flat_data);
VMK_SDK_API vmk_error_type vmk_unflatten_gallery_group(vmk_context_struct* context, vmk_flat_data_type flat_data,
                                                       vmk_gallery_group_struct** gallery_group);
/* The first length bytes as they are; a file that exists is emptied first. */
VMK_SDK_API vmk_error_type vmk_write_flat_data(vmk_context_struct* context, const char* file_name,
                                               vmk_flat_data_type flat_data);
/* The whole file; an empty file reads as length 0. */
VMK_SDK_API vmk_error_type vmk_read_flat_data(vmk_context_struct* context, const char* file_name,
                                              vmk_flat_data_type* flat_data);
VMK_SDK_API vmk_error_type vmk_write_gallery(vmk_context_struct* context, const char* file_name,
                                             vmk_gallery_struct* gallery);
VMK_SDK_API vmk_error_type vmk_read_gallery(vmk_context_struct* context, const char* file_name,
                                            vmk_gallery_struct** gallery);
VMK_SDK_API vmk_error_type vmk_write_similarity_matrix(vmk_context_struct* context, const char* file_name,
                                                       vmk_similarity_matrix_struct* similarity_matrix);
VMK_SDK_API vmk_error_type vmk_read_similarity_matrix(vmk_context_struct* context, const char* file_name,
                                                      vmk_gallery_struct** query_gallery,
                                                      vmk_gallery_struct** target_gallery,
                                                      vmk_similarity_matrix_struct** similarity_matrix);
VMK_SDK_API vmk_error_type vmk_write_gallery_group(vmk_context_struct* context, const char* file_name,
                                                   vmk_gallery_group_struct* gallery_group);
VMK_SDK_API vmk_error_type vmk_read_gallery_group(vmk_context_struct* context, const char* file_name,
                                                  vmk_gallery_group_struct** gallery_group);

/* File readers and writers: one file kept open for raw bytes and gallery groups in sequence; a reader
   takes them back in the writer's order (nothing marks where one item ends). A group is written as the
   bytes of vmk_flatten_gallery_group. A null handle or buffer gives 11, a null file name 13, a negative
   length 83; reading past the end gives 91. A failed raw read or write moves the position by the bytes
   actually transferred. */
VMK_SDK_API vmk_error_type vmk_open_file_reader(const char* file_name, vmk_file_reader_struct** reader);
/* Creates the file, or empties it when it exists. */
VMK_SDK_API vmk_error_type vmk_open_file_writer(const char* file_name, vmk_file_writer_struct** writer);
VMK_SDK_API vmk_error_type vmk_raw_read(vmk_file_reader_struct* reader, void* buffer, int32_t length);
VMK_SDK_API vmk_error_type vmk_raw_write(vmk_file_writer_struct* writer, const void* buffer, int32_t length);
VMK_SDK_API vmk_error_type vmk_read_gallery_group_from_reader(vmk_context_struct* context,
                                                              vmk_file_reader_struct* reader,
                                                              vmk_gallery_group_struct** gallery_group);
VMK_SDK_API vmk_error_type vmk_write_gallery_group_to_writer(vmk_context_struct* context,
                                                             vmk_file_writer_struct* writer,
                                                             vmk_gallery_group_struct* gallery_group);
/* Close the file and release the handle; a null handle does nothing. */
VMK_SDK_API void vmk_close_file_reader(vmk_file_reader_struct* reader);
VMK_SDK_API void vmk_close_file_writer(vmk_file_writer_struct* writer);

/* ---- Images ---- */

/* A new image handle holding a copy of the pixels (colour spaces 1 to 3 are converted to 4); released with
   vmk_free_image. */
VMK_SDK_API vmk_error_type vmk_create_image(vmk_raw_image_type raw_image, vmk_image_struct** image);
/* A new raw image of the picture (space 0 for grey, 4 for colour); the caller frees it with
   vmk_raw_image_free. On failure its data is null. */
VMK_SDK_API vmk_error_type vmk_image_to_raw_image(vmk_image_struct* image, vmk_raw_image_type* raw_image);
/* The size level 13.288 log10(num_pixels x 2.69 / 32): 4 more for each doubling; 0 pixels give -infinity. */
VMK_SDK_API vmk_error_type vmk_get_size_from_pixels(int32_t num_pixels, float* result);

/* ---- Faces ----
 * Calls that change a face take the address of a variable holding its handle (or a face reference). */

/* Position (corrected for yaw), size and pose of the face's current detection: its tracked one inside a
   track, else its own. */
VMK_SDK_API vmk_error_type vmk_get_face_attributes(vmk_face_struct* face,
                                                   vmk_face_attributes_type* attributes);
/* Released with vmk_free_landmark_list. */
VMK_SDK_API vmk_error_type vmk_get_face_landmarks(vmk_face_struct* face,
                                                  vmk_landmark_list_type* landmark_list);
/* Style 0 or 1; released with vmk_free_polygon. */
VMK_SDK_API vmk_error_type vmk_get_face_boundary(vmk_face_struct* face, int32_t bounding_box_style,
                                                 vmk_polygon_type* polygon);
VMK_SDK_API vmk_error_type vmk_remove_face_landmarks(vmk_context_struct* context, vmk_face_struct** face);
/* Cuts a 60-pixel-high upright thumbnail unless the face has one. */
VMK_SDK_API vmk_error_type vmk_extract_face_thumbnail(vmk_context_struct* context, vmk_image_struct* image,
                                                      vmk_face_struct** face);
/* A new raw image the caller frees with vmk_raw_image_free; 85 when the face has no thumbnail. */
VMK_SDK_API vmk_error_type vmk_get_face_thumbnail(vmk_context_struct* context, vmk_face_struct* face,
                                                  vmk_raw_image_type* raw_image);
VMK_SDK_API vmk_error_type vmk_remove_face_thumbnail(vmk_context_struct* context, vmk_face_struct** face);
/* Released with vmk_free_string. */
VMK_SDK_API vmk_error_type vmk_get_face_string(vmk_context_struct* context, vmk_face_struct* face,
                                               vmk_string_type* string);
VMK_SDK_API vmk_error_type vmk_set_face_string(vmk_context_struct* context, vmk_face_struct** face,
                                               const char* string);
/* The face's region enlarged by 1 + padding (above -1), upright when rotate is not 0, scaled to width or to
   height (at most one of them at least 1; -1 or 0 for neither); a new raw image in the image's colour
   space that the caller frees with vmk_raw_image_free. */
VMK_SDK_API vmk_error_type vmk_crop_face_from_image(vmk_context_struct* context, vmk_image_struct* image,
                                                    vmk_face_struct* face, int32_t width, int32_t height,
                                                    float padding, int32_t rotate,
                                                    vmk_raw_image_type* raw_image);

/* ---- Templates ---- */

/* 1 when the face's landmarks and pose let the context's extractor make templates, else 0. */
VMK_SDK_API vmk_error_type vmk_is_template_extractable(vmk_context_struct* context, vmk_face_struct* face,
                                                       int32_t* result);
/* Templates of the context's recognizer into the face (kept when it already holds that type's); a face
   that cannot give templates ends with none. 118 for a face inside a gallery. */
VMK_SDK_API vmk_error_type vmk_extract_face_template(vmk_context_struct* context, vmk_image_struct* image,
                                                     vmk_face_struct** face);
VMK_SDK_API vmk_error_type vmk_remove_face_template(vmk_context_struct* context, vmk_face_struct** face);
/* 1 when the face holds templates of the context's recognizer type, else 0. */
VMK_SDK_API vmk_error_type vmk_face_has_template(vmk_context_struct* context, vmk_face_struct* face,
                                                 int32_t* result);

/* ---- Detection ----
 * Every face list or results list filled here holds new faces the caller owns (vmk_free_face_list,
 * vmk_free_image_results_list); before a call fills one it reads length -1 and a null array, and it is left
 * so on failure. */

/* Serial contexts: the faces of one image, in the detector's order. */
VMK_SDK_API vmk_error_type vmk_detect_faces(vmk_context_struct* context, vmk_image_struct* image,
                                            vmk_face_list_type* faces);
/* Serial contexts with landmarks: adds landmarks to the face in place; 119 when it has some. */
VMK_SDK_API vmk_error_type vmk_detect_face_landmarks(vmk_context_struct* context, vmk_image_struct* image,
                                                     vmk_face_struct** face);
/* Batch contexts: queues the image (waiting while the queue is full); the handle may be freed at once. The
   first image queued is frame 0. A failure on a worker (120 for a callback that returned non-zero) is
   reported by the next call that queues or waits. */
VMK_SDK_API vmk_error_type vmk_add_image_to_detection_queue(vmk_context_struct* context,
                                                            vmk_image_struct* image);
/* Batch contexts without tracking: waits for the queue, then one entry per image queued since the last
   call, in queue order. */
VMK_SDK_API vmk_error_type vmk_get_detection_results(vmk_context_struct* context,
                                                     vmk_image_results_list_type* results);
/* Batch contexts with tracking: the latest tracked frame's faces and number (-1 before any); no wait. */
VMK_SDK_API vmk_error_type vmk_get_latest_frame_results(vmk_context_struct* context,
                                                        vmk_face_list_type* faces, int32_t* frame_number);

/* ---- Tracks ---- */

/* Closes every open track (a batch context first waits for its queue). */
VMK_SDK_API vmk_error_type vmk_finalize_tracks(vmk_context_struct* context);
/* The tracks completed since the last call; released with vmk_free_track_list. 30 when the context
   discards completed tracks. */
VMK_SDK_API vmk_error_type vmk_get_completed_tracks(vmk_context_struct* context,
                                                    vmk_track_list_type* track_list);
/* At most max_num_faces faces of the track that can give templates, spread over its frames, in frame
   order; released with vmk_free_face_list. */
VMK_SDK_API vmk_error_type vmk_get_dispersed_faces_from_track(vmk_context_struct* context,
                                                               vmk_track_type track, int32_t max_num_faces,
                                                               vmk_face_list_type* faces);
/* The same for every track, as positions in the list (frame, face index in faces_per_frame, track index),
   sorted by frame then face index; released with vmk_free_dispersed_results. */
VMK_SDK_API vmk_error_type vmk_get_dispersed_faces_from_track_list(vmk_context_struct* context,
                                                                    vmk_track_list_type track_list,
                                                                    int32_t max_num_faces_per_track,
                                                                    vmk_dispersed_results_type* results);

/* ---- Inspection ---- */

/* Writes the faces of the image results as an XML document; source_names holds one name per image result.
   An unwritable file gives 92 or 90 and leaves no file. */
VMK_SDK_API vmk_error_type vmk_private_faces_to_xml_file(vmk_context_struct* context, const char* file_name,
                                                         const char** source_names,
                                                         vmk_image_results_list_type image_results);
/* As above with only the face at face_indices[i] of image i (none for a negative index); one index per
   image result. */
VMK_SDK_API vmk_error_type vmk_private_faces_to_xml_file_by_index(vmk_context_struct* context,
                                                                  const char* file_name,
                                                                  const char** source_names,
                                                                  vmk_image_results_list_type image_results,
                                                                  int32_t* face_indices);
VMK_SDK_API vmk_error_type vmk_private_get_num_templates(vmk_context_struct* context, vmk_face_struct* face,
                                                         int32_t* num_templates);
/* vmk_get_face_attributes with the detection's own position, not corrected for yaw. */
VMK_SDK_API vmk_error_type vmk_get_unshifted_face_attributes(vmk_face_struct* face,
                                                             vmk_face_attributes_type* attributes);

#ifdef __cplusplus
}
#endif

#endif /* VMK_SDK_H */
