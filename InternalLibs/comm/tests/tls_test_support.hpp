/*
 * Prepares what TLS tests need on both ends: key material on disk, shell and file helpers, and a
 * loopback server that keeps accepting. The first request for a fixture runs the script, and
 * server contexts load their certificate and key from its folder. The harness keeps one accept
 * pending; its handler records the connection and protocol under a mutex, starts them and arms the
 * next accept. Stopping closes the acceptor, stops the recorded connections and joins the pool
 * before the lists are emptied.
 */
#pragma once
// Fixture files made by tools/tls_test_fixtures.sh (openssl CLI only), file helpers, and a harness
// that accepts loopback clients into TLS connections and starts each with a test protocol.

#include "comm/ssl.hpp"
#include "comm/ssl_connection.hpp"
#include "comm_test_support.hpp"

#include <boost/asio/ssl/context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace comm_test {

// The folder of fixture files, made once per build tree; concurrent test processes wait on a lock.
inline std::string const& tls_fixtures() {
    // A function-local static is initialised once per process, even with several threads calling.
    // If the script fails, the exception leaves it uninitialised and the next call tries again.
    static std::string const dir = [] {
        std::string const d = std::string(VL_BINARY_DIR) + "/tls_fixtures";
        std::string const cmd =
            "flock " + d + ".lock sh " + std::string(VL_SOURCE_DIR) + "/tools/tls_test_fixtures.sh " + d;
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture script failed: " + cmd);
        return d;
    }();
    return dir;
}
inline std::string fixture(std::string const& name) {
    return tls_fixtures() + "/" + name;
}

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison in the caller.
inline std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_file(std::string const& path, std::string const& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A private scratch folder for one test.
struct scratch_dir {
    std::string path;
    scratch_dir() {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/comm_tls_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~scratch_dir() { std::system(("rm -rf " + path).c_str()); }
    std::string operator/(std::string const& name) const { return path + "/" + name; }
};

inline std::string openssl_cmd(std::string const& args) {
    return "openssl " + args + " 2>&1";
}

// A server context holding a fixture certificate and key.
inline comm::ssl_context_ptr server_context(std::string const& name = "server") {
    // The name picks a matching pair: "server" loads server.pem and server.key.
    auto ctx = comm::make_ssl_context();
    comm::use_certificate(*ctx, comm::ssl::load_x509(fixture(name + ".pem")));
    comm::use_rsa_private_key(*ctx, comm::ssl::load_rsa_private_key(fixture(name + ".key")));
    return ctx;
}

// Accepts loopback clients into TLS connections (server role) and starts each with a test protocol.
class tls_harness {
  public:
    explicit tls_harness(comm::ssl_context_ptr ctx, unsigned threads = 3)
        : m_ctx(std::move(ctx)), m_pool(threads, "TLSHARNESS"),
          m_acceptor(m_pool.io_service(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        accept();
    }
    ~tls_harness() { stop(); }

    unsigned short port() const { return m_acceptor.local_endpoint().port(); }
    comm::service_pool& pool() { return m_pool; }

    void stop() {
        // The exchange lets the first call do the work, so the destructor can follow an explicit
        // stop.
        if (m_stopped.exchange(true)) return;
        // Closing ends the pending accept with an error, and its handler then returns without
        // arming another.
        boost::asio::post(m_pool.io_service(), [this] {
            boost::system::error_code ignored;
            m_acceptor.close(ignored);
        });
        // connections() returns a copy, so the mutex is not held while the connections stop.
        for (auto& c : connections())
            c->stop();
        m_pool.join();
        std::lock_guard<std::mutex> g(m_mutex);
        m_conns.clear();
        m_protocols.clear();
    }

    std::vector<boost::shared_ptr<comm::ssl_connection>> connections() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_conns;
    }
    std::vector<boost::shared_ptr<test_protocol>> protocols() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_protocols;
    }
    bool wait_for_connections(std::size_t n) const {
        return wait_until([&] { return connections().size() >= n; });
    }

  private:
    void accept() {
        comm::ssl_context_ptr ctx = m_ctx;
        auto conn = comm::ssl_connection::create(m_pool, ctx);
        // The handler holds conn, which keeps the socket alive while the accept is pending.
        m_acceptor.async_accept(conn->socket(), [this, conn](boost::system::error_code const& ec) {
            if (ec) return;
            auto p = test_protocol::attach(conn, test_protocol::mode::echo);
            {
                // Recording comes before the start, so wait_for_connections reports accepted
                // clients, not finished handshakes.
                std::lock_guard<std::mutex> g(m_mutex);
                m_conns.push_back(conn);
                m_protocols.push_back(p);
            }
            conn->start_with_protocol(p, false);
            accept();
        });
    }

    comm::ssl_context_ptr m_ctx;
    // Declared before the acceptor, which is built on this pool's io_service and must be destroyed
    // first.
    comm::service_pool m_pool;
    tcp::acceptor m_acceptor;
    std::atomic<bool> m_stopped{false};
    mutable std::mutex m_mutex;
    std::vector<boost::shared_ptr<comm::ssl_connection>> m_conns;
    std::vector<boost::shared_ptr<test_protocol>> m_protocols;
};

} // namespace comm_test
