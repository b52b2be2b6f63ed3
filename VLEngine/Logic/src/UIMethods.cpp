/*
 * Fills one table, on first request, that maps a method name to a callable wrapper and the kind of
 * session that may call it. The once_flag makes concurrent first callers of ui_method_table wait
 * until build has finished; nothing here changes the map after that.
 */
#include "Logic/UIMethods.hpp"

#include "Logic/LocalUI.hpp"
#include "Logic/UI.hpp"
#include "comm/call_wrappers.hpp"

#include <cstdint>
#include <mutex>

namespace Logic {

namespace {

ui_method_map table;
std::once_flag table_built;

template <class S> constexpr ui_security security_of() {
    return std::is_same_v<S, LocalUI> ? ui_security::local_only : ui_security::any_session;
}

// S alone sets the access level, while C is the class whose method is bound. openPath is a UI
// method registered with S = LocalUI, so it becomes local_only.
template <class S, class R, class C, class F> void direct(char const* key, F handler) {
    table[key] = ui_method{comm::CallDirect<S, R, C>(handler), security_of<S>()};
}

void build() {
    // Session methods.
    direct<UI, json::value, RemoteState>("version", &RemoteState::version);
    direct<UI, json::value, UI>("ProcessingStatus", &UI::ProcessingStatus);
    direct<UI, json::value, UI>("GetStatus", &UI::GetStatus);
    direct<LocalUI, std::int64_t, LocalUI>("getEngineStatus", &LocalUI::getEngineStatus);

    // The machine.
    direct<LocalUI, json::value, UI>("openPath", &UI::openPath);
    direct<LocalUI, json::value, UI>("launchTessaro", &UI::launchTessaro);
    direct<LocalUI, json::value, UI>("getSystemInfo", &UI::getSystemInfo);
    direct<LocalUI, json::value, UI>("getExternalDevices", &UI::getExternalDevices);
    direct<LocalUI, json::value, UI>("getDeviceItems", &UI::getDeviceItems);
}

} // namespace

ui_method_map const& ui_method_table() {
    std::call_once(table_built, build);
    return table;
}

} // namespace Logic
