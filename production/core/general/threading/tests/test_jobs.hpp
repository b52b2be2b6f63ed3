#pragma once

// Jobs, gates and an event record shared by the worker pool and queue tests. Order is observed through
// gates and the record, never through time.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace threading_test {

// A job whose body is any callable; the default job is the empty job.
struct test_job {
    std::function<void(int worker_index)> body;
    void run(int worker_index) { body(worker_index); }
};

// Closed until opened; open stays open.
class gate {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Counts arrivals; wait returns once `expected` have arrived.
class counter {
  public:
    void arrive() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    void wait_for(int expected) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= expected; });
    }
    int value() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

class event_record {
  public:
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

} // namespace threading_test
