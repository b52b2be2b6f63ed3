/*
 * Runs the logging library's modules, guards and sinks against expected text. Most tests register
 * a capture_sink, log from a fresh std::thread, join it and then compare the recorded lines, so
 * naming state left on one thread cannot affect the next case. A module_guard puts a module on its
 * thread for the length of a scope, so the order in which guards are destroyed decides which leave
 * lines appear and when. Where threads must overlap, barriers fix the order of their steps. The
 * registry is shared by the whole process, which is why sinks registered by hand are also passed
 * to track() for removal in TearDown.
 */
#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "logging_state.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <barrier>
#include <stdexcept>
#include <thread>

namespace module_test_cases {
namespace {

using namespace applog_test;
using applog::log_level;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

class ApplogModuleTest : public logging_test {};

void log_text(log_level level, const std::string& text) {
    APPLOG(level) << text;
}

// Flags combine by bitwise or, so passing numbered as extra gives a thread module that also takes
// a running number.
applog::module thread_module(const std::string& name, int extra = 0) {
    return applog::module(name, applog::module::thread | extra);
}

// The text of a line after the level's ": ".
std::string body(const std::string& line) {
    // The first ": " is the one after the level, so text with its own colon stays whole: "ERROR:
    // module: cycle in hierarchy" gives "module: cycle in hierarchy". A line without the separator
    // is returned unchanged.
    auto p = line.find(": ");
    return p == std::string::npos ? line : line.substr(p + 2);
}

// Partial writes are missing here because lines() skips them. Each entry keeps its trailing
// newline, which the expected strings must therefore include.
std::vector<std::string> bodies(const capture_sink& s) {
    std::vector<std::string> result;
    for (auto& l : s.lines())
        result.push_back(body(l));
    return result;
}

// The display name field of a line (between the time and the level).
std::string name_field(const std::string& line) {
    // The name starts at column 15 and is padded to at least 8 characters, so it covers columns 15
    // to 22 and the search for its end starts at 23. "COMM2" comes back as 8 characters with its
    // padding, while a 10-character name ends at the space in column 25.
    return line.substr(15, line.find(' ', 23) - 15);
}

} // namespace

TEST_F(ApplogModuleTest, MainThreadIsNamedBeforeMain) {
    auto sink = add_capture(log_level::info);
    log_text(log_level::info, "hello");
    ASSERT_EQ(sink->lines().size(), 1u);
    // Ten characters from column 14: the space after the time, MAIN padded to 8, and the space
    // before the level.
    EXPECT_EQ(sink->lines()[0].substr(14, 10), " MAIN     ");
}

TEST_F(ApplogModuleTest, AddressNameThenRename) {
    auto sink = add_capture(log_level::info);
    std::string address;
    std::thread t([&] {
        log_text(log_level::info, "before");
        // The search for a space starts at the name itself, so the address comes back without
        // padding, unlike the result of name_field().
        address = sink->lines().at(0).substr(15, sink->lines().at(0).find(' ', 15) - 15);
        applog::module_guard g(thread_module("LIBRARY"), log_level::info);
        log_text(log_level::info, "after");
    });
    // The join must come before the checks: it makes address readable here and ensures that the
    // guard's leave line has been written.
    t.join();
    EXPECT_THAT(address, MatchesRegex("0x[0-9a-f]+"));
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 4u);
    std::string padded = address;
    // The rename message quotes the old name as padded in the name column. An address longer than
    // 8 characters is kept whole, since the size is the larger of the two.
    padded.resize(std::max<std::size_t>(8, address.size()), ' ');
    EXPECT_EQ(body(lines[1]), "thread enter (rename from " + padded + ")\n");
    EXPECT_EQ(lines[1].substr(15, 9), "LIBRARY  ");
    EXPECT_EQ(lines[2].substr(15), "LIBRARY  INFO: after\n");
    EXPECT_EQ(body(lines[3]), "thread leave\n");
}

