// The cut of photo files into backup fragments and their encryption.

#include "Data/Keys.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/ssl.hpp"
#include "icache/tiger.hpp"
#include "json/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Data::Lib {

using applog::log_level;

namespace {

json::string const frag_plaintext_key(Keys::plaintext);
json::string const frag_plainhash_key(Keys::plainhash);
json::string const frag_ciphertext_key(Keys::ciphertext);
json::string const frag_cipherhash_key(Keys::cipherhash);

// The markers after which a new fragment may begin: SOF0-3, SOF9-11, APP0-15 and COM.
bool frag_marker(unsigned char b) {
    // Other codes do not cut. In particular 0x00 is absent, so the stuffed pair FF 00 inside JPEG
    // scan data never starts a fragment.
    return (b >= 0xC0 && b <= 0xC3) || (b >= 0xC9 && b <= 0xCB) || (b >= 0xE0 && b <= 0xEF) || b == 0xFE;
}

tiger_hash frag_tiger(unsigned char const* data, std::size_t length) {
    tiger_ctx ctx;
    tiger_init(ctx);
    // Fed in pieces: one update takes at most 4 GiB.
    std::size_t constexpr piece = std::size_t(1) << 30;
    while (length > 0) {
        std::size_t const n = std::min(length, piece);
        tiger_update(ctx, data, static_cast<std::uint32_t>(n));
        data += n;
        length -= n;
    }
    return tiger_final(ctx);
}

std::string frag_base64(unsigned char const* data, std::size_t length) {
    std::string out;
    json::detail::base64_encode(out, data, length);
    return out;
}

// The 24 bytes of a hash text, or an empty binary when the text does not give exactly 24.
json::binary frag_hash_bytes(std::string const& text) {
    // Text that cannot be converted ends as an empty binary instead of an exception, so callers
    // have to test the size before taking key and vector from it.
    json::binary b;
    try {
        b = json::value(json::string(text)).to_binary();
    } catch (std::exception const&) {
        return {};
    }
    return b.size() == TIGER_DIGEST_SIZE ? b : json::binary();
}

// Bytes 0 to 15 of the plaintext hash are the key; frag_vector takes the remaining bytes 16 to 23
// and fills up with eight zeros. Whoever decrypts therefore needs the plaintext hash.
json::binary frag_key(json::binary const& h) {
    return json::binary(h.data(), 16);
}

json::binary frag_vector(json::binary const& h) {
    unsigned char iv[16] = {};
    std::copy(h.data() + 16, h.data() + 24, iv);
    return json::binary(iv, sizeof iv);
}

enum class frag_cipher_hash { sha256, tiger };

// Adds ciphertext and its hash to a fragment that must already hold its plaintext. The kind
// selects only the hash of the ciphertext; key and vector come from the Tiger hash of the
// plaintext in both cases.
void frag_encrypt(json::object& f, frag_cipher_hash kind) {
    json::binary const plain = static_cast<json::object const&>(f)[frag_plaintext_key].get<json::binary>();
    APPLOG(log_level::debug) << "encrypt_fragment: plaintext size: " << plain.size();
    json::object const& view = f;
    // A hash already present is used without recomputing it. It must belong to this plaintext,
    // because decrypt_fragment compares the decrypted bytes with it.
    if (!view[frag_plainhash_key].is_type<json::string>()) {
        tiger_hash const h = frag_tiger(plain.data(), plain.size());
        f[frag_plainhash_key] = json::value(json::string(tiger_base64(h)));
    }
    json::binary const h = frag_hash_bytes(view[frag_plainhash_key].get<json::string>().str());
    if (h.size() != TIGER_DIGEST_SIZE) throw std::invalid_argument("invalid plaintext hash");
    json::binary cipher =
        comm::ssl::encrypt_fragment(plain.data(), plain.size(), frag_key(h), frag_vector(h));
    APPLOG(log_level::debug) << "encrypt_fragment: ciphertext size: " << cipher.size();
    std::string hash_text;
    if (kind == frag_cipher_hash::sha256) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(cipher.data(), cipher.size(), digest, &length, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 failed");
        // SHA-256 gives 32 bytes, of which the first 24 are kept, the length of a Tiger hash; as
        // base64 that is 32 characters.
        hash_text = frag_base64(digest, TIGER_DIGEST_SIZE);
    } else {
        hash_text = tiger_base64(frag_tiger(cipher.data(), cipher.size()));
    }
    // The ciphertext is moved away here, so its hash has to be finished before.
    f[frag_ciphertext_key] = json::value(std::move(cipher));
    f[frag_cipherhash_key] = json::value(json::string(hash_text));
}

json::binary frag_load_file(Images const& images) {
    json::binary bytes = ImagesFiles(images.connection())
                             .loadFile(images.imageid.get(), images.file_size.get(), images.file_hash.get());
    // loadFile reports failure as an empty binary; this turns it into an exception, which also
    // keeps empty input from fragment_image.
    if (bytes.size() == 0) throw std::runtime_error("image file not available");
    return bytes;
}

} // namespace

