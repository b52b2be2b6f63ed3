// The bridge from a pusher on one thread to a puller on another.

#include "json/pushpull.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "applog/assert.hpp"

namespace {

// Stops at the empty result that marks the end, and lets an error from the puller pass to the
// caller. A pull on an open, empty stream waits, so a test that drains on the pushing thread must
// have ended the stream first.
std::vector<std::string> drain(json::string_puller p) {
    std::vector<std::string> out;
    while (auto piece = p())
        out.push_back(piece->str());
    return out;
}

// Takes the puller by reference so that a test can call this repeatedly on the same one and check
// that the error persists. FAIL() covers both a further piece and a plain end, and an exception of
// another type escapes and fails the test.
void expect_disappeared(json::string_puller& p) {
    try {
        p();
        FAIL() << "no error";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "pusher disappeared");
    }
}

TEST(Bridge, TwoThreadsDeliverQueuedPiecesInOrder) {
    constexpr int count = 2000;
    json::string_pusher pusher;
    json::string_puller puller = json::to_puller(pusher);
    std::vector<std::string> got;
    std::thread consumer([&] {
        while (auto piece = puller())
            got.push_back(piece->str());
    });
    // The lambda holds a copy of the pusher, yet its pieces reach the puller made from the
    // original: copies are handles to one stream. The test's own handle lives on, so the end comes
    // from the explicit empty push.
    std::thread producer([pusher]() mutable {
        for (int i = 0; i < count; ++i) {
            pusher(json::string(std::to_string(i)));
            // Pauses at 0, 97, 194 and so on up to 1940, so that the consumer can catch up and has
            // to wait, while between pauses pieces can queue up.
            if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        pusher();
    });
    // Both joins must come before got is read, because the consumer fills it without a lock.
    producer.join();
    consumer.join();
    ASSERT_EQ(got.size(), std::size_t(count));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(got[i], std::to_string(i));
}

TEST(Bridge, ProducerDroppedOnAnotherThreadEndsWithPusherDisappeared) {
    // The optional lets the test destroy the handle at a chosen moment instead of at the end of
    // the scope.
    std::optional<json::string_pusher> pusher(std::in_place);
    json::string_puller puller = json::to_puller(*pusher);
    std::vector<std::string> got;
    std::string error;
    std::thread consumer([&] {
        // The error has to be caught inside the thread, since an exception that leaves a thread
        // function ends the whole program. It is kept as text and compared after the joins.
        try {
            while (auto piece = puller())
                got.push_back(piece->str());
        } catch (std::runtime_error const& e) {
            error = e.what();
        }
    });
    std::thread producer([p = std::move(pusher)]() mutable {
        (*p)(json::string("one"));
        // Gives the consumer time to take the first piece and be waiting when the second one
        // arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (*p)(json::string("two"));
        p.reset(); // every handle gone before the end
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(error, "pusher disappeared");
    expect_disappeared(puller); // and on every later pull
    expect_disappeared(puller);
}

TEST(Bridge, PullOnAnOpenEmptyStreamWaitsForThePush) {
    json::string_pusher pusher;
    json::string_puller puller = json::to_puller(pusher);
    // Atomic because the test reads it while the consumer is still running; got needs no such
    // care, being read only after the join.
    std::atomic<bool> returned{false};
    std::string got;
    std::thread consumer([&] {
        got = puller()->str();
        returned = true;
    });
    // Leaves the consumer time to reach its pull. A slow start of that thread cannot make the next
    // check fail, because the flag is set only after a piece has arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    pusher(json::string("late"));
    consumer.join();
    EXPECT_EQ(got, "late");
    pusher();
}

TEST(Bridge, NestedArrayStreamsAcrossThreads) {
    json::array_pusher outer;
    json::array_puller puller = json::to_puller(outer);
    json::string_pusher inner;
    std::vector<std::string> got;
    std::thread consumer([&] {
        auto first = puller();
        // A failed ASSERT returns from this lambda only. The producer can still finish, because
        // pushing does not wait for a consumer, and so both joins return.
        ASSERT_TRUE(first && first->is_type<json::string_puller>());
        json::string_puller text = first->get<json::string_puller>();
        while (auto piece = text())
            got.push_back(piece->str());
        auto second = puller();
        ASSERT_TRUE(second && second->is_type<long long>());
        got.push_back(std::to_string(second->get<long long>()));
        EXPECT_FALSE(puller());
    });
    std::thread producer([&] {
        // The inner text is handed over while still empty, so the consumer gets its puller first
        // and then waits on it for each piece.
        outer(json::value_pusher(inner));
        for (char const* s : {"a", "b", "c"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            inner(json::string(s));
        }
        inner();
        outer(json::value_pusher(7));
        outer();
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "7"}));
}

TEST(Bridge, CompleteTextGivesOnePieceWithoutWaiting) {
    json::string_pusher pusher(json::string("whole"));
    json::string_puller puller = json::to_puller(pusher);
    // The size is the length of "whole", known without any announcement. No empty push follows
    // either: a pusher built from a value is already complete, so the drain ends by itself.
    EXPECT_EQ(*puller.final_size(), 5u);
    EXPECT_EQ(drain(puller), (std::vector<std::string>{"whole"}));
}

TEST(Bridge, PiecesPushedBeforeTheBridgeComeFirst) {
    json::string_pusher pusher;
    // Nothing is attached yet, so the pusher has to keep both pieces until the bridge takes them
    // over, ahead of "c".
    pusher(json::string("a"));
    pusher(json::string("b"));
    json::string_puller puller = json::to_puller(pusher);
    pusher(json::string("c"));
    pusher();
    EXPECT_EQ(drain(puller), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Bridge, TwoPiecesThenDropGiveDisappearedOnTheThirdPull) {
    std::optional<json::string_pusher> pusher(std::in_place);
    json::string_puller puller = json::to_puller(*pusher);
    (*pusher)(json::string("x"));
    (*pusher)(json::string("y"));
    // Drops the last handle without an end. The queued pieces outlive it and are delivered first;
    // the error takes the place where the end would have been.
    pusher.reset();
    EXPECT_EQ(puller()->str(), "x");
    EXPECT_EQ(puller()->str(), "y");
    expect_disappeared(puller);
    expect_disappeared(puller);
}

TEST(Bridge, EndThenDropIsAPlainEnd) {
    std::optional<json::binary_pusher> pusher(std::in_place);
    json::binary_puller puller = json::to_puller(*pusher);
    (*pusher)(json::binary("ab", 2));
    (*pusher)();
    // The end was pushed before the handle goes, so the drop must not turn into an error. The
    // second empty pull shows that the end can be asked for again.
    pusher.reset();
    EXPECT_EQ(puller()->str(), "ab");
    EXPECT_FALSE(puller());
    EXPECT_FALSE(puller());
}

TEST(Bridge, ConsumerDroppedMidStreamLeavesTheProducerUnharmed) {
    json::string_pusher pusher;
    {
        // The inner scope destroys the puller halfway through the stream. Later pushes then have
        // no reader, but must still be accepted and bring the pusher to completion.
        json::string_puller puller = json::to_puller(pusher);
        pusher(json::string("seen"));
        EXPECT_EQ(puller()->str(), "seen");
    }
    pusher(json::string("dropped"));
    pusher();
    EXPECT_TRUE(pusher.is_complete());
}

TEST(Bridge, AnnouncedSizeIsPassedOnOnlyWhenKnownAtTheBridge) {
    json::string_pusher sized(std::size_t(10));
    json::string_puller p1 = json::to_puller(sized);
    ASSERT_TRUE(p1.final_size());
    EXPECT_EQ(*p1.final_size(), 10u);
    sized(json::string("0123456789"));
    sized();

    json::string_pusher later;
    json::string_puller p2 = json::to_puller(later);
    // The puller takes the size when it is made, so one set afterwards stays unknown to it,
    // although the pieces still come through.
    later.set_final_size(3);
    EXPECT_FALSE(p2.final_size());
    later(json::string("abc"));
    later();
    EXPECT_EQ(drain(p2), (std::vector<std::string>{"abc"}));
}

TEST(Bridge, ArrayElementsBecomePullersInOrder) {
    json::array_pusher outer;
    json::array_puller puller = json::to_puller(outer);
    json::string_pusher text;
    json::array_pusher nested;
    outer(json::value_pusher(1));
    // Each container is handed to the outer array before its own content, and everything is ended
    // before the first pull, so this single thread never waits.
    outer(json::value_pusher(text));
    text(json::string("t"));
    text();
    outer(json::value_pusher(nested));
    nested(json::value_pusher(true));
    nested();
    outer();

    auto e1 = puller();
    ASSERT_TRUE(e1 && e1->is_type<long long>());
    EXPECT_EQ(e1->get<long long>(), 1);
    auto e2 = puller();
    ASSERT_TRUE(e2 && e2->is_type<json::string_puller>());
    EXPECT_EQ(drain(e2->get<json::string_puller>()), (std::vector<std::string>{"t"}));
    auto e3 = puller();
    ASSERT_TRUE(e3 && e3->is_type<json::array_puller>());
    // The expected array has one element, true, which is the single push into the nested pusher.
    EXPECT_EQ(e3->to_value(), json::value(json::array(1, json::value(true))));
    EXPECT_FALSE(puller());
}

TEST(Bridge, ObjectMembersKeepTheirNames) {
    json::object_pusher pusher;
    json::object_puller puller = json::to_puller(pusher);
    // The names are pushed against alphabetical order, so a bridge that sorted members would fail
    // here.
    pusher.push(json::string("zeta"), json::value(1));
    pusher.push(json::string("alpha"), json::value("x"));
    pusher();
    auto m1 = puller();
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->first, json::string("zeta"));
    EXPECT_EQ(m1->second.to_value(), json::value(1));
    auto m2 = puller();
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->first, json::string("alpha"));
    EXPECT_EQ(m2->second.to_value(), json::value("x"));
    EXPECT_FALSE(puller());
}

TEST(Bridge, ValueFormKeepsScalars) {
    // A value pusher built without an argument stands for null.
    EXPECT_TRUE(json::to_puller(json::value_pusher()).is_null());
    EXPECT_EQ(json::to_puller(json::value_pusher(true)).to_value(), json::value(true));
    EXPECT_EQ(json::to_puller(json::value_pusher(2.5)).to_value(), json::value(2.5));
    EXPECT_EQ(json::to_puller(json::value_pusher(json::value("s"))).to_value(), json::value("s"));
}

TEST(Bridge, APusherWithAHandlerCannotBeBridged) {
    json::string_pusher pusher;
    pusher.set_value_handler([](boost::optional<json::string> const&) {});
    // Output that already goes to a handler cannot also feed a puller. The refusal must leave the
    // pusher usable, so the push and the end that follow have to pass without an exception.
    EXPECT_THROW(json::to_puller(pusher), applog::assertion_failure);
    pusher(json::string("still works"));
    pusher();
}

} // namespace
