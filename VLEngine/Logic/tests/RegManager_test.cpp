// The account link against the stand-in account server (tools/account_server): the authentication, the
// registration, hold tokens and idle closing, the manager's waits and endpoints, the verification of the
// server and the download notification. The stand-in checks every call line and the signature with
// python's cryptography and journals what it received; stored values are read back with the sqlite3 CLI
// and keys with the openssl CLI.

#include "account_test_support.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserEvents.hpp"
#include "Data/UserTables.hpp"
#include "Logic/PeerMonitor.hpp"
#include "Logic/ProxyManager.hpp"
#include "Logic/RegConnection.hpp"
#include "Logic/RegManager.hpp"
#include "comm/event_pool.hpp"
#include "comm/exception.hpp"
#include "comm/http_client.hpp"
#include "comm/id_string.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl_connection.hpp"
#include "dba/transaction.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <latch>
#include <regex>

namespace reg_manager_test_cases {

namespace {

using account_test::calls_of;
using account_test::fixture;
using account_test::object;
using account_test::set_values;
using account_test::standin;
using account_test::text;
using account_test::wait_for_method;
using Logic::RegConnection;
using Logic::RegConnectionStatus;
using Logic::RegManager;
using Logic::RegPeriods;
using namespace std::chrono_literals;
namespace keys = Data::User::ConfigKeys;

// What an unconfirmed start-up sends with no issuer certificate stored, no library open and the start
// counted in "usage/".
std::vector<std::string> const unconfirmed_road{"authenticate", "setUserRegistration", "getIssuerCertificate",
                                                "setVersionDetails", "setUsageData"};

// A loopback port that nothing listens on.
int closed_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Periods short enough for a test; the hour stays long unless a test shortens it.
RegPeriods quick_periods() {
    RegPeriods p;
    p.first_wait = 10ms;
    p.first_wait_override = 10ms;
    p.retry_unit = 10ms;
    p.short_idle = 50ms;
    p.long_idle = 100ms;
    p.sync_call = 5s;
    p.email_wait = 300ms;
    return p;
}

class recording_monitor : public Logic::PeerMonitor {
  public:
    void announce_online() override { ++announced; }
    std::atomic<int> announced{0};
};

class test_proxy : public Logic::ProxyManager {};

class AccountLink : public testing::Test {
  protected:
    void SetUp() override {
        comm::local_id_string = Identity::user_agent();
        RegConnection::set_local_ui_string("");
        static bool const event_threads = [] {
            comm::global_event_pool().pool().start_threads(1);
            return true;
        }();
        (void)event_threads;
    }
    // The cases of a binary share one process: the options and the client state go with each case.
    void TearDown() override {
        RegManager::set_test_settings(std::nullopt);
        comm::http_client::stop_instance();
        ::unsetenv("SSL_CERT_FILE");
        using S = Data::RuntimeSettings;
        S::erase(S::reg);
        S::erase(S::reg_test);
        S::erase(S::server_ca);
        S::erase(S::partner);
        S::erase(S::dlnotify);
    }

    void trust_test_authority() {
        Data::RuntimeSettings::set(Data::RuntimeSettings::server_ca, fixture("ca.pem"));
    }

    RegManager::test_settings settings_for(standin const& s, RegPeriods periods = quick_periods()) {
        RegManager::test_settings t;
        t.default_host = "localhost";
        t.default_port = std::to_string(s.port());
        t.download_host = "127.0.0.1:" + std::to_string(closed_port());
        t.periods = std::move(periods);
        return t;
    }

    static void start_manager() {
        RegManager::locked_ptr m = RegManager::lock_instance();
        m->start();
    }
    static void stop_manager() {
        RegManager::locked_ptr m = RegManager::lock_instance();
        m->stop();
    }

