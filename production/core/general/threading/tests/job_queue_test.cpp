// The bounded job queue and the queued runners: capacity, closing, clearing, empty jobs, restart, and the
// owner's release when every worker has stopped, a runner destroyed unfinished and a failed thread
// creation.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/general/threading/queued_job_runner.hpp"
#include "core/general/threading/tests/test_jobs.hpp"

namespace {

using threading_test::counter;
using threading_test::event_record;
using threading_test::gate;
using threading_test::test_job;
using runner_t = Fixed_Queue_Job_Runner<test_job>;

// A job that carries a value and a shared token, to see what the queue keeps alive.
struct token_job {
    int id = 0;
    std::shared_ptr<int> token;
    void run(int) {}
};

TEST(JobQueue, CapacityTwoHoldsOneJob) {
    Thread_Safe_Fixed_Queue<token_job> queue(2);
    queue.push(token_job{1, nullptr});
    EXPECT_EQ(queue.size(), 1);

    // A second push waits for room: it completes only after the first job has been popped.
    event_record record;
    gate pusher_started;
    std::thread pusher([&] {
        pusher_started.open();
        queue.push(token_job{2, nullptr});
        record.add("second pushed");
    });
    pusher_started.wait();
    token_job out;
    record.add("popping first");
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out.id, 1);
    pusher.join();
    EXPECT_EQ(record.events(), (std::vector<std::string>{"popping first", "second pushed"}));
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out.id, 2);
}

// Through the runner: with one worker held in its first job, a capacity-2 runner takes one more job, and
// the next add_job returns only after the worker has popped that one.
TEST(JobQueue, RunnerOfCapacityTwoHoldsOneWaitingJob) {
    auto const pool = Worker_Pool::create(1);
    runner_t runner(pool, 2);
    event_record record;
    gate first_running;
    gate first_may_end;
    runner.add_job(test_job{[&](int) {
        first_running.open();
        first_may_end.wait();
        record.add("first ends");
    }});
    first_running.wait();
    runner.add_job(test_job{[&](int) { record.add("second runs"); }});
    std::thread adder([&] {
        runner.add_job(test_job{[&](int) { record.add("third runs"); }});
        record.add("third added");
    });
    // The third add waits for room while the second job waits in the queue.
    record.add("opening");
    first_may_end.open();
    adder.join();
    runner.finish();
    std::vector<std::string> const events = record.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], "opening") << "the third job was added while the queue was full";
    EXPECT_EQ(events[1], "first ends");
    EXPECT_NE(std::find(events.begin() + 2, events.end(), "third added"), events.end());
}

TEST(JobQueue, PushIntoAClosedFullQueueGivesUp) {
    Thread_Safe_Fixed_Queue<token_job> queue(2);
    queue.push(token_job{1, nullptr});
    queue.close();
    EXPECT_FALSE(queue.push(token_job{2, nullptr}));
    EXPECT_EQ(queue.size(), 1);
    token_job out;
    EXPECT_TRUE(queue.pop(out));
    EXPECT_EQ(out.id, 1);
    EXPECT_FALSE(queue.pop(out));
}

TEST(JobQueue, ClosedQueueDeliversItsJobsThenFalse) {
    Thread_Safe_Fixed_Queue<token_job> queue(4);
    for (int i = 1; i <= 3; ++i)
        queue.push(token_job{i, nullptr});
    queue.close();
    token_job out;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(queue.pop(out)) << "pop " << i;
        EXPECT_EQ(out.id, i);
    }
    EXPECT_FALSE(queue.pop(out));
    queue.reopen();
    queue.push(token_job{9, nullptr});
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out.id, 9);
}

TEST(JobQueue, FalsePopLeavesAnEmptyJobAndFreedSlotsKeepNothingAlive) {
    Thread_Safe_Fixed_Queue<token_job> queue(3);
    auto token = std::make_shared<int>(7);
    queue.push(token_job{1, token});
    queue.push(token_job{2, token});
    EXPECT_EQ(token.use_count(), 3);
    {
        token_job out;
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(out.token, token);
    }
    EXPECT_EQ(token.use_count(), 2) << "a popped slot still holds its job";
    queue.clear();
    EXPECT_EQ(token.use_count(), 1) << "a cleared slot still holds its job";
    EXPECT_EQ(queue.size(), 0);

    queue.close();
    token_job out{5, token};
    EXPECT_FALSE(queue.pop(out));
    EXPECT_EQ(out.id, 0);
    EXPECT_EQ(out.token, nullptr);
}

