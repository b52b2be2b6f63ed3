#pragma once

// The Tiger hash (the first published definition: pad byte 0x01) and its text forms. The digest's 24
// bytes are the final words a, b, c, each most significant byte first, the order of the authors'
// printed test values; every text form and every stored or transmitted hash uses it. The Base64 text of
// a photo file's digest is the file's identity in the library.
//
//     tiger_ctx ctx;
//     tiger_init(ctx);
//     tiger_update(ctx, data, size);
//     std::string id = tiger_base64(tiger_final(ctx));

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t TIGER_DIGEST_SIZE = 24;

// The running state of one digest; a plain value owned by its caller.
struct tiger_ctx {
    std::uint64_t a = 0, b = 0, c = 0;
    alignas(8) unsigned char buffer[64] = {};
    // All bytes fed so far, modulo 2 to the 64th.
    std::uint64_t count = 0;
};

// A finished digest: exactly TIGER_DIGEST_SIZE bytes (std::invalid_argument otherwise).
class tiger_hash {
  public:
    tiger_hash(void const* data, std::size_t length);
    explicit tiger_hash(std::string bytes);

    std::string const& bytes() const noexcept { return bytes_; }
    unsigned char const* data() const noexcept {
        return reinterpret_cast<unsigned char const*>(bytes_.data());
    }

  private:
    std::string bytes_;
};

void tiger_init(tiger_ctx& ctx);
// Feeds bytes; the digest depends only on the concatenation of all pieces.
void tiger_update(tiger_ctx& ctx, void const* data, std::uint32_t length);
void tiger_update(tiger_ctx& ctx, std::string const& bytes);
// Completes the message; the context is spent afterwards.
tiger_hash tiger_final(tiger_ctx& ctx);
// One-shot digest of a buffer into 24 bytes at `out`.
void tiger_digest(unsigned char* out, void const* data, std::uint32_t length);

// 32 characters of the standard alphabet, never a "=".
std::string tiger_base64(tiger_hash const& h);
// 37 characters of "0-9a-z"; within each byte's group the least significant digit comes first.
std::string tiger_base36(tiger_hash const& h);
// 48 upper-case hexadecimal digits of the 24 bytes at `digest`, into `out`.
void tiger_to_hex(unsigned char const* digest, std::string& out);
