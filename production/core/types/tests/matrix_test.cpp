// Dense matrices: layout, views, resizing, arithmetic against numpy, and the channel conversions.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <limits>

#include <gtest/gtest.h>
#include <omp.h>

#include "core/types/matrix.hpp"
#include "core/types/ranged_array.hpp"

namespace matrix_test_cases {

namespace {

namespace fs = std::filesystem;

// A fresh directory for the files exchanged with Python, removed with its contents when the test
// scope ends, including after a failed ASSERT.
struct temp_dir {
    fs::path path;
    temp_dir() {
        std::string t = (fs::temp_directory_path() / "vmk_matrix_XXXXXX").string();
        // mkdtemp returns a pointer into t, and path takes its own copy before t goes out of
        // scope.
        path = ::mkdtemp(t.data());
    }
    ~temp_dir() { fs::remove_all(path); }
};

// Writes the elements row by row with no header and no gaps, the plain row-major form the numpy
// script is given. row(r) is indexed by the matrix's own column numbers, so x_start() has to be
// added to reach the first element. Only width() elements are written per row, which leaves out
// any stride beyond the region.
template <class T> void save(fs::path const& p, Matrix<T> const& m) {
    std::ofstream out(p, std::ios::binary);
    for (int r = m.y_start(); r <= m.y_end(); ++r)
        out.write(reinterpret_cast<char const*>(m.row(r) + m.x_start()),
                  std::streamsize(sizeof(T)) * m.width());
}

// Reads a whole file back as elements of T. A missing file gives an empty vector, which the size
// check in expect_near_all then reports.
template <class T> std::vector<T> load(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> v(bytes.size() / sizeof(T));
    // The bytes are copied into properly typed storage rather than read through a cast pointer.
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

// Constness of a Matrix covers the handle and not its elements, so a const reference can still be
// filled. The values depend on the state of rng, so changing the order of the calls changes the
// data in later matrices.
template <class T> void fill_random(Matrix<T> const& m, std::mt19937& rng) {
    std::uniform_real_distribution<double> d(-3.0, 3.0);
    for (int r = m.y_start(); r <= m.y_end(); ++r)
        for (int c = m.x_start(); c <= m.x_end(); ++c)
            m(r, c) = T(d(rng));
}

std::string reference_script() {
    return std::string(VL_SOURCE_DIR) + "/tools/visimark/matrix_reference.py";
}

// Runs the numpy reference for op over a (and b) and returns its result in row-major order.
template <class T>
std::vector<T> numpy(std::string const& op, temp_dir const& dir, Matrix<T> const& a, Matrix<T> const* b,
                     double factor = 0) {
    std::string const dtype = sizeof(T) == 4 ? "f4" : "f8";
    save(dir.path / "a", a);
    // The script's arguments are positional: operation, element type, output file, then the file,
    // row count and column count of a. Height goes before width, the reverse of the order in
    // Rect_Generic.
    std::string cmd = "/usr/bin/python3 " + reference_script() + " " + op + " " + dtype + " " +
                      (dir.path / "out").string() + " " + (dir.path / "a").string() + " " +
                      std::to_string(a.height()) + " " + std::to_string(a.width());
    // A second matrix and a scalar factor are alternatives, so passing b means that factor is
    // ignored.
    if (b) {
        save(dir.path / "b", *b);
        cmd += " " + (dir.path / "b").string() + " " + std::to_string(b->height()) + " " +
               std::to_string(b->width());
    } else {
        // std::to_string prints six decimals: 1.75 arrives unchanged as 1.750000, but a factor
        // that needs more digits would be rounded before numpy sees it.
        cmd += " " + std::to_string(factor);
    }
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return load<T>(dir.path / "out");
}

template <class T>
void expect_near_all(Matrix<T> const& out, std::vector<T> const& expected, std::string const& what) {
    // The sizes must agree first, because the loop below indexes expected without any further
    // bounds check.
    ASSERT_EQ(expected.size(), std::size_t(out.width()) * std::size_t(out.height())) << what;
    std::size_t i = 0;
    // The tolerance is scaled by 1 + |expected|, so it is absolute near 0 and relative for large
    // values. A float result of 9 may be off by 1e-4 x 10 = 0.001.
    double const tolerance = sizeof(T) == 4 ? 1e-4 : 1e-10;
    for (int r = out.y_start(); r <= out.y_end(); ++r)
        for (int c = out.x_start(); c <= out.x_end(); ++c, ++i)
            ASSERT_NEAR(out(r, c), expected[i], tolerance * (1 + std::fabs(expected[i])))
                << what << " at (" << r << ", " << c << ")";
}

TEST(Matrix, LayoutOfRegionsViewsAndResize) {
    Float_Matrix empty;
    EXPECT_EQ(empty.x_start(), 0);
    // The end lies below the start, so a loop from x_start() to x_end() inclusive does nothing on
    // an empty matrix.
    EXPECT_EQ(empty.x_end(), -2);
    EXPECT_EQ(empty.y_end(), -2);
    EXPECT_EQ(empty.capacity(), 0);

    Float_Matrix m(Rect_Generic<int>{10, 5, 4, 3});
    EXPECT_EQ(m.capacity(), 12);
    EXPECT_EQ(m.stride(), 4);
    EXPECT_EQ(&m(5, 10), m.data());
    // Elements are addressed as (row, column) in region coordinates. Row 7 is the third row and
    // column 13 the fourth column, so the offset is 2 x 4 + 3 = 11.
    EXPECT_EQ(&m(7, 13), m.data() + 11);
    EXPECT_EQ(m.get_rect(), (Rect_Generic<int>{10, 5, 4, 3}));

    // A view keeps the parent's coordinates: (6, 11) is the same element in both, although it is
    // the first one of the view.
    Float_Matrix view(m, Rect_Generic<int>{11, 6, 2, 2});
    view(6, 11) = 5.0f;
    EXPECT_EQ(m(6, 11), 5.0f);
    EXPECT_EQ(view.get_rect(), (Rect_Generic<int>{11, 6, 2, 2}));

    // Copying a matrix shares the storage; only clone(), used at the end of this test, makes
    // separate elements.
    Float_Matrix shared = m;
    shared.resize(Rect_Generic<int>{0, 0, 3, 3});
    EXPECT_EQ(shared.data(), m.data()) << "a capacity of 12 holds 9 elements";
    // 5 x 3 = 15 elements no longer fit into 12, so shared moves to new storage while m keeps the
    // old one.
    shared.resize(Rect_Generic<int>{0, 0, 5, 3});
    EXPECT_NE(shared.data(), m.data());
    EXPECT_EQ(shared.capacity(), 15);

    float outside[6] = {1, 2, 3, 4, 5, 6};
    auto foreign = Matrix<float>::view(outside, 3, Rect_Generic<int>{0, 0, 3, 2});
    // A capacity of -1 marks borrowed memory. No size fits into it, so even shrinking to one
    // element below must allocate.
    EXPECT_EQ(foreign.capacity(), -1);
    EXPECT_EQ(foreign(1, 2), 6.0f);
    foreign.resize(Rect_Generic<int>{0, 0, 1, 1});
    EXPECT_NE(foreign.data(), outside) << "memory the matrix does not own is never reused";

    // Elements of class type must also start out in their default state, here points at (0, 0).
    Matrix<Point_Generic<float>> points(Rect_Generic<int>{0, 0, 3, 3});
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(points(r, c), (Point_Generic<float>{0, 0}));

    Matrix<Ranged_Array<float>> table(Rect_Generic<int>{0, 0, 2, 2});
    table(1, 1) = Ranged_Array<float>(-3, 3);
    // The bounds of a Ranged_Array are both included: -3 to 3 gives 3 + 3 + 1 = 7 elements.
    EXPECT_EQ(table(1, 1).size(), 7);
    EXPECT_EQ(table(0, 0).size(), 0);

    Matrix<double> d(3, 2);
    EXPECT_EQ(d.get_rect(), (Rect_Generic<int>{0, 0, 3, 2}));
    d(1, 2) = 4.5;
    Matrix<double> cloned = d.clone();
    EXPECT_NE(cloned.data(), d.data());
    EXPECT_EQ(cloned(1, 2), 4.5);
}

// Ranges that end at the last index of int: first + width is 2^31 there, so the end is formed in 64 bits.
TEST(Matrix, RangesEndingAtTheLargestIndex) {
    int constexpr last = std::numeric_limits<int>::max();
    float cells[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    // Both starts are one below the largest int. The loops of this file's helpers cannot be used
    // on such a matrix, since stepping past its last index would overflow int; elements are read
    // directly instead.
    Float_Matrix const corner(Matrix<float>::view(cells, 2, Rect_Generic<int>{last - 1, last - 1, 2, 2}));
    EXPECT_EQ(corner.x_end(), last);
    EXPECT_EQ(corner.y_end(), last);
    EXPECT_EQ(corner.get_rect(), (Rect_Generic<int>{last - 1, last - 1, 2, 2}));
    EXPECT_EQ(corner(last, last), 4.0f);
    Float_Matrix const one(corner, Rect_Generic<int>{last, last - 1, 1, 1});
    EXPECT_EQ(one.x_end(), last);
    // Row last - 1 is the first row of cells and column last its second column, so the offset is 0
    // x 2 + 1 and the value is 2.
    EXPECT_EQ(one(last - 1, last), 2.0f);
}

TEST(Matrix, ArithmeticAgreesWithNumpy) {
    temp_dir dir;
    // The fixed seed gives the same matrices on every run, so a mismatch can be reproduced.
    std::mt19937 rng(37);
    // Odd shapes whose ranges do not start at 0.
    Float_Matrix a(Rect_Generic<int>{-2, 3, 5, 4}); // 4 x 5
    Float_Matrix b(Rect_Generic<int>{7, -1, 5, 3}); // 3 x 5
    fill_random(a, rng);
    fill_random(b, rng);

    // Rows of a, columns indexed by the rows of b.
    Float_Matrix product(Rect_Generic<int>{-1, 3, 3, 4});
    // The two matrices need equally many columns, 5 here, but not the same column numbers: a uses
    // -2 to 2 and b uses 7 to 11. They are paired by position.
    a.multiply_transposed(b, product);
    expect_near_all(product, numpy<float>("multiply_transposed", dir, a, &b), "float a b^T");

    Float_Matrix a_same(Rect_Generic<int>{-2, 3, 5, 4});
    fill_random(a_same, rng);
    // The result matrix is created with its final region beforehand; the operation fills it.
    Float_Matrix sum(Rect_Generic<int>{-2, 3, 5, 4});
    a.add(a_same, sum);
    expect_near_all(sum, numpy<float>("add", dir, a, &a_same), "float a + b");

    Float_Matrix scaled(Rect_Generic<int>{-2, 3, 5, 4});
    a.scale(1.75f, scaled);
    expect_near_all(scaled, numpy<float>("scale", dir, a, nullptr, 1.75), "float a x 1.75");

    Matrix<double> da(Rect_Generic<int>{1, 2, 3, 2});  // 2 x 3
    Matrix<double> db(Rect_Generic<int>{-4, 5, 4, 3}); // 3 x 4
    Matrix<double> dc(Rect_Generic<int>{9, 9, 3, 4});  // 4 x 3
    fill_random(da, rng);
    fill_random(db, rng);
    fill_random(dc, rng);
    // The product takes its rows from da, 2 to 3, and its columns from db, -4 to -1. The inner
    // ranges, 1 to 3 and 5 to 7, differ but have the same length.
    Matrix<double> p1(Rect_Generic<int>{-4, 2, 4, 2});
    da.multiply(db, p1);
    expect_near_all(p1, numpy<double>("multiply", dir, da, &db), "double a b");
    // For a transposed right factor the columns of the result are the rows of dc, 9 to 12.
    Matrix<double> p2(Rect_Generic<int>{9, 2, 4, 2});
    da.multiply_transposed(dc, p2);
    expect_near_all(p2, numpy<double>("multiply_transposed", dir, da, &dc), "double a c^T");
}

TEST(Matrix, EdgeCasesOfTheProducts) {
    Float_Matrix a(Rect_Generic<int>{0, 0, 1, 1}), b(Rect_Generic<int>{4, 4, 1, 1}),
        out(Rect_Generic<int>{4, 0, 1, 1});
    a(0, 0) = 3.0f;
    b(4, 4) = -2.5f;
    a.multiply_transposed(b, out);
    // Column 4 of the result is row 4 of b. 3 x -2.5 is exact in float, so plain equality is
    // enough.
    EXPECT_EQ(out(0, 4), -7.5f);

    Float_Matrix no_columns(Rect_Generic<int>{0, 0, 0, 2});
    Float_Matrix other(Rect_Generic<int>{0, 0, 0, 2});
    Float_Matrix result(Rect_Generic<int>{0, 0, 2, 2});
    // The 9s make sure that the zeros checked below were written by the product and were not there
    // already.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            result(r, c) = 9.0f;
    no_columns.multiply_transposed(other, result);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(result(r, c), 0.0f) << "an empty K gives 0 at (" << r << ", " << c << ")";
}

TEST(Matrix, ScaleInPlaceOverASmallerRegion) {
    Float_Matrix m(Rect_Generic<int>{0, 0, 4, 4});
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m(r, c) = float(r * 4 + c);
    Float_Matrix inner(m, Rect_Generic<int>{1, 1, 2, 2});
    // The output region decides what is computed, so only the inner 2 x 2 block is scaled. Source
    // and target are the same memory, but an element depends only on itself: m(1, 1) goes from 5
    // to 50.
    m.scale(10.0f, inner);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            bool const inside = r >= 1 && r <= 2 && c >= 1 && c <= 2;
            EXPECT_EQ(m(r, c), float(r * 4 + c) * (inside ? 10.0f : 1.0f)) << "at (" << r << ", " << c << ")";
        }
}

TEST(Matrix, ConversionsBetweenByteAndFloatChannels) {
    struct conversion_case {
        float value;
        int clamped;
        int unclamped;
    };
    // Unclamped values keep only the low 8 bits after rounding: 300 gives 300 - 256 = 44, and
    // 255.5 rounds to 256 and becomes 0. For -5 the result is 252 and not 251, which fits adding
    // 0.5 and cutting toward zero: -4.5 becomes -4, and 256 - 4 = 252.
    conversion_case const cases[] = {
        {0.09f, 0, 0},     {0.1f, 0, 0},    {0.5f, 1, 1},       {254.4f, 254, 254}, {254.9f, 255, 255},
        {300.0f, 255, 44}, {-5.0f, 0, 252}, {254.6f, 255, 255}, {255.5f, 255, 0},
    };
    int const n = int(std::size(cases));
    Float_Matrix f(Rect_Generic<int>{3, -1, n, 1});
    for (int i = 0; i < n; ++i)
        f(-1, 3 + i) = cases[i].value;
    Byte_Matrix clamped = f.to_byte_matrix_clamped();
    Byte_Matrix unclamped = f.to_byte_matrix();
    EXPECT_EQ(clamped.get_rect(), f.get_rect());
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(int(clamped(-1, 3 + i)), cases[i].clamped) << "clamped " << cases[i].value;
        EXPECT_EQ(int(unclamped(-1, 3 + i)), cases[i].unclamped) << "unclamped " << cases[i].value;
    }

    Byte_Matrix bytes(Rect_Generic<int>{10, 5, 10, 3});
    // The samples run from 165 to 236, all above 127, so a conversion that took the bytes as
    // signed would give negative floats.
    for (int r = 5; r <= 7; ++r)
        for (int c = 10; c <= 19; ++c)
            bytes(r, c) = static_cast<unsigned char>(r * 31 + c);
    Float_Matrix floats = bytes.to_float_matrix();
    EXPECT_EQ(floats.get_rect(), bytes.get_rect());
    EXPECT_EQ(floats(5, 10), float(bytes(5, 10)));
    EXPECT_EQ(floats(7, 19), float(bytes(7, 19)));
}

TEST(Matrix, ParallelConversionIsTheSameForAnyThreadCount) {
    Byte_Matrix plane(Rect_Generic<int>{0, 0, 4000, 3000});
    for (int r = 0; r < 3000; ++r)
        for (int c = 0; c < 4000; ++c)
            plane(r, c) = static_cast<unsigned char>((r * 7 + c * 13) & 0xff);
    // The thread count is a setting that outlives this test, so it is saved here and put back
    // before the checks.
    int const before = omp_get_max_threads();
    omp_set_num_threads(1);
    Float_Matrix one = plane.to_float_matrix();
    omp_set_num_threads(4);
    Float_Matrix four = plane.to_float_matrix();
    omp_set_num_threads(before);
    for (int r = 0; r < 3000; ++r) {
        // Comparing the bytes demands bit-identical floats. row(r) can be used as it is because
        // the columns start at 0.
        ASSERT_EQ(std::memcmp(one.row(r), four.row(r), 4000 * sizeof(float)), 0) << "row " << r;
        // A step of 997 samples columns 0, 997, 1994, 2991 and 3988 of each row, enough to tie the
        // result to the source without 12 million separate assertions.
        for (int c = 0; c < 4000; c += 997)
            ASSERT_EQ(one(r, c), float(plane(r, c)));
    }
}

} // namespace

} // namespace matrix_test_cases
