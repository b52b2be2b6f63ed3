/*
 * Checks the logging front end: the layout of a line, which levels reach which sinks, when the
 * date notice appears, and how loggers, sinks and the shared logging state outlive one another.
 * Tests mostly register a sink that keeps what it receives in memory and compare that with
 * expected text, under a fixed clock where the time matters. A logger is true while some sink is
 * to get its line; text is streamed through its call operator, and flush sends the line and makes
 * the logger false. Cases that end the process run in a child.
 */
#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "logging_state.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <barrier>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

namespace logger_test_cases {
namespace {

using namespace applog_test;
using applog::log_level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class ApplogLoggerTest : public logging_test {};

void log_text(log_level level, const std::string& text) {
    // flush makes the logger false, so the body runs once, or not at all when no sink takes the
    // level. Without the flush the loop would not end.
    for (applog::logger l(level); l;) {
        l() << text;
        l.flush();
    }
}

// Runs `body` on a new thread that first enters the thread module `name` (none when empty).
template <class F> void on_thread(const std::string& name, F body) {
    // Capturing by reference is sound because the thread is joined before this function returns.
    std::thread t([&] {
        if (name.empty()) {
            body();
        } else {
            // Held until the body has returned, so its lines carry this name; entering and leaving
            // may add lines to the sinks.
            applog::module_guard g(applog::module(name, applog::module::thread), log_level::info);
            body();
        }
    });
    t.join();
}

struct format_case {
    std::string thread; // thread module; empty for the main thread
    std::string section;
    log_level level;
    // Microseconds within the second 14:03:27. The line shows them as milliseconds by dropping
    // three digits: 915123 prints as .915 and 500 as .000.
    int microseconds;
    std::string text;
    std::string expected;
};

} // namespace

TEST_F(ApplogLoggerTest, LineFormat) {
    // The thread name is padded to eight characters; the nine of FACEDET12 are not cut but push
    // the rest along. DEBUG text is indented by two tabs and TRACE by three, a section name stands
    // before the text, and a newline inside the text passes through unchanged.
    const std::vector<format_case> cases = {
        {"", "", log_level::error, 915123, "mainLoop: graceful termination detected",
         "- 14:03:27.915 MAIN     ERROR: mainLoop: graceful termination detected\n"},
        {"", "", log_level::fatal, 0, "x", "- 14:03:27.000 MAIN     FATAL: x\n"},
        {"", "", log_level::warning, 1000, "x", "- 14:03:27.001 MAIN     WARNING: x\n"},
        {"", "", log_level::info, 999999, "x", "- 14:03:27.999 MAIN     INFO: x\n"},
        {"", "", log_level::debug, 500, "x", "- 14:03:27.000 MAIN     DEBUG: \t\tx\n"},
        {"", "", log_level::trace, 0, "x", "- 14:03:27.000 MAIN     TRACE: \t\t\tx\n"},
        {"", "", log_level::info, 0, "two\nlines \\n", "- 14:03:27.000 MAIN     INFO: two\nlines \\n\n"},
        {"FSMON", "", log_level::info, 0, "x", "- 14:03:27.000 FSMON    INFO: x\n"},
        {"FACEDET1", "", log_level::info, 0, "x", "- 14:03:27.000 FACEDET1 INFO: x\n"},
        {"FACEDET12", "", log_level::info, 0, "x", "- 14:03:27.000 FACEDET12 INFO: x\n"},
        {"LIBRARY", "", log_level::info, 0, "x", "- 14:03:27.000 LIBRARY  INFO: x\n"},
        {"LIBRARY", "DB", log_level::debug, 0, "x", "- 14:03:27.000 LIBRARY  DEBUG: \t\tDB x\n"},
    };
    auto sink = add_capture(log_level::trace);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        sink->clear();
        auto body = [&] {
            set_fake_local(2026, 12, 15, 14, 3, 27, c.microseconds);
            log_text(log_level::info, "warm-up"); // so that the section below is entered with a line
            // Optional, so the section can be entered conditionally and still stay open until the
            // case's line is logged.
            std::optional<applog::module_guard> section;
            if (!c.section.empty()) section.emplace(applog::module(c.section), log_level::info);
            log_text(c.level, c.text);
        };
        if (c.thread.empty())
            body();
        else
            on_thread(c.thread, body);
        // Drops the warm-up and the enter and leave lines, so just the case's line remains. A case
        // whose own text held one of these words would be dropped as well.
        std::vector<std::string> lines;
        for (auto& l : sink->lines())
            if (l.find("warm-up") == std::string::npos && l.find(" enter") == std::string::npos &&
                l.find(" leave") == std::string::npos)
                lines.push_back(l);
        EXPECT_THAT(lines, ElementsAre(c.expected));
    }
}

