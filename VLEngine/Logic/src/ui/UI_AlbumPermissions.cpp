// The album sharing methods of the local interface: "albumsSetPermissions" writes one level's rules of the
// current account (an album, an album type or the library root), "albumsGetPermissions" shows one level
// with the chain of levels it inherits from, "albumsGetEntityPermissions" lists the rules that name given
// peers and peer groups. Rules name entities by keys that stay the same across machines (a peer's account
// id, a group's guid); the interface sees only peer and group ids, translated through the user database.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/IdTypeOps.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Logic {

using arguments::arg;

using applog::log_level;
using Data::Lib::AlbumId;
using Data::Lib::AlbumsPermissions;
using Data::User::PeerGroupId;
using Data::User::PeerId;

namespace {

char const invalid_table_name[] = "invalid album permission table name";

// The current account's id from the user configuration; "" when there is none or it is not text.
std::string current_account(dba::db_sqlite const& user_db) {
    return Data::User::Config(user_db)
        .getValue(Data::User::ConfigKeys::reg_user_account_id, json::value())
        .get_safe<json::string>(json::string())
        .str();
}

// The account's stored table name, "" when it has none. The name becomes an SQL identifier, so a stored
// value of any other form is refused here: logged, and reported to the caller as unusable.
struct stored_table_name {
    std::string name;
    bool invalid = false;
};

stored_table_name read_table_name(dba::db_sqlite const& lib_db, std::string const& account) {
    stored_table_name out;
    std::string const stored = Data::Lib::Config(lib_db).getAccountString(account);
    if (stored.empty() || Data::Lib::ConfigKeys::is_album_permissions_table_name(stored)) {
        out.name = stored;
        return out;
    }
    APPLOG(log_level::error) << invalid_table_name;
    out.invalid = true;
    return out;
}

// The level an argument object names: "AlbumId" when present and not null, else "AlbumType" when present
// and not null, else the library root.
AlbumsPermissions::target_type level_argument(json::object const& args) {
    json::value const& album = arg(args, "AlbumId");
    if (!album.is_null()) return AlbumId(album);
    json::value const& type = arg(args, "AlbumType");
    if (!type.is_null()) return type.get<json::string>().str();
    return AlbumsPermissions::root_type{};
}

// ----- "albumsSetPermissions" ----------------------------------------------------------------------------

// The entity keys of one list, each id looked up among the peers or the groups of the user database.
struct entity_keys {
    std::map<PeerId, std::string> peers;
    std::map<PeerGroupId, std::string> groups;

    std::vector<std::string> keys_of(json::value const& list) const {
        std::vector<std::string> out;
        if (list.is_null()) return out;
        for (json::value const& element : list.get<json::array>()) {
            if (PeerId::is_json(element)) {
                auto it = peers.find(PeerId(element));
                if (it == peers.end()) throw comm::not_found_error("peer not found");
                out.push_back(it->second);
            } else {
                auto it = groups.find(PeerGroupId(element));
                if (it == groups.end()) throw comm::not_found_error("group not found");
                out.push_back(it->second);
            }
        }
        return out;
    }
};

// ----- "albumsGetPermissions" ----------------------------------------------------------------------------

// The rules of one level as the interface shows them, before the chain above it is joined on.
struct level_rules {
    long long policy = 0;
    json::array groups_allow, groups_deny, peers_allow, peers_deny;

    bool is_empty() const {
        return policy == 0 && groups_allow.empty() && groups_deny.empty() && peers_allow.empty() &&
               peers_deny.empty();
    }
};

json::object level_object(level_rules const& rules) {
    json::object o;
    o[json::string("Policy")] = json::value(rules.policy);
    o[json::string("GroupsAllow")] = json::value(rules.groups_allow);
    o[json::string("GroupsDeny")] = json::value(rules.groups_deny);
    o[json::string("PeersAllow")] = json::value(rules.peers_allow);
    o[json::string("PeersDeny")] = json::value(rules.peers_deny);
    return o;
}

// Reads one level's rows and finds the level above it, for the walk of "albumsGetPermissions".
class level_reader {
  public:
    level_reader(dba::db_sqlite const& db, std::string const& table, std::map<std::string, PeerId> peers,
                 std::map<std::string, PeerGroupId> groups)
        : permissions_(db, table), albums_(db), peers_(std::move(peers)), groups_(std::move(groups)) {}

