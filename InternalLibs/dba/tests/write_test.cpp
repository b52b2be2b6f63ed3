// Table writes: statements, log texts, errors, hooks and the tables they record as modified.

#include <gtest/gtest.h>

#include <functional>

#include "connection.hpp"
#include "dba/query.hpp"
#include "schema_fixture.hpp"

namespace write_test_cases {

namespace {

using namespace schema_test;

// Writes through the fixture's table objects and judges the result by the log lines, by the table
// sets handed to listeners and by what is read back from outside the connection. A table object
// gathers values with set() until a write takes them, so cases that share an object depend on
// their order. The case lists hold closures over such shared objects and run in the loop after the
// list. Writes need an open unique_transaction, and outside readers need its commit first.
// message_of turns an exception into its text; "no error" makes a case fail when the expected
// exception does not come.
std::string message_of(std::function<void()> const& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "no error";
}

TEST(DbaWrite, StatementsAndLogTexts) {
    registered_schema s;
    db_test::captured_log log;
    dba::unique_transaction t(s.db);
    notes n(s.db, s.folder_table.get());
    std::string const name = n.base_name();

    n.title.set(std::string("abc"));
    // Only title was assigned, so folderid is written as NULL; the key column is passed in to
    // receive the new rowid.
    n.insert(&n.noteid);
    EXPECT_EQ(log.sink->lines_with(name + "EXEC INSERT INTO main.notes (title,folderid) VALUES ('abc',NULL)")
                  .size(),
              1u);
    // The cache is keyed by the SQL text, which has a placeholder where the log line shows 'abc'.
    EXPECT_EQ(s.db.state->statement_cache.count("INSERT INTO main.notes (title,folderid) VALUES (?,NULL);"),
              1u)
        << "the prepared statement binds the value";
    EXPECT_EQ(n.noteid.get(), 1) << "the key column receives the rowid";
    EXPECT_FALSE(n.dirty());

    struct log_case {
        char const* what;
        std::function<void()> write;
        std::string logged;
    };
    folders f(s.db);
    tags g(s.db, nullptr);
    // The cases run in this order on the same n, f and g; each write uses up the values its case
    // assigned, so the next one starts with none pending.
    log_case const cases[] = {
        {"a default text is written into both texts",
         [&] {
             // An insert with nothing assigned is refused, so folderid is set to NULL explicitly
             // while title stays unassigned and takes its default 'none'.
             n.folderid.set_null();
             n.insert(&n.noteid);
         },
         "EXEC INSERT INTO main.notes (title,folderid) VALUES ('none',NULL)"},
        {"insert with hidden values",
         [&] {
             f.name.set(std::string("secret"));
             f.insert(&f.folderid, true);
         },
         "EXEC INSERT INTO main.folders (name) VALUES (?)"},
        {"insertOrIgnore with hidden values",
         [&] {
             g.noteid.set(1LL);
             g.tag.set(std::string("hidden"));
             g.insertOrIgnore(true);
         },
         "EXEC INSERT OR IGNORE INTO main.tags (noteid,tag) VALUES (?,?)"},
        {"updateWhere",
         [&] {
             // The quote inside the value is doubled in the logged text.
             n.title.set(std::string("x'y"));
             n.updateWhere(n.noteid == 1LL);
         },
         "EXEC UPDATE main.notes SET title='x''y' WHERE noteid = 1"},
        {"updateWhere with hidden values",
         [&] {
             n.title.set(std::string("pw"));
             // Hiding covers the assigned value only: the 1 in the condition is still logged.
             n.updateWhere(n.noteid == 1LL, true, true);
         },
         "EXEC UPDATE main.notes SET title=? WHERE noteid = 1"},
        {"updateWhere with the true condition has no WHERE",
         [&] {
             // Without a WHERE this renames every folder, including the one inserted as 'secret',
             // which is why the table reads "all" at the end.
             f.name.set(std::string("all"));
             f.updateWhere(true);
         },
         "EXEC UPDATE main.folders SET name='all'"},
        {"updateWhere with an expression",
         [&] {
             // An expression goes into the statement as SQL with the full column name. The
             // condition false becomes 0=1, so no row changes.
             n.folderid.value().set_expression(n.noteid + 0);
             n.updateWhere(false);
         },
         "EXEC UPDATE main.notes SET folderid=main.notes.noteid + 0 WHERE 0=1"},
        {"deleteWhere", [&] { g.deleteWhere(g.tag == std::string("zzz")); },
         "EXEC DELETE FROM main.tags WHERE main.tags.tag = 'zzz';"},
    };
    for (auto const& c : cases) {
        // Emptied before each case, so that the count of 1 belongs to this case alone.
        log.sink->clear();
        c.write();
        EXPECT_EQ(log.sink->lines_with(c.logged).size(), 1u) << c.what << ": expected the line " << c.logged;
    }
    t.commit();
    EXPECT_EQ(s.cli("SELECT name FROM folders;"), "all");
    EXPECT_EQ(s.cli("SELECT group_concat(tag) FROM tags;"), "hidden") << "hidden values are still bound";
    // Row 1 went from 'abc' to "x'y" to 'pw'; the update under 0=1 left it alone.
    EXPECT_EQ(s.cli("SELECT title FROM notes WHERE noteid = 1;"), "pw");
    for (auto const& line : log.sink->lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST(DbaWrite, ErrorTexts) {
    registered_schema s;
    dba::unique_transaction t(s.db);
    struct error_case {
        char const* what;
        std::function<void()> write;
        std::string message;
    };
    folders f(s.db);
    tags g(s.db, nullptr);
    boxes b(s.db);
    // A second description of main.boxes that maps a single column and makes it constant, to
    // provoke the refusal on update.
    struct constant : dba::table {
        explicit constant(dba::db_sqlite const& db) : dba::table("main.boxes", db) {}
        dba::column<long long, dba::const_column> boxid{this, "boxid"};
        std::vector<column_base*> primaryKey() override { return {&boxid}; }
    } k(s.db);
    // The order matters, because a refused write leaves its values pending. Most cases first clear
    // what an earlier one left, but the delete case relies on the boxid that the CONST case
    // assigned to k and could not write.
    error_case const cases[] = {
        {"nothing assigned", [&] { f.insert(&f.folderid); }, "insert or update called with no values set"},
        {"a key that was assigned",
         [&] {
             // The key is to come from the database, so any assigned number is refused here,
             // whether or not a row has it.
             f.folderid.set(4LL);
             f.insert(&f.folderid);
         },
         "cannot set auto increment primary key"},
        {"an expression",
         [&] {
             f.clearValues();
             f.name.value().set_expression(f.name);
             f.insert(&f.folderid);
         },
         "cannot set expression (use insertWhere instead)"},
        {"a NOT NULL column without value or default",
         [&] {
             f.clearValues();
             // Only noteid is assigned; tag is left out to be the column that the message names.
             g.noteid.set(1LL);
             g.insert();
         },
         "no value assigned to NOT NULL column 'tag'"},
        {"a CONST column",
         [&] {
             g.clearValues();
             g.clear_dirty();
             k.boxid.set(1LL);
             k.updateWhere(true);
         },
         "attempt to update CONST column 'boxid'"},
        {"pending values before a delete", [&] { k.deleteWhere(true); },
         "no insert or update following the setting of values"},
        {"insertWhere without expression",
         [&] {
             k.clearValues();
             k.clear_dirty();
             // A plain value is pending here, which is not enough for insertWhere: it wants a
             // column set to an expression.
             f.name.set(std::string("n"));
             f.insertWhere(true);
         },
         "insertWhere called with no expression set"},
        {"insertQuery with a count mismatch",
         [&] {
             f.clearValues();
             f.clear_dirty();
             // One target column against two selected ones.
             f.insertQuery({&f.name}, dba::subquery(dba::select(b.boxid, b.item_count)));
         },
         "column count mismatch in insert"},
        {"insertQuery with duplicates",
         [&] {
             // Two targets for two selected columns, so the count matches and the duplicate is
             // what gets reported.
             f.insertQuery({&f.name, &f.name}, dba::subquery(dba::select(b.boxid, b.item_count)));
         },
         "duplicate columns in column list"},
        {"insertQuery with a foreign column",
         [&] { f.insertQuery({&b.boxid}, dba::subquery(dba::select(b.boxid))); },
         "column not from this table"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(message_of(c.write), c.message) << c.what;
    // t still exists after this but no longer holds a transaction, which the next insert runs
    // into.
    t.rollback();
    f.clearValues();
    f.clear_dirty();
    // A valid assignment this time, so the missing transaction is the only reason left to refuse
    // the insert.
    f.name.set(std::string("n"));
    EXPECT_EQ(message_of([&] { f.insert(&f.folderid); }),
              "attempt to modify database without unique_transaction");
    // The refused insert left name pending; it is dropped before f is destroyed.
    f.clearValues();
    f.clear_dirty();
}

TEST(DbaWrite, InsertFormsFromOtherTables) {
    registered_schema s;
    dba::unique_transaction t(s.db);
    boxes b(s.db);
    for (long long id : {1LL, 2LL, 3LL}) {
        // Assigned anew in each round, because the insert before it used up the value. Here the
        // key is given by the caller instead of being received.
        b.boxid.set(id);
        b.insertOrIgnore();
    }
    items i(s.db, nullptr);
    // A separate object for the reading side: its columns appear in expressions and conditions,
    // and nothing is written through it.
    boxes src(s.db);
    i.itemid.value().set_expression(src.boxid);
    i.boxid.value().set_expression(src.boxid);
    // Of the boxes 1, 2 and 3 the condition keeps 2 and 3, so two items are inserted, each with
    // the box's id in both columns.
    EXPECT_EQ(i.insertWhere(src.boxid > 1LL), 2u);
    folders f(s.db);
    // The subquery yields 1 and 2, which become the folder ids; the return value is the number of
    // rows inserted.
    EXPECT_EQ(f.insertQuery({&f.folderid}, dba::subquery(dba::select(src.boxid), src.boxid < 3LL)), 2u);
    t.commit();
    EXPECT_EQ(s.cli("SELECT group_concat(itemid || ':' || boxid) FROM items;"), "2:2,3:3");
    // Box 1 received no item and stays at 0; boxes 2 and 3 received one each.
    EXPECT_EQ(s.cli("SELECT group_concat(item_count) FROM boxes;"), "0,1,1") << "the counter triggers ran";
    EXPECT_EQ(s.cli("SELECT group_concat(folderid) FROM folders;"), "1,2");
}

TEST(DbaWrite, PythonReadsTheTypesWritten) {
    registered_schema s;
    struct mixed : dba::table {
        explicit mixed(dba::db_sqlite const& db) : dba::table("main.mixed", db) {}
        dba::column<long long> id{this, "id"};
        dba::column<int> i{this, "i"};
        dba::column<float> f{this, "f"};
        dba::column<std::string> t{this, "t"};
        dba::column<stdx::binary> b{this, "b"};
        dba::column<bool> flag{this, "flag"};
        // Never assigned below, so Python has to see 'null' for it.
        dba::column<std::string> none{this, "none"};
        std::vector<column_base*> primaryKey() override { return {&id}; }
    };
    auto m = boost::make_shared<mixed>(s.db);
    s.db.register_table(m);
    {
        dba::unique_transaction t(s.db);
        // Runs after the table was registered and before its first insert, in the same transaction
        // as that insert.
        s.db.update_schema();
        m->i.set(-7);
        // 1.5 is exact in a float, so it prints as 1.5 after the conversion to double.
        m->f.set(1.5f);
        m->t.set(std::string("text"));
        // The length is given because the first byte is zero and would end a C string; both bytes
        // must arrive, as 00FF.
        m->b.set(stdx::binary(std::string("\x00\xff", 2)));
        m->flag.set(true);
        m->insert(&m->id);
        t.commit();
    }
    // A separate process opens the file by name, so the row has to be committed by now.
    auto const r = db_test::run({"python3", "-c",
                                 "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                                 "print(c.execute('SELECT typeof(id), typeof(i), i, "
                                 "typeof(f), f, typeof(t), typeof(b), hex(b), typeof(flag), flag, "
                                 "typeof(none) FROM mixed').fetchone())",
                                 s.file});
    EXPECT_EQ(r.out,
              "('integer', 'integer', -7, 'real', 1.5, 'text', 'blob', '00FF', 'integer', 1, 'null')\n");
}

TEST(DbaWrite, CascadingDeleteReachesEachTableOnce) {
    registered_schema s;
    std::vector<std::set<std::string>> seen;
    s.db.add_commit_listener([&](dba::db_sqlite const&, std::set<std::string> const& tables) {
        seen.push_back(tables);
        return true;
    });
    // Inserted by the command line tool and not through s.db, so the listener hears only of the
    // deletes below. Note 1 sits in folder 1 and has a tag; node 2 refers to node 1.
    s.cli("INSERT INTO folders VALUES (1, 'f'); INSERT INTO notes VALUES (1, 'n', 1); "
          "INSERT INTO tags VALUES (1, 'a'); INSERT INTO nodes VALUES (1, NULL); INSERT INTO nodes VALUES "
          "(2, 1);");
    db_test::captured_log log;
    {
        dba::unique_transaction t(s.db);
        notes n(s.db, nullptr);
        // The count covers the rows matched by the condition: the tag that goes with the note is
        // not included.
        EXPECT_EQ(n.deleteWhere(n.noteid == 1LL), 1u);
        nodes d(s.db, false);
        // Node 2 disappears along with node 1, yet the result is again 1.
        EXPECT_EQ(d.deleteWhere(d.nodeid == 1LL), 1u);
        folders f(s.db);
        EXPECT_EQ(f.deleteWhere(true), 1u);
        t.commit();
    }
    // ASSERT, because seen[0] is read next and must exist.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::set<std::string>{"main.folders", "main.nodes", "main.notes", "main.tags"}))
        << "notes cascade to tags, folders set notes to null, a restricting reference records nothing";
    EXPECT_TRUE(log.sink->lines_with("not in table map").empty());
    EXPECT_EQ(s.cli("SELECT count(*) FROM tags; SELECT count(*) FROM nodes;"), "0\n0");
}

TEST(DbaWrite, NestedRollbackIsToldAtOnce) {
    registered_schema s;
    std::vector<std::set<std::string>> nested, rolled_back;
    s.db.add_savepoint_rollback_listener([&](dba::db_sqlite const&, std::set<std::string> const& tables) {
        nested.push_back(tables);
        return true;
    });
    s.db.add_rollback_listener([&](dba::db_sqlite const&, std::set<std::string> const& tables) {
        rolled_back.push_back(tables);
        return true;
    });
    {
        dba::unique_transaction outer(s.db);
        {
            // Nested in outer, this is a savepoint; the block ends without a commit, so the insert
            // is rolled back there.
            dba::unique_transaction inner(s.db);
            boxes b(s.db);
            b.boxid.set(1LL);
            b.insertOrIgnore();
        }
        ASSERT_EQ(nested.size(), 1u) << "told before the outer transaction ends";
        EXPECT_EQ(nested[0], (std::set<std::string>{"main.boxes"}));
        EXPECT_TRUE(rolled_back.empty());
        // Although this commits, the rollback listeners are called once by the time the block is
        // left, for the table touched in the savepoint.
        outer.commit();
    }
    EXPECT_EQ(nested.size(), 1u);
    ASSERT_EQ(rolled_back.size(), 1u) << "the rollback listeners still see the savepoint's tables";
    { dba::unique_transaction t(s.db); }
    EXPECT_EQ(nested.size(), 1u) << "an outermost rollback is not a savepoint notice";
}

TEST(DbaWrite, InsertOrIgnoreOnAUniqueIndex) {
    registered_schema s;
    struct hooked : items {
        using items::items;
        // Mutable because the hook that counts is const.
        mutable int post_hooks = 0;
        void insertPostHook(insert_args const& a) const override {
            ++post_hooks;
            EXPECT_TRUE(a.rowid);
        }
    } i(s.db, nullptr);
    std::vector<std::set<std::string>> seen;
    s.db.add_commit_listener([&](dba::db_sqlite const&, std::set<std::string> const& tables) {
        seen.push_back(tables);
        return true;
    });
    {
        dba::unique_transaction t(s.db);
        i.code.set(std::string("A"));
        EXPECT_EQ(i.insertOrIgnore(), 1u);
        t.commit();
    }
    {
        dba::unique_transaction t(s.db);
        // The same code as in the first transaction, so the unique index makes the database skip
        // the row and the result is 0.
        i.code.set(std::string("A"));
        EXPECT_EQ(i.insertOrIgnore(), 0u);
        EXPECT_FALSE(i.dirty()) << "the values are committed either way";
        t.commit();
    }
    // Two calls but one row inserted: the hook does not run for the ignored insert.
    EXPECT_EQ(i.post_hooks, 1);
    // The second commit is announced too, even though it changed no table.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::set<std::string>{"main.items"}));
    EXPECT_TRUE(seen[1].empty()) << "an ignored insert records nothing";
    EXPECT_EQ(s.cli("SELECT count(*) FROM items;"), "1");
}

} // namespace

} // namespace write_test_cases
