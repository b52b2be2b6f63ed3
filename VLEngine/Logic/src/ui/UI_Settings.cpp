// Settings methods of the local interface: its own settings and chosen engine settings in the user
// store and in the open library, the registration fields, the name of the log file being written and
// a call passed through to the account server.
//
// A name chosen by the interface maps to a key of the store; the keys that only the engine writes
// (keys, account secrets, remote-access switches, table names, counters) cannot be written through a
// name, and secret values never come back through one.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/RegManager.hpp"
#include "applog/file_sink.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/ssl.hpp"
#include "dba/transaction.hpp"

#include <stdexcept>
#include <string>

namespace Logic {

using applog::log_level;
using arguments::arg;
using arguments::has_arg;
using arguments::string_arg;

namespace {

namespace lib_keys = Data::Lib::ConfigKeys;
namespace user_keys = Data::User::ConfigKeys;

std::invalid_argument reserved(std::string const& key) {
    return std::invalid_argument("configuration key '" + key + "' is reserved");
}

// The value of "Data"; checked before the name is read.
json::value const& data_argument(json::object const& args) {
    if (!has_arg(args, "Data")) throw std::invalid_argument("must provide Data argument");
    return arg(args, "Data");
}

} // namespace

// ----- user store -----------------------------------------------------------------------------------------

json::value UI::getConfig(json::object const& args) {
    std::string const name = string_arg(args, "Name");
    json::value const& fallback = arg(args, "Default");
    std::string const key = lib_keys::library_config_key(name);
    // A secret is read only by the method that owns it; through a name it reads as stored nowhere.
    if (user_keys::is_secret(key) || user_keys::is_secret(name)) return fallback;
    auto const db = Data::UserDB::get();
    Data::User::Config config(*db);
    return lib_keys::read_library_config(
        name, fallback, [&](std::string const& k) { return config.getValue(k, json::value()); });
}

json::value UI::setConfig(json::object const& args) {
    json::value const& data = data_argument(args);
    std::string const key = lib_keys::library_config_key(string_arg(args, "Name"));
    if (user_keys::is_internal(key) || user_keys::is_secret(key)) throw reserved(key);
    auto const db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::Config(*db).setValue(key, data);
    t.commit();
    return json::value();
}

// ----- library store --------------------------------------------------------------------------------------

json::value UI::getLibraryConfig(json::object const& args) {
    std::string const name = string_arg(args, "Name");
    json::value const& fallback = arg(args, "Default");
    dba::db_sqlite const db = library_db();
    Data::Lib::Config config(db);
    return lib_keys::read_library_config(
        name, fallback, [&](std::string const& k) { return config.getValue(k, json::value()); });
}

json::value UI::setLibraryConfig(json::object const& args) {
    json::value const& data = data_argument(args);
    std::string const key = lib_keys::library_config_key(string_arg(args, "Name"));
    if (lib_keys::is_internal(key)) throw reserved(key);
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Data::Lib::Config(db).setValue(key, data);
    t.commit();
    return json::value();
}

// ----- registration ---------------------------------------------------------------------------------------

json::value UI::getRegistration(json::object const&) {
    auto const db = Data::UserDB::get();
    Data::User::Config config(*db);
    json::object reply = config.getValues(user_keys::reg_user_prefix);
    reply.erase(json::string("RequestConfirmationEmail"));
    reply.erase(json::string("AccountSecret"));
    json::value const stored = config.getPrivateKey();
    if (stored.is_type<json::string>() || stored.is_type<json::binary>()) {
        // A stored value that is no key gives no engine id; the account link replaces such a key.
        comm::ssl::rsa_ptr key;
        try {
            key = comm::ssl::read_rsa_private_key(stored.to_binary());
        } catch (std::exception const&) {
        }
        if (key)
            reply[json::string("EngineId")] =
                json::value(comm::ssl::bin_to_hex(comm::ssl::public_key_sha1(key)));
    }
    return json::value(std::move(reply));
}

json::value UI::setRegistration(json::object const& args) {
    auto const db = Data::UserDB::get();
    {
        dba::unique_transaction t(*db);
        Data::User::Config config(*db);
        for (auto const& [member, value] : args) {
            std::string const name = member.str();
            if (name == "EmailConfirmed" || name == "EngineId" || name == "AccountId" ||
                name == "AccountSecret")
                continue;
            if (name == "RequestConfirmationEmail") {
                if (value.get_safe<bool>(false))
                    config.setValue(user_keys::reg_user_request_confirmation_email, json::value(true));
                continue;
            }
            if (name == "FirstName" || name == "LastName" || name == "Email")
                if (!value.is_null() && !value.is_type<json::string>())
                    throw std::invalid_argument("registration field must be a string");
            if (name == "Email") {
                if (value.is_null())
                    APPLOG(log_level::info) << "setRegistration: ignoring null email";
                else
                    APPLOG(log_level::warning)
                        << "setRegistration: cannot set email address (use login() instead)";
                continue;
            }
            std::string const key = user_keys::reg_user_prefix + name;
            // Spellings of the engine's own fields in another letter case are not stored either: the
            // account link would send them to the server as the registration.
            if (user_keys::is_internal(key) || user_keys::is_secret(key)) {
                APPLOG(log_level::warning) << "setRegistration: ignoring reserved field " << name;
                continue;
            }
            config.setValue(key, value);
        }
        t.commit();
    }
    RegManager::lock_instance()->registration_info_changed();
    return json::value();
}

// ----- log file and server pass-through -------------------------------------------------------------------

json::value UI::logPath(json::object const&) {
    using S = Data::RuntimeSettings;
    if (!Data::is_set(S::file_logger)) return json::value();
    std::shared_ptr<applog::file_sink> const& sink = S::get(S::file_logger);
    if (!sink) return json::value();
    return json::value(sink->current_file());
}

json::value UI::callVedezo(json::object const& args) {
    RegConnectionHandle handle;
    {
        auto manager = RegManager::lock_instance();
        handle = manager->get_connection();
    }
    if (!handle) throw comm::connection_failure("connection to server failed");
    return handle.json_call("callVedezo", args);
}

} // namespace Logic
