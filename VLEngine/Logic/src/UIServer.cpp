#include "Logic/UIServer.hpp"

#include "Data/RuntimeSettings.hpp"
#include "applog/logger.hpp"
#include "comm/server.hpp"

#include <array>
#include <mutex>
#include <vector>

namespace Logic {

namespace {

// Ports a system-chosen port must never be (services that clients commonly expect there).
constexpr std::array<unsigned short, 4> excluded_ports{2049, 3659, 4045, 6000};

bool is_excluded(unsigned short port) {
    for (auto p : excluded_ports)
        if (p == port) return true;
    return false;
}

// Creates the listener: on the given port, or on a port the system chooses outside the excluded ports.
// Refused listeners stay open until the choice is made, so that the system cannot hand out the same
// port again. The interface server listens on loopback only, whatever its port option says.
boost::shared_ptr<comm::tcp_server> create_listener(unsigned threads, std::optional<unsigned short> port) {
    constexpr int max_attempts = 16;
    std::vector<boost::shared_ptr<comm::tcp_server>> refused;
    boost::shared_ptr<comm::tcp_server> s;
    for (int attempt = 0;; ++attempt) {
        s = comm::tcp_server::create(threads, port ? boost::optional<unsigned>(*port) : boost::none, true);
        if (port || !is_excluded(s->port()) || attempt >= max_attempts) break;
        refused.push_back(s);
    }
    for (auto const& r : refused)
        r->stop(0);
    return s;
}

// Sessions are served by the interface link; until it is attached, every client is refused (the
// connection logs the refusal and closes).
boost::shared_ptr<comm::message_processor> refuse_session(boost::shared_ptr<comm::connection> const&,
                                                          comm::protocol::protocol_type) {
    return {};
}

// The seconds stop gives live sessions to end.
constexpr unsigned stop_wait_seconds = 5;

std::mutex server_mutex;
boost::shared_ptr<comm::tcp_server> server;

} // namespace

unsigned short start_ui_server(std::optional<unsigned short> port, std::optional<std::string> remote_login) {
    (void)remote_login;
    std::lock_guard<std::mutex> lock(server_mutex);
    if (server) {
        APPLOG(applog::log_level::warning) << "tcp_server: already running";
        return server->port();
    }
    unsigned threads = 4;
    if (Data::is_set(Data::RuntimeSettings::comm_threads))
        threads = Data::RuntimeSettings::get(Data::RuntimeSettings::comm_threads);
    auto s = create_listener(threads, port);
    s->start(&refuse_session, 0);
    server = s;
    APPLOG(applog::log_level::info) << "tcp_server: started on port " << s->port();
    return s->port();
}

void stop_ui_server() {
    boost::shared_ptr<comm::tcp_server> s;
    {
        std::lock_guard<std::mutex> lock(server_mutex);
        s.swap(server);
    }
    if (!s) {
        APPLOG(applog::log_level::warning) << "tcp_server: not running";
        return;
    }
    APPLOG(applog::log_level::info) << "tcp_server: stopping...";
    s->stop(stop_wait_seconds);
    s.reset();
    APPLOG(applog::log_level::info) << "tcp_server: background tasks...";
    APPLOG(applog::log_level::info) << "tcp_server: stopped";
}

} // namespace Logic
