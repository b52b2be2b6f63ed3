/*
 * Keeps a table of scores as one sparse vector per row and turns each (row, col) access into an
 * access to one of them. Element access goes through row_for, which folds a symmetric pair onto
 * its stored half and checks the ranges; whole-row access goes through check_row and does not
 * fold. The ignore range decides in set_value whether a score is stored or cleared, and get_value
 * fills the gaps with the default. Removal builds a second matrix from the survivors and takes
 * over its rows.
 */
#include "core/types/sparse_matrix.hpp"

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/general/exception.hpp"
#include "core/general/io/data_dictionary.hpp"

Sparse_Matrix::Sparse_Matrix(std::pair<int, int> x_range, std::pair<int, int> y_range, bool is_symmetric,
                             float ignore_range_start, float ignore_range_end, float default_value) {
    init(x_range.first, x_range.second, y_range.first, y_range.second, is_symmetric, ignore_range_start,
         ignore_range_end, default_value);
}

// The columns that a row's vector covers. In a symmetric matrix they start at the diagonal: with
// columns 0 to 9, row 4 gets {4, 9}. A row beyond the last column, such as 12, gets the empty
// range {0, -2}, and from_data_dictionary compares against exactly that pair.
std::pair<int, int> Sparse_Matrix::row_range(int row) const {
    if (!is_symmetric_) return {x_range_start_, x_range_end_};
    int const start = std::max(x_range_start_, row);
    if (x_range_end_ < start) return {0, -2};
    return {start, x_range_end_};
}

void Sparse_Matrix::init(int x_range_start, int x_range_end, int y_range_start, int y_range_end,
                         bool is_symmetric, float ignore_range_start, float ignore_range_end,
                         float default_value) {
    x_range_start_ = x_range_start;
    x_range_end_ = x_range_end;
    y_range_start_ = y_range_start;
    y_range_end_ = y_range_end;
    is_symmetric_ = is_symmetric;
    ignore_range_start_ = ignore_range_start;
    ignore_range_end_ = ignore_range_end;
    default_value_ = default_value;
    // A new block of rows is made instead of resetting the old one, so matrices sharing the old
    // rows keep their content.
    rows_ = Ranged_Array<Sparse_Vector>(y_range_start, y_range_end);
    if (rows_.size() == 0) return;
    // The loop stops at the last row itself, so that a range ending at the largest int does not wrap.
    for (int r = rows_.start();; ++r) {
        auto const [start, end] = row_range(r);
        rows_[r].reset(start, end);
        if (r == rows_.end()) break;
    }
}

// The swapped indexes go back through the references, so callers must use row and col as they are
// after the call: (5, 2) in a symmetric matrix returns as (2, 5). The range test has to pass
// before rows_ is indexed, because Ranged_Array does not test the index.
Sparse_Vector& Sparse_Matrix::row_for(int& row, int& col, char const* function) const {
    if (is_symmetric_ && row > col) std::swap(row, col);
    if (row < y_range_start_ || row > y_range_end_ || col < x_range_start_ || col > x_range_end_) {
        std::ostringstream detail;
        detail << "(" << row << ", " << col << ") outside rows [" << y_range_start_ << ", " << y_range_end_
               << "] and columns [" << x_range_start_ << ", " << x_range_end_ << "]";
        VMK_RAISE_IN(ERR_UNIMPLEMENTED, function, detail.str().c_str());
    }
    return rows_[row];
}

float Sparse_Matrix::get_value(int row, int col) const {
    float value = default_value_;
    // find_value leaves value alone when nothing is stored, so the default set above survives.
    // C++17 fixes that row_for runs before col is read as the argument, so the swapped column is
    // the one looked up.
    row_for(row, col, "get_value").find_value(col, value);
    return value;
}

void Sparse_Matrix::set_value(int row, int col, float value) {
    Sparse_Vector& v = row_for(row, col, "set_value");
    // Both bounds belong to the ignore range; with the start above the end, as in the default 0 to
    // -2, nothing is ignored. An ignored value has to clear the entry, otherwise an older score
    // would still be read.
    if (ignore_range_start_ <= value && value <= ignore_range_end_)
        v.clear(col);
    else
        v.set(col, value);
}