TEST_F(ApplogLoggerTest, MillisecondsAreTruncated) {
    auto sink = add_capture(log_level::info);
    // Rounding up here would carry into the next day; cutting keeps both the time and the date
    // right.
    set_fake_local(2026, 12, 15, 23, 59, 59, 999999);
    log_text(log_level::info, "late");
    EXPECT_THAT(sink->lines(), ElementsAre("- 23:59:59.999 MAIN     INFO: late\n"));
}

TEST_F(ApplogLoggerTest, TimeIsTakenAtConstruction) {
    auto sink = add_capture(log_level::info);
    set_fake_local(2026, 12, 15, 10, 0, 0, 250000);
    applog::logger l(log_level::info);
    ASSERT_TRUE(l);
    // The clock moves on by 4.75 seconds between construction and flush, and the line must still
    // show 10:00:00.250.
    set_fake_local(2026, 12, 15, 10, 0, 5, 0);
    l() << "slow";
    l.flush();
    EXPECT_FALSE(l);
    EXPECT_THAT(sink->lines(), ElementsAre("- 10:00:00.250 MAIN     INFO: slow\n"));
}

// Lines of one second share a local-time conversion, but a zone set in between (setenv and tzset) shows
// in the next line of the same instant, also on the day-change check.
TEST_F(ApplogLoggerTest, ZoneChangeShowsWithinTheSameSecond) {
    std::optional<std::string> old_tz;
    if (const char* tz = std::getenv("TZ")) old_tz = tz;
    // tzset makes the C library take up the changed TZ; localtime_r need not look at it again by
    // itself.
    auto set_zone = [](const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    };
    set_zone("UTC0");
    auto sink = add_capture(log_level::info);
    // Set as an instant and not through local fields, so the moment stays the same while the zone
    // changes around it.
    fake_us = 1781913599LL * 1000000 + 500000; // 2026-06-19 23:59:59.5 UTC
    applog::set_time_source(&fake_now);
    log_text(log_level::info, "utc");
    log_text(log_level::info, "utc again");
    // The same instant is now 02:59:59.5 on the 20th. A conversion remembered by its second alone
    // would print 23:59:59.5 again.
    set_zone("XYZ-3");
    log_text(log_level::info, "east");
    set_zone("UTC0");
    log_text(log_level::info, "back");
    if (old_tz)
        setenv("TZ", old_tz->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_THAT(sink->lines(),
                ElementsAre("- 23:59:59.500 MAIN     INFO: utc\n",
                            "- 23:59:59.500 MAIN     INFO: utc again\n",
                            "- 02:59:59.500 MAIN     INFO: east\n", "- 23:59:59.500 MAIN     INFO: back\n"));
    std::vector<std::string> notices;
    for (auto& c : sink->notices())
        notices.push_back(c.text);
    // A notice follows any change of the local date, backwards too. The second UTC line falls on
    // the same date and adds none.
    EXPECT_THAT(notices, ElementsAre("- Fri, 19 Jun 2026\n", "- Sat, 20 Jun 2026\n", "- Fri, 19 Jun 2026\n"));
}

TEST_F(ApplogLoggerTest, LevelsAndSinks) {
    EXPECT_FALSE(applog::logger(log_level::fatal)) << "no sink registered";

    auto info = add_capture(log_level::info);
    for (auto level : {log_level::fatal, log_level::error, log_level::warning, log_level::info})
        EXPECT_TRUE(applog::logger(level)) << applog::level_name(level);
    EXPECT_FALSE(applog::logger(log_level::debug));
    EXPECT_FALSE(applog::logger(log_level::trace));
    // Removed so that the next part starts with just the two sinks it adds.
    applog::remove_sink(info);

    auto error = add_capture(log_level::error);
    auto trace = add_capture(log_level::trace);
    EXPECT_FALSE(applog::logger(log_level::off)) << "off even though a sink takes everything";
    // One line, judged by each sink for itself: the ERROR sink turns it down and the TRACE sink
    // takes it.
    log_text(log_level::debug, "to trace only");
    EXPECT_TRUE(error->lines().empty());
    EXPECT_EQ(trace->lines().size(), 1u);

    EXPECT_STREQ(applog::level_name(log_level::off), "NONE");
    // A value outside the enumeration still gets a printable name.
    EXPECT_STREQ(applog::level_name(static_cast<log_level>(-7)), "NONE");
}

TEST_F(ApplogLoggerTest, OffLoggerRunsNoDayCheck) {
    auto sink = add_capture(log_level::trace);
    { applog::logger l(log_level::off); }
    // calls holds date notices as well as lines, so an empty list shows that not even the day was
    // checked. A logger turned down for another level, such as DEBUG with an INFO sink, does check
    // it.
    EXPECT_TRUE(sink->calls().empty());
}

namespace {
// Counts how often it is streamed. The counter sits behind a pointer because the operator receives
// a const reference.
struct counted_text {
    int* calls;
};
std::ostream& operator<<(std::ostream& out, const counted_text& c) {
    ++*c.calls;
    return out << "counted";
}
} // namespace

TEST_F(ApplogLoggerTest, TextIsBuiltOnlyWhenASinkTakesTheLevel) {
    int calls = 0;
    auto sink = add_capture(log_level::info);
    // The macro and the loop written out by hand must both skip the streamed expression when no
    // sink takes the level.
    APPLOG(log_level::debug) << counted_text{&calls};
    for (applog::logger l(log_level::trace); l; l.flush())
        l() << counted_text{&calls};
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(sink->lines().empty());

    APPLOG(log_level::info) << counted_text{&calls} << ' ' << 42;
    EXPECT_EQ(calls, 1);
    EXPECT_THAT(sink->lines(), ElementsAre(HasSubstr("INFO: counted 42\n")));
}

TEST_F(ApplogLoggerTest, DestroyedWithoutFlushWritesNothing) {
    auto sink = add_capture(log_level::info);
    {
        // Accepted and filled, but it leaves its scope without flush, so the text is discarded:
        // flush sends a line, the logger's destructor does not.
        applog::logger l(log_level::info);
        ASSERT_TRUE(l);
        l() << "dropped";
    }
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(ApplogLoggerTest, RemovedSinkStillGetsPendingLine) {
    // Registered by hand, so that apart from the registry and a pending logger this test holds the
    // only owning pointer.
    auto sink = std::make_shared<capture_sink>(log_level::info);
    applog::register_sink(sink);
    std::weak_ptr<capture_sink> weak = sink;

    // Used twice by both threads. The first meeting means that the logger has accepted the line,
    // the second that the sink is removed and released; only then is the text written.
    std::barrier sync(2);
    std::vector<std::string> received;
    std::thread writer([&] {
        applog::logger l(log_level::info);
        ASSERT_TRUE(l);
        sync.arrive_and_wait(); // accepted
        sync.arrive_and_wait(); // removed and released by the main thread
        l() << "late line";
        auto keep = weak.lock(); // the pending message keeps the sink alive
        ASSERT_TRUE(keep);
        l.flush();
        // Written before the thread ends and read after join, so it needs no lock.
        received = keep->lines();
    });
    sync.arrive_and_wait();
    applog::remove_sink(sink);
    sink.reset();
    sync.arrive_and_wait();
    writer.join();
    EXPECT_THAT(received, ElementsAre(HasSubstr("INFO: late line\n")));
    // With the writer's logger and its local pointer gone, nothing owns the sink, so removal
    // delayed its end but did not leak it.
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(applog::logger(log_level::fatal));
}

namespace {
// Made on its thread before the thread's spare record, so it ends after it: the way a static object of
// the main thread logs from its destructor at exit.
struct logs_at_thread_end {
    // False by default, so the destructor logs nothing on a thread that did not ask for it.
    bool armed = false;
    ~logs_at_thread_end() {
        if (armed) log_text(log_level::info, "after the spare record");
    }
};
thread_local logs_at_thread_end t_logs_at_end;
} // namespace

TEST_F(ApplogLoggerTest, LoggerAfterTheThreadsSpareRecordEnded) {
    auto sink = add_capture(log_level::info);
    on_thread("", [] {
        // The first use on a thread constructs the object, and thread_local objects end in reverse
        // order. Logging before this statement would make the spare record the older of the two
        // and turn that order round.
        t_logs_at_end.armed = true;
        log_text(log_level::info, "first");
        log_text(log_level::info, "second"); // reuses the record the first line left
    });
    // The ended thread's record must not disturb logging on other threads.
    log_text(log_level::info, "main goes on");
    EXPECT_THAT(sink->lines(),
                ElementsAre(HasSubstr("INFO: first\n"), HasSubstr("INFO: second\n"),
                            HasSubstr("INFO: after the spare record\n"), HasSubstr("INFO: main goes on\n")));
}

TEST_F(ApplogLoggerTest, SinksComeAndGoWhileThreadsLog) {
    auto steady = add_capture(log_level::info);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&stop, t] {
            // Entered at DEBUG, which these INFO sinks refuse, so they hold nothing but the loop's
            // lines; an enter or leave line would fail the check below.
            applog::module_guard g(applog::module("W" + std::to_string(t), applog::module::thread),
                                   log_level::debug);
            // Runs until stop is set, but for at least 200 lines, so the steady sink gets 4 * 200
            // = 800 or more however the threads are scheduled.
            for (int i = 0; !stop || i < 200; ++i)
                APPLOG(log_level::info) << "line " << i << " of " << t;
        });
    std::vector<std::shared_ptr<capture_sink>> transient;
    for (int i = 0; i < 100; ++i) {
        auto s = std::make_shared<capture_sink>(log_level::info);
        applog::register_sink(s);
        std::this_thread::yield();
        applog::remove_sink(s);
        // Kept for the check after the join: a sink can still receive a line that was accepted
        // before its removal.
        transient.push_back(s);
    }
    stop = true;
    for (auto& t : threads)
        t.join();

    // "- HH:MM:SS.mmm Wn       INFO: line <i> of <n>\n", whole and alone
    auto whole = [](const std::string& line) {
        // The size test must come first, as it makes index 15 valid. The time ends at 13, a space
        // follows, and the thread name starts at 15. "W0" is padded by six spaces and one more
        // separates it from the level, hence seven spaces from 17.
        if (line.size() < 40 || line.compare(0, 2, "- ") != 0 || line[15] != 'W') return false;
        if (line.compare(17, 18, "       INFO: line ") != 0 || line.back() != '\n') return false;
        return line.find('\n') == line.size() - 1 && line.find(" of ") != std::string::npos;
    };
    EXPECT_GE(steady->lines().size(), 800u);
    for (const auto& s : transient)
        for (const auto& line : s->lines())
            ASSERT_TRUE(whole(line)) << line;
    for (const auto& line : steady->lines())
        ASSERT_TRUE(whole(line)) << line;
}

