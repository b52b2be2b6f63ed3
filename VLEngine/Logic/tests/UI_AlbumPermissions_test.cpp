// The album sharing methods, called in process on a local interface session over a new library with a
// small album tree and a user database holding the account, two peers and two peer groups.

#include "Logic/LocalUI.hpp"
#include "Logic/RemoteUI.hpp"
#include "library_session_fixture.hpp"
#include "session_test_support.hpp"

#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "applog/sink.hpp"
#include "comm/id_string.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using session_test::text_of;

// The tagged integer of an album.
std::string perm_album(long long n) {
    return std::to_string(n * 16 + 3);
}
std::string perm_peer(long long n) {
    return text_of(Data::User::PeerId::to_json(Data::User::PeerId(n)));
}
std::string perm_group(long long n) {
    return text_of(Data::User::PeerGroupId::to_json(Data::User::PeerGroupId(n)));
}

// Albums: 1 event Summer, 2 event beach (parent 1), 3 event deep (parent 2), 4 fixed Coll, 5 place Paris.
// The user is account "me"; peer 1 "p1" (in group 1 "g-1"), peer 2 "p2", group 2 "g-2".
char const* const perm_tree_sql =
    "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
    " (1, NULL, 'event', 'Summer'), (2, 1, 'event', 'beach'), (3, 2, 'event', 'deep'),"
    " (4, NULL, 'fixed', 'Coll'), (5, NULL, 'place', 'Paris');";

struct perm_fixture : library_session_fixture::library_session {
    explicit perm_fixture(char const* account = "me") {
        exec(perm_tree_sql);
        {
            auto udb = Data::UserDB::get();
            dba::db_sqlite const user(*udb);
            dba::unique_transaction t(user);
            if (account) Data::User::Config(user).setValue("reg/user/AccountId", json::value(account));
            t.read_handle().exec("INSERT INTO peers(peerid, account_id) VALUES (1, 'p1'), (2, 'p2');"
                                 "INSERT INTO peer_groups(groupid, group_guid, group_name) VALUES (1, 'g-1', "
                                 "'G'), (2, 'g-2', 'H');"
                                 "INSERT INTO peers_in_groups(groupid, peerid) VALUES (1, 1);");
            t.commit();
        }
        open_sessions();
    }

    // The rules of a table as "album_type|albumid|entityid|permission" lines in a fixed order.
    std::string rules(std::string const& table = "album_perms_1") {
        return rows("SELECT album_type, albumid, entityid, permission FROM " + table +
                    " ORDER BY album_type, albumid, entityid");
    }
    // The schema and the library configuration: what a refused call must leave alone.
    std::string schema() {
        return rows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name") +
               rows("SELECT name, val FROM config_vars WHERE name LIKE 'account/%' ORDER BY name");
    }
};

// The json text of a literal, in the order the encoder writes objects.
std::string normal(std::string const& text) {
    return text_of(json::decode_json(json::string(text)));
}

