#include "Logic/PeerMonitor.hpp"

#include "applog/logger.hpp"

namespace Logic {

void PeerMonitor::announce_online() {
    APPLOG(applog::log_level::debug) << "PeerMonitor::announce_online()";
}

void PeerMonitor::update_peers(std::set<Data::User::PeerId> const& ids) {
    APPLOG(applog::log_level::debug) << "PeerMonitor::update_peers() " << ids.size() << " peers";
}

void PeerMonitor::library_status_changed() {
    APPLOG(applog::log_level::info) << "PeerMonitor::library_status_changed()";
}

} // namespace Logic
