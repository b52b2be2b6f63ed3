#include "core/clustering/cluster_list.hpp"

#include <ostream>
#include <vector>

namespace {

bool holds(Array_List<int> const& cluster, int id) {
    for (int v : cluster)
        if (v == id) return true;
    return false;
}

// Gathers working cluster p and everything linked to it into result, depth first. An explicit stack
// keeps a long chain of linked clusters from exhausting the call stack; it visits in the same order as
// the recursive walk: each frame remembers the id it is at and the next working cluster to scan for it.
void gather(Array<Array_List<int>> const& working, std::vector<unsigned char>& visited, int p,
            Array_List<int>& result) {
    struct frame_t {
        int cluster;  // working cluster whose ids are walked
        int position; // next id of that cluster
        int scan;     // next working cluster to test for the current id; -1 before the id is taken
    };
    std::vector<frame_t> stack;
    visited[p] = 1;
    stack.push_back({p, 0, -1});
    while (!stack.empty()) {
        frame_t& top = stack.back();
        Array_List<int> const& cluster = working[top.cluster];
        if (top.position >= cluster.count()) {
            stack.pop_back();
            continue;
        }
        int const id = cluster[top.position];
        if (top.scan < 0) {
            if (holds(result, id)) {
                ++top.position;
                continue;
            }
            result.append(id);
            top.scan = 0;
        }
        bool descended = false;
        while (top.scan < working.size()) {
            int const j = top.scan++;
            if (!visited[j] && holds(working[j], id)) {
                visited[j] = 1;
                stack.push_back({j, 0, -1});
                descended = true;
                break;
            }
        }
        if (descended) continue;
        ++top.position;
        top.scan = -1;
    }
}

} // namespace

Cluster_List::Cluster_List(Array<Array<int>> const& input) {
    for (Array<int> const& ids : input) {
        cluster_t cluster;
        for (int id : ids)
            cluster.append(id);
        clusters.append(cluster);
    }
}

Cluster_List::Cluster_List(Data_Dictionary const& dictionary) {
    Array<Data_Dictionary> elements;
    dictionary.get("clusters", elements);
    for (Data_Dictionary const& element : elements) {
        Array<int> ids;
        element.get("cluster", ids);
        cluster_t cluster;
        for (int id : ids)
            cluster.append(id);
        clusters.append(cluster);
    }
}

Array<Array<int>> Cluster_List::to_array() const {
    return to_array_of_arrays(clusters);
}

Data_Dictionary Cluster_List::to_data_dictionary() const {
    Array<Data_Dictionary> elements(clusters.count());
    for (int k = 0; k < clusters.count(); ++k)
        elements[k].set("cluster", clusters[k].to_array());
    Data_Dictionary result;
    result.set("clusters", elements);
    return result;
}

void Cluster_List::combine(Array<Cluster_List> const& lists) {
    Array_List<cluster_t> result;
    int total = 0;
    for (Cluster_List const& list : lists)
        total += list.count();
    Array<cluster_t> working(total);
    int w = 0;
    for (Cluster_List const& list : lists)
        for (cluster_t const& cluster : list.clusters)
            working[w++] = cluster;
    std::vector<unsigned char> visited(std::size_t(total), 0);
    for (int i = 0; i < total; ++i) {
        if (visited[i]) continue;
        result.append(cluster_t());
        gather(working, visited, i, result[result.count() - 1]);
    }
    clusters = result;
}

bool cluster_precedes(Array_List<int> const& a, Array_List<int> const& b) {
    if (a.count() != b.count()) return a.count() > b.count();
    return a[0] < b[0];
}

std::ostream& operator<<(std::ostream& os, Cluster_List const& list) {
    os << "Number of clusters: " << list.count() << std::endl;
    for (int k = 0; k < list.count(); ++k) {
        os << "Cluster " << k << ": [";
        Array_List<int> const& cluster = list.clusters[k];
        for (int i = 0; i < cluster.count(); ++i)
            os << (i ? ", " : "") << cluster[i];
        os << "]" << std::endl;
    }
    return os;
}
