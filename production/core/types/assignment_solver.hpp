#pragma once

// Linear assignment: pairs the rows of a score matrix one to one with its columns at minimal total cost
// (or, with negate, maximal total score), by the shortest augmenting path method of Jonker and Volgenant.
// The problem is made square with dummy rows or columns of cost 100. Matrix indexes are offset by the
// ranges' starts, so index 0 is the first row and column whatever the ranges.

#include "core/types/array.hpp"
#include "core/types/matrix_interface.hpp"

class Assignment_Solver {
  public:
    static constexpr float dummy_cost = 100.0f;
    // Reduced costs closer than this count as equal in the row reduction.
    static constexpr float tolerance = 0.001f;

    // 100 for a dummy row (i beyond the rows) or column; otherwise the value at (i, j), negated with negate.
    static float cost(Matrix_Interface const& matrix, int i, int j, bool negate);

    // Element i of row_result is the column given to row i, element j of col_result the row given to column
    // j; an index at or beyond the column (row) count means no partner. Only the first n elements of each
    // result are written, n being the larger of the row and column counts; an empty matrix writes nothing.
    static void solve(Matrix_Interface const& matrix, Array<int> const& row_result,
                      Array<int> const& col_result, bool negate);
};
