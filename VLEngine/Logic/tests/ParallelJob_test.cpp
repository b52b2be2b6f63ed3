// The job runner's behaviours, one scenario a row. Meant for ThreadSanitizer as well (the runner's
// source and this file build apart from the rest of the engine); waits use latches and conditions.

#include "ParallelJob.hpp"

#include "test_support.hpp"

#include "applog/logger.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace parallel_job_test {

// The nice value of a thread of this process, field 19 of its stat file.
int nice_of(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field of the stat line is the thread's name in parentheses, which may itself hold
    // spaces or parentheses. Cutting after the last ')' and the space behind it leaves text that
    // starts at field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // Each read overwrites `field`, so after 17 reads, fields 3 to 19, it holds field 19.
    for (int i = 3; i <= 19; ++i)
        fields >> field;
    return std::stoi(field);
}

// The kernel's thread id, since that is what names the folders under /proc/self/task; a
// std::thread::id would not do there.
long own_tid() {
    return static_cast<long>(syscall(SYS_gettid));
}

// Counts the calls per worker index; at most `workers` indexes.
struct counting_work {
    // Atomics can be neither copied nor moved, so the vector gets its full size here and cannot
    // grow later.
    explicit counting_work(unsigned workers) : calls(workers) {}
    void operator()(unsigned index) {
        // `inside` is raised before the call is counted and lowered after it, so a value above 0
        // once run_ptr has returned means a worker is still in the work.
        inside.fetch_add(1);
        calls.at(index).fetch_add(1);
        inside.fetch_sub(1);
    }
    std::vector<std::atomic<int>> calls;
    std::atomic<int> inside{0};
    // The counters are read one after another, not as one snapshot; the sum is exact only when no
    // worker is inside.
    int total() const {
        int t = 0;
        for (auto const& c : calls)
            t += c.load();
        return t;
    }
};

struct throwing_work {
    void operator()(unsigned) { throw std::runtime_error("the work failed"); }
};

// Tells that it has started, then waits until its thread is interrupted.
struct blocking_work {
    // The latch has a single count and must not be counted down twice, so this work suits a runner
    // with one worker.
    std::latch started{1};
    boost::mutex mutex;
    boost::condition_variable never;
    void operator()(unsigned) {
        started.count_down();
        boost::unique_lock<boost::mutex> lock(mutex);
        // Nothing notifies `never`, and the loop absorbs spurious wakeups. The way out is the
        // exception boost throws from wait, an interruption point, when the thread is interrupted;
        // unwinding then releases the lock.
        for (;;)
            never.wait(lock);
    }
};

struct thread_work {
    // Plain fields, written on the worker and read by the test after run_ptr has returned; the
    // runner's own synchronisation has to order the two.
    long tid = 0;
    int nice = 0;
    void operator()(unsigned) {
        tid = own_tid();
        nice = nice_of(tid);
        APPLOG(applog::log_level::info) << "parallel job test: on the worker";
    }
};

struct scenario {
    char const* name;
    std::function<void()> run;
};

