/*
 * Carries a connection over TLS with asio's SSL stream on top of a TCP layer that counts the raw
 * bytes. The operations are dispatched to the connection's strand, and their handlers hold the
 * connection until they have run. The step lock makes the stream's own steps and the calls that
 * inspect the SSL object take turns. An outgoing connection goes through prepare_connect,
 * start_connect and start_handshake in that order, and results return to the connection through
 * its handle_ methods.
 */
#include "comm/ssl_connection.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/ssl.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <mutex>

namespace comm {

// ssl_connection::tls_state (external linkage) holds a stream over counted_tcp_layer, so the layer's
// types live in a named namespace, not an anonymous one.
namespace ssl_connection_layers {

// Security level 1 accepts the engine's 1024-bit keys; Debian's default (2) refuses them.
constexpr int engine_security_level = 1;
// Subject names in log lines are cut to this many characters.
constexpr int subject_log_size = 512;

using tcp = boost::asio::ip::tcp;

// What the TLS stream's lower layer is built from: the I/O service, the raw byte counter and the
// connection's step lock.
struct service_pair_type {
    // All three pointers are borrowed and must outlive the stream built from them.
    boost::asio::io_context* io_service;
    detail::synced_byte_counter* counter;
    std::recursive_mutex* step_mutex;
};

// The TCP socket under TLS: counts the bytes that cross it (TLS records, handshake included) and runs
// each completion, and with it the TLS state machine's next step, under the step lock.
class counted_tcp_layer {
  public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    explicit counted_tcp_layer(service_pair_type const& p)
        : socket(*p.io_service), counter_(p.counter), step_mutex_(p.step_mutex) {}

    // Asio's SSL stream expects these accessors of its next layer, beside the two asynchronous
    // calls below.
    executor_type get_executor() noexcept { return socket.get_executor(); }
    lowest_layer_type& lowest_layer() noexcept { return socket.lowest_layer(); }
    lowest_layer_type const& lowest_layer() const noexcept { return socket.lowest_layer(); }

    template <class Handler, bool Read> struct step_handler {
        Handler handler;
        detail::synced_byte_counter* counter;
        std::recursive_mutex* step_mutex;
        void operator()(boost::system::error_code const& ec, std::size_t n) {
            // A read counts only when it succeeded; a write counts whatever n reports, with or
            // without an error.
            if (Read) {
                if (!ec) counter->add_in(n);
            } else {
                counter->add_out(n);
            }
            // The SSL stream goes on inside the handler: it feeds the engine, starts the next
            // socket operation or calls the final completion. All of that happens under this lock.
            std::lock_guard<std::recursive_mutex> step(*step_mutex);
            handler(ec, n);
        }
    };

    template <class Buffers, class Handler> void async_read_some(Buffers const& buffers, Handler&& handler) {
        // Wrapping the handler would lose the executor bound to it, and the completion would leave
        // the connection's strand. So the executor is asked for before the handler is moved and
        // bound to the wrapper again; a handler without one gets the socket's.
        auto ex = boost::asio::get_associated_executor(handler, socket.get_executor());
        socket.async_read_some(buffers, boost::asio::bind_executor(
                                            ex, step_handler<std::decay_t<Handler>, true>{
                                                    std::forward<Handler>(handler), counter_, step_mutex_}));
    }

    template <class Buffers, class Handler> void async_write_some(Buffers const& buffers, Handler&& handler) {
        auto ex = boost::asio::get_associated_executor(handler, socket.get_executor());
        socket.async_write_some(buffers, boost::asio::bind_executor(
                                             ex, step_handler<std::decay_t<Handler>, false>{
                                                     std::forward<Handler>(handler), counter_, step_mutex_}));
    }

    // Public, since connecting, socket options and closing work on the TCP socket directly, past
    // the TLS stream.
    tcp::socket socket;

  private:
    detail::synced_byte_counter* counter_;
    std::recursive_mutex* step_mutex_;
};

// The certificate must not be null. OpenSSL cuts a long name to the buffer, whose size includes
// the closing zero, so at most 511 characters come out.
std::string subject_line(X509* cert) {
    char buf[subject_log_size] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    return buf;
}

// A host that does not parse as an IPv4 or IPv6 address counts as a name; an empty one does not.
bool is_dns_name(std::string const& host) {
    if (host.empty()) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return static_cast<bool>(ec);
}

} // namespace ssl_connection_layers

using namespace ssl_connection_layers;

struct ssl_connection::tls_state {
    // The order of the members matters here: the step lock and the context are declared before the
    // stream, so both exist when it is built and are still there when it is destroyed.
    tls_state(boost::asio::io_context& ios, detail::synced_byte_counter* counter, ssl_context_ptr ctx)
        : context(std::move(ctx)), stream(service_pair_type{&ios, counter, &step_mutex}, *context) {}

