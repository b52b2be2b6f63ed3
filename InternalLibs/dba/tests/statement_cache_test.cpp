// Bound values and kept statements: statements of one shape share one prepared statement whatever
// their values, awkward values survive every statement kind unchanged, and a kept statement follows a
// schema change made by another program.

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>

#include "connection.hpp"
#include "dba/column.hpp"
#include "dba/query.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"
#include "test_support.hpp"

namespace statement_cache_test {
namespace {

struct things : dba::table {
    explicit things(dba::db_sqlite const& db) : dba::table("main.things", db) {}
    dba::column<long long, dba::not_null> id{this, "id"};
    dba::column<int> n{this, "n"};
    dba::column<std::string> s{this, "s"};
    dba::column<boost::filesystem::path> p{this, "p"};
    dba::column<stdx::binary> b{this, "b"};
    std::vector<column_base*> primaryKey() override { return {&id}; }
};

struct file_db {
    // The order of these members matters, as each one is initialised from the one before it.
    db_test::temp_dir dir;
    std::string file = dir.file("t.db");
    dba::db_sqlite db{file, false};
    file_db() {
        dba::unique_transaction t(db);
        things(db).createTable();
        t.commit();
    }
    // The counters come back by value, so a result kept in a variable is a snapshot that later
    // statements do not change.
    dba::detail::statement_cache::counters stats() const { return db.state->statement_cache.stats(); }
    void insert(long long id, int n) {
        // Each call opens and commits its own transaction, so the row is in the file when the call
        // returns.
        dba::unique_transaction t(db);
        things r(db);
        r.id.set(id);
        r.n.set(n);
        r.insert();
        t.commit();
    }
};

TEST(DbaStatementCache, OneStatementPerShape) {
    file_db f;
    // With ids 1 to 200 and n = id % 10, each n from 0 to 9 occurs 20 times; n = 3 matches 3, 13
    // and so on up to 193.
    for (long long i = 1; i <= 200; ++i)
        f.insert(i, static_cast<int>(i % 10));
    things t(f.db);
    // Has to run before the first snapshot. Otherwise statements that belong to starting a read
    // would be counted with the query, and the difference would not be exactly 1.
    EXPECT_EQ(dba::count(t), 200) << "prepares the read transaction's statements";

    auto const before = f.stats();
    EXPECT_EQ(t.queryWhere(t.n == 3), 20u);
    auto const first = f.stats();
    EXPECT_EQ(first.prepared, before.prepared + 1) << "the first query of a shape prepares";
    EXPECT_EQ(t.queryWhere(t.n == 4), 20u);
    auto const second = f.stats();
    EXPECT_EQ(second.prepared, first.prepared) << "the same shape with another value prepares nothing";
    EXPECT_GT(second.reused, first.reused);

    struct list_case {
        char const* what;
        std::vector<long long> a, b; // two lists that share one statement
    };
    std::vector<long long> hundred, thousand;
    for (long long i = 1; i <= 100; ++i)
        hundred.push_back(i);
    for (long long i = 1; i <= 1000; ++i)
        thousand.push_back(i);
    list_case const cases[] = {
        {"three and four values: one bucket", {1, 2, 3}, {5, 6, 7, 8}},
        {"long lists: one JSON parameter", hundred, thousand},
    };
    for (auto const& c : cases) {
        // Only 200 rows exist, so the list of 1000 ids still finds 200. The notIn counts are 200 -
        // 4 = 196 for the short lists and 0 for the long ones; they run after the comparison of
        // prepared, so a statement they prepare does not disturb it.
        std::size_t const expected_a = std::min<std::size_t>(c.a.size(), 200);
        EXPECT_EQ(t.queryWhere(t.id.in(c.a)), expected_a) << c.what;
        auto const after_a = f.stats();
        EXPECT_EQ(t.queryWhere(t.id.in(c.b)), std::min<std::size_t>(c.b.size(), 200)) << c.what;
        EXPECT_EQ(f.stats().prepared, after_a.prepared) << c.what;
        EXPECT_EQ(dba::count(t, t.id.notIn(c.b)),
                  200 - static_cast<int>(std::min<std::size_t>(c.b.size(), 200)))
            << c.what;
    }

    // Writes of one shape share theirs too.
    dba::unique_transaction w(f.db);
    // The snapshot after the first update sets the base. The second update adds nothing and the
    // first delete adds one statement, hence the difference of 1; the second delete adds none.
    // Rows 3 and 4 are then gone, and row 5 keeps n = 5.
    t.n.set(11);
    t.updateWhere(t.id == 1);
    auto const updated = f.stats();
    t.n.set(12);
    t.updateWhere(t.id == 2);
    t.deleteWhere(t.id == 3);
    auto const deleted = f.stats();
    t.deleteWhere(t.id == 4);
    EXPECT_EQ(f.stats().prepared, deleted.prepared);
    EXPECT_EQ(deleted.prepared, updated.prepared + 1) << "the second update reused the first one's";
    w.commit();
    EXPECT_EQ(db_test::cli(f.file, "SELECT group_concat(id || ':' || n) FROM things WHERE id <= 5"),
              "1:11,2:12,5:5");
}

// Awkward values through inserts, conditions of queries, counts, subqueries, updates and deletes,
// checked against what SQLite itself stored.
TEST(DbaStatementCache, ValuesRoundTripThroughEveryStatementKind) {
    file_db f;
    std::string const quoted = "it's a \"name\"'); DROP TABLE things; --";
    // The length is passed because a string built from the literal alone would end at the NUL.
    std::string const with_nul("a\0b", 3);
    std::string const megabyte(1 << 20, 'x');
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    stdx::binary const blob(bytes);

    {
        dba::unique_transaction t(f.db);
        things r(f.db);
        r.id.set(1);
        r.s.set(quoted);
        r.p.set(boost::filesystem::path(with_nul));
        r.b.set(blob);
        r.insert();
        // Only id and s are set again. The checks below expect p and b to match a single row, so
        // insert must not carry their earlier values into row 2.
        r.id.set(2);
        r.s.set(megabyte);
        r.insert();
        t.commit();
    }
    // SQLite's length of a text stops at the first NUL and would give 1 for p; as a BLOB all 3
    // bytes are counted.
    EXPECT_EQ(
        db_test::cli(f.file, "SELECT length(s), length(CAST(p AS BLOB)), length(b) FROM things WHERE id = 1"),
        std::to_string(quoted.size()) + "|3|256");

    things t(f.db);
    struct condition_case {
        char const* what;
        dba::sql_boolean condition;
        long long id;
    };
    condition_case const cases[] = {
        {"a quote", t.s == quoted, 1},
        {"a NUL byte", t.p == boost::filesystem::path(with_nul), 1},
        {"a blob", t.b == blob, 1},
        {"1 MB of text", t.s == megabyte, 2},
        {"a list of them", t.s.in(std::vector<std::string>{quoted, "other"}), 1},
        {"a pattern", t.s.like("it's a \"%"), 1},
    };
    for (auto const& c : cases) {
        // An ASSERT, since reading the id below makes sense only when a row was loaded. Each
        // condition then also runs in a count and inside a subquery, where its values have to be
        // bound as well.
        ASSERT_EQ(t.queryWhere(c.condition), 1u) << c.what;
        EXPECT_EQ(t.id.get(), c.id) << c.what;
        EXPECT_EQ(dba::count(t, c.condition), 1) << c.what;
        things outer(f.db);
        EXPECT_EQ(outer.queryWhere(outer.id.in(dba::subquery(dba::select(t.id), c.condition))), 1u) << c.what;
    }
    ASSERT_EQ(t.queryWhere(t.id == 1), 1u);
    EXPECT_EQ(t.s.get(), quoted);
    EXPECT_EQ(t.p.get().native(), with_nul);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(t.b.get().data()), t.b.get().size()), bytes);

