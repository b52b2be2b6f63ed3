// TLS over loopback, side by side with a plain Boost.Asio ssl::stream pair that reads 4096 bytes at a
// time. Both pairs use TLS 1.2 with ECDHE-RSA-AES128-GCM-SHA256 and the engine's 1024-bit key.
//
//   PlainAsioTls_1MiB   1 MiB messages through the plain pair (bytes/s)
//   CommTls_1MiB        the same through a pair of engine TLS connections
//
// With "--serve" instead of benchmark flags it runs an engine TLS listener with a certificate and key
// (PEM files) and prints "port <N>", for comm_tls_handshakes.sh:
//   comm_tls_bench --serve cert.pem key.pem
#include "comm/connection.hpp"
#include "comm/protocol.hpp"
#include "comm/server.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"
#include "comm/ssl_connection.hpp"
#include "comm_bench_support.hpp"

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using comm_bench::attach;
using comm_bench::byte_target;

using tcp = boost::asio::ip::tcp;
namespace assl = boost::asio::ssl;
constexpr std::size_t mib = 1024 * 1024;
constexpr std::size_t slice = 64 * 1024;
constexpr std::size_t big_messages = 16;
char const* const cipher = "ECDHE-RSA-AES128-GCM-SHA256";

// The engine's 1024-bit key with a self-issued certificate.
comm_bench::credentials const& creds() {
    static comm_bench::credentials const c("bench");
    return c;
}

comm::ssl_context_ptr context(bool server) {
    auto ctx = comm::make_ssl_context();
    // The cipher list applies only up to TLS 1.2. Without this cap two current ends would agree on
    // TLS 1.3, whose suites are set separately, and the chosen cipher would have no effect.
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx->native_handle(), cipher);
    // Only the server end presents a certificate, and the ECDHE-RSA cipher needs its RSA key to
    // sign the key exchange. The client context carries neither.
    if (server) {
        comm::use_certificate(*ctx, creds().cert);
        comm::use_rsa_private_key(*ctx, creds().key);
    }
    return ctx;
}

std::string const& one_mib() {
    static std::string const s = [] {
        std::string t(mib, '\0');
        std::uint32_t x = 1;
        for (auto& c : t) {
            // The same recurrence and seed as in comm_tcp_bench.cpp, so both programs send
            // identical bytes.
            x = x * 1664525 + 1013904223;
            c = static_cast<char>(x >> 24);
        }
        return t;
    }();
    return s;
}

// ----- the plain pair ---------------------------------------------------------------------------------

struct plain_pair {
    plain_pair()
        : sctx(context(true)), cctx(context(false)), work(boost::asio::make_work_guard(ios)), a(ios, *cctx),
          b(ios, *sctx) {
        tcp::acceptor acceptor(ios, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        // The connect completes through the listening socket's backlog, so it can precede the
        // accept on the same thread.
        a.lowest_layer().connect(acceptor.local_endpoint());
        acceptor.accept(b.lowest_layer());
        // Each side of a handshake blocks until the other answers, so the two must run at the same
        // time. On one thread the first call would never return.
        std::thread t([this] { b.handshake(assl::stream_base::server); });
        a.handshake(assl::stream_base::client);
        t.join();
        // The I/O threads start only after the blocking handshakes, so the streams are not yet
        // shared between threads while those run.
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { ios.run(); });
        read();
    }
    ~plain_pair() {
        // Closing the TCP sockets beneath the streams, without a TLS shutdown exchange, makes the
        // pending read fail, and its handler then starts no new one. The threads can leave run()
        // once the guard is gone too.
        boost::asio::post(ios, [this] {
            boost::system::error_code ignored;
            a.lowest_layer().close(ignored);
            b.lowest_layer().close(ignored);
        });
        work.reset();
        for (auto& t : threads)
            t.join();
    }
    void read() {
        // A TLS record carries up to 16384 bytes of data, so a full one takes at least four of
        // these reads.
        b.async_read_some(boost::asio::buffer(buf), [this](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            target.add(n);
            read();
        });
    }
    void write(std::shared_ptr<std::vector<boost::asio::const_buffer> const> msg, std::size_t left) {
        boost::asio::post(ios, [this, msg, left] { write_next(msg, left); });
    }
    void write_next(std::shared_ptr<std::vector<boost::asio::const_buffer> const> msg, std::size_t left) {
        if (left == 0) return;
        // While messages flow, a has only this write outstanding and b only its read. That matters
        // because two threads run the handlers without a strand, and a TLS stream must not be used
        // by two of them at once.
        boost::asio::async_write(a, *msg, [this, msg, left](boost::system::error_code ec, std::size_t) {
            if (!ec) write_next(msg, left - 1);
        });
    }

