// TLS connections and the TLS listener against openssl s_client / s_server and against each other.

#include "tls_test_support.hpp"

#include "applog/assert.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

namespace ssl_connection_test_cases {

namespace {

using namespace comm_test;
namespace ssl = comm::ssl;
using reason = comm::connection::SHUTDOWN_REASON;

bool contains(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

// Both ends of the tool run at security level 1 so that the engine's 1024-bit keys are accepted.
std::string const tool_level = " -cipher DEFAULT:@SECLEVEL=1 -auth_level 1 ";

// Runs s_client against a local port; it keeps the connection for `hold` seconds of standard input.
std::pair<int, std::string> s_client(unsigned short port, std::string const& args, char const* hold = "0.3") {
    // The sleep writes nothing but keeps the pipe open; when it ends, s_client sees the end of its
    // input and closes the connection. The timeout bounds a handshake that hangs, and standard
    // error is merged so that callers can search one text.
    return run_command(std::string("sleep ") + hold + " | timeout 20 openssl s_client -connect 127.0.0.1:" +
                       std::to_string(port) + tool_level + args + " 2>&1");
}

// An s_server with a fixture certificate that accepts one client. Its standard input is ours and stays
// open until the object goes (at the end of its input it ends the connection).
class s_server {
  public:
    // Port 0 lets the system pick a free port, so the constructor polls the output file until the
    // tool announces which one it got. If that does not happen in time, port() stays 0, and
    // callers have to check for it.
    explicit s_server(std::string const& name) {
        std::string const cmd = "timeout 30 openssl s_server -accept 127.0.0.1:0 -naccept 1 -cert " +
                                fixture(name + ".pem") + " -key " + fixture(name + ".key") +
                                " -cipher DEFAULT:@SECLEVEL=1 >" + (m_dir / "out") + " 2>&1";
        m_in = popen(cmd.c_str(), "w");
        wait_until([&] {
            std::string const out = read_file(m_dir / "out");
            auto const at = out.find("ACCEPT 127.0.0.1:");
            if (at == std::string::npos) return false;
            m_port = static_cast<unsigned short>(std::stoi(out.substr(at + 17)));
            return true;
        });
    }
    ~s_server() {
        // pclose closes the tool's input and waits for it to exit. m_dir is destroyed after this
        // body, so the output file's directory is there for as long as the process writes to it.
        if (m_in) pclose(m_in);
    }
    unsigned short port() const { return m_port; }

  private:
    scratch_dir m_dir;
    FILE* m_in = nullptr;
    unsigned short m_port = 0;
};

// Gives a null processor whatever protocol is asked for. Tests with this factory therefore look at
// the handshake and its log lines, not at messages.
comm::message_processor_factory refusing_factory() {
    return [](boost::shared_ptr<comm::connection> const&, comm::protocol::protocol_type) {
        return boost::shared_ptr<comm::message_processor>();
    };
}

// Captures the log for each case and ends it with a leak check: the live counts of connections and
// servers must drop to zero. The counters are static, so an object left behind by one case would
// also disturb the next. A case must release its connections, server and pool before its body
// ends.
class Tls : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure())
            for (auto const& l : log.sink->lines_with("TCP"))
                std::cerr << l;
        // Polled rather than read once, since pool threads may drop the last references a little
        // after the test body has ended.
        EXPECT_TRUE(wait_until([] {
            return applog::leak_detector<comm::connection>::refcount.count() == 0 &&
                   applog::leak_detector<comm::server>::refcount.count() == 0;
        })) << "live connections "
            << applog::leak_detector<comm::connection>::refcount.count() << ", servers "
            << applog::leak_detector<comm::server>::refcount.count();
    }
    std::size_t lines(std::string const& part) const { return log.sink->lines_with(part).size(); }
    // Answers false when the time runs out. The count covers the whole case, so waiting for a
    // second occurrence of the same text needs n = 2, or a count taken beforehand plus one.
    bool wait_for_line(std::string const& part, std::size_t n = 1) const {
        return wait_until([&] { return lines(part) >= n; });
    }

