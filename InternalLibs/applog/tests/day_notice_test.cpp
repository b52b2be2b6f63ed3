/*
 * Checks when a sink gets a date notice, whether it is marked as a restart, and how a stream sink
 * holds it back. Most tests set a fake local time, log through the macro and read the calls a
 * capturing sink has recorded. Others drive ostream_sink or sink_record directly, which leaves the
 * logger out of the path. A first notice carries no restart mark; a later change of day does, and
 * messages that are merely late cause no notice.
 */
#include "applog/logger.hpp"
#include "logging_state.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <barrier>
#include <sstream>
#include <thread>

namespace day_notice_test_cases {
namespace {

using namespace applog_test;
using applog::log_level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class ApplogDayNoticeTest : public logging_test {};

void log_text(log_level level, const std::string& text) {
    APPLOG(level) << text;
}

// The date notice as the C library formats it in the C locale.
std::string expected_notice(int year, int month, int day) {
    std::time_t t = local_time_t(year, month, day, 12, 0, 0);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "- %a, %d %b %Y\n", &tm);
    return buffer;
}

} // namespace

TEST_F(ApplogDayNoticeTest, NoticesAcrossDays) {
    set_fake_local(2026, 12, 15, 9, 0, 0);
    auto sink = add_capture(log_level::error);
    // The sink takes errors only, yet this message brings the notice: the day is checked even for
    // messages the sink rejects.
    log_text(log_level::debug, "rejected, still gives the first notice");
    log_text(log_level::error, "same day");
    set_fake_local(2026, 12, 15, 23, 59, 59, 999999);
    log_text(log_level::trace, "still the same day");
    set_fake_local(2026, 12, 16, 0, 0, 0, 1);
    log_text(log_level::trace, "after midnight");
    log_text(log_level::error, "next day");
    // 16 December is day 350 in both years, and just the day number is compared, so no notice
    // comes. That leaves five calls: two notices and three error lines.
    set_fake_local(2027, 12, 16, 8, 0, 0); // same day of the year, a year later
    log_text(log_level::error, "a year later");

    auto calls = sink->calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].text, expected_notice(2026, 12, 15));
    EXPECT_EQ(calls[0].text, "- Tue, 15 Dec 2026\n");
    EXPECT_TRUE(calls[0].partial);
    EXPECT_FALSE(calls[0].restart);
    EXPECT_THAT(calls[1].text, HasSubstr("ERROR: same day\n"));
    EXPECT_EQ(calls[2].text, "- Wed, 16 Dec 2026\n");
    EXPECT_TRUE(calls[2].partial);
    EXPECT_TRUE(calls[2].restart);
    EXPECT_THAT(calls[3].text, HasSubstr("ERROR: next day\n"));
    EXPECT_THAT(calls[4].text, HasSubstr("ERROR: a year later\n"));
}

TEST_F(ApplogDayNoticeTest, NoticeNamesIgnoreTheProcessLocale) {
    set_fake_local(2026, 3, 5, 9, 0, 0);
    auto sink = add_capture(log_level::info);
    log_text(log_level::info, "x");
    EXPECT_EQ(sink->notices().at(0).text, "- Thu, 05 Mar 2026\n");
}

TEST_F(ApplogDayNoticeTest, LateSinkGetsFirstNoticeWithoutRestart) {
    set_fake_local(2026, 12, 15, 9, 0, 0);
    auto early = add_capture(log_level::info);
    log_text(log_level::info, "one");
    // The day is remembered per sink. This one has seen no day yet, so its first notice is no
    // restart, although the other sink already had its own. The message itself is below its level,
    // which leaves a single call.
    auto late = add_capture(log_level::fatal);
    log_text(log_level::info, "two");
    ASSERT_EQ(late->calls().size(), 1u);
    EXPECT_TRUE(late->calls()[0].partial);
    EXPECT_FALSE(late->calls()[0].restart);
    EXPECT_EQ(early->notices().size(), 1u);
}

TEST_F(ApplogDayNoticeTest, ThreadsMeetingMidnightGiveOneNotice) {
    set_fake_local(2026, 12, 15, 23, 59, 59);
    auto a = add_capture(log_level::info);
    auto b = add_capture(log_level::trace);
    log_text(log_level::info, "before");
    set_fake_local(2026, 12, 16, 0, 0, 0, 500);

    constexpr int n = 8;
    // Releases the threads together, so that several of them are likely to find the old day still
    // stored and compete for the one notice.
    std::barrier go(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&go] {
            go.arrive_and_wait();
            log_text(log_level::info, "after");
        });
    for (auto& t : threads)
        t.join();
    for (auto* s : {a.get(), b.get()}) {
        auto notices = s->notices();
        // One notice from "before" and one for the new day, however many threads saw the change.
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_TRUE(notices[1].restart);
        EXPECT_EQ(s->lines_with("after").size(), static_cast<std::size_t>(n));
    }
}

