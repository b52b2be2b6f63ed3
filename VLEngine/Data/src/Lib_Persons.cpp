#include "Data/Lib_Persons.hpp"

#include "Data/TableNames.hpp"
#include "SoftDeleteCount.hpp"

namespace Data::Lib {

PersonsBase::PersonsBase(dba::db_sqlite const& db) : dba::undo_table(TableNames::PersonsBase, "_df", db) {}

void PersonsBase::deletedRowsChanged(long count) {
    detail::count_soft_deletes(*this, count);
}

dba::undo_table::deleted_rows_function PersonsBase::deletedRowsFunction() {
    return detail::soft_delete_count_function();
}

} // namespace Data::Lib
