#include "Data/Lib_Albums.hpp"

#include "AutoThumbnail.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/TableNames.hpp"
#include "SoftDeleteCount.hpp"
#include "UpdateRow.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/query.hpp"
#include "dba/read_write_handle.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

#include <boost/optional.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace Data::Lib {

using applog::log_level;

// ---------------------------------------------------------------------------------------------------
// The tree cache.

void Albums::cache_type::populate(dba::db_sqlite const& db) {
    if (relation) return;
    APPLOG(log_level::info) << "Albums: populating tree cache";
    Albums a(db);
    unsigned const rows = dba::query(dba::select(a.albumid, a.album_type, a.album_parentid));
    auto built = std::make_shared<relation_type>();
    for (a.set_row(0); a.current_row() < rows; ++a) {
        AlbumId const id = a.albumid.get();
        parent key = a.album_parentid.is_null() ? parent(a.album_type.get()) : parent(a.album_parentid.get());
        built->by_parent.emplace(key, id);
        built->by_child.emplace(id, std::move(key));
    }
    relation = std::move(built);
}

void Albums::cache_type::invalidate() {
    if (!relation) return;
    APPLOG(log_level::info) << "Albums: invalidating tree cache";
    relation.reset();
    follows_writes = false;
    invalidate_maps();
}

void Albums::cache_type::invalidate_maps() {
    ancestors_memo.clear();
    children_memo.clear();
    descendants_memo.clear();
}

void Albums::cache_type::place(placements const& moved) {
    invalidate_maps();
    if (!relation) return;
    if (relation.use_count() != 1) {
        // A snapshot holder keeps the relation it has; the next question builds a new one.
        invalidate();
        return;
    }
    // The nodes move into a new relation without copying: whoever remembers the old identity (a weak
    // pointer) sees it gone and computes again.
    auto next = std::make_shared<relation_type>(std::move(*relation));
    for (auto const& [album, up] : moved) {
        auto [it, added] = next->by_child.try_emplace(album, up);
        if (!added) {
            next->by_parent.erase(std::make_pair(it->second, album));
            it->second = up;
        }
        next->by_parent.emplace(up, album);
    }
    relation = std::move(next);
    follows_writes = true;
}

namespace {

void log_cycle(AlbumId const& album) {
    APPLOG(log_level::error) << "Albums: parent cycle in the album tree at album " << album.value();
}

} // namespace

// The walks are iterative and never visit an album twice, so a stored cycle ends them (with one ERROR
// line) instead of looping, and a deep chain costs no stack.
void Albums::cache_type::insert_ancestors(std::set<AlbumId>& out, AlbumId const& album) const {
    APPLOG_ASSERT(relation);
    std::set<AlbumId> seen{album};
    AlbumId current = album;
    for (;;) {
        auto it = relation->by_child.find(current);
        if (it == relation->by_child.end()) return;
        AlbumId const* up = std::get_if<AlbumId>(&it->second);
        if (!up) return;
        if (!seen.insert(*up).second) {
            log_cycle(*up);
            return;
        }
        out.insert(*up);
        current = *up;
    }
}

void Albums::cache_type::insert_descendants(std::set<AlbumId>& out, AlbumId const& album) const {
    APPLOG_ASSERT(relation);
    std::set<AlbumId> seen{album};
    std::vector<AlbumId> stack{album};
    bool cycle = false;
    while (!stack.empty()) {
        AlbumId const current = stack.back();
        stack.pop_back();
        auto [first, last] = relation->by_parent.equal_range(parent(current));
        // Pushed in reverse, so that each child is taken before its later siblings.
        std::vector<AlbumId> next;
        for (auto it = first; it != last; ++it) {
            if (!seen.insert(it->second).second) {
                if (!cycle) log_cycle(it->second);
                cycle = true;
                continue;
            }
            out.insert(it->second);
            next.push_back(it->second);
        }
        stack.insert(stack.end(), next.rbegin(), next.rend());
    }
}

void Albums::cache_type::insert_children(std::set<AlbumId>& out, AlbumId const& album) const {
    APPLOG_ASSERT(relation);
    auto [first, last] = relation->by_parent.equal_range(parent(album));
    for (auto it = first; it != last; ++it)
        if (it->second != album) out.insert(it->second);
}

