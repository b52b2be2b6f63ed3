#pragma once
// Typed in-process events: subscribers register a handler for one event type; a post delivers one copy
// of the event to each handler as a separate job on the pool's threads.
//
// Kept free of the I/O library so that every table and service may include it.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <typeinfo>
#include <utility>
#include <vector>

namespace comm {

class service_pool;

class event_pool {
  public:
    struct cb_base {
        virtual ~cb_base() = default;
    };

    template <class E> struct cb_type : cb_base {
        virtual void operator()(E const& event) = 0;
        // The filter: runs on the posting thread before anything is queued.
        virtual bool accept_object(E const&) { return true; }
    };

    template <class E, class H> struct cb_derived : cb_type<E> {
        explicit cb_derived(H h) : handler(std::move(h)) {}
        void operator()(E const& event) override {
            try {
                handler(event);
            } catch (...) {
                // Logs boost and standard exceptions and swallows them; anything else passes on.
                handle_callback_exception(typeid(E).name());
            }
        }
        H handler;
    };

    // One delivery: a copy of the event and the callback it goes to (kept alive until delivered).
    template <class E> struct cb_dispatch {
        E event;
        boost::shared_ptr<cb_type<E>> callback;
        void operator()() const {
            log_dispatched(typeid(E).name());
            (*callback)(event);
        }
    };

    // Posts its event when called; handed to a database connection to run after a commit.
    template <class E> struct wrapped_event {
        event_pool* pool;
        E event;
        void operator()() const { pool->internal_post(&event); }
    };

    explicit event_pool(service_pool const& pool);
    ~event_pool();
    event_pool(event_pool const&) = delete;
    event_pool& operator=(event_pool const&) = delete;

    // The service pool on which deliveries run.
    service_pool const& pool() const;

    // Subscribes `handler` (called with `E const&`) to events of exactly type E. The subscription lasts
    // while the returned handle, or a delivery still queued for it, lives.
    template <class E, class H> boost::shared_ptr<void const> register_callback(H handler) {
        boost::shared_ptr<cb_type<E>> cb =
            insert_callback<cb_type<E>>(typeid(E), new cb_derived<E, H>(std::move(handler)));
        return cb;
    }

    // Queues one delivery of *event per accepting subscriber; returns without waiting for them.
    template <class E> void internal_post(E const* event) {
        auto callbacks = find_callbacks(typeid(E));
        log_posted(typeid(E).name(), callbacks.empty());
        for (auto const& base : callbacks) {
            boost::shared_ptr<cb_type<E>> cb = boost::static_pointer_cast<cb_type<E>>(base);
            bool accepted = false;
            try {
                accepted = cb->accept_object(*event);
            } catch (...) {
                handle_filter_exception(typeid(E).name());
                continue;
            }
            if (accepted)
                post_job(cb_dispatch<E>{*event, cb});
            else
                log_filtered(typeid(E).name());
        }
    }

    struct registry;

  private:
    template <class C> boost::shared_ptr<C> insert_callback(std::type_info const& type, C* object) {
        boost::shared_ptr<cb_base> base = insert(type, object);
        return boost::static_pointer_cast<C>(base);
    }

    boost::shared_ptr<cb_base> insert(std::type_info const& type, cb_base* object);
    std::vector<boost::shared_ptr<cb_base>> find_callbacks(std::type_info const& type) const;
    void post_job(boost::function<void()> job) const;

    static void log_posted(char const* type_name, bool none);
    static void log_filtered(char const* type_name);
    static void log_dispatched(char const* type_name);
    static void handle_callback_exception(char const* type_name);
    static void handle_filter_exception(char const* type_name);

    struct impl;
    boost::shared_ptr<impl> m_impl;
};

// The process-wide event pool on the "EVENT" service pool. It exists before main (with no threads
// until the event-loop start step adds them); the function form makes it safe to reach from any
// source file's initialisation as well.
event_pool& global_event_pool();

} // namespace comm
