// Digests, random bytes, text encodings and fragment encryption.

#include "comm/ssl.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace comm::ssl {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char base32_alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::size_t md5_size = 16;
constexpr std::size_t aes_key_size = 16;
constexpr std::size_t aes_block_size = 16;
// Room an encryption reserves beyond the plaintext (the padding needs at most one block).
constexpr std::size_t encrypt_slack = 64;

// Hashes text in one step and returns the raw digest bytes, not printable text. The length is
// passed along because a digest may contain zero bytes. A failed hash gives an empty string rather
// than an exception.
std::string digest(EVP_MD const* md, std::string const& text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), out, &n, md, nullptr) != 1) n = 0;
    return std::string(reinterpret_cast<char const*>(out), n);
}

// Accepts both letter cases and throws on other characters, which is how hex_to_bin rejects bad
// input.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("invalid hex character");
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Narrows the half-open range from b to e at both ends. If drop matches every character the two
// meet and the result is empty.
template <class Drop> std::string trim(std::string const& s, Drop drop) {
    std::size_t b = 0, e = s.size();
    while (b < e && drop(s[b]))
        ++b;
    while (e > b && drop(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

struct cipher_ctx_deleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

enum class direction { encrypt, decrypt };

// Runs AES-128 in CBC mode with OpenSSL's default padding, in either direction. The key must be 16
// bytes; a given iv must be 16 bytes too, and a missing one is replaced by a block of zeros.
// Failures in OpenSSL are logged and thrown as std::runtime_error.
stdx::binary run_cipher(direction dir, void const* data, std::size_t length, stdx::binary const& key,
                        boost::optional<stdx::binary> const& iv) {
    bool const enc = dir == direction::encrypt;
    char const* const prefix = enc ? "encrypt_fragment: " : "decrypt_fragment: ";
    char const* const update_text = enc ? "EVP_EncryptUpdate failed" : "EVP_DecryptUpdate failed";
    char const* const final_text = enc ? "EVP_EncryptFinal failed" : "EVP_DecryptFinal failed";
    APPLOG_ASSERT(key.size() == aes_key_size);
    APPLOG_ASSERT(!iv || iv->size() == aes_block_size);
    unsigned char const zero_iv[aes_block_size] = {};
    unsigned char const* const vector = iv ? iv->data() : zero_iv;

    std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_deleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), vector, enc ? 1 : 0) != 1) {
        APPLOG(applog::log_level::error) << prefix << update_text;
        throw std::runtime_error(update_text);
    }
    // OpenSSL may write up to a block beyond the input in one update step, so decryption gets that room
    // too; the result is cut to what was written.
    std::string out(enc ? length + encrypt_slack : length + aes_block_size, '\0');
    auto* const o = reinterpret_cast<unsigned char*>(out.data());
    int n1 = 0;
    if (EVP_CipherUpdate(ctx.get(), o, &n1, static_cast<unsigned char const*>(data),
                         static_cast<int>(length)) != 1) {
        APPLOG(applog::log_level::error) << prefix << update_text;
        throw std::runtime_error(update_text);
    }
    int n2 = 0;
    // The final step writes behind the n1 bytes already there. Encrypting 20 bytes gives n1 = 16
    // and n2 = 16; decrypting those 32 gives 16 and 4, as the last block is held back until its
    // padding is checked. Decryption fails here when the input is not a multiple of 16 bytes or
    // the padding is malformed.
    if (EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
        APPLOG(applog::log_level::error) << prefix << final_text;
        throw std::runtime_error(final_text);
    }
    out.resize(static_cast<std::size_t>(n1 + n2));
    return stdx::binary(std::move(out));
}

} // namespace

stdx::binary random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // An empty request returns before the generator is asked, so it cannot fail.
    if (n == 0) return stdx::binary(std::move(out));
    int const r = RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
    if (r != 1) {
        APPLOG(applog::log_level::warning) << "ssl: rand_pseudo_bytes for size " << n << " returned " << r;
        throw std::runtime_error("random generator failed");
    }
    return stdx::binary(std::move(out));
}

std::string hex_encode(void const* bytes, std::size_t length) {
    std::string out;
    out.reserve(length * 2);
    // The bytes must be unsigned: the shift then gives an index from 0 to 15, and 0xaf becomes
    // "af".
    auto const* p = static_cast<unsigned char const*>(bytes);
    for (std::size_t i = 0; i < length; ++i) {
        out += hex_digits[p[i] >> 4];
        out += hex_digits[p[i] & 0x0f];
    }
    return out;
}

