#pragma once

// The common base of the three transaction classes; see dba/transaction.hpp.

#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

namespace dba {

class db_sqlite;
class sql_query;

namespace detail {

class base;
class read_handle;

class transaction {
  public:
    class internal;

    // A handle on the transaction's connection. Needs the state: not after commit or rollback.
    db_sqlite db() const;
    // The statement factory of the transaction. Needs the state (engine assertion "state").
    dba::detail::read_handle const& read_handle() const;
    // Records tables as read, here, in every enclosing transaction and in the thread's snoops.
    void add_queried_tables(std::set<std::string> const& names) const;
    // The same for the tables joined in a query base (a table object and the tables joined to it).
    void add_queried_tables(base const& query) const;
    // The same for the tables a compiled subquery reads.
    void add_queried_tables(sql_query const& query) const;
    std::set<std::string> const& queried_tables() const;

  protected:
    transaction() = default;
    ~transaction() = default;

    boost::shared_ptr<internal> state;
};

} // namespace detail
} // namespace dba
