// The peer monitor in process: its relay end is a comm endpoint on a loopback connection whose far side
// is a JSON-lines client that records every relay call the monitor makes. Small user and library
// databases; hashes come from python3's hashlib.

#include "account_test_support.hpp"
#include "library_session_fixture.hpp"
#include "relay_loopback_support.hpp"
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
#include "comm/ssl.hpp"
#include "dba/transaction.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace peer_monitor_test {

namespace {

using namespace std::chrono_literals;
using Data::User::PeerId;

using relay_loopback::relay_call;
using relay_loopback::relay_end;
using relay_loopback::relay_link;

// The normal text of a call written as "method {json}".
std::string call_text(std::string const& method, std::string const& args) {
    return method + " " + session_test::text_of(json::decode_json(json::string(args)));
}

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

TEST(PeerMonitor, PeerLinksComeFromTheSourceATestSets) {
    // A scripted peer answers on the link the source gives; whether the caller asked to wait reaches it.
    std::vector<std::string> asked;
    Logic::PeerMonitor::set_peer_link_source([&](std::string const& engine, bool wait) {
        asked.push_back(engine + (wait ? ":wait" : ":now"));
        Logic::PeerMonitor::peer_link link;
        if (engine == "none") return link;
        link.call = [engine](std::string const& method, json::object const&,
                             boost::function<void(json::object const&)> handler) {
            json::object reply;
            reply[json::string("result")] = json::value(engine + "/" + method);
            handler(reply);
        };
        link.call_sync = [engine](std::string const& method, json::object const&) {
            return json::value(engine + "/" + method);
        };
        return link;
    });
    auto const link = Logic::PeerMonitor::get_peer_link("e1", false);
    ASSERT_TRUE(link);
    std::string got;
    link.call("getThumbnail", json::object(),
              [&](json::object const& reply) { got = session_test::at(reply, "result").get<json::string>().str(); });
    EXPECT_EQ(got, "e1/getThumbnail");
    EXPECT_EQ(link.call_sync("m", json::object()).get<json::string>().str(), "e1/m");
    EXPECT_FALSE(Logic::PeerMonitor::get_peer_link("none", true));
    EXPECT_EQ(asked, (std::vector<std::string>{"e1:now", "none:wait"}));
    Logic::PeerMonitor::set_peer_link_source({});
}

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
        {"peer_connect", R"({"ids":["E1"],"message":{"type":"invite"}})", "PeerMonitor: invalid link id"},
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

namespace peer_monitor_test {

namespace {

// Hashes and signatures by python3 alone: each argument is an expression over ah (account hash), eh
// (e-mail hash), lh (link hash) and sig (profile signature; {"bin": hex} stands for a binary value).
std::vector<std::string> python_values(std::vector<std::string> const& expressions) {
    std::vector<std::string> argv{
        "/usr/bin/python3", "-c",
        "import base64, hashlib, json, sys\n"
        "def ah(a): return hashlib.sha1(('@' + a + '@').encode()).hexdigest()\n"
        "def eh(e): return hashlib.sha1(e.encode()).hexdigest()\n"
        "def lh(a, b, c):\n"
        "    return base64.b64encode(hashlib.sha1((a + ' ' + b + ' ' + c).encode()).digest()[:18]).decode()\n"
        "def js(v):\n"
        "    if isinstance(v, dict) and 'bin' in v: v = base64.b64encode(bytes.fromhex(v['bin'])).decode()\n"
        "    return json.dumps(v, ensure_ascii=False, separators=(',', ':'))\n"
        "def sig(secret, sn, name, photo):\n"
        "    text = ' '.join(js(x) for x in (secret, sn, name, photo))\n"
        "    return base64.b64encode(hashlib.md5(text.encode()).digest()).decode()[:16]\n"
        "for e in sys.argv[1:]: print(eval(e))\n"};
    argv.insert(argv.end(), expressions.begin(), expressions.end());
    auto const [status, out] = session_test::run_program(argv);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(lines.size(), expressions.size()) << out;
    lines.resize(expressions.size());
    return lines;
}

// Every "{name}" of the text replaced by its value.
std::string fill(std::string text, std::map<std::string, std::string> const& values) {
    for (auto const& [k, v] : values) {
        std::string const key = "{" + k + "}";
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + v.size()))
            text.replace(at, key.size(), v);
    }
    return text;
}

// Me: "acct-me", secret "sa". The peer: "acct-b", e-mail "b@x.org", its engine "E-b".
struct handler_fixture : monitor_fixture {
    std::map<std::string, std::string> v;

