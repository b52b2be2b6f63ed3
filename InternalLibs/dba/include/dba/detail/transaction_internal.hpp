#pragma once

// The state of a transaction, shared by the transaction object and by the transactions nested in it.
// The work of ending happens when the last reference goes.

#include <set>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "dba/db_sqlite.hpp"
#include "dba/read_write_handle.hpp"

namespace dba::detail {

// Ordered: a nested transaction holds the larger of its own level and its parent's.
enum class lock_level { no_lock = 0, SHARED = 1, UPGRADE = 2, UNIQUE = 3 };

class transaction::internal {
  public:
    internal(boost::shared_ptr<db_sqlite::connection> connection, lock_level type, bool quiet);
    ~internal();
    internal(internal const&) = delete;
    internal& operator=(internal const&) = delete;

    void add_queried_tables(std::set<std::string> const& names);
    void add_modified_table(std::string const& name);
    void add_pre_commit_hook(boost::function<void(db_sqlite const&)> const& f);
    void add_after_commit_function(boost::function<void()> const& f);
    void add_end_function(boost::function<void(db_sqlite const&)> const& f);

    boost::shared_ptr<db_sqlite::connection> connection;
    boost::shared_ptr<internal> parent;
    lock_level type;
    bool quiet;
    lock_level lock_state = lock_level::no_lock;
    std::set<std::string> queried_tables;
    std::set<std::string> modified_tables;
    std::string transaction_name;
    boost::shared_ptr<dba::detail::read_handle> read_handle;
    std::vector<boost::function<void(db_sqlite const&)>> end_functions;
    std::vector<boost::function<void(db_sqlite const&)>> pre_commit_hooks;
    std::vector<boost::function<void()>> after_commit_functions;
    // Tables of savepoints rolled back inside this unique transaction; the rollback listeners see them
    // before the commit listeners when this transaction commits outermost.
    std::set<std::string> rolled_back_tables;
};

} // namespace dba::detail