std::size_t occurrences(std::string const& text, std::string const& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(UIAlbumPermissions, SetPermissionsCases) {
    std::string const p1 = perm_peer(1), p2 = perm_peer(2), g1 = perm_group(1);
    std::string const a1 = perm_album(1);
    struct {
        std::string before; // a call made first, or ""
        std::string args;
        std::string error; // a text of the failure ("*": any), or "" for success
        std::string rules; // the rows afterwards
        std::size_t ops;   // undo operations of the reply
    } const cases[] = {
        {"", R"({"AlbumId":)" + a1 + R"(,"Allow":[)" + p1 + R"(],"Deny":[)" + p1 + "]}", "", "-|1|p1|2\n", 1},
        {"", R"({"AlbumId":)" + a1 + R"(,"Allow":[)" + p1 + R"(],"Remove":[)" + p1 + "]}", "", "", 1},
        {"", R"({"AlbumId":)" + a1 + R"(,"Deny":[)" + p1 + R"(],"Remove":[)" + p1 + "]}", "", "", 1},
        // Allow over an existing Deny updates the one row.
        {R"({"AlbumId":)" + a1 + R"(,"Deny":[)" + p1 + "]}",
         R"({"AlbumId":)" + a1 + R"(,"Allow":[)" + p1 + "]}", "", "-|1|p1|1\n", 1},
        // Removing an entity without a row deletes nothing.
        {R"({"AlbumId":)" + a1 + R"(,"Deny":[)" + p1 + "]}",
         R"({"AlbumId":)" + a1 + R"(,"Remove":[)" + p2 + "]}", "", "-|1|p1|2\n", 1},
        {"", R"({"Policy":0})", "", "", 0},
        {R"({"Policy":1})", R"({"Policy":0})", "", "", 1},
        {R"({"Policy":1})", R"({"Policy":1})", "", "-|-|-|1\n", 0},
        {R"({"Policy":1})", R"({"Policy":2})", "", "-|-|-|2\n", 1},
        {"", R"({"AlbumType":"event","Policy":2,"Allow":[)" + g1 + "]}", "", "event|-|-|2\nevent|-|g-1|1\n",
         2},
        // A text or real policy is no policy; the lists still apply.
        {"", R"({"Policy":"1","Allow":[)" + p1 + "]}", "", "-|-|p1|1\n", 1},
        {"", R"({"Policy":1.0,"Allow":[)" + p1 + "]}", "", "-|-|p1|1\n", 1},
        {"", "{}", "", "", 0},
        {"", R"({"Allow":null,"Deny":[],"Remove":null})", "", "", 0},
        // The album wins over the type.
        {"", R"({"AlbumId":)" + a1 + R"(,"AlbumType":"place","Deny":[)" + g1 + "]}", "", "-|1|g-1|2\n", 1},
        {"", R"({"AlbumId":null,"AlbumType":"place","Deny":[)" + g1 + "]}", "", "place|-|g-1|2\n", 1},
        // Refusals write nothing, whatever else the call holds.
        {"", R"({"Policy":3,"Allow":[)" + p1 + "]}", "invalid policy", "", 0},
        {"", R"({"Policy":-1,"Allow":[)" + p1 + "]}", "invalid policy", "", 0},
        {"", R"({"Allow":[)" + p1 + R"(,{"r":99}]})", "peer not found", "", 0},
        {"", R"({"Allow":[)" + p1 + R"(],"Remove":[{"h":99}]})", "group not found", "", 0},
        {"", R"({"Allow":[)" + p1 + R"(,{"a":1}]})", "*", "", 0},
        {"", R"({"Allow":{"r":1}})", "json::bad_get", "", 0},
        {"", R"({"AlbumType":7,"Allow":[)" + p1 + "]}", "json::bad_get", "", 0},
        {"", R"({"AlbumId":"x","Allow":[)" + p1 + "]}", "invalid id", "", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.before + " then " + c.args);
        perm_fixture f;
        if (!c.before.empty()) f.ok("albumsSetPermissions", c.before);
        bool const had_table = !c.before.empty();
        std::string const rules_before = had_table ? f.rules() : "";
        std::string const schema_before = f.schema();
        auto const [code, text] = f.call("albumsSetPermissions", c.args);
        if (!c.error.empty()) {
            EXPECT_NE(code, 0);
            if (c.error != "*") {
                EXPECT_NE(text.find(c.error), std::string::npos) << text;
            }
            EXPECT_EQ(f.schema(), schema_before);
            continue;
        }
        ASSERT_EQ(code, 0) << text;
        EXPECT_EQ(f.rules(), c.rules);
        json::value const record = json::decode_json(json::string(text));
        EXPECT_EQ(session_test::at(record.get<json::object>(), "ops").get<json::array>().size(), c.ops)
            << text;
        f.undo(record);
        EXPECT_EQ(f.rules(), rules_before);
    }
}

TEST(UIAlbumPermissions, SameCallTwiceUndoesToTheFirstState) {
    perm_fixture f;
    std::string const args = R"({"AlbumId":)" + perm_album(2) + R"(,"Allow":[)" + perm_peer(1) +
                             R"(],"Deny":[)" + perm_group(2) + R"(],"Policy":1})";
    json::value const first = f.ok("albumsSetPermissions", args);
    std::string const after_first = f.rules();
    json::value const second = f.ok("albumsSetPermissions", args);
    EXPECT_EQ(f.rules(), after_first);
    f.undo(second);
    EXPECT_EQ(f.rules(), after_first);
    f.undo(first);
    EXPECT_EQ(f.rules(), "");
}

TEST(UIAlbumPermissions, RefusedWithoutAnAccount) {
    perm_fixture f(nullptr);
    std::string const schema = f.schema();
    auto const [code, text] = f.call("albumsSetPermissions", R"({"Policy":1})");
    EXPECT_NE(code, 0);
    EXPECT_NE(text.find("account required to set permissions"), std::string::npos) << text;
    EXPECT_EQ(f.schema(), schema);
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", "{}")),
              normal(R"({"Policy":0,"GroupsAllow":[],"GroupsDeny":[],"PeersAllow":[],"PeersDeny":[]})"));
    EXPECT_EQ(text_of(f.ok("albumsGetEntityPermissions", R"({"EntityIds":[],"IncludePolicy":true})")), "[]");
}

