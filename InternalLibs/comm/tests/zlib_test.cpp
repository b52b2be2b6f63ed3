#include "comm/zlib.hpp"

#include "applog/assert.hpp"
#include "capture_sink.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>

namespace {

using comm_test::captured_log;

std::vector<boost::asio::const_buffer> one(std::string const& s) {
    return {boost::asio::buffer(s)};
}

std::string inflate_all(std::string const& in) {
    comm::zlib_inflate inf;
    std::string out;
    inf.inflate(out, in);
    return out;
}

TEST(Zlib, SyncFlushEndsEveryMessageSoThatItInflatesWhole) {
    comm::zlib_deflate d(1);
    std::string const a = "first message, first message, first message";
    std::string const b(100000, 'b');
    std::string out_a, out_b;
    d.deflate(out_a, one(a), comm::zlib_deflate::SYNC_FLUSH);
    d.deflate(out_b, one(b), comm::zlib_deflate::SYNC_FLUSH);
    // zlib header of level 1, then a sync-flush marker at the end of each message.
    ASSERT_GE(out_a.size(), 6u);
    EXPECT_EQ(out_a.substr(0, 2), std::string("\x78\x01", 2));
    EXPECT_EQ(out_a.substr(out_a.size() - 4), std::string("\x00\x00\xff\xff", 4));
    EXPECT_EQ(out_b.substr(out_b.size() - 4), std::string("\x00\x00\xff\xff", 4));

    comm::zlib_inflate inf;
    std::string got_a, got_b;
    EXPECT_FALSE(inf.inflate(got_a, out_a));
    EXPECT_EQ(got_a, a);
    EXPECT_FALSE(inf.inflate(got_b, out_b));
    EXPECT_EQ(got_b, b);
}

TEST(Zlib, PendingInputGrowsUntilOutputAppears) {
    comm::zlib_deflate d(1);
    std::string first;
    d.deflate(first, one("x"), comm::zlib_deflate::SYNC_FLUSH);
    // Nothing to compress right after a sync flush: zlib's buffer error is accepted, nothing comes out.
    std::string empty;
    d.deflate(empty, {}, comm::zlib_deflate::SYNC_FLUSH);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(d.pending_input(), 0u);
    std::size_t total = 0;
    for (std::string const part : {"abc", "defgh", "ij"}) {
        std::string out;
        d.deflate(out, one(part), comm::zlib_deflate::NO_FLUSH);
        EXPECT_TRUE(out.empty()) << "level 1 holds small input back";
        total += part.size();
        EXPECT_EQ(d.pending_input(), total);
    }
    std::string out;
    d.deflate(out, one("k"), comm::zlib_deflate::SYNC_FLUSH);
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(d.pending_input(), 0u);
    EXPECT_EQ(inflate_all(first + out), "xabcdefghijk");
}

TEST(Zlib, ManyRangesAndAGrowingOutput) {
    // Incompressible input forces the output to be doubled.
    std::string noise;
    std::uint32_t x = 12345;
    for (int i = 0; i < 300000; ++i) {
        x = x * 1103515245 + 12345;
        noise.push_back(static_cast<char>(x >> 24));
    }
    std::vector<boost::asio::const_buffer> ranges;
    for (std::size_t at = 0; at < noise.size(); at += 70000)
        ranges.push_back(
            boost::asio::buffer(noise.data() + at, std::min<std::size_t>(70000, noise.size() - at)));
    comm::zlib_deflate d(1);
    std::string out;
    d.deflate(out, ranges, comm::zlib_deflate::SYNC_FLUSH);
    EXPECT_EQ(inflate_all(out), noise);
}

TEST(Zlib, LargeMessagesThatDoNotShrinkGoStoredWithATryEveryFewMessages) {
    std::uint32_t x = 777;
    auto noise = [&x](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            x = x * 1103515245 + 12345;
            s.push_back(static_cast<char>(x >> 24));
        }
        return s;
    };
    std::string const text = [] {
        std::string s;
        for (int i = 0; s.size() < 16384; ++i)
            s += "block " + std::to_string(i % 50) + " of a message that compresses; ";
        return s;
    }();
    // What each message is and whether it goes stored: the first large noise message is compressed
    // and judged, the next 15 large ones go stored, small messages are always compressed, then one
    // large message is tried again; a message that compresses well ends the stored run.
    std::vector<std::pair<std::string, bool>> steps;
    steps.emplace_back(noise(16384), false);
    for (int i = 0; i < 15; ++i) {
        steps.emplace_back(noise(16384), true);
        if (i == 7) steps.emplace_back(std::string(300, 's'), false);
    }
    steps.emplace_back(noise(16384), false);
    steps.emplace_back(text, true);
    steps.emplace_back(noise(20000), true);
    for (int i = 2; i < 15; ++i)
        steps.emplace_back(noise(4096), true);
    steps.emplace_back(text, false);
    steps.emplace_back(text, false);
    steps.emplace_back(noise(16384), false);