    account_test::captured_log log;
};

// The first road: a TLS 1.2 session deflated from its first byte, an "authenticate" whose line, key and
// signature pass the stand-in's checks, the registration and the version details, then idle closing and
// the hourly wait. The key the engine made is the one stored, and the next connection uses it.
TEST_F(AccountLink, AuthenticatesRegistersIdlesOutAndKeepsItsKey) {
    trust_test_authority();
    account_test::user_db db;
    standin s(db.folder(), {});
    ASSERT_GT(s.port(), 0);
    RegManager::set_test_settings(settings_for(s));
    start_manager();
    ASSERT_TRUE(log.sink->wait_for("RegConnection: idle connection shutdown")) << log.sink->all();
    ASSERT_TRUE(log.sink->wait_for("sleeping for 01:00:00")) << log.sink->all();
    EXPECT_EQ(log.sink->count("RegConnection: work complete"), 1u);
    EXPECT_TRUE(log.sink->wait_for("HTTP GET reqeust return 500 Internal Server Error"));
    stop_manager();

    EXPECT_EQ(s.methods(), unconfirmed_road);
    std::string first_key;
    for (auto const& r : s.journal()) {
        std::string const event = text(r, "event");
        if (event == "connect") {
            EXPECT_EQ(text(r, "tls"), "TLSv1.2");
        }
        if (event == "first_bytes") {
            EXPECT_EQ(text(r, "hex"), "7801");
        }
        if (event != "call") continue;
        EXPECT_TRUE(r[json::string("line_ok")].to_boolean()) << text(r, "line_error");
        if (text(r, "method") == "authenticate") {
            json::object const auth = object(r, "auth");
            EXPECT_TRUE(auth[json::string("ok")].to_boolean()) << text(auth, "error");
            EXPECT_EQ(auth[json::string("key_bits")], json::value(1024));
            EXPECT_EQ(auth[json::string("exponent")], json::value(17));
            EXPECT_EQ(text(auth, "idString"), Identity::user_agent());
            first_key = text(auth, "public_key");
        }
        if (text(r, "method") == "setVersionDetails") {
            json::object const args = object(r, "args");
            EXPECT_EQ(args.size(), 3u);
            EXPECT_EQ(text(args, "VellumoVersion"), Identity::version_string());
            EXPECT_EQ(text(args, "EngineIdString"), Identity::user_agent());
            EXPECT_FALSE(text(args, "Platform").empty());
        }
    }
    ASSERT_FALSE(first_key.empty());

    // A second start: the same key.
    start_manager();
    ASSERT_TRUE(wait_for_method(s, "authenticate", 2));
    stop_manager();
    json::object const second = object(calls_of(s, "authenticate")[1], "auth");
    EXPECT_EQ(text(second, "public_key"), first_key);

    Data::UserDB::close();
    // The stored key is DER text that openssl reads, and its public half is the key the server received.
    std::string stored = db.query("SELECT val FROM config_vars WHERE name = 'reg/rsakey';");
    ASSERT_GT(stored.size(), 3u);
    stored = stored.substr(1, stored.find('"', 1) - 1);
    std::string const der_file = (db.folder() / "key.der").string();
    std::string const pub_file = (db.folder() / "pub.der").string();
    {
        stdx::binary const der = json::value(stored).to_binary();
        std::ofstream(der_file, std::ios::binary)
            .write(reinterpret_cast<char const*>(der.data()), der.size());
    }
    auto const [status, out] =
        session_test::run_program({"openssl", "rsa", "-inform", "DER", "-in", der_file, "-RSAPublicKey_out",
                                   "-outform", "DER", "-out", pub_file});
    ASSERT_EQ(status, 0) << out;
    std::string const pub = account_test::read_text(pub_file);
    EXPECT_EQ(json::value(stdx::binary(pub.data(), pub.size())).to_string().str(), first_key);
    EXPECT_EQ(db.query("SELECT val FROM config_vars WHERE name = 'usage/engine_count';"), "2\n");
    EXPECT_EQ(db.query("SELECT val FROM config_vars WHERE name = 'reg/last_version';"),
              "\"" + Identity::version_string() + "\"\n");
}

// The stored key: Base64 text of a DER key is used as it is; a value that is no key is replaced.
TEST_F(AccountLink, StoredKeyIsUsedOrReplaced) {
    trust_test_authority();
    session_test::temp_folder scratch;
    std::string const key_file = fixture("server.key");
    std::string const der_out = (scratch.path() / "server.der").string();
    auto const [status, out] = session_test::run_program(
        {"openssl", "rsa", "-in", key_file, "-traditional", "-outform", "DER", "-out", der_out});
    ASSERT_EQ(status, 0) << out;
    std::string const der = account_test::read_text(der_out);
    std::string const base64 = json::value(stdx::binary(der.data(), der.size())).to_string().str();
    auto const [pstatus, pub] =
        session_test::run_program({"openssl", "rsa", "-in", key_file, "-RSAPublicKey_out", "-outform", "DER",
                                   "-out", der_out + ".pub"});
    ASSERT_EQ(pstatus, 0) << pub;
    std::string const pub_der = account_test::read_text(der_out + ".pub");
    std::string const pub_base64 =
        json::value(stdx::binary(pub_der.data(), pub_der.size())).to_string().str();

    struct {
        json::value stored;
        bool kept;
    } const cases[] = {
        {json::value(base64), true}, {json::value("not a key"), false}, {json::value(42), false}};
    for (auto const& c : cases) {
        account_test::user_db db;
        set_values({{keys::reg_rsakey, c.stored}});
        standin s(db.folder(), {});
        RegManager::set_test_settings(settings_for(s));
        start_manager();
        ASSERT_TRUE(s.wait_for_calls(3));
        stop_manager();
        json::object const auth = object(s.calls()[0], "auth");
        EXPECT_TRUE(auth[json::string("ok")].to_boolean());
        EXPECT_EQ(text(auth, "public_key") == pub_base64, c.kept) << text(auth, "public_key");
    }
}

// Every case: no "authenticate" reaches the server, the failure is logged and the manager waits an hour.
TEST_F(AccountLink, UnverifiedServersGetNothing) {
    trust_test_authority();
    struct {
        char const* what;
        standin::options server;
    } const cases[] = {
        {"a chain from another authority", {"other", "{}", false}},
        {"a certificate for another host", {"wronghost", "{}", false}},
        {"TLS 1.3 only", {"server", "{}", true}},
    };
    for (auto const& c : cases) {
        account_test::user_db db;
        standin s(db.folder(), c.server);
        RegManager::set_test_settings(settings_for(s));
        std::size_t const waits = log.sink->count("sleeping for 01:00:00");
        start_manager();
        EXPECT_TRUE(log.sink->wait_for("sleeping for 01:00:00", waits + 1)) << c.what;
        stop_manager();
        EXPECT_TRUE(s.calls().empty()) << c.what;
    }
}

// "reg" given without "server-ca": the built-in root holds, and the test authority's server is refused.
TEST_F(AccountLink, BuiltInRootHoldsWithoutServerCa) {
    account_test::user_db db;
    standin s(db.folder(), {});
    Data::RuntimeSettings::set(Data::RuntimeSettings::reg, s.endpoint());
    RegManager::set_test_settings(settings_for(s));
    start_manager();
    EXPECT_TRUE(log.sink->wait_for("RegManager: sleeping for 0 seconds"));
    EXPECT_TRUE(log.sink->wait_for("sleeping for 01:00:00"));
    stop_manager();
    EXPECT_TRUE(s.calls().empty());
    EXPECT_EQ(log.sink->count("RegManager: connecting to reg server " + s.endpoint()), 1u);
}

// Replies to "authenticate": the waits and endpoints the manager chooses after each.
TEST_F(AccountLink, AuthenticateRepliesDecideTheNextConnection) {
    trust_test_authority();
    {
        // A redirect to a second server is followed after one retry unit.
        account_test::user_db db;
        standin second(db.folder(), {});
        standin first(db.folder(), {"server",
                                    R"({"authenticate":[{"reply":{"redirect":{"host":"localhost","port":)" +
                                        std::to_string(second.port()) + "}}}]}",
                                    false});
        RegPeriods p = quick_periods();
        p.retry_unit = 1s;
        RegManager::set_test_settings(settings_for(first, p));
        start_manager();
        EXPECT_TRUE(log.sink->wait_for("sleeping for 00:00:01"));
        EXPECT_TRUE(wait_for_method(second, "setUsageData", 1));
        stop_manager();
        EXPECT_EQ(first.methods(), std::vector<std::string>{"authenticate"});
        EXPECT_EQ(second.methods(), unconfirmed_road);
    }
    struct {
        char const* what;
        char const* scenario;
        std::vector<std::string> methods;
    } const cases[] = {
        {"a port as text",
         R"({"authenticate":[{"reply":{"redirect":{"host":"localhost","port":"1"}}}]})",
         {"authenticate"}},
        {"an error reply", R"({"authenticate":[{"error":[3,"refused"]}]})", {"authenticate"}},
        // Without a server date the statistics are not reported.
        {"no ServerDate",
         R"({"authenticate":[{"no_date":true}]})",
         {"authenticate", "setUserRegistration", "getIssuerCertificate", "setVersionDetails"}},
    };
    for (auto const& c : cases) {
        account_test::user_db db;
        standin s(db.folder(), {"server", c.scenario, false});
        RegManager::set_test_settings(settings_for(s));
        std::size_t const waits = log.sink->count("sleeping for 01:00:00");
        start_manager();
        EXPECT_TRUE(log.sink->wait_for("sleeping for 01:00:00", waits + 1)) << c.what;
        stop_manager();
        EXPECT_EQ(s.methods(), c.methods) << c.what;
        Data::UserDB::close();
        // Without a server date nothing dates the exchange.
        if (c.methods.size() > 1) {
            EXPECT_EQ(db.query("SELECT count(*) FROM config_vars WHERE name = 'reg/last_server_date';"),
                      "0\n");
        }
    }
}

// A call from the server is answered with method not found.
TEST_F(AccountLink, CallsFromTheServerAreNotServed) {
    trust_test_authority();
    account_test::user_db db;
    standin s(db.folder(),
              {"server", R"({"setUserRegistration":[{"send":{"method":"ping"},"reply":{}}]})", false});
    RegManager::set_test_settings(settings_for(s));
    start_manager();
    ASSERT_TRUE(s.wait_until([](standin const& j) {
        for (auto const& r : j.journal())
            if (text(r, "event") == "engine_reply") return true;
        return false;
    }));
    stop_manager();
    for (auto const& r : s.journal())
        if (text(r, "event") == "engine_reply") {
            EXPECT_EQ(text(object(r, "message"), "error"), "method 'ping' was not found");
        }
}

// The registration reply, in the journal and in the closed database.
TEST_F(AccountLink, RegistrationRepliesAreStored) {
    trust_test_authority();
    std::string const secret = "acct-secret-7f3e9";
    std::string const confirmed =
        R"({"Email":"ann@example.test","EmailConfirmed":true,"ServerDate":"20261202T111111",)"
        R"("AccountId":"acc-1","AccountSecret":")" +
        secret + R"(","FirstName":"Ann"})";
    struct {
        char const* what;
        std::string reply;
        bool online;
        std::string expected; // name|val rows of the keys below
        int announced;
    } const cases[] = {
        {"confirmed", confirmed, true,
         "reg/last_server_date|\"20261201T101010\"\n"
         "reg/user/AccountId|\"acc-1\"\n"
         "reg/user/AccountSecret|\"" +
             secret +
             "\"\n"
             "reg/user/Email|\"ann@example.test\"\n"
             "reg/user/EmailConfirmed|true\n"
             "reg/user/FirstName|\"Ann\"\n"
             "reg/user/RequestConfirmationEmail|null\n"
             "remote/display_email|\"ann@example.test\"\n"
             "remote/display_sn|1\n",
         1},
        {"unconfirmed", R"({"Email":"ann@example.test","EmailConfirmed":false})", false,
         "reg/last_server_date|\"20261201T101010\"\n"
         "reg/user/Email|\"ann@example.test\"\n"
         "reg/user/EmailConfirmed|false\n"
         "reg/user/FirstName|\"Ann\"\n"
         "reg/user/RequestConfirmationEmail|null\n",
         0},
        {"no data", "null", false,
         "reg/user/Email|\"ann@old.test\"\n"
         "reg/user/FirstName|\"Ann\"\n"
         "reg/user/RequestConfirmationEmail|true\n",
         0},
    };
    for (auto const& c : cases) {
        account_test::user_db db;
        set_values({{keys::reg_user_first_name, json::value("Ann")},
                    {keys::reg_user_email, json::value("ann@old.test")},
                    {keys::reg_user_request_confirmation_email, json::value(true)},
                    {keys::remote_online, json::value(c.online)}});
        standin s(db.folder(), {"server",
                                R"({"authenticate":[{"reply":{"ServerDate":"20261201T101010"}}],)"
                                R"("setUserRegistration":[{"reply":)" +
                                    c.reply + "}]}",
                                false});
        auto settings = settings_for(s);
        auto monitor = boost::make_shared<recording_monitor>();
        settings.make_proxy = [monitor] {
            auto proxy = boost::shared_ptr<Logic::ProxyManager>(new test_proxy);
            proxy->set_peer_monitor(monitor);
            return proxy;
        };
        RegManager::set_test_settings(settings);
        std::size_t const idle = log.sink->count("RegConnection: idle connection shutdown");
        start_manager();
        ASSERT_TRUE(log.sink->wait_for("RegConnection: idle connection shutdown", idle + 1)) << c.what;
        if (c.announced) {
            // The announcement is posted on the manager's pool; the next idle wait comes after it.
            EXPECT_TRUE(s.wait_until([&](standin const&) { return monitor->announced.load() > 0; }));
        }
        stop_manager();
        EXPECT_EQ(monitor->announced.load(), c.announced) << c.what;
        // Remote access on: the relay manager was started and stopped with the manager.
        if (c.online) {
            EXPECT_EQ(log.sink->count("ProxyManager::start()"), log.sink->count("ProxyManager::stop()"));
            EXPECT_GE(log.sink->count("ProxyManager::start()"), 1u);
        }
        auto const calls = s.calls();
        ASSERT_GE(calls.size(), 2u) << c.what;
        // The record without "Email" and "RequestConfirmationEmail".
        EXPECT_EQ(json::value(object(calls[1], "args")), json::decode_json(R"({"FirstName":"Ann"})"))
            << c.what;
        Data::UserDB::close();
        EXPECT_EQ(
            db.query("SELECT name, val FROM config_vars WHERE name LIKE 'reg/user/%' OR name IN "
                     "('reg/last_server_date', 'remote/display_email', 'remote/display_sn') ORDER BY name;"),
            c.expected)
            << c.what;
        std::string const local = db.query("SELECT val FROM config_vars WHERE name = 'reg/last_local_date';");
        if (c.reply != "null")
            EXPECT_TRUE(std::regex_match(local, std::regex("\"[0-9]{8}T[0-9]{6}\"\n"))) << local;
        else
            EXPECT_EQ(local, "");
        // The account secret reaches no log line.
        EXPECT_EQ(log.sink->all().find(secret), std::string::npos);
    }
}

