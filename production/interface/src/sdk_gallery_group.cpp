// Gallery group calls of the C interface.

#include <memory>

#include "core/clustering/gallery_group.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/recognizer.hpp"
#include "recognition_objects.hpp"
#include "shared_internals.hpp"

namespace {

// Lets a C caller build, edit, query and cluster a group of galleries. Editing calls take the
// address of the caller's handle variable and go through changed_group, while simple queries take
// the handle itself and go through read_group. Clustering and ranking write these checks out,
// because they also need the context to compare its recognizer with the group. Query calls test
// their destination first, put an empty or -1 value there, and do the rest inside call_boundary.
// Galleries moved into a group belong to it and are destroyed with it.
context_requirements_t const group_requirements{.comparison = true};

// The changing shape: the context, the address of the caller's handle variable, the handle behind it.
Gallery_Group& changed_group(vmk_context_struct* context, vmk_gallery_group_struct** group) {
    check_context(context, group_requirements);
    check_destination(group);
    // The address has to be checked before this line dereferences it. The handle behind it needs
    // its own check, since a valid variable may still hold null.
    check_gallery_group(*group);
    return *group_of(*group);
}

// Returns a plain reference to the live group even for reading, so nothing in the type stops a
// query call from changing it.
Gallery_Group& read_group(vmk_context_struct* context, vmk_gallery_group_struct* group) {
    check_context(context, group_requirements);
    check_gallery_group(group);
    return *group_of(group);
}

} // namespace

