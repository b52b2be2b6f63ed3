#pragma once

// Streaming JSON encoders. Both write the compact text of the whole-value writer (json/encode.hpp),
// except that a string piece without control bytes, quotes or backslashes passes unchanged (a 0x7F in
// it stays raw), while a piece that needs any escape is escaped whole.
//
// push_encode_json: a value arriving through a value pusher is written, event by event, into a text
// pusher through a bounded buffer of buffer_size bytes; text pieces of copy_threshold bytes or more
// are pushed on by themselves.
//
// pull_encode_json: a text puller whose pieces (each at most buffer_size bytes, or one long text piece
// of copy_threshold bytes or more) are produced only when pulled. buffer_size must be at least 32 and
// copy_threshold at most buffer_size.

#include <cstdint>

#include "json/puller.hpp"
#include "json/pusher.hpp"

namespace json {

void push_encode_json(string_pusher output, value_pusher const& input, std::uint32_t buffer_size,
                      std::uint32_t copy_threshold);

string_puller pull_encode_json(value_puller const& input, std::uint32_t buffer_size,
                               std::uint32_t copy_threshold);

} // namespace json
