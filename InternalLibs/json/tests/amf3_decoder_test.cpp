// The streaming AMF3 decoder: every case is fed as one chunk and one byte at a time.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "amf3_encode_helpers.hpp"
#include "amf3_test_util.hpp"
#include "json/amf3.hpp"
#include "json/errors.hpp"

using namespace amf3_test;

namespace {

json::string const stream_string_class("amf3.stream.string");

std::string cls(std::string const& name) {
    return hex(name);
}

std::string u29(std::uint32_t n) {
    std::string s;
    json::detail::encode_unsigned(s, n);
    return s;
}

struct value_case {
    std::string hex;
    json::value expected;
};

std::vector<value_case> value_cases() {
    long long const two28 = 1LL << 28;
    return {
        {"01", json::value()},
        {"00", json::value()},
        {"02", json::value(false)},
        {"03", json::value(true)},
        {"04 00", json::value(0)},
        {"04 01", json::value(1)},
        {"04 7f", json::value(127)},
        {"04 81 00", json::value(128)},
        {"04 ff 7f", json::value(16383)},
        {"04 81 80 00", json::value(16384)},
        {"04 ff ff 7f", json::value(2097151)},
        {"04 80 c0 80 00", json::value(2097152)},
        {"04 bf ff ff ff", json::value(two28 - 1)},
        {"04 ff ff ff ff", json::value(-1)},
        {"04 c0 80 80 00", json::value(-two28)},
        {"05 3f e0 00 00 00 00 00 00", json::value(0.5)},
        {"05 3f f8 00 00 00 00 00 00", json::value(1.5)},
        // Whole doubles of magnitude 2^28 up to below 2^63 read as integers.
        {"05 41 b0 00 00 00 00 00 00", json::value(two28)},
        {"05 c1 b0 00 00 01 00 00 00", json::value(-two28 - 1)},
        {"05 42 70 00 00 00 00 00 00", json::value(1LL << 40)},
        {"05 43 d0 00 00 00 00 00 00", json::value(1LL << 62)},
        {"05 c3 e0 00 00 00 00 00 00", json::value(std::numeric_limits<long long>::min())},
        // Everything else stays a real.
        {"05 40 14 00 00 00 00 00 00", json::value(5.0)},
        {"05 40 08 00 00 00 00 00 00", json::value(3.0)},
        {"05 41 e2 a0 5f 20 10 00 00", json::value(2.5e9 + 0.5)},
        {"05 43 e0 00 00 00 00 00 00", json::value(9223372036854775808.0)},
        {"05 7f f0 00 00 00 00 00 00", json::value(std::numeric_limits<double>::infinity())},
        {"06 05 61 62", str("ab")},
        {"06 01", str("")},
        {"09 01 01", arr({})},
        {"09 03 01 04 01", arr({1})},
        {"0a 0b 01 01", obj({})},
        // Of two members with the same key the later one wins, in every entry point.
        {"0a 0b 01 03 61 04 01 03 61 04 02 01", obj({{"a", 2}})},
        // ... and a reference to such an object gives the same value as the object.
        {"09 05 01 0a 0b 01 03 61 04 01 03 61 04 02 01 0a 02", arr({obj({{"a", 2}}), obj({{"a", 2}})})},
        {"0c 01", bin("")},
        {"0c 07 00 80 ff", bin(std::string("\x00\x80\xff", 3))},
        // A later object with a new key.
        {"09 05 01 0a 0b 01 01 0a 01 03 61 04 01 01", arr({obj({}), obj({{"a", 1}})})},
        // Later objects refer to the traits and to the key.
        {"09 05 01 0a 0b 01 03 61 04 01 01 0a 01 00 04 02 01", arr({obj({{"a", 1}}), obj({{"a", 2}})})},
        // The empty string takes no string-table entry: 00 is "b".
        {"09 07 01 06 01 0a 0b 01 03 62 04 01 01 06 00", arr({str(""), obj({{"b", 1}}), str("b")})},
        // References to an earlier string value, object, array and byte array.
        {"09 05 01 06 03 78 06 00", arr({str("x"), str("x")})},
        {"09 05 01 0a 0b 01 03 61 04 01 01 0a 02", arr({obj({{"a", 1}}), obj({{"a", 1}})})},
        {"09 05 01 09 03 01 04 01 09 02", arr({arr({1}), arr({1})})},
        {"09 05 01 0c 03 ff 0c 02", arr({bin("\xff"), bin("\xff")})},
        // Sealed traits with a class name, then a traits reference to them.
        {"09 05 01 0a 23 03 43 03 78 03 79 04 01 04 02 0a 01 04 03 04 04",
         arr({obj({{"x", 1}, {"y", 2}}), obj({{"x", 3}, {"y", 4}})})},
        // Sealed and dynamic members together.
        {"0a 1b 01 03 78 04 01 03 79 04 02 01", obj({{"x", 1}, {"y", 2}})},
        // The stream extension.
        {"0a 07 25 " + cls("amf3.stream.string") + " 02 61 62 01 63 00", str("abc")},
        {"0a 07 25 " + cls("amf3.stream.binary") + " 02 01 02 00", bin("\x01\x02")},
        {"0a 07 25 " + cls("amf3.stream.string") + " 00", str("")},
        {"0a 07 23 " + cls("amf3.stream.array") + " 04 01 01 06 03 78 00", arr({1, json::value(), str("x")})},
        // A stream value followed by more members of its object.
        {"0a 0b 01 03 73 0a 07 25 " + cls("amf3.stream.string") + " 01 61 00 03 74 04 01 01",
         obj({{"s", str("a")}, {"t", 1}})},
        // A traits reference to stream traits reads the stream body; the class name by reference.
        {"09 05 01 0a 07 25 " + cls("amf3.stream.string") + " 01 61 00 0a 01 01 62 00",
         arr({str("a"), str("b")})},
        {"09 05 01 0a 07 25 " + cls("amf3.stream.string") + " 01 61 00 0a 07 00 01 62 00",
         arr({str("a"), str("b")})},
        // A stream value is an object-table entry.
        {"09 05 01 0a 07 25 " + cls("amf3.stream.binary") + " 01 61 00 0c 02", arr({bin("a"), bin("a")})},
        // A string value referenced as a key; a sealed member name referenced as a value.
        {"09 05 01 06 03 78 0a 0b 01 00 04 01 01", arr({str("x"), obj({{"x", 1}})})},
        {"09 05 01 0a 23 03 43 03 78 03 79 04 01 04 02 06 04", arr({obj({{"x", 1}, {"y", 2}}), str("y")})},
        // The object that a later member with the same key replaced is still the table's entry 2.
        {"09 05 01 0a 0b 01 03 61 0a 01 03 62 04 01 01 00 04 02 01 0a 04",
         arr({obj({{"a", 2}}), obj({{"b", 1}})})},
        // Objects before, inside and after a stream array that grows element by element, each
        // referenced once everything around it is complete.
        {"09 0b 01 0a 0b 01 03 6b 04 01 01 0a 07 23 " + cls("amf3.stream.array") +
             " 0a 01 00 04 02 01 0a 01 00 04 03 01 00 0a 02 0a 06 0a 04",
         arr({obj({{"k", 1}}), arr({obj({{"k", 2}}), obj({{"k", 3}})}), obj({{"k", 1}}), obj({{"k", 2}}),
              arr({obj({{"k", 2}}), obj({{"k", 3}})})})},
    };
}

TEST(Amf3Decoder, ValuesWholeAndByteByByte) {
    for (auto const& c : value_cases()) {
        std::string const bytes = unhex(c.hex);
        for (std::size_t chunk : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
            SCOPED_TRACE(c.hex + " chunk " + std::to_string(chunk));
            decoded d = decode_chunks(bytes, chunk);
            EXPECT_EQ(d.value, c.expected);
            EXPECT_EQ(d.consumed, bytes.size());
            EXPECT_FALSE(d.needed_end);
        }
        EXPECT_EQ(json::decode_amf3(json::binary(bytes)), c.expected) << c.hex;
    }
}

// Arrays and objects that lie whole in a chunk are read in place; one cut short by the chunk's end is
// read as it arrives, with the reference tables as they were before it. Every cut gives the same value.
TEST(Amf3Decoder, EveryCutGivesTheSameValue) {
    for (auto const& c : value_cases()) {
        std::string const bytes = unhex(c.hex);
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            SCOPED_TRACE(c.hex + " cut at " + std::to_string(cut));
            std::optional<json::value_pusher> got;
            json::push_input_fn dec =
                json::push_decode_amf3([&](json::value_pusher const& v) { got = v; }, true);
            std::string head = bytes.substr(0, cut), tail = bytes.substr(cut);
            json::decoder_input_type in(head);
            dec(in);
            ASSERT_EQ(in.data, nullptr);
            json::decoder_input_type in2(tail);
            dec(in2);
            ASSERT_NE(in2.data, nullptr);
            EXPECT_EQ(in2.pos, tail.cend());
            ASSERT_TRUE(got);
            EXPECT_EQ(got->to_value(), c.expected);
        }
    }
}

