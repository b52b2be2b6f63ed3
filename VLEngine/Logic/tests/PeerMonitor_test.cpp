// The peer monitor in process: its relay end is a comm endpoint on a loopback connection whose far side
// is a JSON-lines client that records every relay call the monitor makes. Small user and library
// databases; hashes come from python3's hashlib.

#include "account_test_support.hpp"
#include "library_session_fixture.hpp"
#include "session_test_support.hpp"

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "Logic/PeerMonitor.hpp"
#include "comm/server.hpp"
#include "dba/transaction.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace peer_monitor_test {

namespace {

using namespace std::chrono_literals;
using Data::User::PeerId;

struct relay_end : comm::state {};

// One relay call the monitor made.
struct relay_call {
    std::string method;
    json::value args;
    std::string text() const { return method + " " + session_test::text_of(args); }
};

// The normal text of a call written as "method {json}".
std::string call_text(std::string const& method, std::string const& args) {
    return method + " " + session_test::text_of(json::decode_json(json::string(args)));
}

// The loopback link: the monitor's end on the server, the recording client on the other.
class relay_link {
  public:
    relay_link() {
        server_ = comm::tcp_server::create(2, boost::none, true);
        server_->start(
            [this](boost::shared_ptr<comm::connection> const&, comm::protocol::protocol_type) {
                auto s = boost::make_shared<relay_end>();
                std::lock_guard<std::mutex> g(mutex_);
                made_.push_back(s);
                return boost::shared_ptr<comm::message_processor>(s);
            },
            0);
        client = std::make_unique<session_test::line_client>(server_->port());
        EXPECT_EQ(client->call(1, "version", R"({"protocolVersion":1})").rfind(R"({"type":2)", 0), 0u);
        std::lock_guard<std::mutex> g(mutex_);
        state = made_.at(0);
    }
    ~relay_link() {
        client.reset();
        server_->stop(1);
    }

    // The next call, or an empty method when none arrives within the client's wait.
    relay_call next() {
        std::string const line = client->line();
        if (line.empty()) return {};
        json::object const o = json::decode_json(json::string(line)).get<json::object>();
        return {session_test::at(o, "method").get<json::string>().str(), session_test::at(o, "args")};
    }

    // Runs on the link's strand and waits: everything posted there before has run.
    void drain_strand() {
        std::promise<void> done;
        boost::asio::post(*state->get_protocol()->strand(), [&] { done.set_value(); });
        done.get_future().wait();
    }

    boost::shared_ptr<relay_end> state;
    std::unique_ptr<session_test::line_client> client;

  private:
    std::mutex mutex_;
    std::vector<boost::shared_ptr<relay_end>> made_;
    boost::shared_ptr<comm::tcp_server> server_;
};

// SHA-1 hex digests by python3: the e-mail hash of a text, the account hash of "@" + id + "@".
std::map<std::string, std::string> python_hashes(std::vector<std::string> const& texts) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c",
                                  "import hashlib, sys\n"
                                  "for t in sys.argv[1:]: print(hashlib.sha1(t.encode()).hexdigest())"};
    argv.insert(argv.end(), texts.begin(), texts.end());
    auto const [status, out] = session_test::run_program(argv);
    EXPECT_EQ(status, 0);
    std::map<std::string, std::string> hashes;
    std::size_t at = 0;
    for (auto const& t : texts) {
        auto const nl = out.find('\n', at);
        hashes[t] = out.substr(at, nl - at);
        at = nl + 1;
    }
    return hashes;
}

struct monitor_fixture : library_session_fixture::library_session {
    relay_link relay;
    account_test::captured_log log;
    boost::shared_ptr<Logic::PeerMonitor> monitor;
    dba::db_sqlite user;

