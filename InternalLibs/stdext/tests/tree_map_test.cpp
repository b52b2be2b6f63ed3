/*
 * Tests for a map whose entries can also be given parents, so that iteration runs depth first:
 * each parent comes before its children, and siblings and roots follow key order. The tests insert
 * keys, keep the returned iterators and pass them to relate, then flatten the map to a string and
 * compare it with the expected order. Fixed cases cover particular shapes and moves, and a
 * randomized test compares the map with a simple recursive walk after each change. Others cover
 * the upward walk, refused relations, repeated inserts and dereferencing.
 */
#include "stdext/tree_map.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using tmap = stdx::tree_map<std::string, int>;

// Joins the keys with single spaces in iteration order; an empty map gives an empty string.
// Expected orders are written in this form, so test keys contain no spaces.
std::string dfs(const tmap& m) {
    std::string out;
    for (auto it = m.begin(); it != m.end(); ++it) {
        if (!out.empty()) out += ' ';
        out += it->first;
    }
    return out;
}

// The walk begins with the start entry itself and ends after its root, so in a chain a, b, c it
// gives "c b a" from c and "a" from a.
std::string ancestors(tmap& m, tmap::iterator start) {
    std::string out;
    for (tmap::ancestor_iterator a(start); a != m.end_ancestors(); ++a) {
        if (!out.empty()) out += ' ';
        out += a->first;
    }
    return out;
}

// Both names must be among the keys of the case, since the test looks them up with at(), which
// throws for an unknown one.
struct relation {
    const char* child;
    const char* parent;
};

// One row of the table. A child may appear in several relations; the later one moves it, together
// with everything below it, to the new parent.
struct dfs_case {
    const char* name;
    std::vector<std::string> keys;   // inserted in this order
    std::vector<relation> relations; // applied in this order
    const char* order;
};

class TreeMapOrder : public ::testing::TestWithParam<dfs_case> {};

TEST_P(TreeMapOrder, DepthFirst) {
    const dfs_case& c = GetParam();
    tmap m;
    // Iterators are kept across all later inserts and relations, so the test also depends on these
    // staying valid while entries move.
    std::map<std::string, tmap::iterator> at;
    int n = 0;
    for (const auto& k : c.keys)
        at[k] = m.insert({k, n++}).first;
    for (const auto& r : c.relations)
        m.relate(at.at(r.child), at.at(r.parent));
    EXPECT_EQ(dfs(m), c.order);
    EXPECT_EQ(m.size(), c.keys.size());
}

