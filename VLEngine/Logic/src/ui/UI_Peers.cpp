// Interface methods on peers: their shared libraries and the calls forwarded to them, the peer users and
// groups, and photos sent to peers by photo mail.

#include "Logic/UI.hpp"

namespace Logic {

// ---- Peers' libraries: the list, and calls forwarded to the engine that serves one ----

// ---- Peer users and peer groups ----

// ---- Photos sent to peers by photo mail ----

} // namespace Logic