// The value at the front of some bytes is read with the number of bytes it takes, and found incomplete
// at every cut; the streaming decoder given the same bytes as one chunk reads the same value and stops
// at the same place, with and without kept objects (without them only references to objects fail).
TEST(Amf3Decoder, FrontValueEndsWhereTheDecoderStops) {
    std::string const after = unhex("ff 0a 01");
    for (auto const& c : value_cases()) {
        std::string const bytes = unhex(c.hex);
        for (bool store : {true, false}) {
            SCOPED_TRACE(c.hex + (store ? " kept" : " not kept"));
            std::string const input = bytes + after;
            json::value v;
            std::size_t used = 0;
            bool whole = false;
            std::string front_error, stream_error;
            try {
                whole = json::decode_amf3_front(input.data(), input.size(), store, v, used);
            } catch (json::parse_error const& e) {
                front_error = e.what();
            }
            decoded d;
            try {
                d = decode_chunks(input, 0, store);
            } catch (json::parse_error const& e) {
                stream_error = e.what();
            }
            EXPECT_EQ(front_error, stream_error);
            if (!front_error.empty()) {
                EXPECT_FALSE(store) << front_error;
                continue;
            }
            EXPECT_TRUE(whole);
            EXPECT_EQ(used, bytes.size());
            EXPECT_EQ(d.consumed, bytes.size());
            EXPECT_EQ(v, c.expected);
            EXPECT_EQ(d.value, c.expected);
            for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
                json::value part;
                std::size_t n = 0;
                EXPECT_FALSE(json::decode_amf3_front(bytes.data(), cut, store, part, n)) << "cut at " << cut;
            }
        }
    }
}

