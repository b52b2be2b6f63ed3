#include "Logic/ProxyManager.hpp"

#include "Logic/PeerMonitor.hpp"
#include "applog/logger.hpp"

namespace Logic {

boost::shared_ptr<ProxyManager> ProxyManager::construct() {
    return boost::shared_ptr<ProxyManager>(new ProxyManager);
}

void ProxyManager::start() {
    APPLOG(applog::log_level::info) << "ProxyManager::start()";
}

void ProxyManager::stop() {
    APPLOG(applog::log_level::info) << "ProxyManager::stop()";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_peer_monitor.reset();
}

bool ProxyManager::is_connected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return false;
}

boost::shared_ptr<PeerMonitor> ProxyManager::get_peer_monitor() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peer_monitor;
}

void ProxyManager::set_peer_monitor(boost::shared_ptr<PeerMonitor> monitor) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_peer_monitor = std::move(monitor);
}

} // namespace Logic