    explicit monitor_fixture(std::chrono::milliseconds minute = 60s) {
        Logic::RelayPeriods p;
        p.minute = minute;
        monitor = Logic::PeerMonitor::create(relay.state, p);
        user = *Data::UserDB::get();
    }
    ~monitor_fixture() {
        monitor.reset();
        user = dba::db_sqlite();
        Data::RuntimeSettings::erase(Data::RuntimeSettings::auto_accept_invite);
    }

    void user_sql(std::string const& sql) {
        dba::unique_transaction t(user);
        t.read_handle().exec(sql);
        t.commit();
    }
    void set_user(std::map<std::string, json::value> const& values) {
        dba::unique_transaction t(user);
        Data::User::Config c(user);
        for (auto const& [k, v] : values)
            c.setValue(k, v);
        t.commit();
    }
    // The calls made before the account update that sync_account sends now (the calls of one thread reach
    // the link in order).
    std::vector<std::string> calls_before_fence() {
        monitor->sync_account();
        std::vector<std::string> out;
        for (;;) {
            relay_call const c = next();
            if (c.method.empty()) {
                ADD_FAILURE() << "no fence";
                return out;
            }
            if (c.method == "notify_once") {
                auto const& m = session_test::at(c.args.get<json::object>(), "message").get<json::object>();
                if (m.count(json::string("sync"))) return out;
            }
            out.push_back(c.text());
        }
    }
    relay_call next() { return relay.next(); }
    std::string user_rows(std::string const& sql) {
        std::string out;
        for (auto const& r : library_session_fixture::row_texts(user, sql))
            out += r + "\n";
        return out;
    }
};

// Me: account "acct-me", e-mail "me@x.org", Ann Lee, profile serial 7. Peers in every state, with and
// without account id or e-mail.
void seed_presence(monitor_fixture& f) {
    f.set_user({{"reg/user/AccountId", json::value("acct-me")},
                {"reg/user/Email", json::value("me@x.org")},
                {"reg/user/FirstName", json::value("Ann")},
                {"reg/user/LastName", json::value("Lee")},
                {"remote/display_sn", json::value(7LL)}});
    f.user_sql("INSERT INTO peers(peerid, account_id, link_id, link_hash, peer_name, profile_sn, peer_email, "
               "invite_message, peer_sn, peer_state) VALUES"
               " (1, 'p1', 'L1', 'H1', 'Bob', 3, NULL, NULL, 4, 0),"
               " (2, NULL, 'L2', 'H2', NULL, NULL, NULL, NULL, 5, 0),"
               " (3, NULL, 'L3', 'H3', NULL, NULL, 'inv@x.org', 'hi', 6, 1),"
               " (4, NULL, NULL, 'H4', NULL, NULL, NULL, NULL, 7, 1),"
               " (5, 'p5', NULL, 'H5', NULL, NULL, 'r@x.org', NULL, 8, 2),"
               " (6, 'p6', NULL, 'H6', NULL, NULL, NULL, NULL, 9, 3),"
               " (7, NULL, NULL, 'H7', NULL, NULL, NULL, NULL, 10, 5);");
}

std::string online(std::string const& callee, std::string const& callee_sn, std::string const& link) {
    return R"({"type":"online","account":"acct-me","caller":"Ann Lee","caller_sn":7,"callee":)" + callee +
           R"(,"callee_sn":)" + callee_sn + R"(,"link":)" + link + "}";
}

} // namespace

