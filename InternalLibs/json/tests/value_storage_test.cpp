// The storage of values: handles of every kind copied, moved and swapped into one another, objects
// growing past each step of their member store, decoding of records that repeat their keys (the
// decoders reuse the key order they found for the record before), repeated keys in every decoder, and
// strings of every length around the standard string's inline limit, secret ones included.

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "amf3_test_util.hpp"
#include "json/amf3.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"
#include "json/json_encoder.hpp"
#include "json/print.hpp"
#include "json/value.hpp"

namespace value_storage_test_cases {

using json::value;

namespace {

// One value of each kind, strings on both sides of the standard string's inline limit.
std::vector<value> samples() {
    json::object o;
    o[json::string("k")] = value("v");
    return {value(),
            value(true),
            value(-7),
            value(2.5),
            value(""),
            value(std::string(15, 'a')),
            value(std::string(16, 'b')),
            value(std::string(300, 'c')),
            value("\x01\x02", 2u),
            value(json::array{value(1), value("two")}),
            value(o)};
}

std::string text(value const& v) {
    return json::encode_json(v).str();
}

} // namespace

TEST(JsonValueStorage, CopiesMovesAndSwapsKeepEveryKind) {
    std::vector<value> const ref = samples();
    for (std::size_t i = 0; i < ref.size(); ++i) {
        for (std::size_t j = 0; j < ref.size(); ++j) {
            SCOPED_TRACE(text(ref[i]) + " / " + text(ref[j]));
            value a = ref[i];
            a = ref[j];
            EXPECT_EQ(a, ref[j]);
            EXPECT_EQ(a.kind(), ref[j].kind());

            value b = ref[i];
            value from = ref[j];
            b = std::move(from);
            EXPECT_EQ(b, ref[j]);
            EXPECT_TRUE(from.is_null());

            value c = ref[i], d = ref[j];
            c.swap(d);
            EXPECT_EQ(c, ref[j]);
            EXPECT_EQ(d, ref[i]);
        }
        value e = ref[i];
        value const& alias = e;
        e = alias;
        EXPECT_EQ(e, ref[i]);
        e = std::move(e);
        EXPECT_EQ(e, ref[i]);
        e.swap(e);
        EXPECT_EQ(e, ref[i]);
        value moved(std::move(e));
        EXPECT_EQ(moved, ref[i]);
        EXPECT_TRUE(e.is_null());
    }
}

TEST(JsonValueStorage, VisitAndGetIfSeeTheHeldKind) {
    std::vector<value> const ref = samples();
    char const* const names[] = {"null",   "boolean", "integer", "real",  "string", "string",
                                 "string", "string",  "binary",  "array", "object"};
    for (std::size_t i = 0; i < ref.size(); ++i) {
        std::string seen = ref[i].visit([](auto const& x) -> std::string {
            using T = std::remove_cvref_t<decltype(x)>;
            return json::type_name<T>().str();
        });
        EXPECT_EQ(seen, names[i]);
        EXPECT_EQ(ref[i].get_if<json::string>() != nullptr, ref[i].kind() == json::kind::string);
        EXPECT_EQ(ref[i].get_if<json::null_type>() != nullptr, ref[i].is_null());
    }
}

// Keys inserted ascending (appended), descending (the waiting side set, merged when it grows as large
// as the store), and alternating from both ends, past every capacity step; erase from the middle.
TEST(JsonValueStorage, ObjectsGrowPastEveryStepOfTheirStore) {
    auto key = [](int i) {
        char b[8];
        std::snprintf(b, sizeof b, "k%03d", i);
        return json::string(b);
    };
    int const n = 70;
    std::vector<std::vector<int>> orders(3);
    for (int i = 0; i < n; ++i) {
        orders[0].push_back(i);
        orders[1].push_back(n - 1 - i);
        orders[2].push_back(i % 2 ? n - 1 - i / 2 : i / 2);
    }
    for (auto const& order : orders) {
        json::object o;
        for (std::size_t s = 0; s < order.size(); ++s) {
            o[key(order[s])] = value(order[s]);
            json::object const& c = o;
            ASSERT_EQ(c.size(), s + 1);
            for (std::size_t t = 0; t <= s; ++t)
                ASSERT_EQ(c[key(order[t])], value(order[t])) << s << " " << t;
        }
        json::object const& c = o;
        int expect = 0;
        for (auto const& m : c) {
            EXPECT_EQ(m.first, key(expect));
            EXPECT_EQ(m.second, value(expect));
            ++expect;
        }
        EXPECT_EQ(expect, n);
        EXPECT_EQ(o.erase(key(35)), 1u);
        EXPECT_EQ(o.erase(key(35)), 0u);
        EXPECT_EQ(c.size(), std::size_t(n - 1));
        EXPECT_FALSE(c.contains(key(35)));
        EXPECT_EQ(c[key(34)], value(34));
        EXPECT_EQ(c[key(36)], value(36));
        EXPECT_TRUE(o.insert({key(35), value("again")}).second);
        EXPECT_EQ(c[key(35)], value("again"));
    }
}

// Each record decoded inside a long array is the record decoded alone: records with the same keys in
// the same order, the same number of other keys, repeated keys (the later member stays), and empty keys.
TEST(JsonValueStorage, RecordsThatRepeatTheirKeysDecodeAsAlone) {
    std::vector<std::string> const records = {
        R"({"id":1,"name":"a","active":true,"tags":["x"]})",
        R"({"id":2,"name":"b","active":false,"tags":[]})",
        R"({"id":3,"name":"c","active":true,"tags":["y","z"]})",
        R"({"zz":1,"yy":2,"xx":3,"ww":4})",
        R"({"id":4,"id":5,"active":true,"tags":null})",
        R"({"id":6,"name":"d","name":"e","tags":1})",
        R"({"id":7,"name":"f","active":true,"tags":2})",
        R"({"b":1,"":2,"a":3})",
        R"({"b":4,"":5,"a":6})",
        R"({"b":4,"":5,"":6})",
    };
    std::string all = "[";
    for (int round = 0; round < 3; ++round) {
        for (auto const& r : records) {
            if (all.size() > 1) all += ",";
            all += r;
        }
    }
    all += "]";
    value const whole = json::decode_json(all.data(), all.size());
    json::array const& a = whole.get<json::array>();
    ASSERT_EQ(a.size(), records.size() * 3);
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::string const& r = records[i % records.size()];
        value const alone = json::decode_json(r.data(), r.size());
        EXPECT_EQ(a[i], alone) << r;
        EXPECT_EQ(text(a[i]), text(alone)) << r;
    }
    EXPECT_EQ(text(a[4]), R"({"active":true,"id":5,"tags":null})");
    EXPECT_EQ(text(a[5]), R"({"id":6,"name":"e","tags":1})");
    EXPECT_EQ(text(a[9]), R"({"":6,"b":4})");
}

