#pragma once
// The user's settings: the key/value table "main.config_vars" of the per-user database, keys
// slash-separated text, values json. A Config object is a light accessor made for one piece of work;
// what it shares is a per-connection cache of values (kept coherent by the connection's commit and
// rollback listeners) and values set pending: visible at once, written only when the owner decides.
// Writes of secret keys keep their values out of the logged statements.

#include <set>
#include <string>

#include "dba/column.hpp"
#include "dba/table.hpp"
#include "json/value.hpp"

namespace Data::User {

class Config : public dba::table {
  public:
    struct cache_type {
        json::object values;
        json::object pending;
        std::set<json::string> written;
    };

    explicit Config(dba::db_sqlite const& db);

    dba::column<std::string, dba::not_null | dba::const_column> name{this, "name"};
    dba::column<json::value, dba::not_null> val{this, "val"};

    std::vector<column_base*> primaryKey() override { return {&name}; }

    // The stored (or cached, or pending) value, or the default when the table has no row.
    json::value getValue(std::string const& key, json::value const& fallback);
    // Writes the key (update, else insert); needs a unique transaction.
    void setValue(std::string const& key, json::value const& value);
    // Every key starting with the prefix, named without it.
    json::object getValues(std::string const& prefix);
    // Updates the key's row with the value set in `val`; the number of rows changed.
    unsigned updateRow(std::string const& key);
    json::value getPrivateKey() const;
    void setPendingValue(std::string const& key, json::value const& value);
    // Writes every pending value; needs a unique transaction.
    void writePendingValues();

    // Feeds the stored seed and SQLite's randomness to the TLS library's generator.
    static void seedRandom();
    // Stores 768 fresh random bytes under "random/seed".
    static void saveRandomSeed();

  private:
    void write(std::string const& key, json::value const& value);
};

} // namespace Data::User