// With an ignore range up to 0.5 and a default of 0.5, adding 0.25 to an absent entry stores 0.75;
// adding -0.25 then gives 0.5, which clears the entry again.
void Sparse_Matrix::add_to_value(int row, int col, float delta) {
    set_value(row, col, get_value(row, col) + delta);
}

bool Sparse_Matrix::has_value(int row, int col) const {
    return row_for(row, col, "has_value").has_value(col);
}

void Sparse_Matrix::clear_value(int row, int col) {
    row_for(row, col, "clear_value").clear(col);
}

void Sparse_Matrix::check_row(int row, char const* function) const {
    if (row >= y_range_start_ && row <= y_range_end_) return;
    std::ostringstream detail;
    detail << "row " << row << " outside [" << y_range_start_ << ", " << y_range_end_ << "]";
    VMK_RAISE_IN(ERR_UNIMPLEMENTED, function, detail.str().c_str());
}

Sparse_Vector::iterator Sparse_Matrix::row_begin(int row) const {
    check_row(row, "row_begin");
    return rows_[row].begin();
}

Sparse_Vector Sparse_Matrix::get_row(int row) const {
    check_row(row, "get_row");
    return rows_[row];
}

void Sparse_Matrix::make_row_dense(int row) {
    check_row(row, "make_row_dense");
    rows_[row].to_dense();
}

namespace {

// Sorted copy of a list of indexes; the caller's array is left as it is.
std::vector<int> sorted(Array<int> const& list) {
    std::vector<int> out(list.begin(), list.end());
    std::sort(out.begin(), out.end());
    return out;
}

int count_in(std::vector<int> const& list, int start, int end) {
    return int(std::count_if(list.begin(), list.end(), [&](int i) { return i >= start && i <= end; }));
}

// Steps cursor past every listed index it meets; position walks the sorted list alongside.
void skip_listed(std::vector<int> const& list, std::size_t& position, int& cursor) {
    // Listed indexes below the cursor are passed first; position would otherwise stay on them and
    // never reach the later ones.
    while (position < list.size() && list[position] < cursor)
        ++position;
    while (position < list.size() && list[position] == cursor) {
        ++cursor;
        ++position;
    }
}

} // namespace

// Copies the surviving cells one by one into a smaller matrix, while the old indexes jump over the
// listed ones. With rows 0 to 4 and the list {1, 2}, the new rows 0 to 2 are filled from the old
// rows 0, 3 and 4.
void Sparse_Matrix::remove_rows_and_columns(Array<int> const& rows, Array<int> const& cols) {
    std::vector<int> const row_list = sorted(rows);
    std::vector<int> const col_list = sorted(cols);
    int const removed_rows = count_in(row_list, y_range_start_, y_range_end_);
    int const removed_cols = count_in(col_list, x_range_start_, x_range_end_);
    if (removed_rows == 0 && removed_cols == 0) return;

    Sparse_Matrix fresh;
    fresh.init(x_range_start_, x_range_end_ - removed_cols, y_range_start_, y_range_end_ - removed_rows,
               is_symmetric_, ignore_range_start_, ignore_range_end_, default_value_);
    std::size_t row_position = 0;
    int old_row = y_range_start_;
    for (int new_row = fresh.y_range_start_; new_row <= fresh.y_range_end_; ++new_row, ++old_row) {
        skip_listed(row_list, row_position, old_row);
        std::size_t col_position = 0;
        int old_col = x_range_start_;
        for (int new_col = fresh.x_range_start_; new_col <= fresh.x_range_end_; ++new_col, ++old_col) {
            skip_listed(col_list, col_position, old_col);
            fresh.set_value(new_row, new_col, get_value(old_row, old_col));
        }
    }
    // Taken over only after the last read, because get_value above still works on the old ranges
    // and rows. The old row block is let go, not altered, so copies of this matrix keep their
    // rows.
    x_range_end_ = fresh.x_range_end_;
    y_range_end_ = fresh.y_range_end_;
    rows_ = fresh.rows_;
}

void Sparse_Matrix::remove_row(int index) {
    Array<int> rows(1);
    rows[0] = index;
    remove_rows_and_columns(rows, Array<int>());
}

void Sparse_Matrix::remove_column(int index) {
    Array<int> cols(1);
    cols[0] = index;
    remove_rows_and_columns(Array<int>(), cols);
}

