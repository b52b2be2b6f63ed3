#include "acquisition/platform.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace platform {

namespace {

// Starts the program with one argument and waits for it; its exit status, or -1 when it could not be
// started or did not exit normally. The child gets no descriptor of ours beyond the standard three.
int spawn_and_wait(std::string const& program, std::string const& argument) {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 2, 1);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string prog = program;
    std::string arg = argument;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = -1;
    int const rc = ::posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

void open_path(std::filesystem::path const& path) {
    // A path that names nothing is refused before anything runs; the absolute form can never be read
    // by the opener as an option or a URL.
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) throw std::runtime_error("unable to open path");
    std::filesystem::path const absolute = std::filesystem::absolute(path, ec);
    if (ec) throw std::runtime_error("unable to open path");
    if (spawn_and_wait("xdg-open", absolute.string()) != 0) throw std::runtime_error("unable to open path");
}

bool run_command(std::string const& command, std::string const& argument) {
    return spawn_and_wait(command, argument) == 0;
}

} // namespace platform
