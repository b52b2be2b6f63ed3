// The worker pool: creation, batches and their barrier, two runners on one pool, errors brought back to
// the owner's thread, restart, and the joining of every thread.

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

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

// Drives the worker pool through runners: the owner's thread adds jobs, pool threads run them, and
// finish is the barrier after which the results are read. Failures are provoked either by jobs
// that throw or by failing_runner, which throws from run_next_job itself. add_until_thrown keeps
// adding a failing job until its error surfaces on the owner's thread, and
// expect_all_idle_without_error then checks that the workers were reset. Gates, counters and the
// event record set or observe the order of events, so nothing depends on sleeping.
void expect_all_idle_without_error(Worker_Pool const& pool) {
    for (int i = 0; i < pool.get_num_workers(); ++i) {
        EXPECT_EQ(pool.get_worker(i).get_action(), Worker::IDLE) << "worker " << i;
        job_error_t const error = pool.get_worker(i).get_error();
        EXPECT_EQ(error.kind, job_error_t::NO_ERROR) << "worker " << i << " keeps " << error.text;
        EXPECT_EQ(error.code, 0) << "worker " << i;
        EXPECT_EQ(error.text, "") << "worker " << i;
    }
}

// Called both from jobs and directly by a test, so that the two messages carry the same function
// and line number and can be compared as whole strings.
void raise_io_error() {
    VMK_RAISE(ERR_IO_ERROR, "job could not read its input");
}

// Adds failing jobs until the owner is told of an error; returns what it was told. Each add either
// queues the job or, once every worker has left, gives up; the loop ends because a failed worker's error
// is stored in finite time.
template <class Error> Error add_until_thrown(runner_t& runner, test_job const& job) {
    for (;;) {
        try {
            // The error may surface on a later add than the one that queued the failing job, hence
            // the loop. An exception of a type other than Error leaves the function and fails the
            // test.
            runner.add_job(job);
        } catch (Error const& e) {
            return e;
        }
    }
}

TEST(WorkerPool, CreateStartsIdleWorkersInIndexOrder) {
    auto const pool = Worker_Pool::create(3);
    ASSERT_EQ(pool->get_num_workers(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pool->get_worker(i).get_index(), i);
    expect_all_idle_without_error(*pool);
}

TEST(WorkerPool, CreateRefusesAnEmptyPool) {
    for (int n : {0, -1}) {
        try {
            Worker_Pool::create(n);
            // Reached only when create returned a pool; the loop still goes on to the next count.
            ADD_FAILURE() << "create(" << n << ") gave a pool";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), ERR_UNSUPPORTED_USE) << "create(" << n << ")";
        }
    }
}

TEST(WorkerPool, FinishReturnsAfterTheLastJobAndOnlyOnce) {
    auto const pool = Worker_Pool::create(3);
    // A queue of capacity 4 holds three waiting jobs, so with three workers the 50 adds also
    // exercise waiting for room.
    runner_t runner(pool, 4);
    std::atomic<int> done{0};
    int const jobs = 50;
    for (int i = 0; i < jobs; ++i)
        runner.add_job(test_job{[&](int) { ++done; }});
    runner.finish();
    EXPECT_EQ(done.load(), jobs);
    EXPECT_TRUE(runner.finished());
    // A second finish must return at once, without running anything or waiting for a batch that is
    // already over.
    runner.finish();
    EXPECT_EQ(done.load(), jobs);
    expect_all_idle_without_error(*pool);
}

