// Sign-in and account methods of the local interface: the e-mail address with its confirmation code,
// the confirmation state, the reservation of a user name, and the account and its addresses on the
// account server, which only a confirmed address may read or change.
//
// No database transaction is held while the server answers.

#include "Logic/UI.hpp"

#include "../RegConnectionInternal.hpp"
#include "Args.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/RegManager.hpp"
#include "comm/exception.hpp"
#include "comm/ssl.hpp"
#include "dba/transaction.hpp"

#include <chrono>
#include <string>

namespace Logic {

using arguments::arg;
using arguments::string_arg;

namespace {

namespace keys = Data::User::ConfigKeys;

json::string const k_email("Email");
json::string const k_confirmed("Confirmed");

// A held authenticated connection, or comm::connection_failure.
RegConnectionHandle held_connection() {
    // The handle is declared outside the block so that it outlives the manager lock: the lock
    // covers only the lookup, and the callers' server calls run without it.
    RegConnectionHandle handle;
    {
        auto manager = RegManager::lock_instance();
        handle = manager->get_connection();
    }
    if (!handle) throw comm::connection_failure("connection to server failed");
    return handle;
}

// Gives the address and whether it is confirmed, in that order, as the manager's own check reports
// them. The manager stays locked for the whole check, so callers must not hold that lock already.
std::pair<json::value, bool> email_confirmation() {
    auto manager = RegManager::lock_instance();
    return manager->check_if_email_confirmed();
}

// A server answer that is not an object becomes an empty one, so callers can look up members
// without checking the type first.
json::object object_of(json::value const& v) {
    if (auto const* o = v.get_if<json::object>()) return *o;
    return json::object();
}

// Reads only the locally stored flag; a missing or non-boolean value counts as not confirmed. The
// transaction ends on return, before account_call turns to the server.
bool confirmed_flag() {
    auto const db = Data::UserDB::get();
    dba::shared_transaction t(*db, dba::transaction_log::quiet);
    return Data::User::Config(*db)
        .getValue(keys::reg_user_email_confirmed, json::value())
        .get_safe<bool>(false);
}

// The account methods: only with a confirmed address, then the call with the arguments unchanged.
json::value account_call(char const* method, json::object const& args) {
    // Checked before a connection is looked for, so an unconfirmed account gets permission_denied
    // even when there is no connection.
    if (!confirmed_flag()) throw comm::permission_denied("not logged in");
    return held_connection().json_call(method, args);
}

// The address shown to peers follows a new primary address; the profile's serial number grows with it.
void display_email(json::object const& args) {
    json::value const& email = arg(args, "Email");
    if (email.is_null()) return;
    auto const db = Data::UserDB::get();
    {
        // One write transaction covers the comparison, the new address and the serial number, so
        // that no other change can slip in between reading the number and raising it.
        dba::unique_transaction t(*db);
        Data::User::Config config(*db);
        // An unchanged address leaves without a commit: the serial number stays as it is and no
        // profile change is announced.
        if (config.getValue(keys::remote_display_email, json::value()) == email) return;
        config.setValue(keys::remote_display_email, email);
        // A missing number counts as 0, so the first change stores 1, and a stored 7 becomes 8.
        long long const sn = config.getValue(keys::remote_display_sn, json::value()).get_safe<long long>(0);
        config.setValue(keys::remote_display_sn, json::value(sn + 1));
        t.commit();
    }
    RegManager::profile_changed();
}

// The length is counted in bytes and must be at least 3: "ab" is refused, "abc" passes.
bool valid_username(std::string const& name) {
    return name.size() > 2 && name.find('@') == std::string::npos;
}

} // namespace

// Works in two phases: the stored state is compared with the arguments and perhaps updated in a
// transaction, then the server is asked, either to confirm a code or to add the address. With
// neither an address nor a code it only reports the stored state.
json::value UI::login(json::object const& args) {
    auto const db = Data::UserDB::get();
    json::object reply;
    json::value stored;
    bool address_changed = false;
    {
        dba::upgrade_transaction read(*db);
        Data::User::Config config(*db);
        stored = config.getValue(keys::reg_user_email, json::value());
        json::value const date = config.getValue(keys::reg_user_email_date_sent, json::value());
        bool const confirmed =
            config.getValue(keys::reg_user_email_confirmed, json::value()).get_safe<bool>(false);
        // The reply starts as the stored state, so that each early return below is already
        // complete; the server phase overwrites only what it changes.
        reply[k_email] = stored;
        reply[k_confirmed] = json::value(confirmed);
        reply[json::string("CodeSent")] = json::value(false);
        reply[json::string("CodeSentDate")] = date;
        // Once confirmed, the stored address cannot be replaced through this method: the arguments
        // are not even read.
        if (confirmed) return json::value(std::move(reply));

        std::string const entered =
            comm::ssl::normalize_email(arg(args, "Email").get_safe<json::string>(json::string()).str());
        bool const has_code = !arg(args, "Code").is_null();
        if (!entered.empty() && json::value(entered) != stored) {
            // Built on the open read transaction, so the address is replaced in the same state it
            // was compared in.
            dba::unique_transaction t(read);
            config.setValue(keys::reg_user_email, json::value(entered));
            // The stored date belonged to the code for the previous address.
            config.setValue(keys::reg_user_email_date_sent, json::value());
            t.commit();
            stored = json::value(entered);
            reply[k_email] = stored;
            address_changed = true;
        } else {
            // Reached with nothing stored only when no address was entered; a code alone has no
            // address to confirm.
            if (stored.is_null()) return json::value(std::move(reply));
            if (entered.empty() && !has_code) return json::value(std::move(reply));
        }
    }

    // If this throws, a newly entered address is already committed. Repeating the call with it
    // then finds no change and, without a code, goes on to "emailAdd".
    RegConnectionHandle const handle = held_connection();
    // A code given together with a changed address is not used, as the new address must first be
    // added. The stored address entered again without a code also takes the "emailAdd" branch.
    if (!arg(args, "Code").is_null() && !address_changed) {
        json::object call;
        call[json::string("Email")] = stored;
        call[json::string("Code")] = arg(args, "Code");
        json::object const result = object_of(handle.json_call("emailConfirm", call));
        if (reg_detail::member(result, "Confirmed").get_safe<bool>(false)) {
            auto const [email, confirmed] = email_confirmation();
            reply[k_email] = email;
            reply[k_confirmed] = json::value(confirmed);
        }
    } else {
        json::object call;
        call[json::string("Email")] = stored;
        json::object const result = object_of(handle.json_call("emailAdd", call));
        bool const sent = reg_detail::member(result, "ConfirmSent").get_safe<bool>(false);
        reply[json::string("CodeSent")] = json::value(sent);
        if (sent) {
            std::string const now = reg_detail::iso_basic(std::chrono::system_clock::now());
            reply[json::string("CodeSentDate")] = json::value(now);
            // A new transaction, since the first one ended before the server was called. The date
            // is stored only when the server reports a code as sent.
            dba::unique_transaction t(*db);
            Data::User::Config(*db).setValue(keys::reg_user_email_date_sent, json::value(now));
            t.commit();
        }
        if (reg_detail::member(result, "Confirmed").get_safe<bool>(false)) {
            auto const [email, confirmed] = email_confirmation();
            reply[k_email] = email;
            reply[k_confirmed] = json::value(confirmed);
        }
    }
    return json::value(std::move(reply));
}

json::value UI::getEmailConfirmationStatus(json::object const&) {
    auto const db = Data::UserDB::get();
    json::object reply;
    {
        dba::shared_transaction t(*db);
        Data::User::Config config(*db);
        // A stored confirmation is answered locally; only an unconfirmed state makes the manager
        // check.
        if (config.getValue(keys::reg_user_email_confirmed, json::value()).get_safe<bool>(false)) {
            reply[k_email] = config.getValue(keys::reg_user_email, json::value());
            reply[json::string("EmailConfirmed")] = json::value(true);
            return json::value(std::move(reply));
        }
    }
    auto const [email, confirmed] = email_confirmation();
    reply[k_email] = email;
    reply[json::string("EmailConfirmed")] = json::value(confirmed);
    return json::value(std::move(reply));
}

json::value UI::reserveUsername(json::object const& args) {
    std::string const name = string_arg(args, "Username");
    auto answer = [](bool connected, bool valid) {
        json::object reply;
        reply[json::string("ConnectionEstablished")] = json::value(connected);
        reply[json::string("UsernameValid")] = json::value(valid);
        return json::value(std::move(reply));
    };
    // A malformed name is answered without trying for a connection, yet "ConnectionEstablished" is
    // true, so the name and not the connection shows as the reason.
    if (!valid_username(name)) return answer(true, false);
    {
        auto const db = Data::UserDB::get();
        dba::shared_transaction t(*db, dba::transaction_log::quiet);
        if (Data::User::Config(*db).getValue(keys::remote_username, json::value()) == json::value(name))
            return answer(true, true);
    }
    RegConnectionHandle handle;
    {
        auto manager = RegManager::lock_instance();
        handle = manager->get_connection();
    }
    // Unlike held_connection, a missing connection is reported in the reply and not thrown.
    if (!handle) return answer(false, false);
    json::object call;
    call[json::string("Username")] = json::value(name);
    bool const granted = handle.json_call("reserveUsername", call).get<bool>();
    return answer(true, granted);
}

json::value UI::regAccountGet(json::object const& args) {
    return account_call("accountGet", args);
}

json::value UI::regAccountSet(json::object const& args) {
    return account_call("accountSet", args);
}

json::value UI::regEmailGet(json::object const& args) {
    return account_call("emailGet", args);
}

json::value UI::regEmailAdd(json::object const& args) {
    return account_call("emailAdd", args);
}

json::value UI::regEmailRemove(json::object const& args) {
    return account_call("emailRemove", args);
}

json::value UI::regEmailPrimary(json::object const& args) {
    json::value result = account_call("emailPrimary", args);
    // Comes after the server call, so an exception from it leaves the displayed address unchanged.
    display_email(args);
    return result;
}

json::value UI::regEmailConfirm(json::object const& args) {
    json::value result = account_call("emailConfirm", args);
    json::object const reply = object_of(result);
    if (reg_detail::member(reply, "Confirmed").get_safe<bool>(false)) {
        {
            // The block releases the manager before display_email, which calls into RegManager
            // again.
            auto manager = RegManager::lock_instance();
            manager->fetch_certificate();
        }
        if (reg_detail::member(reply, "Primary").get_safe<bool>(false)) display_email(args);
    }
    return result;
}

} // namespace Logic
