// The streaming AMF3 decoder: a tree of small decoders, one per value or construct being read, each a
// state machine that consumes what it can of the current chunk and keeps its state when the chunk runs
// out. The reference tables live in one record per top-level value. The whole-buffer entry point,
// json::decode_amf3, is here too: it reads what the decoder reads from one chunk.
//
// Input that comes from outside is bounded: nesting deeper than max_amf3_depth is refused, and so is a
// stream whose references expand (counted recursively in elements, members and bytes) beyond the
// reference budget, so that a few bytes cannot stand for a value too large to encode or print later.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

#include "amf3_encode_helpers.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "segmented_table.hpp"
#include "json/amf3.hpp"
#include "json/errors.hpp"
// The stream machinery is visible only where the compiler inlines it; an unoptimised build calls the
// instances that pusher.cpp and puller.cpp make.
#ifdef __OPTIMIZE__
#include "puller_impl.hpp"
#endif

namespace json {

namespace {

// ---- input helpers ----

inline bool at_end(decoder_input_type const& in) noexcept {
    return in.pos == in.data->cend();
}
inline std::size_t left(decoder_input_type const& in) noexcept {
    return static_cast<std::size_t>(in.data->cend() - in.pos);
}
inline unsigned char peek(decoder_input_type const& in) noexcept {
    return static_cast<unsigned char>(*in.pos);
}
inline char const* ptr(decoder_input_type const& in) noexcept {
    return &*in.pos;
}

[[noreturn]] void fail(char const* text) {
    throw parse_error(text);
}

// The classes of the stream extension.
using detail::stream_array_class;
using detail::stream_binary_class;
using detail::stream_string_class;

// Logs the bytes from a marker that is no value and fails.
[[noreturn]] void invalid_marker(decoder_input_type const& in) {
    std::string dump = "amf3: invalid data:";
    std::size_t const n = std::min<std::size_t>(16, static_cast<std::size_t>(in.data->cend() - in.pos));
    char hex[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, " %02x",
                      static_cast<unsigned char>(in.pos[static_cast<std::ptrdiff_t>(i)]));
        dump += hex;
    }
    APPLOG(applog::log_level::warning) << dump;
    fail("AMF3 decoder failed (invalid value)");
}

[[gnu::noinline]] void log_destructed(char const* what) {
    APPLOG(applog::log_level::error) << "push_decode_amf3: destructed before " << what << " complete";
}

void assert_not_complete(bool complete) {
    if (complete) APPLOG_ASSERT(!"push_input called on complete stream");
}

// A whole double of magnitude 2^28 up to below 2^63 reads as the integer it holds (smaller integers
// have their own marker). Wholeness is tested exactly: rounding by adding a half would itself round
// for odd values above 2^52.
inline bool whole_beyond_u29(double d, long long& k) noexcept {
    constexpr double two28 = 268435456.0;
    constexpr double two63 = 9223372036854775808.0;
    if (!((d >= two28 && d < two63) || (d >= -two63 && d < -two28))) return false;
    if (std::trunc(d) != d) return false;
    k = static_cast<long long>(d);
    return true;
}

// ---- the state of one top-level value ----

enum object_type { sealed_type = 0, dynamic_type = 1, externalizable_type = 2 };

struct object_traits {
    json::string m_class_name;
    std::vector<json::string> m_members;
    object_type m_type = sealed_type;
    // What the member names add to every object of these traits.
    std::uint64_t m_names_weight = 0;
};

struct dec_history {
    detail::segmented_table<json::string> strings;
    std::vector<std::shared_ptr<object_traits>> traits;
    detail::segmented_table<json::value> objects;
    // What each object-table entry expands to: 1 per value, plus the bytes of strings, byte arrays and
    // keys, counted through every reference it holds.
    detail::segmented_table<std::uint64_t> weights;
    bool store_objects = false;
    detail::exception_handler_base* handler = nullptr;
    // An array or object of the current chunk ran past its end when read in place: the rest of the
    // chunk is read by the decoders, so that no byte is read in place twice.
    bool in_place_failed = false;

    // Bytes offered to the decoder so far, and what resolved references expanded to.
    std::uint64_t bytes_in = 0;
    std::uint64_t expanded = 0;

    std::uint64_t budget() const noexcept {
        return std::max<std::uint64_t>(amf3_reference_budget, amf3_reference_ratio * bytes_in);
    }
    // Counts what a resolved reference expands to.
    void charge(std::uint64_t n) {
        expanded += n;
        if (expanded > budget()) fail("AMF3 decoder failed (references expand too far)");
    }
};

// Every operation on a consumer's pusher goes through here: an exception is logged and, unless the
// installed handler accepts it, thrown on.
template <class F> void guarded(dec_history& st, F&& f) {
    try {
        f();
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::warning) << "push_decode_amf3: " << e.what();
        if (!st.handler || !st.handler->handle(e)) throw;
    } catch (boost::exception const& e) {
        APPLOG(applog::log_level::warning) << "push_decode_amf3: " << boost::diagnostic_information(e);
        if (!st.handler || !st.handler->handle(e)) throw;
    }
}

template <class P> value_pusher pusher_of(std::optional<P> const& p) {
    return p ? value_pusher(*p) : value_pusher();
}

// ---- U29 ----

struct uint_decoder {
    bool m_complete = false;
    std::uint32_t m_value = 0;
    std::uint32_t m_count = 0;

    // Returns with data null when the chunk ran out first.
    void push_input(decoder_input_type& in) {
        assert_not_complete(m_complete);
        if (!in.data) fail("uint decoder failed (too few bytes)");
        while (!at_end(in)) {
            unsigned char const b = peek(in);
            ++in.pos;
            if (m_count == 3) {
                m_value = (m_value << 8) | b;
                m_complete = true;
                return;
            }
            m_value = (m_value << 7) | (b & 0x7f);
            if (b & 0x80) {
                ++m_count;
            } else {
                m_complete = true;
                return;
            }
        }
        in.data = nullptr;
    }
};

// Reads a U29 from the bytes at p, of which avail are at hand: its length in bytes, or 0 when the bytes
// run out first (the caller then reads it with a uint_decoder).
inline std::size_t read_u29(char const* p, std::size_t avail, std::uint32_t& value) noexcept {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < avail; ++i) {
        unsigned char const b = static_cast<unsigned char>(p[i]);
        if (i == 3) {
            value = (v << 8) | b;
            return 4;
        }
        v = (v << 7) | (b & 0x7f);
        if (!(b & 0x80)) {
            value = v;
            return i + 1;
        }
    }
    return 0;
}

// What a string header and the bytes at hand make, when they hold the whole string (or a reference to
// one read before); the string decoder reads everything else. The string is recorded in the table as
// the string decoder records it.
struct string_at_hand {
    json::string text;
    std::size_t consumed = 0; // 0: the string is not whole at hand
    bool is_reference = false;
};

string_at_hand read_string_at_hand(char const* p, std::size_t avail,
                                   detail::segmented_table<json::string>& strings) {
    string_at_hand r;
    std::uint32_t header = 0;
    std::size_t const h = read_u29(p, avail, header);
    if (h == 0) return r;
    if (!(header & 1)) {
        std::uint32_t const index = header >> 1;
        if (index >= strings.size()) fail("invalid string reference");
        r.text = strings[index];
        r.is_reference = true;
        r.consumed = h;
        return r;
    }
    std::size_t const n = header >> 1;
    if (n > avail - h) return r;
    if (n) {
        r.text = json::string(p + h, n);
        strings.push_back(r.text);
    }
    r.consumed = h + n;
    return r;
}

// ---- containers read in place ----

