// The face library's worker pool beside boost::asio::thread_pool, both on 4 threads created once: a
// batch of 1,000 empty jobs, and a batch of 64 jobs of about 50 microseconds each. A batch ends when its
// last job has run (the runner's finish; a latch for the thread pool).

#include <atomic>
#include <chrono>
#include <latch>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/general/threading/queued_job_runner.hpp"

namespace {

// Times batches of jobs on two thread pools of equal size. Each template creates its pool before
// the loop, so thread start-up is not measured, then posts a whole batch and waits for it in every
// pass. The same job bodies go to both sides.
constexpr int thread_count = 4;
constexpr int empty_batch = 1000;
constexpr int busy_batch = 64;
// With 64 jobs on 4 threads a batch needs at least 16 x 50 = 800 microseconds; the rest is
// overhead.
constexpr auto busy_time = std::chrono::microseconds(50);
constexpr int queue_capacity = 64;

// Polls the clock instead of sleeping, so a job keeps its thread occupied.
void spin(std::chrono::microseconds duration) {
    auto const end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
    }
}

struct empty_job {
    // A pointer, so that every copy of the job adds to the same counter.
    std::atomic<int>* done = nullptr;
    void run(int) { done->fetch_add(1, std::memory_order_relaxed); }
};

struct busy_job {
    void run(int) { spin(busy_time); }
};

template <class Job> void run_worker_pool(benchmark::State& state, int jobs, Job const& job) {
    auto const pool = Worker_Pool::create(thread_count);
    Fixed_Queue_Job_Runner<Job> runner(pool, queue_capacity);
    bool first = true;
    for (auto _ : state) {
        // The runner is reused between batches: after finish it is restarted before taking more
        // jobs, while a new one needs no restart.
        if (!first) runner.restart();
        first = false;
        for (int i = 0; i < jobs; ++i)
            runner.add_job(job);
        runner.finish();
    }
    state.SetItemsProcessed(state.iterations() * jobs);
}

template <class Body> void run_thread_pool(benchmark::State& state, int jobs, Body body) {
    boost::asio::thread_pool pool(thread_count);
    for (auto _ : state) {
        // A latch cannot be reset, so each batch has its own.
        std::latch done(jobs);
        for (int i = 0; i < jobs; ++i)
            boost::asio::post(pool, [&] {
                body();
                done.count_down();
            });
        // The posted lambdas refer to body and done by reference, so the pass must not end before
        // all have counted down.
        done.wait();
    }
    pool.join();
    state.SetItemsProcessed(state.iterations() * jobs);
}

void BM_worker_pool_empty_jobs(benchmark::State& state) {
    std::atomic<int> done{0};
    run_worker_pool(state, empty_batch, empty_job{&done});
}

void BM_thread_pool_empty_jobs(benchmark::State& state) {
    std::atomic<int> done{0};
    run_thread_pool(state, empty_batch, [&] { done.fetch_add(1, std::memory_order_relaxed); });
}

void BM_worker_pool_50us_jobs(benchmark::State& state) {
    run_worker_pool(state, busy_batch, busy_job{});
}

void BM_thread_pool_50us_jobs(benchmark::State& state) {
    run_thread_pool(state, busy_batch, [] { spin(busy_time); });
}

// Wall-clock time is used because the jobs run on other threads, whose work the calling thread's
// CPU time would miss.
BENCHMARK(BM_worker_pool_empty_jobs)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_thread_pool_empty_jobs)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_worker_pool_50us_jobs)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_thread_pool_50us_jobs)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("1,000 empty jobs", "BM_worker_pool_empty_jobs", "BM_thread_pool_empty_jobs", "time", "");
VL_BENCH_ROW("64 jobs of 50 us", "BM_worker_pool_50us_jobs", "BM_thread_pool_50us_jobs", "time", "");

BENCHMARK_MAIN();