namespace {
// Remembers what had reached the stream at each flush.
class flush_recorder : public std::stringbuf {
  public:
    std::vector<std::string> flushed;

  protected:
    int sync() override {
        // Stores the whole text so far, not just the new part, so each entry repeats the ones
        // before it.
        flushed.push_back(str());
        return 0;
    }
};
} // namespace

TEST_F(ApplogDayNoticeTest, StreamSinkHoldsTheNoticeForTheNextLine) {
    flush_recorder buffer;
    std::ostream out(&buffer);
    applog::ostream_sink s(out, log_level::info);
    s.write("- first\n", true, false);
    s.write("- second\n", true, true); // restart is held like any notice
    EXPECT_EQ(buffer.str(), "");
    // Causes two flushes, one for the held notice and one for the line itself; the next write adds
    // the third.
    s.write("line\n", false, false);
    s.write("next\n", false, false);
    // The notice and every line are flushed as soon as they are written.
    EXPECT_THAT(buffer.flushed, ElementsAre("- second\n", "- second\nline\n", "- second\nline\nnext\n"));
}

TEST_F(ApplogDayNoticeTest, StreamSinkThroughTheLogger) {
    set_fake_local(2026, 12, 15, 9, 1, 2, 3000);
    std::ostringstream out;
    auto s = applog::ostream_sink::add_sink(out, log_level::warning);
    track(s);
    log_text(log_level::info, "not shown");
    // The rejected message has already brought the notice to the sink, but it waits there until a
    // line is shown.
    EXPECT_EQ(out.str(), "");
    log_text(log_level::warning, "shown");
    // The fake time has 3000 microseconds, which print as .003, and "MAIN" is padded to eight
    // characters.
    EXPECT_EQ(out.str(), "- Tue, 15 Dec 2026\n- 09:01:02.003 MAIN     WARNING: shown\n");
}

TEST_F(ApplogDayNoticeTest, ConsoleSinkShowsErrorsOnly) {
    // With "debug" the console sink stays registered at ERROR.
    applog::register_sink(applog::console_sink());
    track(applog::console_sink());
    EXPECT_EQ(applog::console_sink()->default_level(), log_level::error);
    testing::internal::CaptureStderr();
    log_text(log_level::warning, "a warning");
    log_text(log_level::error, "an error");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::Not(HasSubstr("a warning")));
    EXPECT_THAT(err, HasSubstr("ERROR: an error\n"));
}

TEST_F(ApplogDayNoticeTest, LateMessagesAndClockSetBack) {
    // A thread that read its time just before midnight may reach the sink after another thread has
    // already given the new day's notice; that must not count as another change of day. A clock set
    // back by more than such a delay is a change of day like any other.
    auto local = [](int year, int month, int day, int hour, int minute, int second) {
        std::time_t t = local_time_t(year, month, day, hour, minute, second);
        std::tm tm{};
        localtime_r(&t, &tm);
        return tm;
    };
    struct step {
        std::tm time;
        const char* notice; // nullptr: no notice
        bool restart;
    };
    // The steps share one record, so their order matters. 23:59:58 is 3 seconds before the last
    // notice and within the margin of 60, so it is late; 01:00:00 is still the noticed day.
    // 10:00:00 on the 15th lies 50401 seconds back and counts as a change of day. The last step is
    // 30 seconds before the new year's notice, and late although the year differs.
    const std::vector<step> steps = {
        {local(2026, 12, 15, 23, 0, 0), "- Tue, 15 Dec 2026\n", false},
        {local(2026, 12, 16, 0, 0, 1), "- Wed, 16 Dec 2026\n", true},
        {local(2026, 12, 15, 23, 59, 58), nullptr, false}, // late
        {local(2026, 12, 16, 1, 0, 0), nullptr, false},
        {local(2026, 12, 15, 10, 0, 0), "- Tue, 15 Dec 2026\n", true}, // set back
        {local(2026, 12, 16, 0, 0, 0), "- Wed, 16 Dec 2026\n", true},
        {local(2027, 1, 1, 0, 0, 0), "- Fri, 01 Jan 2027\n", true},
        {local(2026, 12, 31, 23, 59, 30), nullptr, false}, // late across the year
    };
    capture_sink sink(log_level::info);
    // Used without the logger, so the times come straight from the table and no fake clock is
    // needed.
    applog::logging_state::sink_record record;
    std::size_t expected = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        record.check_day(sink, steps[i].time);
        auto calls = sink.calls();
        if (steps[i].notice) ++expected;
        // The exact count also catches a notice that should not have come; the steps without one
        // end here.
        ASSERT_EQ(calls.size(), expected) << "step " << i;
        if (!steps[i].notice) continue;
        EXPECT_EQ(calls.back().text, steps[i].notice) << "step " << i;
        EXPECT_TRUE(calls.back().partial) << "step " << i;
        EXPECT_EQ(calls.back().restart, steps[i].restart) << "step " << i;
    }
}

} // namespace
} // namespace day_notice_test_cases
