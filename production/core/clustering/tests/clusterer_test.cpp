// The clusterer: the worked examples as one table, level counts, partition order, agreement with scipy's
// average linkage on random score matrices, the same joins as the first join run on tie-heavy ones,
// must-not-link marks and the dictionary form.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clustering/clusterer.hpp"
#include "core/clustering/tests/clusterer_reference.hpp"
#include "core/general/exception.hpp"
#include "core/types/sparse_matrix.hpp"

namespace {

// A dense symmetric score matrix over 0 .. n-1.
class Dense_Scores : public Matrix_Interface {
  public:
    explicit Dense_Scores(int n) : n_(n), values_(std::size_t(n) * n, 0.0f) {}
    float get_value(int row, int col) const override { return values_[std::size_t(row) * n_ + col]; }
    // Writes both halves, so callers need to set each pair only once. The index is widened to
    // std::size_t before it is multiplied.
    void set_value(int row, int col, float value) override {
        values_[std::size_t(row) * n_ + col] = value;
        values_[std::size_t(col) * n_ + row] = value;
    }
    std::pair<int, int> get_x_range() const override { return {0, n_ - 1}; }
    std::pair<int, int> get_y_range() const override { return {0, n_ - 1}; }
    int size() const { return n_; }

  private:
    int n_;
    std::vector<float> values_;
};

// Writes a partition as "[0,1][2]", keeping the order of clusters and items so that a string
// comparison covers both. A partition without clusters gives an empty string.
std::string text(Clusterer::log_level_t const& partition) {
    std::string s;
    for (auto const& cluster : partition) {
        s += "[";
        for (int k = 0; k < cluster.count(); ++k)
            s += (k ? "," : "") + std::to_string(cluster[k]);
        s += "]";
    }
    return s;
}

std::string text(Array<Clusterer::log_level_t> const& levels) {
    std::string s;
    for (int k = 0; k < levels.size(); ++k)
        s += (k ? " | " : "") + text(levels[k]);
    return s;
}

// Uses the same separator as the text of a list of levels. repeat("", 10) is therefore nine
// separators rather than an empty string, and the number of levels still shows.
std::string repeat(std::string const& level, int count) {
    std::string s;
    for (int k = 0; k < count; ++k)
        s += (k ? " | " : "") + level;
    return s;
}

struct pair_score {
    int a, b;
    float score;
};

TEST(Clusterer, WorkedExamples) {
    struct example {
        char const* name;
        int n;
        float min_cost;
        int levels;
        std::vector<pair_score> pairs; // unlisted pairs score default_score
        float default_score;
        std::string expected;
    };
    // In the higher-row example, pairs 0-2 and 1-2 tie at 0.8 in column 2, so row 1 wins and the
    // first level is [1,2][0]. In the higher-column example, 0.5 is 512 steps of 1/1024 and 0.5009
    // is 512.9, which count as equal once the fraction is dropped, so column 2 beats column 1. In
    // the last example, the join of 0 and 1 leaves row 0 without candidates, and the queue must go
    // on with 2 and 3.
    std::vector<example> const examples = {
        {"no items", 0, -0.5f, 10, {}, 0.0f, repeat("", 10)},
        {"one item", 1, -0.5f, 10, {}, 0.0f, repeat("[0]", 10)},
        {"every pair marked", 4, -0.5f, 3, {}, -30.0f, repeat("[0][1][2][3]", 3)},
        {"every pair at min_cost", 3, -0.5f, 2, {}, -0.5f, repeat("[0][1][2]", 2)},
        {"a mark survives the join",
         3,
         -0.5f,
         10,
         {{0, 1, 0.9f}, {0, 2, 0.5f}, {1, 2, -30.0f}},
         0.0f,
         repeat("[0,1][2]", 10)},
        {"equal best entries: the higher row wins",
         3,
         -0.5f,
         10,
         {{0, 1, 0.1f}, {0, 2, 0.8f}, {1, 2, 0.8f}},
         0.0f,
         "[1,2][0] | " + repeat("[0,1,2]", 9)},
        {"equal counts of 1/1024: the higher column wins",
         3,
         -0.5f,
         1,
         {{0, 1, 0.5009f}, {0, 2, 0.5f}, {1, 2, -30.0f}},
         0.0f,
         "[0,2][1]"},
        {"min_cost bars direct joins only",
         3,
         0.0f,
         10,
         {{0, 1, 0.9f}, {0, 2, 0.9f}, {1, 2, -0.1f}},
         0.0f,
         "[0,2][1] | " + repeat("[0,1,2]", 9)},
        {"no levels", 3, -0.5f, 0, {{0, 1, 0.9f}}, 0.0f, ""},
        {"a row left without entries leaves the queue",
         4,
         -0.5f,
         10,
         {{0, 1, 0.9f}, {2, 3, 0.7f}, {0, 2, -1.0f}, {0, 3, -1.0f}, {1, 2, -1.0f}, {1, 3, -1.0f}},
         0.0f,
         "[0,1][2][3] | " + repeat("[0,1][2,3]", 9)},
    };
    for (example const& e : examples) {
        Dense_Scores scores(e.n);
        // The default goes in first and the listed pairs last, so a listed score replaces the
        // default.
        for (int a = 0; a < e.n; ++a)
            for (int b = a + 1; b < e.n; ++b)
                scores.set_value(a, b, e.default_score);
        for (int k = 0; k < e.n; ++k)
            scores.set_value(k, k, 30.0f);
        for (pair_score const& p : e.pairs)
            scores.set_value(p.a, p.b, p.score);
        Clusterer const clusterer(e.levels, e.min_cost);
        auto const levels = clusterer.cluster(scores);
        EXPECT_EQ(levels.size(), e.levels) << e.name;
        EXPECT_EQ(text(levels), e.expected) << e.name;
    }
}

// After 2 joins 1, the average between item 0 and the new cluster is (0.1 + 0.8) / 2 = 0.45. This
// is above min_cost, so the second join takes cluster 1 into 0. The partitions alone would not
// show which side was the target.
TEST(Clusterer, MergeOrderOfTheTieExample) {
    Dense_Scores scores(3);
    scores.set_value(0, 1, 0.1f);
    scores.set_value(0, 2, 0.8f);
    scores.set_value(1, 2, 0.8f);
    auto const merges = Clusterer(10, -0.5f).merge_list(scores);
    ASSERT_EQ(merges.size(), 2);
    EXPECT_EQ(merges[0].target, 1);
    EXPECT_EQ(merges[0].source, 2);
    EXPECT_EQ(merges[1].target, 0);
    EXPECT_EQ(merges[1].source, 1);
}

TEST(Clusterer, LogLevelCounts) {
    struct example {
        int levels, n, m;
        std::vector<int> expected;
    };
    // Each expected list gives the number of joins applied at each level, out of m available. The
    // counts do not fall from one level to the next, and the last one equals m. With m = 5 and ten
    // levels, one join is added per level until all five are used, and the remaining levels repeat
    // 5. A single level takes all joins at once.
    std::vector<example> const examples = {
        {10, 100, 60, {9, 17, 24, 31, 37, 42, 47, 52, 56, 60}},
        {10, 12, 5, {1, 2, 3, 4, 5, 5, 5, 5, 5, 5}},
        {10, 12, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {3, 4, 3, {1, 2, 3}},
        {0, 5, 3, {}},
        {1, 5, 4, {4}},
    };
    for (example const& e : examples) {
        Array<int> const counts = Clusterer(e.levels, -0.5f).compute_log_levels(e.n, e.m);
        std::vector<int> const got(counts.begin(), counts.end());
        EXPECT_EQ(got, e.expected) << "levels " << e.levels << ", n " << e.n << ", m " << e.m;
    }
}

// Larger clusters come first, the items inside each are sorted and empty clusters vanish: {3, 1,
// 4} leads as [1,3,4], then {5, 2} as [2,5], then [0].
TEST(Clusterer, PartitionOrder) {
    auto list = [](std::vector<int> const& items) {
        Clusterer::cluster_t c;
        for (int v : items)
            c.append(v);
        return c;
    };
    Array<Clusterer::cluster_t> clusters(5);
    clusters[0] = list({5, 2});
    clusters[1] = list({0});
    clusters[2] = list({});
    clusters[3] = list({3, 1, 4});
    clusters[4] = list({});
    EXPECT_EQ(text(Clusterer::make_partition(clusters)), "[1,3,4][2,5][0]");
}

// The partition that scipy's labels describe, as the clusterer orders it.
std::string partition_of_labels(std::vector<int> const& labels) {
    // Only the grouping counts, not the label numbers, since make_partition reorders the clusters.
    // Labels 1, 0, 1 give the groups {1} and {0, 2}, printed as [0,2][1].
    std::map<int, Clusterer::cluster_t> by_label;
    for (int k = 0; k < int(labels.size()); ++k)
        by_label[labels[k]].append(k);
    Array<Clusterer::cluster_t> clusters(int(by_label.size()));
    int i = 0;
    for (auto& [label, cluster] : by_label)
        clusters[i++] = cluster;
    return text(Clusterer::make_partition(clusters));
}

// Runs a Python script that writes the cases to a file in the build directory, then reads them
// back. A case holds its size n, min_cost and number of joins m, the full n by n scores, and m + 1
// cuts, each with a cluster count and one label per item. The test fails at once if the script
// cannot run.
TEST(Clusterer, AgreesWithScipyAverageLinkage) {
    std::string const path = std::string(VL_BINARY_DIR) + "/clusterer_scipy_cases.txt";
    std::string const command =
        "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/clustering_reference.py cases 7 60 " + path;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::string word;
    int cases = 0;
    while (in >> word) {
        ASSERT_EQ(word, "case");
        int n, m;
        std::string min_cost_text;
        in >> n >> min_cost_text >> m;
        float const min_cost = std::strtof(min_cost_text.c_str(), nullptr);
        Dense_Scores scores(n);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                std::string v;
                in >> v;
                // The file lists the whole matrix, so each value has to be read to stay in step,
                // but only the upper half is used; set_value fills in the other.
                if (c >= r) scores.set_value(r, c, std::strtof(v.c_str(), nullptr));
            }
        std::map<int, std::string> expected; // by cluster count
        // Cuts run from no joins up to m joins, hence m + 1 of them. Each join lowers the cluster
        // count by one, so the count identifies the cut.
        for (int k = 0; k <= m; ++k) {
            int count;
            in >> word >> count;
            std::vector<int> labels(n);
            for (int& l : labels)
                in >> l;
            expected[count] = partition_of_labels(labels);
        }
        // Failed stream reads do not throw, so a truncated case has to be caught here before its
        // values are compared.
        ASSERT_TRUE(in) << "case " << cases;
        Clusterer const clusterer(10, min_cost);
        EXPECT_EQ(clusterer.merge_list(scores).size(), m) << "case " << cases << ": joins";
        auto const levels = clusterer.cluster(scores);
        for (int level = 0; level < levels.size(); ++level) {
            // A level does not say how many joins it used, so its cluster count selects the
            // matching cut. Several levels may select the same one.
            int const count = levels[level].size();
            ASSERT_TRUE(expected.count(count)) << "case " << cases << " level " << level << ": " << count
                                               << " clusters, scipy has no cut with that count";
            EXPECT_EQ(text(levels[level]), expected[count]) << "case " << cases << " level " << level;
        }
        ++cases;
    }
    // An empty or shortened file would end the loop early without a failed comparison; the count
    // catches that.
    EXPECT_EQ(cases, 60);
}

// The dense join run against the first one (ordered sets and a queue) on random matrices built for ties:
// scores from a few values that share their 1/1024 step, marked pairs, scores at min_cost, every kind
// of input matrix (dense, sparse with sparse rows, sparse with rows turned dense, a sparse matrix whose
// ranges start above 0).
TEST(Clusterer, SameJoinsAsTheFirstJoinRun) {
    std::mt19937 rng(2024);
    float const min_costs[] = {-0.5f, 0.0f, 0.25f, -1.0f, -29.0f};
    // Several neighbours differ as floats but fall into one step of 1/1024 when the fraction is
    // dropped: 0.1 and 0.1001 are 102.4 and 102.5 steps, 0.5 and 0.5009 are 512 and 512.9. Such
    // pairs tie in the candidate order while their averages may still differ.
    float const levels_of_score[] = {-30.0f, -1.0f, -0.5f, -0.4999f, 0.0f, 0.1f, 0.1001f, 0.25f, 0.5f,
                                     0.5009f, 0.75f, 1.0f, 2.5f, 6.0f};
    int cases = 0;
    for (int round = 0; round < 150; ++round) {
        // Sizes run from 0 to 47, so empty and single-item matrices are drawn too.
        int const n = int(rng() % 48);
        float const min_cost = min_costs[rng() % 5];
        // Kind 0 is the dense matrix, 1 a sparse one, 2 a sparse one with about half its rows
        // turned dense, and 3 a sparse one whose indices start at 7.
        int const kind = int(rng() % 4);
        bool const continuous = rng() % 3 == 0;
        int const start = kind == 3 ? 7 : 0;
        std::uniform_real_distribution<float> uniform(-1.5f, 3.0f);
        Dense_Scores dense(n);
        Sparse_Matrix sparse({start, start + n - 1}, {start, start + n - 1}, true, -1.5001f, -1.4999f, -1.5f);
        for (int r = 0; kind != 0 && r < n; ++r)
            if (kind == 2 && rng() % 2 == 0) sparse.make_row_dense(start + r);
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b) {
                float v = continuous ? uniform(rng) : levels_of_score[rng() % 14];
                // The overrides apply in this order, so a pair picked by both ends up at min_cost
                // rather than marked.
                if (rng() % 40 == 0) v = -30.0f;
                if (rng() % 30 == 0) v = min_cost;
                if (kind == 0)
                    dense.set_value(a, b, v);
                else if (rng() % 7 != 0) // the rest read back as the default
                    sparse.set_value(start + a, start + b, v);
            }
        // The cast gives both branches a common base type; the two matrix classes do not convert
        // to one another. The reference binds to the chosen matrix without copying it.
        Matrix_Interface const& scores = kind == 0 ? static_cast<Matrix_Interface const&>(dense) : sparse;
        auto const expected = clusterer_reference::merge_list(scores, min_cost);
        auto const got = Clusterer(10, min_cost).merge_list(scores);
        // This has to stop the test, because the loop below indexes both lists by the length of
        // one.
        ASSERT_EQ(got.size(), int(expected.size())) << "round " << round;
        for (int k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].target, expected[std::size_t(k)].target) << "round " << round << " join " << k;
            EXPECT_EQ(got[k].source, expected[std::size_t(k)].source) << "round " << round << " join " << k;
        }
        cases += got.size() > 0;
    }
    // More than 100 of the 150 rounds must produce a join, so the test cannot pass by comparing
    // empty lists.
    EXPECT_GT(cases, 100);
}

