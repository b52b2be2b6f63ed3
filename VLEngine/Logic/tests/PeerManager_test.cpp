// The peer manager and peer connections without the relay stand-in: the endpoint options, the "not
// running" state, the rebuild rules of the TLS contexts (certificates made by the openssl CLI through
// tools/testca), the expiry and cleanup schedule with an injected clock, empty handles, and - inside a
// network namespace of tools/netns - that one caller waiting for an unreachable engine holds up nobody
// else, and the waits of get_connection against a loopback relay that answers "connect" when told.

#include "account_test_support.hpp"
#include "netns_support.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/UserConfig.hpp"
#include "Logic/PeerManager.hpp"
#include "comm/exception.hpp"
#include "comm/server.hpp"
#include "comm/ssl.hpp"
#include "comm/ssl_connection.hpp"
#include "dba/transaction.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/make_shared.hpp>

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace peer_manager_test_cases {

namespace {

using namespace std::chrono_literals;
namespace keys = Data::User::ConfigKeys;
using clock_type = std::chrono::system_clock;

struct peer_fixture {
    clock_type::time_point now = clock_type::time_point(std::chrono::seconds(1'800'000'000));
    std::mutex mutex;

    Logic::PeerManager::settings settings(std::string host = "127.0.0.1", std::string port = "1") {
        Logic::PeerManager::settings s;
        s.default_host = std::move(host);
        s.default_port = std::move(port);
        s.periods.clock = [this] {
            std::lock_guard<std::mutex> g(mutex);
            return now;
        };
        return s;
    }
    void advance(clock_type::duration d) {
        std::lock_guard<std::mutex> g(mutex);
        now += d;
    }
};

// The test authority, two engine certificates with their keys in the stored forms, and the authority's
// root as PEM (the relay root of the tests).
struct certificates {
    session_test::temp_folder dir;
    std::string d = dir.path().string();
    std::string root;
    certificates() {
        std::string const testca = std::string(VL_SOURCE_DIR) + "/tools/testca/testca.sh";
        for (std::vector<std::string> args : {std::vector<std::string>{"authorities", d},
                                              std::vector<std::string>{"engine", d, "p1", "acct", "a@x.test", "ann"},
                                              std::vector<std::string>{"engine", d, "p2", "acct", "a@x.test", "ann"}}) {
            args.insert(args.begin(), {"/bin/sh", testca});
            auto const [status, out] = session_test::run_program(args);
            EXPECT_EQ(status, 0) << out;
        }
        root = account_test::read_text(d + "/ca.pem");
    }
    json::value cert(std::string const& name) const {
        return json::value(comm::ssl::write_x509(comm::ssl::read_x509_pem(account_test::read_text(d + "/" + name + ".pem"))));
    }
    json::value key(std::string const& name) const {
        std::string text = account_test::read_text(d + "/" + name + ".rsakey");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return json::value(json::string(text));
    }
    json::value issuer() const { return cert("ca"); }
};

void store_issuer(json::value const& issuer) {
    auto const udb = Data::UserDB::get();
    dba::unique_transaction t(*udb);
    Data::User::Config(*udb).setValue(keys::remote_issuer_certificate, issuer);
    t.commit();
}

} // namespace

TEST(PeerManager, EndpointFromTheOptions) {
    struct row {
        char const* name;
        std::optional<std::string> proxy;
        bool test;
        char const* host;
        char const* port;
        bool default_relay;
    };
    row const rows[] = {
        {"built-in", std::nullopt, false, "relay.example", "443", true},
        {"host and port", std::string("localhost:9000"), false, "localhost", "9000", false},
        {"several colons split at the last", std::string("a:b:7"), false, "a:b", "7", false},
        {"no colon keeps the port", std::string("other"), false, "other", "443", false},
        {"proxy-test alone", std::nullopt, true, "relay.example", "8116", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        peer_fixture f;
        auto s = f.settings("relay.example", "443");
        s.proxy = r.proxy;
        s.proxy_test = r.test;
        auto m = Logic::PeerManager::construct(s);
        EXPECT_EQ(m->endpoint(), std::make_pair(std::string(r.host), std::string(r.port)));
        EXPECT_EQ(m->default_relay(), r.default_relay);
        m->shutdown();
    }
}

TEST(PeerManager, NotRunningBeforeACertificateAndAfterStop) {
    account_test::captured_log log;
    account_test::user_db db;
    certificates c;
    peer_fixture f;
    auto s = f.settings();
    s.default_root = c.root;
    auto m = Logic::PeerManager::construct(s);
    EXPECT_FALSE(m->get_handle(std::string(40, 'a')));
    EXPECT_FALSE(m->get_connection(std::string(40, 'a')));
    EXPECT_EQ(log.sink->count("PeerManager not running"), 2u);
    // null values and unparsable ones install nothing
    m->set_certificate(json::value(), c.key("p1"));
    m->set_certificate(json::value(json::string("bm90IGEgY2VydA==")), c.key("p1"));
    EXPECT_FALSE(m->proxy_context());
    m->set_certificate(c.cert("p1"), c.key("p1"));
    EXPECT_TRUE(m->proxy_context());
    m->shutdown();
    EXPECT_FALSE(m->get_handle(std::string(40, 'a')));
    EXPECT_EQ(log.sink->count("PeerManager not running"), 3u);
    EXPECT_TRUE(log.sink->count("PeerManager::stop() done."));
}

TEST(PeerManager, ContextRebuildRules) {
    account_test::captured_log log;
    account_test::user_db db;
    certificates c;
    peer_fixture f;
    auto s = f.settings();
    s.default_root = c.root;
    {
        SCOPED_TRACE("without an issuer certificate");
        auto m = Logic::PeerManager::construct(s);
        m->set_certificate(c.cert("p1"), c.key("p1"));
        auto const first = m->proxy_context();
        ASSERT_TRUE(first);
        EXPECT_FALSE(m->local_context());
        // the same pair again rebuilds the relay context: the direct one is missing
        m->set_certificate(c.cert("p1"), c.key("p1"));
        EXPECT_NE(m->proxy_context(), first);
        EXPECT_FALSE(m->local_context());
        m->shutdown();
    }
    store_issuer(c.issuer());
    {
        SCOPED_TRACE("with an issuer certificate");
        auto m = Logic::PeerManager::construct(s);
        m->set_certificate(c.cert("p1"), c.key("p1"));
        auto const proxy = m->proxy_context();
        auto const local = m->local_context();
        ASSERT_TRUE(proxy && local);
        m->set_certificate(c.cert("p1"), c.key("p1"));
        EXPECT_EQ(m->proxy_context(), proxy);
        EXPECT_EQ(m->local_context(), local);
        // a certificate with a key that is not its own installs nothing
        m->set_certificate(c.cert("p2"), c.key("p1"));
        EXPECT_EQ(m->proxy_context(), proxy);
        EXPECT_TRUE(log.sink->count("PeerManager: certificate and key not usable"));
        // a new certificate rebuilds both
        m->set_certificate(c.cert("p2"), c.key("p2"));
        EXPECT_NE(m->proxy_context(), proxy);
        EXPECT_NE(m->local_context(), local);
        EXPECT_TRUE(log.sink->count("common name: "));
        m->shutdown();
    }
}

TEST(PeerManager, InstanceAfterStopIsNew) {
    account_test::user_db db;
    auto first = Logic::PeerManager::get_instance();
    EXPECT_EQ(Logic::PeerManager::get_instance(), first);
    Logic::PeerManager::stop();
    auto second = Logic::PeerManager::get_instance();
    EXPECT_NE(second, first);
    Logic::PeerManager::stop();
}

TEST(PeerConnection, ExpiryAndEmptyHandles) {
    peer_fixture f;
    comm::service_pool pool("PEERTEST");
    auto p = f.settings().periods;
    auto c = Logic::PeerConnection::create(pool, std::string(40, 'b'), "127.0.0.1", "1", {}, {}, p);
    EXPECT_EQ(c->seconds_to_expiry(), 86400);
    f.advance(1h);
    EXPECT_EQ(c->seconds_to_expiry(), 86400 - 3600);
    f.advance(24h);
    EXPECT_EQ(c->seconds_to_expiry(), 0);
    // the synchronous call without a path throws and opens none
    EXPECT_THROW(c->json_call("version", json::object()), comm::connection_failure);
    EXPECT_EQ(c->path_in_use(), "none");
    Logic::PeerConnectionHandle empty;
    EXPECT_FALSE(empty);
    EXPECT_THROW(empty.json_call("version", json::object()), comm::connection_failure);
    EXPECT_THROW(empty.json_call("version", json::object(), [](json::object const&) {}), comm::connection_failure);
    c.reset();
    pool.release_work();
    pool.join();
}

namespace {

// A loopback port that accepts TCP connections into its backlog and never answers: a TLS handshake
// there waits until the connection is stopped.
struct silent_listener {
    int fd = -1;
    unsigned port = 0;
    silent_listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~silent_listener() { ::close(fd); }
};

} // namespace

// The cleanup schedule: the first request schedules a day ahead; a later cleanup runs when due, keeps
// the connection that is asked for although it has gone a day unused, and drops another one; the
// next one is due at most an hour later.
TEST(PeerManager, CleanupSchedule) {
    COMM_TEST_IN_NETNS("lo");
    account_test::captured_log log;
    account_test::user_db db;
    certificates c;
    peer_fixture f;
    auto s = f.settings();
    s.default_root = c.root;
    auto m = Logic::PeerManager::construct(s);
    m->set_certificate(c.cert("p1"), c.key("p1"));
    auto const start = std::chrono::duration_cast<std::chrono::seconds>(f.now.time_since_epoch()).count();
    std::string const a(40, 'a'), b(40, 'b');
    EXPECT_TRUE(m->get_handle(a));
    EXPECT_EQ(m->next_cleanup(), start + 86400);
    f.advance(2h);
    EXPECT_TRUE(m->get_handle(b));
    EXPECT_EQ(m->next_cleanup(), start + 86400);
    f.advance(23h);
    // a is 25 hours unused, b 23: asking for a keeps it; b is kept with one hour left
    EXPECT_TRUE(m->get_handle(a));
    EXPECT_EQ(m->connection_count(), 2u);
    EXPECT_EQ(m->next_cleanup(), start + 25 * 3600 + 3600);
    f.advance(2h);
    // b is 25 hours unused now and goes; a (used two hours ago) stays
    EXPECT_TRUE(m->get_handle(a));
    EXPECT_EQ(m->connection_count(), 1u);
    EXPECT_EQ(m->next_cleanup(), start + 27 * 3600 + 3600);
    m->shutdown();
}

// The manager's lock is not held while a caller waits: a waiter on an engine whose relay never answers
// does not hold up a request for another engine, and a cleanup does not stop the connection it waits on.
TEST(PeerManager, AWaiterHoldsUpNobody) {
    COMM_TEST_IN_NETNS("lo");
    account_test::captured_log log;
    account_test::user_db db;
    certificates c;
    silent_listener silent;
    peer_fixture f;
    auto s = f.settings("127.0.0.1", std::to_string(silent.port));
    s.default_root = c.root;
    auto m = Logic::PeerManager::construct(s);
    m->set_certificate(c.cert("p1"), c.key("p1"));
    std::string const a(40, 'a'), b(40, 'b');
    auto waiter = std::async(std::launch::async, [&] { return static_cast<bool>(m->get_connection(a)); });
    ASSERT_TRUE(log.sink->wait_for("PeerConnection: waiting for connection"));
    // a day later, with a cleanup due, another engine is asked for at once
    f.advance(25h);
    EXPECT_TRUE(m->get_handle(b));
    EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(m->connection_count(), 2u);
    // stopping ends the waiting path, and the waiter gets an empty handle
    m->shutdown();
    EXPECT_FALSE(waiter.get());
    EXPECT_EQ(log.sink->count("PeerConnection: get_connection failed"), 1u) << log.sink->all();
}

// A path that fails while get_connection waits ends the wait at once, with an empty handle.
TEST(PeerManager, FailedPathEndsTheWait) {
    COMM_TEST_IN_NETNS("lo");
    account_test::captured_log log;
    account_test::user_db db;
    certificates c;
    peer_fixture f;
    auto s = f.settings("127.0.0.1", "1");
    s.default_root = c.root;
    auto m = Logic::PeerManager::construct(s);
    m->set_certificate(c.cert("p1"), c.key("p1"));
    EXPECT_FALSE(m->get_connection(std::string(40, 'a')));
    EXPECT_EQ(log.sink->count("PeerConnection: get_connection failed"), 1u) << log.sink->all();
    EXPECT_EQ(log.sink->count("PeerConnection: get_connection timeout"), 0u);
    // queued calls of a failing path are answered in order
    auto h = m->get_handle(std::string(40, 'c'));
    std::vector<int> order;
    std::mutex om;
    std::promise<void> done;
    for (int i = 1; i <= 3; ++i)
        h.json_call("version", json::object(), [&, i](json::object const& reply) {
            std::lock_guard<std::mutex> g(om);
            EXPECT_EQ(reply[json::string("code")].get_safe<long long>(0), 10);
            EXPECT_EQ(reply[json::string("error")].get_safe<json::string>(json::string()).str(), "connection shutdown");
            order.push_back(i);
            if (order.size() == 3) done.set_value();
        });
    done.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    h = Logic::PeerConnectionHandle();
    m->shutdown();
}

namespace {

// A loopback TLS listener with the test authority's relay certificate that answers "connect" as a relay
// does, granting a session id, once its gate opens; "echo" returns its arguments. The gate opens at the
// latest when the listener ends, so that no handler outlives it.
struct gated_relay {
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
    std::once_flag once;
    comm::service_pool pool{2, "FAKERELAY"};
    boost::shared_ptr<comm::ssl_server> srv;

    struct session : comm::state {
        std::shared_future<void> gate;
        explicit session(std::shared_future<void> g) : gate(std::move(g)) {}
        method_handler lookup_method(json::string const& method, json::object const&) override {
            if (method.str() == "connect")
                return [](comm::state& s, json::object const&) {
                    static_cast<session&>(s).gate.wait();
                    json::object data;
                    data[json::string("protocolVersion")] = json::value(1);
                    data[json::string("maxMessageType")] = json::value(4);
                    data[json::string("maxMessageSize")] = json::value(16777216);
                    data[json::string("SessionId")] = json::value(json::string("session-1"));
                    return json::value_puller(json::value(std::move(data)));
                };
            if (method.str() == "echo")
                return [](comm::state&, json::object const& a) { return json::value_puller(json::value(a)); };
            return {};
        }
    };

    explicit gated_relay(std::string const& dir) {
        auto ctx = comm::make_ssl_context();
        comm::use_certificate(*ctx, comm::ssl::read_x509_pem(account_test::read_text(dir + "/relay.pem")));
        comm::use_rsa_private_key(*ctx, comm::ssl::load_rsa_private_key(dir + "/relay.key"));
        srv = comm::ssl_server::create(pool, ctx, boost::none, true);
        auto g = gate;
        srv->start(
            [g](boost::shared_ptr<comm::connection> const&, comm::protocol::protocol_type) {
                return boost::shared_ptr<comm::message_processor>(boost::make_shared<session>(g));
            },
            0);
    }
    void open() {
        std::call_once(once, [this] { opened.set_value(); });
    }
    std::string port() const { return std::to_string(srv->port()); }
    ~gated_relay() {
        open();
        srv->stop(0);
        srv.reset();
        pool.join();
    }
};

// The test authority with a relay certificate for localhost beside the engine certificates.
struct relay_certificates : certificates {
    relay_certificates() {
        auto const [status, out] = session_test::run_program(
            {"/bin/sh", std::string(VL_SOURCE_DIR) + "/tools/testca/testca.sh", "relay", d, "relay"});
        EXPECT_EQ(status, 0) << out;
    }
};

} // namespace

// get_connection waits up to five times for the relay path: it ends at once when the path connects
// (here during the first or the fifth wait, whose lengths the test gives), and after five waits with
// the path still connecting it gives an empty handle with "get_connection timeout".
TEST(PeerManager, GetConnectionWaits) {
    COMM_TEST_IN_NETNS("lo");
    account_test::user_db db;
    relay_certificates c;
    struct row {
        char const* name;
        int answer_during; // the wait during which the relay answers; -1: never
        bool handle;
        int waits;
    };
    for (row const& r : {row{"connects during the first wait", 0, true, 1},
                         row{"connects during the fifth wait", 4, true, 5},
                         row{"still connecting after five waits", -1, false, 5}}) {
        SCOPED_TRACE(r.name);
        account_test::captured_log log;
        gated_relay relay(c.d);
        peer_fixture f;
        auto s = f.settings("127.0.0.1", relay.port());
        s.default_root = c.root;
        std::vector<int> waits;
        s.periods.wait_of = [&](int n) -> Logic::PeerConnection::duration {
            waits.push_back(n);
            if (n != r.answer_during) return std::chrono::milliseconds(1);
            relay.open();
            // Long enough that only the path's outcome can end this wait within the test's time.
            return std::chrono::minutes(10);
        };
        auto m = Logic::PeerManager::construct(s);
        m->set_certificate(c.cert("p1"), c.key("p1"));
        auto h = m->get_connection(std::string(40, 'a'));
        EXPECT_EQ(static_cast<bool>(h), r.handle) << log.sink->all();
        EXPECT_EQ(waits.size(), static_cast<std::size_t>(r.waits));
        EXPECT_EQ(log.sink->count("PeerConnection: get_connection timeout"), r.handle ? 0u : 1u);
        if (h) {
            EXPECT_TRUE(h.holds());
            json::object args;
            args[json::string("n")] = json::value(7);
            EXPECT_EQ(h.json_call("echo", args), json::value(args));
        }
        h = Logic::PeerConnectionHandle();
        m->shutdown();
    }
}

// A connection that has gone a day unused but is asked for now survives the cleanup that this request
// runs, and its handle still carries calls.
TEST(PeerManager, DayOldConnectionAskedForStillWorks) {
    COMM_TEST_IN_NETNS("lo");
    account_test::user_db db;
    relay_certificates c;
    gated_relay relay(c.d);
    relay.open();
    peer_fixture f;
    auto s = f.settings("127.0.0.1", relay.port());
    s.default_root = c.root;
    auto m = Logic::PeerManager::construct(s);
    m->set_certificate(c.cert("p1"), c.key("p1"));
    std::string const a(40, 'a');
    json::object args;
    args[json::string("d")] = json::value(1);
    {
        auto h = m->get_connection(a);
        ASSERT_TRUE(h);
        EXPECT_EQ(h.json_call("echo", args), json::value(args));
    }
    f.advance(std::chrono::hours(25));
    auto h = m->get_connection(a);
    ASSERT_TRUE(h);
    EXPECT_EQ(m->connection_count(), 1u);
    EXPECT_EQ(h.json_call("echo", args), json::value(args));
    h = Logic::PeerConnectionHandle();
    m->shutdown();
}

} // namespace peer_manager_test_cases
