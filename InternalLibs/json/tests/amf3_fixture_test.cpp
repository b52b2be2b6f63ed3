// AMF3 written by a codec made apart from ours (tools/amf3/generate.js, bytearray-node): our decoder
// must read every vector, and our encoders must write the same bytes wherever both write the same form.
//
// Differences by design, marked in the fixtures by encode_same false: the other codec writes a whole
// number (3.0) as an integer, since a JavaScript number cannot tell 1 from 1.0, while ours writes
// every real as a double; it writes repeated string values, repeated objects, arrays and byte arrays
// by reference, ours inline; it writes object members in insertion order, ours in the object's key
// order; and it writes the traits of the second stream-extension object of a class by reference, ours
// inline with the class name by reference.

#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "amf3_test_util.hpp"
#include "json/amf3.hpp"
#include "json/errors.hpp"
#include "json/json_decoder.hpp"

namespace amf3_fixture_test_cases {

using namespace amf3_test;

namespace {

std::string const fixture_dir = std::string(VL_SOURCE_DIR) + "/InternalLibs/json/tests/fixtures/amf3/";

std::string read_file(std::string const& path) {
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f) << path;
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string text(json::value const& v) {
    return v.get<json::string>().str();
}

// The value a description stands for.
json::value expected_value(json::value const& d) {
    json::array const& a = d.get<json::array>();
    std::string const kind = text(a[0]);
    if (kind == "null") return json::value();
    if (kind == "bool") return json::value(a[1].get<bool>());
    if (kind == "int") return json::value(std::stoll(text(a[1])));
    if (kind == "real") {
        std::string const bits = unhex(text(a[1]));
        std::uint64_t u = 0;
        for (unsigned char c : bits)
            u = (u << 8) | c;
        return json::value(std::bit_cast<double>(u));
    }
    if (kind == "str") return json::value(json::string(unhex(text(a[1]))));
    if (kind == "bin") {
        std::string const b = unhex(text(a[1]));
        return json::value(json::binary(b.data(), b.size()));
    }
    if (kind == "binpat") {
        std::string b(static_cast<std::size_t>(a[1].get<long long>()), '\0');
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<char>((i * 31 + 7) & 0xff);
        return json::value(json::binary(b.data(), b.size()));
    }
    if (kind == "arr") {
        json::array out;
        for (auto const& e : a[1].get<json::array>())
            out.push_back(expected_value(e));
        return json::value(out);
    }
    if (kind == "obj") {
        json::object out;
        for (auto const& m : a[1].get<json::array>()) {
            json::array const& kv = m.get<json::array>();
            out[json::string(unhex(text(kv[0])))] = expected_value(kv[1]);
        }
        return json::value(out);
    }
    ADD_FAILURE() << "unknown description " << kind;
    return json::value();
}

struct vector_case {
    std::string name;
    std::string bytes;
    bool has_value = false;
    json::value expected;
    std::string error;
    bool encode_same = false;
};

std::vector<vector_case> load_vectors() {
    json::value const all = json::decode_json(json::string(read_file(fixture_dir + "vectors.json")));
    std::vector<vector_case> out;
    for (auto const& v : all.get<json::array>()) {
        json::object const& o = v.get<json::object>();
        vector_case c;
        c.name = text(o[json::string("name")]);
        if (o.contains(json::string("file")))
            c.bytes = read_file(fixture_dir + text(o[json::string("file")]));
        else
            c.bytes = unhex(text(o[json::string("hex")]));
        if (o.contains(json::string("error"))) {
            c.error = text(o[json::string("error")]);
        } else {
            c.has_value = true;
            c.expected = expected_value(o[json::string("expect")]);
        }
        c.encode_same = o[json::string("encode_same")].get<bool>();
        out.push_back(std::move(c));
    }
    return out;
}

bool is_nan(json::value const& v) {
    return v.is_type<double>() && std::isnan(v.get<double>());
}

TEST(Amf3Fixtures, DecodeWhatTheOtherCodecWrote) {
    auto const vectors = load_vectors();
    ASSERT_GE(vectors.size(), 60u);
    for (auto const& c : vectors) {
        SCOPED_TRACE(c.name);
        // Small vectors also one byte at a time, large ones in odd chunks.
        std::vector<std::size_t> chunks = {0, c.bytes.size() < 30000 ? 1u : 4093u};
        for (std::size_t chunk : chunks) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            if (c.has_value) {
                try {
                    decoded d = decode_chunks(c.bytes, chunk);
                    if (!is_nan(c.expected)) {
                        EXPECT_EQ(d.value, c.expected);
                    }
                    EXPECT_EQ(d.consumed, c.bytes.size());
                } catch (std::exception const& e) {
                    ADD_FAILURE() << e.what();
                }
            } else {
                EXPECT_EQ(parse_error_of(c.bytes, chunk), c.error);
            }
        }
        // The whole-value entry point, which builds no pushers.
        try {
            json::value const v = json::decode_amf3(json::binary(c.bytes));
            EXPECT_TRUE(c.has_value) << "no error";
            if (c.has_value && !is_nan(c.expected)) {
                EXPECT_EQ(v, c.expected);
            }
        } catch (json::parse_error const& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(Amf3Fixtures, EncodeTheSameBytes) {
    std::size_t same = 0;
    for (auto const& c : load_vectors()) {
        if (!c.encode_same) continue;
        SCOPED_TRACE(c.name);
        ++same;
        EXPECT_EQ(json::encode_amf3(c.expected).str(), c.bytes);
        // The pull encoder with the whole-value entry point's buffer and with the smallest one.
        for (auto [size, threshold] : {std::pair{8192u, 512u}, std::pair{16u, 8u}}) {
            auto const pieces = pull_all(
                json::pull_encode_amf3(json::value_puller(c.expected),
                                       {.buffer_size = size, .copy_threshold = threshold, .chunk = false}));
            EXPECT_EQ(join(pieces), c.bytes) << "pull encoder, buffer " << size;
        }
        collector out;
        json::push_encode_amf3(out.pusher, json::value_pusher(c.expected), json::amf3_stream_collect,
                               {.buffer_size = 4096, .copy_threshold = 1024, .chunk = false});
        EXPECT_EQ(out.joined(), c.bytes);
    }
    EXPECT_GE(same, 40u);
}

// The push encoder's stream extension with a traits reference after it, as the other codec writes it.
TEST(Amf3Fixtures, PushEncoderStreamExtension) {
    for (auto const& c : load_vectors()) {
        if (c.name != "stream header before first object") continue;
        collector out;
        json::array_pusher a(boost::optional<std::size_t>(4));
        json::push_encode_amf3(out.pusher, json::value_pusher(a), json::amf3_stream_extend,
                               {.buffer_size = 4096, .copy_threshold = 1024, .chunk = false});
        push_stream_then_objects(a);
        EXPECT_EQ(hex(out.joined()), hex(c.bytes));
        return;
    }
    FAIL() << "vector missing";
}

} // namespace

} // namespace amf3_fixture_test_cases
