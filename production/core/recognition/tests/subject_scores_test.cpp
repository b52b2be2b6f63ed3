// Subject answers from face scores: the best-pairs mean (the worked examples and numpy), ranked lists,
// and best matches with and without one-to-one assignment (scipy's linear_sum_assignment).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recognition/src/subject_scores.hpp"

namespace {

using namespace subject_scores;

// Formats with "%a", which writes a binary float exactly (1.5 becomes 0x1.8p+0), and the widening
// to double is exact too. The Python side therefore works on the same bits as the C++ side, so a
// mismatch cannot come from printing decimals.
std::string hex(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", double(v));
    return buf;
}

// Runs one batch through the Python reference: one case per line in, one answer per line out. A
// failed run is recorded without stopping the test, so callers must compare the returned size with
// their own case count before indexing. Each command name gets its own file pair, which keeps the
// tests from overwriting each other's input.
std::vector<std::string> run_reference(std::string const& command, std::vector<std::string> const& lines) {
    std::string const base = std::string(VL_BINARY_DIR) + "/subject_scores_" + command;
    {
        // The inner scope closes the stream, and so flushes it, before the script opens the file.
        std::ofstream in(base + ".in");
        for (auto const& l : lines)
            in << l << "\n";
    }
    std::string const call = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/matching_reference.py " +
                             command + " " + base + ".in " + base + ".out";
    EXPECT_EQ(std::system(call.c_str()), 0) << call;
    std::ifstream out(base + ".out");
    std::vector<std::string> result;
    for (std::string l; std::getline(out, l);)
        result.push_back(l);
    return result;
}

// q and t are the face counts of the two sides. values may hold fewer than q * t entries, since
// pairs without a score are simply not added.
float mean_of(std::vector<float> const& values, int q, int t) {
    best_pairs b(q, t);
    for (float v : values)
        b.add(v);
    return b.mean();
}

// The expected means follow floor(sqrt(n)) for n added values: three values keep one, giving 5,
// and four keep two, giving (5 + 4) / 2 = 4.5. The reversed list shows that insertion order does
// not matter, and the lone -2 shows that a negative score still counts as a score.
TEST(Subject_Scores, BestPairsWorkedExamples) {
    EXPECT_EQ(mean_of({5.0f, 4.0f, 1.0f}, 3, 1), 5.0f);
    EXPECT_EQ(mean_of({5.0f, 4.0f, 1.0f, 0.0f}, 2, 2), 4.5f);
    EXPECT_EQ(mean_of({1.0f, 0.0f, 4.0f, 5.0f}, 2, 2), 4.5f);
    EXPECT_EQ(mean_of({}, 3, 3), no_comparable_score);
    EXPECT_EQ(mean_of({-2.0f}, 3, 3), -2.0f);
    // Four of nine pairs valid: floor(sqrt(4)) = 2 of them count.
    EXPECT_EQ(mean_of({1.0f, 3.0f, 2.0f, 2.0f}, 3, 3), 2.5f);
}

TEST(Subject_Scores, BestPairsAgreeWithNumpy) {
    // The seed is fixed, so a failing case can be repeated on the same setup. All draws share one
    // sequence, so adding or removing a draw changes every later case; nothing breaks, because the
    // expected answers are computed from the same lines.
    std::mt19937 rng(11);
    std::vector<std::string> lines;
    std::vector<float> got;
    for (int c = 0; c < 200; ++c) {
        int const q = 1 + int(rng() % 7);
        int const t = 1 + int(rng() % 7);
        // The range includes both 0 and q * t, so the cases reach from no scored pair at all to
        // every pair scored.
        int const v = int(rng() % (q * t + 1));
        std::uniform_real_distribution<float> score(-5.0f, 20.0f);
        std::vector<float> values(v);
        std::ostringstream line;
        line << q << " " << t;
        for (float& x : values) {
            x = std::trunc(score(rng) * 16.0f) / 16.0f; // ties now and then
            line << " " << hex(x);
        }
        lines.push_back(line.str());
        got.push_back(mean_of(values, q, t));
    }
    auto const expected = run_reference("best-pairs", lines);
    ASSERT_EQ(expected.size(), got.size());
    for (std::size_t c = 0; c < got.size(); ++c) {
        if (expected[c] == "none") {
            EXPECT_EQ(got[c], no_comparable_score) << lines[c];
        } else {
            double const e = std::strtod(expected[c].c_str(), nullptr);
            // A tolerance is used because the two sides may round the sum and the division
            // differently, even though the inputs are identical.
            EXPECT_NEAR(got[c], e, 1e-5) << lines[c];
        }
    }
}

std::vector<int> ids_of(Array<int> const& a) {
    return {a.begin(), a.end()};
}
std::vector<float> scores_of(Array<float> const& a) {
    return {a.begin(), a.end()};
}

// A score of -31 is left out even though min_score is -100, so the threshold is not what removes
// it. A marked -30 is still listed when min_score allows it, as the last but one example shows
// with -31.
TEST(Subject_Scores, RankedLists) {
    struct example {
        char const* name;
        std::vector<float> scores; // subjects 100, 101, ...
        int max_count;
        float min_score;
        std::vector<int> ids;
        std::vector<float> expected;
    };
    std::vector<example> const examples = {
        {"descending", {1.0f, 3.0f, 2.0f}, 10, -100.0f, {101, 102, 100}, {3.0f, 2.0f, 1.0f}},
        {"ties keep subject order",
         {2.0f, 3.0f, 2.0f, 3.0f},
         10,
         -100.0f,
         {101, 103, 100, 102},
         {3, 3, 2, 2}},
        {"no comparable pairs never listed", {-31.0f, 1.0f, -31.0f}, 10, -100.0f, {101}, {1.0f}},
        {"max_count", {1.0f, 3.0f, 2.0f}, 2, -100.0f, {101, 102}, {3.0f, 2.0f}},
        {"max_count 0", {1.0f, 3.0f}, 0, -100.0f, {}, {}},
        {"max_count negative", {1.0f, 3.0f}, -4, -100.0f, {}, {}},
        {"a score equal to min_score is listed", {1.0f, 3.0f, 2.0f}, 10, 2.0f, {101, 102}, {3.0f, 2.0f}},
        {"min_score above every score", {1.0f, 3.0f}, 10, 3.5f, {}, {}},
        {"marked and self", {30.0f, -30.0f, 0.5f}, 10, -31.0f, {100, 102, 101}, {30.0f, 0.5f, -30.0f}},
        {"no candidates", {}, 5, -100.0f, {}, {}},
    };
    for (example const& e : examples) {
        Array<int> ids(int(e.scores.size()));
        Array<float> scores(int(e.scores.size()));
        for (int k = 0; k < ids.size(); ++k) {
            // Ids differ from positions, so an implementation that returned indexes instead of ids
            // would fail.
            ids[k] = 100 + k;
            scores[k] = e.scores[k];
        }
        Array<int> out_ids;
        Array<float> out_scores;
        rank(ids, scores, e.max_count, e.min_score, out_ids, out_scores);
        EXPECT_EQ(ids_of(out_ids), e.ids) << e.name;
        EXPECT_EQ(scores_of(out_scores), e.expected) << e.name;
    }
}

// The column range comes first and the row range second, both with inclusive ends. Zero columns
// therefore become the range 0 to -1.
Sparse_Matrix working_matrix(int rows, int cols) {
    return Sparse_Matrix({0, cols - 1}, {0, rows - 1}, false, -1.5001f, -1.4999f, -1.5f);
}

Array<int> target_ids(int cols) {
    Array<int> t(cols);
    for (int j = 0; j < cols; ++j)
        t[j] = 500 + j;
    return t;
}

// Row 0 has 4.0 in columns 1 and 2, and the lower column wins, giving 501. Row 1 holds only -31,
// so it gets id -1 and score -30 rather than the -31 it contains.
TEST(Subject_Scores, BestMatchesWithoutOneToOne) {
    Sparse_Matrix w = working_matrix(3, 4);
    float const v[3][4] = {
        {1.0f, 4.0f, 4.0f, 2.0f}, {-31.0f, -31.0f, -31.0f, -31.0f}, {-2.0f, -3.0f, -1.0f, 7.0f}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            w.set_value(i, j, v[i][j]);
    Array<int> ids;
    Array<float> scores;
    best_matches(w, target_ids(4), false, ids, scores);
    EXPECT_EQ(ids_of(ids), (std::vector<int>{501, -1, 503}));
    EXPECT_EQ(scores_of(scores), (std::vector<float>{4.0f, -30.0f, 7.0f}));

    // Without targets each row still gets an entry. The output arrays arrive holding three results
    // from the call above and must end with two.
    best_matches(working_matrix(2, 0), Array<int>(0), false, ids, scores);
    EXPECT_EQ(ids_of(ids), (std::vector<int>{-1, -1}));
    EXPECT_EQ(scores_of(scores), (std::vector<float>{-30.0f, -30.0f}));
}

TEST(Subject_Scores, OneToOneAgreesWithScipy) {
    std::mt19937 rng(3);
    std::vector<std::string> lines;
    std::vector<std::vector<int>> got;
    for (int c = 0; c < 80; ++c) {
        int const rows = 1 + int(rng() % 8);
        int const cols = 1 + int(rng() % 8);
        Sparse_Matrix w = working_matrix(rows, cols);
        std::uniform_real_distribution<float> score(-5.0f, 20.0f);
        std::ostringstream line;
        line << rows << " " << cols;
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) {
                w.set_value(i, j, score(rng));
                line << " " << hex(w.get_value(i, j)); // the value read back at matrix precision
            }
        lines.push_back(line.str());
        Array<int> ids;
        Array<float> scores;
        best_matches(w, target_ids(cols), true, ids, scores);
        std::vector<int> columns;
        std::vector<int> used;
        for (int i = 0; i < rows; ++i) {
            // Turns ids back into column numbers, the form the reference prints, and keeps -1 for
            // a row without a match.
            columns.push_back(ids[i] == -1 ? -1 : ids[i] - 500);
            if (ids[i] == -1) {
                EXPECT_EQ(scores[i], no_match_score);
            } else {
                EXPECT_EQ(scores[i], w.get_value(i, ids[i] - 500));
                EXPECT_EQ(std::count(used.begin(), used.end(), ids[i]), 0) << "subject given twice";
                used.push_back(ids[i]);
            }
        }
        // Every score here is comparable, so the smaller side must be used up: 5 rows and 3
        // columns give three matches and two rows with -1.
        EXPECT_EQ(int(used.size()), std::min(rows, cols)) << line.str();
        got.push_back(columns);
    }
    auto const expected = run_reference("assign", lines);
    ASSERT_EQ(expected.size(), got.size());
    for (std::size_t c = 0; c < got.size(); ++c) {
        // The assignments themselves are compared, not their totals, so a different assignment
        // with an equal total would fail. Continuous random scores make such ties unlikely.
        std::ostringstream g;
        for (std::size_t i = 0; i < got[c].size(); ++i)
            g << (i ? " " : "") << got[c][i];
        EXPECT_EQ(g.str(), expected[c]) << "case " << c << ": " << lines[c];
    }
}

} // namespace

