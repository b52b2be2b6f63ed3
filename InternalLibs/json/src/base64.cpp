/*
 * Converts between bytes and base64 text for whole values held in memory. Encoding sizes the
 * output first, writes full groups of three bytes and leaves a tail of one or two bytes to the
 * padded cases. Decoding gathers four characters at a time, dropping spaces and control
 * characters, and fills a short last group with "=" so that one group decoder serves both cases.
 */
#include "json/base64.hpp"

#include "applog/assert.hpp"
#include "json/errors.hpp"

namespace json::detail {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character values; 64 marks a character outside the alphabet ("=" included), 65 a byte to skip.
constexpr unsigned char bad = 64;
constexpr unsigned char skip = 65;

// Built at compile time. The order of the loops matters: everything starts as bad and later loops
// overwrite entries, so bytes from 0x80 up stay bad.
struct decode_table {
    unsigned char v[256];
    constexpr decode_table() : v() {
        for (int i = 0; i < 256; ++i)
            v[i] = bad;
        for (int i = 0; i < 0x20; ++i)
            v[i] = skip;
        v[' '] = skip;
        v[0x7F] = skip;
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr decode_table table;

inline unsigned char char_value(unsigned char c) {
    unsigned char const d = table.v[c];
    // Covers both marker values, so a "=" in the first or second place of a group is refused here.
    if (d >= 64) throw invalid_base64("invalid base64 character");
    return d;
}

inline void encode_full(char* out, unsigned char const* b) {
    out[0] = alphabet[b[0] >> 2];
    out[1] = alphabet[(b[0] & 3) << 4 | b[1] >> 4];
    out[2] = alphabet[(b[1] & 15) << 2 | b[2] >> 6];
    out[3] = alphabet[b[2] & 63];
}

// Decodes a group of four characters and appends its bytes; a "=" in the third or fourth place ends the
// group early.
inline void decode_group(std::string& out, unsigned char const* c) {
    unsigned const d1 = char_value(c[0]);
    unsigned const d2 = char_value(c[1]);
    // "TWFu" has the values 19, 22, 5, 46: 19 << 2 | 22 >> 4 is 77, "M"; the next two bytes come
    // out as 97 and 110 once the mask drops the bits already used.
    out.push_back(static_cast<char>(d1 << 2 | d2 >> 4));
    if (c[2] == '=') return;
    unsigned const d3 = char_value(c[2]);
    out.push_back(static_cast<char>((d2 << 4 | d3 >> 2) & 255));
    if (c[3] == '=') return;
    unsigned const d4 = char_value(c[3]);
    out.push_back(static_cast<char>((d3 << 6 | d4) & 255));
}

} // namespace

void base64_encode3(char* out, const void* in, size_t len) {
    auto const* b = static_cast<unsigned char const*>(in);
    switch (len) {
    case 3:
        encode_full(out, b);
        return;
    case 2:
        out[0] = alphabet[b[0] >> 2];
        out[1] = alphabet[(b[0] & 3) << 4 | b[1] >> 4];
        out[2] = alphabet[(b[1] & 15) << 2];
        out[3] = '=';
        return;
    case 1:
        out[0] = alphabet[b[0] >> 2];
        out[1] = alphabet[(b[0] & 3) << 4];
        out[2] = '=';
        out[3] = '=';
        return;
    default:
        APPLOG_ASSERT(!"base64_encode3: invalid len");
    }
}

void base64_encode(std::string& out, void const* p, std::size_t n) {
    if (n == 0) return;
    auto const* b = static_cast<unsigned char const*>(p);
    std::size_t const start = out.size();
    // Rounds up to whole groups: 4 bytes take (4 + 2) / 3 * 4 = 8 characters.
    out.resize(start + (n + 2) / 3 * 4);
    char* o = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4)
        encode_full(o, b + i);
    if (i < n) base64_encode3(o, b + i, n - i);
}

string base64_encode(binary const& b) {
    std::string out;
    base64_encode(out, b.data(), b.size());
    return string(std::move(out));
}

binary base64_decode(char const* p, std::size_t n) {
    std::string out;
    out.reserve((n + 3) / 4 * 3);
    unsigned char group[4];
    int have = 0;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char const c = static_cast<unsigned char>(p[i]);
        // Skipped characters are not counted, so a group may be split by a line break.
        if (table.v[c] == skip) continue;
        group[have++] = c;
        if (have == 4) {
            decode_group(out, group);
            have = 0;
        }
    }
    // A lone character carries 6 bits, too few for a byte.
    if (have == 1) throw invalid_base64("invalid base64 string");
    if (have > 1) {
        // Missing padding is accepted: "TWE" is completed to "TWE=" and gives two bytes.
        for (int k = have; k < 4; ++k)
            group[k] = '=';
        decode_group(out, group);
    }
    return binary(std::move(out));
}

binary base64_decode(string const& text) {
    return base64_decode(text.data(), text.size());
}

} // namespace json::detail
