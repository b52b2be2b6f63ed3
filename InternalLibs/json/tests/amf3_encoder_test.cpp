// The AMF3 writers: the U29 and double helpers, the pull encoder and the push encoder, checked byte for
// byte and piece by piece.

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "amf3_encode_helpers.hpp"
#include "amf3_test_util.hpp"
#include "json/amf3.hpp"

using namespace amf3_test;

namespace {

// The start of an inline string stream: 0a is the object marker, 07 announces inline
// externalizable traits, and 25 is the length header of the class name, 18 * 2 + 1 = 37. The
// pieces of the string follow it directly.
std::string const stream_string_hex = "0a 07 25 " + hex(std::string("amf3.stream.string"));

// The AMF3 stream carried by chunked output; fails the test on a malformed framing.
std::string dechunk(std::string const& framed) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        // A chunk starts with a two-byte length, so fewer than two bytes here means that the end
        // chunk 00 00 never came. The bytes gathered so far are returned, and the caller's
        // comparison then shows how far the stream got.
        if (at + 2 > framed.size()) {
            ADD_FAILURE() << "framing cut short";
            return out;
        }
        // The length is big-endian: 11 71 gives 0x1171 = 4465. The casts keep a byte of 0x80 or
        // more from being sign-extended where char is signed, which would turn ff ff into a huge
        // count.
        std::size_t const n =
            (static_cast<unsigned char>(framed[at]) << 8) | static_cast<unsigned char>(framed[at + 1]);
        at += 2;
        // A length of zero is the end mark, so an encoder that framed a data chunk with length 0
        // would cut the stream here and fail the check for bytes after the end.
        if (n == 0) break;
        if (at + n > framed.size()) {
            ADD_FAILURE() << "chunk beyond the end";
            return out;
        }
        out.append(framed, at, n);
        at += n;
    }
    EXPECT_EQ(at, framed.size()) << "bytes after the end chunk";
    return out;
}

// A document with every kind, nested objects sharing keys, and pieces large and small.
json::value sample_document() {
    // 70000 bytes are more than the 65535 that one chunk length can state, so chunked output has
    // to split this value. As 31 is odd, the pattern below runs through all 256 byte values before
    // it repeats.
    std::string big(70000, 'b');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + 7);
    std::vector<json::value> items;
    for (int i = 0; i < 50; ++i) {
        // Every item has the same five keys, so the first object writes them inline and the other
        // 49 refer to them by string reference. The quarter steps of the score include whole reals
        // such as 1.0, which must come back as reals.
        items.push_back(obj({{"id", i * 1000003LL},
                             {"name", str(("item " + std::to_string(i)).c_str())},
                             {"score", i * 0.25},
                             {"tags", arr({str("a"), str("bb"), json::value()})},
                             {"flag", i % 2 == 0}}));
    }
    // The limits sit on both sides of the 04 integer range, -2^28 to 2^28 - 1. The integers just
    // outside it, and 2^53, are written as doubles and must be read back as integers for the round
    // trip to hold.
    return obj(
        {{"items", json::value(json::array(items.begin(), items.end()))},
         {"blob", json::value(json::binary(big.data(), big.size()))},
         {"text", json::value(json::string(std::string(3000, 't')))},
         {"limits", arr({(1LL << 28) - 1, -(1LL << 28), 1LL << 28, -(1LL << 28) - 1, 1LL << 53, 0.5, -0.0})},
         {"empty", obj({})},
         {"none", arr({})}});
}

TEST(Amf3Form, U29Boundaries) {
    struct c {
        std::uint32_t v;
        char const* hex;
    };
    // Seven bits go into each of the first three bytes and eight into a fourth: 128 is 81 00, and
    // 2097152 = 2^21 is 80 c0 80 00. The last two rows have bit 29 set; the four bytes carry the
    // low 29 bits, so 0x3fffffff gives the same bytes as 2^29 - 1.
    for (auto const& t : std::vector<c>{{0, "00"},
                                        {127, "7f"},
                                        {128, "81 00"},
                                        {16383, "ff 7f"},
                                        {16384, "81 80 00"},
                                        {2097151, "ff ff 7f"},
                                        {2097152, "80 c0 80 00"},
                                        {(1u << 29) - 1, "ff ff ff ff"},
                                        {1u << 29, "80 80 80 00"},
                                        {0x3fffffff, "ff ff ff ff"}}) {
        std::string out;
        json::detail::encode_unsigned(out, t.v);
        EXPECT_EQ(hex(out), t.hex) << t.v;
    }
    // 2^30 is the first value refused, one above the 0x3fffffff accepted in the table.
    std::string out;
    EXPECT_THROW(json::detail::encode_unsigned(out, 0x40000000), applog::assertion_failure);
}

TEST(Amf3Form, IntegersAndDoubles) {
    struct c {
        json::value v;
        char const* hex;
    };
    // The kind of the value picks the marker first and its range second: the real 3.0 stays a
    // double although it is whole, while the integer 2^28 becomes a double because it no longer
    // fits 29 signed bits. Negative integers are written as their low 29 bits in two's complement,
    // so -1 is ff ff ff ff.
    for (auto const& t : std::vector<c>{{0, "04 00"},
                                        {1, "04 01"},
                                        {128, "04 81 00"},
                                        {16384, "04 81 80 00"},
                                        {(1LL << 28) - 1, "04 bf ff ff ff"},
                                        {-1, "04 ff ff ff ff"},
                                        {-(1LL << 28), "04 c0 80 80 00"},
                                        {1LL << 28, "05 41 b0 00 00 00 00 00 00"},
                                        {-(1LL << 28) - 1, "05 c1 b0 00 00 01 00 00 00"},
                                        {0.5, "05 3f e0 00 00 00 00 00 00"},
                                        {3.0, "05 40 08 00 00 00 00 00 00"},
                                        {str("ab"), "06 05 61 62"},
                                        {str(""), "06 01"},
                                        {arr({}), "09 01 01"},
                                        {arr({1}), "09 03 01 04 01"},
                                        {obj({}), "0a 0b 01 01"},
                                        {json::value(), "01"},
                                        {false, "02"},
                                        {true, "03"}}) {
        EXPECT_EQ(hex(json::encode_amf3(t.v)), t.hex);
    }
}

