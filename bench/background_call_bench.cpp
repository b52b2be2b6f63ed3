// A trivial interface method ("GetStatus") run directly and through "bgAsync" until its final
// "CallUpdate" has arrived:
//   loopback/direct     a local interface session over loopback JSON lines: call, reply
//   loopback/bgAsync    the same session: bgAsync call, its reply and the final "CallUpdate"
//   session/direct      the session's dispatch in process, no connection
//   session/bgAsync     bgAsync through the dispatch; the final "CallUpdate" reaches a parent endpoint
//   thread/start_join   a bare boost::thread started and joined: the share of a new thread per call
// The loopback client is plain sockets, so nothing of the RPC layer runs on the client side.

#include <benchmark/benchmark.h>

#include "Logic/LocalUI.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"
#include "json/json_decoder.hpp"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace {

std::string const status_args = R"({"Name":"BenchStatus"})";

class line_socket {
  public:
    explicit line_socket(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~line_socket() { ::close(fd_); }
    line_socket(line_socket const&) = delete;
    line_socket& operator=(line_socket const&) = delete;

    void send(std::string const& line) {
        std::string const bytes = line + "\n";
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("send");
    }
    std::string line() {
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string out = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return out;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) throw std::runtime_error("the server closed the connection");
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    std::string buf_;
};

struct loopback_session {
    boost::shared_ptr<comm::tcp_server> server;
    std::unique_ptr<line_socket> client;
    loopback_session() {
        comm::local_id_string = "VLEngine-bench/1.0";
        server = comm::tcp_server::create(2, boost::none, true);
        server->start(&Logic::LocalUI::create, 0);
        client = std::make_unique<line_socket>(server->port());
        client->send(R"({"type":1,"id":0,"method":"version","args":{"protocolVersion":1}})");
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
        s.client->send(call);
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
        s.client->send(call);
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

BENCHMARK_MAIN();
