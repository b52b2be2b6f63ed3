#pragma once

// A handle on one SQLite database. Copies share one connection, which owns a read-write and a read-only
// SQLite handle on the same file, the connection's shared/upgrade/unique lock, the commit and rollback
// listeners and the per-type data slots. The connection closes when the last handle, read or write
// handle or other owner lets go; a default-constructed handle holds none.
//
//     dba::db_sqlite db(path, false);
//     {
//         dba::unique_transaction t(db);
//         t.read_handle().exec("INSERT ...");
//         t.commit();
//     }
//
// Transactions are in dba/transaction.hpp; every read and write runs inside one.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/weak_ptr.hpp>

#include "dba/detail/transaction_base.hpp"
#include "stdext/mutex.hpp"
#include "stdext/safe_bool.hpp"

namespace sqlite::vfs {
class base;
}

namespace dba {

class sql_query;
class table;

namespace detail {
class base;
class read_handle;
class write_handle;
} // namespace detail

class db_sqlite : public stdx::safe_bool<db_sqlite> {
  public:
    class connection;
    // Names a connection's lock for diagnostics; has no effect on behaviour.
    template <class Owner> struct transaction_mutex {};
    class internal_data_ptr;
    template <class T> class const_data_ptr;
    template <class T> class data_ptr;

    using listener = boost::function<bool(db_sqlite const&, std::set<std::string> const&)>;

    db_sqlite() = default;
    // Opens the file (created when missing unless read_only) on SQLite's default file system.
    db_sqlite(boost::filesystem::path const& path, bool read_only);
    db_sqlite(boost::filesystem::path const& path, bool read_only, std::type_info const& identity);
    explicit db_sqlite(boost::shared_ptr<connection> c);
    // Throws dba::logic_error "database closed" when the connection has gone.
    explicit db_sqlite(boost::weak_ptr<connection> const& c);

    void open(boost::filesystem::path const& path, bool read_only, std::type_info const& identity);
    // A private in-memory database.
    void open(std::type_info const& identity);
    // A database whose main file lives in an application file system.
    void open(std::string const& path, boost::shared_ptr<sqlite::vfs::base> const& fs,
              std::type_info const& identity);
    void reset();

    bool boolean_test() const noexcept { return static_cast<bool>(state); }
    // True when the handles hold different connections or this one holds none.
    bool operator!=(db_sqlite const& other) const;
    // By the ordering key, then by a fixed but arbitrary order; both must hold a connection.
    bool operator<(db_sqlite const& other) const;
    void set_ordering(std::string const& key) const;

    // Attaches another database file to both SQLite handles. The schema must be a plain identifier.
    void attach_database(boost::filesystem::path const& path, std::string const& schema) const;
    // Attaches a scratch file "<db>-XXXXXXXX.tmp" as schema "tempfile", once; deleted at close.
    void attach_temporary_db() const;
    boost::shared_ptr<detail::read_handle> get_read_handle() const;
    boost::shared_ptr<detail::write_handle> get_write_handle() const;
    // A flag raised at the next statement prepared on the connection.
    boost::shared_ptr<bool> busy_flag() const;
    void set_busy_flags() const;
    void set_exclusive(bool on) const;
    void set_busy_timeout(int milliseconds) const;
    bool is_new() const;
    bool read_only() const;

    // The calling thread's transactions on this connection.
    boost::shared_ptr<detail::transaction::internal> current_transaction() const;
    void set_current_transaction(boost::shared_ptr<detail::transaction::internal> const& t) const;
    bool in_unique_transaction() const;
    // Throws "must be in unique transaction" outside one.
    detail::write_handle& current_write_handle() const;
    // Registrations bound to the current unique transaction ("must be in unique transaction" outside):
    // hooks run just before the outermost commit, after-commit functions once the commit has succeeded.
    void call_before_commit(boost::function<void(db_sqlite const&)> const& f) const;
    void call_after_commit(boost::function<void()> const& f) const;
    // Runs the function when the enclosing transactions have ended, or now outside any.
    void call_transaction_safe(boost::function<void(db_sqlite const&)> const& f) const;
    // Records tables as read by the current transaction and every enclosing one and reports them to
    // the thread's snoops, through a quiet shared transaction when none is open: the names given, the
    // tables joined in a query base (a table object and the tables joined to it), or the tables that a
    // compiled subquery reads.
    void tables_queried(std::set<std::string> const& names) const;
    void tables_queried(detail::base const& query) const;
    void tables_queried(sql_query const& query) const;
    void table_modified(std::string const& qualified_name) const;
    void table_modified(table const& t) const;
    // Records the table and, unless visited, the tables that its delete triggers change (a cascading
    // delete is followed further, a set-null reference and a counter only recorded). Outside a
    // transaction nothing is recorded.
    void table_modified(std::string const& qualified_name, std::set<std::string>& visited) const;
    // Listeners see the modified tables after each outermost commit or rollback, newest listener
    // first; one that returns false or throws is dropped.
    void add_commit_listener(listener const& f) const;
    void add_rollback_listener(listener const& f) const;
    // Listeners told at once, on the rolling-back thread, the tables of a nested unique transaction
    // rolled back while the enclosing one goes on (caches drop what was written under it); the
    // rollback listeners still see those tables when the enclosing transaction ends.
    void add_savepoint_rollback_listener(listener const& f) const;

    // The connection's slot for a value of type T; held by the caller while the pointer lives. Needs a
    // shared or unique transaction on the thread, except inside the rollback listeners.
    template <class T> data_ptr<T> get_data_ptr();
    template <class T> const_data_ptr<T> get_data_ptr() const;
    boost::shared_ptr<internal_data_ptr> get_internal_data_ptr(std::type_info const& key,
                                                               std::type_info const& identity) const;

