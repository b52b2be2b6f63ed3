// The streaming JSON decoder: values, leniency, errors, chunking and the JSON parsing test suite.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <gtest/gtest.h>

#include "json_stream_test_util.hpp"
#include "json/encode.hpp"
#include "json/errors.hpp"
#include "json/json_decoder.hpp"
#include "json/json_encoder.hpp"

namespace json_stream_decoder_test_cases {

using json_stream_test::canonical;
using json_stream_test::log_capture;

namespace {

std::string enc(json::value const& v) {
    return json::encode_json(v).str();
}

std::string decode_text(std::string const& text) {
    return enc(json::decode_json(json::string(text)));
}

// Feeds the chunks one by one (each a separate byte string), then the end of the stream if needed.
json::value decode_chunks(std::vector<std::string> chunks) {
    json::value_pusher result;
    int calls = 0;
    auto fn = json::push_decode_json([&](json::value_pusher const& v) {
        result = v;
        ++calls;
    });
    bool done = false;
    for (auto& c : chunks) {
        json::decoder_input_type in(c);
        fn(in);
        if (in.data) {
            done = true;
            break;
        }
    }
    if (!done) {
        json::decoder_input_type end;
        fn(end);
    }
    EXPECT_EQ(calls, 1);
    return result.to_value();
}

std::string read_file(std::filesystem::path const& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::filesystem::path fixtures() {
    return std::filesystem::path(VL_SOURCE_DIR) / "InternalLibs/json/tests/fixtures";
}

template <class E> std::string error_of(std::string const& text) {
    try {
        json::decode_json(json::string(text));
    } catch (E const& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(JsonStreamDecoder, ValuesAndLeniency) {
    struct c {
        char const* in;
        char const* out;
    };
    std::vector<c> cases = {
        {"[1, 2.5, -3e2, true, null]", "[1,2.5,-300,true,null]"},
        {"1.0", "1"}, // a real (written without point)
        {"01", "1"},
        {"-0", "0"},
        {"[1,,2,]", "[1,2]"},
        {"[,1]", "[1]"},
        {"[1 2]", "[1,2]"},
        {"{\"a\" 1,,\"b\"::2}", "{\"a\":1,\"b\":2}"},
        {"{\"a\":}", "{}"},
        {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
        {"\"\\u00e9\\u20ac\\u0041\\q\\/\\'\"", "\"\xC3\xA9\xE2\x82\xAC"
                                               "Aq/'\""},
        {"\"\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\b\\f\\n\\r\\t\\\"\\\\\""},
        {"1 2", "1"},
        {"{} x", "{}"},
        {"  \t\n[ [] , {} ]", "[[],{}]"},
        {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""}, // a surrogate pair is one character
        {"\"\\ud83d\\u0041\"", "\"\xED\xA0\xBD"
                               "A\""}, // a lone high surrogate stays 3 bytes
        {"\"\\udc00\"", "\"\xED\xB0\x80\""},
        {"\"\\u12G4\"", "\"\\u0012\""}, // as far as the hex digits go
        {"\"\\uzzzz\"", "\"\""},
    };
    for (auto const& x : cases)
        EXPECT_EQ(decode_text(x.in), x.out) << x.in;

    json::value v = json::decode_json(json::string("[1.0, 1, 2.5]"));
    EXPECT_TRUE(v.get<json::array>()[0].is_type<double>());
    EXPECT_TRUE(v.get<json::array>()[1].is_type<long long>());
}

TEST(JsonStreamDecoder, Errors) {
    EXPECT_EQ(error_of<json::parse_error>("{a:1}"), "json string decoder failed (open quotes expected)");
    EXPECT_EQ(error_of<json::parse_error>("]"), "json value decoder failed (premature end)");
    EXPECT_EQ(error_of<json::parse_error>("[1,]]"), "no error");
    EXPECT_EQ(error_of<std::runtime_error>(""), "json value decoder failed (premature end)");
    EXPECT_EQ(error_of<std::runtime_error>("   "), "json value decoder failed (premature end)");
    EXPECT_EQ(error_of<json::parse_error>("[1"), "json array decoder failed (close bracket expected)");
    EXPECT_EQ(error_of<json::parse_error>("[{\"a\":[1"),
              "json array decoder failed (close bracket expected)");
    EXPECT_EQ(error_of<json::parse_error>("{\"a\":[1"), "json object decoder failed (close brace expected)");
    EXPECT_EQ(error_of<json::parse_error>("\"abc"), "json string decoder failed (close quotes expected)");
    EXPECT_EQ(error_of<json::parse_error>("\"abc\\u00"),
              "json string decoder failed (close quotes expected)");
    for (char const* bad : {"-", "1.2.3", "12abc", "9223372036854775808", "1e400", "--1"}) {
        EXPECT_THROW(json::decode_json(json::string(bad)), boost::bad_lexical_cast) << bad;
    }
    EXPECT_EQ(decode_text("-9223372036854775808"), "-9223372036854775808");
    EXPECT_EQ(decode_text("1e-400"), "0");

    log_capture log;
    for (char const* bad : {"nul", "NULL", "True", "[:]"}) {
        EXPECT_EQ(error_of<json::parse_error>(bad), "json value decoder failed (invalid json value)") << bad;
    }
    EXPECT_TRUE(log.contains("WARNING: json: invalid data: 6e 75 6c\n")) << log.text();
    error_of<json::parse_error>("abcdefghijklmnopqrst");
    EXPECT_TRUE(log.contains("json: invalid data: 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70\n"))
        << log.text();
}

// JSON has no NaN or infinity: the words that std::from_chars reads after a sign fail as any other
// invalid number does, whole and fed byte by byte.
TEST(JsonStreamDecoder, NanAndInfinityAreNoNumbers) {
    for (char const* bad : {"-nan(e)", "[-nan(E)]", "-nan(e1)", "-NAN(e)", "-nan.", "-inf.0", "-infinity.",
                            "-infe", "[1,-nan(e)]", "{\"a\":-nan(E)}"}) {
        EXPECT_THROW(json::decode_json(json::string(bad)), boost::bad_lexical_cast) << bad;
        std::vector<std::string> bytes;
        for (char const* c = bad; *c; ++c)
            bytes.emplace_back(1, *c);
        EXPECT_THROW(decode_chunks(bytes), boost::bad_lexical_cast) << bad;
    }
    // Numbers with a point or an exponent still read as before.
    EXPECT_EQ(decode_text("[-1.5e2,-0.0,2E-1]"), "[-150,-0,0.2]");
}

TEST(JsonStreamDecoder, DepthAndTokenBounds) {
    log_capture log;
    std::string deep(100000, '[');
    EXPECT_EQ(error_of<json::parse_error>(deep), "json value decoder failed (nesting too deep)");
    std::string deep_obj;
    for (int i = 0; i < 5000; ++i)
        deep_obj += "{\"a\":";
    EXPECT_EQ(error_of<json::parse_error>(deep_obj), "json value decoder failed (nesting too deep)");
    std::string ok = std::string(json::max_json_depth, '[') + std::string(json::max_json_depth, ']');
    EXPECT_NO_THROW(json::decode_json(json::string(ok)));
    // The same depth streamed one byte at a time: every level becomes a pusher of its own.
    std::vector<std::string> ok_bytes;
    for (char ch : ok)
        ok_bytes.emplace_back(1, ch);
    EXPECT_EQ(canonical(decode_chunks(ok_bytes)), canonical(json::decode_json(json::string(ok))));
    EXPECT_EQ(error_of<json::parse_error>("[" + std::string(json::max_json_token + 1, '1') + "]"),
              "json value decoder failed (token too long)");
    // Also when the token arrives in many chunks.
    std::vector<std::string> chunks(json::max_json_token + 10, "1");
    EXPECT_THROW(decode_chunks(chunks), json::parse_error);
}

TEST(JsonStreamDecoder, ScalarNeedsDelimiterOrEnd) {
    json::value_pusher result;
    bool called = false;
    auto fn = json::push_decode_json([&](json::value_pusher const& v) {
        result = v;
        called = true;
    });
    std::string a = "1";
    json::decoder_input_type in(a);
    fn(in);
    EXPECT_EQ(in.data, nullptr);
    EXPECT_FALSE(called);
    std::string b = "2 ,";
    json::decoder_input_type in2(b);
    fn(in2);
    ASSERT_NE(in2.data, nullptr);
    EXPECT_EQ(in2.pos - b.cbegin(), 1);
    EXPECT_TRUE(called);
    EXPECT_EQ(result.to_value(), json::value(12));
    EXPECT_THROW(fn(in2), applog::assertion_failure);

    log_capture log;
    std::string c = "{} x";
    auto fn2 = json::push_decode_json([](json::value_pusher const&) {});
    json::decoder_input_type in3(c);
    fn2(in3);
    ASSERT_NE(in3.data, nullptr);
    EXPECT_EQ(in3.pos - c.cbegin(), 2);
}

TEST(JsonStreamDecoder, PlainChunkInsideStringIsTakenWhole) {
    json::value_pusher result;
    auto fn = json::push_decode_json([&](json::value_pusher const& v) { result = v; });
    std::vector<std::string> seen;
    std::string a = "\"ab";
    json::decoder_input_type in(a);
    fn(in);
    ASSERT_TRUE(result.is_type<json::string_pusher>());
    result.get_string_pusher().set_value_handler([&](boost::optional<json::string> const& p) {
        seen.push_back(p ? std::string(p->data(), p->size()) : "|");
    });
    std::string b = "plain content";
    json::decoder_input_type in2(b);
    fn(in2);
    EXPECT_EQ(in2.data, nullptr);
    EXPECT_TRUE(b.empty());
    std::string c = "\\n\"";
    json::decoder_input_type in3(c);
    fn(in3);
    EXPECT_NE(in3.data, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"ab", "plain content", "\n", "|"}));
}

TEST(JsonStreamDecoder, ElementsArriveWhileArrayIsOpen) {
    json::value_pusher result;
    auto fn = json::push_decode_json([&](json::value_pusher const& v) { result = v; });
    std::vector<std::string> seen;
    std::string a = "[1, \"x\", [2";
    json::decoder_input_type in(a);
    fn(in);
    ASSERT_TRUE(result.is_type<json::array_pusher>());
    result.get_array_pusher().set_value_handler([&](boost::optional<json::value_pusher> const& v) {
        seen.push_back(v ? std::to_string(v->which()) : "|");
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "4", "6"}));
    std::string b = "]]";
    json::decoder_input_type in2(b);
    fn(in2);
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "4", "6", "|"}));
}

