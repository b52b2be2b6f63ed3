#pragma once
// Listening sockets. A listener accepts clients into new connections and starts each with its factory;
// the connection then chooses its protocol from its first bytes. `stop` closes the acceptor, asks every
// live connection to end its session, waits a bounded time for them to go and stops the rest.
//
// Beyond the accept loop, a listener protects itself: a client that has not delivered the bytes that
// choose its protocol within `limits::first_bytes_deadline` of the accept is closed, clients beyond
// `limits::max_connections` are accepted and closed at once, and an accept that fails for any reason
// but a closed acceptor is retried after `limits::accept_retry_pause`. Each such close logs a WARNING.

#include "applog/leak_detector.hpp"
#include "comm/connection.hpp"
#include "comm/service_pool.hpp"
#include "stdext/managed_ptr.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace comm {

class server : public boost::enable_shared_from_this<server>, boost::noncopyable {
  public:
    struct limits {
        std::chrono::milliseconds first_bytes_deadline{std::chrono::seconds(30)};
        std::size_t max_connections = 256;
        std::chrono::milliseconds accept_retry_pause{100};
    };

    virtual ~server();

    virtual unsigned short port() const = 0;
    virtual std::string address() const = 0;

    // Sets the protective limits; call before start.
    void set_limits(limits const& l) { m_limits = l; }

    // Starts accepting; every accepted connection gets the factory, and a pool of its own with
    // `connection_threads` threads when that is not 0. The server must be owned by a shared pointer.
    void start(message_processor_factory const& factory, unsigned connection_threads);
    // Closes the acceptor, asks the live connections to end, waits up to `seconds` for them, stops the
    // rest, and joins the server's own pool. Never call it on a thread of that pool.
    void stop(unsigned seconds);

    std::string const& name() const noexcept { return m_name; }

  protected:
    // A pool of its own named "COMM" with that many threads, started at once.
    explicit server(unsigned threads);
    server(service_pool const& pool, bool owns_pool);

    // Creates the next connection and starts one accept into it.
    virtual void start_accept() = 0;
    // Cancels and closes the acceptor, ignoring errors.
    virtual void stop_accept() = 0;
    // False once the acceptor has been closed.
    virtual bool accepting() const = 0;

    struct handle_accept {
        boost::shared_ptr<server> srv;
        boost::shared_ptr<connection> conn;
        void operator()(boost::system::error_code const& ec) const;
    };

    std::string m_name;
    service_pool m_pool;
    bool m_owns_pool;
    boost::shared_ptr<boost::asio::io_context> m_io_service;
    bool m_local_only = true;
    message_processor_factory m_factory;
    unsigned m_connection_threads = 0;
    boostx::managed_ptr_list<connection> m_connections;
    limits m_limits;

  private:
    void retry_accept_later();
    void cancel_retry();

    struct retry_state;
    std::mutex m_retry_mutex;
    std::shared_ptr<retry_state> m_retry;
    applog::leak_detector<server> m_leak_detector;
};

// A listener on one IPv4 acceptor: a local-only listener binds the loopback address and accepts only
// loopback peers; any other binds the any-address. Without a port, the system chooses one.
class acceptor_server : public server {
  public:
    // Throw a system error once the acceptor is closed.
    unsigned short port() const override;
    std::string address() const override;

  protected:
    using server::server;

    // Opens, binds and listens; throws a system error naming the failed step ("open", "set_option",
    // "bind" or "listen"). The listener is named "<kind>[<port>] ".
    void open(boost::optional<unsigned> port, char const* kind);

    void stop_accept() override;
    bool accepting() const override;

    mutable std::mutex m_acceptor_mutex;
    boost::asio::ip::tcp::acceptor m_acceptor{*m_io_service};
};

// A plain TCP listener.
class tcp_server : public acceptor_server {
  public:
    struct deleter {
        void operator()(tcp_server* p) const { delete p; }
    };

    // Without a port, the system chooses one. Throws a system error naming the failed step ("open",
    // "set_option", "bind" or "listen").
    tcp_server(unsigned threads, boost::optional<unsigned> port, bool local_only);
    tcp_server(service_pool const& pool, boost::optional<unsigned> port, bool local_only);
    ~tcp_server() override;

    // Local-only defaults to true exactly when no port is given.
    static boost::shared_ptr<tcp_server> create(unsigned threads,
                                                boost::optional<unsigned> port = boost::none,
                                                boost::optional<bool> local_only = boost::none);

  protected:
    void start_accept() override;
};

// A TLS listener: as tcp_server, and every accepted connection runs the TLS handshake in the server
// role with the listener's context. A failed handshake ends that connection alone.
class ssl_server : public acceptor_server {
  public:
    struct deleter {
        void operator()(ssl_server* p) const { delete p; }
    };

    // Throws a system error naming the failed step, as tcp_server.
    ssl_server(service_pool const& pool, boost::shared_ptr<boost::asio::ssl::context> context,
               boost::optional<unsigned> port, bool local_only, bool owns_pool);
    ~ssl_server() override;

    // On the given pool, which it does not own.
    static boost::shared_ptr<ssl_server> create(service_pool const& pool,
                                                boost::shared_ptr<boost::asio::ssl::context> context,
                                                boost::optional<unsigned> port, bool local_only);
    // On a new "COMM" pool of that many threads, with a new default context (make_ssl_context) that holds
    // no certificate or key.
    static boost::shared_ptr<ssl_server> create(unsigned threads, boost::optional<unsigned> port,
                                                bool local_only);

    boost::shared_ptr<boost::asio::ssl::context> const& context() const noexcept { return m_context; }

  protected:
    void start_accept() override;

  private:
    boost::shared_ptr<boost::asio::ssl::context> m_context;
};

} // namespace comm
