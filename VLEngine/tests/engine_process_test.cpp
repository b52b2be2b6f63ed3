// Starts the engine as the user interface does. Every engine runs in private mount and IPC namespaces
// (a holder process keeps them: a private tmpfs on /tmp, a private System V IPC space) with HOME set
// to a temporary folder, so that it never meets another engine of this machine. Needs root, as the
// namespaces do.

#include "engine_test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using engine_test_support::read_all;
using engine_test_support::tool_path;

char const pid_file[] = "/tmp/.vlapppid_01dd42ed_4b23_450e_ba5c_a7dc7032769c";
char const lock_file[] = "/tmp/.vlapplock";

std::string read_file(fs::path const& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A started process with pipes on its standard streams.
struct child {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    std::string out_text, err_text;
    std::optional<int> status;

    child() = default;
    child(child const&) = delete;
    child& operator=(child const&) = delete;
    child(child&& o) noexcept
        : pid(std::exchange(o.pid, -1)), in(std::exchange(o.in, -1)), out(std::exchange(o.out, -1)),
          err(std::exchange(o.err, -1)), out_text(std::move(o.out_text)), err_text(std::move(o.err_text)),
          status(o.status) {}

    static child spawn(std::vector<std::string> const& argv, std::vector<std::string> const& env) {
        int in_pipe[2], out_pipe[2], err_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
            throw std::runtime_error("pipe");
        std::vector<char*> args, envp;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto const& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(in_pipe[0], 0);
            ::dup2(out_pipe[1], 1);
            ::dup2(err_pipe[1], 2);
            // A group of its own: whatever the child signals by group never reaches the test.
            ::setpgid(0, 0);
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        child c;
        c.pid = pid;
        c.in = in_pipe[1];
        c.out = out_pipe[0];
        c.err = err_pipe[0];
        return c;
    }

    // The first line of standard output, waiting at most `timeout`.
    std::string first_line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto const end = std::chrono::steady_clock::now() + timeout;
        while (out_text.find('\n') == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) break;
            out_text.append(buf, static_cast<std::size_t>(n));
        }
        return out_text.substr(0, out_text.find('\n'));
    }

    void close_stdin() {
        if (in >= 0) ::close(in);
        in = -1;
    }

    // Waits for the end of the process; the wait status, or nothing after `timeout`.
    // Time bounds here are generous: a sanitizer build on a busy two-core machine can take seconds to
    // start or end, and a bound only decides how long a failing case waits.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (status) return status;
        auto const end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                status = st;
                out_text += read_all(out);
                err_text = read_all(err);
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    bool running() {
        if (status) return false;
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            status = st;
            return false;
        }
        return true;
    }

    ~child() {
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (int fd : {in, out, err})
            if (fd >= 0) ::close(fd);
    }
};

int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

class EngineProcess : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
        home = engine_test_support::make_work_folder("test");
        ASSERT_FALSE(home.empty());
        // The namespace hides the host's /tmp, where the build folder may live: run a copy of the
        // program from the test's own folder.
        program = engine_test_support::copy_engine_into(home / "bin");
        holder.emplace(child::spawn({"unshare", "--mount", "--ipc", "--propagation", "private", "sh", "-c",
                                     "mount -t tmpfs tmpfs /tmp && exec sleep 3600"},
                                    base_env()));
        // The holder is ready once it has become `sleep` (the mount is done by then).
        for (int i = 0; i < 500; ++i) {
            if (read_file("/proc/" + std::to_string(holder->pid) + "/comm") == "sleep\n") return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "namespace holder did not start";
    }

    void TearDown() override {
        holder.reset();
        if (!home.empty()) fs::remove_all(home);
    }

    std::vector<std::string> base_env() const { return engine_test_support::engine_env(home); }

    // Runs `argv` inside the holder's namespaces.
    child in_namespace(std::vector<std::string> argv, std::vector<std::string> extra_env = {}) {
        std::vector<std::string> full{"nsenter", "-t", std::to_string(holder->pid), "-m", "-i", "--"};
        full.insert(full.end(), argv.begin(), argv.end());
        auto env = base_env();
        // An extra entry replaces a base entry of the same name.
        for (auto const& extra : extra_env) {
            auto const name = extra.substr(0, extra.find('=') + 1);
            std::erase_if(env, [&](std::string const& e) { return e.rfind(name, 0) == 0; });
            env.push_back(extra);
        }
        return child::spawn(full, env);
    }

    // The product's account server and web site are never contacted: unless a test names them, "reg"
    // and "dlnotify" point at a closed loopback port. They go first, since a test's last argument may
    // be one that only counts in the last place ("-psn_").
    child engine(std::vector<std::string> args = {}, std::vector<std::string> extra_env = {}) {
        std::vector<std::string> full{program.string()};
        for (char const* option : {"--reg", "--dlnotify"})
            if (std::find(args.begin(), args.end(), option) == args.end())
                full.insert(full.end(), {option, engine_test_support::closed_server});
        full.insert(full.end(), args.begin(), args.end());
        args = std::move(full);
        return in_namespace(args, extra_env);
    }

    // A path of the namespace's private /tmp, as seen from the test.
    fs::path ns_path(char const* path) const {
        return "/proc/" + std::to_string(holder->pid) + "/root" + path;
    }

    // Sizes of the shared-memory segments of the namespace.
    std::vector<std::string> segments() {
        child c = in_namespace({"ipcs", "-m"});
        EXPECT_TRUE(c.wait());
        std::vector<std::string> sizes;
        std::istringstream lines(c.out_text);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream f(line);
            std::string key, id, owner, perms, bytes;
            if (f >> key >> id >> owner >> perms >> bytes && key.rfind("0x", 0) == 0) sizes.push_back(bytes);
        }
        return sizes;
    }

    std::string log_text() const {
        std::string all;
        fs::path dir = home / ".local/share/Corvantis Inc./Vellumo";
        if (!fs::exists(dir)) return all;
        for (auto const& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".log") all += read_file(e.path());
        return all;
    }

    // The last lines of the engine logs, for a failure message that has to say where an engine stopped.
    std::string log_tail(std::size_t lines = 40) const {
        std::istringstream in(log_text());
        std::deque<std::string> last;
        for (std::string line; std::getline(in, line);) {
            last.push_back(line);
            if (last.size() > lines) last.pop_front();
        }
        std::string tail;
        for (std::string const& line : last)
            tail += "\n" + line;
        return tail;
    }

    // The engine logs' warnings and errors, for a failure message that has to say why a start failed.
    std::string log_problems() const {
        std::istringstream lines(log_text());
        std::string problems;
        std::deque<std::string> before; // what led up to an error
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" ERROR: ") != std::string::npos || line.find(" FATAL: ") != std::string::npos) {
                for (std::string const& b : before)
                    problems += "\n" + b;
                before.clear();
                problems += "\n" + line;
            } else if (line.find(" WARNING: ") != std::string::npos) {
                problems += "\n" + line;
            } else {
                before.push_back(line);
                if (before.size() > 25) before.pop_front();
            }
        }
        return problems;
    }

    // The port of the engine's line "port <N>".
    static int port_of(std::string const& line) {
        if (line.rfind("port ", 0) != 0) return -1;
        return std::atoi(line.c_str() + 5);
    }

    static bool can_connect(int port) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }

    // The local addresses on which the port listens, as `ss` shows them.
    std::vector<std::string> listening_addresses(int port) {
        child c = child::spawn({"ss", "-Hltn", "sport = :" + std::to_string(port)}, base_env());
        c.wait();
        std::vector<std::string> found;
        std::istringstream lines(c.out_text);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream f(line);
            std::string state, recv_q, send_q, local;
            if (f >> state >> recv_q >> send_q >> local) found.push_back(local);
        }
        return found;
    }

    // True when some lock on the file keeps us from taking an exclusive one.
    bool locked(fs::path const& p) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return busy;
    }

    fs::path home;
    fs::path program;
    std::optional<child> holder;
};

