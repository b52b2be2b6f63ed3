/*
 * Tests for managed pointers and the containers built on them, and for serially numbered objects.
 * An object made by managed_object_constructor carries callbacks that run when its last reference
 * goes, and managed_ptr_list and managed_ptr_map are expected to lose an entry that way without
 * owning the object. The tests therefore control lifetime by resetting shared pointers one at a
 * time and look at size, contents and order after each step. One test does the release on a second
 * thread to wake a timed wait.
 */
#include "stdext/managed_ptr.hpp"
#include "stdext/serially_numbered_object.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

struct item {
    explicit item(int v) : value(v) {}
    virtual ~item() = default;
    int value;
};

struct numbered : boostx::serially_numbered_object<numbered> {};

TEST(ManagedPtr, CallbacksRunOnceInOrderBeforeTheDestructor) {
    // Declared before the pointers, so it outlives them: both callbacks and the destructor write
    // into it.
    std::vector<int> order;
    struct watched {
        std::vector<int>* order;
        ~watched() { order->push_back(0); }
    };
    auto p = boostx::managed_object_constructor::construct<watched>(&order);
    EXPECT_TRUE(boostx::add_destruction_callback(p, [&] { order.push_back(1); }));
    EXPECT_TRUE(boostx::add_destruction_callback(p, [&] { order.push_back(2); }));
    auto copy = p;
    p.reset();
    EXPECT_TRUE(order.empty());
    copy.reset();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
    // A pointer made from a plain new has no place for callbacks, so the call reports false.
    EXPECT_FALSE(boostx::add_destruction_callback(boost::shared_ptr<int>(new int(1)), [] {}));
}

TEST(ManagedPtr, ListForgetsObjectsAsTheyGo) {
    boostx::managed_ptr_list<item> list;
    std::vector<boost::shared_ptr<item>> items;
    for (int i = 0; i < 5; ++i) {
        items.push_back(boostx::managed_object_constructor::construct<item>(i));
        list.push_back(items.back());
    }
    EXPECT_EQ(list.size(), 5u);
    // The vector holds the only owning references, so each reset destroys its object and the list
    // should skip from 0 to 2 to 4.
    items[1].reset();
    items[3].reset();
    std::vector<int> seen;
    for (auto& it : list)
        seen.push_back(it.value);
    EXPECT_EQ(seen, (std::vector<int>{0, 2, 4}));
    EXPECT_FALSE(list.empty());
    items.clear();
    EXPECT_TRUE(list.empty());
}

TEST(ManagedPtr, IteratorKeepsTheVisitedObjectAndDropsItAfterTheLock) {
    boostx::managed_ptr_list<item> list;
    auto a = boostx::managed_object_constructor::construct<item>(1);
    auto b = boostx::managed_object_constructor::construct<item>(2);
    list.push_back(a);
    list.push_back(b);
    auto it = list.begin();
    a.reset(); // the iterator still holds it
    EXPECT_EQ(it->value, 1);
    ++it; // drops the last reference to 1: its callback takes the list's mutex, after it was released
    EXPECT_EQ(it->value, 2);
    EXPECT_EQ(list.size(), 1u);
    ++it;
    EXPECT_TRUE(it == list.end());
}

TEST(ManagedPtr, ListDestroyedBeforeItsObjects) {
    auto a = boostx::managed_object_constructor::construct<item>(1);
    {
        boostx::managed_ptr_list<item> list;
        list.push_back(a);
    }
    a.reset(); // the callback finds the list gone
}

TEST(ManagedPtr, EmptyTimedWaitWakesWhenTheLastEntryGoes) {
    boostx::managed_ptr_list<item> list;
    EXPECT_TRUE(list.empty_timed_wait(5));
    auto a = boostx::managed_object_constructor::construct<item>(1);
    list.push_back(a);
    auto const start = std::chrono::steady_clock::now();
    std::thread t([&a] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        a.reset();
    });
    EXPECT_TRUE(list.empty_timed_wait(5));
    // The release comes after about 200 ms; the 3 second bound leaves room for a slow machine
    // while still showing that the release ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The thread uses a by reference, and a std::thread destroyed while joinable terminates the
    // program, so the join must be reached; the EXPECT checks above don't leave the test early.
    t.join();
    auto b = boostx::managed_object_constructor::construct<item>(2);
    list.push_back(b);
    EXPECT_FALSE(list.empty_timed_wait(0));
}

TEST(SeriallyNumbered, NumbersCountUpPerType) {
    numbered a, b;
    EXPECT_EQ(b.serial_number(), a.serial_number() + 1);
    // A copy takes the next number instead of its source's: with a at n and b at n + 1, c gets n +
    // 2.
    numbered c(a);
    EXPECT_EQ(c.serial_number(), b.serial_number() + 1);
}

} // namespace

TEST(ManagedPtr, MapForgetsObjectsAndKeepsVisitedOnes) {
    boostx::managed_ptr_map<int, item> map;
    std::vector<boost::shared_ptr<item>> items;
    for (int i = 0; i < 4; ++i) {
        items.push_back(boostx::managed_object_constructor::construct<item>(i * 10));
        // Keys run against the values: 0, 10, 20 and 30 go in under keys 3, 2, 1 and 0, so key
        // order differs from insertion order.
        EXPECT_TRUE(map.insert(3 - i, items.back()));
    }
    EXPECT_FALSE(map.insert(0, items[0])) << "a taken key is refused";
    EXPECT_FALSE(map.insert(9, boost::shared_ptr<item>(new item(9)))) << "an unmanaged object is refused";
    EXPECT_EQ(map.size(), 4u);

    auto held = map.find(2); // item 10
    ASSERT_TRUE(held);
    EXPECT_EQ(held->value, 10);
    // Only held still refers to item 10 after this, so its entry should stay until held is reset.
    items[1].reset();
    EXPECT_EQ(map.size(), 4u) << "the visitor keeps the entry";
    held.reset();
    EXPECT_EQ(map.size(), 3u);
    EXPECT_FALSE(map.find(2));

    std::vector<int> seen;
    for (auto const& p : map.values())
        seen.push_back(p->value);
    EXPECT_EQ(seen, (std::vector<int>{30, 20, 0})) << "key order";
    items.clear();
    EXPECT_TRUE(map.empty());
}
