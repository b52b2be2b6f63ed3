#include "Logic/UIServer.hpp"

#include "Data/RuntimeSettings.hpp"
#include "applog/logger.hpp"
#include "comm/service_pool.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <memory>
#include <mutex>

namespace Logic {

namespace {

using boost::asio::ip::tcp;

// Ports a system-chosen port must never be (services that clients commonly expect there).
constexpr std::array<unsigned short, 4> excluded_ports{2049, 3659, 4045, 6000};

bool is_excluded(unsigned short port) {
    for (auto p : excluded_ports)
        if (p == port) return true;
    return false;
}

// Listens on loopback and accepts connections. Sessions are served by the interface link; until it is
// attached, an accepted connection is closed again.
class listener : public std::enable_shared_from_this<listener> {
  public:
    listener(unsigned threads, std::optional<unsigned short> port)
        : m_pool(threads, "COMM"), m_strand(m_pool.make_strand()), m_acceptor(m_pool.io_service()) {
        for (int attempt = 0;; ++attempt) {
            tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port.value_or(0));
            m_acceptor.open(endpoint.protocol());
            m_acceptor.set_option(tcp::acceptor::reuse_address(true));
            m_acceptor.bind(endpoint);
            m_port = m_acceptor.local_endpoint().port();
            if (port || !is_excluded(m_port) || attempt > 16) break;
            m_acceptor.close();
        }
        m_acceptor.listen();
    }

    void start() {
        boost::asio::post(*m_strand, [self = shared_from_this()] { self->accept(); });
    }

    void stop() {
        boost::asio::post(*m_strand, [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->m_acceptor.close(ignored);
        });
        m_pool.join();
    }

    unsigned short port() const { return m_port; }

  private:
    void accept() {
        auto socket = std::make_shared<tcp::socket>(m_pool.io_service());
        m_acceptor.async_accept(
            *socket, boost::asio::bind_executor(
                         *m_strand, [self = shared_from_this(), socket](boost::system::error_code ec) {
                             if (ec == boost::asio::error::operation_aborted || !self->m_acceptor.is_open())
                                 return;
                             boost::system::error_code ignored;
                             socket->close(ignored);
                             self->accept();
                         }));
    }

    comm::service_pool m_pool;
    boost::shared_ptr<boost::asio::io_context::strand> m_strand;
    tcp::acceptor m_acceptor;
    unsigned short m_port = 0;
};

std::mutex server_mutex;
std::shared_ptr<listener> server;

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
    auto s = std::make_shared<listener>(threads, port);
    s->start();
    server = s;
    APPLOG(applog::log_level::info) << "tcp_server: started on port " << s->port();
    return s->port();
}

void stop_ui_server() {
    std::shared_ptr<listener> s;
    {
        std::lock_guard<std::mutex> lock(server_mutex);
        s.swap(server);
    }
    if (!s) {
        APPLOG(applog::log_level::warning) << "tcp_server: not running";
        return;
    }
    APPLOG(applog::log_level::info) << "tcp_server: stopping...";
    s->stop();
    APPLOG(applog::log_level::info) << "tcp_server: background tasks...";
    APPLOG(applog::log_level::info) << "tcp_server: stopped";
}

} // namespace Logic
