/*
 * Runs the client's link to the account server: it authenticates with an RSA key, exchanges the
 * registration, starts the follow-up calls and closes the link once idle. Control passes from
 * connection_established() through the authenticate reply to authenticated(), send_registration()
 * and registration_reply(). A shared hold token travels with the later calls; when its last copy
 * goes, the idle timer is armed. m_mutex guards the status, server date, email state and timer,
 * while two condition variables wake callers waiting for authentication or for the email state.
 */
#include "Logic/RegConnection.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserEvents.hpp"
#include "Logic/PeerMonitor.hpp"
#include "Logic/RegManager.hpp"
#include "RegConnectionInternal.hpp"
#include "acquisition/platform.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/event_pool.hpp"
#include "comm/exception.hpp"
#include "comm/id_string.hpp"
#include "comm/ssl.hpp"
#include "dba/transaction.hpp"
#include "stdext/cleanup.hpp"
#include "stdext/managed_ptr.hpp"
#include "json/errors.hpp"

#include <boost/asio/deadline_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <ctime>
#include <mutex>
#include <stdexcept>

namespace Logic {

using applog::log_level;
namespace keys = Data::User::ConfigKeys;

namespace {

// Guards the text below, which belongs to the process and not to one connection, so it can be set
// before a connection exists.
std::mutex local_ui_mutex;
std::string local_ui_text;

// The Boost deadline timer and the synchronous calls take posix_time durations, while the periods
// are kept in chrono.
boost::posix_time::time_duration reg_posix(std::chrono::milliseconds d) {
    return boost::posix_time::milliseconds(d.count());
}

} // namespace

namespace reg_detail {

// The defaults let a reply without a code or error text still be logged, as code 0 and an empty
// text.
void log_failed(char const* method, json::object const& reply) {
    APPLOG(log_level::warning) << "RegConnection: " << method << " call failed ("
                               << member(reply, "code").get_safe<long long>(0) << ") "
                               << member(reply, "error").get_safe<json::string>(json::string()).str();
}

// UTC in whole seconds, such as 20261201T101010, the form that parse_iso_basic() reads back.
std::string iso_basic(std::chrono::system_clock::time_point t) {
    std::time_t const s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &tm);
    return text;
}

// Reads the first 15 characters as UTC and ignores the rest. The digits are checked first, so
// std::stoi cannot throw. Ranges are not checked: timegm carries an excess over, so month 13
// becomes January of the next year.
std::optional<std::chrono::system_clock::time_point> parse_iso_basic(std::string const& text) {
    if (text.size() < 15 || text[8] != 'T') return std::nullopt;
    for (std::size_t i = 0; i < 15; ++i)
        if (i != 8 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
    std::tm tm{};
    // A tm counts years from 1900 and months from 0, so 202612 becomes 126 and 11.
    tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(text.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(text.substr(6, 2));
    tm.tm_hour = std::stoi(text.substr(9, 2));
    tm.tm_min = std::stoi(text.substr(11, 2));
    tm.tm_sec = std::stoi(text.substr(13, 2));
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::chrono::system_clock::time_point server_time(json::value const& date) {
    auto const t = parse_iso_basic(date.get<json::string>().str());
    // Turns an unreadable date into an exception, so callers need no test of their own.
    if (!t) throw json::bad_get("not a time text: " + date.get<json::string>().str());
    return *t;
}

// For the log only, such as 2026-Dec-01 10:10:10; parse_iso_basic() does not read this form.
std::string time_text(std::chrono::system_clock::time_point t) {
    std::time_t const s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%b-%d %H:%M:%S", &tm);
    return text;
}

} // namespace reg_detail

// Defined here so that the class declaration needs only the name and not the Asio timer.
struct RegConnection::timer_type {
    explicit timer_type(boost::asio::io_context& ios) : timer(ios) {}
    boost::asio::deadline_timer timer;
};

// ---- creation and destruction

RegConnection::RegConnection(RegConnectionStatus& status, bool long_idle, RegPeriods periods)
    : m_status(status), m_idle_seconds(long_idle ? periods.long_idle : periods.short_idle),
      m_periods(std::move(periods)) {}

// Instances have to be owned by a shared pointer, because the handlers and hold tokens are built
// with shared_from_this().
boost::shared_ptr<RegConnection> RegConnection::create(RegConnectionStatus& status, bool long_idle,
                                                       RegPeriods periods) {
    return boostx::managed_object_constructor::construct<RegConnection>(status, long_idle,
                                                                        std::move(periods));
}

RegConnection::~RegConnection() {
    APPLOG(log_level::debug) << "RegConnection: destructed";
}

boost::shared_ptr<RegConnection> RegConnection::shared_from_this() {
    return boost::static_pointer_cast<RegConnection>(comm::state::shared_from_this());
}

// An empty handler for any name: this side offers no methods to the server.
comm::state::method_handler RegConnection::lookup_method(json::string const&, json::object const&) {
    return {};
}

// The handler refers to the connection weakly but keeps a copy of the token. A pending call
// therefore holds the link open without keeping the object alive.
RegConnection::handler_object RegConnection::make_handler(reply_function member, hold_token const& token) {
    return handler_object{shared_from_this(), token, member};
}

void RegConnection::handler_object::operator()(json::object const& reply) const {
    // The strong reference keeps the connection alive until the member function returns.
    auto self = connection.lock();
    if (!self) {
        APPLOG(log_level::debug) << "RegConnection: object gone";
        return;
    }
    ((*self).*member)(token, reply);
}

// Returned as a copy, so the caller can use it without the mutex while a reply changes the member.
json::value RegConnection::server_date() const {
    lock_type lock(m_mutex);
    return m_server_date;
}

std::string RegConnection::local_date_text() const {
    return reg_detail::iso_basic(m_periods.now());
}

// ---- authentication

void RegConnection::connection_established() {
    auto const proto = protocol_ptr();
    auto const conn = proto->connection_ptr();
    if (!conn->using_compression()) conn->start_compression();

    auto const db = Data::UserDB::get();
    Data::User::Config config(*db);
    json::value const stored = config.getPrivateKey();
    comm::ssl::rsa_ptr key;
    if (stored.is_type<json::string>() || stored.is_type<json::binary>()) {
        try {
            // A stored key that cannot be used leaves key empty, which leads to a new one below.
            key = comm::ssl::read_rsa_private_key(stored.to_binary());
        } catch (std::exception const&) {
            // Text that is not Base64 counts as no key; the key is replaced.
        }
    }
    if (!key) {
        key = comm::ssl::generate_rsa_key();
        if (!key) throw std::runtime_error("key generation failed");
        // Only pending for now: registration_reply() has the pending values written once the
        // server has answered with registration data.
        config.setPendingValue(keys::reg_rsakey, json::value(comm::ssl::write_rsa_private_key(key)));
    }

    // The signature covers a secret of this very session, so it proves possession of the private
    // key for this link and is of no use on another.
    stdx::binary const challenge = conn->session_secret(auth_purpose);
    stdx::binary const pub = comm::ssl::write_rsa_public_key(key);
    stdx::binary const sig = comm::ssl::rsa_sign(challenge, key);
    // The two lengths have to match roughly: with a 128-byte signature the public key may take at
    // most 142 bytes.
    if (!(pub.size() < sig.size() + 15))
        applog::assertion_failed("pub.size() < sig.size()+15", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    // Thrown before the call is issued, so a signature over an empty challenge never leaves.
    if (challenge.empty()) throw std::runtime_error("no session secret for the authentication");

    // The protocol's own parameters go along; the three entries below are added or replace those
    // of the same name.
    json::object args = proto->get_parameters().get<json::object>();
    args[json::string("idString")] = json::value(comm::local_id_string);
    args[json::string("PublicKey")] = json::value(pub);
    args[json::string("Signature")] = json::value(sig);
    call_async("authenticate", args, authenticate_handler{shared_from_this()}, log_level::info);
    APPLOG(log_level::debug) << "RegConnection: authenticate call issued";
}

// Carries no hold token, since the idle timer does not start before a token has been released. A
// refusal or a redirect closes the link here.
void RegConnection::authenticate_handler::operator()(json::object const& reply) const {
    auto self = connection.lock();
    if (!self) {
        APPLOG(log_level::debug) << "RegConnection: object gone";
        return;
    }
    if (!reg_detail::reply_ok(reply)) {
        reg_detail::log_failed("authenticate", reply);
        self->close_link();
        return;
    }
    json::object const data = reg_detail::member(reply, "data").get<json::object>();
    self->protocol_ptr()->set_parameters(data);
    if (reg_detail::has(data, "redirect")) {
        {
            // The status is set before the link closes, so whoever looks after the shutdown finds
            // the redirect target. m_authenticated stays false.
            lock_type lock(self->m_mutex);
            self->m_status.code = RegConnectionStatus::redirected;
            self->m_status.data = reg_detail::member(data, "redirect");
        }
        self->close_link();
        return;
    }
    self->authenticated(data);
}

void RegConnection::authenticated(json::object const& data) {
    APPLOG(log_level::info) << "RegConnection: authenticated -- starting work";
    hold_token token;
    {
        lock_type lock(m_mutex);
        m_server_date = reg_detail::member(data, "ServerDate");
        m_status.code = RegConnectionStatus::authenticated;
        m_authenticated = true;
        // Wakes hold_connection_open(); the flag was set under the same mutex, so a waiter cannot
        // miss it.
        m_auth_cond.notify_all();
        // A caller waiting in hold_connection_open() may already have made a token. Sharing it
        // keeps a single release, and so a single start of the idle timer, for all holders.
        token = m_hold.lock();
        if (!token) token = new_token(lock);
    }
    send_registration(token);
}

// Shutdown also ends the wait, or callers would hang on a link that never authenticates. The mutex
// must be held, and the caller has to tell the two outcomes apart.
bool RegConnection::auth_complete_predicate::operator()() const {
    return connection->m_authenticated || connection->m_shutdown.load();
}

// ---- hold tokens and idle closing

RegConnection::hold_token RegConnection::new_token(lock_type&) {
    // The cleanup handle points at nothing; the token points at this connection so that it tests true
    // while it holds the link.
    hold_token const cleanup = boostx::make_cleanup(start_timer{shared_from_this()});
    // The aliasing constructor shares the cleanup's reference count, so start_timer runs when the
    // last copy of the token goes.
    hold_token token(cleanup, static_cast<void*>(this));
    // Kept weakly: the connection can hand the current token to others without itself holding the
    // link open.
    m_hold = token;
    return token;
}

// Returns a token that keeps the link from idling out, or an empty one after a timeout or
// shutdown. A timeout of zero waits without limit. Do not call it with m_mutex held: the mutex is
// recursive and the wait gives up only one level.
RegConnection::hold_token RegConnection::hold_connection_open(std::chrono::milliseconds timeout) {
    hold_token token;
    hold_token result;
    {
        lock_type lock(m_mutex);
        APPLOG(log_level::debug) << "RegConnection: creating hold token";
        token = m_hold.lock();
        // The timer runs only while no token exists, so it needs cancelling only when a new one is
        // made.
        if (!token) {
            token = new_token(lock);
            if (m_timer) {
                APPLOG(log_level::info) << "RegConnection: cancel idle timer";
                m_timer->timer.cancel();
            }
        }
        auth_complete_predicate done{shared_from_this()};
        if (!done()) {
            APPLOG(log_level::debug) << "RegConnection: hold_connection_open() waiting for authentication";
            if (timeout.count() == 0)
                m_auth_cond.wait(lock, done);
            else
                m_auth_cond.wait_for(lock, timeout, done);
        }
        if (!done()) {
            APPLOG(log_level::debug) << "RegConnection: timeout waiting for authentication";
        } else if (m_shutdown) {
            APPLOG(log_level::debug) << "RegConnection: connection shutdown";
        } else {
            // Someone asked for the link, so a connection created with the short idle time keeps
            // the long one from now on.
            m_idle_seconds = m_periods.long_idle;
            result = token;
        }
    }
    // Dropped after the mutex: this may be the last copy, whose release arms the idle timer.
    token.reset();
    return result;
}

// Runs from the release of the last token, possibly inside a destructor, where an exception must
// not get out; hence the catch and the log line.
void RegConnection::start_timer::operator()() const noexcept {
    try {
        auto self = connection.lock();
        if (!self) {
            APPLOG(log_level::debug) << "RegConnection: object gone";
            return;
        }
        self->arm_idle_timer();
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "RegConnection: idle timer: " << e.what();
    }
}

void RegConnection::arm_idle_timer() {
    // The byte connection is taken before the mutex and let go after it.
    boost::shared_ptr<comm::connection> conn;
    if (auto proto = get_protocol()) conn = proto->get_connection();
    lock_type lock(m_mutex);
    // The first release marks the work as complete, and registration_changed() sends nothing
    // before that. After a shutdown the status stays as it is, so a redirect is not overwritten.
    if (!m_shutdown && m_status.code != RegConnectionStatus::work_complete) {
        m_status.code = RegConnectionStatus::work_complete;
        APPLOG(log_level::info) << "RegConnection: work complete";
    }
    if (!m_timer) {
        // Without a byte connection there is nothing to close and no pool to make the timer from.
        if (!conn) return;
        m_timer = conn->pool().make_shared<timer_type>();
    }
    // Setting a new expiry cancels a wait still pending; its handler then gets an error and
    // returns without closing the link.
    m_timer->timer.expires_from_now(reg_posix(m_idle_seconds));
    m_timer->timer.async_wait(handle_timer{shared_from_this()});
    APPLOG(log_level::info) << "RegConnection: idle connection shutdown in "
                            << std::chrono::duration_cast<std::chrono::seconds>(m_idle_seconds).count()
                            << " seconds";
}

// Cancelling the timer also ends here, with an error code, and must not close the link.
void RegConnection::handle_timer::operator()(boost::system::error_code const& ec) const {
    if (ec) {
        APPLOG(log_level::debug) << "RegConnection: timer error: " << ec.message();
        return;
    }
    auto self = connection.lock();
    if (!self) {
        APPLOG(log_level::debug) << "RegConnection: object gone";
        return;
    }
    self->idle_expired(ec);
}

void RegConnection::idle_expired(boost::system::error_code const&) {
    lock_type lock(m_mutex);
    // Cancelling cannot recall a handler that is already queued, so a token made at the last
    // moment is noticed here and keeps the link open.
    if (!m_hold.expired()) {
        APPLOG(log_level::warning) << "RegConnection: hold outstanding (no shutdown)";
        return;
    }
    APPLOG(log_level::info) << "RegConnection: idle connection shutdown";
    // Set before closing, so that a caller who arrives now gets an empty token and not a dying
    // link.
    m_shutdown = true;
    close_link();
}

// Protocol and connection may each be gone already; then nothing is left to close.
void RegConnection::close_link() {
    if (auto proto = get_protocol()) {
        if (auto conn = proto->get_connection()) conn->write_shutdown();
    }
}

void RegConnection::connection_shutdown() {
    {
        // Taken so that a waiter between its check and its wait cannot miss the signal; recursive, so a
        // link closed by a holder of the mutex takes it again without locking against itself.
        lock_type lock(m_mutex);
        m_shutdown = true;
    }
    // Both waits test m_shutdown, so each waiter wakes, sees the flag and gives up.
    m_auth_cond.notify_all();
    m_email_cond.notify_all();
    boost::shared_ptr<timer_type> timer;
    {
        lock_type lock(m_mutex);
        // Copied under the mutex and cancelled outside it; the copy keeps the timer alive until
        // then.
        timer = m_timer;
    }
    if (timer) timer->timer.cancel();
}

// ---- registration

void RegConnection::send_registration(hold_token const& token) {
    if (m_shutdown) return;
    auto const db = Data::UserDB::get();
    Data::User::Config config(*db);
    json::object args = config.getValues(keys::reg_user_prefix);
    // The address and the request for a confirmation mail are stored under the same prefix but
    // must not go out with this call.
    args.erase(json::string("Email"));
    args.erase(json::string("RequestConfirmationEmail"));
    call_async("setUserRegistration", args, make_handler(&RegConnection::registration_reply, token),
               log_level::info);
    APPLOG(log_level::debug) << "RegConnection: setUserRegistration call issued";
}

// Sends changed registration data again, but only once the first round of work is complete. Unlike
// in send_registration(), a failure to issue the call is logged and does not reach the caller.
void RegConnection::registration_changed(hold_token const& token) {
    {
        lock_type lock(m_mutex);
        if (m_status.code != RegConnectionStatus::work_complete) return;
    }
    if (m_shutdown) return;
    auto const db = Data::UserDB::get();
    Data::User::Config config(*db);
    json::object args = config.getValues(keys::reg_user_prefix);
    args.erase(json::string("Email"));
    args.erase(json::string("RequestConfirmationEmail"));
    try {
        call_async("setUserRegistration", args, make_handler(&RegConnection::registration_reply, token),
                   log_level::info);
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << "setUserRegistration call failed: " << e.what();
    }
}

// Publishes the email state to waiters, stores the reply in one transaction and then starts the
// follow-up calls. Each call started with the token holds the link, so the idle time begins only
// after the last of them is done.
void RegConnection::registration_reply(hold_token const& token, json::object const& reply) {
    if (!reg_detail::reply_ok(reply)) {
        reg_detail::log_failed("setUserRegistration", reply);
        return;
    }
    json::value const data_value = reg_detail::member(reply, "data");
    bool changed_profile = false;
    if (data_value.is_type<json::object>()) {
        json::object const& data = data_value.get<json::object>();
        {
            lock_type lock(m_mutex);
            m_email = reg_detail::member(data, "Email");
            // A missing EmailConfirmed becomes false and not null, because null means no answer
            // yet to check_email_confirmed().
            m_email_confirmed = json::value(reg_detail::member(data, "EmailConfirmed").get_safe<bool>(false));
        }
        m_email_cond.notify_all();

        auto const db = Data::UserDB::get();
        dba::unique_transaction t(*db);
        Data::User::Config config(*db);
        // Makes pending values permanent, among them a key newly generated in
        // connection_established().
        config.writePendingValues();
        json::value server_date;
        {
            lock_type lock(m_mutex);
            // The date from authentication is kept; the one in this reply only fills a gap.
            if (m_server_date.is_null()) m_server_date = reg_detail::member(data, "ServerDate");
            server_date = m_server_date;
        }
        if (!server_date.is_null()) {
            config.setValue(keys::reg_last_server_date, server_date);
            // Stored along with the server date, so the two can later be compared as a pair.
            config.setValue(keys::reg_last_local_date, json::value(local_date_text()));
        }
        // Here and below, a field the server leaves out keeps its stored value.
        if (reg_detail::has(data, "FirstName"))
            config.setValue(keys::reg_user_first_name, reg_detail::member(data, "FirstName"));
        if (reg_detail::has(data, "LastName"))
            config.setValue(keys::reg_user_last_name, reg_detail::member(data, "LastName"));
        json::value const email = reg_detail::member(data, "Email");
        if (!email.is_null()) {
            config.setValue(keys::reg_user_email, email);
            // The display address follows only a confirmed email that differs from it. Each change
            // raises the serial number by one, so a missing number counts as 0 and becomes 1.
            if (reg_detail::member(data, "EmailConfirmed").get_safe<bool>(false) &&
                !(config.getValue(keys::remote_display_email, json::value()) == email)) {
                config.setValue(keys::remote_display_email, email);
                long long const sn =
                    config.getValue(keys::remote_display_sn, json::value()).get_safe<long long>(0);
                config.setValue(keys::remote_display_sn, json::value(sn + 1));
                changed_profile = true;
            }
        }
        if (reg_detail::has(data, "EmailConfirmed"))
            config.setValue(keys::reg_user_email_confirmed, reg_detail::member(data, "EmailConfirmed"));
        if (reg_detail::has(data, "AccountId"))
            config.setValue(keys::reg_user_account_id, reg_detail::member(data, "AccountId"));
        if (reg_detail::has(data, "AccountSecret"))
            config.setValue(keys::reg_user_account_secret, reg_detail::member(data, "AccountSecret"));
        // The server has answered, so a request for a confirmation mail is not kept for later.
        config.setValue(keys::reg_user_request_confirmation_email, json::value());
        t.commit();
    }
    // After the commit: the peer monitor reads the new profile from the configuration.
    if (changed_profile) RegManager::profile_changed();

    bool confirmed;
    {
        lock_type lock(m_mutex);
        // Read again under the mutex, since check_email_confirmed() may have updated it in the
        // meantime.
        confirmed = m_email_confirmed.to_boolean();
    }
    // The client certificate, the links and the invitations wait for a confirmed address. Without
    // one, only a missing issuer certificate is fetched.
    if (confirmed) {
        get_client_certificate(token);
        link_get(token);
        send_pending_invitations(token);
    } else {
        auto const db = Data::UserDB::get();
        Data::User::Config config(*db);
        if (config.getValue(keys::remote_issuer_certificate, json::value()).is_null())
            get_issuer_certificate(token);
    }
    // The last three run whether or not the address is confirmed.
    send_version_details(token);
    start_uploads(token);
    report_stats(token);
}

// Gives the email and whether it is confirmed. Before the first registration reply it waits for
// that reply; a confirmed state is returned at once; an unconfirmed one is asked for again, since
// the user may have confirmed it by now. The last path blocks on calls to the server.
std::pair<json::value, bool>
RegConnection::check_email_confirmed(boost::shared_ptr<PeerMonitor> const& monitor) {
    {
        lock_type lock(m_mutex);
        if (m_email_confirmed.is_null()) {
            bool const answered = m_email_cond.wait_for(lock, m_periods.email_wait, [&] {
                return !m_email_confirmed.is_null() || m_shutdown.load();
            });
            // Only a timeout throws; a shutdown during the wait gives a null email and false.
            if (!answered) throw comm::call_timeout("no registration reply from the account server");
            if (m_email_confirmed.is_null()) return {json::value(), false};
            // This answer has just arrived, so it is returned even if unconfirmed, without a
            // second call.
            return {m_email, m_email_confirmed.to_boolean()};
        }
        if (m_email_confirmed.to_boolean() || m_shutdown) return {m_email, m_email_confirmed.to_boolean()};
    }

    // The mutex has been released by now, so replies handled meanwhile can take it. Each call gets
    // the full timeout, so both together may take twice as long.
    auto const timeout = reg_posix(m_periods.sync_call);
    json::value const reply = call_sync("setUserRegistration", json::object(), timeout, log_level::info);
    json::object const& data = reply.get<json::object>();
    json::value const email = reg_detail::member(data, "Email");
    bool const confirmed = reg_detail::member(data, "EmailConfirmed").get_safe<bool>(false);
    {
        lock_type lock(m_mutex);
        m_email = email;
        m_email_confirmed = json::value(confirmed);
    }
    if (confirmed) {
        json::value const certificate =
            call_sync("getClientCertificate", json::object(), timeout, log_level::info);
        // Without a usable certificate the confirmation is still stored; only the certificate and
        // its event are left out.
        bool const have_certificate =
            certificate.is_type<json::string>() || certificate.is_type<json::binary>();
        {
            auto const db = Data::UserDB::get();
            dba::unique_transaction t(*db);
            Data::User::Config config(*db);
            config.setValue(keys::reg_user_email_confirmed, json::value(true));
            config.setValue(keys::reg_user_email, email);
            // The same rule as in registration_reply(): a new address raises the serial number, an
            // unchanged one leaves it alone.
            if (!(config.getValue(keys::remote_display_email, json::value()) == email)) {
                config.setValue(keys::remote_display_email, email);
                long long const sn =
                    config.getValue(keys::remote_display_sn, json::value()).get_safe<long long>(0);
                config.setValue(keys::remote_display_sn, json::value(sn + 1));
                if (monitor) monitor->announce_online();
            }
            if (reg_detail::has(data, "AccountId"))
                config.setValue(keys::reg_user_account_id, reg_detail::member(data, "AccountId"));
            if (reg_detail::has(data, "AccountSecret"))
                config.setValue(keys::reg_user_account_secret, reg_detail::member(data, "AccountSecret"));
            if (have_certificate)
                config.setValue(keys::remote_certificate, json::value(certificate.to_string()));
            t.commit();
        }
        if (have_certificate) {
            // Posted after the commit, so handlers find the certificate already stored.
            Data::User::NewCertificate const event{certificate.to_binary()};
            comm::global_event_pool().internal_post(&event);
        }
    }
    // Read back under the mutex, so the pair is consistent even if another reply has changed it
    // since.
    lock_type lock(m_mutex);
    return {m_email, m_email_confirmed.to_boolean()};
}

void RegConnection::send_version_details(hold_token const& token) {
    using S = Data::RuntimeSettings;
    json::object args;
    args[json::string("VellumoVersion")] = json::value(Identity::version_string());
    args[json::string("Platform")] = json::value(platform::machine_name());
    args[json::string("EngineIdString")] = json::value(comm::local_id_string);
    // Optional entries are left out when unset, not sent as empty values.
    if (Data::is_set(S::partner)) args[json::string("PartnerId")] = json::value(S::get(S::partner));
    std::string const local = local_ui_string();
    if (!local.empty()) args[json::string("LocalUIString")] = json::value(local);
    call_async("setVersionDetails", args, make_handler(&RegConnection::on_version_reply, token),
               log_level::info);
    APPLOG(log_level::debug) << "RegConnection: setVersionDetails call issued";
}

// Nothing depends on the answer, but its token has held the link open until now.
void RegConnection::on_version_reply(hold_token const&, json::object const& reply) {
    if (!reg_detail::reply_ok(reply)) reg_detail::log_failed("setVersionDetails", reply);
}

// ---- local interface string

void RegConnection::set_local_ui_string(std::string const& text) {
    // Only stores the text; it goes out with the next send_version_details().
    std::lock_guard<std::mutex> lock(local_ui_mutex);
    local_ui_text = text;
}

// Returns a copy made under the lock, so a later set_local_ui_string() does not affect the caller.
std::string RegConnection::local_ui_string() {
    std::lock_guard<std::mutex> lock(local_ui_mutex);
    return local_ui_text;
}

} // namespace Logic
