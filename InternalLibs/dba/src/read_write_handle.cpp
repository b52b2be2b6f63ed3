/*
 * Hands out access to a SQLite transaction and ends that transaction once, however many handles
 * share it. The handles hold a commit_handler by reference count, and its state tells finish
 * whether to commit or roll back. write_handle::commit records the request and carries it out only
 * as the last holder; otherwise the destructor of the last handle does so. Both decide under the
 * connection's handle_mutex. A failed commit is returned to the caller of write_handle::commit,
 * while the destructor passes it to queue_end.
 */
#include "dba/read_write_handle.hpp"

#include "applog/assert.hpp"
#include "applog/current_exception.hpp"
#include "applog/logger.hpp"
#include "connection.hpp"
#include "dba/logic_error.hpp"
#include "sqlite/vfs.hpp"

namespace dba::detail {

using applog::log_level;

namespace {

void log_io_error(std::string const& name, sqlite::db const& d, sqlite::ioerr_error const& e) {
    APPLOG(log_level::error) << name << e.what();
    int error_code = 0;
    try {
        error_code = sqlite::last_errno(d, "main");
    } catch (sqlite::exception const&) {
    }
    APPLOG(log_level::error) << name << "OS ERROR CODE: " << error_code;
}

} // namespace

commit_handler::commit_handler(std::string n, sqlite::db d, bool a, statement_cache s)
    : name(std::move(n)), db(std::move(d)), announce(a), statements(std::move(s)) {}

commit_handler::~commit_handler() {
    // Covers a handler dropped without finish having run. The result is discarded here, so a
    // failed commit is at least logged.
    if (state != state_finished) finish(true);
}

void commit_handler::rollback(char const* reason) noexcept {
    try {
        APPLOG(log_level::debug) << name << reason;
        exec_cached(statements, db, "ROLLBACK;");
    } catch (...) {
        // SQLite may already have rolled back by itself after an error, and then ROLLBACK fails;
        // that is only logged. Logging can throw as well, and an exception leaving this noexcept
        // function would end the program, hence the inner catch.
        try {
            APPLOG(log_level::warning) << name << "ROLLBACK: " << applog::current_exception_text();
        } catch (...) {
        }
    }
}

void commit_handler::commit() {
    APPLOG(log_level::debug) << name << "COMMIT";
    if (announce) {
        try {
            // Tells the file layer that a commit is coming. A layer that does not know the request
            // answers not found, and no failure here may stop the COMMIT.
            sqlite::file_control(db, "main", sqlite::fcntl_commit_imminent, nullptr);
        } catch (sqlite::notfound_error const&) {
        } catch (sqlite::exception const& e) {
            APPLOG(log_level::trace) << name << " ignoring " << e.what();
        }
    }
    exec_cached(statements, db, "COMMIT;");
}

end_result commit_handler::finish(bool log_commit_failure) noexcept {
    end_result r;
    int const was = state;
    // Marked finished before anything else, so a second call returns an empty result with ended
    // false and touches neither the database nor the kept work.
    state = state_finished;
    if (was == state_finished) return r;
    r.ended = true;
    r.kept.swap(kept);
    if (was == state_open) {
        // Nobody asked for a commit, as after pure reading or an abandoned write, so the
        // transaction ends by rolling back.
        rollback("END TRANSACTION");
    } else if (was == state_commit_requested) {
        try {
            state = state_committing;
            commit();
            state = state_finished;
            r.committed = true;
        } catch (...) {
            state = state_finished;
            r.error = std::current_exception();
            if (log_commit_failure) {
                try {
                    APPLOG(log_level::error) << name << "COMMIT: " << applog::current_exception_text();
                } catch (...) {
                }
            }
            // A COMMIT that fails, for instance as busy, can leave the transaction open. The error
            // was captured before, since rollback swallows its own.
            rollback("ROLLBACK");
        }
    } else {
        rollback("ROLLBACK");
    }
    return r;
}

read_handle::read_handle(std::string n, sqlite::db d, boost::shared_ptr<db_sqlite::connection> c,
                         boost::shared_ptr<commit_handler> co)
    : name(std::move(n)), db(std::move(d)), connection(std::move(c)), commit_obj(std::move(co)) {}

read_handle::~read_handle() {
    // write_handle::commit clears the connection when it ends the transaction itself, and this
    // destructor then has nothing to do.
    if (!connection) return;
    end_result r;
    {
        db_sqlite::connection::handle_lock l(connection->handle_mutex);
        // The last handle over the commit handler ends the SQLite transaction under the mutex, so that
        // no getter sees it half ended.
        if (commit_obj && commit_obj.use_count() == 1) r = commit_obj->finish(true);
        // Let go while still locked, so that another handle released at the same time sees the
        // right count. queue_end runs only after the mutex is free.
        commit_obj.reset();
    }
    if (r.ended && (!r.kept.empty() || r.error)) {
        try {
            queue_end(connection, std::move(r));
        } catch (...) {
            APPLOG(log_level::warning)
                << name << "exception from callback: " << applog::current_exception_text();
        }
    }
}

sqlite::stmt read_handle::prepare(std::string const& sql) const {
    if (connection) db_sqlite(connection).set_busy_flags();
    try {
        return sqlite::prepare(db, sql);
    } catch (sqlite::ioerr_error const& e) {
        log_io_error(name, db, e);
        throw;
    }
}

sqlite::stmt read_handle::prepare_cached(std::string const& sql, bool* reused) const {
    if (!connection) {
        // Without a connection there is no statement cache, so each call prepares a new statement.
        if (reused) *reused = false;
        return prepare(sql);
    }
    // Busy flags are raised for every statement, prepared or taken from the cache.
    db_sqlite(connection).set_busy_flags();
    try {
        return connection->statement_cache.get(db, sql, reused);
    } catch (sqlite::ioerr_error const& e) {
        log_io_error(name, db, e);
        throw;
    }
}

bool read_handle::first_step(sqlite::stmt& s, bool reused, detail::bound_sql const& sql) const {
    if (!connection) return sqlite::step(s);
    return detail::first_step(connection->statement_cache, db, s, reused, sql);
}

int read_handle::exec(std::string const& sql) const {
    try {
        return sqlite::exec(db, sql);
    } catch (sqlite::ioerr_error const& e) {
        log_io_error(name, db, e);
        throw;
    }
}

int read_handle::execDML(sqlite::stmt const& s) const {
    if (sqlite::step(s)) throw logic_error("execDML returned rows");
    return sqlite::changes(db);
}

std::int64_t read_handle::last_insert_rowid() const {
    return sqlite::last_insert_rowid(db);
}

// The caller has to move its pointer in: a copy it keeps counts as another holder and postpones
// the commit.
end_result write_handle::commit(boost::shared_ptr<write_handle> obj, kept_commit work) {
    APPLOG_ASSERT(obj && obj->commit_obj);
    APPLOG(log_level::debug) << obj->name << "ready for COMMIT";
    // Keeps the connection alive past the reset below. The lock is declared after it and so is
    // released before the connection can go.
    boost::shared_ptr<db_sqlite::connection> connection = obj->connection;
    APPLOG_ASSERT(obj->connection);
    db_sqlite::connection::handle_lock l(connection->handle_mutex);
    if (work.outermost) obj->commit_obj->kept.push_back(std::move(work));
    obj->commit_obj->state = state_commit_requested;
    // Someone else holds the handle: the last holder commits, with this work kept until then.
    if (obj.use_count() != 1) return {};
    boost::shared_ptr<commit_handler> commit_obj = obj->commit_obj;
    // Without a connection the handle's destructor returns at once. Otherwise it would try to lock
    // the mutex held here and to finish the transaction itself.
    obj->connection.reset();
    obj.reset();
    APPLOG_ASSERT(commit_obj.unique());
    // No logging of a failed commit, because the caller receives the error in the result.
    return commit_obj->finish(false);
}

} // namespace dba::detail
