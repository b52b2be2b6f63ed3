/*
 * Keeps one JSON link over TLS to a server, logs it in, and carries the calls of local sessions
 * over it. The factory splits the login text and starts a manager, whose timer opens the link from
 * the manager's own pool. When the link ends, a callback posts to that pool, and a status record
 * shared by link and manager decides where and when to connect next. Sessions hold the link
 * weakly, forward their calls over it and receive its notifications. The manager must be stopped
 * before it can go away, because its pending handlers hold it.
 */
#include "Logic/TransferUI.hpp"

#include "Data/Identity.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"
#include "comm/ssl_connection.hpp"
#include "json/base64.hpp"
#include "json/errors.hpp"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/crypto.h>

#include <optional>
#include <vector>

namespace Logic {

using applog::log_level;

namespace {

json::value transfer_member(json::object const& o, char const* key) {
    return o[json::string(key)];
}

std::string transfer_text(json::value const& v) {
    return v.get_safe<json::string>(json::string()).str();
}

// CRYPTO_memcmp reads the same number of bytes from both texts, so the sizes have to match first.
// Its running time does not depend on where the texts differ, so a wrong answer does not show how
// much of it was right.
bool transfer_same_text(std::string const& a, std::string const& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

// ---- the link

boost::shared_ptr<TransferUIConnection>
TransferUIConnection::create(boost::shared_ptr<TransferUIConnectionStatus> status, json::value user,
                             json::value password) {
    return boostx::managed_object_constructor::construct<TransferUIConnection>(std::move(status), std::move(user),
                                                                              std::move(password));
}

TransferUIConnection::TransferUIConnection(boost::shared_ptr<TransferUIConnectionStatus> status, json::value user,
                                           json::value password)
    : comm::state(log_level::info), m_user(std::move(user)), m_password(std::move(password)),
      m_status(std::move(status)) {}

boost::shared_ptr<TransferUIConnection> TransferUIConnection::shared_from_this() {
    return boost::static_pointer_cast<TransferUIConnection>(comm::state::shared_from_this());
}

// The set holds weak references: an attached session is not kept alive by the link.
void TransferUIConnection::attach_session(boost::shared_ptr<TransferUI> const& session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.insert(session);
}

void TransferUIConnection::detach_session(boost::shared_ptr<TransferUI> const& session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.erase(session);
}

// Sessions that died without detaching still have an entry in the set, so its size would count too
// many.
std::size_t TransferUIConnection::session_count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t n = 0;
    for (auto const& s : m_sessions)
        if (!s.expired()) ++n;
    return n;
}

void TransferUIConnection::shut_down() {
    if (auto p = get_protocol()) p->close();
}

// With x = H(salt + password) and y = H(challenge + x), the login sends H(verifier + y) and
// expects H(verifier + x) back. The inner digests enter the next hash as hex text, not as raw
// bytes, and the order of each concatenation matters. A server that stores just the salt and x can
// compute both results.
TransferUIConnection::proof TransferUIConnection::password_proof(std::string const& salt,
                                                                 std::string const& challenge,
                                                                 std::string const& verifier,
                                                                 std::string const& password) {
    std::string const x = comm::ssl::sha1_to_hex(salt + password);
    std::string const y = comm::ssl::sha1_to_hex(challenge + x);
    return {comm::ssl::sha1_to_hex(verifier + y), comm::ssl::sha1_to_hex(verifier + x)};
}

void TransferUIConnection::connection_established() {
    auto p = get_protocol();
    if (!p) return;
    if (auto c = p->get_connection()) c->set_keep_alive(true);
    json::object args = p->get_parameters().get_safe<json::object>(json::object());
    args[json::string("idString")] = json::value(json::string(Identity::user_agent()));
    // The first call names the user by a hash; the plain value goes out in the login call, after
    // the server has accepted the connect call and asked for a password.
    args[json::string("EngineId")] = json::value(json::string(comm::ssl::sha1_to_hex(transfer_text(m_user))));
    args[json::string("RW")] = json::value(true);
    // The reply handler holds a strong reference, so the link outlives the pending call.
    auto self = shared_from_this();
    call_async(
        "connect", args, [self](json::object const& reply) { self->connect_handler(reply); }, log_level::info);
}

void TransferUIConnection::connect_handler(json::object const& reply) {
    // A code that is missing or no integer reads as -1 and so counts as a refusal; login_handler
    // does the same.
    long long const code = transfer_member(reply, "code").get_safe<long long>(-1);
    if (code != 0) {
        APPLOG(log_level::error) << "connect call returned " << code << " " << transfer_member(reply, "error");
        shut_down();
        return;
    }
    json::object const data = transfer_member(reply, "data").get_safe<json::object>(json::object());
    auto p = get_protocol();
    if (!p) return;
    try {
        // TransferUI::connection_established later copies the link's parameters into each
        // session's protocol, so the reply has to be stored before sessions can use it.
        p->set_parameters(data);
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "connect reply not usable: " << e.what();
        shut_down();
        return;
    }
    if (data.count(json::string("redirect"))) {
        // The status is filled before the link is closed, because the closing leads to
        // on_disconnect, which reads it to choose the next server.
        m_status->state = 1;
        m_status->redirect = transfer_member(data, "redirect");
        shut_down();
        return;
    }
    // A missing member reads as 0, which ends the exchange without a login call and leaves the
    // link open.
    long long const protocol = transfer_member(data, "PasswordProtocol").get_safe<long long>(0);
    if (protocol == 0) {
        APPLOG(log_level::warning) << "password not requested";
        return;
    }
    json::object login;
    login[json::string("EngineId")] = m_user;
    login[json::string("RW")] = json::value(true);
    if (protocol == 1) {
        // The password itself, over the link whose server certificate was verified.
        login[json::string("Password")] = m_password;
    } else if (protocol == 2) {
        // A proof from the salt, the challenge and a fresh verifier: the password never leaves.
        std::string const verifier = json::detail::base64_encode(comm::ssl::random_bytes(16)).str();
        // The verifier is hashed and sent as its base64 text, 24 characters for the 16 bytes, so
        // both ends must hash that text and not the decoded bytes.
        auto const proof = password_proof(transfer_text(transfer_member(data, "PasswordSalt")),
                                          transfer_text(transfer_member(data, "PasswordChallenge")), verifier,
                                          transfer_text(m_password));
        login[json::string("Verifier")] = json::value(json::string(verifier));
        login[json::string("Password")] = json::value(json::string(proof.password));
        // Stored ahead of the login call, since the reply may arrive on another thread as soon as
        // the call is out.
        m_expected_confirm = proof.confirm;
    }
    auto self = shared_from_this();
    call_async(
        "login", login, [self](json::object const& r) { self->login_handler(r); }, log_level::info);
}

// Records the outcome in the shared status: 2 for a refused login, 3 for a good one. The manager's
// next_wait gives special treatment to state 1 alone, so a refusal leads to the ordinary long
// wait.
void TransferUIConnection::login_handler(json::object const& reply) {
    long long const code = transfer_member(reply, "code").get_safe<long long>(-1);
    if (code != 0) {
        APPLOG(log_level::error) << "login call returned " << code << " " << transfer_member(reply, "error");
        m_status->state = 2;
        shut_down();
        return;
    }
    // Filled just under password protocol 2; with protocol 1 there is nothing to compare and the
    // code alone decides.
    if (!m_expected_confirm.empty()) {
        // Only a party that knows the password can confirm it; any other answer is a refused login.
        json::object const data = transfer_member(reply, "data").get_safe<json::object>(json::object());
        if (!transfer_same_text(transfer_text(transfer_member(data, "Confirm")), m_expected_confirm)) {
            APPLOG(log_level::error) << "login call returned a wrong confirmation";
            m_status->state = 2;
            shut_down();
            return;
        }
    }
    APPLOG(log_level::info) << "TransferUIConnection: logged in";
    m_status->state = 3;
}

// The mutex stays locked while the sessions are notified, so notify must not attach or detach a
// session of this link on the same thread.
void TransferUIConnection::process_notification(json::string const& kind, json::value const& data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto const& weak : m_sessions)
        if (auto s = weak.lock()) s->notify(kind.str(), data);
}

void TransferUIConnection::connection_shutdown() {
    // Strong references are collected under the lock and the closing is done after it. Closing a
    // session can lead to its connection_shutdown, which calls detach_session; that would lock the
    // same mutex again and change the set during the loop.
    std::vector<boost::shared_ptr<TransferUI>> sessions;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto const& weak : m_sessions)
            if (auto s = weak.lock()) sessions.push_back(s);
    }
    for (auto const& s : sessions)
        if (auto p = s->get_protocol()) p->close();
}