TEST(JobQueue, ClearedJobsNeverRunAndRunningJobsComplete) {
    auto const pool = Worker_Pool::create(1);
    runner_t runner(pool, 8);
    event_record record;
    gate running;
    gate may_end;
    runner.add_job(test_job{[&](int) {
        running.open();
        may_end.wait();
        record.add("job 0");
    }});
    running.wait();
    for (int i = 1; i <= 3; ++i)
        runner.add_job(test_job{[&, i](int) { record.add("job " + std::to_string(i)); }});
    runner.clear_jobs();
    may_end.open();
    runner.finish();
    EXPECT_EQ(record.events(), (std::vector<std::string>{"job 0"}));
}

TEST(JobQueue, RestartRegistersOnceSoTheNextAddRuns) {
    auto const pool = Worker_Pool::create(2);
    runner_t runner(pool, 4);
    std::atomic<int> done{0};
    runner.add_job(test_job{[&](int) { ++done; }});
    runner.finish();
    runner.restart();
    // Registering again here would wait for the runner itself to stop being current.
    runner.add_job(test_job{[&](int) { ++done; }});
    runner.add_job(test_job{[&](int) { ++done; }});
    runner.finish();
    EXPECT_EQ(done.load(), 3);
}

TEST(JobQueue, OwnerWaitingForRoomLearnsThatEveryWorkerFailed) {
    auto const pool = Worker_Pool::create(2);
    runner_t runner(pool, 3);
    int added = 0;
    bool thrown = false;
    try {
        for (; added < 20; ++added)
            runner.add_job(test_job{[](int) { VMK_RAISE_IN(ERR_WRITE_ERROR, "run", "disk full"); }});
    } catch (Exception const& e) {
        thrown = true;
        EXPECT_EQ(e.code(), ERR_WRITE_ERROR);
        EXPECT_TRUE(std::string(e.what()).ends_with(": disk full")) << e.what();
    }
    EXPECT_TRUE(thrown) << "twenty jobs were added without an error";
    EXPECT_LT(added, 20);
    EXPECT_TRUE(runner.finished());

    // The runner works again after restart; jobs left queued by the failed batch are the owner's to drop.
    runner.clear_jobs();
    runner.restart();
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i)
        runner.add_job(test_job{[&](int) { ++done; }});
    runner.finish();
    EXPECT_EQ(done.load(), 10);
}

TEST(JobQueue, RunnerDestroyedUnfinishedClosesItsQueueAndWaits) {
    auto const pool = Worker_Pool::create(3);
    std::atomic<int> done{0};
    {
        runner_t runner(pool, 4);
        for (int i = 0; i < 10; ++i)
            runner.add_job(test_job{[&](int) { ++done; }});
    }
    EXPECT_EQ(done.load(), 10);
    for (int i = 0; i < pool->get_num_workers(); ++i)
        EXPECT_EQ(pool->get_worker(i).get_action(), Worker::IDLE) << "worker " << i;

    // A stored error is discarded with the runner, and the pool takes the next runner.
    {
        runner_t failing(pool, 4);
        try {
            failing.add_job(test_job{[](int) { throw std::runtime_error("lost"); }});
        } catch (std::runtime_error const&) {
        }
    }
    for (int i = 0; i < pool->get_num_workers(); ++i)
        EXPECT_EQ(pool->get_worker(i).get_error().kind, job_error_t::NO_ERROR) << "worker " << i;
    runner_t next(pool, 4);
    next.add_job(test_job{[&](int) { ++done; }});
    next.finish();
    EXPECT_EQ(done.load(), 11);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool address_space_is_reserved = true;
#else
constexpr bool address_space_is_reserved = false;
#endif

long mapped_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long kib = 0;
    while (status >> key) {
        if (key == "VmSize:") {
            status >> kib;
            break;
        }
        status.ignore(1 << 16, '\n');
    }
    return kib * 1024;
}

TEST(WorkerPoolResources, FailedThreadCreationIsAResourceError) {
    if (address_space_is_reserved) GTEST_SKIP() << "the sanitizer reserves the address space";
    enum child_status { RESOURCE_ERROR = 0, OTHER_ERROR = 1, NO_ERROR = 2 };
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for a few thread stacks, not for 64 of them.
        rlimit const limit{rlim_t(mapped_bytes()) + (64l << 20), rlim_t(mapped_bytes()) + (64l << 20)};
        setrlimit(RLIMIT_AS, &limit);
        int status = NO_ERROR;
        try {
            Worker_Pool::create(64);
        } catch (boost::thread_resource_error const&) {
            status = RESOURCE_ERROR;
        } catch (...) {
            status = OTHER_ERROR;
        }
        std::fflush(nullptr);
        std::exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), RESOURCE_ERROR);
}

} // namespace
