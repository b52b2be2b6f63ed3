// RPC calls over loopback, measured from outside: the harness speaks to the servers through plain
// sockets with request bytes made here, so that nothing of the RPC layer runs on the client side.
//
// Servers:
//   line_echo   a raw Boost.Asio server in this process that writes back every line it reads
//   rpc         the RPC test server (comm/tests/rpc_test_server), logging warnings to standard error only
//   rpc_log     the same with the engine's default log file at INFO (every call writes its log lines)
//   local_ui    local interface sessions of the engine (Logic/tests/ui_test_server)
//   local_ui_log the same with the engine's default log file at INFO: the engine's session path
// each with two threads. The RPC servers run "echo" over JSON (one message per line) and over AMF3;
// "version" runs on the bare endpoint (rpc) and through the interface session's method table
// (local_ui, local_ui_log), which shows what the session layer costs, over JSON and AMF3.
//
//   <server>/<protocol>[/version]/pipelined/1x64   one connection with 64 calls in flight (items/s = calls/s)
//   <server>/<protocol>/pipelined/8x16   eight connections with 16 calls in flight each
//   <server>/<protocol>/latency          one call at a time; counters p50_us and p99_us
//
// Every request has the same bytes (about 100), so every reply of one server has the same length,
// which the harness learns from one call before it measures.

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tcp = boost::asio::ip::tcp;
// This count reaches the line echo server alone. The child servers get no thread count on their
// command line, so raising it here without changing them makes the comparison uneven.
constexpr unsigned server_threads = 2;
// Calls per connection in one benchmark iteration of the pipelined runs.
constexpr std::size_t calls_per_iteration = 2000;

// ----- request bytes ----------------------------------------------------------------------------------

std::string const padding(40, 'p');

std::string const version_json = R"({"type":1,"id":1,"method":"version","args":{"protocolVersion":1}})"
                                 "\n";

// The result is 103 bytes: 49 before the padding, 40 of padding, 13 after it and the line feed
// that ends the message. Every call carries id 1, even with 64 in flight, because the harness
// counts reply bytes and does not match replies to calls.
std::string json_request() {
    return R"({"type":1,"id":1,"method":"echo","args":{"text":")" + padding +
           R"(","n":12345}})"
           "\n";
}

// Variable-length integer of AMF3, high bits first: bytes with the top bit set are followed by
// another, and a fourth byte carries eight bits instead of seven. The value must be below 2^29, as
// higher bits have no place in the four bytes. For example 12345 is below 0x4000 and gives 0xE0
// (0x80 | 96) and 0x39 (57), since 96 * 128 + 57 = 12345.
std::string amf3_u29(std::uint32_t v) {
    std::string out;
    if (v < 0x80) {
        out += static_cast<char>(v);
    } else if (v < 0x4000) {
        out += static_cast<char>(0x80 | (v >> 7));
        out += static_cast<char>(v & 0x7f);
    } else if (v < 0x200000) {
        out += static_cast<char>(0x80 | (v >> 14));
        out += static_cast<char>(0x80 | ((v >> 7) & 0x7f));
        out += static_cast<char>(v & 0x7f);
    } else {
        // The shifts are 22, 15 and 8 here, not 21, 14 and 7, because the last byte holds eight
        // bits.
        out += static_cast<char>(0x80 | (v >> 22));
        out += static_cast<char>(0x80 | ((v >> 15) & 0x7f));
        out += static_cast<char>(0x80 | ((v >> 8) & 0x7f));
        out += static_cast<char>(v & 0xff);
    }
    return out;
}

