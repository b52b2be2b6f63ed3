// The start-up work of the account link against the stand-in account server (tools/account_server):
// the order of the calls that the registration reply sends, the client certificate, the outbox uploads,
// the peer links, and the manager's entry points. The stand-in issues certificates with its own authority,
// joins and unpacks uploads with python's gzip and journals every call; stored values are read back with
// the sqlite3 CLI, certificates with the openssl CLI and hashes with python's hashlib.

#include "account_test_support.hpp"
#include "library_session_fixture.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserEvents.hpp"
#include "Data/UserTables.hpp"
#include "Logic/PeerMonitor.hpp"
#include "Logic/ProxyManager.hpp"
#include "Logic/RegConnection.hpp"
#include "Logic/RegManager.hpp"
#include "Logic/TallowickUploader.hpp"
#include "applog/file_sink.hpp"
#include "comm/event_pool.hpp"
#include "comm/exception.hpp"
#include "comm/http_client.hpp"
#include "comm/id_string.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"
#include "comm/ssl_connection.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <regex>

namespace reg_work_test_cases {

namespace {

using account_test::calls_of;
using account_test::events_of;
using account_test::fixture;
using account_test::object;
using account_test::set_values;
using account_test::standin;
using account_test::text;
using Logic::RegConnection;
using Logic::RegManager;
using Logic::RegPeriods;
using namespace std::chrono_literals;
namespace keys = Data::User::ConfigKeys;

// Formats the time in UTC because ServerDate carries no zone, giving 15 characters such as
// 20261201T101010. Fractions of a second are lost, so callers that need exact differences must
// pass a whole second.
std::string iso_now(std::chrono::system_clock::time_point t) {
    std::time_t const s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y%m%dT%H%M%S", &tm);
    return out;
}

// A failed python assert shows up here: the non-zero exit status fails the running test with the
// program's output as the message. The output is returned even then, with its trailing newline, so
// callers compare with "ok\n" or cut the last character.
std::string run_python(std::string const& code) {
    auto const [status, out] = session_test::run_program({"/usr/bin/python3", "-c", code});
    EXPECT_EQ(status, 0) << out;
    return out;
}

// Waits short enough for a test, while email_wait stays at seconds. Fields not set here, such as
// hold_wait and clock, keep the defaults of RegPeriods; tests change single fields on the returned
// copy.
RegPeriods quick_periods() {
    RegPeriods p;
    p.first_wait = 10ms;
    p.first_wait_override = 10ms;
    p.retry_unit = 10ms;
    p.short_idle = 50ms;
    p.long_idle = 100ms;
    p.email_wait = 5s;
    return p;
}

// Records what the manager passes on to its peer monitor. The counters are atomic and the list of
// id sets is guarded by m, because the calls need not come on the thread that reads the results.
class recording_monitor : public Logic::PeerMonitor {
  public:
    void announce_online() override { ++announced; }
    void update_peers(std::set<Data::User::PeerId> const& ids) override {
        std::lock_guard<std::mutex> l(m);
        updated.push_back(ids);
    }
    void library_status_changed() override { ++library_changes; }
    std::atomic<int> announced{0};
    std::atomic<int> library_changes{0};
    std::mutex m;
    std::vector<std::set<Data::User::PeerId>> updated;
};

// Adds nothing to the base class. The number of managers created is counted by the make_proxy
// lambda in RemoteAccessConfigChanged, not here.
class counting_proxy : public Logic::ProxyManager {};

// An uploader double: a fixed answer, or comm::connection_failure.
struct uploader_double : Logic::TallowickUploader {
    explicit uploader_double(std::optional<json::value> answer) : answer(std::move(answer)) {}
    json::value send_invite(std::set<std::string> const&, std::string const&) override {
        // An optional that holds a null json::value is still an answer and is returned as null;
        // only an empty optional throws. The Invitations rows rely on this difference between a
        // null answer and no service.
        if (!answer) throw comm::connection_failure("upload service down");
        return *answer;
    }
    std::optional<json::value> answer;
};

// Shared set-up for tests that drive the process-wide RegManager. What SetUp and the tests put
// into static settings has to be undone in TearDown, since the next test runs in the same process.
class RegWork : public testing::Test {
  protected:
    void SetUp() override {
        comm::local_id_string = Identity::user_agent();
        // A function-local static is initialised once per process, so the event pool gets its
        // single thread at the first test and no further thread at each later SetUp.
        static bool const event_threads = [] {
            comm::global_event_pool().pool().start_threads(1);
            return true;
        }();
        (void)event_threads;
        Data::RuntimeSettings::set(Data::RuntimeSettings::server_ca, fixture("ca.pem"));
    }
    // Runs after a failed ASSERT as well, which leaves the test body early. That is why
    // file_logger is erased here although OutboxUploads erases it at the end of each row: an early
    // return there would leave the sink registered for the next test.
    void TearDown() override {
        RegManager::set_test_settings(std::nullopt);
        Logic::TallowickUploader::set_factory({});
        comm::http_client::stop_instance();
        using S = Data::RuntimeSettings;
        S::erase(S::server_ca);
        S::erase(S::file_logger);
    }

    RegManager::test_settings settings_for(standin const& s, RegPeriods periods = quick_periods()) {
        RegManager::test_settings t;
        t.default_host = "localhost";
        t.default_port = std::to_string(s.port());
        t.download_host = "127.0.0.1:1";
        t.periods = std::move(periods);
        return t;
    }

    // The temporary locked pointer lives until the end of the full expression, so the manager
    // stays locked during start(). stop_manager gets the same effect for stop() with a named
    // local.
    static void start_manager() { RegManager::lock_instance()->start(); }
    static void stop_manager() {
        RegManager::locked_ptr m = RegManager::lock_instance();
        m->stop();
    }

    // The table object serves only as a way to run SQL, so the statement may name other tables, as
    // the inserts into main.peers do. The commit comes last, so a statement that throws never
    // reaches it. Text is spliced in unescaped: values must not contain a single quote.
    void exec(std::string const& sql) {
        auto const db = Data::UserDB::get();
        dba::unique_transaction t(*db);
        Data::User::RegOutbox(*db).exec(sql);
        t.commit();
    }

    // One connection's work: start, wait until the link idled out, stop.
    void run_once(standin const& s, RegPeriods periods = quick_periods()) {
        RegManager::set_test_settings(settings_for(s, std::move(periods)));
        // The count is taken before the start because the captured log lasts for the whole test.
        // On the second run within a test, one shutdown line is already there, so the wait must
        // ask for two; waiting for one would return at once and stop the manager in the middle of
        // its work.
        std::size_t const idle = log.sink->count("RegConnection: idle connection shutdown\n");
        start_manager();
        EXPECT_TRUE(log.sink->wait_for("RegConnection: idle connection shutdown\n", idle + 1))
            << log.sink->all();
        stop_manager();
    }