    handler_fixture() {
        auto const p = python_values({"ah('acct-me')", "ah('acct-b')", "ah('acct-c')", "eh('b@x.org')",
                                      "lh('acct-me', 'acct-b', 'Lb')", "lh('acct-me', 'acct-b', 'Ln')",
                                      "eh('ann@x.org')"});
        v = {{"me", p[0]}, {"b", p[1]},  {"c", p[2]},      {"bmail", p[3]},
             {"Hb", p[4]}, {"Hn", p[5]}, {"annmail", p[6]}};
        set_user({{"reg/user/AccountId", json::value("acct-me")},
                  {"reg/user/AccountSecret", json::value("sa")},
                  {"reg/user/Email", json::value("ann@x.org")},
                  {"reg/user/FirstName", json::value("Ann")},
                  {"reg/user/LastName", json::value("Lee")}});
    }
    // Raw SQL on the user database, apart from the table classes (NULL shown as "-"). The engine's
    // connection keeps the file locked, so the statements go through it.
    std::string cli(std::string const& sql) {
        std::string const text = fill(sql, v);
        if (text.rfind("SELECT", 0) == 0) return user_rows(text);
        user_sql(text);
        return {};
    }
    // The peers table replaced by these rows (peerid, account_id, link_id, link_hash, peer_name,
    // profile_sn, peer_email, invite_message, peer_sn, peer_state), and no engine online.
    void peers(std::string const& rows) {
        user_sql("DELETE FROM temp.peer_engines; DELETE FROM peer_profile;");
        cli("DELETE FROM peers;" +
            (rows.empty()
                 ? std::string()
                 : "INSERT INTO peers(peerid, account_id, link_id, link_hash, peer_name, profile_sn, "
                   "peer_email, invite_message, peer_sn, peer_state) VALUES " +
                       rows + ";"));
    }
    std::string peer_rows() {
        return cli("SELECT peerid, account_id, link_id, link_hash, peer_name, profile_sn, peer_email, "
                   "invite_message, peer_sn, peer_state FROM peers ORDER BY peerid");
    }
    std::string engines() {
        return user_rows("SELECT engineid, peerid FROM temp.peer_engines ORDER BY 1, 2");
    }
    std::string config(std::string const& key) {
        return cli("SELECT val FROM config_vars WHERE name = '" + key + "'");
    }
    void deliver(char const* kind, std::string const& ids, std::string const& message) {
        monitor->notification(kind, json::decode_json(json::string(
                                        fill(R"({"ids":)" + ids + R"(,"message":)" + message + "}", v))));
    }
    // The "notify_once" calls made since the last fence, as texts.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (auto const& c : calls_before_fence())
            if (c.rfind("notify_once ", 0) == 0) out.push_back(c);
        return out;
    }
    std::string once(std::string const& args) { return call_text("notify_once", fill(args, v)); }
    std::string rows(std::string const& text) { return fill(text, v); }
};

struct handler_case {
    char const* what;
    std::string rows;              // the peers table before
    std::string ids;               // the relay-filled ids, {names} filled in
    std::string message;           // the message, {names} filled in
    std::string after;             // the peers table after, as the CLI prints it
    std::vector<std::string> sent; // notify_once arguments
    std::string engines;           // temp.peer_engines after
    char const* line;              // a log line that the case writes once
};

void run_cases(handler_fixture& f, char const* kind, std::vector<handler_case> const& cases,
               std::function<void(handler_case const&)> const& extra = {}) {
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        f.peers(f.rows(c.rows));
        std::string const before = f.peer_rows();
        std::size_t const n = c.line ? f.log.sink->count(c.line) : 0;
        f.deliver(kind, c.ids, c.message);
        EXPECT_EQ(f.peer_rows(), c.after.empty() ? before : f.rows(c.after));
        std::vector<std::string> expected;
        for (auto const& s : c.sent)
            expected.push_back(f.once(s));
        EXPECT_EQ(f.sent(), expected);
        EXPECT_EQ(f.engines(), c.engines);
        if (c.line) {
            EXPECT_EQ(f.log.sink->count(c.line), n + 1) << f.log.sink->all();
        }
        if (extra) extra(c);
    }
}

std::string const b_ids = R"(["E-b","{b}"])";

std::string profile_request(std::string const& account) {
    return R"({"ids":["E-b"],"message":{"type":"profile_request","account":")" + account + R"("}})";
}

} // namespace

