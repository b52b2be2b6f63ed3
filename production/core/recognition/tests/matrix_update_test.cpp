// The incremental update's layout: after random additions and removals on both sides, the matrix made by
// copying survivors and scoring only the missing blocks equals one scored whole, no surviving cell is
// scored again, and the worked block examples hold.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recognition/src/matrix_update.hpp"

namespace {

using namespace matrix_update;

// A score known from the two internal ids; symmetric, and -1.5 (not stored) now and then.
float score_of(int a, int b) {
    int const lo = std::min(a, b), hi = std::max(a, b);
    int const h = (lo * 7919 + hi * 104729) % 61;
    return h == 0 ? -1.5f : float(h - 20) / 8.0f;
}

Array<int> ids_of(std::vector<int> const& v) {
    Array<int> a(int(v.size()));
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

struct scored {
    Sparse_Matrix matrix;
    long long cells = 0;
};

// Scores one block as the recognizer would, counting the cells it compares.
void fill_block(Sparse_Matrix& m, block_t const& b, std::vector<int> const& rows,
                std::vector<int> const& columns, long long& cells, std::vector<std::vector<int>>& covered) {
    for (int i = b.first_row; i <= b.last_row; ++i)
        for (int j = b.first_column; j <= b.last_column; ++j) {
            if (b.symmetric && i > j) continue;
            ++covered[i][j];
            if (b.symmetric && i == j) {
                m.set_value(i, j, self_score);
                continue;
            }
            ++cells;
            m.set_value(i, j, score_of(rows[i], columns[j]));
        }
}

TEST(Matrix_Update, RandomEditsMatchAWholeScoring) {
    for (bool is_self : {false, true}) {
        std::mt19937 rng(is_self ? 2 : 1);
        std::vector<int> rows, columns;
        int next_row = 0, next_column = 1000;
        Sparse_Matrix matrix = new_score_matrix(0, 0, is_self);
        std::vector<int> old_rows, old_columns;
        for (int step = 0; step < 300; ++step) {
            int const op = int(rng() % 6);
            if (op < 2)
                rows.push_back(next_row++);
            else if (op == 2 && !rows.empty())
                rows.erase(rows.begin() + rng() % rows.size());
            else if (op < 5 && !is_self)
                columns.push_back(next_column++);
            else if (!is_self && !columns.empty())
                columns.erase(columns.begin() + rng() % columns.size());
            if (is_self) columns = rows;
            int const q = int(rows.size()), t = int(columns.size());

            Sparse_Matrix fresh = new_score_matrix(q, t, is_self);
            survivors_t const s = copy_surviving(matrix, ids_of(old_rows), ids_of(old_columns), ids_of(rows),
                                                 ids_of(columns), fresh);
            std::vector<std::vector<int>> covered(q, std::vector<int>(t, 0));
            long long cells = 0;
            for (block_t const& b : missing_blocks(is_self, q, t, s))
                fill_block(fresh, b, rows, columns, cells, covered);
            for (int i = 0; i < q; ++i)
                for (int j = 0; j < t; ++j) {
                    if (is_self && i > j) continue;
                    bool const survivor = i < s.rows && j < s.columns;
                    ASSERT_EQ(covered[i][j], survivor ? 0 : 1)
                        << (is_self ? "self" : "query-target") << " step " << step << " cell " << i << ","
                        << j;
                    float const expected =
                        is_self && i == j
                            ? self_score
                            : Sparse_Vector::decode(Sparse_Vector::encode(score_of(rows[i], columns[j])));
                    ASSERT_EQ(fresh.get_value(i, j), expected)
                        << (is_self ? "self" : "query-target") << " step " << step << " cell " << i << ","
                        << j;
                }
            matrix = fresh;
            old_rows = rows;
            old_columns = columns;
        }
    }
}

TEST(Matrix_Update, WorkedBlocks) {
    struct example {
        char const* name;
        bool is_self;
        std::vector<int> old_rows, old_columns, rows, columns;
        std::vector<block_t> expected;
    };
    std::vector<example> const examples = {
        {"never updated, query-target", false, {}, {}, {0, 1}, {5, 6, 7}, {{0, 1, 0, 2, false}}},
        {"never updated, self", true, {}, {}, {0, 1, 2}, {0, 1, 2}, {{0, 2, 0, 2, true}}},
        {"one of five query faces replaced",
         false,
         {0, 1, 2, 3, 4},
         {7, 8, 9},
         {0, 1, 3, 4, 5},
         {7, 8, 9},
         {{4, 4, 0, 2, false}}},
        {"two faces added to a self matrix",
         true,
         {0, 1, 2},
         {0, 1, 2},
         {0, 1, 2, 3, 4},
         {0, 1, 2, 3, 4},
         {{0, 2, 3, 4, false}, {3, 4, 3, 4, true}}},
        {"target had no faces at the last update", false, {0, 1}, {}, {0, 1}, {7, 8}, {{0, 1, 0, 1, false}}},
        {"nothing changed", false, {0, 1}, {7}, {0, 1}, {7}, {}},
        {"only removals", true, {0, 1, 2}, {0, 1, 2}, {0, 2}, {0, 2}, {}},
        {"every query face left", false, {0, 1}, {7}, {}, {7}, {}},
    };
    for (example const& e : examples) {
        Sparse_Matrix old = new_score_matrix(int(e.old_rows.size()), int(e.old_columns.size()), e.is_self);
        Sparse_Matrix fresh = new_score_matrix(int(e.rows.size()), int(e.columns.size()), e.is_self);
        survivors_t const s = copy_surviving(old, ids_of(e.old_rows), ids_of(e.old_columns), ids_of(e.rows),
                                             ids_of(e.columns), fresh);
        auto const blocks = missing_blocks(e.is_self, int(e.rows.size()), int(e.columns.size()), s);
        ASSERT_EQ(blocks.size(), e.expected.size()) << e.name;
        for (std::size_t k = 0; k < blocks.size(); ++k)
            EXPECT_TRUE(blocks[k] == e.expected[k])
                << e.name << ": block " << k << " is " << blocks[k].first_row << ".." << blocks[k].last_row
                << " x " << blocks[k].first_column << ".." << blocks[k].last_column;
    }
}

} // namespace