namespace {
// Fails on lines, on date notices or on both, as chosen; write tells them apart by its partial
// argument, true for a notice.
class throwing_sink : public applog::filter_sink {
  public:
    throwing_sink(bool on_lines, bool on_notices)
        : filter_sink(log_level::trace), m_lines(on_lines), m_notices(on_notices) {}
    void write(const std::string&, bool partial, bool) override {
        // Counted before the throw, so the tests see failed deliveries too.
        ++calls;
        if (partial ? m_notices : m_lines) throw std::runtime_error("sink failure");
    }
    std::atomic<int> calls{0};

  private:
    bool m_lines, m_notices;
};
} // namespace

TEST_F(ApplogLoggerTest, ThrowingSinkDisturbsNoOtherSink) {
    // Registry order follows the sinks' ownership, so register several on both sides of the capture.
    std::vector<std::shared_ptr<throwing_sink>> failing;
    for (int i = 0; i < 3; ++i) {
        failing.push_back(std::make_shared<throwing_sink>(true, false));
        applog::register_sink(failing.back());
        track(failing.back());
    }
    auto sink = add_capture(log_level::info);
    for (int i = 0; i < 3; ++i) {
        failing.push_back(std::make_shared<throwing_sink>(true, false));
        applog::register_sink(failing.back());
        track(failing.back());
    }
    // A sink's exception must neither reach the code that logs nor stop delivery to the sinks
    // after it.
    EXPECT_NO_THROW(log_text(log_level::info, "survives"));
    EXPECT_THAT(sink->lines(), ElementsAre(HasSubstr("INFO: survives\n")));
    for (auto& f : failing)
        EXPECT_EQ(f->calls, 2) << "notice and line";
}

