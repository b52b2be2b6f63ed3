#pragma once

// The chunk input of the push decoders (JSON and AMF3) and the optional handler of exceptions that the
// decoders' pushers raise.

#include <exception>
#include <functional>
#include <string>

#include <boost/exception/exception.hpp>

namespace json {

// One call's input: the byte string of the current chunk (null for the end of the stream) and the read
// position in it. A decoder returns with data still set when its value is complete (pos then stands
// after the value and the rest belongs to the caller), and with data null when it consumed the whole
// chunk and waits for more. A decoder may take over the chunk's byte string, leaving it empty.
struct decoder_input_type {
    std::string* data = nullptr;
    std::string::const_iterator pos;

    decoder_input_type() = default;
    explicit decoder_input_type(std::string& s) : data(&s), pos(s.cbegin()) {}
};

// Feeds one chunk (or the end of the stream) to a decoder.
using push_input_fn = std::function<void(decoder_input_type&)>;

namespace detail {

// Decides about an exception raised by a pusher that a decoder feeds: true drops it (decoding goes
// on), false lets it be thrown on.
class exception_handler_base {
  public:
    virtual ~exception_handler_base() = default;
    virtual bool handle(std::exception const& e) = 0;
    virtual bool handle(boost::exception const& e) = 0;
};

} // namespace detail

} // namespace json
