#pragma once

// Value pushers: the consumer side of a value that arrives piece by piece. A producer (a decoder, a
// protocol) pushes text pieces, byte pieces, array elements or object members into a pusher; the
// consumer installs a value handler (every piece as it comes), a range handler (runs of pieces), a
// final handler (the assembled value once the stream has ended), or nothing yet, and reads the
// assembled value later.
//
// A pusher is a handle on one shared stream state: copies see the same stream. Containers deliver their
// elements strictly in order: an element that is still filling may be handed out, but nothing after it
// is delivered until it has completed (the container is "stalled" meanwhile). Pushers have no lock: one
// thread at a time works on the pushers of one value.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/blank.hpp>
#include <boost/optional.hpp>

#include "applog/assert.hpp"
#include "stdext/forward_iterator.hpp"
#include "stdext/runtime_binary_predicate.hpp"
#include "json/value.hpp"

namespace json {

class value_pusher;
class string_pusher;
class binary_pusher;
class array_pusher;
class object_pusher;
class value_puller;
class string_puller;
class binary_puller;
class array_puller;
class object_puller;

namespace detail {
// Throws boost::bad_get: a stream handle asked for a kind it does not hold.
[[noreturn]] void throw_stream_bad_get();
} // namespace detail

// How a text stream is taken from a byte stream and the reverse, where one kind is asked for and the
// other is held. A code other than these three also means base64.
enum class text_conversion : int {
    none = 0,   // only the asked kind is accepted
    raw = 1,    // each piece's bytes unchanged
    base64 = 2, // bytes are written as base64 text, text is read as base64
};

// One member of an object stream: the key and the member's value.
using member_pusher = std::pair<json::string, value_pusher>;

namespace detail {

// The order in which the members of the objects inside a complete value were pushed, where it is not
// their key order. A container that keeps a complete element as its value keeps this beside it, so that
// a consumer who asks for the pieces later still gets the members in the order they were pushed.
struct text_order {
    std::size_t index = 0;            // the element's place among its container's kept elements
    std::vector<std::uint32_t> ranks; // objects: for each member as pushed, its place in key order
    std::vector<text_order> children; // orders within elements (arrays) or member values (objects, by
                                      // the place as pushed), by rising index
    bool empty() const noexcept { return ranks.empty() && children.empty(); }
};

// The pusher of a complete value whose objects deliver their members in the given order (none: the
// key order). The orders within the value are taken from `order`.
value_pusher ordered_pusher(json::value const& v, text_order* order);

template <class T> struct value_handler_base {
    virtual ~value_handler_base() = default;
    virtual void operator()() = 0;           // the end of the stream
    virtual void operator()(T const& p) = 0; // one piece
};

template <class T> struct range_handler_base {
    virtual ~range_handler_base() = default;
    // A run of pieces; an empty run is the end of the stream.
    virtual void operator()(stdx::forward_iterator<T> first, stdx::forward_iterator<T> last) = 0;
};

template <class FINAL> struct final_handler_base {
    virtual ~final_handler_base() = default;
    virtual void operator()(FINAL const& v) = 0;
};

struct parent_handler_base {
    virtual ~parent_handler_base() = default;
    virtual void operator()() = 0; // the stream has completed
};

template <class T, class F> struct value_handler_obj final : value_handler_base<T> {
    explicit value_handler_obj(F f) : fn(std::move(f)) {}
    void operator()() override { fn(boost::optional<T>()); }
    void operator()(T const& p) override { fn(boost::optional<T>(p)); }
    F fn;
};

template <class T, class F> struct range_handler_obj final : range_handler_base<T> {
    explicit range_handler_obj(F f) : fn(std::move(f)) {}
    void operator()(stdx::forward_iterator<T> first, stdx::forward_iterator<T> last) override {
        fn(std::move(first), std::move(last));
    }
    F fn;
};

template <class FINAL, class F> struct final_handler_obj final : final_handler_base<FINAL> {
    explicit final_handler_obj(F f) : fn(std::move(f)) {}
    void operator()(FINAL const& v) override { fn(v); }
    F fn;
};

template <class F> struct parent_handler_obj final : parent_handler_base {
    explicit parent_handler_obj(F f) : fn(std::move(f)) {}
    void operator()() override { fn(); }
    F fn;
};

struct string_pusher_ops;
struct binary_pusher_ops;
struct array_pusher_ops;
struct object_pusher_ops;

template <class T, class FINAL, class OPS> class basic_pusher {
  public:
    using piece_type = T;
    using final_type = FINAL;
    using ops_type = OPS;
    using value_handler_base = detail::value_handler_base<T>;
    using range_handler_base = detail::range_handler_base<T>;
    using final_handler_base = detail::final_handler_base<FINAL>;
    using parent_handler_base = detail::parent_handler_base;
    using iterator = stdx::forward_iterator<T>;

    struct internal;

    explicit basic_pusher(boost::optional<std::size_t> const& final_size = boost::none);
    explicit basic_pusher(FINAL const& v);

    void operator()(T const& piece);
    void operator()(T&& piece);
    void operator()(boost::optional<T> const& piece);
    void operator()();
    void operator()(iterator first, iterator last);

    void set_final_size(std::size_t final_size);
    boost::optional<std::size_t> final_size() const;
    bool is_complete() const;
    FINAL const& final_value() const;

    template <class F> void set_value_handler(F f) {
        set_value_handler_obj(new value_handler_obj<T, F>(std::move(f)));
    }
    template <class F> void set_range_handler(F f) {
        set_range_handler_obj(new range_handler_obj<T, F>(std::move(f)));
    }
    template <class F> void set_parent_handler(F f) {
        set_parent_handler_obj(new parent_handler_obj<F>(std::move(f)));
    }
    template <class F> void set_final_handler(F f, json::key_ordering const& pred = json::key_ordering()) {
        set_final_handler_obj(new final_handler_obj<FINAL, F>(std::move(f)), pred);
    }

    // Each takes ownership of the object, also when the installation is refused.
    void set_value_handler_obj(value_handler_base* h);
    void set_range_handler_obj(range_handler_base* h);
    void set_parent_handler_obj(parent_handler_base* h);
    void set_final_handler_obj(final_handler_base* h, json::key_ordering const& pred);

    // The complete value of a stream that holds it whole and untouched (made from a complete value, or
    // assembled earlier; nothing buffered, no handler installed), otherwise null. A consumer that would
    // only replay it to a handler may read it here instead, then call consume_whole_value(), which
    // leaves the stream as such a replay would have left it.
    FINAL const* whole_value() const noexcept;
    void consume_whole_value() noexcept;

    void swap(basic_pusher& o) noexcept { state.swap(o.state); }

    // Reads a stream's announced size without keeping the stream alive. A handler installed on the
    // stream keeps this rather than a handle, which would make the stream own itself and never be
    // freed when its producer drops it.
    class size_watch {
      public:
        explicit size_watch(std::shared_ptr<internal> const& s) : m_state(s) {}
        boost::optional<std::size_t> final_size() const;

      private:
        std::weak_ptr<internal> m_state;
    };
    size_watch watch_size() const { return size_watch(state); }

    // Whether two handles share one stream.
    bool shares_with(basic_pusher const& o) const noexcept { return state == o.state; }

  protected:
    FINAL const& final_value_with(json::key_ordering const& pred) const;

    // Pushes one complete element given as its value (arrays and objects): the value itself is kept
    // while nothing else is buffered and no value or range handler waits for pieces, so that assembly
    // takes it as it is; otherwise the pusher of the complete value is pushed.
    template <class C> void push_complete(C&& c, text_order* order = nullptr);
    // The same for a run of complete elements, into a stream that has had no piece and no handler yet:
    // the run's storage becomes the stream's own.
    template <class R> void push_complete_run(R&& run, std::vector<text_order>&& orders = {});

    std::shared_ptr<internal> state;
};

} // namespace detail

class string_pusher : public detail::basic_pusher<json::string, json::string, detail::string_pusher_ops> {
  public:
    using basic_pusher::basic_pusher;
    using basic_pusher::operator();
    string_pusher() : basic_pusher(boost::none) {}
    explicit string_pusher(boost::optional<std::size_t> const& final_size) : basic_pusher(final_size) {}
    explicit string_pusher(json::string const& v) : basic_pusher(v) {}
    // A standard string piece is taken over without copying.
    void operator()(std::string&& piece) { basic_pusher::operator()(json::string(std::move(piece))); }
    void operator()(char const* piece) { basic_pusher::operator()(json::string(piece)); }
    // A puller of the same kind fed from this pusher across threads (json/pushpull.hpp).
    string_puller to_puller() const;
};

class binary_pusher : public detail::basic_pusher<json::binary, json::binary, detail::binary_pusher_ops> {
  public:
    using basic_pusher::basic_pusher;
    using basic_pusher::operator();
    binary_pusher() : basic_pusher(boost::none) {}
    explicit binary_pusher(boost::optional<std::size_t> const& final_size) : basic_pusher(final_size) {}
    explicit binary_pusher(json::binary const& v) : basic_pusher(v) {}
    // A puller of the same kind fed from this pusher across threads (json/pushpull.hpp).
    binary_puller to_puller() const;
};

class array_pusher : public detail::basic_pusher<value_pusher, json::array, detail::array_pusher_ops> {
  public:
    using basic_pusher::basic_pusher;
    using basic_pusher::operator();
    array_pusher() : basic_pusher(boost::none) {}
    explicit array_pusher(boost::optional<std::size_t> const& final_size) : basic_pusher(final_size) {}
    explicit array_pusher(json::array const& v) : basic_pusher(v) {}

