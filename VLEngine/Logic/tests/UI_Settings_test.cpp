// The settings, sign-in, account, remote-access, support and library-state methods of the local
// interface, in process against the stand-in account server (tools/account_server) with the relay seam
// of the account manager: a counting relay manager whose peer monitor records what it is told. Stored
// values are read back through the stores and, for the library, with raw SQL; hashes with python's
// hashlib.

#include "account_test_support.hpp"
#include "library_session_fixture.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserTables.hpp"
#include "Logic/PeerMonitor.hpp"
#include "Logic/ProxyManager.hpp"
#include "Logic/RegManager.hpp"
#include "applog/file_sink.hpp"
#include "comm/event_pool.hpp"
#include "comm/id_string.hpp"
#include "dba/transaction.hpp"
#include "json/json_decoder.hpp"
#include "json/json_encoder.hpp"

#include <atomic>
#include <condition_variable>
#include <regex>

namespace ui_settings_test {

namespace {

using account_test::calls_of;
using account_test::set_values;
using account_test::standin;
using account_test::text;
using Logic::RegManager;
using Logic::RegPeriods;
using namespace std::chrono_literals;
namespace keys = Data::User::ConfigKeys;

// Returns the "args" member of one logged call by value, so a test may pass an element of a
// temporary list, as in args_of(calls_of(s, "accountGet")[0]), and still hold the result
// afterwards.
json::value args_of(json::object const& call) {
    return call[json::string("args")];
}

// Expected arguments and documents are compared as decoded values, so spacing in the literals of
// the tests does not matter.
json::value parse(std::string const& t) {
    return json::decode_json(t);
}

// Both callbacks count under the mutex and wake whoever waits on the condition variable. The
// counters only grow, also when one relay manager replaces another, so a test compares with
// running totals and not with a count per step.
class recording_monitor : public Logic::PeerMonitor {
  public:
    void announce_online() override {
        std::lock_guard<std::mutex> l(m);
        ++announced;
        cv.notify_all();
    }
    // Peer lists play no part in these tests. The override drops them, so they neither change a
    // counter nor wake a waiter.
    void update_peers(std::set<Data::User::PeerId> const&) override {}
    // Nothing waits for this counter. LibraryStatusReachesThePeerMonitor reads it under the lock
    // right after the calls that should have changed it.
    void library_status_changed() override {
        std::lock_guard<std::mutex> l(m);
        ++library_changes;
        cv.notify_all();
    }
    // Waits until the monitor was announced `n` times; false after a minute.
    bool wait_announced(int n) {
        std::unique_lock<std::mutex> l(m);
        // The predicate is checked before sleeping, so an announcement that came before this call
        // is not missed. Because it tests for at least `n`, surplus announcements pass here; a
        // test that must rule them out compares the counter itself once the manager is stopped.
        return cv.wait_for(l, 60s, [&] { return announced >= n; });
    }
    // Guards both counters. It is public because tests lock it themselves to read a counter
    // without waiting.
    std::mutex m;
    std::condition_variable cv;
    int announced = 0;
    int library_changes = 0;
};

// Adds nothing to the relay manager. Creations are counted in the make_proxy callback of
// start_manager, and stops through the "ProxyManager::stop()" lines in the captured log.
class counting_proxy : public Logic::ProxyManager {};

// The test framework builds a new fixture object for each test, so the monitor, the creation
// counter and the log capture start afresh. The manager's test settings and the runtime settings
// outlive the object and have to be put back in TearDown.
class UISettings : public testing::Test, public library_session_fixture::library_session {
  protected:
    void SetUp() override {
        library_session_fixture::start_event_threads();
        Data::RuntimeSettings::set(Data::RuntimeSettings::server_ca, account_test::fixture("ca.pem"));
        // Until a test starts its own, a manager made on the way points at a closed loopback port.
        RegManager::test_settings closed;
        closed.default_host = "127.0.0.1";
        closed.default_port = "9";
        closed.download_host = "127.0.0.1:9";
        // The settings go in before stop_manager, because that call reaches the manager through
        // lock_instance, which may have to make one. In the other order such a manager would be
        // made without the closed loopback addresses.
        RegManager::set_test_settings(closed);
        stop_manager();
        open_sessions();
    }
    // The manager is stopped while its test settings are still in place, and only then are they
    // taken away. The file_logger setting is erased here for tests that never set it too, so
    // erasing an absent setting has to stay harmless.
    void TearDown() override {
        stop_manager();
        RegManager::set_test_settings(std::nullopt);
        using S = Data::RuntimeSettings;
        S::erase(S::server_ca);
        S::erase(S::file_logger);
    }

    // The manager pointed at the stand-in; its own first connection never comes, and a connection lives
    // until the manager stops, so that its registration call is the only one.
    void start_manager(standin const& s, bool with_relay = false) {
        RegManager::test_settings t;
        t.default_host = "localhost";
        t.default_port = std::to_string(s.port());
        t.download_host = "127.0.0.1:1";
        t.periods.first_wait = 1h;
        t.periods.first_wait_override = 1h;
        t.periods.retry_unit = 1h;
        t.periods.short_idle = 1h;
        t.periods.long_idle = 1h;
        t.periods.email_wait = 30s;
        if (with_relay) {
            // The callback captures local copies of the two shared pointers instead of `this`. It
            // is kept in the settings and may run inside the manager, so it must own what it
            // touches and not depend on the fixture object.
            auto monitor = this->monitor;
            auto made = this->made;
            t.make_proxy = [monitor, made] {
                // Runs once for each relay manager made. The counter therefore also shows
                // replacements: 2 means that a second one was made after the first. Each gets the
                // same monitor, so announcements add up across replacements.
                ++*made;
                auto proxy = boost::shared_ptr<Logic::ProxyManager>(new counting_proxy);
                proxy->set_peer_monitor(monitor);
                return proxy;
            };
        }
        stop_manager(); // the settings are read when the manager is made
        RegManager::set_test_settings(t);
        // The locked pointer is a temporary that lives until the end of this statement. The
        // instance is thus held while start() runs and released before the test makes its first
        // call.
        RegManager::lock_instance()->start();
    }
    // Also usable when no test has started a manager, as in SetUp. The locked pointer is held
    // until the function returns, so the whole of stop() runs under it.
    static void stop_manager() {
        RegManager::locked_ptr m = RegManager::lock_instance();
        m->stop();
    }

    // A missing row and a stored JSON null both come back as null, since null is the default
    // passed to getValue. Where the difference matters, as for db/description in LibraryState, the
    // test reads the rows with SQL instead.
    json::value user_value(std::string const& key) {
        auto const udb = Data::UserDB::get();
        dba::shared_transaction t(*udb);
        return Data::User::Config(*udb).getValue(key, json::value());
    }
    // Joins the rows into one text with a newline after each and '|' between columns, for example
    // "ui/Colour|3\n". No rows give an empty text, which lets one comparison check content, order
    // and number of rows. A query for several rows needs an ORDER BY to compare reliably.
    std::string user_rows(std::string const& sql) {
        std::string out;
        for (auto const& row : library_session_fixture::row_texts(*Data::UserDB::get(), sql))
            out += row + "\n";
        return out;
    }

