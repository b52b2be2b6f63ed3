#pragma once

// The handle variants of value pushers and value pullers list the kinds in the order of json::value:
// null, boolean, integer, real, then the stream handles of text, bytes, array and object.

#include "json/value.hpp"

namespace json::detail {

// Makes `out` hold `v`: scalars as they are, texts, bytes and containers as the handle of a stream
// over the complete value.
template <class Variant> void emplace_value(Variant& out, json::value const& v) {
    switch (v.which()) {
    case 0:
        break;
    case 1:
        out.template emplace<1>(v.get<bool>());
        break;
    case 2:
        out.template emplace<2>(v.get<long long>());
        break;
    case 3:
        out.template emplace<3>(v.get<double>());
        break;
    case 4:
        out.template emplace<4>(v.get<json::string>());
        break;
    case 5:
        out.template emplace<5>(v.get<json::binary>());
        break;
    case 6:
        out.template emplace<6>(v.get<json::array>());
        break;
    case 7:
        out.template emplace<7>(v.get<json::object>());
        break;
    }
}

} // namespace json::detail
