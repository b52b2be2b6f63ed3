/*
 * Runs one I/O service on a set of threads and winds them down. A mutex in the shared state guards
 * the thread list, the I/O service and the work guard. While the guard exists, idle threads wait
 * inside run; once it is released they return when nothing is pending. The orderly end is
 * interrupt, join and then run_left_completions, whereas stop halts the service at once and drops
 * it, after which the accessors refuse.
 */
#include "comm/service_pool.hpp"

#include "applog/logger.hpp"
#include "applog/module.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/optional.hpp>
#include <boost/weak_ptr.hpp>

#include <boost/thread/thread.hpp>
#include <mutex>

#include <cassert>
#include <stdexcept>
#include <vector>

namespace comm {

namespace {

// Broken preconditions of the pool are programming errors; they stop a debug build and are refused
// with an exception otherwise.
void require(bool ok, char const* text) {
    assert(ok && text);
    if (!ok) throw std::logic_error(text);
}

// Logs the exception being handled, which a handler of the pool's I/O service threw, after `prefix`.
void log_handler_failure(char const* prefix) {
    try {
        // Valid only inside a catch block, as a bare throw with no exception in flight terminates
        // the program. boost::exception is tried first, so that a type derived from both bases is
        // logged with its full diagnostics.
        throw;
    } catch (boost::exception const& e) {
        APPLOG(applog::log_level::error) << prefix << boost::diagnostic_information(e);
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::error) << prefix << e.what();
    } catch (...) {
        APPLOG(applog::log_level::error) << prefix << "unknown exception";
    }
}

} // namespace

struct service_pool::internal {
    // The hint tells asio how many threads to expect. A hint of 1 would tune it for a single
    // thread, yet start_threads may add more later, so 0 and 1 both take the default.
    internal(char const* n, bool num, unsigned hint)
        : name(n), numbered(num),
          io_service(hint > 1 ? boost::make_shared<boost::asio::io_context>(static_cast<int>(hint))
                              : boost::make_shared<boost::asio::io_context>()) {
        // The guard exists before any thread starts; without it run would find nothing to do and
        // return at once.
        work.emplace(*io_service);
    }

    ~internal() {
        APPLOG(applog::log_level::debug) << "service_pool destructed";
        // The guard refers to the I/O service, so it goes first. Without it the detached threads
        // can leave run when their work is done.
        work.reset();
        io_service.reset();
        // Threads that still run keep their own reference to the I/O service and go on by themselves.
        for (auto& t : threads)
            if (t.joinable()) t.detach();
    }

    // The body of every pool thread. It holds what it needs by value and never touches the pool state,
    // so the pool may go while its threads still drain their work.
    struct thread_method {
        // Only the pointer is kept, also by detached threads, so the text must outlive them, as a
        // string literal does.
        char const* name;
        bool numbered;
        boost::shared_ptr<boost::asio::io_context> ios;

        void operator()() const {
            applog::module_guard guard(
                applog::module(name, numbered ? applog::module::numbered | applog::module::thread
                                              : applog::module::thread),
                applog::log_level::info);
            for (;;) {
                try {
                    ios->run();
                    // A normal return means the service is out of work or stopped, and the thread
                    // ends.
                    return;
                } catch (boost::thread_interrupted const&) {
                    // Caught apart from the rest, since it is how interrupt ends a thread: a
                    // handler waiting at a Boost interruption point throws it.
                    APPLOG(applog::log_level::info) << "thread interrupted";
                    return;
                } catch (...) {
                    // Asio lets run be called again after a handler threw, with no restart in
                    // between.
                    log_handler_failure("service_pool exception: ");
                }
                // A failing handler loses only its own work: serve on.
            }
        }
    };

    // Call with the mutex held.
    void add_threads(unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            threads.emplace_back(thread_method{name, numbered, io_service});
    }

    char const* name;
    bool numbered;
    std::vector<boost::thread> threads;
    boost::shared_ptr<boost::asio::io_context> io_service;
    boost::optional<boost::asio::io_context::work> work;
    mutable std::mutex mutex;
};

service_pool::service_pool(char const* name) : state(boost::make_shared<internal>(name, false, 0)) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->add_threads(1);
}

service_pool::service_pool(unsigned threads, char const* name)
    : state(boost::make_shared<internal>(name, true, threads)) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->add_threads(threads);
}

// Adds threads to a pool that was built with a thread count; one built from a name alone stays at
// its single thread. Once the service has run out of work or was stopped, added threads return at
// once.
void service_pool::start_threads(unsigned n) const {
    std::lock_guard<std::mutex> lock(state->mutex);
    require(state->numbered, "state->numbered");
    require(static_cast<bool>(state->io_service), "state->io_service");
    state->add_threads(n);
}

// The reference lasts only as long as something holds the service, and stop drops the pool's hold.
// A caller that needs it longer takes get_io_service instead.
boost::asio::io_context& service_pool::io_service() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    require(static_cast<bool>(state->io_service), "state->io_service");
    return *state->io_service;
}

boost::shared_ptr<boost::asio::io_context> service_pool::get_io_service() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    require(static_cast<bool>(state->io_service), "state->io_service");
    return state->io_service;
}

boost::shared_ptr<boost::asio::io_context::strand> service_pool::make_strand() const {
    return make_shared<boost::asio::io_context::strand>();
}

boost::shared_ptr<boost::asio::io_context::work> service_pool::make_work() const {
    return make_shared<boost::asio::io_context::work>();
}

void service_pool::release_work() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->work.reset();
}

void service_pool::interrupt() const {
    // An interruption reaches only threads at a Boost interruption point, not those waiting inside
    // run. Releasing the guard is what lets the latter go.
    release_work();
    APPLOG(applog::log_level::warning) << "service_pool: interrupt (BUGGY)";
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        for (auto& t : state->threads)
            t.interrupt();
    }
    boost::this_thread::yield();
}

void service_pool::stop() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->work.reset();
    if (state->io_service) {
        APPLOG(applog::log_level::info) << "service_pool: stop io_service";
        // Handlers still queued are not run by the threads any more. Each thread has its own
        // reference, so the reset below does not pull the service away from under it.
        state->io_service->stop();
        state->io_service.reset();
    }
}

void service_pool::join() const {
    release_work();
    APPLOG(applog::log_level::info) << "service_pool: join";
    std::vector<boost::thread> joining;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // The list is taken out under the mutex and waited for without it, so handlers that still
        // run can call the pool meanwhile. A second join finds an empty list and returns.
        joining.swap(state->threads);
    }
    auto const self = boost::this_thread::get_id();
    for (auto& t : joining) {
        if (t.get_id() == self) {
            // Waiting for oneself would never end; the thread ends on its own once out of work.
            t.detach();
            continue;
        }
        if (t.joinable()) t.join();
    }
    APPLOG(applog::log_level::info) << "service_pool: done";
}

void service_pool::run_left_completions() const {
    boost::shared_ptr<boost::asio::io_context> ios;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        ios = state->io_service;
    }
    if (!ios || ios->get_executor().running_in_this_thread()) return;
    // After running dry the service counts as stopped, and poll would return without running
    // anything until it is restarted.
    ios->restart();
    for (;;) {
        try {
            // Runs what is ready and does not wait for more. If a handler throws, the loop polls
            // again for the rest.
            ios->poll();
            return;
        } catch (...) {
            log_handler_failure("service_pool: completion after join: ");
        }
    }
}

char const* service_pool::name() const {
    return state->name;
}

// Counts the handles held, ended threads included; after join it is 0.
std::size_t service_pool::thread_count() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->threads.size();
}

} // namespace comm
