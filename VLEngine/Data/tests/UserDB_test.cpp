// The per-user database: creation and upgrade, newer files, the configuration store and the user
// tables, checked with the sqlite3 CLI on the closed file.

#include "Data/UserDB.hpp"

#include <gtest/gtest.h>

#include "DataTestSupport.hpp"

#include <fstream>
#include <functional>

#include "Data/ConfigKeys.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserTables.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "test_support.hpp"

namespace user_db_test_cases {

namespace {

using Data::UserDB;
using Data::User::Config;

// Points the runtime settings at folders inside a fresh temporary directory but opens nothing, so
// a test decides itself when the database is created. `dir` is declared before `file` because the
// path is built from it.
struct user_folder {
    db_test::temp_dir dir;
    std::string file = (dir.path() / "user" / "vellumo.db").string();
    user_folder() {
        Data::RuntimeSettings::set(Data::RuntimeSettings::user_directory, dir.path() / "user");
        Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, dir.path() / "thumbs");
    }
    // Runs before `dir` is destroyed, so the database is closed while its folder is still held,
    // also when an ASSERT leaves the test early.
    ~user_folder() { UserDB::close(); }
    std::string cli(std::string const& sql) const { return db_test::cli(file, sql); }
};

using data_test::failure_of;
using data_test::file_bytes;

// Follows one file through its life: refused before creation, built from version 0, inspected
// after closing, then opened again with nothing left to upgrade.
TEST(UserDB, CreatesUpgradesAndReopens) {
    user_folder u;
    EXPECT_EQ(failure_of([] { UserDB::get(); }), "db not open");
    {
        db_test::captured_log log;
        UserDB::create();
        EXPECT_EQ(log.sink->lines_with("UserDB: upgrading from version 0 to version 9").size(), 1u);
        EXPECT_EQ(log.sink->lines_with("sqlite3_threadsafe: ").size(), 1u);
        EXPECT_EQ(log.sink->lines_with("json::string (").size(), 1u);
        auto db = UserDB::get();
        // Temporary tables live only in the connection that made them, so they are checked through
        // the open handle; the command line could not see them afterwards.
        EXPECT_TRUE(db->table_exists("temp", "peer_engines"));
        EXPECT_TRUE(db->table_exists("temp", "peer_libraries"));
        UserDB::close();
    }
    EXPECT_EQ(failure_of([] { UserDB::get(); }), "db not open");
    EXPECT_TRUE(std::filesystem::is_directory(u.dir.path() / "thumbs"));
    // The first number is the file's own version, the second the stored lower bound that
    // NewerFiles compares with: a version 9 file that asks for at least 3.
    EXPECT_EQ(u.cli("PRAGMA user_version; SELECT val FROM config_vars WHERE name = 'db/min_version';"),
              "9\n3");
    // sqlite_master does not list temporary tables, so the two peer tables checked above are
    // rightly absent here.
    EXPECT_EQ(u.cli("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
              "config_vars\npeer_groups\npeer_profile\npeers\npeers_in_groups\nreg_outbox");
    // The number after each type is the column's position in the primary key, with 0 for a column
    // outside it; peerid alone forms the key.
    EXPECT_EQ(u.cli("SELECT group_concat(name || ' ' || type || ' ' || pk, ', ') FROM "
                    "pragma_table_info('peer_profile');"),
              "peerid INTEGER 1, profile_sn INTEGER 0, profile_photo BLOB 0, profile_sig TEXT 0");
    EXPECT_EQ(
        u.cli("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
              "name LIKE 'dba_index_%' ORDER BY name);"),
        "dba_index_peer_groups__group_guid,dba_index_peers__account_id,dba_index_peers__link_hash,"
        "dba_index_peers__link_id,dba_index_peers_in_groups__peerid");
    // Keeps the whole schema text, so that the comparison after the second open catches any table,
    // index or trigger that reopening adds, drops or rewrites.
    std::string const schema = u.cli("SELECT type, name, sql FROM sqlite_master ORDER BY name;");
    {
        db_test::captured_log log;
        UserDB::create();
        EXPECT_EQ(log.sink->lines_with("UserDB: version 9").size(), 1u);
        // The text names the main schema on purpose: a new connection may create its temporary
        // tables again without failing this check.
        EXPECT_TRUE(log.sink->lines_with("EXEC CREATE TABLE main").empty());
        UserDB::close();
    }
    EXPECT_EQ(u.cli("SELECT type, name, sql FROM sqlite_master ORDER BY name;"), schema);
}

// The user folder and the database hold the engine's key and the account secret: a new folder is made
// owner-only and a new file too; wider modes found at the next open are narrowed, with an INFO line.
TEST(UserDB, FolderAndFileAreTheUsersOwn) {
    user_folder u;
    // Masks the file type away and leaves the permission bits, so the result compares directly
    // with an octal mode such as 0700.
    auto const mode = [](std::filesystem::path const& p) {
        return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::mask);
    };
    std::filesystem::path const folder = u.dir.path() / "user";
    UserDB::create();
    UserDB::close();
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(u.file), 0600u);