// Version details carry the partner option and the local interface's id string.
TEST_F(AccountLink, VersionDetailsCarryPartnerAndLocalInterface) {
    trust_test_authority();
    account_test::user_db db;
    Data::RuntimeSettings::set(Data::RuntimeSettings::partner, std::string("partner-7"));
    RegConnection::set_local_ui_string("Interface/2.1");
    standin s(db.folder(), {});
    RegManager::set_test_settings(settings_for(s));
    start_manager();
    ASSERT_TRUE(wait_for_method(s, "setVersionDetails", 1));
    stop_manager();
    RegConnection::set_local_ui_string("");
    json::object const args = object(calls_of(s, "setVersionDetails")[0], "args");
    EXPECT_EQ(args.size(), 5u);
    EXPECT_EQ(text(args, "PartnerId"), "partner-7");
    EXPECT_EQ(text(args, "LocalUIString"), "Interface/2.1");
}

// Eleven failures in a row return the manager to its configured endpoint; completed work resets the
// retry value, and after it the skip rule holds the next connection back while the last exchange is
// recent.
TEST_F(AccountLink, FailuresFallBackToTheConfiguredEndpoint) {
    trust_test_authority();
    account_test::user_db db;
    int const closed = closed_port();
    standin s(db.folder(), {"server",
                            R"({"authenticate":[{"reply":{"redirect":{"host":"localhost","port":)" +
                                std::to_string(closed) + R"(}}},{}]})",
                            false});
    RegPeriods p = quick_periods();
    p.hour = 20ms;
    RegManager::set_test_settings(settings_for(s, p));
    start_manager();
    ASSERT_TRUE(s.wait_for_calls(4)) << log.sink->all();
    ASSERT_TRUE(log.sink->wait_for("sleeping for 1 hour"));
    {
        RegManager::locked_ptr m = RegManager::lock_instance();
        EXPECT_EQ(m->retry_delay(), 1u);
        m->stop();
    }
    EXPECT_EQ(log.sink->count("RegManager: connecting to reg server localhost:" + std::to_string(closed)),
              11u);
    EXPECT_EQ(log.sink->count("RegManager: connecting to reg server " + s.endpoint()), 2u);
}

