// The cut of photo files into backup fragments and their encryption, against an independent reading:
// tools/backup_server/fragments.py (the cut rule written apart, libgcrypt's Tiger and the openssl CLI).

#include "DataTestSupport.hpp"
#include "test_support.hpp"

#include "Data/Keys.hpp"
#include "Data/Lib_Images.hpp"
#include "json/base64.hpp"
#include "json/json_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace images_fragment_cipher_test {

namespace {

using Data::Lib::Images;

// Built from the source directory at compile time, so the tests need the source tree and python3
// when they run.
std::string const tool = std::string(VL_SOURCE_DIR) + "/tools/backup_server/fragments.py";

// After the insert args[0] is the interpreter, args[1] the script and args[2] the caller's first
// word, which names the failing command in the message; args must therefore not be empty. The
// output is returned untrimmed because "encrypt" yields raw bytes, whose last byte may happen to
// be a newline.
std::string tool_out(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", tool});
    auto const r = db_test::run(args);
    EXPECT_EQ(r.status, 0) << args[2];
    return r.out;
}

// For text output only: on a ciphertext it could remove real bytes.
std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// get_safe is handed an empty string to fall back on, so an empty result does not tell an absent
// key from an empty text.
std::string text(json::object const& o, char const* key) {
    return o[json::string(key)].get_safe<json::string>(json::string()).str();
}

json::binary bytes_of(json::object const& o, char const* key) {
    return o[json::string(key)].get_safe<json::binary>(json::binary());
}

// Passing the length keeps zero bytes, which a plain C string conversion would stop at.
std::string as_string(json::binary const& b) {
    return std::string(reinterpret_cast<char const*>(b.data()), b.size());
}

// libgcrypt's Tiger of the bytes, as Base64 text.
std::string tiger_text(db_test::temp_dir const& dir, std::string const& bytes) {
    std::string const file = dir.file("tiger.in");
    // The unnamed stream is closed at the end of this statement, before the tool opens the file.
    // Each call overwrites the same tiger.in.
    std::ofstream(file, std::ios::binary) << bytes;
    auto const r = db_test::run(
        {"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/photo_fixture.py", "tiger", file});
    EXPECT_EQ(r.status, 0);
    return trimmed(r.out);
}

// Both functions work in place: they read the plaintext member and add the hashes and the
// ciphertext to the same object.
json::object encrypted(std::string const& bytes, bool whole = false) {
    json::object f;
    f[json::string(Keys::plaintext)] = json::value(json::binary(bytes));
    if (whole)
        Images::encrypt_whole(f);
    else
        Images::encrypt_fragment(f);
    return f;
}

} // namespace

// Sizes of the cut: the layouts with known answers, then the Python cut of every file, with the hash
// rule (a file not starting with 0xFF is one piece that carries the given hash).
TEST(ImagesFragments, CutMatchesTheLayoutsAndTheIndependentRule) {
    db_test::temp_dir dir;
    // Writes the JPEG layouts into the folder, so it must run before the loop reads them.
    tool_out({"layouts", dir.path().string()});
    // Both texts contain JPEG marker bytes after a different header, and these must not cause a
    // cut. The lengths are given because the TIFF header holds a zero byte that would otherwise
    // end the string after three characters.
    std::string const png("\x89PNG\r\n\x1a\nbody\xff\xe0\xff\xc0", 16);
    std::string const tiff("II*\0body\xff\xe1\xff\xd8", 12);
    std::ofstream(dir.file("a.png"), std::ios::binary) << png;
    std::ofstream(dir.file("a.tif"), std::ios::binary) << tiff;
    struct row {
        char const* file;
        char const* sizes; // empty: only the Python cut is compared
    };
    // The sizes add up to the file: 193 + 669 = 862 bytes for jpeg862.jpg, and 20 + 133 + 11 = 164
    // for jpeg164.jpg.
    row const rows[] = {
        {"jpeg862.jpg", "193,669"},
        {"jpeg164.jpg", "20,133,11"},
        {"bigapp1.jpg", "2,600,235"},
        {"nomarkers.jpg", "137"},
        {"ff.jpg", "1"},
        {"a.png", "16"},
        {"a.tif", "12"},
    };
    for (auto const& r : rows) {
        std::string const bytes = data_test::file_bytes(dir.path() / r.file);
        json::array const pieces = Images::fragment_image(json::binary(bytes), "given-hash");
        std::string sizes, joined;
        for (auto const& p : pieces) {
            json::binary const b = bytes_of(p.get<json::object>(), "plaintext");
            sizes += (sizes.empty() ? "" : ",") + std::to_string(b.size());
            joined += as_string(b);
        }
        EXPECT_EQ(sizes, r.sizes) << r.file;
        EXPECT_EQ(sizes, trimmed(tool_out({"cut", dir.file(r.file)}))) << r.file;
        // Joined in order, the pieces give the file back, so the cut loses, repeats and moves no
        // byte.
        EXPECT_EQ(joined, bytes) << r.file;
        // Where char is signed, a byte 0xFF reads as -1 and would not equal 0xFF without the cast.
        bool const jpeg = static_cast<unsigned char>(bytes[0]) == 0xFF;
        for (auto const& p : pieces)
            EXPECT_EQ(text(p.get<json::object>(), "plainhash"), jpeg ? "" : "given-hash") << r.file;
    }
}