// Expected orders can be worked out by applying the relations in turn. In
// move_leaf_up_to_other_root, c goes under b, b with c goes under d, then c alone moves to a; the
// roots are now a and d, which gives "a c d b". In child_sorts_before_other_roots, z comes before
// m because its parent a does.
INSTANTIATE_TEST_SUITE_P(
    Cases, TreeMapOrder,
    ::testing::Values(dfs_case{"empty", {}, {}, ""}, dfs_case{"roots_by_key", {"c", "a", "b"}, {}, "a b c"},
                      dfs_case{"chain", {"a", "b", "c"}, {{"b", "a"}, {"c", "b"}}, "a b c"},
                      dfs_case{"chain_related_bottom_up", {"a", "b", "c"}, {{"c", "b"}, {"b", "a"}}, "a b c"},
                      dfs_case{"child_of_later_root", {"x", "y", "z"}, {{"z", "y"}}, "x y z"},
                      dfs_case{"child_sorts_before_other_roots", {"m", "a", "z"}, {{"z", "a"}}, "a z m"},
                      dfs_case{"siblings_by_key",
                               {"p", "c3", "c1", "c2"},
                               {{"c3", "p"}, {"c1", "p"}, {"c2", "p"}},
                               "p c1 c2 c3"},
                      dfs_case{"relate_to_current_parent", {"a", "b"}, {{"b", "a"}, {"b", "a"}}, "a b"},
                      // s has two children; moving s under q keeps the three together, after q's child that
                      // orders before s and before q's child that orders after it.
                      dfs_case{"move_subtree",
                               {"q", "q1", "u", "s", "s1", "s2", "r"},
                               {{"q1", "q"}, {"u", "q"}, {"s1", "s"}, {"s2", "s"}, {"s", "q"}},
                               "q q1 s s1 s2 u r"},
                      dfs_case{"move_subtree_to_other_branch",
                               {"a", "a1", "a2", "b", "b1"},
                               {{"a1", "a"}, {"a2", "a1"}, {"b1", "b"}, {"a1", "b1"}},
                               "a b b1 a1 a2"},
                      dfs_case{"move_leaf_up_to_other_root",
                               {"a", "b", "c", "d"},
                               {{"c", "b"}, {"b", "d"}, {"c", "a"}},
                               "a c d b"},
                      dfs_case{"deep_unrelated_branches",
                               {"r1", "r2", "x", "y", "xx", "yy", "xxx"},
                               {{"x", "r1"}, {"y", "r2"}, {"xx", "x"}, {"yy", "y"}, {"xxx", "xx"}},
                               "r1 x xx xxx r2 y yy"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TreeMap, AncestorWalkEndsAtEndAncestors) {
    tmap m;
    auto a = m.insert({"a", 1}).first;
    auto b = m.insert({"b", 2}).first;
    auto c = m.insert({"c", 3}).first;
    m.relate(b, a);
    m.relate(c, b);
    EXPECT_EQ(ancestors(m, c), "c b a");
    EXPECT_EQ(ancestors(m, a), "a");
    // Three steps from c pass b and a and arrive at the end, so the end follows the root directly.
    tmap::ancestor_iterator w(c);
    ++w;
    ++w;
    ++w;
    EXPECT_TRUE(w == m.end_ancestors());

    // The same walk through the const forms, made from the non-const iterators.
    const tmap& cm = m;
    // The braces matter: with parentheses around c this line would declare a function instead of a
    // variable.
    tmap::const_ancestor_iterator cw(tmap::ancestor_iterator{c});
    std::string seen;
    for (; cw != cm.end_ancestors(); ++cw)
        seen += cw->first;
    EXPECT_EQ(seen, "cba");
    tmap::const_iterator ci(c);
    EXPECT_EQ(tmap::const_ancestor_iterator(ci)->first, "c");
}

#ifndef NDEBUG
// Built only without NDEBUG, because the expected deaths come from assertions, and the patterns
// match parts of their messages.
TEST(TreeMapDeathTest, RelateRefusesSelfAndCycles) {
    tmap m;
    auto a = m.insert({"a", 1}).first;
    auto b = m.insert({"b", 2}).first;
    auto c = m.insert({"c", 3}).first;
    m.relate(b, a);
    m.relate(c, b);
    EXPECT_DEATH(m.relate(a, a), "child != parent");
    // c is below a through b, so putting a under c would close a loop.
    EXPECT_DEATH(m.relate(a, c), "descendent_of");
    // The dying statements ran in child processes, so the map in this process still has its
    // original chain.
    EXPECT_EQ(dfs(m), "a b c");
}
#endif

TEST(TreeMap, InsertingAKeyTwiceKeepsDataAndParent) {
    tmap m;
    auto p = m.insert({"p", 1}).first;
    auto k = m.insert({"k", 2});
    ASSERT_TRUE(k.second);
    m.relate(k.first, p);
    // The refused insert returns the entry already there: its data stays 2 rather than 99, and it
    // remains under p, which is why k follows p although it sorts first.
    auto again = m.insert({"k", 99});
    EXPECT_FALSE(again.second);
    EXPECT_TRUE(again.first == k.first);
    EXPECT_EQ(again.first->second, 2);
    EXPECT_EQ(ancestors(m, again.first), "k p");
    EXPECT_EQ(dfs(m), "p k");
}

TEST(TreeMap, EmptyMapBeginIsEnd) {
    tmap m;
    EXPECT_TRUE(m.begin() == m.end());
    const tmap& cm = m;
    EXPECT_TRUE(cm.begin() == cm.end());
}

TEST(TreeMap, DereferenceIsCachedUntilTheIteratorMoves) {
    tmap m;
    m.insert({"a", 1});
    m.insert({"b", 2});
    auto it = m.begin();
    // The address is kept to show that a second dereference, without a move in between, yields the
    // same object.
    const auto* first = &*it;
    EXPECT_EQ(&*it, first);
    EXPECT_EQ(it->first, "a");
    it->second = 10; // data is writable through a non-const iterator
    ++it;
    EXPECT_EQ(it->first, "b");
    // A fresh iterator sees the 10, so the write reached the map's own data and not a copy inside
    // the first iterator.
    EXPECT_EQ(m.begin()->second, 10);
    tmap::const_iterator ci = m.begin();
    EXPECT_EQ(ci->second, 10);
}

// Reference: children lists sorted by key, walked recursively.
std::string reference_dfs(const std::map<std::string, std::string>& parent_of) {
    // An empty parent name marks a root, so an empty string can't serve as a key here.
    std::map<std::string, std::vector<std::string>> children;
    std::vector<std::string> roots;
    for (const auto& [k, p] : parent_of) {
        if (p.empty())
            roots.push_back(k);
        else
            children[p].push_back(k);
    }
    std::string out;
    // A std::function gives the lambda a name it can call itself by. Looking up a leaf in children
    // adds an empty list, which is harmless during the outer loops because std::map insertions
    // leave references to other elements valid.
    std::function<void(const std::string&)> walk = [&](const std::string& k) {
        if (!out.empty()) out += ' ';
        out += k;
        for (const auto& c : children[k])
            walk(c); // std::map iteration keeps them sorted
    };
    for (const auto& r : roots)
        walk(r);
    return out;
}

TEST(TreeMap, RandomRelationsAgreeWithAReferenceWalk) {
    // The fixed seed makes each run repeat the same sequence, so a reported round and step can be
    // reproduced.
    std::mt19937 rng(12345);
    for (int round = 0; round < 40; ++round) {
        tmap m;
        std::map<std::string, tmap::iterator> at;
        std::map<std::string, std::string> parent_of;
        std::vector<std::string> keys;
        // Sizes run from 3 to 14. Repeated keys are skipped below, so a round may have fewer, but
        // the first draw always succeeds and keys is never empty.
        const int n = 3 + round % 12;
        for (int i = 0; i < n; ++i) {
            std::string k = "k" + std::to_string(rng() % 100);
            if (at.count(k)) continue;
            at[k] = m.insert({k, i}).first;
            parent_of[k] = "";
            keys.push_back(k);
        }
        // Climbs from x's parent to the root looking for y. It doesn't compare x itself, and it
        // ends because the recorded parents never form a loop.
        auto is_below = [&](const std::string& x, const std::string& y) {
            for (std::string p = parent_of[x]; !p.empty(); p = parent_of[p])
                if (p == y) return true;
            return false;
        };
        for (int step = 0; step < 3 * n; ++step) {
            const std::string& c = keys[rng() % keys.size()];
            const std::string& p = keys[rng() % keys.size()];
            // Leaves out the pairs relate refuses, an entry under itself or under its own
            // descendant; the self case needs its own test because is_below misses it.
            if (c == p || is_below(p, c)) continue;
            m.relate(at[c], at[p]);
            parent_of[c] = p;
            // Checking after every relation stops at the first step where the two orders differ.
            ASSERT_EQ(dfs(m), reference_dfs(parent_of)) << "round " << round << " step " << step;
        }
    }
}

} // namespace
