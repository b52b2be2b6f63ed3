// Databases whose main file lives in an application file system, and COMMITs that fail there.

#include <cstdio>
#include <optional>

#include <gtest/gtest.h>

#include "connection.hpp"
#include "dba/transaction.hpp"
#include "memory_fs.hpp"
#include "test_support.hpp"

namespace {

// Runs a database whose main file lives in a memory file system through ordinary commits, failing
// reads and failing syncs. vfs_db opens "lib.db" on that file system and keeps hold of the store
// behind the name, so a test can switch on a failure there while it works through the connection.
// Failures are switched on after the fixture has committed its table. What the store holds is
// judged from outside: to_file writes its bytes to a real file, which the command line tool then
// opens. observer turns listener calls into strings, so that a whole sequence of notices can be
// compared at once.
struct vfs_owner;

std::string pragma(sqlite::db const& d, std::string const& sql) {
    auto s = sqlite::prepare(d, sql);
    sqlite::step(s);
    std::string out;
    sqlite::column_text(out, s, 0);
    return out;
}

// The file system's bytes written to a real file, for the CLI.
std::string to_file(db_test::temp_dir const& dir, db_test::memory_store& store, std::string const& name) {
    auto bytes = store.copy();
    std::string const path = dir.file(name);
    // Binary mode, because newline translation would change the database bytes.
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

// db is declared last and so destroyed first, while the file system and the store still exist.
struct vfs_db {
    boost::shared_ptr<db_test::memory_fs> fs = boost::make_shared<db_test::memory_fs>();
    std::shared_ptr<db_test::memory_store> store = fs->store("lib.db");
    dba::db_sqlite db;

    vfs_db() {
        // vfs_owner is never defined; as a template argument it only has to name a distinct mutex
        // type.
        db.open("lib.db", fs, typeid(dba::db_sqlite::transaction_mutex<vfs_owner>));
        dba::unique_transaction t(db);
        t.read_handle().exec("CREATE TABLE t(x)");
        t.commit();
    }
    // Both ends are included, and all rows share one transaction: add_rows(1, 3) is three inserts
    // but one commit.
    void add_rows(int from, int to) {
        dba::unique_transaction t(db);
        for (int i = from; i <= to; ++i)
            t.read_handle().exec("INSERT INTO t VALUES(" + std::to_string(i) + ")");
        // The rows go in as plain SQL, so the modified table is named by hand for the listeners.
        db.table_modified("main.t");
        t.commit();
    }
};

TEST(DbaVfsOpen, ApplicationFileHoldsAValidDatabase) {
    db_test::temp_dir dir;
    vfs_db v;
    EXPECT_FALSE(v.db.is_new());
    // Counted from here because creating the table in the fixture was already a commit.
    int const before = v.store->before_commit_calls;
    v.add_rows(1, 3);
    v.add_rows(4, 4);
    EXPECT_EQ(v.store->before_commit_calls - before, 2) << "once per commit";
    EXPECT_EQ(pragma(v.db.state->write_db, "PRAGMA journal_mode;"), "memory");
    EXPECT_EQ(pragma(v.db.state->write_db, "PRAGMA cache_size;"), "256");
    {
        dba::shared_transaction t(v.db);
        auto s = t.read_handle().prepare("SELECT count(*) FROM t");
        sqlite::step(s);
        EXPECT_EQ(sqlite::column_int(s, 0), 4) << "the read-only handle reads the same file";
    }
    std::string const file = to_file(dir, *v.store, "copy.db");
    EXPECT_EQ(db_test::cli(file, "PRAGMA integrity_check;"), "ok");
    std::string const dump = db_test::cli(file, ".dump");
    // One row from each of the two commits.
    for (char const* row : {"INSERT INTO t VALUES(1);", "INSERT INTO t VALUES(4);"})
        EXPECT_NE(dump.find(row), std::string::npos) << dump;
}

TEST(DbaVfsOpen, IoErrorsAreLoggedWithTheSystemError) {
    vfs_db v;
    db_test::captured_log log;
    // Set only now, since the fixture had to read and commit without failures.
    v.store->fail_read = true;
    dba::shared_transaction t(v.db);
    // The read-only handle has not read the schema yet: preparing reads it and fails.
    EXPECT_THROW(t.read_handle().prepare("SELECT x FROM t"), sqlite::ioerr_error);
    EXPECT_EQ(log.sink->lines_with("ERROR: vfs_file::xRead: read failed on purpose").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("ERROR: DB[lib.db]: SQLITE_IOERR_READ").size(), 1u);
    // The failure comes from a flag and not from a system call, and the code logged is 0.
    EXPECT_EQ(log.sink->lines_with("ERROR: DB[lib.db]: OS ERROR CODE: 0").size(), 1u);
    // Cleared while t is still open, so that ending it and closing the database happen with
    // working reads.
    v.store->fail_read = false;
}

// Listens to everything a commit can trigger.
struct observer {
    std::vector<std::string> events;
    void watch(dba::db_sqlite const& db) {
        // The listener holds this, so the observer must stay at its address while transactions
        // end.
        db.add_commit_listener([this](dba::db_sqlite const&, std::set<std::string> const& t) {
            events.push_back("commit listener " + std::to_string(t.size()));
            return true;
        });
        db.add_rollback_listener([this](dba::db_sqlite const&, std::set<std::string> const& t) {
            std::string names;
            for (auto const& n : t)
                names += " " + n;
            // The set is sorted, so the text does not depend on the order in which the tables were
            // modified.
            events.push_back("rollback listener" + names);
            return true;
        });
    }
};

// Where the failing COMMIT surfaces: in the transaction's own commit, in the batch's commit call,
// or when the batch is destroyed.
enum class commit_path { direct, deferred_commit_call, deferred_destructor };

TEST(DbaVfsOpen, FailedCommitNotifiesOnlyTheRollbackListeners) {
    for (commit_path path :
         {commit_path::direct, commit_path::deferred_commit_call, commit_path::deferred_destructor}) {
        db_test::temp_dir dir;
        db_test::captured_log log;
        vfs_db v;
        v.add_rows(1, 2);
        observer o;
        o.watch(v.db);
        v.store->fail_sync = true;
        bool threw = false;
        {
            std::optional<dba::deferred_commit> batch;
            if (path != commit_path::direct) batch.emplace(v.db);
            for (int round = 0; round < 2; ++round) {
                dba::unique_transaction t(v.db);
                t.read_handle().exec("INSERT INTO t VALUES(" + std::to_string(10 + round) + ")");
                // Both rounds insert into t; the second reports main.u, a name without a table
                // here, to show that the batch merges the names of its transactions into one
                // notice.
                v.db.table_modified(round == 0 ? "main.t" : "main.u");
                // Must not run in any of the paths: the expected list has no "after commit" entry.
                v.db.call_after_commit([&o] { o.events.push_back("after commit"); });
                try {
                    t.commit();
                } catch (sqlite::ioerr_error const& e) {
                    threw = true;
                    // The name of the error code is 18 characters long; the text after it is not
                    // compared.
                    EXPECT_EQ(std::string(e.what()).substr(0, 18), "SQLITE_IOERR_FSYNC") << e.what();
                }
                if (path == commit_path::direct) break;
            }
            // Without this call the batch commits when the enclosing block ends, and the failure
            // then shows only in the log.
            if (path == commit_path::deferred_commit_call) {
                EXPECT_THROW(batch->commit(), sqlite::ioerr_error);
                threw = true;
            }
        }
        int const p = static_cast<int>(path);
        if (path == commit_path::deferred_destructor)
            EXPECT_EQ(log.sink->lines_with("ERROR: DB[lib.db]: COMMIT: SQLITE_IOERR_FSYNC").size(), 1u) << p;
        else
            EXPECT_TRUE(threw) << p;
        std::vector<std::string> const expected = {
            path == commit_path::direct ? "rollback listener main.t" : "rollback listener main.t main.u"};
        EXPECT_EQ(o.events, expected) << p;
        v.store->fail_sync = false;
        std::string const file = to_file(dir, *v.store, "after.db");
        EXPECT_EQ(db_test::cli(file, "PRAGMA integrity_check;"), "ok") << p;
        // Rows 10 and 11 are gone with the failed commit; the two committed before it remain.
        EXPECT_EQ(db_test::cli(file, "SELECT group_concat(x) FROM t;"), "1,2") << p;
        // The connection goes on working.
        v.add_rows(3, 3);
        // A count of 1 also shows that names from the failed batch were not carried into this
        // commit.
        EXPECT_EQ(o.events.back(), "commit listener 1") << p;
    }
}

} // namespace