// ---- the manager

struct TransferUIManager::internal {
    internal(json::value u, json::value p, settings s)
        : user(std::move(u)), password(std::move(p)), cfg(std::move(s)), pool("TRANSFER"),
          timer(pool.make_shared<boost::asio::deadline_timer>()) {}

    json::value const user;
    json::value const password;
    settings const cfg;
    // Must stay declared before timer: members are built in this order, and the timer is made from
    // the pool.
    comm::service_pool pool;
    // Emptied by stop: the mark every handler tests.
    comm::ssl_context_ptr context;
    // The next target: the configured default, or the server named by the last usable redirect.
    std::string host;
    std::string port;
    // Counts endings by doubling and decides when to give up a redirected server; it does not set
    // the length of the wait.
    unsigned backoff = 1;
    boost::shared_ptr<boost::asio::deadline_timer> timer;
    // Holds the link weakly together with the callback that runs when the link is destroyed. Empty
    // before the first attempt and after stop.
    std::optional<boostx::managed_weak_ptr<TransferUIConnection>> link;
    // The connection of the current attempt: stop ends it also before its link has a protocol.
    boost::weak_ptr<comm::connection> transport;

    boost::shared_ptr<TransferUIConnection> live_link() const {
        return link ? link->lock() : boost::shared_ptr<TransferUIConnection>();
    }
};