// ---- pull encoder ----

TEST(Amf3PullEncoder, Pieces) {
    // Output that fits the buffer comes as a single piece. With chunking, that piece holds the
    // length 00 01, the null marker 01 and the end chunk 00 00 together.
    EXPECT_EQ(pull_all(json::pull_encode_amf3(json::value_puller(),
                                              {.buffer_size = 8192, .copy_threshold = 512, .chunk = false})),
              std::vector<std::string>{unhex("01")});
    EXPECT_EQ(pull_all(json::pull_encode_amf3(json::value_puller(),
                                              {.buffer_size = 8192, .copy_threshold = 512, .chunk = true})),
              std::vector<std::string>{unhex("00 01 01 00 00")});
    EXPECT_EQ(pull_all(json::pull_encode_amf3(json::value_puller(json::string("abc")),
                                              {.buffer_size = 8192, .copy_threshold = 512, .chunk = false})),
              std::vector<std::string>{unhex("06 07 61 62 63")});

    std::string const thousand(1000, 'x');
    // 1000 bytes reach the copy threshold of 512, so the string is handed out as a piece of its
    // own and is not copied into the buffer. The header before it is U29 of 1000 * 2 + 1 = 2001 =
    // 15 * 128 + 81, which is 8f 51. The last piece is empty since nothing is left to write after
    // the string.
    auto pieces =
        pull_all(json::pull_encode_amf3(json::value_puller(json::string(thousand)),
                                        {.buffer_size = 8192, .copy_threshold = 512, .chunk = false}));
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(hex(pieces[0]), "06 8f 51");
    EXPECT_EQ(pieces[1], thousand);
    EXPECT_EQ(pieces[2], "");

    std::string bytes(70000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i);
    // The header is 0c and U29 of 140001, which is 88 c5 61, and makes a first chunk of 4 bytes.
    // The content is then split at the largest chunk length: ff ff for 65535 bytes and 11 71 for
    // the remaining 4465, both in one piece, with the end chunk in the next.
    json::value_puller bin{json::binary_puller(json::binary(bytes.data(), bytes.size()))};
    pieces =
        pull_all(json::pull_encode_amf3(bin, {.buffer_size = 8192, .copy_threshold = 512, .chunk = true}));
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(hex(pieces[0]), "00 04 0c 88 c5 61");
    EXPECT_EQ(pieces[1], unhex("ff ff") + bytes.substr(0, 65535) + unhex("11 71") + bytes.substr(65535));
    EXPECT_EQ(hex(pieces[2]), "00 00");
}

TEST(Amf3PullEncoder, ObjectsShareTraitsAndKeys) {
    // The first object writes its traits as 0b 01 and its key as 05 69 64. The second refers to
    // both: 01 is traits record 0 and 00 is string entry 0. A closing 01 ends the members of each
    // object.
    json::value v = arr({obj({{"id", 1}}), obj({{"id", 2}})});
    EXPECT_EQ(hex(json::encode_amf3(v)), "09 05 01 0a 0b 01 05 69 64 04 01 01 0a 01 00 04 02 01");
}

// An object whose members are given in order has the bytes of the pull encoder given the same members
// in the same order, whatever the key order; keys repeated inside its values are string references.
TEST(Amf3PullEncoder, ObjectOfOrderedMembersHasThePulledBytes) {
    // The members are deliberately not in alphabetical order, and the names type, id and k turn up
    // again inside the nested value. The member k is therefore met first as a nested key and
    // afterwards as a key of the outer object, and the value "id" has the same text as a key.
    json::string const type("type"), id("id"), data("data"), k("k");
    json::value const two(2), name(json::string("id")),
        nested = obj({{"type", arr({1, obj({{"id", 3}})})}, {"k", 0.5}});
    json::value const blob = bin(std::string("\0\xff", 2));
    // The existing content shows that the function appends to the string and leaves what is there
    // alone; the decoder below skips these 6 bytes.
    std::string out = "prefix";
    json::encode_amf3_object(out, {{type, two}, {id, name}, {data, nested}, {k, blob}});
    // The puller is told its four members up front and gets them in the order given to
    // encode_amf3_object. The boost::none after them marks the end.
    json::object_puller members{boost::optional<std::size_t>(4)};
    members.push_back(type, json::value_puller(two));
    members.push_back(id, json::value_puller(name));
    members.push_back(data, json::value_puller(nested));
    members.push_back(k, json::value_puller(blob));
    members.push_back(boost::none);
    EXPECT_EQ(hex(out), hex("prefix" + join(pull_all(json::pull_encode_amf3(json::value_puller(members))))));
    EXPECT_EQ(decode_chunks(out.substr(6)).value,
              obj({{"type", 2}, {"id", str("id")}, {"data", nested}, {"k", blob}}));
}

// A string header holds the length, which comes before the bytes, so pieces of unknown total have
// to be gathered before anything of the string is written. "ab" and "cde" give 5 * 2 + 1 = 0b, and
// three times "xy" gives 6 * 2 + 1 = 0d. The array's count, 2 * 2 + 1 = 05, is likewise known only
// after its end mark.
TEST(Amf3PullEncoder, UnannouncedSizesArePulledFirst) {
    json::string_puller s;
    s.push_back(json::string("ab"));
    s.push_back(json::string("cde"));
    s.push_back(boost::none);
    json::string_puller open; // no size announced, fed by a source
    int n = 0;
    // The lambda counts in its own copy of n, which is why it is mutable. It hands out three
    // pieces and then boost::none, which ends the string.
    open.set_handler([n]() mutable -> boost::optional<json::string> {
        if (n++ < 3) return json::string("xy");
        return boost::none;
    });
    json::array_puller a;
    a.push_back(json::value_puller(s));
    a.push_back(json::value_puller(open));
    a.push_back(boost::none);
    EXPECT_EQ(hex(join(pull_all(json::pull_encode_amf3(
                  json::value_puller(a), {.buffer_size = 16, .copy_threshold = 8, .chunk = false})))),
              "09 05 01 06 0b 61 62 63 64 65 06 0d 78 79 78 79 78 79");
}

