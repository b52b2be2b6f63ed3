// Schema texts and steps of declared tables, checked against the sqlite3 CLI.

#include <gtest/gtest.h>

#include "connection.hpp"
#include "dba/query.hpp"
#include "dba/sqlite_master.hpp"
#include "schema_fixture.hpp"

namespace schema_test_cases {

namespace {

using namespace schema_test;

std::string without_main(std::string text) {
    // Removes each "main." wherever it stands, even inside a longer word, and searches again from
    // the start. SQLite stores a statement without the schema in front of the object's name, so
    // "CREATE TABLE main.notes(" has to become "CREATE TABLE notes(" before it can be found in the
    // file's schema.
    for (std::string::size_type p; (p = text.find("main.")) != std::string::npos;)
        text.erase(p, 5);
    return text;
}

// The statements of a text, each ending with its line feed after "END;" or ");".
std::vector<std::string> statements_of(std::string const& text, std::string const& end) {
    // A piece keeps its end mark but not the line feed, and text after the last mark is dropped.
    // With the mark "END;", the text "A;\nEND;\nB;\nEND;\n" is first cut at position 3: the piece
    // is "A;\nEND;" and the next one starts at 8, on the B.
    std::vector<std::string> out;
    std::string::size_type start = 0;
    for (std::string::size_type p; (p = text.find(end + "\n", start)) != std::string::npos;) {
        out.push_back(text.substr(start, p + end.size() - start));
        start = p + end.size() + 1;
    }
    return out;
}

// Whole texts are compared, so a change of spacing, order or naming in the generator shows up
// here. The texts are only built, not run.
TEST(DbaSchema, TextsOfTheNotesExample) {
    dba::db_sqlite db;
    db.open(typeid(dba::table));
    folders f(db);
    notes n(db, &f);
    // Constructing tags adds its reference to n, and n's trigger text below contains the cascade
    // into tags for that reason. Without this object the noteid update trigger and the delete
    // trigger would have nothing to do.
    tags t(db, &n);
    // A single autoincrement key is written inside its column, whereas the two-column key of tags
    // becomes a separate clause at the end.
    EXPECT_EQ(n.createTableSQL(), "CREATE TABLE main.notes(\n"
                                  "\tnoteid\tINTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                  "\ttitle\tTEXT DEFAULT 'none',\n"
                                  "\tfolderid\tINTEGER);\n");
    EXPECT_EQ(t.createTableSQL(), "CREATE TABLE main.tags(\n"
                                  "\tnoteid\tINTEGER,\n"
                                  "\ttag\tTEXT,\n"
                                  "\tPRIMARY KEY (noteid,tag)\n"
                                  ");\n");
    // The condition both insert and update triggers share. A NULL folderid stops at the first half
    // and is allowed. For folderid 99 with no such folder the inner SELECT yields NULL, the
    // condition holds and RAISE aborts the statement. The table is named without "main." as names
    // inside the trigger body carry no schema.
    std::string const check =
        " WHERE NEW.folderid IS NOT NULL AND (SELECT folderid FROM folders WHERE folderid = "
        "NEW.folderid) IS NULL;\n";
    // Update triggers are made per column, so changing only the title fires none of them. The
    // first two triggers guard notes as a child of folders; the last two carry changes of a note's
    // key and its deletion on to tags as its child.
    EXPECT_EQ(n.triggerSQL(),
              "CREATE TRIGGER main.dba_trig_notes__insert INSERT ON notes\n"
              "BEGIN\n"
              "\tSELECT RAISE(ABORT, 'insert on table \"notes\" violates foreign key constraint')" +
                  check +
                  "END;\n"
                  "CREATE TRIGGER main.dba_trig_notes__update__folderid UPDATE OF folderid ON notes\n"
                  "BEGIN\n"
                  "\tSELECT RAISE(ABORT, 'update on table \"notes\" violates foreign key constraint')" +
                  check +
                  "END;\n"
                  "CREATE TRIGGER main.dba_trig_notes__update__noteid UPDATE OF noteid ON notes\n"
                  "BEGIN\n"
                  "\tUPDATE tags SET noteid = NEW.noteid WHERE noteid = OLD.noteid;\n"
                  "END;\n"
                  "CREATE TRIGGER main.dba_trig_notes__delete DELETE ON notes\n"
                  "BEGIN\n"
                  "\tDELETE FROM tags WHERE noteid = OLD.noteid;\n"
                  "END;\n");
    EXPECT_EQ(n.addColumnSQL(n.title), "ALTER TABLE main.notes ADD COLUMN title TEXT DEFAULT 'none';");
    EXPECT_EQ(n.addColumnSQL(n.folderid), "ALTER TABLE main.notes ADD COLUMN folderid INTEGER;");
    // Reaching the line after the call means nothing was thrown, so the test must fail there by
    // itself; the catch then compares the exact message.
    try {
        n.addColumnSQL(t.tag);
        ADD_FAILURE() << "a column of another table was accepted";
    } catch (dba::logic_error const& e) {
        EXPECT_STREQ(e.what(), "cannot add column from different table");
    }
}

TEST(DbaSchema, TextsOfKeysCountersAndUpdateOrder) {
    dba::db_sqlite db;
    db.open(typeid(dba::table));
    struct b_then_a : dba::table {
        explicit b_then_a(dba::db_sqlite const& d) : dba::table("main.ba", d) {}
        // The default "7" is given on purpose: the expected text below has no DEFAULT clause for
        // the key.
        dba::column<long long, dba::autoincrement> id{this, "id", "7"};
        dba::column<long long, dba::const_column> b{this, "b"};
        dba::column<long long> a{this, "a"};
        // Combined index flags leave the column's own text alone; both and none appear below as
        // plain INTEGER columns.
        dba::column<int, dba::indexed | dba::unique_index> both{this, "both"};
        dba::column<int, dba::indexed | dba::no_index> none{this, "none"};
        std::vector<column_base*> primaryKey() override { return {&id}; }
    } ba(db);
    folders f(db);
    // Column b comes before a in the declaration and in these two calls. The expected delete
    // trigger also handles b first, so a generator that sorted the columns by name would fail the
    // check.
    ba.b.set_foreign_key(f, fk::cascade, fk::cascade);
    ba.a.set_foreign_key(f, fk::set_null, fk::set_null);
    EXPECT_EQ(ba.createTableSQL(), "CREATE TABLE main.ba(\n"
                                   "\tid\tINTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                   "\tb\tINTEGER,\n"
                                   "\ta\tINTEGER,\n"
                                   "\tboth\tINTEGER,\n"
                                   "\tnone\tINTEGER);\n")
        << "a default on the sole key is not written";
    std::string const triggers = ba.triggerSQL();
    EXPECT_NE(triggers.find("NEW.b"), std::string::npos) << "a CONST reference is checked on insert";
    // The space after the name matters: without it the search would also match a trigger for the
    // column named both, which starts with the same letter.
    EXPECT_EQ(triggers.find("__update__b "), std::string::npos) << "a CONST column gets no update trigger:\n"
                                                                << triggers;
    EXPECT_NE(triggers.find("__update__a "), std::string::npos) << triggers;
    std::string const folder_triggers = f.triggerSQL();
    EXPECT_NE(folder_triggers.find("\tDELETE FROM ba WHERE b = OLD.folderid;\n"
                                   "\tUPDATE ba SET a = NULL WHERE a = OLD.folderid;\n"),
              std::string::npos)
        << folder_triggers;

    // Counting needs triggers on the counted table only. An update adds to the new box and
    // subtracts from the old one, so setting the same box again gives +1 and -1 and changes
    // nothing. An item with a NULL boxid matches no box in either WHERE clause and is not counted.
    boxes bx(db);
    items it(db, &bx);
    std::string const item_triggers = it.triggerSQL();
    EXPECT_EQ(item_triggers, "CREATE TRIGGER main.dba_trig_items__insert INSERT ON items\n"
                             "BEGIN\n"
                             "\tUPDATE boxes SET item_count = item_count + 1 WHERE boxid = NEW.boxid;\n"
                             "END;\n"
                             "CREATE TRIGGER main.dba_trig_items__update__boxid UPDATE OF boxid ON items\n"
                             "BEGIN\n"
                             "\tUPDATE boxes SET item_count = item_count + 1 WHERE boxid = NEW.boxid;\n"
                             "\tUPDATE boxes SET item_count = item_count - 1 WHERE boxid = OLD.boxid;\n"
                             "END;\n"
                             "CREATE TRIGGER main.dba_trig_items__delete DELETE ON items\n"
                             "BEGIN\n"
                             "\tUPDATE boxes SET item_count = item_count - 1 WHERE boxid = OLD.boxid;\n"
                             "END;\n");
    EXPECT_EQ(bx.triggerSQL(), "") << "a table without references gets no trigger";
}

TEST(DbaSchema, NewFileShowsTheSameStatementsInTheCli) {
    registered_schema s;
    std::string const schema = db_test::cli(s.file, ".schema");
    std::vector<std::string> expected = {without_main(s.note_table->createTableSQL())};
    // The trigger text holds several statements in one string, and the CLI may print them apart
    // from each other, so each is looked up on its own.
    for (auto const& t : statements_of(s.note_table->triggerSQL(), "END;"))
        expected.push_back(without_main(t));
    expected.push_back("CREATE INDEX dba_index_notes__folderid ON notes(folderid);");
    expected.push_back("CREATE UNIQUE INDEX dba_index_items__code ON items(code);");
    // SQLite itself creates this table as soon as one table uses AUTOINCREMENT; no declared table
    // asks for it.
    expected.push_back("CREATE TABLE sqlite_sequence(name,seq);");
    for (auto e : expected) {
        // The loop works on a copy because the final line feed of the table text is cut off, so
        // that the search does not depend on how the CLI separates statements.
        if (!e.empty() && e.back() == '\n') e.pop_back();
        EXPECT_NE(schema.find(e), std::string::npos) << "expected in .schema:\n" << e << "\ngot:\n" << schema;
    }
    EXPECT_NE(schema.find("CREATE TABLE notes(\n"), std::string::npos);
    EXPECT_NE(schema.find("CREATE TRIGGER dba_trig_notes__insert INSERT ON notes"), std::string::npos);
    // An INTEGER PRIMARY KEY is SQLite's rowid and has no index of its own, which leaves just the
    // one on folderid.
    EXPECT_EQ(s.cli("SELECT count(*) FROM sqlite_master WHERE type='index' AND tbl_name='notes';"), "1")
        << "the key column gets no index";

    // Sorting by name makes the two snapshots comparable even if rows of sqlite_master were stored
    // in another order.
    std::string const before = s.cli("SELECT type, name, sql FROM sqlite_master ORDER BY name;");
    {
        // The log has to be captured before update_schema runs. It would reveal a table created
        // again with identical text, which comparing the file before and after could not.
        db_test::captured_log log;
        dba::unique_transaction t(s.db);
        s.db.update_schema();
        t.commit();
        EXPECT_TRUE(log.sink->lines_with("EXEC ALTER").empty());
        EXPECT_TRUE(log.sink->lines_with("EXEC CREATE TABLE").empty());
        EXPECT_TRUE(log.sink->lines_with("INDEX").empty() ||
                    log.sink->lines_with("EXEC CREATE INDEX").empty());
    }
    EXPECT_EQ(s.cli("SELECT type, name, sql FROM sqlite_master ORDER BY name;"), before)
        << "a second update_schema changes nothing";
}

TEST(DbaSchema, TriggersHoldWhenTheCliWrites) {
    registered_schema s;
    // Errors are merged into the output because the refusal is the expected answer. The trigger
    // supplies the middle of the message, while the CLI adds the words before it and the code 19,
    // SQLITE_CONSTRAINT.
    EXPECT_EQ(s.cli("INSERT INTO notes(title, folderid) VALUES ('a', 99);", true),
              "Error: stepping, insert on table \"notes\" violates foreign key constraint (19)");
    {
        dba::unique_transaction t(s.db);
        // This object is built without its parent and so knows no reference. The refusal therefore
        // comes from the trigger stored in the file, not from the declaration in memory.
        notes n(s.db, nullptr);
        n.folderid.set(99LL);
        try {
            n.insert(&n.noteid);
            ADD_FAILURE() << "a note of a missing folder was inserted";
        } catch (sqlite::exception const& e) {
            EXPECT_STREQ(e.what(),
                         "SQLITE_CONSTRAINT insert on table \"notes\" violates foreign key constraint");
        }
    }
    struct cli_case {
        char const* what;
        char const* sql;
        char const* expected;
    };
    // The cases share one file and depend on their order. The first counts 1 note, which also
    // shows that the two refused inserts above left no row. The second leaves folder 1 behind, and
    // the third puts note 3 into it and deletes it. For the counters, boxes 1 and 2 stand at 2 and
    // 1 after the inserts, at 1 and 2 once item 1 moves, and at 1 and 1 after item 3 is deleted.
    cli_case const cases[] = {
        {"a nullable reference may be NULL",
         "INSERT INTO notes(noteid, title) VALUES (1, 'x'); "
         "SELECT count(*) FROM notes;",
         "1"},
        {"cascade on delete",
         "INSERT INTO folders VALUES (1, 'f'); INSERT INTO notes VALUES (2, 'y', 1); "
         "INSERT INTO tags VALUES (2, 'a'); INSERT INTO tags VALUES (2, 'b'); "
         "DELETE FROM notes WHERE noteid = 2; SELECT count(*) FROM tags;",
         "0"},
        {"set null on delete",
         "INSERT INTO notes VALUES (3, 'z', 1); DELETE FROM folders WHERE folderid = 1; "
         "SELECT count(*) FROM notes WHERE noteid = 3 AND folderid IS NULL;",
         "1"},
        {"restrict refuses the delete",
         "INSERT INTO folders VALUES (2, 'g'); INSERT INTO locks VALUES (1, 2); "
         "DELETE FROM folders WHERE folderid = 2;",
         "Error: stepping, delete on table \"folders\" violates foreign key constraint (19)"},
        {"counters follow insert, update and delete",
         "INSERT INTO boxes(boxid) VALUES (1); INSERT INTO boxes(boxid) VALUES (2); "
         "INSERT INTO items(itemid, boxid) VALUES (1, 1); INSERT INTO items(itemid, boxid) VALUES (2, 1); "
         "INSERT INTO items(itemid, boxid) VALUES (3, 2); UPDATE items SET boxid = 2 WHERE itemid = 1; "
         "DELETE FROM items WHERE itemid = 3; SELECT group_concat(item_count) FROM boxes ORDER BY boxid;",
         "1,1"},
        {"a cascade through a self-referencing table",
         "INSERT INTO nodes VALUES (1, NULL); INSERT INTO nodes VALUES (2, 1); INSERT INTO nodes VALUES (3, "
         "2); "
         "INSERT INTO nodes VALUES (4, NULL); DELETE FROM nodes WHERE nodeid = 1; SELECT "
         "group_concat(nodeid) "
         "FROM nodes;",
         "4"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(s.cli(c.sql, true), c.expected) << c.what;
}

TEST(DbaSchema, StepsOnAnExistingFile) {
    db_test::temp_dir dir;
    std::string const file = dir.file("steps.db");
    // The CLI makes an older state of the table: columns b and c are absent, one row exists, and
    // an index on a carries the layer's naming pattern although the declaration below does not ask
    // for it.
    db_test::cli(file, "CREATE TABLE things(thingid INTEGER PRIMARY KEY, a INTEGER); "
                       "CREATE INDEX dba_index_things__a ON things(a); INSERT INTO things VALUES (1, 5);");
    struct things : dba::table {
        explicit things(dba::db_sqlite const& db) : dba::table("main.things", db) {}
        dba::column<long long> thingid{this, "thingid"};
        // No index flag here, so the index found in the file is surplus.
        dba::column<int, dba::not_null> a{this, "a"};
        dba::column<int, dba::not_null> b{this, "b", "3"};
        dba::column<std::string, dba::indexed> c{this, "c"};
        std::vector<column_base*> primaryKey() override { return {&thingid}; }
    };
    {
        dba::db_sqlite db(file, false);
        auto t = boost::make_shared<things>(db);
        db.register_table(t);
        db_test::captured_log log;
        // Both calls return text and change nothing yet. The index text already names c, which the
        // file gets only through the ALTER, so columns have to be added before indexes are made.
        EXPECT_EQ(t->updateTableSQL(), "ALTER TABLE main.things ADD COLUMN b INTEGER DEFAULT 3;\n"
                                       "ALTER TABLE main.things ADD COLUMN c TEXT;\n");
        EXPECT_EQ(t->indexSQL(), "CREATE INDEX main.dba_index_things__c ON things(c);\n"
                                 "DROP INDEX main.dba_index_things__a;\n")
            << "the index that flag 8 no longer asks for is dropped";
        dba::unique_transaction tr(db);
        db.update_schema();
        EXPECT_EQ(log.sink->lines_with("EXEC ALTER TABLE main.things ADD COLUMN b").size(), 1u);
        // Asked again inside the same transaction, the table already sees its own uncommitted
        // changes and finds nothing left to do.
        EXPECT_EQ(t->indexSQL(), "") << "indexes are kept once made";
        db.set_user_version(31);
        tr.commit();
    }
    // The old row keeps a = 5, reads 3 for b from the default of the added column, and has NULL in
    // c, for which IS NULL prints 1.
    EXPECT_EQ(db_test::cli(file, "SELECT thingid, a, b, c IS NULL FROM things;"), "1|5|3|1");
    EXPECT_EQ(db_test::cli(file, "PRAGMA user_version;"), "31");
    // An explicit NULL bypasses the column's default, and the file accepts it because b was added
    // without NOT NULL. This row is what fill_defaults has to repair below.
    db_test::cli(file, "INSERT INTO things(thingid, a, b) VALUES (2, 1, NULL);");
    {
        dba::db_sqlite db(file, false);
        auto t = boost::make_shared<things>(db);
        db.register_table(t);
        EXPECT_EQ(db.get_user_version(), 31);
        EXPECT_TRUE(db.table_exists("main", "things"));
        EXPECT_FALSE(db.table_exists("main", "thing"));
        // A table name with quotes in it is compared as a plain name and matches nothing, whereas
        // a malformed schema name is refused with an exception.
        EXPECT_FALSE(db.table_exists("main", "things' OR '1'='1"));
        EXPECT_FALSE(db.table_exists("temp", "things"));
        EXPECT_THROW(db.table_exists("main; x", "things"), dba::logic_error);
        // The lookup takes the qualified name and returns the very object registered; an unknown
        // name gives an empty pointer instead of throwing.
        EXPECT_EQ(db.find_table("main.things"), t);
        EXPECT_FALSE(db.find_table("main.nothing"));
        try {
            db.register_table(boost::make_shared<things>(db));
            ADD_FAILURE() << "a second table of one name was registered";
        } catch (dba::logic_error const& e) {
            EXPECT_STREQ(e.what(), "table already exists");
        }
        // Only the exception type is checked here, so the test does not tell which rule refused
        // the table.
        EXPECT_THROW(db.register_temporary_table(boost::make_shared<things>(db)), dba::logic_error);
        try {
            // This must stay above the transaction opened below, since the call is expected to
            // fail for lack of one.
            db.set_user_version(32);
            ADD_FAILURE() << "the version was set outside a unique transaction";
        } catch (dba::logic_error const& e) {
            EXPECT_STREQ(e.what(), "must be in unique transaction");
        }
        dba::unique_transaction tr(db);
        db.fill_defaults();
        tr.commit();
    }
    EXPECT_EQ(db_test::cli(file, "SELECT b FROM things WHERE thingid = 2;"), "3");
}

// A file may carry index and trigger names made to look like statements; dropping them must drop
// exactly those objects and run nothing else.
TEST(DbaSchema, NamesReadFromTheFileStayNames) {
    db_test::temp_dir dir;
    std::string const file = dir.file("names.db");
    // The doubled quote in the trigger's name stands for one quote character, so the stored name
    // begins with t and a quote. A DROP statement has to double it again, or the name would end
    // there and the rest would be read as SQL.
    db_test::cli(file,
                 "CREATE TABLE things(thingid INTEGER PRIMARY KEY, a INTEGER); "
                 "CREATE TABLE keep(k INTEGER); "
                 "CREATE INDEX \"dba_index_things__a; DROP TABLE keep; --\" ON things(a); "
                 "CREATE TRIGGER \"t\"\"; DROP TABLE keep; --\" AFTER INSERT ON things BEGIN SELECT 1; END;");
    struct things : dba::table {
        explicit things(dba::db_sqlite const& db) : dba::table("main.things", db) {}
        dba::column<long long> thingid{this, "thingid"};
        dba::column<int> a{this, "a"};
        std::vector<column_base*> primaryKey() override { return {&thingid}; }
    };
    {
        dba::db_sqlite db(file, false);
        auto t = boost::make_shared<things>(db);
        db.register_table(t);
        dba::unique_transaction tr(db);
        // The declaration has no index flag and no reference, so it wants neither indexes nor
        // triggers. The trigger goes although its name lacks the dba_trig_ prefix, so one added by
        // hand to a managed table would not survive this step either.
        t->updateIndexes();
        t->updateTriggers();
        tr.commit();
    }
    // The count is 0 because keep was created empty; had it been dropped, the CLI could not have
    // answered with a number.
    EXPECT_EQ(db_test::cli(file, "SELECT count(*) FROM keep;"), "0")
        << "the table named in the names survives";
    // Over no rows group_concat gives NULL, which the CLI prints as an empty line.
    EXPECT_EQ(db_test::cli(
                  file, "SELECT group_concat(name) FROM sqlite_master WHERE type IN ('index', 'trigger');"),
              "")
        << "both crafted objects are dropped";
}

TEST(DbaSchema, TemporaryTablesAndFreshVersion) {
    db_test::temp_dir dir;
    dba::db_sqlite db(dir.file("t.db"), false);
    // Temporary tables live on one SQLite handle: the databases that have them run exclusively.
    db.set_exclusive(true);
    // SQLite starts a new file with user_version 0, so 0 means that no version was ever set.
    EXPECT_EQ(db.get_user_version(), 0);
    struct scratch : dba::table {
        explicit scratch(dba::db_sqlite const& d) : dba::table("temp.scratch", d) {}
        dba::column<long long> id{this, "id"};
        dba::column<int, dba::indexed> n{this, "n"};
        std::vector<column_base*> primaryKey() override { return {&id}; }
    };
    // Registering alone creates nothing; the table and its index appear when
    // create_temporary_tables runs in a unique transaction.
    db.register_temporary_table(boost::make_shared<scratch>(db));
    {
        dba::unique_transaction t(db);
        db.create_temporary_tables();
        t.commit();
    }
    EXPECT_TRUE(db.table_exists("temp", "scratch"));
    EXPECT_FALSE(db.table_exists("main", "scratch"));
    // The temporary schema keeps its catalogue under another name, which the class has to choose
    // from the schema it is given.
    dba::sqlite_master m(db, "temp");
    EXPECT_EQ(m.qualified_table_name(), "temp.sqlite_temp_master");
    auto const names = dba::query_set(m.name);
    // Comparing the full set also proves that nothing else was created, for instance no separate
    // index for the key.
    EXPECT_EQ(names, (std::set<std::string>{"dba_index_scratch__n", "scratch"}));
}

TEST(DbaSchema, ExecutorOutsideAUniqueTransactionAndEmptyTexts) {
    registered_schema s;
    db_test::captured_log log;
    try {
        // The exception must come before the statement reaches the database, so the message is the
        // layer's own and not an SQLite error.
        s.note_table->exec("DELETE FROM main.notes;");
        ADD_FAILURE() << "exec ran outside a unique transaction";
    } catch (dba::logic_error const& e) {
        EXPECT_STREQ(e.what(), "attempt to modify database without unique_transaction");
    }
    dba::unique_transaction t(s.db);
    // An empty text is not an error: it affects 0 rows and leaves one line in the log.
    EXPECT_EQ(s.box_table->exec(""), 0u);
    EXPECT_EQ(log.sink->lines_with("EMPTY EXEC").size(), 1u);
    // The counter has to stay alive across the next exec: while it is held, affected rows are
    // added to it, 2 for the two boxes, and the statement is logged at DEBUG instead of INFO.
    auto counter = s.box_table->rowsAffectedCounter();
    s.box_table->exec("INSERT INTO main.boxes(boxid) VALUES (1), (2);");
    EXPECT_EQ(*counter, 2u);
    EXPECT_EQ(log.sink->lines_with("DEBUG").size() >= 2, true);
    EXPECT_EQ(log.sink->lines_with("INFO: " + s.box_table->base_name() + "EXEC INSERT").size(), 0u)
        << "with a counter held the executor logs at DEBUG";
}

} // namespace

} // namespace schema_test_cases
