/*
 * Each free function takes the raw handle out of its wrapper, makes one SQLite call or a short run
 * of them, and turns a failing code into an exception through throw_error. An empty wrapper is
 * rejected as SQLITE_MISUSE before SQLite is called. Ownership sits in shared pointers whose
 * deleters close, finalize or finish the raw handle, and statements and backups share the pointer
 * of a connection so that it closes after them. Opening a connection also turns on extended result
 * codes and adds the SQL function compare_version, implemented here.
 */
#include "sqlite/db.hpp"

#include <cctype>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <boost/numeric/conversion/cast.hpp>
#include <sqlite3.h>

#include "applog/logger.hpp"

namespace sqlite {

namespace {

// Statement and savepoint journals stay in memory up to this size before they spill to a temporary
// file. They hold only the page images that roll back a statement or a savepoint, never what a crash
// recovery needs, so memory loses nothing; the default of 64 KiB sends every one-row transaction
// inside a longer write transaction (a savepoint per row) to the disk. The setting must precede
// SQLite's initialization, hence a static initializer; a program that initialized SQLite before keeps
// the default.
constexpr int statement_journal_spill_bytes = 16 << 20;

// The constructor runs during static initialization, before main. The result is not looked at,
// because a refused setting only leaves SQLite with its default.
struct statement_journal_setting {
    statement_journal_setting() {
        sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, statement_journal_spill_bytes);
    }
} const statement_journal_setting_instance;

} // namespace

// The single owner of a raw connection. It cannot be copied, since two owners would close the same
// handle twice. sqlite3_close refuses while statements or backups are unfinished, which is why
// those hold a share of this object.
struct db::db_type {
    explicit db_type(::sqlite3* h) noexcept : handle(h) {}
    db_type(db_type const&) = delete;
    db_type& operator=(db_type const&) = delete;
    // The result of closing is ignored: statements and backups of the connection are gone by now.
    ~db_type() { sqlite3_close(handle); }
    ::sqlite3* handle;
};

