#pragma once
// The engine's thin layer over OpenSSL: the feeding of the random generator, RSA keys and X.509
// certificates, digests, random bytes, text encodings and fragment encryption.
//
// Readers, writers, key generation and signing never throw: they log a fixed text at ERROR, then
// OpenSSL's error queue of the calling thread (log_errors), and return an empty result. Certificate
// building, name entries, the EVP_PKEY wrappers, fragment encryption and hexadecimal decoding throw
// std::runtime_error with a fixed text. No function logs a private key or a secret.

#include "stdext/binary.hpp"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct rsa_st RSA;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct X509_name_st X509_NAME;

namespace comm::ssl {

// ----- random generator feeding ----------------------------------------------------------------------

// Does nothing; the application calls it once at start-up, before the generator is seeded.
void initialize();

// Switches the collection of random data on (the state at process start) or off. Logs a change only.
void set_random_collection(bool on);
bool random_collection();

// With the collection on, adds the bytes to the generator with the given entropy estimate (in bytes).
void add_entropy(void const* bytes, std::size_t length, double entropy);

// Adds a 20-byte time sample with entropy estimate 16, whatever the switch says.
void seed_from_time();

// With the collection on, adds a 20-byte time sample with entropy estimate 8.
void mix_time();

// Adds the current local time to the first three 32-bit words of the buffer (at least 12 bytes): the
// date as year*512 + month*32 + day, the seconds since midnight, the time of day in nanoseconds.
void mutate_buffer_from_time(void* buffer, std::size_t size);

// ----- keys and certificates -------------------------------------------------------------------------

// Shared handles; the last holder releases the object. An empty handle means none.
using rsa_ptr = boost::shared_ptr<RSA>;
using x509_ptr = boost::shared_ptr<X509>;
using evp_pkey_ptr = boost::shared_ptr<EVP_PKEY>;

// A new 1024-bit key with public exponent 17 (what the engine's servers and peers expect).
rsa_ptr generate_rsa_key();

// DER: PKCS#1 RSAPrivateKey, PKCS#1 RSAPublicKey, SubjectPublicKeyInfo.
rsa_ptr read_rsa_private_key(stdx::binary const& der);
rsa_ptr read_rsa_public_key(stdx::binary const& der);
rsa_ptr read_rsa_pubkey(stdx::binary const& der);
// PEM: a PKCS#1 or unencrypted PKCS#8 private key, checked for consistency; never asks for a pass
// phrase (an encrypted key fails like unreadable text).
rsa_ptr read_rsa_private_key_pem(std::string const& pem);
rsa_ptr load_rsa_private_key(std::string const& path);
rsa_ptr read_rsa_public_key_pem(std::string const& pem);
rsa_ptr read_rsa_pubkey_pem(std::string const& pem);

stdx::binary write_rsa_private_key(rsa_ptr const& key);
stdx::binary write_rsa_public_key(rsa_ptr const& key);
std::string write_rsa_private_key_pem(rsa_ptr const& key);
std::string write_rsa_public_key_pem(rsa_ptr const& key);
std::string write_rsa_pubkey_pem(rsa_ptr const& key);

// SHA-1 of the DER PKCS#1 public key. The certificate form gives empty, silently, for a non-RSA key.
stdx::binary public_key_sha1(rsa_ptr const& key);
stdx::binary public_key_sha1(x509_ptr const& cert);

// PKCS#1 v1.5 type-1 signature of the data wrapped as a DER OCTET STRING, with no digest: at most the
// modulus length less 13 data bytes (115 for a 1024-bit key).
stdx::binary rsa_sign(stdx::binary const& data, rsa_ptr const& key);
// False on any failure, without a log line.
bool rsa_verify(stdx::binary const& data, stdx::binary const& signature, rsa_ptr const& key);

// EVP_PKEY copies of the public part or of the whole key. Throw.
evp_pkey_ptr public_evp_key(rsa_ptr const& key);
evp_pkey_ptr private_evp_key(rsa_ptr const& key);

x509_ptr read_x509(stdx::binary const& der);
x509_ptr read_x509_pem(std::string const& pem);
x509_ptr load_x509(std::string const& path);
stdx::binary write_x509(x509_ptr const& cert);
std::string write_x509_pem(x509_ptr const& cert);

// An unsigned version-3 certificate valid from now - days_before to now + days_after (days of 86400
// seconds), issued by the issuer's subject; its subject holds C, ST and O copied from the issuer's
// subject when `copy_organisation` is set (each only when present), then CN when not empty. Throws.
x509_ptr create_x509(std::int32_t serial, x509_ptr const& issuer, std::int32_t days_before,
                     std::int32_t days_after, evp_pkey_ptr const& public_key, std::string const& common_name,
                     bool copy_organisation);
// Signs in place with SHA-1 and RSA. Throws "x509 sign failed".
void x509_sign(x509_ptr const& cert, evp_pkey_ptr const& private_key);
// Adds a subjectAltName of directory names, one CN each (empty texts skipped); nothing for an empty
// list. A certificate that has the extension already: throws "X509_add1_ext_i2d failed".
void x509_set_alt_names(x509_ptr const& cert, std::vector<std::string> const& names);

// Whether the certificate verifies against the issuer as the only trusted authority (signature chain
// and validity, at the security level of the engine's TLS contexts). Never logs.
bool x509_issued_by(x509_ptr const& cert, x509_ptr const& issuer);

// Name texts keep the entry's full stored length: a NUL inside never shortens them.
std::string x509_common_name(x509_ptr const& cert);
// The CN of every directory-name entry of the subjectAltName, in order; other entry types are skipped.
std::vector<std::string> x509_alt_names(x509_ptr const& cert);
// Validity bounds as GeneralizedTime text (a UTCTime gets its century); empty when missing.
std::string x509_not_before(x509_ptr const& cert);
std::string x509_not_after(x509_ptr const& cert);

// The first entry of the attribute (an OpenSSL NID), or empty. Throws "X509_NAME get text failed".
std::string name_entry_text(X509_NAME* name, int nid);
// Appends an ASCII entry. Throws "X509_NAME add entry failed".
void add_name_entry(X509_NAME* name, int nid, std::string const& text);

// Empties the calling thread's OpenSSL error queue into ERROR lines.
void log_errors();

// ----- digests, random bytes and text encodings ------------------------------------------------------

// n bytes from OpenSSL's generator. Throws std::runtime_error when the generator does not report
// success: its callers make keys and identifiers from them.
stdx::binary random_bytes(std::size_t n);

// Lower-case hexadecimal, two characters per byte.
std::string hex_encode(void const* bytes, std::size_t length);
std::string bin_to_hex(stdx::binary const& bytes);
// Either case. Throws "invalid hex character" on another character or an odd length.
stdx::binary hex_to_bin(std::string const& text);

std::string sha1_to_hex(std::string const& text);
stdx::binary md5_to_bin(std::string const& text);
std::string md5_to_base64(std::string const& text);

// The engine's own base32 text of bytes ("abcdefghijklmnopqrstuvwxyz234567", no padding): one character
// per input byte plus a tail of up to two. It is not RFC 4648 base32 beyond two bytes, and stored file
// names depend on it as it is.
std::string bin_to_base32(stdx::binary const& bytes);

// The bare address in lower case from what a user typed ("Name <A@B.c>" gives "a@b.c"), or empty.
std::string normalize_email(std::string const& text);

// ----- fragment encryption ---------------------------------------------------------------------------

// AES-128-CBC with PKCS#7 padding; the key has 16 bytes, the vector 16 bytes or none (zeros). Both
// log "<function>: <step> failed" at ERROR and throw "<step> failed".
stdx::binary encrypt_fragment(void const* data, std::size_t length, stdx::binary const& key,
                              boost::optional<stdx::binary> const& iv = boost::none);
stdx::binary decrypt_fragment(void const* data, std::size_t length, stdx::binary const& key,
                              boost::optional<stdx::binary> const& iv = boost::none);

} // namespace comm::ssl