TEST(Clusterer, MarkedPairsNeverShareACluster) {
    std::mt19937 rng(49);
    for (int round = 0; round < 40; ++round) {
        int const n = 5 + int(rng() % 30);
        Dense_Scores scores(n);
        // Unmarked scores start at -0.4, above the min_cost of -0.5, and so do their averages.
        // Marks are therefore the only thing that can keep two clusters apart.
        std::uniform_real_distribution<float> score(-0.4f, 1.5f);
        // Pairs are stored with the lower item first. The lookup below passes items in cluster
        // order, which matches because a partition lists its items in ascending order.
        std::set<std::pair<int, int>> marked;
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b) {
                bool const mark = rng() % 6 == 0;
                scores.set_value(a, b, mark ? -30.0f : score(rng));
                if (mark) marked.insert({a, b});
            }
        auto const levels = Clusterer(10, -0.5f).cluster(scores);
        ASSERT_EQ(levels.size(), 10);
        for (int level = 0; level < 10; ++level)
            for (auto const& cluster : levels[level])
                for (int x = 0; x < cluster.count(); ++x)
                    for (int y = x + 1; y < cluster.count(); ++y)
                        EXPECT_FALSE(marked.count({cluster[x], cluster[y]}))
                            << "round " << round << " level " << level << ": " << cluster[x] << " and "
                            << cluster[y] << " share a cluster";
        // Nested levels: every cluster of a level lies inside one cluster of the next.
        for (int level = 0; level + 1 < 10; ++level) {
            // Maps each item to the index of its cluster in the next level. A cluster is nested if
            // its items all map to the same index as its first item, which exists because
            // partitions hold no empty clusters.
            std::vector<int> owner(n);
            for (int c = 0; c < levels[level + 1].size(); ++c)
                for (int item : levels[level + 1][c])
                    owner[item] = c;
            for (auto const& cluster : levels[level])
                for (int item : cluster)
                    EXPECT_EQ(owner[item], owner[cluster[0]]) << "round " << round << " level " << level;
        }
    }
}

