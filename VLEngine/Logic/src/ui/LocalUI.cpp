/*
 * Runs the session of the local interface: it reports, pauses and resumes face detection and adds
 * up the usage counters the interface sends. The three engine methods share m_engine_state and
 * m_pause: pausing works out the present state from the detector, then stores idle and the pause
 * object, while resuming acts on the stored state. The moves into and out of idle made there are
 * published through Notifier as "EngineStatus".
 */
#include "Logic/LocalUI.hpp"

#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/ApplicationBase.hpp"
#include "Logic/FaceDetection.hpp"
#include "Logic/Notifier.hpp"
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

// Returns the stored state without asking the detector.
std::int64_t LocalUI::getEngineStatus(json::object const&) {
    APPLOG(applog::log_level::info) << "End LocalUI::getEngineStatus()";
    return m_engine_state;
}

json::value LocalUI::pausePhotoProcessing(json::object const&) {
    APPLOG(applog::log_level::info) << "Start LocalUI::pausePhotoProcessing()";
    boost::shared_ptr<FaceDetection> const detection = ApplicationBase::get_face_detection();
    auto const [count, estimate] = detection->queue_status();
    engine_state state = idle;
    // With items queued the estimate decides: 12 items and an estimate of 3.5 mean processing, 12
    // items and an estimate of 0 mean idle. With an empty queue, a detector that is not paused
    // counts as monitoring.
    if (count != 0)
        state = estimate > 0.0f ? processing : idle;
    else
        state = detection->is_paused() ? idle : monitoring;
    m_engine_state = state;
    // Returning here leaves m_pause alone, so a pause object already held is not replaced.
    if (state == idle) {
        APPLOG(applog::log_level::info) << "Engine already in Idle state";
        return json::value();
    }
    m_pause = detection->pause();
    Notifier::SetStatus("EngineStatus", idle);
    m_engine_state = idle;
    APPLOG(applog::log_level::info) << (state == monitoring ? "Engine monitoring -> Engine Idle"
                                                            : "Engine Processing -> Engine Idle");
    return json::value();
}

json::value LocalUI::resumePhotoProcessing(json::object const&) {
    APPLOG(applog::log_level::info) << "Start LocalUI::resumePhotoProcessing()";
    switch (m_engine_state) {
    case monitoring:
        APPLOG(applog::log_level::info) << "Engine already in Monitoring State";
        break;
    case processing:
        APPLOG(applog::log_level::info) << "Engine already in Processing State";
        break;
    // The pause object is dropped before the queue is read. The count alone picks the new state
    // here; the estimate is not looked at.
    case idle: {
        m_pause.reset();
        auto const status = ApplicationBase::get_face_detection()->queue_status();
        if (status.first != 0) {
            Notifier::SetStatus("EngineStatus", processing);
            m_engine_state = processing;
            APPLOG(applog::log_level::info) << "Engine Idle -> Processing";
        } else {
            Notifier::SetStatus("EngineStatus", monitoring);
            m_engine_state = monitoring;
            APPLOG(applog::log_level::info) << "Engine Idle -> Monitoring";
        }
        break;
    }
    }
    APPLOG(applog::log_level::info) << "End LocalUI::resumePhotoProcessing()";
    return json::value();
}

// The interface is notified before the base class cancels the queries and interrupts the
// background calls.
void LocalUI::shutdown_requested() {
    notify("ShutdownNow", json::value());
    UI::shutdown_requested();
}

void LocalUI::store_usage_report(json::value const& data) {
    // The interface's usage counters, summed per name as reals; members that are not numbers are skipped.
    static std::string const prefix = "usage/ui_";
    json::object const report = data.get_safe<json::object>(json::object());
    auto db = Data::UserDB::get();
    // The old sums are read and the new ones written inside this one transaction, committed after
    // the loop. A report that is not an object reads as empty and changes no counter.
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
        // The lookup uses the bare name, so it relies on getValues returning names without the
        // prefix, which setValue needs put back.
        auto const before = stored.find(key);
        // A stored value that is not a number counts as absent: stored 4 and reported 3 write 7.0,
        // but stored text and reported 3 write 3.0.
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
