// A whole server connection fed raw bytes: a local-only listener whose sessions refuse every call (the
// default of the message processor), and per input one loopback client that sends the bytes, ends its
// side and reads until the server closes. The protocol is chosen from the first bytes as for any client
// (HTTP, JSON, AMF3, after inflation when they start a zlib stream); any crash, sanitizer report or hang
// of the server is a finding.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include "applog/sink.hpp"
#include "comm/server.hpp"

namespace {

class refusing_session : public comm::message_processor {
  public:
    void connection_established() override {}
    void shutdown_requested() override {
        if (auto p = get_protocol()) p->close();
    }
    void connection_shutdown() override {}
};

boost::shared_ptr<comm::tcp_server> listener;

[[noreturn]] void fault(char const* what) {
    std::fprintf(stderr, "fuzz: %s (errno %d)\n", what, errno);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    applog::remove_sink(applog::console_sink());
    listener = comm::tcp_server::create(2);
    comm::server::limits limits;
    limits.first_bytes_deadline = std::chrono::seconds(2);
    listener->set_limits(limits);
    listener->start(
        [](boost::shared_ptr<comm::connection> const&, comm::protocol::protocol_type) {
            return boost::shared_ptr<comm::message_processor>(boost::make_shared<refusing_session>());
        },
        0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    int const s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) fault("socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr const*>(&to), sizeof to) != 0) fault("connect");
    // A server that stops reading answers a send with a reset: what it had read is what it gets.
    for (std::size_t at = 0; at < size;) {
        ssize_t const n = send(s, data + at, size - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += std::size_t(n);
    }
    shutdown(s, SHUT_WR);
    // The server ends every connection whose client has ended: after its replies, or at once. One that
    // stays open past the limit is a hang.
    timeval limit{30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[65536];
    for (;;) {
        ssize_t const n = recv(s, buffer, sizeof buffer, 0);
        if (n > 0) continue;
        if (n == 0 || errno == ECONNRESET) break;
        if (errno == EAGAIN || errno == EWOULDBLOCK) fault("the server kept the connection open");
        if (errno != EINTR) fault("recv");
    }
    close(s);
    return 0;
}
