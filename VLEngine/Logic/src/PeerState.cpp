#include "Logic/PeerState.hpp"

#include "applog/logger.hpp"

namespace Logic {

PeerState::PeerState(Data::User::PeerId peer) : m_peer(peer) {}

PeerState::~PeerState() {
    APPLOG(applog::log_level::debug) << "PeerState: destructed";
}

boost::shared_ptr<PeerState> PeerState::create(Data::User::PeerId peer,
                                               boost::shared_ptr<comm::state> const& parent) {
    boost::shared_ptr<PeerState> session(new PeerState(peer), deleter());
    session->set_parent(parent);
    return session;
}

PeerState::method_map const& PeerState::method_table() {
    static method_map const table = [] {
        method_map t;
        t["version"] = [](comm::state& s, json::object const& args) {
            return json::value_puller(static_cast<PeerState&>(s).version(args));
        };
        return t;
    }();
    return table;
}

comm::state::method_handler PeerState::lookup_method(json::string const& method, json::object const&) {
    method_map const& table = method_table();
    auto it = table.find(method_key(method.str()));
    if (it == table.end()) return {};
    return it->second;
}

} // namespace Logic
