/*
 * Checks that a failed assertion is both logged and thrown with the same text, and that leak
 * counters report what is left when they end. Captured sinks show the logged lines, while
 * file-level counters record how often a condition ran and on which line it failed. The last test
 * needs a process of its own, because its report appears during exit.
 */
#include "applog/assert.hpp"
#include "applog/leak_detector.hpp"
#include "applog/logger.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <iostream>
#include <new>
#include <thread>

using namespace applog_test;
using applog::log_level;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

class ApplogAssertTest : public logging_test {};

int evaluations = 0;
bool counted_true() {
    ++evaluations;
    return true;
}

int check_line = 0;
int checked_half(int x) {
    // The assertion must stay on the very next line, or the expected text in the Macro test names
    // the wrong one.
    check_line = __LINE__ + 1;
    APPLOG_ASSERT(x % 2 == 0);
    return x / 2;
}

struct counted : applog::leak_detector<counted> {};
struct never_made : applog::leak_detector<never_made> {};

} // namespace

TEST_F(ApplogAssertTest, TextIsLoggedAndThrown) {
    auto sink = add_capture(log_level::error);
    try {
        applog::assertion_failed("x > 0", "void f()", "a", 7);
    } catch (const applog::assertion_failure& e) {
        EXPECT_STREQ(e.what(), "ASSERT FAILED [a:7 void f()] x > 0");
    }
    EXPECT_THAT(sink->lines(),
                ElementsAre(EndsWith(" MAIN     ERROR: ASSERT FAILED [a:7 void f()] x > 0\n")));
}

TEST_F(ApplogAssertTest, ThrowsWithNoSinkTakingErrors) {
    // A failed assertion is logged at error, which a fatal sink rejects; the exception must come
    // regardless.
    auto sink = add_capture(log_level::fatal);
    EXPECT_THROW(applog::assertion_failed("c", "f", "file", 1), applog::assertion_failure);
    EXPECT_TRUE(sink->lines().empty());
    applog::remove_sink(sink);
    EXPECT_THROW(applog::assertion_failed("c", "f", "file", 1), std::exception);
}

TEST_F(ApplogAssertTest, Macro) {
    auto sink = add_capture(log_level::error);
    evaluations = 0;
    APPLOG_ASSERT(counted_true());
    // The macro must evaluate its condition exactly once, since it may have side effects.
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(checked_half(4), 2);
    EXPECT_TRUE(sink->lines().empty());

    try {
        checked_half(3);
        ADD_FAILURE() << "no exception";
    } catch (const applog::assertion_failure& e) {
        // The function name has the form GCC gives it, with "{anonymous}"; other compilers may
        // spell it differently.
        EXPECT_EQ(std::string(e.what()), "ASSERT FAILED [" __FILE__ ":" + std::to_string(check_line) +
                                             " int {anonymous}::checked_half(int)] x % 2 == 0");
    }
    EXPECT_EQ(sink->lines().size(), 1u);
}

TEST_F(ApplogAssertTest, LeakCounter) {
    auto sink = add_capture(log_level::error);
    {
        // Two up and one down leave 1, which is reported when the counter is destroyed at the end
        // of the block. The balanced counter stays silent, and the last one ends at -1 under the
        // mangled name of int, "i".
        applog::leak_counter c(typeid(counted));
        c.increment();
        c.increment();
        c.decrement();
        EXPECT_EQ(c.count(), 1);
    }
    {
        applog::leak_counter balanced(typeid(counted));
        balanced.increment();
        balanced.decrement();
    }
    {
        applog::leak_counter negative(typeid(int));
        negative.decrement();
    }
    EXPECT_THAT(sink->lines(), ElementsAre(EndsWith("ERROR: leak_detector: 1 objects of type " +
                                                    std::string(typeid(counted).name()) + "\n"),
                                           EndsWith("ERROR: leak_detector: -1 objects of type i\n")));
}

TEST_F(ApplogAssertTest, LeakDetectorCountsLiveObjects) {
    EXPECT_EQ(applog::leak_detector<never_made>::refcount.count(), 0);
    auto* a = new counted;
    auto* b = new counted(*a);
    counted c;
    // Assignment makes no object, so the count stays at three: a, its copy b, and c.
    c = *a;
    // Both loops create and destroy objects at the same time; a counter that lost updates would
    // not come back to 3.
    std::thread t([] {
        for (int i = 0; i < 1000; ++i)
            counted local;
    });
    for (int i = 0; i < 1000; ++i)
        counted local;
    t.join();
    EXPECT_EQ(applog::leak_detector<counted>::refcount.count(), 3);
    delete b;
    EXPECT_EQ(applog::leak_detector<counted>::refcount.count(), 2);
    delete a;
    EXPECT_EQ(applog::leak_detector<counted>::refcount.count(), 1);
    EXPECT_EQ(&applog::leak_detector<counted>::refcount.type(), &typeid(counted));
}

TEST_F(ApplogAssertTest, LeakIsReportedAtExit) {
    // This style runs the test program afresh for the child, so the library's static objects start
    // and end there normally.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            applog::ostream_sink::add_sink(std::cerr, log_level::info);
            alignas(counted) static unsigned char storage[sizeof(counted)];
            new (storage) counted; // never destroyed: reported when the process ends
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "ERROR: leak_detector: 1 objects of type .*counted.*MAIN     INFO: thread leave");
}