// A pending wait owns the manager through this handler, so the manager lives at least until the
// wait fires or is cancelled.
struct TransferUIManager::timer_handler {
    boost::shared_ptr<TransferUIManager> manager;
    void operator()(boost::system::error_code const& ec) const {
        // Any error counts as a cancelled wait. The text is category and number, for example
        // "system:125" for a cancelled wait on Linux.
        manager->on_timer(static_cast<bool>(ec),
                          ec ? std::string(ec.category().name()) + ":" + std::to_string(ec.value())
                             : std::string());
    }
};

struct TransferUIManager::disconnect_handler {
    boost::shared_ptr<TransferUIManager> manager;
    boost::shared_ptr<TransferUIConnectionStatus> status;
    void operator()() const { manager->on_disconnect(status); }
};

// Runs wherever the last reference to the link is dropped, possibly with the manager's mutex held
// there. It therefore just posts, and on_disconnect takes the mutex later from the pool. The
// status is shared so that it outlives the link it describes.
struct TransferUIManager::disconnect_callback {
    boost::shared_ptr<TransferUIManager> manager;
    boost::shared_ptr<TransferUIConnectionStatus> status;
    void operator()() const { manager->m_internal->pool.post(disconnect_handler{manager, status}); }
};

TransferUIManager::settings TransferUIManager::default_settings() {
    settings s;
    s.default_host = Identity::default_endpoint(Identity::server_role::proxy).host;
    s.default_port = "443";
    // If no root certificate can be had for this role, the general one is used, so the manager
    // still has a root to verify against.
    try {
        s.default_root = Identity::server_root_certificate(Identity::server_role::proxy);
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "TransferUIManager: " << e.what();
        s.default_root = Identity::root_certificate();
    }
    s.periods = RelayPeriods::from_environment();
    return s;
}

boost::shared_ptr<TransferUIManager> TransferUIManager::create(json::value user, json::value password) {
    return create(std::move(user), std::move(password), default_settings());
}

boost::shared_ptr<TransferUIManager> TransferUIManager::create(json::value user, json::value password,
                                                               settings s) {
    return boost::shared_ptr<TransferUIManager>(
        new TransferUIManager(std::move(user), std::move(password), std::move(s)), deleter());
}

