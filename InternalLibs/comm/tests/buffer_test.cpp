/*
 * Checks how the comm buffers cut a message into batches and hand them to a continuation. Each
 * test pulls with a recorder, which turns every batch into a short text of range sizes and end
 * marks, and compares the texts in order of arrival. The cases cover size thresholds, header and
 * trailer bytes, failing or lost producers, and pulls that wait until data or a second stage is
 * ready.
 */
#include "capture_sink.hpp"
#include "comm/buffer.hpp"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using batch = std::vector<stdx::binary>;

// A batch as text: each range in brackets, "END" for the end mark.
std::string show(batch const& b) {
    std::string out;
    for (auto const& r : b) {
        // The end mark is told by its null data pointer, not by its size, so an empty range with a
        // non-null pointer shows as "[0]".
        if (!r.data()) {
            out += "END";
            continue;
        }
        out += "[" + std::to_string(r.size()) + "]";
    }
    return out;
}

struct recorder {
    std::vector<std::string> batches;
    comm::batch_continuation k() {
        // The continuation keeps a pointer to the recorder, which must outlive any buffer still
        // holding it.
        return [this](batch const& b) { batches.push_back(show(b)); };
    }
};

stdx::binary bytes(std::size_t n) {
    return stdx::binary(std::string(n, 'b'));
}

TEST(Buffer, BinaryWriterAnswersOnceThenEnds) {
    recorder r;
    comm::detail::binary_writer w(bytes(3));
    w(r.k());
    w(r.k());
    comm::detail::binary_writer empty{stdx::binary()};
    empty(r.k());
    EXPECT_EQ(r.batches, (std::vector<std::string>{"[3]END", "END", "END"}));
}

TEST(Buffer, PullBufferBatchesUpToTheThreshold) {
    int calls = 0;
    comm::pull_buffer buf(
        [&]() -> boost::optional<stdx::binary> {
            // Four chunks come first; the fifth call returns none and so ends the message.
            if (calls++ < 4) return bytes(1000);
            return boost::none;
        },
        2048, bytes(3), bytes(1));
    recorder r;
    buf.pull(r.k());
    buf.pull(r.k());
    // Header and two chunks make 2003 bytes, still below 2048, so a third chunk joins the first
    // batch. The rest follows with the trailer and the end mark.
    EXPECT_EQ(r.batches, (std::vector<std::string>{"[3][1000][1000][1000]", "[1000][1]END"}));
}

TEST(Buffer, FailingSourceWithoutHandlerEndsTheMessageWithoutItsTrailer) {
    // Registered before the pull, so that the warning logged during it is caught.
    comm_test::captured_log logs;
    comm::pull_buffer buf([]() -> boost::optional<stdx::binary> { throw std::runtime_error("boom"); }, 2048,
                          bytes(3), bytes(1));
    recorder r;
    buf.pull(r.k());
    EXPECT_EQ(r.batches, (std::vector<std::string>{"[3]END"}));
    EXPECT_EQ(logs.sink->lines_with("WARNING: pull_buffer: exception during pull: boom").size(), 1u);
}

TEST(Buffer, FailingSourceReportsTheCutAfterItsBytesAreWritten) {
    int calls = 0;
    int reported = 0;
    comm::pull_buffer buf(
        [&]() -> boost::optional<stdx::binary> {
            if (calls++ < 1) return bytes(10);
            throw std::runtime_error("boom");
        },
        2048, stdx::binary(), bytes(1), [&] { ++reported; });
    recorder r;
    buf.pull(r.k());
    EXPECT_EQ(r.batches, (std::vector<std::string>{"[10]"}));
    // The first batch carries no end mark, and the handler runs only at the next pull, when the 10
    // bytes have been taken.
    EXPECT_EQ(reported, 0);
    buf.pull(r.k());
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(r.batches.back(), "END");
}

TEST(Buffer, PushPullDeliversAtTheThresholdAndAtTheEnd) {
    auto buf = boost::make_shared<comm::pushpull_buffer>(2048, bytes(1));
    recorder r;
    buf->pull(r.k());
    buf->push_binary(bytes(1000));
    buf->push_binary(bytes(1000));
    // 2000 bytes stay below the threshold of 2048, so the waiting pull gets no answer; the next
    // 100 bytes make 2100 and release all three ranges at once.
    EXPECT_TRUE(r.batches.empty());
    buf->push_binary(bytes(100));
    EXPECT_EQ(r.batches, (std::vector<std::string>{"[1000][1000][100]"}));
    buf->push_binary(boost::none);
    buf->pull(r.k());
    EXPECT_EQ(r.batches.back(), "[1]END");

    // The opposite order: data and end are pushed before the pull, which is then answered at once.
    // The empty trailer adds no range.
    auto ended = boost::make_shared<comm::pushpull_buffer>(2048, stdx::binary());
    ended->push_binary(bytes(5));
    ended->push_binary(boost::none);
    ended->pull(r.k());
    EXPECT_EQ(r.batches.back(), "[5]END");
}

TEST(Buffer, PushPullProducerLostCutsTheMessage) {
    int reported = 0;
    auto buf = boost::make_shared<comm::pushpull_buffer>(2048, bytes(1), [&] { ++reported; });
    recorder r;
    buf->push_binary(bytes(10));
    buf->pull(r.k());
    EXPECT_TRUE(r.batches.empty());
    // The 10 bytes alone did not reach the threshold; losing the producer releases them to the
    // waiting pull.
    buf->producer_lost();
    ASSERT_EQ(r.batches.size(), 1u);
    EXPECT_EQ(r.batches[0], "[10][0]") << "the bytes so far, without trailer or end";
    buf->pull(r.k());
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(r.batches.back(), "END");
}

TEST(Buffer, TwoStagesStartAndCancel) {
    recorder second_calls;
    recorder r;
    {
        comm::two_stage_buffer buf(bytes(4), [&](comm::batch_continuation k) {
            k(batch{bytes(7), stdx::binary()});
        });
        buf.pull(r.k());
        // This second pull has to wait, as the first stage is used up and the second has not
        // started; starting it answers the pull with "[7]END".
        buf.pull(r.k());
        EXPECT_EQ(r.batches, (std::vector<std::string>{"[4]"}));
        EXPECT_FALSE(buf.second_stage_started());
        buf.start_second_stage();
        EXPECT_TRUE(buf.second_stage_started());
        EXPECT_EQ(r.batches.back(), "[7]END");
    }
    {
        comm::two_stage_buffer buf(bytes(4), [&](comm::batch_continuation k) {
            k(batch{bytes(7), stdx::binary()});
        });
        buf.pull(r.k());
        buf.pull(r.k());
        buf.cancel_second_stage();
        EXPECT_EQ(r.batches.back(), "END");
        buf.start_second_stage();
        // Two batches from each block make four, so starting after the cancel delivered nothing
        // more.
        EXPECT_EQ(r.batches.size(), 4u);
    }
}

} // namespace
