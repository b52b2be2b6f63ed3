/*
 * Binds faces to an undo table and hands its changes in deleted rows to the shared soft-delete
 * counting helpers.
 */
#include "Data/Lib_Faces.hpp"

#include "Data/TableNames.hpp"
#include "SoftDeleteCount.hpp"

namespace Data::Lib {

Faces::Faces(dba::db_sqlite const& db) : dba::undo_table(TableNames::Faces, "_df", db) {}

void Faces::deletedRowsChanged(long count) {
    detail::count_soft_deletes(*this, count);
}

dba::undo_table::deleted_rows_function Faces::deletedRowsFunction() {
    return detail::soft_delete_count_function();
}

} // namespace Data::Lib
