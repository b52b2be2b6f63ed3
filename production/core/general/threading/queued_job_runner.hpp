#pragma once

// Job runners over a queue: the owner adds jobs (add_job pushes, waiting while the queue is full, then
// starts the runner, which registers it on first use and reports a worker's error), the workers pop and
// run them (T::run(int worker_index)), and finish closes the queue and waits until it is drained.
//
// After an error has been reported the runner is finished; restart makes it usable again. When every
// worker has left after errors while the owner waits for room, the queue is closed for it: that push gives
// up and the start that follows throws the error.
//
// A runner destroyed while started and not finished closes its queue, waits for the workers and discards
// a stored error (a destructor does not throw).

#include <utility>

#include "core/general/threading/thread_safe_queue.hpp"
#include "core/general/threading/worker_pool.hpp"

template <class T> class Queued_Job_Runner : public Abstract_Job_Runner {
  public:
    // queue is not owned and outlives the runner.
    Queued_Job_Runner(boost::shared_ptr<Worker_Pool> pool, Thread_Safe_Queue_Interface<T>* queue)
        : Abstract_Job_Runner(std::move(pool)), queue_(queue) {}
    ~Queued_Job_Runner() override { finish_in_destructor(); }

    // Finishes (throwing a stored error), reopens the queue and registers the runner again, so that the
    // next add_job does not register it a second time.
    void restart() override {
        finish();
        queue_->reopen();
        finished_ = false;
        pool_->add_job_runner(this);
        started_ = true;
    }

    bool run_next_job(int worker_index) override {
        T job;
        if (!queue_->pop(job)) return false;
        job.run(worker_index);
        return true;
    }

    void close_jobs() override { queue_->close(); }

    virtual void add_job(T const& job) {
        push_job(job);
        start();
    }

    // add_job's first step alone, for an owner that recovers from a reported error itself and must know
    // whether its job is queued: false when the queue was closed and full (every worker had left after
    // errors), in which case start throws.
    bool push_job(T const& job) { return queue_->push(job); }

    virtual void clear_jobs() { queue_->clear(); }

  protected:
    Thread_Safe_Queue_Interface<T>* queue_;
};

template <class T> class Fixed_Queue_Job_Runner : public Queued_Job_Runner<T> {
  public:
    Fixed_Queue_Job_Runner(boost::shared_ptr<Worker_Pool> pool, int capacity)
        : Queued_Job_Runner<T>(std::move(pool), nullptr), fixed_queue_(capacity) {
        this->queue_ = &fixed_queue_;
    }
    // Closes the jobs here, while the queue still exists.
    ~Fixed_Queue_Job_Runner() override { this->finish_in_destructor(); }

    Thread_Safe_Fixed_Queue<T> const& queue() const { return fixed_queue_; }

  private:
    Thread_Safe_Fixed_Queue<T> fixed_queue_;
};