// Reads an array or object that lies whole in the bytes at hand straight into its complete value, with
// the tables, texts and bounds of the decoders below; only the finished value is handed on, the same
// value that the decoders would have pushed piece by piece. When the bytes end inside the value, the
// tables are put back as they were and the decoders read the value as it arrives.
//
// Reading a whole buffer that outlives the reader (json::decode_amf3), the tables borrow instead of
// holding a counted reference per entry: a string entry is the place of its bytes in the buffer (a
// string is made for it when it is first referenced; keys and member names are made at once, since
// they mostly are), and an object entry is the place of the finished value inside its parent, which
// the value being read keeps alive. A later member with the same key, or an array that has to grow,
// would move or overwrite such a place: the object table then takes copies and holds them from there on.
class in_place_reader {
  public:
    in_place_reader(dec_history& st, char const* p, char const* end) : m_state(st), m_p(p), m_end(end) {}
    // Borrowing from the buffer [p, end), which outlives the reader; its tables stay in the reader.
    // Without store_objects the object table holds nothing to borrow: references to arrays, objects and
    // byte arrays then fail as they do in the decoders.
    in_place_reader(dec_history& st, char const* p, char const* end, bool borrow)
        : m_state(st), m_p(p), m_end(end), m_base(p),
          m_borrow_strings(borrow && static_cast<std::size_t>(end - p) <= 0xffffffffu),
          m_borrow_objects(borrow && st.store_objects) {
        // Room for what a short buffer holds, so that a small message grows no table: a string takes
        // two bytes at least, an array or object three.
        std::size_t const n = static_cast<std::size_t>(end - p);
        m_string_places.reserve(std::min<std::size_t>(n / 2, 64));
        m_string_cache.reserve(16);
        m_object_places.reserve(std::min<std::size_t>(n / 3, 32));
        m_state.weights.reserve(std::min<std::size_t>(n / 3, 32));
        m_state.traits.reserve(4);
    }

    // Reads the array or object whose marker is at the start: true with its value, what it expands to
    // and the position after it; false when the bytes at hand end inside it.
    bool read(std::size_t depth, json::value& out, std::uint64_t& weight, char const*& next) {
        std::size_t const strings = m_state.strings.size(), traits = m_state.traits.size(),
                          objects = m_state.objects.size(), weights = m_state.weights.size();
        std::uint64_t const expanded = m_state.expanded;
        try {
            out = value(depth, weight);
        } catch (need_more const&) {
            m_state.strings.resize(strings);
            m_state.traits.resize(traits);
            m_state.objects.resize(objects);
            m_state.weights.resize(weights);
            m_string_places.clear();
            m_string_cache.clear();
            m_object_places.clear();
            m_member_entries.clear();
            m_state.expanded = expanded;
            m_state.in_place_failed = true;
            return false;
        }
        for (auto const& c : m_classes)
            APPLOG(applog::log_level::debug) << "amf3 externalizable object: " << c;
        next = m_p;
        return true;
    }

  private:
    struct need_more {};

    unsigned char byte() {
        if (m_p == m_end) throw need_more{};
        return static_cast<unsigned char>(*m_p++);
    }
    unsigned char peek() {
        if (m_p == m_end) throw need_more{};
        return static_cast<unsigned char>(*m_p);
    }
    char const* take(std::size_t n) {
        if (static_cast<std::size_t>(m_end - m_p) < n) throw need_more{};
        char const* at = m_p;
        m_p += n;
        return at;
    }
    std::uint32_t u29() {
        std::uint32_t v = 0;
        for (int i = 0; i < 3; ++i) {
            unsigned const b = byte();
            if (!(b & 0x80)) return (v << 7) | b;
            v = (v << 7) | (b & 0x7f);
        }
        return (v << 8) | byte();
    }

    // A U29S string: a reference, the empty string or inline bytes (which enter the table). A name
    // (key, class or member name) is likely to be referenced again.
    json::string string_value(bool name = false) {
        std::uint32_t const h = u29();
        if (!(h & 1)) {
            std::uint32_t const index = h >> 1;
            if (m_borrow_strings) return borrowed_string(index);
            if (index >= m_state.strings.size()) fail("invalid string reference");
            m_state.charge(1 + m_state.strings[index].size());
            return m_state.strings[index];
        }
        if (h == 1) return json::string();
        std::size_t const n = h >> 1;
        char const* const at = take(n);
        json::string s(at, n);
        if (m_borrow_strings) {
            string_place place{static_cast<std::uint32_t>(at - m_base), static_cast<std::uint32_t>(n)};
            if (name) {
                place.offset_or_made = static_cast<std::uint32_t>(m_string_cache.size());
                place.size_and_made |= string_place::made;
                m_string_cache.push_back(s);
            }
            m_string_places.push_back(place);
        } else {
            m_state.strings.push_back(s);
        }
        return s;
    }

    json::string borrowed_string(std::uint32_t index) {
        if (index >= m_string_places.size()) fail("invalid string reference");
        string_place& place = m_string_places[index];
        std::uint32_t const n = place.size_and_made & ~string_place::made;
        m_state.charge(1 + n);
        if (place.size_and_made & string_place::made) return m_string_cache[place.offset_or_made];
        json::string s(m_base + place.offset_or_made, n);
        place.offset_or_made = static_cast<std::uint32_t>(m_string_cache.size());
        place.size_and_made |= string_place::made;
        m_string_cache.push_back(s);
        return s;
    }