    // Pushes the value pusher of a complete value.
    void push(json::value const& v) { push_complete(v); }
    void push(json::value&& v) { push_complete(std::move(v)); }
    // The same for a value whose objects had their members pushed in the given order.
    void push(json::value&& v, detail::text_order&& order) { push_complete(std::move(v), &order); }
    // Pushes complete values, in order, into an array that has had no element and no handler yet
    // (orders: those of elements whose objects had their members pushed out of key order).
    void push_run(std::vector<json::value>&& vs, std::vector<detail::text_order>&& orders = {}) {
        push_complete_run(std::move(vs), std::move(orders));
    }
    // A puller of the same kind fed from this pusher across threads (json/pushpull.hpp).
    array_puller to_puller() const;
};

class object_pusher : public detail::basic_pusher<member_pusher, json::object, detail::object_pusher_ops> {
  public:
    using basic_pusher::basic_pusher;
    using basic_pusher::operator();
    object_pusher() : basic_pusher(boost::none) {}
    explicit object_pusher(boost::optional<std::size_t> const& final_size) : basic_pusher(final_size) {}
    explicit object_pusher(json::object const& v) : basic_pusher(v) {}

    using basic_pusher::final_value;
    // The assembled object; a value assembled by this call is ordered by pred (later calls return the
    // kept value, whatever they pass).
    json::object const& final_value(json::key_ordering const& pred) const { return final_value_with(pred); }