// The buffer needs at least 16 bytes, the size that other tests here use, and the copy threshold
// may not exceed it. With chunking the upper bound comes from the two-byte chunk length; 65536 is
// still accepted here, while the push encoder refuses that size.
TEST(Amf3PullEncoder, RefusedConstruction) {
    EXPECT_THROW(json::pull_encode_amf3(json::value_puller(),
                                        {.buffer_size = 15, .copy_threshold = 8, .chunk = false}),
                 applog::assertion_failure);
    EXPECT_THROW(json::pull_encode_amf3(json::value_puller(),
                                        {.buffer_size = 70000, .copy_threshold = 8, .chunk = true}),
                 applog::assertion_failure);
    EXPECT_THROW(json::pull_encode_amf3(json::value_puller(),
                                        {.buffer_size = 100, .copy_threshold = 101, .chunk = false}),
                 applog::assertion_failure);
    EXPECT_NO_THROW(json::pull_encode_amf3(json::value_puller(),
                                           {.buffer_size = 65536, .copy_threshold = 512, .chunk = true}));
}

TEST(Amf3PullEncoder, SmallBuffersAndChunkingKeepTheBytes) {
    json::value const doc = sample_document();
    // The unframed bytes of the whole value are the reference for every combination below. They
    // are first checked by decoding, so that a mistake shared by all the buffer sizes cannot pass
    // as agreement.
    std::string const whole = json::encode_amf3(doc).str();
    EXPECT_EQ(json::decode_amf3(json::binary(whole)), doc);
    for (unsigned size : {16u, 17u, 100u, 4096u, 65536u}) {
        for (unsigned threshold : {0u, 8u, 16u}) {
            // A threshold above the buffer size is refused with an assertion, so those pairs are
            // left out.
            if (threshold > size) continue;
            SCOPED_TRACE(std::to_string(size) + "/" + std::to_string(threshold));
            auto plain = pull_all(json::pull_encode_amf3(
                json::value_puller(doc), {.buffer_size = size, .copy_threshold = threshold, .chunk = false}));
            EXPECT_EQ(join(plain), whole);
            for (auto const& p : plain) {
                // A piece longer than the buffer can only be string or binary content handed out
                // directly, and that happens from the copy threshold upwards.
                if (p.size() > size) {
                    EXPECT_GE(p.size(), threshold);
                }
            }
            auto framed = pull_all(json::pull_encode_amf3(
                json::value_puller(doc), {.buffer_size = size, .copy_threshold = threshold, .chunk = true}));
            EXPECT_EQ(dechunk(join(framed)), whole);
        }
    }
}

// The value through pullers fed element by element and piece by piece, none of them over an existing
// value: the pull encoder then writes everything through its sources, one per value.
json::value_puller streamed(json::value const& v) {
    switch (v.kind()) {
    case json::kind::string: {
        json::string_puller p;
        // An empty string is fed as the end mark alone, without an empty piece before it. Binaries
        // below are treated the same way.
        if (!v.get<json::string>().empty()) p.push_back(v.get<json::string>());
        p.push_back(boost::none);
        return json::value_puller(p);
    }
    case json::kind::binary: {
        json::binary_puller p;
        if (v.get<json::binary>().size()) p.push_back(v.get<json::binary>());
        p.push_back(boost::none);
        return json::value_puller(p);
    }
    case json::kind::array: {
        json::array_puller p;
        // The elements go through this function too, so no value at any depth reaches the encoder
        // as a finished array, object, string or binary. The empty optional after the loop ends
        // the array.
        for (auto const& e : v.get<json::array>())
            p.push_back(boost::optional<json::value_puller>(streamed(e)));
        p.push_back(boost::optional<json::value_puller>());
        return json::value_puller(p);
    }
    case json::kind::object: {
        json::object_puller p;
        for (auto const& m : v.get<json::object>())
            p.push_back(m.first, streamed(m.second));
        p.push_back(boost::optional<json::member_puller>());
        return json::value_puller(p);
    }
    default:
        return json::value_puller(v);
    }
}

// Nested arrays and objects of every size around the buffer sizes below, keys long and short.
json::value nested_document() {
    std::vector<json::value> items;
    // The sizes vary with different periods: 0 to 8 list entries, names of 0 to 39 characters, and
    // strings of 0, 9 and 18 characters. Small buffers thus fill up at many different places. The
    // first key cycles through k0 to k6 and so comes back as a string reference, and the
    // 40-character key is longer than every threshold used below.
    for (int i = 0; i < 120; ++i) {
        std::vector<json::value> list;
        for (int k = 0; k < i % 9; ++k)
            list.push_back(k % 3 ? json::value(k * 1000003LL) : str(std::string(k * 3, 's').c_str()));
        list.push_back(obj({{"deep", arr({1, 2.5, obj({{"x", str("yy")}})})}}));
        items.push_back(obj({{("k" + std::to_string(i % 7)).c_str(), i},
                             {"name", str(std::string(i % 40, 'n').c_str())},
                             {"list", arr(list)},
                             {"a key long enough for a piece of its own", true},
                             {"empty", obj({})}}));
    }
    return arr(items);
}

