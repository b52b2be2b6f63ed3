/*
 * Keeps the peers in the user database in step with the relay, with the peers' engines and with
 * this account's other engines. A commit that touches the peers table leads to
 * register_notifications on the link's strand, which compares the database with what was
 * registered before and sends the difference. Incoming messages enter through notification, are
 * dispatched by type, change rows inside transactions and are answered through relay_call. Library
 * announcements come from send_library, started by a peer coming online, by a delayed timer after
 * library commits or by a status change. Where both are needed, the user database transaction is
 * opened before m_mutex is taken.
 */
#include "Logic/PeerMonitor.hpp"

#include "Data/AlbumsTypes.hpp"
#include "Data/ConfigKeys.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "Data/UserViews.hpp"
#include "Logic/ApplicationBase.hpp"
#include "Logic/PeerManager.hpp"
#include "Logic/RegManager.hpp"
#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/exception.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"
#include "comm/state.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "json/encode.hpp"
#include "json/print.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace Logic {

using applog::log_level;
using Data::User::PeerId;
using Data::User::Peers;
namespace user_keys = Data::User::ConfigKeys;
namespace lib_keys = Data::Lib::ConfigKeys;

// The monitor's timer, and the acceptors' timers: commits on any thread re-arm the library timer, so its
// operations are serialised here.
struct PeerMonitor::timer_box {
    explicit timer_box(comm::service_pool const& p)
        : pool(p), timer(p.make_shared<boost::asio::deadline_timer>()) {}
    // Taken by the destructor and by the library commit hook around their timer operations. An
    // acceptor arms its own timer without it, since no other thread knows that timer yet.
    std::mutex mutex;
    comm::service_pool pool;
    boost::shared_ptr<boost::asio::deadline_timer> timer;
};

// Runs inside the commit of whichever thread wrote to the user database. It keeps only a weak
// reference, so a listener left in the database does not prolong the monitor's life.
struct PeerMonitor::user_commit_handler {
    explicit user_commit_handler(boost::shared_ptr<PeerMonitor> const& m) : monitor(m) {}
    bool operator()(dba::db_sqlite const& db, std::set<std::string> const& tables) const;
    boost::weak_ptr<PeerMonitor> monitor;
};

struct PeerMonitor::user_sync_handler {
    explicit user_sync_handler(boost::weak_ptr<PeerMonitor> m) : monitor(std::move(m)) {}
    void operator()() const;
    boost::weak_ptr<PeerMonitor> monitor;
};

struct PeerMonitor::lib_commit_perms {
    lib_commit_perms(boost::shared_ptr<PeerMonitor> const& m, std::string account)
        : monitor(m), account_id(std::move(account)), table(std::make_shared<table_name>()) {}
    bool operator()(dba::db_sqlite const& db, std::set<std::string> const& tables) const;
    boost::weak_ptr<PeerMonitor> monitor;
    std::string account_id;
    // The account's permission table as last read from the library's settings. The library has one
    // connection and the listener sees each of its commits, so the name read stays true until a commit
    // changes the settings table; a transfer writes its progress in a commit per block, and reading
    // the settings again for each of them is wasted work.
    struct table_name {
        std::mutex mutex;
        // No value means the settings have not been read yet. An empty string means they were read
        // and name no permission table for the account.
        std::optional<std::string> name;
    };
    // Behind a shared pointer because copies of this handler must work on the same cached name,
    // and a mutex cannot be copied.
    std::shared_ptr<table_name> table;
};

struct PeerMonitor::lib_sync_perms {
    explicit lib_sync_perms(boost::weak_ptr<PeerMonitor> m) : monitor(std::move(m)) {}
    void operator()(boost::system::error_code const& ec) const;
    boost::weak_ptr<PeerMonitor> monitor;
};

// Turns the peers of the set that are still in state 2 into active peers when its timer expires. It does
// not depend on the monitor: it runs also when the monitor has gone meanwhile.
struct PeerMonitor::invite_acceptor {
    // The timer is made on the pool that runs the strand, and shares ownership of its I/O service.
    invite_acceptor(std::set<Data::User::PeerId> peers, comm::protocol::strand_ptr strand,
                    comm::service_pool const& pool);
    void operator()(boost::system::error_code const& ec) const;
    std::set<Data::User::PeerId> peers;
    comm::protocol::strand_ptr strand;
    // The copy of the acceptor handed to async_wait carries this pointer, so the timer lives at
    // least until its own handler has been called.
    std::shared_ptr<timer_box> timer;
};

namespace {

// Bounds what is printed of a message: a long text, list or binary such as a photo would otherwise
// go into the log in full.
struct pm_monitor_log_format {};
std::ostream& operator<<(std::ostream& os, pm_monitor_log_format) {
    return os << json::max_length(128) << json::max_items(3) << json::binary_text("BINARY")
              << json::indent("  ");
}

json::string pm_key(char const* k) {
    return json::string(k);
}

// The member of a notification or message; an absent member fails as the accessors do.
json::value const& pm_member(json::object const& o, char const* name) {
    auto it = o.find(json::string(name));
    if (it == o.end()) throw std::out_of_range(std::string("missing member \"") + name + "\"");
    return it->second;
}

// A value that holds no text falls back to the empty string, so the handlers can reject it with a
// single empty() test.
std::string pm_text_or_empty(json::value const& v) {
    return v.get_safe<json::string>(json::string()).str();
}

// A message without a type yields the empty string, which matches no branch of the dispatchers and
// ends in their warning.
std::string pm_message_type(json::object const& message) {
    auto it = message.find(json::string("type"));
    return it == message.end() ? std::string() : pm_text_or_empty(it->second);
}

// A NULL column must be tested before get is called, and it travels as JSON null, which the
// receiving side can tell apart from an empty text.
template <class Column> json::value pm_nullable_text(Column const& c) {
    return c.is_null() ? json::value() : json::value(c.get());
}

template <class Column> json::value pm_nullable_integer(Column const& c) {
    return c.is_null() ? json::value() : json::value(static_cast<long long>(c.get()));
}

json::array pm_text_array(std::vector<std::string> const& texts) {
    json::array out;
    for (auto const& t : texts)
        out.push_back(json::value(t));
    return out;
}

bool pm_auto_accept_invite() {
    using S = Data::RuntimeSettings;
    // An option that was never set counts as off, so invitations wait for the user by default.
    return Data::is_set(S::auto_accept_invite) && S::get(S::auto_accept_invite);
}

// The registration values of this user: both must be stored, or nothing is registered.
struct pm_my_identity {
    json::value account;
    std::string account_hash;
    std::string email_hash;
    std::string caller;
    // Number of this user's profile version; null while none is stored.
    json::value caller_sn;
};

std::optional<pm_my_identity> pm_read_identity(dba::db_sqlite const& db) {
    Data::User::Config config(db);
    json::value const account = config.getValue(user_keys::reg_user_account_id, json::value());
    json::value const email = config.getValue(user_keys::reg_user_email, json::value());
    // Returning nothing stops the caller before it marks a peer as registered. The same peers
    // therefore count as new on the next call, when the values may have been stored.
    if (account.is_null() || email.is_null()) {
        APPLOG(log_level::warning) << "PeerMontior: account id or email missing";
        return std::nullopt;
    }
    pm_my_identity me;
    me.account = account;
    me.account_hash = Peers::make_account_hash(account.get<json::string>().str());
    me.email_hash = Peers::make_hash(email.get<json::string>().str());
    me.caller = PeerMonitor::display_name(db);
    me.caller_sn = config.getValue(user_keys::remote_display_sn, json::value());
    return me;
}

// Carries two profile numbers: caller_sn is the version of this user's own profile, callee_sn the
// version held here of the recipient's. handle_online on the other side compares both, so each
// side learns from one message whether its copy is out of date.
json::object pm_online_message(Peers const& row, pm_my_identity const& me) {
    json::object m;
    m[pm_key("type")] = json::value("online");
    m[pm_key("account")] = me.account;
    m[pm_key("caller")] = json::value(me.caller);
    m[pm_key("caller_sn")] = me.caller_sn;
    m[pm_key("callee")] = pm_nullable_text(row.peer_name);
    m[pm_key("callee_sn")] = pm_nullable_integer(row.profile_sn);
    m[pm_key("link")] = pm_nullable_text(row.link_id);
    return m;
}

// Account and e-mail are sent in clear inside the message because handle_invite hashes both and
// looks for the hashes among the sender's ids.
json::object pm_invite_message(Peers const& row, pm_my_identity const& me, json::value const& email) {
    json::object m;
    m[pm_key("type")] = json::value("invite");
    m[pm_key("account")] = me.account;
    m[pm_key("email")] = email;
    m[pm_key("caller")] = json::value(me.caller);
    m[pm_key("link")] = pm_nullable_text(row.link_id);
    m[pm_key("message")] = pm_nullable_text(row.invite_message);
    return m;
}

// "notify_connect": the messages by recipient hash, from these ids, delivered to recipients online now too.
json::object pm_connect_call(json::array from, json::object message_map) {
    json::object connect;
    connect[pm_key("from")] = json::value(std::move(from));
    connect[pm_key("include_online")] = json::value(true);
    connect[pm_key("message_map")] = json::value(std::move(message_map));
    return connect;
}

// {"hash", "state", "sn"} of every row the query loaded.
json::array pm_account_update_peers(Peers& p) {
    json::array out;
    // Starts at the current row and uses the result up; p cannot be listed a second time without
    // another query.
    for (; p.current_row() < p.rows(); ++p) {
        json::object o;
        o[pm_key("hash")] = pm_nullable_text(p.link_hash);
        o[pm_key("state")] = json::value(static_cast<long long>(p.peer_state_.get()));
        o[pm_key("sn")] = json::value(static_cast<long long>(p.peer_sn.get()));
        out.push_back(json::value(std::move(o)));
    }
    return out;
}

} // namespace

