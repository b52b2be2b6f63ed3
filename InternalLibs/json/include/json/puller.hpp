#pragma once

// Pullers: the producing end of a value handed over piece by piece, on demand. A consumer (an encoder,
// a writer) asks for the next piece when it has room for it; the puller gives a buffered piece or asks
// its source (a function object installed with set_handler) for a new one. An empty optional is the
// end of the stream.
//
// A puller is a handle on one shared state: copies share the stream, and a piece taken through one
// handle is gone for all. A puller has no lock; one thread at a time uses it.

#include <cstddef>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/blank.hpp>
#include <boost/optional.hpp>

#include "applog/assert.hpp"
#include "json/pusher.hpp"
#include "json/value.hpp"

namespace json {

class value_puller;
class string_puller;
class binary_puller;
class array_puller;
class object_puller;

// One member of an object stream: the key and a puller of the member's value.
using member_puller = std::pair<json::string, value_puller>;

namespace detail {

struct string_puller_ops;
struct binary_puller_ops;
struct array_puller_ops;
struct object_puller_ops;

template <class T, class FINAL, class OPS> class basic_puller {
  public:
    using piece_type = T;
    using final_type = FINAL;
    using ops_type = OPS;

    // The source of further pieces.
    struct handler_base {
        virtual ~handler_base() = default;
        // The next piece, or nothing when the source has no more.
        virtual boost::optional<T> operator()() = 0;
        // Prints the source for a log line without taking anything from it (by default the kind's
        // placeholder, "<STRING>" and so on).
        virtual void describe(std::ostream& os, std::string const& indent) const;
    };

    template <class F> struct handler_obj final : handler_base {
        explicit handler_obj(F f) : fn(std::move(f)) {}
        boost::optional<T> operator()() override { return fn(); }
        F fn;
    };

    // The shared stream state (src/puller_impl.hpp).
    struct internal;

    explicit basic_puller(boost::optional<std::size_t> const& final_size = boost::none);

    // A complete stream of exactly this one piece.
    struct one_piece_t {};
    basic_puller(one_piece_t, T const& piece);

    // Producer side.
    void push_back(boost::optional<T> const& piece);
    void set_final_size(std::size_t final_size);

    // Takes ownership of the source, also when the installation is refused. A fixed source needs the
    // total already announced and closes the producing side at once.
    void set_handler_obj(handler_base* h, bool fixed);

    template <class F> void set_handler(F f) { set_handler_obj(new handler_obj<F>(std::move(f)), false); }

    // Consumer side: the next piece, or nothing at the end of the stream.
    boost::optional<T> operator()();

    boost::optional<std::size_t> final_size() const;

    // The total, pulling the rest of the stream into the buffer first when the producing side is open.
    std::size_t total_size();

    // The whole value made of every piece not yet taken; the buffer is read, not emptied.
    FINAL final_value();

    bool is_final() const noexcept;

    void swap(basic_puller& o) noexcept { state.swap(o.state); }
    bool shares_with(basic_puller const& o) const noexcept { return state == o.state; }

    // Read-only access to the shared state (describing a puller for a log line).
    internal const& get_state() const noexcept { return *state; }

  protected:
    std::shared_ptr<internal> state;
};

} // namespace detail

class string_puller : public detail::basic_puller<json::string, json::string, detail::string_puller_ops> {
  public:
    string_puller() : basic_puller(boost::none) {}
    explicit string_puller(boost::optional<std::size_t> const& final_size) : basic_puller(final_size) {}
    // A complete stream holding the text (shared) as its one piece.
    explicit string_puller(json::string const& s) : basic_puller(one_piece_t(), s) {}
};

class binary_puller : public detail::basic_puller<json::binary, json::binary, detail::binary_puller_ops> {
  public:
    binary_puller() : basic_puller(boost::none) {}
    explicit binary_puller(boost::optional<std::size_t> const& final_size) : basic_puller(final_size) {}
    explicit binary_puller(json::binary const& b) : basic_puller(one_piece_t(), b) {}
};

class array_puller : public detail::basic_puller<value_puller, json::array, detail::array_puller_ops> {
  public:
    array_puller() : basic_puller(boost::none) {}
    explicit array_puller(boost::optional<std::size_t> const& final_size) : basic_puller(final_size) {}
    // A complete stream of one element.
    template <class V>
    requires std::is_same_v<V, value_puller>
    explicit array_puller(V const& element) : basic_puller(one_piece_t(), element) {}
    // A puller over the elements of an existing array (or of the positions first to last in it).
    explicit array_puller(json::array const& a);
    array_puller(json::array const& a, json::array::const_iterator first, json::array::const_iterator last);

