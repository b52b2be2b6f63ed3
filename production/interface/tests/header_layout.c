/* Prints the size and field offsets of every record of the public header, and runs set-up, context
 * creation and teardown through the library. Compiled as C99, as C11 and as C++, the figures must agree. */
#include <stddef.h>
#include <stdio.h>

#include "vmk_sdk.h"

/* The # operator prints the type's name as written in the call, so a line names its record and the
   outputs of two builds can be compared as text. The cast makes the argument match %u whatever
   type size_t is. */
#define SIZE(type) printf("sizeof %s %u\n", #type, (unsigned)sizeof(type))
/* Offsets are printed besides sizes because two fields of equal size could change places without
   changing the sizeof line. */
#define FIELD(type, field) printf("offsetof %s %s %u\n", #type, #field, (unsigned)offsetof(type, field))

/* Returns 0 or the number of the first step that failed, which main passes on as the exit status.
   A failure returns at once, so the steps after it, teardown included, do not run. */
static int run_life_cycle(void) {
    vmk_context_struct* context = NULL;
    vmk_settings_type settings = vmk_get_default_settings();
    vmk_settings_type back;
    /* The folder name is relative, so the program has to be started from the directory that
       contains "models". */
    if (vmk_initialize_sdk("models") != 0) return 1;
    if (vmk_initialize_context(settings, &context) != 0 || context == NULL) return 2;
    /* Reads the settings back out of the context. The 100 comes from vmk_get_default_settings and
       was not changed here, so it shows that the record kept its layout on the way into the
       library and back. */
    if (vmk_get_settings(context, &back) != 0 || back.max_size != 100) return 3;
    /* The context is closed before the SDK, the reverse of the order in which they were opened. */
    if (vmk_finalize_context(context) != 0) return 4;
    if (vmk_finalize_sdk() != 0) return 5;
    return 0;
}

/* The list is kept by hand: a field added to the public header shows up by name only after a FIELD
   line is added here. The order of the lines matters as well, since outputs are compared between
   builds. */
