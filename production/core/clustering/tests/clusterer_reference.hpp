/*
 * Computes the ordered list of joins for average-linkage clustering of a symmetric score matrix.
 * merge_list sizes a join_run from the matrix's x range, and the run starts with one cluster per
 * item and a working copy of the scores. build_merge_list turns that copy into candidate rows and
 * a queue, then takes the best entry, records it and lets merge_pair update the matrix, rows,
 * queue and clusters together until the queue is empty. A row has to leave the queue before its
 * entries change, because its queue key is rebuilt from its best entry. A run uses up its own
 * state, so each list needs a new join_run.
 */
#pragma once

// The clusterer's join run as it was first written: ordered sets of candidate entries per row, a queue of
// the rows' best entries and a sparse working matrix of held averages. It is slow (every step walks the
// sets) but plainly follows the joining rules, so the tests hold the clusterer's dense run to it: the
// same joins in the same order on every input.

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clustering/clusterer.hpp"
#include "core/types/sparse_matrix.hpp"
#include "core/types/sparse_vector.hpp"

namespace clusterer_reference {

// A score at or below this marks a pair that may not share a cluster. not_linked_score lies one
// below it, so a result computed from a marked pair tests as marked again in later joins.
constexpr float must_not_link = -29.0f;
constexpr float not_linked_score = -30.0f;
constexpr float lowest_float = -3.4028235e38f;

// The quantised score: exactly what the working matrix stores for the value.
inline std::int16_t q(float value) {
    return Sparse_Vector::encode(value);
}

// Higher score first; equal scores: higher column first.
using candidate_entry = std::pair<std::int16_t, std::int32_t>;
using candidate_entries = std::set<candidate_entry, std::greater<>>;
// Queue order: higher best score, then higher best column, then higher row.
using queue_key = std::tuple<std::int16_t, std::int32_t, std::int32_t>;

// While queued is true, queue_ holds a key made from the first element of entries. The first
// element must therefore stay as it is until take_out has removed that key.
struct candidate_row {
    candidate_entries entries;
    bool queued = false;
};

// The working state of one join run: the clusters (moved into one another), the working matrix of held
// averages, the candidate rows and their queue.
class join_run {
  public:
    // Clusters and the working matrix count from 0, while the score matrix may start elsewhere, so
    // start_ is added at each read of scores_. Only a reference to the scores is kept:
    // average_score still reads them during the joins, and the matrix has to outlive the run.
    join_run(Matrix_Interface const& scores, int n, float min_cost)
        : scores_(scores), start_(scores.get_x_range().first), min_cost_(min_cost), clusters_(n) {
        for (int k = 0; k < n; ++k)
            clusters_[k].push_back(k);
        make_working_matrix(n);
    }

    std::vector<Clusterer::merge_pair_t> build_merge_list() {
        int const n = int(clusters_.size());
        std::vector<Clusterer::merge_pair_t> merges;
        merges.reserve(n);
        for (int r = 0; r < n; ++r) {
            if (clusters_[r].empty()) continue;
            candidate_entries entries;
            for (auto it = working_.row_begin(r); !it.at_end(); ++it) {
                auto const [c, value] = *it;
                // Each pair is kept once, in the row of its lower index. This makes the target of
                // a join lower than its source.
                if (c > r) entries.emplace(q(value), c);
            }
            if (entries.empty()) continue;
            candidate_row& row = rows_[r];
            row.entries = std::move(entries);
            enqueue(r);
        }
        while (!queue_.empty()) {
            // The binding copies the key, which matters because merge_pair erases this very
            // element from the queue. The column is the source and the row is the target. Each
            // join empties one cluster, so at most n - 1 joins happen.
            auto const [score, source, target] = *queue_.begin();
            (void)score;
            merges.push_back({target, source});
            merge_pair(target, source);
        }
        return merges;
    }

  private:
    // Only cells with i < j are written, yet merge_pair reads pairs in either order, such as
    // held(m, i) beside w(i, m). It relies on the working matrix being symmetric.
    void make_working_matrix(int n) {
        working_.init(0, n - 1, 0, n - 1, true, lowest_float, min_cost_, min_cost_);
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                working_.set_value(i, j, scores_.get_value(start_ + i, start_ + j));
    }

