/*
 * Checks buffers that keep the pieces of a pushed or pulled stream, so that it can be restarted
 * from its first piece. In the push tests the source is called with a piece to deliver it and with
 * no argument to end the stream; restarts made before the end go on receiving what follows. The
 * pull test counts what the source hands out, to show that restarts share one record.
 */
#include "json/repush.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Everything a pusher delivers, and whether it ended.
struct collected {
    std::vector<std::string> pieces;
    bool ended = false;
};

// The handler and the caller share the result, because pieces may still arrive after this function
// has returned; a caller sees them in the object it already holds.
std::shared_ptr<collected> collect(json::string_pusher p) {
    auto c = std::make_shared<collected>();
    p.set_value_handler([c](boost::optional<json::string> const& piece) {
        if (piece)
            c->pieces.push_back(piece->str());
        else
            c->ended = true;
    });
    return c;
}

TEST(RepushBuffer, RestartsReplayFromTheFirstPieceAndFollowTheRest) {
    json::string_pusher source;
    source(json::string("a"));
    json::repush_buffer<json::string_pusher> buffer(source);
    source(json::string("b"));
    auto early = collect(buffer.restart_stream());
    EXPECT_EQ(early->pieces, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(early->ended);
    // Copied while the stream is still open, so the checks below show that a copy also gets "c"
    // and the end.
    json::repush_buffer<json::string_pusher> copy = buffer;
    source(json::string("c"));
    source();
    EXPECT_EQ(early->pieces, (std::vector<std::string>{"a", "b", "c"}))
        << "a live restart follows later pieces";
    EXPECT_TRUE(early->ended);
    for (auto const& b : {buffer, copy}) {
        auto late = collect(b.restart_stream());
        EXPECT_EQ(late->pieces, (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_TRUE(late->ended);
    }
    EXPECT_TRUE(copy.complete());
}

TEST(RepushBuffer, RestartedStreamAnnouncesNoSizeAndAssemblesTheWholeText) {
    json::binary_pusher source{boost::optional<std::size_t>(6)};
    json::repush_buffer<json::binary_pusher> buffer(source);
    source(stdx::binary("abc", 3));
    auto early = buffer.restart_stream();
    EXPECT_FALSE(early.final_size()) << "a restart announces no size";
    source(stdx::binary("def", 3));
    source();
    auto again = buffer.restart_stream();
    ASSERT_TRUE(early.is_complete());
    EXPECT_EQ(early.final_value().size(), 6u);
    ASSERT_TRUE(again.is_complete());
    EXPECT_EQ(
        std::string(reinterpret_cast<char const*>(again.final_value().data()), again.final_value().size()),
        "abcdef");
}

TEST(RepullBuffer, RestartsReplayPulledPiecesThenPullTheSourceOnce) {
    int pulled = 0;
    json::binary_puller source;
    source.set_handler([&pulled]() -> boost::optional<stdx::binary> {
        // The count stays at 3 once the pieces run out, so it counts pieces handed out, not calls
        // of the handler.
        if (pulled == 3) return boost::none;
        std::string const s(1, static_cast<char>('a' + pulled++));
        return stdx::binary(s.data(), s.size());
    });
    json::repull_buffer<json::binary_puller> buffer(source);
    auto text = [](boost::optional<stdx::binary> const& b) {
        return b ? std::string(reinterpret_cast<char const*>(b->data()), b->size()) : std::string("<end>");
    };
    auto first = buffer.restart_stream();
    EXPECT_EQ(text(first()), "a");
    json::repull_buffer<json::binary_puller> copy = buffer;
    auto second = copy.restart_stream();
    EXPECT_FALSE(second.final_size());
    EXPECT_EQ(text(second()), "a") << "a restart replays what an earlier one pulled";
    EXPECT_EQ(text(second()), "b");
    // The second restart has already pulled "b" from the source, so this one reads it from the
    // record. Next the roles change: this one pulls "c" and the second replays it.
    EXPECT_EQ(text(first()), "b") << "the first restart takes the recorded piece";
    EXPECT_EQ(text(first()), "c");
    EXPECT_EQ(text(first()), "<end>");
    EXPECT_EQ(text(second()), "c");
    EXPECT_EQ(text(second()), "<end>");
    EXPECT_EQ(pulled, 3) << "each source piece is pulled once";
    auto third = buffer.restart_stream();
    std::string all;
    while (auto p = third())
        all += text(p);
    EXPECT_EQ(all, "abc");
}

} // namespace
