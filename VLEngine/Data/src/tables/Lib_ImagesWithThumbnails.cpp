/*
 * Joins photos to their thumbnails on both imageid and serial_number, so a photo whose thumbnail
 * is outdated gives no row.
 */
#include "Data/Lib_ImagesWithThumbnails.hpp"

namespace Data::Lib {

ImagesWithThumbnails::ImagesWithThumbnails(dba::db_sqlite const& db)
    : Images(db), dba::inner_join<ImagesThumbnails>(db), imageid(Images::imageid),
      serial_number(Images::serial_number) {
    ImagesThumbnails::ON(Images::serial_number == ImagesThumbnails::serial_number &&
                         Images::imageid == ImagesThumbnails::imageid);
}

} // namespace Data::Lib
