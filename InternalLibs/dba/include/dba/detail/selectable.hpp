#pragma once

// What a SELECT list can name: table columns, computed functions and aggregates, each with the value
// holder that receives its rows. Columns carry their declaration (name, SQL type, default, flags) and
// their relations to other columns (foreign keys, reference counters), which the schema code turns into
// indexes and triggers.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <typeinfo>
#include <vector>

#include "dba/detail/expression.hpp"

namespace sqlite {
class stmt;
}

namespace dba {

class table;

// Aggregate functions of a SELECT list.
enum aggregates : int {
    aggregate_count = 0,
    aggregate_count_distinct = 1,
    aggregate_min = 2,
    aggregate_avg = 3,
    aggregate_sum = 4,
    aggregate_total = 5,
    aggregate_group_concat = 6,
    aggregate_max = 7
};

// Column flags.
enum column_flag : int {
    not_null = 1,
    const_column = 2,
    no_index = 4,
    indexed = 8,
    unique_index = 16,
    autoincrement = 32
};

namespace detail {

class base;
class scalar_value_base;

class selectable : public virtual expression {
  public:
    selectable() = default;
    explicit selectable(dba::table* t) : table_(t) {}
    selectable(selectable const&) = delete;
    selectable& operator=(selectable const&) = delete;

    virtual bool is_aggregate() const { return false; }
    virtual ~selectable() = default;
    // false: the form used inside queries (aliased); true: the fully qualified form used in reports.
    virtual std::string select_expression(bool qualified = false) const = 0;
    virtual std::string select_name(bool qualified = false) const = 0;
    // The holder of this selectable's rows; dba::logic_error "no access to value from invalid column"
    // for a selectable without one.
    virtual scalar_value_base& value_base();
    virtual scalar_value_base const& value_base() const;
    virtual std::type_info const& type() const = 0;

    // Logs the misuse with this selectable's expression through its table's query base and throws
    // dba::logic_error with the message.
    [[noreturn]] void raise_error(std::string const& message) const;
    std::string qualified_table_name() const;
    dba::table* get_table() const { return table_; }
    detail::base& query_base() const;

    dba::table* table_ = nullptr;
    bool selected = false;
};

class column_base : public selectable {
  public:
    enum fk_action : std::uint32_t { restrict = 0, cascade = 1, set_null = 2, automatic = 3 };
    struct constraint_record {
        column_base* column;
        fk_action on_delete;
        fk_action on_update;
    };
    struct counter_record {
        column_base* column;
    };

    // Registers the column with its table. The name must be a plain identifier
    // ([A-Za-z_][A-Za-z0-9_]*), else dba::logic_error before anything is registered.
    column_base(dba::table* t, std::string const& name, std::string sql_type, std::string default_text,
                int flags);
    ~column_base() override;

    std::string select_expression(bool qualified = false) const override;
    std::string select_name(bool qualified = false) const override;

    // This column references `other`; `automatic` actions are resolved here.
    void set_foreign_key(column_base& other, fk_action on_delete, fk_action on_update);
    // This column references the single-column primary key of `other`.
    void set_foreign_key(dba::table& other, fk_action on_delete, fk_action on_update);
    // This column counts the rows whose `referencing` column holds this table's key.
    void count_references(column_base& referencing);

    std::string column_name;
    std::string sql_type;
    std::string default_text;
    std::uint32_t flags;
    std::list<constraint_record> references;
    std::list<constraint_record> referenced_by;
    std::list<counter_record> counters;
};

class aggregate_base : public selectable {
  public:
    aggregate_base(dba::table& t, selectable const* column, aggregates kind);
    ~aggregate_base() override;

    bool is_aggregate() const override { return true; }
    std::string select_expression(bool qualified = false) const override;
    std::string select_name(bool qualified = false) const override;

    std::string name;
    selectable const* column;
    aggregates kind;
};

class function_base : public selectable {
  public:
    function_base(dba::table& t, table_set const& tables);
    ~function_base() override;

    std::string select_name(bool qualified = false) const override;

    std::string name;
};

// Receives the rows of one selectable: which rows are NULL here, the values in the typed holder.
class scalar_value_base {
  public:
    explicit scalar_value_base(selectable* owner_) : owner(owner_) {}
    scalar_value_base(scalar_value_base const&) = delete;
    scalar_value_base& operator=(scalar_value_base const&) = delete;

    virtual bool is_available() const;
    virtual bool is_set() const { return false; }
    virtual bool is_set_expression() const = 0;
    virtual ~scalar_value_base() = default;
    virtual std::string sql_display() const = 0;
    virtual expression const& get_expression_raw() const = 0;
    // Binds the current value; returns the size of a bound text or blob (0 for other values).
    virtual std::size_t bind(sqlite::stmt& s, int index) const = 0;
    virtual void set_rowid(long long rowid);
    virtual void commit() {}
    virtual void clear() = 0;
    virtual void clear_row_vector() = 0;
    virtual void push_row_value(sqlite::stmt const& s, unsigned int index) = 0;

    // The owning query base now holds values set for writing.
    void set_dirty();
    // The cursor's row; "value not available" past the loaded rows.
    unsigned current_row() const;
    [[noreturn]] void raise_error(std::string const& message) const { owner->raise_error(message); }

    std::vector<bool> row_presence;
    // Set once the current row's value has been converted (a cache, so also set by const readers).
    mutable bool current_loaded = false;
    selectable* owner;
};

} // namespace detail
} // namespace dba
