#include "statement_cache.hpp"

#include <cstring>

#include "dba/detail/selectable.hpp"

namespace dba::detail {

// No SQLite call runs under the cache's mutex: statements are reset, prepared and finalized outside it,
// so that a caller holding a connection's own mutex (sqlite::connection_lock) never waits for the cache
// while another thread in the cache waits for that connection.
sqlite::stmt statement_cache::get(sqlite::db const& d, std::string const& sql, bool* reused) {
    state& st = *state_;
    sqlite::stmt s;
    {
        std::lock_guard<std::mutex> l(st.mutex);
        auto const range = st.index.equal_range(std::string_view(sql));
        for (auto it = range.first; it != range.second; ++it) {
            entry& e = *it->second;
            if (e.db != d.ptr.get() || e.statement.ptr.use_count() != 1) continue;
            st.entries.splice(st.entries.begin(), st.entries, it->second);
            ++st.totals.reused;
            // Held here, the statement is no longer handed to anyone else.
            s = e.statement;
            break;
        }
    }
    if (s.ptr) {
        if (reused) *reused = true;
        // Users reset their statement when done; a kept one that was not is reset now. Bindings are
        // left: every user binds each parameter.
        sqlite::reset(s, true);
        return s;
    }
    if (reused) *reused = false;
    s = sqlite::prepare(d, sql);
    entry_list evicted;
    {
        std::lock_guard<std::mutex> l(st.mutex);
        ++st.totals.prepared;
        st.keep(d, sql, s, evicted);
    }
    return s;
}

sqlite::stmt statement_cache::reprepare(sqlite::db const& d, std::string const& sql,
                                        sqlite::stmt const& failed) {
    state& st = *state_;
    entry_list dropped;
    {
        std::lock_guard<std::mutex> l(st.mutex);
        auto const range = st.index.equal_range(std::string_view(sql));
        for (auto it = range.first; it != range.second; ++it)
            if (it->second->statement.ptr == failed.ptr) {
                auto const e = it->second;
                st.index.erase(it);
                dropped.splice(dropped.begin(), st.entries, e);
                break;
            }
    }
    sqlite::stmt s = sqlite::prepare(d, sql);
    std::lock_guard<std::mutex> l(st.mutex);
    ++st.totals.reprepared;
    st.keep(d, sql, s, dropped);
    return s;
}

void statement_cache::state::keep(sqlite::db const& d, std::string const& sql, sqlite::stmt const& s,
                                  entry_list& evicted) {
    entries.push_front(entry{d.ptr.get(), sql, s});
    index.emplace(std::string_view(entries.front().sql), entries.begin());
    while (entries.size() > capacity) {
        // A statement still in use stays with its holder; only the cache lets go of it. The caller
        // finalizes the others once the mutex is released.
        auto const last = std::prev(entries.end());
        auto const range = index.equal_range(std::string_view(last->sql));
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == last) {
                index.erase(it);
                break;
            }
        evicted.splice(evicted.begin(), entries, last);
    }
}

void statement_cache::clear() {
    entry_list dropped;
    {
        std::lock_guard<std::mutex> l(state_->mutex);
        state_->index.clear();
        dropped.swap(state_->entries);
    }
}

statement_cache::counters statement_cache::stats() const {
    std::lock_guard<std::mutex> l(state_->mutex);
    return state_->totals;
}

std::size_t statement_cache::size() const {
    std::lock_guard<std::mutex> l(state_->mutex);
    return state_->entries.size();
}

std::size_t statement_cache::count(std::string const& sql) const {
    std::lock_guard<std::mutex> l(state_->mutex);
    return state_->index.count(std::string_view(sql));
}

std::vector<sqlite::stmt> statement_cache::kept_statements() const {
    std::lock_guard<std::mutex> l(state_->mutex);
    std::vector<sqlite::stmt> out;
    for (auto const& e : state_->entries)
        out.push_back(e.statement);
    return out;
}

bool bind_parameters(sqlite::stmt const& s, bound_sql const& sql) {
    int index = 1;
    bool large = false;
    for (auto const& p : sql.parameters) {
        if (p.column) {
            // The column binds through a non-const handle; the statement is the same either way.
            large = p.column->bind(const_cast<sqlite::stmt&>(s), index++) > kept_binding_bytes || large;
            continue;
        }
        bound_value const& v = *p.value;
        switch (v.kind) {
        case bound_value::null_value:
            sqlite::bind_null(s, index);
            break;
        case bound_value::integer_value:
            sqlite::bind_int64(s, index, v.integer);
            break;
        case bound_value::real_value:
            sqlite::bind_double(s, index, v.real);
            break;
        case bound_value::text_value:
            sqlite::bind_text(s, index, v.bytes);
            large = large || v.bytes.size() > kept_binding_bytes;
            break;
        case bound_value::blob_value:
            sqlite::bind_blob(s, index, v.bytes.data(), static_cast<int>(v.bytes.size()));
            large = large || v.bytes.size() > kept_binding_bytes;
            break;
        }
        ++index;
    }
    return large;
}

cached_statement::cached_statement(read_handle const& handle, bound_sql const& sql)
    : handle_(handle), sql_(sql), statement_(handle.prepare_cached(sql.text, &reused_)) {
    // Should binding throw, the reset clears whatever was bound.
    reset_.release_values = true;
    reset_.release_values = bind_parameters(statement_, sql_);
}

bool is_schema_error(std::exception const& e) {
    return std::strncmp(e.what(), "SQLITE_SCHEMA", 13) == 0;
}

bool first_step(statement_cache& cache, sqlite::db const& d, sqlite::stmt& s, bool reused,
                bound_sql const& sql) {
    try {
        return sqlite::step(s);
    } catch (sqlite::exception const& e) {
        if (!reused || !is_schema_error(e)) throw;
    }
    sqlite::reset(s, true);
    s = cache.reprepare(d, sql.text, s);
    // The same values as before: the user's reset releases them as it would have.
    bind_parameters(s, sql);
    return sqlite::step(s);
}

int exec_cached(statement_cache& cache, sqlite::db const& d, std::string const& sql) {
    bool reused = false;
    sqlite::stmt s = cache.get(d, sql, &reused);
    statement_reset reset{s};
    bound_sql text;
    text.text = sql;
    if (first_step(cache, d, s, reused, text))
        while (sqlite::step(s)) {
        }
    return sqlite::changes(d);
}

} // namespace dba::detail
