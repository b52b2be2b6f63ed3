/*
 * Stores the user's settings as JSON values in a name/value table, with a cache per connection in
 * front of the rows. setValue writes the row and then the cache; setPendingValue touches only the
 * cache, and writePendingValues later turns those entries into rows. getValues merges both
 * sources, so a pending value can be read before it is stored. The cache needs a transaction, so
 * setValue and writePendingValues run inside one that the caller has opened. The seed kept by
 * saveRandomSeed is what seedRandom feeds to the SSL generator.
 */
#include "Data/UserConfig.hpp"

#include <boost/make_shared.hpp>
#include <sqlite3.h>

#include "ConfigCache.hpp"
#include "Data/ConfigKeys.hpp"
#include "Data/TableNames.hpp"
#include "Data/UserDB.hpp"
#include "applog/logger.hpp"
#include "comm/ssl.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace Data::User {

using applog::log_level;

namespace {

// A multiple of three, so base64 needs no padding: 768 bytes become 1024 characters.
constexpr std::size_t seed_bytes = 768;
constexpr int sqlite_seed_bytes = 256;

// The connection's cache; made, with its listeners, on first use. Needs a transaction.
dba::db_sqlite::data_ptr<Config::cache_type> cache_of(dba::db_sqlite db) {
    return detail::config_cache_of<Config::cache_type>(db, TableNames::Config);
}

} // namespace

Config::Config(dba::db_sqlite const& db) : dba::table(TableNames::Config, db) {}

json::value Config::getValue(std::string const& key, json::value const& fallback) {
    return detail::cached_value(*this, cache_of, key, fallback);
}

unsigned Config::updateRow(std::string const& key) {
    return updateWhere(name == key);
}

void Config::write(std::string const& key, json::value const& value) {
    bool const secret = ConfigKeys::is_secret(key);
    val.set(value);
    // A secret key bypasses updateRow, which has no argument for keeping the value out of the
    // logged statement.
    unsigned const changed = secret ? updateWhere(name == key, true, true) : updateRow(key);
    if (changed != 1) {
        // Both columns are set for the insert, so it does not depend on what the update left in
        // val.
        name.set(key);
        val.set(value);
        insertOrIgnore(secret);
    }
}

void Config::setValue(std::string const& key, json::value const& value) {
    // The row goes first: if the write throws, the cache keeps its old value.
    write(key, value);
    auto cache = cache_of(connection());
    json::string const k(key);
    cache->values[k] = value;
    // An older pending value left here would overwrite this row at the next writePendingValues.
    cache->pending.erase(k);
    cache->written.insert(k);
}

json::object Config::getValues(std::string const& prefix) {
    dba::db_sqlite const db = connection();
    dba::shared_transaction t(db, dba::transaction_log::quiet);
    auto stored = dba::query_map(name, val, name.like(prefix + "%"));
    auto cache = cache_of(db);
    // Cached values replace stored ones, which brings in pending values that have no row yet.
    for (auto const& [key, value] : cache->values)
        if (key.str().compare(0, prefix.size(), prefix) == 0) stored[key.str()] = value;
    // LIKE only narrows the rows: it ignores letter case and reads "_" as any character ("usage/ui_"),
    // so the keys are matched against the prefix exactly here.
    json::object out;
    for (auto const& [key, value] : stored)
        if (key.compare(0, prefix.size(), prefix) == 0) out[json::string(key.substr(prefix.size()))] = value;
    // The prefix is cut from the names: "reg/" returns "reg/rsakey" as "rsakey".
    return out;
}

json::value Config::getPrivateKey() const {
    return const_cast<Config*>(this)->getValue(ConfigKeys::reg_rsakey, json::value());
}

void Config::setPendingValue(std::string const& key, json::value const& value) {
    dba::db_sqlite const db = connection();
    dba::shared_transaction t(db, dba::transaction_log::quiet);
    auto cache = cache_of(db);
    json::string const k(key);
    cache->values[k] = value;
    cache->pending[k] = value;
}

void Config::writePendingValues() {
    dba::db_sqlite const db = connection();
    json::object pending;
    {
        // Copied in its own block, so the cache pointer is released before write runs its
        // statements.
        auto cache = cache_of(db);
        pending = cache->pending;
    }
    for (auto const& [key, value] : pending)
        write(key.str(), value);
    auto cache = cache_of(db);
    for (auto const& [key, value] : pending)
        cache->written.insert(key);
    cache->pending.clear();
}

void Config::seedRandom() {
    boost::shared_ptr<UserDB> const db = UserDB::get();
    {
        Config c(*db);
        dba::shared_transaction t(*db, true);
        dba::query(dba::select(c.val), c.name == ConfigKeys::random_seed && c.val.isNotNull());
        if (c.rows() > 0) {
            std::string const text = c.val.value().raw_get();
            if (text.size() > 2) {
                // Two characters are discounted and each remaining base64 character counts as six
                // bits, in bytes: 1026 characters give 1024 * 0.75 = 768.
                double const entropy = static_cast<double>(text.size() - 2) * 0.75;
                APPLOG(log_level::info) << "User::Config: adding to ssl rand entropy " << entropy;
                comm::ssl::add_entropy(text.data(), text.size(), entropy);
            }
        }
    }
    APPLOG(log_level::info) << "User::Config: seeding from sqlite";
    unsigned char bytes[sqlite_seed_bytes];
    sqlite3_randomness(sqlite_seed_bytes, bytes);
    comm::ssl::add_entropy(bytes, sizeof bytes, sqlite_seed_bytes);
    comm::ssl::seed_from_time();
}

void Config::saveRandomSeed() {
    stdx::binary const bytes = comm::ssl::random_bytes(seed_bytes);
    boost::shared_ptr<UserDB> const db = UserDB::get();
    dba::unique_transaction t(*db);
    Config c(*db);
    c.setValue(ConfigKeys::random_seed, json::value(bytes));
    t.commit();
}

} // namespace Data::User
