/*
 * Queries transfers together with their images, paired where transfer_imageid equals imageid.
 */
#include "Data/Lib_TransfersImages.hpp"

namespace Data::Lib {

TransfersImages::TransfersImages(dba::db_sqlite const& db) : Transfers(db), dba::inner_join<Images>(db) {
    Images::ON(Transfers::transfer_imageid == Images::imageid);
}

} // namespace Data::Lib
