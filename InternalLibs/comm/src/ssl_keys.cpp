// RSA keys, X.509 certificates and the error queue.
//
// The engine's handles are OpenSSL RSA objects, and their PKCS#1 coders, the key check and the
// RSA <-> EVP_PKEY bridges exist only in OpenSSL's deprecated interface; they are kept to this file.
// Everything with an EVP equivalent (key generation, signing, verification) goes through EVP.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "comm/ssl.hpp"

#include "applog/logger.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace comm::ssl {

namespace {

// The engine's key size and public exponent, as its servers and peers expect them.
constexpr int rsa_key_bits = 1024;
constexpr unsigned long rsa_public_exponent = 17;
constexpr long seconds_per_day = 86400;
// The DER tag of an OCTET STRING.
constexpr unsigned char octet_string_tag = 0x04;

// The free function is a template argument, so the deleter holds no state and each alias below
// stays one pointer wide. unique_ptr does not call it for a null pointer, so a failed allocation
// needs no special case.
template <class T, void (*Free)(T*)> struct openssl_deleter {
    void operator()(T* p) const { Free(p); }
};
using bio_ptr = std::unique_ptr<BIO, openssl_deleter<BIO, BIO_free_all>>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, openssl_deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using unique_pkey = std::unique_ptr<EVP_PKEY, openssl_deleter<EVP_PKEY, EVP_PKEY_free>>;
using unique_bn = std::unique_ptr<BIGNUM, openssl_deleter<BIGNUM, BN_free>>;
using unique_x509 = std::unique_ptr<X509, openssl_deleter<X509, X509_free>>;
using unique_name = std::unique_ptr<X509_NAME, openssl_deleter<X509_NAME, X509_NAME_free>>;

// Frees the stack together with the entries in it; sk_GENERAL_NAME_free would release only the
// stack and leak the names.
void free_general_names(GENERAL_NAMES* g) {
    GENERAL_NAMES_free(g);
}
using unique_general_names =
    std::unique_ptr<GENERAL_NAMES, openssl_deleter<GENERAL_NAMES, free_general_names>>;

// Takes over the one reference the caller holds; the result releases it with RSA_free. Null
// becomes an empty pointer, so callers can pass an OpenSSL result straight in and test afterwards.
rsa_ptr own(RSA* r) {
    return r ? rsa_ptr(r, RSA_free) : rsa_ptr();
}
x509_ptr own(X509* x) {
    return x ? x509_ptr(x, X509_free) : x509_ptr();
}

// Logs the message first and then drains OpenSSL's queue, so the library's details follow it in
// the log and no stale entry is blamed on a later call.
void fail(char const* text) {
    APPLOG(applog::log_level::error) << text;
    log_errors();
}
// Adds the library's return value to the message: writing a null private key logs "rsa write
// private key failed (0)".
void fail(char const* text, int result) {
    APPLOG(applog::log_level::error) << text << " (" << result << ")";
    log_errors();
}

// A pass-phrase callback that supplies none: OpenSSL's default would prompt on the terminal.
int no_pass_phrase(char*, int, int, void*) {
    return 0;
}

// A read-only memory stream over the text's bytes.
bio_ptr read_stream(std::string const& text) {
    // The BIO points into the string and copies nothing, so the text must outlive the stream and
    // stay unmodified while it is read.
    return bio_ptr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string stream_text(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer and dies with it, which is why the bytes are
    // copied into a string before the caller releases the BIO.
    long const n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Runs an i2d coder with an OpenSSL-allocated output; empty on failure (the coder's result in `r`).
template <class T> stdx::binary to_der(int (*coder)(T const*, unsigned char**), T const* object, int& r) {
    // A null output pointer asks the coder to allocate the buffer itself. A non-null one would be
    // taken as a destination to write into.
    unsigned char* out = nullptr;
    r = coder(object, &out);
    if (r <= 0 || !out) return stdx::binary();
    stdx::binary result(out, static_cast<std::size_t>(r));
    // The coder allocated this buffer with OpenSSL's allocator, so it has to go back through
    // OPENSSL_free and not free or delete.
    OPENSSL_free(out);
    return result;
}
// The same for coders that take a non-const object. A const coder with a const object matches both
// templates, and overload resolution then prefers the one above as the more specialised.
template <class T> stdx::binary to_der(int (*coder)(T*, unsigned char**), T* object, int& r) {
    unsigned char* out = nullptr;
    r = coder(object, &out);
    if (r <= 0 || !out) return stdx::binary();
    stdx::binary result(out, static_cast<std::size_t>(r));
    OPENSSL_free(out);
    return result;
}

// Checks a key read from PEM; an inconsistent key is released.
rsa_ptr checked(rsa_ptr key) {
    if (!key) return key;
    // RSA_check_key answers 1 for a consistent key, 0 for an inconsistent one and -1 when the
    // check itself failed. Only a comparison with 1 is right, since -1 would count as true.
    int const r = RSA_check_key(key.get());
    if (r != 1) {
        APPLOG(applog::log_level::error) << "rsa private key failed check (" << r << ")";
        // The return value has already been logged, so the queued details are dropped here and
        // cannot show up under a later failure.
        ERR_clear_error();
        return rsa_ptr();
    }
    return key;
}

rsa_ptr read_private_pem(BIO* bio) {
    // A null stream, such as a file that could not be opened, takes the same path as unreadable
    // PEM: the key is empty and the queued cause is logged once.
    rsa_ptr key = own(bio ? PEM_read_bio_RSAPrivateKey(bio, nullptr, no_pass_phrase, nullptr) : nullptr);
    if (!key) {
        fail("rsa read private key failed");
        return key;
    }
    return checked(std::move(key));
}

// An EVP_PKEY sharing the RSA object (a reference, not a copy).
unique_pkey evp_of(RSA* rsa) {
    unique_pkey pkey(EVP_PKEY_new());
    // set1 takes a reference of its own, so the caller keeps its reference and destroying the
    // EVP_PKEY does not free the key under it.
    if (!pkey || EVP_PKEY_set1_RSA(pkey.get(), rsa) != 1) return unique_pkey();
    return pkey;
}

// DER OCTET STRING of the data.
std::string octet_string(stdx::binary const& data) {
    std::string out(1, static_cast<char>(octet_string_tag));
    std::size_t const n = data.size();
    // Lengths below 128 fit in one byte: 20 bytes of data are preceded by 04 14. Longer ones get a
    // count byte with the top bit set and then the length itself: 300 bytes (0x12C) are preceded
    // by 04 82 01 2C.
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        // Takes the length's low byte first but inserts at the front, which leaves the bytes in
        // the big-endian order DER requires. For 300 it inserts 2C, then 01 before it.
        for (std::size_t v = n; v; v >>= 8)
            len.insert(len.begin(), static_cast<char>(v & 0xff));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    // append needs a valid pointer even for zero characters, hence the empty literal when the data
    // has no buffer.
    out.append(data.chars() ? data.chars() : "", n);
    return out;
}

// Called repeatedly while key generation searches for primes. It must return non-zero, because 0
// tells OpenSSL to abandon the generation.
int keygen_progress(EVP_PKEY_CTX* ctx) {
    APPLOG(applog::log_level::debug) << "rsa keygen " << EVP_PKEY_CTX_get_keygen_info(ctx, 0) << " "
                                     << EVP_PKEY_CTX_get_keygen_info(ctx, 1);
    return 1;
}

evp_pkey_ptr wrap_copy(RSA* copy) {
    evp_pkey_ptr pkey(EVP_PKEY_new(), EVP_PKEY_free);
    if (!pkey.get()) throw std::runtime_error("EVP_PKEY new failed");
    // A null copy means either that the caller had no key or that duplicating it failed; both end
    // in this exception.
    if (!copy) throw std::runtime_error("RSA_dup new failed");
    // assign takes over the caller's reference without adding one. After success the EVP_PKEY
    // frees the copy, so it may be freed by hand only on the failure path.
    if (EVP_PKEY_assign_RSA(pkey.get(), copy) != 1) {
        RSA_free(copy);
        throw std::runtime_error("EVP_PKEY assign failed");
    }
    return pkey;
}

// Returns the certificate's time digits with a four-digit year, whichever of the two ASN.1 time
// types it is stored in. An absent or empty time gives an empty string.
std::string time_text(ASN1_TIME const* t) {
    if (!t || ASN1_STRING_length(t) <= 0) return std::string();
    std::string text(reinterpret_cast<char const*>(ASN1_STRING_get0_data(t)),
                     static_cast<std::size_t>(ASN1_STRING_length(t)));
    // GeneralizedTime already carries a four-digit year.
    if (ASN1_STRING_type(t) == V_ASN1_GENERALIZEDTIME) return text;
    // UTCTime has a two-digit year, which X.509 reads as 1950 to 2049, so its first digit settles
    // the century: "250101000000Z" becomes "20250101000000Z" and "991231235959Z" becomes
    // "19991231235959Z". Any other first character yields an empty string.
    char const first = text[0];
    if (first >= '0' && first <= '4') return "20" + text;
    if (first >= '5' && first <= '9') return "19" + text;
    return std::string();
}

} // namespace

// ----- keys ------------------------------------------------------------------------------------------

rsa_ptr generate_rsa_key() {
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    unique_bn exponent(BN_new());
    EVP_PKEY* raw = nullptr;
    // The order matters: keygen_init selects the operation, and the size and exponent can only be
    // set after it. The set1 call copies the exponent, so unique_bn still frees its own.
    if (!ctx || !exponent || BN_set_word(exponent.get(), rsa_public_exponent) != 1 ||
        EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), rsa_key_bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0) {
        fail("rsa key gen failed");
        return rsa_ptr();
    }
    EVP_PKEY_CTX_set_cb(ctx.get(), keygen_progress);
    // raw starts as null, which makes keygen allocate the EVP_PKEY; unique_pkey takes it over just
    // below.
    if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
        fail("rsa key gen failed");
        return rsa_ptr();
    }
    unique_pkey pkey(raw);
    // get1 adds a reference to the RSA object, so the key survives when pkey is released at the
    // end of this function.
    rsa_ptr key = own(EVP_PKEY_get1_RSA(pkey.get()));
    if (!key) fail("rsa key gen failed");
    return key;
}

rsa_ptr read_rsa_private_key(stdx::binary const& der) {
    // The d2i coders move the pointer they are given past the bytes they parse, so they work on
    // this local one. Empty data skips the coder and is reported like a parse failure.
    unsigned char const* p = der.data();
    rsa_ptr key = own(p ? d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size())) : nullptr);
    if (!key) fail("rsa read private key failed");
    return key;
}