    // One log per test, not per table row: counts and text add up over the rows. Checks therefore
    // use a minimum count, a difference, or the text after a remembered position.
    account_test::captured_log log;
};

// A fragment without outer braces, so each test can join further scripted methods to it with
// commas. The AccountId matters too: LinkHashRepair expects hashes computed with "me-1" as the own
// account id.
std::string const confirmed_registration =
    R"("setUserRegistration":[{"reply":{"Email":"me@example.test","EmailConfirmed":true,"AccountId":"me-1"}}])";

// The calls the registration reply sends, in order, for a confirmed and an unconfirmed address; the calls
// that replies lead to come after the call whose reply led to them.
TEST_F(RegWork, StartUpSequenceRunsInOrder) {
    // A null answer from the double lets the invitation go on to invitePhotos without a real
    // upload service.
    Logic::TallowickUploader::set_factory(
        [] { return boost::shared_ptr<Logic::TallowickUploader>(new uploader_double(json::value())); });
    struct {
        char const* what;
        bool confirmed;
        std::vector<std::string> sent;
        std::vector<std::pair<std::string, std::string>> follows; // (call, the call it follows)
    } const cases[] = {
        {"confirmed",
         true,
         {"setUsername", "linkGet", "inviteRequest", "setVersionDetails", "startFileUpload", "setUsageData"},
         {{"getIssuerCertificate", "setUsername"},
          {"linkRefresh", "linkGet"},
          {"invitePhotos", "inviteRequest"},
          {"uploadFileChunk", "startFileUpload"}}},
        {"unconfirmed",
         false,
         {"getIssuerCertificate", "setVersionDetails", "startFileUpload", "setUsageData"},
         {{"uploadFileChunk", "startFileUpload"}}},
    };
    for (auto const& c : cases) {
        account_test::user_db db;
        set_values({{keys::reg_user_account_id, json::value("me-1")}});
        // A peer with an address and state 1 is what leads to inviteRequest. The unconfirmed row
        // has the same peer but expects no invitation, so both rows start from equal data and
        // differ only in the registration reply.
        exec("INSERT INTO main.peers (peer_email, peer_state, peer_sn) VALUES ('friend@example.test', 1, 0)");
        exec("INSERT INTO main.reg_outbox (file_name, file_data) VALUES ('request-1', '{\"a\":1}')");
        std::string const registration =
            c.confirmed
                ? confirmed_registration
                : R"("setUserRegistration":[{"reply":{"Email":"me@example.test","EmailConfirmed":false}}])";
        // The linkGet record names a hash that the local table does not hold, with state 3; taking
        // it over is what leads to the linkRefresh expected by the confirmed row. In the
        // unconfirmed row linkGet is not among the expected calls, so this part of the script has
        // no effect there.
        standin s(db.folder(), {"server",
                                "{" + registration +
                                    R"(,"linkGet":[{"reply":[{"LinkHash":"HHHH","Version":3,"Data":3}]}],)"
                                    R"("inviteRequest":[{"reply":"invite-7"}]})",
                                false});
        run_once(s);
        auto const methods = s.methods();
        ASSERT_GE(methods.size(), 2u) << c.what;
        auto const first = std::find(methods.begin(), methods.end(), "setUserRegistration");
        ASSERT_NE(first, methods.end());
        // Takes as many calls after setUserRegistration as the row lists, but no more than were
        // journaled. With six expected and four received the copy has four entries, so the
        // comparison fails with a readable list instead of running past the end of the vector.
        std::vector<std::string> const direct(
            first + 1, first + 1 + std::min<std::ptrdiff_t>(c.sent.size(), methods.end() - first - 1));
        EXPECT_EQ(direct, c.sent) << c.what;
        // Compares the first occurrence of each call. If the earlier call is missing, its position
        // equals the size of the list, which no found call can exceed, so the order check fails
        // without a separate test for it.
        for (auto const& [call, after] : c.follows) {
            auto const at = std::find(methods.begin(), methods.end(), call);
            auto const before = std::find(methods.begin(), methods.end(), after);
            EXPECT_NE(at, methods.end()) << c.what << ": " << call;
            EXPECT_LT(before - methods.begin(), at - methods.begin()) << c.what << ": " << call;
        }
        EXPECT_TRUE(log.sink->count("RegConnection: work complete") >= 1);
        EXPECT_EQ(events_of(s, "upload").size(), 1u) << c.what;
    }
}

// The client certificate, one case per row: the call chosen by the stored user name, the checks that only
// report, the user name check and the stored text, read on the closed file.
TEST_F(RegWork, ClientCertificates) {
    // The names in a certificate are compared as SHA-1 hex digests, not as plain text. The
    // matching row puts this hash second in the list, so a check of the first name alone would not
    // pass.
    std::string const alice_hash = comm::ssl::sha1_to_hex("alice");
    struct {
        char const* what;
        std::optional<json::value> username; // none: absent
        std::string issue;                   // the stand-in's "issue" action, or a fixed reply
        long long clock_ahead;               // seconds the local clock runs ahead of the server
        char const* call;
        std::vector<char const*> logged;
        std::vector<char const*> not_logged;
        char const* stored_username; // the sqlite3 line, "" when absent
        bool stored;
        bool issuer_asked;
    } const cases[] = {
        {"no user name", std::nullopt, R"({"issue":{}})", 0, "setUsername", {}, {"invalid"}, "", true, true},
        {"an empty user name",
         json::value(""),
         R"({"issue":{}})",
         0,
         "getClientCertificate",
         {},
         {},
         "\"\"\n",
         true,
         true},
        {"the user name among the names",
         json::value("alice"),
         R"({"issue":{"names":["0000000000000000000000000000000000000000",")" + alice_hash + R"("]}})",
         0,
         "getClientCertificate",
         {},
         {"not found in new certificate"},
         "\"alice\"\n",
         true,
         true},
        {"names without the user name",
         json::value("alice"),
         R"({"issue":{"names":["other"]}})",
         0,
         "getClientCertificate",
         {"username 'alice' not found in new certificate"},
         {},
         "null\n",
         true,
         true},
        {"valid from tomorrow",
         std::nullopt,
         R"({"issue":{"not_before":86400}})",
         0,
         "setUsername",
         {"invalid certificate"},
         {},
         "",
         true,
         true},
        {"a clock 48 hours ahead",
         std::nullopt,
         R"({"issue":{}})",
         48 * 3600,
         "setUsername",
         {},
         {"invalid local clock"},
         "",
         true,
         true},
        {"a clock 48 hours and a second ahead",
         std::nullopt,
         R"({"issue":{}})",
         48 * 3600 + 1,
         "setUsername",
         {"invalid local clock"},
         {},
         "",
         true,
         true},
        {"undecodable",
         std::nullopt,
         R"({"reply":"bm90IGEgY2VydGlmaWNhdGU="})",
         0,
         "setUsername",
         {"failed to decode certificate"},
         {},
         "",
         false,
         false},
    };
    for (auto const& c : cases) {
        account_test::user_db db;
        if (c.username) set_values({{keys::remote_username, *c.username}});
        // Cut to whole seconds because ServerDate has no finer part. The same value feeds the
        // scripted reply and the local clock, so the difference is exactly clock_ahead: 172800
        // seconds is still accepted, 172801 is reported. A leftover fraction would push the first
        // of these over the limit.
        auto const server_now =
            std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        // Presence decides, not content: an empty stored name still counts as a name and leads to
        // getClientCertificate, while only an absent value leads to setUsername. The row's
        // certificate reply has to be scripted under the method that will really be called.
        std::string const method = c.username ? "getClientCertificate" : "setUsername";
        standin s(db.folder(), {"server",
                                R"({"authenticate":[{"reply":{"ServerDate":")" + iso_now(server_now) +
                                    R"("}}],)" + confirmed_registration + R"(,"linkGet":[{"reply":[]}],")" +
                                    method + R"(":[)" + c.issue + "]}",
                                false});
        std::mutex m;
        std::vector<std::string> received;
        // The callback refers to m and received, so both are declared first and outlive the
        // subscription. It turns the event's bytes into base64 text, the form in which the
        // database keeps the certificate, so that the two can be compared directly.
        auto subscription = comm::global_event_pool().register_callback<Data::User::NewCertificate>(
            [&](Data::User::NewCertificate const& e) {
                std::lock_guard<std::mutex> l(m);
                received.push_back(json::value(e.certificate).to_string().str());
            });
        RegPeriods p = quick_periods();
        // The issuer's certificate is asked without holding the connection, so an idle shutdown of a
        // few milliseconds can come before its reply on a loaded machine; a second lets the reply land.
        p.short_idle = p.long_idle = 1s;
        long long const ahead = c.clock_ahead;
        // A clock that stands still: it returns the same instant however long the run takes, so
        // the rows at the 48-hour limit do not depend on the speed of the machine. The values are
        // captured by copy because the function is kept with the periods.
        p.clock = [server_now, ahead] { return server_now + std::chrono::seconds(ahead); };
        // Remembers where this row's log begins. Without the cut, the not_logged checks could find
        // lines written by earlier rows.
        std::size_t const before = log.sink->all().size();
        run_once(s, p);
        std::string const logs = log.sink->all().substr(before);
        EXPECT_EQ(calls_of(s, c.call).size(), 1u) << c.what;
        for (auto const* l : c.logged)
            EXPECT_NE(logs.find(l), std::string::npos) << c.what << ": " << l;
        for (auto const* l : c.not_logged)
            EXPECT_EQ(logs.find(l), std::string::npos) << c.what << ": " << l;
        EXPECT_EQ(calls_of(s, "getIssuerCertificate").size(), c.issuer_asked ? 1u : 0u) << c.what;
        // The engine sends its public key in the auth part of authenticate. It is kept here to
        // show later that the issued certificate belongs to this very key.
        std::string const engine_key = text(object(calls_of(s, "authenticate")[0], "auth"), "public_key");
        Data::UserDB::close();
        subscription.reset();
        EXPECT_EQ(db.query("SELECT val FROM config_vars WHERE name = 'remote/username';"), c.stored_username)
            << c.what;
        std::string stored = db.query("SELECT val FROM config_vars WHERE name = 'remote/certificate';");
        // A reply that cannot be decoded must leave no stored value, and there is then no
        // certificate to examine, so the remaining checks are skipped for that row.
        if (!c.stored) {
            EXPECT_EQ(stored, "") << c.what;
            continue;
        }
        // The sqlite3 output is a JSON string in quotes plus a newline. The size check comes first
        // because size() - 3 is unsigned and would wrap around for shorter output, such as that of
        // a missing row.
        ASSERT_GT(stored.size(), 3u) << c.what;
        // Drops the opening quote, the closing quote and the newline: a six-character output "abc"
        // with its newline becomes substr(1, 3), which is abc.
        stored = stored.substr(1, stored.size() - 3);
        {
            std::lock_guard<std::mutex> l(m);
            EXPECT_EQ(received, std::vector<std::string>{stored})
                << c.what << ": the subscriber gets the bytes";
        }
        // The stored certificate is the issued DER, for the engine's own key.
        std::string const cert_file = (db.folder() / "cert.der").string();
        std::string const key_file = (db.folder() / "key.der").string();
        // Both values are base64 of DER, so they are decoded into files that the openssl CLI can
        // read: the certificate as X.509, the key as a bare RSAPublicKey structure, hence the
        // -RSAPublicKey_in option further down.
        for (auto const& [file, b64] : {std::pair{cert_file, stored}, std::pair{key_file, engine_key}}) {
            stdx::binary const der = json::value(b64).to_binary();
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<char const*>(der.data()), der.size());
        }
        auto const [cs, cert_modulus] = session_test::run_program(
            {"openssl", "x509", "-inform", "DER", "-in", cert_file, "-noout", "-modulus"});
        auto const [ks, key_modulus] = session_test::run_program(
            {"openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", key_file, "-noout", "-modulus"});
        EXPECT_EQ(cs, 0) << cert_modulus;
        EXPECT_EQ(ks, 0) << key_modulus;
        // An RSA key is identified by its modulus, so equal moduli mean that the certificate was
        // issued for the key the engine sent. Both exit statuses are checked before, since two
        // equal error texts would otherwise pass as a match.
        EXPECT_EQ(cert_modulus, key_modulus) << c.what;
        std::string const issuer =
            db.query("SELECT val FROM config_vars WHERE name = 'remote/issuer_certificate';");
        // Only the length is checked, which is enough to tell a stored certificate from an absent,
        // null or empty value.
        EXPECT_GT(issuer.size(), 100u) << c.what;
    }
}

