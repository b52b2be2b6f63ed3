#pragma once
// The plain TCP form of a connection. Always created through `create` (a managed object, so a
// listener's weak list forgets it when it goes).

#include "comm/connection.hpp"
#include "comm/detail/byte_counted_socket.hpp"
#include "stdext/managed_ptr.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <mutex>

namespace comm {

class tcp_connection : public connection {
  public:
    using socket_type =
        detail::byte_counted_socket<boost::asio::ip::tcp::socket, detail::synced_byte_counter>;

    // On a pool of its own with that many threads, started at the first start.
    static boost::shared_ptr<tcp_connection> create(unsigned threads);
    // On the given pool.
    static boost::shared_ptr<tcp_connection> create(service_pool const& pool);

    ~tcp_connection() override;

    void set_keep_alive(bool on) override;
    bool using_socket_compression() const override { return false; }

    // Resolves and connects in the calling thread, then starts with the protocol in the client role and
    // waits until established. Throws a system error when resolving or every connect fails, and
    // std::runtime_error "connection ended before it was established" when it ends first.
    void connect_blocking(boost::shared_ptr<protocol> const& p, resolver_query const& query);

    // The TCP socket a listener accepts into, before the connection starts.
    boost::asio::ip::tcp::socket& socket() noexcept { return m_socket.stream; }

  protected:
    tcp_connection(service_pool const& pool, bool owns_pool);
    explicit tcp_connection(unsigned threads);

    void start_connect(resolver_iterator it) override;
    void read_endpoints() override;
    void start_socket_write(std::vector<stdx::binary> const& buffers, writer_ptr w) override;
    void start_read_some(boost::shared_ptr<std::string> buf) override;
    void close_socket() override;

  private:
    friend struct boostx::managed_object_constructor;
    boost::shared_ptr<tcp_connection> self() {
        return boost::static_pointer_cast<tcp_connection>(shared_from_this());
    }

    // Serialises the synchronous socket calls (endpoints, options, blocking connect) with the close,
    // which runs on the socket strand.
    mutable std::mutex m_socket_mutex;
    socket_type m_socket;
};

} // namespace comm
