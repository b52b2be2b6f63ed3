#pragma once
// Finding a peer engine on the local network without knowing its address.
//
// The engine that wants to be found runs a server on a UDP port that the system chooses, with a new
// random key text; it hands the port and the key text to the peer by another channel. The peer starts a
// search, which broadcasts one encrypted 16-byte probe to that port; the server answers with one encrypted
// 16-byte block that carries the reported port (the TCP port the peer should connect to), and the search
// hands its callback the answering machine's address with that port.
//
//     auto server = comm::udp_finder::start_server(pool, tls_port);
//     send_to_peer(server->local_port(), server->key_text());
//     ...
//     token = comm::udp_finder::start_client(pool, udp_port, key_text,
//                                            [](boost::optional<udp::endpoint> const& found) { ... });
//     token.reset();   // cancels the search; the callback hears "none" unless it has run already
//
// Wire form, fixed because peer engines rely on it: each datagram is one AES-128 block (ECB, no padding)
// under the MD5 digest of the key text. The probe's plain block is 8 random bytes and the check value;
// the answer's is the probe's random value, the first 4 bytes of the check value and the reported port
// as a big-endian 32-bit number. The key text never travels in a datagram and never reaches a log line.
//
// Every handler of a server or a search runs on a strand of its own on the given pool; stopping a
// server and releasing a token hand their socket and timer work to that strand too.
//
// Anyone on the network can send datagrams to a server's port, so ignored ones cannot fill the log: the
// first ignored datagram of each sender address is logged, every later one is only counted, and the
// count is logged at most once a summary period.

#include "comm/service_pool.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace boostx {
struct managed_object_constructor;
}

namespace comm {

struct udp_finder_server_options {
    // At most one line with the count of the ignored datagrams that were not logged each, per period.
    std::chrono::steady_clock::duration ignored_summary_period = std::chrono::minutes(1);
    // Sender addresses remembered as logged; ignored datagrams of further senders are only counted.
    std::size_t max_logged_senders = 256;
};

class udp_finder : public boost::enable_shared_from_this<udp_finder> {
  public:
    using endpoint = boost::asio::ip::udp::endpoint;
    using callback = std::function<void(boost::optional<endpoint> const&)>;
    using block = std::array<unsigned char, 16>;

    // The constant that every engine puts into bytes 8 to 15 of its probes.
    static constexpr std::array<unsigned char, 8> check_value = {0x56, 0x4c, 0x44, 0x49,
                                                                 0x53, 0x43, 0x30, 0x31};
    // How long a search waits for an answer.
    static constexpr unsigned search_seconds = 5;

    // A running server that answers probes under a new key text with `reported_port`. Throws
    // std::runtime_error "udp_finder: key generation failed" when the random generator fails, and the
    // socket's system error when it cannot be opened or bound.
    static boost::shared_ptr<udp_finder> start_server(service_pool const& pool, unsigned reported_port,
                                                      udp_finder_server_options const& options = {});

    // Starts one search for the server on UDP port `server_port` that knows `key_text`; returns the token
    // whose last release cancels it. The callback runs exactly once, on a thread of the pool, with the
    // endpoint found (the answer's source address with the reported port) or none (time-out,
    // cancellation, receive failure). When the probe cannot be made or sent, this throws, the search ends
    // and the callback is never called.
    static boost::shared_ptr<void const> start_client(service_pool const& pool, unsigned server_port,
                                                      std::string const& key_text, callback cb);

    ~udp_finder();
    udp_finder(udp_finder const&) = delete;
    udp_finder& operator=(udp_finder const&) = delete;

    // The UDP port the server is bound to.
    unsigned short local_port() const;
    // The 12-character key text (characters of the base64 alphabet) to hand to the peer.
    std::string const& key_text() const { return key_text_; }
    unsigned reported_port() const { return reported_port_; }

    // Ends the receive loop without a log line and closes the socket; probes are no longer answered once
    // this returns. The server cannot be restarted.
    void stop();

    class client_state;
    struct receive_handler;

  private:
    friend struct boostx::managed_object_constructor;
    udp_finder(service_pool const& pool, unsigned reported_port, std::string key_text,
               udp_finder_server_options const& options);

    void start_receive();
    void handle_receive(boost::system::error_code const& ec, std::size_t size, receive_handler const& h);
    // Whether an ignored datagram of `from` gets its own log line; counts it otherwise. On the strand.
    bool log_ignored(endpoint const& from);
    void report_ignored();

    boost::shared_ptr<boost::asio::io_context> io_service_;
    unsigned reported_port_;
    std::string key_text_;
    block aes_key_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::io_context::strand strand_;
    std::atomic<bool> stopped_{false};
    // The ignored datagrams, on the strand: senders logged, those counted since the last summary, and
    // the timer of the next summary (armed while the count is not zero).
    udp_finder_server_options options_;
    std::set<boost::asio::ip::address> logged_senders_;
    std::uint64_t unlogged_ignored_ = 0;
    boost::asio::steady_timer summary_timer_;
};

} // namespace comm
