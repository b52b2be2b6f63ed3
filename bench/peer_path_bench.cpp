// "version" calls to another engine through a peer connection handle, side by side with the same calls
// from a bare RPC client on a TLS connection of its own, both to one loopback TLS server in one run. The
// server is the relay manager's local server as the engine runs it: its context holds the engine's
// certificate and trusts the engines' authority, every connection gets the endpoint of direct mode, and
// the user database holds a peer row with the caller's engine in temp.peer_engines, so the caller's
// "connect" (its TLS certificate names it) opens a peer library session. The peer connection's path is
// opened by get_connection; the bare client switches on deflate as the peer path does, sends the same
// "connect" with the same certificate and then the calls.
//
//   peer/pipelined/1x64   2000 calls with 64 in flight through the handle (items/s = calls/s)
//   bare/pipelined/1x64   the same from the bare client
//   peer/latency          one call at a time; counters p50_us and p99_us
//   bare/latency          the same from the bare client
//
// The server runs on a pool of two threads, each client on a pool of two; no log sink is registered, so
// no log line is built on either side.
#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "Logic/PeerConnection.hpp"
#include "Logic/ProxyDemux.hpp"
#include "Logic/ProxySessionManager.hpp"
#include "comm/connection.hpp"
#include "comm/protocol.hpp"
#include "comm/server.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"
#include "comm/ssl_connection.hpp"
#include "comm/state.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <boost/asio/ssl/context.hpp>
#include <boost/make_shared.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t calls_per_iteration = 2000;
constexpr std::size_t window = 64;
std::string const engine_id(40, 'e'); // the engine called
std::string const caller_id(40, 'c'); // the calling engine, a peer of the called one

// The engines' authority and the two engines' 1024-bit keys with certificates it issued, each naming its
// engine.
struct credentials {
    comm::ssl::rsa_ptr ca_key = comm::ssl::generate_rsa_key();
    comm::ssl::x509_ptr ca;
    comm::ssl::rsa_ptr server_key = comm::ssl::generate_rsa_key();
    comm::ssl::x509_ptr server;
    comm::ssl::rsa_ptr client_key = comm::ssl::generate_rsa_key();
    comm::ssl::x509_ptr client;
    credentials() {
        comm::ssl::x509_ptr bare(X509_new(), X509_free);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(bare.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<unsigned char const*>("bench authority"), -1, -1, 0);
        ca = comm::ssl::create_x509(1, bare, 1, 30, comm::ssl::public_evp_key(ca_key), "bench authority", false);
        X509_EXTENSION* is_ca = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
        if (!is_ca || !X509_add_ext(ca.get(), is_ca, -1)) throw std::runtime_error("no CA extension");
        X509_EXTENSION_free(is_ca);
        comm::ssl::x509_sign(ca, comm::ssl::private_evp_key(ca_key));
        // Issued certificates are signed with SHA-256, as the authority's are: TLS refuses a SHA-1
        // signature below a self-issued certificate.
        auto const signer = comm::ssl::private_evp_key(ca_key);
        server = comm::ssl::create_x509(2, ca, 1, 30, comm::ssl::public_evp_key(server_key), engine_id, false);
        client = comm::ssl::create_x509(3, ca, 1, 30, comm::ssl::public_evp_key(client_key), caller_id, false);
        for (auto const& cert : {server, client})
            if (X509_sign(cert.get(), signer.get(), EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
    }
};
credentials const& creds() {
    static credentials const c;
    return c;
}

// A context with a certificate and key that verifies its peer against the authority.
comm::ssl_context_ptr engine_context(comm::ssl::x509_ptr const& cert, comm::ssl::rsa_ptr const& key) {
    auto ctx = comm::make_ssl_context();
    comm::use_certificate(*ctx, cert);
    comm::use_rsa_private_key(*ctx, key);
    comm::add_verify_certificate(*ctx, creds().ca);
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    return ctx;
}

// The user database of the run: the caller is peer 1, online with its engine.
struct user_database {
    db_bench::bench_dir dir;
    user_database() {
        Data::RuntimeSettings::set(Data::RuntimeSettings::user_directory, dir.path / "user");
        Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, dir.path / "thumbs");
        Data::UserDB::create();
        auto const udb = Data::UserDB::get();
        dba::unique_transaction t(*udb);
        t.read_handle().exec("INSERT INTO peers(peerid, account_id, link_id, peer_state) VALUES (1, 'p1', 'L1', 0)");
        t.read_handle().exec("INSERT INTO temp.peer_engines(engineid, peerid) VALUES ('" + caller_id + "', 1)");
        t.commit();
    }
    ~user_database() { Data::UserDB::close(); }
};

// The relay manager's local server: direct-mode endpoints with a session table of their own.
class server {
  public:
    server() : m_pool(2, "SERVER") {
        m_srv = comm::ssl_server::create(m_pool, engine_context(creds().server, creds().server_key), boost::none,
                                         true);
        auto const periods = Logic::RelayPeriods::from_environment();
        m_srv->start(Logic::ProxyDemux::processor_factory{boost::make_shared<Logic::ProxySessionManager>(periods),
                                                          periods},
                     0);
    }
    ~server() {
        m_srv->stop(0);
        m_srv.reset();
        m_pool.join();
    }
    std::string port() const { return std::to_string(m_srv->port()); }

