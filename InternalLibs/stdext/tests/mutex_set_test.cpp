// Named locks: one holder a key at a time, no waiting across keys, and the sweep of forgotten keys.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "stdext/mutex_set.hpp"

namespace {

TEST(MutexSet, OneHolderPerKey) {
    boostx::mutex_set<std::string> locks;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                boost::shared_ptr<void> held = locks.lock("one");
                int const now = ++inside;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --inside;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(most.load(), 1);
}

// A request waiting for a busy key does not keep another key from being locked.
TEST(MutexSet, AWaitForOneKeyLeavesTheOthersFree) {
    boostx::mutex_set<std::string> locks;
    boost::shared_ptr<void> busy = locks.lock("busy");
    std::promise<void> waiting_started;
    auto waiter = std::async(std::launch::async, [&] {
        waiting_started.set_value();
        return locks.lock("busy");
    });
    waiting_started.get_future().wait();
    // Give the waiter time to block on the busy key; the other key must still be free.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto other = std::async(std::launch::async, [&] { return locks.lock("other"); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a lock of another key waited for the busy key";
    EXPECT_NE(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    busy.reset();
    EXPECT_TRUE(waiter.get());
}

// The sweep runs when a request brings the keys above 16 and they outnumber twice the guard's holders
// (the set and each live handle); it drops only keys nobody holds.
TEST(MutexSet, ReleasedKeysAreSweptHeldOnesSurvive) {
    struct row {
        int held;     // keys held throughout
        int released; // keys locked and released before the last request
        std::size_t after;
    };
    row const rows[] = {
        {1, 15, 2},  // 17 keys, 2 holders: swept down to the held key and the new one
        {1, 14, 16}, // 16 keys: no sweep
        {8, 8, 17},  // 17 keys, 9 holders before the request: 2 x 9 >= 17, no sweep
        {7, 9, 8},   // 17 keys, 8 holders: swept
    };
    for (row const& r : rows) {
        boostx::mutex_set<std::string> locks;
        std::vector<boost::shared_ptr<void>> held;
        for (int i = 0; i < r.held; ++i)
            held.push_back(locks.lock("held " + std::to_string(i)));
        for (int i = 0; i < r.released; ++i)
            locks.lock("released " + std::to_string(i));
        EXPECT_EQ(locks.size(), static_cast<std::size_t>(r.held + r.released));
        boost::shared_ptr<void> fresh = locks.lock("fresh");
        EXPECT_EQ(locks.size(), r.after) << r.held << " held, " << r.released << " released";
    }
    // A held key keeps its lock through a sweep: locking it again from another thread has to wait.
    boostx::mutex_set<std::string> locks;
    boost::shared_ptr<void> kept = locks.lock("kept");
    for (int i = 0; i < 20; ++i)
        locks.lock("released " + std::to_string(i));
    auto again = std::async(std::launch::async, [&] { return locks.lock("kept"); });
    EXPECT_EQ(again.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    kept.reset();
    EXPECT_TRUE(again.get());
}

} // namespace
