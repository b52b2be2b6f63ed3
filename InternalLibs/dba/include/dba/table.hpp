#pragma once

// A declared table. A table class derives from it, passes its qualified name (a schema, a point and the
// table name, such as "main.albums"; a bare name means schema "main") and an open connection, declares
// its columns as members and names its primary key in primaryKey(). The table object is also a query
// cursor (dba/query.hpp); tables joined into one view share one query base.
//
//     struct albums : dba::table {
//         explicit albums(dba::db_sqlite const& db) : dba::table("main.albums", db) {}
//         dba::column<long long, 1> albumid{this, "albumid"};
//         dba::column<std::string> name{this, "name"};
//         std::vector<column_base*> primaryKey() override { return {&albumid}; }
//     };
//
// Schema and table names, like column names, must be plain identifiers ([A-Za-z_][A-Za-z0-9_]*): the
// constructor refuses any other with dba::logic_error, since some names come from configuration.

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "dba/db_sqlite.hpp"
#include "dba/detail/base.hpp"
#include "dba/detail/selectable.hpp"
#include "dba/expressions.hpp"

namespace sqlite {
class stmt;
}

namespace dba {

namespace detail {
// A callable that makes a statement's log text, referred to without a copy (no allocation per
// statement): the text is built only when a sink takes the line. The callable outlives the call it is
// passed to.
class log_text_fn {
  public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, log_text_fn>) log_text_fn(F const& f) noexcept
        : object_(&f), call_([](void const* o) -> std::string { return (*static_cast<F const*>(o))(); }) {}
    std::string operator()() const { return call_(object_); }

  private:
    void const* object_;
    std::string (*call_)(void const*);
};
} // namespace detail

// The columns an insert from a query fills, in the order of the query's selected columns.
using const_column_list = std::vector<detail::column_base const*>;

// True for a plain SQL identifier: [A-Za-z_][A-Za-z0-9_]*.
bool is_plain_identifier(std::string const& name);

class table : public virtual detail::base {
  public:
    using column_base = detail::column_base;
    // The arguments of an insert, given to the insert hooks.
    struct insert_args;

    table(std::string const& name, db_sqlite const& connection);
    table(table const&) = delete;
    table& operator=(table const&) = delete;
    virtual ~table();

    // The primary-key columns in key order.
    virtual std::vector<column_base*> primaryKey() = 0;
    std::vector<column_base const*> primaryKey() const;

    virtual void insertPreHook(insert_args const&) const {}
    virtual void insertPostHook(insert_args const&) const {}
    virtual void updatePreHook(sql_boolean const&) {}
    virtual void updatePostHook(sql_boolean const&) {}
    virtual void deletePreHook(sql_boolean const&) {}
    virtual void deletePostHook(sql_boolean const&) {}

    // Schema, ".", table name (for example "main.albums", "temp.transfers_current").
    std::string const& qualified_table_name() const noexcept { return qualified_name_; }
    std::string const& schema() const noexcept { return schema_; }
    // The table name without schema (a column may be called "name").
    std::string const& table_name() const noexcept { return name_; }
    std::string const& alias() const noexcept { return alias_; }
    bool is_left_joined() const noexcept { return left_join_; }
    void mark_left_joined() noexcept { left_join_ = true; }
    sql_boolean const& join_condition() const noexcept { return join_condition_; }

    // The join condition of this table in a view becomes join condition AND condition.
    void ON(sql_boolean const& condition);

    void append_column(column_base& c);
    void remove_column(column_base& c);
    void remove_function(detail::selectable& s);
    // Alias, "_f" or "_a", and the number of functions and aggregates added before.
    std::string addFunction(detail::selectable& s);
    std::string addAggregate(detail::selectable& s);

    void setSelected(bool selected);
    void clearValues();
    void clearRowVectors();
    unsigned setValueCount() const;
    boost::shared_ptr<unsigned long> rowsAffectedCounter();

    std::vector<column_base*> const& columns() const noexcept { return column_list_; }
    std::vector<detail::selectable*> const& functions() const noexcept { return function_list_; }

    // The statement executor. Needs a unique transaction on the thread. Logs "EXEC " and the text, then
    // the count and " rows affected", at INFO (at DEBUG while a rows-affected counter is held, which
    // then also receives the count); an empty text logs "EMPTY EXEC" and runs nothing.
    unsigned exec(std::string const& sql);
    // The same for a prepared and bound statement; the text only goes to the log.
    unsigned exec(sqlite::stmt const& statement, std::string const& log_text);

