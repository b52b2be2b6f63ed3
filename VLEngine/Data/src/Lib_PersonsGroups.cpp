/*
 * Binds the table object to the PersonsGroups table of the given database.
 */
#include "Data/Lib_PersonsGroups.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

PersonsGroups::PersonsGroups(dba::db_sqlite const& db) : dba::table(TableNames::PersonsGroups, db) {}

} // namespace Data::Lib
