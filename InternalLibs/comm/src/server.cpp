/*
 * Accepts TCP connections, starts each with the server's factory and ends them all in stop. The
 * accept handler posts the next accept before it deals with its own connection; after a passing
 * error a timer posts it following a pause. The acceptor and the retry timer each have a mutex,
 * because stop may run beside the handlers. A server that owns its pool also interrupts and joins
 * the pool's threads when it stops.
 */
#include "comm/server.hpp"

#include "applog/logger.hpp"
#include "comm/tcp_connection.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/system/system_error.hpp>

namespace comm {

namespace {

// The listen backlog of every listener.
constexpr int listen_backlog = 128;

} // namespace

struct server::retry_state {
    explicit retry_state(boost::asio::io_context& ios) : timer(ios) {}
    boost::asio::steady_timer timer;
};

server::server(unsigned threads)
    : m_pool(threads, "COMM"), m_owns_pool(true), m_io_service(m_pool.get_io_service()) {}

server::server(service_pool const& pool, bool owns_pool)
    : m_pool(pool), m_owns_pool(owns_pool), m_io_service(pool.get_io_service()) {}

server::~server() {
    APPLOG(applog::log_level::debug) << m_name << "comm::server destructed";
}

// Both members are set before the first accept goes out, since start_accept reads the thread count
// and a handler may use the factory on a pool thread at once.
void server::start(message_processor_factory const& factory, unsigned connection_threads) {
    m_factory = factory;
    m_connection_threads = connection_threads;
    start_accept();
    // The pending accept now keeps the I/O service busy in place of the work guard. Released any
    // earlier, the guard would let the threads run out of work and end. A pool that is not owned
    // keeps its guard.
    if (m_owns_pool) m_pool.release_work();
}

void server::handle_accept::operator()(boost::system::error_code const& ec) const {
    if (ec) {
        // Two ways to see a stop: the close aborted this accept, or the accept was posted just
        // after the close and failed with another error on a closed acceptor. Either way no
        // further accept is posted.
        bool const closed = ec == boost::asio::error::operation_aborted || !srv->accepting();
        if (closed) {
            if (ec == boost::asio::error::operation_aborted)
                APPLOG(applog::log_level::info) << srv->m_name << "acceptor shutdown: " << ec.message();
            else
                APPLOG(applog::log_level::warning) << srv->m_name << "acceptor shutdown: " << ec.message();
            return;
        }
        // A client that reset early, a moment of descriptor shortage: the port stays open.
        APPLOG(applog::log_level::warning)
            << srv->m_name << "accept: " << ec.message() << "; accepting again in "
            << srv->m_limits.accept_retry_pause.count() << " ms";
        srv->retry_accept_later();
        return;
    }
    // The next accept goes out first, so the refusals and exceptions below leave the listener
    // running.
    srv->start_accept();
    if (srv->m_local_only && !conn->is_local()) {
        conn->stop();
        return;
    }
    try {
        // With a limit of 100 and 100 connections listed, the new one is closed and does not enter
        // the list.
        std::size_t const live = srv->m_connections.size();
        if (live >= srv->m_limits.max_connections) {
            APPLOG(applog::log_level::warning)
                << srv->m_name << "too many connections (" << live << "); closing " << conn->name();
            conn->stop();
            return;
        }
        // Listed before it starts: a connection that can already answer calls is one that a stop asks to
        // end, also when this handler is still running when the stop walks the list.
        srv->m_connections.push_back(conn);
        conn->set_http_host_check(srv->m_local_only);
        conn->start_with_factory(srv->m_factory, false);
        conn->set_protocol_deadline(srv->m_limits.first_bytes_deadline);
    } catch (boost::exception const& e) {
        // The failure ends with this one connection; thrown out of the handler, it would travel on
        // into the I/O service's run loop.
        APPLOG(applog::log_level::warning)
            << srv->m_name << "accept exception: " << boost::diagnostic_information(e);
        conn->stop();
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::warning) << srv->m_name << "accept exception: " << e.what();
        conn->stop();
    }
}

// Posts the next accept after the pause. Setting a new expiry cancels a wait still pending, whose
// handler then gets an error and does nothing, so retries do not pile up. The handler's reference
// keeps the server alive until the timer fires or is cancelled.
void server::retry_accept_later() {
    std::lock_guard<std::mutex> lock(m_retry_mutex);
    if (!m_retry) m_retry = std::make_shared<retry_state>(*m_io_service);
    m_retry->timer.expires_after(m_limits.accept_retry_pause);
    m_retry->timer.async_wait([self = shared_from_this()](boost::system::error_code const& ec) {
        // A timer that has already expired can't be cancelled any more, hence the second look at
        // the acceptor.
        if (!ec && self->accepting()) self->start_accept();
    });
}

void server::cancel_retry() {
    std::lock_guard<std::mutex> lock(m_retry_mutex);
    if (m_retry) m_retry->timer.cancel();
}