TEST(Amf3Decoder, NanStaysReal) {
    json::value v = decode_hex("05 7f f8 00 00 00 00 00 00");
    ASSERT_TRUE(v.is_type<double>());
    EXPECT_TRUE(std::isnan(v.get<double>()));
}

// Whole doubles between 2^52 and 2^53 read as integers whether odd or even, in every decoder (the
// whole buffer read in place, and the streaming decoders for a lone number and inside an array).
TEST(Amf3Decoder, WholeDoublesNear2To53AreIntegers) {
    long long const two52 = 1LL << 52;
    for (long long k : {two52 - 1, two52, two52 + 1, two52 + 2, two52 + 3, (1LL << 53) - 1, -(two52 + 1)}) {
        std::string bytes;
        json::detail::encode_double(bytes, static_cast<double>(k));
        for (std::string const& b : {bytes, unhex("09 03 01") + bytes}) {
            json::value const expected = b.size() == bytes.size() ? json::value(k) : arr({k});
            for (std::size_t chunk : {std::size_t(0), std::size_t(1)}) {
                SCOPED_TRACE(hex(b) + " chunk " + std::to_string(chunk));
                EXPECT_EQ(decode_chunks(b, chunk).value, expected);
            }
            EXPECT_EQ(json::decode_amf3(json::binary(b)), expected) << hex(b);
        }
    }
}

struct error_case {
    std::string hex;
    std::string text;
    bool store_objects = true;
};

