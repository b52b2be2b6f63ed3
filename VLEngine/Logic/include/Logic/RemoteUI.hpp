#pragma once
// The session of a user interface on another machine whose calls arrive through the relay link. It
// owns no connection: it is a child endpoint of the relay link's endpoint, which carries its replies
// and notifications. The local-only methods are refused to it by the method table.

#include "Logic/UI.hpp"

#include <boost/shared_ptr.hpp>

namespace Logic {

class RemoteUI : public UI {
  public:
    struct deleter {
        void operator()(RemoteUI* p) const { delete p; }
    };

    RemoteUI();
    ~RemoteUI() override;

    // A new session made a child of `parent`.
    static boost::shared_ptr<RemoteUI> create(boost::shared_ptr<comm::state> const& parent);
};

} // namespace Logic
