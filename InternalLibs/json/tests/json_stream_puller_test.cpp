// Pullers: the producer contract, whole-value operations, pullers over values and conversions.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json_stream_test_util.hpp"
#include "json/encode.hpp"
#include "json/errors.hpp"
#include "json/puller.hpp"

namespace {

// The length is passed along with the pointer, so a text with zero bytes inside is copied in full.
std::string str(json::string const& s) {
    return std::string(s.data(), s.size());
}

// The loop stops at an empty optional and not at an empty piece, so a zero-length piece shows up
// as "" and tests can check exact piece boundaries.
template <class P> std::vector<std::string> drain(P p) {
    std::vector<std::string> r;
    while (auto piece = p())
        r.push_back(std::string(reinterpret_cast<char const*>(piece->data()), piece->size()));
    return r;
}

// Each string becomes a piece of its own, and boost::none ends the stream. An empty list gives a
// stream that holds nothing but its end.
json::string_puller texts(std::vector<std::string> const& pieces) {
    json::string_puller p;
    for (auto const& s : pieces)
        p.push_back(json::string(s));
    p.push_back(boost::none);
    return p;
}

json::binary_puller bytes(std::vector<std::string> const& pieces) {
    json::binary_puller p;
    for (auto const& s : pieces)
        p.push_back(json::binary(s.data(), s.size()));
    p.push_back(boost::none);
    return p;
}

} // namespace

TEST(JsonStreamPuller, OnePieceAndOpenPullers) {
    // A puller built from a value delivers that value as one piece even when it is empty, so
    // draining it gives one "" rather than no pieces.
    json::string_puller e{json::string()};
    EXPECT_TRUE(e.is_final());
    EXPECT_EQ(*e.final_size(), 0u);
    EXPECT_EQ(drain(e), (std::vector<std::string>{""}));

    // With no piece, handler or announced size there is nothing to wait for: the first pull
    // reports the end and fixes the size at 0.
    json::string_puller open;
    EXPECT_FALSE(open());
    EXPECT_TRUE(open.is_final());
    EXPECT_EQ(*open.final_size(), 0u);

    // Five characters were promised and no source can supply them, so the pull asserts instead of
    // reporting an early end.
    json::string_puller announced(boost::optional<std::size_t>(5));
    EXPECT_THROW(announced(), applog::assertion_failure);
}

TEST(JsonStreamPuller, ProducerContract) {
    json::binary_puller p(boost::optional<std::size_t>(10));
    p.push_back(json::binary("abcd", 4));
    // 4 + 7 = 11 would pass the announced 10. The refused piece leaves nothing behind, so the next
    // 6 bytes still fit exactly and the end is accepted.
    EXPECT_THROW(p.push_back(json::binary("1234567", 7)), applog::assertion_failure);
    p.push_back(json::binary("efghij", 6));
    p.push_back(boost::none);
    // The end may be pushed once; a second end breaks the contract.
    EXPECT_THROW(p.push_back(boost::none), applog::assertion_failure);
    EXPECT_EQ(drain(p), (std::vector<std::string>{"abcd", "efghij"}));

    json::string_puller q;
    q.push_back(json::string("12345"));
    // Five characters are already queued, so a size of 3 cannot hold. Setting 5 is accepted, and
    // so is repeating the same size.
    EXPECT_THROW(q.set_final_size(3), applog::assertion_failure);
    q.set_final_size(5);
    q.set_final_size(5);

    json::string_puller r;
    // A stream has one source. Once a handler supplies the pieces, both a pushed piece and a
    // second handler are refused.
    r.set_handler([]() -> boost::optional<json::string> { return boost::none; });
    EXPECT_THROW(r.push_back(json::string("x")), applog::assertion_failure);
    EXPECT_THROW(r.set_handler([]() -> boost::optional<json::string> { return boost::none; }),
                 applog::assertion_failure);
}