TEST(WorkerPool, JobsSeeTheIndexOfTheWorkerThatRunsThem) {
    int const n = 4;
    auto const pool = Worker_Pool::create(n);
    // Capacity n + 1 leaves room for all n jobs, so adding them never has to wait for a worker.
    runner_t runner(pool, n + 1);
    // Every job waits until all n have started, so each runs on its own worker.
    counter arrived;
    std::mutex mutex;
    std::vector<int> seen;
    for (int i = 0; i < n; ++i)
        runner.add_job(test_job{[&](int worker) {
            {
                // The inner block releases the mutex before the job waits. A job that kept it
                // while waiting would block the others from recording their index and arriving,
                // and none would ever go on.
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(worker);
            }
            arrived.arrive();
            arrived.wait_for(n);
        }});
    runner.finish();
    // The workers record themselves in any order, so the indices are sorted first. No lock is
    // needed, since finish has already waited for the jobs.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

TEST(WorkerPool, SecondRunnerWaitsUntilTheFirstIsFinished) {
    auto const pool = Worker_Pool::create(2);
    event_record record;
    gate first_may_run;
    gate second_owner_started;

    runner_t first(pool, 8);
    // This job is added before the second owner's thread exists, so the first runner is the one
    // registered with the pool when the second tries to start.
    first.add_job(test_job{[&](int) {
        first_may_run.wait();
        record.add("first job 0");
    }});

    std::thread second_owner([&] {
        runner_t second(pool, 8);
        // Opened before the first add, because that add can block until the first runner is
        // finished.
        second_owner_started.open();
        for (int i = 0; i < 3; ++i)
            second.add_job(test_job{[&, i](int) { record.add("second job " + std::to_string(i)); }});
        second.finish();
    });
    second_owner_started.wait();
    // These jobs join the first runner while the second owner may already be waiting for the pool,
    // and must still run before the second's jobs.
    for (int i = 1; i < 4; ++i)
        first.add_job(test_job{[&, i](int) { record.add("first job " + std::to_string(i)); }});
    first_may_run.open();
    first.finish();
    record.add("first finished");
    second_owner.join();

    std::vector<std::string> const events = record.events();
    // Four jobs of the first runner, three of the second and the "first finished" mark make 8
    // events.
    ASSERT_EQ(events.size(), 8u);
    int first_jobs_seen = 0;
    for (std::string const& e : events) {
        // The "first finished" mark does not match this prefix. Its position is left unchecked,
        // since the pool may start the second runner's jobs before this thread records it.
        if (e.starts_with("first job")) ++first_jobs_seen;
        if (e.starts_with("second job")) {
            EXPECT_EQ(first_jobs_seen, 4) << e << " ran before every job of the first runner";
        }
    }
}

TEST(WorkerPool, LibraryExceptionReachesTheOwnerAndResetsTheWorkers) {
    auto const pool = Worker_Pool::create(4);
    runner_t runner(pool, 8);
    // Keeps the message of the same error raised directly, as the reference for the text that
    // comes back from a worker.
    std::string job_message;
    try {
        raise_io_error();
    } catch (Exception const& e) {
        job_message = e.what();
    }

    Exception const e = add_until_thrown<Exception>(runner, test_job{[](int) { raise_io_error(); }});
    EXPECT_EQ(e.code(), ERR_IO_ERROR);
    std::string const message = e.what();
    // The error is raised anew on the owner's thread, so the message opens with the name and
    // function of that second raise. The code is still 5, ERR_IO_ERROR, and the job's own message
    // follows as the detail.
    EXPECT_TRUE(message.starts_with("error 'm_code' (code=5) occured in function rethrow() at ")) << message;
    EXPECT_TRUE(message.ends_with(": " + job_message)) << message << "\ndoes not end with\n" << job_message;
    EXPECT_TRUE(runner.finished());
    expect_all_idle_without_error(*pool);

    // The runner is usable again after restart; jobs left queued by the failed batch are the owner's to
    // drop.
    runner.clear_jobs();
    // Failing jobs still in the queue would run in the new batch and raise their error again, so
    // the clearing has to come first.
    runner.restart();
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i)
        runner.add_job(test_job{[&](int) { ++done; }});
    runner.finish();
    EXPECT_EQ(done.load(), 10);
}

TEST(WorkerPool, StandardExceptionArrivesAsRuntimeErrorWithItsText) {
    // Derived from logic_error, which is unrelated to runtime_error, so catching the latter shows
    // that the owner receives a new exception carrying the job's text.
    struct job_failure : std::logic_error {
        using std::logic_error::logic_error;
    };
    auto const pool = Worker_Pool::create(2);
    runner_t runner(pool, 4);
    std::runtime_error const e = add_until_thrown<std::runtime_error>(
        runner, test_job{[](int) { throw job_failure("no such face"); }});
    EXPECT_EQ(typeid(e), typeid(std::runtime_error));
    EXPECT_STREQ(e.what(), "no such face");
    expect_all_idle_without_error(*pool);
}

