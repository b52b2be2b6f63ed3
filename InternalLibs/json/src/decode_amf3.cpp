// Whole-buffer AMF3 decoding. With every byte at hand and nobody watching pushers, the value is read by
// plain recursive descent into complete values. It reads exactly what the streaming decoder reads and
// fails with the same texts, under the same bounds on nesting and on what references expand to; since
// the streaming decoder learns of a cut-off stream only from its end, which reaches the outermost open
// value first, a stream cut short fails with the text of the top-level value's kind.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "applog/logger.hpp"
#include "json/amf3.hpp"

namespace json {

namespace {

[[noreturn]] void fail(char const* text) {
    throw parse_error(text);
}

// Index 0 is the string class, 1 the binary class and 2 the array class; object_start compares
// externalizable class names against them.
json::string const& stream_class(int which) {
    static json::string const names[3] = {json::string("amf3.stream.string"),
                                          json::string("amf3.stream.binary"),
                                          json::string("amf3.stream.array")};
    return names[which];
}

// What an object header says about its members, kept so that later objects can refer to it by
// index. names_weight is the total size of the member names, charged whenever the traits are
// reused.
struct traits_record {
    json::string class_name;
    std::vector<json::string> members;
    int type = 0; // 0 sealed, 1 dynamic, 2 externalizable
    std::uint64_t names_weight = 0;
};

// Reads one value with a cursor over the input. Strings, traits and objects enter their tables in
// the order the stream introduces them, because references are plain indexes into those tables.
// Alongside each value goes a weight, roughly its expanded size, which is what a later reference
// to it costs.
class whole_decoder {
  public:
    whole_decoder(char const* p, std::size_t n) : m_p(p), m_end(p + n) {
        // The budget grows with the input but has a fixed floor, so small streams may still use
        // references freely.
        m_budget = std::max<std::uint64_t>(amf3_reference_budget, amf3_reference_ratio * n);
        m_strings.reserve(16);
    }

    json::value run() {
        // Only looks at the first byte; value reads it again. Empty input and the other markers
        // keep the default text of m_cut.
        if (m_p != m_end) {
            switch (static_cast<unsigned char>(*m_p)) {
            case 0x06:
                m_cut = "string decoder failed (unexpected end of stream)";
                break;
            case 0x09:
                m_cut = "array decoder failed (unexpected end of stream)";
                break;
            case 0x0a:
                m_cut = "object decoder failed (unexpected end of stream)";
                break;
            case 0x0c:
                m_cut = "binary decoder failed (unexpected end of stream)";
                break;
            default:
                break;
            }
        }
        std::uint64_t w = 0;
        return value(1, w);
    }

  private:
    [[noreturn]] void cut() {
        APPLOG(applog::log_level::debug) << "decode_amf3: sending end-of-stream";
        fail(m_cut);
    }
    unsigned char byte() {
        if (m_p == m_end) cut();
        return static_cast<unsigned char>(*m_p++);
    }
    unsigned char peek() {
        if (m_p == m_end) cut();
        return static_cast<unsigned char>(*m_p);
    }
    // Compares n with what is left instead of advancing first, so a huge length cannot move the
    // pointer past the end. The result points into the input buffer.
    char const* take(std::size_t n) {
        if (static_cast<std::size_t>(m_end - m_p) < n) cut();
        char const* at = m_p;
        m_p += n;
        return at;
    }
    // Up to three bytes give 7 bits each while their top bit is set, and a fourth gives all 8, 29
    // in total. For example 0x81 0x00 is 1 << 7 | 0 = 128.
    std::uint32_t u29() {
        std::uint32_t v = 0;
        for (int i = 0; i < 3; ++i) {
            unsigned const b = byte();
            if (!(b & 0x80)) return (v << 7) | b;
            v = (v << 7) | (b & 0x7f);
        }
        return (v << 8) | byte();
    }
    // The total runs over the whole decode and is not reduced again. Arrays that each hold two
    // references to the one before double in weight at every level, so they reach the budget
    // although they take few bytes.
    void charge(std::uint64_t n) {
        m_expanded += n;
        if (m_expanded > m_budget) fail("AMF3 decoder failed (references expand too far)");
    }

