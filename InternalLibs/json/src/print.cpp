/*
 * Renders JSON values as text on a std::ostream, with optional indentation, shortened lists and
 * strings, and masked secrets; once something is cut or masked, the text is no longer valid JSON.
 * The manipulators store their settings in the stream itself, and a printer built for a single
 * call reads them once. Its put function recurses through the value, choosing a one-line or a
 * multi-line layout by the is_simple tests. Text gathers in the printer's buffer and reaches the
 * stream at line ends and when the printer is destroyed.
 */
#include "json/print.hpp"

#include <atomic>
#include <mutex>
#include <ostream>

#include "json/base64.hpp"
#include "json/encode.hpp"
#include "json/number.hpp"

namespace json {

namespace {

// Stream storage slots of the four settings, allocated once per process on the first use of each
// manipulator; -1 until then (the setting counts as unset).
enum slot_id { slot_indent, slot_max_items, slot_binary_text, slot_max_length, slot_count };
std::atomic<int> slots[slot_count] = {-1, -1, -1, -1};
std::mutex slot_mutex;

// Double-checked allocation: the second load, under the lock, keeps two threads from both calling
// xalloc, which would leave one of them with a setting in a slot that is not read again.
int slot_to_set(slot_id k) {
    int s = slots[k].load(std::memory_order_acquire);
    if (s >= 0) return s;
    std::lock_guard<std::mutex> lock(slot_mutex);
    s = slots[k].load(std::memory_order_relaxed);
    if (s < 0) {
        s = std::ios_base::xalloc();
        slots[k].store(s, std::memory_order_release);
    }
    return s;
}

// Reading does not allocate a slot. A stream on which the manipulator was not used yields 0 even
// when the slot exists, because iword starts at zero.
long read_integer(std::ostream& os, slot_id k) {
    int const s = slots[k].load(std::memory_order_acquire);
    return s < 0 ? 0 : os.iword(s);
}

char const* read_text(std::ostream& os, slot_id k) {
    int const s = slots[k].load(std::memory_order_acquire);
    return s < 0 ? nullptr : static_cast<char const*>(os.pword(s));
}

// Indexed by value::which(), so the order here must follow the order of the value's alternatives;
// masked() relies on the same order when it lets 0 and 1 through.
char const* const mask_texts[] = {"<NULL>",   "<BOOLEAN>", "<INTEGER>", "<REAL>",
                                  "<STRING>", "<BINARY>",  "<ARRAY>",   "<OBJECT>"};

// Null and booleans carry nothing worth hiding; every other value under a secret key is masked.
bool masked(string const& key, value const& v) {
    return v.which() >= 2 && detail::is_secret_key(key);
}

struct printer {
    std::ostream& os;
    char const* indent_text; // null: no indent
    long max_items;          // 0 or below: no limit
    char const* binary_text; // null: the quoted base64 text
    long max_length;         // 0 or below: no cut
    std::string buf;

    explicit printer(std::ostream& s)
        : os(s), indent_text(read_text(s, slot_indent)), max_items(read_integer(s, slot_max_items)),
          binary_text(read_text(s, slot_binary_text)), max_length(read_integer(s, slot_max_length)) {
        // Negative limits become 0 because indented_object tests for "no limit" with == 0.
        if (max_items < 0) max_items = 0;
        if (max_length < 0) max_length = 0;
    }
    // Hands over whatever follows the last line end; for one-line output that is the whole text.
    // Unlike line_end, it does not flush the stream.
    ~printer() { flush_buf(); }

    void flush_buf() {
        if (!buf.empty()) {
            os.write(buf.data(), static_cast<std::streamsize>(buf.size()));
            buf.clear();
        }
    }

    // Passes the finished line on and flushes, so a long print appears line by line and the buffer
    // holds no more than the current line.
    void line_end() {
        buf.push_back('\n');
        flush_buf();
        os.flush();
    }

    // An empty result tells the layout functions to write no line breaks. Without an indent text a
    // non-empty outer indent is returned as it is, so lines still break but do not move further
    // in.
    std::string inner(std::string const& outer) const { return indent_text ? outer + indent_text : outer; }

    // The limit counts the characters of the source text, not of its escaped form, and applies to
    // keys as well. With a limit of 3, abcdef is written as "abc"++, the plus signs after the
    // closing quote marking the cut.
    void put_string(string const& s) {
        buf.push_back('"');
        if (max_length > 0 && s.size() > static_cast<std::size_t>(max_length)) {
            detail::escape(buf, s.data(), static_cast<std::size_t>(max_length));
            buf += "\"++";
        } else {
            detail::escape(buf, s.data(), s.size());
            buf.push_back('"');
        }
    }

    // The key alone decides: an array or object under a secret key is replaced whole, without
    // being entered. Array elements and top-level values have no key, so they go to put directly.
    void put_member_value(string const& key, value const& v, std::string const& ind) {
        if (masked(key, v))
            buf += mask_texts[v.which()];
        else
            put(v, ind);
    }

