#pragma once

// Queries over declared tables and join views. Every statement runs inside a quiet shared transaction
// (joining the thread's enclosing one) on the connection's read handle, and records the tables it read.
//
//     albums a(db);
//     for (dba::query(dba::select_set(a), a.parentid == id, dba::order(a.name)); a.current_row() < a.rows();
//     ++a)
//         use(a.name.get());
//
// A join view derives from its first table and from inner_join<T> or left_join<T> of the others; all
// share one query base, and each joined table adds its ON condition.

#include <map>
#include <set>
#include <string>

#include "dba/column.hpp"
#include "dba/detail/base.hpp"
#include "dba/table.hpp"

namespace dba {

// Runs the query on the set's base and returns the number of rows loaded; the cursor is on row 0.
unsigned query(select_set const& s, where_clause const& w, having_clause const& h, order_list const& o,
               limit const& l);
inline unsigned query(select_set const& s, where_clause const& w = where_clause(),
                      order_list const& o = order_list()) {
    return query(s, w, having_clause(), o, limit());
}
inline unsigned query(select_set const& s, order_list const& o) {
    return query(s, where_clause(), having_clause(), o, limit());
}

// The SELECT as a subquery for use in another condition (IN, EXISTS).
sql_query subquery(const_select_set const& s, where_clause const& w = where_clause(),
                   having_clause const& h = having_clause(), order_list const& o = order_list(),
                   limit const& l = limit());
// "EXISTS(" subquery ")".
sql_boolean exists(sql_query const& q);
// The number of rows (or of distinct values of one column).
int count(const_select_set const& s, where_clause const& w = where_clause());

namespace detail {
template <class Ops> typename Ops::value_type read_value(sqlite::stmt const& s, int index) {
    typename Ops::storage_type v{};
    Ops::read(v, s, index);
    return Ops::from_db(v);
}
void log_result_count(base const& b, std::size_t n, char const* what);
} // namespace detail

// The distinct non-NULL values of one column or aggregate.
template <class S>
std::set<typename S::value_type> query_set(S const& selectable, where_clause const& w = where_clause()) {
    sql_boolean condition = w;
    if (!selectable.is_aggregate()) condition = condition && selectable.isNotNull();
    detail::base const& b = selectable.query_base();
    sql_query const q =
        b.full_subquery(distinct(selectable), condition, having_clause(), order_list(), limit());
    std::set<typename S::value_type> out;
    b.run_subquery(q, [&](sqlite::stmt const& s) {
        if (!sqlite::column_is_null(s, 0)) out.insert(detail::read_value<typename S::ops>(s, 0));
    });
    detail::log_result_count(b, out.size(), " distinct values");
    return out;
}

// Key to value; a later row replaces an earlier one of the same key.
template <class K, class V>
std::map<typename K::value_type, typename V::value_type> query_map(K const& key, V const& value,
                                                                   where_clause const& w = where_clause(),
                                                                   having_clause const& h = having_clause()) {
    sql_boolean condition = w && key.isNotNull();
    if (!value.is_aggregate()) condition = condition && value.isNotNull();
    detail::base const& b = key.query_base();
    sql_query const q = b.full_subquery(select(key, value), condition, h, order_list(), limit());
    std::map<typename K::value_type, typename V::value_type> out;
    b.run_subquery(q, [&](sqlite::stmt const& s) {
        if (sqlite::column_is_null(s, 0) || sqlite::column_is_null(s, 1)) return;
        out.insert_or_assign(detail::read_value<typename K::ops>(s, 0),
                             detail::read_value<typename V::ops>(s, 1));
    });
    detail::log_result_count(b, out.size(), " distinct keys");
    return out;
}

namespace detail {
// Constructed before T: the next table to join the shared query base is left-joined.
template <class T> struct declare_left : public virtual base {
    declare_left() { base::left_join(); }
};
} // namespace detail

template <class T> class inner_join : public T {
  public:
    explicit inner_join(db_sqlite const& db) : T(db) {}
};

template <class T> class left_join : public detail::declare_left<T>, public T {
  public:
    explicit left_join(db_sqlite const& db) : T(db) {}
};

} // namespace dba
