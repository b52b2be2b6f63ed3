#pragma once
// The soft-delete count of the library's undo tables: rows marked, restored and purged are added to
// "db/soft_delete_count" (purges through a function that outlives the table object).

#include "Data/Lib_Config.hpp"
#include "dba/undo_table.hpp"

namespace Data::detail {

inline void count_soft_deletes(dba::table const& t, long count) {
    Lib::Config::addSoftDeleteCount(t.connection(), count);
}

inline dba::undo_table::deleted_rows_function soft_delete_count_function() {
    return [](dba::db_sqlite const& db, long count) { Lib::Config::addSoftDeleteCount(db, count); };
}

} // namespace Data::detail
