/*
 * Binds a dba::table to the name TableNames::QuiverlyThumbnails on the caller's connection.
 */
#include "Data/Lib_QuiverlyThumbnails.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

QuiverlyThumbnails::QuiverlyThumbnails(dba::db_sqlite const& db)
    : dba::table(TableNames::QuiverlyThumbnails, db) {}

} // namespace Data::Lib
