#pragma once
// Remote-UI mode: the local interface server hands every accepted connection to a TransferUI session,
// which forwards its calls over one JSON link through the relay server to the engine whose remote access
// a user name and password open, and passes that engine's notifications back.
//
// TransferUIManager keeps the link (pool "TRANSFER"): a first attempt one second after start, a new one
// an hour after a link ends (a second after a redirect, at the redirect's endpoint), and after eleven
// endings in a row the built-in endpoint again. The relay server is verified against one root; the link
// carries no client certificate and proves the user by "login". The password never reaches a log line.

#include "Logic/RelayPeriods.hpp"
#include "comm/state.hpp"
#include "stdext/managed_ptr.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace comm {
class connection;
}

namespace Logic {

class TransferUI;

// One connection attempt's outcome, written by its link and read after the link is gone.
struct TransferUIConnectionStatus {
    // 0: connecting or ended without an outcome below; 1: redirected; 2: login refused; 3: logged in.
    std::int32_t state = 0;
    json::value redirect; // the connect reply's "redirect" object
};

// The RPC endpoint of the link to the relay server.
class TransferUIConnection : public comm::state {
  public:
    static boost::shared_ptr<TransferUIConnection> create(boost::shared_ptr<TransferUIConnectionStatus> status,
                                                          json::value user, json::value password);
    boost::shared_ptr<TransferUIConnection> shared_from_this();

    void attach_session(boost::shared_ptr<TransferUI> const& session);
    void detach_session(boost::shared_ptr<TransferUI> const& session);
    std::size_t session_count();

    void connect_handler(json::object const& reply);
    void login_handler(json::object const& reply);

    void connection_established() override;
    void connection_shutdown() override;
    method_handler lookup_method(json::string const&, json::object const&) override { return {}; }
    void process_notification(json::string const& kind, json::value const& data) override;

    // The protocol-2 proof of a password: Z = SHA1HEX(verifier + SHA1HEX(challenge + X)) and the
    // confirmation SHA1HEX(verifier + X) that only a party knowing the password can give, where
    // X = SHA1HEX(salt + password).
    struct proof {
        std::string password;
        std::string confirm;
    };
    static proof password_proof(std::string const& salt, std::string const& challenge,
                                std::string const& verifier, std::string const& password);

  private:
    friend struct boostx::managed_object_constructor;
    TransferUIConnection(boost::shared_ptr<TransferUIConnectionStatus> status, json::value user,
                         json::value password);
    void shut_down();

    std::mutex m_mutex;
    std::set<boost::weak_ptr<TransferUI>, boost::owner_less<boost::weak_ptr<TransferUI>>> m_sessions;
    json::value const m_user;
    json::value const m_password;
    boost::shared_ptr<TransferUIConnectionStatus> const m_status;
    std::string m_expected_confirm; // set when a protocol-2 login is sent
};

class TransferUIManager : public boost::enable_shared_from_this<TransferUIManager> {
  public:
    struct timer_handler;
    struct disconnect_callback;
    struct disconnect_handler;
    struct internal;
    struct deleter {
        void operator()(TransferUIManager* p) const { delete p; }
    };

    // The built-in endpoint and the root that verifies it; `default_settings` gives the engine
    // identity's relay host, "443" and the root of the server links.
    struct settings {
        std::string default_host;
        std::string default_port = "443";
        std::string default_root;
        RelayPeriods periods;
    };
    static settings default_settings();

    static boost::shared_ptr<TransferUIManager> create(json::value user, json::value password);
    static boost::shared_ptr<TransferUIManager> create(json::value user, json::value password, settings s);
    ~TransferUIManager();

    void start();
    // The live link; comm::connection_failure "proxy connection not available" without one.
    boost::shared_ptr<TransferUIConnection> get_connection();
    void stop();

    // For tests: the endpoint of the next attempt and the failure counter.
    std::pair<std::string, std::string> endpoint();
    unsigned backoff();
    // For tests: runs the link-loss rule on an ended attempt's record, as if its link had gone; the
    // wait it chose, in seconds of the unscaled clock.
    long long after_ending(TransferUIConnectionStatus const& status);

  private:
    TransferUIManager(json::value user, json::value password, settings s);
    using lock_type = std::unique_lock<std::mutex>;
    boost::shared_ptr<TransferUIConnection> connect(lock_type& lock);
    void on_timer(bool cancelled, std::string const& error);
    void on_disconnect(boost::shared_ptr<TransferUIConnectionStatus> const& status);
    long long next_wait(lock_type& lock, TransferUIConnectionStatus const& status);
    void arm_timer(lock_type& lock, long long seconds);

    std::unique_ptr<internal> m_internal;
    std::mutex m_mutex;
};

// A local interface session that forwards everything over the link.
class TransferUI : public comm::state {
  public:
    struct deleter {
        void operator()(TransferUI* p) const { delete p; }
    };
    static boost::shared_ptr<comm::message_processor> create(boost::shared_ptr<TransferUIConnection> const& link);

    void connection_established() override;
    void connection_shutdown() override;
    json::value_puller dispatch_call(json::string const& method, json::object const& args,
                                     status_function const& status) override;
    method_handler lookup_method(json::string const&, json::object const&) override { return {}; }

    // The reply of an HTTP call with its "Content" as bytes (json::bad_get when it is neither text nor
    // binary); any other reply unchanged.
    static json::value http_reply(json::object const& args, json::value const& reply);

  private:
    explicit TransferUI(boost::shared_ptr<TransferUIConnection> const& link);
    boost::shared_ptr<TransferUI> self();
    boost::weak_ptr<TransferUIConnection> m_link;
};

// The session factory of the interface server in remote-UI mode; copies share the manager, and the last
// copy stops it.
class TransferUIFactory {
  public:
    // The user name and password of a "remote-ui" text: split at colons (adjacent ones count as one),
    // the first piece and the second; a missing piece is empty.
    static std::pair<std::string, std::string> split_login(std::string const& text);

    explicit TransferUIFactory(std::string const& login);
    TransferUIFactory(std::string const& login, TransferUIManager::settings s);

    boost::shared_ptr<comm::message_processor> operator()(boost::shared_ptr<comm::connection> const&,
                                                          comm::protocol::protocol_type) const;
    boost::shared_ptr<TransferUIManager> const& manager() const noexcept { return m_manager; }

  private:
    boost::shared_ptr<TransferUIManager> m_manager;
    boost::shared_ptr<void const> m_stop_guard;
};

} // namespace Logic
