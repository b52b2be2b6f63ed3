/*
 * Keeps one outgoing TLS link to a relay server and, once an issuer certificate is stored, a local
 * TLS server with a UDP finder. A timer on a private pool triggers each attempt: it loads
 * certificates from the user database, opens the local server if needed and starts a demux on a
 * new connection. When that demux goes away, its callback posts back to the pool, where the link's
 * status record decides between following a redirect, reconnecting soon or backing off. A mutex
 * guards this state, and an emptied client context marks shutdown for handlers that still arrive.
 */
#include "Logic/ProxyManager.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserEvents.hpp"
#include "Data/UserTables.hpp"
#include "Logic/Notifier.hpp"
#include "Logic/PeerMonitor.hpp"
#include "Logic/ProxyDemux.hpp"
#include "Logic/ProxySessionManager.hpp"
#include "applog/logger.hpp"
#include "comm/event_pool.hpp"
#include "comm/server.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"
#include "comm/ssl_connection.hpp"
#include "comm/udp_finder.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "stdext/managed_ptr.hpp"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/ssl/context.hpp>

#include <optional>
#include <stdexcept>

namespace Logic {

using applog::log_level;
namespace keys = Data::User::ConfigKeys;

// State of a working manager. Declaration order matters: sessions reads cfg and the timer is made
// from the pool, so both must be initialised first. It outlives stop, which is why late handlers
// and the getters can still read it.
struct ProxyManager::internal {
    explicit internal(settings s)
        : cfg(std::move(s)), pool(2, "PROXY"), sessions(boost::make_shared<ProxySessionManager>(cfg.periods)),
          timer(pool.make_shared<boost::asio::deadline_timer>()) {}

    settings cfg;
    comm::service_pool pool;
    // Shared by the relay link and the connections of the local server, so both work on one set of
    // sessions.
    boost::shared_ptr<ProxySessionManager> sessions;
    // The contexts of the link to the relay server: one trusting the built-in root, one trusting the root
    // of an endpoint the options chose. Emptied by stop (the shut-down mark).
    comm::ssl_context_ptr client_context;
    comm::ssl_context_ptr override_context;
    comm::ssl_context_ptr server_context;
    // The stored values last put into the contexts, not the newest ones in the database. They
    // change only after a pair was accepted, so a rejected pair is tried again at the next
    // attempt.
    json::value certificate;
    json::value private_key;
    // Target of the next attempt. A redirect overwrites host and port; return_home restores them.
    std::string host;
    std::string port;
    bool overridden = false; // the endpoint is one the options chose
    // Count of retry units, not a time in itself: 1 after a redirect or a lost registered link,
    // then doubled per failure up to 2048.
    unsigned retry_delay = 1;
    boost::shared_ptr<void const> cert_subscription;
    boost::shared_ptr<boost::asio::deadline_timer> timer;
    // Record of the newest attempt. It is kept after the link has ended because next_status
    // derives the following ping interval from it.
    boost::shared_ptr<ProxyDemuxStatus> link_status;
    // Held weakly, so the manager does not keep a link alive; an expired pointer is how a dead
    // link is recognised.
    std::optional<boostx::managed_weak_ptr<ProxyDemux>> demux;
    boost::shared_ptr<comm::server> server;
    boost::shared_ptr<comm::udp_finder> finder;

