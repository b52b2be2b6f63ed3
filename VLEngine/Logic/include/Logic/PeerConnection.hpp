#pragma once
// This engine's connection to one other engine, named by its engine id. It keeps up to two paths to it,
// each an RPC session on a TLS connection of its own: the relay path (through the relay server, whose
// "connect" call names the engine) and the direct path (straight to the engine, opened when the relay's
// answer says where the engine can be found). Calls go over the direct path when it is connected, else
// over the relay path; asynchronous calls made while neither is up wait in a queue until the relay path
// comes up or fails. The paths close after some idle minutes unless a hold token lives.
//
// A direct path connects to a numeric address, so TLS checks only the chain; the path counts as
// connected only after the engine's certificate names the engine id asked for (as its common name or
// one of its alternative names), and no call goes over it before.

#include "Logic/RelayPeriods.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl_connection.hpp"
#include "comm/state.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace Logic {

// A TLS context of the peer connections. It keeps the io_service of the pool it was made for alive as
// long as a connection holds it.
struct PeerSSLContext {
    comm::ssl_context_ptr context;
    boost::shared_ptr<void const> io_service;
};

class PeerConnection;

// A peer connection with an optional hold token. Tests true when it has a connection.
class PeerConnectionHandle {
  public:
    PeerConnectionHandle() = default;
    PeerConnectionHandle(boost::shared_ptr<PeerConnection> c, boost::shared_ptr<void const> hold)
        : m_connection(std::move(c)), m_hold(std::move(hold)) {}

    explicit operator bool() const noexcept { return static_cast<bool>(m_connection); }
    boost::shared_ptr<PeerConnection> const& connection() const noexcept { return m_connection; }
    bool holds() const noexcept { return static_cast<bool>(m_hold); }

    // The synchronous call (60 seconds at most); through an empty handle: comm::connection_failure.
    json::value json_call(std::string const& method, json::object const& args) const;
    // The asynchronous call; the handler receives the complete reply object.
    template <class Handler>
    void json_call(std::string const& method, json::object const& args, Handler handler) const {
        json_call_async(method, args, comm::state::reply_handler(std::move(handler)));
    }

  private:
    void json_call_async(std::string const& method, json::object const& args,
                         comm::state::reply_handler handler) const;

    boost::shared_ptr<PeerConnection> m_connection;
    boost::shared_ptr<void const> m_hold;
};

class PeerConnection : public boost::enable_shared_from_this<PeerConnection> {
  public:
    using clock_type = std::chrono::system_clock;
    using duration = std::chrono::milliseconds;

    // The periods of a connection; tests shorten them and give their own clock.
    struct periods {
        duration idle_limit{std::chrono::minutes(3)};     // paths close after this long unused
        duration redundant_idle{std::chrono::seconds(60)}; // a relay path idle this long beside a direct one
        duration wait{std::chrono::seconds(10)};          // one wait of get_connection
        int attempts = 5;                                 // the waits of get_connection
        // For tests: the length of a wait of get_connection by its number (from 0), called under the
        // connection's lock just before that wait; when empty, every wait is `wait`.
        std::function<duration(int)> wait_of;
        std::chrono::seconds expiry{std::chrono::hours(24)};
        std::chrono::seconds call_timeout{60};
        RelayPeriods::clock_function clock;
        clock_type::time_point now() const { return clock ? clock() : clock_type::now(); }
        // The built-in periods with the idle limits divided by the timer scale of the environment.
        static periods from_environment();
    };

    // The status of a path.
    enum status_type { connecting = 0, connected = 1, closed = 2, redirected = 3, failed = 4 };

    class remote_state;
    struct proxy_connect_handler;
    struct local_connect_handler;
    struct finder_handler;
    struct timer_handler;
    struct hold_handler;
    struct queued_call_struct {
        std::string method;
        json::object args;
        comm::state::reply_handler handler;
    };
    struct deleter {
        void operator()(PeerConnection* p) const { delete p; }
    };
    using lock_type = std::unique_lock<std::mutex>;
    // The idle timer (a deadline timer on the pool), kept opaque here.
    struct timer_type;

    static boost::shared_ptr<PeerConnection> create(comm::service_pool const& pool, std::string engine_id,
                                                    std::string proxy_host, std::string proxy_port,
                                                    boost::shared_ptr<PeerSSLContext> proxy_context,
                                                    boost::shared_ptr<PeerSSLContext> local_context,
                                                    periods p = periods::from_environment());

    // A handle without hold token, at once; opens a relay path when none is usable.
    PeerConnectionHandle get_handle();
    // A handle with the hold token once a path is connected, else an empty handle.
    PeerConnectionHandle get_connection();
    void json_call(std::string const& method, json::object const& args, comm::state::reply_handler handler);
    json::value json_call(std::string const& method, json::object const& args);
    // Whole seconds until the connection has gone a day unused; 0 after.
    long long seconds_to_expiry();
    void stop();
    // True while a caller waits in get_connection or a hold token lives: a cleanup leaves it alone.
    bool in_use();

    // For tests and the driver: the kind of the path a call would take now ("local", "proxy" or "none"),
    // the relay endpoint in use and the relay session id.
    std::string path_in_use();
    std::pair<std::string, std::string> proxy_endpoint();
    json::value proxy_session_id();

    ~PeerConnection();

  private:
    PeerConnection(comm::service_pool const& pool, std::string engine_id, std::string proxy_host,
                   std::string proxy_port, boost::shared_ptr<PeerSSLContext> proxy_context,
                   boost::shared_ptr<PeerSSLContext> local_context, periods p);

    boost::shared_ptr<remote_state> live_local(lock_type&) const;
    boost::shared_ptr<remote_state> live_proxy(lock_type&) const;
    boost::shared_ptr<remote_state> new_proxy_connection(lock_type& lock);
    boost::shared_ptr<remote_state> new_local_connection(lock_type& lock, std::string const& address,
                                                         unsigned port);
    // Remembers the connection of a new path, so that stop can end it in any phase.
    void keep_transport(lock_type& lock, boost::shared_ptr<comm::connection> const& c);
    void find_local_engine(lock_type& lock, std::string const& key, long long port);
    void arm_timer(lock_type& lock, duration after);
    void on_proxy_status(boost::shared_ptr<remote_state> const& s);
    void on_local_status(boost::shared_ptr<remote_state> const& s);
    void on_found(bool found, std::string const& address, unsigned port);
    void on_timer();
    void on_hold_released();
    static void check_lock(lock_type const& lock, std::mutex const& m);

    comm::service_pool m_pool;
    std::string const m_engine_id;
    std::string const m_default_proxy_host;
    std::string const m_default_proxy_port;
    boost::shared_ptr<PeerSSLContext> const m_proxy_context;
    boost::shared_ptr<PeerSSLContext> const m_local_context;
    periods const m_periods;

    struct session_id_holder;
    std::string m_proxy_host;
    std::string m_proxy_port;
    boost::shared_ptr<session_id_holder> m_proxy_session_id;
    json::object m_engine_direct;
    json::object m_engine_finder;
    boost::weak_ptr<remote_state> m_proxy_state;
    std::condition_variable m_condition;
    boost::shared_ptr<void const> m_finder;
    boost::weak_ptr<remote_state> m_local_state;
    boost::shared_ptr<timer_type> m_timer;
    boost::weak_ptr<void const> m_hold;
    clock_type::time_point m_last_use;
    std::list<queued_call_struct> m_queued_calls;
    std::vector<boost::weak_ptr<comm::connection>> m_transports;
    int m_waiters = 0;
    bool m_stopped = false;
    mutable std::mutex m_mutex;
};

} // namespace Logic
