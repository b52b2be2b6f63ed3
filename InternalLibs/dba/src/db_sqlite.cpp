#include "dba/db_sqlite.hpp"

#include <mutex>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <sqlite3.h>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "connection.hpp"
#include "dba/detail/transaction_internal.hpp"
#include "dba/logic_error.hpp"
#include "dba/read_write_handle.hpp"
#include "dba/transaction.hpp"
#include "sqlite/vfs.hpp"

namespace dba {

using applog::log_level;

namespace {

constexpr int temp_name_letters = 8;
constexpr unsigned alphabet_size = 26;
constexpr unsigned page_cache_bytes = 1048576;

std::string const temp_schema = "tempfile";

// A statement that may fail halfway inside a transaction (a reference trigger's abort) keeps a journal of
// the pages it changes, to undo itself alone. SQLite keeps that journal in memory up to 64 KiB by default
// and in a temporary file after that, for the rest of the transaction: a long transaction of small
// statements then writes each page it touches to disk once per statement. Here it always stays in memory,
// in small chunks that live only as long as their statement: its size is that of the pages one statement
// changes. (A positive limit would be SQLite's chunk size too, allocated again for every statement.) The
// transaction's own rollback journal is untouched, so commits stay all-or-nothing.
constexpr int statement_journal_in_memory = -1;

// Process-wide, and taken only before SQLite initialises: the first connection this library opens
// sets it. Where SQLite was started earlier the call is refused and its default stays.
void configure_statement_journals() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, statement_journal_in_memory) != SQLITE_OK)
            APPLOG(log_level::debug) << "statement journals: SQLite already initialised, default spill kept";
    });
}

boost::shared_ptr<db_sqlite::connection> make_connection(std::string const& name, std::string const& path,
                                                         std::type_info const* identity) {
    configure_statement_journals();
    auto c = boost::make_shared<db_sqlite::connection>();
    c->name = "DB[" + name + "]: ";
    c->db_path = path;
    c->lock_identity = identity;
    return c;
}

// Attaches the file on the handle as `schema`, a checked plain identifier. The file name is bound, never
// written into the statement.
void attach_file(sqlite::db const& d, std::string const& file, std::string const& schema) {
    sqlite::stmt s = sqlite::prepare(d, "ATTACH DATABASE ? AS " + schema + ";");
    sqlite::bind_text(s, 1, file);
    sqlite::step(s);
}

// The PRAGMAs every connection starts with.
void base_pragmas(db_sqlite::connection const& c) {
    if (c.write_db) {
        detail::exec_logged(c, c.write_db, "PRAGMA legacy_file_format = OFF;");
        detail::exec_logged(c, c.write_db, "PRAGMA page_size = 4096;");
        detail::exec_logged(c, c.write_db, "PRAGMA recursive_triggers = ON;");
    }
    if (c.read_db) detail::exec_logged(c, c.read_db, "PRAGMA recursive_triggers = ON;");
}

// Form A: a file on SQLite's default file system, opened read-write (unless read_only) and read-only.
boost::shared_ptr<db_sqlite::connection> open_file(boost::filesystem::path const& path, bool read_only,
                                                   std::type_info const* identity) {
    auto c = make_connection(path.filename().string(), path.string(), identity);
    c->is_new = !read_only && !boost::filesystem::exists(path);
    if (!read_only) c->write_db = sqlite::open(path, sqlite::open_readwrite | sqlite::open_create, "");
    c->read_db = sqlite::open(path, sqlite::open_readonly, "");
    base_pragmas(*c);
    return c;
}

// Form B: a private in-memory database; every transaction runs on its one handle.
boost::shared_ptr<db_sqlite::connection> open_memory(std::type_info const* identity) {
    auto c = make_connection("temp", "temp", identity);
    c->is_new = true;
    c->write_db = sqlite::open(":memory:", sqlite::open_readwrite | sqlite::open_create, "");
    c->exclusive = true;
    base_pragmas(*c);
    return c;
}

