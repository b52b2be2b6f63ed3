#pragma once
// The session of the user interface connected to the engine's own port: the only session class that
// may call the local-only methods. It tells its interface "ShutdownNow" when the engine stops, and keeps
// the interface's "UsageReport" counters in the user database.

#include "Logic/UI.hpp"

#include "comm/protocol.hpp"

#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace comm {
class connection;
class message_processor;
} // namespace comm

namespace Logic {

class LocalUI : public UI {
  public:
    struct deleter {
        void operator()(LocalUI* p) const { delete p; }
    };

    LocalUI();
    ~LocalUI() override;

    // The session factory of the local interface server; ignores both arguments.
    static boost::shared_ptr<comm::message_processor>
    create(boost::shared_ptr<comm::connection> const& connection, comm::protocol::protocol_type type);

    // "getEngineStatus": the session's engine state (0 idle, 1 monitoring, 2 processing).
    std::int64_t getEngineStatus(json::object const& args);
    // "pauseProcessing": holds face detection paused for this session (released by "resumeProcessing"
    // or when the session goes); a pause that somebody else holds is not joined.
    json::value pausePhotoProcessing(json::object const& args);
    // "resumeProcessing": releases this session's pause.
    json::value resumePhotoProcessing(json::object const& args);

    void shutdown_requested() override;
    void process_notification(json::string const& kind, json::value const& data) override;

  private:
    // "UsageReport": adds each reported number to the user setting "usage/ui_" + its name.
    void store_usage_report(json::value const& data);

    enum engine_state : std::int32_t { idle = 0, monitoring = 1, processing = 2 };
    engine_state m_engine_state = monitoring;
    boost::shared_ptr<void> m_pause;
};

} // namespace Logic
