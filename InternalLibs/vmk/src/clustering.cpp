/*
 * Groups a gallery's faces by single linkage and picks a limited number of representatives for
 * large groups. Pair scores that reach the threshold are sorted from high to low, and a pair
 * becomes an edge only where it joins two separate trees, so the result is a maximum spanning
 * forest whose trees are the clusters. The trees are then written one after another into a shared
 * id array. A tree above the limit is split at its weakest edges to put its representatives first,
 * which lowers edge scores in place, so it can be written only once.
 */
#include "clustering_core.hpp"

#include "vmk/errors.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace vmk {

namespace {

// Walks over a whole, uncut cluster use this threshold, so it must lie at or below the score of
// its edges. An edge scoring under -10 would hide the faces behind it and trip the size assertion
// after the cluster is written.
constexpr float fill_threshold = -10.0f;

struct tree_edge;
struct tree_leader;

// One side of an edge, and at the same time the link in its node's list of edges. It lives inside
// the edge, so linking two nodes allocates nothing.
struct edge_end {
    tree_edge* edge = nullptr;
    struct tree_node* node = nullptr;
    edge_end* next = nullptr;
};

struct tree_node {
    int face_id = 0;
    tree_leader* leader = nullptr;
    edge_end* head = nullptr; // most recently linked first
};

// Any node can lead a tree, so the node array holds this type throughout. The size is valid only
// on the node that its tree's members name as leader; a leader that lost a merge keeps an outdated
// one.
struct tree_leader : tree_node {
    unsigned tree_size = 1; // 0 once the cluster is written out
};

struct tree_edge {
    float score = 0;
    edge_end ends[2];
};

// Tells the two sides apart by address, so the argument must be the end stored in the edge itself;
// a copy would match neither and give node 0.
tree_node* other_node(edge_end const& end) {
    tree_edge const& e = *end.edge;
    return &end == &e.ends[0] ? e.ends[1].node : e.ends[0].node;
}

// Node indexes are 32 bits, so that the records of a large gallery stay small.
struct score_record {
    float score;
    std::uint32_t n0;
    std::uint32_t n1;
};

// Depth-first preorder over a tree, in list order, never back over the edge it came by. The stack is
// explicit, so that a chain of any length needs no call depth. The object's node step returns false to
// end the branch at that node; its edge test decides whether the walk goes through an edge.
class tree_walker {
  public:
    template <class Fn> void walk_tree(Fn& fn, tree_node* start) {
        if (!fn.node(*start)) return;
        stack_.clear();
        stack_.push_back(frame{start, nullptr, start->head});
        while (!stack_.empty()) {
            frame& f = stack_.back();
            edge_end* const end = f.next;
            if (!end) {
                stack_.pop_back();
                continue;
            }
            f.next = end->next;
            tree_node* const other = other_node(*end);
            // Comparing nodes is enough to recognise the edge of arrival, because two nodes of a
            // tree share at most one edge.
            if (other == f.from) continue;
            if (!fn.edge(*end->edge)) continue;
            // Read before the push, which may move the frames and leave f dangling.
            tree_node* const from = f.node;
            if (fn.node(*other)) stack_.push_back(frame{other, from, other->head});
        }
    }

  private:
    struct frame {
        tree_node* node;
        tree_node* from;
        edge_end* next;
    };
    std::vector<frame> stack_;
};

// Relabels a tree for its new leader.
struct set_leader_fn {
    tree_leader* leader;
    bool node(tree_node& n) {
        if (n.leader == leader) return false;
        n.leader = leader;
        return true;
    }
    bool edge(tree_edge const&) { return true; }
};

struct find_face_ids_fn {
    float threshold;
    int* out;
    bool node(tree_node& n) {
        *out++ = n.face_id;
        return true;
    }
    bool edge(tree_edge const& e) const { return e.score >= threshold; }
};

struct count_nodes_fn {
    float threshold;
    unsigned count = 0;
    bool node(tree_node&) {
        ++count;
        return true;
    }
    bool edge(tree_edge const& e) const { return e.score >= threshold; }
};

// Finds the weakest edge reachable through edges at or above the threshold. On a tie the first one
// met stays, and a lone node leaves the pointer null.
struct find_low_edge_fn {
    float threshold;
    tree_edge* lowest = nullptr;
    bool node(tree_node&) { return true; }
    bool edge(tree_edge& e) {
        if (threshold > e.score) return false;
        if (!lowest || lowest->score > e.score) lowest = &e;
        return true;
    }
};

// Fills a cluster's place with its representatives, then (through non_rep_vec) its other faces.
struct find_representative_face_ids_fn {
    tree_walker& walker;
    std::vector<int> non_rep_vec;
    int* dest_rep;
    int* dest_nonrep = nullptr;