// Expects the bare PKCS#1 structure, modulus and exponent only. A key wrapped with its algorithm
// identifier fails here and belongs to read_rsa_pubkey.
rsa_ptr read_rsa_public_key(stdx::binary const& der) {
    unsigned char const* p = der.data();
    rsa_ptr key = own(p ? d2i_RSAPublicKey(nullptr, &p, static_cast<long>(der.size())) : nullptr);
    if (!key) fail("rsa read public key failed");
    return key;
}

// Expects the SubjectPublicKeyInfo form used in certificates, which wraps the PKCS#1 key with an
// algorithm identifier. write_rsa_public_key's output is not in this form.
rsa_ptr read_rsa_pubkey(stdx::binary const& der) {
    unsigned char const* p = der.data();
    rsa_ptr key = own(p ? d2i_RSA_PUBKEY(nullptr, &p, static_cast<long>(der.size())) : nullptr);
    if (!key) fail("rsa read public key failed");
    return key;
}

rsa_ptr read_rsa_private_key_pem(std::string const& pem) {
    bio_ptr bio = read_stream(pem);
    return read_private_pem(bio.get());
}

rsa_ptr load_rsa_private_key(std::string const& path) {
    // A file that cannot be opened leaves bio null; read_private_pem handles that and logs the
    // reason OpenSSL queued.
    bio_ptr bio(BIO_new_file(path.c_str(), "rb"));
    return read_private_pem(bio.get());
}

