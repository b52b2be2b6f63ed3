// The dense score matrix: its ranges and cells, and the assignment solver over it against scipy's
// linear_sum_assignment (tools/visimark/assignment_check.py), reading no cell outside the ranges.

#include "core/tracking/full_matrix.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/types/assignment_solver.hpp"
#include "test_support.hpp"

namespace {

using tracking_test::run;
using tracking_test::temp_dir;

std::uint32_t bits_of(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

float from_bits(std::uint32_t u) {
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

TEST(Full_Matrix, RangesAndCells) {
    // An empty matrix ends its ranges at -2 rather than -1: a loop from first to last still runs
    // zero times, but last - first + 1 gives -1, not 0.
    Full_Matrix const empty;
    EXPECT_EQ(empty.get_x_range(), (std::pair<int, int>{0, -2}));
    EXPECT_EQ(empty.get_y_range(), (std::pair<int, int>{0, -2}));

    Full_Matrix m(3, 5);
    EXPECT_EQ(m.get_x_range(), (std::pair<int, int>{0, 4}));
    EXPECT_EQ(m.get_y_range(), (std::pair<int, int>{0, 2}));
    EXPECT_EQ(m.matrix.stride(), 5);
    // Each cell holds its own linear index, so a value read back names the cell it came from: row
    // 2, column 4 is 2 * 5 + 4 = 14.
    for (int i = 0; i < 15; ++i)
        m.matrix.data()[i] = float(i);
    EXPECT_EQ(m.get_value(2, 4), 14.0f);
    EXPECT_EQ(&m.matrix(2, 4), m.matrix.data() + 14);
    EXPECT_EQ(m.get_value(1, 2), 7.0f);

    // Values that a float comparison cannot tell apart or that compare unequal to themselves.
    std::uint32_t const patterns[] = {0x80000000u, 0x00000001u, 0x7fc01234u,
                                      0xffa00001u, 0x7f800000u, 0x3f800001u};
    // Refilling before each pattern keeps an earlier one from hiding a stray write. The stored
    // value is compared by its bits, since a NaN never equals itself and -0.0 equals 0.0.
    for (std::uint32_t const p : patterns) {
        for (int i = 0; i < 15; ++i)
            m.matrix.data()[i] = float(i);
        m.set_value(1, 3, from_bits(p));
        EXPECT_EQ(bits_of(m.get_value(1, 3)), p);
        for (int i = 0; i < 15; ++i)
            if (i != 1 * 5 + 3) {
                EXPECT_EQ(m.matrix.data()[i], float(i)) << "cell " << i << " after " << p;
            }
    }

    // The copy shares its cells with m: cell (0, 0) held 0 when it was taken, and the later write
    // of 42 shows through it, const or not.
    Full_Matrix const copy = m;
    m.set_value(0, 0, 42.0f);
    EXPECT_EQ(copy.get_value(0, 0), 42.0f);
}

// Forwards to a matrix and counts the reads, and those outside its ranges.
class Counting_Matrix : public Matrix_Interface {
  public:
    // Keeps a reference only, so the matrix must outlive the wrapper.
    explicit Counting_Matrix(Full_Matrix const& inner) : inner_(inner) {}
    float get_value(int row, int col) const override {
        // Counted before the range check, so a read outside adds to both counters; it gets NaN
        // instead of being forwarded to the storage.
        ++reads;
        auto const [x0, x1] = inner_.get_x_range();
        auto const [y0, y1] = inner_.get_y_range();
        if (row < y0 || row > y1 || col < x0 || col > x1) {
            ++outside;
            return std::numeric_limits<float>::quiet_NaN();
        }
        return inner_.get_value(row, col);
    }
    void set_value(int, int, float) override { ADD_FAILURE() << "the solver wrote a cell"; }
    std::pair<int, int> get_x_range() const override { return inner_.get_x_range(); }
    std::pair<int, int> get_y_range() const override { return inner_.get_y_range(); }

    mutable long reads = 0;
    mutable long outside = 0;

  private:
    Full_Matrix const& inner_;
};

TEST(Full_Matrix, SolverReachesScipysOptimumReadingOnlyTheRanges) {
    temp_dir dir;
    std::ofstream out(dir / "cases.txt");
    std::mt19937 rng(106);
    for (int k = 0; k < 120; ++k) {
        int const rows = 1 + int(rng() % 40), cols = 1 + int(rng() % 40);
        Full_Matrix m(rows, cols);
        // Quarter steps keep every total exact, so the optimum compares equal; a narrow span makes ties.
        int const span = 4 + int(rng() % 120);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                m.matrix.data()[r * cols + c] = float(int(rng() % unsigned(span))) * 0.25f;
        Counting_Matrix const counting(m);
        // Both result arrays take the longer side: a 3 x 5 matrix gets 5 entries in each, and only
        // the first 3 of row_result go to the script.
        int const n = std::max(rows, cols);
        Array<int> row_result(n), col_result(n);
        Assignment_Solver::solve(counting, row_result, col_result, false);
        // A solver that bypassed the interface would leave the outside count at 0 too, so the
        // reads must be seen to happen.
        EXPECT_GT(counting.reads, 0);
        EXPECT_EQ(counting.outside, 0) << rows << " x " << cols;
        out << rows << " " << cols << " 0\n";
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c)
                out << m.get_value(r, c) << " ";
            out << "\n";
        }
        for (int r = 0; r < rows; ++r)
            out << row_result[r] << " ";
        out << "\n";
    }
    // Closing flushes the cases to disk before the script opens them.
    out.close();
    int status = 0;
    std::string const report = run(
        tracking_test::python + VL_SOURCE_DIR "/tools/visimark/assignment_check.py " + (dir / "cases.txt"),
        status);
    EXPECT_EQ(status, 0) << report;
}

} // namespace