    // Pushes the member (key, value pusher of the complete value).
    void push(json::string const& key, json::value const& v) {
        push_complete(std::pair<json::string, json::value>(key, v));
    }
    void push(json::string const& key, json::value&& v) {
        push_complete(std::pair<json::string, json::value>(key, std::move(v)));
    }
    void push(json::string const& key, json::value&& v, detail::text_order&& order) {
        push_complete(std::pair<json::string, json::value>(key, std::move(v)), &order);
    }
    // Pushes complete members, in order, into an object that has had no member and no handler yet.
    void push_run(std::vector<std::pair<json::string, json::value>>&& ms,
                  std::vector<detail::text_order>&& orders = {}) {
        push_complete_run(std::move(ms), std::move(orders));
    }
    // A puller of the same kind fed from this pusher across threads (json/pushpull.hpp).
    object_puller to_puller() const;
};

namespace detail {
template <class T>
inline constexpr bool is_json_push_type =
    std::is_same_v<T, bool> || std::is_same_v<T, long long> || std::is_same_v<T, double> ||
    std::is_same_v<T, string_pusher> || std::is_same_v<T, binary_pusher> || std::is_same_v<T, array_pusher> ||
    std::is_same_v<T, object_pusher>;
} // namespace detail

// One streamed value: null, a scalar (complete at once) or one of the four pushers.
class value_pusher {
  public:
    using variant_type = std::variant<boost::blank, bool, long long, double, string_pusher, binary_pusher,
                                      array_pusher, object_pusher>;