// With nothing logged on the thread beforehand, the enter line has no "rename from" part, in
// contrast to AddressNameThenRename.
TEST_F(ApplogModuleTest, ThreadModuleAsFirstAction) {
    auto sink = add_capture(log_level::info);
    std::string listed;
    std::thread t([&] {
        applog::module_guard g(thread_module("FSMON"), log_level::info);
        EXPECT_EQ(g.kind(), "thread");
        listed = applog::active_threads();
    });
    t.join();
    EXPECT_THAT(sink->lines(), ElementsAre(EndsWith("FSMON    INFO: thread enter\n"),
                                           EndsWith("FSMON    INFO: thread leave\n")));
    // The leading space shows that FSMON follows another entry in the list rather than opening it.
    EXPECT_THAT(listed, HasSubstr(" FSMON"));
    EXPECT_THAT(applog::active_threads(), ::testing::Not(HasSubstr("FSMON")));
}

TEST_F(ApplogModuleTest, NumberingPerName) {
    // Running numbers are process-wide: names of their own keep a repeated run of this test in one
    // process independent of the runs before it.
    static int run = 0;
    // Gives "COMM" on the first run and "COMM_" on the second, so the second run starts counting
    // again at "COMM_0".
    std::string const suffix(static_cast<std::size_t>(run++), '_');
    std::string const comm = "COMM" + suffix, event = "EVENT" + suffix;

    EXPECT_EQ(applog::module(comm, applog::module::numbered).name(), comm + "0");
    // The thread flag does not select a separate counter: this module takes 1 after the plain
    // numbered one took 0. EVENT has its own counter and starts at 0.
    EXPECT_EQ(applog::module(comm, applog::module::numbered | applog::module::thread).name(), comm + "1");
    EXPECT_EQ(applog::module(event, applog::module::numbered | applog::module::thread).name(), event + "0");
    EXPECT_EQ(applog::module(comm).name(), comm) << "unnumbered modules take no number";

    auto sink = add_capture(log_level::info);
    std::vector<std::thread> pool;
    for (int i = 0; i < 3; ++i)
        pool.emplace_back(
            [&] { applog::module_guard g(thread_module(comm, applog::module::numbered), log_level::info); });
    for (auto& t : pool)
        t.join();
    std::vector<std::string> names;
    for (auto& l : sink->lines_with("thread enter"))
        names.push_back(name_field(l));
    // The threads may enter in any order, so the names are sorted before comparing. Numbers 0 and
    // 1 were used above, which leaves 2, 3 and 4 for the three threads.
    std::sort(names.begin(), names.end());
    auto padded = [](std::string n) {
        if (n.size() < 8) n.append(8 - n.size(), ' ');
        return n;
    };
    EXPECT_THAT(names, ElementsAre(padded(comm + "2"), padded(comm + "3"), padded(comm + "4")));
}

// A thread keeps its last name after the guard ends. Entering BG1 again is therefore a plain
// enter, while ASYNC3 reports a rename from BG1, padded to 8 characters.
TEST_F(ApplogModuleTest, ReenteringAfterGuardEnds) {
    auto sink = add_capture(log_level::info);
    std::thread t([] {
        { applog::module_guard g(thread_module("BG1"), log_level::info); }
        { applog::module_guard g(thread_module("BG1"), log_level::info); }
        { applog::module_guard g(thread_module("ASYNC3"), log_level::info); }
    });
    t.join();
    EXPECT_THAT(bodies(*sink),
                ElementsAre("thread enter\n", "thread leave\n", "thread enter\n", "thread leave\n",
                            "thread enter (rename from BG1     )\n", "thread leave\n"));
}

// The failed guard must leave the thread as it was: the error line, the next log line and the list
// of active threads still say PEER. As second was never constructed, it has no destructor to run,
// and there is a single leave line.
TEST_F(ApplogModuleTest, SecondThreadModuleThrows) {
    auto sink = add_capture(log_level::info);
    std::thread t([&] {
        applog::module_guard g(thread_module("PEER"), log_level::info);
        try {
            applog::module_guard second(thread_module("UPNP"), log_level::info);
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "cannot enter two thread modules in single thread");
        }
        log_text(log_level::info, "still PEER");
        EXPECT_THAT(applog::active_threads(), HasSubstr("PEER"));
        EXPECT_THAT(applog::active_threads(), ::testing::Not(HasSubstr("UPNP")));
    });
    t.join();
    EXPECT_THAT(sink->lines(), ElementsAre(EndsWith("PEER     INFO: thread enter\n"),
                                           EndsWith("PEER     ERROR: additional thread module entered\n"),
                                           EndsWith("PEER     INFO: still PEER\n"),
                                           EndsWith("PEER     INFO: thread leave\n")));
}