TEST(JsonStreamDecoder, DestructionBeforeCompleteIsLogged) {
    log_capture log;
    {
        auto fn = json::push_decode_json([](json::value_pusher const&) {});
        std::string a = "[{\"k\":\"abc";
        json::decoder_input_type in(a);
        fn(in);
    }
    EXPECT_TRUE(log.contains("push_decode_json: destructed before array complete")) << log.text();
    EXPECT_TRUE(log.contains("push_decode_json: destructed before object complete"));
    EXPECT_TRUE(log.contains("push_decode_json: destructed before string complete"));
    {
        auto fn = json::push_decode_json([](json::value_pusher const&) {});
    }
    EXPECT_TRUE(log.contains("push_decode_json: destructed before value known"));
}

// Every split into two and three chunks, and one byte at a time, gives the value of the whole text.
TEST(JsonStreamDecoder, EveryChunkingGivesTheSameValue) {
    std::vector<std::string> docs = {
        "{\"name\":\"caf\\u00e9 "
        "\\\"x\\\"\",\"list\":[1,-2.5e3,true,false,null,{\"\":[]}],\"s\":\"\\ud83d\\ude00\\t\"}",
        "[[[\"a\\\\b\"]],{\"k\\n\":{\"x\":12345678901234}},\"\",0.000001]",
        "  \"just a string with \\/ escapes \\u0041\"  ",
        "-123.456e-7",
    };
    for (auto const& d : docs) {
        std::string const whole = canonical(json::decode_json(json::string(d)));
        std::vector<std::string> bytes;
        for (char ch : d)
            bytes.emplace_back(1, ch);
        EXPECT_EQ(canonical(decode_chunks(bytes)), whole) << d;
        for (std::size_t i = 0; i <= d.size(); ++i) {
            EXPECT_EQ(canonical(decode_chunks({d.substr(0, i), d.substr(i)})), whole) << d << " at " << i;
            for (std::size_t j = i; j <= d.size(); j += 3) {
                EXPECT_EQ(canonical(decode_chunks({d.substr(0, i), d.substr(i, j - i), d.substr(j)})), whole)
                    << d << " at " << i << "," << j;
            }
        }
    }
}