// The ciphertext is the openssl CLI's AES-128-CBC under the Tiger hash of the plaintext; the cipher
// hash is SHA-256 (fragments) or Tiger (whole files) of it.
TEST(ImagesFragments, EncryptionMatchesOpensslAndHashes) {
    db_test::temp_dir dir;
    struct row {
        std::size_t plain, cipher;
    };
    // Padding adds 1 to 16 bytes, so the ciphertext has (n / 16 + 1) * 16 bytes: 15 gives 16,
    // while 16 gives 32. 40000 is exactly 2500 blocks and so grows by a whole block to 40016.
    for (row const r : {row{0, 16}, row{15, 16}, row{16, 32}, row{17, 32}, row{40000, 40016}}) {
        std::string plain(r.plain, '\0');
        // The pattern repeats after 251 bytes, which is no multiple of 16, so repeats do not line
        // up with the cipher blocks.
        for (std::size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<char>((i * 131 + 7) % 251);
        std::string const file = dir.file("p" + std::to_string(r.plain));
        std::ofstream(file, std::ios::binary) << plain;
        json::object const f = encrypted(plain);
        json::object const w = encrypted(plain, true);
        std::string const cipher = as_string(bytes_of(f, "ciphertext"));
        EXPECT_EQ(cipher.size(), r.cipher) << r.plain;
        EXPECT_EQ(cipher, tool_out({"encrypt", file})) << r.plain;
        EXPECT_EQ(text(f, "plainhash"), tiger_text(dir, plain));
        // Fragments and whole files share one encryption; they differ in the hash taken of the
        // ciphertext.
        EXPECT_EQ(as_string(bytes_of(w, "ciphertext")), cipher);
        EXPECT_EQ(text(w, "cipherhash"), tiger_text(dir, cipher));
        {
            json::object const e =
                json::decode_json(json::string(tool_out({"expect", file}))).get<json::object>();
            // The first byte is 7, not 0xFF, or the file is empty, so the first fragment stands
            // for the whole file.
            json::object const frag = e[json::string("fragments")].get<json::array>()[0].get<json::object>();
            EXPECT_EQ(text(f, "cipherhash"), text(frag, "cipherhash")) << r.plain;
        }
        EXPECT_NE(text(f, "cipherhash"), text(w, "cipherhash"));
        EXPECT_EQ(as_string(Images::decrypt_fragment(bytes_of(f, "ciphertext"), text(f, "plainhash"))),
                  plain);
    }
}

// Decryption refuses a hash text of the wrong length before decrypting, and never returns a plaintext
// that does not hash to the given text.
TEST(ImagesFragments, DecryptionFailures) {
    // These 49 bytes encrypt to 64, so `cut` below keeps 48 bytes, still whole blocks, and
    // `cut_odd` keeps 61.
    std::string const plain = "a fragment of a photo, long enough for two blocks";
    json::object const f = encrypted(plain);
    json::binary const cipher = bytes_of(f, "ciphertext");
    std::string const hash = text(f, "plainhash");
    std::string const other = text(encrypted("another plaintext"), "plainhash");
    std::string flipped = as_string(cipher);
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    std::string const cut = as_string(cipher).substr(0, cipher.size() - 16);
    std::string const cut_odd = as_string(cipher).substr(0, cipher.size() - 3);
    // 23 bytes also encode to 32 characters, as 24 do, so the length of the text alone would not
    // expose this hash; the decoded length does.
    std::string const b23 = json::detail::base64_encode(json::binary(std::string(23, 'x'))).str();
    std::string const b25 = json::detail::base64_encode(json::binary(std::string(25, 'x'))).str();
    struct row {
        char const* name;
        std::string cipher, hash;
        std::vector<std::string> allowed;
    };
    // A wrong key or damaged last block mostly leaves invalid padding, but by chance the garbage
    // can end like valid padding, for example in a byte 01. Then decryption finishes and the hash
    // comparison has to refuse the result, so either message is accepted.
    std::vector<std::string> const wrong = {"EVP_DecryptFinal failed", "decrypt_fragment failed"};
    row const rows[] = {
        {"23-byte hash", as_string(cipher), b23, {"invalid plaintext hash"}},
        {"25-byte hash", as_string(cipher), b25, {"invalid plaintext hash"}},
        {"not Base64", as_string(cipher), "***", {"invalid plaintext hash"}},
        {"another plaintext's hash", as_string(cipher), other, wrong},
        {"flipped last byte", flipped, hash, wrong},
        {"cut by a block", cut, hash, wrong},
        {"cut inside a block", cut_odd, hash, wrong},
    };
    for (auto const& r : rows) {
        std::string const got =
            data_test::failure_of([&] { Images::decrypt_fragment(json::binary(r.cipher), r.hash); });
        EXPECT_NE(std::find(r.allowed.begin(), r.allowed.end(), got), r.allowed.end())
            << r.name << ": got " << got;
    }
}

} // namespace images_fragment_cipher_test
