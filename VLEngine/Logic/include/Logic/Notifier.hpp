#pragma once
// The engine's channel for telling every interface session that something changed.
//
// A Notifier object binds announcements to a write of the library: it opens a unique transaction, the
// writer works inside it and queues items, and commit() commits and then sends the queued items as one
// "LibraryUpdated" notification (an array of {"kind": name, "data": value}) to every interface session.
// Nothing is sent for a transaction that does not commit.
//
// Counters and statuses are named 64-bit values kept for the whole process; only a change is announced.
// A counter change travels as a "LibraryUpdated" item (at once, or at the object's commit); a status
// change goes out at once as a notification named after the status with the value as its data. A
// counter set through an object that then rolls back keeps its new value in the cache.
//
// Lock order: the database transaction first, then the Notifier mutex. An object holds that mutex from
// its first counter change (or the start of its commit) until its commit returns or it is destroyed, so
// its thread must not call the immediate SetCounter or send_all_counters meanwhile.
//
//     Logic::Notifier n(db);
//     ... write inside the transaction ...
//     n.SetCounter(json::string("FilesInQueue"), 3);
//     n.commit();

#include "stdext/mutex.hpp"
#include "json/value.hpp"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <memory>

namespace comm {
class state;
}

namespace dba {
class db_sqlite;
class unique_transaction;
class upgrade_transaction;
namespace detail {
class transaction;
}
} // namespace dba

namespace Logic {

class Notifier {
  public:
    using status_map_type = std::map<json::string, std::int64_t>;
    using counter_map_type = std::map<json::string, std::int64_t>;
    using mutex_type = boostx::mutex<Notifier>;

    // Opens a unique transaction on the library connection.
    explicit Notifier(dba::db_sqlite const& db);
    // Opens the unique transaction by upgrading the thread's current upgrade transaction.
    explicit Notifier(dba::upgrade_transaction const& upgrade);
    // Rolls back an uncommitted transaction and drops the queue; sends nothing.
    ~Notifier();
    Notifier(Notifier const&) = delete;
    Notifier& operator=(Notifier const&) = delete;

    // The transaction the writer works in.
    dba::unique_transaction& transaction();

    // Appends {"kind": name, "data": value}; after commit the assertion "!transaction_done" fails.
    void queue_notification(json::string const& name, json::value const& value);
    // Records a counter change now (taking the Notifier mutex first) and queues its announcement.
    void SetCounter(json::string const& name, std::int64_t value);
    // Commits, then sends the queue (when not empty) as "LibraryUpdated". A failed commit sends nothing.
    void commit();

    // Records and at once announces a counter change; the transaction is the caller's and not used.
    static void SetCounter(dba::detail::transaction const& t, json::string const& name, std::int64_t value);
    // Sends the whole counter cache, in ascending name order, to this one session only (queued on its
    // connection's strand); nothing when no counter was ever set.
    static void send_all_counters(boost::shared_ptr<comm::state> const& session);

    static void SetStatus(json::string const& name, std::int64_t value);
    static std::int64_t GetStatus(json::string const& name);
    // Every status set so far, one integer member per name.
    static json::object GetStatuses();

  private:
    void take_lock();

    std::unique_ptr<dba::unique_transaction> transaction_;
    json::array queue_;
    bool transaction_done = false;
    mutex_type::scoped_lock lock_;
};

} // namespace Logic
