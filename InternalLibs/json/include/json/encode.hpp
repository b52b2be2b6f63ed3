#pragma once

// The whole-value JSON writer: compact JSON text with no white space. Binaries are written as quoted
// base64; control bytes as lower-case \u escapes; bytes above 0x7F unchanged; reals as json/number.hpp
// formats them (non-finite reals as null). Every string and key has its control bytes, 0x7F included,
// its quotation marks and its backslashes escaped. The streaming writers (json/json_encoder.hpp) differ
// in one point: a piece holding no byte below 0x20, no quotation mark and no backslash passes on
// unchanged, so 0x7F stays raw there unless its piece needs another escape.

#include <concepts>
#include <cstddef>
#include <string>

#include "json/value.hpp"

namespace json {

// Appends the text of the whole value.
void encode(std::string& out, value const& v);
// The text of the whole value as a new string.
string encode_json(value const& v);
// Appends the text that the streaming writers give the value when it reaches them whole, each string
// and key as one piece: the same as encode, except that a string or key with no byte below 0x20, no
// quotation mark and no backslash is written unchanged, 0x7F included. A message written this way has
// the bytes it would have had written by a streaming writer.
void encode_as_streamed(std::string& out, value const& v);

// Building blocks, one kind each.
string encode(boost::blank);
string encode(long long i);
string encode(double d);

void encode(std::string& out, boost::blank);
void encode_boolean(std::string& out, bool b);
template <class B>
requires std::same_as<B, bool>
void encode(std::string& out, B b) {
    encode_boolean(out, b);
}
void encode(std::string& out, long long i);
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, long long>) void encode(std::string& out, I i) {
    encode(out, static_cast<long long>(i));
}
void encode(std::string& out, double d);
void encode(std::string& out, string const& s);
void encode(std::string& out, std::string const& s);
void encode(std::string& out, char const* s);
void encode(std::string& out, binary const& b);

void encode_array(std::string& out, array::const_iterator first, array::const_iterator last);
void encode_object(std::string& out, object::const_iterator first, object::const_iterator last);
inline void encode(std::string& out, array const& a) {
    encode_array(out, a.begin(), a.end());
}
inline void encode(std::string& out, object const& o) {
    encode_object(out, o.begin(), o.end());
}

string encode_boolean(bool b);
template <class B>
requires std::same_as<B, bool> string encode(B b) {
    return encode_boolean(b);
}

namespace detail {

// Appends the escaped bytes without the surrounding quotes.
void escape(std::string& out, char const* p, std::size_t n);
inline void escape(std::string& out, string const& s) {
    escape(out, s.data(), s.size());
}

} // namespace detail

} // namespace json