// The same certificate twice: the second reply writes nothing and only completes a missing issuer.
TEST_F(RegWork, UnchangedCertificateWritesNothing) {
    account_test::user_db db;
    // The fixture is PEM, but the engine stores and receives base64 of DER, so the file is
    // converted first. The same b64 text is then both the stored value and the scripted reply,
    // which makes the reply an unchanged certificate.
    std::string const der_file = (db.folder() / "client.der").string();
    auto const [status, out] = session_test::run_program(
        {"openssl", "x509", "-in", fixture("client.pem"), "-outform", "DER", "-out", der_file});
    ASSERT_EQ(status, 0) << out;
    std::string const der = account_test::read_text(der_file);
    std::string const b64 = json::value(stdx::binary(der.data(), der.size())).to_string().str();
    // The issuer value need not be a certificate: that something is stored there is enough for the
    // engine not to ask for it. No user name is stored, so the certificate arrives through
    // setUsername.
    set_values(
        {{keys::remote_certificate, json::value(b64)}, {keys::remote_issuer_certificate, json::value("x")}});
    standin s(db.folder(), {"server",
                            "{" + confirmed_registration +
                                R"(,"linkGet":[{"reply":[]}],"setUsername":[{"reply":")" + b64 + R"("}]})",
                            false});
    run_once(s);
    EXPECT_EQ(log.sink->count("certificate has not changed"), 1u);
    EXPECT_EQ(calls_of(s, "getIssuerCertificate").size(), 0u);
}

