#pragma once
// A process-wide counter of handles: next() returns the current number and then increments it, under
// the counter's own mutex, so every handle it gives is unique for the life of the process.

#include "stdext/mutex.hpp"

namespace Logic {

template <class T> class serially_numbered_handle {
  public:
    explicit serially_numbered_handle(T first) : value_(first) {}
    serially_numbered_handle(serially_numbered_handle const&) = delete;
    serially_numbered_handle& operator=(serially_numbered_handle const&) = delete;

    T next() {
        typename mutex_type::scoped_lock lock(mutex_);
        return value_++;
    }

  private:
    using mutex_type = boostx::mutex<serially_numbered_handle>;
    mutex_type mutex_;
    T value_;
};

} // namespace Logic
