// Values through json::encode_amf3 and json::decode_amf3: equal for every kind, with the two
// exceptions of the form: a whole real outside the 29-bit integer range comes back as an integer, and
// an integer outside that range travels as a double.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/amf3.hpp"

namespace {

json::value roundtrip(json::value const& v) {
    return json::decode_amf3(json::encode_amf3(v));
}

json::value arr(std::vector<json::value> v) {
    return json::value(json::array(v.begin(), v.end()));
}

TEST(Amf3RoundTrip, EqualValues) {
    long long const two28 = 1LL << 28;
    std::string bytes(100000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 13);
    json::object nested;
    nested[json::string("k\xc3\xa9y")] =
        arr({1, 2.5, json::value(), json::value(json::string("")), json::value(json::binary("", 0))});
    nested[json::string("deep")] = arr({arr({arr({json::value(json::object())})})});
    std::vector<json::value> const values = {
        json::value(),
        true,
        false,
        0,
        1,
        -1,
        127,
        128,
        two28 - 1,
        -two28,
        two28,
        -two28 - 1,
        1LL << 40,
        1LL << 53,
        -(1LL << 53),
        std::numeric_limits<long long>::min(),
        0.5,
        -2.5,
        5.0, // a whole real inside the integer range stays a real
        1e300,
        -0.0,
        std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::denorm_min(),
        json::value(json::string("")),
        json::value(json::string("text with \0 and \xff"
                                 " bytes",
                                 23)),
        json::value(json::string(bytes)),
        json::value(json::binary(bytes.data(), bytes.size())),
        json::value(json::binary("", 0)),
        arr({}),
        arr({1, arr({2, arr({3})}), json::value(json::string("x")), json::value(json::string("x"))}),
        json::value(json::object()),
        json::value(nested),
        arr({json::value(nested), json::value(nested), json::value(nested)}),
    };
    for (auto const& v : values)
        EXPECT_EQ(roundtrip(v), v) << json::encode_amf3(v).size();
}

TEST(Amf3RoundTrip, NumbersThatChangeKind) {
    long long const two28 = 1LL << 28;
    // Whole reals outside the 29-bit range come back as integers.
    EXPECT_EQ(roundtrip(static_cast<double>(two28)), json::value(two28));
    EXPECT_EQ(roundtrip(-static_cast<double>(two28) - 1), json::value(-two28 - 1));
    EXPECT_EQ(roundtrip(4611686018427387904.0), json::value(1LL << 62));
    EXPECT_EQ(roundtrip(-9223372036854775808.0), json::value(std::numeric_limits<long long>::min()));
    // Not whole, or beyond the 64-bit range: still reals.
    EXPECT_EQ(roundtrip(2.5e9 + 0.5), json::value(2.5e9 + 0.5));
    EXPECT_EQ(roundtrip(9223372036854775808.0), json::value(9223372036854775808.0));
    // Integers beyond 2^53 lose their low bits; one that rounds to 2^63 comes back as a real.
    EXPECT_EQ(roundtrip((1LL << 53) + 1), json::value(1LL << 53));
    EXPECT_EQ(roundtrip(std::numeric_limits<long long>::max()), json::value(9223372036854775808.0));
    json::value nan = roundtrip(std::numeric_limits<double>::quiet_NaN());
    ASSERT_TRUE(nan.is_type<double>());
    EXPECT_TRUE(std::isnan(nan.get<double>()));
}

TEST(Amf3RoundTrip, EmptyKeyIsRefused) {
    json::object o;
    o[json::string("")] = 1;
    EXPECT_THROW(json::encode_amf3(json::value(o)), applog::assertion_failure);
}

} // namespace
