// A trivial interface method ("GetStatus") run directly and through "bgAsync" until its final
// "CallUpdate" has arrived:
//   loopback/direct     a local interface session over loopback JSON lines: call, reply
//   loopback/bgAsync    the same session: bgAsync call, its reply and the final "CallUpdate"
//   session/direct      the session's dispatch in process, no connection
//   session/bgAsync     bgAsync through the dispatch; the final "CallUpdate" reaches a parent endpoint
//   thread/start_join   a bare boost::thread started and joined: the share of a new thread per call
// The loopback client is plain sockets, so nothing of the RPC layer runs on the client side.

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "Logic/LocalUI.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"
#include "json/json_decoder.hpp"
#include "line_client.hpp"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace {

std::string const status_args = R"({"Name":"BenchStatus"})";

struct loopback_session {
    boost::shared_ptr<comm::tcp_server> server;
    std::unique_ptr<bench_lines::line_client> client;
    loopback_session() {
        comm::local_id_string = "VLEngine-bench/1.0";
        server = comm::tcp_server::create(2, boost::none, true);
        server->start(&Logic::LocalUI::create, 0);
        client = std::make_unique<bench_lines::line_client>(server->port());
        client->no_delay();
        client->send_line(R"({"type":1,"id":0,"method":"version","args":{"protocolVersion":1}})");
        client->line();
    }
    ~loopback_session() {
        client.reset();
        server->stop(1);
    }
};

void BM_LoopbackDirect(benchmark::State& state) {
    loopback_session s;
    std::string const call = R"({"type":1,"id":1,"method":"GetStatus","args":)" + status_args + "}";
    for (auto _ : state) {
        s.client->send_line(call);
        benchmark::DoNotOptimize(s.client->line());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackDirect)->Name("loopback/direct")->UseRealTime();

void BM_LoopbackAsync(benchmark::State& state) {
    loopback_session s;
    std::string const call =
        R"({"type":1,"id":1,"method":"bgAsync","args":{"method":"GetStatus","args":)" + status_args + "}}";
    for (auto _ : state) {
        s.client->send_line(call);
        bool replied = false, updated = false;
        while (!replied || !updated) {
            std::string const l = s.client->line();
            if (l.find(R"("kind":"CallUpdate")") != std::string::npos)
                updated = l.find(R"("code":0)") != std::string::npos;
            else
                replied = true;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackAsync)->Name("loopback/bgAsync")->UseRealTime();

// A parent endpoint that wakes the benchmark when a final "CallUpdate" reaches its child.
class waking_parent : public comm::state {
  public:
    void notify_children(std::string const& kind, json::value const& data,
                         std::set<boost::shared_ptr<comm::state>> const&) override {
        if (kind != "CallUpdate") return;
        json::object const& update = data.get<json::object>();
        auto code = update.find(json::string("code"));
        if (code == update.end() || code->second.is_null()) return;
        std::lock_guard<std::mutex> g(mutex);
        ++finished;
        changed.notify_all();
    }
    void wait_for(long long n) {
        std::unique_lock<std::mutex> g(mutex);
        changed.wait(g, [&] { return finished >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    long long finished = 0;
};

struct child_session {
    boost::shared_ptr<waking_parent> parent = boost::make_shared<waking_parent>();
    boost::shared_ptr<Logic::LocalUI> session{new Logic::LocalUI};
    child_session() { session->set_parent(parent); }
    ~child_session() { session->background.shutdown_local_calls(); }
};

json::object args_of(std::string const& text) {
    return json::decode_json(json::string(text)).get<json::object>();
}

void BM_SessionDirect(benchmark::State& state) {
    child_session s;
    json::object const args = args_of(status_args);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.session->dispatch_call(json::string("GetStatus"), args, {}).to_value());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionDirect)->Name("session/direct")->UseRealTime();

void BM_SessionAsync(benchmark::State& state) {
    child_session s;
    json::object const args = args_of(R"({"method":"GetStatus","args":)" + status_args + "}");
    long long n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.session->dispatch_call(json::string("bgAsync"), args, {}).to_value());
        s.parent->wait_for(++n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionAsync)->Name("session/bgAsync")->UseRealTime();

void BM_ThreadStartJoin(benchmark::State& state) {
    for (auto _ : state) {
        boost::thread t([] { benchmark::ClobberMemory(); });
        t.join();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadStartJoin)->Name("thread/start_join")->UseRealTime();

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("bgAsync round trip, loopback", "loopback/bgAsync", "loopback/direct", "time", "");
VL_BENCH_ROW("bgAsync round trip, in process", "session/bgAsync", "session/direct", "time", "");
VL_BENCH_ROW("thread start and join", "thread/start_join", "", "time", "");

BENCHMARK_MAIN();
