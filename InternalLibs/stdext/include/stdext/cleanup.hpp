#pragma once
// A shared handle without a pointee whose last release runs a function once: stop handles and pause
// tokens. Copies share the one call; the function runs on the thread that drops the last copy.
//
//     boost::shared_ptr<void> token = boostx::make_cleanup([] { resume(); });
//     auto copy = token;   // still one pending call
//     token.reset();       // nothing yet
//     copy.reset();        // resume() runs here
//
// The function must not throw: it runs inside a deleter.

#include <utility>

#include <boost/shared_ptr.hpp>

namespace boostx {

namespace detail {
template <class F> struct cleanup_deleter {
    F f;
    void operator()(void*) noexcept { f(); }
};
} // namespace detail

template <class F> boost::shared_ptr<void> make_cleanup(F f) {
    return boost::shared_ptr<void>(static_cast<void*>(nullptr), detail::cleanup_deleter<F>{std::move(f)});
}

} // namespace boostx
