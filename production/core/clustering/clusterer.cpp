#include "core/clustering/clusterer.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/clustering/cluster_list.hpp"
#include "core/types/sparse_matrix.hpp"
#include "core/types/sparse_vector.hpp"

namespace {

constexpr float must_not_link = -29.0f;
constexpr float not_linked_score = -30.0f;
constexpr float lowest_float = -3.4028235e38f;

// What the run knows of a pair of clusters: no held average, a held average that is not a candidate for
// a join (only a value outside the float range or not a number, which the ignore range cannot hold), or a
// held average that is one.
enum pair_state : std::uint8_t { none = 0, held_only = 1, candidate = 2 };

// A row's best candidate as one number: its quantised score, then its column, so that the larger number
// is the better candidate; -1 for a row without candidates.
std::int64_t candidate_key(std::int16_t score, int column) {
    return (std::int64_t(std::int32_t(score) + 32768) << 32) | std::int64_t(column);
}

// The working state of one join run over dense upper triangles (row below column): the scores as read,
// the held averages as their 1/1024 steps and each pair's state; the clusters (moved into one another)
// with each row's candidate count and best candidate.
//
// Each join takes the best candidate of all (higher quantised average, then higher column, then higher
// row), so the joins and their order are those of a priority queue over the rows' ordered candidate
// sets; a step costs a pass over the live clusters, plus a pass over a row whose best candidate went.
class join_run {
  public:
    join_run(Matrix_Interface const& scores, int n, float min_cost)
        : n_(n), min_cost_(min_cost), offsets_(std::size_t(n)), clusters_(std::size_t(n)),
          counts_(std::size_t(n), 0), best_(std::size_t(n), -1) {
        for (int r = 0; r < n; ++r)
            offsets_[std::size_t(r)] = std::int64_t(r) * (n - 1) - std::int64_t(r) * (r - 1) / 2 - r - 1;
        std::size_t const pairs = std::size_t(n) * std::size_t(n - 1) / 2;
        scores_.resize(pairs);
        codes_.resize(pairs);
        states_.resize(pairs);
        read_scores(scores);
        for (int r = 0; r < n; ++r) {
            clusters_[std::size_t(r)].push_back(r);
            for (int c = r + 1; c < n; ++c) {
                std::size_t const at = index(r, c);
                float const v = scores_[at];
                codes_[at] = Sparse_Vector::encode(v);
                // Every value held at the start is a candidate.
                states_[at] = ignored(v) ? none : candidate;
                if (states_[at] == candidate) ++counts_[std::size_t(r)];
            }
            rescan(r);
        }
    }

    std::vector<Clusterer::merge_pair_t> build_merge_list() {
        std::vector<Clusterer::merge_pair_t> merges;
        merges.reserve(std::size_t(n_));
        for (;;) {
            std::int64_t top = -1;
            int target = -1;
            for (int r = 0; r < n_; ++r)
                if (best_[std::size_t(r)] >= top && best_[std::size_t(r)] >= 0) {
                    top = best_[std::size_t(r)];
                    target = r;
                }
            if (target < 0) break;
            int const source = int(top & 0xffffffff);
            merges.push_back({target, source});
            merge_pair(target, source);
        }
        return merges;
    }

  private:
    // The scores above the diagonal as get_value gives them; a sparse matrix's rows are walked instead of
    // searched entry by entry.
    void read_scores(Matrix_Interface const& scores) {
        auto const [start, end] = scores.get_x_range();
        auto const* sparse = dynamic_cast<Sparse_Matrix const*>(&scores);
        if (sparse && sparse->get_y_range() == std::pair<int, int>(start, end)) {
            for (int r = 0; r + 1 < n_; ++r) {
                std::size_t const base = index(r, 0);
                std::fill(scores_.begin() + std::ptrdiff_t(base + std::size_t(r + 1)),
                          scores_.begin() + std::ptrdiff_t(base + std::size_t(n_)), sparse->default_value());
                for (auto it = sparse->row_begin(start + r); !it.at_end(); ++it) {
                    int const c = (*it).first - start;
                    if (c > r && c < n_) scores_[base + std::size_t(c)] = (*it).second;
                }
            }
            return;
        }
        for (int r = 0; r < n_; ++r)
            for (int c = r + 1; c < n_; ++c)
                scores_[index(r, c)] = scores.get_value(start + r, start + c);
    }

    std::size_t index(int r, int c) const { return std::size_t(offsets_[std::size_t(r)] + c); }
    std::size_t pair_index(int a, int b) const { return a < b ? index(a, b) : index(b, a); }

    // The working matrix's ignore range: from the most negative float to min_cost.
    bool ignored(float g) const { return lowest_float <= g && g <= min_cost_; }

