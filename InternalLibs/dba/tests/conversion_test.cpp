/*
 * Checks how C++ values of a dba table become column types, SQL literals, bound parameters and
 * stored data, and how stored data becomes C++ values again. One table type with a column for each
 * tested C++ type serves nearly all the tests, and its column order drives both the table creation
 * and the positional inserts. A fixture builds that table in a database file, and a separate
 * Python process writes or reads the same file, so the library's conversions are compared with an
 * independent SQLite client. Work done through the library has to be committed before Python can
 * see it. Misuse and bad data are compared as message texts.
 */
#include "dba/type_ops.hpp"

#include <functional>
#include <limits>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>
#include <gtest/gtest.h>

#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "test_support.hpp"

namespace {

namespace pt = boost::posix_time;

// The value 7 differs from the enumerator's position, so a conversion that used an index instead
// of the underlying value would show up in the literal, the bound value and the value read back.
enum class state : int { idle = 0, running = 7 };

// Both conversions are explicit, so a plain number can't slip in where an id is wanted, nor an id
// where a number is wanted. The database side has to go through long long by an explicit cast.
struct row_id {
    explicit row_id(long long n_) : n(n_) {}
    explicit operator long long() const { return n; }
    long long n;
};

} // namespace

// A specialization of a dba template can't be declared inside the unnamed namespace, which is why
// that namespace is closed here and opened again below. It also has to come before the first use
// of row_id as a column type, or the primary template would already have been chosen.
template <> struct dba::type_ops<row_id> : dba::id_type_ops<row_id> {};

namespace {

// The declaration order of the columns is part of the tests: the inserts without a column list
// supply fifteen values by position. A new or moved column needs the same change in those inserts
// and in the expected output.
struct values : dba::table {
    explicit values(dba::db_sqlite const& db) : dba::table("main.vals", db) {}
    dba::column<row_id, dba::not_null> id{this, "id"};
    dba::column<bool> flag{this, "flag"};
    dba::column<int> i{this, "i"};
    dba::column<unsigned int> u{this, "u"};
    dba::column<unsigned long> ul{this, "ul"};
    dba::column<long long> ll{this, "ll"};
    dba::column<float> f{this, "f"};
    dba::column<state> e{this, "e"};
    dba::column<std::string> s{this, "s"};
    dba::column<boost::filesystem::path> p{this, "p"};
    dba::column<pt::ptime> t{this, "t"};
    dba::column<json::value> j{this, "j"};
    dba::column<json::object> o{this, "o"};
    dba::column<json::array> a{this, "a"};
    dba::column<stdx::binary> b{this, "b"};
    std::vector<column_base*> primaryKey() override { return {&id}; }
};

// Member order matters: the directory must exist before the file name is formed, and the name
// before the database is opened. Destruction runs the other way, so the database handle goes
// before the directory object.
struct fixture {
    db_test::temp_dir dir;
    std::string file = dir.file("v.db");
    dba::db_sqlite db{file, false};
    db_test::captured_log log;