namespace {

using walk_fn = void (Albums::cache_type::*)(std::set<AlbumId>&, AlbumId const&) const;

std::set<AlbumId> const& memoized(Albums::cache_type& cache, std::map<AlbumId, std::set<AlbumId>>& memo,
                                  AlbumId const& album, walk_fn walk) {
    auto [it, inserted] = memo.try_emplace(album);
    if (inserted) {
        try {
            (cache.*walk)(it->second, album);
        } catch (...) {
            memo.erase(it);
            throw;
        }
    }
    return it->second;
}

} // namespace

std::set<AlbumId> const& Albums::ancestors(cache_type& cache, AlbumId const& album) {
    return memoized(cache, cache.ancestors_memo, album, &cache_type::insert_ancestors);
}

std::set<AlbumId> const& Albums::descendants(cache_type& cache, AlbumId const& album) {
    return memoized(cache, cache.descendants_memo, album, &cache_type::insert_descendants);
}

std::set<AlbumId> const& Albums::children(cache_type& cache, AlbumId const& album) {
    return memoized(cache, cache.children_memo, album, &cache_type::insert_children);
}

namespace {

// A nested unique transaction rolled back while the enclosing one goes on: a relation built under it
// may hold rows that no longer exist.
bool savepoint_rollback_hook(dba::db_sqlite const& db, std::set<std::string> const& tables) {
    if (!tables.count(TableNames::Albums)) return true;
    dba::db_sqlite handle(db);
    if (auto cache = handle.get_data_ptr<Albums::cache_type>()) cache->invalidate();
    return true;
}

// Drops the relation, if the connection has a cache; never makes one.
void invalidate_tree(dba::db_sqlite db) {
    if (auto cache = db.get_data_ptr<Albums::cache_type>()) cache->invalidate();
}

} // namespace

dba::db_sqlite::data_ptr<Albums::cache_type> Albums::get_cache() {
    dba::db_sqlite db = connection();
    auto cache = db.get_data_ptr<cache_type>();
    if (!cache) {
        cache.reset(new cache_type);
        db.add_commit_listener(&Albums::commit_hook);
        db.add_rollback_listener(&Albums::rollback_hook);
        db.add_savepoint_rollback_listener(&savepoint_rollback_hook);
    }
    cache->populate(db);
    return cache;
}

bool Albums::rollback_hook(dba::db_sqlite const& db, std::set<std::string> const& tables) {
    dba::db_sqlite handle(db);
    auto cache = handle.get_data_ptr<cache_type>();
    if (!cache) return true;
    cache->pending_refresh.clear();
    if (tables.count(TableNames::Albums) || cache->follows_writes) cache->invalidate();
    cache->follows_writes = false;
    return true;
}

bool Albums::commit_hook(dba::db_sqlite const& db, std::set<std::string> const&) {
    dba::db_sqlite handle(db);
    auto cache = handle.get_data_ptr<cache_type>();
    if (!cache || !cache->follows_writes) return true;
    cache->invalidate();
    cache->follows_writes = false;
    return true;
}

std::set<AlbumId> Albums::ancestors(AlbumId const& album) {
    auto cache = get_cache();
    connection().tables_queried(*this);
    return ancestors(*cache, album);
}

std::set<AlbumId> Albums::descendants(AlbumId const& album) {
    auto cache = get_cache();
    connection().tables_queried(*this);
    return descendants(*cache, album);
}

std::set<AlbumId> Albums::children(AlbumId const& album) {
    auto cache = get_cache();
    connection().tables_queried(*this);
    return children(*cache, album);
}

Albums::tree_snapshot Albums::album_tree() {
    auto cache = get_cache();
    connection().tables_queried(*this);
    return cache->relation;
}

// ---------------------------------------------------------------------------------------------------
// The table and its hooks.

namespace {

// The delete marker column of the albums table.
char const* const albums_marker = "_df";

} // namespace

Albums::Albums(dba::db_sqlite const& db) : dba::undo_table(TableNames::Albums, albums_marker, db) {}

void Albums::deletedRowsChanged(long count) {
    detail::count_soft_deletes(*this, count);
}

dba::undo_table::deleted_rows_function Albums::deletedRowsFunction() {
    return detail::soft_delete_count_function();
}

