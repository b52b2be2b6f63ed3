#pragma once
// Merging one library database (the source, typically restored from online backup) into the open one
// (the destination). Photos match by file hash, persons by their external ids; everything else the
// source holds is created anew where something merged refers to it. The whole merge is one unique
// transaction on the destination: it commits completely or leaves the destination untouched. The
// source is only read.
//
// Both databases must be at the engine's library version (LibDB::version); otherwise an assertion
// fails before anything is read, reported or written. Progress goes to the running call as statuses
// {"action": "LibraryDatabaseMerge", "total": 9, "complete": n, "step": text}, n from 0 to 9; outside a
// call they are dropped.

#include <functional>

#include "dba/db_sqlite.hpp"
#include "json/value.hpp"

namespace Data {

void merge_library_databases(dba::db_sqlite const& dest_db, dba::db_sqlite const& src_db);

// The same, with each progress object handed to `report` instead of the running call.
void merge_library_databases(dba::db_sqlite const& dest_db, dba::db_sqlite const& src_db,
                             std::function<void(json::value const&)> const& report);

} // namespace Data
