// The pull JSON encoder: sources that fill one bounded piece of text per pull.

#include "json/json_encoder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base64_stream.hpp"
#include "json_encode_text.hpp"
#include "json/encode.hpp"
#include "json/number.hpp"
// The stream machinery is visible only where the compiler inlines it; an unoptimised build calls the
// instances that pusher.cpp and puller.cpp make.
#ifdef __OPTIMIZE__
#include "puller_impl.hpp"
#endif

namespace json {

namespace {

using detail::escaped;
using detail::needs_escape;
using detail::piece_text;
using detail::prefetch;
using detail::prefetch_distance;
using detail::scalar_text;

// Every parent starts a child only with this much room: enough for the longest scalar text.
constexpr std::size_t child_room = 24;

struct pull_base {
    bool m_complete = false;
    pull_base() = default;
    pull_base(pull_base const&) = delete;
    pull_base& operator=(pull_base const&) = delete;
    virtual ~pull_base() = default;
    // Appends as much text as the room rules allow, never beyond dest_size; returns empty, or a long
    // piece that must follow the text now in dest.
    virtual json::string pull(std::string& dest, std::size_t dest_size, std::uint32_t copy_threshold) = 0;
};

std::unique_ptr<pull_base> make_json_source(value_puller const& v);

template <class S> struct pull_scalar final : pull_base {
    explicit pull_scalar(S v) : m_value(v) {}
    json::string pull(std::string& dest, std::size_t, std::uint32_t) override {
        char text[number_text_max];
        dest.append(text, scalar_text(text, m_value));
        m_complete = true;
        return json::string();
    }
    S m_value;
};

// Where an attempt to write a value whole stopped: the positions of the element or member on the way
// down, the outermost last. The source made after such an attempt does not try again where it is
// bound to fail, so that no text is written more than twice.
using fail_path = std::vector<std::size_t>;

std::unique_ptr<pull_base> make_json_value_source(json::value const& v, fail_path&& failed = fail_path());

// Where a source takes its pieces or elements from: a puller, or a value known whole, read straight
// from the value without a puller per nested value (nobody else can see those pullers, so what is
// written is the same).
template <class T, class Puller> struct json_pieces_of_puller {
    Puller m_puller;
    boost::optional<T> operator()() { return m_puller(); }
};

template <class T> struct json_piece_of_value {
    T m_value;
    bool m_taken = false;
    boost::optional<T> operator()() {
        if (m_taken) return boost::none;
        m_taken = true;
        return m_value;
    }
};

template <class Pieces> struct pull_string final : pull_base {
    explicit pull_string(Pieces p) : m_pieces(std::move(p)) {}
    json::string pull(std::string& dest, std::size_t dest_size, std::uint32_t copy_threshold) override {
        if (!m_started) {
            dest.push_back('"');
            m_started = true;
        } else if (!m_buffer.empty()) {
            APPLOG_ASSERT(dest.size() + m_buffer.size() <= dest_size);
            dest.append(m_buffer.data(), m_buffer.size());
            m_buffer = json::string();
            if (dest.size() >= dest_size) return json::string();
        }
        for (;;) {
            boost::optional<json::string> piece = m_pieces();
            if (!piece) {
                APPLOG_ASSERT(m_buffer.empty());
                APPLOG_ASSERT(dest.size() < dest_size);
                dest.push_back('"');
                m_complete = true;
                return json::string();
            }
            json::string text = piece_text(std::move(*piece));
            if (text.size() >= copy_threshold && !text.empty()) return text;
            if (text.size() > dest_size - dest.size()) {
                m_buffer = std::move(text);
                return json::string();
            }
            dest.append(text.data(), text.size());
            if (dest.size() >= dest_size) return json::string();
        }
    }
    Pieces m_pieces;
    bool m_started = false;
    json::string m_buffer;
};

template <class Pieces> struct pull_binary final : pull_base {
    explicit pull_binary(Pieces p) : m_pieces(std::move(p)) {}
    json::string pull(std::string& dest, std::size_t dest_size, std::uint32_t copy_threshold) override {
        if (!m_started) {
            dest.push_back('"');
            m_started = true;
        } else if (!m_buffer.empty()) {
            APPLOG_ASSERT(dest.size() + m_buffer.size() <= dest_size);
            dest.append(m_buffer.data(), m_buffer.size());
            m_buffer = json::string();
            if (dest_size - dest.size() < 5) return json::string();
        }
        for (;;) {
            boost::optional<json::binary> piece = m_pieces();
            if (!piece) {
                APPLOG_ASSERT(m_buffer.empty());
                APPLOG_ASSERT(dest.size() + 5 <= dest_size);
                m_pending.finish(dest);
                dest.push_back('"');
                m_complete = true;
                return json::string();
            }
            std::string text;
            m_pending.encode(text, piece->data(), piece->size());
            if (text.size() >= copy_threshold && !text.empty()) return json::string(std::move(text));
            if (text.size() > dest_size - dest.size()) {
                m_buffer = json::string(std::move(text));
                return json::string();
            }
            dest.append(text);
            if (dest_size - dest.size() < 5) return json::string();
        }
    }
    Pieces m_pieces;
    bool m_started = false;
    json::string m_buffer;
    detail::base64_stream_encoder m_pending;
};

// The current element of an array or value of a member. A scalar, or a value known whole, waits as
// a value until it is started: when its whole text fits in the room left it is written at once, as its
// source would write it in one go, without making the source; otherwise its source is made and pulled.
struct json_child {
    std::unique_ptr<pull_base> source;
    json::value value;
    // The value that waits: `value`, or one kept alive by the array or object that is being written.
    json::value const* ref = nullptr;
    bool has_value = false; // a value waits to be started
    bool written = false;   // the value was written whole
    bool failed = false;    // an attempt to write the value whole failed at this place already
    fail_path failed_inside;