TEST(JsonStreamDecoder, TestSuiteAcceptedCasesMatchPython) {
    std::ifstream expected(fixtures() / "json_test_suite_expected.txt");
    ASSERT_TRUE(expected.good());
    std::string line;
    int n = 0;
    while (std::getline(expected, line)) {
        auto tab = line.find('\t');
        std::string const name = line.substr(0, tab);
        std::string const form = line.substr(tab + 1);
        std::string const text = read_file(fixtures() / "json_test_suite" / name);
        ++n;
        if (form == "!int64") {
            EXPECT_THROW(json::decode_json(json::string(text)), boost::bad_lexical_cast) << name;
            continue;
        }
        json::value v;
        ASSERT_NO_THROW(v = json::decode_json(json::string(text))) << name;
        EXPECT_EQ(canonical(v), form) << name;
        // The same one byte at a time.
        std::vector<std::string> bytes;
        for (char ch : text)
            bytes.emplace_back(1, ch);
        EXPECT_EQ(canonical(decode_chunks(bytes)), form) << name;
    }
    EXPECT_EQ(n, 95);
}

TEST(JsonStreamDecoder, TestSuiteOtherCasesFailCleanly) {
    log_capture log; // keeps the expected error lines off the console
    int n = 0;
    for (auto const& entry : std::filesystem::directory_iterator(fixtures() / "json_test_suite")) {
        std::string const name = entry.path().filename().string();
        if (name[0] != 'n' && name[0] != 'i') continue;
        ++n;
        std::string const text = read_file(entry.path());
        try {
            json::decode_json(json::string(text));
        } catch (json::parse_error const&) {
        } catch (std::runtime_error const&) {
        } catch (boost::bad_lexical_cast const&) {
        }
        // And in chunks of 3 bytes.
        std::vector<std::string> chunks;
        for (std::size_t i = 0; i < text.size(); i += 3)
            chunks.push_back(text.substr(i, 3));
        try {
            decode_chunks(chunks);
        } catch (json::parse_error const&) {
        } catch (std::runtime_error const&) {
        } catch (boost::bad_lexical_cast const&) {
        }
    }
    EXPECT_EQ(n, 223);
}

