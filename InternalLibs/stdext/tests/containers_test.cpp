/*
 * Checks the sharing, ownership and ordering rules of the stdext containers and small helpers
 * through their public interface. Sharing is shown by comparing addresses, since equal contents
 * would not tell a shared buffer from a copied one. Several map tests make the same changes to a
 * std::map and compare the two in iteration order. In the threaded tests workers report through
 * std::abort or a counter of their own, and the final checks run after the joins. Each test builds
 * its own objects, so the tests do not depend on their order.
 */
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "stdext/binary.hpp"
#include "stdext/const_string.hpp"
#include "stdext/convertible_to.hpp"
#include "stdext/forward_iterator.hpp"
#include "stdext/map.hpp"
#include "stdext/map_key_set_ref.hpp"
#include "stdext/runtime_binary_predicate.hpp"
#include "stdext/safe_bool.hpp"
#include "stdext/set_overlap.hpp"
#include "stdext/uninitialized_resize.hpp"
#include "stdext/vector.hpp"

using stdx::binary;
using cstr = stdx::const_string;

TEST(StdxConstString, CopiesShareOneBufferSubstringsCopy) {
    cstr a("hello world");
    cstr b = a;
    EXPECT_EQ(a.data(), b.data());
    cstr s = a.substr(0, 5);
    EXPECT_NE(s.data(), a.data());
    EXPECT_EQ(s, "hello");

    std::string moved(100, 'x');
    // 100 characters are too long for the inline storage of common std::string implementations, so
    // this is a heap address that a move carries along; a short string could change address even
    // when moved.
    char const* buffer = moved.data();
    cstr m{stdx::move_ref(moved)};
    EXPECT_EQ(m.data(), buffer); // the buffer was taken over, not copied
    EXPECT_TRUE(moved.empty());
}

// The holders of one text go one by one: s by reassignment, copy at the end of the block, p by
// reset, until bytes alone keeps it alive.
TEST(StdxConstString, SharedPointerAndBinaryKeepTheTextAfterEveryHandleIsGone) {
    std::shared_ptr<std::string const> p;
    binary bytes;
    {
        cstr s("a text longer than the inline buffer");
        cstr copy = s;
        p = s.make_shared();
        bytes = binary(copy);
        EXPECT_EQ(p->data(), s.data());
        EXPECT_EQ(bytes.chars(), s.data());
        s = cstr("short");
        EXPECT_EQ(s, "short");
    }
    EXPECT_EQ(*p, "a text longer than the inline buffer");
    EXPECT_EQ(bytes.str(), *p);
    p.reset();
    EXPECT_EQ(bytes.str(), "a text longer than the inline buffer");

    cstr const empty;
    EXPECT_EQ(*empty.make_shared(), "");
    cstr self("self");
    // Source and target are one object in both assignments below, so releasing the old buffer
    // before reading the source would lose the text.
    cstr& alias = self;
    self = alias;
    self = std::move(alias);
    EXPECT_EQ(self, "self");
}

