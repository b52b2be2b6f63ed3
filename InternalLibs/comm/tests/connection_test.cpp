/*
 * Exercises connections over real sockets: how a session starts, carries data and ends, and which
 * shutdown reason each ending leaves behind. The server-side tests mostly follow one path: a
 * harness listens, a plain client sends an opening byte, and the test takes the accepted
 * connection and its protocol from the harness. The client-side tests build their own service_pool
 * and connection and aim them at a harness, a closed port or an unresolvable name. Network work
 * goes on beside the test thread, so results are mostly polled with wait_until, and captured log
 * lines show what happened inside.
 */
#include "comm_test_support.hpp"
#include "netns_support.hpp"

#include "applog/assert.hpp"
#include "comm/ssl.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

// Passed to posix_spawnp below, so the child starts with this process's environment.
extern char** environ;

namespace {

using namespace comm_test;
using reason = comm::connection::SHUTDOWN_REASON;

// Every test ends with no connection alive.
class Connection : public ::testing::Test {
  protected:
    // Runs once the test body's locals are destroyed, while the fixture's log still exists. The
    // count is polled because the last reference to a connection may be dropped on another thread
    // a little after the body has returned.
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return applog::leak_detector<comm::connection>::refcount.count() == 0; }))
            << "live connections: " << applog::leak_detector<comm::connection>::refcount.count();
    }
    // Collects log lines for the whole test. Tests that go through several attempts and count
    // lines for each of them open a second captured_log, so that one attempt's lines don't mix
    // with another's.
    captured_log log;
};

// Compresses the text with a single deflate call at level 1, so the buffer of text.size() + 64
// bytes must hold the whole result; that is ample for the short text used here. The length comes
// from the room left over: 7 bytes of text give a 71-byte buffer, and if 56 bytes stay free, 15
// are returned. Z_FINISH as flush writes the end of the stream as well.
std::string deflate_whole(std::string const& text, int flush) {
    z_stream s{};
    deflateInit(&s, 1);
    std::string out(text.size() + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, flush);
    out.resize(out.size() - s.avail_out);
    deflateEnd(&s);
    return out;
}

