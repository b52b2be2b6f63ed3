#include "json/encode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "json_encode_text.hpp"
#include "json/base64.hpp"
#include "json/number.hpp"

namespace json {

namespace {

// 0: the byte itself; otherwise the character after the backslash ('u' for \u00xx).
struct escape_table {
    char v[256];
    constexpr escape_table() : v() {
        for (int i = 0; i < 0x20; ++i)
            v[i] = 'u';
        v[0x7F] = 'u';
        v['\b'] = 'b';
        v['\t'] = 't';
        v['\n'] = 'n';
        v['\f'] = 'f';
        v['\r'] = 'r';
        v['"'] = '"';
        v['\\'] = '\\';
    }
};
constexpr escape_table escapes;

// Room an escaped byte takes at most ("\\u00xx"), and the longest run of input escaped in one step, so
// that a long text never asks for six times its size at once.
constexpr std::size_t escaped_max = 6;
constexpr std::size_t escape_slice = 4096;

// Most keys and texts are short: up to sixteen bytes are copied by two loads and stores of a fixed
// size, which may overlap, instead of a call.
inline char* copy_bytes(char* o, char const* p, std::size_t n) noexcept {
    if (n >= 8 && n <= 16) {
        std::uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
        std::memcpy(o, &a, 8);
        std::memcpy(o + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        std::memcpy(o, &a, 4);
        std::memcpy(o + n - 4, &b, 4);
    } else if (n < 4) {
        for (std::size_t i = 0; i < n; ++i)
            o[i] = p[i];
    } else {
        std::memcpy(o, p, n);
    }
    return o + n;
}

// Which strings are escaped: by the whole-value writer's rule (any byte of the table, 0x7F included) or
// by the streaming writers' rule for a string that is one piece (escaped whole only when it holds a
// byte below 0x20, a quotation mark or a backslash).
enum class string_rule { whole_value, streamed_piece };

// Appends to a standard string through a cursor: the string's length runs ahead of the text in growing
// steps, so that a short piece costs a bounds test and a copy, and it is cut back to the text at the end.
// Its strings follow one rule.
class text_out {
  public:
    explicit text_out(std::string& s, string_rule rule = string_rule::whole_value) noexcept
        : s_(s), start_(s.size()), p_(s.data() + s.size()), end_(p_), rule_(rule) {}
    text_out(text_out const&) = delete;
    text_out& operator=(text_out const&) = delete;
    ~text_out() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }

    // A cursor with room for n characters; done() takes the end of what was written there.
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
        return p_;
    }
    void done(char* end) noexcept { p_ = end; }

    void put(char c) {
        *room(1) = c;
        ++p_;
    }
    void put(char const* p, std::size_t n) { done(copy_bytes(room(n), p, n)); }

    string_rule rule() const noexcept { return rule_; }

    // Calls f with the string cut back to the text, for a writer that appends to it itself.
    template <class F> void append(F&& f) {
        s_.resize(static_cast<std::size_t>(p_ - s_.data()));
        p_ = end_ = s_.data() + s_.size();
        f(s_);
        p_ = end_ = s_.data() + s_.size();
    }

  private:
    // The room doubles with what this writer wrote, not with the text the string held before it, so
    // that a short value appended to a long text costs no more than on its own. Its sizes are powers of
    // two: a text of the same size asks the allocator for the same blocks each time, which it keeps.
    void grow(std::size_t n) {
        std::size_t const used = static_cast<std::size_t>(p_ - s_.data());
        std::size_t room = first_room;
        while (room < used - start_ + n)
            room *= 2;
        s_.resize(start_ + room);
        p_ = s_.data() + used;
        end_ = s_.data() + s_.size();
    }

    static constexpr std::size_t first_room = 256;

    std::string& s_;
    std::size_t start_;
    char* p_;
    char* end_;
    string_rule rule_;
};

// Writes the escaped bytes at o, which has room for escaped_max per byte; returns the end.
char* escape_to(char* o, char const* p, std::size_t n) noexcept {
    static char const hex[] = "0123456789abcdef";
    std::size_t run = 0; // start of the bytes not yet copied
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char const c = static_cast<unsigned char>(p[i]);
        char const e = escapes.v[c];
        if (!e) continue;
        o = copy_bytes(o, p + run, i - run);
        run = i + 1;
        *o++ = '\\';
        if (e == 'u') {
            *o++ = 'u';
            *o++ = '0';
            *o++ = '0';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        } else {
            *o++ = e;
        }
    }
    return copy_bytes(o, p + run, n - run);
}

void escape_text(text_out& out, char const* p, std::size_t n) {
    while (n) {
        std::size_t const k = std::min(n, escape_slice);
        out.done(escape_to(out.room(escaped_max * k), p, k));
        p += k;
        n -= k;
    }
}

} // namespace

namespace detail {

// Appends as the text grows, through a buffer of its own, so that the string's room grows as with
// any append.
void escape(std::string& out, char const* p, std::size_t n) {
    constexpr std::size_t slice = 256;
    char buf[escaped_max * slice];
    while (n) {
        std::size_t const k = std::min(n, slice);
        out.append(buf, static_cast<std::size_t>(escape_to(buf, p, k) - buf));
        p += k;
        n -= k;
    }
}

} // namespace detail

