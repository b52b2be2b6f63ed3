/*
 * Constructs the face templates table object on a given database connection.
 */
#include "Data/Lib_FaceTemplates.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

FaceTemplates::FaceTemplates(dba::db_sqlite const& db) : dba::table(TableNames::FaceTemplates, db) {}

} // namespace Data::Lib