TEST(JsonStreamPuller, TotalSizeAndFinalValue) {
    json::string_puller p;
    p.push_back(json::string("ab"));
    p.push_back(json::string("cde"));
    // No end was pushed here: asking for the total counts the queued 2 + 3 characters and makes
    // the stream final, yet the pieces can still be drained one by one.
    EXPECT_EQ(p.total_size(), 5u);
    EXPECT_TRUE(p.is_final());
    EXPECT_EQ(drain(p), (std::vector<std::string>{"ab", "cde"}));

    json::string_puller q = texts({"a", "b", "c"});
    // This pull takes "a", so the final value covers just the rest. Reading it twice gives the
    // same text and does not consume or merge the pieces behind it.
    q();
    EXPECT_EQ(str(q.final_value()), "bc");
    EXPECT_EQ(str(q.final_value()), "bc");
    EXPECT_EQ(drain(q), (std::vector<std::string>{"b", "c"}));

    // A source that fails leaves the pull; pieces already drained stay counted.
    int n = 0;
    json::string_puller s;
    // Call 1 gives "x" and call 2 throws out of final_value(). The retry keeps that first "x",
    // gets another from call 3 and the end from call 4, which makes "xx".
    s.set_handler([&]() -> boost::optional<json::string> {
        if (++n == 2) throw std::runtime_error("read failed");
        if (n > 3) return boost::none;
        return json::string("x");
    });
    EXPECT_THROW(s.final_value(), std::runtime_error);
    EXPECT_EQ(str(s.final_value()), "xx");
}

TEST(JsonStreamPuller, PullersOverValues) {
    json::array inner;
    inner.push_back(json::value(2));
    json::array a;
    a.push_back(json::value(1));
    a.push_back(json::value("z"));
    a.push_back(json::value(inner));
    json::value_puller v{json::value(a)};
    // Elements come out as value pullers: the number as long long, while the text and the nested
    // array become pullers that can be read in their turn.
    json::array_puller ap = v.get_array_puller();
    EXPECT_EQ(ap.total_size(), 3u);
    auto e1 = ap();
    ASSERT_TRUE(e1 && e1->is_type<long long>());
    auto e2 = ap();
    ASSERT_TRUE(e2 && e2->is_type<json::string_puller>());
    auto e3 = ap();
    ASSERT_TRUE(e3 && e3->is_type<json::array_puller>());
    EXPECT_EQ(*e3->get_array_puller().final_size(), 1u);
    EXPECT_FALSE(ap());
    EXPECT_EQ(json::value_puller(json::value(a)).to_value(), json::value(a));

    json::object o;
    o["b"] = json::value(1);
    o["a"] = json::value(2);
    json::object_puller op(o);
    // Members follow the object's key order and not the order of insertion, so "a" comes first
    // although "b" was added first.
    auto m = op();
    ASSERT_TRUE(m);
    EXPECT_EQ(str(m->first), "a");

    json::object_puller dup;
    // The stream itself accepts equal keys; they are resolved when the object is built, where the
    // later member replaces the earlier one.
    dup.push_back(json::string("k"), json::value_puller(1));
    dup.push_back(json::string("k"), json::value_puller(2));
    dup.push_back(boost::none);
    EXPECT_EQ(json::encode_json(json::value(dup.final_value())).str(), "{\"k\":2}");

    EXPECT_TRUE(json::value_puller().to_value().is_null());
    EXPECT_TRUE(json::value_puller(2.5).is_final());
    // An integer can be read as a real number, whereas asking a boolean for an array puller
    // throws.
    EXPECT_EQ(json::value_puller(3).get_real(), 3.0);
    EXPECT_THROW(json::value_puller(true).get_array_puller(), boost::bad_get);
}