    // Schema statements derived from the declaration. The schema only grows: tables are created,
    // missing columns added, indexes kept as declared ("dba_index_<table>__<column>") and the
    // reference triggers ("dba_trig_<table>__...") made again; NOT NULL, UNIQUE and FOREIGN KEY
    // clauses are never written.
    std::string createTableSQL() const;
    void createTable();
    bool tableExists() const;
    bool columnExists(column_base const& c) const;
    std::string addColumnSQL(column_base const& c) const;
    void addColumns();
    void updateTable();
    std::string updateTableSQL() const;
    std::string indexSQL() const;
    void updateIndexes();
    std::string dropTriggersSQL() const;
    std::string triggerSQL() const;
    void updateTriggers();
    // Sets NULL cells of NOT NULL columns that have a default text to that default.
    void fillDefaults();

    // Writes. Every form needs a unique transaction on the thread, records the table as modified and
    // calls the hooks. With hide_values the log text shows "?" for every assigned value, which is still
    // bound.
    // Inserts one row; the key column, when given, is left to SQLite and receives the new rowid.
    void insert(column_base* key = nullptr, bool hide_values = false);
    // INSERT OR IGNORE of one row: 1, or 0 when a unique index refuses it.
    unsigned insertOrIgnore(bool hide_values = false);
    // INSERT OR IGNORE ... SELECT from the tables that the assigned expressions read.
    unsigned insertWhere(sql_boolean const& condition);
    // INSERT of the rows of a compiled subquery into the listed columns.
    unsigned insertQuery(const_column_list const& columns, sql_query const& query);
    unsigned updateWhere(sql_boolean const& condition, bool filtered = true, bool hide_values = false);
    unsigned deleteWhere(sql_boolean const& condition, bool filtered = true);
    void commitValues();
    // Records as modified the tables that this table's delete triggers change.
    void cascadeModified(std::set<std::string>& visited) const;

  protected:
    // The executor for a rendered statement: prepared through the connection's cache, bound, and
    // prepared again once when a kept statement fails with a schema change. Logs as exec does, with
    // the log text built only when a sink takes it.
    unsigned exec_bound(detail::bound_sql const& sql, detail::log_text_fn log_text);
    unsigned exec_bound(detail::write_handle& handle, detail::bound_sql const& sql,
                        detail::log_text_fn log_text);

  private:
    // The value part of one column of an insert, into the statement and the log text.
    // The value part of one column of an insert in the statement.
    void insert_value(column_base const& c, std::string& statement) const;
    // The log text's values of an insert: built only when a sink takes the line.
    std::string insert_log_values(column_base const* key, bool hide_values) const;
    // Binds the set values in column order; true when a long text or blob was bound.
    bool bind_set_values(sqlite::stmt& statement) const;
    // The executor with a log text that is built only when a sink takes it.
    unsigned exec_statement(sqlite::stmt const& statement, detail::log_text_fn log_text);
    // The same on the write handle of the unique transaction that the caller has already checked.
    unsigned exec_statement(detail::write_handle& handle, sqlite::stmt const& statement,
                            detail::log_text_fn log_text);

    // "INSERT [OR IGNORE ]INTO <table> (<columns but the key>) VALUES (": the same for every row, so it is
    // made once per key column and form, and again when the column list changes.
    std::string const& insert_head(column_base const* key, bool or_ignore);

    struct insert_head_entry {
        column_base const* key;
        bool or_ignore;
        std::string text;
    };

    bool left_join_ = false;
    sql_boolean join_condition_{true};
    std::string schema_;
    std::string name_;
    std::string qualified_name_;
    std::string alias_;
    boost::weak_ptr<unsigned long> rows_affected_counter_;
    std::vector<column_base*> column_list_;
    std::vector<detail::selectable*> function_list_;
    // A deque, so that a head in use stays in place when another is added.
    std::deque<insert_head_entry> insert_heads_;
};

struct table::insert_args {
    boost::optional<sql_boolean const&> condition;
    boost::optional<const_column_list const&> columns;
    boost::optional<sql_query const&> query;
    boost::optional<long long> rowid;
};

// The catalogue table of a schema: "temp.sqlite_temp_master" for "temp", else "<schema>.sqlite_master".
std::string master_table_name(std::string const& schema);

} // namespace dba