  private:
    comm::service_pool m_pool;
    boost::shared_ptr<comm::ssl_server> m_srv;
};

using send_function = std::function<void(json::object const&, comm::state::reply_handler)>;

// `total` "version" calls with at most `in_flight` outstanding; each reply sends the next call.
class calls {
  public:
    explicit calls(send_function send) : m_send(std::move(send)) {
        m_args[json::string("protocolVersion")] = json::value(1);
    }
    void run(std::size_t total, std::size_t in_flight) {
        std::size_t const first = std::min(total, in_flight);
        m_to_send.store(static_cast<long long>(total - first));
        m_done.store(0);
        m_total = total;
        for (std::size_t i = 0; i < first; ++i)
            send_one();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_finished; });
        m_finished = false;
        if (m_failed.load()) throw std::runtime_error("a version call failed");
    }

  private:
    void send_one() {
        m_send(m_args, [this](json::object const& r) { on_reply(r); });
    }
    void on_reply(json::object const& reply) {
        if (reply[json::string("code")].get_safe<long long>(-1) != 0) m_failed.store(true);
        if (m_to_send.fetch_sub(1) > 0) send_one();
        if (m_done.fetch_add(1) + 1 == m_total) {
            std::lock_guard<std::mutex> g(m_mutex);
            m_finished = true;
            m_cv.notify_all();
        }
    }

    send_function m_send;
    json::object m_args;
    std::atomic<long long> m_to_send{0};
    std::atomic<std::size_t> m_done{0};
    std::size_t m_total = 0;
    std::atomic<bool> m_failed{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_finished = false;
};

// The bare client: its own TLS connection with deflate, "connect" once, then the calls.
struct bare_client {
    comm::service_pool pool{2, "BARE"};
    boost::shared_ptr<comm::ssl_connection> conn;
    boost::shared_ptr<comm::state> state = boost::make_shared<comm::state>();
    explicit bare_client(std::string const& port) {
        comm::ssl_context_ptr ctx = engine_context(creds().client, creds().client_key);
        conn = comm::ssl_connection::create(pool, ctx);
        conn->start_compression();
        conn->start(comm::protocol::AMF3, state, comm::resolver_query{"127.0.0.1", port});
        if (!conn->wait_established()) throw std::runtime_error("bare client: no connection");
        json::object args;
        args[json::string("protocolVersion")] = json::value(1);
        args[json::string("maxMessageType")] = json::value(4);
        args[json::string("maxMessageSize")] = json::value(16777216);
        args[json::string("EngineId")] = json::value(json::string(engine_id));
        args[json::string("SessionId")] = json::value();
        json::value const reply = state->call_sync("connect", args, boost::posix_time::seconds(30));
        // A peer session asks no password.
        if (reply.get<json::object>()[json::string("PasswordProtocol")].get_safe<long long>(0) != 0)
            throw std::runtime_error("bare client: not a peer session");
    }
    ~bare_client() {
        conn->stop();
        state.reset();
        pool.join();
    }
    send_function sender() {
        return [this](json::object const& args, comm::state::reply_handler h) {
            state->call_async("version", args, std::move(h), applog::log_level::info);
        };
    }
};

// The peer connection, its path opened by get_connection; the handle holds it open.
struct peer_client {
    comm::service_pool pool{2, "PEER"};
    boost::shared_ptr<Logic::PeerConnection> connection;
    Logic::PeerConnectionHandle handle;
    explicit peer_client(std::string const& port) {
        auto ctx = boost::make_shared<Logic::PeerSSLContext>();
        ctx->context = engine_context(creds().client, creds().client_key);
        connection = Logic::PeerConnection::create(pool, engine_id, "127.0.0.1", port, ctx, {});
        handle = connection->get_connection();
        if (!handle) throw std::runtime_error("peer connection: no path");
    }
    ~peer_client() {
        handle = Logic::PeerConnectionHandle();
        connection->stop();
        connection.reset();
        pool.release_work();
        pool.join();
    }
    send_function sender() {
        return [this](json::object const& args, comm::state::reply_handler h) {
            handle.json_call("version", args, std::move(h));
        };
    }
};

template <class Client> void pipelined_run(benchmark::State& state) {
    try {
        server s;
        Client c(s.port());
        calls run(c.sender());
        run.run(window, window);
        for (auto _ : state)
            run.run(calls_per_iteration, window);
    } catch (std::exception const& x) {
        state.SkipWithError(x.what());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * calls_per_iteration));
}

template <class Client> void latency_run(benchmark::State& state) {
    std::vector<double> micros;
    try {
        server s;
        Client c(s.port());
        calls run(c.sender());
        run.run(window, 1);
        for (auto _ : state) {
            auto const start = std::chrono::steady_clock::now();
            run.run(1, 1);
            micros.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    } catch (std::exception const& x) {
        state.SkipWithError(x.what());
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

} // namespace

BENCHMARK_TEMPLATE(pipelined_run, peer_client)
    ->Name("peer/pipelined/1x64")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(pipelined_run, bare_client)
    ->Name("bare/pipelined/1x64")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(latency_run, peer_client)->Name("peer/latency")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(latency_run, bare_client)->Name("bare/latency")->UseRealTime()->Unit(benchmark::kMicrosecond);

// The rows of bench/run.sh's table.
VL_BENCH_ROW("peer version, 64 in flight", "peer/pipelined/1x64", "bare/pipelined/1x64", "items_per_second", "at least 0.8");
VL_BENCH_ROW("peer version, latency p50", "peer/latency", "bare/latency", "-p50_us", "within 1.2");
VL_BENCH_ROW("peer version, latency p99", "peer/latency", "bare/latency", "-p99_us", "");

int main(int argc, char** argv) {
    user_database db;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