    // Recursive, because a completion already runs under it and may start the next read or write,
    // which is dispatched inline on the strand and takes it again.
    std::recursive_mutex step_mutex;
    // Serialises the synchronous socket calls (endpoints, options) with the close.
    std::mutex socket_mutex;
    // Guards host, which prepare_connect writes and the handshake reads on the strand. The
    // handshake takes it while holding the step lock, so the step lock must not be taken under it.
    std::mutex host_mutex;
    std::string host;
    ssl_context_ptr context;
    boost::asio::ssl::stream<counted_tcp_layer> stream;

    tcp::socket& tcp_socket() { return stream.next_layer().socket; }
    SSL* native() { return stream.native_handle(); }
};

// ----- contexts --------------------------------------------------------------------------------------

ssl_context_ptr make_ssl_context() {
    using boost::asio::ssl::context;
    // Despite its name this method negotiates the highest protocol version that both ends support.
    auto ctx = boost::make_shared<context>(context::sslv23);
    ctx->set_options(context::default_workarounds | context::no_sslv2 | context::single_dh_use);
    SSL_CTX_set_security_level(ctx->native_handle(), engine_security_level);
    return ctx;
}

// The context takes its own reference to the certificate, so the caller's pointer may go
// afterwards.
void use_certificate(boost::asio::ssl::context& ctx, boost::shared_ptr<X509> const& cert) {
    APPLOG_ASSERT(cert);
    SSL_CTX* ssl_ctx = ctx.native_handle();
    APPLOG_ASSERT(ssl_ctx);
    if (SSL_CTX_use_certificate(ssl_ctx, cert.get()) != 1) {
        // OpenSSL's error queue belongs to the thread; an entry left there could be taken for the
        // cause of a later failure.
        ERR_clear_error();
        // A string literal is not null, so its negation is false and the assertion fails with this
        // text.
        APPLOG_ASSERT(!"X509_CTX_use_certificate failed");
    }
}

// Best called after use_certificate: with a certificate in place, OpenSSL refuses a key that does
// not belong to it.
void use_rsa_private_key(boost::asio::ssl::context& ctx, boost::shared_ptr<RSA> const& key) {
    APPLOG_ASSERT(key);
    SSL_CTX* ssl_ctx = ctx.native_handle();
    APPLOG_ASSERT(ssl_ctx);
    ssl::evp_pkey_ptr pkey;
    try {
        pkey = ssl::private_evp_key(key);
    } catch (std::exception const&) {
        // A key that can't be wrapped leaves pkey empty and takes the same path as one that the
        // context refuses.
        pkey.reset();
    }
    if (!pkey || SSL_CTX_use_PrivateKey(ssl_ctx, pkey.get()) != 1) {
        ERR_clear_error();
        APPLOG_ASSERT(!"X509_CTX_use_RSAPrivateKey failed");
    }
}

void add_verify_certificate(boost::asio::ssl::context& ctx, boost::shared_ptr<X509> const& cert) {
    APPLOG_ASSERT(cert);
    SSL_CTX* ssl_ctx = ctx.native_handle();
    APPLOG_ASSERT(ssl_ctx);
    // The store belongs to the context and is not freed here. It takes its own reference to the
    // certificate, which then counts for every connection that shares the context.
    X509_STORE* store = SSL_CTX_get_cert_store(ssl_ctx);
    APPLOG_ASSERT(store);
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
        ERR_clear_error();
        APPLOG_ASSERT(!"X509_STORE_add_cert failed");
    }
}

void add_verify_certificate(boost::asio::ssl::context& ctx, std::string const& pem) {
    add_verify_certificate(ctx, ssl::read_x509_pem(pem));
}

// ----- connection ------------------------------------------------------------------------------------

boost::shared_ptr<ssl_connection> ssl_connection::create(unsigned threads, ssl_context_ptr& context) {
    // An empty pointer is filled in for the caller, who can pass the same context to further
    // connections.
    if (!context) context = make_ssl_context();
    return boostx::managed_object_constructor::construct<ssl_connection>(service_pool(threads, "COMM"),
                                                                         context, true);
}

