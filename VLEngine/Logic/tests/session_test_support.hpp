#pragma once
// Helpers of the session tests: a loopback JSON-lines client, a parent endpoint that records what it
// relays to its children, a temporary folder, argument parsing and a call runner.

#include "comm/exception.hpp"
#include "comm/state.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace session_test {

inline json::object args_of(std::string const& text) {
    return json::decode_json(json::string(text)).get<json::object>();
}

// The member, or std::out_of_range naming it.
inline json::value const& at(json::object const& o, char const* key) {
    auto it = o.find(json::string(key));
    if (it == o.end()) throw std::out_of_range(std::string("no member ") + key);
    return it->second;
}

inline std::string text_of(json::value const& v) {
    return json::encode_json(v).str();
}

// The code and text of a call's failure, or code 0 with the result as JSON.
inline std::pair<int, std::string> run(comm::state& s, std::string const& method,
                                       std::string const& args = "{}") {
    try {
        json::value_puller p = s.dispatch_call(json::string(method), args_of(args), {});
        return {0, text_of(p.to_value())};
    } catch (comm::exception const& e) {
        return {static_cast<int>(e.code()), e.what()};
    }
}

// The result of a call that must succeed; null, with a failed expectation, when it does not.
inline json::value ok(comm::state& s, std::string const& method, std::string const& args = "{}") {
    auto const [code, text] = run(s, method, args);
    EXPECT_EQ(code, 0) << method << " " << args << ": " << text;
    return code == 0 ? json::decode_json(json::string(text)) : json::value();
}

// A parent endpoint that records what it relays to its children.
class recording_parent : public comm::state {
  public:
    void notify_children(std::string const& kind, json::value const& data,
                         std::set<boost::shared_ptr<comm::state>> const& children) override {
        std::lock_guard<std::mutex> g(mutex);
        deliveries.push_back({kind + " " + text_of(data), children});
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::set<boost::shared_ptr<comm::state>>>> deliveries;
};

// A blocking loopback client reading JSON lines.
class line_client {
  public:
    explicit line_client(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~line_client() { ::close(fd_); }
    line_client(line_client const&) = delete;
    line_client& operator=(line_client const&) = delete;

    void send(std::string const& text) {
        std::string const line = text + "\n";
        EXPECT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    }
    // The next line, or "" when nothing arrives within the time.
    std::string line(int timeout_ms = 5000) {
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string out = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return out;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return "";
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return "";
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Sends a call and returns its reply line, keeping notifications that arrive first.
    std::string call(int id, std::string const& method, std::string const& args = "{}") {
        send(R"({"type":1,"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","args":)" + args +
             "}");
        return next_of(id, false);
    }
    // The next status (type 4) or reply (type 2) of the call with this id, keeping notifications that arrive
    // first: a library's own counters, such as its monitor's, can reach a session at any time.
    std::string message_of(int id) { return next_of(id, true); }
    // The next notification: one kept by call(), else the next line.
    std::string notification(int timeout_ms = 5000) {
        if (!notifications.empty()) {
            std::string n = notifications.front();
            notifications.erase(notifications.begin());
            return n;
        }
        return line(timeout_ms);
    }

    std::vector<std::string> notifications;

  private:
    // The next reply of the call with this id (or, with statuses, the next status or reply), or "" when none
    // arrives in time; other lines are kept as notifications.
    std::string next_of(int id, bool statuses) {
        std::string const tail = R"(,"id":)" + std::to_string(id) + ",";
        for (;;) {
            std::string l = line();
            if (l.empty() || l.rfind(R"({"type":2)" + tail, 0) == 0 ||
                (statuses && l.rfind(R"({"type":4)" + tail, 0) == 0))
                return l;
            notifications.push_back(l);
        }
    }

    int fd_ = -1;
    std::string buf_;
};

// A folder removed with everything in it when the object goes.
class temp_folder {
  public:
    temp_folder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "logic_test_XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~temp_folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path const& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Runs a checker program without a shell: its exit status and standard output.
using json_test::run_program;

} // namespace session_test
