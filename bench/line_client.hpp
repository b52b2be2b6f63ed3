#pragma once

// A blocking JSON-lines client of a loopback port on plain sockets, so that nothing of the RPC layer runs
// on the client side of a benchmark.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace bench_lines {

class line_client {
  public:
    // Connects to the loopback port. With a `line_timeout_ms` of zero or more, `line()` waits that long at
    // most for more bytes; with a negative one it reads without a bound.
    explicit line_client(unsigned short port, int line_timeout_ms = -1) : line_timeout_ms_(line_timeout_ms) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
    }
    ~line_client() { ::close(fd_); }
    line_client(line_client const&) = delete;
    line_client& operator=(line_client const&) = delete;

    // Sends each small write at once instead of waiting to join it with the next.
    void no_delay() {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    // Sends the bytes as they are.
    void send(std::string const& bytes) {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("send failed");
    }
    // Sends one line, adding its newline.
    void send_line(std::string const& line) { send(line + "\n"); }

    // The next line, without its newline; throws when the connection ends or the wait runs out.
    std::string line() {
        for (;;) {
            auto const nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string out = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return out;
            }
            if (line_timeout_ms_ >= 0) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, line_timeout_ms_) <= 0)
                    throw std::runtime_error("no line within " + std::to_string(line_timeout_ms_) + " ms");
            }
            char chunk[65536];
            ssize_t const n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) throw std::runtime_error("the server closed the connection");
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    int line_timeout_ms_ = -1;
    std::string buf_;
};

} // namespace bench_lines