TEST(PeerMonitor, RegistrationFollowsThePeersTable) {
    auto h = python_hashes({"@acct-me@", "me@x.org", "@p1@", "@p3@", "inv@x.org"});
    std::string const me = h["@acct-me@"], my_mail = h["me@x.org"], p1 = h["@p1@"], p3 = h["@p3@"],
                      inv = h["inv@x.org"];
    monitor_fixture f;
    seed_presence(f);
    f.monitor->start();
    std::vector<std::string> const expected{
        call_text("notify_disconnect",
                  R"({"ids":[")" + p1 + R"("],"from":[")" + me + R"("],"message":null})"),
        call_text("notify_connect", R"({"from":[")" + me + R"("],"include_online":true,"message_map":{")" +
                                        p1 + R"(":)" + online(R"("Bob")", "3", R"("L1")") + "}}"),
        call_text(
            "notify_connect",
            R"({"from":[")" + me + R"(",")" + my_mail + R"("],"include_online":true,"message_map":{")" + inv +
                R"(":{"type":"invite","account":"acct-me","email":"me@x.org","caller":"Ann Lee","link":"L3","message":"hi"}}})"),
        call_text(
            "notify_once",
            R"({"ids":[")" + me + R"("],"from":[")" + me +
                R"("],"message":{"type":"account_update","sync":true,"peers":[{"hash":"H1","state":0,"sn":4},{"hash":"H2","state":0,"sn":5},{"hash":"H6","state":3,"sn":9},{"hash":"H7","state":5,"sn":10}],"profile_sn":7}})"),
    };
    for (auto const& e : expected)
        EXPECT_EQ(f.next().text(), e);
    EXPECT_EQ(f.monitor->registered_active(), std::set<PeerId>{PeerId(1)});
    EXPECT_EQ(f.monitor->registered_invited(), std::set<PeerId>{PeerId(3)});

    // Nothing changed: nothing sent.
    f.monitor->register_notifications();
    EXPECT_TRUE(f.calls_before_fence().empty());

    // The invitee became an active peer with an account id: withdrawn under its e-mail hash and
    // registered under its account hash, in one run.
    f.user_sql("UPDATE peers SET peer_state = 0, account_id = 'p3' WHERE peerid = 3");
    f.monitor->register_notifications();
    EXPECT_EQ(f.calls_before_fence(),
              (std::vector<std::string>{
                  call_text("notify_cancel", R"({"ids":[")" + inv + R"("],"send_disconnect":true})"),
                  call_text("notify_disconnect",
                            R"({"ids":[")" + p3 + R"("],"from":[")" + me + R"("],"message":null})"),
                  call_text("notify_connect", R"({"from":[")" + me +
                                                  R"("],"include_online":true,"message_map":{")" + p3 +
                                                  R"(":)" + online("null", "null", R"("L3")") + "}}"),
              }));

    // After the link's connection went, every active peer is registered again.
    f.monitor->connection_shutdown();
    f.monitor->register_notifications();
    EXPECT_EQ(f.calls_before_fence(),
              (std::vector<std::string>{
                  call_text("notify_disconnect", R"({"ids":[")" + p1 + R"(",")" + p3 + R"("],"from":[")" +
                                                     me + R"("],"message":null})"),
                  call_text("notify_connect", R"({"from":[")" + me +
                                                  R"("],"include_online":true,"message_map":{")" + p1 +
                                                  R"(":)" + online(R"("Bob")", "3", R"("L1")") + R"(,")" +
                                                  p3 + R"(":)" + online("null", "null", R"("L3")") + "}}"),
              }));
}

TEST(PeerMonitor, AnnounceOnlineAndMissingIdentity) {
    auto h = python_hashes({"@acct-me@", "@p1@"});
    {
        monitor_fixture f;
        f.set_user({{"reg/user/AccountId", json::value("acct-me")},
                    {"reg/user/Email", json::value("me@x.org")},
                    {"reg/user/LastName", json::value("Lee")}});
        f.user_sql("INSERT INTO peers(peerid, account_id, link_id, peer_state) VALUES (1, 'p1', 'L1', 0)");
        f.monitor->announce_online();
        // Only a last name: no leading space; no serial: null. No disconnect notice, no withdrawal.
        EXPECT_EQ(
            f.calls_before_fence(),
            (std::vector<std::string>{call_text(
                "notify_connect",
                R"({"from":[")" + h["@acct-me@"] + R"("],"include_online":true,"message_map":{")" +
                    h["@p1@"] +
                    R"(":{"type":"online","account":"acct-me","caller":"Lee","caller_sn":null,"callee":null,"callee_sn":null,"link":"L1"}}})")}));
        // Registered already: the registration pass sends no disconnect notice for it.
        f.monitor->register_notifications();
        EXPECT_TRUE(f.calls_before_fence().empty());
    }
    {
        monitor_fixture f;
        f.set_user({{"reg/user/AccountId", json::value("acct-me")}});
        f.user_sql("INSERT INTO peers(peerid, account_id, peer_state) VALUES (1, 'p1', 0)");
        f.monitor->register_notifications();
        f.monitor->announce_online();
        EXPECT_TRUE(f.calls_before_fence().empty());
        EXPECT_EQ(f.log.sink->count("PeerMontior: account id or email missing"), 2u);
        EXPECT_TRUE(f.monitor->registered_active().empty());
    }
}

