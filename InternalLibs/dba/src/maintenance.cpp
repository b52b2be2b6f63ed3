// Operations on a whole database: indexed tables, ANALYZE, VACUUM, PRAGMAs and the paced online backup.

#include <algorithm>
#include <thread>

#include <boost/scoped_ptr.hpp>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "connection.hpp"
#include "dba/query.hpp"
#include "dba/sqlite_master.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

namespace dba {

using applog::log_level;

namespace {

db_sqlite::connection& open_state(boost::shared_ptr<db_sqlite::connection> const& state) {
    if (!state) throw logic_error("database closed");
    return *state;
}

// Runs a settings PRAGMA on the writable handle when there is one, then on the read-only handle.
void pragma_on_both(db_sqlite::connection& c, std::string const& sql) {
    APPLOG(log_level::info) << c.name << sql;
    // SQLite keeps such settings per connection, so each handle has to be told separately.
    if (c.write_db) sqlite::exec(c.write_db, sql);
    if (!c.read_db) throw logic_error("no read-only handle for " + sql);
    sqlite::exec(c.read_db, sql);
}

} // namespace

std::set<std::string> db_sqlite::indexed_tables() const {
    connection& c = open_state(state);
    std::set<std::string> schemas;
    {
        // The lock covers only the collecting of schema names, so no query runs while the registry
        // is held. Temporary tables are not looked at.
        std::lock_guard<std::mutex> l(c.registry_mutex);
        for (auto const& [name, t] : c.tables)
            schemas.insert(t->schema());
    }
    std::set<std::string> out;
    for (auto const& schema : schemas) {
        sqlite_master m(*this, schema);
        // For an index row of the catalogue tbl_name is the table it belongs to. The names carry
        // no schema, so equal names in two schemas become one entry.
        auto const names = query_set(m.tbl_name, m.type == std::string("index"));
        out.insert(names.begin(), names.end());
    }
    return out;
}

void db_sqlite::analyze(std::string const& target) const {
    connection& c = open_state(state);
    // The targets of the idle ANALYZE come from the catalogue of a file that may come from outside, and
    // the statement runs through sqlite3_exec, which would run a second statement too.
    if (!target.empty() && !is_plain_identifier(target))
        throw logic_error("invalid ANALYZE target '" + target + "'");
    boost::shared_ptr<detail::write_handle> h = get_write_handle();
    APPLOG(log_level::info) << c.name << (target.empty() ? std::string("ANALYZE") : "ANALYZE " + target);
    h->exec(target.empty() ? std::string("ANALYZE;") : "ANALYZE " + target + ";");
    detail::kept_commit work;
    // With outermost false, commit keeps no work for this call. If another holder still has the
    // handle, commit returns an empty result and the statement is committed when that holder lets
    // go.
    work.outermost = false;
    detail::end_result r = detail::write_handle::commit(std::move(h), std::move(work));
    if (r.ended && (!r.kept.empty() || r.error)) {
        // The error is copied out first because r is moved into queue_end. Queueing comes before
        // the throw, so that work kept by others on this handle still learns how the transaction
        // ended.
        std::exception_ptr const error = r.error;
        detail::queue_end(state, std::move(r));
        if (error) std::rethrow_exception(error);
    } else if (r.error) {
        std::rethrow_exception(r.error);
    }
    APPLOG(log_level::info) << c.name << "ANALYZE (done)";
}

void db_sqlite::vacuum() const {
    connection& c = open_state(state);
    {
        // VACUUM cannot run inside a transaction, so no write handle may be alive here. The expiry
        // is checked under the mutex that guards the handles.
        connection::handle_lock lock(c.handle_mutex);
        if (!c.weak_write_handle(lock).expired())
            applog::assertion_failed("state->weak_write_handle[lock].expired()", __PRETTY_FUNCTION__,
                                     __FILE__, __LINE__);
    }
    {
        // Kept insert statements would count as statements in progress.
        c.statement_cache.clear();
    }
    APPLOG(log_level::info) << c.name << "VACUUM";
    sqlite::exec(c.write_db, "VACUUM;");
    APPLOG(log_level::info) << c.name << "VACUUM (done)";
}

// Returns the first column of the first row as text. An empty string stands for no row, no column
// or NULL alike, so a caller that parses the result must expect it.
std::string db_sqlite::get_pragma(std::string const& pragma) const {
    connection& c = open_state(state);
    shared_transaction t(*this, true);
    sqlite::stmt s = t.read_handle().prepare("PRAGMA " + pragma + ";");
    if (!sqlite::step(s)) {
        APPLOG(log_level::warning) << c.name << pragma << " no rows";
        return std::string();
    }
    if (sqlite::column_count(s) < 1) {
        APPLOG(log_level::warning) << c.name << pragma << " no columns";
        return std::string();
    }
    std::string value;
    if (!sqlite::column_is_null(s, 0)) sqlite::column_text(value, s, 0);
    // This step only detects surplus rows; the value read from the first row is returned either
    // way.
    if (sqlite::step(s)) APPLOG(log_level::warning) << c.name << pragma << " too many rows";
    return value;
}

void db_sqlite::set_cache_size(unsigned pages) const {
    // SQLite reads a positive cache_size as pages and a negative one as KiB; the unsigned argument
    // keeps it to pages.
    pragma_on_both(open_state(state), "PRAGMA cache_size = " + std::to_string(pages) + ";");
}

void db_sqlite::set_page_size(unsigned bytes) const {
    connection& c = open_state(state);
    if (!c.is_new) {
        APPLOG(log_level::info) << c.name << "set page size ignored (existing db)";
        return;
    }
    std::string const sql = "PRAGMA page_size = " + std::to_string(bytes) + ";";
    APPLOG(log_level::info) << c.name << sql;
    sqlite::exec(c.write_db, sql);
}

void db_sqlite::set_case_sensitive_like(bool on) const {
    pragma_on_both(open_state(state),
                   std::string("PRAGMA case_sensitive_like = ") + (on ? "yes" : "no") + ";");
}

// Clock and sleep are passed as functions, so a caller of the longer backup overload can supply a
// different notion of time.
db_sqlite::backup_pace db_sqlite::real_time_pace() {
    return {[] { return std::chrono::system_clock::now(); },
            [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); }};
}

