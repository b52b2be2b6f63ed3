#pragma once

// Cluster_List: an ordered list of clusters, each an ordered list of 32-bit ids. The producer decides what
// the ids mean (the gallery group keeps subject ids in it).
//
// - Copies share their clusters (the outer list's buffer is shared, as for every Array_List); a cluster
//   appended by an operation here is a new list of its own.
// - Clusters may be empty and ids may repeat; only combine removes repeats.
// - Dictionary form: "clusters" (DICTIONARY_ARRAY), one element per cluster holding "cluster" (INT_ARRAY).
//   No other key is written or read.

#include <iosfwd>

#include "core/general/io/data_dictionary.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"

class Cluster_List {
  public:
    using cluster_t = Array_List<int>;

    Cluster_List() = default;
    // One cluster per element, holding a copy of its ids in order.
    explicit Cluster_List(Array<Array<int>> const& clusters);
    // Raises the dictionary getters' ERR_KEY_NOT_FOUND and ERR_INVALID_VALUE_TYPE; no list then.
    explicit Cluster_List(Data_Dictionary const& dictionary);
    Cluster_List(Cluster_List const&) = default;
    Cluster_List& operator=(Cluster_List const&) = default;
    virtual ~Cluster_List() = default;

    int count() const { return clusters.count(); }

    // One element per cluster, each a view of that cluster's ids (no copy); valid while the list holds
    // the cluster and it does not grow.
    Array<Array<int>> to_array() const;
    Data_Dictionary to_data_dictionary() const;

    // Replaces the content by the connected union of every cluster of the lists: clusters that share an
    // id, directly or through a chain, become one. Result clusters come in the order of their first input
    // cluster, ids in the order a depth-first walk over the inputs meets them, each id once.
    void combine(Array<Cluster_List> const& lists);

    cluster_t& operator[](int k) const { return clusters[k]; }

    Array_List<cluster_t> clusters;
};

// Larger clusters first; of equal size, the one with the smaller first id. Both must be non-empty.
bool cluster_precedes(Array_List<int> const& a, Array_List<int> const& b);

// "Number of clusters: <n>", then "Cluster <k>: [<id>, <id>]" per cluster, each line ended by std::endl.
std::ostream& operator<<(std::ostream& os, Cluster_List const& list);
