#pragma once
// The TLS form of a connection: a TLS stream over a TCP socket. Everything above the stream (protocol
// choice, write queue, compression, idle timer, shutdown) is the base's. Always created through
// `create` (a managed object, so a listener's weak list forgets it when it goes).
//
// The TLS stream is not safe for concurrent use. Every stream operation and completion runs on the
// connection's socket strand, and each step of the TLS state machine runs under the connection's step
// lock, which the readers of the TLS object (peer_certificate, using_socket_compression,
// session_secret) take too; so those readers may be called from any thread, the strand included.
//
// In the client role with a context in verify-peer mode and a DNS host name to resolve, the peer's
// certificate must name that host (subjectAltName DNS entries, else the common name), and the name is
// sent as SNI. Numeric hosts are left to the caller's own check of the certificate.

#include "comm/connection.hpp"
#include "stdext/managed_ptr.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

typedef struct rsa_st RSA;
typedef struct x509_st X509;

namespace boost::asio::ssl {
class context;
}

namespace comm {

using ssl_context_ptr = boost::shared_ptr<boost::asio::ssl::context>;

// A TLS context with the engine's settings: the generic method (the highest version both sides
// support), the options default workarounds, no SSLv2 and single DH use, and security level 1 so that
// the engine's 1024-bit keys are accepted. No certificate, key or trusted certificate; no peer
// verification. Links that need more add their root certificate and the verify-peer mode.
ssl_context_ptr make_ssl_context();

// Context set-up; a caller configures a context before connections are made from it. Misuse and
// OpenSSL's refusals fail the engine's assertion (logged and thrown).
void use_certificate(boost::asio::ssl::context& ctx, boost::shared_ptr<X509> const& cert);
void use_rsa_private_key(boost::asio::ssl::context& ctx, boost::shared_ptr<RSA> const& key);
// Adds a trusted certificate to the verification store. Adding one that is already there succeeds.
void add_verify_certificate(boost::asio::ssl::context& ctx, boost::shared_ptr<X509> const& cert);
// Adds the first certificate of the PEM text.
void add_verify_certificate(boost::asio::ssl::context& ctx, std::string const& pem);

class ssl_connection : public connection {
  public:
    // The label hashed before the session's master secret in session_secret (13 bytes, the same on
    // every engine and on the servers that check it).
    static constexpr char session_secret_label[] = "VLSessionKey:";

    // With an empty context pointer, both make a default context (make_ssl_context) and leave it in the
    // pointer for further connections. On a pool of its own, named "COMM", whose threads start at once:
    static boost::shared_ptr<ssl_connection> create(unsigned threads, ssl_context_ptr& context);
    // On the given pool:
    static boost::shared_ptr<ssl_connection> create(service_pool const& pool, ssl_context_ptr& context);

    ~ssl_connection() override;

    boost::shared_ptr<X509> peer_certificate() const override;
    void set_keep_alive(bool on) override;
    bool using_socket_compression() const override;
    // SHA-1 over the label, the session's master secret and the name: the same on both ends of one
    // session. Empty before the handshake and above TLS 1.2 (where the ends share no master secret; a
    // WARNING says so). Links that use it pin TLS 1.2 on their context. Never logged.
    stdx::binary session_secret(std::string const& name) const override;

    // The TCP socket a listener accepts into, before the connection starts.
    boost::asio::ip::tcp::socket& socket() noexcept;
    ssl_context_ptr const& context() const noexcept;

  protected:
    ssl_connection(service_pool const& pool, ssl_context_ptr const& context, bool owns_pool);

    void prepare_connect(resolver_query const& query) override;
    void start_connect(resolver_iterator it) override;
    void read_endpoints() override;
    void start_handshake(bool client) override;
    void start_socket_write(std::vector<stdx::binary> const& buffers, writer_ptr w) override;
    void start_read_some(boost::shared_ptr<std::string> buf) override;
    void close_socket() override;

  private:
    friend struct boostx::managed_object_constructor;
    struct tls_state;

    boost::shared_ptr<ssl_connection> self() {
        return boost::static_pointer_cast<ssl_connection>(shared_from_this());
    }
    void log_session_facts();
    void log_verify_result_at_close();

    std::unique_ptr<tls_state> m_tls;
};

} // namespace comm
