/*
 * Keeps one logical connection to a remote engine over up to two paths: a relay path through the
 * proxy server and a direct path to the engine itself. Calls made through a handle use the direct
 * path when it is connected, else the relay. The relay path comes up first, and its connect reply
 * tells how to reach the engine directly. Paths report status changes through handlers posted to
 * the pool, where on_proxy_status and on_local_status act on them. m_mutex guards the path
 * references, the queued calls and the idle clock; a timer closes idle paths.
 */
#include "Logic/PeerConnection.hpp"

#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/id_string.hpp"
#include "comm/protocol.hpp"
#include "comm/ssl.hpp"
#include "comm/udp_finder.hpp"

#include <boost/asio/deadline_timer.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <stdexcept>

namespace Logic {

using applog::log_level;

namespace {

json::value peer_member(json::object const& o, char const* key) {
    return o[json::string(key)];
}

json::object peer_object_member(json::object const& o, char const* key) {
    return peer_member(o, key).get_safe<json::object>(json::object());
}

std::string peer_text_member(json::object const& o, char const* key) {
    return peer_member(o, key).get_safe<json::string>(json::string()).str();
}

long long peer_integer_member(json::object const& o, char const* key) {
    return peer_member(o, key).get_safe<long long>(0);
}

json::object peer_shutdown_reply() {
    json::object reply;
    reply[json::string("code")] = json::value(static_cast<long long>(comm::exception::CONNECTION_FAILURE));
    reply[json::string("error")] = json::value(json::string("connection shutdown"));
    return reply;
}

} // namespace

// ---- the pieces

struct PeerConnection::timer_type : boost::asio::deadline_timer {
    using boost::asio::deadline_timer::deadline_timer;
};

// The relay session id, shared by every relay path of one connection; written by the path that is
// accepted (on its connection's thread) and read by the next one.
struct PeerConnection::session_id_holder {
    mutable std::mutex mutex;
    json::value value;
    json::value get() const {
        std::lock_guard<std::mutex> g(mutex);
        return value;
    }
    void set(json::value v) {
        std::lock_guard<std::mutex> g(mutex);
        value = std::move(v);
    }
};

// One path: an RPC session on a TLS connection of its own, owned by that connection. It offers no
// methods; its status callback owns the peer connection.
class PeerConnection::remote_state : public comm::state {
  public:
    using connect_function = boost::function<void(boost::shared_ptr<remote_state> const&)>;
    struct connect_handler;

    remote_state(std::string engine_id, boost::shared_ptr<session_id_holder> session, connect_function fn,
                 bool direct)
        : comm::state(log_level::info), m_engine_id(std::move(engine_id)), m_session_id(std::move(session)),
          m_connect_fn(std::move(fn)), m_direct(direct) {
        assert(m_session_id);
    }

    int status() const noexcept { return m_status.load(); }
    void set_status(int s) noexcept { m_status.store(s); }
    bool direct() const noexcept { return m_direct; }
    json::object data() const { return m_data.get_safe<json::object>(json::object()); }
    bool same_session() const noexcept { return m_same_session; }

    void connection_established() override;
    void connection_shutdown() override;
    method_handler lookup_method(json::string const&, json::object const&) override { return {}; }

    void on_connect_reply(json::object const& reply);
    // Ends the connection after its queued writes; connection_shutdown follows.
    void shut_down() {
        if (auto p = get_protocol()) p->close();
    }
    bool certificate_names_engine();

    // Set by the peer connection, under its mutex, once it has acted on this path's outcome (connected
    // or failed): the moment a waiter may look at the references again.
    bool settled = false;

  private:
    boost::shared_ptr<remote_state> self() {
        return boost::static_pointer_cast<remote_state>(shared_from_this());
    }