    // A U29S string: a reference, the empty string or inline bytes (which enter the table).
    json::string string_value() {
        std::uint32_t const h = u29();
        if (!(h & 1)) {
            std::uint32_t const index = h >> 1;
            if (index >= m_strings.size()) fail("invalid string reference");
            charge(1 + m_strings[index].size());
            return m_strings[index];
        }
        // The empty string takes no table entry; adding one would shift the index of every string
        // that follows.
        if (h == 1) return json::string();
        std::size_t const n = h >> 1;
        json::string s(take(n), n);
        m_strings.push_back(s);
        return s;
    }

    [[noreturn]] void invalid_marker(char const* at) {
        std::string dump = "amf3: invalid data:";
        // Dumps at most 16 bytes, beginning with the offending marker itself.
        std::size_t const n = std::min<std::size_t>(16, static_cast<std::size_t>(m_end - at));
        char hex[4];
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(at[i]));
            dump += hex;
        }
        APPLOG(applog::log_level::warning) << dump;
        fail("AMF3 decoder failed (invalid value)");
    }

    json::value number(unsigned char marker) {
        if (marker == 0x04) {
            std::uint32_t const v = u29();
            // Bit 28 is the sign of a 29-bit two's complement number, extended here to 32 bits:
            // 0x1fffffff becomes 0xffffffff, which is -1, and 0x10000000 becomes -2^28.
            if (v >= (1u << 28))
                return json::value(static_cast<long long>(static_cast<std::int32_t>(v | 0xf0000000u)));
            return json::value(static_cast<long long>(v));
        }
        char const* b = take(8);
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | static_cast<unsigned char>(b[i]);
        double const d = std::bit_cast<double>(bits);
        constexpr double two28 = 268435456.0;
        constexpr double two63 = 9223372036854775808.0;
        // Whole numbers too large for the integer marker travel as doubles and are turned back
        // into integers here. Inside the marker's range a double stays a double, so 5.0 is not
        // changed to 5. The bounds also keep the cast defined, and NaN fails every comparison.
        if ((d >= two28 && d < two63) || (d >= -two63 && d < -two28)) {
            long long const k = static_cast<long long>(std::floor(d + 0.5));
            // A fraction stays a double: 268435456.5 rounds to 268435457, which differs from d.
            if (static_cast<double>(k) == d) return json::value(k);
        }
        return json::value(d);
    }

    // The functions on the path that nesting recurses through (value, array, object, members,
    // stream_array) keep small frames; everything else is done out of line.
    [[gnu::noinline]] json::value value(std::size_t depth, std::uint64_t& weight) {
        // The marker is only peeked at, so that leaf still has its address for the dump of an
        // invalid value.
        unsigned char const marker = peek();
        if (marker == 0x09 || marker == 0x0a) {
            ++m_p;
            weight = 1;
            // Only containers are checked, so a scalar may sit one level below the deepest allowed
            // array or object.
            if (depth > max_amf3_depth) fail("AMF3 decoder failed (nesting too deep)");
            return marker == 0x09 ? array(depth, weight) : object(depth, weight);
        }
        return leaf(weight);
    }

    [[gnu::noinline]] json::value leaf(std::uint64_t& weight) {
        char const* const at = m_p;
        unsigned char const marker = byte();
        weight = 1;
        switch (marker) {
        case 0x00:
        // Undefined (0x00) and null (0x01) both decode to null.
        case 0x01:
            return json::value();
        case 0x02:
            return json::value(false);
        case 0x03:
            return json::value(true);
        case 0x04:
        case 0x05:
            return number(marker);
        case 0x06: {
            json::string s = string_value();
            weight = 1 + s.size();
            return json::value(std::move(s));
        }
        case 0x07:
            fail("AMF3 decoder failed (xml-doc not supported)");
        case 0x08:
            fail("AMF3 decoder failed (date not supported)");
        case 0x0b:
            fail("AMF3 decoder failed (xml not supported)");
        case 0x0c:
            return bytes(weight);
        default:
            invalid_marker(at);
        }
    }

