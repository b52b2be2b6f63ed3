#pragma once

// A bounded, thread-safe first-in-first-out queue of jobs, the road from a runner's owner to the pool's
// workers. T is copyable and default-constructible; a default T is an empty job, which free slots hold so
// that the queue keeps nothing alive that it no longer hands out.
//
// Thread_Safe_Fixed_Queue is a ring of `capacity` slots that holds at most capacity - 1 jobs (a capacity of
// 16 queues 15). push waits while the queue is full; pop waits while it is empty and open. close does not
// drop queued jobs: pop hands them out until the queue is empty and only then returns false. A push that
// finds the queue closed and full gives up without queuing and returns false: a closed queue is drained by
// no one once every worker has left, and the pusher must not wait for room that never comes.

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "core/general/exception.hpp"
#include "core/types/array.hpp"

template <class T> class Thread_Safe_Queue_Interface {
  public:
    virtual ~Thread_Safe_Queue_Interface() = default;
    // True when the job is queued; false when the queue is closed and full.
    virtual bool push(T const& job) = 0;
    // Resets job to an empty job, then fills it; false when the queue is closed and empty.
    virtual bool pop(T& job) = 0;
    // Drops every queued job; wakes nobody.
    virtual void clear() = 0;
    // Wakes every waiting popper (and pusher), which then sees the closed state.
    virtual void close() = 0;
    virtual void reopen() = 0;
};

template <class T> class Thread_Safe_Fixed_Queue : public Thread_Safe_Queue_Interface<T> {
  public:
    // capacity below 1 is ERR_UNSUPPORTED_USE. A capacity of 1 never accepts a job.
    explicit Thread_Safe_Fixed_Queue(int capacity) : capacity(capacity) {
        if (capacity < 1) VMK_RAISE(ERR_UNSUPPORTED_USE, "A job queue needs at least one slot.");
        slots = Array<T>(capacity);
    }

    bool push(T const& job) override {
        boost::unique_lock<boost::mutex> lock(mutex);
        while (is_full()) {
            if (closed) return false;
            not_full.wait(lock);
        }
        tail = (tail + 1) % capacity;
        slots[tail] = job;
        ++count;
        not_empty.notify_one();
        return true;
    }

    bool pop(T& job) override {
        job = T();
        boost::unique_lock<boost::mutex> lock(mutex);
        while (count == 0) {
            if (closed) return false;
            not_empty.wait(lock);
        }
        head = (head + 1) % capacity;
        job = slots[head];
        slots[head] = T();
        --count;
        not_full.notify_one();
        return true;
    }

    void clear() override {
        boost::lock_guard<boost::mutex> lock(mutex);
        tail = 0;
        head = 0;
        count = 0;
        for (T& slot : slots)
            slot = T();
    }

    void close() override {
        boost::lock_guard<boost::mutex> lock(mutex);
        closed = true;
        not_empty.notify_all();
        not_full.notify_all();
    }

    void reopen() override {
        boost::lock_guard<boost::mutex> lock(mutex);
        closed = false;
        not_empty.notify_all();
    }

    int size() const {
        boost::lock_guard<boost::mutex> lock(mutex);
        return count;
    }

  private:
    bool is_full() const { return (tail + 1) % capacity == head; }

    int capacity;
    Array<T> slots;
    int tail = 0; // the slot last written
    int head = 0; // the slot last read
    int count = 0;
    mutable boost::mutex mutex;
    boost::condition_variable not_empty;
    boost::condition_variable not_full;
    bool closed = false;
};
