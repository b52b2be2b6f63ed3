#pragma once
// Running a test case inside network namespaces of its own (tools/netns/run.sh), and child processes
// whose standard output the test reads line by line.
//
//     TEST(Discovery, Something) {
//         COMM_TEST_IN_NETNS("lo");   // reruns this one case in the namespace, checks its exit status
//         ... broadcasts here stay inside the namespace ...
//     }

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace comm_test {

inline std::string netns_script() {
    return std::string(VL_SOURCE_DIR) + "/tools/netns/run.sh";
}

// Debian's interpreter: the stand-ins need its python3-cryptography.
inline char const* debian_python() {
    return "/usr/bin/python3";
}

// A child process with its standard output on a pipe; killed and reaped when the object goes.
class child_process {
  public:
    explicit child_process(std::vector<std::string> const& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<char*> argv;
        for (auto const& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~child_process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    child_process(child_process const&) = delete;
    child_process& operator=(child_process const&) = delete;

    bool started() const { return pid_ > 0; }

    // The next line of output without its newline, or none when the child ended or the time ran out.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Waits for the end; answers the exit status, or -1.
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        pid_t const pid = pid_;
        pid_ = -1;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

inline bool inside_netns() {
    return std::getenv("VL_IN_NETNS") != nullptr;
}

// Runs the current test case again in this binary under tools/netns/run.sh `mode`, forwarding its
// output, and expects it to pass.
inline void run_current_test_in_netns(char const* mode) {
    auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string const self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string const filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    // The child runs the one case whatever shard of the binary this run is.
    child_process child({netns_script(), mode, "env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX",
                         std::string("VL_IN_NETNS=") + mode, self, filter, "--gtest_color=no"});
    ASSERT_TRUE(child.started()) << "could not start " << netns_script();
    std::string output;
    while (auto line = child.read_line(std::chrono::seconds(120)))
        output += *line + "\n";
    int const status = child.wait();
    EXPECT_EQ(status, 0) << "the case failed inside its network namespace (" << mode << "):\n" << output;
}

} // namespace comm_test

// Reruns the enclosing test case inside a namespace of tools/netns/run.sh unless it runs there already.
#define COMM_TEST_IN_NETNS(mode)                                                                             \
    if (!::comm_test::inside_netns()) {                                                                      \
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";                                \
        ::comm_test::run_current_test_in_netns(mode);                                                        \
        return;                                                                                              \
    }
