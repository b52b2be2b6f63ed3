/*
 * Builds a throwaway library of random files whose database rows match the bytes on disk, and runs
 * a child server process whose port is read from its output. A caller constructs the library setup
 * first, then the server, and points the backup setting at the server's endpoint. Calling reset()
 * before a manager starts puts the photos back to the state of not being uploaded. Log lines
 * arriving at the sink tell the waiting thread that a pass has ended. A server that stores inside
 * the setup's folder has to be destroyed before the setup, which deletes that folder.
 */
#pragma once
// What the backup benchmarks share: the backup server stand-in as a process on a free loopback port, and
// a user database and library of incompressible photo files for the manager to back up.

#include "Data/ConfigKeys.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "applog/sink.hpp"
#include "comm/event_pool.hpp"
#include "comm/service_pool.hpp"
#include "dba/transaction.hpp"
#include "icache/tiger.hpp"
#include "json/base64.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace backup_bench {

// The stand-in storing under `store`, with the certificates of `tls_dir`; closing its input ends it.
class standin {
  public:
    standin(std::filesystem::path const& store, std::string const& tls_dir) {
        // The journal file lies inside this folder, so the folder has to exist before the child
        // starts.
        std::filesystem::create_directories(store);
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(VL_SOURCE_DIR) + "/tools/backup_server/backup_server.py",
                                      "--cert", tls_dir + "/server.pem", "--key", tls_dir + "/server.key",
                                      "--ca", tls_dir + "/ca.pem", "--journal", (store / "journal.jsonl").string(),
                                      "--store", store.string()};
        int in[2], out[2];
        // Close-on-exec matters for in[1]: a child that kept its own copy of that write end would
        // never see its input end, and the destructor would wait forever. The copies that dup2
        // makes on descriptors 0 and 1 don't inherit the flag and stay open in the child.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // These pointers refer to the strings in argv, so argv must stay unchanged until the spawn
        // has returned.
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
        // Blocks until the child has printed its port, so the endpoint is known once the
        // constructor returns. "port 4711" gives "4711"; any other first line leaves port_ empty.
        std::string const first = line();
        if (first.rfind("port ", 0) == 0) port_ = first.substr(5);
        line(); // the control port
    }
    // The destructor closes the pipes and reaps the process, which may happen only once per child.
    standin(standin const&) = delete;
    standin& operator=(standin const&) = delete;
    ~standin() {
        ::close(in_);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    std::string endpoint() const { return "localhost:" + port_; }

  private:
    // Reads byte by byte so that nothing after the newline is consumed. End of file or a read
    // error ends the line too, giving whatever had arrived, possibly nothing.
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

std::string read_file(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void run(std::string const& command) {
    if (std::system(command.c_str()) != 0) {
        std::cerr << "failed: " << command << "\n";
        std::exit(1);
    }
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reports. The socket
// never listens and is closed again, so a connection to that port finds no server as long as no
// other process takes it.
int closed_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Waits for one log line.
class completion_sink : public applog::filter_sink {
  public:
    explicit completion_sink(std::string line)
        : filter_sink(applog::log_level::info), line_(std::move(line)) {}
    void write(std::string const& text, bool partial, bool) override {
        if (partial || text.find(line_) == std::string::npos) return;
        std::lock_guard<std::mutex> g(mutex_);
        // The count is never reset, so a line that arrives before wait() is called is not lost.
        ++count_;
        changed_.notify_all();
    }
    // Here n is a total since construction, not a number of further lines: after two passes,
    // wait(2) returns at once and wait(3) blocks for the next. False means that ten minutes went
    // by first.
    bool wait(int n) {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, std::chrono::minutes(10), [&] { return count_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    std::string line_;
};

// A user database with the client identity, a library of incompressible photo files, and the settings
// that point the manager at the stand-in.
struct library_setup {
    std::filesystem::path folder;
    std::filesystem::path library;
    // The file at index i belongs to the row with imageid i + 1.
    std::vector<std::filesystem::path> files;
    std::uint64_t bytes = 0;
    std::shared_ptr<completion_sink> sink = std::make_shared<completion_sink>("backup: work complete");
    // Passes waited for so far; callers increment it and hand the result to sink->wait().
    int passes = 0;

    // `name` names the temporary folder and the environment variables: VL_<NAME>_BENCH_FILES (default
    // `default_files`), VL_<NAME>_BENCH_MAX_MB (default 5) and VL_<NAME>_BENCH_KEEP (keep the folder).
    library_setup(std::string const& name, long default_files, std::string const& tls_dir)
        : name_(name), default_files_(default_files), tls_dir_(tls_dir) {
        std::string tmpl = "/tmp/vl-" + name + "-bench-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::exit(1);
        folder = tmpl;
        comm::global_event_pool().pool().start_threads(1);
        using S = Data::RuntimeSettings;
        S::set(S::user_directory, folder / "user");
        S::set(S::thumbnail_directory, folder / "thumbs");
        S::set(S::server_ca, tls_dir_ + "/ca.pem");
        Data::UserDB::create();
        store_identity();
        library = folder / "Library";
        std::filesystem::create_directories(library);
        Data::LibDB::create(library);
        make_photos();
        applog::register_sink(sink);
    }
    library_setup(library_setup const&) = delete;
    library_setup& operator=(library_setup const&) = delete;
    ~library_setup() {
        // The sink goes first, then the databases are closed, and only then is the folder that
        // holds their files deleted. The error code keeps a failed removal from throwing out of
        // the destructor.
        applog::remove_sink(sink);
        Data::LibDB::close();
        Data::UserDB::close();
        std::error_code ec;
        if (!std::getenv(variable("KEEP").c_str())) std::filesystem::remove_all(folder, ec);
    }

    void store_identity() {
        std::string const cert = (folder / "client.der").string();
        std::string const key = (folder / "client.rsa").string();
        run("openssl x509 -in " + tls_dir_ + "/client.pem -outform DER -out " + cert);
        // The -traditional option makes openssl write the bare PKCS#1 RSA key instead of wrapping
        // it in PKCS#8.
        run("openssl rsa -in " + tls_dir_ + "/client.key -traditional -outform DER -out " + key +
            " 2>/dev/null");
        auto const udb = Data::UserDB::get();
        dba::unique_transaction t(*udb);
        Data::User::Config config(*udb);
        config.setValue(Data::User::ConfigKeys::remote_certificate,
                        json::value(json::detail::base64_encode(json::binary(read_file(cert)))));
        config.setValue(Data::User::ConfigKeys::reg_rsakey,
                        json::value(json::detail::base64_encode(json::binary(read_file(key)))));
        t.commit();
    }

    // For the name "restore", variable("FILES") gives "VL_RESTORE_BENCH_FILES".
    std::string variable(char const* what) const {
        std::string upper;
        for (char c : name_)
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return "VL_" + upper + "_BENCH_" + what;
    }

    // An unset variable gives the fallback, while text that doesn't start with a number counts as
    // 0.
    static long env(char const* name, long fallback) {
        char const* v = std::getenv(name);
        return v ? std::atol(v) : fallback;
    }

    void make_photos() {
        long const count = env(variable("FILES").c_str(), default_files_);
        long const max_mb = env(variable("MAX_MB").c_str(), 5);
        // The fixed seed gives the same sizes and contents on each run with the same settings, so
        // results stay comparable.
        std::mt19937_64 random(88);
        std::uniform_int_distribution<std::size_t> size(1000000, static_cast<std::size_t>(max_mb) * 1000000);
        auto const db = dba::db_sqlite(*Data::LibDB::current());
        dba::unique_transaction t(db);
        for (long i = 1; i <= count; ++i) {
            std::string bytes(size(random), '\0');
            // Fills whole 8-byte words only. With 1000003 bytes the last word starts at 999992,
            // and the final three bytes stay zero.
            for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
                std::uint64_t const x = random();
                std::memcpy(&bytes[k], &x, 8);
            }
            bytes[0] = 'B'; // not a JPEG start: one fragment per file
            std::string const name = "photo" + std::to_string(i) + ".bin";
            std::ofstream(library / name, std::ios::binary) << bytes;
            // The hash is taken after the first byte was replaced, so it matches the file as
            // written; a restore is checked against this value.
            tiger_ctx ctx;
            tiger_init(ctx);
            tiger_update(ctx, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
            std::string const hash = tiger_base64(tiger_final(ctx));
            std::string const id = std::to_string(i);
            t.read_handle().exec("INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, "
                                 "image_date, present, add_date) VALUES (" +
                                 id + ", " + std::to_string(bytes.size()) + ", '" + hash +
                                 "', 10, 10, '20200101T000000', 1, '20200101T000000')");
            t.read_handle().exec("INSERT INTO image_files (file_path, imageid) VALUES ('" + name + "', " + id +
                                 ")");
            files.push_back(library / name);
            // The local string hides the member of the same name, hence this->. The total is what
            // throughput is computed from.
            this->bytes += bytes.size();
        }
        t.commit();
    }

    // Every photo waits for its upload again, and the last pass lies far back.
    void reset() {
        auto const db = dba::db_sqlite(*Data::LibDB::current());
        dba::unique_transaction t(db);
        // Fragments, flags and the date of the last pass change in one transaction, so no reader
        // sees a half-reset library.
        t.read_handle().exec("DELETE FROM image_fragments");
        t.read_handle().exec("UPDATE images SET backup_flag = 0");
        Data::Lib::Config(db).setValue(Data::Lib::ConfigKeys::backup_last_date_local,
                                       json::value(json::string("20000101T000000")));
        t.commit();
    }

  private:
    std::string name_;
    long default_files_;
    std::string tls_dir_;
};

} // namespace backup_bench