    json_child() = default;
    explicit json_child(std::unique_ptr<pull_base> s) : source(std::move(s)) {}
    explicit json_child(json::value const& v) : value(v), has_value(true) {}
    // A value that outlives the child.
    static json_child of_kept(json::value const& v) {
        json_child c;
        c.ref = &v;
        c.has_value = true;
        return c;
    }

    bool active() const noexcept { return source || has_value || written; }
    bool complete() const noexcept { return written || (source && source->m_complete); }

    // Called with at least child_room bytes of room.
    json::string pull(std::string& dest, std::size_t dest_size, std::uint32_t copy_threshold) {
        if (has_value) {
            has_value = false;
            json::value const& v = ref ? *ref : value;
            if (failed) {
                source = make_json_value_source(v, std::move(failed_inside));
            } else {
                fail_path path;
                if (write_at_once(v, dest, dest_size, copy_threshold, path))
                    written = true;
                else
                    source = make_json_value_source(v, std::move(path));
            }
            ref = nullptr;
            value = json::value();
            if (written) return json::string();
        }
        return source->pull(dest, dest_size, copy_threshold);
    }

    // Writes the value whole when its source would write all of its text in this one pull, following
    // the same room rules; otherwise leaves dest as it was and returns false.
    static bool write_at_once(json::value const& value, std::string& dest, std::size_t dest_size,
                              std::uint32_t copy_threshold, fail_path& path) {
        std::size_t const at = dest.size();
        if (write_whole(value, dest, dest_size, copy_threshold, path)) return true;
        dest.resize(at);
        return false;
    }

    // A string piece or key as its source writes it: false when it is a long piece or does not fit
    // in the room left.
    static bool write_text(json::string const& s, std::string& dest, std::size_t dest_size,
                           std::uint32_t copy_threshold) {
        std::size_t const at = dest.size();
        if (needs_escape(s.data(), s.size())) {
            detail::escape(dest, s.data(), s.size());
        } else {
            if (s.size() > dest_size - at) return false;
            dest.append(s.data(), s.size());
        }
        std::size_t const n = dest.size() - at;
        return (n == 0 || n < copy_threshold) && dest.size() <= dest_size;
    }

