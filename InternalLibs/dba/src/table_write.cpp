// The write forms of a declared table: inserts, updates and deletes with their hooks and logs.

#include <stdexcept>

#include "applog/logger.hpp"
#include "connection.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

namespace dba {

using applog::log_level;
using column_base = detail::column_base;

namespace {

// Resets a statement when the write is done with it, so that a kept statement never stays active.
struct statement_reset {
    sqlite::stmt& s;
    ~statement_reset() {
        try {
            sqlite::reset(s, true);
        } catch (...) {
        }
    }
};

} // namespace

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

void table::bind_set_values(sqlite::stmt& statement) const {
    int index = 1;
    for (auto const* c : column_list_) {
        detail::scalar_value_base const& v = c->value_base();
        if (v.is_set()) v.bind(statement, index++);
    }
}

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

void table::insert(column_base* key, bool hide_values) {
    throw_if_not_dirty();
    throw_if_not_unique_transaction();
    if (key && key->value_base().is_set()) raise_error("cannot set auto increment primary key");
    insert_args args;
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
    sqlite::stmt statement = h.prepare_cached(text);
    statement_reset reset{statement};
    bind_set_values(statement);
    if (exec_statement(h, statement, [&] { return head + insert_log_values(key, hide_values) + ")"; }) != 1)
        raise_error("failed to insert row");
    db.table_modified(qualified_table_name());
    args.rowid = h.last_insert_rowid();
    if (key) {
        APPLOG(log_level::debug) << base_name() << "setting primary key value: " << *args.rowid;
        key->value_base().set_rowid(*args.rowid);
    }
    insertPostHook(args);
    commitValues();
}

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
    sqlite::stmt statement = h.prepare_cached(head + values + ");");
    statement_reset reset{statement};
    bind_set_values(statement);
    unsigned const n =
        exec_statement(h, statement, [&] { return head + insert_log_values(nullptr, hide_values) + ")"; });
    if (n != 0) {
        db.table_modified(qualified_table_name());
        args.rowid = h.last_insert_rowid();
        insertPostHook(args);
    }
    commitValues();
    return n;
}

unsigned table::insertWhere(sql_boolean const& condition) {
    throw_if_not_dirty();
    throw_if_not_unique_transaction();
    insert_args args;
    args.condition = condition;
    insertPreHook(args);
    std::string names, values, logged;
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
                if (!atom.table) continue;
                detail::base const* b = atom.table;
                if (!source)
                    source = b;
                else if (source != b)
                    throw std::logic_error("expression from wrong table");
            }
            std::string const text = e.render(nullptr, "");
            values += text;
            logged += text;
        } else {
            insert_value(*c, values);
            logged += c->value_base().is_set()  ? c->value_base().sql_display()
                      : c->default_text.empty() ? std::string("NULL")
                                                : c->default_text;
        }
    }
    if (!any) raise_error("insert called with no values set");
    if (!source) raise_error("insertWhere called with no expression set");
    detail::table_set tables;
    std::string tail = " FROM " + source->fromClause(tables);
    if (!condition.is_true() || !source->filter().is_true())
        tail += " WHERE " + (source->filter() && condition).render(nullptr, "");
    tail += ";";
    std::string const head = "INSERT OR IGNORE INTO " + qualified_table_name() + " (" + names + ") SELECT ";
    db_sqlite const db = connection();
    detail::write_handle& h = db.current_write_handle();
    sqlite::stmt statement = h.prepare(head + values + tail);
    bind_set_values(statement);
    unsigned const n = exec(statement, head + logged + tail);
    if (n != 0) {
        db.table_modified(qualified_table_name());
        args.rowid = h.last_insert_rowid();
        insertPostHook(args);
    }
    commitValues();
    return n;
}

unsigned table::insertQuery(const_column_list const& columns, sql_query const& query) {
    throw_if_not_unique_transaction();
    if (columns.size() != query.column_count) raise_error("column count mismatch in insert");
    std::set<column_base const*> const distinct_columns(columns.begin(), columns.end());
    if (distinct_columns.size() != columns.size()) raise_error("duplicate columns in column list");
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
    std::string const text =
        "INSERT INTO " + qualified_table_name() + " (" + names + ") " + query.render(nullptr, "") + ";";
    db_sqlite const db = connection();
    sqlite::stmt statement = db.current_write_handle().prepare(text);
    db.tables_queried(query);
    unsigned const n = exec(statement, text);
    if (n != 0) {
        db.table_modified(qualified_table_name());
        insertPostHook(args);
    }
    return n;
}

unsigned table::updateWhere(sql_boolean const& given, bool filtered, bool hide_values) {
    throw_if_not_dirty();
    throw_if_not_unique_transaction();
    sql_boolean const condition = filtered ? filter() && given : given;
    updatePreHook(condition);
    std::string const qualified = qualified_table_name();
    // The statement, or with `logged` the log text, which shows values and bare column names.
    auto const text = [&](bool logged) {
        std::string out = "UPDATE " + qualified + " SET ";
        bool any = false;
        for (auto const* c : column_list_) {
            detail::scalar_value_base const& v = c->value_base();
            bool const expression = v.is_set_expression();
            if (!expression && !v.is_set()) continue;
            if (c->flags & const_column)
                raise_error("attempt to update CONST column '" + c->column_name + "'");
            if (any) out += ", ";
            any = true;
            out += c->column_name;
            if (expression)
                out += "=" + v.get_expression_raw().render(this, qualified);
            else if (!logged || hide_values)
                out += "=?";
            else
                out += "=" + v.sql_display();
        }
        if (!any) return std::string();
        if (!condition.is_true())
            out +=
                " WHERE " + (logged ? condition.render_logged(this, "") : condition.render(this, qualified));
        return logged ? out : out + ";";
    };
    std::string const statement = text(false);
    if (statement.empty()) return 0;
    APPLOG(log_level::debug) << base_name() << "compiling: " << statement;
    db_sqlite const db = connection();
    sqlite::stmt prepared = db.current_write_handle().prepare(statement);
    bind_set_values(prepared);
    unsigned const n = exec_statement(prepared, [&] { return text(true); });
    if (n != 0) {
        db.table_modified(qualified);
        updatePostHook(condition);
    }
    commitValues();
    return n;
}

unsigned table::deleteWhere(sql_boolean const& given, bool filtered) {
    throw_if_dirty();
    throw_if_not_unique_transaction();
    sql_boolean const condition = filtered ? filter() && given : given;
    std::string const qualified = qualified_table_name();
    std::string text = "DELETE FROM " + qualified;
    if (!condition.is_true()) text += " WHERE " + condition.render(this, qualified);
    text += ";";
    deletePreHook(condition);
    unsigned const n = exec(text);
    if (n != 0) {
        std::set<std::string> visited;
        connection().table_modified(qualified, visited);
        deletePostHook(condition);
    }
    return n;
}

void table::commitValues() {
    for (auto* c : column_list_)
        c->value_base().commit();
    clear_dirty();
}

void table::cascadeModified(std::set<std::string>& visited) const {
    db_sqlite const db = connection();
    for (auto const* c : column_list_) {
        for (auto const& r : c->referenced_by) {
            std::string const name = r.column->get_table()->qualified_table_name();
            switch (r.on_delete) {
            case column_base::cascade:
                db.table_modified(name, visited);
                break;
            case column_base::set_null:
                db.table_modified(name);
                break;
            case column_base::restrict:
            case column_base::automatic:
            default:
                break;
            }
        }
        for (auto const& k : c->counters)
            db.table_modified(k.column->get_table()->qualified_table_name());
    }
}

} // namespace dba
