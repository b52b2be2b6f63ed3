#pragma once

// Printing pullers for log lines. A description shows only what is already there (the pieces waiting in
// a puller's buffer, or the rest of an existing array or object that its source walks) and marks what
// is still to come with a placeholder ("<STRING>", "<BINARY>", "<ARRAY>", "<OBJECT>"), "++" after a
// text that goes on, or "..." in a container. It takes no piece and asks no source for one. The log
// printer's stream settings apply (json::indent, json::max_items, json::max_length); values under keys
// that name secrets are masked as the value printer masks them.

#include <iosfwd>
#include <string>

#include "json/puller.hpp"

namespace json {

void describe(std::ostream& os, value_puller const& v, std::string const& indent);
// describe with an empty indent.
std::ostream& operator<<(std::ostream& os, value_puller const& v);

namespace detail {

// Buffered pieces; more: the stream may still give pieces that are not in the buffer.
void describe_buffer(std::ostream& os, std::string const& indent, piece_queue<json::string>::iterator first,
                     piece_queue<json::string>::iterator last, bool more);
void describe_buffer(std::ostream& os, std::string const& indent, piece_queue<value_puller>::iterator first,
                     piece_queue<value_puller>::iterator last, bool more);
void describe_buffer(std::ostream& os, std::string const& indent, piece_queue<member_puller>::iterator first,
                     piece_queue<member_puller>::iterator last, bool more);

} // namespace detail

} // namespace json