    // The row's best candidate from its stored pairs.
    void rescan(int r) {
        std::int64_t best = -1;
        if (counts_[std::size_t(r)] > 0) {
            std::size_t const base = index(r, 0);
            for (int c = r + 1; c < n_; ++c)
                if (states_[base + std::size_t(c)] == candidate)
                    best = std::max(best, candidate_key(codes_[base + std::size_t(c)], c));
        }
        best_[std::size_t(r)] = best;
    }

    float held_value(std::size_t at) const { return Sparse_Vector::decode(codes_[at]); }

    // The average of the scores between clusters a and b, summed in their item order; -30 when a marked
    // pair lies between them.
    float average_score(int a, int b) const {
        float sum = 0.0f;
        int count = 0;
        for (int x : clusters_[std::size_t(a)])
            for (int y : clusters_[std::size_t(b)]) {
                float const v = scores_[pair_index(x, y)];
                if (v <= must_not_link) return not_linked_score;
                sum += v;
                ++count;
            }
        return count == 0 ? 0.0f : sum / float(count);
    }

    static float joined(float a, float sa, float b, float sb) {
        if (sa <= must_not_link || sb <= must_not_link) return not_linked_score;
        return (a * sa + b * sb) / (a + b);
    }

    // Drops pair (r, c) of row r (r < c).
    void clear(int r, std::size_t at) {
        if (states_[at] == candidate) --counts_[std::size_t(r)];
        states_[at] = none;
    }

    // Stores average g for pair (r, c) of row r (r < c): held unless the ignore range holds it, a candidate
    // when above min_cost.
    void store(int r, int c, float g) {
        std::size_t const at = index(r, c);
        clear(r, at);
        if (ignored(g)) return;
        codes_[at] = Sparse_Vector::encode(g);
        states_[at] = g > min_cost_ ? candidate : held_only;
        if (states_[at] == candidate) ++counts_[std::size_t(r)];
    }

    // The pair's new average once j has joined i, from the held averages where they are held and from the
    // scores where not; k is the third cluster.
    float joined_average(int k, int i, int j, float a, float b) const {
        std::size_t const at_i = pair_index(k, i), at_j = pair_index(k, j);
        float const s_ki = states_[at_i] != none ? held_value(at_i) : average_score(k, i);
        float const s_kj = states_[at_j] != none ? held_value(at_j) : average_score(k, j);
        return joined(a, s_ki, b, s_kj);
    }

    bool best_is(int r, int column) const {
        return best_[std::size_t(r)] >= 0 && int(best_[std::size_t(r)] & 0xffffffff) == column;
    }

    void merge_pair(int i, int j) {
        float const a = float(clusters_[std::size_t(i)].size());
        float const b = float(clusters_[std::size_t(j)].size());

        // Rows above the target that hold a candidate: their pairs with i and j become one pair with i.
        for (int k = 0; k < i; ++k) {
            if (counts_[std::size_t(k)] == 0) continue;
            std::size_t const at_i = index(k, i), at_j = index(k, j);
            if (states_[at_i] == none && states_[at_j] == none) continue;
            bool const lost_best = best_is(k, i) || best_is(k, j);
            store(k, i, joined_average(k, i, j, a, b));
            clear(k, at_j);
            if (lost_best) {
                rescan(k);
            } else if (states_[at_i] == candidate) {
                best_[std::size_t(k)] = std::max(best_[std::size_t(k)], candidate_key(codes_[at_i], i));
            }
        }

        // Clusters after the target: those that are candidates of i or of j, and those between the two
        // whose rows hold a candidate and a pair with j.
        for (int m = i + 1; m < n_; ++m) {
            if (m == j || clusters_[std::size_t(m)].empty()) continue;
            std::size_t const at_i = index(i, m), at_j = pair_index(m, j);
            bool const listed = states_[at_i] == candidate ||
                                (m < j ? counts_[std::size_t(m)] > 0 && states_[at_j] != none
                                       : states_[at_j] == candidate);
            if (!listed || (states_[at_i] == none && states_[at_j] == none)) continue;
            store(i, m, joined_average(m, i, j, a, b));
        }
        for (int m = i + 1; m < j; ++m) {
            std::size_t const at_j = index(m, j);
            if (states_[at_j] == none || counts_[std::size_t(m)] == 0) continue;
            bool const lost_best = best_is(m, j);
            clear(m, at_j);
            if (lost_best) rescan(m);
        }

        // The source's pairs go.
        for (int k = 0; k < j; ++k)
            clear(k, index(k, j));
        for (int c = j + 1; c < n_; ++c)
            states_[index(j, c)] = none;
        counts_[std::size_t(j)] = 0;
        best_[std::size_t(j)] = -1;
        rescan(i);

        std::vector<int>& source = clusters_[std::size_t(j)];
        std::vector<int>& target = clusters_[std::size_t(i)];
        while (!source.empty()) {
            target.push_back(source.back());
            source.pop_back();
        }
    }