// Both indexes refer to the numbering before the removal, and the cells are copied once instead of
// twice.
void Sparse_Matrix::remove_row_and_column(int row, int col) {
    Array<int> rows(1), cols(1);
    rows[0] = row;
    cols[0] = col;
    remove_rows_and_columns(rows, cols);
}

void Sparse_Matrix::compact() {
    for (int r = y_range_start_; r <= y_range_end_; ++r)
        rows_[r].compact();
}

Data_Dictionary Sparse_Matrix::to_data_dictionary() const {
    Data_Dictionary d;
    d.set("x_range_start", x_range_start_);
    d.set("x_range_end", x_range_end_);
    d.set("y_range_start", y_range_start_);
    d.set("y_range_end", y_range_end_);
    d.set("is_symmetric", is_symmetric_ ? 1 : 0);
    d.set("ignore_range_start", ignore_range_start_);
    d.set("ignore_range_end", ignore_range_end_);
    d.set("default_value", default_value_);
    // An empty range may be 0 to -2, where the subtraction would give -1, so the count is set to
    // 0.
    int const count = y_range_end_ >= y_range_start_ ? y_range_end_ - y_range_start_ + 1 : 0;
    Array<Data_Dictionary> rows(count);
    for (int l = 0; l < count; ++l)
        rows[l].set("row", rows_[y_range_start_ + l].to_data_dictionary());
    d.set("rows", rows);
    return d;
}

Sparse_Matrix Sparse_Matrix::from_data_dictionary(Data_Dictionary const& dictionary) {
    int x_start = 0, x_end = 0, y_start = 0, y_end = 0, symmetric = 0;
    float ignore_start = 0.0f, ignore_end = 0.0f, default_value = 0.0f;
    dictionary.get("x_range_start", x_start);
    dictionary.get("x_range_end", x_end);
    dictionary.get("y_range_start", y_start);
    dictionary.get("y_range_end", y_end);
    dictionary.get("is_symmetric", symmetric);
    dictionary.get("ignore_range_start", ignore_start);
    dictionary.get("ignore_range_end", ignore_end);
    dictionary.get("default_value", default_value);
    Array<Data_Dictionary> rows;
    dictionary.get("rows", rows);
    // The row count is checked against the array before init builds a row: a few bytes announcing two
    // billion rows would otherwise make the reader build them.
    std::int64_t const count = std::max<std::int64_t>(std::int64_t(y_end) - y_start + 1, 0);
    if (rows.size() != count) VMK_RAISE(ERR_IO_ERROR, "\"rows\" length differs from the row range");

    Sparse_Matrix matrix;
    matrix.init(x_start, x_end, y_start, y_end, symmetric != 0, ignore_start, ignore_end, default_value);
    for (int l = 0; l < count; ++l) {
        Data_Dictionary row;
        rows[l].get("row", row);
        Sparse_Vector vector = Sparse_Vector::from_data_dictionary(row);
        int const r = y_start + l;
        auto const [start, end] = matrix.row_range(r);
        // row_for checks an index against the matrix ranges alone. A row with a narrower range
        // would therefore raise on columns that the matrix counts as valid.
        if (vector.range_start() != start || vector.range_end() != end)
            VMK_RAISE(ERR_IO_ERROR, "a row's range differs from the one its matrix gives it");
        matrix.rows_[r] = vector;
    }
    return matrix;
}

std::ostream& operator<<(std::ostream& os, Sparse_Matrix const& m) {
    os << "sparse matrix{tl: (" << m.x_range_start_ << ", " << m.y_range_start_ << "), br: ("
       << m.x_range_end_ << ", " << m.y_range_end_ << "), size: (" << (m.x_range_end_ - m.x_range_start_ + 1)
       << " x " << (m.y_range_end_ - m.y_range_start_ + 1) << ")} default: " << m.default_value_ << std::endl;
    for (int r = m.y_range_start_; r <= m.y_range_end_; ++r) {
        // Reading through get_value prints the default for absent entries and both halves of a
        // symmetric matrix.
        for (int c = m.x_range_start_; c <= m.x_range_end_; ++c)
            os << std::setw(10) << m.get_value(r, c);
        os << std::endl;
    }
    return os;
}
