// The storage of values: handles of every kind copied, moved and swapped into one another, objects
// growing past each step of their member store, and whole-text decoding of records that repeat their
// keys (the decoder reuses the key order it found for the record before).

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/encode.hpp"
#include "json/json_decoder.hpp"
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

} // namespace value_storage_test_cases
