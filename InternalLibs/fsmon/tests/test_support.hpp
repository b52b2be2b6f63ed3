#pragma once
// Shared helpers of the folder-monitor tests: a temporary folder tree, commands run without a shell, a
// log capture and a bounded wait on the change queue.

#include "fsmon/item.hpp"
#include "fsmon/monitor.hpp"
#include "fsmon/quoted.hpp"

#include "applog/sink.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fsmon_test {

namespace fs = std::filesystem;

class temp_dir {
  public:
    temp_dir() {
        std::string pattern = (fs::temp_directory_path() / "fsmon_test_XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~temp_dir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path const& path() const { return path_; }

  private:
    fs::path path_;
};

inline void write_file(fs::path const& p, std::string const& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Builds entries below `root`: names ending in "/" are folders, others files holding their own name.
inline void make_tree(fs::path const& root, std::initializer_list<std::string> entries) {
    for (auto const& e : entries) {
        if (!e.empty() && e.back() == '/')
            fs::create_directories(root / e);
        else
            write_file(root / e, e);
    }
}

// Runs a program with its arguments (no shell); returns its exit status.
inline int run(std::vector<std::string> args) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An item as text for comparisons: the printed form without the quotes around paths.
inline std::string text(fsmon::item const& i) {
    switch (i.type) {
    case fsmon::item::RENAME_FILE:
    case fsmon::item::RENAME_DIR: {
        std::ostringstream out;
        out << (i.type == fsmon::item::RENAME_FILE ? "RENAME_FILE " : "RENAME_DIR ") << i.old_path.string()
            << " -> " << i.path.string();
        return out.str();
    }
    case fsmon::item::REMOVE_ROOT:
        return "REMOVE_ROOT";
    default: {
        std::ostringstream out;
        out << i;
        std::string s = out.str();
        return s.substr(0, s.find(' ')) + " " + i.path.string();
    }
    }
}

class capture_sink : public applog::filter_sink {
  public:
    explicit capture_sink(applog::log_level level) : filter_sink(level) {}
    void write(std::string const& line, bool partial, bool) override {
        if (partial) return;
        std::lock_guard<std::mutex> g(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines_with(std::string const& fragment) const {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<std::string> out;
        for (auto const& l : lines_)
            if (l.find(fragment) != std::string::npos) out.push_back(l);
        return out;
    }
    // Whether some line holds every fragment.
    bool has(std::initializer_list<std::string> fragments) const {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto const& l : lines_) {
            bool all = true;
            for (auto const& p : fragments)
                all = all && l.find(p) != std::string::npos;
            if (all) return true;
        }
        return false;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Registers a capture sink at DEBUG for the lifetime of the object.
struct captured_log {
    std::shared_ptr<capture_sink> sink = std::make_shared<capture_sink>(applog::log_level::debug);
    captured_log() { applog::register_sink(sink); }
    ~captured_log() { applog::remove_sink(sink); }
};

// Stops a queue when a generous time has passed without cancel(), so that a missing item fails the test
// instead of hanging it.
class watchdog {
  public:
    explicit watchdog(fsmon::item_queue& queue, std::chrono::seconds limit = std::chrono::seconds(60))
        : thread_([this, &queue, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cond_.wait_for(lock, limit, [this] { return done_; })) {
                  fired_ = true;
                  queue.stop();
              }
          }) {}
    ~watchdog() { cancel(); }
    void cancel() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            done_ = true;
        }
        cond_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool fired() const { return fired_; }

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// Pops items until one prints as `last` (not included); on time-out returns what came, with "TIMEOUT".
inline std::vector<std::string> pop_until(fsmon::item_queue& queue, std::string const& last) {
    std::vector<std::string> got;
    watchdog dog(queue);
    try {
        for (;;) {
            bool empty = false;
            std::string t = text(queue.pop(empty));
            if (t == last) return got;
            got.push_back(t);
        }
    } catch (fsmon::item_queue::shutdown const&) {
        got.push_back("TIMEOUT");
    }
    return got;
}

// Waits (up to a generous limit) until `done` holds; returns whether it did.
template <class Pred> bool eventually(Pred done) {
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace fsmon_test
