/*
 * Builds SQL from typed table objects and checks the statement text, the rows that come back and
 * the tables recorded as read. A table object is also the cursor of its query: running a query
 * puts it on the first row, ++ moves it on, and its columns then give that row's values. Joined
 * views inherit from several tables and state their ON condition in the constructor. The tests
 * share a fixture with a small database file and a captured log; from that log the executed
 * statement is taken and run again in python3, as an independent check of the rows. Other tests
 * only render subqueries, without running them.
 */
#include "dba/query.hpp"

#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "dba/transaction.hpp"
#include "test_support.hpp"

namespace query_test_cases {

namespace {

// The order in which the columns are declared is the order of the SELECT list when the whole table
// is queried, and the expected texts and rows below rely on it.
struct albums : dba::table {
    explicit albums(dba::db_sqlite const& db) : dba::table("main.albums", db) {}
    dba::column<long long, dba::not_null> albumid{this, "albumid"};
    dba::column<std::string> name{this, "name"};
    dba::column<long long> parentid{this, "parentid"};
    dba::column<bool> hidden{this, "hidden"};
    std::vector<column_base*> primaryKey() override { return {&albumid}; }
};

// Shares the column name albumid with albums, so a view that joins both has to name the base class
// to reach either one.
struct album_images : dba::table {
    explicit album_images(dba::db_sqlite const& db) : dba::table("main.album_images", db) {}
    dba::column<long long, dba::not_null> albumid{this, "albumid"};
    dba::column<long long, dba::not_null> imageid{this, "imageid"};
    dba::column<int> position{this, "position"};
    std::vector<column_base*> primaryKey() override { return {&albumid, &imageid}; }
};

// Albums with their images; every album has at least one image.
struct albums_with_images : albums, dba::inner_join<album_images> {
    // Both bases are constructed before the body runs, so the condition can refer to columns of
    // either table.
    explicit albums_with_images(dba::db_sqlite const& db) : albums(db), dba::inner_join<album_images>(db) {
        album_images::ON(album_images::albumid == albums::albumid);
    }
};

// Albums with their images where they have any.
struct albums_maybe_images : albums, dba::left_join<album_images> {
    explicit albums_maybe_images(dba::db_sqlite const& db) : albums(db), dba::left_join<album_images>(db) {
        // Album 4 has no images: this view keeps it with NULL image columns, where the inner join
        // drops it.
        album_images::ON(album_images::albumid == albums::albumid);
    }
};

// The order of the members matters: the file name comes from the directory and the connection
// opens that file. Destruction runs the other way, so the connection closes before the directory
// goes.
struct fixture {
    db_test::temp_dir dir;
    std::string file = dir.file("q.db");
    dba::db_sqlite db{file, false};
    db_test::captured_log log;

    fixture() {
        dba::unique_transaction t(db);
        // The rows are chosen for their edge cases: a NULL parent, a name with a quote and a
        // percent sign, a name with letters outside ASCII, an album without images, an image in
        // two albums and an image without a position. The expected results below are worked out
        // from them, so a change here touches most tests.
        t.read_handle().exec(
            "CREATE TABLE albums(albumid INTEGER PRIMARY KEY, name TEXT, parentid INTEGER, hidden "
            "INTEGER);"
            "CREATE TABLE album_images(albumid INTEGER, imageid INTEGER, position INTEGER);"
            "INSERT INTO albums VALUES(1, 'root', NULL, 0), (2, 'it''s 100%', 1, 1),"
            " (3, 'Ölbäume', 1, 0), (4, 'empty', 2, 0);"
            "INSERT INTO album_images VALUES(1, 10, 0), (1, 11, 1), (2, 10, 0), (3, 12, 0),"
            " (3, 13, NULL);");
        t.commit();
        // Drops the lines of the setup, so that tests see only their own statements.
        log.sink->clear();
    }

    // The rows python3's sqlite3 module gives for the statement, one line each, columns joined by "|".
    std::string python_rows(std::string const& sql) const {
        // File and statement travel as arguments of the process and not inside the script text, so
        // quotes in the SQL need no further escaping. NULL is printed as the word that text_of
        // uses, which makes both outputs comparable as strings.
        auto r = db_test::run({"/usr/bin/python3", "-c",
                               "import sqlite3, sys\n"
                               "c = sqlite3.connect(sys.argv[1])\n"
                               "for row in c.execute(sys.argv[2]):\n"
                               "    print('|'.join('NULL' if v is None else str(v) for v in row))\n",
                               file, sql});
        EXPECT_EQ(r.status, 0) << sql;
        return r.out;
    }