// The first table of an account takes one more than the highest well-formed number any account stores;
// values of other forms do not count.
TEST(UIAlbumPermissions, FirstTableNumber) {
    perm_fixture f;
    f.exec("INSERT INTO config_vars(name, val) VALUES"
           " ('account/a1/table/album_permissions', '\"album_perms_2\"'),"
           " ('account/a2/table/album_permissions', '\"album_perms_10\"'),"
           " ('account/a3/table/album_permissions', '\"album_perms_99x\"'),"
           " ('account/a4/table/album_permissions', '\"albums; DROP TABLE albums\"'),"
           " ('account/a5/table/album_permissions', '500')");
    f.ok("albumsSetPermissions", R"({"Allow":[)" + perm_peer(2) + "]}");
    EXPECT_EQ(f.rows("SELECT val FROM config_vars WHERE name = 'account/me/table/album_permissions'"),
              "\"album_perms_11\"\n");
    EXPECT_EQ(f.rules("album_perms_11"), "-|-|p2|1\n");
    EXPECT_EQ(f.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'album_perms%'"),
              "album_perms_11\n");
}

// A stored name of another form never names a table: the writer refuses, the readers answer as without a
// table; each logs the same ERROR line.
TEST(UIAlbumPermissions, CorruptStoredTableName) {
    perm_fixture f;
    f.ok("albumsSetPermissions", R"({"Policy":1})");
    {
        dba::unique_transaction t(f.db);
        Data::Lib::Config(f.db).setValue("account/me/table/album_permissions",
                                         json::value("album_perms_1 WHERE 0; DROP TABLE albums; --"));
        t.commit();
    }
    std::string const schema = f.schema();
    auto const [code, text] =
        f.call("albumsSetPermissions", R"({"Policy":2,"Allow":[)" + perm_peer(1) + "]}");
    EXPECT_EQ(code, static_cast<int>(comm::data_error("").code())) << text;
    EXPECT_EQ(text, "invalid album permission table name");
    EXPECT_EQ(f.schema(), schema);
    EXPECT_EQ(f.rules(), "-|-|-|1\n");
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", "{}")),
              normal(R"({"Policy":0,"GroupsAllow":[],"GroupsDeny":[],"PeersAllow":[],"PeersDeny":[]})"));
    EXPECT_EQ(text_of(f.ok("albumsGetEntityPermissions", R"({"EntityIds":[],"IncludePolicy":true})")), "[]");
    EXPECT_EQ(occurrences(f.logged(), "ERROR: invalid album permission table name"), 3u) << f.logged();
}

// "albums" for an entity, with the account's stored table name of another form, answers as it does
// before the account has a table (no "Rule", "Shared" null) and logs the readers' ERROR line.
TEST(UIAlbumPermissions, AlbumListWithACorruptStoredTableName) {
    perm_fixture f;
    std::string const args = R"({"EntityId":)" + perm_peer(1) + R"(,"SharingFlag":true})";
    std::string const without_table = text_of(f.ok("albums", args));
    f.ok("albumsSetPermissions", R"({"AlbumId":)" + perm_album(1) + R"(,"Allow":[)" + perm_peer(1) + "]}");
    std::string const with_table = text_of(f.ok("albums", args));
    ASSERT_NE(with_table, without_table) << "the rule shows while the table is usable";
    for (char const* stored : {"album_perms_1 WHERE 0; DROP TABLE albums; --", "album_perms_", "x"}) {
        {
            dba::unique_transaction t(f.db);
            Data::Lib::Config(f.db).setValue("account/me/table/album_permissions", json::value(stored));
            t.commit();
        }
        f.log.clear();
        auto const [code, text] = f.call("albums", args);
        EXPECT_EQ(code, 0) << stored << ": " << text;
        EXPECT_EQ(text, without_table) << stored;
        EXPECT_EQ(occurrences(f.logged(), "ERROR: invalid album permission table name"), 1u) << stored << "\n"
                                                                                             << f.logged();
    }
}

