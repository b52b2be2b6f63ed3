/*
 * Checks the SQL text that the expression layer produces, and the rules for linking columns.
 * Tables register columns that carry an alias; operators on columns join their texts into
 * conditions, adding brackets and folding constants on the way, and render() turns the result into
 * SQL with either the alias or a chosen prefix. A second rendering for the log shortens long
 * lists. Further tests cover the naming of functions and aggregates in a join, the default actions
 * of foreign keys and the errors for links that aren't allowed. No statement is executed, so the
 * tables need not exist in the database.
 */
#include "dba/expressions.hpp"

#include <functional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "dba/column.hpp"
#include "dba/query.hpp"
#include "dba/table.hpp"
#include "test_support.hpp"

namespace {

using dba::detail::atom_type;
using dba::detail::expression;

dba::db_sqlite memory_db() {
    dba::db_sqlite db;
    db.open(typeid(dba::sql_boolean));
    return db;
}

struct album_id {
    explicit album_id(long long n_) : n(n_) {}
    explicit operator long long() const { return n; }
    bool operator<(album_id const& o) const { return n < o.n; }
    long long n;
};

} // namespace

// Has to precede the tables below, whose columns use album_id and would otherwise select the
// general template.
template <> struct dba::type_ops<album_id> : dba::id_type_ops<album_id> {};

