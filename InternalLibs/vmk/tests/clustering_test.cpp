/*
 * Checks vmk::detail::cluster_and_trim and vmk::detail::representative_position on made-up score
 * tables in place of a face library. A score_table poses as the pair source: it hands out the face
 * ids, answers score requests by position, counts them and can fail at a chosen one. clusters_of,
 * text_of and trimmed_lengths turn a result into text and lengths, which are compared with
 * hand-written rows or with what a Python script prints for the same table. The pair function must
 * be gone once clustering returns or throws, and the table's alive counter shows whether it is.
 */
#include "clustering_core.hpp"

#include "vmk_test_support.hpp"

#include "applog/assert.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace clustering_test {

// A face library code that the tables hand out for a failing pair.
constexpr vmk_error_type failing_code = 9;

// Pair scores by position; pairs not listed score `rest`.
struct score_table {
    // A face's position in this list is what pairs and the pair function work with; the id itself
    // shows up in the finished clusters.
    std::vector<int32_t> ids;
    std::map<std::pair<std::uint32_t, std::uint32_t>, float> pairs;
    // Below each threshold used in these tests, so an unlisted pair does not link two faces.
    float rest = -5.0f;
    // Fails (with the code) when asked for this pair, counted from 0; -1 never.
    long fail_at = -1;
    // The pair function returns 0 for an answered pair, so a planned failure needs another value
    // here.
    vmk_error_type fail_code = 0;
    // Raised while the pair function lives.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    long asked = 0;

    // The functions capture this table by address, and the id list points into ids without owning
    // it. The table has to stay in place, with ids unchanged, while the source or its list is in
    // use.
    vmk::detail::pair_score_source source() {
        vmk::detail::pair_score_source s;
        s.face_ids = [this] {
            auto list = boost::make_shared<vmk_id_list_type>();
            list->length = static_cast<int32_t>(ids.size());
            list->ids = ids.data();
            return boost::shared_ptr<vmk_id_list_type>(list);
        };
        s.open_scores = [this]() -> vmk::detail::pair_score_fn {
            ++*alive;
            // The token owns nothing: its deleter just lowers the counter. It is captured by the
            // returned function, so the count drops when the last copy of that function is
            // destroyed. The deleter holds its own share of the counter, which therefore exists
            // even if the table goes first.
            std::shared_ptr<int> token(alive.get(), [a = alive](int*) { --*a; });
            return [this, token](std::uint32_t i, std::uint32_t j, float& score) -> vmk_error_type {
                // asked is compared before it grows: with fail_at 2 the third request fails and
                // leaves asked at 3. score is not written on that path.
                if (asked++ == fail_at) return fail_code;
                auto it = pairs.find({i, j});
                score = it == pairs.end() ? rest : it->second;
                return 0;
            };
        };
        return s;
    }
};

// Copies the full clusters, faces beyond the limit included, in the order of the list.
std::vector<std::vector<int>> clusters_of(vmk::trimmed_cluster_list_type const& list) {
    std::vector<std::vector<int>> out;
    for (int c = 0; c < list.num_clusters; ++c)
        out.emplace_back(list.clusters[c].ids, list.clusters[c].ids + list.clusters[c].length);
    return out;
}

std::vector<int> trimmed_lengths(vmk::trimmed_cluster_list_type const& list) {
    std::vector<int> out;
    for (int c = 0; c < list.num_clusters; ++c) {
        // A trimmed cluster is a prefix of the full one in the same storage, so an equal pointer
        // and a length describe it completely.
        EXPECT_EQ(list.trimmed_clusters[c].ids, list.clusters[c].ids) << "cluster " << c;
        out.push_back(list.trimmed_clusters[c].length);
    }
    return out;
}

// Gives {{1,3},{2}} as "[1,3][2]", so the order inside and between clusters both count in a
// comparison.
std::string text_of(std::vector<std::vector<int>> const& clusters) {
    std::ostringstream o;
    for (auto const& c : clusters) {
        o << '[';
        for (std::size_t i = 0; i < c.size(); ++i)
            o << (i ? "," : "") << c[i];
        o << ']';
    }
    return o.str();
}

