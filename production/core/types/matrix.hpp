#pragma once

// Dense matrices over a closed rectangle of row and column indexes, shared by Matrix<T>, Float_Matrix and
// Byte_Matrix:
//   storage   a reference-counted owner of the element block (shared by copies; empty for a matrix over
//             memory it does not own)
//   data      the first element of the block
//   capacity  elements in the block; -1 for memory the matrix does not own, so resize always allocates
//   origin    element (row, col) is origin[col + row * stride]; the block's first element is
//             (y_start, x_start)
//   stride    elements per row of the block
//   y_start..y_end, x_start..x_end   the closed row and column ranges
// An empty matrix has the ranges (0, -2) on both axes. Copying or assigning shares the block; clone makes
// a deep copy. New blocks are made with T's default construction: plain numbers stay uninitialised, points
// start at (0, 0), class elements are constructed and destroyed properly.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "core/types/rect.hpp"

template <class T> class Matrix {
  public:
    Matrix() = default;

    // width x height new elements over the region.
    explicit Matrix(Rect_Generic<int> const& region) { allocate(region); }

    // width x height new elements with columns 0..width - 1 and rows 0..height - 1.
    Matrix(int width, int height) : Matrix(Rect_Generic<int>{0, 0, width, height}) {}

    // A view covering region of source: the same block, data, origin and stride, so that element
    // (row, col) of the view is the source's element (row, col). The region is not tested against the
    // source's ranges.
    Matrix(Matrix const& source, Rect_Generic<int> const& region) : Matrix(source) { set_ranges(region); }

    // A matrix over memory it does not own: element (region.y, region.x) is data[0].
    static Matrix view(T* data, int stride, Rect_Generic<int> const& region) {
        Matrix m;
        m.data_ = data;
        m.capacity_ = -1;
        m.stride_ = stride;
        m.place(region);
        return m;
    }

    // Covers region, keeping the block when its capacity (compared as a signed number) is at least
    // width x height; the contents are not kept.
    void resize(Rect_Generic<int> const& region) {
        if (std::int64_t(capacity_) >= element_count(region)) {
            stride_ = region.width;
            place(region);
        } else {
            allocate(region);
        }
    }

    // A new matrix with its own block over the same ranges, holding a copy of every element.
    Matrix clone() const {
        Matrix copy(get_rect());
        for (int r = y_start_; r <= y_end_; ++r)
            for (int c = x_start_; c <= x_end_; ++c)
                copy(r, c) = (*this)(r, c);
        return copy;
    }

    // No range test: callers keep inside the ranges.
    T& operator()(int row, int col) const { return origin_[std::ptrdiff_t(row) * stride_ + col]; }
    T* row(int r) const { return origin_ + std::ptrdiff_t(r) * stride_; }

    Rect_Generic<int> get_rect() const { return Rect_Generic<int>{x_start_, y_start_, width(), height()}; }
    int width() const { return x_end_ - x_start_ + 1; }
    int height() const { return y_end_ - y_start_ + 1; }

    std::shared_ptr<void> const& storage() const { return storage_; }
    T* data() const { return data_; }
    int capacity() const { return capacity_; }
    T* origin() const { return origin_; }
    int stride() const { return stride_; }
    int y_start() const { return y_start_; }
    int y_end() const { return y_end_; }
    int x_start() const { return x_start_; }
    int x_end() const { return x_end_; }

    // output(i, j) = this(i, j) x factor over the output's ranges. The output may share this block.
    void scale(T factor, Matrix const& output) const {
        for (int i = output.y_start_; i <= output.y_end_; ++i)
            for (int j = output.x_start_; j <= output.x_end_; ++j)
                output(i, j) = (*this)(i, j) * factor;
    }

    // output(i, j) = this(i, j) + other(i, j) over the output's ranges. The output may share a block with
    // either input.
    void add(Matrix const& other, Matrix const& output) const {
        for (int i = output.y_start_; i <= output.y_end_; ++i)
            for (int j = output.x_start_; j <= output.x_end_; ++j)
                output(i, j) = (*this)(i, j) + other(i, j);
    }

    // The product with the transpose of other: output(i, j) = sum over k < K of
    // this(i, x_start + k) x other(j, other.x_start + k), K this matrix's column count, summed in the
    // element type in ascending k. The output must not share a block with an operand.
    void multiply_transposed(Matrix const& other, Matrix const& output) const {
        int const k_count = width();
        for (int i = output.y_start_; i <= output.y_end_; ++i)
            for (int j = output.x_start_; j <= output.x_end_; ++j) {
                T sum = T(0);
                for (int k = 0; k < k_count; ++k)
                    sum += (*this)(i, x_start_ + k) * other(j, other.x_start_ + k);
                output(i, j) = sum;
            }
    }

    // output(i, j) = sum over k < K of this(i, x_start + k) x other(other.y_start + k, j).
    void multiply(Matrix const& other, Matrix const& output) const {
        int const k_count = width();
        for (int i = output.y_start_; i <= output.y_end_; ++i)
            for (int j = output.x_start_; j <= output.x_end_; ++j) {
                T sum = T(0);
                for (int k = 0; k < k_count; ++k)
                    sum += (*this)(i, x_start_ + k) * other(other.y_start_ + k, j);
                output(i, j) = sum;
            }
    }

  private:
    static std::int64_t element_count(Rect_Generic<int> const& r) {
        if (r.width <= 0 || r.height <= 0) return 0;
        return std::int64_t(r.width) * r.height;
    }

    void allocate(Rect_Generic<int> const& region) {
        std::int64_t const n = element_count(region);
        if (n > std::numeric_limits<int>::max()) throw std::bad_alloc();
        T* block = new T[static_cast<std::size_t>(n)];
        storage_ = std::shared_ptr<void>(block, std::default_delete<T[]>());
        data_ = block;
        capacity_ = static_cast<int>(n);
        stride_ = region.width;
        place(region);
    }

    // The region's first element at data; stride already set.
    void place(Rect_Generic<int> const& region) {
        std::intptr_t const offset = std::intptr_t(region.x) + std::intptr_t(region.y) * stride_;
        // The origin may lie outside the block; it is only ever indexed back into it.
        origin_ = reinterpret_cast<T*>(reinterpret_cast<std::uintptr_t>(data_) -
                                       static_cast<std::uintptr_t>(offset * std::intptr_t(sizeof(T))));
        set_ranges(region);
    }

    // The last index is formed in 64 bits: a range ending at 2^31 - 1 (first + width is 2^31 there) has
    // its end without an overflow, and an end beyond the 32-bit range wraps as a 32-bit sum would.
    void set_ranges(Rect_Generic<int> const& region) {
        x_start_ = region.x;
        x_end_ = static_cast<int>(std::int64_t(region.x) + region.width - 1);
        y_start_ = region.y;
        y_end_ = static_cast<int>(std::int64_t(region.y) + region.height - 1);
    }

    std::shared_ptr<void> storage_;
    T* data_ = nullptr;
    int capacity_ = 0;
    T* origin_ = nullptr;
    int stride_ = 0;
    int y_start_ = 0;
    int y_end_ = -2;
    int x_start_ = 0;
    int x_end_ = -2;
};

class Byte_Matrix;

// A float image channel.
class Float_Matrix : public Matrix<float> {
  public:
    using Matrix<float>::Matrix;
    Float_Matrix() = default;
    Float_Matrix(Matrix<float> const& m) : Matrix<float>(m) {}

    // A new Byte_Matrix over the same ranges; each element is v + 0.5 truncated toward zero, keeping the
    // low 8 bits (no clamping).
    Byte_Matrix to_byte_matrix() const;
    // As to_byte_matrix, but 0 when v < 0.1 and 255 when v >= 254.9. The image code uses this form.
    Byte_Matrix to_byte_matrix_clamped() const;
};

// A byte image channel (one image plane).
class Byte_Matrix : public Matrix<unsigned char> {
  public:
    using Matrix<unsigned char>::Matrix;
    Byte_Matrix() = default;
    Byte_Matrix(Matrix<unsigned char> const& m) : Matrix<unsigned char>(m) {}

    // A new Float_Matrix over the same ranges holding each byte's value 0 to 255, unscaled. Rows are
    // converted in an OpenMP parallel loop (static schedule).
    Float_Matrix to_float_matrix() const;
};
