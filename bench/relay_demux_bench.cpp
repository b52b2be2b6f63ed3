// Relayed calls through the relay link's endpoint, side by side with the same calls to a bare RPC
// endpoint. The harness stands as the relay server: it accepts the engine's TLS connection on loopback,
// deflates both ways and speaks AMF3, as the relay does. On the relayed link the engine's end is the
// relay link endpoint (relay mode, never registered: the harness holds the "register" call unanswered,
// so no ping timer, port mapping or peer monitor starts), with one remote interface session opened by a
// relayed "connect" and authenticated by the password proof of "login". On the bare link the engine's
// end is a plain endpoint. Both receive the same messages: "version" calls with ids [session id, call id].
//
//   relayed/pipelined/1x64   64 calls in flight through the authenticated session (items/s = calls/s)
//   bare/pipelined/1x64      the same calls to the bare endpoint
//   relayed/latency          one call at a time; counters p50_us and p99_us
//   bare/latency             the same on the bare link
//
// Each side of each link runs on a pool of two threads (the relay link's pool has two); no log sink is
// registered, so no log line is built on either side.
#include "Data/ConfigKeys.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/ProxyDemux.hpp"
#include "Logic/ProxySessionManager.hpp"
#include "comm/connection.hpp"
#include "comm/protocol.hpp"
#include "comm/rpc_keys.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"
#include "comm/ssl_connection.hpp"
#include "comm/state.hpp"
#include "comm_bench_support.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "library_bench_support.hpp"
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tcp = boost::asio::ip::tcp;
constexpr std::size_t calls_per_iteration = 2000;
constexpr std::size_t window = 64;
char const* const password = "bench password";

// The engine's 1024-bit key with a self-issued certificate, for the harness's end.
comm_bench::credentials const& creds() {
    static comm_bench::credentials const c("relay");
    return c;
}

// The harness's endpoint: every call the engine makes ("register") stays unanswered while the link
// lasts.
class relay_end : public comm::state {
  public:
    void process_call(json::string const&, json::object const&, comm::call_context& context) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_held.push_back(context);
    }
    void release() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_held.clear();
    }

  private:
    std::mutex m_mutex;
    std::vector<comm::call_context> m_held;
};

// One loopback TLS link with deflate: the harness accepts, the engine's endpoint connects.
class link {
  public:
    // The relay link endpoint starts compression itself once the link is up; the bare endpoint's
    // connection is switched before it starts.
    link(boost::shared_ptr<comm::state> const& engine_end, bool engine_compresses)
        : m_relay_pool(2, "RELAY"), m_engine_pool(2, "PROXY") {
        comm::ssl_context_ptr sctx = comm::make_ssl_context();
        comm::use_certificate(*sctx, creds().cert);
        comm::use_rsa_private_key(*sctx, creds().key);
        comm::ssl_context_ptr cctx = comm::make_ssl_context();
        boost::asio::io_context ios;
        tcp::acceptor acceptor(ios, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        m_relay_conn = comm::ssl_connection::create(m_relay_pool, sctx);
        m_engine_conn = comm::ssl_connection::create(m_engine_pool, cctx);
        std::thread t([&] { acceptor.accept(m_relay_conn->socket()); });
        if (!engine_compresses) m_engine_conn->start_compression();
        m_engine_conn->start(comm::protocol::AMF3, engine_end,
                             {"127.0.0.1", std::to_string(acceptor.local_endpoint().port())});
        t.join();
        m_relay = boost::make_shared<relay_end>();
        m_relay_proto =
            comm::protocol::create(comm::protocol::AMF3, m_relay_pool.make_strand(), m_relay, m_relay_conn, false);
        m_relay_conn->start_compression();
        m_relay_conn->start_with_protocol(m_relay_proto, false);
        if (!m_relay_conn->wait_established() || !m_engine_conn->wait_established())
            throw std::runtime_error("handshake failed");
    }
    ~link() {
        m_relay->release();
        m_engine_conn->stop();
        m_relay_conn->stop();
        m_relay_proto.reset();
        m_relay_pool.join();
        m_engine_pool.join();
    }
    comm::protocol& relay_protocol() { return *m_relay_proto; }

  private:
    comm::service_pool m_relay_pool, m_engine_pool;
    boost::shared_ptr<comm::ssl_connection> m_relay_conn, m_engine_conn;
    boost::shared_ptr<relay_end> m_relay;
    boost::shared_ptr<comm::protocol> m_relay_proto;
};

// Relayed calls from the harness's end under ids [session id, call id]; each reply is read whole.
class caller {
  public:
    caller(comm::protocol& p, json::value session) : m_proto(p), m_session(std::move(session)) {
        m_version_args[json::string("protocolVersion")] = json::value(1);
    }

