#pragma once
// The endpoint on one connection that carries many sessions ("proxy" means the relay server here).
//
// Relay mode: on the engine's link to the relay server. It registers the engine, keeps the link alive
// with pings whose interval it learns, routes every relayed call (id [session id, call id]) to the session
// it names, sends its child sessions' notifications back through the relay addressed to their session ids,
// and hands the relay's peer signalling to the peer monitor once registration succeeded.
// Direct mode: on a connection that the local TLS server accepted from a peer engine; no registration and
// no pings, and every call belongs to the one session id 0.
//
// Sessions open with "connect" (a peer engine with an engine certificate of an online peer gets a peer
// library session at once; anyone else, with remote access on, a remote interface session that must then
// prove the remote-access password with "login"). A failed proof is answered after 5 seconds from a timer,
// so the link's other sessions, its pings and its notifications go on meanwhile; the session is then told
// "logout" and forgotten. Sessions that are opened and never logged in are bounded per link.
//
// Lock order: m_mutex, then the session table's mutex, then m_peer_monitor_mutex.

#include "Data/Ids.hpp"
#include "Logic/RelayPeriods.hpp"
#include "comm/state.hpp"
#include "stdext/managed_ptr.hpp"
#include "stdext/mutex.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace comm {
class connection;
class upnp_port_mapping;
} // namespace comm

namespace Logic {

class PeerMonitor;
class ProxySessionManager;
class RemoteState;

// The status of one relay link attempt: written by the link's endpoint, read by the relay manager once
// the link is gone.
struct ProxyDemuxStatus {
    std::int32_t state = 0; // 0 not registered, 1 redirected, 3 registered
    json::value redirect;   // the register reply's "redirect"
    bool connected = false;
    std::uint32_t ping_minutes = 2;
    bool learning = true;      // the interval is still being lengthened
    bool ping_failure = false; // a ping was missed and a shorter interval was asked for
};

// How this engine can be reached directly: the local TLS server and the UDP finder.
struct DirectConnectParameters {
    std::uint32_t ssl_port = 0;
    std::uint32_t finder_port = 0;
    std::string finder_key;
};

class ProxyDemux : public comm::state {
  public:
    // Sessions opened by "connect" and not logged in that one link keeps; a further one ends the oldest.
    static constexpr std::size_t max_pending_sessions = 32;
    // The wait before a failed "login" is answered.
    static constexpr unsigned login_failure_seconds = 5;

    // Makes the endpoint of each connection the local TLS server accepts: direct mode.
    struct processor_factory {
        boost::shared_ptr<ProxySessionManager> sessions;
        RelayPeriods periods;
        boost::shared_ptr<comm::message_processor> operator()(boost::shared_ptr<comm::connection> const& conn,
                                                              int type) const;
    };

    // Relay mode; the status record outlives the endpoint (the relay manager keeps it).
    static boost::shared_ptr<ProxyDemux> create(boost::shared_ptr<ProxySessionManager> sessions,
                                                ProxyDemuxStatus* status,
                                                boost::shared_ptr<DirectConnectParameters const> direct,
                                                RelayPeriods periods = RelayPeriods::from_environment());
    // Direct mode.
    static boost::shared_ptr<ProxyDemux> create(boost::shared_ptr<ProxySessionManager> sessions,
                                                RelayPeriods periods = RelayPeriods::from_environment());

    ~ProxyDemux() override;

    void connection_established() override;
    void connection_shutdown() override;
    void notify_children(std::string const& kind, json::value const& data,
                         std::set<boost::shared_ptr<comm::state>> const& children) override;
    method_handler lookup_method(json::string const& method, json::object const& args) override;
    void process_call(json::string const& method, json::object const& args,
                      comm::call_context& context) override;
    void process_notification(json::string const& kind, json::value const& data) override;

    boost::shared_ptr<PeerMonitor> get_peer_monitor();
    boost::shared_ptr<ProxyDemux> shared_from_this();

    // The call handlers of the two methods of this endpoint's own table.
    json::value handle_connect(json::object const& args);
    // Throws permission_denied "password mismatch" at once on a wrong proof (process_call answers a
    // relayed one after the delay instead).
    json::value handle_login(json::object const& args);

    // For tests.
    std::string const& salt() const { return m_salt; }
    bool relay_mode() const { return m_status != nullptr; }
    std::size_t pending_sessions();
    std::size_t authenticated_sessions();

  private:
    friend struct boostx::managed_object_constructor;
    ProxyDemux(boost::shared_ptr<ProxySessionManager> sessions, ProxyDemuxStatus* status,
               boost::shared_ptr<DirectConnectParameters const> direct, RelayPeriods periods);

    struct connected_record {
        boost::shared_ptr<RemoteState> state;
        std::string challenge; // empty for a peer session
    };

    // Makes the peer library session of an engine for the session table.
    struct peer_factory {
        Data::User::PeerId peer;
        boost::shared_ptr<comm::state> parent;
        boost::shared_ptr<RemoteState> operator()() const;
    };

    struct register_handler;
    struct request_ping_handler;
    struct timer_handler;
    struct login_failure;
    struct peer_monitor_tag;
    struct timer_box;

    using mutex_type = boostx::mutex<ProxyDemux>;
    using lock_type = mutex_type::scoped_lock;
    // Tells the relay "logout" for every session id of the expired states and shuts them down. The
    // caller holds m_mutex.
    void cleanup_sessions(lock_type& lock, std::set<boost::shared_ptr<RemoteState>> const& expired);
    // Takes a session id out of the opened sessions and the login queue; returns its state for the caller
    // to shut down once m_mutex, which it holds, is released.
    boost::shared_ptr<RemoteState> take_connected(json::value const& id);
    // Takes a session id out of the login queue; the caller holds m_mutex.
    void drop_pending(json::value const& id);

    // The proof check of "login": the reply, or empty when the proof fails.
    std::optional<json::value> check_login(json::object const& args);
    void close_link();
    void send_request_ping(std::uint32_t minutes);
    void arm_ping_timer(RelayPeriods::duration after);
    void on_register_reply(json::object const& reply);
    void on_ping_timer();
    void on_request_ping_reply(json::object const& reply);
    void on_ping(json::value const& data);
    void on_logout(json::value const& id);
    void send_logout(json::value const& id);
    // Ends a session that did not authenticate: its record goes and its state is shut down.
    void forget_pending(json::value const& id);

    boost::shared_ptr<ProxySessionManager> m_session_manager;
    std::string m_salt;
    ProxyDemuxStatus* m_status;
    boost::shared_ptr<DirectConnectParameters const> m_direct;
    boost::shared_ptr<comm::upnp_port_mapping> m_port_mapping;
    std::string m_external_address;
    std::shared_ptr<timer_box> m_timer;
    std::map<json::value, connected_record> m_connected;
    // Session ids in the order "connect" opened them, while they wait for their login.
    std::deque<json::value> m_pending_order;
    // Authenticated sessions: id to state (one state may stand under several ids), and the ids of each
    // state in the order they were entered.
    std::map<json::value, boost::weak_ptr<RemoteState>> m_authenticated;
    std::map<boost::weak_ptr<comm::state>, std::vector<json::value>,
             boost::owner_less<boost::weak_ptr<comm::state>>>
        m_authenticated_ids;
    mutex_type m_mutex;
    boost::shared_ptr<PeerMonitor> m_peer_monitor;
    boostx::leaf_mutex<peer_monitor_tag> m_peer_monitor_mutex;
    RelayPeriods m_periods;
};

} // namespace Logic
