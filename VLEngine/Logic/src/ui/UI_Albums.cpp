// The album tree methods of the interface session: the album list, counts and types, album creation,
// adding photos and moving albums, album edits, and albums made from albums and from folders. Writers work in
// one unique transaction with one undo record, which they reply; interface views follow their commits through
// the live queries, never through notifications of their own.

#include "Logic/UI_Albums.hpp"

#include "Args.hpp"

#include "Logic/UI.hpp"

#include "Data/AlbumsTypes.hpp"
#include "Data/ConfigKeys.hpp"
#include "Data/IdTypeOps.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_AlbumCreator.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/TableNames.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/state.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Logic {

using arguments::arg;
using arguments::flag_arg;
using arguments::has_arg;
using arguments::optional_integer_arg;
using arguments::string_arg;

using applog::log_level;
using Data::Lib::AlbumConflicts;
using Data::Lib::AlbumId;
using Data::Lib::Albums;
using Data::Lib::AlbumsImages;
using Data::Lib::AlbumsTypes;
using Data::Lib::conflict_policy;
using Data::Lib::ImageId;
using Data::Lib::move_policy;
using Data::Lib::parse_conflict_policy;
using Data::Lib::parse_move_policy;

namespace {

// ----- arguments and replies ---------------------------------------------------------------------------

boost::optional<AlbumId> album_optional_id(json::object const& args, char const* key) {
    return AlbumId::optional(arg(args, key));
}

// A column's current value, NULL as none.
template <class C> boost::optional<typename C::value_type> album_column(C const& c) {
    return static_cast<boost::optional<typename C::value_type> const&>(c);
}

// The type record of a stored album type; an unknown name is a damaged library.
AlbumsTypes::const_iterator stored_album_type(std::string const& name) {
    // Callers dereference the returned iterator without checking it. They can because an unknown
    // name never gets past this test.
    auto it = AlbumsTypes::find(name);
    if (it == AlbumsTypes::end()) {
        APPLOG(log_level::error) << "library db corruption (invalid album type)";
        throw std::runtime_error("album has invalid type");
    }
    return it;
}

// ----- "albums" ------------------------------------------------------------------------------------------

// The entity of "EntityId" and the maps that turn rule entities back into peer and group ids.
struct album_entity {
    // Empty when neither sharing nor an entity was asked for, or when the user configuration holds
    // no account id. read_album_permissions then returns no permission sources at all.
    std::string account_id;
    // The text under which rules name the entity: a group's guid or a peer's account id. It stays
    // empty when no entity was given or the peer has no account id, and then no rules are looked
    // up.
    std::string key;
    // Guids of the groups a peer belongs to, handed to the rule lookup beside the peer's own key.
    // Empty when the entity is itself a group.
    std::set<std::string> group_keys;
    std::map<std::string, Data::User::PeerId> peers;
    std::map<std::string, Data::User::PeerGroupId> groups;
};

// Reads all it needs from the user database into plain values. Its read transaction ends on
// return, so UI::albums does not hold it while it works in the library.
album_entity read_album_entity(json::value const& entity_id, bool sharing_flag) {
    album_entity out;
    bool const with_entity = !entity_id.is_null();
    // A plain album list needs nothing from the user database, so that database is not even
    // opened.
    if (!sharing_flag && !with_entity) return out;
    auto udb = Data::UserDB::get();
    dba::db_sqlite const db(*udb);
    dba::shared_transaction t(db);
    out.account_id = Data::User::Config(db)
                         .getValue(Data::User::ConfigKeys::reg_user_account_id, json::value())
                         .get_safe<json::string>(json::string())
                         .str();
    // The sharing flag alone needs only the account id, which leads to the permission table. The
    // key and the two maps serve rules, and rules need an entity.
    if (!with_entity) return out;
    if (Data::User::PeerGroupId::is_json(entity_id)) {
        Data::User::PeerGroupId const group(entity_id);
        Data::User::Groups g(db);
        if (dba::query(dba::select(g.group_guid), g.groupid == group) != 1)
            throw comm::not_found_error("peer group not found");
        out.key = g.group_guid.get();
    } else {
        Data::User::PeerId const peer(entity_id);
        Data::User::Peers p(db);
        if (dba::query(dba::select(p.account_id), p.peerid == peer) != 1)
            throw comm::not_found_error("peer not found");
        // A peer without an account id is not an error. The key stays empty, and the albums are
        // then listed without a "Rule".
        out.key = p.account_id.get_value_or(std::string());
        Data::User::PeersGroups pg(db);
        // Membership is resolved in two steps, first the ids of the peer's groups and then their
        // guids, because the rule lookup takes group keys as text.
        std::set<Data::User::PeerGroupId> const member_of = dba::query_set(pg.groupid, pg.peerid == peer);
        Data::User::Groups g(db);
        out.group_keys = dba::query_set(g.group_guid, g.groupid.in(member_of));
    }
    Data::User::Peers p(db);
    // Both maps run from the text key to the local id, the direction translated_rule needs. They
    // cover the whole tables because a rule may name an entity other than the requested one.
    out.peers = dba::query_map(p.account_id, p.peerid);
    Data::User::Groups g(db);
    out.groups = dba::query_map(g.group_guid, g.groupid);
    return out;
}

// One listed album and the list it sits in; lists are spliced, so objects never move.
using album_entry = std::pair<AlbumId, json::object>;
using album_entry_list = std::list<album_entry>;

// The phases of "albums": the permission sources of the account, the selection and its order, the
// photo counts, one object per album, and the splice of children under their parents.

// The account's permission sources: without them "Shared" is null and no album gets a "Rule".
struct album_permissions {
    // Used as an optional set. When unset, "Shared" is null, meaning unknown; when set, an album
    // outside it gets false.
    Data::Lib::AlbumsPermissions::sharing_set sharing;
    // Without a value the reply has no "Rule" key. With a value, an album that has no entry or an
    // empty one gets a "Rule" of null.
    std::optional<Data::Lib::AlbumsPermissions::rules_map> rules;
};

album_permissions read_album_permissions(dba::db_sqlite const& db, album_entity const& entity,
                                         bool sharing_flag) {
    album_permissions out;
    if (entity.account_id.empty()) return out;
    // The library configuration maps the account id to the name of that account's permission
    // table, so the permissions read depend on which account is signed in to the user database.
    std::string const table = Data::Lib::Config(db).getAccountString(entity.account_id);
    // A stored name of another form names no table: logged, and answered as without a table.
    bool const usable = Data::Lib::ConfigKeys::is_album_permissions_table_name(table);
    if (!table.empty() && !usable) APPLOG(log_level::error) << "invalid album permission table name";
    if (usable) {
        Data::Lib::AlbumsPermissions permissions(db, table);
        if (sharing_flag) out.sharing = permissions.get_sharing_set();
        if (!entity.key.empty()) out.rules = permissions.lookup_rules(entity.key, entity.group_keys);
    }
    return out;
}

// The albums listed ("AlbumIds", the children of "ParentId", the albums of "Types", or all), the order
// texts ("Order", else the order of the one album type the selection names), and whether the
// "hierarchy" order may group children under their parents.
struct album_selection {
    // True selects every album, the result when none of the selecting arguments narrows it.
    dba::sql_boolean condition{true};
    std::vector<std::string> order_strings;
    // Grouping needs the parents in the same list, since splice_children leaves out children whose
    // parent is not listed. A selection by ids or by one parent therefore keeps this false.
    bool hierarchy_allowed = false;
};

// The first non-null argument wins, in the order "AlbumIds", "ParentId", "Types". The condition is
// built on the columns of `a`, so the caller must run its query through that same object.
album_selection select_albums(dba::db_sqlite const& db, Albums& a, json::object const& args) {
    album_selection out;
    json::value const& order_arg = arg(args, "Order");
    // An empty array also counts as a given order. It yields no sorting and keeps the album type's
    // own order from being used.
    bool const order_given = order_arg.is_type<json::array>();
    if (order_given)
        for (json::value const& e : order_arg.get<json::array>())
            out.order_strings.push_back(e.get<json::string>().str());
    // Falls back to the order of the album type. An unknown type leaves the order empty and does
    // not fail the call.
    auto const type_orders = [&](std::string const& type) {
        if (order_given) return;
        auto it = AlbumsTypes::find(type);
        if (it != AlbumsTypes::end()) out.order_strings = it->album_order;
    };

    if (json::value const& ids = arg(args, "AlbumIds"); !ids.is_null()) {
        out.condition = a.albumid.in(AlbumId::from_array(ids));
    } else if (json::value const& parent = arg(args, "ParentId"); !parent.is_null()) {
        AlbumId const parent_id(parent);
        out.condition = a.album_parentid == parent_id;
        // Children are listed in the order of their parent's type. If the parent does not exist,
        // the look-up finds no row and no order is set.
        if (!order_given) {
            Albums p(db);
            if (dba::query(dba::select(p.album_type), p.albumid == parent_id) > 0)
                type_orders(p.album_type.get());
        }
    } else if (json::value const& types_arg = arg(args, "Types"); !types_arg.is_null()) {
        std::set<std::string> types;
        for (json::value const& e : types_arg.get<json::array>())
            types.insert(e.get<json::string>().str());
        // A non-null "ParentId" was handled above, so here the argument is present but null. That
        // asks for the top-level albums of these types, a flat list with nothing to group.
        if (has_arg(args, "ParentId")) {
            out.condition = a.album_parentid.isNull() && a.album_type.in(types);
        } else {
            out.condition = a.album_type.in(types);
            out.hierarchy_allowed = true;
        }
        // Several types may each have a different order, so only a single type can supply the
        // default.
        if (types.size() == 1) type_orders(*types.begin());
    } else {
        out.hierarchy_allowed = true;
    }
    return out;
}

// The order list of the order texts; `hierarchy_mode` tells whether rows come grouped by parent.
dba::order_list album_order(Albums& a, album_selection const& selection, bool& hierarchy_mode) {
    dba::order_list order;
    hierarchy_mode = false;
    for (std::string const& text : selection.order_strings) {
        // A leading minus reverses the key: "-date" becomes the key "date" in descending order. An
        // empty text has no first character to test and ends in the warning below.
        bool const descending = !text.empty() && text.front() == '-';
        std::string const key = descending ? text.substr(1) : text;
        if (key == "name")
            order +=
                dba::order_element(a.album_name, descending ? dba::order_nocase_desc : dba::order_nocase);
        else if (key == "type")
            order += dba::order_element(a.album_type, descending ? dba::order_desc : dba::order_asc);
        else if (key == "hierarchy") {
            // Where grouping is not allowed the key is skipped without a warning, because the
            // default order of a type may contain it. A leading minus has no effect on this key.
            if (selection.hierarchy_allowed) {
                // Rows of one parent are adjacent only if this key comes before the others. After
                // "name", rows of a parent can be scattered; UI::albums then logs a warning but
                // still collects them in the right group.
                order += dba::order_element(a.album_parentid, dba::order_asc);
                hierarchy_mode = true;
            }
        } else if (key == "date")
            order += dba::order_element(a.date_median, descending ? dba::order_desc : dba::order_asc);
        else
            APPLOG(log_level::warning) << "albums: invalid ordering '" << text << "'";
    }
    return order;
}

// Per selected album with photos: the number of its present photos and of those hidden.
std::map<AlbumId, std::pair<long long, long long>> album_photo_counts(dba::db_sqlite const& db, Albums& a,
                                                                      dba::sql_boolean const& condition) {
    // An album without present photos gets no entry here. The caller turns a missing entry into
    // counts of zero.
    std::map<AlbumId, std::pair<long long, long long>> counts;
    Data::Lib::AlbumsImagesWithImages v(db);
    dba::aggregate<unsigned long, dba::aggregate_count> images(v.imageid);
    dba::aggregate<long long, dba::aggregate_sum> hidden(v.hidden);
    // The album selection is repeated as a subquery, so one query counts for all the listed albums
    // at once and none outside the selection.
    unsigned const n =
        dba::query(dba::select(v.AlbumsImages::albumid, v.present, images, hidden),
                   v.present && v.AlbumsImages::albumid.in(dba::subquery(dba::select(a.albumid), condition)));
    // A sum over nothing but NULL values is itself NULL in SQL, so the hidden count is set to 0 in
    // that case.
    for (v.set_row(0); v.current_row() < n; ++v)
        counts[v.AlbumsImages::albumid.get()] = {static_cast<long long>(images.get()),
                                                 hidden.is_null() ? 0LL : hidden.get()};
    return counts;
}

// The "Rule" of an album's permission rule, with the rule's entity turned back into a peer or group id;
// albums that inherit one rule share its translation through `translated`.
json::object const& translated_rule(json::object const& source, album_entity const& entity,
                                    std::map<json::value, json::object>& translated) {
    // The map creates an empty object at the first request for a rule, and it is filled in place
    // below. The returned reference stays valid while other rules are added, because a std::map
    // does not move its elements.
    json::object& rule = translated[json::value(source)];
    // An empty object means not translated yet. The test is reliable because the loop at the end
    // sets three keys even when no entity was found.
    if (!rule.empty()) return rule;
    json::value const& rule_entity = arg(source, "EntityId");
    if (!rule_entity.is_null()) {
        // The key is tried as a peer's account id first and then as a group guid. If neither
        // matches, the rule is still returned with its type, album and permission, but without an
        // id.
        std::string const key = rule_entity.get<json::string>().str();
        if (auto p = entity.peers.find(key); p != entity.peers.end())
            rule[json::string("PeerId")] = Data::User::PeerId::to_json(p->second);
        else if (auto g = entity.groups.find(key); g != entity.groups.end())
            rule[json::string("PeerGroupId")] = Data::User::PeerGroupId::to_json(g->second);
        else
            APPLOG(log_level::warning) << "entity not found";
    }
    for (char const* k : {"AlbumType", "AlbumId", "Permission"})
        rule[json::string(k)] = arg(source, k);
    return rule;
}

// Puts the children's lists right after their parents in the top-level list; the lists of parents that
// are not listed are left out (and logged).
void splice_children(album_entry_list& top, std::map<AlbumId, album_entry_list>& children) {
    if (children.empty()) return;
    APPLOG(log_level::debug) << "splicing children for " << children.size() << " parents into top level list";
    // Children go in directly after the current entry, so the loop reaches them next and can place
    // their own children in turn. With A over B over C, the list grows from A to A, B and then A,
    // B, C, so each branch is complete before the next top-level album.
    for (auto it = top.begin(); it != top.end(); ++it) {
        auto group = children.find(it->first);
        if (group == children.end()) continue;
        top.splice(std::next(it), group->second);
        // Erasing the used group leaves only the groups whose parent the loop never met, which is
        // what the check below counts.
        children.erase(group);
    }
    // This also catches deeper levels: if a parent is not listed, its children never enter the
    // list, and neither do the children's own children. The number logged is that of parents, not
    // of albums.
    if (!children.empty())
        APPLOG(log_level::warning) << "parent album not found for children (" << children.size()
                                   << " parents missing)";
}

} // namespace

