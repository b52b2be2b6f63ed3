#pragma once
// The process-wide manager of the links to this account's peers.

#include <boost/shared_ptr.hpp>

namespace Logic {

class PeerManager {
  public:
    // The process-wide peer manager, created on first use.
    static boost::shared_ptr<PeerManager> get_instance();
    // Ends the peer links; the next get_instance creates a new manager.
    static void stop();

    virtual ~PeerManager() = default;
};

} // namespace Logic