// The lines of `text` that hold one of `wanted`, in the order they appear.
std::vector<std::string> in_order(std::string const& text, std::vector<std::string> const& wanted) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        for (auto const& w : wanted)
            if (line.size() >= w.size() && line.compare(line.size() - w.size(), w.size(), w) == 0)
                found.push_back(w);
    return found;
}

TEST_F(EngineProcess, HelpAndRefusedCommandLines) {
    child help = engine({"--help"});
    auto st = help.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 255);
    EXPECT_EQ(help.out_text.rfind("Allowed options", 0), 0u) << help.out_text;
    // Every option with its help text, in the order of the help.
    std::vector<std::pair<std::string, std::string>> const options = {
        {"--help", "produce help message"},
        {"-d [ --debug ]", "enable debug mode"},
        {"--headless", "run headless (don't create tray icon)"},
        {"-p [ --port ] arg", "port for local UI connection"},
        {"-r [ --remote-ui ] arg", "connect local UI to remote engine (username:password)"},
        {"--library arg", "open library at specific location"},
        {"--auto-accept-invite", "auto accept all invites after one minute delay"},
        {"--event_threads arg", "number of threads to service global event loop"},
        {"--detection_threads arg", "number of threads used for face detection"},
        {"--comm_threads arg", "number of threads used for UI communication"},
        {"--jpeg-locking", "do extra locking when loading and saving jpeg data"},
        {"--tiff-locking", "do extra locking when loading tiff data"},
        {"--png-locking", "do extra locking when loading png data"},
        {"--reg-test", "use development registration server"},
        {"--reg arg", "use alternate registration server (host:port)"},
        {"--proxy-test", "use development proxy server"},
        {"--proxy arg", "use alternate proxy server (host:port)"},
        {"--backup-test", "use development backup server"},
        {"--backup arg", "use alternate backup server (host:port)"},
        {"-b [ --partner ] arg", "partner id for branding"},
        {"--models-path arg", "folder of the face library's models"},
        {"--detection-queue-only", "detect no faces (photos stay queued)"},
        {"--server-ca arg", "root certificate for server links (PEM file)"},
        {"--dlnotify arg", "use alternate download notice host (host:port)"},
    };
    // Each line: two blanks, the names, blanks, the help text.
    std::vector<std::string> listed;
    std::istringstream lines(help.out_text);
    std::string line;
    std::getline(lines, line);
    for (std::size_t i = 0; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (i >= options.size()) {
            ADD_FAILURE() << "extra help line: " << line;
            continue;
        }
        auto const& [names, text] = options[i++];
        bool const fits = line.size() > 2 + names.size() + text.size() &&
                          line.rfind("  " + names + " ", 0) == 0 &&
                          line.compare(line.size() - text.size(), text.size(), text) == 0 &&
                          line.find_first_not_of(' ', 2 + names.size()) == line.size() - text.size();
        EXPECT_TRUE(fits) << line;
        listed.push_back(names);
    }
    EXPECT_EQ(listed.size(), options.size()) << help.out_text;
    EXPECT_FALSE(fs::exists(ns_path(pid_file)));
    EXPECT_FALSE(fs::exists(ns_path(lock_file)));
    EXPECT_TRUE(segments().empty());

    for (std::vector<std::string> args : {std::vector<std::string>{"--no-such-option"},
                                          {"--event_threads", "-1"},
                                          {"--event_threads", "0"},
                                          {"--port", "70000"},
                                          {"--user_directory", "/x"},
                                          {"-psn_0_4242", "-d"},
                                          {"-xrs3cret"}}) {
        child bad = engine(args);
        auto s = bad.wait();
        ASSERT_TRUE(s);
        EXPECT_EQ(exit_code(*s), 255) << args.front();
        EXPECT_EQ(bad.err_text.rfind("VLEngine: ", 0), 0u) << bad.err_text;
        EXPECT_EQ(bad.err_text.find("s3cret"), std::string::npos) << bad.err_text;
        EXPECT_TRUE(bad.out_text.empty());
        EXPECT_FALSE(fs::exists(ns_path(pid_file)));
        EXPECT_TRUE(segments().empty());
    }
}