TEST(PeerMonitor, AccountUpdates) {
    auto h = python_hashes({"@acct-me@"});
    std::string const me = h["@acct-me@"];
    monitor_fixture f;
    f.set_user({{"reg/user/AccountId", json::value("acct-me")}});
    f.monitor->sync_account();
    EXPECT_EQ(
        f.next().text(),
        call_text("notify_once",
                  R"({"ids":[")" + me + R"("],"from":[")" + me +
                      R"("],"message":{"type":"account_update","sync":true,"peers":[],"profile_sn":null}})"));
    // Rows that do not exist: nothing to tell.
    f.monitor->update_peers({PeerId(99)});
    EXPECT_TRUE(f.calls_before_fence().empty());
    f.user_sql(
        "INSERT INTO peers(peerid, link_hash, peer_sn, peer_state) VALUES (1, 'H1', 3, 4), (2, 'H2', 4, 0)");
    f.monitor->update_peers({PeerId(1), PeerId(99)});
    EXPECT_EQ(
        f.next().text(),
        call_text(
            "notify_once",
            R"({"ids":[")" + me + R"("],"from":[")" + me +
                R"("],"message":{"type":"account_update","peers":[{"hash":"H1","state":4,"sn":3}],"profile_sn":null}})"));
    // Without an account id nothing is sent.
    f.set_user({{"reg/user/AccountId", json::value()}});
    f.monitor->update_peers({PeerId(1)});
    f.monitor->sync_account();
    EXPECT_EQ(f.log.sink->count("PeerMonitor: my account id unknown"), 2u);
}