namespace {

Albums::parent parent_side(boost::optional<AlbumId> const& parent_id, std::string const& type) {
    if (parent_id) return Albums::parent(*parent_id);
    return Albums::parent(type);
}

// A new album's stored place, as the table read of the live row gives it.
struct placed_row {
    bool live = false;
    boost::optional<AlbumId> parent_id;
    std::string type;
};

// Reads the new album's row through one kept statement of the transaction's write handle, with the id
// bound: inserts of many albums in one transaction would otherwise parse one read per album. The text
// is the table read's, live rows only. Nothing (the caller reads through the table) outside a unique
// transaction, when the transaction's reads go through another handle, or when the stored type is NULL,
// which the table read reports as its error.
std::optional<placed_row> read_placed_row(Albums const& albums, dba::db_sqlite const& db, AlbumId const& id) {
    if (!db.in_unique_transaction()) return std::nullopt;
    dba::detail::write_handle& h = db.current_write_handle();
    dba::shared_transaction t(db, dba::transaction_log::quiet);
    if (static_cast<dba::detail::read_handle const*>(&h) != &t.read_handle()) return std::nullopt;
    sqlite::stmt s = h.prepare_cached("SELECT album_parentid, album_type FROM " + TableNames::Albums +
                                      " WHERE albumid = ? AND " + albums_marker + " IS NULL;");
    std::optional<placed_row> out;
    try {
        sqlite::bind_int64(s, 1, id.value());
        if (!sqlite::step(s)) {
            out.emplace();
        } else if (!sqlite::column_is_null(s, 1)) {
            placed_row& r = out.emplace();
            r.live = true;
            if (!sqlite::column_is_null(s, 0))
                r.parent_id = dba::detail::read_value<dba::type_ops<AlbumId>>(s, 0);
            r.type = dba::detail::read_value<dba::type_ops<std::string>>(s, 1);
            // The key is unique: a second row cannot follow.
        }
    } catch (...) {
        sqlite::reset(s, true);
        throw;
    }
    sqlite::reset(s, true);
    t.add_queried_tables(albums);
    return out;
}

} // namespace

void Albums::insertPostHook(insert_args const& args) const {
    dba::db_sqlite db = connection();
    auto cache = db.get_data_ptr<cache_type>();
    if (!cache || !cache->relation) return;
    // A plain insert makes one row; an insert from a query may make several.
    if (!args.rowid || args.condition || args.columns || args.query) {
        cache->invalidate();
        return;
    }
    // The stored row gives the new album's place, defaults included.
    AlbumId const id(*args.rowid);
    if (std::optional<placed_row> const kept = read_placed_row(*this, db, id)) {
        if (!kept->live) {
            cache->invalidate();
            return;
        }
        cache->place({{id, parent_side(kept->parent_id, kept->type)}});
        return;
    }
    Albums row(db);
    if (dba::query(dba::select(row.album_parentid, row.album_type), row.albumid == id) != 1) {
        cache->invalidate();
        return;
    }
    cache->place({{id, parent_side(row.album_parentid.value(), row.album_type.get())}});
}

void Albums::updatePreHook(dba::sql_boolean const& condition) {
    planned_places_.reset();
    auto const& assigned = album_parentid.value();
    if (!assigned.is_set() && !assigned.is_set_expression()) return;
    // Read through this object's query base without loading rows, so the values set for the update stay.
    std::set<AlbumId> const old_parents = dba::query_set(album_parentid, condition);
    boost::optional<AlbumId> new_parent;
    if (assigned.is_set()) {
        boost::optional<AlbumId> const& value = assigned;
        new_parent = value;
    }
    Albums scheduler(connection());
    scheduler.schedule_refresh(old_parents, false);
    if (new_parent) scheduler.schedule_refresh(*new_parent, false);

    // The relation follows the update once it has written rows (updatePostHook); until then it still
    // answers for the stored tree. A place given by an expression is known only to the database.
    dba::db_sqlite db = connection();
    auto cache = db.get_data_ptr<cache_type>();
    if (!cache || !cache->relation) return;
    auto const& assigned_type = album_type.value();
    if (assigned.is_set_expression() || assigned_type.is_set_expression() ||
        cache->relation.use_count() != 1) {
        cache->invalidate();
        return;
    }
    std::optional<std::string> new_type;
    if (assigned_type.is_set()) new_type = album_type.get();
    placements planned;
    for (auto const& [id, type] : dba::query_map(albumid, album_type, condition)) {
        // Rows the relation does not hold are deleted ones.
        if (!cache->relation->by_child.count(id)) continue;
        planned.emplace_back(id, parent_side(new_parent, new_type ? *new_type : type));
    }
    planned_places_ = std::move(planned);
}