    // Null both when no attempt has been made and when the last demux is already gone. Callers
    // hold the mutex.
    boost::shared_ptr<ProxyDemux> live_demux() const {
        return demux ? demux->lock() : boost::shared_ptr<ProxyDemux>();
    }
};

// The strong pointer keeps the manager alive while a wait is pending, so the handler never runs on
// a destroyed object.
struct ProxyManager::timer_handler {
    boost::shared_ptr<ProxyManager> manager;
    void operator()(boost::system::error_code const& ec) const {
        manager->on_timer(static_cast<bool>(ec),
                          ec ? std::string(ec.category().name()) + ":" + std::to_string(ec.value())
                             : std::string());
    }
};

struct ProxyManager::disconnect_handler {
    boost::shared_ptr<ProxyManager> manager;
    boost::shared_ptr<ProxyDemuxStatus> status;
    void operator()() const { manager->on_disconnect(status); }
};

// Posting to the pool makes on_disconnect take the mutex in a handler of its own, not inside
// whatever code dropped the demux and may already hold it.
struct ProxyManager::disconnect_callback {
    boost::shared_ptr<ProxyManager> manager;
    boost::shared_ptr<ProxyDemuxStatus> status;
    void operator()() const { manager->m_internal->pool.post(disconnect_handler{manager, status}); }
};

// Weak because the manager itself stores the subscription; a strong pointer could make the two
// keep each other alive.
struct ProxyManager::new_cert_handler {
    boost::weak_ptr<ProxyManager> manager;
    void operator()(Data::User::NewCertificate const& event) const {
        auto self = manager.lock();
        if (!self) return;
        self->on_new_certificate(event.certificate);
    }
};

namespace {

// The alternative names of a stored certificate value; none when it is absent or does not decode.
std::optional<std::vector<std::string>> proxy_alt_names_of(stdx::binary const& der) {
    if (der.empty()) return std::nullopt;
    auto cert = comm::ssl::read_x509(der);
    if (!cert) return std::nullopt;
    return comm::ssl::x509_alt_names(cert);
}

// Null and unconvertible values both come out as empty bytes, so callers have one case to handle
// instead of an exception.
stdx::binary proxy_bytes_of(json::value const& v) {
    try {
        return v.is_null() ? stdx::binary() : v.to_binary();
    } catch (std::exception const&) {
        return {};
    }
}

comm::ssl_context_ptr proxy_client_context_for(std::string const& root_pem) {
    auto ctx = comm::make_ssl_context();
    comm::add_verify_certificate(*ctx, root_pem);
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    return ctx;
}

} // namespace

// The endpoint the options chose, else the built-in one: where the first attempt goes and where the
// retries return after a redirect has failed too often. An endpoint an option gave holds; the retries
// never move to a built-in host the engine was pointed away from.
void ProxyManager::return_home(internal& m) {
    auto const chosen = apply_options(m.cfg.default_host, m.cfg.default_port, m.cfg.proxy, m.cfg.proxy_test);
    // Also selects the context in connect. A redirect leaves this flag alone, so a link redirected
    // from a chosen endpoint is still verified against that endpoint's root.
    m.overridden = m.cfg.proxy.has_value() || m.cfg.proxy_test;
    m.host = chosen.first;
    m.port = chosen.second;
}

// ---- creation

ProxyManager::settings ProxyManager::default_settings() {
    using S = Data::RuntimeSettings;
    settings s;
    Identity::endpoint const built_in = Identity::default_endpoint(Identity::server_role::proxy);
    s.default_host = built_in.host;
    s.default_port = built_in.port;
    s.default_root = Identity::root_certificate();
    if (Data::is_set(S::proxy)) s.proxy = S::get(S::proxy);
    s.proxy_test = S::contains(S::proxy_test.key()) && S::get(S::proxy_test);
    // Starts as the built-in root, so it has a value when no other root is configured and also
    // when reading the configured one throws.
    s.override_root = s.default_root;
    if (Data::is_set(S::server_ca)) {
        try {
            s.override_root = Identity::server_root_certificate(Identity::server_role::proxy);
        } catch (std::exception const& e) {
            // The built-in root vouches for no test server: the link fails its handshake, visibly.
            APPLOG(log_level::error) << "ProxyManager: " << e.what();
        }
    }
    s.periods = RelayPeriods::from_environment();
    return s;
}

boost::shared_ptr<ProxyManager> ProxyManager::construct() {
    return construct(default_settings());
}

boost::shared_ptr<ProxyManager> ProxyManager::construct(settings s) {
    return boost::shared_ptr<ProxyManager>(new ProxyManager(std::move(s)), deleter());
}

// Without m_internal the manager is inert: start does nothing but log, the getters return empty or
// zero values, and the peer monitor is whatever set_peer_monitor supplied.
ProxyManager::ProxyManager() = default;

ProxyManager::ProxyManager(settings s) : m_internal(std::make_unique<internal>(std::move(s))) {
    auto& m = *m_internal;
    Notifier::SetStatus("RemoteStatus", 1);
    return_home(m);
    // The generic method, default workarounds, single DH use, no SSLv2, security level 1.
    m.client_context = proxy_client_context_for(m.cfg.default_root);
    m.override_context = proxy_client_context_for(m.cfg.override_root);
    // Has no verify root yet; connect adds the issuer once the database holds one.
    m.server_context = comm::make_ssl_context();
}

ProxyManager::~ProxyManager() {
    // An inert manager never set the status, so it must not clear it either.
    if (m_internal) Notifier::SetStatus("RemoteStatus", 0);
}

// The option is split at its last colon: "relay:9000" replaces host and port, while "relay"
// replaces the host and keeps the given port. The test port is derived afterwards, so it starts
// from the port the option chose.
std::pair<std::string, std::string> ProxyManager::apply_options(std::string host, std::string port,
                                                                std::optional<std::string> const& proxy,
                                                                bool test) {
    if (proxy) {
        auto const colon = proxy->rfind(':');
        if (colon == std::string::npos) {
            host = *proxy;
        } else {
            host = proxy->substr(0, colon);
            port = proxy->substr(colon + 1);
        }
    }
    if (test) port = Identity::development_port(Identity::server_role::proxy, port);
    return {host, port};
}

// Picks the ping interval for the next link from how the previous one ended. Without a ping
// failure the defaults apply. A failure while learning steps back and fixes the interval, so 10
// minutes becomes 8; a failure at a fixed interval halves it and learns again, so 8 becomes 4.
ProxyDemuxStatus ProxyManager::next_status(ProxyDemuxStatus const* previous) {
    ProxyDemuxStatus next;
    if (previous && previous->ping_failure) {
        if (previous->learning) {
            next.ping_minutes = previous->ping_minutes >= 3 ? previous->ping_minutes - 2 : 2;
            next.learning = false;
        } else {
            next.ping_minutes = previous->ping_minutes / 2;
            next.learning = true;
        }
        // Catches 3, which gives 1 on either path, and raises it to the floor of 2.
        if (next.ping_minutes < 2) next.ping_minutes = 2;
    }
    return next;
}

// ---- start, stop and the caller's questions

void ProxyManager::start() {
    if (!m_internal) {
        APPLOG(log_level::info) << "ProxyManager::start()";
        return;
    }
    APPLOG(log_level::debug) << "ProxyManager::start()";
    lock_type lock(m_mutex);
    auto& m = *m_internal;
    // The first attempt runs on the pool a second later, so the caller is not held up by it.
    // shared_from_this requires that the manager is already owned by a shared pointer, as
    // construct arranges.
    m.timer->expires_from_now(boost::posix_time::seconds(1));
    m.timer->async_wait(timer_handler{shared_from_this()});
    m.cert_subscription = comm::global_event_pool().register_callback<Data::User::NewCertificate>(
        new_cert_handler{boost::weak_ptr<ProxyManager>(shared_from_this())});
    APPLOG(log_level::debug) << "ProxyManager::start() done.";
}

// The order is the point here: block new attempts, end the link and the listeners, then drain the
// pool, and only then touch the tables. The mutex must be free before the join, because handlers
// still running on the pool take it.
void ProxyManager::stop() {
    if (!m_internal) {
        APPLOG(log_level::info) << "ProxyManager::stop()";
        lock_type lock(m_mutex);
        m_peer_monitor.reset();
        return;
    }
    auto& m = *m_internal;
    boost::shared_ptr<comm::server> server;
    {
        lock_type lock(m_mutex);
        APPLOG(log_level::debug) << "ProxyManager::stop()";
        m.pool.release_work();
        boost::system::error_code ec;
        m.timer->cancel(ec);
        // From here on connect returns nothing and on_disconnect gives up, so no handler that runs
        // later can arm the timer again.
        m.client_context.reset();
        m.override_context.reset();
        auto demux = m.live_demux();
        m.demux.reset();
        if (demux)
            if (auto p = demux->get_protocol())
                if (auto c = p->get_connection()) c->stop();
        demux.reset();
        if (m.finder) {
            APPLOG(log_level::debug) << "ProxyManager: stop udp finder";
            m.finder->stop();
            m.finder.reset();
            APPLOG(log_level::debug) << "ProxyManager: udp finder stopped";
        }
        // The server is stopped without the mutex: its connections' handlers on this pool may be waiting
        // for it.
        server.swap(m.server);
    }
    if (server) {
        APPLOG(log_level::debug) << "ProxyManager: stop local server";
        server->stop(0);
        server.reset();
        APPLOG(log_level::debug) << "ProxyManager: local server stopped";
    }
    m.pool.interrupt();
    APPLOG(log_level::debug) << "ProxyManager::stop() join";
    m.pool.join();
    // Handlers still queued, such as a posted disconnect, run here on the calling thread; they see
    // the emptied context and return.
    m.pool.run_left_completions();
    // Left until the pool has been joined, so that its handlers are finished when the rows go.
    clear_peer_tables();
    APPLOG(log_level::debug) << "ProxyManager::stop() done.";
}

bool ProxyManager::is_connected() {
    lock_type lock(m_mutex);
    if (!m_internal) return false;
    auto demux = m_internal->live_demux();
    // The record survives its link and may still say connected, so a live demux is required as
    // well.
    return demux && m_internal->link_status && m_internal->link_status->connected;
}

boost::shared_ptr<PeerMonitor> ProxyManager::get_peer_monitor() {
    boost::shared_ptr<ProxyDemux> demux;
    {
        lock_type lock(m_mutex);
        if (!m_internal) return m_peer_monitor;
        // Only the pointer is fetched under the mutex; the demux is called after its release, so
        // no lock of its own is nested inside this one.
        demux = m_internal->live_demux();
    }
    return demux ? demux->get_peer_monitor() : boost::shared_ptr<PeerMonitor>();
}

// The value is returned by get_peer_monitor only for an inert manager; a working one answers from
// its live demux.
void ProxyManager::set_peer_monitor(boost::shared_ptr<PeerMonitor> monitor) {
    lock_type lock(m_mutex);
    m_peer_monitor = std::move(monitor);
}

std::string ProxyManager::host() {
    lock_type lock(m_mutex);
    return m_internal ? m_internal->host : std::string();
}

std::string ProxyManager::port() {
    lock_type lock(m_mutex);
    return m_internal ? m_internal->port : std::string();
}

unsigned ProxyManager::retry_delay() {
    lock_type lock(m_mutex);
    return m_internal ? m_internal->retry_delay : 0;
}

// Zero until an attempt has found an issuer certificate and opened the local server.
unsigned ProxyManager::server_port() {
    lock_type lock(m_mutex);
    return m_internal && m_internal->server ? m_internal->server->port() : 0;
}

unsigned ProxyManager::finder_port() {
    lock_type lock(m_mutex);
    return m_internal && m_internal->finder ? m_internal->finder->local_port() : 0;
}

// ---- attempts

void ProxyManager::on_timer(bool cancelled, std::string const& error) {
    // Reached when stop cancels the timer or when arming it anew displaces an older wait. Neither
    // may start an attempt.
    if (cancelled) {
        APPLOG(log_level::info) << "ProxyManager: " << error;
        return;
    }
    // Declared outside the locked scope so that this reference is dropped only after the mutex is
    // released.
    boost::shared_ptr<ProxyDemux> demux;
    {
        lock_type lock(m_mutex);
        if (m_internal->live_demux()) return;
        try {
            demux = connect(lock);
        } catch (std::exception const& e) {
            APPLOG(log_level::error) << "ProxyManager: connection attempt failed: " << e.what();
            // Nothing is scheduled after a stop, nor while a demux is alive, since its own
            // disconnect will schedule the next attempt.
            if (m_internal->client_context && !m_internal->live_demux()) failed_attempt(lock);
            return;
        }
    }
    if (!demux) APPLOG(log_level::warning) << "ProxyManager: not active";
}

// Makes one attempt; the caller must hold the mutex, which the lock parameter stands for. Returns
// the live demux if there is one, nothing after a stop, and otherwise a demux whose connection has
// only been started. Exceptions go to on_timer, which turns them into a failed attempt.
boost::shared_ptr<ProxyDemux> ProxyManager::connect(lock_type& lock) {
    auto& m = *m_internal;
    if (auto live = m.live_demux()) return live;
    if (!m.client_context) return {};

    json::value certificate, key, issuer_value;
    {
        auto const db = Data::UserDB::get();
        // One transaction covers both reads, so the certificate and key belong to the same state
        // of the database.
        dba::shared_transaction t(*db);
        Data::User::Config config(*db);
        certificate = config.getValue(keys::remote_certificate, json::value());
        key = config.getPrivateKey();
        if (!m.server) issuer_value = config.getValue(keys::remote_issuer_certificate, json::value());
    }

    // Decoding is skipped while the stored pair equals the installed one. If either half is
    // missing, the contexts keep what they had.
    if ((certificate != m.certificate || key != m.private_key) && !certificate.is_null() && !key.is_null()) {
        APPLOG(log_level::info) << "decoding certificate and private key";
        auto const cert = comm::ssl::read_x509(proxy_bytes_of(certificate));
        auto const rsa = comm::ssl::read_rsa_private_key(proxy_bytes_of(key));
        if (cert && rsa) {
            bool usable = true;
            try {
                // A pair that OpenSSL refuses (a key of another certificate) is found out on a context of
                // its own, so that no context keeps half of it.
                auto trial = comm::make_ssl_context();
                comm::use_certificate(*trial, cert);
                comm::use_rsa_private_key(*trial, rsa);
            } catch (std::exception const& e) {
                APPLOG(log_level::error) << "ProxyManager: certificate and key not usable: " << e.what();
                usable = false;
            }
            if (usable) {
                APPLOG(log_level::info) << "common name: " << comm::ssl::x509_common_name(cert);
                for (auto const& name : comm::ssl::x509_alt_names(cert))
                    APPLOG(log_level::info) << "alt name:    " << name;
                // All three contexts take the same pair, since this engine identifies itself with
                // it both to the relay and to peers of the local server.
                for (auto const& ctx : {m.client_context, m.override_context, m.server_context}) {
                    comm::use_certificate(*ctx, cert);
                    comm::use_rsa_private_key(*ctx, rsa);
                }
                m.certificate = certificate;
                m.private_key = key;
            }
        }
    }

    // Happens once, at the first attempt that finds an issuer. The server then stays open across
    // relay reconnects until stop.
    if (!m.server && !issuer_value.is_null()) {
        auto const issuer = comm::ssl::read_x509(proxy_bytes_of(issuer_value));
        if (issuer) {
            APPLOG(log_level::info) << "issuer name: " << comm::ssl::x509_common_name(issuer);
            // The root and verify mode go in before the server is created, because TLS sessions
            // take their settings from the context when they are made.
            comm::add_verify_certificate(*m.server_context, issuer);
            m.server_context->set_verify_mode(boost::asio::ssl::verify_peer);
            auto server = comm::ssl_server::create(m.pool, m.server_context, boost::none, false);
            server->start(ProxyDemux::processor_factory{m.sessions, m.cfg.periods}, 0);
            m.server = server;
            APPLOG(log_level::info) << "local ssl server socket on port " << server->port();
            // The finder is given the server's port, so it can start only after the server has
            // one.
            m.finder = comm::udp_finder::start_server(m.pool, server->port());
            APPLOG(log_level::info) << "local udp finder socket on port " << m.finder->local_port();
        }
    }

    // Without a local server or finder the corresponding fields keep their defaults.
    auto direct = boost::make_shared<DirectConnectParameters>();
    if (m.server) direct->ssl_port = m.server->port();
    if (m.finder) {
        direct->finder_port = m.finder->local_port();
        direct->finder_key = m.finder->key_text();
    }

    // The old record must be read before the next line replaces it.
    auto status = boost::make_shared<ProxyDemuxStatus>(next_status(m.link_status.get()));
    m.link_status = status;
    if (status->learning)
        APPLOG(log_level::info) << "ProxyManager: learning ping interval starting at " << status->ping_minutes
                                << " minutes";
    else
        APPLOG(log_level::info) << "ProxyManager: using fixed ping interval " << status->ping_minutes
                                << " minutes";
    APPLOG(log_level::info) << "ProxyManager: connecting to server " << m.host << ":" << m.port;

    comm::ssl_context_ptr ctx = m.overridden ? m.override_context : m.client_context;
    auto conn = comm::ssl_connection::create(m.pool, ctx);
    auto demux = ProxyDemux::create(m.sessions, status.get(), direct, m.cfg.periods);
    // The record lives as long as the endpoint that writes it.
    boostx::add_destruction_callback(demux, [status] {});
    m.demux.reset();
    // The callback carries this attempt's own record, so a late report is judged by the link it
    // belongs to. It is in place before the connection starts, so even an immediate failure is
    // reported.
    m.demux.emplace(demux, disconnect_callback{shared_from_this(), status});
    conn->start(comm::protocol::AMF3, demux,
                comm::resolver_query{m.host, m.port, comm::resolver_flags::address_configured});
    (void)lock;
    return demux;
}

void ProxyManager::arm_timer(lock_type&) {
    auto& m = *m_internal;
    // The first second and the second after a redirect or a lost registered link are real; the doubling
    // waits count the (possibly shortened) retry unit.
    auto const wait = m.retry_delay <= 1 ? RelayPeriods::duration(std::chrono::seconds(1))
                                         : m.cfg.periods.retry_unit * m.retry_delay;
    // Logs the nominal count, which differs from the real wait when the retry unit has been
    // shortened.
    APPLOG(log_level::info) << "sleeping for " << hms_text(m.retry_delay);
    // Setting a new expiry cancels a wait still pending, so at most one attempt is scheduled.
    m.timer->expires_from_now(boost::posix_time::milliseconds(wait.count()));
    m.timer->async_wait(timer_handler{shared_from_this()});
}

// Doubles the delay before arming the timer: from 1, failures give 2, 4, 8 and so on. The eleventh
// reaches 2048, where the delay stays and the target returns home, so a redirected host is dropped
// after eleven failures in a row. The caller holds the mutex.
void ProxyManager::failed_attempt(lock_type& lock) {
    auto& m = *m_internal;
    m.retry_delay *= 2;
    if (m.retry_delay > 2047) {
        m.retry_delay = 2048;
        return_home(m);
    }
    arm_timer(lock);
}

// Runs on the pool after a demux has ended and chooses the next step from its record. A complete
// redirect or a lost registered link resets the delay to 1; everything else counts as a failure.
void ProxyManager::on_disconnect(boost::shared_ptr<ProxyDemuxStatus> const& status) {
    bool registered = false;
    {
        lock_type lock(m_mutex);
        auto& m = *m_internal;
        // A newer link may have come up before this posted handler ran; its state must not be
        // disturbed.
        if (m.live_demux()) {
            APPLOG(log_level::info) << "new connection already active";
            return;
        }
        if (!m.client_context) {
            APPLOG(log_level::info) << "manager is shutdown";
            return;
        }
        Notifier::SetStatus("RemoteStatus", 1);
        json::object const redirect = status->redirect.get_safe<json::object>(json::object());
        json::value const host = redirect[json::string("host")];
        json::value const port = redirect[json::string("port")];
        // Both parts must have the right type, a string host and an integer port, so 8443 becomes
        // "8443". An incomplete redirect falls through to the failure branch.
        if (status->state == 1 && host.is_type<json::string>() && port.is_type<long long>()) {
            m.host = host.get<json::string>().str();
            m.port = std::to_string(port.get<long long>());
            m.retry_delay = 1;
            arm_timer(lock);
        } else if (status->state == 3) {
            m.retry_delay = 1;
            // Only noted here, so that the database is written after the mutex is released.
            registered = true;
            arm_timer(lock);
        } else {
            failed_attempt(lock);
        }
    }
    if (registered) clear_peer_tables();
}

// Empties both tables in one transaction, so readers never see one cleared without the other.
void ProxyManager::clear_peer_tables() {
    auto const db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::PeersLibraries(*db).deleteWhere(dba::sql_boolean(true));
    Data::User::PeersEngines(*db).deleteWhere(dba::sql_boolean(true));
    t.commit();
}

// Ends the link only if the alternative names changed. The disconnect then leads back to connect,
// which installs the new certificate from the database.
void ProxyManager::on_new_certificate(stdx::binary const& fresh) {
    stdx::binary installed;
    boost::shared_ptr<ProxyDemux> demux;
    {
        lock_type lock(m_mutex);
        if (!m_internal || !m_internal->client_context) return;
        installed = proxy_bytes_of(m_internal->certificate);
        if (!installed.empty() && installed == fresh) return;
        demux = m_internal->live_demux();
        // With no link there is nothing to restart; the next attempt reads the database anyway.
        if (!demux) return;
    }
    auto const before = proxy_alt_names_of(installed);
    auto const after = proxy_alt_names_of(fresh);
    // An unreadable new certificate never ends a working link, while an absent or unreadable
    // installed one counts as changed. A certificate renewed with the same names in the same order
    // waits for the next reconnect.
    if (after && (!before || *before != *after)) {
        APPLOG(log_level::info) << "restart proxy server because cert changed";
        if (auto p = demux->get_protocol())
            if (auto c = p->get_connection()) c->write_shutdown();
    }
}

} // namespace Logic
