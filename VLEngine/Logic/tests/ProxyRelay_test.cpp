// The relay link's rules that need no relay: the remote session table with an injected clock, the relay
// manager's endpoint, carry-over and wait rules, the peer session's method table, and the check that a
// relayed certificate was issued by the engines' authority (certificates made by the openssl CLI through
// tools/testca).

#include "account_test_support.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserTables.hpp"
#include "Logic/PeerState.hpp"
#include "Logic/ProxyDemux.hpp"
#include "Logic/ProxyManager.hpp"
#include "Logic/ProxySessionManager.hpp"
#include "Logic/RemoteState.hpp"
#include "comm/ssl.hpp"
#include "dba/transaction.hpp"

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

// Certificates in `d`, by tools/testca and the openssl CLI: the authorities (ca.pem, foreign.pem), the
// engine certificate `engine`.pem of the test authority, whose engine id goes to `id`, the certificate
// `foreign`.pem of the foreign authority with that id as its common name, and self.pem, self-signed with it.
void make_certificates(std::string const& d, std::string const& engine, std::string const& foreign,
                       std::string& id) {
    std::string const testca = std::string(VL_SOURCE_DIR) + "/tools/testca/testca.sh";
    for (std::vector<std::string> const& args :
         {std::vector<std::string>{"/bin/sh", testca, "authorities", d},
          std::vector<std::string>{"/bin/sh", testca, "engine", d, engine, "acct", "a@x.test", "ann"}}) {
        auto const [status, out] = session_test::run_program(args);
        ASSERT_EQ(status, 0) << out;
    }
    id = account_test::read_text(d + "/" + engine + ".id").substr(0, 40);
    for (std::vector<std::string> const& args :
         {std::vector<std::string>{"/bin/sh", testca, "server", d, foreign, id, "foreign"},
          std::vector<std::string>{"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes",
                                   "-keyout", d + "/self.key", "-out", d + "/self.pem", "-subj", "/CN=" + id,
                                   "-days", "3"}}) {
        auto const [status, out] = session_test::run_program(args);
        ASSERT_EQ(status, 0) << out;
    }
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
    EXPECT_THROW(table.get_session("engine-b",
                                   []() -> boost::shared_ptr<Logic::RemoteState> {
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
        {true, true, 7, 5, false},  {true, true, 2, 2, false}, {true, false, 9, 4, true},
        {true, false, 5, 2, true},  {true, false, 3, 2, true}, {false, false, 17, 2, true},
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

TEST(PeerSession, ItsOwnTableOnly) {
    auto parent = new_state();
    auto peer = Logic::PeerState::create(Data::User::PeerId(7), parent);
    EXPECT_EQ(Logic::PeerState::method_table().size(), 14u);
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
    std::string id;
    ASSERT_NO_FATAL_FAILURE(make_certificates(d, "e1", "foreign1", id));

    auto pem = [&](std::string const& name) {
        return comm::ssl::read_x509_pem(account_test::read_text(d + "/" + name));
    };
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

namespace proxy_relay_test_cases {

namespace {

namespace keys = Data::User::ConfigKeys;

std::string python_sha1_proof(std::string const& salt, std::string const& challenge,
                              std::string const& verifier, std::string const& password) {
    // Z and the expected Confirm, computed by Python's hashlib.
    std::string const script = "import hashlib,sys\n"
                               "h=lambda t: hashlib.sha1(t.encode()).hexdigest()\n"
                               "s,c,v,p=sys.argv[1:5]\n"
                               "x=h(s+p)\n"
                               "print(h(v+h(c+x)), h(v+x))\n";
    auto const [status, out] =
        session_test::run_program({"/usr/bin/python3", "-c", script, salt, challenge, verifier, password});
    EXPECT_EQ(status, 0) << out;
    return out;
}

json::object connect_args(std::string const& session, stdx::binary const& certificate = {}) {
    json::object endpoint;
    endpoint[json::string("address")] = json::value("10.0.0.5");
    endpoint[json::string("port")] = json::value(4000);
    if (!certificate.empty()) endpoint[json::string("certificate")] = json::value(certificate);
    json::object a;
    a[json::string("SessionId")] = json::value(session);
    a[json::string("endpoint")] = json::value(std::move(endpoint));
    a[json::string("protocolVersion")] = json::value(1);
    a[json::string("maxMessageType")] = json::value(4);
    a[json::string("maxMessageSize")] = json::value(16777216);
    return a;
}

stdx::binary der_of(std::string const& pem_file) {
    return comm::ssl::write_x509(comm::ssl::read_x509_pem(account_test::read_text(pem_file)));
}

} // namespace

// Admission on a relay-mode endpoint without a connection, against a user database with rows the test
// puts into temp.peer_engines: peer sessions by genuine certificate, shared per engine; the password
// proof against Python's hashlib; remote access off.
TEST(RemoteAdmission, PeerSessionsAndPasswordProof) {
    session_test::temp_folder dir;
    std::string const d = dir.path().string();
    std::string id;
    ASSERT_NO_FATAL_FAILURE(make_certificates(d, "p1", "alien", id));

    account_test::captured_log log;
    account_test::user_db db;
    {
        auto const udb = Data::UserDB::get();
        dba::unique_transaction t(*udb);
        Data::User::Config config(*udb);
        config.setValue(keys::remote_issuer_certificate, json::value(der_of(d + "/ca.pem")));
        config.setValue(keys::remote_enabled, json::value(true));
        config.setValue(keys::remote_password, json::value("pass word"));
        Data::User::PeersEngines engines(*udb);
        engines.engineid.set(id);
        engines.peerid.set(Data::User::PeerId(7));
        engines.insert();
        t.commit();
    }
    auto sessions = boost::make_shared<Logic::ProxySessionManager>();
    Logic::ProxyDemuxStatus status_record;
    auto direct = boost::make_shared<Logic::DirectConnectParameters>();
    auto demux = Logic::ProxyDemux::create(sessions, &status_record, direct);

    // Two relay sessions of one engine share one peer session.
    auto const genuine = der_of(d + "/p1.pem");
    json::object const first = demux->handle_connect(connect_args("r1", genuine)).get<json::object>();
    json::object const second = demux->handle_connect(connect_args("r2", genuine)).get<json::object>();
    EXPECT_EQ(first.count(json::string("PasswordChallenge")), 0u);
    EXPECT_EQ(second.count(json::string("PasswordChallenge")), 0u);
    EXPECT_EQ(sessions->size(), 1u);
    EXPECT_EQ(demux->authenticated_sessions(), 2u);
    EXPECT_EQ(demux->pending_sessions(), 0u);
    EXPECT_THROW(demux->handle_connect(connect_args("r1", genuine)), std::logic_error);

    // A child's notification leaves through the link addressed to its first session id; one of a child
    // the link does not know goes with an empty "dest".
    auto const peer_session =
        sessions
            ->get_session(id,
                          []() -> boost::shared_ptr<Logic::RemoteState> { throw std::logic_error("new"); })
            .first;
    peer_session->notify("peerNews", json::value(1));
    auto const stranger = Logic::PeerState::create(Data::User::PeerId(8), demux);
    stranger->notify("peerNews", json::value(2));
    EXPECT_EQ(log.sink->count("notify_children 1 / 1 peerNews 1"), 1u) << log.sink->all();
    EXPECT_EQ(log.sink->count("notify_children 0 / 1 peerNews 2"), 1u);

    // The same common name self-signed, or from the foreign authority: an ordinary caller.
    for (char const* file : {"/self.pem", "/alien.pem"}) {
        SCOPED_TRACE(file);
        json::object const reply =
            demux->handle_connect(connect_args(std::string("x") + file, der_of(d + file)))
                .get<json::object>();
        EXPECT_EQ(reply[json::string("PasswordProtocol")], json::value(2));
    }
    EXPECT_EQ(sessions->size(), 1u);
    EXPECT_EQ(log.sink->count("not issued by the engines' authority"), 2u);

    // The password proof, with and without a Verifier.
    for (std::string const& verifier : {std::string("a verifier"), std::string()}) {
        SCOPED_TRACE(verifier);
        std::string const session = "u" + std::to_string(verifier.size());
        json::object const reply = demux->handle_connect(connect_args(session)).get<json::object>();
        std::string const salt = reply[json::string("PasswordSalt")].get<json::string>().str();
        std::string const challenge = reply[json::string("PasswordChallenge")].get<json::string>().str();
        EXPECT_EQ(salt, demux->salt());
        EXPECT_EQ(salt.size(), 8u);
        EXPECT_EQ(challenge.size(), 8u);
        std::string const both = python_sha1_proof(salt, challenge, verifier, "pass word");
        std::string const z = both.substr(0, 40);
        std::string const confirm = both.substr(41, 40);
        json::object login;
        login[json::string("SessionId")] = json::value(session);
        if (!verifier.empty()) login[json::string("Verifier")] = json::value(verifier);
        login[json::string("Password")] = json::value(std::string(40, '0'));
        EXPECT_THROW(demux->handle_login(login), comm::permission_denied);
        login[json::string("Password")] = json::value(z);
        json::object const ok = demux->handle_login(login).get<json::object>();
        EXPECT_EQ(ok[json::string("Confirm")], json::value(confirm));
    }
    // A login for a session no "connect" opened.
    json::object stray;
    stray[json::string("SessionId")] = json::value("nobody");
    stray[json::string("Password")] = json::value("x");
    EXPECT_THROW(demux->handle_login(stray), comm::permission_denied);

    // Remote access off: no remote interface session.
    {
        auto const udb = Data::UserDB::get();
        dba::unique_transaction t(*udb);
        Data::User::Config(*udb).setValue(keys::remote_enabled, json::value(false));
        t.commit();
    }
    std::size_t const pending = demux->pending_sessions();
    EXPECT_THROW(demux->handle_connect(connect_args("off")), comm::handle_error);
    EXPECT_EQ(demux->pending_sessions(), pending);
    // The stored password never reaches the log.
    EXPECT_EQ(log.sink->all().find("pass word"), std::string::npos);
}

} // namespace proxy_relay_test_cases

namespace proxy_relay_test_cases {

// Sessions that are opened and never log in are bounded per link: one past the bound ends the oldest.
TEST(RemoteAdmission, PendingSessionsAreBounded) {
    account_test::captured_log log;
    account_test::user_db db;
    {
        auto const udb = Data::UserDB::get();
        dba::unique_transaction t(*udb);
        Data::User::Config(*udb).setValue(keys::remote_enabled, json::value(true));
        t.commit();
    }
    auto sessions = boost::make_shared<Logic::ProxySessionManager>();
    Logic::ProxyDemuxStatus status_record;
    auto demux = Logic::ProxyDemux::create(sessions, &status_record,
                                           boost::make_shared<Logic::DirectConnectParameters>());
    std::size_t const bound = Logic::ProxyDemux::max_pending_sessions;
    for (std::size_t i = 0; i <= bound; ++i)
        demux->handle_connect(connect_args("p" + std::to_string(i)));
    EXPECT_EQ(demux->pending_sessions(), bound);
    EXPECT_EQ(log.sink->count("ending \"p0\""), 1u) << log.sink->all();
    // The oldest one's id is free again; the others are still open.
    EXPECT_NO_THROW(demux->handle_connect(connect_args("p0")));
    EXPECT_THROW(demux->handle_connect(connect_args("p5")), std::logic_error);
}

} // namespace proxy_relay_test_cases