    level_rules read(AlbumsPermissions::target_type const& level) {
        level_rules out;
        AlbumsPermissions& p = permissions_;
        dba::sql_boolean condition(true);
        if (auto const* album = std::get_if<AlbumId>(&level)) {
            condition = p.albumid == *album;
        } else if (auto const* type = std::get_if<std::string>(&level)) {
            condition = p.album_type == *type;
        } else {
            condition = p.albumid.isNull() && p.album_type.isNull();
            out.policy = AlbumsPermissions::deny;
        }
        unsigned const rows = dba::query(dba::select(p.entityid, p.permission), condition);
        for (p.set_row(0); p.current_row() < rows; ++p) {
            bool const allow = p.permission.get() == AlbumsPermissions::allow;
            if (p.entityid.is_null()) {
                out.policy = static_cast<long long>(p.permission.get());
                continue;
            }
            std::string const key = p.entityid.get();
            if (auto it = peers_.find(key); it != peers_.end()) {
                (allow ? out.peers_allow : out.peers_deny).push_back(PeerId::to_json(it->second));
            } else if (auto g = groups_.find(key); g != groups_.end()) {
                (allow ? out.groups_allow : out.groups_deny).push_back(PeerGroupId::to_json(g->second));
            } else {
                APPLOG(log_level::info) << "albumsGetPermissions: unknown entity: " << key;
            }
        }
        return out;
    }

    // The level an album inherits from: its parent album, else its album type; the library root for an
    // album the library does not hold. An album met again on this walk (a stored parent cycle) goes on
    // with its album type, so that the walk ends.
    AlbumsPermissions::target_type above(AlbumId const& album) {
        Data::Lib::Albums& a = albums_;
        if (dba::query(dba::select(a.album_parentid, a.album_type), a.albumid == album) == 0)
            return AlbumsPermissions::root_type{};
        a.set_row(0);
        std::string const type = a.album_type.is_null() ? std::string() : a.album_type.get();
        if (!a.album_parentid.is_null()) {
            AlbumId const parent = a.album_parentid.get();
            if (seen_.insert(parent).second) return parent;
            APPLOG(log_level::error) << "albumsGetPermissions: album parent cycle at album " << album.value();
        }
        if (type.empty()) return AlbumsPermissions::root_type{};
        return type;
    }

    void start(AlbumsPermissions::target_type const& level) {
        seen_.clear();
        if (auto const* album = std::get_if<AlbumId>(&level)) seen_.insert(*album);
    }

  private:
    // One table object each for the whole walk: making them is a good part of a level's cost.
    AlbumsPermissions permissions_;
    Data::Lib::Albums albums_;
    std::map<std::string, PeerId> peers_;
    std::map<std::string, PeerGroupId> groups_;
    std::set<AlbumId> seen_;
};

} // namespace

json::value UI::albumsSetPermissions(json::object const& args) {
    // Every check runs before the library is written: a refused call leaves it as it was, table included.
    auto udb = Data::UserDB::get();
    dba::db_sqlite const user_db(*udb);
    dba::shared_transaction user_transaction(user_db);

    std::string const account = current_account(user_db);
    if (account.empty()) throw std::logic_error("account required to set permissions");

    entity_keys lookup;
    {
        Data::User::Peers p(user_db);
        lookup.peers = dba::query_map(p.peerid, p.account_id);
        Data::User::Groups g(user_db);
        lookup.groups = dba::query_map(g.groupid, g.group_guid);
    }

    // Only an integer is a policy; any other value leaves the policy as it is.
    json::value const& policy_value = arg(args, "Policy");
    std::optional<long long> policy;
    if (policy_value.is_type<long long>()) policy = policy_value.get<long long>();
    if (policy && (*policy < 0 || *policy > 2)) throw std::invalid_argument("invalid policy");

    // A later list wins for an entity named twice: Remove over Deny over Allow.
    AlbumsPermissions::entity_set allowed, denied, removed;
    for (std::string const& key : lookup.keys_of(arg(args, "Allow")))
        allowed.insert(key);
    for (std::string const& key : lookup.keys_of(arg(args, "Deny"))) {
        allowed.erase(key);
        denied.insert(key);
    }
    for (std::string const& key : lookup.keys_of(arg(args, "Remove"))) {
        allowed.erase(key);
        denied.erase(key);
        removed.insert(key);
    }
    AlbumsPermissions::target_type const level = level_argument(args);

    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    stored_table_name const stored = read_table_name(db, account);
    if (stored.invalid) throw comm::data_error(invalid_table_name);
    std::string const perm_table_name =
        stored.name.empty() ? Data::Lib::Config(db).ensureAlbumPermissionsTable(account) : stored.name;
    APPLOG_ASSERT(!perm_table_name.empty());

    AlbumsPermissions permissions(db, perm_table_name);
    Data::undo_state::record r(undo_store());
    if (!allowed.empty() || !denied.empty() || !removed.empty())
        permissions.setPermissions(r, allowed, denied, removed, level);
    if (policy) {
        std::optional<AlbumsPermissions::permission_type> value;
        if (*policy != 0) value = static_cast<AlbumsPermissions::permission_type>(*policy);
        permissions.setPolicy(r, value, level);
    }
    t.commit();
    return r.to_json();
}

