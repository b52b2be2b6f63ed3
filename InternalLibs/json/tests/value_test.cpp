/*
 * Checks how a JSON value is built from C++ types, read back, compared, copied and converted.
 * Small builders make arrays and objects for the cases, and most tests walk a table or compare one
 * value with another. Typed access demands the exact kind held, while the conversions accept some
 * other kinds and parse text. Ordering looks at the kind before the content, and copies are
 * checked for shared storage by comparing addresses.
 */
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "json/errors.hpp"
#include "json/value.hpp"

namespace value_test_cases {

using json::value;

namespace {

// Returns the message of the json::bad_get that the getter throws. Without a throw the fixed text
// comes back, so the comparison in the test fails with something readable; an exception of another
// type passes through and fails the test.
std::string bad_get_text(value const& v, auto getter) {
    try {
        getter(v);
    } catch (json::bad_get const& e) {
        return e.what();
    }
    return "no throw";
}

json::array arr(std::initializer_list<value> l) {
    return json::array(l);
}

// Members are assigned through operator[], so a key given twice would keep its later value.
json::object obj(std::initializer_list<std::pair<char const*, value>> members) {
    json::object o;
    for (auto const& [k, v] : members)
        o[json::string(k)] = v;
    return o;
}

enum class colour { red = 3 };

} // namespace

TEST(JsonValue, ConstructionMakesTheNamedKind) {
    // A character pointer with an unsigned length makes a binary, without one a string. An
    // optional takes the kind of its content, or null when it is empty.
    struct {
        value v;
        char const* name;
    } const cases[] = {
        {value(), "null"},
        {value(boost::blank()), "null"},
        {value(true), "boolean"},
        {value(7), "integer"},
        {value(7u), "integer"},
        {value(7ul), "integer"},
        {value(static_cast<unsigned short>(7)), "integer"},
        {value(colour::red), "integer"},
        {value(1.5f), "real"},
        {value(2.0), "real"},
        {value("text"), "string"},
        {value(std::string("text")), "string"},
        {value(json::string("text")), "string"},
        {value("ab", 2u), "binary"},
        {value(json::array()), "array"},
        {value(std::vector<int>{1, 2}), "array"},
        {value(std::set<std::string>{"a"}), "array"},
        {value(json::object()), "object"},
        {value(std::map<std::string, int>{{"a", 1}}), "object"},
        {value(std::optional<int>()), "null"},
        {value(std::optional<int>(4)), "integer"},
        {value(boost::optional<std::string>("x")), "string"},
        {value(boost::optional<std::string>()), "null"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.v.type_name(), c.name) << c.name;
    EXPECT_EQ(value(colour::red).get<long long>(), 3);
    EXPECT_EQ(value(std::vector<int>{1, 2}), value(arr({1, 2})));
    // Where unsigned long has 64 bits this is 2^63, one more than long long can hold. The sum is
    // unsigned and does not wrap, so it is the construction that must refuse it; the next line
    // takes the largest number that still fits.
    EXPECT_THROW(value(static_cast<unsigned long>(LLONG_MAX) + 1), boost::numeric::positive_overflow);
    EXPECT_EQ(value(static_cast<unsigned long>(LLONG_MAX)).get<long long>(), LLONG_MAX);
    // Only the types a value holds have a name. An int is stored as long long, so int itself has
    // none, although value(7) is an integer.
    EXPECT_EQ(json::type_name<int>(), "unknown");
    EXPECT_EQ(json::type_name<json::binary>(), "binary");
}

TEST(JsonValue, TypedAccessAndBadGetText) {
    value const null;
    EXPECT_TRUE(null.is_null());
    EXPECT_FALSE(null.get_optional<long long>());
    EXPECT_EQ(null.get_safe<long long>(7), 7);
    EXPECT_FALSE(null.get_optional<json::string>());

    value const three(3);
    EXPECT_EQ(bad_get_text(three, [](value const& v) { v.get<double>(); }),
              "json::bad_get: expected real but found integer");
    // get_optional is empty only for null, as checked above; any other wrong kind throws just as
    // get does.
    EXPECT_EQ(bad_get_text(three, [](value const& v) { v.get_optional<json::string>(); }),
              "json::bad_get: expected string but found integer");
    EXPECT_EQ(bad_get_text(null, [](value const& v) { v.get<bool>(); }),
              "json::bad_get: expected boolean but found null");
    EXPECT_EQ(bad_get_text(value(json::object()), [](value const& v) { v.get<json::array>(); }),
              "json::bad_get: expected array but found object");
    // get_safe gives the fallback for a wrong kind as well as for null: the integer 3 is not
    // turned into 3.0.
    EXPECT_EQ(three.get_safe<double>(0.5), 0.5);
    EXPECT_EQ(*three.get_optional<long long>(), 3);
    EXPECT_TRUE(three.is_type<long long>());
    EXPECT_FALSE(three.is_type<double>());

    // bad_get is a boost::bad_get.
    EXPECT_THROW(three.get<json::string>(), boost::bad_get);
}

TEST(JsonValue, OrderAcrossKinds) {
    // Each entry is less than the next.
    std::vector<value> const ascending = {
        value(),
        value(false),
        value(true),
        value(-5),
        value(0),
        value(1000),
        value(-1.0),
        value(0.5),
        value(""),
        value("ab"),
        value("abc"),
        value("b"),
        value("", 0u),
        value("\x7f", 1u),
        value("\x80", 1u),
        value(arr({})),
        value(arr({1, 2})),
        value(arr({1, 2, 0})),
        value(arr({1, 3})),
        value(json::object()),
        value(obj({{"a", 1}})),
        value(obj({{"a", 2}})),
        value(obj({{"b", 0}})),
    };
    // Every pair is compared in both directions, and each entry with itself. The kind decides
    // first, so the integer 1000 sorts before the real -1.0. Within a kind a prefix comes first,
    // as [1,2] before [1,2,0], and binary bytes compare as unsigned: 0x7f before 0x80, which
    // signed characters would reverse.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " " << j;
            EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " " << j;
        }
    }
}

