#include "applog/leak_detector.hpp"

#include "applog/logger.hpp"

#include <mutex>

namespace applog {

namespace {

// Shared by all counters; never destroyed, so counts may change until the very end of the process.
std::mutex& leak_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

struct mutex_init_t {
    mutex_init_t() { leak_mutex(); }
} mutex_init;

} // namespace

void leak_counter::increment() noexcept {
    std::lock_guard g(leak_mutex());
    ++m_count;
}

void leak_counter::decrement() noexcept {
    std::lock_guard g(leak_mutex());
    --m_count;
}

std::int32_t leak_counter::count() const noexcept {
    std::lock_guard g(leak_mutex());
    return m_count;
}

leak_counter::~leak_counter() {
    const std::int32_t n = count();
    if (n == 0) return;
    try {
        logger l(log_level::error);
        if (l) {
            l() << "leak_detector: " << n << " objects of type " << m_type->name();
            l.flush();
        }
    } catch (...) {
    }
}

} // namespace applog