TEST_F(EngineProcess, RunsUntilStandardInputCloses) {
    child e = engine();
    std::string line = e.first_line();
    int port = port_of(line);
    ASSERT_GT(port, 0) << line << e.err_text;
    EXPECT_TRUE(can_connect(port));

    EXPECT_EQ(read_file(ns_path(pid_file)), std::to_string(e.pid));
    EXPECT_TRUE(locked(ns_path(lock_file)));
    EXPECT_EQ(segments(), std::vector<std::string>{"2"});

    e.close_stdin();
    auto st = e.wait(std::chrono::seconds(60));
    ASSERT_TRUE(st) << "engine did not end after its input closed";
    EXPECT_EQ(exit_code(*st), 0) << e.err_text;
    EXPECT_FALSE(fs::exists(ns_path(pid_file)));
    EXPECT_TRUE(segments().empty());
    EXPECT_FALSE(can_connect(port));

    std::vector<std::string> const expected = {
        "startEventLoop()",  "startApplicationDB()", "startLocalSocket()",
        "startMatrix()",     "startFaceDetection()", "startLibrary()",
        "startRegManager()", "mainLoop: enter",      "mainLoop: graceful termination detected",
        "mainLoop: done",    "stopLocalSocket()",    "stopRegManager()",
        "stopHTTP()",        "stopLibrary()",        "stopFaceDetection()",
        "stopMatrix()",      "stopApplicationDB()",  "stopEventLoop()",
        "stopLogging()",     "VLEngine exit"};
    std::string const log = log_text();
    EXPECT_EQ(in_order(log, expected), expected) << log;
    EXPECT_NE(log.find("tcp_server: started on port " + std::to_string(port)), std::string::npos);
    EXPECT_NE(log.find(" EVENT0   INFO: thread enter"), std::string::npos);
    EXPECT_NE(log.find("active threads: MAIN"), std::string::npos);
}

TEST_F(EngineProcess, KeepsTheUserDatabaseAcrossRuns) {
    for (int run = 0; run < 2; ++run) {
        child e = engine();
        std::string const line = e.first_line();
        ASSERT_GT(port_of(line), 0) << line << e.err_text;
        e.close_stdin();
        auto st = e.wait(std::chrono::seconds(60));
        ASSERT_TRUE(st) << "engine did not end after its input closed" << log_tail();
        EXPECT_EQ(exit_code(*st), 0) << e.err_text;
    }
    fs::path file;
    for (auto const& entry : fs::recursive_directory_iterator(home))
        if (entry.path().filename() == "vellumo.db") file = entry.path();
    ASSERT_FALSE(file.empty()) << "no vellumo.db under " << home;
    auto sql = [&](std::string const& text) {
        child c = child::spawn({"sqlite3", "-batch", file.string(), text}, base_env());
        EXPECT_TRUE(c.wait());
        std::string out = c.out_text;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    };
    EXPECT_EQ(sql("PRAGMA user_version; SELECT val FROM config_vars WHERE name = 'db/min_version';"), "9\n3");
    std::string const seed = sql("SELECT substr(val, 2, 40) FROM config_vars WHERE name = 'random/seed';");
    ASSERT_EQ(seed.size(), 40u);
    std::string const log = log_text();
    // Each run may write a log file of its own, read in no particular order.
    EXPECT_NE(log.find("UserDB: upgrading from version 0 to version 9"), std::string::npos) << "first run";
    EXPECT_NE(log.find("UserDB: version 9"), std::string::npos) << "second run";
    EXPECT_EQ(log.find(seed), std::string::npos) << "the stored seed reaches no log line";
}

