#pragma once
// The process-wide owner of the engine's link to the account server. It connects some seconds after
// start, decides after every end of a connection when and where to connect next (redirect, completed
// work, failure), wakes hourly while no connection lives, keeps the engine's usage figures, sends the
// download notification while the user has no registration, and owns the relay manager while remote
// access is on.
//
// Reached only through lock_instance, whose locked_ptr holds the manager's mutex. Lock order: the
// manager's mutex before the connection's, the relay manager's and the user database's.
//
// The server is always verified: its chain must reach the root certificate of the account role
// (Identity::server_root_certificate) and its certificate must name the host, also after a redirect.
// TLS 1.2 is the highest version, because the authentication signs the session's master secret.

#include "Logic/RegConnection.hpp"
#include "stdext/managed_ptr.hpp"
#include "json/value.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace Logic {

class PeerMonitor;
class ProxyManager;

// How a connection ended, written by the connection and read by the manager once it is gone.
struct RegConnectionStatus {
    enum code_type : int {
        not_reached = 0,   // no link, or ended before the authentication
        redirected = 1,    // the server answered with a redirect (data)
        authenticated = 3, // working
        work_complete = 4, // the work finished and the link was left to idle out
    };
    int code = not_reached;
    json::value data;
};

// One authenticated account connection in use: while a copy lives, its hold token keeps the link from
// closing for idleness. Empty when no connection could be had.
class RegConnectionHandle {
  public:
    RegConnectionHandle() = default;
    RegConnectionHandle(boost::shared_ptr<RegConnection> c, RegConnection::hold_token h)
        : connection(std::move(c)), hold(std::move(h)) {}
    RegConnectionHandle(RegConnectionHandle const&) = default;
    RegConnectionHandle& operator=(RegConnectionHandle const&) = default;
    // The token goes first, then the connection.
    ~RegConnectionHandle() { hold.reset(); }

    explicit operator bool() const { return static_cast<bool>(connection); }

    // A blocking call (60 seconds at most): the reply's "data", or the comm::exception of its code with
    // its text; comm::call_timeout without a reply. A programming error on an empty handle.
    json::value json_call(std::string const& method, json::object const& args) const;

    boost::shared_ptr<RegConnection> connection;
    RegConnection::hold_token hold;
};

class RegManager : public boost::enable_shared_from_this<RegManager> {
  public:
    struct internal;
    using lock_type = std::unique_lock<std::mutex>;

    // What a test gives the manager in place of the built-in values; read when the manager is made.
    struct test_settings {
        std::string default_host;
        std::string default_port;
        std::string download_host; // "host:port" of the download notification page
        RegPeriods periods;
        // Makes the relay manager that "remote/online" asks for.
        std::function<boost::shared_ptr<ProxyManager>()> make_proxy;
    };
    static void set_test_settings(std::optional<test_settings> settings);

    struct locked_ptr {
        boost::shared_ptr<RegManager> ptr;
        std::shared_ptr<lock_type> lock;

        RegManager* operator->() const { return ptr.get(); }
        explicit operator bool() const { return static_cast<bool>(ptr); }
        // Releases the lock, then the manager.
        void reset();
        ~locked_ptr();
    };

    struct deleter {
        void operator()(RegManager* p) const;
    };

    // Creates the manager on first use; blocks until its mutex is free.
    static locked_ptr lock_instance();

    void start();
    void stop();
    // The current connection, or a new one; empty once stopped. The caller holds the mutex.
    boost::shared_ptr<RegConnection> connect(bool long_idle);
    boost::shared_ptr<PeerMonitor> get_peer_monitor();
    // After the displayed profile changed: the peer monitor announces it again. Any thread, no lock.
    static void profile_changed();
    // The instance when one exists, locked; empty otherwise (nothing is created).
    static locked_ptr lock_existing();

    // The entry points of the rest of the engine, called through a live locked_ptr. Those that need a
    // connection start one when none lives; without one (stopped) they log "RegManager: not started".
    // An authenticated connection of the long idle time; empty when stopped or when the server did not
    // authenticate within the hold wait.
    RegConnectionHandle get_connection();
    // (e-mail, confirmed) from the connection's confirmation check; (null, false) when stopped.
    std::pair<json::value, bool> check_if_email_confirmed();
    void registration_info_changed();
    void fetch_certificate();
    void files_queued();
    void invite_peers(std::set<Data::User::PeerId> const& ids);
    void update_peers(std::set<Data::User::PeerId> const& ids);
    void update_peer(Data::User::PeerId const& id);
    void library_status_changed();
    bool is_remote_access_connected();
    // Follows "remote/online": starts, restarts (restart true) or stops the relay manager; a certificate
    // that is not null (bytes or their Base64 text) is posted as Data::User::NewCertificate.
    void remote_access_config_changed(bool restart, json::value const& certificate);

    // The endpoint of the next connection and the retry value (for tests and log lines).
    std::string host() const { return m_host; }
    std::string port() const { return m_port; }
    unsigned retry_delay() const { return m_retry_delay; }

  private:
    struct timer_handler;
    struct disconnect_callback;
    struct disconnect_handler;
    struct profile_changed_event;
    struct ssl_context_type;

    RegManager();
    ~RegManager();

    void arm_timer(RegPeriods::duration wait);
    void on_timer(boost::system::error_code const& ec);
    void on_disconnect(boost::shared_ptr<RegConnectionStatus> const& status);
    void send_download_notification();
    void add_run_time(std::chrono::system_clock::time_point now);
    // Ends the registration of the caller's lock in m_lock when the mutex is released early.
    void release_lock_early();
    void check_locked() const;
    // A hold of the connection within the hold wait; empty when it timed out or the link shut down.
    RegConnection::hold_token hold(boost::shared_ptr<RegConnection> const& connection) const;
    // Connects (background idle time), releases the mutex and runs `work` with a held token; logs
    // "RegManager: not started" without a connection or token. With keep_locked the mutex stays locked.
    void with_held_connection(bool keep_locked,
                              void (RegConnection::*work)(RegConnection::hold_token const&));
    boost::shared_ptr<ProxyManager> make_proxy() const;

    boost::weak_ptr<RegManager> m_self;
    std::unique_ptr<internal> m_internal; // the pool, the TLS context and the timer
    std::string m_host;
    std::string m_port;
    // The configured endpoint: the option's value when "reg" or "reg-test" is given, else the built-in
    // one. Retries fall back to it, never to a host the engine was pointed away from.
    std::string m_default_host;
    std::string m_default_port;
    std::string m_download_host;
    RegPeriods::duration m_first_delay;
    unsigned m_retry_delay = 1;
    std::chrono::system_clock::time_point m_last_tick;
    bool m_work_complete = false;
    std::optional<boostx::managed_weak_ptr<RegConnection>> m_connection;
    boost::shared_ptr<ProxyManager> m_proxy;
    RegPeriods m_periods;
    std::function<boost::shared_ptr<ProxyManager>()> m_make_proxy;
    std::mutex m_mutex;
    std::weak_ptr<lock_type> m_lock;
};

} // namespace Logic
