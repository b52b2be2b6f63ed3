/*
 * Binds the QuiverlyFiles table; updateRow passes file_hash as the column that identifies the
 * current row.
 */
#include "Data/Lib_QuiverlyFiles.hpp"

#include "Data/TableNames.hpp"
#include "UpdateRow.hpp"

namespace Data::Lib {

QuiverlyFiles::QuiverlyFiles(dba::db_sqlite const& db) : dba::table(TableNames::QuiverlyFiles, db) {}

int QuiverlyFiles::updateRow() {
    return detail::update_current_row(*this, file_hash);
}

} // namespace Data::Lib
