#include "Logic/PeerManager.hpp"

#include "applog/logger.hpp"

#include <mutex>

namespace Logic {

namespace {

std::mutex instance_mutex;
boost::shared_ptr<PeerManager> instance;

} // namespace

boost::shared_ptr<PeerManager> PeerManager::get_instance() {
    std::lock_guard<std::mutex> lock(instance_mutex);
    if (!instance) instance.reset(new PeerManager);
    return instance;
}

void PeerManager::stop() {
    boost::shared_ptr<PeerManager> stopping;
    {
        std::lock_guard<std::mutex> lock(instance_mutex);
        stopping.swap(instance);
    }
    if (stopping) APPLOG(applog::log_level::debug) << "PeerManager::stop()";
}

} // namespace Logic