namespace {

// Serves face pairs from a row-major table, where pair (a, b) sits at a * n + b. The fields must
// be filled for all n faces before use, as the accessors check no bounds.
struct table_faces : subject_scores::face_pairs {
    int n;
    std::vector<float> values; // n x n, NaN for no value
    std::vector<bool> templates;
    std::vector<float> qualities;
    int count() const override { return n; }
    bool pair_value(int a, int b, float& v) const override {
        // v is written even when the result is false, and then holds NaN, so a caller must test
        // the result first.
        v = values[std::size_t(a) * n + b];
        return !std::isnan(v);
    }
    bool has_templates(int f) const override { return templates[f]; }
    float quality(int f) const override { return qualities[f]; }
};

TEST(Subject_Scores, RepresentativesAgreeWithNumpy) {
    std::mt19937 rng(17);
    std::vector<std::string> lines;
    std::vector<std::string> got;
    for (int c = 0; c < 150; ++c) {
        table_faces f;
        f.n = 1 + int(rng() % 9);
        // k runs from -1 to 9 whatever the face count, which covers negative, zero and more than
        // there are faces.
        int const k = int(rng() % 11) - 1;
        int const missing_rate = int(rng() % 4); // 0: all pairs valued ... 3: most pairs without a value
        std::uniform_real_distribution<float> score(-4.0f, 12.0f), quality(-1.0f, 3.0f);
        f.values.assign(std::size_t(f.n) * f.n, std::nanf(""));
        for (int a = 0; a < f.n; ++a)
            for (int b = a + 1; b < f.n; ++b)
                if (int(rng() % 4) >= missing_rate) {
                    float const v = std::trunc(score(rng) * 1024.0f) / 1024.0f;
                    // Both orders get the same value, so the answer cannot depend on which face is
                    // named first. The diagonal stays NaN.
                    f.values[std::size_t(a) * f.n + b] = f.values[std::size_t(b) * f.n + a] = v;
                }
        for (int a = 0; a < f.n; ++a) {
            f.templates.push_back(rng() % 3 != 0);
            f.qualities.push_back(std::trunc(quality(rng) * 8.0f) / 8.0f); // ties now and then
        }
        std::ostringstream line;
        line << f.n << " " << k;
        for (int a = 0; a < f.n; ++a)
            line << " " << (f.templates[a] ? 1 : 0);
        for (int a = 0; a < f.n; ++a)
            line << " " << hex(f.qualities[a]);
        for (float v : f.values)
            line << " " << (std::isnan(v) ? std::string("x") : hex(v));
        lines.push_back(line.str());
        std::ostringstream chosen;
        // The order of the picks is part of the comparison, since they are joined into one string.
        // No picks give an empty string, which has to match an empty output line.
        auto const picks = select_representatives(f, k);
        for (std::size_t i = 0; i < picks.size(); ++i)
            chosen << (i ? " " : "") << picks[i];
        got.push_back(chosen.str());
    }
    auto const expected = run_reference("representatives", lines);
    ASSERT_EQ(expected.size(), got.size());
    for (std::size_t c = 0; c < got.size(); ++c)
        EXPECT_EQ(got[c], expected[c]) << "case " << c << ": " << lines[c];
}

} // namespace