json::array Images::fragment_image(json::binary const& bytes, std::string const& hash) {
    APPLOG_ASSERT(bytes.size() > 0);
    json::array out;
    // A JPEG begins with 0xFF. Anything else stays one fragment, and only here is the given hash
    // used, since it covers the whole file.
    if (bytes[0] != 0xFF) {
        json::object f;
        f[frag_plaintext_key] = json::value(bytes);
        f[frag_plainhash_key] = json::value(json::string(hash));
        out.push_back(json::value(std::move(f)));
        return out;
    }
    std::uint64_t const total = bytes.size();
    APPLOG(log_level::trace) << "fragment_image: total = " << total;
    std::uint64_t const half = total / 2;
    std::vector<std::uint64_t> sizes{0};
    bool after_ff = false;
    // Small neighbours are merged, so at most three fragments result. With 1000 bytes, half is
    // 500: FF D8 FF E0 gives sizes 2, 2. If the next marker comes when the last size is 18, the
    // sizes become 20, 2. If that last part then grows to 700, it stays whole and a third begins;
    // the third absorbs all later markers, because the part before it exceeds half.
    for (unsigned char const b : bytes) {
        if (after_ff && frag_marker(b)) {
            // The 0xFF just counted opens this marker.
            std::uint64_t& last = sizes.back();
            // Each cut takes one byte off here and counts two for the new marker, so the sizes
            // always add up to the bytes seen.
            --last;
            if (last == 0) {
                last = 2;
            } else if (sizes.size() > 1 && last <= half) {
                std::uint64_t& before = sizes[sizes.size() - 2];
                if (before > half) {
                    last += 2;
                } else {
                    before += last;
                    last = 2;
                }
            } else {
                sizes.push_back(2);
            }
            after_ff = false;
        } else {
            ++sizes.back();
            // In a run of 0xFF bytes the flag stays set, so the last of them is the one that opens
            // the marker.
            after_ff = b == 0xFF;
        }
    }
    std::uint64_t at = 0;
    for (std::uint64_t const n : sizes) {
        APPLOG(log_level::trace) << "fragment_image: chunk = " << n;
        json::object f;
        f[frag_plaintext_key] = json::value(json::binary(bytes, at, n));
        // No plaintext hash is set for a cut fragment; frag_encrypt computes it from the
        // fragment's own bytes. Joined in order, the fragments give the file again.
        out.push_back(json::value(std::move(f)));
        at += n;
    }
    APPLOG_ASSERT(at == total);
    return out;
}

void Images::encrypt_fragment(json::object& fragment) {
    frag_encrypt(fragment, frag_cipher_hash::sha256);
}

void Images::encrypt_whole(json::object& fragment) {
    frag_encrypt(fragment, frag_cipher_hash::tiger);
}

json::binary Images::decrypt_fragment(json::binary const& ciphertext, std::string const& hash) {
    APPLOG(log_level::debug) << "decrypt_fragment: ciphertext size: " << ciphertext.size();
    json::binary const h = frag_hash_bytes(hash);
    if (h.size() != TIGER_DIGEST_SIZE) throw std::invalid_argument("invalid plaintext hash");
    json::binary plain =
        comm::ssl::decrypt_fragment(ciphertext.data(), ciphertext.size(), frag_key(h), frag_vector(h));
    APPLOG(log_level::debug) << "decrypt_fragment: plaintext size: " << plain.size();
    // The comparison is between texts, so the hash must be written exactly as tiger_base64 writes
    // it.
    if (tiger_base64(frag_tiger(plain.data(), plain.size())) != hash) {
        APPLOG(log_level::error) << "decrypt_fragment: plaintext hash does not match";
        throw std::runtime_error("decrypt_fragment failed");
    }
    return plain;
}

json::array Images::encrypt_image() const {
    json::binary const bytes = frag_load_file(*this);
    json::array fragments = fragment_image(bytes, file_hash.get());
    for (auto& v : fragments) {
        // This is a copy, so the encrypted object has to be stored back into the array.
        json::object f = v.get<json::object>();
        encrypt_fragment(f);
        v = json::value(std::move(f));
    }
    return fragments;
}

json::object Images::encrypt_image_whole() const {
    json::object f;
    f[frag_plaintext_key] = json::value(frag_load_file(*this));
    // loadFile has already checked the bytes against this hash, so it can be handed on without a
    // second computation.
    f[frag_plainhash_key] = json::value(json::string(file_hash.get()));
    encrypt_whole(f);
    return f;
}

} // namespace Data::Lib
