// The AMF3 push encoder: handlers installed on the input pusher and its nested pushers write each
// event, in the producer's call, into one bounded buffer, which is pushed into the output pusher
// whenever it fills. Strings, byte arrays and arrays whose size was not announced are held back or
// written with the stream extension, as the caller chooses.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "amf3_encode_helpers.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "json/amf3.hpp"
// The stream machinery is visible only where the compiler inlines it; an unoptimised build calls the
// instances that pusher.cpp and puller.cpp make.
#ifdef __OPTIMIZE__
#include "puller_impl.hpp"
#endif

namespace json {

namespace {

constexpr std::size_t max_chunk = 65535;

void put16_prefix(char* at, std::size_t n) {
    at[0] = static_cast<char>((n >> 8) & 0xff);
    at[1] = static_cast<char>(n & 0xff);
}

// The stream class names of the extension.
using detail::stream_array_class;
using detail::stream_binary_class;
using detail::stream_string_class;

class amf3_push_buffer {
  public:
    amf3_push_buffer(binary_pusher out, unsigned buffer_size, unsigned copy_threshold, amf3_stream_type type,
                     bool chunk)
        : m_buffer_size(buffer_size), m_copy_threshold(copy_threshold), m_pusher(std::move(out)),
          m_chunk(chunk), m_stream_type(type) {
        APPLOG_ASSERT(m_buffer_size >= 16);
        APPLOG_ASSERT(m_copy_threshold <= m_buffer_size);
        APPLOG_ASSERT(!m_chunk || m_buffer_size < 65536);
        // Most values are short: the whole buffer is reserved once a first piece was pushed.
        reset(std::min<std::size_t>(m_buffer_size, first_reserve));
    }

    amf3_stream_type stream_type() const noexcept { return m_stream_type; }
    detail::enc_history& history() noexcept { return m_history; }

    void append_byte(unsigned char b) {
        if (payload() >= m_buffer_size) flush(0);
        m_buffer.push_back(static_cast<char>(b));
    }
    void append_unsigned(std::uint32_t i) {
        if (m_buffer_size - std::min<std::size_t>(payload(), m_buffer_size) < 4) flush(0);
        detail::encode_unsigned(m_buffer, i);
    }
    void append_integer(long long v) {
        if (v >= -(1LL << 28) && v <= (1LL << 28) - 1) {
            append_byte(0x04);
            append_unsigned(static_cast<std::uint32_t>(v) & 0x3fffffff);
        } else {
            append_double(static_cast<double>(v));
        }
    }
    void append_double(double d) {
        if (m_buffer_size - std::min<std::size_t>(payload(), m_buffer_size) < 9) flush(0);
        detail::encode_double(m_buffer, d);
    }
    // Room is made by the caller's append_* of headers; raw bytes go through here.
    void append_string(json::string const& s) {
        append_piece(s.data(), s.size(), [&] { return json::binary(s); });
    }
    void append_binary(json::binary const& b) {
        append_piece(b.chars(), b.size(), [&] { return b; });
    }

    // Writes the header of an object and its traits: the anonymous traits inline (two bytes) with the
    // first object, a traits reference to them (a U29) afterwards.
    void append_object_start() {
        append_byte(0x0a);
        detail::enc_history& h = m_history;
        if (h.m_traits_written) {
            append_unsigned((h.m_traits_index << 2) | 1);
            return;
        }
        append_byte(0x0b);
        append_byte(0x01);
        h.m_traits_written = true;
        h.m_traits_index = h.m_traits_count++;
    }
    // Writes a key header and, for a new key, its bytes; tag is the key's key_table::tag_of.
    void append_key(json::string const& key) {
        append_key(key, detail::key_table::tag_of(key.data(), key.size()));
    }
    void append_key(json::string const& key, std::uint32_t tag) {
        if (m_buffer_size - std::min<std::size_t>(payload(), m_buffer_size) < 4) flush(0);
        if (m_history.write_key_header(m_buffer, key, tag)) append_string(key);
    }
    // Writes the header of a stream-extension value: an inline externalizable traits record and the
    // class name, by reference after its first occurrence.
    void append_stream_header(json::string const& cls, std::optional<std::uint32_t>& ref) {
        append_byte(0x0a);
        append_byte(0x07);
        ++m_history.m_traits_count;
        if (ref) {
            append_unsigned(*ref << 1);
            return;
        }
        ref = m_history.m_string_count++;
        append_unsigned(static_cast<std::uint32_t>(cls.size()) * 2 + 1);
        append_string(cls);
    }