// Ids run from 1 while pair keys are positions from 0, so {0,2} concerns faces 1 and 3. A score
// equal to 3.0 links, and links chain: in the row of four, faces 1 and 4 score 0 yet share a
// cluster through 2 and 3. Trimming shortens the second list alone: [4,2,3,1] keeps its four ids
// beside a trimmed length of 2. The limit also affects the full order: the same three scores give
// [1,3,2] under limits 20 and 3, but [3,1,2] under 2.
TEST(ClusterCore, Examples) {
    enum { A = 1, B = 2, C = 3, D = 4, E = 5 };
    struct row {
        char const* name;
        std::vector<int32_t> ids;
        std::map<std::pair<std::uint32_t, std::uint32_t>, float> pairs;
        unsigned limit;
        std::string clusters;
        std::vector<int> trimmed;
    } const rows[] = {
        {"one face", {A}, {}, 20, "[1]", {1}},
        {"all below",
         {A, B, C},
         {{{0, 1}, 2.9f}, {{0, 2}, 1.0f}, {{1, 2}, -3.0f}},
         20,
         "[1][2][3]",
         {1, 1, 1}},
        {"at the threshold", {A, B, C}, {{{0, 2}, 3.0f}}, 20, "[1,3][2]", {2, 1}},
        {"three faces", {A, B, C}, {{{0, 1}, 5.0f}, {{0, 2}, 4.0f}, {{1, 2}, 1.0f}}, 20, "[1,3,2]", {3}},
        {"four faces trimmed to two",
         {A, B, C, D},
         {{{0, 1}, 9.0f}, {{2, 3}, 8.0f}, {{1, 2}, 4.0f}, {{0, 2}, 0.0f}, {{0, 3}, 0.0f}, {{1, 3}, 0.0f}},
         2,
         "[4,2,3,1]",
         {2}},
        {"size equal to the limit",
         {A, B, C},
         {{{0, 1}, 5.0f}, {{0, 2}, 4.0f}, {{1, 2}, 1.0f}},
         3,
         "[1,3,2]",
         {3}},
        {"one above the limit",
         {A, B, C},
         {{{0, 1}, 5.0f}, {{0, 2}, 4.0f}, {{1, 2}, 1.0f}},
         2,
         "[3,1,2]",
         {2}},
        {"clusters in order of their first face",
         {A, B, C, D, E},
         {{{1, 3}, 6.0f}, {{0, 4}, 7.0f}, {{2, 4}, 5.0f}},
         20,
         "[1,5,3][2,4]",
         {3, 2}},
    };
    for (auto const& r : rows) {
        score_table t;
        t.ids = r.ids;
        t.pairs = r.pairs;
        auto const list = vmk::detail::cluster_and_trim(t.source(), 3.0f, r.limit);
        EXPECT_EQ(text_of(clusters_of(*list)), r.clusters) << r.name;
        EXPECT_EQ(trimmed_lengths(*list), r.trimmed) << r.name;
        // list is still held here, so the count has to reach 0 without waiting for the result to
        // be released.
        EXPECT_EQ(*t.alive, 0) << r.name << ": the pair function outlived the fetch";
    }
}

