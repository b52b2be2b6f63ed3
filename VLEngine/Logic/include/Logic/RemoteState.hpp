#pragma once
// An RPC endpoint whose methods come from a process-wide table (the interface sessions; the peer
// library session has a table of its own but the same name rule). A called name is turned into its
// table key by the dotted-name rule: split at every ".", upper-case the first letter (a to z) of every
// later part that is not empty, join without the dots ("albums.setPermissions" -> "albumsSetPermissions").
// Keys compare bytewise; a name that is not a key gives an empty call function, which the endpoint's
// dispatch answers with "method '<name>' was not found".

#include "comm/state.hpp"

#include <string>

namespace Logic {

class RemoteState : public comm::state {
  public:
    RemoteState();
    ~RemoteState() override;

    method_handler lookup_method(json::string const& method, json::object const& args) override;

    // "version": agrees the protocol parameters (comm::state::negotiate_parameters) and, for the local
    // interface's own loopback connection, keeps its "idString" as the local interface string.
    json::value version(json::object const& args);

    // The table key of a called name by the dotted-name rule.
    static std::string method_key(std::string const& name);
};

} // namespace Logic