TEST(Amf3Decoder, RefusedInput) {
    std::vector<error_case> const cases = {
        {"", "AMF3 decoder failed (unexpected end of stream)"},
        {"04 81", "AMF3 decoder failed (unexpected end of stream)"},
        {"05 3f e0", "AMF3 decoder failed (unexpected end of stream)"},
        {"07", "AMF3 decoder failed (xml-doc not supported)"},
        {"08 01", "AMF3 decoder failed (date not supported)"},
        {"0b 01", "AMF3 decoder failed (xml not supported)"},
        {"0d 00 ff", "AMF3 decoder failed (invalid value)"},
        {"ff", "AMF3 decoder failed (invalid value)"},
        {"06", "string decoder failed (unexpected end of stream)"},
        {"06 05 61", "string decoder failed (unexpected end of stream)"},
        {"06 02", "invalid string reference"},
        {"09 05 01 01", "array decoder failed (unexpected end of stream)"},
        {"09 05 02 04 01", "amf3 array decoder only supports dense arrays"},
        {"09 02", "invalid array reference"},
        {"09 05 01 0c 01 09 02", "referenced object has invalid type (expected array)"},
        {"0c 05 01", "binary decoder failed (unexpected end of stream)"},
        {"0c 02", "invalid binary reference"},
        {"09 03 01 0c 00", "referenced object has invalid type (expected binary)"},
        {"0a 0b 01", "object decoder failed (unexpected end of stream)"},
        {"0a 0b 01 03 61", "object decoder failed (unexpected end of stream)"},
        {"0a 04", "invalid object reference"},
        {"09 03 01 0a 00", "invalid referenced object (possible recursive reference)"},
        {"0a 05", "invalid traits reference"},
        {"0a 07 03 78", "unrecognized externalizable object"},
        {"0a 07 25 " + cls("amf3.stream.string") + " 02 61",
         "object decoder failed (unexpected end of stream)"},
        {"0a 07 25 " + cls("amf3.stream.string") + " 80 00 00",
         "AMF3 decoder failed (invalid stream piece length)"},
        // Without kept values every object, array and byte-array reference fails.
        {"09 05 01 0a 0b 01 01 0a 02", "invalid referenced object (possible recursive reference)", false},
        {"09 05 01 09 01 01 09 02", "referenced object has invalid type (expected array)", false},
        {"09 05 01 0c 03 ff 0c 02", "referenced object has invalid type (expected binary)", false},
    };
    for (auto const& c : cases) {
        for (std::size_t chunk : {std::size_t(0), std::size_t(1)}) {
            SCOPED_TRACE(c.hex + " chunk " + std::to_string(chunk));
            EXPECT_EQ(parse_error_of(unhex(c.hex), chunk, c.store_objects), c.text);
        }
        // The front reader finds a value cut short incomplete and refuses the rest alike.
        std::string const bytes = unhex(c.hex);
        json::value v;
        std::size_t used = 0;
        if (c.text.find("unexpected end of stream") != std::string::npos) {
            EXPECT_FALSE(json::decode_amf3_front(bytes.data(), bytes.size(), c.store_objects, v, used))
                << c.hex;
        } else {
            try {
                json::decode_amf3_front(bytes.data(), bytes.size(), c.store_objects, v, used);
                ADD_FAILURE() << c.hex << ": no error from the front reader";
            } catch (json::parse_error const& e) {
                EXPECT_EQ(e.what(), c.text) << c.hex;
            }
        }
        if (!c.store_objects) continue;
        try {
            json::decode_amf3(json::binary(unhex(c.hex)));
            ADD_FAILURE() << c.hex << ": no error";
        } catch (json::parse_error const& e) {
            EXPECT_EQ(e.what(), c.text) << c.hex;
        }
    }
}

TEST(Amf3Decoder, StringAndTraitsReferencesWorkWithoutKeptValues) {
    std::string const bytes = unhex("09 07 01 06 03 78 06 00 0a 0b 01 03 61 04 01 01");
    decoded d = decode_chunks(bytes, 0, false);
    EXPECT_EQ(d.value, arr({str("x"), str("x"), obj({{"a", 1}})}));
    d = decode_chunks(unhex("09 05 01 0a 0b 01 03 61 04 01 01 0a 01 00 04 02 01"), 1, false);
    EXPECT_EQ(d.value, arr({obj({{"a", 1}}), obj({{"a", 2}})}));
}

TEST(Amf3Decoder, InvalidMarkerIsDumped) {
    log_capture log;
    EXPECT_EQ(parse_error_of(unhex("0d 00 ff")), "AMF3 decoder failed (invalid value)");
    EXPECT_TRUE(log.contains("amf3: invalid data: 0d 00 ff\n")) << log.text();
    std::string const long_input(20, '\x80');
    EXPECT_EQ(parse_error_of(unhex("09 03 01") + long_input), "AMF3 decoder failed (invalid value)");
    std::string sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen += " 80";
    EXPECT_TRUE(log.contains("amf3: invalid data:" + sixteen + "\n")) << log.text();
}