    // Pushes the buffered bytes; extra is the length of a piece that will be pushed right after.
    void flush(std::size_t extra) {
        std::size_t const head = m_chunk ? 2 : 0;
        if (m_buffer.size() == head && extra == 0) return;
        JSON_AMF3_ASSERT(payload() <= m_buffer_size, "m_buffer.size() <= m_buffer_size");
        if (m_chunk) {
            std::size_t const len = m_buffer.size() - 2;
            if (len + extra == 0) return;
            APPLOG_ASSERT(len + extra <= max_chunk);
            put16_prefix(m_buffer.data(), len + extra);
        }
        if (m_buffer.size()) m_pusher(json::binary(std::move(m_buffer)));
        reset();
    }

    void finish() {
        if (m_chunk) {
            std::size_t const len = m_buffer.size() - 2;
            put16_prefix(m_buffer.data(), len);
            if (len) m_buffer.append(2, '\0');
        }
        if (m_buffer.size()) m_pusher(json::binary(std::move(m_buffer)));
        m_buffer.clear();
        m_pusher();
    }

  private:
    std::size_t payload() const noexcept { return m_buffer.size() - (m_chunk ? 2 : 0); }

    void reset() { reset(m_buffer_size); }
    void reset(std::size_t reserve) {
        m_buffer = std::string();
        m_buffer.reserve(reserve + 4);
        if (m_chunk) m_buffer.append(2, '\0');
    }

    template <class MakePiece> void append_piece(char const* p, std::size_t n, MakePiece make) {
        if (n == 0) return;
        if (n >= m_copy_threshold) {
            push_direct(make());
            return;
        }
        if (n > m_buffer_size - std::min<std::size_t>(payload(), m_buffer_size)) flush(0);
        m_buffer.append(p, n);
    }

    // Passes a piece on without copying it into the buffer.
    void push_direct(json::binary const& piece) {
        std::size_t const n = piece.size();
        if (!m_chunk) {
            flush(0);
            m_pusher(piece);
            return;
        }
        std::size_t const len = payload();
        if (len + n <= max_chunk) {
            // One chunk covers the buffered bytes and the piece.
            flush(n);
            m_pusher(piece);
            return;
        }
        // The buffered bytes form a chunk of their own (none when there are none: a length of 0 would
        // end the stream), then the piece follows in chunks of at most 65535 bytes.
        if (len) {
            put16_prefix(m_buffer.data(), len);
        } else {
            m_buffer.clear();
        }
        std::size_t at = 0;
        while (at < n) {
            std::size_t const k = std::min(n - at, max_chunk);
            char h[2];
            put16_prefix(h, k);
            m_buffer.append(h, 2);
            m_pusher(json::binary(std::move(m_buffer)));
            m_buffer = std::string();
            m_pusher(json::binary(piece, at, k));
            at += k;
        }
        reset();
    }

    static constexpr std::size_t first_reserve = 256;

