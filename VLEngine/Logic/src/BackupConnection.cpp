#include "Logic/BackupConnection.hpp"

#include "Data/Identity.hpp"
#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/exception.hpp"
#include "stdext/cleanup.hpp"
#include "stdext/managed_ptr.hpp"

#include <boost/asio/deadline_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <sstream>
#include <stdexcept>

namespace Logic {

using applog::log_level;

BackupSettings::BackupSettings() {
    Identity::endpoint const built_in = Identity::default_endpoint(Identity::server_role::backup);
    default_host = built_in.host;
    default_port = built_in.port;
}

struct BackupConnection::timer_type {
    explicit timer_type(boost::asio::io_context& ios) : timer(ios) {}
    boost::asio::deadline_timer timer;
};

namespace {

// A duration as the log lines give it: whole seconds, or seconds with a fraction for a test's short one.
std::string backup_seconds_text(std::chrono::milliseconds d) {
    std::ostringstream s;
    if (d.count() % 1000 == 0)
        s << d.count() / 1000;
    else
        s << static_cast<double>(d.count()) / 1000.0;
    return s.str();
}

} // namespace

BackupConnection::BackupConnection(BackupConnectionStatus& status, dba::db_sqlite const& db, bool interactive,
                                   BackupSettings const& settings)
    : comm::state(log_level::info), db_(db), status_(status),
      idle_time_(interactive ? settings.interface_idle : settings.background_idle), settings_(settings) {}

boost::shared_ptr<BackupConnection> BackupConnection::create(BackupConnectionStatus& status,
                                                             dba::db_sqlite const& db, bool interactive,
                                                             BackupSettings const& settings) {
    return boostx::managed_object_constructor::construct<BackupConnection>(status, db, interactive, settings);
}

BackupConnection::~BackupConnection() {
    APPLOG(log_level::debug) << "backup: connection destructed";
}

boost::shared_ptr<BackupConnection> BackupConnection::shared_from_this() {
    return boost::static_pointer_cast<BackupConnection>(comm::state::shared_from_this());
}

comm::state::method_handler BackupConnection::lookup_method(json::string const&, json::object const&) {
    return {};
}

// ---- authentication

void BackupConnection::connection_established() {
    auto const proto = protocol_ptr();
    auto const conn = proto->connection_ptr();
    if (!conn->using_compression()) conn->start_compression();
    json::object args = proto->get_parameters().get<json::object>();
    args[json::string("idString")] = json::value(Identity::user_agent());
    auto self = shared_from_this();
    call_async(
        "authenticate", args, [self](json::object const& reply) { self->authenticate_handler(reply); },
        log_level::info);
    APPLOG(log_level::debug) << "backup: authenticate call issued";
}

void BackupConnection::authenticate_handler(json::object const& reply) {
    long long const code = reply[json::string("code")].get_safe<long long>(-1);
    if (code != 0) {
        APPLOG(log_level::warning)
            << "backup: authenticate call failed (" << code << ") "
            << reply[json::string("error")].get_safe<json::string>(json::string()).str();
        close_link();
        return;
    }
    // Parameters that are not an object with an integer version end the connection like a refusal, so
    // that no caller waits for an authentication that cannot come.
    try {
        json::object const& data = reply[json::string("data")].get<json::object>();
        (void)data[json::string("protocolVersion")].get<long long>();
        protocol_ptr()->set_parameters(data);
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << "backup: authenticate call failed (0) " << e.what();
        close_link();
        return;
    }
    APPLOG(log_level::info) << "backup: authenticated -- starting work";
    hold_token token;
    {
        lock_type lock(mutex_);
        status_.state = BackupConnectionStatus::authenticated;
        authenticated_ = true;
        condition_.notify_all();
        token = hold_token_.lock();
        if (!token) token = new_token();
    }
    restore_images(token);
    start_backup(token);
    token.reset();
}

void BackupConnection::close_link() {
    {
        lock_type lock(mutex_);
        shutdown_ = true;
    }
    condition_.notify_all();
    if (auto proto = get_protocol())
        if (auto conn = proto->get_connection()) conn->write_shutdown();
}

// ---- hold tokens and idle shutdown

BackupConnection::hold_token BackupConnection::new_token() {
    // The release action owns the connection until it runs, and lets it go then: the token's control
    // block outlives the token while hold_token_ refers to it, and must not keep the connection alive.
    hold_token const cleanup = boostx::make_cleanup([self = shared_from_this()]() mutable noexcept {
        auto const connection = std::move(self);
        try {
            connection->hold_released();
        } catch (std::exception const& e) {
            APPLOG(log_level::error) << "backup: hold release: " << e.what();
        }
    });
    // The token points at this connection so that it tests true.
    hold_token token(cleanup, static_cast<void*>(this));
    hold_token_ = token;
    return token;
}

BackupConnection::hold_token BackupConnection::hold_connection_open() {
    hold_token token;
    hold_token result;
    bool expired = false;
    {
        lock_type lock(mutex_);
        APPLOG(log_level::debug) << "backup: creating hold token";
        token = hold_token_.lock();
        if (!token) {
            token = new_token();
            if (idle_timer_) {
                APPLOG(log_level::info) << "backup: cancel idle timer";
                idle_timer_->timer.cancel();
            }
        }
        auto const done = [this] { return authenticated_ || shutdown_.load(); };
        if (!done()) {
            APPLOG(log_level::debug) << "backup: hold_connection_open() waiting for authentication";
            condition_.wait_for(lock, settings_.authentication_wait, done);
        }
        if (shutdown_) {
            APPLOG(log_level::debug) << "backup: connection shutdown";
        } else if (!authenticated_) {
            APPLOG(log_level::warning) << "backup: no authentication within "
                                       << backup_seconds_text(settings_.authentication_wait) << " seconds";
            shutdown_ = true;
            expired = true;
        } else {
            idle_time_ = settings_.interface_idle;
            result = token;
        }
    }
    if (expired) {
        condition_.notify_all();
        // The link may not even have finished its handshake: it is stopped, not asked to close.
        if (auto proto = get_protocol())
            if (auto conn = proto->get_connection()) conn->stop();
    }
    // Dropped after the lock: this may be the last copy, whose release takes the lock.
    token.reset();
    return result;
}

void BackupConnection::hold_released() {
    boost::shared_ptr<comm::connection> conn;
    if (auto proto = get_protocol()) conn = proto->get_connection();
    lock_type lock(mutex_);
    if (!shutdown_ && status_.state != BackupConnectionStatus::work_complete) {
        status_.state = BackupConnectionStatus::work_complete;
        APPLOG(log_level::info) << "backup: work complete";
    }
    // A connection that has shut down has nothing left to close; a timer armed now would hold the
    // connection (and with it the library database) in a wait that a stopped pool never completes.
    if (shutdown_) return;
    if (!idle_timer_) {
        if (!conn) return;
        idle_timer_ = conn->pool().make_shared<timer_type>();
    }
    idle_timer_->timer.expires_from_now(boost::posix_time::milliseconds(idle_time_.count()));
    auto self = shared_from_this();
    idle_timer_->timer.async_wait(
        [self](boost::system::error_code const& ec) { self->idle_timer_handler(ec); });
    APPLOG(log_level::info) << "backup: idle connection shutdown in " << backup_seconds_text(idle_time_)
                            << " seconds";
}

void BackupConnection::idle_timer_handler(boost::system::error_code const& ec) {
    if (ec) {
        APPLOG(log_level::debug) << "backup: timer error: " << ec.message();
        return;
    }
    settings_.reach("idle");
    {
        lock_type lock(mutex_);
        if (!hold_token_.expired()) {
            APPLOG(log_level::warning) << "backup: hold outstanding (no shutdown)";
            return;
        }
        APPLOG(log_level::info) << "backup: idle connection shutdown";
    }
    close_link();
}

void BackupConnection::connection_shutdown() {
    boost::shared_ptr<timer_type> timer;
    {
        // Taken so that a waiter between its test and its wait cannot miss the wake-up.
        lock_type lock(mutex_);
        shutdown_ = true;
        timer = std::move(idle_timer_);
    }
    condition_.notify_all();
    if (timer) timer->timer.cancel();
}

} // namespace Logic
