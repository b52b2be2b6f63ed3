#include "json/amf3_encode_helpers.hpp"

#include <bit>
#include <cstring>

#include "applog/assert.hpp"

namespace json::detail {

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
    for (int k = 0; k < 8; ++k)
        b[1 + k] = static_cast<char>(bits >> (56 - 8 * k));
    dest.append(b, 9);
}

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
        if (n >= 8) {
            a = load64(p);
            b = load64(p + n - 8);
        } else if (n >= 4) {
            a = load32(p);
            b = load32(p + n - 4);
        } else if (n > 0) {
            a = (std::uint64_t(static_cast<unsigned char>(p[0])) << 16) |
                (std::uint64_t(static_cast<unsigned char>(p[n >> 1])) << 8) |
                static_cast<unsigned char>(p[n - 1]);
        }
    } else {
        std::size_t i = 0;
        for (; i + 16 < n; i += 16)
            seed = mix(load64(p + i) ^ k1, load64(p + i + 8) ^ seed);
        a = load64(p + n - 16);
        b = load64(p + n - 8);
    }
    return mix(k1 ^ n, mix(a ^ k1, b ^ seed) ^ k2);
}

std::optional<std::uint32_t> key_table::find(json::string const& key) const noexcept {
    if (m_slots.empty()) {
        for (std::size_t i = 0; i < m_small_count; ++i)
            if (same(m_small[i].key, key)) return m_small[i].index;
        return std::nullopt;
    }
    std::uint64_t const h = key_hash(key.data(), key.size());
    std::size_t const mask = m_slots.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
        slot const& s = m_slots[i];
        if (s.key.empty()) return std::nullopt;
        if (s.hash == h && same(s.key, key)) return s.index;
    }
}

std::optional<std::uint32_t> key_table::find_or_insert(json::string const& key, std::uint32_t index) {
    if (m_slots.empty()) {
        for (std::size_t i = 0; i < m_small_count; ++i)
            if (same(m_small[i].key, key)) return m_small[i].index;
        if (m_small_count < small_size) {
            m_small[m_small_count].key = key;
            m_small[m_small_count].index = index;
            ++m_small_count;
            return std::nullopt;
        }
        grow();
        for (std::size_t i = 0; i < m_small_count; ++i) {
            insert_hashed(m_small[i].key, key_hash(m_small[i].key.data(), m_small[i].key.size()),
                          m_small[i].index);
            m_small[i].key = json::string();
        }
        m_small_count = 0;
    }
    std::uint64_t const h = key_hash(key.data(), key.size());
    std::size_t const mask = m_slots.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
        slot const& s = m_slots[i];
        if (s.key.empty()) break;
        if (s.hash == h && same(s.key, key)) return s.index;
    }
    insert_hashed(key, h, index);
    return std::nullopt;
}

void key_table::insert_hashed(json::string const& key, std::uint64_t hash, std::uint32_t index) {
    if ((m_count + 1) * 4 > m_slots.size() * 3) grow();
    std::size_t const mask = m_slots.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (!m_slots[i].key.empty())
        i = (i + 1) & mask;
    m_slots[i].key = key;
    m_slots[i].hash = hash;
    m_slots[i].index = index;
    ++m_count;
}

void key_table::grow() {
    std::vector<slot> old = std::move(m_slots);
    m_slots = std::vector<slot>(old.empty() ? 64 : old.size() * 2);
    std::size_t const mask = m_slots.size() - 1;
    for (auto& s : old) {
        if (s.key.empty()) continue;
        std::size_t i = static_cast<std::size_t>(s.hash) & mask;
        while (!m_slots[i].key.empty())
            i = (i + 1) & mask;
        m_slots[i] = std::move(s);
    }
}

void enc_history::write_object_traits(std::string& dest) {
    if (m_traits_written) {
        // A stream-extension header written before the first object took traits index 0; the
        // reference must name the anonymous traits wherever they were numbered.
        encode_unsigned(dest, (m_traits_index << 2) | 1);
        return;
    }
    dest.push_back(0x0b);
    dest.push_back(0x01);
    m_traits_written = true;
    m_traits_index = m_traits_count++;
}

bool enc_history::write_key_header(std::string& dest, json::string const& key) {
    if (auto index = m_strings.find_or_insert(key, m_string_count)) {
        encode_unsigned(dest, *index << 1);
        return false;
    }
    ++m_string_count;
    encode_unsigned(dest, static_cast<std::uint32_t>(key.size()) * 2 + 1);
    return true;
}

} // namespace json::detail
