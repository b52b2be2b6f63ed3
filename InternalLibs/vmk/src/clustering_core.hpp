#pragma once
// The clustering and the representative choice over a pair-score function, which the wrappers feed from
// a gallery's self-similarity matrix. Positions i and j index the face id list in use.

#include "vmk/clustering.hpp"

#include <cstdint>
#include <functional>

namespace vmk::detail {

// The score of the faces at positions i and j (query i, target j); a non-zero face library code fails.
using pair_score_fn = std::function<vmk_error_type(std::uint32_t i, std::uint32_t j, float& score)>;

struct pair_score_source {
    // The face id list; called once, after the limit is checked.
    std::function<boost::shared_ptr<vmk_id_list_type>()> face_ids;
    // The pair scores; called once after the face ids. The function is dropped once every pair is read.
    std::function<pair_score_fn()> open_scores;
};

boost::shared_ptr<trimmed_cluster_list_type>
cluster_and_trim(pair_score_source const& source, float threshold, unsigned trim_clusters_to_max_faces);

// The position of the representative among m faces (m > 0).
std::uint32_t representative_position(std::uint32_t m, pair_score_fn const& score);

} // namespace vmk::detail