// ---- life

PeerMonitor::PeerMonitor() = default;

namespace {
std::mutex peer_link_source_mutex;
PeerMonitor::peer_link_source peer_link_source_value;
} // namespace

// While a source is set, get_peer_link asks it instead of PeerManager. An empty source restores
// the normal way.
void PeerMonitor::set_peer_link_source(peer_link_source source) {
    std::lock_guard<std::mutex> lock(peer_link_source_mutex);
    peer_link_source_value = std::move(source);
}

PeerMonitor::peer_link PeerMonitor::get_peer_link(std::string const& engine_id, bool wait) {
    peer_link_source source;
    {
        std::lock_guard<std::mutex> lock(peer_link_source_mutex);
        // Copied under the lock and called after it is released, so a slow source blocks nobody
        // and may itself call set_peer_link_source.
        source = peer_link_source_value;
    }
    if (source) return source(engine_id, wait);
    auto const manager = PeerManager::get_instance();
    if (!manager) return {};
    // With wait set the call can block until a path is connected; otherwise the handle comes back
    // at once. An empty handle, for example because no certificate is installed, gives a link
    // without functions, which the caller has to check for.
    auto handle = std::make_shared<PeerConnectionHandle>(wait ? manager->get_connection(engine_id)
                                                              : manager->get_handle(engine_id));
    if (!*handle) return {};
    peer_link link;
    // Both closures share one handle, so it stays in existence until the last copy of either is
    // gone.
    link.call = [handle](std::string const& method, json::object const& args,
                         boost::function<void(json::object const&)> handler) {
        handle->json_call(method, args, std::move(handler));
    };
    link.call_sync = [handle](std::string const& method, json::object const& args) {
        return handle->json_call(method, args);
    };
    return link;
}

PeerMonitor::PeerMonitor(boost::shared_ptr<comm::state> const& relay, RelayPeriods const& periods)
    : m_relay(relay), m_periods(periods) {
    // A relay without a protocol has neither a strand nor a pool to work on, so construction fails
    // with an exception instead of leaving a monitor that could never run. The timer uses the
    // connection's own pool.
    auto p = relay->get_protocol();
    if (!p) throw comm::connection_failure("protocol not available");
    auto c = p->connection_ptr();
    m_strand = p->strand();
    m_timer = std::make_shared<timer_box>(c->pool());
}

boost::shared_ptr<PeerMonitor> PeerMonitor::create(boost::shared_ptr<comm::state> const& relay,
                                                   RelayPeriods const& periods) {
    // start calls shared_from_this, so an object must be owned by a shared_ptr first; create is
    // the way to get one.
    return boost::shared_ptr<PeerMonitor>(new PeerMonitor(relay, periods), deleter());
}

PeerMonitor::~PeerMonitor() {
    // A default-constructed monitor has no timer box. Cancelling makes the pending wait complete
    // with an error code, on which lib_sync_perms returns without using the monitor.
    if (m_timer) {
        std::lock_guard<std::mutex> g(m_timer->mutex);
        boost::system::error_code ec;
        m_timer->timer->cancel(ec);
    }
}

// The commit listener comes first: a change to the peers made while the first registration runs
// then leads to another registration and is not lost. sync_account follows so that this account's
// other engines report what changed meanwhile.
void PeerMonitor::start() {
    Data::UserDB::get()->add_commit_listener(user_commit_handler(shared_from_this()));
    register_notifications();
    sync_account();
}

// Forgetting what was registered makes each peer count as new, so the next register_notifications
// sends everything again. Without this the comparison would find no difference and the new link
// would carry no registrations.
void PeerMonitor::connection_shutdown() {
    boostx::mutex<monitor_tag>::scoped_lock lock(m_mutex);
    m_registered_active.clear();
    m_registered_invited.clear();
}

std::set<PeerId> PeerMonitor::registered_active() {
    boostx::mutex<monitor_tag>::scoped_lock lock(m_mutex);
    return m_registered_active;
}

std::set<PeerId> PeerMonitor::registered_invited() {
    boostx::mutex<monitor_tag>::scoped_lock lock(m_mutex);
    return m_registered_invited;
}

void PeerMonitor::dummy_handler(json::object const&) {}

// Sends without waiting for a result; the answer goes to dummy_handler. If the relay object is
// gone the call is dropped silently, so callers must not take a return from here as proof of
// delivery.
void PeerMonitor::relay_call(char const* method, json::object const& args) {
    auto relay = m_relay.lock();
    if (!relay) return;
    try {
        relay->call_async(json::string(method), args, &PeerMonitor::dummy_handler, log_level::info);
    } catch (comm::exception const& e) {
        // The link is going: what was to be registered is registered again on the next link.
        APPLOG(log_level::debug) << "PeerMonitor: " << method << " not sent: " << e.what();
    }
}

// A stored display name wins. Otherwise the name is put together from first and last name and
// trimmed: "Ann" with no last name gives "Ann " and then "Ann"; with both absent the result is
// empty.
std::string PeerMonitor::display_name(dba::db_sqlite const& user_db) {
    Data::User::Config config(user_db);
    json::value const name = config.getValue(user_keys::remote_display_name, json::value());
    if (!name.is_null()) return name.get<json::string>().str();
    std::string full = pm_text_or_empty(config.getValue(user_keys::reg_user_first_name, json::value())) +
                       " " + pm_text_or_empty(config.getValue(user_keys::reg_user_last_name, json::value()));
    boost::algorithm::trim(full);
    return full;
}

// ---- notifications

void PeerMonitor::notification(std::string const& method, json::value const& data) {
    // The one entry for everything the relay pushes. Handlers below may throw on missing or
    // wrongly typed members and rely on the catch here; a transaction they had open then ends
    // without its commit. A method with another name falls through without effect.
    if (!data.is_type<json::object>()) {
        APPLOG(log_level::warning) << "invalid notification data: " << method << " "
                                   << pm_monitor_log_format() << data;
        return;
    }
    // Nothing a peer sends may end the link's strand: every failure ends here.
    try {
        json::object const& o = data.get<json::object>();
        APPLOG(log_level::debug) << "PeerMonitor: " << method << " " << pm_monitor_log_format() << data;
        if (method == "peer_disconnect") {
            peer_disconnect(pm_member(o, "ids").get<json::array>());
        } else if (method == "peer_connect") {
            json::array const ids = pm_member(o, "ids").get<json::array>();
            json::object const message = pm_member(o, "message").get<json::object>();
            peer_connect(ids, message);
        } else if (method == "peer_message") {
            json::array const ids = pm_member(o, "ids").get<json::array>();
            json::object const message = pm_member(o, "message").get<json::object>();
            peer_message(ids, message);
        }
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "PeerMonitor: exception: " << e.what();
    } catch (...) {
        APPLOG(log_level::error) << "PeerMonitor: exception: unknown";
    }
}

// In the messages handled below, the first id is the sending engine and, where a handler checks
// it, the second is the hash of the sender's account. Invitations are not accepted on this way,
// only through peer_connect.
void PeerMonitor::peer_message(json::array const& ids, json::object const& message) {
    std::string const type = pm_message_type(message);
    if (type == "online")
        handle_online(ids, message);
    else if (type == "library")
        handle_library(ids, message);
    else if (type == "profile_request")
        handle_profile_request(ids, message);
    else if (type == "profile_reply")
        handle_profile_reply(ids, message);
    else if (type == "transfer_request")
        handle_transfer_request(ids, message);
    else if (type == "transfer_reply")
        handle_transfer_reply(ids, message);
    else if (type == "account_update")
        handle_account_update(ids, message);
    else
        APPLOG(log_level::warning) << "PeerMonitor: invalid message: " << type;
}

void PeerMonitor::peer_connect(json::array const& ids, json::object const& message) {
    std::string const type = pm_message_type(message);
    if (type == "online") {
        handle_online(ids, message);
    } else if (type == "invite") {
        handle_invite(ids, message);
    } else if (type == "profile_reply") {
        handle_profile_reply(ids, message);
    } else if (type == "quiverly") {
        APPLOG(log_level::info) << "PeerMonitor: quiverly available";
        quiverly_available(ids, message);
    } else {
        APPLOG(log_level::warning) << "PeerMonitor: invalid connect: " << type;
    }
}

void PeerMonitor::peer_disconnect(json::array const& ids) {
    APPLOG(log_level::debug) << "PeerMonitor: disconnect " << pm_monitor_log_format() << json::value(ids);
    if (ids.empty()) return;
    std::string const engine = pm_text_or_empty(ids.front());
    {
        auto const db = Data::UserDB::get();
        dba::unique_transaction t(*db);
        Data::User::PeersLibraries libraries(*db);
        libraries.deleteWhere(libraries.engineid == engine);
        Data::User::PeersEngines engines(*db);
        engines.deleteWhere(engines.engineid == engine);
        t.commit();
    }
    boostx::mutex<monitor_tag>::scoped_lock lock(m_mutex);
    // Forgetting the announcement matters when the engine returns: send_library would otherwise
    // find its old record equal to the current list and send nothing.
    m_announced_libraries.erase(engine);
}

