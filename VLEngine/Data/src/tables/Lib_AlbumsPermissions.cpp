/*
 * Stores allow and deny rules for albums and works out which albums and photos a viewer may see. A
 * rule hangs on the library, an album type's root or one album, and names an entity or, as a
 * policy, nobody. Lookups load the rules, resolve each album by walking up the album tree, and
 * keep the results on the connection per table. Write hooks and the commit and rollback listeners
 * drop these results, and a new tree snapshot clears them. Setters record the old state with the
 * table name, from which the static reset functions restore it.
 */
#include "Data/Lib_AlbumsPermissions.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "Data/ConfigKeys.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_Config.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {

using applog::log_level;

namespace {

// The name is joined into SQL as an identifier, where no parameter can be bound, so a name of any
// other form is refused with an exception.
std::string const& checked(std::string const& table_name) {
    if (!ConfigKeys::is_album_permissions_table_name(table_name))
        throw std::invalid_argument("invalid album permissions table name");
    return table_name;
}

std::string const main_schema_prefix = "main.";

// The table an undo argument names: only one of this library's own permission tables, by its qualified
// name, ever becomes an identifier.
std::string permission_table_of(dba::db_sqlite const& db, json::value const& qualified) {
    std::string const name(qualified.get<json::string>());
    // The stored name carries the schema, while the constructor takes the bare name and adds the
    // schema itself; hence the prefix is cut off here.
    if (name.starts_with(main_schema_prefix)) {
        std::string const table = name.substr(main_schema_prefix.size());
        if (ConfigKeys::is_album_permissions_table_name(table) &&
            Config(db).getAlbumPermissionsTables().count(table))
            return table;
    }
    APPLOG(log_level::error) << "AlbumsPermissions: undo names no album permissions table of this library";
    throw std::invalid_argument("invalid album permissions table");
}

AlbumsPermissions::entity_set entity_set_of(json::value const& v) {
    AlbumsPermissions::entity_set out;
    for (json::value const& e : v.get<json::array>())
        out.insert(std::string(e.get<json::string>()));
    return out;
}

json::value entity_array(std::vector<std::string> const& texts) {
    json::array out;
    for (auto const& t : texts)
        out.push_back(json::value(t));
    return json::value(std::move(out));
}

json::string const key_entity("EntityId");
json::string const key_album_type("AlbumType");
json::string const key_album_id("AlbumId");
json::string const key_permission("Permission");

// ---------------------------------------------------------------------------------------------------
// Resolution over the album tree. A rule key is (album or none, album type or none): (none, none) is the
// library, (none, t) the root of type t, (a, none) album a.

using rule_key = std::pair<std::optional<AlbumId>, std::optional<std::string>>;
using ranked_rule = std::pair<int, json::object>;

// Strength of a rule within one level: the viewer's own rule beats a group rule, which beats the
// policy, and deny beats allow of the same kind. Odd values allow and even ones deny; allows() and
// the rank computation in compute_permissions rely on this numbering.
enum rank_type : int {
    no_rank = 0,
    policy_allow = 1,
    policy_deny = 2,
    group_allow = 3,
    group_deny = 4,
    own_allow = 5,
    own_deny = 6,
};

bool allows(int rank) {
    return rank % 2 == 1;
}

void log_permission_cycle(AlbumId const& album) {
    APPLOG(log_level::error) << "AlbumsPermissions: parent cycle in the album tree at album "
                             << album.value();
}

// Memoises every level it resolves. The walk up from an album is iterative and stops at an album it has
// met before on the same walk, so a stored parent cycle or a deep chain neither loops nor exhausts the
// stack; every album of such a cycle is denied.
struct album_perm_struct {
    Albums::relation_type const& tree;
    std::map<rule_key, ranked_rule> ranks;