    {
        dba::unique_transaction w(f.db);
        things u(f.db);
        // Row 1 now starts with the same megabyte but is longer, so the delete by equality hits
        // row 2 alone.
        u.s.set(megabyte + quoted);
        EXPECT_EQ(u.updateWhere(u.p == boost::filesystem::path(with_nul)), 1u);
        EXPECT_EQ(u.deleteWhere(u.s == megabyte), 1u);
        w.commit();
    }
    // Without a WHERE clause a single output line also proves that row 2 is gone. Position 1048577
    // is the first character after the 1048576 of the megabyte, so the rest must be the quoted
    // text.
    EXPECT_EQ(db_test::cli(f.file, "SELECT id, length(s), substr(s, 1048577) FROM things"),
              "1|" + std::to_string(megabyte.size() + quoted.size()) + "|" + quoted);

    // Short values may stay bound to a kept statement until its next use; long ones go with its reset.
    for (sqlite::stmt const& s : f.db.state->statement_cache.kept_statements()) {
        // The expanded text contains the bound values, so a megabyte still bound would exceed the
        // limit of 64 KB by far. SQLite allocates this text, which is why it is copied and
        // released before the check.
        char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(s.ptr.get()));
        ASSERT_NE(expanded, nullptr);
        std::string const text(expanded);
        sqlite3_free(expanded);
        EXPECT_LT(text.size(), 64u * 1024) << text.substr(0, 200);
    }
}

long long reprepares(dba::detail::statement_cache const& cache) {
    long long n = 0;
    // The last argument 0 reads SQLite's counter without resetting it, so two calls can be
    // compared. The sum covers only statements kept at that moment.
    for (sqlite::stmt const& s : cache.kept_statements())
        n += sqlite3_stmt_status(static_cast<sqlite3_stmt*>(s.ptr.get()), SQLITE_STMTSTATUS_REPREPARE, 0);
    return n;
}

TEST(DbaStatementCache, KeptStatementFollowsASchemaChangeByAnotherProgram) {
    file_db f;
    f.insert(1, 5);
    f.insert(2, 6);
    things t(f.db);
    ASSERT_EQ(t.queryWhere(t.n == 5), 1u);
    auto const before = f.stats();
    long long const reprepared_before = reprepares(f.db.state->statement_cache);

    // The CLI is a separate process with its own connection. It changes the schema and moves row 1
    // from n = 5 to 6, so together with row 2 the next query must find 2 rows.
    db_test::cli(f.file,
                 "ALTER TABLE things ADD COLUMN extra INTEGER; UPDATE things SET n = 6 WHERE id = 1;");
    ASSERT_EQ(t.queryWhere(t.n == 6), 2u) << "the kept statement sees the other program's rows";
    auto const after = f.stats();
    // The two counters differ in meaning: the cache prepared nothing new, while SQLite renewed the
    // same statement internally after noticing the changed schema.
    EXPECT_EQ(after.prepared, before.prepared) << "the statement was kept";
    EXPECT_GT(reprepares(f.db.state->statement_cache), reprepared_before)
        << "SQLite prepared the kept statement again for the new schema";

    // A change that the shape cannot follow fails once, with SQLite's error, and is not retried.
    db_test::cli(f.file, "ALTER TABLE things DROP COLUMN n;");
    try {
        // The statement's text still names n, so preparing it again cannot succeed and SQLite's
        // own message has to reach the caller.
        t.queryWhere(t.n == 6);
        ADD_FAILURE() << "the query of a dropped column succeeded";
    } catch (sqlite::exception const& e) {
        EXPECT_NE(std::string(e.what()).find("no such column"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace statement_cache_test
