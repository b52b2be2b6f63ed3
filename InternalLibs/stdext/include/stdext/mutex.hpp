#pragma once

// Mutexes typed by what they protect, a condition that waits with a lock on one of them, and values that
// can only be reached by showing a held lock.
//
//     struct queue_tag;
//     boostx::mutex<queue_tag> m;
//     boostx::guarded<std::deque<int>, boostx::mutex<queue_tag>::scoped_lock> q;
//     boostx::mutex<queue_tag>::scoped_lock lock(m);
//     q(lock).push_back(1);

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/thread/lock_types.hpp>

namespace boostx {

// A plain, non-recursive mutex. The tag type only names what it protects.
template <class Tag> class mutex {
  public:
    using scoped_lock = boost::unique_lock<mutex>;

    mutex() = default;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock() { m_.lock(); }
    bool try_lock() { return m_.try_lock(); }
    void unlock() { m_.unlock(); }

  private:
    std::mutex m_;
};

// A mutex under which no other lock is taken.
template <class Tag> class leaf_mutex : public mutex<Tag> {
  public:
    using scoped_lock = boost::unique_lock<leaf_mutex>;
};

// A condition variable that waits with any held lock on such a mutex; a wake-up may be spurious.
template <class Tag> class condition {
  public:
    condition() = default;
    condition(const condition&) = delete;
    condition& operator=(const condition&) = delete;

    template <class Lock> void wait(Lock& lock) { cv_.wait(lock); }
    template <class Lock, class Pred> void wait(Lock& lock, Pred pred) { cv_.wait(lock, std::move(pred)); }
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

  private:
    std::condition_variable_any cv_;
};

// A value of type T reached only by presenting a held lock of its mutex (a separate member beside it).
template <class T, class Lock> class guarded {
  public:
    guarded() = default;
    explicit guarded(T v) : value_(std::move(v)) {}

    T& operator()(const Lock& lock) {
        assert(lock);
        return value_;
    }
    const T& operator()(const Lock& lock) const {
        assert(lock);
        return value_;
    }

  private:
    T value_{};
};

} // namespace boostx