// An endpoint the option gave holds: after eleven failures and more the manager still tries only that
// port, never the built-in endpoint (here the stand-in).
TEST_F(AccountLink, OptionEndpointHoldsAfterElevenFailures) {
    trust_test_authority();
    account_test::user_db db;
    standin builtin(db.folder(), {});
    std::string const closed = "localhost:" + std::to_string(closed_port());
    Data::RuntimeSettings::set(Data::RuntimeSettings::reg, closed);
    RegPeriods p = quick_periods();
    p.hour = 10ms;
    RegManager::set_test_settings(settings_for(builtin, p));
    start_manager();
    ASSERT_TRUE(log.sink->wait_for("RegManager: connecting to reg server " + closed, 13));
    {
        RegManager::locked_ptr m = RegManager::lock_instance();
        EXPECT_EQ(m->retry_delay(), 2048u);
        EXPECT_EQ(m->host() + ":" + m->port(), closed);
        m->stop();
    }
    EXPECT_EQ(log.sink->count("RegManager: connecting to reg server " + builtin.endpoint()), 0u);
    EXPECT_TRUE(builtin.journal().empty());
}

// Stop during a live connection ends it without a disconnect handler and adds the run time.
TEST_F(AccountLink, StopDuringAConnection) {
    trust_test_authority();
    account_test::user_db db;
    standin s(db.folder(), {"server", R"({"authenticate":[{"noreply":true}]})", false});
    auto offset = std::make_shared<std::atomic<long long>>(0);
    auto const base = std::chrono::system_clock::now();
    RegPeriods p = quick_periods();
    p.clock = [offset, base] { return base + std::chrono::seconds(offset->load()); };
    RegManager::set_test_settings(settings_for(s, p));
    start_manager();
    ASSERT_TRUE(s.wait_for_calls(1));
    offset->store(5);
    stop_manager();
    EXPECT_EQ(log.sink->count("sleeping for 01:00:00"), 0u);
    EXPECT_EQ(log.sink->count("RegManager::stop() done."), 1u);
    Data::UserDB::close();
    EXPECT_EQ(db.query("SELECT val FROM config_vars WHERE name = 'usage/engine_total';"), "5\n");
}