json::value UI::albums(json::object const& args) {
    bool const image_counts = flag_arg(args, "ImageCounts");
    bool const album_counts = flag_arg(args, "AlbumCounts");
    bool const sharing_flag = flag_arg(args, "SharingFlag");

    // Comes before the library is opened, so an unknown peer or group ends the call without any
    // library work.
    album_entity const entity = read_album_entity(arg(args, "EntityId"), sharing_flag);

    dba::db_sqlite const db = library_db();
    // One read transaction covers permissions, rows, photo counts and child counts, so the parts
    // of the reply describe the same state of the library.
    dba::shared_transaction t(db);
    album_permissions const permissions = read_album_permissions(db, entity, sharing_flag);

    Albums a(db);
    album_selection const selection = select_albums(db, a, args);
    // Set by album_order and read by the row loop below, which must know whether to keep children
    // apart.
    bool hierarchy_mode = false;
    dba::order_list const order = album_order(a, selection, hierarchy_mode);
    unsigned const rows = dba::query(dba::select(a.albumid, a.album_parentid, a.album_name, a.album_type,
                                                 a.thumbid, a.thumb_auto, a.serial_number),
                                     selection.condition, order);
    // Takes the same condition as the row query. When "ImageCounts" was not asked for, the map
    // stays empty and album_object writes no count keys.
    std::map<AlbumId, std::pair<long long, long long>> const counts =
        image_counts ? album_photo_counts(db, a, selection.condition)
                     : std::map<AlbumId, std::pair<long long, long long>>();
    APPLOG(log_level::debug) << "albums: compiling results";

    // Child counts come from one cache of the tree instead of a query per album. Without
    // "AlbumCounts" this is an empty value, and it must not be dereferenced.
    auto cache = album_counts ? a.get_cache() : decltype(a.get_cache())();
    std::map<json::value, json::object> translated;
    // Besides its arguments, the lambda reads the columns of `a` at the current row. Call it only
    // while the row loop stands on the album that `id` names.
    auto const album_object = [&](AlbumId const& id, boost::optional<AlbumId> const& parent) {
        json::object o;
        o[json::string("AlbumId")] = encode_id(id);
        o[json::string("ParentId")] = encode_id(parent);
        o[json::string("Name")] = json::value(album_column(a.album_name));
        o[json::string("Type")] = json::value(album_column(a.album_type));
        o[json::string("ThumbnailId")] = encode_id(album_column(a.thumbid));
        o[json::string("ThumbnailAuto")] = json::value(album_column(a.thumb_auto));
        boost::optional<unsigned> const sn = album_column(a.serial_number);
        o[json::string("SN")] = sn ? json::value(static_cast<long long>(*sn)) : json::value();
        // An entry exists only for albums with present photos. The other branch writes explicit
        // zeros, so that with "ImageCounts" an album always carries both keys.
        if (auto it = counts.find(id); it != counts.end()) {
            o[json::string("ImageCount")] = json::value(it->second.first);
            o[json::string("HiddenCount")] = json::value(it->second.second);
        } else if (image_counts) {
            o[json::string("ImageCount")] = json::value(0LL);
            o[json::string("HiddenCount")] = json::value(0LL);
        }
        if (album_counts)
            o[json::string("ChildCount")] =
                json::value(static_cast<long long>(Albums::children(*cache, id).size()));
        if (sharing_flag)
            o[json::string("Shared")] =
                permissions.sharing ? json::value(permissions.sharing->count(id) != 0) : json::value();
        // Rules come keyed by album, and the translation is shared through `translated`. Two
        // albums with equal rule objects cause one entity look-up, and each reply object gets its
        // own copy.
        if (permissions.rules) {
            auto it = permissions.rules->find(id);
            if (it == permissions.rules->end() || it->second.empty())
                o[json::string("Rule")] = json::value();
            else
                o[json::string("Rule")] = json::value(translated_rule(it->second, entity, translated));
        }
        return o;
    };

    // In hierarchy mode the rows come grouped by parent: each group of children is kept apart and spliced
    // in after its parent.
    album_entry_list top;
    // The group pointer below points into this map. It stays valid when more parents are added
    // because map elements keep their address.
    std::map<AlbumId, album_entry_list> children;
    album_entry_list* current_group = nullptr;
    // Starts as an empty optional; the id beside the false flag is never used as a value.
    auto current_parent = boost::make_optional(false, AlbumId{});
    std::size_t built = 0;
    for (a.set_row(0); a.current_row() < rows; ++a) {
        AlbumId const id = a.albumid.get();
        boost::optional<AlbumId> const parent = album_column(a.album_parentid);
        json::object o = album_object(id, parent);
        // Counted separately from the lists so that albums lost in the splice show up in the
        // comparison at the end.
        ++built;
        // Without hierarchy mode, child albums go here too and the list keeps the order of the
        // query.
        if (!hierarchy_mode || !parent) {
            top.emplace_back(id, std::move(o));
            continue;
        }
        // Rows of the same parent follow each other, so the map is searched only when the parent
        // changes. For parents 1, 1, 2 that is two searches for three rows.
        if (!current_group || current_parent != parent) {
            auto [it, inserted] = children.try_emplace(*parent);
            if (!inserted)
                APPLOG(log_level::warning) << "database query failed to correctly order records by parent id";
            // Also reached when the parent was seen before, so late rows join the existing group
            // and no album is lost over an unexpected order.
            current_group = &it->second;
            current_parent = parent;
        }
        current_group->emplace_back(id, std::move(o));
    }
    splice_children(top, children);

    json::array reply;
    reply.reserve(top.size());
    for (auto& entry : top)
        reply.push_back(json::value(std::move(entry.second)));
    // The reply is shorter when children of unlisted parents were left out. That is logged and the
    // shorter list is still returned.
    if (reply.size() != built)
        APPLOG(log_level::warning) << "album list has " << reply.size() << " records but we expected "
                                   << built;
    APPLOG(log_level::debug) << "albums: done";
    return json::value(std::move(reply));
}

