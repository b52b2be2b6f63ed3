#pragma once
// Runs one job at a time on a fixed set of worker threads, while the caller waits. Each worker calls the
// job once with its own index; the job counts as done once some worker has started it and none holds it
// any more, so a worker that had not yet taken it never runs it.
//
//     Logic::parallel_job job(1, "FACEREC");      // one worker, thread FACEREC0, at lowered priority
//     auto work = boost::make_shared<load_people>(...);
//     job.run_ptr(work);                          // returns when the work has run; then read `work`
//
// A failure of the work is logged by the worker ("parallel_job exception: " and its text) and kept with
// the job; run_ptr throws it once no worker holds the job, so that the caller never finishes a half-run
// work as if it had run. The caller's waits are interruption points; a runner destroyed while a caller
// waits gives that caller std::runtime_error "parallel_job shutdown".

#include "stdext/mutex.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace Logic {

class parallel_job {
  public:
    class handler_base {
      public:
        virtual ~handler_base() = default;
        virtual void operator()(std::uint32_t index) = 0;

      private:
        friend class parallel_job;
        std::exception_ptr failure_; // the first failure of the work; under the job mutex
    };

    // Adapts a work object with operator()(unsigned) to a job; the work object is shared, not copied.
    template <class Work> class handler_ptr : public handler_base {
      public:
        explicit handler_ptr(boost::shared_ptr<Work> work) : work_(std::move(work)) {}
        void operator()(std::uint32_t index) override { (*work_)(index); }

      private:
        boost::shared_ptr<Work> work_;
    };

    // Starts the workers at once, named `name` followed by the index. When a later worker cannot be
    // started, those already started are stopped and joined before the constructor fails.
    parallel_job(unsigned worker_count, char const* name);
    ~parallel_job();
    parallel_job(parallel_job const&) = delete;
    parallel_job& operator=(parallel_job const&) = delete;

    template <class Work> void run_ptr(boost::shared_ptr<Work> const& work) {
        boost::shared_ptr<handler_base> job(new handler_ptr<Work>(work));
        run(std::move(job));
    }

  private:
    class thread_method_fn {
      public:
        thread_method_fn(parallel_job& job, std::string thread_name, std::uint32_t index)
            : job_(job), thread_name_(std::move(thread_name)), index_(index) {}
        void operator()();

      private:
        parallel_job& job_;
        std::string thread_name_;
        std::uint32_t index_;
    };

    void run(boost::shared_ptr<handler_base> job);
    void worker_loop(std::uint32_t index);
    void stop();

    boost::thread_group m_workers;
    bool m_stop = false;
    boostx::mutex<parallel_job> m_mutex;
    // Boost's condition, so that every wait is an interruption point of the waiting thread.
    boost::condition_variable_any m_condition;
    boost::shared_ptr<handler_base> m_job;
    std::uint32_t m_serial = 0;
    std::uint32_t m_started = 0;
    std::uint32_t m_worker_count;
    // Callers inside run_ptr; the destructor waits for them to leave before the members go.
    unsigned m_callers = 0;
};

} // namespace Logic