TEST(Amf3Decoder, CallbackGetsThePusherAsSoonAsTheKindIsKnown) {
    std::optional<json::value_pusher> got;
    json::push_input_fn dec = json::push_decode_amf3([&](json::value_pusher const& v) { got = v; }, true);
    std::string b = unhex("06");
    json::decoder_input_type in(b);
    dec(in);
    EXPECT_EQ(in.data, nullptr);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->is_type<json::string_pusher>());
    std::string rest = unhex("05 61 62");
    json::decoder_input_type in2(rest);
    dec(in2);
    EXPECT_NE(in2.data, nullptr);
    EXPECT_EQ(got->to_value(), str("ab"));
    // A complete decoder refuses more input.
    EXPECT_THROW(dec(in2), applog::assertion_failure);
}

TEST(Amf3Decoder, LeavesFollowingBytesToTheCaller) {
    decoded d = decode_chunks(unhex("01 02"));
    EXPECT_EQ(d.consumed, 1u);
    d = decode_chunks(unhex("0a 0b 01 03 61 04 01 01 ff ff"));
    EXPECT_EQ(d.consumed, 8u);
    EXPECT_EQ(d.value, obj({{"a", 1}}));
}

TEST(Amf3Decoder, DynamicObjectCompletesOnlyWithItsClosingByte) {
    std::optional<json::value_pusher> got;
    json::push_input_fn dec = json::push_decode_amf3([&](json::value_pusher const& v) { got = v; }, true);
    std::string a = unhex("0a 0b 01 03 61 04 01");
    json::decoder_input_type in(a);
    dec(in);
    EXPECT_EQ(in.data, nullptr);
    std::string b = unhex("01");
    json::decoder_input_type in2(b);
    dec(in2);
    EXPECT_NE(in2.data, nullptr);
    EXPECT_EQ(got->to_value(), obj({{"a", 1}}));
}

TEST(Amf3Decoder, WholeChunkOfStringContentIsTakenOver) {
    std::optional<json::value_pusher> got;
    json::push_input_fn dec = json::push_decode_amf3([&](json::value_pusher const& v) { got = v; }, true);
    std::string head = unhex("06 0d"); // 6 bytes
    json::decoder_input_type in(head);
    dec(in);
    std::string body = "abc";
    json::decoder_input_type in2(body);
    dec(in2);
    EXPECT_EQ(in2.data, nullptr);
    EXPECT_TRUE(body.empty());
    std::string tail = "def";
    json::decoder_input_type in3(tail);
    dec(in3);
    EXPECT_EQ(got->to_value(), str("abcdef"));
}

// Nesting is bounded like the JSON decoder's.
TEST(Amf3Decoder, NestingDepthIsBounded) {
    auto nested = [](std::size_t depth, bool objects) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i)
            s += objects ? (i == 0 ? unhex("0a 0b 01 03 61") : unhex("0a 01 00")) : unhex("09 03 01");
        s += unhex("01");
        for (std::size_t i = 0; objects && i < depth; ++i)
            s += unhex("01");
        return s;
    };
    for (bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        EXPECT_NO_THROW(decode_chunks(nested(json::max_amf3_depth, objects)));
        EXPECT_NO_THROW(json::decode_amf3(json::binary(nested(json::max_amf3_depth, objects))));
        EXPECT_THROW(json::decode_amf3(json::binary(nested(json::max_amf3_depth + 1, objects))),
                     json::parse_error);
        EXPECT_EQ(parse_error_of(nested(json::max_amf3_depth + 1, objects)),
                  "AMF3 decoder failed (nesting too deep)");
        EXPECT_EQ(parse_error_of(nested(json::max_amf3_depth + 1, objects), 7),
                  "AMF3 decoder failed (nesting too deep)");
    }
}