TEST(PeerMonitorHandlers, OnlineHandshake) {
    handler_fixture f;
    f.set_user({{"remote/display_sn", json::value(5LL)}});
    std::string const online =
        R"({"type":"online","account":"acct-b","link":"Lb","caller":"Bobby","caller_sn":3)";
    char const* const no_library = "no permissions set";
    std::vector<handler_case> const cases = {
        {"A: the answer to an invitation under another link activates the invited row",
         "(1, NULL, 'Li', NULL, NULL, NULL, 'b@x.org', 'join', 3, 1), (2, NULL, 'Lb', NULL, NULL, NULL, "
         "NULL, NULL, 2, 2)",
         b_ids,
         online + R"(,"invite":"Li"})",
         "1|acct-b|Lb|{Hb}|-|-|-|-|5|0\n2|-|-|-|-|-|-|-|4|5\n",
         {profile_request("acct-b")},
         "E-b|1\n",
         no_library},
        {"A: the pair has an active row: the invited row goes",
         "(1, NULL, 'Li', NULL, NULL, NULL, 'b@x.org', 'join', 3, 1), (3, 'acct-b', 'Lb', '{Hb}', 'Bob', 3, "
         "NULL, NULL, 5, 0)",
         b_ids,
         online + R"(,"invite":"Li"})",
         "3|acct-b|Lb|{Hb}|Bob|3|-|-|5|0\n",
         {},
         "E-b|3\n",
         no_library},
        {"A: the pair has a recover row: the invited row goes and the recover row becomes the peer",
         "(1, NULL, 'Li', NULL, NULL, NULL, 'b@x.org', 'join', 3, 1), (3, NULL, NULL, '{Hb}', NULL, NULL, "
         "NULL, NULL, 6, 4)",
         b_ids,
         online + R"(,"invite":"Li"})",
         "3|acct-b|Lb|{Hb}|Bobby|-|-|-|6|0\n",
         {profile_request("acct-b")},
         "E-b|3\n",
         no_library},
        {"B: acceptance of a sent invitation; a row of the same link hash goes",
         "(1, NULL, 'Lb', NULL, NULL, NULL, 'b@x.org', 'join', 3, 1), (2, NULL, NULL, '{Hb}', NULL, NULL, "
         "NULL, NULL, 5, 5)",
         b_ids,
         online + "}",
         "1|acct-b|Lb|{Hb}|-|-|-|-|4|0\n",
         {profile_request("acct-b")},
         "E-b|1\n",
         "PeerMonitor::register_notifications()"},
        {"C: recover keeps its serial; rows of the same account go",
         "(1, NULL, NULL, '{Hb}', NULL, NULL, NULL, NULL, 7, 4), (2, 'acct-b', 'Lold', 'Hx', NULL, NULL, "
         "NULL, NULL, 9, 3)",
         b_ids,
         online + "}",
         "1|acct-b|Lb|{Hb}|Bobby|-|-|-|7|0\n",
         {profile_request("acct-b")},
         "E-b|1\n",
         no_library},
        {"D: a newer peer profile and a newer copy of mine",
         "(1, 'acct-b', 'Lb', '{Hb}', 'Bob', 2, NULL, NULL, 4, 0)",
         b_ids,
         online + R"(,"callee_sn":7})",
         "",
         {profile_request("acct-b"), profile_request("acct-me")},
         "E-b|1\n",
         no_library},
        {"D: equal serials ask for nothing",
         "(1, 'acct-b', 'Lb', '{Hb}', 'Bob', 3, NULL, NULL, 4, 0)",
         b_ids,
         online + R"(,"callee_sn":5})",
         "",
         {},
         "E-b|1\n",
         no_library},
        {"D: no stored profile asks whatever caller_sn says",
         "(1, 'acct-b', 'Lb', '{Hb}', 'Bob', NULL, NULL, NULL, 4, 0)",
         b_ids,
         R"({"type":"online","account":"acct-b","link":"Lb","caller_sn":"9"})",
         "",
         {profile_request("acct-b")},
         "E-b|1\n",
         no_library},
        {"E: an ignored peer is completed and stays ignored",
         "(1, NULL, NULL, '{Hb}', NULL, NULL, NULL, NULL, 4, 3), (2, 'acct-b', NULL, 'Hq', NULL, NULL, "
         "'b@x.org', NULL, 5, 2)",
         b_ids,
         online + "}",
         "1|acct-b|Lb|{Hb}|Bobby|-|-|-|4|3\n2|-|-|Hq|-|-|-|-|6|5\n",
         {},
         "",
         nullptr},
        {"a single id",
         "(1, 'acct-b', 'Lb', '{Hb}', 'Bob', 3, NULL, NULL, 4, 0)",
         R"(["E-b"])",
         online + "}",
         "",
         {},
         "",
         "PeerMonitor: invalid account id"},
        {"a second id of another account",
         "(1, 'acct-b', 'Lb', '{Hb}', 'Bob', 3, NULL, NULL, 4, 0)",
         R"(["E-b","{c}"])",
         online + "}",
         "",
         {},
         "",
         "PeerMonitor: invalid account id"},
        {"an account that is not a text",
         "(1, 'acct-b', 'Lb', '{Hb}', 'Bob', 3, NULL, NULL, 4, 0)",
         b_ids,
         R"({"type":"online","account":7,"link":"Lb"})",
         "",
         {},
         "",
         "PeerMonitor: invalid account id"},
        {"an empty engine id",
         "(1, 'acct-b', 'Lb', '{Hb}', 'Bob', 3, NULL, NULL, 4, 0)",
         R"(["","{b}"])",
         online + "}",
         "",
         {},
         "",
         "PeerMonitor: invalid engine id"},
    };
    run_cases(f, "peer_connect", cases);
    // "remote/display_sn_next" took the newer serial of the copy the peer holds.
    EXPECT_EQ(f.config("remote/display_sn_next"), "7\n");

    // The same engine twice: one row; the link id missing or not a text is refused before any database
    // access.
    f.peers("(1, 'acct-b', 'Lb', '{Hb}', 'Bob', 3, NULL, NULL, 4, 0)");
    f.deliver("peer_message", b_ids, online + "}");
    f.deliver("peer_message", b_ids, online + "}");
    EXPECT_EQ(f.engines(), "E-b|1\n");
    for (std::string const link : {"", R"(,"link":"")", R"(,"link":7)"}) {
        SCOPED_TRACE(link);
        std::size_t const n = f.log.sink->count("PeerMonitor: invalid link id");
        dba::snoop reads({});
        f.deliver("peer_message", b_ids, R"({"type":"online","account":"acct-b")" + link + "}");
        EXPECT_TRUE(reads.tables().empty());
        EXPECT_EQ(f.log.sink->count("PeerMonitor: invalid link id"), n + 1);
    }
    {
        dba::snoop reads({});
        f.deliver("peer_message", b_ids, online + "}");
        EXPECT_FALSE(reads.tables().empty());
    }
    EXPECT_TRUE(f.sent().empty());
    // Without a fence from here on: the account update needs the account id.
    f.set_user({{"reg/user/AccountId", json::value()}});
    f.deliver("peer_message", b_ids, online + "}");
    EXPECT_EQ(f.log.sink->count("PeerMonitor: my account id unknown"), 1u);
    EXPECT_EQ(f.peer_rows(), f.rows("1|acct-b|Lb|{Hb}|Bob|3|-|-|4|0\n"));
}