TEST(Clusterer, DictionaryRoundTrip) {
    std::mt19937 rng(5);
    Dense_Scores scores(25);
    std::uniform_real_distribution<float> score(-1.0f, 1.0f);
    for (int a = 0; a < 25; ++a)
        for (int b = a + 1; b < 25; ++b)
            scores.set_value(a, b, score(rng));
    auto const levels = Clusterer(10, -0.5f).cluster(scores);
    Data_Dictionary const stored = Clusterer::to_data_dictionary(levels);
    auto const back = Clusterer::from_data_dictionary(stored);
    EXPECT_EQ(text(back), text(levels));
    EXPECT_EQ(back.size(), 10);

    // The stored form, key by key.
    Array<Data_Dictionary> stored_levels;
    stored.get("log_levels", stored_levels);
    // The key "partitions" occurs twice, one inside the other: a level holds a dictionary under
    // it, and that dictionary holds the array of clusters under the same name. Each cluster then
    // keeps its items under "subject_ids".
    Data_Dictionary inner;
    stored_levels[0].get("partitions", inner);
    Array<Data_Dictionary> clusters;
    inner.get("partitions", clusters);
    ASSERT_EQ(clusters.size(), levels[0].size());
    Array<int> items;
    clusters[0].get("subject_ids", items);
    EXPECT_EQ(std::vector<int>(items.begin(), items.end()),
              std::vector<int>(levels[0][0].begin(), levels[0][0].end()));

    // An empty list and hostile forms: missing keys and wrong types raise the getters' errors.
    EXPECT_EQ(Clusterer::from_data_dictionary(Clusterer::to_data_dictionary(Array<Clusterer::log_level_t>()))
                  .size(),
              0);
    // Returns the code of the raised error, or -1 when the dictionary was read without one, so an
    // accepted bad form shows up as a mismatch.
    auto code_of = [](Data_Dictionary const& d) {
        try {
            Clusterer::from_data_dictionary(d);
        } catch (Exception const& e) {
            return e.code();
        }
        return -1;
    };
    Data_Dictionary missing;
    EXPECT_EQ(code_of(missing), ERR_KEY_NOT_FOUND);
    Data_Dictionary wrong_type;
    wrong_type.set("log_levels", 3);
    EXPECT_EQ(code_of(wrong_type), ERR_INVALID_VALUE_TYPE);
    Data_Dictionary one_level_short; // the level's "partitions" directly an array, one level less
    Array<Data_Dictionary> flat(1);
    // The key exists, but its value is an array where a dictionary is expected, so the error is
    // about the type and not about a missing key.
    flat[0].set("partitions", Array<Data_Dictionary>(0));
    one_level_short.set("log_levels", flat);
    EXPECT_EQ(code_of(one_level_short), ERR_INVALID_VALUE_TYPE);
}

} // namespace