namespace {

// An extended code carries the primary code in its low byte and a detail number above it: 522 is 2
// * 256 + 10, a detail of SQLITE_IOERR.
struct extended_name {
    int code;
    char const* name;
};

constexpr extended_name extended_names[] = {
    {261, "SQLITE_BUSY_RECOVERY"},
    {262, "SQLITE_LOCKED_SHAREDCACHE"},
    {266, "SQLITE_IOERR_READ"},
    {270, "SQLITE_CANTOPEN_NOTEMPDIR"},
    {522, "SQLITE_IOERR_SHORT_READ"},
    {778, "SQLITE_IOERR_WRITE"},
    {1034, "SQLITE_IOERR_FSYNC"},
    {1290, "SQLITE_IOERR_DIR_FSYNC"},
    {1546, "SQLITE_IOERR_TRUNCATE"},
    {1802, "SQLITE_IOERR_FSTAT"},
    {2058, "SQLITE_IOERR_UNLOCK"},
    {2314, "SQLITE_IOERR_RDLOCK"},
    {2570, "SQLITE_IOERR_DELETE"},
    {2826, "SQLITE_IOERR_BLOCKED"},
    {3082, "SQLITE_IOERR_NOMEM"},
    {3338, "SQLITE_IOERR_ACCESS"},
    {3594, "SQLITE_IOERR_CHECKRESERVEDLOCK"},
    {3850, "SQLITE_IOERR_LOCK"},
    {4106, "SQLITE_IOERR_CLOSE"},
    {4362, "SQLITE_IOERR_DIR_CLOSE"},
    {4618, "SQLITE_IOERR_SHMOPEN"},
    {4874, "SQLITE_IOERR_SHMSIZE"},
    {5130, "SQLITE_IOERR_SHMLOCK"},
};

// Primary codes 0 to 26, in order.
constexpr char const* primary_names[] = {
    "SQLITE_OK",       "SQLITE_ERROR",   "SQLITE_INTERNAL", "SQLITE_PERM",     "SQLITE_ABORT",
    "SQLITE_BUSY",     "SQLITE_LOCKED",  "SQLITE_NOMEM",    "SQLITE_READONLY", "SQLITE_INTERRUPT",
    "SQLITE_IOERR",    "SQLITE_CORRUPT", "SQLITE_NOTFOUND", "SQLITE_FULL",     "SQLITE_CANTOPEN",
    "SQLITE_PROTOCOL", "SQLITE_EMPTY",   "SQLITE_SCHEMA",   "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
    "SQLITE_MISMATCH", "SQLITE_MISUSE",  "SQLITE_NOLFS",    "SQLITE_AUTH",     "SQLITE_FORMAT",
    "SQLITE_RANGE",    "SQLITE_NOTADB",
};

constexpr int primary_mask = 0xff;

::sqlite3* db_handle(std::shared_ptr<db::db_type> const& p) {
    // A default-constructed or reset wrapper ends here.
    if (!p) throw_error(code_misuse, nullptr);
    return p->handle;
}

::sqlite3_stmt* stmt_handle(stmt const& s) {
    if (!s.ptr) throw_error(code_misuse, nullptr);
    return static_cast<::sqlite3_stmt*>(s.ptr.get());
}

::sqlite3_backup* backup_handle(backup const& b) {
    if (!b.ptr) throw_error(code_misuse, nullptr);
    return static_cast<::sqlite3_backup*>(b.ptr.get());
}

// Throws for a failing code of a statement call, with the message of the statement's connection.
[[noreturn]] void throw_stmt(int rc, stmt const& s) {
    // The message is the connection's latest error, so it has to be read before any other call on
    // that connection replaces it.
    throw_error(rc, sqlite3_errmsg(detail::sqlite3(s)));
}

void check_bind(int rc, stmt const& s) {
    if (rc != SQLITE_OK) throw_stmt(rc, s);
}

// A version component as an unsigned 32-bit number; false when it is not one (empty, not all decimal
// digits, or too large).
bool parse_component(std::string_view text, std::uint32_t& out) {
    // On failure the output keeps its old value. Checking the limit after every digit also keeps
    // the 64-bit sum from overflowing, however long the text is: "4294967295" passes, "4294967296"
    // does not, and "007" is 7.
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

// The result has at least one part, even for an empty text. "1.2-3" gives 1, 2 and 3, while "1..2"
// has an empty middle part, which parse_component then refuses. The parts are views into the text,
// so the string behind them must outlive them.
std::vector<std::string_view> split_version(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // isalnum is undefined for negative values, which a plain char can hold for bytes from
        // 0x80 up.
        unsigned char const c = static_cast<unsigned char>(text[i]);
        // The punctuation class of the classic C locale: printable, not alphanumeric, not blank.
        bool const punct = c > 0x20 && c < 0x7f && !std::isalnum(c);
        if (punct) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

// "compare_version"(a, b): -1, 0 or 1 by dotted components compared as numbers; NULL when either
// argument is NULL. A component that is not a number is reported as an SQL function error, never
// as an exception through SQLite.
void comp_ver(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
    try {
        if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL ||
            sqlite3_value_type(argv[1]) == SQLITE_NULL) {
            sqlite3_result_null(ctx);
            return;
        }
        auto text_of = [](sqlite3_value* v) {
            // The text is fetched before its length: sqlite3_value_text may convert the value to
            // UTF-8, and only afterwards does sqlite3_value_bytes count the bytes of that form.
            auto p = reinterpret_cast<char const*>(sqlite3_value_text(v));
            return p ? std::string(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string();
        };
        std::string const a = text_of(argv[0]);
        std::string const b = text_of(argv[1]);
        auto const pa = split_version(a);
        auto const pb = split_version(b);
        // Only the components both versions have are compared, and the first difference decides:
        // for "1.10" and "1.9" the second pair is 10 and 9, so the result is 1. Components after
        // the deciding one are not parsed, so they raise no error either.
        std::size_t const n = pa.size() < pb.size() ? pa.size() : pb.size();
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t va = 0, vb = 0;
            if (!parse_component(pa[i], va) || !parse_component(pb[i], vb)) {
                sqlite3_result_error(ctx, "compare_version: version component is not a number", -1);
                return;
            }
            if (va != vb) {
                sqlite3_result_int(ctx, va < vb ? -1 : 1);
                return;
            }
        }
        // With all shared components equal, the longer version is the greater one: "1.2" against
        // "1.2.0" gives -1.
        sqlite3_result_int(ctx, pa.size() == pb.size() ? 0 : (pa.size() > pb.size() ? 1 : -1));
    } catch (...) {
        // This function is called from C code, which an exception must not cross. What can throw
        // above is the building of strings and vectors, so the failure is reported as lack of
        // memory.
        sqlite3_result_error_nomem(ctx);
    }
}

} // namespace

std::string code_name(int code) {
    // An exact match comes first. A code missing from the table falls back to its low byte: 2067
    // is 8 * 256 + 19 and gives "SQLITE_CONSTRAINT".
    for (auto const& e : extended_names)
        if (e.code == code) return e.name;
    int const primary = code & primary_mask;
    if (primary >= 0 && primary < static_cast<int>(std::size(primary_names))) return primary_names[primary];
    // Row and done are 100 and 101, far beyond the end of the table.
    if (primary == SQLITE_ROW) return "SQLITE_ROW";
    if (primary == SQLITE_DONE) return "SQLITE_DONE";
    return "SQLITE_UNKNOWN";
}

exception::exception(int code, char const* detail) : message_(code_name(code)) {
    if (detail) {
        message_ += ' ';
        message_ += detail;
    }
}

void throw_error(int code, char const* detail) {
    // The class follows the low byte, but the full code is passed on, so the message keeps the
    // detail: 522 throws ioerr_error with "SQLITE_IOERR_SHORT_READ".
    switch (code & primary_mask) {
    case code_busy:
        throw busy_error(code, detail);
    case code_locked:
        throw locked_error(code, detail);
    case code_ioerr:
        throw ioerr_error(code, detail);
    case code_notfound:
        throw notfound_error(code, detail);
    default:
        throw exception(code, detail);
    }
}

namespace detail {

::sqlite3* sqlite3(db const& d) {
    return db_handle(d.ptr);
}
::sqlite3* sqlite3(stmt const& s) {
    return db_handle(s.db_ptr);
}
::sqlite3* sqlite3(backup const& b) {
    return db_handle(b.db_ptr);
}

// Takes over the handle, which is closed when the last copy of the result, and the last statement
// or backup made from it, is gone.
db construct_db(::sqlite3* handle) {
    db d;
    d.ptr = std::make_shared<db::db_type>(handle);
    return d;
}

stmt construct_stmt(db const& d, ::sqlite3_stmt* handle) {
    stmt s;
    // The handle belongs to this function from the call on, so it is finalized before the
    // exception leaves; the caller has nothing to clean up.
    if (!d.ptr) {
        sqlite3_finalize(handle);
        throw_error(code_misuse, nullptr);
    }
    s.db_ptr = d.ptr;
    // The pointer type is erased to void, so the deleter has to cast it back before finalizing.
    s.ptr = std::shared_ptr<void>(handle, [](void* p) { sqlite3_finalize(static_cast<::sqlite3_stmt*>(p)); });
    return s;
}

backup construct_backup(db const& d, ::sqlite3_backup* handle) {
    backup b;
    if (!d.ptr) {
        sqlite3_backup_finish(handle);
        throw_error(code_misuse, nullptr);
    }
    b.db_ptr = d.ptr;
    b.ptr = std::shared_ptr<void>(handle, [](void* p) {
        // Finishing returns the error of an earlier failed step. This runs while a handle is being
        // released, where throwing could end the program, so the error is only logged.
        int const rc = sqlite3_backup_finish(static_cast<::sqlite3_backup*>(p));
        if (rc != SQLITE_OK) APPLOG(applog::log_level::warning) << "sqlite3_backup_finish error: " << rc;
    });
    return b;
}

void reset(stmt& s) {
    // The order matters: if this held the last share of the connection, releasing that first would
    // try to close it with the statement still open.
    s.ptr.reset();
    s.db_ptr.reset();
}
void reset(backup& b) {
    b.ptr.reset();
    b.db_ptr.reset();
}
void reset(db& d) {
    d.ptr.reset();
}

} // namespace detail

db open(boost::filesystem::path const& file, int flags, std::string const& vfs_name) {
    ::sqlite3* handle = nullptr;
    // An empty name selects SQLite's default file system.
    int const rc =
        sqlite3_open_v2(file.string().c_str(), &handle, flags, vfs_name.empty() ? nullptr : vfs_name.c_str());
    // Wrapped at once, so that a half-opened connection is closed when the open failed.
    db d = handle ? detail::construct_db(handle) : db();
    // The exception copies the message into its own string before unwinding destroys d and closes
    // the connection that owns the text.
    if (rc != SQLITE_OK) throw_error(rc, handle ? sqlite3_errmsg(handle) : nullptr);
    // From here on calls return codes such as 522 instead of a plain 10, which the table of
    // extended names relies on.
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_create_function(handle, "compare_version", 2, SQLITE_UTF8, nullptr, &comp_ver, nullptr, nullptr);
    return d;
}

int exec(db const& d, std::string const& sql) {
    ::sqlite3* h = detail::sqlite3(d);
    int const rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_error(rc, sqlite3_errmsg(h));
    // The count belongs to the latest INSERT, UPDATE or DELETE on the connection; after a CREATE
    // TABLE, say, it is still that of an earlier statement.
    return sqlite3_changes(h);
}

stmt prepare(db const& d, std::string const& sql) {
    ::sqlite3* h = detail::sqlite3(d);
    ::sqlite3_stmt* raw = nullptr;
    // The length includes the terminating NUL, which spares SQLite a copy of the text. No tail
    // pointer is asked for, so anything after the first statement is ignored.
    int const rc = sqlite3_prepare_v2(h, sql.c_str(), static_cast<int>(sql.size() + 1), &raw, nullptr);
    stmt s = raw ? detail::construct_stmt(d, raw) : stmt();
    // A text without a statement, such as a lone comment, gives SQLITE_OK and a null handle. That
    // throws as well, so a returned statement is never empty.
    if (rc != SQLITE_OK || !raw) throw_error(rc, sqlite3_errmsg(h));
    return s;
}

int changes(db const& d) {
    return sqlite3_changes(detail::sqlite3(d));
}

std::int64_t last_insert_rowid(db const& d) {
    return sqlite3_last_insert_rowid(detail::sqlite3(d));
}

void busy_timeout(db const& d, int milliseconds) {
    // SQLite retries a locked database for up to this long before it reports SQLITE_BUSY; zero or
    // less turns the waiting off.
    sqlite3_busy_timeout(detail::sqlite3(d), milliseconds);
}

void interrupt(db const& d) {
    // May be called from another thread while the connection stays open. A statement it stops
    // fails with SQLITE_INTERRUPT, which step throws as a plain sqlite::exception.
    sqlite3_interrupt(detail::sqlite3(d));
}

void file_control(db const& d, char const* schema, int operation, void* argument) {
    // An operation that the file does not know gives SQLITE_NOTFOUND, so callers can tell it from
    // other failures by catching notfound_error.
    int const rc = sqlite3_file_control(detail::sqlite3(d), schema, operation, argument);
    if (rc != SQLITE_OK) throw_error(rc, "file_control error");
}

int last_errno(db const& d, char const* schema) {
    int value = 0;
    int const rc = sqlite3_file_control(detail::sqlite3(d), schema, SQLITE_FCNTL_LAST_ERRNO, &value);
    if (rc != SQLITE_OK) throw_error(rc, "file_control error");
    return value;
}

// Only the raw mutex is kept, not a share of the connection, so some handle must keep the
// connection open until the lock is gone. Entering a null mutex does nothing.
connection_lock::connection_lock(db const& d) : mutex_(sqlite3_db_mutex(detail::sqlite3(d))) {
    sqlite3_mutex_enter(mutex_);
}

connection_lock::connection_lock(stmt const& s) : mutex_(sqlite3_db_mutex(detail::sqlite3(s))) {
    sqlite3_mutex_enter(mutex_);
}

connection_lock::~connection_lock() {
    // A SQLite mutex must be left by the thread that entered it, so the lock has to be destroyed
    // on the thread that created it.
    sqlite3_mutex_leave(mutex_);
}

bool step(stmt const& s) {
    int const rc = sqlite3_step(stmt_handle(s));
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_stmt(rc, s);
}

bool reset(stmt const& s, bool quiet) {
    // sqlite3_reset repeats the error of the latest step, so a failing code here does not mean
    // that the reset failed. Quiet callers get true for it, others get the exception. Bound values
    // stay in place.
    int const rc = sqlite3_reset(stmt_handle(s));
    if (rc == SQLITE_OK) return false;
    if (quiet) return true;
    throw_stmt(rc, s);
}

void clear_bindings(stmt const& s) {
    // Sets every parameter back to NULL, which resetting the statement does not do.
    sqlite3_clear_bindings(stmt_handle(s));
}

int column_count(stmt const& s) {
    return sqlite3_column_count(stmt_handle(s));
}

std::string column_name(stmt const& s, int index) {
    char const* name = sqlite3_column_name(stmt_handle(s), index);
    // SQLite also returns null for an index out of range, so that case is reported as SQLITE_NOMEM
    // too.
    if (!name) throw_error(code_nomem, nullptr);
    return name;
}

bool column_is_null(stmt const& s, int index) {
    // Ask before reading the value: once a read has converted the column, its reported type is
    // undefined.
    return sqlite3_column_type(stmt_handle(s), index) == SQLITE_NULL;
}

std::int32_t column_int(stmt const& s, int index) {
    // A larger integer is cut to its low 32 bits without an error: 4294967297 reads as 1. NULL
    // reads as 0.
    return sqlite3_column_int(stmt_handle(s), index);
}

std::int64_t column_int64(stmt const& s, int index) {
    return sqlite3_column_int64(stmt_handle(s), index);
}

double column_double(stmt const& s, int index) {
    return sqlite3_column_double(stmt_handle(s), index);
}

void column_text(std::string& out, stmt const& s, int index) {
    ::sqlite3_stmt* h = stmt_handle(s);
    auto text = reinterpret_cast<char const*>(sqlite3_column_text(h, index));
    if (!text) throw_error(code_nomem, nullptr);
    // The length is asked for after the text, when it counts the UTF-8 bytes, and passing it keeps
    // NUL characters inside the text.
    out.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(h, index)));
}

