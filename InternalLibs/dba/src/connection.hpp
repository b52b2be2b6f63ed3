#pragma once

// The per-database state behind every dba::db_sqlite handle, and the object that ends one SQLite
// transaction. Internal to the database layer.

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "dba/db_sqlite.hpp"
#include "dba/read_write_handle.hpp"
#include "sqlite/db.hpp"
#include "statement_cache.hpp"
#include "stdext/mutex.hpp"
#include "stdext/shared_mutex.hpp"

namespace dba {

namespace detail {

enum commit_state : int {
    state_open = 0,
    state_committing = 1,
    state_commit_requested = 2,
    state_finished = 3
};

// Ends one SQLite transaction: by its state when the last handle over it goes, or earlier through
// finish(). Committed dba transactions keep their work here until the COMMIT.
class commit_handler {
  public:
    commit_handler(std::string name, sqlite::db db, bool announce, statement_cache statements);
    // Ends the transaction if finish() has not; kept work is then dropped.
    ~commit_handler();
    commit_handler(commit_handler const&) = delete;
    commit_handler& operator=(commit_handler const&) = delete;

    // Ends the transaction now: COMMIT when requested (on failure ROLLBACK), ROLLBACK when open. A
    // failed COMMIT is logged "COMMIT: " at ERROR when log_commit_failure is set.
    end_result finish(bool log_commit_failure) noexcept;
    // "COMMIT;" after the file system's announcement; failures propagate.
    void commit();
    void rollback(char const* reason) noexcept;

    std::string name;
    sqlite::db db;
    bool announce;
    // The connection's cache, for the prepared COMMIT and ROLLBACK.
    statement_cache statements;
    int state = state_open;
    std::deque<kept_commit> kept;
};

} // namespace detail

class db_sqlite::connection : public boost::enable_shared_from_this<db_sqlite::connection> {
  public:
    struct listener_entry {
        listener function;
        bool removed = false;
    };
    using listener_list = std::list<boost::shared_ptr<listener_entry>>;
    using data_ptr = internal_data_ptr::slot;
    using handle_lock = boostx::mutex<detail::read_handle>::scoped_lock;
    using leaf_lock = boostx::leaf_mutex<connection>::scoped_lock;

    connection() = default;
    ~connection();
    connection(connection const&) = delete;
    connection& operator=(connection const&) = delete;

    std::string name;
    boost::shared_ptr<const std::string> vfs_name;
    std::string db_path;
    bool is_new = false;
    boost::filesystem::path temp_db_path;
    std::string ordering;
    sqlite::db write_db;
    sqlite::db read_db;
    bool exclusive = false;
    // Files (path, schema) attached to write_db in exclusive mode and not yet to read_db.
    std::vector<std::pair<std::string, std::string>> read_attachments_pending;
    // Guards the two table maps: tables may be registered while the connection is in use.
    std::mutex registry_mutex;
    std::map<std::string, boost::shared_ptr<dba::table>> tables;
    std::map<std::string, boost::shared_ptr<dba::table>> temporary_tables;
    // Statements prepared on write_db and read_db, by handle and text: queries, writes and the
    // transaction statements. Cleared when the schema changes through this connection.
    detail::statement_cache statement_cache;
    boostx::guarded<boost::weak_ptr<detail::read_handle>, handle_lock> weak_read_handle;
    boostx::guarded<boost::weak_ptr<detail::commit_handler>, handle_lock> weak_read_commit;
    boostx::guarded<boost::weak_ptr<detail::write_handle>, handle_lock> weak_write_handle;
    boostx::guarded<boost::weak_ptr<detail::commit_handler>, handle_lock> weak_write_commit;
    boostx::mutex<detail::read_handle> handle_mutex;
    boostx::shared_mutex<detail::transaction> lock;
    std::type_info const* lock_identity = nullptr;
    unsigned savepoint_counter = 0;
    boostx::leaf_mutex<connection> listener_mutex;
    listener_list commit_listeners;
    listener_list rollback_listeners;
    listener_list savepoint_rollback_listeners;
    std::atomic<bool> in_rollback_listeners{false};
    boostx::leaf_mutex<connection> busy_flag_mutex;
    boostx::guarded<std::list<boost::weak_ptr<bool>>, leaf_lock> busy_flags;
    boostx::leaf_mutex<connection> data_mutex;
    boostx::guarded<std::map<std::string, data_ptr*>, leaf_lock> data;
};

namespace detail {

// Logs each statement at INFO with the connection's name and runs it.
void exec_logged(db_sqlite::connection const& c, sqlite::db const& d, std::string const& sql);

// Runs the kept work of an ended SQLite transaction on this thread once it has no transaction on the
// connection: after-commit functions and commit listeners when it committed, the rollback listeners
// with every kept table when it did not.
void queue_end(boost::shared_ptr<db_sqlite::connection> const& c, end_result result);

// Calls the listeners newest first; drops those that return false or throw.
void call_listeners(db_sqlite::connection& c, db_sqlite::connection::listener_list& list,
                    std::set<std::string> const& tables);
void call_rollback_listeners(db_sqlite::connection& c, std::set<std::string> const& tables);
// The listeners of a nested rollback, on the rolling-back thread.
void call_savepoint_rollback_listeners(db_sqlite::connection& c, std::set<std::string> const& tables);
// Runs the work of committed transactions in order: the rollback listeners for rolled-back savepoints,
// the after-commit functions, the commit listeners.
void run_kept_commits(db_sqlite::connection& c, std::deque<kept_commit>& kept);

} // namespace detail
} // namespace dba