namespace {

// The streamed decoder's pusher of the text in chunks of `size` bytes.
json::value_pusher stream_pusher(std::string const& text, std::size_t size) {
    json::value_pusher result;
    auto fn = json::push_decode_json([&](json::value_pusher const& v) { result = v; });
    bool done = false;
    for (std::size_t at = 0; at < text.size() && !done; at += size) {
        std::string chunk = text.substr(at, size);
        json::decoder_input_type in(chunk);
        fn(in);
        done = in.data != nullptr;
    }
    if (!done) {
        json::decoder_input_type end;
        fn(end);
    }
    return result;
}

// The streamed decoder's value of the text in chunks of `size` bytes, and the text that a second
// decode's pusher writes again (members in the order of the text, repeated keys included).
std::pair<value, std::string> stream_decode(std::string const& text, std::size_t size) {
    std::string written;
    json::string_pusher out;
    out.set_value_handler([&](boost::optional<json::string> const& p) {
        if (p) written += p->str();
    });
    json::push_encode_json(out, stream_pusher(text, size), {.buffer_size = 4096, .copy_threshold = 1024});
    return {stream_pusher(text, size).to_value(), written};
}

} // namespace

// The streamed decoder hands on records with the very same keys as the one before in the order of
// their own text, also when their keys repeat or their order changes; the values are those of the
// whole-text decoder.
TEST(JsonValueStorage, StreamedRecordsThatRepeatTheirKeysKeepTheirTextOrder) {
    std::vector<std::string> const records = {
        R"({"id":1,"name":"a","active":true,"tags":["x"]})",
        R"({"id":2,"name":"b","active":false,"tags":[]})",
        R"({"name":"c","id":3,"active":true,"tags":["y","z"]})",
        R"({"id":4,"id":5,"active":true,"tags":null})",
        R"({"id":4,"name":"d","active":true,"tags":null})",
        R"({"id":6,"name":"e","name":"f","tags":1})",
        R"({"id":6,"name":"e","active":true,"tags":1})",
        R"({"b":1,"":2,"a":3})",
        R"({"b":4,"":5,"a":6})",
        R"({"b":4,"":5,"":6})",
        R"({"b":4,"":5,"a":6})",
    };
    std::string all = "[";
    for (int round = 0; round < 2; ++round) {
        for (auto const& r : records) {
            if (all.size() > 1) all += ",";
            all += r;
        }
    }
    all += "]";
    value const whole = json::decode_json(all.data(), all.size());
    for (std::size_t size : {all.size(), std::size_t(7), std::size_t(1)}) {
        auto const [v, written] = stream_decode(all, size);
        EXPECT_EQ(v, whole) << "chunks of " << size;
        EXPECT_EQ(text(v), text(whole)) << "chunks of " << size;
        EXPECT_EQ(written, all) << "chunks of " << size;
    }
}

