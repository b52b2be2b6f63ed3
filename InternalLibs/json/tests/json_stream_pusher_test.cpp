// Value pushers, their converting views and the streaming base64 coders.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_stream_test_util.hpp"
#include "json/encode.hpp"
#include "json/errors.hpp"
#include "json/pusher.hpp"

namespace json_stream_pusher_test_cases {

using json_stream_test::log_capture;

namespace {

// Overloads for text and bytes let the recorder template turn either kind of piece into a
// std::string.
std::string str(json::string const& s) {
    return std::string(s.data(), s.size());
}
std::string str(json::binary const& b) {
    return b.str();
}

// Records what a value handler receives; "|" marks the end of the stream.
template <class T> struct recorder {
    // The vector is shared between copies of the recorder, so a test can pass a copy as the
    // handler and read through its own object what that copy received.
    std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
    void operator()(boost::optional<T> const& p) const { seen->push_back(p ? str(*p) : "|"); }
};

} // namespace

TEST(JsonStreamPusher, TextWithoutHandlersAssemblesAndFinalHandlerRunsAtEnd) {
    json::string_pusher p;
    p(json::string("ab"));
    p(std::string("cd"));
    std::string got;
    // The stream is still open, so installing the handler runs nothing; it is called with the
    // assembled "abcd" when p() ends the stream.
    p.set_final_handler([&](json::string const& s) { got = str(s); });
    EXPECT_EQ(got, "");
    p();
    EXPECT_EQ(got, "abcd");
    EXPECT_EQ(str(p.final_value()), "abcd");
    EXPECT_TRUE(p.is_complete());

    // A final handler installed on a complete stream runs before its installation returns.
    json::string_pusher q(json::string("xyz"));
    std::string got2;
    q.set_final_handler([&](json::string const& s) { got2 = str(s); });
    EXPECT_EQ(got2, "xyz");
}

TEST(JsonStreamPusher, ValueHandlerReplaysThenStreamsThenFinalValueIsEmpty) {
    json::string_pusher p;
    p(json::string("a"));
    p(json::string("b"));
    p(json::string("c"));
    recorder<json::string> r;
    // Installation replays the three buffered pieces with their boundaries intact. Later pieces
    // follow the same way, and the end arrives as an empty optional.
    p.set_value_handler(r);
    EXPECT_EQ(*r.seen, (std::vector<std::string>{"a", "b", "c"}));
    p(json::string("d"));
    p();
    EXPECT_EQ(*r.seen, (std::vector<std::string>{"a", "b", "c", "d", "|"}));
    // The value handler has taken all the pieces, so nothing remains to assemble and the final
    // value is empty although the stream carried "abcd".
    EXPECT_EQ(str(p.final_value()), "");
}

TEST(JsonStreamPusher, AnnouncedSizesAreChecked) {
    {
        log_capture log;
        json::string_pusher p(boost::optional<std::size_t>(5));
        p(json::string("abc"));
        // Ending too early is tolerated: it is logged, the final size is corrected from 5 to 3,
        // and the stream counts as complete.
        p();
        EXPECT_TRUE(log.contains("] short stream (3 < 5)")) << log.text();
        EXPECT_EQ(*p.final_size(), 3u);
        EXPECT_TRUE(p.is_complete());
    }
    json::string_pusher q(boost::optional<std::size_t>(2));
    // Going over the announced size is refused at once, unlike ending short of it.
    EXPECT_THROW(q(json::string("abc")), applog::assertion_failure);
    q(json::string("ab"));
    q();
    EXPECT_EQ(str(q.final_value()), "ab"); // the refused piece was not buffered

    json::binary_pusher b;
    b.set_final_size(4);
    // Repeating the same size is harmless; a different one is a contract error.
    b.set_final_size(4);
    EXPECT_THROW(b.set_final_size(5), applog::assertion_failure);
    json::binary_pusher c;
    c(json::binary("abc", 3));
    // Three bytes have already arrived, so a final size of 2 is impossible.
    EXPECT_THROW(c.set_final_size(2), applog::assertion_failure);
    c();
    // After the end, neither a second end nor another piece is accepted.
    EXPECT_THROW(c(), applog::assertion_failure);
    EXPECT_THROW(c(json::binary("x", 1)), applog::assertion_failure);
}

TEST(JsonStreamPusher, EmptyRunEndsTheStream) {
    json::array_pusher a;
    std::vector<json::value_pusher> none;
    // A run with equal iterators means the same as a(): it ends the array, here with no elements.
    a(stdx::forward_iterator<json::value_pusher>(none.begin()),
      stdx::forward_iterator<json::value_pusher>(none.end()));
    EXPECT_TRUE(a.is_complete());
    EXPECT_TRUE(a.final_value().empty());
}

TEST(JsonStreamPusher, ArrayValueHandlerWaitsForIncompleteElement) {
    json::array_pusher a;
    std::vector<std::string> seen;
    // An open text is recorded by its type alone, because its value cannot be assembled when the
    // handler first sees it.
    a.set_value_handler([&](boost::optional<json::value_pusher> const& v) {
        if (!v)
            seen.push_back("|");
        else if (v->is_type<json::string_pusher>())
            seen.push_back("text");
        else
            seen.push_back(json::encode_json(v->to_value()).str());
    });
    json::string_pusher child;
    a(json::value_pusher(1));
    a(json::value_pusher(child));
    // The open child is handed over as soon as it is pushed, but 3 is held back until the child
    // completes. A consumer thus finishes one element before it sees the next.
    a(json::value_pusher(3));
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "text"}));
    // The end queues behind the open child too, so neither the handler nor is_complete() reports
    // it yet.
    a();
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "text"}));
    EXPECT_FALSE(a.is_complete());
    child(json::string("x"));
    // Completing the child releases what waited behind it, in order: first 3, then the end.
    child();
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "text", "3", "|"}));
    EXPECT_TRUE(a.is_complete());
}

