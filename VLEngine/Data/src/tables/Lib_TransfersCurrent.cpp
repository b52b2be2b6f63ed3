/*
 * Binds a dba::table to the name TableNames::TransfersCurrent on the caller's connection.
 */
#include "Data/Lib_TransfersCurrent.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

TransfersCurrent::TransfersCurrent(dba::db_sqlite const& db) : dba::table(TableNames::TransfersCurrent, db) {}

} // namespace Data::Lib