boost::shared_ptr<ssl_connection> ssl_connection::create(service_pool const& pool, ssl_context_ptr& context) {
    if (!context) context = make_ssl_context();
    return boostx::managed_object_constructor::construct<ssl_connection>(pool, context, false);
}

// The byte counter is handed to the TLS layer as a plain pointer, so it has to outlive m_tls.
ssl_connection::ssl_connection(service_pool const& pool, ssl_context_ptr const& context, bool owns_pool)
    : connection(pool, owns_pool), m_tls(std::make_unique<tls_state>(*m_io_service, &m_raw_bytes, context)) {}

ssl_connection::~ssl_connection() = default;

tcp::socket& ssl_connection::socket() noexcept {
    return m_tls->tcp_socket();
}

ssl_context_ptr const& ssl_connection::context() const noexcept {
    return m_tls->context;
}

// Empty when the peer sent no certificate or there was no handshake yet. The get1 call hands over
// a reference of its own, which X509_free gives back with the last copy of the pointer.
boost::shared_ptr<X509> ssl_connection::peer_certificate() const {
    std::lock_guard<std::recursive_mutex> step(m_tls->step_mutex);
    X509* cert = SSL_get1_peer_certificate(m_tls->native());
    return cert ? boost::shared_ptr<X509>(cert, X509_free) : boost::shared_ptr<X509>();
}

void ssl_connection::set_keep_alive(bool on) {
    std::lock_guard<std::mutex> lock(m_tls->socket_mutex);
    // This overload throws when the socket is closed.
    m_tls->tcp_socket().set_option(boost::asio::socket_base::keep_alive(on));
}

bool ssl_connection::using_socket_compression() const {
    std::lock_guard<std::recursive_mutex> step(m_tls->step_mutex);
    // The session is borrowed from the SSL object and used only under the step lock; before a
    // handshake there may be none, which gives false.
    SSL_SESSION* session = SSL_get_session(m_tls->native());
    return session && SSL_SESSION_get_compress_id(session) != 0;
}

