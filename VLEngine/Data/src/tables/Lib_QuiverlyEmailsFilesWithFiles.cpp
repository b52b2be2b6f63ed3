/*
 * Joins stored files to their e-mail links by file_hash, so a file linked twice gives two rows.
 */
#include "Data/Lib_QuiverlyEmailsFilesWithFiles.hpp"

namespace Data::Lib {

QuiverlyEmailsFilesWithFiles::QuiverlyEmailsFilesWithFiles(dba::db_sqlite const& db)
    : QuiverlyFiles(db), dba::inner_join<QuiverlyEmailsFiles>(db) {
    QuiverlyEmailsFiles::ON(QuiverlyFiles::file_hash == QuiverlyEmailsFiles::file_hash);
}

} // namespace Data::Lib
