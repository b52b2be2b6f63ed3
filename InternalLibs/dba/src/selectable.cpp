/*
 * Ties columns, aggregates and functions to their table. Constructors build an item's expression
 * from the table's alias and register the item in the table's lists; destructors take it out
 * again, so the table has to be built first and destroyed last. The write code later walks those
 * lists. Foreign keys and counters link columns across tables, and the scalar value code forwards
 * row and dirty state to the owner's table.
 */
#include "dba/detail/selectable.hpp"

#include "applog/assert.hpp"
#include "connection.hpp"
#include "dba/table.hpp"

namespace dba::detail {

namespace {

// Indexed by an aggregate's kind, so the order must follow the enumerators. Each entry opens a
// parenthesis that select_expression closes.
char const* const aggregate_prefix[] = {"COUNT(", "COUNT(DISTINCT ", "MIN(",          "AVG(",
                                        "SUM(",   "TOTAL(",          "GROUP_CONCAT(", "MAX("};

// Equal when both hold the same live connection.
bool same_connection(dba::table const& a, dba::table const& b) {
    // A dba::logic_error counts as a mismatch, so the callers raise their own error about the
    // database.
    try {
        return !(a.connection() != b.connection());
    } catch (dba::logic_error const&) {
        return false;
    }
}

} // namespace

// Fallback for items without a value. The table's clearValues calls value_base() on each
// registered item, so a registered type needs its own version.
scalar_value_base& selectable::value_base() {
    throw dba::logic_error("no access to value from invalid column");
}

scalar_value_base const& selectable::value_base() const {
    throw dba::logic_error("no access to value from invalid column");
}

void selectable::raise_error(std::string const& message) const {
    if (!table_) throw dba::logic_error(message);
    query_base().raise_error(select_expression(true), message);
}

std::string selectable::qualified_table_name() const {
    return table_ ? table_->qualified_table_name() : std::string();
}

base& selectable::query_base() const {
    return *table_;
}

column_base::column_base(dba::table* t, std::string const& name, std::string type, std::string default_value,
                         int flags_)
    : selectable(t), column_name(name), sql_type(std::move(type)), default_text(std::move(default_value)),
      flags(static_cast<std::uint32_t>(flags_)) {
    // The name goes unquoted into SQL, hence the check before the column is registered.
    if (!dba::is_plain_identifier(name)) throw dba::logic_error("invalid column name '" + name + "'");
    set_expression(atom_type(t->alias() + "." + name, name, t), t->qualified_table_name());
    selected = true;
    t->append_column(*this);
}

column_base::~column_base() {
    table_->remove_column(*this);
}

std::string column_base::select_expression(bool qualified) const {
    if (qualified) return table_->qualified_table_name() + "." + column_name;
    return table_->alias() + "." + column_name;
}

// Unlike in select_expression, the qualified form is the bare name: for column id and alias t,
// true gives id and false gives t.id.
std::string column_base::select_name(bool qualified) const {
    if (qualified) return column_name;
    return table_->alias() + "." + column_name;
}

void column_base::set_foreign_key(column_base& other, fk_action on_delete, fk_action on_update) {
    if (&other == this) other.query_base().raise_error("cannot reference self");
    if (!same_connection(*table_, *other.table_))
        query_base().raise_error("referenced column must be from same database");
    if (type() != other.type()) query_base().raise_error("referenced column has different type");
    // on_delete is resolved first because the default of on_update depends on it. With both
    // automatic, a NOT NULL column gets cascade and cascade, a nullable one set_null and cascade;
    // restrict on delete turns an automatic on_update into restrict.
    bool const nn = (flags & not_null) != 0;
    if (on_delete == automatic) on_delete = nn ? cascade : set_null;
    if (on_update == automatic) on_update = on_delete != restrict ? cascade : restrict;
    if (nn && (on_delete == set_null || on_update == set_null))
        query_base().raise_error("cannot set null on not null column");
    references.push_back({&other, on_delete, on_update});
    other.referenced_by.push_back({this, on_delete, on_update});
}

void column_base::set_foreign_key(dba::table& other, fk_action on_delete, fk_action on_update) {
    auto const key = other.primaryKey();
    // An empty key is refused as well, so front() below has an element.
    if (key.size() != 1) query_base().raise_error("referenced table has multi-column primary key");
    set_foreign_key(*key.front(), on_delete, on_update);
}

void column_base::count_references(column_base& referencing) {
    if (&referencing == this) query_base().raise_error("cannot reference self");
    if (!same_connection(*table_, *referencing.table_))
        query_base().raise_error("referenced column must be from same database");
    auto const key = table_->primaryKey();
    if (key.size() != 1) query_base().raise_error("table must have single primary key column");
    // The type is compared with this table's primary key, not with this column. The link is stored
    // on the referencing column, where cascadeModified reads it.
    if (key.front()->type() != referencing.type())
        query_base().raise_error("referenced column has different type");
    referencing.counters.push_back({this});
}

aggregate_base::aggregate_base(dba::table& t, selectable const* column_, aggregates kind_)
    : selectable(&t), column(column_), kind(kind_) {
    name = t.addAggregate(*this);
    set_expression(atom_type(name), t.qualified_table_name());
    selected = true;
}

aggregate_base::~aggregate_base() {
    table_->remove_function(*this);
}

std::string aggregate_base::select_expression(bool qualified) const {
    APPLOG_ASSERT(column);
    // With the second prefix, column t.id and name t_a0 this gives COUNT(DISTINCT t.id) AS t_a0.
    return aggregate_prefix[kind] + column->select_expression(qualified) + ") AS " + name;
}

std::string aggregate_base::select_name(bool) const {
    return name;
}

function_base::function_base(dba::table& t, table_set const& more_tables) : selectable(&t) {
    name = t.addFunction(*this);
    set_expression(name, more_tables);
    selected = true;
}

function_base::~function_base() {
    table_->remove_function(*this);
}

std::string function_base::select_name(bool) const {
    return name;
}

bool scalar_value_base::is_available() const {
    return current_loaded || owner->query_base().current_row() < row_presence.size();
}

void scalar_value_base::set_rowid(long long) {
    raise_error("cannot set rowid on function value");
}

void scalar_value_base::set_dirty() {
    owner->query_base().set_dirty();
}

unsigned scalar_value_base::current_row() const {
    unsigned const row = owner->query_base().current_row();
    // Rows count from zero, so a current row equal to size() is already outside.
    if (row >= row_presence.size()) raise_error("value not available");
    return row;
}

} // namespace dba::detail