void Albums::updatePostHook(dba::sql_boolean const&) {
    if (!planned_places_) return;
    placements const planned = std::move(*planned_places_);
    planned_places_.reset();
    dba::db_sqlite db = connection();
    if (auto cache = db.get_data_ptr<cache_type>()) cache->place(planned);
}

void Albums::deletePreHook(dba::sql_boolean const& condition) {
    std::set<AlbumId> const parents = dba::query_set(album_parentid, condition);
    Albums(connection()).schedule_refresh(parents, false);
    invalidate_tree(connection());
}

void Albums::undeletePostHook(std::set<long long> const& rows) {
    // The relation is dropped first: one built while the albums were deleted does not know them, and
    // their ancestors would be lost.
    invalidate_tree(connection());
    std::set<AlbumId> restored;
    for (long long id : rows)
        restored.insert(AlbumId(id));
    Albums(connection()).schedule_refresh(restored, true);
}

int Albums::updateRow() {
    return detail::update_current_row(*this, albumid);
}

int Albums::updateRow(AlbumId const& id) {
    return static_cast<int>(updateWhere(albumid == id));
}

dba::undo_table::delete_handle Albums::deleteRow(AlbumId const& id) {
    return deleteWhere(albumid == id);
}

// ---------------------------------------------------------------------------------------------------
// Undo operations and edits.

void Albums::update_parents(dba::db_sqlite const& db, json::value const& pairs) {
    Albums a(db);
    for (json::value const& element : pairs.get<json::array>()) {
        json::array const& pair = element.get<json::array>();
        auto const* it = &pair;
        APPLOG_ASSERT(it->size() == 2);
        AlbumId const album(pair[0]);
        if (pair[1].is_null()) {
            a.album_parentid.set_null();
        } else {
            AlbumId const parent(pair[1]);
            // Undoing an older move after later ones could otherwise close a cycle.
            if (parent == album || a.ancestors(parent).count(album))
                throw std::invalid_argument("album parent cycle");
            a.album_parentid.set(parent);
        }
        a.updateRow(album);
    }
}

void Albums::update_name(dba::db_sqlite const& db, json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(arr.size() == 2);
    Albums a(db);
    a.album_name.set(std::string(arr[1].get<json::string>()));
    a.updateRow(AlbumId(arr[0]));
}

dba::undo_table::delete_handle Albums::delete_album_row(dba::db_sqlite const& db, json::value const& id) {
    return Albums(db).deleteRow(AlbumId(id));
}

void Albums::undelete_rows(dba::db_sqlite const& db, delete_handle const& handle) {
    Albums(db).undelete(handle);
}

void Albums::set_name(undo_state::record& r, AlbumId const& album, std::string const& name) {
    Albums q(connection());
    if (dba::query(dba::select(q.album_name), q.albumid == album && q.album_name != name) == 0) return;
    json::value const undo(json::array{json::value(album.as_integer()), json::value(q.album_name.get())});
    Albums w(connection());
    w.album_name.set(name);
    w.updateRow(album);
    r.record_op(connection(), undo, &Albums::update_name);
}

namespace {

// The albums with all their descendants.
std::set<AlbumId> with_descendants(Albums& a, std::set<AlbumId> const& roots) {
    std::set<AlbumId> out = roots;
    auto cache = a.get_cache();
    for (AlbumId const& id : roots) {
        std::set<AlbumId> const& below = Albums::descendants(*cache, id);
        out.insert(below.begin(), below.end());
    }
    return out;
}

} // namespace