// ----- "albumsCounts", "albumTypes" ----------------------------------------------------------------------

json::value UI::albumsCounts(json::object const& args) {
    json::array const& items = arg(args, "Items").get<json::array>();
    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);
    Albums a(db);
    json::array reply;
    // The reply has one entry per item in the same order, so the caller matches by position. An
    // unknown item gets null, which keeps the later positions right.
    for (json::value const& item : items) {
        if (item.get<json::string>().str() == "albums")
            reply.push_back(json::value(static_cast<long long>(dba::count(dba::select(a.albumid)))));
        else
            reply.push_back(json::value());
    }
    return json::value(std::move(reply));
}

json::value UI::albumTypes(json::object const& args) {
    bool const include_empty = flag_arg(args, "IncludeEmpty");
    // Declared outside the block because it must outlive the transaction: the reply is built from
    // this copy alone.
    std::map<std::string, unsigned long> top_level;
    {
        // The counts are read and the transaction closed before any status or pause: a caller must not
        // hold the library's read lock (and with it every writer) for as long as it likes.
        dba::db_sqlite const db = library_db();
        dba::shared_transaction t(db);
        Albums a(db);
        // Counts albums without a parent, grouped by type. A type with no top-level album has no
        // entry, which the loop below reads as empty.
        dba::aggregate<unsigned long, dba::aggregate_count> n(a.albumid);
        top_level = dba::query_map(a.album_type, n, a.album_parentid.isNull());
    }
    // Only the local interface may slow its own call down; a relayed call would stall the relay link
    // and every session behind it.
    json::value const& delay = arg(args, "delay");
    bool const delayed = !delay.is_null() && is_local_session();
    json::array reply;
    for (auto const& type : AlbumsTypes{}) {
        auto it = top_level.find(type.type);
        if (!include_empty && it == top_level.end()) continue;
        json::object o;
        o[json::string("Type")] = json::value(type.type);
        o[json::string("Description")] = json::value(type.description);
        o[json::string("Hierarchy")] = json::value(type.hierarchy);
        o[json::string("MultiMembership")] = json::value(type.multi_membership);
        json::array orders;
        for (auto const& s : type.album_order)
            orders.push_back(json::value(s));
        o[json::string("AlbumOrder")] = json::value(std::move(orders));
        // Here this is the number of top-level albums of the type; nested albums are not included.
        o[json::string("ChildCount")] =
            json::value(static_cast<long long>(it == top_level.end() ? 0 : it->second));
        reply.push_back(json::value(o));
        if (delayed) {
            // A delayed call sends each type as a status as it goes, and the final reply still
            // contains all of them.
            comm::state::send_call_status(json::value(o));
            // A negative delay becomes 0. The pause follows each reported type, the last one
            // included: a delay of 2 with three reported types adds six seconds, and skipped types
            // add none.
            long long const seconds = std::max(0LL, delay.get<long long>());
            // An interruption point: a stopping engine does not wait for the pause.
            boost::this_thread::sleep(boost::posix_time::seconds(seconds));
        }
    }
    return json::value(std::move(reply));
}

