/*
 * Constructs the face clusters table object on a given database connection.
 */
#include "Data/Lib_FaceClusters.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

FaceClusters::FaceClusters(dba::db_sqlite const& db) : dba::table(TableNames::FaceClusters, db) {}

} // namespace Data::Lib
