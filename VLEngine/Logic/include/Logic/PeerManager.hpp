#pragma once
// The process-wide owner of the connections to other engines: one Logic::PeerConnection per engine id,
// all on the pool "PEER" and sharing two TLS contexts built from the account's client certificate (the
// relay context, which verifies the relay server, and the direct context, which trusts only the
// authority of engine certificates, "remote/issuer_certificate"). The contexts are rebuilt when the
// account server delivers a new certificate; connections unused for a day are dropped.
//
// The manager's lock is never held while a caller waits for a connected path: one unreachable engine
// must not hold up callers asking for others.

#include "Logic/PeerConnection.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Logic {

class PeerManager : public boost::enable_shared_from_this<PeerManager> {
  public:
    struct new_cert_handler;
    struct deleter {
        void operator()(PeerManager* p) const { delete p; }
    };

    // What the manager is made with; `default_settings` gives the engine identity's values and the run's
    // options.
    struct settings {
        std::string default_host;
        std::string default_port;
        std::string default_root;         // PEM root of the built-in endpoint
        std::optional<std::string> proxy; // the option "proxy"
        bool proxy_test = false;          // the option "proxy-test"
        std::string override_root;        // PEM root of an endpoint the options chose
        PeerConnection::periods periods = PeerConnection::periods::from_environment();
    };
    static settings default_settings();

    // The process-wide manager, created and started on first use.
    static boost::shared_ptr<PeerManager> get_instance();
    // Ends the process-wide manager's connections and pool; the next get_instance creates a new one.
    static void stop();

    // A manager of its own (tests, the driver), not started.
    static boost::shared_ptr<PeerManager> construct(settings s);
    // Installs the stored certificate and subscribes to new ones.
    void start();
    // Ends this manager's connections and its pool.
    void shutdown();
    ~PeerManager();

    // Builds both contexts from the certificate (DER) and private key; nothing changes when either is
    // null or does not parse, or when they equal the installed ones and both contexts exist.
    void set_certificate(json::value const& certificate, json::value const& key);

    PeerConnectionHandle get_handle(std::string const& engine_id);
    PeerConnectionHandle get_connection(std::string const& engine_id);

    // For tests: the endpoint, whether it is the built-in one, the contexts, the connection count and
    // the next cleanup (seconds since the epoch; 0 when unset).
    std::pair<std::string, std::string> endpoint() const;
    bool default_relay() const;
    boost::shared_ptr<PeerSSLContext> proxy_context() const;
    boost::shared_ptr<PeerSSLContext> local_context() const;
    std::size_t connection_count() const;
    long long next_cleanup() const;

  private:
    explicit PeerManager(settings s);
    using lock_type = std::unique_lock<std::mutex>;
    boost::shared_ptr<PeerConnection> connection_for(std::string const& engine_id);
    void cleanup_sessions(lock_type& lock, PeerConnection::clock_type::time_point now,
                          boost::shared_ptr<PeerConnection> const& chosen);
    boost::shared_ptr<PeerSSLContext> new_context() const;

    struct internal;
    std::unique_ptr<internal> m_internal;
    mutable std::mutex m_mutex;
};

} // namespace Logic
