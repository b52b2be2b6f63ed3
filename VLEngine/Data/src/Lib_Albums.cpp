/*
 * Edits the albums table so that changes can be undone and a move cannot put an album beneath
 * itself. The editing methods that take an undo record read the old values, write the new ones,
 * then record a static method of this class with the JSON argument or delete handle it needs to
 * reverse the step. Deletes go through handles that can be undeleted. Merging is built from the
 * same steps, so one merge leaves several operations in the record.
 */
#include "Data/Lib_Albums.hpp"

#include "Data/Lib_AlbumsImages.hpp"
#include "Data/TableNames.hpp"
#include "SoftDeleteCount.hpp"
#include "UpdateRow.hpp"
#include "applog/assert.hpp"
#include "dba/query.hpp"

#include <map>
#include <stdexcept>
#include <vector>

namespace Data::Lib {

Albums::Albums(dba::db_sqlite const& db) : dba::undo_table(TableNames::Albums, "_df", db) {}

void Albums::deletedRowsChanged(long count) {
    detail::count_soft_deletes(*this, count);
}

dba::undo_table::deleted_rows_function Albums::deletedRowsFunction() {
    return detail::soft_delete_count_function();
}

int Albums::updateRow() {
    return detail::update_current_row(*this, albumid);
}

namespace {

// The live parent links, read once per edit. Walks are iterative and stop at an album already seen, so
// a stored cycle neither loops nor deepens the stack.
struct parent_links {
    std::map<AlbumId, AlbumId> parent_of;
    std::multimap<AlbumId, AlbumId> children_of;