// The skip rule over an injected clock: 19 hours after the last exchange the manager sleeps on, at 20
// it connects; one file in the outbox makes it connect at once.
TEST_F(AccountLink, SkipRuleFollowsTheLastExchange) {
    trust_test_authority();
    account_test::user_db db;
    standin s(db.folder(), {});
    auto offset = std::make_shared<std::atomic<long long>>(0);
    auto const base = std::chrono::system_clock::now();
    RegPeriods p = quick_periods();
    p.hour = 30ms;
    p.clock = [offset, base] { return base + std::chrono::hours(offset->load()); };
    RegManager::set_test_settings(settings_for(s, p));
    start_manager();
    ASSERT_TRUE(log.sink->wait_for("sleeping for 1 hour")) << log.sink->all();
    offset->store(19);
    std::size_t const skipped = log.sink->count("sleeping for 1 hour");
    ASSERT_TRUE(log.sink->wait_for("sleeping for 1 hour", skipped + 2));
    EXPECT_EQ(calls_of(s, "authenticate").size(), 1u);
    offset->store(20);
    ASSERT_TRUE(wait_for_method(s, "authenticate", 2));
    ASSERT_TRUE(log.sink->wait_for("RegConnection: work complete", 2));
    // The second exchange dated the clock's 20 hours; a queued file needs no waiting.
    {
        auto const db_handle = Data::UserDB::get();
        dba::unique_transaction t(*db_handle);
        Data::User::RegOutbox(*db_handle)
            .exec("INSERT INTO main.reg_outbox (file_name, file_data) VALUES ('a.log', 'null')");
        t.commit();
    }
    ASSERT_TRUE(wait_for_method(s, "authenticate", 3));
    stop_manager();
}

