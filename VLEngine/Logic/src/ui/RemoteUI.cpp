/*
 * Creates sessions marked as not local and attaches each one to the parent state passed to create.
 */
#include "Logic/RemoteUI.hpp"

namespace Logic {

RemoteUI::RemoteUI() : UI(false) {}

RemoteUI::~RemoteUI() = default;

boost::shared_ptr<RemoteUI> RemoteUI::create(boost::shared_ptr<comm::state> const& parent) {
    boost::shared_ptr<RemoteUI> session(new RemoteUI, deleter());
    session->set_parent(parent);
    return session;
}

} // namespace Logic