    [[noreturn]] void invalid_marker(char const* at) {
        std::string dump = "amf3: invalid data:";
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
            if (v >= (1u << 28))
                return json::value(static_cast<long long>(static_cast<std::int32_t>(v | 0xf0000000u)));
            return json::value(static_cast<long long>(v));
        }
        char const* b = take(8);
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | static_cast<unsigned char>(b[i]);
        double const d = std::bit_cast<double>(bits);
        long long k = 0;
        if (whole_beyond_u29(d, k)) return json::value(k);
        return json::value(d);
    }

    // The functions on the path that nesting recurses through keep small frames; everything else is
    // done out of line.
    [[gnu::noinline]] json::value value(std::size_t depth, std::uint64_t& weight) {
        unsigned char const marker = peek();
        if (marker == 0x09 || marker == 0x0a) {
            if (depth > max_amf3_depth) fail("AMF3 decoder failed (nesting too deep)");
            ++m_p;
            weight = 1;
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
            if (index >= object_count()) fail("invalid binary reference");
            json::value const& entry = object_entry(index);
            if (!entry.is_type<json::binary>()) fail("referenced object has invalid type (expected binary)");
            weight = 1 + entry.get<json::binary>().size();
            m_state.charge(weight);
            return entry;
        }
        std::size_t const n = h >> 1;
        json::value v(json::binary(take(n), n));
        weight = 1 + n;
        std::size_t const index = new_entry();
        return finish(index, std::move(v), weight);
    }

    // ---- the object table

    std::size_t object_count() const noexcept {
        return m_borrow_objects ? m_object_places.size() : m_state.objects.size();
    }
    // An entry not yet finished, or not yet in its place, reads as null.
    json::value const& object_entry(std::size_t i) const noexcept {
        if (!m_borrow_objects) return m_state.objects[i];
        static json::value const none;
        json::value const* place = m_object_places[i];
        return place ? *place : none;
    }

    // Takes the table entry of an inline array, object or byte array.
    std::size_t new_entry() {
        if (m_borrow_objects)
            m_object_places.push_back(nullptr);
        else
            m_state.objects.emplace_back();
        m_state.weights.push_back(0);
        return m_state.weights.size() - 1;
    }

    // The finished value of the entry; borrowing, its place is recorded once the parent holds it.
    [[gnu::noinline]] json::value finish(std::size_t index, json::value v, std::uint64_t weight) {
        if (m_borrow_objects)
            m_unplaced = index;
        else if (m_state.store_objects)
            m_state.objects[index] = v;
        m_state.weights[index] = weight;
        return v;
    }

    // The value just read now lives at place.
    void placed(json::value const& place) noexcept {
        if (m_unplaced == no_entry) return;
        if (m_borrow_objects) m_object_places[m_unplaced] = &place;
        m_unplaced = no_entry;
    }

    // From here on the object table holds copies; value is the one read last, not yet in its place.
    [[gnu::noinline]] void stop_borrowing_objects(json::value const& value) {
        m_state.objects.resize(m_object_places.size());
        for (std::size_t i = 0; i < m_object_places.size(); ++i)
            if (m_object_places[i]) m_state.objects[i] = *m_object_places[i];
        if (m_unplaced != no_entry) m_state.objects[m_unplaced] = value;
        m_unplaced = no_entry;
        m_object_places = detail::segmented_table<json::value const*>();
        m_borrow_objects = false;
    }

    [[gnu::noinline]] json::value array(std::size_t depth, std::uint64_t& weight) {
        std::uint32_t const h = u29();
        if (!(h & 1)) {
            std::uint32_t const i = h >> 1;
            if (i >= object_count()) fail("invalid array reference");
            json::value const& entry = object_entry(i);
            if (!entry.is_type<json::array>()) fail("referenced object has invalid type (expected array)");
            weight = m_state.weights[i];
            m_state.charge(weight);
            return entry;
        }
        std::size_t const index = new_entry();
        std::uint32_t const n = h >> 1;
        if (byte() != 0x01) fail("amf3 array decoder only supports dense arrays");
        json::array::base_type a;
        // Each element takes at least one byte, so the elements that can be read never outgrow this.
        a.reserve(std::min<std::size_t>(n, static_cast<std::size_t>(m_end - m_p)));
        for (std::uint32_t i = 0; i < n; ++i)
            element(a, depth, weight);
        return finish(index, json::value(json::array(std::move(a))), weight);
    }

    [[gnu::noinline]] json::value object(std::size_t depth, std::uint64_t& weight) {
        std::uint32_t const h = u29();
        if (!(h & 1)) {
            std::uint32_t const i = h >> 1;
            if (i >= object_count()) {
                APPLOG(applog::log_level::warning)
                    << "object reference " << i << " beyond " << object_count();
                fail("invalid object reference");
            }
            json::value const& entry = object_entry(i);
            if (entry.is_null()) fail("invalid referenced object (possible recursive reference)");
            weight = m_state.weights[i];
            m_state.charge(weight);
            return entry;
        }
        std::shared_ptr<object_traits> const t = traits(h);
        std::size_t const index = new_entry();
        if (t->m_type == externalizable_type) {
            m_classes.push_back(t->m_class_name);
            if (t->m_class_name == stream_string_class() || t->m_class_name == stream_binary_class()) {
                json::value v = stream_bytes(t->m_class_name == stream_string_class(), weight);
                return finish(index, std::move(v), weight);
            }
            if (!(t->m_class_name == stream_array_class())) fail("unrecognized externalizable object");
            json::array::base_type a;
            while (peek() != 0x00)
                element(a, depth, weight);
            ++m_p;
            return finish(index, json::value(json::array(std::move(a))), weight);
        }
        // Members mostly come in key order (as the engine's encoders write them): each then goes in
        // right at the end of the object's member array.
        json::object obj = json::object::with_capacity(
            json::key_ordering(), t->m_members.size() + (t->m_type == dynamic_type ? 4 : 0));
        json::object::base_type& o = obj.base_map();
        std::size_t const first_entry = m_member_entries.size();
        for (std::size_t i = 0; i < t->m_members.size(); ++i)
            member(o, first_entry, t->m_members[i], depth, weight);
        if (t->m_type == dynamic_type) {
            while (peek() != 0x01)
                member(o, first_entry, key(), depth, weight);
            ++m_p;
        }
        m_member_entries.resize(first_entry);
        return finish(index, json::value(std::move(obj)), weight);
    }

    // The traits of an inline object: a reference to earlier ones, or new ones read into the table.
    [[gnu::noinline]] std::shared_ptr<object_traits> traits(std::uint32_t h) {
        if (!(h & 2)) {
            std::uint32_t const t = h >> 2;
            if (t >= m_state.traits.size()) fail("invalid traits reference");
            m_state.charge(m_state.traits[t]->m_names_weight);
            return m_state.traits[t];
        }
        auto t = std::make_shared<object_traits>();
        std::uint32_t count = 0;
        if ((h & 7) == 7) {
            t->m_type = externalizable_type;
        } else {
            t->m_type = (h & 8) ? dynamic_type : sealed_type;
            count = h >> 4;
        }
        m_state.traits.push_back(t);
        t->m_class_name = string_value(true);
        for (std::uint32_t i = 0; i < count; ++i) {
            json::string name = string_value(true);
            t->m_names_weight += name.size();
            t->m_members.push_back(std::move(name));
        }
        return t;
    }

    json::value stream_bytes(bool text, std::uint64_t& weight) {
        std::string body;
        while (peek() != 0x00) {
            std::uint32_t const n = u29();
            if (n == 0) fail("AMF3 decoder failed (invalid stream piece length)");
            body.append(take(n), n);
        }
        ++m_p;
        weight = 1 + body.size();
        return text ? json::value(json::string(std::move(body))) : json::value(json::binary(std::move(body)));
    }

    [[gnu::noinline]] json::string key() { return string_value(true); }

    [[gnu::noinline]] void member(json::object& o, std::size_t first_entry, json::string const& key,
                                  std::size_t depth, std::uint64_t& weight) {
        std::uint64_t w = 0;
        json::value v = value(depth + 1, w);
        weight += key.size() + w;
        // A key after the last one is appended. Of two members with the same key the later one is kept.
        json::object const& co = o;
        if (m_borrow_objects && !co.empty() && !(co.rbegin()->first < key)) {
            // An earlier value, which the table may borrow, is overwritten or moved aside.
            stop_borrowing_objects(v);
        }
        json::value const* const before = co.empty() ? nullptr : &co.begin()->second;
        auto const r = o.try_emplace(key);
        r.first->second = std::move(v);
        if (!r.second) return;
        if (m_borrow_objects) {
            // A full member array moved to a bigger block: the places of its members move with it.
            json::object::const_iterator const now = co.begin();
            if (before && &now->second != before)
                for (std::size_t i = first_entry; i < m_member_entries.size(); ++i)
                    m_object_places[m_member_entries[i].entry] = &now[m_member_entries[i].position].second;
            if (m_unplaced != no_entry) m_member_entries.push_back({m_unplaced, co.size() - 1});
        }
        placed(r.first->second);
    }

    [[gnu::noinline]] void element(json::array::base_type& a, std::size_t depth, std::uint64_t& weight) {
        std::uint64_t w = 0;
        json::value v = value(depth + 1, w);
        weight += w;
        // Growing would move the elements that the table may borrow.
        if (m_borrow_objects && a.size() == a.capacity()) stop_borrowing_objects(v);
        a.push_back(std::move(v));
        placed(a.back());
    }

    dec_history& m_state;
    char const* m_p;
    char const* m_end;
    // Classes of the stream-extension values read, logged once the value is complete.
    std::vector<json::string> m_classes;

    // ---- borrowed tables

    static constexpr std::size_t no_entry = ~std::size_t(0);
    // A string of the table: where its bytes are in the buffer, or, once made, its index in
    // m_string_cache.
    struct string_place {
        static constexpr std::uint32_t made = 0x80000000u;
        std::uint32_t offset_or_made;
        std::uint32_t size_and_made;
    };
    char const* m_base = nullptr;
    bool m_borrow_strings = false;
    bool m_borrow_objects = false;
    detail::segmented_table<string_place> m_string_places;
    detail::segmented_table<json::string> m_string_cache;
    // Where each finished entry lives; null while unfinished or not yet in its place.
    detail::segmented_table<json::value const*> m_object_places;
    // The entry of the value read last, until its parent holds it.
    std::size_t m_unplaced = no_entry;
    // The entries placed in the member arrays of the objects being read, innermost last.
    struct member_entry {
        std::size_t entry;
        std::size_t position;
    };
    std::vector<member_entry> m_member_entries;
};

