#pragma once
// The library's settings: the key/value table "main.config_vars" of the library database, keys
// slash-separated text, values json. A Config object is a light accessor made for one piece of work;
// reads are cached per connection, and the cache follows commits and rollbacks (nested ones included)
// of the connection's transactions.
//
// Account-scoped keys are "account/" + the account id with every "/" replaced by "$" + a suffix. The
// store also counts soft-deleted rows ("db/soft_delete_count") and names, creates and registers each
// account's album-permission table.

#include <set>
#include <string>
#include <vector>

#include "dba/column.hpp"
#include "dba/table.hpp"
#include "json/value.hpp"

namespace Data::Lib {

class Config : public dba::table {
  public:
    // Per connection, in its data slot. `values` holds only keys that have a row; `written` the keys
    // written since the last commit that changed the table.
    struct cache_type {
        json::object values;
        std::set<json::string> written;
    };

    explicit Config(dba::db_sqlite const& db);

    dba::column<std::string, dba::not_null | dba::const_column> name{this, "name"};
    dba::column<json::value, dba::not_null> val{this, "val", "'null'"};

    std::vector<column_base*> primaryKey() override { return {&name}; }

    // Updates the key's row with the values set on the columns; the number of rows changed. Needs a
    // unique transaction.
    unsigned updateRow(std::string const& key);
    // The stored value, or the default when the key has no row (defaults are not cached).
    json::value getValue(std::string const& key, json::value const& fallback);
    // Update, else insert. Needs a unique transaction.
    void setValue(std::string const& key, json::value const& value);
    // Adds n to the key's integer value (a cached value that is not an integer counts as 0); false
    // when the key has no row, which is never created here. Needs a unique transaction.
    bool incrementValue(std::string const& key, long long n);

    json::value getAccountValue(std::string const& account_id, std::string const& suffix,
                                json::value const& fallback);
    void setAccountValue(std::string const& account_id, std::string const& suffix, json::value const& value);
    // The account's album-permission table name, or "" when it has none.
    std::string getAccountString(std::string const& account_id);

    // The album-permission table names stored by all accounts. Only names stored under an exact
    // album-permissions key and of the form "album_perms_" + digits are returned; any other entry the
    // key pattern finds is skipped with an ERROR line, since these names become SQL identifiers.
    std::set<std::string> getAlbumPermissionsTables();
    // The account's album-permission table name; the first call for an account creates the table
    // ("album_perms_" + one more than the highest number stored), registers it, makes its "albumid"
    // reference "main.albums" and stores the name. std::runtime_error "albums table not found" when
    // "main.albums" is not registered, "invalid album permissions table name" when the account's stored
    // name is not of the form above. Needs a unique transaction.
    std::string ensureAlbumPermissionsTable(std::string const& account_id);

    // Adds n to "db/soft_delete_count": the undo tables report rows marked (+), restored and purged
    // (-), so the count is the number of soft-deleted rows still waiting to be purged.
    static void addSoftDeleteCount(dba::db_sqlite const& db, long long n);
};

} // namespace Data::Lib