int main(void) {
    SIZE(vmk_coordinate_type);
    FIELD(vmk_coordinate_type, x);
    FIELD(vmk_coordinate_type, y);
    SIZE(vmk_face_attributes_type);
    /* The position is a record inside this one. Only where it starts is printed; its inner layout
       is covered by the lines for vmk_coordinate_type. */
    FIELD(vmk_face_attributes_type, position);
    FIELD(vmk_face_attributes_type, width);
    FIELD(vmk_face_attributes_type, height);
    FIELD(vmk_face_attributes_type, yaw);
    FIELD(vmk_face_attributes_type, pitch);
    FIELD(vmk_face_attributes_type, roll);
    FIELD(vmk_face_attributes_type, size);
    FIELD(vmk_face_attributes_type, confidence);
    FIELD(vmk_face_attributes_type, num_landmarks);
    FIELD(vmk_face_attributes_type, has_thumbnail);
    FIELD(vmk_face_attributes_type, frame_number);
    FIELD(vmk_face_attributes_type, track_id);
    FIELD(vmk_face_attributes_type, confidence_level);
    SIZE(vmk_string_type);
    FIELD(vmk_string_type, length);
    /* A pointer behind a length, so its offset depends on how the platform aligns pointers. The
       other length-and-pointer lists below are alike in this. */
    FIELD(vmk_string_type, chars);
    SIZE(vmk_id_list_type);
    FIELD(vmk_id_list_type, length);
    FIELD(vmk_id_list_type, ids);
    SIZE(vmk_score_list_type);
    FIELD(vmk_score_list_type, length);
    FIELD(vmk_score_list_type, scores);
    FIELD(vmk_score_list_type, ids);
    SIZE(vmk_landmark_type);
    FIELD(vmk_landmark_type, category);
    FIELD(vmk_landmark_type, position);
    SIZE(vmk_landmark_list_type);
    FIELD(vmk_landmark_list_type, length);
    FIELD(vmk_landmark_list_type, landmarks);
    SIZE(vmk_polygon_type);
    FIELD(vmk_polygon_type, num_vertices);
    FIELD(vmk_polygon_type, vertices);
    SIZE(vmk_face_list_type);
    FIELD(vmk_face_list_type, length);
    FIELD(vmk_face_list_type, faces);
    /* The source name is held by value, so a change to vmk_string_type also shows in the size of
       this record and of those that contain it. */
    FIELD(vmk_face_list_type, source_name);
    SIZE(vmk_cluster_list_type);
    FIELD(vmk_cluster_list_type, num_clusters);
    FIELD(vmk_cluster_list_type, clusters);
    SIZE(vmk_image_results_list_type);
    FIELD(vmk_image_results_list_type, length);
    FIELD(vmk_image_results_list_type, results);
    SIZE(vmk_track_summary_type);
    FIELD(vmk_track_summary_type, track_id);
    FIELD(vmk_track_summary_type, start_frame_number);
    FIELD(vmk_track_summary_type, stop_frame_number);
    FIELD(vmk_track_summary_type, start_position_x);
    FIELD(vmk_track_summary_type, start_position_y);
    FIELD(vmk_track_summary_type, stop_position_x);
    FIELD(vmk_track_summary_type, stop_position_y);
    FIELD(vmk_track_summary_type, min_dim_width);
    FIELD(vmk_track_summary_type, min_dim_height);
    FIELD(vmk_track_summary_type, max_dim_width);
    FIELD(vmk_track_summary_type, max_dim_height);
    FIELD(vmk_track_summary_type, avg_dim_width);
    FIELD(vmk_track_summary_type, avg_dim_height);
    FIELD(vmk_track_summary_type, min_confidence);
    FIELD(vmk_track_summary_type, max_confidence);
    FIELD(vmk_track_summary_type, avg_confidence);
    SIZE(vmk_visual_instance_type);
    FIELD(vmk_visual_instance_type, frame_number);
    /* The image record is embedded too, so a change in its size appears in the sizeof line above. */
    FIELD(vmk_visual_instance_type, image);
    SIZE(vmk_track_type);
    /* The summary and the face list are both stored inside the track, which makes the later
       offsets depend on the layouts of those two records. */
    FIELD(vmk_track_type, summary);
    FIELD(vmk_track_type, tracked_faces);
    FIELD(vmk_track_type, num_visual_instances);
    FIELD(vmk_track_type, visual_instances);
    SIZE(vmk_track_list_type);
    FIELD(vmk_track_list_type, num_tracks);
    FIELD(vmk_track_list_type, tracks);
    FIELD(vmk_track_list_type, source_name);
    FIELD(vmk_track_list_type, start_frame);
    FIELD(vmk_track_list_type, num_frames);
    FIELD(vmk_track_list_type, faces_per_frame);
    SIZE(vmk_dispersed_results_type);
    FIELD(vmk_dispersed_results_type, length);
    FIELD(vmk_dispersed_results_type, frame_numbers);
    FIELD(vmk_dispersed_results_type, face_indices);
    FIELD(vmk_dispersed_results_type, track_indices);
    SIZE(vmk_flat_data_type);
    FIELD(vmk_flat_data_type, length);
    FIELD(vmk_flat_data_type, data);
    /* This record is passed to the library and returned from it by value, as run_life_cycle does.
       Caller and library must agree on each offset, or a setting would be read from the wrong
       place. */
    SIZE(vmk_settings_type);
    FIELD(vmk_settings_type, detection_enabled);
    FIELD(vmk_settings_type, min_size);
    FIELD(vmk_settings_type, max_size);
    FIELD(vmk_settings_type, adaptive_min_size);
    FIELD(vmk_settings_type, adaptive_max_size);
    FIELD(vmk_settings_type, detection_threshold);
    FIELD(vmk_settings_type, use_search_region);
    FIELD(vmk_settings_type, search_region_min_x);
    FIELD(vmk_settings_type, search_region_min_y);
    FIELD(vmk_settings_type, search_region_max_x);
    FIELD(vmk_settings_type, search_region_max_y);
    FIELD(vmk_settings_type, use_serial_face_detection);
    FIELD(vmk_settings_type, num_detection_threads);
    FIELD(vmk_settings_type, image_queue_size);
    FIELD(vmk_settings_type, search_pruning_aggressiveness);
    FIELD(vmk_settings_type, detect_best_face_only);
    FIELD(vmk_settings_type, extract_thumbnails);
    /* The callback sits between plain settings, so the offsets after it also depend on the size
       and alignment of a pointer. */
    FIELD(vmk_settings_type, results_callback);
    FIELD(vmk_settings_type, landmarks_enabled);
    FIELD(vmk_settings_type, landmark_range);
    FIELD(vmk_settings_type, manual_landmarks);
    FIELD(vmk_settings_type, tracking_enabled);
    FIELD(vmk_settings_type, tracking_cutoff);
    FIELD(vmk_settings_type, num_visual_instances);
    FIELD(vmk_settings_type, discard_completed_tracks);
    FIELD(vmk_settings_type, use_shot_boundary_detection);
    FIELD(vmk_settings_type, shot_boundary_threshold);
    FIELD(vmk_settings_type, extraction_enabled);
    FIELD(vmk_settings_type, comparison_enabled);
    FIELD(vmk_settings_type, recognizer);
    FIELD(vmk_settings_type, num_comparison_threads);
    FIELD(vmk_settings_type, automatic_extraction);
    FIELD(vmk_settings_type, automatic_thumbnail_extraction);
    /* Runs last, so the figures have already been printed when a step of the life cycle fails, and
       the exit status then reports that step. */
    return run_life_cycle();
}