TEST(PeerMonitorHandlers, Invitations) {
    handler_fixture f;
    f.set_user({{"remote/display_sn", json::value(5LL)}});
    std::string const ids = R"(["E-b","{b}","{bmail}"])";
    std::string const invite =
        R"({"type":"invite","account":"acct-b","email":"b@x.org","link":"Ln","caller":"Bob","message":"join us"})";
    std::string const online_answer =
        R"({"ids":["E-b","{b}","{bmail}"],"from":["{me}"],"message":{"type":"online","account":"acct-me","link":"Lb","invite":"Ln","caller":"Ann Lee","caller_sn":5,"callee":"Bob","callee_sn":2}})";
    std::string const online_same_link =
        R"({"ids":["E-b","{b}","{bmail}"],"from":["{me}"],"message":{"type":"online","account":"acct-me","link":"Ln","invite":"Ln","caller":"Ann Lee","caller_sn":5,"callee":"Bob","callee_sn":2}})";
    std::vector<handler_case> const cases = {
        {"an empty link id comes first",
         "",
         R"(["E-b"])",
         R"({"type":"invite","account":"acct-b","link":""})",
         "",
         {},
         "",
         "PeerMonitor: invalid link id"},
        {"the account hash is not among the ids",
         "",
         R"(["E-b","{c}","{bmail}"])",
         invite,
         "",
         {},
         "",
         "PeerMonitor: invalid account id"},
        {"the e-mail hash is not among the ids",
         "",
         R"(["E-b","{b}"])",
         invite,
         "",
         {},
         "",
         "PeerMonitor: invalid email"},
        {"1: already active under another link: answered, the new link hash retired, e-mail rows gone",
         "(1, 'acct-b', 'Lb', '{Hb}', 'Bob', 2, NULL, NULL, 3, 0), (2, NULL, NULL, NULL, NULL, NULL, "
         "'b@x.org', NULL, 4, 2),"
         " (3, NULL, NULL, '{Hn}', NULL, NULL, NULL, NULL, 5, 3)",
         ids,
         invite,
         "1|acct-b|Lb|{Hb}|Bob|2|-|-|3|0\n3|-|-|{Hn}|-|-|-|-|6|5\n",
         {online_answer},
         "",
         nullptr},
        {"1: already active under the same link: answered, nothing retired",
         "(1, 'acct-b', 'Ln', '{Hn}', 'Bob', 2, NULL, NULL, 3, 0)",
         ids,
         invite,
         "",
         {online_same_link},
         "",
         nullptr},
        {"2: a recover row becomes the peer and keeps its hash and serial",
         "(1, NULL, NULL, '{Hn}', NULL, NULL, NULL, NULL, 6, 4), (2, NULL, 'Ln', NULL, NULL, NULL, NULL, "
         "NULL, 2, 1),"
         " (3, NULL, NULL, NULL, NULL, NULL, 'b@x.org', NULL, 3, 5)",
         ids,
         invite,
         "1|acct-b|Ln|{Hn}|Bob|-|-|-|6|0\n2|-|-|-|-|-|-|-|7|5\n",
         {},
         "",
         nullptr},
        {"3: a mutual invitation activates the invited row with a new serial",
         "(1, NULL, 'Lmine', NULL, NULL, NULL, 'b@x.org', 'come', 3, 1), (2, NULL, NULL, '{Hn}', NULL, NULL, "
         "NULL, NULL, 5, 5)",
         ids,
         invite,
         "1|acct-b|Ln|{Hn}|Bob|-|-|-|4|0\n",
         {},
         "",
         nullptr},
        {"4: already pending",
         "(1, 'acct-b', 'Lold', 'Hx', 'Bob', NULL, 'b@x.org', 'hi', 3, 2)",
         ids,
         invite,
         "",
         {},
         "",
         "PeerMonitor: invite already pending"},
        {"5: an ignored peer known by its link hash is completed and stays ignored",
         "(1, NULL, NULL, '{Hn}', NULL, NULL, NULL, NULL, 3, 3), (2, NULL, NULL, NULL, NULL, NULL, "
         "'b@x.org', NULL, 4, 5)",
         ids,
         invite,
         "1|acct-b|Ln|{Hn}|Bob|-|b@x.org|-|3|3\n",
         {},
         "",
         "PeerMonitor: invite ignored"},
        {"6: a new request, one above the largest serial",
         "(1, 'acct-z', 'Lz', 'Hz', NULL, NULL, NULL, NULL, 9, 0), (2, NULL, NULL, '{Hn}', NULL, NULL, NULL, "
         "NULL, 4, 5)",
         ids,
         invite,
         "1|acct-z|Lz|Hz|-|-|-|-|9|0\n2|acct-b|Ln|{Hn}|Bob|-|b@x.org|join us|10|2\n",
         {},
         "",
         nullptr},
        {"7: a second address of an account whose request is pending",
         "(1, 'acct-b', 'Lold', 'Ho', 'Bob', NULL, 'b-old@x.org', 'hi', 3, 2)",
         ids,
         invite,
         "",
         {},
         "",
         "PeerMonitor: invite ignored"},
    };
    run_cases(f, "peer_connect", cases);
    f.set_user({{"reg/user/AccountId", json::value()}});
    f.deliver("peer_connect", ids, invite);
    EXPECT_EQ(f.log.sink->count("PeerMonitor: my account id unknown"), 1u);
}