TEST(JsonValue, IntegerNeverEqualsRealAndNaNEqualsNothing) {
    EXPECT_NE(value(2), value(2.0));
    EXPECT_NE(value(1), value(1.0));
    EXPECT_LT(value(5), value(1.0));
    EXPECT_LT(value(1000), value(0.5));
    // A set drops keys of which neither is less than the other. Both stay here because an integer
    // sorts before any real, even one of the same number.
    std::set<value> keys{value(1), value(1.0)};
    EXPECT_EQ(keys.size(), 2u);

    double const nan = std::numeric_limits<double>::quiet_NaN();
    value n(nan);
    EXPECT_NE(n, n);
    EXPECT_FALSE(n < value(1.0));
    EXPECT_FALSE(value(1.0) < n);
    json::array a = arr({nan});
    // An array and its copy must still differ when they hold a NaN, so equality may not be
    // concluded from shared storage alone.
    json::array b = a;
    EXPECT_NE(value(a), value(b));
}

TEST(JsonValue, ObjectsWithDifferentOrderingsCompareInIterationOrder) {
    json::key_ordering reversed([](json::string const& a, json::string const& b) { return b < a; });
    json::object r(reversed);
    r[json::string("a")] = 1;
    r[json::string("b")] = 2;
    json::object d = obj({{"a", 1}, {"b", 2}});
    // Both objects hold the same members, but one yields b then a and the other a then b, so the
    // first pair compared already differs.
    EXPECT_NE(value(r), value(d));
    EXPECT_EQ(r.begin()->first, "b");

    // A const lookup of a missing key is null and adds nothing; the non-const one adds it.
    json::object const& cd = d;
    EXPECT_TRUE(cd[json::string("zz")].is_null());
    EXPECT_EQ(d.size(), 2u);
    // The lookup alone, with nothing assigned, grows the object from 2 to 3 members. Code that
    // only reads should go through a const reference, as above.
    d[json::string("zz")];
    EXPECT_EQ(d.size(), 3u);
}