    // Returns the rule of the nearest level that has one. Ranks are not compared across levels: a
    // policy deny on the album hides the viewer's own allow on its parent. The result is stored
    // for each album passed on the way, so a sibling resolved later stops at the parent.
    ranked_rule const& get_perm_rule(AlbumId const& album) {
        std::vector<AlbumId> chain;
        std::set<AlbumId> seen;
        ranked_rule result;
        AlbumId current = album;
        for (;;) {
            if (auto it = ranks.find(rule_key(current, std::nullopt)); it != ranks.end()) {
                result = it->second;
                break;
            }
            if (!seen.insert(current).second) {
                log_permission_cycle(current);
                result = ranked_rule(policy_deny, json::object());
                break;
            }
            chain.push_back(current);
            auto node = tree.by_child.find(current);
            // An album that is not in the tree is denied, and so are the albums below it that led
            // here.
            if (node == tree.by_child.end()) {
                result = ranked_rule(policy_deny, json::object());
                break;
            }
            if (auto const* up = std::get_if<AlbumId>(&node->second)) {
                current = *up;
                continue;
            }
            result = type_root(std::get<std::string>(node->second));
            break;
        }
        APPLOG_ASSERT(result.first != no_rank);
        for (AlbumId const& a : chain)
            ranks.insert_or_assign(rule_key(a, std::nullopt), result);
        return ranks.at(rule_key(album, std::nullopt));
    }

    // Falls back from the type to the library. try_emplace leaves a loaded library rule alone and
    // supplies a deny with an empty rule object only when there is none, so an album is denied
    // where no rule applies.
    ranked_rule type_root(std::string const& type) {
        rule_key const key(std::nullopt, type);
        if (auto it = ranks.find(key); it != ranks.end()) return it->second;
        auto library =
            ranks.try_emplace(rule_key(std::nullopt, std::nullopt), policy_deny, json::object()).first;
        ranks.emplace(key, library->second);
        return library->second;
    }
};

// The same walk for the sharing set: a level is shared when it has an allow row for anybody, not shared
// when it has a policy deny and no allow row, and otherwise takes its parent's answer.
struct album_sharing_struct {
    Albums::relation_type const& tree;
    std::set<rule_key> shared;
    std::set<rule_key> not_shared;

    // Stores the answer for the albums passed on the way up, so that later walks end early.
    // Leaving the loop without an answer from above means not shared, which covers albums missing
    // from the tree and parent cycles.
    bool is_shared(AlbumId const& album) {
        std::vector<AlbumId> chain;
        std::set<AlbumId> seen;
        bool answer = false;
        AlbumId current = album;
        for (;;) {
            rule_key const key(current, std::nullopt);
            if (shared.count(key)) {
                answer = true;
                break;
            }
            if (not_shared.count(key)) break;
            if (!seen.insert(current).second) {
                log_permission_cycle(current);
                break;
            }
            auto node = tree.by_child.find(current);
            if (node == tree.by_child.end()) break;
            chain.push_back(current);
            if (auto const* up = std::get_if<AlbumId>(&node->second)) {
                current = *up;
                continue;
            }
            answer = type_root_shared(std::get<std::string>(node->second));
            break;
        }
        for (AlbumId const& a : chain)
            (answer ? shared : not_shared).insert(rule_key(a, std::nullopt));
        return answer;
    }

