/*
 * These tests hold the JSON writer and its base64 coder to exact output text, and then check that
 * the text can be read back. The base64 tests call the coder directly, while the writer tests go
 * through a small helper that turns a value into a std::string. Read-back is checked in two ways:
 * with the project's own decoder, and with a Python process that compares the texts byte by byte.
 * The last test takes its inputs and expected texts from a fixture file, so it needs the source
 * directory at run time.
 */
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "applog/assert.hpp"
#include "run_program.hpp"
#include "json/base64.hpp"
#include "json/encode.hpp"
#include "json/errors.hpp"
#include "json/json_decoder.hpp"
#include "json/number.hpp"
#include "json/value.hpp"

using json::value;

namespace {

std::string text(value const& v) {
    return json::encode_json(v).str();
}

// Returns the message of the exception, so one EXPECT_EQ checks both that decoding failed and why.
// The marker "no throw" matches no expected message, so input that decodes without error fails the
// comparison; an exception of another type passes through and fails the test.
std::string base64_error(std::string const& in) {
    try {
        json::detail::base64_decode(json::string(in));
    } catch (json::invalid_base64 const& e) {
        return e.what();
    }
    return "no throw";
}

} // namespace

// The vectors cover the three possible tails. For example "M" is 0x4D, bits 010011 01; padded with
// zeros to 010011 010000 that is 19 and 16, "TQ", and two '=' fill the group.
TEST(JsonBase64, Rfc4648Vectors) {
    struct {
        char const* plain;
        char const* encoded;
    } const vectors[] = {{"", ""},
                         {"f", "Zg=="},
                         {"fo", "Zm8="},
                         {"foo", "Zm9v"},
                         {"foob", "Zm9vYg=="},
                         {"fooba", "Zm9vYmE="},
                         {"foobar", "Zm9vYmFy"},
                         {"M", "TQ=="},
                         {"Ma", "TWE="},
                         {"Man", "TWFu"}};
    for (auto const& v : vectors) {
        json::binary plain(v.plain, std::char_traits<char>::length(v.plain));
        EXPECT_EQ(json::detail::base64_encode(plain), v.encoded);
        EXPECT_EQ(json::detail::base64_decode(json::string(v.encoded)), plain) << v.encoded;
    }
    // All byte values in one run, NUL included, which is why the size is passed explicitly. 256
    // bytes are 85 groups of three and one byte over, so the padded tail is exercised as well.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    json::binary bytes(all.data(), all.size());
    EXPECT_EQ(json::detail::base64_decode(json::detail::base64_encode(bytes)), bytes);
}

// What the decoder tolerates: missing padding, blanks, line ends and the 0x7f byte between
// characters, and padding in the middle, after which a new group starts ("TWE=TWFu" gives "Ma" and
// then "Man"). The "\x7f" literal is split because the F after it would otherwise be read as part
// of the hex escape.
TEST(JsonBase64, LenientDecoding) {
    struct {
        char const* in;
        char const* out;
    } const cases[] = {{"TWE", "Ma"},
                       {"T WFu", "Man"},
                       {"T W\nFu", "Man"},
                       {"T\nW Fu\r\n", "Man"},
                       {"TWE=TWFu", "MaMan"},
                       {"TQ=x", "M"},
                       {" \t\n", ""},
                       {"TW\x7f"
                        "Fu",
                        "Man"},
                       {"TQ", "M"}};
    for (auto const& c : cases)
        EXPECT_EQ(json::detail::base64_decode(json::string(c.in)).str(), c.out) << c.in;
}

// Two failures are told apart. A group with a single character holds only 6 bits, too few for a
// byte, and makes the whole string invalid; padding in the first or second place of a group, or a
// byte outside the alphabet, is an invalid character.
TEST(JsonBase64, InvalidTexts) {
    EXPECT_EQ(base64_error("T"), "invalid base64 string");
    EXPECT_EQ(base64_error("TWFuT"), "invalid base64 string");
    EXPECT_EQ(base64_error("=QQQ"), "invalid base64 character");
    EXPECT_EQ(base64_error("T=QQ"), "invalid base64 character");
    EXPECT_EQ(base64_error("TW\xC3"
                           "u"),
              "invalid base64 character");
    EXPECT_EQ(base64_error("TW-u"), "invalid base64 character");
    // EXPECT_THROW also accepts classes derived from std::logic_error, so this pins only the base
    // class that callers of to_binary can catch.
    EXPECT_THROW(value("T").to_binary(), std::logic_error);
}

TEST(JsonBase64, EncodeGroupRejectsOtherLengths) {
    char out[4];
    try {
        json::detail::base64_encode3(out, "abcd", 4);
        FAIL() << "no throw";
    } catch (applog::assertion_failure const& e) {
        std::string const what = e.what();
        // The message carries the asserted expression as source text, including the leading !, and
        // the full signature of the function, so rewording the assertion or changing a parameter
        // type breaks these checks.
        EXPECT_NE(what.find("!\"base64_encode3: invalid len\""), std::string::npos) << what;
        EXPECT_NE(what.find("void json::detail::base64_encode3(char*, const void*, size_t)"),
                  std::string::npos)
            << what;
    }
}

