// Galleries, similarity and matching calls of the C interface.

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "core/detection/object.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/recognizer.hpp"
#include "core/recognition/similarity_matrix.hpp"
#include "recognition_objects.hpp"
#include "shared_internals.hpp"

namespace {

// Gives C callers galleries of faces, the similarity matrices built on them, and the ranking,
// matching and clustering calls that use both. A call checks its context and handles, clears its
// result where an empty value exists, asks the Gallery or Similarity_Matrix, and puts the answer
// into a C value or struct. A self matrix lives in its gallery, whereas vmk_compare_galleries
// makes a separate matrix over two galleries. Scores are updated when galleries are compared, on
// explicit request, for a self matrix reference and before representative faces are chosen; the
// score and ranking calls contain no update step of their own.
context_requirements_t const comparison{.comparison = true};

// The changing shape: the context, the address of the caller's handle variable, the handle behind it.
Gallery& changed_gallery(vmk_context_struct* context, vmk_gallery_struct** gallery) {
    check_context(context, comparison);
    check_destination(gallery);
    // Dereferences the address checked just above; with the two lines swapped, a null address
    // would be read through.
    check_gallery(*gallery);
    return *gallery_of(*gallery);
}

// The reading shape: the context and the handle; the destination is checked by the caller next.
Gallery& read_gallery(vmk_context_struct* context, vmk_gallery_struct* gallery) {
    check_context(context, comparison);
    check_gallery(gallery);
    return *gallery_of(gallery);
}

// Leaves the destination to its caller, as read_gallery does. The calls that use it clear their
// result only after it returns, so a refused context or matrix handle leaves the caller's result
// as it was.
Similarity_Matrix& read_matrix(vmk_context_struct* context, vmk_similarity_matrix_struct* matrix) {
    check_context(context, comparison);
    check_similarity_matrix(matrix);
    return *matrix_of(matrix);
}

// A count of 1 passes, while 0 and negative counts raise SDK_INVALID_MAX_NUM_FACES. Both callers
// run this before the self matrix is updated, so a bad count costs no comparison work.
void check_count_of_faces(int32_t count) {
    if (count < 1) {
        VMK_RAISE(SDK_INVALID_MAX_NUM_FACES);
    }
}

// The self matrix brought up to date, and the representatives of every subject in subject order.
Array<int> representative_faces(Gallery& gallery, int32_t count) {
    Similarity_Matrix& self = gallery.self_similarity_matrix();
    // The gallery may have changed since the last update. Without this step the representatives
    // could be chosen from scores that no longer match its faces.
    self.update_similarity_scores();
    return self.get_representative_objects(count);
}

} // namespace

