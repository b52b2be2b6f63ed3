#pragma once
// Test protocols, a harness that accepts loopback sockets and starts them with a protocol, blocking
// clients and a runner for the Python checks in tools/.

#include "capture_sink.hpp"
#include "comm/connection.hpp"
#include "comm/protocol.hpp"
#include "comm/server.hpp"
#include "comm/service_pool.hpp"
#include "comm/tcp_connection.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace comm_test {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// Polls until the condition holds or the time is up; answers the condition.
inline bool wait_until(std::function<bool()> const& cond, std::chrono::milliseconds limit = 10s) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return cond();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A writer that hands one batch: the bytes followed by the end mark.
inline comm::writer one_batch_writer(std::string bytes) {
    auto b = boost::make_shared<stdx::binary>(std::move(bytes));
    return [b](comm::write_sink sink) { sink({*b, stdx::binary()}); };
}

// A writer that hands the given batches one per call; the last one is followed by the end mark.
inline comm::writer batches_writer(std::vector<std::vector<stdx::binary>> batches) {
    auto state = boost::make_shared<std::pair<std::vector<std::vector<stdx::binary>>, std::size_t>>(
        std::move(batches), 0);
    return [state](comm::write_sink sink) {
        auto& [list, next] = *state;
        std::vector<stdx::binary> batch = next < list.size() ? list[next] : std::vector<stdx::binary>();
        ++next;
        if (next >= list.size()) batch.push_back(stdx::binary());
        sink(batch);
    };
}

// Records what the connection tells it.
class test_processor : public comm::message_processor {
  public:
    void connection_established() override { ++established; }
    void shutdown_requested() override {
        ++shutdowns_requested;
        if (on_shutdown_requested) on_shutdown_requested();
    }
    void connection_shutdown() override { ++shutdowns; }

    std::atomic<int> established{0};
    std::atomic<int> shutdowns_requested{0};
    std::atomic<int> shutdowns{0};
    std::function<void()> on_shutdown_requested;
};

// Echoes every chunk back as one message, or only records it; can be told to fail or to block.
class test_protocol : public comm::protocol {
  public:
    enum class mode { echo, record };

    test_protocol(boost::shared_ptr<comm::connection> const& conn,
                  boost::shared_ptr<test_processor> const& proc, mode m)
        : comm::protocol(conn_strand(conn), proc, conn, 4), m_mode(m) {}

    static boost::shared_ptr<test_protocol> attach(boost::shared_ptr<comm::connection> const& conn, mode m,
                                                   boost::shared_ptr<test_processor> proc = nullptr) {
        if (!proc) proc = boost::make_shared<test_processor>();
        auto p = boost::make_shared<test_protocol>(conn, proc, m);
        proc->set_protocol(p);
        return p;
    }

    protocol_type type() const override { return JSON; }
    bool ping(bool) override {
        if (auto c = get_connection()) return c->queue_write(one_batch_writer("ping"), true);
        return false;
    }
    void close() override {
        if (auto c = get_connection()) c->write_shutdown();
    }

    std::string received() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_received;
    }
    std::size_t received_size() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_received.size();
    }
    std::size_t chunks() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_chunks;
    }
    test_processor& proc() const { return static_cast<test_processor&>(*m_processor); }

    std::function<void(std::string const&)> on_chunk; // runs on the strand before the echo; may throw

  protected:
    void process_some(std::string& data) override {
        if (on_chunk) on_chunk(data);
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_received += data;
            ++m_chunks;
        }
        add_message_count(1);
        if (m_mode == mode::echo)
            if (auto c = get_connection()) c->queue_write(one_batch_writer(data));
    }

  private:
    static strand_ptr conn_strand(boost::shared_ptr<comm::connection> const&);

    mode m_mode;
    mutable std::mutex m_mutex;
    std::string m_received;
    std::size_t m_chunks = 0;
};

// Every test protocol runs on a strand of one shared pool.
inline comm::service_pool& protocol_pool() {
    static comm::service_pool pool(2, "PROTO");
    return pool;
}
inline test_protocol::strand_ptr test_protocol::conn_strand(boost::shared_ptr<comm::connection> const&) {
    return protocol_pool().make_strand();
}