std::string bin_to_hex(stdx::binary const& bytes) {
    return hex_encode(bytes.data(), bytes.size());
}

stdx::binary hex_to_bin(std::string const& text) {
    std::string out;
    out.reserve(text.size() / 2 + 1);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int const high = hex_value(text[i]);
        // An odd length shows up when the last digit has no partner, and throws the same error as
        // a bad digit. For a complete pair such as "4F" the byte is 4 * 16 + 15 = 79.
        if (i + 1 >= text.size()) throw std::runtime_error("invalid hex character");
        out += static_cast<char>(high * 16 + hex_value(text[i + 1]));
    }
    return stdx::binary(std::move(out));
}

std::string sha1_to_hex(std::string const& text) {
    std::string const d = digest(EVP_sha1(), text);
    return hex_encode(d.data(), d.size());
}

stdx::binary md5_to_bin(std::string const& text) {
    return stdx::binary(digest(EVP_md5(), text));
}

std::string md5_to_base64(std::string const& text) {
    std::string const d = digest(EVP_md5(), text);
    // 16 digest bytes take 4 * 6 = 24 characters; the extra byte holds the terminating zero that
    // EVP_EncodeBlock writes but does not count.
    unsigned char out[4 * ((md5_size + 2) / 3) + 1];
    int const n =
        EVP_EncodeBlock(out, reinterpret_cast<unsigned char const*>(d.data()), static_cast<int>(d.size()));
    return std::string(reinterpret_cast<char const*>(out), n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string bin_to_base32(stdx::binary const& bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    std::uint32_t acc = 0;
    int n = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (n <= 4) {
            acc = (acc << 8) + bytes[i];
            n += 8;
        }
        n -= 5;
        out += base32_alphabet[(acc >> n) & 31];
    }
    if (n > 0) {
        while (n > 5) {
            n -= 5;
            out += base32_alphabet[(acc >> n) & 31];
        }
        if (n <= 4) {
            acc <<= 8;
            n += 8;
        }
        out += base32_alphabet[(acc >> (n - 5)) & 31];
    }
    return out;
}

// Extracts a lower-case address from loose text, split at the last @. Characters that are not
// accepted turn into spaces, then the last word before the @ and the first word after it are kept:
// "Joe <Al.B" becomes "al.b" and "Host.Test>" becomes "host.test". Without an @, or with either
// side blank, the result is empty.
std::string normalize_email(std::string const& text) {
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::size_t const at = lower.rfind('@');
    if (at == std::string::npos) return std::string();
    std::string local = lower.substr(0, at);
    std::string domain = lower.substr(at + 1);

    static constexpr std::string_view local_specials = "!#$%&'*+-./=?^_`{|}~";
    for (char& c : local)
        if (!is_alnum(c) && local_specials.find(c) == std::string_view::npos) c = ' ';
    // Trimming first ensures that the word after the last space is not empty.
    local = trim(local, is_space);
    if (local.empty()) return std::string();
    if (std::size_t const sp = local.rfind(' '); sp != std::string::npos) local = local.substr(sp + 1);

    for (char& c : domain)
        if (!is_alnum(c) && c != '-' && c != '.') c = ' ';
    // Dashes and dots go as well, so the full stop that ends a sentence does not stay in the
    // domain.
    domain = trim(domain, [](char c) { return c == ' ' || c == '-' || c == '.'; });
    if (domain.empty()) return std::string();
    if (std::size_t const sp = domain.find(' '); sp != std::string::npos) domain = domain.substr(0, sp);
    return local + "@" + domain;
}

// The result is the next multiple of 16 above length: 16 input bytes give 32, because even full
// blocks get padding.
stdx::binary encrypt_fragment(void const* data, std::size_t length, stdx::binary const& key,
                              boost::optional<stdx::binary> const& iv) {
    return run_cipher(direction::encrypt, data, length, key, iv);
}

stdx::binary decrypt_fragment(void const* data, std::size_t length, stdx::binary const& key,
                              boost::optional<stdx::binary> const& iv) {
    return run_cipher(direction::decrypt, data, length, key, iv);
}

} // namespace comm::ssl
