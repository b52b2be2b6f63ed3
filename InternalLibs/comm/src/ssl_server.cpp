/*
 * Builds a listening server whose connections are TLS connections. Construction goes straight on
 * to open the port, and start_accept prepares a connection object before the accept, so that a
 * socket exists to accept into. Both factories end in the same constructor and differ in whether
 * the caller or the server supplies the pool and the TLS context.
 */
#include "comm/server.hpp"

#include "comm/ssl_connection.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

namespace comm {

ssl_server::ssl_server(service_pool const& pool, boost::shared_ptr<boost::asio::ssl::context> context,
                       boost::optional<unsigned> port, bool local_only, bool owns_pool)
    : acceptor_server(pool, owns_pool), m_context(std::move(context)) {
    m_local_only = local_only;
    open(port, "SSL_SERVER");
}

ssl_server::~ssl_server() = default;

boost::shared_ptr<ssl_server> ssl_server::create(service_pool const& pool,
                                                 boost::shared_ptr<boost::asio::ssl::context> context,
                                                 boost::optional<unsigned> port, bool local_only) {
    return boost::shared_ptr<ssl_server>(new ssl_server(pool, std::move(context), port, local_only, false),
                                         deleter());
}

boost::shared_ptr<ssl_server> ssl_server::create(unsigned threads, boost::optional<unsigned> port,
                                                 bool local_only) {
    return boost::shared_ptr<ssl_server>(
        new ssl_server(service_pool(threads, "COMM"), make_ssl_context(), port, local_only, true), deleter());
}

void ssl_server::start_accept() {
    ssl_context_ptr context = m_context;
    // With a nonzero m_connection_threads the connection is created from that thread count instead
    // of sharing the server's pool.
    auto conn = m_connection_threads != 0 ? ssl_connection::create(m_connection_threads, context)
                                          : ssl_connection::create(m_pool, context);
    auto& socket = conn->socket();
    std::lock_guard<std::mutex> lock(m_acceptor_mutex);
    m_acceptor.async_accept(socket, handle_accept{shared_from_this(), conn});
}

} // namespace comm