// Form C: the main file lives in an application file system, with the rollback journal in memory and
// a page cache of 1 MiB.
boost::shared_ptr<db_sqlite::connection> open_vfs(std::string const& path,
                                                  boost::shared_ptr<sqlite::vfs::base> const& fs,
                                                  std::type_info const* identity) {
    auto c = make_connection(boost::filesystem::path(path).filename().string(), path, identity);
    c->vfs_name = sqlite::vfs_register(fs);
    c->is_new = false;
    c->write_db = sqlite::open(path, sqlite::open_readwrite | sqlite::open_create, *c->vfs_name);
    c->read_db = sqlite::open(path, sqlite::open_readonly, *c->vfs_name);
    base_pragmas(*c);
    sqlite::db const& d = c->write_db;
    detail::exec_logged(*c, d, "PRAGMA journal_mode = MEMORY;");
    detail::exec_logged(*c, d, "PRAGMA auto_vacuum = FULL;");
    sqlite::stmt s = sqlite::prepare(d, "PRAGMA page_size;");
    if (!sqlite::step(s) || sqlite::column_count(s) < 1) throw logic_error("PRAGMA page_size: no result");
    std::string text;
    sqlite::column_text(text, s, 0);
    if (sqlite::step(s)) throw logic_error("PRAGMA page_size: more than one row");
    unsigned long const page_size = std::stoul(text);
    if (page_size == 0) throw logic_error("PRAGMA page_size: zero");
    detail::exec_logged(*c, d, "PRAGMA cache_size = " + std::to_string(page_cache_bytes / page_size) + ";");
    return c;
}

db_sqlite::connection& checked(boost::shared_ptr<db_sqlite::connection> const& state) {
    if (!state) sqlite::throw_error(sqlite::code_misuse, nullptr);
    return *state;
}

// A schema name is pasted into ATTACH: only plain identifiers pass.
bool plain_identifier(std::string const& name) {
    auto letter = [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_'; };
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    if (name.empty() || !letter(name[0])) return false;
    for (char ch : name)
        if (!letter(ch) && !digit(ch)) return false;
    return true;
}

} // namespace

namespace detail {

void exec_logged(db_sqlite::connection const& c, sqlite::db const& d, std::string const& sql) {
    APPLOG(log_level::info) << c.name << sql;
    sqlite::exec(d, sql);
}

} // namespace detail

db_sqlite::connection::~connection() {
    try {
        APPLOG(log_level::info) << name << "closing " << db_path;
        std::map<std::string, data_ptr*> slots;
        {
            leaf_lock l(data_mutex);
            slots.swap(data(l));
        }
        for (auto& entry : slots)
            delete entry.second;
        if (!temp_db_path.empty()) {
            boost::system::error_code ec;
            boost::filesystem::remove(temp_db_path, ec);
        }
    } catch (...) {
        // Closing goes on: the SQLite handles close with the remaining fields.
    }
}

db_sqlite::db_sqlite(boost::filesystem::path const& path, bool read_only)
    : state(open_file(path, read_only, nullptr)) {}

db_sqlite::db_sqlite(boost::filesystem::path const& path, bool read_only, std::type_info const& identity)
    : state(open_file(path, read_only, &identity)) {}

db_sqlite::db_sqlite(boost::shared_ptr<connection> c) : state(std::move(c)) {}

db_sqlite::db_sqlite(boost::weak_ptr<connection> const& c) : state(c.lock()) {
    if (!state) throw logic_error("database closed");
}

void db_sqlite::open(boost::filesystem::path const& path, bool read_only, std::type_info const& identity) {
    state = open_file(path, read_only, &identity);
}

void db_sqlite::open(std::type_info const& identity) {
    state = open_memory(&identity);
}

void db_sqlite::open(std::string const& path, boost::shared_ptr<sqlite::vfs::base> const& fs,
                     std::type_info const& identity) {
    state = open_vfs(path, fs, &identity);
}

void db_sqlite::reset() {
    state.reset();
}

bool db_sqlite::operator!=(db_sqlite const& other) const {
    return !state || state != other.state;
}

bool db_sqlite::operator<(db_sqlite const& other) const {
    APPLOG_ASSERT(state);
    APPLOG_ASSERT(other.state);
    if (state == other.state) return false;
    if (state->ordering != other.state->ordering) return state->ordering < other.state->ordering;
    return state.owner_before(other.state);
}

void db_sqlite::set_ordering(std::string const& key) const {
    APPLOG_ASSERT(state);
    state->ordering = key;
}

