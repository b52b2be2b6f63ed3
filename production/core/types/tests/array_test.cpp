// Arrays, ranged arrays, lists and hash indexes: shared storage, the growth rule, removal and errors.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/types/array.hpp"
#include "core/types/array_hash.hpp"
#include "core/types/array_list.hpp"
#include "core/types/ranged_array.hpp"

namespace {

template <class F> Exception caught(F f) {
    try {
        f();
    } catch (Exception const& e) {
        return e;
    }
    ADD_FAILURE() << "nothing was raised";
    return Exception(0, "NONE", "none", "none", 0);
}

TEST(Array, CopiesShareElementsAndResizeMakesANewBlock) {
    Array<int> empty;
    EXPECT_EQ(empty.size(), 0);
    // A default array has a non-null data pointer although its size is 0; after resize(0), further
    // down, the pointer is null. Test for emptiness with size(), not with data().
    EXPECT_NE(empty.data(), nullptr);

    Array<int> a(3);
    a.fill(4);
    Array<int> b = a;
    b[1] = 9;
    EXPECT_EQ(a[1], 9);

    // Takes a second handle on the block before a moves to a new one. The old elements are carried
    // over, including the 9 written through b, and later writes to a no longer reach this handle.
    Array<int> before = a;
    a.resize(5);
    EXPECT_EQ(a.size(), 5);
    EXPECT_EQ(a[0], 4);
    EXPECT_EQ(a[1], 9);
    a[0] = 1;
    EXPECT_EQ(before[0], 4) << "a copy taken before resize keeps the old block";

    a.resize(0);
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(before.size(), 3);
    EXPECT_EQ(before[1], 9);

    int outside[2] = {7, 8};
    // A view uses the caller's memory, so outside has to outlive both the view and its copy.
    Array<int> view = Array<int>::view(outside, 2);
    Array<int> view_copy = view;
    EXPECT_TRUE(view_copy.is_view());
    EXPECT_EQ(view_copy[1], 8);
}

TEST(Array, ClassElementsAreBuiltAndDestroyed) {
    Array<Array<int>> nested(3);
    for (auto& inner : nested)
        EXPECT_EQ(inner.size(), 0);
    nested[2] = Array<int>(4);
    Array<std::string> strings(2);
    // A hundred characters are too long for the string's own inline buffer, so the element owns
    // heap memory and a wrong copy or early destruction would show.
    strings[0] = std::string(100, 'x');
    Array<std::string> copy = strings;
    // Gives up this handle's share of the block; the strings must live on because copy still
    // refers to them.
    strings = Array<std::string>();
    EXPECT_EQ(copy[0], std::string(100, 'x'));
}

TEST(RangedArray, IndexesOverItsRangeAndBeginsWithItsArray) {
    // Both ends belong to the range, so -2 to 3 gives 3 - (-2) + 1 = 6 elements.
    Ranged_Array<float> r(-2, 3);
    EXPECT_EQ(r.size(), 6);
    for (int i = -2; i <= 3; ++i)
        r[i] = float(i);
    Array<float> const& as_array = r;
    // Seen as a plain array, positions count from 0: position 0 is index -2 and position 5 is
    // index 3.
    EXPECT_EQ(as_array[0], -2.0f);
    EXPECT_EQ(as_array[5], 3.0f);
    Ranged_Array<float> copy = r;
    copy[0] = 42.0f;
    EXPECT_EQ(r[0], 42.0f);

    // An end one below the start means no elements, and the range is then reported as 0 to -1, not
    // as the 5 and 4 passed in.
    Ranged_Array<float> empty(5, 4);
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(empty.start(), 0);
    EXPECT_EQ(empty.end(), -1);

    Ranged_Array<bool> flags(10, 12);
    flags[12] = true;
    EXPECT_TRUE(flags[12]);

    float outside[3] = {1, 2, 3};
    auto view = Ranged_Array<float>::view(outside, 7, 9);
    // Index 8 is one past the start of 7, so it reads outside[1].
    EXPECT_EQ(view[8], 2.0f);
    EXPECT_TRUE(view.is_view());
}

TEST(ArrayList, CapacitiesFollowTheGrowthRule) {
    Array_List<int> list;
    std::vector<int> capacities;
    for (int i = 0; i < 5; ++i) {
        list.append(i);
        capacities.push_back(list.capacity());
    }
    // An append grows the buffer when it would bring the count up to the capacity or beyond. The
    // fourth append therefore already turns 4 into 8, and the fifth fits.
    EXPECT_EQ(capacities, (std::vector<int>{1, 2, 4, 8, 8}));

    struct growth_case {
        int capacity, count, expected;
    };
    // Each list is filled to one below its capacity, which must not grow it; the next append does.
    // 8192 still doubles, while 16384 gains only 8192 and becomes 24576.
    for (auto const& c : {growth_case{8192, 8191, 16384}, growth_case{16384, 16383, 24576}}) {
        Array_List<int> l(c.capacity);
        for (int i = 0; i < c.count; ++i)
            l.append(i);
        EXPECT_EQ(l.capacity(), c.capacity);
        l.append(0);
        EXPECT_EQ(l.capacity(), c.expected) << "from capacity " << c.capacity;
    }
}

TEST(ArrayList, CopiesShareTheBufferAndArraysKeepTheirSize) {
    Array_List<int> a;
    Array_List<int> b = a;
    a.append(1);
    a.append(2);
    // The array fixes its size at the two elements present now; the append that follows changes
    // the count seen through a and b, but not this size.
    Array<int> taken = b.to_array();
    b.append(3);
    EXPECT_EQ(a.count(), 3);
    EXPECT_EQ(a[2], 3);
    EXPECT_EQ(taken.size(), 2);

    Array_List<int> deep = a.deep_copy();
    // A deep copy is sized to its count of 3, without the spare room of the original.
    EXPECT_EQ(deep.capacity(), 3);
    deep[0] = 100;
    EXPECT_EQ(a[0], 1);

    a.remove(0);
    EXPECT_EQ(a.count(), 2);
    EXPECT_EQ(a[0], 2);
    EXPECT_EQ(a[1], 3);

    Array_List<Array_List<int>> clusters;
    Array_List<int> first;
    first.append(5);
    first.append(6);
    clusters.append(first);
    // An empty inner list must become an array of size 0 and keep its place, not be skipped.
    clusters.append(Array_List<int>());
    Array<Array<int>> arrays = to_array_of_arrays(clusters);
    ASSERT_EQ(arrays.size(), 2);
    EXPECT_EQ(arrays[0].size(), 2);
    EXPECT_EQ(arrays[0][1], 6);
    EXPECT_EQ(arrays[1].size(), 0);
}

// Strings keep a buffer inside themselves; moving their bytes would leave dangling pointers, which the
// address sanitizer reports.
TEST(ArrayList, StringsSurviveGrowthCopiesAndRemoval) {
    // Multiples of 3 give short strings that fit inside the string object, the rest give at least
    // 41 characters on the heap. For example, 3 gives "3", and 1 gives 41 times 'b' followed by
    // "1".
    auto text = [](int i) {
        return i % 3 == 0 ? std::to_string(i)
                          : std::string(40 + i % 50, char('a' + i % 26)) + std::to_string(i);
    };
    Array_List<std::string> list;
    std::vector<std::string> expected;
    for (int i = 0; i < 20000; ++i) {
        list.append(text(i));
        expected.push_back(text(i));
    }
    Array_List<std::string> copy = list;
    Array_List<std::string> deep = list.deep_copy();
    // Positions run downward, so 19999 is still valid when it is used and no removal shifts a
    // position still to come. They cover the last element, the first and some between.
    for (int p : {19999, 15000, 8192, 100, 0}) {
        copy.remove(p);
        expected.erase(expected.begin() + p);
    }
    // The removals went through copy but are read back through list, which shares its buffer; deep
    // must still hold all 20000.
    Array<std::string> array = list.to_array();
    ASSERT_EQ(array.size(), int(expected.size()));
    for (int i = 0; i < array.size(); ++i)
        ASSERT_EQ(array[i], expected[std::size_t(i)]) << "at " << i;
    ASSERT_EQ(deep.count(), 20000);
    for (int i = 0; i < deep.count(); ++i)
        ASSERT_EQ(deep[i], text(i));
}

TEST(ArrayHash, RemovalMovesLaterKeysDownAndErrorsChangeNothing) {
    array_hash<std::string> h;
    for (int k : {10, 20, 30, 40})
        h.append(k, "v" + std::to_string(k));
    EXPECT_EQ(h.remove(20), "v20");
    EXPECT_EQ(h.get_index(10), 0);
    EXPECT_EQ(h.get_index(30), 1);
    EXPECT_EQ(h.get_index(40), 2);
    // A new key takes the index after the last one, here 3, because the removal left no gap
    // behind.
    h.append(50, "v50");
    EXPECT_EQ(h.get_index(50), 3);

    Exception const repeated = caught([&] { h.append(30, "again"); });
    EXPECT_EQ(repeated.code(), ERR_REQUIRES_UNIQ_KEY);
    EXPECT_NE(std::string(repeated.what()).find("in function append()"), std::string::npos)
        << repeated.what();
    // Keys and values are parallel lists, so a refused append must leave both at the same length.
    EXPECT_EQ(h.values.count(), 4);
    EXPECT_EQ(h.keys.count(), 4);
    EXPECT_EQ(h.get(30), "v30");

    // remove and get look the key up through get_index, so all three calls must report that
    // function. The std::function wrapper is needed because each lambda has its own type and a
    // braced list needs a single one.
    for (auto const& missing :
         {std::function<void()>([&] { h.get_index(20); }), std::function<void()>([&] { h.remove(20); }),
          std::function<void()>([&] { h.get(99); })}) {
        Exception const e = caught(missing);
        EXPECT_EQ(e.code(), ERR_KEY_NOT_FOUND);
        EXPECT_NE(
            std::string(e.what()).find("in function get_index() at production/core/types/array_hash.hpp:"),
            std::string::npos)
            << e.what();
    }
    EXPECT_EQ(h.count(), 4);
}

} // namespace
