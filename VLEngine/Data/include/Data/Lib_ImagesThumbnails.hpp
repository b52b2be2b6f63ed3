#pragma once
// "images.image_thumbnails": one stored thumbnail per photo, valid while its serial number equals the
// photo's.

#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "stdext/binary.hpp"

namespace Data::Lib {

class ImagesThumbnails : public dba::table {
  public:
    explicit ImagesThumbnails(dba::db_sqlite const& db);

    dba::column<ImageId, dba::not_null | dba::const_column> imageid{this, "imageid"};
    dba::column<unsigned int, dba::not_null> serial_number{this, "serial_number"};
    dba::column<stdx::binary, dba::not_null> image_thumbnail{this, "image_thumbnail"};
    dba::column<unsigned int> version{this, "version"};

    std::vector<column_base*> primaryKey() override { return {&imageid}; }
};

} // namespace Data::Lib
