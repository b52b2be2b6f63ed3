/*
 * Joins faces to their templates by faceid, so faces without a template drop out.
 */
#include "Data/Lib_FacesWithTemplates.hpp"

namespace Data::Lib {

FacesWithTemplates::FacesWithTemplates(dba::db_sqlite const& db)
    : Faces(db), dba::inner_join<FaceTemplates>(db), faceid(Faces::faceid) {
    FaceTemplates::ON(Faces::faceid == FaceTemplates::faceid);
}

} // namespace Data::Lib