// Ends the server in stages: no new connections, a request to the existing ones to finish, a wait
// of at most the given seconds, then a hard stop for those left. With 0 seconds the wait is
// skipped.
void server::stop(unsigned seconds) {
    // The acceptor closes before the retry timer is cancelled, so a retry handler already on its
    // way finds it closed.
    stop_accept();
    cancel_retry();
    APPLOG(applog::log_level::debug) << m_name << "requesting existing connection shutdown...";
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
        it->request_shutdown();
    if (!m_connections.empty() && seconds != 0) {
        APPLOG(applog::log_level::debug) << m_name << "waiting up to " << seconds << " seconds";
        m_connections.empty_timed_wait(seconds);
    }
    if (!m_connections.empty()) {
        APPLOG(applog::log_level::debug) << m_name << "terminating remaining connections";
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
            it->stop();
    }
    APPLOG(applog::log_level::debug) << m_name << "connections terminated";
    if (m_owns_pool) {
        m_pool.interrupt();
        APPLOG(applog::log_level::info) << m_name << "join threads";
        m_pool.join();
        // Handlers still queued when the threads ended run here, on the calling thread, and let go
        // of what they hold. Called from a handler of the pool itself, this does nothing.
        m_pool.run_left_completions();
    }
}

// ----- acceptor_server -------------------------------------------------------------------------------

void acceptor_server::open(boost::optional<unsigned> port, char const* kind) {
    using boost::asio::ip::tcp;
    auto const address = m_local_only ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback())
                                      : boost::asio::ip::address(boost::asio::ip::address_v4::any());
    // Without a port the number is 0, which makes the system pick a free one; the name then shows
    // the port really bound. A request for 8080 gives "TCP_SERVER[8080] ".
    tcp::endpoint const endpoint(address, static_cast<unsigned short>(port.value_or(0)));
    boost::system::error_code ec;
    if (m_acceptor.open(endpoint.protocol(), ec)) throw boost::system::system_error(ec, "open");
    // Must come before bind to have an effect. It lets a restarted server bind its port while old
    // connections still linger in the system.
    if (m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec))
        throw boost::system::system_error(ec, "set_option");
    if (m_acceptor.bind(endpoint, ec)) throw boost::system::system_error(ec, "bind");
    if (m_acceptor.listen(listen_backlog, ec)) throw boost::system::system_error(ec, "listen");
    unsigned const shown = port ? *port : m_acceptor.local_endpoint().port();
    m_name = std::string(kind) + "[" + std::to_string(shown) + "] ";
}

unsigned short acceptor_server::port() const {
    std::lock_guard<std::mutex> lock(m_acceptor_mutex);
    return m_acceptor.local_endpoint().port();
}

std::string acceptor_server::address() const {
    std::lock_guard<std::mutex> lock(m_acceptor_mutex);
    return m_acceptor.local_endpoint().address().to_string();
}

bool acceptor_server::accepting() const {
    std::lock_guard<std::mutex> lock(m_acceptor_mutex);
    return m_acceptor.is_open();
}

// The pending accept completes with operation_aborted. Errors are ignored, so a second call, on an
// acceptor already closed, does no harm.
void acceptor_server::stop_accept() {
    std::lock_guard<std::mutex> lock(m_acceptor_mutex);
    boost::system::error_code ignored;
    m_acceptor.cancel(ignored);
    m_acceptor.close(ignored);
}

// ----- tcp_server ------------------------------------------------------------------------------------

tcp_server::tcp_server(unsigned threads, boost::optional<unsigned> port, bool local_only)
    : acceptor_server(threads) {
    // Set before open, which chooses between the loopback address and all IPv4 interfaces by it.
    m_local_only = local_only;
    open(port, "TCP_SERVER");
}

tcp_server::tcp_server(service_pool const& pool, boost::optional<unsigned> port, bool local_only)
    : acceptor_server(pool, false) {
    m_local_only = local_only;
    open(port, "TCP_SERVER");
}

tcp_server::~tcp_server() = default;

boost::shared_ptr<tcp_server> tcp_server::create(unsigned threads, boost::optional<unsigned> port,
                                                 boost::optional<bool> local_only) {
    // An explicit choice wins. Without one, a server with a given port listens on all interfaces
    // and one with a port picked by the system stays on loopback.
    bool const local = local_only ? *local_only : !port;
    return boost::shared_ptr<tcp_server>(new tcp_server(threads, port, local), deleter());
}

void tcp_server::start_accept() {
    // A non-zero count gives each connection a pool of its own with that many threads; 0 puts it
    // on the server's pool.
    auto conn = m_connection_threads != 0 ? tcp_connection::create(m_connection_threads)
                                          : tcp_connection::create(m_pool);
    auto& socket = conn->socket();
    // Keeps stop_accept from closing the acceptor in the middle of the call. Asio does not run the
    // handler from inside async_accept, so the handler can take this mutex later through
    // accepting(). The handler also holds the connection, and with it the socket being filled.
    std::lock_guard<std::mutex> lock(m_acceptor_mutex);
    m_acceptor.async_accept(socket, handle_accept{shared_from_this(), conn});
}

} // namespace comm
