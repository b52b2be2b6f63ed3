#pragma once

// Writers and reference bookkeeping shared by the AMF3 pull and push encoders.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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

// The class names of the stream extension ("amf3.stream.string", "amf3.stream.binary",
// "amf3.stream.array"), shared by the encoders and the decoder.
json::string const& stream_string_class();
json::string const& stream_binary_class();
json::string const& stream_array_class();

// Appends the U29 of i in 1 to 4 bytes (the fourth byte carries 8 bits). Values from 2^29 to
// 0x3fffffff give the bytes of their low 29 bits; 0x40000000 or more fails the assertion.
void encode_unsigned(std::string& dest, std::uint32_t i);

// Appends the double marker and the 8 bytes of d, most significant first.
void encode_double(std::string& dest, double d);

// Appends an integer: the integer marker for -2^28 .. 2^28 - 1, otherwise the nearest double.
void encode_integer(std::string& dest, long long v);

// A quick hash of a key's bytes (keys are mostly short).
std::uint64_t key_hash(char const* p, std::size_t n) noexcept;

// Object keys with their string-table index: an open-addressing table of 8-byte slots (a tag from
// the key's hash and the entry number), the entries in insertion order and the key bytes copied into
// one arena, so that nothing refers to the caller's strings and no key needs its own allocation. The
// first few dozen keys (most streams carry no more) live inside the table itself.
class key_table {
  public:
    key_table() noexcept;
    key_table(key_table const&) = delete;
    key_table& operator=(key_table const&) = delete;

    // What find_or_insert looks the key up by.
    static std::uint32_t tag_of(char const* key, std::size_t size) noexcept {
        return static_cast<std::uint32_t>(key_hash(key, size) >> 32);
    }
    // Starts loading the slot where a lookup of the tag begins, for a key that comes shortly.
    void prefetch(std::uint32_t tag) const noexcept { __builtin_prefetch(m_slots + (tag & m_mask)); }

    // The index of the key when it is in the table; otherwise adds it with index and returns nothing.
    std::optional<std::uint32_t> find_or_insert(char const* key, std::size_t size, std::uint32_t index) {
        return find_or_insert(key, size, index, tag_of(key, size));
    }
    std::optional<std::uint32_t> find_or_insert(char const* key, std::size_t size, std::uint32_t index,
                                                std::uint32_t tag);

    // The table as it is now, and back to such a state (dropping the keys added since).
    struct mark_type {
        std::size_t count, bytes, slots;
    };
    mark_type mark() const noexcept { return {m_count, m_bytes_size, m_mask + 1}; }
    void rollback(mark_type const& m) noexcept;

  private:
    struct entry {
        std::size_t offset; // of the key bytes in the arena
        std::uint32_t size;
        std::uint32_t index;
    };
    static constexpr std::size_t inline_slots = 16;
    static constexpr std::size_t inline_entries = inline_slots * 3 / 4;
    static constexpr std::size_t inline_bytes = 128;

    void grow_slots();
    void grow_entries();
    void grow_bytes(std::size_t need);

    // 0: a free slot; otherwise the upper half of the key's hash above the entry number + 1. The
    // probe starts at the tag's low bits, so growing never needs the keys again.
    std::uint64_t* m_slots;
    std::size_t m_mask = inline_slots - 1;
    entry* m_entries;
    std::size_t m_count = 0, m_entries_capacity = inline_entries;
    char* m_bytes;
    std::size_t m_bytes_size = 0, m_bytes_capacity = inline_bytes;
    std::unique_ptr<std::uint64_t[]> m_heap_slots;
    std::unique_ptr<entry[]> m_heap_entries;
    std::unique_ptr<char[]> m_heap_bytes;
    std::uint64_t m_inline_slots[inline_slots] = {};
    entry m_inline_entries[inline_entries];
    char m_inline_bytes[inline_bytes];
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

    // What has been written so far, and back to such a state: for a value written on trial.
    struct mark_type {
        key_table::mark_type strings;
        std::uint32_t string_count, traits_index, traits_count;
        bool traits_written;
    };
    mark_type mark() const noexcept {
        return {m_strings.mark(), m_string_count, m_traits_index, m_traits_count, m_traits_written};
    }
    void rollback(mark_type const& m) noexcept {
        m_strings.rollback(m.strings);
        m_string_count = m.string_count;
        m_traits_index = m.traits_index;
        m_traits_count = m.traits_count;
        m_traits_written = m.traits_written;
    }

    // Appends an object's traits: the anonymous dynamic traits inline the first time, then a traits
    // reference to them.
    void write_object_traits(std::string& dest);
    // Appends the header of a key (a string reference, or the inline length); returns true when the key
    // bytes must follow. The key must be non-empty and shorter than 2^28 bytes.
    bool write_key_header(std::string& dest, json::string const& key) {
        return write_key_header(dest, key, key_table::tag_of(key.data(), key.size()));
    }
    // The same with the key's tag (key_table::tag_of) taken earlier.
    bool write_key_header(std::string& dest, json::string const& key, std::uint32_t tag);
};

} // namespace json::detail