// Values known whole are written in one go where they fit, with the very pieces, and framing, that
// writing them value by value gives.
TEST(Amf3PullEncoder, ValuesKnownWholeGiveThePiecesOfTheirSources) {
    // Hundreds of keys: an attempt that fails undoes keys added across the growth of the key table.
    std::vector<json::value> keyed;
    for (int i = 0; i < 100; ++i) {
        json::object o;
        for (int j = 0; j < 5; ++j)
            o[json::string("key" + std::to_string(i) + "_" + std::to_string(j))] = j;
        // This key is written in the first object and met again in every later one. After a failed
        // attempt has been undone, it must still be found under its old entry, whatever growth of
        // the key table happened in between.
        o[json::string("key0_0")] = i;
        keyed.push_back(json::value(o));
    }
    for (json::value const& doc :
         {nested_document(), sample_document(), arr({nested_document()}), arr(keyed)}) {
        for (unsigned size : {16u, 17u, 40u, 100u, 333u, 4096u}) {
            for (unsigned threshold : {0u, 8u, 16u, 30u}) {
                if (threshold > size) continue;
                for (bool chunk : {false, true}) {
                    // A held-back piece must fit a chunk's buffer after its length.
                    if (chunk && threshold + 2 > size) continue;
                    SCOPED_TRACE(std::to_string(size) + "/" + std::to_string(threshold) +
                                 (chunk ? " chunked" : ""));
                    // The lists of pieces are compared, not the joined bytes, so a piece that ends
                    // at a different place fails even when the stream is the same.
                    EXPECT_EQ(pull_all(json::pull_encode_amf3(
                                  json::value_puller(doc),
                                  {.buffer_size = size, .copy_threshold = threshold, .chunk = chunk})),
                              pull_all(json::pull_encode_amf3(
                                  streamed(doc),
                                  {.buffer_size = size, .copy_threshold = threshold, .chunk = chunk})));
                }
            }
        }
    }
}

// ---- push encoder ----

struct push_run {
    // Collects the pieces and the end signal of one encoding. The tests make a new push_run for
    // each value, since a second call of encode would add to the same collector.
    collector out;
    // Connects the encoder to the value and returns. For a string, array or object that is still
    // open, the bytes come out later, as the test pushes its content and then calls the pusher
    // without arguments to end it.
    void encode(json::value_pusher const& in, unsigned size = 4096, unsigned threshold = 1024,
                json::amf3_stream_type type = json::amf3_stream_collect, bool chunk = false) {
        json::push_encode_amf3(out.pusher, in, type,
                               {.buffer_size = size, .copy_threshold = threshold, .chunk = chunk});
    }
};

TEST(Amf3PushEncoder, Scalars) {
    for (bool chunk : {false, true}) {
        // A null is complete at once, so encode alone produces the marker and signals the end.
        // With chunking, the end chunk is part of the same piece.
        push_run r;
        r.encode(json::value_pusher(), 4096, 1024, json::amf3_stream_collect, chunk);
        EXPECT_EQ(r.out.hex_pieces(), std::vector<std::string>{chunk ? "00 01 01 00 00" : "01"});
        EXPECT_TRUE(*r.out.ended);
    }
    struct c {
        long long v;
        char const* hex;
    };
    for (auto const& t : std::vector<c>{{(1LL << 28) - 1, "04 bf ff ff ff"},
                                        {-1, "04 ff ff ff ff"},
                                        {-(1LL << 28), "04 c0 80 80 00"},
                                        {1LL << 28, "05 41 b0 00 00 00 00 00 00"}}) {
        push_run r;
        r.encode(json::value_pusher(t.v));
        EXPECT_EQ(hex(r.out.joined()), t.hex);
    }
}

TEST(Amf3PushEncoder, AnnouncedValues) {
    {
        push_run r;
        // With an announced size of 0 the header is 0 * 2 + 1 = 01 and no content follows, yet the
        // stream still has to be ended by its own call.
        json::string_pusher s(boost::optional<std::size_t>(0));
        r.encode(json::value_pusher(s));
        s();
        EXPECT_EQ(hex(r.out.joined()), "06 01");
        EXPECT_TRUE(*r.out.ended);
    }
    // Arrays announced as two elements, each element pushed in turn.
    struct announced_array_case {
        char const* what;
        std::function<void(json::array_pusher&)> push_elements;
        char const* hex;
    };
    // The count in the header is the announced one, 2 * 2 + 1 = 05. Later objects refer to traits
    // record 0 with 01 and to a known key with 00, but a string value that repeats is written out
    // again, as the two 06 03 78 show. Each object is ended before the next element is pushed.
    announced_array_case const arrays[] = {
        {"two empty objects",
         [](json::array_pusher& a) {
             json::object_pusher o1, o2;
             a(json::value_pusher(o1));
             o1();
             a(json::value_pusher(o2));
             o2();
         },
         "09 05 01 0a 0b 01 01 0a 01 01"},
        {"two objects of one member",
         [](json::array_pusher& a) {
             for (int i = 1; i <= 2; ++i) {
                 json::object_pusher o;
                 a(json::value_pusher(o));
                 o(json::member_pusher(json::string("a"), json::value_pusher(i)));
                 o();
             }
         },
         "09 05 01 0a 0b 01 03 61 04 01 01 0a 01 00 04 02 01"},
        {"the same string twice",
         [](json::array_pusher& a) {
             a(json::value_pusher(json::string_pusher(json::string("x"))));
             a(json::value_pusher(json::string_pusher(json::string("x"))));
         },
         "09 05 01 06 03 78 06 03 78"},
    };
    for (auto const& c : arrays) {
        push_run r;
        json::array_pusher a(boost::optional<std::size_t>(2));
        r.encode(json::value_pusher(a));
        c.push_elements(a);
        a();
        EXPECT_EQ(hex(r.out.joined()), c.hex) << c.what;
    }
}

// Five bytes in three pieces; when the size is not announced, the encoder learns the length only
// from the final call.
void push_abcde(json::string_pusher& s) {
    s(json::string("ab"));
    s(json::string("cd"));
    s(json::string("e"));
    s();
}