// Derives a value that both ends of a session can compute: SHA-1 over the label, the master secret
// and the name, in that order, 20 bytes long. Different names give different values from one
// session. The result is empty without a session or master secret, above TLS 1.2 and when the
// digest fails, so callers must check for that.
stdx::binary ssl_connection::session_secret(std::string const& name) const {
    std::lock_guard<std::recursive_mutex> step(m_tls->step_mutex);
    SSL* ssl = m_tls->native();
    SSL_SESSION* session = ssl ? SSL_get_session(ssl) : nullptr;
    if (!session) return stdx::binary();
    unsigned char master[SSL_MAX_MASTER_KEY_LENGTH];
    std::size_t const length = SSL_SESSION_get_master_key(session, master, sizeof master);
    if (length == 0) return stdx::binary();
    if (SSL_SESSION_get_protocol_version(session) > TLS1_2_VERSION) {
        // A plain memset of a buffer that is not read again may be optimized away; OPENSSL_cleanse
        // is not.
        OPENSSL_cleanse(master, sizeof master);
        APPLOG(applog::log_level::warning)
            << m_name << "session secret asked of a session above TLS 1.2 (the ends share no master secret)";
        return stdx::binary();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Each step runs only if the one before succeeded. The size less one keeps the label's closing
    // zero out of the digest, and the other end has to feed exactly the same bytes.
    bool const ok = md && EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(md.get(), session_secret_label, sizeof session_secret_label - 1) == 1 &&
                    EVP_DigestUpdate(md.get(), master, length) == 1 &&
                    (name.empty() || EVP_DigestUpdate(md.get(), name.data(), name.size()) == 1) &&
                    EVP_DigestFinal_ex(md.get(), digest, &n) == 1;
    // Wiped before the outcome is looked at, so the secret leaves the stack on both paths.
    OPENSSL_cleanse(master, sizeof master);
    if (!ok) {
        ERR_clear_error();
        return stdx::binary();
    }
    return stdx::binary(digest, n);
}

// Stores the name for the client handshake, so it has to be called before start_handshake.
void ssl_connection::prepare_connect(resolver_query const& query) {
    std::lock_guard<std::mutex> lock(m_tls->host_mutex);
    m_tls->host = query.host;
}

// Tries one endpoint and hands the rest on. The iterator must not be at its end. It advances
// before the connect, so with endpoints A and B the attempt at A passes B to handle_connect, and
// the attempt at B passes the end.
void ssl_connection::start_connect(resolver_iterator it) {
    boost::asio::dispatch(socket_strand(), [self = self(), it]() mutable {
        auto const endpoint = it->endpoint();
        {
            std::lock_guard<std::mutex> lock(self->m_tls->socket_mutex);
            boost::system::error_code ignored;
            // An earlier attempt may have left the socket open. Once closed, async_connect opens
            // it anew with the protocol of this endpoint, which may be IPv4 after IPv6.
            self->m_tls->tcp_socket().close(ignored);
        }
        ++it;
        self->m_tls->tcp_socket().async_connect(
            endpoint, boost::asio::bind_executor(
                          self->socket_strand(),
                          [self, it](boost::system::error_code const& ec) { self->handle_connect(ec, it); }));
    });
}

void ssl_connection::read_endpoints() {
    boost::system::error_code lec, rec;
    tcp_endpoint local, remote;
    {
        std::lock_guard<std::mutex> lock(m_tls->socket_mutex);
        // The peer may be gone already, which makes these calls fail. That is logged and an empty
        // endpoint is used in its place; the connection learns of the loss from its next read or
        // write.
        local = m_tls->tcp_socket().local_endpoint(lec);
        remote = m_tls->tcp_socket().remote_endpoint(rec);
        // As on plain connections: a message's last TLS record must not wait for the acknowledgement of
        // the records before it (a delayed acknowledgement costs each request its 40 ms).
        boost::system::error_code ignored;
        m_tls->tcp_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    }
    if (lec) {
        local = tcp_endpoint();
        APPLOG(applog::log_level::warning) << m_name << "failed to get local endpoint: " << lec.message();
    }
    if (rec) {
        remote = tcp_endpoint();
        APPLOG(applog::log_level::warning) << m_name << "failed to get remote endpoint: " << rec.message();
    }
    set_endpoints(local, remote);
}

void ssl_connection::start_handshake(bool client) {
    boost::asio::dispatch(socket_strand(), [self = self(), client]() {
        tls_state& tls = *self->m_tls;
        // async_handshake takes its first step right in this call, so the lock is needed here as
        // well as in the completions.
        std::lock_guard<std::recursive_mutex> step(tls.step_mutex);
        if (client) {
            std::string host;
            {
                std::lock_guard<std::mutex> lock(tls.host_mutex);
                host = tls.host;
            }
            SSL* ssl = tls.native();
            // Must happen before the handshake starts, as the server name travels in the client's
            // first message. That field carries DNS names, not address literals. SSL_set1_host
            // makes the verification also demand that the certificate covers the host.
            if (is_dns_name(host) && (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER)) {
                SSL_set_tlsext_host_name(ssl, host.c_str());
                SSL_set1_host(ssl, host.c_str());
            }
        }
        using boost::asio::ssl::stream_base;
        tls.stream.async_handshake(
            client ? stream_base::client : stream_base::server,
            boost::asio::bind_executor(self->socket_strand(),
                                       [self, client](boost::system::error_code const& ec) {
                                           // Logged first, so the session's facts stand in the log
                                           // ahead of whatever the connection does next. The call
                                           // takes the step lock again.
                                           if (!ec) self->log_session_facts();
                                           self->handle_handshake(ec, client);
                                       }));
    });
}

// Looks for a certificate before it reports the verify result, since OpenSSL also returns
// X509_V_OK when the peer sent none.
void ssl_connection::log_session_facts() {
    std::lock_guard<std::recursive_mutex> step(m_tls->step_mutex);
    SSL* ssl = m_tls->native();
    if (!ssl) return;
    // The get0 call only lends the certificate, so nothing is freed here.
    if (X509* cert = SSL_get0_peer_certificate(ssl)) {
        long const result = SSL_get_verify_result(ssl);
        if (result == X509_V_OK)
            APPLOG(applog::log_level::info) << m_name << "ssl peer certificate verify result: " << result;
        else
            APPLOG(applog::log_level::warning)
                << m_name << "ssl peer certificate verify result: " << result << " (FAILED)";
        APPLOG(applog::log_level::info) << m_name << "ssl peer certificate subject: " << subject_line(cert);
    } else {
        APPLOG(applog::log_level::info) << m_name << "ssl no peer certificate";
    }
    // Logged as OpenSSL's decimal number: 771 is 0x0303, TLS 1.2, and 772 is TLS 1.3.
    APPLOG(applog::log_level::info) << m_name << "ssl version: " << SSL_version(ssl);
    if (SSL_SESSION* session = SSL_get_session(ssl)) {
        APPLOG(applog::log_level::debug)
            << m_name << "ssl version: " << SSL_SESSION_get_protocol_version(session);
        // The line says "not resumable", so the answer is turned round: a resumable session logs
        // 0.
        APPLOG(applog::log_level::info)
            << m_name << "ssl not resumable: " << (SSL_SESSION_is_resumable(session) ? 0 : 1);
        APPLOG(applog::log_level::info)
            << m_name << "ssl compression method: " << SSL_SESSION_get_compress_id(session);
    }
}

// Call with the step lock held. An OK result gets a single line, also when the peer sent no
// certificate or the handshake did not get that far; only a failure adds the version and the
// subject.
void ssl_connection::log_verify_result_at_close() {
    SSL* ssl = m_tls->native();
    if (!ssl) return;
    long const result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) {
        APPLOG(applog::log_level::info) << m_name << "ssl peer certificate verify result: " << result;
        return;
    }
    APPLOG(applog::log_level::warning)
        << m_name << "ssl peer certificate verify result: " << result << " (FAILED)";
    APPLOG(applog::log_level::info) << m_name << "ssl version: " << SSL_version(ssl);
    if (X509* cert = SSL_get0_peer_certificate(ssl))
        APPLOG(applog::log_level::info) << m_name << "ssl peer certificate subject: " << subject_line(cert);
    else
        APPLOG(applog::log_level::info) << m_name << "ssl no peer certificate";
}

