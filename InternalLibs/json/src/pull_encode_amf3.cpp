// The AMF3 pull encoder: each pull of the output puller encodes as much of the value as fits into one
// bounded buffer. Sources, one per value being written, keep their place between pulls; string and
// byte pieces of at least the copy threshold are handed out as they are, right after the buffer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "json/amf3.hpp"
#include "json/amf3_encode_helpers.hpp"

namespace json {

namespace {

constexpr unsigned C_64K = 65536;

using detail::enc_history;
using detail::encode_unsigned;

class amf3_pull_base {
  public:
    virtual ~amf3_pull_base() = default;
    // Appends to dest (which may hold at most dest_size bytes) and returns either an empty binary or a
    // piece to be sent right after dest.
    virtual json::binary pull(std::string& dest, unsigned dest_size, unsigned copy_threshold) = 0;
    bool complete() const noexcept { return m_complete; }

  protected:
    bool m_complete = false;
};

std::unique_ptr<amf3_pull_base> make_source(value_puller const& v,
                                            std::shared_ptr<enc_history> const& history);

inline std::size_t room(std::string const& dest, unsigned dest_size) {
    return dest.size() < dest_size ? dest_size - dest.size() : 0;
}

class amf3_pull_scalar final : public amf3_pull_base {
  public:
    explicit amf3_pull_scalar(value_puller const& v) : m_value(v) {}
    json::binary pull(std::string& dest, unsigned, unsigned) override {
        APPLOG_ASSERT(!m_complete);
        m_value.visit([&](auto const& x) {
            using T = std::remove_cvref_t<decltype(x)>;
            if constexpr (std::is_same_v<T, boost::blank>)
                dest.push_back(0x01);
            else if constexpr (std::is_same_v<T, bool>)
                dest.push_back(x ? 0x03 : 0x02);
            else if constexpr (std::is_same_v<T, long long>)
                detail::encode_integer(dest, x);
            else if constexpr (std::is_same_v<T, double>)
                detail::encode_double(dest, x);
        });
        m_complete = true;
        return json::binary();
    }

  private:
    value_puller m_value;
};

// Strings and byte arrays: the header with the exact length, then the pieces.
template <class Puller, class Piece> class amf3_pull_bytes final : public amf3_pull_base {
    static constexpr bool is_string = std::is_same_v<Piece, json::string>;

  public:
    amf3_pull_bytes(Puller p, std::shared_ptr<enc_history> h)
        : m_puller(std::move(p)), m_history(std::move(h)) {}

    json::binary pull(std::string& dest, unsigned dest_size, unsigned copy_threshold) override {
        APPLOG_ASSERT(!m_complete);
        if (!m_started) {
            std::size_t length;
            if (auto fs = m_puller.final_size()) {
                length = *fs;
            } else {
                APPLOG(applog::log_level::trace) << (is_string ? "amf3_pull_string: pulling to get length"
                                                               : "amf3_pull_binary: pulling to get length");
                length = m_puller.total_size();
            }
            APPLOG_ASSERT(length < (1u << 28));
            if constexpr (!is_string)
                APPLOG(applog::log_level::debug) << "amf3_pull_binary: sending binary of length " << length;
            dest.push_back(is_string ? 0x06 : 0x0c);
            encode_unsigned(dest, static_cast<std::uint32_t>(length * 2 + 1));
            if (is_string && length) ++m_history->m_string_count;
            m_bytes_remaining = static_cast<std::uint32_t>(length);
            m_started = true;
        } else if (m_buffer.size()) {
            APPLOG_ASSERT(dest.size() + m_buffer.size() <= dest_size);
            dest.append(chars(m_buffer), m_buffer.size());
            m_buffer = Piece();
        }
        for (;;) {
            boost::optional<Piece> piece = m_puller();
            if (!piece) {
                APPLOG_ASSERT(m_bytes_remaining == 0);
                if constexpr (is_string)
                    APPLOG_ASSERT(m_buffer.empty());
                else
                    APPLOG_ASSERT(m_buffer.size() == 0);
                m_complete = true;
                return json::binary();
            }
            Piece p = std::move(*piece);
            if (p.size() > m_bytes_remaining) {
                APPLOG(applog::log_level::error)
                    << (is_string ? "amf3_pull_string: too many characters (found "
                                  : "amf3_pull_binary: too many bytes (found ")
                    << p.size() << " but expected " << m_bytes_remaining << ")";
                p = cut(p, m_bytes_remaining);
            }
            m_bytes_remaining -= static_cast<std::uint32_t>(p.size());
            if (p.size() >= copy_threshold && p.size() > 0) return json::binary(p);
            if (p.size() > room(dest, dest_size)) {
                m_buffer = std::move(p);
                return json::binary();
            }
            dest.append(chars(p), p.size());
        }
    }

  private:
    static char const* chars(json::string const& s) { return s.data(); }
    static char const* chars(json::binary const& b) { return b.chars(); }
    static json::string cut(json::string const& s, std::size_t n) { return s.substr(0, n); }
    static json::binary cut(json::binary const& b, std::size_t n) { return json::binary(b, 0, n); }

    Puller m_puller;
    std::shared_ptr<enc_history> m_history;
    bool m_started = false;
    std::uint32_t m_bytes_remaining = 0;
    Piece m_buffer;
};

class amf3_pull_array final : public amf3_pull_base {
  public:
    amf3_pull_array(array_puller p, std::shared_ptr<enc_history> h)
        : m_puller(std::move(p)), m_history(std::move(h)) {}

