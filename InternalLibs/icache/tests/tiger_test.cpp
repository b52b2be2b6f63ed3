// The Tiger hash against known worked values and libgcrypt's GCRY_MD_TIGER (same byte order),
// reached through python3's ctypes so that no test links it.

#include "icache/hash_file.hpp"
#include "icache/tiger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "test_support.hpp"

namespace {

std::string hex_of(tiger_hash const& h) {
    std::string out;
    tiger_to_hex(h.data(), out);
    return out;
}

// The streaming path in its required order: init, one update with the whole input, final. The
// other tests use this result as the yardstick for the one-shot and piecewise calls.
tiger_hash hash_of(std::string const& bytes) {
    tiger_ctx ctx;
    tiger_init(ctx);
    tiger_update(ctx, bytes);
    return tiger_final(ctx);
}

TEST(Tiger, WorkedValues) {
    tiger_hash const abc = hash_of("abc");
    EXPECT_EQ(hex_of(abc), "F258C1E88414AB2A527AB541FFC5B8BF935F7B951C132951");
    EXPECT_EQ(tiger_base64(abc), "8ljB6IQUqypSerVB/8W4v5Nfe5UcEylR");
    // Digits carry over from byte to byte. The first byte 0xF2 is 242 = 6 * 36 + 26, which writes
    // "q" and carries 6; with the second byte 0x58 that makes 6 * 256 + 88 = 1624, whose two
    // lowest digits are 4 and 9, hence "q49".
    EXPECT_EQ(tiger_base36(abc), "q49hsjwgd326uietixzrlgij7vzzmlcc7795n");
    EXPECT_EQ(hex_of(hash_of("")), "24F0130C63AC933216166E76B1BB925FF373DE2D49584E7A");
    unsigned char out[TIGER_DIGEST_SIZE];
    tiger_digest(out, "abc", 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), abc.bytes());

    tiger_hash const zero(std::string(TIGER_DIGEST_SIZE, '\0'));
    EXPECT_EQ(tiger_base36(zero), std::string(37, '0'));
    EXPECT_EQ(tiger_base64(zero), std::string(32, 'A'));
    // A hash is built from exactly 24 bytes, so one byte fewer or more must throw. In the pointer
    // form the length has to be refused before any copying, because the literal "x" holds only two
    // bytes.
    EXPECT_THROW(tiger_hash(std::string(23, 'x')), std::invalid_argument);
    EXPECT_THROW(tiger_hash("x", 25), std::invalid_argument);
}

