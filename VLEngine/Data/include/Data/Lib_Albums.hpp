#pragma once
// "main.albums": the album tree. Every album has an optional parent, a type name ("fixed" unless given),
// a name, three derived dates, an optional thumbnail photo and the thumbnail's change counter. Deletes
// are soft: a deleted album stays marked until its delete handle is released, and the library's
// "db/soft_delete_count" follows the marked rows.

#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/VariablePrecisionDateTypeOps.hpp"
#include "dba/column.hpp"
#include "dba/undo_table.hpp"

namespace Data::Lib {

class Albums : public dba::undo_table {
  public:
    explicit Albums(dba::db_sqlite const& db);

    dba::column<AlbumId, dba::not_null | dba::const_column> albumid{this, "albumid"};
    dba::column<AlbumId> album_parentid{this, "album_parentid"};
    dba::column<std::string, dba::not_null> album_type{this, "album_type", "'fixed'"};
    dba::column<std::string, dba::not_null> album_name{this, "album_name"};
    dba::column<variable_precision_date> date_first{this, "date_first"};
    dba::column<variable_precision_date> date_median{this, "date_median"};
    dba::column<variable_precision_date> date_last{this, "date_last"};
    dba::column<ImageId> thumbid{this, "thumbid"};
    dba::column<bool, dba::not_null> thumb_auto{this, "thumb_auto", "0"};
    dba::column<unsigned int, dba::not_null> serial_number{this, "serial_number", "0"};

    std::vector<column_base*> primaryKey() override { return {&albumid}; }
    void deletedRowsChanged(long count) override;
    deleted_rows_function deletedRowsFunction() override;

    // Writes the values set on the columns to the live row whose "albumid" the current row holds;
    // the number of rows changed (0 or 1). Needs a unique transaction.
    int updateRow();
};

} // namespace Data::Lib
