// Conversions between text and byte pullers: raw and base64, with carries across pieces.

#include "json/puller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/variant/get.hpp>

#include "json/errors.hpp"

namespace puller_conversion_test_cases {

namespace {

using pieces = std::vector<std::string>;

// Pushing boost::none marks the end of the stream, which drain() needs in order to stop. An empty
// string in ps is still pushed as a piece, so {""} and {} give different streams.
json::string_puller text_of(pieces const& ps) {
    json::string_puller p;
    for (auto const& s : ps)
        p.push_back(json::string(s));
    p.push_back(boost::none);
    return p;
}

// The size is passed along with the pointer, so a zero byte would not cut a piece short.
json::binary_puller bytes_of(pieces const& ps) {
    json::binary_puller p;
    for (auto const& s : ps)
        p.push_back(json::binary(s.data(), s.size()));
    p.push_back(boost::none);
    return p;
}

// Stops at the first pull that gives no piece. An empty piece is still a piece, so it is kept in
// the result, and tests can compare piece by piece as well as by joined content.
template <class Puller> pieces drain(Puller p) {
    pieces out;
    while (auto piece = p())
        out.push_back(piece->str());
    return out;
}

std::string join(pieces const& ps) {
    std::string s;
    for (auto const& p : ps)
        s += p;
    return s;
}

// Every way of cutting s into pieces (also with an empty piece at every cut and at both ends).
std::vector<pieces> every_split(std::string const& s) {
    // Each bit of mask stands for one gap between neighbouring characters, so n characters give
    // 2^(n-1) masks, each used without and with empty pieces. "foo" gives 4 masks and 8 splits; an
    // 8-character text gives 256. Keep inputs short: the count doubles with each character, and
    // the shift needs cuts to stay below the width of unsigned. An empty s still gives two splits,
    // {} and {"", ""}.
    std::vector<pieces> out;
    std::size_t const cuts = s.empty() ? 0 : s.size() - 1;
    for (unsigned mask = 0; mask < (1u << cuts); ++mask) {
        for (int with_empty = 0; with_empty < 2; ++with_empty) {
            pieces ps;
            if (with_empty) ps.push_back("");
            std::string cur;
            for (std::size_t i = 0; i < s.size(); ++i) {
                cur += s[i];
                // Bit i cuts after character i. For "foo", mask 2 gives "fo" and "o". The i < cuts
                // test leaves out the last character, whose piece is added after the loop.
                if (i < cuts && (mask >> i & 1)) {
                    ps.push_back(cur);
                    if (with_empty) ps.push_back("");
                    cur.clear();
                }
            }
            if (!cur.empty()) ps.push_back(cur);
            if (with_empty) ps.push_back("");
            out.push_back(ps);
        }
    }
    return out;
}

// RFC 4648 section 10.
struct vector_case {
    std::string bytes, text;
};
std::vector<vector_case> const rfc4648 = {{"", ""},
                                          {"f", "Zg=="},
                                          {"fo", "Zm8="},
                                          {"foo", "Zm9v"},
                                          {"foob", "Zm9vYg=="},
                                          {"fooba", "Zm9vYmE="},
                                          {"foobar", "Zm9vYmFy"}};

// Gives the bytes 250, 31, 68, 105, 142, 179, 216 and 253, as sums above 255 wrap around: 287
// becomes 31. Eight bytes keep every_split() at 256 splits, and 8 % 3 leaves two bytes over, so
// base64 of the sample needs padding.
std::string binary_sample() {
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += static_cast<char>(i * 37 + 250); // zero and high bytes included
    return s;
}

TEST(PullerConversion, Base64EncodingIsTheSameForEverySplit) {
    for (auto const& c : rfc4648) {
        for (auto const& split : every_split(c.bytes)) {
            pieces const out =
                drain(json::value_puller(bytes_of(split)).get_string_puller(json::text_conversion::base64));
            EXPECT_EQ(join(out), c.text) << c.bytes;
            // Every piece but the last is whole groups; padding stands only at the very end.
            for (std::size_t i = 0; i + 1 < out.size(); ++i) {
                EXPECT_EQ(out[i].size() % 4, 0u);
                EXPECT_EQ(out[i].find('='), std::string::npos);
            }
            // A pull takes one input piece and returns what that completes, even if it is empty.
            // Bytes left over at the end add one more piece: "fo" in a single piece gives "" and
            // then "Zm8=", two pieces for one.
            EXPECT_EQ(out.size(), split.size() + (c.bytes.size() % 3 ? 1 : 0)); // one piece per pull
        }
    }
}

TEST(PullerConversion, Base64DecodingIsTheSameForEverySplit) {
    for (auto const& c : rfc4648) {
        // Decoding must accept text with and without its padding. The splits of the padded form
        // also cut between two '=' characters, so padding may arrive over several pulls.
        std::string unpadded = c.text;
        while (!unpadded.empty() && unpadded.back() == '=')
            unpadded.pop_back();
        for (std::string const& text : {c.text, unpadded}) {
            for (auto const& split : every_split(text)) {
                pieces const out = drain(
                    json::value_puller(text_of(split)).get_binary_puller(json::text_conversion::base64));
                EXPECT_EQ(join(out), c.bytes) << text;
            }
        }
    }
}

// Compares pieces, not joined content: raw conversion carries nothing over, so each piece, empty
// ones included, comes out with the same borders.
TEST(PullerConversion, RawConversionsKeepTheBytesForEverySplit) {
    std::string const bytes = binary_sample();
    for (auto const& split : every_split(bytes)) {
        EXPECT_EQ(drain(json::value_puller(bytes_of(split)).get_string_puller(json::text_conversion::raw)),
                  split);
        EXPECT_EQ(drain(json::value_puller(text_of(split)).get_binary_puller(json::text_conversion::raw)),
                  split);
    }
}

TEST(PullerConversion, RawTextToBytesSharesTheTextAndEmptyStreamsEndAtOnce) {
    json::string const piece("shared piece");
    json::string_puller s;
    s.push_back(piece);
    s.push_back(boost::none);
    json::binary_puller b = json::value_puller(s).get_binary_puller(json::text_conversion::raw);
    auto got = b();
    ASSERT_TRUE(got);
    // Equal addresses show that the bytes are the text's own buffer, passed through the puller and
    // the conversion without a copy.
    EXPECT_EQ(static_cast<void const*>(got->data()), static_cast<void const*>(piece.data()));
    EXPECT_FALSE(b());
    EXPECT_TRUE(b.is_final());

    for (json::text_conversion code : {json::text_conversion::raw, json::text_conversion::base64}) {
        // With no input piece the first pull already reports the end. Base64 has nothing left over
        // to flush here, so it must not return an empty piece first.
        EXPECT_FALSE(json::value_puller(text_of({})).get_binary_puller(code)()) << static_cast<int>(code);
        EXPECT_FALSE(json::value_puller(bytes_of({})).get_string_puller(code)()) << static_cast<int>(code);
    }
}

TEST(PullerConversion, Base64RoundTripOfBinaryBytes) {
    std::string const bytes = binary_sample();
    for (auto const& split : every_split(bytes)) {
        // The encoder's uneven and sometimes empty pieces go straight into the decoder, so both
        // carry incomplete groups at the same time.
        json::string_puller text =
            json::value_puller(bytes_of(split)).get_string_puller(json::text_conversion::base64);
        EXPECT_EQ(join(drain(json::value_puller(text).get_binary_puller(json::text_conversion::base64))),
                  bytes);
    }
}

struct edge_case {
    // Becomes the suffix of the test name, so it must be unique and hold only letters, digits and
    // underscores, as GoogleTest requires.
    char const* name;
    bool encode; // bytes to text, otherwise text to bytes
    pieces input;
    // The expected result of each pull up to the end, with empty pieces written out.
    pieces output;
};

class PullerConversionEdge : public ::testing::TestWithParam<edge_case> {};

TEST_P(PullerConversionEdge, PiecesPerPull) {
    edge_case const& c = GetParam();
    pieces const out =
        c.encode
            ? drain(json::value_puller(bytes_of(c.input)).get_string_puller(json::text_conversion::base64))
            : drain(json::value_puller(text_of(c.input)).get_binary_puller(json::text_conversion::base64));
    EXPECT_EQ(out, c.output);
}

// These pin down when output appears, not just its content. In four_then_two, "abcd" gives YWJj
// and carries d, which joins "ef" to give ZGVm; in four_then_end the same d is flushed as ZA== at
// the end. In decode_two_then_six, "YW" completes no group and gives "". In
// decode_concatenated_padded, padding closes a group but not the stream, so "a" and "ab" come out
// as one piece.
INSTANTIATE_TEST_SUITE_P(
    Cases, PullerConversionEdge,
    ::testing::Values(edge_case{"three_single_bytes", true, {"a", "b", "c"}, {"", "", "YWJj"}},
                      edge_case{"four_then_two", true, {"abcd", "ef"}, {"YWJj", "ZGVm"}},
                      edge_case{"four_then_end", true, {"abcd"}, {"YWJj", "ZA=="}},
                      edge_case{"decode_two_then_six", false, {"YW", "JjZGVm"}, {"", "abcdef"}},
                      edge_case{"decode_six_unpadded", false, {"YWJjZA"}, {"abc", "d"}},
                      edge_case{"decode_concatenated_padded", false, {"YQ==YWI="}, {"aab"}},
                      edge_case{"empty_text", false, {}, {}}, edge_case{"empty_bytes", true, {}, {}}),
    [](auto const& info) { return std::string(info.param.name); });

// The first four characters decode to "abc". The Z left over carries six bits, too few for a byte,
// but more text could still follow, so the error can only come from the pull that meets the end.
TEST(PullerConversion, FiveCharactersFailAtTheEnd) {
    json::binary_puller p =
        json::value_puller(text_of({"YWJjZ"})).get_binary_puller(json::text_conversion::base64);
    auto first = p();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->str(), "abc");
    try {
        p();
        FAIL() << "no error";
    } catch (json::invalid_base64 const& e) {
        EXPECT_STREQ(e.what(), "invalid base64 string");
    }
}

TEST(PullerConversion, InvalidCharacterFailsItsPull) {
    json::binary_puller p =
        json::value_puller(text_of({"YWJj", "Y WJ"})).get_binary_puller(json::text_conversion::base64);
    // The good piece is delivered before the bad one is read, so a caller may already have used
    // data when the error comes. The space in the second piece is an error, not skipped.
    EXPECT_EQ(p()->str(), "abc");
    try {
        p();
        FAIL() << "no error";
    } catch (json::invalid_base64 const& e) {
        EXPECT_STREQ(e.what(), "invalid base64 character");
    }
}

TEST(PullerConversion, TheAskedKindIsNeverConverted) {
    json::binary_puller b = bytes_of({"xy"});
    // When the stream already has the asked kind, the conversion argument is ignored and the same
    // stream is handed back, even for base64.
    EXPECT_TRUE(json::value_puller(b).get_binary_puller(json::text_conversion::raw).shares_with(b));
    EXPECT_TRUE(json::value_puller(b).get_binary_puller(json::text_conversion::base64).shares_with(b));
    json::string_puller s = text_of({"xy"});
    EXPECT_TRUE(json::value_puller(s).get_string_puller(json::text_conversion::base64).shares_with(s));
    // Differing kinds need a conversion, so none throws. A plain number is not a stream at all and
    // throws even with raw.
    EXPECT_THROW(json::value_puller(s).get_binary_puller(json::text_conversion::none), boost::bad_get);
    EXPECT_THROW(json::value_puller(b).get_string_puller(json::text_conversion::none), boost::bad_get);
    EXPECT_THROW(json::value_puller(1).get_string_puller(json::text_conversion::raw), boost::bad_get);
}

// Creating the conversion pulls nothing: "ab" is still there for s afterwards. A piece taken
// through s is then gone for b, so reading from both divides the stream between them.
TEST(PullerConversion, ConversionSharesTheStreamItReads) {
    json::string_puller s = text_of({"ab", "cd"});
    json::binary_puller b = json::value_puller(s).get_binary_puller(json::text_conversion::raw);
    EXPECT_EQ(s()->str(), "ab"); // taken directly: the conversion never sees it
    EXPECT_EQ(drain(b), (pieces{"cd"}));
}

} // namespace

} // namespace puller_conversion_test_cases