#include "core/clustering/clusterer.hpp"

namespace subject_scores_test_cases {

namespace {

// Subject scores here are plain means over the face pairs that have a value, not the best-pairs
// mean: subjects 0 and 1 score 3 and 5 and get 4, where keeping floor(sqrt(2)) = 1 value would
// give 5.
TEST(Subject_Scores, SubjectMatrixAndItsClustering) {
    // Six faces: pair values from a table (NaN: no value); subjects {0, 1}, {2}, {3, 4}, {}, {5}.
    float const nan = std::nanf("");
    float const table[6][6] = {
        {30, 4, 3, 2, nan, 5},  {4, 30, 5, 1, 1, 6},      {3, 5, 30, -1, -2, nan},
        {2, 1, -1, 30, 8, nan}, {nan, 1, -2, 8, 30, nan}, {5, 6, nan, nan, nan, 30},
    };
    subject_scores::pair_value_fn const value = [&](int a, int b, float& v) {
        v = table[a][b];
        return !std::isnan(v);
    };
    std::vector<std::vector<int>> const subjects = {{0, 1}, {2}, {3, 4}, {}, {5}};
    // The marked pairs name positions in subjects, not faces: {0, 4} joins {0, 1} with {5}.
    auto const m = subject_matrix(subjects, value, {{0, 4}, {4, 4}}, -1.5001f, -1.4999f, -1.5f);
    // Passes an expected value through the matrix's own encoding, so a mean such as 4/3 is
    // compared at the precision the matrix keeps.
    auto stored = [](float v) { return Sparse_Vector::decode(Sparse_Vector::encode(v)); };
    EXPECT_EQ(m.get_value(0, 0), 30.0f);
    EXPECT_EQ(m.get_value(3, 3), 30.0f);
    EXPECT_EQ(m.get_value(0, 1), stored(4.0f));               // (3 + 5) / 2
    EXPECT_EQ(m.get_value(0, 2), stored((2 + 1 + 1) / 3.0f)); // (0,4) has no value
    EXPECT_EQ(m.get_value(1, 2), stored(-1.5f));              // -1 and -2: the default, not stored
    EXPECT_EQ(m.get_value(0, 3), -31.0f);                     // a subject without faces
    EXPECT_EQ(m.get_value(2, 4), -31.0f);                     // no pair with a value
    EXPECT_EQ(m.get_value(0, 4), -30.0f);                     // marked, whatever the faces score
    EXPECT_EQ(m.get_value(4, 0), -30.0f);

    // The marked pair never shares a cluster, though its faces score 5.5 on average.
    auto const levels = Clusterer(10, -0.5f).cluster(m);
    // Every level is checked, because a join at any one of them would break the rule.
    for (auto const& partition : levels)
        for (auto const& cluster : partition) {
            bool has0 = false, has4 = false;
            for (int s : cluster) {
                has0 |= s == 0;
                has4 |= s == 4;
            }
            EXPECT_FALSE(has0 && has4);
        }
}

} // namespace

namespace {

// Row ids take four characters and each cell seven, so the five-digit 12345 pushes its row one
// place right. Cells never set print the default, -1.50.
TEST(Subject_Scores, ScoreTableLayout) {
    Sparse_Matrix m({0, 2}, {0, 1}, false, -1.5001f, -1.4999f, -1.5f);
    m.set_value(0, 0, 3.25f);
    m.set_value(0, 2, -12.5f);
    m.set_value(1, 1, 0.5f);
    Array<int> rows(2), columns(3);
    rows[0] = 7;
    rows[1] = 12345;
    columns[0] = 1;
    columns[1] = 20;
    columns[2] = 300;
    std::ostringstream os;
    // The predicate receives positions, not ids: row 1, column 0 is the cell of 12345 and 1,
    // printed as N/A.
    print_score_table(os, m, rows, columns, [](int r, int c) { return !(r == 1 && c == 0); });
    EXPECT_EQ(os.str(), " IDs     1     20    300  \n"
                        "   7   3.25  -1.50 -12.50 \n"
                        "12345   N/A    0.50  -1.50 \n");
    // The caller's stream keeps its own format.
    os.str("");
    // Emptying the text does not reset the stream's format, so a leftover two-decimal setting
    // would show here as 1.00.
    os << 1.0f;
    EXPECT_EQ(os.str(), "1");
}

} // namespace

} // namespace subject_scores_test_cases
