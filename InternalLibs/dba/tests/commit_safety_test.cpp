// Notifications follow only what was committed.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "test_support.hpp"

namespace {

// Counts the rows of t through a connection of its own, as another reader of the file would.
int independent_count(std::string const& file) {
    // A separate read-only connection sees committed rows only, so a callback that ran before its
    // commit would count too few.
    sqlite::db d = sqlite::open(file, sqlite::open_readonly, "");
    sqlite::stmt s = sqlite::prepare(d, "SELECT count(*) FROM t");
    sqlite::step(s);
    return sqlite::column_int(s, 0);
}

// Runs the same three inserts twice, first with each transaction committing directly, then with
// all of them inside a deferred_commit batch.
TEST(DbaCommitSafety, AfterCommitFunctionsSeeTheCommittedRows) {
    for (bool deferred : {false, true}) {
        db_test::temp_dir dir;
        std::string const file = dir.file("t.db");
        dba::db_sqlite db(file, false);
        {
            dba::unique_transaction t(db);
            t.read_handle().exec("CREATE TABLE t(x)");
            t.commit();
        }
        std::vector<int> seen;
        std::vector<int> seen_by_listener;
        db.add_commit_listener([&](dba::db_sqlite const& d, std::set<std::string> const&) {
            // A listener reads through a nested transaction of its own.
            dba::shared_transaction r(d);
            auto s = r.read_handle().prepare("SELECT count(*) FROM t");
            sqlite::step(s);
            seen_by_listener.push_back(sqlite::column_int(s, 0));
            return true;
        });
        {
            std::optional<dba::deferred_commit> batch;
            // The optional lets one block serve both passes: the batch exists only in the deferred
            // pass, and it must start before the first transaction.
            if (deferred) batch.emplace(db);
            for (int i = 0; i < 3; ++i) {
                dba::unique_transaction t(db);
                t.read_handle().exec("INSERT INTO t VALUES(1)");
                // Registered before the commit, so the count taken inside shows whether the call
                // really waited for it.
                db.call_after_commit([&] { seen.push_back(independent_count(file)); });
                t.commit();
            }
            if (deferred) {
                EXPECT_TRUE(seen.empty()) << "nothing runs before the batch commits";
                batch->commit();
            }
        }
        // Direct commits are seen one at a time, as 1, 2, 3. In the batch all calls run after the
        // common commit, so each sees 3 rows; there are still three calls, not one merged call.
        std::vector<int> const expected = deferred ? std::vector<int>{3, 3, 3} : std::vector<int>{1, 2, 3};
        EXPECT_EQ(seen, expected) << (deferred ? "deferred" : "direct");
        EXPECT_EQ(seen_by_listener, expected) << (deferred ? "deferred" : "direct");
    }
}

// Committing a unique transaction built on an upgrade transaction must not run the after-commit
// function yet; it runs when the upgrade transaction ends.
TEST(DbaCommitSafety, UpgradeTransactionDefersTheWorkOfItsUniqueOne) {
    db_test::temp_dir dir;
    std::string const file = dir.file("t.db");
    dba::db_sqlite db(file, false);
    {
        dba::unique_transaction t(db);
        t.read_handle().exec("CREATE TABLE t(x)");
        t.commit();
    }
    std::vector<int> seen;
    {
        dba::upgrade_transaction u(db);
        {
            dba::unique_transaction t(u);
            t.read_handle().exec("INSERT INTO t VALUES(1)");
            db.call_after_commit([&] { seen.push_back(independent_count(file)); });
            t.commit();
        }
        // The inner transaction has committed here, but u is still open.
        EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(seen, std::vector<int>{1});
}

// A write-through cache of the one value of table c, corrected by the rollback listener.
struct value_cache {
    // Empty means unknown, so a reader would have to ask the database.
    std::optional<int> value;
};

// Reads the table itself and not the cache, so the two can be compared.
int stored_value(dba::db_sqlite const& db) {
    dba::shared_transaction t(db);
    auto s = t.read_handle().prepare("SELECT v FROM c");
    sqlite::step(s);
    return sqlite::column_int(s, 0);
}

void write_value(dba::db_sqlite db, dba::unique_transaction& t, int v) {
    t.read_handle().exec("UPDATE c SET v = " + std::to_string(v));
    // The change was made with plain SQL, so the table is reported by hand, under the very name
    // the rollback listener looks for.
    db.table_modified("main.c");
    auto slot = db.get_data_ptr<value_cache>();
    // The cache is changed before the commit, so a rollback leaves it wrong until a listener
    // corrects it.
    slot->value = v;
}

// The outer transaction writes 1, the nested one writes 2 and rolls back. The table is then back
// at 1 while the cache still holds 2, and the listener has to put that right although the outer
// transaction commits.
TEST(DbaCommitSafety, CacheHoldsNoValueOfARolledBackSavepoint) {
    dba::db_sqlite db;
    db.open(typeid(dba::db_sqlite::transaction_mutex<value_cache>));
    {
        dba::unique_transaction t(db);
        t.read_handle().exec("CREATE TABLE c(v); INSERT INTO c VALUES(1)");
        db.get_data_ptr<value_cache>().reset(new value_cache);
        t.commit();
    }
    std::vector<std::string> calls;
    db.add_rollback_listener([&](dba::db_sqlite const& d, std::set<std::string> const& tables) {
        calls.push_back("rollback");
        // Forgets the value instead of restoring it, since the listener does not know what the
        // table now holds.
        if (tables.count("main.c")) dba::db_sqlite(d).get_data_ptr<value_cache>()->value.reset();
        return true;
    });
    db.add_commit_listener([&](dba::db_sqlite const&, std::set<std::string> const&) {
        calls.push_back("commit");
        return true;
    });
    {
        dba::unique_transaction outer(db);
        write_value(db, outer, 1);
        {
            dba::unique_transaction inner(db);
            write_value(db, inner, 2);
            inner.rollback();
        }
        EXPECT_TRUE(calls.empty()) << "a nested rollback calls no listener";
        outer.commit();
    }
    // The nested rollback is reported once the outer transaction ends, and before the commit, so
    // commit listeners already find the corrected cache.
    EXPECT_EQ(calls, (std::vector<std::string>{"rollback", "commit"}));
    EXPECT_EQ(stored_value(db), 1);
    dba::shared_transaction t(db);
    auto cached = db.get_data_ptr<value_cache>();
    // Empty and 1 are both right; 2 would be the rolled-back value. The message reads the value
    // only when the check fails, and then there is one.
    EXPECT_TRUE(!cached->value || *cached->value == 1) << "cache holds " << *cached->value;
}

// Three functions are queued in one transaction: one throws a standard exception, one throws an
// int, and the last must still run.
TEST(DbaCommitSafety, EndFunctionsThatThrowDoNotStopTheOthers) {
    dba::db_sqlite db;
    db.open(typeid(dba::db_sqlite::transaction_mutex<value_cache>));
    db_test::captured_log log;
    std::vector<int> ran;
    {
        // The functions run when this transaction ends, so the results are checked after the
        // block.
        dba::shared_transaction t(db);
        db.call_transaction_safe(
            [](dba::db_sqlite const&) { throw std::runtime_error("end function broke"); });
        db.call_transaction_safe([](dba::db_sqlite const&) { throw 42; });
        db.call_transaction_safe([&](dba::db_sqlite const&) { ran.push_back(1); });
    }
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_EQ(log.sink->lines_with("WARNING: DB[temp]: exception from callback: end function broke").size(),
              1u);
    // An int carries no message, so the log gets a fixed text instead.
    EXPECT_EQ(log.sink->lines_with("exception from callback: unknown exception").size(), 1u);
}

} // namespace

// A statement that fails halfway undoes only its own changes, also after changing far more pages than
// a small statement journal holds; the transaction's earlier statements stay and commit.
TEST(DbaCommitSafety, FailedLargeStatementUndoesOnlyItself) {
    db_test::temp_dir dir;
    std::string const file = dir.file("t.db");
    dba::db_sqlite db(file, false);
    {
        dba::unique_transaction t(db);
        // Fills 2000 rows of 1000 zero bytes each. The trigger fires for id 2000 only, so an
        // update of the whole table fails at that row, after the others have changed. ABORT undoes
        // the failing statement but keeps the transaction open, which ROLLBACK would not.
        t.read_handle().exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                             " INSERT INTO t SELECT i, zeroblob(1000) FROM n;"
                             "CREATE TRIGGER t_last AFTER UPDATE ON t WHEN NEW.id = 2000"
                             " BEGIN SELECT RAISE(ABORT, 'last row refused'); END;");
        t.commit();
    }
    {
        dba::unique_transaction t(db);
        t.read_handle().exec("UPDATE t SET v = x'01' WHERE id <= 10");
        // About 2 MB of pages that existed before the statement change before its last row fails.
        EXPECT_ANY_THROW(t.read_handle().exec("UPDATE t SET v = x'02'"));
        // Shows that the transaction still accepts work after the failure; row 11 does not fire
        // the trigger.
        t.read_handle().exec("UPDATE t SET v = x'03' WHERE id = 11");
        t.commit();
    }
    sqlite::db d = sqlite::open(file, sqlite::open_readonly, "");
    // Grouping by content shows which update each row kept.
    sqlite::stmt s = sqlite::prepare(d, "SELECT hex(v), count(*) FROM t GROUP BY hex(v) ORDER BY 1");
    std::vector<std::pair<std::string, int>> groups;
    while (sqlite::step(s)) {
        std::string hex;
        // The untouched blobs give 2000 zero digits, cut to "0000" to keep the expected list
        // short.
        sqlite::column_text(hex, s, 0);
        groups.emplace_back(hex.substr(0, 4), sqlite::column_int(s, 1));
    }
    // Of 2000 rows, 10 keep the first update and 1 has the third, which leaves 1989 untouched. A
    // group "02" would be a remnant of the failed statement.
    std::vector<std::pair<std::string, int>> const expected{{"0000", 1989}, {"01", 10}, {"03", 1}};
    EXPECT_EQ(groups, expected);
}