// ----- "newAlbum" and the destination step ---------------------------------------------------------------

new_album_result create_album(dba::db_sqlite const& db, json::object const& args) {
    std::string const name = string_arg(args, "Name");
    conflict_policy const conflicts = parse_conflict_policy(arg(args, "ConflictPolicy"));
    // The checks run in the upgrade transaction, and the unique one is opened from it only for the
    // insert. A call that finds an existing album or fails a check therefore never asks for the
    // write.
    dba::upgrade_transaction up(db);
    boost::optional<AlbumId> const parent = album_optional_id(args, "ParentId");
    std::string type;
    // A child takes the type of its parent, and a "Type" argument is then ignored. This keeps each
    // branch of the tree to one type.
    if (parent) {
        Albums p(db);
        if (dba::query(dba::select(p.album_type), p.albumid == *parent) != 1)
            throw comm::not_found_error("album not found");
        auto const it = stored_album_type(p.album_type.get());
        if (!it->hierarchy) throw std::logic_error("cannot place new album in non-hierarchy album");
        type = it->type;
    } else {
        // Without a parent the type comes from the arguments and defaults to the fixed type. A
        // given name must still be known, otherwise the insert would store a type that
        // stored_album_type reports as damage.
        type = arg(args, "Type").get_safe<json::string>(json::string(AlbumsTypes::fixed)).str();
        if (AlbumsTypes::find(type) == AlbumsTypes::end())
            throw comm::not_found_error("album type not found");
    }
    Albums q(db);
    // Names are compared only within one place and one type. "Rome" under album 5 and "Rome" under
    // album 7 can both exist, while a second "Rome" under album 5 is a conflict.
    dba::sql_boolean const place = parent ? (q.album_parentid == *parent) : q.album_parentid.isNull();
    unsigned const rows =
        dba::query(dba::select(q.albumid), q.album_name == name && q.album_type == type && place);
    if (rows > 0) {
        if (conflicts == conflict_policy::fail) throw comm::data_error("album exists");
        // With every policy but fail, the existing album is the answer. If there are several of
        // that name, the last row found is used.
        q.set_row(rows - 1);
        return {q.albumid.get(), false};
    }
    dba::unique_transaction t(up);
    Albums w(db);
    w.album_type.set(type);
    w.album_name.set(name);
    if (parent)
        w.album_parentid.set(*parent);
    else
        w.album_parentid.set_null();
    // The insert fills in the id of the new row, which is read from the same object on the next
    // line.
    w.insert(&w.albumid);
    AlbumId const id = w.albumid.get();
    t.commit();
    return {id, true};
}

