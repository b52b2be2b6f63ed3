/*
 * Keeps one connection object per remote engine id, together with the TLS contexts those
 * connections are created with. Starting reads the stored certificate and key, builds a context
 * for the relay path and, when an issuer certificate is stored, a second one for the local path,
 * then subscribes to newly issued certificates. Callers go through connection_for, which creates
 * an entry on first use and from time to time sweeps expired ones. One mutex guards the shared
 * state; shutdown empties that state under the lock, then stops the connections and joins the pool
 * outside it.
 */
#include "Logic/PeerManager.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserEvents.hpp"
#include "Logic/ProxyManager.hpp"
#include "applog/logger.hpp"
#include "comm/event_pool.hpp"
#include "comm/ssl.hpp"
#include "dba/transaction.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/make_shared.hpp>

#include <stdexcept>

namespace Logic {

using applog::log_level;
namespace keys = Data::User::ConfigKeys;

namespace {

std::mutex peer_manager_instance_mutex;
boost::shared_ptr<PeerManager> peer_manager_instance;

// A null value and a value whose conversion throws both come back as empty bytes. The caller
// therefore sees no exception for a malformed stored value and has to judge the parsed result, as
// set_certificate does with its check of cert and rsa.
stdx::binary peer_manager_bytes_of(json::value const& v) {
    try {
        return v.is_null() ? stdx::binary() : v.to_binary();
    } catch (std::exception const&) {
        return {};
    }
}

// The shared transaction lasts for this one read. Database errors pass through to the caller, so
// each use in start and set_certificate stands inside a try block.
json::value peer_manager_stored_value(std::string const& key) {
    auto const db = Data::UserDB::get();
    dba::shared_transaction t(*db);
    return Data::User::Config(*db).getValue(key, json::value());
}

json::value peer_manager_stored_private_key() {
    auto const db = Data::UserDB::get();
    dba::shared_transaction t(*db);
    return Data::User::Config(*db).getPrivateKey();
}

} // namespace

struct PeerManager::internal {
    explicit internal(settings s) : cfg(std::move(s)), pool("PEER") {}
    settings cfg;
    // Held while the manager wants certificate events; shutdown resets it under the lock.
    boost::shared_ptr<void const> cert_subscription;
    comm::service_pool pool;
    boost::shared_ptr<PeerSSLContext> proxy_context;
    boost::shared_ptr<PeerSSLContext> local_context;
    std::string host;
    std::string port;
    bool default_relay = true;
    // The pair installed last. set_certificate compares a new pair with it to avoid rebuilding
    // identical contexts.
    json::value certificate;
    json::value private_key;
    std::map<std::string, boost::shared_ptr<PeerConnection>> connections;
    // Empty until connection_for hands out its first connection, which sets the time of the first
    // sweep.
    std::optional<PeerConnection::clock_type::time_point> next_cleanup;
    // Goes from false to true once, in shutdown. set_certificate checks it so that a task still
    // queued on the pool cannot bring contexts back afterwards.
    bool stopped = false;
};

// Holds the manager weakly, so that the subscription, which the manager itself owns, does not keep
// the manager alive in a cycle.
struct PeerManager::new_cert_handler {
    boost::weak_ptr<PeerManager> manager;
    void operator()(Data::User::NewCertificate const& event) const {
        auto self = manager.lock();
        if (!self) {
            APPLOG(log_level::debug) << "PeerManager: object gone";
            return;
        }
        // The contexts are rebuilt on the manager's own pool, whose thread ends when the manager stops:
        // the per-thread state that the TLS library keeps for a thread goes with it. The event pool's
        // thread outlives every manager, and that state with it.
        boost::weak_ptr<PeerManager> weak = manager;
        // The task runs after this call has returned, so it carries its own value instead of a
        // reference into the event.
        json::value certificate(event.certificate);
        self->m_internal->pool.post([weak, certificate] {
            // Locked a second time because the manager may have gone between the posting and the
            // running of the task. The private key is read only at this point, so it is the one
            // stored when the task runs.
            auto again = weak.lock();
            if (!again) return;
            try {
                again->set_certificate(certificate, peer_manager_stored_private_key());
            } catch (std::exception const& e) {
                APPLOG(log_level::warning) << "PeerManager: new certificate not installed: " << e.what();
            }
        });
    }
};

// ---- creation

PeerManager::settings PeerManager::default_settings() {
    auto const relay = ProxyManager::default_settings();
    settings s;
    s.default_host = relay.default_host;
    s.default_port = relay.default_port;
    s.default_root = relay.default_root;
    s.proxy = relay.proxy;
    s.proxy_test = relay.proxy_test;
    s.override_root = relay.override_root;
    return s;
}

// The object has to be owned by a shared_ptr before start is called: start passes weak_from_this
// to the certificate handler, and without an owner that pointer would be empty and the handler
// would do nothing.
boost::shared_ptr<PeerManager> PeerManager::construct(settings s) {
    return boost::shared_ptr<PeerManager>(new PeerManager(std::move(s)), deleter());
}

PeerManager::PeerManager(settings s) : m_internal(std::make_unique<internal>(std::move(s))) {
    auto& m = *m_internal;
    auto const chosen = ProxyManager::apply_options(m.cfg.default_host, m.cfg.default_port, m.cfg.proxy,
                                                    m.cfg.proxy_test);
    m.host = chosen.first;
    m.port = chosen.second;
    // True only when neither proxy nor proxy_test is set. It selects the root that relay
    // connections are verified against: default_root here, override_root otherwise.
    m.default_relay = !m.cfg.proxy && !m.cfg.proxy_test;
}

PeerManager::~PeerManager() {
    APPLOG(log_level::debug) << "PeerManager: destructed";
}

// The instance is published after start has returned, so a start that throws leaves none behind
// and the next call tries again. The mutex is held throughout and is not recursive: nothing
// reached from start on this thread may call get_instance or stop.
boost::shared_ptr<PeerManager> PeerManager::get_instance() {
    std::lock_guard<std::mutex> lock(peer_manager_instance_mutex);
    if (!peer_manager_instance) {
        auto made = construct(default_settings());
        made->start();
        peer_manager_instance = made;
    }
    return peer_manager_instance;
}

// Taking the pointer out first lets the long shutdown, with its join, run without the instance
// mutex. Other threads can call get_instance meanwhile and get a new manager; a second stop finds
// nothing to do.
void PeerManager::stop() {
    boost::shared_ptr<PeerManager> stopping;
    {
        std::lock_guard<std::mutex> lock(peer_manager_instance_mutex);
        stopping.swap(peer_manager_instance);
    }
    if (stopping) stopping->shutdown();
}

void PeerManager::start() {
    json::value certificate, key;
    try {
        certificate = peer_manager_stored_value(keys::remote_certificate);
        key = peer_manager_stored_private_key();
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << "PeerManager: no stored certificate: " << e.what();
    }
    // Both values are needed. If reading the key fails after the certificate was read, key is
    // still null, and the manager starts without contexts until a NewCertificate event brings a
    // pair.
    if (!certificate.is_null() && !key.is_null()) set_certificate(certificate, key);
    auto subscription = comm::global_event_pool().register_callback<Data::User::NewCertificate>(
        new_cert_handler{weak_from_this()});
    lock_type lock(m_mutex);
    m_internal->cert_subscription = std::move(subscription);
}

void PeerManager::shutdown() {
    std::map<std::string, boost::shared_ptr<PeerConnection>> connections;
    {
        lock_type lock(m_mutex);
        auto& m = *m_internal;
        if (m.stopped) return;
        m.stopped = true;
        APPLOG(log_level::debug) << "PeerManager::stop()";
        m.pool.release_work();
        m.proxy_context.reset();
        m.local_context.reset();
        // Swapping empties the shared map in one step, so the loop below works on a private copy
        // that no other thread can reach.
        connections.swap(m.connections);
        m.cert_subscription.reset();
    }
    // The connections stop without the manager's lock: a waiting get_connection holds theirs.
    for (auto const& c : connections)
        c.second->stop();
    connections.clear();
    APPLOG(log_level::debug) << "PeerManager::stop() join";
    m_internal->pool.interrupt();
    m_internal->pool.join();
    m_internal->pool.run_left_completions();
    APPLOG(log_level::debug) << "PeerManager::stop() done.";
}

// ---- certificates

boost::shared_ptr<PeerSSLContext> PeerManager::new_context() const {
    auto ctx = boost::make_shared<PeerSSLContext>();
    // The generic method, default workarounds, single DH use, no SSLv2.
    ctx->context = comm::make_ssl_context();
    ctx->io_service = m_internal->pool.get_io_service();
    return ctx;
}

// Installs a certificate and key as a whole or not at all. It returns quietly on null values, a
// stopped manager, an unchanged pair, an unreadable part or a key that does not belong to the
// certificate; in each case the contexts in use stay.
void PeerManager::set_certificate(json::value const& certificate, json::value const& key) {
    if (certificate.is_null() || key.is_null()) return;
    {
        lock_type lock(m_mutex);
        if (m_internal->stopped) return;
    }
    json::value issuer_value;
    try {
        issuer_value = peer_manager_stored_value(keys::remote_issuer_certificate);
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << "PeerManager: no issuer certificate: " << e.what();
    }
    // The issuer was read without this lock, so that no database access happens under it. The
    // manager may have been stopped in that gap, hence the second check of stopped.
    lock_type lock(m_mutex);
    auto& m = *m_internal;
    if (m.stopped) return;
    // An unchanged pair is skipped only if both contexts exist. While there is no local context
    // the same pair is processed again, so an issuer certificate stored later can still lead to
    // one.
    if (m.proxy_context && m.local_context && certificate == m.certificate && key == m.private_key) return;
    APPLOG(log_level::info) << "decoding certificate and private key";
    auto const cert = comm::ssl::read_x509(peer_manager_bytes_of(certificate));
    auto const rsa = comm::ssl::read_rsa_private_key(peer_manager_bytes_of(key));
    if (!cert || !rsa) return;
    // A key of another certificate installs nothing; it is found out before any context is touched.
    if (comm::ssl::public_key_sha1(rsa) != comm::ssl::public_key_sha1(cert)) {
        APPLOG(log_level::error) << "PeerManager: certificate and key not usable: the key is not the certificate's";
        return;
    }
    APPLOG(log_level::info) << "common name: " << comm::ssl::x509_common_name(cert);
    for (auto const& name : comm::ssl::x509_alt_names(cert))
        APPLOG(log_level::info) << "alt name:    " << name;
    boost::shared_ptr<PeerSSLContext> proxy, local;
    try {
        proxy = new_context();
        comm::use_certificate(*proxy->context, cert);
        comm::use_rsa_private_key(*proxy->context, rsa);
        comm::add_verify_certificate(*proxy->context, m.default_relay ? m.cfg.default_root : m.cfg.override_root);
        proxy->context->set_verify_mode(boost::asio::ssl::verify_peer);
        auto const issuer = issuer_value.is_null() ? comm::ssl::x509_ptr() : comm::ssl::read_x509(peer_manager_bytes_of(issuer_value));
        if (issuer) {
            local = new_context();
            comm::use_certificate(*local->context, cert);
            comm::use_rsa_private_key(*local->context, rsa);
            comm::add_verify_certificate(*local->context, issuer);
            local->context->set_verify_mode(boost::asio::ssl::verify_peer);
        }
    } catch (std::exception const& e) {
        // A key of another certificate: nothing is installed, the previous contexts stay.
        APPLOG(log_level::error) << "PeerManager: certificate and key not usable: " << e.what();
        return;
    }
    // Members change only after both contexts are complete, so a reader under the lock gets a
    // finished one. Without a readable issuer certificate, local is null and the earlier local
    // context remains.
    m.proxy_context = proxy;
    if (local) m.local_context = local;
    m.certificate = certificate;
    m.private_key = key;
}

// ---- connections

boost::shared_ptr<PeerConnection> PeerManager::connection_for(std::string const& engine_id) {
    // Returns null as long as no relay context exists, which is the case before a certificate is
    // installed and again after shutdown. Both public getters turn that null into an empty handle.
    lock_type lock(m_mutex);
    auto& m = *m_internal;
    if (!m.proxy_context) {
        APPLOG(log_level::warning) << "PeerManager not running";
        return {};
    }
    boost::shared_ptr<PeerConnection> chosen;
    auto const found = m.connections.find(engine_id);
    if (found == m.connections.end()) {
        APPLOG(log_level::debug) << "starting new connection";
        chosen = PeerConnection::create(m.pool, engine_id, m.host, m.port, m.proxy_context, m.local_context,
                                        m.cfg.periods);
        m.connections.emplace(engine_id, chosen);
    } else {
        APPLOG(log_level::debug) << "returning existing connection";
        chosen = found->second;
    }
    auto const now = std::chrono::time_point_cast<std::chrono::seconds>(m.cfg.periods.now());
    // The first connection sets the schedule. With 600 seconds to its expiry at second 1000, the
    // sweep is due at 1600: a call at 1599 passes by, a call at 1600 runs it. There is no timer,
    // so expired entries stay until some call comes along.
    if (!m.next_cleanup)
        m.next_cleanup = now + std::chrono::seconds(chosen->seconds_to_expiry());
    else if (now >= *m.next_cleanup)
        cleanup_sessions(lock, now, chosen);
    return chosen;
}

PeerConnectionHandle PeerManager::get_handle(std::string const& engine_id) {
    auto c = connection_for(engine_id);
    return c ? c->get_handle() : PeerConnectionHandle();
}

PeerConnectionHandle PeerManager::get_connection(std::string const& engine_id) {
    // The wait for a connected path runs after the manager's lock is released.
    auto c = connection_for(engine_id);
    return c ? c->get_connection() : PeerConnectionHandle();
}

// The caller passes its lock as proof that m_mutex is held; a lock that is released or belongs to
// another mutex is a programming error and throws.
void PeerManager::cleanup_sessions(lock_type& lock, PeerConnection::clock_type::time_point now,
                                   boost::shared_ptr<PeerConnection> const& chosen) {
    if (!lock.owns_lock() || lock.mutex() != &m_mutex) throw std::logic_error("PeerManager: lock not held");
    auto& m = *m_internal;
    long long bound = 3600;
    for (auto it = m.connections.begin(); it != m.connections.end();) {
        auto const left = it->second->seconds_to_expiry();
        // The connection this call is about to use, and one that a caller waits on or holds, stay.
        if (left == 0 && it->second != chosen && !it->second->in_use()) {
            it->second->stop();
            it = m.connections.erase(it);
            continue;
        }
        // The next sweep follows the shortest remaining time, at most an hour away. If entries
        // have 0, 900 and 5000 seconds left and the first is unused, it is erased and the sweep is
        // due in 900 seconds. An expired entry that has to stay does not lower the bound, which
        // would otherwise make each call sweep.
        if (left > 0 && left < bound) bound = left;
        ++it;
    }
    m.next_cleanup = now + std::chrono::seconds(bound);
}

std::pair<std::string, std::string> PeerManager::endpoint() const {
    lock_type lock(m_mutex);
    return {m_internal->host, m_internal->port};
}

bool PeerManager::default_relay() const {
    lock_type lock(m_mutex);
    return m_internal->default_relay;
}

boost::shared_ptr<PeerSSLContext> PeerManager::proxy_context() const {
    lock_type lock(m_mutex);
    return m_internal->proxy_context;
}

boost::shared_ptr<PeerSSLContext> PeerManager::local_context() const {
    lock_type lock(m_mutex);
    return m_internal->local_context;
}

std::size_t PeerManager::connection_count() const {
    lock_type lock(m_mutex);
    return m_internal->connections.size();
}

long long PeerManager::next_cleanup() const {
    lock_type lock(m_mutex);
    auto const& n = m_internal->next_cleanup;
    // Seconds since the epoch of the connection's clock; 0 stands for no sweep scheduled yet.
    return n ? std::chrono::duration_cast<std::chrono::seconds>(n->time_since_epoch()).count() : 0;
}

} // namespace Logic
