#pragma once
// Clustering of a gallery by its own face similarity scores, and the representative face of each
// subject.
//
// cluster_and_trim_gallery joins faces single-linkage: pairs are taken from the highest score down, and
// each pair scoring at least the threshold joins the clusters of its faces; the joins form a maximum
// spanning forest, one tree per cluster. Each cluster lists all its faces, and its trimmed list holds at
// most `trim_clusters_to_max_faces` of them, spread over the tree by cutting it at its weakest link and
// sharing the quota between the halves by size. Clusters come in the order of their first face in the
// gallery's face id list; both lists of a cluster start at the same place, so the trimmed faces are the
// first ones of the full list.
//
//     auto list = vmk::cluster_and_trim_gallery(context, gallery, 3.0f, 20);
//     for (int c = 0; c < list->num_clusters; ++c) use(list->trimmed_clusters[c]);

#include "vmk/context.hpp"
#include "vmk/galleries.hpp"

#include <boost/shared_ptr.hpp>

namespace vmk {

struct trimmed_cluster_list_type {
    int num_clusters;
    vmk_id_list_type* clusters;         // the full clusters
    vmk_id_list_type* trimmed_clusters; // the first min(size, limit) faces of each
};

// Throws vmk::error from the face id list, the matrix reference or a failed pair score, having released
// the matrix reference. The threshold is at least -10; trim_clusters_to_max_faces > 0 is asserted first.
boost::shared_ptr<trimmed_cluster_list_type> cluster_and_trim_gallery(context_type const& context,
                                                                      gallery_ptr const& gallery,
                                                                      float threshold,
                                                                      unsigned trim_clusters_to_max_faces);

// One face id per subject, in the order of the gallery's subject id list: the face whose summed pair
// scores (each shifted by 2, scores below -2 left out) with the subject's other faces is largest, the
// first to reach it winning ties. A failed pair score is logged at ERROR and skipped; a failed list or
// matrix reference throws vmk::error.
boost::shared_ptr<vmk_id_list_type> get_representative_face_for_subjects(context_type const& context,
                                                                         gallery_ptr const& gallery);

} // namespace vmk
