#pragma once

// The handle variants of value pushers and value pullers list the kinds in the order of json::value:
// null, boolean, integer, real, then the stream handles of text, bytes, array and object.

#include <cstddef>
#include <type_traits>
#include <variant>

#include "json/pusher.hpp"
#include "json/value.hpp"

namespace json::detail {

// The place of a kind's alternative in such a variant.
constexpr std::size_t index_of(json::kind k) noexcept {
    return static_cast<std::size_t>(k);
}

// Makes `out` hold `v`: scalars as they are, texts, bytes and containers as the handle of a stream
// over the complete value.
template <class Variant> void emplace_value(Variant& out, json::value const& v) {
    switch (v.kind()) {
    case kind::null:
        break;
    case kind::boolean:
        out.template emplace<index_of(kind::boolean)>(v.get<bool>());
        break;
    case kind::integer:
        out.template emplace<index_of(kind::integer)>(v.get<long long>());
        break;
    case kind::real:
        out.template emplace<index_of(kind::real)>(v.get<double>());
        break;
    case kind::string:
        out.template emplace<index_of(kind::string)>(v.get<json::string>());
        break;
    case kind::binary:
        out.template emplace<index_of(kind::binary)>(v.get<json::binary>());
        break;
    case kind::array:
        out.template emplace<index_of(kind::array)>(v.get<json::array>());
        break;
    case kind::object:
        out.template emplace<index_of(kind::object)>(v.get<json::object>());
        break;
    }
}

// Whether the stream of a handle variant has ended: scalars always, a stream handle when done(handle)
// says so.
template <class Variant, class Done> bool stream_done(Variant const& v, Done done) {
    return std::visit(
        [&](auto const& x) {
            using X = std::remove_cvref_t<decltype(x)>;
            if constexpr (std::is_same_v<X, boost::blank> || std::is_same_v<X, bool> ||
                          std::is_same_v<X, long long> || std::is_same_v<X, double>)
                return true;
            else
                return done(x);
        },
        v);
}

// The value of a handle variant: scalars as they are, a stream handle's whole value as final_of(handle)
// gives it.
template <class Variant, class FinalOf> json::value value_of(Variant const& v, FinalOf final_of) {
    return std::visit(
        [&](auto const& x) {
            using X = std::remove_cvref_t<decltype(x)>;
            if constexpr (std::is_same_v<X, boost::blank>)
                return json::value();
            else if constexpr (std::is_same_v<X, bool> || std::is_same_v<X, long long> ||
                               std::is_same_v<X, double>)
                return json::value(x);
            else
                return json::value(final_of(x));
        },
        v);
}

// The text (or byte) stream handle Asked that the variant holds; with a conversion while it holds the
// other kind Other instead, a stream of kind Asked that raw(other) or base64(other) makes; otherwise
// boost::bad_get.
template <class Asked, class Other, class Variant, class Raw, class Base64>
Asked converted_stream(Variant const& v, text_conversion conversion, Raw raw, Base64 base64) {
    if (auto p = std::get_if<Asked>(&v)) return *p;
    if (conversion != text_conversion::none) {
        if (auto o = std::get_if<Other>(&v)) return conversion == text_conversion::raw ? raw(*o) : base64(*o);
    }
    throw_stream_bad_get();
}

} // namespace json::detail
