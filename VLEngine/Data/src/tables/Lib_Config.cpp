#include "Data/Lib_Config.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <boost/make_shared.hpp>

#include "ConfigCache.hpp"
#include "Data/ConfigKeys.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/TableNames.hpp"
#include "applog/logger.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {

using applog::log_level;

namespace {

dba::db_sqlite::data_ptr<Config::cache_type> cache_of(dba::db_sqlite db) {
    return detail::config_cache_of<Config::cache_type>(db, TableNames::Config);
}

// The store's LIKE pattern for album-permission table names; it ignores letter case and takes each
// "_" as a wildcard, so what it finds is checked again.
std::string album_permissions_pattern() {
    return ConfigKeys::account_prefix + "%" + ConfigKeys::album_permissions_suffix;
}

std::string text_of(json::value const& v) {
    return v.is_type<json::string>() ? v.get<json::string>().str() : std::string();
}

// The number of a stored table name when the name has the engine's form and its number fits the 32 bits
// that the numbering counts in; none for any other value.
std::optional<std::uint32_t> table_number(std::string const& table) {
    if (!ConfigKeys::is_album_permissions_table_name(table)) return std::nullopt;
    char const* const first = table.data() + ConfigKeys::album_permissions_table_prefix.size();
    char const* const last = table.data() + table.size();
    std::uint32_t n = 0;
    auto const [end, error] = std::from_chars(first, last, n);
    if (error != std::errc() || end != last) return std::nullopt;
    return n;
}

} // namespace

Config::Config(dba::db_sqlite const& db) : dba::table(TableNames::Config, db) {}

unsigned Config::updateRow(std::string const& key) {
    return updateWhere(name == key);
}

json::value Config::getValue(std::string const& key, json::value const& fallback) {
    return detail::cached_value(*this, cache_of, key, fallback);
}

void Config::setValue(std::string const& key, json::value const& value) {
    val.set(value);
    if (updateRow(key) != 1) {
        name.set(key);
        val.set(value);
        insert();
    }
    auto cache = cache_of(connection());
    json::string const k(key);
    cache->values[k] = value;
    cache->written.insert(k);
}

bool Config::incrementValue(std::string const& key, long long n) {
    dba::db_sqlite const db = connection();
    json::string const k(key);
    json::value cached;
    bool is_cached = false;
    {
        auto cache = cache_of(db);
        if (auto it = cache->values.find(k); it != cache->values.end()) {
            cached = it->second;
            is_cached = true;
        }
    }
    if (is_cached) {
        long long const v = (cached.is_type<long long>() ? cached.get<long long>() : 0) + n;
        val.set(json::value(v));
        if (updateRow(key) == 0) return false;
        auto cache = cache_of(db);
        cache->values[k] = json::value(v);
        cache->written.insert(k);
        return true;
    }
    // The stored value plus n, computed by SQLite; a column of the same name carries the expression.
    dba::column<long long> sum(this, val.column_name);
    sum.value().set_expression(sum + dba::sql_number(n));
    return updateRow(key) != 0;
}

json::value Config::getAccountValue(std::string const& account_id, std::string const& suffix,
                                    json::value const& fallback) {
    return getValue(ConfigKeys::account_key(account_id, suffix), fallback);
}

void Config::setAccountValue(std::string const& account_id, std::string const& suffix,
                             json::value const& value) {
    setValue(ConfigKeys::account_key(account_id, suffix), value);
}

std::string Config::getAccountString(std::string const& account_id) {
    return text_of(getAccountValue(account_id, ConfigKeys::album_permissions_suffix, json::value()));
}

std::set<std::string> Config::getAlbumPermissionsTables() {
    auto const found = dba::query_map(name, val, name.like(album_permissions_pattern()));
    std::set<std::string> names;
    for (auto const& [key, value] : found) {
        std::string const table = text_of(value);
        if (!ConfigKeys::is_album_permissions_key(key) ||
            !ConfigKeys::is_album_permissions_table_name(table)) {
            APPLOG(log_level::error) << "Config: skipping album permissions entry '" << key << "'";
            continue;
        }
        names.insert(table);
    }
    return names;
}

std::string Config::ensureAlbumPermissionsTable(std::string const& account_id) {
    std::string const existing = getAccountString(account_id);
    if (!existing.empty()) {
        // Callers use the name as an SQL identifier.
        if (!ConfigKeys::is_album_permissions_table_name(existing)) {
            APPLOG(log_level::error) << "Config: invalid album permissions table name stored for an account";
            throw std::runtime_error("invalid album permissions table name");
        }
        return existing;
    }
    dba::db_sqlite const db = connection();
    boost::shared_ptr<dba::table> const albums = db.find_table(TableNames::Albums);
    if (!albums) {
        APPLOG(log_level::error) << "albums table not registered";
        throw std::runtime_error("albums table not found");
    }
    // A value that gives no number (another form, or digits past 32 bits) names no table the numbering
    // made: it is skipped.
    std::uint32_t highest = 0;
    for (auto const& [key, value] : dba::query_map(name, val, name.like(album_permissions_pattern()))) {
        std::optional<std::uint32_t> const number = table_number(text_of(value));
        if (!number) {
            APPLOG(log_level::warning) << "Config: skipping album permissions entry '" << key << "'";
            continue;
        }
        highest = std::max(highest, *number);
    }
    // The next number past 32 bits would give a name that the numbering skips, so a later account would
    // be given the same table.
    if (highest == UINT32_MAX) throw std::out_of_range("album permissions table number out of range");
    std::string const table_name =
        ConfigKeys::album_permissions_table_prefix + std::to_string(highest + 1ULL);
    // A table registered by an attempt that was rolled back is declared already: it is made again.
    auto permissions = boost::dynamic_pointer_cast<AlbumsPermissions>(db.find_table("main." + table_name));
    if (!permissions) {
        permissions = boost::make_shared<AlbumsPermissions>(db, table_name);
        db.register_table(permissions);
        // Cascade on delete: a row left with a NULL album would grant the whole library.
        using fk = dba::detail::column_base;
        permissions->albumid.set_foreign_key(*albums, fk::cascade, fk::cascade);
    }
    permissions->createTable();
    permissions->updateIndexes();
    permissions->updateTriggers();
    albums->updateTriggers();
    setAccountValue(account_id, ConfigKeys::album_permissions_suffix, json::value(json::string(table_name)));
    return table_name;
}

void Config::addSoftDeleteCount(dba::db_sqlite const& db, long long n) {
    Config(db).incrementValue(ConfigKeys::db_soft_delete_count, n);
}

} // namespace Data::Lib