// The outbox, one case per row: queued rows and files in the log sink's folder, the stand-in's answers,
// what it received whole and what stays queued.
TEST_F(RegWork, OutboxUploads) {
    // The bytes repeat only every 251 positions, beginning 0, 138, 25. As 251 is prime, blocks
    // whose size is a power of two start at different points of the pattern, so a lost, doubled or
    // swapped block changes the content that is compared.
    std::string big(32768, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) % 251);
    struct file {
        std::string name;
        std::string content; // "<folder>": a folder of that name
    };
    struct upload {
        std::string filename;
        // The completion flag of each received chunk, in order. Three entries with only the last
        // one true mean that the file came in three chunk calls.
        std::vector<bool> complete;
        std::string content; // "*": not compared
        // The flag sent with startFileUpload. It is false only for the log file the sink is still
        // writing, whose content is not final yet.
        bool start_complete = true;
    };
    struct {
        char const* what;
        std::vector<std::string> rows; // log file names; "doc:" + name for the document row
        std::vector<file> files;
        std::string scenario;
        std::vector<upload> received;
        // Empty in each row: a file that is refused, missing or unreadable leaves the queue as
        // well, so it cannot hold up the others for ever. Only a lost link keeps a file queued,
        // and that is checked between the two connections.
        std::string queued; // rows left, sqlite3 lines
        char const* logged;
        int connections = 1;
    } const cases[] = {
        {"an empty outbox", {}, {}, "", {}, "", nullptr},
        {"log files, newest first",
         {"vl-20200101T000000.log", "vl-20210101T000000.log", "<current>"},
         {{"vl-20200101T000000.log", "old"}, {"vl-20210101T000000.log", "newer"}},
         "",
         {{"<current>.gz", {true}, "*", false},
          {"vl-20210101T000000.log.gz", {true}, "newer"},
          {"vl-20200101T000000.log.gz", {true}, "old"}},
         "",
         nullptr},
        {"32768 bytes and an empty file",
         {"a.log", "b.log"},
         {{"a.log", ""}, {"b.log", big}},
         "",
         {{"b.log.gz", {false, false, true}, big}, {"a.log.gz", {true}, ""}},
         "",
         nullptr},
        {"a null handle",
         {"a.log"},
         {{"a.log", "x"}},
         R"("startFileUpload":[{"reply":null}])",
         {},
         "",
         nullptr},
        {"a server error in the middle",
         {"a.log", "b.log"},
         {{"a.log", "first"}, {"b.log", big}},
         R"("uploadFileChunk":[{},{"error":[6,"disk full"]},{}])",
         {{"a.log.gz", {true}, "first"}},
         "",
         "RegConnection: file upload call failed (6) disk full"},
        {"a link closed after the second chunk",
         {"b.log"},
         {{"b.log", big}},
         R"("uploadFileChunk":[{},{"close":true},{}])",
         {{"b.log.gz", {false, false, true}, big}},
         "",
         nullptr,
         2},
        {"a log name that is a folder",
         {"dir.log", "a.log"},
         {{"dir.log", "<folder>"}, {"a.log", "x"}},
         "",
         {{"a.log.gz", {true}, "x"}},
         "",
         "RegConnection: cannot upload file (cannot open): dir.log"},
        {"a missing log file",
         {"gone.log"},
         {},
         "",
         {},
         "",
         "RegConnection: cannot upload file (not found): gone.log"},
    };
    for (auto const& c : cases) {
        account_test::user_db db;
        std::filesystem::path const logs = db.folder() / "logs";
        std::filesystem::create_directories(logs);
        auto sink = std::make_shared<applog::file_sink>(logs, "vl-", 10, applog::log_level::info);
        // The outbox stores bare file names; they are found in the folder of the sink registered
        // here. The sink must therefore be set before the manager starts.
        Data::RuntimeSettings::set(Data::RuntimeSettings::file_logger, sink);
        std::string const current = sink->current_file();
        // Replaces the nine characters of the marker by the sink's real file name, which is known
        // only at run time. It works inside longer names too, so the marker followed by .gz
        // becomes the expected upload name.
        auto const named = [&](std::string n) {
            auto const at = n.find("<current>");
            return at == std::string::npos ? n : n.replace(at, 9, current);
        };
        for (auto const& f : c.files) {
            if (f.content == "<folder>")
                std::filesystem::create_directories(logs / f.name);
            else
                std::ofstream(logs / f.name, std::ios::binary) << f.content;
        }
        for (auto const& r : c.rows)
            exec("INSERT INTO main.reg_outbox (file_name) VALUES ('" + named(r) + "')");
        // Scripted answers are used up in call order across files. In the row with the server
        // error, b.log goes first because it was queued last: its first chunk is accepted, its
        // second gets the error, and the third answer serves the only chunk of a.log, which
        // therefore arrives whole.
        standin s(db.folder(), {"server", "{" + c.scenario + "}", false});
        if (c.connections == 2) {
            // The first link ends when the stand-in closes it; the file stays queued for the next one.
            RegManager::set_test_settings(settings_for(s));
            start_manager();
            EXPECT_TRUE(s.wait_until([](standin const& j) { return !events_of(j, "closed").empty(); }));
            stop_manager();
            auto const handle = Data::UserDB::get();
            Data::User::RegOutbox outbox(*handle);
            ASSERT_EQ(dba::query(dba::select(outbox.file_name)), 1u) << c.what;
            EXPECT_EQ(outbox.file_name.get(), "b.log") << c.what;
        }
        run_once(s);
        auto const uploads = events_of(s, "upload");
        // An assertion that ends the test, because the loop below indexes received by the position
        // of each upload and needs both lists to be equally long.
        ASSERT_EQ(uploads.size(), c.received.size()) << c.what;
        for (std::size_t i = 0; i < uploads.size(); ++i) {
            auto const& u = uploads[i];
            auto const& want = c.received[i];
            EXPECT_EQ(text(u, "filename"), named(want.filename)) << c.what;
            EXPECT_FALSE(u.count(json::string("unpack_error"))) << c.what << ": " << text(u, "unpack_error");
            json::array complete;
            for (bool b : want.complete)
                complete.push_back(json::value(b));
            EXPECT_EQ(u[json::string("complete")], json::value(complete)) << c.what;
            EXPECT_EQ(u[json::string("start_complete")], json::value(want.start_complete)) << c.what;
            // The current log file may grow between queueing and reading, so its content has no
            // fixed expected value.
            if (want.content != "*") {
                stdx::binary const got = json::value(text(u, "content")).to_binary();
                EXPECT_EQ(std::string(reinterpret_cast<char const*>(got.data()), got.size()), want.content)
                    << c.what;
            }
        }
        // With nothing queued the chain must end without opening an upload at all, not open one
        // and find it empty.
        if (c.rows.empty()) {
            EXPECT_TRUE(calls_of(s, "startFileUpload").empty()) << c.what;
        }
        if (c.logged) {
            EXPECT_GE(log.sink->count(c.logged), 1u) << c.what;
        }
        // The setting and the local pointer both hold a share of the sink, so both are given up
        // before the next row creates a sink in its own folder.
        Data::RuntimeSettings::erase(Data::RuntimeSettings::file_logger);
        sink.reset();
        Data::UserDB::close();
        EXPECT_EQ(db.query("SELECT file_name FROM reg_outbox;"), c.queued) << c.what;
    }
}

