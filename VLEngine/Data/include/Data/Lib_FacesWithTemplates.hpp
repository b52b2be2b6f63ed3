#pragma once
// Faces with their stored recognition templates: "main.faces" (live rows only) inner-joined with
// "templates.face_templates" on "faceid", so that only faces with a template appear. Read only. Both
// sides have a "faceid"; the view's `faceid` is the faces side's.
//
//     Data::Lib::FacesWithTemplates ft(db);
//     unsigned n = dba::query(dba::select(ft.faceid, ft.vmk_template), ft.personid == person);

#include "Data/Lib_FaceTemplates.hpp"
#include "Data/Lib_Faces.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

class FacesWithTemplates : public Faces, public dba::inner_join<FaceTemplates> {
  public:
    explicit FacesWithTemplates(dba::db_sqlite const& db);

    dba::column<FaceId, dba::not_null | dba::const_column>& faceid;
    using FaceTemplates::vmk_template;
};

} // namespace Data::Lib