TransferUIManager::TransferUIManager(json::value user, json::value password, settings s)
    : m_internal(std::make_unique<internal>(std::move(user), std::move(password), std::move(s))) {
    auto& m = *m_internal;
    m.host = m.cfg.default_host;
    m.port = m.cfg.default_port;
    // The generic method, default workarounds, single DH use, no SSLv2; no client certificate.
    m.context = comm::make_ssl_context();
    // On the client side this makes the handshake fail unless the server's certificate verifies.
    // Password protocol 1 sends the password itself and relies on it.
    m.context->set_verify_mode(boost::asio::ssl::verify_peer);
    comm::add_verify_certificate(*m.context, m.cfg.default_root);
}

TransferUIManager::~TransferUIManager() {
    APPLOG(log_level::debug) << "TransferUIManager: destructed";
}

// Kept apart from the constructor because shared_from_this needs an object that a shared pointer
// already owns. The first attempt follows one second later.
void TransferUIManager::start() {
    lock_type lock(m_mutex);
    m_internal->timer->expires_from_now(boost::posix_time::seconds(1));
    m_internal->timer->async_wait(timer_handler{shared_from_this()});
}

// A link counts as available from its creation in connect, so the one returned may still be
// connecting or logging in.
boost::shared_ptr<TransferUIConnection> TransferUIManager::get_connection() {
    lock_type lock(m_mutex);
    auto link = m_internal->live_link();
    if (!link) throw comm::connection_failure("proxy connection not available");
    return link;
}

// Must not be called from a thread of the pool, because join waits for those threads to end.
void TransferUIManager::stop() {
    auto& m = *m_internal;
    boost::shared_ptr<comm::connection> transport;
    {
        lock_type lock(m_mutex);
        APPLOG(log_level::debug) << "TransferUIManager::stop()";
        m.pool.release_work();
        boost::system::error_code ec;
        m.timer->cancel(ec);
        // The link's destruction callback would post to a pool that is about to end; it goes first.
        m.link.reset();
        transport = m.transport.lock();
        m.transport.reset();
        // From here on connect returns no link, on_disconnect returns early and a failed attempt
        // arms no timer, so nothing starts again once the lock is released.
        m.context.reset();
    }
    // Stopped also while it still resolves or connects: its pending work holds the link, whose callback
    // held this manager, which holds the pool.
    if (transport) transport->stop();
    m.pool.interrupt();
    APPLOG(log_level::debug) << "TransferUIManager::stop() join";
    m.pool.join();
    // Handlers left in the queue hold the manager, which owns the pool. Run now, with the context
    // empty, they log, return and let go of it.
    m.pool.run_left_completions();
}

std::pair<std::string, std::string> TransferUIManager::endpoint() {
    lock_type lock(m_mutex);
    return {m_internal->host, m_internal->port};
}

unsigned TransferUIManager::backoff() {
    lock_type lock(m_mutex);
    return m_internal->backoff;
}

// Makes the same decision as on_disconnect without arming the timer; host, port and backoff change
// all the same.
long long TransferUIManager::after_ending(TransferUIConnectionStatus const& status) {
    lock_type lock(m_mutex);
    return next_wait(lock, status);
}

void TransferUIManager::on_timer(bool cancelled, std::string const& error) {
    if (cancelled) {
        APPLOG(log_level::info) << "TransferUIManager: " << error;
        return;
    }
    // Declared outside the locked block, so this reference is dropped after the mutex is released.
    boost::shared_ptr<TransferUIConnection> link;
    {
        lock_type lock(m_mutex);
        // Nothing to arm here: when the live link ends, its callback leads to on_disconnect, which
        // sets the next wait.
        if (m_internal->live_link()) return;
        try {
            link = connect(lock);
        } catch (std::exception const& e) {
            APPLOG(log_level::error) << "TransferUIManager: connection attempt failed: " << e.what();
            // A fresh status carries no redirect, so an attempt that throws counts as an ordinary
            // ending. The context test keeps a stopped manager from waiting again.
            if (m_internal->context) arm_timer(lock, next_wait(lock, TransferUIConnectionStatus()));
            return;
        }
    }
    if (!link) APPLOG(log_level::warning) << "TransferUIManager: not active";
}

