#pragma once
// The watcher of this account's peers on the relay connection: it tells peers about this engine's
// profile and libraries.

namespace Logic {

class PeerMonitor {
  public:
    virtual ~PeerMonitor() = default;

    // Sends every active peer this engine's current profile again (after the displayed e-mail address
    // changed). Without a relay connection there is nobody to tell.
    virtual void announce_online();
};

} // namespace Logic
