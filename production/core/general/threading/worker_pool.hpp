#pragma once

// The face library's fixed set of long-lived worker threads and the interface through which they take
// work.
//
// A Worker_Pool owns n Workers, one thread each, created once and reused for every batch. Work reaches the
// pool through a job runner (a class derived from Abstract_Job_Runner) that hands out one job at a time to
// whichever worker asks. One runner at a time is current; every worker pulls jobs from it until it has
// none left, then goes idle. A second runner's registration waits until the first one is finished.
//
// Errors: a job's Exception or standard exception is caught on its worker and stored there; the worker
// then leaves the runner. The runner's owner receives it at its next start (every add_job) or finish:
// the runner is finished, every worker is idle with its error reset, and the first stored error in worker
// index order is thrown again: an Exception with the stored code, error name "m_code", function
// "rethrow" and the stored message as detail, or a std::runtime_error with the stored text. Anything else
// thrown by a job is an ERR_FATAL raised in run_single_job and comes back the same way.
//
// When every worker has left a runner after errors, the last one to leave closes the runner's jobs, so
// that an owner waiting for room in a full queue is released and learns of the error.
//
// Lock order: the pool lock before a worker's state lock; a worker's error lock is never held with
// another lock of this file. No lock is held while a job runs.

#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "core/types/array.hpp"

class Abstract_Job_Runner;
class Worker_Pool;

// The last error a worker caught while running a job, copied by value.
struct job_error_t {
    enum kind_t {
        LIBRARY_EXCEPTION = 0, // an Exception of the face library
        STANDARD_EXCEPTION = 1,
        NO_ERROR = 2,
    };
    int kind = NO_ERROR;
    std::string text; // the whole message; empty for no error
    int code = 0;     // the Exception's code; 1 for a standard exception; 0 for no error
};

// One thread of a pool; lives only inside the pool's array.
class Worker {
  public:
    enum action_t {
        STOPPED = 0,      // no running loop; only now may the worker be destroyed
        IDLE = 1,         // waits for a new action
        RUN = 2,          // runs the runner's jobs
        LEAVE_RUNNER = 3, // becomes idle
        QUIT = 4,         // leaves its loop
    };

    Worker() = default;
    Worker(Worker const&) = delete;
    Worker& operator=(Worker const&) = delete;
    // A worker whose thread never started goes quietly; one whose loop still runs is an ERR_FATAL.
    ~Worker();

    int get_index() const { return index_; }
    int get_action() const;
    job_error_t get_error() const;

  private:
    friend class Worker_Pool;

    // Sets the index, makes the worker idle and only then starts its thread. A failed thread creation
    // propagates as boost::thread_resource_error.
    void start(int index, Worker_Pool* pool);
    void do_work();
    void run_single_job(Abstract_Job_Runner* runner);
    void store_error(job_error_t error);

    int index_ = -1;
    boost::thread thread_;
    bool thread_started_ = false;
    mutable boost::mutex state_lock_; // guards runner_ and action_
    mutable boost::mutex error_lock_; // guards error_
    boost::condition_variable wake_;  // an idle worker waits here for a new action
    boost::condition_variable idle_;  // notified each time the worker sees itself idle
    Abstract_Job_Runner* runner_ = nullptr;
    int action_ = STOPPED;
    job_error_t error_;
    Worker_Pool* pool_ = nullptr;
};

class Worker_Pool {
  public:
    // n workers (at least 1; ERR_UNSUPPORTED_USE otherwise), all running and idle on return. A failed
    // thread creation destroys the pool and propagates as boost::thread_resource_error.
    static boost::shared_ptr<Worker_Pool> create(int n);

    Worker_Pool(Worker_Pool const&) = delete;
    Worker_Pool& operator=(Worker_Pool const&) = delete;
    // Tells every worker to quit and joins its thread.
    ~Worker_Pool();

    int get_num_workers() const { return workers_.size(); }
    Worker const& get_worker(int index) const { return workers_[index]; }

    // Waits until no runner is current, then makes this one current and sets every worker running it.
    void add_job_runner(Abstract_Job_Runner* runner);
    // Waits until every worker is idle, finishes and clears the current runner.
    void wait_until_idle();
    // Throws the first stored worker error, if any, after finishing the current runner and resetting the
    // workers.
    void rethrow();

  private:
    friend class Worker;
    friend class Abstract_Job_Runner;

    explicit Worker_Pool(int n);

    // Called by a worker that leaves runner, before it becomes idle.
    void leave_runner(Abstract_Job_Runner* runner, bool failed);
    // Resets every worker's error without throwing it.
    void discard_errors();

    boost::mutex pool_lock_; // guards current_runner_
    boost::condition_variable runner_free_;
    Array<Worker> workers_;
    Abstract_Job_Runner* current_runner_ = nullptr;
    // Workers that have not yet left the current runner, and whether one of them left after an error.
    std::atomic<int> workers_on_runner_{0};
    std::atomic<bool> runner_failed_{false};
};

// Base of every job runner. The owner thread adds jobs (each add calls start), then calls finish, the
// barrier of a batch; restart makes a finished runner ready for the next batch.
class Abstract_Job_Runner {
  public:
    explicit Abstract_Job_Runner(boost::shared_ptr<Worker_Pool> pool);
    Abstract_Job_Runner(Abstract_Job_Runner const&) = delete;
    Abstract_Job_Runner& operator=(Abstract_Job_Runner const&) = delete;
    // A runner that was started and not finished waits for the workers. A derived runner that owns its
    // jobs closes them first, from its own destructor.
    virtual ~Abstract_Job_Runner();

    // Ends the current batch and makes the runner ready for the next one.
    virtual void restart() = 0;
    // On a worker thread: takes the next job, runs it with the worker's index and returns true; returns
    // false when there is no job and none will come.
    virtual bool run_next_job(int worker_index) = 0;
    // No job is added until restart; wakes every worker waiting for a job.
    virtual void close_jobs() = 0;

    // Registers the runner on the first call; always checks for worker errors.
    void start();
    // Once only: closes the jobs, waits for the workers, checks for worker errors.
    void finish();

    bool started() const { return started_; }
    bool finished() const { return finished_; }
    boost::shared_ptr<Worker_Pool> const& pool() const { return pool_; }

  protected:
    // For the destructor of a derived runner whose jobs are still open: closes them, waits for the
    // workers and discards a stored error, since a destructor does not throw. Call it while the jobs
    // still exist.
    void finish_in_destructor();

    boost::shared_ptr<Worker_Pool> pool_;
    bool started_ = false;
    bool finished_ = false;
};
