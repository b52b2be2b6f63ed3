/*
 * Checks the C++ wrapper around SQLite: error translation, column and binding conversions,
 * quoting, version comparison, handle lifetimes and connection locking. Tests that need no file
 * use a private in-memory database from memory_db, while the others work in a temporary directory,
 * so no test relies on another's data. Table-driven tests describe a case as data and run it in a
 * loop; for failures, catch_of turns the thrown class into a string that the table can name. Some
 * results are cross-checked against SQLite's own formatter or the command-line shell.
 */
#include "sqlite/db.hpp"

#include <functional>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/numeric/conversion/cast.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "test_support.hpp"

namespace {

// A ":memory:" database belongs to its connection, so every call starts from an empty one.
sqlite::db memory_db() {
    return sqlite::open(":memory:", sqlite::open_readwrite | sqlite::open_create, "");
}

// What a call threw: the exception's class and its message.
struct outcome {
    std::string type;
    std::string message;
};

// The narrower classes are caught before sqlite::exception, because the first matching handler
// wins and a base class would hide them. An exception of some other type passes through and fails
// the test.
outcome catch_of(std::function<void()> const& f) {
    try {
        f();
    } catch (sqlite::busy_error const& e) {
        return {"busy_error", e.what()};
    } catch (sqlite::locked_error const& e) {
        return {"locked_error", e.what()};
    } catch (sqlite::ioerr_error const& e) {
        return {"ioerr_error", e.what()};
    } catch (sqlite::notfound_error const& e) {
        return {"notfound_error", e.what()};
    } catch (sqlite::exception const& e) {
        return {"exception", e.what()};
    } catch (boost::numeric::bad_numeric_cast const& e) {
        return {"bad_numeric_cast", e.what()};
    }
    return {"none", ""};
}

struct throw_case {
    char const* what;
    std::function<void()> call;
    char const* type;
    char const* message; // the whole message, or its beginning when it ends in "*"
};

TEST(SqliteWrapper, FailuresBecomeTheExceptionOfTheirCode) {
    db_test::temp_dir dir;
    std::string const missing = dir.file("missing.db");
    sqlite::db d = memory_db();
    // The NULL and the -1 are the rows that the column conversion cases below select.
    sqlite::exec(d, "CREATE TABLE t(a); INSERT INTO t VALUES(NULL); INSERT INTO t VALUES(-1);");

    // The low eight bits of a result code hold the primary code, which decides the class. 1034 is
    // 4 * 256 + 10 and 5386 is 21 * 256 + 10, both SQLITE_IOERR; the second has no name of its own
    // here and falls back to the primary one. 261 is 256 + 5, SQLITE_BUSY. 200 is below 256 and
    // matches no known primary code.
    throw_case const cases[] = {
        {"missing file opened read-only", [&] { sqlite::open(missing, sqlite::open_readonly, ""); },
         "exception", "SQLITE_CANTOPEN unable to open database file"},
        {"empty text", [&] { sqlite::prepare(d, ""); }, "exception", "SQLITE_OK*"},
        {"only a comment", [&] { sqlite::prepare(d, "-- note"); }, "exception", "SQLITE_OK*"},
        {"syntax error", [&] { sqlite::prepare(d, "SELEC 1"); }, "exception",
         "SQLITE_ERROR near \"SELEC\": syntax error"},
        {"fsync", [] { sqlite::throw_error(1034, "x"); }, "ioerr_error", "SQLITE_IOERR_FSYNC x"},
        {"unlisted extended code", [] { sqlite::throw_error(5386, nullptr); }, "ioerr_error", "SQLITE_IOERR"},
        {"busy recovery", [] { sqlite::throw_error(261, nullptr); }, "busy_error", "SQLITE_BUSY_RECOVERY"},
        {"locked", [] { sqlite::throw_error(6, "t"); }, "locked_error", "SQLITE_LOCKED t"},
        {"not found", [] { sqlite::throw_error(12, nullptr); }, "notfound_error", "SQLITE_NOTFOUND"},
        {"constraint", [] { sqlite::throw_error(19, "constraint failed"); }, "exception",
         "SQLITE_CONSTRAINT constraint failed"},
        {"unknown primary code", [] { sqlite::throw_error(200, nullptr); }, "exception", "SQLITE_UNKNOWN"},
        {"done", [] { sqlite::throw_error(101, nullptr); }, "exception", "SQLITE_DONE"},
        {"empty handle", [] { sqlite::exec(sqlite::db(), "SELECT 1"); }, "exception", "SQLITE_MISUSE"},
        {"text of NULL",
         [&] {
             // Reading NULL as text is an error, whereas the next test reads NULL as an empty blob
             // and as the integer 0.
             auto s = sqlite::prepare(d, "SELECT a FROM t WHERE a IS NULL");
             sqlite::step(s);
             std::string out;
             sqlite::column_text(out, s, 0);
         },
         "exception", "SQLITE_NOMEM"},
        {"unsigned of -1",
         [&] {
             auto s = sqlite::prepare(d, "SELECT a FROM t WHERE a = -1");
             sqlite::step(s);
             unsigned int out = 0;
             sqlite::column(out, s, 0);
         },
         "bad_numeric_cast", "*"},
        {"unsigned long of -1",
         [&] {
             // -1 is out of range whether unsigned long has 32 or 64 bits, so the case holds on
             // either kind of platform.
             auto s = sqlite::prepare(d, "SELECT -1");
             sqlite::step(s);
             unsigned long out = 0;
             sqlite::column(out, s, 0);
         },
         "bad_numeric_cast", "*"},
        {"float out of range",
         [&] {
             // 1e300 fits a double but lies far above the largest float, about 3.4e38.
             auto s = sqlite::prepare(d, "SELECT 1e300");
             sqlite::step(s);
             float out = 0;
             sqlite::column(out, s, 0);
         },
         "bad_numeric_cast", "*"},
        {"step on a failing function",
         [&] {
             // Preparing succeeds; the function runs, and fails, when the statement is stepped.
             auto s = sqlite::prepare(d, "SELECT compare_version('1.x', '1.2')");
             sqlite::step(s);
         },
         "exception", "SQLITE_ERROR compare_version*"},
    };
    for (auto const& c : cases) {
        outcome const got = catch_of(c.call);
        EXPECT_EQ(got.type, c.type) << c.what << " (message " << got.message << ")";
        std::string const want = c.message;
        // "SQLITE_OK*" compares the first nine characters. A lone "*" compares empty strings, so
        // just the exception's class is checked.
        if (!want.empty() && want.back() == '*')
            EXPECT_EQ(got.message.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << c.what;
        else
            EXPECT_EQ(got.message, want) << c.what;
    }
}

TEST(SqliteWrapper, ColumnsOfNullAndValues) {
    sqlite::db d = memory_db();
    // Column 1 is an empty blob, which column_blob cannot tell from the NULL in column 0.
    // 4294967295 is the largest 32-bit unsigned value and too big for an int. 2.5 is exact in
    // binary, so the float can be compared for equality.
    auto s = sqlite::prepare(d, "SELECT NULL, x'', 7, 'abc', x'00ff', 4294967295, 2.5");
    ASSERT_TRUE(sqlite::step(s));
    EXPECT_TRUE(sqlite::column_is_null(s, 0));
    EXPECT_TRUE(sqlite::column_blob(s, 0).empty());
    EXPECT_EQ(sqlite::column_int64(s, 0), 0);
    EXPECT_TRUE(sqlite::column_blob(s, 1).empty());
    int i = 0;
    sqlite::column(i, s, 2);
    EXPECT_EQ(i, 7);
    std::string text;
    sqlite::column_text(text, s, 3);
    EXPECT_EQ(text, "abc");
    stdx::binary b;
    sqlite::column(b, s, 4);
    // The length is given because the first byte is NUL, where a plain C string would end.
    EXPECT_EQ(b.str(), std::string("\0\xff", 2));
    unsigned int u = 0;
    sqlite::column(u, s, 5);
    EXPECT_EQ(u, 4294967295u);
    float f = 0;
    sqlite::column(f, s, 6);
    EXPECT_EQ(f, 2.5f);
    // Without an AS clause, SQLite names the column after the expression's text, quotes included.
    EXPECT_EQ(sqlite::column_name(s, 3), "'abc'");
    EXPECT_FALSE(sqlite::step(s));
}

TEST(SqliteWrapper, BindingsRoundTrip) {
    sqlite::db d = memory_db();
    sqlite::exec(d, "CREATE TABLE t(a, b, c, d, e)");
    auto ins = sqlite::prepare(d, "INSERT INTO t VALUES(?, ?, ?, ?, ?)");
    // Parameters count from 1, while result columns count from 0.
    sqlite::bind_int(ins, 1, -3);
    // 2 to the power 40 needs more than 32 bits, so a narrowing step on the way in or out would
    // show.
    sqlite::bind_int64(ins, 2, 1ll << 40);
    sqlite::bind_text(ins, 3, std::string("a\0b", 3));
    sqlite::bind_blob(ins, 4, stdx::binary(std::string("xyz")));
    sqlite::bind_null(ins, 5);
    EXPECT_FALSE(sqlite::step(ins));
    EXPECT_EQ(sqlite::changes(d), 1);
    EXPECT_EQ(sqlite::last_insert_rowid(d), 1);
    // A stepped statement has to be reset before it can be bound again. Reset keeps the old
    // values, so clear_bindings is what turns them into NULL.
    EXPECT_FALSE(sqlite::reset(ins, false));
    sqlite::clear_bindings(ins);
    // Parameters 2 and 5 are left unbound, so the second row stores NULL in b and e.
    sqlite::bind_text(ins, 3, "c-string");
    sqlite::bind_double(ins, 1, 0.5);
    sqlite::bind_blob(ins, 4, "pq", 2);
    sqlite::step(ins);

    // The cast makes length count bytes: the text a, NUL, b gives 3, where length of the text
    // itself would stop at the NUL and give 1.
    auto q = sqlite::prepare(
        d, "SELECT typeof(a), a, b, length(CAST(c AS BLOB)), d, e IS NULL FROM t ORDER BY rowid");
    ASSERT_TRUE(sqlite::step(q));
    EXPECT_EQ(sqlite::column_int(q, 1), -3);
    EXPECT_EQ(sqlite::column_int64(q, 2), 1ll << 40);
    EXPECT_EQ(sqlite::column_int(q, 3), 3);
    EXPECT_EQ(sqlite::column_blob(q, 4).str(), "xyz");
    EXPECT_EQ(sqlite::column_int(q, 5), 1);
    ASSERT_TRUE(sqlite::step(q));
    std::string type;
    sqlite::column_text(type, q, 0);
    EXPECT_EQ(type, "real");
    EXPECT_EQ(sqlite::column_double(q, 1), 0.5);
    EXPECT_EQ(sqlite::column_blob(q, 4).str(), "pq");
    EXPECT_EQ(sqlite::column_count(q), 6);
}

TEST(SqliteWrapper, QuoteDoublesInnerQuotes) {
    EXPECT_EQ(sqlite::quote("it's"), "'it''s'");
    EXPECT_EQ(sqlite::quote(""), "''");
    // The CLI reads the quoted text back unchanged.
    EXPECT_EQ(db_test::cli(":memory:", "SELECT " + sqlite::quote("a'b''c") + ";"), "a'b''c");
    // The same text as SQLite's own "'%q'" formatter, which ends at the first NUL character.
    for (std::string const& text : {std::string("plain"), std::string("'"), std::string("''x'"),
                                   std::string("caf\xc3\xa9 'q'"), std::string("a\0b'", 4)}) {
        // For the last text c_str() ends after the a, so the expected result is 'a' in quotes.
        char* expected = sqlite3_mprintf("'%q'", text.c_str());
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(sqlite::quote(text), expected) << text;
        sqlite3_free(expected);
    }
}

TEST(SqliteWrapper, CompareVersion) {
    struct version_case {
        char const* a;
        char const* b;
        char const* result;
    };
    // Parts compare as numbers, so 2.10 is above 2.9. When one version runs out of parts, the
    // longer one is greater, even by a zero: 1.0 is above 1. A dash separates like a dot.
    // Comparison stops at the first difference, so '3' against '1.x' never reaches the x.
    version_case const cases[] = {
        {"'2.10'", "'2.9'", "1"},
        {"'1.0'", "'1'", "1"},
        {"'1'", "'1.0'", "-1"},
        {"'1-2'", "'1.2'", "0"},
        {"NULL", "'1'", "NULL"},
        {"'1'", "NULL", "NULL"},
        {"'1.2.3'", "'1.2.3'", "0"},
        {"'1.2'", "'1.2.1'", "-1"},
        {"1.5", "'1.5'", "0"},
        {"'3'", "'1.x'", "1"},
        {"'4294967295'", "'4294967294'", "1"},
    };
    sqlite::db d = memory_db();
    for (auto const& c : cases) {
        // SQL quote() turns the result into text, so NULL and the integers can be compared with
        // the table in the same way.
        auto s = sqlite::prepare(d, std::string("SELECT quote(compare_version(") + c.a + ", " + c.b + "))");
        ASSERT_TRUE(sqlite::step(s));
        std::string got;
        sqlite::column_text(got, s, 0);
        EXPECT_EQ(got, c.result) << c.a << " vs " << c.b;
    }
    // Here the first parts are equal or themselves malformed, so the bad part is reached.
    // 4294967296 is one more than the largest 32-bit value, which the table above accepts.
    char const* const errors[] = {"'1.x', '1.2'", "'1..2', '1.0.2'", "'4294967296', '1'", "' 1', '1'"};
    for (auto const* args : errors) {
        auto s = sqlite::prepare(d, std::string("SELECT compare_version(") + args + ")");
        EXPECT_THROW(sqlite::step(s), sqlite::exception) << args;
    }
}

TEST(SqliteWrapper, HandlesReleasedInAnyOrderFinalizeBeforeTheConnectionCloses) {
    db_test::temp_dir dir;
    db_test::captured_log log;
    std::string const source_file = dir.file("source.db");
    sqlite::db source = sqlite::open(source_file, sqlite::open_readwrite | sqlite::open_create, "");
    // 2000 rows of 100 random bytes are at least 200,000 bytes, about 49 pages of 4096, so the
    // one-page backup step below cannot finish the copy.
    sqlite::exec(source, "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 2000) INSERT INTO t SELECT randomblob(100) FROM n;");
    sqlite::db dest = sqlite::open(dir.file("dest.db"), sqlite::open_readwrite | sqlite::open_create, "");
    sqlite::stmt s1 = sqlite::prepare(source, "SELECT count(*) FROM t");
    sqlite::stmt s2 = s1;
    sqlite::backup b = sqlite::backup_init(dest, "main", source, "main");
    EXPECT_FALSE(sqlite::backup_step(b, 1));
    EXPECT_GT(sqlite::backup_pagecount(b), 1);
    EXPECT_GT(sqlite::backup_remaining(b), 0);
    // backup_step returns true once the last page has been copied.
    while (!sqlite::backup_step(b, 10)) {
    }
    EXPECT_EQ(sqlite::backup_remaining(b), 0);
    // The connections go first; the statement copies and the backup keep them open.
    sqlite::detail::reset(source);
    sqlite::detail::reset(dest);
    // The second copy keeps the backup alive when the first is released.
    sqlite::backup b2 = b;
    sqlite::detail::reset(b);
    ASSERT_TRUE(sqlite::step(s2));
    EXPECT_EQ(sqlite::column_int(s2, 0), 2000);
    sqlite::detail::reset(s2);
    sqlite::detail::reset(b2);
    sqlite::detail::reset(s1);
    // Checked after the last handles are gone, since the backup is finished when its final copy is
    // released.
    EXPECT_TRUE(log.sink->lines_with("sqlite3_backup_finish error").empty());
    EXPECT_EQ(db_test::cli(dir.file("dest.db"), "SELECT count(*) FROM t;"), "2000");
}

TEST(SqliteWrapper, LastErrnoAndFileControl) {
    db_test::temp_dir dir;
    sqlite::db d = sqlite::open(dir.file("a.db"), sqlite::open_readwrite | sqlite::open_create, "");
    EXPECT_EQ(sqlite::last_errno(d, "main"), 0);
    EXPECT_THROW(sqlite::file_control(d, "main", 4321, nullptr), sqlite::notfound_error);
    // The check above already fails if nothing is thrown; this repeat looks at the message and
    // catches by the base class.
    try {
        sqlite::file_control(d, "main", 4321, nullptr);
    } catch (sqlite::exception const& e) {
        EXPECT_STREQ(e.what(), "SQLITE_NOTFOUND file_control error");
    }
    unsigned char bytes[32] = {};
    sqlite::randomness(sizeof bytes, bytes);
    int nonzero = 0;
    for (unsigned char b : bytes)
        nonzero += b != 0;
    // All 32 bytes being zero by chance has a probability of 2 to the power -256.
    EXPECT_GT(nonzero, 0);
}

} // namespace

// The hold covers the connection's own calls on the holding thread and keeps other threads out until
// it ends.
TEST(SqliteWrapper, ConnectionLockHoldsTheConnectionsMutex) {
    sqlite::db d = memory_db();
    sqlite::exec(d, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
    sqlite::stmt s = sqlite::prepare(d, "SELECT x FROM t ORDER BY x");
    ::sqlite3_mutex* const mutex = sqlite3_db_mutex(sqlite::detail::sqlite3(d));
    // SQLite gives a connection no mutex in its other threading modes, and the test would have
    // nothing to try.
    ASSERT_NE(mutex, nullptr) << "the library runs in serialized mode";
    // The connection's mutex is recursive, so a try on the holding thread would succeed and prove
    // nothing. The join comes before taken is read, so the two threads do not race on it.
    auto const free_for_another_thread = [&] {
        bool taken = false;
        std::thread other([&] {
            if (sqlite3_mutex_try(mutex) == SQLITE_OK) {
                taken = true;
                sqlite3_mutex_leave(mutex);
            }
        });
        other.join();
        return taken;
    };
    {
        // Locking through a statement holds the mutex of the connection it belongs to, the same
        // one that the lock on d takes below.
        sqlite::connection_lock held(s);
        std::vector<int> rows;
        while (sqlite::step(s))
            rows.push_back(sqlite::column_int(s, 0));
        EXPECT_EQ(rows, (std::vector<int>{1, 2})) << "calls on the holding thread go through";
        EXPECT_FALSE(free_for_another_thread());
        {
            sqlite::connection_lock again(d);
            EXPECT_EQ(sqlite::exec(d, "INSERT INTO t VALUES (3);"), 1) << "a second hold nests";
        }
        EXPECT_FALSE(free_for_another_thread()) << "the outer hold still stands";
    }
    EXPECT_TRUE(free_for_another_thread());
}