namespace {

// parentid has the same type as the key but may be null, while a, b and c are plain integers for
// building operator chains.
struct albums : dba::table {
    explicit albums(dba::db_sqlite const& db, char const* name = "main.albums") : dba::table(name, db) {}
    dba::column<album_id, dba::not_null> albumid{this, "albumid"};
    dba::column<int> a{this, "a"};
    dba::column<int> b{this, "b"};
    dba::column<int> c{this, "c"};
    dba::column<bool> hidden{this, "hidden"};
    dba::column<std::string> name{this, "name"};
    dba::column<album_id> parentid{this, "parentid"};
    std::vector<column_base*> primaryKey() override { return {&albumid}; }
};

// Its two-column primary key serves the cases that demand a single key column, and it is also the
// second table of the join.
struct pair_key : dba::table {
    explicit pair_key(dba::db_sqlite const& db) : dba::table("main.pairs", db) {}
    dba::column<album_id, dba::not_null> x{this, "x"};
    dba::column<album_id, dba::not_null> y{this, "y"};
    std::vector<column_base*> primaryKey() override { return {&x, &y}; }
};

// With no table and an empty prefix, each column keeps its alias, as in a full query.
std::string sql(dba::detail::expression const& e) {
    return e.render(nullptr, "");
}

TEST(DbaExpression, AliasesAndSerialNumbers) {
    struct alias_case {
        std::size_t index;
        std::uint64_t serial;
        char const* alias;
    };
    // An alias is "t", the index as at least two decimal digits, then the serial number in base 36
    // with the lowest digit first. Serial 36 is digit 0 followed by digit 1, so index 0 gives "t"
    // + "00" + "01"; serial 35 is the single digit z.
    alias_case const cases[] = {{0, 5, "t005"},   {1, 5, "t015"},  {0, 0, "t000"}, {0, 36, "t0001"},
                                {0, 37, "t0011"}, {10, 0, "t100"}, {2, 35, "t02z"}};
    for (auto const& c : cases)
        EXPECT_EQ(dba::detail::table_alias(c.index, c.serial), c.alias) << c.index << " " << c.serial;

    dba::db_sqlite const db = memory_db();
    // The two are declared together because the check needs consecutive serial numbers; another
    // query base created between them would break it.
    albums first(db), second(db);
    EXPECT_EQ(second.serial(), first.serial() + 1) << "each query base takes the next serial number";
    EXPECT_EQ(first.base_name(), "DB[" + std::to_string(first.serial()) + "] ");
    EXPECT_EQ(first.alias(), dba::detail::table_alias(0, first.serial()));
}

TEST(DbaExpression, RendersWithAndWithoutATablePrefix) {
    dba::db_sqlite const db = memory_db();
    albums t(db);
    // A column atom carries its text with alias, its bare name and its table. The other atoms
    // belong to no table and are the same in each rendering.
    dba::detail::atom_list atoms{atom_type("("), atom_type("t000.albumid", "albumid", &t), atom_type(" = "),
                                 atom_type("5"), atom_type(")")};
    expression const e(atoms, {"main.albums"});
    EXPECT_EQ(e.render(nullptr, ""), "(t000.albumid = 5)");
    EXPECT_EQ(e.render(&t, "NEW"), "(NEW.albumid = 5)");
    // An empty prefix for a matching table gives the bare column name, without a leading dot. This
    // differs from passing no table, which keeps the alias.
    EXPECT_EQ(e.render(&t, ""), "(albumid = 5)");
    albums other(db);
    EXPECT_EQ(e.render(&other, "NEW"), "(t000.albumid = 5)")
        << "only the given table's atoms take the prefix";
    // A default-constructed expression renders as a visible marker, not as empty text that could
    // vanish inside a statement.
    EXPECT_EQ(expression().render(nullptr, ""), "INVALID");

    // display_text replaces an atom's text in the logged form only. Here it takes the place of the
    // closing bracket, so the logged text ends without one while the SQL stays complete.
    atoms.back().display_text = ",...";
    expression const shown(atoms, {});
    EXPECT_EQ(shown.render(nullptr, ""), "(t000.albumid = 5)");
    EXPECT_EQ(shown.render_logged(nullptr, ""), "(t000.albumid = 5,...");
}

TEST(DbaExpression, OperatorTexts) {
    dba::db_sqlite const db = memory_db();
    albums t(db);
    std::string const p = t.alias() + ".";
    // The constants are folded when combined: true disappears from an AND and false from an OR,
    // while false decides an AND and true an OR. So x && F is just "0=1", and T && x is x alone.
    dba::sql_boolean const T(true), F(false);
    dba::sql_boolean const x = t.a == 1, y = t.b == 2, z = t.c == 3;
    std::vector<album_id> none, ids;
    // Twenty-five ids are well past the point where the log form of a list is cut.
    for (long long i = 1; i <= 25; ++i)
        ids.emplace_back(i);
    std::string all;
    for (long long i = 1; i <= 25; ++i)
        all += (i > 1 ? "," : "") + std::to_string(i);

    struct text_case {
        char const* what;
        dba::sql_boolean condition;
        std::string text;
    };
    // Brackets appear where the connective changes, as in (x && y) || z, but not in a chain of the
    // same one. For division they depend on the side: a / (b / c) must keep them because its value
    // differs from a / b / c. NOT needs none before a single comparison, as SQL applies it after
    // the "=". An empty list becomes a constant instead of "IN ()", and a bool column standing
    // alone is compared with 1.
    std::vector<text_case> const cases{
        {"true constant", T, "1=1"},
        {"false constant", F, "0=1"},
        {"true && x", T && x, p + "a = 1"},
        {"x && true", x && T, p + "a = 1"},
        {"x && false", x && F, "0=1"},
        {"x || true", x || T, "1=1"},
        {"false || x", F || x, p + "a = 1"},
        {"x || false", x || F, p + "a = 1"},
        {"!false", !F, "1=1"},
        {"!true", !T, "0=1"},
        {"(x || y) && z", (x || y) && z, "(" + p + "a = 1 OR " + p + "b = 2) AND " + p + "c = 3"},
        {"(x && y) || z", (x && y) || z, "(" + p + "a = 1 AND " + p + "b = 2) OR " + p + "c = 3"},
        {"x && y && z", x && y && z, p + "a = 1 AND " + p + "b = 2 AND " + p + "c = 3"},
        {"!(x && y)", !(x && y), "NOT (" + p + "a = 1 AND " + p + "b = 2)"},
        {"!x", !x, "NOT " + p + "a = 1"},
        {"comparisons", t.a != 1 && t.a < 2 && t.a > 3 && t.a <= 4 && t.a >= 5,
         p + "a <> 1 AND " + p + "a < 2 AND " + p + "a > 3 AND " + p + "a <= 4 AND " + p + "a >= 5"},
        {"NULL tests", t.name.isNull() || t.name.isNotNull(),
         p + "name IS NULL OR " + p + "name IS NOT NULL"},
        {"in of nothing", t.albumid.in(none), "0=1"},
        {"notIn of nothing", t.albumid.notIn(none), "1=1"},
        {"in of 25 ids", t.albumid.in(ids), p + "albumid IN (" + all + ")"},
        {"notIn of a range", t.albumid.notIn(ids.begin(), ids.begin() + 2), p + "albumid NOT IN (1,2)"},
        {"bool column alone", t.hidden, p + "hidden=1"},
        {"not a bool column", !t.hidden, "NOT " + p + "hidden=1"},
        {"bool column in AND", t.hidden && x, p + "hidden=1 AND " + p + "a = 1"},
        {"(a + b) / c", (t.a + t.b) / t.c == 1, "(" + p + "a + " + p + "b) / " + p + "c = 1"},
        {"a / (b / c)", t.a / (t.b / t.c) == 1, p + "a / (" + p + "b / " + p + "c) = 1"},
        {"a / b / c", t.a / t.b / t.c == 1, p + "a / " + p + "b / " + p + "c = 1"},
        {"quote doubled", t.name == std::string("it's"), p + "name = 'it''s'"},
        {"like", t.name.like("%it's_"), p + "name LIKE '%it''s_'"},
        {"notLike", t.name.notLike("a%"), p + "name NOT LIKE 'a%'"},
        {"id literal", t.parentid == album_id(42), p + "parentid = 42"},
        {"float literal", t.a == 0.1234567f, p + "a = 0.123457"},
        {"long long literal", t.a == 1234567890123LL, p + "a = 1234567890123"},
        {"exists", dba::exists(dba::subquery(dba::select(t.a), t.a == 1)),
         "EXISTS(SELECT " + p + "a FROM main.albums " + t.alias() + " WHERE " + p + "a = 1)"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(sql(c.condition), c.text) << c.what;

    // Only the exact single atoms are constants.
    dba::sql_boolean const bracketed(T.bracket_if(true), {});
    // The brackets alone make the text differ from the constant, so it is no longer folded.
    EXPECT_EQ(sql(bracketed), "(1=1)");
    EXPECT_FALSE(bracketed.is_true());
    EXPECT_FALSE(bracketed.is_false());
    // The third argument declares the text to be an AND chain, so joining x to it with && adds no
    // brackets.
    dba::sql_boolean const joined(T.get_expression() + " AND " + T.get_expression(), {},
                                  dba::sql_boolean::and_connective);
    EXPECT_FALSE(joined.is_true());
    EXPECT_TRUE(T.is_true() && !T.is_false() && F.is_false() && !F.is_true());
    EXPECT_EQ(sql(joined && x), "1=1 AND 1=1 AND " + p + "a = 1")
        << "a condition that is not the constant is kept";

    // The logged form of a long IN list stops after the tenth value.
    dba::sql_boolean const in25 = t.albumid.in(ids);
    // The log shows the first ten values and then "...".
    EXPECT_EQ(in25.render_logged(nullptr, ""), p + "albumid IN (1,2,3,4,5,6,7,8,9,10,...)");
    // Ten and eleven are the lengths around the cut: a list of ten is logged in full. render()
    // must write all eleven, since it produces the SQL itself.
    std::vector<album_id> const ten(ids.begin(), ids.begin() + 10), eleven(ids.begin(), ids.begin() + 11);
    EXPECT_EQ(t.albumid.in(ten).render_logged(nullptr, ""), p + "albumid IN (1,2,3,4,5,6,7,8,9,10)");
    EXPECT_EQ(t.albumid.in(eleven).render(nullptr, ""), p + "albumid IN (1,2,3,4,5,6,7,8,9,10,11)");

    // The condition also records which tables it refers to, by full name and not by alias.
    EXPECT_EQ(in25.tables, (std::set<std::string>{"main.albums"}));
    try {
        (void)t.albumid.in(dba::subquery(dba::select(t.a, t.b)));
        ADD_FAILURE() << "expected subquery selects more than one column";
    } catch (dba::logic_error const& e) {
        EXPECT_EQ(std::string(e.what()), "subquery selects more than one column");
    }
    // The column inside the subquery comes from the same object t, so it carries the same alias as
    // the one outside.
    EXPECT_EQ(sql(t.a.in(dba::subquery(dba::select(t.b)))),
              p + "a IN (SELECT " + p + "b FROM main.albums " + t.alias() + ")");
}

// Both bases belong to one query: they share a serial number, and the order of the bases decides
// the index in the alias, 0 for albums and 1 for pair_key.
struct view : albums, dba::inner_join<pair_key> {
    explicit view(dba::db_sqlite const& db) : albums(db), dba::inner_join<pair_key>(db) {}
};

TEST(DbaExpression, FunctionAndAggregateNames) {
    dba::db_sqlite const db = memory_db();
    view v(db);
    // Base references pick out one table of the join, so that alias() and the columns below are
    // those of that table.
    albums& first = v;
    pair_key& second = v;
    EXPECT_EQ(second.alias(), dba::detail::table_alias(1, v.serial()));
    // The number in a generated name is counted per table, with functions and aggregates together:
    // f0 is number 0 on the first table, f1 takes 0 on the second, and a1 therefore gets 1 there.
    // Adding a function before them would change the expected names.
    dba::function<bool> f0(first, first.a > 1);
    dba::function<bool> f1(second, second.x == album_id(1));
    dba::aggregate<unsigned long, dba::aggregate_count> a1(second.y);
    EXPECT_EQ(f0.name, first.alias() + "_f0");
    EXPECT_EQ(a1.name, second.alias() + "_a1");
    EXPECT_EQ(a1.select_expression(), "COUNT(" + second.alias() + ".y) AS " + a1.name);
    // With true, the column is written with the table's full name instead of its alias; the result
    // name after AS stays the same.
    EXPECT_EQ(a1.select_expression(true), "COUNT(main.pairs.y) AS " + a1.name);
    EXPECT_EQ(f0.select_expression(), first.alias() + ".a > 1 AS " + f0.name);
    EXPECT_EQ(sql(a1 > 3u), a1.name + " > 3") << "an aggregate in a condition is its name";
}

TEST(DbaExpression, ForeignKeysAndCounters) {
    using fk = dba::detail::column_base;
    dba::db_sqlite const db = memory_db();
    albums parent(db);
    struct child : dba::table {
        explicit child(dba::db_sqlite const& db) : dba::table("main.child", db) {}
        dba::column<album_id, dba::not_null> nn{this, "nn"};
        dba::column<album_id> nullable{this, "nullable"};
        dba::column<int> number{this, "number"};
        dba::column<long long> counter{this, "counter"};
        std::vector<column_base*> primaryKey() override { return {&nn}; }
    } kid(db);
    struct resolve_case {
        char const* what;
        fk& column;
        fk::fk_action on_delete, on_update, want_delete, want_update;
    };
    // An automatic delete action depends on the column: cascade if it is not null, since it can't
    // be cleared, and set null if it may be null. An automatic update action is cascade in both
    // cases, but follows an explicit restrict on delete.
    resolve_case const cases[] = {
        {"not null, automatic", kid.nn, fk::automatic, fk::automatic, fk::cascade, fk::cascade},
        {"nullable, automatic", kid.nullable, fk::automatic, fk::automatic, fk::set_null, fk::cascade},
        {"restrict then automatic", kid.nullable, fk::restrict, fk::automatic, fk::restrict, fk::restrict},
    };
    for (auto const& c : cases) {
        // Two of the cases use the same column, so earlier links are removed to keep the count at
        // one.
        c.column.references.clear();
        // Passing the table instead of a column links to its single primary key column, here
        // albumid.
        c.column.set_foreign_key(parent, c.on_delete, c.on_update);
        ASSERT_EQ(c.column.references.size(), 1u) << c.what;
        EXPECT_EQ(c.column.references.back().column, &parent.albumid) << c.what;
        EXPECT_EQ(c.column.references.back().on_delete, c.want_delete) << c.what;
        EXPECT_EQ(c.column.references.back().on_update, c.want_update) << c.what;
        // The link is recorded at both ends. This list isn't cleared between cases, which is why
        // only its last entry is looked at.
        EXPECT_EQ(parent.albumid.referenced_by.back().column, &c.column) << c.what;
    }

    dba::db_sqlite const other_db = memory_db();
    // The same table type as parent but on another connection, so the refused links to it match in
    // column type and differ in the database.
    albums elsewhere(other_db);
    pair_key pairs(db);
    db_test::captured_log log;
    struct error_case {
        char const* what;
        std::function<void()> call;
        char const* message;
    };
    // The calls are stored as lambdas and run one at a time in the loop, so each exception and log
    // line can be matched to its own case.
    error_case const errors[] = {
        {"self", [&] { kid.nn.set_foreign_key(kid.nn, fk::automatic, fk::automatic); },
         "cannot reference self"},
        {"other database", [&] { kid.nn.set_foreign_key(elsewhere.albumid, fk::automatic, fk::automatic); },
         "referenced column must be from same database"},
        {"other type", [&] { kid.number.set_foreign_key(parent.albumid, fk::automatic, fk::automatic); },
         "referenced column has different type"},
        {"set null on not null", [&] { kid.nn.set_foreign_key(parent.albumid, fk::set_null, fk::automatic); },
         "cannot set null on not null column"},
        {"two-column key", [&] { kid.nn.set_foreign_key(pairs, fk::automatic, fk::automatic); },
         "referenced table has multi-column primary key"},
        {"counter of self", [&] { kid.nn.count_references(kid.nn); }, "cannot reference self"},
        {"counter elsewhere", [&] { parent.albumid.count_references(elsewhere.parentid); },
         "referenced column must be from same database"},
        {"counter on two-column key", [&] { pairs.x.count_references(kid.nn); },
         "table must have single primary key column"},
        {"counter of other type", [&] { kid.counter.count_references(parent.a); },
         "referenced column has different type"},
    };
    for (auto const& e : errors) {
        // Clearing first makes the count of one line apply to this call alone, because several
        // cases share a message.
        log.sink->clear();
        try {
            e.call();
            ADD_FAILURE() << e.what << ": expected " << e.message << ", got no error";
        } catch (dba::logic_error const& x) {
            EXPECT_EQ(std::string(x.what()), e.message) << e.what;
        }
        EXPECT_EQ(log.sink->lines_with(e.message).size(), 1u) << e.what << ": the misuse is logged once";
    }
    // The registration is stored on the column being counted, not on the one that asks:
    // kid.nullable receives an entry pointing back to parent.albumid.
    parent.albumid.count_references(kid.nullable);
    ASSERT_EQ(kid.nullable.counters.size(), 1u);
    EXPECT_EQ(kid.nullable.counters.front().column, &parent.albumid);
}

TEST(DbaExpression, ValueOfASelectableWithoutHolderIsALogicError) {
    // Overrides what it needs to be created but not value_base(), so the call below reaches the
    // base class version, which throws because there is no value to return.
    struct bare : dba::detail::selectable {
        std::string select_expression(bool) const override { return "x"; }
        std::string select_name(bool) const override { return "x"; }
        std::type_info const& type() const override { return typeid(int); }
    } b;
    try {
        b.value_base();
        ADD_FAILURE() << "expected a dba::logic_error";
    } catch (dba::logic_error const& e) {
        EXPECT_EQ(std::string(e.what()), "no access to value from invalid column");
    }
}

} // namespace
