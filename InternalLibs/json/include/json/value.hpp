#pragma once

// The structured value of the engine: null, boolean, 64-bit integer, real, string, binary, array or
// object. Strings, binaries, arrays and objects share their storage between copies (arrays and objects
// copy on write), so copying a value costs at most one atomic increment.
//
// Values of different kinds order by kind (null < boolean < integer < real < string < binary < array <
// object), so an integer never equals a real.

#include <concepts>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/blank.hpp>

#include "stdext/binary.hpp"
#include "stdext/const_string.hpp"
#include "stdext/map.hpp"
#include "stdext/runtime_binary_predicate.hpp"
#include "stdext/vector.hpp"

namespace json {

class value;

using null_type = boost::blank;
using string = stdx::basic_const_string<char>;
using binary = stdx::binary;
using array = stdx::vector<value>;
using key_ordering = stdx::runtime_binary_predicate<string>;
using object = stdx::map<string, value, key_ordering>;

// The kind index of each held type, also the first key of the order of values.
enum class kind : unsigned char { null = 0, boolean, integer, real, string, binary, array, object };

namespace detail {

template <class T> inline constexpr int kind_index = -1;
template <> inline constexpr int kind_index<boost::blank> = 0;
template <> inline constexpr int kind_index<bool> = 1;
template <> inline constexpr int kind_index<long long> = 2;
template <> inline constexpr int kind_index<double> = 3;
template <> inline constexpr int kind_index<string> = 4;
template <> inline constexpr int kind_index<binary> = 5;
template <> inline constexpr int kind_index<array> = 6;
template <> inline constexpr int kind_index<object> = 7;

template <class T>
concept held_type = kind_index<T>
>= 0;

// Throw json::bad_get and boost::numeric::positive_overflow (json/errors.hpp declares the first).
[[noreturn]] void throw_bad_get(int expected, int found);
[[noreturn]] void throw_positive_overflow();

template <class T>
concept text_like = std::is_convertible_v<T const&, std::string_view> || std::is_same_v<T, string> ||
    std::is_same_v<T, binary>;

// Any sequence container (vector, set, list, ...) of elements that make values.
template <class C>
concept value_sequence = !text_like<C> && requires(C const& c) {
    typename C::value_type;
    c.begin();
    c.end();
}
&&!requires {
    typename C::mapped_type;
}
&&std::is_constructible_v<value, typename C::value_type const&>;

// Any associative container of string keys and values that make values.
template <class C>
concept value_mapping = requires(C const& c) {
    typename C::key_type;
    typename C::mapped_type;
    c.begin();
    c.end();
}
&&std::is_constructible_v<string, typename C::key_type const&>&&
    std::is_constructible_v<value, typename C::mapped_type const&>;

// boost::optional and the like, without including them.
template <class O>
concept optional_like = requires(O const& o) {
    o.is_initialized();
    o.get();
};

} // namespace detail

// "null", "boolean", "integer", "real", "string", "binary", "array", "object"; "unknown" for any other
// index.
string const& type_name(int index);
template <class T> string const& type_name() {
    return type_name(detail::kind_index<std::remove_cvref_t<T>>);
}
string const& type_name(value const& v);

class value {
  public:
    value() noexcept {}
    value(boost::blank) noexcept {}

    template <class B>
    requires std::same_as<B, bool> value(B b)
    noexcept : k_(json::kind::boolean) { u_.b = b; }

    // Integral types are held as a signed 64-bit integer; an unsigned value above its range throws
    // boost::numeric::positive_overflow.
    template <std::integral I>
    requires(!std::same_as<I, bool>) value(I i) {
        u_.i = to_integer_checked(i);
        k_ = json::kind::integer;
    }

    template <class E>
    requires std::is_enum_v<E> value(E e) : value(static_cast<std::underlying_type_t<E>>(e)) {}

    template <std::floating_point F> value(F f) noexcept : k_(json::kind::real) {
        u_.d = static_cast<double>(f);
    }

    value(char const* s) { emplace<string>(s); }
    value(std::string const& s) { emplace<string>(s); }
    value(std::string&& s) { emplace<string>(std::move(s)); }
    value(string s) noexcept { emplace<string>(std::move(s)); }

    // A binary holding a copy of the bytes.
    value(void const* p, std::size_t n) { emplace<binary>(p, n); }
    value(binary b) noexcept { emplace<binary>(std::move(b)); }

    value(array a) noexcept { emplace<array>(std::move(a)); }
    value(object o) noexcept { emplace<object>(std::move(o)); }

    // An array of the converted elements, in the container's order.
    template <detail::value_sequence C>
    requires(!std::same_as<C, array> && !std::same_as<C, value>) value(C const& c) {
        emplace<array>(c.begin(), c.end());
    }

    // An object with the default key order.
    template <detail::value_mapping M>
    requires(!std::same_as<M, object>) value(M const& m) { emplace<object>(m.begin(), m.end()); }

    // Null when empty, otherwise as for the contained value.
    template <class T>
    requires std::is_constructible_v<value, T const&> value(std::optional<T> const& o)
        : value(o ? value(*o) : value()) {}
    template <detail::optional_like O>
    requires(!detail::value_sequence<O>) value(O const& o)
        : value(o.is_initialized() ? value(o.get()) : value()) {}

