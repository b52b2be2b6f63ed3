#pragma once

// What the decoder fuzz targets share: which failures count as a clean refusal of bad input, feeding a
// push decoder in chunks whose sizes the input chooses, and a form of a value that compares NaNs too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "applog/sink.hpp"
#include "json/amf3.hpp"
#include "json/decoder_input.hpp"
#include "json/errors.hpp"
#include "json/value.hpp"

namespace fuzz {

[[noreturn]] inline void fault(char const* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

// The outcome of one decode: the value, or the text of a clean refusal. Any other exception (an
// assertion, out of memory, a standard library check) is a fault and ends the run.
struct outcome {
    std::optional<json::value> value;
    std::string error;
};

template <class F> outcome run(F&& decode) {
    outcome o;
    try {
        o.value = decode();
    } catch (json::parse_error const& e) {
        o.error = std::string("parse_error: ") + e.what();
    } catch (json::invalid_base64 const& e) {
        o.error = std::string("invalid_base64: ") + e.what();
    } catch (boost::bad_lexical_cast const& e) {
        o.error = "bad_lexical_cast";
    } catch (std::runtime_error const& e) {
        // The decoders' one runtime error: input that ends before any value.
        if (std::string(e.what()) != "json value decoder failed (premature end)") fault(e.what());
        o.error = e.what();
    } catch (std::exception const& e) {
        fault(e.what());
    }
    return o;
}

// The chunk sizes: the first byte of the input chooses a size (1 to 256) that every chunk takes, or
// with its top bit set, the next bytes give each chunk's size in turn.
struct chunking {
    std::vector<std::size_t> sizes;
    std::string body;
};

inline chunking split(std::uint8_t const* data, std::size_t size) {
    chunking c;
    if (size == 0) return c;
    std::uint8_t const mode = data[0];
    ++data;
    --size;
    if (mode & 0x80) {
        std::size_t const n = std::min<std::size_t>(mode & 0x0f, size);
        for (std::size_t i = 0; i < n; ++i)
            c.sizes.push_back(std::size_t(data[i]) + 1);
        data += n;
        size -= n;
    } else {
        c.sizes.push_back(std::size_t(mode) + 1);
    }
    c.body.assign(reinterpret_cast<char const*>(data), size);
    return c;
}

// Feeds the body in its chunks (each a byte string of its own, as a connection delivers them), then
// the end of the stream if the value is still open. The value is that of the pusher the callback got.
inline json::value decode_chunks(json::push_input_fn const& fn, std::optional<json::value_pusher> const& got,
                                 chunking const& c) {
    std::size_t at = 0, i = 0;
    bool done = false;
    while (at < c.body.size() && !done) {
        std::size_t const n = std::min(c.sizes[i++ % c.sizes.size()], c.body.size() - at);
        std::string chunk = c.body.substr(at, n);
        at += n;
        json::decoder_input_type in(chunk);
        fn(in);
        done = in.data != nullptr;
    }
    if (!done) {
        json::decoder_input_type end;
        fn(end);
    }
    if (!got) fault("the decoder completed without handing on a value");
    return got->to_value();
}

// A text of the value in which equal values give equal texts, NaNs included: kind letters, reals by
// their bits, texts and keys by their lengths and bytes.
inline void form(std::string& out, json::value const& v) {
    switch (v.kind()) {
    case json::kind::null:
        out += 'n';
        break;
    case json::kind::boolean:
        out += v.get<bool>() ? 't' : 'f';
        break;
    case json::kind::integer:
        out += 'i' + std::to_string(v.get<long long>()) + ';';
        break;
    case json::kind::real: {
        std::uint64_t bits;
        double const d = v.get<double>();
        std::memcpy(&bits, &d, sizeof bits);
        out += 'r' + std::to_string(bits) + ';';
        break;
    }
    case json::kind::string:
        out += 's' + std::to_string(v.get<json::string>().size()) + ':' + v.get<json::string>().str();
        break;
    case json::kind::binary:
        out += 'b' + std::to_string(v.get<json::binary>().size()) + ':' + v.get<json::binary>().str();
        break;
    case json::kind::array:
        out += '[';
        for (auto const& e : v.get<json::array>())
            form(out, e);
        out += ']';
        break;
    case json::kind::object:
        out += '{';
        for (auto const& m : v.get<json::object>()) {
            out += std::to_string(m.first.size()) + ':' + m.first.str();
            form(out, m.second);
        }
        out += '}';
        break;
    }
}

inline std::string form(json::value const& v) {
    std::string out;
    form(out, v);
    return out;
}

// Log lines of refused input would only slow the run down.
inline void quiet() {
    applog::remove_sink(applog::console_sink());
}

inline void same(outcome const& a, outcome const& b, char const* what) {
    if (a.value.has_value() != b.value.has_value()) {
        std::fprintf(stderr, "fuzz: %s: one decode failed (%s%s), the other did not\n", what, a.error.c_str(),
                     b.error.c_str());
        std::abort();
    }
    if (a.value && form(*a.value) != form(*b.value)) fault(what);
}

} // namespace fuzz