// The usage figures over starts and stops.
TEST_F(AccountLink, StartsAreCountedAndRunTimeAdded) {
    trust_test_authority();
    account_test::user_db db;
    standin s(db.folder(), {});
    auto offset = std::make_shared<std::atomic<long long>>(0);
    auto const base = std::chrono::system_clock::now();
    RegPeriods p = quick_periods();
    p.first_wait = 1h;
    p.clock = [offset, base] { return base + std::chrono::seconds(offset->load()); };
    RegManager::set_test_settings(settings_for(s, p));
    for (int i = 0; i < 3; ++i) {
        start_manager();
        offset->fetch_add(7);
        stop_manager();
    }
    EXPECT_TRUE(s.calls().empty());
    EXPECT_EQ(log.sink->count("RegManager: sleeping for 3600 seconds"), 3u);
    Data::UserDB::close();
    EXPECT_EQ(db.query("SELECT name, val FROM config_vars WHERE name IN ('usage/engine_count', "
                       "'usage/engine_total') ORDER BY name;"),
              "usage/engine_count|3\nusage/engine_total|21\n");
}

// The download notification: the engine's User-Agent, at every start until a registration key exists.
TEST_F(AccountLink, DownloadNotificationUntilRegistered) {
    trust_test_authority();
    ::setenv("SSL_CERT_FILE", fixture("ca.pem").c_str(), 1);
    account_test::user_db db;
    standin s(db.folder(), {});
    struct {
        int status;
        char const* logged;
    } const pages[] = {{200, "HTTP GET reqeust successful"}, {404, "HTTP GET reqeust return 404 Not Found"}};
    for (auto const& page : pages) {
        std::string const journal =
            (db.folder() / ("page" + std::to_string(page.status) + ".jsonl")).string();
        account_test::child server({"/usr/bin/python3",
                                    std::string(VL_SOURCE_DIR) + "/tools/account_server/download_page.py",
                                    "--cert", fixture("server.pem"), "--key", fixture("server.key"),
                                    "--status", std::to_string(page.status), "--journal", journal});
        std::string const line = server.first_line();
        ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
        RegPeriods periods = quick_periods();
        periods.first_wait = 1h;
        auto settings = settings_for(s, periods);
        settings.download_host = "localhost:" + line.substr(5);
        RegManager::set_test_settings(settings);
        start_manager();
        EXPECT_TRUE(log.sink->wait_for(page.logged)) << log.sink->all();
        stop_manager();
        std::string const seen = account_test::read_text(journal);
        EXPECT_NE(seen.find("\"path\": \"/dlnotify.php\""), std::string::npos) << seen;
        EXPECT_NE(seen.find("\"user_agent\": \"" + Identity::user_agent() + "\""), std::string::npos) << seen;
    }
    // With a registration key there is no notification.
    set_values({{keys::reg_user_first_name, json::value("Ann")}});
    std::size_t const before = log.sink->count("HTTP GET reqeust");
    start_manager();
    stop_manager();
    comm::http_client::stop_instance();
    EXPECT_EQ(log.sink->count("HTTP GET reqeust"), before);
}