rsa_ptr read_rsa_public_key_pem(std::string const& pem) {
    bio_ptr bio = read_stream(pem);
    // Looks for a "BEGIN RSA PUBLIC KEY" block, the PKCS#1 form that write_rsa_public_key_pem
    // produces.
    rsa_ptr key = own(bio ? PEM_read_bio_RSAPublicKey(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
    if (!key) fail("rsa read public key failed");
    return key;
}

rsa_ptr read_rsa_pubkey_pem(std::string const& pem) {
    bio_ptr bio = read_stream(pem);
    // Looks for a "BEGIN PUBLIC KEY" block, the form that write_rsa_pubkey_pem produces.
    rsa_ptr key = own(bio ? PEM_read_bio_RSA_PUBKEY(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
    if (!key) fail("rsa read public key failed");
    return key;
}

stdx::binary write_rsa_private_key(rsa_ptr const& key) {
    int r = 0;
    stdx::binary out =
        key ? to_der(i2d_RSAPrivateKey, static_cast<RSA const*>(key.get()), r) : stdx::binary();
    // r is still 0 when there was no key to encode; otherwise it is the coder's own result.
    if (!out.data()) fail("rsa write private key failed", r);
    return out;
}

stdx::binary write_rsa_public_key(rsa_ptr const& key) {
    int r = 0;
    stdx::binary out = key ? to_der(i2d_RSAPublicKey, static_cast<RSA const*>(key.get()), r) : stdx::binary();
    if (!out.data()) fail("rsa write public key failed", r);
    return out;
}

namespace {

// The text of one of OpenSSL's PEM writers applied to the key; an empty text after logging `failure`.
template <class Write> std::string write_pem(rsa_ptr const& key, char const* failure, Write write) {
    bio_ptr bio(BIO_new(BIO_s_mem()));
    // A missing key or stream counts as the writer returning 0, so all failures share one log
    // line. The writers signal success with exactly 1.
    int const r = key && bio ? write(bio.get(), key.get()) : 0;
    if (r != 1) {
        fail(failure, r);
        return std::string();
    }
    return stream_text(bio.get());
}

} // namespace

std::string write_rsa_private_key_pem(rsa_ptr const& key) {
    return write_pem(key, "rsa write private key failed", [](BIO* bio, RSA* rsa) {
        // The null cipher means the private key is written unencrypted; the pass-phrase arguments
        // after it would matter only with a cipher.
        return PEM_write_bio_RSAPrivateKey(bio, rsa, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::string write_rsa_public_key_pem(rsa_ptr const& key) {
    return write_pem(key, "rsa write public key failed",
                     [](BIO* bio, RSA* rsa) { return PEM_write_bio_RSAPublicKey(bio, rsa); });
}

std::string write_rsa_pubkey_pem(rsa_ptr const& key) {
    return write_pem(key, "rsa write public key failed",
                     [](BIO* bio, RSA* rsa) { return PEM_write_bio_RSA_PUBKEY(bio, rsa); });
}

// Hashes the PKCS#1 encoding, not the SubjectPublicKeyInfo one, so the result differs from a
// digest over write_rsa_pubkey_pem's contents. On success it is 20 bytes long; a failure gives an
// empty binary.
stdx::binary public_key_sha1(rsa_ptr const& key) {
    stdx::binary const der = write_rsa_public_key(key);
    if (!der.data()) return stdx::binary();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha1(), nullptr) != 1) return stdx::binary();
    return stdx::binary(digest, n);
}

stdx::binary public_key_sha1(x509_ptr const& cert) {
    if (!cert) return stdx::binary();
    // get0 lends the certificate's key, which must not be freed here. get1 below returns a new RSA
    // reference, which own() later releases.
    EVP_PKEY* pkey = X509_get0_pubkey(cert.get());
    RSA* rsa = pkey ? EVP_PKEY_get1_RSA(pkey) : nullptr;
    if (!rsa) {
        // A certificate whose key is not RSA gives an empty result without a log entry, and its
        // queued error is discarded.
        ERR_clear_error();
        return stdx::binary();
    }
    // Going through the other overload makes a certificate and its bare key yield the same digest.
    return public_key_sha1(own(rsa));
}

// Signs the data itself, wrapped as a DER OCTET STRING, with PKCS#1 v1.5 padding. No digest is set
// on the context, so nothing is hashed and the input size is limited: a 1024-bit key has 128-byte
// blocks, 11 go to padding and 2 to the DER header, which leaves 115 bytes of data. Longer input
// makes EVP_PKEY_sign fail.
stdx::binary rsa_sign(stdx::binary const& data, rsa_ptr const& key) {
    // The old interface's RSA_sign_ASN1_OCTET_STRING reports every failure as 0.
    constexpr int failed = 0;
    unique_pkey pkey = key ? evp_of(key.get()) : unique_pkey();
    pkey_ctx_ptr ctx(pkey ? EVP_PKEY_CTX_new(pkey.get(), nullptr) : nullptr);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        fail("rsa sign failed", failed);
        return stdx::binary();
    }
    std::string const encoded = octet_string(data);
    std::string sig(static_cast<std::size_t>(EVP_PKEY_get_size(pkey.get())), '\0');
    // On entry n is the room in the buffer, on return the bytes written; the resize below relies
    // on the second meaning.
    std::size_t n = sig.size();
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                      reinterpret_cast<unsigned char const*>(encoded.data()), encoded.size()) <= 0) {
        fail("rsa sign failed", failed);
        return stdx::binary();
    }
    sig.resize(n);
    return stdx::binary(std::move(sig));
}

// Reverses rsa_sign: recovers the padded payload with the public key and compares it with a
// freshly built OCTET STRING of the data. The whole encoding must match, header and length
// included.
bool rsa_verify(stdx::binary const& data, stdx::binary const& signature, rsa_ptr const& key) {
    if (!key || !signature.data()) return false;
    unique_pkey pkey = evp_of(key.get());
    // A PKCS#1 signature is exactly as long as the modulus, 128 bytes for a 1024-bit key, so any
    // other length is refused before the RSA operation.
    if (!pkey || signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(pkey.get()))) {
        ERR_clear_error();
        return false;
    }
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    std::string recovered(signature.size(), '\0');
    std::size_t n = recovered.size();
    bool const ok = ctx && EVP_PKEY_verify_recover_init(ctx.get()) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char*>(recovered.data()), &n,
                                            signature.data(), signature.size()) > 0;
    // A mismatch is an ordinary answer here, so it is not logged; clearing the queue keeps its
    // entries out of the next failure's log.
    ERR_clear_error();
    if (!ok) return false;
    recovered.resize(n);
    return recovered == octet_string(data);
}

// The copy holds only the modulus and public exponent, even when the given key is a private one,
// so the result can verify but not sign. Throws when key is empty.
evp_pkey_ptr public_evp_key(rsa_ptr const& key) {
    return wrap_copy(key ? RSAPublicKey_dup(key.get()) : nullptr);
}

// A full, independent copy including the private parts, for use with x509_sign.
evp_pkey_ptr private_evp_key(rsa_ptr const& key) {
    return wrap_copy(key ? RSAPrivateKey_dup(key.get()) : nullptr);
}

// ----- certificates ----------------------------------------------------------------------------------

x509_ptr read_x509(stdx::binary const& der) {
    unsigned char const* p = der.data();
    x509_ptr cert = own(p ? d2i_X509(nullptr, &p, static_cast<long>(der.size())) : nullptr);
    if (!cert) fail("x509 read failed");
    return cert;
}

x509_ptr read_x509_pem(std::string const& pem) {
    bio_ptr bio = read_stream(pem);
    if (!bio) {
        fail("bio read x509 cert failed");
        return x509_ptr();
    }
    // Reads the first certificate in the text; further ones after it are ignored.
    x509_ptr cert = own(PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!cert) fail("failed to parse X509 cert");
    return cert;
}

x509_ptr load_x509(std::string const& path) {
    bio_ptr bio(BIO_new_file(path.c_str(), "rb"));
    x509_ptr cert = own(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
    if (!cert) fail("failed to load x509 certificate");
    return cert;
}

stdx::binary write_x509(x509_ptr const& cert) {
    int r = 0;
    stdx::binary out = cert ? to_der(i2d_X509, static_cast<X509 const*>(cert.get()), r) : stdx::binary();
    if (!out.data()) fail("x509 write failed", r);
    return out;
}

std::string write_x509_pem(x509_ptr const& cert) {
    bio_ptr bio(BIO_new(BIO_s_mem()));
    int const r = cert && bio ? PEM_write_bio_X509(bio.get(), cert.get()) : 0;
    if (r != 1) {
        fail("x509 write public key failed", r);
        return std::string();
    }
    return stream_text(bio.get());
}

// Builds an unsigned version 3 certificate and throws on any failure. The issuer is required,
// because its subject becomes the issuer name. Extensions are part of what gets signed, so call
// x509_set_alt_names first and x509_sign last.
x509_ptr create_x509(std::int32_t serial, x509_ptr const& issuer, std::int32_t days_before,
                     std::int32_t days_after, evp_pkey_ptr const& public_key, std::string const& common_name,
                     bool copy_organisation) {
    unique_x509 cert(X509_new());
    if (!cert) throw std::runtime_error("x509 new failed");
    // The version field counts from zero, so 2 means version 3, the one that allows extensions.
    if (X509_set_version(cert.get(), 2) != 1) throw std::runtime_error("set version failed");
    if (ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1)
        throw std::runtime_error("set serial number failed");
    // One reading of the clock serves both ends of the validity period. With days_before 1 and
    // days_after 365 it runs from 86400 seconds ago to 31536000 seconds ahead.
    std::time_t const now = std::time(nullptr);
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - days_before * seconds_per_day))
        throw std::runtime_error("set time failed");
    if (!ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + days_after * seconds_per_day))
        throw std::runtime_error("set time failed");
    if (!public_key || X509_set_pubkey(cert.get(), public_key.get()) != 1)
        throw std::runtime_error("set pubkey failed");
    // Borrowed from the issuer certificate, not to be freed; X509_set_issuer_name stores a copy.
    X509_NAME* issuer_name = issuer ? X509_get_subject_name(issuer.get()) : nullptr;
    if (!issuer_name) throw std::runtime_error("failed to get issuer name");
    if (X509_set_issuer_name(cert.get(), issuer_name) != 1)
        throw std::runtime_error("set issuer name failed");
    unique_name subject(X509_NAME_new());
    if (!subject) throw std::runtime_error("X509_NAME new failed");
    if (copy_organisation) {
        for (int nid : {NID_countryName, NID_stateOrProvinceName, NID_organizationName}) {
            // Attributes the issuer does not have come back empty and are left out of the new
            // subject.
            std::string const text = name_entry_text(issuer_name, nid);
            if (!text.empty()) add_name_entry(subject.get(), nid, text);
        }
    }
    if (!common_name.empty()) add_name_entry(subject.get(), NID_commonName, common_name);
    // The certificate stores its own copy of the name, so subject is still freed here.
    if (X509_set_subject_name(cert.get(), subject.get()) != 1)
        throw std::runtime_error("set subject name failed");
    // Until this point unique_x509 frees the certificate on every throw above; release hands it to
    // the returned pointer.
    return own(cert.release());
}

