// Describing pullers for log lines: what is there is shown, nothing is taken.

#include "json/describe.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "json/print.hpp"
#include "json/pushpull.hpp"

namespace {

// Takes a value_puller so that tests can pass string, binary, array and object pullers directly
// through implicit conversion.
std::string text(json::value_puller const& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// The setting goes into the stream before the value, since it affects only what is printed after
// it.
template <class Setting> std::string text(json::value_puller const& v, Setting s) {
    std::ostringstream os;
    os << s << v;
    return os.str();
}

// Leaves out the end marker, so a description cannot tell whether more pieces will follow.
json::string_puller open_text(std::initializer_list<char const*> pieces) {
    json::string_puller p;
    for (char const* s : pieces)
        p.push_back(json::string(s));
    return p;
}

json::string_puller ended_text(std::initializer_list<char const*> pieces) {
    json::string_puller p = open_text(pieces);
    p.push_back(boost::none);
    return p;
}

TEST(PullerDescribe, Scalars) {
    EXPECT_EQ(text(json::value_puller()), "null");
    EXPECT_EQ(text(json::value_puller(true)), "true");
    EXPECT_EQ(text(json::value_puller(-42)), "-42");
    EXPECT_EQ(text(json::value_puller(1.5)), "1.5");
}

// Here ++ means that the text shown may not be all of it: another piece is buffered, the end has
// not been pushed, or max_length cut the piece. Only a single ended piece within the limit prints
// without it. A puller with nothing buffered and no end prints the placeholder.
TEST(PullerDescribe, TextShowsItsFirstBufferedPiece) {
    EXPECT_EQ(text(ended_text({"ab"})), "\"ab\"");
    EXPECT_EQ(text(ended_text({"ab", "cd"})), "\"ab\"++");
    EXPECT_EQ(text(open_text({"ab"})), "\"ab\"++");
    EXPECT_EQ(text(ended_text({"a\"\n"})), "\"a\\\"\\n\"");
    EXPECT_EQ(text(ended_text({"abcdef"}), json::max_length(3)), "\"abc\"++");
    EXPECT_EQ(text(ended_text({"abc"}), json::max_length(3)), "\"abc\"");
    EXPECT_EQ(text(json::value_puller(json::string_puller())), "<STRING>");
}

TEST(PullerDescribe, BytesAreAPlaceholder) {
    json::binary_puller b(json::binary("xyz", 3));
    EXPECT_EQ(text(b), "<BINARY>");
}

TEST(PullerDescribe, SourcesPrintTheirPlaceholder) {
    json::string_puller p;
    // If describing called the handler, "never" would show up in the text instead of the
    // placeholder.
    p.set_handler([]() -> boost::optional<json::string> { return json::string("never"); });
    EXPECT_EQ(text(p), "<STRING>");
}

TEST(PullerDescribe, DescribingTakesNothing) {
    // The counter is shared with the handler, which keeps its own pointer to it, so the test can
    // see afterwards whether any description ran the handler.
    auto calls = std::make_shared<int>(0);
    json::array_puller a;
    a.push_back(json::value(1));
    json::string_puller s;
    s.set_handler([calls]() -> boost::optional<json::string> {
        ++*calls;
        return boost::none;
    });
    a.push_back(json::value_puller(s));
    // Describing twice must give the same text, which would fail if the first call had taken the
    // buffered 1. The dots are there because the end of the array was never pushed.
    EXPECT_EQ(text(a), "[1,<STRING>,...]");
    EXPECT_EQ(text(a), "[1,<STRING>,...]");
    EXPECT_EQ(*calls, 0);
    EXPECT_FALSE(a.is_final());
    EXPECT_EQ(a()->to_value(), json::value(1)); // the pieces are all still there
}

TEST(PullerDescribe, BridgedPullerIsDescribedWithoutWaiting) {
    json::string_pusher pusher;
    // The push comes later on this same thread, so a description that waited for data would hang
    // the test rather than fail it.
    json::string_puller p = json::to_puller(pusher);
    EXPECT_EQ(text(p), "<STRING>"); // an open bridge with nothing queued would block a pull
    pusher(json::string("later"));
    pusher();
    EXPECT_EQ(p()->str(), "later");
}

TEST(PullerDescribe, PullerOverAnExistingArrayShowsWhatIsLeft) {
    json::array const a{json::value(1), json::value("x"), json::value(true)};
    // The contents of an existing array are all known, so no dots appear although no end was
    // pushed. Each pull moves the start forward by one, and after the third the text is [] and not
    // the <ARRAY> placeholder.
    json::array_puller p(a);
    EXPECT_EQ(text(p), "[1,\"x\",true]");
    p();
    EXPECT_EQ(text(p), "[\"x\",true]");
    p();
    p();
    EXPECT_EQ(text(p), "[]");
    EXPECT_EQ(text(p, json::max_items(2)), "[]");
}

TEST(PullerDescribe, PullerOverAnExistingArrayHonoursTheItemLimit) {
    json::array const a{json::value(1), json::value(2), json::value(3), json::value(4)};
    EXPECT_EQ(text(json::array_puller(a), json::max_items(2)), "[1,2,...]");
}

TEST(PullerDescribe, PullerOverAnExistingObjectShowsWhatIsLeft) {
    json::object o;
    // b is inserted before a, yet a prints first: members come in key order. The pull below
    // follows the same order, takes a and leaves b.
    o[json::string("b")] = json::value(2);
    o[json::string("a")] = json::value(1);
    json::object_puller p(o);
    std::ostringstream os;
    os << json::indent("  ") << json::value_puller(p);
    EXPECT_EQ(os.str(), "{\n  \"a\": 1,\n  \"b\": 2\n}");
    p();
    EXPECT_EQ(text(p), "{\"b\":2}");
}

TEST(PullerDescribe, BufferedArrayLimitsAndIndents) {
    json::array_puller a;
    for (int i = 1; i <= 3; ++i)
        a.push_back(json::value(i));
    a.push_back(boost::none);
    EXPECT_EQ(text(a), "[1,2,3]");
    EXPECT_EQ(text(a, json::max_items(2)), "[1,2,...]");
    // Three items against a limit of 3 leave nothing out, and the end is known, so there are no
    // dots.
    EXPECT_EQ(text(a, json::max_items(3)), "[1,2,3]");
    EXPECT_EQ(text(a, json::indent("  ")), "[\n  1,\n  2,\n  3\n]");

    // An array with only its end pushed is known to be empty and prints []. Without the end
    // nothing is known about it, so it prints the placeholder.
    json::array_puller empty;
    empty.push_back(boost::none);
    EXPECT_EQ(text(empty), "[]");
    EXPECT_EQ(text(json::array_puller()), "<ARRAY>");
}

TEST(PullerDescribe, NestedBufferedContainersIndentStepByStep) {
    // The inner array gets no end marker, so its dots stand at its own depth, four spaces in. The
    // outer one is ended and shows none.
    json::array_puller inner;
    inner.push_back(json::value(1));
    json::array_puller outer;
    outer.push_back(json::value_puller(inner));
    outer.push_back(boost::none);
    std::ostringstream os;
    os << json::indent("  ") << json::value_puller(outer);
    EXPECT_EQ(os.str(), "[\n  [\n    1,\n    ...\n  ]\n]");
}

TEST(PullerDescribe, BufferedObjectMasksSecrets) {
    json::object_puller o;
    o.push_back(json::string("user"), json::value_puller("ann"));
    o.push_back(json::string("Password"), json::value_puller("hunter2"));
    o.push_back(json::string("accountSecret"), json::value_puller(1234));
    // Masking goes by the key and keeps the kind of the value, for text and numbers alike. The
    // closing dots only say that the object has not ended; they go away once boost::none is
    // pushed.
    EXPECT_EQ(text(o), "{\"user\":\"ann\",\"Password\":<STRING>,\"accountSecret\":<INTEGER>,...}");
    o.push_back(boost::none);
    std::ostringstream os;
    os << json::indent("  ") << json::value_puller(o);
    EXPECT_EQ(os.str(),
              "{\n  \"user\": \"ann\",\n  \"Password\": <STRING>,\n  \"accountSecret\": <INTEGER>\n}");
    EXPECT_EQ(text(json::object_puller()), "<OBJECT>");
}

// Buffered streams at their limits, each against the text it must print.
TEST(PullerDescribe, BufferedStreamsAtTheirLimits) {
    // Of the 300 characters 128 are shown. The stream has ended, so the ++ here comes from the cut
    // alone.
    std::string const long_text(300, 'q');
    json::string_puller one_long;
    one_long.push_back(json::string(long_text));
    one_long.push_back(boost::none);
    EXPECT_EQ(text(one_long, json::max_length(128)), "\"" + long_text.substr(0, 128) + "\"++");

    json::array_puller ten;
    for (int i = 1; i <= 10; ++i)
        ten.push_back(json::value(i));
    ten.push_back(boost::none);
    EXPECT_EQ(text(ten, json::max_items(3)), "[1,2,3,...]");
    EXPECT_EQ(text(ten, json::max_items(1)), "[1,...]");

    json::array_puller three;
    for (int i = 1; i <= 3; ++i)
        three.push_back(json::value(i));
    // All three items are shown, but the array is still open, so the dots stay until the end is
    // pushed. They can therefore mean hidden items or items yet to come.
    EXPECT_EQ(text(three), "[1,2,3,...]");
    three.push_back(boost::none);
    EXPECT_EQ(text(three), "[1,2,3]");

    json::object_puller ended_object;
    ended_object.push_back(boost::none);
    EXPECT_EQ(text(ended_object), "{}");
    json::object_puller open_object;
    open_object.push_back(json::string("k"), json::value_puller(1));
    EXPECT_EQ(text(open_object), "{\"k\":1,...}");
}

// Keys of a stream follow max_length too: "longkey" keeps its first four bytes, with the ++
// between the closing quote and the colon.
TEST(PullerDescribe, ObjectKeysAreCutLikeStrings) {
    json::object_puller o;
    o.push_back(json::string("longkey"), json::value_puller(1));
    o.push_back(boost::none);
    EXPECT_EQ(text(o, json::max_length(4)), "{\"long\"++:1}");
}

} // namespace
