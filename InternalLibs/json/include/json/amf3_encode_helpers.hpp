#pragma once

// Writers and reference bookkeeping shared by the AMF3 pull and push encoders.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "applog/assert.hpp"
#include "json/value.hpp"

// An always-on assertion (logged at ERROR and thrown as applog::assertion_failure) that reports the
// given text instead of the checked expression, so that the encoders report the same condition texts
// whichever way the check is written.
#define JSON_AMF3_ASSERT(cond, text)                                                                         \
    (static_cast<bool>(cond) ? static_cast<void>(0)                                                          \
                             : ::applog::assertion_failed(text, __PRETTY_FUNCTION__, __FILE__, __LINE__))

namespace json::detail {

// Appends the U29 of i in 1 to 4 bytes (the fourth byte carries 8 bits). Values from 2^29 to
// 0x3fffffff give the bytes of their low 29 bits; 0x40000000 or more fails the assertion.
void encode_unsigned(std::string& dest, std::uint32_t i);

// Appends the double marker and the 8 bytes of d, most significant first.
void encode_double(std::string& dest, double d);

// Appends an integer: the integer marker for -2^28 .. 2^28 - 1, otherwise the nearest double.
void encode_integer(std::string& dest, long long v);

// A quick hash of a key's bytes (keys are mostly short).
std::uint64_t key_hash(char const* p, std::size_t n) noexcept;

// Object keys with their string-table index. Most streams carry a handful of keys, which a short list
// finds faster than hashing them; past that the keys move into an open-addressing table. A key that
// shares its storage with one already held (as the keys of a decoded document mostly do) is recognised
// without comparing its bytes.
class key_table {
  public:
    key_table() = default;
    key_table(key_table const&) = delete;
    key_table& operator=(key_table const&) = delete;

    std::optional<std::uint32_t> find(json::string const& key) const noexcept;
    // The index of the key when it is in the table; otherwise adds it with index and returns nothing.
    std::optional<std::uint32_t> find_or_insert(json::string const& key, std::uint32_t index);

  private:
    static constexpr std::size_t small_size = 16;

    struct entry {
        json::string key;
        std::uint32_t index = 0;
    };
    struct slot {
        json::string key; // empty: a free slot (keys are never empty)
        std::uint64_t hash = 0;
        std::uint32_t index = 0;
    };
    static bool same(json::string const& a, json::string const& b) noexcept {
        if (a.size() != b.size()) return false;
        return a.data() == b.data() || std::memcmp(a.data(), b.data(), a.size()) == 0;
    }
    void insert_hashed(json::string const& key, std::uint64_t hash, std::uint32_t index);
    void grow();

    entry m_small[small_size];
    std::size_t m_small_count = 0;
    std::vector<slot> m_slots; // in use once the short list is full
    std::size_t m_count = 0;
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