    // The outer indent is that of the line on which the value starts. It is not written before the
    // value; the multi-line layouts use it for their closing bracket and extend it for their
    // contents.
    void put(value const& v, std::string const& outer) {
        switch (v.kind()) {
        case kind::null:
            buf += "null";
            break;
        case kind::boolean:
            buf += *v.get_if<bool>() ? "true" : "false";
            break;
        case kind::integer:
            append_integer(buf, *v.get_if<long long>());
            break;
        case kind::real:
            append_real(buf, *v.get_if<double>());
            break;
        case kind::string:
            put_string(*v.get_if<json::string>());
            break;
        case kind::binary:
            if (binary_text) {
                buf += binary_text;
            } else {
                binary const& b = *v.get_if<json::binary>();
                buf.push_back('"');
                detail::base64_encode(buf, b.data(), b.size());
                buf.push_back('"');
            }
            break;
        case kind::array: {
            array const& a = *v.get_if<json::array>();
            if (detail::is_simple_array(a))
                one_line_array(a.begin(), a.end());
            else
                indented_array(a.begin(), a.end(), outer);
            break;
        }
        default: {
            object const& o = *v.get_if<json::object>();
            if (detail::is_simple_object(o))
                one_line_object(o.begin(), o.end());
            else
                indented_object(o.begin(), o.end(), outer);
            break;
        }
        }
    }

    // Elements still go through put, so one that is not simple, possible when encode_array is the
    // caller, gets the multi-line layout starting from an empty indent.
    void one_line_array(array::const_iterator first, array::const_iterator last) {
        static std::string const none;
        buf.push_back('[');
        long n = 0;
        for (auto i = first; i != last; ++i, ++n) {
            if (n > 0) {
                buf.push_back(',');
                // Checked only when another element exists: with a limit of 2, [1,2,3] becomes
                // [1,2,...] while [1,2] stays complete.
                if (max_items > 0 && n == max_items) {
                    buf += "...";
                    break;
                }
            }
            put(*i, none);
        }
        buf.push_back(']');
    }

    // The item limit is not applied here. Objects coming from put have at most one member, but
    // encode_object may pass a longer range.
    void one_line_object(object::const_iterator first, object::const_iterator last) {
        static std::string const none;
        buf.push_back('{');
        for (auto i = first; i != last; ++i) {
            if (i != first) buf.push_back(',');
            put_string(i->first);
            buf.push_back(':');
            put_member_value(i->first, i->second, none);
        }
        buf.push_back('}');
    }

    void indented_array(array::const_iterator first, array::const_iterator last, std::string const& outer) {
        std::string const in = inner(outer);
        buf.push_back('[');
        if (!in.empty()) line_end();
        long n = 0;
        for (auto i = first; i != last; ++i, ++n) {
            if (n == 0) {
                buf += in;
            } else {
                buf.push_back(',');
                // The first element needs no line break of its own, since the one after the
                // opening bracket has been written already.
                if (!in.empty()) {
                    line_end();
                    buf += in;
                }
                if (max_items > 0 && n == max_items) {
                    buf += "...";
                    break;
                }
            }
            put(*i, in);
        }
        if (!in.empty()) {
            line_end();
            buf += outer;
        }
        buf.push_back(']');
    }

