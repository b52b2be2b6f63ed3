#pragma once

// Helpers of the AMF3 tests: hexadecimal bytes, feeding a decoder in chunks, collecting encoder
// output, and capturing log lines.

#include <cstddef>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "applog/sink.hpp"
#include "json/amf3.hpp"
#include "json/errors.hpp"

namespace amf3_test {

inline std::string unhex(std::string const& hex) {
    std::string out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue; // blanks between bytes
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string hex(std::string const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}
inline std::string hex(json::binary const& b) {
    return hex(b.str());
}

// What a decoder made of some bytes.
struct decoded {
    json::value value;
    std::size_t consumed = 0; // bytes read up to the end of the value
    bool needed_end = false;  // the value completed only with the end of stream
};

// Feeds the bytes in chunks of chunk bytes (0: one chunk), then the end of stream when the value is
// not complete yet. Throws what the decoder throws.
inline decoded decode_chunks(std::string const& bytes, std::size_t chunk = 0, bool store_objects = true) {
    std::optional<json::value_pusher> result;
    json::push_input_fn dec =
        json::push_decode_amf3([&](json::value_pusher const& v) { result = v; }, store_objects);
    if (chunk == 0) chunk = bytes.size() ? bytes.size() : 1;
    decoded d;
    std::size_t off = 0;
    bool done = false;
    while (off < bytes.size()) {
        std::string piece = bytes.substr(off, chunk);
        std::size_t const n = piece.size();
        json::decoder_input_type in(piece);
        dec(in);
        if (in.data) {
            off += static_cast<std::size_t>(in.pos - piece.cbegin());
            done = true;
            break;
        }
        off += n;
    }
    if (!done) {
        d.needed_end = true;
        json::decoder_input_type end;
        dec(end);
    }
    d.consumed = off;
    if (!result) throw std::runtime_error("no value delivered");
    d.value = result->to_value();
    return d;
}

inline json::value decode_hex(std::string const& h, std::size_t chunk = 0) {
    return decode_chunks(unhex(h), chunk).value;
}

// The text of the json::parse_error that decoding raises, or "" when none.
inline std::string parse_error_of(std::string const& bytes, std::size_t chunk = 0,
                                  bool store_objects = true) {
    try {
        decode_chunks(bytes, chunk, store_objects);
    } catch (json::parse_error const& e) {
        return e.what();
    }
    return "";
}

// Collects what is pushed into a binary pusher.
struct collector {
    json::binary_pusher pusher;
    std::shared_ptr<std::vector<std::string>> pieces = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);

    collector() {
        auto p = pieces;
        auto e = ended;
        pusher.set_value_handler([p, e](boost::optional<json::binary> const& b) {
            if (b)
                p->push_back(b->str());
            else
                *e = true;
        });
    }
    std::string joined() const {
        std::string s;
        for (auto const& p : *pieces)
            s += p;
        return s;
    }
    std::vector<std::string> hex_pieces() const {
        std::vector<std::string> out;
        for (auto const& p : *pieces)
            out.push_back(hex(p));
        return out;
    }
};

// Every piece of an encoder's output puller, in order.
inline std::vector<std::string> pull_all(json::binary_puller out) {
    std::vector<std::string> pieces;
    while (auto p = out())
        pieces.push_back(p->str());
    return pieces;
}

inline std::string join(std::vector<std::string> const& v) {
    std::string s;
    for (auto const& p : v)
        s += p;
    return s;
}

// Captures log lines at DEBUG and above while it lives.
class log_capture {
  public:
    log_capture() : m_sink(applog::ostream_sink::add_sink(m_out, applog::log_level::debug)) {}
    ~log_capture() { applog::remove_sink(m_sink); }
    std::string text() const { return m_out.str(); }
    bool contains(std::string const& s) const { return m_out.str().find(s) != std::string::npos; }

  private:
    std::ostringstream m_out;
    std::shared_ptr<applog::ostream_sink> m_sink;
};

// Values of each kind, briefly.
inline json::value str(char const* s) {
    return json::value(json::string(s));
}
inline json::value bin(std::string const& bytes) {
    return json::value(json::binary(bytes.data(), bytes.size()));
}
inline json::value arr(std::vector<json::value> v) {
    return json::value(json::array(v.begin(), v.end()));
}
inline json::value obj(std::vector<std::pair<char const*, json::value>> members) {
    json::object o;
    for (auto& m : members)
        o[json::string(m.first)] = m.second;
    return json::value(o);
}

// Pushes, into an array announced as 4 elements, a text of three pieces and then three one-member
// objects ("a", "b", "a"), and ends the array: a stream-extension header comes before the first object.
inline void push_stream_then_objects(json::array_pusher& a) {
    json::string_pusher s;
    a(json::value_pusher(s));
    s(json::string("ab"));
    s(json::string("c"));
    s(json::string("d"));
    s();
    for (auto [key, v] : std::vector<std::pair<char const*, int>>{{"a", 1}, {"b", 2}, {"a", 3}}) {
        json::object_pusher o;
        a(json::value_pusher(o));
        o(json::member_pusher(json::string(key), json::value_pusher(v)));
        o();
    }
    a();
}

} // namespace amf3_test