    // Goes from connecting to connected or failed, from connected to closed, and from failed to
    // redirected. Atomic because the connection's threads write it without the peer connection's
    // mutex while callers read it.
    std::atomic<int> m_status{connecting};
    bool m_same_session = false;
    json::value m_data;
    std::string const m_engine_id;
    boost::shared_ptr<session_id_holder> const m_session_id;
    connect_function const m_connect_fn;
    // A direct path runs the certificate test before it counts as connected.
    bool const m_direct;
};

// Holds the path weakly: the reply handler of a pending call must not keep alive a path whose
// connection has gone.
struct PeerConnection::remote_state::connect_handler {
    boost::weak_ptr<remote_state> state;
    void operator()(json::object const& reply) const {
        auto s = state.lock();
        if (!s) {
            APPLOG(log_level::debug) << "PeerConnection: object gone";
            return;
        }
        s->on_connect_reply(reply);
    }
};

// Works in two steps. Called with the path on the connection's thread, it posts a copy of itself
// that carries the path; that copy, called without arguments, runs on_proxy_status on the pool.
// Posting matters because on_proxy_status locks m_mutex, and paths are started with that mutex
// held. The handler stored in the path has an empty state, since a path owning itself would not be
// freed.
struct PeerConnection::proxy_connect_handler {
    boost::shared_ptr<PeerConnection> connection;
    boost::shared_ptr<remote_state> state;
    void operator()(boost::shared_ptr<remote_state> const& s) const {
        auto c = connection;
        c->m_pool.post(proxy_connect_handler{c, s});
    }
    void operator()() const { connection->on_proxy_status(state); }
};

struct PeerConnection::local_connect_handler {
    boost::shared_ptr<PeerConnection> connection;
    boost::shared_ptr<remote_state> state;
    void operator()(boost::shared_ptr<remote_state> const& s) const {
        auto c = connection;
        c->m_pool.post(local_connect_handler{c, s});
    }
    void operator()() const { connection->on_local_status(state); }
};

struct PeerConnection::finder_handler {
    boost::shared_ptr<PeerConnection> connection;
    void operator()(boost::optional<boost::asio::ip::udp::endpoint> const& found) const {
        if (!found)
            connection->on_found(false, std::string(), 0);
        else
            connection->on_found(true, found->address().to_string(), found->port());
    }
};

// Weak, because the connection owns the timer that waits with this handler. Cancelling or
// re-arming the timer ends the earlier wait with an error, which returns here without action.
struct PeerConnection::timer_handler {
    boost::weak_ptr<PeerConnection> connection;
    void operator()(boost::system::error_code const& ec) const {
        if (ec) {
            APPLOG(log_level::debug) << "PeerConnection: timer error: " << ec.message();
            return;
        }
        auto c = connection.lock();
        if (!c) {
            APPLOG(log_level::debug) << "PeerConnection: object gone";
            return;
        }
        c->on_timer();
    }
};

// The deleter of the hold token: its release starts the idle count.
struct PeerConnection::hold_handler {
    // Weak, so a token that outlives the connection only frees its char. on_hold_released() locks
    // m_mutex, so the last token must not be released while that mutex is held.
    boost::weak_ptr<PeerConnection> connection;
    void operator()(void const* token) const {
        delete static_cast<char const*>(token);
        if (auto c = connection.lock()) c->on_hold_released();
    }
};

// ---- a path's own steps (on its connection's threads)

void PeerConnection::remote_state::connection_established() {
    auto p = get_protocol();
    if (!p) return;
    auto c = p->get_connection();
    if (!c) return;
    if (!c->using_compression()) c->start_compression();
    // Starts from the protocol's own parameters and adds the ids. A relay path sends the session
    // id granted last, so that the same session can be granted again; a direct path sends an empty
    // one.
    json::object args = p->get_parameters().get_safe<json::object>(json::object());
    args[json::string("idString")] = json::value(json::string(comm::local_id_string));
    args[json::string("EngineId")] = json::value(json::string(m_engine_id));
    args[json::string("SessionId")] = m_direct ? json::value() : m_session_id->get();
    call_async("connect", args, connect_handler{self()}, log_level::info);
    APPLOG(log_level::debug) << "PeerConnection: connect call issued";
}

// Checks the reply in a fixed order: error code (a missing one counts as -1), data object,
// redirect, password, session id. The redirect comes before the session id, because a redirecting
// reply is not required to grant one. On these refusals the status stays connecting;
// connection_shutdown() then turns it into failed and reports it.
void PeerConnection::remote_state::on_connect_reply(json::object const& reply) {
    long long const code = peer_member(reply, "code").get_safe<long long>(-1);
    if (code != 0) {
        APPLOG(log_level::warning) << "PeerConnection: connect call failed (" << code << ") "
                                   << peer_text_member(reply, "error");
        shut_down();
        return;
    }
    json::value const data_value = peer_member(reply, "data");
    if (!data_value.is_type<json::object>()) {
        APPLOG(log_level::warning) << "PeerConnection: connect failed (data is not an object)";
        shut_down();
        return;
    }
    json::object const data = data_value.get<json::object>();
    if (peer_member(data, "redirect").is_type<json::object>()) {
        APPLOG(log_level::info) << "PeerConnection: redirect to " << peer_member(data, "redirect");
        m_data = data_value;
        shut_down();
        return;
    }
    if (peer_integer_member(data, "PasswordProtocol") != 0) {
        APPLOG(log_level::warning) << "PeerConnection: connect failed (password required)";
        shut_down();
        return;
    }
    json::value const granted = peer_member(data, "SessionId");
    if (granted.is_null()) {
        APPLOG(log_level::warning) << "PeerConnection: connect call failed (no SessionId)";
        shut_down();
        return;
    }
    auto p = get_protocol();
    if (!p) return;
    try {
        p->set_parameters(data);
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << "PeerConnection: connect reply not usable: " << e.what();
        shut_down();
        return;
    }
    if (!m_direct) {
        // Compared before set() overwrites the holder: with "A" in the holder, a granted "A" means
        // the old session goes on, a granted "B" a new one.
        m_same_session = granted == m_session_id->get();
        m_session_id->set(granted);
    }
    APPLOG(log_level::info) << "PeerConnection: connected";
    m_data = data_value;
    if (m_direct) {
        if (!certificate_names_engine()) {
            shut_down();
            APPLOG(log_level::warning) << "local connection failed (invalid certificate)";
            // connection_shutdown() leaves failed as it is and still reports the path, so
            // m_connect_fn is not called here.
            m_status.store(failed);
            return;
        }
        APPLOG(log_level::info) << "local connection succeeded";
    }
    m_status.store(connected);
    m_connect_fn(self());
}

// Ties a direct path to the wanted engine: the certificate's common name or one of its alternative
// names has to equal the engine id exactly. A missing peer certificate counts as no match. The
// names are logged only when nothing matched.
bool PeerConnection::remote_state::certificate_names_engine() {
    auto p = get_protocol();
    auto c = p ? p->get_connection() : boost::shared_ptr<comm::connection>();
    auto cert = c ? c->peer_certificate() : boost::shared_ptr<X509>();
    if (!cert) {
        APPLOG(log_level::info) << "cert common name: ";
        return false;
    }
    std::string const common = comm::ssl::x509_common_name(cert);
    auto const alt = comm::ssl::x509_alt_names(cert);
    if (common == m_engine_id) return true;
    for (auto const& name : alt)
        if (name == m_engine_id) return true;
    APPLOG(log_level::info) << "cert common name: " << common;
    for (auto const& name : alt)
        APPLOG(log_level::info) << "cert alt name: " << name;
    return false;
}

void PeerConnection::remote_state::connection_shutdown() {
    // An end while connected means closed, an end while connecting means failed. get_connection()
    // opens a new path after the first, but gives up when the path it waits for fails. Other
    // values stay, and the report is sent in each case.
    int s = m_status.load();
    if (s == connected)
        m_status.store(closed);
    else if (s == connecting)
        m_status.store(failed);
    m_connect_fn(self());
}

// ---- the connection

PeerConnection::periods PeerConnection::periods::from_environment() {
    periods p;
    RelayPeriods const relay = RelayPeriods::from_environment();
    // The idle limits count minutes of the (possibly shortened) relay clock.
    p.idle_limit = relay.minute * 3;
    // With a minute of 60 seconds, an unused connection ends after 180 seconds and a quiet relay
    // path beside a direct one after more than 60.
    p.redundant_idle = relay.minute;
    return p;
}

boost::shared_ptr<PeerConnection> PeerConnection::create(comm::service_pool const& pool, std::string engine_id,
                                                         std::string proxy_host, std::string proxy_port,
                                                         boost::shared_ptr<PeerSSLContext> proxy_context,
                                                         boost::shared_ptr<PeerSSLContext> local_context,
                                                         periods p) {
    return boost::shared_ptr<PeerConnection>(
        new PeerConnection(pool, std::move(engine_id), std::move(proxy_host), std::move(proxy_port),
                           std::move(proxy_context), std::move(local_context), std::move(p)),
        deleter());
}

// The defaults are copied from host and port before these are moved into the current values, and
// m_last_use reads m_periods; the members have to stay declared in an order that allows this.
// on_proxy_status goes back to the defaults after a failure.
PeerConnection::PeerConnection(comm::service_pool const& pool, std::string engine_id, std::string proxy_host,
                               std::string proxy_port, boost::shared_ptr<PeerSSLContext> proxy_context,
                               boost::shared_ptr<PeerSSLContext> local_context, periods p)
    : m_pool(pool), m_engine_id(std::move(engine_id)), m_default_proxy_host(proxy_host),
      m_default_proxy_port(proxy_port), m_proxy_context(std::move(proxy_context)),
      m_local_context(std::move(local_context)), m_periods(std::move(p)), m_proxy_host(std::move(proxy_host)),
      m_proxy_port(std::move(proxy_port)), m_proxy_session_id(boost::make_shared<session_id_holder>()),
      m_last_use(m_periods.now()) {}

PeerConnection::~PeerConnection() {
    APPLOG(log_level::debug) << "PeerConnection: destructed";
}

// The helpers that open paths, record transports or arm the timer call this first, so a call
// without m_mutex held, or with a lock on another mutex, throws std::logic_error instead of
// racing.
void PeerConnection::check_lock(lock_type const& lock, std::mutex const& m) {
    if (!lock.owns_lock() || lock.mutex() != &m) throw std::logic_error("PeerConnection: lock not held");
}

boost::shared_ptr<PeerConnection::remote_state> PeerConnection::live_local(lock_type&) const {
    auto s = m_local_state.lock();
    return s && s->status() == connected ? s : boost::shared_ptr<remote_state>();
}

boost::shared_ptr<PeerConnection::remote_state> PeerConnection::live_proxy(lock_type&) const {
    auto s = m_proxy_state.lock();
    return s && s->status() == connected ? s : boost::shared_ptr<remote_state>();
}

// Does not wait for a path to connect. It opens a relay path when there is neither a connected
// direct path nor a relay path object, whatever the status of that object. The handle carries no
// hold token, so it does not keep the idle timer from closing the paths.
PeerConnectionHandle PeerConnection::get_handle() {
    lock_type lock(m_mutex);
    m_last_use = m_periods.now();
    if (m_stopped) return PeerConnectionHandle(shared_from_this(), {});
    if (!live_local(lock) && !m_proxy_state.lock()) m_proxy_state = new_proxy_connection(lock);
    return PeerConnectionHandle(shared_from_this(), {});
}

// Waits for a usable path and returns a handle with a hold token, or an empty handle when stopped,
// timed out or failed. A connected direct path is enough at once. new_proxy_connection() may throw
// comm::connection_failure, which goes on to the caller.
PeerConnectionHandle PeerConnection::get_connection() {
    lock_type lock(m_mutex);
    ++m_waiters;
    // Declared after the lock, so it is destroyed first and the count goes down with m_mutex still
    // held, on every way out.
    struct waiter_count {
        int& n;
        ~waiter_count() { --n; }
    } counted{m_waiters};
    if (!live_local(lock)) {
        bool ready = false;
        // A relay path that had already ended before this call is not waited on: the call opens a new
        // one. A path that fails while this call waits for it ends the call, whether or not its
        // connection has gone meanwhile.
        auto stale = m_proxy_state.lock();
        if (stale && (stale->status() == connecting || stale->status() == connected)) stale.reset();
        boost::shared_ptr<remote_state> path;
        for (int attempt = 0; attempt < m_periods.attempts && !ready; ++attempt) {
            if (m_stopped) {
                APPLOG(log_level::info) << "PeerConnection: get_connection failed";
                return {};
            }
            auto current = m_proxy_state.lock();
            // Follows a replacement: after a redirect m_proxy_state names the new path, and the
            // next turn waits for that one. The strong reference keeps the awaited path's status
            // readable after its connection has gone.
            if (current && current != stale) path = current;
            if (!path) {
                path = new_proxy_connection(lock);
                m_proxy_state = path;
            }
            switch (path->status()) {
            case connecting:
                APPLOG(log_level::info) << "PeerConnection: waiting for connection";
                // Waiting gives up the mutex, so on_proxy_status can act. The test looks at
                // settled and not at the status, which changes earlier, before a redirect has put
                // its new path in place. One turn is at most one wait: 3 attempts without any
                // wake-up last three waits.
                m_condition.wait_for(lock, m_periods.wait_of ? m_periods.wait_of(attempt) : m_periods.wait,
                                     [&] { return m_stopped || path->settled || m_proxy_state.lock() != path; });
                break;
            case connected:
                ready = true;
                break;
            case closed:
                path = new_proxy_connection(lock);
                m_proxy_state = path;
                break;
            default:
                APPLOG(log_level::info) << "PeerConnection: get_connection failed";
                return {};
            }
        }
        // The path may have connected during the last wait, when no turn was left to notice it.
        if (!ready && !live_proxy(lock)) {
            APPLOG(log_level::info) << "PeerConnection: get_connection timeout";
            return {};
        }
    }
    // Current holders share one token; a new one is made only when the last has been released.
    // While it exists, on_timer() does not apply the idle limit.
    auto hold = m_hold.lock();
    if (!hold) {
        hold = boost::shared_ptr<void const>(new char(0), hold_handler{weak_from_this()});
        m_hold = hold;
    }
    return PeerConnectionHandle(shared_from_this(), hold);
}

// Sends at once over a connected path, the direct one first; otherwise it queues the call and
// makes sure a relay path is on its way. After stop() the handler is answered inside this call.
// The mutex is released before call_async() and before the handler runs, as a handler may come
// back into this object.
void PeerConnection::json_call(std::string const& method, json::object const& args,
                               comm::state::reply_handler handler) {
    lock_type lock(m_mutex);
    m_last_use = m_periods.now();
    if (auto local = live_local(lock)) {
        lock.unlock();
        APPLOG(log_level::debug) << "PeerConnection: using local connection";
        local->call_async(method, args, std::move(handler), log_level::info);
        return;
    }
    if (auto proxy = live_proxy(lock)) {
        lock.unlock();
        proxy->call_async(method, args, std::move(handler), log_level::info);
        return;
    }
    if (m_stopped) {
        lock.unlock();
        handler(peer_shutdown_reply());
        return;
    }
    auto path = m_proxy_state.lock();
    if (path && path->status() != connecting) path.reset();
    // Opening comes before queueing: if it throws, the caller gets the exception and no entry
    // stays behind. on_proxy_status needs m_mutex to take the queue, so it finds the entry added
    // below.
    if (!path) m_proxy_state = new_proxy_connection(lock);
    m_queued_calls.push_back({method, args, std::move(handler)});
}

// Neither opens a path nor moves m_last_use; callers with a handle from get_connection() are
// covered by its hold token. Without a connected direct path the relay path is used, whatever its
// status.
json::value PeerConnection::json_call(std::string const& method, json::object const& args) {
    boost::shared_ptr<remote_state> path;
    bool local = false;
    {
        lock_type lock(m_mutex);
        path = live_local(lock);
        local = static_cast<bool>(path);
        if (!path) path = m_proxy_state.lock();
    }
    if (!path) throw comm::connection_failure("no connection to " + m_engine_id);
    if (local) APPLOG(log_level::debug) << "PeerConnection: using local connection";
    return path->call_sync(method, args, boost::posix_time::seconds(m_periods.call_timeout.count()),
                           log_level::info);
}

long long PeerConnection::seconds_to_expiry() {
    lock_type lock(m_mutex);
    auto const elapsed = std::chrono::duration_cast<std::chrono::seconds>(m_periods.now() - m_last_use);
    if (elapsed >= m_periods.expiry) return 0;
    return (m_periods.expiry - elapsed).count();
}

bool PeerConnection::in_use() {
    lock_type lock(m_mutex);
    return m_waiters > 0 || !m_hold.expired();
}

// Sets m_stopped before the transports are ended, so that a path ending now is not replaced: from
// then on new_proxy_connection() throws and new_local_connection() returns empty. Waiters in
// get_connection() wake and leave with an empty handle.
void PeerConnection::stop() {
    boost::shared_ptr<void const> finder;
    std::vector<boost::weak_ptr<comm::connection>> transports;
    {
        lock_type lock(m_mutex);
        finder.swap(m_finder);
        if (m_timer) {
            boost::system::error_code ec;
            m_timer->cancel(ec);
        }
        m_stopped = true;
        m_condition.notify_all();
        transports.swap(m_transports);
    }
    finder.reset();
    // Every path's connection is stopped, also one that has not connected yet or that a newer path
    // replaced: its pending resolve or connect holds the connection, the connection the path, the path
    // this object, and this object the pool's I/O service through its contexts. Left pending, that
    // circle would never be freed.
    for (auto const& weak : transports) {
        auto c = weak.lock();
        if (!c) continue;
        try {
            c->stop();
        } catch (std::exception const& e) {
            APPLOG(log_level::warning) << "PeerConnection::stop() exception: " << e.what();
        }
    }
}

std::string PeerConnection::path_in_use() {
    lock_type lock(m_mutex);
    if (live_local(lock)) return "local";
    if (live_proxy(lock)) return "proxy";
    return "none";
}

std::pair<std::string, std::string> PeerConnection::proxy_endpoint() {
    lock_type lock(m_mutex);
    return {m_proxy_host, m_proxy_port};
}

json::value PeerConnection::proxy_session_id() {
    return m_proxy_session_id->get();
}

// ---- opening paths (under the mutex)

boost::shared_ptr<PeerConnection::remote_state> PeerConnection::new_proxy_connection(lock_type& lock) {
    check_lock(lock, m_mutex);
    // A stopped connection opens no path: stop could not end it any more.
    if (m_stopped) throw comm::connection_failure("peer connection stopped");
    APPLOG(log_level::info) << "connecting to proxy server " << m_proxy_host << ":" << m_proxy_port;
    comm::ssl_context_ptr ctx = m_proxy_context ? m_proxy_context->context : comm::ssl_context_ptr();
    if (!ctx) throw comm::connection_failure("no relay context");
    auto conn = comm::ssl_connection::create(m_pool, ctx);
    auto state = boost::make_shared<remote_state>(m_engine_id, m_proxy_session_id,
                                                  proxy_connect_handler{shared_from_this(), {}}, false);
    keep_transport(lock, conn);
    conn->start(comm::protocol::AMF3, state,
                comm::resolver_query{m_proxy_host, m_proxy_port, comm::resolver_flags::address_configured});
    arm_timer(lock, m_periods.idle_limit / 2);
    return state;
}

boost::shared_ptr<PeerConnection::remote_state>
PeerConnection::new_local_connection(lock_type& lock, std::string const& address, unsigned port) {
    check_lock(lock, m_mutex);
    // Returns empty where the relay version throws: a direct path is an extra, and calls go on
    // over the relay without it.
    if (m_stopped) return {};
    if (!m_local_context || !m_local_context->context) return {};
    APPLOG(log_level::info) << "connecting to engine " << address << ":" << port;
    comm::ssl_context_ptr ctx = m_local_context->context;
    auto conn = comm::ssl_connection::create(m_pool, ctx);
    auto state = boost::make_shared<remote_state>(m_engine_id, boost::make_shared<session_id_holder>(),
                                                  local_connect_handler{shared_from_this(), {}}, true);
    keep_transport(lock, conn);
    conn->start(comm::protocol::AMF3, state, comm::resolver_query{address, std::to_string(port)});
    return state;
}

void PeerConnection::keep_transport(lock_type& lock, boost::shared_ptr<comm::connection> const& c) {
    check_lock(lock, m_mutex);
    // Entries of connections already gone are dropped here, so the list does not grow with each
    // reconnect. The references are weak: the list serves stop() and owns nothing.
    m_transports.erase(std::remove_if(m_transports.begin(), m_transports.end(),
                                      [](boost::weak_ptr<comm::connection> const& w) { return w.expired(); }),
                       m_transports.end());
    m_transports.push_back(c);
}

void PeerConnection::find_local_engine(lock_type& lock, std::string const& key, long long port) {
    check_lock(lock, m_mutex);
    APPLOG(log_level::info) << "looking for local engine on udp port " << port;
    try {
        m_finder = comm::udp_finder::start_client(m_pool, static_cast<unsigned>(port), key,
                                                  finder_handler{shared_from_this()});
    } catch (std::exception const& e) {
        m_finder.reset();
        APPLOG(log_level::warning) << "PeerConnection: local engine not found (" << e.what() << ")";
    }
}

void PeerConnection::arm_timer(lock_type& lock, duration after) {
    check_lock(lock, m_mutex);
    if (!m_timer) m_timer = m_pool.make_shared<timer_type>();
    // Setting a new time cancels a wait still pending, so one wait is active at a time. At least 1
    // millisecond is used, also for a zero or negative period.
    m_timer->expires_from_now(boost::posix_time::milliseconds(std::max<long long>(after.count(), 1)));
    m_timer->async_wait(timer_handler{weak_from_this()});
}

// ---- outcomes (on the pool)

void PeerConnection::on_proxy_status(boost::shared_ptr<remote_state> const& s) {
    // Both lists are filled under the mutex and answered after it is released, because a handler
    // may call json_call() again, which locks it.
    std::list<queued_call_struct> cancelled;
    std::list<std::pair<comm::state::reply_handler, std::string>> refused;
    {
        lock_type lock(m_mutex);
        json::object const data = s->data();
        int const status = s->status();
        if (status == failed) {
            // Back to the configured relay, so that the next path does not try a redirect target
            // that has just failed. A usable redirect replaces both values further down.
            m_proxy_host = m_default_proxy_host;
            m_proxy_port = m_default_proxy_port;
            s->settled = true;
            m_condition.notify_all();
            json::object const redirect = peer_object_member(data, "redirect");
            std::string const host = peer_text_member(redirect, "host");
            long long const port = peer_integer_member(redirect, "port");
            // Neither host nor port is a plain failure. One without the other, such as a host with
            // port 0, or a port above 65535, is logged and then treated like a plain failure.
            if (host.empty() && port <= 0) {
                // no redirect
            } else if (host.empty() || port <= 0 || port > 65535) {
                APPLOG(log_level::warning) << "PeerConnection: redirect not usable: " << peer_member(data, "redirect");
            } else {
                s->set_status(redirected);
                m_proxy_host = host;
                m_proxy_port = std::to_string(port);
                // When the new path opens, the return leaves the queued calls waiting for it.
                // After stop() new_proxy_connection() throws instead, and the queued calls are
                // cancelled below.
                try {
                    m_proxy_state = new_proxy_connection(lock);
                    return;
                } catch (std::exception const& e) {
                    APPLOG(log_level::warning) << "PeerConnection: redirect not followed: " << e.what();
                }
            }
            if (!m_queued_calls.empty()) {
                APPLOG(log_level::info) << "PeerConnection: cancel queued calls";
                cancelled.swap(m_queued_calls);
            }
        } else if (status == connected) {
            s->settled = true;
            m_condition.notify_all();
            if (!m_queued_calls.empty()) {
                APPLOG(log_level::info) << "PeerConnection: issue queued calls";
                std::list<queued_call_struct> queue;
                queue.swap(m_queued_calls);
                for (auto& q : queue) {
                    try {
                        // The handler is not moved into the call: if call_async() throws, it is
                        // still here to be answered with the shutdown reply.
                        s->call_async(q.method, q.args, q.handler, log_level::info);
                    } catch (std::exception const& e) {
                        refused.emplace_back(std::move(q.handler), e.what());
                    }
                }
            }
            // In a continued session the finder and direct settings kept from before are used, not
            // those of this reply. The finder goes first; the direct address counts only when the
            // finder's port or key is unusable.
            json::object const finder = s->same_session() ? m_engine_finder : peer_object_member(data, "EngineFinder");
            json::object const direct = s->same_session() ? m_engine_direct : peer_object_member(data, "EngineDirect");
            APPLOG(log_level::debug) << "finder: " << json::value(finder);
            APPLOG(log_level::debug) << "direct: " << json::value(direct);
            long long const finder_port = peer_integer_member(finder, "port");
            std::string const finder_key = peer_text_member(finder, "key");
            long long const direct_port = peer_integer_member(direct, "port");
            std::string const direct_address = peer_text_member(direct, "address");
            if (finder_port > 0 && finder_port <= 65535 && !finder_key.empty()) {
                m_engine_finder = finder;
                find_local_engine(lock, finder_key, finder_port);
            } else if (direct_port > 0 && direct_port <= 65535 && !direct_address.empty()) {
                m_engine_direct = direct;
                try {
                    m_local_state = new_local_connection(lock, direct_address, static_cast<unsigned>(direct_port));
                } catch (std::exception const& e) {
                    APPLOG(log_level::warning) << "local connection failed (" << e.what() << ")";
                }
            }
        }
    }
    for (auto& q : cancelled)
        q.handler(peer_shutdown_reply());
    for (auto& r : refused) {
        json::object reply = peer_shutdown_reply();
        r.first(reply);
    }
}

void PeerConnection::on_local_status(boost::shared_ptr<remote_state> const& s) {
    // There is nothing to hand over here: queued calls belong to the relay path, and live_local()
    // picks up a connected direct path by its status.
    if (s->status() == failed) APPLOG(log_level::info) << "local connection failed";
}

void PeerConnection::on_found(bool found, std::string const& address, unsigned port) {
    if (!found) {
        APPLOG(log_level::warning) << "PeerConnection: local engine not found";
        return;
    }
    lock_type lock(m_mutex);
    try {
        m_local_state = new_local_connection(lock, address, port);
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << "local connection failed (" << e.what() << ")";
    }
}

// Makes two checks. A relay path is closed as redundant when a direct path is connected and the
// relay has been quiet longer than redundant_idle, even while a token is held. Both paths are
// closed when no token is held and the last use is at least idle_limit ago. The protocols are
// collected under the mutex and closed after its release.
void PeerConnection::on_timer() {
    boost::shared_ptr<comm::protocol> redundant;
    std::vector<boost::shared_ptr<comm::protocol>> idle;
    {
        lock_type lock(m_mutex);
        auto local = live_local(lock);
        auto proxy = m_proxy_state.lock();
        if (local && proxy) {
            if (auto p = proxy->get_protocol()) {
                auto c = p->get_connection();
                if (!c || std::chrono::seconds(c->idle_seconds()) > m_periods.redundant_idle) {
                    APPLOG(log_level::info) << "PeerConnection: idle proxy conenction shutdown";
                    redundant = p;
                }
            }
        }
        if (!m_hold.expired()) {
            arm_timer(lock, m_periods.idle_limit / 2);
        } else {
            auto const idle_for = std::chrono::duration_cast<duration>(m_periods.now() - m_last_use);
            if (idle_for >= m_periods.idle_limit) {
                APPLOG(log_level::info) << "PeerConnection: idle connection shutdown";
                for (auto const& path : {proxy, m_local_state.lock()})
                    if (path)
                        if (auto p = path->get_protocol()) idle.push_back(p);
            } else {
                // Sleeps just for the rest: with a limit of 180 seconds and the last use 60
                // seconds ago, the next check comes in 120. After an idle close no timer is armed
                // here; the next relay path does that.
                arm_timer(lock, m_periods.idle_limit - idle_for);
            }
        }
    }
    if (redundant) redundant->close();
    for (auto const& p : idle)
        p->close();
}

// Idle time counts from the release of the last token, not from the last call, so a connection
// held for long does not end as soon as it is let go.
void PeerConnection::on_hold_released() {
    APPLOG(log_level::debug) << "PeerConnection: idle timeout in 3 minutes";
    lock_type lock(m_mutex);
    m_last_use = m_periods.now();
}

// ---- handles

json::value PeerConnectionHandle::json_call(std::string const& method, json::object const& args) const {
    // get_connection() returns an empty handle when it fails, so a caller that did not test the
    // handle gets the failure as an exception here.
    if (!m_connection) throw comm::connection_failure("empty peer connection handle");
    return m_connection->json_call(method, args);
}

void PeerConnectionHandle::json_call_async(std::string const& method, json::object const& args,
                                           comm::state::reply_handler handler) const {
    if (!m_connection) throw comm::connection_failure("empty peer connection handle");
    m_connection->json_call(method, args, std::move(handler));
}

} // namespace Logic
