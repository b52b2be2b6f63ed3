/*
 * Keeps one process-wide manager that opens a TLS connection to the account server, retries it by
 * a timer and lends it to the rest of the engine. Callers obtain the manager locked, and the entry
 * points that need the lock check for it. A timer tick connects; when that connection ends, a task
 * on the pool picks the next host and wait and arms the timer again. Stopping clears the TLS
 * context first, which keeps late tasks from reconnecting, and gives up the lock before it joins
 * the pool.
 */
#include "Logic/RegManager.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserEvents.hpp"
#include "Data/UserTables.hpp"
#include "Logic/Notifier.hpp"
#include "Logic/PeerManager.hpp"
#include "Logic/PeerMonitor.hpp"
#include "Logic/ProxyManager.hpp"
#include "TimeTexts.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/event_pool.hpp"
#include "comm/http_client.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"
#include "comm/ssl_connection.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include <openssl/ssl.h>

#include <optional>

namespace Logic {

using applog::log_level;
namespace keys = Data::User::ConfigKeys;
using Data::RuntimeSettings;

namespace {

// Guards manager_slot alone. stop takes it while holding a manager's m_mutex, so m_mutex must not
// be waited for while this one is held, or the two could deadlock; lock_instance and lock_existing
// therefore copy the pointer and let go first.
std::mutex manager_slot_mutex;
boost::shared_ptr<RegManager> manager_slot;

// The settings are copied once, when a manager is constructed. Setting them later affects the next
// manager, not the one already in the slot.
std::mutex test_settings_mutex;
std::optional<RegManager::test_settings> given_test_settings;

boost::posix_time::time_duration mgr_posix(std::chrono::milliseconds d) {
    return boost::posix_time::milliseconds(d.count());
}

// A stored total may be an integer or a real number; anything else, including a value never set,
// counts as 0.
double mgr_as_real(json::value const& v) {
    if (v.is_type<long long>()) return static_cast<double>(v.get<long long>());
    if (v.is_type<double>()) return v.get<double>();
    return 0;
}

} // namespace

// The pool is declared before the timer because the timer is made from it; members are destroyed
// in reverse order, so the timer reference goes first.
struct RegManager::internal {
    internal() : pool(2, "REG"), timer(pool.make_shared<boost::asio::deadline_timer>()) {}
    comm::service_pool pool;
    // Doubles as the running flag: stop resets it, after which connect returns null and
    // on_disconnect arms no timer.
    comm::ssl_context_ptr context;
    boost::shared_ptr<boost::asio::deadline_timer> timer;
};

// Owns the manager, so a pending wait keeps it alive until the wait ends or is cancelled.
struct RegManager::timer_handler {
    boost::shared_ptr<RegManager> manager;
    void operator()(boost::system::error_code const& ec) const { manager->on_timer(ec); }
};

struct RegManager::disconnect_handler {
    boost::shared_ptr<RegManager> manager;
    boost::shared_ptr<RegConnectionStatus> status;
    void operator()() const { manager->on_disconnect(status); }
};

// Posts instead of calling on_disconnect directly, because on_disconnect takes m_mutex and the
// connection may end in a thread that already holds it, as when stop drops its reference.
struct RegManager::disconnect_callback {
    boost::shared_ptr<RegManager> manager;
    boost::shared_ptr<RegConnectionStatus> status;
    void operator()() const { manager->m_internal->pool.post(disconnect_handler{manager, status}); }
};

// Takes the monitor under the lock but calls it after the inner block has released the lock.
struct RegManager::profile_changed_event {
    void operator()() const {
        boost::shared_ptr<PeerMonitor> monitor;
        {
            locked_ptr l = lock_existing();
            if (!l) return;
            monitor = l->get_peer_monitor();
        }
        if (monitor) monitor->announce_online();
    }
};

void RegManager::set_test_settings(std::optional<test_settings> settings) {
    std::lock_guard<std::mutex> lock(test_settings_mutex);
    given_test_settings = std::move(settings);
}

// ---- instance and locking

void RegManager::deleter::operator()(RegManager* p) const {
    delete p;
}

// Creates the manager on first use and returns it with m_mutex held for as long as the locked_ptr
// keeps the lock. m_lock is a weak view of that lock, through which check_locked sees it and
// release_lock_early can open it.
RegManager::locked_ptr RegManager::lock_instance() {
    boost::shared_ptr<RegManager> m;
    {
        std::lock_guard<std::mutex> lock(manager_slot_mutex);
        if (!manager_slot) {
            manager_slot = boost::shared_ptr<RegManager>(new RegManager, deleter());
            manager_slot->m_self = manager_slot;
        }
        m = manager_slot;
    }
    auto lock = std::make_shared<lock_type>(m->m_mutex);
    // Whoever gets the mutex must find the previous view expired: dropping the last shared lock
    // ends the view before the mutex opens, and release_lock_early clears it before unlocking.
    APPLOG_ASSERT(m->m_lock.expired());
    m->m_lock = lock;
    return locked_ptr{m, lock};
}

// Does not create a manager: the result is empty before the first lock_instance and after stop has
// cleared the slot.
RegManager::locked_ptr RegManager::lock_existing() {
    boost::shared_ptr<RegManager> m;
    {
        std::lock_guard<std::mutex> lock(manager_slot_mutex);
        m = manager_slot;
    }
    if (!m) return {};
    auto lock = std::make_shared<lock_type>(m->m_mutex);
    APPLOG_ASSERT(m->m_lock.expired());
    m->m_lock = lock;
    return locked_ptr{m, lock};
}

void RegManager::locked_ptr::reset() {
    // The lock goes first because the mutex is a member of the manager; releasing ptr first could
    // destroy the mutex while it is still locked.
    lock.reset();
    ptr.reset();
}

RegManager::locked_ptr::~locked_ptr() {
    reset();
}

// Opens the mutex while the caller's locked_ptr lives on; that pointer still keeps the manager
// alive, and its lock object no longer owns the mutex, so nothing is unlocked twice. m_lock is
// cleared before the unlock because the next holder writes it at once. check_locked fails from
// here until the manager is locked again.
void RegManager::release_lock_early() {
    if (auto lock = m_lock.lock()) {
        m_lock.reset();
        if (lock->owns_lock()) lock->unlock();
    }
}

// ---- construction

RegManager::RegManager() : m_internal(std::make_unique<internal>()) {
    std::optional<test_settings> settings;
    {
        std::lock_guard<std::mutex> lock(test_settings_mutex);
        settings = given_test_settings;
    }
    // The endpoint is settled in layers, each overriding the one before: built-in values, test
    // settings, the reg runtime setting, and last reg_test, which derives its port from whatever
    // port was chosen so far.
    Identity::endpoint const built_in = Identity::default_endpoint(Identity::server_role::reg);
    m_default_host = settings ? settings->default_host : built_in.host;
    m_default_port = settings ? settings->default_port : built_in.port;
    if (settings) {
        m_periods = settings->periods;
        m_make_proxy = settings->make_proxy;
    }
    // The host from the test settings is taken only when dlnotify is not set.
    m_download_host = Data::is_set(RuntimeSettings::dlnotify) || !settings
                          ? Identity::download_notification_host()
                          : settings->download_host;

    auto& ctx = m_internal->context;
    ctx = comm::make_ssl_context();

    bool overridden = false;
    if (Data::is_set(RuntimeSettings::reg)) {
        std::string const& value = RuntimeSettings::get(RuntimeSettings::reg);
        // Splits at the last colon: "alpha:8443" gives host "alpha" and port "8443", while "alpha"
        // alone replaces the host and keeps the port.
        auto const colon = value.rfind(':');
        if (colon == std::string::npos) {
            m_default_host = value;
        } else {
            m_default_host = value.substr(0, colon);
            m_default_port = value.substr(colon + 1);
        }
        overridden = true;
    }
    if (RuntimeSettings::contains(RuntimeSettings::reg_test.key()) &&
        RuntimeSettings::get(RuntimeSettings::reg_test)) {
        m_default_port = Identity::development_port(Identity::server_role::reg, m_default_port);
        overridden = true;
    }
    // A redirect changes m_host and m_port; the m_default pair stays fixed so that on_disconnect
    // can return to it.
    m_host = m_default_host;
    m_port = m_default_port;
    m_first_delay = overridden ? m_periods.first_wait_override : m_periods.first_wait;
    // Starting point for the run time that add_run_time adds up.
    m_last_tick = m_periods.now();

    // The challenge signs the session's master secret, which TLS 1.3 does not share; the server is
    // verified against the account role's root, and the connection checks the host's name.
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    comm::add_verify_certificate(*ctx, Identity::server_root_certificate(Identity::server_role::reg));
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
}

RegManager::~RegManager() {
    APPLOG(log_level::debug) << "RegManager destructed";
    // Done in the body, which runs before the members are destroyed, so the connection entry goes
    // while the pool still exists.
    m_connection.reset();
}

// ---- start and the download notification

void RegManager::start() {
    auto const db = Data::UserDB::get();
    {
        dba::unique_transaction t(*db);
        Data::User::Config config(*db);
        std::string const version = Identity::version_string();
        // The version is written only when it differs from the stored one. The start counter below
        // is written each time: a missing value reads as 0 and is stored as 1.
        if (config.getValue(keys::reg_last_version, json::value())
                .get_safe<json::string>(json::string())
                .str() != version)
            config.setValue(keys::reg_last_version, json::value(version));
        long long const count =
            config.getValue(keys::usage_engine_count, json::value()).get_safe<long long>(0);
        config.setValue(keys::usage_engine_count, json::value(count + 1));
        t.commit();
    }
    PeerManager::get_instance();

    Data::User::Config config(*db);
    if (config.getValue(keys::remote_online, json::value()).to_boolean()) {
        m_proxy = make_proxy();
        m_proxy->start();
    } else {
        Notifier::SetStatus("RemoteStatus", 0);
    }
    // Repeats at each start for as long as no value is stored under this prefix. The outcome is
    // only logged and does not hold up the start.
    if (config.getValues(keys::reg_user_prefix).empty()) send_download_notification();

    APPLOG(log_level::info) << "RegManager: sleeping for "
                            << std::chrono::duration_cast<std::chrono::seconds>(m_first_delay).count()
                            << " seconds";
    arm_timer(m_first_delay);
}

void RegManager::send_download_notification() {
    comm::http_request request("https://" + m_download_host + Identity::download_notification_path);
    request.set_header("User-Agent", Identity::user_agent());
    comm::http_client().https_request(
        request,
        [](comm::http_reply const& reply) {
            if (reply.status() == 200)
                APPLOG(log_level::info) << "HTTP GET reqeust successful";
            else
                APPLOG(log_level::warning)
                    << "HTTP GET reqeust return " << reply.status() << " " << reply.reason();
        },
        true, 5);
}

// ---- connecting and the end of a connection

boost::shared_ptr<RegConnection> RegManager::connect(bool long_idle) {
    // Call with m_mutex held. A live connection is returned as it is, so long_idle matters only
    // when a new one is made. Null means that the manager has been stopped.
    if (m_connection)
        if (auto live = m_connection->lock()) return live;
    if (!m_internal->context) return {};
    APPLOG(log_level::info) << "RegManager: connecting to reg server " << m_host << ":" << m_port;
    auto conn = comm::ssl_connection::create(m_internal->pool, m_internal->context);
    auto status = boost::make_shared<RegConnectionStatus>();
    auto rc = RegConnection::create(*status, long_idle, m_periods);
    // The status lives as long as the connection that writes it, whatever becomes of the callback below.
    boostx::add_destruction_callback(rc, [status] {});
    m_connection.reset();
    // The callback shares the status object the connection writes to, which is how on_disconnect
    // learns why the connection ended.
    m_connection.emplace(rc, disconnect_callback{shared_from_this(), status});
    conn->start(comm::protocol::JSON, rc, comm::resolver_query{m_host, m_port});
    return rc;
}

void RegManager::on_disconnect(boost::shared_ptr<RegConnectionStatus> const& status) {
    lock_type lock(m_mutex);
    // A caller may have reconnected before this posted task ran. The timer is not armed then,
    // because the end of that newer connection will do it.
    if (m_connection && m_connection->lock()) {
        APPLOG(log_level::info) << "new connection already active";
        return;
    }
    if (!m_internal->context) {
        APPLOG(log_level::info) << "manager is shutdown";
        return;
    }
    comm::ssl::set_random_collection(false);

    // An hour is the wait after a failure and after completed work alike; a valid redirect
    // shortens it.
    RegPeriods::duration wait = m_periods.hour;
    bool failed = true;
    if (status->code == RegConnectionStatus::redirected && status->data.is_type<json::object>()) {
        json::object const& to = status->data.get<json::object>();
        json::value const host = to[json::string("host")];
        json::value const port = to[json::string("port")];
        // A redirect without a text host and an integer port counts as a failure.
        if (host.is_type<json::string>() && port.is_type<long long>()) {
            m_host = host.get<json::string>().str();
            m_port = std::to_string(port.get<long long>());
            m_retry_delay = 1;
            wait = m_periods.retry_unit * m_retry_delay;
            failed = false;
        }
    } else if (status->code == RegConnectionStatus::work_complete) {
        m_work_complete = true;
        m_retry_delay = 1;
        failed = false;
    }
    if (failed) {
        // Counts failures in a row by doubling; the wait stays at an hour. Starting from 1, ten
        // failures lead to 1024. The eleventh would reach 2048, so it caps the value there and
        // returns to the default host and port, which ends the effect of an earlier redirect.
        if (m_retry_delay * 2 < 2048) {
            m_retry_delay *= 2;
        } else {
            m_retry_delay = 2048;
            m_host = m_default_host;
            m_port = m_default_port;
        }
    }
    APPLOG(log_level::info) << "sleeping for " << time_texts::hh_mm_ss(wait);
    arm_timer(wait);
}

// ---- timer

void RegManager::arm_timer(RegPeriods::duration wait) {
    // Setting a new expiry cancels a wait still pending, whose handler then reaches on_timer with
    // an error and returns.
    auto& timer = *m_internal->timer;
    timer.expires_from_now(mgr_posix(wait));
    timer.async_wait(timer_handler{shared_from_this()});
}

void RegManager::on_timer(boost::system::error_code const& ec) {
    if (ec) {
        APPLOG(log_level::info) << "RegManager: " << ec.category().name() << ":" << ec.value();
        return;
    }
    APPLOG(log_level::debug) << "timer_handler: start";
    // Declared outside the locked block so that, if this turns out to be the last reference, the
    // connection is destroyed after m_mutex is released.
    boost::shared_ptr<RegConnection> connection;
    {
        lock_type lock(m_mutex);
        // No new wait is armed while a connection lives; on_disconnect does that when it ends.
        // m_last_tick is not moved either, so the time is counted by a later tick.
        if (m_connection && m_connection->lock()) {
            APPLOG(log_level::debug) << "timer_handler: connection active";
            return;
        }
        auto const now = m_periods.now();
        // m_last_tick moves only after the span has been added, so no stretch of time is counted
        // twice.
        add_run_time(now);
        m_last_tick = now;

        if (m_work_complete) {
            auto const db = Data::UserDB::get();
            unsigned rows;
            json::value date;
            {
                // One transaction, so the outbox and the date are read from the same state of the
                // database.
                dba::shared_transaction t(*db);
                Data::User::RegOutbox outbox(*db);
                rows = dba::query(dba::select(outbox.file_name));
                date = Data::User::Config(*db).getValue(keys::reg_last_local_date, json::value());
            }
            auto const last = time_texts::stored_iso_basic(date);
            // Skips connecting when the outbox is empty and the stored date is near on either
            // side. If the window were 20 hours, a date 3 hours old would pass both tests; one 30
            // hours ahead, after the clock was set back, would fail the second and lead to a
            // connection. So does a date that cannot be read.
            if (rows == 0 && last && now - *last < m_periods.skip_window &&
                *last - now < m_periods.skip_window) {
                APPLOG(log_level::info) << "sleeping for 1 hour";
                // There is no connection whose end would arm the timer, so it has to be done here.
                arm_timer(m_periods.hour);
                return;
            }
        }
        connection = connect(false);
        if (!connection) APPLOG(log_level::warning) << "RegManager: not active";
    }
}

void RegManager::add_run_time(std::chrono::system_clock::time_point now) {
    auto const db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::Config config(*db);
    double const total = mgr_as_real(config.getValue(keys::usage_engine_total, json::value()));
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(now - m_last_tick).count();
    config.setValue(keys::usage_engine_total, json::value(total + static_cast<double>(seconds)));
    t.commit();
}

// ---- profile changes, the relay manager and stop

boost::shared_ptr<PeerMonitor> RegManager::get_peer_monitor() {
    // Null while there is no proxy, that is, while remote access is off; callers test for it.
    return m_proxy ? m_proxy->get_peer_monitor() : boost::shared_ptr<PeerMonitor>();
}

// Takes the slot mutex alone and leaves the rest to a pool task, so it does not wait for m_mutex
// and can be called while the manager is locked.
void RegManager::profile_changed() {
    boost::shared_ptr<RegManager> m;
    {
        std::lock_guard<std::mutex> lock(manager_slot_mutex);
        m = manager_slot;
    }
    if (m) m->m_internal->pool.post(profile_changed_event{});
}

// Must be entered with the manager locked and returns with it unlocked. The order matters: end the
// timer and the context, then the connection, leave the slot, stop the proxy, and only then join
// the pool.
void RegManager::stop() {
    APPLOG_ASSERT(!m_lock.expired() && "lock");
    APPLOG(log_level::debug) << "RegManager::stop()";
    auto& pool = m_internal->pool;
    pool.release_work();
    m_internal->timer->cancel();
    // Cleared before the connection is stopped, so the on_disconnect that follows finds the
    // manager shut down and arms no timer.
    m_internal->context.reset();

    boost::shared_ptr<RegConnection> live;
    if (m_connection) {
        live = m_connection->lock();
        m_connection.reset();
    }
    if (live) {
        boost::shared_ptr<comm::connection> conn;
        if (auto proto = live->get_protocol()) conn = proto->get_connection();
        // Dropped before conn->stop(), so that this function no longer keeps the RegConnection
        // alive while its transport is stopped.
        live.reset();
        if (conn) conn->stop();
    }
    pool.interrupt();
    {
        // Declared before the guard and so destroyed after it: should this be the last reference,
        // the manager is not deleted under the slot mutex. The comparison with this leaves a
        // different manager in the slot alone.
        boost::shared_ptr<RegManager> cleared;
        std::lock_guard<std::mutex> lock(manager_slot_mutex);
        if (manager_slot.get() == this) cleared.swap(manager_slot);
    }
    if (m_proxy) {
        m_proxy->stop();
        m_proxy.reset();
    }
    APPLOG(log_level::debug) << "RegManager::stop() join";
    // Tasks on the pool may be waiting for m_mutex in on_timer or on_disconnect; joining with the
    // mutex held would wait for them forever.
    release_lock_early();
    pool.join();
    pool.run_left_completions();
    // Adds the stretch since the last tick, once the pool's threads have ended and no tick can
    // move m_last_tick.
    add_run_time(m_periods.now());
    // The process-wide peer manager that start made goes with this manager: left running, it would keep
    // its pool and follow the certificates of whatever user folder comes next.
    PeerManager::stop();
    APPLOG(log_level::debug) << "RegManager::stop() done.";
}

// ---- the entry points of the rest of the engine

json::value RegConnectionHandle::json_call(std::string const& method, json::object const& args) const {
    // get_connection can return an empty handle, so callers must test it first. The call waits for
    // its reply, with 60 seconds as the limit handed to call_sync.
    APPLOG_ASSERT(connection && "json_call on an empty handle");
    return connection->call_sync(json::string(method), args, boost::posix_time::seconds(60), log_level::info);
}

// Fails both when the manager was never locked and after release_lock_early. It shows that a lock
// is alive, not which thread holds it.
void RegManager::check_locked() const {
    if (m_lock.expired()) applog::assertion_failed("lock", __PRETTY_FUNCTION__, __FILE__, __LINE__);
}

boost::shared_ptr<ProxyManager> RegManager::make_proxy() const {
    return m_make_proxy ? m_make_proxy() : ProxyManager::construct();
}

RegConnection::hold_token RegManager::hold(boost::shared_ptr<RegConnection> const& connection) const {
    return connection->hold_connection_open(m_periods.hold_wait);
}

// Returns an empty handle when the manager is stopped or the hold fails. After a failed hold the
// manager is already unlocked on return; on the other paths the caller still holds the lock.
RegConnectionHandle RegManager::get_connection() {
    check_locked();
    APPLOG(log_level::debug) << "RegManager::get_connection() started";
    auto connection = connect(true);
    if (!connection) {
        APPLOG(log_level::warning) << "RegManager: not started";
        return {};
    }
    APPLOG(log_level::debug) << "RegManager: hold connection";
    if (auto token = hold(connection)) return RegConnectionHandle(connection, token);
    APPLOG(log_level::warning) << "RegManager::get_connection() failed";
    release_lock_early();
    return {};
}

std::pair<json::value, bool> RegManager::check_if_email_confirmed() {
    check_locked();
    auto connection = connect(true);
    if (!connection) {
        APPLOG(log_level::warning) << "RegManager: not started";
        return {json::value(), false};
    }
    return connection->check_email_confirmed(get_peer_monitor());
}

// Connects under the lock, then runs work with a token that lives until work returns. With
// keep_locked false the lock is given up before the hold, so other threads can use the manager
// meanwhile.
void RegManager::with_held_connection(bool keep_locked,
                                      void (RegConnection::*work)(RegConnection::hold_token const&)) {
    check_locked();
    auto connection = connect(false);
    if (!keep_locked) release_lock_early();
    RegConnection::hold_token token;
    if (connection) token = hold(connection);
    // The token also stays empty when connect returned null, so this one test covers the
    // dereference below.
    if (!token) {
        APPLOG(log_level::warning) << "RegManager: not started";
        return;
    }
    ((*connection).*work)(token);
}

void RegManager::registration_info_changed() {
    with_held_connection(true, &RegConnection::registration_changed);
}

void RegManager::fetch_certificate() {
    with_held_connection(true, &RegConnection::request_certificate);
}

// Passes false, so the manager is unlocked by the time start_uploads runs and stays so on return.
void RegManager::files_queued() {
    with_held_connection(false, &RegConnection::start_uploads);
}

void RegManager::invite_peers(std::set<Data::User::PeerId> const& ids) {
    check_locked();
    boost::shared_ptr<RegConnection> live =
        m_connection ? m_connection->lock() : boost::shared_ptr<RegConnection>();
    if (!live) {
        // The new connection does its own work once authenticated.
        connect(false);
        release_lock_early();
        return;
    }
    // live was copied under the lock and keeps the connection object valid from here on;
    // m_connection must not be touched any more.
    release_lock_early();
    if (auto token = hold(live)) live->send_invitations(token, ids);
}

void RegManager::update_peers(std::set<Data::User::PeerId> const& ids) {
    check_locked();
    // Fetched before the lock is released, because m_proxy may change after that. The monitor is
    // told of the ids last, whether or not there was a live connection.
    auto const monitor = get_peer_monitor();
    boost::shared_ptr<RegConnection> live =
        m_connection ? m_connection->lock() : boost::shared_ptr<RegConnection>();
    if (!live) {
        connect(false);
        release_lock_early();
    } else {
        release_lock_early();
        if (auto token = hold(live)) live->send_links(token, ids);
    }
    if (monitor) monitor->update_peers(ids);
}

void RegManager::update_peer(Data::User::PeerId const& id) {
    update_peers(std::set<Data::User::PeerId>{id});
}

void RegManager::library_status_changed() {
    check_locked();
    if (auto monitor = get_peer_monitor()) monitor->library_status_changed();
}

bool RegManager::is_remote_access_connected() {
    check_locked();
    return m_proxy && m_proxy->is_connected();
}

// Brings the proxy in line with the stored setting: started if remote access is on and none runs,
// replaced if restart is asked, stopped if it is off. A running proxy is left alone when restart
// is false. A certificate that is not null is announced afterwards, whatever the setting.
void RegManager::remote_access_config_changed(bool restart, json::value const& certificate) {
    check_locked();
    bool online;
    {
        auto const db = Data::UserDB::get();
        online = Data::User::Config(*db).getValue(keys::remote_online, json::value()).to_boolean();
    }
    if (online) {
        if (!m_proxy) {
            m_proxy = make_proxy();
            m_proxy->start();
        } else if (restart) {
            // The old proxy is stopped before its successor is made, so the two do not run side by
            // side.
            m_proxy->stop();
            m_proxy = make_proxy();
            m_proxy->start();
        }
    } else if (m_proxy) {
        m_proxy->stop();
        m_proxy.reset();
    }
    if (!certificate.is_null()) {
        Data::User::NewCertificate const event{certificate.to_binary()};
        comm::global_event_pool().internal_post(&event);
    }
}

} // namespace Logic