    bool type_root_shared(std::string const& type) const {
        rule_key const key(std::nullopt, type);
        if (shared.count(key)) return true;
        if (not_shared.count(key)) return false;
        return shared.count(rule_key(std::nullopt, std::nullopt)) > 0;
    }
};

// Listeners hold the slot only to drop entries; they never make a cache.
void invalidate_permission_tables(dba::db_sqlite db, std::set<std::string> const& tables) {
    if (auto cache = db.get_data_ptr<AlbumsPermissions::cache_type>())
        for (auto const& name : tables)
            cache->invalidate(name);
}

// The permission tables among the qualified names a transaction changed; the listeners do nothing for
// the others, so that a commit of other tables costs no transaction.
std::set<std::string> permission_tables_among(std::set<std::string> const& tables) {
    std::set<std::string> out;
    for (auto const& name : tables)
        if (name.starts_with(main_schema_prefix) &&
            ConfigKeys::is_album_permissions_table_name(
                std::string_view(name).substr(main_schema_prefix.size())))
            out.insert(name);
    return out;
}

// Results computed inside the transaction may rest on rows that the rollback has taken back, so
// they are dropped.
bool cache_rollback_handler(dba::db_sqlite const& db, std::set<std::string> const& tables) {
    std::set<std::string> const changed = permission_tables_among(tables);
    if (!changed.empty()) invalidate_permission_tables(db, changed);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// The table and its writes.

AlbumsPermissions::AlbumsPermissions(dba::db_sqlite const& db, std::string const& table_name)
    : dba::table("main." + checked(table_name), db) {}

// Both maps are keyed by the name with its schema, the same form in which the listeners receive
// the changed tables.
void AlbumsPermissions::cache_type::invalidate(std::string const& qualified_name) {
    permissions.erase(qualified_name);
    sharing.erase(qualified_name);
}

// The three write hooks drop the cached results at once, because a lookup later in the same
// transaction must see the new rows and the commit listener has not run by then.
void AlbumsPermissions::insertPostHook(insert_args const&) const {
    invalidate_permission_tables(connection(), {qualified_table_name()});
}

void AlbumsPermissions::updatePostHook(dba::sql_boolean const&) {
    invalidate_permission_tables(connection(), {qualified_table_name()});
}

void AlbumsPermissions::deletePostHook(dba::sql_boolean const&) {
    invalidate_permission_tables(connection(), {qualified_table_name()});
}

// Encodes the target by JSON type: a string for the root of an album type, an integer for an album
// and null for the library. target_condition and set_target tell the three apart by the same
// types.
json::value AlbumsPermissions::target_json(target_type const& target) {
    if (auto const* type = std::get_if<std::string>(&target)) return json::value(*type);
    if (auto const* album = std::get_if<AlbumId>(&target)) return album->as_integer();
    return json::value();
}

dba::sql_boolean AlbumsPermissions::target_condition(json::value const& target) const {
    // The column a target does not use is required to be null, so a target matches only rows of
    // its own level.
    if (target.is_null()) return album_type.isNull() && albumid.isNull();
    if (target.is_type<json::string>())
        return album_type == std::string(target.get<json::string>()) && albumid.isNull();
    return albumid == AlbumId(target) && album_type.isNull();
}

// Writes both columns each time, so that no value from an earlier use of this object can end up in
// the row.
void AlbumsPermissions::set_target(json::value const& target) {
    if (target.is_null()) {
        album_type.set_null();
        albumid.set_null();
    } else if (target.is_type<json::string>()) {
        album_type.set(std::string(target.get<json::string>()));
        albumid.set_null();
    } else {
        album_type.set_null();
        albumid.set(AlbumId(target));
    }
}

// Brings the entities of one target to the requested state and returns the state before, split
// like its own arguments: "a" had an allow row, "d" a deny row, "r" none. With B allowed and C
// denied, allow {A, B}, deny {B}, remove {C} returns a=[B], d=[C], r=[A] and leaves A allowed and
// B denied. Passing these three lists back in restores the start.
json::object AlbumsPermissions::apply_perms(json::value const& target, entity_set allow,
                                            entity_set const& deny, entity_set const& remove) {
    entity_set all = allow;
    all.insert(deny.begin(), deny.end());
    all.insert(remove.begin(), remove.end());
    dba::sql_boolean const where = target_condition(target);

    std::vector<std::string> allowed, denied, absent;
    unsigned const rows = dba::query(dba::select(entityid, permission), where && entityid.in(all));
    for (set_row(0); current_row() < rows; ++*this) {
        std::string const entity = entityid.get();
        if (!all.count(entity)) continue;
        (permission.get() == permission_type::allow ? allowed : denied).push_back(entity);
        // What remains in `all` after the loop had no row and needs an insert below; the other
        // entities are updated. A second row for the same entity is skipped by the test above.
        all.erase(entity);
    }
    absent.assign(all.begin(), all.end());

    if (!allow.empty()) {
        permission.set(permission_type::allow);
        updateWhere(where && entityid.in(allow));
        for (auto const& entity : allow) {
            // An entity also listed in deny is left to the next step, so deny wins over allow.
            if (!all.count(entity) || deny.count(entity)) continue;
            set_target(target);
            entityid.set(entity);
            permission.set(permission_type::allow);
            insert();
        }
    }
    if (!deny.empty()) {
        permission.set(permission_type::deny);
        updateWhere(where && entityid.in(deny));
        for (auto const& entity : deny) {
            if (!all.count(entity)) continue;
            set_target(target);
            entityid.set(entity);
            permission.set(permission_type::deny);
            insert();
        }
    }
    // Comes last, so removal wins over both lists, even for a row inserted just above.
    if (!remove.empty()) deleteWhere(where && entityid.in(remove));

    json::object out;
    out[json::string("a")] = entity_array(allowed);
    out[json::string("d")] = entity_array(denied);
    out[json::string("r")] = entity_array(absent);
    return out;
}

// Sets, replaces or deletes the target's row without an entity. The result encodes what was there:
// null when nothing changed, 0 when there was no row, otherwise the former permission. So 0 tells
// reset_policy to delete the row again.
json::value AlbumsPermissions::apply_policy(json::value const& target,
                                            std::optional<permission_type> const& policy) {
    dba::sql_boolean const where = entityid.isNull() && target_condition(target);
    unsigned const rows = dba::query(dba::select(permission), where);
    if (rows > 0) {
        set_row(0);
        permission_type const stored = permission.get();
        if (!policy) {
            deleteWhere(where);
            return json::value(stored);
        }
        if (*policy == stored) return json::value();
        permission.set(*policy);
        updateWhere(where);
        return json::value(stored);
    }
    if (!policy) return json::value();
    set_target(target);
    entityid.set_null();
    permission.set(*policy);
    insert();
    return json::value(0);
}

void AlbumsPermissions::setPermissions(undo_state::record& r, entity_set const& allow, entity_set const& deny,
                                       entity_set const& remove, target_type const& target) {
    json::value const where = target_json(target);
    json::object const previous = apply_perms(where, allow, deny, remove);
    APPLOG_ASSERT(previous.size() == 3);
    // The table name travels in the argument because reset_perms is static and the class serves
    // several tables.
    r.record_op(connection(),
                json::value(json::array{json::value(previous), where, json::value(qualified_table_name())}),
                &AlbumsPermissions::reset_perms);
}

void AlbumsPermissions::setPolicy(undo_state::record& r, std::optional<permission_type> const& policy,
                                  target_type const& target) {
    json::value const where = target_json(target);
    json::value const previous = apply_policy(where, policy);
    if (previous.is_null()) return;
    r.record_op(connection(), json::value(json::array{previous, where, json::value(qualified_table_name())}),
                &AlbumsPermissions::reset_policy);
}

// The lists can be passed straight on: former allows are allowed again, former denies denied, and
// entities that had no row are removed.
void AlbumsPermissions::reset_perms(dba::db_sqlite const& db, json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(arr.size() == 3);
    json::object const& previous = arr[0].get<json::object>();
    entity_set const allow = entity_set_of(previous[json::string("a")]);
    entity_set const deny = entity_set_of(previous[json::string("d")]);
    entity_set const remove = entity_set_of(previous[json::string("r")]);
    AlbumsPermissions table(db, permission_table_of(db, arr[2]));
    table.apply_perms(arr[1], allow, deny, remove);
}

void AlbumsPermissions::reset_policy(dba::db_sqlite const& db, json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(arr.size() == 3);
    // Zero leaves policy empty, which makes apply_policy delete the row that setPolicy had
    // inserted. Other unknown numbers are refused before the table is touched.
    long long const previous = arr[0].get<long long>();
    std::optional<permission_type> policy;
    if (previous == allow)
        policy = allow;
    else if (previous == deny)
        policy = deny;
    else if (previous != 0)
        throw std::invalid_argument("invalid album permission");
    AlbumsPermissions table(db, permission_table_of(db, arr[2]));
    table.apply_policy(arr[1], policy);
}

// ---------------------------------------------------------------------------------------------------
// Lookups and their cache.

dba::db_sqlite::data_ptr<AlbumsPermissions::cache_type> AlbumsPermissions::get_cache() {
    dba::db_sqlite db = connection();
    auto cache = db.get_data_ptr<cache_type>();
    // The listeners are added only together with a new cache, so repeated lookups do not register
    // them again.
    if (!cache) {
        cache.reset(new cache_type);
        db.add_commit_listener(&AlbumsPermissions::cache_commit_handler);
        db.add_rollback_listener(&cache_rollback_handler);
        db.add_savepoint_rollback_listener(&cache_rollback_handler);
    }
    // Asking for the tree also records the albums table as read by the current transaction.
    Albums::tree_snapshot const tree = Albums(db).album_tree();
    // The snapshot is held weakly and compared by identity; a new cache has none yet, so it takes
    // this branch as well.
    if (cache->album_tree.lock() != tree) {
        cache->album_tree = tree;
        cache->permissions.clear();
        cache->sharing.clear();
    }
    // A cached answer runs no query on the rule table, so the read is reported explicitly.
    db.tables_queried(*this);
    return cache;
}

bool AlbumsPermissions::cache_commit_handler(dba::db_sqlite const& db, std::set<std::string> const& tables) {
    std::set<std::string> const changed = permission_tables_among(tables);
    if (changed.empty()) return true;
    // A failure is logged but the handler stays: dropped, it would leave every later commit's changes
    // cached stale on this connection.
    try {
        // The commit has ended the transaction that the data slot asks for; a quiet read one stands in.
        dba::shared_transaction t(db, dba::transaction_log::quiet);
        invalidate_permission_tables(db, changed);
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "AlbumsPermissions: cache not invalidated after commit: " << e.what();
    }
    return true;
}

// Loads the rules that concern these entities, seeds the walker with the strongest one per level
// and resolves each album of the tree. The result is stored under `entities`, replacing an older
// one.
void AlbumsPermissions::compute_permissions(cache_type& cache,
                                            std::map<entity_set, cache_type::perm_set_type>& permissions,
                                            std::string const& viewer, entity_set const& entities) {
    Albums::tree_snapshot const hierarchy_map = cache.album_tree.lock();
    APPLOG_ASSERT(hierarchy_map);
    album_perm_struct walker{*hierarchy_map, {}};
    unsigned const rows = dba::query(dba::select_set(*this), entityid.isNull() || entityid.in(entities),
                                     dba::order(albumid, album_type));
    for (set_row(0); current_row() < rows; ++*this) {
        bool const has_album = !albumid.is_null();
        bool const has_type = !album_type.is_null();
        // A level is named by an album or by a type, not by both, so such a row is ignored.
        if (has_album && has_type) continue;
        bool const is_policy = entityid.is_null();
        // Starts from the deny rank of the rule's kind, and an allow is one lower: an own allow
        // becomes 6 - 1 = 5, while a group deny stays 4.
        int rank = is_policy ? policy_deny : (entityid.get() == viewer ? own_deny : group_deny);
        if (permission.get() == permission_type::allow) --rank;
        rule_key const key(has_album ? std::optional<AlbumId>(albumid.get()) : std::nullopt,
                           has_type ? std::optional<std::string>(album_type.get()) : std::nullopt);
        // A new level starts at no_rank, which the real ranks 1 to 6 exceed, so no entry is left
        // at 0. On equal rank the row read first stays.
        auto [it, inserted] = walker.ranks.try_emplace(key, no_rank, json::object());
        if (rank <= it->second.first) continue;
        json::object rule;
        rule[key_entity] = is_policy ? json::value() : json::value(entityid.get());
        rule[key_album_type] = has_type ? json::value(album_type.get()) : json::value();
        rule[key_album_id] = has_album ? albumid.get().as_integer() : json::value();
        rule[key_permission] = json::value(permission.get());
        it->second = ranked_rule(rank, std::move(rule));
    }

    cache_type::perm_set_type result;
    std::set<AlbumId> allowed, denied;
    for (auto const& [album, parent] : hierarchy_map->by_child) {
        ranked_rule const& p = walker.get_perm_rule(album);
        APPLOG_ASSERT(p.first != 0);
        (allows(p.first) ? allowed : denied).insert(album);
        // Each album of the tree gets an entry; its rule is an empty object when no stored rule
        // decided.
        result.rules.emplace(album, p.second);
    }
    // Keeps the shorter list: with 1000 albums of which 10 are denied, it stores those 10 and sets
    // is_allow_list to false. A tie gives the deny list. An album outside the tree is in neither
    // set, so a deny list does not exclude it.
    if (allowed.size() < denied.size()) {
        result.albums = std::move(allowed);
        result.is_allow_list = true;
    } else {
        result.albums = std::move(denied);
        result.is_allow_list = false;
    }
    permissions.insert_or_assign(entities, std::move(result));
}

// The reference points into the cache and holds only until the entry is invalidated or the tree
// changes, so it must not be kept across writes.
AlbumsPermissions::cache_type::perm_set_type const&
AlbumsPermissions::cached_permissions(cache_type& cache, std::string const& viewer,
                                      entity_set const& groups) {
    entity_set entities = groups;
    entities.insert(viewer);
    auto& table_entries = cache.permissions[qualified_table_name()];
    auto it = table_entries.find(entities);
    if (it == table_entries.end()) {
        compute_permissions(cache, table_entries, viewer, entities);
        it = table_entries.find(entities);
    }
    return it->second;
}

AlbumsPermissions::permission_list AlbumsPermissions::lookup_permissions(std::string const& viewer,
                                                                         entity_set const& groups) {
    auto cache = get_cache();
    auto const& entry = cached_permissions(*cache, viewer, groups);
    return permission_list{entry.albums, entry.is_allow_list};
}

AlbumsPermissions::rules_map AlbumsPermissions::lookup_rules(std::string const& viewer,
                                                             entity_set const& groups) {
    auto cache = get_cache();
    return cached_permissions(*cache, viewer, groups).rules;
}

// Collects the albums that an allow row opens to anybody, directly or from a level above. The
// result does not depend on a viewer, so one set per table is cached.
AlbumsPermissions::sharing_set AlbumsPermissions::get_sharing_set() {
    auto cache = get_cache();
    if (auto it = cache->sharing.find(qualified_table_name()); it != cache->sharing.end()) return it->second;

    Albums::tree_snapshot const hierarchy_map = cache->album_tree.lock();
    APPLOG_ASSERT(hierarchy_map);
    album_sharing_struct walker{*hierarchy_map, {}, {}};
    // Denials for single entities are left out, because they do not end the sharing with others. A
    // row read here that is not an allow is therefore a policy deny.
    unsigned const rows =
        dba::query(dba::select_set(*this), permission == permission_type::allow || entityid.isNull());
    for (set_row(0); current_row() < rows; ++*this) {
        bool const has_album = !albumid.is_null();
        bool const has_type = !album_type.is_null();
        if (has_album && has_type) continue;
        rule_key const key(has_album ? std::optional<AlbumId>(albumid.get()) : std::nullopt,
                           has_type ? std::optional<std::string>(album_type.get()) : std::nullopt);
        (permission.get() == permission_type::allow ? walker.shared : walker.not_shared).insert(key);
    }
    auto collected = std::make_shared<std::set<AlbumId>>();
    for (auto const& [album, parent] : hierarchy_map->by_child)
        if (walker.is_shared(album)) collected->insert(album);
    sharing_set result = std::move(collected);
    cache->sharing.insert_or_assign(qualified_table_name(), result);
    return result;
}

// The list is resolved when the condition is built, so a condition kept across a rule change is
// out of date.
dba::sql_boolean AlbumsPermissions::allowAlbum(dba::sql_key_type<dba::type_ops<AlbumId>> const& album_column,
                                               std::string const& viewer, entity_set const& groups) {
    permission_list const list = lookup_permissions(viewer, groups);
    return list.is_allow_list ? album_column.in(list.albums) : album_column.notIn(list.albums);
}

// A photo is visible when at least one album holding it is visible. A photo in no album is
// therefore not matched, even when the deny list is empty.
dba::sql_boolean AlbumsPermissions::allowImage(dba::sql_key_type<dba::type_ops<ImageId>> const& image_column,
                                               std::string const& viewer, entity_set const& groups) {
    permission_list const list = lookup_permissions(viewer, groups);
    if (list.is_allow_list && list.albums.empty()) return dba::sql_boolean(false);
    AlbumsImages contents(connection());
    dba::sql_boolean in_albums = contents.albumid.in(list.albums);
    if (!list.is_allow_list) {
        // Rows of soft-deleted albums stay in the contents table, but those albums are not in the tree:
        // only live albums outside the denied set make a photo visible.
        Albums live(connection());
        in_albums = contents.albumid.notIn(list.albums) &&
                    contents.albumid.in(dba::subquery(dba::select(live.albumid)));
    }
    return image_column.in(dba::subquery(dba::select(contents.imageid), in_albums));
}

namespace {

// A membership row's album test that SQLite does not take as a term of the (albumid, imageid) key: with
// the list there, the planner probes the key once per listed album for the photo instead of reading the
// photo's few rows through the photo index. The unary plus changes no value.
dba::sql_boolean not_a_key_term(dba::sql_boolean const& condition) {
    // A constant has no column to keep off the key. Otherwise the plus binds to the first operand
    // of the text, so the condition has to begin with the column.
    if (condition.is_true() || condition.is_false()) return condition;
    return dba::sql_boolean("+" + condition.get_expression(), condition.tables);
}

} // namespace

// Gives the same answer as allowImage, but as a test tied to the outer row: it looks only at the
// rows of the photo in question instead of forming the set of visible photos, which suits queries
// that already name a few photos.
dba::sql_boolean AlbumsPermissions::allowNamedImage(
    dba::sql_key_type<dba::type_ops<ImageId>> const& image_column, std::string const& viewer,
    entity_set const& groups) {
    permission_list const list = lookup_permissions(viewer, groups);
    if (list.is_allow_list && list.albums.empty()) return dba::sql_boolean(false);
    AlbumsImages contents(connection());
    dba::sql_boolean held = contents.imageid == image_column;
    if (list.is_allow_list) {
        held = held && not_a_key_term(contents.albumid.in(list.albums));
    } else {
        // Only live albums make the photo visible; each of the photo's rows looks its album up.
        Albums live(connection());
        held = (held && not_a_key_term(contents.albumid.notIn(list.albums))) &&
               dba::exists(dba::subquery(dba::select(live.albumid), live.albumid == contents.albumid));
    }
    return dba::exists(dba::subquery(dba::select(contents.imageid), held));
}

} // namespace Data::Lib