// ---- decoders ----

class decoder_base {
  public:
    explicit decoder_base(dec_history& st) : m_state(st) {}
    decoder_base(decoder_base const&) = delete;
    decoder_base& operator=(decoder_base const&) = delete;
    virtual ~decoder_base() = default;

    virtual void push_input(decoder_input_type& in) = 0;
    // The pusher of this decoder's value, once known.
    virtual std::optional<value_pusher> get_value_pusher() const = 0;
    // The complete value (arrays, objects and byte arrays only with store_objects).
    virtual json::value get_complete_value() const = 0;
    // The same, moved out: for a parent that drops this decoder right after.
    virtual json::value take_complete_value() { return get_complete_value(); }

    bool complete() const noexcept { return m_complete; }
    // What the complete value expands to (see dec_history::weights).
    std::uint64_t weight() const noexcept { return m_weight; }

  protected:
    dec_history& m_state;
    bool m_complete = false;
    std::uint64_t m_weight = 1;
};

using value_callback = std::function<void(value_pusher const&)>;
using string_callback = std::function<void(json::string const&)>;

class value_decoder final : public decoder_base {
  public:
    value_decoder(dec_history& st, std::size_t depth, value_callback cb)
        : decoder_base(st), m_depth(depth), m_callback(std::move(cb)) {}
    ~value_decoder() override;

    void push_input(decoder_input_type& in) override;
    std::optional<value_pusher> get_value_pusher() const override { return m_value; }
    json::value get_complete_value() const override {
        APPLOG_ASSERT(m_complete);
        if (m_decoder) return m_decoder->get_complete_value();
        return m_scalar;
    }
    json::value take_complete_value() override {
        APPLOG_ASSERT(m_complete);
        if (m_decoder) return m_decoder->take_complete_value();
        return std::move(m_scalar);
    }

  private:
    [[gnu::noinline]] bool start(decoder_input_type& in);
    [[gnu::noinline]] void after_child(decoder_input_type& in);
    bool string_in_place(decoder_input_type& in);
    bool container_in_place(decoder_input_type& in);
    void push_number(decoder_input_type& in);
    [[gnu::noinline]] void deliver() {
        if (m_callback && m_value) {
            value_callback cb = std::move(m_callback);
            m_callback = nullptr;
            cb(*m_value);
        }
    }

    std::size_t m_depth;
    std::optional<value_pusher> m_value;
    value_callback m_callback;
    std::unique_ptr<decoder_base> m_decoder;
    unsigned char m_number[9];
    std::size_t m_number_size = 0;
    json::value m_scalar;
};

// What differs between the decoders of strings and of byte arrays, which are otherwise read alike: a
// length or a reference, then the bytes in pieces. Strings are referenced through the string table
// (an empty string never enters it); byte arrays through the object table, where every byte array
// takes a place, kept only with store_objects.
struct string_bytes {
    using value_type = json::string;
    using pusher_type = string_pusher;
    static constexpr char const* name = "string";
    static constexpr char const* end_failure = "string decoder failed (unexpected end of stream)";
    static bool keeps_pieces(dec_history const&) noexcept { return true; }
    static json::string referenced(dec_history& st, std::uint32_t index) {
        if (index >= st.strings.size()) fail("invalid string reference");
        return st.strings[index];
    }
    // Enters a value read in full (total bytes, and the value where its pieces were kept) into its
    // table, setting the weight it counts for.
    static void enter(dec_history& st, std::uint64_t /*total*/, json::string const& whole,
                      std::uint64_t& weight) {
        if (whole.empty()) return;
        st.strings.push_back(whole);
        weight = 1 + whole.size();
    }
};

struct binary_bytes {
    using value_type = json::binary;
    using pusher_type = binary_pusher;
    static constexpr char const* name = "binary";
    static constexpr char const* end_failure = "binary decoder failed (unexpected end of stream)";
    static bool keeps_pieces(dec_history const& st) noexcept { return st.store_objects; }
    static json::binary referenced(dec_history& st, std::uint32_t index) {
        if (index >= st.objects.size()) fail("invalid binary reference");
        json::value const& entry = st.objects[index];
        if (!entry.is_type<json::binary>()) fail("referenced object has invalid type (expected binary)");
        return entry.get<json::binary>();
    }
    static void enter(dec_history& st, std::uint64_t total, json::binary const& whole,
                      std::uint64_t& weight) {
        weight = 1 + total;
        st.weights.push_back(weight);
        st.objects.push_back(st.store_objects ? json::value(whole) : json::value());
    }
};

// A string or byte array: its length or reference, then its bytes in as many pieces as the input
// chunks cut them into.
template <class Bytes> class sized_bytes_decoder final : public decoder_base {
  public:
    using value_type = typename Bytes::value_type;
    using pusher_type = typename Bytes::pusher_type;
    using callback = std::function<void(value_type const&)>;

    sized_bytes_decoder(dec_history& st, std::optional<pusher_type> pusher, callback cb = nullptr)
        : decoder_base(st), m_pusher(std::move(pusher)), m_callback(std::move(cb)) {}
    ~sized_bytes_decoder() override {
        if (!m_complete && m_pusher) log_destructed(Bytes::name);
    }

    void push_input(decoder_input_type& in) override;
    std::optional<value_pusher> get_value_pusher() const override {
        if (m_pusher) return value_pusher(*m_pusher);
        return std::nullopt;
    }
    json::value get_complete_value() const override {
        APPLOG_ASSERT(m_complete && Bytes::keeps_pieces(m_state));
        return m_value;
    }
    json::value take_complete_value() override {
        APPLOG_ASSERT(m_complete && Bytes::keeps_pieces(m_state));
        return json::value(std::move(m_value));
    }

  private:
    void push_piece(value_type const& piece) {
        m_total += piece.size();
        if (Bytes::keeps_pieces(m_state)) {
            if (m_piece_count++ == 0)
                m_first = piece;
            else
                m_more.push_back(piece);
        }
        if (m_pusher) guarded(m_state, [&] { (*m_pusher)(piece); });
    }
    // The pieces kept so far as one value.
    value_type joined() {
        if (m_more.empty()) return std::move(m_first);
        std::string buf;
        std::size_t total = m_first.size();
        for (auto const& p : m_more)
            total += p.size();
        buf.reserve(total);
        buf.append(reinterpret_cast<char const*>(m_first.data()), m_first.size());
        for (auto const& p : m_more)
            buf.append(reinterpret_cast<char const*>(p.data()), p.size());
        m_more.clear();
        m_first = value_type();
        return value_type(std::move(buf));
    }
    void finish(value_type const& v) {
        m_value = v;
        m_complete = true;
        if (m_pusher) guarded(m_state, [&] { (*m_pusher)(); });
        if (m_callback) m_callback(v);
    }
    // The end of the bytes read here: the value enters its table, then completes.
    void finish_read() {
        value_type whole = joined();
        Bytes::enter(m_state, m_total, whole, m_weight);
        finish(whole);
    }

    std::optional<pusher_type> m_pusher;
    callback m_callback;
    uint_decoder m_length_decoder;
    std::uint32_t m_length = 0;
    std::uint64_t m_total = 0;
    // The pieces so far, where kept: most values come in one.
    std::size_t m_piece_count = 0;
    value_type m_first;
    std::vector<value_type> m_more;
    value_type m_value;
};

