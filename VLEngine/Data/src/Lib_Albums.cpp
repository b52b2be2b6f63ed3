#include "Data/Lib_Albums.hpp"

#include "Data/TableNames.hpp"
#include "SoftDeleteCount.hpp"
#include "UpdateRow.hpp"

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

} // namespace Data::Lib
