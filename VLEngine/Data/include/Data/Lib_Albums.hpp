#pragma once
// "main.albums": the album tree. Every album has an optional parent, a type name ("fixed" unless given),
// a name, three derived dates, an optional thumbnail photo and the thumbnail's change counter. Deletes
// are soft: a deleted album stays marked until its delete handle is released, and the library's
// "db/soft_delete_count" follows the marked rows.
//
// Per connection an album tree cache keeps the parent/child relation of the live albums in memory and
// answers ancestors, descendants and children without SQL; answers are remembered until the structure
// changes. Inside a unique transaction the relation follows the inserts and changes of parent written
// through this class (a long chain of parent links costs no rebuild per link) and is dropped when the
// transaction ends; a delete, an undelete, a change of parent through an expression or a rolled-back
// write drops it at once. A stored parent cycle is never followed twice: the walks stop and log one
// ERROR line.
//
// The dates and the thumbnail summarise the photos of an album's whole branch (the album and its
// descendants). Writers never recompute them: the hooks of the albums, album contents and photos tables
// mark albums in the cache's schedule, and every marked album is recomputed once, just before the
// writing unique transaction commits (or at once by update_albums_now); a rollback empties the schedule.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/UndoState.hpp"
#include "Data/VariablePrecisionDateTypeOps.hpp"
#include "dba/column.hpp"
#include "dba/query.hpp"
#include "dba/undo_table.hpp"

namespace Data::Lib {

class Albums : public dba::undo_table {
  public:
    // The parent side of the relation: a top-level album hangs under its type name, every other album
    // under its parent. Every type name sorts before every album id.
    using parent = std::variant<std::string, AlbumId>;
    using child = AlbumId;
    // Orders the (parent, child) pairs by parent, then child; a parent alone finds its children.
    struct sibling_order {
        using is_transparent = void;
        bool operator()(std::pair<parent, child> const& a, std::pair<parent, child> const& b) const {
            return a < b;
        }
        bool operator()(std::pair<parent, child> const& a, parent const& b) const { return a.first < b; }
        bool operator()(parent const& a, std::pair<parent, child> const& b) const { return a < b.first; }
    };
    // The parent/child relation of the live albums, one entry per album. A relation handed out is never
    // changed: the cache changes only one that nobody else holds, and gives it a new identity then.
    struct relation_type {
        std::set<std::pair<parent, child>, sibling_order> by_parent;
        std::map<child, parent> by_child;
    };
    using tree_snapshot = std::shared_ptr<relation_type const>;
    // Albums placed under a parent by one write: album, its parent side after the write.
    using placements = std::vector<std::pair<AlbumId, parent>>;

    // The per-connection cache; it lives in the connection's data slot for this type.
    struct cache_type {
        std::shared_ptr<relation_type> relation;
        std::map<AlbumId, std::set<AlbumId>> ancestors_memo;
        std::map<AlbumId, std::set<AlbumId>> children_memo;
        std::map<AlbumId, std::set<AlbumId>> descendants_memo;
        // Albums whose dates and thumbnail are recomputed before the current unique transaction commits.
        std::set<AlbumId> pending_refresh;
        // The relation took writes of the current unique transaction (place): it serves the rest of that
        // transaction and is dropped when it ends, so that later transactions read the stored tree.
        bool follows_writes = false;

        // Builds the relation from the live rows unless it is built.
        void populate(dba::db_sqlite const& db);
        // Drops the relation and the remembered answers; the schedule stays.
        void invalidate();
        void invalidate_maps();
        // Follows a written change of albums' places: a built relation that nobody else holds takes
        // the placements (adding albums it does not know) under a new identity, so that a tree read
        // later in the transaction costs no rebuild; one held elsewhere is dropped. The remembered
        // answers are dropped either way.
        void place(placements const& moved);
        // The walks; they need a built relation. The album itself is never in its own answer.
        void insert_ancestors(std::set<AlbumId>& out, AlbumId const& album) const;
        void insert_descendants(std::set<AlbumId>& out, AlbumId const& album) const;
        void insert_children(std::set<AlbumId>& out, AlbumId const& album) const;
    };

