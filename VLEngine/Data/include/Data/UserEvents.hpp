#pragma once
// Events about the user's account, posted on the process-wide event pool (comm::global_event_pool).

#include "stdext/binary.hpp"

namespace Data::User {

// A new client certificate was stored: its DER bytes. The relay and peer managers install it.
struct NewCertificate {
    stdx::binary certificate;
};

} // namespace Data::User
