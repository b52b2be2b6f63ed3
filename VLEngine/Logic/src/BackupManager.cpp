/*
 * Maintains one backup connection to the server, opened by a timer in the background or at once
 * for a caller that needs it. The state lives in an inner object shared with the handlers on the
 * BACKUP pool; creating the outer handle arms the timer, destroying it stops the pool. When a
 * connection ends, its callback posts to the pool, and the handler there arms the timer again. A
 * caller's request uses the same connect step, then waits for authentication and receives a handle
 * whose hold keeps the link open. One mutex guards the shared state and must be held while
 * connecting.
 */
#include "Logic/BackupManager.hpp"

#include "TimeTexts.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/BackupConnection.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"
#include "comm/ssl_connection.hpp"
#include "dba/transaction.hpp"
#include "stdext/managed_ptr.hpp"
#include "stdext/mutex.hpp"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include <optional>
#include <stdexcept>

namespace Logic {

using applog::log_level;
using Data::RuntimeSettings;

namespace {

// The decimal port text raised by 10; std::invalid_argument for a text that is not a number.
std::string backup_development_port(std::string const& port) {
    // At most nine digits keep stoul and the sum in range: 999999999 gives 1000000009. Leading
    // zeros vanish, so "0080" becomes "90", while "9000" becomes "9010".
    if (port.empty() || port.size() > 9 || port.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("backup port is not a number: " + port);
    return std::to_string(std::stoul(port) + 10);
}

} // namespace

// Each pending timer wait or posted disconnect owns a reference to this object, so it can outlive
// the BackupManager handle. That is why the handle calls stop() explicitly instead of relying on
// destruction.
struct BackupManager::internal : boost::enable_shared_from_this<BackupManager::internal> {
    struct timer_handler {
        boost::shared_ptr<internal> self;
        void operator()(boost::system::error_code const& ec) const { self->on_timer(ec); }
    };
    struct disconnect_handler {
        boost::shared_ptr<internal> self;
        boost::shared_ptr<BackupConnectionStatus> status;
        void operator()() const { self->on_disconnect(*status); }
    };
    // on_disconnect takes the mutex, so it is posted to the pool rather than run inside whoever
    // triggers the callback, who may hold that mutex already.
    struct disconnect_callback {
        boost::shared_ptr<internal> self;
        boost::shared_ptr<BackupConnectionStatus> status;
        void operator()() const { self->pool.post(disconnect_handler{self, status}); }
    };

    internal(dba::db_sqlite const& d, BackupSettings const& s);

    void start_timer();
    void arm(BackupSettings::duration wait);
    // Empty before the first connect, after stop(), and once the last owner of the connection has
    // let go.
    boost::shared_ptr<BackupConnection> live() const {
        return connection ? connection->lock() : boost::shared_ptr<BackupConnection>();
    }
    boost::shared_ptr<BackupConnection> connect(bool interactive);
    void on_timer(boost::system::error_code const& ec);
    void on_disconnect(BackupConnectionStatus const& status);
    void stop();