TEST(JsonStreamPusher, ArrayWithoutHandlerEndedWhileElementOpen) {
    json::array_pusher a;
    json::string_pusher child;
    a(json::value_pusher(1));
    a(json::value_pusher(child));
    a(json::value_pusher(3));
    a();
    EXPECT_FALSE(a.is_complete());
    // The array was ended but one element is still open, so there is no whole value to give and
    // the call asserts.
    EXPECT_THROW(a.final_value(), applog::assertion_failure);
    std::string got;
    // The handler is kept until the last open element completes. Ending the child, not the array,
    // is what triggers it.
    a.set_final_handler([&](json::array const& v) { got = json::encode_json(json::value(v)).str(); });
    EXPECT_EQ(got, "");
    child(json::string("x"));
    child();
    EXPECT_EQ(got, "[1,\"x\",3]");
}

TEST(JsonStreamPusher, RangeHandlerRunsStopAtIncompleteElement) {
    json::array_pusher a;
    json::string_pusher child;
    a(json::value_pusher(1));
    a(json::value_pusher(child));
    a(json::value_pusher(3));
    std::vector<std::size_t> runs;
    // At installation the buffered elements form a run up to and including the open child, hence a
    // length of 2. Completing the child releases 3 as a run of 1, and ending the array gives an
    // empty run as the end mark.
    a.set_range_handler(
        [&](stdx::forward_iterator<json::value_pusher> f, stdx::forward_iterator<json::value_pusher> l) {
            std::size_t n = 0;
            for (; !(f == l); ++f)
                ++n;
            runs.push_back(n);
        });
    EXPECT_EQ(runs, (std::vector<std::size_t>{2}));
    child();
    EXPECT_EQ(runs, (std::vector<std::size_t>{2, 1}));
    a();
    EXPECT_EQ(runs, (std::vector<std::size_t>{2, 1, 0}));
}

TEST(JsonStreamPusher, ObjectFinalValueOrderAndDuplicates) {
    json::object_pusher o;
    json::object inner;
    inner["z"] = json::value(1);
    inner["a"] = json::value(2);
    o.push(json::string("b"), json::value(1));
    o.push(json::string("a"), json::value(inner));
    // This repeats the key "b"; the later value, 2, is the one kept.
    o.push(json::string("b"), json::value(2));
    o();
    auto reverse = json::key_ordering([](json::string const& x, json::string const& y) { return y < x; });
    // The given ordering applies to the outer object alone: its keys come out as b, a, while the
    // inner object keeps its own order of a, z.
    json::object const& v = o.final_value(reverse);
    EXPECT_EQ(json::encode_json(json::value(v)).str(), "{\"b\":2,\"a\":{\"a\":2,\"z\":1}}");
}