// Of two members with the same key the later one stays, in each decoder, whatever the chunking.
TEST(JsonValueStorage, RepeatedKeysKeepTheLaterMemberInEveryDecoder) {
    std::string const json_text = R"({"b":1,"a":2,"b":3,"c":{"x":1,"x":"two"},"a":[4]})";
    std::string const expected = R"({"a":[4],"b":3,"c":{"x":"two"}})";
    EXPECT_EQ(text(json::decode_json(json_text.data(), json_text.size())), expected);
    for (std::size_t size : {json_text.size(), std::size_t(3), std::size_t(1)})
        EXPECT_EQ(text(stream_decode(json_text, size).first), expected) << "chunks of " << size;

    // AMF3: members written in the order given, a key repeated among the sealed-less dynamic members.
    json::string const a("a"), b("b");
    value const one(1), two(2), three(3), four(json::array{value(4)});
    std::string bytes;
    json::encode_amf3_object(bytes, {{b, one}, {a, two}, {b, three}, {a, four}});
    std::string const amf3_expected = R"({"a":[4],"b":3})";
    EXPECT_EQ(text(json::decode_amf3(json::binary(bytes))), amf3_expected);
    for (std::size_t size : {std::size_t(0), std::size_t(3), std::size_t(1)})
        EXPECT_EQ(text(amf3_test::decode_chunks(bytes, size).value), amf3_expected) << "chunks of " << size;
    value front;
    std::size_t used = 0;
    ASSERT_TRUE(json::decode_amf3_front(bytes.data(), bytes.size(), true, front, used));
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(text(front), amf3_expected);
}

// Strings of every length from empty to past twice the standard string's inline limit keep their
// bytes through copies, moves, both codecs and an object key, and a secret one is masked at every
// length.
TEST(JsonValueStorage, StringsOfEveryLengthAroundTheInlineLimit) {
    for (std::size_t n = 0; n <= 40; ++n) {
        std::string raw;
        for (std::size_t i = 0; i < n; ++i)
            raw.push_back(static_cast<char>('a' + i % 26));
        SCOPED_TRACE(n);
        value v(raw);
        value copy = v;
        value moved = std::move(copy);
        ASSERT_EQ(moved.get<json::string>().size(), n);
        EXPECT_EQ(moved.get<json::string>().str(), raw);
        EXPECT_EQ(moved, v);
        std::string const quoted = "\"" + raw + "\"";
        EXPECT_EQ(text(v), quoted);
        EXPECT_EQ(json::decode_json(quoted.data(), quoted.size()), v);
        EXPECT_EQ(json::decode_amf3(json::encode_amf3(v)), v);

        json::object o;
        o[json::string("k" + raw)] = v; // AMF3 has no empty key
        value const ov(o);
        std::string const otext = text(ov);
        EXPECT_EQ(json::decode_json(otext.data(), otext.size()), ov);
        EXPECT_EQ(json::decode_amf3(json::encode_amf3(ov)), ov);

        json::object secret;
        secret[json::string("password")] = v;
        std::ostringstream printed;
        printed << value(secret);
        EXPECT_NE(printed.str().find("\"password\":<STRING>"), std::string::npos) << printed.str();
        if (n >= 3) {
            EXPECT_EQ(printed.str().find(raw), std::string::npos) << printed.str();
        }
    }
}

} // namespace value_storage_test_cases