namespace {

// What value handlers installed after decoding see, recursively: pieces in arrival order, "|" for
// each end of stream.
std::string replay(json::value_pusher const& v) {
    auto out = std::make_shared<std::string>();
    std::function<void(json::value_pusher const&)> walk = [&walk, out](json::value_pusher const& p) {
        if (p.is_type<json::string_pusher>()) {
            p.get_string_pusher().set_value_handler([out](boost::optional<json::string> const& s) {
                *out += s ? "'" + s->str() + "'" : std::string("|");
            });
        } else if (p.is_type<json::array_pusher>()) {
            *out += "[";
            p.get_array_pusher().set_value_handler(
                [out, &walk](boost::optional<json::value_pusher> const& e) {
                    if (e)
                        walk(*e);
                    else
                        *out += "]";
                });
        } else if (p.is_type<json::object_pusher>()) {
            *out += "{";
            p.get_object_pusher().set_value_handler(
                [out, &walk](boost::optional<json::member_pusher> const& m) {
                    if (!m) {
                        *out += "}";
                        return;
                    }
                    *out += m->first.str() + ":";
                    walk(m->second);
                });
        } else {
            *out += enc(p.to_value());
        }
        *out += " ";
    };
    walk(v);
    return *out;
}

// Feeds the text in chunks of `size` bytes (no end of stream: every text here is complete) and
// returns the decoded root.
json::value_pusher decode_in_chunks_of(std::string const& text, std::size_t size) {
    json::value_pusher result;
    auto fn = json::push_decode_json([&](json::value_pusher const& v) { result = v; });
    for (std::size_t i = 0; i < text.size(); i += size) {
        std::string chunk = text.substr(i, size);
        json::decoder_input_type in(chunk);
        fn(in);
    }
    EXPECT_TRUE(result.is_complete()) << "chunks of " << size;
    return result;
}

// The replay with the pieces of strings that a chunk boundary split joined again.
std::string joined_replay(json::value_pusher const& v) {
    std::string got = replay(v);
    for (std::size_t at; (at = got.find("''")) != std::string::npos;)
        got.erase(at, 2);
    return got;
}

} // namespace