    // Widens both modes while the database is closed. The log capture starts only after this, so
    // the two counts below belong to the second open alone.
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    std::filesystem::permissions(u.file, std::filesystem::perms(0644));
    db_test::captured_log log;
    UserDB::create();
    UserDB::close();
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(u.file), 0600u);
    EXPECT_EQ(log.sink->lines_with("narrowed from 0755 to 0700").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("narrowed from 0644 to 0600").size(), 1u);
}

// Each case raises the file to version 10, one above the engine's 9, and varies the stored
// min_version. With 3 the file opens, since 9 is enough; with 10 it is refused, and so it is when
// the row is missing.
TEST(UserDB, NewerFiles) {
    user_folder u;
    UserDB::create();
    UserDB::close();
    struct newer_case {
        char const* what;
        char const* min_version_sql;
        bool opens;
    };
    newer_case const cases[] = {
        {"min_version 3", "UPDATE config_vars SET val = '3' WHERE name = 'db/min_version';", true},
        {"min_version 10", "UPDATE config_vars SET val = '10' WHERE name = 'db/min_version';", false},
        {"no min_version", "DELETE FROM config_vars WHERE name = 'db/min_version';", false},
    };
    for (auto const& c : cases) {
        u.cli(std::string(c.min_version_sql) + " PRAGMA user_version = 10;");
        // Taken after the command line has made its changes, so a difference later can only come
        // from the attempt to open.
        std::string const before = file_bytes(u.file);
        std::string const failure = failure_of([] { UserDB::create(); });
        UserDB::close();
        EXPECT_EQ(failure, c.opens ? "none" : "user database is too new for this version of vellumo")
            << c.what;
        if (!c.opens) {
            EXPECT_EQ(file_bytes(u.file), before) << c.what << ": the file is left untouched";
        }
        // Holds for the case that opens as well: opening a newer file does not set its version
        // back to 9.
        EXPECT_EQ(u.cli("PRAGMA user_version;"), "10") << c.what;
        // Puts the row back for the next round, whose UPDATE would match nothing if it had been
        // deleted. REPLACE covers both a changed and a missing row.
        u.cli("INSERT OR REPLACE INTO config_vars VALUES ('db/min_version', '3');");
    }
}

