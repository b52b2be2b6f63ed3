/*
 * Checks the exact text that streaming a json value or object into an ostream gives, both bare and
 * after the length, item, binary and indent settings. Small helpers build objects and print a
 * value either with one fixed set of settings or with none, and the tests compare the result with
 * a whole string or search it for parts. Settings stay on the stream once streamed in and apply to
 * the values that follow, so tests that need other settings make a new stream.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "json/print.hpp"
#include "json/value.hpp"

using json::value;

namespace {

// Members are assigned through operator[], so a key listed twice keeps its last value. Because the
// pair's second type is value, numbers, strings and nested obj() calls can be mixed in one list.
json::object obj(std::initializer_list<std::pair<char const*, value>> members) {
    json::object o;
    for (auto const& [k, v] : members)
        o[json::string(k)] = v;
    return o;
}

// The settings the RPC layer's log lines use.
std::string log_text(value const& v) {
    std::ostringstream os;
    os << json::max_length(128) << json::max_items(3) << json::binary_text("BINARY") << json::indent("  ")
       << v;
    return os.str();
}

std::string plain(value const& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

} // namespace

TEST(JsonPrinter, CutsLongStringsAndKeys) {
    std::string const s128(128, 'a');
    EXPECT_EQ(log_text(value(s128)), "\"" + s128 + "\"");
    // The input is 130 bytes against a limit of 128, so "bc" is dropped. The ++ stands after the
    // closing quote, which keeps it apart from a string that really ends in plus signs.
    EXPECT_EQ(log_text(value(s128 + "bc")), "\"" + s128 + "\"++");

    std::ostringstream os;
    // One max_length(3) covers all three values. "abc" is exactly at the limit and gets no ++,
    // while the object key is cut like a string, with its ++ before the colon.
    os << json::max_length(3) << value("abcdef") << ' ' << value("abc") << ' ' << value(obj({{"abcdef", 1}}));
    EXPECT_EQ(os.str(), R"("abc"++ "abc" {"abc"++:1})");

    // The cut counts bytes and escapes what is kept.
    std::ostringstream esc;
    // The limit of 2 keeps the newline and the quote, which print as four characters once escaped.
    // Counting after escaping would keep only \n.
    esc << json::max_length(2) << value("\n\"xyz");
    EXPECT_EQ(esc.str(), R"("\n\""++)");
}

TEST(JsonPrinter, ArraysShowAtMostMaxItems) {
    json::array five{value(1), value(2), value(3), value(4), value(5)};
    EXPECT_EQ(log_text(value(five)), "[1,2,3,...]");
    EXPECT_EQ(log_text(value(json::array{value(1), value(2), value(3)})), "[1,2,3]");
    EXPECT_EQ(plain(value(five)), "[1,2,3,4,5]");

    std::ostringstream two;
    // The dots appear only when an item was left out: three items against a limit of 2 show them,
    // two items do not.
    two << json::max_items(2) << value(json::array{value(1), value(2), value(3)}) << ' '
        << value(json::array{value(1), value(2)});
    EXPECT_EQ(two.str(), "[1,2,...] [1,2]");
}

TEST(JsonPrinter, BinaryTextAndDefaults) {
    // The three bytes of "Man" are TWFu in base64, the default form. binary_text replaces the
    // quotes as well as the content.
    value bin("Man", 3u);
    EXPECT_EQ(log_text(bin), "BINARY");
    EXPECT_EQ(plain(bin), "\"TWFu\"");
    EXPECT_EQ(plain(value(0.1)), "0.1");
    EXPECT_EQ(plain(value(2.0)), "2");
    // Stream number settings do not apply.
    std::ostringstream os;
    // If the printer used the stream's own number formatting, these settings would give +1.2 and
    // +7.
    os.precision(2);
    os << std::showpos << value(1.2345) << ' ' << value(7);
    EXPECT_EQ(os.str(), "1.2345 7");
}

TEST(JsonPrinter, Layout) {
    value const nested(
        obj({{"a", value(json::array{value(1), value(obj({{"b", 1}, {"c", 2}}))})}, {"d", 2}}));
    std::ostringstream os;
    os << json::indent("  ") << nested;
    EXPECT_EQ(os.str(), "{\n"
                        "  \"a\": [\n"
                        "    1,\n"
                        "    {\n"
                        "      \"b\": 1,\n"
                        "      \"c\": 2\n"
                        "    }\n"
                        "  ],\n"
                        "  \"d\": 2\n"
                        "}");

    // One scalar member: one line, even with an indent; the object operator always indents.
    std::ostringstream one;
    one << json::indent("  ") << value(obj({{"a", 1}}));
    EXPECT_EQ(one.str(), R"({"a":1})");
    std::ostringstream op;
    op << json::indent("  ") << obj({{"a", 1}});
    EXPECT_EQ(op.str(), "{\n  \"a\": 1\n}");

    // Without an indent the indented form is one line.
    EXPECT_EQ(plain(nested), R"({"a":[1,{"b":1,"c":2}],"d":2})");

    // max_items on members with non-simple values.
    value const inner(obj({{"x", 1}, {"y", 2}}));
    // Only members with non-simple values use up the limit of 1. Here p takes it, q and r are left
    // out, and the scalar s still prints after them. Inside p, both x and y show for the same
    // reason. The dots come last, not at the place of the gap.
    value const three(obj({{"p", inner}, {"q", inner}, {"r", inner}, {"s", 1}}));
    std::ostringstream lim;
    lim << json::max_items(1) << three;
    EXPECT_EQ(lim.str(), R"({"p":{"x":1,"y":2},"s":1,...})");
    std::ostringstream lim_indented;
    lim_indented << json::max_items(1) << json::indent(" ") << three;
    EXPECT_EQ(lim_indented.str(), "{\n \"p\": {\n  \"x\": 1,\n  \"y\": 2\n },\n \"s\": 1,\n ...\n}");
}

TEST(JsonPrinter, SecretsAreMaskedAtAnyDepth) {
    value const account(obj({
        {"Password", "hunter2"},
        {"user", obj({{"password", "p1"}, {"name", "ann"}, {"clientSecret", "s1"}})},
        {"keys", json::array{value(obj({{"RSAKey", value("k1", 2u)}, {"id", 1}}))}},
        {"pin_secret", 1234},
        {"hasPassword", true},
        {"oldPassword", value()},
    }));
    std::string const out = log_text(account);
    // azE= is the base64 form of the bytes "k1", so this also catches a binary secret printed in
    // its default form.
    for (char const* secret : {"hunter2", "p1", "s1", "azE=", "1234"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
    EXPECT_NE(out.find("\"Password\": <STRING>"), std::string::npos) << out;
    EXPECT_NE(out.find("\"password\": <STRING>"), std::string::npos) << out;
    EXPECT_NE(out.find("\"clientSecret\": <STRING>"), std::string::npos) << out;
    EXPECT_NE(out.find("\"RSAKey\": <BINARY>"), std::string::npos) << out;
    EXPECT_NE(out.find("\"pin_secret\": <INTEGER>"), std::string::npos) << out;
    // A boolean or null under a password-like key prints as it is; strings, numbers and binaries
    // are replaced by the name of their kind.
    EXPECT_NE(out.find("\"hasPassword\": true"), std::string::npos) << out;
    EXPECT_NE(out.find("\"oldPassword\": null"), std::string::npos) << out;
    EXPECT_NE(out.find("\"name\": \"ann\""), std::string::npos) << out;

    // Credentials among the headers of a call that came over HTTP.
    std::string const headers =
        log_text(value(obj({{"HTTP-Headers", obj({{"Authorization", "Basic c2VjcmV0"},
                                                  {"Proxy-Authorization", "Basic cHJveHk="},
                                                  {"Cookie", "sid=42"},
                                                  {"Host", "localhost"}})}})));
    for (char const* secret : {"c2VjcmV0", "cHJveHk=", "sid=42"})
        EXPECT_EQ(headers.find(secret), std::string::npos) << secret << " in " << headers;
    EXPECT_NE(headers.find("\"Host\": \"localhost\""), std::string::npos) << headers;

    // The sign-in confirmation code, but not an error reply's code.
    std::string const login = log_text(value(obj({{"Email", "a@b.test"}, {"Code", "829104"}})));
    EXPECT_EQ(login.find("829104"), std::string::npos) << login;
    EXPECT_EQ(plain(value(obj({{"code", 7}, {"error", "connection closed"}}))),
              R"({"code":7,"error":"connection closed"})");

    // The one-line form masks too.
    EXPECT_EQ(plain(value(obj({{"secret", "x"}}))), R"({"secret":<STRING>})");
}
