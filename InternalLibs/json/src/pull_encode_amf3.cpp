// The AMF3 pull encoder: each pull of the output puller encodes as much of the value as fits into one
// bounded buffer. Sources, one per value being written, keep their place between pulls; string and
// byte pieces of at least the copy threshold are handed out as they are, right after the buffer.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

using source_ptr = std::unique_ptr<amf3_pull_base>;

source_ptr make_source(value_puller const& v, enc_history* history);
source_ptr make_value_source(json::value const& v, enc_history* history);

inline std::size_t room(std::string const& dest, unsigned dest_size) {
    return dest.size() < dest_size ? dest_size - dest.size() : 0;
}

inline std::size_t unsigned_size(std::uint32_t i) noexcept {
    return i <= 0x7f ? 1 : i <= 0x3fff ? 2 : i <= 0x1fffff ? 3 : 4;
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

// Where the bytes of a string or byte array come from: a puller, or a value known whole, read without
// a puller (nobody else can see that puller, so what is written is the same).
template <class Piece, class Puller> struct pieces_of_puller {
    static constexpr bool is_string = std::is_same_v<Piece, json::string>;
    Puller m_puller;
    std::size_t length() {
        if (auto fs = m_puller.final_size()) return *fs;
        APPLOG(applog::log_level::trace) << (is_string ? "amf3_pull_string: pulling to get length"
                                                       : "amf3_pull_binary: pulling to get length");
        return m_puller.total_size();
    }
    boost::optional<Piece> operator()() { return m_puller(); }
};

template <class Piece> struct piece_of_value {
    Piece m_value;
    bool m_taken = false;
    std::size_t length() const noexcept { return m_value.size(); }
    boost::optional<Piece> operator()() {
        if (m_taken) return boost::none;
        m_taken = true;
        return m_value;
    }
};

// Strings and byte arrays: the header with the exact length, then the pieces.
template <class Piece, class Pieces> class amf3_pull_bytes final : public amf3_pull_base {
    static constexpr bool is_string = std::is_same_v<Piece, json::string>;

  public:
    amf3_pull_bytes(Pieces p, enc_history* h) : m_pieces(std::move(p)), m_history(h) {}

    json::binary pull(std::string& dest, unsigned dest_size, unsigned copy_threshold) override {
        APPLOG_ASSERT(!m_complete);
        if (!m_started) {
            std::size_t const length = m_pieces.length();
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
            boost::optional<Piece> piece = m_pieces();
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

    Pieces m_pieces;
    enc_history* m_history;
    bool m_started = false;
    std::uint32_t m_bytes_remaining = 0;
    Piece m_buffer;
};

// The value a container writes next: a source, or a value known whole that has not been started. The
// parent starts a child only with room for 9 bytes, which every scalar fits; a short string that fits
// whole is written in place too, and so is an array or object whose source would write all of it in
// this pull (tried, and undone when it does not). Either way the bytes, and the pieces, are those that
// the value's own source gives.
struct child {
    source_ptr m_source;
    json::value const* m_value = nullptr;
    bool m_done = false; // written in place

    explicit operator bool() const noexcept { return m_source || m_value || m_done; }
    bool complete() const noexcept { return m_done || (m_source && m_source->complete()); }
    void reset() noexcept {
        m_source.reset();
        m_value = nullptr;
        m_done = false;
    }

    json::binary pull(std::string& dest, unsigned dest_size, unsigned copy_threshold, enc_history* h) {
        if (m_value) {
            json::value const& v = *m_value;
            m_value = nullptr;
            if (write_in_place(dest, dest_size, copy_threshold, v, h) ||
                write_at_once(dest, dest_size, copy_threshold, v, h)) {
                m_done = true;
                return json::binary();
            }
            m_source = make_value_source(v, h);
        }
        return m_source->pull(dest, dest_size, copy_threshold);
    }

    // Writes an array or object whole when its source would write all of it in this pull; otherwise
    // leaves dest and the history as they were and returns false. Called with room for 9 bytes.
    static bool write_at_once(std::string& dest, unsigned dest_size, unsigned copy_threshold,
                              json::value const& v, enc_history* h) {
        // Each element takes a byte at least, each member two; the header and end three.
        std::size_t const least = v.is_type<json::array>()    ? 3 + v.get<json::array>().size()
                                  : v.is_type<json::object>() ? 3 + 2 * v.get<json::object>().size()
                                                              : std::size_t(-1);
        if (least > room(dest, dest_size)) return false;
        std::size_t const at = dest.size();
        enc_history::mark_type const mark = h->mark();
        if (write_whole(dest, dest_size, copy_threshold, v, h)) return true;
        dest.resize(at);
        h->rollback(mark);
        return false;
    }

  private:
    // The bytes of the value's source as long as it would go on in this pull, with the same checks of
    // the room left; false where it would stop (dest then holds a part).
    static bool write_whole(std::string& dest, unsigned dest_size, unsigned copy_threshold,
                            json::value const& v, enc_history* h) {
        switch (v.kind()) {
        case kind::array: {
            json::array const& a = v.get<json::array>();
            JSON_AMF3_ASSERT(a.size() < (1u << 28), "count < (1u << 28)");
            dest.push_back(0x09);
            encode_unsigned(dest, static_cast<std::uint32_t>(a.size() * 2 + 1));
            dest.push_back(0x01);
            for (json::value const& e : a) {
                if (room(dest, dest_size) < 9) return false;
                if (!write_whole(dest, dest_size, copy_threshold, e, h)) return false;
            }
            return true;
        }
        case kind::object: {
            json::object const& o = v.get<json::object>();
            dest.push_back(0x0a);
            h->write_object_traits(dest);
            // The keys of the first members are looked up in one go.
            constexpr std::size_t prefetched = 8;
            std::uint32_t tags[prefetched];
            std::size_t n = 0;
            for (auto it = o.begin(); it != o.end() && n < prefetched; ++it, ++n) {
                tags[n] = detail::key_table::tag_of(it->first.data(), it->first.size());
                h->m_strings.prefetch(tags[n]);
            }
            std::size_t i = 0;
            for (auto const& m : o) {
                json::string const& key = m.first;
                JSON_AMF3_ASSERT(!key.empty() && key.size() < (1 << 28),
                                 "!val->first.empty() && val->first.size() < (1<<28)");
                std::uint32_t const tag = i < n ? tags[i] : detail::key_table::tag_of(key.data(), key.size());
                ++i;
                if (h->write_key_header(dest, key, tag)) {
                    if (key.size() >= copy_threshold || key.size() > room(dest, dest_size)) return false;
                    dest.append(key.data(), key.size());
                }
                if (room(dest, dest_size) < 9) return false;
                if (!write_whole(dest, dest_size, copy_threshold, m.second, h)) return false;
                if (room(dest, dest_size) < 4) return false;
            }
            dest.push_back(0x01);
            return true;
        }
        default:
            return write_in_place(dest, dest_size, copy_threshold, v, h);
        }
    }

    static bool write_in_place(std::string& dest, unsigned dest_size, unsigned copy_threshold,
                               json::value const& v, enc_history* h) {
        switch (v.kind()) {
        case kind::null:
            dest.push_back(0x01);
            return true;
        case kind::boolean:
            dest.push_back(v.get<bool>() ? 0x03 : 0x02);
            return true;
        case kind::integer:
            detail::encode_integer(dest, v.get<long long>());
            return true;
        case kind::real:
            detail::encode_double(dest, v.get<double>());
            return true;
        case kind::string: {
            json::string const& s = v.get<json::string>();
            std::size_t const n = s.size();
            if (n >= (1u << 28)) return false;
            std::uint32_t const header = static_cast<std::uint32_t>(n * 2 + 1);
            if (n > 0 && (n >= copy_threshold || 1 + unsigned_size(header) + n > room(dest, dest_size)))
                return false;
            dest.push_back(0x06);
            encode_unsigned(dest, header);
            if (n) {
                ++h->m_string_count;
                dest.append(s.data(), n);
            }
            return true;
        }
        default:
            return false;
        }
    }
};

// Elements of an array: each call gives the next element, or false at the end.
struct elements_of_puller {
    array_puller m_puller;
    std::size_t count() {
        if (auto fs = m_puller.final_size()) return *fs;
        APPLOG(applog::log_level::trace) << "amf3_pull_array: pulling to get length";
        return m_puller.total_size();
    }
    bool operator()(child& c, enc_history* h) {
        boost::optional<value_puller> e = m_puller();
        if (!e) return false;
        c.m_source = make_source(*e, h);
        return true;
    }
};

// A puller over an existing array: the elements are taken from it one at a time as pulls would take
// them, but read as values.
struct elements_of_direct_puller {
    array_puller m_puller;
    std::size_t count() { return elements_of_puller{m_puller}.count(); }
    bool operator()(child& c, enc_history* h) {
        if (!m_puller.direct_source()) return elements_of_puller{m_puller}(c, h);
        if (json::value const* v = m_puller.take_direct()) {
            c.m_value = v;
            return true;
        }
        m_puller(); // ends the stream, as the pull after the last element does
        return false;
    }
};

// The elements of an array that its parent keeps alive (a value known whole is read in place).
struct elements_of_value {
    json::array::const_iterator m_pos, m_end;
    std::size_t m_count;
    explicit elements_of_value(json::array const& a)
        : m_pos(a.cbegin()), m_end(a.cend()), m_count(a.size()) {}
    std::size_t count() const noexcept { return m_count; }
    bool operator()(child& c, enc_history*) {
        if (m_pos == m_end) return false;
        c.m_value = &*m_pos++;
        return true;
    }
};

template <class Elements> class amf3_pull_array final : public amf3_pull_base {
  public:
    amf3_pull_array(Elements e, enc_history* h) : m_elements(std::move(e)), m_history(h) {}

    json::binary pull(std::string& dest, unsigned dest_size, unsigned copy_threshold) override {
        APPLOG_ASSERT(!m_complete);
        if (!m_started) {
            std::size_t const count = m_elements.count();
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
            if (!m_source.complete()) {
                if (room(dest, dest_size) < 9) return json::binary();
                json::binary extra = m_source.pull(dest, dest_size, copy_threshold, m_history);
                if (extra.size()) return extra;
                if (!m_source.complete()) return json::binary();
            }
            m_source.reset();
            if (m_ended) continue;
            next_element();
        }
    }

  private:
    void next_element() {
        if (!m_elements(m_source, m_history)) return;
        if (m_elements_remaining == 0) {
            APPLOG(applog::log_level::error) << "amf3_pull_array: too many elements";
            m_source.reset();
            m_ended = true;
            return;
        }
        --m_elements_remaining;
    }

    Elements m_elements;
    enc_history* m_history;
    bool m_started = false;
    bool m_ended = false;
    std::uint32_t m_elements_remaining = 0;
    child m_source;
};

// Members of an object: each call gives the key and the next member's value, or false at the end.
struct members_of_puller {
    object_puller m_puller;
    json::string const* operator()(child& c, enc_history* h) {
        boost::optional<member_puller> next = m_puller();
        if (!next) return nullptr;
        m_key = next->first;
        c.m_source = make_source(next->second, h);
        return &m_key;
    }
    json::string m_key;
};

struct members_of_direct_puller {
    object_puller m_puller;
    json::string const* operator()(child& c, enc_history* h) {
        if (!m_puller.direct_source()) return m_fallback(c, h);
        if (json::object::value_type const* m = m_puller.take_direct()) {
            c.m_value = &m->second;
            return &m->first;
        }
        m_puller(); // ends the stream, as the pull after the last member does
        return nullptr;
    }
    members_of_puller m_fallback{m_puller, json::string()};
};

// The members of an object that its parent keeps alive. The keys of the first members are looked up
// in the key table in one go, so that the table's slots for them load together.
struct members_of_value {
    static constexpr std::size_t prefetched = 8;
    json::object::const_iterator m_pos, m_end;
    std::uint32_t m_tags[prefetched];
    std::size_t m_tag_count = 0, m_given = 0;

    members_of_value(json::object const& o, enc_history const* h) : m_pos(o.cbegin()), m_end(o.cend()) {
        for (auto it = m_pos; it != m_end && m_tag_count < prefetched; ++it, ++m_tag_count) {
            m_tags[m_tag_count] = detail::key_table::tag_of(it->first.data(), it->first.size());
            h->m_strings.prefetch(m_tags[m_tag_count]);
        }
    }
    json::string const* operator()(child& c, enc_history*) {
        if (m_pos == m_end) return nullptr;
        c.m_value = &m_pos->second;
        ++m_given;
        return &(m_pos++)->first;
    }
    // The tag of the key that the last call gave.
    std::uint32_t tag(json::string const& key) const noexcept {
        return m_given <= m_tag_count ? m_tags[m_given - 1]
                                      : detail::key_table::tag_of(key.data(), key.size());
    }
};

template <class Members> class amf3_pull_object final : public amf3_pull_base {
  public:
    amf3_pull_object(Members m, enc_history* h) : m_members(std::move(m)), m_history(h) {}

    json::binary pull(std::string& dest, unsigned dest_size, unsigned copy_threshold) override {
        APPLOG_ASSERT(!m_complete);
        if (!m_started) {
            json::string const* first = m_members(m_source, m_history);
            dest.push_back(0x0a);
            m_history->write_object_traits(dest);
            m_started = true;
            if (first) start_member(dest, *first);
        }
        while (m_source) {
            if (m_key) {
                if (m_key->size() >= copy_threshold) {
                    json::binary k(*m_key);
                    m_key = nullptr;
                    return k;
                }
                if (m_key->size() > room(dest, dest_size)) return json::binary();
                dest.append(m_key->data(), m_key->size());
                m_key = nullptr;
            }
            if (!m_source.complete()) {
                if (room(dest, dest_size) < 9) return json::binary();
                json::binary extra = m_source.pull(dest, dest_size, copy_threshold, m_history);
                if (extra.size()) return extra;
                if (!m_source.complete()) return json::binary();
            }
            if (room(dest, dest_size) < 4) return json::binary();
            m_source.reset();
            if (json::string const* next = m_members(m_source, m_history)) start_member(dest, *next);
        }
        dest.push_back(0x01);
        m_complete = true;
        return json::binary();
    }

  private:
    // The key stays valid while its member is current: it lives in the object or in m_members.
    void start_member(std::string& dest, json::string const& key) {
        JSON_AMF3_ASSERT(!key.empty() && key.size() < (1 << 28),
                         "!val->first.empty() && val->first.size() < (1<<28)");
        bool is_new;
        if constexpr (requires { m_members.tag(key); })
            is_new = m_history->write_key_header(dest, key, m_members.tag(key));
        else
            is_new = m_history->write_key_header(dest, key);
        if (is_new) m_key = &key;
    }

    Members m_members;
    enc_history* m_history;
    bool m_started = false;
    json::string const* m_key = nullptr;
    child m_source;
};

// A puller over an existing array or object: when nothing has been pulled from it yet, the value is
// written whole if its source would write all of it in the first pull; otherwise the source takes it.
template <class Puller, class Source, class Walk> class amf3_pull_whole_puller final : public amf3_pull_base {
  public:
    amf3_pull_whole_puller(Puller p, enc_history* h) : m_puller(std::move(p)), m_history(h) {}

    json::binary pull(std::string& dest, unsigned dest_size, unsigned copy_threshold) override {
        APPLOG_ASSERT(!m_complete);
        if (!m_source) {
            if (auto const* src = m_puller.direct_source(); src && untouched(*src)) {
                json::value const whole(value_of(*src));
                if (room(dest, dest_size) >= 9 &&
                    child::write_at_once(dest, dest_size, copy_threshold, whole, m_history)) {
                    while (m_puller.take_direct()) {
                    }
                    m_puller(); // ends the stream, as the pull after the last element does
                    m_complete = true;
                    return json::binary();
                }
            }
            m_source = std::make_unique<Source>(Walk{m_puller}, m_history);
        }
        json::binary extra = m_source->pull(dest, dest_size, copy_threshold);
        m_complete = m_source->complete();
        return extra;
    }

  private:
    static bool untouched(array_puller::const_array const& a) noexcept {
        return a.position() == a.array().begin() && a.end() == a.array().end();
    }
    static bool untouched(object_puller::const_object const& o) noexcept {
        return o.position() == o.object().begin() && o.end() == o.object().end();
    }
    static json::array const& value_of(array_puller::const_array const& a) noexcept { return a.array(); }
    static json::object const& value_of(object_puller::const_object const& o) noexcept { return o.object(); }

    Puller m_puller;
    enc_history* m_history;
    source_ptr m_source;
};

source_ptr make_source(value_puller const& v, enc_history* history) {
    switch (v.kind()) {
    case kind::string: {
        using pieces = pieces_of_puller<json::string, string_puller>;
        return std::make_unique<amf3_pull_bytes<json::string, pieces>>(pieces{v.get<string_puller>()},
                                                                       history);
    }
    case kind::binary: {
        using pieces = pieces_of_puller<json::binary, binary_puller>;
        return std::make_unique<amf3_pull_bytes<json::binary, pieces>>(pieces{v.get<binary_puller>()},
                                                                       history);
    }
    case kind::array: {
        array_puller const& p = v.get<array_puller>();
        if (p.direct_source())
            return std::make_unique<amf3_pull_whole_puller<
                array_puller, amf3_pull_array<elements_of_direct_puller>, elements_of_direct_puller>>(
                p, history);
        return std::make_unique<amf3_pull_array<elements_of_puller>>(elements_of_puller{p}, history);
    }
    case kind::object: {
        object_puller const& p = v.get<object_puller>();
        if (p.direct_source())
            return std::make_unique<amf3_pull_whole_puller<
                object_puller, amf3_pull_object<members_of_direct_puller>, members_of_direct_puller>>(
                p, history);
        return std::make_unique<amf3_pull_object<members_of_puller>>(members_of_puller{p, json::string()},
                                                                     history);
    }
    default:
        return std::make_unique<amf3_pull_scalar>(v);
    }
}

// The source of a value known whole; it writes what the source of value_puller(v) would. The value
// lives in an array or object that the parent source keeps alive for as long as this source exists.
source_ptr make_value_source(json::value const& v, enc_history* history) {
    switch (v.kind()) {
    case kind::string:
        return std::make_unique<amf3_pull_bytes<json::string, piece_of_value<json::string>>>(
            piece_of_value<json::string>{v.get<json::string>()}, history);
    case kind::binary:
        return std::make_unique<amf3_pull_bytes<json::binary, piece_of_value<json::binary>>>(
            piece_of_value<json::binary>{v.get<json::binary>()}, history);
    case kind::array:
        return std::make_unique<amf3_pull_array<elements_of_value>>(elements_of_value(v.get<json::array>()),
                                                                    history);
    case kind::object:
        return std::make_unique<amf3_pull_object<members_of_value>>(
            members_of_value(v.get<json::object>(), history), history);
    default:
        return std::make_unique<amf3_pull_scalar>(value_puller(v));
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
        : m_buffer_size(buffer_size), m_copy_threshold(copy_threshold), m_chunk(chunk) {
        APPLOG_ASSERT(m_buffer_size >= 16);
        APPLOG_ASSERT(!m_chunk || m_buffer_size <= C_64K);
        APPLOG_ASSERT(m_copy_threshold <= m_buffer_size);
        m_value_encoder = make_source(v, &m_history);
    }

    boost::optional<json::binary> operator()() {
        if (m_extra.size()) {
            json::binary e = std::move(m_extra);
            m_extra = json::binary();
            return e;
        }
        if (m_value_encoder->complete()) return boost::none;
        std::string buffer;
        // Most values are short: the first piece starts small.
        buffer.reserve((m_pulled ? m_buffer_size : std::min(m_buffer_size, first_reserve)) + 2);
        m_pulled = true;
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

    static constexpr unsigned first_reserve = 256;

    // Declared first: the sources keep a pointer to it (the encoder does not move).
    enc_history m_history;
    std::shared_ptr<amf3_pull_base> m_value_encoder;
    unsigned m_buffer_size;
    unsigned m_copy_threshold;
    bool m_chunk;
    bool m_pulled = false;
    json::binary m_extra;
};

struct producer {
    std::shared_ptr<amf3_pull_encoder> encoder;
    boost::optional<json::binary> operator()() const { return (*encoder)(); }
};

} // namespace

binary_puller pull_encode_amf3(value_puller const& value, amf3_encoder_settings const& settings) {
    binary_puller out;
    out.set_handler(producer{std::make_shared<amf3_pull_encoder>(value, settings.buffer_size,
                                                                 settings.copy_threshold, settings.chunk)});
    return out;
}

} // namespace json