using string_decoder = sized_bytes_decoder<string_bytes>;
using binary_decoder = sized_bytes_decoder<binary_bytes>;

class array_decoder final : public decoder_base {
  public:
    array_decoder(dec_history& st, std::size_t depth) : decoder_base(st), m_depth(depth) {
        m_pusher.emplace();
    }
    ~array_decoder() override {
        if (!m_complete) log_destructed("array");
    }

    void push_input(decoder_input_type& in) override;
    std::optional<value_pusher> get_value_pusher() const override { return pusher_of(m_pusher); }
    json::value get_complete_value() const override {
        APPLOG_ASSERT(m_complete && m_state.store_objects);
        return m_result;
    }
    json::value take_complete_value() override {
        APPLOG_ASSERT(m_complete && m_state.store_objects);
        return std::move(m_result);
    }

  private:
    [[gnu::noinline]] bool start(decoder_input_type& in);
    [[gnu::noinline]] bool element_done();
    [[gnu::noinline]] void next_element();
    void finish();
    void handle_value_fn(value_pusher const& v) {
        guarded(m_state, [&] { (*m_pusher)(v); });
    }

    std::size_t m_depth;
    std::size_t m_index = 0;
    std::optional<array_pusher> m_pusher;
    std::optional<value_decoder> m_element;
    uint_decoder m_length_decoder;
    std::uint32_t m_remaining = 0;
    bool m_dense_checked = false;
    json::array m_elements;
    json::value m_result;
};

class traits_decoder {
  public:
    explicit traits_decoder(dec_history& st) : m_state(st) {}

    void push_input(decoder_input_type& in);
    bool complete() const noexcept { return m_complete; }
    bool is_reference() const noexcept { return m_is_reference; }
    json::value const& referenced() const noexcept { return m_referenced; }
    std::uint64_t referenced_weight() const noexcept { return m_referenced_weight; }
    std::shared_ptr<object_traits> const& traits() const noexcept { return m_traits; }

  private:
    void handle_string_fn(json::string const& s) {
        if (!m_class_read) {
            m_traits->m_class_name = s;
            m_class_read = true;
        } else {
            m_traits->m_members.push_back(s);
            m_traits->m_names_weight += s.size();
            --m_remaining;
        }
    }

    dec_history& m_state;
    bool m_complete = false;
    uint_decoder m_length_decoder;
    std::uint32_t m_remaining = 0;
    bool m_is_reference = false;
    json::value m_referenced;
    std::uint64_t m_referenced_weight = 0;
    std::shared_ptr<object_traits> m_traits;
    std::optional<string_decoder> m_string;
    bool m_class_read = false;
};

class object_decoder final : public decoder_base {
  public:
    object_decoder(dec_history& st, std::size_t depth) : decoder_base(st), m_depth(depth), m_traits(st) {}
    ~object_decoder() override {
        if (!m_complete) log_destructed("object");
    }

    void push_input(decoder_input_type& in) override;
    std::optional<value_pusher> get_value_pusher() const override { return m_value; }
    json::value get_complete_value() const override {
        APPLOG_ASSERT(m_complete && m_state.store_objects);
        return m_result;
    }
    json::value take_complete_value() override {
        APPLOG_ASSERT(m_complete && m_state.store_objects);
        return std::move(m_result);
    }

  private:
    [[gnu::noinline]] bool start(decoder_input_type& in);

  public:
    // The body reader, chosen once the traits are known.
    class internal_base {
      public:
        virtual ~internal_base() = default;
        virtual void push_input(object_decoder& owner, decoder_input_type& in) = 0;
        virtual value_pusher pusher() const = 0;
    };
    class internal_object;
    class internal_string;
    class internal_binary;
    class internal_array;

    // Called by the body reader when the value is complete.
    void finish(json::value v, std::uint64_t weight) {
        m_weight = weight;
        m_state.weights[m_index] = weight;
        if (m_state.store_objects) {
            m_result = v;
            m_state.objects[m_index] = std::move(v);
        }
        m_complete = true;
    }
    dec_history& state() noexcept { return m_state; }
    std::size_t depth() const noexcept { return m_depth; }

  private:
    std::size_t m_depth;
    std::size_t m_index = 0;
    traits_decoder m_traits;
    std::optional<value_pusher> m_value;
    json::value m_result;
    std::unique_ptr<internal_base> m_internal;
};

// ---- value ----

value_decoder::~value_decoder() {
    if (m_callback) APPLOG(applog::log_level::warning) << "value_decoder: destructed before value known";
}

// The path through which every chunk passes down to the innermost open value is kept to small
// frames; everything else happens in separate functions.
void value_decoder::push_input(decoder_input_type& in) {
    assert_not_complete(m_complete);
    if (!m_decoder && !start(in)) return;
    m_decoder->push_input(in);
    after_child(in);
}

void value_decoder::after_child(decoder_input_type& in) {
    if (in.data) {
        m_complete = true;
        m_weight = m_decoder->weight();
    }
    if (m_callback && !m_value) m_value = m_decoder->get_value_pusher();
    deliver();
}

bool value_decoder::start(decoder_input_type& in) {
    if (!in.data) fail("AMF3 decoder failed (unexpected end of stream)");
    if (at_end(in)) {
        in.data = nullptr;
        return false;
    }
    if (m_number_size) {
        push_number(in);
        return false;
    }
    unsigned char const marker = peek(in);
    switch (marker) {
    case 0x00:
    case 0x01:
        m_value = value_pusher();
        break;
    case 0x02:
    case 0x03:
        m_scalar = json::value(marker == 0x03);
        m_value = value_pusher(marker == 0x03);
        break;
    case 0x04:
    case 0x05:
        m_number[0] = marker;
        m_number_size = 1;
        ++in.pos;
        push_number(in);
        return false;
    case 0x06:
        if (string_in_place(in)) return false;
        m_decoder = std::make_unique<string_decoder>(m_state, std::optional<string_pusher>(string_pusher()));
        break;
    case 0x07:
        fail("AMF3 decoder failed (xml-doc not supported)");
    case 0x08:
        fail("AMF3 decoder failed (date not supported)");
    case 0x0B:
        fail("AMF3 decoder failed (xml not supported)");
    case 0x09:
    case 0x0A:
        if (m_depth > max_amf3_depth) fail("AMF3 decoder failed (nesting too deep)");
        if (!m_state.in_place_failed && container_in_place(in)) return false;
        if (marker == 0x09)
            m_decoder = std::make_unique<array_decoder>(m_state, m_depth);
        else
            m_decoder = std::make_unique<object_decoder>(m_state, m_depth);
        break;
    case 0x0C:
        m_decoder = std::make_unique<binary_decoder>(m_state, std::optional<binary_pusher>(binary_pusher()));
        break;
    default:
        invalid_marker(in);
    }
    ++in.pos;
    if (m_decoder) {
        // Fed by the caller, whose frame is smaller.
        if (auto p = m_decoder->get_value_pusher()) m_value = std::move(p);
        return true;
    }
    m_complete = true;
    deliver();
    return false;
}

