/*
 * Binds the ImagesThumbnails table object to its table name and connection.
 */
#include "Data/Lib_ImagesThumbnails.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

ImagesThumbnails::ImagesThumbnails(dba::db_sqlite const& db) : dba::table(TableNames::ImagesThumbnails, db) {}

} // namespace Data::Lib
