#pragma once

// The bounded output buffer of the streaming push encoders. Small texts are collected in a buffer of a
// size the caller chooses and pushed into the output pusher when it fills; a piece of the copy threshold
// or more is pushed on by itself, without being copied into the buffer. The buffer's own memory is
// thus bounded by its size whatever the value's size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "applog/assert.hpp"

namespace json::detail {

// Pusher: the output pusher (json::string_pusher or json::binary_pusher); its piece type is made from a
// moved std::string without copying.
template <class Pusher> class basic_push_buffer {
  public:
    using piece_type = typename Pusher::piece_type;

    basic_push_buffer(Pusher out, std::uint32_t buffer_size, std::uint32_t copy_threshold)
        : m_buffer_size(buffer_size), m_copy_threshold(copy_threshold), m_pusher(std::move(out)) {
        // Most values are short: the full buffer is reserved only once a first piece was pushed.
        m_buffer.reserve(m_buffer_size < first_reserve ? m_buffer_size : first_reserve);
    }

    basic_push_buffer(basic_push_buffer const&) = delete;
    basic_push_buffer& operator=(basic_push_buffer const&) = delete;

    std::uint32_t buffer_size() const noexcept { return m_buffer_size; }
    std::uint32_t copy_threshold() const noexcept { return m_copy_threshold; }
    std::size_t room() const noexcept {
        return m_buffer.size() < m_buffer_size ? m_buffer_size - m_buffer.size() : 0;
    }

    void append(char c) {
        if (m_buffer.size() >= m_buffer_size) flush();
        m_buffer.push_back(c);
    }

    void append(std::string const& str) {
        APPLOG_ASSERT(str.size() <= m_buffer_size);
        if (str.size() > room()) flush();
        m_buffer.append(str);
    }

    void append(char const* p, std::size_t n) {
        APPLOG_ASSERT(n <= m_buffer_size);
        if (n > room()) flush();
        m_buffer.append(p, n);
    }

    // A text piece: appended, or pushed on by itself when it is at least the copy threshold long.
    void append_piece(piece_type const& piece, char const* p, std::size_t n) {
        if (n >= m_copy_threshold) {
            flush();
            m_pusher(piece);
        } else {
            append(p, n);
        }
    }

    void flush() {
        if (m_buffer.empty()) return;
        APPLOG_ASSERT(m_buffer.size() <= m_buffer_size);
        piece_type piece(std::move(m_buffer));
        m_buffer.clear();
        m_buffer.reserve(m_buffer_size);
        m_pusher(piece);
    }

    // Pushes what is buffered and ends the output stream.
    void finish() {
        if (!m_buffer.empty()) {
            piece_type piece(std::move(m_buffer));
            m_buffer.clear();
            m_pusher(piece);
        }
        m_pusher();
    }

  protected:
    static constexpr std::uint32_t first_reserve = 256;

    std::string m_buffer;
    std::uint32_t m_buffer_size;
    std::uint32_t m_copy_threshold;
    Pusher m_pusher;
};

} // namespace json::detail
