#pragma once

// Sparse_Matrix: scores between rows (y) and columns (x), one Sparse_Vector per row. A value inside the
// ignore range is not stored and reads back as the default value; a symmetric matrix stores only entries
// whose row is not above their column, and every access to (row, col) goes to (min, max).
//
// Copies share the rows. An index outside the ranges raises ERR_UNIMPLEMENTED in the operation's name.
// The typical configurations: classification scores (ignore range empty, default 0); similarity scores
// (ignore range -1.5001 to -1.4999, default -1.5, symmetric against itself); clusterer linkage (ignore
// range from the most negative float to a threshold t, default t).

#include <iosfwd>
#include <utility>

#include "core/types/array.hpp"
#include "core/types/matrix_interface.hpp"
#include "core/types/ranged_array.hpp"
#include "core/types/sparse_vector.hpp"

class Data_Dictionary;

class Sparse_Matrix : public Matrix_Interface {
  public:
    Sparse_Matrix() = default;
    Sparse_Matrix(std::pair<int, int> x_range, std::pair<int, int> y_range, bool is_symmetric,
                  float ignore_range_start, float ignore_range_end, float default_value);

    // Sets the fields and replaces the rows by empty ones over their row ranges.
    void init(int x_range_start, int x_range_end, int y_range_start, int y_range_end, bool is_symmetric,
              float ignore_range_start, float ignore_range_end, float default_value);

    float get_value(int row, int col) const override;
    void set_value(int row, int col, float value) override;
    std::pair<int, int> get_x_range() const override { return {x_range_start_, x_range_end_}; }
    std::pair<int, int> get_y_range() const override { return {y_range_start_, y_range_end_}; }
    // get_value + delta stored through set_value; an absent entry starts from the default.
    virtual void add_to_value(int row, int col, float delta);

    bool has_value(int row, int col) const;
    void clear_value(int row, int col);
    // The stored entries of a row in ascending column order (no swap: a symmetric row holds columns at or
    // above its index).
    Sparse_Vector::iterator row_begin(int row) const;
    // The row's vector, sharing its storage.
    Sparse_Vector get_row(int row) const;
    // Turns the row into its dense form ahead of filling it; what it reads stays the same. Filling a row
    // that will hold more than half its range this way skips the sparse blocks it would outgrow.
    void make_row_dense(int row);

    bool is_symmetric() const { return is_symmetric_; }
    float ignore_range_start() const { return ignore_range_start_; }
    float ignore_range_end() const { return ignore_range_end_; }
    float default_value() const { return default_value_; }

    // Drops the listed rows and columns (indexes outside the ranges are ignored); the survivors move up in
    // order. Entries of the survivors that were absent are stored as the default unless it lies in the
    // ignore range.
    void remove_rows_and_columns(Array<int> const& rows, Array<int> const& cols);
    void remove_row(int index);
    void remove_column(int index);
    void remove_row_and_column(int row, int col);
    void compact();

    Data_Dictionary to_data_dictionary() const;
    // Raises ERR_IO_ERROR, before any row is built, for a "rows" array whose length is not the row count
    // and for a row whose range is not the one the matrix gives it.
    static Sparse_Matrix from_data_dictionary(Data_Dictionary const& dictionary);

  private:
    friend std::ostream& operator<<(std::ostream& os, Sparse_Matrix const& matrix);

    std::pair<int, int> row_range(int row) const;
    // Applies the symmetric swap and checks both indexes; raises in function's name.
    Sparse_Vector& row_for(int& row, int& col, char const* function) const;
    void check_row(int row, char const* function) const;

    int x_range_start_ = 0;
    int x_range_end_ = -2;
    int y_range_start_ = 0;
    int y_range_end_ = -2;
    bool is_symmetric_ = false;
    float ignore_range_start_ = 0.0f;
    float ignore_range_end_ = -2.0f;
    float default_value_ = 0.0f;
    Ranged_Array<Sparse_Vector> rows_;
};

std::ostream& operator<<(std::ostream& os, Sparse_Matrix const& matrix);