// Checks reads against defaults, prefixes, rollbacks at both transaction levels, pending values
// and what reaches the log, all on one Config object, so a value it kept wrongly after a rollback
// would show up in a later read.
TEST(UserDB, ConfigurationStore) {
    user_folder u;
    auto db = UserDB::create();
    Config c(*db);
    // The key has no row yet, so the default passed by the caller comes back.
    EXPECT_EQ(c.getValue("remote/enabled", json::value(7)), json::value(7));
    {
        dba::unique_transaction t(*db);
        c.setValue("remote/enabled", json::value(true));
        c.setValue("remote/username", json::value("me"));
        t.commit();
    }
    EXPECT_EQ(c.getValue("remote/enabled", json::value(7)), json::value(true));
    // The returned keys have lost the prefix: "remote/enabled" appears as "enabled".
    json::object expected;
    expected[json::string("enabled")] = json::value(true);
    expected[json::string("username")] = json::value("me");
    EXPECT_EQ(json::value(c.getValues("remote/")), json::value(expected));
    EXPECT_TRUE(c.getValues("nothing/").empty());
    // Only keys that begin with the prefix exactly: not another letter case, not another character
    // where the prefix has "_".
    {
        dba::unique_transaction t(*db);
        c.setValue("usage/ui_clicks", json::value(4));
        c.setValue("usage/uiXother", json::value(5));
        c.setValue("USAGE/ui_upper", json::value(6));
        t.commit();
    }
    // A plain LIKE 'usage/ui_%' would match all three keys, because "_" stands for one arbitrary
    // character and LIKE ignores ASCII case. Only "usage/ui_clicks" may remain, shortened to
    // "clicks".
    json::object usage;
    usage[json::string("clicks")] = json::value(4);
    EXPECT_EQ(json::value(c.getValues("usage/ui_")), json::value(usage));
    {
        db_test::captured_log log;
        {
            // Leaves the scope without commit, which rolls the write back; the log line must come
            // from that moment, while the capture is still active.
            dba::unique_transaction t(*db);
            c.setValue("remote/username", json::value("other"));
        }
        EXPECT_EQ(log.sink->lines_with("Config: invalidating keys rolled back").size(), 1u);
    }
    EXPECT_EQ(c.getValue("remote/username", json::value()), json::value("me"))
        << "the rolled-back value is gone";
    {
        // The inner transaction ends uncommitted, so username goes from "me" to "nested" and back
        // to "me" while the outer one is still open. The later write of "outer" shows that the
        // outer transaction still works and commits.
        dba::unique_transaction outer(*db);
        {
            dba::unique_transaction nested(*db);
            c.setValue("remote/username", json::value("nested"));
        }
        EXPECT_EQ(c.getValue("remote/username", json::value()), json::value("me"))
            << "a value written under a rolled-back savepoint is not served while the outer transaction goes "
               "on";
        c.setValue("remote/enabled", json::value("outer"));
        outer.commit();
    }
    EXPECT_EQ(c.getValue("remote/username", json::value()), json::value("me"));
    EXPECT_EQ(c.getValue("remote/enabled", json::value()), json::value("outer"));

    // Set outside a transaction and readable at once, though it reaches the table only through
    // writePendingValues.
    c.setPendingValue("reg/rsakey", json::value("key text"));
    EXPECT_EQ(c.getPrivateKey(), json::value("key text"));
    {
        dba::unique_transaction t(*db);
        c.setValue("remote/enabled", json::value(false));
    }
    EXPECT_EQ(c.getPrivateKey(), json::value("key text")) << "a rollback keeps pending values";
    {
        db_test::captured_log log;
        dba::unique_transaction t(*db);
        c.writePendingValues();
        c.setValue("remote/password", json::value("hunter2"));
        c.setValue("remote/username", json::value("visible"));
        t.commit();
        for (auto const& line : log.sink->lines()) {
            EXPECT_EQ(line.find("key text"), std::string::npos) << line;
            EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        }
        // Gives the two checks above their meaning: since an ordinary value does show up in the
        // log, the missing key and password were withheld and not merely never logged.
        EXPECT_FALSE(log.sink->lines_with("visible").empty()) << "other keys show their values";
    }
    db_test::captured_log seed_log;
    // Saving comes first so that seedRandom finds a row to read. Both calls are static and take no
    // handle, so they have to run before the database is closed.
    Config::saveRandomSeed();
    Config::seedRandom();
    UserDB::close();
    // Drops the test's own handle too, before the command line reads the file.
    db.reset();
    // Values are stored as JSON text, so substr starts at 2 to skip the opening quote.
    std::string const seed = u.cli("SELECT substr(val, 2, 40) FROM config_vars WHERE name = 'random/seed';");
    // Stops the test when the seed is missing or short, as searching the log for such a text would
    // prove nothing.
    ASSERT_EQ(seed.size(), 40u);
    EXPECT_TRUE(seed_log.sink->lines_with(seed).empty()) << "the seed never reaches the log";
    EXPECT_EQ(seed_log.sink->lines_with("User::Config: seeding from sqlite").size(), 1u);
    EXPECT_EQ(seed_log.sink->lines_with("User::Config: adding to ssl rand entropy").size(), 1u);
    // The pending key has now reached the table. It comes first because "reg/" sorts before
    // "remote/", and the quotes belong to the stored JSON.
    EXPECT_EQ(
        u.cli("SELECT val FROM config_vars WHERE name IN ('reg/rsakey', 'remote/password') ORDER BY name;"),
        "\"key text\"\n\"hunter2\"");
    EXPECT_EQ(u.cli("SELECT length(val) > 1000 FROM config_vars WHERE name = 'random/seed';"), "1");
}