TEST(UIAlbumPermissions, LevelChains) {
    perm_fixture f;
    std::string const p1 = perm_peer(1), p2 = perm_peer(2), g1 = perm_group(1);
    std::string const empty_lists = R"("GroupsAllow":[],"GroupsDeny":[],"PeersAllow":[],"PeersDeny":[])";
    std::string const root = R"({"Policy":2,)" + empty_lists + "}";
    // A table without rows: the root alone denies.
    f.ok("albumsSetPermissions", "{}");
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", "{}")), normal(root));
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", R"({"AlbumId":null,"AlbumType":null})")), normal(root));

    // Rules on the type only: album to type to root.
    f.ok("albumsSetPermissions", R"({"AlbumType":"event","Allow":[)" + g1 + "]}");
    std::string const event_level = R"({"AlbumType":"event","Policy":0,"GroupsAllow":[)" + g1 +
                                    R"(],"GroupsDeny":[],"PeersAllow":[],"PeersDeny":[],"Inherit":)" + root +
                                    "}";
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", R"({"AlbumId":)" + perm_album(1) + "}")),
              normal(R"({"Policy":0,)" + empty_lists + R"(,"Inherit":)" + event_level + "}"));

    // The grandparent's rules, the parent's none: the parent does not appear.
    f.ok("albumsSetPermissions", R"({"AlbumId":)" + perm_album(1) + R"(,"Policy":1})");
    std::string const grandparent = R"({"AlbumId":)" + perm_album(1) + R"(,"Policy":1,)" + empty_lists + "}";
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", R"({"AlbumId":)" + perm_album(3) + "}")),
              normal(R"({"Policy":0,)" + empty_lists + R"(,"Inherit":)" + grandparent + "}"));

    // Entries without a policy: the lists are filled and the chain goes on.
    f.ok("albumsSetPermissions",
         R"({"AlbumId":)" + perm_album(2) + R"(,"Allow":[)" + p1 + R"(],"Deny":[)" + p2 + "]}");
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", R"({"AlbumId":)" + perm_album(2) + "}")),
              normal(R"({"Policy":0,"GroupsAllow":[],"GroupsDeny":[],"PeersAllow":[)" + p1 +
                     R"(],"PeersDeny":[)" + p2 + R"(],"Inherit":)" + grandparent + "}"));
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", R"({"AlbumId":)" + perm_album(3) + "}")),
              normal(R"({"Policy":0,)" + empty_lists + R"(,"Inherit":{"AlbumId":)" + perm_album(2) +
                     R"(,"Policy":0,"GroupsAllow":[],"GroupsDeny":[],"PeersAllow":[)" + p1 +
                     R"(],"PeersDeny":[)" + p2 + R"(],"Inherit":)" + grandparent + "}}"));

    // An album the library does not hold inherits from the root.
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", R"({"AlbumId":)" + perm_album(999) + "}")),
              normal(R"({"Policy":0,)" + empty_lists + R"(,"Inherit":)" + root + "}"));
    // A type without rules of its own inherits from the root too.
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", R"({"AlbumType":"place"})")),
              normal(R"({"Policy":0,)" + empty_lists + R"(,"Inherit":)" + root + "}"));

    // An entity that is no longer a peer or group is left out and logged.
    f.exec("INSERT INTO album_perms_1(album_type, albumid, entityid, permission) VALUES (NULL, NULL, 'gone', "
           "1)");
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", "{}")), normal(root));
    EXPECT_NE(f.logged().find("albumsGetPermissions: unknown entity: gone"), std::string::npos);

    // Malformed arguments.
    EXPECT_NE(f.call("albumsGetPermissions", R"({"AlbumId":"x"})").second.find("invalid id"),
              std::string::npos);
    EXPECT_NE(f.call("albumsGetPermissions", R"({"AlbumType":5})").second.find("json::bad_get"),
              std::string::npos);
}