    // Called with at least child_room bytes of room; may leave partial text when it fails.
    static bool write_whole(json::value const& value, std::string& dest, std::size_t dest_size,
                            std::uint32_t copy_threshold, fail_path& path) {
        char text[number_text_max];
        switch (value.kind()) {
        case kind::null:
            dest.append(text, scalar_text(text, boost::blank()));
            return true;
        case kind::boolean:
            dest.append(text, scalar_text(text, value.get<bool>()));
            return true;
        case kind::integer:
            dest.append(text, scalar_text(text, value.get<long long>()));
            return true;
        case kind::real:
            dest.append(text, scalar_text(text, value.get<double>()));
            return true;
        case kind::string:
            // The opening mark, the text, and the closing mark only while the text left room for it.
            dest.push_back('"');
            if (!write_text(value.get<json::string>(), dest, dest_size, copy_threshold)) return false;
            if (dest.size() >= dest_size) return false;
            dest.push_back('"');
            return true;
        case kind::array: {
            json::array const& a = value.get<json::array>();
            dest.push_back('[');
            bool first = true;
            std::size_t index = 0;
            auto const end = a.end();
            for (auto i = a.begin(); i != end; ++i) {
                json::value const& e = *i;
                if (end - i > prefetch_distance) prefetch(i[prefetch_distance]);
                if (!first) {
                    if (dest.size() >= dest_size) return false;
                    dest.push_back(',');
                }
                first = false;
                if (dest_size - dest.size() < child_room) return false;
                if (!write_whole(e, dest, dest_size, copy_threshold, path)) {
                    path.push_back(index);
                    return false;
                }
                ++index;
            }
            if (!first && dest.size() >= dest_size) return false;
            dest.push_back(']');
            return true;
        }
        case kind::object: {
            json::object const& o = value.get<json::object>();
            bool first = true;
            std::size_t index = 0;
            auto const end = o.end();
            for (auto i = o.begin(); i != end; ++i) {
                auto const& m = *i;
                if (auto next = std::next(i); next != end) prefetch(*next);
                if (first) {
                    dest.append("{\"", 2);
                } else {
                    if (dest_size - dest.size() < 2) return false;
                    dest.append(",\"", 2);
                }
                first = false;
                if (!write_text(m.first, dest, dest_size, copy_threshold)) return false;
                if (dest_size - dest.size() < 2) return false;
                dest.append("\":", 2);
                if (dest_size - dest.size() < child_room) return false;
                if (!write_whole(m.second, dest, dest_size, copy_threshold, path)) {
                    path.push_back(index);
                    return false;
                }
                ++index;
            }
            if (first) {
                dest.push_back('{');
            } else if (dest_size - dest.size() < 2) {
                return false;
            }
            dest.push_back('}');
            return true;
        }
        default:
            return false;
        }
    }
};

// Marks the child at `index` when the attempt that made its parent's source failed inside it.
void mark_failed(json_child& c, std::size_t index, fail_path& path) {
    if (path.empty() || path.back() != index) return;
    path.pop_back();
    c.failed = true;
    c.failed_inside = std::move(path);
    path = fail_path();
}

// The child of a pulled element or member value: scalars wait as values, streamed kinds get sources.
json_child child_of(value_puller const& v) {
    switch (v.kind()) {
    case kind::null:
        return json_child(json::value());
    case kind::boolean:
        return json_child(json::value(v.get<bool>()));
    case kind::integer:
        return json_child(json::value(v.get<long long>()));
    case kind::real:
        return json_child(json::value(v.get<double>()));
    default:
        return json_child(make_json_source(v));
    }
}

// Elements of an array: each call gives the next element, or an inactive child at the end.
struct json_elements_of_puller {
    array_puller m_puller;
    json_child operator()() {
        boost::optional<value_puller> next = m_puller();
        return next ? child_of(*next) : json_child();
    }
};

// A puller over an existing array: the elements are taken from it one at a time as pulls would take
// them, but read as values.
struct json_elements_of_direct_puller {
    array_puller m_puller;
    json_child operator()() {
        if (!m_puller.direct_source()) return json_elements_of_puller{m_puller}();
        if (json::value const* v = m_puller.take_direct()) return json_child(*v);
        m_puller(); // ends the stream, as the pull after the last element does
        return json_child();
    }
};

struct json_elements_of_value {
    json::array m_array;
    fail_path m_failed;
    json::array::const_iterator m_pos = m_array.cbegin();
    std::size_t m_index = 0;
    json_child operator()() {
        if (m_pos == m_array.cend()) return json_child();
        json_child c = json_child::of_kept(*m_pos++);
        mark_failed(c, m_index++, m_failed);
        return c;
    }
};

template <class Elements> struct pull_array final : pull_base {
    explicit pull_array(Elements e) : m_elements(std::move(e)) {}
    json::string pull(std::string& dest, std::size_t dest_size, std::uint32_t copy_threshold) override {
        if (!m_started) {
            m_child = m_elements();
            dest.push_back('[');
            m_started = true;
        }
        while (m_child.active()) {
            if (!m_child.complete()) {
                if (dest_size - dest.size() < child_room) return json::string();
                json::string l = m_child.pull(dest, dest_size, copy_threshold);
                if (!l.empty()) return l;
                if (!m_child.complete()) return json::string();
            }
            if (dest.size() >= dest_size) return json::string();
            m_child = m_elements();
            if (!m_child.active()) break;
            dest.push_back(',');
        }
        dest.push_back(']');
        m_complete = true;
        return json::string();
    }
    Elements m_elements;
    bool m_started = false;
    json_child m_child;
};

// Members of an object: each call gives the key and the next member's value, or false at the end.
struct json_members_of_puller {
    object_puller m_puller;
    bool operator()(json::string& key, json_child& value) {
        boost::optional<member_puller> next = m_puller();
        if (!next) return false;
        key = std::move(next->first);
        value = child_of(next->second);
        return true;
    }
};

struct json_members_of_direct_puller {
    object_puller m_puller;
    bool operator()(json::string& key, json_child& value) {
        if (!m_puller.direct_source()) return json_members_of_puller{m_puller}(key, value);
        if (json::object::value_type const* m = m_puller.take_direct()) {
            key = m->first;
            value = json_child(m->second);
            return true;
        }
        m_puller(); // ends the stream, as the pull after the last member does
        return false;
    }
};

struct json_members_of_value {
    json::object m_object;
    fail_path m_failed;
    json::object::const_iterator m_pos = m_object.cbegin();
    std::size_t m_index = 0;
    bool operator()(json::string& key, json_child& value) {
        if (m_pos == m_object.cend()) return false;
        key = m_pos->first;
        value = json_child::of_kept(m_pos->second);
        mark_failed(value, m_index++, m_failed);
        ++m_pos;
        return true;
    }
};

template <class Members> struct pull_object final : pull_base {
    explicit pull_object(Members m) : m_members(std::move(m)) {}
    json::string pull(std::string& dest, std::size_t dest_size, std::uint32_t copy_threshold) override {
        if (!m_started) {
            json::string key;
            if (m_members(key, m_child)) {
                dest.append("{\"", 2);
                m_key = piece_text(std::move(key));
            } else {
                dest.push_back('{');
            }
            m_started = true;
        }
        while (m_child.active()) {
            if (m_key) {
                if (!m_key->empty()) {
                    if (m_key->size() >= copy_threshold) {
                        json::string k = *m_key;
                        *m_key = json::string();
                        return k;
                    }
                    if (m_key->size() > dest_size - dest.size()) return json::string();
                    dest.append(m_key->data(), m_key->size());
                }
                if (dest_size - dest.size() < 2) {
                    *m_key = json::string();
                    return json::string();
                }
                dest.append("\":", 2);
                m_key.reset();
            }
            if (!m_child.complete()) {
                if (dest_size - dest.size() < child_room) return json::string();
                json::string l = m_child.pull(dest, dest_size, copy_threshold);
                if (!l.empty()) return l;
                if (!m_child.complete()) return json::string();
            }
            if (dest_size - dest.size() < 2) return json::string();
            json::string key;
            if (!m_members(key, m_child)) {
                m_child = json_child();
                break;
            }
            dest.append(",\"", 2);
            m_key = piece_text(std::move(key));
        }
        dest.push_back('}');
        m_complete = true;
        return json::string();
    }
    Members m_members;
    bool m_started = false;
    boost::optional<json::string> m_key;
    json_child m_child;
};

// A puller over a value known whole, of which nothing has been taken yet: when the whole text fits in
// the piece it is written from the value at once (and the puller's elements are taken, as the
// source would take them); otherwise the usual source writes it.
template <class Puller, class Source, class Walk> struct pull_whole_puller final : pull_base {
    explicit pull_whole_puller(Puller p) : m_puller(std::move(p)) {}
    json::string pull(std::string& dest, std::size_t dest_size, std::uint32_t copy_threshold) override {
        if (!m_source) {
            if (auto const* src = m_puller.direct_source(); src && untouched(*src)) {
                json::value const whole(value_of(*src));
                fail_path path;
                if (json_child::write_at_once(whole, dest, dest_size, copy_threshold, path)) {
                    m_puller.take_all_direct();
                    m_puller(); // ends the stream, as the pull after the last element does
                    m_complete = true;
                    return json::string();
                }
            }
            m_source = std::make_unique<Source>(Walk{m_puller});
        }
        json::string l = m_source->pull(dest, dest_size, copy_threshold);
        m_complete = m_source->m_complete;
        return l;
    }

    static bool untouched(array_puller::const_array const& a) noexcept {
        return a.position() == a.array().begin() && a.end() == a.array().end();
    }
    static bool untouched(object_puller::const_object const& o) noexcept {
        return o.position() == o.object().begin();
    }
    static json::array const& value_of(array_puller::const_array const& a) noexcept { return a.array(); }
    static json::object const& value_of(object_puller::const_object const& o) noexcept { return o.object(); }

    Puller m_puller;
    std::unique_ptr<pull_base> m_source;
};

std::unique_ptr<pull_base> make_json_source(value_puller const& v) {
    switch (v.kind()) {
    case kind::boolean:
        return std::make_unique<pull_scalar<bool>>(v.get<bool>());
    case kind::integer:
        return std::make_unique<pull_scalar<long long>>(v.get<long long>());
    case kind::real:
        return std::make_unique<pull_scalar<double>>(v.get<double>());
    case kind::string:
        return std::make_unique<pull_string<json_pieces_of_puller<json::string, string_puller>>>(
            json_pieces_of_puller<json::string, string_puller>{v.get<string_puller>()});
    case kind::binary:
        return std::make_unique<pull_binary<json_pieces_of_puller<json::binary, binary_puller>>>(
            json_pieces_of_puller<json::binary, binary_puller>{v.get<binary_puller>()});
    case kind::array: {
        array_puller const& p = v.get<array_puller>();
        if (p.direct_source())
            return std::make_unique<pull_whole_puller<
                array_puller, pull_array<json_elements_of_direct_puller>, json_elements_of_direct_puller>>(p);
        return std::make_unique<pull_array<json_elements_of_puller>>(json_elements_of_puller{p});
    }
    case kind::object: {
        object_puller const& p = v.get<object_puller>();
        if (p.direct_source())
            return std::make_unique<pull_whole_puller<
                object_puller, pull_object<json_members_of_direct_puller>, json_members_of_direct_puller>>(p);
        return std::make_unique<pull_object<json_members_of_puller>>(json_members_of_puller{p});
    }
    default:
        return std::make_unique<pull_scalar<boost::blank>>(boost::blank());
    }
}

// The source of a value known whole; it writes what the source of value_puller(v) would.
std::unique_ptr<pull_base> make_json_value_source(json::value const& v, fail_path&& failed) {
    switch (v.kind()) {
    case kind::boolean:
        return std::make_unique<pull_scalar<bool>>(v.get<bool>());
    case kind::integer:
        return std::make_unique<pull_scalar<long long>>(v.get<long long>());
    case kind::real:
        return std::make_unique<pull_scalar<double>>(v.get<double>());
    case kind::string:
        return std::make_unique<pull_string<json_piece_of_value<json::string>>>(
            json_piece_of_value<json::string>{v.get<json::string>()});
    case kind::binary:
        return std::make_unique<pull_binary<json_piece_of_value<json::binary>>>(
            json_piece_of_value<json::binary>{v.get<json::binary>()});
    case kind::array:
        return std::make_unique<pull_array<json_elements_of_value>>(
            json_elements_of_value{v.get<json::array>(), std::move(failed)});
    case kind::object:
        return std::make_unique<pull_object<json_members_of_value>>(
            json_members_of_value{v.get<json::object>(), std::move(failed)});
    default:
        return std::make_unique<pull_scalar<boost::blank>>(boost::blank());
    }
}

struct pull_encoder {
    std::shared_ptr<pull_base> m_source;
    std::uint32_t m_buffer_size;
    std::uint32_t m_copy_threshold;
    json::string m_next;
    bool m_long = false;

