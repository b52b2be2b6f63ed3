#pragma once

// Base64 with the standard alphabet of RFC 4648 and "=" padding, as every JSON writer and reader of the
// engine uses it. Encoded text never contains line breaks; decoding skips white space and control bytes
// and throws json::invalid_base64 for anything else outside the alphabet.

#include <cstddef>
#include <string>

#include "json/errors.hpp"
#include "json/value.hpp"

namespace json::detail {

// Encodes one group of 1, 2 or 3 bytes into four characters.
void base64_encode3(char* out, const void* in, size_t len);

// The whole base64 text of the bytes.
string base64_encode(binary const& b);
// Appends the base64 text of n bytes.
void base64_encode(std::string& out, void const* p, std::size_t n);

// The bytes of a base64 text.
binary base64_decode(string const& text);
binary base64_decode(char const* p, std::size_t n);

} // namespace json::detail