TEST(PeerMonitor, NotificationDispatchAndBadInput) {
    monitor_fixture f;
    f.user_sql("INSERT INTO peers(peerid, account_id, peer_state) VALUES (1, 'p1', 0);"
               "INSERT INTO temp.peer_engines(engineid, peerid) VALUES ('E1', 1), ('E2', 1);"
               "INSERT INTO temp.peer_libraries(engineid, lib_handle, lib_data) VALUES ('E1', '0', '{}'),"
               " ('E2', '0', '{}');");
    std::string const tables = "SELECT engineid FROM temp.peer_engines UNION ALL SELECT engineid || '/' || "
                               "lib_handle FROM temp.peer_libraries ORDER BY 1";
    std::string const before = f.user_rows(tables);
    struct case_type {
        char const* method;
        char const* data;
        char const* line;
    };
    case_type const cases[] = {
        {"peer_message", R"({"ids":["E1"],"message":{"type":"invite"}})",
         "PeerMonitor: invalid message: invite"},
        {"peer_connect", R"({"ids":["E1"],"message":{"type":"invite"}})", "PeerMonitor::handle_invite()"},
        {"peer_connect", R"({"ids":["E1"],"message":{"type":"library","libraries":[]}})",
         "PeerMonitor: invalid connect: library"},
        {"peer_message", R"([{"ids":["E1"]}])", "invalid notification data: peer_message"},
        {"peer_message", R"({"message":{"type":"library","libraries":[]}})", "PeerMonitor: exception: "},
        {"peer_message", R"({"ids":"E1","message":{"type":"library"}})", "PeerMonitor: exception: "},
        {"peer_message", R"({"ids":["E1"],"message":"library"})", "PeerMonitor: exception: "},
        {"peer_message", R"({"ids":["E1"],"message":{"type":7}})", "PeerMonitor: invalid message: "},
        {"peer_connect", R"({"ids":["Q"],"message":{"type":"quiverly"}})", "PeerMonitor: quiverly available"},
        {"peer_disconnect", R"({"ids":"E1"})", "PeerMonitor: exception: "},
        {"peer_message", R"({"ids":[],"message":{"type":"library","libraries":[]}})",
         "PeerMonitor: invalid engine id"},
        {"peer_message", R"({"ids":["E9"],"message":{"type":"library","libraries":[]}})",
         "PeerMonitor: engine not online"},
        {"peer_message", R"({"ids":["E1"],"message":{"type":"library","libraries":[{"Handle":1},3]}})",
         "PeerMonitor: exception: "},
        {"peer_message",
         R"({"ids":["E1"],"message":{"type":"library","libraries":[{"Handle":1},{"Handle":1}]}})",
         "PeerMonitor: exception: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.data);
        std::size_t const n = f.log.sink->count(c.line);
        f.monitor->notification(c.method, json::decode_json(json::string(c.data)));
        EXPECT_EQ(f.log.sink->count(c.line), n + 1) << f.log.sink->all();
        EXPECT_EQ(f.user_rows(tables), before);
    }

    // An announcement replaces the engine's libraries whole.
    auto const announce = [&](std::string const& libraries) {
        f.monitor->notification(
            "peer_message", json::decode_json(json::string(R"({"ids":["E1","x"],"message":{"type":"library",)"
                                                           R"("libraries":)" +
                                                           libraries + "}}")));
    };
    std::string const libraries =
        "SELECT engineid, lib_handle, lib_data FROM temp.peer_libraries ORDER BY engineid, lib_handle";
    announce(R"([{"Handle":0,"Description":"a","Types":[]},{"Handle":1,"Description":"b"}])");
    EXPECT_EQ(f.user_rows(libraries),
              "E1|0|{\"Description\":\"a\",\"Types\":[]}\nE1|1|{\"Description\":\"b\"}\n"
              "E2|0|{}\n");
    announce(R"([{"Description":"c"}])");
    EXPECT_EQ(f.user_rows(libraries), "E1|null|{\"Description\":\"c\"}\nE2|0|{}\n");
    announce(R"([{"Handle":4},[]])");
    EXPECT_EQ(f.user_rows(libraries), "E1|null|{\"Description\":\"c\"}\nE2|0|{}\n");

    // A disconnect names the engine first; the other ids are not engines that went.
    f.monitor->notification("peer_disconnect", json::decode_json(json::string(R"({"ids":["E1","E2"]})")));
    EXPECT_EQ(f.user_rows(tables), "E2\nE2/0\n");
}

namespace {

// Albums 1 event (one visible and one hidden photo), 2 fixed (a visible photo), 3 place (a hidden photo
// only), 4 keyword (a missing photo only). Account "acct-me" shares the whole library with everybody.
// Peer 1 is active with account "p1", peer 2 ignored.
void seed_library(monitor_fixture& f, bool permission_table = true) {
    std::string images =
        "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
        "add_date, present, hidden) VALUES";
    char const* const rows[] = {"(1, 1, 'h1', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 1, 0)",
                                "(2, 1, 'h2', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 1, 1)",
                                "(3, 1, 'h3', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 1, 0)",
                                "(4, 1, 'h4', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 1, 1)",
                                "(5, 1, 'h5', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 0, 0)"};
    for (std::size_t i = 0; i < std::size(rows); ++i)
        images += std::string(i ? "," : "") + " " + rows[i];
    f.exec(
        "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES (1, NULL, 'event', 'E'),"
        " (2, NULL, 'fixed', 'F'), (3, NULL, 'place', 'P'), (4, NULL, 'keyword', 'K');" +
        images +
        "; INSERT INTO album_images(albumid, imageid, image_position) VALUES (1, 1, 1), (1, 2, 2), (2, 3, 1),"
        " (3, 4, 1), (4, 5, 1);");
    if (permission_table) {
        std::string table;
        {
            dba::unique_transaction t(f.db);
            Data::Lib::Config c(f.db);
            table = c.ensureAlbumPermissionsTable("acct-me");
            c.setAccountValue("acct-me", "/sharing/enable", json::value(true));
            c.setValue("db/description", json::value("My photos"));
            t.commit();
        }
        f.exec("INSERT INTO " + table +
               "(album_type, albumid, entityid, permission) VALUES (NULL, NULL, NULL, 1)");
    }
    f.set_user({{"reg/user/AccountId", json::value("acct-me")}});
    f.user_sql("INSERT INTO peers(peerid, account_id, peer_state) VALUES (1, 'p1', 0), (2, 'p2', 3);"
               "INSERT INTO temp.peer_engines(engineid, peerid) VALUES ('E1', 1), ('E5', 2);");
}

std::string library_call(std::string const& ids, std::string const& types) {
    return call_text(
        "notify_once",
        R"({"ids":)" + ids +
            R"(,"message":{"type":"library","libraries":[{"Handle":0,"Description":"My photos","Types":)" +
            types + "}]}}");
}

std::string const event_and_fixed =
    R"([{"Type":"event","Description":"Events"},{"Type":"fixed","Description":"Collections"}])";

} // namespace

TEST(PeerMonitor, LibraryAnnouncementGoesOnlyWhereTheListChanged) {
    monitor_fixture f;
    seed_library(f);
    struct step {
        char const* what;
        std::function<void()> act;
        std::vector<std::string> calls;
    };
    std::vector<step> const steps = {
        {"hidden or missing photos do not count; event before fixed",
         [&] { f.monitor->send_library(PeerId(1)); },
         {library_call(R"(["E1"])", event_and_fixed)}},
        {"nothing changed", [&] { f.monitor->send_library(PeerId(1)); }, {}},
        {"a second engine, the first already has the list",
         [&] {
             f.user_sql("INSERT INTO temp.peer_engines(engineid, peerid) VALUES ('E2', 1)");
             f.monitor->sync_library();
         },
         {library_call(R"(["E2"])", event_and_fixed)}},
        {"a peer that is not active", [&] { f.monitor->send_library(PeerId(2)); }, {}},
        {"sharing off: an empty list only to the engines that had one",
         [&] {
             f.user_sql("INSERT INTO temp.peer_engines(engineid, peerid) VALUES ('E3', 1)");
             dba::unique_transaction t(f.db);
             Data::Lib::Config(f.db).setAccountValue("acct-me", "/sharing/enable", json::value(false));
             t.commit();
             f.monitor->send_library(PeerId(1));
         },
         {library_call(R"(["E1","E2"])", "[]")}},
        {"an engine that went away gets the list again when it comes back",
         [&] {
             dba::unique_transaction t(f.db);
             Data::Lib::Config(f.db).setAccountValue("acct-me", "/sharing/enable", json::value(true));
             t.commit();
             f.monitor->notification("peer_disconnect", json::decode_json(json::string(R"({"ids":["E2"]})")));
             f.user_sql("INSERT INTO temp.peer_engines(engineid, peerid) VALUES ('E2', 1)");
             f.monitor->send_library(PeerId(1));
         },
         {library_call(R"(["E1","E2","E3"])", event_and_fixed)}},
    };
    for (auto const& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(f.calls_before_fence(), s.calls);
    }
    // Once from sync_library (the ignored peer has an engine online), once asked directly.
    EXPECT_EQ(f.log.sink->count("send_library: peer not found"), 2u);
    EXPECT_EQ(f.log.sink->count("library sharing disabled"), 1u);
}

TEST(PeerMonitor, LibraryAnnouncementWithoutWhatItNeeds) {
    monitor_fixture f;
    seed_library(f, false);
    f.monitor->send_library(PeerId(1));
    EXPECT_EQ(f.log.sink->count("no permissions set"), 1u);
    Data::LibDB::close();
    f.monitor->send_library(PeerId(1));
    EXPECT_EQ(f.log.sink->count("library not open (library not open)"), 1u);
    EXPECT_TRUE(f.calls_before_fence().empty());
}

TEST(PeerMonitor, LibraryCommitsReannounceOnceAfterTheLast) {
    // Ten scaled seconds are a second here.
    monitor_fixture f(6s);
    seed_library(f, false);
    auto const edit_album = [&] {
        dba::unique_transaction t(f.db);
        Data::Lib::Albums a(f.db);
        a.album_name.set(std::string("renamed"));
        a.updateWhere(a.albumid == Data::Lib::AlbumId(1));
        t.commit();
    };
    std::string const armed = "update peer library view in 10 seconds";
    // The hook goes on with the first announcement, before the account has a permission table.
    f.monitor->send_library(PeerId(1));
    edit_album();
    EXPECT_EQ(f.log.sink->count("no permissions set"), 2u);
    std::string other_table;
    {
        dba::unique_transaction t(f.db);
        Data::Lib::Config c(f.db);
        other_table = c.ensureAlbumPermissionsTable("acct-other");
        c.ensureAlbumPermissionsTable("acct-me");
        c.setAccountValue("acct-me", "/sharing/enable", json::value(true));
        t.commit();
    }
    struct quiet_case {
        char const* what;
        std::function<void()> write;
    };
    std::vector<quiet_case> const quiet = {
        {"configuration",
         [&] {
             dba::unique_transaction t(f.db);
             Data::Lib::Config(f.db).setValue("db/description", json::value("x"));
             t.commit();
         }},
        {"another account's permission table",
         [&] {
             dba::unique_transaction t(f.db);
             Data::Lib::AlbumsPermissions p(f.db, other_table);
             p.permission.set(Data::Lib::AlbumsPermissions::allow);
             p.insert();
             t.commit();
         }},
    };
    for (auto const& q : quiet) {
        SCOPED_TRACE(q.what);
        q.write();
        EXPECT_EQ(f.log.sink->count(armed), 0u);
    }
    for (int i = 0; i < 10; ++i)
        edit_album();
    ASSERT_TRUE(f.log.sink->wait_for("PeerMonitor: sync_library"));
    f.relay.drain_strand();
    EXPECT_EQ(f.log.sink->count(armed), 10u);
    EXPECT_EQ(f.log.sink->count("timer: "), 9u) << f.log.sink->all();
    EXPECT_EQ(f.log.sink->count("PeerMonitor: sync_library"), 1u);

    // The account's own permission table counts too.
    {
        dba::unique_transaction t(f.db);
        Data::Lib::AlbumsPermissions p(f.db, "album_perms_2");
        p.permission.set(Data::Lib::AlbumsPermissions::allow);
        p.insert();
        t.commit();
    }
    ASSERT_TRUE(f.log.sink->wait_for("PeerMonitor: sync_library", 2));
    f.relay.drain_strand();
    // The monitor gone: the hook drops out at the next commit and nothing runs.
    f.monitor.reset();
    edit_album();
    edit_album();
    EXPECT_EQ(f.log.sink->count(armed), 11u);
}

TEST(PeerMonitor, PeersCommitsRegisterAgain) {
    auto h = python_hashes({"@acct-me@", "@p9@"});
    monitor_fixture f;
    f.set_user({{"reg/user/AccountId", json::value("acct-me")}, {"reg/user/Email", json::value("me@x.org")}});
    f.monitor->start();
    EXPECT_EQ(f.next().method, "notify_once");
    std::string const pass = "PeerMonitor::register_notifications()";
    EXPECT_EQ(f.log.sink->count(pass), 1u);
    {
        dba::unique_transaction t(f.user);
        Data::User::Config(f.user).setValue("remote/display_name", json::value("Me"));
        t.commit();
    }
    f.relay.drain_strand();
    EXPECT_EQ(f.log.sink->count(pass), 1u);
    {
        dba::unique_transaction t(f.user);
        Data::User::Peers p(f.user);
        p.peerid.set(PeerId(9));
        p.account_id.set(std::string("p9"));
        p.peer_state_.set(Data::User::Peers::active);
        p.insert();
        t.commit();
    }
    EXPECT_EQ(f.next().text(), call_text("notify_disconnect", R"({"ids":[")" + h["@p9@"] + R"("],"from":[")" +
                                                                  h["@acct-me@"] + R"("],"message":null})"));
    EXPECT_EQ(f.next().method, "notify_connect");
    f.relay.drain_strand();
    EXPECT_EQ(f.log.sink->count(pass), 2u);
    // The monitor gone: the hook drops out and no pass runs.
    f.monitor.reset();
    f.user_sql("DELETE FROM peers");
    {
        dba::unique_transaction t(f.user);
        Data::User::Peers p(f.user);
        p.peerid.set(PeerId(10));
        p.insert();
        t.commit();
    }
    f.relay.drain_strand();
    EXPECT_EQ(f.log.sink->count(pass), 2u);
}