// The caller must hold the mutex, which the lock parameter stands for. The manager keeps weak
// references to both link and transport; once started, the connection's pending work is what keeps
// the link alive.
boost::shared_ptr<TransferUIConnection> TransferUIManager::connect(lock_type& lock) {
    auto& m = *m_internal;
    if (auto live = m.live_link()) return live;
    if (!m.context) return {};
    APPLOG(log_level::info) << "TransferUIManager: connecting to server " << m.host << ":" << m.port;
    auto conn = comm::ssl_connection::create(m.pool, m.context);
    auto status = boost::make_shared<TransferUIConnectionStatus>();
    auto link = TransferUIConnection::create(status, m.user, m.password);
    m.link.reset();
    // Set before the connection starts, so that even an attempt that fails at once reaches the
    // callback.
    m.link.emplace(link, disconnect_callback{shared_from_this(), status});
    m.transport = conn;
    conn->start(comm::protocol::JSON, link,
                comm::resolver_query{m.host, m.port, comm::resolver_flags::address_configured});
    (void)lock;
    return link;
}

void TransferUIManager::on_disconnect(boost::shared_ptr<TransferUIConnectionStatus> const& status) {
    lock_type lock(m_mutex);
    auto& m = *m_internal;
    // The report was posted and may arrive late, when another attempt already has a link; that
    // link's own ending will set the next wait.
    if (m.live_link()) {
        APPLOG(log_level::info) << "new connection already active";
        return;
    }
    if (!m.context) {
        APPLOG(log_level::info) << "manager is shutdown";
        return;
    }
    arm_timer(lock, next_wait(lock, *status));
}

// Returns the wait in seconds and sets the next target; the caller must hold the mutex. A redirect
// counts only with state 1, a string host and an integer port: a port given as "443" in quotes
// takes the ordinary path. That path returns 3600 whatever the backoff is.
long long TransferUIManager::next_wait(lock_type&, TransferUIConnectionStatus const& status) {
    auto& m = *m_internal;
    json::object const redirect = status.redirect.get_safe<json::object>(json::object());
    json::value const host = transfer_member(redirect, "host");
    json::value const port = transfer_member(redirect, "port");
    if (status.state == 1 && host.is_type<json::string>() && port.is_type<long long>()) {
        m.host = host.get<json::string>().str();
        m.port = std::to_string(port.get<long long>());
        m.backoff = 1;
        return m.backoff;
    }
    m.backoff *= 2;
    // Starting from 1, ten endings in a row give 1024 and keep the target; the eleventh gives 2048
    // and returns to the default server. The cap keeps the value at 2048 from then on, so it
    // cannot overflow.
    if (m.backoff > 2047) {
        m.backoff = 2048;
        m.host = m.cfg.default_host;
        m.port = m.cfg.default_port;
    }
    return 3600;
}

void TransferUIManager::arm_timer(lock_type&, long long seconds) {
    auto& m = *m_internal;
    // The second after a redirect is real; the hour counts the (possibly shortened) retry unit.
    auto const wait = seconds <= 1 ? RelayPeriods::duration(std::chrono::seconds(1))
                                   : RelayPeriods::duration(m.cfg.periods.retry_unit * seconds);
    // Logs the nominal wait, not the shortened one: with a retry unit of 10 milliseconds, 3600
    // waits 36 seconds but is still logged as 3600 seconds.
    APPLOG(log_level::info) << "sleeping for " << hms_text(seconds);
    // Setting a new expiry cancels a wait still pending, whose handler then reaches on_timer as
    // cancelled; so one wait at most is left to fire.
    m.timer->expires_from_now(boost::posix_time::milliseconds(wait.count()));
    m.timer->async_wait(timer_handler{shared_from_this()});
}

// ---- the session

boost::shared_ptr<comm::message_processor> TransferUI::create(boost::shared_ptr<TransferUIConnection> const& link) {
    return boost::shared_ptr<TransferUI>(new TransferUI(link), deleter());
}