    json::value bytes(std::uint64_t& weight) {
        std::uint32_t const h = u29();
        if (!(h & 1)) {
            std::uint32_t const index = h >> 1;
            if (index >= m_objects.size()) fail("invalid binary reference");
            json::value const& entry = m_objects[index];
            // The table is shared by binaries, arrays, objects and stream values, so the kind must
            // be checked. A container still being read has only a default value in its slot and
            // fails here too.
            if (!entry.is_type<json::binary>()) fail("referenced object has invalid type (expected binary)");
            weight = 1 + entry.get<json::binary>().size();
            charge(weight);
            return entry;
        }
        std::size_t const n = h >> 1;
        json::value v(json::binary(take(n), n));
        weight = 1 + n;
        m_objects.push_back(v);
        m_weights.push_back(weight);
        return v;
    }

    // Reads an array header: true with out set for a reference, else the table entry is taken.
    [[gnu::noinline]] bool array_start(std::uint64_t& weight, std::size_t& index, std::uint32_t& n,
                                       json::value& out) {
        std::uint32_t const h = u29();
        if (!(h & 1)) {
            std::uint32_t const i = h >> 1;
            if (i >= m_objects.size()) fail("invalid array reference");
            json::value const& entry = m_objects[i];
            if (!entry.is_type<json::array>()) fail("referenced object has invalid type (expected array)");
            weight = m_weights[i];
            charge(weight);
            out = entry;
            return true;
        }
        // The slot is taken before the elements are read, so an outer array gets index 0 and an
        // array inside it index 1, although the inner one is complete first.
        index = m_objects.size();
        m_objects.emplace_back();
        m_weights.push_back(0);
        n = h >> 1;
        // 0x01 is the empty key that ends the associative part; anything else means the array has
        // named members.
        if (byte() != 0x01) fail("amf3 array decoder only supports dense arrays");
        return false;
    }

    // Fills the slot reserved at the start of the container. It goes by index because nested
    // values may have grown the table and moved its entries meanwhile.
    [[gnu::noinline]] json::value finish(std::size_t index, json::value v, std::uint64_t weight) {
        m_objects[index] = v;
        m_weights[index] = weight;
        return v;
    }

    [[gnu::noinline]] json::value array(std::size_t depth, std::uint64_t& weight) {
        std::size_t index = 0;
        std::uint32_t n = 0;
        json::value out;
        if (array_start(weight, index, n, out)) return out;
        json::array a;
        // Each element takes at least one byte.
        a.reserve(std::min<std::size_t>(n, static_cast<std::size_t>(m_end - m_p)));
        for (std::uint32_t i = 0; i < n; ++i)
            element(a, depth, weight);
        return finish(index, json::value(std::move(a)), weight);
    }

    // Reads an object's header and traits: true with out set for a reference; else t names the
    // traits and the table entry is taken.
    [[gnu::noinline]] bool object_start(std::uint64_t& weight, std::size_t& t, std::size_t& index,
                                        json::value& out) {
        // The low bits are flags: bit 0 inline object, bit 1 inline traits, bit 2 externalizable,
        // bit 3 dynamic, the member count above them. 0x0b is a dynamic object without sealed
        // members, 0x23 a sealed one with two.
        std::uint32_t const h = u29();
        if (!(h & 1)) {
            std::uint32_t const i = h >> 1;
            if (i >= m_objects.size()) {
                APPLOG(applog::log_level::warning)
                    << "object reference " << i << " beyond " << m_objects.size();
                fail("invalid object reference");
            }
            json::value const& entry = m_objects[i];
            // Null marks a container that is still open, so this stops a value from containing
            // itself. Any finished entry is accepted, an array or binary as well.
            if (entry.is_null()) fail("invalid referenced object (possible recursive reference)");
            weight = m_weights[i];
            charge(weight);
            out = entry;
            return true;
        }
        if (!(h & 2)) {
            t = h >> 2;
            if (t >= m_traits.size()) fail("invalid traits reference");
            // Reused traits put their names into another object without any name bytes in the
            // input, so they count as expansion.
            charge(m_traits[t].names_weight);
        } else {
            t = m_traits.size();
            m_traits.emplace_back();
            std::uint32_t count = 0;
            if ((h & 7) == 7) {
                m_traits[t].type = 2;
            } else {
                m_traits[t].type = (h & 8) ? 1 : 0;
                count = h >> 4;
            }
            json::string cls = string_value();
            m_traits[t].class_name = std::move(cls);
            for (std::uint32_t i = 0; i < count; ++i) {
                json::string name = string_value();
                m_traits[t].names_weight += name.size();
                m_traits[t].members.push_back(std::move(name));
            }
        }
        // Taken before any member is read, so that nested objects are numbered after this one.
        index = m_objects.size();
        m_objects.emplace_back();
        m_weights.push_back(0);
        if (m_traits[t].type == 2) {
            json::string const& cls = m_traits[t].class_name;
            APPLOG(applog::log_level::debug) << "amf3 externalizable object: " << cls;
            // Streamed strings and binaries hold no nested values and are completed here. A
            // streamed array returns false instead, and object reads its elements. Such a string
            // enters the object table, not the string table.
            if (cls == stream_class(0) || cls == stream_class(1)) {
                out = stream_bytes(cls == stream_class(0), weight);
                out = finish(index, out, weight);
                return true;
            }
            if (!(cls == stream_class(2))) fail("unrecognized externalizable object");
        }
        return false;
    }

