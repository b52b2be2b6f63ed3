// Album copy and move through running engines: tools/album_copy_check.py starts each engine in private
// mount and IPC namespaces with its own HOME (needs root), calls "copy" as an interface client and reads
// the closed library file with the sqlite3 CLI.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace album_copy_test {

// Runs the program (no shell) with standard output in a pipe; its exit status and that output.
std::pair<int, std::string> run_collecting(std::vector<std::string> const& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, ""};
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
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

TEST(EngineAlbumCopy, CopyAndMoveCases) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    // Outside /tmp, which each engine's namespace hides; the program is copied there for the same reason.
    std::string tmpl = "/var/tmp/vlengine-copy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    std::filesystem::path const work = tmpl;
    std::filesystem::path const program = work / "VLEngine";
    std::filesystem::copy_file(VLENGINE_PATH, program);
    auto const [code, out] =
        run_collecting({"python3", std::string(VL_SOURCE_DIR) + "/tools/album_copy_check.py",
                        program.string(), work.string()});
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.rfind("ok ", 0), 0U) << out;
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
}

} // namespace album_copy_test