    captured_log log;
};

// A listener on its own three-thread pool; stopped and joined at the end of the test.
struct listener {
    // Declared before srv, so it is built first and destroyed last; the server runs on its
    // threads.
    comm::service_pool pool{3, "TLSSRV"};
    boost::shared_ptr<comm::ssl_server> srv;
    explicit listener(comm::ssl_context_ptr ctx, std::chrono::milliseconds first_bytes = 2s) {
        srv = comm::ssl_server::create(pool, std::move(ctx), boost::none, true);
        // The limits are set before start, so the first client accepted is already subject to the
        // deadline.
        comm::server::limits l;
        l.first_bytes_deadline = first_bytes;
        srv->set_limits(l);
        srv->start(refusing_factory(), 0);
    }
    ~listener() {
        // join waits for operations still pending on the pool, so the server is stopped and its
        // reference dropped first; an open accept would otherwise hold join up.
        srv->stop(0);
        srv.reset();
        pool.join();
    }
};

TEST_F(Tls, ListenerHandshakesWithSClient) {
    listener l(server_context());
    EXPECT_EQ(l.srv->name(), "SSL_SERVER[" + std::to_string(l.srv->port()) + "] ");
    EXPECT_EQ(l.srv->address(), "127.0.0.1");
    // The log shows the protocol number in decimal: 771 is 0x0303, TLS 1.2, and 772 is 0x0304, TLS
    // 1.3.
    struct {
        char const* flag;
        char const* version;
    } const cases[] = {{"-tls1_2", "ssl version: 771"}, {"-tls1_3", "ssl version: 772"}};
    for (auto const& c : cases) {
        // With -verify_return_error the tool gives up on a bad chain instead of carrying on, so
        // the return code 0 below goes with a completed handshake.
        auto [status, out] = s_client(l.srv->port(), std::string(c.flag) + " -CAfile " + fixture("ca.pem") +
                                                         " -verify_return_error -servername localhost");
        EXPECT_TRUE(contains(out, "Verify return code: 0 (ok)")) << out;
        // The extension belongs to TLS 1.2 and below; TLS 1.3 derives its keys in another way, so
        // that run is not asked for it.
        if (std::string(c.flag) == "-tls1_2") {
            EXPECT_TRUE(contains(out, "Extended master secret: yes")) << out;
        }
        EXPECT_TRUE(wait_for_line(c.version)) << c.flag;
    }
    EXPECT_GE(lines("ssl no peer certificate"), 2u);
    EXPECT_GE(lines("ssl compression method: 0"), 2u);
}

TEST_F(Tls, ClientCertificatesOnTheListener) {
    auto ctx = server_context();
    comm::add_verify_certificate(*ctx, ssl::load_x509(fixture("ca.pem")));
    // SSL_VERIFY_PEER alone makes the server ask for a certificate and check one that is sent.
    // Refusing clients that send none would also need SSL_VERIFY_FAIL_IF_NO_PEER_CERT, which is
    // why the second client below gets in.
    SSL_CTX_set_verify(ctx->native_handle(), SSL_VERIFY_PEER, nullptr);
    listener l(ctx);

    s_client(l.srv->port(), "-tls1_2 -cert " + fixture("client.pem") + " -key " + fixture("client.key"));
    EXPECT_TRUE(wait_for_line("ssl peer certificate verify result: 0"));
    EXPECT_TRUE(wait_for_line("ssl peer certificate subject: /CN=engine-client"));

    s_client(l.srv->port(), "-tls1_2");
    EXPECT_TRUE(wait_for_line("ssl no peer certificate")) << "a client without a certificate is let in";

    // No handshake error has been logged by the first two clients, so the line awaited next can
    // only come from the third.
    EXPECT_EQ(lines("handshake: "), 0u);
    s_client(l.srv->port(),
             "-tls1_2 -cert " + fixture("client_other.pem") + " -key " + fixture("client_other.key"));
    EXPECT_TRUE(wait_for_line("handshake: ")) << "a client certificate from another authority";
    // Still the one line of the first client: the refused certificate's subject is not logged this
    // way.
    EXPECT_EQ(lines("ssl peer certificate subject: "), 1u);
}