    json::binary pull(std::string& dest, unsigned dest_size, unsigned copy_threshold) override {
        APPLOG_ASSERT(!m_complete);
        if (!m_started) {
            std::size_t count;
            if (auto fs = m_puller.final_size()) {
                count = *fs;
            } else {
                APPLOG(applog::log_level::trace) << "amf3_pull_array: pulling to get length";
                count = m_puller.total_size();
            }
            // A count of 2^28 or more does not fit the header; writing its low bits would corrupt the
            // stream.
            APPLOG_ASSERT(count < (1u << 28));
            m_elements_remaining = static_cast<std::uint32_t>(count);
            next_element();
            dest.push_back(0x09);
            encode_unsigned(dest, static_cast<std::uint32_t>(count * 2 + 1));
            dest.push_back(0x01);
            m_started = true;
        }
        for (;;) {
            if (!m_source) {
                APPLOG_ASSERT(m_elements_remaining == 0);
                m_complete = true;
                return json::binary();
            }
            if (!m_source->complete()) {
                if (room(dest, dest_size) < 9) return json::binary();
                json::binary extra = m_source->pull(dest, dest_size, copy_threshold);
                if (extra.size()) return extra;
                if (!m_source->complete()) return json::binary();
            }
            m_source.reset();
            if (m_ended) continue;
            next_element();
        }
    }

  private:
    void next_element() {
        boost::optional<value_puller> e = m_puller();
        if (!e) return;
        if (m_elements_remaining == 0) {
            APPLOG(applog::log_level::error) << "amf3_pull_array: too many elements";
            m_ended = true;
            return;
        }
        m_source = make_source(*e, m_history);
        --m_elements_remaining;
    }

    array_puller m_puller;
    std::shared_ptr<enc_history> m_history;
    bool m_started = false;
    bool m_ended = false;
    std::uint32_t m_elements_remaining = 0;
    std::unique_ptr<amf3_pull_base> m_source;
};

class amf3_pull_object final : public amf3_pull_base {
  public:
    amf3_pull_object(object_puller p, std::shared_ptr<enc_history> h)
        : m_puller(std::move(p)), m_history(std::move(h)) {}

    json::binary pull(std::string& dest, unsigned dest_size, unsigned copy_threshold) override {
        APPLOG_ASSERT(!m_complete);
        if (!m_started) {
            boost::optional<member_puller> first = m_puller();
            dest.push_back(0x0a);
            m_history->write_object_traits(dest);
            m_started = true;
            if (first) start_member(dest, *first);
        }
        while (m_source) {
            if (m_key) {
                if (m_key->size() >= copy_threshold) {
                    json::binary k(*m_key);
                    m_key.reset();
                    return k;
                }
                if (m_key->size() > room(dest, dest_size)) return json::binary();
                dest.append(m_key->data(), m_key->size());
                m_key.reset();
            }
            if (!m_source->complete()) {
                if (room(dest, dest_size) < 9) return json::binary();
                json::binary extra = m_source->pull(dest, dest_size, copy_threshold);
                if (extra.size()) return extra;
                if (!m_source->complete()) return json::binary();
            }
            if (room(dest, dest_size) < 4) return json::binary();
            m_source.reset();
            boost::optional<member_puller> next = m_puller();
            if (next) start_member(dest, *next);
        }
        dest.push_back(0x01);
        m_complete = true;
        return json::binary();
    }

  private:
    void start_member(std::string& dest, member_puller const& m) {
        APPLOG_ASSERT(!m.first.empty() && m.first.size() < (1 << 28));
        if (m_history->write_key_header(dest, m.first)) m_key = m.first;
        m_source = make_source(m.second, m_history);
    }

