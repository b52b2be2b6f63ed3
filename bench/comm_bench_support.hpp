#pragma once
// What the connection benchmarks share: a protocol that only counts the bytes its connection
// delivers, a target that wakes a waiter once enough bytes have arrived, and a key and certificate for
// a benchmark's TLS server end.

#include "comm/connection.hpp"
#include "comm/protocol.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"

#include <boost/make_shared.hpp>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace comm_bench {

// The engine's 1024-bit key with a certificate that it issues itself to `name`.
struct credentials {
    comm::ssl::rsa_ptr key = comm::ssl::generate_rsa_key();
    comm::ssl::x509_ptr cert;
    explicit credentials(char const* name) {
        comm::ssl::x509_ptr bare(X509_new(), X509_free);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(bare.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<unsigned char const*>(name), -1, -1, 0);
        cert = comm::ssl::create_x509(1, bare, 1, 30, comm::ssl::public_evp_key(key), name, false);
        comm::ssl::x509_sign(cert, comm::ssl::private_evp_key(key));
    }
};

// Counts delivered bytes and wakes a waiter once a target is reached.
class byte_target {
  public:
    void add(std::size_t n) {
        auto const now = m_bytes.fetch_add(n) + n;
        if (now >= m_target.load()) {
            std::lock_guard<std::mutex> g(m_mutex);
            m_cv.notify_all();
        }
    }
    void wait_for(std::uint64_t more) {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::uint64_t const target = m_goal += more;
        m_target = target;
        m_cv.wait(lock, [&] { return m_bytes.load() >= target; });
    }

  private:
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<std::uint64_t> m_target{~0ull};
    std::uint64_t m_goal = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

class null_processor : public comm::message_processor {
  public:
    void connection_established() override {}
    void shutdown_requested() override {}
    void connection_shutdown() override {}
};

class counting_protocol : public comm::protocol {
  public:
    counting_protocol(comm::service_pool const& pool, boost::shared_ptr<comm::connection> const& c,
                      byte_target* target)
        : comm::protocol(pool.make_strand(), boost::make_shared<null_processor>(), c, 4), m_target(target) {}
    protocol_type type() const override { return JSON; }
    bool ping(bool) override { return false; }
    void close() override {}

  protected:
    void process_some(std::string& data) override {
        if (m_target) m_target->add(data.size());
    }

  private:
    byte_target* m_target;
};

boost::shared_ptr<counting_protocol> attach(comm::service_pool const& pool,
                                            boost::shared_ptr<comm::connection> const& c, byte_target* t) {
    auto p = boost::make_shared<counting_protocol>(pool, c, t);
    p->processor()->set_protocol(p);
    return p;
}

} // namespace comm_bench