extern "C" {

// Galleries.

VMK_SDK_API vmk_error_type vmk_create_gallery(vmk_context_struct* context, vmk_gallery_struct** gallery) {
    return call_boundary([&] {
        sdk_context_t* const c = check_context(context, comparison);
        check_destination(gallery);
        *gallery = gallery_handle(new Gallery(c->recognizer.get()));
    });
}

VMK_SDK_API vmk_error_type vmk_add_face(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                        vmk_face_struct* face, int32_t subject_id, int32_t face_id) {
    return call_boundary([&] {
        Gallery& g = changed_gallery(context, gallery);
        check_face(face);
        // The face goes in as an Object reference and the caller's handle stays set, unlike the
        // handle of a gallery moved into a group, which becomes null. Both ids are handed on as
        // given.
        g.add_object(*face_of(face), subject_id, face_id);
    });
}

VMK_SDK_API vmk_error_type vmk_remove_face(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                           int32_t face_id) {
    // What happens to an id that is not in the gallery is up to remove_object; this call checks
    // only the context and the handle, as do the other short editing calls below.
    return call_boundary([&] { changed_gallery(context, gallery).remove_object(face_id); });
}

VMK_SDK_API vmk_error_type vmk_remove_subject(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                              int32_t subject_id) {
    return call_boundary([&] { changed_gallery(context, gallery).remove_subject(subject_id); });
}

VMK_SDK_API vmk_error_type vmk_merge_subjects(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                              int32_t subject_id_1, int32_t subject_id_2) {
    return call_boundary(
        [&] { changed_gallery(context, gallery).merge_subjects(subject_id_1, subject_id_2); });
}

VMK_SDK_API vmk_error_type vmk_change_face_subject_id(vmk_context_struct* context,
                                                      vmk_gallery_struct** gallery, int32_t face_id,
                                                      int32_t new_subject_id) {
    // The first id names a face here, where vmk_change_subject_id takes a subject. Both are
    // int32_t, so the compiler cannot catch a mix-up.
    return call_boundary(
        [&] { changed_gallery(context, gallery).change_subject_id_for_object(face_id, new_subject_id); });
}

VMK_SDK_API vmk_error_type vmk_change_subject_id(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                                 int32_t old_subject_id, int32_t new_subject_id) {
    return call_boundary(
        [&] { changed_gallery(context, gallery).change_subject_id(old_subject_id, new_subject_id); });
}

VMK_SDK_API vmk_error_type vmk_set_subject_diff(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                                int32_t subject_id_1, int32_t subject_id_2) {
    return call_boundary(
        [&] { changed_gallery(context, gallery).set_subject_diff(subject_id_1, subject_id_2); });
}

VMK_SDK_API vmk_error_type vmk_clear_subject_diff(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                                  int32_t subject_id_1, int32_t subject_id_2) {
    return call_boundary(
        [&] { changed_gallery(context, gallery).clear_subject_diff(subject_id_1, subject_id_2); });
}

VMK_SDK_API vmk_error_type vmk_clear_all_subject_diffs(vmk_context_struct* context,
                                                       vmk_gallery_struct** gallery) {
    return call_boundary([&] { changed_gallery(context, gallery).clear_all_subject_diffs(); });
}

VMK_SDK_API vmk_error_type vmk_set_subject_string(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                                  int32_t subject_id, char const* string) {
    return call_boundary([&] {
        Gallery& g = changed_gallery(context, gallery);
        // Building a std::string from a null pointer is undefined, so null has to be refused
        // first. An empty string is a different case and passes.
        if (string == nullptr) {
            VMK_RAISE(SDK_NULL_STRING);
        }
        g.set_subject_string(subject_id, std::string(string));
    });
}

VMK_SDK_API vmk_error_type vmk_set_gallery_string(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                                  char const* string) {
    return call_boundary([&] {
        Gallery& g = changed_gallery(context, gallery);
        if (string == nullptr) {
            VMK_RAISE(SDK_NULL_STRING);
        }
        // Writes the gallery's public member directly, with no id and no setter in between. The
        // text is copied into a std::string, so the caller's buffer is not needed after the call.
        g.string = std::string(string);
    });
}

VMK_SDK_API vmk_error_type vmk_get_num_faces(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                             int32_t* num_faces) {
    return call_boundary([&] {
        Gallery& g = read_gallery(context, gallery);
        // With both arguments bad, the error of the gallery is the one reported, because this
        // check comes second.
        check_destination(num_faces);
        *num_faces = g.object_count();
    });
}

VMK_SDK_API vmk_error_type vmk_get_face_id_list(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                                vmk_id_list_type* face_id_list) {
    return call_boundary([&] {
        Gallery& g = read_gallery(context, gallery);
        check_destination(face_id_list);
        // Cleared before the query, so an exception from it leaves an empty list and not whatever
        // the caller's struct held.
        set_empty(*face_id_list);
        fill_id_list(g.get_object_id_list(), face_id_list);
    });
}

VMK_SDK_API vmk_error_type vmk_get_face_reference(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                                  int32_t face_id, vmk_face_struct*** face_reference) {
    return call_boundary([&] {
        check_context(context, comparison);
        // Here the destination is checked and cleared ahead of the gallery, unlike in the calls
        // built on read_gallery, so a refused gallery handle also leaves null behind.
        check_destination(face_reference);
        *face_reference = nullptr;
        check_gallery(gallery);
        // This is the gallery's own object, not a copy. The cell handed out holds only its handle,
        // which must not be used once the face has left the gallery or the gallery is gone.
        Object* face = gallery_of(gallery)->object(face_id);
        *face_reference = new_reference_cell(handle_of(face));
    });
}

VMK_SDK_API vmk_error_type vmk_get_face_subject_id(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                                   int32_t face_id, int32_t* subject_id) {
    return call_boundary([&] {
        Gallery& g = read_gallery(context, gallery);
        // No default value is written after this check: if get_subject_id throws, the caller's
        // variable keeps its old content, so the returned code has to be looked at first.
        check_destination(subject_id);
        *subject_id = g.get_subject_id(face_id);
    });
}

VMK_SDK_API vmk_error_type vmk_get_subject_id_list(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                                   vmk_id_list_type* subject_id_list) {
    return call_boundary([&] {
        Gallery& g = read_gallery(context, gallery);
        check_destination(subject_id_list);
        set_empty(*subject_id_list);
        fill_id_list(g.get_subject_id_list(), subject_id_list);
    });
}

VMK_SDK_API vmk_error_type vmk_get_face_id_list_for_subject(vmk_context_struct* context,
                                                            vmk_gallery_struct* gallery, int32_t subject_id,
                                                            vmk_id_list_type* face_id_list) {
    return call_boundary([&] {
        Gallery& g = read_gallery(context, gallery);
        check_destination(face_id_list);
        set_empty(*face_id_list);
        fill_id_list(g.get_object_ids_for_subject(subject_id), face_id_list);
    });
}

VMK_SDK_API vmk_error_type vmk_get_subject_string(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                                  int32_t subject_id, vmk_string_type* string) {
    return call_boundary([&] {
        Gallery& g = read_gallery(context, gallery);
        check_destination(string);
        // A length of -1 with null chars marks a string that was not fetched, as opposed to one of
        // length 0. Both fields are replaced once the lookup has succeeded.
        string->length = -1;
        string->chars = nullptr;
        *string = new_string(g.get_subject_string(subject_id));
    });
}

VMK_SDK_API vmk_error_type vmk_get_gallery_string(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                                  vmk_string_type* string) {
    return call_boundary([&] {
        Gallery& g = read_gallery(context, gallery);
        check_destination(string);
        string->length = -1;
        string->chars = nullptr;
        *string = new_string(g.string);
    });
}

VMK_SDK_API vmk_error_type vmk_get_subject_diffs(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                                 int32_t subject_id, vmk_id_list_type* subject_id_list) {
    return call_boundary([&] {
        Gallery& g = read_gallery(context, gallery);
        check_destination(subject_id_list);
        set_empty(*subject_id_list);
        fill_id_list(g.get_subject_diffs(subject_id), subject_id_list);
    });
}

// Similarity and matching.

VMK_SDK_API vmk_error_type vmk_compare_galleries(vmk_context_struct* context,
                                                 vmk_gallery_struct* query_gallery,
                                                 vmk_gallery_struct* target_gallery,
                                                 vmk_similarity_matrix_struct** similarity_matrix) {
    return call_boundary([&] {
        sdk_context_t* const c = check_context(context, comparison);
        check_destination(similarity_matrix);
        check_gallery(query_gallery);
        check_gallery(target_gallery);
        // Handles are compared, not contents, so two equal galleries with different handles pass.
        // For one gallery against itself there is vmk_get_self_similarity_matrix_reference.
        if (query_gallery == target_gallery) {
            VMK_RAISE(ERR_REQUIRES_DIFFERENT_GALLERIES);
        }
        // Held by a unique_ptr so that a throw while the scores are computed deletes the matrix;
        // the caller's destination then keeps its old value.
        auto matrix = std::make_unique<Similarity_Matrix>(c->recognizer.get(), gallery_of(query_gallery),
                                                          gallery_of(target_gallery));
        // The matrix is handed out with its scores computed, so a caller can rank at once and
        // needs vmk_update_similarity_scores only after a gallery has changed.
        matrix->update_similarity_scores();
        *similarity_matrix = matrix_handle(matrix.release());
    });
}

VMK_SDK_API vmk_error_type vmk_update_similarity_scores(vmk_context_struct* context,
                                                        vmk_similarity_matrix_struct** similarity_matrix) {
    return call_boundary([&] {
        sdk_context_t* const c = check_context(context, comparison);
        check_destination(similarity_matrix);
        check_similarity_matrix(*similarity_matrix);
        Similarity_Matrix& m = *matrix_of(*similarity_matrix);
        // Stands before the update, so a matrix that does not fit the recognizer of this context
        // is refused with its scores untouched.
        check_recognizer_compatibility(*c, m);
        m.update_similarity_scores();
    });
}

VMK_SDK_API vmk_error_type
vmk_get_self_similarity_matrix_reference(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                         vmk_similarity_matrix_struct*** similarity_matrix_reference) {
    return call_boundary([&] {
        sdk_context_t* const c = check_context(context, comparison);
        check_gallery(gallery);
        check_destination(similarity_matrix_reference);
        *similarity_matrix_reference = nullptr;
        Gallery& g = *gallery_of(gallery);
        check_recognizer_compatibility(*c, g);
        // The matrix stays part of the gallery. The cell made below holds only its address, so the
        // reference must not be used after the gallery is freed.
        Similarity_Matrix& self = g.self_similarity_matrix();
        // Runs before the cell is made, so a reference is handed out only with updated scores, and
        // a throw leaves null in the destination.
        self.update_similarity_scores();
        *similarity_matrix_reference = new_reference_cell(matrix_handle(&self));
    });
}

VMK_SDK_API vmk_error_type vmk_get_gallery_references(vmk_context_struct* context,
                                                      vmk_similarity_matrix_struct* similarity_matrix,
                                                      vmk_gallery_struct*** query_gallery_reference,
                                                      vmk_gallery_struct*** target_gallery_reference) {
    return call_boundary([&] {
        Similarity_Matrix& m = read_matrix(context, similarity_matrix);
        check_destination(query_gallery_reference);
        check_destination(target_gallery_reference);
        // One variable cannot hold both results: the target reference would overwrite the query
        // reference, and the first cell would be lost.
        if (query_gallery_reference == target_gallery_reference) {
            VMK_RAISE(SDK_REQUIRES_DIFFERENT_DESTINATIONS);
        }
        *query_gallery_reference = nullptr;
        *target_gallery_reference = nullptr;
        // Two cells are allocated, and the second allocation may throw. The unique_ptr frees the
        // first cell in that case, and neither destination receives a cell until both exist.
        std::unique_ptr<vmk_gallery_struct*> query(
            new vmk_gallery_struct*(gallery_handle(m.query_gallery())));
        std::unique_ptr<vmk_gallery_struct*> target(
            new vmk_gallery_struct*(gallery_handle(m.target_gallery())));
        *query_gallery_reference = query.release();
        *target_gallery_reference = target.release();
    });
}

// The first id is looked up on the query side and the second on the target side. Swapping them
// asks for a different pair, even where both ids exist in both galleries.
VMK_SDK_API vmk_error_type vmk_get_face_similarity_score(vmk_context_struct* context,
                                                         vmk_similarity_matrix_struct* similarity_matrix,
                                                         int32_t query_face_id, int32_t target_face_id,
                                                         float* score) {
    return call_boundary([&] {
        Similarity_Matrix& m = read_matrix(context, similarity_matrix);
        check_destination(score);
        *score = handed_out_score(m.get_object_similarity_score(query_face_id, target_face_id));
    });
}

// No face scores are combined here; the matrix supplies the score of the two subjects as one
// value, which passes through handed_out_score like a face score.
VMK_SDK_API vmk_error_type vmk_get_subject_similarity_score(vmk_context_struct* context,
                                                            vmk_similarity_matrix_struct* similarity_matrix,
                                                            int32_t query_subject_id,
                                                            int32_t target_subject_id, float* score) {
    return call_boundary([&] {
        Similarity_Matrix& m = read_matrix(context, similarity_matrix);
        check_destination(score);
        *score = handed_out_score(m.get_subject_similarity_matrix_score(query_subject_id, target_subject_id));
    });
}

VMK_SDK_API vmk_error_type vmk_get_ranked_subject_list(vmk_context_struct* context,
                                                       vmk_similarity_matrix_struct* similarity_matrix,
                                                       int32_t subject_id, int32_t max_list_length,
                                                       float threshold, vmk_score_list_type* score_list) {
    return call_boundary([&] {
        Similarity_Matrix& m = read_matrix(context, similarity_matrix);
        check_destination(score_list);
        set_empty(*score_list);
        // Stands after set_empty, so a refused length also leaves an empty list. The smallest
        // accepted value is 1.
        if (max_list_length < 1) {
            VMK_RAISE(SDK_INVALID_MAX_LIST_LENGTH);
        }
        Array<int> ids;
        Array<float> scores;
        // Fills ids and scores side by side: entry k of one belongs to entry k of the other, and
        // both go to fill_score_list in that order.
        m.get_ranked_subject_list(subject_id, max_list_length, threshold, ids, scores);
        fill_score_list(ids, scores, true, score_list);
    });
}

VMK_SDK_API vmk_error_type vmk_get_best_matching_subjects(vmk_context_struct* context,
                                                          vmk_similarity_matrix_struct* similarity_matrix,
                                                          vmk_id_list_type query_subject_ids,
                                                          int32_t queries_are_unique,
                                                          vmk_score_list_type* score_list) {
    return call_boundary([&] {
        Similarity_Matrix& m = read_matrix(context, similarity_matrix);
        check_id_list(query_subject_ids);
        check_destination(score_list);
        set_empty(*score_list);
        // The matrix takes its queries as an Array, so the C list is copied entry by entry. The
        // ids 5, 8, 8 give three entries, the duplicate included, and a length of 0 copies
        // nothing.
        Array<int> queries(query_subject_ids.length);
        std::copy(query_subject_ids.ids, query_subject_ids.ids + query_subject_ids.length, queries.begin());
        Array<int> ids;
        Array<float> scores;
        // The flag is an integer in the C interface, and each value except 0 counts as true: 2 and
        // -1 act like 1.
        m.get_best_matching_subjects(queries, queries_are_unique != 0, ids, scores);
        fill_score_list(ids, scores, true, score_list);
    });
}

VMK_SDK_API vmk_error_type vmk_get_best_matching_subjects_for_clusters(
    vmk_context_struct* context, vmk_similarity_matrix_struct* similarity_matrix,
    vmk_cluster_list_type query_clusters, int32_t queries_are_unique, vmk_score_list_type* score_list) {
    return call_boundary([&] {
        Similarity_Matrix& m = read_matrix(context, similarity_matrix);
        check_cluster_list(query_clusters);
        check_destination(score_list);
        set_empty(*score_list);
        Array<int> ids;
        Array<float> scores;
        // Uses the overload that takes clusters, where vmk_get_best_matching_subjects passes a
        // flat array of subject ids; the results have the same two-array shape.
        m.get_best_matching_subjects(clusters_of(query_clusters), queries_are_unique != 0, ids, scores);
        fill_score_list(ids, scores, true, score_list);
    });
}

VMK_SDK_API vmk_error_type vmk_get_representative_faces_for_subjects(vmk_context_struct* context,
                                                                     vmk_gallery_struct* gallery,
                                                                     int32_t num_representative_faces,
                                                                     vmk_id_list_type* face_id_list) {
    return call_boundary([&] {
        sdk_context_t* const c = check_context(context, comparison);
        check_gallery(gallery);
        check_destination(face_id_list);
        set_empty(*face_id_list);
        check_count_of_faces(num_representative_faces);
        Gallery& g = *gallery_of(gallery);
        check_recognizer_compatibility(*c, g);
        // The faces of all subjects come back in one run of ids with no mark where a subject ends.
        // A caller that needs the borders can ask vmk_get_face_subject_id for each face.
        fill_id_list(representative_faces(g, num_representative_faces), face_id_list);
    });
}

// Chooses the faces to keep and removes the others. With faces 1 to 5 and 2 and 4 chosen, it
// removes 1, 3 and 5. If a removal throws, the faces already removed stay out, as nothing here
// restores them.
VMK_SDK_API vmk_error_type vmk_trim_subjects_to_representative_faces(vmk_context_struct* context,
                                                                     vmk_gallery_struct** gallery,
                                                                     int32_t num_representative_faces) {
    return call_boundary([&] {
        sdk_context_t* const c = check_context(context, comparison);
        check_destination(gallery);
        check_gallery(*gallery);
        check_count_of_faces(num_representative_faces);
        Gallery& g = *gallery_of(*gallery);
        check_recognizer_compatibility(*c, g);
        Array<int> const chosen = representative_faces(g, num_representative_faces);
        // The choice is complete and copied into a set before the first removal, so removing faces
        // cannot change which ones are kept.
        std::set<int> const kept(chosen.begin(), chosen.end());
        for (int face_id : g.get_object_id_list())
            if (!kept.count(face_id)) g.remove_object(face_id);
    });
}

VMK_SDK_API vmk_error_type vmk_cluster_gallery(vmk_context_struct* context, vmk_gallery_struct** gallery,
                                               int32_t clustering_aggressiveness,
                                               vmk_cluster_list_type* cluster_list) {
    // Null is caught here because the struct is written before the boundary is entered. After a
    // refused context, handle or aggressiveness the caller therefore finds -1 clusters and a null
    // pointer.
    if (cluster_list == nullptr) return null_destination_code;
    cluster_list->num_clusters = -1;
    cluster_list->clusters = nullptr;
    return call_boundary([&] {
        sdk_context_t* const c = check_context(context, comparison);
        check_destination(gallery);
        check_gallery(*gallery);
        check_clustering_aggressiveness(clustering_aggressiveness);
        Gallery& g = *gallery_of(*gallery);
        check_recognizer_compatibility(*c, g);
        to_cluster_list(g.cluster(clustering_aggressiveness), cluster_list);
    });
}

VMK_SDK_API vmk_error_type vmk_enable_transitive_matching(vmk_context_struct* context,
                                                          vmk_similarity_matrix_struct** similarity_matrix) {
    return call_boundary([&] {
        check_context(context, comparison);
        check_destination(similarity_matrix);
        check_similarity_matrix(*similarity_matrix);
        // Sets the flag and asks for no score update in this call; enabling it twice leaves the
        // same setting as enabling it once.
        matrix_of(*similarity_matrix)->set_use_trans_matching(true);
    });
}

VMK_SDK_API vmk_error_type vmk_disable_transitive_matching(vmk_context_struct* context,
                                                           vmk_similarity_matrix_struct** similarity_matrix) {
    return call_boundary([&] {
        check_context(context, comparison);
        check_destination(similarity_matrix);
        check_similarity_matrix(*similarity_matrix);
        // Neither this call nor the enabling one checks recognizer compatibility, since neither
        // uses the recognizer of the context.
        matrix_of(*similarity_matrix)->set_use_trans_matching(false);
    });
}

VMK_SDK_API vmk_error_type vmk_is_transitive_matching_enabled(vmk_context_struct* context,
                                                              vmk_similarity_matrix_struct* similarity_matrix,
                                                              int32_t* enabled) {
    return call_boundary([&] {
        Similarity_Matrix& m = read_matrix(context, similarity_matrix);
        // The variable is written only after this check and then holds 1 or 0. A caller that
        // ignores the returned code may read whatever it held before.
        check_destination(enabled);
        *enabled = m.use_trans_matching() ? 1 : 0;
    });
}

} // extern "C"
