/*
 * Checks the platform functions against independent sources: chosen environment values, /proc,
 * uname, the password database and the log lines they write. Environment changes affect the whole
 * process, so the tests that make them hold saved_env objects that undo them at scope end. Log
 * tests hold a captured_log, which keeps a capture_sink registered for its lifetime, and nice_of
 * reads priorities from /proc instead of the getpriority call under test. Lowering a priority is
 * tried on a worker thread, so the test runner keeps its own.
 */
#include "acquisition/platform.hpp"

#include "applog/sink.hpp"

#include <gtest/gtest.h>

#include <pwd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Restores an environment variable when the test ends.
struct saved_env {
    std::string name;
    // Must stay declared before value: members are initialised in declaration order, and value
    // reads had to avoid building a string from a null pointer.
    bool had;
    std::string value;
    explicit saved_env(char const* n)
        : name(n), had(std::getenv(n) != nullptr), value(had ? std::getenv(n) : "") {}
    // Unset and empty are kept apart: a variable that did not exist is removed again, not left
    // behind as an empty string.
    ~saved_env() {
        if (had)
            setenv(name.c_str(), value.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

TEST(Platform, ApplicationSupportFolder) {
    saved_env home("HOME"), xdg("XDG_DATA_HOME");
    setenv("HOME", "/home/someone", 1);
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(platform::application_support_folder(), "/home/someone/.local/share");

    setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(platform::application_support_folder(), "/srv/data");

    setenv("XDG_DATA_HOME", "relative/data", 1); // not absolute: ignored
    EXPECT_EQ(platform::application_support_folder(), "/home/someone/.local/share");

    unsetenv("XDG_DATA_HOME");
    // HOME is 2001 characters here and is cut to 1023; "/.local/share" adds 13, so the expected
    // length is 1036.
    setenv("HOME", std::string(2000, 'h').insert(0, "/").c_str(), 1);
    EXPECT_EQ(platform::application_support_folder().string().size(),
              1023u + std::string("/.local/share").size());

    // With both variables unset the base comes from the password database, which differs between
    // machines, so only a non-empty result is required.
    unsetenv("HOME");
    EXPECT_FALSE(platform::application_support_folder().empty());
}

TEST(Platform, MachineFacts) {
    EXPECT_EQ(platform::processor_count(), static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GE(platform::processor_count(), 1u);

    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    unsigned long long kib = 0;
    meminfo >> key >> kib;
    ASSERT_EQ(key, "MemTotal:");
    // kib / 1024 equals the function's kib * 1024 / 1048576, rounding down included.
    EXPECT_EQ(platform::physical_memory_mb(), kib / 1024);

    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(platform::os_version(), std::string("OS X ") + u.release);
    EXPECT_EQ(platform::machine_name(), "Macintosh");
}

TEST(Platform, PicturesFolder) {
    saved_env home("HOME");
    // An empty HOME must behave like an unset one: both fall back to the password database.
    struct case_t {
        char const* home; // null: unset
        std::string expected;
    } const cases[] = {
        {"/home/someone", "/home/someone/Pictures"},
        {nullptr, std::string(getpwuid(getuid())->pw_dir) + "/Pictures"},
        {"", std::string(getpwuid(getuid())->pw_dir) + "/Pictures"},
    };
    for (auto const& c : cases) {
        if (c.home)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        EXPECT_EQ(platform::pictures_folder(), c.expected) << (c.home ? c.home : "(unset)");
    }
    // A long HOME is kept whole.
    std::string const long_home = "/" + std::string(2000, 'h');
    // Unlike the application support folder, this path must not be cut at 1023 characters.
    setenv("HOME", long_home.c_str(), 1);
    EXPECT_EQ(platform::pictures_folder(), long_home + "/Pictures");
}

TEST(Platform, DataFolders) {
    saved_env home("HOME"), xdg("XDG_DATA_HOME");
    setenv("HOME", "/home/someone", 1);
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(platform::user_data_base_folder(), platform::application_support_folder());

    // Nothing to prepare: the folder is neither made nor required.
    auto const missing = std::filesystem::temp_directory_path() / "acquisition_test_no_such_folder";
    // A folder left over from an earlier run would make the last check fail.
    std::filesystem::remove_all(missing);
    platform::prepare_data_folder(missing);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// Collects finished lines in memory for comparison and drops partial texts, which are date
// notices. Loggers may write from several threads, so the mutex guards both the writing and the
// reading of the list.
class capture_sink : public applog::filter_sink {
  public:
    capture_sink() : filter_sink(applog::log_level::debug) {}
    void write(std::string const& text, bool partial, bool) override {
        if (partial) return;
        std::lock_guard<std::mutex> g(mutex_);
        lines_.push_back(text);
    }
    // Returns a copy, so the caller can go through the lines without holding the lock.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Ties the sink's registration to a scope, so that a failed ASSERT, which returns early from the
// test, still removes it.
struct captured_log {
    std::shared_ptr<capture_sink> sink = std::make_shared<capture_sink>();
    captured_log() { applog::register_sink(sink); }
    ~captured_log() { applog::remove_sink(sink); }
    // The texts of the lines that contain `fragment`, from `fragment` on.
    std::vector<std::string> texts_from(std::string const& fragment) const {
        std::vector<std::string> out;
        // Cuts off what precedes the fragment (time stamp, thread name, level) and the newline
        // after it, so that the results can be compared exactly.
        for (auto const& l : sink->lines())
            if (auto at = l.find(fragment); at != std::string::npos)
                out.push_back(l.substr(at, l.find('\n', at) - at));
        return out;
    }
};

// The nice value of one thread of this process, as the kernel reports it (field 19 of its stat line).
int nice_of(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The thread name stands in parentheses and may itself hold blanks or ")", so parsing starts
    // after the last ")". The + 2 also skips the following blank, which makes field 3 the next one
    // read.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    // Counting from 3 to 19 makes 17 extractions, and the last one leaves field 19 in the string.
    for (int i = 3; i <= 19; ++i)
        fields >> field;
    return std::stoi(field);
}

TEST(Platform, LowerThreadPriorityLowersOnlyTheCallingThread) {
    pid_t const main_tid = gettid();
    int const main_before = nice_of(main_tid);
    captured_log log;
    int worker_nice = 0;
    // The lowered priority disappears with this thread; an ordinary user often cannot raise a nice
    // value back.
    std::thread worker([&] {
        platform::set_lower_thread_priority();
        worker_nice = nice_of(gettid());
    });
    // Joining first orders the worker's write to worker_nice before the reads below.
    worker.join();
    EXPECT_EQ(worker_nice, 19);
    EXPECT_EQ(nice_of(main_tid), main_before) << "another thread's priority changed";
    auto const lines = log.texts_from("priority for process");
    ASSERT_EQ(lines.size(), 1u);
    // The priorities are logged before the change, and a new thread inherits its creator's nice
    // value, so both numbers are the old one.
    EXPECT_EQ(lines[0], "priority for process: " + std::to_string(main_before) +
                            "  for thread: " + std::to_string(main_before));
    EXPECT_EQ(log.texts_from("new priority"), std::vector<std::string>{"new priority for thread: 19"});
}

TEST(Platform, LowerPriorityOnlyLogs) {
    pid_t const tid = gettid();
    int const before = nice_of(tid);
    captured_log log;
    platform::set_lower_priority();
    EXPECT_EQ(nice_of(tid), before);
    std::string const priorities =
        "priority for process: " + std::to_string(before) + "  for thread: " + std::to_string(before);
    // The test body runs on the main thread, so the process id and the thread id name the same
    // thread and both numbers agree.
    EXPECT_EQ(log.texts_from("priority for process"), std::vector<std::string>{priorities});
    EXPECT_EQ(log.texts_from("set_lower"), std::vector<std::string>{"set_lower_priority not support on osx"});
}

TEST(Platform, RunCommandGivesTheExitStatus) {
    EXPECT_TRUE(platform::run_command("true", "x"));
    EXPECT_FALSE(platform::run_command("false", "x"));
    // A program that cannot be found must give false like a failing one, not an exception.
    EXPECT_FALSE(platform::run_command("no-such-command-of-the-engine", "x"));
    // The argument reaches the program whole, blanks and quotes included; no shell reads it.
    auto const dir = std::filesystem::temp_directory_path() / ("run_command_" + std::to_string(::getpid()));
    // The process id in the folder name keeps simultaneous test runs apart.
    std::filesystem::create_directories(dir);
    std::string const odd = (dir / "a b'c;d").string();
    EXPECT_TRUE(platform::run_command("touch", odd));
    EXPECT_TRUE(std::filesystem::exists(odd));
    std::filesystem::remove_all(dir);
}

TEST(Platform, OpenPathRefusesWhatDoesNotExist) {
    // "--help" and the URL are taken as relative paths that name no file, so they are refused
    // before the opener starts and the test needs no desktop.
    for (char const* path : {"", "--help", "/no/such/path/of/the/engine", "https://example.invalid/"}) {
        try {
            platform::open_path(path);
            // ADD_FAILURE records the failure without leaving the loop, so the remaining paths are
            // still tried.
            ADD_FAILURE() << "no failure for '" << path << "'";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "unable to open path") << path;
        }
    }
}

// Only the form of the paths is checked; the application need not be installed.
TEST(Platform, AppResourcesPath) {
    EXPECT_EQ(platform::app_resources_path().filename(), "Resources");
    EXPECT_TRUE(platform::app_resources_path().is_absolute());
    EXPECT_EQ(platform::engine_resources_path(), platform::app_resources_path() / "engine");
}

} // namespace
