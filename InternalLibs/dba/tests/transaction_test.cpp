/*
 * Runs transactions against database files and checks nesting, misuse messages, callbacks, snoops
 * and locking between threads. Transactions are scoped objects, so braces and declaration order in
 * the tests decide when each level ends. Outcomes are judged from outside as well: a separate
 * command-line process reads the rows, and a captured log shows the statements and lock requests.
 * The threaded tests use latches and log polling to bring every thread to a known point before
 * letting the next step happen.
 */
#include "dba/transaction.hpp"

#include <algorithm>
#include <latch>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "connection.hpp"
#include "dba/detail/transaction_internal.hpp"
#include "dba/table.hpp"
#include "test_support.hpp"

namespace transaction_test_cases {

namespace {

// A file database with one table t(x).
struct fixture_db {
    // The order of these members matters: file is built from dir and db from file. Destruction
    // runs the other way, so the database object goes before its directory.
    db_test::temp_dir dir;
    std::string file = dir.file("t.db");
    dba::db_sqlite db{file, false};

    fixture_db() {
        dba::unique_transaction t(db);
        // In a unique transaction read_handle() is the writing connection, as a later test checks,
        // so it can run CREATE and INSERT.
        t.read_handle().exec("CREATE TABLE t(x)");
        t.commit();
    }
    void insert(dba::detail::transaction const& t, int x) const {
        t.read_handle().exec("INSERT INTO t VALUES(" + std::to_string(x) + ")");
    }
    // The rows as another process sees them.
    std::string cli_rows() const {
        // The inner SELECT fixes the order before the values are joined. An empty table gives
        // NULL, which arrives here as an empty string, so "" means no rows.
        return db_test::cli(file, "SELECT group_concat(x, ',') FROM (SELECT x FROM t ORDER BY x);");
    }
};

// Turns the outcome of f into text that can be compared. Only a dba::logic_error gives its bare
// message; another standard exception gets the prefix "other: ", so the right words in the wrong
// type still fail.
std::string message_of(std::function<void()> const& f) {
    try {
        f();
    } catch (dba::logic_error const& e) {
        return e.what();
    } catch (std::exception const& e) {
        return std::string("other: ") + e.what();
    }
    return "no exception";
}

TEST(DbaTransaction, NestedLevelsCommitOrRollBack) {
    // Level k inserts k, then opens level k + 1; the levels end innermost first. A row survives when its
    // level and every enclosing one committed.
    for (bool deferred : {false, true}) {
        for (int mask = 0; mask < 8; ++mask) {
            // Bit k - 1 of the mask says whether level k commits. Mask 5 commits levels 1 and 3
            // and rolls back level 2: row 3 is lost with level 2, and only "1" is expected.
            bool const commits[3] = {(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
            fixture_db f;
            // Created after the fixture, so the statements of its setup are not in the counts
            // below.
            db_test::captured_log log;
            {
                // Declared before t1 and therefore destroyed after it: the batch ends at the
                // closing brace, once all three levels are done. The optional lets the same code
                // run with and without a batch.
                std::optional<dba::deferred_commit> batch;
                if (deferred) batch.emplace(f.db);
                dba::unique_transaction t1(f.db);
                f.insert(t1, 1);
                {
                    dba::unique_transaction t2(f.db);
                    f.insert(t2, 2);
                    {
                        dba::unique_transaction t3(f.db);
                        f.insert(t3, 3);
                        commits[2] ? t3.commit() : t3.rollback();
                    }
                    commits[1] ? t2.commit() : t2.rollback();
                }
                commits[0] ? t1.commit() : t1.rollback();
                if (deferred) {
                    EXPECT_EQ(f.cli_rows(), "") << "deferred rows are not visible before the batch commits";
                }
            }
            // A row survives when its level and every enclosing one committed: the levels inside one
            // that rolled back were only savepoints of it.
            std::string want;
            for (int level = 1; level <= 3; ++level) {
                bool all = true;
                for (int k = 1; k <= level; ++k)
                    all = all && commits[k - 1];
                if (all) want += (want.empty() ? "" : ",") + std::to_string(level);
            }
            EXPECT_EQ(f.cli_rows(), want) << "mask " << mask << (deferred ? " deferred" : "");
            EXPECT_EQ(db_test::cli(f.file, "PRAGMA integrity_check;"), "ok");
            // The fixture's setup used tr_1 on this connection, so the three levels take tr_2,
            // tr_3 and tr_4, whether or not they commit.
            EXPECT_EQ(log.sink->lines_with("DB[t.db]: SAVEPOINT tr_2").size(), 1u);
            EXPECT_EQ(log.sink->lines_with("DB[t.db]: SAVEPOINT tr_4").size(), 1u);
            // Only levels 2 and 3 open inside another transaction, hence two lines.
            EXPECT_EQ(log.sink->lines_with("INFO: DB[t.db]: begin nested transaction").size(), 2u);
            // One SQLite transaction for the whole case, whatever happened inside it.
            EXPECT_LE(log.sink->lines_with("DEBUG: \t\tDB[t.db]: COMMIT").size(), 1u);
        }
    }
}

TEST(DbaTransaction, FreshConnectionNumbersSavepointsFromOne) {
    fixture_db f; // its own setup used tr_1
    db_test::captured_log log;
    dba::db_sqlite fresh(f.dir.file("fresh.db"), false);
    {
        dba::unique_transaction a(fresh);
        dba::unique_transaction b(fresh);
        dba::unique_transaction c(fresh);
        c.commit();
        b.commit();
        a.commit();
    }
    // No longer nested, yet it takes tr_4: the numbering runs on for the connection and does not
    // restart with a new outermost transaction.
    dba::unique_transaction d(fresh);
    for (char const* name : {"SAVEPOINT tr_1", "SAVEPOINT tr_2", "SAVEPOINT tr_3", "SAVEPOINT tr_4"})
        EXPECT_EQ(log.sink->lines_with(std::string("DB[fresh.db]: ") + name).size(), 1u) << name;
    EXPECT_EQ(d.read_handle().db.ptr, fresh.state->write_db.ptr);
}

TEST(DbaTransaction, MisuseIsRefusedWithItsMessage) {
    fixture_db f;
    struct misuse_case {
        char const* what;
        std::function<void()> call;
        char const* message;
    };
    dba::table const* no_table = nullptr;
    (void)no_table;
    struct plain_table : dba::table {
        using dba::table::table;
        std::vector<column_base*> primaryKey() override { return {}; }
    };
    plain_table albums("main.albums", f.db);
    // Each call builds its own transactions, and the exception destroys them while unwinding,
    // innermost first. The cases can therefore share one database, as long as none leaves anything
    // open.
    misuse_case const cases[] = {
        {"outer commit under a live inner one",
         [&] {
             dba::unique_transaction outer(f.db);
             dba::unique_transaction inner(f.db);
             outer.commit();
         },
         "commit called on transaction not at top of stack"},
        {"outer rollback under a live inner one",
         [&] {
             dba::unique_transaction outer(f.db);
             dba::unique_transaction inner(f.db);
             outer.rollback();
         },
         "rollback called on transaction not at top of stack"},
        {"second commit",
         [&] {
             dba::unique_transaction t(f.db);
             t.commit();
             t.commit();
         },
         "commit called on completed transaction"},
        {"rollback after commit",
         [&] {
             dba::unique_transaction t(f.db);
             t.commit();
             t.rollback();
         },
         "rollback called on completed transaction"},
        {"unique inside shared",
         [&] {
             dba::shared_transaction s(f.db);
             dba::unique_transaction t(f.db);
         },
         "non-shared transaction nested within shared transaction"},
        {"upgrade inside shared",
         [&] {
             dba::shared_transaction s(f.db);
             dba::upgrade_transaction t(f.db);
         },
         "non-shared transaction nested within shared transaction"},
        {"unique inside shared inside unique",
         [&] {
             dba::unique_transaction outer(f.db);
             dba::shared_transaction s(f.db);
             // The shared level in between decides: the unique transaction further out does not
             // make this one acceptable.
             dba::unique_transaction t(f.db);
         },
         "non-shared transaction nested within shared transaction"},
        {"table modified after commit",
         [&] {
             dba::unique_transaction t(f.db);
             t.commit();
             t.table_modified(albums);
         },
         "transaction complete"},
        {"after-commit outside a transaction", [&] { f.db.call_after_commit([] {}); },
         "must be in unique transaction"},
        {"after-commit in a shared transaction",
         [&] {
             dba::shared_transaction s(f.db);
             f.db.call_after_commit([] {});
         },
         "must be in unique transaction"},
        {"pre-commit hook in an upgrade transaction",
         [&] {
             dba::upgrade_transaction u(f.db);
             f.db.call_before_commit([](dba::db_sqlite const&) {});
         },
         "must be in unique transaction"},
        {"write handle outside a unique transaction", [&] { f.db.current_write_handle(); },
         "must be in unique transaction"},
        {"unique under a forbidding snoop",
         [&] {
             // Must come before the transaction, because the check happens while that is being
             // constructed.
             dba::snoop s(true, false);
             dba::unique_transaction t(f.db);
         },
         "unique transaction forbidden by snoop"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(message_of(c.call), c.message) << c.what;
    // None of them left a lock or a transaction behind.
    EXPECT_FALSE(f.db.current_transaction());
    // An ordinary unique transaction must still get through after all the refusals, which it could
    // not if a case had kept the lock.
    dba::unique_transaction t(f.db);
    EXPECT_TRUE(f.db.in_unique_transaction());
    t.commit();
    EXPECT_FALSE(f.db.in_unique_transaction());
}

TEST(DbaTransaction, HooksAndListenersRunInOrder) {
    fixture_db f;
    db_test::captured_log log;
    std::vector<std::string> events;
    // The return value decides whether a listener stays: this one returns true and runs in every
    // round, while "once" returns false and is gone after the first.
    f.db.add_commit_listener([&](dba::db_sqlite const&, std::set<std::string> const& tables) {
        events.push_back("old listener " + std::to_string(tables.size()));
        return true;
    });
    f.db.add_commit_listener([&](dba::db_sqlite const&, std::set<std::string> const&) {
        events.push_back("once");
        return false;
    });
    f.db.add_commit_listener([&](dba::db_sqlite const&, std::set<std::string> const&) -> bool {
        events.push_back("thrower");
        // An int is not a std::exception, so this checks that any thrown type is caught. The
        // thrower does not stop the listeners after it, and it is not called again in the second
        // round.
        throw 7;
    });
    for (int round = 0; round < 2; ++round) {
        dba::unique_transaction outer(f.db);
        // Hooks are queued for the outermost commit and run in the order they were added, so the
        // inner commit triggers none of them.
        f.db.call_before_commit([&](dba::db_sqlite const&) { events.push_back("hook outer"); });
        f.db.call_after_commit([&] { events.push_back("after 1"); });
        // The failure is logged and "after 2", queued later, still runs.
        f.db.call_after_commit([&] { throw std::runtime_error("broken callback"); });
        {
            dba::unique_transaction inner(f.db);
            f.db.table_modified("main.t");
            f.db.call_before_commit([&](dba::db_sqlite const&) { events.push_back("hook inner"); });
            f.db.call_after_commit([&] { events.push_back("after 2"); });
            inner.commit();
        }
        events.push_back("inner committed");
        outer.commit();
    }
    // The first eight entries are round one, the other six round two. Commit listeners run newest
    // first, so the thrower precedes "once" and the old listener comes last. The 1 is the size of
    // the table set, which holds main.t.
    std::vector<std::string> const expected = {
        "inner committed", "hook outer", "hook inner",     "after 1",         "after 2",
        "thrower",         "once",       "old listener 1", "inner committed", "hook outer",
        "hook inner",      "after 1",    "after 2",        "old listener 1"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(log.sink->lines_with("WARNING: DB[t.db]: exception from callback: broken callback").size(), 2u);
    // Two lines come from the broken callback, one per round, and one from the thrower, which ran
    // only in round one.
    EXPECT_EQ(log.sink->lines_with("exception from callback: ").size(), 3u);

    // A commit that modifies nothing still reaches the listeners, with an empty set.
    events.clear();
    dba::unique_transaction t(f.db);
    t.commit();
    EXPECT_EQ(events, std::vector<std::string>{"old listener 0"});
}

TEST(DbaTransaction, RollbackListenersSeeOutermostRollbacksOnly) {
    fixture_db f;
    std::vector<std::string> events;
    f.db.add_rollback_listener([&](dba::db_sqlite const& db, std::set<std::string> const& tables) {
        events.push_back("rollback " + std::to_string(tables.size()));
        // The flag is set while rollback listeners run, so other code can tell that it is called
        // from one.
        EXPECT_TRUE(db.state->in_rollback_listeners);
        return true;
    });
    {
        dba::unique_transaction outer(f.db);
        f.db.table_modified("main.a");
        {
            dba::unique_transaction inner(f.db);
            // The name stays in the set although the inner level rolls back. The listener
            // therefore sees two tables, main.a and main.b, when the outer one ends.
            f.db.table_modified("main.b");
        } // destroyed without commit: only its savepoint goes
        EXPECT_TRUE(events.empty());
        f.insert(outer, 1);
    } // the outer one too
    EXPECT_EQ(events, std::vector<std::string>{"rollback 2"});
    EXPECT_EQ(f.cli_rows(), "");
}

TEST(DbaTransaction, EndFunctionsRunWhenTheEnclosingTransactionsEnd) {
    fixture_db f;
    std::vector<std::string> events;
    // Returns a function that logs `what` when it runs, so the position in events shows when the
    // database chose to call it.
    auto note = [&](char const* what) {
        return [&events, what](dba::db_sqlite const&) { events.push_back(what); };
    };
    // With no transaction open there is nothing to wait for, and the function runs at once.
    f.db.call_transaction_safe(note("outside"));
    {
        dba::upgrade_transaction u(f.db);
        // An upgrade transaction does not delay it either: the entry comes before "commit".
        f.db.call_transaction_safe(note("under upgrade"));
        {
            dba::unique_transaction t(u);
            // Held back until the unique transaction has ended, so it follows "commit" although it
            // was registered first.
            f.db.call_transaction_safe(note("in unique"));
            events.push_back("commit");
            t.commit();
        }
        events.push_back("upgrade ends");
    }
    {
        dba::shared_transaction s(f.db);
        dba::shared_transaction nested(f.db);
        // Waits for the shared transactions to end, so "shared ends" is logged before it.
        f.db.call_transaction_safe(note("in shared"));
        events.push_back("shared ends");
    }
    std::vector<std::string> const expected = {"outside",      "under upgrade", "commit",   "in unique",
                                               "upgrade ends", "shared ends",   "in shared"};
    EXPECT_EQ(events, expected);
}

TEST(DbaTransaction, SnoopsRecordTablesAndGuardUniqueTransactions) {
    fixture_db f;
    {
        dba::snoop s(true, false);
        {
            dba::shared_transaction t(f.db);
            t.add_queried_tables({"main.t"});
        }
        f.db.tables_queried({"main.u"});
        ASSERT_EQ(s.tables().size(), 1u);
        EXPECT_EQ(s.tables().begin()->first, f.db.state);
        // Tables reported through a transaction and directly through the database land in the same
        // set, keyed by the database state.
        EXPECT_EQ(s.tables().begin()->second, (std::set<std::string>{"main.t", "main.u"}));
        EXPECT_NO_THROW(dba::upgrade_transaction{f.db});
        EXPECT_THROW(dba::unique_transaction{f.db}, dba::logic_error);
        // A snoop binds only the thread that created it. If it reached this one, the exception
        // would escape the thread function and end the process.
        std::thread other([&] {
            dba::unique_transaction t(f.db);
            t.commit();
        });
        other.join();
        {
            dba::snoop newer(false, true);
            EXPECT_NO_THROW(dba::unique_transaction{f.db}) << "the newer snoop allows and stops the walk";
            // Only the newest snoop records this, which is why the older one is checked for main.v
            // below.
            f.db.tables_queried({"main.v"});
            EXPECT_EQ(newer.tables().begin()->second, std::set<std::string>{"main.v"});
        }
        EXPECT_EQ(s.tables().begin()->second.count("main.v"), 0u);
        EXPECT_THROW(dba::unique_transaction{f.db}, dba::logic_error);
    }
    EXPECT_NO_THROW(dba::unique_transaction{f.db}) << "a destroyed snoop leaves no trace";
}

// Records events from several threads in order.
struct event_log {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard<std::mutex> g(mutex);
        events.push_back(std::move(e));
    }
    // Gives the position of an event, so that comparing two positions compares their order. A
    // missing event fails the test but not fatally, and the returned size lies beyond every real
    // position.
    std::size_t at(std::string const& e) {
        std::lock_guard<std::mutex> g(mutex);
        auto it = std::find(events.begin(), events.end(), e);
        EXPECT_NE(it, events.end()) << e;
        return static_cast<std::size_t>(it - events.begin());
    }
};

// Polls until the log holds at least `count` matching lines. Lock requests are logged before the
// thread blocks, so this tells that another thread has reached its request, which a latch could
// not show.
void wait_for_lines(db_test::capture_sink const& sink, std::string const& part, std::size_t count) {
    while (sink.lines_with(part).size() < count)
        std::this_thread::yield();
}

TEST(DbaTransaction, UniqueWaitsForReadersAndHoldsLaterReadersBack) {
    fixture_db f;
    db_test::captured_log log;
    event_log events;
    // readers_in opens when both readers hold the shared lock; release_readers keeps them there
    // until the main thread has lined up C and D.
    std::latch readers_in(2), release_readers(1);
    auto reader = [&](std::string name) {
        dba::shared_transaction t(f.db);
        events.add(name + " in");
        readers_in.count_down();
        release_readers.wait();
        // Added while the shared lock is still held, so it is in the log before C can possibly
        // enter.
        events.add(name + " out");
    };
    std::thread a(reader, "A"), b(reader, "B");
    readers_in.wait();
    std::thread c([&] {
        dba::unique_transaction t(f.db);
        events.add("C in");
        f.insert(t, 1);
        events.add("C writes");
        t.commit();
    });
    // C waits for the readers: a new shared request no longer gets the lock.
    while (f.db.state->lock.try_lock_shared()) {
        // The probe got the lock, so C is not waiting yet. It must be given back, or the probe
        // itself would keep C out.
        f.db.state->lock.unlock_shared();
        std::this_thread::yield();
    }
    // Started only after the probe was refused, so D meets a writer that is already waiting.
    std::thread d([&] {
        dba::shared_transaction t(f.db);
        events.add("D in");
    });
    // The three requests are those of A, B and D. Releasing the readers earlier could let D arrive
    // after the contest was over.
    wait_for_lines(*log.sink, "DB[t.db]: lock shared", 3);
    release_readers.count_down();
    for (auto* t : {&a, &b, &c, &d})
        t->join();
    EXPECT_LT(events.at("A out"), events.at("C in"));
    EXPECT_LT(events.at("B out"), events.at("C in"));
    // D waited behind the waiting writer although only readers held the lock. On release the lock goes
    // to whichever waiter wakes first, so D may still come before C.
    EXPECT_LT(events.at("A out"), events.at("D in"));
    EXPECT_LT(events.at("B out"), events.at("D in"));
}

TEST(DbaTransaction, UpgradeRunsBesideReadersAndBecomesUnique) {
    fixture_db f;
    db_test::captured_log log;
    event_log events;
    // The latches force one order: A takes the upgrade lock, B starts reading beside it, and only
    // then does A ask for the unique lock, which it cannot have until B leaves.
    std::latch upgrade_in(1), reader_in(1), release_reader(1);
    std::thread a([&] {
        dba::upgrade_transaction u(f.db);
        events.add("A upgrade");
        upgrade_in.count_down();
        reader_in.wait();
        {
            // Built from u, so the upgrade lock is converted, not requested anew.
            dba::unique_transaction t(u);
            events.add("A unique");
            f.insert(t, 1);
            t.commit();
        }
        // The unique part has ended but u still holds the upgrade lock, so C's entry has to come
        // later.
        events.add("A out");
    });
    upgrade_in.wait();
    std::thread b([&] {
        dba::shared_transaction t(f.db);
        events.add("B in");
        reader_in.count_down();
        release_reader.wait();
        events.add("B out");
    });
    reader_in.wait();
    std::thread c([&] {
        // Two upgrade transactions cannot coexist, so C waits here until A's has ended.
        dba::upgrade_transaction u(f.db);
        events.add("C upgrade");
    });
    // B is released only when A has asked for the unique lock and C for its upgrade, so both are
    // really contending. The second count includes A's own first request.
    wait_for_lines(*log.sink, "DB[t.db]: lock unique (from upgrade)", 1);
    wait_for_lines(*log.sink, "DB[t.db]: lock upgrade", 2);
    release_reader.count_down();
    for (auto* t : {&a, &b, &c})
        t->join();
    EXPECT_LT(events.at("A upgrade"), events.at("B in")) << "the reader ran beside the upgrade holder";
    EXPECT_LT(events.at("B out"), events.at("A unique"));
    EXPECT_LT(events.at("A out"), events.at("C upgrade"));
    EXPECT_EQ(f.cli_rows(), "1");
}

} // namespace

} // namespace transaction_test_cases
