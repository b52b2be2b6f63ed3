// Database maintenance: PRAGMAs, ANALYZE, VACUUM, indexed tables and the paced online backup.

#include <gtest/gtest.h>

#include "applog/assert.hpp"
#include "dba/read_write_handle.hpp"
#include "schema_fixture.hpp"

namespace {

using namespace schema_test;
using std::chrono::microseconds;
using std::chrono::seconds;

// A clock that moves only when the backup sleeps; a backup that sleeps more often than allowed is
// stopped with an exception, so that a fault cannot hang the test.
struct fake_pace {
    // The clock starts at a fixed instant, so each run of a test sees the same times.
    std::chrono::system_clock::time_point now{std::chrono::system_clock::from_time_t(1000000)};
    std::vector<microseconds> sleeps;
    // Tests that expect few sleeps lower this, so that a backup which never finishes fails after a
    // handful of rounds.
    std::size_t limit = 1000;
    std::function<void()> on_sleep;

    // Both functions capture this object by pointer, so it has to outlive the backup that uses
    // them and must not be moved meanwhile.
    dba::db_sqlite::backup_pace pace() {
        return {[this] { return now; },
                [this](microseconds d) {
                    sleeps.push_back(d);
                    // The sleep is recorded before the check, so with a limit of 10 the eleventh
                    // sleep throws.
                    if (sleeps.size() > limit) throw std::runtime_error("backup keeps sleeping");
                    // The hook runs after the sleep is recorded and before the clock moves:
                    // sleeps.size() already counts the current sleep, while now is still the time
                    // at which it began.
                    if (on_sleep) on_sleep();
                    now += d;
                }};
    }
};

// Inserts all rows in one transaction, each with a title of 200 equal letters that starts again at
// 'a' after 26 rows. The bulk matters: 100 rows hold 20000 bytes of titles alone, more than four
// pages of 4096 bytes, so a paced backup has several steps to take.
void fill(registered_schema& s, int rows) {
    dba::unique_transaction t(s.db);
    notes n(s.db, nullptr);
    for (int i = 0; i < rows; ++i) {
        n.title.set(std::string(200, static_cast<char>('a' + i % 26)));
        n.insert(&n.noteid);
    }
    t.commit();
}

TEST(DbaMaintenance, PragmasAnalyzeAndVacuum) {
    registered_schema s;
    fill(s, 50);
    // Capturing starts after the fill, so the counts below cover only the maintenance calls.
    db_test::captured_log log;
    EXPECT_EQ(s.db.get_pragma("page_size"), "4096");
    // A second connection asks for another page size on a file that already has pages of 4096
    // bytes; the request must be logged and dropped, not raise an error.
    dba::db_sqlite(s.file, false).set_page_size(8192);
    EXPECT_EQ(log.sink->lines_with("set page size ignored (existing db)").size(), 1u);
    s.db.set_cache_size(100);
    EXPECT_EQ(s.db.get_pragma("cache_size"), "100");
    s.db.set_case_sensitive_like(true);
    EXPECT_EQ(log.sink->lines_with("PRAGMA case_sensitive_like = yes;").size(), 1u);

    s.db.analyze("notes");
    s.db.analyze("");
    EXPECT_EQ(log.sink->lines_with("ANALYZE (done)").size(), 2u);
    // The statistics are read from outside the connection, which shows that ANALYZE really wrote
    // them to the file.
    EXPECT_NE(s.cli("SELECT count(*) FROM sqlite_stat1 WHERE tbl = 'notes';"), "0");
    // The table name goes into the statement text, so anything but a plain name must be refused
    // before a statement is logged, even a name qualified with its schema.
    for (char const* bad : {"notes; DROP TABLE notes", "main.notes", "notes--"}) {
        EXPECT_THROW(s.db.analyze(bad), dba::logic_error) << bad;
        EXPECT_TRUE(log.sink->lines_with(std::string("ANALYZE ") + bad).empty()) << bad;
    }

    {
        auto handle = s.db.get_write_handle();
        // Clearing here makes the check for VACUUM below cover just the refused call.
        log.sink->clear();
        EXPECT_THROW(s.db.vacuum(), applog::assertion_failure);
        EXPECT_EQ(log.sink->lines_with("ASSERT FAILED").size(), 1u);
        EXPECT_TRUE(log.sink->lines_with("VACUUM").empty()) << "nothing runs while a write handle lives";
    }
    {
        // The block ends the transaction and closes the table object before the vacuum, because
        // SQLite refuses VACUUM inside a transaction.
        dba::unique_transaction t(s.db);
        notes n(s.db, nullptr);
        // Of the 50 notes, those numbered 1 to 10 stay, which gives the count of 10 at the end and
        // leaves the vacuum free pages to remove.
        n.deleteWhere(n.noteid > 10LL);
        t.commit();
    }
    s.db.vacuum();
    EXPECT_EQ(log.sink->lines_with("VACUUM (done)").size(), 1u);
    EXPECT_EQ(s.cli("PRAGMA integrity_check; SELECT count(*) FROM notes;"), "ok\n10");
}

TEST(DbaMaintenance, IndexedTablesOfTwoSchemas) {
    registered_schema s;
    // The schema must be attached before update_schema runs, since the table registered below
    // lives in it.
    s.db.attach_database(s.dir.file("side.db"), "side");
    struct side_table : dba::table {
        explicit side_table(dba::db_sqlite const& db) : dba::table("side.notes", db) {}
        dba::column<long long> id{this, "id"};
        // This column is the reason for an index on side.notes.
        dba::column<int, dba::indexed> n{this, "n"};
        std::vector<column_base*> primaryKey() override { return {&id}; }
    };
    s.db.register_table(boost::make_shared<side_table>(s.db));
    {
        dba::unique_transaction t(s.db);
        s.db.update_schema();
        t.commit();
    }
    // The result holds bare table names without their schema, so main.notes and side.notes fall
    // together into one entry.
    EXPECT_EQ(s.db.indexed_tables(),
              (std::set<std::string>{"books", "items", "locks", "nodes", "notes", "tags"}))
        << "tags has the index of its two-column key; notes is indexed in both schemas";
}

TEST(DbaMaintenance, BackupInOneStep) {
    registered_schema s;
    fill(s, 100);
    db_test::temp_dir out;
    std::string const copy_file = out.file("copy.db");
    fake_pace clock;
    {
        // The block closes the copy before the command line reads its file.
        dba::db_sqlite copy(copy_file, false);
        db_test::captured_log log;
        copy.backup(s.db, 0, clock.pace());
        std::vector<std::string> lines;
        // Cuts each line down to the text between "db backup" and the line end, dropping the log
        // prefix; the second argument of substr is a length, hence the subtraction.
        for (auto const& l : log.sink->lines())
            if (l.find("db backup") != std::string::npos)
                lines.push_back(l.substr(l.find("db backup"), l.find('\n') - l.find("db backup")));
        // The exact list also proves that a rate of 0 copies everything in a single step, without
        // progress lines in between.
        EXPECT_EQ(lines, (std::vector<std::string>{"db backup started", "db backup done"}));
    }
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(db_test::cli(copy_file, "PRAGMA integrity_check;"), "ok");
    // The dumps compare schema and rows as SQL text, so the check does not depend on how the pages
    // are laid out.
    EXPECT_EQ(db_test::cli(copy_file, ".dump"), db_test::cli(s.file, ".dump"));
}

TEST(DbaMaintenance, BackupPacesOnePagePerSecond) {
    registered_schema s;
    fill(s, 100);
    db_test::temp_dir out;
    fake_pace clock;
    dba::db_sqlite copy(out.file("copy.db"), false);
    db_test::captured_log log;
    // The rate of 1 asks for one page per second.
    copy.backup(s.db, 1, clock.pace());
    int const pages = std::stoi(db_test::cli(s.file, "PRAGMA page_count;"));
    auto const steps = log.sink->lines_with("db backup pages: ");
    // The step that copies the last page logs no progress line. A source of 8 pages gives 7 lines,
    // the first of them reading "7 / 8".
    ASSERT_EQ(steps.size(), static_cast<std::size_t>(pages - 1)) << "one page per step";
    EXPECT_NE(
        steps.front().find("db backup pages: " + std::to_string(pages - 1) + " / " + std::to_string(pages)),
        std::string::npos)
        << steps.front();
    ASSERT_EQ(clock.sleeps.size(), steps.size());
    // The fake clock stands still while a step runs, so the step costs no time and the full second
    // is left to sleep.
    for (auto d : clock.sleeps)
        EXPECT_EQ(d, microseconds(seconds(1))) << "one step per second";
}

TEST(DbaMaintenance, BackupWaitsForABusySource) {
    registered_schema s;
    fill(s, 20);
    // With isolation_level=None the module opens no transactions of its own, so the script alone
    // decides when the lock is taken and released. Each readline is a point where the child waits
    // for the test.
    db_test::child_process python({"python3", "-c",
                                   "import sqlite3, sys\n"
                                   "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                   "c.execute('BEGIN EXCLUSIVE')\n"
                                   "print('locked', flush=True)\n"
                                   "sys.stdin.readline()\n"
                                   "c.execute('COMMIT')\n"
                                   "print('released', flush=True)\n"
                                   "sys.stdin.readline()\n",
                                   s.file});
    ASSERT_EQ(python.read_line(), "locked");
    db_test::temp_dir out;
    fake_pace clock;
    clock.limit = 10;
    // The first sleep leaves the lock in place. The second one releases it and waits for
    // "released", so that the third attempt is sure to find the file free.
    clock.on_sleep = [&] {
        if (clock.sleeps.size() == 2) {
            python.write_line("go");
            EXPECT_EQ(python.read_line(), "released");
        }
    };
    dba::db_sqlite copy(out.file("copy.db"), false);
    db_test::captured_log log;
    copy.backup(s.db, 0, clock.pace());
    // Two attempts meet the lock and each is followed by one sleep; the third copies the whole
    // file.
    EXPECT_EQ(log.sink->lines_with("WARNING: db backup exception: SQLITE_BUSY").size(), 2u);
    EXPECT_EQ(log.sink->lines_with("db backup done").size(), 1u);
    EXPECT_EQ(clock.sleeps, (std::vector<microseconds>{seconds(1), seconds(1)}));
    // This answers the script's last readline, without which the child would not exit and wait
    // would hang.
    python.write_line("");
    EXPECT_EQ(python.wait(), 0);
    EXPECT_EQ(db_test::cli(out.file("copy.db"), "SELECT count(*) FROM notes;"), "20");
}

TEST(DbaMaintenance, BackupOfAnExclusiveSourceThatHasWritten) {
    registered_schema s;
    // In exclusive locking mode SQLite keeps its file lock after a write, so a backup reading
    // through another connection would stay busy until the limit of 3 sleeps is passed.
    s.db.set_exclusive(true);
    fill(s, 30);
    db_test::temp_dir out;
    std::string const copy_file = out.file("copy.db");
    fake_pace clock;
    clock.limit = 3;
    {
        dba::db_sqlite copy(copy_file, false);
        copy.backup(s.db, 0, clock.pace());
    }
    EXPECT_TRUE(clock.sleeps.empty()) << "the copy never waits for its own connection's lock";
    // The source must still accept writes after the backup, and its new row must not reach the
    // copy, which stays at 30.
    fill(s, 1);
    EXPECT_EQ(db_test::cli(copy_file, "PRAGMA integrity_check; SELECT count(*) FROM notes;"), "ok\n30");
}

} // namespace
