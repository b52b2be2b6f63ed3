/*
 * Constructs the extracted faces table object on a given database connection.
 */
#include "Data/Lib_ExtractedFaces.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

ExtractedFaces::ExtractedFaces(dba::db_sqlite const& db) : dba::table(TableNames::ExtractedFaces, db) {}

} // namespace Data::Lib
