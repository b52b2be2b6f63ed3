#pragma once
// What the backup tests share with the stand-in backup server (tools/backup_server, Debian's python3,
// written apart from comm): the stand-in on free loopback ports with its control port and journal, the
// client identity as the account link stores it, and settings with short waits.

#include "account_test_support.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/BackupSettings.hpp"
#include "dba/transaction.hpp"
#include "json/base64.hpp"
#include "json/json_decoder.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace backup_test {

inline std::string tool(char const* name) {
    return std::string(VL_SOURCE_DIR) + "/tools/" + name;
}

inline std::string run_ok(std::vector<std::string> const& argv) {
    auto const [status, out] = session_test::run_program(argv);
    EXPECT_EQ(status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << out;
    return out;
}

inline std::string text(json::object const& o, char const* key) {
    return o[json::string(key)].get_safe<json::string>(json::string()).str();
}

// Bytes of a fixed pseudo-random pattern from `seed`, the first a 'B' (no JPEG marker, one fragment).
inline std::string pattern_bytes(std::size_t n, unsigned seed) {
    std::string b(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    b[0] = 'B';
    return b;
}

inline int closed_port() {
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

// Waits and endpoints for tests: the first background connection soon, none after it within the test,
// the built-in endpoint a refusing loopback port.
inline Logic::BackupSettings quick_settings() {
    using namespace std::chrono_literals;
    Logic::BackupSettings s;
    s.first_attempt = 10ms;
    s.retry = 1h;
    s.background_idle = 100ms;
    s.interface_idle = 200ms;
    s.authentication_wait = 5s;
    s.call_timeout = 5s;
    s.default_host = "127.0.0.1";
    s.default_port = std::to_string(closed_port());
    return s;
}

// The client certificate (Base64 DER) and key (Base64 PKCS#1 DER) in the current user database.
inline void store_client_identity(std::filesystem::path const& scratch) {
    using account_test::fixture;
    std::string const cert = (scratch / "client.der").string();
    std::string const key = (scratch / "client.rsa").string();
    run_ok({"/usr/bin/openssl", "x509", "-in", fixture("client.pem"), "-outform", "DER", "-out", cert});
    run_ok({"/usr/bin/openssl", "rsa", "-in", fixture("client.key"), "-traditional", "-outform", "DER",
            "-out", key});
    auto const udb = Data::UserDB::get();
    dba::unique_transaction t(*udb);
    Data::User::Config config(*udb);
    config.setValue(Data::User::ConfigKeys::remote_certificate,
                    json::value(json::detail::base64_encode(json::binary(account_test::read_text(cert)))));
    config.setValue(Data::User::ConfigKeys::reg_rsakey,
                    json::value(json::detail::base64_encode(json::binary(account_test::read_text(key)))));
    t.commit();
}

// The stand-in on free loopback ports, with its journal and store in `folder`.
class standin {
  public:
    explicit standin(std::filesystem::path const& folder)
        : store_(folder / "store"), journal_(folder / "journal.jsonl") {
        using account_test::fixture;
        std::filesystem::create_directories(store_);
        process_ = std::make_unique<account_test::child>(std::vector<std::string>{
            "/usr/bin/python3", tool("backup_server/backup_server.py"), "--cert", fixture("server.pem"),
            "--key", fixture("server.key"), "--ca", fixture("ca.pem"), "--journal", journal_.string(),
            "--store", store_.string()});
        std::string const first = process_->first_line();
        std::string const second = process_->first_line();
        if (first.rfind("port ", 0) == 0) port_ = std::stoi(first.substr(5));
        if (second.rfind("control ", 0) == 0) control_port_ = std::stoi(second.substr(8));
    }

    int port() const { return port_; }
    std::string endpoint() const { return "localhost:" + std::to_string(port_); }
    std::filesystem::path const& store() const { return store_; }

    // Sends one control object; true when the stand-in took it.
    bool control(std::string const& line) const {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(control_port_));
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            return false;
        }
        std::string const msg = line + "\n";
        bool ok = ::write(s, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size());
        char reply[3] = {};
        ok = ok && ::read(s, reply, 2) == 2 && std::string(reply, 2) == "ok";
        ::close(s);
        return ok;
    }

    std::vector<json::object> events(std::string const& kind) const {
        std::vector<json::object> out;
        std::istringstream lines(account_test::read_text(journal_.string()));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) {
                json::object e = json::decode_json(line).get<json::object>();
                if (text(e, "event") == kind) out.push_back(std::move(e));
            }
        return out;
    }

    // The journalled calls of `method`, or all of them.
    std::vector<json::object> calls(std::string const& method = "") const {
        std::vector<json::object> out;
        for (auto const& e : events("call"))
            if (method.empty() || text(e, "method") == method) out.push_back(e);
        return out;
    }

    std::size_t stored_libraries() const {
        std::size_t n = 0;
        for (auto const& e : events("stored"))
            if (text(e, "kind") == "library") ++n;
        return n;
    }

    // Polls the journal; false after a minute (a failed test, not a timing check).
    bool wait_until(std::function<bool(standin const&)> const& done) const {
        using namespace std::chrono_literals;
        auto const end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            if (done(*this)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

  private:
    std::filesystem::path store_;
    std::filesystem::path journal_;
    std::unique_ptr<account_test::child> process_;
    int port_ = 0;
    int control_port_ = 0;
};

} // namespace backup_test