void db_sqlite::attach_database(boost::filesystem::path const& path, std::string const& schema) const {
    connection& c = checked(state);
    if (!plain_identifier(schema))
        throw logic_error("attach_database: schema name is not a plain identifier");
    APPLOG(log_level::info) << c.name << "ATTACH DATABASE " << sqlite::quote(path.string()) << " AS "
                            << schema;
    attach_file(c.write_db, path.string(), schema);
    // In exclusive locking mode every transaction runs on the writable handle, and that handle may hold an
    // exclusive lock on any of its files from its first read (rolling back the hot journal of a killed
    // writer takes one and keeps it): the read-only handle attaches only when the mode is left.
    if (c.exclusive && c.read_db)
        c.read_attachments_pending.emplace_back(path.string(), schema);
    else
        attach_file(c.read_db, path.string(), schema);
    c.statement_cache.clear();
}

void db_sqlite::attach_temporary_db() const {
    connection& c = checked(state);
    if (!c.temp_db_path.empty()) return;
    APPLOG_ASSERT(!state->db_path.empty());
    if (c.exclusive) APPLOG(log_level::warning) << c.name << "creating tempfile for exclusive connection";
    boost::filesystem::path candidate;
    do {
        signed char bytes[temp_name_letters];
        sqlite::randomness(temp_name_letters, bytes);
        std::string letters;
        for (signed char b : bytes)
            letters += static_cast<char>('A' + static_cast<std::uint32_t>(static_cast<std::int32_t>(b)) %
                                                   alphabet_size);
        candidate = c.db_path + "-" + letters + ".tmp";
    } while (boost::filesystem::exists(candidate));
    c.temp_db_path = candidate;
    attach_database(candidate, temp_schema);
}

boost::shared_ptr<detail::read_handle> db_sqlite::get_read_handle() const {
    connection& c = checked(state);
    connection::handle_lock l(c.handle_mutex);
    if (auto h = c.weak_write_handle(l).lock()) return h;
    if (auto commit = c.weak_write_commit(l).lock()) {
        APPLOG(log_level::debug) << c.name << "RESUME IMMEDIATE (write)";
        auto h = boost::make_shared<detail::write_handle>(c.name, c.write_db, state, commit);
        c.weak_write_handle(l) = h;
        return h;
    }
    if (auto h = c.weak_read_handle(l).lock()) return h;
    if (auto commit = c.weak_read_commit(l).lock()) {
        APPLOG(log_level::debug) << c.name << "RESUME DEFERRED (read)";
        auto h = boost::make_shared<detail::read_handle>(c.name, c.read_db, state, commit);
        c.weak_read_handle(l) = h;
        return h;
    }
    if (c.exclusive) {
        APPLOG(log_level::debug) << c.name << "BEGIN (exclusive)";
        detail::exec_cached(c.statement_cache, c.write_db, "BEGIN;");
        auto commit =
            boost::make_shared<detail::commit_handler>(c.name, c.write_db, false, c.statement_cache);
        c.weak_write_commit(l) = commit;
        auto h = boost::make_shared<detail::write_handle>(c.name, c.write_db, state, commit);
        c.weak_write_handle(l) = h;
        return h;
    }
    APPLOG(log_level::debug) << c.name << "BEGIN DEFERRED (read)";
    detail::exec_cached(c.statement_cache, c.read_db, "BEGIN DEFERRED;");
    auto commit = boost::make_shared<detail::commit_handler>(c.name, c.read_db, false, c.statement_cache);
    c.weak_read_commit(l) = commit;
    auto h = boost::make_shared<detail::read_handle>(c.name, c.read_db, state, commit);
    c.weak_read_handle(l) = h;
    return h;
}

namespace {

// File-control announcements never fail an operation: a file system that does not know them answers
// SQLITE_NOTFOUND, anything else is only traced.
void announce(std::string const& name, sqlite::db const& d, int operation) {
    try {
        sqlite::file_control(d, "main", operation, nullptr);
    } catch (sqlite::notfound_error const&) {
    } catch (sqlite::exception const& e) {
        APPLOG(log_level::trace) << name << " ignoring " << e.what();
    }
}

} // namespace

