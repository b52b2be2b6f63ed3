/*
 * Binds the table object to the AlbumsImages table of the given database.
 */
#include "Data/Lib_AlbumsImages.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

AlbumsImages::AlbumsImages(dba::db_sqlite const& db) : dba::table(TableNames::AlbumsImages, db) {}

} // namespace Data::Lib
