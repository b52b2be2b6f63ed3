#pragma once

// What the tests that start the engine program share: running a checker program without a shell and
// collecting its output, a work folder outside /tmp with a copy of the program, and the environment an
// engine gets (its own HOME, the search path and the sanitizer settings of the test).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine_test_support {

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

// A new folder under /var/tmp named after `what` (outside /tmp, which each engine's namespace hides);
// an empty path when it cannot be made.
inline std::filesystem::path make_work_folder(std::string const& what) {
    std::string tmpl = "/var/tmp/vlengine-" + what + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
}

// Copies the engine program into `folder` (made if missing) and returns the copy's path. The namespace
// hides the host's /tmp, where the build folder may live, so the engines run the copy.
inline std::filesystem::path copy_engine_into(std::filesystem::path const& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::path program = folder / "VLEngine";
    std::filesystem::copy_file(VLENGINE_PATH, program);
    return program;
}

// The environment of an engine or checker: HOME as given, and PATH and the sanitizer settings as the
// test has them.
inline std::vector<std::string> engine_env(std::filesystem::path const& home) {
    std::vector<std::string> env{"HOME=" + home.string()};
    for (char const* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (char const* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    return env;
}

// The path of a checker program of the source tree's tools/ folder.
inline std::string tool_path(std::string const& name) { return std::string(VL_SOURCE_DIR) + "/tools/" + name; }

} // namespace engine_test_support
