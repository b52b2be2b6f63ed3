// The first road of a photo through the engine program: dropped into the library folder, listed by a
// live query, delivered over HTTP (tools/rpc/photo_delivery_road.py, which starts the engine in private
// mount and IPC namespaces; needs root).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace photo_delivery_road {

// Exit status and standard output of a program started without a shell.
std::pair<int, std::string> run(std::vector<std::string> const& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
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

TEST(PhotoDeliveryRoad, DroppedPhotoIsListedAndServedOverHttp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    char tmpl[] = "/var/tmp/vlengine-road-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::filesystem::path const work = tmpl;
    // The namespace hides the host's /tmp, where the build folder may live: run a copy of the program.
    std::filesystem::path const program = work / "VLEngine";
    std::filesystem::copy_file(VLENGINE_PATH, program);
    auto const [status, out] =
        run({"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/rpc/photo_delivery_road.py",
             program.string(), work.string()});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "road ok\n");
    std::filesystem::remove_all(work);
}

} // namespace photo_delivery_road
