#pragma once
// What the backup benchmarks share: the backup server stand-in as a process on a free loopback port.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace backup_bench {

// The stand-in storing under `store`, with the certificates of `tls_dir`; closing its input ends it.
class standin {
  public:
    standin(std::filesystem::path const& store, std::string const& tls_dir) {
        std::filesystem::create_directories(store);
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(VL_SOURCE_DIR) + "/tools/backup_server/backup_server.py",
                                      "--cert", tls_dir + "/server.pem", "--key", tls_dir + "/server.key",
                                      "--ca", tls_dir + "/ca.pem", "--journal", (store / "journal.jsonl").string(),
                                      "--store", store.string()};
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) std::exit(1);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        std::string const first = line();
        if (first.rfind("port ", 0) == 0) port_ = first.substr(5);
        line(); // the control port
    }
    standin(standin const&) = delete;
    standin& operator=(standin const&) = delete;
    ~standin() {
        ::close(in_);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    std::string endpoint() const { return "localhost:" + port_; }

  private:
    std::string line() {
        std::string l;
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n')
            l += c;
        return l;
    }
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string port_;
};

} // namespace backup_bench