TEST(PeerMonitorHandlers, ProfileSignatureEqualsPython) {
    handler_fixture f;
    // [secret, sn, name, photo]; {"bin": hex} is a binary photo; a null goes as an absent key.
    std::vector<std::string> const cases = {
        R"([null, null, null, null])",
        R"(["s3\"c", 5, "Ann \"Q\" \\ x", null])",
        R"(["sa", -9007199254740993, "Zo\u00eb \u00fc \u20ac", {"bin": "00ff10"}])",
        R"(["sa", 7, ["a", 1], "AP8Q"])",
    };
    std::vector<std::string> expressions;
    for (auto const& c : cases)
        expressions.push_back("sig(*json.loads(bytes.fromhex('" + comm::ssl::hex_encode(c.data(), c.size()) +
                              "').decode()))");
    // The binary photo signs as its Base64 text.
    expressions.push_back("sig('sa', -9007199254740993, '\\u00eb', 'AP8Q') == sig('sa', -9007199254740993, "
                          "'\\u00eb', {'bin': '00ff10'})");
    auto const expected = python_values(expressions);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i]);
        json::array const a = json::decode_json(json::string(cases[i])).get<json::array>();
        f.set_user({{"reg/user/AccountSecret", a[0]}});
        json::object m;
        m[json::string("type")] = json::value("profile_reply");
        char const* const keys[] = {"sn", "name", "photo"};
        for (int k = 0; k < 3; ++k) {
            json::value v = a[k + 1];
            if (v.is_type<json::object>())
                v = json::value(comm::ssl::hex_to_bin(
                    session_test::at(v.get<json::object>(), "bin").get<json::string>().str()));
            if (!v.is_null()) m[json::string(keys[k])] = v;
        }
        EXPECT_EQ(Logic::PeerMonitor::profile_signature(m), json::value(expected[i]));
        // The photo as its Base64 text signs the same.
        if (a[3].is_type<json::object>()) {
            m[json::string("photo")] = json::value(json::value(m[json::string("photo")]).to_string());
            EXPECT_EQ(Logic::PeerMonitor::profile_signature(m), json::value(expected[i]));
        }
    }
    EXPECT_EQ(expected[4], "True");
}

TEST(PeerMonitorHandlers, ProfileRequests) {
    handler_fixture f;
    auto const p = python_values({"sig('sa', None, None, None)", "sig('sa', 4, 'Ann L', {'bin': '0102'})"});
    std::string const rows = "(1, 'acct-b', 'Lb', '{Hb}', 'Bob', 3, NULL, NULL, 4, 0)";
    auto const ask = [&](std::string const& ids, std::string const& account) {
        f.peers(f.rows(rows));
        f.user_sql("INSERT INTO temp.peer_engines(engineid, peerid) VALUES ('E-b', 1)");
        f.deliver("peer_message", ids, R"({"type":"profile_request","account":")" + account + R"("})");
        return f.sent();
    };
    // Nothing set: nulls, signed; "from" holds only my account hash.
    EXPECT_EQ(
        ask(R"(["E-b"])", "acct-me"),
        std::vector<std::string>{f.once(
            R"({"ids":["E-b"],"from":["{me}"],"message":{"type":"profile_reply","account":"acct-me","name":null,"email":null,"photo":null,"sn":null,"signature":")" +
            p[0] + R"("}})")});
    f.set_user({{"remote/display_name", json::value("Ann L")},
                {"remote/display_email", json::value("ann@x.org")},
                {"remote/display_photo", json::value(json::value("AQI=").to_binary())},
                {"remote/display_sn", json::value(4LL)}});
    EXPECT_EQ(
        ask(R"(["E-b","x"])", "acct-me"),
        std::vector<std::string>{f.once(
            R"({"ids":["E-b","x"],"from":["{me}","{annmail}"],"message":{"type":"profile_reply","account":"acct-me","name":"Ann L","email":"ann@x.org","photo":"AQI=","sn":4,"signature":")" +
            p[1] + R"("}})")});

    // The stored copy, only to an engine of that account.
    f.peers(f.rows(rows));
    f.user_sql(
        "INSERT INTO temp.peer_engines(engineid, peerid) VALUES ('E-b', 1);"
        "INSERT INTO peer_profile(peerid, profile_sn, profile_photo, profile_sig) VALUES (1, 4, X'0102', "
        "'\"abcdefghijklmnop\"')");
    f.deliver("peer_message", R"(["E-b"])", R"({"type":"profile_request","account":"acct-b"})");
    EXPECT_EQ(
        f.sent(),
        std::vector<std::string>{f.once(
            R"({"ids":["E-b"],"from":["{me}"],"message":{"type":"profile_reply","account":"acct-b","name":"Bob","photo":"AQI=","sn":4,"signature":"abcdefghijklmnop"}})")});
    EXPECT_EQ(
        ask(R"(["E-b"])", "acct-b"),
        std::vector<std::string>{f.once(
            R"({"ids":["E-b"],"from":["{me}"],"message":{"type":"profile_reply","account":"acct-b","name":"Bob","sn":3,"signature":null}})")});
    EXPECT_EQ(f.log.sink->count("PeerMonitor: profile not found"), 1u);
    EXPECT_TRUE(ask(R"(["E-b"])", "acct-c").empty());
    EXPECT_EQ(f.log.sink->count("PeerMonitor: profile not found"), 2u);
    EXPECT_EQ(f.log.sink->count("PeerMonitor: peer not found"), 1u);
    struct refusal {
        std::string ids, account;
        char const* line;
    };
    for (auto const& r : {refusal{R"(["E-z"])", "acct-me", "PeerMonitor: engine not online"},
                          refusal{R"([])", "acct-me", "PeerMonitor: invalid engine id"},
                          refusal{R"(["E-b"])", "", "PeerMonitor: invalid account id"}}) {
        SCOPED_TRACE(r.line);
        std::size_t const n = f.log.sink->count(r.line);
        EXPECT_TRUE(ask(r.ids, r.account).empty());
        EXPECT_EQ(f.log.sink->count(r.line), n + 1);
    }
}

