/*
 * Drives a thread pool through posted handlers: work queued before threads exist, handlers that
 * throw, timers still pending at join, a strand used after the pool is gone, and the names of the
 * threads. The tests post lambdas that write to locals, join the pool so that the handlers have
 * run, and then check what was written. Where the effect shows in the log, a captured_log is built
 * before the pool, so its sink is in place while the pool's threads write.
 */
#include "comm/service_pool.hpp"

#include "capture_sink.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/exception/info.hpp>
#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using comm_test::captured_log;

// Runs on a pool thread and reports its id.
std::thread::id thread_of(comm::service_pool const& pool) {
    std::promise<std::thread::id> p;
    auto f = p.get_future();
    pool.post([&p] { p.set_value(std::this_thread::get_id()); });
    // Blocks until the handler has run, so the pool needs at least one serving thread; without one
    // this call would not return.
    return f.get();
}

TEST(ServicePool, NumberedPoolWithoutThreadsQueuesWorkUntilThreadsStart) {
    comm::service_pool pool(0, "QUEUED");
    EXPECT_EQ(pool.thread_count(), 0u);

    std::mutex m;
    std::vector<int> order;
    for (int i = 0; i < 20; ++i)
        pool.post([&, i] {
            std::lock_guard<std::mutex> g(m);
            order.push_back(i);
        });
    // Gives a handler that started too early time to show itself; the lock below is for that case,
    // as it would write from another thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_TRUE(order.empty());
    }

    // With one thread the 20 handlers run one after another in the order of posting; two threads
    // could swap neighbours and make the comparison random.
    pool.start_threads(1);
    pool.join();
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back(i);
    EXPECT_EQ(order, expected);
}

TEST(ServicePool, StartThreadsAddsThreadsOnEachCall) {
    comm::service_pool pool(1, "ADDING");
    // Zero is accepted and adds nothing, so the total checked below is 1 + 0 + 2 + 2 = 5.
    pool.start_threads(0);
    EXPECT_EQ(pool.thread_count(), 1u);
    pool.start_threads(2);
    pool.start_threads(2);
    EXPECT_EQ(pool.thread_count(), 5u);
    pool.join();
}

TEST(ServicePool, ThrowingHandlersAreLoggedAndTheThreadServesOn) {
    captured_log log;
    comm::service_pool pool("SURVIVOR");
    auto const first = thread_of(pool);

    pool.post([] { throw std::runtime_error("handler broke"); });
    pool.post([] { throw boost::enable_error_info(std::runtime_error("boost flavoured")); });
    // An int carries no message and matches no std::exception handler, yet it must leave a log
    // line too: three throws, three lines.
    pool.post([] { throw 42; });
    EXPECT_EQ(thread_of(pool), first) << "the same thread keeps serving";
    pool.join();

    auto lines = log.sink->lines_with("service_pool exception: handler broke");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" ERROR: "), std::string::npos);
    EXPECT_EQ(log.sink->lines_with("service_pool exception: ").size(), 3u);
    EXPECT_EQ(log.sink->lines_with("boost flavoured").size(), 1u);
}

TEST(ServicePool, InterruptedHandlerEndsOnlyItsThread) {
    captured_log log;
    comm::service_pool pool(2, "INTERRUPTED");
    std::promise<void> ended;
    pool.post([] { throw boost::thread_interrupted(); });
    // The remaining thread still serves.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i)
        pool.post([&] { ++ran; });
    pool.join();
    EXPECT_EQ(ran.load(), 5);
    // One line for two threads: the exception ended the thread that ran the handler and left the
    // other one serving.
    EXPECT_EQ(log.sink->lines_with("thread interrupted").size(), 1u);
}

TEST(ServicePool, JoinAfterReleaseReturnsAndLogs) {
    captured_log log;
    comm::service_pool pool(3, "JOINING");
    pool.release_work();
    pool.join();
    EXPECT_EQ(log.sink->lines_with("service_pool: join").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("service_pool: done").size(), 1u);
}

TEST(ServicePool, JoinWaitsForAPendingTimer) {
    comm::service_pool pool(1, "TIMED");
    auto timer = pool.make_shared<boost::asio::steady_timer>();
    std::atomic<bool> fired{false};
    timer->expires_after(std::chrono::milliseconds(100));
    timer->async_wait([&](boost::system::error_code) { fired = true; });
    pool.join();
    EXPECT_TRUE(fired.load());
}

TEST(ServicePool, StrandOutlivesThePoolHandles) {
    boost::shared_ptr<boost::asio::io_context::strand> strand;
    {
        comm::service_pool pool(1, "STRANDS");
        strand = pool.make_strand();
        pool.join();
    }
    // The strand's I/O service is still alive: work can be queued and run on it.
    std::atomic<bool> ran{false};
    boost::asio::post(*strand, [&] { ran = true; });
    // The context stopped when it ran out of work during join; without restart, run would return
    // at once and the handler would stay queued.
    strand->context().restart();
    strand->context().run();
    EXPECT_TRUE(ran.load());
}

TEST(ServicePool, ThreadsAreNamedAfterThePool) {
    captured_log log;
    {
        comm::service_pool a(1, "NAMETEST");
        comm::service_pool b(1, "NAMETEST");
        comm::service_pool solo("SOLOPOOL");
        thread_of(a);
        thread_of(b);
        thread_of(solo);
        // The "thread leave" lines are written as threads end, so all pools are joined before the
        // log is read.
        a.join();
        b.join();
        solo.join();
    }
    // Running numbers per name across pools; an unnumbered pool's thread keeps the plain name.
    std::vector<long> numbers;
    for (auto const& line : log.sink->lines_with(" INFO: thread leave")) {
        auto at = line.find(" NAMETEST");
        // " NAMETEST" has 9 characters, so at + 9 is the first digit of the number; stol stops at
        // the blank after it.
        if (at != std::string::npos) numbers.push_back(std::stol(line.substr(at + 9)));
    }
    ASSERT_EQ(numbers.size(), 2u);
    std::sort(numbers.begin(), numbers.end());
    // The threads may leave in either order, hence the sort. Only the distance is checked: two
    // pools with one thread each must have taken neighbouring numbers from a shared count.
    EXPECT_EQ(numbers[1], numbers[0] + 1);
    EXPECT_EQ(log.sink->lines_with(" SOLOPOOL INFO: thread leave").size(), 1u);
}

} // namespace