TEST(JsonStreamPuller, TextAndByteConversions) {
    auto enc = [](std::vector<std::string> pieces) {
        return drain(json::value_puller(bytes(pieces)).get_string_puller(json::text_conversion::base64));
    };
    // Base64 turns three bytes into four characters. Each input piece gives one output piece,
    // which stays empty until a group of three is full.
    EXPECT_EQ(enc({"M", "a", "n"}), (std::vector<std::string>{"", "", "TWFu"}));
    // "Man" is coded at once and the fourth byte is carried over, so the next piece codes "anM".
    EXPECT_EQ(enc({"Mana", "nM"}), (std::vector<std::string>{"TWFu", "YW5N"}));
    // The same carried byte with no more input is flushed at the end as an extra, padded piece.
    EXPECT_EQ(enc({"Mana"}), (std::vector<std::string>{"TWFu", "YQ=="}));
    auto dec = [](std::vector<std::string> pieces) {
        return drain(json::value_puller(texts(pieces)).get_binary_puller(json::text_conversion::base64));
    };
    // "TW" is half a group and yields an empty piece; the second piece completes it and adds a
    // whole group.
    EXPECT_EQ(dec({"TW", "FuTWFu"}), (std::vector<std::string>{"", "ManMan"}));
    // Padding may be left out: the two characters remaining at the end still decode to one byte.
    EXPECT_EQ(dec({"TWFuTW"}), (std::vector<std::string>{"Man", "M"}));
    EXPECT_EQ(dec({}), std::vector<std::string>{});
    // The first pull decodes "TWFu". The single "T" left over carries 6 bits, too few for a byte,
    // so the pull that reaches the end throws.
    json::binary_puller five =
        json::value_puller(texts({"TWFuT"})).get_binary_puller(json::text_conversion::base64);
    EXPECT_TRUE(five());
    EXPECT_THROW(five(), json::invalid_base64);

    // Raw conversion passes the bytes through unchanged and keeps empty pieces as pieces.
    EXPECT_EQ(
        drain(json::value_puller(texts({"a\xC3\xA9", ""})).get_binary_puller(json::text_conversion::raw)),
        (std::vector<std::string>{"a\xC3\xA9", ""}));
    EXPECT_EQ(
        drain(
            json::value_puller(bytes({std::string("\0b", 2)})).get_string_puller(json::text_conversion::raw)),
        (std::vector<std::string>{std::string("\0b", 2)}));
    // Bytes requested from a byte stream need no conversion, so the same stream is handed back.
    // Text requested as bytes with no conversion named throws.
    json::binary_puller held = bytes({"x"});
    EXPECT_TRUE(json::value_puller(held).get_binary_puller(json::text_conversion::raw).shares_with(held));
    EXPECT_THROW(json::value_puller(texts({"x"})).get_binary_puller(json::text_conversion::none),
                 boost::bad_get);
}

// A stream over a whole value read back whole: the value itself when nothing was taken and rebuilding
// would give an equal value; the rest when elements were taken; objects of another key order in the
// default order, as a rebuilt copy has them.
TEST(JsonStreamPuller, WholeValueOfAStreamOverAValue) {
    json::object row;
    row["id"] = json::value(7);
    row["name"] = json::value("a name longer than any inline text");
    json::array rows;
    rows.push_back(json::value(row));
    rows.push_back(json::value(2));
    rows.push_back(json::value("z"));

    json::value const back = json::value_puller(json::value(rows)).to_value();
    ASSERT_TRUE(back.is_type<json::array>());
    EXPECT_EQ(back, json::value(rows));
    // std::as_const makes both sides use the const begin(). Equal element addresses show that the
    // result shares the storage of the source array.
    EXPECT_EQ(&*back.get<json::array>().begin(), &*std::as_const(rows).begin()) << "the elements are shared, not copied";
    json::value const whole_row = json::value_puller(json::value(row)).to_value();
    EXPECT_EQ(whole_row, json::value(row));

    json::value_puller taken{json::value(rows)};
    // Both pullers work on one stream: pulling the row through ap moves taken forward too, which
    // leaves 2 and "z" for to_value().
    json::array_puller ap = taken.get_array_puller();
    ASSERT_TRUE(ap());
    json::array rest;
    rest.push_back(json::value(2));
    rest.push_back(json::value("z"));
    EXPECT_EQ(taken.to_value(), json::value(rest));

    // The comparison is swapped, so this object sorts its keys in descending order.
    json::object reversed = json::object::with_capacity(
        json::key_ordering([](json::string const& x, json::string const& y) { return y < x; }), 2);
    reversed["a"] = json::value(1);
    reversed["b"] = json::value(2);
    // Confirms that the source really has the other order; otherwise the two checks below would
    // prove nothing.
    ASSERT_EQ(json::encode_json(json::value(reversed)).str(), "{\"b\":2,\"a\":1}");
    json::array holder;
    // The reversed object sits inside an array here, so the differing key order has to be noticed
    // below the top level as well.
    holder.push_back(json::value(reversed));
    EXPECT_EQ(json::encode_json(json::value_puller(json::value(holder)).to_value()).str(), "[{\"a\":1,\"b\":2}]");
    EXPECT_EQ(json::encode_json(json::value_puller(json::value(reversed)).to_value()).str(), "{\"a\":1,\"b\":2}");
}
