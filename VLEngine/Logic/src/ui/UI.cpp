/*
 * Holds what local and remote sessions have in common: the live queries, background calls and open
 * arrays of one session, and handlers for status, undo and the machine. The connection hooks drive
 * the first two: queries receive their state when the connection is established and are cancelled
 * on a shutdown request and again when the connection closes. Handlers take an argument object and
 * reply with a JSON value, and a required argument that is missing throws from get.
 */
#include "Logic/UI.hpp"

#include "Logic/Notifier.hpp"
#include "acquisition/device_manager.hpp"
#include "acquisition/platform.hpp"

#include <boost/pointer_cast.hpp>

#include <filesystem>
#include <stdexcept>

namespace Logic {

namespace {

// A member of the argument object; a missing key reads as null.
json::value ui_member(json::object const& args, char const* key) {
    auto it = args.find(json::string(key));
    return it == args.end() ? json::value() : it->second;
}

} // namespace

// The members receive *this while the session is still being constructed, so their constructors
// must not call into it. The queries need a shared pointer, which does not exist yet, and so get
// theirs in connection_established.
UI::UI(bool local_session) : local(local_session), background(*this), arrays(*this) {}

UI::~UI() = default;

boost::shared_ptr<UI> UI::shared_from_this() {
    return boost::static_pointer_cast<UI>(comm::state::shared_from_this());
}

boost::shared_ptr<UI const> UI::shared_from_this() const {
    return boost::static_pointer_cast<UI const>(comm::state::shared_from_this());
}

void UI::connection_established() {
    queries.set_state(boost::static_pointer_cast<comm::state>(shared_from_this()));
}

// A request interrupts the background calls, whereas connection_shutdown shuts them down.
void UI::shutdown_requested() {
    queries.cancel();
    background.interrupt_local_calls();
}

void UI::connection_shutdown() {
    queries.cancel();
    background.shutdown_local_calls();
}

// Accepts either spelling of the key, the lower-case one first; if both are missing, execute
// receives null.
json::value UI::undo(json::object const& args) {
    json::value handle = ui_member(args, "handle");
    if (handle.is_null()) handle = ui_member(args, "Handle");
    undo_state_.execute(handle);
    return json::value();
}

json::value UI::ProcessingStatus(json::object const&) {
    return json::value(Notifier::GetStatuses());
}

json::value UI::GetStatus(json::object const& args) {
    json::string const name = ui_member(args, "Name").get<json::string>();
    return json::value(static_cast<long long>(Notifier::GetStatus(name)));
}

json::value UI::openPath(json::object const& args) {
    std::string const path = ui_member(args, "Path").get<json::string>().str();
    platform::open_path(path);
    return json::value();
}

json::value UI::launchTessaro(json::object const&) {
    std::filesystem::path const jnlp = platform::app_resources_path() / "launch.jnlp";
    return json::value(platform::run_command("javaws", jnlp.string()));
}

json::value UI::getSystemInfo(json::object const&) {
    json::object info;
    info[json::string("InstalledMemoryMB")] =
        json::value(static_cast<long long>(platform::physical_memory_mb()));
    return json::value(info);
}

json::value UI::getExternalDevices(json::object const&) {
    json::array devices;
    for (auto const& d : acquisition::device_manager::get_instance()->enumerate_device_info()) {
        json::object o;
        o[json::string("Name")] = json::value(d.name);
        o[json::string("Id")] = json::value(d.id);
        o[json::string("Description")] = json::value(d.description);
        devices.push_back(json::value(o));
    }
    return json::value(devices);
}

// The read is there for its check: a missing or non-string DeviceId throws, and the value itself
// is not used.
json::value UI::getDeviceItems(json::object const& args) {
    ui_member(args, "DeviceId").get<json::string>();
    return json::value(json::array());
}

} // namespace Logic
