/*
 * Keeps the thumbnail photo of groups in step with the photos of their members. The schedule
 * functions collect group ids in a cache attached to the database connection, and the first id
 * registers a callback that runs before the commit. That callback, or update_groups_now when the
 * result is needed earlier, calls update_thumbnail for the collected ids; a rollback throws them
 * away. Deletions go into an undo record, and restored groups are scheduled again.
 */
#include "Data/Lib_Groups.hpp"

#include "AutoThumbnail.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_PersonsGroups.hpp"
#include "Data/TableNames.hpp"
#include "SoftDeleteCount.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/query.hpp"

#include <boost/optional.hpp>

namespace Data::Lib {

Groups::Groups(dba::db_sqlite const& db) : dba::undo_table(TableNames::Groups, "_df", db) {}

void Groups::deletedRowsChanged(long count) {
    detail::count_soft_deletes(*this, count);
}

dba::undo_table::deleted_rows_function Groups::deletedRowsFunction() {
    return detail::soft_delete_count_function();
}

// Photos and members may have changed while the group was deleted, so its thumbnail is worked out
// afresh.
void Groups::undeletePostHook(std::set<long long> const& rows) {
    std::set<GroupId> restored;
    for (long long id : rows)
        restored.insert(GroupId(id));
    schedule_refresh(restored);
}

int Groups::updateRow(GroupId const& id) {
    return static_cast<int>(updateWhere(groupid == id));
}

namespace {

// The present photo with the most faces of the group's members, the newest first among equals; with
// `visible_only` hidden photos are left out.
boost::optional<ImageId> best_photo(dba::db_sqlite const& db, GroupId const& group, bool visible_only) {
    FacesImages fi(db);
    PersonsGroups members(db);
    dba::aggregate<unsigned long, dba::aggregate_count> faces(fi.faceid);
    dba::sql_boolean condition =
        fi.personid.in(dba::subquery(dba::select(members.personid), members.groupid == group)) && fi.present;
    if (visible_only) condition = condition && !fi.hidden;
    // With photos of 3, 3 and 2 matching faces, the newer of the first two wins. The limit leaves
    // that one row in fi, from which the id is read below.
    unsigned const rows = dba::query(dba::select(fi.imageid, faces), condition, dba::having_clause(),
                                     dba::order(dba::order_element(faces, dba::order_desc),
                                                dba::order_element(fi.image_date, dba::order_desc)),
                                     dba::limit(1));
    if (rows == 0) return boost::none;
    return fi.imageid.get();
}

} // namespace

// False for an unknown group or when the user's photo stands; otherwise the result of the write.
bool Groups::update_thumbnail(GroupId const& group) {
    Groups row(connection());
    if (dba::query(dba::select(row.groupid, row.thumbid, row.thumb_auto, row.serial_number),
                   row.groupid == group) == 0)
        return false;
    boost::optional<ImageId> const current = row.thumbid;
    unsigned const serial = row.serial_number.is_null() ? 0u : row.serial_number.get();
    // Only an explicit false in thumb_auto together with a thumbnail counts as the user's choice;
    // NULL is treated as automatic.
    bool const user_choice = !row.thumb_auto.is_null() && !row.thumb_auto.get() && current;
    if (user_choice) {
        // The user's photo stands while it is present and shows any face, whoever it shows.
        FacesImages fi(connection());
        // Hidden photos are not excluded here, so a hidden photo chosen by the user stays.
        if (dba::count(dba::select(fi.faceid), fi.imageid == *current && fi.present) != 0) return false;
    }
    boost::optional<ImageId> pick = best_photo(connection(), group, true);
    // Hidden photos are considered only when the members have no visible one.
    if (!pick) pick = best_photo(connection(), group, false);
    return detail::write_auto_thumbnail<Groups>(connection(), group, current, pick, serial);
}

void Groups::reset_thumbnail(GroupId const& group) {
    Groups w(connection());
    // The flag must be set first, since update_thumbnail reads it back and would otherwise keep
    // the user's photo.
    w.thumb_auto.set(true);
    if (w.updateRow(group) != 0) update_thumbnail(group);
}

void Groups::update_all_thumbnails() {
    Groups q(connection());
    for (GroupId const& id : dba::query_set(q.groupid))
        update_thumbnail(id);
}

dba::db_sqlite::data_ptr<Groups::cache_type> Groups::get_cache() {
    dba::db_sqlite db = connection();
    auto cache = db.get_data_ptr<cache_type>();
    if (!cache) {
        cache.reset(new cache_type);
        // Registered together with the new cache, so a connection that already has one does not
        // get a second listener.
        db.add_rollback_listener(&Groups::rollback_hook);
    }
    return cache;
}

bool Groups::rollback_hook(dba::db_sqlite const& db, std::set<std::string> const&) {
    dba::db_sqlite handle(db);
    // Besides dropping ids of undone changes, this lets the next transaction register its callback
    // again, which happens only when the set is empty.
    if (auto cache = handle.get_data_ptr<cache_type>()) cache->pending_refresh.clear();
    return true;
}

void Groups::schedule_refresh(GroupId const& group) {
    auto cache = get_cache();
    // Must come before the insert: once the set holds an id, the callback counts as registered.
    if (cache->pending_refresh.empty()) connection().call_before_commit(&Groups::refresh_before_commit);
    cache->pending_refresh.insert(group);
}

void Groups::schedule_refresh(std::set<GroupId> const& groups) {
    // Without this, an empty set would register a callback while leaving the schedule empty, and
    // the next call would register another.
    if (groups.empty()) return;
    auto cache = get_cache();
    if (cache->pending_refresh.empty()) connection().call_before_commit(&Groups::refresh_before_commit);
    cache->pending_refresh.insert(groups.begin(), groups.end());
}

// The memberships are read at once, not at commit, so call this while the person's rows in
// PersonsGroups still exist.
void Groups::schedule_groups_of_persons(PersonId const& person) {
    PersonsGroups members(connection());
    schedule_refresh(dba::query_set(members.groupid, members.personid == person));
}

void Groups::schedule_groups_of_persons(std::set<PersonId> const& persons) {
    if (persons.empty()) return;
    PersonsGroups members(connection());
    schedule_refresh(dba::query_set(members.groupid, members.personid.in(persons)));
}

void Groups::refresh(cache_type& cache) {
    // The schedule is emptied only once every group was refreshed: a failure leaves it for the
    // rollback that follows.
    for (GroupId const& id : cache.pending_refresh)
        update_thumbnail(id);
    cache.pending_refresh.clear();
}

void Groups::refresh_before_commit(dba::db_sqlite const& db) {
    dba::db_sqlite handle(db);
    auto cache = handle.get_data_ptr<cache_type>();
    // The set is already empty when update_groups_now ran earlier in the transaction, as that does
    // not withdraw the callback.
    if (!cache || cache->pending_refresh.empty()) return;
    Groups(db).refresh(*cache);
}

void Groups::update_groups_now() {
    APPLOG(applog::log_level::debug) << "Groups::update_groups_now() start";
    dba::db_sqlite db = connection();
    if (auto cache = db.get_data_ptr<cache_type>(); cache && !cache->pending_refresh.empty()) refresh(*cache);
    APPLOG(applog::log_level::debug) << "Groups::update_groups_now() done";
}

void Groups::delete_groups(undo_state::record& r, std::set<GroupId> const& groups) {
    if (groups.empty()) return;
    Groups w(connection());
    // The handle returned by the deletion is recorded with undelete_rows, which takes it to bring
    // the same rows back.
    r.add_operation(connection(), w.deleteWhere(w.groupid.in(groups)), &Groups::undelete_rows);
}

void Groups::undelete_rows(dba::db_sqlite const& db, delete_handle const& handle) {
    Groups(db).undelete(handle);
}

} // namespace Data::Lib