// Signs the certificate's current contents with SHA-1, so any later change to them invalidates the
// signature. X509_sign returns the signature's size in bytes, not 1, hence the test against zero.
void x509_sign(x509_ptr const& cert, evp_pkey_ptr const& private_key) {
    if (!cert || !private_key || X509_sign(cert.get(), private_key.get(), EVP_sha1()) <= 0)
        throw std::runtime_error("x509 sign failed");
}

// Stores each non-empty name as a directory name holding a single common name, not as a DNS name;
// x509_alt_names reads back exactly this form.
void x509_set_alt_names(x509_ptr const& cert, std::vector<std::string> const& names) {
    if (names.empty()) return;
    unique_general_names list(sk_GENERAL_NAME_new_null());
    if (!list) throw std::runtime_error("sk_GENERAL_NAME_new_null failed");
    for (auto const& text : names) {
        if (text.empty()) continue;
        unique_name name(X509_NAME_new());
        if (!name) throw std::runtime_error("X509_NAME add entry failed");
        add_name_entry(name.get(), NID_commonName, text);
        GENERAL_NAME* entry = GENERAL_NAME_new();
        if (!entry) throw std::runtime_error("X509_NAME add entry failed");
        // set0 takes ownership of the name, hence the release. The entry now owns it, and a
        // successful push gives the entry to the list, so it is freed by hand only when the push
        // fails.
        GENERAL_NAME_set0_value(entry, GEN_DIRNAME, name.release());
        if (!sk_GENERAL_NAME_push(list.get(), entry)) {
            GENERAL_NAME_free(entry);
            throw std::runtime_error("X509_NAME add entry failed");
        }
    }
    // The extension is encoded from the list, which remains owned here. The 0 marks it
    // non-critical, and the default add mode fails if the certificate already has alternative
    // names, so a second call throws.
    if (!cert || X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) != 1)
        throw std::runtime_error("X509_add1_ext_i2d failed");
}