TEST(JsonValue, CopiesShareStorage) {
    json::array big(1000, value(std::string(1000, 'x')));
    value v(big);
    value copy = v;
    EXPECT_TRUE(copy.get<json::array>().shares_with(v.get<json::array>()));
    // Compares addresses, not text, so an equal string in a buffer of its own would fail here.
    EXPECT_EQ(copy.get<json::array>()[0].get<json::string>().data(), big[0].get<json::string>().data());

    json::array changed = copy.get<json::array>();
    // Writing to a shared array must first give it storage of its own; otherwise v would grow to
    // 1001 elements too.
    changed.push_back(value(1));
    EXPECT_EQ(v.get<json::array>().size(), 1000u);
    EXPECT_EQ(changed.size(), 1001u);
    // Only the top level was copied.
    EXPECT_EQ(changed.base()[0].get<json::string>().data(), big.base()[0].get<json::string>().data());
}

TEST(JsonValue, Conversions) {
    EXPECT_EQ(value("42").to_integer(), 42);
    EXPECT_EQ(value("+42").to_integer(), 42);
    EXPECT_EQ(value("-42").to_integer(), -42);
    EXPECT_EQ(value(7).to_integer(), 7);
    // The whole text has to be a decimal integer: spaces, a fraction, a hex prefix and empty text
    // are refused, and the last entry is too large for long long. Text that does not parse throws
    // bad_lexical_cast, while a kind that cannot convert throws bad_get.
    for (char const* bad : {" 42", "4.2", "42 ", "", "0x10", "99999999999999999999"})
        EXPECT_THROW(value(bad).to_integer(), boost::bad_lexical_cast) << bad;
    // A real is refused even when it has no fraction; nothing is rounded or cut off.
    EXPECT_THROW(value(42.0).to_integer(), json::bad_get);

    EXPECT_EQ(value(3).to_real(), 3.0);
    EXPECT_EQ(value("1e3").to_real(), 1000.0);
    EXPECT_EQ(value(2.5).to_real(), 2.5);
    EXPECT_TRUE(std::isinf(value("-inf").to_real()));
    EXPECT_TRUE(std::isnan(value("NaN").to_real()));
    EXPECT_THROW(value(" 1").to_real(), boost::bad_lexical_cast);
    EXPECT_THROW(value(true).to_real(), json::bad_get);

    EXPECT_THROW(value(5).to_string(), json::bad_get);
    // Binary becomes base64 text: the bytes 4D 61 6E split into the 6-bit groups 19, 22, 5 and 46,
    // which are T, W, F and u. to_binary decodes the same way back.
    EXPECT_EQ(value("Man", 3u).to_string(), "TWFu");
    json::string s("shared");
    // A value that already has the wanted kind hands out the same bytes without copying them.
    EXPECT_EQ(value(s).to_string().data(), s.data());

    EXPECT_EQ(value("TWFu").to_binary(), json::binary("Man", 3));
    EXPECT_THROW(value(1).to_binary(), json::bad_get);
    json::binary b("xy", 2);
    EXPECT_EQ(value(b).to_binary().data(), b.data());

    // A string is false only when it is empty or exactly "0"; it is not parsed as a number, so
    // "00", "0.0" and " 0" are true. NaN is true because it is not equal to zero. Arrays and
    // objects go by whether they are empty, so [0] is true.
    struct {
        value v;
        bool expected;
    } const booleans[] = {
        {value(), false},
        {value(true), true},
        {value(false), false},
        {value(0), false},
        {value(-1), true},
        {value(0.0), false},
        {value(std::nan("")), true},
        {value(""), false},
        {value("0"), false},
        {value("00"), true},
        {value("false"), true},
        {value("0.0"), true},
        {value(" 0"), true},
        {value("", 0u), false},
        {value("a", 1u), true},
        {value(arr({})), false},
        {value(arr({0})), true},
        {value(json::object()), false},
        {value(obj({{"a", 0}})), true},
    };
    for (auto const& c : booleans)
        EXPECT_EQ(c.v.to_boolean(), c.expected) << c.v.type_name();
}

} // namespace value_test_cases