// Writes all buffers in order and reports once, when the last byte is handed to the socket or an
// error occurs. Only one write may be under way at a time, because async_write consists of several
// partial writes and a second one would mix its bytes in between.
void ssl_connection::start_socket_write(std::vector<stdx::binary> const& buffers, writer_ptr w) {
    struct pending {
        std::vector<stdx::binary> keep;
        // Asio only borrows the ranges, so the handler keeps this structure until the write
        // completes. Empty buffers get no range: sizes 5, 0 and 7 become two ranges with 12 bytes.
        std::vector<boost::asio::const_buffer> ranges;
    };
    auto p = std::make_shared<pending>();
    p->keep = buffers;
    p->ranges.reserve(buffers.size());
    for (auto const& b : buffers)
        if (b.size()) p->ranges.emplace_back(b.data(), b.size());
    boost::asio::dispatch(socket_strand(), [self = self(), p, w]() {
        std::lock_guard<std::recursive_mutex> step(self->m_tls->step_mutex);
        boost::asio::async_write(
            self->m_tls->stream, p->ranges,
            boost::asio::bind_executor(self->socket_strand(),
                                       [self, p, w](boost::system::error_code const& ec, std::size_t) {
                                           self->handle_socket_write(ec, w);
                                       }));
    });
}

// Reads at most the buffer's current size, so the caller must size it beforehand; n tells how much
// arrived and may be less. The handler holds the buffer while asio writes into it. A read may be
// pending together with a write, as the strand and the step lock order their steps.
void ssl_connection::start_read_some(boost::shared_ptr<std::string> buf) {
    boost::asio::dispatch(socket_strand(), [self = self(), buf]() {
        std::lock_guard<std::recursive_mutex> step(self->m_tls->step_mutex);
        self->m_tls->stream.async_read_some(
            boost::asio::buffer(buf->data(), buf->size()),
            boost::asio::bind_executor(self->socket_strand(),
                                       [self, buf](boost::system::error_code const& ec, std::size_t n) {
                                           self->handle_read_some(ec, buf, n);
                                       }));
    });
}

// Runs on the strand, so the close falls between the handlers of the connection and not into one.
// The two locks are taken one after the other, not nested.
void ssl_connection::close_socket() {
    boost::asio::dispatch(socket_strand(), [self = self()]() {
        APPLOG(applog::log_level::debug) << self->m_name << "socket shutdown";
        {
            std::lock_guard<std::recursive_mutex> step(self->m_tls->step_mutex);
            self->log_verify_result_at_close();
        }
        {
            // No closure alert: the peer sees the TCP stream end.
            std::lock_guard<std::mutex> lock(self->m_tls->socket_mutex);
            boost::system::error_code ignored;
            auto& s = self->m_tls->tcp_socket();
            // Pending operations complete with operation_aborted and so release the connection
            // they hold. Errors are ignored, since the socket may be closed or the peer gone
            // already.
            s.cancel(ignored);
            s.shutdown(tcp::socket::shutdown_both, ignored);
            s.close(ignored);
        }
        APPLOG(applog::log_level::debug) << self->m_name << "socket shutdown complete";
    });
}

} // namespace comm