void PeerMonitor::handle_library(json::array const& ids, json::object const& message) {
    if (ids.empty()) {
        APPLOG(log_level::warning) << "PeerMonitor: invalid engine id";
        return;
    }
    std::string const engine = pm_text_or_empty(ids.front());
    auto const db = Data::UserDB::get();
    std::optional<PeerId> peer;
    {
        // Begun for upgrade because the decision whether the engine is known and the replacement
        // of its rows have to rest on the same state of the database.
        dba::upgrade_transaction upgrade(*db);
        Data::User::PeersEngines engines(*db);
        if (dba::query(dba::select(engines.peerid), engines.engineid == engine) == 0) {
            APPLOG(log_level::warning) << "PeerMonitor: engine not online";
            return;
        }
        if (!engines.peerid.is_null()) peer = engines.peerid.get();
        // The announcement replaces the engine's libraries as a whole, or not at all.
        dba::unique_transaction t(upgrade);
        Data::User::PeersLibraries old_rows(*db);
        old_rows.deleteWhere(old_rows.engineid == engine);
        // A missing "libraries" member or an element of the wrong type throws here, before the
        // commit, so the rows deleted just above are kept.
        for (json::value const& element : pm_member(message, "libraries").get<json::array>()) {
            json::object library = element.get<json::object>();
            Data::User::PeersLibraries row(*db);
            row.engineid.set(engine);
            auto handle = library.find(json::string("Handle"));
            // The handle gets a column of its own and is removed from the stored object, so that
            // lib_data does not hold it a second time.
            if (handle != library.end()) {
                row.lib_handle.set(handle->second);
                library.erase(json::string("Handle"));
            }
            row.lib_data.set(library);
            row.insert();
        }
        t.commit();
    }
    // Called after the scope above has closed its transactions. For an engine without a peer id
    // the libraries are stored, but no transfers are requested.
    if (peer) request_transfers(engine, *peer);
}

// ---- presence

void PeerMonitor::register_notifications() {
    APPLOG(log_level::debug) << "PeerMonitor::register_notifications()";
    auto relay = m_relay.lock();
    if (!relay) return;
    auto const udb = Data::UserDB::get();
    dba::db_sqlite const db(*udb);
    dba::shared_transaction t(db);
    // Locked after the database transaction. announce_online and send_library use the same order;
    // taking them the other way round could leave two threads waiting for each other.
    boostx::mutex<monitor_tag>::scoped_lock lock(m_mutex);

    std::set<PeerId> active_now, invited_now;
    {
        Peers p(db);
        // An active peer is registered under the hash of its account and an invited one under the
        // hash of its e-mail, so rows that lack the needed column are left out.
        active_now = dba::query_set(p.peerid, p.peer_state_ == Peers::active && p.account_id.isNotNull());
        invited_now = dba::query_set(p.peerid, p.peer_state_ == Peers::invited && p.peer_email.isNotNull());
    }
    // Compares the database with the last registration. If {1, 2} is registered and the database
    // has {2, 3}, then 3 is new and 1 is gone; 2 causes no traffic.
    std::set<PeerId> new_active, gone_active, new_invited, gone_invited;
    for (auto const& id : active_now)
        if (!m_registered_active.count(id)) new_active.insert(id);
    for (auto const& id : m_registered_active)
        if (!active_now.count(id)) gone_active.insert(id);
    for (auto const& id : invited_now)
        if (!m_registered_invited.count(id)) new_invited.insert(id);
    for (auto const& id : m_registered_invited)
        if (!invited_now.count(id)) gone_invited.insert(id);

    // Withdrawal of the registrations of peers that left their state. The ids stay in the map; a later
    // registration overwrites them.
    if (!gone_active.empty() || !gone_invited.empty()) {
        std::vector<std::string> withdrawn;
        auto const withdraw = [&](std::set<PeerId> const& gone, std::set<PeerId>& registered) {
            for (auto const& id : gone) {
                auto it = m_registration_ids.find(id);
                if (it != m_registration_ids.end()) withdrawn.push_back(it->second);
                registered.erase(id);
            }
        };
        // Withdrawal has to come before the registrations below. A peer that went from invited to
        // active is in gone_invited and new_active at once: its entry in m_registration_ids is
        // still the e-mail hash, which must be cancelled before the account hash overwrites it.
        withdraw(gone_active, m_registered_active);
        withdraw(gone_invited, m_registered_invited);
        if (!withdrawn.empty()) {
            json::object args;
            args[pm_key("ids")] = json::value(pm_text_array(withdrawn));
            args[pm_key("send_disconnect")] = json::value(true);
            relay_call("notify_cancel", args);
        }
    }

    if (pm_auto_accept_invite()) {
        Peers p(db);
        std::set<PeerId> const requests = dba::query_set(p.peerid, p.peer_state_ == Peers::request);
        if (!requests.empty()) {
            // Each run that finds open requests starts an acceptor with a timer of its own.
            // Several may wait for the same peer, which does no harm: the update requires the
            // request state, so the later ones change nothing.
            invite_acceptor acceptor(requests, m_strand, m_timer->pool);
            acceptor.timer->timer->expires_from_now(
                boost::posix_time::milliseconds(m_periods.minute.count()));
            acceptor.timer->timer->async_wait(acceptor);
        }
    }

    // The usual end of a call after a commit that changed only other columns; the identity is not
    // even read then.
    if (new_active.empty() && new_invited.empty()) return;
    auto const me = pm_read_identity(db);
    if (!me) return;

    if (!new_active.empty()) {
        Peers p(db);
        if (dba::query(dba::select_set(p), p.peerid.in(new_active), dba::order(p.peerid)) != 0) {
            std::vector<std::string> ids;
            json::object message_map;
            for (; p.current_row() < p.rows(); ++p) {
                std::string const k = p.hashAccountId();
                ids.push_back(k);
                message_map[json::string(k)] = json::value(pm_online_message(p, *me));
                // Marked while the message is being built, not after delivery. If the link fails,
                // connection_shutdown clears these marks and the peer is registered again later.
                m_registered_active.insert(p.peerid.get());
                m_registration_ids[p.peerid.get()] = k;
            }
            json::array const from = pm_text_array({me->account_hash});
            json::object disconnect;
            disconnect[pm_key("ids")] = json::value(pm_text_array(ids));
            disconnect[pm_key("from")] = json::value(from);
            disconnect[pm_key("message")] = json::value();
            relay_call("notify_disconnect", disconnect);
            relay_call("notify_connect", pm_connect_call(from, std::move(message_map)));
        }
    }

    if (!new_invited.empty()) {
        Peers p(db);
        if (dba::query(dba::select_set(p), p.peerid.in(new_invited), dba::order(p.peerid)) != 0) {
            json::value const email =
                Data::User::Config(db).getValue(user_keys::reg_user_email, json::value());
            json::object message_map;
            for (; p.current_row() < p.rows(); ++p) {
                std::string const k = p.hashEmail();
                message_map[json::string(k)] = json::value(pm_invite_message(p, *me, email));
                m_registered_invited.insert(p.peerid.get());
                m_registration_ids[p.peerid.get()] = k;
            }
            // Sent from both the account hash and the e-mail hash, because handle_invite on the
            // other side refuses an invitation unless it finds both among the ids.
            relay_call("notify_connect", pm_connect_call(pm_text_array({me->account_hash, me->email_hash}),
                                                         std::move(message_map)));
        }
    }
}

// Sends the online message to every active peer with an account id, without looking at what is
// registered already, and records them as registered so that the next register_notifications does
// not repeat them. Unlike that function it withdraws nothing and leaves invitations alone.
void PeerMonitor::announce_online() {
    auto relay = m_relay.lock();
    if (!relay) return;
    auto const udb = Data::UserDB::get();
    dba::db_sqlite const db(*udb);
    dba::shared_transaction t(db);
    boostx::mutex<monitor_tag>::scoped_lock lock(m_mutex);
    auto const me = pm_read_identity(db);
    if (!me) return;
    Peers p(db);
    if (dba::query(dba::select_set(p), p.peer_state_ == Peers::active && p.account_id.isNotNull(),
                   dba::order(p.peerid)) == 0)
        return;
    json::object message_map;
    for (; p.current_row() < p.rows(); ++p) {
        std::string const k = p.hashAccountId();
        message_map[json::string(k)] = json::value(pm_online_message(p, *me));
        m_registered_active.insert(p.peerid.get());
        m_registration_ids[p.peerid.get()] = k;
    }
    relay_call("notify_connect", pm_connect_call(pm_text_array({me->account_hash}), std::move(message_map)));
}

namespace {

// "notify_once" to this account's other engines.
json::object pm_account_update_call(std::string const& account, json::object message) {
    // Recipient and sender are the same account hash, since the message goes from one engine of
    // the account to the others. handle_account_update accepts it only if that hash stands second
    // among the ids.
    json::array const me = pm_text_array({Peers::make_account_hash(account)});
    json::object args;
    args[pm_key("ids")] = json::value(me);
    args[pm_key("from")] = json::value(me);
    args[pm_key("message")] = json::value(std::move(message));
    return args;
}

} // namespace

// Offers this engine's whole view of the peers to the account's other engines. The sync flag makes
// handle_account_update answer in any case and add rows that are not in the list, so both sides
// can even out in one exchange.
void PeerMonitor::sync_account() {
    auto const udb = Data::UserDB::get();
    dba::db_sqlite const db(*udb);
    json::object args;
    {
        dba::shared_transaction t(db);
        Data::User::Config config(db);
        std::string const account =
            pm_text_or_empty(config.getValue(user_keys::reg_user_account_id, json::value()));
        if (account.empty()) {
            APPLOG(log_level::warning) << "PeerMonitor: my account id unknown";
            return;
        }
        json::value const profile_sn = config.getValue(user_keys::remote_display_sn, json::value());
        Peers p(db);
        dba::query(dba::select(p.link_hash, p.peer_state_, p.peer_sn),
                   p.peer_state_ == Peers::active || p.peer_state_ == Peers::ignored ||
                       p.peer_state_ == Peers::removed,
                   dba::order(p.peerid));
        json::object message;
        message[pm_key("type")] = json::value("account_update");
        message[pm_key("sync")] = json::value(true);
        message[pm_key("peers")] = json::value(pm_account_update_peers(p));
        message[pm_key("profile_sn")] = profile_sn;
        args = pm_account_update_call(account, std::move(message));
    }
    // Sent after the transaction has ended, so the database is not held while the call is made.
    relay_call("notify_once", args);
}