    object_puller m_puller;
    std::shared_ptr<enc_history> m_history;
    bool m_started = false;
    std::optional<json::string> m_key;
    std::unique_ptr<amf3_pull_base> m_source;
};

std::unique_ptr<amf3_pull_base> make_source(value_puller const& v,
                                            std::shared_ptr<enc_history> const& history) {
    switch (v.which()) {
    case 4:
        return std::make_unique<amf3_pull_bytes<string_puller, json::string>>(v.get<string_puller>(),
                                                                              history);
    case 5:
        return std::make_unique<amf3_pull_bytes<binary_puller, json::binary>>(v.get<binary_puller>(),
                                                                              history);
    case 6:
        return std::make_unique<amf3_pull_array>(v.get<array_puller>(), history);
    case 7:
        return std::make_unique<amf3_pull_object>(v.get<object_puller>(), history);
    default:
        return std::make_unique<amf3_pull_scalar>(v);
    }
}

void put16(char* at, std::size_t n) {
    at[0] = static_cast<char>((n >> 8) & 0xff);
    at[1] = static_cast<char>(n & 0xff);
}

// The producer of the output puller.
class amf3_pull_encoder {
  public:
    amf3_pull_encoder(value_puller const& v, unsigned buffer_size, unsigned copy_threshold, bool chunk)
        : m_history(std::make_shared<enc_history>()), m_buffer_size(buffer_size),
          m_copy_threshold(copy_threshold), m_chunk(chunk) {
        APPLOG_ASSERT(m_buffer_size >= 16);
        APPLOG_ASSERT(!m_chunk || m_buffer_size <= C_64K);
        APPLOG_ASSERT(m_copy_threshold <= m_buffer_size);
        m_value_encoder = make_source(v, m_history);
    }

    boost::optional<json::binary> operator()() {
        if (m_extra.size()) {
            json::binary e = std::move(m_extra);
            m_extra = json::binary();
            return e;
        }
        if (m_value_encoder->complete()) return boost::none;
        std::string buffer;
        buffer.reserve(m_buffer_size + 2);
        if (m_chunk) buffer.append(2, '\0');
        m_extra = m_value_encoder->pull(buffer, m_buffer_size, m_copy_threshold);
        APPLOG_ASSERT(buffer.size() <= m_buffer_size);
        if (!m_chunk) {
            if (!buffer.empty()) return json::binary(std::move(buffer));
            json::binary e = std::move(m_extra);
            m_extra = json::binary();
            return e;
        }
        std::size_t const len = buffer.size() - 2;
        std::size_t const n = len + m_extra.size();
        if (n == 0) {
            APPLOG_ASSERT(m_value_encoder->complete());
            return json::binary(std::move(buffer));
        }
        if (n < C_64K) {
            put16(buffer.data(), n);
            if (m_value_encoder->complete()) {
                APPLOG_ASSERT(m_extra.size() == 0);
                buffer.append(2, '\0');
            }
            return json::binary(std::move(buffer));
        }
        APPLOG_ASSERT(!m_value_encoder->complete());
        APPLOG_ASSERT(len < C_64K);
        if (len == 0) {
            json::binary chunks = chunked(m_extra);
            m_extra = json::binary();
            return chunks;
        }
        put16(buffer.data(), len);
        if (m_extra.size() < C_64K) {
            char h[2];
            put16(h, m_extra.size());
            buffer.append(h, 2);
        } else {
            m_extra = chunked(m_extra);
        }
        return json::binary(std::move(buffer));
    }

  private:
    // The piece cut into chunks of at most 65535 bytes, each after its length.
    static json::binary chunked(json::binary const& piece) {
        std::size_t const length = piece.size();
        std::string out;
        out.reserve(length + length / 32768 + 16);
        std::size_t at = 0;
        while (at < length) {
            std::size_t const n = std::min<std::size_t>(length - at, C_64K - 1);
            char h[2];
            put16(h, n);
            out.append(h, 2);
            out.append(piece.chars() + at, n);
            at += n;
        }
        return json::binary(std::move(out));
    }

    std::shared_ptr<enc_history> m_history;
    std::shared_ptr<amf3_pull_base> m_value_encoder;
    unsigned m_buffer_size;
    unsigned m_copy_threshold;
    bool m_chunk;
    json::binary m_extra;
};

struct producer {
    std::shared_ptr<amf3_pull_encoder> encoder;
    boost::optional<json::binary> operator()() const { return (*encoder)(); }
};

} // namespace

binary_puller pull_encode_amf3(value_puller const& value, unsigned buffer_size, unsigned copy_threshold,
                               bool chunk) {
    binary_puller out;
    out.set_handler(producer{std::make_shared<amf3_pull_encoder>(value, buffer_size, copy_threshold, chunk)});
    return out;
}

} // namespace json