// ---- the connection alone, on a link the test starts

class direct_link {
  public:
    direct_link(standin const& s, RegPeriods periods, bool long_idle = false) {
        ctx_ = comm::make_ssl_context();
        SSL_CTX_set_max_proto_version(ctx_->native_handle(), TLS1_2_VERSION);
        comm::add_verify_certificate(*ctx_, account_test::read_text(fixture("ca.pem")));
        ctx_->set_verify_mode(boost::asio::ssl::verify_peer);
        conn_ = comm::ssl_connection::create(pool_, ctx_);
        rc = RegConnection::create(status, long_idle, std::move(periods));
        conn_->start(comm::protocol::JSON, rc, comm::resolver_query{"localhost", std::to_string(s.port())});
    }
    ~direct_link() {
        rc.reset();
        conn_->stop();
        conn_.reset();
        pool_.join();
        pool_.run_left_completions();
    }

    RegConnectionStatus status;
    boost::shared_ptr<RegConnection> rc;

  private:
    comm::service_pool pool_{2, "REGTEST"};
    comm::ssl_context_ptr ctx_;
    boost::shared_ptr<comm::ssl_connection> conn_;
};

// Hold tokens: a holder waits for the authentication, shares the one token, and the idle timer starts
// only when the last holder lets go.
TEST_F(AccountLink, HoldTokensKeepTheLinkOpen) {
    trust_test_authority();
    account_test::user_db db;
    {
        // Before a delayed reply: the hold returns at the reply; two holders share the token; the idle
        // delay after a hold is the long one.
        standin s(db.folder(), {"server", R"({"authenticate":[{"delay":0.3}]})", false});
        RegPeriods periods = quick_periods();
        periods.long_idle = 2s;
        direct_link link(s, periods);
        auto first = link.rc->hold_connection_open(10s);
        ASSERT_TRUE(first) << log.sink->all();
        auto second = link.rc->hold_connection_open(10s);
        EXPECT_TRUE(!first.owner_before(second) && !second.owner_before(first)) << "one shared token";
        ASSERT_TRUE(s.wait_for_calls(3));
        first.reset();
        EXPECT_EQ(log.sink->count("RegConnection: idle connection shutdown in"), 0u);
        second.reset();
        EXPECT_TRUE(log.sink->wait_for("RegConnection: idle connection shutdown in 2 seconds"));
        // A hold while the timer runs cancels it.
        auto third = link.rc->hold_connection_open(10s);
        EXPECT_TRUE(third);
        EXPECT_TRUE(log.sink->wait_for("RegConnection: timer error: "));
        third.reset();
        EXPECT_TRUE(s.wait_until([&](standin const&) { return link.rc->is_shutdown(); }));
        EXPECT_EQ(log.sink->count("RegConnection: idle connection shutdown in 2 seconds"), 2u);
        EXPECT_EQ(link.status.code, RegConnectionStatus::work_complete);
    }
    {
        // Copies of one token released on several threads at once: the last release arms the timer.
        standin s(db.folder(), {});
        RegPeriods periods = quick_periods();
        // The short idle too: the holds are taken after the start-up work, which a loaded machine may
        // otherwise let shut down the link first.
        periods.short_idle = periods.long_idle = 5s;
        direct_link link(s, periods);
        ASSERT_TRUE(s.wait_for_calls(3));
        std::vector<RegConnection::hold_token> tokens;
        for (int i = 0; i < 8; ++i) {
            tokens.push_back(link.rc->hold_connection_open(10s));
            ASSERT_TRUE(tokens.back());
        }
        std::size_t const armed = log.sink->count("RegConnection: idle connection shutdown in 5 seconds");
        std::latch go(static_cast<std::ptrdiff_t>(tokens.size()));
        std::vector<std::thread> threads;
        for (auto& t : tokens)
            threads.emplace_back([&go, token = std::move(t)]() mutable {
                go.arrive_and_wait();
                token.reset();
            });
        for (auto& t : threads)
            t.join();
        EXPECT_TRUE(log.sink->wait_for("RegConnection: idle connection shutdown in 5 seconds", armed + 1));
        EXPECT_FALSE(link.rc->is_shutdown());
    }
    {
        // No reply: the hold returns empty at its time-out; the holder's token ends the work.
        standin s(db.folder(), {"server", R"({"authenticate":[{"noreply":true}]})", false});
        direct_link link(s, quick_periods());
        EXPECT_FALSE(link.rc->hold_connection_open(200ms));
        EXPECT_TRUE(log.sink->wait_for("RegConnection: timeout waiting for authentication"));
        EXPECT_TRUE(log.sink->wait_for("RegConnection: work complete"));
    }
    {
        // A link that closes: a hold without a time limit returns empty at the close.
        standin s(db.folder(), {"server", R"({"authenticate":[{"delay":0.2,"close":true}]})", false});
        direct_link link(s, quick_periods());
        EXPECT_FALSE(link.rc->hold_connection_open(0ms));
    }
    {
        // A holder that gives up before a late reply: the work still starts when the reply comes.
        standin s(db.folder(), {"server", R"({"authenticate":[{"delay":0.5}]})", false});
        RegPeriods periods = quick_periods();
        periods.short_idle = 5s;
        direct_link link(s, periods);
        std::size_t const complete = log.sink->count("RegConnection: work complete");
        EXPECT_FALSE(link.rc->hold_connection_open(50ms));
        EXPECT_TRUE(log.sink->wait_for("RegConnection: work complete", complete + 1));
        EXPECT_TRUE(wait_for_method(s, "setVersionDetails", 1));
    }
}

