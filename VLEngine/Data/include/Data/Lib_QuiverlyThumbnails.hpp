#pragma once
// "quiverly.quiverly_thumbs": the thumbnail of each received or copied photo-mail file.

#include <string>
#include <vector>

#include "dba/column.hpp"
#include "dba/table.hpp"
#include "stdext/binary.hpp"

namespace Data::Lib {

class QuiverlyThumbnails : public dba::table {
  public:
    explicit QuiverlyThumbnails(dba::db_sqlite const& db);

    dba::column<std::string, dba::not_null | dba::const_column> file_hash{this, "file_hash"};
    dba::column<stdx::binary, dba::not_null> file_thumbnail{this, "file_thumbnail"};

    std::vector<column_base*> primaryKey() override { return {&file_hash}; }
};

} // namespace Data::Lib