// With the "library" option the engine opens that library at start, imports the photo in its folder and
// remembers the folder for the next start.
TEST_F(EngineProcess, OpensTheLibraryAndImportsItsPhotos) {
    fs::path const library = home / "Photos";
    auto run_tool = [&](std::vector<std::string> argv) {
        child c = child::spawn(argv, base_env());
        EXPECT_TRUE(c.wait());
        std::string out = c.out_text;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    };
    std::string const source = VL_SOURCE_DIR;
    run_tool({"python3", source + "/tools/gen_old_library.py", "30", library.string()});
    run_tool({"/usr/bin/python3", source + "/tools/photo_fixture.py", "jpeg", (library / "a.jpg").string(),
              "40", "30", "1"});
    std::string const hash = run_tool(
        {"/usr/bin/python3", source + "/tools/photo_fixture.py", "tiger", (library / "a.jpg").string()});
    ASSERT_EQ(hash.size(), 32u);

    child e = engine({"--library", library.string()});
    ASSERT_GT(port_of(e.first_line()), 0) << e.err_text;
    // The worker reports an empty queue once the folder and the rows agree.
    for (int i = 0; i < 600 && log_text().find("resuming face detection") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    e.close_stdin();
    auto st = e.wait(std::chrono::seconds(60));
    ASSERT_TRUE(st) << "engine did not end after its input closed";
    EXPECT_EQ(exit_code(*st), 0) << e.err_text;
    std::string const log = log_text();
    EXPECT_NE(log.find("resuming face detection"), std::string::npos) << log;

    std::string const db = (library / "Vellumo Data" / "library.db").string();
    EXPECT_EQ(run_tool({"sqlite3", "-batch", db,
                        "SELECT file_hash, present FROM images JOIN image_files USING (imageid) "
                        "WHERE file_path = 'a.jpg'"}),
              hash + "|1");
    EXPECT_EQ(run_tool({"sqlite3", "-batch", db, "PRAGMA integrity_check"}), "ok");
    fs::path user_db;
    for (auto const& entry : fs::recursive_directory_iterator(home))
        if (entry.path().filename() == "vellumo.db") user_db = entry.path();
    EXPECT_EQ(run_tool({"sqlite3", "-batch", user_db.string(),
                        "SELECT val FROM config_vars WHERE name = 'library_basepath'"}),
              "\"" + library.string() + "\"");
}

// Engines on a library folder made by the fixture tools, with waits on the engine's log and readers of
// the closed files that are written apart from the engine.
class EngineLibrary : public EngineProcess {
  protected:
    fs::path library() const { return home / "Photos"; }

    // Standard output of a tool run outside the namespaces, trailing newlines cut; a failing tool fails
    // the test.
    std::string run_tool(std::vector<std::string> const& argv) {
        child c = child::spawn(argv, base_env());
        auto const st = c.wait(std::chrono::seconds(600));
        EXPECT_TRUE(st && exit_code(*st) == 0) << argv[1] << ": " << c.out_text << c.err_text;
        std::string out = c.out_text;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // A library of the fixture generator, upgraded by the engine at its first opening.
    void make_library() { run_tool({"python3", tool_path("gen_old_library.py"), "30", library().string()}); }

    void draw_photo(fs::path const& out, int seed) {
        run_tool({"/usr/bin/python3", tool_path("photo_fixture.py"), "jpeg", out.string(), "40", "30",
                  std::to_string(seed)});
    }

    // Lines of the engine logs so far that hold `text`.
    std::size_t log_count(std::string const& text) const {
        std::string const log = log_text();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++n;
        return n;
    }

    // Polls the logs until `done` holds or the engine has ended. The bound only decides how long a
    // failing case waits.
    bool wait_for_log(child& e, std::function<bool()> const& done) {
        for (int i = 0; i < 12000; ++i) {
            if (done()) return true;
            if (!e.running()) return done();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }

    // Starts the engine on the library (with `extra` arguments) and waits until its worker reports an
    // empty queue.
    child engine_drained(std::vector<std::string> extra = {}) {
        std::size_t const idle_before = log_count(drained);
        extra.insert(extra.begin(), {"--library", library().string()});
        child e = engine(extra);
        EXPECT_GT(port_of(e.first_line()), 0) << e.err_text << log_problems();
        EXPECT_TRUE(wait_for_log(e, [&] { return log_count(drained) > idle_before; }))
            << "the worker never ran out of changes";
        return e;
    }

    void stop(child& e) {
        e.close_stdin();
        auto const st = e.wait(std::chrono::seconds(120));
        ASSERT_TRUE(st) << "engine did not end after its input closed" << log_tail();
        EXPECT_EQ(exit_code(*st), 0) << e.err_text;
    }

    // library_import.py's comparison of the closed library with its folder; its last line counts
    // photos, file rows and images.
    std::string checked_library() {
        std::string const out =
            run_tool({"/usr/bin/python3", tool_path("library_import.py"), "check", library().string()});
        return out.substr(out.rfind('\n') + 1);
    }

    static constexpr char const* drained = "resuming face detection";
};

// Killed at random moments while it imports a folder of photos (and with photos removed and rewritten
// while it is down), the engine leaves a library that the next start brings in step with the folder.
TEST_F(EngineLibrary, ImportCompletesAfterKillsAtRandomMoments) {
    make_library();
    run_tool({"/usr/bin/python3", tool_path("library_import.py"), "small", library().string(), "1000", "1"});
    std::vector<fs::path> photos;
    for (auto const& entry : fs::recursive_directory_iterator(library()))
        if (entry.path().extension() == ".jpg") photos.push_back(entry.path());
    ASSERT_EQ(photos.size(), 1000u);
    std::sort(photos.begin(), photos.end());

    unsigned const seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // The worker logs each change as it takes it ("] CREATE_FILE '...'", "] MODIFY_FILE '...'").
    std::string const taken = "_FILE '";
    for (int run = 0; run < 3; ++run) {
        std::size_t const taken_before = log_count(taken);
        std::size_t const idle_before = log_count(drained);
        child e = engine({"--library", library().string()});
        ASSERT_GT(port_of(e.first_line()), 0) << "run " << run << ": " << e.err_text << log_problems();
        // Killed after a random number of this run's changes, up to half the folder, and a random
        // part of a change later; or at the empty queue if the import ends first.
        std::size_t const changes = pick(500);
        wait_for_log(e, [&] {
            return log_count(taken) >= taken_before + changes || log_count(drained) > idle_before;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(pick(20000)));
        ::kill(e.pid, SIGKILL);
        auto const st = e.wait(std::chrono::seconds(60));
        ASSERT_TRUE(st) << "run " << run;
        EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL) << "run " << run << ": " << e.err_text;

        // While the engine is down, photos go and others get new content.
        for (int i = 0; i < 3; ++i) {
            std::size_t const gone = pick(photos.size());
            fs::remove(photos[gone]);
            photos.erase(photos.begin() + static_cast<std::ptrdiff_t>(gone));
            draw_photo(photos[pick(photos.size())], 100 + run * 3 + i);
        }
    }

    child e = engine_drained();
    stop(e);
    EXPECT_EQ(checked_library().rfind(std::to_string(photos.size()) + " photos, " +
                                          std::to_string(photos.size()) + " file rows, ",
                                      0),
              0u);
}

// The worker's counters reach an interface client as "LibraryUpdated" notifications while a burst of
// 120 photos is imported.
TEST_F(EngineLibrary, CountersReachAnInterfaceClient) {
    make_library();
    fs::path const photo = home / "one.jpg";
    draw_photo(photo, 1);
    child e = engine_drained();
    int const port = port_of(e.first_line());
    child client = child::spawn({"python3", tool_path("rpc/library_client_check.py"), "counters",
                                 std::to_string(port), library().string(), photo.string(), "120"},
                                base_env());
    auto const checked = client.wait(std::chrono::seconds(600));
    ASSERT_TRUE(checked) << "library_client_check.py did not end";
    EXPECT_EQ(exit_code(*checked), 0) << client.out_text << client.err_text;
    stop(e);
    // The fixture library brings six photos of its own, none with a file in the folder.
    EXPECT_EQ(checked_library(), "120 photos, 120 file rows, 7 images");
}

// A photo copied into the library folder reaches a live "photos" query of an interface client: the
// worker's commit comes from another connection, so the session waits the longer delay before the
// re-run, and the update's difference inserts the new photo into the window.
TEST_F(EngineLibrary, LivePhotosQueryShowsAnArrivingPhoto) {
    make_library();
    draw_photo(library() / "first.jpg", 1);
    fs::path const photo = home / "arriving.jpg";
    draw_photo(photo, 2);
    // "debug" logs the refresh delays.
    child e = engine_drained({"-d"});
    int const port = port_of(e.first_line());
    child client = child::spawn({"python3", tool_path("rpc/library_client_check.py"), "live",
                                 std::to_string(port), library().string(), photo.string()},
                                base_env());
    auto const checked = client.wait(std::chrono::seconds(300));
    ASSERT_TRUE(checked) << "library_client_check.py did not end";
    EXPECT_EQ(exit_code(*checked), 0) << client.out_text << client.err_text;
    stop(e);
    EXPECT_NE(log_text().find("delaying query rerun for 1000ms"), std::string::npos);
}

// Forged undo records change none of the library's files. Every opening renews the library's triggers,
// which moves the header's change counter and schema cookie of "library.db", so each file is compared by
// the SHA-256 of its content as the sqlite3 CLI dumps it.
TEST_F(EngineLibrary, ForgedUndoRecordsLeaveTheLibraryFilesAlone) {
    make_library();
    draw_photo(library() / "a.jpg", 1);
    auto sums = [&] {
        std::vector<fs::path> files;
        for (auto const& entry : fs::directory_iterator(library() / "Vellumo Data"))
            if (entry.path().extension() == ".db") files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::string out;
        for (auto const& f : files) {
            fs::path const dump = home / (f.filename().string() + ".sql");
            std::ofstream(dump) << run_tool({"sqlite3", "-batch", f.string(), ".dump"});
            out += f.filename().string() + " " + run_tool({"sha256sum", dump.string()}).substr(0, 64) + "\n";
        }
        return out;
    };
    // The first opening upgrades the library and imports the photo; a second one without changes.
    for (int run = 0; run < 2; ++run) {
        child e = engine_drained();
        stop(e);
    }
    std::string const before = sums();
    ASSERT_NE(before.find("library.db"), std::string::npos) << before;

    child e = engine_drained();
    int const port = port_of(e.first_line());
    child client = child::spawn(
        {"python3", tool_path("rpc/library_client_check.py"), "undo", std::to_string(port)}, base_env());
    auto const checked = client.wait(std::chrono::seconds(120));
    ASSERT_TRUE(checked) << "library_client_check.py did not end";
    EXPECT_EQ(exit_code(*checked), 0) << client.out_text << client.err_text;
    stop(e);
    EXPECT_EQ(sums(), before);
}

TEST_F(EngineProcess, SecondEngineTakesOver) {
    child first = engine();
    ASSERT_GT(port_of(first.first_line()), 0) << first.err_text;

    child second = engine();
    int port = port_of(second.first_line());
    if (port <= 0) second.wait(std::chrono::seconds(10));
    ASSERT_GT(port, 0) << "out: " << second.out_text << "\nerr: " << second.err_text
                       << "\nlog: " << log_text();

    auto st = first.wait(std::chrono::seconds(60));
    ASSERT_TRUE(st) << "the first engine still runs";
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);

    EXPECT_EQ(read_file(ns_path(pid_file)), std::to_string(second.pid));
    // The lock is taken without waiting once the killed engine had its one pause to end in; a loaded
    // machine may need longer to tear it down, and then the second engine runs without the lock, so
    // the lock is not a fact to check here.
    EXPECT_EQ(segments(), std::vector<std::string>{"2"});
    EXPECT_TRUE(can_connect(port));

    second.close_stdin();
    auto st2 = second.wait(std::chrono::seconds(60));
    ASSERT_TRUE(st2);
    EXPECT_EQ(exit_code(*st2), 0);
    EXPECT_TRUE(segments().empty());
}

TEST_F(EngineProcess, LeavesOtherProcessesAndLinksAlone) {
    child sleeper = in_namespace({"sleep", "600"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::ofstream pid(ns_path(pid_file));
        pid << sleeper.pid;
    }
    // A link in place of the lock file must not lead the engine elsewhere.
    {
        std::ofstream victim(ns_path("/tmp/victim"));
        victim << "keep";
    }
    fs::create_symlink("/tmp/victim", ns_path(lock_file));

    child e = engine();
    ASSERT_GT(port_of(e.first_line()), 0) << e.err_text;
    EXPECT_TRUE(sleeper.running()) << "an unrelated process named in the pid file was killed";
    EXPECT_EQ(read_file(ns_path(pid_file)), std::to_string(e.pid));
    EXPECT_FALSE(fs::is_symlink(ns_path(lock_file)));
    EXPECT_EQ(read_file(ns_path("/tmp/victim")), "keep");

    e.close_stdin();
    ASSERT_TRUE(e.wait(std::chrono::seconds(60)));

    // A pid file that is a link to another file is replaced, and the other file is not touched.
    fs::create_symlink("/tmp/victim", ns_path(pid_file));
    child e2 = engine();
    ASSERT_GT(port_of(e2.first_line()), 0) << e2.err_text;
    EXPECT_FALSE(fs::is_symlink(ns_path(pid_file)));
    EXPECT_EQ(read_file(ns_path(pid_file)), std::to_string(e2.pid));
    EXPECT_EQ(read_file(ns_path("/tmp/victim")), "keep");
    e2.close_stdin();
    ASSERT_TRUE(e2.wait(std::chrono::seconds(60)));
}

TEST_F(EngineProcess, FailedStartStopsWhatStartedAndExitsMinusTwo) {
    child e = engine({}, {"VLENGINE_TEST_FAIL_STEP=startApplicationDB"});
    auto st = e.wait(std::chrono::seconds(20));
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 254) << e.err_text;
    EXPECT_TRUE(e.out_text.empty()) << e.out_text;
    EXPECT_FALSE(fs::exists(ns_path(pid_file)));

    std::string const log = log_text();
    EXPECT_NE(log.find("startApplicationDB: exception failure requested by test"), std::string::npos) << log;
    std::vector<std::string> const steps = {"startEventLoop()",  "startApplicationDB()", "startLocalSocket()",
                                            "stopLocalSocket()", "stopApplicationDB()",  "stopEventLoop()",
                                            "stopLogging()"};
    EXPECT_EQ(in_order(log, steps), (std::vector<std::string>{"startEventLoop()", "startApplicationDB()",
                                                              "stopEventLoop()", "stopLogging()"}));
}

TEST_F(EngineProcess, RemotePasswordStaysOutOfTheLogs) {
    child e = engine({"-d", "-r", "alice:s3cret", "-psn_0_4242"});
    ASSERT_GT(port_of(e.first_line()), 0) << e.err_text;
    e.close_stdin();
    auto st = e.wait(std::chrono::seconds(60));
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 0);
    std::string const log = log_text();
    EXPECT_NE(log.find("VLEngine exit"), std::string::npos);
    // With "debug" the file takes every level.
    EXPECT_NE(log.find(" DEBUG: "), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(e.err_text.find("s3cret"), std::string::npos);
}

TEST_F(EngineProcess, PidFileWithoutAProcessIdKillsNothing) {
    for (char const* content : {"0", "", "abc", "   ", "99999999999"}) {
        SCOPED_TRACE(std::string("pid file: '") + content + "'");
        {
            std::ofstream pid(ns_path(pid_file));
            pid << content;
        }
        child e = engine();
        ASSERT_GT(port_of(e.first_line()), 0) << e.err_text;
        EXPECT_EQ(read_file(ns_path(pid_file)), std::to_string(e.pid));
        e.close_stdin();
        auto st = e.wait(std::chrono::seconds(60));
        ASSERT_TRUE(st) << "engine did not end after its input closed" << log_tail();
        EXPECT_EQ(exit_code(*st), 0);
    }
}

TEST_F(EngineProcess, InputClosedAtStartEndsAtOnce) {
    child e = engine();
    e.close_stdin();
    int port = port_of(e.first_line());
    EXPECT_GT(port, 0) << e.err_text;
    auto st = e.wait(std::chrono::seconds(60));
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 0);
    EXPECT_NE(log_text().find(" ERROR: mainLoop: graceful termination detected"), std::string::npos);
}

TEST_F(EngineProcess, RequestedPortIsThePrintedPort) {
    // A port that is free now: the system hands it out, and we give it back at once.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int const wanted = ntohs(a.sin_port);
    ::close(s);

    child e = engine({"--port", std::to_string(wanted)});
    EXPECT_EQ(e.first_line(), "port " + std::to_string(wanted)) << e.err_text;
    EXPECT_TRUE(can_connect(wanted));
    // A given port listens on loopback only, as a chosen one does.
    EXPECT_EQ(listening_addresses(wanted), std::vector<std::string>{"127.0.0.1:" + std::to_string(wanted)});
    e.close_stdin();
    auto st = e.wait(std::chrono::seconds(60));
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 0);
}