// A string whose header and bytes are all in the chunk becomes a complete pusher at once: the
// consumer, who receives the pusher only once this chunk has been read, sees the same length and the
// same piece as from a string decoder, without the decoder and the pusher's queue of pieces.
bool value_decoder::string_in_place(decoder_input_type& in) {
    string_at_hand s = read_string_at_hand(ptr(in) + 1, left(in) - 1, m_state.strings);
    if (!s.consumed) return false;
    in.pos += static_cast<std::ptrdiff_t>(1 + s.consumed);
    if (s.is_reference) m_state.charge(1 + s.text.size());
    m_weight = 1 + s.text.size();
    if (s.text.empty()) {
        // An empty string has no piece.
        string_pusher p;
        guarded(m_state, [&] { p(); });
        m_value = value_pusher(std::move(p));
    } else {
        m_value = value_pusher(string_pusher(s.text));
    }
    m_scalar = json::value(std::move(s.text));
    m_complete = true;
    deliver();
    return true;
}

// An array or object whose bytes are all in the chunk is read at once into its complete value, which a
// complete pusher then stands for; the consumer sees the same value without a decoder and a pusher for
// every nested value.
bool value_decoder::container_in_place(decoder_input_type& in) {
    in_place_reader reader(m_state, ptr(in), ptr(in) + left(in));
    json::value v;
    std::uint64_t weight = 0;
    char const* next = nullptr;
    if (!reader.read(m_depth, v, weight, next)) return false;
    in.pos += next - ptr(in);
    m_weight = weight;
    m_value = value_pusher(v);
    m_scalar = std::move(v);
    m_complete = true;
    deliver();
    return true;
}

void value_decoder::push_number(decoder_input_type& in) {
    unsigned char const marker = m_number[0];
    for (;;) {
        if (marker == 0x04) {
            if (m_number_size == 5) break;
            if (m_number_size >= 2 && !(m_number[m_number_size - 1] & 0x80)) break;
        } else if (m_number_size == 9) {
            break;
        }
        if (at_end(in)) {
            in.data = nullptr;
            return;
        }
        m_number[m_number_size++] = peek(in);
        ++in.pos;
    }
    if (marker == 0x04) {
        std::uint32_t v = 0;
        if (m_number_size == 5) {
            v = (std::uint32_t(m_number[1] & 0x7f) << 22) | (std::uint32_t(m_number[2] & 0x7f) << 15) |
                (std::uint32_t(m_number[3] & 0x7f) << 8) | m_number[4];
        } else {
            for (std::size_t i = 1; i < m_number_size; ++i)
                v = (v << 7) | (m_number[i] & 0x7f);
        }
        long long r = v;
        if (v >= (1u << 28)) r = static_cast<std::int32_t>(v | 0xf0000000u);
        m_scalar = json::value(r);
        m_value = value_pusher(r);
    } else {
        std::uint64_t bits = 0;
        for (std::size_t i = 1; i < 9; ++i)
            bits = (bits << 8) | m_number[i];
        double const d = std::bit_cast<double>(bits);
        long long k = 0;
        if (whole_beyond_u29(d, k)) {
            m_scalar = json::value(k);
            m_value = value_pusher(k);
        }
        if (!m_value) {
            m_scalar = json::value(d);
            m_value = value_pusher(d);
        }
    }
    m_complete = true;
    deliver();
}

// ---- string and byte array ----

template <class Bytes> void sized_bytes_decoder<Bytes>::push_input(decoder_input_type& in) {
    assert_not_complete(m_complete);
    if (!in.data) fail(Bytes::end_failure);
    if (at_end(in)) {
        in.data = nullptr;
        return;
    }
    if (!m_length_decoder.m_complete) {
        m_length_decoder.push_input(in);
        if (!in.data) return;
        std::uint32_t const header = m_length_decoder.m_value;
        if (!(header & 1)) {
            value_type const v = Bytes::referenced(m_state, header >> 1);
            m_state.charge(1 + v.size());
            m_weight = 1 + v.size();
            if (m_pusher) {
                guarded(m_state, [&] { m_pusher->set_final_size(v.size()); });
                guarded(m_state, [&] { (*m_pusher)(v); });
            }
            finish(v);
            return;
        }
        m_length = header >> 1;
        if (m_pusher) guarded(m_state, [&] { m_pusher->set_final_size(m_length); });
        if (m_length == 0) {
            finish_read();
            return;
        }
        if (at_end(in)) {
            in.data = nullptr;
            return;
        }
    }
    std::size_t const n = std::min<std::size_t>(m_length, left(in));
    if (n == in.data->size() && n < m_length) {
        // The whole chunk is content: take its buffer instead of copying it.
        push_piece(value_type(std::move(*in.data)));
        in.data->clear();
        m_length -= static_cast<std::uint32_t>(n);
        in.data = nullptr;
        return;
    }
    push_piece(value_type(ptr(in), n));
    in.pos += static_cast<std::ptrdiff_t>(n);
    m_length -= static_cast<std::uint32_t>(n);
    if (m_length != 0) {
        in.data = nullptr;
        return;
    }
    finish_read();
}

// ---- array ----

void array_decoder::finish() {
    m_state.weights[m_index] = m_weight;
    if (m_state.store_objects) {
        m_result = json::value(m_elements);
        m_state.objects[m_index] = m_result;
        m_elements = json::array();
    }
    m_complete = true;
    guarded(m_state, [&] { (*m_pusher)(); });
}

void array_decoder::push_input(decoder_input_type& in) {
    assert_not_complete(m_complete);
    if (!in.data) fail("array decoder failed (unexpected end of stream)");
    if (!m_dense_checked && !start(in)) return;
    while (!at_end(in)) {
        if (m_element) {
            m_element->push_input(in);
            if (!in.data) return;
            if (element_done()) return;
        }
        next_element();
    }
    in.data = nullptr;
}

bool array_decoder::element_done() {
    m_weight += m_element->weight();
    if (m_state.store_objects) m_elements.push_back(m_element->take_complete_value());
    m_element.reset();
    if (m_remaining != 0) return false;
    finish();
    return true;
}

void array_decoder::next_element() {
    m_element.emplace(m_state, m_depth + 1, [this](value_pusher const& v) { handle_value_fn(v); });
    --m_remaining;
}

// Reads the header; true when the elements follow.
bool array_decoder::start(decoder_input_type& in) {
    if (at_end(in)) {
        in.data = nullptr;
        return false;
    }
    if (!m_length_decoder.m_complete) {
        m_length_decoder.push_input(in);
        if (!in.data) return false;
        std::uint32_t const header = m_length_decoder.m_value;
        if (!(header & 1)) {
            std::uint32_t const index = header >> 1;
            if (index >= m_state.objects.size()) fail("invalid array reference");
            json::value const entry = m_state.objects[index];
            if (!entry.is_type<json::array>()) fail("referenced object has invalid type (expected array)");
            m_weight = m_state.weights[index];
            m_state.charge(m_weight);
            json::array const& a = entry.get<json::array>();
            guarded(m_state, [&] { m_pusher->set_final_size(a.size()); });
            if (!a.empty()) {
                guarded(m_state, [&] {
                    (*m_pusher)(stdx::forward_iterator<value_pusher>(a.begin()),
                                stdx::forward_iterator<value_pusher>(a.end()));
                });
            }
            if (m_state.store_objects) m_result = entry;
            m_complete = true;
            guarded(m_state, [&] { (*m_pusher)(); });
            return false;
        }
        m_index = m_state.objects.size();
        m_state.objects.emplace_back();
        m_state.weights.push_back(0);
        m_remaining = header >> 1;
        guarded(m_state, [&] { m_pusher->set_final_size(m_remaining); });
        // Each element takes at least one byte: the count is trusted only as far as the chunk at hand
        // could hold that many.
        std::size_t const room = std::min<std::size_t>(m_remaining, left(in));
        if (m_state.store_objects && room) m_elements.reserve(room);
    }
    if (!m_dense_checked) {
        if (at_end(in)) {
            in.data = nullptr;
            return false;
        }
        if (peek(in) != 0x01) fail("amf3 array decoder only supports dense arrays");
        ++in.pos;
        m_dense_checked = true;
        if (m_remaining == 0) {
            finish();
            return false;
        }
    }
    return true;
}

