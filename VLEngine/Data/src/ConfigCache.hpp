#pragma once
// The per-connection cache of a configuration store ("main.config_vars" of the user or the library
// database). The cache type has `values` (key to value, only keys that have a row) and `written` (keys
// written since the last commit that changed the table). It is made on first use together with three
// listeners on the connection, which keep it true to the database:
// - a commit that changed the table empties `written`: those values are now stored;
// - a rollback that changed the table drops every key of `written` from `values`;
// - a savepoint rolled back while the enclosing transaction goes on does the same, so a value written
//   under it is never served afterwards; its keys are read again from the table.
// The caller holds a transaction on the connection (the slot's mutex comes after it).

#include <set>
#include <string>

#include "applog/logger.hpp"
#include "dba/db_sqlite.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace Data::detail {

template <class Cache> void drop_written(Cache& c) {
    for (auto const& key : c.written)
        c.values.erase(key);
}

template <class Cache>
dba::db_sqlite::data_ptr<Cache> config_cache_of(dba::db_sqlite db, std::string const& table) {
    auto slot = db.get_data_ptr<Cache>();
    if (slot) return slot;
    slot.reset(new Cache);
    auto const touches = [table](std::set<std::string> const& tables) { return tables.count(table) != 0; };
    db.add_commit_listener([touches](dba::db_sqlite const& d, std::set<std::string> const& tables) {
        if (!touches(tables)) return true;
        dba::db_sqlite handle(d);
        dba::shared_transaction t(handle, dba::transaction_log::quiet);
        if (auto c = handle.get_data_ptr<Cache>()) c->written.clear();
        return true;
    });
    db.add_rollback_listener([touches](dba::db_sqlite const& d, std::set<std::string> const& tables) {
        if (!touches(tables)) return true;
        dba::db_sqlite handle(d);
        if (auto c = handle.get_data_ptr<Cache>()) {
            APPLOG(applog::log_level::info) << "Config: invalidating keys rolled back";
            drop_written(*c);
        }
        return true;
    });
    db.add_savepoint_rollback_listener(
        [touches](dba::db_sqlite const& d, std::set<std::string> const& tables) {
            if (!touches(tables)) return true;
            dba::db_sqlite handle(d);
            if (auto c = handle.get_data_ptr<Cache>()) {
                APPLOG(applog::log_level::debug) << "Config: invalidating keys of a rolled-back savepoint";
                drop_written(*c);
            }
            return true;
        });
    return slot;
}

// A read of one key: a key read once is answered from the cache, with the table recorded as queried as
// the statement would record it; a key without a row is read from the table every time.
template <class Store, class CacheOf>
json::value cached_value(Store& store, CacheOf const& cache_of, std::string const& key,
                         json::value const& fallback) {
    dba::db_sqlite const db = store.connection();
    dba::shared_transaction t(db, dba::transaction_log::quiet);
    auto cache = cache_of(db);
    json::string const k(key);
    if (auto it = cache->values.find(k); it != cache->values.end()) {
        t.add_queried_tables(store);
        return it->second;
    }
    auto const found = dba::query_set(store.val, store.name == key);
    if (found.empty()) return fallback;
    cache->values[k] = *found.begin();
    return *found.begin();
}

} // namespace Data::detail
