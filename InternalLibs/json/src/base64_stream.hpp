#pragma once

// Streaming base64 (standard alphabet, "=" padding, no line breaks): bytes or text that arrive in
// pieces are coded group by group, carrying at most 2 bytes (encoding) or 3 characters (decoding)
// from one piece to the next, so the text does not depend on where the pieces break.
//
// Unlike the whole-value decoder, the streaming decoder skips nothing: every character takes part in a
// group, and white space fails its group like any other character outside the alphabet.

#include <cstddef>
#include <cstdint>
#include <string>

#include "json/errors.hpp"

namespace json::detail {

inline constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends the four characters of one group of 1, 2 or 3 bytes ("=" fills a short group).
inline void base64_append_group(std::string& out, unsigned char const* b, std::size_t n) {
    char g[4];
    g[0] = base64_alphabet[b[0] >> 2];
    if (n == 1) {
        g[1] = base64_alphabet[(b[0] & 3) << 4];
        g[2] = '=';
        g[3] = '=';
    } else if (n == 2) {
        g[1] = base64_alphabet[(b[0] & 3) << 4 | b[1] >> 4];
        g[2] = base64_alphabet[(b[1] & 15) << 2];
        g[3] = '=';
    } else {
        g[1] = base64_alphabet[(b[0] & 3) << 4 | b[1] >> 4];
        g[2] = base64_alphabet[(b[1] & 15) << 2 | b[2] >> 6];
        g[3] = base64_alphabet[b[2] & 63];
    }
    out.append(g, 4);
}

// The value of one alphabet character; anything else fails with "invalid base64 character".
inline unsigned base64_value(char c) {
    unsigned char const u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z') return u - 'A';
    if (u >= 'a' && u <= 'z') return u - 'a' + 26;
    if (u >= '0' && u <= '9') return u - '0' + 52;
    if (u == '+') return 62;
    if (u == '/') return 63;
    throw invalid_base64("invalid base64 character");
}

// Decodes one group of exactly four characters: "=" in the third place gives one byte (the fourth
// place is not examined), "=" in the fourth place two bytes, otherwise three.
inline void base64_decode_group(std::string& out, char const* g) {
    unsigned const d1 = base64_value(g[0]);
    unsigned const d2 = base64_value(g[1]);
    out.push_back(static_cast<char>((d1 << 2 | d2 >> 4) & 255));
    if (g[2] == '=') return;
    unsigned const d3 = base64_value(g[2]);
    out.push_back(static_cast<char>((d2 << 4 | d3 >> 2) & 255));
    if (g[3] == '=') return;
    unsigned const d4 = base64_value(g[3]);
    out.push_back(static_cast<char>((d3 << 6 | d4) & 255));
}

class base64_stream_encoder {
  public:
    // Appends the groups that the bytes complete; 0 to 2 bytes stay pending.
    void encode(std::string& out, void const* data, std::size_t n) {
        auto p = static_cast<unsigned char const*>(data);
        out.reserve(out.size() + (4 * (n + m_count) + 8) / 3);
        if (m_count) {
            while (m_count < 3 && n) {
                m_pending[m_count++] = *p++;
                --n;
            }
            if (m_count < 3) return;
            base64_append_group(out, m_pending, 3);
            m_count = 0;
        }
        std::size_t const full = n / 3 * 3;
        if (full) {
            std::size_t const at = out.size();
            out.resize(at + full / 3 * 4);
            char* o = &out[at];
            for (std::size_t i = 0; i < full; i += 3, o += 4) {
                unsigned const b0 = p[i], b1 = p[i + 1], b2 = p[i + 2];
                o[0] = base64_alphabet[b0 >> 2];
                o[1] = base64_alphabet[(b0 & 3) << 4 | b1 >> 4];
                o[2] = base64_alphabet[(b1 & 15) << 2 | b2 >> 6];
                o[3] = base64_alphabet[b2 & 63];
            }
        }
        for (std::size_t i = full; i < n; ++i)
            m_pending[m_count++] = p[i];
    }

    // Appends the last group with its padding when bytes are pending.
    void finish(std::string& out) {
        if (m_count) base64_append_group(out, m_pending, m_count);
        m_count = 0;
    }

    std::uint32_t pending() const noexcept { return m_count; }

  private:
    unsigned char m_pending[3] = {0, 0, 0};
    std::uint32_t m_count = 0;
};

class base64_stream_decoder {
  public:
    // Appends the bytes of the groups that the characters complete; 0 to 3 characters stay pending.
    // Fails with "invalid base64 character" (what the call appended is then meaningless).
    void decode(std::string& out, char const* p, std::size_t n) {
        out.reserve(out.size() + 3 * ((m_count + n + 3) / 4));
        if (m_count) {
            while (m_count < 4 && n) {
                m_pending[m_count++] = *p++;
                --n;
            }
            if (m_count < 4) return;
            base64_decode_group(out, m_pending);
            m_count = 0;
        }
        while (n > 3) {
            base64_decode_group(out, p);
            p += 4;
            n -= 4;
        }
        while (n) {
            m_pending[m_count++] = *p++;
            --n;
        }
    }

    // The end of the text: 2 or 3 pending characters are decoded as if "=" filled the group (returns
    // true), one is "invalid base64 string", none returns false.
    bool finish(std::string& out) {
        if (m_count == 0) return false;
        if (m_count == 1) throw invalid_base64("invalid base64 string");
        while (m_count < 4)
            m_pending[m_count++] = '=';
        base64_decode_group(out, m_pending);
        m_count = 0;
        return true;
    }

    std::uint32_t pending() const noexcept { return m_count; }

  private:
    char m_pending[4] = {0, 0, 0, 0};
    std::uint32_t m_count = 0;
};

} // namespace json::detail
