// The library configuration store and the library tables' own behaviour (soft-delete counts, the
// external-ids delete hook, keyed row updates, the two join views), through the engine on a new
// library; what another client sees is read with the sqlite3 CLI once the connection is closed.

#include <gtest/gtest.h>

#include "DataTestSupport.hpp"

#include <functional>
#include <regex>

#include <boost/make_shared.hpp>

#include "Data/AlbumParentChild.hpp"
#include "Data/ConfigKeys.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_ExternalPersons.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/Lib_QuiverlyEmails.hpp"
#include "Data/Lib_QuiverlyFiles.hpp"
#include "Data/Lib_Transfers.hpp"
#include "Data/TableNames.hpp"
#include "LibTestSupport.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace {

using lib_test::exec;

using Data::Lib::Config;

using data_test::failure_of;
// Raw rows for a fixture, written in one unique transaction.

json::value read(dba::db_sqlite const& db, std::string const& key) {
    // The fallback tells a missing key from a stored one, so no test here may store the text
    // "default". A new Config object is made for each read; that values are still served from the
    // cache shows that the cache outlives the single object.
    return Config(db).getValue(key, json::value("default"));
}

void write(dba::db_sqlite const& db, std::string const& key, json::value const& v) {
    // The write takes a transaction of its own and commits it, so a later rollback in a test
    // cannot undo it.
    dba::unique_transaction t(db);
    Config(db).setValue(key, v);
    t.commit();
}

std::size_t config_selects(db_test::captured_log const& log) {
    std::size_t n = 0;
    // A line counts when it is a SELECT that also names main.config_vars; the comparison adds 1 or
    // 0. Queries on other tables do not disturb the number.
    for (auto const& line : log.sink->lines_with("SELECT "))
        n += line.find("main.config_vars") != std::string::npos;
    return n;
}

TEST(LibConfig, CachesWhatTheTableHolds) {
    lib_test::library lib;
    {
        // The log is captured in a scope of its own, so the count covers these two reads alone.
        db_test::captured_log log;
        EXPECT_EQ(read(lib.db, "a/b"), json::value("default"));
        EXPECT_EQ(read(lib.db, "a/b"), json::value("default"));
        EXPECT_EQ(config_selects(log), 2u) << "a missing key is read from the table every time";
    }
    write(lib.db, "a/b", json::value(1LL));
    // The second write must replace the first in the cache as well as in the table: a stale cache
    // entry would give 1 below.
    write(lib.db, "a/b", json::value(2LL));
    {
        db_test::captured_log log;
        EXPECT_EQ(read(lib.db, "a/b"), json::value(2LL));
        EXPECT_EQ(config_selects(log), 0u) << "a written key is served from the cache";
    }
    lib.close();
    // A single row shows that the second write changed the row of the key instead of adding
    // another.
    EXPECT_EQ(lib.cli("library", "SELECT name, val FROM config_vars;"), "a/b|2");
}

TEST(LibConfig, RollbacksAreNotServedFromTheCache) {
    lib_test::library lib;
    write(lib.db, "k", json::value("stored"));
    {
        db_test::captured_log log;
        {
            // One key exists already and one is new, because a rollback must lead to different
            // results: the old value for "k" and no value for "new".
            dba::unique_transaction t(lib.db);
            Config(lib.db).setValue("k", json::value("lost"));
            Config(lib.db).setValue("new", json::value("lost"));
            EXPECT_EQ(read(lib.db, "k"), json::value("lost")) << "the connection sees its own write at once";
            t.rollback();
        }
        // Two keys were written, but the rollback reports them together on one line.
        EXPECT_EQ(log.sink->lines_with("Config: invalidating keys rolled back").size(), 1u);
    }
    // This read has to go back to the table. Had the cache entry survived, it would give "lost".
    EXPECT_EQ(read(lib.db, "k"), json::value("stored"));
    EXPECT_EQ(read(lib.db, "new"), json::value("default"));

    // A savepoint rolled back inside a transaction that goes on.
    {
        dba::unique_transaction outer(lib.db);
        Config(lib.db).setValue("k", json::value("outer"));
        {
            dba::unique_transaction inner(lib.db);
            Config(lib.db).setValue("k", json::value("inner"));
            Config(lib.db).setValue("new", json::value("inner"));
            inner.rollback();
        }
        // The right answer is neither the cached "inner" nor the committed "stored", but the value
        // that the outer transaction has written and not yet committed.
        EXPECT_EQ(read(lib.db, "k"), json::value("outer"));
        EXPECT_EQ(read(lib.db, "new"), json::value("default"));
        outer.commit();
    }
    EXPECT_EQ(read(lib.db, "k"), json::value("outer"));
}

