#include "Logic/Notifier.hpp"

#include "Logic/UI.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"

namespace Logic {

namespace {

// Both caches and their mutexes are built during static initialisation, before any thread runs.
Notifier::mutex_type counter_mutex;
Notifier::counter_map_type counters;

using status_mutex_type = boostx::mutex<Notifier::status_map_type>;
status_mutex_type status_mutex;
Notifier::status_map_type statuses;

json::value item(json::string const& name, json::value const& value) {
    json::object o;
    o[json::string("kind")] = json::value(name);
    o[json::string("data")] = value;
    return json::value(std::move(o));
}

char const* const library_updated = "LibraryUpdated";

} // namespace

Notifier::Notifier(dba::db_sqlite const& db)
    : transaction_(std::make_unique<dba::unique_transaction>(db)), lock_(counter_mutex, boost::defer_lock) {}

Notifier::Notifier(dba::upgrade_transaction const& upgrade)
    : transaction_(std::make_unique<dba::unique_transaction>(upgrade)),
      lock_(counter_mutex, boost::defer_lock) {}

// The lock goes first, then the queue, then the transaction (which rolls back when not committed).
Notifier::~Notifier() {
    if (lock_.owns_lock()) lock_.unlock();
    queue_ = json::array();
    transaction_.reset();
}

dba::unique_transaction& Notifier::transaction() {
    return *transaction_;
}

void Notifier::take_lock() {
    if (!lock_.owns_lock()) lock_.lock();
}

void Notifier::queue_notification(json::string const& name, json::value const& value) {
    APPLOG_ASSERT(!transaction_done);
    queue_.push_back(item(name, value));
}

void Notifier::SetCounter(json::string const& name, std::int64_t value) {
    // Taken before the comparison, so it is held from here on even when nothing changes.
    take_lock();
    auto it = counters.find(name);
    if (it != counters.end() && it->second == value) return;
    counters[name] = value;
    APPLOG(applog::log_level::debug) << "SetCounter: " << name.str() << "(" << value << ")";
    queue_notification(name, json::value(static_cast<long long>(value)));
}

void Notifier::commit() {
    take_lock();
    transaction_done = true;
    transaction_->commit();
    if (!queue_.empty()) comm::state::notify_class<UI>(library_updated, json::value(queue_));
    queue_ = json::array();
    lock_.unlock();
}

void Notifier::SetCounter(dba::detail::transaction const&, json::string const& name, std::int64_t value) {
    mutex_type::scoped_lock lock(counter_mutex);
    auto it = counters.find(name);
    if (it != counters.end() && it->second == value) return;
    counters[name] = value;
    APPLOG(applog::log_level::debug) << "SetCounter: " << name.str() << "(" << value << ")";
    json::array one;
    one.push_back(item(name, json::value(static_cast<long long>(value))));
    // Sent under the mutex, so that announcements leave in the order of the changes.
    comm::state::notify_class<UI>(library_updated, json::value(std::move(one)));
}

void Notifier::send_all_counters(boost::shared_ptr<comm::state> const& session) {
    mutex_type::scoped_lock lock(counter_mutex);
    if (counters.empty()) return;
    json::array all;
    for (auto const& [name, value] : counters)
        all.push_back(item(name, json::value(static_cast<long long>(value))));
    session->notify_post(library_updated, json::value(std::move(all)));
}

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

} // namespace Logic