    boost::shared_ptr<recording_monitor> monitor = boost::make_shared<recording_monitor>();
    // Shared with the make_proxy callback, and atomic because the callback may run on a thread of
    // the manager while the test reads the count.
    std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
    // Captures the log for as long as the fixture object lives. Tests count its lines by their
    // text, so changing the wording of "ProxyManager::stop()" or of the refused email message in
    // the engine breaks those counts.
    account_test::captured_log waiting;
};

// Names map to keys; the engine's own keys refuse a write and keep their rows; secrets read as stored
// nowhere; the library pair behaves the same on the open library.
TEST_F(UISettings, ConfigNamesReservedKeysAndSecrets) {
    // "Colour" is stored here under its bare name, whereas setConfig writes an unprefixed name as
    // "ui/Colour". The 7 must therefore survive the write of 3, which the comparison with the
    // earlier rows checks later.
    set_values({{"Colour", json::value(7)},
                {keys::remote_password, json::value("pw-9c1e")},
                {keys::reg_user_account_secret, json::value("secret-77aa")},
                {keys::reg_rsakey, json::value("AAAA")},
                {keys::remote_enabled, json::value(true)}});
    // Values are stored as JSON text, hence the inner quotes around g-1. The bare "Shade" row
    // shows the read order: getLibraryConfig returns 4 while only this row exists, and [1] once
    // setLibraryConfig has added "ui/Shade", so the prefixed row wins.
    exec("INSERT INTO main.config_vars (name, val) VALUES ('db/guid', '\"g-1\"'), ('Shade', '4')");
    // Both snapshots are taken after the seeding and before the first call. They are sorted by
    // name so that they can be compared as text.
    std::string const user_before = user_rows("SELECT name, val FROM main.config_vars ORDER BY name");
    std::string const lib_before = rows("SELECT name, val FROM main.config_vars ORDER BY name");
    // The cases run in order and build on each other: the 3 read for "Colour" is the one written
    // just before. For code 0 the reply is JSON text, otherwise it is the handler's bare message.
    // {"Name":5} is refused for its missing Data, so that check comes before the one on the name.
    // Reading a secret gives the caller's Default, or null without one, exactly as for a name that
    // has no row. "reg/user/accountsecret" shows that other letter case does not open a reserved
    // key.
    struct {
        char const* method;
        char const* args;
        int code;
        char const* reply;
    } const cases[] = {
        {"setConfig", R"({"Name":"Colour","Data":3})", 0, "null"},
        {"getConfig", R"({"Name":"Colour"})", 0, "3"},
        {"getConfig", R"({"Name":"remote/enabled"})", 0, "true"},
        {"getConfig", R"({"Name":"Nowhere","Default":"d"})", 0, "\"d\""},
        {"getConfig", R"({"Name":"Nowhere"})", 0, "null"},
        {"setConfig", R"({"Name":5})", 5, "must provide Data argument"},
        {"getConfig", R"({"Name":"reg/rsakey","Default":1})", 0, "1"},
        {"getConfig", R"({"Name":"remote/password"})", 0, "null"},
        {"getConfig", R"({"Name":"reg/user/AccountSecret","Default":"x"})", 0, "\"x\""},
        {"setConfig", R"({"Name":"reg/rsakey","Data":1})", 5, "configuration key 'reg/rsakey' is reserved"},
        {"setConfig", R"({"Name":"reg/user/AccountId","Data":1})", 5,
         "configuration key 'reg/user/AccountId' is reserved"},
        {"setConfig", R"({"Name":"reg/user/accountsecret","Data":1})", 5,
         "configuration key 'reg/user/accountsecret' is reserved"},
        {"setConfig", R"({"Name":"reg/user/EmailConfirmed","Data":true})", 5,
         "configuration key 'reg/user/EmailConfirmed' is reserved"},
        {"setConfig", R"({"Name":"remote/online","Data":true})", 5,
         "configuration key 'remote/online' is reserved"},
        {"setConfig", R"({"Name":"remote/enabled","Data":true})", 5,
         "configuration key 'remote/enabled' is reserved"},
        {"setConfig", R"({"Name":"remote/username","Data":"x"})", 5,
         "configuration key 'remote/username' is reserved"},
        {"setConfig", R"({"Name":"remote/password","Data":"x"})", 5,
         "configuration key 'remote/password' is reserved"},
        {"setConfig", R"({"Name":"remote/certificate","Data":"x"})", 5,
         "configuration key 'remote/certificate' is reserved"},
        {"setConfig", R"({"Name":"db/min_version","Data":1})", 5,
         "configuration key 'db/min_version' is reserved"},
        {"setConfig", R"({"Name":"random/seed","Data":1})", 5, "configuration key 'random/seed' is reserved"},
        {"setConfig", R"({"Name":"usage/engine_total","Data":1})", 5,
         "configuration key 'usage/engine_total' is reserved"},
        {"setConfig", R"({"Name":"email/password","Data":1})", 5,
         "configuration key 'email/password' is reserved"},
        {"getLibraryConfig", R"({"Name":"Shade"})", 0, "4"},
        {"setLibraryConfig", R"({"Name":"Shade","Data":[1]})", 0, "null"},
        {"getLibraryConfig", R"({"Name":"Shade"})", 0, "[1]"},
        {"getLibraryConfig", R"({"Name":"db/guid"})", 0, "\"g-1\""},
        {"getLibraryConfig", R"({"Name":"Nowhere","Default":2})", 0, "2"},
        {"setLibraryConfig", R"({"Name":"x"})", 5, "must provide Data argument"},
        {"setLibraryConfig", R"({"Name":"db/guid","Data":"g"})", 5,
         "configuration key 'db/guid' is reserved"},
        {"setLibraryConfig", R"({"Name":"db/soft_delete_count","Data":0})", 5,
         "configuration key 'db/soft_delete_count' is reserved"},
        {"setLibraryConfig", R"({"Name":"account/a/table/album_permissions","Data":"main.images"})", 5,
         "configuration key 'account/a/table/album_permissions' is reserved"},
        {"setLibraryConfig", R"({"Name":"account/a/sharing/enable","Data":true})", 5,
         "configuration key 'account/a/sharing/enable' is reserved"},
        {"setLibraryConfig", R"({"Name":"backup/last_id","Data":1})", 5,
         "configuration key 'backup/last_id' is reserved"},
    };
    for (auto const& c : cases) {
        auto const [code, reply] = call(c.method, c.args);
        EXPECT_EQ(code, c.code) << c.method << " " << c.args << ": " << reply;
        // A refusal's text is the boundary's wrapping of the handler's message.
        if (c.code == 0) {
            EXPECT_EQ(reply, c.reply) << c.method << " " << c.args;
        } else {
            EXPECT_EQ(reply, std::string("logic error; probably an invalid argument (was: ") + c.reply + ")")
                << c.method << " " << c.args;
        }
    }
    EXPECT_EQ(user_value("ui/Colour"), json::value(3));
    // Only the two "ui/" rows are new; every refused row is as it was.
    std::string const user_after = user_rows("SELECT name, val FROM main.config_vars ORDER BY name");
    // With the "ui/" rows filtered out, the text has to equal the snapshot. That covers the
    // secrets, the reserved keys and the bare "Colour" row, which still holds 7.
    EXPECT_EQ(user_rows("SELECT name, val FROM main.config_vars WHERE name NOT LIKE 'ui/%' ORDER BY name"),
              user_before);
    // A single row also shows that reading with a Default stores nothing: "Nowhere" was asked for
    // with the default "d" and has no "ui/Nowhere" row.
    EXPECT_EQ(user_rows("SELECT name, val FROM main.config_vars WHERE name LIKE 'ui/%'"), "ui/Colour|3\n");
    EXPECT_EQ(rows("SELECT name, val FROM main.config_vars WHERE name NOT LIKE 'ui/%' ORDER BY name"),
              lib_before);
    EXPECT_EQ(rows("SELECT name, val FROM main.config_vars WHERE name LIKE 'ui/%'"), "ui/Shade|[1]\n");

    // The interface's own settings under prefixes stay open.
    for (char const* name : {"ui/Window", "backup/enabled", "email/provider", "remote/display_name"}) {
        // A name with a slash is used as the key as it stands, so "ui/Window" does not get a
        // second prefix. "remote/display_name" is writable while "remote/username" is reserved, so
        // the reservation holds for particular keys and not for the whole "remote/" group.
        std::string const args = std::string(R"({"Name":")") + name + R"(","Data":"v"})";
        EXPECT_EQ(call("setConfig", args).first, 0) << name;
        EXPECT_EQ(user_value(name), json::value("v")) << name;
    }
    for (char const* name : {"db/description", "recognition/suspect_threshold"})
        EXPECT_EQ(call("setLibraryConfig", std::string(R"({"Name":")") + name + R"(","Data":1})").first, 0)
            << name;

    // Without a library.
    lib.reset();
    // The fixture gives up its own handles before the library is closed, so that the calls below
    // find no open library and answer with code 8.
    db = dba::db_sqlite();
    Data::LibDB::close();
    EXPECT_EQ(call("getLibraryConfig", R"({"Name":"Shade"})"),
              std::make_pair(8, std::string("library not open")));
    EXPECT_EQ(call("setLibraryConfig", R"({"Name":"Shade","Data":1})"),
              std::make_pair(8, std::string("library not open")));
}

// The registration fields and the engine id; the changed registration reaches the server.
TEST_F(UISettings, Registration) {
    // Without a manager the fields are still stored.
    set_values({{keys::reg_user_request_confirmation_email, json::value(true)}});
    // The cases share one database and run in order. RequestConfirmationEmail was stored as true
    // above, so a request with false that succeeds and leaves true proves that the field is
    // ignored. With "Alias":"m" and "FirstName":5 the whole request is refused: Alias gets no row
    // and FirstName keeps "Bo" from the first case. Account fields in any of the listed spellings
    // are skipped without an error.
    struct {
        char const* args;
        int code;
        std::vector<std::pair<char const*, char const*>> stored; // key, value as JSON ("null": no row)
    } const cases[] = {
        {R"({"FirstName":"Bo","Nickname":"b"})",
         0,
         {{"reg/user/FirstName", "\"Bo\""}, {"reg/user/Nickname", "\"b\""}}},
        {R"({"RequestConfirmationEmail":false})", 0, {{"reg/user/RequestConfirmationEmail", "true"}}},
        {R"({"Alias":"m","FirstName":5})", 5, {{"reg/user/Alias", "null"}, {"reg/user/FirstName", "\"Bo\""}}},
        {R"({"LastName":[1]})", 5, {{"reg/user/LastName", "null"}}},
        {R"({"accountid":"forged","ACCOUNTSECRET":"s","EmailConfirmed":true,"AccountId":"a"})",
         0,
         {{"reg/user/accountid", "null"},
          {"reg/user/ACCOUNTSECRET", "null"},
          {"reg/user/AccountId", "null"},
          {"reg/user/EmailConfirmed", "null"}}},
        {R"({"Email":null})", 0, {{"reg/user/Email", "null"}}},
    };
    for (auto const& c : cases) {
        auto const [code, reply] = call("setRegistration", c.args);
        EXPECT_EQ(code, c.code) << c.args << ": " << reply;
        if (c.code == 5) {
            EXPECT_EQ(reply,
                      "logic error; probably an invalid argument (was: registration field must be a string)");
        }
        for (auto const& [key, value] : c.stored)
            EXPECT_EQ(json::encode_json(user_value(key)).str(), value) << c.args << " " << key;
    }

    standin s(folder.path(), {"server", "{}", false});
    start_manager(s);
    // A connection makes and stores the engine's key, and proves it to the stand-in.
    EXPECT_EQ(call("callVedezo", R"({"q":1})"), std::make_pair(0, std::string("{}")));
    // The connection makes calls of its own besides the one the test asked for. Waiting until one
    // of them is logged gives the connection time to get through its opening calls before the log
    // is examined.
    ASSERT_TRUE(s.wait_until([](standin const& j) { return !calls_of(j, "setVersionDetails").empty(); }));
    auto const auth = calls_of(s, "authenticate");
    // A fatal check, because the next line takes the first entry. A single authentication also
    // means that the key read below belongs to the only connection made.
    ASSERT_EQ(auth.size(), 1u);
    std::string const public_key = text(auth[0][json::string("args")].get<json::object>(), "PublicKey");
    // Works out the expected engine id independently of the engine: the SHA-1 of the
    // base64-decoded public key as 40 hex digits. Python's print ends the line, which is why a
    // newline is added to EngineId in the comparison.
    auto const [status, digest] = session_test::run_program(
        {"/usr/bin/python3", "-c",
         "import base64,hashlib,sys; print(hashlib.sha1(base64.b64decode(sys.argv[1])).hexdigest())",
         public_key});
    ASSERT_EQ(status, 0);
    // The secret and the confirmation request are stored directly so that there is something to
    // leave out. Without these rows, their absence from the reply would prove nothing.
    set_values({{keys::reg_user_account_secret, json::value("secret-2b")},
                {keys::reg_user_request_confirmation_email, json::value(true)},
                {keys::reg_user_first_name, json::value("Ann")}});
    json::object const reg = ok("getRegistration").get<json::object>();
    EXPECT_EQ(text(reg, "EngineId") + "\n", digest);
    EXPECT_EQ(text(reg, "FirstName"), "Ann");
    EXPECT_EQ(reg.count(json::string("AccountSecret")), 0u);
    EXPECT_EQ(reg.count(json::string("RequestConfirmationEmail")), 0u);

    // The connection may already have sent its registration, so the test notes the count and later
    // waits for it to grow instead of expecting a fixed number.
    std::size_t const sent = calls_of(s, "setUserRegistration").size();
    EXPECT_EQ(call("setRegistration", R"({"Email":"x@example.test","LastName":"Lee"})").first, 0);
    // A refused address does not fail the request. It leaves one log line and no row, while
    // LastName from the same request is stored.
    EXPECT_EQ(waiting.sink->count("setRegistration: cannot set email address (use login() instead)"), 1u);
    EXPECT_EQ(user_value("reg/user/LastName"), json::value("Lee"));
    EXPECT_TRUE(user_value(keys::reg_user_email).is_null());
    EXPECT_TRUE(
        s.wait_until([&](standin const& j) { return calls_of(j, "setUserRegistration").size() > sent; }));
}

// "callVedezo" passes the stand-in's data through; without a connection it fails. "logPath" names the
// file being written, the newest of the log folder.
TEST_F(UISettings, CallVedezoAndLogPath) {
    // No file_logger setting exists yet, and the method answers with JSON null instead of an
    // error.
    EXPECT_EQ(call("logPath"), std::make_pair(0, std::string("null")));
    std::filesystem::create_directories(folder.path() / "logs");
    // An older file, so that the folder holds more than one candidate. Its name carries a time
    // stamp of fixed width, so the greatest name in text order is also the newest, and the scan
    // below finds the file of the sink made next.
    std::ofstream(folder.path() / "logs" / "vle20200101T000000.log") << "old\n";
    auto sink = applog::make_file_sink(folder.path() / "logs", "vle", 5, applog::log_level::info);
    Data::RuntimeSettings::set(Data::RuntimeSettings::file_logger, sink);
    std::string newest;
    for (auto const& e : std::filesystem::directory_iterator(folder.path() / "logs"))
        newest = std::max(newest, e.path().filename().string());
    // The reply is a JSON string, hence the added quotes, and it holds the file name without the
    // folder.
    EXPECT_EQ(call("logPath"), std::make_pair(0, "\"" + newest + "\""));
    applog::remove_sink(sink);

    // No manager has been started by this test, so the call runs against the closed loopback port
    // from SetUp and ends with code 10.
    EXPECT_EQ(call("callVedezo", "{}"), std::make_pair(10, std::string("connection to server failed")));
    standin s(folder.path(), {"server", R"({"callVedezo":[{"reply":{"Answer":[1,"two"]}}]})", false});
    start_manager(s);
    EXPECT_EQ(call("callVedezo", R"({"Ask":"x"})"),
              std::make_pair(0, std::string(R"({"Answer":[1,"two"]})")));
    auto const sent = calls_of(s, "callVedezo");
    ASSERT_EQ(sent.size(), 1u);
    // The arguments arrive exactly as the caller gave them, with nothing added or renamed on the
    // way.
    EXPECT_EQ(args_of(sent[0]), parse(R"({"Ask":"x"})"));
}

// Sign-in by address and code, against scripted replies, one step after the other.
TEST_F(UISettings, LoginSteps) {
    // Scripted replies are used up in order. The first "emailAdd" reports that a code was sent and
    // the second that none was. Of the registration replies the unconfirmed one comes first, so
    // that the registration the connection makes on its own cannot confirm the address before the
    // code step does.
    standin s(folder.path(), {"server",
                              R"({"emailAdd":[{"reply":{"ConfirmSent":true}},{"reply":{"ConfirmSent":false}}],
                   "emailConfirm":[{"reply":{"Confirmed":true}}],
                   "setUserRegistration":[{"reply":{"EmailConfirmed":false}},
                     {"reply":{"Email":"other@example.test","EmailConfirmed":true,"AccountId":"acc-1"}}]})",
                              false});
    start_manager(s);
    std::regex const stamp("\\d{8}T\\d{6}");
    // The call counts are running totals. Entering an address makes an "emailAdd" call even if it
    // is already stored (1, then 2), while "{}" only reports. A new address sent together with a
    // code counts as a new address: "emailAdd" goes to 3 and "emailConfirm" stays at 0. Only the
    // code by itself raises that to 1. Once confirmed, a third address is neither stored nor sent.
    struct {
        char const* what;
        char const* args;
        std::size_t add_calls;     // "emailAdd" calls so far
        std::size_t confirm_calls; // "emailConfirm" calls so far
        char const* email;
        bool confirmed;
        bool code_sent;
    } const cases[] = {
        {"nothing stored", "{}", 0, 0, "null", false, false},
        {"upper case address", R"({"Email":"Me@Example.TEST"})", 1, 0, "\"me@example.test\"", false, true},
        {"same address again", R"({"Email":"me@EXAMPLE.test"})", 2, 0, "\"me@example.test\"", false, false},
        {"stored address only reports", "{}", 2, 0, "\"me@example.test\"", false, false},
        {"new address with a code", R"({"Email":"other@example.test","Code":"1234"})", 3, 0,
         "\"other@example.test\"", false, false},
        {"code confirms", R"({"Code":"9876"})", 3, 1, "\"other@example.test\"", true, false},
        {"confirmed makes no call", R"({"Email":"third@example.test","Code":"1"})", 3, 1,
         "\"other@example.test\"", true, false},
    };
    json::value date_sent;
    for (auto const& c : cases) {
        json::object const reply = ok("login", c.args).get<json::object>();
        EXPECT_EQ(json::encode_json(reply[json::string("Email")]).str(), c.email) << c.what;
        EXPECT_EQ(reply[json::string("Confirmed")], json::value(c.confirmed)) << c.what;
        EXPECT_EQ(reply[json::string("CodeSent")], json::value(c.code_sent)) << c.what;
        EXPECT_EQ(calls_of(s, "emailAdd").size(), c.add_calls) << c.what;
        EXPECT_EQ(calls_of(s, "emailConfirm").size(), c.confirm_calls) << c.what;
        // Holds for one case only, the first "emailAdd". The stored date must look like
        // 20200101T000000 and equal the date in the reply. A stored value that is not a string
        // falls back to one that fails the match, so the check reports it instead of throwing.
        if (c.code_sent) {
            date_sent = user_value(keys::reg_user_email_date_sent);
            EXPECT_TRUE(std::regex_match(date_sent.get_safe<json::string>(json::string()).str(), stamp))
                << c.what;
            EXPECT_EQ(reply[json::string("CodeSentDate")], date_sent) << c.what;
        }
    }
    auto const adds = calls_of(s, "emailAdd");
    ASSERT_EQ(adds.size(), 3u);
    EXPECT_EQ(args_of(adds[0]), parse(R"({"Email":"me@example.test"})"));
    EXPECT_EQ(args_of(adds[2]), parse(R"({"Email":"other@example.test"})"));
    // The request held only the code. The address next to it was taken from the stored settings,
    // so it is the one from the last "emailAdd".
    EXPECT_EQ(args_of(calls_of(s, "emailConfirm")[0]),
              parse(R"({"Code":"9876","Email":"other@example.test"})"));
    EXPECT_EQ(user_value(keys::reg_user_email_confirmed), json::value(true));
    EXPECT_EQ(call("getEmailConfirmationStatus"),
              std::make_pair(0, std::string(R"({"Email":"other@example.test","EmailConfirmed":true})")));
}

// A failed server call keeps the newly entered address; no connection is "connection to server failed".
TEST_F(UISettings, LoginKeepsTheAddressWhenTheCallFails) {
    EXPECT_EQ(call("login", R"({"Email":"a@example.test"})"),
              std::make_pair(10, std::string("connection to server failed")));
    // The address is stored even though nothing could be sent, so a later attempt can start from
    // it.
    EXPECT_EQ(user_value(keys::reg_user_email), json::value("a@example.test"));
    standin s(folder.path(), {"server", R"({"emailAdd":[{"error":[6,"mail refused"]}]})", false});
    start_manager(s);
    EXPECT_EQ(call("login", R"({"Email":"b@example.test"})"), std::make_pair(6, std::string("mail refused")));
    EXPECT_EQ(user_value(keys::reg_user_email), json::value("b@example.test"));
}

// The account methods: refused before any call while unconfirmed, passed through otherwise; a new
// primary address becomes the displayed one and reaches the peer monitor.
TEST_F(UISettings, AccountMethodsAndTheDisplayedAddress) {
    // With remote access online, the started manager makes a relay manager, and so the monitor
    // gets attached. The display serial starts at 4 to make each later step visible as 5 and 6.
    set_values({{keys::remote_online, json::value(true)},
                {keys::remote_display_email, json::value("old@x.test")},
                {keys::remote_display_sn, json::value(4)}});
    // "emailConfirm" answers with Primary set, so confirming an address makes it the displayed one
    // as well. The "emailRemove" error is there to show that the server's code and text reach the
    // caller.
    standin s(folder.path(), {"server",
                              R"({"accountGet":[{"reply":{"Name":"n"}}],"emailGet":[{"reply":["a","b"]}],
                   "emailConfirm":[{"reply":{"Confirmed":true,"Primary":true}}],
                   "emailRemove":[{"error":[9,"no such address"]}]})",
                              false});
    start_manager(s, true);
    char const* const methods[][2] = {{"regAccountGet", "accountGet"},    {"regAccountSet", "accountSet"},
                                      {"regEmailGet", "emailGet"},        {"regEmailAdd", "emailAdd"},
                                      {"regEmailRemove", "emailRemove"},  {"regEmailPrimary", "emailPrimary"},
                                      {"regEmailConfirm", "emailConfirm"}};
    for (auto const& m : methods)
        EXPECT_EQ(call(m[0], R"({"Email":"n@x.test"})"), std::make_pair(3, std::string("not logged in")))
            << m[0];
    for (auto const& m : methods)
        EXPECT_TRUE(calls_of(s, m[1]).empty()) << m[1];