// An empty name neither renames the thread nor logs an enter or leave line, even to a sink that
// takes trace. The one line carries the thread's address as its name.
TEST_F(ApplogModuleTest, EmptyThreadModuleIsSilent) {
    auto sink = add_capture(log_level::trace);
    std::thread t([&] {
        applog::module_guard g(thread_module(""), log_level::info);
        EXPECT_EQ(g.kind(), "");
        log_text(log_level::info, "x");
    });
    t.join();
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_THAT(sink->lines()[0].substr(15), MatchesRegex("0x[0-9a-f]+ +INFO: x\n"));
}

// A section's name goes in front of the text, while the thread module shows in the name column, so
// "inside" becomes "DB inside" without LIBRARY. The enter and leave lines already carry the
// section's own prefix.
TEST_F(ApplogModuleTest, SectionsAfterLogging) {
    auto sink = add_capture(log_level::info);
    std::thread t([] {
        applog::module_guard g(thread_module("LIBRARY"), log_level::info);
        {
            applog::module_guard db(applog::module("DB"), log_level::info);
            EXPECT_EQ(db.kind(), "section");
            log_text(log_level::info, "inside");
        }
        log_text(log_level::info, "outside");
    });
    t.join();
    EXPECT_THAT(bodies(*sink), ElementsAre("thread enter\n", "DB section enter\n", "DB inside\n",
                                           "DB section leave\n", "outside\n", "thread leave\n"));
}

// A section that is the first thing on a thread has an empty kind and logs no enter or leave line,
// yet it still prefixes the text. INNER comes later and is announced; its guard is destroyed
// first, so its leave line still shows both names.
TEST_F(ApplogModuleTest, FirstSectionOnFreshThreadIsSilent) {
    auto sink = add_capture(log_level::info);
    std::thread t([] {
        applog::module_guard outer(applog::module("OUTER"), log_level::info);
        EXPECT_EQ(outer.kind(), "");
        log_text(log_level::info, "a");
        applog::module_guard inner(applog::module("INNER"), log_level::info);
        EXPECT_EQ(inner.kind(), "section");
        log_text(log_level::info, "b");
    });
    t.join();
    EXPECT_THAT(bodies(*sink), ElementsAre("OUTER a\n", "OUTER INNER section enter\n", "OUTER INNER b\n",
                                           "OUTER INNER section leave\n"));
}

TEST_F(ApplogModuleTest, RepeatedAndEmptySectionsAddNothing) {
    auto sink = add_capture(log_level::info);
    std::thread t([] {
        // Makes the thread known to the log first; otherwise DB would be the silent first section
        // and its enter line would be missing.
        log_text(log_level::info, "start");
        applog::module db("DB");
        applog::module_guard first(db, log_level::info);
        // Entering the module that is already current adds no second prefix and no lines. The
        // guards end in reverse order, and the one leave line comes from first.
        applog::module_guard same(db, log_level::info);
        EXPECT_EQ(same.kind(), "");
        applog::module_guard empty(applog::module(""), log_level::info);
        EXPECT_EQ(empty.kind(), "");
        log_text(log_level::info, "x");
    });
    t.join();
    EXPECT_THAT(bodies(*sink), ElementsAre("start\n", "DB section enter\n", "DB x\n", "DB section leave\n"));
}

TEST_F(ApplogModuleTest, ActiveThreads) {
    // Each barrier is one meeting point. library_in fixes the order of the records, started holds
    // the main thread until both names exist, and the two finish barriers let the threads end one
    // at a time so the list can be checked in between.
    std::barrier library_in(2), started(3), finish_library(2), finish_comm(2);
    std::thread library([&] {
        applog::module_guard g(thread_module("LIBRARY"), log_level::info);
        library_in.arrive_and_wait();
        started.arrive_and_wait();
        finish_library.arrive_and_wait();
    });
    library_in.arrive_and_wait(); // records are listed in the order in which they were made
    std::thread comm([&] {
        applog::module_guard g(thread_module("COMM0"), log_level::info);
        started.arrive_and_wait();
        finish_comm.arrive_and_wait();
    });
    started.arrive_and_wait();
    EXPECT_EQ(applog::active_threads(), "MAIN LIBRARY COMM0");
    finish_library.arrive_and_wait();
    library.join();
    EXPECT_EQ(applog::active_threads(), "MAIN COMM0");
    finish_comm.arrive_and_wait();
    comm.join();
    EXPECT_EQ(applog::active_threads(), "MAIN");
}

