/*
 * The UI state for a local interface: create() hands out a new object for a connection, and
 * notifications the interface sends are only logged here, cut to a maximum length. Engine status
 * is answered from m_engine_state.
 */
#include "Logic/LocalUI.hpp"

#include "applog/logger.hpp"
#include "json/print.hpp"

namespace Logic {

LocalUI::LocalUI() : UI(true) {}

LocalUI::~LocalUI() = default;

boost::shared_ptr<comm::message_processor> LocalUI::create(boost::shared_ptr<comm::connection> const&,
                                                           comm::protocol::protocol_type) {
    return boost::shared_ptr<LocalUI>(new LocalUI, deleter());
}

std::int64_t LocalUI::getEngineStatus(json::object const&) {
    APPLOG(applog::log_level::info) << "End LocalUI::getEngineStatus()";
    return m_engine_state;
}

void LocalUI::shutdown_requested() {
    // Sent before the base class handles the shutdown, so the interface hears of it while its
    // connection has not yet been dealt with.
    notify("ShutdownNow", json::value());
    UI::shutdown_requested();
}

void LocalUI::process_notification(json::string const& kind, json::value const& data) {
    if (kind.str() == "UsageReport") {
        // The interface's usage counters are added up in the user database once it exists.
        APPLOG(applog::log_level::debug)
            << name() << "UsageReport: " << json::max_length(128) << json::indent("  ") << data;
        return;
    }
    APPLOG(applog::log_level::info) << name() << "received notification[" << kind.str()
                                    << "]: " << json::max_length(512) << json::indent("  ") << data;
}

} // namespace Logic
