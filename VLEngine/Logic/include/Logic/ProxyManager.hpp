#pragma once
// The relay manager ("proxy" means the relay server): keeps this engine's one link to the relay server
// alive while remote access is on. It owns the "PROXY" pool, the remote session table, the local TLS server
// on which peer engines of the local network connect directly and the UDP finder that announces it, the
// reconnect timer with its doubling delay, and the endpoint, which a redirect may change. The account
// server manager owns one while the user configuration says "remote/online".
//
// The relay server is verified against one root: the built-in root at the built-in endpoint, the root the
// option "server-ca" names at an endpoint that "proxy" or "proxy-test" chose. The local server trusts only
// "remote/issuer_certificate", the authority of engine certificates.

#include "Logic/RelayPeriods.hpp"
#include "stdext/binary.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Logic {

class PeerMonitor;
class ProxyDemux;
struct ProxyDemuxStatus;

class ProxyManager : public boost::enable_shared_from_this<ProxyManager> {
  public:
    struct internal;
    struct timer_handler;
    struct disconnect_callback;
    struct disconnect_handler;
    struct new_cert_handler;

    // What the manager is made with; `default_settings` gives the engine identity's values and the run's
    // options.
    struct settings {
        std::string default_host;
        std::string default_port;
        std::string default_root;         // PEM root of the built-in endpoint
        std::optional<std::string> proxy; // the option "proxy"
        bool proxy_test = false;          // the option "proxy-test"
        std::string override_root;        // PEM root of an endpoint the options chose
        RelayPeriods periods;
    };
    static settings default_settings();

    struct deleter {
        void operator()(ProxyManager* p) const { delete p; }
    };

    // A relay manager that is not started yet.
    static boost::shared_ptr<ProxyManager> construct();
    static boost::shared_ptr<ProxyManager> construct(settings s);
    virtual ~ProxyManager();

    void start();
    void stop();
    // True when the relay link exists and is registered.
    bool is_connected();
    // The peer monitor of the current relay link; empty when there is none.
    boost::shared_ptr<PeerMonitor> get_peer_monitor();
    // The monitor an inert manager (a test's stand-in for the relay) reports.
    void set_peer_monitor(boost::shared_ptr<PeerMonitor> monitor);

    // The rules of the manager, for its tests.
    // The endpoint after the options: "proxy" split at the last colon (no colon: only the host), then
    // "proxy-test" sets the development port.
    static std::pair<std::string, std::string>
    apply_options(std::string host, std::string port, std::optional<std::string> const& proxy, bool test);
    // The status record of the next attempt, with the ping interval carried over from the last link.
    static ProxyDemuxStatus next_status(ProxyDemuxStatus const* previous);

    // For tests and log lines: the endpoint of the next attempt, the retry delay in seconds, the ports
    // of the local server and the finder (0 when there is none).
    std::string host();
    std::string port();
    unsigned retry_delay();
    unsigned server_port();
    unsigned finder_port();

  protected:
    // An inert manager: start and stop only log (for tests of its owner).
    ProxyManager();

  private:
    explicit ProxyManager(settings s);

    using lock_type = std::unique_lock<std::mutex>;
    boost::shared_ptr<ProxyDemux> connect(lock_type& lock);
    void on_timer(bool cancelled, std::string const& error);
    void on_disconnect(boost::shared_ptr<ProxyDemuxStatus> const& status);
    void on_new_certificate(stdx::binary const& certificate);
    void arm_timer(lock_type& lock);
    void failed_attempt(lock_type& lock);
    static void return_home(internal& m);
    static void clear_peer_tables();

    std::unique_ptr<internal> m_internal;
    std::mutex m_mutex;
    boost::shared_ptr<PeerMonitor> m_peer_monitor;
};

} // namespace Logic