TEST_F(ApplogModuleTest, AttachRefusesCycles) {
    auto sink = add_capture(log_level::error);
    applog::module a("A"), b("B");
    EXPECT_THROW(a.attach(a), std::logic_error);
    a.attach(b);
    // After a.attach(b) the link is followed from b to a and not back. Attaching a to b would
    // close the loop, so it is refused, and the later check shows that the failed call left no
    // link behind.
    EXPECT_TRUE(b.reaches(a));
    EXPECT_FALSE(a.reaches(b));
    try {
        b.attach(a);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "module: cycle in hierarchy");
    }
    EXPECT_FALSE(a.reaches(b));
    // One error line for each refused attach: the self-attach and the attempt to close the loop.
    EXPECT_THAT(bodies(*sink), ElementsAre("module: cycle in hierarchy\n", "module: cycle in hierarchy\n"));
}

TEST_F(ApplogModuleTest, FilterSinkLevels) {
    capture_sink info(log_level::info);
    applog::module plain("P"), x("X");
    // The second argument is the level reached so far, and the result is the more verbose of it
    // and the sink's own: off gives info, trace stays trace, error is raised to info.
    EXPECT_EQ(info.level(plain, log_level::off), log_level::info);
    EXPECT_EQ(info.level(plain, log_level::trace), log_level::trace);
    EXPECT_EQ(info.level(plain, log_level::error), log_level::info);

    capture_sink error(log_level::error);
    error.set_module_level(x, log_level::debug);
    // A level set for a module takes the place of the sink's general one, so x gets debug from a
    // sink that is otherwise at error, while plain stays at error.
    EXPECT_EQ(error.level(x, log_level::off), log_level::debug);
    EXPECT_EQ(error.level(x, log_level::trace), log_level::trace);
    EXPECT_EQ(error.level(plain, log_level::off), log_level::error);
}

TEST_F(ApplogModuleTest, ModuleLevelHoldsWhileModuleIsOnTheStack) {
    applog::module x("X");
    // Built by hand instead of through add_capture(), so that the module's level is in place
    // before the sink is registered.
    auto sink = std::make_shared<capture_sink>(log_level::info);
    sink->set_module_level(x, log_level::trace);
    applog::register_sink(sink);
    track(sink);

    std::thread t([&] {
        log_text(log_level::info, "info before");
        log_text(log_level::debug, "before");
        {
            applog::module_guard gx(x, log_level::info);
            log_text(log_level::debug, "in X");
            // Y has no level of its own, but X is still on the stack beneath it, so its debug
            // enter line and the trace line inside it pass. Once X is left, "after" is dropped
            // again.
            applog::module_guard inner(applog::module("Y"), log_level::debug);
            log_text(log_level::trace, "in Y");
        }
        log_text(log_level::debug, "after");
        log_text(log_level::info, "info after");
    });
    t.join();
    // Debug text is indented by two tabs and trace text by three, ahead of the module names; info
    // text has none.
    EXPECT_THAT(bodies(*sink), ElementsAre("info before\n", "X section enter\n", "\t\tX in X\n",
                                           "\t\tX Y section enter\n", "\t\t\tX Y in Y\n",
                                           "\t\tX Y section leave\n", "X section leave\n", "info after\n"));
}

// A refused line is refused again only while the thread's modules stay as they were: one module left
// and another entered at the same depth brings that module's level, whichever came before.
TEST_F(ApplogModuleTest, LevelFollowsModulesSwappedAtTheSameDepth) {
    applog::module x("X"), y("Y");
    auto sink = std::make_shared<capture_sink>(log_level::info);
    sink->set_module_level(x, log_level::debug);
    applog::register_sink(sink);
    track(sink);

    std::thread t([&] {
        // Two rounds give both orders of change, Y to X and X back to Y. "in X" passes once in
        // each round, hence two lines.
        for (int round = 0; round < 2; ++round) {
            {
                applog::module_guard gy(y, log_level::trace);
                log_text(log_level::debug, "in Y");
                // Repeats a line that was just refused with the modules unchanged, which must not
                // affect the debug line in X that follows.
                log_text(log_level::debug, "in Y");
            }
            {
                applog::module_guard gx(x, log_level::trace);
                log_text(log_level::debug, "in X");
                log_text(log_level::trace, "trace in X");
            }
        }
        log_text(log_level::debug, "outside");
    });
    t.join();
    EXPECT_THAT(bodies(*sink), ElementsAre("\t\tX in X\n", "\t\tX in X\n"));
}