    void indented_object(object::const_iterator first, object::const_iterator last,
                         std::string const& outer) {
        std::string const in = inner(outer);
        buf.push_back('{');
        long complex_seen = 0;
        bool first_printed = true;
        for (auto i = first; i != last; ++i) {
            bool const simple = detail::is_simple(i->second);
            if (!simple) ++complex_seen;
            // The limit counts only members whose value is not simple; simple ones are printed
            // wherever they stand. With a limit of 1 and members a (complex), b (a number), c
            // (complex), a and b are printed and c is left out.
            bool const print = i == first || max_items == 0 || simple || complex_seen <= max_items;
            if (!print) continue;
            if (!first_printed) buf.push_back(',');
            first_printed = false;
            if (!in.empty()) {
                line_end();
                buf += in;
            }
            put_string(i->first);
            buf.push_back(':');
            if (!in.empty()) buf.push_back(' ');
            put_member_value(i->first, i->second, in);
        }
        // One "..." at the end stands for the left-out members, wherever they were. The comma
        // before it always follows a printed member, as going over a positive limit means that at
        // least one complex member was printed.
        if (max_items > 0 && complex_seen > max_items) {
            buf.push_back(',');
            if (!in.empty()) {
                line_end();
                buf += in;
            }
            buf += "...";
        }
        if (!in.empty()) {
            line_end();
            buf += outer;
        }
        buf.push_back('}');
    }
};

// Only s is lowered, and only its ASCII letters, so word must be given in lower case; n is its
// length.
bool contains_ci(string const& s, char const* word, std::size_t n) {
    if (s.size() < n) return false;
    for (std::size_t i = 0; i + n <= s.size(); ++i) {
        std::size_t k = 0;
        for (; k < n; ++k) {
            char c = s[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[k]) break;
        }
        if (k == n) return true;
    }
    return false;
}

} // namespace

std::ostream& operator<<(std::ostream& os, indent_setting s) {
    // The stream keeps the pointer, not a copy of the characters, so the text must outlive its use
    // by the stream.
    os.pword(slot_to_set(slot_indent)) = const_cast<char*>(s.text);
    return os;
}
std::ostream& operator<<(std::ostream& os, max_items_setting s) {
    os.iword(slot_to_set(slot_max_items)) = s.count;
    return os;
}
std::ostream& operator<<(std::ostream& os, binary_text_setting s) {
    os.pword(slot_to_set(slot_binary_text)) = const_cast<char*>(s.text);
    return os;
}
std::ostream& operator<<(std::ostream& os, max_length_setting s) {
    os.iword(slot_to_set(slot_max_length)) = s.count;
    return os;
}

void encode(std::ostream& os, value const& v, std::string const& outer_indent) {
    printer p(os);
    p.put(v, outer_indent);
}

void encode(std::ostream& os, std::vector<value> const& values) {
    printer p(os);
    bool simple = true;
    for (auto const& v : values)
        simple = simple && detail::is_simple(v);
    // The layout functions take array iterators, so the values are copied into an array first; an
    // empty vector counts as simple and prints [].
    array const a(values.begin(), values.end());
    if (simple)
        p.one_line_array(a.begin(), a.end());
    else
        p.indented_array(a.begin(), a.end(), std::string());
}

std::ostream& operator<<(std::ostream& os, value const& v) {
    encode(os, v);
    return os;
}

std::ostream& operator<<(std::ostream& os, array const& a) {
    printer p(os);
    if (detail::is_simple_array(a))
        p.one_line_array(a.begin(), a.end());
    else
        p.indented_array(a.begin(), a.end(), std::string());
    return os;
}

// Always takes the multi-line layout, even for a simple object, whereas the same object inside a
// value may go on one line. Without an indent text both come out on one line.
std::ostream& operator<<(std::ostream& os, object const& o) {
    printer p(os);
    p.indented_object(o.begin(), o.end(), std::string());
    return os;
}

// This function and the three after it leave the choice of layout to the caller and do not test
// whether the range is simple.
void encode_array(std::ostream& os, array::const_iterator first, array::const_iterator last) {
    printer p(os);
    p.one_line_array(first, last);
}
void encode_object(std::ostream& os, object::const_iterator first, object::const_iterator last) {
    printer p(os);
    p.one_line_object(first, last);
}
void format_array(std::ostream& os, array::const_iterator first, array::const_iterator last,
                  std::string const& outer_indent) {
    printer p(os);
    p.indented_array(first, last, outer_indent);
}
void format_object(std::ostream& os, object::const_iterator first, object::const_iterator last,
                   std::string const& outer_indent) {
    printer p(os);
    p.indented_object(first, last, outer_indent);
}

namespace detail {

// Recurses with the two functions below until it reaches scalars. Arrays are simple at any length
// or depth if their elements are, objects only with at most one member: [1,[2,3]] and
// {"a":{"b":1}} are simple, {"a":1,"b":2} is not.
bool is_simple(value const& v) {
    switch (v.kind()) {
    case kind::array:
        return is_simple_array(v.get<array>());
    case kind::object:
        return is_simple_object(v.get<object>());
    default:
        return true;
    }
}

bool is_simple_array(array const& a) {
    for (auto const& e : a)
        if (!is_simple(e)) return false;
    return true;
}

bool is_simple_object(object const& o) {
    return o.empty() || (o.size() == 1 && is_simple(o.begin()->second));
}

char const* indent_of(std::ostream& os) {
    return read_text(os, slot_indent);
}
long max_items_of(std::ostream& os) {
    return read_integer(os, slot_max_items);
}
long max_length_of(std::ostream& os) {
    return read_integer(os, slot_max_length);
}

// Apart from the exact match, words are found anywhere in the key and in any letter case, so
// Set-Cookie and newPassword both count. The number passed with each word must equal its length.
bool is_secret_key(string const& key) {
    // HTTP credentials arrive as header members of calls made over HTTP. "Code" is the e-mail
    // confirmation code that signs the user in; it is matched exactly, since error replies carry a
    // "code" number that logs need.
    return contains_ci(key, "password", 8) || contains_ci(key, "secret", 6) ||
           contains_ci(key, "rsakey", 6) || contains_ci(key, "authorization", 13) ||
           contains_ci(key, "cookie", 6) || key == string("Code");
}

} // namespace detail

} // namespace json