TEST(LibConfig, IncrementsExistingKeysOnly) {
    lib_test::library lib;
    write(lib.db, "n", json::value(5LL));
    write(lib.db, "text", json::value("x"));
    // Written with plain SQL, this row is unknown to the cache, so incrementValue has to work from
    // the table. The value is stored as JSON text, hence '40' in quotes.
    exec(lib.db, "INSERT INTO config_vars VALUES ('uncached', '40');");
    struct step {
        char const* key;
        long long n;
        bool changed;
        json::value after;
    };
    // The two steps on "n" follow each other: 5 + 3 = 8, then 8 - 10 = -2. A value that is not a
    // number counts as 0, so "x" plus 4 gives 4. A missing key returns false and is not created.
    for (auto const& s : std::vector<step>{
             {"n", 3, true, json::value(8LL)},
             {"n", -10, true, json::value(-2LL)},
             {"text", 4, true, json::value(4LL)},
             {"uncached", 2, true, json::value(42LL)},
             {"missing", 1, false, json::value("default")},
         }) {
        dba::unique_transaction t(lib.db);
        EXPECT_EQ(Config(lib.db).incrementValue(s.key, s.n), s.changed) << s.key;
        t.commit();
        EXPECT_EQ(read(lib.db, s.key), s.after) << s.key;
    }
    lib.close();
    // Read from the closed file, the numbers prove that the table was changed and not just the
    // cache.
    EXPECT_EQ(lib.cli("library", "SELECT val FROM config_vars WHERE name IN ('n', 'uncached') ORDER BY name;"
                                 "SELECT count(*) FROM config_vars WHERE name = 'missing';"),
              "-2\n42\n0");
}

TEST(LibConfig, AccountKeysReplaceSlashes) {
    lib_test::library lib;
    {
        dba::unique_transaction t(lib.db);
        // The slash in the account name becomes "$", so the name stays one level of the key: "a/b"
        // with "/sharing/enable" is stored as account/a$b/sharing/enable. The slashes of the key
        // part are kept.
        Config(lib.db).setAccountValue("a/b", "/sharing/enable", json::value(true));
        t.commit();
    }
    EXPECT_EQ(Config(lib.db).getAccountValue("a/b", "/sharing/enable", json::value()), json::value(true));
    // getAccountString gives the name of the account's permission table. Setting another value of
    // the account does not make one, so it is still empty.
    EXPECT_EQ(Config(lib.db).getAccountString("a/b"), "");
    lib.close();
    EXPECT_EQ(lib.cli("library", "SELECT name FROM config_vars;"), "account/a$b/sharing/enable");
}

// The table and its stored name are made in one transaction, so they are committed together. When
// the call throws, the commit is not reached and neither remains.
std::string ensure(dba::db_sqlite const& db, std::string const& account) {
    dba::unique_transaction t(db);
    std::string const name = Config(db).ensureAlbumPermissionsTable(account);
    t.commit();
    return name;
}

TEST(LibConfig, AlbumPermissionTablesAreNumberedOnFromTheHighest) {
    lib_test::library lib;
    EXPECT_EQ(ensure(lib.db, "first"), "album_perms_1");
    {
        db_test::captured_log log;
        EXPECT_EQ(ensure(lib.db, "first"), "album_perms_1");
        EXPECT_TRUE(log.sink->lines_with("CREATE").empty()) << "an account's table is made once";
    }
    // The stored names now end in 2, 10 and x. The next number must come from comparing numbers,
    // as in text order "album_perms_2" is after "album_perms_10"; 10 is the highest, so the next
    // is 11. The inner quotes are part of the stored JSON text.
    exec(lib.db, "UPDATE config_vars SET val = '\"album_perms_2\"' WHERE name = "
                 "'account/first/table/album_permissions';"
                 "INSERT INTO config_vars VALUES ('account/b/table/album_permissions', '\"album_perms_10\"'),"
                 " ('account/c/table/album_permissions', '\"album_perms_x\"');");
    EXPECT_EQ(ensure(lib.db, "d/e"), "album_perms_11");
    EXPECT_EQ(Config(lib.db).getAccountString("d/e"), "album_perms_11");
    EXPECT_TRUE(lib.db.find_table("main.album_perms_11"));
    lib.close();
    // The name is stored under the account with its slash replaced, and exactly one schema object
    // has the new table's name.
    EXPECT_EQ(lib.cli("library",
                      "SELECT val FROM config_vars WHERE name = 'account/d$e/table/album_permissions';"
                      "SELECT count(*) FROM sqlite_master WHERE name = 'album_perms_11';"),
              "\"album_perms_11\"\n1");
}

