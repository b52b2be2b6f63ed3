#pragma once
// What the account link tests share: the stand-in account server (tools/account_server, run by Debian's
// python3) with its journal and readers of its records, the TLS fixtures of tools/tls_test_fixtures.sh, a
// log sink that a test can wait on, and a user database in a temporary folder.

#include "session_test_support.hpp"

#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "applog/sink.hpp"
#include "dba/transaction.hpp"
#include "json/json_decoder.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace account_test {

inline std::string const& tls_fixtures() {
    static std::string const dir = [] {
        std::string const d = std::string(VL_BINARY_DIR) + "/tls_fixtures";
        auto const [status, out] = session_test::run_program(
            {"flock", d + ".lock", "sh", std::string(VL_SOURCE_DIR) + "/tools/tls_test_fixtures.sh", d});
        EXPECT_EQ(status, 0) << out;
        return d;
    }();
    return dir;
}

inline std::string fixture(std::string const& name) {
    return tls_fixtures() + "/" + name;
}

inline std::string read_text(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lines of the log, kept so that a test can wait until one appears.
class waiting_sink : public applog::filter_sink {
  public:
    waiting_sink() : filter_sink(applog::log_level::trace) {}

    void write(std::string const& text, bool partial, bool) override {
        if (partial) return;
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.push_back(text);
        m_changed.notify_all();
    }

    std::size_t count(std::string const& part) const {
        std::lock_guard<std::mutex> g(m_mutex);
        return count_locked(part);
    }

    // Waits until `n` lines hold `part`; false when a minute passes first (a failed test, not a timing
    // check).
    bool wait_for(std::string const& part, std::size_t n = 1) const {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_changed.wait_for(g, std::chrono::seconds(60), [&] { return count_locked(part) >= n; });
    }

    std::vector<std::string> lines_with(std::string const& part) const {
        std::lock_guard<std::mutex> g(m_mutex);
        std::vector<std::string> out;
        for (auto const& l : m_lines)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }

    std::string all() const {
        std::lock_guard<std::mutex> g(m_mutex);
        std::string out;
        for (auto const& l : m_lines)
            out += l;
        return out;
    }

  private:
    std::size_t count_locked(std::string const& part) const {
        std::size_t n = 0;
        for (auto const& l : m_lines)
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

struct captured_log {
    std::shared_ptr<waiting_sink> sink = std::make_shared<waiting_sink>();
    captured_log() { applog::register_sink(sink); }
    ~captured_log() { applog::remove_sink(sink); }
};

// A child process with its standard input and output in pipes; closing its input ends it.
class child {
  public:
    explicit child(std::vector<std::string> const& argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    child(child const&) = delete;
    child& operator=(child const&) = delete;
    ~child() { stop(); }

    std::string first_line() {
        std::string line;
        char c;
        while (::read(m_out, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    void stop() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
        if (m_pid > 0) {
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_out >= 0) ::close(m_out);
        m_out = -1;
    }

  private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

// The stand-in account server on a free loopback port.
class standin {
  public:
    struct options {
        std::string cert = "server";
        std::string scenario = "{}";
        bool tls13_only = false;
    };

    standin(std::filesystem::path const& folder, options const& o) {
        static int serial = 0;
        std::string const name = "standin" + std::to_string(++serial);
        m_journal = (folder / (name + ".jsonl")).string();
        std::string const scenario = (folder / (name + ".json")).string();
        std::ofstream(scenario) << o.scenario;
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(VL_SOURCE_DIR) + "/tools/account_server/account_server.py",
                                      "--cert",
                                      fixture(o.cert + ".pem"),
                                      "--key",
                                      fixture(o.cert + ".key"),
                                      "--journal",
                                      m_journal,
                                      "--scenario",
                                      scenario};
        if (o.tls13_only) argv.push_back("--tls13-only");
        m_process = std::make_unique<child>(argv);
        std::string const line = m_process->first_line();
        if (line.rfind("port ", 0) == 0) m_port = std::stoi(line.substr(5));
    }

    int port() const { return m_port; }
    std::string endpoint() const { return "localhost:" + std::to_string(m_port); }

    // Every record of the journal so far.
    std::vector<json::object> journal() const {
        std::vector<json::object> out;
        std::istringstream lines(read_text(m_journal));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.push_back(json::decode_json(line).get<json::object>());
        return out;
    }

    // The calls the engine made, in order.
    std::vector<json::object> calls() const {
        std::vector<json::object> out;
        for (auto const& r : journal())
            if (r[json::string("event")] == json::value("call")) out.push_back(r);
        return out;
    }

    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (auto const& c : calls())
            out.push_back(c[json::string("method")].get<json::string>().str());
        return out;
    }

    // Polls the journal until the predicate holds; false after a minute.
    bool wait_until(std::function<bool(standin const&)> const& done) const {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (done(*this)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool wait_for_calls(std::size_t n) const {
        return wait_until([n](standin const& s) { return s.calls().size() >= n; });
    }

  private:
    std::string m_journal;
    std::unique_ptr<child> m_process;
    int m_port = 0;
};

// A text member of a journal record; empty when absent or of another kind.
inline std::string text(json::object const& o, char const* key) {
    return o[json::string(key)].get_safe<json::string>(json::string()).str();
}

// An object member of a journal record; empty when absent or of another kind.
inline json::object object(json::object const& o, char const* key) {
    return o[json::string(key)].get_safe<json::object>(json::object());
}

// The calls of one method, in order.
inline std::vector<json::object> calls_of(standin const& s, std::string const& method) {
    std::vector<json::object> out;
    for (auto const& c : s.calls())
        if (text(c, "method") == method) out.push_back(c);
    return out;
}

// The journal records of one event, in order.
inline std::vector<json::object> events_of(standin const& s, std::string const& event) {
    std::vector<json::object> out;
    for (auto const& r : s.journal())
        if (text(r, "event") == event) out.push_back(r);
    return out;
}

// Waits until the engine made `n` calls of the method; false after a minute.
inline bool wait_for_method(standin const& s, std::string const& method, std::size_t n) {
    return s.wait_until([&](standin const& j) { return calls_of(j, method).size() >= n; });
}

// Stores the values in the current user database's settings, in one transaction.
inline void set_values(std::vector<std::pair<std::string, json::value>> const& values) {
    auto const db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::Config config(*db);
    for (auto const& [k, v] : values)
        config.setValue(k, v);
    t.commit();
}

// A user database in a temporary folder, the current one while the object lives.
class user_db {
  public:
    user_db() {
        Data::RuntimeSettings::set(Data::RuntimeSettings::user_directory, m_folder.path() / "user");
        Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, m_folder.path() / "thumbs");
        Data::UserDB::create();
    }
    ~user_db() { Data::UserDB::close(); }

    std::filesystem::path const& folder() const { return m_folder.path(); }
    std::string file() const { return (m_folder.path() / "user" / "vellumo.db").string(); }

    // The sqlite3 CLI's answer to a query on the file (after close, or between transactions).
    std::string query(std::string const& sql) const {
        auto const [status, out] = session_test::run_program({"/usr/bin/sqlite3", file(), sql});
        EXPECT_EQ(status, 0) << sql;
        return out;
    }

  private:
    session_test::temp_folder m_folder;
};

} // namespace account_test
