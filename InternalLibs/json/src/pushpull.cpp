#include "json/pushpull.hpp"

#include <deque>
#include <memory>
#include <stdexcept>
#include <utility>

#include "stdext/mutex.hpp"
// The stream machinery is visible only where the compiler inlines it; an unoptimised build calls the
// instances that pusher.cpp and puller.cpp make.
#ifdef __OPTIMIZE__
#include "puller_impl.hpp"
#endif

namespace json {

namespace {

struct pushpull_string_traits {
    using pusher = string_pusher;
    using puller = string_puller;
    using piece = json::string;
    using item = json::string;
    static item convert(piece const& p) { return p; }
};

struct pushpull_binary_traits {
    using pusher = binary_pusher;
    using puller = binary_puller;
    using piece = json::binary;
    using item = json::binary;
    static item convert(piece const& p) { return p; }
};

struct pushpull_array_traits {
    using pusher = array_pusher;
    using puller = array_puller;
    using piece = value_pusher;
    using item = value_puller;
    static item convert(piece const& p) { return p.to_puller(); }
};

struct pushpull_object_traits {
    using pusher = object_pusher;
    using puller = object_puller;
    using piece = member_pusher;
    using item = member_puller;
    static item convert(piece const& p) { return item(p.first, p.second.to_puller()); }
};

// What both threads share: the queue and the two end flags, under one mutex.
template <class Traits> struct internal {
    using mutex_type = boostx::mutex<Traits>;
    using lock_type = typename mutex_type::scoped_lock;

    boostx::guarded<std::deque<typename Traits::item>, lock_type> queue;
    boostx::guarded<bool, lock_type> ended{false};
    boostx::guarded<bool, lock_type> disappeared{false};
    boostx::condition<Traits> condition;
    mutex_type mutex;
};

// Dies with the pusher's value handler: after the end, after a failed delivery, or when every handle
// of the pusher is gone. Only the last case is seen by the consumer (the end wins).
template <class Traits> struct error_handler {
    std::weak_ptr<internal<Traits>> weak;

    explicit error_handler(std::weak_ptr<internal<Traits>> w) : weak(std::move(w)) {}
    error_handler(error_handler const&) = delete;
    error_handler& operator=(error_handler const&) = delete;

    ~error_handler() {
        if (auto sp = weak.lock()) {
            typename internal<Traits>::lock_type lock(sp->mutex);
            sp->disappeared(lock) = true;
            sp->condition.notify_all();
        }
    }
};

// The producer end, the pusher's value handler.
template <class Traits> struct push_value {
    std::weak_ptr<internal<Traits>> weak;
    std::shared_ptr<error_handler<Traits>> on_drop;

    void operator()(boost::optional<typename Traits::piece> const& piece) const {
        std::shared_ptr<internal<Traits>> sp = weak.lock();
        if (!sp) return; // the consumer has let go
        typename internal<Traits>::lock_type lock(sp->mutex);
        if (piece) {
            // Converted under the lock, so that an element's own bridge is in place before its pieces
            // begin to arrive.
            sp->queue(lock).push_back(Traits::convert(*piece));
        } else {
            sp->ended(lock) = true;
        }
        sp->condition.notify_all();
    }
};

// The consumer end, the puller's source.
template <class Traits> struct pushpull_buffer {
    std::shared_ptr<internal<Traits>> state;

    boost::optional<typename Traits::item> operator()() const {
        typename internal<Traits>::lock_type lock(state->mutex);
        for (;;) {
            auto& queue = state->queue(lock);
            if (!queue.empty()) {
                boost::optional<typename Traits::item> item(std::move(queue.front()));
                queue.pop_front();
                return item;
            }
            if (state->ended(lock)) return boost::none;
            if (state->disappeared(lock)) throw std::runtime_error("pusher disappeared");
            state->condition.wait(lock);
        }
    }
};

template <class Traits> typename Traits::puller bridge(typename Traits::pusher const& source) {
    typename Traits::puller puller;
    if (boost::optional<std::size_t> size = source.final_size()) puller.set_final_size(*size);

    typename Traits::pusher pusher(source);
    auto state = std::make_shared<internal<Traits>>();
    push_value<Traits> producer{state, std::make_shared<error_handler<Traits>>(state)};
    // Delivers whatever the pusher already holds before returning.
    pusher.set_value_handler(std::move(producer));

    puller.set_handler(pushpull_buffer<Traits>{std::move(state)});
    return puller;
}

// The value form: scalars pass as they are, every pusher gets its own bridge.
struct pushpull_visitor {
    value_puller operator()(boost::blank) const { return value_puller(); }
    value_puller operator()(bool b) const { return value_puller(b); }
    value_puller operator()(long long i) const { return value_puller(i); }
    value_puller operator()(double d) const { return value_puller(d); }
    template <class Pusher> value_puller operator()(Pusher const& p) const {
        return value_puller(p.to_puller());
    }
};

} // namespace

string_puller string_pusher::to_puller() const {
    return bridge<pushpull_string_traits>(*this);
}
binary_puller binary_pusher::to_puller() const {
    return bridge<pushpull_binary_traits>(*this);
}
array_puller array_pusher::to_puller() const {
    return bridge<pushpull_array_traits>(*this);
}
object_puller object_pusher::to_puller() const {
    return bridge<pushpull_object_traits>(*this);
}
value_puller value_pusher::to_puller() const {
    return visit(pushpull_visitor());
}

string_puller to_puller(string_pusher const& pusher) {
    return pusher.to_puller();
}
binary_puller to_puller(binary_pusher const& pusher) {
    return pusher.to_puller();
}
array_puller to_puller(array_pusher const& pusher) {
    return pusher.to_puller();
}
object_puller to_puller(object_pusher const& pusher) {
    return pusher.to_puller();
}
value_puller to_puller(value_pusher const& pusher) {
    return pusher.to_puller();
}

} // namespace json