json::value UI::albumsGetPermissions(json::object const& args) {
    AlbumsPermissions::target_type const asked = level_argument(args);
    json::value const without_table(level_object(level_rules()));

    auto udb = Data::UserDB::get();
    dba::db_sqlite const user_db(*udb);
    dba::shared_transaction user_transaction(user_db);
    std::string const account = current_account(user_db);
    if (account.empty()) return without_table;

    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);
    stored_table_name const stored = read_table_name(db, account);
    if (stored.name.empty()) return without_table;

    std::map<std::string, PeerId> peers;
    std::map<std::string, PeerGroupId> groups;
    {
        Data::User::Peers p(user_db);
        peers = dba::query_map(p.account_id, p.peerid);
        Data::User::Groups g(user_db);
        groups = dba::query_map(g.group_guid, g.groupid);
    }
    level_reader reader(db, stored.name, std::move(peers), std::move(groups));
    reader.start(asked);

    // The asked level, then every level above it that has rules, up to the first one with a policy of
    // its own: each inherits from the next. The library root ends the walk in any case (its policy is
    // never 0 unless a stored row says so).
    std::vector<std::pair<AlbumsPermissions::target_type, level_rules>> chain;
    chain.emplace_back(asked, reader.read(asked));
    AlbumsPermissions::target_type current = asked;
    while (chain.back().second.policy == 0 &&
           !std::holds_alternative<AlbumsPermissions::root_type>(current)) {
        if (auto const* album = std::get_if<AlbumId>(&current))
            current = reader.above(*album);
        else
            current = AlbumsPermissions::root_type{};
        level_rules rules = reader.read(current);
        if (!rules.is_empty()) chain.emplace_back(current, std::move(rules));
    }

    std::optional<json::object> inherit;
    for (std::size_t i = chain.size(); i-- > 0;) {
        json::object o = level_object(chain[i].second);
        if (inherit) o[json::string("Inherit")] = json::value(std::move(*inherit));
        if (i > 0) {
            if (auto const* album = std::get_if<AlbumId>(&chain[i].first))
                o[json::string("AlbumId")] = encode_id(*album);
            else if (auto const* type = std::get_if<std::string>(&chain[i].first))
                o[json::string("AlbumType")] = json::value(*type);
        }
        inherit = std::move(o);
    }
    return json::value(std::move(*inherit));
}

json::value UI::albumsGetEntityPermissions(json::object const& args) {
    bool const include_policy = arg(args, "IncludePolicy").get_safe<bool>(false);
    std::set<PeerId> peer_ids;
    std::set<PeerGroupId> group_ids;
    json::value const& entities = arg(args, "EntityIds");
    for (json::value const& element : entities.get<json::array>()) {
        if (PeerGroupId::is_json(element))
            group_ids.insert(PeerGroupId(element));
        else
            peer_ids.insert(PeerId(element));
    }

    auto udb = Data::UserDB::get();
    dba::db_sqlite const user_db(*udb);
    dba::shared_transaction user_transaction(user_db);
    std::string const account = current_account(user_db);
    if (account.empty()) return json::value(json::array());

    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);
    stored_table_name const stored = read_table_name(db, account);
    if (stored.name.empty()) return json::value(json::array());

    std::map<std::string, PeerId> peers;
    std::map<std::string, PeerGroupId> groups;
    if (!peer_ids.empty()) {
        Data::User::Peers p(user_db);
        peers = dba::query_map(p.account_id, p.peerid, p.peerid.in(peer_ids));
    }
    if (!group_ids.empty()) {
        Data::User::Groups g(user_db);
        groups = dba::query_map(g.group_guid, g.groupid, g.groupid.in(group_ids));
    }
    std::set<std::string> keys;
    for (auto const& entry : peers)
        keys.insert(entry.first);
    for (auto const& entry : groups)
        keys.insert(entry.first);
    if (keys.empty() && !include_policy) return json::value(json::array());

    AlbumsPermissions p(db, stored.name);
    dba::sql_boolean condition = p.entityid.in(keys);
    if (include_policy) condition = condition || p.entityid.isNull();
    unsigned const rows =
        dba::query(dba::select(p.album_type, p.albumid, p.entityid, p.permission), condition);
    json::array reply;
    reply.reserve(rows);
    for (p.set_row(0); p.current_row() < rows; ++p) {
        json::object o;
        if (!p.entityid.is_null()) {
            std::string const key = p.entityid.get();
            if (auto it = peers.find(key); it != peers.end())
                o[json::string("PeerId")] = PeerId::to_json(it->second);
            else if (auto g = groups.find(key); g != groups.end())
                o[json::string("PeerGroupId")] = PeerGroupId::to_json(g->second);
        }
        o[json::string("AlbumType")] =
            p.album_type.is_null() ? json::value() : json::value(p.album_type.get());
        o[json::string("AlbumId")] = p.albumid.is_null() ? json::value() : encode_id(p.albumid.get());
        o[json::string("Permission")] = json::value(static_cast<long long>(p.permission.get()));
        reply.push_back(json::value(std::move(o)));
    }
    return json::value(std::move(reply));
}

} // namespace Logic
