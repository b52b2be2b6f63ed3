#pragma once
// A blocking first-in first-out queue between threads that can be stopped: once stopped, every push and
// pop throws synced_queue::shutdown at once and whatever was queued is dropped. The folder monitor
// fills one; the library worker drains it.

#include "stdext/mutex.hpp"

#include <cstddef>
#include <deque>
#include <exception>
#include <utility>

struct synced_queue_tag;

template <class T, class Container = std::deque<T>> class synced_queue {
  public:
    struct shutdown : std::exception {
        char const* what() const noexcept override { return "synced_queue shutdown"; }
    };

    synced_queue() = default;
    synced_queue(synced_queue const&) = delete;
    synced_queue& operator=(synced_queue const&) = delete;

    // Throws shutdown once stopped.
    void push(T item) {
        lock_type lock(mutex_);
        if (stopped_) throw shutdown();
        bool const was_empty = items_.empty();
        items_.push_back(std::move(item));
        if (was_empty) cond_.notify_one();
    }

    // Waits for an item and takes it; `now_empty` tells whether it was the last one. Throws shutdown
    // once stopped, even with items queued.
    T pop(bool& now_empty) {
        lock_type lock(mutex_);
        for (;;) {
            if (stopped_) throw shutdown();
            if (!items_.empty()) {
                T front = std::move(items_.front());
                items_.pop_front();
                now_empty = items_.empty();
                return front;
            }
            cond_.wait(lock);
        }
    }

    std::size_t size() const {
        lock_type lock(mutex_);
        return items_.size();
    }

    bool empty() const {
        lock_type lock(mutex_);
        return items_.empty();
    }

    // Wakes every waiter and drops the queued items.
    void stop() {
        lock_type lock(mutex_);
        stopped_ = true;
        items_.clear();
        cond_.notify_all();
    }

  private:
    using mutex_type = boostx::leaf_mutex<synced_queue_tag>;
    using lock_type = typename mutex_type::scoped_lock;

    mutable mutex_type mutex_;
    boostx::condition<synced_queue_tag> cond_;
    Container items_;
    bool stopped_ = false;
};
