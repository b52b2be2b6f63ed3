#pragma once
// Album memberships with their albums: "main.album_images" inner-joined with "main.albums" on
// "albumid". One row per photo and album, carrying the album's type and name.

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

class AlbumsImagesWithAlbums : public AlbumsImages, public dba::inner_join<Albums> {
  public:
    explicit AlbumsImagesWithAlbums(dba::db_sqlite const& db);

    // The membership's "albumid" (both sides have one).
    dba::column<AlbumId, dba::not_null | dba::const_column>& albumid;
};

} // namespace Data::Lib
