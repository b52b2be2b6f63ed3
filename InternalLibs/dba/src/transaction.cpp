#include "dba/transaction.hpp"

#include <list>
#include <unordered_map>
#include <vector>

#include <boost/make_shared.hpp>

#include "applog/assert.hpp"
#include "applog/current_exception.hpp"
#include "applog/logger.hpp"
#include "connection.hpp"
#include "dba/detail/transaction_internal.hpp"
#include "dba/expressions.hpp"
#include "dba/table.hpp"

namespace dba {

using applog::log_level;
using enum detail::lock_level;

namespace detail {

class snoop_handler {
  public:
    bool allow_unique = true;
    bool stop = false;
    snoop::table_map tables;
};

namespace {

// Per thread: the innermost transaction on each connection. An entry of a closed connection is an
// expired reference and reads as no transaction, even when a new connection takes its address.
using transaction_slots =
    std::unordered_map<db_sqlite::connection const*, boost::weak_ptr<transaction::internal>>;
thread_local transaction_slots thread_transaction;

// Per thread, newest first.
thread_local std::list<boost::weak_ptr<snoop_handler>> thread_snoops;

// Ended SQLite transactions whose kept work waits until the thread has no transaction on their
// connection, and the depth of transaction states being destroyed on the thread.
struct pending_end {
    boost::shared_ptr<db_sqlite::connection> connection;
    end_result result;
};
thread_local std::vector<pending_end> pending_ends;
thread_local int states_ending = 0;

boost::shared_ptr<transaction::internal> current_of(db_sqlite::connection const& c) {
    auto it = thread_transaction.find(&c);
    return it == thread_transaction.end() ? nullptr : it->second.lock();
}

// The entry stays when the thread's last transaction ends, so that the next one finds it in place.
void set_current_of(db_sqlite::connection const& c, boost::shared_ptr<transaction::internal> const& t) {
    thread_transaction[&c] = t;
}

void log_callback_failure(db_sqlite::connection const& c) {
    try {
        APPLOG(log_level::warning) << c.name
                                   << "exception from callback: " << applog::current_exception_text();
    } catch (...) {
    }
}

void run_pending(pending_end& p) {
    db_sqlite::connection& c = *p.connection;
    try {
        shared_transaction t(db_sqlite(p.connection), true);
        if (p.result.committed) {
            run_kept_commits(c, p.result.kept);
        } else {
            std::set<std::string> tables;
            for (auto const& k : p.result.kept)
                tables.insert(k.modified_tables.begin(), k.modified_tables.end());
            call_rollback_listeners(c, tables);
        }
    } catch (...) {
        log_callback_failure(c);
    }
}

// Runs the kept work whose connection has no transaction on this thread any more.
void drain_pending() {
    if (states_ending > 0) return;
    while (true) {
        auto it = pending_ends.begin();
        while (it != pending_ends.end() && current_of(*it->connection))
            ++it;
        if (it == pending_ends.end()) return;
        pending_end p = std::move(*it);
        pending_ends.erase(it);
        run_pending(p);
    }
}

void lock_mutex(db_sqlite::connection& c, lock_level from, lock_level to, bool quiet) {
    if (from >= to) {
        if (!quiet) APPLOG(log_level::trace) << c.name << "lock state unchanged (during lock)";
        return;
    }
    if (from == no_lock && to == SHARED) {
        APPLOG(log_level::trace) << c.name << "lock shared";
        c.lock.lock_shared();
    } else if (from == no_lock && to == UPGRADE) {
        APPLOG(log_level::trace) << c.name << "lock upgrade";
        c.lock.lock_upgrade();
    } else if (from == no_lock && to == UNIQUE) {
        APPLOG(log_level::trace) << c.name << "lock unique";
        c.lock.lock();
    } else {
        APPLOG_ASSERT(from == UPGRADE && to == UNIQUE);
        APPLOG(log_level::trace) << c.name << "lock unique (from upgrade)";
        c.lock.unlock_upgrade_and_lock();
    }
}

void downgrade_mutex(db_sqlite::connection& c, lock_level current, lock_level target, bool quiet) noexcept {
    try {
        if (current == target) {
            if (!quiet) APPLOG(log_level::trace) << c.name << "lock state unchanged (during unlock)";
            return;
        }
        if (current == SHARED && target == no_lock) {
            APPLOG(log_level::trace) << c.name << "unlock shared";
            c.lock.unlock_shared();
        } else if (current == UPGRADE && target == no_lock) {
            APPLOG(log_level::trace) << c.name << "unlock upgrade";
            c.lock.unlock_upgrade();
        } else if (current == UNIQUE && target == no_lock) {
            APPLOG(log_level::trace) << c.name << "unlock unique";
            c.lock.unlock();
        } else if (current == UPGRADE && target == SHARED) {
            APPLOG(log_level::trace) << c.name << "unlock upgrade (to shared)";
            c.lock.unlock_upgrade_and_lock_shared();
        } else if (current == UNIQUE && target == SHARED) {
            APPLOG(log_level::trace) << c.name << "unlock unique (to shared)";
            c.lock.unlock_and_lock_shared();
        } else if (current == UNIQUE && target == UPGRADE) {
            APPLOG(log_level::trace) << c.name << "unlock unique (to upgrade)";
            c.lock.unlock_and_lock_upgrade();
        }
    } catch (...) {
    }
}

std::string joined(std::set<std::string> const& names) {
    std::string out;
    for (auto const& n : names)
        out += " " + n;
    return out;
}

} // namespace

// The SQL name of a unique transaction's savepoint: one per nesting level, so that the connection
// prepares each SAVEPOINT, RELEASE and ROLLBACK TO once. Transactions nest strictly (only the
// innermost commits or rolls back), and SQLite's statements address the innermost savepoint of a
// name, so a level's name is never ambiguous. Logs keep the transaction's own name.
std::string savepoint_name(transaction::internal const& s) {
    unsigned level = 1;
    for (auto p = s.parent; p && p->lock_state == lock_level::UNIQUE; p = p->parent)
        ++level;
    return "dba_sp" + std::to_string(level);
}

namespace {

// Rolls back the savepoint; failures are logged at WARNING under the given prefix.
void rollback_savepoint(transaction::internal& s, char const* failure_prefix) {
    db_sqlite::connection& c = *s.connection;
    APPLOG(log_level::debug) << c.name << "ROLLBACK TO " << s.transaction_name;
    try {
        std::string const name = savepoint_name(s);
        exec_cached(c.statement_cache, c.write_db, "ROLLBACK TO " + name + ";");
        exec_cached(c.statement_cache, c.write_db, "RELEASE " + name + ";");
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << c.name << failure_prefix << e.what();
    }
}

// After a savepoint rolled back: the rollback listeners for an outermost one; for a nested one the
// enclosing unique transactions remember its tables for their commit.
void after_savepoint_rollback(transaction::internal& s, lock_level parent_level) {
    if (parent_level != UNIQUE) {
        call_rollback_listeners(*s.connection, s.modified_tables);
        return;
    }
    for (auto p = s.parent; p; p = p->parent)
        if (p->type == UNIQUE) {
            p->rolled_back_tables.insert(s.modified_tables.begin(), s.modified_tables.end());
            p->rolled_back_tables.insert(s.rolled_back_tables.begin(), s.rolled_back_tables.end());
        }
    std::set<std::string> tables = s.modified_tables;
    tables.insert(s.rolled_back_tables.begin(), s.rolled_back_tables.end());
    if (!tables.empty()) call_savepoint_rollback_listeners(*s.connection, tables);
}

boost::shared_ptr<transaction::internal> make_state(db_sqlite const& db, lock_level type, bool quiet) {
    if (!db.state) sqlite::throw_error(sqlite::code_misuse, nullptr);
    return boost::make_shared<transaction::internal>(db.state, type, quiet);
}

} // namespace

void call_listeners(db_sqlite::connection& c, db_sqlite::connection::listener_list& list,
                    std::set<std::string> const& tables) {
    std::vector<boost::shared_ptr<db_sqlite::connection::listener_entry>> entries;
    {
        db_sqlite::connection::leaf_lock l(c.listener_mutex);
        entries.assign(list.begin(), list.end());
    }
    db_sqlite const db(c.shared_from_this());
    for (auto const& e : entries) {
        {
            db_sqlite::connection::leaf_lock l(c.listener_mutex);
            if (e->removed) continue;
        }
        bool keep = false;
        try {
            keep = e->function(db, tables);
        } catch (...) {
            log_callback_failure(c);
        }
        if (!keep) {
            db_sqlite::connection::leaf_lock l(c.listener_mutex);
            e->removed = true;
            list.remove(e);
        }
    }
}

namespace {
struct rollback_listeners_flag {
    std::atomic<bool>& flag;
    bool was;
    explicit rollback_listeners_flag(std::atomic<bool>& f) : flag(f), was(f.exchange(true)) {}
    ~rollback_listeners_flag() { flag = was; }
};
} // namespace

void call_rollback_listeners(db_sqlite::connection& c, std::set<std::string> const& tables) {
    rollback_listeners_flag guard(c.in_rollback_listeners);
    call_listeners(c, c.rollback_listeners, tables);
}

void call_savepoint_rollback_listeners(db_sqlite::connection& c, std::set<std::string> const& tables) {
    rollback_listeners_flag guard(c.in_rollback_listeners);
    call_listeners(c, c.savepoint_rollback_listeners, tables);
}

void run_kept_commits(db_sqlite::connection& c, std::deque<kept_commit>& kept) {
    for (auto& k : kept) {
        if (!k.rolled_back_tables.empty()) call_rollback_listeners(c, k.rolled_back_tables);
        for (auto& f : k.after_commit_functions) {
            try {
                f();
            } catch (...) {
                log_callback_failure(c);
            }
        }
        call_listeners(c, c.commit_listeners, k.modified_tables);
    }
}

void queue_end(boost::shared_ptr<db_sqlite::connection> const& c, end_result result) {
    pending_ends.push_back({c, std::move(result)});
    drain_pending();
}

transaction::internal::internal(boost::shared_ptr<db_sqlite::connection> c, lock_level t, bool q)
    : connection(std::move(c)), type(t), quiet(q) {
    db_sqlite::connection& conn = *connection;
    parent = current_of(conn);
    APPLOG_ASSERT(type >= SHARED);
    if (type != SHARED && parent && parent->type == SHARED)
        throw logic_error("non-shared transaction nested within shared transaction");
    if (type == UNIQUE) {
        for (auto it = thread_snoops.begin(); it != thread_snoops.end();) {
            auto h = it->lock();
            if (!h) {
                it = thread_snoops.erase(it);
                continue;
            }
            if (!h->allow_unique) {
                APPLOG(log_level::error) << "unique transaction forbidden by snoop";
                throw logic_error("unique transaction forbidden by snoop");
            }
            if (h->stop) break;
            ++it;
        }
    }
    lock_level const from = parent ? parent->lock_state : no_lock;
    lock_mutex(conn, from, type, quiet);
    lock_state = std::max(from, type);
    try {
        if (parent && parent->read_handle)
            read_handle = parent->read_handle;
        else if (type == SHARED)
            read_handle = db_sqlite(connection).get_read_handle();
        else
            read_handle = db_sqlite(connection).get_write_handle();
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << conn.name << "begin transaction failed: " << e.what();
        downgrade_mutex(conn, lock_state, from, quiet);
        throw;
    }
}

transaction::internal::~internal() {
    ++states_ending;
    db_sqlite::connection& c = *connection;
    lock_level const parent_level = parent ? parent->lock_state : no_lock;
    try {
        if (type == UNIQUE && read_handle) {
            APPLOG(log_level::info) << c.name
                                    << (parent_level == UNIQUE ? "rollback nested transaction"
                                                               : "rollback unique transaction");
            rollback_savepoint(*this, "rollback exception: ");
            after_savepoint_rollback(*this, parent_level);
        }
    } catch (...) {
        log_callback_failure(c);
    }
    try {
        read_handle.reset();
    } catch (...) {
        log_callback_failure(c);
    }
    downgrade_mutex(c, lock_state, parent_level, quiet);
    lock_state = parent_level;
    try {
        set_current_of(c, parent);
        if (!queried_tables.empty())
            APPLOG(log_level::debug) << c.name << "tables queried:" << joined(queried_tables);
        if (!end_functions.empty()) {
            APPLOG(log_level::debug) << c.name << "calling transaction safe functions";
            db_sqlite const db(connection);
            for (auto& f : end_functions) {
                try {
                    f(db);
                } catch (...) {
                    log_callback_failure(c);
                }
            }
            APPLOG(log_level::debug) << c.name << "transaction safe functions done";
        }
    } catch (...) {
        log_callback_failure(c);
    }
    --states_ending;
    try {
        drain_pending();
    } catch (...) {
        log_callback_failure(c);
    }
}

void transaction::internal::add_queried_tables(std::set<std::string> const& names) {
    for (internal* s = this; s; s = s->parent.get())
        s->queried_tables.insert(names.begin(), names.end());
    for (auto it = thread_snoops.begin(); it != thread_snoops.end();) {
        auto h = it->lock();
        if (!h) {
            it = thread_snoops.erase(it);
            continue;
        }
        h->tables[connection].insert(names.begin(), names.end());
        if (h->stop) break;
        ++it;
    }
}

void transaction::internal::add_modified_table(std::string const& name) {
    modified_tables.insert(name);
    for (internal* s = parent.get(); s; s = s->parent.get())
        if (s->type == UNIQUE) s->modified_tables.insert(name);
}

void transaction::internal::add_pre_commit_hook(boost::function<void(db_sqlite const&)> const& f) {
    pre_commit_hooks.push_back(f);
    for (internal* s = parent.get(); s; s = s->parent.get())
        if (s->type == UNIQUE) s->pre_commit_hooks.push_back(f);
}

void transaction::internal::add_after_commit_function(boost::function<void()> const& f) {
    after_commit_functions.push_back(f);
    for (internal* s = parent.get(); s; s = s->parent.get())
        if (s->type == UNIQUE) s->after_commit_functions.push_back(f);
}

void transaction::internal::add_end_function(boost::function<void(db_sqlite const&)> const& f) {
    if (lock_state == UPGRADE) {
        f(db_sqlite(connection));
        return;
    }
    internal* s = this;
    while (s->parent && s->parent->lock_state != UPGRADE)
        s = s->parent.get();
    s->end_functions.push_back(f);
}

db_sqlite transaction::db() const {
    APPLOG_ASSERT(state);
    return db_sqlite(state->connection);
}

dba::detail::read_handle const& transaction::read_handle() const {
    APPLOG_ASSERT(state);
    APPLOG_ASSERT(state->read_handle);
    return *state->read_handle;
}

void transaction::add_queried_tables(std::set<std::string> const& names) const {
    APPLOG_ASSERT(state);
    state->add_queried_tables(names);
}

void transaction::add_queried_tables(base const& query) const {
    add_queried_tables(query.tables());
}

void transaction::add_queried_tables(sql_query const& query) const {
    add_queried_tables(query.tables);
}

std::set<std::string> const& transaction::queried_tables() const {
    APPLOG_ASSERT(state);
    return state->queried_tables;
}

boost::shared_ptr<write_handle> get_write_handle(db_sqlite const& db) {
    upgrade_transaction t(db);
    return db.get_write_handle();
}

} // namespace detail

using detail::transaction;

shared_transaction::shared_transaction(db_sqlite const& db, bool quiet)
    : shared_transaction(db, quiet ? transaction_log::quiet : transaction_log::logged) {}

shared_transaction::shared_transaction(db_sqlite const& db, transaction_log log) {
    bool const quiet = log == transaction_log::quiet;
    state = detail::make_state(db, SHARED, quiet);
    if (!quiet) APPLOG(log_level::debug) << state->connection->name << "begin shared transaction";
    detail::set_current_of(*state->connection, state);
}

shared_transaction::shared_transaction(boost::shared_ptr<db_sqlite> const& db)
    : shared_transaction(*db, transaction_log::logged) {}

upgrade_transaction::upgrade_transaction(db_sqlite const& db) {
    state = detail::make_state(db, UPGRADE, false);
    APPLOG(log_level::debug) << state->connection->name << "begin upgrade transaction";
    detail::set_current_of(*state->connection, state);
}

upgrade_transaction::upgrade_transaction(boost::shared_ptr<db_sqlite> const& db) : upgrade_transaction(*db) {}

unique_transaction::unique_transaction(db_sqlite const& db) {
    state = detail::make_state(db, UNIQUE, false);
    begin_transaction();
    detail::set_current_of(*state->connection, state);
}

unique_transaction::unique_transaction(boost::shared_ptr<db_sqlite> const& db) : unique_transaction(*db) {}

unique_transaction::unique_transaction(upgrade_transaction const& upgrade)
    : unique_transaction(upgrade.db()) {}

void unique_transaction::begin_transaction() {
    APPLOG_ASSERT(state->transaction_name.empty());
    db_sqlite::connection& c = *state->connection;
    state->transaction_name = "tr_" + std::to_string(++c.savepoint_counter);
    bool const nested = state->parent && state->parent->lock_state == UNIQUE;
    APPLOG(log_level::info) << c.name << (nested ? "begin nested transaction" : "begin unique transaction");
    APPLOG(log_level::debug) << c.name << "SAVEPOINT " << state->transaction_name;
    detail::exec_cached(c.statement_cache, c.write_db, "SAVEPOINT " + detail::savepoint_name(*state) + ";");
}

void unique_transaction::commit() {
    if (!state || !state->read_handle) throw logic_error("commit called on completed transaction");
    db_sqlite::connection& c = *state->connection;
    if (detail::current_of(c) != state) throw logic_error("commit called on transaction not at top of stack");
    bool const nested = state->parent && state->parent->lock_state == UNIQUE;
    db_sqlite const db(state->connection);
    if (nested) {
        APPLOG(log_level::info) << c.name << "commit nested unique transaction";
    } else {
        if (!state->pre_commit_hooks.empty()) {
            APPLOG(log_level::info) << c.name << "calling pre-commit hooks";
            for (auto& hook : state->pre_commit_hooks)
                hook(db);
        }
        APPLOG(log_level::info) << c.name << "commit unique transaction";
    }
    APPLOG(log_level::debug) << c.name << "RELEASE " << state->transaction_name;
    try {
        detail::exec_cached(c.statement_cache, c.write_db, "RELEASE " + detail::savepoint_name(*state) + ";");
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << c.name << "exception during commit: " << e.what();
        throw;
    }
    if (!nested && !state->modified_tables.empty())
        APPLOG(log_level::debug) << c.name << "tables modified:" << detail::joined(state->modified_tables);

    auto handle = boost::static_pointer_cast<detail::write_handle>(state->read_handle);
    state->read_handle.reset();
    detail::kept_commit work;
    work.outermost = !nested;
    if (!nested) {
        work.after_commit_functions = std::move(state->after_commit_functions);
        work.modified_tables = state->modified_tables;
        work.rolled_back_tables = state->rolled_back_tables;
    }
    detail::end_result r = detail::write_handle::commit(std::move(handle), std::move(work));
    if (r.ended && r.committed) {
        // The COMMIT succeeded: its notifications run while this transaction still holds the lock, so
        // that they keep the order of the commits.
        detail::run_kept_commits(c, r.kept);
    } else if (r.ended) {
        APPLOG(log_level::error) << c.name << "exception during commit: " << [&] {
            try {
                std::rethrow_exception(r.error);
            } catch (...) {
                return applog::current_exception_text();
            }
        }();
        std::set<std::string> tables;
        for (auto const& k : r.kept)
            tables.insert(k.modified_tables.begin(), k.modified_tables.end());
        detail::call_rollback_listeners(c, tables);
        state.reset();
        std::rethrow_exception(r.error);
    }
    APPLOG(log_level::debug) << c.name << "transaction marked complete";
    auto keep_connection = state->connection;
    state.reset();
    APPLOG(log_level::debug) << keep_connection->name << "commit done";
}

void unique_transaction::rollback() {
    if (!state || !state->read_handle) throw logic_error("rollback called on completed transaction");
    db_sqlite::connection& c = *state->connection;
    if (detail::current_of(c) != state)
        throw logic_error("rollback called on transaction not at top of stack");
    detail::lock_level const parent_level = state->parent ? state->parent->lock_state : no_lock;
    APPLOG(log_level::info) << c.name
                            << (parent_level == UNIQUE ? "rollback nested transaction"
                                                       : "rollback unique transaction");
    detail::rollback_savepoint(*state, "exception during rollback: ");
    detail::after_savepoint_rollback(*state, parent_level);
    state->read_handle.reset();
    APPLOG(log_level::debug) << c.name << "transaction marked complete";
    auto keep_connection = state->connection;
    state.reset();
    APPLOG(log_level::debug) << keep_connection->name << "rollback done";
}

void unique_transaction::table_modified(table const& t) {
    if (!state) throw logic_error("transaction complete");
    state->add_modified_table(t.qualified_table_name());
}

deferred_commit::deferred_commit(db_sqlite const& db) : handle_(detail::get_write_handle(db)) {}

deferred_commit::~deferred_commit() {
    handle_.reset();
}

void deferred_commit::commit() {
    if (!handle_) return;
    auto connection = handle_->connection;
    // A COMMIT failing while this thread lets go reaches the pending list with its error: rethrow it
    // once the rollback listeners have run.
    std::size_t const waiting = detail::pending_ends.size();
    ++detail::states_ending;
    try {
        handle_.reset();
    } catch (...) {
    }
    --detail::states_ending;
    std::exception_ptr failure;
    for (std::size_t i = waiting; i < detail::pending_ends.size(); ++i)
        if (detail::pending_ends[i].connection == connection && detail::pending_ends[i].result.error)
            failure = detail::pending_ends[i].result.error;
    detail::drain_pending();
    if (failure) std::rethrow_exception(failure);
}

snoop::snoop(bool forbid_unique, bool stop) : snoop(snoop_options{forbid_unique, stop}) {}

snoop::snoop(snoop_options options) : handler_(boost::make_shared<detail::snoop_handler>()) {
    handler_->allow_unique = !options.forbid_unique;
    handler_->stop = options.stop;
    auto& list = detail::thread_snoops;
    while (!list.empty() && list.front().expired())
        list.pop_front();
    list.push_front(handler_);
}

snoop::~snoop() = default;

snoop::table_map const& snoop::tables() const {
    return handler_->tables;
}

// The handle's operations that reach the thread's current transaction.

boost::shared_ptr<transaction::internal> db_sqlite::current_transaction() const {
    if (!state) return nullptr;
    return detail::current_of(*state);
}

void db_sqlite::set_current_transaction(boost::shared_ptr<transaction::internal> const& t) const {
    if (state) detail::set_current_of(*state, t);
}

bool db_sqlite::in_unique_transaction() const {
    auto t = current_transaction();
    return t && t->type == UNIQUE && t->read_handle;
}

detail::write_handle& db_sqlite::current_write_handle() const {
    auto t = current_transaction();
    if (!t || t->type != UNIQUE || !t->read_handle) throw logic_error("must be in unique transaction");
    return static_cast<detail::write_handle&>(*t->read_handle);
}

void db_sqlite::call_before_commit(boost::function<void(db_sqlite const&)> const& f) const {
    auto t = current_transaction();
    if (!t || t->type != UNIQUE) throw logic_error("must be in unique transaction");
    t->add_pre_commit_hook(f);
}

void db_sqlite::call_after_commit(boost::function<void()> const& f) const {
    auto t = current_transaction();
    if (!t || t->type != UNIQUE) throw logic_error("must be in unique transaction");
    t->add_after_commit_function(f);
}

void db_sqlite::call_transaction_safe(boost::function<void(db_sqlite const&)> const& f) const {
    if (auto t = current_transaction())
        t->add_end_function(f);
    else
        f(*this);
}

void db_sqlite::tables_queried(std::set<std::string> const& names) const {
    if (auto t = current_transaction()) {
        t->add_queried_tables(names);
        return;
    }
    shared_transaction t(*this, true);
    t.add_queried_tables(names);
}

void db_sqlite::tables_queried(detail::base const& query) const {
    tables_queried(query.tables());
}

void db_sqlite::tables_queried(sql_query const& query) const {
    tables_queried(query.tables);
}

void db_sqlite::table_modified(std::string const& qualified_name) const {
    if (auto t = current_transaction()) t->add_modified_table(qualified_name);
}

void db_sqlite::table_modified(table const& t) const {
    table_modified(t.qualified_table_name());
}

void db_sqlite::add_commit_listener(listener const& f) const {
    shared_transaction t(*this, true);
    auto entry = boost::make_shared<connection::listener_entry>();
    entry->function = f;
    connection::leaf_lock l(state->listener_mutex);
    state->commit_listeners.push_front(entry);
}

void db_sqlite::add_savepoint_rollback_listener(listener const& f) const {
    shared_transaction t(*this, true);
    auto entry = boost::make_shared<connection::listener_entry>();
    entry->function = f;
    connection::leaf_lock l(state->listener_mutex);
    state->savepoint_rollback_listeners.push_front(entry);
}

void db_sqlite::add_rollback_listener(listener const& f) const {
    shared_transaction t(*this, true);
    auto entry = boost::make_shared<connection::listener_entry>();
    entry->function = f;
    connection::leaf_lock l(state->listener_mutex);
    state->rollback_listeners.push_front(entry);
}

} // namespace dba
