#include "Logic/PeerMonitor.hpp"

#include "applog/logger.hpp"

namespace Logic {

void PeerMonitor::announce_online() {
    APPLOG(applog::log_level::debug) << "PeerMonitor::announce_online()";
}

} // namespace Logic