// A string without a type marker, as member names need it. The low bit of the length word says
// that the bytes follow inline; with a 0 there a decoder would take the number as a reference to
// an earlier string. The 40 bytes of padding get the length word 81 (0x51), and "echo" gets 9.
std::string amf3_name(std::string const& s) {
    return amf3_u29(static_cast<std::uint32_t>(s.size() << 1 | 1)) + s;
}
// A string as a value: the marker 0x06 and then the same inline form that member names use.
std::string amf3_text(std::string const& s) {
    return "\x06" + amf3_name(s);
}
// Integer marker 0x04 and the value. AMF3 integers are signed with 29 bits, so a decoder reads
// values from 2^28 up as negative; the ids and arguments used here are far below that.
std::string amf3_int(std::uint32_t v) {
    return "\x04" + amf3_u29(v);
}
// An anonymous dynamic object: marker, inline traits with no sealed member, empty class name, the
// members, the empty name that ends them.
std::string amf3_object(std::vector<std::pair<std::string, std::string>> const& members) {
    std::string out("\x0a\x0b\x01", 3);
    // Each value arrives already encoded with its marker, so a nested object such as "args" is
    // passed as the finished bytes of an inner call. The vector keeps the members in the order
    // given, which keeps the request bytes the same on every call.
    for (auto const& [k, v] : members)
        out += amf3_name(k) + v;
    // The byte 0x01 is the empty name, the same as amf3_name("") gives: 0 << 1 | 1. Without it the
    // decoder would go on to read the next request as further members.
    return out + "\x01";
}

// The same call as json_request, with the same padding and number. No line feed follows: the end
// of the object ends the message, and requests can be joined back to back.
std::string amf3_request() {
    return amf3_object({{"type", amf3_int(1)},
                        {"id", amf3_int(1)},
                        {"method", amf3_text("echo")},
                        {"args", amf3_object({{"text", amf3_text(padding)}, {"n", amf3_int(12345)}})}});
}

std::string amf3_version_request() {
    return amf3_object({{"type", amf3_int(1)},
                        {"id", amf3_int(1)},
                        {"method", amf3_text("version")},
                        {"args", amf3_object({{"protocolVersion", amf3_int(1)}})}});
}

// ----- sockets ------------------------------------------------------------------------------------------

int connect_loopback(unsigned short port) {
    // Close-on-exec keeps this socket out of servers that are forked later. A copy held by such a
    // child would keep the connection open after the harness closes its end.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    // Without this option the kernel may hold back a small request while earlier data is
    // unacknowledged, and the runs would then measure that delay instead of the server.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Blocks until the kernel has taken all bytes. A single send may accept only part of them, so the
// loop goes on from the offset reached. MSG_NOSIGNAL turns a closed peer into an error return,
// which becomes an exception.
void send_all(int fd, std::string const& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        at += static_cast<std::size_t>(n);
    }
}

// Returns between 1 and buf.size() bytes' worth of progress and overwrites the buffer from its
// start, as the callers need the count and not the content. A return of 0 from recv means that the
// peer has closed; callers are still waiting for a reply at that point, so it is an error like any
// other.
std::size_t receive_some(int fd, std::vector<char>& buf) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) throw std::runtime_error("the server closed the connection");
    return static_cast<std::size_t>(n);
}

// The length of the reply to one request: everything that arrives until the line is quiet.
std::size_t learn_reply_length(int fd, std::string const& request) {
    send_all(fd, request);
    std::vector<char> buf(65536);
    // The first read blocks without a limit, so a slow first reply is not taken for silence. The
    // 200 ms limit applies only between later pieces. The result is at least 1, which pipelined
    // relies on when it divides by it.
    std::size_t total = receive_some(fd, buf);
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0)
        total += receive_some(fd, buf);
    return total;
}

// Owns its sockets and closes them on destruction. Copying is deleted because two sets with the
// same descriptors would close them twice, and the second close could hit a descriptor that has
// been reused.
struct connection_set {
    connection_set() = default;
    connection_set(connection_set const&) = delete;
    connection_set& operator=(connection_set const&) = delete;
    std::vector<int> fds;
    // Length of one reply in bytes, the same for all connections of the set; 0 until the first
    // connection has learned it.
    std::size_t reply_length = 0;
    ~connection_set() {
        for (int fd : fds)
            ::close(fd);
    }
};

