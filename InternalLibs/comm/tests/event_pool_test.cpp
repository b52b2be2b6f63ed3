/*
 * Checks how events posted to an event_pool reach the callbacks registered for their type, by way
 * of a service_pool's threads. A pool made with 0 threads holds deliveries back until
 * start_threads, which lets a test act between posting and delivery. Joining the pool waits for
 * queued deliveries, so results are checked after join. A callback stays registered as long as the
 * handle from register_callback is kept.
 */
#include "comm/event_pool.hpp"

#include "capture_sink.hpp"
#include "comm/service_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace event_pool_test_cases {

namespace {

using comm_test::captured_log;

struct Numbered {
    int n;
};
// Base and Derived exist to show that a callback for a base class doesn't receive events of a
// derived one.
struct Base {
    int n = 0;
};
struct Derived : Base {};

// Records what a subscriber receives.
struct recorder {
    // Callbacks add from pool threads while the test reads, so both sides lock, and get returns a
    // copy instead of a reference.
    std::mutex m;
    std::vector<int> seen;
    void add(int n) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(n);
    }
    std::vector<int> get() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
};

// The pool names event types in its log by typeid, so the expected text is built the same way.
std::string const numbered_name = typeid(Numbered).name();

TEST(EventPool, EventsPostedBeforeThreadsStartAreDeliveredInOrder) {
    comm::service_pool pool(0, "EVTEST");
    comm::event_pool events(pool);
    recorder r;
    auto handle = events.register_callback<Numbered>([&](Numbered const& e) { r.add(e.n); });

    for (int i = 0; i < 10; ++i) {
        // Gone at the end of each pass, long before delivery, so internal_post must have taken its
        // own copy.
        Numbered e{i};
        events.internal_post(&e);
    }
    // Posting never runs the callback on the calling thread; without pool threads nothing has
    // arrived.
    EXPECT_TRUE(r.get().empty());

    pool.start_threads(1);
    pool.join();
    EXPECT_EQ(r.get(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(EventPool, ThrowingHandlerIsLoggedAndOthersStillReceive) {
    captured_log log;
    comm::service_pool pool(1, "EVTEST");
    comm::event_pool events(pool);
    recorder r;
    auto thrower = events.register_callback<Numbered>([](Numbered const&) { throw std::runtime_error("t"); });
    auto good = events.register_callback<Numbered>([&](Numbered const& e) { r.add(e.n); });

    Numbered first{1}, second{2};
    events.internal_post(&first);
    events.internal_post(&second);
    pool.join();

    EXPECT_EQ(r.get(), (std::vector<int>{1, 2}));
    auto warnings = log.sink->lines_with("exception in callback for event " + numbered_name + ": t\n");
    EXPECT_EQ(warnings.size(), 2u);
    for (auto const& w : warnings)
        EXPECT_NE(w.find(" WARNING: "), std::string::npos);
    EXPECT_EQ(log.sink->lines_with("event posted: " + numbered_name).size(), 2u);
    // Two events times two callbacks, so deliveries that threw are counted too.
    EXPECT_EQ(log.sink->lines_with("event dispatched: " + numbered_name).size(), 4u);
}

TEST(EventPool, SubscriptionEndsWithItsHandle) {
    captured_log log;
    comm::service_pool pool(1, "EVTEST");
    comm::event_pool events(pool);
    std::atomic<int> calls{0};
    auto handle = events.register_callback<Numbered>([&](Numbered const&) { ++calls; });
    // Dropped before the post, so the event finds no callback and is logged as such.
    handle.reset();

    Numbered e{7};
    events.internal_post(&e);
    pool.join();
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(log.sink->lines_with("event posted (no callbacks): " + numbered_name).size(), 1u);
}

TEST(EventPool, QueuedDeliveryKeepsItsCallbackAlive) {
    comm::service_pool pool(0, "EVTEST");
    comm::event_pool events(pool);
    recorder r;
    auto handle = events.register_callback<Numbered>([&](Numbered const& e) { r.add(e.n); });
    Numbered e{3};
    // The callback is chosen at posting time, so dropping the handle afterwards no longer stops
    // this delivery.
    events.internal_post(&e);
    handle.reset(); // the queued delivery still holds the callback
    pool.start_threads(1);
    pool.join();
    EXPECT_EQ(r.get(), (std::vector<int>{3}));
}

TEST(EventPool, LookupIsByExactType) {
    comm::service_pool pool(1, "EVTEST");
    comm::event_pool events(pool);
    std::atomic<int> base_calls{0}, derived_calls{0};
    auto b = events.register_callback<Base>([&](Base const&) { ++base_calls; });
    auto d = events.register_callback<Derived>([&](Derived const&) { ++derived_calls; });
    Derived ev;
    // Only the callback registered for Derived itself runs.
    events.internal_post(&ev);
    pool.join();
    EXPECT_EQ(base_calls.load(), 0);
    EXPECT_EQ(derived_calls.load(), 1);
}

TEST(EventPool, WrappedEventPostsWhenCalled) {
    comm::service_pool pool(0, "EVTEST");
    comm::event_pool events(pool);
    recorder r;
    auto handle = events.register_callback<Numbered>([&](Numbered const& e) { r.add(e.n); });
    // Holds its own copy of the event but only a pointer to the pool, so the pool must outlive it.
    boost::function<void()> after_commit = comm::event_pool::wrapped_event<Numbered>{&events, Numbered{5}};
    pool.start_threads(1);
    // The thread is already running, so an empty record shows that building the wrapper posts
    // nothing.
    EXPECT_TRUE(r.get().empty());
    after_commit();
    pool.join();
    EXPECT_EQ(r.get(), (std::vector<int>{5}));
}

TEST(EventPool, GlobalPoolExistsWithoutThreads) {
    auto& global = comm::global_event_pool();
    // Repeated calls give the same object.
    EXPECT_EQ(&global, &comm::global_event_pool());
    EXPECT_STREQ(global.pool().name(), "EVENT");
    EXPECT_EQ(global.pool().thread_count(), 0u);
}

} // namespace

} // namespace event_pool_test_cases
