#pragma once
// "main.album_images": the photos of each album with their place in the album's order.

#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"

namespace Data::Lib {

class AlbumsImages : public dba::table {
  public:
    explicit AlbumsImages(dba::db_sqlite const& db);

    dba::column<AlbumId, dba::not_null | dba::const_column> albumid{this, "albumid"};
    dba::column<ImageId, dba::not_null | dba::const_column> imageid{this, "imageid"};
    // Higher positions come first; NULL while the photo has no place yet.
    dba::column<long long> image_position{this, "image_position"};

    std::vector<column_base*> primaryKey() override { return {&albumid, &imageid}; }
};

} // namespace Data::Lib
