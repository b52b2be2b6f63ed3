// The notifier used directly, on the calling thread: queue overflow, stop from another thread and a
// root that cannot be read.

#include "fsmon/detail/inotify_notifier.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace notifier_test_cases {

namespace {

using namespace fsmon_test;

fsmon::notifier_settings quick() {
    fsmon::notifier_settings s;
    s.latency = std::chrono::milliseconds(50);
    s.empty_file_pause = std::chrono::milliseconds(10);
    s.empty_file_attempts = 3;
    return s;
}

std::vector<std::string> next_changes(fsmon::change_notifier& n, std::size_t count) {
    std::vector<std::string> out;
    while (out.size() < count)
        out.push_back(text(n.next_change()));
    return out;
}

TEST(InotifyNotifier, AnOverflowRescansEveryFolder) {
    temp_dir dir;
    fs::path const root = dir.path();
    make_tree(root, {"d1/old.jpg", "d2/", "d2/deep/", "top.jpg"});
    captured_log log;
    auto n = std::dynamic_pointer_cast<fsmon::inotify_notifier>(make_change_notifier(root, {}, quick()));
    ASSERT_TRUE(n);
    write_file(root / "d1/a.jpg", "a");
    fs::remove(root / "d1/old.jpg");
    write_file(root / "d2/deep/b.jpg", "b");
    fs::rename(root / "top.jpg", root / "top2.jpg");
    // Every event of these changes is dropped: only the rescan of every folder can find them.
    n->simulate_overflow();
    EXPECT_EQ(next_changes(*n, 4),
              (std::vector<std::string>{"RENAME_FILE top.jpg -> top2.jpg", "REMOVE_FILE d1/old.jpg",
                                        "CREATE_FILE d1/a.jpg", "CREATE_FILE d2/deep/b.jpg"}));
    EXPECT_TRUE(log.sink->has({"osx_fsevents[", "] event queue overflow"}));
    n->stop();
}

TEST(InotifyNotifier, AnEmptyFileIsWaitedForOnlyWhenNew) {
    temp_dir dir;
    write_file(dir.path() / "empty.jpg", "");
    fsmon::notifier_settings slow = quick();
    slow.empty_file_pause = std::chrono::seconds(20); // a wait shows as a test that does not finish in time
    slow.empty_file_attempts = 2;
    // The first listing of a folder does not wait for its empty files.
    auto made = std::async(std::launch::async, [&] { return make_change_notifier(dir.path(), {}, slow); });
    ASSERT_EQ(made.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the first scan waited";
    auto n = made.get();
    // A later listing does not wait for an empty file it already knows.
    write_file(dir.path() / "a.jpg", "a");
    auto change = std::async(std::launch::async, [&] { return text(n->next_change()); });
    ASSERT_EQ(change.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the rescan waited for a known empty file";
    EXPECT_EQ(change.get(), "CREATE_FILE a.jpg");
    n->stop();
}

TEST(InotifyNotifier, StopFromAnotherThreadAbortsAWaitingNextChange) {
    temp_dir dir;
    captured_log log;
    auto n = fsmon::make_change_notifier(dir.path(), {}, quick());
    auto waiting = std::async(std::launch::async, [&] { return n->next_change(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
        << "next_change returned with nothing changed";
    n->stop();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "next_change still waits";
    EXPECT_THROW(waiting.get(), fsmon::change_notifier::aborted);
    // Once stopped, every later call throws as soon as it would wait.
    EXPECT_THROW(n->next_change(), fsmon::change_notifier::aborted);
    EXPECT_TRUE(log.sink->has({"osx_fsevents[", "] stop request"}));
    EXPECT_TRUE(log.sink->has({"osx_fsevents[", "] stopped"}));
}

TEST(InotifyNotifier, AnUnreadableRootFailsConstruction) {
    temp_dir dir;
    captured_log log;
    try {
        fsmon::make_change_notifier(dir.path() / "missing", {}, quick());
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "get_inode failed");
    }
    EXPECT_TRUE(log.sink->has({"ERROR", "osx_fsevents[", "missing\"] get_inode failed"}));
    EXPECT_TRUE(log.sink->has({"WARNING", "osx_fsevents get_inode[", "] lstat: No such file or directory"}));
}

TEST(InotifyNotifier, LogsConstructionAndDestruction) {
    temp_dir dir;
    make_tree(dir.path(), {"d/sub/"});
    captured_log log;
    fsmon::make_change_notifier(dir.path(), {}, quick()).reset();
    EXPECT_EQ(log.sink->lines_with("] constructed").size(), 2u) << "the notifier and its detail both log it";
    EXPECT_TRUE(log.sink->has({"] destructed"}));
    EXPECT_TRUE(log.sink->has({"DEBUG", "] added subdir sub "}));
}

} // namespace

} // namespace notifier_test_cases
