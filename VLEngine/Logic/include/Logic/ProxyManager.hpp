#pragma once
// The relay manager: keeps this engine reachable through the relay server while remote access is on.
// The account server manager owns one while the user configuration says "remote/online".

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <mutex>

namespace Logic {

class PeerMonitor;

class ProxyManager : public boost::enable_shared_from_this<ProxyManager> {
  public:
    // A relay manager that is not started yet.
    static boost::shared_ptr<ProxyManager> construct();
    virtual ~ProxyManager() = default;

    void start();
    void stop();
    // True when the relay connection exists and is registered.
    bool is_connected();
    // The peer monitor of the current relay connection; empty when there is none.
    boost::shared_ptr<PeerMonitor> get_peer_monitor();
    // Binds the peer monitor of the relay connection that has just come up (empty when it went).
    void set_peer_monitor(boost::shared_ptr<PeerMonitor> monitor);

  protected:
    ProxyManager() = default;

  private:
    std::mutex m_mutex;
    boost::shared_ptr<PeerMonitor> m_peer_monitor;
};

} // namespace Logic