    // Top-level albums get no entry in parent_of, so a missing entry marks the top of a chain. The
    // maps are a snapshot and must be built again after a parent changes.
    explicit parent_links(dba::db_sqlite const& db) {
        Albums a(db);
        unsigned const rows =
            dba::query(dba::select(a.albumid, a.album_parentid), a.album_parentid.isNotNull());
        for (a.set_row(0); a.current_row() < rows; ++a) {
            parent_of.emplace(a.albumid.get(), a.album_parentid.get());
            children_of.emplace(a.album_parentid.get(), a.albumid.get());
        }
    }
    // The albums with every descendant.
    std::set<AlbumId> with_descendants(std::set<AlbumId> const& roots) const {
        // The starting albums count as seen, so they are part of the result. If 2 lies under 1 and
        // 3 under 2, starting from 1 gives 1, 2 and 3.
        std::set<AlbumId> seen(roots.begin(), roots.end());
        std::vector<AlbumId> stack(roots.begin(), roots.end());
        while (!stack.empty()) {
            AlbumId const id = stack.back();
            stack.pop_back();
            auto [first, last] = children_of.equal_range(id);
            for (auto it = first; it != last; ++it)
                if (seen.insert(it->second).second) stack.push_back(it->second);
        }
        return seen;
    }
    // True when `album` is `start` or one of its ancestors.
    bool on_chain_up(AlbumId start, AlbumId const& album) const {
        std::set<AlbumId> seen;
        for (;;) {
            // Testing for equality first makes an album count as being on its own chain. With 5
            // under 3 and 3 under 1, starting at 5 finds 1, but starting at 1 does not find 5. A
            // stored cycle that lacks the album ends in false.
            if (start == album) return true;
            if (!seen.insert(start).second) return false;
            auto it = parent_of.find(start);
            if (it == parent_of.end()) return false;
            start = it->second;
        }
    }
};

} // namespace

// Writes the column values set on this object beforehand to the row with this id.
int Albums::updateRow(AlbumId const& id) {
    return static_cast<int>(updateWhere(albumid == id));
}

dba::undo_table::delete_handle Albums::deleteRow(AlbumId const& id) {
    return deleteWhere(albumid == id);
}

// Undo step for set_parents and clear_parents. Each element is an album id with its former parent,
// or null if it was at the top level, so [[5,2],[6,null]] puts 5 back under 2 and frees 6. Pairs
// are applied in order and the links are read again for each non-null parent, so a check sees the
// pairs before it. A throw does not take back pairs already written.
void Albums::update_parents(dba::db_sqlite const& db, json::value const& pairs) {
    Albums a(db);
    for (json::value const& element : pairs.get<json::array>()) {
        json::array const& pair = element.get<json::array>();
        auto const* it = &pair;
        APPLOG_ASSERT(it->size() == 2);
        AlbumId const album(pair[0]);
        // Clearing a parent cannot close a cycle, so this branch needs no check.
        if (pair[1].is_null()) {
            a.album_parentid.set(boost::optional<AlbumId>());
        } else {
            AlbumId const parent(pair[1]);
            // Undoing an older move after later ones could otherwise close a cycle.
            if (parent_links(db).on_chain_up(parent, album))
                throw std::invalid_argument("album parent cycle");
            a.album_parentid.set(parent);
        }
        a.updateRow(album);
    }
}

// Expects the album id followed by the old name, the order in which set_name builds it.
void Albums::update_name(dba::db_sqlite const& db, json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(arr.size() == 2);
    Albums a(db);
    a.album_name.set(std::string(arr[1].get<json::string>()));
    a.updateRow(AlbumId(arr[0]));
}

// Undo step for a created album. It hands back the delete handle, which is why record_delete_row
// registers it through the variant with a hold.
dba::undo_table::delete_handle Albums::delete_album_row(dba::db_sqlite const& db, json::value const& id) {
    return Albums(db).deleteRow(AlbumId(id));
}

void Albums::undelete_rows(dba::db_sqlite const& db, delete_handle const& handle) {
    Albums(db).undelete(handle);
}

void Albums::set_name(undo_state::record& r, AlbumId const& album, std::string const& name) {
    Albums q(connection());
    // The query finds no row when the album is missing or already has this name; then nothing is
    // written or recorded. Otherwise it leaves the old name in q for the undo argument.
    if (dba::query(dba::select(q.album_name), q.albumid == album && q.album_name != name) == 0) return;
    json::value const undo(json::array{json::value(album.as_integer()), json::value(q.album_name.get())});
    Albums w(connection());
    w.album_name.set(name);
    w.updateRow(album);
    r.record_op(connection(), undo, &Albums::update_name);
}

void Albums::set_parents(undo_state::record& r, AlbumId const& parent, std::set<AlbumId> const& albums) {
    if (albums.empty()) return;
    // Refuses a parent that is one of the moved albums or lies below one. With 2 under 1, moving 1
    // under 2 fails because the descendants of 1 include 2.
    if (parent_links(connection()).with_descendants(albums).count(parent))
        throw std::invalid_argument("album cannot be moved under itself or its sub-albums");
    Albums q(connection());
    unsigned const rows =
        dba::query(dba::select(q.albumid, q.album_parentid),
                   q.albumid.in(albums) && (q.album_parentid.isNull() || q.album_parentid != parent));
    if (rows == 0) return;
    json::array undo;
    for (q.set_row(0); q.current_row() < rows; ++q)
        undo.push_back(json::array{
            json::value(q.albumid.get().as_integer()),
            q.album_parentid.is_null() ? json::value() : json::value(q.album_parentid.get().as_integer())});
    Albums w(connection());
    w.album_parentid.set(parent);
    // This also rewrites albums already under the parent, with the same value, so they need no
    // undo pair.
    w.updateWhere(w.albumid.in(albums));
    r.record_op(connection(), json::value(undo), &Albums::update_parents);
}

// Makes the albums top-level. Those without a parent are filtered out first, so each undo pair
// holds a real parent id and a call that changes nothing records nothing.
void Albums::clear_parents(undo_state::record& r, std::set<AlbumId> const& albums) {
    if (albums.empty()) return;
    Albums q(connection());
    unsigned const rows = dba::query(dba::select(q.albumid, q.album_parentid),
                                     q.albumid.in(albums) && q.album_parentid.isNotNull());
    if (rows == 0) return;
    json::array undo;
    for (q.set_row(0); q.current_row() < rows; ++q)
        undo.push_back(json::array{json::value(q.albumid.get().as_integer()),
                                   json::value(q.album_parentid.get().as_integer())});
    Albums w(connection());
    w.album_parentid.set(boost::optional<AlbumId>());
    w.updateWhere(w.albumid.in(albums));
    r.record_op(connection(), json::value(undo), &Albums::update_parents);
}

void Albums::delete_albums(undo_state::record& r, std::set<AlbumId> const& albums) {
    if (albums.empty()) return;
    // Descendants are deleted too, so no live album is left under a deleted one. A single handle
    // covers them all, and undo restores them together.
    std::set<AlbumId> const all = parent_links(connection()).with_descendants(albums);
    Albums w(connection());
    r.add_operation(connection(), w.deleteWhere(w.albumid.in(all)), &Albums::undelete_rows);
}

// Moves the images, then the sub-albums, and deletes the source row last. Sub-albums whose name
// exists under the target are merged recursively, the others are moved whole. If the source has
// Rome (7) and Oslo (8) and the target has Rome (3), then 7 is merged into 3 and deleted, while 8
// moves under the target. Target and source must be different albums, as the source row is deleted
// at the end.
void Albums::merge_into(undo_state::record& r, AlbumId const& target, AlbumId const& source) {
    AlbumsImages(connection()).moveImages(r, target, source);
    // The source's live children, each with the target's live child of exactly the same name.
    auto const children = [&](AlbumId const& parent) {
        std::multimap<std::string, AlbumId> out;
        Albums q(connection());
        unsigned const rows = dba::query(dba::select(q.albumid, q.album_name), q.album_parentid == parent);
        for (q.set_row(0); q.current_row() < rows; ++q)
            out.emplace(q.album_name.get(), q.albumid.get());
        return out;
    };
    // Read once, before anything moves. Two source children of the same name therefore both move
    // if the target has no such child, instead of being merged with each other.
    auto const target_children = children(target);
    std::set<AlbumId> to_move;
    for (auto const& [name, child] : children(source)) {
        auto const namesake = target_children.find(name);
        if (namesake == target_children.end())
            to_move.insert(child);
        else
            merge_into(r, namesake->second, child);
    }
    set_parents(r, target, to_move);
    // Deletes only the source's own row, which is enough because its children have been moved or
    // merged by now.
    Albums w(connection());
    r.add_operation(connection(), w.deleteWhere(w.albumid == source), &Albums::undelete_rows);
}

// Changes no row now; it records that undo should delete this album. AlbumCreator calls it right
// after an insert.
void Albums::record_delete_row(undo_state::record& r, AlbumId const& album) const {
    r.record_op_with_hold(connection(), json::value(album.as_integer()), &Albums::delete_album_row);
}

} // namespace Data::Lib
