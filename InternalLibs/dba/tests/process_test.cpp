// The layer beside another process on the same file: Debian's python3 with its sqlite3 module, and a
// writer killed in the middle of its work.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "dba/transaction.hpp"
#include "test_support.hpp"

namespace {

std::string const python = "/usr/bin/python3";

// A python process that holds "BEGIN IMMEDIATE" on the file: it prints "locked" once it holds it, then
// waits for a line on its input (or, with a delay, that many seconds) and commits.
std::string holder_script(std::string const& file, char const* release) {
    return "import sqlite3, sys, time\n"
           "c = sqlite3.connect(" +
           sqlite::quote(file) +
           ", isolation_level=None)\n"
           "c.execute('BEGIN IMMEDIATE')\n"
           "c.execute('INSERT INTO t VALUES(100)')\n"
           "print('locked', flush=True)\n" +
           release +
           "c.execute('COMMIT')\n"
           "print('committed', flush=True)\n";
}

struct file_db {
    db_test::temp_dir dir;
    std::string file = dir.file("t.db");
    dba::db_sqlite db{file, false};
    file_db() {
        dba::unique_transaction t(db);
        t.read_handle().exec("CREATE TABLE t(x)");
        t.commit();
    }
    void insert(int x) {
        dba::unique_transaction t(db);
        t.read_handle().exec("INSERT INTO t VALUES(" + std::to_string(x) + ")");
        t.commit();
    }
    std::string python_count() {
        auto r = db_test::run({python, "-c",
                               "import sqlite3\n"
                               "c = sqlite3.connect(" +
                                   sqlite::quote(file) +
                                   ", timeout=0)\n"
                                   "try:\n"
                                   "    print(c.execute('SELECT count(*) FROM t').fetchone()[0])\n"
                                   "except sqlite3.OperationalError as e:\n"
                                   "    print(e)\n"});
        while (!r.out.empty() && r.out.back() == '\n')
            r.out.pop_back();
        return r.out;
    }
};

TEST(DbaProcess, UniqueTransactionFailsAtOnceWhileAnotherProcessWrites) {
    file_db f;
    db_test::captured_log log;
    db_test::child_process holder({python, "-c", holder_script(f.file, "sys.stdin.readline()\n")});
    ASSERT_EQ(holder.read_line(), "locked");
    try {
        dba::unique_transaction t(f.db);
        ADD_FAILURE() << "a unique transaction began beside another writer";
    } catch (sqlite::busy_error const& e) {
        EXPECT_STREQ(e.what(), "SQLITE_BUSY database is locked");
    }
    EXPECT_EQ(
        log.sink->lines_with("ERROR: DB[t.db]: begin transaction failed: SQLITE_BUSY database is locked")
            .size(),
        1u);
    holder.write_line("go");
    EXPECT_EQ(holder.read_line(), "committed");
    EXPECT_EQ(holder.wait(), 0);
    // The lock was stepped back: the next unique transaction and a reader on another thread work.
    f.insert(1);
    EXPECT_EQ(f.python_count(), "2");
}

TEST(DbaProcess, BusyTimeoutWaitsForTheOtherWriter) {
    file_db f;
    f.db.set_busy_timeout(1000);
    db_test::child_process holder({python, "-c", holder_script(f.file, "time.sleep(0.2)\n")});
    ASSERT_EQ(holder.read_line(), "locked");
    f.insert(1);
    EXPECT_EQ(holder.read_line(), "committed");
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(f.python_count(), "2");
}

TEST(DbaProcess, DeferredCommitIsInvisibleUntilCommitted) {
    file_db f;
    dba::deferred_commit batch(f.db);
    for (int i = 0; i < 3; ++i)
        f.insert(i);
    EXPECT_EQ(f.python_count(), "0");
    batch.commit();
    EXPECT_EQ(f.python_count(), "3");
}

TEST(DbaProcess, ExclusiveLockingModeKeepsOtherReadersOut) {
    file_db f;
    f.db.set_exclusive(true);
    f.insert(1);
    EXPECT_EQ(f.python_count(), "database is locked");
}

// A writer killed in the middle of a transaction whose pages already reached the file leaves a hot
// journal; the next opening rolls it back. A connection in exclusive locking mode keeps the exclusive lock
// that the rollback takes, so attaching that file to its second, read-only handle would wait for a lock
// it holds itself.
TEST(DbaProcess, ExclusiveConnectionOpensFilesThatAKilledWriterLeftHot) {
    for (char const* hot : {"main.db", "side.db"}) {
        SCOPED_TRACE(hot);
        db_test::temp_dir dir;
        std::string const main_file = dir.file("main.db");
        std::string const side_file = dir.file("side.db");
        for (auto const& file : {main_file, side_file})
            db_test::cli(file, "CREATE TABLE t(x); INSERT INTO t VALUES('kept');");
        std::string const file = dir.file(hot);
        db_test::child_process writer(
            {python, "-c",
             "import sqlite3, sys\n"
             "c = sqlite3.connect(" +
                 sqlite::quote(file) +
                 ", isolation_level=None)\n"
                 "c.execute('PRAGMA cache_size = 2')\n"
                 "c.execute('BEGIN')\n"
                 "c.execute('DELETE FROM t')\n"
                 "c.executemany('INSERT INTO t VALUES(randomblob(4000))', [()] * 200)\n"
                 "print('dirty', flush=True)\n"
                 "sys.stdin.readline()\n"});
        ASSERT_EQ(writer.read_line(), "dirty");
        writer.kill_now();
        ASSERT_TRUE(boost::filesystem::exists(file + "-journal")) << "the killed writer left no journal";

        dba::db_sqlite db(main_file, false);
        db.set_exclusive(true);
        db.set_busy_timeout(1000);
        ASSERT_NO_THROW(db.attach_database(side_file, "side"));
        dba::shared_transaction r(db);
        for (char const* table : {"main.t", "side.t"}) {
            auto s = r.read_handle().prepare(std::string("SELECT group_concat(x) FROM ") + table);
            ASSERT_TRUE(sqlite::step(s));
            std::string text;
            sqlite::column_text(text, s, 0);
            EXPECT_EQ(text, "kept") << table;
        }
    }
}

// Writes 100-row unique transactions, alone and three to a deferred commit, and reports the row count
// after each commit on the pipe. Runs in a forked child until it is killed.
[[noreturn]] void interrupted_writer(std::string const& file, int report) {
    try {
        dba::db_sqlite db(file, false);
        int rows = 0;
        auto write_step = [&] {
            dba::unique_transaction t(db);
            for (int i = 0; i < 100; ++i)
                t.read_handle().exec("INSERT INTO t VALUES(randomblob(64))");
            t.commit();
        };
        for (int round = 0;; ++round) {
            if (round % 2 == 0) {
                write_step();
                rows += 100;
            } else {
                dba::deferred_commit batch(db);
                for (int k = 0; k < 3; ++k)
                    write_step();
                batch.commit();
                rows += 300;
            }
            std::string const line = std::to_string(rows) + "\n";
            if (::write(report, line.data(), line.size()) < 0) _exit(2);
        }
    } catch (...) {
        _exit(3);
    }
}

TEST(DbaProcess, KilledWriterLeavesOnlyWholeTransactions) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 3; ++attempt) {
        file_db f;
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        pid_t const pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipe_fds[0]);
            interrupted_writer(f.file, pipe_fds[1]);
        }
        close(pipe_fds[1]);
        FILE* reports = fdopen(pipe_fds[0], "r");
        int const wanted = 2 + static_cast<int>(random() % 6);
        int last = 0;
        char line[64];
        for (int i = 0; i < wanted && std::fgets(line, sizeof line, reports); ++i)
            last = std::atoi(line);
        // Some more work at a random point of the next step.
        std::atomic<unsigned> spin{static_cast<unsigned>(random() % 2000000)};
        while (spin.fetch_sub(1) > 1) {
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        while (std::fgets(line, sizeof line, reports))
            last = std::atoi(line);
        std::fclose(reports);
        EXPECT_EQ(db_test::cli(f.file, "PRAGMA integrity_check;"), "ok");
        int const count = std::stoi(db_test::cli(f.file, "SELECT count(*) FROM t;"));
        // The step after the last report is 100 rows after an even round, 300 after an odd one.
        bool const whole = count == last || count == last + 100 || count == last + 300;
        EXPECT_TRUE(whole) << "rows " << count << " after the reported " << last;
    }
}

} // namespace
