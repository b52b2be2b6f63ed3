#include "ConfigKeysDetail.hpp"
#include "Data/TableNames.hpp"

namespace Data {

// Built in this order during static initialisation, the table name first.
std::string const Lib::TableNames::Config("main.config_vars");

namespace Lib::ConfigKeys {

std::string const db_guid("db/guid");
std::string const db_description("db/description");
std::string const db_soft_delete_count("db/soft_delete_count");
std::string const db_prev_transfer_id("db/prev_transfer_id");
std::string const account_prefix("account/");
std::string const backup_enable_suffix("/backup/enable");
std::string const sharing_enable_suffix("/sharing/enable");
std::string const album_permissions_suffix("/table/album_permissions");
std::string const backup_prefix("backup/");
std::string const backup_last_id("backup/last_id");
std::string const backup_last_date_local("backup/last_date_local");
std::string const backup_last_date_server("backup/last_date_server");
std::string const recognition_suspect_threshold("recognition/suspect_threshold");
std::string const ui_prefix("ui/");
std::string const album_permissions_table_prefix("album_perms_");

std::vector<config_key_info> const& table() {
    using k = config_key_kind;
    using t = config_value_type;
    unsigned const internal = config_key_internal;
    static std::vector<config_key_info> const entries{
        {&db_guid, k::key, t::string, {}, internal},
        {&db_description, k::key, t::string, {}, 0},
        // Absent counts as "rows may be kept for undo": the open step cleans up and stores 0.
        {&db_soft_delete_count, k::key, t::integer, json::value(1LL), internal},
        {&db_prev_transfer_id, k::key, t::integer, {}, internal},
        // The backup and sharing switches are set only through the library state method, for the
        // registered account; the permissions table name is the engine's, and ends up in SQL as an
        // identifier.
        {&account_prefix, k::prefix, t::none, {}, internal},
        {&backup_enable_suffix, k::suffix, t::boolean, {}, internal},
        {&sharing_enable_suffix, k::suffix, t::boolean, {}, internal},
        {&album_permissions_suffix, k::suffix, t::string, {}, internal},
        {&backup_prefix, k::prefix, t::none, {}, internal},
        {&backup_last_id, k::key, t::any, {}, internal},
        {&backup_last_date_local, k::key, t::time, {}, internal},
        {&backup_last_date_server, k::key, t::any, {}, internal},
        {&recognition_suspect_threshold, k::key, t::real, json::value(1.0), 0},
        {&ui_prefix, k::prefix, t::none, {}, 0},
    };
    return entries;
}

namespace {

// The suffix of an account-scoped key, or an empty view. The account id between prefix and suffix
// may be empty and may itself contain "/" (from a name that did not come through account_key).
std::string_view account_suffix(std::string_view key) {
    if (!key.starts_with(account_prefix)) return {};
    std::string_view const rest = key.substr(account_prefix.size());
    for (std::string const* s : {&backup_enable_suffix, &sharing_enable_suffix, &album_permissions_suffix})
        if (rest.ends_with(*s)) return *s;
    return {};
}

bool lower_ascii_letter(char c) noexcept {
    return c >= 'a' && c <= 'z';
}
bool ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

} // namespace

config_key_info const* find(std::string_view key) {
    if (config_key_info const* e = detail::find_exact(table(), key)) return e;
    std::string_view const suffix = account_suffix(key);
    return suffix.empty() ? nullptr : detail::find_exact(table(), suffix);
}

bool is_internal(std::string_view key) {
    return detail::is_internal_key(table(), key);
}

std::string account_key(std::string_view account_id, std::string_view suffix) {
    std::string key;
    key.reserve(account_prefix.size() + account_id.size() + suffix.size());
    key += account_prefix;
    for (char c : account_id)
        key += c == '/' ? '$' : c;
    key += suffix;
    return key;
}

bool is_album_permissions_key(std::string_view key) {
    return key.size() >= account_prefix.size() + album_permissions_suffix.size() &&
           key.starts_with(account_prefix) && key.ends_with(album_permissions_suffix);
}

bool is_album_permissions_table_name(std::string_view name) {
    if (!name.starts_with(album_permissions_table_prefix)) return false;
    std::string_view const digits = name.substr(album_permissions_table_prefix.size());
    if (digits.empty()) return false;
    for (char c : digits)
        if (!ascii_digit(c)) return false;
    return true;
}

bool has_key_prefix(std::string_view name) {
    std::size_t i = 0;
    while (i < name.size() && lower_ascii_letter(name[i]))
        ++i;
    return i > 0 && i < name.size() && name[i] == '/';
}

std::string library_config_key(std::string_view name) {
    if (has_key_prefix(name)) return std::string(name);
    std::string key;
    key.reserve(ui_prefix.size() + name.size());
    key += ui_prefix;
    key += name;
    return key;
}

json::value read_library_config(std::string_view name, json::value const& default_value,
                                std::function<json::value(std::string const&)> const& read) {
    std::string const key = library_config_key(name);
    json::value v = read(key);
    if (!v.is_null()) return v;
    if (key != name) {
        v = read(std::string(name));
        if (!v.is_null()) return v;
    }
    return default_value;
}

} // namespace Lib::ConfigKeys
} // namespace Data
