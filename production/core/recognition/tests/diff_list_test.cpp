// Subject difference marks: the edit rules as a table of sequences, the order of get_diffs, the
// dictionary and text forms, and a long random edit sequence against a set of unordered pairs.

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/recognition/diff_list.hpp"

namespace {

// Reading into a set drops both the enumeration order and repeats of a pair, so a test that must
// notice doubles has to check count() as well.
std::set<std::pair<int, int>> pairs_of(Diff_List const& list) {
    std::set<std::pair<int, int>> pairs;
    for (auto const& p : list.get_diff_pairs())
        pairs.insert(p);
    return pairs;
}

// Unlike pairs_of, this keeps the order and the repeats that get_diffs returns, so it suits the
// tests on partner order.
std::vector<int> diffs_of(Diff_List const& list, int id) {
    Array<int> const d = list.get_diffs(id);
    return {d.begin(), d.end()};
}

struct edit {
    char op; // 's' set_diff, 'c' clear_diff, 'a' clear_diffs(a), 'x' clear, 'm' change_subject_id(a, b)
    // 'a' reads only a, and 'x' reads neither; the table fills the unused places with 0.
    int a, b;
};

// A letter without a case changes nothing and reports nothing, so a new kind of edit needs its
// case here before a table row uses it.
void apply(Diff_List& list, edit const& e) {
    switch (e.op) {
    case 's':
        list.set_diff(e.a, e.b);
        break;
    case 'c':
        list.clear_diff(e.a, e.b);
        break;
    case 'a':
        list.clear_diffs(e.a);
        break;
    case 'x':
        list.clear();
        break;
    case 'm':
        list.change_subject_id(e.a, e.b);
        break;
    }
}

TEST(Diff_List, EditSequences) {
    struct example {
        char const* name;
        std::vector<edit> edits;
        std::set<std::pair<int, int>> expected;
    };
    // The renaming rows apply the new id to both members and then the usual rules. With marks 3-8
    // and 8-9, renaming 8 to 9 gives 3-9 and 9-9, and the self pair is dropped. With 1-5 and 1-6,
    // renaming 5 to 6 gives 1-6 twice, and one is kept.
    std::vector<example> const examples = {
        {"self pair is not stored", {{'s', 5, 5}}, {}},
        {"one pair in either order", {{'s', 9, 4}, {'s', 4, 9}}, {{4, 9}}},
        {"clear in stored order", {{'s', 9, 4}, {'c', 4, 9}}, {}},
        {"clear in the other order", {{'s', 9, 4}, {'c', 9, 4}}, {}},
        {"clear of an absent pair", {{'s', 9, 4}, {'c', 4, 8}, {'c', 4, 4}}, {{4, 9}}},
        {"clear_diffs takes both sides", {{'s', 1, 2}, {'s', 2, 3}, {'s', 3, 4}, {'a', 2, 0}}, {{3, 4}}},
        {"clear", {{'s', 1, 2}, {'s', 2, 3}, {'x', 0, 0}}, {}},
        {"renaming drops the pair between the two", {{'s', 3, 8}, {'s', 8, 9}, {'m', 8, 9}}, {{3, 9}}},
        {"renaming does not double a pair", {{'s', 1, 5}, {'s', 1, 6}, {'m', 5, 6}}, {{1, 6}}},
        {"renaming to itself", {{'s', 1, 5}, {'s', 5, 7}, {'m', 5, 5}}, {{1, 5}, {5, 7}}},
        {"renaming moves both sides", {{'s', 1, 5}, {'s', 5, 7}, {'m', 5, 3}}, {{1, 3}, {3, 7}}},
        {"renaming an id without marks", {{'s', 1, 5}, {'m', 8, 9}}, {{1, 5}}},
    };
    for (example const& e : examples) {
        Diff_List list;
        for (edit const& step : e.edits)
            apply(list, step);
        EXPECT_EQ(pairs_of(list), e.expected) << e.name;
        // The set comparison above cannot see a pair stored twice; the count can.
        EXPECT_EQ(list.count(), int(e.expected.size())) << e.name;
    }
}

// 7 is the larger member of 2-7 and the smaller member of 7-11. The partner from the pair where it
// is the smaller one, 11, is listed before 2.
TEST(Diff_List, PartnersAsSmallerMemberComeFirst) {
    Diff_List list;
    list.set_diff(2, 7);
    list.set_diff(7, 11);
    EXPECT_EQ(diffs_of(list, 7), (std::vector<int>{11, 2}));
    EXPECT_EQ(diffs_of(list, 2), (std::vector<int>{7}));
    EXPECT_TRUE(diffs_of(list, 3).empty());
}

TEST(Diff_List, TextForm) {
    Diff_List list;
    std::ostringstream empty;
    empty << list;
    EXPECT_EQ(empty.str(), "");
    // The same pair given in both orders must print as a single line, smaller id first.
    list.set_diff(9, 4);
    list.set_diff(4, 9);
    std::ostringstream one;
    one << list;
    EXPECT_EQ(one.str(), "[4,9]\n");
}

TEST(Diff_List, DictionaryForm) {
    Diff_List list;
    // Five distinct pairs, mostly given larger id first and one with a negative id, flatten to 2 x
    // 5 = 10 integers.
    for (auto [a, b] : std::vector<std::pair<int, int>>{{9, 4}, {4, 1}, {-3, 12}, {4, 12}, {7, 4}})
        list.set_diff(a, b);
    Data_Dictionary const stored = list.to_data_dictionary();
    Array<int> values;
    stored.get("diffs", values);
    // This has to be an ASSERT: the loop below reads up to values[9] for five pairs.
    ASSERT_EQ(values.size(), 10);
    // Pairs in the list's own enumeration order, smaller first.
    auto const pairs = list.get_diff_pairs();
    for (int i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(values[2 * i], pairs[i].first);
        EXPECT_EQ(values[2 * i + 1], pairs[i].second);
    }
    Diff_List const back(stored);
    EXPECT_EQ(pairs_of(back), pairs_of(list));
    std::ostringstream a, b;
    a << list;
    b << back;
    // Only the lengths are compared, since a rebuilt list may enumerate its pairs in another order
    // while printing the same lines.
    EXPECT_EQ(a.str().size(), b.str().size());

    // The empty list must still write the "diffs" key, because reading a dictionary without it
    // raises ERR_KEY_NOT_FOUND, as checked below.
    Diff_List const empty_back{Diff_List().to_data_dictionary()};
    EXPECT_EQ(empty_back.count(), 0);

    // Pairs read as stored: unordered, doubled and self pairs stay.
    Data_Dictionary raw;
    Array<int> raw_values(6);
    int const r[] = {8, 3, 3, 8, 5, 5};
    std::copy(r, r + 6, raw_values.begin());
    raw.set("diffs", raw_values);
    Diff_List const as_stored(raw);
    EXPECT_EQ(as_stored.count(), 3);
    // The stored self pair 5-5 matches id 5 once as the smaller and once as the larger member,
    // hence two entries from one pair.
    EXPECT_EQ(diffs_of(as_stored, 5), (std::vector<int>{5, 5}));

    // Gives -1 when the constructor accepts the dictionary, so a missing error shows up as a
    // mismatch with the expected code.
    auto code_of = [](Data_Dictionary const& d) {
        try {
            Diff_List list(d);
        } catch (Exception const& e) {
            return e.code();
        }
        return -1;
    };
    EXPECT_EQ(code_of(Data_Dictionary()), ERR_KEY_NOT_FOUND);
    Data_Dictionary wrong;
    wrong.set("diffs", 4);
    EXPECT_EQ(code_of(wrong), ERR_INVALID_VALUE_TYPE);
    // An unpaired last element is a damaged form, never read past.
    Data_Dictionary odd;
    Array<int> odd_values(7);
    int const o[] = {8, 3, 3, 8, 5, 5, 99};
    std::copy(o, o + 7, odd_values.begin());
    odd.set("diffs", odd_values);
    EXPECT_EQ(code_of(odd), ERR_INVALID_VALUE_TYPE);
}

// A long random sequence against a model of unordered pairs.
TEST(Diff_List, RandomEditsFollowTheModel) {
    std::mt19937 rng(23);
    Diff_List list;
    std::set<std::pair<int, int>> model;
    // Orders the two ids the way the list stores them, so that a-b and b-a are one entry of the
    // model.
    auto key = [](int a, int b) { return std::make_pair(std::min(a, b), std::max(a, b)); };
    for (int step = 0; step < 4000; ++step) {
        // Ids run from -2 to 9. The cast comes before the subtraction because the generator's
        // values are unsigned and would wrap instead of going negative.
        int const a = int(rng() % 12) - 2;
        int const b = int(rng() % 12) - 2;
        switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
            list.set_diff(a, b);
            if (a != b) model.insert(key(a, b));
            break;
        case 4:
        case 5:
            list.clear_diff(a, b);
            model.erase(key(a, b));
            break;
        case 6:
            list.clear_diffs(a);
            std::erase_if(model, [&](auto const& p) { return p.first == a || p.second == a; });
            break;
        case 7:
        case 8: {
            // The model is rebuilt into a second set, since elements of a std::set cannot be
            // changed in place. The set merges pairs that become equal, and x == y drops the pair
            // between a and b; with a == b nothing changes.
            list.change_subject_id(a, b);
            std::set<std::pair<int, int>> next;
            for (auto p : model) {
                int x = p.first == a ? b : p.first;
                int y = p.second == a ? b : p.second;
                if (x != y) next.insert(key(x, y));
            }
            model = next;
            break;
        }
        default:
            // A full clear comes up in about one step of 200, which leaves the list time to grow
            // between clears.
            if (rng() % 20 == 0) {
                list.clear();
                model.clear();
            }
        }
        ASSERT_EQ(pairs_of(list), model) << "after step " << step;
        // Multisets ignore the order of the partners but still reveal one that is returned twice.
        std::multiset<int> expected_partners, got_partners;
        for (auto const& p : model)
            if (p.first == a || p.second == a) expected_partners.insert(p.first == a ? p.second : p.first);
        for (int p : list.get_diffs(a))
            got_partners.insert(p);
        ASSERT_EQ(got_partners, expected_partners) << "partners of " << a << " after step " << step;
    }
}

} // namespace

namespace {

// The order within each side: 1 is the smaller member of its three pairs and 20 the larger of its
// two, and both list the latest mark first. Giving 6-1 in reverse does not alter its place.
TEST(Diff_List, NewestMarkOfAGroupComesFirst) {
    Diff_List list;
    list.set_diff(1, 5);
    list.set_diff(6, 1);
    list.set_diff(1, 7);
    list.set_diff(9, 20);
    list.set_diff(8, 20);
    EXPECT_EQ(diffs_of(list, 1), (std::vector<int>{7, 6, 5}));
    EXPECT_EQ(diffs_of(list, 20), (std::vector<int>{8, 9}));
}

} // namespace
