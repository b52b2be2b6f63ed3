#pragma once
// A base that gives every object of T a serial number from a process-wide counter of T that starts at 0.
//
//     class connection : public boostx::serially_numbered_object<connection> { ... };
//     c.serial_number();   // 0 for the first connection of the process, 1 for the next, ...

#include <cstdint>
#include <mutex>

namespace boostx {

template <class T> class serially_numbered_object {
  public:
    std::uint64_t serial_number() const noexcept { return serial_; }

    // Returns the counter's current value, then increments it.
    static std::uint64_t next_serial_number() {
        static std::mutex m;
        static std::uint64_t next = 0;
        std::lock_guard<std::mutex> lock(m);
        return next++;
    }

  protected:
    serially_numbered_object() : serial_(next_serial_number()) {}
    // A copy is a new object: it takes a number of its own.
    serially_numbered_object(serially_numbered_object const&) : serial_(next_serial_number()) {}
    serially_numbered_object& operator=(serially_numbered_object const&) noexcept { return *this; }
    ~serially_numbered_object() = default;

  private:
    std::uint64_t serial_;
};

} // namespace boostx
