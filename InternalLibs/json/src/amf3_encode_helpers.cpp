/*
 * Appends AMF3 primitives to a caller's string: variable-length integers, doubles, object traits
 * and key headers. Repeated keys go out as references: the encoding history asks an
 * open-addressing hash table for the key, and the table answers with the string index stored when
 * the key first appeared. The table keeps slots for probing, entries in insertion order and the
 * key bytes, each growing on its own. Insertion order is what lets a rollback drop the newest keys
 * and return to an earlier mark.
 */
#include "amf3_encode_helpers.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "applog/assert.hpp"

namespace json::detail {

json::string const& stream_string_class() {
    static json::string const s("amf3.stream.string");
    return s;
}
json::string const& stream_binary_class() {
    static json::string const s("amf3.stream.binary");
    return s;
}
json::string const& stream_array_class() {
    static json::string const s("amf3.stream.array");
    return s;
}

// Seven-bit groups, highest first, with the top bit set on every byte but the last: 300 becomes
// 0x82 0x2c.
void encode_unsigned(std::string& dest, std::uint32_t i) {
    if (i <= 0x7f) {
        dest.push_back(static_cast<char>(i));
    } else if (i <= 0x3fff) {
        char const b[2] = {static_cast<char>(0x80 | (i >> 7)), static_cast<char>(i & 0x7f)};
        dest.append(b, 2);
    } else if (i <= 0x1fffff) {
        char const b[3] = {static_cast<char>(0x80 | (i >> 14)), static_cast<char>(0x80 | ((i >> 7) & 0x7f)),
                           static_cast<char>(i & 0x7f)};
        dest.append(b, 3);
    } else {
        APPLOG_ASSERT(i < 0x40000000);
        // The fourth byte carries eight bits, so 29 bits survive. Bit 29, which encode_integer
        // leaves set for negative numbers, lands on the marker bit that is set anyway.
        char const b[4] = {static_cast<char>(0x80 | ((i >> 22) & 0xff)),
                           static_cast<char>(0x80 | ((i >> 15) & 0x7f)),
                           static_cast<char>(0x80 | ((i >> 8) & 0x7f)), static_cast<char>(i & 0xff)};
        dest.append(b, 4);
    }
}

void encode_double(std::string& dest, double d) {
    std::uint64_t const bits = std::bit_cast<std::uint64_t>(d);
    char b[9];
    b[0] = 0x05;
    // Shifting the bits out puts the highest byte first whatever the host's byte order.
    for (int k = 0; k < 8; ++k)
        b[1 + k] = static_cast<char>(bits >> (56 - 8 * k));
    dest.append(b, 9);
}

// Integers of 29 signed bits keep the integer marker; anything wider goes out as a double. -1 is
// masked to 0x3fffffff and written as four 0xff bytes.
void encode_integer(std::string& dest, long long v) {
    if (v >= -(1LL << 28) && v <= (1LL << 28) - 1) {
        dest.push_back(0x04);
        encode_unsigned(dest, static_cast<std::uint32_t>(v) & 0x3fffffff);
    } else {
        encode_double(dest, static_cast<double>(v));
    }
}

std::uint64_t key_hash(char const* p, std::size_t n) noexcept {
    auto load64 = [](char const* q) {
        std::uint64_t v;
        std::memcpy(&v, q, 8);
        return v;
    };
    auto load32 = [](char const* q) {
        std::uint32_t v;
        std::memcpy(&v, q, 4);
        return std::uint64_t(v);
    };
    auto mix = [](std::uint64_t a, std::uint64_t b) {
        unsigned __int128 const m = static_cast<unsigned __int128>(a) * b;
        return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
    };
    constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull,
                            k2 = 0x8ebc6af09c88c6e3ull;
    std::uint64_t a = 0, b = 0, seed = k0 ^ n;
    if (n <= 16) {
        // Short keys, the most of them: one multiplication of all their bytes and the length.
        if (n >= 8) {
            a = load64(p);
            b = load64(p + n - 8);
        } else if (n >= 4) {
            a = load32(p);
            b = load32(p + n - 4);
        } else if (n > 0) {
            // One to three bytes are covered without reading past the end; a single byte is taken
            // three times, and the length in the seed tells such keys apart.
            a = (std::uint64_t(static_cast<unsigned char>(p[0])) << 16) |
                (std::uint64_t(static_cast<unsigned char>(p[n >> 1])) << 8) |
                static_cast<unsigned char>(p[n - 1]);
        }
        return mix(a ^ k1, b ^ seed ^ k2);
    } else {
        std::size_t i = 0;
        // The strict bound leaves the last 16 bytes to the loads below, which may overlap the
        // final block: for n = 40 the loop takes bytes 0 to 31 and the tail 24 to 39.
        for (; i + 16 < n; i += 16)
            seed = mix(load64(p + i) ^ k1, load64(p + i + 8) ^ seed);
        a = load64(p + n - 16);
        b = load64(p + n - 8);
    }
    return mix(k1 ^ n, mix(a ^ k1, b ^ seed) ^ k2);
}

namespace {

// Whether the n bytes at a and b are equal; keys are mostly short enough for two overlapping loads.
inline bool same_bytes(char const* a, char const* b, std::size_t n) noexcept {
    // The two loads overlap below 16 bytes: for n = 10 they cover bytes 0 to 7 and 2 to 9.
    if (n >= 8 && n <= 16) {
        std::uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 8);
        std::memcpy(&b0, b, 8);
        std::memcpy(&a1, a + n - 8, 8);
        std::memcpy(&b1, b + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n >= 4 && n < 8) {
        std::uint32_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 4);
        std::memcpy(&b0, b, 4);
        std::memcpy(&a1, a + n - 4, 4);
        std::memcpy(&b1, b + n - 4, 4);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n < 4) {
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    return std::memcmp(a, b, n) == 0;
}

} // namespace

key_table::key_table() noexcept
    : m_slots(m_inline_slots), m_entries(m_inline_entries), m_bytes(m_inline_bytes) {}

// Returns the index stored with an equal key, or adds the key with the given index and returns
// nothing. A slot holds the tag in its upper half and the entry number plus one in its lower half,
// so zero means free even for a zero tag. The tag must be tag_of the key, because rollback
// computes it again to find the slot.
std::optional<std::uint32_t> key_table::find_or_insert(char const* key, std::size_t size, std::uint32_t index,
                                                       std::uint32_t key_tag) {
    std::uint64_t const tag = key_tag;
    std::size_t i = static_cast<std::size_t>(tag) & m_mask;
    for (;; i = (i + 1) & m_mask) {
        std::uint64_t const s = m_slots[i];
        if (s == 0) break;
        if ((s >> 32) != tag) continue;
        entry const& e = m_entries[static_cast<std::uint32_t>(s) - 1];
        if (e.size == size && same_bytes(m_bytes + e.offset, key, size)) return e.index;
    }
    // Room for one more at no more than three quarters full.
    if ((m_count + 1) * 4 > (m_mask + 1) * 3) {
        // Keeping a quarter of the slots free guarantees that every probe ends. With 16 slots the
        // 13th key triggers growth (52 > 48), and its free slot must then be sought again under
        // the new mask.
        grow_slots();
        for (i = static_cast<std::size_t>(tag) & m_mask; m_slots[i] != 0; i = (i + 1) & m_mask) {
        }
    }
    // All growth comes before the key is recorded, so an allocation that throws leaves the stored
    // keys as they were.
    if (m_count == m_entries_capacity) grow_entries();
    if (size > m_bytes_capacity - m_bytes_size) grow_bytes(size);
    std::memcpy(m_bytes + m_bytes_size, key, size);
    m_entries[m_count] = entry{m_bytes_size, static_cast<std::uint32_t>(size), index};
    m_bytes_size += size;
    ++m_count;
    m_slots[i] = (tag << 32) | m_count;
    return std::nullopt;
}

void key_table::rollback(mark_type const& m) noexcept {
    if (m.count >= m_count) return;
    // An unchanged slot count means the later keys were added by plain probing, so clearing them
    // in reverse restores the earlier slots. Growth moves keys in slot order instead, where a
    // later key may sit on an older one's probe path; clearing it would cut the older one off.
    if (m.slots == m_mask + 1) {
        // The keys added last, newest first: no older key's probe passes over their slots.
        for (std::size_t e = m_count; e-- > m.count;) {
            entry const& k = m_entries[e];
            std::size_t i = tag_of(m_bytes + k.offset, k.size) & m_mask;
            while (static_cast<std::uint32_t>(m_slots[i]) != e + 1)
                i = (i + 1) & m_mask;
            m_slots[i] = 0;
        }
    } else {
        // The table grew since: the keys kept go into it again in their order.
        std::fill(m_slots, m_slots + m_mask + 1, std::uint64_t(0));
        for (std::size_t e = 0; e < m.count; ++e) {
            entry const& k = m_entries[e];
            std::uint64_t const tag = tag_of(m_bytes + k.offset, k.size);
            std::size_t i = static_cast<std::size_t>(tag) & m_mask;
            while (m_slots[i] != 0)
                i = (i + 1) & m_mask;
            m_slots[i] = (tag << 32) | (e + 1);
        }
    }
    m_count = m.count;
    m_bytes_size = m.bytes;
}

void key_table::grow_slots() {
    std::size_t const n = (m_mask + 1) * 2;
    auto slots = std::make_unique<std::uint64_t[]>(n); // zeroed: all free
    std::size_t const mask = n - 1;
    for (std::size_t k = 0; k <= m_mask; ++k) {
        std::uint64_t const s = m_slots[k];
        if (s == 0) continue;
        // The tag in the slot is enough to place it again, without touching the key's bytes.
        std::size_t i = static_cast<std::size_t>(s >> 32) & mask;
        while (slots[i] != 0)
            i = (i + 1) & mask;
        slots[i] = s;
    }
    // This frees any earlier heap table, so it must follow the copying loop.
    m_heap_slots = std::move(slots);
    m_slots = m_heap_slots.get();
    m_mask = mask;
}

void key_table::grow_entries() {
    std::size_t const n = m_entries_capacity * 2;
    auto entries = std::make_unique_for_overwrite<entry[]>(n);
    std::memcpy(entries.get(), m_entries, m_count * sizeof(entry));
    m_heap_entries = std::move(entries);
    m_entries = m_heap_entries.get();
    m_entries_capacity = n;
}

void key_table::grow_bytes(std::size_t need) {
    // Doubling may not be enough for a long key: capacity 100 with 90 used and 500 needed gives
    // 590. Entries hold offsets, not pointers, so they stay valid when the bytes move.
    std::size_t const n = std::max(m_bytes_capacity * 2, m_bytes_size + need);
    auto bytes = std::make_unique_for_overwrite<char[]>(n);
    std::memcpy(bytes.get(), m_bytes, m_bytes_size);
    m_heap_bytes = std::move(bytes);
    m_bytes = m_heap_bytes.get();
    m_bytes_capacity = n;
}

void enc_history::write_object_traits(std::string& dest) {
    if (m_traits_written) {
        // A stream-extension header written before the first object took traits index 0; the
        // reference must name the anonymous traits wherever they were numbered.
        encode_unsigned(dest, (m_traits_index << 2) | 1);
        return;
    }
    // The first object spells out its traits, with an empty class name; later ones refer to them
    // by index, so index 0 gives the single byte 0x01.
    dest.push_back(0x0b);
    dest.push_back(0x01);
    m_traits_written = true;
    m_traits_index = m_traits_count++;
}

// True means the caller must append the key's bytes next; false means a reference was written and
// nothing may follow it. Indices count all non-empty strings sent, values included, so whoever
// writes a string value must raise the count too. With two strings sent, a new four-byte key gets
// index 2 and header 9, and its repeat is written as 4.
bool enc_history::write_key_header(std::string& dest, json::string const& key, std::uint32_t tag) {
    if (auto index = m_strings.find_or_insert(key.data(), key.size(), m_string_count, tag)) {
        encode_unsigned(dest, *index << 1);
        return false;
    }
    ++m_string_count;
    encode_unsigned(dest, static_cast<std::uint32_t>(key.size()) * 2 + 1);
    return true;
}

} // namespace json::detail
