#pragma once

// Writers and reference bookkeeping shared by the AMF3 pull and push encoders.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace json::detail {

// Appends the U29 of i in 1 to 4 bytes (the fourth byte carries 8 bits). Values from 2^29 to
// 0x3fffffff give the bytes of their low 29 bits; 0x40000000 or more fails the assertion.
void encode_unsigned(std::string& dest, std::uint32_t i);

// Appends the double marker and the 8 bytes of d, most significant first.
void encode_double(std::string& dest, double d);

// Appends an integer: the integer marker for -2^28 .. 2^28 - 1, otherwise the nearest double.
void encode_integer(std::string& dest, long long v);

struct string_hash {
    std::size_t operator()(json::string const& s) const noexcept {
        return std::hash<std::string_view>()(std::string_view(s.data(), s.size()));
    }
};

// Object keys with their string-table index. Most streams carry a handful of keys, which a short list
// finds faster than a hash table; past that the keys move into one.
class key_table {
  public:
    std::optional<std::uint32_t> find(json::string const& key) const {
        if (m_map.empty()) {
            for (auto const& e : m_small)
                if (e.first.size() == key.size() && e.first == key) return e.second;
            return std::nullopt;
        }
        auto it = m_map.find(key);
        if (it == m_map.end()) return std::nullopt;
        return it->second;
    }
    void insert(json::string const& key, std::uint32_t index) {
        if (m_map.empty()) {
            if (m_small.size() < 24) {
                m_small.emplace_back(key, index);
                return;
            }
            m_map.reserve(128);
            for (auto& e : m_small)
                m_map.emplace(std::move(e.first), e.second);
            m_small.clear();
        }
        m_map.emplace(key, index);
    }

  private:
    std::vector<std::pair<json::string, std::uint32_t>> m_small;
    std::unordered_map<json::string, std::uint32_t, string_hash> m_map;
};

// What an encoder has written into one stream, so that its references match the reader's tables.
struct enc_history {
    // Object keys written inline, with their string-table index.
    key_table m_strings;
    // Non-empty strings written inline so far: the index a reader gives the next one.
    std::uint32_t m_string_count = 0;
    // The anonymous dynamic traits were written, with this traits-table index.
    bool m_traits_written = false;
    std::uint32_t m_traits_index = 0;
    // Inline traits records written so far (stream-extension headers included).
    std::uint32_t m_traits_count = 0;
    // String-table index of each stream class name once written inline.
    std::optional<std::uint32_t> m_string_class_ref, m_binary_class_ref, m_array_class_ref;

    // Appends an object's traits: the anonymous dynamic traits inline the first time, then a traits
    // reference to them.
    void write_object_traits(std::string& dest);
    // Appends the header of a key (a string reference, or the inline length); returns true when the key
    // bytes must follow. The key must be non-empty and shorter than 2^28 bytes.
    bool write_key_header(std::string& dest, json::string const& key);
};

} // namespace json::detail
