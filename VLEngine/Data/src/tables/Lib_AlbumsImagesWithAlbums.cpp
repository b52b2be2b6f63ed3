/*
 * Joins album contents to their albums on the album id, using the contents table's albumid.
 */
#include "Data/Lib_AlbumsImagesWithAlbums.hpp"

namespace Data::Lib {

AlbumsImagesWithAlbums::AlbumsImagesWithAlbums(dba::db_sqlite const& db)
    : AlbumsImages(db), dba::inner_join<Albums>(db), albumid(AlbumsImages::albumid) {
    Albums::ON(AlbumsImages::albumid == Albums::albumid);
}

} // namespace Data::Lib