TEST(PeerMonitorHandlers, ProfileRepliesAboutMyOwnProfile) {
    handler_fixture f;
    f.set_user({{"remote/display_name", json::value("Old")},
                {"remote/display_sn", json::value(5LL)},
                {"remote/display_sn_next", json::value(6LL)}});
    auto const p = python_values(
        {"sig('sa', 7, 'New', None)", "sig('sa', 5, 'New', None)", "sig('sa', 8, 'New', 'AQI=')"});
    std::string bad = p[0];
    bad[3] = bad[3] == 'A' ? 'B' : 'A';
    struct step {
        char const* what;
        std::function<void()> before;
        std::string reply;
        char const* line;
        std::string name, sn, next, photo;
    };
    std::vector<step> const steps = {
        {"one character of the signature changed: the serial above both is remembered", [] {},
         R"({"type":"profile_reply","account":"acct-me","name":"New","sn":7,"signature":")" + bad + R"("})",
         "PeerMonitor: invalid signature", "\"Old\"\n", "5\n", "7\n", ""},
        {"a bad signature below the known next serial changes nothing",
         [&] {
             f.set_user({{"remote/display_sn_next", json::value(9LL)}});
         },
         R"({"type":"profile_reply","account":"acct-me","name":"New","sn":8,"signature":")" + bad + R"("})",
         "PeerMonitor: invalid signature", "\"Old\"\n", "5\n", "9\n", ""},
        {"a good signature with an equal serial changes nothing", [] {},
         R"({"type":"profile_reply","account":"acct-me","name":"New","sn":5,"signature":")" + p[1] + R"("})",
         "PeerMonitor: engine not online", "\"Old\"\n", "5\n", "9\n", ""},
        {"a good signature with a higher serial is taken", [] {},
         R"({"type":"profile_reply","account":"acct-me","name":"New","photo":"AQI=","sn":8,"signature":")" +
             p[2] + R"("})",
         "PeerMonitor: engine not online", "\"New\"\n", "8\n", "9\n", "\"AQI=\"\n"},
    };
    for (auto const& s : steps) {
        SCOPED_TRACE(s.what);
        s.before();
        std::size_t const n = f.log.sink->count(s.line);
        f.deliver("peer_message", R"(["E-a2","{me}"])", s.reply);
        EXPECT_EQ(f.log.sink->count(s.line), n + 1);
        EXPECT_EQ(f.config("remote/display_name"), s.name);
        EXPECT_EQ(f.config("remote/display_sn"), s.sn);
        EXPECT_EQ(f.config("remote/display_sn_next"), s.next);
        EXPECT_EQ(f.config("remote/display_photo"), s.photo);
    }
    EXPECT_TRUE(f.sent().empty());
}

