#pragma once

// Matrix_Interface: the abstract score matrix. Algorithms that only read scores (the assignment solver)
// take one, so sparse and dense score matrices serve alike. Ranges are closed (start, end) pairs; an end
// below its start is an empty range.

#include <utility>

class Matrix_Interface {
  public:
    virtual ~Matrix_Interface() = default;
    virtual float get_value(int row, int col) const = 0;
    virtual void set_value(int row, int col, float value) = 0;
    virtual std::pair<int, int> get_x_range() const = 0;
    virtual std::pair<int, int> get_y_range() const = 0;
};