TEST_F(ApplogLoggerTest, SinkThrowingOnDateNoticeStillGetsTheLine) {
    auto failing = std::make_shared<throwing_sink>(false, true);
    applog::register_sink(failing);
    track(failing);
    applog::logger l(log_level::info);
    ASSERT_TRUE(l);
    l() << "line";
    l.flush();
    EXPECT_EQ(failing->calls, 2);
    log_text(log_level::info, "again");
    // The day counts as announced although the sink threw on its notice, so this adds one call and
    // not two.
    EXPECT_EQ(failing->calls, 3) << "the day stays recorded: no second notice";
}

TEST_F(ApplogLoggerTest, ExplicitModule) {
    auto sink = std::make_shared<capture_sink>(log_level::info);
    applog::module rpc("RPC");
    // Lowers the level for this module alone: the sink takes DEBUG with RPC and still refuses it
    // without, so one of the two lines below arrives.
    sink->set_module_level(rpc, log_level::debug); // before registration: no lock needed
    applog::register_sink(sink);
    track(sink);

    set_fake_local(2026, 12, 15, 9, 30, 0, 0);
    for (applog::logger l(log_level::debug, rpc); l; l.flush())
        l() << "with module";
    for (applog::logger l(log_level::debug); l; l.flush())
        l() << "without module";
    EXPECT_THAT(sink->lines(), ElementsAre("- 09:30:00.000 MAIN     DEBUG: \t\tRPC with module\n"));

    // A module already named by the thread's sections is not repeated.
    sink->clear();
    log_text(log_level::info, "logged before the section");
    applog::module_guard g(rpc, log_level::info);
    // The open section and the logger both name RPC, and the name must appear once. lines_with
    // leaves out the section's own lines.
    for (applog::logger l(log_level::info, rpc); l; l.flush())
        l() << "inside";
    EXPECT_THAT(sink->lines_with("inside"), ElementsAre(HasSubstr("INFO: RPC inside\n")));
}

