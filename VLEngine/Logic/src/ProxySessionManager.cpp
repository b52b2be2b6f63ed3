/*
 * Keeps relay sessions in a table by id and retires those left untouched for the session expiry. A
 * touch moves its session to the newest end of a time-ordered list, then sweeps from the oldest
 * end and hands the retired sessions to the caller. The id table, its reverse map by raw pointer
 * and the two touch maps change together under m_mutex. The touch maps hold weak references, so a
 * touch alone does not keep a session alive.
 */
#include "Logic/ProxySessionManager.hpp"

#include "Logic/RemoteState.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"

#include <cstdio>
#include <cstdlib>

namespace Logic {

using applog::log_level;

// Hours are not wrapped into days: 3725 gives 01:02:05 and 360000 gives 100:00:00.
std::string hms_text(long long seconds) {
    if (seconds < 0) seconds = 0;
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

RelayPeriods RelayPeriods::scaled(double factor) {
    RelayPeriods p;
    // Written as a negation so that NaN also leaves the default periods.
    if (!(factor > 1)) return p;
    auto shorten = [factor](duration d) {
        // Rounds down but stays at one tick or more: 90 ticks at factor 60 become 1. A zero
        // session expiry would retire a session in the very touch that renewed it.
        return duration(
            std::max<long long>(1, static_cast<long long>(static_cast<double>(d.count()) / factor)));
    };
    p.minute = shorten(p.minute);
    p.ping_margin = shorten(p.ping_margin);
    p.ping_check = shorten(p.ping_check);
    p.retry_unit = shorten(p.retry_unit);
    p.session_expiry = shorten(p.session_expiry);
    return p;
}

RelayPeriods RelayPeriods::from_environment() {
    // Test hook: nothing sets this variable outside the tests.
    static double const factor = [] {
        char const* text = std::getenv("VLENGINE_TEST_TIMER_SCALE");
        if (!text || !*text) return 1.0;
        char* end = nullptr;
        double const v = std::strtod(text, &end);
        // Trailing characters, NaN, values below 1 and values above a million all count as
        // unscaled.
        if (end == text || *end || !(v >= 1) || v > 1e6) return 1.0;
        APPLOG(log_level::warning) << "relay timers scaled down by " << v;
        return v;
    }();
    return scaled(factor);
}

ProxySessionManager::ProxySessionManager(RelayPeriods periods) : m_periods(std::move(periods)) {}

// Takes no lock here, so the caller has to hold m_mutex, which guards both maps elsewhere.
void ProxySessionManager::enter(std::string const& id, session_ptr const& session) {
    m_sessions_by_id.emplace(id, session);
    m_ids_by_session.emplace(session.get(), id);
}

ProxySessionManager::session_set ProxySessionManager::touch(session_ptr const& session) {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    return touch_internal(lock, session);
}

// The caller passes its own lock and gets it back released.
ProxySessionManager::session_set ProxySessionManager::touch_internal(boost::unique_lock<boost::mutex>& lock,
                                                                     session_ptr const& session) {
    if (!lock.owns_lock() || lock.mutex() != &m_mutex)
        applog::assertion_failed("lock", "touch_internal", "VLEngine/Logic/ProxySessionManager", __LINE__);
    // Whole seconds.
    auto const now = std::chrono::time_point_cast<std::chrono::seconds>(m_periods.now());

    weak_session const weak(session);
    auto known = m_touch_of.find(weak);
    if (known != m_touch_of.end()) {
        m_last_touch.erase(known->second);
        known->second = m_last_touch.emplace(now, weak);
    } else {
        m_touch_of.emplace(weak, m_last_touch.emplace(now, weak));
    }

    session_set expired;
    // The entry just touched has age zero, so the sweep stops there at the latest.
    while (!m_last_touch.empty()) {
        auto oldest = m_last_touch.begin();
        auto const age = now - oldest->first;
        if (age < m_periods.session_expiry) break;
        long long const seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
        session_ptr s = oldest->second.lock();
        auto owned = s ? m_ids_by_session.find(s.get()) : m_ids_by_session.end();
        if (owned == m_ids_by_session.end()) {
            APPLOG(log_level::debug) << "session exists but is not in state map";
            m_touch_of.erase(oldest->second);
            m_last_touch.erase(oldest);
            continue;
        }
        // The table's reference and the one just taken.
        if (s.use_count() != 2) {
            APPLOG(log_level::warning)
                << "not expiring session of age " << hms_text(seconds) << " (not unique)";
            break;
        }
        APPLOG(log_level::info) << "expire session of age " << hms_text(seconds);
        // The id is read through owned, so this erase comes before that of owned itself.
        m_sessions_by_id.erase(owned->second);
        m_ids_by_session.erase(owned);
        m_touch_of.erase(oldest->second);
        m_last_touch.erase(oldest);
        expired.insert(std::move(s));
    }
    // Retired sessions go out in the result, so their destructors run without the mutex held.
    lock.unlock();
    return expired;
}

std::size_t ProxySessionManager::size() const {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    return m_sessions_by_id.size();
}

// May differ from size(): a session can be touched without being in the id table.
std::size_t ProxySessionManager::touched() const {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    return m_last_touch.size();
}

} // namespace Logic
