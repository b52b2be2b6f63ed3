#pragma once
// The key names of RPC messages and protocol parameters, and the two run-time key orders of message
// objects: message_ordering_type puts "type", "id", then "code"/"key"/"kind"/"method", then the payload
// ("args", "data", "enc", "error") and every other key last, so a reader can dispatch a message as soon
// as its payload begins; http_ordering_type puts "Content" after every other key.

#include "json/value.hpp"

namespace comm {

namespace keys {
json::string const& amf3_chunk_encode();
json::string const& amf3_optimize_decode();
json::string const& amf3_stream_extension();
json::string const& args();
json::string const& code();
json::string const& Content();
json::string const& data();
json::string const& enc();
json::string const& error();
json::string const& id();
json::string const& idString();
json::string const& key();
json::string const& kind();
json::string const& maxMessageSize();
json::string const& maxMessageType();
json::string const& method();
json::string const& protocolVersion();
json::string const& type();
} // namespace keys

// Ranks first, then bytes (the shorter key first on a common prefix).
struct message_ordering_type {
    bool operator()(json::string const& a, json::string const& b) const noexcept;
};
struct http_ordering_type {
    bool operator()(json::string const& a, json::string const& b) const noexcept;
};

// The orders as the objects of the value library take them.
json::key_ordering const& message_ordering();
json::key_ordering const& http_ordering();

} // namespace comm