void Albums::set_parents(undo_state::record& r, AlbumId const& parent, std::set<AlbumId> const& albums) {
    if (albums.empty()) return;
    if (with_descendants(*this, albums).count(parent))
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
    w.updateWhere(w.albumid.in(albums));
    r.record_op(connection(), json::value(undo), &Albums::update_parents);
}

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
    w.album_parentid.set_null();
    w.updateWhere(w.albumid.in(albums));
    r.record_op(connection(), json::value(undo), &Albums::update_parents);
}

void Albums::delete_albums(undo_state::record& r, std::set<AlbumId> const& albums) {
    if (albums.empty()) return;
    std::set<AlbumId> const all = with_descendants(*this, albums);
    Albums w(connection());
    r.add_operation(connection(), w.deleteWhere(w.albumid.in(all)), &Albums::undelete_rows);
}

album_conflicts::Dest::Dest(dba::db_sqlite const& db) : dba::table(TableNames::Albums, db) {}

void Albums::merge_into(undo_state::record& r, AlbumId const& target, AlbumId const& source) {
    AlbumsImages(connection()).moveImages(r, target, source);
    std::vector<std::pair<AlbumId, boost::optional<AlbumId>>> pairs;
    {
        AlbumConflicts c(connection());
        c.Dest::ON(c.Dest::album_parentid == target);
        unsigned const rows =
            dba::query(dba::select(c.Src::albumid, c.Dest::albumid), c.Src::album_parentid == source);
        for (c.set_row(0); c.current_row() < rows; ++c) {
            boost::optional<AlbumId> const& namesake = c.Dest::albumid;
            pairs.emplace_back(c.Src::albumid.get(), namesake);
        }
    }
    std::set<AlbumId> to_move;
    std::set<AlbumId> merged;
    for (auto const& [child, namesake] : pairs) {
        if (!namesake)
            to_move.insert(child);
        else if (merged.insert(child).second) // several namesakes: the first takes the child
            merge_into(r, *namesake, child);
    }
    set_parents(r, target, to_move);
    Albums w(connection());
    r.add_operation(connection(), w.deleteWhere(w.albumid == source), &Albums::undelete_rows);
}

void Albums::record_delete_row(undo_state::record& r, AlbumId const& album) const {
    r.record_op_with_hold(connection(), json::value(album.as_integer()), &Albums::delete_album_row);
}

// ---------------------------------------------------------------------------------------------------
// Dates, thumbnails and their refresh.

namespace {

// The photos of the branch: present photos in at least one album of the branch, each once.
dba::sql_boolean branch_photos(Images& im, AlbumsImages& ai, std::set<AlbumId> const& branch) {
    return im.imageid.in(dba::subquery(dba::select(ai.imageid), ai.albumid.in(branch))) && im.present;
}

std::set<AlbumId> branch_of(Albums::cache_type& cache, AlbumId const& album) {
    std::set<AlbumId> branch = Albums::descendants(cache, album);
    branch.insert(album);
    return branch;
}

variable_precision_date date_of(Images const& im) {
    return variable_precision_date(im.image_date.get(), im.image_date_precision.get(),
                                   im.image_date_orig.value());
}

bool differs(dba::column<variable_precision_date> const& stored, variable_precision_date const& d) {
    return stored.is_null() || !(stored.get() == d);
}

// The order of the automatic thumbnail's pick: visible photos before hidden ones, then date order.
dba::order_list thumbnail_order(Images const& im) {
    dba::order_list order(im.hidden);
    for (auto const& e : im.date_order)
        order += e;
    return order;
}

} // namespace

// The photo order of the thumbnail pick: visible before hidden, then date order. Ties are broken by id:
// an album's own read visits its branch's photos by ascending id (the database looks them up through the
// ordered list of the branch's ids) and its sort keeps the first of equal rows, so the shared read of
// many albums gives each album the same photo among equal dates.
struct Albums::branch_rows {
    explicit branch_rows(dba::db_sqlite const& db) : photos(db) {}

    // The present photos of all branches in that order; `hidden[i]` is row i's mark.
    Images photos;
    std::vector<bool> hidden;
    // The current album's photos as rows of `photos`, ascending, and the visible ones among them.
    std::vector<unsigned> all;
    std::vector<unsigned> visible;
};

bool Albums::update_dates(AlbumId album, cache_type& cache) {
    return update_dates(album, cache, nullptr, nullptr);
}

