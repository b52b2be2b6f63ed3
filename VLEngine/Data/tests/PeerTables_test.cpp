// The peer tables that peer networking keeps: their schema as the sqlite3 CLI reads it back, the row
// operations of peers and profiles, the two joined views, and what survives reopening the database.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "Data/UserViews.hpp"
#include "DataTestSupport.hpp"
#include "UserTestSupport.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "test_support.hpp"

namespace peer_tables_test {

using Data::User::PeerGroupId;
using Data::User::PeerId;
using Data::User::Peers;
using Data::User::PeersLibraries;
using Data::User::PeersProfile;
using data_test::failure_of;
using user_test::user_db;

// Runs the sqlite3 program on the database file, so it shows what a process other than the engine
// finds on disk. A nonzero exit status is reported along with the statement, and the output is
// still returned.
std::string cli(user_db const& u, std::string const& sql) {
    auto const r = db_test::run({"/usr/bin/sqlite3", (u.dir.path() / "user" / "vellumo.db").string(), sql});
    EXPECT_EQ(r.status, 0) << sql;
    return r.out;
}

TEST(PeerTables, SchemaAsTheCliReadsIt) {
    user_db u;
    // The temporary table lives on the engine's connection only: its statement comes from that connection.
    EXPECT_EQ(u.texts("SELECT sql FROM sqlite_temp_master WHERE name = 'peer_libraries'"),
              "CREATE TABLE peer_libraries(\n\tengineid\tTEXT,\n\tlib_handle\tTEXT DEFAULT 'null',\n"
              "\tlib_data\tTEXT DEFAULT 'null',\n\tPRIMARY KEY (engineid,lib_handle)\n)");
    // Closes the engine's connection before another process reads the file; create() at the end
    // opens it again.
    Data::UserDB::close();
    // NOT NULL and constant columns are the layer's checks, not the schema's.
    std::string const profile = cli(u, "PRAGMA table_info(peer_profile);");
    // The fields are position, name, type, NOT NULL flag, default and place in the primary key:
    // peerid is the key, and the flag is 0 in all four rows.
    EXPECT_EQ(profile, "0|peerid|INTEGER|0||1\n1|profile_sn|INTEGER|0||0\n2|profile_photo|BLOB|0||0\n"
                       "3|profile_sig|TEXT|0||0\n");
    // An INTEGER PRIMARY KEY is the rowid itself, so SQLite builds no index of its own for it.
    EXPECT_EQ(
        cli(u, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'peer_profile';"),
        "0\n");
    Data::UserDB::create();
}

TEST(PeerTables, InsertRulesOfProfilesAndLibraries) {
    user_db u;
    u.exec("INSERT INTO peers(peerid, peer_state) VALUES (1, 0)");
    // failure is the exact error text, "none" for success, or "*" for a failure whose text is not
    // pinned down.
    struct case_type {
        char const* name;
        std::function<void(dba::db_sqlite const&)> write;
        char const* failure;
    };
    // The cases share one database and their order matters: the second library must meet the row
    // that "library with defaults" stored.
    std::vector<case_type> const cases = {
        {"profile without sn",
         [](dba::db_sqlite const& db) {
             PeersProfile p(db);
             p.peerid.set(PeerId(1));
             p.profile_sig.set(json::value("s"));
             p.insert();
         },
         "no value assigned to NOT NULL column 'profile_sn'"},
        {"profile without signature",
         [](dba::db_sqlite const& db) {
             PeersProfile p(db);
             p.peerid.set(PeerId(1));
             p.profile_sn.set(1);
             p.insert();
         },
         "no value assigned to NOT NULL column 'profile_sig'"},
        {"profile without photo",
         [](dba::db_sqlite const& db) {
             PeersProfile p(db);
             p.peerid.set(PeerId(1));
             p.profile_sn.set(1);
             // A JSON null counts as an assigned value: it is stored as the text "null" and so
             // passes the check that a column left unset fails.
             p.profile_sig.set(json::value());
             p.insert();
         },
         "none"},
        {"library with defaults",
         [](dba::db_sqlite const& db) {
             PeersLibraries l(db);
             l.engineid.set(std::string("E1"));
             l.insert();
         },
         "none"},
        {"second library of the same handle",
         [](dba::db_sqlite const& db) {
             // The handle left unset takes the default text 'null', so the key (E1, null) would be
             // there twice and is refused. With SQL NULL as the default both rows would fit, since
             // SQLite treats NULLs in such a key as distinct.
             PeersLibraries l(db);
             l.engineid.set(std::string("E1"));
             l.insert();
         },
         "*"},
        {"library of another handle",
         [](dba::db_sqlite const& db) {
             PeersLibraries l(db);
             l.engineid.set(std::string("E1"));
             l.lib_handle.set(json::value(1LL));
             l.insert();
         },
         "none"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const got = failure_of([&] {
            // A write that throws skips the commit, so a failed case leaves no row behind for the
            // checks after the loop.
            dba::unique_transaction t(u.db());
            c.write(u.db());
            t.commit();
        });
        if (std::string(c.failure) == "*")
            EXPECT_NE(got, "none");
        else
            EXPECT_EQ(got, c.failure);
    }
    EXPECT_EQ(u.texts("SELECT peerid || '|' || profile_sn || '|' || ifnull(profile_photo, '-') || '|' || "
                      "profile_sig FROM peer_profile"),
              "1|1|-|null");
    // lib_handle is text: the JSON number 1 is kept as '1' and sorts before 'null'.
    EXPECT_EQ(u.texts("SELECT engineid || '|' || lib_handle || '|' || lib_data FROM peer_libraries ORDER BY "
                      "lib_handle"),
              "E1|1|null E1|null|null");
    // Reopened: the profile stays, the announced libraries were the connection's.
    Data::UserDB::close();
    // The temporary table is there again after create(), but empty, so the count below is 0 and
    // not an error.
    Data::UserDB::create();
    EXPECT_EQ(u.texts("SELECT count(*) FROM peer_profile"), "1");
    EXPECT_EQ(u.texts("SELECT count(*) FROM peer_libraries"), "0");
}

// The row is named in two ways: updateRow() and deleteRow() act on the row that the object loaded
// with queryWhere, while updateRow(id) needs no query first. They return the number of rows they
// touched.
TEST(PeerTables, RowOperations) {
    user_db u;
    u.exec(
        "INSERT INTO peers(peerid, account_id, peer_name, peer_state) VALUES (1, 'a', 'A', 0), (2, 'b', 'B', "
        "0);"
        "INSERT INTO peer_profile(peerid, profile_sn, profile_sig) VALUES (1, 4, '\"x\"'), (2, 5, '\"y\"');");
    {
        dba::unique_transaction t(u.db());
        PeersProfile p(u.db());
        ASSERT_EQ(p.queryWhere(p.peerid == PeerId(1)), 1u);
        p.profile_sn.set(9);
        EXPECT_EQ(p.updateRow(), 1u);
        // Assigning the key refuses the update and writes nothing.
        PeersProfile q(u.db());
        ASSERT_EQ(q.queryWhere(q.peerid == PeerId(2)), 1u);
        q.peerid.set(PeerId(3));
        q.profile_sn.set(10);
        EXPECT_EQ(failure_of([&] { q.updateRow(); }), "cannot update with primary key set");
        Peers peers(u.db());
        peers.peer_name.set(std::string("B2"));
        EXPECT_EQ(peers.updateRow(PeerId(2)), 1u);
        peers.peer_name.set(std::string("G"));
        // There is no peer 7: the count is 0 and no row is created, so "G" does not show up in the
        // names below.
        EXPECT_EQ(peers.updateRow(PeerId(7)), 0u);
        Peers gone(u.db());
        ASSERT_EQ(gone.queryWhere(gone.peerid == PeerId(1)), 1u);
        // Takes peer 1's profile along, although that profile was updated in this same
        // transaction.
        EXPECT_EQ(gone.deleteRow(), 1u);
        t.commit();
    }
    // Peer 1's profile, updated to 9, went with its peer row; peer 2's stayed at 5.
    EXPECT_EQ(u.texts("SELECT peerid || ':' || profile_sn FROM peer_profile ORDER BY peerid"), "2:5");
    EXPECT_EQ(u.texts("SELECT peerid || ':' || peer_name FROM peers ORDER BY peerid"), "2:B2");
    // Outside a unique transaction the layer refuses the write.
    EXPECT_NE(failure_of([&] {
                  // The transaction above ended with its block, so none is open here.
                  Peers p(u.db());
                  p.peer_name.set(std::string("C"));
                  p.updateRow(PeerId(2));
              }),
              "none");
}

TEST(PeerTables, JoinedViews) {
    user_db u;
    // Peers 1 and 3 have a profile, peer 2 none; peer 3's row then goes. Peer 1 is in groups 1 and 2,
    // peer 2 in group 2, peer 3 in none; group 3 is empty.
    u.exec(
        "INSERT INTO peers(peerid, account_id, peer_state) VALUES (1, 'a', 0), (2, 'b', 0), (3, 'c', 0);"
        "INSERT INTO peer_profile(peerid, profile_sn, profile_sig) VALUES (1, 4, 'null'), (3, 1, 'null');"
        "INSERT INTO peer_groups(groupid, group_guid, group_name) VALUES (1, '#g1', 'G1'), (2, '#g2', 'G2'),"
        " (3, '#g3', 'G3');"
        "INSERT INTO peers_in_groups(groupid, peerid) VALUES (1, 1), (2, 1), (2, 2);");
    {
        dba::unique_transaction t(u.db());
        Peers p(u.db());
        ASSERT_EQ(p.queryWhere(p.peerid == PeerId(3)), 1u);
        EXPECT_EQ(p.deleteRow(), 1u);
        t.commit();
    }
    dba::shared_transaction t(u.db());
    {
        // Joins profiles with peers: peer 2 has no profile and peer 3 no longer has a row, which
        // leaves peer 1 with its sn 4. Naming the base class before profile_sn picks the column of
        // the PeersProfile part of the view.
        Data::User::PeersProfileWithPeers v(u.db());
        EXPECT_EQ(dba::query_map(v.peerid, v.PeersProfile::profile_sn),
                  (std::map<PeerId, long long>{{PeerId(1), 4}}));
    }
    struct case_type {
        long long peer;
        std::set<std::string> guids;
    };
    for (auto const& c : std::vector<case_type>{{1, {"#g1", "#g2"}}, {2, {"#g2"}}, {3, {}}}) {
        SCOPED_TRACE(c.peer);
        Data::User::PeersGroupsWithGroups v(u.db());
        // Peer 1 gives two guids, peer 2 one and peer 3 none; group 3 has no members and so turns
        // up for none of them.
        EXPECT_EQ(dba::query_set(v.group_guid, v.PeersGroups::peerid == PeerId(c.peer)), c.guids);
        // A set would hide a row returned twice, so the rows are counted as well: 2, 1 and 0.
        Data::User::PeersGroupsWithGroups rows(u.db());
        EXPECT_EQ(dba::query(dba::select(rows.groupid), rows.PeersGroups::peerid == PeerId(c.peer)),
                  c.guids.size());
    }
}

TEST(PeerTables, OnlineEnginesAndTheirLibraries) {
    user_db u;
    // Engines e1 and e2 of peer 1 and e3 of peer 2 are online; e4 names no known peer. e1 announced two
    // libraries, e3 one, e4 one; e2 none. Peer 3 has no engine online.
    u.exec(
        "INSERT INTO peers(peerid, account_id, peer_state) VALUES (1, 'a', 0), (2, 'b', 0), (3, 'c', 0);"
        "INSERT INTO temp.peer_engines(engineid, peerid) VALUES ('e1', 1), ('e2', 1), ('e3', 2), ('e4', 9);"
        "INSERT INTO temp.peer_libraries(engineid, lib_handle) VALUES ('e1', '1'), ('e1', '2'), ('e3', '1'),"
        " ('e4', '1'), ('e5', '1');");
    dba::shared_transaction t(u.db());
    {
        Data::User::PeersEnginesWithPeers v(u.db());
        // e4 drops out because its peer 9 has no row in peers.
        EXPECT_EQ(dba::query_map(v.engineid, v.account_id),
                  (std::map<std::string, std::string>{{"e1", "a"}, {"e2", "a"}, {"e3", "b"}}));
    }
    {
        Data::User::PeersLibrariesWithPeerId v(u.db());
        // Of the five library rows the one of e5 goes, and e1 counts twice. e4 stays, since this
        // view needs an engine that is online but not a known peer.
        EXPECT_EQ(dba::query(dba::select(v.engineid)), 4u) << "a library of an engine that is not online drops out";
        EXPECT_EQ(dba::query_set(v.engineid), (std::set<std::string>{"e1", "e3", "e4"}));
    }
    {
        Data::User::PeersLibrariesWithPeers v(u.db());
        // With peers joined in, e4 goes too, which leaves e1's two rows and e3's one.
        EXPECT_EQ(dba::query(dba::select(v.account_id, v.engineid)), 3u);
        std::set<std::string> pairs;
        Data::User::PeersLibrariesWithPeers rows(u.db());
        // The map is keyed by engine, so e1's two rows become one entry and the three rows give
        // two pairs.
        for (auto const& [engine, account] : dba::query_map(rows.engineid, rows.account_id))
            pairs.insert(engine + ":" + account);
        EXPECT_EQ(pairs, (std::set<std::string>{"e1:a", "e3:b"}));
    }
}

} // namespace peer_tables_test