// Values that complete inside one chunk are kept as values, but a consumer that asks for the pieces
// later gets exactly what was pushed: members in the order of the text, repeated keys, an empty string
// as a stream without pieces.
TEST(JsonStreamDecoder, LateHandlersSeeThePiecesOfTheText) {
    std::string const text =
        R"({"b":1,"a":"x","a":"y","c":[1,"s",[]],"d":{"z":1,"y":[true]},"e":"","f":{"a":1,"b":"t"}})";
    std::string const expected =
        "{b:1 a:'x'| a:'y'| c:[1 's'| [] ] d:{z:1 y:[true ] } e:| f:{a:1 b:'t'| } } ";
    // Whole, and in chunks of every size from 1 byte: what a chunk boundary splits arrives streamed.
    // Where a chunk boundary splits a string its text arrives in several pieces: they are joined.
    for (std::size_t size = text.size(); size >= 1; --size)
        EXPECT_EQ(joined_replay(decode_in_chunks_of(text, size)), expected) << "chunks of " << size;
    EXPECT_EQ(enc(json::decode_json(json::string(text))),
              R"({"a":"y","b":1,"c":[1,"s",[]],"d":{"y":[true],"z":1},"e":"","f":{"a":1,"b":"t"}})");
}

// Complete elements that follow an element split by a chunk boundary keep their places: every chunking
// replays the same pieces in the same order as the whole text.
TEST(JsonStreamDecoder, ElementsAfterASplitElementKeepTheirOrder) {
    std::string const text =
        R"([{"b":1,"a":2},"s",[3,{"q":1,"p":2}],{"a":1},{"z":{"y":1,"x":2},"w":[],"z":0},5,"t",{"a":[1,2]}])";
    auto replay_in_chunks = [&](std::size_t size) { return joined_replay(decode_in_chunks_of(text, size)); };
    std::string const whole = replay_in_chunks(text.size());
    EXPECT_EQ(whole,
              "[{b:1 a:2 } 's'| [3 {q:1 p:2 } ] {a:1 } {z:{y:1 x:2 } w:[] z:0 } 5 't'| {a:[1 2 ] } ] ");
    for (std::size_t size = text.size() - 1; size >= 1; --size)
        EXPECT_EQ(replay_in_chunks(size), whole) << "chunks of " << size;

    // Without a handler the assembled value is the same for every chunking.
    for (std::size_t size : {std::size_t(1), std::size_t(7), std::size_t(16), text.size()}) {
        std::vector<std::string> chunks;
        for (std::size_t i = 0; i < text.size(); i += size)
            chunks.push_back(text.substr(i, size));
        EXPECT_EQ(enc(decode_chunks(chunks)),
                  R"([{"a":2,"b":1},"s",[3,{"p":2,"q":1}],{"a":1},{"w":[],"z":0},5,"t",{"a":[1,2]}])")
            << size;
    }
}

// Objects out of key order nested at every depth, inside objects and arrays that are themselves in or
// out of order: whatever the chunking, late handlers get the members in the order of the text, the
// streaming encoder writes them in that order, and the assembled value is the one of the whole text.
TEST(JsonStreamDecoder, NestedMembersKeepTheOrderOfTheText) {
    struct c {
        char const* text;
        char const* replayed;
    };
    std::vector<c> cases = {
        {R"([[{"b":{"d":1,"c":{"f":[{"h":1,"g":2}],"e":2}},"a":[{"y":1,"x":2}]}],{"m":{"q":1,"p":2,"q":3}}])",
         "[[{b:{d:1 c:{f:[{h:1 g:2 } ] e:2 } } a:[{y:1 x:2 } ] } ] {m:{q:1 p:2 q:3 } } ] "},
        {R"({"a":[1,{"c":[{"e":1,"d":2}],"b":3}],"z":{"k":{"j":{"i":0}}},"b":"s"})",
         "{a:[1 {c:[{e:1 d:2 } ] b:3 } ] z:{k:{j:{i:0 } } } b:'s'| } "},
    };
    for (auto const& x : cases) {
        std::string const text = x.text;
        std::string const whole = canonical(json::decode_json(json::string(text)));
        for (std::size_t size = text.size(); size >= 1; --size) {
            auto decode = [&] { return decode_in_chunks_of(text, size); };
            EXPECT_EQ(joined_replay(decode()), x.replayed) << "chunks of " << size;

            std::string written;
            json::string_pusher out;
            out.set_value_handler([&](boost::optional<json::string> const& p) {
                if (p) written += p->str();
            });
            json::push_encode_json(out, decode(), {.buffer_size = 4096, .copy_threshold = 1024});
            EXPECT_EQ(written, text) << "chunks of " << size;

            EXPECT_EQ(canonical(decode().to_value()), whole) << "chunks of " << size;
        }
    }
}

