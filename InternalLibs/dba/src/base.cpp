/*
 * Builds SQL SELECT statements from the tables, columns and conditions attached to a query base,
 * runs them, and steps a cursor over the loaded rows. Tables join one after another on one
 * connection; a statement is then assembled as a list of atoms, rendered once for the log and once
 * with bound values, and run inside a quiet shared transaction. A query loads its whole result
 * into the selected items before it returns, and the row cursor moves over that copy. Unsaved
 * assigned values, tracked by the dirty flag, block a new query and cursor moves, since both would
 * overwrite them.
 */
#include "dba/detail/base.hpp"

#include <chrono>
#include <mutex>

#include <boost/numeric/conversion/cast.hpp>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "connection.hpp"
#include "dba/query.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "statement_cache.hpp"

namespace dba {

// A whole-view set names its base directly; a list takes the base of its first item. The other
// items are not compared here: build_select_list asserts that the base owns them.
detail::base const& const_select_set::base() const {
    if (table) return *table;
    if (list.empty()) throw logic_error("select_set empty");
    return list.front()->query_base();
}

// The null check belongs here because full_subquery dereferences the selectable of every element
// without testing it.
void order_list::append(order_element const& e) {
    APPLOG_ASSERT(e.selectable);
    push_back(e);
}

namespace detail {

using applog::log_level;

namespace {

// Hands out each serial number once, from 0, to the query bases of the process.
template <class T> struct serially_numbered_object {
    static std::uint64_t next() {
        static std::mutex mutex;
        static std::uint64_t counter = 0;
        std::lock_guard<std::mutex> lock(mutex);
        return counter++;
    }
};

// Writes the least significant digit first: 36 gives "01" and 71 gives "z1". The do-while makes 0
// give "0" instead of an empty text.
std::string base36_reversed(std::uint64_t n) {
    static char const digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    do {
        out += digits[n % 36];
        n /= 36;
    } while (n);
    return out;
}

// Indexed by the low two bits of an order flag: bit 1 adds DESC and bit 2 adds COLLATE NOCASE, so
// 3 selects the last entry. The order of the entries must match those bits.
char const* const order_text[] = {"", " DESC", " COLLATE NOCASE", " COLLATE NOCASE DESC"};

// Compares byte by byte; the casts to unsigned char are needed because std::tolower is undefined
// for negative char values.
bool iequals(std::string const& a, std::string const& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

using clock = std::chrono::steady_clock;

long long ms_between(clock::time_point a, clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

} // namespace

base::base() : serial_(serially_numbered_object<base>::next()) {
    name_ = "DB[" + std::to_string(serial_) + "] ";
}

// Values that were set but never written are only reported here, then lost; a destructor is no
// place to throw or to write them.
base::~base() {
    if (dirty_) APPLOG(log_level::warning) << name_ << "table closed with non-committed values";
    APPLOG(log_level::trace) << name_ << "destructed";
}

// Pads the index to two digits and appends the reversed base-36 serial: index 3 with serial 37
// gives "t0311". The serial keeps the aliases of an outer query and a nested subquery apart when
// both start at index 0.
std::string table_alias(std::size_t index, std::uint64_t serial) {
    std::string digits = std::to_string(index);
    if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
    return "t" + digits + base36_reversed(serial);
}

// The first table fixes the connection and later ones must share it. The check comes before any
// change, so a refused table leaves the lists as they were. The alias uses the list size before
// the push, so the first table gets index 0.
std::string base::add_table(dba::table& t, std::string const& table_name, db_sqlite const& connection) {
    boost::shared_ptr<db_sqlite::connection> const mine = connection_.lock();
    if (mine) {
        if (mine != connection.state) raise_error("cannot join tables from different databases");
    } else {
        connection_ = connection.state;
    }
    std::string alias = table_alias(table_list_.size(), serial_);
    table_list_.push_back(&t);
    tables_.insert(table_name);
    // The pending flag is read but not cleared here, so tables added after this one are marked as
    // left joined too while it stays set.
    if (left_join_pending_) t.mark_left_joined();
    APPLOG(log_level::trace) << name_
                             << (table_list_.size() == 1 ? "FROM "
                                 : left_join_pending_    ? "LEFT JOIN "
                                                         : "JOIN ")
                             << table_name;
    return alias;
}

// Needs a table already present: the FROM list cannot begin with a left-joined table, which
// describeTable and from_atoms also assert.
void base::left_join() {
    APPLOG_ASSERT(!table_list_.empty());
    left_join_pending_ = true;
}

// Calls accumulate with AND, so a standing filter only gets narrower. full_subquery and full_count
// both add it to their own condition.
void base::apply_filter(sql_boolean const& condition) {
    filter_ = filter_ && condition;
}

unsigned base::queryWhere(sql_boolean const& condition, order_list const& order) {
    return full_query(const_select_set(*this), where_clause(condition), having_clause(), order, dba::limit());
}

db_sqlite base::connection() const {
    return db_sqlite(connection_);
}

bool base::owns(selectable const& s) const {
    for (auto* t : table_list_)
        if (t == s.get_table()) return true;
    return false;
}

std::string base::describeTable() const {
    APPLOG_ASSERT(!table_list_.empty() && !table_list_.front()->is_left_joined());
    std::string out;
    for (auto* t : table_list_) {
        if (!out.empty()) out += t->is_left_joined() ? " LEFT JOIN " : " JOIN ";
        out += t->qualified_table_name();
    }
    return out;
}

std::string base::fromClause(table_set& tables) const {
    return expression(from_atoms(tables), {}).render(nullptr, "");
}

// Plain text is gathered in one string and flushed as an atom only when an ON condition follows,
// because the condition brings its own atoms, which may carry values to bind. For two tables this
// gives "main.a t00 JOIN main.b t01 ON ", then the condition's atoms. Tables read by a condition
// are added to the caller's set.
atom_list base::from_atoms(table_set& tables) const {
    APPLOG_ASSERT(!table_list_.empty() && !table_list_.front()->is_left_joined());
    atom_list out;
    std::string text;
    bool first = true;
    for (auto* t : table_list_) {
        if (!first) text += t->is_left_joined() ? " LEFT JOIN " : " JOIN ";
        first = false;
        std::string const qualified = t->qualified_table_name();
        text += qualified;
        if (!t->alias().empty() && t->alias() != qualified) text += " " + t->alias();
        if (!t->join_condition().is_true()) {
            text += " ON ";
            out.push_back(atom_type(std::move(text)));
            // A moved-from string has an unspecified value, so it is emptied before the next join
            // is appended.
            text.clear();
            out = out + t->join_condition().get_expression();
            tables.insert(t->join_condition().tables.begin(), t->join_condition().tables.end());
        }
    }
    if (!text.empty()) out.push_back(atom_type(std::move(text)));
    return out;
}

void base::setSelected(bool selected) {
    for (auto* t : table_list_)
        t->setSelected(selected);
}

// Returns the SELECT atoms together with the items in the same order; full_query relies on that
// order to match result columns to items. For a whole view the order is table by table, selected
// columns before selected functions. The item pointers are borrowed, not owned.
base::select_list base::build_select_list(const_select_set const& s, table_set& tables) const {
    select_list out;
    auto add = [&](selectable const& item) {
        if (!out.items.empty()) out.atoms.push_back(atom_type(", "));
        out.atoms.push_back(atom_type(item.select_expression(false)));
        tables.insert(item.tables.begin(), item.tables.end());
        out.items.push_back(&item);
        if (item.is_aggregate()) {
            ++out.aggregate_count;
        } else {
            // Every item that is not an aggregate is collected as a grouping key. The caller uses
            // the list only if there is also an aggregate: a, b and a count give GROUP BY a, b.
            if (!out.group_list.empty()) out.group_list += ", ";
            out.group_list += item.select_name(false);
        }
    };
    if (s.table) {
        APPLOG_ASSERT(s.table == this);
        for (auto* t : table_list_) {
            for (auto* c : t->columns())
                if (c->selected) add(*c);
            for (auto* f : t->functions())
                if (f->selected) add(*f);
        }
    } else {
        for (auto* item : s.list) {
            APPLOG_ASSERT(owns(*item));
            add(*item);
        }
    }
    return out;
}

// Only builds the statement. The table set starts with the base's own tables and grows with those
// read by items, join conditions, WHERE and HAVING, so that the transaction can later be told
// everything the query read.
sql_query base::full_subquery(const_select_set const& s, where_clause const& w, having_clause const& h,
                              order_list const& o, dba::limit const& l) const {
    table_set tables = tables_;
    select_list const list = build_select_list(s, tables);
    atom_list atoms{atom_type(s.distinct ? "SELECT DISTINCT " : "SELECT ")};
    atoms = atoms + list.atoms;
    atoms.push_back(atom_type(" FROM "));
    atoms = atoms + from_atoms(tables);
    if (!filter_.is_true() || !w.is_true()) {
        sql_boolean const condition = filter_ && w;
        atoms = (atoms + " WHERE ") + condition.get_expression();
        tables.insert(condition.tables.begin(), condition.tables.end());
    }
    // Without aggregates no grouping is wanted, and with aggregates alone there is no key, so SQL
    // folds all rows into one.
    if (!list.group_list.empty() && list.aggregate_count > 0)
        atoms.push_back(atom_type(" GROUP BY " + list.group_list));
    if (!h.is_true()) {
        if (list.aggregate_count == 0) raise_error("having clause with no aggregates");
        atoms = (atoms + " HAVING ") + h.get_expression();
        tables.insert(h.tables.begin(), h.tables.end());
    }
    if (!o.empty()) {
        std::string text = " ORDER BY ";
        bool first = true;
        for (auto const& e : o) {
            if (!first) text += ", ";
            first = false;
            text += e.selectable->select_name(false);
            // The mask keeps the index within the four entries of order_text, whatever other bits
            // the flag has.
            text += order_text[e.flag & 3u];
        }
        atoms.push_back(atom_type(text));
    }
    // SQLite's comma form takes the offset first: offset 20 and count 10 give LIMIT 20, 10. A
    // count of 0 with offset 0 writes no clause, meaning no limit.
    if (l.count > 0 || l.offset != 0) {
        atoms.push_back(atom_type(" LIMIT "));
        atoms.push_back(value_atom(std::to_string(l.offset), bound_integer(l.offset)));
        atoms.push_back(atom_type(", "));
        atoms.push_back(value_atom(std::to_string(l.count), bound_integer(l.count)));
    }
    return sql_query(list.items.size(), std::move(atoms), std::move(tables));
}

// Replaces the loaded rows with the result and puts the cursor on row 0. The dirty check and the
// building of the statement come before the transaction, so a refused query touches neither the
// database nor the rows already loaded.
unsigned base::full_query(const_select_set const& s, where_clause const& w, having_clause const& h,
                          order_list const& o, dba::limit const& l) {
    APPLOG_ASSERT(!s.table || s.table == this);
    throw_if_dirty();
    sql_query const statement = full_subquery(s, w, h, o, l);
    if (statement.column_count == 0) raise_error("no columns selected");
    // The finished statement keeps only a column count, so the list is built again to get the
    // items. The tables are already known, hence the ignored set.
    std::vector<selectable const*> items;
    {
        table_set ignored;
        items = build_select_list(s, ignored).items;
    }
    db_sqlite const db = connection();
    // Declared before the cached statement, so it is destroyed after it: the read handle stays
    // valid for as long as the statement is in use.
    shared_transaction t(db, transaction_log::quiet);
    APPLOG(log_level::info) << name_ << statement.render_logged(nullptr, "");
    clock::time_point const start = clock::now();
    bound_sql sql;
    statement.render_bound(nullptr, "", sql);
    sql.text += ';';
    detail::cached_statement cached(t.read_handle(), sql);
    sqlite::stmt const& stmt = cached.statement();
    bool more = cached.first_step();
    int const columns = sqlite::column_count(stmt);
    std::vector<scalar_value_base*> values;
    values.reserve(static_cast<std::size_t>(columns));
    // Checks that each result column carries the name of the item that will receive it, so values
    // cannot land in the wrong column. Listed items may match by either name form, columns of a
    // whole view by bare name or expression, functions only exactly. The double bound avoids
    // overruns; the assertion after the loop catches a difference in number.
    for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(columns); ++i) {
        selectable const& item = *items[i];
        std::string const result_name = sqlite::column_name(stmt, static_cast<int>(i));
        bool matched;
        if (!s.table)
            matched =
                iequals(result_name, item.select_name(true)) || iequals(result_name, item.select_name(false));
        else if (dynamic_cast<column_base const*>(&item))
            matched = iequals(result_name, static_cast<column_base const&>(item).column_name) ||
                      iequals(result_name, item.select_expression(false));
        else
            matched = result_name == item.select_name(false);
        APPLOG_ASSERT(matched);
        // Items are passed as const, but the loaded rows are stored inside them, so the constness
        // is removed here.
        values.push_back(&const_cast<selectable&>(item).value_base());
    }
    APPLOG_ASSERT(values.size() == items.size() && values.size() == static_cast<std::size_t>(columns));
    clock::time_point const queried = clock::now();
    APPLOG(log_level::trace) << name_ << "reading all rows";
    // Clears all tables of the view, not only the selected items, so no column keeps rows of an
    // earlier query. Coming after the first step, it leaves the old rows in place if preparing or
    // starting the statement throws.
    for (auto* table : table_list_)
        table->clearRowVectors();
    current_row_ = 0;
    rows_ = 0;
    // The first step has already fetched a row, so each pass reads before it steps; stepping first
    // would lose row 0.
    while (more) {
        // One hold of the connection's mutex per row for its reads and the next step.
        sqlite::connection_lock held(stmt);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i]->push_row_value(stmt, static_cast<unsigned>(i));
        ++rows_;
        more = sqlite::step(stmt);
    }
    clock::time_point const read = clock::now();
    t.add_queried_tables(statement.tables);
    // The first step counts as query time, the remaining steps as read time. 40 + 30 ms logs the
    // row count alone, 400 + 200 ms adds the split, and a total of 1000 ms or more becomes a
    // warning.
    long long const q = ms_between(start, queried), r = ms_between(queried, read);
    if (q + r < 100)
        APPLOG(log_level::info) << name_ << rows_ << " rows";
    else if (q + r < 1000)
        APPLOG(log_level::info) << name_ << rows_ << " rows (" << q << "ms query + " << r << "ms read)";
    else
        APPLOG(log_level::warning) << name_ << rows_ << " rows (" << q << "ms query + " << r << "ms read)";
    return rows_;
}

// Counts the rows of the view, or the values of one plain column, in which case SQL leaves out
// NULLs. It loads nothing and leaves the cursor alone, so it needs no dirty check.
int base::full_count(const_select_set const& s, where_clause const& w) const {
    std::string counted;
    if (s.table) {
        APPLOG_ASSERT(s.table == this);
        counted = "*";
    } else {
        if (s.list.size() > 1) raise_error("cannot count multiple columns");
        APPLOG_ASSERT(!s.list.empty() && owns(*s.list.front()));
        if (s.list.front()->is_aggregate()) raise_error("cannot count an aggregate");
        counted = s.list.front()->select_name(false);
    }
    table_set tables = tables_;
    atom_list atoms{
        atom_type("SELECT COUNT(" + std::string(s.distinct ? "DISTINCT " : "") + counted + ") FROM ")};
    atoms = atoms + from_atoms(tables);
    if (!filter_.is_true() || !w.is_true()) {
        sql_boolean const condition = filter_ && w;
        atoms = (atoms + " WHERE ") + condition.get_expression();
        tables.insert(condition.tables.begin(), condition.tables.end());
    }
    atoms.push_back(atom_type(";"));
    expression const text(std::move(atoms), {});
    APPLOG(log_level::info) << name_ << text.render(nullptr, "");
    shared_transaction t(connection(), true);
    bound_sql sql;
    text.render_bound(nullptr, "", sql);
    detail::cached_statement cached(t.read_handle(), sql);
    sqlite::stmt const& stmt = cached.statement();
    if (!cached.first_step() || sqlite::column_count(stmt) < 1)
        raise_error("count query failed");
    // Throws when the count does not fit an int, instead of cutting it short.
    int const count = boost::numeric_cast<int>(sqlite::column_int64(stmt, 0));
    t.add_queried_tables(tables);
    APPLOG(log_level::info) << name_ << "count: " << count;
    return count;
}

// Passes rows straight to the callback and stores none. The callback runs with the connection's
// lock held and must take what it needs from the row, because the next step replaces it. If it
// throws, the tables are not recorded as queried.
void base::run_subquery(sql_query const& q, std::function<void(sqlite::stmt const&)> const& row) const {
    APPLOG(log_level::info) << name_ << q.render_logged(nullptr, "");
    shared_transaction t(connection(), true);
    bound_sql sql;
    q.render_bound(nullptr, "", sql);
    sql.text += ';';
    detail::cached_statement cached(t.read_handle(), sql);
    sqlite::stmt const& stmt = cached.statement();
    for (bool more = cached.first_step(); more;) {
        sqlite::connection_lock held(stmt);
        row(stmt);
        more = sqlite::step(stmt);
    }
    t.add_queried_tables(q.tables);
}

void base::clear_values() {
    for (auto* t : table_list_)
        t->clearValues();
}

// Any n past the end is clamped to rows_, which marks an invalid row: with 3 rows, 7 becomes 3.
// The dirty check comes before clearing, so a refused move keeps both the unsaved values and the
// position.
unsigned base::set_row(unsigned n) {
    if (n != before_first && n < rows_) {
        throw_if_dirty();
        clear_values();
        current_row_ = n;
        return current_row_;
    }
    throw_if_dirty();
    clear_values();
    current_row_ = n == before_first ? before_first : rows_;
    return current_row_;
}

// Stepping from the last row to the end is allowed, a further step throws: with 2 rows the cursor
// goes 0, 1, 2, then fails.
unsigned base::operator++() {
    if (current_row_ < rows_ || current_row_ == before_first) return set_row(current_row_ + 1);
    raise_error("increment past end of rows");
}

// With no rows the subtraction wraps to the largest unsigned value, which set_row turns into an
// invalid position, not a row.
unsigned base::last() {
    return set_row(rows_ - 1);
}

void base::throw_if_dirty() const {
    if (dirty_) raise_error("no insert or update following the setting of values");
}

void base::throw_if_not_dirty() const {
    if (!dirty_) raise_error("insert or update called with no values set");
}

// Asks the connection, not this object, so a unique transaction opened elsewhere on the same
// connection satisfies it.
void base::throw_if_not_unique_transaction() const {
    if (!connection().in_unique_transaction())
        raise_error("attempt to modify database without unique_transaction");
}

void base::raise_error(std::string const& message) const {
    raise_error(std::string(), message);
}

// Logs the message with the view and cursor position, then throws. Callers such as operator++ have
// no return after it, so it must never return normally.
void base::raise_error(std::string const& statement, std::string const& message) const {
    for (applog::logger l(log_level::error); l;) {
        l() << name_ << message;
        if (!statement.empty()) l() << "\n  SELECT " << statement;
        // Tests what describeTable asserts, so that reporting one error does not trip over an
        // assertion.
        if (!table_list_.empty() && !table_list_.front()->is_left_joined())
            l() << "\n  FROM " << describeTable();
        l() << "\n  ROW " << current_row_ << " / " << rows_;
        if (current_row_ >= rows_) l() << " [invalid row]";
        l.flush();
    }
    throw dba::logic_error(message);
}

} // namespace detail
} // namespace dba

namespace dba {

// Running a query stores rows and moves the cursor, while the set hands out its base as const;
// hence the cast.
unsigned query(select_set const& s, where_clause const& w, having_clause const& h, order_list const& o,
               limit const& l) {
    return const_cast<detail::base&>(s.base()).full_query(s, w, h, o, l);
}

sql_query subquery(const_select_set const& s, where_clause const& w, having_clause const& h,
                   order_list const& o, limit const& l) {
    return s.base().full_subquery(s, w, h, o, l);
}

// Carries over the subquery's tables, so an outer query using this condition also records them as
// read.
sql_boolean exists(sql_query const& q) {
    return sql_boolean(("EXISTS(" + q.get_expression()) + ")", q.tables);
}

int count(const_select_set const& s, where_clause const& w) {
    return s.base().full_count(s, w);
}

namespace detail {
// No separator is written between number and text, so the text must bring its own leading space: 3
// and " rows" give "3 rows".
void log_result_count(base const& b, std::size_t n, char const* what) {
    APPLOG(applog::log_level::info) << b.base_name() << n << what;
}
} // namespace detail

} // namespace dba
