/*
 * Supplies the library's current time from a replaceable source held in one atomic pointer; while
 * that is null, the system clock answers.
 */
#include "applog/clock.hpp"

#include <atomic>

namespace applog {

namespace {
std::atomic<time_source> g_source{nullptr};
}

void set_time_source(time_source source) noexcept {
    g_source.store(source, std::memory_order_release);
}

std::chrono::system_clock::time_point now() {
    if (auto source = g_source.load(std::memory_order_acquire)) return source();
    return std::chrono::system_clock::now();
}

} // namespace applog