// Connects an engine client to the host and port and answers whether the handshake succeeded.
bool engine_connects(comm::ssl_context_ptr& ctx, std::string const& host, unsigned short port) {
    comm::service_pool pool(2, "TLSCLIENT");
    // A null ctx is replaced by the default context here, and the reference parameter hands it
    // back to the caller.
    auto conn = comm::ssl_connection::create(pool, ctx);
    auto p = test_protocol::attach(conn, test_protocol::mode::record);
    conn->resolve_with_protocol(p, {host, std::to_string(port)});
    bool const up = conn->wait_established();
    // The outcome is already stored in up. The connection is stopped and both references are
    // dropped before join, because a read still pending would keep the pool busy.
    conn->stop();
    conn.reset();
    p.reset();
    pool.join();
    return up;
}

// A client context that checks the server's chain against the fixture authority. Without
// SSL_VERIFY_PEER an OpenSSL client completes the handshake whatever the chain looks like, as the
// last row of the table below shows.
comm::ssl_context_ptr verifying_context() {
    auto ctx = comm::make_ssl_context();
    comm::add_verify_certificate(*ctx, read_file(fixture("ca.pem")));
    SSL_CTX_set_verify(ctx->native_handle(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

TEST_F(Tls, EngineClientVerifiesTheServer) {
    struct {
        char const* cert;
        bool verify;
        bool connects;
    } const cases[] = {
        {"server", true, true},
        {"other", true, false},     // chain does not reach the store
        {"wronghost", true, false}, // names another host
        {"other", false, true},     // the default context does not verify
    };
    for (auto const& c : cases) {
        // A new server for each row, since -naccept 1 makes the tool exit after a single client.
        s_server server(c.cert);
        ASSERT_NE(server.port(), 0);
        comm::ssl_context_ptr ctx = c.verify ? verifying_context() : comm::ssl_context_ptr();
        // Connects by the name localhost, not by address, because the name is what the certificate
        // is compared with; the "wronghost" row fails on that alone.
        EXPECT_EQ(engine_connects(ctx, "localhost", server.port()), c.connects)
            << c.cert << " verify " << c.verify;
        if (!c.verify) {
            EXPECT_TRUE(ctx) << "create leaves the default context in the caller's pointer";
        }
    }
    auto const failed = log.sink->lines_with(" (FAILED)");
    ASSERT_FALSE(failed.empty());
    EXPECT_TRUE(contains(failed.front(), "WARNING") || contains(failed.front(), "WARN")) << failed.front();
}

TEST_F(Tls, EnginePairCarriesDataAndSharesTheSessionSecret) {
    auto sctx = server_context();
    // Both ends are capped at TLS 1.2, since session_secret gives an empty result for sessions
    // above that version and the comparison below needs a real one.
    SSL_CTX_set_max_proto_version(sctx->native_handle(), TLS1_2_VERSION);
    tls_harness h(sctx);
    comm::service_pool pool(3, "TLSCLIENT");
    comm::ssl_context_ptr cctx = comm::make_ssl_context();
    SSL_CTX_set_max_proto_version(cctx->native_handle(), TLS1_2_VERSION);

    std::string big;
    // A TLS record holds at most 16384 bytes, so 300000 bytes need at least 19 of them. The
    // pattern repeats every 23 bytes, which does not divide the record size, so a lost or swapped
    // record would change the text.
    for (std::size_t i = 0; i < 300000; ++i)
        big += static_cast<char>('a' + i % 23);
    for (bool compressed : {false, true}) {
        auto conn = comm::ssl_connection::create(pool, cctx);
        EXPECT_TRUE(conn->session_secret("abc").empty()) << "before the handshake";
        // Asked for before the connection is made; the server end is not told in this test, and
        // its using_compression() below shows that it followed the client.
        if (compressed) conn->start_compression();
        auto p = test_protocol::attach(conn, test_protocol::mode::record);
        conn->resolve_with_protocol(p, {"127.0.0.1", std::to_string(h.port())});
        ASSERT_TRUE(conn->wait_established());
        ASSERT_TRUE(conn->queue_write(one_batch_writer(big)));
        // The echo arrives in pieces, so the size is awaited first and the content compared once.
        // Comparing inside EXPECT_TRUE keeps a failure from printing both texts in full.
        EXPECT_TRUE(wait_until([&] { return p->received().size() >= big.size(); }));
        EXPECT_TRUE(p->received() == big) << "echo of " << big.size() << " bytes, compressed " << compressed;
        // The harness serves both rounds and keeps its connections, so the last one belongs to
        // this round.
        auto server_conn = h.connections().back();
        EXPECT_EQ(server_conn->using_compression(), compressed);
        EXPECT_FALSE(conn->using_socket_compression());

        // 20 bytes is the length of a SHA-1 digest. Both ends must get the same value for the same
        // text, and another text must change it.
        auto const mine = conn->session_secret("abc");
        EXPECT_EQ(mine.size(), 20u);
        EXPECT_TRUE(mine == server_conn->session_secret("abc"));
        EXPECT_FALSE(mine == conn->session_secret("abd"));
        // Only the server presents a certificate here: its context asks the client for none, so
        // the server end sees a null pointer.
        EXPECT_FALSE(conn->peer_certificate() == nullptr);
        EXPECT_TRUE(server_conn->peer_certificate() == nullptr);

        conn->stop();
        EXPECT_TRUE(wait_until([&] { return server_conn->shutdown_reason() == reason::UNKNOWN; }))
            << "no closure alert: the peer's read ends with an error, got "
            << comm::connection::reason_name(server_conn->shutdown_reason());
    }
    EXPECT_GE(lines("socket shutdown complete"), 2u);
    // The shorter text is also part of "socket shutdown complete", so those lines count towards
    // the 4 as well.
    EXPECT_GE(lines("socket shutdown"), 4u);
    h.stop();
    pool.join();
}

// Computes the secret a second time without the engine: s_client saves its session, the tool
// prints the master key from it, and Python hashes a fixed prefix, the key bytes and the given
// text with SHA-1. Changing the prefix or the order of the parts in the engine breaks this test,
// and with it agreement with peers that use the old form.
TEST_F(Tls, SessionSecretEqualsTheMasterKeyDigest) {
    tls_harness h(server_context());
    scratch_dir tmp;
    s_client(h.port(), "-tls1_2 -sess_out " + (tmp / "sess.pem"));
    ASSERT_TRUE(h.wait_for_connections(1));
    ASSERT_TRUE(wait_for_line("handshake complete"));
    auto const ours = h.connections().front()->session_secret("peer-name");
    auto [status, out] =
        run_command("openssl sess_id -in " + (tmp / "sess.pem") +
                    " -noout -text | /usr/bin/python3 -c \"import sys,hashlib,re\n"
                    "mk=re.search(r'Master-Key: ([0-9A-F]+)', sys.stdin.read()).group(1)\n"
                    "print(hashlib.sha1(b'VLSessionKey:' + bytes.fromhex(mk) + b'peer-name').hexdigest())\"");
    ASSERT_EQ(status, 0) << out;
    // Python's print ends its line with a newline, so one is added to our side.
    EXPECT_EQ(ssl::bin_to_hex(ours) + "\n", out);

    s_client(h.port(), "-tls1_3");
    ASSERT_TRUE(h.wait_for_connections(2));
    ASSERT_TRUE(wait_for_line("handshake complete", 2));
    // Above TLS 1.2 the call answers with an empty value and one log line instead of a digest, so
    // callers have to handle an empty secret.
    EXPECT_TRUE(h.connections().back()->session_secret("peer-name").empty());
    EXPECT_EQ(lines("session secret asked of a session above TLS 1.2"), 1u);
}

TEST_F(Tls, BadClientsAreClosed) {
    // The short deadline lets the silent cases end quickly, while the 5 seconds allowed below
    // leave room for a slow machine.
    listener l(server_context(), 500ms);
    // The length is given because the literal contains NUL bytes; without it the string would end
    // after four bytes.
    std::string const truncated_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    // Plain text is refused by the handshake itself. An unfinished hello and complete silence give
    // it nothing to refuse, so those two clients are closed by the deadline and share its log
    // line.
    struct {
        std::string bytes;
        char const* line;
    } const cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", "handshake: "},
        {truncated_hello + std::string(20, '\x11'), "no protocol chosen within"},
        {"", "no protocol chosen within"},
    };
    for (auto const& c : cases) {
        // Two rows wait for the same text, so each counts the lines already there and demands one
        // more.
        std::size_t const before = lines(c.line);
        client cl(l.srv->port());
        if (!c.bytes.empty()) cl.send(c.bytes);
        auto const start = std::chrono::steady_clock::now();
        // Returns once the server has closed the connection; the client does not close its side,
        // so coming back in time shows that the server acted.
        cl.read_to_end();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_TRUE(wait_for_line(c.line, before + 1)) << c.line;
    }
}

TEST_F(Tls, ContextFunctions) {
    auto ctx = comm::make_ssl_context();
    auto ca = ssl::load_x509(fixture("ca.pem"));
    comm::add_verify_certificate(*ctx, ca);
    EXPECT_NO_THROW(comm::add_verify_certificate(*ctx, ca)) << "OpenSSL 3 accepts a certificate twice";

    auto two = comm::make_ssl_context();
    // Two different certificates in one text, yet the store ends up with one object: the rest of
    // the text is not read. Each authority needs its own call.
    comm::add_verify_certificate(*two, read_file(fixture("ca.pem")) + read_file(fixture("ca_nost.pem")));
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(two->native_handle()))), 1);

    try {
        comm::add_verify_certificate(*ctx, std::string("no certificate"));
        ADD_FAILURE() << "no assertion";
    } catch (applog::assertion_failure const& e) {
        EXPECT_TRUE(contains(e.what(), "cert")) << e.what();
    }
    EXPECT_EQ(lines("failed to parse X509 cert"), 1u);
    EXPECT_THROW(comm::use_certificate(*ctx, ssl::x509_ptr()), applog::assertion_failure);
    EXPECT_THROW(comm::use_rsa_private_key(*ctx, ssl::rsa_ptr()), applog::assertion_failure);
    auto const asserted = log.sink->lines_with("ASSERT FAILED");
    ASSERT_FALSE(asserted.empty());
    // The last assertion logged is the one from the null RSA key. The expected text is the full
    // signature with rsa_st, the struct behind OpenSSL's RSA, so changing the function's
    // parameters means changing this string too.
    EXPECT_TRUE(contains(asserted.back(), "void comm::use_rsa_private_key(boost::asio::ssl::context&, const "
                                          "boost::shared_ptr<rsa_st>&)"))
        << asserted.back();

    comm::service_pool pool(1, "TLSCTX");
    // Starts out null: the first create fills it in, and the second finds it set and uses the same
    // context, so connections made through one pointer share one context.
    comm::ssl_context_ptr shared;
    auto a = comm::ssl_connection::create(pool, shared);
    ASSERT_TRUE(shared);
    auto const first = shared;
    auto b = comm::ssl_connection::create(pool, shared);
    EXPECT_EQ(shared, first);
    EXPECT_EQ(b->context(), first);
    a.reset();
    b.reset();
    pool.join();
}

} // namespace

} // namespace ssl_connection_test_cases