// A stored name whose number does not fit the 32 bits of the numbering (past UINT32_MAX, or too long for
// any integer) counts like a name of another form: skipped with a WARNING, the next number follows the
// usable names. The highest usable number leaves no next one: refused, nothing made.
TEST(LibConfig, AlbumPermissionNumbersPast32BitsAreSkipped) {
    lib_test::library lib;
    exec(lib.db, "INSERT INTO config_vars VALUES"
                 " ('account/a/table/album_permissions', '\"album_perms_7\"'),"
                 " ('account/b/table/album_permissions', '\"album_perms_4294967296\"'),"
                 " ('account/c/table/album_permissions', '\"album_perms_1234567890123456789012345\"'),"
                 " ('account/d/table/album_permissions', '\"album_perms_x\"');");
    {
        db_test::captured_log log;
        // Of the four names only album_perms_7 is usable: 4294967296 is one more than the highest
        // 32-bit number, the next is far longer, and x is no number. So the new table gets 8.
        EXPECT_EQ(ensure(lib.db, "new"), "album_perms_8");
        auto const skipped = log.sink->lines_with("WARNING: Config: skipping album permissions entry");
        ASSERT_EQ(skipped.size(), 3u);
        // The quote at the front ties the search to the start of a quoted key, so each unusable
        // entry has to be reported once and by its own account.
        for (char const* account : {"'account/b/", "'account/c/", "'account/d/"})
            EXPECT_EQ(log.sink->lines_with(account).size(), 1u) << account;
    }
    exec(lib.db, "INSERT INTO config_vars VALUES"
                 " ('account/e/table/album_permissions', '\"album_perms_4294967295\"');");
    // 4294967295 is UINT32_MAX and still a usable name. The number after it would not fit, so the
    // call is refused instead of starting again at 0.
    EXPECT_EQ(failure_of([&] { ensure(lib.db, "last"); }), "album permissions table number out of range");
    EXPECT_EQ(Config(lib.db).getAccountString("last"), "");
    EXPECT_FALSE(lib.db.find_table("main.album_perms_4294967296"));
}

// A rolled-back creation leaves neither table nor name; the next call makes the same table again.
TEST(LibConfig, AlbumPermissionTableCreationRollsBackWhole) {
    lib_test::library lib;
    {
        db_test::captured_log log;
        dba::unique_transaction t(lib.db);
        // The name is returned before the transaction has ended, so the caller must not keep it
        // when the transaction is rolled back.
        EXPECT_EQ(Config(lib.db).ensureAlbumPermissionsTable("a"), "album_perms_1");
        t.rollback();
        EXPECT_EQ(log.sink->lines_with("Config: invalidating keys rolled back").size(), 1u);
    }
    EXPECT_EQ(Config(lib.db).getAccountString("a"), "");
    // The number 1 is free again after the rollback and goes to the account that asks first, here
    // "b"; "a" then gets 2.
    EXPECT_EQ(ensure(lib.db, "b"), "album_perms_1");
    EXPECT_EQ(ensure(lib.db, "a"), "album_perms_2");
    lib.close();
    // The second count looks for the albums trigger's line for table 1: one match means that the
    // rolled-back creation left no extra trigger behind. The space after the 1 keeps names such as
    // album_perms_10 out.
    EXPECT_EQ(lib.cli("library",
                      "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE name LIKE"
                      " 'album_perms_%' AND type = 'table' ORDER BY name);"
                      "SELECT count(*) FROM sqlite_master WHERE sql LIKE '%DELETE FROM album_perms_1 %';"),
              "album_perms_1,album_perms_2\n1");
}

TEST(LibConfig, AlbumPermissionTablesNeedTheAlbumsTable) {
    db_test::temp_dir dir;
    dba::db_sqlite db(boost::filesystem::path(dir.file("bare.db")), false);
    // Only the configuration table is registered in this database, so the permission table has no
    // albums table to refer to.
    db.register_table(boost::make_shared<Config>(db));
    {
        dba::unique_transaction t(db);
        db.update_schema();
        t.commit();
    }
    db_test::captured_log log;
    EXPECT_EQ(failure_of([&] { ensure(db, "a"); }), "albums table not found");
    EXPECT_EQ(log.sink->lines_with("albums table not registered").size(), 1u);
    // The failed call has not stored a name either, so the account does not point to a table that
    // was never made.
    EXPECT_EQ(Config(db).getAccountString("a"), "");
}