    // The call on the far side of each split is the loop's next round, so the call depth grows only on
    // the smaller side and stays within log2 of the tree's size.
    void operator()(unsigned n, tree_node* node, float t, float carry) {
        for (;;) {
            // None of this part's faces was chosen, so they go to the other list as a block. The
            // first split has set the destination by then, since the outermost call asks for at
            // least one.
            if (n == 0) {
                APPLOG_ASSERT(dest_nonrep);
                find_face_ids_fn ids{t, dest_nonrep};
                walker.walk_tree(ids, node);
                dest_nonrep = ids.out;
                return;
            }
            find_low_edge_fn low{t};
            walker.walk_tree(low, node);
            if (!low.lowest) {
                APPLOG_ASSERT(n == 1);
                *dest_rep++ = node->face_id;
                return;
            }
            tree_edge& cut = *low.lowest;
            float const s = cut.score;
            // Cuts the edge without unlinking it. With s = 3, the new threshold is 2 and the edge
            // drops to 1, while the part's other edges score 3 or more and stay open. A later cut
            // at 4 raises the threshold to 3, so the earlier cut stays closed.
            float const t1 = s - 1;
            cut.score = s - 2;
            count_nodes_fn count0{t1};
            walker.walk_tree(count0, cut.ends[0].node);
            count_nodes_fn count1{t1};
            walker.walk_tree(count1, cut.ends[1].node);
            unsigned const c0 = count0.count;
            unsigned const c1 = count1.count;
            APPLOG_ASSERT(n <= c0 + c1);
            // At the first split both sides together are the full cluster, so this is the room for
            // its faces that are not chosen: 7 for 3 out of 10.
            if (!dest_nonrep) {
                non_rep_vec.assign(c0 + c1 - n, 0);
                dest_nonrep = non_rep_vec.data();
            }
            // The lower bound keeps k from falling under the whole part of the share, so the large
            // side is not asked for more representatives than it has faces.
            carry = std::clamp(carry, -0.5f, 0.5f);
            bool const first_small = c0 < c1;
            tree_node* const small = first_small ? cut.ends[0].node : cut.ends[1].node;
            tree_node* const large = first_small ? cut.ends[1].node : cut.ends[0].node;
            unsigned const c_small = first_small ? c0 : c1;
            // Representatives are divided in proportion to size, and the rounding error passes to
            // the next split. For n = 3 over sides of 2 and 8, the share is 0.6, k becomes 1, and
            // the large side continues with n = 2 and a carry of -0.4. If that side then splits 1
            // to 7, the share 0.25 gives -0.15, so k is 0.
            float const share = static_cast<float>(c_small * n) / static_cast<float>(c0 + c1);
            carry += share;
            double const rounded = std::floor(static_cast<double>(carry) + 0.5);
            unsigned const k = std::min(rounded < 0 ? 0u : static_cast<unsigned>(rounded), c_small);
            (*this)(k, small, t1, 0);
            n -= k;
            node = large;
            t = t1;
            carry = share - static_cast<float>(k);
        }
    }
};

// Representatives go straight to the front of the place, the others to a side buffer appended
// afterwards, because both kinds turn up interleaved. Returns the end of what was written, for the
// caller to check against the cluster's size.
int* find_representative_face_ids(tree_walker& walker, int* place, unsigned n, tree_node* q) {
    APPLOG_ASSERT(n > 0);
    find_representative_face_ids_fn fn{walker, {}, place};
    fn(n, q, fill_threshold, 0);
    APPLOG_ASSERT(fn.dest_nonrep == &*fn.non_rep_vec.begin() + fn.non_rep_vec.size());
    return std::copy(fn.non_rep_vec.begin(), fn.non_rep_vec.end(), fn.dest_rep);
}

// The result and everything behind it; the public record's lists point into the arrays.
struct trimmed_cluster_list_record {
    trimmed_cluster_list_type list{};
    std::vector<vmk_id_list_type> clusters;
    std::vector<vmk_id_list_type> trimmed_clusters;
    std::vector<int> ids;
};

// Joins two trees; both ends in the same tree would close a cycle, on which the walks rely not to
// meet. Relabelling comes before linking, so that the walk stays inside the tree that is absorbed.
void create_edge(tree_walker& walker, tree_edge& edge, score_record const& r, tree_leader* nodes) {
    tree_node& n0 = nodes[r.n0];
    tree_node& n1 = nodes[r.n1];
    APPLOG_ASSERT(n0.leader != n1.leader);
    edge.score = r.score;
    tree_leader* const l0 = n0.leader;
    tree_leader* const l1 = n1.leader;
    // Only the smaller tree is relabelled, so a node changes leader at most log2 of the node count
    // times. On equal sizes the first node's leader stays.
    if (l0->tree_size < l1->tree_size) {
        l1->tree_size += l0->tree_size;
        set_leader_fn fn{l1};
        walker.walk_tree(fn, &n0);
    } else {
        l0->tree_size += l1->tree_size;
        set_leader_fn fn{l0};
        walker.walk_tree(fn, &n1);
    }
    edge.ends[0] = edge_end{&edge, &n0, n0.head};
    n0.head = &edge.ends[0];
    edge.ends[1] = edge_end{&edge, &n1, n1.head};
    n1.head = &edge.ends[1];
}

} // namespace

