#pragma once
// The album permissions of one account, in a table of the library's main database whose name the
// library configuration keeps for that account ("album_perms_" and a number). A row is about one
// album, or all albums of one type, or (both NULL) the whole library, for one peer or peer group.
// Purging an album deletes its rows: a row left with a NULL album would grant the whole library.

#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"

namespace Data::Lib {

class AlbumsPermissions : public dba::table {
  public:
    enum permission_type : int { allowed = 1, denied = 2 };

    // The name must be "album_perms_" followed by decimal digits (std::invalid_argument otherwise):
    // it comes from stored configuration and becomes an SQL identifier.
    AlbumsPermissions(dba::db_sqlite const& db, std::string const& table_name);

    dba::column<std::string, dba::const_column> album_type{this, "album_type"};
    dba::column<AlbumId, dba::const_column> albumid{this, "albumid"};
    // A peer's account id or a peer group's guid.
    dba::column<std::string, dba::const_column> entityid{this, "entityid"};
    dba::column<permission_type, dba::not_null> permission{this, "permission"};

    std::vector<column_base*> primaryKey() override { return {&album_type, &albumid, &entityid}; }
};

} // namespace Data::Lib