void db_sqlite::backup(db_sqlite const& source, unsigned kib_per_step) const {
    backup(source, kib_per_step, real_time_pace());
}

void db_sqlite::backup(db_sqlite const& source, unsigned kib_per_step, backup_pace const& pace) const {
    connection& c = open_state(state);
    connection& from = open_state(source.state);
    // A source in exclusive locking mode keeps its lock on its writable handle, so its read-only handle
    // would never get one: read through its own handle, inside a shared transaction that keeps writers
    // out for the whole copy.
    boost::scoped_ptr<shared_transaction> hold;
    // The default is to read through the source's read-only handle, with hold left empty.
    sqlite::db source_db = from.read_db;
    if (from.exclusive) {
        hold.reset(new shared_transaction(source, true));
        source_db = from.write_db;
    }
    sqlite::backup b = sqlite::backup_init(c.write_db, "main", source_db, "main");
    unsigned long const page_size = std::stoul(get_pragma("page_size"));
    // A count of -1 makes SQLite copy everything in one step, which is what 0 KiB per step
    // selects. Otherwise 256 KiB with pages of 4096 bytes gives 64 pages; 1 KiB gives 0, raised to
    // 1 because a step of no pages would never get anywhere.
    int pages = -1;
    if (kib_per_step > 0) pages = std::max(1, static_cast<int>(kib_per_step * 1024ul / page_size));
    APPLOG(log_level::info) << "db backup started";
    using clock = std::chrono::system_clock;
    clock::time_point mark = pace.now();
    for (;;) {
        bool done = false;
        // Busy and locked are passing states: the backup object keeps its progress, so the same
        // step is tried again after a second, without limit. Any other exception ends the copy.
        try {
            done = sqlite::backup_step(b, pages);
        } catch (sqlite::busy_error const& e) {
            APPLOG(log_level::warning) << "db backup exception: " << e.what();
            pace.sleep(std::chrono::seconds(1));
            continue;
        } catch (sqlite::locked_error const& e) {
            APPLOG(log_level::warning) << "db backup exception: " << e.what();
            pace.sleep(std::chrono::seconds(1));
            continue;
        }
        if (done) {
            APPLOG(log_level::info) << "db backup done";
            return;
        }
        APPLOG(log_level::info) << "db backup pages: " << sqlite::backup_remaining(b) << " / "
                                << sqlite::backup_pagecount(b);
        clock::time_point const now = pace.now();
        // The system clock can be set back. Without this the wait below would grow by the whole
        // jump.
        if (now < mark) mark = now;
        // Steps start one second apart, the time of the copying included. With mark at 10.0 and a
        // step that ends at 10.3, mark becomes 11.0 and the sleep is 0.7 s. If the step ends at
        // 12.5 there is no sleep and mark restarts at 12.5, so lost time is not made up by a burst
        // of steps.
        mark += std::chrono::seconds(1);
        if (now < mark)
            pace.sleep(std::chrono::duration_cast<std::chrono::microseconds>(mark - now));
        else
            mark = now;
    }
}

} // namespace dba