TEST(UserDB, UserTables) {
    user_folder u;
    auto db = UserDB::create();
    using Data::User::Peers;
    {
        dba::unique_transaction t(*db);
        Peers p(*db);
        p.link_id.set(std::string("L1"));
        p.link_hash.set(std::string("H1"));
        // Writes the new row's id back into the object. The three inserts get ids 1, 2 and 3, and
        // row 3 ends without "L2", so a value set for one insert does not carry over to the next.
        p.insert(&p.peerid);
        p.link_id.set(std::string("L2"));
        p.insert(&p.peerid);
        p.account_id.set(std::string("A"));
        p.insert(&p.peerid);
        p.account_id.set(std::string("A"));
        EXPECT_THROW(p.insert(&p.peerid), sqlite::exception) << "a second peer of one account";
        // Forgets what the refused insert left in the object, so the update below writes the state
        // alone.
        p.clearValues();
        p.clear_dirty();
        p.peer_state_.set(Peers::invited);
        p.updateWhere(p.peerid == Data::User::PeerId(1));
        t.commit();
    }
    {
        Peers p(*db);
        ASSERT_EQ(dba::query(dba::select_set(p), p.peerid == Data::User::PeerId(1)), 1u);
        EXPECT_EQ(p.link_hash.get(), "H1") << "an update of the state alone keeps the link hash";
    }
    {
        dba::unique_transaction t(*db);
        Peers p(*db);
        // Unlike the state update, a new link id has to drop the hash that belonged to "L1".
        p.link_id.set(std::string("L9"));
        p.updateWhere(p.peerid == Data::User::PeerId(1));
        Data::User::Groups g(*db);
        g.groupid.set(Data::User::PeerGroupId(1));
        g.group_guid.set(std::string("guid"));
        // SQLite's INSERT OR IGNORE skips a row that breaks NOT NULL without an error, so this
        // message has to come from the table class.
        EXPECT_EQ(failure_of([&] { g.insertOrIgnore(); }),
                  "no value assigned to NOT NULL column 'group_name'");
        g.group_name.set(std::string("friends"));
        g.insertOrIgnore();
        Data::User::PeersGroups m(*db);
        m.groupid.set(Data::User::PeerGroupId(1));
        m.peerid.set(Data::User::PeerId(1));
        m.insertOrIgnore();
        Data::User::PeersProfile pr(*db);
        pr.peerid.set(Data::User::PeerId(1));
        pr.profile_sn.set(4LL);
        pr.profile_sig.set(json::value("sig"));
        pr.insertOrIgnore();
        t.commit();
    }
    UserDB::close();
    db.reset();
    EXPECT_EQ(u.cli("SELECT peerid, link_id, ifnull(link_hash, 'NULL'), peer_sn, peer_state FROM peers ORDER "
                    "BY peerid;"),
              "1|L9|NULL|0|1\n2|L2|NULL|0|0\n3||NULL|0|0")
        << "a new link id clears the link hash; the state update alone left it";
    EXPECT_EQ(u.cli("PRAGMA recursive_triggers = ON; DELETE FROM peers WHERE peerid = 1; "
                    "SELECT count(*) FROM peer_profile; SELECT count(*) FROM peers_in_groups;"),
              "0\n0")
        << "deleting a peer deletes its profile and memberships";
}

} // namespace

} // namespace user_db_test_cases