// ---- traits ----

void traits_decoder::push_input(decoder_input_type& in) {
    assert_not_complete(m_complete);
    if (!in.data) fail("object decoder failed (unexpected end of stream)");
    if (at_end(in)) {
        in.data = nullptr;
        return;
    }
    if (!m_length_decoder.m_complete) {
        m_length_decoder.push_input(in);
        if (!in.data) return;
        std::uint32_t const header = m_length_decoder.m_value;
        if (!(header & 1)) {
            std::uint32_t const index = header >> 1;
            if (index >= m_state.objects.size()) {
                APPLOG(applog::log_level::warning)
                    << "object reference " << index << " beyond " << m_state.objects.size();
                fail("invalid object reference");
            }
            json::value const& entry = m_state.objects[index];
            if (entry.is_null()) fail("invalid referenced object (possible recursive reference)");
            m_state.charge(m_state.weights[index]);
            m_referenced_weight = m_state.weights[index];
            m_referenced = entry;
            m_is_reference = true;
            m_complete = true;
            return;
        }
        if (!(header & 2)) {
            std::uint32_t const index = header >> 2;
            if (index >= m_state.traits.size()) fail("invalid traits reference");
            m_traits = m_state.traits[index];
            m_state.charge(m_traits->m_names_weight);
            m_complete = true;
            return;
        }
        m_traits = std::make_shared<object_traits>();
        if ((header & 7) == 7) {
            m_traits->m_type = externalizable_type;
        } else {
            m_traits->m_type = (header & 8) ? dynamic_type : sealed_type;
            m_remaining = header >> 4;
        }
        m_state.traits.push_back(m_traits);
    }
    while (!at_end(in)) {
        if (m_string) {
            m_string->push_input(in);
            if (!in.data) return;
            m_string.reset();
        }
        if (m_class_read && m_remaining == 0) {
            m_complete = true;
            return;
        }
        if (at_end(in)) break;
        m_string.emplace(m_state, std::nullopt, [this](json::string const& s) { handle_string_fn(s); });
    }
    in.data = nullptr;
}

// ---- object bodies ----

class object_decoder::internal_object final : public object_decoder::internal_base {
  public:
    internal_object(dec_history& st, std::shared_ptr<object_traits> traits, std::size_t depth)
        : m_state(st), m_traits(std::move(traits)), m_depth(depth) {
        m_pusher.emplace();
        std::size_t const n = m_traits->m_members.size();
        if (m_traits->m_type == sealed_type) guarded(m_state, [&] { m_pusher->set_final_size(n); });
        // Room for the sealed members, and a few dynamic ones, as the whole-message decoder makes it.
        if (m_state.store_objects)
            m_members = json::object::with_capacity(json::key_ordering(),
                                                    n + (m_traits->m_type == dynamic_type ? 4 : 0));
    }

    value_pusher pusher() const override { return pusher_of(m_pusher); }

    void push_input(object_decoder& owner, decoder_input_type& in) override {
        for (;;) {
            if (m_value) {
                m_value->push_input(in);
                if (!in.data) return;
                value_done();
                continue;
            }
            if (!step(owner, in)) return;
        }
    }

  private:
    [[gnu::noinline]] void value_done() {
        json::string const& key = m_have_key ? m_key_text : m_traits->m_members[m_next_sealed];
        m_weight += key.size() + m_value->weight();
        // Of two members with the same key the later one is kept, as in the value that the object's
        // pusher assembles, so that a reference to the object gives the same value as the object.
        if (m_state.store_objects) m_members[key] = m_value->take_complete_value();
        if (!m_have_key) ++m_next_sealed;
        m_value.reset();
        m_have_key = false;
        m_key_text = json::string();
    }

    // Reads what comes between member values; false when the call is to return.
    [[gnu::noinline]] bool step(object_decoder& owner, decoder_input_type& in) {
        bool const dynamic = m_traits->m_type == dynamic_type;
        std::size_t const sealed = m_traits->m_members.size();
        if (at_end(in) && !m_key) {
            if (dynamic || m_next_sealed < sealed) {
                in.data = nullptr;
                return false;
            }
            finish(owner);
            return false;
        }
        if (m_key) {
            m_key->push_input(in);
            if (!in.data) return false;
            m_key.reset();
            start_value(m_key_text);
            return true;
        }
        if (m_next_sealed < sealed) {
            start_value(m_traits->m_members[m_next_sealed]);
            return true;
        }
        if (!dynamic) {
            finish(owner);
            return false;
        }
        if (peek(in) == 0x01) {
            ++in.pos;
            finish(owner);
            return false;
        }
        string_at_hand k = read_string_at_hand(ptr(in), left(in), m_state.strings);
        if (k.consumed) {
            in.pos += static_cast<std::ptrdiff_t>(k.consumed);
            if (k.is_reference) m_state.charge(1 + k.text.size());
            m_key_text = std::move(k.text);
            m_have_key = true;
            start_value(m_key_text);
            return true;
        }
        m_key.emplace(m_state, std::nullopt, [this](json::string const& s) {
            m_key_text = s;
            m_have_key = true;
        });
        return true;
    }

    // One member value is read at a time; its key stays in m_current_key until the next one starts.
    void start_value(json::string const& key) {
        m_current_key = key;
        m_value.emplace(m_state, m_depth + 1, [this](value_pusher const& v) {
            guarded(m_state, [&] { (*m_pusher)(member_pusher(m_current_key, v)); });
        });
    }
    void finish(object_decoder& owner) {
        owner.finish(json::value(m_members), m_weight);
        m_members = json::object();
        guarded(m_state, [&] { (*m_pusher)(); });
    }

    dec_history& m_state;
    std::shared_ptr<object_traits> m_traits;
    std::size_t m_depth;
    std::size_t m_next_sealed = 0;
    std::optional<object_pusher> m_pusher;
    json::string m_current_key;
    json::object m_members;
    std::optional<string_decoder> m_key;
    json::string m_key_text;
    bool m_have_key = false;
    std::optional<value_decoder> m_value;
    std::uint64_t m_weight = 1;
};

