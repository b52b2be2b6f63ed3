#pragma once

// The Beast server that the HTTP benchmarks measure the engine's server against: loopback connections
// served by a pool of threads, each connection reading requests one after another and answering each
// before reading the next, kept open while the client asks for it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace beast_bench {

// One connection: `Derived` answers each request in `respond()` through `write()`.
template <class Derived>
class keep_alive_session : public std::enable_shared_from_this<Derived> {
  public:
    explicit keep_alive_session(boost::asio::ip::tcp::socket socket) : m_stream(std::move(socket)) {}

    void read() {
        m_request = {};
        boost::beast::http::async_read(m_stream, m_buffer, m_request,
                                       [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                           if (ec) return;
                                           self->respond();
                                       });
    }

    template <class Body>
    void write(std::shared_ptr<boost::beast::http::response<Body>> res, bool keep) {
        boost::beast::http::async_write(
            m_stream, *res, [self = this->shared_from_this(), res, keep](boost::beast::error_code ec, std::size_t) {
                if (ec || !keep) return;
                self->read();
            });
    }

  protected:
    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
    boost::beast::http::request<boost::beast::http::string_body> m_request;
};

// Listens on a loopback port, prints "port <N>", hands each accepted socket to `start_session` on a pool
// of `threads` threads, and stops when standard input ends.
inline int serve_until_input_ends(unsigned threads,
                                  std::function<void(boost::asio::ip::tcp::socket)> const& start_session) {
    using tcp = boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    std::function<void()> accept = [&] {
        acceptor.async_accept([&](boost::beast::error_code ec, tcp::socket socket) {
            if (!ec) start_session(std::move(socket));
            if (acceptor.is_open()) accept();
        });
    };
    accept();
    std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i)
        pool.emplace_back([&io] { io.run(); });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    boost::asio::post(io, [&] { acceptor.close(); });
    io.stop();
    for (auto& t : pool)
        t.join();
    return 0;
}

} // namespace beast_bench