TEST_F(EngineProcess, PortLineNamesThePortWithoutASegment) {
    // A segment of one byte under the engine's key: the engine cannot get its two bytes.
    child make = in_namespace({"python3", "-c",
                               "import ctypes\n"
                               "libc = ctypes.CDLL(None, use_errno=True)\n"
                               "key = libc.ftok(b'/tmp', 33)\n"
                               "assert libc.shmget(key, 1, 0o1600) >= 0\n"});
    auto made = make.wait();
    ASSERT_TRUE(made && exit_code(*made) == 0) << make.err_text;
    ASSERT_EQ(segments(), std::vector<std::string>{"1"});

    child e = engine();
    int port = port_of(e.first_line());
    ASSERT_GT(port, 0) << e.err_text;
    EXPECT_TRUE(can_connect(port));
    e.close_stdin();
    auto st = e.wait(std::chrono::seconds(60));
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 0);
    EXPECT_EQ(segments(), std::vector<std::string>{"1"}) << "a segment the engine did not get stays";
}

// A loopback client of the engine's port that reads JSON lines.
class line_client {
  public:
    explicit line_client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~line_client() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(std::string const& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // The next line; nothing at the end of the stream or after the time.
    std::optional<std::string> line(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        auto const end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string out = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return out;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                eof_ = n == 0;
                return std::nullopt;
            }
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    bool at_eof() const { return eof_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
};

std::string const version_call = R"({"type":1,"id":1,"method":"version","args":{"protocolVersion":1}})"
                                 "\n";

TEST_F(EngineProcess, AnswersInterfaceClients) {
    fs::path const stubs = home / "stubs";
    fs::create_directories(stubs);
    std::string path = "PATH=" + stubs.string();
    if (char const* p = std::getenv("PATH")) path += std::string(":") + p;
    child e = engine({}, {path});
    int const port = port_of(e.first_line());
    ASSERT_GT(port, 0) << e.err_text;
    EXPECT_EQ(listening_addresses(port), std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});

    // The methods, as an interface calls them.
    child check = child::spawn(
        {"python3", tool_path("rpc/engine_check.py"), std::to_string(port), stubs.string()}, base_env());
    auto const checked = check.wait(std::chrono::seconds(120));
    ASSERT_TRUE(checked) << "engine_check.py did not end";
    EXPECT_EQ(exit_code(*checked), 0) << check.out_text << check.err_text;
    // The same over AMF3 with an independent codec, when node and its modules are installed
    // (cd tools/amf3 && npm ci --ignore-scripts).
    std::string const amf3_dir = std::string(VL_SOURCE_DIR) + "/tools/amf3";
    if (fs::exists(amf3_dir + "/node_modules/amf3-ts")) {
        child node =
            child::spawn({"node", amf3_dir + "/rpc_check.js", "--port", std::to_string(port)}, base_env());
        auto const node_checked = node.wait(std::chrono::seconds(60));
        ASSERT_TRUE(node_checked) << "rpc_check.js did not end";
        EXPECT_EQ(exit_code(*node_checked), 0) << node.out_text << node.err_text;
    }

    // Two clients that were answered hear "ShutdownNow" when the engine stops; neither closes, so the
    // engine cuts them after its grace period.
    line_client a(port), b(port);
    for (auto* c : {&a, &b}) {
        c->send(version_call);
        auto reply = c->line();
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->find(R"("code":0)"), std::string::npos) << *reply;
    }
    auto const stop_started = std::chrono::steady_clock::now();
    e.close_stdin();
    for (auto* c : {&a, &b}) {
        EXPECT_EQ(c->line(), std::optional<std::string>(R"({"type":3,"kind":"ShutdownNow","data":null})"));
        EXPECT_EQ(c->line(std::chrono::seconds(60)), std::nullopt);
        EXPECT_TRUE(c->at_eof());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - stop_started, std::chrono::seconds(4));
    auto st = e.wait(std::chrono::seconds(60));
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 0) << e.err_text;

    // engine_check.py reported {"clicks": 2} twice and {"clicks": "x"} once.
    fs::path user_db;
    for (auto const& entry : fs::recursive_directory_iterator(home))
        if (entry.path().filename() == "vellumo.db") user_db = entry.path();
    ASSERT_FALSE(user_db.empty()) << "no vellumo.db under " << home;
    child q = child::spawn({"sqlite3", "-batch", user_db.string(),
                            "SELECT val FROM config_vars WHERE name = 'usage/ui_clicks';"},
                           base_env());
    ASSERT_TRUE(q.wait());
    EXPECT_EQ(q.out_text, "4\n") << "the real 4.0, written as json text";
}

