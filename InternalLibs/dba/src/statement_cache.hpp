#pragma once

// The prepared statements of one database connection, kept by SQLite handle and text so that equal
// shapes share one statement, and the binding of a rendered statement's values. Internal to the
// database layer. Copies share one cache: the objects that end a connection's transactions keep
// theirs for as long as they live.

#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dba/detail/expression.hpp"
#include "dba/read_write_handle.hpp"
#include "sqlite/db.hpp"

namespace dba::detail {

class statement_cache {
  public:
    // Enough for the statement shapes of every table of a database; the least recently used goes
    // first past it.
    static constexpr std::size_t default_capacity = 256;

    struct counters {
        std::size_t prepared = 0;   // statements prepared because none was kept
        std::size_t reused = 0;     // kept statements handed out again
        std::size_t reprepared = 0; // kept statements prepared again after a schema change
    };

    explicit statement_cache(std::size_t capacity = default_capacity)
        : state_(std::make_shared<state>(capacity)) {}

    // A statement of the text on the handle: a kept one that nobody else holds, reset (its parameters
    // may still hold the last user's values until they are bound again), or one prepared now and kept.
    // `reused` tells which.
    sqlite::stmt get(sqlite::db const& d, std::string const& sql, bool* reused = nullptr);
    // Prepares the text again in place of the kept statement `failed`, which failed with a schema
    // change.
    sqlite::stmt reprepare(sqlite::db const& d, std::string const& sql, sqlite::stmt const& failed);
    // Drops every kept statement (the connection closes, or its schema changed).
    void clear();

    counters stats() const;
    std::size_t size() const;
    // The number of kept statements with this text, on any handle.
    std::size_t count(std::string const& sql) const;
    // Every kept statement, most recently used first.
    std::vector<sqlite::stmt> kept_statements() const;

  private:
    struct entry {
        void const* db;
        std::string sql;
        sqlite::stmt statement;
    };
    using entry_list = std::list<entry>;

    struct state {
        explicit state(std::size_t c) : capacity(c) {}
        // Keeps the statement; those it pushes out move to `evicted`, to be finalized without the mutex.
        void keep(sqlite::db const& d, std::string const& sql, sqlite::stmt const& s, entry_list& evicted);

        std::size_t capacity;
        std::mutex mutex;
        entry_list entries; // most recently used first
        std::unordered_multimap<std::string_view, entry_list::iterator> index;
        counters totals;
    };

    std::shared_ptr<state> state_;
};

// Binds the rendered values to their parameters, from 1. Returns true when a text or blob of more than
// kept_binding_bytes was bound, which its user's reset then releases.
bool bind_parameters(sqlite::stmt const& s, bound_sql const& sql);

// Values up to this size stay bound to a kept statement after its use (its next user binds every
// parameter again, so clearing them would only cost a call); longer ones are released with the reset,
// so that the cache does not hold large copies.
constexpr std::size_t kept_binding_bytes = 4096;

// The first step of a statement taken from the cache and bound with `sql`'s values: a kept statement
// that fails with a schema change is prepared and bound again once (`s` then holds the new one); a
// second failure propagates.
bool first_step(statement_cache& cache, sqlite::db const& d, sqlite::stmt& s, bool reused,
                bound_sql const& sql);

// Runs a cached write, DDL-free statement or transaction statement to its end: steps once, prepares
// again once when the kept statement fails with a schema change, and resets it. Returns the number
// of rows changed.
int exec_cached(statement_cache& cache, sqlite::db const& d, std::string const& sql);

// True for an error that says the statement's schema changed under it.
bool is_schema_error(std::exception const& e);

// Resets a statement when its user is done with it, so that a kept statement never stays active; with
// `release_values` its bindings are cleared too.
struct statement_reset {
    sqlite::stmt const& s;
    bool release_values = true;
    ~statement_reset() {
        try {
            sqlite::reset(s, true);
            if (release_values) sqlite::clear_bindings(s);
        } catch (...) {
        }
    }
};

// A statement of the handle's cache with `sql`'s values bound, reset when it goes (also when binding
// throws). `sql` outlives it.
class cached_statement {
  public:
    cached_statement(read_handle const& handle, bound_sql const& sql);
    cached_statement(cached_statement const&) = delete;
    cached_statement& operator=(cached_statement const&) = delete;

    // The first step, through read_handle::first_step: a kept statement that fails with a schema change
    // is prepared and bound again once, and statement() is then the new one.
    bool first_step() { return handle_.first_step(statement_, reused_, sql_); }
    sqlite::stmt const& statement() const noexcept { return statement_; }

  private:
    read_handle const& handle_;
    bound_sql const& sql_;
    bool reused_ = false;
    sqlite::stmt statement_;
    statement_reset reset_{statement_};
};

} // namespace dba::detail