    int n_;
    float min_cost_;
    std::vector<std::int64_t> offsets_;
    std::vector<float> scores_;
    std::vector<std::int16_t> codes_;
    std::vector<std::uint8_t> states_;
    std::vector<std::vector<int>> clusters_;
    std::vector<int> counts_;
    std::vector<std::int64_t> best_;
};

int item_count(Matrix_Interface const& scores) {
    auto const [start, end] = scores.get_x_range();
    return std::max(0, end - start + 1);
}

} // namespace

Array<Clusterer::merge_pair_t> Clusterer::merge_list(Matrix_Interface const& scores) const {
    int const n = item_count(scores);
    Array_List<merge_pair_t> merges(n);
    if (n > 0) {
        join_run run(scores, n, min_cost_);
        for (merge_pair_t const& m : run.build_merge_list())
            merges.append(m);
    }
    return merges.to_array();
}

Array<int> Clusterer::compute_log_levels(int n, int m) const {
    int const levels = std::max(n_log_levels_, 0);
    Array<int> counts(levels);
    if (levels == 0) return counts;
    if (m <= 0) {
        counts.fill(0);
    } else if (m < levels) {
        for (int k = 0; k < levels; ++k)
            counts[k] = std::min(k + 1, m);
    } else {
        float const l0 = std::log(float(n));
        float const l1 = std::log(float(n - m));
        float const step = (l0 - l1) / float(levels);
        for (int k = 0; k + 1 < levels; ++k) {
            float const e = std::exp(l0 - float(k + 1) * step);
            int c = int(double(e) + 0.5);
            c = std::clamp(c, n - m, n);
            counts[k] = n - c;
        }
        counts[levels - 1] = m;
    }
    return counts;
}

Clusterer::log_level_t Clusterer::make_partition(Array<cluster_t> const& clusters) {
    std::vector<cluster_t> lists;
    for (cluster_t const& c : clusters) {
        if (c.count() == 0) continue;
        cluster_t sorted = c.deep_copy();
        std::sort(sorted.begin(), sorted.end());
        lists.push_back(sorted);
    }
    std::stable_sort(lists.begin(), lists.end(), cluster_precedes);
    log_level_t partition(int(lists.size()));
    for (int k = 0; k < partition.size(); ++k)
        partition[k] = lists[k];
    return partition;
}

Array<Clusterer::log_level_t> Clusterer::cluster(Matrix_Interface const& scores) const {
    int const n = item_count(scores);
    Array<merge_pair_t> const merges = merge_list(scores);
    Array<int> const counts = compute_log_levels(n, merges.size());

    Array<cluster_t> clusters(n);
    for (int k = 0; k < n; ++k) {
        clusters[k] = cluster_t(1);
        clusters[k].append(k);
    }
    Array<log_level_t> levels(counts.size());
    int applied = 0;
    for (int level = 0; level < counts.size(); ++level) {
        for (; applied < counts[level]; ++applied) {
            cluster_t& target = clusters[merges[applied].target];
            cluster_t& source = clusters[merges[applied].source];
            while (source.count() > 0) {
                target.append(source[source.count() - 1]);
                source.remove(source.count() - 1);
            }
        }
        levels[level] = make_partition(clusters);
    }
    return levels;
}

Data_Dictionary Clusterer::partition_to_data_dictionary(log_level_t const& partition) {
    Array<Data_Dictionary> clusters(partition.size());
    for (int k = 0; k < partition.size(); ++k)
        clusters[k].set("subject_ids", partition[k].to_array());
    Data_Dictionary inner;
    inner.set("partitions", clusters);
    Data_Dictionary level;
    level.set("partitions", inner);
    return level;
}

Clusterer::log_level_t Clusterer::partition_from_data_dictionary(Data_Dictionary const& dictionary) {
    Data_Dictionary inner;
    dictionary.get("partitions", inner);
    Array<Data_Dictionary> clusters;
    inner.get("partitions", clusters);
    log_level_t partition(clusters.size());
    for (int k = 0; k < clusters.size(); ++k) {
        Array<int> items;
        clusters[k].get("subject_ids", items);
        cluster_t cluster(items.size());
        for (int item : items)
            cluster.append(item);
        partition[k] = cluster;
    }
    return partition;
}

Data_Dictionary Clusterer::to_data_dictionary(Array<log_level_t> const& levels) {
    Array<Data_Dictionary> stored(levels.size());
    for (int k = 0; k < levels.size(); ++k)
        stored[k] = partition_to_data_dictionary(levels[k]);
    Data_Dictionary dictionary;
    dictionary.set("log_levels", stored);
    return dictionary;
}

Array<Clusterer::log_level_t> Clusterer::from_data_dictionary(Data_Dictionary const& dictionary) {
    Array<Data_Dictionary> stored;
    dictionary.get("log_levels", stored);
    Array<log_level_t> levels(stored.size());
    for (int k = 0; k < stored.size(); ++k)
        levels[k] = partition_from_data_dictionary(stored[k]);
    return levels;
}