namespace {

string const& text_null() {
    static string const s("null");
    return s;
}
string const& text_true() {
    static string const s("true");
    return s;
}
string const& text_false() {
    static string const s("false");
    return s;
}

// Whether a text holds a byte the table escapes: one below 0x20, a quotation mark, a backslash or 0x7F.
// The streaming writers' test leaves 0x7F out, since they pass such a piece on raw; the whole-value
// writer escapes 0x7F in every text.
bool needs_whole_escape(char const* p, std::size_t n) noexcept {
    if (detail::needs_escape(p, n)) return true;
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        std::uint64_t const d = w ^ (ones * 0x7F);
        if ((d - ones) & ~d & highs) return true;
    }
    for (; i < n; ++i)
        if (p[i] == '\x7F') return true;
    return false;
}

void write_string(text_out& out, char const* p, std::size_t n) {
    // Most texts need no escape: tested eight bytes at a time, they are copied whole.
    bool const escape =
        out.rule() == string_rule::whole_value ? needs_whole_escape(p, n) : detail::needs_escape(p, n);
    if (escape) {
        out.put('"');
        escape_text(out, p, n);
        out.put('"');
    } else {
        char* o = out.room(n + 2);
        *o++ = '"';
        o = copy_bytes(o, p, n);
        *o++ = '"';
        out.done(o);
    }
}

void write(text_out& out, value const& v);

// The storage of the next elements and members is asked for while one is written, so that their
// loads from memory overlap (each lives in a heap block of its own).
void write_array(text_out& out, array::const_iterator first, array::const_iterator last) {
    out.put('[');
    for (auto j = first; j != last && j - first < detail::prefetch_distance; ++j)
        detail::prefetch(*j);
    for (auto i = first; i != last; ++i) {
        if (last - i > detail::prefetch_distance) detail::prefetch(*(i + detail::prefetch_distance));
        if (i != first) out.put(',');
        write(out, *i);
    }
    out.put(']');
}

void write_object(text_out& out, object::const_iterator first, object::const_iterator last) {
    out.put('{');
    auto ahead = first;
    for (std::ptrdiff_t k = 0; ahead != last && k < detail::prefetch_distance; ++k, ++ahead)
        detail::prefetch(*ahead);
    for (auto i = first; i != last; ++i) {
        if (ahead != last) {
            detail::prefetch(*ahead);
            ++ahead;
        }
        if (i != first) out.put(',');
        write_string(out, i->first.data(), i->first.size());
        out.put(':');
        write(out, i->second);
    }
    out.put('}');
}

void write(text_out& out, value const& v) {
    switch (v.kind()) {
    case kind::null:
        out.put("null", 4);
        break;
    case kind::boolean:
        if (*v.get_if<bool>())
            out.put("true", 4);
        else
            out.put("false", 5);
        break;
    case kind::integer: {
        char* const o = out.room(number_text_max);
        out.done(o + format_integer(*v.get_if<long long>(), o));
        break;
    }
    case kind::real: {
        char* const o = out.room(number_text_max);
        out.done(o + format_real(*v.get_if<double>(), o));
        break;
    }
    case kind::string: {
        string const& s = *v.get_if<json::string>();
        write_string(out, s.data(), s.size());
        break;
    }
    case kind::binary: {
        binary const& b = *v.get_if<json::binary>();
        out.append([&b](std::string& text) {
            text.push_back('"');
            detail::base64_encode(text, b.data(), b.size());
            text.push_back('"');
        });
        break;
    }
    case kind::array: {
        array const& a = *v.get_if<json::array>();
        write_array(out, a.begin(), a.end());
        break;
    }
    default: {
        object const& o = *v.get_if<json::object>();
        write_object(out, o.begin(), o.end());
        break;
    }
    }
}

} // namespace

void encode(std::string& out, value const& v) {
    text_out o(out);
    write(o, v);
}

void encode_as_streamed(std::string& out, value const& v) {
    text_out o(out, string_rule::streamed_piece);
    write(o, v);
}

string encode_json(value const& v) {
    std::string out;
    encode(out, v);
    return string(std::move(out));
}

string encode(boost::blank) {
    return text_null();
}
string encode_boolean(bool b) {
    return b ? text_true() : text_false();
}
string encode(long long i) {
    std::string s;
    append_integer(s, i);
    return string(std::move(s));
}
string encode(double d) {
    std::string s;
    append_real(s, d);
    return string(std::move(s));
}

void encode(std::string& out, boost::blank) {
    out.append("null", 4);
}
void encode_boolean(std::string& out, bool b) {
    if (b)
        out.append("true", 4);
    else
        out.append("false", 5);
}
void encode(std::string& out, long long i) {
    append_integer(out, i);
}
void encode(std::string& out, double d) {
    append_real(out, d);
}
void encode(std::string& out, string const& s) {
    text_out o(out);
    write_string(o, s.data(), s.size());
}
void encode(std::string& out, std::string const& s) {
    text_out o(out);
    write_string(o, s.data(), s.size());
}
void encode(std::string& out, char const* s) {
    text_out o(out);
    write_string(o, s, std::char_traits<char>::length(s));
}
void encode(std::string& out, binary const& b) {
    out.push_back('"');
    detail::base64_encode(out, b.data(), b.size());
    out.push_back('"');
}

void encode_array(std::string& out, array::const_iterator first, array::const_iterator last) {
    text_out o(out);
    write_array(o, first, last);
}
void encode_object(std::string& out, object::const_iterator first, object::const_iterator last) {
    text_out o(out);
    write_object(o, first, last);
}

} // namespace json
