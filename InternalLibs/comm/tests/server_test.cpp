/*
 * Tests comm::tcp_server over real loopback sockets: how it binds, picks a protocol from the first
 * bytes, limits its clients and stops. A test starts a server with a message processor factory,
 * drives it with raw clients, then checks the captured log lines and the recorded factory calls.
 * Much of this happens on server threads, so results are polled for or awaited before they are
 * checked. After each test the fixture waits for the process-wide counts of connections and
 * servers to reach zero, so a test must let go of what it made. Descriptor shortage is tried in a
 * child process, which keeps the lowered limit out of this one.
 */
#include "comm_test_support.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <thread>

#include <boost/thread/thread.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, which posix_spawn passes on; declared at global scope, where it lives.
extern char** environ;

namespace server_test_cases {

namespace {

using namespace comm_test;
using reason = comm::connection::SHUTDOWN_REASON;

class Server : public ::testing::Test {
  protected:
    // Runs after the test body, when its local servers and clients are gone. It polls because the
    // last references may be released on other threads. The counts are shared by the whole
    // process, so an object left behind would also disturb later tests.
    void TearDown() override {
        EXPECT_TRUE(wait_until([] {
            return applog::leak_detector<comm::connection>::refcount.count() == 0 &&
                   applog::leak_detector<comm::server>::refcount.count() == 0;
        })) << "live connections "
            << applog::leak_detector<comm::connection>::refcount.count() << ", servers "
            << applog::leak_detector<comm::server>::refcount.count();
    }
    captured_log log;
};

// Binding port 0 lets the system choose a number. The acceptor closes on return, so that the
// caller can bind that number itself.
unsigned short free_port() {
    boost::asio::io_context ios;
    tcp::acceptor a(ios, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

// A factory that records each call and refuses.
struct recording_factory {
    struct state {
        std::mutex m;
        std::vector<int> types;
        // Weak, so that the record does not keep a connection alive and make the fixture's count
        // check fail.
        std::vector<boost::weak_ptr<comm::connection>> conns;
    };
    // Shared with the functions that get() returns, so a temporary recording_factory can be
    // destroyed while the server still uses its function.
    std::shared_ptr<state> st = std::make_shared<state>();
    std::function<boost::shared_ptr<comm::message_processor>()> answer = [] {
        return boost::shared_ptr<comm::message_processor>();
    };

    // Copies the answer as it is now; a test that wants another answer must set it before calling
    // get().
    comm::message_processor_factory get() {
        auto s = st;
        auto a = answer;
        return [s, a](boost::shared_ptr<comm::connection> const& c, comm::protocol::protocol_type t) {
            {
                // The lock covers the record alone, not the answer, which may block for long while
                // the test reads the calls. Recording comes first, so once an answer is running
                // its entry is there.
                std::lock_guard<std::mutex> g(s->m);
                s->types.push_back(t);
                s->conns.push_back(c);
            }
            return a();
        };
    }
    std::size_t calls() const {
        std::lock_guard<std::mutex> g(st->m);
        return st->types.size();
    }
};

TEST_F(Server, PortAddressAndPrefix) {
    auto chosen = comm::tcp_server::create(1);
    EXPECT_NE(chosen->port(), 0);
    EXPECT_EQ(chosen->name(), "TCP_SERVER[" + std::to_string(chosen->port()) + "] ");
    EXPECT_EQ(chosen->address(), "127.0.0.1") << "local-only by default without a port";

    auto zero = comm::tcp_server::create(1, 0u);
    EXPECT_NE(zero->port(), 0);
    // The name keeps the requested 0, while port() tells the number the system chose.
    EXPECT_EQ(zero->name(), "TCP_SERVER[0] ");
    EXPECT_EQ(zero->address(), "0.0.0.0") << "a given port is not local-only by default";

    auto const p = free_port();
    auto fixed = comm::tcp_server::create(1, unsigned(p), true);
    EXPECT_EQ(fixed->port(), p);
    EXPECT_EQ(fixed->name(), "TCP_SERVER[" + std::to_string(p) + "] ");
    EXPECT_EQ(fixed->address(), "127.0.0.1");

    try {
        // The port is still held by fixed, so this bind has to fail, and the error must name the
        // step that failed.
        comm::tcp_server::create(1, unsigned(p), true);
        ADD_FAILURE() << "bound a port in use";
    } catch (boost::system::system_error const& e) {
        EXPECT_NE(std::string(e.what()).find("bind"), std::string::npos) << e.what();
    }
    for (auto* s : {&chosen, &zero, &fixed}) {
        (*s)->start(recording_factory().get(), 0);
        (*s)->stop(0);
        // The number is not available after a stop, so a caller that needs it must read port()
        // earlier.
        EXPECT_THROW((*s)->port(), boost::system::system_error);
    }
}

TEST_F(Server, StopWithoutClientsDoesNotWait) {
    auto s = comm::tcp_server::create(2);
    s->start(recording_factory().get(), 0);
    auto const start = std::chrono::steady_clock::now();
    // With nobody connected the five seconds are only an upper limit: the stop returns at once and
    // logs no waiting line.
    s->stop(5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(log.sink->lines_with("requesting existing connection shutdown...").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("connections terminated").size(), 1u);
    EXPECT_TRUE(log.sink->lines_with("waiting up to").empty());
    EXPECT_EQ(log.sink->lines_with("acceptor shutdown: ").size(), 1u);
}

TEST_F(Server, StopWaitsOnlyAsLongAsClientsStay) {
    auto s = comm::tcp_server::create(2);
    s->start(recording_factory().get(), 0);
    // The port is read here, on the test's thread, because port() throws once the server has
    // stopped.
    std::thread leaver([port = s->port()] {
        client c(port);
        std::this_thread::sleep_for(1s);
    });
    // Lets the client be accepted before the stop. It leaves about 1 s after connecting, so the
    // stop should take some 0.8 s, well under both the 3 s bound and the 5 s limit.
    std::this_thread::sleep_for(200ms);
    auto const start = std::chrono::steady_clock::now();
    s->stop(5);
    auto const took = std::chrono::steady_clock::now() - start;
    leaver.join();
    EXPECT_LT(took, 3s);
    EXPECT_EQ(log.sink->lines_with("waiting up to 5 seconds").size(), 1u);
    EXPECT_TRUE(log.sink->lines_with("terminating remaining connections").empty());
}

TEST_F(Server, StopTerminatesSilentClients) {
    for (unsigned wait : {1u, 0u}) {
        SCOPED_TRACE(wait);
        // A fresh capture for each turn, so that the line counts below do not include the turn
        // before.
        captured_log local;
        auto s = comm::tcp_server::create(2);
        s->start(recording_factory().get(), 0);
        client c(s->port());
        std::this_thread::sleep_for(200ms);
        auto const start = std::chrono::steady_clock::now();
        s->stop(wait);
        auto const took = std::chrono::steady_clock::now() - start;
        // The client never leaves by itself, so the stop must use up the whole wait and then cut
        // the connection: between 1 and 2 s for a wait of 1, under 1 s for 0.
        EXPECT_GE(took, std::chrono::seconds(wait));
        EXPECT_LT(took, std::chrono::seconds(wait) + 1s);
        EXPECT_EQ(local.sink->lines_with("terminating remaining connections").size(), 1u);
        EXPECT_EQ(local.sink->lines_with("waiting up to").size(), wait ? 1u : 0u);
        auto [rest, eof] = c.read_to_end();
        EXPECT_TRUE(rest.empty());
    }
}

// The factory path: the first bytes choose the type, and a refusal or a failure closes the connection.
TEST_F(Server, FirstBytesOnTheFactoryPath) {
    struct row {
        char const* what;
        std::string bytes;
        int type; // 0: the factory is not called
        char const* line;
    };
    std::string const header_only = [] {
        std::string z(64, '\0');
        z_stream s{};
        deflateInit(&s, 1);
        s.next_out = reinterpret_cast<Bytef*>(z.data());
        s.avail_out = static_cast<uInt>(z.size());
        s.avail_in = 0;
        // With no input and no flush, deflate writes just the stream header. Of the 64 bytes 62
        // stay unused, so the resize below leaves 2.
        deflate(&s, Z_NO_FLUSH);
        z.resize(z.size() - s.avail_out);
        deflateEnd(&s);
        return z;
    }();
    // "G" gives type 1, an opening brace, space or tab type 2, and a line feed type 3; these reach
    // the factory, whose refusal is logged. The others are turned away before it. The two zlib
    // header bytes alone do not settle a type either.
    std::vector<row> const rows = {
        {"G", "GET / HTTP/1.1\r\n\r\n", 1, "failed to construct message_processor"},
        {"{", "{\"a\":1}", 2, "failed to construct message_processor"},
        {"space", " {}", 2, "failed to construct message_processor"},
        {"tab", "\t{}", 2, "failed to construct message_processor"},
        {"line feed", "\n\x0a\x01", 3, "failed to construct message_processor"},
        {"[", "[1]", 0, "failed to determine protocol"},
        {"0x80", "\x80", 0, "failed to determine protocol"},
        {"zlib header alone", header_only, 0, "failed to determine protocol"},
    };
    ASSERT_EQ(header_only, std::string("\x78\x01", 2));
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        captured_log local;
        recording_factory f;
        auto s = comm::tcp_server::create(2);
        s->start(f.get(), 0);
        client c(s->port());
        c.send(r.bytes);
        auto [rest, eof] = c.read_to_end();
        EXPECT_TRUE(rest.empty());
        // Polled, since the client may see the close before the line has been logged.
        EXPECT_TRUE(wait_until([&] { return !local.sink->lines_with(r.line).empty(); }))
            << "expected " << r.line;
        if (r.type) {
            // Stops the test when there is no call, because types[0] would then not exist.
            ASSERT_EQ(f.calls(), 1u);
            EXPECT_EQ(f.st->types[0], r.type);
        } else {
            EXPECT_EQ(f.calls(), 0u);
        }
        s->stop(0);
    }
}

// The stop interrupts the thread running a handler (the factory, asleep): the server's only thread, or the
// connection's own. That thread ends with the stop's completions still queued: the stopped connection's
// and the cancelled accept's. Those still run, so the connection and the server go (the fixture checks
// that none is left).
TEST_F(Server, StopInterruptingAHandlerStillReleasesItsConnections) {
    for (unsigned const connection_threads : {0u, 1u}) {
        SCOPED_TRACE(connection_threads == 0 ? "on the server's pool" : "on the connection's own pool");
        std::promise<void> entered;
        auto s = comm::tcp_server::create(1);
        s->start(
            [&](boost::shared_ptr<comm::connection> const&,
                comm::protocol::protocol_type) -> boost::shared_ptr<comm::message_processor> {
                entered.set_value();
                // Interruption points: the stop's interrupt ends the wait with boost::thread_interrupted.
                for (int i = 0; i < 3000; ++i) {
                    // std::this_thread::sleep_for does not react to a boost interrupt, so the loop
                    // asks for it between short sleeps. The 3000 turns of 10 ms bound it at about
                    // 30 s, after which the factory refuses instead of hanging.
                    boost::this_thread::interruption_point();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return {};
            },
            connection_threads);
        client c(s->port());
        c.send("{}");
        // The stop must find the factory already running; otherwise no handler would be
        // interrupted.
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        s->stop(0);
        s.reset();
        EXPECT_TRUE(wait_until([] { return applog::leak_detector<comm::connection>::refcount.count() == 0; }))
            << "live connections " << applog::leak_detector<comm::connection>::refcount.count();
    }
}

TEST_F(Server, FactoryThatThrowsOrRunsIntoAShutdown) {
    {
        recording_factory f;
        f.answer = []() -> boost::shared_ptr<comm::message_processor> {
            throw std::runtime_error("no sessions");
        };
        auto s = comm::tcp_server::create(2);
        s->start(f.get(), 0);
        client c(s->port());
        c.send("{}");
        c.read_to_end();
        EXPECT_TRUE(wait_until([&] {
            return !log.sink->lines_with("failed to construct message_processor: no sessions").empty();
        }));
        s->stop(0);
    }
    {
        // The connection is shut down while its factory runs: the new processor is dropped.
        std::promise<void> entered, release;
        // A shared future, because std::function needs a copyable lambda and a plain std::future
        // can only be moved.
        auto released = release.get_future().share();
        auto made = boost::make_shared<test_processor>();
        recording_factory f;
        f.answer = [&entered, released, made]() -> boost::shared_ptr<comm::message_processor> {
            entered.set_value();
            released.wait();
            return made;
        };
        auto s = comm::tcp_server::create(2);
        s->start(f.get(), 0);
        client c(s->port());
        c.send("{}");
        // The recorder stores the connection before it runs the answer, so after this wait
        // conns[0] exists.
        entered.get_future().wait();
        auto conn = f.st->conns[0].lock();
        ASSERT_TRUE(conn);
        // The factory is still blocked here and is released only after the join, so the test also
        // shows that stop() returns without waiting for it.
        std::thread stopper([conn] { conn->stop(); });
        stopper.join();
        release.set_value();
        EXPECT_TRUE(wait_until([&] {
            return !log.sink->lines_with("connection shutdown while constructing message_processor").empty();
        }));
        // Gives up the test's strong reference, so that it does not keep the connection alive
        // through the server's stop.
        conn.reset();
        s->stop(0);
    }
}

TEST_F(Server, SilentAndSurplusClientsAreClosed) {
    auto s = comm::tcp_server::create(2);
    comm::server::limits l;
    l.first_bytes_deadline = 300ms;
    l.max_connections = 2;
    // Set before the start, so that the first client already falls under the limits.
    s->set_limits(l);
    s->start(recording_factory().get(), 0);
    client a(s->port()), b(s->port());
    ASSERT_TRUE(wait_until([&] { return applog::leak_detector<comm::connection>::refcount.count() >= 2; }));
    // Gives the server time to settle with both clients, so that the next one is the third and
    // goes over the limit of 2.
    std::this_thread::sleep_for(50ms);
    client surplus(s->port());
    auto [r0, eof0] = surplus.read_to_end();
    EXPECT_EQ(log.sink->lines_with("too many connections (2)").size(), 1u);
    // The two silent clients are closed at their deadline.
    auto const start = std::chrono::steady_clock::now();
    auto [r1, eof1] = a.read_to_end();
    auto [r2, eof2] = b.read_to_end();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Two lines and not three: the surplus client was closed for the limit, not for its silence.
    EXPECT_EQ(log.sink->lines_with("no protocol chosen within 300 ms").size(), 2u);
    s->stop(0);
}

TEST_F(Server, ClientsOfTheLoopbackAreAccepted) {
    recording_factory f;
    auto s = comm::tcp_server::create(2);
    s->start(f.get(), 0);
    for (char const* from : {"127.0.0.1", "127.5.6.7"}) {
        boost::asio::io_context ios;
        tcp::socket sock(ios);
        sock.open(tcp::v4());
        sock.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
        sock.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), s->port()));
        boost::asio::write(sock, boost::asio::buffer(std::string("{}")));
        char c;
        boost::system::error_code ec;
        // Blocks until the server has refused and closed the connection, so the factory call is
        // counted before the check. The error code takes the expected end of stream.
        sock.read_some(boost::asio::buffer(&c, 1), ec);
    }
    EXPECT_EQ(f.calls(), 2u);
    s->stop(0);
}

// A child process with pipes on its standard input and output; its output lines are collected.
class child_process {
  public:
    explicit child_process(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // If the child kept the write end of its own input, it would not see the end of that input
        // when the parent closes its side.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        // The parent's copy of the write end must go, or the reader would never reach the end of
        // the output and wait() would hang in its join.
        close(out[1]);
        m_in = in[1];
        // Started in the constructor's body, when m_mutex and m_lines exist, although they are
        // declared after m_reader.
        m_reader = std::thread([this, fd = out[0]] {
            FILE* f = fdopen(fd, "r");
            char line[4096];
            while (fgets(line, sizeof line, f)) {
                // Taken after fgets returns, so a blocked read does not hold up line_with().
                std::lock_guard<std::mutex> g(m_mutex);
                m_lines.emplace_back(line);
            }
            fclose(f);
        });
    }
    ~child_process() {
        // Comes before the wait, since a child that serves until its input ends would otherwise
        // keep waitpid blocked.
        close_stdin();
        wait();
    }
    // Tells that the child was spawned and not yet waited for; a child that has exited by itself
    // still counts as running.
    bool running() const { return m_pid > 0; }
    // The first collected line that contains the text, or empty.
    std::string line_with(std::string const& part) const {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto const& l : m_lines)
            if (l.find(part) != std::string::npos) return l;
        return {};
    }
    void close_stdin() {
        if (m_in >= 0) close(m_in);
        // Marks it closed, so the destructor's second call cannot close a descriptor number that
        // has been reused since.
        m_in = -1;
    }
    int wait() {
        if (m_pid <= 0) return m_status;
        int st = 0;
        waitpid(m_pid, &st, 0);
        m_pid = 0;
        // After the join the output has been read to its end, so the collected lines are complete.
        // A later wait() returns the stored status, which is -1 for a child ended by a signal.
        if (m_reader.joinable()) m_reader.join();
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return m_status;
    }

