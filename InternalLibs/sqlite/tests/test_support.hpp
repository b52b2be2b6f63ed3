#pragma once
// Shared by the sqlite and dba tests: a temporary folder, a log capture sink and a runner for
// independent tools (the sqlite3 CLI, python3) started without a shell.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "applog/sink.hpp"

extern char** environ;

namespace db_test {

class capture_sink : public applog::filter_sink {
  public:
    explicit capture_sink(applog::log_level level) : filter_sink(level) {}

    void write(std::string const& text, bool partial, bool) override {
        if (partial) return;
        std::lock_guard<std::mutex> g(mutex_);
        lines_.push_back(text);
    }

    std::vector<std::string> lines_with(std::string const& part) const {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<std::string> out;
        for (auto const& l : lines_)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }

    void clear() {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Registers a capture sink for the lifetime of the object.
struct captured_log {
    std::shared_ptr<capture_sink> sink = std::make_shared<capture_sink>(applog::log_level::trace);
    captured_log() { applog::register_sink(sink); }
    ~captured_log() { applog::remove_sink(sink); }
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class temp_dir {
  public:
    temp_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vl_db_test_XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path const& path() const { return path_; }
    std::string file(std::string const& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

struct run_result {
    int status = -1;
    std::string out;
};

// Runs a program found on PATH with the arguments, feeding `input` to its standard input; returns its
// exit status and standard output (with its standard error when merge_errors is set).
inline run_result run(std::vector<std::string> const& argv, std::string const& input = "",
                      bool merge_errors = false) {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    if (merge_errors) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int const rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    std::size_t off = 0;
    while (off < input.size()) {
        ssize_t n = ::write(in_pipe[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    close(in_pipe[1]);
    run_result r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<std::size_t>(n));
    close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The sqlite3 CLI's answer to one SQL text on a file, trailing newline removed; with merge_errors its
// error messages too.
inline std::string cli(std::string const& file, std::string const& sql, bool merge_errors = false) {
    auto r = run({"sqlite3", "-batch", file, sql}, "", merge_errors);
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r'))
        r.out.pop_back();
    return r.out;
}

} // namespace db_test

namespace db_test {

// A program running beside the test, its standard input and output on pipes.
class child_process {
  public:
    explicit child_process(std::vector<std::string> const& argv) {
        int in_pipe[2], out_pipe[2];
        if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
        posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int const rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in_pipe[0]);
        close(out_pipe[1]);
        in_ = in_pipe[1];
        out_ = out_pipe[0];
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~child_process() {
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // One line of the child's output without its newline; empty at the end of the output.
    std::string read_line() {
        std::string line;
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    void write_line(std::string const& line) {
        std::string const text = line + "\n";
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write to child failed");
    }
    // Ends the child with SIGKILL, as a crash or a power cut would, and reaps it.
    void kill_now() {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    int wait() {
        close(in_);
        in_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

} // namespace db_test