// Settles where a creating or adding call puts things. With "Name" it is the album of that name
// under "ParentId", made if needed; without it, the album "ParentId" itself; with neither there is
// no destination. Call it inside the caller's write transaction.
album_destination find_album_destination(dba::db_sqlite const& db, Data::undo_state::record& r,
                                         json::object const& args) {
    album_destination out;
    if (has_arg(args, "Name")) {
        new_album_result const made = create_album(db, args);
        // Only an album made here gets an undo entry that deletes it. Recording one for an album
        // that already existed would let an undo delete the user's album.
        if (made.created) Albums(db).record_delete_row(r, made.album);
        out.album = made.album;
    } else {
        out.album = album_optional_id(args, "ParentId");
    }
    if (out.album) {
        Albums a(db);
        // Also proves that an album given only by "ParentId" exists. The type is set exactly when
        // the album is, and callers rely on this when they dereference it.
        if (dba::query(dba::select(a.album_type), a.albumid == *out.album) != 1)
            throw comm::not_found_error("album not found");
        out.type = stored_album_type(a.album_type.get())->type;
    }
    return out;
}

std::string album_type_argument(json::object const& args, char const* unknown_message) {
    json::value const& type = arg(args, "Type");
    // Unlike create_album, which falls back to the fixed type, this refuses a missing type.
    if (type.is_null()) throw std::invalid_argument("album type not specified");
    std::string const name = type.get<json::string>().str();
    if (AlbumsTypes::find(name) == AlbumsTypes::end()) throw comm::not_found_error(unknown_message);
    return name;
}

json::value UI::newAlbum(json::object const& args) {
    dba::db_sqlite const db = library_db();
    new_album_result const made = create_album(db, args);
    // Under the fail policy the album is always new, so the bare id says enough. The other
    // policies may return an existing album, so their reply is an object that says whether one was
    // created.
    if (parse_conflict_policy(arg(args, "ConflictPolicy")) == conflict_policy::fail)
        return encode_id(made.album);
    json::object reply;
    reply[json::string("AlbumId")] = encode_id(made.album);
    reply[json::string("Created")] = json::value(made.created);
    return json::value(std::move(reply));
}

// ----- adding photos and moving albums -------------------------------------------------------------------

json::value UI::addItemsToAlbum(json::object const& args) {
    conflict_policy const conflicts = parse_conflict_policy(arg(args, "ConflictPolicy"));
    std::set<ImageId> const photos = ImageId::from_array_safe(arg(args, "ImageIds"));
    std::set<AlbumId> const moved = AlbumId::from_array_safe(arg(args, "AlbumIds"));

    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Data::undo_state::record r(undo_store());
    // Runs inside the transaction opened above. If a later check throws, the commit is not
    // reached, and an album created for the destination is not kept either.
    album_destination const destination = find_album_destination(db, r, args);

    std::string type;
    if (destination.album) {
        type = *destination.type;
        if (!moved.empty()) {
            Albums a(db);
            // One album of another type is enough to refuse the whole call, before any photo or
            // album has been moved.
            if (dba::count(dba::select(a.albumid), a.albumid.in(moved) && a.album_type != type) != 0)
                throw std::logic_error("child album must be same type as parent");
        }
    } else if (!moved.empty()) {
        Albums a(db);
        std::set<std::string> const types = dba::query_set(a.album_type, a.albumid.in(moved));
        // Without a destination the albums move to the top level, and their common type decides
        // which namesakes count there. Ids that match no album give an empty set and are refused
        // here as well.
        if (types.size() != 1) throw std::logic_error("child albums must all be same type");
        type = stored_album_type(*types.begin())->type;
    } else {
        // Only photos were given and there is no destination, so "Type" names the kind of album
        // the photos are to be taken out of.
        type = album_type_argument(args, "type not found");
    }
    // Cannot be the end iterator: each branch above took the type from a name already checked
    // against AlbumsTypes.
    auto const type_record = AlbumsTypes::find(type);

    if (!photos.empty()) {
        AlbumsImages ai(db);
        // Where a photo may be in several albums of a type it is simply added; otherwise it is
        // moved within the type. Without a destination it is removed from the albums of a
        // single-membership type, and for a multi-membership type nothing happens to it.
        if (destination.album && type_record->multi_membership)
            ai.add_images(r, *destination.album, photos);
        else if (destination.album)
            ai.move_images_in_type(r, *destination.album, type, photos);
        else if (!type_record->multi_membership)
            ai.remove_images_from_type(r, type, photos);
    }

    if (!moved.empty()) {
        Albums albums(db);
        if (destination.album) {
            if (!type_record->hierarchy) throw std::logic_error("cannot place albums in non-hierarchy album");
            // No moved album may be the destination or lie above it, or the tree would close into
            // a loop. With 1 over 2 over 3, the line of destination 3 is 1, 2, 3, so moving album
            // 1 there is refused.
            std::set<AlbumId> line = albums.ancestors(*destination.album);
            line.insert(*destination.album);
            if (std::any_of(line.begin(), line.end(),
                            [&](AlbumId const& id) { return moved.count(id) != 0; }))
                throw comm::data_error("adding ancestor as child violates hierarchy");
        }
        // Every album of the set with each namesake where it goes, in query order.
        std::vector<std::pair<AlbumId, std::vector<AlbumId>>> found;
        {
            // Pairs each moved album with the albums at the target place. An album without a match
            // still returns one row, with NULL on the destination side, so it is not lost from the
            // list.
            AlbumConflicts c(db);
            if (destination.album)
                c.Dest::ON(c.Dest::album_parentid == *destination.album);
            else
                c.Dest::ON(c.Dest::album_type == type && c.Dest::album_parentid.isNull());
            unsigned const rows =
                dba::query(dba::select(c.Src::albumid, c.Dest::albumid), c.Src::albumid.in(moved));
            for (c.set_row(0); c.current_row() < rows; ++c) {
                AlbumId const src = c.Src::albumid.get();
                // A new entry starts when the source id changes. An album with two namesakes comes
                // as two adjacent rows and ends up as one entry with both ids.
                if (found.empty() || found.back().first != src)
                    found.emplace_back(src, std::vector<AlbumId>());
                boost::optional<AlbumId> const namesake = album_column(c.Dest::albumid);
                if (namesake) found.back().second.push_back(*namesake);
            }
        }
        // Albums that only need a new parent. Merged albums and those already in place are left
        // out, so the final step does not touch them.
        std::set<AlbumId> to_move;
        for (auto const& [album, namesakes] : found) {
            if (namesakes.empty()) {
                to_move.insert(album);
                continue;
            }
            if (conflicts == conflict_policy::fail) throw comm::data_error("album exists");
            // An album already in place meets itself: it stays, neither merged into itself nor deleted.
            if (std::find(namesakes.begin(), namesakes.end(), album) != namesakes.end()) continue;
            // When several namesakes exist, the first one takes in the moved album.
            albums.merge_into(r, namesakes.front(), album);
        }
        if (destination.album)
            albums.set_parents(r, *destination.album, to_move);
        else
            albums.clear_parents(r, to_move);
    }

    // Runs after all photo and album changes and before the commit, so dates and thumbnails become
    // visible together with the changes that caused them.
    Albums(db).update_albums_now();
    t.commit();
    return r.to_json();
}

