// Cluster lists: the printed form, combining as one table, cluster precedence and the dictionary form.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clustering/cluster_list.hpp"
#include "core/general/exception.hpp"
#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/memory_io.hpp"

namespace {

using clusters_t = std::vector<std::vector<int>>;

// An empty inner vector becomes a zero-length Array, so list_of({{}, {5}}) holds two clusters, the
// first without ids. The casts bridge the unsigned sizes of std::vector and the int indices of
// Array.
Cluster_List list_of(clusters_t const& clusters) {
    Array<Array<int>> a(int(clusters.size()));
    for (std::size_t k = 0; k < clusters.size(); ++k) {
        a[int(k)] = Array<int>(int(clusters[k].size()));
        for (std::size_t i = 0; i < clusters[k].size(); ++i)
            a[int(k)][int(i)] = clusters[k][i];
    }
    return Cluster_List(a);
}

// Reads the list back through to_array without sorting, so comparing the result checks the order
// of the clusters, and of the ids inside them, as well as the membership.
clusters_t contents(Cluster_List const& list) {
    clusters_t c;
    for (Array<int> const& cluster : list.to_array())
        c.emplace_back(cluster.begin(), cluster.end());
    return c;
}

Array_List<int> cluster_of(std::vector<int> const& ids) {
    Array_List<int> c;
    for (int id : ids)
        c.append(id);
    return c;
}

TEST(Cluster_List, PrintedForm) {
    std::ostringstream empty;
    empty << Cluster_List();
    EXPECT_EQ(empty.str(), "Number of clusters: 0\n");

    std::ostringstream two;
    two << list_of({{3, 1}, {}});
    EXPECT_EQ(two.str(), "Number of clusters: 2\nCluster 0: [3, 1]\nCluster 1: []\n");
}

TEST(Cluster_List, CombineAsATable) {
    struct case_t {
        char const* what;
        std::vector<clusters_t> lists;
        clusters_t expected;
    };
    // In the first case id 2 stands in both {1, 2} and {2, 4}, so these become one cluster, with 4
    // last because it is met last. {3} and {5} share no id with another cluster and stay alone, in
    // the order of the lists.
    case_t const cases[] = {
        {"linked through a shared id", {{{1, 2}, {3}}, {{2, 4}, {5}}}, {{1, 2, 4}, {3}, {5}}},
        {"a chain within one list", {{{1, 2}, {3, 4}, {2, 3}}}, {{1, 2, 3, 4}}},
        {"a repeated id once", {{{7, 7}}}, {{7}}},
        {"an empty cluster stays", {{{}, {5}}}, {{}, {5}}},
        {"no lists", {}, {}},
        // The walk meets 9's cluster through 2 before it finishes the first cluster's own ids.
        {"depth-first order", {{{1, 2, 3}, {8}, {9, 2}}, {{8, 3}}}, {{1, 2, 9, 3, 8}}},
        {"first appearance orders the result", {{{5}, {6}}, {{6, 5}}}, {{5, 6}}},
    };
    for (case_t const& c : cases) {
        Array<Cluster_List> lists(int(c.lists.size()));
        for (std::size_t k = 0; k < c.lists.size(); ++k)
            lists[int(k)] = list_of(c.lists[k]);
        Cluster_List result = list_of({{42}, {43, 44}}); // replaced, not added to
        Array<Array<int>> const before = lists.size() ? lists[0].to_array() : Array<Array<int>>();
        result.combine(lists);
        EXPECT_EQ(contents(result), c.expected) << c.what;
        // The "no lists" case has no element 0 to compare.
        if (lists.size()) {
            EXPECT_EQ(contents(lists[0]), c.lists[0]) << c.what << ": the input changed";
        }
    }
}

TEST(Cluster_List, CombineOfALongChainKeepsToTheHeap) {
    // Ten thousand clusters each linked to the next only: the walk nests as deep as the chain.
    int const n = 10000;
    Array<Array<int>> chain(n);
    // Cluster k holds n - k and n - k - 1: the first is {10000, 9999}, the next {9999, 9998}, the
    // last {1, 0}. Neighbours share one id, so everything joins into a single cluster of the ids 0
    // to n, which makes n + 1 distinct ids.
    for (int k = 0; k < n; ++k) {
        chain[k] = Array<int>(2);
        chain[k][0] = n - k;
        chain[k][1] = n - k - 1;
    }
    Array<Cluster_List> lists(1);
    lists[0] = Cluster_List(chain);
    Cluster_List result;
    result.combine(lists);
    ASSERT_EQ(result.count(), 1);
    EXPECT_EQ(result[0].count(), n + 1);
}

TEST(Cluster_List, Precedence) {
    struct case_t {
        std::vector<int> a, b;
        bool a_first, b_first;
    };
    // The larger cluster comes first even when the other has the smaller first id (3 ids against
    // 2, though 0 < 1). At equal size the smaller first id decides, 2 before 4 and -3 before 2.
    // Equal clusters precede each other in neither direction, which a sort needs from its
    // comparison.
    case_t const cases[] = {
        {{1, 2, 3}, {0, 9}, true, false},
        {{2, 5}, {4, 6}, true, false},
        {{-3}, {2}, true, false},
        {{4, 6}, {4, 6}, false, false},
    };
    for (case_t const& c : cases) {
        EXPECT_EQ(cluster_precedes(cluster_of(c.a), cluster_of(c.b)), c.a_first);
        EXPECT_EQ(cluster_precedes(cluster_of(c.b), cluster_of(c.a)), c.b_first);
    }
}

TEST(Cluster_List, DictionaryForm) {
    // The inputs cover a list without clusters, an empty cluster between filled ones, a negative
    // id, the largest 32-bit int and an id that occurs in two clusters. Conversion must not join
    // or drop any of them.
    for (clusters_t const& clusters : {clusters_t{}, clusters_t{{3, 1}, {}, {-7, 2147483647, 3}}}) {
        Data_Dictionary const d = list_of(clusters).to_data_dictionary();
        EXPECT_EQ(d.count(), 1);
        Array<Data_Dictionary> elements;
        d.get("clusters", elements);
        EXPECT_EQ(elements.size(), int(clusters.size()));
        EXPECT_EQ(contents(Cluster_List(d)), clusters);
        // Through the stored bytes as well.
        Memory_Writer writer(true);
        write_dictionary(d, writer);
        Memory_Reader reader(writer.buffer(), int(writer.size()));
        Data_Dictionary again;
        read_dictionary(again, reader);
        EXPECT_EQ(contents(Cluster_List(again)), clusters);
    }

    Data_Dictionary missing;
    Data_Dictionary wrong;
    wrong.set("clusters", 3);
    Data_Dictionary inner_missing;
    // The outer key is present here with one default-constructed dictionary as its element, so the
    // error has to come from reading the cluster inside it.
    inner_missing.set("clusters", Array<Data_Dictionary>(1));
    struct case_t {
        Data_Dictionary const* d;
        int code;
    };
    for (case_t const& c : {case_t{&missing, ERR_KEY_NOT_FOUND}, case_t{&wrong, ERR_INVALID_VALUE_TYPE},
                            case_t{&inner_missing, ERR_KEY_NOT_FOUND}}) {
        // A constructor that returns normally reaches ADD_FAILURE; without that line a bad
        // dictionary that was accepted would pass unnoticed.
        try {
            Cluster_List list(*c.d);
            ADD_FAILURE() << "read";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
        }
    }
}

} // namespace