bool Albums::update_thumbnail(AlbumId album, cache_type& cache) {
    return update_thumbnail(album, cache, nullptr, nullptr, nullptr);
}

bool Albums::update_dates(AlbumId album, cache_type& cache, branch_rows* photos, Albums const* stored) {
    std::optional<Albums> own;
    if (!stored) {
        Albums& q = own.emplace(connection());
        if (dba::query(dba::select(q.date_first, q.date_median, q.date_last), q.albumid == album) == 0)
            return false;
    }
    Albums const& row = stored ? *stored : *own;
    std::optional<Images> read;
    // The visible photos in date order, else all usable ones: the rows of `read`, or the listed rows of
    // the shared photos. Equal positions in date order hold equal dates, so any order among ties gives
    // the same three dates.
    std::vector<unsigned> const* listed = nullptr;
    unsigned n = 0;
    if (photos) {
        listed = photos->visible.empty() ? &photos->all : &photos->visible;
        n = static_cast<unsigned>(listed->size());
    } else {
        std::set<AlbumId> const branch = branch_of(cache, album);
        Images& im = read.emplace(connection());
        AlbumsImages ai(connection());
        // One read each: evaluating the branch costs the database far more than handing over its rows,
        // and only the three rows needed are decoded.
        auto const dated = [&](dba::sql_boolean const& condition) {
            return dba::query(dba::select(im.image_date, im.image_date_precision, im.image_date_orig),
                              condition, im.date_order);
        };
        n = dated(branch_photos(im, ai, branch) && !im.hidden);
        if (n == 0) n = dated(branch_photos(im, ai, branch));
    }
    if (n == 0 && row.date_first.is_null() && row.date_median.is_null() && row.date_last.is_null())
        return false;
    Albums w(connection());
    if (n == 0) {
        w.date_first.set_null();
        w.date_median.set_null();
        w.date_last.set_null();
    } else {
        auto const date_at = [&](unsigned position) {
            if (!listed) {
                read->set_row(position);
                return date_of(*read);
            }
            photos->photos.set_row((*listed)[position]);
            return date_of(photos->photos);
        };
        variable_precision_date const first = date_at(0);
        variable_precision_date const median = date_at((n - 1) / 2);
        variable_precision_date const last = date_at(n - 1);
        bool any = false;
        if (differs(row.date_first, first)) w.date_first.set(first), any = true;
        if (differs(row.date_median, median)) w.date_median.set(median), any = true;
        if (differs(row.date_last, last)) w.date_last.set(last), any = true;
        if (!any) return false;
    }
    if (w.updateRow(album) != 1) APPLOG_ASSERT(!"database failure");
    return true;
}

bool Albums::update_thumbnail(AlbumId album, cache_type& cache, std::set<AlbumId> const* photo_branch,
                              branch_rows* photos, Albums const* stored) {
    std::optional<Albums> own;
    if (!stored) {
        Albums& q = own.emplace(connection());
        if (dba::query(dba::select(q.albumid, q.thumbid, q.thumb_auto, q.serial_number),
                       q.albumid == album) == 0)
            return false;
    }
    Albums const& row = stored ? *stored : *own;
    boost::optional<ImageId> const current = row.thumbid.value();
    unsigned const serial = row.serial_number.is_null() ? 0u : row.serial_number.get();
    std::set<AlbumId> read_branch;
    if (!photo_branch) read_branch = branch_of(cache, album);
    std::set<AlbumId> const& branch = photo_branch ? *photo_branch : read_branch;
    if (current && (row.thumb_auto.is_null() || !row.thumb_auto.get())) {
        // The user's photo stands while it has a file and lies in the branch.
        ImagesFiles files(connection());
        AlbumsImages ai(connection());
        if (dba::count(dba::select(files.imageid), files.imageid == *current) != 0 &&
            dba::count(dba::select(ai.imageid), ai.imageid == *current && ai.albumid.in(branch)) != 0)
            return false;
    }
    // The first visible photo in date order, else the first hidden one.
    boost::optional<ImageId> pick;
    if (photos) {
        if (!photos->all.empty()) {
            photos->photos.set_row(photos->all.front());
            pick = photos->photos.imageid.get();
        }
    } else {
        Images im(connection());
        AlbumsImages ai(connection());
        if (dba::query(dba::select(im.imageid), branch_photos(im, ai, branch), dba::having_clause(),
                       thumbnail_order(im), dba::limit(1)) == 1)
            pick = im.imageid.get();
    }
    return detail::write_auto_thumbnail<Albums>(connection(), album, current, pick, serial);
}