TEST_F(ApplogModuleTest, ThreadsGetTheirOwnLevels) {
    applog::module x("X");
    auto sink = std::make_shared<capture_sink>(log_level::info);
    sink->set_module_level(x, log_level::debug);
    applog::register_sink(sink);
    track(sink);

    // The first meeting puts A inside X before either thread logs, and the second keeps it there
    // until both have logged. B's debug line is thus refused although X is active on another
    // thread.
    std::barrier both(2);
    std::thread a([&] {
        // Guards at trace keep their enter and leave lines out of the result, as even X's level
        // stops at debug.
        applog::module_guard g(thread_module("A"), log_level::trace);
        applog::module_guard gx(x, log_level::trace);
        both.arrive_and_wait();
        log_text(log_level::debug, "from A");
        both.arrive_and_wait();
    });
    std::thread b([&] {
        applog::module_guard g(thread_module("B"), log_level::trace);
        both.arrive_and_wait();
        log_text(log_level::debug, "from B");
        both.arrive_and_wait();
    });
    a.join();
    b.join();
    EXPECT_THAT(sink->lines(), ElementsAre(EndsWith("A        DEBUG: \t\tX from A\n")));
}

TEST_F(ApplogModuleTest, ResetSink) {
    auto unregistered = std::make_shared<capture_sink>(log_level::info);
    EXPECT_FALSE(applog::reset_sink(unregistered));
    // With the console sink removed and none added, nothing accepts even a fatal message, so the
    // logger tests false.
    EXPECT_FALSE(applog::logger(log_level::fatal)) << "the lock is free again";
    {
        auto state = applog::logging_state::instance();
        std::unique_lock lock(state->m_registry_mutex);
        // Here the caller already holds the registry lock when it calls reset() on the state
        // directly, unlike applog::reset_sink() above.
        EXPECT_FALSE(state->reset(unregistered));
    }

    auto sink = add_capture(log_level::info);
    applog::module x("X");
    std::barrier step(2);
    std::thread t([&] {
        log_text(log_level::info, "start");
        applog::module_guard gx(x, log_level::info);
        log_text(log_level::debug, "rejected");
        // The first wait reports that "rejected" has been handled; the second holds the thread
        // until the level has changed. X stays on its stack throughout, so "accepted" shows that
        // the change reaches a thread that has already had a debug line refused.
        step.arrive_and_wait();
        step.arrive_and_wait();
        log_text(log_level::debug, "accepted");
    });
    step.arrive_and_wait();
    {
        // The inner scope ends the holder before t.join(). If it lived on, the thread's next log
        // call would wait for it while this thread waited in the join.
        auto holder = applog::reset_sink(sink);
        ASSERT_TRUE(holder);
        auto state = applog::logging_state::instance();
        EXPECT_FALSE(state->m_registry_mutex.try_lock_shared()) << "loggers wait while the holder lives";
        sink->set_module_level(x, log_level::debug);
    }
    step.arrive_and_wait();
    t.join();
    EXPECT_THAT(bodies(*sink),
                ElementsAre("start\n", "X section enter\n", "\t\tX accepted\n", "X section leave\n"));
}

TEST_F(ApplogModuleTest, RegisteringTwiceKeepsOneEntry) {
    auto sink = add_capture(log_level::info);
    applog::register_sink(sink);
    log_text(log_level::info, "once");
    EXPECT_EQ(sink->lines().size(), 1u);
    // The sink has had one partial write in all, so the second registration did not add another.
    EXPECT_EQ(sink->notices().size(), 1u);
    auto stranger = std::make_shared<capture_sink>(log_level::info);
    // Removing a sink that was never registered must leave the registered one in place, which the
    // second line confirms.
    applog::remove_sink(stranger);
    log_text(log_level::info, "twice");
    EXPECT_EQ(sink->lines().size(), 2u);
}

} // namespace
} // namespace module_test_cases