std::string x509_common_name(x509_ptr const& cert) {
    X509_NAME* subject = cert ? X509_get_subject_name(cert.get()) : nullptr;
    if (!subject) return std::string();
    return name_entry_text(subject, NID_commonName);
}

std::vector<std::string> x509_alt_names(x509_ptr const& cert) {
    std::vector<std::string> out;
    if (!cert) return out;
    // Decodes a fresh list that this function owns; null covers a certificate without the
    // extension as well as one that cannot be decoded.
    unique_general_names list(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
    if (!list) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(list.get()); ++i) {
        GENERAL_NAME* entry = sk_GENERAL_NAME_value(list.get(), i);
        int type = 0;
        // The value still belongs to the entry. Its C type depends on the entry's type, so the
        // cast to X509_NAME below is valid only after the GEN_DIRNAME check.
        void* value = GENERAL_NAME_get0_value(entry, &type);
        if (type != GEN_DIRNAME) continue;
        std::string text = name_entry_text(static_cast<X509_NAME*>(value), NID_commonName);
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

std::string x509_not_before(x509_ptr const& cert) {
    return cert ? time_text(X509_get0_notBefore(cert.get())) : std::string();
}

std::string x509_not_after(x509_ptr const& cert) {
    return cert ? time_text(X509_get0_notAfter(cert.get())) : std::string();
}

std::string name_entry_text(X509_NAME* name, int nid) {
    // With a null buffer the call only reports the length, or a negative number when the name has
    // no such entry. If there are several entries, the first one counts.
    int const length = X509_NAME_get_text_by_NID(name, nid, nullptr, 0);
    if (length <= 0) return std::string();
    // The library also writes a terminating zero: "abc" reports 3, needs a 4-byte buffer, and is
    // cut back to 3 characters below.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    if (X509_NAME_get_text_by_NID(name, nid, text.data(), length + 1) != length)
        throw std::runtime_error("X509_NAME get text failed");
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The -1 appends after the existing entries and the 0 starts a new component. MBSTRING_ASC reads
// the text as one byte per character. OpenSSL applies its size limits per attribute, such as 64
// characters for a common name and exactly 2 for a country, and exceeding them throws.
void add_name_entry(X509_NAME* name, int nid, std::string const& text) {
    if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC,
                                   reinterpret_cast<unsigned char const*>(text.data()),
                                   static_cast<int>(text.size()), -1, 0) != 1)
        throw std::runtime_error("X509_NAME add entry failed");
}

// ----- error queue -----------------------------------------------------------------------------------

void log_errors() {
    for (;;) {
        char const* file = nullptr;
        char const* data = nullptr;
        int line = 0;
        int flags = 0;
        // Each call removes the oldest entry from the calling thread's queue, and a code of 0
        // means it is empty, so the loop ends with nothing left behind.
        unsigned long const code = ERR_get_error_all(&file, &line, nullptr, &data, &flags);
        if (code == 0) return;
        // data is readable text only when ERR_TXT_STRING is set, so the flag is tested before it
        // is printed.
        APPLOG(applog::log_level::error)
            << "ssl error code: " << code << "\n  file: " << (file ? file : "") << "  line: " << line
            << "\n  data: " << ((flags & ERR_TXT_STRING) && data ? data : "");
    }
}

// Runs a full chain verification with the issuer as the only trusted certificate, so the validity
// dates count as well as the signature. Partial chains are not enabled, so the issuer must be
// self-signed; an intermediate would fail.
bool x509_issued_by(x509_ptr const& cert, x509_ptr const& issuer) {
    if (!cert || !issuer) return false;
    // Declared before the context, which refers to it, so that the context is destroyed first.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        &X509_STORE_CTX_free);
    if (!store || !ctx || X509_STORE_add_cert(store.get(), issuer.get()) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) {
        ERR_clear_error();
        return false;
    }
    // The security level of the engine's TLS contexts, so that this accepts what a handshake would.
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx.get()), 1);
    // X509_verify_cert can also return a negative value on an internal error, so only 1 counts as
    // success.
    bool const ok = X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();
    return ok;
}

} // namespace comm::ssl
