// The write forms of a declared table: inserts, updates and deletes with their hooks and logs.

#include <stdexcept>

#include <boost/optional.hpp>

#include "applog/logger.hpp"
#include "connection.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "statement_cache.hpp"

namespace dba {

using applog::log_level;
using column_base = detail::column_base;

using detail::statement_reset;

// Appends one column's entry to a VALUES list: a placeholder for a set value, otherwise the
// default text as raw SQL, otherwise NULL. For a set column, one with default 0 and a nullable one
// without default, the list becomes ?,0,NULL. Each placeholder needs a matching bind, which
// bind_set_values makes by walking the columns in the same order.
void table::insert_value(column_base const& c, std::string& statement) const {
    if (c.value_base().is_set()) {
        statement += "?";
    } else if (!c.default_text.empty()) {
        statement += c.default_text;
    } else {
        if (c.flags & not_null) raise_error("no value assigned to NOT NULL column '" + c.column_name + "'");
        statement += "NULL";
    }
}

// Follows the same precedence as insert_value, so the logged list lines up entry by entry with the
// executed one.
std::string table::insert_log_values(column_base const* key, bool hide_values) const {
    std::string out;
    bool first = true;
    for (auto const* c : column_list_) {
        if (c == key) continue;
        if (!first) out += ",";
        first = false;
        detail::scalar_value_base const& v = c->value_base();
        if (v.is_set())
            out += hide_values ? std::string("?") : v.sql_display();
        else if (!c->default_text.empty())
            out += c->default_text;
        else
            out += "NULL";
    }
    return out;
}

bool table::bind_set_values(sqlite::stmt& statement) const {
    int index = 1;
    bool large = false;
    for (auto const* c : column_list_) {
        detail::scalar_value_base const& v = c->value_base();
        // The bind stands left of the || so that it still runs once large is true; swapped, later
        // columns would stay unbound. The index advances for set columns only: with the second of
        // three unset, the first and third get parameters 1 and 2. A value of exactly 4096 bytes
        // does not count as large.
        if (v.is_set()) large = v.bind(statement, index++) > detail::kept_binding_bytes || large;
    }
    return large;
}

// Returns the statement up to the opening parenthesis of the values, such as INSERT INTO
// main.users (name,age) VALUES (, built once per pair of key and or_ignore. The reference points
// into insert_heads_, which append_column and remove_column clear, so it must not be kept across a
// change of columns.
std::string const& table::insert_head(column_base const* key, bool or_ignore) {
    for (insert_head_entry const& e : insert_heads_)
        if (e.key == key && e.or_ignore == or_ignore) return e.text;
    std::string names;
    for (auto const* c : column_list_) {
        if (c == key) continue;
        if (!names.empty()) names += ",";
        names += c->column_name;
    }
    std::string text = (or_ignore ? "INSERT OR IGNORE INTO " : "INSERT INTO ") + qualified_table_name() +
                       " (" + names + ") VALUES (";
    return insert_heads_.emplace_back(insert_head_entry{key, or_ignore, std::move(text)}).text;
}

// Inserts one row from the assigned values. A given key column is left out of the statement and
// receives the new rowid afterwards. An exception on the way skips commitValues, so the assigned
// values are then not committed.
void table::insert(column_base* key, bool hide_values) {
    throw_if_not_dirty();
    throw_if_not_unique_transaction();
    // bind_set_values does not skip the key, so a set key would bind a value that has no
    // placeholder.
    if (key && key->value_base().is_set()) raise_error("cannot set auto increment primary key");
    insert_args args;
    // Runs before the values are rendered, so that column values assigned by the hook still reach
    // the statement.
    insertPreHook(args);
    std::string values;
    bool any = false;
    for (auto const* c : column_list_) {
        if (c == key) continue;
        if (c->value_base().is_set_expression())
            raise_error("cannot set expression (use insertWhere instead)");
        if (any) values += ",";
        any = true;
        insert_value(*c, values);
    }
    if (!any) raise_error("insert called with no values set");
    std::string const& head = insert_head(key, false);
    db_sqlite const db = connection();
    detail::write_handle& h = db.current_write_handle();
    std::string text;
    text.reserve(head.size() + values.size() + 2);
    text += head;
    text += values;
    text += ");";
    {
        // One hold of the connection's mutex for the statement's calls; released before the hooks.
        sqlite::connection_lock held(h.db);
        sqlite::stmt statement = h.prepare_cached(text);
        // Declared after the statement and the lock, so it is destroyed first and the reset
        // happens under the connection's mutex. release_values starts as true, so a throw during
        // binding also clears what was bound.
        statement_reset reset{statement};
        reset.release_values = bind_set_values(statement);
        if (exec_statement(h, statement, [&] { return head + insert_log_values(key, hide_values) + ")"; }) !=
            1)
            raise_error("failed to insert row");
        // Read under the same hold of the mutex, before another thread's insert on this connection
        // can replace it.
        args.rowid = h.last_insert_rowid();
    }
    db.table_modified(qualified_table_name());
    if (key) {
        APPLOG(log_level::debug) << base_name() << "setting primary key value: " << *args.rowid;
        // Set before the post hook, so the hook can already read the new key.
        key->value_base().set_rowid(*args.rowid);
    }
    insertPostHook(args);
    commitValues();
}

// Works like insert, but names all columns, a primary key included, and accepts that a conflict
// leaves the row out. It then returns 0 and skips the post hook, yet still commits the values.
unsigned table::insertOrIgnore(bool hide_values) {
    throw_if_not_dirty();
    throw_if_not_unique_transaction();
    insert_args args;
    insertPreHook(args);
    std::string values;
    bool any = false;
    for (auto const* c : column_list_) {
        if (c->value_base().is_set_expression())
            raise_error("cannot set expression (use insertWhere instead)");
        if (any) values += ",";
        any = true;
        insert_value(*c, values);
    }
    if (!any) raise_error("insert called with no values set");
    std::string const& head = insert_head(nullptr, true);
    db_sqlite const db = connection();
    detail::write_handle& h = db.current_write_handle();
    unsigned n = 0;
    {
        sqlite::connection_lock held(h.db);
        sqlite::stmt statement = h.prepare_cached(head + values + ");");
        statement_reset reset{statement};
        reset.release_values = bind_set_values(statement);
        n = exec_statement(h, statement, [&] { return head + insert_log_values(nullptr, hide_values) + ")"; });
        // After an ignored row the connection would still report the rowid of an earlier insert.
        if (n != 0) args.rowid = h.last_insert_rowid();
    }
    if (n != 0) {
        db.table_modified(qualified_table_name());
        insertPostHook(args);
    }
    commitValues();
    return n;
}

// Builds INSERT OR IGNORE ... SELECT, where columns holding an expression read from one source
// table and the others contribute the same value to each selected row. With column a set to an
// expression and b to a plain value, the select list is the rendered expression, a comma and a
// placeholder.
unsigned table::insertWhere(sql_boolean const& condition) {
    throw_if_not_dirty();
    throw_if_not_unique_transaction();
    insert_args args;
    args.condition = condition;
    insertPreHook(args);
    std::string names, logged;
    detail::bound_sql values;
    detail::base const* source = nullptr;
    bool any = false;
    for (auto const* c : column_list_) {
        if (any) {
            names += ",";
            values += ",";
            logged += ",";
        }
        any = true;
        names += c->column_name;
        detail::scalar_value_base const& v = c->value_base();
        if (v.is_set_expression()) {
            detail::expression const& e = v.get_expression_raw();
            for (auto const& atom : e.atoms) {
                // Atoms without a table are plain text and do not decide the source; the others
                // must all name the same one.
                if (!atom.table) continue;
                detail::base const* b = atom.table;
                if (!source)
                    source = b;
                else if (source != b)
                    throw std::logic_error("expression from wrong table");
            }
            e.render_bound(nullptr, "", values);
            logged += e.render(nullptr, "");
        } else {
            // add_column is used for a set value because insert_value would append just the
            // question mark, without recording the parameter to bind.
            if (v.is_set())
                values.add_column(v);
            else
                insert_value(*c, values.text);
            logged += c->value_base().is_set()  ? c->value_base().sql_display()
                      : c->default_text.empty() ? std::string("NULL")
                                                : c->default_text;
        }
    }
    if (!any) raise_error("insert called with no values set");
    // Also reached when expressions are set but none of them names a table, since there is nothing
    // to select from.
    if (!source) raise_error("insertWhere called with no expression set");
    detail::table_set tables;
    detail::atom_list tail_atoms{detail::atom_type(" FROM ")};
    tail_atoms = tail_atoms + source->from_atoms(tables);
    // The standing filter applied here is the source's, not that of the table written to.
    if (!condition.is_true() || !source->filter().is_true())
        tail_atoms = (tail_atoms + " WHERE ") + (source->filter() && condition).get_expression();
    tail_atoms.push_back(detail::atom_type(";"));
    detail::expression const tail(std::move(tail_atoms), {});
    std::string const head = "INSERT OR IGNORE INTO " + qualified_table_name() + " (" + names + ") SELECT ";
    detail::bound_sql sql;
    // Parameters are numbered by position, so those of the select list must be in place before the
    // tail appends the ones of its WHERE clause.
    sql.text = head;
    sql.text += values.text;
    sql.parameters = values.parameters;
    sql.kept = values.kept;
    tail.render_bound(nullptr, "", sql);
    db_sqlite const db = connection();
    detail::write_handle& h = db.current_write_handle();
    unsigned const n = exec_bound(h, sql, [&] { return head + logged + tail.render(nullptr, ""); });
    if (n != 0) {
        db.table_modified(qualified_table_name());
        args.rowid = h.last_insert_rowid();
        insertPostHook(args);
    }
    commitValues();
    return n;
}

// Inserts the rows of a query. Assigned column values play no part, so there is no dirty check and
// no commitValues.
unsigned table::insertQuery(const_column_list const& columns, sql_query const& query) {
    throw_if_not_unique_transaction();
    if (columns.size() != query.column_count) raise_error("column count mismatch in insert");
    // The set drops repeats: a list of a, b, a has three entries but two distinct ones.
    std::set<column_base const*> const distinct_columns(columns.begin(), columns.end());
    if (distinct_columns.size() != columns.size()) raise_error("duplicate columns in column list");
    // A NOT NULL column must be listed even when it has default text, because the defaults are not
    // added to this statement.
    for (auto const* c : column_list_)
        if ((c->flags & not_null) && !distinct_columns.count(c))
            raise_error("no value assigned to NOT NULL column '" + c->column_name + "'");
    insert_args args;
    args.columns = columns;
    args.query = query;
    insertPreHook(args);
    std::string names;
    for (auto const* c : columns) {
        if (c->get_table() != this) raise_error("column not from this table");
        if (!names.empty()) names += ",";
        names += c->column_name;
    }
    if (names.empty()) raise_error("insert called with no columns");
    std::string const head = "INSERT INTO " + qualified_table_name() + " (" + names + ") ";
    detail::bound_sql sql;
    sql.text = head;
    query.render_bound(nullptr, "", sql);
    sql.text += ';';
    db_sqlite const db = connection();
    detail::write_handle& h = db.current_write_handle();
    db.tables_queried(query);
    unsigned const n = exec_bound(h, sql, [&] { return head + query.render(nullptr, "") + ";"; });
    if (n != 0) {
        db.table_modified(qualified_table_name());
        insertPostHook(args);
    }
    return n;
}

unsigned table::updateWhere(sql_boolean const& given, bool filtered, bool hide_values) {
    throw_if_not_dirty();
    throw_if_not_unique_transaction();
    // Without a standing filter the given condition is used as it is, not copied.
    boost::optional<sql_boolean> combined;
    if (filtered && !filter().is_true()) combined.emplace(filter() && given);
    sql_boolean const& condition = combined ? *combined : given;
    // Runs before the SET list is built, so assignments made by the hook are included.
    updatePreHook(condition);
    std::string const& qualified = qualified_table_name();
    detail::bound_sql statement;
    // The extra four entries leave room for the condition's parameters; the vector grows if there
    // are more.
    statement.parameters.reserve(column_list_.size() + 4);
    statement.text = "UPDATE " + qualified + " SET ";
    bool any = false;
    for (auto const* c : column_list_) {
        detail::scalar_value_base const& v = c->value_base();
        bool const expression = v.is_set_expression();
        if (!expression && !v.is_set()) continue;
        if (c->flags & const_column) raise_error("attempt to update CONST column '" + c->column_name + "'");
        if (any) statement += ", ";
        any = true;
        statement += c->column_name + "=";
        // The UPDATE declares no alias, so rendering receives this table and its qualified name in
        // place of the nullptr and empty string that insertWhere passes.
        if (expression)
            v.get_expression_raw().render_bound(this, qualified, statement);
        else
            statement.add_column(v);
    }
    // An empty SET list is no valid SQL, so nothing is executed, and the post hook and
    // commitValues are skipped too.
    if (!any) return 0;
    if (!condition.is_true()) {
        statement += " WHERE ";
        condition.render_bound(this, qualified, statement);
    }
    statement += ";";
    // The log text shows values and bare column names.
    auto const logged = [&] {
        // Reads the column values through references, so it has to run before commitValues.
        std::string out = "UPDATE " + qualified + " SET ";
        bool first = true;
        for (auto const* c : column_list_) {
            detail::scalar_value_base const& v = c->value_base();
            bool const expression = v.is_set_expression();
            if (!expression && !v.is_set()) continue;
            if (!first) out += ", ";
            first = false;
            out += c->column_name + "=";
            if (expression)
                out += v.get_expression_raw().render(this, qualified);
            else if (hide_values)
                out += "?";
            else
                out += v.sql_display();
        }
        if (!condition.is_true()) out += " WHERE " + condition.render_logged(this, "");
        return out;
    };
    APPLOG(log_level::debug) << base_name() << "compiling: " << statement.text;
    db_sqlite const db = connection();
    unsigned const n = exec_bound(db.current_write_handle(), statement, logged);
    if (n != 0) {
        db.table_modified(qualified);
        updatePostHook(condition);
    }
    // Reached also when no row matched; just the notification and the post hook depend on n.
    commitValues();
    return n;
}

unsigned table::deleteWhere(sql_boolean const& given, bool filtered) {
    // A delete uses no assigned values, so pending ones are refused rather than silently passed
    // over.
    throw_if_dirty();
    throw_if_not_unique_transaction();
    // Without a standing filter the given condition is used as it is, not copied.
    boost::optional<sql_boolean> combined;
    if (filtered && !filter().is_true()) combined.emplace(filter() && given);
    sql_boolean const& condition = combined ? *combined : given;
    std::string const& qualified = qualified_table_name();
    std::string const head = "DELETE FROM " + qualified;
    detail::bound_sql sql;
    sql.text = head;
    // A condition that is plainly true leaves out the WHERE clause, and the statement then deletes
    // all rows.
    if (!condition.is_true()) {
        sql.text += " WHERE ";
        condition.render_bound(this, qualified, sql);
    }
    sql.text += ";";
    deletePreHook(condition);
    unsigned const n = exec_bound(sql, [&] {
        std::string text = head;
        if (!condition.is_true()) text += " WHERE " + condition.render(this, qualified);
        return text + ";";
    });
    if (n != 0) {
        // Inserts and updates notify without a visited set. A delete can reach further tables, and
        // cascadeModified hands this same set on along cascading links.
        std::set<std::string> visited;
        connection().table_modified(qualified, visited);
        deletePostHook(condition);
    }
    return n;
}

// Ends a write: the values are committed before the table's dirty mark is cleared, after which
// insert and updateWhere need a new assignment.
void table::commitValues() {
    for (auto* c : column_list_)
        c->value_base().commit();
    clear_dirty();
}

// Reports the tables that a delete from this one changes indirectly. If orders.user_id references
// users.id with cascade, a delete from users reports orders as modified, with the visited set,
// because its rows may be deleted too.
void table::cascadeModified(std::set<std::string>& visited) const {
    db_sqlite const db = connection();
    for (auto const* c : column_list_) {
        for (auto const& r : c->referenced_by) {
            std::string const name = r.column->get_table()->qualified_table_name();
            switch (r.on_delete) {
            case column_base::cascade:
                db.table_modified(name, visited);
                break;
            // The referencing rows are updated, not deleted, so the walk along on_delete links is
            // not continued from there.
            case column_base::set_null:
                db.table_modified(name);
                break;
            // With restrict, referencing rows block the delete instead of changing.
            // set_foreign_key has already replaced automatic before it stores a link.
            case column_base::restrict:
            case column_base::automatic:
            default:
                break;
            }
        }
        // Counters hang on the referencing column, so a delete here also changes the tables that
        // hold the counting columns.
        for (auto const& k : c->counters)
            db.table_modified(k.column->get_table()->qualified_table_name());
    }
}

} // namespace dba
