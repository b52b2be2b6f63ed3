/*
 * Runs a connection over a TCP socket: connects, reads, writes and closes, passing each
 * asynchronous result to a handler such as handle_read_some. Asynchronous work starts through
 * socket_strand() and completes on it, and its lambdas hold self so that the object outlives the
 * operation. Direct calls on the stream, such as setting options or closing, take m_socket_mutex,
 * because some run on the caller's thread instead of the strand.
 */
#include "comm/tcp_connection.hpp"

#include "applog/logger.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace comm {

boost::shared_ptr<tcp_connection> tcp_connection::create(unsigned threads) {
    return boostx::managed_object_constructor::construct<tcp_connection>(threads);
}

boost::shared_ptr<tcp_connection> tcp_connection::create(service_pool const& pool) {
    return boostx::managed_object_constructor::construct<tcp_connection>(pool, false);
}

tcp_connection::tcp_connection(service_pool const& pool, bool owns_pool)
    : connection(pool, owns_pool), m_socket(&m_raw_bytes, *m_io_service) {}

tcp_connection::tcp_connection(unsigned threads)
    : connection(threads), m_socket(&m_raw_bytes, *m_io_service) {}

tcp_connection::~tcp_connection() = default;

void tcp_connection::set_keep_alive(bool on) {
    std::lock_guard<std::mutex> lock(m_socket_mutex);
    m_socket.stream.set_option(boost::asio::socket_base::keep_alive(on));
}

// The iterator must not be the end, as it is dereferenced unchecked. handle_connect receives it
// already advanced: with endpoints A and B, the attempt at A reports back with B, and the attempt
// at B with the end.
void tcp_connection::start_connect(resolver_iterator it) {
    boost::asio::dispatch(socket_strand(), [self = self(), it]() mutable {
        auto const endpoint = it->endpoint();
        {
            // A socket left open by a failed attempt keeps its address family. Once closed,
            // async_connect reopens it for the new endpoint's family, so an IPv4 address can
            // follow an IPv6 one.
            std::lock_guard<std::mutex> lock(self->m_socket_mutex);
            boost::system::error_code ignored;
            self->m_socket.stream.close(ignored);
        }
        ++it;
        self->m_socket.stream.async_connect(
            endpoint, boost::asio::bind_executor(
                          self->socket_strand(),
                          [self, it](boost::system::error_code const& ec) { self->handle_connect(ec, it); }));
    });
}

void tcp_connection::read_endpoints() {
    boost::system::error_code lec, rec;
    tcp_endpoint local, remote;
    {
        std::lock_guard<std::mutex> lock(m_socket_mutex);
        // The error-code overloads keep a peer that has already gone from causing a throw; a side
        // that fails is logged and passed on as a default endpoint.
        local = m_socket.stream.local_endpoint(lec);
        remote = m_socket.stream.remote_endpoint(rec);
        // Messages are gathered into whole writes by the connection; the kernel need not hold a small
        // write back waiting for the acknowledgement of the one before.
        boost::system::error_code ignored;
        m_socket.stream.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    }
    if (lec) {
        local = tcp_endpoint();
        APPLOG(applog::log_level::warning) << m_name << "failed to get local endpoint: " << lec.message();
    }
    if (rec) {
        remote = tcp_endpoint();
        APPLOG(applog::log_level::warning) << m_name << "failed to get remote endpoint: " << rec.message();
    }
    set_endpoints(local, remote);
}

void tcp_connection::start_socket_write(std::vector<stdx::binary> const& buffers, writer_ptr w) {
    struct pending {
        std::vector<stdx::binary> keep;
        std::vector<boost::asio::const_buffer> ranges;
    };
    // Owned by the completion handler, so keep and ranges last until the write ends. Empty buffers
    // get no range: sizes 5, 0 and 7 make two ranges and 12 bytes.
    auto p = std::make_shared<pending>();
    p->keep = buffers;
    p->ranges.reserve(buffers.size());
    for (auto const& b : buffers)
        if (b.size()) p->ranges.emplace_back(b.data(), b.size());
    boost::asio::dispatch(socket_strand(), [self = self(), p, w]() {
        // Completes only when all ranges are sent or an error occurs, so the byte count is
        // dropped. It may take several partial writes, so no other write may start before it
        // completes.
        boost::asio::async_write(
            self->m_socket, p->ranges,
            boost::asio::bind_executor(self->socket_strand(),
                                       [self, p, w](boost::system::error_code const& ec, std::size_t) {
                                           self->handle_socket_write(ec, w);
                                       }));
    });
}

// The size of buf is the limit of the read, so it must be set beforehand; n may be smaller.
void tcp_connection::start_read_some(boost::shared_ptr<std::string> buf) {
    boost::asio::dispatch(socket_strand(), [self = self(), buf]() {
        self->m_socket.async_read_some(
            boost::asio::buffer(buf->data(), buf->size()),
            boost::asio::bind_executor(self->socket_strand(),
                                       [self, buf](boost::system::error_code const& ec, std::size_t n) {
                                           self->handle_read_some(ec, buf, n);
                                       }));
    });
}

void tcp_connection::close_socket() {
    // On the strand this may run at once inside the caller, which must not hold the non-recursive
    // m_socket_mutex. Pending operations complete with operation_aborted.
    boost::asio::dispatch(socket_strand(), [self = self()]() {
        std::lock_guard<std::mutex> lock(self->m_socket_mutex);
        boost::system::error_code ignored;
        self->m_socket.stream.cancel(ignored);
        self->m_socket.stream.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        self->m_socket.stream.close(ignored);
    });
}

void tcp_connection::connect_blocking(boost::shared_ptr<protocol> const& p, resolver_query const& query) {
    APPLOG(applog::log_level::info) << m_name << "resolving " << query.host << " (" << query.service << ")";
    boost::asio::ip::tcp::resolver resolver(*m_io_service);
    auto const results =
        resolver.resolve(query.host, query.service, detail::asio_resolver_flags(query.flags));
    // Starts as an error so that the loop is entered and an empty result list ends in the throw
    // below. The first successful connect clears it and stops the loop.
    boost::system::error_code ec = boost::asio::error::host_not_found;
    for (auto it = results.begin(); ec && it != results.end(); ++it) {
        APPLOG(applog::log_level::info) << m_name << "connecting to " << it->endpoint().address().to_string();
        // Held through the blocking connect, so set_keep_alive on another thread waits until the
        // attempt ends.
        std::lock_guard<std::mutex> lock(m_socket_mutex);
        boost::system::error_code ignored;
        m_socket.stream.close(ignored);
        m_socket.stream.connect(it->endpoint(), ec);
    }
    if (ec) throw boost::system::system_error(ec, "connect");
    start_with_protocol(p, true);
    if (!wait_established()) throw std::runtime_error("connection ended before it was established");
}

} // namespace comm
