/*
 * Checks how a table splits and validates its names, and how it keeps track of the columns,
 * functions, pending values and join conditions attached to it. The small table types pass `this`
 * to their columns, so what a table reports can be compared with the addresses and aliases of its
 * own members. The tests look at names, counts and rendered text and issue no queries of their
 * own.
 */
#include "dba/table.hpp"

#include <gtest/gtest.h>

#include "dba/column.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace table_test_cases {

namespace {

dba::db_sqlite memory_db() {
    dba::db_sqlite db;
    db.open(typeid(dba::table));
    return db;
}

struct plain_table : dba::table {
    using dba::table::table;
    std::vector<column_base*> primaryKey() override { return {}; }
};

struct name_case {
    char const* declared;
    char const* schema;
    char const* name;
    char const* qualified;
};

TEST(DbaTable, SplitsTheDeclaredNameAtThePoint) {
    // A name without a point falls back to schema main: "albums" must give "main", "albums" and
    // "main.albums". Later underscores and digits belong to the name and split nothing.
    name_case const cases[] = {
        {"main.albums", "main", "albums", "main.albums"},
        {"temp.transfers_current", "temp", "transfers_current", "temp.transfers_current"},
        {"quiverly.quiverly_email_files", "quiverly", "quiverly_email_files",
         "quiverly.quiverly_email_files"},
        {"albums", "main", "albums", "main.albums"},
        {"main.album_perms_12", "main", "album_perms_12", "main.album_perms_12"},
    };
    dba::db_sqlite const db = memory_db();
    for (auto const& c : cases) {
        plain_table t(c.declared, db);
        EXPECT_EQ(t.schema(), c.schema) << c.declared;
        EXPECT_EQ(t.table_name(), c.name) << c.declared;
        EXPECT_EQ(t.qualified_table_name(), c.qualified) << c.declared;
    }
}

struct one_column : dba::table {
    // The base is constructed before c, so the column receives a pointer to a table part that
    // already exists.
    one_column(std::string const& table_name, std::string const& column_name, dba::db_sqlite const& db)
        : dba::table(table_name, db), c(this, column_name) {}
    dba::column<int> c;
    std::vector<column_base*> primaryKey() override { return {&c}; }
};

TEST(DbaTable, RefusesNamesThatAreNotPlainIdentifiers) {
    // Table names can come from configuration: anything but a plain identifier could change the SQL.
    struct bad_case {
        char const* table;
        char const* column;
        char const* message;
    };
    // The first seven cases pair a bad table name with a good column, the last three the reverse,
    // so the message also shows which of the two was refused. It quotes the input unchanged,
    // embedded quotes included.
    bad_case const cases[] = {
        {"a.b.c", "x", "invalid table name 'a.b.c'"},
        {"main.t; DROP TABLE x", "x", "invalid table name 'main.t; DROP TABLE x'"},
        {"main.", "x", "invalid table name 'main.'"},
        {".t", "x", "invalid table name '.t'"},
        {"main.1t", "x", "invalid table name 'main.1t'"},
        {"ma in.t", "x", "invalid table name 'ma in.t'"},
        {"main.t\"", "x", "invalid table name 'main.t\"'"},
        {"main.t", "x y", "invalid column name 'x y'"},
        {"main.t", "", "invalid column name ''"},
        {"main.t", "x'--", "invalid column name 'x'--'"},
    };
    dba::db_sqlite const db = memory_db();
    for (auto const& c : cases) {
        try {
            one_column t(c.table, c.column, db);
            // Reached only when the constructor accepted the names. An exception of another type
            // would leave the loop and fail the whole test.
            ADD_FAILURE() << c.table << " / " << c.column << ": expected " << c.message << ", got no error";
        } catch (dba::logic_error const& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A leading underscore, capitals and digits after the first character are allowed.
    one_column good("main._T9", "_c0", db);
    EXPECT_EQ(good.c.select_expression(true), "main._T9._c0");
}

struct items : dba::table {
    explicit items(dba::db_sqlite const& db) : dba::table("main.items", db) {}
    dba::column<long long, dba::not_null> id{this, "id"};
    dba::column<int> n{this, "n"};
    std::vector<column_base*> primaryKey() override { return {&id}; }
};

TEST(DbaTable, KeepsItsColumnsFunctionsAndCounters) {
    dba::db_sqlite const db = memory_db();
    items t(db);
    ASSERT_EQ(t.columns().size(), 2u);
    // Columns register in declaration order, so id comes before n.
    EXPECT_EQ(t.columns()[0], &t.id);
    EXPECT_EQ(t.primaryKey().size(), 1u);
    // The override in items hides the base's other primaryKey(), so the const overload is reached
    // through a const reference to the base.
    EXPECT_EQ(static_cast<dba::table const&>(t).primaryKey().front(), &t.id);
    {
        dba::aggregate<unsigned long, dba::aggregate_count> count(t.id);
        dba::function<bool> big(t, t.n > 5);
        EXPECT_EQ(t.functions().size(), 2u);
        // big is the second of the two to register with the table and gets suffix 1, so the
        // numbering starts at zero.
        EXPECT_EQ(big.name, t.alias() + "_f1");
    }
    EXPECT_TRUE(t.functions().empty()) << "functions and aggregates leave the table with their scope";

    EXPECT_EQ(t.setValueCount(), 0u);
    t.n.set(3);
    t.id.set(1LL);
    // Two columns were set, so the count is 2; clearValues() brings it back to zero.
    EXPECT_EQ(t.setValueCount(), 2u);
    EXPECT_TRUE(t.dirty());
    t.clearValues();
    EXPECT_EQ(t.setValueCount(), 0u);

    auto counter = t.rowsAffectedCounter();
    EXPECT_EQ(*counter, 0u);
    *counter = 7;
    // Compares the pointers, not the numbers: both callers must share the counter that now holds
    // 7.
    EXPECT_EQ(t.rowsAffectedCounter(), counter) << "one counter while somebody holds it";
    counter.reset();
    EXPECT_EQ(*t.rowsAffectedCounter(), 0u) << "a fresh counter once nobody holds the old one";
}

TEST(DbaTable, JoinConditionsCombineWithAnd) {
    dba::db_sqlite const db = memory_db();
    items t(db);
    EXPECT_TRUE(t.join_condition().is_true());
    t.ON(t.n == 1);
    // A condition that is plainly true leaves no text behind: the rendering below joins only the n
    // and id comparisons with a single AND.
    t.ON(true);
    t.ON(t.id == 2);
    std::string const a = t.alias();
    EXPECT_EQ(t.join_condition().render(nullptr, ""), a + ".n = 1 AND " + a + ".id = 2");
}

} // namespace

} // namespace table_test_cases