// The confirmation check: it waits for the first reply (at most the bounded wait), asks the server
// while the answer is "not confirmed", and stores and announces the certificate once confirmed.
TEST_F(AccountLink, ConfirmationCheck) {
    trust_test_authority();
    // The link stays up between the checks however slowly the test runs: the idle close is not what this
    // case is about.
    RegPeriods periods = quick_periods();
    periods.short_idle = 60s;
    periods.long_idle = 60s;
    {
        account_test::user_db db;
        standin s(db.folder(), {"server", R"({"setUserRegistration":[{"noreply":true}]})", false});
        direct_link link(s, periods);
        EXPECT_THROW(link.rc->check_email_confirmed({}), comm::call_timeout);
    }
    {
        account_test::user_db db;
        std::string const der_file = (db.folder() / "client.der").string();
        auto const [status, out] = session_test::run_program(
            {"openssl", "x509", "-in", fixture("client.pem"), "-outform", "DER", "-out", der_file});
        ASSERT_EQ(status, 0) << out;
        std::string const der = account_test::read_text(der_file);
        std::string const der_base64 = json::value(stdx::binary(der.data(), der.size())).to_string().str();
        standin s(db.folder(),
                  {"server",
                   R"({"setUserRegistration":[{"reply":{"Email":"b@example.test","EmailConfirmed":false}},)"
                   R"({"reply":{"Email":"b@example.test","EmailConfirmed":false}},)"
                   R"({"reply":{"Email":"b@example.test","EmailConfirmed":true,"AccountId":"b-1"}}],)"
                   R"("getClientCertificate":[{"reply":")" +
                       der_base64 + R"("}]})",
                   false});
        std::mutex m;
        std::condition_variable cv;
        std::string received;
        auto subscription = comm::global_event_pool().register_callback<Data::User::NewCertificate>(
            [&](Data::User::NewCertificate const& e) {
                std::lock_guard<std::mutex> l(m);
                received = json::value(e.certificate).to_string().str();
                cv.notify_all();
            });
        auto link_holder = std::make_unique<direct_link>(s, periods);
        direct_link& link = *link_holder;
        auto monitor = boost::make_shared<recording_monitor>();
        auto const before = link.rc->check_email_confirmed(monitor);
        EXPECT_EQ(before.first, json::value("b@example.test"));
        EXPECT_FALSE(before.second);
        auto const asked = link.rc->check_email_confirmed(monitor);
        EXPECT_FALSE(asked.second);
        auto const now = link.rc->check_email_confirmed(monitor);
        EXPECT_TRUE(now.second);
        EXPECT_EQ(monitor->announced.load(), 1);
        {
            std::unique_lock<std::mutex> l(m);
            EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return !received.empty(); }));
            EXPECT_EQ(received, der_base64);
        }
        // Confirmed: no further server call.
        std::size_t const calls = s.calls().size();
        EXPECT_TRUE(link.rc->check_email_confirmed(monitor).second);
        EXPECT_EQ(s.calls().size(), calls);
        link_holder.reset();
        subscription.reset();
        Data::UserDB::close();
        EXPECT_EQ(db.query("SELECT name, val FROM config_vars WHERE name IN ('reg/user/EmailConfirmed', "
                           "'reg/user/AccountId', 'remote/display_sn') ORDER BY name;"),
                  "reg/user/AccountId|\"b-1\"\nreg/user/EmailConfirmed|true\nremote/display_sn|1\n");
        EXPECT_EQ(db.query("SELECT val FROM config_vars WHERE name = 'remote/certificate';"),
                  "\"" + der_base64 + "\"\n");
    }
}

} // namespace

} // namespace reg_manager_test_cases
