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
#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/exception.hpp"
#include "comm/service_pool.hpp"
#include "comm/state.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "json/print.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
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
    std::mutex mutex;
    comm::service_pool pool;
    boost::shared_ptr<boost::asio::deadline_timer> timer;
};

struct PeerMonitor::photo_downloader {};
struct PeerMonitor::quiverly_downloader {};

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
        : monitor(m), account_id(std::move(account)) {}
    bool operator()(dba::db_sqlite const& db, std::set<std::string> const& tables) const;
    boost::weak_ptr<PeerMonitor> monitor;
    std::string account_id;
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
    std::shared_ptr<timer_box> timer;
};

namespace {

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

std::string pm_text_or_empty(json::value const& v) {
    return v.get_safe<json::string>(json::string()).str();
}

std::string pm_message_type(json::object const& message) {
    auto it = message.find(json::string("type"));
    return it == message.end() ? std::string() : pm_text_or_empty(it->second);
}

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
    return Data::is_set(S::auto_accept_invite) && S::get(S::auto_accept_invite);
}

// The registration values of this user: both must be stored, or nothing is registered.
struct pm_my_identity {
    json::value account;
    std::string account_hash;
    std::string email_hash;
    std::string caller;
    json::value caller_sn;
};

std::optional<pm_my_identity> pm_read_identity(dba::db_sqlite const& db) {
    Data::User::Config config(db);
    json::value const account = config.getValue(user_keys::reg_user_account_id, json::value());
    json::value const email = config.getValue(user_keys::reg_user_email, json::value());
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

PeerMonitor::PeerMonitor(boost::shared_ptr<comm::state> const& relay, RelayPeriods const& periods)
    : m_relay(relay), m_periods(periods) {
    auto p = relay->get_protocol();
    if (!p) throw comm::connection_failure("protocol not available");
    auto c = p->connection_ptr();
    m_strand = p->strand();
    m_timer = std::make_shared<timer_box>(c->pool());
}

boost::shared_ptr<PeerMonitor> PeerMonitor::create(boost::shared_ptr<comm::state> const& relay,
                                                   RelayPeriods const& periods) {
    return boost::shared_ptr<PeerMonitor>(new PeerMonitor(relay, periods), deleter());
}

PeerMonitor::~PeerMonitor() {
    if (m_timer) {
        std::lock_guard<std::mutex> g(m_timer->mutex);
        boost::system::error_code ec;
        m_timer->timer->cancel(ec);
    }
}

void PeerMonitor::start() {
    Data::UserDB::get()->add_commit_listener(user_commit_handler(shared_from_this()));
    register_notifications();
    sync_account();
}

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
        for (json::value const& element : pm_member(message, "libraries").get<json::array>()) {
            json::object library = element.get<json::object>();
            Data::User::PeersLibraries row(*db);
            row.engineid.set(engine);
            auto handle = library.find(json::string("Handle"));
            if (handle != library.end()) {
                row.lib_handle.set(handle->second);
                library.erase(json::string("Handle"));
            }
            row.lib_data.set(library);
            row.insert();
        }
        t.commit();
    }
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
    boostx::mutex<monitor_tag>::scoped_lock lock(m_mutex);

    std::set<PeerId> active_now, invited_now;
    {
        Peers p(db);
        active_now = dba::query_set(p.peerid, p.peer_state_ == Peers::active && p.account_id.isNotNull());
        invited_now = dba::query_set(p.peerid, p.peer_state_ == Peers::invited && p.peer_email.isNotNull());
    }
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
            invite_acceptor acceptor(requests, m_strand, m_timer->pool);
            acceptor.timer->timer->expires_from_now(
                boost::posix_time::milliseconds(m_periods.minute.count()));
            acceptor.timer->timer->async_wait(acceptor);
        }
    }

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
            relay_call("notify_connect", pm_connect_call(pm_text_array({me->account_hash, me->email_hash}),
                                                         std::move(message_map)));
        }
    }
}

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
    json::array const me = pm_text_array({Peers::make_account_hash(account)});
    json::object args;
    args[pm_key("ids")] = json::value(me);
    args[pm_key("from")] = json::value(me);
    args[pm_key("message")] = json::value(std::move(message));
    return args;
}

} // namespace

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
    relay_call("notify_once", args);
}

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
        if (!sharing) {
            APPLOG(log_level::info) << "library sharing disabled";
        } else {
            Data::Lib::AlbumsPermissions perms(ldb, table);
            Data::Lib::AlbumsImagesWithImages contents(ldb);
            std::set<Data::Lib::AlbumId> const albums =
                dba::query_set(contents.AlbumsImages::albumid,
                               contents.present && !contents.hidden &&
                                   perms.allowAlbum(contents.AlbumsImages::albumid, peer_account, groups));
            Data::Lib::Albums a(ldb);
            std::set<std::string> const present_types = dba::query_set(a.album_type, a.albumid.in(albums));
            if (present_types.empty()) {
                APPLOG(log_level::info) << "no albums shared";
            } else {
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
            bool const same = record == m_announced_libraries.end() ? types.empty() : record->second == types;
            if (same) continue;
            m_announced_libraries[engine] = types;
            recipients.push_back(engine);
        }
    }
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
    std::string const table = Data::Lib::Config(db).getAccountString(account_id);
    if (table.empty()) {
        APPLOG(log_level::debug) << "no permissions set";
        return true;
    }
    if (!tables.count("main." + table) && !tables.count("main.albums") &&
        !tables.count("main.album_images") && !tables.count("main.images"))
        return true;
    APPLOG(log_level::info) << "update peer library view in 10 seconds";
    auto const ten_seconds = std::max<long long>(1, m->m_periods.minute.count() / 6);
    std::lock_guard<std::mutex> g(m->m_timer->mutex);
    // Setting the expiry cancels the wait still pending: a burst of commits ends in one announcement.
    m->m_timer->timer->expires_from_now(boost::posix_time::milliseconds(ten_seconds));
    m->m_timer->timer->async_wait(boost::asio::bind_executor(*m->m_strand, lib_sync_perms(monitor)));
    return true;
}

