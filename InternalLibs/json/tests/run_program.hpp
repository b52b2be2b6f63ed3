#pragma once

// Runs a checker program from a test, without a shell, and collects its output.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace json_test {

// Everything left to read on the descriptor, up to its end.
inline std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// How a checker program is run: with the test's environment or the given one, and with its standard
// error in the collected output or left on the test's.
struct run_options {
    std::optional<std::vector<std::string>> env;
    bool with_stderr = false;
};

// Runs the program (looked up on PATH unless the name has a slash) with its arguments, never through a
// shell, in a process group of its own so that whatever it signals by group never reaches the test; its
// exit status (-1 when it did not exit) and its collected output.
inline std::pair<int, std::string> run_program(std::vector<std::string> const& argv,
                                               run_options const& options = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    std::vector<char*> args, envp;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (options.env) {
        for (auto const& e : *options.env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        if (options.with_stderr) ::dup2(fds[1], 2);
        ::setpgid(0, 0);
        if (options.env)
            ::execvpe(args[0], args.data(), envp.data());
        else
            ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out = read_all(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

} // namespace json_test