// The short form of sync_account for peers that just changed: only the given ids and no sync flag,
// so a receiver answers only if it holds something newer. Ids that no longer exist are ignored,
// and if none is left nothing is sent.
void PeerMonitor::update_peers(std::set<PeerId> const& ids) {
    auto const udb = Data::UserDB::get();
    dba::db_sqlite const db(*udb);
    json::object args;
    {
        dba::shared_transaction t(db);
        Peers p(db);
        if (dba::query(dba::select(p.link_hash, p.peer_state_, p.peer_sn), p.peerid.in(ids),
                       dba::order(p.peerid)) == 0)
            return;
        json::array peers = pm_account_update_peers(p);
        Data::User::Config config(db);
        std::string const account =
            pm_text_or_empty(config.getValue(user_keys::reg_user_account_id, json::value()));
        if (account.empty()) {
            APPLOG(log_level::warning) << "PeerMonitor: my account id unknown";
            return;
        }
        json::object message;
        message[pm_key("type")] = json::value("account_update");
        message[pm_key("peers")] = json::value(std::move(peers));
        message[pm_key("profile_sn")] = config.getValue(user_keys::remote_display_sn, json::value());
        args = pm_account_update_call(account, std::move(message));
    }
    relay_call("notify_once", args);
}

// ---- library announcement

void PeerMonitor::send_library(PeerId const& peer) {
    boost::shared_ptr<Data::LibDB> lib;
    try {
        // With no library open there is nothing to announce, and the peer's engines keep what they
        // were told before.
        lib = Data::LibDB::current();
    } catch (comm::handle_error const& e) {
        APPLOG(log_level::info) << "library not open (" << e.what() << ")";
        return;
    }
    dba::db_sqlite const ldb(*lib);
    auto const udb = Data::UserDB::get();
    dba::db_sqlite const db(*udb);
    dba::shared_transaction user_transaction(db);
    std::string const account =
        pm_text_or_empty(Data::User::Config(db).getValue(user_keys::reg_user_account_id, json::value()));
    if (account.empty()) {
        APPLOG(log_level::info) << "account not set";
        return;
    }
    std::string peer_account;
    {
        Peers p(db);
        // Only active peers get a library. The account id read here is what the album permissions
        // are checked against further down; it stays empty when the column is NULL.
        if (dba::query(dba::select(p.account_id), p.peerid == peer && p.peer_state_ == Peers::active) == 0) {
            APPLOG(log_level::warning) << "send_library: peer not found";
            return;
        }
        if (!p.account_id.is_null()) peer_account = p.account_id.get();
    }
    std::set<std::string> groups;
    {
        Data::User::PeersGroupsWithGroups g(db);
        groups = dba::query_set(g.group_guid, g.PeersGroups::peerid == peer);
    }

    std::vector<std::string> recipients;
    json::array types;
    json::value description;
    {
        boostx::mutex<monitor_tag>::scoped_lock lock(m_mutex);
        // The set remembers which library connections already have the commit hook, so repeated
        // calls do not add a second one. It is installed before the checks below can return, so
        // that a library without permissions today is still watched for the commit that grants
        // some.
        if (m_perm_hook_connections.insert(weak_db(ldb.state)).second)
            ldb.add_commit_listener(lib_commit_perms(shared_from_this(), account));
        dba::shared_transaction lib_transaction(ldb);
        Data::Lib::Config config(ldb);
        bool const sharing = config.getAccountValue(account, lib_keys::sharing_enable_suffix, json::value())
                                 .get_safe<bool>(false);
        std::string const table = config.getAccountString(account);
        if (table.empty()) {
            APPLOG(log_level::info) << "no permissions set";
            return;
        }
        description = config.getValue(lib_keys::db_description, json::value());
        // Switched-off sharing does not return: types stays empty and the loop over the engines
        // still runs, so an engine that was told of albums earlier gets an empty list. A missing
        // permission table, by contrast, returns above and sends nothing.
        if (!sharing) {
            APPLOG(log_level::info) << "library sharing disabled";
        } else {
            Data::Lib::AlbumsPermissions perms(ldb, table);
            Data::Lib::AlbumsImagesWithImages contents(ldb);
            // An album counts if the permission table allows it for the peer's account or one of
            // its groups and it has at least one image that is present and not hidden. Empty
            // albums therefore do not make their type appear.
            std::set<Data::Lib::AlbumId> const albums =
                dba::query_set(contents.AlbumsImages::albumid,
                               contents.present && !contents.hidden &&
                                   perms.allowAlbum(contents.AlbumsImages::albumid, peer_account, groups));
            Data::Lib::Albums a(ldb);
            std::set<std::string> const present_types = dba::query_set(a.album_type, a.albumid.in(albums));
            if (present_types.empty()) {
                APPLOG(log_level::info) << "no albums shared";
            } else {
                // Runs over the fixed type list and not over the query result, so equal contents
                // always come out in the same order. The comparison with the recorded array below
                // depends on that.
                for (auto const& t : Data::Lib::AlbumsTypes{}) {
                    if (!present_types.count(t.type)) continue;
                    json::object entry;
                    entry[pm_key("Type")] = json::value(t.type);
                    entry[pm_key("Description")] = json::value(t.description);
                    types.push_back(json::value(std::move(entry)));
                }
            }
        }
        Data::User::PeersEngines engines(db);
        for (dba::query(dba::select(engines.engineid), engines.peerid == peer, dba::order(engines.engineid));
             engines.current_row() < engines.rows(); ++engines) {
            std::string const engine = engines.engineid.get();
            auto record = m_announced_libraries.find(engine);
            // An engine without a record counts as having been told nothing. With no types and no
            // record it is skipped; with an earlier list and no types now it gets the empty list;
            // with the same list it is skipped. A description that changed alone causes no
            // message.
            bool const same = record == m_announced_libraries.end() ? types.empty() : record->second == types;
            if (same) continue;
            m_announced_libraries[engine] = types;
            recipients.push_back(engine);
        }
    }
    // m_mutex and the library transaction are released by now; only the reading transaction on the
    // user database is still open during the send.
    if (recipients.empty()) return;
    json::object library;
    library[pm_key("Handle")] = json::value(0LL);
    library[pm_key("Description")] = description;
    library[pm_key("Types")] = json::value(std::move(types));
    json::object message;
    message[pm_key("type")] = json::value("library");
    message[pm_key("libraries")] = json::value(json::array{json::value(std::move(library))});
    json::object args;
    args[pm_key("ids")] = json::value(pm_text_array(recipients));
    args[pm_key("message")] = json::value(std::move(message));
    relay_call("notify_once", args);
}

void PeerMonitor::sync_library() {
    APPLOG(log_level::info) << "PeerMonitor: sync_library";
    std::set<PeerId> peers;
    {
        auto const udb = Data::UserDB::get();
        Data::User::PeersEngines engines(*udb);
        // The set holds each peer once, even with several engines online, and send_library covers
        // all engines of the peer it is given.
        peers = dba::query_set(engines.peerid);
    }
    for (auto const& p : peers)
        send_library(p);
}

void PeerMonitor::library_status_changed() {
    APPLOG(log_level::debug) << "PeerMonitor::library_status_changed()";
    sync_library();
    watch_transfers();
    quiverly_check();
}

// ---- commit hooks

bool PeerMonitor::user_commit_handler::operator()(dba::db_sqlite const&,
                                                  std::set<std::string> const& tables) const {
    auto m = monitor.lock();
    if (!m) return false;
    // Posted instead of called, because this code runs within somebody's commit while
    // register_notifications opens a transaction of its own. Commits that do not touch the peers
    // cost only the lookup.
    if (tables.count("main.peers")) boost::asio::post(*m->m_strand, user_sync_handler(monitor));
    return true;
}

void PeerMonitor::user_sync_handler::operator()() const {
    auto m = monitor.lock();
    if (!m) return;
    // On the link's strand: a database failure is logged here, never thrown into the I/O thread.
    try {
        m->register_notifications();
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "PeerMonitor: exception: " << e.what();
    }
}

bool PeerMonitor::lib_commit_perms::operator()(dba::db_sqlite const& db,
                                               std::set<std::string> const& tables) const {
    auto m = monitor.lock();
    if (!m) return false;
    std::string name;
    {
        Data::Lib::Config config(db);
        std::lock_guard<std::mutex> g(this->table->mutex);
        // Refreshed before the tables are compared, so a commit that switches the account to
        // another permission table is already judged by the new name.
        if (!this->table->name || tables.count(config.qualified_table_name()))
            this->table->name = config.getAccountString(account_id);
        name = *this->table->name;
    }
    std::string const& table = name;
    if (table.empty()) {
        APPLOG(log_level::debug) << "no permissions set";
        return true;
    }
    // Announcements depend on permissions, albums, their images and the image flags. A commit that
    // touches none of these four tables cannot change the result and leaves the timer alone.
    if (!tables.count("main." + table) && !tables.count("main.albums") &&
        !tables.count("main.album_images") && !tables.count("main.images"))
        return true;
    APPLOG(log_level::info) << "update peer library view in 10 seconds";
    // A sixth of the minute period in milliseconds: 60000 gives 10000. Shortened periods could
    // divide down to 0, as 3 / 6 does, and the lower limit of 1 keeps the delay positive.
    auto const ten_seconds = std::max<long long>(1, m->m_periods.minute.count() / 6);
    std::lock_guard<std::mutex> g(m->m_timer->mutex);
    // Setting the expiry cancels the wait still pending: a burst of commits ends in one announcement.
    m->m_timer->timer->expires_from_now(boost::posix_time::milliseconds(ten_seconds));
    // Bound to the strand, so sync_library runs in sequence with the link's other handlers
    // although the timer was armed on the committing thread.
    m->m_timer->timer->async_wait(boost::asio::bind_executor(*m->m_strand, lib_sync_perms(monitor)));
    return true;
}

