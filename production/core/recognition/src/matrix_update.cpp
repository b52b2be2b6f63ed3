#include "core/recognition/src/matrix_update.hpp"

namespace matrix_update {

Sparse_Matrix new_score_matrix(int query_count, int target_count, bool is_self) {
    return Sparse_Matrix({0, target_count - 1}, {0, query_count - 1}, is_self, ignore_start, ignore_end,
                         default_score);
}

survivors_t copy_surviving(Sparse_Matrix const& old, Array<int> const& old_rows,
                           Array<int> const& old_columns, Array<int> const& rows, Array<int> const& columns,
                           Sparse_Matrix& fresh) {
    survivors_t s;
    for (int j = 0; j < old_rows.size(); ++j) {
        if (s.rows >= rows.size() || old_rows[j] != rows[s.rows]) continue;
        s.columns = 0;
        for (int k = 0; k < old_columns.size(); ++k) {
            if (s.columns >= columns.size() || old_columns[k] != columns[s.columns]) continue;
            // Only stored cells carry a score; the rest read the default in both matrices.
            if (old.has_value(j, k)) fresh.set_value(s.rows, s.columns, old.get_value(j, k));
            ++s.columns;
        }
        ++s.rows;
    }
    return s;
}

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

} // namespace matrix_update
