#pragma once
// The album permissions of one account, in a table of the library's main database whose name the
// library configuration keeps for that account ("album_perms_" and a number). A row is one rule: a
// target (the whole library, the root of one album type, or one album), an entity (a peer's account id
// or a peer group's guid; NULL for the target's policy, which applies to every peer) and a permission.
// Purging an album deletes its rows: a row left with a NULL album would grant the whole library.
//
// A rule applies to its target and to every album below it that has no rule of its own for the viewer.
// For one viewer (a peer with the groups it belongs to, or a group alone) the nearest level with rows
// concerning it decides, by rank: the viewer's own rows over its groups' rows over the policy, and deny
// over allow within each; an album with no such level above it is denied.
//
// Lookups are cached per connection (in the connection's data slot) and per viewer; a write through this
// table object, a commit or rollback that changed the table, or a new album tree drops them.
//
//     Data::Lib::AlbumsPermissions perms(db, "album_perms_1");
//     perms.setPermissions(record, {"acct-1"}, {}, {}, AlbumId(5));     // inside a unique transaction
//     auto visible = images.imageid.in(...) && perms.allowImage(images.imageid, "acct-1", groups);

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/UndoState.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "json/value.hpp"

namespace Data::Lib {

class AlbumsPermissions : public dba::table {
  public:
    // Stored as its number. No policy is the absence of a policy row (an empty optional; 0 in undo
    // arguments), never a value of its own.
    enum permission_type : int { allow = 1, deny = 2 };

    // The whole library as a rule target.
    struct root_type {
        friend bool operator==(root_type, root_type) = default;
    };
    // The library, an album type's root (the type name, as the album tree names a top-level album's
    // parent) or one album. Its json form is null, the text or the album's integer form.
    using target_type = std::variant<root_type, std::string, AlbumId>;
    using entity_set = std::set<std::string>;
    // Per album, a copy of the row that decided it: {"EntityId", "AlbumType", "AlbumId", "Permission"};
    // empty when no level concerned the viewer.
    using rules_map = std::map<AlbumId, json::object>;
    // The albums shared with anybody; shared with the callers, never changed once made.
    using sharing_set = std::shared_ptr<std::set<AlbumId> const>;

    // The answer of a lookup: the albums listed, and whether they are the allowed ones (true) or the
    // denied ones (false); every album of the tree not listed has the other permission.
    struct permission_list {
        std::set<AlbumId> albums;
        bool is_allow_list = false;
    };

    // Per connection, in its data slot for this type.
    struct cache_type {
        struct perm_set_type {
            rules_map rules;
            std::set<AlbumId> albums;
            bool is_allow_list = false;
        };
        // The album tree the entries were computed from; when it is gone the entries are too.
        std::weak_ptr<Albums::relation_type const> album_tree;
        // Qualified table name -> viewer's entity set -> its permissions.
        std::map<std::string, std::map<entity_set, perm_set_type>> permissions;
        // Qualified table name -> the albums shared with anybody.
        std::map<std::string, sharing_set> sharing;

        // Drops the entries of that table.
        void invalidate(std::string const& qualified_name);
    };

    // The name must be "album_perms_" followed by decimal digits (std::invalid_argument otherwise):
    // it comes from stored configuration and becomes an SQL identifier.
    AlbumsPermissions(dba::db_sqlite const& db, std::string const& table_name);

    dba::column<std::string, dba::const_column> album_type{this, "album_type"};
    dba::column<AlbumId, dba::const_column> albumid{this, "albumid"};
    // A peer's account id or a peer group's guid; NULL for a policy row.
    dba::column<std::string, dba::const_column> entityid{this, "entityid"};
    dba::column<permission_type, dba::not_null> permission{this, "permission"};

    std::vector<column_base*> primaryKey() override { return {&album_type, &albumid, &entityid}; }
    // Each drops the cached answers of this table on the connection.
    void insertPostHook(insert_args const& args) const override;
    void updatePostHook(dba::sql_boolean const& condition) override;
    void deletePostHook(dba::sql_boolean const& condition) override;

    // Writes; both need a unique transaction. An entity in both allow and deny ends denied; an entity in
    // remove ends without a row whatever else names it. The reverse is always recorded, also when
    // nothing changed.
    void setPermissions(undo_state::record& r, entity_set const& allow, entity_set const& deny,
                        entity_set const& remove, target_type const& target);
    // Sets, changes or (empty) removes the target's policy; records its reverse only when it changed.
    void setPolicy(undo_state::record& r, std::optional<permission_type> const& policy, target_type const& target);

    // Undo operations: [previous state, target json, "main.album_perms_<n>"]. The table must be one of
    // this library's permission tables (std::invalid_argument "invalid album permissions table"
    // otherwise); the assertion "arr.size() == 3" guards the form.
    static void reset_perms(dba::db_sqlite const& db, json::value const& argument);
    static void reset_policy(dba::db_sqlite const& db, json::value const& argument);

    // Lookups, inside a shared or unique transaction. The viewer is a peer's account id with the guids of
    // its groups, or a group's guid with no groups.
    permission_list lookup_permissions(std::string const& viewer, entity_set const& groups);
    rules_map lookup_rules(std::string const& viewer, entity_set const& groups);
    sharing_set get_sharing_set();
    // Conditions on an album id or photo id column of any table: the albums the viewer may see, and the
    // photos that one of those albums holds (a photo in no album is never visible).
    dba::sql_boolean allowAlbum(dba::sql_key_type<dba::type_ops<AlbumId>> const& album_column,
                                std::string const& viewer, entity_set const& groups);
    dba::sql_boolean allowImage(dba::sql_key_type<dba::type_ops<ImageId>> const& image_column,
                                std::string const& viewer, entity_set const& groups);
    // The same photos, as a test of each photo's own album rows (a correlated EXISTS), for a statement
    // that names its photo: allowImage reads every photo of the grant once per statement, which costs a
    // statement over the whole grant little but a lookup of one photo most of its time.
    dba::sql_boolean allowNamedImage(dba::sql_key_type<dba::type_ops<ImageId>> const& image_column,
                                     std::string const& viewer, entity_set const& groups);

    // Told the tables that a finished or rolled-back transaction changed; drops their cached answers.
    // Registered on the connection with the cache and never removed.
    static bool cache_commit_handler(dba::db_sqlite const& db, std::set<std::string> const& tables);

    // The json form of a target.
    static json::value target_json(target_type const& target);

  private:
    json::object apply_perms(json::value const& target, entity_set allow, entity_set const& deny,
                             entity_set const& remove);
    json::value apply_policy(json::value const& target, std::optional<permission_type> const& policy);
    // The condition that selects the rows of one target.
    dba::sql_boolean target_condition(json::value const& target) const;
    // Sets the target columns of an insert.
    void set_target(json::value const& target);

    dba::db_sqlite::data_ptr<cache_type> get_cache();
    void compute_permissions(cache_type& cache, std::map<entity_set, cache_type::perm_set_type>& permissions,
                             std::string const& viewer, entity_set const& entities);
    cache_type::perm_set_type const& cached_permissions(cache_type& cache, std::string const& viewer,
                                                        entity_set const& groups);
};

} // namespace Data::Lib
