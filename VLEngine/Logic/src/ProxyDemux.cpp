/*
 * Carries the calls of several sessions over one link. "connect" opens a session, which is
 * authenticated at once by a known certificate or later by "login"; further calls go to the
 * session's RemoteState. A non-null m_status marks the relay link, which registers itself, learns
 * a ping interval and runs a PeerMonitor; a direct connection has the single session 0.
 * m_connected owns the sessions opened for a password and m_pending_order lists those still
 * waiting, while m_authenticated and its reverse map m_authenticated_ids hold weak pointers.
 * m_mutex guards these containers and the ping timer.
 */
#include "Logic/ProxyDemux.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "Logic/Notifier.hpp"
#include "Logic/PeerMonitor.hpp"
#include "Logic/PeerState.hpp"
#include "Logic/ProxySessionManager.hpp"
#include "Logic/RemoteUI.hpp"
#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/id_string.hpp"
#include "comm/protocol.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"
#include "comm/upnp_port_mapping.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "json/print.hpp"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/ip/address.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

namespace Logic {

using applog::log_level;
namespace keys = Data::User::ConfigKeys;

namespace {

json::value demux_member(json::object const& o, char const* key) {
    return o[json::string(key)];
}

// The printer settings of the call lines: long texts cut, few array items, binaries named; values under
// secret keys ("Password") are masked by the printer.
struct demux_log_format {};
std::ostream& operator<<(std::ostream& os, demux_log_format) {
    return os << json::max_length(128) << json::max_items(3) << json::binary_text("BINARY")
              << json::indent("  ");
}

// The reply of "connect" as its log line shows it: the finder's key, which lets anyone on the network
// find this engine, stays out of the log.
json::value demux_reply_for_log(json::value const& reply) {
    // Works on copies, so the reply that goes out keeps its key; a reply without a finder object
    // is returned as it is.
    json::object o = reply.get_safe<json::object>(json::object());
    auto finder = o.find(json::string("EngineFinder"));
    if (finder == o.end() || !finder->second.is_type<json::object>()) return reply;
    json::object hint = finder->second.get<json::object>();
    if (hint.count(json::string("key"))) hint[json::string("key")] = json::value("<STRING>");
    o[json::string("EngineFinder")] = json::value(std::move(hint));
    return json::value(std::move(o));
}

// A handler's failure as the error of its call, by the conversion of the endpoint's dispatch.
comm::exception demux_call_error(std::exception_ptr const& e) {
    // The first matching handler wins, so the special kinds stand before std::exception. A
    // bad_get, thrown for a JSON value of the wrong type, would otherwise end as an unknown error
    // instead of a logic error.
    try {
        std::rethrow_exception(e);
    } catch (comm::exception const& x) {
        return x;
    } catch (boost::bad_get const& x) {
        return comm::logic_error("", x);
    } catch (std::logic_error const& x) {
        return comm::logic_error("", x);
    } catch (std::runtime_error const& x) {
        return comm::runtime_error("", x);
    } catch (std::exception const& x) {
        return comm::unknown_error("", x);
    } catch (...) {
        return comm::unknown_error("unknown exception");
    }
}

std::string demux_random_text() {
    // Makes the salt, one for each ProxyDemux, and the challenge, a new one for each session
    // waiting for a password.
    return json::value(comm::ssl::random_bytes(6)).to_string().str();
}

bool demux_same_text(std::string const& a, std::string const& b) {
    // The sizes are compared first because CRYPTO_memcmp reads the same length from both texts.
    // Its running time does not depend on where they differ, so a wrong proof does not reveal how
    // much of it was right.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

struct ProxyDemux::timer_box {
    boost::shared_ptr<boost::asio::deadline_timer> timer;
};

// This handler and the three below hold a weak pointer, so an outstanding call or timer does not
// keep the demultiplexer alive; each locks it when it runs.
struct ProxyDemux::register_handler {
    boost::weak_ptr<ProxyDemux> demux;
    void operator()(json::object const& reply) const {
        auto self = demux.lock();
        if (!self) {
            APPLOG(log_level::debug) << "ProxyDemux: object gone";
            return;
        }
        self->on_register_reply(reply);
    }
};

struct ProxyDemux::request_ping_handler {
    boost::weak_ptr<ProxyDemux> demux;
    void operator()(json::object const& reply) const {
        // A reply without a numeric code counts as -1, that is, as a failure.
        long long const code = demux_member(reply, "code").get_safe<long long>(-1);
        if (code != 0) {
            APPLOG(log_level::error) << "ProxyDemux: request ping failed (" << code << ") "
                                     << demux_log_format() << demux_member(reply, "error");
            // Returns without clearing ping_failure. If the ping timer had set it before this
            // request, the next timer run closes the link.
            return;
        }
        auto self = demux.lock();
        if (!self) {
            APPLOG(log_level::debug) << "request_ping: object gone";
            return;
        }
        self->on_request_ping_reply(reply);
    }
};

struct ProxyDemux::timer_handler {
    boost::weak_ptr<ProxyDemux> demux;
    void operator()(boost::system::error_code const& ec) const {
        // Cancelling the timer, or setting it anew, ends the old wait with an error. Returning
        // here without arming again stops that chain of waits.
        if (ec) {
            APPLOG(log_level::debug) << "timer: " << ec.message();
            return;
        }
        auto self = demux.lock();
        if (!self) {
            APPLOG(log_level::debug) << "timer: object gone";
            return;
        }
        self->on_ping_timer();
    }
};

// The answer to a failed "login", sent once the delay has passed.
struct ProxyDemux::login_failure {
    boost::weak_ptr<ProxyDemux> demux;
    comm::call_context context;
    json::value session_id;
    // The handler owns its own timer; if the last pointer went away earlier, the wait would be
    // cancelled.
    boost::shared_ptr<boost::asio::deadline_timer> timer;
    // The error code is ignored, so a cancelled wait still answers the call.
    void operator()(boost::system::error_code const&) const {
        // Needs nothing but the context, so it comes before the check whether the demultiplexer
        // still exists.
        context.error(comm::permission_denied("password mismatch"));
        auto self = demux.lock();
        if (!self) return;
        {
            // The caller may have tried again with the right proof during the delay; such a
            // session is left alone. The lock ends with this block because forget_pending takes
            // the mutex itself.
            lock_type lock(self->m_mutex);
            if (self->m_authenticated.count(session_id)) return;
        }
        auto p = self->get_protocol();
        APPLOG(log_level::warning) << (p ? p->log_name() : std::string())
                                   << "session failed to authenticate: " << session_id;
        self->send_logout(session_id);
        self->forget_pending(session_id);
    }
};

// ---- creation

ProxyDemux::ProxyDemux(boost::shared_ptr<ProxySessionManager> sessions, ProxyDemuxStatus* status,
                       boost::shared_ptr<DirectConnectParameters const> direct, RelayPeriods periods)
    : comm::state(log_level::info), m_session_manager(std::move(sessions)), m_salt(demux_random_text()),
      m_status(status), m_direct(std::move(direct)), m_periods(std::move(periods)) {}

boost::shared_ptr<ProxyDemux> ProxyDemux::create(boost::shared_ptr<ProxySessionManager> sessions,
                                                 ProxyDemuxStatus* status,
                                                 boost::shared_ptr<DirectConnectParameters const> direct,
                                                 RelayPeriods periods) {
    return boostx::managed_object_constructor::construct<ProxyDemux>(std::move(sessions), status,
                                                                     std::move(direct), std::move(periods));
}

// The form for a direct connection: with a null status no register call, ping timer or peer
// monitor is started, and process_call uses session id 0.
boost::shared_ptr<ProxyDemux> ProxyDemux::create(boost::shared_ptr<ProxySessionManager> sessions,
                                                 RelayPeriods periods) {
    return boostx::managed_object_constructor::construct<ProxyDemux>(
        std::move(sessions), nullptr, boost::shared_ptr<DirectConnectParameters const>(), std::move(periods));
}

ProxyDemux::~ProxyDemux() {
    APPLOG(log_level::debug) << "ProxyDemux: destructed";
}

boost::shared_ptr<ProxyDemux> ProxyDemux::shared_from_this() {
    return boost::static_pointer_cast<ProxyDemux>(comm::state::shared_from_this());
}

// Each connection gets its own ProxyDemux, while all made by one factory share its session
// manager.
boost::shared_ptr<comm::message_processor>
ProxyDemux::processor_factory::operator()(boost::shared_ptr<comm::connection> const&, int) const {
    return ProxyDemux::create(sessions, periods);
}

boost::shared_ptr<RemoteState> ProxyDemux::peer_factory::operator()() const {
    return PeerState::create(peer, parent);
}

boost::shared_ptr<PeerMonitor> ProxyDemux::get_peer_monitor() {
    // The monitor pointer has a mutex of its own, so a notification can fetch it without taking
    // m_mutex. The copy returned keeps the monitor alive while the caller uses it.
    boostx::leaf_mutex<peer_monitor_tag>::scoped_lock lock(m_peer_monitor_mutex);
    return m_peer_monitor;
}

std::size_t ProxyDemux::pending_sessions() {
    lock_type lock(m_mutex);
    // Counts the sessions waiting for a password; one that has logged in leaves this list but
    // stays in m_connected.
    return m_pending_order.size();
}

std::size_t ProxyDemux::authenticated_sessions() {
    lock_type lock(m_mutex);
    return m_authenticated.size();
}

// ---- the link

void ProxyDemux::connection_established() {
    auto p = get_protocol();
    if (!p) throw comm::connection_failure("protocol not available");
    auto c = p->connection_ptr();
    c->set_keep_alive(true);
    if (!c->using_compression()) c->start_compression();
    // A direct connection is ready at this point; the rest is for the relay link.
    if (!m_status) return;

    // The link's own parameters go out with the register call, and those of the reply are set on
    // the protocol in on_register_reply.
    json::object args = p->get_parameters().get<json::object>();
    args[json::string("idString")] = json::value(comm::local_id_string);
    {
        auto const db = Data::UserDB::get();
        // The transaction ends with this block, before the call is sent.
        dba::shared_transaction t(*db);
        Data::User::Config config(*db);
        if (config.getValue(keys::remote_enabled, json::value()).to_boolean())
            args[json::string("priority")] = config.getValue(keys::remote_update_date, json::value());
    }
    call_async("register", args, register_handler{shared_from_this()}, log_level::info);
}

void ProxyDemux::close_link() {
    if (auto p = get_protocol())
        if (auto c = p->get_connection()) c->write_shutdown();
}

// A failed registration closes the link, and a redirect is noted in the status record before
// closing. On success the order is parameters, status and port mapping, peer monitor, ping timer,
// and last the first ping request.
void ProxyDemux::on_register_reply(json::object const& reply) {
    long long const code = demux_member(reply, "code").get_safe<long long>(-1);
    if (code != 0) {
        APPLOG(log_level::error) << "ProxyDemux: register failed (" << code << ") " << demux_log_format()
                                 << demux_member(reply, "error");
        close_link();
        return;
    }
    json::object const data = demux_member(reply, "data").get_safe<json::object>(json::object());
    if (data.count(json::string("redirect"))) {
        // Before the link has a timer or a monitor: nothing else reads the record yet.
        m_status->state = 1;
        m_status->redirect = demux_member(data, "redirect");
        close_link();
        return;
    }
    auto p = get_protocol();
    if (!p) return;
    try {
        p->set_parameters(data);
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "ProxyDemux: register reply not usable: " << e.what();
        close_link();
        return;
    }
    std::uint32_t minutes;
    {
        // From here on the status record is used under m_mutex, since pings, timer runs and
        // replies can all reach it.
        lock_type lock(m_mutex);
        m_status->state = 3;
        m_status->connected = true;
        json::object const endpoint = demux_member(data, "endpoint").get_safe<json::object>(json::object());
        // The address the relay gives for this engine; handle_connect compares it with the address
        // of a caller.
        m_external_address = demux_member(endpoint, "address").get_safe<json::string>(json::string()).str();
        // A port mapping is an extra: if the address is invalid or the creation throws, the link
        // goes on and handle_connect offers no direct address.
        if (m_direct && m_direct->ssl_port != 0 && !m_external_address.empty()) {
            boost::system::error_code ec;
            auto const address = boost::asio::ip::make_address(m_external_address, ec);
            if (ec) {
                APPLOG(log_level::warning)
                    << "invalid external address: " << m_external_address << " (" << ec.message() << ")";
            } else {
                try {
                    m_port_mapping = comm::upnp_port_mapping::create(
                        address, static_cast<std::uint16_t>(m_direct->ssl_port));
                } catch (std::exception const& e) {
                    APPLOG(log_level::warning) << "ProxyDemux: no port mapping: " << e.what();
                }
            }
        }
        // Copied under the lock, because the value is used below after the lock is released.
        minutes = m_status->ping_minutes;
    }
    // The peer monitor of this link; until it exists the peer notifications of the relay are dropped.
    try {
        auto monitor = PeerMonitor::create(shared_from_this(), m_periods);
        {
            boostx::leaf_mutex<peer_monitor_tag>::scoped_lock lock(m_peer_monitor_mutex);
            // Stored before start(), so a peer notification that arrives once the monitor runs
            // already finds it.
            m_peer_monitor = monitor;
        }
        monitor->start();
    } catch (std::exception const& e) {
        // A link without a monitor still serves its sessions, so the failure is logged and the
        // registration goes on.
        APPLOG(log_level::error) << "PeerMonitor: exception: " << e.what();
    }
    Notifier::SetStatus("RemoteStatus", 2);
    {
        lock_type lock(m_mutex);
        // If the connection is already gone, no timer is made and no ping is requested.
        auto c = p->get_connection();
        if (!c) return;
        m_timer = std::make_shared<timer_box>();
        m_timer->timer = c->pool().make_shared<boost::asio::deadline_timer>();
    }
    arm_ping_timer(m_periods.minute * minutes);
    send_request_ping(minutes);
}

void ProxyDemux::send_request_ping(std::uint32_t minutes) {
    json::object args;
    args[json::string("interval")] = json::value(static_cast<long long>(minutes));
    try {
        call_async("request_ping", args, request_ping_handler{shared_from_this()}, log_level::info);
    } catch (comm::exception const& e) {
        // A request that could not be sent is left to the ping timer, which notices the silence of
        // the link.
        APPLOG(log_level::debug) << "ProxyDemux: request_ping not sent: " << e.what();
    }
}

void ProxyDemux::arm_ping_timer(RelayPeriods::duration after) {
    lock_type lock(m_mutex);
    // There is no timer before a successful registration, and then there is nothing to arm.
    if (!m_timer) return;
    // At least one millisecond, whatever period comes in. Setting the expiry cancels a wait still
    // pending, so one chain of waits runs at a time.
    m_timer->timer->expires_from_now(boost::posix_time::milliseconds(std::max<long long>(after.count(), 1)));
    m_timer->timer->async_wait(timer_handler{shared_from_this()});
}

// Watches the link in two stages. Silence beyond the limit first shortens the interval and asks
// for a new ping; if no good reply has cleared ping_failure by the next check, the link is closed.
void ProxyDemux::on_ping_timer() {
    auto p = get_protocol();
    if (!p) return;
    auto c = p->get_connection();
    if (!c) return;
    auto const idle = std::chrono::seconds(c->idle_seconds());
    bool close = false;
    std::optional<std::uint32_t> request;
    RelayPeriods::duration next{};
    {
        lock_type lock(m_mutex);
        // The time the link may be silent. With a minute of 60 s, an interval of 5 and a margin of
        // 30 s the limit is 330 s; a link idle for 100 s is looked at again after 230 s.
        auto const limit = m_periods.minute * m_status->ping_minutes + m_periods.ping_margin;
        // Tested before the idle time: other traffic since the soft failure does not help, as
        // within this class the flag is cleared by on_request_ping_reply alone.
        if (m_status->ping_failure) {
            APPLOG(log_level::warning) << "ProxyDemux: ping failure (hard)";
            close = true;
        } else if (idle >= limit) {
            APPLOG(log_level::warning) << "ProxyDemux: ping failure (soft)";
            // One minute less, but not below two: 7 becomes 6, and 2 stays 2.
            m_status->ping_minutes = std::max<std::uint32_t>(2, m_status->ping_minutes - 1);
            m_status->ping_failure = true;
            request = m_status->ping_minutes;
            // The reply to the new request has this long to arrive.
            next = m_periods.ping_check;
        } else {
            next = std::chrono::duration_cast<RelayPeriods::duration>(limit - idle);
        }
    }
    // Closing happens outside the lock, and the timer is not armed again.
    if (close) {
        close_link();
        return;
    }
    if (request) send_request_ping(*request);
    arm_ping_timer(next);
}

// A reply after a soft failure settles the shortened interval and ends the learning, so later
// pings no longer lengthen it. The reply to an ordinary request changes nothing.
void ProxyDemux::on_request_ping_reply(json::object const&) {
    lock_type lock(m_mutex);
    if (m_status->ping_failure) {
        APPLOG(log_level::info) << "ProxyDemux: maintaining ping at " << m_status->ping_minutes << " minutes";
        m_status->learning = false;
        m_status->ping_failure = false;
    }
}

void ProxyDemux::on_ping(json::value const& data) {
    std::uint32_t minutes;
    {
        lock_type lock(m_mutex);
        // A direct connection has no status record, so a ping there is logged and dropped.
        if (!m_status) {
            APPLOG(log_level::warning)
                << "ProxyDemux: unexpected ping (" << demux_log_format() << data << ")";
            return;
        }
        APPLOG(log_level::debug) << "ProxyDemux: ping received (" << demux_log_format() << data << ")";
        if (!m_status->learning) return;
        // A ping that arrived shows that the link lasts this long, so the next interval is tried
        // one minute longer: after a ping at 5 minutes, 6 are requested.
        ++m_status->ping_minutes;
        // At 19 the increment gives 20, which is kept and ends the learning. It is still requested
        // below; later pings return early.
        if (m_status->ping_minutes > 19) {
            m_status->ping_minutes = 20;
            m_status->learning = false;
            APPLOG(log_level::info) << "ProxyDemux: maintaining ping at " << m_status->ping_minutes
                                    << " minutes";
        }
        minutes = m_status->ping_minutes;
    }
    send_request_ping(minutes);
}

// Takes the sessions and the monitor out under the lock and shuts them down after it is released,
// so that they may call back into this object. Sessions opened by certificate are not in
// m_connected and come from the session manager, so they are not ended with the link.
void ProxyDemux::connection_shutdown() {
    APPLOG(log_level::trace) << "ProxyDemux::connection_shutdown()";
    std::map<json::value, connected_record> records;
    boost::shared_ptr<PeerMonitor> monitor;
    {
        lock_type lock(m_mutex);
        if (m_timer) {
            boost::system::error_code ec;
            m_timer->timer->cancel(ec);
        }
        records.swap(m_connected);
        m_pending_order.clear();
        // Here both mutexes are held, m_mutex first. Other code must not take m_mutex while it
        // holds the monitor's, or the two could block each other.
        boostx::leaf_mutex<peer_monitor_tag>::scoped_lock monitor_lock(m_peer_monitor_mutex);
        monitor = m_peer_monitor;
    }
    for (auto& [id, record] : records)
        if (record.state) record.state->connection_shutdown();
    if (monitor) monitor->connection_shutdown();
    APPLOG(log_level::trace) << "ProxyDemux::connection_shutdown() done";
}

// ---- notifications

void ProxyDemux::process_notification(json::string const& kind, json::value const& data) {
    std::string const& k = kind.str();
    // Pings are dealt with here and not handed to the base class, which sees all other kinds.
    if (k == "ping") {
        on_ping(data);
        return;
    }
    comm::state::process_notification(kind, data);
    if (k == "logout") {
        on_logout(data);
    } else if (k == "peer_message" || k == "peer_connect" || k == "peer_disconnect") {
        if (auto monitor = get_peer_monitor())
            monitor->notification(k, data);
        else
            APPLOG(log_level::debug) << "ProxyDemux: no peer monitor for " << k;
    }
}

void ProxyDemux::send_logout(json::value const& id) {
    notify("logout", id);
}

// The other side has ended a session: its id leaves the authenticated maps, the connected records
// and the waiting list in one locked step.
void ProxyDemux::on_logout(json::value const& id) {
    boost::shared_ptr<RemoteState> state;
    {
        lock_type lock(m_mutex);
        auto a = m_authenticated.find(id);
        if (a != m_authenticated.end()) {
            // The reverse map is searched before the entry is erased, since the entry's pointer is
            // the key.
            auto ids = m_authenticated_ids.find(boost::weak_ptr<comm::state>(a->second));
            if (ids != m_authenticated_ids.end()) {
                auto& v = ids->second;
                // One state can serve several session ids, so just this id is removed; the state's
                // entry goes when its list is empty.
                v.erase(std::remove(v.begin(), v.end(), id), v.end());
                if (v.empty()) m_authenticated_ids.erase(ids);
            }
            m_authenticated.erase(a);
        }
        state = take_connected(id);
    }
    // Set for a session from m_connected. A session opened by certificate yields null here, and
    // its state goes on.
    if (state) state->connection_shutdown();
}

void ProxyDemux::forget_pending(json::value const& id) {
    boost::shared_ptr<RemoteState> state;
    {
        lock_type lock(m_mutex);
        // Checked under the same lock as the removal, so a login cannot succeed between the two
        // and then lose its session.
        if (m_authenticated.count(id)) return;
        state = take_connected(id);
    }
    if (state) state->connection_shutdown();
}

// The caller must hold m_mutex. It gets the state back, or null for an unknown id, so that it can
// shut it down after releasing the lock.
boost::shared_ptr<RemoteState> ProxyDemux::take_connected(json::value const& id) {
    boost::shared_ptr<RemoteState> state;
    auto c = m_connected.find(id);
    if (c != m_connected.end()) {
        state = c->second.state;
        m_connected.erase(c);
    }
    drop_pending(id);
    return state;
}

void ProxyDemux::drop_pending(json::value const& id) {
    // Also called under m_mutex; an id that is not waiting changes nothing.
    m_pending_order.erase(std::remove(m_pending_order.begin(), m_pending_order.end(), id),
                          m_pending_order.end());
}

// Ends the sessions the session manager has given up. The lock is passed in to show that the
// caller holds m_mutex, and it stays held throughout, also during the logouts and the shutdown of
// the states.
void ProxyDemux::cleanup_sessions(lock_type& lock, std::set<boost::shared_ptr<RemoteState>> const& expired) {
    if (!lock.owns_lock() || lock.mutex() != &m_mutex)
        applog::assertion_failed("lock", "cleanup_sessions", "VLEngine/Logic/ProxyDemux", __LINE__);
    for (auto const& state : expired) {
        auto ids = m_authenticated_ids.find(boost::weak_ptr<comm::state>(state));
        if (ids != m_authenticated_ids.end()) {
            // Each session id of the state gets its own logout, as the other side knows ids and
            // not states.
            for (auto const& id : ids->second) {
                send_logout(id);
                m_authenticated.erase(id);
            }
            m_authenticated_ids.erase(ids);
        }
        state->connection_shutdown();
    }
}

// Sends one notification with a list of destinations instead of one for each child.
void ProxyDemux::notify_children(std::string const& kind, json::value const& data,
                                 std::set<boost::shared_ptr<comm::state>> const& children) {
    APPLOG(log_level::debug) << "notify_children: " << children.size();
    json::array dest;
    {
        lock_type lock(m_mutex);
        for (auto const& child : children) {
            auto ids = m_authenticated_ids.find(boost::weak_ptr<comm::state>(child));
            // The first id is enough to reach a state that has several. A child without a session
            // on this link is left out, which is why the log shows both numbers.
            if (ids != m_authenticated_ids.end() && !ids->second.empty()) dest.push_back(ids->second.front());
        }
    }
    APPLOG(log_level::debug) << "notify_children " << dest.size() << " / " << children.size() << " " << kind
                             << " " << demux_log_format() << data;
    json::object n;
    n[json::string("kind")] = json::value(kind);
    n[json::string("data")] = data;
    n[json::string("dest")] = json::value(std::move(dest));
    notify("notification", json::value(std::move(n)));
}

// ---- calls

comm::state::method_handler ProxyDemux::lookup_method(json::string const& method, json::object const&) {
    // These two are the demultiplexer's own methods; any other name gets an empty handler, since
    // it belongs to a session.
    if (method.str() == "connect")
        return [](comm::state& s, json::object const& a) {
            return json::value_puller(static_cast<ProxyDemux&>(s).handle_connect(a));
        };
    if (method.str() == "login")
        return [](comm::state& s, json::object const& a) {
            return json::value_puller(static_cast<ProxyDemux&>(s).handle_login(a));
        };
    return {};
}

// Finds the session of a call. "connect" is handled at once, an authenticated session gets the
// call passed on, and one that is not may do nothing but "login"; anything else ends it with a
// logout.
void ProxyDemux::process_call(json::string const& method, json::object const& args,
                              comm::call_context& context) {
    json::value const id = context.id();
    json::value session_id;
    try {
        if (m_status) {
            // On the relay link the call id is a pair with the session id first: [7, 12] is a call
            // of session 7.
            json::array const& pair = id.get<json::array>();
            if (pair.size() != 2) throw std::logic_error("invalid id");
            session_id = pair[0];
        } else {
            // A direct connection has one session, so a fixed id will do.
            session_id = json::value(0);
        }
    } catch (...) {
        comm::exception const e = demux_call_error(std::current_exception());
        APPLOG(log_level::warning) << name() << "call error[" << id << "]: " << e.what();
        context.error(e);
        return;
    }
    auto const p = get_protocol();
    std::string const prefix = p ? p->log_name() : std::string();

    if (method.str() == "connect") {
        json::object a = args;
        // Overwrites any "SessionId" in the arguments, so a caller cannot name a session other
        // than that of its call id.
        a[json::string("SessionId")] = session_id;
        APPLOG(log_level::info) << prefix << "received call[" << id << "]: connect " << demux_log_format()
                                << json::value(a);
        try {
            // On a direct connection the endpoint is taken from the connection itself and replaces
            // what the caller sent; on the relay link the one in the arguments is used.
            if (!m_status) {
                if (!p) throw comm::connection_failure("protocol not available");
                auto c = p->connection_ptr();
                auto const remote = c->remote_endpoint();
                json::object endpoint;
                endpoint[json::string("address")] = json::value(remote.address().to_string());
                endpoint[json::string("port")] = json::value(static_cast<long long>(remote.port()));
                if (auto cert = c->peer_certificate())
                    endpoint[json::string("certificate")] = json::value(comm::ssl::write_x509(cert));
                a[json::string("endpoint")] = json::value(std::move(endpoint));
            }
            json::value const reply = handle_connect(a);
            APPLOG(log_level::info) << prefix << "call reply[" << id << "]: " << demux_log_format()
                                    << demux_reply_for_log(reply);
            context.reply(reply);
        } catch (...) {
            comm::exception const e = demux_call_error(std::current_exception());
            APPLOG(log_level::warning) << prefix << "call error[" << id << "]: " << e.what();
            context.error(e);
        }
        return;
    }

    // Held from the search to the end of the cleanup, so the session cannot be logged out in
    // between.
    lock_type lock(m_mutex);
    auto found = m_authenticated.find(session_id);
    if (found == m_authenticated.end()) {
        // Released first, because check_login reads the user database and takes the mutex itself.
        lock.unlock();
        if (method.str() == "login") {
            json::object a = args;
            a[json::string("SessionId")] = session_id;
            APPLOG(log_level::info) << prefix << "received call[" << id << "]: login " << demux_log_format()
                                    << json::value(a);
            // Stays empty for a wrong proof and for an exception alike, so the caller sees the
            // same delayed answer in both cases.
            std::optional<json::value> reply;
            try {
                reply = check_login(a);
            } catch (...) {
                comm::exception const e = demux_call_error(std::current_exception());
                APPLOG(log_level::warning) << prefix << "call error[" << id << "]: " << e.what();
            }
            if (reply) {
                APPLOG(log_level::info)
                    << prefix << "call reply[" << id << "]: " << demux_log_format() << *reply;
                context.reply(*reply);
                return;
            }
            // The delay of a wrong proof runs on a timer, so the link goes on meanwhile.
            if (p)
                if (auto c = p->get_connection()) {
                    auto timer = c->pool().make_shared<boost::asio::deadline_timer>();
                    timer->expires_from_now(boost::posix_time::seconds(login_failure_seconds));
                    // The handler takes a copy of the context, and the call is answered from there
                    // after the delay.
                    timer->async_wait(login_failure{shared_from_this(), context, session_id, timer});
                    return;
                }
            // Without a connection there is nothing to run a timer on: the error is given at once,
            // and the session is ended below.
            context.error(comm::permission_denied("password mismatch"));
        }
        // Also reached by any call other than "login" on a session that is not authenticated; it
        // is met with a logout of the session, not with an error of the call.
        APPLOG(log_level::warning) << prefix << "session failed to authenticate: " << session_id;
        send_logout(session_id);
        forget_pending(session_id);
        return;
    }
    auto state = found->second.lock();
    // The weak pointer has run out, so the state is gone and the other side is told to drop the
    // session.
    if (!state) {
        lock.unlock();
        APPLOG(log_level::warning) << prefix << "session state expired: " << session_id;
        send_logout(session_id);
        return;
    }
    // Tells the manager that the session is in use and gets back the states that have expired,
    // which must be cleaned up while the lock is still held.
    auto expired = m_session_manager->touch(state);
    cleanup_sessions(lock, expired);
    lock.unlock();
    // Runs without the lock, so a long call does not hold up the other sessions; the local pointer
    // keeps the state alive meanwhile.
    state->process_call(method, args, context);
}

// Compares the caller's proof with one computed here and returns the reply, or nothing if they
// differ. The password itself does not travel: both sides hash it with the salt, then with the
// session's challenge, then with the caller's "Verifier".
std::optional<json::value> ProxyDemux::check_login(json::object const& args) {
    std::string const verifier = demux_member(args, "Verifier").get_safe<json::string>(json::string()).str();
    json::value password;
    {
        // The database is read and its transaction closed before m_mutex is taken.
        auto const db = Data::UserDB::get();
        dba::shared_transaction t(*db);
        password = Data::User::Config(*db).getValue(keys::remote_password, json::value());
    }
    json::value const session_id = demux_member(args, "SessionId");
    lock_type lock(m_mutex);
    auto record = m_connected.find(session_id);
    // No proof can succeed for an unknown session, without a stored password or without a
    // challenge.
    if (record == m_connected.end() || !password.is_type<json::string>() || record->second.challenge.empty())
        return std::nullopt;
    std::string const x = comm::ssl::sha1_to_hex(m_salt + password.get<json::string>().str());
    std::string const y = comm::ssl::sha1_to_hex(record->second.challenge + x);
    // The order of the texts in the three hashes is part of the protocol; the caller must build
    // the same chain, verifier + SHA1(challenge + SHA1(salt + password)), with each inner hash as
    // hex text.
    std::string const z = comm::ssl::sha1_to_hex(verifier + y);
    json::value const given = demux_member(args, "Password");
    if (!given.is_type<json::string>() || !demux_same_text(given.get<json::string>().str(), z))
        return std::nullopt;
    // A weak pointer is enough, since the record stays in m_connected and goes on owning the
    // state.
    boost::weak_ptr<RemoteState> const weak(record->second.state);
    m_authenticated[session_id] = weak;
    m_authenticated_ids[boost::weak_ptr<comm::state>(record->second.state)].push_back(session_id);
    // The session no longer counts towards the limit of waiting sessions, so a later "connect"
    // cannot push it out.
    drop_pending(session_id);
    json::object reply;
    // Hashes the caller's own verifier with the salted password, so the caller can check that this
    // side knows the password too.
    reply[json::string("Confirm")] = json::value(comm::ssl::sha1_to_hex(verifier + x));
    return json::value(std::move(reply));
}

// The entry by way of lookup_method: a refused proof is thrown at once, without the delay that
// process_call adds.
json::value ProxyDemux::handle_login(json::object const& args) {
    auto reply = check_login(args);
    if (!reply) throw comm::permission_denied("password mismatch");
    return *reply;
}

namespace {

// The certificate a relayed "connect" carries, when it decodes and (on the relay link) was issued by
// this network's authority.
comm::ssl::x509_ptr demux_caller_certificate(json::object const& endpoint, bool relayed,
                                             Data::User::Config& config) {
    // An absent, null or unreadable certificate gives an empty pointer, and handle_connect then
    // goes on with the password.
    auto it = endpoint.find(json::string("certificate"));
    if (it == endpoint.end() || it->second.is_null()) return {};
    comm::ssl::x509_ptr cert;
    try {
        cert = comm::ssl::read_x509(it->second.to_binary());
    } catch (std::exception const&) {
        return {};
    }
    // On a direct connection the certificate comes from the connection itself; on the relay link
    // it is mere data in the call, so its issuer is tested below.
    if (!cert || !relayed) return cert;
    comm::ssl::x509_ptr issuer;
    json::value const stored = config.getValue(keys::remote_issuer_certificate, json::value());
    if (!stored.is_null()) {
        try {
            issuer = comm::ssl::read_x509(stored.to_binary());
        } catch (std::exception const&) {
        }
    }
    // Without a readable issuer certificate in the configuration no relayed certificate is
    // accepted.
    if (!issuer || !comm::ssl::x509_issued_by(cert, issuer)) {
        APPLOG(log_level::warning) << "ProxyDemux: relayed certificate of '"
                                   << comm::ssl::x509_common_name(cert)
                                   << "' not issued by the engines' authority; ignored";
        return {};
    }
    return cert;
}

} // namespace

// Opens a session in two steps: under the lock it is registered, either as authenticated or as
// waiting for a password, and then the reply is put together from the state's version or the
// negotiated parameters.
json::value ProxyDemux::handle_connect(json::object const& args) {
    json::object const endpoint = demux_member(args, "endpoint").get_safe<json::object>(json::object());
    if (endpoint.empty()) throw std::logic_error("invalid endpoint");
    std::string const address_text = demux_member(endpoint, "address").get<json::string>().str();
    // Throws for a text that is no address, before any session is registered.
    auto const address = boost::asio::ip::make_address(address_text);
    // Used for the log line alone; the mask keeps the low 16 bits, so 65537 would show as 1.
    long long const port = demux_member(endpoint, "port").get<long long>() & 0xffff;

    auto const db = Data::UserDB::get();
    dba::shared_transaction t(*db);
    Data::User::Config config(*db);
    json::value const session_id = demux_member(args, "SessionId");

    connected_record record;
    json::value dropped_id;
    boost::shared_ptr<RemoteState> dropped;
    {
        // The test for a used id and the registration share one lock, so two calls with the same
        // id cannot both pass.
        lock_type lock(m_mutex);
        if (m_connected.count(session_id) || m_authenticated.count(session_id))
            throw std::logic_error("connection already open");
        APPLOG(log_level::info) << "creating session " << session_id << " for user at " << address.to_string()
                                << ":" << port;
        auto const cert = demux_caller_certificate(endpoint, m_status != nullptr, config);
        // The certificate's common name is looked up as an engine id; if it is unknown, the caller
        // is treated like one without a certificate.
        std::string const name = cert ? comm::ssl::x509_common_name(cert) : std::string();
        std::optional<Data::User::PeerId> peer;
        if (!name.empty()) {
            Data::User::PeersEngines engines(*db);
            unsigned const rows =
                dba::query(dba::select(engines.engineid, engines.peerid), engines.engineid == name);
            if (rows > 0) {
                engines.set_row(0);
                peer = engines.peerid.get();
            }
        }
        if (peer) {
            auto [session, expired] =
                m_session_manager->get_session(name, peer_factory{*peer, shared_from_this()});
            // Must run before the lock is released, and it does so before the new id is entered.
            cleanup_sessions(lock, expired);
            record.state = session;
            m_authenticated[session_id] = boost::weak_ptr<RemoteState>(session);
            // A list, because the manager may return a state that already serves other session
            // ids.
            m_authenticated_ids[boost::weak_ptr<comm::state>(session)].push_back(session_id);
        } else {
            // This setting governs password sessions; a known engine with a certificate is served
            // even when it is off.
            if (!config.getValue(keys::remote_enabled, json::value()).to_boolean())
                throw comm::handle_error("engine not found");
            record.state = RemoteUI::create(shared_from_this());
            // A non-empty challenge marks a session that needs a password; the rest of the method
            // goes by it.
            record.challenge = demux_random_text();
            m_connected[session_id] = record;
            m_pending_order.push_back(session_id);
            // Tested after the new id was added: with a limit of 3, the fourth waiting session
            // pushes out the first. This bounds the states held for callers that do not log in.
            if (m_pending_order.size() > max_pending_sessions) {
                dropped_id = m_pending_order.front();
                dropped = take_connected(dropped_id);
            }
        }
    }
    // The logout and the shutdown of the dropped session wait until the lock is released.
    if (dropped) {
        APPLOG(log_level::warning) << "ProxyDemux: too many sessions waiting for their login; ending "
                                   << dropped_id;
        send_logout(dropped_id);
        dropped->connection_shutdown();
    }

    json::object reply;
    try {
        if (m_status) {
            reply = record.state->version(args).get_safe<json::object>(json::object());
            // The external address and the port mapping are written by on_register_reply under the
            // same mutex.
            lock_type lock(m_mutex);
            if (m_direct && !m_external_address.empty()) {
                // A caller with the same external address is taken to be on the same network and
                // gets the finder's key and port; others get the mapped address and port.
                if (m_external_address == address_text) {
                    if (m_direct->finder_port != 0 && !m_direct->finder_key.empty()) {
                        json::object hint;
                        hint[json::string("key")] = json::value(m_direct->finder_key);
                        hint[json::string("port")] =
                            json::value(static_cast<long long>(m_direct->finder_port));
                        reply[json::string("EngineFinder")] = json::value(std::move(hint));
                    }
                } else if (m_port_mapping) {
                    // A port of 0 means that there is no mapping to offer, and the reply then has
                    // no "EngineDirect".
                    if (auto const external = m_port_mapping->get_external_port()) {
                        json::object hint;
                        hint[json::string("address")] = json::value(m_external_address);
                        hint[json::string("port")] = json::value(static_cast<long long>(external));
                        reply[json::string("EngineDirect")] = json::value(std::move(hint));
                    }
                }
            }
        } else {
            // On a direct connection the caller is already connected, so parameters are negotiated
            // and no hints are needed.
            reply = negotiate_parameters(args).get_safe<json::object>(json::object());
            reply[json::string("SessionId")] = json::value(false);
        }
    } catch (...) {
        // A session whose parameters could not be agreed is not kept.
        if (!record.challenge.empty()) forget_pending(session_id);
        throw;
    }
    // Gives the caller what it needs for the proof that check_login computes; a session opened by
    // certificate gets none of it.
    if (!record.challenge.empty()) {
        reply[json::string("PasswordProtocol")] = json::value(2);
        reply[json::string("PasswordSalt")] = json::value(m_salt);
        reply[json::string("PasswordChallenge")] = json::value(record.challenge);
    }
    return json::value(std::move(reply));
}

} // namespace Logic
