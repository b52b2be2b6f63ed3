#pragma once

// Streaming JSON encoders. Both write the compact text of the whole-value writer (json/encode.hpp),
// except that a string piece without bytes below 0x20, quotes or backslashes passes unchanged (a 0x7F in
// it stays raw), while a piece that needs any escape is escaped whole.
//
// push_encode_json: a value arriving through a value pusher is written, event by event, into a text
// pusher through a bounded buffer of buffer_size bytes; text pieces of copy_threshold bytes or more
// are pushed on by themselves.
//
// pull_encode_json: a text puller whose pieces (each at most buffer_size bytes, or one long text piece
// of copy_threshold bytes or more) are produced only when pulled. buffer_size must be at least 32 and
// copy_threshold at most buffer_size.
//
// The defaults are those of the RPC protocols.

#include <cstdint>

#include "json/puller.hpp"
#include "json/pusher.hpp"

namespace json {

struct json_encoder_settings {
    std::uint32_t buffer_size = 4096;
    std::uint32_t copy_threshold = 1024;
};

void push_encode_json(string_pusher output, value_pusher const& input,
                      json_encoder_settings const& settings = {});

string_puller pull_encode_json(value_puller const& input, json_encoder_settings const& settings = {});

} // namespace json