    json::value stream_bytes(bool text, std::uint64_t& weight) {
        std::string body;
        // Each piece is a plain U29 length, without a flag bit, followed by its bytes; a zero byte
        // ends the list. The check for n == 0 catches a zero written in a longer form, such as
        // 0x80 0x00.
        while (peek() != 0x00) {
            std::uint32_t const n = u29();
            if (n == 0) fail("AMF3 decoder failed (invalid stream piece length)");
            body.append(take(n), n);
        }
        ++m_p;
        weight = 1 + body.size();
        return text ? json::value(json::string(std::move(body))) : json::value(json::binary(std::move(body)));
    }

    [[gnu::noinline]] json::value object(std::size_t depth, std::uint64_t& weight) {
        std::size_t t = 0, index = 0;
        json::value out;
        if (object_start(weight, t, index, out)) return out;
        if (m_traits[t].type == 2) {
            json::array a;
            // 0x00 ends the list here, so it cannot stand for an undefined element as it does in a
            // dense array.
            while (peek() != 0x00)
                element(a, depth, weight);
            ++m_p;
            return finish(index, json::value(std::move(a)), weight);
        }
        json::object o;
        // Sealed members come first, as bare values in the order of the traits. A dynamic object
        // then adds pairs of key and value until the empty key, 0x01.
        for (std::size_t i = 0; i < m_traits[t].members.size(); ++i)
            member(o, m_traits[t].members[i], depth, weight);
        if (m_traits[t].type == 1) {
            while (peek() != 0x01)
                member(o, key(), depth, weight);
            ++m_p;
        }
        return finish(index, json::value(std::move(o)), weight);
    }

    [[gnu::noinline]] json::string key() { return string_value(); }

    [[gnu::noinline]] void member(json::object& o, json::string const& key, std::size_t depth,
                                  std::uint64_t& weight) {
        // Needs its own variable: value sets the weight it is given instead of adding to it, which
        // would lose the sum of the earlier members.
        std::uint64_t w = 0;
        json::value v = value(depth + 1, w);
        weight += key.size() + w;
        add_member(o, key, std::move(v));
    }

    [[gnu::noinline]] void element(json::array& a, std::size_t depth, std::uint64_t& weight) {
        std::uint64_t w = 0;
        json::value v = value(depth + 1, w);
        weight += w;
        append(a, std::move(v));
    }

    [[gnu::noinline]] static void append(json::array& a, json::value v) { a.emplace_back(std::move(v)); }

    // The later of two equal keys wins, as when the value is assembled from its pushed pieces.
    [[gnu::noinline]] static void add_member(json::object& o, json::string const& key, json::value v) {
        o[key] = std::move(v);
    }

    // The cursor and the end point into the caller's bytes, which must outlive the decoder.
    char const* m_p;
    char const* m_end;
    char const* m_cut = "AMF3 decoder failed (unexpected end of stream)";
    // Holds the non-empty inline strings, whether they came as values, keys, member names or class
    // names.
    std::vector<json::string> m_strings;
    std::vector<traits_record> m_traits;
    std::vector<json::value> m_objects;
    // Runs parallel to m_objects: both grow together, and an open container has weight 0 until
    // finish.
    std::vector<std::uint64_t> m_weights;
    std::uint64_t m_expanded = 0;
    std::uint64_t m_budget = 0;
};

} // namespace

// Each call has its own decoder, so tables and budget do not carry over from one buffer to the
// next.
value decode_amf3(binary const& b) {
    return whole_decoder(b.chars(), b.size()).run();
}

} // namespace json
