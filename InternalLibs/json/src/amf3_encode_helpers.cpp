#include "json/amf3_encode_helpers.hpp"

#include <bit>
#include <cstring>

#include "applog/assert.hpp"

namespace json::detail {

void encode_unsigned(std::string& dest, std::uint32_t i) {
    if (i <= 0x7f) {
        dest.push_back(static_cast<char>(i));
    } else if (i <= 0x3fff) {
        char const b[2] = {static_cast<char>(0x80 | (i >> 7)), static_cast<char>(i & 0x7f)};
        dest.append(b, 2);
    } else if (i <= 0x1fffff) {
        char const b[3] = {static_cast<char>(0x80 | (i >> 14)), static_cast<char>(0x80 | ((i >> 7) & 0x7f)),
                           static_cast<char>(i & 0x7f)};
        dest.append(b, 3);
    } else {
        APPLOG_ASSERT(i < 0x40000000);
        char const b[4] = {static_cast<char>(0x80 | ((i >> 22) & 0xff)),
                           static_cast<char>(0x80 | ((i >> 15) & 0x7f)),
                           static_cast<char>(0x80 | ((i >> 8) & 0x7f)), static_cast<char>(i & 0xff)};
        dest.append(b, 4);
    }
}

void encode_double(std::string& dest, double d) {
    std::uint64_t const bits = std::bit_cast<std::uint64_t>(d);
    char b[9];
    b[0] = 0x05;
    for (int k = 0; k < 8; ++k)
        b[1 + k] = static_cast<char>(bits >> (56 - 8 * k));
    dest.append(b, 9);
}

void encode_integer(std::string& dest, long long v) {
    if (v >= -(1LL << 28) && v <= (1LL << 28) - 1) {
        dest.push_back(0x04);
        encode_unsigned(dest, static_cast<std::uint32_t>(v) & 0x3fffffff);
    } else {
        encode_double(dest, static_cast<double>(v));
    }
}

void enc_history::write_object_traits(std::string& dest) {
    if (m_traits_written) {
        // A stream-extension header written before the first object took traits index 0; the
        // reference must name the anonymous traits wherever they were numbered.
        encode_unsigned(dest, (m_traits_index << 2) | 1);
        return;
    }
    dest.push_back(0x0b);
    dest.push_back(0x01);
    m_traits_written = true;
    m_traits_index = m_traits_count++;
}

bool enc_history::write_key_header(std::string& dest, json::string const& key) {
    if (auto index = m_strings.find(key)) {
        encode_unsigned(dest, *index << 1);
        return false;
    }
    m_strings.insert(key, m_string_count++);
    encode_unsigned(dest, static_cast<std::uint32_t>(key.size()) * 2 + 1);
    return true;
}

} // namespace json::detail
