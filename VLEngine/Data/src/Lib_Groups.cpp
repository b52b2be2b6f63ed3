/*
 * Deletes groups so that the deletion can be undone: delete_groups hands the undo record a delete
 * handle together with undelete_rows, which takes that handle to restore the rows.
 */
#include "Data/Lib_Groups.hpp"

#include "Data/TableNames.hpp"
#include "SoftDeleteCount.hpp"

namespace Data::Lib {

Groups::Groups(dba::db_sqlite const& db) : dba::undo_table(TableNames::Groups, "_df", db) {}

void Groups::deletedRowsChanged(long count) {
    detail::count_soft_deletes(*this, count);
}

dba::undo_table::deleted_rows_function Groups::deletedRowsFunction() {
    return detail::soft_delete_count_function();
}

void Groups::delete_groups(undo_state::record& r, std::set<GroupId> const& groups) {
    // An empty set adds no operation to the undo record.
    if (groups.empty()) return;
    // A separate object keeps the delete off this one's rows and values.
    Groups w(connection());
    r.add_operation(connection(), w.deleteWhere(w.groupid.in(groups)), &Groups::undelete_rows);
}

void Groups::undelete_rows(dba::db_sqlite const& db, delete_handle const& handle) {
    Groups(db).undelete(handle);
}

} // namespace Data::Lib
