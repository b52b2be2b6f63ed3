// The assignment solver: the small cases worked by hand, and random integer matrices whose totals are
// checked against scipy's linear_sum_assignment.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/types/assignment_solver.hpp"
#include "core/types/sparse_matrix.hpp"

namespace {

namespace fs = std::filesystem;

// A dense matrix over rows and columns from 0.
class Dense : public Matrix_Interface {
  public:
    Dense(std::vector<std::vector<float>> rows) : rows_(std::move(rows)) {}
    // The access is unchecked, so a dummy row or column must be given its cost before the matrix
    // is asked.
    float get_value(int row, int col) const override { return rows_[row][col]; }
    void set_value(int row, int col, float value) override { rows_[row][col] = value; }
    // Ranges include their end, so three columns give 0 to 2. Without rows the end is -2, below
    // the start, and rows_[0] is not touched.
    std::pair<int, int> get_x_range() const override {
        return {0, rows_.empty() ? -2 : int(rows_[0].size()) - 1};
    }
    std::pair<int, int> get_y_range() const override {
        return {0, rows_.empty() ? -2 : int(rows_.size()) - 1};
    }

  private:
    std::vector<std::vector<float>> rows_;
};

struct solution {
    std::vector<int> rows, cols;
};

// Fills both results with -7, which is no valid index, before solving, so elements the solver
// leaves alone can be told from those it writes. The result sizes are chosen by the caller and may
// differ from the matrix.
solution solve(Matrix_Interface const& m, bool negate, int row_size, int col_size) {
    Array<int> rows(row_size), cols(col_size);
    rows.fill(-7);
    cols.fill(-7);
    Assignment_Solver::solve(m, rows, cols, negate);
    return {std::vector<int>(rows.begin(), rows.end()), std::vector<int>(cols.begin(), cols.end())};
}

// With negate set the solver minimises the negated values and so finds the highest total: 0.9 +
// 0.7 = 1.6 beats 0.1 + 0.8 = 0.9, and without it the same matrix gives the swapped pairs. In the
// matrix of ones both assignments cost 2, so that case pins down the tie rule: row 0 gets column
// 1.
TEST(Assignment_Solver, cases_worked_by_hand) {
    struct {
        char const* what;
        std::vector<std::vector<float>> m;
        bool negate;
        std::vector<int> rows, cols;
    } const cases[] = {
        {"1 x 1", {{3.0f}}, false, {0}, {0}},
        {"2 x 3: column 2 keeps the dummy row", {{1, 2, 9}, {2, 1, 9}}, false, {0, 1}, {0, 1, 2}},
        {"scores maximised", {{0.9f, 0.1f}, {0.8f, 0.7f}}, true, {0, 1}, {0, 1}},
        {"costs minimised", {{0.9f, 0.1f}, {0.8f, 0.7f}}, false, {1, 0}, {1, 0}},
        {"equal column minima go to the lowest row", {{1, 1}, {1, 1}}, false, {1, 0}, {1, 0}},
        {"3 x 2: the row left over gets a dummy column",
         {{1, 5}, {5, 1}, {3, 3}},
         false,
         {0, 1, 2},
         {0, 1, 2}},
    };
    for (auto const& c : cases) {
        Dense const m(c.m);
        int const rows = int(c.m.size()), cols = int(c.m[0].size());
        solution const s = solve(m, c.negate, rows, cols);
        // Only as many elements as the matrix has rows are compared, and likewise for columns
        // below. In the 3 x 2 case the third expected column entry belongs to the dummy column and
        // is not looked at.
        EXPECT_EQ(s.rows, std::vector<int>(c.rows.begin(), c.rows.begin() + rows)) << c.what;
        EXPECT_EQ(s.cols, std::vector<int>(c.cols.begin(), c.cols.begin() + cols)) << c.what;
    }
    // The cost of a dummy pair is 100 whatever the flag.
    Dense const m({{1, 2, 9}, {2, 1, 9}});
    // Row 2 lies past the two real rows, and column 3 in the next check past the three real
    // columns. Only the real cell (1, 2) has its sign turned, from 9 to -9.
    EXPECT_EQ(Assignment_Solver::cost(m, 2, 0, true), 100.0f);
    EXPECT_EQ(Assignment_Solver::cost(m, 0, 3, false), 100.0f);
    EXPECT_EQ(Assignment_Solver::cost(m, 1, 2, true), -9.0f);
    // The column result of the 2 x 3 case, sized to the problem, holds the dummy row for column 2.
    EXPECT_EQ(solve(m, false, 3, 3).cols[2], 2);
}

TEST(Assignment_Solver, empty_problems_and_long_results) {
    Sparse_Matrix const empty;
    solution const s = solve(empty, false, 2, 2);
    EXPECT_EQ(s.rows, (std::vector<int>{-7, -7})) << "an empty problem writes nothing";
    Dense const m({{1, 2}, {2, 1}});
    // The problem size here is 2, so everything from element 2 on has to keep its -7.
    solution const t = solve(m, false, 5, 4);
    EXPECT_EQ(t.rows, (std::vector<int>{0, 1, -7, -7, -7})) << "only the problem's n elements are written";
    EXPECT_EQ(t.cols, (std::vector<int>{0, 1, -7, -7}));
}

TEST(Assignment_Solver, sparse_similarity_matrices_are_matched_by_highest_score) {
    Sparse_Matrix m({0, 2}, {0, 2}, false, -1.5001f, -1.4999f, -1.5f);
    m.set_value(0, 1, 0.9f);
    m.set_value(1, 0, 0.8f);
    m.set_value(2, 2, 0.1f);
    solution const s = solve(m, true, 3, 3);
    // The best assignment uses exactly the three cells that were set, 0.9 + 0.8 + 0.1 = 1.8; cells
    // never set must not win over them.
    EXPECT_EQ(s.rows, (std::vector<int>{1, 0, 2}));
}

TEST(Assignment_Solver, random_integer_matrices_reach_scipys_optimum) {
    std::string t = (fs::temp_directory_path() / "vmk_assign_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of t.
    fs::path const dir = ::mkdtemp(t.data());
    std::ofstream out(dir / "cases.txt");
    // A fixed seed produces the same matrices on each run, so a failure can be repeated.
    std::mt19937 rng(38);
    std::vector<std::pair<int, int>> shapes;
    // Square sizes are 1 to 10 in single steps, then 17, 24 and so on up to 59. The 30 random
    // shapes that follow are mostly not square and so bring in dummy rows or columns.
    for (int n = 1; n <= 60; n += (n < 10 ? 1 : 7))
        shapes.push_back({n, n});
    for (int k = 0; k < 30; ++k)
        shapes.push_back({1 + int(rng() % 60), 1 + int(rng() % 60)});
    for (auto const& [rows, cols] : shapes)
        for (bool negate : {false, true}) {
            // A narrow value range makes many ties.
            int const span = 1 + int(rng() % 30);
            std::vector<std::vector<float>> v(rows, std::vector<float>(cols));
            // Values are whole numbers from -span to span, so they are exact as floats and as
            // text, and the script's totals need no tolerance.
            for (auto& row : v)
                for (float& x : row)
                    x = float(int(rng() % (2 * span + 1)) - span);
            Dense const m(v);
            solution const s = solve(m, negate, rows, cols);
            // Each case is written as a line with rows, columns and the flag, then the matrix row
            // by row, then the column chosen for each row. The script depends on this order. A row
            // left over in a tall matrix has a column index at or past the column count.
            out << rows << " " << cols << " " << int(negate) << "\n";
            for (auto const& row : v) {
                for (float x : row)
                    out << x << " ";
                out << "\n";
            }
            for (int c : s.rows)
                out << c << " ";
            out << "\n";
        }
    // Closing flushes the file; without it the script could read a cut-off last case.
    out.close();
    std::string const command = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/visimark/assignment_check.py " +
                                (dir / "cases.txt").string();
    // A non-zero status means a mismatch or that the script could not run. This is an EXPECT and
    // not an ASSERT, so the directory is still removed afterwards.
    EXPECT_EQ(std::system(command.c_str()), 0);
    fs::remove_all(dir);
}

} // namespace