TEST(ParallelJob, Scenarios) {
    scenario const rows[] = {
        {"one worker runs each job once on worker 0 before run_ptr returns",
         [] {
             Logic::parallel_job job(1, "FACEREC");
             for (int i = 0; i < 3; ++i) {
                 auto work = boost::make_shared<counting_work>(1);
                 job.run_ptr(work);
                 EXPECT_EQ(work->calls[0].load(), 1) << "round " << i;
             }
         }},
        {"serials go 1, 2",
         [] {
             db_test::captured_log log;
             {
                 Logic::parallel_job job(1, "FACEREC");
                 job.run_ptr(boost::make_shared<counting_work>(1));
                 job.run_ptr(boost::make_shared<counting_work>(1));
             }
             auto const lines = log.sink->lines_with("parallel_job: job start ");
             // An ASSERT, because the lines below index the vector. It leaves only this row's
             // lambda, so the later rows still run.
             ASSERT_EQ(lines.size(), 2u);
             EXPECT_NE(lines[0].find("parallel_job: job start 1"), std::string::npos) << lines[0];
             EXPECT_NE(lines[1].find("parallel_job: job start 2"), std::string::npos) << lines[1];
             EXPECT_EQ(log.sink->lines_with("parallel_job: job done").size(), 2u);
         }},
        {"a failing job is logged and rethrown to the caller; the runner goes on",
         [] {
             db_test::captured_log log;
             Logic::parallel_job job(1, "FACEREC");
             try {
                 job.run_ptr(boost::make_shared<throwing_work>());
                 ADD_FAILURE() << "expected the work's exception from run_ptr";
             } catch (std::runtime_error const& e) {
                 EXPECT_STREQ(e.what(), "the work failed");
             }
             EXPECT_EQ(log.sink->lines_with("parallel_job exception: the work failed").size(), 1u);
             // The same runner takes this job, which shows that its only worker outlived the
             // exception.
             auto work = boost::make_shared<counting_work>(1);
             job.run_ptr(work);
             EXPECT_EQ(work->calls[0].load(), 1);
         }},
        {"destroying an idle runner interrupts every worker",
         [] {
             db_test::captured_log log;
             { Logic::parallel_job job(3, "FACEREC"); }
             EXPECT_EQ(log.sink->lines_with("parallel_job: thread interrupted").size(), 3u);
             EXPECT_EQ(log.sink->lines_with("parallel_job: missed interrupt").size(), 0u);
         }},
        {"with three workers a job is done once one has started it and none holds it",
         [] {
             Logic::parallel_job job(3, "FACEREC");
             for (int i = 0; i < 50; ++i) {
                 auto work = boost::make_shared<counting_work>(3);
                 job.run_ptr(work);
                 // The count may be anything from 1 to 3: a fast worker can finish the job before
                 // the others have picked it up.
                 EXPECT_GE(work->total(), 1) << "round " << i;
                 EXPECT_EQ(work->inside.load(), 0) << "round " << i;
                 for (auto const& c : work->calls)
                     EXPECT_LE(c.load(), 1) << "round " << i;
             }
         }},
        {"destroying the runner while another thread waits in run_ptr gives that thread a shutdown",
         [] {
             auto job = std::make_unique<Logic::parallel_job>(1, "FACEREC");
             auto work = boost::make_shared<blocking_work>();
             std::string caught;
             std::thread caller([&] {
                 try {
                     job->run_ptr(work);
                 } catch (std::runtime_error const& e) {
                     caught = e.what();
                 }
             });
             // Once the latch opens, the worker is inside the job and the caller has already read
             // `job`, so the reset below neither comes before run_ptr nor races with that read.
             work->started.wait();
             db_test::captured_log log;
             job.reset();
             // The join must come before `caught` is read, as the caller thread writes it.
             caller.join();
             EXPECT_EQ(caught, "parallel_job shutdown");
             EXPECT_EQ(log.sink->lines_with("parallel_job: thread interrupted").size(), 1u);
         }},
        {"the worker logs as FACEREC0 at nice 19; the caller keeps its own",
         [] {
             db_test::captured_log log;
             int const caller_nice = nice_of(own_tid());
             auto work = boost::make_shared<thread_work>();
             {
                 Logic::parallel_job job(1, "FACEREC");
                 job.run_ptr(work);
             }
             EXPECT_NE(work->tid, own_tid());
             EXPECT_EQ(work->nice, 19);
             EXPECT_EQ(nice_of(own_tid()), caller_nice);
             auto const lines = log.sink->lines_with("parallel job test: on the worker");
             ASSERT_EQ(lines.size(), 1u);
             EXPECT_NE(lines[0].find("FACEREC0"), std::string::npos) << lines[0];
         }},
        {"10,000 jobs on four workers: none lost, none run twice by a worker",
         [] {
             Logic::parallel_job job(4, "FACEREC");
             int lost = 0, twice = 0;
             for (int i = 0; i < 10000; ++i) {
                 auto work = boost::make_shared<counting_work>(4);
                 job.run_ptr(work);
                 // Calls of {1, 1, 0, 0} are fine: total 2, no slot above 1. {0, 0, 0, 0} counts
                 // as lost, and {2, 0, 0, 0} adds one to `twice`.
                 if (work->total() == 0) ++lost;
                 for (auto const& c : work->calls)
                     if (c.load() > 1) ++twice;
             }
             EXPECT_EQ(lost, 0);
             EXPECT_EQ(twice, 0);
         }},
    };
    for (auto const& r : rows) {
        // Adds the row's name to each failure reported while the row runs.
        SCOPED_TRACE(r.name);
        r.run();
    }
}

} // namespace parallel_job_test
