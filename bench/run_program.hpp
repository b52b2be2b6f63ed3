#pragma once

// Runs a helper program of a benchmark (a fixture script, a reference tool) without a shell.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench_process {

// Runs argv[0] from PATH with the extra environment entries ahead of this process's, standard output to
// /dev/null; true when it exits with 0.
inline bool run(std::vector<std::string> const& argv,
                std::vector<std::string> const& extra_environment = {}) {
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_storage(extra_environment);
    std::vector<char*> env;
    for (auto& e : env_storage)
        env.push_back(e.data());
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int const spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs one of the repository's Python generators under Debian's interpreter, which has numpy, PIL and
// OpenCV's binding. A benchmark without its inputs measures nothing, so a failure aborts.
inline void run_python(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/python3");
    if (!run(args)) {
        std::fprintf(stderr, "%s failed\n", args[1].c_str());
        std::abort();
    }
}

} // namespace bench_process