TEST(Amf3PushEncoder, UnannouncedStrings) {
    {
        // In collect mode the pieces are held until the end, so the output is an ordinary string
        // with the header 5 * 2 + 1 = 0b.
        push_run r;
        json::string_pusher s;
        r.encode(json::value_pusher(s), 4096, 1024, json::amf3_stream_collect);
        push_abcde(s);
        EXPECT_EQ(hex(r.out.joined()), "06 0b 61 62 63 64 65");
    }
    {
        // In extend mode the first piece is held back until it is known whether more follows. The
        // second piece starts the stream form, and both go out together as 04 61 62 63 64; "e"
        // follows as 01 65, and 00 ends the stream. Piece lengths are plain counts, without the
        // low bit of a string header. The second string gives its class name as 00, a reference to
        // the first string entry.
        push_run r;
        json::array_pusher a(boost::optional<std::size_t>(3));
        r.encode(json::value_pusher(a), 4096, 1024, json::amf3_stream_extend);
        json::string_pusher s1, s2;
        a(json::value_pusher(s1));
        push_abcde(s1);
        a(json::value_pusher(s2));
        push_abcde(s2);
        json::string_pusher s3; // one piece: written whole
        a(json::value_pusher(s3));
        s3(json::string("z"));
        s3();
        a();
        EXPECT_EQ(hex(r.out.joined()), "09 07 01 " + stream_string_hex + " 04 61 62 63 64 01 65 00" +
                                           " 0a 07 00 04 61 62 63 64 01 65 00 06 03 7a");
        EXPECT_EQ(json::decode_amf3(json::binary(r.out.joined())),
                  arr({str("abcde"), str("abcde"), str("z")}));
    }
    {
        // The first piece alone is accepted, as it may turn out to be the whole string. The second
        // one proves that it is not, and the error is thrown from that push.
        push_run r;
        json::string_pusher s;
        r.encode(json::value_pusher(s), 4096, 1024, json::amf3_stream_one_piece);
        s(json::string("ab"));
        try {
            s(json::string("cd"));
            ADD_FAILURE() << "no error";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "attempt to stream string");
        }
    }
}

TEST(Amf3PushEncoder, UnannouncedArrays) {
    {
        // Collect mode gathers strings but not arrays: the first element of an array without an
        // announced count is refused.
        push_run r;
        json::array_pusher a;
        r.encode(json::value_pusher(a), 4096, 1024, json::amf3_stream_collect);
        try {
            a(json::value_pusher(1));
            ADD_FAILURE() << "no error";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "attempt to stream array");
        }
    }
    {
        // The class name header is 17 * 2 + 1 = 23 in hex. The elements follow with no count, and
        // 00 ends them; a null element can stand in the stream because it is written as 01.
        push_run r;
        json::array_pusher a;
        r.encode(json::value_pusher(a), 4096, 1024, json::amf3_stream_extend);
        a(json::value_pusher(1));
        a(json::value_pusher());
        a();
        EXPECT_EQ(hex(r.out.joined()), "0a 07 23 " + hex(std::string("amf3.stream.array")) + " 04 01 01 00");
        EXPECT_EQ(json::decode_amf3(json::binary(r.out.joined())), arr({1, json::value()}));
    }
}

TEST(Amf3PushEncoder, StreamsDroppedBeforeTheirFirstPieceAreFreed) {
    // The encoder's handler must not keep its own stream alive: a producer that gives up (a failed
    // decode, a closed connection) frees the stream, whose destructor then says how it was left.
    struct drop_case {
        std::function<json::value_pusher()> make;
        char const* farewell;
    };
    // The log text tells the states apart: the string without a size was never used, while the
    // binary and the array had an announced size that was still open.
    std::vector<drop_case> const cases = {
        {[] { return json::value_pusher(json::string_pusher()); }, "pusher[json::string] not used"},
        {[] { return json::value_pusher(json::binary_pusher(boost::optional<std::size_t>(4))); },
         "destructed before complete"},
        {[] { return json::value_pusher(json::array_pusher(boost::optional<std::size_t>(2))); },
         "destructed before complete"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.farewell);
        push_run r;
        // The capture starts before the inner scope and outlives it, so it sees what the
        // destructors log when the scope closes. If the encoder's handler owned the stream, the
        // stream would survive the scope and the text would be missing.
        log_capture log;
        {
            json::value_pusher in = c.make();
            r.encode(in, 4096, 1024, json::amf3_stream_extend);
        }
        EXPECT_TRUE(log.contains(c.farewell)) << log.text();
    }
}

TEST(Amf3PushEncoder, ShortStreamFailsTheAssertion) {
    push_run r;
    json::string_pusher s(boost::optional<std::size_t>(5));
    r.encode(json::value_pusher(s));
    s(json::string("ab"));
    log_capture log;
    // Two of the five announced bytes were given, and the header already promises five, so ending
    // the string with 5 - 2 = 3 bytes missing has to fail. The count in the log is that remainder.
    EXPECT_THROW(s(), applog::assertion_failure);
    EXPECT_TRUE(log.contains("string stream termianted with 3 bytes remaining")) << log.text();
}

// Ten bytes are above the threshold of 8 and are passed on as their own piece. The chunk length 00
// 0c = 12 must cover them as well as the two buffered header bytes, 0c and 10 * 2 + 1 = 15,
// because it goes out before them.
TEST(Amf3PushEncoder, ChunkedDirectPiece) {
    push_run r;
    json::binary_pusher b(boost::optional<std::size_t>(10));
    r.encode(json::value_pusher(b), 16, 8, json::amf3_stream_collect, true);
    b(json::binary("0123456789", 10));
    b();
    EXPECT_EQ(r.out.hex_pieces(),
              (std::vector<std::string>{"00 0c 0c 15", hex(std::string("0123456789")), "00 00"}));
    EXPECT_TRUE(*r.out.ended);
}