    explicit Albums(dba::db_sqlite const& db);

    dba::column<AlbumId, dba::not_null | dba::const_column> albumid{this, "albumid"};
    dba::column<AlbumId> album_parentid{this, "album_parentid"};
    dba::column<std::string, dba::not_null> album_type{this, "album_type", "'fixed'"};
    dba::column<std::string, dba::not_null> album_name{this, "album_name"};
    dba::column<variable_precision_date> date_first{this, "date_first"};
    dba::column<variable_precision_date> date_median{this, "date_median"};
    dba::column<variable_precision_date> date_last{this, "date_last"};
    dba::column<ImageId> thumbid{this, "thumbid"};
    dba::column<bool, dba::not_null> thumb_auto{this, "thumb_auto", "0"};
    dba::column<unsigned int, dba::not_null> serial_number{this, "serial_number", "0"};

    std::vector<column_base*> primaryKey() override { return {&albumid}; }
    void insertPostHook(insert_args const& args) const override;
    void updatePreHook(dba::sql_boolean const& condition) override;
    void updatePostHook(dba::sql_boolean const& condition) override;
    void deletePreHook(dba::sql_boolean const& condition) override;
    void undeletePostHook(std::set<long long> const& rows) override;
    void deletedRowsChanged(long count) override;
    deleted_rows_function deletedRowsFunction() override;

    // Writes the values set on the columns to the live row whose "albumid" the current row holds;
    // the number of rows changed (0 or 1). Needs a unique transaction.
    int updateRow();
    // The same for the live row with that id.
    int updateRow(AlbumId const& id);
    // Soft-deletes that row.
    delete_handle deleteRow(AlbumId const& id);

    // The tree. Each answer is a copy; an album the tree does not know has empty answers.
    dba::db_sqlite::data_ptr<cache_type> get_cache();
    std::set<AlbumId> ancestors(AlbumId const& album);
    std::set<AlbumId> descendants(AlbumId const& album);
    std::set<AlbumId> children(AlbumId const& album);
    // The current relation, valid for its holder after any later change.
    tree_snapshot album_tree();
    // The same answers on a cache the caller already holds (the slot is not taken again).
    static std::set<AlbumId> const& ancestors(cache_type& cache, AlbumId const& album);
    static std::set<AlbumId> const& descendants(cache_type& cache, AlbumId const& album);
    static std::set<AlbumId> const& children(cache_type& cache, AlbumId const& album);
    // After an outermost rollback: empties the schedule, and drops the relation when the rolled-back
    // work changed "main.albums".
    static bool rollback_hook(dba::db_sqlite const& db, std::set<std::string> const& tables);
    // After an outermost commit: drops a relation that followed the transaction's writes.
    static bool commit_hook(dba::db_sqlite const& db, std::set<std::string> const& tables);

    // Undo operations, replayed by undo records. Album ids are read from their integer json forms; no
    // argument names anything but values.
    // [[album id, parent or null], ...]; refuses a pair that would close a parent cycle.
    static void update_parents(dba::db_sqlite const& db, json::value const& pairs);
    // [album id, name].
    static void update_name(dba::db_sqlite const& db, json::value const& argument);
    static delete_handle delete_album_row(dba::db_sqlite const& db, json::value const& id);
    static void undelete_rows(dba::db_sqlite const& db, delete_handle const& handle);

    // Edits; each records its reverse and writes nothing when nothing would change.
    void set_name(undo_state::record& r, AlbumId const& album, std::string const& name);
    // std::invalid_argument "album cannot be moved under itself or its sub-albums" when the parent is one
    // of the albums or lies in their sub-trees; nothing is written or recorded then.
    void set_parents(undo_state::record& r, AlbumId const& parent, std::set<AlbumId> const& albums);
    void clear_parents(undo_state::record& r, std::set<AlbumId> const& albums);
    // Soft-deletes the albums with all their descendants under one delete handle.
    void delete_albums(undo_state::record& r, std::set<AlbumId> const& albums);
    // Moves the source's photos into the target, merges same-named children recursively, makes the
    // other children the target's and soft-deletes the source.
    void merge_into(undo_state::record& r, AlbumId const& target, AlbumId const& source);
    // Records the undo of the album's creation.
    void record_delete_row(undo_state::record& r, AlbumId const& album) const;

