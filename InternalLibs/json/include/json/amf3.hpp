#pragma once

// The AMF3 byte form of values: a streaming decoder (bytes in chunks become a value pusher), a pull
// encoder (a value puller becomes a binary puller of AMF3 bytes), a push encoder (a value pusher's
// pieces become AMF3 bytes pushed into a binary pusher) and the whole-value entry points.
//
// One encoded stream carries exactly one value and has its own reference tables. Encoders write
// integers from -2^28 to 2^28 - 1 with the integer marker and every other number as a double; object
// keys after their first occurrence as string references; the one anonymous dynamic traits record
// inline with the first object and by reference afterwards. Strings, byte arrays and arrays whose size
// is not known when they start can be written with the stream extension: externalizable objects of the
// classes "amf3.stream.string", "amf3.stream.binary" and "amf3.stream.array". Optionally the output is
// framed into chunks of a 16-bit big-endian length and that many bytes, ended by a chunk of length 0.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "json/decoder_input.hpp"
#include "json/puller.hpp"
#include "json/pusher.hpp"
#include "json/value.hpp"

namespace json {

// What the push encoder does with a string, byte array or array whose size was not announced before
// its first piece or element.
enum amf3_stream_type : int {
    // Strings and byte arrays are held back and written whole at their end; arrays are refused.
    amf3_stream_collect = 0,
    // Written whole if they come in one piece, otherwise with the stream extension.
    amf3_stream_extend = 1,
    // Written whole if they come in one piece; a second piece, or an array, is refused (as for any
    // value other than these three).
    amf3_stream_one_piece = 2,
};

// The decoder refuses values nested deeper than this (as the JSON decoder does).
inline constexpr std::size_t max_amf3_depth = 2000;

// References let a few bytes stand for a large earlier string, byte array, array or object. The
// decoder counts what every resolved reference expands to (elements, members and bytes, recursively)
// and refuses a stream where that total exceeds the larger of amf3_reference_budget and
// amf3_reference_ratio times the bytes read so far.
inline constexpr std::uint64_t amf3_reference_budget = std::uint64_t(64) << 20;
inline constexpr std::uint64_t amf3_reference_ratio = 16;

// Makes a decoder of one value. The callback receives the value pusher of the top-level value once,
// as soon as its kind is known. With store_objects, complete arrays, objects and byte arrays are kept
// so that later references to them can be resolved; without it such references fail. Each call of the
// returned function feeds one chunk (data null: the end of the stream).
push_input_fn push_decode_amf3(std::function<void(value_pusher const&)> callback, bool store_objects);

// The bounded buffer and framing of an AMF3 encoder; the defaults are those of the whole-value entry
// points.
struct amf3_encoder_settings {
    // The buffer: at least 16 bytes; with chunking at most 65536 (pull) or below 65536 (push).
    unsigned buffer_size = 8192;
    // String and byte pieces of this many bytes or more pass on without being copied; at most
    // buffer_size.
    unsigned copy_threshold = 512;
    // Frame the output into chunks of a 16-bit big-endian length and that many bytes, ended by a chunk
    // of length 0.
    bool chunk = false;
};

// A binary puller whose pieces are the AMF3 bytes of the value. Each pull encodes as much as fits in
// the buffer.
binary_puller pull_encode_amf3(value_puller const& value, amf3_encoder_settings const& settings = {});

// Encodes the value that is pushed into input, pushing the bytes into output whenever the buffer fills.
// The end of the value ends output.
void push_encode_amf3(binary_pusher output, value_pusher const& input, amf3_stream_type stream_type,
                      amf3_encoder_settings const& settings = {});

// The AMF3 bytes of a whole value (buffer 8192, copy threshold 512, no chunking).
binary encode_amf3(value const& v);
// One member of an object written in the order given.
struct amf3_member {
    json::string const& key;
    json::value const& value;
};
// Appends the bytes of an object whose members come in the order given, as encode_amf3 writes an
// object that holds them in that order (one value with its own reference tables).
void encode_amf3_object(std::string& out, std::initializer_list<amf3_member> members);
// The value of whole AMF3 bytes, references resolved; bytes after the value are ignored.
value decode_amf3(binary const& b);
// Reads the one value at the front of [data, data + size) when all its bytes lie there: true with the
// value and the number of bytes it takes (the bytes after it are left alone); false when the bytes end
// inside it. References, bounds and errors are those of push_decode_amf3 with the same store_objects
// given these bytes as its first chunk, so a caller that finds the value incomplete can hand the same
// bytes to that decoder instead.
bool decode_amf3_front(char const* data, std::size_t size, bool store_objects, value& out, std::size_t& used);
// JSON text when the first byte is 32 or more, otherwise AMF3 (every AMF3 marker is below 32).
value decode(binary const& b);

} // namespace json
