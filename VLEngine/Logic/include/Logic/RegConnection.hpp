#pragma once
// The engine's RPC endpoint on one TLS connection to the account server. The account server manager
// (RegManager) makes one per connection attempt and learns from the shared RegConnectionStatus how it
// ended.
//
// Once the link is up the connection proves possession of the engine's RSA key: it signs a secret that
// only the two ends of this TLS session can derive (ssl_connection::session_secret with the purpose name
// below) and sends the public key with the signature. After the server accepts it, the registration and
// the start-up work run on the link. The link stays open while some work holds a hold token and closes
// after an idle delay once the last token is gone. The server makes no calls here: every call from it is
// answered with method not found.
//
// The process-wide local interface string is the "idString" that the local interface sent with its
// "version" call; the version details report it to the account server.

#include "Data/Ids.hpp"
#include "comm/state.hpp"
#include "json/value.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace boostx {
struct managed_object_constructor;
}

namespace Logic {

class PeerMonitor;
struct RegConnectionStatus;

// The waits of the account link. The defaults are the product's; tests shorten them.
struct RegPeriods {
    using duration = std::chrono::milliseconds;
    using clock_function = std::function<std::chrono::system_clock::time_point()>;

    duration first_wait{std::chrono::seconds(30)};
    duration first_wait_override{std::chrono::seconds(1)}; // with "reg" or "reg-test"
    duration retry_unit{std::chrono::seconds(1)};          // the retry value counts these
    duration hour{std::chrono::hours(1)};                  // the wait after a failure or completed work
    duration skip_window{std::chrono::hours(20)};
    duration short_idle{std::chrono::seconds(30)};
    duration long_idle{std::chrono::seconds(300)};
    duration hold_wait{std::chrono::seconds(10)};
    duration sync_call{std::chrono::seconds(5)};
    // The longest wait of the confirmation check for the first registration reply: the time-out of an
    // account call, so that a silent server cannot keep the manager locked.
    duration email_wait{std::chrono::seconds(60)};
    // The clock of the stored dates and of the manager's skip rule; empty: the system clock.
    clock_function clock;

    std::chrono::system_clock::time_point now() const {
        return clock ? clock() : std::chrono::system_clock::now();
    }
};

class RegConnection : public comm::state {
  public:
    // An untyped shared pointer whose last release ends the piece of work (start_timer).
    using hold_token = boost::shared_ptr<void>;
    using reply_function = void (RegConnection::*)(hold_token const&, json::object const&);

    // The purpose name of the authentication challenge (9 ASCII characters); the account server derives
    // the same secret with it.
    static constexpr char auth_purpose[] = "vlregauth";

    // The reply handler of a call that belongs to a piece of work: it keeps the work's token until the
    // reply has been handled.
    struct handler_object {
        boost::weak_ptr<RegConnection> connection;
        hold_token token;
        reply_function member;
        void operator()(json::object const& reply) const;
    };
    struct authenticate_handler {
        boost::weak_ptr<RegConnection> connection;
        void operator()(json::object const& reply) const;
    };
    struct auth_complete_predicate {
        boost::shared_ptr<RegConnection> connection;
        bool operator()() const;
    };
    struct start_timer {
        boost::weak_ptr<RegConnection> connection;
        void operator()() const noexcept;
    };
    struct handle_timer {
        boost::weak_ptr<RegConnection> connection;
        void operator()(boost::system::error_code const& ec) const;
    };
    struct timer_type;

    // `status` must outlive the connection; `long_idle` selects the long idle delay (interface requests)
    // over the short one (background work).
    static boost::shared_ptr<RegConnection> create(RegConnectionStatus& status, bool long_idle,
                                                   RegPeriods periods = RegPeriods());
    ~RegConnection() override;

    void connection_established() override;
    void connection_shutdown() override;
    method_handler lookup_method(json::string const& method, json::object const& args) override;

    // Waits for the authentication, at most `timeout` (zero: without limit), and returns a hold token;
    // empty when the time ran out or the link shut down first.
    hold_token hold_connection_open(std::chrono::milliseconds timeout);
    boost::shared_ptr<RegConnection> shared_from_this();
    handler_object make_handler(reply_function member, hold_token const& token);

