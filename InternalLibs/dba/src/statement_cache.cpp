#include "statement_cache.hpp"

#include <cstring>

#include "dba/detail/selectable.hpp"

namespace dba::detail {

sqlite::stmt statement_cache::get(sqlite::db const& d, std::string const& sql, bool* reused) {
    state& st = *state_;
    {
        std::lock_guard<std::mutex> l(st.mutex);
        auto const range = st.index.equal_range(std::string_view(sql));
        for (auto it = range.first; it != range.second; ++it) {
            entry& e = *it->second;
            if (e.db != d.ptr.get() || e.statement.ptr.use_count() != 1) continue;
            st.entries.splice(st.entries.begin(), st.entries, it->second);
            ++st.totals.reused;
            if (reused) *reused = true;
            sqlite::stmt s = e.statement;
            sqlite::reset(s, true);
            sqlite::clear_bindings(s);
            return s;
        }
    }
    if (reused) *reused = false;
    sqlite::stmt s = sqlite::prepare(d, sql);
    std::lock_guard<std::mutex> l(st.mutex);
    ++st.totals.prepared;
    st.keep(d, sql, s);
    return s;
}

sqlite::stmt statement_cache::reprepare(sqlite::db const& d, std::string const& sql,
                                        sqlite::stmt const& failed) {
    state& st = *state_;
    {
        std::lock_guard<std::mutex> l(st.mutex);
        auto const range = st.index.equal_range(std::string_view(sql));
        for (auto it = range.first; it != range.second; ++it)
            if (it->second->statement.ptr == failed.ptr) {
                auto const e = it->second;
                st.index.erase(it);
                st.entries.erase(e);
                break;
            }
    }
    sqlite::stmt s = sqlite::prepare(d, sql);
    std::lock_guard<std::mutex> l(st.mutex);
    ++st.totals.reprepared;
    st.keep(d, sql, s);
    return s;
}

void statement_cache::state::keep(sqlite::db const& d, std::string const& sql, sqlite::stmt const& s) {
    entries.push_front(entry{d.ptr.get(), sql, s});
    index.emplace(std::string_view(entries.front().sql), entries.begin());
    while (entries.size() > capacity) {
        // A statement still in use stays with its holder; only the cache lets go of it.
        auto const last = std::prev(entries.end());
        auto const range = index.equal_range(std::string_view(last->sql));
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == last) {
                index.erase(it);
                break;
            }
        entries.pop_back();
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

void bind_parameters(sqlite::stmt const& s, bound_sql const& sql) {
    int index = 1;
    for (auto const& p : sql.parameters) {
        if (p.column) {
            sqlite::stmt copy = s;
            p.column->bind(copy, index++);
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
            break;
        case bound_value::blob_value:
            sqlite::bind_blob(s, index, v.bytes.data(), static_cast<int>(v.bytes.size()));
            break;
        }
        ++index;
    }
}

cached_statement::cached_statement(read_handle const& handle, bound_sql const& sql)
    : handle_(handle), sql_(sql), statement_(handle.prepare_cached(sql.text, &reused_)) {
    bind_parameters(statement_, sql_);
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