// Stored table names become SQL identifiers: only an exact album-permissions key with a name of the
// engine's own form reaches the schema; the library still opens.
TEST(LibConfig, StoredTableNamesAreCheckedBeforeUse) {
    lib_test::library lib;
    EXPECT_EQ(ensure(lib.db, "good"), "album_perms_1");
    // Four entries that must not reach the schema: a name with more SQL behind it, a key in
    // capitals, a key with X in place of the underscore, and a value that is a number and not a
    // text. The second and third are matched by a LIKE pattern, which ignores the case of ASCII
    // letters and takes "_" for any character.
    exec(lib.db, "INSERT INTO config_vars VALUES"
                 " ('account/x/table/album_permissions', '\"album_perms_2; DROP TABLE images\"'),"
                 " ('ACCOUNT/y/table/album_permissions', '\"album_perms_3\"'),"
                 " ('account/z/table/albumXpermissions', '\"album_perms_4\"'),"
                 " ('account/w/table/album_permissions', '5');");
    lib.close();
    {
        db_test::captured_log log;
        lib.reopen();
        // Opening the library is when the stored names are read, so the four warnings appear here,
        // and the valid entry gives none.
        EXPECT_EQ(log.sink->lines_with("Config: skipping album permissions entry").size(), 4u);
    }
    EXPECT_TRUE(lib.db.find_table("main.album_perms_1"));
    for (auto const* name : {"main.album_perms_2", "main.album_perms_3", "main.album_perms_4"})
        EXPECT_FALSE(lib.db.find_table(name)) << name;
    EXPECT_EQ(Config(lib.db).getAlbumPermissionsTables(), std::set<std::string>{"album_perms_1"});
    // The account has a stored name, but not a valid one. The call refuses it and does not replace
    // it with a new number.
    EXPECT_EQ(failure_of([&] { ensure(lib.db, "x"); }), "invalid album permissions table name");
    // Names 1, 3 and 4 are of the right form, even though 3 and 4 are under unusable keys, so the
    // highest is 4 and the next is 5.
    EXPECT_EQ(ensure(lib.db, "v"), "album_perms_5")
        << "every name of the engine's form that the key pattern finds is taken, so no table is named twice";
    // The table object checks its name by itself, so a caller that does not go through Config is
    // held to the same form.
    EXPECT_EQ(failure_of([&] { Data::Lib::AlbumsPermissions(lib.db, "album_perms_2; DROP TABLE images"); }),
              "invalid album permissions table name");
    lib.close();
    EXPECT_EQ(lib.cli("library", "SELECT count(*) FROM sqlite_master WHERE name = 'images';"), "1");
}

// Deleting an album makes its children top-level and deletes its permission rows, in every
// permission table, also after the library was opened again: the triggers are made anew, so a file
// whose albums trigger still set the permission rows' album to NULL gets the cascade.
TEST(LibConfig, DeletingAnAlbumDeletesItsPermissions) {
    lib_test::library lib;
    EXPECT_EQ(ensure(lib.db, "a"), "album_perms_1");
    EXPECT_EQ(ensure(lib.db, "b"), "album_perms_2");
    lib.close();
    // This puts the file into the state with the other trigger, which keeps permission rows and
    // merely clears their album. The reopen below has to replace it.
    lib.cli("library", "DROP TRIGGER dba_trig_albums__delete;"
                       "CREATE TRIGGER dba_trig_albums__delete DELETE ON albums BEGIN"
                       " UPDATE album_perms_1 SET albumid = NULL WHERE albumid = OLD.albumid;"
                       " UPDATE album_perms_2 SET albumid = NULL WHERE albumid = OLD.albumid;"
                       " UPDATE albums SET album_parentid = NULL WHERE album_parentid = OLD.albumid;"
                       " DELETE FROM album_images WHERE albumid = OLD.albumid; END;");
    lib.reopen();
    lib.close();
    // Album 1 goes, its child 3 becomes top-level, and the permission rows with albumid 1
    // disappear from both tables. Rows without an album stay, as NULL is equal to no id. With the
    // replaced trigger, a row -|-|1 would be left over. In the result, 2 comes before "-" because
    // SQLite sorts integers before texts.
    EXPECT_EQ(lib.cli("library",
                      "INSERT INTO albums(albumid, album_name) VALUES (1, 'root'), (2, 'other');"
                      "INSERT INTO albums(albumid, album_parentid, album_name) VALUES (3, 1, 'child');"
                      "INSERT INTO album_perms_1 VALUES (NULL, 1, 'peer', 1), (NULL, 2, 'peer', 1),"
                      " (NULL, NULL, 'peer', 2), ('event', NULL, 'peer', 1);"
                      "INSERT INTO album_perms_2 VALUES (NULL, 1, 'group', 2);"
                      "DELETE FROM albums WHERE albumid = 1;"
                      "SELECT albumid, ifnull(album_parentid, 'top') FROM albums ORDER BY albumid;"
                      "SELECT ifnull(album_type, '-'), ifnull(albumid, '-'), permission FROM album_perms_1"
                      " ORDER BY 1, 2;"
                      "SELECT count(*) FROM album_perms_2;"),
              "2|top\n3|top\n-|2|1\n-|-|2\nevent|-|1\n0");
}

