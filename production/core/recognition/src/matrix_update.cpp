/*
 * Brings a score matrix up to date without rescoring old pairs, and derives transitive scores from
 * it. The stored id lists are first tested against the galleries; if stale, a fresh matrix
 * receives the surviving scores, and the survivor counts then determine which blocks still need
 * comparing. Transitive scores are a separate matrix: a copy of the scores in which pairs inside a
 * cluster are shifted by that cluster's mean. The functions keep no state between calls.
 */
#include "core/recognition/src/matrix_update.hpp"

#include <algorithm>

namespace matrix_update {

// Count and last id suffice because internal ids rise and are never reused: a removal alone
// changes the count, and any appended face that remains changes the last id.
bool side_current(Array<int> const& stored_ids, int face_count, int last_internal_id) {
    if (stored_ids.size() != face_count) return false;
    return face_count == 0 || stored_ids[face_count - 1] == last_internal_id;
}

bool is_current(bool query_side, bool target_side, bool use_trans_matching, bool has_trans_data) {
    return query_side && target_side && !(use_trans_matching && !has_trans_data);
}

// The x range is the columns and the y range the rows; an empty gallery gives the range 0 to -1.
Sparse_Matrix new_score_matrix(int query_count, int target_count, bool is_self) {
    return Sparse_Matrix({0, target_count - 1}, {0, query_count - 1}, is_self, ignore_start, ignore_end,
                         default_score);
}

std::optional<float> child_adjusted(float raw, float child_value_a, float child_value_b) {
    bool const child = child_value_a > child_threshold || child_value_b > child_threshold;
    float const adjusted = child ? raw - child_penalty : raw;
    // Applies to unadjusted scores too, and the negated test also rejects NaN. With threshold -1.5
    // and penalty 1.5, a child pair at 0.5 is kept as -1.0, while one at -0.2 falls to -1.7 and
    // gives no value.
    if (!(adjusted > child_threshold)) return std::nullopt;
    return adjusted;
}

namespace {

// Position of every old id among the present ids, walking both in order (-1 for an id that left), and the
// number of survivors.
int survivor_positions(Array<int> const& old_ids, Array<int> const& ids, std::vector<int>& positions) {
    positions.assign(old_ids.size(), -1);
    int next = 0;
    // Old ids {3, 5, 8} against {3, 8, 11} give positions {0, -1, 1} and return 2. One pass is
    // enough only because both lists rise and new ids come after the survivors.
    for (int k = 0; k < old_ids.size(); ++k)
        if (next < ids.size() && old_ids[k] == ids[next]) positions[k] = next++;
    return next;
}

} // namespace

survivors_t copy_surviving(Sparse_Matrix const& old, Array<int> const& old_rows,
                           Array<int> const& old_columns, Array<int> const& rows, Array<int> const& columns,
                           Sparse_Matrix& fresh) {
    std::vector<int> row_at, column_at;
    survivors_t s;
    s.rows = survivor_positions(old_rows, rows, row_at);
    int const surviving_columns = survivor_positions(old_columns, columns, column_at);
    if (s.rows == 0) return s;
    s.columns = surviving_columns;
    // Only stored cells carry a score; the rest read the default in both matrices. A symmetric matrix
    // stores each pair once, in the row of its smaller index, and so does the fresh one.
    for (int j = 0; j < old_rows.size(); ++j) {
        if (row_at[j] < 0) continue;
        // A row that was dense is made dense at once: filled through the sparse blocks it would outgrow
        // them again, and reads are the same in either form.
        if (!old.get_row(j).is_sparse()) fresh.make_row_dense(row_at[j]);
        for (auto it = old.row_begin(j); !it.at_end(); ++it) {
            auto const [k, value] = *it;
            if (column_at[k] >= 0) fresh.set_value(row_at[j], column_at[k], value);
        }
    }
    return s;
}

// Survivors fill the leading rows and columns, so the gaps are whole rectangles. With 5 rows, 4
// columns and 3 and 2 survivors, rows 3-4 meet columns 0-3, then rows 0-2 meet columns 2-3. A self
// matrix skips the first block, since symmetry supplies new rows against old columns.
std::vector<block_t> missing_blocks(bool is_self, int query_count, int target_count, survivors_t s) {
    std::vector<block_t> blocks;
    bool const new_rows = s.rows <= query_count - 1;
    bool const new_columns = s.columns <= target_count - 1;
    if (!is_self && new_rows && target_count >= 1)
        blocks.push_back({s.rows, query_count - 1, 0, target_count - 1, false});
    if (s.rows > 0 && new_columns) blocks.push_back({0, s.rows - 1, s.columns, target_count - 1, false});
    if (is_self && new_rows && new_columns)
        blocks.push_back({s.rows, query_count - 1, s.columns, target_count - 1, true});
    return blocks;
}

float cluster_mean_score(trans_faces const& faces, std::vector<int> const& members) {
    float sum = 0.0f;
    int count = 0;
    for (std::size_t i = 0; i < members.size(); ++i)
        for (std::size_t k = 0; k < members.size(); ++k) {
            // Each pair is visited in both orders, and pairs within one subject are left out of
            // the mean.
            if (i == k || faces.same_subject(members[i], members[k])) continue;
            float const v = faces.cluster_pair_value(members[i], members[k]);
            if (v == no_comparable_score) continue;
            sum += v;
            ++count;
        }
    // Without a usable pair the mean is 0, so the cluster's scores get no boost.
    return count == 0 ? 0.0f : sum / float(count);
}

Sparse_Matrix trans_scores(Sparse_Matrix const& scores, trans_faces const& faces,
                           std::vector<std::vector<int>> const& clusters) {
    auto const [x0, x1] = scores.get_x_range();
    auto const [y0, y1] = scores.get_y_range();
    Sparse_Matrix trans({x0, x1}, {y0, y1}, scores.is_symmetric(), scores.ignore_range_start(),
                        scores.ignore_range_end(), scores.default_value());
    for (int r = y0; r <= y1; ++r)
        for (auto it = scores.row_begin(r); !it.at_end(); ++it) {
            auto const [c, value] = *it;
            trans.set_value(r, c, value);
        }
    int const q = faces.query_count();
    for (std::vector<int> const& members : clusters) {
        float const boost = 2.0f * cluster_mean_score(faces, members);
        for (int a : members)
            for (int b : members) {
                if (a == b) continue;
                int row = a, column = b;
                if (faces.is_self()) {
                    if (faces.same_subject(a, b)) continue;
                } else {
                    // Members are combined positions, targets shifted by q: with q = 3, member 5
                    // is column 2. Only the query-first order of a pair passes.
                    if (a >= q || b < q) continue;
                    column = b - q;
                }
                // Read from faces rather than trans, so a self pair met in both orders is not
                // boosted twice. A mean of 0.4 lifts 1.0 to 1.8, subject to the cap; a negative
                // mean lowers the score.
                float const s = faces.pair_score(row, column);
                if (s != no_comparable_score) trans.set_value(row, column, std::min(trans_cap, s + boost));
            }
    }
    return trans;
}

} // namespace matrix_update