    // One call, waited for: its whole reply.
    json::object call(std::string const& method, json::object const& args) {
        std::promise<json::object> reply;
        auto got = reply.get_future();
        send(json::string(method), args, [&reply](json::object const& r) { reply.set_value(r); });
        if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error(method + ": no reply");
        return got.get();
    }
    json::value call_data(std::string const& method, json::object const& args) {
        json::object const r = call(method, args);
        if (r[json::string("code")].get_safe<long long>(-1) != 0)
            throw std::runtime_error(method + " failed: " + json::value(r).to_string().str());
        return r[json::string("data")];
    }

    // `total` "version" calls with at most `in_flight` outstanding; each reply sends the next call.
    void run(std::size_t total, std::size_t in_flight) {
        std::size_t const first = std::min(total, in_flight);
        m_to_send.store(static_cast<long long>(total - first));
        m_done.store(0);
        m_total = total;
        for (std::size_t i = 0; i < first; ++i)
            send_version();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_finished; });
        m_finished = false;
        if (m_failed.load()) throw std::runtime_error("a version call failed");
    }

  private:
    template <class F> void send(json::string const& method, json::object const& args, F on_reply) {
        json::array id;
        id.push_back(m_session);
        id.push_back(json::value(m_next_id.fetch_add(1)));
        auto handler = [on_reply](bool final, json::object_pusher& message) {
            if (final) message.set_final_handler(on_reply, comm::message_ordering());
        };
        m_proto.send_call_raw(json::value(std::move(id)), method, args,
                              new comm::protocol::call_callback<decltype(handler)>(std::move(handler)),
                              applog::log_level::debug, false);
    }
    void send_version() {
        send(json::string("version"), m_version_args, [this](json::object const& r) { on_version(r); });
    }
    void on_version(json::object const& reply) {
        if (reply[json::string("code")].get_safe<long long>(-1) != 0) m_failed.store(true);
        if (m_to_send.fetch_sub(1) > 0) send_version();
        if (m_done.fetch_add(1) + 1 == m_total) {
            std::lock_guard<std::mutex> g(m_mutex);
            m_finished = true;
            m_cv.notify_all();
        }
    }

    comm::protocol& m_proto;
    json::value m_session;
    json::object m_version_args;
    std::atomic<long long> m_next_id{0};
    std::atomic<long long> m_to_send{0};
    std::atomic<std::size_t> m_done{0};
    std::size_t m_total = 0;
    std::atomic<bool> m_failed{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_finished = false;
};

// The engine's end of either link, with the session id the calls carry.
struct endpoint {
    std::unique_ptr<link> wire;
    std::unique_ptr<caller> calls;
    Logic::ProxyDemuxStatus status;
    boost::shared_ptr<comm::state> end;
};

