#pragma once

// The streaming JSON decoder: text arriving in chunks of any size becomes a value pusher as soon as the
// top-level value's kind is known, and its pieces (text pieces, array elements, object members) are
// pushed while more bytes arrive.
//
// Lenient beyond strict JSON: any run of "," and white space separates array elements, any mix of ",",
// ":" and white space separates object members, any byte after a backslash stands for itself, and bytes
// after a complete value are left to the caller. Nesting deeper than max_json_depth and scalar tokens
// longer than max_json_token fail with json::parse_error.

#include <cstddef>
#include <functional>
#include <memory>

#include "json/decoder_input.hpp"
#include "json/errors.hpp"
#include "json/pusher.hpp"
#include "json/value.hpp"

namespace json {

inline constexpr std::size_t max_json_depth = 2000;
inline constexpr std::size_t max_json_token = 4096;

// Makes a decoder of one value. The callback receives the value pusher of the top-level value exactly
// once, as soon as its kind is known. Each call of the returned function feeds one chunk.
push_input_fn push_decode_json(std::function<void(value_pusher const&)> callback,
                               std::shared_ptr<detail::exception_handler_base> handler = nullptr);

// Decodes a whole text; bytes after the value are ignored. Objects get the default key order.
value decode_json(string const& text);
value decode_json(char const* p, std::size_t n);

} // namespace json