// A few bytes of references must not stand for a value too large to encode or print later.
TEST(Amf3Decoder, ReferenceExpansionIsBounded) {
    std::string const refused = "AMF3 decoder failed (references expand too far)";
    // Each array holds two references to the previous one: 2^40 elements in about 300 bytes.
    std::string doubling = unhex("09") + u29(2 * 40 + 1) + unhex("01 09 05 01 04 01 04 01");
    for (unsigned k = 1; k < 40; ++k)
        doubling += unhex("09 05 01 09") + u29(k << 1) + unhex("09") + u29(k << 1);
    EXPECT_EQ(parse_error_of(doubling), refused);
    EXPECT_THROW(json::decode_amf3(json::binary(doubling)), json::parse_error);
    EXPECT_EQ(parse_error_of(doubling, 5), refused);

    // One large byte array referenced many times.
    std::string big(1 << 20, 'x');
    std::string many = unhex("09") + u29(2 * 100 + 1) + unhex("01 0c") + u29((1 << 21) + 1) + big;
    for (int i = 0; i < 99; ++i)
        many += unhex("0c 02");
    EXPECT_EQ(parse_error_of(many), refused);

    // One large string referenced many times.
    std::string strings = unhex("09") + u29(2 * 100 + 1) + unhex("01 06") + u29((1 << 21) + 1) + big;
    for (int i = 0; i < 99; ++i)
        strings += unhex("06 00");
    EXPECT_EQ(parse_error_of(strings), refused);

    // Ordinary use of references stays well within the budget.
    std::string ok = unhex("09") + u29(2 * 2000 + 1) + unhex("01 09 07 01 04 01 04 02 04 03");
    for (int i = 1; i < 2000; ++i)
        ok += unhex("09 02");
    decoded d = decode_chunks(ok);
    EXPECT_EQ(d.value.get<json::array>().size(), 2000u);
    EXPECT_EQ(d.value.get<json::array>()[1999], arr({1, 2, 3}));
}

// A dynamic object with more members than its block first holds, in key order, out of order and with a
// repeated key, whose last member refers back to the objects held by the earlier ones: the whole-buffer
// decoder (which keeps the places of finished objects instead of copies) and the streaming decoder read
// the same value.
TEST(Amf3Decoder, ReferencesToMembersOfALargeDynamicObject) {
    auto text = [](std::string const& t) { return u29(static_cast<std::uint32_t>(t.size() * 2 + 1)) + t; };
    struct order_case {
        char const* name;
        std::vector<int> keys; // member i is "k<keys[i]>" holding {"x": i}
    };
    std::vector<int> rising, falling, repeated;
    for (int i = 0; i < 12; ++i) {
        rising.push_back(10 + i);
        falling.push_back(40 - i);
        repeated.push_back(i == 9 ? 12 : 10 + i);
    }
    for (order_case const& c :
         {order_case{"rising", rising}, order_case{"falling", falling}, order_case{"repeated", repeated}}) {
        SCOPED_TRACE(c.name);
        std::string bytes = unhex("0a 0b 01");
        json::object expected;
        json::array refs;
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            std::string const key = "k" + std::to_string(c.keys[i]);
            // The inner object is entry i + 1 of the object table (the outer one is entry 0).
            bytes +=
                text(key) + "\x0a\x0b\x01" + text("x") + "\x04" + u29(static_cast<std::uint32_t>(i)) + "\x01";
            json::value const inner = obj({{"x", static_cast<int>(i)}});
            expected[json::string(key)] = inner;
            refs.push_back(inner);
        }
        bytes += text("z") + "\x09" + u29(static_cast<std::uint32_t>(c.keys.size() * 2 + 1)) + "\x01";
        for (std::size_t i = 0; i < c.keys.size(); ++i)
            bytes += "\x0a" + u29(static_cast<std::uint32_t>((i + 1) << 1));
        bytes += "\x01";
        expected[json::string("z")] = json::value(refs);

        json::value const whole = json::decode_amf3(json::binary(bytes));
        EXPECT_EQ(whole, json::value(expected));
        EXPECT_EQ(decode_chunks(bytes).value, whole);
        EXPECT_EQ(decode_chunks(bytes, 1).value, whole);
    }
}

TEST(Amf3Decoder, EntryPoints) {
    EXPECT_EQ(json::decode(json::binary(std::string("{\"a\":1}"))), obj({{"a", 1}}));
    EXPECT_EQ(json::decode(json::binary(unhex("01"))), json::value());
    EXPECT_EQ(json::decode(json::binary(unhex("0a 0b 01 03 61 04 01 01"))), obj({{"a", 1}}));
    try {
        json::decode(json::binary(std::string()));
        ADD_FAILURE() << "no error";
    } catch (json::parse_error const& e) {
        EXPECT_STREQ(e.what(), "AMF3 decoder failed (unexpected end of stream)");
    }
    // Text that begins with a control byte is taken as AMF3.
    EXPECT_THROW(json::decode(json::binary(std::string("\n1"))), json::parse_error);
    // Bytes after the value are ignored.
    EXPECT_EQ(json::decode_amf3(json::binary(unhex("04 05 ff"))), json::value(5));
}

} // namespace
