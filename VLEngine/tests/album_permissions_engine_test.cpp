// Album sharing rules through a running engine (tools/album_permissions_check.py): the writer's cases with
// their undo records, the inheritance chains, rule sets checked against a model of the ranking and level
// walk, a stored parent cycle and a stored table name of another form. The engines run in private mount and
// IPC namespaces with HOME in the test's own folder, which needs root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the program with its arguments and the given environment, never through a shell; its exit status
// and its standard output and error together.
std::pair<int, std::string> run_checked_program(std::vector<std::string> const& argv,
                                                std::vector<std::string> const& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    std::vector<char*> args, envp;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto const& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::setpgid(0, 0);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(AlbumPermissionsEngine, RulesThroughTheEngine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    char tmpl[] = "/var/tmp/vlengine-perms-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path const work = tmpl;
    // The engines' private /tmp hides the host's, where the build folder may live: run a copy.
    fs::create_directories(work / "bin");
    fs::copy_file(VLENGINE_PATH, work / "bin" / "VLEngine");
    std::vector<std::string> env{"HOME=" + (work / "home").string()};
    for (char const* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (char const* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    auto const [code, output] =
        run_checked_program({"python3", std::string(VL_SOURCE_DIR) + "/tools/album_permissions_check.py",
                             (work / "bin" / "VLEngine").string(), (work / "run").string()},
                            env);
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("ok\n"), std::string::npos) << output;
    fs::remove_all(work);
}

} // namespace
