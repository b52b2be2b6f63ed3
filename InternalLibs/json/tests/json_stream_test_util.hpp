#pragma once

// Helpers of the streaming tests: capturing log lines and canonical forms of values.

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "applog/assert.hpp"
#include "applog/sink.hpp"
#include "json/value.hpp"

namespace json_stream_test {

// Collects every line logged while it lives.
class log_capture {
  public:
    log_capture() : sink_(applog::ostream_sink::add_sink(out_, applog::log_level::trace)) {}
    ~log_capture() { applog::remove_sink(sink_); }
    std::string text() const { return out_.str(); }
    bool contains(std::string const& s) const { return out_.str().find(s) != std::string::npos; }

  private:
    std::ostringstream out_;
    std::shared_ptr<applog::ostream_sink> sink_;
};

inline std::string hex(char const* p, std::size_t n) {
    static char const digits[] = "0123456789abcdef";
    std::string r;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char const c = static_cast<unsigned char>(p[i]);
        r.push_back(digits[c >> 4]);
        r.push_back(digits[c & 15]);
    }
    return r;
}

// The canonical form written by tools/json_test_suite_expected.py: n t f i<int> r<%.17g> s<hex>
// [a,b] {<key hex>:<value>} with keys in byte order; binaries as b<hex>.
inline std::string canonical(json::value const& v) {
    switch (v.kind()) {
    case json::kind::null:
        return "n";
    case json::kind::boolean:
        return v.get<bool>() ? "t" : "f";
    case json::kind::integer:
        return "i" + std::to_string(v.get<long long>());
    case json::kind::real: {
        char b[40];
        std::snprintf(b, sizeof b, "r%.17g", v.get<double>());
        return b;
    }
    case json::kind::string:
        return "s" + hex(v.get<json::string>().data(), v.get<json::string>().size());
    case json::kind::binary:
        return "b" + hex(v.get<json::binary>().chars(), v.get<json::binary>().size());
    case json::kind::array: {
        std::string r = "[";
        bool first = true;
        for (auto const& e : v.get<json::array>()) {
            if (!first) r += ",";
            first = false;
            r += canonical(e);
        }
        return r + "]";
    }
    default: {
        std::string r = "{";
        bool first = true;
        for (auto const& m : v.get<json::object>()) {
            if (!first) r += ",";
            first = false;
            r += hex(m.first.data(), m.first.size()) + ":" + canonical(m.second);
        }
        return r + "}";
    }
    }
}

} // namespace json_stream_test
