#pragma once

// JSON texts of the two printers: floats in their shortest round-trip form and quoted strings.

#include <charconv>
#include <cstdio>
#include <string>

namespace json_text {

inline std::string number(float v) {
    char buffer[32];
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

inline std::string quoted(std::string const& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace json_text