// A relay link endpoint with one remote interface session that has logged in.
void open_relayed(endpoint& e) {
    auto demux = Logic::ProxyDemux::create(boost::make_shared<Logic::ProxySessionManager>(), &e.status,
                                           boost::make_shared<Logic::DirectConnectParameters>());
    e.end = demux;
    e.wire = std::make_unique<link>(demux, true);
    e.calls = std::make_unique<caller>(e.wire->relay_protocol(), json::value("bench-session"));
    json::object where;
    where[json::string("address")] = json::value("10.0.0.5");
    where[json::string("port")] = json::value(4000);
    json::object connect;
    connect[json::string("endpoint")] = json::value(std::move(where));
    connect[json::string("protocolVersion")] = json::value(1);
    connect[json::string("maxMessageType")] = json::value(4);
    connect[json::string("maxMessageSize")] = json::value(16777216);
    json::object const opened = e.calls->call_data("connect", connect).get<json::object>();
    std::string const salt = opened[json::string("PasswordSalt")].get<json::string>().str();
    std::string const challenge = opened[json::string("PasswordChallenge")].get<json::string>().str();
    std::string const x = comm::ssl::sha1_to_hex(salt + password);
    json::object login;
    login[json::string("Password")] =
        json::value(comm::ssl::sha1_to_hex(comm::ssl::sha1_to_hex(challenge + x)));
    e.calls->call_data("login", login);
    if (demux->authenticated_sessions() != 1) throw std::runtime_error("the session did not log in");
}

void open_bare(endpoint& e) {
    e.end = boost::make_shared<comm::state>();
    e.wire = std::make_unique<link>(e.end, false);
    e.calls = std::make_unique<caller>(e.wire->relay_protocol(), json::value("bench-session"));
}

void close_endpoint(endpoint& e) {
    e.calls.reset();
    e.wire.reset();
    e.end.reset();
}

void pipelined_run(benchmark::State& state, bool relayed) {
    endpoint e;
    try {
        relayed ? open_relayed(e) : open_bare(e);
        e.calls->run(window, window);
        for (auto _ : state)
            e.calls->run(calls_per_iteration, window);
    } catch (std::exception const& x) {
        state.SkipWithError(x.what());
    }
    close_endpoint(e);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * calls_per_iteration));
}

void latency_run(benchmark::State& state, bool relayed) {
    endpoint e;
    std::vector<double> micros;
    try {
        relayed ? open_relayed(e) : open_bare(e);
        e.calls->run(window, 1);
        for (auto _ : state) {
            auto const start = std::chrono::steady_clock::now();
            e.calls->run(1, 1);
            micros.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    } catch (std::exception const& x) {
        state.SkipWithError(x.what());
    }
    close_endpoint(e);
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void register_all() {
    for (bool relayed : {true, false}) {
        std::string const prefix = relayed ? "relayed/" : "bare/";
        benchmark::RegisterBenchmark((prefix + "pipelined/1x64").c_str(),
                                     [relayed](benchmark::State& s) { pipelined_run(s, relayed); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((prefix + "latency").c_str(),
                                     [relayed](benchmark::State& s) { latency_run(s, relayed); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

// The user database of the run: remote access on, with a password.
struct user_database {
    db_bench::bench_dir dir;
    user_database() {
        library_bench::make_user_database(dir.path);
        auto const udb = Data::UserDB::get();
        dba::unique_transaction t(*udb);
        Data::User::Config config(*udb);
        config.setValue(Data::User::ConfigKeys::remote_enabled, json::value(true));
        config.setValue(Data::User::ConfigKeys::remote_password, json::value(password));
        t.commit();
    }
    ~user_database() { Data::UserDB::close(); }
};

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("relayed version, 64 in flight", "relayed/pipelined/1x64", "bare/pipelined/1x64", "items_per_second", "at least 0.7");
VL_BENCH_ROW("relayed version, latency p50", "relayed/latency", "bare/latency", "-p50_us", "within 1.3");
VL_BENCH_ROW("relayed version, latency p99", "relayed/latency", "bare/latency", "-p99_us", "");

int main(int argc, char** argv) {
    user_database db;
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