    std::string m_buffer;
    std::size_t m_buffer_size;
    std::size_t m_copy_threshold;
    binary_pusher m_pusher;
    bool m_chunk;
    amf3_stream_type m_stream_type;
    detail::enc_history m_history;
};

using amf3_buffer_ptr = std::shared_ptr<amf3_push_buffer>;

void push_amf3_value(amf3_buffer_ptr const& buf, value_pusher const& v);

// The value handler of one string or byte-array pusher.
template <class Pusher, class Piece> class amf3_push_bytes {
    static constexpr bool is_string = std::is_same_v<Piece, json::string>;

  public:
    amf3_push_bytes(amf3_buffer_ptr b, Pusher const& input)
        : m_buf(std::move(b)), m_input(input.watch_size()) {}

    void operator()(boost::optional<Piece> const& piece) {
        if (piece)
            on_piece(*piece);
        else
            on_end();
    }

  private:
    static char const* name() { return is_string ? "amf3_push_string" : "amf3_push_binary"; }
    static unsigned char marker() { return is_string ? 0x06 : 0x0c; }

    void write(Piece const& p) {
        if constexpr (is_string)
            m_buf->append_string(p);
        else
            m_buf->append_binary(p);
    }

    void on_piece(Piece const& p) {
        amf3_push_buffer& buf = *m_buf;
        if (p.size() == 0) return;
        if (m_streaming) {
            JSON_AMF3_ASSERT(p.size() < (1 << 28),
                             is_string ? "str->size() < (1<<28)" : "bin->size() < (1<<28)");
            buf.append_unsigned(static_cast<std::uint32_t>(p.size()));
            write(p);
            return;
        }
        if (!m_held.empty()) {
            if (buf.stream_type() == amf3_stream_collect) {
                m_held.push_back(p);
                m_buffered_bytes += p.size();
                return;
            }
            if (buf.stream_type() != amf3_stream_extend)
                throw std::runtime_error(is_string ? "attempt to stream string" : "attempt to stream binary");
            APPLOG(applog::log_level::debug) << name() << ": using amf3 stream extension";
            m_streaming = true;
            auto& h = buf.history();
            if constexpr (is_string)
                buf.append_stream_header(stream_string_class(), h.m_string_class_ref);
            else
                buf.append_stream_header(stream_binary_class(), h.m_binary_class_ref);
            JSON_AMF3_ASSERT(m_held.size() == 1, "m_buffer.size() == 1");
            std::size_t const total = m_buffered_bytes + p.size();
            JSON_AMF3_ASSERT(total < (1 << 28), "total < (1<<28)");
            buf.append_unsigned(static_cast<std::uint32_t>(total));
            write(m_held.front());
            write(p);
            m_held.clear();
            return;
        }
        if (!m_bytes_remaining) {
            boost::optional<std::size_t> announced = m_input ? m_input->final_size() : boost::none;
            m_input.reset(); // the handle is needed only until here
            if (!announced) {
                APPLOG(applog::log_level::debug)
                    << name() << (is_string ? ": string size not known" : ": binary size not known");
                m_held.push_back(p);
                m_buffered_bytes = p.size();
                return;
            }
            m_bytes_remaining = static_cast<std::uint32_t>(std::min<std::size_t>(*announced, 0xffffffffu));
            JSON_AMF3_ASSERT(*m_bytes_remaining < (1 << 28), "*m_bytes_remaining < (1<<28)");
            buf.append_byte(marker());
            buf.append_unsigned(*m_bytes_remaining * 2 + 1);
            if (is_string && *m_bytes_remaining > 0) ++buf.history().m_string_count;
        }
        if (p.size() > *m_bytes_remaining) {
            APPLOG(applog::log_level::error)
                << name() << (is_string ? ": too many characters (found " : ": too many bytes (found ")
                << p.size() << " but expected " << *m_bytes_remaining << ")";
            if (*m_bytes_remaining) write(cut(p, *m_bytes_remaining));
            m_bytes_remaining = 0;
            return;
        }
        *m_bytes_remaining -= static_cast<std::uint32_t>(p.size());
        write(p);
    }

    void on_end() {
        amf3_push_buffer& buf = *m_buf;
        m_input.reset();
        if (m_streaming) {
            buf.append_byte(0x00);
            return;
        }
        if (!m_bytes_remaining) {
            JSON_AMF3_ASSERT(m_buffered_bytes < (1 << 28), "m_buffered_bytes < (1<<28)");
            buf.append_byte(marker());
            buf.append_unsigned(static_cast<std::uint32_t>(m_buffered_bytes * 2 + 1));
            for (auto const& h : m_held)
                write(h);
            m_held.clear();
            if (is_string && m_buffered_bytes > 0) ++buf.history().m_string_count;
            return;
        }
        if (*m_bytes_remaining != 0) {
            APPLOG(applog::log_level::error)
                << (is_string ? "string" : "binary") << " stream termianted with " << *m_bytes_remaining
                << " bytes remaining";
            APPLOG_ASSERT(*m_bytes_remaining == 0);
        }
    }

    static json::string cut(json::string const& s, std::size_t n) { return s.substr(0, n); }
    static json::binary cut(json::binary const& b, std::size_t n) { return json::binary(b, 0, n); }

    amf3_buffer_ptr m_buf;
    std::optional<typename Pusher::size_watch> m_input;
    std::optional<std::uint32_t> m_bytes_remaining;
    bool m_streaming = false;
    std::vector<Piece> m_held;
    std::size_t m_buffered_bytes = 0;
};

class amf3_push_array {
  public:
    amf3_push_array(amf3_buffer_ptr b, array_pusher const& input)
        : m_buf(std::move(b)), m_input(input.watch_size()) {}