// The library's undo tables keep "db/soft_delete_count" equal to the rows marked and not yet purged.
TEST(LibTables, SoftDeleteCountFollowsMarksUndeletesAndPurges) {
    lib_test::library lib;
    // The configuration table of a new library is empty, so the counter is put in with 0. Each
    // table gets three rows, of which the cases below delete those with ids 2 and 3.
    exec(lib.db,
         "INSERT INTO config_vars VALUES ('db/soft_delete_count', '0');"
         "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date)"
         " VALUES (1, 1, 'h', 1, 1, '20200101T000000', '20200101T000000');"
         "INSERT INTO albums(albumid, album_name) VALUES (1, 'a'), (2, 'b'), (3, 'c');"
         "INSERT INTO faces(faceid, imageid) VALUES (1, 1), (2, 1), (3, 1);"
         "INSERT INTO persons(personid) VALUES (1), (2), (3);"
         "INSERT INTO groups(groupid) VALUES (1), (2), (3);");
    // The count is read through Config, so the cached value has to follow as well as the stored
    // one.
    auto const count = [&] { return read(lib.db, Data::Lib::ConfigKeys::db_soft_delete_count); };
    struct table_case {
        char const* name;
        std::function<dba::undo_table::delete_handle(dba::db_sqlite const&)> delete_two;
        std::function<void(dba::db_sqlite const&, dba::undo_table::delete_handle const&)> undelete;
    };
    // The tables have different classes and id types, so each case wraps its own in functions with
    // a common signature. The handle from delete_two is what undelete needs to bring back the same
    // rows.
    auto const cases = std::vector<table_case>{
        {"albums",
         [](auto const& db) {
             Data::Lib::Albums t(db);
             return t.deleteWhere(t.albumid >= Data::Lib::AlbumId(2));
         },
         [](auto const& db, auto const& h) { Data::Lib::Albums(db).undelete(h); }},
        {"faces",
         [](auto const& db) {
             Data::Lib::Faces t(db);
             return t.deleteWhere(t.faceid >= Data::Lib::FaceId(2));
         },
         [](auto const& db, auto const& h) { Data::Lib::Faces(db).undelete(h); }},
        {"persons",
         [](auto const& db) {
             Data::Lib::Persons t(db);
             return t.deleteWhere(t.personid >= Data::Lib::PersonId(2));
         },
         [](auto const& db, auto const& h) { Data::Lib::Persons(db).undelete(h); }},
        {"groups",
         [](auto const& db) {
             Data::Lib::Groups t(db);
             return t.deleteWhere(t.groupid >= Data::Lib::GroupId(2));
         },
         [](auto const& db, auto const& h) { Data::Lib::Groups(db).undelete(h); }},
    };
    for (auto const& c : cases) {
        // The handle is declared outside the transactions because it must outlast them: letting go
        // of it is what purges the marked rows.
        dba::undo_table::delete_handle h;
        {
            dba::unique_transaction t(lib.db);
            h = c.delete_two(lib.db);
            t.commit();
        }
        EXPECT_EQ(count(), json::value(2LL)) << c.name << " after the delete";
        {
            dba::unique_transaction t(lib.db);
            c.undelete(lib.db, h);
            t.commit();
        }
        EXPECT_EQ(count(), json::value(0LL)) << c.name << " after the undelete";
        {
            dba::unique_transaction t(lib.db);
            // The new delete runs before the assignment lets go of the first handle, so that
            // handle goes while the same rows are marked again. The count of 2 below shows that it
            // purges none of them.
            h = c.delete_two(lib.db);
            t.commit();
        }
        EXPECT_EQ(count(), json::value(2LL)) << c.name << " after the second delete";
        // Without a handle the delete can no longer be undone, so the two rows are purged and the
        // count returns to 0, where the next case starts.
        h.reset();
        EXPECT_EQ(count(), json::value(0LL)) << c.name << " after the purge";
    }
    lib.close();
    EXPECT_EQ(lib.cli("library", "SELECT (SELECT count(*) FROM albums), (SELECT count(*) FROM faces),"
                                 " (SELECT count(*) FROM persons), (SELECT count(*) FROM groups);"),
              "1|1|1|1");
}

