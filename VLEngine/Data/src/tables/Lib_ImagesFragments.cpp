/*
 * Binds the ImagesFragments table object to its table name and database.
 */
#include "Data/Lib_ImagesFragments.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

ImagesFragments::ImagesFragments(dba::db_sqlite const& db) : dba::table(TableNames::ImagesFragments, db) {}

} // namespace Data::Lib