// Fails on the listed workers, runs nothing on the others.
class failing_runner : public Abstract_Job_Runner {
  public:
    failing_runner(boost::shared_ptr<Worker_Pool> pool, std::vector<int> failing)
        : Abstract_Job_Runner(std::move(pool)), failing_(std::move(failing)) {}
    void restart() override {}
    bool run_next_job(int worker_index) override {
        for (int w : failing_)
            if (w == worker_index)
                VMK_RAISE_IN(ERR_READ_ERROR, "run_next_job", ("worker " + std::to_string(w)).c_str());
        // False tells the worker that this runner has nothing more for it, so workers not listed
        // leave without an error.
        return false;
    }
    void close_jobs() override {}

  private:
    std::vector<int> failing_;
};

TEST(WorkerPool, OnlyTheLowestFailingWorkerIndexIsThrown) {
    auto const pool = Worker_Pool::create(4);
    // Worker 3 is listed before worker 1, and expecting worker 1 shows that the choice goes by
    // worker index and not by the order of this list.
    failing_runner runner(pool, {3, 1});
    // Whether start already sees an error or not, the error thrown is taken once every worker is idle.
    try {
        runner.start();
        runner.finish();
        ADD_FAILURE() << "no error reached the owner";
    } catch (Exception const& e) {
        EXPECT_EQ(e.code(), ERR_READ_ERROR);
        EXPECT_TRUE(std::string(e.what()).ends_with(": worker 1")) << e.what();
    }
    expect_all_idle_without_error(*pool);
}

TEST(WorkerPool, JobThrowingAnythingElseIsFatalOnTheOwnersThread) {
    auto const pool = Worker_Pool::create(2);
    runner_t runner(pool, 4);
    testing::internal::CaptureStderr();
    // An int carries no message, so the owner gets a fixed text under ERR_FATAL, naming the pool
    // function run_single_job() as its origin.
    Exception const e = add_until_thrown<Exception>(runner, test_job{[](int) { throw 42; }});
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.code(), ERR_FATAL);
    EXPECT_NE(std::string(e.what()).find("Caught unkown exception in worker."), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("run_single_job()"), std::string::npos) << e.what();
    EXPECT_TRUE(err.starts_with("FATAL: ")) << err;
    EXPECT_NE(err.find("Caught unkown exception in worker."), std::string::npos) << err;
    expect_all_idle_without_error(*pool);
}

TEST(WorkerPool, RestartAfterFinishRunsNewJobs) {
    auto const pool = Worker_Pool::create(3);
    runner_t runner(pool, 4);
    std::atomic<int> done{0};
    for (int batch = 1; batch <= 3; ++batch) {
        // The first batch registers the runner through its first add_job. Later ones need restart,
        // because finish closed the queue and left the runner finished.
        if (batch > 1) runner.restart();
        EXPECT_FALSE(runner.finished());
        for (int i = 0; i < 7; ++i)
            runner.add_job(test_job{[&](int) { ++done; }});
        runner.finish();
        // The counter is never reset, so the totals are 7, 14 and 21.
        EXPECT_EQ(done.load(), 7 * batch) << "after batch " << batch;
    }
}

std::atomic<int> threads_ended{0};
// Counts a thread's end from the destructor of its thread-local object. Only threads that set
// touched are counted, which leaves out the thread running the test.
struct end_of_thread {
    bool touched = false;
    ~end_of_thread() {
        if (touched) ++threads_ended;
    }
};
thread_local end_of_thread this_thread_end;

TEST(WorkerPool, DestroyingTheLastPointerJoinsEveryThread) {
    int const n = 3;
    threads_ended = 0;
    auto pool = Worker_Pool::create(n);
    {
        // The runner is given the pool's shared pointer, so this block must end before
        // pool.reset() for that to drop the last one.
        runner_t runner(pool, n + 1);
        counter arrived;
        for (int i = 0; i < n; ++i)
            runner.add_job(test_job{[&](int) {
                this_thread_end.touched = true;
                arrived.arrive();
                // Holding each job until all n have arrived puts one on every worker, so each
                // thread has touched its own object.
                arrived.wait_for(n);
            }});
        runner.finish();
    }
    // Finishing and destroying a runner must leave the pool's threads alive; they end only with
    // the pool.
    EXPECT_EQ(threads_ended.load(), 0);
    pool.reset();
    // A thread's thread-local objects are destroyed before its join returns.
    EXPECT_EQ(threads_ended.load(), n);
}

} // namespace