    // The registration: sent after the authentication and again for every change once the first work
    // is complete.
    void send_registration(hold_token const& token);
    void registration_changed(hold_token const& token);
    void registration_reply(hold_token const& token, json::object const& reply);
    // (e-mail, confirmed) as the server last said; asks the server again while it says not confirmed.
    // Blocks the caller: at most the email wait for the first reply (then comm::call_timeout), and the
    // sync-call time-out per server call.
    std::pair<json::value, bool> check_email_confirmed(boost::shared_ptr<PeerMonitor> const& monitor);
    void send_version_details(hold_token const& token);

    // The client certificate: "setUsername" with a null name while no user name is stored, else
    // "getClientCertificate"; the reply is checked against the server's clock and the user name, stored
    // as Base64 text under "remote/certificate" and announced with Data::User::NewCertificate. The
    // issuer's certificate is kept beside it. request_certificate is the manager's entry.
    void get_client_certificate(hold_token const& token);
    void request_certificate(hold_token const& token);
    void certificate_reply(hold_token const& token, json::object const& reply);
    void get_issuer_certificate(hold_token const& token);
    static void issuer_certificate_reply(json::object const& reply);

    // Peer links: "linkGet" merges the server's link records into the peers table by version, sends back
    // what the server has not seen ("linkSet") and confirms the hashes both sides agree on
    // ("linkRefresh"). send_links sends the current state of the given peers.
    void link_get(hold_token const& token);
    void links_reply(hold_token const& token, json::object const& reply);
    void send_links(hold_token const& token, std::set<Data::User::PeerId> const& ids);
    // Invitations of peers in the invited state with an address ("inviteRequest"), each followed by its
    // photos ("invitePhotos"): the given peers, or every pending one.
    void send_invitations(hold_token const& token, std::set<Data::User::PeerId> const& ids);
    void send_pending_invitations(hold_token const& token);
    struct invite_handler;

    // The outbox: one chain at a time sends the queued files, newest name first, in chunks. A file leaves
    // the outbox once delivered, refused by the server or unreadable; a link that closes under an upload
    // keeps it queued for the next connection.
    void start_uploads(hold_token const& token);
    struct file_upload_handler;

    // Usage data and library statistics, at most once in twelve hours of the server's clock.
    void report_stats(hold_token const& token);
    void send_usage_data(hold_token const& token);
    void send_library_stats(hold_token const& token);

    json::value server_date() const;
    bool is_shutdown() const noexcept { return m_shutdown.load(); }

    static void set_local_ui_string(std::string const& text);
    static std::string local_ui_string();

  private:
    friend struct boostx::managed_object_constructor;
    // Recursive: the link may close on a thread that holds it (the idle expiry), and the close still
    // takes it to wake the waiters without a lost wake-up.
    using mutex_type = std::recursive_mutex;
    using lock_type = std::unique_lock<mutex_type>;

    RegConnection(RegConnectionStatus& status, bool long_idle, RegPeriods periods);

    void authenticated(json::object const& data);
    void on_version_reply(hold_token const& token, json::object const& reply);
    void send_invitations_where(hold_token const& token, std::set<Data::User::PeerId> const* ids);
    using upload_token = boost::shared_ptr<hold_token>;
    void next_upload(std::unique_lock<std::mutex>& lock, upload_token const& token);
    hold_token new_token(lock_type& lock);
    void arm_idle_timer();
    void idle_expired(boost::system::error_code const& ec);
    void close_link();
    std::string local_date_text() const;

    RegConnectionStatus& m_status;
    bool m_authenticated = false;
    json::value m_server_date;
    mutable mutex_type m_mutex;
    std::condition_variable_any m_auth_cond;
    boost::weak_ptr<void> m_hold;
    std::chrono::milliseconds m_idle_seconds;
    std::atomic<bool> m_shutdown{false};
    boost::shared_ptr<timer_type> m_timer;
    std::condition_variable_any m_email_cond;
    json::value m_email;
    json::value m_email_confirmed;
    std::mutex m_upload_mutex;
    boost::weak_ptr<boost::shared_ptr<void>> m_upload_hold;
    RegPeriods m_periods;
};

} // namespace Logic
