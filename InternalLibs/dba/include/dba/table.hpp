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

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "dba/db_sqlite.hpp"
#include "dba/detail/base.hpp"
#include "dba/detail/selectable.hpp"
#include "dba/expressions.hpp"

namespace dba {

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
    std::string qualified_table_name() const { return schema_ + "." + name_; }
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

  private:
    bool left_join_ = false;
    sql_boolean join_condition_{true};
    std::string schema_;
    std::string name_;
    std::string alias_;
    boost::weak_ptr<unsigned long> rows_affected_counter_;
    std::vector<column_base*> column_list_;
    std::vector<detail::selectable*> function_list_;
};

} // namespace dba
