#pragma once
// The engine's channel for telling every interface session that something changed. Statuses are named
// 64-bit values kept for the whole process ("EngineStatus", "ImagesInQueue", "TimeInQueue",
// "RemoteStatus"); a change goes out at once as a notification named after the status with the value
// as its data, to every live interface session (comm::state::notify_class<Logic::UI>). Setting a status
// to the value it already has sends nothing; a status never set reads as 0.

#include "dba/detail/transaction_base.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <map>

namespace Logic {

class Notifier {
  public:
    using status_map_type = std::map<json::string, std::int64_t>;

    static void SetStatus(json::string const& name, std::int64_t value);
    static std::int64_t GetStatus(json::string const& name);
    // Every status set so far, one integer member per name.
    static json::object GetStatuses();

    // Library counters ("FilesInQueue", "LibraryMonitor", ...): a changed value is cached and sent at
    // once to every interface session as "LibraryUpdated" with the one item {"kind": name, "data":
    // value}; an unchanged value sends nothing. The caller's open transaction (any level) is not used.
    static void SetCounter(dba::detail::transaction const& t, json::string const& name, std::int64_t value);
};

} // namespace Logic