void PeerMonitor::lib_sync_perms::operator()(boost::system::error_code const& ec) const {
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
        p.updateWhere(p.peerid.in(peers) && p.peer_state_ == Peers::request);
        t.commit();
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "PeerMonitor: invite acceptance failed: " << e.what();
    }
}

// ---- seams of the handshake, invitation, profile, account update, transfer and photo-mail handlers

#define PEER_MONITOR_SEAM(name)                                                                              \
    void PeerMonitor::name(json::array const&, json::object const&) {                                        \
        APPLOG(log_level::debug) << "PeerMonitor::" #name "()";                                              \
    }
PEER_MONITOR_SEAM(handle_online)
PEER_MONITOR_SEAM(handle_invite)
PEER_MONITOR_SEAM(handle_profile_request)
PEER_MONITOR_SEAM(handle_profile_reply)
PEER_MONITOR_SEAM(handle_account_update)
PEER_MONITOR_SEAM(handle_transfer_request)
PEER_MONITOR_SEAM(handle_transfer_reply)
PEER_MONITOR_SEAM(quiverly_available)
#undef PEER_MONITOR_SEAM

void PeerMonitor::request_transfers(std::string const& engine, PeerId const&) {
    APPLOG(log_level::debug) << "PeerMonitor::request_transfers() " << engine;
}

void PeerMonitor::watch_transfers() {
    APPLOG(log_level::debug) << "PeerMonitor::watch_transfers()";
}

void PeerMonitor::quiverly_check() {
    APPLOG(log_level::debug) << "PeerMonitor::quiverly_check()";
}

} // namespace Logic