TransferUI::TransferUI(boost::shared_ptr<TransferUIConnection> const& link)
    : comm::state(log_level::info), m_link(link) {}

boost::shared_ptr<TransferUI> TransferUI::self() {
    return boost::static_pointer_cast<TransferUI>(shared_from_this());
}

// Throws when the link is gone or has no protocol yet. Attaching comes last, so a session that
// failed here gets no notifications.
void TransferUI::connection_established() {
    auto link = m_link.lock();
    if (!link) throw comm::connection_failure("proxy connection terminated");
    auto lp = link->get_protocol();
    if (!lp) throw comm::connection_failure("protocol not available");
    if (auto p = get_protocol()) p->set_parameters(lp->get_parameters().get_safe<json::object>(json::object()));
    link->attach_session(self());
}

void TransferUI::connection_shutdown() {
    if (auto link = m_link.lock()) link->detach_session(self());
}

// Blocks the calling thread until the server has replied. The local strong reference keeps the
// link alive for the length of the call.
json::value_puller TransferUI::dispatch_call(json::string const& method, json::object const& args,
                                             status_function const&) {
    auto link = m_link.lock();
    if (!link) throw comm::connection_failure("proxy connection terminated");
    json::value const reply = link->call_sync(method, args, boost::none, log_level::info);
    return json::value_puller(http_reply(args, reply));
}

// Changes the reply just when the call carried "HTTP-Headers" and the reply is an object with both
// "Content" and "Content-Type"; then Content becomes binary. In any other case the reply goes back
// as it came.
json::value TransferUI::http_reply(json::object const& args, json::value const& reply) {
    if (!args.count(json::string("HTTP-Headers")) || !reply.is_type<json::object>()) return reply;
    json::object copy = reply.get<json::object>();
    auto content = copy.find(json::string("Content"));
    if (content == copy.end() || !copy.count(json::string("Content-Type"))) return reply;
    try {
        content->second = json::value(content->second.to_binary());
    } catch (json::bad_get const& e) {
        // A Content that cannot be turned into binary reaches the caller as a logic_error with the
        // cause attached.
        throw comm::logic_error("", e);
    }
    return json::value(std::move(copy));
}

// ---- the factory

std::pair<std::string, std::string> TransferUIFactory::split_login(std::string const& text) {
    // Starts with one empty piece, so that back() and pieces[0] are valid even for an empty text.
    // "a:b" gives "a" and "b", "a" gives "a" and an empty password, and pieces after the second
    // are dropped.
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ':') {
            pieces.back().push_back(text[i]);
            continue;
        }
        // A run of colons is one separator: "a::b" also gives "a" and "b".
        while (i + 1 < text.size() && text[i + 1] == ':')
            ++i;
        pieces.emplace_back();
    }
    return {pieces[0], pieces.size() > 1 ? pieces[1] : std::string()};
}

TransferUIFactory::TransferUIFactory(std::string const& login)
    : TransferUIFactory(login, TransferUIManager::default_settings()) {}

TransferUIFactory::TransferUIFactory(std::string const& login, TransferUIManager::settings s) {
    auto const [user, password] = split_login(login);
    m_manager = TransferUIManager::create(json::value(json::string(user)), json::value(json::string(password)),
                                          std::move(s));
    auto manager = m_manager;
    // A shared pointer runs its deleter even for a null pointer, so this one serves purely as a
    // guard. Copies of the factory share it, and the manager is stopped when the last copy goes.
    // It is set before start, so stop also runs if start throws.
    m_stop_guard = boost::shared_ptr<void const>(static_cast<void const*>(nullptr),
                                                 [manager](void const*) { manager->stop(); });
    m_manager->start();
}

// Both arguments are unused. With no link available get_connection throws, and no session is made.
boost::shared_ptr<comm::message_processor>
TransferUIFactory::operator()(boost::shared_ptr<comm::connection> const&, comm::protocol::protocol_type) const {
    return TransferUI::create(m_manager->get_connection());
}

} // namespace Logic