    // The declared tables of the connection, by qualified name; an ordinary and a temporary table may
    // not share a name ("table already exists"). Entries stay while the connection is open.
    void register_table(boost::shared_ptr<table> const& t) const;
    void register_temporary_table(boost::shared_ptr<table> const& t) const;
    // The registered table (ordinary first, then temporary), or an empty pointer.
    boost::shared_ptr<table> find_table(std::string const& qualified_name) const;

    // Schema steps over the registered tables, in order of their qualified names; they run inside the
    // caller's unique transaction. Triggers come after every table exists.
    // Creates, or adds missing columns to, every ordinary table with its indexes; creates the temporary
    // tables; then makes the triggers of all.
    void update_schema() const;
    // Creates the temporary tables with their indexes and triggers.
    void create_temporary_tables() const;
    // Sets NULL cells of NOT NULL columns with a default text to that default, in every ordinary table.
    void fill_defaults() const;
    // Whether the schema's catalogue has a table of that name. The schema must be a plain identifier;
    // the name is passed as an SQL literal.
    bool table_exists(std::string const& schema, std::string const& table_name) const;
    int get_user_version() const;
    // Inside the current unique transaction ("must be in unique transaction" outside).
    void set_user_version(int version) const;

    // Maintenance.
    // The unqualified names of the tables with at least one index, in the schemas of the ordinary
    // registered tables.
    std::set<std::string> indexed_tables() const;
    // ANALYZE of the whole database (empty target) or of one table or index, whose name must be a plain
    // identifier. Runs on the connection's write handle without taking its lock: for idle databases.
    void analyze(std::string const& target) const;
    // VACUUM on the writable SQLite handle; fails its assertion while a write handle lives.
    void vacuum() const;
    // The first value of "PRAGMA <pragma>;", or the empty string (with a WARNING line) without one.
    std::string get_pragma(std::string const& pragma) const;
    void set_cache_size(unsigned pages) const;
    // Only on a new database; otherwise logged and ignored.
    void set_page_size(unsigned bytes) const;
    void set_case_sensitive_like(bool on) const;

    // The clock and sleep of a backup's pace.
    struct backup_pace {
        std::function<std::chrono::system_clock::time_point()> now;
        std::function<void(std::chrono::microseconds)> sleep;
    };
    static backup_pace real_time_pace();
    // Copies the main database of `source` into this connection's main database, at most one step of
    // `kib_per_step` KiB per second (0: all in one step). A busy or locked source is retried every
    // second for as long as it lasts. A source in exclusive locking mode is read through its own
    // handle inside a shared transaction on it.
    void backup(db_sqlite const& source, unsigned kib_per_step) const;
    void backup(db_sqlite const& source, unsigned kib_per_step, backup_pace const& pace) const;

    boost::shared_ptr<connection> state;
};

// One holding of a data slot: the slot's lock from construction to destruction, and the requesting
// thread's transaction kept alive meanwhile.
class db_sqlite::internal_data_ptr {
  public:
    struct slot;
    internal_data_ptr(slot& s, boost::shared_ptr<void> transaction);
    ~internal_data_ptr();
    internal_data_ptr(internal_data_ptr const&) = delete;
    internal_data_ptr& operator=(internal_data_ptr const&) = delete;

    boost::shared_ptr<void> transaction;
    boost::unique_lock<boostx::mutex<void>> slot_lock;
    boost::shared_ptr<void>* slot_value;

  private:
    std::atomic<std::thread::id>* holder_;
};

// A slot value of T and its holder.
struct db_sqlite::internal_data_ptr::slot {
    boost::shared_ptr<void> value;
    boostx::mutex<void> mutex;
    std::atomic<std::thread::id> holder{};
};

template <class T> class db_sqlite::const_data_ptr : public stdx::safe_bool<db_sqlite::const_data_ptr<T>> {
  public:
    const_data_ptr() = default;
    explicit const_data_ptr(boost::shared_ptr<internal_data_ptr> p) : ptr_(std::move(p)) {}

    // True when a slot is held and holds a value.
    bool boolean_test() const noexcept { return ptr_ && *ptr_->slot_value; }
    T const* get() const { return ptr_ ? static_cast<T const*>(ptr_->slot_value->get()) : nullptr; }
    T const* operator->() const { return get(); }
    T const& operator*() const { return *get(); }

  protected:
    boost::shared_ptr<internal_data_ptr> ptr_;
};

template <class T> class db_sqlite::data_ptr : public db_sqlite::const_data_ptr<T> {
  public:
    using const_data_ptr<T>::const_data_ptr;

    T* get() const { return this->ptr_ ? static_cast<T*>(this->ptr_->slot_value->get()) : nullptr; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    // Takes ownership of p (null empties the slot); the previous value is released.
    void reset(T* p) {
        if (p)
            *this->ptr_->slot_value = boost::shared_ptr<void>(p);
        else
            this->ptr_->slot_value->reset();
    }
};

template <class T> db_sqlite::data_ptr<T> db_sqlite::get_data_ptr() {
    return data_ptr<T>(get_internal_data_ptr(typeid(T), typeid(data_ptr<T>)));
}

template <class T> db_sqlite::const_data_ptr<T> db_sqlite::get_data_ptr() const {
    return const_data_ptr<T>(get_internal_data_ptr(typeid(T), typeid(data_ptr<T>)));
}

} // namespace dba
