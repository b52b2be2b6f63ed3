/*
 * Binds the table object to the NotPersons table of the given database.
 */
#include "Data/Lib_NotPersons.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

NotPersons::NotPersons(dba::db_sqlite const& db) : dba::table(TableNames::NotPersons, db) {}

} // namespace Data::Lib
