#pragma once
// "main.image_files": the files that carry the library's photos, one row per path (relative to the
// library folder, or absolute). Several files may hold one photo.

#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"

namespace Data::Lib {

class ImagesFiles : public dba::table {
  public:
    explicit ImagesFiles(dba::db_sqlite const& db);

    dba::column<boost::filesystem::path, dba::not_null | dba::const_column> file_path{this, "file_path"};
    // The file's modification time when the row was written; NULL when unknown.
    dba::column<boost::posix_time::ptime> file_date{this, "file_date"};
    // Not CONST: a file row can move to another photo.
    dba::column<ImageId, dba::not_null> imageid{this, "imageid"};

    std::vector<column_base*> primaryKey() override { return {&file_path}; }
};

} // namespace Data::Lib
