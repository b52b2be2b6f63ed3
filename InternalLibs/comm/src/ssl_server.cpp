#include "comm/server.hpp"

#include "comm/ssl_connection.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

namespace comm {

namespace {

// The listen backlog of every listener.
constexpr int tls_listen_backlog = 128;

} // namespace

ssl_server::ssl_server(service_pool const& pool, boost::shared_ptr<boost::asio::ssl::context> context,
                       boost::optional<unsigned> port, bool local_only, bool owns_pool)
    : server(pool, owns_pool), m_context(std::move(context)), m_acceptor(*m_io_service) {
    m_local_only = local_only;
    using boost::asio::ip::tcp;
    // A local-only listener binds the loopback address, as tcp_server does.
    auto const address = m_local_only ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback())
                                      : boost::asio::ip::address(boost::asio::ip::address_v4::any());
    tcp::endpoint const endpoint(address, static_cast<unsigned short>(port.value_or(0)));
    boost::system::error_code ec;
    if (m_acceptor.open(endpoint.protocol(), ec)) throw boost::system::system_error(ec, "open");
    if (m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec))
        throw boost::system::system_error(ec, "set_option");
    if (m_acceptor.bind(endpoint, ec)) throw boost::system::system_error(ec, "bind");
    if (m_acceptor.listen(tls_listen_backlog, ec)) throw boost::system::system_error(ec, "listen");
    unsigned const shown = port ? *port : m_acceptor.local_endpoint().port();
    m_name = "SSL_SERVER[" + std::to_string(shown) + "] ";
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

unsigned short ssl_server::port() const {
    std::lock_guard<std::mutex> lock(m_acceptor_mutex);
    return m_acceptor.local_endpoint().port();
}

std::string ssl_server::address() const {
    std::lock_guard<std::mutex> lock(m_acceptor_mutex);
    return m_acceptor.local_endpoint().address().to_string();
}

bool ssl_server::accepting() const {
    std::lock_guard<std::mutex> lock(m_acceptor_mutex);
    return m_acceptor.is_open();
}

void ssl_server::start_accept() {
    ssl_context_ptr context = m_context;
    auto conn = m_connection_threads != 0 ? ssl_connection::create(m_connection_threads, context)
                                          : ssl_connection::create(m_pool, context);
    auto& socket = conn->socket();
    std::lock_guard<std::mutex> lock(m_acceptor_mutex);
    m_acceptor.async_accept(socket, handle_accept{shared_from_this(), conn});
}

void ssl_server::stop_accept() {
    std::lock_guard<std::mutex> lock(m_acceptor_mutex);
    boost::system::error_code ignored;
    m_acceptor.cancel(ignored);
    m_acceptor.close(ignored);
}

} // namespace comm
