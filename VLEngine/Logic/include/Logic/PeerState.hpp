#pragma once
// The session that serves this engine's library to one peer engine. It owns no connection: it is a child
// endpoint of the relay link or of a direct connection, and the session table keeps it for its engine id,
// so every session id of that engine reaches the same object. Its methods come from a table of its own,
// looked up by the interface's dotted-name rule.

#include "Data/Ids.hpp"
#include "Logic/RemoteState.hpp"

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>

namespace Logic {

class PeerState : public RemoteState {
  public:
    using method_map = std::map<std::string, method_handler>;

    struct deleter {
        void operator()(PeerState* p) const { delete p; }
    };

    // A new session for the peer, made a child of `parent`.
    static boost::shared_ptr<PeerState> create(Data::User::PeerId peer,
                                               boost::shared_ptr<comm::state> const& parent);

    method_handler lookup_method(json::string const& method, json::object const& args) override;

    Data::User::PeerId peer() const { return m_peer; }

    // The peer session's table, built on first use.
    static method_map const& method_table();

  protected:
    explicit PeerState(Data::User::PeerId peer);
    ~PeerState() override;

  private:
    Data::User::PeerId m_peer;
};

} // namespace Logic
