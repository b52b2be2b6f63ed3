// The peer library session: its creation, its method table, who the caller is and what it may see, and
// "multiQuery". The library methods themselves live in the PeerState_*.cpp units beside this one.

#include "Logic/PeerState.hpp"

#include "PeerStateInternal.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "Data/UserViews.hpp"
#include "applog/logger.hpp"
#include "comm/call_wrappers.hpp"
#include "dba/query.hpp"

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace Logic {


namespace {

// The "multiQuery" levels running on this thread.
thread_local int peer_query_depth = 0;

struct peer_depth_guard {
    peer_depth_guard() { ++peer_query_depth; }
    ~peer_depth_guard() { --peer_query_depth; }
    peer_depth_guard(peer_depth_guard const&) = delete;
    peer_depth_guard& operator=(peer_depth_guard const&) = delete;
};

PeerState::method_map peer_table;
std::once_flag peer_table_built;

// What read_peer_info found for each peer, on the user database's one connection. Every commit or
// rollback of that connection empties it (each of its listeners sees them all), so an entry is what the
// database holds now; a transfer asks for each block separately, and each request reading the same
// three statements again is most of what serving a block costs. `generation` counts the emptyings, so
// that a reading that a commit overtook is not kept.
struct peer_info_cache {
    std::map<Data::User::PeerId, PeerState::peer_info> peers;
    // Whether this user's account id was set when the entry was read.
    std::map<Data::User::PeerId, bool> with_account;
    unsigned long long generation = 0;
};

void forget_peer_infos(dba::db_sqlite const& d, bool in_transaction) {
    dba::db_sqlite handle(d);
    auto const empty = [&] {
        if (auto c = handle.get_data_ptr<peer_info_cache>()) {
            c->peers.clear();
            c->with_account.clear();
            ++c->generation;
        }
    };
    if (!in_transaction) return empty();
    dba::shared_transaction const t(handle, dba::transaction_log::quiet);
    empty();
}

dba::db_sqlite::data_ptr<peer_info_cache> peer_info_cache_of(dba::db_sqlite db) {
    auto slot = db.get_data_ptr<peer_info_cache>();
    if (slot) return slot;
    slot.reset(new peer_info_cache);
    db.add_commit_listener([](dba::db_sqlite const& d, std::set<std::string> const&) {
        forget_peer_infos(d, true);
        return true;
    });
    db.add_rollback_listener([](dba::db_sqlite const& d, std::set<std::string> const&) {
        forget_peer_infos(d, false);
        return true;
    });
    db.add_savepoint_rollback_listener([](dba::db_sqlite const& d, std::set<std::string> const&) {
        forget_peer_infos(d, false);
        return true;
    });
    return slot;
}

template <class R, class C> void peer_direct(char const* key, R (C::*handler)(json::object const&)) {
    peer_table[key] = comm::CallDirect<PeerState, R, C>(handler);
}

template <class R> void peer_indirect(char const* key, R (StaticArray::*handler)(json::object const&)) {
    peer_table[key] = comm::CallIndirect<PeerState, R, PeerState, StaticArray>(&PeerState::arrays, handler);
}

void build_peer_table() {
    peer_direct<json::value, RemoteState>("version", &RemoteState::version);
    peer_indirect<json::value_puller>("arrayOpen", &StaticArray::arrayOpen);
    peer_indirect<json::value>("arrayClose", &StaticArray::arrayClose);
    peer_indirect<json::value>("arrayCompare", &StaticArray::arrayCompare);
    peer_indirect<json::value_puller>("arraySlice", &StaticArray::arraySlice);
    peer_direct<json::value, PeerState>("albumTypes", &PeerState::albumTypes);
    peer_direct<json::value, PeerState>("albums", &PeerState::albums);
    peer_direct<json::value, PeerState>("photos", &PeerState::photos);
    peer_direct<json::value, PeerState>("faces", &PeerState::faces);
    peer_direct<json::value, PeerState>("people", &PeerState::people);
    peer_direct<json::value, PeerState>("getThumbnail", &PeerState::getThumbnail);
    peer_direct<json::value_puller, PeerState>("getPhoto", &PeerState::getPhoto);
    peer_direct<json::value, PeerState>("getPhotoBlock", &PeerState::getPhotoBlock);
    peer_direct<json::value_puller, PeerState>("multiQuery", &PeerState::multiQuery);
}

} // namespace

PeerState::PeerState(Data::User::PeerId peer) : arrays(*this, max_open_arrays), m_peer(peer) {}

PeerState::~PeerState() {
    APPLOG(applog::log_level::debug) << "PeerState: destructed";
}

boost::shared_ptr<PeerState> PeerState::create(Data::User::PeerId peer,
                                               boost::shared_ptr<comm::state> const& parent) {
    boost::shared_ptr<PeerState> session(new PeerState(peer), deleter());
    if (parent) session->set_parent(parent);
    return session;
}

PeerState::method_map const& PeerState::method_table() {
    std::call_once(peer_table_built, build_peer_table);
    return peer_table;
}

comm::state::method_handler PeerState::lookup_method(json::string const& method, json::object const&) {
    method_map const& t = method_table();
    auto it = t.find(method_key(method.str()));
    if (it == t.end()) return {};
    return it->second;
}

dba::db_sqlite PeerState::library_db() {
    return *Data::LibDB::current();
}

PeerState::peer_info PeerState::read_peer_info(Data::User::PeerId peer) {
    peer_info info;
    auto const udb = Data::UserDB::get();
    dba::db_sqlite const user(*udb);
    dba::shared_transaction t(user);
    // Inside a unique transaction the reading may hold what is not committed yet: it is not kept.
    bool const keep = !user.in_unique_transaction();
    unsigned long long generation = 0;
    if (keep) {
        bool found = false;
        bool with_account = false;
        {
            auto cache = peer_info_cache_of(user);
            generation = cache->generation;
            if (auto it = cache->peers.find(peer); it != cache->peers.end()) {
                found = true;
                with_account = cache->with_account[peer];
                info = it->second;
            }
        }
        if (found) {
            // The tables are recorded as read, as the statements would record them.
            user.tables_queried(Data::User::Config(user));
            if (with_account) {
                user.tables_queried(Data::User::Peers(user));
                user.tables_queried(Data::User::PeersGroupsWithGroups(user));
            }
            return info;
        }
    }
    auto const kept = [&](bool with_account) {
        if (!keep) return;
        auto cache = peer_info_cache_of(user);
        if (cache->generation != generation) return;
        cache->peers[peer] = info;
        cache->with_account[peer] = with_account;
    };
    json::value const account = Data::User::Config(user).getValue("reg/user/AccountId", json::value());
    if (account.is_null()) {
        kept(false);
        return info;
    }
    info.local_account = account.get<json::string>().str();

    Data::User::Peers peers(user);
    std::set<std::string> const accounts = dba::query_set(
        peers.account_id, peers.peerid == peer && peers.peer_state_ == Data::User::Peers::active);
    if (!accounts.empty()) info.peer_account = *accounts.begin();

    Data::User::PeersGroupsWithGroups groups(user);
    info.peer_groups = dba::query_set(groups.group_guid, groups.PeersGroups::peerid == peer);
    kept(true);
    return info;
}

PeerState::permission_check::permission_check(dba::db_sqlite const& db, peer_info const& i)
    : info(i), config(std::make_unique<Data::Lib::Config>(db)) {
    table_key = config->getAccountString(info.local_account);
    bool const sharing =
        config->getAccountValue(info.local_account, "/sharing/enable", json::value()).get_safe<bool>(false);
    if (!sharing || table_key.empty()) return;
    // The name comes from stored configuration and becomes an SQL identifier: a name of another form
    // names no table, and the peer sees what it would see without one.
    if (!Data::Lib::ConfigKeys::is_album_permissions_table_name(table_key)) {
        APPLOG(applog::log_level::error) << "PeerState: invalid album permission table name";
        return;
    }
    permissions = std::make_unique<Data::Lib::AlbumsPermissions>(db, table_key);
}

PeerState::permission_check::~permission_check() = default;

dba::sql_boolean PeerState::permission_check::album_condition(
    dba::sql_key_type<dba::type_ops<Data::Lib::AlbumId>> const& column) {
    if (!permissions) return dba::sql_boolean(false);
    return permissions->allowAlbum(column, info.peer_account, info.peer_groups);
}

dba::sql_boolean PeerState::permission_check::image_condition(
    dba::sql_key_type<dba::type_ops<Data::Lib::ImageId>> const& column) {
    if (!permissions) return dba::sql_boolean(false);
    return permissions->allowImage(column, info.peer_account, info.peer_groups);
}

dba::sql_boolean PeerState::permission_check::named_image_condition(
    dba::sql_key_type<dba::type_ops<Data::Lib::ImageId>> const& column) {
    if (!permissions) return dba::sql_boolean(false);
    return permissions->allowNamedImage(column, info.peer_account, info.peer_groups);
}

json::value_puller PeerState::multiQuery(json::object const& args) {
    if (peer_query_depth >= max_query_depth) throw std::invalid_argument("multiQuery nested too deeply");
    peer_depth_guard const level;
    json::array const queries = peer_detail::arg(args, "queries").get<json::array>();

    // Every call below sees the same state of both databases.
    auto const udb = Data::UserDB::get();
    dba::db_sqlite const user(*udb);
    dba::shared_transaction const user_transaction(user);
    dba::db_sqlite const library = library_db();
    dba::shared_transaction const library_transaction(library);

    json::array replies;
    replies.reserve(queries.size());
    for (json::value const& query : queries) {
        json::object const& call = query.get<json::object>();
        json::string const method = peer_detail::arg(call, "method").get<json::string>();
        json::object const call_args = peer_detail::arg(call, "args").get<json::object>();
        replies.push_back(dispatch_call(method, call_args, comm::state::status_function()).to_value());
    }
    return json::value_puller(replies, replies.begin(), replies.end());
}

} // namespace Logic
