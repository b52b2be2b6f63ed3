#pragma once

// Clusterer: average-linkage agglomerative clustering of the items of a symmetric score matrix (higher
// scores mean more alike), read out as nested partitions at geometrically spaced levels.
//
// - Pairs of clusters join, best average first, while some pair's average lies above min_cost. Averages
//   are held in 1/1024 steps (truncated toward zero): averages that agree to that step tie, and ties go to
//   the higher source cluster, then the higher target cluster.
// - A score at or below -29.0 marks two items that must never share a cluster: any average formed from
//   such a part is -30.0, so with min_cost at or above -29.0 no level links a marked pair.
// - The result has n_log_levels partitions, level 0 first, each the previous one with further joins; the
//   last level holds every join. Within a partition clusters are ordered by size, largest first, then by
//   their smallest item; items are ascending.
// - The dictionary form stores each level as "partitions" (DICTIONARY) holding "partitions"
//   (DICTIONARY_ARRAY) of clusters with "subject_ids" (INT_ARRAY of item positions).

#include <cstdint>

#include "core/general/io/data_dictionary.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/matrix_interface.hpp"

class Clusterer {
  public:
    using cluster_t = Array_List<int>;
    using log_level_t = Array<cluster_t>;

    struct merge_pair_t {
        std::int32_t target;
        std::int32_t source;
    };

    Clusterer(int n_log_levels, float min_cost) : n_log_levels_(n_log_levels), min_cost_(min_cost) {}
    Clusterer(Clusterer const&) = default;
    Clusterer& operator=(Clusterer const&) = default;
    virtual ~Clusterer() = default;

    int n_log_levels() const { return n_log_levels_; }
    float min_cost() const { return min_cost_; }

    // The level list of the items 0 .. n-1 of scores (x and y ranges both 0 .. n-1, symmetric); read only
    // through the ranges and get_value. n = 0 gives n_log_levels empty partitions.
    Array<log_level_t> cluster(Matrix_Interface const& scores) const;

    // The joins of one cluster run, in join order (exposed for the level tests).
    Array<merge_pair_t> merge_list(Matrix_Interface const& scores) const;

    // Merge counts of the n_log_levels levels for n items and m joins; never decreasing, the last is m.
    Array<int> compute_log_levels(int n, int m) const;

    // The non-empty clusters as a partition: items ascending, clusters by size (largest first), then by
    // smallest item.
    static log_level_t make_partition(Array<cluster_t> const& clusters);

    static Data_Dictionary to_data_dictionary(Array<log_level_t> const& levels);
    // Missing keys and wrong value types raise the dictionary getters' errors; nothing is returned then.
    static Array<log_level_t> from_data_dictionary(Data_Dictionary const& dictionary);

  private:
    static Data_Dictionary partition_to_data_dictionary(log_level_t const& partition);
    static log_level_t partition_from_data_dictionary(Data_Dictionary const& dictionary);

    std::int32_t n_log_levels_;
    float min_cost_;
};