boost::shared_ptr<detail::write_handle> db_sqlite::get_write_handle() const {
    connection& c = checked(state);
    connection::handle_lock l(c.handle_mutex);
    if (auto h = c.weak_write_handle(l).lock()) return h;
    if (auto commit = c.weak_write_commit(l).lock()) {
        APPLOG(log_level::trace) << c.name << "RESUME IMMEDIATE (write)";
        auto h = boost::make_shared<detail::write_handle>(c.name, c.write_db, state, commit);
        c.weak_write_handle(l) = h;
        return h;
    }
    APPLOG(log_level::debug) << c.name << "BEGIN IMMEDIATE (write)";
    if (!c.exclusive) announce(c.name, c.write_db, sqlite::fcntl_write_begins);
    try {
        detail::exec_cached(c.statement_cache, c.write_db, "BEGIN IMMEDIATE;");
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "BEGIN exception: " << e.what();
        throw;
    }
    auto commit =
        boost::make_shared<detail::commit_handler>(c.name, c.write_db, !c.exclusive, c.statement_cache);
    c.weak_write_commit(l) = commit;
    auto h = boost::make_shared<detail::write_handle>(c.name, c.write_db, state, commit);
    c.weak_write_handle(l) = h;
    return h;
}

boost::shared_ptr<bool> db_sqlite::busy_flag() const {
    connection& c = checked(state);
    auto flag = boost::make_shared<bool>(false);
    connection::leaf_lock l(c.busy_flag_mutex);
    c.busy_flags(l).push_back(flag);
    return flag;
}

void db_sqlite::set_busy_flags() const {
    connection& c = checked(state);
    connection::leaf_lock l(c.busy_flag_mutex);
    auto& flags = c.busy_flags(l);
    for (auto it = flags.begin(); it != flags.end();) {
        if (auto flag = it->lock()) {
            APPLOG(log_level::trace) << c.name << "set busy flag";
            *flag = true;
            ++it;
        } else {
            it = flags.erase(it);
        }
    }
}

void db_sqlite::set_exclusive(bool on) const {
    connection& c = checked(state);
    std::string const sql = on ? "PRAGMA locking_mode = EXCLUSIVE;" : "PRAGMA locking_mode = NORMAL;";
    APPLOG(log_level::info) << c.name << sql;
    if (c.write_db) {
        sqlite::exec(c.write_db, sql);
        c.exclusive = on;
        if (!on) {
            auto const pending = std::exchange(c.read_attachments_pending, {});
            for (auto const& [file, schema] : pending)
                attach_file(c.read_db, file, schema);
            if (!pending.empty()) c.statement_cache.clear();
        }
    } else {
        sqlite::exec(c.read_db, sql);
    }
}

void db_sqlite::set_busy_timeout(int milliseconds) const {
    connection& c = checked(state);
    APPLOG(log_level::info) << c.name << "busy timeout " << milliseconds << "ms";
    if (c.write_db) sqlite::busy_timeout(c.write_db, milliseconds);
    sqlite::busy_timeout(c.read_db, milliseconds);
}

bool db_sqlite::is_new() const {
    return checked(state).is_new;
}

bool db_sqlite::read_only() const {
    return !checked(state).write_db;
}

db_sqlite::internal_data_ptr::internal_data_ptr(slot& s, boost::shared_ptr<void> t)
    : transaction(std::move(t)), slot_lock(s.mutex), slot_value(&s.value), holder_(&s.holder) {
    holder_->store(std::this_thread::get_id());
}

db_sqlite::internal_data_ptr::~internal_data_ptr() {
    holder_->store(std::thread::id());
}

boost::shared_ptr<db_sqlite::internal_data_ptr>
db_sqlite::get_internal_data_ptr(std::type_info const& key, std::type_info const&) const {
    connection& c = checked(state);
    boost::shared_ptr<void> transaction;
    if (!c.in_rollback_listeners) {
        auto current = current_transaction();
        if (!current || current->type == detail::lock_level::UPGRADE)
            throw logic_error("must be in a shared or unique transaction");
        transaction = current;
    }
    connection::data_ptr* slot = nullptr;
    {
        connection::leaf_lock l(c.data_mutex);
        auto& map = c.data(l);
        auto it = map.find(key.name());
        if (it == map.end()) it = map.emplace(key.name(), new connection::data_ptr).first;
        slot = it->second;
    }
    // The slot lock is not recursive: a thread asking again for a slot it holds would wait for itself.
    APPLOG_ASSERT(slot->holder.load() != std::this_thread::get_id());
    return boost::make_shared<internal_data_ptr>(*slot, std::move(transaction));
}

} // namespace dba
