#pragma once
// The table of the sessions that other engines hold with this engine, keyed by their session id text.
// One table belongs to the relay manager and is shared by the relay link and every direct connection, so
// a peer that comes back under the same id finds its session again. Each session's last use is kept;
// sessions unused for a day and held by nothing but the table are handed back to the caller, which ends
// them outside the table's lock.

#include "Logic/RelayPeriods.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace Logic {

class RemoteState;

class ProxySessionManager {
  public:
    using session_ptr = boost::shared_ptr<RemoteState>;
    using session_set = std::set<session_ptr>;
    using time_point = std::chrono::system_clock::time_point;

    explicit ProxySessionManager(RelayPeriods periods = {});

    // The session of the id, made by the factory (called with the table locked, so it must not call back
    // into the table) when the id is new; the session is touched. Also returns the sessions this touch
    // expired. A factory that throws enters nothing.
    template <class Factory>
    std::pair<session_ptr, session_set> get_session(std::string const& id, Factory factory) {
        boost::unique_lock<boost::mutex> lock(m_mutex);
        session_ptr session;
        auto it = m_sessions_by_id.find(id);
        if (it == m_sessions_by_id.end()) {
            session = factory();
            enter(id, session);
        } else {
            session = it->second;
        }
        session_set expired = touch_internal(lock, session);
        return {session, std::move(expired)};
    }

    // Records a use of the session; returns the sessions expired meanwhile.
    session_set touch(session_ptr const& session);
    // The common step: `lock` must own the table's mutex; it is released before this returns.
    session_set touch_internal(boost::unique_lock<boost::mutex>& lock, session_ptr const& session);

    // For tests: the number of owned sessions and of touch records.
    std::size_t size() const;
    std::size_t touched() const;

  private:
    void enter(std::string const& id, session_ptr const& session);

    using weak_session = boost::weak_ptr<RemoteState>;
    using owner_order = boost::owner_less<weak_session>;

    RelayPeriods m_periods;
    // The owned sessions by id and by session (both unique).
    std::map<std::string, session_ptr> m_sessions_by_id;
    std::map<RemoteState const*, std::string> m_ids_by_session;
    // Last touch times, oldest first (several sessions may share one), and each session's time.
    std::multimap<time_point, weak_session> m_last_touch;
    std::map<weak_session, std::multimap<time_point, weak_session>::iterator, owner_order> m_touch_of;
    mutable boost::mutex m_mutex;
};

} // namespace Logic
