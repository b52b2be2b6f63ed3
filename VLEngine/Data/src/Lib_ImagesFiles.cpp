#include "Data/Lib_ImagesFiles.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

ImagesFiles::ImagesFiles(dba::db_sqlite const& db) : dba::table(TableNames::ImagesFiles, db) {}

} // namespace Data::Lib