// ----- album edits ---------------------------------------------------------------------------------------

json::value UI::renameAlbum(json::object const& args) {
    conflict_policy const conflicts = parse_conflict_policy(arg(args, "ConflictPolicy"));
    AlbumId const album(arg(args, "AlbumId"));
    std::string const name = string_arg(args, "Name");
    Data::undo_state::record r(undo_store());
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Albums a(db);
    if (dba::query(dba::select(a.album_parentid, a.album_type), a.albumid == album) == 0)
        throw comm::not_found_error("album not found");
    boost::optional<AlbumId> const parent = album_column(a.album_parentid);
    std::string const type = a.album_type.get();
    Albums s(db);
    // Under a parent the name alone decides, since children share their parent's type. At the top
    // level albums of all types stand side by side, so the type must match too.
    dba::sql_boolean const place = parent ? dba::sql_boolean(s.album_parentid == *parent)
                                          : (s.album_parentid.isNull() && s.album_type == type);
    // The album itself is excluded, so giving an album the name it already has is not a conflict.
    unsigned const siblings =
        dba::query(dba::select(s.albumid), s.albumid != album && s.album_name == name && place);
    if (siblings > 0) {
        if (conflicts == conflict_policy::fail) throw comm::data_error("album exists");
        s.set_row(0);
        // The renamed album is merged into the first sibling of that name. No rename follows,
        // because the surviving album already carries the name.
        Albums(db).merge_into(r, s.albumid.get(), album);
    } else {
        Albums(db).set_name(r, album, name);
    }
    t.commit();
    return r.to_json();
}

json::value UI::reorderPhotosInAlbum(json::object const& args) {
    AlbumId const album(arg(args, "AlbumId"));
    boost::optional<ImageId> const before_arg = ImageId::optional(arg(args, "BeforeId"));
    std::set<ImageId> const photos = ImageId::from_array(arg(args, "ImageIds"));
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Data::undo_state::record r(undo_store());
    // Converts between the two optional types: the argument parser returns the boost one,
    // reorderImages takes the standard one. A missing "BeforeId" is passed on as no value.
    std::optional<ImageId> before;
    if (before_arg) before = *before_arg;
    AlbumsImages(db).reorderImages(r, album, before, photos);
    t.commit();
    return r.to_json();
}

json::value UI::setAlbumThumbnail(json::object const& args) {
    AlbumId const album(arg(args, "AlbumId"));
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Albums a(db);
    // The album together with everything below it. A thumbnail may thus come from a photo held
    // only by a sub-album.
    std::set<AlbumId> branch = a.descendants(album);
    branch.insert(album);
    if (dba::query(dba::select(a.thumbid, a.thumb_auto, a.serial_number), a.albumid == album) != 1)
        throw comm::not_found_error("album not found");
    boost::optional<ImageId> const current = album_column(a.thumbid);
    bool const automatic = a.thumb_auto.get_value_or(false);
    unsigned const serial = a.serial_number.get_value_or(0);
    // The reply is the earlier choice of the user, or null if the thumbnail was automatic or
    // absent. Passing it back as "ThumbnailId" restores the earlier state, since null leads to the
    // reset below.
    json::value const reply = current && !automatic ? encode_id(*current) : json::value();
    if (boost::optional<ImageId> const photo = ImageId::optional(arg(args, "ThumbnailId"))) {
        Data::Lib::ImagesFiles files(db);
        // Checked apart from membership so that the caller can tell an unknown photo from one that
        // lies outside this branch.
        if (dba::count(dba::select(files.imageid), files.imageid == *photo) == 0)
            throw comm::not_found_error("image not found");
        AlbumsImages ai(db);
        if (dba::count(dba::select(ai.imageid), ai.imageid == *photo && ai.albumid.in(branch)) == 0)
            throw comm::data_error("image not in album");
        Albums w(db);
        w.thumb_auto.set(false);
        // The serial number rises only when the picture changes, for example from 4 to 5. Choosing
        // the photo that is already the automatic thumbnail just pins it.
        if (!current || *current != *photo) {
            w.thumbid.set(*photo);
            w.serial_number.set(serial + 1);
        }
        if (w.updateRow(album) != 1) APPLOG_ASSERT(!"database failure");
    } else if (!automatic) {
        // Without a photo the thumbnail returns to automatic. If it already is automatic, nothing
        // is written.
        Albums(db).reset_thumbnail(album);
    }
    t.commit();
    return reply;
}

json::value UI::removePhotosFromAlbum(json::object const& args) {
    AlbumId const album(arg(args, "AlbumId"));
    std::set<ImageId> const photos = ImageId::from_array(arg(args, "ImageIds"));
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Albums a(db);
    if (dba::query(dba::select(a.thumbid, a.thumb_auto, a.serial_number), a.albumid == album) != 1)
        throw comm::not_found_error("album not found");
    // Comes after the look-up, so an unknown album is an error even when no photos are given.
    // Nothing has been written yet, so no commit is needed.
    if (photos.empty()) return json::value(json::array());
    // The thumbnail, its flag and the serial number are read before the deletion because the
    // refresh below may overwrite them.
    boost::optional<ImageId> const thumbnail = album_column(a.thumbid);
    bool const chosen_by_hand = thumbnail && !a.thumb_auto.get_value_or(false);
    unsigned const serial = a.serial_number.get_value_or(0);
    AlbumsImages ai(db);
    // Keeps only photos that are really in the album, and this set is also the reply. Asked to
    // remove 1, 2, 3 from an album holding 2, 3, 9, it yields 2 and 3, so adding the reply back
    // does not add photo 1.
    std::set<ImageId> const removed =
        dba::query_set(ai.imageid, ai.albumid == album && ai.imageid.in(photos));
    if (!removed.empty()) {
        AlbumsImages w(db);
        w.deleteWhere(w.albumid == album && w.imageid.in(removed));
        // The album schedule refreshes the dates and the automatic thumbnail of the album and the albums
        // above it, so none of them keeps a photo it no longer holds. A thumbnail the user chose stays:
        // the interface undoes the removal by adding the photos again.
        Albums(db).update_albums_now();
        if (chosen_by_hand) {
            Albums now(db);
            dba::query(dba::select(now.thumbid, now.thumb_auto, now.serial_number), now.albumid == album);
            // Compares the row after the refresh with the values saved above and writes only if
            // the choice was changed. A NULL flag counts as automatic here, so the flag is then
            // stored as an explicit false.
            if (album_column(now.thumbid) != thumbnail || now.thumb_auto.get_value_or(true)) {
                Albums w2(db);
                w2.thumbid.set(*thumbnail);
                w2.thumb_auto.set(false);
                // The same picture is put back, so the serial number also returns to its earlier
                // value.
                w2.serial_number.set(serial);
                if (w2.updateRow(album) != 1) APPLOG_ASSERT(!"database failure");
            }
        }
        t.commit();
    }
    return encode_id_array(removed);
}

