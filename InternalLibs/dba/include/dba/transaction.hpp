#pragma once

// The three transaction levels on a connection's lock:
// - shared_transaction: reads; any number of threads at once.
// - upgrade_transaction: reads, with the right to become the writer later; one thread at a time,
//   beside readers.
// - unique_transaction: reads and writes; excludes every other thread's transaction. A SAVEPOINT
//   "tr_<n>" inside the connection's one SQLite write transaction.
// A transaction opened while the thread has one on the same connection nests in it. A unique
// transaction that is neither committed nor rolled back is rolled back when it goes. At the outermost
// commit the pre-commit hooks run, then the SQLite COMMIT; only once it has succeeded do the
// after-commit functions and the commit listeners run. While a deferred_commit holds the write handle,
// commits are kept with the open SQLite transaction and their work runs when it commits.

#include <map>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "dba/db_sqlite.hpp"
#include "dba/detail/transaction_base.hpp"
#include "dba/logic_error.hpp"
#include "dba/read_write_handle.hpp"

namespace dba {

// Whether a shared transaction writes its DEBUG line on begin and its TRACE line for a lock state it
// leaves unchanged; the quiet form serves reads that run on every call (configuration, schema), whose
// lines would drown the log.
enum class transaction_log { logged, quiet };

class shared_transaction : public detail::transaction {
  public:
    explicit shared_transaction(db_sqlite const& db, transaction_log log = transaction_log::logged);
    // The same, with `quiet` for transaction_log::quiet.
    shared_transaction(db_sqlite const& db, bool quiet);
    explicit shared_transaction(boost::shared_ptr<db_sqlite> const& db);
};

class upgrade_transaction : public detail::transaction {
  public:
    explicit upgrade_transaction(db_sqlite const& db);
    explicit upgrade_transaction(boost::shared_ptr<db_sqlite> const& db);
};

class unique_transaction : public detail::transaction {
  public:
    explicit unique_transaction(db_sqlite const& db);
    explicit unique_transaction(boost::shared_ptr<db_sqlite> const& db);
    // Becomes the writer of an upgrade transaction that is the thread's current one.
    explicit unique_transaction(upgrade_transaction const& upgrade);

    // Throws the SQLite error of a failed COMMIT after the rollback listeners have run.
    void commit();
    void rollback();
    void table_modified(table const& t);

  private:
    void begin_transaction();
};

namespace detail {
class snoop_handler;
// Opens an upgrade transaction, takes the connection's write handle and closes the transaction again:
// while the caller holds the handle, the SQLite COMMIT waits.
boost::shared_ptr<write_handle> get_write_handle(db_sqlite const& db);
} // namespace detail

// Holds the write handle so that the unique transactions of any thread become one SQLite transaction.
// Destruction commits; commit() does the same and throws when the COMMIT fails.
class deferred_commit {
  public:
    explicit deferred_commit(db_sqlite const& db);
    ~deferred_commit();
    deferred_commit(deferred_commit const&) = delete;
    deferred_commit& operator=(deferred_commit const&) = delete;

    void commit();

  private:
    boost::shared_ptr<detail::write_handle> handle_;
};

// Records, for the creating thread and while it lives, the tables that queries read, per connection;
// can forbid unique transactions on the thread. With `stop`, older snoops of the thread are neither
// told about tables nor asked about unique transactions.
//
//     dba::snoop observer({.forbid_unique = true});
struct snoop_options {
    bool forbid_unique = false; // a unique transaction on the thread fails while the snoop lives
    bool stop = false;          // older snoops of the thread see nothing while this one lives
};

class snoop {
  public:
    using table_map = std::map<boost::shared_ptr<db_sqlite::connection>, std::set<std::string>>;
    explicit snoop(snoop_options options);
    // The same, positional.
    snoop(bool forbid_unique, bool stop);
    ~snoop();
    snoop(snoop const&) = delete;
    snoop& operator=(snoop const&) = delete;

    table_map const& tables() const;

  private:
    boost::shared_ptr<detail::snoop_handler> handler_;
};

} // namespace dba
