/*
 * Checks arguments for the recognition calls and converts between the library's arrays and the
 * records of the C interface. The checks raise instead of returning a flag, so they belong ahead
 * of any work. The fill functions copy arrays into new memory that the record then owns, and write
 * to the record only after their allocations have succeeded. clusters_of goes the other way and
 * copies, so its result does not depend on the caller's record afterwards.
 */
#include "recognition_objects.hpp"

#include <cstring>
#include <memory>

#include "core/clustering/gallery_group.hpp"
#include "shared_internals.hpp"

void check_destination(void const* destination) {
    if (destination == nullptr) {
        VMK_RAISE(SDK_NULL_DESTINATION);
    }
}

void check_clustering_aggressiveness(int32_t aggressiveness) {
    if (aggressiveness < 0 || aggressiveness > 10) {
        VMK_RAISE(SDK_INVALID_CLUSTERING_AGGRESSIVENESS);
    }
}

void set_empty(vmk_id_list_type& list) {
    list.length = -1;
    list.ids = nullptr;
}

void set_empty(vmk_score_list_type& list) {
    list.length = -1;
    list.scores = nullptr;
    list.ids = nullptr;
}

void fill_id_list(Array<int> const& ids, vmk_id_list_type* list) {
    auto* values = new int32_t[std::size_t(ids.size())];
    std::copy(ids.begin(), ids.end(), values);
    list->ids = values;
    list->length = ids.size();
}

void fill_score_list(Array<int> const& ids, Array<float> const& scores, bool replace,
                     vmk_score_list_type* list) {
    // Both arrays stay in unique_ptr until filled: if the second allocation throws, the first is
    // freed and the list is untouched.
    std::unique_ptr<int32_t[]> id_values(new int32_t[std::size_t(ids.size())]);
    std::unique_ptr<float[]> score_values(new float[std::size_t(ids.size())]);
    // The count comes from ids alone, so scores must hold at least as many entries.
    for (int k = 0; k < ids.size(); ++k) {
        id_values[k] = ids[k];
        score_values[k] = replace ? handed_out_score(scores[k]) : scores[k];
    }
    list->ids = id_values.release();
    list->scores = score_values.release();
    list->length = ids.size();
}

float handed_out_score(float internal_score) {
    if (internal_score == 30.0f) return 100.0f;
    if (internal_score == -30.0f) return -100.0f;
    if (internal_score == -31.0f) return -500.0f;
    return internal_score;
}

Array<Array<int>> clusters_of(vmk_cluster_list_type const& list) {
    Array<Array<int>> clusters(list.num_clusters);
    for (int k = 0; k < list.num_clusters; ++k) {
        vmk_id_list_type const& ids = list.clusters[k];
        clusters[k] = Array<int>(ids.length);
        std::copy(ids.ids, ids.ids + ids.length, clusters[k].begin());
    }
    return clusters;
}

void check_recognizer_compatibility(sdk_context_t const& context, Gallery_Group const& group) {
    if (context.recognizer_type != group.recognizer().type()) {
        VMK_RAISE(ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT);
    }
}