    fixture() {
        dba::unique_transaction t(db);
        values v(db);
        // Takes the column types from the table object itself, giving "CREATE TABLE vals(id
        // INTEGER, flag INTEGER, ..., b BLOB);". The last column is recognised by its pointer and
        // closes the list. No NOT NULL or key clause is written, so the inserts may leave out
        // every column but the id.
        std::string ddl = "CREATE TABLE vals(";
        for (auto* c : v.columns())
            ddl += c->column_name + " " + c->sql_type + (c == v.columns().back() ? ");" : ", ");
        t.read_handle().exec(ddl);
        // Without the commit the table would be invisible to the Python process, which opens its
        // own connection to the file.
        t.commit();
    }
    // The code runs with c as an open connection; the file name arrives as sys.argv[1], so it
    // needs no quoting inside the script. The commit follows the code: if the code raises an
    // exception, nothing is committed and the process ends with a nonzero status, which the
    // callers that insert data check.
    db_test::run_result python(std::string const& code) const {
        return db_test::run(
            {"/usr/bin/python3", "-c",
             "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\n" + code + "\nc.commit()\n", file});
    }
};

// Turns the outcome of a call into one string, so a table of cases can compare text and exception
// type together. A dba::logic_error gives its bare message, another std::exception gets the prefix
// "other: ", and a normal return gives "no exception".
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

TEST(DbaConversion, ColumnTypesAndLiterals) {
    fixture f;
    values v(f.db);
    std::map<std::string, std::string> const want{
        {"id", "INTEGER"}, {"flag", "INTEGER"}, {"i", "INTEGER"}, {"u", "INTEGER"}, {"ul", "INTEGER"},
        {"ll", "INTEGER"}, {"f", "FLOAT"},      {"e", "INTEGER"}, {"s", "TEXT"},    {"p", "TEXT"},
        {"t", "TEXT"},     {"j", "TEXT"},       {"o", "TEXT"},    {"a", "TEXT"},    {"b", "BLOB"}};
    // The lookup uses at(), so a column missing from the map throws and fails the test instead of
    // being passed over.
    for (auto* c : v.columns())
        EXPECT_EQ(c->sql_type, want.at(c->column_name)) << c->column_name;
    // A float literal has six significant digits, hence 0.1234567 ends as 0.123457, while integers
    // keep all their digits.
    EXPECT_EQ(dba::type_ops<float>::sql_literal(0.1234567f).first, "0.123457");
    EXPECT_EQ(dba::type_ops<long long>::sql_literal(1234567890123456789LL).first, "1234567890123456789");
    // The second half of the pair tells whether the text is marked as a string: false for the
    // number 7 and the keyword TRUE, true for "x". The json number 5 further down is marked true
    // as well.
    EXPECT_EQ(dba::type_ops<state>::sql_literal(state::running), (dba::literal_pair{"7", false}));
    EXPECT_EQ(dba::type_ops<bool>::sql_display(true), (dba::literal_pair{"TRUE", false}));
    EXPECT_EQ(dba::type_ops<std::string>::sql_literal("x"), (dba::literal_pair{"x", true}));
    // These two lengths sit on either side of the display limit: 256 characters are shown in full,
    // and one more replaces the whole text by the name of its json type.
    std::string const s256(256, 'x'), s257(257, 'x');
    EXPECT_EQ(dba::type_ops<json::value>::sql_display(json::value(s256)).first, "\"" + s256 + "\"");
    EXPECT_EQ(dba::type_ops<json::value>::sql_display(json::value(s257)),
              (dba::literal_pair{"STRING", false}));
    EXPECT_EQ(dba::type_ops<json::value>::sql_display(json::array{}), (dba::literal_pair{"ARRAY", false}));
    EXPECT_EQ(dba::type_ops<json::value>::sql_display(json::value(stdx::binary("ab", 2))).first, "BASE64");
    EXPECT_EQ(dba::type_ops<json::value>::sql_display(json::value(5)), (dba::literal_pair{"5", true}));

    // A rowid makes the value readable without marking it as set, so get() returns 5 while
    // is_set() stays false.
    v.id.value().set_rowid(5);
    EXPECT_EQ(v.id.get().n, 5);
    EXPECT_FALSE(v.id.value().is_set());
    v.i.set_null();
    EXPECT_EQ(v.i.testForValue().render(nullptr, ""), v.alias() + ".i IS NULL")
        << "never a comparison with NULL";
    v.s.set(std::string("it's"));
    EXPECT_EQ(v.s.testForValue().render(nullptr, ""), v.alias() + ".s = 'it''s'");
    EXPECT_EQ(v.s.value().sql_display(), "'it''s'");
    v.clearValues();
}

// The stored time text is the date library's ISO form cut at the fractional seconds, for ordinary and
// special values alike.
// Numbers in statement texts and log lines read as the default stream writes them.
TEST(DbaConversion, RealLiteralsAreTheStreamForm) {
    // The reference is a fresh stream with default flags and precision, so values of six or more
    // integer digits can change form: 100000 stays "100000", but 999999.5 rounds up and becomes
    // "1e+06".
    auto streamed = [](auto v) {
        std::ostringstream s;
        s << v;
        return s.str();
    };
    // The comparison is between strings, which lets NaN be tested although it never equals itself
    // as a number, and keeps -0 distinct from 0.
    for (float const f : {0.0f, -0.0f, 1.5f, 0.1f, 1e-7f, 123456789.0f, -3.25e12f, 1e38f, 0.000123456f,
                          std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
        EXPECT_EQ(dba::detail::stream_literal(f), streamed(f)) << f;
    for (double const d : {0.0, 2.0 / 3.0, 1e300, -4.9e-324, 999999.5, 1234567.0, 100000.0, 1e-5})
        EXPECT_EQ(dba::detail::stream_literal(d), streamed(d)) << d;
}

TEST(DbaConversion, TimeTextIsTheIsoFormWithoutFraction) {
    using boost::gregorian::date;
    pt::ptime const cases[] = {
        pt::ptime(date(2024, 1, 31), pt::time_duration(23, 59, 59)),
        pt::ptime(date(2024, 2, 29), pt::time_duration(0, 0, 0)),
        pt::ptime(date(1970, 1, 1), pt::time_duration(7, 5, 3) + pt::microseconds(999999)),
        pt::ptime(date(1400, 1, 1), pt::time_duration(0, 0, 0) + pt::microseconds(1)),
        pt::ptime(date(9999, 12, 31), pt::time_duration(23, 59, 59) + pt::microseconds(500000)),
        pt::ptime(date(2001, 10, 9), pt::time_duration(12, 0, 1)),
        pt::ptime(pt::not_a_date_time),
        pt::ptime(pt::pos_infin),
        pt::ptime(pt::neg_infin),
        pt::ptime(pt::min_date_time),
        pt::ptime(pt::max_date_time),
    };
    for (pt::ptime const& t : cases) {
        std::string want = pt::to_iso_string(t);
        // The fraction is dropped, not rounded: 07:05:03.999999 gives "19700101T070503". Special
        // values such as not_a_date_time have no separator, so find_first_of returns npos and
        // substr keeps the whole text.
        want = want.substr(0, want.find_first_of(".,"));
        EXPECT_EQ(dba::type_ops<pt::ptime>::to_db(t), want) << "for " << pt::to_simple_string(t);
    }
}

TEST(DbaConversion, ReadsEveryStoredForm) {
    fixture f;
    // The first row fills all columns by position, with numbers chosen for their width: 4000000000
    // fits an unsigned but not a signed 32-bit integer, and 9000000000 needs more than 32 bits.
    // The second row gives only the id, so everything else in it is NULL.
    auto const r = f.python(
        "c.execute('INSERT INTO vals VALUES(1, 1, -5, 4000000000, 9000000000, -9000000000000, 0.5, 7, ?, ?, "
        "\"20240131T235959\", ?, ?, ?, ?)', (\"it's Ölbaum\", '/a/b c', '{\"k\": [1, \"x\"]}', '{\"a\": 1}', "
        "'[1, 2]', "
        "b'\\x00\\x01\\xff'))\n"
        "c.execute('INSERT INTO vals(id) VALUES(2)')");
    ASSERT_EQ(r.status, 0);
    values v(f.db);
    // Ordering by id fixes which row comes first; the checks below and the later step to the
    // second row depend on it.
    ASSERT_EQ(dba::query(v, true, dba::order(v.id)), 2u);
    EXPECT_EQ(v.id.get().n, 1);
    EXPECT_TRUE(v.flag.get());
    EXPECT_EQ(v.i.get(), -5);
    EXPECT_EQ(v.u.get(), 4000000000u);
    EXPECT_EQ(v.ul.get(), 9000000000ul);
    EXPECT_EQ(v.ll.get(), -9000000000000LL);
    EXPECT_EQ(v.f.get(), 0.5f);
    EXPECT_EQ(v.e.get(), state::running);
    EXPECT_EQ(v.s.get(), "it's Ölbaum");
    EXPECT_EQ(v.p.get(), boost::filesystem::path("/a/b c"));
    EXPECT_EQ(v.t.get(), pt::ptime(boost::gregorian::date(2024, 1, 31), pt::time_duration(23, 59, 59)));
    EXPECT_EQ(v.j.get().get<json::object>().size(), 1u);
    // raw_get() returns the stored text unchanged, including the blanks after the colon and comma.
    // Parsing and writing it again would lose them.
    EXPECT_EQ(v.j.value().raw_get(), "{\"k\": [1, \"x\"]}");
    EXPECT_EQ(v.o.get().size(), 1u);
    EXPECT_EQ(v.a.get().size(), 2u);
    // The explicit length is needed because the first byte is zero; as a plain C string the
    // expected value would be empty.
    EXPECT_EQ(v.b.get().str(), std::string("\x00\x01\xff", 3));
    // row_presence has one entry per fetched row: index 0 is the full row and index 1 the row of
    // NULLs, and a true entry means the row has a value.
    for (auto* c : v.columns())
        EXPECT_FALSE(c->value_base().row_presence.empty() || !c->value_base().row_presence[0])
            << c->column_name;
    ++v;
    EXPECT_FALSE(v.id.is_null());
    for (auto* c : v.columns())
        if (c != &v.id) {
            EXPECT_TRUE(!c->value_base().row_presence[1]) << c->column_name << " reads as NULL";
        }
    EXPECT_TRUE(v.s.is_null());
    EXPECT_FALSE(static_cast<boost::optional<std::string> const&>(v.s));
    EXPECT_EQ(v.i.get_value_or(-1), -1);
    // Reading NULL through get() or raw_get() throws, while is_null(), the optional view and
    // get_value_or() let a caller handle it without an exception.
    EXPECT_EQ(message_of([&] { v.b.get(); }), "attempt to get NULL value");
    EXPECT_EQ(message_of([&] { v.j.value().raw_get(); }), "attempt to get NULL value");
}

// A number that doesn't fit its C++ type and a json value of the wrong kind end in an exception,
// but text that can't be parsed as json doesn't. The log field is null where no log line is
// checked.
TEST(DbaConversion, BadStoredValues) {
    struct bad_case {
        char const* what;
        char const* insert;
        std::function<void(values&)> read;
        char const* error;
        char const* log;
    };
    // The numeric cases lie outside the target range: -1 is below zero, 4294967296 is one more
    // than the largest 32-bit unsigned value, and 1e300 is far above the largest float.
    bad_case const cases[] = {
        {"negative unsigned", "INSERT INTO vals(id, u) VALUES(1, -1)",
         [](values& v) { dba::query(dba::select(v.u)); }, "other: bad numeric conversion: negative overflow",
         nullptr},
        {"unsigned above 32 bits", "INSERT INTO vals(id, u) VALUES(1, 4294967296)",
         [](values& v) { dba::query(dba::select(v.u)); }, "other: bad numeric conversion: positive overflow",
         nullptr},
        {"float out of range", "INSERT INTO vals(id, f) VALUES(1, 1e300)",
         [](values& v) { dba::query(dba::select(v.f)); }, "other: bad numeric conversion: positive overflow",
         nullptr},
        {"array in an object column", "INSERT INTO vals(id, o) VALUES(1, '[1]')",
         [](values& v) {
             dba::query(dba::select(v.o));
             v.o.get();
         },
         "other: json::bad_get: expected object but found array",
         "dba: expected json object but got array '[1]'"},
        {"object in an array column", "INSERT INTO vals(id, a) VALUES(1, '{}')",
         [](values& v) {
             dba::query(dba::select(v.a));
             v.a.get();
         },
         "other: json::bad_get: expected array but found object",
         "dba: expected json array but got object '{}'"},
        {"text that is not json", "INSERT INTO vals(id, j) VALUES(1, 'not json')",
         [](values& v) {
             // Unparsable text reads as a json null, and the log line keeps the original text. Any
             // other result throws here and would appear as "other: not null".
             dba::query(dba::select(v.j));
             if (!v.j.get().is_null()) throw std::runtime_error("not null");
         },
         "no exception", "dba: failed to parse json data: 'not json' "},
    };
    for (auto const& c : cases) {
        // A new fixture for each case gives an empty table and an empty log, so id 1 is free and
        // the single log line counted below belongs to this case.
        fixture f;
        // The statement is placed between double quotes in the Python code, so the insert texts
        // may contain single quotes only.
        ASSERT_EQ(f.python(std::string("c.execute(\"") + c.insert + "\")").status, 0) << c.what;
        values v(f.db);
        EXPECT_EQ(message_of([&] { c.read(v); }), c.error) << c.what;
        if (c.log) {
            EXPECT_EQ(f.log.sink->lines_with(c.log).size(), 1u) << c.what << ": expected the line " << c.log;
        }
    }
}

TEST(DbaConversion, BoundValuesAsPythonSeesThem) {
    fixture f;
    {
        dba::unique_transaction t(f.db);
        values v(f.db);
        v.id.set(row_id(1));
        v.flag.set(true);
        v.i.set(-3);
        v.u.set(4000000000u);
        v.ul.set(9000000000ul);
        v.ll.set(-1LL);
        v.f.set(0.25f);
        v.e.set(state::running);
        // The lengths are given because both this text and the path below contain a zero byte.
        // Python is expected to see the string as "ab", while the path keeps all 4 bytes.
        v.s.set(std::string("ab\0cd", 5));
        v.p.set(boost::filesystem::path(std::string("/x\0y", 4)));
        // The quarter second is there to be lost: the stored text must end at 235959.
        v.t.set(pt::ptime(boost::gregorian::date(2024, 1, 31),
                          pt::time_duration(23, 59, 59) + pt::microseconds(250000)));
        v.j.set(json::value(json::array{json::value(1), json::value("x")}));
        v.o.set(json::object());
        v.a.set(json::array{json::value(true)});
        v.b.set(stdx::binary("\x00\xfe", 2));
        std::string sql = "INSERT INTO vals VALUES(";
        for (std::size_t n = 0; n < v.columns().size(); ++n)
            sql += n ? ",?" : "?";
        sqlite::stmt s = t.read_handle().prepare(sql + ")");
        // SQLite numbers parameters from 1. Binding in columns() order matches the positional
        // VALUES list built above.
        int index = 1;
        for (auto* c : v.columns())
            c->value_base().bind(s, index++);
        t.read_handle().execDML(s);
        v.clearValues();
        v.id.set(row_id(2));
        v.flag.set_null();
        sqlite::stmt s2 = t.read_handle().prepare("INSERT INTO vals(id, flag) VALUES(?, ?)");
        v.id.value().bind(s2, 1);
        v.flag.value().bind(s2, 2);
        t.read_handle().execDML(s2);
        // Runs over all columns, although after clearValues() only id and flag were given
        // anything, so commit() also has to accept a value object that holds nothing.
        for (auto* c : v.columns())
            c->value_base().commit();
        v.clearValues();
        t.commit();
    }
    // SQLite's length() of a text stops at the first zero character, so the path is cast to BLOB
    // to count its bytes. The json columns come back in compact form, and a bound NULL has the
    // type "null".
    auto const r =
        f.python("for row in c.execute('SELECT typeof(id), flag, typeof(i), i, u, ul, ll, typeof(f), f, e, "
                 "typeof(s), s, "
                 "length(CAST(p AS BLOB)), t, j, o, a, typeof(b), hex(b) FROM vals WHERE id = 1'):\n"
                 "    print('|'.join(str(x) for x in row))\n"
                 "print(c.execute('SELECT typeof(flag) FROM vals WHERE id = 2').fetchone()[0])");
    EXPECT_EQ(
        r.out,
        "integer|1|integer|-3|4000000000|9000000000|-1|real|0.25|7|text|ab|4|20240131T235959|[1,\"x\"]|{}|"
        "[true]|blob|00FE\nnull\n");
}

TEST(DbaConversion, ValueObjectMisuse) {
    fixture f;
    values v(f.db);
    dba::unique_transaction t(f.db);
    // The statement has one parameter, so binding index 1 would be valid and the failure can only
    // come from the missing value.
    sqlite::stmt s = t.read_handle().prepare("SELECT ?");
    struct misuse_case {
        char const* what;
        std::function<void()> call;
        char const* message;
    };
    // The cases share v and run in this order: i must still be empty for the bind and expression
    // cases, because the last case sets it to NULL.
    misuse_case const cases[] = {
        {"bind without a value", [&] { v.i.value().bind(s, 1); }, "no value available to bind"},
        {"rowid over a set value",
         [&] {
             v.ll.set(3LL);
             v.ll.value().set_rowid(5);
         },
         "rowid cannot overwrite set value"},
        {"rowid into text", [&] { v.s.value().set_rowid(5); }, "cannot set column to rowid (type mismatch)"},
        {"expression not set", [&] { v.i.value().get_expression_raw(); }, "expression not set"},
        {"get of a set NULL",
         [&] {
             v.i.set_null();
             v.i.get();
         },
         "attempt to get NULL value"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(message_of(c.call), c.message) << c.what;
    // An expression isn't a set value: is_set() is false after this call, even though the last
    // case had set i to NULL.
    v.i.value().set_expression(v.i + 1);
    EXPECT_EQ(v.i.value().get_expression_raw().render(nullptr, ""), v.alias() + ".i + 1");
    EXPECT_FALSE(v.i.value().is_set());
    v.clearValues();
}

} // namespace
