// The streaming JSON encoders (push and pull) against the whole-value writer.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "json_stream_test_util.hpp"
#include "run_program.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"
#include "json/json_encoder.hpp"

namespace json_stream_encoder_test_cases {

namespace {

// Built from pointer and length, so a zero byte in a piece does not cut the text short.
std::string str(json::string const& s) {
    return std::string(s.data(), s.size());
}

// The output pieces of a push encoding; "|" marks the end.
struct output {
    // The encoder under test writes into this pusher; the handler that records its output is
    // installed in the constructor, before any encoding starts.
    json::string_pusher pusher;
    // Shared with the handler, which holds its own reference instead of a pointer to this struct.
    // A copy of an output would record into the same list.
    std::shared_ptr<std::vector<std::string>> pieces = std::make_shared<std::vector<std::string>>();
    output() {
        auto p = pieces;
        pusher.set_value_handler(
            [p](boost::optional<json::string> const& s) { p->push_back(s ? str(*s) : "|"); });
    }
    // Joins the pieces without the end mark. The mark is recognised by its content, so a test that
    // uses this must not produce a piece that is just "|".
    std::string text() const {
        std::string r;
        for (auto const& p : *pieces)
            if (p != "|") r += p;
        return r;
    }
    // True only when the mark is the last entry: output arriving after the end would make it
    // false, as would an end that never came.
    bool ended() const { return !pieces->empty() && pieces->back() == "|"; }
};

// Calls the puller until it returns an empty optional. That end is not recorded, so there is no
// "|" here as there is in output. The loop tests the optional and not the text, so a zero-length
// piece would be kept as an empty string.
std::vector<std::string> pull_all(json::string_puller p) {
    std::vector<std::string> r;
    while (auto s = p())
        r.push_back(str(*s));
    return r;
}

// Drops the piece boundaries, for checks that care about the text and not about where it was cut.
std::string joined(std::vector<std::string> const& v) {
    std::string r;
    for (auto const& s : v)
        r += s;
    return r;
}

// The reference text: the streaming encoders are compared with what encode_json writes for the
// same value.
std::string whole(json::value const& v) {
    return json::encode_json(v).str();
}

} // namespace

TEST(JsonStreamEncoder, PushScalarsAndStrings) {
    // A default value_pusher encodes as null. A scalar is already complete when handed over, so
    // the text and the end are both there when the call returns.
    output o1;
    json::push_encode_json(o1.pusher, json::value_pusher(), {.buffer_size = 4096, .copy_threshold = 1024});
    EXPECT_EQ(*o1.pieces, (std::vector<std::string>{"null", "|"}));
    output o2;
    json::push_encode_json(o2.pusher, json::value_pusher(2.5), {.buffer_size = 4096, .copy_threshold = 1024});
    EXPECT_EQ(*o2.pieces, (std::vector<std::string>{"2.5", "|"}));

    // Reals use the one shared number formatter (shortest text that reads back; non-finite as null).
    for (double d : {1.0 / 3, 2.0, 123456789012345.0, 1e-7, 1e21, -0.5, std::nan(""),
                     std::numeric_limits<double>::infinity()}) {
        // Each number goes through both encoders: push with a buffer far larger than the text,
        // pull with a buffer of 32 bytes. NaN and infinity take part too, since the whole-value
        // writer has a text for them.
        output o;
        json::push_encode_json(o.pusher, json::value_pusher(d),
                               {.buffer_size = 4096, .copy_threshold = 1024});
        EXPECT_EQ(o.text(), whole(json::value(d))) << d;
        EXPECT_EQ(joined(pull_all(json::pull_encode_json(json::value_puller(d),
                                                         {.buffer_size = 32, .copy_threshold = 16}))),
                  whole(json::value(d)));
    }

    // The encoder is attached while the string is still open, and the pieces follow. The empty
    // piece adds nothing and does not end the string; the call without an argument does, which
    // brings the closing quote and the end mark.
    json::string_pusher s;
    output o3;
    json::push_encode_json(o3.pusher, json::value_pusher(s), {.buffer_size = 4096, .copy_threshold = 1024});
    s(json::string("ab"));
    s(json::string("c\n"));
    s(json::string(""));
    s();
    EXPECT_EQ(o3.text(), "\"abc\\n\"");
    EXPECT_TRUE(o3.ended());

    json::string_pusher t;
    output o4;
    json::push_encode_json(o4.pusher, json::value_pusher(t), {.buffer_size = 4096, .copy_threshold = 1024});
    t(json::string("\x7F"));
    t(json::string("\x7F\n"));
    t();
    EXPECT_EQ(o4.text(), "\"\x7F\\u007f\\n\"");

    // Buffer 16, threshold 8: the long piece goes on by itself.
    json::string_pusher u;
    // The piece has 10 bytes, which reaches the threshold of 8. The opening quote waiting in the
    // buffer has to go out before it to keep the order, so the output is the quote, the piece,
    // then the closing quote.
    output o5;
    json::push_encode_json(o5.pusher, json::value_pusher(u), {.buffer_size = 16, .copy_threshold = 8});
    u(json::string("abcdefghij"));
    u();
    EXPECT_EQ(*o5.pieces, (std::vector<std::string>{"\"", "abcdefghij", "\"", "|"}));
}

// 0x7F is escaped by the whole-value writer in every string and key; the streaming writers pass a piece
// with no byte below 0x20, no quotation mark and no backslash on raw, 0x7F included, and escape any other
// piece whole. Python's json reads every text back to the bytes that were written.
TEST(JsonStreamEncoder, DeleteByteInEachWriter) {
    // 26 bytes: above the copy threshold of 16 used for pull below and under the 1024 used for
    // push, so the raw 0x7F is tested on both sides of the threshold.
    std::string const long_raw = std::string(20, 'a') + "\x7F" + std::string(5, 'b');
    struct {
        // The bytes to encode. They serve once as a string value and once as the only key of an
        // object.
        std::string in;
        std::string whole; // the escaped bytes, without the quotation marks
        // The bytes expected between the quotation marks from the push encoder, the pull encoder
        // and encode_as_streamed, which must agree with each other.
        std::string streamed;
    } const cases[] = {
        {"\x7F", "\\u007f", "\x7F"},
        {"\x7F\x01", "\\u007f\\u0001", "\\u007f\\u0001"},
        {"\x01\x7F", "\\u0001\\u007f", "\\u0001\\u007f"},
        {"\x7F\"", "\\u007f\\\"", "\\u007f\\\""},
        {"\"\x7F", "\\\"\\u007f", "\\\"\\u007f"},
        {"a\x7F\\", "a\\u007f\\\\", "a\\u007f\\\\"},
        {long_raw, std::string(20, 'a') + "\\u007f" + std::string(5, 'b'), long_raw},
        {"\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F", std::string(), "\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F"},
    };
    // Input for the Python check, one line per case: the bytes in hex, the text of the whole-value
    // writer and the pulled text, separated by spaces. The script splits at spaces and newlines,
    // so a case must not contain a space; a newline would come out escaped.
    std::string lines;
    for (auto const& c : cases) {
        std::string whole_escape = c.whole;
        if (whole_escape.empty())
            for (std::size_t i = 0; i < c.in.size(); ++i)
                whole_escape += "\\u007f";
        json::value const as_string(c.in);
        json::value const as_key(json::object{{json::string(c.in), json::value(1)}});
        std::string const hex = json_stream_test::hex(c.in.data(), c.in.size());

        std::string const whole_text = whole(as_string);
        EXPECT_EQ(whole_text, "\"" + whole_escape + "\"") << hex;
        EXPECT_EQ(whole(as_key), "{\"" + whole_escape + "\":1}") << hex;

        // The pointer tells the two forms apart: as_string expects just the quoted text, as_key
        // the same text as a key with the value 1.
        for (json::value const* v : {&as_string, &as_key}) {
            std::string const expect =
                v == &as_string ? "\"" + c.streamed + "\"" : "{\"" + c.streamed + "\":1}";
            output pushed;
            json::push_encode_json(pushed.pusher, json::value_pusher(*v),
                                   {.buffer_size = 4096, .copy_threshold = 1024});
            EXPECT_EQ(pushed.text(), expect) << "push " << hex;
            std::string const pulled = joined(pull_all(
                json::pull_encode_json(json::value_puller(*v), {.buffer_size = 32, .copy_threshold = 16})));
            EXPECT_EQ(pulled, expect) << "pull " << hex;
            std::string as_streamed;
            // Takes the complete value but follows the escaping rule of the streaming writers, so
            // its text is compared with streamed and not with whole.
            json::encode_as_streamed(as_streamed, *v);
            EXPECT_EQ(as_streamed, expect) << "whole as streamed " << hex;
            // Only the string form goes to Python: the script calls encode() on what json.loads
            // returns, which works for a string but not for the dictionary an object would give.
            if (v == &as_string) lines += hex + " " + whole_text + " " + pulled + "\n";
        }
    }

    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's file.
    auto const file = std::filesystem::temp_directory_path() / ("delete_byte_" + std::to_string(::getpid()));
    {
        // The block closes the stream, and so flushes it, before Python opens the file. Binary
        // mode writes the bytes unchanged.
        std::ofstream out(file, std::ios::binary);
        out << lines;
    }
    // Decodes the hex of each line and compares it with the UTF-8 bytes of every text after
    // json.loads; the [:-1] drops the empty item after the last newline. A mismatch is printed but
    // still exits with 0, while a text that json.loads rejects raises and gives a nonzero status.
    // Both the status and the output therefore have to be checked.
    char const* const check = "import json, sys\n"
                              "bad = []\n"
                              "for line in open(sys.argv[1], 'rb').read().split(b'\\n')[:-1]:\n"
                              "    hex_, *texts = line.split(b' ')\n"
                              "    want = bytes.fromhex(hex_.decode())\n"
                              "    bad += [(hex_, t) for t in texts if json.loads(t).encode() != want]\n"
                              "print('bad', bad) if bad else print('ok')\n";
    auto const [status, output_text] =
        json_test::run_program({"/usr/bin/python3", "-c", check, file.string()});
    std::filesystem::remove(file);
    EXPECT_EQ(status, 0) << output_text;
    EXPECT_EQ(output_text, "ok\n");
}

TEST(JsonStreamEncoder, PushBinariesArraysObjects) {
    // Base64 turns three bytes into four characters, so the encoder must carry bytes from piece to
    // piece: 01 and 02 03 together give AQID, and the remaining 04 becomes BA== only once the end
    // is known. Padding after each piece would give a different text.
    json::binary_pusher b;
    output o1;
    json::push_encode_json(o1.pusher, json::value_pusher(b), {.buffer_size = 4096, .copy_threshold = 1024});
    b(json::binary("\x01", 1));
    b(json::binary("\x02\x03", 2));
    b(json::binary("\x04", 1));
    b();
    EXPECT_EQ(o1.text(), "\"AQIDBA==\"");

    output o2;
    // Empty containers inside an array: each still needs its own pair of brackets and its
    // separating comma.
    json::array a;
    a.push_back(json::value(1));
    a.push_back(json::value(json::array()));
    a.push_back(json::value(json::object()));
    json::push_encode_json(o2.pusher, json::value_pusher(json::value(a)),
                           {.buffer_size = 4096, .copy_threshold = 1024});
    EXPECT_EQ(o2.text(), "[1,[],{}]");
    EXPECT_TRUE(o2.ended());

    json::object obj;
    // The empty key is added second but written first, because json::object is ordered by key. The
    // quotation mark in the other key shows that keys are escaped as strings are.
    obj["a\"b"] = json::value(1);
    obj[""] = json::value();
    output o3;
    json::push_encode_json(o3.pusher, json::value_pusher(json::value(obj)),
                           {.buffer_size = 4096, .copy_threshold = 1024});
    EXPECT_EQ(o3.text(), "{\"\":null,\"a\\\"b\":1}");
}

TEST(JsonStreamEncoder, PushFollowsTheDecoderChunkByChunk) {
    // Members in key order, so that the arrival order is the whole writer's order.
    std::string const doc = "{\"list\":[1,-2.5e3,true,false,null,{\"\":[]}],\"long\":\"" +
                            std::string(300, 'y') +
                            "\",\"name\":\"caf\\u00e9 \\\"x\\\"\",\"nested\":{\"k\":"
                            "[[\"deep\",\"er\"],{\"x\":12345678901234}]}}";
    std::string const expect = whole(json::decode_json(json::string(doc)));
    // From one byte at a time up to 1000, which is longer than the document and so delivers it in
    // a single chunk.
    for (std::size_t step : {1u, 2u, 7u, 64u, 1000u}) {
        output o;
        // The encoder is attached in the decoder's callback, which runs as soon as the root is
        // known to be an object. With small chunks the document is still open then, and later
        // members are written as they are parsed. The lambda refers to o, so o is declared first
        // and outlives fn.
        auto fn = json::push_decode_json([&](json::value_pusher const& v) {
            json::push_encode_json(o.pusher, v, {.buffer_size = 32, .copy_threshold = 16});
        });
        for (std::size_t i = 0; i < doc.size(); i += step) {
            // A fresh string for each chunk, because the decoder may take over its content. No end
            // of stream is sent: the closing brace completes the document.
            std::string chunk = doc.substr(i, step);
            json::decoder_input_type in(chunk);
            fn(in);
        }
        EXPECT_EQ(o.text(), expect) << step;
        EXPECT_TRUE(o.ended());
        for (std::size_t i = 0; i + 1 < o.pieces->size(); ++i)
            EXPECT_TRUE((*o.pieces)[i].size() <= 32 || (*o.pieces)[i].size() >= 16);
    }
}

TEST(JsonStreamEncoder, PullSmallValues) {
    EXPECT_EQ(
        pull_all(json::pull_encode_json(json::value_puller(), {.buffer_size = 32, .copy_threshold = 16})),
        (std::vector<std::string>{"null"}));
    EXPECT_EQ(pull_all(json::pull_encode_json(json::value_puller(json::value(json::array())),
                                              {.buffer_size = 32, .copy_threshold = 16})),
              (std::vector<std::string>{"[]"}));
    EXPECT_EQ(pull_all(json::pull_encode_json(json::value_puller(json::value(json::object())),
                                              {.buffer_size = 32, .copy_threshold = 16})),
              (std::vector<std::string>{"{}"}));

    // The pieces have 9, 16 and 8 bytes. No number is split between pieces, and a piece may end
    // with room left in the buffer. This pins the exact break points, so a change in how the
    // buffer is filled shows up here even if the joined text stays right.
    json::array four(4, json::value(1000000));
    EXPECT_EQ(pull_all(json::pull_encode_json(json::value_puller(json::value(four)),
                                              {.buffer_size = 32, .copy_threshold = 16})),
              (std::vector<std::string>{"[1000000,", "1000000,1000000,", "1000000]"}));

    // A short nested container does not start a new piece: all 8 bytes come out together.
    json::array mixed;
    mixed.push_back(json::value(1));
    mixed.push_back(json::value(json::array()));
    mixed.push_back(json::value(2));
    EXPECT_EQ(pull_all(json::pull_encode_json(json::value_puller(json::value(mixed)),
                                              {.buffer_size = 32, .copy_threshold = 16})),
              (std::vector<std::string>{"[1,[],2]"}));

    // The same four bytes in the same 1, 2, 1 split as in the push test, queued before encoding
    // starts; boost::none closes the stream.
    json::binary_puller b;
    b.push_back(json::binary("\x01", 1));
    b.push_back(json::binary("\x02\x03", 2));
    b.push_back(json::binary("\x04", 1));
    b.push_back(boost::none);
    EXPECT_EQ(joined(pull_all(
                  json::pull_encode_json(json::value_puller(b), {.buffer_size = 32, .copy_threshold = 16}))),
              "\"AQIDBA==\"");

    // 2000 bytes against a threshold of 1024: the string leaves as a piece of its own, larger than
    // most of the output around it, with the bracket and quote before it and those after it in
    // separate pieces.
    std::string const big(2000, 'q');
    json::array one;
    one.push_back(json::value(big));
    EXPECT_EQ(pull_all(json::pull_encode_json(json::value_puller(json::value(one)),
                                              {.buffer_size = 4096, .copy_threshold = 1024})),
              (std::vector<std::string>{"[\"", big, "\"]"}));

    // The limits of the pull encoder: a buffer of at least 32 bytes and a copy threshold no larger
    // than the buffer. Both are checked when the puller is made, before a piece is asked for. Push
    // is used with a buffer of 16 in this file, so the minimum of 32 does not apply there.
    EXPECT_THROW(json::pull_encode_json(json::value_puller(), {.buffer_size = 31, .copy_threshold = 16}),
                 applog::assertion_failure);
    EXPECT_THROW(json::pull_encode_json(json::value_puller(), {.buffer_size = 32, .copy_threshold = 33}),
                 applog::assertion_failure);
}

TEST(JsonStreamEncoder, PullMatchesWholeWriterForEveryBufferSize) {
    std::string const doc = "{\"name\":\"caf\\u00e9 "
                            "\\\"x\\\"\",\"list\":[1,-2.5e3,true,false,null,{\"\":[]}],\"ctl\":\"a\\u0001b\","
                            "\"nested\":{\"k\":[[\"deep\",\"er\"],{\"x\":12345678901234}]},\"" +
                            std::string(40, 'k') + "\":\"" + std::string(100, 'y') + "\"}";
    // The document's keys are not in sorted order, which does not matter here: the expected and
    // the pulled text are both written from this one decoded value.
    json::value const v = json::decode_json(json::string(doc));
    std::string const expect = whole(v);
    for (std::uint32_t size = 32; size < 80; ++size) {
        // The thresholds run from 8 to the full buffer size, the largest allowed. The 40-byte key
        // lies above some of them and below others, while the 100-byte string is above them all.
        for (std::uint32_t threshold : {size, size / 2, 8u}) {
            auto pieces = pull_all(json::pull_encode_json(
                json::value_puller(v), {.buffer_size = size, .copy_threshold = threshold}));
            EXPECT_EQ(joined(pieces), expect) << size << "/" << threshold;
            for (auto const& p : pieces)
                EXPECT_TRUE(p.size() <= size || p.size() >= threshold) << p;
        }
    }
    // Text and byte pieces arriving through open pullers.
    json::string_puller text;
    // The first piece needs escaping; the second does not and, with 50 bytes, exceeds the
    // threshold of 20 used below.
    text.push_back(json::string("ab\""));
    text.push_back(json::string(std::string(50, 'z')));
    text.push_back(boost::none);
    json::binary_puller bin;
    std::string raw;
    for (int i = 0; i < 100; ++i)
        raw.push_back(static_cast<char>(i));
    // 100 bytes in steps of 7 give 14 full pieces and a last one of 2. Since 7 is not a multiple
    // of 3, base64 groups span the piece breaks.
    for (std::size_t i = 0; i < raw.size(); i += 7)
        bin.push_back(json::binary(raw.data() + i, std::min<std::size_t>(7, raw.size() - i)));
    bin.push_back(boost::none);
    // Members come out in the order they were queued, t before b.
    json::object_puller obj;
    obj.push_back(json::string("t"), json::value_puller(text));
    obj.push_back(json::string("b"), json::value_puller(bin));
    obj.push_back(boost::none);
    // Holds the values only. Writing this object whole would put b before t, so the wanted text is
    // put together by hand in the order of the puller.
    json::object expected;
    expected["t"] = json::value("ab\"" + std::string(50, 'z'));
    expected["b"] = json::value(json::binary(raw.data(), raw.size()));
    std::string const want = "{\"t\":" + whole(expected["t"]) + ",\"b\":" + whole(expected["b"]) + "}";
    EXPECT_EQ(joined(pull_all(json::pull_encode_json(json::value_puller(obj),
                                                     {.buffer_size = 40, .copy_threshold = 20}))),
              want);
}

TEST(JsonStreamEncoder, Base64TextDoesNotDependOnPieceBreaks) {
    std::string raw;
    // 40 bytes are 13 groups of three and one byte over, so the correct text ends in two padding
    // characters, wherever the pieces break.
    for (int i = 0; i < 40; ++i)
        raw.push_back(static_cast<char>(i * 53 + 11));
    std::string const expect = whole(json::value(json::binary(raw.data(), raw.size())));
    // The first break falls between groups of three, while the second moves through the
    // remainders: with a at 0, b at 5, 10 and 15 leaves 2, 1 and 0 bytes over. Some pieces are
    // empty, such as the first when a is 0 and the second when b equals a.
    for (std::size_t a = 0; a <= raw.size(); a += 3) {
        for (std::size_t b = a; b <= raw.size(); b += 5) {
            json::binary_pusher p;
            output o;
            json::push_encode_json(o.pusher, json::value_pusher(p),
                                   {.buffer_size = 16, .copy_threshold = 12});
            // An empty piece must neither add text nor end the stream; that is left to the call
            // without an argument.
            p(json::binary(raw.data(), a));
            p(json::binary(raw.data() + a, b - a));
            p(json::binary(raw.data() + b, raw.size() - b));
            p();
            EXPECT_EQ(o.text(), expect) << a << "," << b;

            // The same breaks through a puller, which must arrive at the same text.
            json::binary_puller q;
            q.push_back(json::binary(raw.data(), a));
            q.push_back(json::binary(raw.data() + a, b - a));
            q.push_back(json::binary(raw.data() + b, raw.size() - b));
            q.push_back(boost::none);
            EXPECT_EQ(joined(pull_all(json::pull_encode_json(json::value_puller(q),
                                                             {.buffer_size = 32, .copy_threshold = 16}))),
                      expect);
        }
    }
}

TEST(JsonStreamEncoder, WholeValuesWriteAsTheirPiecesAndAreConsumed) {
    std::string raw;
    for (int i = 0; i < 30; ++i)
        raw.push_back(static_cast<char>(i * 7));
    json::object o;
    // Mixes an escaped string, a binary whose base64 text has 40 characters, and an object with an
    // empty key and an empty value.
    o["a"] = json::value(json::array{json::value(1), json::value("x\ny"),
                                     json::value(json::binary(raw.data(), 30)),
                                     json::value(json::object{{json::string(""), json::value("")}})});
    o["b"] = json::value("");
    // Key and value are both longer than the copy threshold of 16 used throughout this test.
    o[json::string(std::string(20, 'k'))] = json::value(std::string(40, 'v'));
    json::value const v(o);

    // Push: the whole object, and the same members pushed one at a time into an open object.
    json::object_pusher whole_pusher(o);
    output direct;
    json::push_encode_json(direct.pusher, json::value_pusher(whole_pusher),
                           {.buffer_size = 32, .copy_threshold = 16});
    EXPECT_EQ(direct.text(), whole(v));
    EXPECT_TRUE(direct.ended());
    // Written as a replay to a handler would have taken it: nothing is kept.
    EXPECT_TRUE(whole_pusher.is_complete());
    EXPECT_TRUE(whole_pusher.final_value().empty());
    json::object_pusher open;
    output streamed;
    json::push_encode_json(streamed.pusher, json::value_pusher(open),
                           {.buffer_size = 32, .copy_threshold = 16});
    // The encoder is already attached to the open object, and each member is handed over complete.
    // Iterating over o gives key order, the order in which the whole object is written.
    for (auto const& m : o)
        open.push(m.first, m.second);
    open();
    // Compares the pieces and the end mark, not just the text: the breaks must also be the same.
    EXPECT_EQ(*direct.pieces, *streamed.pieces);

    // Pull: an object puller over the object, and one fed the members' pullers.
    json::object_puller over(o);
    auto const pieces =
        pull_all(json::pull_encode_json(json::value_puller(over), {.buffer_size = 32, .copy_threshold = 16}));
    EXPECT_EQ(joined(pieces), whole(v));
    // Every member was taken from the shared stream.
    EXPECT_TRUE(over.is_final());
    // The encoder read from the same stream, so nothing is left to take. The final size still
    // counts the three members that passed through, not those remaining.
    EXPECT_FALSE(over());
    ASSERT_TRUE(over.final_size());
    EXPECT_EQ(*over.final_size(), 3u);
    json::object_puller fed;
    for (auto const& m : o)
        fed.push_back(m.first, json::value_puller(m.second));
    fed.push_back(boost::none);
    EXPECT_EQ(
        pull_all(json::pull_encode_json(json::value_puller(fed), {.buffer_size = 32, .copy_threshold = 16})),
        pieces);
}

namespace {

// The same value as pullers that are fed piece by piece, so that nothing of it is known whole.
json::value_puller streamed(json::value const& v) {
    switch (v.kind()) {
    case json::kind::string: {
        json::string_puller p;
        p.push_back(v.get<json::string>());
        p.push_back(boost::none);
        return json::value_puller(p);
    }
    case json::kind::array: {
        json::array_puller p;
        for (auto const& e : v.get<json::array>())
            p.push_back(streamed(e));
        p.push_back(boost::none);
        return json::value_puller(p);
    }
    case json::kind::object: {
        json::object_puller p;
        for (auto const& m : v.get<json::object>())
            p.push_back(m.first, streamed(m.second));
        p.push_back(boost::none);
        return json::value_puller(p);
    }
    // Null, booleans and numbers have no pieces, so they are passed as they are.
    default:
        return json::value_puller(v);
    }
}

} // namespace

// A value known whole is written with the pieces that pullers fed piece by piece give, for every
// buffer size and copy threshold: where each piece ends does not depend on how the value is held.
TEST(JsonStreamEncoder, PullPiecesDoNotDependOnHowTheValueIsHeld) {
    std::string const doc =
        R"([{"id":1,"name":"abcdefghij","tags":["x","yy",[]],"e":"","o":{}},)"
        R"({"k\"q":"tab\there","n":-1.5e-7,"deep":[[1,[2,[3,{"z":null}]]]],"b":true},)"
        R"("a string long enough to be handed on whole at small thresholds, 0123456789",)"
        R"({"a key that is longer than some thresholds":[1000000,2000000,3000000,4000000]},)"
        R"([],{},"",12345678901234567,0.1])";
    // A copy of the decoded array, so that more elements can be appended before the value is
    // built.
    json::array all = json::decode_json(json::string(doc)).get<json::array>();
    // Texts of every length from 0 to 30 bytes, alone in arrays and objects, so that some of them end
    // exactly where a piece is full.
    for (std::size_t n = 0; n <= 30; ++n) {
        json::value const text(std::string(n, 'a' + static_cast<char>(n % 26)));
        all.push_back(json::value(json::array{text}));
        // Key lengths cycle from 0 to 6 bytes, shifting the point in the piece where the text
        // begins; 0 gives an empty key.
        json::object o;
        o[json::string(std::string(n % 7, 'k'))] = text;
        all.push_back(json::value(o));
        // Here the text is followed by a number and a short string, so a break may also fall just
        // behind its closing quote.
        all.push_back(json::value(json::object{{json::string("a"), text},
                                               {json::string("b"), json::value(static_cast<long long>(n))},
                                               {json::string("c"), json::value("y")}}));
    }
    json::value const v(all);
    std::string const expect = whole(v);
    for (std::uint32_t size = 32; size <= 120; ++size) {
        // None of the thresholds exceeds size, as pull_encode_json requires. With 0 even an empty
        // string reaches the threshold; with size only texts as long as the buffer do.
        for (std::uint32_t threshold : {size, size / 2, 20u, 0u}) {
            auto const fast = pull_all(json::pull_encode_json(
                json::value_puller(v), {.buffer_size = size, .copy_threshold = threshold}));
            // The fed pullers are built anew each round, because encoding uses up a puller's
            // stream. The value v is unchanged and serves every round.
            auto const fed = pull_all(
                json::pull_encode_json(streamed(v), {.buffer_size = size, .copy_threshold = threshold}));
            // Equal pieces alone would not notice both forms being wrong in the same way, so the
            // joined text is also compared with the whole-value writer.
            EXPECT_EQ(fast, fed) << size << "/" << threshold;
            EXPECT_EQ(joined(fast), expect) << size << "/" << threshold;
        }
    }
}

} // namespace json_stream_encoder_test_cases