// A piece of more than 65535 bytes pushed on directly while nothing is buffered must not be framed
// with a chunk length of 0, which would end the stream.
TEST(Amf3PushEncoder, ChunkedLargePieceWithNothingBuffered) {
    std::string bytes(140000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    push_run r;
    json::binary_pusher b(boost::optional<std::size_t>(bytes.size()));
    r.encode(json::value_pusher(b), 4096, 1024, json::amf3_stream_collect, true);
    // Each half is longer than one chunk may be. The first arrives while the value's header is
    // still buffered, the second when nothing is, so both ways of starting a direct piece are run.
    b(json::binary(bytes.data(), 70000));
    b(json::binary(bytes.data() + 70000, 70000));
    b();
    std::string const framed = r.out.joined();
    std::string const stream = dechunk(framed);
    EXPECT_EQ(json::decode_amf3(json::binary(stream)), json::value(json::binary(bytes.data(), bytes.size())));
    std::string expected_header;
    json::detail::encode_unsigned(expected_header, 140000 * 2 + 1);
    EXPECT_EQ(stream, "\x0c" + expected_header + bytes);
}

// When a stream-extension header came before the first object, the object's traits are not traits
// record 0; later objects must refer to where they really are.
TEST(Amf3PushEncoder, TraitsReferenceAfterStreamHeader) {
    push_run r;
    json::array_pusher a(boost::optional<std::size_t>(4));
    r.encode(json::value_pusher(a), 4096, 1024, json::amf3_stream_extend);
    // The stream header takes traits record 0 and string entry 0. The first object's traits are
    // then record 1, referred to as 1 << 2 | 1 = 05, and its key "a" is string entry 1, referred
    // to as 1 << 1 = 02. Decoding the result confirms the indexes from the reader's side.
    push_stream_then_objects(a);
    EXPECT_EQ(hex(r.out.joined()),
              "09 09 01 " + stream_string_hex +
                  " 03 61 62 63 01 64 00 0a 0b 01 03 61 04 01 01 0a 05 03 62 04 02 01 0a 05 02 04 03 01");
    EXPECT_EQ(json::decode_amf3(json::binary(r.out.joined())),
              arr({str("abcd"), obj({{"a", 1}}), obj({{"b", 2}}), obj({{"a", 3}})}));
}

// With chunking, 65535 is the largest buffer here, one less than for the pull encoder. The push
// encoder's buffer size counts the content without the chunk length, and the two-byte length
// cannot state 65536.
TEST(Amf3PushEncoder, RefusedConstruction) {
    collector out;
    EXPECT_THROW(json::push_encode_amf3(out.pusher, json::value_pusher(), json::amf3_stream_collect,
                                        {.buffer_size = 15, .copy_threshold = 8, .chunk = false}),
                 applog::assertion_failure);
    EXPECT_THROW(json::push_encode_amf3(out.pusher, json::value_pusher(), json::amf3_stream_collect,
                                        {.buffer_size = 100, .copy_threshold = 101, .chunk = false}),
                 applog::assertion_failure);
    EXPECT_THROW(json::push_encode_amf3(out.pusher, json::value_pusher(), json::amf3_stream_collect,
                                        {.buffer_size = 65536, .copy_threshold = 8, .chunk = true}),
                 applog::assertion_failure);
}

// A whole value pushed with its sizes announced gives the pull encoder's bytes, whatever the buffer.
TEST(Amf3PushEncoder, AgreesWithThePullEncoder) {
    json::value const doc = sample_document();
    std::string const whole = json::encode_amf3(doc).str();
    for (unsigned size : {16u, 100u, 4096u, 65535u}) {
        for (unsigned threshold : {8u, 16u}) {
            for (bool chunk : {false, true}) {
                SCOPED_TRACE(std::to_string(size) + "/" + std::to_string(threshold) +
                             (chunk ? " chunked" : ""));
                push_run r;
                // A pusher made from a finished value announces its sizes, so collect mode meets
                // no array that it would have to refuse.
                r.encode(json::value_pusher(doc), size, threshold, json::amf3_stream_collect, chunk);
                EXPECT_TRUE(*r.out.ended);
                EXPECT_EQ(chunk ? dechunk(r.out.joined()) : r.out.joined(), whole);
                for (auto const& p : *r.out.pieces) {
                    // The 4 extra bytes are for framing: a full buffer can go out with its
                    // two-byte length in front and the two-byte end chunk behind. Anything longer
                    // must be content that was passed on directly.
                    if (p.size() > size + 4) {
                        EXPECT_GE(p.size(), threshold);
                    }
                }
            }
        }
    }
}

// The buffer makes room before each write as the write needs it: a byte when the buffer is full, a U29
// when fewer than 4 bytes are left; the object's marker and its two traits bytes are three such bytes.
TEST(Amf3PushEncoder, BufferFlushesFollowTheRoomRules) {
    json::value const v = arr({str("abcdefgh"), obj({})});
    push_run plain;
    // The first 13 bytes are the array header (3), the string header (2) and its 8 characters,
    // which stay under the threshold of 16 and are copied. The marker and the two traits bytes
    // fill the buffer to exactly 16, so the object's end mark opens the next piece.
    plain.encode(json::value_pusher(v), 16, 16);
    EXPECT_EQ(plain.out.hex_pieces(),
              (std::vector<std::string>{"09 05 01 06 11 61 62 63 64 65 66 67 68 0a 0b 01", "01"}));
    push_run framed;
    // The chunk length 00 10 shows that all 16 buffer bytes are content and that the length is
    // added on top of them.
    framed.encode(json::value_pusher(v), 16, 16, json::amf3_stream_collect, true);
    EXPECT_EQ(framed.out.hex_pieces(),
              (std::vector<std::string>{"00 10 09 05 01 06 11 61 62 63 64 65 66 67 68 0a 0b 01",
                                        "00 01 01 00 00"}));
    // A traits reference is a U29: with 3 bytes left after the marker it goes to the next buffer.
    json::value const two = arr({obj({}), str("abcdef"), obj({})});
    push_run refs;
    refs.encode(json::value_pusher(two), 16, 16);
    EXPECT_EQ(refs.out.hex_pieces(),
              (std::vector<std::string>{"09 07 01 0a 0b 01 01 06 0d 61 62 63 64 65 66 0a", "01 01"}));
}

// The decoder feeding the push encoder directly: values pass through as they arrive.
TEST(Amf3PushEncoder, FedByTheDecoder) {
    json::value const doc = sample_document();
    std::string const whole = json::encode_amf3(doc).str();
    push_run r;
    // The callback runs as soon as the kind of the value is known, so the encoder is connected
    // before the content arrives. Objects are not kept, which is enough here because the encoder
    // writes references to strings and traits only. Extend mode is allowed but leaves no trace in
    // the bytes, since the sizes read from the headers are announced.
    json::push_input_fn dec = json::push_decode_amf3(
        [&](json::value_pusher const& v) { r.encode(v, 4096, 1024, json::amf3_stream_extend, false); },
        false);
    for (std::size_t at = 0; at < whole.size(); at += 777) {
        // Each step gets a string of its own that can be changed, because the decoder may take
        // over the content of a chunk. The last piece is simply shorter than 777 bytes.
        std::string piece = whole.substr(at, 777);
        json::decoder_input_type in(piece);
        dec(in);
    }
    EXPECT_TRUE(*r.out.ended);
    EXPECT_EQ(r.out.joined(), whole);
}

} // namespace