    using basic_puller::push_back;
    void push_back(json::value const& v);

    class const_array;
    // The source over an existing array when every element still comes from it (none buffered),
    // otherwise null. Its take() hands out the next element without a puller; take_direct() does so
    // through this stream, counting the element as pulled. At the end the next pull ends the stream.
    const_array* direct_source() const noexcept;
    json::value const* take_direct();
    // Takes every element not yet given at once, as take_direct() until null would.
    void take_all_direct();

    // The source over an existing array.
    class const_array : public handler_base {
      public:
        const_array(json::array a, json::array::const_iterator first, json::array::const_iterator last)
            : m_array(std::move(a)), m_pos(first), m_end(last) {}
        boost::optional<value_puller> operator()() override;
        // The next element itself, without making its puller; null at the end.
        json::value const* take() noexcept { return m_pos == m_end ? nullptr : &*m_pos++; }
        // Passes over every element not yet given; returns how many.
        std::size_t take_all() noexcept {
            std::size_t const n = static_cast<std::size_t>(m_end - m_pos);
            m_pos = m_end;
            return n;
        }
        // The elements not yet given, as the value printer prints an array.
        void describe(std::ostream& os, std::string const& indent) const override;

        json::array const& array() const noexcept { return m_array; }
        json::array::const_iterator position() const noexcept { return m_pos; }
        json::array::const_iterator end() const noexcept { return m_end; }

      private:
        json::array m_array;
        json::array::const_iterator m_pos, m_end;
    };
};

class object_puller : public detail::basic_puller<member_puller, json::object, detail::object_puller_ops> {
  public:
    object_puller() : basic_puller(boost::none) {}
    explicit object_puller(boost::optional<std::size_t> const& final_size) : basic_puller(final_size) {}
    // A complete stream of one member.
    template <class M>
    requires std::is_same_v<M, member_puller>
    explicit object_puller(M const& member) : basic_puller(one_piece_t(), member) {}
    // A puller over the members of an existing object, in its key order.
    explicit object_puller(json::object const& o);

    using basic_puller::push_back;
    void push_back(json::string const& key, value_puller const& v);

    class const_object;
    // As for array_puller: the source over an existing object while every member still comes from it.
    const_object* direct_source() const noexcept;
    json::object::value_type const* take_direct();
    void take_all_direct();

    class const_object : public handler_base {
      public:
        // The positions are read through a const view: a mutable one would unshare the members.
        explicit const_object(json::object o)
            : m_object(std::move(o)), m_pos(std::as_const(m_object).begin()),
              m_end(std::as_const(m_object).end()) {}
        boost::optional<member_puller> operator()() override;
        // The next member itself, without making its puller; null at the end.
        json::object::value_type const* take() noexcept { return m_pos == m_end ? nullptr : &*m_pos++; }
        // Passes over every member not yet given; returns how many (counted without a walk when none
        // was given yet).
        std::size_t take_all() noexcept {
            std::size_t const n = m_pos == std::as_const(m_object).begin()
                                      ? m_object.size()
                                      : static_cast<std::size_t>(std::distance(m_pos, m_end));
            m_pos = m_end;
            return n;
        }
        // The members not yet given, as the value printer prints an object.
        void describe(std::ostream& os, std::string const& indent) const override;

        json::object const& object() const noexcept { return m_object; }
        json::object::const_iterator position() const noexcept { return m_pos; }
        json::object::const_iterator end() const noexcept { return m_end; }

