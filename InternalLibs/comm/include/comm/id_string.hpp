#pragma once

#include <string>

namespace comm {

// The engine's own identification text, sent as "idString" by every RPC endpoint. Empty until the
// application object sets it while it is constructed, before any connection exists; never changed
// afterwards.
extern std::string local_id_string;

} // namespace comm