// Hundreds of distinct keys, each met again later through a key of its own storage: every key is
// written inline once and referenced afterwards, and all three encoders agree.
TEST(Amf3Encoders, ManyKeysAreWrittenOnceAndReferenced) {
    // 7919 shares no factor with 1000, so the 300 numbers are all different while their order is
    // scattered. Each call builds a new string, so a key that comes again has to be recognised by
    // its content and not by its address.
    auto key = [](int i) { return json::string("key" + std::to_string(i * 7919 % 1000)); };
    json::object first, second;
    for (int i = 0; i < 300; ++i) {
        first[key(i)] = i;
        second[key(i)] = json::value(json::string("v" + std::to_string(i)));
    }
    json::value const doc = arr({json::value(first), json::value(second), json::value(first)});
    std::string const whole = json::encode_amf3(doc).str();
    for (int i = 0; i < 300; ++i) {
        std::string const k = key(i).str();
        // The inline form: the length header, then the bytes (no other key contains these bytes).
        std::string const inline_form = std::string(1, static_cast<char>(k.size() * 2 + 1)) + k;
        std::size_t const at = whole.find(inline_form);
        ASSERT_NE(at, std::string::npos) << k;
        EXPECT_EQ(whole.find(inline_form, at + 1), std::string::npos) << k;
    }
    push_run r;
    r.encode(json::value_pusher(doc), 4096, 1024);
    EXPECT_EQ(r.out.joined(), whole);
    EXPECT_EQ(join(pull_all(json::pull_encode_amf3(
                  json::value_puller(doc), {.buffer_size = 4096, .copy_threshold = 1024, .chunk = false}))),
              whole);
    // A chunk of 0 feeds all the bytes at once. The decoder runs without kept objects, so this
    // would fail if the encoder had written the repeated first object as an object reference.
    for (std::size_t chunk : {0u, 1u, 3u, 100u})
        EXPECT_EQ(decode_chunks(whole, chunk, false).value, doc) << chunk;
}

// Keys of many lengths that differ from each other in their first, a middle or their last byte only:
// none is taken for another, and each is referenced when it comes again in storage of its own.
TEST(Amf3Encoders, KeysAlikeButForOneByteAreTold) {
    std::set<std::string> keys;
    for (std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 40, 300}) {
        std::string const k(n, 'k');
        // For short keys the three places coincide, and the set drops the duplicates: length 1
        // gives 2 keys, length 2 gives 3, and the twelve longer lengths give 4 each, 53 in all.
        for (std::size_t at : {std::size_t(0), n / 2, n - 1}) {
            std::string v = k;
            v[at] = 'q';
            keys.insert(v);
        }
        keys.insert(k);
    }
    // A reference is the entry number shifted left by one and stays a single byte below 128, that
    // is, for entries 0 to 63. The values run up to 52 and also take one byte after their marker.
    // The size check below depends on both, so adding lengths to the list can break it.
    ASSERT_LT(keys.size(), 64u); // every reference then takes one byte
    json::object first, again;
    int i = 0;
    for (auto const& k : keys) {
        first[json::string(k)] = i;
        again[json::string(std::string(k))] = i;
        ++i;
    }
    json::value const doc = arr({json::value(first), json::value(again)});
    std::string const whole = json::encode_amf3(doc).str();
    // The second object: marker, traits reference, a one-byte key reference and a two-byte integer per
    // member, end marker.
    std::size_t const alone = json::encode_amf3(arr({json::value(first)})).size();
    // With 53 keys the second object takes 3 + 3 * 53 = 162 bytes. The array header has the same
    // size for one and two elements, so the difference is the second object alone; a key written
    // inline again would make it larger.
    EXPECT_EQ(whole.size() - alone, 3 + 3 * keys.size());
    EXPECT_EQ(json::decode_amf3(json::binary(whole)), doc);
    push_run r;
    r.encode(json::value_pusher(doc), 4096, 1024);
    EXPECT_EQ(r.out.joined(), whole);
    EXPECT_EQ(join(pull_all(json::pull_encode_amf3(
                  json::value_puller(doc), {.buffer_size = 4096, .copy_threshold = 1024, .chunk = false}))),
              whole);
}

