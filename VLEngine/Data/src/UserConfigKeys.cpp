/*
 * Defines the names of the settings and a table that gives each a kind, a value type and flags.
 * The strings are the single spelling of a key; the table entries point at them instead of
 * copying. find, is_internal and is_secret answer from that table, and Config::write asks
 * is_secret before it stores a value. A new key therefore needs both a string and a table entry,
 * or its flags are unknown to these lookups. The strings may be built during static
 * initialisation, so initialisers in other source files must not rely on them.
 */
#include "ConfigKeysDetail.hpp"
#include "Data/TableNames.hpp"

namespace Data {

// Built in this order during static initialisation, the table name first.
std::string const User::TableNames::Config("main.config_vars");

namespace User::ConfigKeys {

// UserDB::do_open reads this when a file's schema version is higher than its own; the integer
// decides whether the file may still be opened.
std::string const db_min_version("db/min_version");
std::string const library_basepath("library_basepath");
// Flagged secret as well as internal, so Config::saveRandomSeed stores the seed without showing it
// in the logged statement.
std::string const random_seed("random/seed");
std::string const reg_prefix("reg/");
// Config::getPrivateKey reads this key and returns a null JSON value as its fallback.
std::string const reg_rsakey("reg/rsakey");
std::string const reg_last_version("reg/last_version");
std::string const reg_last_local_date("reg/last_local_date");
std::string const reg_last_server_date("reg/last_server_date");
std::string const reg_last_stats_date("reg/last_stats_date");
// Lies inside reg_prefix, so "reg/user/FirstName" starts with both. Config::getValues returns it
// as "FirstName" for this prefix and as "user/FirstName" for the shorter one.
std::string const reg_user_prefix("reg/user/");
std::string const reg_user_first_name("reg/user/FirstName");
std::string const reg_user_last_name("reg/user/LastName");
std::string const reg_user_email("reg/user/Email");
std::string const reg_user_request_confirmation_email("reg/user/RequestConfirmationEmail");
// Declared as a string in the table, unlike "reg/last_local_date" and its neighbours, which are
// declared as times.
std::string const reg_user_email_date_sent("reg/user/EmailDateSent");
std::string const reg_user_email_confirmed("reg/user/EmailConfirmed");
std::string const reg_user_account_id("reg/user/AccountId");
std::string const reg_user_account_secret("reg/user/AccountSecret");
// The table entry for this prefix carries no internal flag, so protection below it is given key by
// key: "remote/enabled" is internal, "remote/display_name" is not.
std::string const remote_prefix("remote/");
std::string const remote_certificate("remote/certificate");
std::string const remote_online("remote/online");
std::string const remote_display_name("remote/display_name");
std::string const remote_display_email("remote/display_email");
std::string const remote_display_photo("remote/display_photo");
std::string const remote_display_sn("remote/display_sn");
std::string const remote_display_sn_next("remote/display_sn_next");
std::string const remote_quiverly_enabled("remote/quiverly/enabled");
std::string const remote_enabled("remote/enabled");
std::string const remote_username("remote/username");
std::string const remote_password("remote/password");
std::string const remote_update_date("remote/update_date");
std::string const remote_issuer_certificate("remote/issuer_certificate");
std::string const backup_prefix("backup/");
std::string const backup_enabled("backup/enabled");
std::string const usage_prefix("usage/");
std::string const usage_engine_count("usage/engine_count");
std::string const usage_engine_total("usage/engine_total");
// Ends in an underscore instead of a slash, so what follows is the bare member name:
// Config::getValues returns "usage/ui_total" as "total" for this prefix.
std::string const usage_ui_prefix("usage/ui_");
std::string const usage_ui_total("usage/ui_total");
std::string const usage_ui_focused("usage/ui_focused");
std::string const usage_ui_active("usage/ui_active");
std::string const usage_email_total("usage/email_total");
std::string const usage_email_photos_total("usage/email_photos_total");
std::string const email_prefix("email/");
std::string const email_provider("email/provider");
std::string const email_username("email/username");
// Secret but not internal: the interface may set it, while its value still stays out of the logged
// statement.
std::string const email_password("email/password");

// The table is a function-local static, built once on the first call and kept until the program
// ends. An entry lists the key's address, kind, value type, an empty fourth field and the flags.
// Prefix entries have the type none, because they stand for a group of names and hold no value
// themselves.
std::vector<config_key_info> const& table() {
    using k = config_key_kind;
    using t = config_value_type;
    // The flags are bits and combine with "|", as in "internal | secret"; 0 means that neither
    // applies.
    unsigned const internal = config_key_internal;
    unsigned const secret = config_key_secret;
    // Under "reg/" and "usage/" an interface names some keys itself ("reg/user/" + member,
    // "usage/ui_" + member), so those two prefixes are not internal as a whole. What the engine or a
    // server decides is internal, and so are the remote-access switches and credentials: their
    // settings method allows them only with a confirmed address, a password of more than three
    // characters and a user name reserved at the account server, and stamps "remote/update_date".
    // The profile e-mail address is the confirmed account address. The remaining user settings
    // (profile name and photo, photo mail, backup, mail account) take any value their settings
    // methods are given, so a name the interface chose may reach them.
    static std::vector<config_key_info> const entries{
        {&db_min_version, k::key, t::integer, {}, internal},
        {&library_basepath, k::key, t::string, {}, internal},
        {&random_seed, k::key, t::binary, {}, internal | secret},
        {&reg_prefix, k::prefix, t::none, {}, 0},
        {&reg_rsakey, k::key, t::string, {}, internal | secret},
        {&reg_last_version, k::key, t::string, {}, internal},
        {&reg_last_local_date, k::key, t::time, {}, internal},
        {&reg_last_server_date, k::key, t::time, {}, internal},
        {&reg_last_stats_date, k::key, t::time, {}, internal},
        {&reg_user_prefix, k::prefix, t::none, {}, 0},
        {&reg_user_first_name, k::key, t::string, {}, 0},
        {&reg_user_last_name, k::key, t::string, {}, 0},
        {&reg_user_email, k::key, t::string, {}, internal},
        {&reg_user_request_confirmation_email, k::key, t::boolean, {}, 0},
        {&reg_user_email_date_sent, k::key, t::string, {}, 0},
        {&reg_user_email_confirmed, k::key, t::boolean, {}, internal},
        {&reg_user_account_id, k::key, t::string, {}, internal},
        {&reg_user_account_secret, k::key, t::string, {}, internal | secret},
        {&remote_prefix, k::prefix, t::none, {}, 0},
        {&remote_certificate, k::key, t::string, {}, internal},
        {&remote_online, k::key, t::boolean, {}, internal},
        {&remote_display_name, k::key, t::string, {}, 0},
        {&remote_display_email, k::key, t::string, {}, internal},
        {&remote_display_photo, k::key, t::binary, {}, 0},
        {&remote_display_sn, k::key, t::integer, {}, internal},
        {&remote_display_sn_next, k::key, t::integer, {}, internal},
        {&remote_quiverly_enabled, k::key, t::boolean, {}, 0},
        {&remote_enabled, k::key, t::boolean, {}, internal},
        {&remote_username, k::key, t::string, {}, internal},
        {&remote_password, k::key, t::string, {}, internal | secret},
        {&remote_update_date, k::key, t::time, {}, internal},
        {&remote_issuer_certificate, k::key, t::string, {}, internal},
        {&backup_prefix, k::prefix, t::none, {}, 0},
        {&backup_enabled, k::key, t::boolean, {}, 0},
        {&usage_prefix, k::prefix, t::none, {}, 0},
        {&usage_engine_count, k::key, t::integer, {}, internal},
        {&usage_engine_total, k::key, t::real, {}, internal},
        {&usage_ui_prefix, k::prefix, t::none, {}, 0},
        {&usage_ui_total, k::key, t::real, {}, 0},
        {&usage_ui_focused, k::key, t::real, {}, 0},
        {&usage_ui_active, k::key, t::real, {}, 0},
        {&usage_email_total, k::key, t::integer, {}, internal},
        {&usage_email_photos_total, k::key, t::integer, {}, internal},
        {&email_prefix, k::prefix, t::none, {}, 0},
        {&email_provider, k::key, t::string, {}, 0},
        {&email_username, k::key, t::string, {}, 0},
        {&email_password, k::key, t::string, {}, secret},
    };
    return entries;
}

config_key_info const* find(std::string_view key) {
    return detail::find_exact(table(), key);
}

bool is_internal(std::string_view key) {
    return detail::is_internal_key(table(), key);
}

// Compares whole names without regard to letter case, so "Email/Password" is treated as secret
// too. A secret flag on a prefix entry would cover only the prefix text itself, not the keys below
// it; a secret key needs its own entry.
bool is_secret(std::string_view key) {
    for (auto const& e : table())
        if (e.secret() && detail::iequals(key, *e.key)) return true;
    // A key that is not in the table counts as not secret, so its value may appear in the logged
    // statement.
    return false;
}

} // namespace User::ConfigKeys
} // namespace Data
