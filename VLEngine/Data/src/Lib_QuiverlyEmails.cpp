/*
 * Binds the QuiverlyEmails table as an undo table, so its deletes can be undone.
 */
#include "Data/Lib_QuiverlyEmails.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

QuiverlyEmails::QuiverlyEmails(dba::db_sqlite const& db)
    : dba::undo_table(TableNames::QuiverlyEmails, "_df", db) {}

} // namespace Data::Lib