    static constexpr std::size_t first_reserve = 256;

    boost::optional<json::string> operator()() {
        if (!m_next.empty()) {
            json::string r = std::move(m_next);
            m_next = json::string();
            return r;
        }
        if (m_source->m_complete) return boost::none;
        // Most values are short: the full buffer is reserved once a piece has come close to filling it.
        std::string buf;
        buf.reserve(m_long ? m_buffer_size : std::min<std::size_t>(m_buffer_size, first_reserve));
        json::string l = m_source->pull(buf, m_buffer_size, m_copy_threshold);
        if (buf.size() >= first_reserve) m_long = true;
        if (!buf.empty()) {
            APPLOG_ASSERT(buf.size() <= m_buffer_size);
            m_next = std::move(l);
            return json::string(std::move(buf));
        }
        return l;
    }
};

} // namespace

string_puller pull_encode_json(value_puller const& input, json_encoder_settings const& settings) {
    string_puller out;
    pull_encoder enc{make_json_source(input), settings.buffer_size, settings.copy_threshold, json::string(),
                     false};
    std::uint32_t const m_buffer_size = settings.buffer_size;
    std::uint32_t const m_copy_threshold = settings.copy_threshold;
    APPLOG_ASSERT(m_buffer_size >= 32);
    APPLOG_ASSERT(m_copy_threshold <= m_buffer_size);
    out.set_handler(std::move(enc));
    return out;
}

} // namespace json
