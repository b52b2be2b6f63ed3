#include "json/encode.hpp"

#include "json_encode_text.hpp"
#include "json/base64.hpp"
#include "json/number.hpp"

namespace json {

namespace detail {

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

} // namespace

void escape(std::string& out, char const* p, std::size_t n) {
    static char const hex[] = "0123456789abcdef";
    std::size_t run = 0; // start of the bytes not yet appended
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char const c = static_cast<unsigned char>(p[i]);
        char const e = escapes.v[c];
        if (!e) continue;
        out.append(p + run, i - run);
        run = i + 1;
        if (e == 'u') {
            char const u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(u, 6);
        } else {
            char const s[2] = {'\\', e};
            out.append(s, 2);
        }
    }
    out.append(p + run, n - run);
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

void write_string(std::string& out, char const* p, std::size_t n) {
    out.push_back('"');
    // Most texts need no escape: tested eight bytes at a time, they are copied whole.
    if (detail::needs_escape(p, n))
        detail::escape(out, p, n);
    else
        out.append(p, n);
    out.push_back('"');
}

void write(std::string& out, value const& v);

// The storage of the next elements and members is asked for while one is written, so that their
// loads from memory overlap (each lives in a heap block of its own).
void write_array(std::string& out, array::const_iterator first, array::const_iterator last) {
    out.push_back('[');
    for (auto j = first; j != last && j - first < detail::prefetch_distance; ++j)
        detail::prefetch(*j);
    for (auto i = first; i != last; ++i) {
        if (last - i > detail::prefetch_distance) detail::prefetch(*(i + detail::prefetch_distance));
        if (i != first) out.push_back(',');
        write(out, *i);
    }
    out.push_back(']');
}

void write_object(std::string& out, object::const_iterator first, object::const_iterator last) {
    out.push_back('{');
    auto ahead = first;
    for (std::ptrdiff_t k = 0; ahead != last && k < detail::prefetch_distance; ++k, ++ahead)
        detail::prefetch(*ahead);
    for (auto i = first; i != last; ++i) {
        if (ahead != last) {
            detail::prefetch(*ahead);
            ++ahead;
        }
        if (i != first) out.push_back(',');
        write_string(out, i->first.data(), i->first.size());
        out.push_back(':');
        write(out, i->second);
    }
    out.push_back('}');
}

void write(std::string& out, value const& v) {
    auto const& var = v.variant();
    switch (v.kind()) {
    case kind::null:
        out.append("null", 4);
        break;
    case kind::boolean:
        if (*std::get_if<bool>(&var))
            out.append("true", 4);
        else
            out.append("false", 5);
        break;
    case kind::integer:
        append_integer(out, *std::get_if<long long>(&var));
        break;
    case kind::real:
        append_real(out, *std::get_if<double>(&var));
        break;
    case kind::string: {
        string const& s = *std::get_if<json::string>(&var);
        write_string(out, s.data(), s.size());
        break;
    }
    case kind::binary: {
        binary const& b = *std::get_if<json::binary>(&var);
        out.push_back('"');
        detail::base64_encode(out, b.data(), b.size());
        out.push_back('"');
        break;
    }
    case kind::array: {
        array const& a = *std::get_if<json::array>(&var);
        write_array(out, a.begin(), a.end());
        break;
    }
    default: {
        object const& o = *std::get_if<json::object>(&var);
        write_object(out, o.begin(), o.end());
        break;
    }
    }
}

} // namespace

void encode(std::string& out, value const& v) {
    write(out, v);
}

string encode_json(value const& v) {
    std::string out;
    write(out, v);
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
    write_string(out, s.data(), s.size());
}
void encode(std::string& out, std::string const& s) {
    write_string(out, s.data(), s.size());
}
void encode(std::string& out, char const* s) {
    write_string(out, s, std::char_traits<char>::length(s));
}
void encode(std::string& out, binary const& b) {
    out.push_back('"');
    detail::base64_encode(out, b.data(), b.size());
    out.push_back('"');
}

void encode_array(std::string& out, array::const_iterator first, array::const_iterator last) {
    write_array(out, first, last);
}
void encode_object(std::string& out, object::const_iterator first, object::const_iterator last) {
    write_object(out, first, last);
}

} // namespace json