void Albums::schedule_refresh(std::set<AlbumId> const& albums, bool ancestors_only) {
    if (albums.empty()) return;
    auto cache = get_cache();
    if (cache->pending_refresh.empty()) connection().call_before_commit(&Albums::refresh_before_commit);
    APPLOG_ASSERT(cache->relation);
    relation_type const& tree = *cache->relation;
    // Each album's ancestors are walked up until an album whose ancestors this call has queued already:
    // albums of one branch share the walk above them, so a chain of n albums costs n steps, not n * n / 2.
    // A walk that meets a cycle marks nothing, since an ancestor of the albums on it may be the album it
    // started from.
    std::set<AlbumId> covered;
    std::vector<AlbumId> path;
    for (AlbumId const& id : albums) {
        if (!ancestors_only) cache->pending_refresh.insert(id);
        path.assign(1, id);
        std::set<AlbumId> seen{id};
        bool cycle = false;
        AlbumId current = id;
        while (!covered.count(current)) {
            auto it = tree.by_child.find(current);
            if (it == tree.by_child.end()) break;
            AlbumId const* up = std::get_if<AlbumId>(&it->second);
            if (!up) break;
            if (!seen.insert(*up).second) {
                log_cycle(*up);
                cycle = true;
                break;
            }
            cache->pending_refresh.insert(*up);
            path.push_back(*up);
            current = *up;
        }
        if (!cycle) covered.insert(path.begin(), path.end());
    }
}

void Albums::schedule_refresh(AlbumId album, bool ancestors_only) {
    auto cache = get_cache();
    bool const was_empty = cache->pending_refresh.empty();
    std::set<AlbumId> const& up = ancestors(*cache, album);
    cache->pending_refresh.insert(up.begin(), up.end());
    if (!ancestors_only) cache->pending_refresh.insert(album);
    if (was_empty && !cache->pending_refresh.empty())
        connection().call_before_commit(&Albums::refresh_before_commit);
}

namespace {

// From this many scheduled albums on, the refresh finds the branches' photos from the albums that hold
// photos (one query, one walk up from each) instead of walking down from every scheduled album: a chain
// of n scheduled albums costs n steps then instead of n * n / 2, and no branch of n albums is spelt out
// in SQL. Both give every album the photos of the same albums.
constexpr std::size_t many_scheduled = 64;

} // namespace

std::map<AlbumId, std::set<AlbumId>> Albums::photo_branches(cache_type& cache) {
    AlbumsImages ai(connection());
    std::set<AlbumId> const holding = dba::query_set(ai.albumid);
    std::map<AlbumId, std::set<AlbumId>> out;
    std::set<AlbumId> up;
    for (AlbumId const& h : holding) {
        // An album lies in the branch of each of its ancestors and of itself.
        if (cache.pending_refresh.count(h)) out[h].insert(h);
        up.clear();
        cache.insert_ancestors(up, h);
        for (AlbumId const& a : up)
            if (cache.pending_refresh.count(a)) out[a].insert(h);
    }
    return out;
}