TEST(Tiger, AgreesWithLibgcryptInPiecesAndUnaligned) {
    // The fixed seed gives the same inputs on every run, so a failing length can be reproduced.
    std::mt19937 rng(18);
    std::vector<std::string> inputs;
    // Every length from 0 to 300 covers the empty input, each position of the padding within a
    // 64-byte block, and inputs of several blocks.
    for (int n = 0; n <= 300; ++n) {
        std::string s(static_cast<std::size_t>(n), '\0');
        for (auto& ch : s)
            ch = static_cast<char>(rng() & 0xFF);
        inputs.push_back(s);
    }
    std::ostringstream request;
    for (auto const& s : inputs) {
        // The unsigned type matters: a negative char shifted right would index before the start of
        // the digit string.
        for (unsigned char ch : s)
            request << "0123456789abcdef"[ch >> 4] << "0123456789abcdef"[ch & 15];
        // One line per input, so the empty input is a blank line, which fromhex turns into zero
        // bytes.
        request << "\n";
    }
    auto const r = db_test::run({"python3", "-c",
                                 "import ctypes, sys\n"
                                 "g = ctypes.CDLL('libgcrypt.so.20')\n"
                                 "g.gcry_check_version(None)\n"
                                 "for line in sys.stdin:\n"
                                 "    data = bytes.fromhex(line.strip())\n"
                                 "    out = ctypes.create_string_buffer(24)\n"
                                 "    g.gcry_md_hash_buffer(6, out, data, len(data))\n"
                                 "    print(out.raw.hex().upper())\n"},
                                request.str());
    // Stops the test here, since without the answers each comparison below would fail too.
    ASSERT_EQ(r.status, 0);
    std::istringstream answers(r.out);
    // Must hold the offset of 3 plus the longest input, 303 bytes.
    std::vector<char> unaligned_store(400);
    for (auto const& s : inputs) {
        std::string expected;
        // Answers come in the order of the inputs, so exactly one line is taken per input.
        std::getline(answers, expected);
        EXPECT_EQ(hex_of(hash_of(s)), expected) << s.size() << " bytes fed whole";
        // Sizes around the 64-byte block: 130 bytes in pieces of 63 arrive as 63, 63 and 4, so
        // blocks are completed across calls. For the empty input the loop makes no update at all.
        for (std::size_t piece : {1u, 63u, 64u, 65u}) {
            tiger_ctx ctx;
            tiger_init(ctx);
            for (std::size_t at = 0; at < s.size(); at += piece)
                tiger_update(ctx, s.data() + at, static_cast<std::uint32_t>(std::min(piece, s.size() - at)));
            EXPECT_EQ(hex_of(tiger_final(ctx)), expected) << s.size() << " bytes in pieces of " << piece;
        }
        std::memcpy(unaligned_store.data() + 3, s.data(), s.size());
        unsigned char out[TIGER_DIGEST_SIZE];
        tiger_digest(out, unaligned_store.data() + 3, static_cast<std::uint32_t>(s.size()));
        EXPECT_EQ(hex_of(tiger_hash(out, sizeof out)), expected)
            << s.size() << " bytes from unaligned memory";
        tiger_hash const h = hash_of(s);
        // 24 bytes are eight groups of three, so the base64 text has 32 characters and no padding.
        EXPECT_EQ(tiger_base64(h).size(), 32u);
        EXPECT_EQ(tiger_base36(h).size(), 37u);
    }
}

TEST(Tiger, Base36DigitsOfOneByte) {
    // The digits of each byte's group come least significant first: a first byte of 35 alone is "z".
    std::string bytes(TIGER_DIGEST_SIZE, '\0');
    bytes[0] = 35;
    EXPECT_EQ(tiger_base36(tiger_hash(bytes)), "z" + std::string(36, '0'));
    bytes[0] = 0;
    bytes[1] = 1;
    // The second byte makes v = 1 and writes two digits: "1" then "0".
    EXPECT_EQ(tiger_base36(tiger_hash(bytes)), "010" + std::string(34, '0'));
}

TEST(Tiger, HashFile) {
    db_test::temp_dir dir;
    std::mt19937 rng(7);
    for (std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 16384u, 100000u}) {
        std::string bytes(size, '\0');
        for (auto& ch : bytes)
            ch = static_cast<char>(rng() & 0xFF);
        std::string const file = dir.file("f" + std::to_string(size));
        // The temporary stream is closed at the end of this statement, so all bytes are on disk
        // before hash_file opens the file.
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        auto const [digest, count] = icache::hash_file(file);
        EXPECT_EQ(count, size);
        EXPECT_EQ(digest, hash_of(bytes).bytes()) << size << " bytes";
    }
    struct failure {
        std::string path;
        std::string message;
    };
    std::string const unreadable = dir.file("unreadable");
    std::ofstream(unreadable) << "x";
    std::filesystem::permissions(unreadable, std::filesystem::perms::none);
    std::vector<failure> failures = {{dir.file("missing"), "file not found"}};
    // Root can read the file despite its permissions, so this case only holds for other users.
    if (getuid() != 0) failures.push_back({unreadable, "file not found"});
    for (auto const& f : failures) {
        try {
            icache::hash_file(f.path);
            // Reached only when hash_file returned without throwing.
            ADD_FAILURE() << f.path << ": expected " << f.message;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), f.message);
        }
    }
}

} // namespace