// Accepts loopback clients and starts each with a test protocol (the factory path cannot reach a
// protocol class yet). Settings apply to connections accepted afterwards.
class harness {
  public:
    explicit harness(test_protocol::mode m = test_protocol::mode::echo, unsigned threads = 2,
                     tcp::endpoint where = tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
        : m_mode(m), m_pool(threads, "HARNESS"), m_acceptor(m_pool.io_service(), where) {
        accept();
    }
    ~harness() { stop(); }

    unsigned short port() const { return m_acceptor.local_endpoint().port(); }

    void stop() {
        if (m_stopped.exchange(true)) return;
        boost::asio::post(m_pool.io_service(), [this] {
            boost::system::error_code ignored;
            m_acceptor.close(ignored);
        });
        for (auto& c : connections())
            c->stop();
        m_pool.join();
        std::lock_guard<std::mutex> g(m_mutex);
        m_conns.clear();
        m_protocols.clear();
    }

    std::vector<boost::shared_ptr<comm::tcp_connection>> connections() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_conns;
    }
    std::vector<boost::shared_ptr<test_protocol>> protocols() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_protocols;
    }
    // Waits until n connections are listed and each of them has finished its start (come up, or ended):
    // a connection is listed before it starts, and refuses writes until it is up.
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds limit = 10s) const {
        if (!wait_until([&] { return connections().size() >= n; }, limit)) return false;
        for (auto const& c : connections())
            c->wait_established();
        return true;
    }

    // Applies to connections accepted afterwards.
    void set_idle_timeout(boost::optional<unsigned> seconds) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_idle_timeout = seconds;
    }

  private:
    void accept() {
        auto conn = comm::tcp_connection::create(m_pool);
        m_acceptor.async_accept(conn->socket(), [this, conn](boost::system::error_code const& ec) {
            if (ec) return;
            auto p = test_protocol::attach(conn, m_mode);
            boost::optional<unsigned> idle;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                m_conns.push_back(conn);
                m_protocols.push_back(p);
                idle = m_idle_timeout;
            }
            conn->start_with_protocol(p, false);
            if (idle) conn->set_idle_timeout(idle);
            accept();
        });
    }

    test_protocol::mode m_mode;
    comm::service_pool m_pool;
    tcp::acceptor m_acceptor;
    std::atomic<bool> m_stopped{false};
    mutable std::mutex m_mutex;
    std::vector<boost::shared_ptr<comm::tcp_connection>> m_conns;
    std::vector<boost::shared_ptr<test_protocol>> m_protocols;
    boost::optional<unsigned> m_idle_timeout;
};

// A blocking loopback client.
class client {
  public:
    explicit client(unsigned short port, std::string const& host = "127.0.0.1") : m_socket(m_ios) {
        m_socket.connect(tcp::endpoint(boost::asio::ip::make_address(host), port));
    }
    void send(std::string const& bytes) { boost::asio::write(m_socket, boost::asio::buffer(bytes)); }
    // Reads exactly n bytes.
    std::string read(std::size_t n) {
        std::string out(n, '\0');
        boost::asio::read(m_socket, boost::asio::buffer(out));
        return out;
    }
    // Reads until the peer closes; answers the bytes and whether it ended by EOF (not a reset).
    std::pair<std::string, bool> read_to_end() {
        std::string out;
        char buf[4096];
        boost::system::error_code ec;
        for (;;) {
            std::size_t n = m_socket.read_some(boost::asio::buffer(buf), ec);
            out.append(buf, n);
            if (ec) return {out, ec == boost::asio::error::eof};
        }
    }
    // Resets the connection (SO_LINGER 0) instead of closing it in order.
    void reset() {
        m_socket.set_option(boost::asio::socket_base::linger(true, 0));
        m_socket.close();
    }
    void close() { m_socket.close(); }
    tcp::socket& socket() { return m_socket; }

  private:
    boost::asio::io_context m_ios;
    tcp::socket m_socket;
};

// Runs a command, returns its exit status and standard output.
inline std::pair<int, std::string> run_command(std::string const& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    int status = pclose(f);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline std::string check_script() {
    return std::string(VL_SOURCE_DIR) + "/tools/comm_stream_check.py";
}

} // namespace comm_test
