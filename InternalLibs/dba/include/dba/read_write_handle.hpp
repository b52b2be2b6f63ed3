#pragma once

// The objects through which a transaction reaches SQLite. A read handle stands for one open SQLite
// transaction on one of the connection's two SQLite handles; a write handle for the write transaction
// ("BEGIN IMMEDIATE;"). Both are made only by the connection's getters, which share the live ones.
// Whoever holds the write handle outside a transaction defers the SQLite COMMIT until it lets go.

#include <cstdint>
#include <deque>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "dba/db_sqlite.hpp"
#include "dba/detail/expression.hpp"
#include "sqlite/db.hpp"

namespace dba::detail {

class commit_handler;

// What a committed unique transaction still has to do once its SQLite COMMIT has succeeded: give the
// rollback listeners the tables of its rolled-back savepoints, run its after-commit functions and give
// the commit listeners its modified tables.
struct kept_commit {
    // A nested commit keeps nothing: its work belongs to the enclosing unique transaction.
    bool outermost = true;
    std::vector<boost::function<void()>> after_commit_functions;
    std::set<std::string> modified_tables;
    std::set<std::string> rolled_back_tables;
};

// How an SQLite transaction ended, with the kept work of the dba commits it carried (in commit order).
struct end_result {
    bool ended = false;
    bool committed = false;
    std::exception_ptr error;
    std::deque<kept_commit> kept;
};

class read_handle {
  public:
    read_handle(std::string name, sqlite::db db, boost::shared_ptr<db_sqlite::connection> connection,
                boost::shared_ptr<commit_handler> commit_obj);
    virtual ~read_handle();
    read_handle(read_handle const&) = delete;
    read_handle& operator=(read_handle const&) = delete;

    // Raises the connection's busy flags, then prepares. I/O errors are logged with the system error.
    sqlite::stmt prepare(std::string const& sql) const;
    // Like prepare, but keeps the statement in the connection's cache for the next request of the same
    // text on this handle; a kept statement still held elsewhere is not handed out twice. Reset when
    // handed out, its parameters still holding the last user's values: the user binds every parameter
    // and resets the statement when done. `reused` tells whether it was kept.
    sqlite::stmt prepare_cached(std::string const& sql, bool* reused = nullptr) const;
    // The first step of a statement from prepare_cached bound with `sql`'s values: a kept statement
    // that fails with a schema change is prepared and bound again once, and `s` holds the new one.
    bool first_step(sqlite::stmt& s, bool reused, bound_sql const& sql) const;
    // Runs all statements of the text; returns the number of rows changed.
    int exec(std::string const& sql) const;
    // Steps a bound statement that yields no row ("execDML returned rows" otherwise).
    int execDML(sqlite::stmt const& s) const;
    std::int64_t last_insert_rowid() const;

    std::string name;
    sqlite::db db;
    boost::shared_ptr<db_sqlite::connection> connection;
    boost::shared_ptr<commit_handler> commit_obj;
};

class write_handle : public read_handle {
  public:
    using read_handle::read_handle;

    // Requests the SQLite COMMIT for a finished dba commit and keeps its work with the transaction.
    // When nobody else holds the handle the COMMIT happens now and the result carries every kept work
    // (ended); otherwise the last holder commits.
    static end_result commit(boost::shared_ptr<write_handle> obj, kept_commit work);
};

} // namespace dba::detail