    // The statement of the last SELECT or COUNT that a query base logged.
    std::string last_statement() const {
        // Each match overwrites the one before, so the last one stays; without a match the result
        // is empty.
        std::string found;
        for (auto const& line : log.sink->lines()) {
            // The bracket ends the log prefix; skipping two characters, the bracket and the space,
            // leaves text that starts with SELECT.
            auto const at = line.find("] SELECT ");
            if (at != std::string::npos && line.find("INFO") != std::string::npos)
                found = line.substr(at + 2);
        }
        while (!found.empty() && found.back() == '\n')
            found.pop_back();
        return found;
    }
};

// Turns the outcome of a call into a string, so that one comparison checks both the type and the
// message of an exception. Another exception type gets a prefix, and a call that returns gives "no
// exception"; neither can pass for an expected message.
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

template <class V> std::string text_of(V const& v) {
    // NULL has to be tested first, because get throws on it.
    if (v.is_null()) return "NULL";
    std::ostringstream s;
    // A stream prints bool as 0 or 1 by default, which matches the integers python3 reads from the
    // file.
    s << v.get();
    return s.str();
}

TEST(DbaQuery, StatementTexts) {
    fixture f;
    albums a(f.db);
    // The alias is asked from the table object, so the expected texts hold whatever alias it was
    // given.
    std::string const t = a.alias(), p = t + ".";
    std::string const all =
        "SELECT " + p + "albumid, " + p + "name, " + p + "parentid, " + p + "hidden FROM main.albums " + t;
    dba::aggregate<unsigned long, dba::aggregate_count> images(a.albumid);
    a.setSelected(true);
    // The aggregate is built on a column of this table; leaving it unselected keeps it out of the
    // plain SELECT list, which must show just the four columns.
    images.selected = false;
    struct text_case {
        char const* what;
        // The query is built when its case runs. The functions capture the table and the aggregate
        // by reference, so both must outlive the list.
        std::function<dba::sql_query()> build;
        std::string text;
    };
    std::vector<text_case> const cases{
        {"no WHERE for true conditions", [&] { return dba::subquery(a); }, all},
        {"where", [&] { return dba::subquery(a, a.parentid == 1); }, all + " WHERE " + p + "parentid = 1"},
        {"group by a mix", [&] { return dba::subquery(dba::select(a.parentid, a.hidden, images)); },
         "SELECT " + p + "parentid, " + p + "hidden, COUNT(" + p + "albumid) AS " + images.name +
             " FROM main.albums " + t + " GROUP BY " + p + "parentid, " + p + "hidden"},
        {"only aggregates", [&] { return dba::subquery(dba::select(images)); },
         "SELECT COUNT(" + p + "albumid) AS " + images.name + " FROM main.albums " + t},
        {"having",
         [&] { return dba::subquery(dba::select(a.parentid, images), dba::where_clause(), images > 1u); },
         "SELECT " + p + "parentid, COUNT(" + p + "albumid) AS " + images.name + " FROM main.albums " + t +
             " GROUP BY " + p + "parentid HAVING " + images.name + " > 1"},
        {"order",
         [&] {
             // The two true arguments fill the places of the WHERE and HAVING conditions; a
             // condition that is simply true adds no clause.
             return dba::subquery(dba::distinct(a.name), true, true,
                                  dba::order(a.name, dba::order_element(a.albumid, dba::order_nocase_desc)));
         },
         "SELECT DISTINCT " + p + "name FROM main.albums " + t + " ORDER BY " + p + "name, " + p +
             "albumid COLLATE NOCASE DESC"},
        {"limit and offset",
         [&] {
             // The count comes first in the call and the offset second, while SQLite's comma form
             // puts the offset first: limit(10, 20) skips 20 rows and returns at most 10.
             return dba::subquery(dba::select(a.name), true, true, dba::order_list(), dba::limit(10, 20));
         },
         "SELECT " + p + "name FROM main.albums " + t + " LIMIT 20, 10"},
        {"limit only",
         [&] { return dba::subquery(dba::select(a.name), true, true, dba::order_list(), dba::limit(10)); },
         "SELECT " + p + "name FROM main.albums " + t + " LIMIT 0, 10"},
        {"no limit",
         [&] { return dba::subquery(dba::select(a.name), true, true, dba::order_list(), dba::limit(-1, 0)); },
         "SELECT " + p + "name FROM main.albums " + t},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.build().render(nullptr, ""), c.text) << c.what;

    // None of the selected columns is an aggregate, so the HAVING condition is refused when the
    // query is built, before any SQL exists.
    EXPECT_EQ(message_of([&] { dba::subquery(dba::select(a.parentid), true, a.parentid == 1); }),
              "having clause with no aggregates");

    // The standing filter joins the WHERE condition; a false filter makes the whole condition false.
    a.apply_filter(a.hidden);
    // The filter stays with the table object and needs no mention in the query; a bool column used
    // as a condition is written as a comparison with 1.
    EXPECT_EQ(dba::subquery(a, a.parentid == 1).render(nullptr, ""),
              all + " WHERE " + p + "hidden=1 AND " + p + "parentid = 1");
    a.apply_filter(false);
    // The parentid condition disappears altogether, since nothing joined to a false filter by AND
    // could be true.
    EXPECT_EQ(dba::subquery(a, a.parentid == 1).render(nullptr, ""), all + " WHERE 0=1");
    // The filter also governs queries started from the table itself: the condition is true and the
    // table has four rows, yet none are found.
    EXPECT_EQ(a.queryWhere(true), 0u);
}

TEST(DbaQuery, CountTexts) {
    fixture f;
    albums a(f.db);
    std::string const p = a.alias() + ".";
    EXPECT_EQ(dba::count(a), 4);
    // The parents are NULL, 1, 1 and 2. COUNT leaves out NULL and DISTINCT merges the equal ones,
    // which gives 2.
    EXPECT_EQ(dba::count(dba::distinct(a.parentid)), 2);
    EXPECT_EQ(f.last_statement(),
              "SELECT COUNT(DISTINCT " + p + "parentid) FROM main.albums " + a.alias() + ";");
    // Albums 2 and 3 have parent 1.
    EXPECT_EQ(dba::count(dba::select(a.name), a.parentid == 1), 2);
    EXPECT_EQ(f.last_statement(),
              "SELECT COUNT(" + p + "name) FROM main.albums " + a.alias() + " WHERE " + p + "parentid = 1;");
    // The statement has room for one expression inside COUNT, so a second column is refused rather
    // than ignored.
    EXPECT_EQ(message_of([&] { dba::count(dba::select(a.name, a.parentid)); }),
              "cannot count multiple columns");
    dba::aggregate<unsigned long, dba::aggregate_count> n(a.albumid);
    EXPECT_EQ(message_of([&] { dba::count(dba::select(n)); }), "cannot count an aggregate");
    EXPECT_EQ(message_of([&] { dba::const_select_set().base(); }), "select_set empty");
}

TEST(DbaQuery, CursorWalk) {
    fixture f;
    albums a(f.db);
    // The root has no parent and drops out, leaving albums 2, 3 and 4; the explicit order makes
    // the walk predictable.
    ASSERT_EQ(dba::query(a, a.parentid.isNotNull(), dba::order(a.albumid)), 3u);
    EXPECT_EQ(a.current_row(), 0u);
    std::vector<long long> seen;
    while (a.current_row() < a.rows()) {
        seen.push_back(a.albumid.get());
        ++a;
    }
    EXPECT_EQ(seen, (std::vector<long long>{2, 3, 4}));
    // A position equal to the number of rows means past the end. Values can no longer be read
    // there, and one more increment is an error.
    EXPECT_EQ(a.current_row(), 3u);
    EXPECT_FALSE(a.albumid.value().is_available());
    EXPECT_EQ(message_of([&] { a.albumid.get(); }), "value not available");
    // The failed get above reported to the same log, so it is cleared before the next report is
    // examined.
    f.log.sink->clear();
    EXPECT_EQ(message_of([&] { ++a; }), "increment past end of rows");

    // One ERROR message: the base's name and message, then the indented report lines.
    auto const lines = f.log.sink->lines_with("increment past end of rows");
    ASSERT_EQ(lines.size(), 1u);
    // Row numbers count from 0, so 3 of 3 is the place after the last row.
    std::string const want =
        a.base_name() + "increment past end of rows\n  FROM main.albums\n  ROW 3 / 3 [invalid row]";
    EXPECT_NE(lines.front().find(want), std::string::npos) << "got: " << lines.front();

    // A value holder reports with its column's qualified expression.
    ASSERT_EQ(dba::query(a, a.albumid == 1), 1u);
    f.log.sink->clear();
    EXPECT_EQ(message_of([&] { a.parentid.get(); }), "attempt to get NULL value");
    auto const report = f.log.sink->lines_with("attempt to get NULL value");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_NE(
        report.front().find(
            "attempt to get NULL value\n  SELECT main.albums.parentid\n  FROM main.albums\n  ROW 0 / 1\n"),
        std::string::npos)
        << "got: " << report.front();

    ASSERT_EQ(dba::query(a, a.albumid == 99), 0u);
    // Without rows the cursor stands before the first one. The increment after it returns 0 and
    // does not throw, unlike the one past the end of a walked result.
    EXPECT_EQ(a.last(), dba::detail::base::before_first);
    EXPECT_EQ(++a, 0u);
    EXPECT_FALSE(a.albumid.value().is_available());

    // Values set for writing hold the cursor and the next query until they are written.
    f.log.sink->clear();
    {
        // This table object has its own block because the warning counted after it is logged when
        // the object is destroyed with a value still pending.
        albums w(f.db);
        ASSERT_EQ(dba::query(w), 4u);
        // From here on the value is set but not written, so moving on or querying again would lose
        // it; both must be refused.
        w.name.set(std::string("x"));
        EXPECT_EQ(message_of([&] { ++w; }), "no insert or update following the setting of values");
        EXPECT_EQ(message_of([&] { dba::query(w); }), "no insert or update following the setting of values");
        // The refused calls left the cursor on its first row.
        EXPECT_EQ(w.current_row(), 0u);
    }
    EXPECT_EQ(f.log.sink->lines_with("table closed with non-committed values").size(), 1u);
}

TEST(DbaQuery, SetAndMap) {
    fixture f;
    album_images ai(f.db);
    EXPECT_EQ(dba::query_set(ai.albumid), (std::set<long long>{1, 2, 3}));
    // Images 11, 12 and 13 have the positions 1, 0 and NULL; the NULL does not enter the set.
    EXPECT_EQ(dba::query_set(ai.position, ai.imageid > 10), (std::set<int>{0, 1}));
    // Image 10 is in albums 1 and 2; ordered by album, the later row wins.
    auto const m = dba::query_map(ai.imageid, ai.albumid);
    EXPECT_EQ(m, (std::map<long long, long long>{{10, 2}, {11, 1}, {12, 3}, {13, 3}}));
    dba::aggregate<long long, dba::aggregate_max> top(ai.position);
    auto const tops = dba::query_map(ai.albumid, top);
    // Using an aggregate as the value groups the rows by the key column. Album 3 has the positions
    // 0 and NULL, and MAX passes over the NULL, so its result is 0.
    EXPECT_EQ(tops, (std::map<long long, long long>{{1, 1}, {2, 0}, {3, 0}}));
}

TEST(DbaQuery, PythonReadsTheSameRows) {
    // Each statement the layer logged runs again in python3 on the same file and gives the cursor's rows.
    fixture f;
    struct run_case {
        char const* what;
        std::function<std::string()> rows;
    };
    // Walks from the current row to the end and joins the row texts, each with a line end as
    // python3 prints them. The row function takes no argument: it reads the columns of the same
    // object that the loop moves.
    auto walk = [](dba::detail::base& b, std::function<std::string()> const& row) {
        std::string out;
        for (; b.current_row() < b.rows(); ++b)
            out += row() + "\n";
        return out;
    };
    // The cases pair up by position with the expected texts further down, so an insertion in one
    // list needs its partner in the other.
    std::vector<run_case> const cases{
        {"inner join",
         [&] {
             albums_with_images v(f.db);
             // The condition drops image 13, which has no position, and the join drops album 4, so
             // four of the five image rows remain.
             dba::query(v, v.album_images::position.isNotNull(), dba::order(v.albums::albumid, v.imageid));
             return walk(v, [&] {
                 // The columns must follow the SELECT list, first the four of albums and then the
                 // three of album_images, because python3 prints whole rows in that order.
                 return text_of(v.albums::albumid) + "|" + text_of(v.albums::name) + "|" +
                        text_of(v.parentid) + "|" + text_of(v.hidden) + "|" +
                        text_of(v.album_images::albumid) + "|" + text_of(v.imageid) + "|" +
                        text_of(v.position);
             });
         }},
        {"left join with NULL rows",
         [&] {
             albums_maybe_images v(f.db);
             dba::query(dba::select(v.albums::albumid, v.imageid), true,
                        dba::order(v.albums::albumid, v.imageid));
             // The image column is declared not_null, yet for album 4 the left join makes it NULL,
             // and is_null has to report that.
             return walk(v, [&] { return text_of(v.albums::albumid) + "|" + text_of(v.imageid); });
         }},
        {"aggregates",
         [&] {
             album_images ai(f.db);
             dba::aggregate<unsigned long, dba::aggregate_count> n(ai.imageid);
             dba::aggregate<unsigned long, dba::aggregate_sum> sum(ai.imageid);
             dba::aggregate<long long, dba::aggregate_max> top(ai.imageid);
             // The condition on the count stands in the HAVING place. Album 1 has the images 10
             // and 11, hence the row of count 2, sum 21 and maximum 11.
             dba::query(dba::select(ai.albumid, n, sum, top), true, n > 0u, dba::order(ai.albumid),
                        dba::limit());
             return walk(ai, [&] {
                 return text_of(ai.albumid) + "|" + text_of(n) + "|" + text_of(sum) + "|" + text_of(top);
             });
         }},
        {"exists and in with subqueries",
         [&] {
             albums a(f.db);
             album_images ai(f.db);
             album_images other(f.db);
             // The EXISTS part does not refer to the outer album: album 3 has images, so it holds
             // for all rows. The IN part then selects albums 1 and 2, the two that contain image
             // 10.
             dba::query(dba::select(a.albumid, a.name),
                        dba::exists(dba::subquery(dba::select(ai.imageid), ai.albumid == 3)) &&
                            a.albumid.in(dba::subquery(dba::select(other.albumid), other.imageid == 10)),
                        dba::order(a.albumid));
             return walk(a, [&] { return text_of(a.albumid) + "|" + text_of(a.name); });
         }},
        {"literals with quotes, percent signs and other alphabets",
         [&] {
             albums a(f.db);
             std::vector<std::string> const names{"it's 100%", "Ölbäume"};
             // The equality finds album 2, the list finds 2 and 3, and the pattern finds 3. Each
             // row still comes once, and the percent sign in the compared name is plain text,
             // unlike the one in the pattern.
             dba::query(dba::select(a.albumid, a.name),
                        a.name == std::string("it's 100%") || a.name.in(names) || a.name.like("Öl%"),
                        dba::order(a.albumid));
             return walk(a, [&] { return text_of(a.albumid) + "|" + text_of(a.name); });
         }},
    };
    std::string const expected[] = {
        "1|root|NULL|0|1|10|0\n1|root|NULL|0|1|11|1\n2|it's 100%|1|1|2|10|0\n3|Ölbäume|1|0|3|12|0\n",
        "1|10\n1|11\n2|10\n3|12\n3|13\n4|NULL\n",
        "1|2|21|11\n2|1|10|10\n3|2|25|13\n",
        "1|root\n2|it's 100%\n",
        "2|it's 100%\n3|Ölbäume\n",
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The log is cleared for each case, so the statement found after the query ran cannot come
        // from an earlier one.
        f.log.sink->clear();
        std::string const rows = cases[i].rows();
        EXPECT_EQ(rows, expected[i]) << cases[i].what;
        std::string const statement = f.last_statement();
        // Stops here if nothing was logged, since python3 would otherwise be given an empty
        // statement.
        ASSERT_FALSE(statement.empty()) << cases[i].what;
        EXPECT_EQ(f.python_rows(statement), rows) << cases[i].what << ": " << statement;
    }
    f.log.sink->clear();
    albums a(f.db);
    // The pattern contains a quote, which has to be escaped in the literal; just "it's 100%"
    // matches, hence the count of 1.
    int const n = dba::count(dba::select(a.name), a.name.like("%'%"));
    EXPECT_EQ(f.python_rows(f.last_statement()), std::to_string(n) + "\n");
    EXPECT_EQ(n, 1);
}

TEST(DbaQuery, TablesOfDifferentDatabasesDoNotJoin) {
    fixture f;
    // A second connection, separate from the fixture's, to which one half of the join is bound.
    dba::db_sqlite other;
    other.open(typeid(fixture));
    struct mixed : albums, dba::inner_join<album_images> {
        mixed(dba::db_sqlite const& a, dba::db_sqlite const& b)
            : albums(a), dba::inner_join<album_images>(b) {}
    };
    // Constructing the object is enough to fail; no query has to be run.
    EXPECT_EQ(message_of([&] { mixed m(f.db, other); }), "cannot join tables from different databases");
}

TEST(DbaQuery, QueriesRecordTheTablesTheyRead) {
    fixture f;
    albums_with_images v(f.db);
    // The transaction is opened before the query because the tables are recorded in the
    // transaction current at that time.
    dba::shared_transaction t(f.db);
    dba::query(v);
    EXPECT_EQ(t.queried_tables(), (std::set<std::string>{"main.album_images", "main.albums"}));
}

// A query base, and a compiled subquery, given to the transaction or the connection as read without
// running: the tables of the base (joined ones included) or those the subquery reads are recorded in the
// current transaction and its ancestors and reported to the thread's snoop; outside any transaction the
// connection reports them through a transaction of its own.
TEST(DbaQuery, QueriesGivenAsReadRecordTheirTables) {
    fixture f;
    albums a(f.db);
    albums_with_images v(f.db);
    std::set<std::string> const both{"main.album_images", "main.albums"};
    std::set<std::string> const one{"main.albums"};
    // Each function receives the inner transaction. The connection cases ignore it and call the
    // connection, which must find the current transaction by itself.
    struct {
        char const* what;
        std::function<void(dba::detail::transaction const&)> record;
        std::set<std::string> expected;
    } const cases[] = {
        {"transaction, one table", [&](auto const& t) { t.add_queried_tables(a); }, one},
        {"transaction, joined tables", [&](auto const& t) { t.add_queried_tables(v); }, both},
        {"connection, one table", [&](auto const&) { f.db.tables_queried(a); }, one},
        {"connection, joined tables", [&](auto const&) { f.db.tables_queried(v); }, both},
        {"connection, subquery",
         [&](auto const&) { f.db.tables_queried(dba::subquery(dba::select(v.album_images::position))); },
         both},
    };
    for (auto const& c : cases) {
        // A new snoop for each case starts without tables; it is created before the transactions
        // and read after both have ended.
        dba::snoop s(false, true);
        {
            dba::shared_transaction outer(f.db);
            dba::shared_transaction inner(f.db);
            c.record(inner);
            EXPECT_EQ(inner.queried_tables(), c.expected) << c.what;
            // The names were given to the inner transaction alone, so finding them here shows that
            // they are passed up to its parent.
            EXPECT_EQ(outer.queried_tables(), c.expected) << c.what;
        }
        // One entry is expected, as a single connection took part; its value is the set of table
        // names.
        ASSERT_EQ(s.tables().size(), 1u) << c.what;
        EXPECT_EQ(s.tables().begin()->second, c.expected) << c.what;
    }
    dba::snoop s(false, true);
    // No transaction is open at this point: those of the loop ended with their blocks.
    f.db.tables_queried(v);
    ASSERT_EQ(s.tables().size(), 1u) << "outside any transaction";
    EXPECT_EQ(s.tables().begin()->second, both) << "outside any transaction";
    // The log has been collecting since the fixture was set up, so this covers every case above as
    // well.
    EXPECT_EQ(f.log.sink->lines_with("SELECT"), std::vector<std::string>()) << "nothing runs";
}

} // namespace

} // namespace query_test_cases