void Albums::refresh(cache_type& cache) {
    cache.populate(connection());
    // The schedule is emptied only once every album was refreshed: a failure leaves it for the rollback
    // that follows.
    if (cache.pending_refresh.size() < many_scheduled) {
        for (AlbumId const& id : cache.pending_refresh) {
            update_dates(id, cache);
            update_thumbnail(id, cache);
        }
    } else {
        std::map<AlbumId, std::set<AlbumId>> const branches = photo_branches(cache);
        std::set<AlbumId> const no_photos;
        // The stored dates and thumbnails of the scheduled albums in one read: each album's refresh
        // writes only its own row, so what it reads of its row is what a read of its own would give.
        Albums stored(connection());
        unsigned const n =
            dba::query(dba::select(stored.albumid, stored.date_first, stored.date_median, stored.date_last,
                                   stored.thumbid, stored.thumb_auto, stored.serial_number),
                       stored.albumid.in(cache.pending_refresh));
        std::map<AlbumId, unsigned> row_of;
        for (stored.set_row(0); stored.current_row() < n; ++stored)
            row_of.emplace(stored.albumid.get(), stored.current_row());
        // The present photos of every branch in one ordered read, and the albums holding them in another:
        // no album reads its own branch. Each album's refresh writes only its album row, so the photos
        // read here are those each album's own read would find.
        branch_rows shared(connection());
        std::map<AlbumId, std::vector<unsigned>> held_rows;
        std::set<AlbumId> members;
        for (auto const& b : branches)
            members.insert(b.second.begin(), b.second.end());
        if (!members.empty()) {
            Images& im = shared.photos;
            AlbumsImages ai(connection());
            dba::order_list order = thumbnail_order(im);
            order += im.imageid;
            unsigned const photos = dba::query(dba::select(im.imageid, im.hidden, im.image_date,
                                                           im.image_date_precision, im.image_date_orig),
                                               branch_photos(im, ai, members), order);
            std::unordered_map<std::int64_t, unsigned> row_of_photo;
            row_of_photo.reserve(photos);
            shared.hidden.resize(photos);
            for (im.set_row(0); im.current_row() < photos; ++im) {
                row_of_photo.emplace(im.imageid.get().value(), im.current_row());
                shared.hidden[im.current_row()] = im.hidden.get();
            }
            AlbumsImages held(connection());
            unsigned const pairs =
                dba::query(dba::select(held.albumid, held.imageid), held.albumid.in(members));
            for (held.set_row(0); held.current_row() < pairs; ++held) {
                auto const photo = row_of_photo.find(held.imageid.get().value());
                if (photo != row_of_photo.end()) held_rows[held.albumid.get()].push_back(photo->second);
            }
        }
        for (AlbumId const& id : cache.pending_refresh) {
            // An album without a live row is left alone.
            auto const row = row_of.find(id);
            if (row == row_of.end()) continue;
            auto const b = branches.find(id);
            std::set<AlbumId> const* branch = b == branches.end() ? &no_photos : &b->second;
            // The branch's photos once each, in the shared order; the visible ones keep that order, which
            // is date order among them.
            shared.all.clear();
            shared.visible.clear();
            for (AlbumId const& h : *branch)
                if (auto const r = held_rows.find(h); r != held_rows.end())
                    shared.all.insert(shared.all.end(), r->second.begin(), r->second.end());
            std::sort(shared.all.begin(), shared.all.end());
            shared.all.erase(std::unique(shared.all.begin(), shared.all.end()), shared.all.end());
            for (unsigned const r : shared.all)
                if (!shared.hidden[r]) shared.visible.push_back(r);
            stored.set_row(row->second);
            update_dates(id, cache, &shared, &stored);
            update_thumbnail(id, cache, branch, &shared, &stored);
        }
    }
    cache.pending_refresh.clear();
}

void Albums::refresh_before_commit(dba::db_sqlite const& db) {
    dba::db_sqlite handle(db);
    auto cache = handle.get_data_ptr<cache_type>();
    if (!cache || cache->pending_refresh.empty()) return;
    Albums(db).refresh(*cache);
}

void Albums::update_albums_now() {
    APPLOG(log_level::debug) << "Albums::update_albums_now() start";
    dba::db_sqlite db = connection();
    if (auto cache = db.get_data_ptr<cache_type>(); cache && !cache->pending_refresh.empty()) refresh(*cache);
    APPLOG(log_level::debug) << "Albums::update_albums_now() done";
}

void Albums::reset_thumbnail(AlbumId const& album) {
    Albums w(connection());
    w.thumb_auto.set(true);
    if (w.updateRow(album) == 0) return;
    auto cache = get_cache();
    update_thumbnail(album, *cache);
}

void Albums::update_all_dates() {
    auto cache = get_cache();
    Albums q(connection());
    for (AlbumId const& id : dba::query_set(q.albumid))
        update_dates(id, *cache);
}

void Albums::update_all_thumbnails() {
    auto cache = get_cache();
    Albums q(connection());
    for (AlbumId const& id : dba::query_set(q.albumid))
        update_thumbnail(id, *cache);
}

} // namespace Data::Lib
