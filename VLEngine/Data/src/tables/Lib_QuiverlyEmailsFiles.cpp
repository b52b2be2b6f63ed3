/*
 * Binds the QuiverlyEmailsFiles table object to its table name and connection.
 */
#include "Data/Lib_QuiverlyEmailsFiles.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

QuiverlyEmailsFiles::QuiverlyEmailsFiles(dba::db_sqlite const& db)
    : dba::table(TableNames::QuiverlyEmailsFiles, db) {}

} // namespace Data::Lib
