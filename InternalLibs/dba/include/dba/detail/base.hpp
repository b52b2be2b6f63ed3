#pragma once

// The query base that a table object shares with the tables joined to it: the joined tables with their
// aliases, a standing filter, the rows loaded by the last query and the cursor over them. Statements
// are built from the selectables of the tables; every query loads all its rows at once.

#include <concepts>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "dba/db_sqlite.hpp"
#include "dba/detail/selectable.hpp"
#include "dba/expressions.hpp"

namespace dba {

namespace detail {
class base;
}

struct distinct_flag {};

// The selected items of a statement: every selected column and function of every table of a query
// base (the whole-table form), or a list of selectables.
class const_select_set {
  public:
    const_select_set() = default;
    const_select_set(detail::base const& b) : table(&b) {}
    template <std::derived_from<detail::selectable>... S>
    requires(sizeof...(S) >= 1 && sizeof...(S) <= 10) const_select_set(S const&... s) { (insert(s), ...); }
    template <std::derived_from<detail::selectable>... S>
    requires(sizeof...(S) >= 1 && sizeof...(S) <= 10) const_select_set(distinct_flag, S const&... s)
        : distinct(true) {
        (insert(s), ...);
    }

    // Appends the selectable unless it is already there.
    void insert(detail::selectable const& s) {
        if (members.insert(&s).second) list.push_back(&s);
    }
    // The whole-table base, else the base of the first listed selectable; "select_set empty" otherwise.
    detail::base const& base() const;

    bool distinct = false;
    detail::base const* table = nullptr;
    std::vector<detail::selectable const*> list;
    std::set<detail::selectable const*> members;
};

class select_set : public const_select_set {
  public:
    using const_select_set::const_select_set;
};

template <std::derived_from<detail::selectable>... S> select_set select(S const&... s) {
    return select_set(s...);
}
template <std::derived_from<detail::selectable>... S> select_set distinct(S const&... s) {
    return select_set(distinct_flag{}, s...);
}

enum order_flag : std::uint32_t { order_asc = 0, order_desc = 1, order_nocase = 2, order_nocase_desc = 3 };

struct order_element {
    order_element() = default;
    order_element(detail::selectable const& s, order_flag f = order_asc) : selectable(&s), flag(f) {}

    detail::selectable const* selectable = nullptr;
    order_flag flag = order_asc;
};

class order_list : public std::vector<order_element> {
  public:
    order_list() = default;
    template <class... E>
    requires(sizeof...(E) <= 9) order_list(order_element const& first, E const&... rest) {
        append(first);
        (skip_empty(order_element(rest)), ...);
    }
    order_list& operator+=(order_element const& e) {
        append(e);
        return *this;
    }

  private:
    void append(order_element const& e);
    void skip_empty(order_element const& e) {
        if (e.selectable) push_back(e);
    }
};

template <class... E> order_list order(order_element const& first, E const&... rest) {
    return order_list(first, rest...);
}

class where_clause : public sql_boolean {
  public:
    // The most derived class builds the shared expression, so both bases get the condition.
    where_clause() : detail::expression(detail::true_text), sql_boolean(true) {}
    where_clause(sql_boolean const& b) : detail::expression(b), sql_boolean(b) {}
    where_clause(bool b) : detail::expression(b ? detail::true_text : detail::false_text), sql_boolean(b) {}
};

class having_clause : public sql_boolean {
  public:
    // The most derived class builds the shared expression, so both bases get the condition.
    having_clause() : detail::expression(detail::true_text), sql_boolean(true) {}
    having_clause(sql_boolean const& b) : detail::expression(b), sql_boolean(b) {}
    having_clause(bool b) : detail::expression(b ? detail::true_text : detail::false_text), sql_boolean(b) {}
};

// Count, then offset; a count of -1 means no upper bound.
struct limit {
    limit() = default;
    limit(int count_, int offset_ = 0) : count(count_), offset(offset_) {}
    int count = -1;
    int offset = 0;
};

namespace detail {

// "t", the join index in at least two decimal digits, the serial number in base 36 with its least
// significant digit first.
std::string table_alias(std::size_t index, std::uint64_t serial);

class base {
  public:
    static constexpr unsigned before_first = 0xFFFFFFFFu;

    base();
    virtual ~base();
    base(base const&) = delete;
    base& operator=(base const&) = delete;

    // Joins a table: checks its connection, gives it its alias and logs the join.
    std::string add_table(dba::table& t, std::string const& table_name, db_sqlite const& connection);
    // Every table that joins from now on is joined with LEFT JOIN.
    void left_join();
    void apply_filter(sql_boolean const& condition);

    // The whole-table query with this condition and order; returns the number of rows.
    unsigned queryWhere(sql_boolean const& condition, order_list const& order = order_list());

    unsigned full_query(const_select_set const& s, where_clause const& w, having_clause const& h,
                        order_list const& o, dba::limit const& l);
    sql_query full_subquery(const_select_set const& s, where_clause const& w, having_clause const& h,
                            order_list const& o, dba::limit const& l) const;
    int full_count(const_select_set const& s, where_clause const& w) const;
    // Runs a subquery on the read handle of a quiet shared transaction, calling `row` for each row, and
    // records its tables as queried.
    void run_subquery(sql_query const& q, std::function<void(sqlite::stmt const&)> const& row) const;

    // Cursor.
    unsigned operator++();
    unsigned last();
    unsigned set_row(unsigned n);
    unsigned rows() const { return rows_; }
    unsigned current_row() const { return current_row_; }

    void throw_if_dirty() const;
    // "insert or update called with no values set" unless values are pending.
    void throw_if_not_dirty() const;
    // "attempt to modify database without unique_transaction" outside a unique transaction.
    void throw_if_not_unique_transaction() const;
    void set_dirty() { dirty_ = true; }
    void clear_dirty() { dirty_ = false; }
    bool dirty() const { return dirty_; }

    [[noreturn]] void raise_error(std::string const& message) const;
    [[noreturn]] void raise_error(std::string const& statement, std::string const& message) const;

    std::string describeTable() const;
    std::string fromClause(table_set& tables) const;
    // The FROM clause as atoms: join conditions keep their values for binding.
    atom_list from_atoms(table_set& tables) const;
    void setSelected(bool selected);

    db_sqlite connection() const;
    std::string const& base_name() const { return name_; }
    std::uint64_t serial() const { return serial_; }
    std::vector<dba::table*> const& table_list() const { return table_list_; }
    std::set<std::string> const& tables() const { return tables_; }
    sql_boolean const& filter() const { return filter_; }

  private:
    struct select_list {
        atom_list atoms;
        std::vector<selectable const*> items;
        std::string group_list;
        unsigned aggregate_count = 0;
    };
    select_list build_select_list(const_select_set const& s, table_set& tables) const;
    bool owns(selectable const& s) const;
    void clear_values();

    std::uint64_t serial_;
    std::string name_;
    boost::weak_ptr<db_sqlite::connection> connection_;
    std::vector<dba::table*> table_list_;
    std::set<std::string> tables_;
    bool left_join_pending_ = false;
    sql_boolean filter_{true};
    unsigned current_row_ = 0;
    unsigned rows_ = 0;
    bool dirty_ = false;
};

} // namespace detail
} // namespace dba