namespace detail {

// The trim limit must be at least 1. An empty gallery passes through the steps and gives a list of
// no clusters.
boost::shared_ptr<trimmed_cluster_list_type>
cluster_and_trim(pair_score_source const& source, float threshold, unsigned trim_clusters_to_max_faces) {
    APPLOG_ASSERT(trim_clusters_to_max_faces > 0);
    APPLOG(applog::log_level::debug) << "vmk::cluster_and_trim_gallery: start";
    boost::shared_ptr<vmk_id_list_type> const id_list = source.face_ids();
    std::uint32_t const num_nodes = id_list->length > 0 ? static_cast<std::uint32_t>(id_list->length) : 0;
    // Sized once, like the edges below: leaders, list heads and edge ends are raw pointers into
    // these arrays, and growth would invalidate them.
    std::vector<tree_leader> nodes(num_nodes);
    for (std::uint32_t i = 0; i < num_nodes; ++i) {
        nodes[i].face_id = id_list->ids[i];
        nodes[i].leader = &nodes[i];
    }
    std::vector<tree_edge> edges(num_nodes > 0 ? num_nodes - 1 : 0);

    std::vector<score_record> score_list;
    {
        // The score function lives only in this block, so whatever it holds, such as a matrix
        // reference, is let go before the trees are built.
        pair_score_fn score = source.open_scores();
        APPLOG(applog::log_level::debug) << "vmk::cluster_and_trim_gallery: sort scores";
        // Pairs below the threshold never join two trees, so they are not kept.
        std::uint64_t fetched = 0;
        for (std::uint32_t i = 0; i < num_nodes; ++i)
            for (std::uint32_t j = i + 1; j < num_nodes; ++j) {
                float s = 0;
                check_result(score(i, j, s), "\tvmk_get_face_similarity_score( context.get(), matrix, "
                                             "id_list->ids[i], id_list->ids[j], &score)");
                ++fetched;
                if (!(threshold > s)) score_list.push_back(score_record{s, i, j});
            }
        // Counted in 64 bits, because 100000 faces already make 4999950000 pairs, more than 32
        // bits hold.
        std::uint64_t const n = num_nodes;
        APPLOG_ASSERT(fetched == n * (n - (n > 0 ? 1 : 0)) / 2);
    }
    std::sort(score_list.begin(), score_list.end(),
              [](score_record const& a, score_record const& b) { return a.score > b.score; });

    APPLOG(applog::log_level::debug) << "vmk::cluster_and_trim_gallery: create edges";
    tree_walker walker;
    std::uint32_t k = 0;
    if (k < edges.size())
        for (score_record const& r : score_list) {
            if (threshold > r.score) break;
            if (nodes[r.n0].leader != nodes[r.n1].leader) {
                create_edge(walker, edges[k], r, nodes.data());
                // With one edge fewer than nodes, everything is a single tree and no further pair
                // can join anything.
                if (++k == edges.size()) break;
            }
        }
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    std::vector<score_record>().swap(score_list);

    APPLOG(applog::log_level::debug) << "vmk::cluster_and_trim_gallery: assemble clusters";
    // Each edge merged two trees into one: 5 faces and 3 edges leave 2 clusters.
    unsigned const num_clusters = num_nodes - k;
    auto record = boost::make_shared<trimmed_cluster_list_record>();
    record->clusters.resize(num_clusters);
    record->trimmed_clusters.resize(num_clusters);
    record->ids.resize(num_nodes);
    record->list.num_clusters = static_cast<int>(num_clusters);
    record->list.clusters = record->clusters.data();
    record->list.trimmed_clusters = record->trimmed_clusters.data();

    unsigned cluster_index = 0;
    std::uint32_t id_index = 0;
    int* const ids = record->ids.data();
    // Clusters come out in the order of their first face in the id list. That face need not be the
    // leader, but it reaches the size through it.
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        if (it->leader->tree_size == 0) continue;
        APPLOG_ASSERT(cluster_index < num_clusters);
        APPLOG_ASSERT(id_index + it->leader->tree_size <= num_nodes);
        APPLOG(applog::log_level::trace) << "vmk::cluster_and_trim_gallery: " << cluster_index + 1 << "/"
                                         << num_clusters << "  size: " << it->leader->tree_size;
        int* const id_array = ids + id_index;
        unsigned const size = it->leader->tree_size;
        record->clusters[cluster_index] = vmk_id_list_type{static_cast<int32_t>(size), id_array};
        // Shares the full cluster's ids and differs only in length, which works because the
        // representatives stand first.
        record->trimmed_clusters[cluster_index] =
            vmk_id_list_type{static_cast<int32_t>(std::min(size, trim_clusters_to_max_faces)), id_array};
        int* x;
        if (trim_clusters_to_max_faces < size) {
            x = find_representative_face_ids(walker, id_array, trim_clusters_to_max_faces, &*it);
        } else {
            find_face_ids_fn fn{fill_threshold, id_array};
            walker.walk_tree(fn, &*it);
            x = fn.out;
        }
        APPLOG_ASSERT(x == id_array + it->leader->tree_size);
        ++cluster_index;
        id_index += size;
        // Marks the cluster as written for its remaining faces. It comes last because the steps
        // above still read the size.
        it->leader->tree_size = 0;
    }
    APPLOG_ASSERT(cluster_index == num_clusters);
    APPLOG_ASSERT(id_index == num_nodes);
    APPLOG(applog::log_level::debug) << "vmk::cluster_and_trim_gallery: done";
    // Points at the public list but owns the whole record, so the arrays behind the list live as
    // long as the result.
    return boost::shared_ptr<trimmed_cluster_list_type>(record, &record->list);
}

} // namespace detail

boost::shared_ptr<trimmed_cluster_list_type> cluster_and_trim_gallery(context_type const& context,
                                                                      gallery_ptr const& gallery,
                                                                      float threshold,
                                                                      unsigned trim_clusters_to_max_faces) {
    // Kept here because the score function holds a bare pointer to its ids. The face list must
    // therefore be fetched before the scores are opened, as cluster_and_trim does.
    boost::shared_ptr<vmk_id_list_type> id_list;
    detail::pair_score_source source;
    source.face_ids = [&] { return id_list = get_face_id_list(context, gallery); };
    source.open_scores = [&]() -> detail::pair_score_fn {
        similarity_matrix_ptr matrix = get_self_similarity_matrix_reference(context, gallery);
        // Turns list positions into face ids, and owns copies of the context and the matrix
        // reference so that both last as long as scores are read.
        return [context, matrix, ids = id_list->ids](std::uint32_t i, std::uint32_t j, float& score) {
            return vmk_get_face_similarity_score(context.get(), matrix.get(), ids[i], ids[j], &score);
        };
    };
    return detail::cluster_and_trim(source, threshold, trim_clusters_to_max_faces);
}

} // namespace vmk