// ----- albums from albums and from folders -----------------------------------------------------------------

namespace {

// A path cut to its first `max_depth` names when the limit is above 0.
void cut_album_path(std::vector<std::string>& path, std::optional<long long> const& max_depth) {
    // No limit, 0 and negative numbers leave the path whole; testing the sign first also keeps a
    // negative limit from turning into a huge unsigned one. With a limit of 2, the path 2020,
    // Rome, Day 1 becomes 2020, Rome.
    if (max_depth && *max_depth > 0 && path.size() > static_cast<std::size_t>(*max_depth))
        path.resize(static_cast<std::size_t>(*max_depth));
}

std::optional<AlbumId> as_std_optional(boost::optional<AlbumId> const& id) {
    return id ? std::optional<AlbumId>(*id) : std::nullopt;
}

json::value album_creation_reply(long long not_copied, Data::undo_state::record const& r) {
    json::object reply;
    reply[json::string("ImagesNotCopied")] = json::value(not_copied);
    reply[json::string("undo")] = r.to_json();
    return json::value(std::move(reply));
}

// What both album creation methods start with: their two arguments, the one write transaction with its
// undo record, the destination step and the type of the albums made (from "Type" without a destination;
// `unknown_type` is the message for a name no type has).
struct album_creation {
    // Members are initialized in the order of their declaration, and this order is required:
    // arguments are parsed before the database is opened, the destination step needs the
    // transaction and the undo record, and the type depends on the destination.
    album_creation(UI& session, json::object const& args, char const* unknown_type)
        : max_depth(optional_integer_arg(args, "MaxDepth")),
          conflicts(parse_conflict_policy(arg(args, "ConflictPolicy"))), db(session.library_db()), t(db),
          r(session.undo_store()), destination(find_album_destination(db, r, args)),
          type(destination.type ? *destination.type : album_type_argument(args, unknown_type)) {}

    // The albums' dates and thumbnails recomputed, the transaction committed, the reply.
    json::value finish(long long not_copied) {
        // The only commit of the creation methods. Every exception before this call leaves the
        // transaction uncommitted, including a destination album made in the constructor.
        Albums(db).update_albums_now();
        t.commit();
        return album_creation_reply(not_copied, r);
    }

    std::optional<long long> const max_depth;
    conflict_policy const conflicts;
    dba::db_sqlite const db;
    dba::unique_transaction t;
    Data::undo_state::record r;
    album_destination const destination;
    std::string const type;
};

// The type of the source of "createAlbumsFromAlbum": the stored type of "SourceAlbumId", else "SourceType".
std::string source_album_type(dba::db_sqlite const& db, boost::optional<AlbumId> const& source,
                              json::object const& args) {
    // "SourceAlbumId" takes precedence, and "SourceType" is then not read.
    if (source) {
        Albums a(db);
        if (dba::query(dba::select(a.album_type), a.albumid == *source) != 1)
            throw comm::not_found_error("album not found");
        return stored_album_type(a.album_type.get())->type;
    }
    std::string type = string_arg(args, "SourceType");
    if (AlbumsTypes::find(type) == AlbumsTypes::end()) throw comm::not_found_error("type not found");
    return type;
}

// The source albums (the descendants of the source album, or every album of the source type) with their
// parents and names, and the path of names of each from the topmost source album down.
struct source_tree {
    // Holds the parent and the name of each source album by its id. A parent may lie outside this
    // map, which marks the top of a path.
    std::map<AlbumId, std::pair<boost::optional<AlbumId>, std::string>> albums;
    std::map<AlbumId, std::vector<std::string>> paths;
};

source_tree read_source_tree(dba::db_sqlite const& db, boost::optional<AlbumId> const& source,
                             std::set<AlbumId> const& below, std::string const& source_type) {
    source_tree out;
    Albums q(db);
    // With a source album only the albums below it are read, so its own name is in no path. For
    // Trips over Italy over Rome with Trips as the source, the path of Rome is Italy, Rome.
    dba::sql_boolean const condition = source ? q.albumid.in(below) : (q.album_type == source_type);
    unsigned const rows = dba::query(dba::select(q.albumid, q.album_parentid, q.album_name), condition);
    for (q.set_row(0); q.current_row() < rows; ++q)
        out.albums[q.albumid.get()] = {album_column(q.album_parentid), q.album_name.get()};
    auto const& tree = out.albums;
    for (auto const& [id, entry] : tree) {
        std::vector<std::string> path{entry.second};
        std::set<AlbumId> seen{id};
        // Climbs from parent to parent and stops at the top level, at a parent outside the tree or
        // at an album already seen. The last test ends the walk even if stored parents form a
        // loop.
        for (boost::optional<AlbumId> up = entry.first; up && tree.count(*up) && seen.insert(*up).second;
             up = tree.at(*up).first)
            path.insert(path.begin(), tree.at(*up).second);
        out.paths[id] = std::move(path);
    }
    return out;
}

// The photos of each source album: of the source album and its descendants, or of every album of the
// source type.
std::map<AlbumId, std::set<ImageId>> read_source_photos(dba::db_sqlite const& db,
                                                        boost::optional<AlbumId> const& source,
                                                        std::set<AlbumId> const& below,
                                                        std::string const& source_type) {
    std::map<AlbumId, std::set<ImageId>> photos;
    AlbumsImages ai(db);
    std::set<AlbumId> holders = below;
    // The source album's own photos are read too, although read_source_tree gives it no path. They
    // are the ones that later meet an empty path.
    if (source) holders.insert(*source);
    Albums sub(db);
    dba::sql_boolean const condition =
        source ? ai.albumid.in(holders)
               : ai.albumid.in(dba::subquery(dba::select(sub.albumid), sub.album_type == source_type));
    // One row per album and photo. An album without photos gets no entry, so the copy loop does
    // not visit it.
    unsigned const rows = dba::query(dba::select(ai.albumid, ai.imageid), condition);
    for (ai.set_row(0); ai.current_row() < rows; ++ai)
        photos[ai.albumid.get()].insert(ai.imageid.get());
    return photos;
}

// After a move: soft-deletes the source albums; under move_policy::move_placed an album that still holds
// photos stays, with its sub-albums and the albums above it.
void delete_moved_sources(dba::db_sqlite const& db, Data::undo_state::record& r, source_tree const& tree,
                          boost::optional<AlbumId> const& source, move_policy moves) {
    Albums a(db);
    std::set<AlbumId> deletion;
    for (auto const& [id, entry] : tree.albums)
        deletion.insert(id);
    if (source) deletion.insert(*source);
    if (moves == move_policy::move_placed) {
        AlbumsImages left(db);
        // Must run after the photos have been taken out: the albums still found here are those
        // with photos that could not be placed.
        std::set<AlbumId> const holding = dba::query_set(left.albumid, left.albumid.in(deletion));
        std::set<AlbumId> keep;
        for (AlbumId const& id : holding) {
            keep.insert(id);
            // Albums above stay so that the kept album remains reachable, and albums below so that
            // they do not lose their parent. With 1 over 2 over 3 and 1 over 4, photos left in 2
            // keep 1, 2 and 3, and only 4 is deleted.
            std::set<AlbumId> const up = a.ancestors(id);
            keep.insert(up.begin(), up.end());
            std::set<AlbumId> const down = a.descendants(id);
            keep.insert(down.begin(), down.end());
        }
        for (AlbumId const& id : keep)
            deletion.erase(id);
    }
    a.delete_albums(r, deletion);
}

} // namespace