    value_pusher() noexcept = default;
    value_pusher(boost::blank) noexcept {}
    template <class B>
    requires std::is_same_v<B, bool> value_pusher(B b)
    noexcept : v_(std::in_place_type<bool>, b) {}
    template <std::integral I>
    requires(!std::is_same_v<I, bool>) value_pusher(I i)
        : v_(std::in_place_type<long long>, json::value(i).get<long long>()) {}
    template <std::floating_point F>
    value_pusher(F f) noexcept : v_(std::in_place_type<double>, static_cast<double>(f)) {}
    value_pusher(string_pusher p) noexcept : v_(std::in_place_type<string_pusher>, std::move(p)) {}
    value_pusher(binary_pusher p) noexcept : v_(std::in_place_type<binary_pusher>, std::move(p)) {}
    value_pusher(array_pusher p) noexcept : v_(std::in_place_type<array_pusher>, std::move(p)) {}
    value_pusher(object_pusher p) noexcept : v_(std::in_place_type<object_pusher>, std::move(p)) {}
    // A pusher that already holds the complete value (strings, binaries, arrays and objects become
    // final pushers sharing the value's storage).
    value_pusher(json::value const& v);
    // A pointer would otherwise silently become a boolean.
    template <class P> value_pusher(P*) = delete;

    static value_pusher from_value(json::value const& v) { return value_pusher(v); }

    // The kind of the value the stream carries (the alternatives are in the order of json::kind).
    json::kind kind() const noexcept { return static_cast<json::kind>(v_.index()); }
    int which() const noexcept { return static_cast<int>(v_.index()); }
    bool is_null() const noexcept { return v_.index() == 0; }
    template <class P>
    requires detail::is_json_push_type<P>
    bool is_type() const noexcept { return std::holds_alternative<P>(v_); }

    // Scalars are complete at once; a pusher when its stream is.
    bool is_complete() const;

    // The value of a complete value pusher; objects assembled here are ordered by pred.
    json::value to_value(json::key_ordering const& pred = json::key_ordering()) const;

    // Registers a completion notice on the held pusher (never needed for scalars).
    template <class F> void set_parent_handler(F f);

    // The held text (or byte) pusher. With a conversion while the other kind is held: a converting
    // view. Otherwise boost::bad_get.
    string_pusher get_string_pusher(text_conversion conversion = text_conversion::none) const;
    binary_pusher get_binary_pusher(text_conversion conversion = text_conversion::none) const;
    array_pusher get_array_pusher() const;
    object_pusher get_object_pusher() const;
    double get_real() const;
    // A value puller fed from this pusher: scalars as they are, each pusher through its own bridge.
    value_puller to_puller() const;

    template <class P>
    requires detail::is_json_push_type<P> P const& get() const {
        if (auto p = std::get_if<P>(&v_)) return *p;
        detail::throw_stream_bad_get();
    }

    variant_type const& variant() const noexcept { return v_; }
    template <class F> decltype(auto) visit(F&& f) const { return std::visit(std::forward<F>(f), v_); }

  private:
    variant_type v_;
};

template <class F> void value_pusher::set_parent_handler(F f) {
    std::visit(
        [&](auto& p) {
            using P = std::remove_cvref_t<decltype(p)>;
            if constexpr (std::is_same_v<P, string_pusher> || std::is_same_v<P, binary_pusher> ||
                          std::is_same_v<P, array_pusher> || std::is_same_v<P, object_pusher>) {
                p.set_parent_handler(std::move(f));
            } else {
                APPLOG_ASSERT(!"set_parent_handler on a scalar");
            }
        },
        v_);
}

} // namespace json
