#pragma once
// The watcher of this account's peers on the relay connection: it tells peers about this engine's
// profile and libraries.

#include "Data/Ids.hpp"

#include <set>

namespace Logic {

class PeerMonitor {
  public:
    virtual ~PeerMonitor() = default;

    // Sends every active peer this engine's current profile again (after the displayed e-mail address
    // changed). Without a relay connection there is nobody to tell.
    virtual void announce_online();
    // Tells this account's other engines that these peers changed.
    virtual void update_peers(std::set<Data::User::PeerId> const& ids);
    // After the library was opened or closed: announces this engine's libraries to peers again.
    virtual void library_status_changed();
};

} // namespace Logic
