/*
 * Joins faces to their photos; imageid refers to the Faces column, since both sides have one.
 */
#include "Data/Lib_FacesImages.hpp"

namespace Data::Lib {

FacesImages_base::FacesImages_base(dba::db_sqlite const& db)
    : Faces(db), dba::inner_join<Images>(db), imageid(Faces::imageid) {
    Images::ON(Faces::imageid == Images::imageid);
}

} // namespace Data::Lib