    void operator()(stdx::forward_iterator<value_pusher> first, stdx::forward_iterator<value_pusher> last) {
        amf3_push_buffer& buf = *m_buf;
        if (first == last) {
            m_input.reset();
            if (m_streaming) {
                buf.append_byte(0x00);
            } else if (!m_elements_remaining) {
                buf.append_byte(0x09);
                buf.append_byte(0x01);
                buf.append_byte(0x01);
            } else if (*m_elements_remaining != 0) {
                APPLOG(applog::log_level::error)
                    << "array stream termianted with " << *m_elements_remaining << " values remaining";
                APPLOG_ASSERT(*m_elements_remaining == 0);
            }
            return;
        }
        if (!m_streaming && !m_elements_remaining) {
            boost::optional<std::size_t> announced = m_input ? m_input->final_size() : boost::none;
            m_input.reset();
            if (!announced) {
                if (buf.stream_type() != amf3_stream_extend)
                    throw std::runtime_error("attempt to stream array");
                APPLOG(applog::log_level::debug) << "amf3_push_array: using amf3 stream extension";
                m_streaming = true;
                buf.append_stream_header(stream_array_class(), buf.history().m_array_class_ref);
            } else {
                m_elements_remaining =
                    static_cast<std::uint32_t>(std::min<std::size_t>(*announced, 0xffffffffu));
                JSON_AMF3_ASSERT(*m_elements_remaining < (1 << 28), "*m_elements_remaining < (1<<28)");
                buf.append_byte(0x09);
                buf.append_unsigned(*m_elements_remaining * 2 + 1);
                buf.append_byte(0x01);
            }
        }
        for (; first != last; ++first) {
            if (!m_streaming) {
                APPLOG_ASSERT(*m_elements_remaining > 0);
                --*m_elements_remaining;
            }
            push_amf3_value(m_buf, *first);
        }
    }

  private:
    amf3_buffer_ptr m_buf;
    std::optional<array_pusher::size_watch> m_input;
    std::optional<std::uint32_t> m_elements_remaining;
    bool m_streaming = false;
};

class amf3_push_object {
  public:
    explicit amf3_push_object(amf3_buffer_ptr b) : m_buf(std::move(b)) {}

