#pragma once

// Full_Matrix: the dense score matrix of video tracking, one row per live track and one column per face of
// the new frame, handed to the assignment solver through Matrix_Interface. Cells are floats stored row by
// row over a Float_Matrix (copies share the storage). A matrix of R rows and C columns has the row range
// [0, R - 1] and the column range [0, C - 1]; its cells are not initialised, and its builder writes every
// one before it is read. A default matrix is empty: both ranges are (0, -2).
//
// get_value and set_value do no range test: callers keep inside the ranges.

#include <utility>

#include "core/types/matrix.hpp"
#include "core/types/matrix_interface.hpp"

class Full_Matrix : public Matrix_Interface {
  public:
    Full_Matrix() = default;
    Full_Matrix(int rows, int columns) : matrix(columns, rows) {}

    float get_value(int row, int col) const override { return matrix(row, col); }
    void set_value(int row, int col, float value) override { matrix(row, col) = value; }
    std::pair<int, int> get_x_range() const override { return {matrix.x_start(), matrix.x_end()}; }
    std::pair<int, int> get_y_range() const override { return {matrix.y_start(), matrix.y_end()}; }

    Float_Matrix matrix;
};