void PeerMonitor::lib_sync_perms::operator()(boost::system::error_code const& ec) const {
    // Each re-arming of the timer ends the earlier wait with an error code. Returning here is what
    // reduces a burst of commits to the one wait that runs out.
    if (ec) {
        APPLOG(log_level::debug) << "timer: " << ec.message();
        return;
    }
    auto m = monitor.lock();
    if (!m) return;
    try {
        m->sync_library();
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "PeerMonitor: exception: " << e.what();
    }
}

PeerMonitor::invite_acceptor::invite_acceptor(std::set<PeerId> p, comm::protocol::strand_ptr s,
                                              comm::service_pool const& pool)
    : peers(std::move(p)), strand(std::move(s)), timer(std::make_shared<timer_box>(pool)) {}

void PeerMonitor::invite_acceptor::operator()(boost::system::error_code const& ec) const {
    if (ec) {
        APPLOG(log_level::debug) << "timer: " << ec.message();
        return;
    }
    // Runs on the pool's thread outside the strand: a failed transaction is logged, and the peers stay
    // in state 2.
    try {
        auto const udb = Data::UserDB::get();
        dba::unique_transaction t(*udb);
        Peers p(*udb);
        p.peer_email.set_null();
        p.invite_message.set_null();
        p.peer_state_.set(Peers::active);
        // The state is tested again at this moment. A peer the user ignored, removed or accepted
        // while the timer ran no longer matches and keeps its state.
        p.updateWhere(p.peerid.in(peers) && p.peer_state_ == Peers::request);
        t.commit();
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "PeerMonitor: invite acceptance failed: " << e.what();
    }
}

// ---- handshake, invitations, profiles and account update