    // Setting the stored flag is enough to open these methods. It is read at each call, so the
    // manager need not be restarted.
    set_values({{keys::reg_user_email_confirmed, json::value(true)}});
    EXPECT_EQ(call("regAccountGet", R"({"Fields":["Name"]})"),
              std::make_pair(0, std::string(R"({"Name":"n"})")));
    EXPECT_EQ(args_of(calls_of(s, "accountGet")[0]), parse(R"({"Fields":["Name"]})"));
    EXPECT_EQ(call("regEmailGet"), std::make_pair(0, std::string(R"(["a","b"])")));
    EXPECT_EQ(call("regEmailRemove", R"({"Email":"z@x.test"})"),
              std::make_pair(9, std::string("no such address")));
    EXPECT_EQ(call("regAccountSet", R"({"Name":"m"})"), std::make_pair(0, std::string("{}")));

    // Starting the manager may already have caused announcements. The test counts on from whatever
    // is there now.
    int announced = 0;
    {
        std::lock_guard<std::mutex> l(monitor->m);
        announced = monitor->announced;
    }
    // Each call is made twice. The first new address raises the serial from 4 to 5, its repetition
    // leaves 5, the next new address gives 6 and its repetition leaves 6. An address that is
    // already displayed therefore changes neither the serial nor the announcements.
    struct {
        char const* method;
        char const* args;
        char const* displayed;
        long long sn;
        bool announce;
    } const cases[] = {
        {"regEmailPrimary", R"({"Email":"new@x.test"})", "new@x.test", 5, true},
        {"regEmailPrimary", R"({"Email":"new@x.test"})", "new@x.test", 5, false},
        {"regEmailConfirm", R"({"Email":"third@x.test","Code":"1"})", "third@x.test", 6, true},
        {"regEmailConfirm", R"({"Email":"third@x.test","Code":"1"})", "third@x.test", 6, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(call(c.method, c.args).first, 0) << c.method << " " << c.args;
        EXPECT_EQ(user_value(keys::remote_display_email), json::value(c.displayed)) << c.method;
        EXPECT_EQ(user_value(keys::remote_display_sn), json::value(c.sn)) << c.method;
        // Waits only where an announcement is due. For a repeated address there is nothing to wait
        // for, so surplus announcements are looked for after the loop.
        if (c.announce) {
            EXPECT_TRUE(monitor->wait_announced(++announced)) << c.method;
        }
    }
    // A confirmed address fetches the certificate: one request for each confirmation.
    EXPECT_TRUE(s.wait_until([](standin const& j) { return calls_of(j, "setUsername").size() >= 2; }))
        << testing::PrintToString(s.methods());
    // The manager is stopped before the final comparison, so that an announcement still under way
    // is counted. The exact number matters here, since wait_announced also accepts a higher one.
    stop_manager();
    std::lock_guard<std::mutex> l(monitor->m);
    EXPECT_EQ(monitor->announced, announced) << "no announcement for an address already displayed";
}

TEST_F(UISettings, ReserveUsername) {
    // The first four answers come without a server. A name that is too short, one with '@' and the
    // stored name are decided locally and report ConnectionEstablished as true although nothing
    // was contacted. Only "newname" would need the server, so only it reports false.
    set_values({{keys::remote_username, json::value("held")}});
    EXPECT_EQ(call("reserveUsername", R"({"Username":"ab"})"),
              std::make_pair(0, std::string(R"({"ConnectionEstablished":true,"UsernameValid":false})")));
    EXPECT_EQ(call("reserveUsername", R"({"Username":"a@bc"})"),
              std::make_pair(0, std::string(R"({"ConnectionEstablished":true,"UsernameValid":false})")));
    EXPECT_EQ(call("reserveUsername", R"({"Username":"held"})"),
              std::make_pair(0, std::string(R"({"ConnectionEstablished":true,"UsernameValid":true})")));
    EXPECT_EQ(call("reserveUsername", R"({"Username":"newname"})"),
              std::make_pair(0, std::string(R"({"ConnectionEstablished":false,"UsernameValid":false})")));
    EXPECT_EQ(call("reserveUsername", R"({"Username":7})").first, 5);
    // The two replies are used in turn. The first is a proper boolean, the second a string, which
    // must end in code 5 and not be read as true.
    standin s(folder.path(), {"server", R"({"reserveUsername":[{"reply":true},{"reply":"yes"}]})", false});
    start_manager(s);
    EXPECT_EQ(call("reserveUsername", R"({"Username":"newname"})"),
              std::make_pair(0, std::string(R"({"ConnectionEstablished":true,"UsernameValid":true})")));
    // The first logged request is for "newname", so none of the locally decided names above
    // reached the server.
    EXPECT_EQ(args_of(calls_of(s, "reserveUsername")[0]), parse(R"({"Username":"newname"})"));
    EXPECT_EQ(call("reserveUsername", R"({"Username":"newname"})").first, 5) << "a result that is no boolean";
    // Reserving only asks: a granted name does not replace the stored one.
    EXPECT_TRUE(user_value(keys::remote_username) == json::value("held"));
}

// Remote access, one step after the other, with the relay seam counting relay managers made and stopped.
// The steps that call "setUsername" do so while the connection's own registration work, which writes the
// user database, may still run.
TEST_F(UISettings, RemoteAccessSteps) {
    // The two serials differ on purpose. The next profile change must count on from the 9 and give
    // 10. Counting on from the displayed 5 would give 6 and be noticed.
    set_values({{keys::remote_display_sn, json::value(5)}, {keys::remote_display_sn_next, json::value(9)}});
    standin s(folder.path(), {"server", "{}", false});
    start_manager(s, true);
    // A null `args` marks the step that confirms the address in the store instead of making a
    // call, and a null `reply` marks a call that must fail with code 5. The three counters are
    // totals since the start of the test, not changes per step.
    struct step {
        char const* what;
        char const* args;
        char const* reply;                                       // members that must be in the reply
        std::vector<std::pair<char const*, char const*>> stored; // key, value as JSON
        int made;                                                // relay managers made so far
        std::size_t stops;                                       // relay managers stopped so far
        std::size_t set_username;                                // "setUsername" calls so far
    };
    // A relay manager is replaced when a username is given, even the stored one (made 2, stopped
    // 1), but not for a name, a photo or a cleared password. Repeating the stored username makes
    // no further "setUsername" call. The same name keeps serial 10, while the same photo still
    // raises it from 11 to 12. In "name not text" the server is asked about "bob", hence 2 calls,
    // yet nothing from that request is stored.
    std::vector<step> const steps = {
        {"unconfirmed",
         R"({"Enabled":true,"Online":true,"Password":"abcd"})",
         R"({"Enabled":false,"Online":false,"PasswordValid":true,"PocketlumeEnabled":false})",
         {{"remote/enabled", "false"}, {"remote/online", "false"}, {"remote/password", "\"abcd\""}},
         0,
         0,
         0},
        {"confirm", nullptr, nullptr, {}, 0, 0, 0},
        {"three characters",
         R"({"Password":"abc"})",
         R"({"PasswordValid":false})",
         {{"remote/password", "\"abcd\""}},
         0,
         0,
         0},
        {"short name",
         R"({"Username":"ab"})",
         R"({"ConnectionEstablished":true,"UsernameValid":false})",
         {{"remote/username", "null"}},
         0,
         0,
         0},
        {"granted name",
         R"({"Username":"alice","Enabled":true,"Online":true})",
         R"({"ConnectionEstablished":true,"UsernameValid":true,"Enabled":true,"Online":true})",
         {{"remote/username", "\"alice\""}, {"remote/enabled", "true"}, {"remote/online", "true"}},
         1,
         0,
         1},
        {"stored name",
         R"({"Username":"alice"})",
         R"({"UsernameValid":true,"Enabled":true})",
         {{"remote/username", "\"alice\""}},
         2,
         1,
         1},
        {"profile name",
         R"({"Name":"Al"})",
         R"({"ProfileSN":10})",
         {{"remote/display_name", "\"Al\""}},
         2,
         1,
         1},
        {"same name", R"({"Name":"Al"})", R"({"ProfileSN":10})", {}, 2, 1, 1},
        {"photo",
         R"({"PhotoJPEG":"/9j/"})",
         R"({"ProfileSN":11})",
         {{"remote/display_photo", "\"/9j/\""}},
         2,
         1,
         1},
        {"same photo", R"({"PhotoJPEG":"/9j/"})", R"({"ProfileSN":12})", {}, 2, 1, 1},
        {"password cleared",
         R"({"Password":null})",
         R"({"PasswordValid":true,"Enabled":false,"Online":true})",
         {{"remote/password", "null"}, {"remote/enabled", "false"}},
         2,
         1,
         1},
        {"name not text",
         R"({"Username":"bob","Name":5,"Password":"wxyz"})",
         nullptr,
         {{"remote/username", "\"alice\""}, {"remote/password", "null"}, {"remote/display_name", "\"Al\""}},
         2,
         1,
         2},
        {"name cleared",
         R"({"Username":null})",
         R"({"UsernameValid":true,"ConnectionEstablished":true})",
         {{"remote/username", "null"}},
         3,
         2,
         2},
        {"offline", R"({"Online":false})", R"({"Online":false})", {{"remote/online", "false"}}, 3, 3, 2},
    };
    json::value certificate;
    // Starts at the stored display serial, so that the steps before the first profile change do
    // not count as changes and wait for an announcement that never comes.
    json::value serial(5);
    int announced = 0;
    for (auto const& st : steps) {
        // Writes the flag directly and goes on. The counters given for this step are not compared.
        if (!st.args) {
            set_values({{keys::reg_user_email_confirmed, json::value(true)}});
            continue;
        }
        auto const [code, reply] = call("setRemoteAccessConfig", st.args);
        if (!st.reply) {
            EXPECT_EQ(code, 5) << st.what << ": " << reply;

        } else {
            ASSERT_EQ(code, 0) << st.what << ": " << reply;
            json::object const got = parse(reply).get<json::object>();
            json::object const wanted = parse(st.reply).get<json::object>();
            // Only the members listed in the step are compared, so a reply may contain more. The
            // failure text includes the whole reply to make a mismatch readable.
            for (auto const& [k, v] : wanted)
                EXPECT_EQ(got[k], v) << st.what << " " << k.str() << " in " << reply;
            // The next step waits until the peers were told of a changed profile.
            if (!(got[json::string("ProfileSN")] == serial)) {
                serial = got[json::string("ProfileSN")];
                EXPECT_TRUE(monitor->wait_announced(++announced)) << st.what;
            }
        }
        for (auto const& [key, value] : st.stored)
            EXPECT_EQ(json::encode_json(user_value(key)).str(), value) << st.what << " " << key;
        EXPECT_EQ(made->load(), st.made) << st.what;
        // Each stop leaves one line in the captured log. In the last step both numbers are 3,
        // which means that the relay managers made so far have been stopped and none was put in
        // their place.
        EXPECT_EQ(waiting.sink->count("ProxyManager::stop()"), st.stops) << st.what;
        EXPECT_EQ(calls_of(s, "setUsername").size(), st.set_username) << st.what;
        if (std::string(st.what) == "granted name") {
            // Kept for the comparison after the loop. By then the refused request for "bob" and
            // the clearing of the username have both run, and neither may have changed the
            // certificate.
            certificate = user_value(keys::remote_certificate);
            EXPECT_TRUE(certificate.is_type<json::string>()) << "the granted certificate is stored";
            EXPECT_FALSE(user_value(keys::remote_update_date).is_null());
        }
    }
    EXPECT_EQ(user_value(keys::remote_certificate), certificate) << "the refused call's grant is not stored";
    EXPECT_EQ(args_of(calls_of(s, "setUsername")[0]), parse(R"({"Username":"alice"})"));
    json::object const config = ok("getRemoteAccessConfig").get<json::object>();
    // The configuration says only whether a photo is stored and does not return the picture.
    EXPECT_EQ(config[json::string("Photo")], json::value(true));
    // Serial 12 is where the steps ended: 10 for the name, 11 for the photo and 12 for the
    // repeated photo.
    EXPECT_EQ(config[json::string("ProfileSN")], json::value(12));
    EXPECT_EQ(config[json::string("EmailConfirmed")], json::value(true));
    EXPECT_EQ(config[json::string("ProxyConnectionEstablished")], json::value(false));
    EXPECT_EQ(config[json::string("Name")], json::value("Al"));
    EXPECT_TRUE(config[json::string("Password")].is_null());
}

// Support requests with the engine's own log folder: the levels, the document, sending at once, and a
// name already queued.
TEST_F(UISettings, SupportRequests) {
    std::filesystem::path const logs = folder.path() / "logs";
    std::filesystem::create_directories(logs);
    std::ofstream(logs / "vle20200101T000000.log") << "old engine log\n";
    // An updater log is picked up at level 3 only. The text file after it must not be picked up at
    // any level.
    std::ofstream(logs / "vlupdater-1.log") << "updater log\n";
    std::ofstream(logs / "other.txt") << "not a log\n";
    auto sink = applog::make_file_sink(logs, "vle", 5, applog::log_level::info);
    Data::RuntimeSettings::set(Data::RuntimeSettings::file_logger, sink);
    std::string const current = sink->current_file();
    // The second column is 1 for a row without data, which is how a log file is queued, and 0 for
    // the support document, which is stored with its content. SQL NULL and JSON null both count as
    // no data.
    auto outbox = [&] {
        return user_rows(
            "SELECT file_name, coalesce(file_data, 'null') = 'null' FROM main.reg_outbox ORDER BY 1");
    };
    // Commits in a transaction of its own, so that the next request, which works on the same
    // database, finds the outbox empty.
    auto clear = [&] {
        auto const udb = Data::UserDB::get();
        dba::unique_transaction t(*udb);
        Data::User::RegOutbox(*udb).exec("DELETE FROM main.reg_outbox");
        t.commit();
    };
    // In name order: the old log from 2020, the file being written now, then the updater log,
    // because "vle" sorts before "vlu". The 1 says that only the name is queued.
    std::string const all_files = "vle20200101T000000.log|1\n" + current + "|1\nvlupdater-1.log|1\n";
    // The level is brought into the range 0 to 3: 7 becomes 3, -2 becomes 0, and a value that is
    // not a number gives 0. Level 0 queues no log, levels 1 and 2 queue the current one, and level
    // 3 adds the older and the updater logs.
    struct {
        char const* args;
        long long level;
        std::string logs; // the log file rows, in name order
    } const cases[] = {
        {R"({"SubmitLogs":7,"Message":"m","WaitForSend":false})", 3, all_files},
        {R"({"SubmitLogs":-2})", 0, ""},
        {R"({"SubmitLogs":"x"})", 0, ""},
        {R"({"SubmitLogs":1})", 1, current + "|1\n"},
        {R"({"SubmitLogs":2})", 2, current + "|1\n"},
    };
    for (auto const& c : cases) {
        // Needed for more than a clean comparison. Document names are exact to the second only, so
        // two requests in quick succession would otherwise clash over the same name.
        clear();
        EXPECT_EQ(call("submitSupportRequest", c.args), std::make_pair(0, std::string("null"))) << c.args;
        auto const docs = library_session_fixture::row_texts(
            *Data::UserDB::get(),
            "SELECT file_name, file_data FROM main.reg_outbox WHERE coalesce(file_data, 'null') != 'null'");
        ASSERT_EQ(docs.size(), 1u) << c.args;
        // Splits at the first '|', which ends the file name. The document after it may contain
        // that character itself.
        std::string const name = docs[0].substr(0, docs[0].find('|'));
        EXPECT_TRUE(std::regex_match(name, std::regex("fsr\\d{8}T\\d{6}\\.json"))) << name;
        json::object const doc = parse(docs[0].substr(docs[0].find('|') + 1)).get<json::object>();
        // WaitForSend steers the call and is no part of what is sent, so it must be missing from
        // the document even when the caller gave it, as the first case does.
        EXPECT_EQ(doc.count(json::string("WaitForSend")), 0u) << c.args;
        EXPECT_EQ(doc[json::string("SubmitLogs")], json::value(c.level)) << c.args;
        EXPECT_EQ(doc[json::string("CurrentLogfile")], json::value(current)) << c.args;
        EXPECT_EQ(doc[json::string("SessionLogfiles")], parse("[]")) << c.args;
        EXPECT_EQ(doc.count(json::string("Message")), c.level == 3 ? 1u : 0u) << c.args;
        // "fsr" sorts before "vle", so the document row comes first and the log rows follow in
        // name order.
        EXPECT_EQ(outbox(), name + "|0\n" + c.logs) << c.args;
    }

    // Without a connection, sending at once fails and queues nothing.
    clear();
    // The log file asked for with level 1 must not stay behind in the outbox either, although the
    // failure came from the connection.
    EXPECT_EQ(call("submitSupportRequest", R"({"WaitForSend":true,"SubmitLogs":1})"),
              std::make_pair(10, std::string("connection to server failed")));
    EXPECT_EQ(outbox(), "");

    // A document name already queued (a second request within the same second) fails the whole call.
    {
        auto const udb = Data::UserDB::get();
        dba::unique_transaction t(*udb);
        auto const now = std::chrono::system_clock::now();
        // Takes the names for this second and the next two, so the request below meets a taken
        // name even if the clock moves on before it runs. At 12:00:05, for example, the names for
        // 05, 06 and 07 are used. They are built in UTC, as the engine's own names must be for the
        // clash to happen.
        for (int i = 0; i < 3; ++i) {
            std::time_t const sec = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(i));
            std::tm tm{};
            ::gmtime_r(&sec, &tm);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "fsr%Y%m%dT%H%M%S.json", &tm);
            Data::User::RegOutbox row(*udb);
            row.file_name.set(stamp);
            row.file_data.set(parse("{}"));
            row.insert();
        }
        t.commit();
    }
    std::string const before = outbox();
    EXPECT_NE(call("submitSupportRequest", R"({"SubmitLogs":1})").first, 0);
    // Level 1 would have queued the current log as well. An unchanged outbox shows that no such
    // row is left from the failed request.
    EXPECT_EQ(outbox(), before);
    clear();

    // Sent at once: one "startFileUpload" whose data is the document, nothing queued.
    standin s(folder.path(), {"server", R"({"startFileUpload":[{"reply":null}]})", false});
    start_manager(s);
    EXPECT_EQ(call("submitSupportRequest", R"({"WaitForSend":true,"Text":"help"})"),
              std::make_pair(0, std::string("null")));
    // A single upload marked Complete carries the whole document, so there is no second part to
    // look for.
    auto const uploads = calls_of(s, "startFileUpload");
    ASSERT_EQ(uploads.size(), 1u);
    json::object const upload = args_of(uploads[0]).get<json::object>();
    EXPECT_EQ(upload[json::string("Complete")], json::value(true));
    EXPECT_TRUE(std::regex_match(text(upload, "Filename"), std::regex("fsr\\d{8}T\\d{6}\\.json")));
    json::binary const bytes = upload[json::string("Data")].to_binary();
    // The bytes carry no terminating zero, so the text is built with their size before it is
    // decoded.
    json::value const sent = parse(std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
    // SubmitLogs was not given and appears as 0. The caller's Text is passed on, and WaitForSend
    // is left out here too.
    EXPECT_EQ(sent, parse(R"({"CurrentLogfile":")" + current +
                          R"(","SessionLogfiles":[],"SubmitLogs":0,"Text":"help"})"));
    EXPECT_EQ(outbox(), "");
    applog::remove_sink(sink);
}