TEST_F(EngineProcess, PortInUseEndsTheEngineWithoutAPortLine) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int const taken = ntohs(a.sin_port);

    child e = engine({"--port", std::to_string(taken)});
    auto st = e.wait(std::chrono::seconds(60));
    ::close(s);
    ASSERT_TRUE(st) << "engine did not end";
    EXPECT_EQ(exit_code(*st), 254) << e.err_text;
    EXPECT_EQ(e.out_text.find("port"), std::string::npos) << e.out_text;
    EXPECT_NE(log_text().find("tcp_server: while starting: "), std::string::npos);
}

// A JSON-lines client on the engine's port lists the library's photos with "photos" and no arguments:
// every present photo as a detail record with integer ids, in date order, as an independent reading
// of the closed library file says; with no library open the call fails with code 8.
TEST_F(EngineProcess, PhotosListsThePresentPhotosOfTheLibrary) {
    fs::path const library = home / "Photos";
    std::string const source = VL_SOURCE_DIR;
    auto run_tool = [&](std::vector<std::string> argv) {
        child c = child::spawn(argv, base_env());
        EXPECT_TRUE(c.wait(std::chrono::seconds(60)));
        std::string out = c.out_text;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    };
    run_tool({"python3", source + "/tools/gen_old_library.py", "30", library.string()});
    char const* const dates[] = {"2011:05:01 10:00:00", "2009:01:02 03:04:05", "2011:05:01 10:00:00"};
    for (int i = 0; i < 3; ++i)
        run_tool({"/usr/bin/python3", source + "/tools/photo_fixture.py", "jpeg",
                  (library / ("p" + std::to_string(i) + ".jpg")).string(), "40", "30", std::to_string(i + 1),
                  "--date", dates[i]});

    child e = engine({"--library", library.string()});
    int const port = port_of(e.first_line());
    ASSERT_GT(port, 0) << e.err_text;
    for (int i = 0; i < 600 && log_text().find("resuming face detection") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string const reply = run_tool(
        {"python3", source + "/tools/photo_list_client.py", "call", std::to_string(port), "photos", "{}"});
    e.close_stdin();
    auto st = e.wait(std::chrono::seconds(60));
    ASSERT_TRUE(st) << "engine did not end after its input closed";
    EXPECT_EQ(exit_code(*st), 0) << e.err_text;
    fs::path const reply_file = home / "photos_reply.json";
    {
        std::ofstream out(reply_file);
        out << reply;
    }
    std::string const report =
        run_tool({"python3", source + "/tools/photo_list_client.py", "check",
                  (library / "Vellumo Data" / "library.db").string(), reply_file.string()});
    EXPECT_NE(report.find(" 0 problems"), std::string::npos) << report << "\n" << reply;

    // Another user's home: no library remembered there.
    fs::create_directories(home / "other");
    child bare = engine({}, {"HOME=" + (home / "other").string()});
    int const bare_port = port_of(bare.first_line());
    ASSERT_GT(bare_port, 0) << bare.err_text;
    std::string const refused = run_tool({"python3", source + "/tools/photo_list_client.py", "call",
                                          std::to_string(bare_port), "photos", "{}"});
    EXPECT_NE(refused.find("\"code\":8"), std::string::npos) << refused;
    EXPECT_NE(refused.find("library not open"), std::string::npos) << refused;
    bare.close_stdin();
    ASSERT_TRUE(bare.wait(std::chrono::seconds(60)));
}

// Album calls through the engine, every undo record replayed through "undo" in reverse order: without photos
// the library's dump comes back as it was; with photos every row, found by its key, does, but for the albums'
// thumbnail counters (tools/album_round_trip.py).
TEST_F(EngineProcess, AlbumCallsUndoneLeaveTheLibraryAsItWas) {
    child c = child::spawn(
        {"python3", tool_path("album_round_trip.py"), program.string(), (home / "albums").string()},
        base_env());
    auto const st = c.wait(std::chrono::seconds(300));
    ASSERT_TRUE(st) << "album_round_trip.py did not end";
    EXPECT_EQ(exit_code(*st), 0) << c.out_text << c.err_text;
    EXPECT_EQ(c.out_text, "equal\n");
}

// The account link of a real engine against the stand-in account server: the first wait, an
// authenticated TLS 1.2 session deflated from its first byte, the registration and version details, work
// complete and idle closing, the same key after a restart, and the user folder's modes. No log line holds
// the account secret or the private key.
TEST_F(EngineProcess, AccountLinkRoad) {
    fs::path const tls = home / "tls";
    child fixtures = child::spawn(
        {"sh", engine_test_support::tool_path("tls_test_fixtures.sh"), tls.string()}, base_env());
    ASSERT_TRUE(fixtures.wait(std::chrono::seconds(120)));
    std::string const secret = "road-secret-5d2c";
    fs::path const scenario = home / "scenario.json";
    std::ofstream(scenario) << R"({"setUserRegistration":[{"reply":{"AccountId":"road-1","AccountSecret":")"
                            << secret << R"("}}]})";
    fs::path const journal = home / "journal.jsonl";
    auto env = base_env();
    child server =
        child::spawn({"/usr/bin/python3", engine_test_support::tool_path("account_server/account_server.py"),
                      "--cert", (tls / "server.pem").string(), "--key", (tls / "server.key").string(),
                      "--journal", journal.string(), "--scenario", scenario.string()},
                     env);
    std::string const port_line = server.first_line();
    ASSERT_EQ(port_line.rfind("port ", 0), 0u) << port_line;
    std::string const reg = "localhost:" + port_line.substr(5);

    // A user folder made too wide beforehand is narrowed.
    fs::path const user = home / ".local/share/Corvantis Inc./Vellumo";
    fs::create_directories(user);
    fs::permissions(user, fs::perms(0755));

    auto count = [&](std::string const& text) {
        std::string const all = log_text();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    };
    auto wait_until = [&](child& e, std::function<bool()> const& done) {
        for (int i = 0; i < 3000; ++i) {
            if (done()) return true;
            if (!e.running()) return done();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    };
    auto calls = [&] {
        std::vector<std::string> lines;
        std::istringstream in(read_file(journal));
        for (std::string line; std::getline(in, line);)
            if (line.find("\"event\": \"call\"") != std::string::npos) lines.push_back(line);
        return lines;
    };
    auto field = [](std::string const& line, std::string const& key) {
        auto at = line.find("\"" + key + "\": ");
        if (at == std::string::npos) return std::string();
        at += key.size() + 4;
        auto end = line.find_first_of(",}", at);
        return line.substr(at, end - at);
    };

    std::vector<std::string> const args{"--reg", reg, "--server-ca", (tls / "ca.pem").string()};
    {
        child e = engine(args);
        ASSERT_GT(port_of(e.first_line()), 0) << e.err_text;
        EXPECT_TRUE(wait_until(e, [&] { return count("RegManager: sleeping for 1 seconds") == 1; }));
        EXPECT_TRUE(wait_until(e, [&] { return count("RegConnection: work complete") == 1; })) << log_text();
        // The background link idles out after 30 seconds; then the manager waits an hour.
        EXPECT_TRUE(wait_until(e, [&] { return count("sleeping for 01:00:00") == 1; })) << log_text();
        EXPECT_EQ(count("RegConnection: idle connection shutdown\n"), 1u);
        e.close_stdin();
        ASSERT_TRUE(e.wait(std::chrono::seconds(60)));
    }
    auto first = calls();
    // Unconfirmed: the issuer's certificate, the version details and the counted start; the library
    // statistics only when a library is open.
    ASSERT_GE(first.size(), 5u) << read_file(journal);
    EXPECT_EQ(field(first[0], "method"), "\"authenticate\"");
    EXPECT_EQ(field(first[1], "method"), "\"setUserRegistration\"");
    EXPECT_EQ(field(first[2], "method"), "\"getIssuerCertificate\"");
    EXPECT_EQ(field(first[3], "method"), "\"setVersionDetails\"");
    EXPECT_EQ(field(first[4], "method"), "\"setUsageData\"");
    for (auto const& c : first)
        EXPECT_EQ(field(c, "line_ok"), "true") << c;
    EXPECT_EQ(field(first[0], "ok"), "true") << first[0];
    EXPECT_EQ(field(first[0], "key_bits"), "1024");
    EXPECT_EQ(field(first[0], "exponent"), "17");
    EXPECT_EQ(field(first[0], "idString").rfind("\"VLEngine/", 0), 0u) << first[0];
    std::string const journal_text = read_file(journal);
    EXPECT_NE(journal_text.find("\"tls\": \"TLSv1.2\""), std::string::npos);
    EXPECT_NE(journal_text.find("\"hex\": \"7801\""), std::string::npos);
    std::string const key = field(first[0], "public_key");

    struct stat st {};
    ASSERT_EQ(::stat(user.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((user / "vellumo.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    {
        child e = engine(args);
        ASSERT_GT(port_of(e.first_line()), 0) << e.err_text;
        std::size_t const before = first.size();
        EXPECT_TRUE(wait_until(e, [&] { return calls().size() > before; }));
        e.close_stdin();
        ASSERT_TRUE(e.wait(std::chrono::seconds(60)));
    }
    auto const second = calls();
    ASSERT_GT(second.size(), first.size());
    EXPECT_EQ(field(second[first.size()], "method"), "\"authenticate\"");
    EXPECT_EQ(field(second[first.size()], "public_key"), key);

    // The stored key, read on the closed file, is DER that openssl reads; it never reaches a log.
    auto const [status, stored] =
        engine_test_support::run_program({"sqlite3", (user / "vellumo.db").string(),
                                          "SELECT val FROM config_vars WHERE name = 'reg/rsakey';"});
    ASSERT_EQ(status, 0);
    ASSERT_GT(stored.size(), 40u);
    std::string const logs = log_text();
    EXPECT_EQ(logs.find(stored.substr(1, 40)), std::string::npos);
    EXPECT_EQ(logs.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(logs.find(secret), std::string::npos);
    auto const [secret_status, stored_secret] = engine_test_support::run_program(
        {"sqlite3", (user / "vellumo.db").string(),
         "SELECT val FROM config_vars WHERE name = 'reg/user/AccountSecret';"});
    EXPECT_EQ(secret_status, 0);
    EXPECT_EQ(stored_secret, "\"" + secret + "\"\n") << "the secret that the stand-in sent is stored";
}

} // namespace