TEST(JsonStreamPusher, ParentHandlersRunNewestFirst) {
    json::string_pusher p;
    std::string order;
    p.set_parent_handler([&] { order += "A"; });
    // Several parent handlers may be installed, and the end runs them in reverse order of
    // installation. Once the stream is complete, another one is refused.
    p.set_parent_handler([&] { order += "B"; });
    p();
    EXPECT_EQ(order, "BA");
    EXPECT_THROW(p.set_parent_handler([] {}), applog::assertion_failure);
}

TEST(JsonStreamPusher, HandlerExceptions) {
    log_capture log;
    json::string_pusher p;
    std::string parents;
    p.set_parent_handler([&] { parents += "P"; });
    p.set_final_handler([](json::string const&) { throw std::runtime_error("boom"); });
    // The exception from the final handler is logged and reaches the caller that ended the stream,
    // and the parent handler still runs, so a parent is told of the end in spite of the failure.
    EXPECT_THROW(p(), std::runtime_error);
    EXPECT_TRUE(log.contains("pusher[json::string] exception during final: boom")) << log.text();
    EXPECT_EQ(parents, "P");

    // A value handler that throws on a piece is dropped; the piece stays for the next handler.
    json::string_pusher q;
    q.set_value_handler([](boost::optional<json::string> const&) { throw std::runtime_error("no"); });
    EXPECT_THROW(q(json::string("keep")), std::runtime_error);
    recorder<json::string> r;
    q.set_value_handler(r);
    EXPECT_EQ(*r.seen, (std::vector<std::string>{"keep"}));
    // The recorder is still installed because it did not throw, so a second value handler is
    // refused.
    EXPECT_THROW(q.set_value_handler(r), applog::assertion_failure);
    q();
}

TEST(JsonStreamPusher, DestructionLogs) {
    log_capture log;
    { json::string_pusher unused; }
    EXPECT_TRUE(log.contains("INFO: pusher[json::string] not used")) << log.text();
    {
        json::binary_pusher open;
        open(json::binary("x", 1));
    }
    EXPECT_TRUE(log.contains("WARNING: pusher[json::binary] destructed before complete")) << log.text();
    // Taken as a baseline, since the log already holds the two messages above; a properly ended
    // pusher must add nothing to it.
    std::string const before = log.text();
    {
        json::array_pusher done;
        done();
    }
    EXPECT_EQ(log.text(), before);
}

TEST(JsonStreamPusher, FromValueAndViews) {
    json::value_pusher n{json::value()};
    EXPECT_TRUE(n.is_null());
    EXPECT_EQ(json::value_pusher(json::value(3)).get_real(), 3.0);
    // A text value turns into a string pusher that is already complete, with its size known from
    // the value.
    json::value_pusher s{json::value("hello")};
    ASSERT_TRUE(s.is_type<json::string_pusher>());
    EXPECT_EQ(*s.get_string_pusher().final_size(), 5u);
    EXPECT_TRUE(s.is_complete());
    json::array arr;
    arr.push_back(json::value(1));
    arr.push_back(json::value("a"));
    arr.push_back(json::value(json::array()));
    json::value_pusher a{json::value(arr)};
    EXPECT_EQ(*a.get_array_pusher().final_size(), 3u);
    EXPECT_EQ(*json::value_pusher(json::value(json::object())).get_object_pusher().final_size(), 0u);
    // Reading back gives an equal array, with the text and the nested empty array included.
    EXPECT_EQ(a.to_value(), json::value(arr));

    json::value_pusher b{json::binary_pusher()};
    // Text and bytes are different kinds, so crossing between them without naming a conversion
    // throws, in either direction.
    EXPECT_THROW(b.get_string_pusher(json::text_conversion::none), boost::bad_get);
    EXPECT_THROW(s.get_binary_pusher(json::text_conversion::none), boost::bad_get);
    // When the held stream already is text, the conversion argument has no effect and the same
    // stream is returned.
    EXPECT_TRUE(s.get_string_pusher(json::text_conversion::base64).shares_with(s.get_string_pusher()));
}