// Serial numbers run on through the whole process, so zero can only be checked in a process that
// has made no connection yet.
TEST_F(Connection, FirstConnectionOfAProcessIsNumberedZero) {
    // The threadsafe style starts the binary afresh for the death test instead of just forking, so
    // the child doesn't inherit a counter that earlier tests have moved on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, 0 only if both names and the serial number match.
    // std::_Exit leaves at once, without running destructors or the fixture's teardown.
    EXPECT_EXIT(
        {
            comm::service_pool pool(0, "SERIAL");
            auto a = comm::tcp_connection::create(pool);
            auto b = comm::tcp_connection::create(pool);
            bool ok = a->name() == "TCP[0] " && a->serial_number() == 0 && b->name() == "TCP[1] ";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Back in the parent the number depends on which tests ran before, so only the agreement
    // between name and number is checked.
    comm::service_pool pool(0, "SERIAL");
    auto c = comm::tcp_connection::create(pool);
    EXPECT_EQ(c->name(), "TCP[" + std::to_string(c->serial_number()) + "] ");
}

// How a session ended, over real sockets.
TEST_F(Connection, ReasonsOfShutdown) {
    // One way to end a session: act receives the client, the server's connection and its protocol
    // once the session is up, and expected is the reason the connection must then report.
    struct row {
        char const* what;
        std::function<void(client&, comm::tcp_connection&, test_protocol&)> act;
        reason expected;
    };
    std::vector<row> const rows = {
        {"peer closes", [](client& c, comm::tcp_connection&, test_protocol&) { c.close(); },
         reason::REMOTE_REQUEST},
        {"peer resets", [](client& c, comm::tcp_connection&, test_protocol&) { c.reset(); }, reason::UNKNOWN},
        {"peer resets after a ping",
         [](client& c, comm::tcp_connection&, test_protocol& p) {
             p.ping(true);
             // Reading the four bytes holds the reset back until the ping has reached the client.
             c.read(4);
             c.reset();
         },
         reason::PING_FAILED},
        {"peer sends after the ping, then resets",
         [](client& c, comm::tcp_connection&, test_protocol& p) {
             p.ping(true);
             c.read(4);
             c.send("x");
             // The opening "{" was the first chunk and "x" is the second. Without this wait the
             // reset could overtake "x", and the case would turn into the one above. Once bytes
             // have come in after the ping, a reset no longer counts as a failed ping.
             ASSERT_TRUE(wait_until([&] { return p.chunks() == 2; }));
             c.reset();
         },
         reason::UNKNOWN},
        {"local stop", [](client&, comm::tcp_connection& conn, test_protocol&) { conn.stop(); },
         reason::LOCAL_REQUEST},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        // A new harness for each row, so index 0 below is this row's connection and protocol.
        harness h(test_protocol::mode::record);
        client c(h.port());
        c.send("{");
        ASSERT_TRUE(h.wait_for_connections(1));
        auto conn = h.connections()[0];
        auto proto = h.protocols()[0];
        // The protocol has the opening byte, so the session is under way before act ends it;
        // otherwise the row could test an ending during the handshake.
        ASSERT_TRUE(wait_until([&] { return proto->chunks() == 1; }));
        r.act(c, *conn, *proto);
        // The reason is read only after the protocol has been told of the shutdown, when it is
        // already settled.
        ASSERT_TRUE(wait_until([&] { return proto->proc().shutdowns == 1; }));
        EXPECT_EQ(conn->shutdown_reason(), r.expected)
            << "expected " << comm::connection::reason_name(r.expected) << ", got "
            << comm::connection::reason_name(conn->shutdown_reason());
    }
}

TEST_F(Connection, SecondShutdownKeepsTheFirstReasonAndTellsTheProtocolOnce) {
    harness h(test_protocol::mode::record);
    client c(h.port());
    c.send("{");
    ASSERT_TRUE(h.wait_for_connections(1));
    auto conn = h.connections()[0];
    auto proto = h.protocols()[0];
    c.close();
    // The remote close has to be recorded before the local stops. Without this wait a stop could
    // come first and leave LOCAL_REQUEST as the reason.
    ASSERT_TRUE(wait_until([&] { return proto->proc().shutdowns == 1; }));
    conn->stop();
    conn->stop();
    EXPECT_EQ(conn->shutdown_reason(), reason::REMOTE_REQUEST);
    EXPECT_EQ(proto->proc().shutdowns, 1);
    EXPECT_EQ(proto->proc().established, 1);
}

// A connection that never connected reports CONNECT_FAILED, and a local stop doesn't turn that
// into LOCAL_REQUEST. After the stop wait_established returns false instead of blocking, and both
// kinds of write are refused.
TEST_F(Connection, ShutdownBeforeTheHandshakeKeepsConnectFailed) {
    comm::service_pool pool(1, "CLIENT");
    auto conn = comm::tcp_connection::create(pool);
    conn->stop();
    EXPECT_EQ(conn->shutdown_reason(), reason::CONNECT_FAILED);
    EXPECT_FALSE(conn->wait_established());
    EXPECT_FALSE(conn->queue_write(one_batch_writer("x")));
    EXPECT_FALSE(conn->write_shutdown());
    pool.join();
}

// Runs this binary again, with one test selected, inside a private network namespace: a name lookup
// there reaches no name server, so no query ever leaves the machine. Returns the child's wait status,
// or -1 when it could not be started.
int run_in_private_network(char const* test_name) {
    // The link is resolved here because /proc/self/exe names whichever program reads it; passed on
    // as it stands, it would mean unshare or env.
    std::string const self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string const filter = std::string("--gtest_filter=") + test_name;
    // The child runs the one case whatever shard of the binary this run is.
    std::vector<char const*> argv = {"unshare",
                                     "-n",
                                     "env",
                                     "-u",
                                     "GTEST_TOTAL_SHARDS",
                                     "-u",
                                     "GTEST_SHARD_INDEX",
                                     "VL_IN_PRIVATE_NETWORK=1",
                                     self.c_str(),
                                     filter.c_str(),
                                     nullptr};
    pid_t pid = -1;
    // The argv entries point into self and filter, which outlive the child. Only a failure to
    // start unshare gives -1 here; if unshare starts and then fails, that shows in the wait
    // status.
    if (posix_spawnp(&pid, "unshare", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0)
        return -1;
    int status = 0;
    // Blocks until the child ends. The raw wait status is returned, so callers must decode it: on
    // Linux an exit code of 1 arrives as 256.
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

TEST_F(Connection, UnresolvableNameEndsWithAResolverLine) {
    // The body runs in two processes. The outer one lacks the variable, so it starts the child and
    // judges its exit code; the child has it set and goes on to the lookup. Without this test the
    // child would start another child, and so on.
    if (!std::getenv("VL_IN_PRIVATE_NETWORK")) {
        if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
        int status = run_in_private_network("Connection.UnresolvableNameEndsWithAResolverLine");
        // Separates a child that never started or was killed by a signal from one that ran and
        // failed its checks, which the next line reports.
        ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << "the test did not run in its own network namespace";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the lookup in a private network namespace failed its checks";
        return;
    }
    comm::service_pool pool(1, "CLIENT");
    auto conn = comm::tcp_connection::create(pool);
    auto proto = test_protocol::attach(conn, test_protocol::mode::record);
    // The top-level domain "invalid" is reserved and never delegated, so the name can't come to
    // exist.
    conn->resolve_with_protocol(proto, {"nosuch.invalid", "80"});
    EXPECT_FALSE(conn->wait_established());
    EXPECT_EQ(conn->shutdown_reason(), reason::CONNECT_FAILED);
    EXPECT_EQ(log.sink->lines_with("resolver: ").size(), 1u);
    // The protocol hears of the shutdown just after the waiters are woken.
    EXPECT_TRUE(wait_until([&] { return proto->proc().shutdowns == 1; }));
    proto.reset();
    conn.reset();
    pool.join();
}

TEST_F(Connection, RefusedConnectLogsOnceAndConnectBlockingThrows) {
    unsigned short port;
    {
        // Port 0 lets the system pick a free port. The acceptor closes at the end of this block,
        // which leaves a port number with no listener behind it, so connecting there is refused.
        boost::asio::io_context ios;
        tcp::acceptor a(ios, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        port = a.local_endpoint().port();
    }
    comm::service_pool pool(1, "CLIENT");
    auto conn = comm::tcp_connection::create(pool);
    auto proto = test_protocol::attach(conn, test_protocol::mode::record);
    conn->resolve_with_protocol(proto, {"127.0.0.1", std::to_string(port)});
    EXPECT_FALSE(conn->wait_established());
    EXPECT_EQ(log.sink->lines_with("connect: ").size(), 1u);

    // The blocking call reports the same refusal by throwing instead of through wait_established.
    // It gets its own connection, as the first one has already failed.
    auto blocking = comm::tcp_connection::create(pool);
    EXPECT_THROW(blocking->connect_blocking(test_protocol::attach(blocking, test_protocol::mode::record),
                                            {"127.0.0.1", std::to_string(port)}),
                 boost::system::system_error);
    proto.reset();
    conn.reset();
    blocking.reset();
    pool.join();
}

// A name with two addresses (tools/netns/run.sh hosts): when the first refuses, the second is tried on a
// fresh socket and the connection comes up there, with no failure logged; when both refuse, only the
// last failure is logged.
TEST_F(Connection, ANameWithTwoAddressesTriesTheSecondAfterTheFirstRefuses) {
    COMM_TEST_IN_NETNS("hosts");
    std::vector<boost::asio::ip::address> addresses;
    {
        // The order the connection's own resolution gives (the system sorts the hosts file's lines).
        boost::asio::io_context ios;
        tcp::resolver resolver(ios);
        // Only the addresses are kept; the service "1" is there just to fill in a port.
        for (auto const& e : resolver.resolve("two.test", "1", tcp::resolver::flags()))
            addresses.push_back(e.endpoint().address());
    }
    ASSERT_EQ(addresses.size(), 2u) << "two.test does not resolve to two addresses";
    // The connection logs a line for each address it tries, so counting these two lines shows
    // which addresses were tried and how often.
    std::string const first = "connecting to " + addresses[0].to_string();
    std::string const second = "connecting to " + addresses[1].to_string();
    comm::service_pool pool(1, "CLIENT");
    {
        // The second address listens; the first refuses at the same port.
        harness h(test_protocol::mode::record, 2, tcp::endpoint(addresses[1], 0));
        std::string const port = std::to_string(h.port());
        // Opened for this attempt alone, since the check for no "connect: " lines must see nothing
        // from elsewhere.
        captured_log attempt;
        auto conn = comm::tcp_connection::create(pool);
        auto proto = test_protocol::attach(conn, test_protocol::mode::record);
        conn->resolve_with_protocol(proto, {"two.test", port});
        EXPECT_TRUE(conn->wait_established());
        EXPECT_EQ(conn->remote_endpoint().address(), addresses[1]);
        EXPECT_EQ(attempt.sink->lines_with(first).size(), 1u);
        EXPECT_EQ(attempt.sink->lines_with(second).size(), 1u);
        EXPECT_TRUE(attempt.sink->lines_with("connect: ").empty()) << "a failure that a later address mended";

        // connect_blocking has to move on to the second address as well. With the connection
        // above, that makes the two that the harness waits for.
        auto blocking = comm::tcp_connection::create(pool);
        blocking->connect_blocking(test_protocol::attach(blocking, test_protocol::mode::record),
                                   {"two.test", port});
        EXPECT_EQ(blocking->remote_endpoint().address(), addresses[1]);
        EXPECT_TRUE(h.wait_for_connections(2));
        conn->stop();
        blocking->stop();
        h.stop();
    }
    {
        unsigned short port;
        {
            boost::asio::io_context ios;
            // A port bound on the wildcard address is free on all local IPv4 addresses, so once
            // this acceptor closes, neither attempt should meet a listener.
            tcp::acceptor a(ios, tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
            port = a.local_endpoint().port();
        }
        captured_log attempt;
        auto conn = comm::tcp_connection::create(pool);
        auto proto = test_protocol::attach(conn, test_protocol::mode::record);
        conn->resolve_with_protocol(proto, {"two.test", std::to_string(port)});
        EXPECT_FALSE(conn->wait_established());
        EXPECT_EQ(attempt.sink->lines_with(first).size(), 1u);
        EXPECT_EQ(attempt.sink->lines_with(second).size(), 1u);
        // Both addresses were tried and refused, yet one line is expected: the first refusal stays
        // out of the log, and only the one that ends the attempt is written.
        auto const failures = attempt.sink->lines_with("connect: ");
        ASSERT_EQ(failures.size(), 1u) << "expected only the last failure logged";
        EXPECT_NE(failures[0].find("connect: Connection refused"), std::string::npos) << failures[0];
    }
    pool.join();
}

TEST_F(Connection, ConnectBlockingEstablishesAClientStream) {
    harness h(test_protocol::mode::record);
    comm::service_pool pool(2, "CLIENT");
    auto conn = comm::tcp_connection::create(pool);
    auto proto = test_protocol::attach(conn, test_protocol::mode::record);
    conn->connect_blocking(proto, {"127.0.0.1", std::to_string(h.port())});
    // No wait is needed here: when connect_blocking returns without throwing, the connection is
    // already active.
    EXPECT_EQ(conn->shutdown_reason(), reason::ACTIVE);
    // Polled, so that the test doesn't depend on the protocol hearing of the connection before
    // connect_blocking returns.
    EXPECT_TRUE(wait_until([&] { return proto->proc().established == 1; }));
    EXPECT_TRUE(conn->queue_write(one_batch_writer("{hello}")));
    ASSERT_TRUE(h.wait_for_connections(1));
    EXPECT_TRUE(wait_until([&] { return h.protocols()[0]->received() == "{hello}"; }));
    EXPECT_TRUE(conn->is_local());
    conn->stop();
    proto.reset();
    conn.reset();
    h.stop();
    pool.join();
}

// Which peers count as this machine, checked through real sockets.
TEST_F(Connection, IsLocalFollowsThePeerAddress) {
    // A null bind_client leaves the choice of source address to the system. v6_only matters only
    // for IPv6 listeners: when false, the socket takes IPv4 peers too and shows them as mapped
    // IPv6 addresses.
    struct row {
        char const* listen;
        bool v6_only;
        char const* bind_client;
        char const* connect_to;
        bool expected;
    };
    std::vector<row> const rows = {
        {"127.0.0.1", false, nullptr, "127.0.0.1", true},
        {"127.0.0.1", false, "127.5.6.7", "127.0.0.1", true},
        {"::1", true, nullptr, "::1", true},
        {"::", false, nullptr, "127.0.0.1", false}, // seen as ::ffff:127.0.0.1
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(std::string(r.listen) + " <- " + (r.bind_client ? r.bind_client : r.connect_to));
        boost::asio::io_context ios;
        auto const listen_address = boost::asio::ip::make_address(r.listen);
        tcp::acceptor acceptor(ios);
        tcp::endpoint const where(listen_address, 0);
        // Opened, configured and bound in separate steps because v6_only has to be set before
        // bind; an acceptor built straight from the endpoint would already be bound.
        acceptor.open(where.protocol());
        if (listen_address.is_v6()) acceptor.set_option(boost::asio::ip::v6_only(r.v6_only));
        acceptor.bind(where);
        acceptor.listen();
        comm::service_pool pool(1, "LOCAL");
        auto conn = comm::tcp_connection::create(pool);
        tcp::socket peer(ios);
        auto const target = boost::asio::ip::make_address(r.connect_to);
        peer.open(target.is_v4() ? tcp::v4() : tcp::v6());
        if (r.bind_client) peer.bind(tcp::endpoint(boost::asio::ip::make_address(r.bind_client), 0));
        // The kernel completes the handshake for a listening socket by itself, so this returns
        // before accept is called and one thread can play both sides.
        peer.connect(tcp::endpoint(target, acceptor.local_endpoint().port()));
        // Accepts straight into the connection's own socket. No protocol is attached and no
        // session started, so is_local is judged from the socket's endpoints alone.
        acceptor.accept(conn->socket());
        EXPECT_EQ(conn->is_local(), r.expected) << "peer " << conn->remote_endpoint().address().to_string();
        conn->stop();
        conn.reset();
        pool.join();
    }
}

// The socket was never connected, so it has no peer address. is_local answers false and logs the
// failure once, and remote_endpoint gives an endpoint with port 0 instead of throwing.
TEST_F(Connection, IsLocalIsFalseWhenTheEndpointsCannotBeRead) {
    comm::service_pool pool(1, "LOCAL");
    auto conn = comm::tcp_connection::create(pool);
    EXPECT_FALSE(conn->is_local());
    EXPECT_EQ(log.sink->lines_with("failed to get remote endpoint: ").size(), 1u);
    EXPECT_EQ(conn->remote_endpoint().port(), 0);
    conn.reset();
    pool.join();
}

TEST_F(Connection, PlainFirstBytesKeepTheStreamPlain) {
    // The first bytes decide whether a stream is compressed. These openings, one of them a single
    // character, must all be taken as plain and echoed unchanged.
    for (std::string const first : {"{", "GET ", "x"}) {
        SCOPED_TRACE(first);
        harness h(test_protocol::mode::echo);
        client c(h.port());
        c.send(first);
        ASSERT_TRUE(h.wait_for_connections(1));
        auto conn = h.connections()[0];
        EXPECT_EQ(c.read(first.size()), first);
        EXPECT_FALSE(conn->using_compression());
        // The decision is final: although the stream is plain, turning compression on later is
        // refused with the same error as a second start.
        try {
            conn->start_compression();
            ADD_FAILURE() << "start_compression did not throw";
        } catch (std::logic_error const& e) {
            EXPECT_STREQ(e.what(), "compression already started");
        }
        // These two bytes are a zlib header. After a plain opening they are ordinary data and come
        // back as they were sent.
        c.send("\x78\x01");
        EXPECT_EQ(c.read(2), "\x78\x01");
    }
}

// Bad compressed input ends the connection with a line that says why.
TEST_F(Connection, BadCompressedInputClosesTheConnection) {
    // The line member is the log text that must explain why the connection was closed.
    struct row {
        char const* what;
        std::string bytes;
        char const* line;
    };
    // The first row has a valid zlib header, but the low three bits of 0xff then announce a final
    // block of type 3, which deflate reserves as an error. The second is a complete, correct
    // stream; the fault is that it ends, while a connection expects its stream to stay open.
    std::vector<row> const rows = {
        {"garbage after the header", std::string("\x78\x01", 2) + "\xff\xff\xff\xff garbage",
         "failed to inflate: "},
        {"a stream that ends", deflate_whole("{\"a\":1}", Z_FINISH), "premature deflate stream end"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        captured_log local;
        harness h(test_protocol::mode::echo);
        client c(h.port());
        c.send(r.bytes);
        // Serves only to wait for the server to close; what was read and how the reading ended are
        // not checked.
        auto [rest, eof] = c.read_to_end();
        ASSERT_TRUE(h.wait_for_connections(1));
        auto conn = h.connections()[0];
        EXPECT_TRUE(wait_until([&] { return !local.sink->lines_with(r.line).empty(); })) << r.line;
        EXPECT_EQ(conn->shutdown_reason(), reason::UNKNOWN);
        // Nothing reaches the protocol in either row, not even the text that the second row's
        // stream holds.
        EXPECT_TRUE(h.protocols()[0]->received().empty());
    }
}

TEST_F(Connection, WritesBeforeEstablishmentAreRefused) {
    comm::service_pool pool(1, "CLIENT");
    auto conn = comm::tcp_connection::create(pool);
    EXPECT_FALSE(conn->queue_write(one_batch_writer("x")));
    EXPECT_EQ(conn->shutdown_reason(), reason::CONNECT_FAILED);
    EXPECT_FALSE(conn->write_shutdown());
    // Two calls have been refused by now, but the reason is logged once.
    EXPECT_EQ(log.sink->lines_with("reason: CONNECT_FAILED").size(), 1u);
    conn.reset();
    pool.join();
}

TEST_F(Connection, QueuedShutdownWritesEverythingBeforeIt) {
    harness h(test_protocol::mode::record);
    client c(h.port());
    c.send("{");
    ASSERT_TRUE(h.wait_for_connections(1));
    auto conn = h.connections()[0];
    ASSERT_TRUE(wait_until([&] { return h.protocols()[0]->chunks() == 1; }));
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        // Message i carries i * 1000 filler letters, from none up to 19000, with a different
        // letter each time, so a lost, cut or reordered message changes the result. All twenty
        // come to 190190 bytes.
        std::string m =
            "message " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 1000, 'a' + i % 26);
        expected += m;
        ASSERT_TRUE(conn->queue_write(one_batch_writer(m)));
    }
    // Queues the shutdown behind the messages. From here on new writes are refused, even while
    // earlier ones may still be going out.
    ASSERT_TRUE(conn->write_shutdown());
    EXPECT_FALSE(conn->queue_write(one_batch_writer("late")));
    auto [got, eof] = c.read_to_end();
    EXPECT_TRUE(eof);
    EXPECT_EQ(got.size(), expected.size());
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print both long strings.
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(wait_until([&] { return conn->shutdown_reason() == reason::LOCAL_REQUEST; }));
    EXPECT_EQ(log.sink->lines_with("queued shutdown").size(), 1u);
    EXPECT_FALSE(conn->queue_write(one_batch_writer("later")));
}

TEST_F(Connection, WriterBatchesGoOutInOrder) {
    harness h(test_protocol::mode::record);
    client c(h.port());
    c.send("{");
    ASSERT_TRUE(h.wait_for_connections(1));
    auto conn = h.connections()[0];
    // Built from an empty string, so it is a zero-length buffer; a default-constructed binary is
    // treated differently, as WriterContractIsChecked shows.
    stdx::binary const empty(std::string{});
    // Three batches, with zero-length buffers between others; then an empty first batch (nothing
    // written) and a batch of zero-length buffers only (ends the message on a plain stream).
    ASSERT_TRUE(conn->queue_write(batches_writer({{stdx::binary(std::string("one ")), empty},
                                                  {empty, stdx::binary(std::string("two ")), empty},
                                                  {stdx::binary(std::string("three"))}})));
    ASSERT_TRUE(conn->queue_write([](comm::write_sink sink) { sink({}); }));
    ASSERT_TRUE(conn->queue_write([empty](comm::write_sink sink) { sink({empty, empty}); }));
    ASSERT_TRUE(conn->queue_write(one_batch_writer("|end")));
    // 4 bytes of "one ", 4 of "two ", 5 of "three" and 4 of "|end" make 17.
    EXPECT_EQ(c.read(17), "one two three|end");
    // The client can have the bytes before the connection has counted them, hence the poll.
    EXPECT_TRUE(wait_until([&] { return conn->counters().raw_out == 17; }));
    auto const n = conn->counters();
    // One for each queued writer, including the two that wrote no bytes. The stream is plain, so
    // the cooked and raw counts agree.
    EXPECT_EQ(n.messages_out, 4u);
    EXPECT_EQ(n.cooked_out, 17u);
    EXPECT_EQ(n.raw_out, 17u);
}

TEST_F(Connection, WriterContractIsChecked) {
    harness h(test_protocol::mode::record);
    client c(h.port());
    c.send("{");
    ASSERT_TRUE(h.wait_for_connections(1));
    auto conn = h.connections()[0];
    // Carries the result out of the writer, wherever it runs. The test blocks on the future below,
    // so the promise is still alive when the writer sets it.
    std::promise<std::string> caught;
    ASSERT_TRUE(conn->queue_write([&caught](comm::write_sink sink) {
        try {
            // A default-constructed binary may stand only at the end of a batch. Here "b" follows
            // it, so the check that it is the last buffer fails. The exception is caught inside
            // the writer and doesn't travel on into the connection.
            sink({stdx::binary(std::string("a")), stdx::binary(), stdx::binary(std::string("b"))});
            caught.set_value("no assertion");
        } catch (applog::assertion_failure const& e) {
            caught.set_value(e.what());
        }
    }));
    EXPECT_NE(caught.get_future().get().find("++it == write_buffers.end()"), std::string::npos);
}

// Stops reading while the protocol's strand holds more than the high-water mark undecoded.
TEST_F(Connection, ReadingPausesWhileTheProtocolLagsBehind) {
    harness h(test_protocol::mode::record);
    std::promise<void> release;
    // Shared, because the callback waits on it again for each chunk; after the release those waits
    // return at once.
    std::shared_future<void> released = release.get_future().share();
    client c(h.port());
    c.send("{");
    ASSERT_TRUE(h.wait_for_connections(1));
    auto conn = h.connections()[0];
    auto proto = h.protocols()[0];
    ASSERT_TRUE(wait_until([&] { return proto->chunks() == 1; }));
    // Set only after the opening byte has been recorded. From the next chunk on, the protocol's
    // strand is stuck here until the release.
    proto->on_chunk = [released](std::string const&) { released.wait(); };

    // 8 MiB beyond the mark, so reading has to pause with data still unread.
    std::size_t const total = comm::connection::undecoded_high_water + 8 * 1024 * 1024;
    // Sent from its own thread because the send can block once the sockets' buffers are full,
    // which would keep the test from ever reaching the release.
    std::thread sender([&] { c.send(std::string(total, ' ')); });
    // Reading stops once the strand holds the mark; the rest waits in the sockets' buffers.
    std::uint32_t last = 0;
    wait_until(
        [&] {
            // Steady means that two samples about 100 ms apart agree and are past the mark;
            // without the second condition a slow start would pass for a pause.
            auto now = conn->counters().raw_in;
            bool steady = now == last && now > comm::connection::undecoded_high_water;
            last = now;
            std::this_thread::sleep_for(100ms);
            return steady;
        },
        60s);
    // The 1 is the opening "{", counted in raw_in though already handled. Reading may overshoot
    // the mark by up to two reads before it stops.
    EXPECT_LE(conn->counters().raw_in,
              comm::connection::undecoded_high_water + 1 + 2 * comm::connection::read_size);
    EXPECT_GT(conn->counters().raw_in, comm::connection::undecoded_high_water);
    release.set_value();
    EXPECT_TRUE(wait_until([&] { return conn->counters().raw_in == total + 1; }, 60s));
    // Joined only after the release, since until then the sender may be blocked.
    sender.join();
    EXPECT_TRUE(wait_until([&] { return proto->received_size() == total + 1; }, 60s));
}

TEST_F(Connection, ClearingTheIdlePeriodCancelsTheTimer) {
    harness h(test_protocol::mode::record);
    client c(h.port());
    c.send("{");
    ASSERT_TRUE(h.wait_for_connections(1));
    auto conn = h.connections()[0];
    conn->set_idle_timeout(1u);
    conn->set_idle_timeout(boost::none);
    // Waits for the timer's own log line, then sleeps 1.5 s, longer than the cleared 1 s period,
    // so an expiry that still took effect would have shown by now.
    EXPECT_TRUE(wait_until([&] { return !log.sink->lines_with("connection: (timer) ").empty(); }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(conn->shutdown_reason(), reason::ACTIVE);
    EXPECT_TRUE(log.sink->lines_with("idle timeout").empty());
}

TEST_F(Connection, IdleTimerReArmsForWhatIsLeftOfThePeriod) {
    harness h(test_protocol::mode::record);
    // The first byte goes out at about 0 s and the second at 1.2 s. When the timer expires at 2 s,
    // only 0.8 s have been idle, so it is set again for the remaining 1.2 s and the close comes at
    // about 3.2 s. The bounds below leave slack on both sides.
    h.set_idle_timeout(2u);
    client c(h.port());
    auto const start = std::chrono::steady_clock::now();
    c.send("{");
    ASSERT_TRUE(h.wait_for_connections(1));
    auto conn = h.connections()[0];
    std::this_thread::sleep_for(1200ms);
    c.send(" ");
    auto [rest, eof] = c.read_to_end();
    auto const elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(eof);
    // Closed two seconds after the last byte (at 1.2 s), not at the first expiry (2 s).
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, 6s);
    // A close for idleness counts as the local side's decision.
    EXPECT_EQ(conn->shutdown_reason(), reason::LOCAL_REQUEST);
    EXPECT_EQ(log.sink->lines_with("idle timeout").size(), 1u);
}

} // namespace
