#include "Logic/UIServer.hpp"

#include "Data/RuntimeSettings.hpp"
#include "Logic/BackgroundCall.hpp"
#include "Logic/LocalUI.hpp"
#include "Logic/TransferUI.hpp"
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
// port again. The interface server listens on loopback only and keeps only loopback peers, whatever
// its port option says: remote interfaces reach the engine through the relay.
boost::shared_ptr<comm::tcp_server> create_listener(unsigned threads, std::optional<unsigned short> port) {
    if (port) return comm::tcp_server::create(threads, boost::optional<unsigned>(*port), true);
    std::vector<boost::shared_ptr<comm::tcp_server>> refused;
    for (;;) {
        auto s = comm::tcp_server::create(threads, boost::none, true);
        APPLOG(applog::log_level::debug) << "tcp_server: port " << s->port();
        if (!is_excluded(s->port())) {
            for (auto const& r : refused)
                r->stop(0);
            return s;
        }
        APPLOG(applog::log_level::warning) << "tcp_server: not using port " << s->port();
        refused.push_back(s);
    }
}

// The seconds stop gives live sessions to end.
constexpr unsigned stop_wait_seconds = 5;

std::mutex server_mutex;
boost::shared_ptr<comm::tcp_server> server;

} // namespace

unsigned short start_ui_server(std::optional<unsigned short> port, std::optional<std::string> remote_login) {
    std::lock_guard<std::mutex> lock(server_mutex);
    if (server) {
        APPLOG(applog::log_level::warning) << "tcp_server: already running";
        return server->port();
    }
    unsigned threads = 4;
    if (Data::is_set(Data::RuntimeSettings::comm_threads))
        threads = Data::RuntimeSettings::get(Data::RuntimeSettings::comm_threads);
    try {
        auto s = create_listener(threads, port);
        server = s;
        // With the "remote-ui" option every accepted connection is forwarded to the remote engine; only
        // while its link stands does a connection get a session (otherwise it is refused and closed). A
        // local session there would open the local-only methods to traffic that is not the local interface's.
        if (remote_login)
            s->start(TransferUIFactory(*remote_login), 0);
        else
            s->start(&LocalUI::create, 0);
        APPLOG(applog::log_level::info) << "tcp_server: started on port " << s->port();
        return s->port();
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::error) << "tcp_server: while starting: " << e.what();
        return 0;
    }
}

void stop_ui_server() {
    std::lock_guard<std::mutex> lock(server_mutex);
    if (!server) {
        APPLOG(applog::log_level::warning) << "tcp_server: not running";
        return;
    }
    try {
        APPLOG(applog::log_level::info) << "tcp_server: stopping...";
        // Every session is asked to end (a local session tells its interface "ShutdownNow"); those still
        // open after the grace period are cut.
        server->stop(stop_wait_seconds);
        server.reset();
        APPLOG(applog::log_level::info) << "tcp_server: background tasks...";
        BackgroundCall::shutdown_calls();
        APPLOG(applog::log_level::info) << "tcp_server: stopped";
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::error) << "tcp_server: while stopping: " << e.what();
    }
}

} // namespace Logic