// Whatever the chunking, and whenever a final handler is installed on the top-level pusher (at once,
// after the first chunk, or after the last), the assembled value is the one of the whole text:
// repeated keys keep the later value also when a chunk boundary falls between the two.
TEST(JsonStreamDecoder, FinalValueDoesNotDependOnChunksOrHandlerTime) {
    std::string const text =
        R"({"k":1,"a":[{"x":"1","x":"2"},"",[],{}],"k":"long string value","b":{"z":[1,{"y":0}],"y":null},"k":[3]})";
    std::string const whole = canonical(json::decode_json(json::string(text)));
    EXPECT_EQ(enc(json::decode_json(json::string(text))),
              R"({"a":[{"x":"2"},"",[],{}],"b":{"y":null,"z":[1,{"y":0}]},"k":[3]})");
    for (int when = 0; when < 3; ++when) {
        for (std::size_t size = 1; size <= text.size(); ++size) {
            json::value_pusher result;
            std::string got;
            int finals = 0;
            auto install = [&] {
                result.get_object_pusher().set_final_handler([&](json::object const& o) {
                    got = canonical(json::value(o));
                    ++finals;
                });
            };
            auto fn = json::push_decode_json([&](json::value_pusher const& v) {
                result = v;
                if (when == 0) install();
            });
            for (std::size_t i = 0; i < text.size(); i += size) {
                std::string chunk = text.substr(i, size);
                json::decoder_input_type in(chunk);
                fn(in);
                if (when == 1 && i == 0) install();
            }
            if (when == 2) install();
            EXPECT_EQ(finals, 1) << when << " chunks of " << size;
            EXPECT_EQ(got, whole) << when << " chunks of " << size;
        }
    }
}

// After a failure the consumer keeps what it was handed: the elements that completed before the bad
// byte, also those that completed in the failing chunk, but not a container begun in that chunk.
TEST(JsonStreamDecoder, WhatArrivedBeforeAnErrorStays) {
    log_capture log;
    struct c {
        std::vector<std::string> chunks;
        char const* seen;
    };
    std::vector<c> cases = {
        {{R"([1,"a",)", R"(2,[3,4],{"k":5},"s",x])"}, R"(1 "a" 2 [3,4] {"k":5} "s" )"},
        {{R"([1,)", R"([2,3,x])"}, "1 "},
        {{R"([1,[2,)", R"(3],{"k":[4,x]}])"}, "1 [2,3] "},
    };
    for (auto& x : cases) {
        json::value_pusher result;
        auto fn = json::push_decode_json([&](json::value_pusher const& v) { result = v; });
        std::string seen;
        bool failed = false;
        for (std::size_t i = 0; i < x.chunks.size(); ++i) {
            json::decoder_input_type in(x.chunks[i]);
            try {
                fn(in);
            } catch (json::parse_error const&) {
                failed = true;
            }
            if (i == 0) {
                ASSERT_TRUE(result.is_type<json::array_pusher>());
                result.get_array_pusher().set_value_handler(
                    [&](boost::optional<json::value_pusher> const& e) {
                        // Only complete elements count: an open one is still filling.
                        if (e && e->is_complete()) seen += enc(e->to_value()) + " ";
                        if (e && !e->is_complete()) {
                            json::value_pusher open = *e;
                            open.set_parent_handler([&seen, open] { seen += enc(open.to_value()) + " "; });
                        }
                    });
            }
        }
        EXPECT_TRUE(failed) << x.seen;
        EXPECT_FALSE(result.is_complete());
        EXPECT_EQ(seen, x.seen);
    }
}

} // namespace json_stream_decoder_test_cases
