// The incremental update's layout: after random additions and removals on both sides, the matrix made by
// copying survivors and scoring only the missing blocks equals one scored whole, no surviving cell is
// scored again, and the worked block examples hold.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recognition/src/matrix_update.hpp"

namespace matrix_update_test_cases {

namespace {

using namespace matrix_update;
// The recognizer's and the subject scores' headers declare constants of the same names; this file means
// the update's own.
using matrix_update::no_comparable_score;
using matrix_update::self_score;

// A score known from the two internal ids; symmetric, and -1.5 (not stored) now and then.
float score_of(int a, int b) {
    // Ordering the ids first makes the score the same for (a, b) and (b, a).
    int const lo = std::min(a, b), hi = std::max(a, b);
    // The remainder runs from 0 to 60. A value of 0 gives -1.5 and the others give steps of 1/8
    // from -2.375 to 5. Ids in the random test stay below 1300, so the sum fits easily in an int.
    int const h = (lo * 7919 + hi * 104729) % 61;
    return h == 0 ? -1.5f : float(h - 20) / 8.0f;
}

Array<int> ids_of(std::vector<int> const& v) {
    Array<int> a(int(v.size()));
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

struct scored {
    Sparse_Matrix matrix;
    long long cells = 0;
};

// Scores one block as the recognizer would, counting the cells it compares.
void fill_block(Sparse_Matrix& m, block_t const& b, std::vector<int> const& rows,
                std::vector<int> const& columns, long long& cells, std::vector<std::vector<int>>& covered) {
    // Both ends of a block are inclusive, so a block of one row has equal first and last rows.
    for (int i = b.first_row; i <= b.last_row; ++i)
        for (int j = b.first_column; j <= b.last_column; ++j) {
            // A symmetric block covers only its diagonal and the cells above it.
            if (b.symmetric && i > j) continue;
            // Counted before the diagonal is handled, so diagonal cells also show up as visited.
            // Visits are counted, not just marked, which lets the caller notice a cell covered by
            // two blocks.
            ++covered[i][j];
            if (b.symmetric && i == j) {
                m.set_value(i, j, self_score);
                continue;
            }
            ++cells;
            m.set_value(i, j, score_of(rows[i], columns[j]));
        }
}

TEST(Matrix_Update, RandomEditsMatchAWholeScoring) {
    for (bool is_self : {false, true}) {
        // Fixed seeds, a different one for each kind of matrix, make a failing step repeatable.
        std::mt19937 rng(is_self ? 2 : 1);
        std::vector<int> rows, columns;
        // Ids only ever grow and new ones go at the end, so both lists stay ascending through
        // every removal. Survivors therefore keep their order and fill the leading positions.
        // Starting columns at 1000 keeps them apart from the rows, which stay below 300.
        int next_row = 0, next_column = 1000;
        Sparse_Matrix matrix = new_score_matrix(0, 0, is_self);
        std::vector<int> old_rows, old_columns;
        for (int step = 0; step < 300; ++step) {
            // For a query-target matrix, 0 and 1 add a row, 2 removes one, 3 and 4 add a column
            // and 5 removes one, so galleries tend to grow. A self matrix ignores 3 to 5, which
            // also tests steps where nothing changed.
            int const op = int(rng() % 6);
            if (op < 2)
                rows.push_back(next_row++);
            else if (op == 2 && !rows.empty())
                rows.erase(rows.begin() + rng() % rows.size());
            else if (op < 5 && !is_self)
                columns.push_back(next_column++);
            else if (!is_self && !columns.empty())
                columns.erase(columns.begin() + rng() % columns.size());
            // A self matrix has the same faces on both sides, so the column ids must follow each
            // row edit before the sizes are taken.
            if (is_self) columns = rows;
            int const q = int(rows.size()), t = int(columns.size());

            Sparse_Matrix fresh = new_score_matrix(q, t, is_self);
            // The old ids describe the layout of matrix and the new ids that of fresh. The result
            // gives the number of leading rows and columns that came from the old matrix, and
            // missing_blocks works from those counts.
            survivors_t const s = copy_surviving(matrix, ids_of(old_rows), ids_of(old_columns), ids_of(rows),
                                                 ids_of(columns), fresh);
            std::vector<std::vector<int>> covered(q, std::vector<int>(t, 0));
            long long cells = 0;
            for (block_t const& b : missing_blocks(is_self, q, t, s))
                fill_block(fresh, b, rows, columns, cells, covered);
            for (int i = 0; i < q; ++i)
                for (int j = 0; j < t; ++j) {
                    if (is_self && i > j) continue;
                    bool const survivor = i < s.rows && j < s.columns;
                    // A cell whose row and column both survived must not be scored again, and each
                    // other cell must be scored exactly once: 0 would be a gap and 2 an overlap.
                    ASSERT_EQ(covered[i][j], survivor ? 0 : 1)
                        << (is_self ? "self" : "query-target") << " step " << step << " cell " << i << ","
                        << j;
                    // The matrix stores scores in an encoded form, so the expected value takes the
                    // same trip through encode and decode. Comparing with the raw score could fail
                    // on rounding alone.
                    float const expected =
                        is_self && i == j
                            ? self_score
                            : Sparse_Vector::decode(Sparse_Vector::encode(score_of(rows[i], columns[j])));
                    ASSERT_EQ(fresh.get_value(i, j), expected)
                        << (is_self ? "self" : "query-target") << " step " << step << " cell " << i << ","
                        << j;
                }
            // This step's result is the next step's starting point, so scores copied many times
            // over are still checked against a fresh computation.
            matrix = fresh;
            old_rows = rows;
            old_columns = columns;
        }
    }
}

TEST(Matrix_Update, WorkedBlocks) {
    struct example {
        char const* name;
        bool is_self;
        std::vector<int> old_rows, old_columns, rows, columns;
        std::vector<block_t> expected;
    };
    // Blocks read first row, last row, first column, last column, symmetric. When query face 2 is
    // replaced, ids 0, 1, 3 and 4 move to rows 0 to 3 and the new id 5 takes row 4, giving {4, 4,
    // 0, 2}. Two faces added to a self matrix of three need the rectangle of old rows against new
    // columns and the new faces' own triangle.
    std::vector<example> const examples = {
        {"never updated, query-target", false, {}, {}, {0, 1}, {5, 6, 7}, {{0, 1, 0, 2, false}}},
        {"never updated, self", true, {}, {}, {0, 1, 2}, {0, 1, 2}, {{0, 2, 0, 2, true}}},
        {"one of five query faces replaced",
         false,
         {0, 1, 2, 3, 4},
         {7, 8, 9},
         {0, 1, 3, 4, 5},
         {7, 8, 9},
         {{4, 4, 0, 2, false}}},
        {"two faces added to a self matrix",
         true,
         {0, 1, 2},
         {0, 1, 2},
         {0, 1, 2, 3, 4},
         {0, 1, 2, 3, 4},
         {{0, 2, 3, 4, false}, {3, 4, 3, 4, true}}},
        {"target had no faces at the last update", false, {0, 1}, {}, {0, 1}, {7, 8}, {{0, 1, 0, 1, false}}},
        {"nothing changed", false, {0, 1}, {7}, {0, 1}, {7}, {}},
        {"only removals", true, {0, 1, 2}, {0, 1, 2}, {0, 2}, {0, 2}, {}},
        {"every query face left", false, {0, 1}, {7}, {}, {7}, {}},
    };
    for (example const& e : examples) {
        // The old matrix is left without scores because the layout is decided by the id lists
        // alone.
        Sparse_Matrix old = new_score_matrix(int(e.old_rows.size()), int(e.old_columns.size()), e.is_self);
        Sparse_Matrix fresh = new_score_matrix(int(e.rows.size()), int(e.columns.size()), e.is_self);
        survivors_t const s = copy_surviving(old, ids_of(e.old_rows), ids_of(e.old_columns), ids_of(e.rows),
                                             ids_of(e.columns), fresh);
        auto const blocks = missing_blocks(e.is_self, int(e.rows.size()), int(e.columns.size()), s);
        // The sizes must agree before the loop, which indexes the expected list by the position of
        // the actual block.
        ASSERT_EQ(blocks.size(), e.expected.size()) << e.name;
        for (std::size_t k = 0; k < blocks.size(); ++k)
            EXPECT_TRUE(blocks[k] == e.expected[k])
                << e.name << ": block " << k << " is " << blocks[k].first_row << ".." << blocks[k].last_row
                << " x " << blocks[k].first_column << ".." << blocks[k].last_column;
    }
}

// Hexadecimal floating-point text carries the float exactly, so the reference script starts from
// the same inputs with no decimal rounding.
std::string hex(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", double(v));
    return buf;
}

// A matrix's faces for transitive matching, from tables: subjects and comparable marks per combined
// position, the matrix's scores and (query-target) both galleries' own self scores.
struct table_trans_faces : trans_faces {
    // Combined positions run from 0 to q - 1 for query faces and from q to q + t - 1 for target
    // faces. A self matrix has only the first range, and q and t are then equal.
    bool self;
    int q, t;
    std::vector<int> subjects;
    std::vector<bool> comparable;
    Sparse_Matrix scores, query_self, target_self;

    bool is_self() const override { return self; }
    int query_count() const override { return q; }
    int side(int a) const { return self || a < q ? 0 : 1; }
    // Subject numbers are only compared within one gallery, so number 2 on the query side and
    // number 2 on the target side are not the same subject.
    bool same_subject(int a, int b) const override {
        return side(a) == side(b) && subjects[a] == subjects[b];
    }
    float cluster_pair_value(int a, int b) const override {
        if (side(a) == side(b)) {
            // Tested before the comparable marks, so a face without a comparable template still
            // has the self score with itself.
            if (a == b) return self_score;
            if (!comparable[a] || !comparable[b]) return no_comparable_score;
            if (self) return scores.get_value(a, b);
            return side(a) == 0 ? query_self.get_value(a, b) : target_self.get_value(a - q, b - q);
        }
        // The pair may arrive in either order, but the matrix has query rows and target columns.
        // With q = 3, the pair (4, 1) is read from row 1, column 4 - 3 = 1.
        int const qa = a < q ? a : b, tb = a < q ? b : a;
        return comparable[qa] && comparable[tb] ? scores.get_value(qa, tb - q) : no_comparable_score;
    }
    // Takes a row and column of the matrix, not combined positions, so a target column is moved up
    // by q to find its comparable mark.
    float pair_score(int row, int column) const override {
        if (self && row == column) return self_score;
        int const c = self ? column : column + q;
        return comparable[row] && comparable[c] ? scores.get_value(row, column) : no_comparable_score;
    }
};

// Indices into the matrix start at 0, while first moves them to the gallery's place in the
// combined comparable list. Only cells above the diagonal are written, and pairs with an
// incomparable face are left unset.
void fill_self(Sparse_Matrix& m, int first, int n, std::vector<bool> const& comparable, std::mt19937& rng) {
    std::uniform_real_distribution<float> score(-4.0f, 12.0f);
    for (int a = 0; a < n; ++a) {
        m.set_value(a, a, self_score);
        for (int b = a + 1; b < n; ++b)
            if (comparable[first + a] && comparable[first + b]) m.set_value(a, b, score(rng));
    }
}

void write_matrix(std::ostream& os, Sparse_Matrix const& m, int rows, int columns) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            os << " " << hex(m.get_value(r, c));
}

TEST(Matrix_Update, TransitiveScoresAgreeWithNumpy) {
    std::mt19937 rng(31);
    std::vector<std::string> lines;
    std::vector<Sparse_Matrix> got;
    std::vector<std::pair<int, int>> shapes;
    for (int c = 0; c < 120; ++c) {
        table_trans_faces f;
        // Even cases are self matrices and odd ones query-target. The comparison loop at the end
        // relies on this same parity to recognise a diagonal.
        f.self = c % 2 == 0;
        f.q = 1 + int(rng() % (f.self ? 12 : 6));
        f.t = f.self ? f.q : 1 + int(rng() % 6);
        int const total = f.self ? f.q : f.q + f.t;
        for (int a = 0; a < total; ++a) {
            // Only four subject numbers, so that faces often share one; about one face in five is
            // marked as not comparable.
            f.subjects.push_back(int(rng() % 4));
            f.comparable.push_back(rng() % 5 != 0);
        }
        f.scores = new_score_matrix(f.q, f.t, f.self);
        std::uniform_real_distribution<float> score(-4.0f, 12.0f);
        if (f.self) {
            fill_self(f.scores, 0, f.q, f.comparable, rng);
        } else {
            for (int a = 0; a < f.q; ++a)
                for (int b = 0; b < f.t; ++b)
                    if (f.comparable[a] && f.comparable[f.q + b]) f.scores.set_value(a, b, score(rng));
            f.query_self = new_score_matrix(f.q, f.q, true);
            f.target_self = new_score_matrix(f.t, f.t, true);
            fill_self(f.query_self, 0, f.q, f.comparable, rng);
            fill_self(f.target_self, f.q, f.t, f.comparable, rng);
        }
        // A label of 3 leaves the face out of every cluster, so unclustered faces and empty
        // clusters both occur. Members are added in ascending position.
        std::vector<std::vector<int>> clusters(3);
        for (int a = 0; a < total; ++a)
            if (int const label = int(rng() % 4); label < 3) clusters[label].push_back(a);

        // One line per case: the kind, the sizes, the subjects, the comparable marks, the scores,
        // for query-target both self matrices, and last the clusters. The order has to agree with
        // what the reference script parses.
        std::ostringstream line;
        line << (f.self ? "self " : "qt ") << f.q;
        if (!f.self) line << " " << f.t;
        for (int s : f.subjects)
            line << " " << s;
        for (bool m : f.comparable)
            line << " " << (m ? 1 : 0);
        write_matrix(line, f.scores, f.q, f.t);
        if (!f.self) {
            write_matrix(line, f.query_self, f.q, f.q);
            write_matrix(line, f.target_self, f.t, f.t);
        }
        // Clusters are separated by a bar and their members by commas. The clusters {0, 2}, {} and
        // {1} are written as " 0,2 | | 1", so an empty one keeps its place.
        for (std::size_t k = 0; k < clusters.size(); ++k) {
            line << (k ? " |" : "");
            for (std::size_t i = 0; i < clusters[k].size(); ++i)
                line << (i ? "," : " ") << clusters[k][i];
        }
        lines.push_back(line.str());
        got.push_back(trans_scores(f.scores, f, clusters));
        shapes.push_back({f.q, f.t});
    }

    std::string const base = std::string(VL_BINARY_DIR) + "/matrix_update_trans";
    {
        // The enclosing block closes the stream, which flushes the file before the script is
        // started to read it.
        std::ofstream in(base + ".in");
        for (auto const& l : lines)
            in << l << "\n";
    }
    std::string const call = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/matching_reference.py trans " +
                             base + ".in " + base + ".out";
    // A failed run ends the test here, before an absent or outdated output file could be compared.
    ASSERT_EQ(std::system(call.c_str()), 0) << call;
    std::ifstream out(base + ".out");
    int boosted = 0;
    for (std::size_t c = 0; c < got.size(); ++c) {
        std::string l;
        ASSERT_TRUE(std::getline(out, l)) << "case " << c;
        std::istringstream values(l);
        for (int r = 0; r < shapes[c].first; ++r)
            for (int col = 0; col < shapes[c].second; ++col) {
                std::string v;
                values >> v;
                // strtod accepts decimal and hexadecimal floating-point text alike, which is why
                // the value is first read as a string.
                double const expected = std::strtod(v.c_str(), nullptr);
                float const value = got[c].get_value(r, col);
                bool const diagonal = c % 2 == 0 && r == col; // self cases hold 30.0 there
                if (!diagonal) {
                    EXPECT_LE(value, trans_cap) << "case " << c << " cell " << r << "," << col;
                }
                // The matrix keeps 1/1024 steps, truncated toward zero.
                EXPECT_NEAR(value, expected, 1.0 / 1024 + 1e-4)
                    << "case " << c << " cell " << r << "," << col << ": " << lines[c];
                if (value == trans_cap) ++boosted;
            }
    }
    // Makes sure the random cases include at least one score held at the cap; otherwise the upper
    // bound check could pass without the cap ever being reached.
    EXPECT_GT(boosted, 0) << "no case reached the cap";
}

} // namespace

namespace {

TEST(Matrix_Update, Currency) {
    struct example {
        char const* name;
        std::vector<int> stored, present; // internal ids at the last update and now
        bool expected;
    };
    std::vector<example> const sides = {
        {"never updated, faces present", {}, {0, 1}, false},
        {"never updated, no faces", {}, {}, true},
        {"unchanged", {0, 1, 2}, {0, 1, 2}, true},
        {"a face added", {0, 1, 2}, {0, 1, 2, 3}, false},
        {"a face removed", {0, 1, 2}, {0, 2}, false},
        {"the last face removed", {0, 1, 2}, {0, 1}, false},
        {"one removed, one added", {0, 1, 2}, {0, 2, 3}, false},
        {"every face removed", {0, 1}, {}, false},
    };
    for (example const& e : sides) {
        // With ascending ids the last entry is the highest, and -1 stands for an empty side.
        // Together with the count this detects each edit: a pure removal lowers the count, and an
        // addition raises the last id. Replacing 1 by 3 in {0, 1, 2} keeps the count at 3 but
        // moves the last id from 2 to 3.
        int const last = e.present.empty() ? -1 : e.present.back();
        EXPECT_EQ(side_current(ids_of(e.stored), int(e.present.size()), last), e.expected) << e.name;
    }
    // Subject edits touch neither face counts nor internal ids, so they cannot make a side stale; transitive
    // matching switched on without its data can.
    EXPECT_TRUE(is_current(true, true, false, false));
    // The third argument asks for transitive matching and the fourth says its data is there. The
    // last two checks show that one stale side is enough to make the result stale.
    EXPECT_FALSE(is_current(true, true, true, false));
    EXPECT_TRUE(is_current(true, true, true, true));
    EXPECT_FALSE(is_current(true, false, false, false));
    EXPECT_FALSE(is_current(false, true, true, true));
}

} // namespace

TEST(Matrix_Update, ChildAdjustment) {
    // The lowest float lies below the -1.5 threshold, so a missing child value fails the same
    // comparison as a low one.
    float const none = std::numeric_limits<float>::lowest(); // a face without a child value
    // A pair loses 1.5 once if either child value is above -1.5, and is kept only if the outcome
    // is still above -1.5. So 0.5 with a child value of 0 is stored as -1, while -0.2 drops to
    // -1.7 and is not kept. The stored column is not read for pairs that are not kept.
    struct {
        float raw, child_a, child_b;
        bool kept;
        float stored;
    } const cases[] = {
        {0.5f, 0.0f, none, true, -1.0f},    // one face looks like a child: 1.5 off
        {1.0f, none, 0.0f, true, -0.5f},    // either side counts
        {-0.2f, 0.0f, none, false, 0.0f},   // -1.7 is not kept: the pair reads -1.5
        {-2.0f, none, none, false, 0.0f},   // no child, but at or below -1.5 nothing is kept
        {0.0f, 0.0f, 0.0f, false, 0.0f},    // exactly -1.5 after the adjustment: not above
        {0.5f, -1.5f, -1.5f, true, 0.5f},   // a child value at the threshold is no child
        {0.5f, -1.499f, none, true, -1.0f}, // just above it is
        {-1.4f, none, none, true, -1.4f},   // no child and above -1.5: kept as it is
        {20.0f, 3.0f, 3.0f, true, 18.5f},   // two children: 1.5 off once
    };
    for (auto const& c : cases) {
        std::optional<float> const got = child_adjusted(c.raw, c.child_a, c.child_b);
        std::string const where = "raw " + std::to_string(c.raw) + ", child values " +
                                  std::to_string(c.child_a) + " and " + std::to_string(c.child_b);
        // Stops before the optional is dereferenced when a pair expected to be kept has no value.
        ASSERT_EQ(got.has_value(), c.kept) << where;
        if (c.kept) {
            EXPECT_EQ(*got, c.stored) << where;
        }
    }
}

} // namespace matrix_update_test_cases