extern "C" {

VMK_SDK_API vmk_error_type vmk_create_gallery_group(vmk_context_struct* context,
                                                    vmk_gallery_group_struct** gallery_group) {
    return call_boundary([&] {
        // The recognizer of this context goes into the new group. Later cluster and ranking calls
        // check the group against the context they are given, so that context has to fit this one.
        sdk_context_t* const c = check_context(context, group_requirements);
        check_destination(gallery_group);
        *gallery_group = group_handle(new Gallery_Group(*c->recognizer, 1, 1, 5));
    });
}

// Moves ownership: once add_gallery has taken the pointer, the caller's variable becomes null, so
// the gallery cannot be freed or added again through it. If a check or add_gallery throws, the
// variable keeps its handle.
VMK_SDK_API vmk_error_type vmk_move_gallery_to_gallery_group(vmk_context_struct* context,
                                                             vmk_gallery_group_struct** gallery_group,
                                                             vmk_gallery_struct** gallery,
                                                             int32_t gallery_id) {
    return call_boundary([&] {
        Gallery_Group& group = changed_group(context, gallery_group);
        if (gallery == nullptr) {
            VMK_RAISE(SDK_NULL_REFERENCE_POINTER);
        }
        check_gallery(*gallery);
        // The id is handed on as given; this layer has no rule of its own about its range or about
        // ids already in the group.
        group.add_gallery(gallery_of(*gallery), gallery_id);
        *gallery = nullptr;
    });
}

VMK_SDK_API vmk_error_type vmk_remove_gallery_from_gallery_group(vmk_context_struct* context,
                                                                 vmk_gallery_group_struct** gallery_group,
                                                                 int32_t gallery_id) {
    return call_boundary([&] { changed_group(context, gallery_group).remove_gallery(gallery_id); });
}

VMK_SDK_API vmk_error_type vmk_set_subject_diff_in_gallery_group(vmk_context_struct* context,
                                                                 vmk_gallery_group_struct** gallery_group,
                                                                 int32_t subject_id_1, int32_t subject_id_2) {
    // changed_group runs inside the lambda so that its checks also end in the returned code;
    // called outside, an exception from them would leave a C function.
    return call_boundary(
        [&] { changed_group(context, gallery_group).set_subject_diff(subject_id_1, subject_id_2); });
}

VMK_SDK_API vmk_error_type vmk_clear_subject_diff_in_gallery_group(vmk_context_struct* context,
                                                                   vmk_gallery_group_struct** gallery_group,
                                                                   int32_t subject_id_1,
                                                                   int32_t subject_id_2) {
    return call_boundary(
        [&] { changed_group(context, gallery_group).clear_subject_diff(subject_id_1, subject_id_2); });
}

VMK_SDK_API vmk_error_type vmk_clear_all_subject_diffs_in_gallery_group(
    vmk_context_struct* context, vmk_gallery_group_struct** gallery_group) {
    return call_boundary([&] { changed_group(context, gallery_group).clear_all_subject_diffs(); });
}

VMK_SDK_API vmk_error_type vmk_set_num_representative_faces(vmk_context_struct* context,
                                                            vmk_gallery_group_struct** gallery_group,
                                                            int32_t num_representative_faces) {
    return call_boundary([&] {
        Gallery_Group& group = changed_group(context, gallery_group);
        // Checked after the group, so a bad handle is reported before a bad count. The smallest
        // count accepted is 1; 0 and -1 raise.
        if (num_representative_faces < 1) {
            VMK_RAISE(SDK_INVALID_NUM_REPRESENTATIVE_FACES);
        }
        group.set_num_representative_faces(num_representative_faces);
    });
}

VMK_SDK_API vmk_error_type vmk_set_straggler_cutoff(vmk_context_struct* context,
                                                    vmk_gallery_group_struct** gallery_group,
                                                    int32_t straggler_cutoff) {
    return call_boundary([&] {
        Gallery_Group& group = changed_group(context, gallery_group);
        // Zero is a valid cutoff, unlike a zero number of representative faces; only negative
        // values are refused.
        if (straggler_cutoff < 0) {
            VMK_RAISE(SDK_INVALID_STRAGGLER_CUTOFF);
        }
        group.set_straggler_cutoff(straggler_cutoff);
    });
}

VMK_SDK_API vmk_error_type vmk_cluster_gallery_group(vmk_context_struct* context,
                                                     vmk_gallery_group_struct** gallery_group,
                                                     int32_t clustering_aggressiveness,
                                                     vmk_cluster_list_type* cluster_list) {
    // The struct is written before the boundary is entered, so null has to be caught here. From
    // then on num_clusters is -1 until a result is stored, which lets a caller tell a refused call
    // from a count of 0.
    if (cluster_list == nullptr) return null_destination_code;
    cluster_list->num_clusters = -1;
    cluster_list->clusters = nullptr;
    return call_boundary([&] {
        sdk_context_t* const c = check_context(context, group_requirements);
        check_destination(gallery_group);
        check_gallery_group(*gallery_group);
        check_clustering_aggressiveness(clustering_aggressiveness);
        Gallery_Group& group = *group_of(*gallery_group);
        // Comes before cluster(), so a group that does not fit the recognizer of the context is
        // refused before any clustering starts.
        check_recognizer_compatibility(*c, group);
        to_cluster_list(group.cluster(clustering_aggressiveness), cluster_list);
    });
}

VMK_SDK_API vmk_error_type vmk_get_num_galleries_in_gallery_group(vmk_context_struct* context,
                                                                  vmk_gallery_group_struct* gallery_group,
                                                                  int32_t* num_galleries) {
    // After this test the -1 stays in place when the context or the group is refused, since the
    // assignment in the lambda needs gallery_count() to return first.
    if (num_galleries == nullptr) return null_destination_code;
    *num_galleries = -1;
    return call_boundary([&] { *num_galleries = read_group(context, gallery_group).gallery_count(); });
}

VMK_SDK_API vmk_error_type vmk_get_gallery_id_list_from_gallery_group(vmk_context_struct* context,
                                                                      vmk_gallery_group_struct* gallery_group,
                                                                      vmk_id_list_type* gallery_id_list) {
    if (gallery_id_list == nullptr) return null_destination_code;
    // Frees nothing, as its use on uninitialized local structs further down shows, so the caller
    // has to release an old list before passing its struct again.
    set_empty(*gallery_id_list);
    return call_boundary(
        [&] { fill_id_list(read_group(context, gallery_group).gallery_ids(), gallery_id_list); });
}

VMK_SDK_API vmk_error_type vmk_get_gallery_reference_from_gallery_group(
    vmk_context_struct* context, vmk_gallery_group_struct* gallery_group, int32_t gallery_id,
    vmk_gallery_struct*** gallery_reference) {
    if (gallery_reference == nullptr) return null_destination_code;
    *gallery_reference = nullptr;
    return call_boundary([&] {
        // The gallery still belongs to the group. The caller gets a new cell that holds its
        // handle, so that handle is good only as long as the gallery stays in a living group.
        Gallery* member = read_group(context, gallery_group).get_gallery(gallery_id);
        *gallery_reference = new_reference_cell(gallery_handle(member));
    });
}

VMK_SDK_API vmk_error_type vmk_get_subject_diffs_from_gallery_group(vmk_context_struct* context,
                                                                    vmk_gallery_group_struct* gallery_group,
                                                                    int32_t subject_id,
                                                                    vmk_id_list_type* subject_id_list) {
    if (subject_id_list == nullptr) return null_destination_code;
    set_empty(*subject_id_list);
    return call_boundary([&] {
        fill_id_list(read_group(context, gallery_group).subject_diffs().get_diffs(subject_id),
                     subject_id_list);
    });
}

VMK_SDK_API vmk_error_type vmk_get_subject_diff_pairs_from_gallery_group(
    vmk_context_struct* context, vmk_gallery_group_struct* gallery_group, vmk_id_list_type* subject_id_list_1,
    vmk_id_list_type* subject_id_list_2) {
    if (subject_id_list_1 == nullptr || subject_id_list_2 == nullptr) return null_destination_code;
    set_empty(*subject_id_list_1);
    set_empty(*subject_id_list_2);
    return call_boundary([&] {
        auto const pairs = read_group(context, gallery_group).subject_diffs().get_diff_pairs();
        // Splits the pairs into two parallel arrays: (3, 7) and (4, 9) give 3, 4 in the first and
        // 7, 9 in the second, so the same index in both lists names one pair.
        Array<int> first(pairs.size()), second(pairs.size());
        for (int k = 0; k < pairs.size(); ++k) {
            first[k] = pairs[k].first;
            second[k] = pairs[k].second;
        }
        // Local lists hold the results back until both are filled, so a failure leaves the
        // caller's two structs empty instead of half done.
        vmk_id_list_type a, b;
        set_empty(a);
        set_empty(b);
        fill_id_list(first, &a);
        // This fill can throw when the first list already has its array. No one else holds that
        // pointer yet, so it is freed here before the exception goes on.
        try {
            fill_id_list(second, &b);
        } catch (...) {
            // The array form of delete ties this line to the way fill_id_list allocates; the two
            // have to change together.
            delete[] a.ids;
            throw;
        }
        *subject_id_list_1 = a;
        *subject_id_list_2 = b;
    });
}

VMK_SDK_API vmk_error_type vmk_get_num_representative_faces(vmk_context_struct* context,
                                                            vmk_gallery_group_struct* gallery_group,
                                                            int32_t* num_representative_faces) {
    if (num_representative_faces == nullptr) return null_destination_code;
    *num_representative_faces = -1;
    return call_boundary(
        [&] { *num_representative_faces = read_group(context, gallery_group).num_representative_faces(); });
}

VMK_SDK_API vmk_error_type vmk_get_straggler_cutoff(vmk_context_struct* context,
                                                    vmk_gallery_group_struct* gallery_group,
                                                    int32_t* straggler_cutoff) {
    // The -1 written next lies outside the range that vmk_set_straggler_cutoff accepts, so it
    // cannot be mistaken for a cutoff set there.
    if (straggler_cutoff == nullptr) return null_destination_code;
    *straggler_cutoff = -1;
    return call_boundary([&] { *straggler_cutoff = read_group(context, gallery_group).straggler_cutoff(); });
}

VMK_SDK_API vmk_error_type vmk_get_ranked_subject_list_from_gallery_group(
    vmk_context_struct* context, vmk_gallery_group_struct* gallery_group, int32_t subject_id,
    int32_t max_list_length, float threshold, vmk_score_list_type* score_list) {
    if (score_list == nullptr) return null_destination_code;
    set_empty(*score_list);
    return call_boundary([&] {
        sdk_context_t* const c = check_context(context, group_requirements);
        check_gallery_group(gallery_group);
        Gallery_Group& group = *group_of(gallery_group);
        check_recognizer_compatibility(*c, group);
        // A maximum of 0 is an error and does not mean an unlimited list; 1 is the smallest value
        // accepted.
        if (max_list_length < 1) {
            VMK_RAISE(SDK_INVALID_MAX_LIST_LENGTH);
        }
        Array<int> ids;
        Array<float> scores;
        group.get_ranked_subject_list(subject_id, max_list_length, threshold, ids, scores);
        // Entry k of ids belongs to entry k of scores, so neither may be reordered alone. The flag
        // is false here, while the ranking calls on a similarity matrix pass true.
        fill_score_list(ids, scores, false, score_list);
    });
}

// Destroys the group with every gallery in it; null does nothing.
VMK_SDK_API void vmk_free_gallery_group(vmk_gallery_group_struct* gallery_group) {
    delete group_of(gallery_group);
}

} // extern "C"
