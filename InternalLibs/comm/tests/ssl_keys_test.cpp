// Keys, signatures and certificates against the openssl command-line tool and Python's cryptography.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "tls_test_support.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <ctime>

namespace ssl_keys_test_cases {

namespace {

using namespace comm_test;
namespace ssl = comm::ssl;

std::string hex(std::string const& bytes) {
    return ssl::hex_encode(bytes.data(), bytes.size());
}

// Runs a command that must succeed; answers its output.
std::string must_run(std::string const& cmd) {
    // ASSERT macros cannot be used in a function that returns a value, so a failed command is
    // reported and the caller carries on with whatever output there was.
    auto [status, out] = run_command(cmd);
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
    return out;
}

bool contains(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

// The size and exponent are read by the command-line tool from the written DER, so the test covers
// the private key writer along with the generator.
TEST(SslKeys, GeneratedKeyIs1024BitsWithExponent17) {
    captured_log log;
    scratch_dir tmp;
    auto key = ssl::generate_rsa_key();
    ASSERT_TRUE(key);
    EXPECT_FALSE(log.sink->lines_with("rsa keygen ").empty()) << "progress lines at DEBUG";
    write_file(tmp / "k.der", ssl::write_rsa_private_key(key).str());
    std::string const text =
        must_run(openssl_cmd("rsa -inform DER -in " + (tmp / "k.der") + " -text -noout"));
    EXPECT_TRUE(contains(text, "1024 bit")) << text;
    EXPECT_TRUE(contains(text, "publicExponent: 17 (0x11)")) << text;
}

// Writes one key in five forms, once by the library and once by the tool, and compares the results
// byte for byte. Other programs read these files, so a form that merely reads back in the library
// would not be enough.
TEST(SslKeys, WritersEqualTheCommandLineTool) {
    scratch_dir tmp;
    std::string const pem = fixture("server.key"); // PKCS#8, as openssl genpkey writes it
    auto key = ssl::load_rsa_private_key(pem);
    ASSERT_TRUE(key) << "a PKCS#8 private key is read";
    EXPECT_TRUE(ssl::read_rsa_private_key_pem(read_file(pem)));

    // OpenSSL 3 writes PKCS#8 unless told -traditional, which gives the older PKCS#1 private key.
    // -RSAPublicKey_out is the PKCS#1 public key and -pubout the SubjectPublicKeyInfo form.
    struct form {
        char const* args;
        bool der;
        std::string ours;
    } const forms[] = {
        {"-traditional -outform DER", true, ssl::write_rsa_private_key(key).str()},
        {"-RSAPublicKey_out -outform DER", true, ssl::write_rsa_public_key(key).str()},
        {"-traditional", false, ssl::write_rsa_private_key_pem(key)},
        {"-RSAPublicKey_out", false, ssl::write_rsa_public_key_pem(key)},
        {"-pubout", false, ssl::write_rsa_pubkey_pem(key)},
    };
    for (auto const& f : forms) {
        must_run(openssl_cmd("rsa -in " + pem + " " + f.args + " -out " + (tmp / "out")));
        std::string const theirs = read_file(tmp / "out");
        // DER is compared as hex so that a mismatch prints readably; PEM is text already.
        EXPECT_EQ(f.der ? hex(f.ours) : f.ours, f.der ? hex(theirs) : theirs) << "openssl rsa " << f.args;
    }

    // The digest covers the PKCS#1 public key in DER, not the SubjectPublicKeyInfo around it;
    // hashing the other form would give a different value for the same key.
    must_run(openssl_cmd("rsa -in " + pem + " -RSAPublicKey_out -outform DER -out " + (tmp / "pub.der")));
    std::string const py = must_run("/usr/bin/python3 -c \"import hashlib,sys; "
                                    "print(hashlib.sha1(open(sys.argv[1],'rb').read()).hexdigest())\" " +
                                    (tmp / "pub.der"));
    EXPECT_EQ(ssl::bin_to_hex(ssl::public_key_sha1(key)) + "\n", py);
    EXPECT_EQ(ssl::bin_to_hex(ssl::public_key_sha1(ssl::load_x509(fixture("server.pem")))) + "\n", py)
        << "the certificate's key gives the same digest";
}

// Public keys come in two layouts with similar function names: read_rsa_public_key takes PKCS#1,
// read_rsa_pubkey takes SubjectPublicKeyInfo. Each must read what its own writer makes and answer
// null for the other layout, in DER as in PEM.
TEST(SslKeys, ReadersTakeTheirOwnFormAndRefuseTheOther) {
    captured_log log;
    auto key = ssl::load_rsa_private_key(fixture("server.key"));
    ASSERT_TRUE(key);
    auto const pub = ssl::write_rsa_public_key(key);
    auto const priv = ssl::write_rsa_private_key(key);
    auto const pub_pem = ssl::write_rsa_public_key_pem(key);
    auto const info_pem = ssl::write_rsa_pubkey_pem(key);
    // A null key becomes an empty string, so a failed read shows up as a mismatch instead of being
    // passed on to the writer.
    auto const pub_der_of = [](ssl::rsa_ptr const& k) { return k ? ssl::write_rsa_public_key(k).str() : ""; };

    EXPECT_EQ(pub_der_of(ssl::read_rsa_public_key(pub)), pub.str());
    EXPECT_EQ(ssl::write_rsa_private_key(ssl::read_rsa_private_key(priv)).str(), priv.str());
    EXPECT_EQ(pub_der_of(ssl::read_rsa_public_key_pem(pub_pem)), pub.str());
    EXPECT_EQ(pub_der_of(ssl::read_rsa_pubkey_pem(info_pem)), pub.str());
    EXPECT_EQ(
        ssl::write_rsa_private_key(ssl::read_rsa_private_key_pem(ssl::write_rsa_private_key_pem(key))).str(),
        priv.str());

    // SubjectPublicKeyInfo DER: the PEM body decoded by the tool.
    scratch_dir tmp;
    must_run(
        openssl_cmd("rsa -in " + fixture("server.key") + " -pubout -outform DER -out " + (tmp / "spki")));
    stdx::binary const spki(read_file(tmp / "spki"));
    EXPECT_EQ(pub_der_of(ssl::read_rsa_pubkey(spki)), pub.str());

    // Nothing has been logged up to here, so the 4 lines counted below belong to the four refusals
    // that follow.
    EXPECT_TRUE(log.sink->lines_with("rsa read public key failed").empty());
    EXPECT_FALSE(ssl::read_rsa_public_key(spki));
    EXPECT_FALSE(ssl::read_rsa_pubkey(pub));
    EXPECT_FALSE(ssl::read_rsa_public_key_pem(info_pem));
    EXPECT_FALSE(ssl::read_rsa_pubkey_pem(pub_pem));
    EXPECT_EQ(log.sink->lines_with("rsa read public key failed").size(), 4u);
    EXPECT_FALSE(ssl::read_rsa_private_key(stdx::binary(std::string("\x30\x03\x02\x01", 4))));
    EXPECT_FALSE(ssl::load_rsa_private_key(tmp / "missing.pem"));
    // Broken DER and a missing file end in the same log line, one each.
    EXPECT_EQ(log.sink->lines_with("rsa read private key failed").size(), 2u);
}

TEST(SslKeys, InconsistentKeyFailsTheCheck) {
    captured_log log;
    auto key = ssl::load_rsa_private_key(fixture("server.key"));
    ASSERT_TRUE(key);
    // The same key with d changed by 2.
    RSA* bad = RSAPrivateKey_dup(key.get());
    BIGNUM const *n, *e, *d;
    RSA_get0_key(bad, &n, &e, &d);
    // RSA_get0_key hands out pointers that still belong to the key, so d is copied before it is
    // changed.
    BIGNUM* d2 = BN_dup(d);
    BN_add_word(d2, 2);
    // The null arguments keep n and e as they are. The key takes ownership of d2, so it must not
    // be freed here.
    RSA_set0_key(bad, nullptr, nullptr, d2);
    // The pointer takes over bad and frees it with RSA_free once the text is written. The PEM is
    // well formed, so the refusal below comes from the consistency check and not from parsing.
    std::string const pem = ssl::write_rsa_private_key_pem(ssl::rsa_ptr(bad, RSA_free));
    ASSERT_FALSE(pem.empty());
    EXPECT_FALSE(ssl::read_rsa_private_key_pem(pem));
    EXPECT_EQ(log.sink->lines_with("rsa private key failed check (0)").size(), 1u);
}

// The next test starts this case in a child process by its full name, so renaming it means
// changing the filter there as well.
TEST(SslKeys, EncryptedKeyFailsWithoutAPrompt) {
    captured_log log;
    EXPECT_FALSE(ssl::load_rsa_private_key(fixture("encrypted.key")));
    EXPECT_EQ(log.sink->lines_with("rsa read private key failed").size(), 1u);
}

// The same under a terminal (where OpenSSL's default callback would prompt): the child must end by itself.
// It runs the one case whatever shard of the binary this run is.
TEST(SslKeys, EncryptedKeyFailsWithoutAPromptUnderATerminal) {
    // The variable marks the child process, so a child that reached this test would skip it
    // instead of starting another child.
    if (std::getenv("COMM_TLS_CHILD")) GTEST_SKIP() << "child run";
    fixture("encrypted.key");
    // script gives the child a terminal of its own and passes on its exit status, while the input
    // from /dev/null leaves nobody to answer a prompt; the timeout ends a child that waits for
    // one. The path uses this process's id because /proc/self would mean whichever process opens
    // it, not this test binary.
    std::string const cmd =
        "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX COMM_TLS_CHILD=1 timeout 60 script -qec '/proc/" + std::to_string(getpid()) +
        "/exe --gtest_color=no --gtest_filter=SslKeys.EncryptedKeyFailsWithoutAPrompt' /dev/null </dev/null";
    auto [status, out] = run_command(cmd);
    EXPECT_EQ(status, 0) << out;
    // The count matters: a filter that matches no test also exits with status 0, but reports 0
    // tests.
    EXPECT_TRUE(contains(out, "[  PASSED  ] 1 test")) << out;
}

TEST(SslKeys, SignaturesEqualPkeyutl) {
    captured_log log;
    scratch_dir tmp;
    auto key = ssl::load_rsa_private_key(fixture("server.key"));
    ASSERT_TRUE(key);
    must_run(openssl_cmd("rsa -in " + fixture("server.key") + " -pubout -out " + (tmp / "pub.pem")));
    // 115 is the longest input that fits. The 1024-bit key gives 128-byte blocks, PKCS#1 padding
    // takes at least 11 of them, and the two header bytes added below leave 128 - 11 - 2 = 115.
    for (std::size_t size : {std::size_t(20), std::size_t(115)}) {
        std::string data;
        for (std::size_t i = 0; i < size; ++i)
            data += static_cast<char>(i * 7 + 1);
        // What gets signed is the data wrapped as a DER OCTET STRING: the tag 04, the length, then
        // the data, so 20 bytes start with 04 14. A single length byte works up to 127, enough for
        // both sizes.
        std::string const octets = std::string("\x04", 1) + static_cast<char>(size) + data;
        write_file(tmp / "in", octets);
        // pkeyutl takes at most a digest's size of input, so the longer case goes through rsautl.
        must_run(openssl_cmd((size <= 20 ? "pkeyutl -pkeyopt rsa_padding_mode:pkcs1 -sign -inkey "
                                         : "rsautl -pkcs -sign -inkey ") +
                             fixture("server.key") + " -in " + (tmp / "in") + " -out " + (tmp / "sig")));
        auto const sig = ssl::rsa_sign(stdx::binary(data), key);
        EXPECT_EQ(sig.size(), 128u);
        EXPECT_EQ(hex(sig.str()), hex(read_file(tmp / "sig"))) << size << " bytes";
        write_file(tmp / "ours", sig.str());
        // Recovers the signed content with the public key, which shows that the header is part of
        // it and that no digest was taken.
        must_run(openssl_cmd("pkeyutl -verifyrecover -pubin -inkey " + (tmp / "pub.pem") +
                             " -pkeyopt rsa_padding_mode:pkcs1 -in " + (tmp / "ours") + " -out " +
                             (tmp / "rec")));
        EXPECT_EQ(hex(read_file(tmp / "rec")), hex(octets));

        EXPECT_TRUE(ssl::rsa_verify(stdx::binary(data), sig, key));
        std::string changed = data;
        // Flipping one bit is enough to make the signature fail.
        changed[3] ^= 1;
        EXPECT_FALSE(ssl::rsa_verify(stdx::binary(changed), sig, key));
        EXPECT_FALSE(ssl::rsa_verify(stdx::binary(data), stdx::binary(sig, 1), key)) << "127-byte signature";
    }
    // One byte over the limit: 116 + 2 = 118, but only 117 fit beside the padding. The result is
    // empty and one line is logged; nothing is thrown, so callers have to check for an empty
    // signature.
    auto const too_long = ssl::rsa_sign(stdx::binary(std::string(116, 'x')), key);
    EXPECT_TRUE(too_long.empty());
    EXPECT_EQ(log.sink->lines_with("rsa sign failed (0)").size(), 1u);
}

// What a test needs to issue a certificate: the authority's certificate, the authority's key to
// sign with, and the key pair whose public half goes into the new certificate.
struct issued {
    ssl::x509_ptr ca;
    ssl::rsa_ptr ca_key;
    ssl::rsa_ptr key;
};
issued issuer(std::string const& name) {
    // The subject key is client.key for either authority, so certificates from different issuers
    // differ only in what the issuer contributes.
    return {ssl::load_x509(fixture(name + ".pem")), ssl::load_rsa_private_key(fixture(name + ".key")),
            ssl::load_rsa_private_key(fixture("client.key"))};
}

TEST(SslCertificates, CreatedCertificateAsTheToolsReadIt) {
    scratch_dir tmp;
    auto const is = issuer("ca");
    // The times before and after bracket the creation, so the validity checks below hold even if
    // the clock ticks over in between.
    std::time_t const before = std::time(nullptr);
    auto cert = ssl::create_x509(4242, is.ca, 1, 365, ssl::public_evp_key(is.key), "engine-42", true);
    std::time_t const after = std::time(nullptr);
    ssl::x509_set_alt_names(cert, {"abc"});
    // Signing comes last, because the signature covers the extensions; adding the alternative
    // names afterwards would make it invalid.
    ssl::x509_sign(cert, ssl::private_evp_key(is.ca_key));
    write_file(tmp / "c.pem", ssl::write_x509_pem(cert));

    std::string const text = must_run(openssl_cmd("x509 -in " + (tmp / "c.pem") + " -noout -text"));
    for (char const* part :
         {"Version: 3 (0x2)", "Serial Number: 4242 (0x1092)", "sha1WithRSAEncryption", "DirName:/CN=abc"})
        EXPECT_TRUE(contains(text, part)) << part << "\n" << text;
    // Level 0 is needed because the certificate carries a SHA-1 signature, which OpenSSL 3 refuses
    // at higher levels.
    std::string const verify =
        must_run(openssl_cmd("verify -auth_level 0 -CAfile " + fixture("ca.pem") + " " + (tmp / "c.pem")));
    EXPECT_TRUE(contains(verify, ": OK")) << verify;

    std::string const py =
        must_run("/usr/bin/python3 -c \"import sys,calendar; from cryptography import x509; "
                 "c=x509.load_pem_x509_certificate(open(sys.argv[1],'rb').read()); "
                 "print(calendar.timegm(c.not_valid_before.timetuple()), "
                 "calendar.timegm(c.not_valid_after.timetuple())); "
                 "print(c.issuer.rfc4514_string()); "
                 "print('|'.join(a.oid._name + '=' + a.value for a in c.subject))\" " +
                 (tmp / "c.pem"));
    std::istringstream lines(py);
    long nb = 0, na = 0;
    lines >> nb >> na;
    // The arguments 1 and 365 mean one day back and 365 days ahead, both counted from the time of
    // creation: with 86400 seconds to a day, the start lies between before - 86400 and after -
    // 86400.
    EXPECT_GE(nb, before - 86400);
    EXPECT_LE(nb, after - 86400);
    EXPECT_GE(na, before + 365 * 86400);
    EXPECT_LE(na, after + 365 * 86400);
    std::string issuer_line, subject_line;
    // std::ws skips the newline left behind by the two numbers; without it getline would return an
    // empty issuer line.
    std::getline(lines >> std::ws, issuer_line);
    std::getline(lines, subject_line);
    // The RFC 4514 text lists the parts in reverse, so CN comes first, while the subject below is
    // in stored order. Country, state and organisation are copied from the authority; the common
    // name is replaced.
    EXPECT_EQ(issuer_line, "CN=Test CA,O=Vellumo Test,ST=Bayern,C=DE");
    EXPECT_EQ(subject_line, "countryName=DE|stateOrProvinceName=Bayern|organizationName=Vellumo Test|"
                            "commonName=engine-42");

    EXPECT_EQ(ssl::x509_common_name(cert), "engine-42");
    EXPECT_EQ(ssl::x509_alt_names(cert), std::vector<std::string>{"abc"});
    EXPECT_EQ(ssl::write_x509(ssl::read_x509(ssl::write_x509(cert))).str(), ssl::write_x509(cert).str());
    try {
        // Setting the names is not repeatable: a certificate that already has the extension makes
        // the call throw, so all names have to go into one call.
        ssl::x509_set_alt_names(cert, {"again"});
        ADD_FAILURE() << "a second subjectAltName was added";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "X509_add1_ext_i2d failed");
    }
}

TEST(SslCertificates, SubjectVariants) {
    auto const is = issuer("ca");
    auto const no_st = issuer("ca_nost");
    auto const pub = ssl::public_evp_key(is.key);
    // X509_NAME_oneline writes the parts in stored order with a slash before each, cutting the
    // text off at the size of the buffer.
    auto const subject = [](ssl::x509_ptr const& c) {
        char buf[512] = {};
        X509_NAME_oneline(X509_get_subject_name(c.get()), buf, sizeof buf);
        return std::string(buf);
    };
    // Copying takes the country, state and organisation the authority has; a missing state is left
    // out, not written empty. An empty common name adds no CN part, so without copying the whole
    // subject is empty.
    struct {
        ssl::x509_ptr ca;
        std::string cn;
        bool copy;
        std::string expected;
    } const cases[] = {
        {is.ca, "e1", false, "/CN=e1"},
        {is.ca, "", false, ""},
        {no_st.ca, "e2", true, "/C=DE/O=No State Org/CN=e2"},
        {is.ca, "", true, "/C=DE/ST=Bayern/O=Vellumo Test"},
    };
    for (auto const& c : cases) {
        auto cert = ssl::create_x509(1, c.ca, 1, 365, pub, c.cn, c.copy);
        EXPECT_EQ(subject(cert), c.expected) << "cn '" << c.cn << "' copy " << c.copy;
    }
    auto plain = ssl::create_x509(1, is.ca, 0, 1, pub, "x", false);
    ssl::x509_set_alt_names(plain, {});
    EXPECT_LT(X509_get_ext_by_NID(plain.get(), NID_subject_alt_name, -1), 0) << "an empty list adds nothing";
    EXPECT_TRUE(ssl::x509_alt_names(plain).empty());

    // A NUL inside a common name never shortens it.
    std::string const tricky("engine\0evil", 11);
    auto nul = ssl::create_x509(1, is.ca, 0, 1, pub, tricky, false);
    ssl::x509_set_alt_names(nul, {tricky});
    EXPECT_EQ(ssl::x509_common_name(nul), tricky);
    EXPECT_EQ(ssl::x509_alt_names(nul), std::vector<std::string>{tricky});
    // A null authority throws even when nothing is to be copied from it.
    EXPECT_THROW(ssl::create_x509(1, ssl::x509_ptr(), 0, 1, pub, "x", false), std::runtime_error);
}

// Reads back a certificate that the library did not write. An entry of another kind is passed over
// without an error and does not appear in the list as an empty name.
TEST(SslCertificates, AltNamesOfAToolMadeCertificate) {
    auto cert = ssl::load_x509(fixture("altnames.pem"));
    ASSERT_TRUE(cert);
    EXPECT_EQ(ssl::x509_alt_names(cert), std::vector<std::string>{"abc"}) << "the DNS entry is skipped";
    EXPECT_EQ(ssl::x509_common_name(cert), "alt");
}

// Checks that both ASN.1 time forms come out with a four-digit year. UTCTime stores two digits, of
// which 00 to 49 mean 20xx and 50 to 99 mean 19xx, so 49 becomes 2049 and 50 becomes 1950.
// GeneralizedTime already holds four and passes unchanged.
TEST(SslCertificates, ValidityTexts) {
    auto const is = issuer("ca");
    auto cert = ssl::create_x509(1, is.ca, 0, 1, ssl::public_evp_key(is.key), "x", false);
    struct {
        char const* stored;
        bool generalized;
        char const* expected;
    } const cases[] = {
        {"350101000000Z", false, "20350101000000Z"},
        {"491231235959Z", false, "20491231235959Z"},
        {"500101000000Z", false, "19500101000000Z"},
        {"20520131120000Z", true, "20520131120000Z"},
    };
    for (auto const& c : cases) {
        // The pointer leads into the certificate itself, so setting the string changes its end
        // date in place and one certificate serves all rows.
        ASN1_TIME* t = X509_getm_notAfter(cert.get());
        int const ok = c.generalized ? ASN1_GENERALIZEDTIME_set_string(t, c.stored)
                                     : ASN1_UTCTIME_set_string(t, c.stored);
        ASSERT_EQ(ok, 1) << c.stored;
        EXPECT_EQ(ssl::x509_not_after(cert), c.expected) << c.stored;
    }
    // 14 digits and the closing Z.
    EXPECT_EQ(ssl::x509_not_before(cert).size(), 15u);
}

// Each of the three readers answers null and logs a line of its own, so the log tells unreadable
// PEM, a missing file and unreadable DER apart. Details from OpenSSL's error queue go out as
// separate entries, each with file, line and data inside one entry.
TEST(SslCertificates, UnreadableTextsLogTheErrorQueue) {
    captured_log log;
    EXPECT_FALSE(ssl::read_x509_pem("no certificate here"));
    EXPECT_EQ(log.sink->lines_with("failed to parse X509 cert").size(), 1u);
    auto const queue = log.sink->lines_with("ssl error code: ");
    ASSERT_FALSE(queue.empty());
    EXPECT_TRUE(contains(queue.front(), "\n  file: ")) << queue.front();
    EXPECT_TRUE(contains(queue.front(), "  line: ")) << queue.front();
    EXPECT_TRUE(contains(queue.front(), "\n  data: ")) << queue.front();
    EXPECT_FALSE(ssl::load_x509("/nonexistent/cert.pem"));
    EXPECT_EQ(log.sink->lines_with("failed to load x509 certificate").size(), 1u);
    EXPECT_FALSE(ssl::read_x509(stdx::binary(std::string("garbage"))));
    EXPECT_EQ(log.sink->lines_with("x509 read failed").size(), 1u);
}

} // namespace

} // namespace ssl_keys_test_cases