    void operator()(stdx::forward_iterator<member_pusher> first, stdx::forward_iterator<member_pusher> last) {
        if (first == last) {
            m_buf->append_byte(0x01);
            return;
        }
        for (; first != last; ++first) {
            member_pusher const m = *first;
            JSON_AMF3_ASSERT(!m.first.empty(), "!begin->first.empty()");
            JSON_AMF3_ASSERT(m.first.size() < (1 << 28), "begin->first.size() < (1<<28)");
            m_buf->append_key(m.first);
            push_amf3_value(m_buf, m.second);
        }
    }

  private:
    amf3_buffer_ptr m_buf;
};

// A value known whole is written straight from the value, with exactly the buffer operations that the
// handlers above make when a pusher of the complete value replays it to them, but without a pusher and
// a handler per nested value.
void write_amf3_value(amf3_push_buffer& buf, json::value const& v);

void write_amf3_string(amf3_push_buffer& buf, json::string const& s) {
    std::size_t const n = s.size();
    JSON_AMF3_ASSERT(n < (1 << 28), "*m_bytes_remaining < (1<<28)");
    buf.append_byte(0x06);
    buf.append_unsigned(static_cast<std::uint32_t>(n * 2 + 1));
    if (n == 0) return;
    ++buf.history().m_string_count;
    buf.append_string(s);
}

void write_amf3_binary(amf3_push_buffer& buf, json::binary const& b) {
    std::size_t const n = b.size();
    JSON_AMF3_ASSERT(n < (1 << 28), "*m_bytes_remaining < (1<<28)");
    buf.append_byte(0x0c);
    buf.append_unsigned(static_cast<std::uint32_t>(n * 2 + 1));
    if (n) buf.append_binary(b);
}

void write_amf3_array(amf3_push_buffer& buf, json::array const& a) {
    if (a.empty()) {
        buf.append_byte(0x09);
        buf.append_byte(0x01);
        buf.append_byte(0x01);
        return;
    }
    JSON_AMF3_ASSERT(a.size() < (1 << 28), "*m_elements_remaining < (1<<28)");
    buf.append_byte(0x09);
    buf.append_unsigned(static_cast<std::uint32_t>(a.size() * 2 + 1));
    buf.append_byte(0x01);
    for (json::value const& e : a)
        write_amf3_value(buf, e);
}

void write_amf3_object(amf3_push_buffer& buf, json::object const& o) {
    buf.append_object_start();
    // The keys of the first members are looked up in one go, so that their slots of a large key table
    // load together.
    constexpr std::size_t prefetched = 8;
    std::uint32_t tags[prefetched];
    std::size_t n = 0;
    for (auto it = o.begin(); it != o.end() && n < prefetched; ++it, ++n) {
        tags[n] = detail::key_table::tag_of(it->first.data(), it->first.size());
        buf.history().m_strings.prefetch(tags[n]);
    }
    std::size_t i = 0;
    for (auto const& m : o) {
        JSON_AMF3_ASSERT(!m.first.empty(), "!begin->first.empty()");
        JSON_AMF3_ASSERT(m.first.size() < (1 << 28), "begin->first.size() < (1<<28)");
        if (i < n)
            buf.append_key(m.first, tags[i++]);
        else
            buf.append_key(m.first);
        write_amf3_value(buf, m.second);
    }
    buf.append_byte(0x01);
}

void write_amf3_value(amf3_push_buffer& buf, json::value const& v) {
    switch (v.kind()) {
    case kind::null:
        buf.append_byte(0x01);
        break;
    case kind::boolean:
        buf.append_byte(v.get<bool>() ? 0x03 : 0x02);
        break;
    case kind::integer:
        buf.append_integer(v.get<long long>());
        break;
    case kind::real:
        buf.append_double(v.get<double>());
        break;
    case kind::string:
        write_amf3_string(buf, v.get<json::string>());
        break;
    case kind::binary:
        write_amf3_binary(buf, v.get<json::binary>());
        break;
    case kind::array:
        write_amf3_array(buf, v.get<json::array>());
        break;
    case kind::object:
        write_amf3_object(buf, v.get<json::object>());
        break;
    }
}

// Writes the pusher's value when the pusher holds it whole and untouched; false otherwise.
template <class P, class W> bool write_amf3_whole(amf3_push_buffer& buf, P const& p, W write) {
    auto const* whole = p.whole_value();
    if (!whole) return false;
    auto const keep = *whole; // shares the storage; the pusher's copy goes once written
    write(buf, keep);
    P(p).consume_whole_value();
    return true;
}

// Writes a whole value at once; false when the value pusher's value is still to come.
bool write_known(amf3_push_buffer& buf, value_pusher const& v) {
    switch (v.kind()) {
    case kind::null:
        buf.append_byte(0x01);
        return true;
    case kind::boolean:
        buf.append_byte(v.get<bool>() ? 0x03 : 0x02);
        return true;
    case kind::integer:
        buf.append_integer(v.get<long long>());
        return true;
    case kind::real:
        buf.append_double(v.get<double>());
        return true;
    case kind::string:
        return write_amf3_whole(buf, v.get<string_pusher>(), write_amf3_string);
    case kind::binary:
        return write_amf3_whole(buf, v.get<binary_pusher>(), write_amf3_binary);
    case kind::array:
        return write_amf3_whole(buf, v.get<array_pusher>(), write_amf3_array);
    case kind::object:
        return write_amf3_whole(buf, v.get<object_pusher>(), write_amf3_object);
    }
    return false;
}

// Writes a nested value, or installs the handler that will write it as it arrives.
void push_amf3_value(amf3_buffer_ptr const& buf, value_pusher const& v) {
    if (write_known(*buf, v)) return;
    switch (v.kind()) {
    case kind::string: {
        string_pusher p = v.get<string_pusher>();
        p.set_value_handler(amf3_push_bytes<string_pusher, json::string>(buf, p));
        break;
    }
    case kind::binary: {
        binary_pusher p = v.get<binary_pusher>();
        p.set_value_handler(amf3_push_bytes<binary_pusher, json::binary>(buf, p));
        break;
    }
    case kind::array: {
        array_pusher p = v.get<array_pusher>();
        p.set_range_handler(amf3_push_array(buf, p));
        break;
    }
    case kind::object: {
        buf->append_object_start();
        object_pusher p = v.get<object_pusher>();
        p.set_range_handler(amf3_push_object(buf));
        break;
    }
    case kind::null:
    case kind::boolean:
    case kind::integer:
    case kind::real:
        break;
    }
}

struct amf3_finish_handler {
    amf3_buffer_ptr buf;
    template <class V> void operator()(V const&) const { buf->finish(); }
};

} // namespace

void push_encode_amf3(binary_pusher output, value_pusher const& input, amf3_stream_type stream_type,
                      amf3_encoder_settings const& settings) {
    binary_pusher out = output;
    auto buf = std::make_shared<amf3_push_buffer>(std::move(out), settings.buffer_size,
                                                  settings.copy_threshold, stream_type, settings.chunk);
    // A value known whole is written at once, and the end follows it as the final handler would add it.
    if (write_known(*buf, input)) {
        buf->finish();
        return;
    }
    // The value or range handler goes first: a pusher that is already complete delivers everything to
    // it during the installation, and the final handler then finishes the stream.
    push_amf3_value(buf, input);
    switch (input.kind()) {
    case kind::string:
        string_pusher(input.get<string_pusher>()).set_final_handler(amf3_finish_handler{buf});
        break;
    case kind::binary:
        binary_pusher(input.get<binary_pusher>()).set_final_handler(amf3_finish_handler{buf});
        break;
    case kind::array:
        array_pusher(input.get<array_pusher>()).set_final_handler(amf3_finish_handler{buf});
        break;
    case kind::object:
        object_pusher(input.get<object_pusher>()).set_final_handler(amf3_finish_handler{buf});
        break;
    default:
        buf->finish();
    }
}

} // namespace json