// A document goes unpacked: its text is the two-space indented print of the stored value.
TEST_F(RegWork, DocumentUploadsItsIndentedText) {
    account_test::user_db db;
    // Holds no single quote and no backslash, which allows the same text to be placed in an SQL
    // literal and in a python literal below.
    std::string const document = R"({"Request":{"Subject":"help","Lines":["one","two"]},"Version":3})";
    // A row with file_data is sent from the table itself and not from a file in the log folder, so
    // no file sink is needed here and the upload name gets no .gz ending.
    exec("INSERT INTO main.reg_outbox (file_name, file_data) VALUES ('request-20261201T101010', '" +
         document + "')");
    standin s(db.folder(), {});
    run_once(s);
    auto const uploads = events_of(s, "upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(text(uploads[0], "filename"), "request-20261201T101010");
    EXPECT_EQ(uploads[0][json::string("complete")], json::decode_json("[true]"));
    // The base64 alphabet has no quotes or backslashes, so the text can stand in the python
    // source. The script lowers the depth before checking a closing line and raises it after an
    // opening one: the entries of Lines sit at depth 3, six spaces in, and their closing bracket
    // is back at depth 2, four spaces in.
    std::string const b64 = text(uploads[0], "content");
    // python parses the text back to the stored value; every nested line is indented two more spaces.
    std::string const checked = run_python("import base64, json\n"
                                           "t = base64.b64decode('" +
                                           b64 +
                                           "').decode()\n"
                                           "assert json.loads(t) == json.loads('" +
                                           document +
                                           "'), t\n"
                                           "depth = 0\n"
                                           "for line in t.splitlines():\n"
                                           "    s = line.lstrip(' ')\n"
                                           "    if s[:1] in ']}': depth -= 1\n"
                                           "    assert len(line) - len(s) == 2 * depth, (line, depth)\n"
                                           "    if s.endswith(('{', '[')): depth += 1\n"
                                           "print('ok')\n");
    EXPECT_EQ(checked, "ok\n");
}

// The peers table merged with a scripted "linkGet" reply: every transition, the repair of a lost hash,
// the purge of removed links and the calls sent back, read with sqlite3 afterwards.
TEST_F(RegWork, LinksFollowTheServerByVersion) {
    struct {
        char const* what;
        std::vector<std::string>
            rows; // INSERT value lists: (account_id, link_id, link_hash, peer_email, peer_sn, peer_state)
        // Records that do not fit are passed over without spoiling the rest: in the first row the
        // record whose Version is a string and the bare string "junk" leave no trace in the table.
        std::string records;               // the "linkGet" reply
        // A higher server version wins and an equal one leaves the row alone: H4 stays 5|0
        // although the server says 3. A server state 0 gives state 0 when the row has an account
        // id (H5) and state 4 when it has none (H6) or the link is new (S0). The taken-over rows
        // lose their address, and NULL is printed as nothing.
        std::string peers;                 // link_hash|peer_email|peer_sn|peer_state, ordered by hash
        // A local link missing from the reply is sent back if its state is 0, as H1 is; H2 is
        // missing too, but with state 1 it is neither sent nor changed. The strings follow the
        // order in which the calls arrived.
        std::vector<std::string> link_set; // "hash state version"
        // Names links on which both sides agree after the merge. H4 is left out because its local
        // state still differs from the server's, and H1 because the server did not list it. In the
        // second row the purged R7 is still named.
        std::string refreshed;             // the "LinkHashes" of "linkRefresh", "" when none is sent
    } const cases[] = {
        {"transitions",
         {"('a1','l1','H1','x@t',5,0)", "('a2','l2','H2','x2@t',5,1)", "('a3','l3','H3',NULL,5,3)",
          "('a4','l4','H4',NULL,5,0)", "('a5','l5','H5','e5@t',2,1)", "(NULL,NULL,'H6','e6@t',2,1)",
          "('a7','l7','H7',NULL,2,0)", "('a8','l8','H8','e8@t',2,0)"},
         R"([{"LinkHash":"H3","Version":5,"Data":3},{"LinkHash":"H4","Version":5,"Data":3},)"
         R"({"LinkHash":"H5","Version":6,"Data":0},{"LinkHash":"H6","Version":6,"Data":0},)"
         R"({"LinkHash":"H7","Version":6,"Data":3},{"LinkHash":"H8","Version":6,"Data":5},)"
         R"({"LinkHash":"S0","Version":4,"Data":0},{"LinkHash":"S3","Version":4,"Data":3},)"
         R"({"LinkHash":"S5","Version":3,"Data":5},{"LinkHash":"ST","Version":"9","Data":0},"junk"])",
         "H1|x@t|5|0\nH2|x2@t|5|1\nH3||5|3\nH4||5|0\nH5||6|0\nH6||6|4\nH7||6|3\nH8||6|5\nS0||4|4\nS3||4|3\n",
         {"H1 0 5"},
         R"(["H3","H5","H6","H7","S0","S3"])"},
        {"removed links: only the highest version survives",
         {"(NULL,NULL,'R7',NULL,7,5)", "(NULL,NULL,'R9',NULL,9,5)", "('a1','l1','H1',NULL,4,0)"},
         R"([{"LinkHash":"R7","Version":7,"Data":5},{"LinkHash":"R9","Version":9,"Data":5},)"
         R"({"LinkHash":"H1","Version":4,"Data":0}])",
         "H1||4|0\nR9||9|5\n",
         {},
         R"(["H1","R7","R9"])"},
        {"a removed link above every local version",
         {"('a1','l1','H1',NULL,4,0)"},
         R"([{"LinkHash":"RX","Version":10,"Data":5}])",
         "H1||4|0\nRX||10|5\n",
         {"H1 0 4"},
         ""},
    };
    for (auto const& c : cases) {
        account_test::user_db db;
        for (auto const& r : c.rows)
            exec("INSERT INTO main.peers (account_id, link_id, link_hash, peer_email, peer_sn, peer_state) "
                 "VALUES " +
                 r);
        standin s(
            db.folder(),
            {"server", "{" + confirmed_registration + R"(,"linkGet":[{"reply":)" + c.records + "}]}", false});
        run_once(s);
        std::vector<std::string> sent;
        for (auto const& call : calls_of(s, "linkSet")) {
            json::object const a = object(call, "args");
            sent.push_back(text(a, "LinkHash") + " " +
                           std::to_string(a[json::string("Data")].get<long long>()) + " " +
                           std::to_string(a[json::string("Version")].get<long long>()));
        }
        EXPECT_EQ(sent, c.link_set) << c.what;
        auto const refresh = calls_of(s, "linkRefresh");
        if (c.refreshed.empty()) {
            EXPECT_TRUE(refresh.empty()) << c.what;
        } else {
            ASSERT_EQ(refresh.size(), 1u) << c.what;
            // Compared as JSON arrays, so the order of the hashes counts and not just which ones
            // are present.
            EXPECT_EQ(object(refresh[0], "args")[json::string("LinkHashes")], json::decode_json(c.refreshed))
                << c.what;
        }
        Data::UserDB::close();
        EXPECT_EQ(
            db.query("SELECT link_hash, peer_email, peer_sn, peer_state FROM peers ORDER BY link_hash;"),
            c.peers)
            << c.what;
    }
}

// A lost hash is computed again (python's hashlib over "own account link") and the row that held it
// gives way; without an own account id nothing is written.
TEST_F(RegWork, LinkHashRepair) {
    {
        account_test::user_db db;
        // The digest has 20 bytes, of which the first 18 are used; 18 divides by 3, so the base64
        // text is exactly 24 characters without padding.
        std::string const expected = run_python(
            "import base64, hashlib\n"
            "print(base64.b64encode(hashlib.sha1(b'me-1 acc-9 link-9').digest()[:18]).decode())\n");
        // Cuts the newline that print adds; left in, it would become part of the hash in the
        // insert below.
        std::string const hash = expected.substr(0, expected.size() - 1);
        exec("INSERT INTO main.peers (account_id, link_id, link_hash, peer_sn, peer_state) VALUES ('acc-9', "
             "'link-9', NULL, 3, 0)");
        // A second row that already holds the hash the repair will compute, but without an
        // account. Afterwards only the acc-9 row may remain: it knows the account and link, and
        // two rows with one hash could not be told apart by the merge.
        exec("INSERT INTO main.peers (link_hash, peer_sn, peer_state) VALUES ('" + hash + "', 1, 4)");
        standin s(db.folder(),
                  {"server", "{" + confirmed_registration + R"(,"linkGet":[{"reply":[]}]})", false});
        run_once(s);
        EXPECT_EQ(log.sink->count("RegConnection: some peers missing LinkHash"), 1u);
        Data::UserDB::close();
        EXPECT_EQ(db.query("SELECT account_id, link_hash, peer_sn FROM peers;"), "acc-9|" + hash + "|3\n");
    }
    {
        account_test::user_db db;
        exec("INSERT INTO main.peers (link_hash, peer_sn, peer_state) VALUES ('H1', 1, 0)");
        // The address is confirmed but the reply has no AccountId and none is stored, so no hash
        // can be computed. The whole merge is then left out: the server's S0 is not added and the
        // local H1 is not sent.
        standin s(db.folder(), {"server",
                                R"({"setUserRegistration":[{"reply":{"EmailConfirmed":true}}],)"
                                R"("linkGet":[{"reply":[{"LinkHash":"S0","Version":4,"Data":0}]}]})",
                                false});
        run_once(s);
        EXPECT_GE(log.sink->count("RegConnection: my account id not known"), 1u);
        EXPECT_TRUE(calls_of(s, "linkSet").empty());
        Data::UserDB::close();
        EXPECT_EQ(db.query("SELECT link_hash FROM peers;"), "H1\n");
    }
}

// The manager's entry points, against the stand-in and the relay seam.
TEST_F(RegWork, EntryPoints) {
    RegPeriods waiting = quick_periods();
    waiting.first_wait = 1h; // the manager's own first connection never comes
    {
        // get_connection before the first tick connects at once; json_call gives the reply's data, and an
        // error reply throws the exception of its code with its text.
        account_test::user_db db;
        standin s(
            db.folder(),
            {"server", R"({"accountGet":[{"reply":{"Name":"n"}},{"error":[9,"no such account"]}]})", false});
        RegManager::set_test_settings(settings_for(s, waiting));
        start_manager();
        // Declared outside the inner block so that the manager's lock is released before the calls
        // are made; json_call waits for a reply, and the lock should not be held for that time.
        Logic::RegConnectionHandle handle;
        {
            RegManager::locked_ptr m = RegManager::lock_instance();
            handle = m->get_connection();
        }
        ASSERT_TRUE(handle);
        EXPECT_EQ(handle.json_call("accountGet", json::object()), json::decode_json(R"({"Name":"n"})"));
        try {
            handle.json_call("accountGet", json::object());
            ADD_FAILURE() << "no exception";
        } catch (comm::not_found_error const& e) {
            EXPECT_EQ(std::string(e.what()), "no such account");
        }
        // Gives up the connection before the manager is stopped, so that no handle outlives the
        // manager's run.
        handle = Logic::RegConnectionHandle();
        stop_manager();
    }
    {
        // No authenticate reply within the hold wait: an empty handle.
        account_test::user_db db;
        standin s(db.folder(), {"server", R"({"authenticate":[{"noreply":true}]})", false});
        RegPeriods p = waiting;
        p.hold_wait = 200ms;
        RegManager::set_test_settings(settings_for(s, p));
        start_manager();
        {
            RegManager::locked_ptr m = RegManager::lock_instance();
            EXPECT_FALSE(m->get_connection());
        }
        EXPECT_EQ(log.sink->count("RegManager::get_connection() failed"), 1u);
        stop_manager();
    }
    {
        // files_queued starts an upload; the start-up's own start finds the chain running or done.
        account_test::user_db db;
        standin s(db.folder(), {});
        RegManager::set_test_settings(settings_for(s, waiting));
        std::size_t const idle = log.sink->count("RegConnection: idle connection shutdown\n");
        start_manager();
        exec("INSERT INTO main.reg_outbox (file_name, file_data) VALUES ('request-1', '[1]')");
        {
            RegManager::locked_ptr m = RegManager::lock_instance();
            m->files_queued();
        }
        EXPECT_TRUE(s.wait_until([](standin const& j) { return !events_of(j, "upload").empty(); }));
        // Waiting for the upload alone would be too early: the start-up sequence may still try to
        // start the outbox itself. Once the link has idled out that attempt is over, so the single
        // startFileUpload counted below covers both triggers.
        EXPECT_TRUE(log.sink->wait_for("RegConnection: idle connection shutdown\n", idle + 1));
        stop_manager();
        EXPECT_EQ(calls_of(s, "startFileUpload").size(), 1u);
    }
    {
        // update_peers without a connection starts one, sends no links on it, and tells the monitor;
        // library_status_changed reaches the monitor too.
        account_test::user_db db;
        // The manager creates a relay manager at start only when remote access is on, and the
        // monitor is reached through it.
        set_values({{keys::remote_online, json::value(true)}});
        exec("INSERT INTO main.peers (link_hash, peer_sn, peer_state) VALUES ('H1', 1, 0)");
        standin s(db.folder(), {});
        auto monitor = boost::make_shared<recording_monitor>();
        auto settings = settings_for(s, waiting);
        // The lambda holds its own reference to the monitor, and the test keeps another, so the
        // recorded calls can be read after the manager has stopped and dropped its relay manager.
        settings.make_proxy = [monitor] {
            auto proxy = boost::shared_ptr<Logic::ProxyManager>(new counting_proxy);
            proxy->set_peer_monitor(monitor);
            return proxy;
        };
        RegManager::set_test_settings(settings);
        std::size_t const idle = log.sink->count("RegConnection: idle connection shutdown\n");
        start_manager();
        {
            RegManager::locked_ptr m = RegManager::lock_instance();
            m->update_peers({Data::User::PeerId(1)});
        }
        {
            RegManager::locked_ptr m = RegManager::lock_instance();
            m->library_status_changed();
            EXPECT_FALSE(m->is_remote_access_connected());
        }
        EXPECT_TRUE(log.sink->wait_for("RegConnection: idle connection shutdown\n", idle + 1));
        stop_manager();
        // The first regular connection is an hour away, so the one authenticate call shows that
        // update_peers opened the link, and that it opened no second one.
        EXPECT_EQ(calls_of(s, "authenticate").size(), 1u);
        EXPECT_TRUE(calls_of(s, "linkSet").empty());
        std::lock_guard<std::mutex> l(monitor->m);
        EXPECT_EQ(monitor->updated, (std::vector<std::set<Data::User::PeerId>>{{Data::User::PeerId(1)}}));
        EXPECT_EQ(monitor->library_changes.load(), 1);
    }
    {
        // With a live connection update_peers sends the peers' links.
        account_test::user_db db;
        exec("INSERT INTO main.peers (link_hash, peer_sn, peer_state) VALUES ('H1', 4, 3)");
        standin s(db.folder(), {});
        RegManager::set_test_settings(settings_for(s, waiting));
        start_manager();
        {
            RegManager::locked_ptr m = RegManager::lock_instance();
            // The handle stays in scope until the block ends, which keeps the connection live
            // while update_peers runs. The lock is released and taken again in between, as a
            // separate caller would do it.
            auto handle = m->get_connection();
            ASSERT_TRUE(handle);
            m.reset();
            RegManager::locked_ptr again = RegManager::lock_instance();
            again->update_peers({Data::User::PeerId(1)});
        }
        EXPECT_TRUE(s.wait_until([](standin const& j) { return !calls_of(j, "linkSet").empty(); }));
        stop_manager();
        auto const sent = calls_of(s, "linkSet");
        ASSERT_EQ(sent.size(), 1u);
        // Data is the row's peer_state and Version its peer_sn, so the row with 4 and 3 becomes
        // Version 4 and Data 3.
        EXPECT_EQ(json::value(object(sent[0], "args")),
                  json::decode_json(R"({"Data":3,"LinkHash":"H1","Version":4})"));
    }
}

// remote_access_config_changed against the relay seam: restart false keeps the relay manager, restart
// true replaces it, "remote/online" false stops it; a certificate reaches the event's subscribers as
// bytes, and null posts nothing.
TEST_F(RegWork, RemoteAccessConfigChanged) {
    account_test::user_db db;
    set_values({{keys::remote_online, json::value(true)}});
    standin s(db.folder(), {});
    // Shared so that the counter stays valid for as long as the settings hold a copy of the
    // factory lambda, even beyond this function.
    auto made = std::make_shared<std::atomic<int>>(0);
    RegPeriods p = quick_periods();
    p.first_wait = 1h;
    auto settings = settings_for(s, p);
    settings.make_proxy = [made] {
        ++*made;
        return boost::shared_ptr<Logic::ProxyManager>(new counting_proxy);
    };
    RegManager::set_test_settings(settings);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> received;
    auto subscription = comm::global_event_pool().register_callback<Data::User::NewCertificate>(
        [&](Data::User::NewCertificate const& e) {
            std::lock_guard<std::mutex> l(m);
            received.emplace_back(reinterpret_cast<char const*>(e.certificate.data()), e.certificate.size());
            cv.notify_all();
        });
    start_manager();
    // Remote access is on, so start() has already created one relay manager by the time it
    // returns. The totals in the table below begin from this 1.
    EXPECT_EQ(made->load(), 1);
    struct {
        char const* what;
        bool online;
        bool restart;
        json::value certificate;
        // Running totals since the start, not changes per row. A restart stops one manager and
        // makes the next, so 1 and 0 become 2 and 1; switching off only stops, giving 2 and 2; off
        // again finds nothing to stop, even with restart set; switching on makes the third without
        // a stop.
        int made;
        std::size_t stops;
    } const cases[] = {
        {"restart false", true, false, json::value(), 1, 0},
        {"restart true", true, true, json::value("Y2VydGlmaWNhdGU="), 2, 1},
        {"remote access off", false, false, json::value(), 2, 2},
        {"remote access off again", false, true, json::value(), 2, 2},
        {"remote access on", true, false, json::value(), 3, 2},
    };
    for (auto const& c : cases) {
        set_values({{keys::remote_online, json::value(c.online)}});
        // The lock is taken anew in each round and released at its end. The totals are checked
        // right after the call while it is still held, so the change has to be finished when
        // remote_access_config_changed returns.
        RegManager::locked_ptr l = RegManager::lock_instance();
        l->remote_access_config_changed(c.restart, c.certificate);
        EXPECT_EQ(made->load(), c.made) << c.what;
        EXPECT_EQ(log.sink->count("ProxyManager::stop()"), c.stops) << c.what;
    }
    {
        std::unique_lock<std::mutex> l(m);
        // The event is delivered on another thread, so its arrival has to be awaited before
        // stopping; the generous limit matters only when the test fails.
        EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return !received.empty(); }));
    }
    stop_manager();
    subscription.reset();
    // One entry for five calls: the base64 text of the restart row arrives decoded, and the four
    // rows with a null certificate add nothing.
    EXPECT_EQ(received, std::vector<std::string>{"certificate"});
}