    dba::db_sqlite db;
    comm::service_pool pool;
    // Null once stop() has run; connect() and on_disconnect() read that as the sign to do nothing
    // more.
    comm::ssl_context_ptr ssl_context;
    // Stays below pool, because the constructor makes the timer from the pool and members are
    // initialised in declaration order.
    boost::shared_ptr<boost::asio::deadline_timer> timer;
    std::string host;
    std::string port;
    // The certificate and key last loaded into ssl_context, kept to notice when the user database
    // holds different ones.
    json::value certificate;
    json::value private_key;
    bool inactive = false;
    BackupSettings::duration start_delay;
    std::int32_t backoff = 1;
    std::optional<boostx::managed_weak_ptr<BackupConnection>> connection;
    boostx::mutex<BackupManager> mutex;
    BackupSettings settings;
};

using manager_lock = boostx::mutex<BackupManager>::scoped_lock;

BackupManager::internal::internal(dba::db_sqlite const& d, BackupSettings const& s)
    : db(d), pool(1, "BACKUP"), ssl_context(comm::make_ssl_context()),
      timer(pool.make_shared<boost::asio::deadline_timer>()), host(s.default_host), port(s.default_port),
      start_delay(s.first_attempt), settings(s) {
    // The option overrides the built-in endpoint: "host:9000" replaces both parts, while a plain
    // "host" keeps the default port.
    if (Data::is_set(RuntimeSettings::backup)) {
        std::string const& value = RuntimeSettings::get(RuntimeSettings::backup);
        auto const colon = value.rfind(':');
        if (colon == std::string::npos) {
            host = value;
        } else {
            host = value.substr(0, colon);
            port = value.substr(colon + 1);
        }
    }
    // Comes after the override, so the raise by 10 applies to a port given there as well. A port
    // text that is not a number makes the constructor throw.
    if (RuntimeSettings::contains(RuntimeSettings::backup_test.key()) &&
        RuntimeSettings::get(RuntimeSettings::backup_test))
        port = backup_development_port(port);
    comm::add_verify_certificate(*ssl_context,
                                 Identity::server_root_certificate(Identity::server_role::backup));
    ssl_context->set_verify_mode(boost::asio::ssl::verify_peer);
}

void BackupManager::internal::start_timer() {
    APPLOG(log_level::info) << "BackupManager: sleeping for "
                            << std::chrono::duration_cast<std::chrono::seconds>(start_delay).count()
                            << " seconds";
    arm(start_delay);
}

void BackupManager::internal::arm(BackupSettings::duration wait) {
    // Setting a new expiry cancels a wait still pending, whose handler then gets an error and
    // returns, so two attempts are not queued side by side. The count is taken as milliseconds.
    timer->expires_from_now(boost::posix_time::milliseconds(wait.count()));
    timer->async_wait(timer_handler{shared_from_this()});
}

// Returns the live connection if there is one, whatever the interactive flag, and otherwise starts
// a new one without waiting for its handshake. The caller holds the mutex, or two threads could
// each open a connection. The result is empty after stop().
boost::shared_ptr<BackupConnection> BackupManager::internal::connect(bool interactive) {
    if (auto c = live()) return c;
    if (!ssl_context) return {};

    json::value cert, key;
    {
        // One transaction covers both reads, so the certificate and key belong together; it ends
        // before the decoding and the network work.
        auto const udb = Data::UserDB::get();
        dba::shared_transaction t(*udb);
        Data::User::Config config(*udb);
        cert = config.getValue(Data::User::ConfigKeys::remote_certificate, json::value());
        key = config.getPrivateKey();
    }
    // Decodes only when either value changed and both are present. The remembered pair is updated
    // only after the context has taken the new one, so a pair that fails to decode is tried again
    // at the next connect.
    if ((!(cert == certificate) || !(key == private_key)) && !cert.is_null() && !key.is_null()) {
        APPLOG(log_level::info) << "decoding certificate and private key";
        auto const x509 = comm::ssl::read_x509(cert.to_binary());
        auto const rsa = comm::ssl::read_rsa_private_key(key.to_binary());
        if (x509 && rsa) {
            APPLOG(log_level::info) << "common name: " << comm::ssl::x509_common_name(x509);
            for (auto const& name : comm::ssl::x509_alt_names(x509))
                APPLOG(log_level::info) << "alt name:    " << name;
            comm::use_certificate(*ssl_context, x509);
            comm::use_rsa_private_key(*ssl_context, rsa);
            certificate = cert;
            private_key = key;
        }
    }
    APPLOG(log_level::info) << "BackupManager: connecting to server " << host << ":" << port;
    auto conn = comm::ssl_connection::create(pool, ssl_context);
    auto status = boost::make_shared<BackupConnectionStatus>();
    auto bc = BackupConnection::create(*status, db, interactive, settings);
    // The status lives as long as the connection that writes it, whatever becomes of the callback.
    boostx::add_destruction_callback(bc, [status] {});
    connection.reset();
    // Registered before the start, so a link that fails immediately still leads to on_disconnect
    // and a further attempt. That handler waits for the mutex until the caller of connect()
    // releases it.
    connection.emplace(bc, disconnect_callback{shared_from_this(), status});
    conn->start(comm::protocol::AMF3, bc,
                comm::resolver_query{host, port, comm::resolver_flags::address_configured});
    return bc;
}

void BackupManager::internal::on_timer(boost::system::error_code const& ec) {
    // Reached when the wait was cancelled, by stop() or by a new expiry.
    if (ec) {
        APPLOG(log_level::info) << "BackupManager: " << ec.category().name() << ":" << ec.value();
        return;
    }
    settings.reach("timer");
    boost::shared_ptr<BackupConnection> c;
    {
        manager_lock lock(mutex);
        // A caller may have connected while the timer ran. Nothing is armed here, since the end of
        // that connection arms the timer.
        if (live()) return;
        if (inactive) {
            APPLOG(log_level::info) << "sleeping for 1 hour";
            arm(settings.retry);
            return;
        }
        c = connect(false);
    }
    if (!c) APPLOG(log_level::warning) << "BackupManager: not active";
}

void BackupManager::internal::on_disconnect(BackupConnectionStatus const& status) {
    settings.reach("disconnect");
    manager_lock lock(mutex);
    // Between the post and this handler a caller may have opened a new connection; the old one's
    // status then no longer matters.
    if (live()) {
        APPLOG(log_level::info) << "new connection already active";
        return;
    }
    if (!ssl_context) {
        APPLOG(log_level::info) << "manager is shutdown";
        return;
    }
    if (status.state == BackupConnectionStatus::work_complete) {
        inactive = true;
        backoff = 1;
    } else {
        // The doubling stops at 2048. The endpoint stays the one the manager started with: an endpoint an
        // option gave holds, so the retries never move to a built-in host the engine was pointed away from.
        backoff *= 2;
        if (backoff > 2047) backoff = 2048;
    }
    APPLOG(log_level::info) << "sleeping for " << time_texts::hh_mm_ss(settings.retry);
    arm(settings.retry);
}

void BackupManager::internal::stop() {
    APPLOG(log_level::debug) << "BackupManager::stop()";
    boost::shared_ptr<BackupConnection> c;
    {
        manager_lock lock(mutex);
        settings.reach("stop");
        // These steps share one hold of the mutex, so no connect() can slip in between: afterwards
        // the context is null and the connection is taken out for stopping below.
        pool.release_work();
        timer->cancel();
        ssl_context.reset();
        if (connection) {
            c = connection->lock();
            connection.reset();
        }
    }
    // The network connection is stopped and the pool joined without the lock: a handler on the BACKUP
    // thread that waits for it would keep both from ending.
    if (c) {
        boost::shared_ptr<comm::connection> conn;
        if (auto proto = c->get_protocol()) conn = proto->get_connection();
        // Dropped before the stop, so this frame does not keep the BackupConnection alive through
        // the join.
        c.reset();
        if (conn) conn->stop();
    }
    pool.interrupt();
    APPLOG(log_level::debug) << "BackupManager::stop() join";
    pool.join();
    pool.run_left_completions();
    APPLOG(log_level::debug) << "BackupManager::stop() done.";
}

// ---- the handle

void BackupManager::deleter::operator()(BackupManager* p) const {
    delete p;
}

boost::shared_ptr<BackupManager> BackupManager::create(dba::db_sqlite const& db,
                                                       BackupSettings const& settings) {
    boost::shared_ptr<BackupManager> m(new BackupManager, deleter());
    // Two steps, because arming the timer calls shared_from_this(), which needs a shared_ptr
    // already owning the object.
    m->internal_ = boost::make_shared<internal>(db, settings);
    m->internal_->start_timer();
    return m;
}

BackupManager::~BackupManager() {
    // Null when the construction of the inner object threw inside create().
    if (internal_) internal_->stop();
    APPLOG(log_level::debug) << "BackupManager destructed";
}

BackupManager::connection_type BackupManager::get_connection() {
    APPLOG_ASSERT(internal_ && "state");
    APPLOG(log_level::debug) << "BackupManager::get_connection() started";
    boost::shared_ptr<BackupConnection> c;
    {
        // Only the finding or making of the connection needs the lock; the wait for its authentication
        // runs without it, so that the BACKUP thread's handlers never wait behind this caller.
        manager_lock lock(internal_->mutex);
        c = internal_->connect(true);
    }
    if (!c) {
        APPLOG(log_level::warning) << "BackupManager: not started";
        return {};
    }
    internal_->settings.reach("wait");
    APPLOG(log_level::debug) << "BackupManager: hold connection";
    // Blocks until authentication, shutdown or the timeout. It also switches a connection begun in
    // the background to the longer-lived interactive idle setting.
    auto hold = c->hold_connection_open();
    if (!hold) {
        APPLOG(log_level::warning) << "BackupManager::get_connection() failed";
        return {};
    }
    return connection_type(std::move(c), std::move(hold));
}

std::string BackupManager::host() const {
    manager_lock lock(internal_->mutex);
    return internal_->host;
}

std::string BackupManager::port() const {
    manager_lock lock(internal_->mutex);
    return internal_->port;
}

// ---- connection_type

void BackupManager::connection_type::release() {
    // The hold goes first, so its release, which may arm the idle timer, happens while this handle
    // still refers to the connection.
    hold.reset();
    connection.reset();
}

json::value BackupManager::connection_type::call(std::string const& method, json::object const& args) const {
    APPLOG_ASSERT(connection);
    return connection->call_sync(json::string(method), args,
                                 boost::posix_time::milliseconds(connection->settings().call_timeout.count()),
                                 log_level::info);
}

void BackupManager::connection_type::restore_images() const {
    APPLOG_ASSERT(connection);
    connection->restore_images(hold);
}

json::binary BackupManager::connection_type::download_library(std::string const& id) const {
    APPLOG_ASSERT(connection);
    return connection->download_library(hold, id);
}

} // namespace Logic