stdx::binary column_blob(stmt const& s, int index) {
    ::sqlite3_stmt* h = stmt_handle(s);
    // SQLite returns a null pointer for an empty blob and for NULL, both with size 0, and both
    // give an empty binary here. A null pointer with a positive size is a failed allocation.
    void const* data = sqlite3_column_blob(h, index);
    int const size = sqlite3_column_bytes(h, index);
    if (size < 0) throw_error(code_internal, nullptr);
    if (size > 0 && !data) throw_error(code_nomem, nullptr);
    if (size == 0) return stdx::binary(std::string());
    return stdx::binary(data, static_cast<std::size_t>(size));
}

template <> void column<int>(int& out, stmt const& s, int index) {
    out = column_int(s, index);
}
template <> void column<long long>(long long& out, stmt const& s, int index) {
    out = column_int64(s, index);
}
template <> void column<unsigned int>(unsigned int& out, stmt const& s, int index) {
    // Read as 64 bits, because the upper half of the unsigned range does not fit a signed 32-bit
    // integer: 4294967295 passes, while -1 throws.
    out = boost::numeric_cast<unsigned int>(column_int64(s, index));
}
template <> void column<unsigned long>(unsigned long& out, stmt const& s, int index) {
    out = boost::numeric_cast<unsigned long>(column_int64(s, index));
}
template <> void column<float>(float& out, stmt const& s, int index) {
    // Only the range is checked: 1e300 throws, while 0.1 is silently rounded to the nearest float.
    out = boost::numeric_cast<float>(column_double(s, index));
}
template <> void column<stdx::binary>(stdx::binary& out, stmt const& s, int index) {
    out = column_blob(s, index);
}