// A parent cycle stored in the file: the walk stops at the album met again, logs once, and goes on with
// the album type and the root.
TEST(UIAlbumPermissions, ParentCycleEnds) {
    perm_fixture f;
    f.ok("albumsSetPermissions", R"({"AlbumType":"event","Policy":1})");
    f.exec("UPDATE albums SET album_parentid = 3 WHERE albumid = 1");
    std::string const empty_lists = R"("GroupsAllow":[],"GroupsDeny":[],"PeersAllow":[],"PeersDeny":[])";
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", R"({"AlbumId":)" + perm_album(3) + "}")),
              normal(R"({"Policy":0,)" + empty_lists + R"(,"Inherit":{"AlbumType":"event","Policy":1,)" +
                     empty_lists + "}}"));
    EXPECT_EQ(occurrences(f.logged(), "album parent cycle"), 1u) << f.logged();
    // A self-parent as well.
    f.exec("UPDATE albums SET album_parentid = 4 WHERE albumid = 4");
    std::string const root = R"({"Policy":2,)" + empty_lists + "}";
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", R"({"AlbumId":)" + perm_album(4) + "}")),
              normal(R"({"Policy":0,)" + empty_lists + R"(,"Inherit":)" + root + "}"));
    EXPECT_EQ(occurrences(f.logged(), "album parent cycle"), 2u) << f.logged();
    // A stored root policy row of neither kind: the walk still ends at the root.
    f.exec(
        "DELETE FROM album_perms_1;"
        "INSERT INTO album_perms_1(album_type, albumid, entityid, permission) VALUES (NULL, NULL, NULL, 0)");
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", R"({"AlbumId":)" + perm_album(5) + "}")),
              normal(R"({"Policy":0,)" + empty_lists + "}"));
    EXPECT_EQ(text_of(f.ok("albumsGetPermissions", "{}")), normal(R"({"Policy":0,)" + empty_lists + "}"));
}

TEST(UIAlbumPermissions, EntityPermissions) {
    perm_fixture f;
    std::string const p1 = perm_peer(1), p2 = perm_peer(2), g1 = perm_group(1), g2 = perm_group(2);
    std::string const a1 = perm_album(1);
    f.ok("albumsSetPermissions", R"({"AlbumId":)" + a1 + R"(,"Allow":[)" + p1 + R"(],"Policy":2})");
    f.ok("albumsSetPermissions", R"({"AlbumType":"place","Deny":[)" + p1 + "," + g1 + R"(],"Policy":1})");
    f.ok("albumsSetPermissions", R"({"Allow":[)" + p2 + "]}");
    // Keys are compared as the reply's json text; arrays follow the table's row order.
    auto sorted_reply = [&](std::string const& args) {
        std::vector<std::string> items;
        json::value const reply = f.ok("albumsGetEntityPermissions", args);
        for (auto const& v : reply.get<json::array>())
            items.push_back(text_of(v));
        std::sort(items.begin(), items.end());
        std::string out;
        for (auto const& i : items)
            out += i + "\n";
        return out;
    };
    auto sorted_expected = [](std::vector<std::string> items) {
        for (auto& i : items)
            i = normal(i);
        std::sort(items.begin(), items.end());
        std::string out;
        for (auto const& i : items)
            out += i + "\n";
        return out;
    };
    EXPECT_EQ(sorted_reply(R"({"EntityIds":[],"IncludePolicy":true})"),
              sorted_expected({R"({"AlbumType":null,"AlbumId":)" + a1 + R"(,"Permission":2})",
                               R"({"AlbumType":"place","AlbumId":null,"Permission":1})"}));
    EXPECT_EQ(sorted_reply(R"({"EntityIds":[)" + p1 + "," + g2 + "]}"),
              sorted_expected(
                  {R"({"PeerId":)" + p1 + R"(,"AlbumType":null,"AlbumId":)" + a1 + R"(,"Permission":1})",
                   R"({"PeerId":)" + p1 + R"(,"AlbumType":"place","AlbumId":null,"Permission":2})"}));
    EXPECT_EQ(
        sorted_reply(R"({"EntityIds":[)" + g1 + "," + p2 + "]}"),
        sorted_expected({R"({"PeerGroupId":)" + g1 + R"(,"AlbumType":"place","AlbumId":null,"Permission":2})",
                         R"({"PeerId":)" + p2 + R"(,"AlbumType":null,"AlbumId":null,"Permission":1})"}));
    EXPECT_EQ(sorted_reply(R"({"EntityIds":[{"r":99}]})"), "");
    EXPECT_EQ(sorted_reply(R"({"EntityIds":[]})"), "");
    EXPECT_NE(f.call("albumsGetEntityPermissions", "{}").second.find("json::bad_get"), std::string::npos);
    EXPECT_NE(f.call("albumsGetEntityPermissions", R"({"EntityIds":[{"a":1}]})").first, 0);
}

TEST(UIAlbumPermissions, LocalInterfaceOnly) {
    perm_fixture f;
    for (char const* method : {"albumsSetPermissions", "albumsGetPermissions", "albumsGetEntityPermissions"})
        EXPECT_EQ(session_test::run(*f.remote, method, R"({"EntityIds":[]})").second, "method not found")
            << method;
    EXPECT_EQ(f.schema().find("album_perms_"), std::string::npos);
}

} // namespace