// Invitations: the display name, the upload service's three answers, and no library for photos.
TEST_F(RegWork, Invitations) {
    struct {
        char const* what;
        std::optional<json::value> uploader; // none: it throws comm::connection_failure
        // Spaces around the name are trimmed, so "  Ann  " is sent as Ann; a name of spaces only
        // counts as not set and is replaced by the default name.
        std::string display_name;
        // Spliced into the insert as SQL text, so a string value brings its own quotes and NULL
        // stands without them.
        char const* images; // invite_images of the row
        std::string photos; // the "invitePhotos" arguments but "InviteId", "" when none is sent
        char const* logged;
    } const cases[] = {
        {"a null answer", json::value(), "  Ann  ", "NULL", R"({"Photos":[]})", nullptr},
        {"an answer", json::decode_json(R"({"hash":"set-1","photos_uploaded":true})"), "   ", "'[]'",
         R"({"Photos":[],"URLData":{"hash":"set-1","photos_uploaded":true}})",
         "RegConnection: profile name not set, using \"Vellumo User\""},
        {"no service", std::nullopt, "Ann", "NULL", "",
         "TallowickUploader exception (connection failed): upload service down"},
        {"photos without a library", json::value(), "Ann", "'[\"abc\"]'", "",
         "RegConnection: not sending invite to 'b@example.test' because library not open"},
    };
    for (auto const& c : cases) {
        account_test::user_db db;
        // Copied so that the factory owns its answer and does not refer to the row of the table.
        auto const answer = c.uploader;
        Logic::TallowickUploader::set_factory(
            [answer] { return boost::shared_ptr<Logic::TallowickUploader>(new uploader_double(answer)); });
        set_values({{keys::remote_display_name, json::value(c.display_name)}});
        exec(std::string(
                 "INSERT INTO main.peers (peer_email, invite_message, invite_images, peer_state, peer_sn) "
                 "VALUES ('b@example.test', 'hello', ") +
             c.images + ", 1, 0)");
        standin s(db.folder(), {"server",
                                "{" + confirmed_registration +
                                    R"(,"linkGet":[{"reply":[]}],"inviteRequest":[{"reply":"invite-3"}]})",
                                false});
        run_once(s);
        if (c.logged) {
            EXPECT_GE(log.sink->count(c.logged), 1u) << c.what << log.sink->all();
        }
        auto const requests = calls_of(s, "inviteRequest");
        // Only a list that names photos needs the library. Without one the invitation is held back
        // entirely, not sent without its photos, whereas a failing upload service stops only the
        // later invitePhotos: inviteRequest has been sent by then.
        bool const skipped = std::string(c.images) != "NULL" && std::string(c.images) != "'[]'";
        ASSERT_EQ(requests.size(), skipped ? 0u : 1u) << c.what;
        if (!skipped) {
            json::object const args = object(requests[0], "args");
            std::string const name = c.display_name == "   " ? "Vellumo User" : "Ann";
            EXPECT_EQ(text(args, "DisplayName"), name) << c.what;
            EXPECT_EQ(text(args, "Email"), "b@example.test");
            EXPECT_EQ(text(args, "Message"), "hello");
        }
        auto const photos = calls_of(s, "invitePhotos");
        if (c.photos.empty()) {
            EXPECT_TRUE(photos.empty()) << c.what;
        } else {
            ASSERT_EQ(photos.size(), 1u) << c.what;
            json::object args = object(photos[0], "args");
            EXPECT_EQ(text(args, "InviteId"), "invite-3");
            // The id is checked on its own and then removed, so that the rest can be compared as a
            // whole with the row; an unexpected extra argument would fail the comparison.
            args.erase(json::string("InviteId"));
            EXPECT_EQ(json::value(args), json::decode_json(c.photos)) << c.what;
        }
    }
}