TEST(JsonStreamPusher, RawViews) {
    json::binary_pusher target;
    json::value_pusher held(target);
    // Text written to the view arrives in the byte target unchanged, and ending the view ends the
    // target, which lets final_value() succeed.
    json::string_pusher view = held.get_string_pusher(json::text_conversion::raw);
    view(json::string("h\xC3\xA9"));
    view();
    EXPECT_EQ(target.final_value().str(), "h\xC3\xA9");

    json::string_pusher text;
    json::binary_pusher bview = json::value_pusher(text).get_binary_pusher(json::text_conversion::raw);
    // The explicit length of 3 keeps the zero byte in the middle, which must survive the way into
    // the text.
    bview(json::binary("a\0b", 3));
    bview();
    EXPECT_EQ(str(text.final_value()), std::string("a\0b", 3));
}

TEST(JsonStreamPusher, Base64EncoderViewIndependentOfBreaks) {
    std::string bytes;
    // The multiplication spreads the bytes over the range of a char, including values with the
    // high bit set.
    for (int i = 0; i < 50; ++i)
        bytes.push_back(static_cast<char>(i * 37 + 5));
    std::string whole;
    // The two cuts split the 50 bytes into three pieces, some of them empty, so groups of three
    // get broken at different places.
    for (std::size_t cut1 = 0; cut1 <= bytes.size(); cut1 += 7) {
        for (std::size_t cut2 = cut1; cut2 <= bytes.size(); cut2 += 3) {
            json::string_pusher text;
            recorder<json::string> r;
            text.set_value_handler(r);
            json::binary_pusher view =
                json::value_pusher(text).get_binary_pusher(json::text_conversion::base64);
            view(json::binary(bytes.data(), cut1));
            view(json::binary(bytes.data() + cut1, cut2 - cut1));
            view(json::binary(bytes.data() + cut2, bytes.size() - cut2));
            view();
            std::string joined;
            ASSERT_EQ(r.seen->back(), "|");
            // The last entry is the end mark and is left out of the joined text.
            for (std::size_t i = 0; i + 1 < r.seen->size(); ++i)
                joined += (*r.seen)[i];
            // The first pair of cuts supplies the reference, so this loop proves that results
            // agree with each other, not that the coding itself is right.
            if (whole.empty()) whole = joined;
            EXPECT_EQ(joined, whole);
        }
    }
    // 50 bytes make 16 full groups and 2 bytes over, which is 17 groups of four characters.
    EXPECT_EQ(whole.size(), 4u * 17);

    // Three one-byte pieces: two empty pieces, then the four characters; the end only ends.
    json::string_pusher text;
    recorder<json::string> r;
    text.set_value_handler(r);
    json::binary_pusher view = json::value_pusher(text).get_binary_pusher(json::text_conversion::base64);
    view(json::binary("M", 1));
    view(json::binary("a", 1));
    view(json::binary("n", 1));
    view();
    EXPECT_EQ(*r.seen, (std::vector<std::string>{"", "", "TWFu", "|"}));

    json::string_pusher two;
    recorder<json::string> r2;
    two.set_value_handler(r2);
    json::binary_pusher v2 = json::value_pusher(two).get_binary_pusher(json::text_conversion::base64);
    // Two bytes do not fill a group, so the piece gives an empty text; ending the view flushes
    // them with padding before the end is passed on.
    v2(json::binary("Ma", 2));
    v2();
    EXPECT_EQ(*r2.seen, (std::vector<std::string>{"", "TWE=", "|"}));
}