TEST(PeerMonitorHandlers, ProfileRepliesAboutPeers) {
    handler_fixture f;
    f.peers(f.rows("(1, 'acct-b', 'Lb', '{Hb}', 'Bob', 4, 'old@x.org', NULL, 4, 0),"
                   " (2, 'acct-c', 'Lc', 'Hc', NULL, NULL, 'b@x.org', NULL, 5, 0),"
                   " (3, NULL, 'Li', NULL, NULL, NULL, 'b@x.org', 'hi', 6, 1)"));
    f.user_sql("INSERT INTO temp.peer_engines(engineid, peerid) VALUES ('E-b', 1);"
               "INSERT INTO peer_profile(peerid, profile_sn, profile_photo, profile_sig) VALUES (1, 4, NULL, "
               "'\"s4\"')");
    auto const profile = [&] {
        return f.cli("SELECT peerid, profile_sn, hex(profile_photo), profile_sig FROM peer_profile");
    };
    auto const reply = [](std::string const& account, int sn, std::string const& more) {
        return R"({"type":"profile_reply","account":")" + account + R"(","name":"Bobby","sn":)" +
               std::to_string(sn) + R"(,"signature":"s)" + std::to_string(sn) + "\"" + more + "}";
    };
    struct step {
        char const* what;
        std::string ids, reply;
        char const* line;
        std::string peers, profile;
    };
    std::vector<step> const steps = {
        {"an equal serial is ignored", b_ids, reply("acct-b", 4, ""), nullptr, "", "1|4||\"s4\"\n"},
        {"a higher serial without an e-mail clears the stored one", b_ids,
         reply("acct-b", 5, R"(,"photo":"AQI=")"), nullptr,
         "1|acct-b|Lb|{Hb}|Bobby|5|-|-|4|0\n2|acct-c|Lc|Hc|-|-|b@x.org|-|5|0\n3|-|Li|-|-|-|b@x.org|hi|6|1\n",
         "1|5|0102|\"s5\"\n"},
        {"a vouched e-mail is taken from the other active peer; the pending row with it goes",
         R"(["E-b","{b}","{bmail}"])", reply("acct-b", 6, R"(,"email":"b@x.org")"), nullptr,
         "1|acct-b|Lb|{Hb}|Bobby|6|b@x.org|-|4|0\n2|acct-c|Lc|Hc|-|-|-|-|5|0\n", "1|6||\"s6\"\n"},
        {"an e-mail the relay does not vouch for is not stored", b_ids,
         reply("acct-b", 7, R"(,"email":"b@x.org")"), nullptr,
         "1|acct-b|Lb|{Hb}|Bobby|7|-|-|4|0\n2|acct-c|Lc|Hc|-|-|-|-|5|0\n", "1|7||\"s7\"\n"},
        {"another account's profile", b_ids, reply("acct-c", 9, ""),
         "PeerMonitor: attempt to set other's profile", "", ""},
        {"an engine that is not online", R"(["E-z","{b}"])", reply("acct-b", 9, ""),
         "PeerMonitor: engine not online", "", ""},
        {"a photo of another type", b_ids, reply("acct-b", 9, R"(,"photo":7)"),
         "PeerMonitor: exception: ", "", ""},
        {"a photo that is no Base64", b_ids, reply("acct-b", 9, R"(,"photo":"AQIDB")"),
         "PeerMonitor: exception: ", "", ""},
        {"a serial that is no integer", b_ids,
         R"({"type":"profile_reply","account":"acct-b","name":"Bobby","sn":"9","signature":"s9"})",
         "PeerMonitor: exception: ", "", ""},
    };
    std::string last_peers = f.peer_rows(), last_profile = profile();
    for (auto const& s : steps) {
        SCOPED_TRACE(s.what);
        std::size_t const n = s.line ? f.log.sink->count(s.line) : 0;
        f.deliver("peer_message", s.ids, s.reply);
        if (!s.peers.empty()) last_peers = f.rows(s.peers);
        if (!s.profile.empty()) last_profile = s.profile;
        EXPECT_EQ(f.peer_rows(), last_peers);
        EXPECT_EQ(profile(), last_profile);
        if (s.line) {
            EXPECT_EQ(f.log.sink->count(s.line), n + 1) << f.log.sink->all();
        }
    }
    EXPECT_TRUE(f.sent().empty());
}