// The connection alone on a link the test starts: no manager, so "usage/" holds only what a test puts.
class direct_link {
  public:
    // Builds the link that the manager would otherwise provide: TLS up to version 1.2, with the
    // server's certificate verified against the fixture's authority. The connection object is
    // created before start() because start() receives it as the handler of the JSON protocol.
    direct_link(standin const& s, RegPeriods periods) {
        ctx_ = comm::make_ssl_context();
        SSL_CTX_set_max_proto_version(ctx_->native_handle(), TLS1_2_VERSION);
        comm::add_verify_certificate(*ctx_, account_test::read_text(fixture("ca.pem")));
        ctx_->set_verify_mode(boost::asio::ssl::verify_peer);
        conn_ = comm::ssl_connection::create(pool_, ctx_);
        rc = RegConnection::create(status, false, std::move(periods));
        conn_->start(comm::protocol::JSON, rc, comm::resolver_query{"localhost", std::to_string(s.port())});
    }
    // The order matters: the test's reference goes first, then the link is stopped and released,
    // and only then are the pool's threads joined, since a live link could keep them busy.
    // Completions still left are run afterwards on this thread, while status still exists.
    ~direct_link() {
        rc.reset();
        conn_->stop();
        conn_.reset();
        pool_.join();
        pool_.run_left_completions();
    }
    // The connection writes its progress here and tests poll it. Being declared first, it is
    // destroyed last, after the connection and the pool that may still use it.
    Logic::RegConnectionStatus status;
    boost::shared_ptr<RegConnection> rc;

  private:
    comm::service_pool pool_{2, "REGTEST"};
    comm::ssl_context_ptr ctx_;
    boost::shared_ptr<comm::ssl_connection> conn_;
};

// A library with albums (one deleted), photos with and without files (hidden ones among them, one of
// more than 4 GiB, two of equal size), faces of every kind, and persons in two groups and in a deleted
// group.
struct stats_library : library_session_fixture::library_session {
    // Each group of rows has entries that a careless query would count wrongly. Photo 1 has two
    // files, so a join with image_files would count it twice. Photos 5 and 6 have no files and are
    // offline, though both are in live albums. Photo 3 is only in the deleted album and so counts
    // as being in none. Person 2 is only in the deleted group, and the deleted person 4 is still
    // listed in a live one.
    stats_library() {
        exec(
            "INSERT INTO albums(albumid, album_type, album_name) VALUES (1, 'fixed', 'a'), (2, 'fixed', 'b'),"
            " (3, 'fixed', 'c');"
            "UPDATE albums SET _df = 1 WHERE albumid = 3;"
            "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
            "add_date,"
            " processed, present, hidden) VALUES"
            " (1, 100, 'h1', 10, 10, '20200101T000000', '20200101T000000', 2, 1, 0),"
            " (2, 100, 'h2', 10, 10, '20200101T000000', '20200101T000000', 2, 1, 1),"
            " (3, 300, 'h3', 10, 10, '20200101T000000', '20200101T000000', 2, 1, 0),"
            " (4, 5000000000, 'h4', 10, 10, '20200101T000000', '20200101T000000', 2, 1, 0),"
            " (5, 7, 'h5', 10, 10, '20200101T000000', '20200101T000000', 2, 0, 1),"
            " (6, 8, 'h6', 10, 10, '20200101T000000', '20200101T000000', 2, 0, 0);"
            "INSERT INTO image_files(file_path, imageid) VALUES ('/x/1.jpg', 1), ('/x/1b.jpg', 1),"
            " ('/x/2.jpg', 2), ('/x/3.jpg', 3), ('/x/4.jpg', 4);"
            "INSERT INTO album_images(albumid, imageid) VALUES (1, 1), (1, 2), (2, 5), (3, 3), (1, 6);"
            "INSERT INTO persons(personid, first_name, thumb_auto) VALUES (1, 'A', 1), (2, 'B', 1), (3, 'C', "
            "1),"
            " (4, 'D', 1);"
            "UPDATE persons SET _df = 1 WHERE personid = 4;"
            "INSERT INTO groups(groupid, group_name, thumb_auto, serial_number) VALUES (1, 'g1', 1, 0),"
            " (2, 'g2', 1, 0), (3, 'g3', 1, 0);"
            "UPDATE groups SET _df = 1 WHERE groupid = 3;"
            "INSERT INTO person_groups(groupid, personid) VALUES (1, 1), (2, 1), (3, 2), (1, 4);"
            "INSERT INTO faces(faceid, imageid, personid, suspectid, dirty_sem) VALUES"
            " (1, 1, NULL, NULL, NULL), (2, 2, NULL, 1, NULL), (3, 3, 1, NULL, 0), (4, 4, 2, NULL, NULL),"
            " (5, 5, 3, NULL, 0), (6, 6, NULL, NULL, NULL), (7, 1, 1, NULL, 2);");
    }
    std::string library_file() const {
        return (folder.path() / "lib" / "Vellumo Data" / "library.db").string();
    }
};

