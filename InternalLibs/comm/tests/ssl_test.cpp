/*
 * Checks, through captured log lines and plain arithmetic on a buffer, how random collection is
 * switched and what a time sample alters. The first test expects collection to be on when it
 * starts, because switching it on must log nothing there.
 */
#include "comm/ssl.hpp"

#include "applog/assert.hpp"
#include "capture_sink.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using comm_test::captured_log;

TEST(RandomFeeding, SwitchLogsOnlyChanges) {
    captured_log log;
    comm::ssl::set_random_collection(true);
    EXPECT_TRUE(log.sink->lines_with("ssl: collection of random data").empty());
    comm::ssl::set_random_collection(false);
    // Both calls run while collection is off; the counts below leave room for just one line per
    // real switch.
    comm::ssl::mix_time();
    unsigned char bytes[4] = {1, 2, 3, 4};
    comm::ssl::add_entropy(bytes, sizeof bytes, 2.0);
    comm::ssl::set_random_collection(true);
    EXPECT_EQ(log.sink->lines_with("ssl: collection of random data disabled").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("ssl: collection of random data enabled").size(), 1u);
    comm::ssl::seed_from_time();
    EXPECT_EQ(log.sink->lines_with("ssl: seeding from current date/time").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("ssl: seeding done").size(), 1u);
}

TEST(RandomFeeding, TimeSampleChangesTheFirstTwelveBytesOnly) {
    unsigned char buf[20];
    std::memset(buf, 0xAB, sizeof buf);
    comm::ssl::mutate_buffer_from_time(buf, sizeof buf);
    for (std::size_t i = 12; i < sizeof buf; ++i)
        EXPECT_EQ(buf[i], 0xAB) << "byte " << i;
    std::uint32_t words[3];
    std::memcpy(words, buf, sizeof words);
    // The date word: year*512 + month*32 + day, added to 0xABABABAB.
    std::uint32_t const date = words[0] - 0xABABABABu;
    // For 15 March 2024 the sum is 2024*512 + 3*32 + 15 = 1036399; dividing by 512 gives back
    // 2024, and the remainder 111 divided by 32 gives month 3.
    EXPECT_GE(date / 512, 2020u);
    EXPECT_LE(date % 512 / 32, 12u);
    // 86400 is the number of seconds in a day, so the second word must have grown by less than
    // that.
    EXPECT_LT(words[1] - 0xABABABABu, 86400u);

    // Eleven bytes are one short of the three 4-byte words that a sample changes.
    unsigned char small[11] = {};
    EXPECT_THROW(comm::ssl::mutate_buffer_from_time(small, sizeof small), applog::assertion_failure);
}

} // namespace
