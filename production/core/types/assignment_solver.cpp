/*
 * Keeps a price v for each column and compares reduced costs, meaning cost minus price. The early
 * stages place the rows they can cheaply and hand the rest on in free_rows; a shortest path search
 * then places one leftover row at a time. The arrays x (a row's column) and y (a column's row,
 * negative when free) pass through all stages together with the prices, so the stages depend on
 * their order. The results are copied out only at the end.
 */
#include "core/types/assignment_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

// Ranges include both ends: rows 5 to 7 make i = 0 to 2 real and i = 3 a dummy, so get_value is
// reached only inside the ranges. Dummies cost 100 under negate too; each complete pairing uses
// the same number of them, so they favour none.
float Assignment_Solver::cost(Matrix_Interface const& matrix, int i, int j, bool negate) {
    auto const [x_start, x_end] = matrix.get_x_range();
    auto const [y_start, y_end] = matrix.get_y_range();
    if (i > y_end - y_start || j > x_end - x_start) return dummy_cost;
    float const value = matrix.get_value(y_start + i, x_start + j);
    return negate ? 0.0f - value : value;
}

void Assignment_Solver::solve(Matrix_Interface const& matrix, Array<int> const& row_result,
                              Array<int> const& col_result, bool negate) {
    auto const [x_start, x_end] = matrix.get_x_range();
    auto const [y_start, y_end] = matrix.get_y_range();
    int const n = std::max(y_end - y_start + 1, x_end - x_start + 1);
    if (n <= 0) return;

    float const big = std::numeric_limits<float>::max();
    auto c = [&](int i, int j) { return cost(matrix, i, j, negate); };

    std::vector<int> free_rows(n, 0), col_list(n, 0), matches(n, 0), pred(n, 0), x(n, 0), y(n, 0);
    std::vector<float> d(n, 0.0f), v(n, 0.0f);

    // Column reduction: each column's minimum, the lowest row winning a tie.
    for (int j = n - 1; j >= 0; --j) {
        float min = c(0, j);
        int imin = 0;
        for (int i = 1; i < n; ++i) {
            float const h = c(i, j);
            if (h < min) {
                min = h;
                imin = i;
            }
        }
        v[j] = min;
        // A row may hold the minimum of several columns. It keeps the first one met, which has the
        // highest j, and the others stay free.
        if (++matches[imin] == 1) {
            x[imin] = j;
            y[j] = imin;
        } else {
            y[j] = -1;
        }
    }

    // Reduction transfer.
    int num_free = 0;
    for (int i = 0; i < n; ++i) {
        if (matches[i] == 0) {
            free_rows[num_free++] = i;
        } else if (matches[i] == 1) {
            // Lowering the price by the second-best reduced cost makes j1 dearer for other rows
            // while this row can still keep it. Rows with several matches are skipped because
            // another column already has reduced cost 0 for them.
            int const j1 = x[i];
            float min = big;
            for (int j = 0; j < n; ++j)
                if (j != j1 && c(i, j) - v[j] < min) min = c(i, j) - v[j];
            v[j1] = v[j1] - min;
        }
    }

    // Augmenting row reduction, two passes.
    for (int pass = 0; pass < 2; ++pass) {
        int k = 0;
        int const previous_free = num_free;
        num_free = 0;
        while (k < previous_free) {
            int const i = free_rows[k++];
            float umin = c(i, 0) - v[0];
            int j1 = 0, j2 = 0;
            float usubmin = big;
            for (int j = 1; j < n; ++j) {
                float const h = c(i, j) - v[j];
                // Tracks the two lowest reduced costs. For 5, 2, 3 the loop ends with umin 2 at j1
                // = 1 and usubmin 3 at j2 = 2, and the price of column 1 then drops by 1.
                if (h < usubmin) {
                    if (h >= umin) {
                        usubmin = h;
                        j2 = j;
                    } else {
                        usubmin = umin;
                        umin = h;
                        j2 = j1;
                        j1 = j;
                    }
                }
            }
            int i0 = y[j1];
            bool const distinct = std::fabs(usubmin - umin) >= tolerance;
            if (distinct) {
                v[j1] = v[j1] - (usubmin - umin);
            } else if (i0 >= 0) {
                j1 = j2;
                i0 = y[j2];
            }
            x[i] = j1;
            y[j1] = i;
            if (i0 >= 0) {
                // A row displaced after a real price drop is retried at once, in the slot just
                // read. After a tie it waits for the next stage, so ties cannot keep a pass going.
                // num_free never exceeds k, so only consumed entries are overwritten.
                if (distinct)
                    free_rows[--k] = i0;
                else
                    free_rows[num_free++] = i0;
            }
        }
    }

    // Augmentation: a shortest augmenting path for each row still free.
    for (int f = 0; f < num_free; ++f) {
        int const free_row = free_rows[f];
        for (int j = n - 1; j >= 0; --j) {
            d[j] = c(free_row, j) - v[j];
            pred[j] = free_row;
            col_list[j] = j;
        }
        int low = 0, up = 0, last = 0, end_of_path = 0;
        float min = 0.0f;
        bool found = false;
        do {
            // col_list is kept in three parts: before low the columns already scanned, from low up
            // to up those at distance min still to scan, and the rest beyond. When the middle part
            // is empty, the next smallest distance refills it.
            if (up == low) {
                last = low - 1;
                min = d[col_list[up++]];
                for (int k = up; k < n; ++k) {
                    int const j = col_list[k];
                    float const h = d[j];
                    if (h <= min) {
                        if (h < min) {
                            up = low;
                            min = h;
                        }
                        col_list[k] = col_list[up];
                        col_list[up++] = j;
                    }
                }
                for (int k = low; k < up; ++k)
                    if (y[col_list[k]] < 0) {
                        end_of_path = col_list[k];
                        found = true;
                        break;
                    }
            }
            if (!found) {
                int const j1 = col_list[low++];
                int const i = y[j1];
                float const h = c(i, j1) - v[j1] - min;
                for (int k = up; k < n; ++k) {
                    int const j = col_list[k];
                    // The distance to j through row i, which currently holds j1. A free column
                    // reached at exactly min ends the search, since no shorter path can follow.
                    float const e = c(i, j) - v[j] - h;
                    if (e < d[j]) {
                        pred[j] = i;
                        if (e == min) {
                            if (y[j] < 0) {
                                end_of_path = j;
                                found = true;
                                break;
                            }
                            col_list[k] = col_list[up];
                            col_list[up++] = j;
                        }
                        d[j] = e;
                    }
                }
            }
        } while (!found);

        // Only columns scanned before the final min was set change price. This keeps the pairs
        // along the path at minimal reduced cost for later searches.
        for (int k = 0; k <= last; ++k) {
            int const j1 = col_list[k];
            v[j1] = v[j1] + d[j1] - min;
        }
        int i;
        // Walks back from the free column, giving each row on the path its new column and moving
        // on to the one it gives up, until the starting row is placed.
        do {
            i = pred[end_of_path];
            y[end_of_path] = i;
            int const j1 = end_of_path;
            end_of_path = x[i];
            x[i] = j1;
        } while (i != free_row);
    }

    // With 2 rows and 3 columns n is 3, and a col_result element of 2 names the dummy row. Shorter
    // result arrays receive only the elements that fit.
    for (int i = 0; i < std::min(n, row_result.size()); ++i)
        row_result[i] = x[i];
    for (int j = 0; j < std::min(n, col_result.size()); ++j)
        col_result[j] = y[j];
}
