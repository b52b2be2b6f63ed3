/*
 * Serves method calls from a remote peer: a dotted method name is turned into a key for the UI
 * method table, and the version call negotiates parameters and may record the caller's id string.
 */
#include "Logic/RemoteState.hpp"

#include "Logic/LocalUI.hpp"
#include "Logic/RegConnection.hpp"
#include "Logic/UIMethods.hpp"
#include "comm/connection.hpp"

namespace Logic {

RemoteState::RemoteState() : comm::state(applog::log_level::info) {}

RemoteState::~RemoteState() = default;

// Drops the dots and capitalises the first letter of each later part: "library.get.size" becomes
// "libraryGetSize". Only a to z are changed, and "a.b" and "aB" share one key.
std::string RemoteState::method_key(std::string const& name) {
    std::string key;
    key.reserve(name.size());
    bool first_part = true;
    bool part_start = true;
    for (char c : name) {
        if (c == '.') {
            first_part = false;
            part_start = true;
            continue;
        }
        if (part_start && !first_part && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        part_start = false;
        key += c;
    }
    return key;
}

comm::state::method_handler RemoteState::lookup_method(json::string const& method, json::object const&) {
    ui_method_map const& table = ui_method_table();
    auto it = table.find(method_key(method.str()));
    // An empty handler tells the caller that the method is unknown.
    if (it == table.end()) return {};
    return it->second.call;
}

json::value RemoteState::version(json::object const& args) {
    json::value reply = negotiate_parameters(args);
    auto id = args.find(json::string("idString"));
    if (id == args.end() || !id->second.is_type<json::string>()) return reply;
    // The id string is recorded only for a LocalUI on a local connection; others get the same
    // reply without it being stored.
    if (!dynamic_cast<LocalUI*>(this)) return reply;
    auto p = get_protocol();
    if (!p) return reply;
    auto c = p->get_connection();
    if (!c || !c->is_local()) return reply;
    RegConnection::set_local_ui_string(id->second.get<json::string>().str());
    return reply;
}

} // namespace Logic
