#include "Data/Lib_Images.hpp"

#include "Data/TableNames.hpp"

namespace Data::Lib {

Images::Images(dba::db_sqlite const& db) : dba::table(TableNames::Images, db) {}

} // namespace Data::Lib