TEST(PeerMonitor, AutoAcceptTurnsRequestsIntoPeersAMinuteLater) {
    // A scaled minute of two seconds.
    monitor_fixture f(2s);
    Data::RuntimeSettings::set(Data::RuntimeSettings::auto_accept_invite, true);
    f.set_user({{"reg/user/AccountId", json::value("acct-me")}, {"reg/user/Email", json::value("me@x.org")}});
    f.user_sql("INSERT INTO peers(peerid, account_id, peer_email, invite_message, peer_sn, peer_state) VALUES"
               " (1, 'p1', 'a@x.org', 'hi', 3, 2), (2, 'p2', 'b@x.org', 'yo', 4, 2), (3, 'p3', 'c@x.org', "
               "'x', 5, 2)");
    f.monitor->start();
    // Removed by the user during the minute: untouched.
    f.user_sql("UPDATE peers SET peer_state = 5 WHERE peerid = 3");
    std::string const pass = "PeerMonitor::register_notifications()";
    ASSERT_TRUE(f.log.sink->wait_for(pass, 2));
    f.relay.drain_strand();
    EXPECT_EQ(
        f.user_rows(
            "SELECT peerid, peer_state, peer_email, invite_message, peer_sn FROM peers ORDER BY peerid"),
        "1|0|-|-|3\n2|0|-|-|4\n3|5|c@x.org|x|5\n");
    EXPECT_EQ(f.log.sink->count(pass), 2u);
}

TEST(PeerMonitor, AFailedAcceptanceLeavesTheRequests) {
    monitor_fixture f(200ms);
    Data::RuntimeSettings::set(Data::RuntimeSettings::auto_accept_invite, true);
    f.user_sql(
        "INSERT INTO peers(peerid, account_id, peer_email, peer_state) VALUES (1, 'p1', 'a@x.org', 2);"
        "CREATE TRIGGER refuse_updates BEFORE UPDATE ON peers BEGIN SELECT RAISE(ABORT, 'forced failure'); "
        "END;");
    f.monitor->register_notifications();
    ASSERT_TRUE(f.log.sink->wait_for("PeerMonitor: invite acceptance failed: "));
    EXPECT_GE(f.log.sink->count("forced failure"), 1u) << f.log.sink->all();
    EXPECT_EQ(f.user_rows("SELECT peer_state, peer_email FROM peers"), "2|a@x.org\n");
}

} // namespace peer_monitor_test