TEST(JsonStreamPusher, Base64DecoderView) {
    struct piece_case {
        std::vector<std::string> pieces;
        std::string bytes;
    };
    // Groups may be split across pieces and padding may be left out. A padded group need not be
    // the last one: "TWE=TWFu" decodes to "Ma" and then "Man".
    std::vector<piece_case> ok = {
        {{"T", "WF", "u"}, "Man"},
        {{"TWE"}, "Ma"},
        {{"TQ"}, "M"},
        {{"TWE=TWFu"}, "MaMan"},
        {{"TQ= "}, "M"}, // the fourth place after a pad in the third is not examined
        {{}, ""},
    };
    for (auto const& c : ok) {
        json::binary_pusher target;
        json::string_pusher view =
            json::value_pusher(target).get_string_pusher(json::text_conversion::base64);
        for (auto const& p : c.pieces)
            view(json::string(p));
        view();
        EXPECT_EQ(target.final_value().str(), c.bytes);
    }
    {
        json::binary_pusher target;
        recorder<json::binary> r;
        target.set_value_handler(r);
        json::string_pusher view =
            json::value_pusher(target).get_string_pusher(json::text_conversion::base64);
        // One output piece per input piece: after "T" and "WF" there are three characters, still
        // short of a group, so both give empty pieces and "u" releases all three bytes.
        view(json::string("T"));
        view(json::string("WF"));
        view(json::string("u"));
        view();
        EXPECT_EQ(*r.seen, (std::vector<std::string>{"", "", "Man", "|"}));
    }
    log_capture log;
    // Whitespace is not skipped, and a pad may not stand in the first or second place of a group.
    // Each of these is a full group, so the error comes from the push and not from the end.
    for (std::string bad : {"TW u", "=QQQ", "T=QQ", "TW\nu"}) {
        json::binary_pusher target;
        json::string_pusher view =
            json::value_pusher(target).get_string_pusher(json::text_conversion::base64);
        try {
            view(json::string(bad));
            FAIL() << bad;
        } catch (json::invalid_base64 const& e) {
            EXPECT_STREQ(e.what(), "invalid base64 character");
        }
    }
    json::binary_pusher target;
    json::string_pusher view = json::value_pusher(target).get_string_pusher(json::text_conversion::base64);
    view(json::string("TWFuT"));
    try {
        // "TWFu" decodes during the push and the lone "T" is kept. Only at the end is it certain
        // that no more characters follow, hence an error about the string rather than about a
        // character.
        view();
        FAIL();
    } catch (json::invalid_base64 const& e) {
        EXPECT_STREQ(e.what(), "invalid base64 string");
    }
    // The failed end is not passed on, so the target does not take the truncated data for a
    // finished stream.
    EXPECT_FALSE(target.is_complete());
}

// Elements pushed as complete values are kept as values until a handler asks for pieces: a handler
// installed later still receives every element, in the order pushed, also around an open element.
TEST(JsonStreamPusher, CompleteElementsReachLateHandlersInOrder) {
    json::array_pusher a;
    json::string_pusher child;
    a.push(json::value(1));
    a.push(json::value("two"));
    a(json::value_pusher(child));
    a.push(json::value(3));
    a();
    EXPECT_FALSE(a.is_complete()); // the scan stopped at the open text
    std::vector<std::string> seen;
    a.set_value_handler([&](boost::optional<json::value_pusher> const& v) {
        if (!v)
            seen.push_back("|");
        else if (v->is_complete())
            seen.push_back(json::encode_json(v->to_value()).str());
        else
            seen.push_back("open");
    });
    // The values pushed before the child arrive at installation, while 3 and the end wait behind
    // the child.
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "\"two\"", "open"}));
    child(json::string("x"));
    child();
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "\"two\"", "open", "3", "|"}));
    EXPECT_TRUE(a.is_complete());

    // Without any handler they make the assembled value; an object keeps the later of two equal keys.
    json::object_pusher o;
    o.push(json::string("b"), json::value(1));
    o.push(json::string("a"), json::value("x"));
    // This member comes in as a piece between pushed values, and it takes part in the assembled
    // object just like them.
    o(json::member_pusher(json::string("c"), json::value_pusher(json::value(2.5))));
    o.push(json::string("a"), json::value("y"));
    o();
    EXPECT_EQ(json::encode_json(json::value(o.final_value())).str(), "{\"a\":\"y\",\"b\":1,\"c\":2.5}");

    // A range handler receives them as one run; an announced size counts them.
    log_capture log;
    json::object_pusher r(std::size_t(2));
    r.push(json::string("k"), json::value(1));
    // The comma expression holds two pushes: "l" is the second member and fits the announced size,
    // "m" would be the third and throws. The keys seen below show that "m" was not kept.
    EXPECT_THROW((r.push(json::string("l"), json::value(2)), r.push(json::string("m"), json::value(3))),
                 applog::assertion_failure);
    std::vector<std::string> keys;
    r.set_range_handler([&](stdx::forward_iterator<json::member_pusher> first,
                            stdx::forward_iterator<json::member_pusher> last) {
        // The end is tested before the loop, because the loop advances first until it equals last.
        if (first == last) keys.push_back("|");
        for (; !(first == last); ++first)
            keys.push_back(str(first->first));
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"k", "l"}));
    r();
    EXPECT_EQ(keys, (std::vector<std::string>{"k", "l", "|"}));
}