// The library's identity, description and the account's switches; nothing is written when a switch is
// unchanged, and without an account both switches are false.
TEST_F(UISettings, LibraryState) {
    // Reading the state of a new library creates nothing: guid is still null here and appears only
    // with the first librarySetState.
    EXPECT_EQ(call("libraryGetState"),
              std::make_pair(0, std::string(R"({"backup_date":null,"backup_enable":false,"backup_id":null,)"
                                            R"("description":null,"guid":null,"sharing_enable":false})")));
    json::object const first = ok("librarySetState", R"({"sharing_enable":true})").get<json::object>();
    std::string const guid = text(first, "guid");
    // 18 bytes are 144 bits, which makes 24 base64 characters of 6 bits each without padding.
    // Python's strict decoding then confirms that the text is valid and really holds 18 bytes.
    EXPECT_EQ(guid.size(), 24u);
    auto const [status, bytes] = session_test::run_program(
        {"/usr/bin/python3", "-c",
         "import base64,sys; print(len(base64.b64decode(sys.argv[1], validate=True)))", guid});
    EXPECT_EQ(bytes, "18\n");
    EXPECT_EQ(first[json::string("sharing_enable")], json::value(false)) << "no account";
    // Without an account id there is no key to store the switch under, so the request succeeds,
    // reports false and leaves no account row.
    EXPECT_EQ(rows("SELECT count(*) FROM main.config_vars WHERE name LIKE 'account/%'"), "0\n");

    // The id contains a slash on purpose. It must turn into "a$1" inside the key, because a slash
    // there would add another level to "account/.../sharing/enable".
    set_values({{keys::reg_user_account_id, json::value("a/1")}});
    json::object const second =
        ok("librarySetState", R"({"sharing_enable":true,"description":null})").get<json::object>();
    EXPECT_EQ(text(second, "guid"), guid);
    EXPECT_EQ(second[json::string("sharing_enable")], json::value(true));
    EXPECT_EQ(second[json::string("backup_enable")], json::value(false));
    EXPECT_TRUE(second[json::string("description")].is_null());
    // Raw SQL shows what the reply cannot: a description given as null is stored as a row holding
    // JSON null, which differs from having no row.
    EXPECT_EQ(rows("SELECT name, val FROM main.config_vars WHERE name IN ('db/description', "
                   "'account/a$1/sharing/enable') ORDER BY name"),
              "account/a$1/sharing/enable|true\ndb/description|null\n");
    // sharing_enable is already true and backup_enable already reads as false. Neither is a
    // change, so the count of account rows below stays at 1.
    EXPECT_EQ(call("librarySetState", R"({"sharing_enable":true,"backup_enable":false})").first, 0);
    // The wrong type of the switch fails the whole request. The valid description sent with it
    // must not be stored, which the next line checks.
    EXPECT_EQ(call("librarySetState", R"({"sharing_enable":"yes","description":"lost"})").first, 5);
    EXPECT_EQ(rows("SELECT val FROM main.config_vars WHERE name = 'db/description'"), "null\n");
    EXPECT_EQ(rows("SELECT count(*) FROM main.config_vars WHERE name LIKE 'account/%'"), "1\n");
    EXPECT_EQ(call("libraryGetState").second,
              R"({"backup_date":null,"backup_enable":false,"backup_id":null,"description":null,"guid":")" +
                  guid + R"(","sharing_enable":true})");
}

// A changed sharing switch reaches the peer monitor through the relay seam, an equal one does not.
TEST_F(UISettings, LibraryStatusReachesThePeerMonitor) {
    // Both values have to be stored before the manager starts: the relay manager is made at the
    // start when remote access is online, and the switch needs an account id to take effect.
    set_values({{keys::remote_online, json::value(true)}, {keys::reg_user_account_id, json::value("acc")}});
    standin s(folder.path(), {"server", "{}", false});
    start_manager(s, true);
    // A fatal check, since without a relay manager the monitor is not attached and the count below
    // would fail for an unrelated reason.
    ASSERT_EQ(made->load(), 1);
    EXPECT_EQ(call("librarySetState", R"({"sharing_enable":true})").first, 0);
    EXPECT_EQ(call("librarySetState", R"({"sharing_enable":true})").first, 0);
    {
        std::lock_guard<std::mutex> l(monitor->m);
        // Read without waiting, so the test relies on the monitor being told before
        // librarySetState returns. The first call changes the switch from false to true and counts
        // 1, the second changes nothing.
        EXPECT_EQ(monitor->library_changes, 1);
    }
}

} // namespace

} // namespace ui_settings_test
