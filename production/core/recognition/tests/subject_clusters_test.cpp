// A gallery's clustering answers: aggressiveness 0, reuse while current, recomputation after an edit or when
// stored levels cannot answer, and a failed computation that changes nothing.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recognition/src/subject_clusters.hpp"
#include "core/types/sparse_matrix.hpp"

namespace subject_clusters_test_cases {

namespace {

Array<int> ids_of(std::vector<int> const& v) {
    Array<int> a(int(v.size()));
    for (int k = 0; k < a.size(); ++k)
        a[k] = v[k];
    return a;
}

std::string text(Array<Array<int>> const& clusters) {
    std::string s;
    for (auto const& c : clusters) {
        s += "[";
        for (int k = 0; k < c.size(); ++k)
            s += (k ? "," : "") + std::to_string(c[k]);
        s += "]";
    }
    return s;
}

// Subjects 0..5 by position: {0,1} alike, {2,3} alike, 4 and 5 alone; positions 0 and 1 score a little
// less, so early levels join 2 and 3 first.
struct counting_compute {
    int calls = 0;
    subject_clusters::levels_t operator()(Array<int> const& ids) {
        ++calls;
        int const n = ids.size();
        Sparse_Matrix m({0, n - 1}, {0, n - 1}, true, -1.5001f, -1.4999f, -1.5f);
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                m.set_value(i, j, i / 2 == j / 2 && j < 4 ? (i < 2 ? 3.0f : 4.0f) : -2.0f);
        return Clusterer(10, -0.5f).cluster(m);
    }
};

TEST(Subject_Clusters, Answers) {
    subject_clusters c;
    counting_compute counter;
    auto compute = [&](Array<int> const& ids) { return counter(ids); };
    Array<int> const subjects = ids_of({40, 41, 42, 43, 44, 45});

    EXPECT_EQ(text(c.cluster(Array<int>(0), 0, compute)), "");
    EXPECT_EQ(text(c.cluster(subjects, 0, compute)), "[40][41][42][43][44][45]");
    EXPECT_EQ(counter.calls, 0);
    EXPECT_FALSE(c.current());

    EXPECT_EQ(text(c.cluster(subjects, 1, compute)), "[42,43][40][41][44][45]");
    EXPECT_EQ(text(c.cluster(subjects, 3, compute)), "[40,41][42,43][44][45]");
    EXPECT_EQ(text(c.cluster(subjects, 7, compute)), "[40,41][42,43][44][45]");
    EXPECT_EQ(counter.calls, 1) << "3 then 7 without an edit computes once";
    EXPECT_TRUE(c.current());

    c.mark_stale();
    c.cluster(subjects, 3, compute);
    EXPECT_EQ(counter.calls, 2) << "an edit recomputes";

    // A stored result that is current answers without computing; one that cannot answer is recomputed.
    subject_clusters restored;
    restored.restore(c.levels(), true);
    EXPECT_EQ(text(restored.cluster(subjects, 10, compute)), "[40,41][42,43][44][45]");
    EXPECT_EQ(counter.calls, 2);

    subject_clusters::levels_t five(5);
    for (int k = 0; k < 5; ++k)
        five[k] = c.levels()[k];
    restored.restore(five, true);
    EXPECT_EQ(text(restored.cluster(subjects, 7, compute)), "[40,41][42,43][44][45]");
    EXPECT_EQ(counter.calls, 3) << "level 7 of five stored levels";

    restored.restore(c.levels(), true);
    Array<int> const fewer = ids_of({40, 41, 42});
    EXPECT_EQ(text(restored.cluster(fewer, 3, compute)), "[40,41][42]");
    EXPECT_EQ(counter.calls, 4) << "stored positions beyond the subject count";

    // A clusterer with fewer levels than asked: every subject alone, no level read that does not exist.
    subject_clusters short_levels;
    auto three_levels = [](Array<int> const& ids) {
        Sparse_Matrix m({0, ids.size() - 1}, {0, ids.size() - 1}, true, -1.5001f, -1.4999f, -1.5f);
        return Clusterer(3, -0.5f).cluster(m);
    };
    EXPECT_EQ(text(short_levels.cluster(fewer, 9, three_levels)), "[40][41][42]");

    // A failed computation leaves the stored result and its mark alone.
    c.mark_stale();
    auto const before = c.levels();
    EXPECT_THROW(c.cluster(subjects, 2,
                           [](Array<int> const&) -> subject_clusters::levels_t {
                               throw std::runtime_error("update failed");
                           }),
                 std::runtime_error);
    EXPECT_FALSE(c.current());
    EXPECT_EQ(c.levels().data(), before.data());
}

} // namespace

} // namespace subject_clusters_test_cases