    value(value const& o) : k_(o.k_) {
        if (k_ <= json::kind::real)
            std::memcpy(static_cast<void*>(&u_), static_cast<void const*>(&o.u_), sizeof(storage));
        else
            copy_held(o);
    }
    // The held strings, byte ranges, arrays and objects are handles that do not refer to their own
    // address, so a move takes the bytes over and leaves the source null.
    value(value&& o) noexcept : k_(o.k_) {
        relocate_from(o);
        o.k_ = json::kind::null;
    }
    value& operator=(value const& o) {
        if (this != &o) {
            value copy(o);
            swap(copy);
        }
        return *this;
    }
    value& operator=(value&& o) noexcept {
        if (this != &o) {
            destroy();
            k_ = o.k_;
            relocate_from(o);
            o.k_ = json::kind::null;
        }
        return *this;
    }
    ~value() { destroy(); }

    json::kind kind() const noexcept { return k_; }
    int which() const noexcept { return static_cast<int>(k_); }
    bool is_null() const noexcept { return k_ == json::kind::null; }

    template <detail::held_type T> bool is_type() const noexcept {
        return k_ == static_cast<json::kind>(detail::kind_index<T>);
    }

    // The held T, or null for any other kind.
    template <detail::held_type T> T const* get_if() const noexcept {
        if (!is_type<T>()) return nullptr;
        if constexpr (std::is_same_v<T, boost::blank>)
            return &null_value;
        else if constexpr (std::is_same_v<T, bool>)
            return &u_.b;
        else if constexpr (std::is_same_v<T, long long>)
            return &u_.i;
        else if constexpr (std::is_same_v<T, double>)
            return &u_.d;
        else if constexpr (std::is_same_v<T, string>)
            return &u_.s;
        else if constexpr (std::is_same_v<T, binary>)
            return &u_.bin;
        else if constexpr (std::is_same_v<T, array>)
            return &u_.a;
        else
            return &u_.o;
    }

    // The held T; any other kind throws json::bad_get.
    template <detail::held_type T> T const& get() const {
        if (auto p = get_if<T>()) return *p;
        detail::throw_bad_get(detail::kind_index<T>, which());
    }

    // The held T, or the fallback for any other kind (null included). Never throws.
    template <detail::held_type T> T get_safe(T const& fallback) const {
        if (auto p = get_if<T>()) return *p;
        return fallback;
    }

    // Empty for null, the held T, and json::bad_get for any other kind.
    template <detail::held_type T> std::optional<T> get_optional() const {
        if (is_null()) return std::nullopt;
        return get<T>();
    }

    string const& type_name() const { return json::type_name(which()); }

    // Lenient conversions: strings are read as numbers or base64.
    long long to_integer() const;
    double to_real() const;
    string to_string() const;
    binary to_binary() const;
    bool to_boolean() const noexcept;

    // Calls f with the held alternative (boost::blank for null); every call must return the same type.
    template <class F> decltype(auto) visit(F&& f) const {
        switch (k_) {
        case json::kind::boolean:
            return std::forward<F>(f)(u_.b);
        case json::kind::integer:
            return std::forward<F>(f)(u_.i);
        case json::kind::real:
            return std::forward<F>(f)(u_.d);
        case json::kind::string:
            return std::forward<F>(f)(u_.s);
        case json::kind::binary:
            return std::forward<F>(f)(u_.bin);
        case json::kind::array:
            return std::forward<F>(f)(u_.a);
        case json::kind::object:
            return std::forward<F>(f)(u_.o);
        default:
            return std::forward<F>(f)(null_value);
        }
    }

    void swap(value& o) noexcept {
        if (this == &o) return;
        alignas(storage) unsigned char t[sizeof(storage)];
        std::memcpy(t, static_cast<void const*>(&u_), sizeof(storage));
        std::memcpy(static_cast<void*>(&u_), static_cast<void const*>(&o.u_), sizeof(storage));
        std::memcpy(static_cast<void*>(&o.u_), t, sizeof(storage));
        std::swap(k_, o.k_);
    }

  private:
    template <class I> static long long to_integer_checked(I i) {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(long long)) {
            if (i > static_cast<unsigned long long>(static_cast<long long>(~0ULL >> 1)))
                detail::throw_positive_overflow();
        }
        return static_cast<long long>(i);
    }

    // Makes a T in the storage of a null value; should T's constructor throw, the value stays null.
    template <class T, class... A> void emplace(A&&... a) {
        ::new (static_cast<void*>(&u_)) T(std::forward<A>(a)...);
        k_ = static_cast<json::kind>(detail::kind_index<T>);
    }

    void relocate_from(value const& o) noexcept {
        std::memcpy(static_cast<void*>(&u_), static_cast<void const*>(&o.u_), sizeof(storage));
    }

    void copy_held(value const& o);
    void destroy_held() noexcept;
    void destroy() noexcept {
        if (k_ > json::kind::real) destroy_held();
    }

    static constexpr null_type null_value{};

    // Scalars, or one of the handle types, as the kind says.
    union storage {
        storage() noexcept : raw() {}
        ~storage() {}
        struct raw_bytes {
            unsigned char bytes[sizeof(binary)];
        } raw;
        bool b;
        long long i;
        double d;
        string s;
        binary bin;
        array a;
        object o;
    };

    storage u_;
    json::kind k_ = json::kind::null;
};

static_assert(sizeof(value) == 32);

inline string const& type_name(value const& v) {
    return type_name(v.which());
}

// Same kind and same content; an integer never equals a real, and a NaN equals nothing.
bool operator==(value const& a, value const& b);
// By kind first, then by content within a kind.
bool operator<(value const& a, value const& b);
inline bool operator>(value const& a, value const& b) {
    return b < a;
}
inline bool operator<=(value const& a, value const& b) {
    return !(b < a);
}
inline bool operator>=(value const& a, value const& b) {
    return !(a < b);
}

inline void swap(value& a, value& b) noexcept {
    a.swap(b);
}

} // namespace json