    bool held(int a, int b) const { return working_.has_value(a, b); }
    float w(int a, int b) const { return working_.get_value(a, b); }

    void enqueue(int r) {
        candidate_row& row = rows_.at(r);
        if (row.queued || row.entries.empty()) return;
        auto const& best = *row.entries.begin();
        queue_.emplace(best.first, best.second, r);
        row.queued = true;
    }

    // Takes row r out of the queue (if it is there) and notes it as touched.
    void take_out(int r) {
        auto it = rows_.find(r);
        if (it == rows_.end()) return;
        touched_.insert(r);
        candidate_row& row = it->second;
        if (!row.queued) return;
        // The key is found again through the current best entry. If that entry had changed first,
        // the erase would miss and leave a stale key in the queue.
        auto const& best = *row.entries.begin();
        queue_.erase(queue_key(best.first, best.second, r));
        row.queued = false;
    }

    // The set is searched for the exact pair of score and column, so the caller must pass the
    // quantised score under which the entry was added. An absent entry is ignored.
    void remove_entry(int r, std::int16_t score, int column) {
        auto it = rows_.find(r);
        if (it != rows_.end()) it->second.entries.erase(candidate_entry(score, column));
    }

    // Creates the row if needed but does not queue it; the touched_ mark makes merge_pair do that
    // once all its changes are in.
    void add_entry(int r, std::int16_t score, int column) {
        touched_.insert(r);
        rows_[r].entries.emplace(score, column);
    }

    // The order matters: the row leaves the queue while its best entry is intact, and the average
    // is read before its cell is cleared.
    void remove_pair(int k, int j) {
        take_out(k);
        remove_entry(k, q(w(k, j)), j);
        working_.clear_value(k, j);
    }

    // Goes back to the original scores for a pair the working matrix does not hold. One marked
    // pair of items decides the whole result. With no item pairs it returns 0 instead of dividing
    // by zero.
    float average_score(int a, int b) const {
        float sum = 0.0f;
        int count = 0;
        for (int x : clusters_[a])
            for (int y : clusters_[b]) {
                float const v = scores_.get_value(start_ + x, start_ + y);
                if (v <= must_not_link) return not_linked_score;
                sum += v;
                ++count;
            }
        return count == 0 ? 0.0f : sum / float(count);
    }

    // Weights each average by the size of its cluster, a and b. Sizes 2 and 1 with averages 0.6
    // and 0.3 give (1.2 + 0.3) / 3 = 0.5, the mean over the item pairs without visiting them
    // again.
    float joined(float a, float sa, float b, float sb) const {
        if (sa <= must_not_link || sb <= must_not_link) return not_linked_score;
        return (a * sa + b * sb) / (a + b);
    }

    void store(int r, int column, float g) {
        // The comparison is strict and uses the unquantised average, so one exactly at min_cost
        // does not become a candidate.
        if (g > min_cost_) add_entry(r, q(g), column);
        working_.set_value(r, column, g);
    }

