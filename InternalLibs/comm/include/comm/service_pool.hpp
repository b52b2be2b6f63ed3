#pragma once
// Named pools of threads around one I/O service. Every asynchronous activity of the engine (sockets,
// timers, posted work, event deliveries) runs on some pool.

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <utility>

namespace comm {

class service_pool {
  public:
    struct internal;

    // Pairs an object built on the pool's I/O service with a reference to that service, so that the
    // object keeps the service alive. Members are destroyed in reverse order: the object first.
    template <class T> struct object_state {
        template <class... A>
        explicit object_state(boost::shared_ptr<boost::asio::io_context> const& s, A&&... a)
            : ios(s), object(*s, std::forward<A>(a)...) {}
        boost::shared_ptr<boost::asio::io_context> ios;
        T object;
    };

    // An unnumbered pool with exactly one thread, started at once; the thread logs under `name`.
    explicit service_pool(char const* name);
    // A numbered pool with `threads` threads started at once (0 starts none; posted work then waits
    // until start_threads adds threads). Its threads log under `name` followed by a running number.
    service_pool(unsigned threads, char const* name);

    // Adds n threads to a numbered pool.
    void start_threads(unsigned n) const;

    boost::asio::io_context& io_service() const;
    boost::shared_ptr<boost::asio::io_context> get_io_service() const;

    template <class F> void post(F f) const { boost::asio::post(io_service(), std::move(f)); }

    // Builds a T on the pool's I/O service (and the extra arguments); the returned pointer shares
    // ownership of the I/O service.
    template <class T, class... A> boost::shared_ptr<T> make_shared(A&&... a) const {
        auto st = boost::make_shared<object_state<T>>(get_io_service(), std::forward<A>(a)...);
        return boost::shared_ptr<T>(st, &st->object);
    }
    boost::shared_ptr<boost::asio::io_context::strand> make_strand() const;
    boost::shared_ptr<boost::asio::io_context::work> make_work() const;

    // Drops the pool's own work guard: threads end once the service has run out of work.
    void release_work() const;
    // release_work, then interrupts every thread (only handlers waiting on thread-library primitives
    // notice it).
    void interrupt() const;
    // Stops the I/O service at once (queued handlers are not run) and forgets it.
    void stop() const;
    // release_work, then waits until every thread of the pool has ended. Never call it from a thread
    // of the same pool.
    void join() const;
    // After join: runs, on the calling thread, the completions still queued because an interrupted thread
    // ended before them (a handler noticed the interrupt). Each may hold an object that holds this pool's
    // I/O service, so left queued neither would ever go. Does nothing on a thread running the pool's
    // I/O service, which goes on with its work by itself.
    void run_left_completions() const;

    char const* name() const;
    std::size_t thread_count() const;

  private:
    boost::shared_ptr<internal> state;
};

} // namespace comm
