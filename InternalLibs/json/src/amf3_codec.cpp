// The whole-value AMF3 entry points and the decoder that tells JSON text from AMF3.

#include <memory>
#include <optional>
#include <string>

#include "amf3_encode_helpers.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "json/amf3.hpp"
#include "json/json_decoder.hpp"
// The stream machinery is visible only where the compiler inlines it; an unoptimised build calls the
// instances that pusher.cpp and puller.cpp make.
#ifdef __OPTIMIZE__
#include "puller_impl.hpp"
#endif

namespace json {

namespace {

// Writes a whole value directly, byte for byte as the pull encoder writes it.
class whole_writer {
  public:
    explicit whole_writer(std::string& out) : m_out(out) {}

    void write(value const& v) {
        switch (v.kind()) {
        case kind::null:
            m_out.push_back(0x01);
            break;
        case kind::boolean:
            m_out.push_back(v.get<bool>() ? 0x03 : 0x02);
            break;
        case kind::integer:
            detail::encode_integer(m_out, v.get<long long>());
            break;
        case kind::real:
            detail::encode_double(m_out, v.get<double>());
            break;
        case kind::string: {
            string const& s = v.get<string>();
            APPLOG_ASSERT(s.size() < (1u << 28));
            m_out.push_back(0x06);
            detail::encode_unsigned(m_out, static_cast<std::uint32_t>(s.size() * 2 + 1));
            if (s.size()) ++m_history.m_string_count;
            m_out.append(s.data(), s.size());
            break;
        }
        case kind::binary: {
            binary const& b = v.get<binary>();
            APPLOG_ASSERT(b.size() < (1u << 28));
            APPLOG(applog::log_level::debug) << "amf3_pull_binary: sending binary of length " << b.size();
            m_out.push_back(0x0c);
            detail::encode_unsigned(m_out, static_cast<std::uint32_t>(b.size() * 2 + 1));
            m_out.append(b.chars(), b.size());
            break;
        }
        case kind::array: {
            array const& a = v.get<array>();
            APPLOG_ASSERT(a.size() < (1u << 28));
            m_out.push_back(0x09);
            detail::encode_unsigned(m_out, static_cast<std::uint32_t>(a.size() * 2 + 1));
            m_out.push_back(0x01);
            for (auto const& e : a)
                write(e);
            break;
        }
        case kind::object: {
            object const& o = v.get<object>();
            write_object(o.begin(), o.end());
            break;
        }
        }
    }

    // An object whose members come in the order of [first, last).
    template <class It> void write_object(It first, It last) {
        m_out.push_back(0x0a);
        m_history.write_object_traits(m_out);
        // The keys of the first members are looked up in one go, so that their slots of a large
        // key table load together rather than one after the other.
        std::uint32_t tags[prefetched_keys];
        std::size_t n = 0;
        for (auto it = first; it != last && n < prefetched_keys; ++it, ++n) {
            string const& key = member_key(*it);
            tags[n] = detail::key_table::tag_of(key.data(), key.size());
            m_history.m_strings.prefetch(tags[n]);
        }
        std::size_t i = 0;
        for (auto it = first; it != last; ++it) {
            string const& key = member_key(*it);
            JSON_AMF3_ASSERT(!key.empty() && key.size() < (1 << 28),
                             "!val->first.empty() && val->first.size() < (1<<28)");
            std::uint32_t const tag = i < n ? tags[i] : detail::key_table::tag_of(key.data(), key.size());
            ++i;
            if (m_history.write_key_header(m_out, key, tag)) m_out.append(key.data(), key.size());
            write(member_value(*it));
        }
        m_out.push_back(0x01);
    }

  private:
    template <class Pair> static string const& member_key(Pair const& m) { return m.first; }
    template <class Pair> static value const& member_value(Pair const& m) { return m.second; }
    static string const& member_key(amf3_member const& m) { return m.key; }
    static value const& member_value(amf3_member const& m) { return m.value; }

    static constexpr std::size_t prefetched_keys = 8;

    std::string& m_out;
    detail::enc_history m_history;
};

} // namespace

// The bytes are those that pulling json::pull_encode_amf3 (buffer 8192, copy threshold 512, no chunks)
// to its end and joining the pieces gives; writing them into one buffer directly saves the pullers.
binary encode_amf3(value const& v) {
    std::string out;
    out.reserve(256);
    whole_writer(out).write(v);
    return binary(std::move(out));
}

void encode_amf3_object(std::string& out, std::initializer_list<amf3_member> members) {
    whole_writer(out).write_object(members.begin(), members.end());
}

value decode(binary const& b) {
    if (b.size() && b[0] >= 32) return decode_json(b.chars(), b.size());
    return decode_amf3(b);
}

} // namespace json