TEST(JsonWriter, Kinds) {
    // The keys go in as b, a and come out as a, b: the expected text relies on the object being
    // written in key order, not insertion order.
    json::object o;
    o[json::string("b")] = value(json::array{value(1), value(2.5), value(true), value()});
    o[json::string("a")] = value("x");
    EXPECT_EQ(text(value(o)), R"({"a":"x","b":[1,2.5,true,null]})");

    // A pointer with an unsigned length makes a binary, written as base64 ("Man" becomes "TWFu"),
    // while a pointer alone makes a text; empty, both give "". NaN and the infinities have no JSON
    // notation and become null.
    struct {
        value v;
        char const* out;
    } const cases[] = {
        {value(), "null"},
        {value(false), "false"},
        {value(LLONG_MIN), "-9223372036854775808"},
        {value(LLONG_MAX), "9223372036854775807"},
        {value("Man", 3u), "\"TWFu\""},
        {value("", 0u), "\"\""},
        {value(""), "\"\""},
        {value(json::array()), "[]"},
        {value(json::object()), "{}"},
        {value(3.0), "3"},
        {value(1e21), "1e+21"},
        {value(100000.0), "100000"},
        {value(1000000.0), "1000000"},
        {value(1234567.5), "1234567.5"},
        {value(0.1234567), "0.1234567"},
        {value(1e16), "1e+16"},
        {value(0.00001), "1e-05"},
        {value(std::numeric_limits<double>::quiet_NaN()), "null"},
        {value(std::numeric_limits<double>::infinity()), "null"},
        {value(-std::numeric_limits<double>::infinity()), "null"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(text(c.v), c.out);

    json::object empty_key;
    empty_key[json::string("")] = value("");
    EXPECT_EQ(text(value(empty_key)), R"({"":""})");

    std::string appended = "x=";
    json::encode(appended, value(json::array{value(1)}));
    EXPECT_EQ(appended, "x=[1]");
    EXPECT_EQ(json::encode(true), "true");
    EXPECT_EQ(json::encode(boost::blank()), "null");
    EXPECT_EQ(json::encode(0.1), "0.1");
}

// Control bytes and 0x7f are escaped, with the short form where JSON has one; the slash is not.
// Bytes from 0x80 up pass unchanged, even where they are not valid UTF-8, as in \x80\xFF.
TEST(JsonWriter, Escaping) {
    struct {
        std::string in;
        std::string out;
    } const cases[] = {
        {std::string("a\nb\"\\/\x01\x7f"), R"("a\nb\"\\/\u0001\u007f")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x0b\x1b\x1f", R"("\u000b\u001b\u001f")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\xC3\xA9 \x80\xFF", "\"\xC3\xA9 \x80\xFF\""},
        {"plain text", "\"plain text\""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(text(value(c.in)), c.out) << c.out;

    json::object o;
    o[json::string("k\"ey")] = value(1);
    EXPECT_EQ(text(value(o)), R"({"k\"ey":1})");
}

// Texts of every short length (copied in pieces of 8 and 4 bytes that may overlap) and long texts whose
// escapes fall on either side of 4096-byte steps, written after a long text already in the string:
// the text before stays, and every text reads back unchanged.
TEST(JsonWriter, TextsOfEveryLengthAfterExistingText) {
    json::array texts;
    for (std::size_t n = 0; n <= 40; ++n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s.push_back(static_cast<char>('a' + i % 26));
        texts.push_back(value(s));
        // The empty text is left alone, since it has no character to replace; it is simply added
        // twice.
        if (n) s[n / 2] = '"';
        texts.push_back(value(s));
    }
    // Two escapes in a row are placed around each step. With 4095, the \x01 is the last byte of
    // the first 4096 and the newline is the first byte of the next.
    for (std::size_t at : {4094u, 4095u, 4096u, 4097u, 8191u, 8192u}) {
        std::string s(10000, 'x');
        s[at] = '\x01';
        s[at + 1] = '\n';
        texts.push_back(value(s));
    }
    // The greatest growth: each byte becomes six characters, so 5000 bytes are written as 30000
    // plus the quotes.
    std::string const control(5000, '\x1f');
    texts.push_back(value(control));

    std::string const before(5000, '-');
    std::string out = before;
    json::encode(out, value(texts));
    ASSERT_EQ(out.compare(0, before.size(), before), 0);
    value const back = json::decode_json(json::string(out.substr(before.size()) + " "));
    EXPECT_EQ(back, value(texts));

    std::string with_escape(4095, 'a');
    with_escape += '\x01';
    std::string const expected = "\"" + std::string(4095, 'a') + "\\u0001\"";
    EXPECT_EQ(text(value(with_escape)), expected);
    std::string control_text;
    for (int i = 0; i < 5000; ++i)
        control_text += "\\u001f";
    EXPECT_EQ(text(value(control)), "\"" + control_text + "\"");

    // A binary between texts is written by the base64 coder in the middle of the text.
    EXPECT_EQ(text(value(json::array{value("ab"), value("\x01\x02", 2u), value("cd")})),
              R"(["ab","AQI=","cd"])");
}

// Python's json module reads back what the writer wrote: random texts of every ASCII byte (control bytes
// included, which a strict reader refuses unescaped), short and longer than the 4096-byte escape steps.
TEST(JsonWriter, PythonReadsBackRandomTexts) {
    // A fixed seed gives the same texts on every run, so a failing index can be reproduced.
    std::mt19937 rng(20261217);
    json::array texts;
    std::string hexes;
    for (int c = 0; c < 600; ++c) {
        // Every fiftieth text has 4000 to 9999 bytes, the others 0 to 39, so empty texts can occur
        // too.
        std::size_t const n = c % 50 == 0 ? 4000 + rng() % 6000 : rng() % 40;
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s.push_back(static_cast<char>(rng() % 4 == 0 ? rng() % 0x80 : 'a' + rng() % 26));
        texts.push_back(value(s));
        static char const digits[] = "0123456789abcdef";
        for (unsigned char b : s) {
            hexes.push_back(digits[b >> 4]);
            hexes.push_back(digits[b & 15]);
        }
        // A blank follows every text, even an empty one, so the script can split at blanks and
        // drop just the last piece.
        hexes.push_back(' ');
    }
    auto const file = std::filesystem::temp_directory_path() / ("writer_texts_" + std::to_string(::getpid()));
    {
        // The inner block closes the stream, and so flushes it, before Python opens the file.
        std::ofstream out(file, std::ios::binary);
        out << text(value(texts)) << "\n" << hexes << "\n";
    }
    char const* const check = "import json, sys\n"
                              "lines = open(sys.argv[1], encoding='ascii').read().split('\\n')\n"
                              "texts, hexes = json.loads(lines[0]), lines[1].split(' ')[:-1]\n"
                              "assert len(texts) == len(hexes), (len(texts), len(hexes))\n"
                              "bad = [i for i, (t, h) in enumerate(zip(texts, hexes)) if t.encode() != "
                              "bytes.fromhex(h)]\n"
                              "print('bad', bad[:5]) if bad else print('ok', len(texts))\n";
    // The script exits with 0 even when it prints mismatches, so both results are needed: the
    // status shows a refused text, the output a wrong one.
    auto const [status, output] = json_test::run_program({"/usr/bin/python3", "-c", check, file.string()});
    std::filesystem::remove(file);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "ok 600\n");
}

// Every real is written with the shortest text that reads back to the same double. The expected texts
// come from Python's repr (tools/gen_real_text_fixture.py), with a whole real's ".0" dropped.
// Both directions: the writer's text and Python's own repr, read by the JSON decoder, give back the same
// bits (a whole real written without a fraction comes back as the integer of that value).
TEST(JsonWriter, RealsMatchPythonReprAndReadBack) {
    std::ifstream in(VL_SOURCE_DIR "/InternalLibs/json/tests/fixtures/real_text.txt");
    ASSERT_TRUE(in) << "fixture missing";
    std::string hex, expected;
    int n = 0;
    while (in >> hex >> expected) {
        // The first column holds the bits of the double in hex: 3ff0000000000000 is 1.0, written
        // as "1".
        double const d = std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(hex, nullptr, 16)));
        std::string const got = text(value(d));
        EXPECT_EQ(got, expected) << hex;
        if (std::isfinite(d)) {
            // Bits are compared rather than values, because == would take -0.0 and 0.0 for equal.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(std::strtod(got.c_str(), nullptr)),
                      std::bit_cast<std::uint64_t>(d))
                << got;
            value const back = json::decode_json(json::string(got + " "));
            if (back.is_type<long long>()) {
                EXPECT_EQ(static_cast<double>(back.get<long long>()), d) << got;
                EXPECT_EQ(std::trunc(d), d) << got;
            } else {
                ASSERT_TRUE(back.is_type<double>()) << got;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(back.get<double>()), std::bit_cast<std::uint64_t>(d))
                    << got;
            }
            // Python's repr keeps the ".0" of a whole real, so it always reads back as the same real.
            std::string const repr = got.find_first_of(".en") == std::string::npos ? got + ".0" : got;
            value const from_repr = json::decode_json(json::string(repr + " "));
            ASSERT_TRUE(from_repr.is_type<double>()) << repr;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(from_repr.get<double>()), std::bit_cast<std::uint64_t>(d))
                << repr;
        }
        ++n;
    }
    // Without this, a fixture that is empty or breaks off early would pass, as the loop would just
    // end.
    EXPECT_GT(n, 700);
}
