#pragma once
// "main.groups": the user's groups of persons, each with an optional thumbnail photo. Deletes are
// soft, and the library's "db/soft_delete_count" follows the marked rows.
//
// A group's thumbnail is the user's choice ("thumb_auto" false) while that photo is present and shows
// any face; otherwise it is picked automatically: the present photo with the most faces of the group's
// members, the newest first among equals, visible photos before hidden ones. Tables that change what a
// group shows only schedule the group (a set insert); every scheduled group is recomputed once, just
// before the writing unique transaction commits, and a rollback empties the schedule.

#include <set>
#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/UndoState.hpp"
#include "dba/column.hpp"
#include "dba/undo_table.hpp"

namespace Data::Lib {

class Groups : public dba::undo_table {
  public:
    // The per-connection schedule; it lives in the connection's data slot for this type.
    struct cache_type {
        std::set<GroupId> pending_refresh;
    };

    explicit Groups(dba::db_sqlite const& db);

    dba::column<GroupId, dba::not_null | dba::const_column> groupid{this, "groupid"};
    dba::column<std::string> group_name{this, "group_name"};
    dba::column<ImageId> thumbid{this, "thumbid"};
    dba::column<bool, dba::not_null> thumb_auto{this, "thumb_auto", "0"};
    dba::column<unsigned int, dba::not_null> serial_number{this, "serial_number", "0"};

    std::vector<column_base*> primaryKey() override { return {&groupid}; }
    void deletedRowsChanged(long count) override;
    deleted_rows_function deletedRowsFunction() override;
    // A restored group is refreshed before commit: while it was deleted, changes of its members and
    // photos scheduled it in vain.
    void undeletePostHook(std::set<long long> const& rows) override;

    // Writes the values set on the columns to the live row with that id; the number of rows changed.
    int updateRow(GroupId const& id);

    // Recomputes the group's thumbnail; true when its row was written. A group without a live row is
    // left alone (false).
    bool update_thumbnail(GroupId const& group);
    // Makes the thumbnail automatic again and recomputes it.
    void reset_thumbnail(GroupId const& group);
    // Recomputes every live group, in ascending id order.
    void update_all_thumbnails();

    // Marks groups for the refresh before the current unique transaction commits ("must be in unique
    // transaction" outside one, when the schedule was empty).
    void schedule_refresh(GroupId const& group);
    void schedule_refresh(std::set<GroupId> const& groups);
    // Schedules every group (live or not) that has one of the persons as a member.
    void schedule_groups_of_persons(PersonId const& person);
    void schedule_groups_of_persons(std::set<PersonId> const& persons);
    // Runs the scheduled refresh now instead of at commit.
    void update_groups_now();

    // Soft-deletes the live groups among the ids (their memberships stay) and records their restore.
    void delete_groups(undo_state::record& r, std::set<GroupId> const& groups);
    // The undo operation of `delete_groups`.
    static void undelete_rows(dba::db_sqlite const& db, delete_handle const& handle);

    // The connection's schedule, made on first use together with its rollback hook. Holds the slot.
    dba::db_sqlite::data_ptr<cache_type> get_cache();
    // After an outermost rollback: the schedule belonged to the rolled-back work.
    static bool rollback_hook(dba::db_sqlite const& db, std::set<std::string> const& tables);
    // Registered with the unique transaction when the schedule fills: refreshes every scheduled group.
    static void refresh_before_commit(dba::db_sqlite const& db);

  private:
    // Recomputes every scheduled group of the held cache, then empties the schedule.
    void refresh(cache_type& cache);
};

} // namespace Data::Lib
