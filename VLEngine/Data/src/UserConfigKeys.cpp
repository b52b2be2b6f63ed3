#include "ConfigKeysDetail.hpp"
#include "Data/TableNames.hpp"

namespace Data {

// Built in this order during static initialisation, the table name first.
std::string const User::TableNames::Config("main.config_vars");

namespace User::ConfigKeys {

std::string const db_min_version("db/min_version");
std::string const library_basepath("library_basepath");
std::string const random_seed("random/seed");
std::string const reg_prefix("reg/");
std::string const reg_rsakey("reg/rsakey");
std::string const reg_last_version("reg/last_version");
std::string const reg_last_local_date("reg/last_local_date");
std::string const reg_last_server_date("reg/last_server_date");
std::string const reg_last_stats_date("reg/last_stats_date");
std::string const reg_user_prefix("reg/user/");
std::string const reg_user_first_name("reg/user/FirstName");
std::string const reg_user_last_name("reg/user/LastName");
std::string const reg_user_email("reg/user/Email");
std::string const reg_user_request_confirmation_email("reg/user/RequestConfirmationEmail");
std::string const reg_user_email_date_sent("reg/user/EmailDateSent");
std::string const reg_user_email_confirmed("reg/user/EmailConfirmed");
std::string const reg_user_account_id("reg/user/AccountId");
std::string const reg_user_account_secret("reg/user/AccountSecret");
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
std::string const usage_ui_prefix("usage/ui_");
std::string const usage_ui_total("usage/ui_total");
std::string const usage_ui_focused("usage/ui_focused");
std::string const usage_ui_active("usage/ui_active");
std::string const usage_email_total("usage/email_total");
std::string const usage_email_photos_total("usage/email_photos_total");
std::string const email_prefix("email/");
std::string const email_provider("email/provider");
std::string const email_username("email/username");
std::string const email_password("email/password");

std::vector<config_key_info> const& table() {
    using t = config_value_type;
    unsigned const internal = config_key_internal;
    unsigned const secret = config_key_secret;
    // Under "reg/" and "usage/" an interface names some keys itself ("reg/user/" + member,
    // "usage/ui_" + member), so those two prefixes are not internal as a whole. The user's own
    // settings (remote access, profile, backup, mail) are written by their settings methods and are
    // not internal either; only what the engine or a server alone decides is.
    static std::vector<config_key_info> const entries{
        {&db_min_version, t::integer, {}, internal},
        {&library_basepath, t::string, {}, internal},
        {&random_seed, t::binary, {}, internal | secret},
        {&reg_prefix, t::prefix, {}, 0},
        {&reg_rsakey, t::string, {}, internal | secret},
        {&reg_last_version, t::string, {}, internal},
        {&reg_last_local_date, t::time, {}, internal},
        {&reg_last_server_date, t::time, {}, internal},
        {&reg_last_stats_date, t::time, {}, internal},
        {&reg_user_prefix, t::prefix, {}, 0},
        {&reg_user_first_name, t::string, {}, 0},
        {&reg_user_last_name, t::string, {}, 0},
        {&reg_user_email, t::string, {}, 0},
        {&reg_user_request_confirmation_email, t::boolean, {}, 0},
        {&reg_user_email_date_sent, t::string, {}, 0},
        {&reg_user_email_confirmed, t::boolean, {}, internal},
        {&reg_user_account_id, t::string, {}, internal},
        {&reg_user_account_secret, t::string, {}, internal | secret},
        {&remote_prefix, t::prefix, {}, 0},
        {&remote_certificate, t::string, {}, internal},
        {&remote_online, t::boolean, {}, 0},
        {&remote_display_name, t::string, {}, 0},
        {&remote_display_email, t::string, {}, 0},
        {&remote_display_photo, t::binary, {}, 0},
        {&remote_display_sn, t::integer, {}, internal},
        {&remote_display_sn_next, t::integer, {}, internal},
        {&remote_quiverly_enabled, t::boolean, {}, 0},
        {&remote_enabled, t::boolean, {}, 0},
        {&remote_username, t::string, {}, 0},
        {&remote_password, t::string, {}, secret},
        {&remote_update_date, t::time, {}, internal},
        {&remote_issuer_certificate, t::string, {}, internal},
        {&backup_prefix, t::prefix, {}, 0},
        {&backup_enabled, t::boolean, {}, 0},
        {&usage_prefix, t::prefix, {}, 0},
        {&usage_engine_count, t::integer, {}, internal},
        {&usage_engine_total, t::real, {}, internal},
        {&usage_ui_prefix, t::prefix, {}, 0},
        {&usage_ui_total, t::real, {}, 0},
        {&usage_ui_focused, t::real, {}, 0},
        {&usage_ui_active, t::real, {}, 0},
        {&usage_email_total, t::integer, {}, internal},
        {&usage_email_photos_total, t::integer, {}, internal},
        {&email_prefix, t::prefix, {}, 0},
        {&email_provider, t::string, {}, 0},
        {&email_username, t::string, {}, 0},
        {&email_password, t::string, {}, secret},
    };
    return entries;
}

config_key_info const* find(std::string_view key) {
    return detail::find_exact(table(), key);
}

bool is_internal(std::string_view key) {
    return detail::is_internal_key(table(), key);
}

bool is_secret(std::string_view key) {
    for (auto const& e : table())
        if (e.secret() && detail::iequals(key, *e.key)) return true;
    return false;
}

} // namespace User::ConfigKeys
} // namespace Data
