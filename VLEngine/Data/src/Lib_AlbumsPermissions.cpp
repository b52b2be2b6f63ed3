/*
 * Opens a permissions table chosen at run time by its name, placed in the main schema.
 */
#include "Data/Lib_AlbumsPermissions.hpp"

#include <stdexcept>

#include "Data/ConfigKeys.hpp"

namespace Data::Lib {

namespace {

// An invalid name throws before the base table is constructed, as the check runs inside its
// argument.
std::string const& checked(std::string const& table_name) {
    if (!ConfigKeys::is_album_permissions_table_name(table_name))
        throw std::invalid_argument("invalid album permissions table name");
    return table_name;
}

} // namespace

AlbumsPermissions::AlbumsPermissions(dba::db_sqlite const& db, std::string const& table_name)
    : dba::table("main." + checked(table_name), db) {}

} // namespace Data::Lib