// Keeps `depth` calls in flight until `calls` replies have arrived.
void pipelined(int fd, std::string const& request, std::size_t reply_length, std::size_t calls,
               std::size_t depth) {
    std::vector<char> buf(65536);
    // With fewer calls than the depth, the first batch is already everything. Sending it as one
    // block spares a system call per request.
    std::size_t sent = std::min(depth, calls);
    std::string batch;
    for (std::size_t i = 0; i < sent; ++i)
        batch += request;
    send_all(fd, batch);
    std::size_t received = 0;
    // Progress is measured in bytes: the loop ends when exactly `calls` replies have come in, so
    // nothing is left in the socket for the next iteration. If the server's reply length changed
    // between calls, the count would no longer fit and the loop could wait for bytes that do not
    // come.
    while (received < calls * reply_length) {
        received += receive_some(fd, buf);
        // Rounds down, so a reply that has arrived in part still counts as in flight. With replies
        // of 100 bytes, 1050 bytes received give done = 10; at depth 64 the target is then 74, and
        // 10 more requests go out in one batch.
        std::size_t const done = received / reply_length;
        // The cap at `calls` stops the refilling near the end; from then on the loop only drains
        // replies.
        std::size_t const target = std::min(calls, done + depth);
        if (target > sent) {
            batch.clear();
            for (; sent < target; ++sent)
                batch += request;
            send_all(fd, batch);
        }
    }
}

// ----- servers ------------------------------------------------------------------------------------------

// Writes back every whole line it reads, up to the last line feed of what has arrived.
class line_echo_server {
  public:
    line_echo_server() : m_acceptor(m_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        // The first accept is queued before the threads start. With no work pending, run() would
        // return at once and the threads would end.
        accept();
        for (unsigned i = 0; i < server_threads; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
    }
    // The threads are joined before any member is destroyed, since they use the context and the
    // acceptor. Stopping is needed because the pending accept would otherwise keep run() going.
    ~line_echo_server() {
        m_io.stop();
        for (auto& t : m_threads)
            t.join();
    }
    unsigned short port() const { return m_acceptor.local_endpoint().port(); }

  private:
    // One connection, alternating between one read and one write. As no two operations of a
    // session are pending together, its buffers need no lock although two threads run the context.
    // Each handler holds a shared pointer to the session; when an error ends the chain, the last
    // pointer goes and the socket closes with it.
    struct session : std::enable_shared_from_this<session> {
        explicit session(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        boost::asio::streambuf in;
        // The bytes being written. It is a member because the buffer given to async_write must
        // stay valid until the write completes.
        std::string out;
        void read() {
            boost::asio::async_read_until(
                socket, in, '\n', [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                    if (!ec) self->echo();
                });
        }
        void echo() {
            auto const* begin = static_cast<char const*>(in.data().data());
            std::string_view const all(begin, in.size());
            // The read completes only once a line feed is in the buffer, so rfind finds one. The
            // read may have brought in more than one line: for "ab\ncd\nef" the end is 6, six
            // bytes go back in one write and "ef" stays in the buffer for the next read.
            std::size_t const end = all.rfind('\n') + 1;
            out.assign(begin, end);
            // The bytes are copied to `out` before this, as consume invalidates the memory that
            // `begin` points to.
            in.consume(end);
            boost::asio::async_write(socket, boost::asio::buffer(out),
                                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                         if (!ec) self->read();
                                     });
        }
    };

    // Takes one connection and queues itself again, so one accept is pending at a time. An error
    // ends the chain, and no further connection is taken.
    void accept() {
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            s.set_option(tcp::no_delay(true));
            std::make_shared<session>(std::move(s))->read();
            accept();
        });
    }

    // Declared first so that it is destroyed last: the acceptor, and the sessions held by handlers
    // still queued, refer to it.
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::vector<std::thread> m_threads;
};