    // Derived columns. Both recompute from the photos of the album's branch on the held cache; true
    // when the row was written. An album without a live row is left alone.
    bool update_dates(AlbumId album, cache_type& cache);
    bool update_thumbnail(AlbumId album, cache_type& cache);
    // Marks the albums (or only their ancestors) for the refresh before the current unique transaction
    // commits ("must be in unique transaction" outside one, when the schedule was empty).
    void schedule_refresh(std::set<AlbumId> const& albums, bool ancestors_only);
    void schedule_refresh(AlbumId album, bool ancestors_only);
    // Runs the scheduled refresh now instead of at commit.
    void update_albums_now();
    // Registered with the unique transaction when the schedule fills.
    static void refresh_before_commit(dba::db_sqlite const& db);
    // Makes the thumbnail automatic again and picks it.
    void reset_thumbnail(AlbumId const& album);
    // Recompute every live album.
    void update_all_dates();
    void update_all_thumbnails();

  private:
    // Recomputes every scheduled album of the held cache, then empties the schedule.
    void refresh(cache_type& cache);
    // For every scheduled album with photos in its branch: the albums of the branch that hold photos.
    std::map<AlbumId, std::set<AlbumId>> photo_branches(cache_type& cache);
    // The present photos of the branches of the albums one refresh recomputes, read once (defined with
    // the refresh).
    struct branch_rows;
    // The same as the public forms. When `photos` is not null it holds the album's branch photos, and
    // `photo_branch` the albums of the branch that hold photos; else the branch is read. With the album's
    // stored row when `stored` is not null (a table object placed on the album's live row, carrying the
    // columns the refresh reads).
    bool update_dates(AlbumId album, cache_type& cache, branch_rows* photos, Albums const* stored);
    bool update_thumbnail(AlbumId album, cache_type& cache, std::set<AlbumId> const* photo_branch,
                          branch_rows* photos, Albums const* stored);

    // The places an update of album parents gives its rows, read before it runs and handed to the
    // cache once it has changed rows; empty when the cache drops its relation instead.
    std::optional<placements> planned_places_;
};

// Where an album would meet a namesake: each live album (`Src`) with every live album of exactly the
// same name, letter case included (`Dest`, NULL when there is none). Callers narrow the ON condition to
// the place the album goes (`c.Dest::ON(c.Dest::album_parentid == parent)`). The `Dest` side is a plain
// view of the table, so that its liveness sits in the join condition and a soft-deleted namesake gives
// the NULL row.
namespace album_conflicts {
class Src : public Albums {
  public:
    explicit Src(dba::db_sqlite const& db) : Albums(db) {}
};
class Dest : public dba::table {
  public:
    explicit Dest(dba::db_sqlite const& db);
    dba::column<int> marker{this, "_df"};
    dba::column<AlbumId, dba::not_null | dba::const_column> albumid{this, "albumid"};
    dba::column<AlbumId> album_parentid{this, "album_parentid"};
    dba::column<std::string, dba::not_null> album_type{this, "album_type"};
    dba::column<std::string, dba::not_null> album_name{this, "album_name"};
    std::vector<column_base*> primaryKey() override { return {&albumid}; }
};
} // namespace album_conflicts

class AlbumConflicts : public album_conflicts::Src, public dba::left_join<album_conflicts::Dest> {
  public:
    using Src = album_conflicts::Src;
    using Dest = album_conflicts::Dest;
    explicit AlbumConflicts(dba::db_sqlite const& db) : Src(db), dba::left_join<Dest>(db) {
        Dest::ON(Src::album_name == Dest::album_name && Dest::marker.isNull());
    }
};

} // namespace Data::Lib