TEST(LibTables, LocalExternalIdsAreNotDeleted) {
    lib_test::library lib;
    // The last column is the local flag. The three rows cover its possible states: set, null and
    // false.
    exec(lib.db, "INSERT INTO persons(personid) VALUES (1);"
                 "INSERT INTO external_persons VALUES ('vl:a', 1, 1), ('fb:1', 1, NULL), ('fb:2', 1, 0);");
    Data::Lib::ExternalPersons e(lib.db);
    struct delete_case {
        char const* what;
        dba::sql_boolean condition;
        char const* failure;
        unsigned deleted;
    };
    // The second condition matches all three ids, and the one local id among them is enough to
    // refuse the whole delete. The last two cases depend on that: they still find fb:1 and fb:2.
    // "none" is the text failure_of gives when nothing was thrown.
    for (auto const& c : std::vector<delete_case>{
             {"the local id", e.externalid == std::string("vl:a"), "cannot delete local external id", 0},
             {"every id of the person", e.personid == Data::Lib::PersonId(1),
              "cannot delete local external id", 0},
             {"an id without the flag", e.externalid == std::string("fb:1"), "none", 1},
             {"an id whose flag is false", e.externalid == std::string("fb:2"), "none", 1},
         }) {
        // When deleteWhere throws, the assignment does not take place and the 0 remains, which is
        // what the refused cases expect.
        unsigned deleted = 0;
        std::string const failure = failure_of([&] {
            dba::unique_transaction t(lib.db);
            deleted = e.deleteWhere(c.condition);
            t.commit();
        });
        EXPECT_EQ(failure, c.failure) << c.what;
        EXPECT_EQ(deleted, c.deleted) << c.what;
    }
    // failure_of gives just the message, so the type of the exception is checked separately.
    EXPECT_THROW(
        {
            dba::unique_transaction t(lib.db);
            e.deleteWhere(e.externalid == std::string("vl:a"));
        },
        comm::data_error);
    EXPECT_EQ(dba::query_set(e.externalid), std::set<std::string>{"vl:a"});
}

TEST(LibTables, UpdateRowWritesOnlyWhatWasSet) {
    lib_test::library lib;
    exec(lib.db,
         "INSERT INTO albums(albumid, album_name, album_type) VALUES (1, 'a', 'event'), (2, 'b', 'fixed');"
         "INSERT INTO persons(personid) VALUES (1);"
         "INSERT INTO external_persons VALUES ('fb:1', 1, NULL);");
    exec(lib.db, "INSERT INTO quiverly.quiverly_files(file_hash, file_size) VALUES ('f', 3);");
    Data::Lib::Albums a(lib.db);
    // The query loads the key that updateRow needs to find its row. No other column is selected,
    // so the object knows nothing of the album's type.
    dba::query(dba::select(a.albumid), a.albumid == Data::Lib::AlbumId(1));
    {
        db_test::captured_log log;
        dba::unique_transaction t(lib.db);
        a.album_name.set(std::string("renamed"));
        EXPECT_EQ(a.updateRow(), 1);
        t.commit();
        auto const updates = log.sink->lines_with("EXEC UPDATE main.albums");
        ASSERT_EQ(updates.size(), 1u);
        // WHERE directly after the name's value shows that this column is the only one in the SET
        // list.
        EXPECT_NE(updates[0].find("SET album_name='renamed' WHERE"), std::string::npos) << updates[0];
        EXPECT_EQ(updates[0].find("album_type"), std::string::npos) << updates[0];
    }
    EXPECT_EQ(failure_of([&] {
                  dba::unique_transaction t(lib.db);
                  // updateRow finds its row by the primary key, so a newly set key is refused and
                  // not taken as a wish to renumber the album.
                  a.albumid.set(Data::Lib::AlbumId(2));
                  a.updateRow();
              }),
              "cannot update with primary key set");
    {
        Data::Lib::Albums b(lib.db);
        dba::query(dba::select(b.albumid), b.albumid == Data::Lib::AlbumId(2));
        Data::Lib::Albums c(lib.db);
        // The handle is declared before the transaction and so destroyed after it: album 2 is
        // purged once the transaction has been committed, and is merely marked when updateRow
        // runs.
        dba::undo_table::delete_handle h;
        dba::unique_transaction t(lib.db);
        h = c.deleteWhere(c.albumid == Data::Lib::AlbumId(2));
        b.album_name.set(std::string("gone"));
        EXPECT_EQ(b.updateRow(), 0) << "a soft-deleted album is not changed";
        t.commit();
    }
    {
        Data::Lib::ExternalPersons e(lib.db);
        // The query has no condition because the table has a single row, and the same holds for
        // quiverly_files below. One transaction covers both tables, although they are in different
        // database files.
        dba::query(dba::select(e.externalid));
        dba::unique_transaction t(lib.db);
        e.local_flag.set(true);
        EXPECT_EQ(e.updateRow(), 1);
        Data::Lib::QuiverlyFiles q(lib.db);
        dba::query(dba::select(q.file_hash));
        q.file_state.set(Data::Lib::QuiverlyFiles::file_missing);
        EXPECT_EQ(q.updateRow(), 1);
        t.commit();
    }
    // No query has filled this object, so it has no key to find a row by, and the update is
    // refused instead of touching every album.
    EXPECT_EQ(failure_of([&] {
                  Data::Lib::Albums fresh(lib.db);
                  dba::unique_transaction t(lib.db);
                  fresh.album_name.set(std::string("x"));
                  fresh.updateRow();
              }),
              "value not available");
    lib.close();
    EXPECT_EQ(lib.cli("library",
                      "SELECT albumid, album_name, album_type, ifnull(_df, '-') FROM albums ORDER BY 1;"
                      "SELECT local_flag FROM external_persons;"),
              "1|renamed|event|-\n1")
        << "album 2 was purged when its delete handle went";
    // The 4 is the stored form of file_missing.
    EXPECT_EQ(lib.cli("quiverly", "SELECT file_state FROM quiverly_files;"), "4");
}

