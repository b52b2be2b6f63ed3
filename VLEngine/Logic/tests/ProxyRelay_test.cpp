// The relay link's rules that need no relay: the remote session table with an injected clock, the relay
// manager's endpoint, carry-over and wait rules, the peer session's method table, and the check that a
// relayed certificate was issued by the engines' authority (certificates made by the openssl CLI through
// tools/testca).

#include "account_test_support.hpp"

#include "Logic/PeerState.hpp"
#include "Logic/ProxyDemux.hpp"
#include "Logic/ProxyManager.hpp"
#include "Logic/ProxySessionManager.hpp"
#include "Logic/RemoteState.hpp"
#include "comm/ssl.hpp"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

namespace proxy_relay_test_cases {

namespace {

using namespace std::chrono_literals;
using Logic::ProxySessionManager;
using clock_type = std::chrono::system_clock;

struct table_fixture {
    clock_type::time_point now = clock_type::time_point(std::chrono::seconds(1'800'000'000));
    Logic::RelayPeriods periods() {
        Logic::RelayPeriods p;
        p.clock = [this] { return now; };
        return p;
    }
};

boost::shared_ptr<Logic::RemoteState> new_state() {
    return boost::make_shared<Logic::RemoteState>();
}

} // namespace

TEST(ProxySessionTable, FactoryOnceThenTheSameSession) {
    table_fixture f;
    ProxySessionManager table(f.periods());
    int made = 0;
    auto factory = [&] {
        ++made;
        return new_state();
    };
    auto first = table.get_session("engine-a", factory);
    auto second = table.get_session("engine-a", factory);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(first.first, second.first);
    EXPECT_TRUE(first.second.empty());
    // Two touches within one second leave one record.
    EXPECT_EQ(table.touched(), 1u);
    // A factory that throws enters nothing.
    EXPECT_THROW(table.get_session("engine-b", []() -> boost::shared_ptr<Logic::RemoteState> {
        throw std::runtime_error("no session");
    }),
                 std::runtime_error);
    EXPECT_EQ(table.size(), 1u);
}

// Sessions last touched 25 and 23 hours ago (or exactly 24), held by the table alone or also elsewhere,
// and a touch of a third session.
TEST(ProxySessionTable, ExpiryOfTheOldestUnsharedSession) {
    struct row {
        char const* name;
        std::chrono::seconds old_age;
        bool held_elsewhere;
        bool expires;
        char const* line;
    };
    row const rows[] = {
        {"25 hours, table only", 25h, false, true, "expire session of age 25:00:00"},
        {"25 hours, held elsewhere", 25h, true, false, "not expiring session of age 25:00:00 (not unique)"},
        {"exactly 24 hours", 24h, false, true, "expire session of age 24:00:00"},
        {"23 hours and 59 minutes", 23h + 59min, false, false, nullptr},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        account_test::captured_log log;
        table_fixture f;
        ProxySessionManager table(f.periods());
        auto const start = f.now;
        boost::shared_ptr<Logic::RemoteState> old_one;
        {
            auto got = table.get_session("old", new_state);
            if (r.held_elsewhere) old_one = got.first;
        }
        f.now = start + (r.old_age - 23h);
        table.get_session("younger", new_state);
        f.now = start + r.old_age;
        auto third = new_state();
        auto expired = table.touch(third);
        if (r.expires) {
            ASSERT_EQ(expired.size(), 1u);
            EXPECT_EQ(table.size(), 1u);
            EXPECT_EQ(log.sink->count(r.line), 1u) << log.sink->all();
        } else {
            EXPECT_TRUE(expired.empty());
            EXPECT_EQ(table.size(), 2u);
            if (r.line) {
                EXPECT_EQ(log.sink->count(r.line), 1u) << log.sink->all();
            }
        }
        // The younger session (23 hours) is never examined.
        EXPECT_EQ(log.sink->count("age 23:00:00"), 0u);
    }
}

TEST(ProxySessionTable, TouchedButNotOwnedIsForgottenAfterADay) {
    account_test::captured_log log;
    table_fixture f;
    ProxySessionManager table(f.periods());
    auto stranger = new_state();
    EXPECT_TRUE(table.touch(stranger).empty());
    EXPECT_EQ(table.touched(), 1u);
    f.now += 24h;
    auto other = new_state();
    EXPECT_TRUE(table.touch(other).empty());
    EXPECT_EQ(table.touched(), 1u);
    EXPECT_EQ(log.sink->count("session exists but is not in state map"), 1u);
}

TEST(ProxyManagerRules, ProxyOptions) {
    struct row {
        std::optional<std::string> proxy;
        bool test;
        std::string host, port;
    };
    row const rows[] = {
        {std::nullopt, false, "relay.built.in", "443"},
        {std::string("relay.example.test:9000"), false, "relay.example.test", "9000"},
        {std::string("a:b:9001"), false, "a:b", "9001"},
        {std::string("onlyhost"), false, "onlyhost", "443"},
        {std::nullopt, true, "relay.built.in", "8116"},
        {std::string("h:9000"), true, "h", "8116"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.proxy.value_or("(none)") + (r.test ? " test" : ""));
        auto const got = Logic::ProxyManager::apply_options("relay.built.in", "443", r.proxy, r.test);
        EXPECT_EQ(got.first, r.host);
        EXPECT_EQ(got.second, r.port);
    }
}

TEST(ProxyManagerRules, PingIntervalCarriedOver) {
    struct row {
        bool failure, learning;
        std::uint32_t minutes;
        std::uint32_t next_minutes;
        bool next_learning;
    };
    row const rows[] = {
        {true, true, 7, 5, false}, {true, true, 2, 2, false}, {true, false, 9, 4, true},
        {true, false, 5, 2, true}, {true, false, 3, 2, true}, {false, false, 17, 2, true},
        {false, true, 20, 2, true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(std::to_string(r.minutes) + (r.learning ? " learning" : " fixed") +
                     (r.failure ? " failure" : ""));
        Logic::ProxyDemuxStatus previous;
        previous.ping_failure = r.failure;
        previous.learning = r.learning;
        previous.ping_minutes = r.minutes;
        auto const next = Logic::ProxyManager::next_status(&previous);
        EXPECT_EQ(next.ping_minutes, r.next_minutes);
        EXPECT_EQ(next.learning, r.next_learning);
        EXPECT_FALSE(next.ping_failure);
        EXPECT_EQ(next.state, 0);
    }
    auto const first = Logic::ProxyManager::next_status(nullptr);
    EXPECT_EQ(first.ping_minutes, 2u);
    EXPECT_TRUE(first.learning);
}

TEST(ProxyManagerRules, DurationsAndScale) {
    EXPECT_EQ(Logic::hms_text(2048), "00:34:08");
    EXPECT_EQ(Logic::hms_text(1), "00:00:01");
    EXPECT_EQ(Logic::hms_text(25 * 3600), "25:00:00");
    auto const p = Logic::RelayPeriods::scaled(60);
    EXPECT_EQ(p.minute, std::chrono::seconds(1));
    EXPECT_EQ(p.ping_check, 500ms);
    auto const same = Logic::RelayPeriods::scaled(0.5);
    EXPECT_EQ(same.minute, std::chrono::minutes(1));
}

TEST(PeerSession, VersionIsItsOnlyMethod) {
    auto parent = new_state();
    auto peer = Logic::PeerState::create(Data::User::PeerId(7), parent);
    EXPECT_EQ(Logic::PeerState::method_table().size(), 1u);
    EXPECT_TRUE(peer->lookup_method(json::string("version"), json::object()));
    EXPECT_FALSE(peer->lookup_method(json::string("getSystemInfo"), json::object()));
    EXPECT_FALSE(peer->lookup_method(json::string("login"), json::object()));
    EXPECT_EQ(peer->peer(), Data::User::PeerId(7));
}

// A relayed certificate counts only when the engines' authority issued it: the test authority's engine
// certificate does; a self-signed one with the same common name and one of the foreign authority do not.
TEST(RelayedCertificate, IssuedByTheEnginesAuthority) {
    session_test::temp_folder dir;
    std::string const d = dir.path().string();
    std::string const testca = std::string(VL_SOURCE_DIR) + "/tools/testca/testca.sh";
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/bin/sh", testca});
        auto const [status, out] = session_test::run_program(args);
        ASSERT_EQ(status, 0) << out;
    };
    run({"authorities", d});
    run({"engine", d, "e1", "acct", "a@x.test", "ann"});
    std::string const id = account_test::read_text(d + "/e1.id").substr(0, 40);
    run({"server", d, "foreign1", id, "foreign"});
    // Self-signed with the engine id as its common name.
    auto const [status, out] =
        session_test::run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                                   d + "/self.key", "-out", d + "/self.pem", "-subj", "/CN=" + id, "-days", "3"});
    ASSERT_EQ(status, 0) << out;

    auto pem = [&](std::string const& name) { return comm::ssl::read_x509_pem(account_test::read_text(d + "/" + name)); };
    auto const ca = pem("ca.pem");
    ASSERT_TRUE(ca);
    struct row {
        char const* file;
        bool genuine;
    };
    for (auto const& r : {row{"e1.pem", true}, row{"self.pem", false}, row{"foreign1.pem", false}}) {
        SCOPED_TRACE(r.file);
        auto const cert = pem(r.file);
        ASSERT_TRUE(cert);
        EXPECT_EQ(comm::ssl::x509_common_name(cert), id);
        EXPECT_EQ(comm::ssl::x509_issued_by(cert, ca), r.genuine);
    }
    EXPECT_FALSE(comm::ssl::x509_issued_by(pem("e1.pem"), pem("foreign.pem")));
    EXPECT_FALSE(comm::ssl::x509_issued_by({}, ca));
}

} // namespace proxy_relay_test_cases