// A server program that prints "port N" and ends when its standard input closes.
class child_server {
  public:
    // Starts the program with pipes as its standard input and output, and returns once it has
    // printed its port, so that the caller can connect right away. argv[0] must be a path, as
    // execv does not search PATH.
    explicit child_server(std::vector<std::string> argv) {
        int in[2], out[2];
        // Close-on-exec matters for the write end of the input pipe. A server started later would
        // otherwise inherit it, and this server would not see its input end when the harness
        // closes its own copy. The two dup2 calls in the child produce descriptors 0 and 1 without
        // that flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            // execv needs a null pointer at the end of the argument list. It returns only on
            // failure, and then _exit ends the child without running the exit handlers it shares
            // with the harness.
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        std::string text;
        char c;
        // Reads up to the first line feed. As the parent has closed its copy of the write end, a
        // child that fails to start gives end of file here instead of a wait without end; the text
        // is then empty and the check below throws.
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            text += c;
        ::close(out[0]);
        if (text.rfind("port ", 0) != 0) throw std::runtime_error("server did not start: " + text);
        // "port 40123" gives 40123: the first five characters are the word and the space.
        m_port = static_cast<unsigned short>(std::stoul(text.substr(5)));
    }
    // Closing the pipe is the signal to end, so it has to come before waitpid, which would
    // otherwise wait for a server that is still waiting for input. The wait also keeps the child
    // from staying behind as a zombie.
    ~child_server() {
        ::close(m_stdin);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    unsigned short port() const { return m_port; }

  private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    unsigned short m_port = 0;
};

enum class server_kind { line_echo, rpc, rpc_log, local_ui, local_ui_log };
// Message format together with the method called: the first two send "echo", the other two
// "version".
enum class wire { json, amf3, json_version, amf3_version };

// One directory for all servers that log, made on the first call. mkdtemp writes the final name
// into its argument, which is why the template is an array and not a pointer to a literal.
std::filesystem::path log_dir() {
    static std::filesystem::path const dir = [] {
        char templ[] = "/tmp/rpc_bench_logXXXXXX";
        char* made = ::mkdtemp(templ);
        if (!made) throw std::runtime_error("mkdtemp");
        return std::filesystem::path(made);
    }();
    return dir;
}

// Servers are started on first use and kept until the end of the run.
unsigned short server_port(server_kind kind) {
    static std::unique_ptr<line_echo_server> echo;
    // Static, so the servers outlive single benchmarks and are ended by their destructors after
    // main returns. Looking up a kind creates an empty entry; if the start throws, the entry stays
    // empty and the next benchmark of that kind tries again.
    static std::map<server_kind, std::unique_ptr<child_server>> children;
    switch (kind) {
    case server_kind::line_echo:
        if (!echo) echo = std::make_unique<line_echo_server>();
        return echo->port();
    case server_kind::rpc:
        if (!children[kind])
            children[kind] = std::make_unique<child_server>(std::vector<std::string>{RPC_TEST_SERVER});
        return children[kind]->port();
    case server_kind::rpc_log:
        if (!children[kind])
            children[kind] = std::make_unique<child_server>(
                std::vector<std::string>{RPC_TEST_SERVER, "--log-dir", log_dir().string()});
        return children[kind]->port();
    case server_kind::local_ui:
        if (!children[kind])
            children[kind] = std::make_unique<child_server>(std::vector<std::string>{UI_TEST_SERVER});
        return children[kind]->port();
    case server_kind::local_ui_log:
        if (!children[kind])
            children[kind] = std::make_unique<child_server>(
                std::vector<std::string>{UI_TEST_SERVER, "--log-dir", log_dir().string()});
        return children[kind]->port();
    }
    return 0;
}

std::string request_of(wire w) {
    switch (w) {
    case wire::json:
        return json_request();
    case wire::amf3:
        return amf3_request();
    case wire::json_version:
        return version_json;
    case wire::amf3_version:
        return amf3_version_request();
    }
    return {};
}

// Opens the connections and makes one call on each, outside the measured time. Each descriptor
// goes into the set before the call, so the set closes it even when the call throws.
void open_connections(connection_set& set, server_kind kind, wire w, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        set.fds.push_back(connect_loopback(server_port(kind)));
        std::size_t const length = learn_reply_length(set.fds.back(), request_of(w));
        // One length serves the whole set, so a connection whose reply differs from the one before
        // is refused here instead of giving wrong counts later.
        if (set.reply_length && length != set.reply_length) throw std::runtime_error("replies differ");
        set.reply_length = length;
    }
}