void bind_null(stmt const& s, int index) {
    // An index outside the statement's parameters gives SQLITE_RANGE, which check_bind throws; the
    // other bindings work the same way.
    check_bind(sqlite3_bind_null(stmt_handle(s), index), s);
}
void bind_int(stmt const& s, int index, std::int32_t value) {
    check_bind(sqlite3_bind_int(stmt_handle(s), index, value), s);
}
void bind_int64(stmt const& s, int index, std::int64_t value) {
    check_bind(sqlite3_bind_int64(stmt_handle(s), index, value), s);
}
void bind_double(stmt const& s, int index, double value) {
    check_bind(sqlite3_bind_double(stmt_handle(s), index, value), s);
}
void bind_text(stmt const& s, int index, std::string const& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the string may change or
    // go at once. The explicit size keeps NUL characters inside it.
    check_bind(
        sqlite3_bind_text64(stmt_handle(s), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
        s);
}
void bind_text(stmt const& s, int index, char const* value) {
    // The -1 makes SQLite measure the text up to its NUL; a null pointer binds NULL.
    check_bind(sqlite3_bind_text(stmt_handle(s), index, value, -1, SQLITE_TRANSIENT), s);
}
void bind_blob(stmt const& s, int index, stdx::binary const& value) {
    check_bind(sqlite3_bind_blob64(stmt_handle(s), index, value.data(), value.size(), SQLITE_TRANSIENT), s);
}
void bind_blob(stmt const& s, int index, void const* data, int size) {
    check_bind(sqlite3_bind_blob(stmt_handle(s), index, data, size, SQLITE_TRANSIENT), s);
}

backup backup_init(db const& destination, char const* destination_schema, db const& source,
                   char const* source_schema) {
    ::sqlite3* dest = detail::sqlite3(destination);
    ::sqlite3_backup* raw =
        sqlite3_backup_init(dest, destination_schema, detail::sqlite3(source), source_schema);
    // SQLite stores a failure to start the copy in the destination connection, so the code and
    // message are read there, whichever side caused it.
    if (!raw) throw_error(sqlite3_errcode(dest), sqlite3_errmsg(dest));
    return detail::construct_backup(destination, raw);
}

bool backup_step(backup const& b, int pages) {
    // A negative page count copies all that is left in one call. A busy or locked database throws
    // too, but the same backup may be stepped again afterwards.
    int const rc = sqlite3_backup_step(backup_handle(b), pages);
    if (rc == SQLITE_DONE) return true;
    if (rc == SQLITE_OK) return false;
    throw_error(rc, sqlite3_errmsg(detail::sqlite3(b)));
}

int backup_remaining(backup const& b) {
    // The count dates from the latest step and does not follow changes made to the source since
    // then.
    return sqlite3_backup_remaining(backup_handle(b));
}

int backup_pagecount(backup const& b) {
    return sqlite3_backup_pagecount(backup_handle(b));
}

// What sqlite3_mprintf("'%q'", text.c_str()) gives, without its formatter: the text up to its first
// NUL character, every single quote doubled, between single quotes.
std::string quote(std::string const& text) {
    // Built from the C string, the view ends at the first NUL even if the std::string goes on.
    std::string_view const body(text.c_str());
    std::string out;
    // Room for a text without quotes; each doubled quote adds one more character. O'Brien has 7,
    // reserves 9 and becomes 'O''Brien' with 10.
    out.reserve(body.size() + 2);
    out += '\'';
    for (char c : body) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

void randomness(int count, void* buffer) {
    // The buffer must have room for count bytes.
    sqlite3_randomness(count, buffer);
}

} // namespace sqlite