    // Joins cluster j into cluster i, where i < j. The members move only at the very end, because
    // average_score needs both clusters in their old form throughout the update.
    void merge_pair(int i, int j) {
        float const a = float(clusters_[i].size());
        float const b = float(clusters_[j].size());
        touched_.clear();

        // Rows above the target: their pairs with i and j become one pair with i.
        std::vector<int> lower;
        for (auto it = rows_.begin(); it != rows_.end() && it->first < i; ++it)
            lower.push_back(it->first);
        for (int k : lower) {
            bool const hi = held(k, i);
            bool const hj = held(k, j);
            // A row that holds neither pair is left alone and keeps its place in the queue.
            if (!hi && !hj) continue;
            take_out(k);
            float s_ki, s_kj;
            if (hi) {
                s_ki = w(k, i);
                remove_entry(k, q(s_ki), i);
            } else {
                s_ki = average_score(k, i);
            }
            if (hj) {
                s_kj = w(k, j);
                remove_pair(k, j);
            } else {
                s_kj = average_score(k, j);
            }
            store(k, i, joined(a, s_ki, b, s_kj));
        }

        take_out(i);
        bool const j_has_row = rows_.count(j) != 0;
        if (j_has_row) take_out(j);

        // The pairs to update sit in three places: row i, row j, and, for an index between i and
        // j, that index's own row. With i = 1 and j = 4, the pair of 3 and 4 is an entry of row 3.
        std::vector<int> neighbours;
        if (auto it = rows_.find(i); it != rows_.end())
            for (auto const& e : it->second.entries)
                neighbours.push_back(e.second);
        if (j_has_row)
            for (auto const& e : rows_.at(j).entries)
                neighbours.push_back(e.second);
        std::vector<int> between;
        // The range starts at i itself, so i is included when its pair with j is held. The loop
        // over neighbours skips it, and the later loop over between uses it to clear the cell of
        // the joined pair.
        for (auto it = rows_.lower_bound(i); it != rows_.end() && it->first < j; ++it)
            if (held(it->first, j)) between.push_back(it->first);
        neighbours.insert(neighbours.end(), between.begin(), between.end());
        std::sort(neighbours.begin(), neighbours.end());
        // A column found in both rows must be handled once; a second pass would mix j's average
        // into the already updated one.
        neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());

        for (int m : neighbours) {
            if (m <= i) continue;
            bool const hi = held(m, i);
            bool const hj = held(m, j);
            float s_mi, s_mj;
            if (hi) {
                s_mi = w(i, m);
                remove_entry(i, q(s_mi), m);
                // The entry for the joined pair itself is dropped and gets no new average.
                if (m == j) continue;
                // The missing average may lie below min_cost and still count. With 0.9 for items 0
                // and 1, 0.9 for 0 and 2, -0.1 for 1 and 2 and min_cost 0, joining 2 into 0 gives
                // (0.9 - 0.1) / 2 = 0.4 for item 1, which then joins too.
                s_mj = hj ? w(m, j) : average_score(m, j);
            } else {
                if (!hj || m == j) continue;
                s_mi = average_score(m, i);
                s_mj = w(m, j);
            }
            store(i, m, joined(a, s_mi, b, s_mj));
        }

        // These cells are cleared only now because the loop above still reads the averages with j.
        for (int k : between)
            if (held(k, j)) remove_pair(k, j);

        if (j_has_row) {
            for (auto const& e : rows_.at(j).entries)
                working_.clear_value(j, e.second);
            rows_.erase(j);
            touched_.erase(j);
        }

        // Rows changed by this join go back into the queue under their new best entry, and rows
        // without entries disappear.
        for (int r : touched_) {
            auto it = rows_.find(r);
            if (it == rows_.end()) continue;
            if (it->second.entries.empty())
                rows_.erase(it);
            else
                enqueue(r);
        }

        // Members are moved from the back, so {0} and {3, 5} become {0, 5, 3}. This order is also
        // the order in which average_score adds its floats, and it can affect the last bits of a
        // sum.
        std::vector<int>& source = clusters_[j];
        std::vector<int>& target = clusters_[i];
        while (!source.empty()) {
            target.push_back(source.back());
            source.pop_back();
        }
    }

    Matrix_Interface const& scores_;
    int start_;
    float min_cost_;
    std::vector<std::vector<int>> clusters_;
    Sparse_Matrix working_;
    std::map<int, candidate_row> rows_;
    std::set<queue_key, std::greater<>> queue_;
    std::set<int> touched_;
};

inline std::vector<Clusterer::merge_pair_t> merge_list(Matrix_Interface const& scores, float min_cost) {
    auto const [start, end] = scores.get_x_range();
    // The range includes both ends, so an empty matrix reports an end one below its start and
    // gives n = 0.
    int const n = std::max(0, end - start + 1);
    if (n == 0) return {};
    join_run run(scores, n, min_cost);
    return run.build_merge_list();
}

} // namespace clusterer_reference