TEST(LibTables, AlbumParentChildPairsLiveAlbums) {
    lib_test::library lib;
    exec(lib.db, "INSERT INTO albums(albumid, album_name) VALUES (1, 'root'), (2, 'other root');");
    auto const pairs = [&] {
        Data::Lib::AlbumParentChild v(lib.db);
        std::string out;
        // The query runs once, in the loop's first part; after that ++v moves to the next row
        // until current_row reaches rows. Each pair is written as parent>child, sorted by the
        // child's id.
        for (dba::query(dba::select(v.albumid, v.Child::albumid), dba::order(v.Child::albumid));
             v.current_row() < v.rows(); ++v)
            out += std::to_string(v.albumid.get().value()) + ">" +
                   std::to_string(v.Child::albumid.get().value()) + " ";
        return out;
    };
    EXPECT_EQ(pairs(), "") << "roots appear only as parents";
    {
        db_test::captured_log log;
        pairs();
        auto const selects = log.sink->lines_with("SELECT ");
        ASSERT_EQ(selects.size(), 1u);
        // The view must join the albums table with itself under two different aliases. The
        // back-references \1 and \2 tie the condition to them: the first alias is the parent's
        // side, the second the child's.
        std::smatch m;
        EXPECT_TRUE(
            std::regex_search(selects[0], m,
                              std::regex(R"(FROM main\.albums (t00\w+) JOIN main\.albums (t01\w+) ON )"
                                         R"(\1\.albumid = \2\.album_parentid)")))
            << selects[0];
    }
    exec(lib.db, "INSERT INTO albums(albumid, album_parentid, album_name) VALUES (3, 1, 'a'), (4, 1, 'b'), "
                 "(5, 3, 'c');");
    EXPECT_EQ(pairs(), "1>3 1>4 3>5 ");
    Data::Lib::Albums a(lib.db);
    dba::undo_table::delete_handle h;
    {
        dba::unique_transaction t(lib.db);
        // Albums 3 and 4 are marked. The pairs 1>3 and 1>4 lose their child and 3>5 loses its
        // parent, although album 5 is live. The handle h is kept to the end so that the rows are
        // still there; a purge would make album 5 top-level and prove less.
        h = a.deleteWhere(a.albumid == Data::Lib::AlbumId(4) || a.albumid == Data::Lib::AlbumId(3));
        t.commit();
    }
    EXPECT_EQ(pairs(), "") << "soft-deleted albums appear on neither side";
}