// Complete values pushed after pieces sit between those pieces: assembly, a late value handler and a
// late range handler all see the elements in the order pushed.
TEST(JsonStreamPusher, CompleteValuesBetweenPiecesKeepTheirPlaces) {
    // Mixes the two ways of adding elements, operator() for pieces and push() for whole values,
    // around a text left open by the caller. The closing a() is therefore queued until that text
    // ends.
    auto fill = [](json::array_pusher& a, json::string_pusher& open) {
        a(json::value_pusher(json::value(1)));
        a.push(json::value("two"));
        a.push(json::value(3));
        a(json::value_pusher(open));
        a.push(json::value(4));
        a(json::value_pusher(json::value("five")));
        a.push(json::value(6));
        a();
    };
    // An open element is shown as "open", as its value cannot be read yet.
    auto text = [](json::value_pusher const& v) {
        return v.is_complete() ? json::encode_json(v.to_value()).str() : std::string("open");
    };

    json::array_pusher whole;
    json::string_pusher open1;
    fill(whole, open1);
    EXPECT_FALSE(whole.is_complete());
    open1(json::string("x"));
    // Ending the text is what completes the array, since its own end was already given in fill().
    open1();
    ASSERT_TRUE(whole.is_complete());
    EXPECT_EQ(json::encode_json(json::value(whole.final_value())).str(), "[1,\"two\",3,\"x\",4,\"five\",6]");

    json::array_pusher late;
    json::string_pusher open2;
    fill(late, open2);
    std::vector<std::string> seen;
    // The late handler gets the elements up to and including the open text, whichever way they
    // were added; the remaining three and the end follow when the text ends.
    late.set_value_handler(
        [&](boost::optional<json::value_pusher> const& v) { seen.push_back(v ? text(*v) : "|"); });
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "\"two\"", "3", "open"}));
    open2(json::string("y"));
    open2();
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "\"two\"", "3", "open", "4", "\"five\"", "6", "|"}));

    json::array_pusher ranged;
    json::string_pusher open3;
    fill(ranged, open3);
    std::vector<std::string> runs;
    ranged.set_range_handler([&](stdx::forward_iterator<json::value_pusher> first,
                                 stdx::forward_iterator<json::value_pusher> last) {
        std::string run;
        for (; !(first == last); ++first)
            run += text(*first) + " ";
        runs.push_back(run.empty() ? "|" : run);
    });
    // Pieces and whole values are joined into one run, which stops after the open text. Its
    // completion gives the rest as a second run, and the end follows as a separate empty run.
    EXPECT_EQ(runs, (std::vector<std::string>{"1 \"two\" 3 open "}));
    open3(json::string("z"));
    open3();
    EXPECT_EQ(runs, (std::vector<std::string>{"1 \"two\" 3 open ", "4 \"five\" 6 ", "|"}));

    // Equal keys on both sides of a piece: the later one holds.
    json::object_pusher o;
    o(json::member_pusher(json::string("a"), json::value_pusher(json::value(1))));
    o.push(json::string("a"), json::value(2));
    o(json::member_pusher(json::string("b"), json::value_pusher(json::value(3))));
    o.push(json::string("b"), json::value(4));
    // The key "a" is set to 1, 2 and 5 in turn and "b" to 3 and 4, with pieces and whole values
    // alternating. The last one pushed must win whichever way it came, so the result is 5 and 4.
    o(json::member_pusher(json::string("a"), json::value_pusher(json::value(5))));
    o();
    EXPECT_EQ(json::encode_json(json::value(o.final_value())).str(), "{\"a\":5,\"b\":4}");

    // Once a handler has been installed, values are handed on as they come.
    json::array_pusher streamed;
    std::vector<std::string> got;
    streamed.set_value_handler(
        [&](boost::optional<json::value_pusher> const& v) { got.push_back(v ? text(*v) : "|"); });
    streamed(json::value_pusher(json::value(1)));
    // A value given through push() reaches the handler as a value_pusher, just like the piece
    // before it.
    streamed.push(json::value(2));
    streamed();
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "|"}));
}

} // namespace json_stream_pusher_test_cases
