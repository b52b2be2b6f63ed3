// "version" calls to another engine through a peer connection handle, side by side with the same calls
// from a bare RPC client on a TLS connection of its own, both to one loopback TLS server in one run. The
// server answers "connect" as an engine's server does for a peer (a session id, no password), then
// "version". The peer connection's path is opened by get_connection as for any engine; the bare client
// switches on deflate as the peer path does, sends the same "connect" and then the calls.
//
//   peer/pipelined/1x64   2000 calls with 64 in flight through the handle (items/s = calls/s)
//   bare/pipelined/1x64   the same from the bare client
//   peer/latency          one call at a time; counters p50_us and p99_us
//   bare/latency          the same from the bare client
//
// The server runs on a pool of two threads, each client on a pool of two; no log sink is registered, so
// no log line is built on either side.
#include "Logic/PeerConnection.hpp"
#include "comm/connection.hpp"
#include "comm/protocol.hpp"
#include "comm/server.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"
#include "comm/ssl_connection.hpp"
#include "comm/state.hpp"

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <boost/make_shared.hpp>
#include <openssl/x509.h>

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
std::string const engine_id(40, 'e');

// The engine's 1024-bit key with a self-issued certificate naming the engine, for the server.
struct credentials {
    comm::ssl::rsa_ptr key = comm::ssl::generate_rsa_key();
    comm::ssl::x509_ptr cert;
    credentials() {
        comm::ssl::x509_ptr bare(X509_new(), X509_free);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(bare.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<unsigned char const*>(engine_id.c_str()), -1, -1, 0);
        cert = comm::ssl::create_x509(1, bare, 1, 30, comm::ssl::public_evp_key(key), engine_id, false);
        comm::ssl::x509_sign(cert, comm::ssl::private_evp_key(key));
    }
};
credentials const& creds() {
    static credentials const c;
    return c;
}

// The server's session: "connect" grants a session id; "version" is the endpoint's own.
class server_session : public comm::state {
  public:
    method_handler lookup_method(json::string const& method, json::object const& args) override {
        if (method.str() == "connect")
            return [](comm::state&, json::object const&) {
                json::object data;
                data[json::string("protocolVersion")] = json::value(1);
                data[json::string("maxMessageType")] = json::value(4);
                data[json::string("maxMessageSize")] = json::value(16777216);
                data[json::string("SessionId")] = json::value(json::string("bench-session"));
                return json::value_puller(json::value(std::move(data)));
            };
        return comm::state::lookup_method(method, args);
    }
};

class server {
  public:
    server() : m_pool(2, "SERVER") {
        auto ctx = comm::make_ssl_context();
        comm::use_certificate(*ctx, creds().cert);
        comm::use_rsa_private_key(*ctx, creds().key);
        m_srv = comm::ssl_server::create(m_pool, ctx, boost::none, true);
        m_srv->start(
            [](boost::shared_ptr<comm::connection> const&, comm::protocol::protocol_type) {
                return boost::shared_ptr<comm::message_processor>(boost::make_shared<server_session>());
            },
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
        comm::ssl_context_ptr ctx = comm::make_ssl_context();
        conn = comm::ssl_connection::create(pool, ctx);
        conn->start_compression();
        conn->start(comm::protocol::AMF3, state, comm::resolver_query{"127.0.0.1", port});
        if (!conn->wait_established()) throw std::runtime_error("bare client: no connection");
        json::object args;
        args[json::string("EngineId")] = json::value(json::string(engine_id));
        args[json::string("SessionId")] = json::value();
        json::value const reply = state->call_sync("connect", args, boost::posix_time::seconds(30));
        if (!reply.get<json::object>()[json::string("SessionId")].is_type<json::string>())
            throw std::runtime_error("bare client: connect refused");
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
        ctx->context = comm::make_ssl_context();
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

BENCHMARK_MAIN();
