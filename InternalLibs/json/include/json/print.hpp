#pragma once

// Printing values for log lines: the JSON text form, with optional limits set on the stream by four
// manipulators (each stays on the stream until set again):
//
//     os << json::max_length(128) << json::max_items(3) << json::binary_text("BINARY")
//        << json::indent("  ") << v;
//
// Strings longer than max_length bytes are cut and marked "++"; arrays show at most max_items elements
// and objects at most max_items members with a non-simple value, then "..."; binaries print as the
// binary text when set. Values under keys that name secrets (containing "password", "secret",
// "rsakey", "authorization" or "cookie" in any case) never print: they show as "<STRING>", "<INTEGER>",
// ... instead.

#include <iosfwd>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace json {

struct indent_setting {
    char const* text;
};
struct max_items_setting {
    long count;
};
struct binary_text_setting {
    char const* text;
};
struct max_length_setting {
    long count;
};

// The pointer settings keep the caller's text, not a copy: pass constant texts.
inline indent_setting indent(char const* text) {
    return {text};
}
inline max_items_setting max_items(long count) {
    return {count};
}
inline binary_text_setting binary_text(char const* text) {
    return {text};
}
inline max_length_setting max_length(long count) {
    return {count};
}

std::ostream& operator<<(std::ostream& os, indent_setting s);
std::ostream& operator<<(std::ostream& os, max_items_setting s);
std::ostream& operator<<(std::ostream& os, binary_text_setting s);
std::ostream& operator<<(std::ostream& os, max_length_setting s);

// A value with an empty outer indent.
std::ostream& operator<<(std::ostream& os, value const& v);
// As an array value prints: one line when simple, indented otherwise.
std::ostream& operator<<(std::ostream& os, array const& a);
// Always in the indented form.
std::ostream& operator<<(std::ostream& os, object const& o);

// The printer behind the operators, with the outer indent of the value.
void encode(std::ostream& os, value const& v, std::string const& outer_indent = std::string());
void encode(std::ostream& os, std::vector<value> const& values);
// One-line forms.
void encode_array(std::ostream& os, array::const_iterator first, array::const_iterator last);
void encode_object(std::ostream& os, object::const_iterator first, object::const_iterator last);
// Indented forms.
void format_array(std::ostream& os, array::const_iterator first, array::const_iterator last,
                  std::string const& outer_indent);
void format_object(std::ostream& os, object::const_iterator first, object::const_iterator last,
                   std::string const& outer_indent);

namespace detail {

// Scalars, strings and binaries are simple; an array when all its elements are; an object when it has
// no member or one member with a simple value.
bool is_simple(value const& v);
bool is_simple_array(array const& a);
bool is_simple_object(object const& o);

// Whether values under this key are kept out of logs.
bool is_secret_key(string const& key);

// The stream's settings as the printer reads them: null or 0 when unset (other printers of the library,
// such as the description of pullers, follow the same settings).
char const* indent_of(std::ostream& os);
long max_items_of(std::ostream& os);
long max_length_of(std::ostream& os);

} // namespace detail

} // namespace json