TEST(PeerMonitorHandlers, AccountUpdatesMergeOnTheHigherSerial) {
    handler_fixture f;
    std::string const ids = R"(["E-a2","{me}"])";
    auto const update = [](std::string const& peers, std::string const& more = "") {
        return R"({"type":"account_update","peers":)" + peers + more + "}";
    };
    auto const answer = [](std::string const& peers) {
        return R"({"ids":["E-a2"],"from":["{me}"],"message":{"type":"account_update","peers":)" + peers +
               R"(,"profile_sn":null}})";
    };
    std::string const one_row = "(1, NULL, NULL, 'Ha', NULL, NULL, NULL, NULL, 1, 0)";
    std::string const removal = update(R"([{"hash":"Ha","state":5,"sn":9}])", R"(,"sync":true)");
    std::vector<handler_case> const cases = {
        {"newer active over a row without link id gives recover; an older report comes back; state 1 is "
         "ignored; a later entry of a hash replaces an earlier one",
         "(1, 'acct-b', NULL, 'H1', NULL, NULL, 'e@x.org', 'm', 8, 0), (2, 'acct-c', 'Lc', 'H2', NULL, NULL, "
         "NULL, "
         "NULL, 12, 0), (3, NULL, NULL, 'H3', NULL, NULL, NULL, NULL, 4, 0)",
         ids,
         update(
             R"([{"hash":"H1","state":3,"sn":99},{"hash":"H2","state":0,"sn":10},{"hash":"H3","state":1,"sn":9},)"
             R"({"hash":"H1","state":0,"sn":10}])"),
         "1|acct-b|-|H1|-|-|-|-|10|4\n2|acct-c|Lc|H2|-|-|-|-|12|0\n3|-|-|H3|-|-|-|-|4|0\n",
         {answer(R"([{"hash":"H2","state":0,"sn":12}])")},
         "",
         nullptr},
        {"newer ignored and removed rows are taken over; equal serials change nothing",
         "(1, 'acct-b', 'Lb', 'H1', 'Bob', 3, 'e@x.org', 'm', 8, 0), (2, 'acct-c', 'Lc', 'H2', 'Cy', 2, "
         "NULL, NULL, 9, "
         "0), (3, 'acct-d', 'Ld', 'H3', NULL, NULL, NULL, NULL, 4, 0)",
         ids,
         update(
             R"([{"hash":"H1","state":5,"sn":11},{"hash":"H2","state":3,"sn":10},{"hash":"H3","state":5,"sn":4}])"),
         "1|-|-|H1|-|-|-|-|11|5\n2|acct-c|Lc|H2|Cy|2|-|-|10|3\n3|acct-d|Ld|H3|-|-|-|-|4|0\n",
         {},
         "",
         nullptr},
        {"unknown hashes: active as recover, ignored as is, a removal newer than everything; states 1 and 2 "
         "dropped; entries without a text hash skipped",
         "(1, NULL, NULL, 'H1', NULL, NULL, NULL, NULL, 19, 0)",
         ids,
         update(
             R"([{"hash":"H9","state":0,"sn":3},{"hash":"H5","state":5,"sn":20},{"hash":"H6","state":1,"sn":30},)"
             R"({"hash":"H7","state":2,"sn":31},{"hash":"H8","state":3,"sn":2},{"state":0,"sn":40},{"hash":7}])"),
         "1|-|-|H1|-|-|-|-|19|0\n2|-|-|H5|-|-|-|-|20|5\n3|-|-|H8|-|-|-|-|2|3\n4|-|-|H9|-|-|-|-|3|4\n",
         {},
         "",
         nullptr},
        {"a removal that is not newer than everything is dropped",
         "(1, NULL, NULL, 'H1', NULL, NULL, NULL, NULL, 20, 0)",
         ids,
         update(R"([{"hash":"H5","state":5,"sn":20}])"),
         "",
         {},
         "",
         nullptr},
        {"sync lists the unreported rows in states 0, 3 and 5",
         "(1, NULL, NULL, 'Ha', NULL, NULL, NULL, NULL, 1, 0), (2, NULL, NULL, 'Hb', NULL, NULL, NULL, NULL, "
         "2, 1),"
         " (3, NULL, NULL, 'Hc', NULL, NULL, NULL, NULL, 3, 2), (4, NULL, NULL, 'Hd', NULL, NULL, NULL, "
         "NULL, 4, 3),"
         " (5, NULL, NULL, 'He', NULL, NULL, NULL, NULL, 5, 4), (6, NULL, NULL, 'Hf', NULL, NULL, NULL, "
         "NULL, 6, 5),"
         " (7, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 7, 0), (8, NULL, NULL, 'Hg', NULL, NULL, NULL, "
         "NULL, 8, 0)",
         ids,
         update(R"([{"hash":"Hg","state":0,"sn":8},{"hash":"Hz","state":1,"sn":1}])", R"(,"sync":true)"),
         "",
         {answer(
             R"([{"hash":"Ha","state":0,"sn":1},{"hash":"Hd","state":3,"sn":4},{"hash":"Hf","state":5,"sn":6}])")},
         "",
         nullptr},
        {"sync with no peers gets no answer",
         one_row,
         ids,
         update("[]", R"(,"sync":true)"),
         "",
         {},
         "",
         nullptr},
        {"another account",
         one_row,
         R"(["E-c","{c}"])",
         removal,
         "",
         {},
         "",
         "PeerMonitor: invalid account id (not my account)"},
        {"a single id",
         one_row,
         R"(["{me}"])",
         removal,
         "",
         {},
         "",
         "PeerMonitor: invalid account id (not my account)"},
        {"an empty engine id",
         one_row,
         R"(["","{me}"])",
         removal,
         "",
         {},
         "",
         "PeerMonitor: invalid engine id"},
        {"an entry that is not an object ends the handling before anything is written",
         one_row,
         ids,
         update(R"([{"hash":"Ha","state":5,"sn":9},3])", R"(,"sync":true)"),
         "",
         {},
         "",
         "PeerMonitor: exception: "},
    };
    run_cases(f, "peer_message", cases);

    // The profile request of my own account, when the sender's serial orders above mine.
    struct serials {
        json::value mine;
        char const* theirs;
        bool asks;
    };
    for (auto const& s : {serials{json::value(3LL), "4", true}, serials{json::value(4LL), "4", false},
                          serials{json::value(4LL), "null", false}, serials{json::value(), "1", true}}) {
        SCOPED_TRACE(std::string(s.theirs));
        f.set_user({{"remote/display_sn", s.mine}});
        f.deliver("peer_message", ids, update("[]", std::string(R"(,"profile_sn":)") + s.theirs));
        std::vector<std::string> expected;
        if (s.asks)
            expected.push_back(
                f.once(R"({"ids":["E-a2"],"message":{"type":"profile_request","account":"acct-me"}})"));
        EXPECT_EQ(f.sent(), expected);
    }

    // A database failure rolls the whole merge back and answers nothing.
    f.set_user({{"remote/display_sn", json::value()}});
    f.peers(one_row);
    f.user_sql("CREATE TRIGGER refuse_inserts BEFORE INSERT ON peers BEGIN SELECT RAISE(ABORT, 'forced "
               "failure'); END;");
    std::string const before = f.peer_rows();
    f.deliver(
        "peer_message", ids,
        update(R"([{"hash":"Ha","state":5,"sn":9},{"hash":"Hn","state":0,"sn":2}])", R"(,"sync":true)"));
    EXPECT_EQ(f.peer_rows(), before);
    EXPECT_GE(f.log.sink->count("forced failure"), 1u);
    EXPECT_TRUE(f.sent().empty());
    f.user_sql("DROP TRIGGER refuse_inserts");
    f.set_user({{"reg/user/AccountId", json::value()}});
    f.deliver("peer_message", ids, removal);
    EXPECT_EQ(f.log.sink->count("PeerMonitor: my account id unknown"), 1u);
}

} // namespace peer_monitor_test
