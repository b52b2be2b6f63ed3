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

} // namespace Data::Lib