void pipelined_run(benchmark::State& state, server_kind kind, wire w, std::size_t connections,
                   std::size_t depth) {
    std::string const request = request_of(w);
    connection_set set;
    try {
        open_connections(set, kind, w, connections);
    } catch (std::exception const& e) {
        state.SkipWithError(e.what());
        return;
    }
    for (auto _ : state) {
        // The threads are started anew in each iteration, and their start is part of the measured
        // time; with 2000 calls per connection it is spread over many calls. They may refer to
        // `request` because they are joined before it goes out of scope.
        std::vector<std::thread> threads;
        for (int fd : set.fds)
            threads.emplace_back(pipelined, fd, std::cref(request), set.reply_length, calls_per_iteration,
                                 depth);
        for (auto& t : threads)
            t.join();
    }
    // For 8x16 one iteration counts 8 * 2000 = 16000 calls.
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * connections * calls_per_iteration));
    state.counters["request_bytes"] = static_cast<double>(request.size());
    state.counters["reply_bytes"] = static_cast<double>(set.reply_length);
}

void latency_run(benchmark::State& state, server_kind kind, wire w) {
    std::string const request = request_of(w);
    connection_set set;
    try {
        open_connections(set, kind, w, 1);
    } catch (std::exception const& e) {
        state.SkipWithError(e.what());
        return;
    }
    int const fd = set.fds[0];
    std::vector<char> buf(65536);
    std::vector<double> micros;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        send_all(fd, request);
        std::size_t got = 0;
        // The reply may come in several pieces; the clock stops when its last byte is in.
        while (got < set.reply_length)
            got += receive_some(fd, buf);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        // Takes the sample at the rounded-down position, without interpolation. With 1000 samples
        // p50 is element 499 (0.5 * 999 = 499.5) and p99 is element 989 (989.01). With no samples
        // it gives 0 instead of reading an empty vector.
        return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

char const* name_of(server_kind k) {
    switch (k) {
    case server_kind::line_echo:
        return "line_echo";
    case server_kind::rpc:
        return "rpc";
    case server_kind::rpc_log:
        return "rpc_log";
    case server_kind::local_ui:
        return "local_ui";
    case server_kind::local_ui_log:
        return "local_ui_log";
    }
    return "";
}

// The version names contain a slash and so add a level to the benchmark name. The strings of both
// name_of functions end up in the names that the table rows below refer to, so a change here has
// to be made there too.
char const* name_of(wire w) {
    switch (w) {
    case wire::json:
        return "json";
    case wire::amf3:
        return "amf3";
    case wire::json_version:
        return "json/version";
    case wire::amf3_version:
        return "amf3/version";
    }
    return "";
}

void register_all() {
    struct variant {
        server_kind kind;
        wire w;
    };
    // The line echo has a JSON variant only, since it answers at line feeds and the AMF3 requests
    // do not end in one.
    variant const variants[] = {{server_kind::line_echo, wire::json},
                                {server_kind::rpc, wire::json},
                                {server_kind::rpc, wire::amf3},
                                {server_kind::rpc_log, wire::json},
                                {server_kind::rpc_log, wire::amf3},
                                {server_kind::rpc, wire::json_version},
                                {server_kind::local_ui, wire::json_version},
                                {server_kind::rpc, wire::amf3_version},
                                {server_kind::local_ui, wire::amf3_version},
                                {server_kind::local_ui_log, wire::json_version},
                                {server_kind::local_ui_log, wire::amf3_version}};
    for (auto const& v : variants) {
        // For example local_ui with json_version gives "local_ui/json/version/", and the first
        // benchmark is "local_ui/json/version/pipelined/1x64".
        std::string const prefix = std::string(name_of(v.kind)) + "/" + name_of(v.w) + "/";
        // The variant is captured by value because the array is gone when the benchmarks run. Real
        // time is used because the work happens in other threads and processes, which the CPU time
        // of the calling thread does not show.
        benchmark::RegisterBenchmark((prefix + "pipelined/1x64").c_str(),
                                     [v](benchmark::State& s) { pipelined_run(s, v.kind, v.w, 1, 64); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((prefix + "pipelined/8x16").c_str(),
                                     [v](benchmark::State& s) { pipelined_run(s, v.kind, v.w, 8, 16); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((prefix + "latency").c_str(),
                                     [v](benchmark::State& s) { latency_run(s, v.kind, v.w); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

// The rows of bench/run.sh's table.
// Calls per second against the raw line-echo server with the same number of threads.
VL_BENCH_ROW("JSON echo, 1 x 64", "rpc/json/pipelined/1x64", "line_echo/json/pipelined/1x64", "items_per_second", "at least 0.5");
VL_BENCH_ROW("JSON echo, 8 x 16", "rpc/json/pipelined/8x16", "line_echo/json/pipelined/8x16", "items_per_second", "at least 0.5");
// The AMF3 rows are also set against the JSON line echo, the one baseline there is, so the two
// sides differ in message format and size.
VL_BENCH_ROW("AMF3 echo, 1 x 64", "rpc/amf3/pipelined/1x64", "line_echo/json/pipelined/1x64", "items_per_second", "at least 0.5");
VL_BENCH_ROW("AMF3 echo, 8 x 16", "rpc/amf3/pipelined/8x16", "line_echo/json/pipelined/8x16", "items_per_second", "at least 0.5");
VL_BENCH_ROW("JSON echo, INFO log, 1 x 64", "rpc_log/json/pipelined/1x64", "line_echo/json/pipelined/1x64", "items_per_second", "");
VL_BENCH_ROW("JSON echo, INFO log, 8 x 16", "rpc_log/json/pipelined/8x16", "line_echo/json/pipelined/8x16", "items_per_second", "");
VL_BENCH_ROW("AMF3 echo, INFO log, 1 x 64", "rpc_log/amf3/pipelined/1x64", "line_echo/json/pipelined/1x64", "items_per_second", "");
VL_BENCH_ROW("JSON latency p50", "rpc/json/latency", "line_echo/json/latency", "-p50_us", "");
VL_BENCH_ROW("JSON latency p99", "rpc/json/latency", "line_echo/json/latency", "-p99_us", "");
// What the interface session's method table costs beside the bare endpoint.
VL_BENCH_ROW("version through a session, 1 x 64", "local_ui/json/version/pipelined/1x64", "rpc/json/version/pipelined/1x64", "items_per_second", "");
VL_BENCH_ROW("version through a session, 8 x 16", "local_ui/json/version/pipelined/8x16", "rpc/json/version/pipelined/8x16", "items_per_second", "");
VL_BENCH_ROW("AMF3 version through a session, 1 x 64", "local_ui/amf3/version/pipelined/1x64", "rpc/amf3/version/pipelined/1x64", "items_per_second", "");
VL_BENCH_ROW("AMF3 version through a session, 8 x 16", "local_ui/amf3/version/pipelined/8x16", "rpc/amf3/version/pipelined/8x16", "items_per_second", "");
// The engine's session path (interface sessions with the INFO log file) against the raw line echo.
VL_BENCH_ROW("engine session, JSON version, 1 x 64", "local_ui_log/json/version/pipelined/1x64", "line_echo/json/pipelined/1x64", "items_per_second", "at least 0.5");
VL_BENCH_ROW("engine session, JSON version, 8 x 16", "local_ui_log/json/version/pipelined/8x16", "line_echo/json/pipelined/8x16", "items_per_second", "at least 0.5");
VL_BENCH_ROW("engine session, AMF3 version, 1 x 64", "local_ui_log/amf3/version/pipelined/1x64", "line_echo/json/pipelined/1x64", "items_per_second", "at least 0.5");
VL_BENCH_ROW("engine session, AMF3 version, 8 x 16", "local_ui_log/amf3/version/pipelined/8x16", "line_echo/json/pipelined/8x16", "items_per_second", "at least 0.5");
VL_BENCH_ROW("engine session, JSON version, latency p50", "local_ui_log/json/version/latency", "line_echo/json/latency", "-p50_us", "");

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    register_all();
    benchmark::Initialize(&argc, argv);
    // Servers start on first use, so leaving here leaves no server or log directory behind.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    // The call to log_dir() makes the directory if no logging server ran, and it is removed at
    // once. The overload with an error code keeps a failed removal from ending the run with an
    // exception.
    std::filesystem::remove_all(log_dir(), ignored);
    return 0;
}