    // The contexts are declared before the streams because members are initialised in declaration
    // order, and the constructors of a and b need them ready.
    comm::ssl_context_ptr sctx, cctx;
    boost::asio::io_context ios;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    assl::stream<tcp::socket> a, b;
    std::vector<std::thread> threads;
    char buf[4096];
    byte_target target;
};

void PlainAsioTls_1MiB(benchmark::State& state) {
    plain_pair pair;
    auto msg = std::make_shared<std::vector<boost::asio::const_buffer>>();
    // The slice size divides 1 MiB evenly, so no shorter last piece has to be handled. The ranges
    // point into the static string, which outlives the pair.
    for (std::size_t at = 0; at < mib; at += slice)
        msg->emplace_back(one_mib().data() + at, slice);
    for (auto _ : state) {
        pair.write(msg, big_messages);
        pair.target.wait_for(big_messages * mib);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_messages * mib));
}
BENCHMARK(PlainAsioTls_1MiB)->UseRealTime();

// ----- the engine pair --------------------------------------------------------------------------------

void CommTls_1MiB(benchmark::State& state) {
    // Declared before the pool and the connections, because the server's protocol keeps a bare
    // pointer to it and adds to it from pool threads.
    byte_target target;
    comm::service_pool pool(2, "BENCH");
    {
        comm::ssl_context_ptr sctx = context(true), cctx = context(false);
        boost::asio::io_context ios;
        tcp::acceptor acceptor(ios, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        auto server = comm::ssl_connection::create(pool, sctx);
        auto client = comm::ssl_connection::create(pool, cctx);
        std::thread t([&] { acceptor.accept(server->socket()); });
        client->resolve_with_protocol(attach(pool, client, nullptr),
                                      {"127.0.0.1", std::to_string(acceptor.local_endpoint().port())});
        // The server's socket is connected only when accept has returned, so the join must come
        // before the server end is started.
        t.join();
        server->start_with_protocol(attach(pool, server, &target), false);
        // The client's handshake needs the server's answers, so both waits come after both ends
        // are started. They also keep the handshake out of the timed loop.
        if (!client->wait_established() || !server->wait_established()) {
            state.SkipWithError("handshake failed");
            return;
        }
        stdx::binary const all(one_mib());
        auto slices = std::make_shared<std::vector<stdx::binary>>();
        for (std::size_t at = 0; at < mib; at += slice)
            slices->push_back(stdx::binary(all, at, slice));
        // One writer serves all messages. Each call copies the slice list before adding the empty
        // binary, so the shared list stays as it was for the next message.
        comm::writer const w = [slices](comm::write_sink sink) {
            std::vector<stdx::binary> batch(*slices);
            batch.push_back(stdx::binary());
            sink(batch);
        };
        for (auto _ : state) {
            for (std::size_t i = 0; i < big_messages; ++i)
                client->queue_write(w);
            target.wait_for(big_messages * mib);
        }
        client->stop();
        server->stop();
    }
    // The join comes after the inner scope, when both connections have been stopped and the local
    // references to them released.
    pool.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_messages * mib));
}
BENCHMARK(CommTls_1MiB)->UseRealTime();

// An engine TLS listener until standard input ends.
int serve(char const* cert, char const* key) {
    // This context is built without the version cap and cipher list of context(), so a handshake
    // is not held to the benchmark's settings.
    auto ctx = comm::make_ssl_context();
    comm::use_certificate(*ctx, comm::ssl::load_x509(cert));
    comm::use_rsa_private_key(*ctx, comm::ssl::load_rsa_private_key(key));
    comm::service_pool pool(2, "SERVE");
    auto srv = comm::ssl_server::create(pool, ctx, boost::none, true);
    // The callback returns an empty pointer for every connection, so no processor is supplied.
    srv->start([](boost::shared_ptr<comm::connection> const&,
                  comm::protocol::protocol_type) { return boost::shared_ptr<comm::message_processor>(); },
               0);
    // std::endl flushes, so a script reading through a pipe gets the port at once although the
    // process keeps running.
    std::cout << "port " << srv->port() << std::endl;
    std::string line;
    // The lines read are dropped. The loop only blocks this thread until end of input, while the
    // pool's threads serve connections.
    while (std::getline(std::cin, line)) {
    }
    srv->stop(0);
    srv.reset();
    pool.join();
    return 0;
}

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("TLS 1 MiB messages", "CommTls_1MiB", "PlainAsioTls_1MiB", "bytes_per_second", "");

int main(int argc, char** argv) {
    // Checked before the benchmark library sees the arguments. With a different number of
    // arguments, --serve falls through and is reported as unrecognized, and the program returns 1.
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