// The byte examples of the form through all three encoders, and back through the decoder whole and
// one byte at a time.
TEST(Amf3Encoders, ByteExamples) {
    long long const two28 = 1LL << 28;
    struct example {
        json::value v;
        char const* hex;
    };
    // Every value here must survive the way back unchanged. The real 3.0 does, but a real of 2^28
    // or more without a fraction would be read as an integer and does not belong in this list.
    std::vector<example> const examples = {
        {json::value(), "01"},
        {false, "02"},
        {true, "03"},
        {0, "04 00"},
        {1, "04 01"},
        {127, "04 7f"},
        {128, "04 81 00"},
        {16383, "04 ff 7f"},
        {16384, "04 81 80 00"},
        {2097151, "04 ff ff 7f"},
        {2097152, "04 80 c0 80 00"},
        {two28 - 1, "04 bf ff ff ff"},
        {-1, "04 ff ff ff ff"},
        {-two28, "04 c0 80 80 00"},
        {two28, "05 41 b0 00 00 00 00 00 00"},
        {-two28 - 1, "05 c1 b0 00 00 01 00 00 00"},
        {0.5, "05 3f e0 00 00 00 00 00 00"},
        {3.0, "05 40 08 00 00 00 00 00 00"},
        {str("ab"), "06 05 61 62"},
        {str(""), "06 01"},
        {arr({}), "09 01 01"},
        {arr({1}), "09 03 01 04 01"},
        {obj({}), "0a 0b 01 01"},
        {arr({obj({}), obj({{"a", 1}})}), "09 05 01 0a 0b 01 01 0a 01 03 61 04 01 01"},
        {arr({obj({}), obj({})}), "09 05 01 0a 0b 01 01 0a 01 01"},
        {arr({obj({{"a", 1}}), obj({{"a", 2}})}), "09 05 01 0a 0b 01 03 61 04 01 01 0a 01 00 04 02 01"},
        {arr({obj({{"id", 1}}), obj({{"id", 2}})}), "09 05 01 0a 0b 01 05 69 64 04 01 01 0a 01 00 04 02 01"},
        {arr({str("x"), str("x")}), "09 05 01 06 03 78 06 03 78"},
    };
    for (auto const& e : examples) {
        SCOPED_TRACE(e.hex);
        EXPECT_EQ(hex(json::encode_amf3(e.v)), e.hex);
        EXPECT_EQ(
            hex(join(pull_all(json::pull_encode_amf3(
                json::value_puller(e.v), {.buffer_size = 8192, .copy_threshold = 512, .chunk = false})))),
            e.hex);
        push_run r;
        r.encode(json::value_pusher(e.v), 4096, 1024);
        EXPECT_EQ(hex(r.out.joined()), e.hex);
        std::string const bytes = unhex(e.hex);
        for (std::size_t chunk : {std::size_t(0), std::size_t(1)}) {
            decoded const d = decode_chunks(bytes, chunk);
            EXPECT_EQ(d.value, e.v) << "chunk " << chunk;
            EXPECT_EQ(d.consumed, bytes.size());
            // The value has to be complete with its own last byte, without the decoder being told
            // that the input has ended.
            EXPECT_FALSE(d.needed_end);
        }
        EXPECT_EQ(json::decode_amf3(json::binary(bytes)), e.v);
    }
}

// The encoders report their refusals with fixed condition texts.
TEST(Amf3Encoders, RefusalTexts) {
    // Returns the text of the assertion that f raises. When f raises none, the placeholder text
    // matches no expected ending, so the case fails and prints it; exceptions of other types pass
    // through to the test framework.
    auto text_of = [](std::function<void()> const& f) -> std::string {
        try {
            f();
        } catch (applog::assertion_failure const& e) {
            return e.what();
        }
        return "no assertion";
    };
    // Only the end of the message is compared, from the bracket before the condition onwards, so
    // what stands in front of it may vary. The size is checked first because the subtraction would
    // wrap around for a shorter message.
    auto ends_with = [](std::string const& s, std::string const& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    // An empty key would be written as 01, the very byte that ends an object's members, so a
    // reader would take it for the end of the object. All three encoders therefore refuse it.
    json::object o;
    o[json::string("")] = 1;
    json::value const empty_key(o);
    // The header stores the length times two plus one in 29 bits, which leaves 28 bits for the
    // length, so 2^28 is the first one that does not fit. The size is merely announced, and the
    // test never allocates that much.
    std::size_t const too_long = std::size_t(1) << 28;
    struct refusal {
        std::function<void()> run;
        char const* text;
    };
    // The expected texts repeat the conditions of the assertions word for word, so rewording a
    // condition or renaming a variable in it means changing the text here too. The two size cases
    // also push one piece or element, so the refusal counts whether it comes on connecting or with
    // the first content.
    std::vector<refusal> const cases = {
        {[&] { json::encode_amf3(empty_key); }, "] !val->first.empty() && val->first.size() < (1<<28)"},
        {[&] {
             pull_all(json::pull_encode_amf3(json::value_puller(empty_key),
                                             {.buffer_size = 4096, .copy_threshold = 1024, .chunk = false}));
         },
         "] !val->first.empty() && val->first.size() < (1<<28)"},
        {[&] {
             push_run r;
             r.encode(json::value_pusher(empty_key));
         },
         "] !begin->first.empty()"},
        {[&] {
             push_run r;
             json::object_pusher p;
             r.encode(json::value_pusher(p));
             p(json::member_pusher(json::string(""), json::value_pusher(1)));
         },
         "] !begin->first.empty()"},
        {[&] {
             push_run r;
             json::string_pusher p{boost::optional<std::size_t>(too_long)};
             r.encode(json::value_pusher(p));
             p(json::string("a"));
         },
         "] *m_bytes_remaining < (1<<28)"},
        {[&] {
             push_run r;
             json::array_pusher p{boost::optional<std::size_t>(too_long)};
             r.encode(json::value_pusher(p));
             p(json::value_pusher(1));
         },
         "] *m_elements_remaining < (1<<28)"},
    };
    for (auto const& c : cases) {
        std::string const got = text_of(c.run);
        EXPECT_TRUE(ends_with(got, c.text)) << got;
    }
}
