/*
 * Constructs the face suspects table object on a given database connection.
 */
#include "Data/Lib_FaceCandidates.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

FaceSuspects::FaceSuspects(dba::db_sqlite const& db) : dba::table(TableNames::FaceSuspects, db) {}

} // namespace Data::Lib