namespace {

std::string pm_text_member(json::object const& o, char const* name) {
    auto it = o.find(json::string(name));
    return it == o.end() ? std::string() : pm_text_or_empty(it->second);
}

json::value pm_value_member(json::object const& o, char const* name) {
    auto it = o.find(json::string(name));
    return it == o.end() ? json::value() : it->second;
}

// A value of another type is treated like an absent one. The handlers use this where a number is
// optional, and pm_member with get where its absence should end the message with an exception.
std::optional<long long> pm_integer_member(json::object const& o, char const* name) {
    auto it = o.find(json::string(name));
    if (it == o.end() || !it->second.is_type<long long>()) return std::nullopt;
    return it->second.get<long long>();
}

// A text member written to a text column; NULL when the member is absent or not a text.
template <class Column> void pm_set_text_or_null(Column& c, json::object const& o, char const* name) {
    auto it = o.find(json::string(name));
    if (it != o.end() && it->second.is_type<json::string>())
        c.set(it->second.get<json::string>().str());
    else
        c.set_null();
}

// Tells whether the relay delivered the message under the given hash; entries that are not texts
// are passed over.
bool pm_lists(json::array const& ids, std::string const& id) {
    return std::any_of(ids.begin(), ids.end(), [&](json::value const& v) {
        return v.is_type<json::string>() && v.get<json::string>().str() == id;
    });
}

std::string pm_engine_of(json::array const& ids) {
    return ids.empty() ? std::string() : pm_text_or_empty(ids.front());
}

std::string pm_my_account_id(dba::db_sqlite const& db) {
    return pm_text_or_empty(Data::User::Config(db).getValue(user_keys::reg_user_account_id, json::value()));
}

// Loads into p the matching row with the smallest peer id; false when none matches.
template <class Where> bool pm_first(Peers& p, Where const& where) {
    return dba::query(dba::select_set(p), where(p), dba::order(p.peerid)) != 0;
}

template <class Where> bool pm_any(dba::db_sqlite const& db, Where const& where) {
    Peers p(db);
    return dba::count(dba::select(p.peerid), where(p)) > 0;
}

template <class Where> void pm_delete(dba::db_sqlite const& db, Where const& where) {
    Peers d(db);
    d.deleteWhere(where(d));
}

// Rows are compared between engines by this number and the higher one wins. One above the local
// maximum makes a change outrank whatever is stored here: 41 becomes 42. It has to be read inside
// the write transaction, or two writers could take the same number.
long long pm_next_peer_sn(dba::db_sqlite const& db) {
    return Peers(db).max_peer_sn() + 1;
}

// Retiring keeps the link hash, so that the removal itself travels to this account's other engines.
template <class Where> void pm_retire(dba::db_sqlite const& db, Where const& where) {
    // Rows retired by one call share one number. Their account, link and e-mail are cleared, so
    // later searches by these columns do not find them; name and profile number stay.
    long long const next = pm_next_peer_sn(db);
    Peers u(db);
    u.account_id.set_null();
    u.link_id.set_null();
    u.peer_email.set_null();
    u.invite_message.set_null();
    u.invite_images.set_null();
    u.peer_state_.set(Peers::removed);
    u.peer_sn.set(next);
    u.updateWhere(where(u));
}

// The writer of a handler's changes: inside its upgrade transaction while it holds one.
struct pm_writer {
    pm_writer(dba::db_sqlite const& db, std::optional<dba::upgrade_transaction> const& upgrade) {
        // The handlers reset their upgrade transaction partway through. While it exists the write
        // has to happen inside it; afterwards a transaction of its own is opened on the same
        // database. A writer destroyed without commit leaves nothing written.
        if (upgrade)
            t.emplace(*upgrade);
        else
            t.emplace(db);
    }
    void commit() { t->commit(); }
    std::optional<dba::unique_transaction> t;
};

// Tells the account server and this account's other engines; the manager's lock comes before the user
// database's, so the caller holds no transaction. Without a manager there is no link to tell.
void pm_update_peer(PeerId const& peer) {
    auto manager = RegManager::lock_existing();
    if (manager) manager->update_peer(peer);
}

// The account named here is the one whose profile is wanted, which may be the recipient's own or
// this user's.
json::object pm_profile_request(std::string const& account) {
    json::object m;
    m[pm_key("type")] = json::value("profile_request");
    m[pm_key("account")] = json::value(account);
    return m;
}

json::object pm_notify_once(json::array ids, std::optional<json::array> from, json::object message) {
    json::object args;
    args[pm_key("ids")] = json::value(std::move(ids));
    // Without a from list the member is left out altogether rather than sent as null or as an
    // empty array.
    if (from) args[pm_key("from")] = json::value(std::move(*from));
    args[pm_key("message")] = json::value(std::move(message));
    return args;
}

// Signatures compared in constant time: a mismatch tells nothing about where it lies.
bool pm_same_signature(json::value const& got, json::value const& want) {
    // Two nulls do not match either, so an answer without a signature can never pass as genuine.
    // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
    // both sides.
    if (!got.is_type<json::string>() || !want.is_type<json::string>()) return false;
    std::string const a = got.get<json::string>().str();
    std::string const b = want.get<json::string>().str();
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

// Handles a peer's sign of life in stages, each of which looks into the database afresh. An
// accepted invitation or a recovered pair is turned active first and then, within the same
// message, reaches the active stage, which records the engine, compares profile numbers and sends
// the library. A peer that matches no stage changes nothing.
void PeerMonitor::handle_online(json::array const& ids, json::object const& message) {
    std::string const account = pm_text_member(message, "account");
    if (account.empty() || ids.size() < 2 || pm_text_or_empty(ids[1]) != Peers::make_account_hash(account)) {
        APPLOG(log_level::warning) << "PeerMonitor: invalid account id";
        return;
    }
    std::string const link = pm_text_member(message, "link");
    if (link.empty()) {
        APPLOG(log_level::warning) << "PeerMonitor: invalid link id";
        return;
    }
    auto const udb = Data::UserDB::get();
    dba::db_sqlite const db(*udb);
    std::optional<dba::upgrade_transaction> upgrade(std::in_place, db);
    std::string const me = pm_my_account_id(db);
    if (me.empty()) {
        APPLOG(log_level::warning) << "PeerMonitor: my account id unknown";
        return;
    }
    // Made from both accounts and the link. It identifies the pair even in rows that another
    // engine reported and that hold neither account nor link.
    std::string const hash = Peers::make_link_hash(me, account, link);
    std::string const invite = pm_text_member(message, "invite");

    // An invitation this user sent becomes the active pair; other rows of the pair give way.
    auto const activate = [&](PeerId const& r, bool set_link) {
        {
            pm_writer w(db, upgrade);
            pm_retire(db, [&](Peers& u) {
                return (u.link_id == link || u.account_id == account) && u.peerid != r;
            });
            pm_delete(db, [&](Peers& d) { return d.link_hash == hash && d.peerid != r; });
            // Read after the retiring above, so the surviving row gets the higher number: if the
            // others were retired with 42, this one gets 43.
            long long const next = pm_next_peer_sn(db);
            Peers u(db);
            u.account_id.set(account);
            if (set_link) u.link_id.set(link);
            u.link_hash.set(hash);
            u.peer_email.set_null();
            u.invite_message.set_null();
            u.invite_images.set_null();
            u.peer_state_.set(Peers::active);
            u.peer_sn.set(next);
            u.updateRow(r);
            w.commit();
        }
        register_notifications();
        // pm_update_peer must be called without a transaction. From here on the optional is empty,
        // so the later stages of the same message write through transactions of their own.
        upgrade.reset();
        pm_update_peer(r);
    };

    // An "invite" member is the answer to an invitation sent from here to somebody who already has
    // an active pair with this account: it names the invitation's link, while "link" is that of
    // the existing pair. The invited row either takes over the existing link or, if the pair is
    // present here too, is a duplicate and is deleted.
    if (!invite.empty() && invite != link) {
        Peers r(db);
        if (pm_first(r, [&](Peers& p) { return p.link_id == invite && p.peer_state_ == Peers::invited; })) {
            PeerId const id = r.peerid.get();
            bool const paired = pm_any(db, [&](Peers& p) {
                return (p.link_hash == hash || (p.link_id == link && p.account_id == account)) &&
                       (p.peer_state_ == Peers::active || p.peer_state_ == Peers::recover);
            });
            if (!paired) {
                activate(id, true);
            } else {
                pm_writer w(db, upgrade);
                r.deleteRow();
                w.commit();
            }
        }
    }
    {
        Peers r(db);
        // The ordinary acceptance: the other side answers under the very link this user invited it
        // with, so the link column needs no change.
        if (pm_first(r, [&](Peers& p) { return p.link_id == link && p.peer_state_ == Peers::invited; }))
            activate(r.peerid.get(), false);
    }
    {
        Peers r(db);
        // The pair is known here only by its hash, reported by another engine of this account. The
        // message supplies account, link and name. The number is not raised, because the other
        // engines already regard the pair as active.
        if (pm_first(r, [&](Peers& p) { return p.link_hash == hash && p.peer_state_ == Peers::recover; })) {
            PeerId const id = r.peerid.get();
            {
                pm_writer w(db, upgrade);
                pm_delete(db, [&](Peers& d) {
                    return (d.link_hash == hash || d.link_id == link || d.account_id == account) &&
                           d.peerid != id;
                });
                Peers u(db);
                u.account_id.set(account);
                u.link_id.set(link);
                u.link_hash.set(hash);
                pm_set_text_or_null(u.peer_name, message, "caller");
                u.peer_state_.set(Peers::active);
                u.updateRow(id);
                w.commit();
            }
            register_notifications();
        }
    }
    {
        Peers r(db);
        if (pm_first(r, [&](Peers& p) {
                return p.link_id == link && p.account_id == account && p.peer_state_ == Peers::active;
            })) {
            std::string const engine = pm_engine_of(ids);
            if (engine.empty()) {
                APPLOG(log_level::warning) << "PeerMonitor: invalid engine id";
                return;
            }
            PeerId const id = r.peerid.get();
            auto const caller_sn = pm_integer_member(message, "caller_sn");
            // Asks for the peer's profile if none is recorded or the announced one is newer: with
            // 4 stored, 5 leads to a request and 4 does not. A message without the number leads to
            // one only if nothing is recorded.
            if (r.profile_sn.is_null() || (caller_sn && *caller_sn > r.profile_sn.get()))
                relay_call("notify_once", pm_notify_once(pm_text_array({engine}), std::nullopt,
                                                         pm_profile_request(account)));
            json::value const display_sn =
                Data::User::Config(db).getValue(user_keys::remote_display_sn, json::value());
            auto const callee_sn = pm_integer_member(message, "callee_sn");
            // The peer holds a newer version of this user's own profile than this engine does, so
            // it was edited on another engine. With 3 stored here and 5 reported, the peer is
            // asked to send it back.
            bool const newer_elsewhere =
                callee_sn && (display_sn.is_null() || display_sn < json::value(*callee_sn));
            if (newer_elsewhere)
                relay_call("notify_once",
                           pm_notify_once(pm_text_array({engine}), std::nullopt, pm_profile_request(me)));
            {
                pm_writer w(db, upgrade);
                if (newer_elsewhere) {
                    Data::User::Config c(db);
                    long long const next =
                        c.getValue(user_keys::remote_display_sn_next, json::value()).get_safe<long long>(0);
                    // Raised at once, without waiting for the profile to arrive, so that an edit
                    // made here in the meantime starts from the higher number. It is never
                    // lowered.
                    if (next < *callee_sn)
                        c.setValue(user_keys::remote_display_sn_next, json::value(*callee_sn));
                }
                Data::User::PeersEngines e(db);
                e.engineid.set(engine);
                e.peerid.set(id);
                // A repeated online message from the same engine leaves the row that is already
                // there.
                e.insertOrIgnore();
                w.commit();
            }
            // The order matters: send_library looks the engine up in the table just written and
            // opens its own transaction, so the row must be committed and the upgrade ended first.
            upgrade.reset();
            send_library(id);
            return;
        }
    }
    {
        Peers r(db);
        if (pm_first(r, [&](Peers& p) {
                // Only an ignored row that still lacks its link or account is completed. The state
                // stays as it is, so the peer remains ignored and gets no answer.
                return p.link_hash == hash && (p.link_id.isNull() || p.account_id.isNull()) &&
                       p.peer_state_ == Peers::ignored;
            })) {
            PeerId const id = r.peerid.get();
            pm_writer w(db, upgrade);
            pm_retire(db, [&](Peers& u) {
                return (u.link_id == link || u.account_id == account) && u.peerid != id;
            });
            Peers u(db);
            u.account_id.set(account);
            u.link_id.set(link);
            // The row was found by this very hash: it keeps it.
            u.link_hash.set(hash);
            pm_set_text_or_null(u.peer_name, message, "caller");
            u.updateRow(id);
            w.commit();
        }
    }
}

// Checks the sender first and then tries the cases in a fixed order, ending with the first that
// applies: already active, known by hash, invited from here as well, already pending, ignored, in
// conflict with another row, and last a new request. The order matters because one invitation can
// match several rows, and an existing pair has to win over a new request.
void PeerMonitor::handle_invite(json::array const& ids, json::object const& message) {
    std::string const account = pm_text_member(message, "account");
    std::string const email = pm_text_member(message, "email");
    std::string const link = pm_text_member(message, "link");
    if (link.empty()) {
        APPLOG(log_level::warning) << "PeerMonitor: invalid link id";
        return;
    }
    if (account.empty() || !pm_lists(ids, Peers::make_account_hash(account))) {
        APPLOG(log_level::warning) << "PeerMonitor: invalid account id";
        return;
    }
    if (email.empty() || !pm_lists(ids, Peers::make_hash(email))) {
        APPLOG(log_level::warning) << "PeerMonitor: invalid email";
        return;
    }
    auto const udb = Data::UserDB::get();
    dba::db_sqlite const db(*udb);
    std::optional<dba::upgrade_transaction> upgrade(std::in_place, db);
    std::string const me = pm_my_account_id(db);
    if (me.empty()) {
        APPLOG(log_level::warning) << "PeerMonitor: my account id unknown";
        return;
    }
    std::string const hash = Peers::make_link_hash(me, account, link);

    // The other rows of the pair give way to R.
    auto const retire_others = [&](PeerId const& r) {
        // The other rows are retired and not deleted, so their removal reaches the account's other
        // engines too.
        pm_retire(db,
                  [&](Peers& u) { return (u.link_id == link || u.account_id == account) && u.peerid != r; });
    };
    // R completed with the inviter's account and link; it was found by this link hash and keeps it.
    auto const complete = [&](Peers& u) {
        u.account_id.set(account);
        u.link_id.set(link);
        u.link_hash.set(hash);
        pm_set_text_or_null(u.peer_name, message, "caller");
    };

    {
        Peers r(db);
        if (pm_first(r,
                     [&](Peers& p) { return p.peer_state_ == Peers::active && p.account_id == account; })) {
            PeerId const id = r.peerid.get();
            json::object answer;
            // The two already have an active pair, so the invitation is answered with an online
            // message: "link" is that of the pair and "invite" the one just received.
            // handle_online on the inviter's side uses the two to settle its invited row.
            answer[pm_key("type")] = json::value("online");
            answer[pm_key("account")] = json::value(me);
            answer[pm_key("link")] = pm_nullable_text(r.link_id);
            answer[pm_key("invite")] = json::value(link);
            answer[pm_key("caller")] = json::value(display_name(db));
            answer[pm_key("caller_sn")] =
                Data::User::Config(db).getValue(user_keys::remote_display_sn, json::value());
            answer[pm_key("callee")] = pm_nullable_text(r.peer_name);
            answer[pm_key("callee_sn")] = pm_nullable_integer(r.profile_sn);
            bool const same_link = !r.link_id.is_null() && r.link_id.get() == link;
            {
                pm_writer w(db, upgrade);
                // With a different link, a row under the new link's hash is a leftover and is
                // retired. With the same link that hash can belong to the active pair itself,
                // which must stay.
                if (!same_link) pm_retire(db, [&](Peers& u) { return u.link_hash == hash; });
                pm_delete(db, [&](Peers& d) { return d.peer_email == email && d.peerid != id; });
                w.commit();
            }
            // Answered once the rows are written: a failed write answers nothing.
            relay_call("notify_once",
                       pm_notify_once(ids, pm_text_array({Peers::make_account_hash(me)}), std::move(answer)));
            return;
        }
    }
    {
        Peers r(db);
        // Another engine of this account already accepted this pair, so the user is not asked
        // again and the row goes straight to active.
        if (pm_first(r, [&](Peers& p) { return p.peer_state_ == Peers::recover && p.link_hash == hash; })) {
            PeerId const id = r.peerid.get();
            pm_writer w(db, upgrade);
            retire_others(id);
            Peers u(db);
            complete(u);
            u.peer_email.set_null();
            u.invite_message.set_null();
            u.invite_images.set_null();
            u.peer_state_.set(Peers::active);
            u.updateRow(id);
            // Possible without excluding the row itself because the update above has already
            // cleared its e-mail; done the other way round, this could delete the row just
            // completed.
            pm_delete(db, [&](Peers& d) { return d.peer_email == email; });
            w.commit();
            return;
        }
    }
    {
        Peers r(db);
        // Both sides invited each other. The two invitations count as agreement, and the row
        // becomes active without a question to the user.
        if (pm_first(r, [&](Peers& p) { return p.peer_state_ == Peers::invited && p.peer_email == email; })) {
            PeerId const id = r.peerid.get();
            {
                pm_writer w(db, upgrade);
                retire_others(id);
                pm_delete(db, [&](Peers& d) { return d.link_hash == hash && d.peerid != id; });
                long long const next = pm_next_peer_sn(db);
                Peers u(db);
                complete(u);
                u.peer_email.set_null();
                u.invite_message.set_null();
                u.invite_images.set_null();
                u.peer_state_.set(Peers::active);
                u.peer_sn.set(next);
                u.updateRow(id);
                w.commit();
            }
            upgrade.reset();
            pm_update_peer(id);
            return;
        }
    }
    // A repeated invitation leaves the pending request untouched, including its message, and the
    // user is not notified a second time.
    if (pm_any(db, [&](Peers& p) { return p.peer_state_ == Peers::request && p.peer_email == email; })) {
        APPLOG(log_level::info) << "PeerMonitor: invite already pending";
        return;
    }
    {
        Peers r(db);
        if (pm_first(r, [&](Peers& p) {
                return p.peer_state_ == Peers::ignored && p.link_hash == hash &&
                       (p.link_id.isNull() || p.account_id.isNull());
            })) {
            APPLOG(log_level::info) << "PeerMonitor: invite ignored";
            PeerId const id = r.peerid.get();
            pm_writer w(db, upgrade);
            retire_others(id);
            pm_delete(db, [&](Peers& d) { return d.peer_email == email && d.peerid != id; });
            Peers u(db);
            complete(u);
            // The e-mail is kept on the ignored row, so a later invitation from the same address
            // still matches a row here and does not turn into a new request.
            u.peer_email.set(email);
            u.updateRow(id);
            w.commit();
            return;
        }
    }
    // Whatever still shares link, account or e-mail with the invitation blocks it. Removed rows do
    // not, since these columns were cleared in them; one with the same hash is deleted below to
    // make room for the new request.
    if (pm_any(db, [&](Peers& p) {
            return p.link_id == link || p.account_id == account || p.peer_email == email;
        })) {
        APPLOG(log_level::info) << "PeerMonitor: invite ignored";
        return;
    }
    {
        pm_writer w(db, upgrade);
        pm_delete(db, [&](Peers& d) { return d.link_hash == hash; });
        long long const next = pm_next_peer_sn(db);
        Peers n(db);
        n.account_id.set(account);
        n.link_id.set(link);
        n.link_hash.set(hash);
        pm_set_text_or_null(n.peer_name, message, "caller");
        n.peer_email.set(email);
        pm_set_text_or_null(n.invite_message, message, "message");
        n.peer_state_.set(Peers::request);
        n.peer_sn.set(next);
        n.insert(&n.peerid);
        w.commit();
    }
    // The application is told only after the commit and with no transaction left open, so whoever
    // reacts can read the new request.
    upgrade.reset();
    ApplicationBase::new_peer_invitation();
}

// Hashes the account secret with the profile, so that engines of the same account can recognise a
// profile that comes back from a peer. The text is made of JSON values in a fixed order, separated
// by blanks: secret "s", number 5, name "Ann" and no photo give "s" 5 "Ann" null. An absent member
// counts as null; changing order or spacing would invalidate signatures that peers have stored.
json::value PeerMonitor::profile_signature(json::object const& message) {
    auto const udb = Data::UserDB::get();
    json::value const secret =
        Data::User::Config(*udb).getValue(user_keys::reg_user_account_secret, json::value());
    std::string text = json::encode_json(secret).str();
    for (char const* key : {"sn", "name", "photo"}) {
        text += ' ';
        json::encode(text, pm_value_member(message, key));
    }
    return json::value(comm::ssl::md5_to_base64(text).substr(0, 16));
}

void PeerMonitor::handle_profile_request(json::array const& ids, json::object const& message) {
    std::string const account = pm_text_member(message, "account");
    if (account.empty()) {
        APPLOG(log_level::warning) << "PeerMonitor: invalid account id";
        return;
    }
    if (ids.empty()) {
        APPLOG(log_level::warning) << "PeerMonitor: invalid engine id";
        return;
    }
    std::string const engine = pm_text_or_empty(ids.front());
    auto const udb = Data::UserDB::get();
    dba::db_sqlite const db(*udb);
    json::object answer;
    json::array from;
    {
        dba::upgrade_transaction upgrade(db);
        Data::User::PeersEngines engines(db);
        // Only an engine that announced itself and belongs to a peer is answered.
        if (dba::query(dba::select(engines.peerid), engines.engineid == engine) == 0 ||
            engines.peerid.is_null()) {
            APPLOG(log_level::warning) << "PeerMonitor: engine not online";
            return;
        }
        PeerId const peer = engines.peerid.get();
        answer[pm_key("type")] = json::value("profile_reply");
        answer[pm_key("account")] = json::value(account);
        Data::User::Config config(db);
        std::string const me =
            config.getValue(user_keys::reg_user_account_id, json::value()).get<json::string>().str();
        from.push_back(json::value(Peers::make_account_hash(me)));
        // A request for this user's own profile gets the current values and a fresh signature.
        // Number, name and photo must be set before the signature is computed; the e-mail is not
        // part of it.
        if (account == me) {
            answer[pm_key("name")] = config.getValue(user_keys::remote_display_name, json::value());
            json::value const email = config.getValue(user_keys::remote_display_email, json::value());
            answer[pm_key("email")] = email;
            answer[pm_key("photo")] = config.getValue(user_keys::remote_display_photo, json::value());
            answer[pm_key("sn")] = config.getValue(user_keys::remote_display_sn, json::value());
            answer[pm_key("signature")] = profile_signature(answer);
            std::string const email_text = pm_text_or_empty(email);
            // The hash of the e-mail is added to the senders because handle_profile_reply accepts
            // an e-mail only if its hash is among the ids it arrives with.
            if (!email_text.empty()) from.push_back(json::value(Peers::make_hash(email_text)));
        } else {
            // A stored copy goes only to an engine of that very account.
            Data::User::PeersProfileWithPeers v(db);
            // Here the owner asks for its own profile back. The stored signature is returned as it
            // was received: this side has no secret to compute it with, but the owner can check it
            // with its own.
            if (dba::query(
                    dba::select(v.peer_name, v.profile_photo, v.PeersProfile::profile_sn, v.profile_sig),
                    v.account_id == account && v.peerid == peer) != 0) {
                answer[pm_key("name")] = pm_nullable_text(v.peer_name);
                answer[pm_key("photo")] =
                    v.profile_photo.is_null() ? json::value() : json::value(v.profile_photo.get());
                answer[pm_key("sn")] = json::value(static_cast<long long>(v.PeersProfile::profile_sn.get()));
                answer[pm_key("signature")] = v.profile_sig.get();
            } else {
                APPLOG(log_level::warning) << "PeerMonitor: profile not found";
                // No full profile is stored, so name and number go out alone with a null
                // signature. The owner will not take over such a profile, but it learns from the
                // number that a newer version exists.
                Peers p(db);
                if (dba::query(dba::select(p.peer_name, p.profile_sn),
                               p.account_id == account && p.peerid == peer) == 0) {
                    APPLOG(log_level::warning) << "PeerMonitor: peer not found";
                    return;
                }
                answer[pm_key("name")] = pm_nullable_text(p.peer_name);
                answer[pm_key("sn")] = pm_nullable_integer(p.profile_sn);
                answer[pm_key("signature")] = json::value();
            }
        }
    }
    relay_call("notify_once", pm_notify_once(ids, std::move(from), std::move(answer)));
}

void PeerMonitor::handle_profile_reply(json::array const& ids, json::object const& message) {
    std::string const account = pm_text_member(message, "account");
    if (account.empty()) {
        APPLOG(log_level::warning) << "PeerMonitor: invalid account id";
        return;
    }
    auto const udb = Data::UserDB::get();
    dba::db_sqlite const db(*udb);
    bool const mine = Data::User::Config(db).getValue(user_keys::reg_user_account_id, json::value()) ==
                      json::value(account);
    // A reply about this user's own account comes from a peer that held a copy. It is adopted only
    // with a valid signature and a higher number than the one stored here.
    if (mine) {
        long long const sn = pm_member(message, "sn").get<long long>();
        Data::User::Config config(db);
        long long const display_sn =
            config.getValue(user_keys::remote_display_sn, json::value()).get_safe<long long>(0);
        if (!pm_same_signature(pm_value_member(message, "signature"), profile_signature(message))) {
            APPLOG(log_level::warning) << "PeerMonitor: invalid signature";
            // A profile newer than any known here exists: the next local edit must outnumber it.
            dba::unique_transaction t(db);
            long long const next =
                config.getValue(user_keys::remote_display_sn_next, json::value()).get_safe<long long>(0);
            // An example: with 3 shown, 0 as next number and 5 in the reply, next becomes 5. If
            // either number is already as high, nothing is written and the transaction ends
            // without a commit.
            if (sn > display_sn && sn > next) {
                config.setValue(user_keys::remote_display_sn_next, json::value(sn));
                t.commit();
            }
            return;
        }
        if (sn > display_sn) {
            dba::unique_transaction t(db);
            config.setValue(user_keys::remote_display_name, pm_value_member(message, "name"));
            config.setValue(user_keys::remote_display_photo, pm_value_member(message, "photo"));
            config.setValue(user_keys::remote_display_sn, json::value(sn));
            t.commit();
        }
    }
    if (ids.empty()) {
        APPLOG(log_level::warning) << "PeerMonitor: invalid engine id";
        return;
    }
    std::string const engine = pm_text_or_empty(ids.front());
    dba::upgrade_transaction upgrade(db);
    Data::User::PeersEngines engines(db);
    if (dba::query(dba::select(engines.peerid), engines.engineid == engine) == 0 ||
        engines.peerid.is_null()) {
        APPLOG(log_level::warning) << "PeerMonitor: engine not online";
        return;
    }
    PeerId const peer = engines.peerid.get();
    // An engine sets only the profile of the account it belongs to.
    if (!pm_any(db, [&](Peers& p) { return p.account_id == account && p.peerid == peer; })) {
        if (!mine) APPLOG(log_level::warning) << "PeerMonitor: attempt to set other's profile";
        return;
    }
    long long const sn = pm_member(message, "sn").get<long long>();
    Data::User::PeersProfile stored(db);
    bool const has_profile = dba::query(dba::select(stored.profile_sn), stored.peerid == peer) != 0;
    // A profile with the same or a lower number is dropped, so replies that arrive late or twice
    // do not overwrite a newer one.
    if (has_profile && stored.profile_sn.get() >= sn) return;
    json::value const photo = pm_value_member(message, "photo");
    std::optional<json::binary> photo_bytes;
    // Converted before the write transaction begins: a photo that cannot be decoded throws here
    // and leaves the stored profile as it was.
    if (!photo.is_null()) photo_bytes = photo.to_binary();

    dba::unique_transaction t(upgrade);
    std::optional<std::string> email;
    {
        std::string const text = pm_text_member(message, "email");
        // Only an e-mail that the relay vouches for with its hash is believed.
        if (!text.empty() && pm_lists(ids, Peers::make_hash(text))) {
            // An address can belong to one peer only. Other active peers lose it but stay; rows in
            // other states, such as an open invitation to that address, are deleted.
            Peers u(db);
            u.peer_email.set_null();
            u.updateWhere(u.peer_email == text && u.peer_state_ == Peers::active && u.peerid != peer);
            pm_delete(db, [&](Peers& d) {
                return d.peer_email == text && d.peer_state_ != Peers::active && d.peerid != peer;
            });
            email = text;
        }
    }
    {
        Peers u(db);
        // An e-mail that is absent or not vouched for clears the stored one, so the column holds
        // only what the latest accepted profile supports.
        if (email)
            u.peer_email.set(*email);
        else
            u.peer_email.set_null();
        pm_set_text_or_null(u.peer_name, message, "name");
        u.profile_sn.set(sn);
        u.updateRow(peer);
    }
    {
        Data::User::PeersProfile p(db);
        p.profile_sn.set(sn);
        if (photo_bytes)
            p.profile_photo.set(*photo_bytes);
        else
            p.profile_photo.set_null();
        p.profile_sig.set(pm_value_member(message, "signature"));
        if (has_profile) {
            p.updateWhere(p.peerid == peer);
        } else {
            p.peerid.set(peer);
            p.insert();
        }
    }
    t.commit();
}

// Merges the list of another engine of this account into the peers table. Each row carries a
// number: the higher one wins, a lower one is answered with the local row, and equal numbers end
// the matter. All changes are written in one transaction, and the answer is sent after it.
void PeerMonitor::handle_account_update(json::array const& ids, json::object const& message) {
    auto const udb = Data::UserDB::get();
    dba::db_sqlite const db(*udb);
    std::string const me = pm_my_account_id(db);
    if (me.empty()) {
        APPLOG(log_level::warning) << "PeerMonitor: my account id unknown";
        return;
    }
    std::string const my_hash = Peers::make_account_hash(me);
    // Only a sender registered under this account's own hash is heard, since the message can
    // change the state of any peer that has a link hash.
    if (ids.size() < 2 || pm_text_or_empty(ids[1]) != my_hash) {
        APPLOG(log_level::warning) << "PeerMonitor: invalid account id (not my account)";
        return;
    }
    std::string const engine = pm_text_or_empty(ids[0]);
    if (engine.empty()) {
        APPLOG(log_level::warning) << "PeerMonitor: invalid engine id";
        return;
    }
    json::value const my_sn = Data::User::Config(db).getValue(user_keys::remote_display_sn, json::value());
    json::value const their_sn = pm_value_member(message, "profile_sn");
    // The other engine has a newer version of the shared profile, so it is asked for it directly.
    // This happens even if the list of peers turns out to be empty.
    if (!their_sn.is_null() && (my_sn.is_null() || my_sn < their_sn))
        relay_call("notify_once",
                   pm_notify_once(pm_text_array({engine}), std::nullopt, pm_profile_request(me)));

    json::value const sync_value = pm_value_member(message, "sync");
    bool const sync = sync_value.get_safe<bool>(false);
    json::value const peers_value = pm_value_member(message, "peers");
    json::array const reported_list = peers_value.get_safe<json::array>(json::array());
    if (reported_list.empty()) return;
    // Per hash its last entry, in ascending order of hash.
    std::map<std::string, json::object> reported;
    for (json::value const& element : reported_list) {
        json::object const& entry = element.get<json::object>();
        std::string const hash = pm_text_member(entry, "hash");
        if (!hash.empty()) reported[hash] = entry;
    }
    // An absent member takes the given default, but one of another type throws. The transaction
    // below then ends without its commit, so a list with one broken entry changes nothing.
    auto const entry_integer = [](json::object const& entry, char const* name, long long missing) {
        auto it = entry.find(json::string(name));
        return it == entry.end() ? missing : it->second.get<long long>();
    };
    std::vector<std::string> hashes;
    for (auto const& [hash, entry] : reported)
        hashes.push_back(hash);

    json::array answer;
    auto const report = [&](Peers const& p) {
        json::object o;
        o[pm_key("hash")] = pm_nullable_text(p.link_hash);
        o[pm_key("state")] = json::value(static_cast<long long>(p.peer_state_.get()));
        o[pm_key("sn")] = json::value(static_cast<long long>(p.peer_sn.get()));
        answer.push_back(json::value(std::move(o)));
    };
    {
        dba::unique_transaction t(db);
        std::set<std::string> done;
        {
            Peers p(db);
            for (dba::query(dba::select_set(p), p.link_hash.in(hashes), dba::order(p.peerid));
                 p.current_row() < p.rows(); ++p) {
                std::string const hash = p.link_hash.get();
                json::object const& entry = reported.at(hash);
                long long const sn = entry_integer(entry, "sn", 0);
                long long const state = entry_integer(entry, "state", -1);
                // Noted before any decision, so that the insert loop below does not add a second
                // row for a hash that is already stored.
                done.insert(hash);
                // With 7 stored and 5 reported the local row goes into the answer; with 7 and 7
                // nothing happens; with 7 and 9 the reported state is taken over along with the
                // number 9.
                if (p.peer_sn.get() > sn) {
                    report(p);
                    continue;
                }
                if (p.peer_sn.get() == sn) continue;
                Peers u(db);
                if (state == Peers::active) {
                    // A row without account or link cannot be addressed, so it goes to the recover
                    // state and becomes active once the peer's online message or invitation
                    // supplies them.
                    u.peer_state_.set(p.account_id.is_null() || p.link_id.is_null() ? Peers::recover
                                                                                    : Peers::active);
                    u.peer_email.set_null();
                    u.invite_message.set_null();
                } else if (state == Peers::ignored) {
                    u.peer_state_.set(Peers::ignored);
                } else if (state == Peers::removed) {
                    u.account_id.set_null();
                    u.link_id.set_null();
                    u.peer_name.set_null();
                    u.profile_sn.set_null();
                    u.peer_email.set_null();
                    u.invite_message.set_null();
                    u.invite_images.set_null();
                    u.peer_state_.set(Peers::removed);
                } else {
                    // A state that is absent or unknown leaves the row and its number untouched.
                    continue;
                }
                // The reported number is stored unchanged. A new local number would look newer to
                // the other engine and start another round of messages.
                u.peer_sn.set(sn);
                u.updateRow(p.peerid.get());
            }
        }
        // On a full sync the sender also needs the rows it did not mention, as it may not know
        // them at all. Without the flag the list is only an excerpt, and silence about a row means
        // nothing.
        if (sync) {
            Peers p(db);
            for (dba::query(dba::select_set(p),
                            p.link_hash.isNotNull() && p.link_hash.notIn(hashes) &&
                                (p.peer_state_ == Peers::active || p.peer_state_ == Peers::ignored ||
                                 p.peer_state_ == Peers::removed),
                            dba::order(p.peerid));
                 p.current_row() < p.rows(); ++p)
                report(p);
        }
        long long const highest = Peers(db).max_peer_sn();
        for (auto const& [hash, entry] : reported) {
            if (done.count(hash)) continue;
            long long const state = entry_integer(entry, "state", -1);
            long long const sn = entry_integer(entry, "sn", 0);
            Peers n(db);
            // The hash alone reveals neither account nor link, so an active pair of another engine
            // starts here as one to be recovered.
            if (state == Peers::active)
                n.peer_state_.set(Peers::recover);
            else if (state == Peers::ignored)
                n.peer_state_.set(Peers::ignored);
            else if (state == Peers::removed && sn > highest)
                n.peer_state_.set(Peers::removed);
            else
                continue;
            n.link_hash.set(hash);
            n.peer_sn.set(sn);
            n.insert(&n.peerid);
        }
        t.commit();
    }
    // A full sync is answered even with an empty list, which still carries the profile number. The
    // reply itself has no sync flag, so it does not in turn force an answer and the exchange comes
    // to an end.
    if (!sync && answer.empty()) return;
    json::object reply;
    reply[pm_key("type")] = json::value("account_update");
    reply[pm_key("peers")] = json::value(std::move(answer));
    reply[pm_key("profile_sn")] = my_sn;
    relay_call("notify_once",
               pm_notify_once(pm_text_array({engine}), pm_text_array({my_hash}), std::move(reply)));
}

} // namespace Logic