TEST_F(ApplogLoggerTest, UsingAnOffLoggerEndsTheProcess) {
    // This style starts the test program afresh for the child instead of carrying on from a bare
    // fork, which matters in a process that uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Calling or flushing a logger that is false breaks a precondition and ends the process, so
    // callers test it first, as the loops above do. The last argument is matched against the
    // child's stderr.
    EXPECT_DEATH(
        {
            applog::logger l(log_level::off);
            l() << "x";
        },
        "state");
    EXPECT_DEATH(
        {
            applog::logger l(log_level::off);
            l.flush();
        },
        "state");
}

namespace {

// Armed only in the child process of the exit test below.
struct after_exit_check {
    std::thread late; // has logged; ends only once the logging state is gone
    // Set after the state is gone; until then the late thread sleeps and keeps its logging record.
    std::atomic<bool> release{false};
};
after_exit_check* g_after_exit = nullptr;

// Runs after every static object of the process has ended, the main thread's guard included.
__attribute__((destructor)) void check_logging_after_exit() {
    // Runs in normal test processes too, where the pointer is null and nothing must happen.
    if (!g_after_exit) return;
    // Taken while the late thread is still alive: no state, no logger even at FATAL, and an empty
    // thread list.
    const bool off = !applog::logging_state::instance() && !applog::logger(log_level::fatal) &&
                     !applog::logger(log_level::trace) && applog::active_threads().empty();
    // The late thread's record goes now, with the state already gone.
    g_after_exit->release = true;
    // Joining makes the thread's record end within this check, so a crash there would fail the
    // test.
    g_after_exit->late.join();
    std::fputs(off ? "logging off after exit\n" : "logging still on after exit\n", stderr);
    std::fflush(stderr);
    // exit is already under way and must not be called again; _Exit ends the process at once with
    // the result as its code.
    std::_Exit(off ? 0 : 1);
}

} // namespace

// The child's late thread logs once and then waits, so it holds a record while std::exit ends the
// static objects. The check object is allocated and not deleted, which lets the function above use
// it afterwards. Exit code 2 means that the thread list had no space in it, and so did not show
// two threads before the exit.
TEST_F(ApplogLoggerTest, LoggersAreOffOnceTheStateIsGone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto* check = new after_exit_check;
            std::ostringstream out;
            applog::ostream_sink::add_sink(out, log_level::trace);
            std::atomic<bool> logged{false};
            check->late = std::thread([check, &logged] {
                APPLOG(log_level::info) << "late thread";
                logged = true;
                while (!check->release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            while (!logged)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (applog::active_threads().find(' ') == std::string::npos) std::_Exit(2);
            g_after_exit = check;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "logging off after exit");
}

} // namespace
} // namespace logger_test_cases