TEST(StdxConstString, CopiesMadeAndDroppedOnSeveralThreads) {
    cstr const shared("shared across threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            // Each of the 4 * 2000 rounds adds and drops holders of one buffer concurrently. The
            // address must stay that of shared, so no round may copy the text.
            for (int i = 0; i < 2000; ++i) {
                cstr a = shared;
                cstr b = std::move(a);
                auto p = b.make_shared();
                if (b.data() != shared.data() || p->data() != shared.data()) std::abort();
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(shared, "shared across threads");
}

TEST(StdxConstString, SubstrBounds) {
    cstr a("abc");
    // A start equal to the length, 3, is valid and gives an empty result; 4 is the first that
    // throws. A count that is too long is cut at the end: from 1, 100 becomes 2.
    EXPECT_EQ(a.substr(3, 10), "");
    EXPECT_EQ(a.substr(1, 100), "bc");
    EXPECT_THROW(a.substr(4, 0), std::out_of_range);
    EXPECT_THROW(cstr(std::string("abc"), 4, 1), std::out_of_range);
}

TEST(StdxConstString, EmptyFormsAllocateNothingAndAgree) {
    std::string empty_std;
    cstr forms[] = {cstr(), cstr(""), cstr("xyz", 0), cstr(empty_std),
                    cstr(empty_std.begin(), empty_std.end())};
    for (auto const& s : forms) {
        EXPECT_EQ(s.size(), 0u);
        EXPECT_TRUE(s == "");
        EXPECT_EQ(s.data(), forms[0].data()); // the one process-wide empty buffer
        EXPECT_EQ(s.data()[0], '\0');
    }
}

TEST(StdxConstString, EmbeddedNulAndByteOrder) {
    cstr nul("a\0b", 3);
    EXPECT_EQ(nul.size(), 3u);
    EXPECT_TRUE(nul == std::string("a\0b", 3));
    EXPECT_EQ(nul.compare(cstr(std::string("a\0b", 3))), 0);
    EXPECT_FALSE(nul == "a\0b"); // a C string ends at its first NUL

    // In each pair a sorts before b when bytes count as unsigned. As signed chars \x7f is 127 and
    // \x80 is -128, so a signed comparison would reverse that pair. The last four pairs part after
    // 15, 16, 16 and 17 equal characters.
    struct {
        char const* a;
        char const* b;
    } const less[] = {{"abc", "abd"},
                      {"abc", "abcd"},
                      {"A", "\xC3"},
                      {"", "a"},
                      {"ab", "b"},
                      {"\x7f", "\x80"},
                      // Either side of the length where the comparison leaves its own loop.
                      {"0123456789abcde\x7f", "0123456789abcde\xC3"},
                      {"0123456789abcdef", "0123456789abcdef0"},
                      {"0123456789abcdef\x01", "0123456789abcdef\xff"},
                      {"0123456789abcdefg\x7f", "0123456789abcdefg\x80x"}};
    for (auto const& c : less) {
        EXPECT_LT(cstr(c.a), cstr(c.b)) << c.a << " < " << c.b;
        EXPECT_LT(cstr(c.a).compare(cstr(c.b)), 0);
        EXPECT_GT(cstr(c.b).compare(cstr(c.a)), 0);
        EXPECT_LT(std::string(c.a).compare(c.b), 0) << "the table itself is in byte order";
    }
    EXPECT_EQ(std::string("x") + cstr("y") + "z", "xyz");
    cstr const view("view");
    std::string const& as_std = view;
    EXPECT_EQ(as_std, "view");
}

TEST(StdxBinary, SlicesShareAndOutliveTheirSource) {
    binary slice2;
    unsigned char const* block = nullptr;
    {
        std::string bytes = "0123456789";
        binary whole{stdx::move_ref(bytes)};
        // Taken from whole, not from bytes: ten characters may sit inside the std::string object
        // itself, so their address can change in the move.
        block = whole.data();
        binary slice1(whole, 2, 6); // "234567"
        // Offsets count from the slice, not from the block: 1 inside slice1, which starts at 2, is
        // block + 3.
        slice2 = binary(slice1, 1, 3);
        EXPECT_EQ(slice1.data(), block + 2);
    }
    // Both earlier handles are gone; the block lives on for the slice.
    EXPECT_EQ(slice2.data(), block + 3);
    EXPECT_EQ(slice2.str(), "345");
}

TEST(StdxBinary, SubRangeLengthsAndComparison) {
    binary ten("0123456789", 10);
    // A start at the very end gives an empty range, and a length past the end is cut: 10 - 2 = 8.
    EXPECT_EQ(binary(ten, 10, 5).size(), 0u);
    EXPECT_EQ(binary(ten, 2, 1000).size(), 8u);

    binary a("abc", 3), b("abc", 3);
    EXPECT_NE(a.data(), b.data());
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(binary("ab", 2) < a);
    EXPECT_FALSE(a < binary("ab", 2));
    EXPECT_TRUE(binary("\x7f", 1) < binary("\x80", 1));
    EXPECT_TRUE(binary(ten, 0, 3) < ten); // same start, shorter
    EXPECT_FALSE(ten < binary(ten, 0, 3));

    cstr text("shared text");
    binary view(text);
    EXPECT_EQ(view.chars(), text.data());
    EXPECT_EQ(view.size(), text.size());
}

TEST(StdxBinaryDeathTest, SliceBeyondTheEndStops) {
    // Position 10 of 10 is allowed, so 11 is the first one refused. EXPECT_DEATH runs its
    // statement in a child process and matches the pattern against its stderr; the pattern is the
    // text of the condition, so rewording that condition in the header breaks this test.
    binary ten("0123456789", 10);
    EXPECT_DEATH(binary(ten, 11, 1), "pos <= p.len");
    EXPECT_DEATH(ten.resize(11), "n <= len");
}

TEST(StdxVector, CopiesShareAndDetachOnWrite) {
    stdx::vector<int> a{1, 2, 3};
    stdx::vector<int> b = a;
    EXPECT_TRUE(a.shares_with(b));
    EXPECT_EQ(&a.base()[0], &b.base()[0]);
    b.push_back(4);
    EXPECT_FALSE(a.shares_with(b));
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(b.size(), 4u);

    // A private body is reused.
    int const* before = &static_cast<stdx::vector<int> const&>(b)[0];
    // b has been the sole holder since push_back detached it, so base_vector returns the body as
    // it is and the elements stay put.
    b[0] = 9;
    EXPECT_EQ(&static_cast<stdx::vector<int> const&>(b)[0], before);
    EXPECT_EQ(a[0], 1);
}

TEST(StdxVector, ClearOfSharedCopyDropsWithoutCopying) {
    stdx::vector<std::string> big(1000, std::string(100, 'x'));
    stdx::vector<std::string> copy = big;
    // base() is used because the non-const operator[] would detach big while copy still shares the
    // body.
    std::string const* elements = &big.base()[0];
    // With two holders, clear only drops copy's reference; emptying the body would take the 1000
    // strings from big as well.
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(&big.base()[0], elements);
    EXPECT_EQ(big.size(), 1000u);

    stdx::vector<int> d;
    EXPECT_TRUE(d.empty());
    // d has no body yet. Whichever of the non-const begin and end runs first creates one and the
    // other reuses it, so both iterators belong to the same vector.
    EXPECT_EQ(d.begin(), d.end());
}

TEST(StdxMap, ConstLookupNeverInsertsAndOrderSurvivesClear) {
    using pred = stdx::runtime_binary_predicate<cstr>;
    // Puts "type" first, then byte order.
    auto type_first = [](cstr const& a, cstr const& b) {
        // Keys that are both "type" or both something else fall through to a < b, which keeps the
        // order strict: "type" is not before itself.
        bool const ta = a == "type", tb = b == "type";
        if (ta != tb) return ta;
        return a < b;
    };
    stdx::map<cstr, int, pred> m{pred(type_first)};
    m[cstr("args")] = 1;
    m[cstr("type")] = 2;
    EXPECT_EQ(m.begin()->first, "type");

    auto const& cm = m;
    // Through a const handle a missing key reads as 0; the size must stay 2, whereas the non-const
    // operator[] above adds members.
    EXPECT_EQ(cm[cstr("missing")], 0);
    EXPECT_EQ(m.size(), 2u);

    stdx::map<cstr, int, pred> copy = m;
    // clear must keep the predicate: in plain byte order "args" would come first below.
    copy.clear();
    copy[cstr("args")] = 3;
    copy[cstr("type")] = 4;
    EXPECT_EQ(copy.begin()->first, "type");
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(cm[cstr("args")], 1);

    EXPECT_FALSE(m.insert({cstr("args"), 7}).second);
    EXPECT_EQ(cm[cstr("args")], 1);

    stdx::map<cstr, int, pred> shared = m;
    m[cstr("args")] = 5; // detaches
    EXPECT_EQ(shared[cstr("args")], 1);
}

TEST(StdxMap, BuiltFromStandardMapWithDefaultOrder) {
    std::map<std::string, int> src{{"b", 2}, {"a", 1}};
    stdx::map<cstr, int, stdx::runtime_binary_predicate<cstr>> m(src.begin(), src.end());
    EXPECT_EQ(m.begin()->first, "a");
    stdx::map<cstr, int, stdx::runtime_binary_predicate<cstr>> same(src.begin(), src.end());
    EXPECT_TRUE(m == same);
    std::vector<std::string> keys;
    for (auto const& k : stdx::map_key_set_ref(src))
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

TEST(StdxMap, MembersBeyondTheReservedRoomAndReusedSlots) {
    using pred = stdx::runtime_binary_predicate<cstr>;
    using map = stdx::map<cstr, int, pred>;
    // Reversed byte order, so the order must travel with every body made below.
    map m = map::with_capacity(pred([](cstr const& a, cstr const& b) { return b < a; }), 3);
    std::map<std::string, int, std::greater<>> expected;
    for (int i = 0; i < 40; ++i) {
        std::string const k = "k" + std::to_string(i);
        m[cstr(k)] = i;
        expected[k] = i;
    }
    // Erasing and inserting keep every other member and its value.
    for (int i = 0; i < 40; i += 2) {
        // Removes the 20 even numbers below 40; with the 30 keys added next, 50 members remain,
        // far more than the capacity of 3 asked for at the start.
        EXPECT_EQ(m.erase(cstr("k" + std::to_string(i))), 1u);
        expected.erase("k" + std::to_string(i));
    }
    for (int i = 100; i < 130; ++i) {
        m[cstr("k" + std::to_string(i))] = i;
        expected["k" + std::to_string(i)] = i;
    }
    EXPECT_EQ(m.find(cstr("k39"))->second, 39);

    map const copy = m;
    m[cstr("k1")] = -1; // detaches: the copy keeps its members and its order
    std::vector<std::pair<std::string, int>> got, want(expected.begin(), expected.end());
    for (auto const& [k, v] : copy)
        got.emplace_back(k.str(), v);
    EXPECT_EQ(got, want);
    EXPECT_EQ(m.begin()->first, copy.begin()->first);
    EXPECT_EQ(m.size(), copy.size());

    m.clear();
    m[cstr("a")] = 1;
    m[cstr("b")] = 2;
    EXPECT_EQ(m.begin()->first, "b");
}

TEST(StdxMap, TakesOverAStandardMapKeepingMemberAddresses) {
    using map = stdx::map<cstr, int, stdx::runtime_binary_predicate<cstr>>;
    map::base_type src;
    src.emplace(cstr("b"), 2);
    src.emplace(cstr("a"), 1);
    // Moving a std::map hands over its nodes, so an unchanged address shows that the member was
    // not rebuilt.
    int const* a = &src.find(cstr("a"))->second;
    map m(std::move(src));
    EXPECT_EQ(&m.find(cstr("a"))->second, a);
    m[cstr("c")] = 3;
    EXPECT_EQ(m.size(), 3u);

    // The members of another map's body are moved into the new body, which outlives the old one.
    auto other = std::make_unique<map>(m);
    map taken(std::move(other->base_map()));
    // other goes before taken is read, so taken cannot lean on its body. That m still has 3
    // members shows that moving out of other did not empty what m holds.
    other.reset();
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[cstr("b")], 2);
    EXPECT_EQ(m.size(), 3u);
}

TEST(StdxMap, CopiesChangedAndDroppedOnSeveralThreads) {
    using map = stdx::map<cstr, int, stdx::runtime_binary_predicate<cstr>>;
    map shared;
    for (int i = 0; i < 50; ++i)
        shared[cstr("k" + std::to_string(i))] = i;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared, t] {
            for (int round = 0; round < 200; ++round) {
                // std::as_const keeps the threads to const access on shared. The copy then
                // replaces k0 and adds one key, so it must have 50 + 1 members while shared keeps
                // 50.
                map mine = std::as_const(shared);
                mine[cstr("k0")] = t;
                mine[cstr("t" + std::to_string(t))] = round;
                if (mine.size() != 51 || mine[cstr("k0")] != t) std::abort();
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(shared.size(), 50u);
    EXPECT_EQ(std::as_const(shared)[cstr("k0")], 0);
}

// Inserts, replacements, erasures and lookups in several orders, checked against a standard map after
// every step: keys that go after the last member, before it and between members, and keys met again.
TEST(StdxMap, ChangesInAnyOrderMatchAStandardMap) {
    using map = stdx::map<cstr, int, stdx::runtime_binary_predicate<cstr>>;
    struct order_case {
        char const* name;
        std::vector<int> keys;
    };
    std::vector<int> rising, falling, shuffled, rising_then_inside;
    // All numbers have four digits, so text order equals number order. 7919 shares no factor with
    // 300, so shuffled meets 1000 to 1299 once each: 1000, 1119, 1238, 1057 and so on.
    // rising_then_inside lays down the even numbers up to 1298, then fills the odd gaps from 1001
    // to 1299.
    for (int i = 0; i < 300; ++i) {
        rising.push_back(1000 + i);
        falling.push_back(1999 - i);
        shuffled.push_back(1000 + (i * 7919) % 300);
        rising_then_inside.push_back(i < 150 ? 1000 + 2 * i : 1001 + 2 * (i - 150));
    }
    auto same = [](map const& m, std::map<std::string, int> const& want) {
        std::vector<std::pair<std::string, int>> got;
        for (auto const& [k, v] : m)
            got.emplace_back(k.str(), v);
        return m.size() == want.size() &&
               got == std::vector<std::pair<std::string, int>>(want.begin(), want.end());
    };
    for (order_case const& c :
         {order_case{"rising", rising}, order_case{"falling", falling}, order_case{"shuffled", shuffled},
          order_case{"rising then inside", rising_then_inside}}) {
        SCOPED_TRACE(c.name);
        map m;
        std::map<std::string, int> want;
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            std::string const k = "k" + std::to_string(c.keys[i]);
            int const v = static_cast<int>(i);
            // Rotates through four ways to add a member. No key repeats within a list, so insert,
            // emplace and insert_or_assign must each report a new one.
            switch (i % 4) {
            case 0:
                m[cstr(k)] = v;
                want[k] = v;
                break;
            case 1:
                EXPECT_TRUE(m.insert({cstr(k), v}).second);
                want.emplace(k, v);
                break;
            case 2:
                EXPECT_TRUE(m.emplace(cstr(k), v).second);
                want.emplace(k, v);
                break;
            default:
                EXPECT_TRUE(m.insert_or_assign(cstr(k), v).second);
                want[k] = v;
                break;
            }
            // Met again: insert keeps the value, insert_or_assign replaces it.
            auto const again = m.insert({cstr(k), -1});
            EXPECT_FALSE(again.second);
            EXPECT_EQ(again.first->second, v);
            if (i % 10 == 3) {
                EXPECT_FALSE(m.insert_or_assign(cstr(k), v + 1).second);
                want[k] = v + 1;
            }
            // A member just inserted is found by a const lookup, and an iterator from the non-const
            // find walks on to the next key.
            if (i % 25 == 0) {
                EXPECT_EQ(std::as_const(m)[cstr(k)], want[k]);
                auto it = m.find(cstr(k));
                // The reference map names the key that must follow k, or its end when k is the
                // largest so far.
                auto next = want.upper_bound(k);
                ++it;
                if (next == want.end())
                    EXPECT_EQ(it, m.end());
                else
                    EXPECT_EQ(it->first, next->first);
            }
            if (i % 50 == 49) {
                ASSERT_TRUE(same(m, want)) << "after " << i;
            }
        }
        ASSERT_TRUE(same(m, want));
        // Erasures from the array and from members inserted since the last read.
        for (std::size_t i = 0; i < c.keys.size(); i += 3) {
            std::string const k = "k" + std::to_string(c.keys[i]);
            EXPECT_EQ(m.erase(cstr(k)), 1u);
            EXPECT_EQ(m.erase(cstr(k)), 0u);
            want.erase(k);
            if (i % 9 == 0) {
                m[cstr(k + "x")] = 7;
                want[k + "x"] = 7;
            }
        }
        ASSERT_TRUE(same(m, want));
        map const copy = m;
        // "a" sorts before every key that starts with k, so a body still shared would show it at
        // the front of copy.
        m[cstr("a")] = 1;
        EXPECT_EQ(copy.size(), want.size());
        EXPECT_TRUE(same(copy, want));
        EXPECT_FALSE(copy.contains(cstr("a")));
    }
}

// Members inserted out of order into a body that several handles share are merged once, by whichever
// reader comes first; every reader sees all of them in key order.
TEST(StdxMap, ReadersOfASharedBodyOnSeveralThreads) {
    using map = stdx::map<cstr, int, stdx::runtime_binary_predicate<cstr>>;
    for (int round = 0; round < 20; ++round) {
        map m;
        // 37 and 200 have no common factor, so the keys k1000 to k1199 go in once each, out of
        // order.
        for (int i = 0; i < 200; ++i)
            m[cstr("k" + std::to_string((i * 37) % 200 + 1000))] = i;
        std::vector<map> handles(4, m);
        // One counter per thread lets the workers write distinct ints without a lock.
        std::vector<int> bad(4, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&handles, &bad, t] {
                map const& h = handles[static_cast<std::size_t>(t)];
                // Threads 1 and 3 begin with a find, 0 and 2 with the walk, so either kind of read
                // can be the first to reach the body.
                if (t % 2 && h.find(cstr("k1100")) == h.end()) ++bad[static_cast<std::size_t>(t)];
                int n = 0;
                cstr const* prev = nullptr;
                for (auto const& [k, v] : h) {
                    // Strictly rising keys rule out duplicates and misplaced members; together
                    // with the count of 200 this leaves no room for a missing one.
                    if (prev && !(*prev < k)) ++bad[static_cast<std::size_t>(t)];
                    prev = &k;
                    ++n;
                }
                if (n != 200) ++bad[static_cast<std::size_t>(t)];
            });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(bad, std::vector<int>(4, 0));
    }
}

TEST(StdxForwardIterator, EqualOnlyForSameWrappedType) {
    std::deque<cstr> dq{cstr("a"), cstr("b")};
    std::vector<cstr> vec{cstr("a"), cstr("b")};
    stdx::forward_iterator<cstr> d1(dq.begin()), d2(dq.begin()), v1(vec.begin());
    EXPECT_TRUE(d1 == d2);
    // Both designate a string "a", but one wraps a deque iterator and the other a vector iterator.
    EXPECT_FALSE(d1 == v1);
    ++d2;
    EXPECT_EQ(*d2, "b");
    EXPECT_EQ(d2->size(), 1u);
    stdx::forward_iterator<cstr> end(dq.end());
    int n = 0;
    for (auto i = d1; i != end; ++i)
        ++n;
    EXPECT_EQ(n, 2);
}

namespace {
struct testable : stdx::safe_bool<testable> {
    bool on = false;
    bool boolean_test() const { return on; }
};
struct answer : stdx::convertible_to<int> {
    int v = 42;
    operator int const&() const override { return v; }
};
} // namespace

TEST(StdxUtilities, OverlapSafeBoolConvertibleResize) {
    EXPECT_FALSE(stdx::set_overlap(std::set<int>{}, std::set<int>{1, 2}));
    // The walk passes 1, then 2, and meets 5 in both sets. In the next case it passes 1, 2 and 3,
    // and the first set runs out.
    EXPECT_TRUE(stdx::set_overlap(std::set<int>{1, 5}, std::set<int>{2, 5}));
    EXPECT_FALSE(stdx::set_overlap(std::set<int>{1, 3}, std::set<int>{2, 4}));

    testable t;
    EXPECT_FALSE(t);
    t.on = true;
    EXPECT_TRUE(t);
    // The truth tests above need only a contextual conversion; an implicit one to int would let
    // the object take part in arithmetic.
    static_assert(!std::is_convertible_v<testable, int>);

    answer a;
    stdx::convertible_to<int> const& c = a;
    // The call goes through the base and reaches answer's override by virtual dispatch; i then
    // refers to a.v itself, not to a copy.
    int const& i = c;
    EXPECT_EQ(i, 42);

    std::string s = "ab";
    stdx::uninitialized_resize(s, 10);
    EXPECT_EQ(s.size(), 10u);
    // Only the first two characters are checked, because callers may not rely on the content of
    // the eight added ones.
    EXPECT_EQ(s.substr(0, 2), "ab");
}
