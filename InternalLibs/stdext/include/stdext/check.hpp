#pragma once

// Always-on internal checks of the header library. A broken contract (a slice beyond its range) would
// otherwise read past the end of a buffer in release builds, so the check stays on whatever NDEBUG says
// and ends the process with the standard assertion message.

#include <cstdio>
#include <cstdlib>

namespace stdx::detail {

[[noreturn]] inline void check_failed(char const* expr, char const* file, unsigned line,
                                      char const* function) {
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expr);
    std::fflush(stderr);
    std::abort();
}

} // namespace stdx::detail

#define STDX_CHECK(expr)                                                                                     \
    (static_cast<bool>(expr) ? void(0)                                                                       \
                             : ::stdx::detail::check_failed(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))
