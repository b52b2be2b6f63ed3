// Remote-access methods of the local interface: the stored switches, user name, password and the
// profile shown to peers, and the change of them, which reserves a new user name on the account server
// and then starts, restarts or stops the relay connection.
//
// Remote access and the relay connection stay off unless the account's address is confirmed and the
// engine holds a client certificate; remote access also needs a password.

#include "Logic/UI.hpp"

#include "../RegConnectionInternal.hpp"
#include "Args.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/RegManager.hpp"
#include "dba/transaction.hpp"

#include <algorithm>
#include <chrono>
#include <string>

namespace Logic {

using arguments::arg;
using arguments::has_arg;

namespace {

namespace keys = Data::User::ConfigKeys;

// A boolean argument: the boolean reading of a present value.
bool present(json::object const& args, char const* key) {
    return !arg(args, key).is_null();
}

bool stored_flag(Data::User::Config& config, std::string const& key) {
    return config.getValue(key, json::value()).get_safe<bool>(false);
}

} // namespace

json::value UI::getRemoteAccessConfig(json::object const&) {
    bool connected = false;
    {
        auto manager = RegManager::lock_instance();
        connected = manager->is_remote_access_connected();
    }
    auto const db = Data::UserDB::get();
    dba::shared_transaction t(*db);
    Data::User::Config config(*db);
    auto value = [&](std::string const& key) { return config.getValue(key, json::value()); };
    bool const enabled = stored_flag(config, keys::remote_enabled);
    json::object reply;
    reply[json::string("Email")] = value(keys::reg_user_email);
    reply[json::string("EmailConfirmed")] = json::value(stored_flag(config, keys::reg_user_email_confirmed));
    reply[json::string("Online")] = json::value(stored_flag(config, keys::remote_online));
    reply[json::string("ProxyConnectionEstablished")] = json::value(connected);
    reply[json::string("Name")] = value(keys::remote_display_name);
    reply[json::string("Photo")] = json::value(value(keys::remote_display_photo).to_boolean());
    reply[json::string("ProfileSN")] = value(keys::remote_display_sn);
    reply[json::string("Enabled")] = json::value(enabled);
    reply[json::string("PocketlumeEnabled")] = json::value(enabled);
    reply[json::string("Username")] = value(keys::remote_username);
    reply[json::string("Password")] = value(keys::remote_password);
    reply[json::string("QuiverlyEnabled")] = json::value(stored_flag(config, keys::remote_quiverly_enabled));
    return json::value(std::move(reply));
}

json::value UI::setRemoteAccessConfig(json::object const& args) {
    auto manager = RegManager::lock_instance();
    auto const db = Data::UserDB::get();
    json::object reply;
    json::value set_username_result;
    bool switch_changed = false;
    bool profile_changed = false;
    bool username_valid = false;
    bool password_valid = false;
    bool online = false;
    {
        dba::upgrade_transaction read(*db);
        Data::User::Config config(*db);

        bool const quiverly = present(args, "QuiverlyEnabled")
                                  ? arg(args, "QuiverlyEnabled").get_safe<bool>(false)
                                  : stored_flag(config, keys::remote_quiverly_enabled);

        bool enabled = stored_flag(config, keys::remote_enabled);
        if (present(args, "Enabled")) {
            bool const wanted = arg(args, "Enabled").get_safe<bool>(false);
            if (wanted != enabled) {
                enabled = wanted;
                switch_changed = true;
            }
        }

        // A password of another kind fails before anything is sent.
        if (present(args, "Password")) arg(args, "Password").get<json::string>();

        // The user name: reserved on the server unless it is the stored one or cleared.
        bool connection_established = true;
        bool const username_given = has_arg(args, "Username");
        json::value const& username = arg(args, "Username");
        if (username_given) {
            if (username.is_null() || username == config.getValue(keys::remote_username, json::value())) {
                username_valid = true;
            } else {
                std::string const name = username.get<json::string>().str();
                if (name.size() > 2 && name.find('@') == std::string::npos) {
                    RegConnectionHandle const handle = manager->get_connection();
                    if (!handle) {
                        connection_established = false;
                    } else {
                        json::object call;
                        call[json::string("Username")] = username;
                        set_username_result = handle.json_call("setUsername", call);
                        username_valid = set_username_result.to_boolean();
                    }
                }
            }
        }

        // The password: null clears it, a text of four characters or more replaces it.
        json::value password = config.getValue(keys::remote_password, json::value());
        if (has_arg(args, "Password")) {
            json::value const& given = arg(args, "Password");
            if (given.is_null()) {
                password = json::value();
                password_valid = true;
            } else if (given.get<json::string>().str().size() > 3) {
                password = given;
                password_valid = true;
            }
        }

        bool const allowed = stored_flag(config, keys::reg_user_email_confirmed) &&
                             (!set_username_result.is_null() ||
                              !config.getValue(keys::remote_certificate, json::value()).is_null());
        if (!allowed || password.is_null()) enabled = false;
        online = allowed && (present(args, "Online") ? arg(args, "Online").get_safe<bool>(false)
                                                     : stored_flag(config, keys::remote_online));

        {
            dba::unique_transaction t(read);
            config.setValue(keys::remote_online, json::value(online));
            if (present(args, "Name")) {
                json::string const& name = arg(args, "Name").get<json::string>();
                if (config.getValue(keys::remote_display_name, json::value())
                        .get_safe<json::string>(json::string()) != name) {
                    config.setValue(keys::remote_display_name, json::value(name));
                    profile_changed = true;
                }
            }
            if (has_arg(args, "PhotoJPEG")) {
                json::value const& photo = arg(args, "PhotoJPEG");
                json::binary bytes;
                if (!photo.is_null()) {
                    if (!photo.is_type<json::binary>()) photo.get<json::string>(); // no other kind
                    bytes = photo.to_binary();
                }
                config.setValue(keys::remote_display_photo,
                                bytes.empty() ? json::value() : json::value(bytes));
                profile_changed = true;
            }
            if (profile_changed) {
                long long const sn = std::max(
                    config.getValue(keys::remote_display_sn, json::value()).get_safe<long long>(0),
                    config.getValue(keys::remote_display_sn_next, json::value()).get_safe<long long>(0));
                config.setValue(keys::remote_display_sn, json::value(sn + 1));
            }
            config.setValue(keys::remote_quiverly_enabled, json::value(quiverly));
            config.setValue(keys::remote_enabled, json::value(enabled));
            if (password_valid) config.setValue(keys::remote_password, password);
            if (username_valid) {
                config.setValue(keys::remote_username, username);
                if (set_username_result.is_type<json::string>())
                    config.setValue(keys::remote_certificate, set_username_result);
            }
            if (switch_changed || username_valid || password_valid)
                config.setValue(keys::remote_update_date,
                                json::value(reg_detail::iso_basic(std::chrono::system_clock::now())));
            t.commit();
        }
        reply[json::string("ProfileSN")] = config.getValue(keys::remote_display_sn, json::value());
        reply[json::string("Online")] = json::value(online);
        reply[json::string("QuiverlyEnabled")] = json::value(quiverly);
        reply[json::string("Enabled")] = json::value(enabled);
        reply[json::string("PocketlumeEnabled")] = json::value(enabled);
        if (has_arg(args, "Password")) reply[json::string("PasswordValid")] = json::value(password_valid);
        if (username_given) {
            reply[json::string("ConnectionEstablished")] = json::value(connection_established);
            reply[json::string("UsernameValid")] = json::value(username_valid);
        }
    }
    manager->remote_access_config_changed(switch_changed || username_valid, set_username_result);
    // The notice takes the manager's lock on the account pool: it is posted once the lock is free.
    manager.reset();
    if (profile_changed) RegManager::profile_changed();
    return json::value(std::move(reply));
}

} // namespace Logic