json::value UI::createAlbumsFromAlbum(json::object const& args) {
    move_policy const moves = parse_move_policy(arg(args, "MovePolicy"));
    album_creation c(*this, args, "type not found");

    boost::optional<AlbumId> const source = album_optional_id(args, "SourceAlbumId");
    std::string const source_type = source_album_type(c.db, source, args);
    // Checked only after the destination step, so an album may already have been made. The
    // exception prevents the commit, and that album is not kept.
    if (source_type == c.type) throw std::logic_error("source and destination may not be same type");

    std::set<AlbumId> const below = source ? Albums(c.db).descendants(*source) : std::set<AlbumId>();
    source_tree const tree = read_source_tree(c.db, source, below, source_type);
    // Works in two stages: add_images takes photos for a path and returns those it refused, and
    // create_albums finishes the work after all paths have been added.
    Data::Lib::AlbumCreator creator(c.t, *AlbumsTypes::find(c.type), as_std_optional(c.destination.album));
    // The whole photo list is copied out first, because the loop below deletes rows from the table
    // it was read from.
    std::map<AlbumId, std::set<ImageId>> const photos = read_source_photos(c.db, source, below, source_type);

    // Each source album's photos go to the album of its path; a move takes from the source what was placed
    // (under move_policy::move_all everything).
    long long not_copied = 0;
    AlbumsImages ai(c.db);
    for (auto const& [album, images] : photos) {
        auto const known = tree.paths.find(album);
        // The source album itself has no path, so its photos get the empty one, which stands for
        // the destination album.
        std::vector<std::string> path =
            known == tree.paths.end() ? std::vector<std::string>() : known->second;
        cut_album_path(path, c.max_depth);
        std::set<ImageId> const refused = creator.add_images(images, path);
        // Refused photos are counted under every policy, also when the move then takes them out of
        // the source.
        not_copied += static_cast<long long>(refused.size());
        if (moves == move_policy::copy) continue;
        if (moves == move_policy::move_all) {
            ai.remove_all_images(c.r, album);
            continue;
        }
        // Photos of the empty path find no album without a destination: they stay where they are, like
        // the photos the creator refused.
        if (path.empty() && !c.destination.album) continue;
        // Only what the creator accepted leaves the source. Both sets are sorted the same way, as
        // set_difference requires: 1, 2, 3 without the refused 2 gives 1 and 3.
        std::set<ImageId> placed;
        std::set_difference(images.begin(), images.end(), refused.begin(), refused.end(),
                            std::inserter(placed, placed.end()));
        ai.remove_images(c.r, album, placed);
    }
    // Follows the loop because it decides by what the source albums still hold.
    if (moves != move_policy::copy) delete_moved_sources(c.db, c.r, tree, source, moves);

    creator.create_albums(c.r, c.conflicts);
    return c.finish(not_copied);
}

json::value UI::createAlbumsFromFilesystem(json::object const& args) {
    album_creation c(*this, args, "invalid album type");

    Data::Lib::ImagesFiles files(c.db);
    std::string prefix;
    dba::sql_boolean condition(true);
    if (json::value const& p = arg(args, "Prefix"); !p.is_null()) {
        prefix = p.get<json::string>().str();
        if (!prefix.empty()) {
            // The closing slash limits the match to one folder: "2020" becomes "2020/" and no
            // longer fits "2020-old/a.jpg".
            if (prefix.back() != '/') prefix += '/';
            // A pre-filter only: the pattern is a quoted literal, and the byte comparison below decides,
            // so a prefix holding a quote, "%" or "_" selects exactly the folder of that name.
            condition = files.file_path.like(prefix + "%");
        }
    }

    Data::Lib::AlbumCreator creator(c.t, *AlbumsTypes::find(c.type), as_std_optional(c.destination.album));

    // Photos are grouped by the names of their folders, so folders whose paths become equal after
    // the depth cut share one album, and a photo listed twice in a group counts once.
    std::map<std::vector<std::string>, std::set<ImageId>> groups;
    unsigned const rows = dba::query(dba::select(files.file_path, files.imageid), condition,
                                     dba::order(dba::order_element(files.file_path, dba::order_asc)));
    for (files.set_row(0); files.current_row() < rows; ++files) {
        std::string const path = files.file_path.get().string();
        if (!path.empty() && path.front() == '/') continue; // a file outside the library folder
        // The folder keeps its closing slash: "2020/Rome/a.jpg" gives "2020/Rome/", and a file
        // without a slash gives an empty text. The slash lets photos directly in the prefix folder
        // match a prefix that also ends in one.
        std::string folder = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        if (!prefix.empty()) {
            if (folder.compare(0, prefix.size(), prefix) != 0) continue; // bytes, letter case included
            // Names are taken relative to the prefix: with "2020/", the folder "2020/Rome/"
            // becomes "Rome/". A photo directly in the prefix folder is left with an empty text
            // and so with an empty path.
            folder.erase(0, prefix.size());
        }
        std::vector<std::string> names;
        if (!folder.empty()) {
            // Without the closing slash the loop below does not produce an empty last name.
            folder.pop_back();
            std::size_t start = 0;
            for (;;) {
                // Cuts one name per pass, the last one when no slash is left. "2020/Rome" gives
                // 2020 with the next start at 5, and then Rome.
                std::size_t const slash = folder.find('/', start);
                names.push_back(
                    folder.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
        }
        cut_album_path(names, c.max_depth);
        groups[names].insert(files.imageid.get());
    }

    long long not_copied = 0;
    // Each set returned holds the photos refused for that path, and their sum is reported as
    // "ImagesNotCopied".
    for (auto const& [names, images] : groups)
        not_copied += static_cast<long long>(creator.add_images(images, names).size());
    creator.create_albums(c.r, c.conflicts);
    return c.finish(not_copied);
}

} // namespace Logic