      private:
        json::object m_object;
        json::object::const_iterator m_pos, m_end;
    };
};

namespace detail {
template <class T>
inline constexpr bool is_json_pull_type =
    std::is_same_v<T, bool> || std::is_same_v<T, long long> || std::is_same_v<T, double> ||
    std::is_same_v<T, string_puller> || std::is_same_v<T, binary_puller> || std::is_same_v<T, array_puller> ||
    std::is_same_v<T, object_puller>;
} // namespace detail

// A value produced on demand: null, a scalar (held whole) or one of the four streamed pullers.
class value_puller {
  public:
    using variant_type = std::variant<boost::blank, bool, long long, double, string_puller, binary_puller,
                                      array_puller, object_puller>;

    value_puller() noexcept = default;
    value_puller(boost::blank) noexcept {}
    template <class B>
    requires std::is_same_v<B, bool> value_puller(B b)
    noexcept : v_(std::in_place_type<bool>, b) {}
    template <std::integral I>
    requires(!std::is_same_v<I, bool>) value_puller(I i)
        : v_(std::in_place_type<long long>, json::value(i).get<long long>()) {}
    template <class E>
    requires std::is_enum_v<E> value_puller(E e) : value_puller(static_cast<std::underlying_type_t<E>>(e)) {}
    template <std::floating_point F>
    value_puller(F f) noexcept : v_(std::in_place_type<double>, static_cast<double>(f)) {}
    value_puller(json::string const& s) : v_(std::in_place_type<string_puller>, s) {}
    value_puller(char const* s) : v_(std::in_place_type<string_puller>, json::string(s)) {}
    value_puller(json::array const& a) : v_(std::in_place_type<array_puller>, a) {}
    value_puller(json::array const& a, json::array::const_iterator first, json::array::const_iterator last)
        : v_(std::in_place_type<array_puller>, a, first, last) {}
    value_puller(json::object const& o) : v_(std::in_place_type<object_puller>, o) {}
    value_puller(string_puller p) noexcept : v_(std::in_place_type<string_puller>, std::move(p)) {}
    value_puller(binary_puller p) noexcept : v_(std::in_place_type<binary_puller>, std::move(p)) {}
    value_puller(array_puller p) noexcept : v_(std::in_place_type<array_puller>, std::move(p)) {}
    value_puller(object_puller p) noexcept : v_(std::in_place_type<object_puller>, std::move(p)) {}
    value_puller(json::value const& v);

    // The kind of the value the stream carries (the alternatives are in the order of json::kind).
    json::kind kind() const noexcept { return static_cast<json::kind>(v_.index()); }
    int which() const noexcept { return static_cast<int>(v_.index()); }
    bool is_null() const noexcept { return v_.index() == 0; }
    template <class P>
    requires detail::is_json_pull_type<P>
    bool is_type() const noexcept { return std::holds_alternative<P>(v_); }

    // True for scalars; for a streamed kind its state's final flag.
    bool is_final() const;
    // Reads the whole value.
    json::value to_value() const;
    // Prints the value for a log line without taking anything from it (defined with the printers).
    void describe(std::ostream& os, std::string const& indent) const;
    double get_real() const;
    array_puller get_array_puller() const;
    object_puller get_object_puller() const;
    // The held text (or byte) puller; with a conversion while the other kind is held, a converting
    // puller. Otherwise boost::bad_get.
    binary_puller get_binary_puller(text_conversion conversion) const;
    string_puller get_string_puller(text_conversion conversion) const;

    template <class P>
    requires detail::is_json_pull_type<P> P const& get() const {
        if (auto p = std::get_if<P>(&v_)) return *p;
        detail::throw_stream_bad_get();
    }

    variant_type const& variant() const noexcept { return v_; }
    template <class F> decltype(auto) visit(F&& f) const { return std::visit(std::forward<F>(f), v_); }

  private:
    variant_type v_;
};

// describe with an empty indent.
std::ostream& operator<<(std::ostream& os, value_puller const& v);

} // namespace json