// The sixteen counts agree with an oracle that python computes from a copy of the library with its own
// SQL; "image_size" adds every present photo's size once, at full width.
TEST_F(RegWork, LibraryStatisticsAgreeWithAnOracle) {
    library_session_fixture::start_event_threads();
    stats_library lib;
    standin s(lib.folder.path(), {});
    {
        // The block ends the link before the library file is copied, so the connection is no
        // longer at work on the library at that moment.
        direct_link link(s, quick_periods());
        ASSERT_TRUE(s.wait_until([](standin const& j) { return !calls_of(j, "setLibraryStats").empty(); }));
    }
    std::filesystem::path const copy = lib.folder.path() / "copy.db";
    // python reads the copy, so its queries cannot get in the way of the library that this session
    // still has open.
    std::filesystem::copy_file(lib.library_file(), copy);
    // The oracle starts from sets of live ids and counts with IN and NOT IN, which cannot multiply
    // rows as a join can. With the rows above, F is photos 1 to 4; of the album entries, (1, 1)
    // and (1, 2) have a live album and a file, which gives 2 for album_images, while photos 3 and
    // 4 are left for image_not_in_album.
    std::string const oracle = run_python(
        "import json, sqlite3\n"
        "c = sqlite3.connect('" +
        copy.string() +
        "')\n"
        "q = lambda sql: c.execute(sql).fetchone()[0]\n"
        "F = 'SELECT imageid FROM image_files'\n"
        "A = 'SELECT albumid FROM albums WHERE _df IS NULL'\n"
        "G = 'SELECT groupid FROM groups WHERE _df IS NULL'\n"
        "P = 'SELECT personid FROM persons WHERE _df IS NULL'\n"
        "FI = '(SELECT * FROM faces WHERE _df IS NULL) faces JOIN images ON faces.imageid = images.imageid'\n"
        "print(json.dumps({\n"
        " 'album_total': q('SELECT count(*) FROM albums WHERE _df IS NULL'),\n"
        " 'album_images': q(f'SELECT count(*) FROM album_images WHERE albumid IN ({A}) AND imageid IN "
        "({F})'),\n"
        " 'image_not_in_album': q(f'SELECT count(DISTINCT imageid) FROM image_files WHERE imageid NOT IN"
        " (SELECT imageid FROM album_images WHERE albumid IN ({A}))'),\n"
        " 'image_unique': q('SELECT count(DISTINCT imageid) FROM image_files'),\n"
        " 'image_files': q('SELECT count(*) FROM image_files'),\n"
        " 'image_offline': q(f'SELECT count(*) FROM images WHERE imageid NOT IN ({F})'),\n"
        " 'image_hidden': q(f'SELECT count(*) FROM images WHERE imageid IN ({F}) AND hidden'),\n"
        " 'image_size': sum(r[0] for r in c.execute(f'SELECT file_size FROM images WHERE imageid IN "
        "({F})')),\n"
        " 'face_unknown': q(f'SELECT count(*) FROM {FI} WHERE faces.imageid IN ({F}) AND personid IS "
        "NULL'),\n"
        " 'face_manual': q(f'SELECT count(*) FROM {FI} WHERE faces.imageid IN ({F}) AND faces.dirty_sem IS "
        "NULL'),\n"
        " 'face_confirmed': q(f'SELECT count(*) FROM {FI} WHERE personid IS NOT NULL AND faces.dirty_sem IS "
        "NOT"
        " NULL'),\n"
        " 'face_confirmed_offline': q(f'SELECT count(*) FROM {FI} WHERE faces.imageid NOT IN ({F}) AND "
        "personid IS"
        " NOT NULL AND faces.dirty_sem IS NOT NULL'),\n"
        " 'person_total': q(f'SELECT count(*) FROM ({P})'),\n"
        " 'person_not_in_group': q(f'SELECT count(*) FROM ({P}) WHERE personid NOT IN (SELECT personid FROM"
        " person_groups WHERE groupid IN ({G}))'),\n"
        " 'group_total': q(f'SELECT count(*) FROM ({G})'),\n"
        " 'group_persons': q(f'SELECT count(*) FROM person_groups WHERE groupid IN ({G}) AND personid IN "
        "({P})'),\n"
        "}, sort_keys=True))\n");
    json::value const expected = json::decode_json(oracle);
    json::value const sent = json::value(object(calls_of(s, "setLibraryStats")[0], "args"));
    EXPECT_EQ(sent, expected) << oracle;
    // The sum is 100 + 100 + 300 + 5000000000. It does not fit in 32 bits, and it would be 100
    // lower if photos of equal size were merged and 100 higher if photo 1 were added once per
    // file.
    EXPECT_EQ(sent.get<json::object>()[json::string("image_size")], json::value(5000000500LL));
    EXPECT_EQ(expected.get<json::object>().size(), 16u);
}

// The twelve-hour gate on the server's clock, and the usage data that goes with a due report.
TEST_F(RegWork, StatisticsAtMostTwiceADay) {
    library_session_fixture::start_event_threads();
    struct {
        char const* what;
        // Set against the server date 20261201T101010: 22:11:10 on the evening before is 11 h 59
        // min back and too recent, 22:10:10 is exactly 12 h and due. A date 12 h in the future is
        // due as well; otherwise a clock that was set back would block reports until it had caught
        // up.
        char const* last; // "reg/last_stats_date"
        bool usage;       // "usage/" values stored
        bool sent;
    } const cases[] = {
        {"11 h 59 min after", "20261130T221110", true, false},
        {"exactly 12 h after", "20261130T221010", true, true},
        {"a server clock set back by 12 h", "20261201T221010", true, true},
        {"no usage values", nullptr, false, true},
    };
    for (auto const& c : cases) {
        stats_library lib;
        // With no stored date there is nothing to measure from, and the report is due at once.
        if (c.last) set_values({{keys::reg_last_stats_date, json::value(c.last)}});
        if (c.usage)
            set_values({{"usage/engine_count", json::value(3)}, {"usage/ui_clicks", json::value(2.5)}});
        standin s(lib.folder.path(),
                  {"server", R"({"authenticate":[{"reply":{"ServerDate":"20261201T101010"}}]})", false});
        {
            direct_link link(s, quick_periods());
            ASSERT_TRUE(
                s.wait_until([](standin const& j) { return !calls_of(j, "setVersionDetails").empty(); }));
            EXPECT_TRUE(s.wait_until([&](standin const&) { return link.status.code == 4; }));
            // The idle link ends from the engine's side; the stand-in journals the end after every call
            // it read on it. Torn down before that, the link can be reset with calls still unread.
            EXPECT_TRUE(s.wait_until([](standin const& j) { return !events_of(j, "closed").empty(); }))
                << c.what;
        }
        EXPECT_EQ(calls_of(s, "setLibraryStats").size(), c.sent ? 1u : 0u) << c.what;
        auto const usage = calls_of(s, "setUsageData");
        // Usage data travels only with a due report. In the first row values are stored but held
        // back, and in the last the report is due but there are no values, so no empty call is
        // sent.
        EXPECT_EQ(usage.size(), c.sent && c.usage ? 1u : 0u) << c.what;
        if (!usage.empty()) {
            // The "usage/" prefix of the stored keys is dropped in the arguments, and the numbers
            // keep their kind: 3 stays an integer and 2.5 a fraction.
            EXPECT_EQ(json::value(object(usage[0], "args")),
                      json::decode_json(R"({"engine_count":3,"ui_clicks":2.5})"))
                << c.what;
        }
        auto const db = Data::UserDB::get();
        // After a report the server's date is stored, not the local time, so the next check
        // compares two readings of the same clock. A row that expects no report must give a last
        // date, because that value is then read here and may not be null.
        EXPECT_EQ(Data::User::Config(*db).getValue(keys::reg_last_stats_date, json::value()),
                  json::value(c.sent ? "20261201T101010" : c.last))
            << c.what;
    }
}

// A refused invitation keeps its peer invited, so every start-up with a confirmed address asks again.
TEST_F(RegWork, RefusedInvitationIsAskedAgain) {
    account_test::user_db db;
    exec("INSERT INTO main.peers (peer_email, peer_state, peer_sn) VALUES ('b@example.test', 1, 0)");
    standin s(db.folder(), {"server",
                            "{" + confirmed_registration +
                                R"(,"linkGet":[{"reply":[]}],"inviteRequest":[{"error":[6,"try later"]}]})",
                            false});
    run_once(s);
    run_once(s);
    EXPECT_EQ(calls_of(s, "inviteRequest").size(), 2u);
    EXPECT_EQ(log.sink->count("RegConnection: inviteRequest call failed (6) try later"), 2u);
    Data::UserDB::close();
    // State 1 is the state the peer was inserted with. As the refusal does not change it, the next
    // start-up picks the peer up again.
    EXPECT_EQ(db.query("SELECT peer_email, peer_state FROM peers;"), "b@example.test|1\n");
}

} // namespace

} // namespace reg_work_test_cases
