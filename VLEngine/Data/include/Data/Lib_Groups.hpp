#pragma once
// "main.groups": the user's groups of persons, each with an optional thumbnail photo. Deletes are
// soft, and the library's "db/soft_delete_count" follows the marked rows.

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
    explicit Groups(dba::db_sqlite const& db);

    dba::column<GroupId, dba::not_null | dba::const_column> groupid{this, "groupid"};
    dba::column<std::string> group_name{this, "group_name"};
    dba::column<ImageId> thumbid{this, "thumbid"};
    dba::column<bool, dba::not_null> thumb_auto{this, "thumb_auto", "0"};
    dba::column<unsigned int, dba::not_null> serial_number{this, "serial_number", "0"};

    std::vector<column_base*> primaryKey() override { return {&groupid}; }
    void deletedRowsChanged(long count) override;
    deleted_rows_function deletedRowsFunction() override;

    // Soft-deletes the live groups among the ids (their memberships stay) and records their restore.
    void delete_groups(undo_state::record& r, std::set<GroupId> const& groups);
    // The undo operation of `delete_groups`.
    static void undelete_rows(dba::db_sqlite const& db, delete_handle const& handle);
};

} // namespace Data::Lib