  private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_status = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A moment of descriptor shortage must not close the port for good.
TEST_F(Server, AcceptsAgainAfterADescriptorShortage) {
    // The listener lowers its own limit once the sanitizers have started, and runs without the one check
    // that needs a descriptor of its own (tests/listener_main.cpp).
    child_process listener({VL_COMM_TEST_LISTENER, "6"});
    ASSERT_TRUE(listener.running());
    ASSERT_TRUE(wait_until([&] { return !listener.line_with("port ").empty(); }));
    // "port " is five characters long; from "port 40123\n" std::stoi reads 40123 and stops at the
    // line end.
    auto const port = static_cast<unsigned short>(std::stoi(listener.line_with("port ").substr(5)));
    {
        // Six descriptors to spare: the first clients take them, the rest wait in the backlog while
        // every accept fails.
        std::vector<std::unique_ptr<client>> clients;
        // Twelve are twice the spare descriptors. The connects still succeed because the system
        // completes them in the backlog, before any accept.
        for (int i = 0; i < 12; ++i)
            clients.push_back(std::make_unique<client>(port));
        client probe(port);
        probe.send("{}");
        std::this_thread::sleep_for(1s);
        // The twelve send nothing, so a factory line could come only from the probe, which queued
        // behind them.
        EXPECT_TRUE(listener.line_with("factory").empty()) << "a client beyond the limit was served";
        clients.clear();
        // The clients have gone; the listener accepts (and closes) the waiting ones, then the probe.
        EXPECT_TRUE(wait_until([&] { return !listener.line_with("factory 2").empty(); }))
            << "not accepted again";
    }
    // A new client after the recovery shows that accepting goes on beyond the old backlog. Its
    // line feed is type 3, which tells its line from the probe's 2.
    client fresh(port);
    fresh.send("\n");
    EXPECT_TRUE(wait_until([&] { return !listener.line_with("factory 3").empty(); })) << "not accepted again";
    listener.close_stdin();
    EXPECT_EQ(listener.wait(), 0);
}

} // namespace

} // namespace server_test_cases