// The bodies of "amf3.stream.string" and "amf3.stream.binary": pieces, each a plain U29 length and
// its bytes, ended by a zero byte where the next length would stand.
template <class Pusher, class Piece> class stream_bytes_body : public object_decoder::internal_base {
  public:
    explicit stream_bytes_body(dec_history& st) : m_state(st) { m_pusher.emplace(); }

    value_pusher pusher() const override { return pusher_of(m_pusher); }

    void push_input(object_decoder& owner, decoder_input_type& in) override {
        while (!at_end(in)) {
            if (m_left > 0) {
                std::size_t const n = std::min<std::size_t>(m_left, left(in));
                Piece piece = make_piece(ptr(in), n);
                in.pos += static_cast<std::ptrdiff_t>(n);
                m_left -= static_cast<std::uint32_t>(n);
                m_total += n;
                if (m_state.store_objects) m_bytes.append(ptr_of(piece), n);
                guarded(m_state, [&] { (*m_pusher)(piece); });
                continue;
            }
            if (m_length) {
                m_length->push_input(in);
                if (!in.data) return;
                std::uint32_t const n = m_length->m_value;
                m_length.reset();
                if (n == 0) fail("AMF3 decoder failed (invalid stream piece length)");
                m_left = n;
                continue;
            }
            if (peek(in) == 0x00) {
                ++in.pos;
                owner.finish(m_state.store_objects ? json::value(Piece(std::move(m_bytes))) : json::value(),
                             1 + m_total);
                guarded(m_state, [&] { (*m_pusher)(); });
                return;
            }
            m_length.emplace();
        }
        in.data = nullptr;
    }

  private:
    static Piece make_piece(char const* p, std::size_t n) {
        if constexpr (std::is_same_v<Piece, json::string>)
            return json::string(p, n);
        else
            return json::binary(p, n);
    }
    static char const* ptr_of(json::string const& s) { return s.data(); }
    static char const* ptr_of(json::binary const& b) { return b.chars(); }

    dec_history& m_state;
    std::optional<Pusher> m_pusher;
    std::string m_bytes;
    std::uint64_t m_total = 0;
    std::uint32_t m_left = 0;
    std::optional<uint_decoder> m_length;
};

class object_decoder::internal_string final : public stream_bytes_body<string_pusher, json::string> {
    using stream_bytes_body::stream_bytes_body;
};
class object_decoder::internal_binary final : public stream_bytes_body<binary_pusher, json::binary> {
    using stream_bytes_body::stream_bytes_body;
};

// The body of "amf3.stream.array": complete values, ended by a zero byte where the next marker would
// stand.
class object_decoder::internal_array final : public object_decoder::internal_base {
  public:
    internal_array(dec_history& st, std::size_t depth) : m_state(st), m_depth(depth) { m_pusher.emplace(); }

    value_pusher pusher() const override { return pusher_of(m_pusher); }

    void push_input(object_decoder& owner, decoder_input_type& in) override {
        while (!at_end(in)) {
            if (m_element) {
                m_element->push_input(in);
                if (!in.data) return;
                element_done();
                continue;
            }
            if (!step(owner, in)) return;
        }
        in.data = nullptr;
    }

  private:
    [[gnu::noinline]] void element_done() {
        m_weight += m_element->weight();
        if (m_state.store_objects) m_elements.push_back(m_element->take_complete_value());
        m_element.reset();
    }
    [[gnu::noinline]] bool step(object_decoder& owner, decoder_input_type& in) {
        if (peek(in) == 0x00) {
            ++in.pos;
            owner.finish(m_state.store_objects ? json::value(m_elements) : json::value(), m_weight);
            m_elements = json::array();
            guarded(m_state, [&] { (*m_pusher)(); });
            return false;
        }
        m_element.emplace(m_state, m_depth + 1,
                          [this](value_pusher const& v) { guarded(m_state, [&] { (*m_pusher)(v); }); });
        return true;
    }

    dec_history& m_state;
    std::size_t m_depth;
    std::optional<array_pusher> m_pusher;
    json::array m_elements;
    std::optional<value_decoder> m_element;
    std::uint64_t m_weight = 1;
};

void object_decoder::push_input(decoder_input_type& in) {
    assert_not_complete(m_complete);
    if (!in.data) fail("object decoder failed (unexpected end of stream)");
    if (!m_internal && !start(in)) return;
    m_internal->push_input(*this, in);
}

// Reads the traits and chooses the body reader; true when the body follows.
bool object_decoder::start(decoder_input_type& in) {
    if (at_end(in)) {
        in.data = nullptr;
        return false;
    }
    if (!m_traits.complete()) {
        m_traits.push_input(in);
        if (!in.data) return false;
    }
    if (m_traits.is_reference()) {
        json::value const& v = m_traits.referenced();
        if (m_state.store_objects) m_result = v;
        m_weight = m_traits.referenced_weight();
        m_value = value_pusher(v);
        m_complete = true;
        return false;
    }
    m_index = m_state.objects.size();
    m_state.objects.emplace_back();
    m_state.weights.push_back(0);
    auto const& traits = m_traits.traits();
    if (traits->m_type == externalizable_type) {
        APPLOG(applog::log_level::debug) << "amf3 externalizable object: " << traits->m_class_name;
        if (traits->m_class_name == stream_string_class())
            m_internal = std::make_unique<internal_string>(m_state);
        else if (traits->m_class_name == stream_binary_class())
            m_internal = std::make_unique<internal_binary>(m_state);
        else if (traits->m_class_name == stream_array_class())
            m_internal = std::make_unique<internal_array>(m_state, m_depth);
        else
            fail("unrecognized externalizable object");
    } else {
        m_internal = std::make_unique<internal_object>(m_state, traits, m_depth);
    }
    m_value = m_internal->pusher();
    return true;
}

// ---- top level ----

class top_level_value_decoder {
  public:
    top_level_value_decoder(value_callback cb, bool store_objects) : m_root(m_state, 1, std::move(cb)) {
        m_state.store_objects = store_objects;
        m_state.strings.reserve(16);
        m_state.objects.reserve(8);
        m_state.weights.reserve(8);
    }

    void push_input(decoder_input_type& in) {
        if (m_root.complete()) APPLOG_ASSERT(!"push_input called on complete stream");
        if (in.data) m_state.bytes_in += left(in);
        m_state.in_place_failed = false;
        m_root.push_input(in);
    }

  private:
    dec_history m_state;
    value_decoder m_root;
};

struct push_input_fn_obj {
    std::shared_ptr<top_level_value_decoder> decoder;
    void operator()(decoder_input_type& in) const { decoder->push_input(in); }
};

} // namespace

push_input_fn push_decode_amf3(std::function<void(value_pusher const&)> callback, bool store_objects) {
    return push_input_fn_obj{std::make_shared<top_level_value_decoder>(std::move(callback), store_objects)};
}

// The whole buffer is one chunk. An array or object that it holds whole is read in place straight from
// the binary's bytes, as the decoder would read it from the chunk; anything else goes to the decoder.
value decode_amf3(binary const& b) {
    if (b.size() && (b[0] == 0x09 || b[0] == 0x0a)) {
        dec_history st;
        st.store_objects = true;
        st.bytes_in = b.size();
        in_place_reader reader(st, b.chars(), b.chars() + b.size(), true);
        json::value v;
        std::uint64_t weight = 0;
        char const* next = nullptr;
        if (reader.read(1, v, weight, next)) return v;
    }
    std::string bytes = b.str();
    std::optional<value_pusher> result;
    push_input_fn decoder = push_decode_amf3([&](value_pusher const& v) { result = v; }, true);
    decoder_input_type in(bytes);
    decoder(in);
    if (!in.data) {
        APPLOG(applog::log_level::debug) << "decode_amf3: sending end-of-stream";
        decoder_input_type end;
        decoder(end);
    }
    return result->to_value();
}

// The value at the front is read in place as the decoder reads a value that its chunk holds whole, with
// the decoder's depth, tables and reference budget (counted on the bytes at hand, as for a chunk).
bool decode_amf3_front(char const* data, std::size_t size, bool store_objects, value& out,
                       std::size_t& used) {
    dec_history st;
    st.store_objects = store_objects;
    st.bytes_in = size;
    in_place_reader reader(st, data, data + size, true);
    std::uint64_t weight = 0;
    char const* next = nullptr;
    if (!reader.read(1, out, weight, next)) return false;
    used = static_cast<std::size_t>(next - data);
    return true;
}

} // namespace json
