#pragma once

// The key vocabulary of the two configuration stores, each a table "main.config_vars": the library
// store (settings that travel with one photo library) and the user store (account, remote access,
// usage counters and settings that hold for every library of the user). Keys are slash-separated
// paths; a key ending in "/" or "_" is a prefix to which a name is appended, a key beginning with "/"
// is a suffix of the account-scoped library keys.
//
// Every key is one process-wide constant built during static initialisation; no static initialiser
// of another file may read them.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace Data {

// What an entry of a key table is: a whole key, a prefix to which a name is appended, or a suffix
// of the account-scoped library keys ("account/" + account id + suffix).
enum class config_key_kind { key, prefix, suffix };

// The kind of value kept under a key (for a suffix: under every key built with it). A time is a
// string in the basic ISO 8601 form cut before any fraction of a second; `any` is whatever a server
// reply carried; a prefix has `none`.
enum class config_value_type { none, any, boolean, integer, real, string, binary, time };

// Marks of a key.
enum config_key_flag : unsigned {
    // Written only by the engine, from a server's reply, or by the one method that owns the setting
    // (the library state method for the account-scoped switches): never under a key composed from
    // a name that an interface or a peer chose (setLibraryConfig, setRegistration, usage reports).
    // The user's own settings of the user store, written by their settings methods, do not carry
    // it. For a prefix or suffix the mark covers every key built with it.
    config_key_internal = 1u << 0,
    // A password, private key, account secret or entropy: its value never reaches a log line. Only
    // the settings method that owns it may return it to an interface.
    config_key_secret = 1u << 1,
};

struct config_key_info {
    std::string const* key;
    config_key_kind kind;
    config_value_type type;
    json::value default_value; // what readers pass when no row exists; null unless stated
    unsigned flags;

    bool internal() const noexcept { return flags & config_key_internal; }
    bool secret() const noexcept { return flags & config_key_secret; }
};

namespace Lib::ConfigKeys {

extern std::string const db_guid;                       // "db/guid"
extern std::string const db_description;                // "db/description"
extern std::string const db_soft_delete_count;          // "db/soft_delete_count"
extern std::string const db_prev_transfer_id;           // "db/prev_transfer_id"
extern std::string const account_prefix;                // "account/"
extern std::string const backup_enable_suffix;          // "/backup/enable"
extern std::string const sharing_enable_suffix;         // "/sharing/enable"
extern std::string const album_permissions_suffix;      // "/table/album_permissions"
extern std::string const backup_prefix;                 // "backup/"
extern std::string const backup_last_id;                // "backup/last_id"
extern std::string const backup_last_date_local;        // "backup/last_date_local"
extern std::string const backup_last_date_server;       // "backup/last_date_server"
extern std::string const recognition_suspect_threshold; // "recognition/suspect_threshold"
extern std::string const ui_prefix;                     // "ui/"

// Prefix of every album-permissions table name; a decimal number follows.
extern std::string const album_permissions_table_prefix; // "album_perms_"

// Every library key, prefix and suffix, in construction order.
std::vector<config_key_info> const& table();

// The entry of a key: an exact key of the table, or for an account-scoped key the entry of its
// suffix. Null for any other key.
config_key_info const* find(std::string_view key);

// Whether a key must not be written under a name that an interface chose: an internal key of the
// table or any key under the internal prefixes "account/" and "backup/". Letter case is ignored so
// that no case variant of an engine key gets through; that also covers every key that the store's
// LIKE pattern for album-permission table names returns. The account-scoped backup and sharing
// switches are written only by the library state method, for the registered account, and the
// album-permissions table name only by the engine (it ends up in SQL as an identifier).
bool is_internal(std::string_view key);

// "account/" + the account id with every "/" replaced by "$" + suffix.
std::string account_key(std::string_view account_id, std::string_view suffix);

// Whether a key is exactly "account/" + an account id + "/table/album_permissions" (letter case
// included). The store reads these keys with a LIKE pattern, which ignores case and takes "_" as a
// wildcard; its results are checked with this.
bool is_album_permissions_key(std::string_view key);

// Whether a text stored under an album-permissions key is a table name this engine makes:
// "album_perms_" followed by one or more decimal digits. Such names end up in SQL as identifiers.
bool is_album_permissions_table_name(std::string_view name);

// Whether a name chosen by the interface begins with one or more lower-case ASCII letters followed by
// "/" (such a name is a key by itself).
bool has_key_prefix(std::string_view name);

// The key under which setLibraryConfig and getLibraryConfig keep an interface-chosen name: the name
// itself when it has a key prefix, otherwise "ui/" + name. setConfig and getConfig map names to
// user-store keys the same way.
std::string library_config_key(std::string_view name);

// The getLibraryConfig lookup: the value under the mapped key; when that is null, the value under
// the name itself; when that is null too, the default. `read` returns the stored value of a key, or
// null when none is stored.
json::value read_library_config(std::string_view name, json::value const& default_value,
                                std::function<json::value(std::string const&)> const& read);

} // namespace Lib::ConfigKeys