TEST(ClusterCore, LimitZeroTripsItsAssertionFirst) {
    score_table t;
    t.ids = {1, 2};
    bool asked_ids = false;
    auto s = t.source();
    // Records whether the ids were requested at all; the check on the limit has to come before
    // this call.
    s.face_ids = [&] {
        asked_ids = true;
        return boost::shared_ptr<vmk_id_list_type>();
    };
    db_test::captured_log log;
    try {
        vmk::detail::cluster_and_trim(s, 3.0f, 0);
        FAIL() << "expected an assertion failure";
    } catch (applog::assertion_failure const& e) {
        // The assertion's text carries the failed condition, which tells this check apart from
        // another assertion on the same path.
        EXPECT_NE(std::string(e.what()).find("trim_clusters_to_max_faces > 0"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(asked_ids);
}

TEST(ClusterCore, FailingPairPassesItsErrorOn) {
    // Four faces make 4 * 3 / 2 = 6 pairs, so 0, 2 and 5 are the first, one in between and the
    // last.
    for (long at : {0L, 2L, 5L}) {
        score_table t;
        t.ids = {1, 2, 3, 4};
        t.fail_at = at;
        t.fail_code = failing_code;
        db_test::captured_log log;
        try {
            vmk::detail::cluster_and_trim(t.source(), 3.0f, 20);
            FAIL() << "expected vmk::error at pair " << at;
        } catch (vmk::error const& e) {
            EXPECT_EQ(e.code(), failing_code) << "pair " << at;
        }
        // Requests count from 0, so a failure at 2 means three were made. A retry, or another pair
        // asked after the error, would raise the count.
        EXPECT_EQ(t.asked, at + 1) << "the fetch goes on after a failure";
        EXPECT_EQ(vmk_test::count_of(log, "Visimark Exception"), 1u);
        EXPECT_EQ(*t.alive, 0) << "the pair function outlived the failure";
    }
}

// Dense tables of distinct scores against the transcription, and membership against scipy.
std::string reference_input(score_table const& t, float threshold, unsigned limit, bool all_pairs) {
    // Writes, for example, {"ids":[1,2],"threshold":3,"limit":20,"pairs":[[0,1,4]]}, where a pair
    // entry holds positions, not ids. Without all_pairs the scores below the threshold are left
    // out; one equal to it stays.
    std::ostringstream o;
    o << "{\"ids\":[";
    for (std::size_t i = 0; i < t.ids.size(); ++i)
        o << (i ? "," : "") << t.ids[i];
    char num[32];
    // Nine significant digits are enough to identify a float, so distinct scores stay distinct in
    // the text.
    std::snprintf(num, sizeof num, "%.9g", static_cast<double>(threshold));
    o << "],\"threshold\":" << num << ",\"limit\":" << limit << ",\"pairs\":[";
    bool first = true;
    for (auto const& [k, s] : t.pairs) {
        if (!all_pairs && s < threshold) continue;
        std::snprintf(num, sizeof num, "%.9g", static_cast<double>(s));
        // The comma depends on a flag and not on the loop's progress, because a skipped first pair
        // would otherwise leave a stray one.
        o << (first ? "" : ",") << '[' << k.first << ',' << k.second << ',' << num << ']';
        first = false;
    }
    o << "]}";
    return o.str();
}

// What the script reports, in forms the C++ side can compare: clusters as text_of writes them, one
// trimmed length per cluster, and one component label per face position.
struct reference_result {
    std::string clusters;
    std::vector<int> trimmed;
    std::vector<int> components;
};

// Reads the small JSON the transcription prints: three arrays in a known order.
reference_result run_reference(std::string const& input) {
    auto const r =
        vmk_test::run_python({VL_SOURCE_DIR "/InternalLibs/vmk/tests/clustering_reference.py"}, input);
    EXPECT_EQ(r.status, 0) << r.out;
    reference_result out;
    std::string const& s = r.out;
    // Cuts out the array that follows a key. The 4 covers two quotes, the colon and the space, so
    // for clusters the array begins 8 + 4 = 12 characters after the start of the match.
    auto section = [&](std::string const& key) {
        std::size_t const at = s.find("\"" + key + "\": ");
        EXPECT_NE(at, std::string::npos) << key << " in " << s.substr(0, 200);
        std::size_t const begin = at + key.size() + 4;
        int depth = 0;
        std::size_t end = begin;
        // The depth is tested after the step because it is still 0 before the opening bracket is
        // read. [[1,2],[3]] goes 1, 2, 1, 2, 1, 0 and stops just past the last bracket.
        do {
            if (s[end] == '[') ++depth;
            if (s[end] == ']') --depth;
            ++end;
        } while (depth > 0 && end < s.size());
        return s.substr(begin, end - begin);
    };
    std::string c = section("clusters");
    // Spaces after commas would break the comparison with text_of, which writes none.
    c.erase(std::remove(c.begin(), c.end(), ' '), c.end());
    // [[1,2],[3]] -> [1,2][3]
    out.clusters = c.size() >= 2 ? c.substr(1, c.size() - 2) : c;
    for (std::size_t p; (p = out.clusters.find("],[")) != std::string::npos;)
        out.clusters.replace(p, 3, "][");
    // For flat lists: brackets and commas become spaces and ints are read until none is left, so
    // [] gives an empty vector. The text comes by value because it is overwritten.
    auto numbers = [](std::string text) {
        std::vector<int> v;
        for (char& ch : text)
            if (ch == '[' || ch == ']' || ch == ',') ch = ' ';
        std::istringstream in(text);
        for (int x; in >> x;)
            v.push_back(x);
        return v;
    };
    out.trimmed = numbers(section("trimmed"));
    out.components = numbers(section("components"));
    return out;
}

// Exact order and trimming are compared first, then membership on its own, so a wrong order inside
// a right cluster fails differently from a face in the wrong cluster.
TEST(ClusterCore, RandomTablesMatchTranscriptionAndComponents) {
    // One generator with a fixed seed serves the rows in turn, so inserting or moving a row
    // changes the tables of those after it.
    std::mt19937 rng(20261219);
    struct row {
        unsigned n;
        float threshold;
        unsigned limit;
    } const rows[] = {{2, 3.0f, 1},    {7, 0.0f, 2},    {40, 2.0f, 5},
                      {120, 2.5f, 20}, {300, 2.8f, 20}, {300, 2.0f, 7}};
    for (auto const& r : rows) {
        score_table t;
        // Ids begin at 1000 while positions stay below 300, so a mix-up of the two shows.
        for (unsigned i = 0; i < r.n; ++i)
            t.ids.push_back(static_cast<int32_t>(1000 + 7 * i));
        // Distinct scores: a shuffled ladder of steps of 1/64 around the threshold.
        std::vector<int> ladder(r.n * (r.n - 1) / 2);
        // One entry per pair, 300 * 299 / 2 = 44850 in the largest rows, each used once.
        for (std::size_t i = 0; i < ladder.size(); ++i)
            ladder[i] = static_cast<int>(i);
        std::shuffle(ladder.begin(), ladder.end(), rng);
        std::size_t at = 0;
        float const span = static_cast<float>(ladder.size());
        // Scores run downwards from threshold + 1. With n = 300 the range is (2 + 6) * 8 = 64
        // wide, so ladder values 0 to 700 of 44850 stay at or above the threshold, about one pair
        // in 64. With n = 2 the single ladder value is 0, and the pair scores threshold + 1 and
        // links.
        for (std::uint32_t i = 0; i < r.n; ++i)
            for (std::uint32_t j = i + 1; j < r.n; ++j)
                t.pairs[{i, j}] = r.threshold + 1.0f -
                                  (2.0f + 6.0f * static_cast<float>(r.n) / 300.0f) *
                                      (static_cast<float>(ladder[at++]) / span) * 8.0f;
        auto const list = vmk::detail::cluster_and_trim(t.source(), r.threshold, r.limit);
        auto const ref = run_reference(reference_input(t, r.threshold, r.limit, true));
        std::string const name = "n " + std::to_string(r.n) + " limit " + std::to_string(r.limit);
        EXPECT_EQ(text_of(clusters_of(*list)), ref.clusters) << name;
        EXPECT_EQ(trimmed_lengths(*list), ref.trimmed) << name;
        // Membership: faces share a cluster exactly when scipy gives them one label.
        std::map<int, std::size_t> cluster_of;
        auto const clusters = clusters_of(*list);
        for (std::size_t c = 0; c < clusters.size(); ++c)
            for (int id : clusters[c])
                cluster_of[id] = c;
        // An ASSERT, because the loops below index components by face position.
        ASSERT_EQ(ref.components.size(), r.n) << name;
        // Two labellings can number the same groups differently, so each pair is asked whether
        // both sides agree on together or apart.
        for (unsigned i = 0; i < r.n; ++i)
            for (unsigned j = i + 1; j < r.n; ++j)
                ASSERT_EQ(cluster_of[t.ids[i]] == cluster_of[t.ids[j]],
                          ref.components[i] == ref.components[j])
                    << name << ": faces " << i << " and " << j;
        EXPECT_GT(clusters.size(), 0u) << name;
    }
}

// A chain of faces, each above the threshold only with its two neighbours, on a thread of 64 KiB.
TEST(ClusterCore, LongChainOnSmallStack) {
    // A search that recursed once per face could need 20000 nested frames here, and 64 KiB leaves
    // about 3 bytes for each.
    unsigned const n = 20000;
    score_table t;
    std::mt19937 rng(7);
    // The range starts above the threshold of 3.0, so each neighbour link holds and the whole
    // chain must become one cluster.
    std::uniform_real_distribution<float> above(3.5f, 9.5f);
    for (unsigned i = 0; i < n; ++i)
        t.ids.push_back(static_cast<int32_t>(i + 1));
    for (std::uint32_t i = 0; i + 1 < n; ++i)
        t.pairs[{i, i + 1}] = above(rng);
    // Entry i is the score of positions i and i + 1. The table keeps its own copy for
    // reference_input at the end.
    std::vector<float> chain(n - 1);
    for (std::uint32_t i = 0; i + 1 < n; ++i)
        chain[i] = t.pairs[{i, i + 1}];
    // The core reads all n(n-1)/2 pairs: the chain answers them without the table's lookup.
    vmk::detail::pair_score_source source = t.source();
    // This replacement borrows chain and bypasses the table's asked and alive counters. chain has
    // to outlive the thread's work, which the join below sees to.
    source.open_scores = [&chain]() -> vmk::detail::pair_score_fn {
        return [&chain](std::uint32_t i, std::uint32_t j, float& score) -> vmk_error_type {
            score = j == i + 1 ? chain[i] : -4.0f;
            return 0;
        };
    };
    // A thread's start routine takes one untyped pointer, so input and result travel together. The
    // thread writes list and the test reads it after the join, which orders the two without a
    // lock.
    struct args {
        vmk::detail::pair_score_source* source;
        boost::shared_ptr<vmk::trimmed_cluster_list_type> list;
    } a{&source, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The call refuses sizes below the platform's minimum. Going on after a refusal would use a
    // default stack and prove nothing about depth.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* x = static_cast<args*>(p);
                      x->list = vmk::detail::cluster_and_trim(*x->source, 3.0f, 20);
                      return nullptr;
                  },
                  &a),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_TRUE(a.list);
    ASSERT_EQ(a.list->num_clusters, 1);
    // The table holds just the 19999 links, all at 3.5 or more, so the filter drops none of them.
    // The nearly 200 million other pairs are not sent.
    auto const ref = run_reference(reference_input(t, 3.0f, 20, false));
    EXPECT_EQ(text_of(clusters_of(*a.list)), ref.clusters);
    EXPECT_EQ(trimmed_lengths(*a.list), ref.trimmed);
}

// A failing pair is logged and passed over here, where cluster_and_trim throws. expected is a
// position, and errors is the number of unlisted pairs: the last row has 4 * 3 / 2 = 6 pairs, 2
// listed, so 4 failures. With no usable pair the answer is 0, and on a tie the first face to get
// there wins.
TEST(RepresentativeCore, Cases) {
    struct row {
        char const* name;
        std::uint32_t m;
        std::map<std::pair<std::uint32_t, std::uint32_t>, float> pairs; // missing pairs fail
        std::uint32_t expected;
        std::size_t errors;
    } const rows[] = {
        {"one face", 1, {}, 0, 0},
        {"two faces", 2, {{{0, 1}, 4.0f}}, 0, 0},
        {"all below -2",
         4,
         {{{0, 1}, -2.5f},
          {{0, 2}, -3.0f},
          {{0, 3}, -9.0f},
          {{1, 2}, -2.01f},
          {{1, 3}, -4.0f},
          {{2, 3}, -7.0f}},
         0,
         0},
        {"all fail", 3, {}, 0, 3},
        {"three faces", 3, {{{0, 1}, 1.0f}, {{0, 2}, -3.0f}, {{1, 2}, 0.0f}}, 1, 0},
        {"a failing pair is skipped", 3, {{{0, 1}, 1.0f}, {{1, 2}, 0.0f}}, 1, 1},
        {"first to reach the best wins", 3, {{{0, 1}, 0.0f}, {{0, 2}, 0.0f}, {{1, 2}, 0.0f}}, 0, 0},
        {"later pair lifts another face", 4, {{{0, 1}, -1.0f}, {{2, 3}, 5.0f}}, 2, 4},
    };
    for (auto const& r : rows) {
        db_test::captured_log log;
        std::uint32_t const got = vmk::detail::representative_position(
            r.m, [&](std::uint32_t a, std::uint32_t b, float& s) -> vmk_error_type {
                // Unlike in score_table, an unlisted pair is an error here and not a low score.
                auto it = r.pairs.find({a, b});
                if (it == r.pairs.end()) return failing_code;
                s = it->second;
                return 0;
            });
        EXPECT_EQ(got, r.expected) << r.name;
        std::ostringstream error_line;
        error_line << "vmk_get_face_similarity_score: error " << failing_code;
        EXPECT_EQ(vmk_test::count_of(log, error_line.str()), r.errors) << r.name;
        std::size_t const debug_lines = vmk_test::count_of(log, "vmk::get_representative_face_for_subjects ");
        // From three faces upwards two lines are due, one with the face count and one with the
        // best position; one or two faces log neither.
        EXPECT_EQ(debug_lines, r.m > 2 ? 2u : 0u) << r.name;
    }
}

TEST(RepresentativeCore, DebugLinesNameCountAndBest) {
    db_test::captured_log log;
    vmk::detail::representative_position(3, [](std::uint32_t a, std::uint32_t b, float& s) -> vmk_error_type {
        // Gives 1 for (0,1), -3 for (0,2) and 0 for (1,2), the scores of the row "three faces", so
        // position 1 wins again. The expected 5 equals (1 + 2) + (0 + 2) over the two pairs of
        // that position.
        s = (a == 0 && b == 1) ? 1.0f : (a == 0 ? -3.0f : 0.0f);
        return 0;
    });
    EXPECT_EQ(vmk_test::count_of(log, "vmk::get_representative_face_for_subjects 3 faces"), 1u);
    EXPECT_EQ(vmk_test::count_of(log, "vmk::get_representative_face_for_subjects best 1 5"), 1u);
}

} // namespace clustering_test
