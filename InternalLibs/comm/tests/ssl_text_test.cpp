// Digests, encodings, random bytes and fragment encryption against Python and the openssl tool.
// The failing generator is installed through the only interface that replaces it, a deprecated one.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "tls_test_support.hpp"

#include <openssl/rand.h>

#include <gtest/gtest.h>

namespace {

using namespace comm_test;
namespace ssl = comm::ssl;

// Taking ints lets callers list values above 127 without a narrowing error, and appending one char
// at a time keeps embedded zero bytes.
std::string bytes_of(std::initializer_list<int> v) {
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

TEST(SslText, DigestsEqualPython) {
    std::vector<std::string> const inputs = {"", "abc", "The quick brown fox jumps over the lazy dog",
                                             bytes_of({0, 0xff, 0x80, 0x0a}), std::string(1000, 'z')};
    // Inputs travel as hex because a command-line argument cannot hold a zero byte. The quotes
    // keep the empty input as an argument of its own, so the output lines stay in step with the
    // inputs.
    std::string args;
    for (auto const& in : inputs)
        args += " '" + ssl::hex_encode(in.data(), in.size()) + "'";
    auto [status, out] =
        run_command("/usr/bin/python3 -c \"import sys,hashlib,base64\n"
                    "for a in sys.argv[1:]:\n"
                    "  b=bytes.fromhex(a); print(hashlib.sha1(b).hexdigest(), hashlib.md5(b).hexdigest(), "
                    "base64.b64encode(hashlib.md5(b).digest()).decode())\"" +
                    args);
    ASSERT_EQ(status, 0) << out;
    // Python prints three words per input in argument order, so reading three words per round
    // pairs them with the right input.
    std::istringstream lines(out);
    for (auto const& in : inputs) {
        std::string sha1, md5, b64;
        lines >> sha1 >> md5 >> b64;
        EXPECT_EQ(ssl::sha1_to_hex(in), sha1) << "input of " << in.size() << " bytes";
        EXPECT_EQ(ssl::bin_to_hex(ssl::md5_to_bin(in)), md5) << "input of " << in.size() << " bytes";
        EXPECT_EQ(ssl::md5_to_base64(in), b64) << "input of " << in.size() << " bytes";
    }
    // A fixed value for the empty input, which holds even without the Python run.
    EXPECT_EQ(ssl::md5_to_base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(SslText, Hex) {
    std::string const b = bytes_of({0x00, 0xab, 0x0f});
    EXPECT_EQ(ssl::hex_encode(b.data(), b.size()), "00ab0f");
    EXPECT_EQ(ssl::hex_encode(nullptr, 0), "");
    EXPECT_EQ(ssl::bin_to_hex(stdx::binary(b)), "00ab0f");
    EXPECT_EQ(ssl::hex_to_bin("00aB0f").str(), b);
    EXPECT_EQ(ssl::hex_to_bin("").size(), 0u);
    // The four cases are an odd length, a bad second digit, a bad first digit and a space; they
    // all have to give the same message.
    for (char const* bad : {"abc", "0g", "g0", "0 "}) {
        try {
            ssl::hex_to_bin(bad);
            ADD_FAILURE() << "'" << bad << "' was decoded";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "invalid hex character") << bad;
        }
    }
}

// The engine's own base32 (not RFC 4648 beyond two bytes): one character per byte plus a tail.
TEST(SslText, Base32) {
    // "fo" and "foo" give the same text, so this encoding cannot be reversed in general. Values
    // made with it have to be compared in encoded form.
    struct {
        std::string in;
        std::string out;
    } const cases[] = {
        {"", ""},
        {"f", "my"},
        {"fo", "mzxq"},
        {"foo", "mzxq"},
        {"abc", "mfra"},
        {std::string(1, '\0'), "aa"},
        {std::string(20, '\0'), std::string(21, 'a')},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ssl::bin_to_base32(stdx::binary(c.in)), c.out) << "input of " << c.in.size() << " bytes";
    EXPECT_EQ(ssl::bin_to_base32(stdx::binary(std::string(20, '\xff'))).size(), 21u);
}

TEST(SslText, NormalizeEmail) {
    // The cases fix which part wins: with two at signs the text before the first is dropped, words
    // around the address are cut off, and the domain loses a leading hyphen and a trailing dot. An
    // address without a usable name or domain becomes the empty string.
    struct {
        char const* in;
        char const* out;
    } const cases[] = {
        {"  John.Doe@Example.COM  ", "john.doe@example.com"},
        {"John Doe <John.Doe@Example.com>", "john.doe@example.com"},
        {"a@b@c.d", "b@c.d"},
        {"no at sign", ""},
        {"someone@", ""},
        {"someone@ ...", ""},
        {"@example.com", ""},
        {"x@-my-host.example.", "x@my-host.example"},
        {"first last@dom.com more", "last@dom.com"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ssl::normalize_email(c.in), c.out) << "'" << c.in << "'";
}

// A random method whose bytes call fails, installed for the test's duration.
int failing_bytes(unsigned char*, int) {
    // OpenSSL's random calls return 1 on success, so 0 reports a failure and the buffer stays
    // untouched.
    return 0;
}
// A status of 0 tells OpenSSL that the generator is not seeded.
int failing_status() {
    return 0;
}

TEST(SslText, RandomBytes) {
    EXPECT_EQ(ssl::random_bytes(0).size(), 0u);
    auto const a = ssl::random_bytes(20);
    EXPECT_EQ(a.size(), 20u);
    // Two independent 20-byte draws agree by chance once in 2^160, so equal results mean a
    // generator that repeats itself.
    EXPECT_FALSE(a == ssl::random_bytes(20));

    captured_log log;
    // The random method is shared by the whole process, so the current one is kept for putting
    // back after the failing calls.
    RAND_METHOD const* original = RAND_get_rand_method();
    RAND_METHOD failing = {};
    failing.bytes = failing_bytes;
    failing.pseudorand = failing_bytes;
    failing.status = failing_status;
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    EXPECT_THROW(ssl::random_bytes(16), std::runtime_error);
    // OpenSSL keeps the pointer it was given, so the original must be back before the local struct
    // goes out of scope. EXPECT_THROW does not leave the test when it fails, so this line is still
    // reached.
    RAND_set_rand_method(original);
    EXPECT_EQ(log.sink->lines_with("ssl: rand_pseudo_bytes for size 16 returned 0").size(), 1u);
    // A normal draw after the restore shows that the failure left nothing behind for later tests.
    EXPECT_EQ(ssl::random_bytes(16).size(), 16u);
}

TEST(SslText, FragmentsEqualOpensslEnc) {
    scratch_dir tmp;
    std::string const key_bytes = bytes_of(
        {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f});
    stdx::binary const key(key_bytes);
    std::string const key_hex = ssl::bin_to_hex(key);
    // Giving the key and vector as hex skips password derivation, so the tool's output is bare
    // ciphertext without a salt header. The 32 zero digits are a 16-byte vector.
    std::string const enc = "openssl enc -aes-128-cbc -K " + key_hex + " -iv " + std::string(32, '0');
    struct {
        std::size_t plain;
        std::size_t cipher;
    } const cases[] = {{0, 16}, {15, 16}, {16, 32}, {17, 32}, {1000, 1008}};
    // Padding adds 1 to 16 bytes, so the size is (plain / 16 + 1) * 16: 15 bytes give 16, 16 bytes
    // give 32, and 1000 bytes give 63 * 16 = 1008.
    for (auto const& c : cases) {
        std::string plain;
        // Because 13 is odd, the pattern runs through all 256 byte values before it repeats, so
        // the 1000-byte case covers zero and high bytes too.
        for (std::size_t i = 0; i < c.plain; ++i)
            plain += static_cast<char>(i * 13);
        write_file(tmp / "p", plain);
        auto [s1, o1] = run_command(enc + " -in " + (tmp / "p") + " -out " + (tmp / "c") + " 2>&1");
        ASSERT_EQ(s1, 0) << o1;
        std::string const theirs = read_file(tmp / "c");
        auto const ours = ssl::encrypt_fragment(plain.data(), plain.size(), key);
        EXPECT_EQ(ours.size(), c.cipher) << c.plain << " bytes";
        EXPECT_EQ(ssl::bin_to_hex(ours), ssl::bin_to_hex(stdx::binary(theirs))) << c.plain << " bytes";
        EXPECT_EQ(ssl::bin_to_hex(ssl::encrypt_fragment(plain.data(), plain.size(), key,
                                                        stdx::binary(std::string(16, '\0')))),
                  ssl::bin_to_hex(ours))
            << "an absent vector is the zero vector";
        EXPECT_EQ(ssl::decrypt_fragment(theirs.data(), theirs.size(), key).str(), plain)
            << c.plain << " bytes";

        // The other direction: the tool has to read what encrypt_fragment wrote, padding included.
        write_file(tmp / "c2", ours.str());
        auto [s2, o2] = run_command(enc + " -d -in " + (tmp / "c2") + " -out " + (tmp / "p2") + " 2>&1");
        ASSERT_EQ(s2, 0) << o2;
        EXPECT_EQ(read_file(tmp / "p2"), plain);
    }

    captured_log log;
    std::string const c16 = ssl::encrypt_fragment("hello", 5, key).str();
    std::string const other_key(16, 'k');
    // Seventeen bytes are not a whole number of 16-byte blocks, and the empty input in the list
    // below lacks even the one block that padding always leaves.
    std::string const bad17 = c16 + "x";
    for (auto const& [bytes, k] :
         {std::pair{bad17, key_bytes}, std::pair{std::string(), key_bytes}, std::pair{c16, other_key}}) {
        try {
            auto const p = ssl::decrypt_fragment(bytes.data(), bytes.size(), stdx::binary(k));
            // Another key passes the padding test now and then (about one time in 256).
            EXPECT_EQ(k, other_key) << bytes.size() << " bytes were decrypted";
            EXPECT_NE(p.str(), "hello");
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "EVP_DecryptFinal failed");
        }
    }
    // The two inputs of wrong length fail on every run, while the wrong key adds a third line only
    // when its padding test fails. Hence a lower bound and not an exact count.
    EXPECT_GE(log.sink->lines_with("decrypt_fragment: EVP_DecryptFinal failed").size(), 2u);
}

} // namespace
