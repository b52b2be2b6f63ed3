#pragma once
// A thin layer over the SQLite C interface: reference-counted handles for a connection, a prepared
// statement and an online backup, one free function per SQLite call, and exceptions instead of result
// codes. The SQLite header stays out of this one; callers see only forward declarations.
//
//     sqlite::db d = sqlite::open(path, sqlite::open_readwrite | sqlite::open_create, "");
//     sqlite::stmt s = sqlite::prepare(d, "SELECT name FROM t WHERE id = ?");
//     sqlite::bind_int64(s, 1, id);
//     while (sqlite::step(s)) { std::string name; sqlite::column_text(name, s, 0); }
//
// A statement or backup keeps its connection open and is always finalized before the connection
// closes, whatever order the handles are released in. Handles may be copied and released on any thread;
// which threads may use one connection at a time is the caller's business.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "stdext/binary.hpp"
#include "stdext/safe_bool.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_backup;
struct sqlite3_mutex;

namespace sqlite {

// SQLite's open flags, passed to sqlite3_open_v2 unchanged.
enum open_flag : int { open_readonly = 0x1, open_readwrite = 0x2, open_create = 0x4 };

// Result codes the callers of this layer test or pass on.
enum result_code : int {
    code_ok = 0,
    code_error = 1,
    code_internal = 2,
    code_busy = 5,
    code_locked = 6,
    code_nomem = 7,
    code_readonly = 8,
    code_ioerr = 10,
    code_notfound = 12,
    code_cantopen = 14,
    code_misuse = 21,
    code_row = 100,
    code_done = 101,
};

// A failing SQLite call. The message is "SQLITE_<NAME>", and, when a detail text was given, a blank and
// that text. The code itself is not kept: the class and the message carry it.
class exception : public std::exception {
  public:
    exception(int code, char const* detail);
    char const* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};
class busy_error : public exception {
    using exception::exception;
};
class locked_error : public exception {
    using exception::exception;
};
class ioerr_error : public exception {
    using exception::exception;
};
class notfound_error : public exception {
    using exception::exception;
};

// The symbolic name of a result code: extended names where known, otherwise the primary code's name,
// "SQLITE_UNKNOWN" for a primary code SQLite does not define.
std::string code_name(int code);

// Throws the exception for the code: busy_error, locked_error, ioerr_error and notfound_error for the
// primary codes 5, 6, 10 and 12 and their extended codes, sqlite::exception otherwise.
[[noreturn]] void throw_error(int code, char const* detail);

class db : public stdx::safe_bool<db> {
  public:
    struct db_type;
    db() = default;
    bool boolean_test() const noexcept { return static_cast<bool>(ptr); }

    std::shared_ptr<db_type> ptr;
};

class stmt {
  public:
    // The connection first, so that the statement (destroyed first) is finalized before it goes.
    std::shared_ptr<db::db_type> db_ptr;
    std::shared_ptr<void> ptr;
};

class backup {
  public:
    std::shared_ptr<db::db_type> db_ptr;
    std::shared_ptr<void> ptr;
};

namespace detail {
// The raw connection handle; code 21 (SQLITE_MISUSE) when the handle holds none.
::sqlite3* sqlite3(db const& d);
::sqlite3* sqlite3(stmt const& s);
::sqlite3* sqlite3(backup const& b);
db construct_db(::sqlite3* handle);
stmt construct_stmt(db const& d, ::sqlite3_stmt* handle);
backup construct_backup(db const& d, ::sqlite3_backup* handle);
void reset(stmt& s);
void reset(backup& b);
void reset(db& d);
} // namespace detail

// Connections.
db open(boost::filesystem::path const& file, int flags, std::string const& vfs_name);
int exec(db const& d, std::string const& sql);
stmt prepare(db const& d, std::string const& sql);
int changes(db const& d);
std::int64_t last_insert_rowid(db const& d);
void busy_timeout(db const& d, int milliseconds);
void interrupt(db const& d);
void file_control(db const& d, char const* schema, int operation, void* argument);
int last_errno(db const& d, char const* schema);

// Statements. Column indices start at 0, parameter indices at 1.
bool step(stmt const& s);
bool reset(stmt const& s, bool quiet);
void clear_bindings(stmt const& s);
int column_count(stmt const& s);
std::string column_name(stmt const& s, int index);
bool column_is_null(stmt const& s, int index);
std::int32_t column_int(stmt const& s, int index);
std::int64_t column_int64(stmt const& s, int index);
double column_double(stmt const& s, int index);
// A NULL column gives SQLITE_NOMEM, as SQLite cannot tell it from an allocation failure: test
// column_is_null first where NULL is legal.
void column_text(std::string& out, stmt const& s, int index);
stdx::binary column_blob(stmt const& s, int index);

// Reads a column into `out`, for the types specialised below. Unsigned and float targets are
// range-checked and fail with boost::numeric::bad_numeric_cast.
template <class T> void column(T& out, stmt const& s, int index);
template <> void column<int>(int& out, stmt const& s, int index);
template <> void column<long long>(long long& out, stmt const& s, int index);
template <> void column<unsigned int>(unsigned int& out, stmt const& s, int index);
template <> void column<unsigned long>(unsigned long& out, stmt const& s, int index);
template <> void column<float>(float& out, stmt const& s, int index);
template <> void column<stdx::binary>(stdx::binary& out, stmt const& s, int index);

// Bindings copy their value.
void bind_null(stmt const& s, int index);
void bind_int(stmt const& s, int index, std::int32_t value);
void bind_int64(stmt const& s, int index, std::int64_t value);
void bind_double(stmt const& s, int index, double value);
void bind_text(stmt const& s, int index, std::string const& value);
void bind_text(stmt const& s, int index, char const* value);
void bind_blob(stmt const& s, int index, stdx::binary const& value);
void bind_blob(stmt const& s, int index, void const* data, int size);

// Holds the connection's own mutex over a run of calls on it. In SQLite's serialized mode every call
// takes that (recursive) mutex; taken again by the thread that holds it, it costs no atomic operation,
// so a run of calls per row or per statement pays for one lock instead of one per call. Other threads
// using the connection wait meanwhile, as they would for each call. A connection without a mutex
// (single-thread or multi-thread mode) holds nothing.
class connection_lock {
  public:
    explicit connection_lock(db const& d);
    explicit connection_lock(stmt const& s);
    ~connection_lock();
    connection_lock(connection_lock const&) = delete;
    connection_lock& operator=(connection_lock const&) = delete;

  private:
    ::sqlite3_mutex* mutex_;
};

// Online backup.
backup backup_init(db const& destination, char const* destination_schema, db const& source,
                   char const* source_schema);
// True when the copy is complete.
bool backup_step(backup const& b, int pages);
int backup_remaining(backup const& b);
int backup_pagecount(backup const& b);

// The text as an SQL string literal: enclosed in single quotes, inner quotes doubled.
std::string quote(std::string const& text);
// Fills the buffer with random bytes from SQLite's generator.
void randomness(int count, void* buffer);

} // namespace sqlite
