#include "Logic/LocalUI.hpp"

#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"
#include "json/print.hpp"

#include <optional>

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
    notify("ShutdownNow", json::value());
    UI::shutdown_requested();
}

void LocalUI::store_usage_report(json::value const& data) {
    // The interface's usage counters, summed per name as reals; members that are not numbers are skipped.
    static std::string const prefix = "usage/ui_";
    json::object const report = data.get_safe<json::object>(json::object());
    auto db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::Config config(*db);
    json::object const stored = config.getValues(prefix);
    auto const number = [](json::value const& v) -> std::optional<double> {
        if (v.is_type<long long>()) return static_cast<double>(v.get<long long>());
        if (v.is_type<double>()) return v.get<double>();
        return std::nullopt;
    };
    for (auto const& [key, value] : report) {
        auto const reported = number(value);
        if (!reported) continue;
        auto const before = stored.find(key);
        std::optional<double> const old = before == stored.end() ? std::nullopt : number(before->second);
        config.setValue(prefix + key.str(), json::value(old ? *old + *reported : *reported));
    }
    t.commit();
}

void LocalUI::process_notification(json::string const& kind, json::value const& data) {
    if (kind.str() == "UsageReport") {
        APPLOG(applog::log_level::debug)
            << name() << "UsageReport: " << json::max_length(128) << json::indent("  ") << data;
        store_usage_report(data);
        return;
    }
    APPLOG(applog::log_level::info) << name() << "received notification[" << kind.str()
                                    << "]: " << json::max_length(512) << json::indent("  ") << data;
}

} // namespace Logic
