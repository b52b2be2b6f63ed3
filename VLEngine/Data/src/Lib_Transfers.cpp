/*
 * Binds the table object to the Transfers table of the given database.
 */
#include "Data/Lib_Transfers.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

Transfers::Transfers(dba::db_sqlite const& db) : dba::table(TableNames::Transfers, db) {}

} // namespace Data::Lib
