/*
 * Holds the engine's statuses and counters in two process-wide maps, each under its own mutex, and
 * tells the connected UI states when a value changes. Setting a value that is already stored
 * returns early and sends nothing; the first value of a name is sent even when it is 0. A status
 * goes out under its own name, a counter as a "LibraryUpdated" notification.
 */
#include "Logic/Notifier.hpp"

#include "Logic/UI.hpp"
#include "applog/logger.hpp"
#include "stdext/mutex.hpp"

namespace Logic {

namespace {

using status_mutex_type = boostx::mutex<Notifier::status_map_type>;
status_mutex_type status_mutex;
Notifier::status_map_type statuses;

using counter_mutex_type = boostx::mutex<Notifier>;
counter_mutex_type counter_mutex;
std::map<json::string, std::int64_t> counters;

} // namespace

void Notifier::SetStatus(json::string const& name, std::int64_t value) {
    status_mutex_type::scoped_lock lock(status_mutex);
    auto it = statuses.find(name);
    if (it != statuses.end() && it->second == value) return;
    statuses[name] = value;
    APPLOG(applog::log_level::debug) << "SetStatus: " << name.str() << "(" << value << ")";
    // Sent under the status mutex, so that notifications leave in the order of the changes.
    comm::state::notify_class<UI>(name.str(), json::value(static_cast<long long>(value)));
}

std::int64_t Notifier::GetStatus(json::string const& name) {
    status_mutex_type::scoped_lock lock(status_mutex);
    auto it = statuses.find(name);
    return it == statuses.end() ? 0 : it->second;
}

json::object Notifier::GetStatuses() {
    status_mutex_type::scoped_lock lock(status_mutex);
    json::object out;
    for (auto const& [name, value] : statuses)
        out[name] = json::value(static_cast<long long>(value));
    return out;
}

// The transaction is neither named nor used: counters live in memory, so rolling the transaction
// back does not undo a change. The notification data is a list with one entry, such as [{"kind":
// "FilesInQueue", "data": 110}].
void Notifier::SetCounter(dba::detail::transaction const&, json::string const& name, std::int64_t value) {
    counter_mutex_type::scoped_lock lock(counter_mutex);
    auto it = counters.find(name);
    if (it != counters.end() && it->second == value) return;
    counters[name] = value;
    APPLOG(applog::log_level::debug) << "SetCounter: " << name.str() << "(" << value << ")";
    json::object item;
    item["kind"] = json::value(name);
    item["data"] = json::value(static_cast<long long>(value));
    json::array items;
    items.push_back(json::value(item));
    // Sent under the counter mutex, so that notifications leave in the order of the changes.
    comm::state::notify_class<UI>("LibraryUpdated", json::value(items));
}

} // namespace Logic