TEST(LibTables, FacesImagesJoinsLiveFacesWithTheirPhotos) {
    lib_test::library lib;
    exec(lib.db,
         "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date)"
         " VALUES (1, 1, 'h1', 640, 480, '20200101T000000', '20200101T000000'),"
         " (2, 1, 'h2', 10, 10, '20200101T000000', '20200101T000000');"
         "INSERT INTO faces(faceid, imageid) VALUES (1, 1), (2, 1), (3, 2);");
    {
        Data::Lib::Faces f(lib.db);
        dba::unique_transaction t(lib.db);
        // Face 3 is the only one on photo 2, so the photo must drop out of the joined rows
        // together with it.
        f.deleteWhere(f.faceid == Data::Lib::FaceId(3));
        t.commit();
    }
    Data::Lib::FacesImages v(lib.db);
    std::string out;
    for (dba::query(dba::select(v.faceid, v.imageid, v.file_hash, v.image_width), dba::order(v.faceid));
         v.current_row() < v.rows(); ++v)
        out += std::to_string(v.faceid.get().value()) + ":" + v.file_hash.get() + ":" +
               std::to_string(v.image_width.get()) + " ";
    // Faces 1 and 2 are on the same photo, so its hash and width appear once for each face.
    EXPECT_EQ(out, "1:h1:640 2:h1:640 ");
}

// Inserts through the table objects: defaults for what is left out, NOT NULL without a default refused,
// a second mail with the same hash refused by the unique index.
TEST(LibTables, InsertsTakeDefaultsAndRefuseMissingValues) {
    lib_test::library lib;
    {
        Data::Lib::Albums a(lib.db);
        dba::unique_transaction t(lib.db);
        a.album_name.set(std::string("new"));
        // The column passed to insert receives the id of the new row, which is 1 in an empty
        // table.
        a.insert(&a.albumid);
        EXPECT_EQ(a.albumid.get().value(), 1);
        Data::Lib::Albums nameless(lib.db);
        nameless.album_type.set(std::string("event"));
        // The refused insert is inside the same transaction as the good one, which can still be
        // committed: the file holds just album 1 afterwards.
        EXPECT_EQ(failure_of([&] { nameless.insert(&nameless.albumid); }),
                  "no value assigned to NOT NULL column 'album_name'");
        t.commit();
    }
    auto const mail = [&](std::string const& hash) {
        Data::Lib::QuiverlyEmails m(lib.db);
        dba::unique_transaction t(lib.db);
        m.email_hash.set(json::value(hash));
        m.header.set(json::object());
        m.date_received.set(boost::posix_time::ptime(boost::gregorian::date(2020, 1, 2)));
        m.insert(&m.emailid);
        t.commit();
    };
    mail("h");
    // The second call throws before its commit, so the first mail remains alone. Only a part of
    // the message is compared, the name of the SQLite error.
    EXPECT_NE(failure_of([&] { mail("h"); }).find("SQLITE_CONSTRAINT"), std::string::npos);
    lib.close();
    // Only the name was set, so the type "fixed" and both zeros are defaults, while a parent album
    // that is left out is null.
    EXPECT_EQ(lib.cli("library",
                      "SELECT albumid, album_type, thumb_auto, serial_number, ifnull(album_parentid, '-')"
                      " FROM albums;"),
              "1|fixed|0|0|-");
    // The hash is stored as JSON text and so keeps its quotes; the date is in the compact ISO
    // form.
    EXPECT_EQ(lib.cli("quiverly", "SELECT emailid, email_hash, header, date_received FROM quiverly_emails;"),
              "1|\"h\"|{}|20200102T000000");
}

TEST(LibTables, KeysInDeclaredOrder) {
    lib_test::library lib;
    auto const names = [](std::vector<dba::detail::column_base*> const& key) {
        std::string out;
        for (auto const* c : key)
            out += (out.empty() ? "" : ",") + c->column_name;
        return out;
    };
    Data::Lib::AlbumsImages ai(lib.db);
    Data::Lib::Transfers tr(lib.db);
    Data::Lib::Config cf(lib.db);
    // No table of this name exists in the new library. A name of the valid form is enough to build
    // the object, and the key comes from its declared columns, not from the file.
    Data::Lib::AlbumsPermissions ap(lib.db, "album_perms_7");
    EXPECT_EQ(names(ai.primaryKey()), "albumid,imageid");
    EXPECT_EQ(names(tr.primaryKey()), "transferid,transfer_albumid,transfer_imageid");
    EXPECT_EQ(names(cf.primaryKey()), "name");
    EXPECT_EQ(names(ap.primaryKey()), "album_type,albumid,entityid");
    // The name given to the constructor is prefixed with main, the schema in which the permission
    // tables are also looked up elsewhere.
    EXPECT_EQ(ap.qualified_table_name(), "main.album_perms_7");
}

} // namespace