    comm::zlib_deflate d(1);
    comm::zlib_inflate inf;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto const& [message, stored] = steps[i];
        std::string out;
        d.deflate(out, one(message), comm::zlib_deflate::SYNC_FLUSH);
        EXPECT_EQ(d.storing(), stored) << "message " << i;
        if (stored) {
            EXPECT_GT(out.size(), message.size()) << "message " << i;
        } else if (message == text) {
            EXPECT_LT(out.size(), message.size() / 4) << "message " << i;
        }
        EXPECT_EQ(out.substr(out.size() - 4), std::string("\x00\x00\xff\xff", 4)) << "message " << i;
        // One stream across all messages, as the peer reads it.
        std::string got;
        EXPECT_FALSE(inf.inflate(got, out));
        EXPECT_EQ(got, message) << "message " << i;
    }
}

TEST(Zlib, InflateRejectsCorruptInputAndStopsAtTheEnd) {
    captured_log log;
    comm::zlib_inflate bad;
    std::string out;
    try {
        bad.inflate(out, std::string("\x78\x01\xff\xff\xff\xff", 6));
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "zlib inflate failed");
    }
    EXPECT_EQ(log.sink->lines_with("zlib inflate error ").size(), 1u);

    // A whole stream ends; later input is ignored.
    std::string whole(64, '\0');
    uLongf n = whole.size();
    compress2(reinterpret_cast<Bytef*>(whole.data()), &n, reinterpret_cast<Bytef const*>("abc"), 3, 1);
    whole.resize(n);
    comm::zlib_inflate inf;
    std::string got;
    EXPECT_TRUE(inf.inflate(got, whole));
    EXPECT_EQ(got, "abc");
    std::string later;
    EXPECT_TRUE(inf.inflate(later, std::string("garbage")));
    EXPECT_TRUE(later.empty());

    // No input at all: zlib's buffer error is ignored.
    comm::zlib_inflate idle;
    std::string nothing;
    EXPECT_FALSE(idle.inflate(nothing, nullptr, 0));
}

TEST(Zlib, RawDeflateIsNotAccepted) {
    // The stream is the zlib format with its header, never raw deflate.
    comm::zlib_deflate d(1);
    std::string out;
    d.deflate(out, one("hello"), comm::zlib_deflate::SYNC_FLUSH);
    z_stream s{};
    inflateInit2(&s, -15);
    std::string dest(64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(out.data());
    s.avail_in = static_cast<uInt>(out.size());
    s.next_out = reinterpret_cast<Bytef*>(dest.data());
    s.avail_out = static_cast<uInt>(dest.size());
    int const rc = inflate(&s, Z_SYNC_FLUSH);
    inflateEnd(&s);
    EXPECT_EQ(rc, Z_DATA_ERROR);
}

} // namespace