namespace User::ConfigKeys {

extern std::string const db_min_version;                      // "db/min_version"
extern std::string const library_basepath;                    // "library_basepath"
extern std::string const random_seed;                         // "random/seed"
extern std::string const reg_prefix;                          // "reg/"
extern std::string const reg_rsakey;                          // "reg/rsakey"
extern std::string const reg_last_version;                    // "reg/last_version"
extern std::string const reg_last_local_date;                 // "reg/last_local_date"
extern std::string const reg_last_server_date;                // "reg/last_server_date"
extern std::string const reg_last_stats_date;                 // "reg/last_stats_date"
extern std::string const reg_user_prefix;                     // "reg/user/"
extern std::string const reg_user_first_name;                 // "reg/user/FirstName"
extern std::string const reg_user_last_name;                  // "reg/user/LastName"
extern std::string const reg_user_email;                      // "reg/user/Email"
extern std::string const reg_user_request_confirmation_email; // "reg/user/RequestConfirmationEmail"
extern std::string const reg_user_email_date_sent;            // "reg/user/EmailDateSent"
extern std::string const reg_user_email_confirmed;            // "reg/user/EmailConfirmed"
extern std::string const reg_user_account_id;                 // "reg/user/AccountId"
extern std::string const reg_user_account_secret;             // "reg/user/AccountSecret"
extern std::string const remote_prefix;                       // "remote/"
extern std::string const remote_certificate;                  // "remote/certificate"
extern std::string const remote_online;                       // "remote/online"
extern std::string const remote_display_name;                 // "remote/display_name"
extern std::string const remote_display_email;                // "remote/display_email"
extern std::string const remote_display_photo;                // "remote/display_photo"
extern std::string const remote_display_sn;                   // "remote/display_sn"
extern std::string const remote_display_sn_next;              // "remote/display_sn_next"
extern std::string const remote_quiverly_enabled;             // "remote/quiverly/enabled"
extern std::string const remote_enabled;                      // "remote/enabled"
extern std::string const remote_username;                     // "remote/username"
extern std::string const remote_password;                     // "remote/password"
extern std::string const remote_update_date;                  // "remote/update_date"
extern std::string const remote_issuer_certificate;           // "remote/issuer_certificate"
extern std::string const backup_prefix;                       // "backup/"
extern std::string const backup_enabled;                      // "backup/enabled"
extern std::string const usage_prefix;                        // "usage/"
extern std::string const usage_engine_count;                  // "usage/engine_count"
extern std::string const usage_engine_total;                  // "usage/engine_total"
extern std::string const usage_ui_prefix;                     // "usage/ui_"
extern std::string const usage_ui_total;                      // "usage/ui_total"
extern std::string const usage_ui_focused;                    // "usage/ui_focused"
extern std::string const usage_ui_active;                     // "usage/ui_active"
extern std::string const usage_email_total;                   // "usage/email_total"
extern std::string const usage_email_photos_total;            // "usage/email_photos_total"
extern std::string const email_prefix;                        // "email/"
extern std::string const email_provider;                      // "email/provider"
extern std::string const email_username;                      // "email/username"
extern std::string const email_password;                      // "email/password"

// Every user key and prefix, in construction order. "db/min_version" is read with the database's
// layout version as its default, which the table cannot hold (its default is null).
std::vector<config_key_info> const& table();

// The entry of an exact key of the table, or null.
config_key_info const* find(std::string_view key);

// Whether a key must not be written under a name that an interface chose: an internal key of the
// table, letter case ignored. Keys under "reg/user/" and "usage/ui_" that are not in the table are
// not internal.
bool is_internal(std::string_view key);

// Whether the value under a key must be kept out of every log line (letter case ignored).
bool is_secret(std::string_view key);

} // namespace User::ConfigKeys

} // namespace Data
